#include "core/backends/default/runtime/native/varlen.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/native/entity_json.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/read_special_shapes.h"
#include "core/chosen_tables.h"
#include "core/connection_state.h"
#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/literal_tests.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "types/render.h"
#include "types/sort_key.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace {

using Out = std::optional<CompiledStatement>;

// Kept between runs (see Walk::create_table), so named outside the prefixes
// the temp-object cleanup of every program drops.
constexpr const char* kCountTable = "__dalq_walk_count";
constexpr const char* kEndpointTable = "__dalq_walk_endpoint";
constexpr const char* kProjectedTable = "__dalq_walk_rows";
constexpr const char* kEndsTable = "__dalq_walk_ends";
constexpr const char* kCopiesTable = "__dalq_walk_copies";
constexpr const char* kPathTable = "__dalq_walk_paths";

// One projected-rows table per column shape, so that a table kept between
// runs always has the columns its SELECT reads.
std::string projected_table(size_t columns, size_t visible) {
  return fmt::format("{}_{}_{}", kProjectedTable, visible, columns - visible);
}
// Walks are at most this long, as in the general read's SELECT.
constexpr int64_t kMaxNativeHops = 5;
// The longest SKIP + LIMIT whose rows an ordered unanchored walk writes one
// by one (see NativeVarlenPlan::rows_in_order).
constexpr int64_t kRowsInOrderAtMost = 4096;

// Ends: each distinct end node once (RETURN DISTINCT of one end value).
// The copies modes answer an unanchored walk: a value with the number of
// walks that give it, so that the table holds a row per start node (or per
// length), not per walk.
// PathValues: whole walks (the path, its node and relationship lists, its
// length, either end's values), one row per walk.
enum class Mode : uint8_t { Count, EndpointValue, PathLength, Projected, Ends, StartCopies, LengthCopies, PathValues };

// A column of the path-values mode.
struct PathColumn {
  enum class Kind : uint8_t { Path, Length, Nodes, Relationships, Start, End } kind = Kind::Path;
};

// The start nodes: by id, by the value of one property, or (none) every
// node of the start labels.
struct Anchor {
  bool none = false;
  bool by_id = false;
  bool inline_value = false;  // the one value of the node's inline property map
  std::vector<int64_t> ids;
  std::string key;
  std::vector<SqliteValue> values;
};

struct NativeVarlenPlan {
  std::vector<std::string> start_labels, end_labels;
  Anchor anchor;
  uint8_t direction = 1;  // 0 incoming, 1 outgoing, 2 both, in the walk's sense
  std::vector<std::string> types;
  std::vector<std::pair<std::string, SqliteValue>> rel_filters;
  int64_t min_hops = 1, max_hops = 1;
  Mode mode = Mode::Count;
  // What is read of the end node per match: a property key, or none for the
  // id; the first `visible` are returned, the rest only sort.
  std::vector<std::optional<std::string>> columns;
  size_t visible = 0;
  // Path values: what each column holds (its key, for an end's value, in
  // `columns`); the walk started at the pattern's right node; the far end's
  // property filters.
  std::vector<PathColumn> path_columns;
  bool reversed = false;
  // With ORDER BY and a constant LIMIT, only the first `keep` walks by the
  // ORDER BY keys (column, descending) are rendered and written.
  std::optional<int64_t> keep;
  std::vector<std::pair<size_t, bool>> order;
  std::vector<std::pair<std::string, SqliteValue>> end_filters;
  // Start copies with ORDER BY of their one value and a constant LIMIT: the
  // starts are walked in that order until this many walks are found.
  std::optional<int64_t> starts_until;
  bool starts_descending = false;
  // For a short SKIP + LIMIT, each of those first rows is written on its
  // own, in the order returned; otherwise as (value, copies) and sorted.
  bool rows_in_order = false;
  // The walk writes a node's id where a column holds its property, and the
  // final SELECT reads the property.
  bool ends_by_id = false;
};

// ---- recognition ----

// A constant as the value it is stored as: NULL, integer, real, text or the
// boolean blob; none for anything else.
std::optional<SqliteValue> prim_literal(const PrimV& c) {
  if (std::holds_alternative<NullV>(c)) return SqliteValue::null();
  if (const auto* b = std::get_if<BoolV>(&c)) return SqliteValue::blob(std::string(1, b->value ? '\x01' : '\x00'));
  if (const auto* i = std::get_if<IntV>(&c)) return SqliteValue::integer(i->value);
  if (const auto* f = std::get_if<FloatV>(&c)) {
    if (!std::isfinite(f->value)) return std::nullopt;
    return SqliteValue::real(f->value);
  }
  if (const auto* s = std::get_if<StringV>(&c)) return SqliteValue::text(s->value);
  return std::nullopt;
}

std::optional<SqliteValue> native_literal_value(const AnalyzedExpr& e) {
  auto c = ir::fold_constant_expr(e);
  if (!c) return std::nullopt;
  return prim_literal(*c);
}

std::optional<int64_t> const_int(const AnalyzedExpr& e) {
  auto c = ir::fold_constant_expr(e);
  const auto* i = c ? std::get_if<IntV>(&*c) : nullptr;
  if (i == nullptr) return std::nullopt;
  return i->value;
}

// The variable of id(v).
std::optional<std::string> id_call_var(const AnalyzedExpr& e) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !lower::ascii_iequals(f->name, "id")) return std::nullopt;
  const auto* v = std::get_if<VarE>(&f->args.front().v);
  if (v == nullptr) return std::nullopt;
  return v->name;
}

// The values of a list of literals (of integers for an id anchor).
std::optional<Anchor> anchor_values(const AnalyzedExpr& list, bool by_id) {
  Anchor a;
  a.by_id = by_id;
  if (const auto* l = std::get_if<ListE>(&list.v)) {
    for (const AnalyzedExpr& item : l->items) {
      if (by_id) {
        auto i = const_int(item);
        if (!i) return std::nullopt;
        a.ids.push_back(*i);
      } else {
        auto v = native_literal_value(item);
        if (!v) return std::nullopt;
        a.values.push_back(std::move(*v));
      }
    }
    return a;
  }
  const auto* c = std::get_if<ValueE>(&list.v);
  if (c == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<IntListV>(&c->value)) {
    for (int64_t x : i->values) {
      if (by_id) a.ids.push_back(x);
      else a.values.push_back(SqliteValue::integer(x));
    }
    return a;
  }
  if (by_id) return std::nullopt;
  if (const auto* s = std::get_if<StringListV>(&c->value)) {
    for (const std::string& x : s->values) a.values.push_back(SqliteValue::text(x));
  } else if (const auto* f = std::get_if<FloatListV>(&c->value)) {
    for (double x : f->values) {
      if (!std::isfinite(x)) return std::nullopt;
      a.values.push_back(SqliteValue::real(x));
    }
  } else if (const auto* b = std::get_if<BoolListV>(&c->value)) {
    for (bool x : b->values) a.values.push_back(SqliteValue::blob(std::string(1, x ? '\x01' : '\x00')));
  } else {
    return std::nullopt;
  }
  return a;
}

// A WHERE that is one anchor: v.key = c, id(v) = i, v.key IN [...] or
// id(v) IN [...] (either side order for the equalities).
std::optional<std::pair<std::string, Anchor>> anchor_from_where(const AnalyzedExpr& w) {
  if (const auto* c = std::get_if<ComparisonOpE>(&w.v)) {
    if (c->op.kind != ComparisonOpKind::Equals || !c->op.right) return std::nullopt;
    const AnalyzedExpr* sides[2] = {&*c->op.left, &**c->op.right};
    for (int s = 0; s < 2; ++s) {
      if (auto v = id_call_var(*sides[s])) {
        if (auto i = const_int(*sides[1 - s])) {
          Anchor a;
          a.by_id = true;
          a.ids.push_back(*i);
          return std::make_pair(*v, std::move(a));
        }
      } else if (auto pa = bulk_rows::property_access_parts(*sides[s])) {
        if (auto lit = native_literal_value(*sides[1 - s])) {
          Anchor a;
          a.key = pa->second;
          a.values.push_back(std::move(*lit));
          return std::make_pair(pa->first, std::move(a));
        }
      }
    }
    return std::nullopt;
  }
  const auto* b = std::get_if<BooleanOpE>(&w.v);
  if (b == nullptr || b->op.kind != BooleanOpKind::In || !b->op.right) return std::nullopt;
  if (auto v = id_call_var(*b->op.left)) {
    auto a = anchor_values(**b->op.right, true);
    if (!a) return std::nullopt;
    return std::make_pair(*v, std::move(*a));
  }
  auto pa = bulk_rows::property_access_parts(*b->op.left);
  if (!pa) return std::nullopt;
  auto a = anchor_values(**b->op.right, false);
  if (!a) return std::nullopt;
  a->key = pa->second;
  return std::make_pair(pa->first, std::move(*a));
}

bool has_properties(const NodePattern& n) { return n.properties && !n.properties->empty(); }

struct Classified {
  NativeVarlenPlan plan;
  std::string start_var, end_var;
  std::optional<std::string> path_var;
};

// Walks are at most this long where they return whole paths, as in the
// general read.
constexpr int64_t kMaxPathHops = 64;

// One pattern (a)-[:T*m..n {k: c}]->(b), no relationship variable, at most
// five hops, one node anchored by its single literal property or by the
// WHERE; the walk starts there. Unanchored, neither node has properties, there
// is no WHERE and the walk starts at every node of the left node's labels.
std::optional<Classified> classify_native_varlen_pattern(const std::vector<PathPattern>& patterns,
                                                         const AnalyzedExpr* where,
                                                         const std::optional<std::string>& projected,
                                                         bool allow_path_var, bool unanchored = false) {
  if (patterns.size() != 1) return std::nullopt;
  const PathPattern& path = patterns.front();
  if (path.var && !allow_path_var) return std::nullopt;
  if (path.elements.size() != 3) return std::nullopt;
  const auto* left = std::get_if<NodePattern>(&path.elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  const auto* right = std::get_if<NodePattern>(&path.elements[2]);
  if (!left || !rel || !right || !left->var || !right->var || *left->var == *right->var) return std::nullopt;
  if (rel->var || !rel->range) return std::nullopt;
  Classified out;
  NativeVarlenPlan& plan = out.plan;
  if (rel->range->start && rel->range->start->get()) {
    auto m = const_int(**rel->range->start);
    if (!m || *m < 0) return std::nullopt;
    plan.min_hops = *m;
  }
  if (!rel->range->end || !rel->range->end->get()) return std::nullopt;
  auto mx = const_int(**rel->range->end);
  if (!mx || *mx < plan.min_hops || *mx > kMaxNativeHops) return std::nullopt;
  plan.max_hops = *mx;
  if (rel->properties)
    for (const PropertyEntry& pe : *rel->properties) {
      if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
      auto v = native_literal_value(*pe.value);
      if (!v) return std::nullopt;
      plan.rel_filters.emplace_back(pe.key, std::move(*v));
    }
  plan.types = rel->type_;
  plan.direction = rel->direction == Direction::LeftD ? 0 : rel->direction == Direction::RightD ? 1 : 2;

  std::optional<std::pair<std::string, Anchor>> anchor;
  if (unanchored) {
    if (where || has_properties(*left) || has_properties(*right)) return std::nullopt;
    Anchor a;
    a.none = true;
    anchor = std::make_pair(*left->var, std::move(a));
  } else if (where) {
    if (has_properties(*left) || has_properties(*right)) return std::nullopt;
    anchor = anchor_from_where(*where);
  } else {
    if (has_properties(*left) == has_properties(*right)) return std::nullopt;
    const NodePattern& n = has_properties(*left) ? *left : *right;
    if (n.properties->size() != 1) return std::nullopt;
    const PropertyEntry& pe = n.properties->front();
    if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
    auto v = native_literal_value(*pe.value);
    if (!v) return std::nullopt;
    Anchor a;
    a.key = pe.key;
    a.inline_value = true;
    a.values.push_back(std::move(*v));
    anchor = std::make_pair(*n.var, std::move(a));
  }
  if (!anchor) return std::nullopt;
  const NodePattern* start = nullptr;
  const NodePattern* end = nullptr;
  if (anchor->first == *left->var) {
    start = left;
    end = right;
  } else if (anchor->first == *right->var) {
    start = right;
    end = left;
    if (plan.direction != 2) plan.direction = static_cast<uint8_t>(1 - plan.direction);
  } else {
    return std::nullopt;
  }
  if (projected && *projected != *end->var) return std::nullopt;
  plan.anchor = std::move(anchor->second);
  plan.start_labels = start->labels;
  plan.end_labels = end->labels;
  out.start_var = *start->var;
  out.end_var = *end->var;
  out.path_var = path.var;
  return out;
}

// A RETURN item this path answers.
struct Item {
  enum class Kind : uint8_t { Property, Id, Count, Length } kind = Kind::Property;
  std::string var, key, column;
};

// v.key or id(v) (the id only where a name is given).
std::optional<Item> endpoint_item(const AnalyzedExpr& e) {
  if (auto pa = bulk_rows::property_access_parts(e)) {
    if (const auto* g = std::get_if<GeneralOpE>(&e.v))
      if (const auto* p = std::get_if<GeneralOp::PropertyAccess>(&g->op.op))
        if (!std::holds_alternative<VarE>(p->key->v)) return std::nullopt;
    return Item{Item::Kind::Property, pa->first, pa->second, pa->first + "." + pa->second};
  }
  if (auto v = id_call_var(e)) return Item{Item::Kind::Id, *v, {}, {}};
  return std::nullopt;
}

std::optional<Item> projection_item(const AnalyzedExpr& item) {
  const AnalyzedExpr* e = &item;
  std::optional<std::string> alias;
  if (const auto* a = std::get_if<AliasE>(&item.v)) {
    alias = a->name;
    e = &*a->expr;
  }
  std::optional<Item> out = endpoint_item(*e);
  if (!out) {
    const auto* f = std::get_if<FunctionE>(&e->v);
    if (f == nullptr || f->distinct || f->args.size() != 1) return std::nullopt;
    const auto* v = std::get_if<VarE>(&f->args.front().v);
    if (v == nullptr) return std::nullopt;
    if (lower::ascii_iequals(f->name, "count") && v->name == "*") out = Item{Item::Kind::Count, {}, {}, {}};
    else if (lower::ascii_iequals(f->name, "length")) out = Item{Item::Kind::Length, v->name, {}, {}};
    else return std::nullopt;
  }
  // Calls keep the column name they are given: their written form is the
  // general read's business.
  if (alias) out->column = *alias;
  else if (out->kind != Item::Kind::Property) return std::nullopt;
  return out;
}

std::string sort_key(const std::string& column, bool descending) {
  return fmt::format("dalq_cypher_sort_key({0}) {1}", column, descending ? "DESC" : "ASC");
}

CompiledStatement native_program(std::shared_ptr<const NativeVarlenPlan> plan, std::string sql, size_t columns,
                                 std::shared_ptr<StatementPool> pool);

// The final SELECT's reads of the property columns of a projected-rows or
// path-values table whose columns hold node ids: column i (c or h) read
// through np{i}, one probe of the property table per row.
std::string property_joins(const NativeVarlenPlan& plan, const char* alias) {
  std::string out;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    if (!plan.columns[i]) continue;
    const std::string column =
        i < plan.visible ? fmt::format("{0}.c{1}", alias, i) : fmt::format("{0}.h{1}", alias, i - plan.visible);
    out += fmt::format(
        "\nLEFT JOIN node_property np{0}\n  ON np{0}.node_id = {1}\n AND np{0}.key_id = (SELECT id FROM key_dict WHERE "
        "name = {2})",
        i, column, quote_sql_string(*plan.columns[i]));
  }
  return out;
}

// Two or more items, or any ORDER BY: properties and ids of the end node.
Out plan_native_projected_rows(const Clause::Match& m, const Clause::Return& r, const std::vector<Item>& items,
                               const std::string& paging, std::shared_ptr<StatementPool> pool) {
  std::set<std::string> names;
  for (const Item& it : items) {
    if (it.kind != Item::Kind::Property && it.kind != Item::Kind::Id) return Out();
    if (it.var != items.front().var || !names.insert(it.column).second) return Out();
  }
  auto c = classify_native_varlen_pattern(m.pattern, m.where_ ? &*m.where_ : nullptr, items.front().var, false);
  if (!c) return Out();
  NativeVarlenPlan& plan = c->plan;
  plan.mode = Mode::Projected;
  plan.ends_by_id = true;
  for (const Item& it : items)
    plan.columns.push_back(it.kind == Item::Kind::Id ? std::nullopt : std::optional<std::string>(it.key));
  plan.visible = items.size();
  std::vector<std::string> keys;
  // Every column holds the end's id; a property is read by the final SELECT.
  const auto read = [&plan](size_t i) {
    const std::string column =
        i < plan.visible ? fmt::format("pr.c{0}", i) : fmt::format("pr.h{0}", i - plan.visible);
    return plan.columns[i] ? fmt::format("np{0}.value", i) : column;
  };
  for (const Clause::OrderBy& o : r.order_by) {
    const bool desc = o.order == Clause::SortOrder::Descending;
    const AnalyzedExpr* e = &o.expr;
    while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
    std::optional<size_t> col;
    if (const auto* v = std::get_if<VarE>(&e->v)) {
      for (size_t i = 0; i < items.size() && !col; ++i)
        if (items[i].column == v->name) col = i;
      if (!col) return Out();
      keys.push_back(sort_key(read(*col), desc));
      continue;
    }
    auto it = endpoint_item(*e);
    if (!it || it->var != c->end_var) return Out();
    for (size_t i = 0; i < items.size() && !col; ++i)
      if (items[i].kind == it->kind && items[i].key == it->key) col = i;
    if (!col) {
      col = plan.columns.size();
      plan.columns.push_back(it->kind == Item::Kind::Id ? std::nullopt : std::optional<std::string>(it->key));
    }
    keys.push_back(sort_key(read(*col), desc));
  }
  std::vector<std::string> cols;
  for (size_t i = 0; i < items.size(); ++i) cols.push_back(fmt::format("{0} AS {1}", read(i), quote_sql_ident(items[i].column)));
  std::string sql = fmt::format("SELECT {0} FROM temp.{1} pr{2}", fmt::join(cols, ", "),
                                projected_table(plan.columns.size(), plan.visible), property_joins(plan, "pr"));
  sql += keys.empty() ? std::string("\nORDER BY pr.row_id") : "\nORDER BY " + fmt::format("{}", fmt::join(keys, ", "));
  if (!paging.empty()) sql += "\n" + paging;
  return native_program(std::make_shared<const NativeVarlenPlan>(std::move(plan)), std::move(sql), items.size(),
                        std::move(pool));
}

// The variable of f(v) for a function named `name`.
std::optional<std::string> call_var(const AnalyzedExpr& e, const char* name) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !lower::ascii_iequals(f->name, name)) return std::nullopt;
  const auto* v = std::get_if<VarE>(&f->args.front().v);
  if (v == nullptr) return std::nullopt;
  return v->name;
}

// How a node offers to start the walk from its one literal property: an id
// key ranks above any other key.
std::optional<std::pair<Anchor, int>> inline_anchor(const NodePattern& n) {
  if (!n.properties || n.properties->size() != 1) return std::nullopt;
  const PropertyEntry& pe = n.properties->front();
  if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
  auto v = native_literal_value(*pe.value);
  if (!v) return std::nullopt;
  Anchor a;
  a.key = pe.key;
  a.inline_value = true;
  a.values.push_back(std::move(*v));
  return std::make_pair(std::move(a), pe.key == "id" ? 2000 : 1000);
}

// Whole walks: MATCH p = (a)-[r:T*m..n]->(b) (path and relationship
// variables allowed, up to 64 hops, one end anchored as for the other forms
// or, without WHERE, by the better of the two ends' single literal
// properties, the other end's properties then filtering the far end)
// RETURN the path, length(p), nodes(p), relationships(p), r, size(r) and
// either end's properties and ids, ORDER BY those that are not lists.
Out plan_native_path_values(const Clause::Match& m, const Clause::Return& r, const std::string& paging,
                            std::shared_ptr<StatementPool> pool) {
  if (m.pattern.size() != 1) return Out();
  const PathPattern& path = m.pattern.front();
  if (path.elements.size() != 3) return Out();
  const auto* left = std::get_if<NodePattern>(&path.elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  const auto* right = std::get_if<NodePattern>(&path.elements[2]);
  if (!left || !rel || !right || !rel->range) return Out();
  const std::string lname = left->var ? *left->var : "__native_left";
  const std::string rname = right->var ? *right->var : "__native_right";
  if (lname == rname) return Out();
  NativeVarlenPlan plan;
  if (rel->range->start && rel->range->start->get()) {
    auto mn = const_int(**rel->range->start);
    if (!mn || *mn < 0) return Out();
    plan.min_hops = *mn;
  }
  if (!rel->range->end || !rel->range->end->get()) return Out();
  auto mx = const_int(**rel->range->end);
  if (!mx || *mx < plan.min_hops || *mx > kMaxPathHops) return Out();
  plan.max_hops = *mx;
  if (rel->properties)
    for (const PropertyEntry& pe : *rel->properties) {
      if (!pe.value.get() || pe.key == parameter_properties_key()) return Out();
      auto v = native_literal_value(*pe.value);
      if (!v) return Out();
      plan.rel_filters.emplace_back(pe.key, std::move(*v));
    }
  plan.types = rel->type_;
  plan.direction = rel->direction == Direction::LeftD ? 0 : rel->direction == Direction::RightD ? 1 : 2;

  // The anchor, and the far end's property filters.
  std::string anchor_var;
  const NodePattern* filtered = nullptr;
  if (m.where_) {
    if (has_properties(*left) || has_properties(*right)) return Out();
    auto a = anchor_from_where(*m.where_);
    if (!a) return Out();
    anchor_var = a->first;
    plan.anchor = std::move(a->second);
  } else {
    auto la = inline_anchor(*left), ra = inline_anchor(*right);
    if (!la && !ra) return Out();
    const bool from_right = ra && (!la || ra->second >= la->second);
    anchor_var = from_right ? rname : lname;
    plan.anchor = std::move(from_right ? ra->first : la->first);
    filtered = from_right ? left : right;
  }
  if (anchor_var != lname && anchor_var != rname) return Out();
  plan.reversed = anchor_var == rname;
  if (plan.reversed && plan.direction != 2) plan.direction = static_cast<uint8_t>(1 - plan.direction);
  const NodePattern& start = plan.reversed ? *right : *left;
  const NodePattern& end = plan.reversed ? *left : *right;
  plan.start_labels = start.labels;
  plan.end_labels = end.labels;
  if (filtered && filtered->properties)
    for (const PropertyEntry& pe : *filtered->properties) {
      if (!pe.value.get() || pe.key == parameter_properties_key()) return Out();
      auto v = native_literal_value(*pe.value);
      if (!v) return Out();
      plan.end_filters.emplace_back(pe.key, std::move(*v));
    }

  // A column of one expression, or none when the form cannot answer it.
  using K = PathColumn::Kind;
  struct Col {
    K kind;
    std::optional<std::string> key;  // an end's property; none for its id
    bool operator==(const Col&) const = default;
  };
  const auto column_of = [&](const AnalyzedExpr& e, bool named) -> std::optional<Col> {
    if (const auto* v = std::get_if<VarE>(&e.v)) {
      if (path.var && v->name == *path.var) return Col{K::Path, {}};
      if (rel->var && v->name == *rel->var) return Col{K::Relationships, {}};
      return std::nullopt;
    }
    if (auto it = endpoint_item(e)) {
      if (it->kind == Item::Kind::Id && !named) return std::nullopt;
      if (it->var != lname && it->var != rname) return std::nullopt;
      const bool at_start = (it->var == lname) != plan.reversed;
      return Col{at_start ? K::Start : K::End,
                 it->kind == Item::Kind::Id ? std::nullopt : std::optional<std::string>(it->key)};
    }
    if (!named) return std::nullopt;
    if (path.var) {
      if (call_var(e, "length") == path.var) return Col{K::Length, {}};
      if (call_var(e, "nodes") == path.var) return Col{K::Nodes, {}};
      if (call_var(e, "relationships") == path.var) return Col{K::Relationships, {}};
    }
    if (rel->var && call_var(e, "size") == rel->var) return Col{K::Length, {}};
    return std::nullopt;
  };
  std::vector<Col> cols;
  std::vector<std::string> names;
  for (const AnalyzedExpr& item : r.exprs) {
    const AnalyzedExpr* e = &item;
    std::optional<std::string> alias;
    if (const auto* a = std::get_if<AliasE>(&item.v)) {
      alias = a->name;
      e = &*a->expr;
    }
    auto c = column_of(*e, alias.has_value());
    if (!c) return Out();
    std::string name;
    if (alias) name = *alias;
    else if (const auto* v = std::get_if<VarE>(&e->v)) name = v->name;
    else if (auto pa = bulk_rows::property_access_parts(*e)) name = pa->first + "." + pa->second;
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return Out();
    names.push_back(std::move(name));
    cols.push_back(std::move(*c));
  }
  if (cols.empty()) return Out();
  const size_t visible = cols.size();
  std::vector<std::string> keys;
  for (const Clause::OrderBy& o : r.order_by) {
    const AnalyzedExpr* e = &o.expr;
    while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
    std::optional<size_t> at;
    if (const auto* v = std::get_if<VarE>(&e->v)) {
      for (size_t i = 0; i < names.size() && !at; ++i)
        if (names[i] == v->name) at = i;
    }
    if (!at) {
      auto c = column_of(*e, true);
      if (!c) return Out();
      for (size_t i = 0; i < cols.size() && !at; ++i)
        if (cols[i] == *c) at = i;
      if (!at) {
        at = cols.size();
        cols.push_back(std::move(*c));
      }
    }
    // Lists and paths are not sort keys here.
    const K k = cols[*at].kind;
    if (k == K::Path || k == K::Nodes || k == K::Relationships) return Out();
    keys.push_back(sort_key(cols[*at].key ? fmt::format("np{0}.value", *at)
                            : *at < visible ? fmt::format("pv.c{0}", *at)
                                            : fmt::format("pv.h{0}", *at - visible),
                            o.order == Clause::SortOrder::Descending));
    plan.order.emplace_back(*at, o.order == Clause::SortOrder::Descending);
  }
  if (!plan.order.empty() && r.limit) {
    auto limit = const_int(*r.limit);
    auto skip = r.skip ? const_int(*r.skip) : std::optional<int64_t>(0);
    if (limit && skip && *limit >= 0 && *skip >= 0 && *limit <= INT64_MAX - *skip) plan.keep = *limit + *skip;
  }
  plan.mode = Mode::PathValues;
  plan.ends_by_id = true;
  plan.visible = visible;
  std::vector<uint8_t> kinds;
  for (size_t i = 0; i < cols.size(); ++i) {
    plan.path_columns.push_back(PathColumn{cols[i].kind});
    plan.columns.push_back(cols[i].key);
    if (i < visible) kinds.push_back(cols[i].kind == K::Path ? 3 : 0);
  }
  std::vector<std::string> out;
  // An end's property column holds the end's id; the final SELECT reads
  // the property.
  for (size_t i = 0; i < visible; ++i)
    out.push_back(fmt::format(fmt::runtime(cols[i].key ? "np{0}.value AS {1}" : "pv.c{0} AS {1}"), i,
                              quote_sql_ident(names[i])));
  std::string sql = fmt::format("SELECT {0} FROM temp.{1}_{2}_{3} pv{4}", fmt::join(out, ", "), kPathTable, visible,
                                cols.size() - visible, property_joins(plan, "pv"));
  sql += keys.empty() ? std::string("\nORDER BY pv.row_id") : "\nORDER BY " + fmt::format("{}", fmt::join(keys, ", "));
  if (!paging.empty()) sql += "\n" + paging;
  CompiledStatement cs =
      native_program(std::make_shared<const NativeVarlenPlan>(std::move(plan)), std::move(sql), visible, std::move(pool));
  // The path columns are paths to the result.
  for (Op& step : cs.steps)
    if (auto* y = std::get_if<op::YieldSelect>(&step.v)) y->column_kinds = kinds;
  return cs;
}

// ---- the walk ----

// Cypher equality of a stored value and a literal: numbers across integer
// and real, texts and blobs byte for byte, NULL equal to nothing.
bool stored_equals(const SqliteValueRef& stored, const SqliteValue& lit) {
  const auto numeric = [](SqliteKind k) { return k == SqliteKind::Integer || k == SqliteKind::Real; };
  if (numeric(stored.kind) && numeric(lit.kind)) {
    if (stored.kind == SqliteKind::Integer && lit.kind == SqliteKind::Integer) return stored.i == lit.i;
    const long double a = stored.kind == SqliteKind::Integer ? static_cast<long double>(stored.i) : stored.f;
    const long double b = lit.kind == SqliteKind::Integer ? static_cast<long double>(lit.i) : lit.f;
    return a == b;
  }
  if (stored.kind != lit.kind || stored.kind == SqliteKind::Null) return false;
  if (stored.kind != SqliteKind::Text && stored.kind != SqliteKind::Blob) return false;
  return stored.view() == std::string_view(lit.bytes);
}

// A statement a walk program keeps between its runs, with its text.
struct KeptStatement {
  std::string sql;
  SqliteStatement st;
};

// What the names of a plan stand for in the database: label groups,
// dictionary ids, and what follows from them. The same for every plan made
// from one program (calls change values, never names).
struct WalkNames {
  bool can_match = true, can_match_walks = true;
  std::optional<std::unordered_set<int64_t>> start_groups, end_groups;
  std::optional<int64_t> anchor_key;
  std::vector<int64_t> rel_filter_keys;
  std::vector<std::optional<int64_t>> column_keys;
  std::vector<std::optional<int64_t>> end_filter_keys;
  // Walks only counted, of any end: the last hop is counted, not read.
  bool count_last_hop = false;
  // The start label check of the anchor's statements, made on first use.
  std::optional<std::string> anchor_groups;
};

// The statements of a walk program, kept between its runs: a program is
// made for one connection and runs one step at a time, so a run finds the
// last run's statements prepared, without asking the connection's pool.
struct WalkStatements {
  KeptStatement node_group, node_prop, edge_prop, out, in, out_count, in_count, insert, batch;
  std::unordered_map<std::string, SqliteStatement> misc;
  // The per-node probe texts, made for these relationship type ids.
  std::optional<std::vector<int64_t>> type_ids;
  std::string out_sql, in_sql, out_count_sql, in_count_sql;
  // The texts of the pages of ordered starts, made for these start groups.
  bool page_texts_made = false;
  std::optional<std::vector<int64_t>> page_groups;
  std::string keyless_page_sql, numeric_page_sql;
  // The result table (one) and the text that creates it.
  std::vector<std::string> tables;
  std::string create_sql;
  // What the names stood for in the last run, while the connection's
  // lookups they came from still hold (their epoch).
  std::optional<WalkNames> names;
  uint64_t names_epoch = 0;

  // After a failed run, so that no statement is left part way.
  void reset_all() {
    for (KeptStatement* k : {&node_group, &node_prop, &edge_prop, &out, &in, &out_count, &in_count, &insert, &batch})
      if (k->st) sqlite3_reset(k->st.get());
    for (auto& entry : misc)
      if (entry.second) sqlite3_reset(entry.second.get());
  }
};

class Walk {
 public:
  // `lookups` (may be null) keeps what the run reads of the dictionaries.
  Walk(sqlite3* db, const NativeVarlenPlan& plan, std::shared_ptr<StatementPool> pool, WalkLookups* lookups,
       WalkStatements& statements)
      : db_(db), plan_(plan), lookups_(lookups), kept_(statements), pool_(std::move(pool)) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The table this run filled, for the result SELECT that reads it.
  void announce() { announce_result_tables(db_, chosen_); }

  Status<std::string> run() {
    DALQ_TRY(create_table());
    DALQ_TRY(resolve());
    std::vector<int64_t> starts;
    // Starts in the order of a value that holds only numbers are read from
    // the numeric index a page at a time, so the walk stops after the first
    // rows without ordering every start. The page gives each start's value
    // too (null for the nodes without the key), so no start is read again.
    std::optional<StartPages> pages;
    std::vector<SqliteValue> start_values;
    if (names_->can_match) {
      pages = DALQ_TRY(numeric_start_pages());
      if (pages) DALQ_TRY(next_start_page(*pages, starts, start_values));
      else DALQ_TRY(start_nodes(starts));
    }
    // Parent links instead of path copies: a state is its node, the
    // relationship that reached it and the state before, so memory grows
    // with the states, never with their length times their number. One
    // start's walks are done before the next start's begin, so the states
    // held are those of one start only.
    std::vector<State> states;
    const bool paths = plan_.mode == Mode::PathValues;
    // Starts walked in the order of their value: every walk of a start is
    // a row of that value, so once the rows wanted are found no more of the
    // start's walks are needed.
    const int64_t enough =
        plan_.mode == Mode::StartCopies && plan_.starts_until ? *plan_.starts_until : std::numeric_limits<int64_t>::max();
    for (size_t at = 0; at < starts.size(); ++at) {
      const int64_t s = starts[at];
      const int64_t before = total_;
      if (plan_.min_hops == 0 && DALQ_TRY(end_passes(s))) {
        if (paths) DALQ_TRY(report_path(states, -1, 0, s));
        else DALQ_TRY(report(s, 0));
      }
      states.clear();
      states.push_back(State{s, 0, -1, 0});
      for (size_t i = 0; i < states.size() && plan_.max_hops > 0 && total_ < enough; ++i) {
        const State st = states[i];
        if (st.depth >= plan_.max_hops) continue;
        // The last hop of a walk that is only counted: the node's
        // relationships less those the walk already took from it, counted
        // by the index, none read.
        if (names_->count_last_hop && st.depth + 1 == plan_.max_hops && !adjacency_.contains(st.node)) {
          const int64_t n = DALQ_TRY(degree(st.node)) - taken_from(states, i);
          if (n > 0) report_many(st.depth + 1, n);
          continue;
        }
        const Span adj = DALQ_TRY(adjacency(st.node));
        for (uint32_t k = adj.begin; k < adj.end; ++k) {
          const auto [rel, next] = links_[k];
          bool used = false;
          for (int32_t j = static_cast<int32_t>(i); j >= 0 && states[static_cast<size_t>(j)].depth > 0 && !used;
               j = states[static_cast<size_t>(j)].parent)
            used = states[static_cast<size_t>(j)].rel == rel;
          if (used) continue;
          const int32_t d = st.depth + 1;
          if (d >= plan_.min_hops && DALQ_TRY(end_passes(next))) {
            if (paths) DALQ_TRY(report_path(states, static_cast<int32_t>(i), rel, next));
            else DALQ_TRY(report(next, d));
          }
          if (d < plan_.max_hops) states.push_back(State{next, rel, static_cast<int32_t>(i), d});
        }
      }
      if (plan_.mode == Mode::StartCopies && total_ > before) {
        const SqliteValue& value = pages ? start_values[at] : DALQ_TRY(node_row(s))->front();
        // Read in the order of the value up to SKIP + LIMIT rows, copies
        // past those are never returned: each is a row of its own, in the
        // order the final SELECT returns them.
        if (plan_.rows_in_order) {
          for (int64_t k = before; k < std::min(total_, *plan_.starts_until); ++k) {
            const int at = DALQ_TRY(batch_row());
            bind_sqlite_value(batch_.st.get(), at, value.as_ref());
            DALQ_TRY(batch_row_done());
          }
        } else {
          DALQ_TRY(insert_copies(value, total_ - before));
        }
      }
      // Every later start sorts at or after this one, and a row is its
      // start's value alone: the first rows are known.
      if (plan_.starts_until && total_ >= *plan_.starts_until) break;
      if (pages && at + 1 == starts.size()) DALQ_TRY(next_start_page(*pages, starts, start_values));
    }
    if (plan_.mode == Mode::Count) {
      DALQ_TRY(prepare(insert_, fmt::format("INSERT INTO temp.{0}(total) VALUES (?1)", table_)));
      sqlite3_bind_int64(insert_.st.get(), 1, total_);
      DALQ_TRY(step_done(insert_));
    }
    if (plan_.keep) DALQ_TRY(write_kept());
    if (plan_.mode == Mode::Ends) DALQ_TRY(write_ends());
    DALQ_TRY(flush_batch());
    if (plan_.mode == Mode::LengthCopies)
      for (size_t d = 0; d < by_length_.size(); ++d)
        if (by_length_[d] > 0) DALQ_TRY(insert_copies(SqliteValue::integer(static_cast<int64_t>(d)), by_length_[d]));
    return Unit{};
  }

 private:
  // A node's relationships in links_ (relationship id, neighbour id).
  struct Span {
    uint32_t begin = 0, end = 0;
  };
  struct State {
    int64_t node, rel;
    int32_t parent, depth;
  };

  Err<std::string> fail() { return make_err(std::string(sqlite3_errmsg(db_))); }

  // Readies the statement of a slot for a text: the one kept when it was
  // prepared for that text (reset and unbound), else one of the pool's or a
  // new one, the slot's former statement going back to the pool.
  Status<std::string> prepare(KeptStatement& k, const std::string& sql) {
    if (k.st && k.sql == sql) {
      sqlite3_reset(k.st.get());
      sqlite3_clear_bindings(k.st.get());
      return Unit{};
    }
    if (k.st && pool_) pool_->give_back(k.sql, std::move(k.st));
    k.st.reset();
    if (pool_) k.st = pool_->take(sql);
    if (!k.st) {
      auto p = prepare_statement_sql(db_, sql);
      if (!p.ok()) return make_err(std::move(p).error());
      k.st = std::move(p).value();
    }
    k.sql = sql;
    return Unit{};
  }

  // A statement used a few times per walk, by its text.
  Result<sqlite3_stmt*, std::string> statement(const std::string& sql) {
    auto& misc = kept_.misc;
    // Texts that name label groups change with the graph: a program keeps
    // a few, not all it ever ran.
    if (misc.size() >= 32 && !misc.contains(sql)) {
      for (auto& entry : misc)
        if (entry.second && pool_) pool_->give_back(entry.first, std::move(entry.second));
      misc.clear();
    }
    auto [it, fresh] = misc.try_emplace(sql);
    if (!fresh) {
      sqlite3_reset(it->second.get());
      sqlite3_clear_bindings(it->second.get());
      return it->second.get();
    }
    if (pool_) it->second = pool_->take(sql);
    if (!it->second) {
      auto p = prepare_statement_sql(db_, sql);
      if (!p.ok()) {
        misc.erase(it);
        return make_err(std::move(p).error());
      }
      it->second = std::move(p).value();
    }
    return it->second.get();
  }

  Status<std::string> step_done(KeptStatement& k) {
    SqliteStatement& st = k.st;
    const int rc = sqlite3_step(st.get());
    sqlite3_reset(st.get());
    if (rc != SQLITE_DONE) return fail();
    return Unit{};
  }

  // The result table is kept between runs and emptied, not dropped and
  // created again: a schema change would make SQLite prepare the result
  // SELECT (and every other statement of the connection) anew on each run.
  // A table that an open result still reads is left alone: the run fills
  // one of the same columns under another name (core/chosen_tables.h).
  Status<std::string> create_table() {
    if (kept_.tables.empty()) table_text(kept_.tables, kept_.create_sql);
    chosen_.tables = kept_.tables;
    auto ready = ready_result_tables(db_, chosen_.tables, kept_.create_sql);
    if (!ready.ok()) return make_err(std::move(ready).error());
    chosen_.suffix = std::move(ready).value();
    table_ = chosen_.tables.front() + chosen_.suffix;
    return Unit{};
  }

  // The result table of the plan's mode and the text that creates it (the
  // same for every run of the program).
  void table_text(std::vector<std::string>& tables, std::string& create) const {
    std::string table, columns;
    switch (plan_.mode) {
      case Mode::Count:
        table = kCountTable;
        columns = "total INTEGER NOT NULL";
        break;
      case Mode::EndpointValue:
      case Mode::PathLength:
        table = kEndpointTable;
        columns = "row_id INTEGER PRIMARY KEY, value";
        break;
      case Mode::Ends:
        // Each end is written once, in id order: rows are appended.
        table = kEndsTable;
        columns = "node_id INTEGER PRIMARY KEY";
        break;
      case Mode::StartCopies:
      case Mode::LengthCopies:
        // The first rows of starts walked in order are rows of their own.
        if (plan_.rows_in_order) {
          table = kEndpointTable;
          columns = "row_id INTEGER PRIMARY KEY, value";
          break;
        }
        table = kCopiesTable;
        columns = "value, copies INTEGER NOT NULL";
        break;
      case Mode::PathValues:
      case Mode::Projected: {
        table = plan_.mode == Mode::Projected
                    ? projected_table(plan_.columns.size(), plan_.visible)
                    : fmt::format("{}_{}_{}", kPathTable, plan_.visible, plan_.columns.size() - plan_.visible);
        std::vector<std::string> cols;
        for (size_t i = 0; i < plan_.columns.size(); ++i)
          cols.push_back(i < plan_.visible ? fmt::format("c{0}", i) : fmt::format("h{0}", i - plan_.visible));
        columns = fmt::format("row_id INTEGER PRIMARY KEY, {}", fmt::join(cols, ", "));
        break;
      }
    }
    create = fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0}({1});", table, columns);
    tables.assign(1, std::move(table));
  }

  // Dictionary ids; a name the database has never held matches nothing.
  // `kept` (may be null) is the connection's copy of the dictionary.
  Result<std::optional<int64_t>, std::string> dict_id(const char* sql, const std::string& name,
                                                      std::unordered_map<std::string, std::optional<int64_t>>* kept) {
    if (kept)
      if (auto it = kept->find(name); it != kept->end()) return it->second;
    sqlite3_stmt* st = DALQ_TRY(statement(sql));
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    std::optional<int64_t> id;
    if (rc == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    if (kept) kept->emplace(name, id);
    return id;
  }
  Result<std::optional<int64_t>, std::string> key_id(const std::string& name) {
    return dict_id("SELECT id FROM key_dict WHERE name = ?1", name, lookups_ ? &lookups_->keys : nullptr);
  }

  // The label groups holding one label.
  Status<std::string> groups_of(const std::string& label, std::vector<int64_t>& out) {
    if (lookups_)
      if (auto it = lookups_->label_groups.find(label); it != lookups_->label_groups.end()) {
        out = it->second;
        return Unit{};
      }
    sqlite3_stmt* st = DALQ_TRY(statement(
        "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id WHERE t.type = ?1"));
    sqlite3_bind_text(st, 1, label.data(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
    out.clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail();
    if (lookups_) lookups_->label_groups.emplace(label, out);
    return Unit{};
  }

  // The label groups holding every label; none for no labels.
  Result<std::optional<std::unordered_set<int64_t>>, std::string> label_groups(const std::vector<std::string>& labels) {
    using R = std::optional<std::unordered_set<int64_t>>;
    if (labels.empty()) return R();
    std::unordered_set<int64_t> out;
    std::vector<int64_t> groups;
    for (size_t l = 0; l < labels.size(); ++l) {
      DALQ_TRY(groups_of(labels[l], groups));
      std::unordered_set<int64_t> these(groups.begin(), groups.end());
      if (l == 0) {
        out = std::move(these);
      } else {
        std::unordered_set<int64_t> both;
        for (int64_t g : out)
          if (these.count(g)) both.insert(g);
        out = std::move(both);
      }
    }
    return R(std::move(out));
  }

  // The names of the plan in the database: the program's copy while the
  // lookups it came from hold, else read (and kept when they may be).
  Status<std::string> resolve() {
    if (lookups_ && kept_.names && kept_.names_epoch == lookups_->epoch) {
      names_ = &*kept_.names;
      return Unit{};
    }
    DALQ_TRY(resolve_names());
    if (lookups_) {
      kept_.names = std::move(own_names_);
      kept_.names_epoch = lookups_->epoch;
      names_ = &*kept_.names;
    }
    return Unit{};
  }

  Status<std::string> resolve_names() {
    names_->start_groups = DALQ_TRY(label_groups(plan_.start_labels));
    names_->end_groups = DALQ_TRY(label_groups(plan_.end_labels));
    if ((names_->start_groups && names_->start_groups->empty()) || (names_->end_groups && names_->end_groups->empty()))
      names_->can_match = false;
    if (!plan_.anchor.by_id && !plan_.anchor.none) {
      names_->anchor_key = DALQ_TRY(key_id(plan_.anchor.key));
      if (!names_->anchor_key) names_->can_match = false;
    }
    for (const auto& [key, value] : plan_.rel_filters) {
      auto id = DALQ_TRY(key_id(key));
      if (!id) names_->can_match_walks = false;
      else names_->rel_filter_keys.push_back(*id);
    }
    std::vector<int64_t> type_ids;
    for (const std::string& t : plan_.types)
      if (auto id = DALQ_TRY(dict_id("SELECT id FROM edge_type WHERE type = ?1", t, lookups_ ? &lookups_->types : nullptr)))
        type_ids.push_back(*id);
    if (!plan_.types.empty() && type_ids.empty()) names_->can_match_walks = false;
    // From every start, each node's relationships are read once and then
    // serve every walk through it: counting a last hop per walk would be
    // more work, so only a walk from a few starts (anchored, or stopping
    // after its first rows) counts it.
    names_->count_last_hop =
        (plan_.mode == Mode::Count || plan_.mode == Mode::StartCopies || plan_.mode == Mode::LengthCopies) &&
        !names_->end_groups && plan_.end_filters.empty() && plan_.rel_filters.empty() &&
        (!plan_.anchor.none || plan_.starts_until);
    // The probe texts change only with the types' ids: made again when
    // those differ from the last run's.
    if (!kept_.type_ids || *kept_.type_ids != type_ids) {
      const std::string types =
          type_ids.empty() ? std::string() : fmt::format(" AND type_id IN ({0})", fmt::join(type_ids, ", "));
      // Both ways, a self-loop is one relationship to follow, not two.
      const char* const loops = plan_.direction == 2 ? " AND from_node <> to_node" : "";
      kept_.out_sql =
          fmt::format("SELECT id, to_node FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0}", types);
      kept_.in_sql = fmt::format(
          "SELECT id, from_node FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1}", types, loops);
      kept_.out_count_sql =
          fmt::format("SELECT count(*) FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0}", types);
      kept_.in_count_sql = fmt::format(
          "SELECT count(*) FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1}", types, loops);
      kept_.type_ids = std::move(type_ids);
    }
    // (A property that the final SELECT reads is read here only for the
    // sort keys of top-k.)
    for (const auto& c : plan_.columns)
      names_->column_keys.push_back(c && (!plan_.ends_by_id || plan_.keep) ? DALQ_TRY(key_id(*c)) : std::nullopt);
    for (const auto& f : plan_.end_filters)
      names_->end_filter_keys.push_back(DALQ_TRY(key_id(f.first)));
    return Unit{};
  }

  Result<std::optional<int64_t>, std::string> node_group(int64_t id) {
    DALQ_TRY(prepare(node_group_, "SELECT label_group_id FROM node WHERE id = ?1"));
    sqlite3_bind_int64(node_group_.st.get(), 1, id);
    const int rc = sqlite3_step(node_group_.st.get());
    std::optional<int64_t> g;
    if (rc == SQLITE_ROW) g = sqlite3_column_int64(node_group_.st.get(), 0);
    sqlite3_reset(node_group_.st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return make_err(std::string(sqlite3_errmsg(db_)));
    return g;
  }

  // Unanchored starts ordered by one key, read page by page: the nodes that
  // hold a number from the numeric index in its order, and the nodes without
  // the key (nulls sort after numbers ascending, before them descending).
  // Taken only when the key holds nothing but numbers within 2^53 (one probe
  // each of the text index, the index of other values and the numeric
  // index's two ends), so that the index order is the language's order.
  struct StartPages {
    bool keyless = false;  // reading the nodes without the key
    bool done = false;
    int64_t offset = 0, size = 64;
  };

  // Whether the start key holds nothing but numbers within 2^53, into
  // numbers_only_: the index order is then the language's order.
  Status<std::string> numbers_only_here() {
    const int64_t key = *names_->column_keys.front();
    numbers_only_ = false;
    if (lookups_)
      if (auto it = lookups_->numbers_only.find(key); it != lookups_->numbers_only.end()) {
        numbers_only_ = it->second;
        return Unit{};
      }
    // The index of other values exists from one schema version on; once
    // seen it stays.
    if (!lookups_ || !lookups_->other_values_index) {
      sqlite3_stmt* index = DALQ_TRY(statement(fmt::format("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = {0}",
                                                           quote_sql_string(kNodePropertyOtherIndex))));
      const int found = sqlite3_step(index);
      sqlite3_reset(index);
      if (found != SQLITE_ROW && found != SQLITE_DONE) return fail();
      if (found != SQLITE_ROW) return Unit{};
      if (lookups_) lookups_->other_values_index = true;
    }
    static const std::string kNumbersOnly =
        std::string("SELECT NOT EXISTS (SELECT 1 FROM node_property AS t INDEXED BY idx_np_key_txt12 WHERE t.key_id = "
                    "?1 AND typeof(t.value) = 'text') AND NOT EXISTS (SELECT 1 FROM node_property AS o INDEXED BY "
                    "idx_np_key_other WHERE o.key_id = ?1 AND ") +
        kNodePropertyOtherTestOfO +
        ") AND coalesce(abs((SELECT min(a.value) FROM node_property AS a INDEXED BY idx_np_key_num WHERE a.key_id = "
        "?1 AND typeof(a.value) IN ('integer', 'real'))) < 9007199254740992.0, 1) AND coalesce(abs((SELECT "
        "max(b.value) FROM node_property AS b INDEXED BY idx_np_key_num WHERE b.key_id = ?1 AND typeof(b.value) IN "
        "('integer', 'real'))) < 9007199254740992.0, 1)";
    sqlite3_stmt* st = DALQ_TRY(statement(kNumbersOnly));
    sqlite3_bind_int64(st, 1, key);
    const int rc = sqlite3_step(st);
    const bool holds = rc == SQLITE_ROW && sqlite3_column_int64(st, 0) != 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) return fail();
    numbers_only_ = holds;
    if (lookups_) lookups_->numbers_only.emplace(key, holds);
    return Unit{};
  }

  Result<std::optional<StartPages>, std::string> numeric_start_pages() {
    using Out = std::optional<StartPages>;
    if (!plan_.starts_until || !plan_.anchor.none || plan_.columns.empty() || !plan_.columns.front() ||
        !names_->column_keys.front())
      return Out();
    DALQ_TRY(numbers_only_here());
    if (!numbers_only_) return Out();
    StartPages p;
    p.keyless = plan_.starts_descending;
    // A start often gives many walks: the first page is one start, and
    // pages double from there.
    p.size = 1;
    return Out(p);
  }

  Status<std::string> next_start_page(StartPages& p, std::vector<int64_t>& out, std::vector<SqliteValue>& values) {
    // The two texts change only with the start label groups: made again
    // when those differ from the last run's.
    if (!page_texts_checked_) {
      std::optional<std::vector<int64_t>> groups;
      if (names_->start_groups) {
        groups.emplace(names_->start_groups->begin(), names_->start_groups->end());
        std::sort(groups->begin(), groups->end());
      }
      if (!kept_.page_texts_made || kept_.page_groups != groups) {
        const std::string in_groups =
            groups ? fmt::format(" AND n.label_group_id IN ({0})", fmt::join(*groups, ", ")) : std::string();
        kept_.keyless_page_sql =
            fmt::format("SELECT n.id FROM node AS n WHERE NOT EXISTS (SELECT 1 FROM node_property AS q WHERE "
                        "q.node_id = n.id AND q.key_id = ?1){0}\nORDER BY n.id LIMIT ?2 OFFSET ?3",
                        in_groups);
        kept_.numeric_page_sql =
            fmt::format("SELECT n.id, p.value FROM node_property AS p INDEXED BY idx_np_key_num CROSS JOIN node AS n ON n.id "
                        "= p.node_id\nWHERE p.key_id = ?1 AND typeof(p.value) IN ('integer', 'real'){0}\nORDER BY "
                        "p.value {1} LIMIT ?2 OFFSET ?3",
                        in_groups, plan_.starts_descending ? "DESC" : "ASC");
        kept_.page_groups = std::move(groups);
        kept_.page_texts_made = true;
      }
      page_texts_checked_ = true;
    }
    while (!p.done) {
      sqlite3_stmt* st = DALQ_TRY(statement(p.keyless ? kept_.keyless_page_sql : kept_.numeric_page_sql));
      sqlite3_bind_int64(st, 1, *names_->column_keys.front());
      sqlite3_bind_int64(st, 2, p.size);
      sqlite3_bind_int64(st, 3, p.offset);
      int rc;
      int64_t got = 0;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        out.push_back(sqlite3_column_int64(st, 0));
        values.push_back(p.keyless ? SqliteValue::null()
                                   : sql_value_from_ref(SqliteValueRef::from_column(st, 1)));
        ++got;
      }
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return fail();
      p.offset += got;
      if (got == p.size) {
        // Pages double, so a long read costs at most twice its rows.
        p.size = std::min<int64_t>(p.size * 2, int64_t{1} << 20);
        return Unit{};
      }
      // This part is read out: on to the other one, or the end.
      if (p.keyless == plan_.starts_descending) {
        p.keyless = !p.keyless;
        p.offset = 0;
      } else {
        p.done = true;
      }
      if (got > 0) return Unit{};
    }
    return Unit{};
  }

  Status<std::string> start_nodes(std::vector<int64_t>& out) {
    std::unordered_set<int64_t> seen;
    const auto take = [&](int64_t id) -> Status<std::string> {
      if (seen.count(id)) return Unit{};
      auto g = DALQ_TRY(node_group(id));
      if (!g || (names_->start_groups && !names_->start_groups->count(*g))) return Unit{};
      seen.insert(id);
      out.push_back(id);
      return Unit{};
    };
    if (plan_.anchor.by_id) {
      for (int64_t id : plan_.anchor.ids) DALQ_TRY(take(id));
      return Unit{};
    }
    if (plan_.anchor.none) {
      // Every node, or the nodes of the label groups through their index.
      const auto all = [&](sqlite3_stmt* st) -> Status<std::string> {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) return fail();
        return Unit{};
      };
      if (plan_.starts_until) {
        // In the order of the value the rows hold.
        std::string groups;
        if (names_->start_groups)
          groups = fmt::format(" WHERE n.label_group_id IN ({0})", fmt::join(*names_->start_groups, ", "));
        const char* dir = plan_.starts_descending ? "DESC" : "ASC";
        const std::string sql =
            plan_.columns.front()
                ? fmt::format("SELECT n.id FROM node AS n LEFT JOIN node_property AS p ON p.node_id = n.id AND p.key_id = "
                              "?1{0}\nORDER BY dalq_cypher_sort_key(p.value) {1}",
                              groups, dir)
                : fmt::format("SELECT n.id FROM node AS n{0}\nORDER BY n.id {1}", groups, dir);
        sqlite3_stmt* st = DALQ_TRY(statement(sql));
        if (plan_.columns.front()) {
          if (names_->column_keys.front()) sqlite3_bind_int64(st, 1, *names_->column_keys.front());
          else sqlite3_bind_null(st, 1);
        }
        return all(st);
      }
      if (!names_->start_groups) return all(DALQ_TRY(statement("SELECT id FROM node")));
      for (int64_t g : *names_->start_groups) {
        sqlite3_stmt* st = DALQ_TRY(statement("SELECT id FROM node WHERE label_group_id = ?1"));
        sqlite3_bind_int64(st, 1, g);
        DALQ_TRY(all(st));
      }
      return Unit{};
    }
    // Each value through the index of its kind, the start labels checked
    // in the same statement (a node row probe, not a statement per node).
    if (!names_->anchor_groups) {
      std::string& groups = names_->anchor_groups.emplace();
      if (names_->start_groups) {
        std::vector<int64_t> sorted(names_->start_groups->begin(), names_->start_groups->end());
        std::sort(sorted.begin(), sorted.end());
        groups = fmt::format(" AND EXISTS (SELECT 1 FROM node AS n WHERE n.id = np.node_id AND n.label_group_id IN ({0}))",
                             fmt::join(sorted, ", "));
      }
    }
    const std::string& groups = *names_->anchor_groups;
    for (const SqliteValue& v : plan_.anchor.values) {
      const char* sql = nullptr;
      switch (v.kind) {
        case SqliteKind::Null: continue;
        case SqliteKind::Integer:
        case SqliteKind::Real:
          sql = "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_num WHERE np.key_id = ?1 AND "
                "typeof(np.value) IN ('integer', 'real') AND np.value = ?2";
          break;
        case SqliteKind::Text:
          sql = "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_txt12 WHERE np.key_id = ?1 AND "
                "typeof(np.value) = 'text' AND substr(np.value, 1, 12) = substr(?2, 1, 12) AND np.value = ?2";
          break;
        case SqliteKind::Blob:
          sql = "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_keyid_node WHERE np.key_id = ?1 AND "
                "typeof(np.value) = 'blob' AND np.value = ?2";
          break;
      }
      sqlite3_stmt* st = DALQ_TRY(statement(groups.empty() ? std::string(sql) : sql + groups));
      sqlite3_bind_int64(st, 1, *names_->anchor_key);
      bind_sqlite_value(st, 2, v.as_ref());
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(st, 0);
        if (seen.insert(id).second) out.push_back(id);
      }
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return fail();
    }
    return Unit{};
  }

  Result<bool, std::string> end_passes(int64_t id) {
    if (!names_->end_groups && plan_.end_filters.empty()) return true;
    if (auto it = end_ok_.find(id); it != end_ok_.end()) return it->second;
    bool ok = true;
    if (names_->end_groups) {
      auto g = DALQ_TRY(node_group(id));
      ok = g && names_->end_groups->count(*g) != 0;
    }
    for (size_t f = 0; f < plan_.end_filters.size() && ok; ++f) {
      if (!names_->end_filter_keys[f]) {
        ok = false;
        break;
      }
      DALQ_TRY(prepare(node_prop_, "SELECT value FROM node_property WHERE node_id = ?1 AND key_id = ?2"));
      sqlite3_bind_int64(node_prop_.st.get(), 1, id);
      sqlite3_bind_int64(node_prop_.st.get(), 2, *names_->end_filter_keys[f]);
      const int rc = sqlite3_step(node_prop_.st.get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
      ok = rc == SQLITE_ROW &&
           stored_equals(SqliteValueRef::from_column(node_prop_.st.get(), 0), plan_.end_filters[f].second);
      sqlite3_reset(node_prop_.st.get());
    }
    end_ok_.emplace(id, ok);
    return ok;
  }

  // ---- path values ----

  // A match as the nodes and relationships of the pattern, left to right:
  // the walk's own order, or its reverse when it started at the right node.
  Status<std::string> report_path(const std::vector<State>& states, int32_t parent, int64_t rel, int64_t node) {
    // Rows of lengths and end values only: no lists to build.
    if (!plan_.keep && !lists_needed()) {
      const int64_t start = parent >= 0 ? states.front().node : node;
      return write_path_row(start, node, parent >= 0 ? states[static_cast<size_t>(parent)].depth + 1 : 0);
    }
    nodes_.clear();
    rels_.clear();
    nodes_.push_back(node);
    if (parent >= 0) {
      rels_.push_back(rel);
      for (int32_t j = parent; j >= 0; j = states[static_cast<size_t>(j)].parent) {
        const State& st = states[static_cast<size_t>(j)];
        nodes_.push_back(st.node);
        if (st.depth > 0) rels_.push_back(st.rel);
      }
    }
    // Built backwards from the match: reversed unless the walk itself ran
    // right to left.
    if (!plan_.reversed) {
      std::reverse(nodes_.begin(), nodes_.end());
      std::reverse(rels_.begin(), rels_.end());
    }
    if (plan_.keep) return keep_best();
    return write_listed_row();
  }

  // Whether a column holds the path or a list of its nodes or relationships.
  bool lists_needed() {
    if (!lists_needed_) {
      lists_needed_ = false;
      for (const PathColumn& c : plan_.path_columns)
        if (c.kind == PathColumn::Kind::Path || c.kind == PathColumn::Kind::Nodes ||
            c.kind == PathColumn::Kind::Relationships)
          lists_needed_ = true;
    }
    return *lists_needed_;
  }

  // The row of the walk in nodes_ and rels_ (pattern order).
  Status<std::string> write_listed_row() {
    return write_path_row(plan_.reversed ? nodes_.back() : nodes_.front(),
                          plan_.reversed ? nodes_.front() : nodes_.back(), static_cast<int64_t>(rels_.size()));
  }

  // A walk kept for the ORDER BY ... LIMIT: its sort keys and discovery
  // number, and its nodes and relationships.
  struct Kept {
    std::vector<std::string> keys;
    int64_t seq = 0;
    std::vector<int64_t> nodes, rels;
  };
  bool before(const Kept& a, const Kept& b) const {
    for (size_t k = 0; k < a.keys.size(); ++k)
      if (a.keys[k] != b.keys[k]) return plan_.order[k].second ? a.keys[k] > b.keys[k] : a.keys[k] < b.keys[k];
    return a.seq < b.seq;
  }

  // Holds the `keep` first walks seen so far, the last of them on top, so
  // that memory grows with the LIMIT, not with the walks.
  Status<std::string> keep_best() {
    Kept k;
    k.seq = seq_++;
    for (const auto& [c, desc] : plan_.order) {
      SqliteValue v;
      if (plan_.path_columns[c].kind == PathColumn::Kind::Length) {
        v = SqliteValue::integer(static_cast<int64_t>(rels_.size()));
      } else {
        const int64_t node = (plan_.path_columns[c].kind == PathColumn::Kind::Start) == plan_.reversed
                                 ? nodes_.back()
                                 : nodes_.front();
        v = (*DALQ_TRY(node_row(node)))[c];
      }
      auto key = cypher_sort_key(v.as_ref());
      if (!key.ok()) return make_err(fmt::format("native varlen sort key failed: {}", key.error().to_string()));
      k.keys.push_back(std::move(key).value());
    }
    const auto worse = [this](const Kept& a, const Kept& b) { return before(a, b); };
    if (static_cast<int64_t>(best_.size()) >= *plan_.keep) {
      if (best_.empty() || !before(k, best_.front())) return Unit{};
      std::pop_heap(best_.begin(), best_.end(), worse);
      best_.pop_back();
    }
    k.nodes = nodes_;
    k.rels = rels_;
    best_.push_back(std::move(k));
    std::push_heap(best_.begin(), best_.end(), worse);
    return Unit{};
  }

  // The kept walks, in ORDER BY order.
  Status<std::string> write_kept() {
    std::sort(best_.begin(), best_.end(), [this](const Kept& a, const Kept& b) { return before(a, b); });
    for (Kept& k : best_) {
      nodes_ = std::move(k.nodes);
      rels_ = std::move(k.rels);
      DALQ_TRY(write_listed_row());
    }
    best_.clear();
    return Unit{};
  }

  // A rendering failure ends the step as the step's own failure.
  static Result<const std::string*, std::string> rendered(Result<const std::string*, std::string> r) {
    if (!r.ok()) return make_err(native_step_failure(r.error()));
    return r;
  }

  // The row of a walk from `start` to `end` of `length` relationships (the
  // path and its lists, when asked for, from nodes_ and rels_).
  Status<std::string> write_path_row(int64_t start, int64_t end, int64_t length) {
    const int first = DALQ_TRY(batch_row());
    sqlite3_stmt* const st = batch_.st.get();
    for (size_t c = 0; c < plan_.path_columns.size(); ++c) {
      const int at = first + static_cast<int>(c);
      switch (plan_.path_columns[c].kind) {
        case PathColumn::Kind::Length: sqlite3_bind_int64(st, at, length); break;
        case PathColumn::Kind::Start:
        case PathColumn::Kind::End:
          // The node's id, for its id or for the final SELECT to read its
          // property.
          sqlite3_bind_int64(st, at, plan_.path_columns[c].kind == PathColumn::Kind::Start ? start : end);
          break;
        case PathColumn::Kind::Path:
        case PathColumn::Kind::Nodes:
        case PathColumn::Kind::Relationships: {
          const auto kind = plan_.path_columns[c].kind;
          std::string& out = blob_;
          out.assign(1, static_cast<char>(kind == PathColumn::Kind::Path ? 0x35 : 0x03));
          out += '[';
          const bool marked = kind != PathColumn::Kind::Path;
          if (kind == PathColumn::Kind::Path) {
            for (size_t n = 0; n < nodes_.size(); ++n) {
              if (n > 0) {
                out += ',';
                out += *DALQ_TRY(rendered(render_relationship_json(json_, db_, rels_[n - 1], false)));
                out += ',';
              }
              out += *DALQ_TRY(rendered(render_node_json(json_, db_, nodes_[n], false)));
            }
          } else {
            const auto& ids = kind == PathColumn::Kind::Nodes ? nodes_ : rels_;
            for (size_t n = 0; n < ids.size(); ++n) {
              if (n > 0) out += ',';
              if (kind == PathColumn::Kind::Nodes) out += *DALQ_TRY(rendered(render_node_json(json_, db_, ids[n], marked)));
              else out += *DALQ_TRY(rendered(render_relationship_json(json_, db_, ids[n], marked)));
            }
          }
          out += ']';
          sqlite3_bind_blob(st, at, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
          break;
        }
      }
    }
    return batch_row_done();
  }

  // Result rows are written a batch at a time: one INSERT of a VALUES list
  // of kBatch rows cut by LIMIT to the rows held, so that a row costs its
  // binds rather than a statement run. Rows keep their order (row_id).
  static constexpr int kBatch = 32;

  // The first parameter of the next row of the batch, the statement ready.
  Result<int, std::string> batch_row() {
    const size_t columns = plan_.mode == Mode::Projected || plan_.mode == Mode::PathValues ? plan_.columns.size() : 1;
    if (!batch_ready_ && batch_.st && kept_batch_table_ok()) {
      sqlite3_reset(batch_.st.get());
      sqlite3_clear_bindings(batch_.st.get());
      batch_ready_ = true;
      batch_columns_ = columns;
    }
    if (!batch_ready_) {
      std::vector<std::string> names;
      if (plan_.mode == Mode::Projected || plan_.mode == Mode::PathValues) {
        for (size_t i = 0; i < columns; ++i)
          names.push_back(i < plan_.visible ? fmt::format("c{0}", i) : fmt::format("h{0}", i - plan_.visible));
      } else {
        names.emplace_back(plan_.mode == Mode::Ends ? "node_id" : "value");
      }
      std::string values;
      for (size_t p = 0; p < kBatch * columns; ++p) {
        values += p == 0 ? "(?" : p % columns == 0 ? "), (?" : ", ?";
        values += std::to_string(p + 1);
      }
      values += ')';
      DALQ_TRY(prepare(batch_, fmt::format("INSERT INTO temp.{0}({1}) SELECT * FROM (VALUES {2}) LIMIT ?{3}", table_,
                                           fmt::join(names, ", "), values, kBatch * columns + 1)));
      batch_columns_ = columns;
      batch_ready_ = true;
    }
    return static_cast<int>(static_cast<size_t>(batch_rows_) * batch_columns_ + 1);
  }

  // Whether the kept batch statement writes this run's table.
  bool kept_batch_table_ok() const {
    const std::string_view sql = batch_.sql;
    const std::string_view head = "INSERT INTO temp.";
    return sql.size() > head.size() + table_.size() && sql.substr(0, head.size()) == head &&
           sql.substr(head.size(), table_.size()) == table_ && sql[head.size() + table_.size()] == '(';
  }

  Status<std::string> batch_row_done() {
    if (++batch_rows_ == kBatch) return flush_batch();
    return Unit{};
  }

  // Writes the rows held.
  Status<std::string> flush_batch() {
    if (batch_rows_ == 0) return Unit{};
    sqlite3_bind_int(batch_.st.get(), kBatch * static_cast<int>(batch_columns_) + 1, batch_rows_);
    batch_rows_ = 0;
    return step_done(batch_);
  }

  // The relationships leaving a node in the walk's direction, through the
  // relationship index, those failing a property filter left out. Lists are
  // kept back to back in links_, read once per node and run.
  Result<Span, std::string> adjacency(int64_t node) {
    if (auto it = adjacency_.find(node); it != adjacency_.end()) return it->second;
    Span span;
    span.begin = span.end = static_cast<uint32_t>(links_.size());
    if (!names_->can_match_walks) return adjacency_.emplace(node, span).first->second;
    const auto load = [&](sqlite3_stmt* st) -> Status<std::string> {
      sqlite3_bind_int64(st, 1, node);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) links_.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1));
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return fail();
      return Unit{};
    };
    if (plan_.direction != 0) DALQ_TRY(load(DALQ_TRY(probe(out_, kept_.out_sql, out_ready_))));
    if (plan_.direction != 1) DALQ_TRY(load(DALQ_TRY(probe(in_, kept_.in_sql, in_ready_))));
    if (!names_->rel_filter_keys.empty()) {
      size_t kept = span.begin;
      for (size_t k = span.begin; k < links_.size(); ++k) {
        bool ok = true;
        for (size_t f = 0; f < names_->rel_filter_keys.size() && ok; ++f) {
          DALQ_TRY(prepare(edge_prop_, "SELECT value FROM edge_property WHERE edge_id = ?1 AND key_id = ?2"));
          sqlite3_bind_int64(edge_prop_.st.get(), 1, links_[k].first);
          sqlite3_bind_int64(edge_prop_.st.get(), 2, names_->rel_filter_keys[f]);
          const int rc = sqlite3_step(edge_prop_.st.get());
          if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
          ok = rc == SQLITE_ROW &&
               stored_equals(SqliteValueRef::from_column(edge_prop_.st.get(), 0), plan_.rel_filters[f].second);
          sqlite3_reset(edge_prop_.st.get());
        }
        if (ok) links_[kept++] = links_[k];
      }
      links_.resize(kept);
    }
    if (links_.size() > std::numeric_limits<uint32_t>::max()) return make_err(std::string("native varlen walk too large"));
    span.end = static_cast<uint32_t>(links_.size());
    return adjacency_.emplace(node, span).first->second;
  }

  // A statement of the walk's per-node probes, readied once per run: every
  // use binds all its parameters and resets it after.
  Result<sqlite3_stmt*, std::string> probe(KeptStatement& k, const std::string& sql, bool& ready) {
    if (!ready) {
      DALQ_TRY(prepare(k, sql));
      ready = true;
    }
    return k.st.get();
  }

  // The number of relationships a node has in the walk's direction (those a
  // relationship property filter would drop are not told apart here).
  Result<int64_t, std::string> degree(int64_t node) {
    if (!names_->can_match_walks) return int64_t{0};
    int64_t n = 0;
    const auto count = [&](sqlite3_stmt* st) -> Status<std::string> {
      sqlite3_bind_int64(st, 1, node);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) n += sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
      if (rc != SQLITE_ROW) return fail();
      return Unit{};
    };
    if (plan_.direction != 0) DALQ_TRY(count(DALQ_TRY(probe(out_count_, kept_.out_count_sql, out_count_ready_))));
    if (plan_.direction != 1) DALQ_TRY(count(DALQ_TRY(probe(in_count_, kept_.in_count_sql, in_count_ready_))));
    return n;
  }

  // How many relationships of the walk ending in states[i] are among the
  // relationships of its last node in the walk's direction: those it left
  // that node by, and (both ways) those it reached it by.
  int64_t taken_from(const std::vector<State>& states, size_t i) const {
    const int64_t node = states[i].node;
    int64_t n = 0;
    for (size_t j = i; states[j].depth > 0; j = static_cast<size_t>(states[j].parent)) {
      const int64_t from = states[static_cast<size_t>(states[j].parent)].node;
      if (from == node || (plan_.direction == 2 && states[j].node == node)) ++n;
    }
    return n;
  }

  // A column of a node: its id, or its stored property value.
  Result<SqliteValue, std::string> column_value(int64_t node, size_t c) {
    if (!plan_.columns[c]) return SqliteValue::integer(node);
    if (!names_->column_keys[c]) return SqliteValue::null();
    DALQ_TRY(prepare(node_prop_, "SELECT value FROM node_property WHERE node_id = ?1 AND key_id = ?2"));
    sqlite3_bind_int64(node_prop_.st.get(), 1, node);
    sqlite3_bind_int64(node_prop_.st.get(), 2, *names_->column_keys[c]);
    const int rc = sqlite3_step(node_prop_.st.get());
    SqliteValue v;
    if (rc == SQLITE_ROW) v = sql_value_from_ref(SqliteValueRef::from_column(node_prop_.st.get(), 0));
    sqlite3_reset(node_prop_.st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    return v;
  }

  Status<std::string> insert_copies(const SqliteValue& value, int64_t copies) {
    if (copies_sql_.empty()) copies_sql_ = fmt::format("INSERT INTO temp.{0}(value, copies) VALUES (?1, ?2)", table_);
    DALQ_TRY(prepare(insert_, copies_sql_));
    bind_sqlite_value(insert_.st.get(), 1, value.as_ref());
    sqlite3_bind_int64(insert_.st.get(), 2, copies);
    return step_done(insert_);
  }

  Status<std::string> report(int64_t node, int32_t depth) {
    switch (plan_.mode) {
      case Mode::PathValues: return Unit{};  // written by report_path
      case Mode::Count:
      case Mode::StartCopies: ++total_; return Unit{};
      case Mode::LengthCopies:
        if (by_length_.size() <= static_cast<size_t>(depth)) by_length_.resize(static_cast<size_t>(depth) + 1);
        ++by_length_[static_cast<size_t>(depth)];
        return Unit{};
      case Mode::Ends:
        // Written once each, in id order, after the walk (write_ends).
        ends_.push_back(node);
        if (ends_.size() >= 2 * ends_distinct_ + 4096) {
          std::sort(ends_.begin(), ends_.end());
          ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
          ends_distinct_ = ends_.size();
        }
        return Unit{};
      case Mode::PathLength:
      case Mode::EndpointValue: {
        const int at = DALQ_TRY(batch_row());
        if (plan_.mode == Mode::PathLength) {
          sqlite3_bind_int64(batch_.st.get(), at, depth);
        } else if (plan_.ends_by_id) {
          sqlite3_bind_int64(batch_.st.get(), at, node);
        } else {
          const auto& row = DALQ_TRY(node_row(node));
          bind_sqlite_value(batch_.st.get(), at, row->front().as_ref());
        }
        return batch_row_done();
      }
      case Mode::Projected: {
        // Ids and properties of the end alike: its id, the final SELECT
        // reading the properties.
        const int at = DALQ_TRY(batch_row());
        for (size_t i = 0; i < plan_.columns.size(); ++i) sqlite3_bind_int64(batch_.st.get(), at + static_cast<int>(i), node);
        return batch_row_done();
      }
    }
    return Unit{};
  }

  // Each end once, in id order: rows appended to the table keyed by the
  // id, and the final SELECT reads the ends' properties in index order.
  Status<std::string> write_ends() {
    std::sort(ends_.begin(), ends_.end());
    ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
    for (const int64_t node : ends_) {
      const int at = DALQ_TRY(batch_row());
      sqlite3_bind_int64(batch_.st.get(), at, node);
      DALQ_TRY(batch_row_done());
    }
    return Unit{};
  }

  // `n` walks of one length at once, in the modes that only count them.
  void report_many(int32_t depth, int64_t n) {
    if (plan_.mode == Mode::LengthCopies) {
      if (by_length_.size() <= static_cast<size_t>(depth)) by_length_.resize(static_cast<size_t>(depth) + 1);
      by_length_[static_cast<size_t>(depth)] += n;
    } else {
      total_ += n;
    }
  }

  // Every column of a node, read once per run.
  Result<const std::vector<SqliteValue>*, std::string> node_row(int64_t node) {
    if (auto it = rows_.find(node); it != rows_.end()) return &it->second;
    std::vector<SqliteValue> row;
    for (size_t c = 0; c < plan_.columns.size(); ++c) row.push_back(DALQ_TRY(column_value(node, c)));
    return &rows_.emplace(node, std::move(row)).first->second;
  }

  sqlite3* db_;
  const NativeVarlenPlan& plan_;
  WalkLookups* lookups_;
  WalkStatements& kept_;
  bool numbers_only_ = false;
  bool page_texts_checked_ = false;
  std::string table_;     // the result table of this run
  ChosenTables chosen_;  // its name as the SELECT writes it, and the suffix
  // What the plan's names stand for in this run: the program's copy while
  // the connection's lookups hold, else this run's own.
  WalkNames own_names_;
  WalkNames* names_ = &own_names_;
  KeptStatement &node_group_ = kept_.node_group, &node_prop_ = kept_.node_prop, &edge_prop_ = kept_.edge_prop,
                &out_ = kept_.out, &in_ = kept_.in, &insert_ = kept_.insert, &batch_ = kept_.batch,
                &out_count_ = kept_.out_count, &in_count_ = kept_.in_count;
  bool batch_ready_ = false;  // batch_ readied in this run
  std::string copies_sql_;
  int batch_rows_ = 0;  // rows bound in batch_, not written yet
  size_t batch_columns_ = 0;
  std::shared_ptr<StatementPool> pool_;
  std::unordered_map<int64_t, Span> adjacency_;
  std::vector<std::pair<int64_t, int64_t>> links_;
  bool out_ready_ = false, in_ready_ = false, out_count_ready_ = false, in_count_ready_ = false;
  std::unordered_map<int64_t, bool> end_ok_;
  std::unordered_map<int64_t, std::vector<SqliteValue>> rows_;
  // The ends reached (Ends mode), duplicates dropped whenever they would
  // double the distinct ones held.
  std::vector<int64_t> ends_;
  size_t ends_distinct_ = 0;
  std::vector<int64_t> nodes_, rels_;  // the match being written
  std::optional<bool> lists_needed_;
  std::vector<Kept> best_;             // a heap, the last kept walk on top
  int64_t seq_ = 0;
  std::string blob_;
  EntityJsonCache json_{pool_};  // after pool_: the renderer's queries go back to it
  std::vector<int64_t> by_length_;
  int64_t total_ = 0;
};

// The connection's kept lookups, emptied when the database may have changed
// since they were read (see WalkLookups); none inside a write transaction of
// this connection or outside any transaction (the check and the walk would
// not read one state). `version` is the main database's data version read
// in this transaction already, or -1.
WalkLookups* current_walk_lookups(sqlite3* db, ConnectionState& state, sqlite3_int64 version) {
  if (sqlite3_get_autocommit(db) != 0 || sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return nullptr;
  WalkLookups& w = state.walk_lookups;
  if (version < 0) {
    if (!w.data_version_statement) {
      auto p = prepare_statement_sql(db, "PRAGMA data_version");
      if (!p.ok()) return nullptr;
      w.data_version_statement = std::move(p).value();
    }
    // Read in the walk's transaction: it opens the read of the main
    // database's state that the walk then reads too.
    sqlite3_stmt* st = w.data_version_statement.get();
    const int rc = sqlite3_step(st);
    version = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    if (version < 0) return nullptr;
  }
  int64_t walk_rows = 0;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    walk_rows = state.walk_changes;
  }
  const sqlite3_int64 changes = sqlite3_total_changes64(db) - walk_rows;
  if (!w.valid || w.data_version != version || w.changes != changes) {
    w.clear();
    w.valid = true;
    w.data_version = version;
    w.changes = changes;
  }
  return &w;
}

// One run of a walk over its plan, with the statements its program keeps;
// `data_version` as current_walk_lookups takes it.
Status<std::string> run_walk(sqlite3* db, const NativeVarlenPlan& plan, const std::shared_ptr<StatementPool>& pool,
                             WalkStatements& kept, sqlite3_int64 data_version = -1) {
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  const std::shared_ptr<ConnectionState> state = connection_state(db);
  Status<std::string> done = Unit{};
  {
    Walk walk(db, plan, pool, state ? current_walk_lookups(db, *state, data_version) : nullptr, kept);
    done = walk.run();
    if (done.ok()) walk.announce();
    else kept.reset_all();
  }
  const sqlite3_int64 rows = sqlite3_total_changes64(db) - before;
  if (rows != 0 && state) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->walk_changes += rows;
  }
  return done;
}

// The native step of a walk program: the plan is read, never changed, so
// that a program kept between calls can be made again with other values.
struct WalkStep {
  std::shared_ptr<const NativeVarlenPlan> plan;
  std::shared_ptr<StatementPool> pool;
  std::shared_ptr<WalkStatements> kept = std::make_shared<WalkStatements>();
  Status<std::string> operator()(sqlite3* db) const { return run_walk(db, *plan, pool, *kept); }
};

CompiledStatement native_program(std::shared_ptr<const NativeVarlenPlan> plan, std::string sql, size_t columns,
                                 std::shared_ptr<StatementPool> pool) {
  Program p;
  p.reserve(4);
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::NativeStep{WalkStep{std::move(plan), std::move(pool)}});
  p.emplace_back(op::YieldSelect{std::move(sql), std::vector<uint8_t>(columns, 0), nullptr});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

}  // namespace

// Whether an ORDER BY key is the item itself: the same end value, or the
// item's column name.
bool orders_by_item(const AnalyzedExpr& key, const Item& item) {
  const AnalyzedExpr* e = &key;
  while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
  if (const auto* v = std::get_if<VarE>(&e->v); v && v->name == item.column) return true;
  if (item.kind == Item::Kind::Property || item.kind == Item::Kind::Id) {
    auto it = endpoint_item(*e);
    return it && it->kind == item.kind && it->var == item.var && it->key == item.key;
  }
  const auto* f = std::get_if<FunctionE>(&e->v);
  if (f == nullptr || f->distinct || f->args.size() != 1) return false;
  const auto* v = std::get_if<VarE>(&f->args.front().v);
  if (v == nullptr) return false;
  if (item.kind == Item::Kind::Count) return lower::ascii_iequals(f->name, "count") && v->name == "*";
  return lower::ascii_iequals(f->name, "length") && v->name == item.var;
}

// ORDER BY over the one column of a single-item form, or none when a key is
// anything but the item.
std::optional<std::string> single_item_order(const Clause::Return& r, const Item& item, const std::string& column) {
  std::vector<std::string> keys;
  for (const Clause::OrderBy& o : r.order_by) {
    if (!orders_by_item(o.expr, item)) return std::nullopt;
    keys.push_back(sort_key(column, o.order == Clause::SortOrder::Descending));
  }
  if (keys.empty()) return std::string();
  return fmt::format("\nORDER BY {}", fmt::join(keys, ", "));
}

// RETURN DISTINCT of one end value: each end node is kept once, and the
// value is read by the final SELECT. Sorted by the sort key, as every ORDER
// BY: SQLite's own order of stored cells puts numbers before texts and
// lists.
Out plan_native_distinct_ends(const Clause::Match& m, const Clause::Return& r, const Item& item,
                              const std::string& paging, std::shared_ptr<StatementPool> pool) {
  if (item.kind != Item::Kind::Property && item.kind != Item::Kind::Id) return Out();
  auto c = classify_native_varlen_pattern(m.pattern, m.where_ ? &*m.where_ : nullptr, item.var, false);
  if (!c) return Out();
  c->plan.mode = Mode::Ends;
  const std::string column = item.kind == Item::Kind::Id ? "ep.node_id" : "np.value";
  auto order = single_item_order(r, item, column);
  if (!order) return Out();
  std::string sql =
      item.kind == Item::Kind::Id
          ? fmt::format("SELECT DISTINCT ep.node_id AS {0} FROM temp.{1} ep", quote_sql_ident(item.column), kEndsTable)
          : fmt::format("SELECT DISTINCT np.value AS {0}\nFROM temp.{1} ep\nLEFT JOIN node_property np\n  ON "
                        "np.node_id = ep.node_id\n AND np.key_id = (SELECT id FROM key_dict WHERE name = {2})",
                        quote_sql_ident(item.column), kEndsTable, quote_sql_string(item.key));
  sql += *order;
  if (!paging.empty()) sql += "\n" + paging;
  return native_program(std::make_shared<const NativeVarlenPlan>(std::move(c->plan)), std::move(sql), 1,
                        std::move(pool));
}

// MATCH (a)-[*m..n]-(b) RETURN count(*) AS c with 1 <= m <= n <= 2, no
// labels, types or properties: the walks of one hop are the relationships
// read both ways (a self-loop once), those of two hops the ordered pairs of
// different relationships at a middle node, degree * (degree - 1) per node.
// Counted from the degrees, no walk is built: the relationships in one pass
// over an index, each node's degree by two probes of the relationship
// indexes (grouping every relationship read both ways sorts them all).
Out plan_degree_count(const Clause::Match& m, const Clause::Return& r, const Item& item) {
  if (item.kind != Item::Kind::Count || m.where_ || !r.order_by.empty() || r.skip || r.limit) return Out();
  if (m.pattern.size() != 1) return Out();
  const PathPattern& path = m.pattern.front();
  if (path.var || path.elements.size() != 3) return Out();
  const auto* left = std::get_if<NodePattern>(&path.elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  const auto* right = std::get_if<NodePattern>(&path.elements[2]);
  if (!left || !rel || !right) return Out();
  for (const NodePattern* n : {left, right})
    if (!n->labels.empty() || has_properties(*n)) return Out();
  if (left->var && right->var && *left->var == *right->var) return Out();
  if (rel->var || !rel->range || !rel->type_.empty() || (rel->properties && !rel->properties->empty())) return Out();
  if (rel->direction == Direction::LeftD || rel->direction == Direction::RightD) return Out();
  int64_t lo = 1;
  if (rel->range->start && rel->range->start->get()) {
    auto v = const_int(**rel->range->start);
    if (!v) return Out();
    lo = *v;
  }
  if (!rel->range->end || !rel->range->end->get()) return Out();
  auto hi = const_int(**rel->range->end);
  if (!hi || lo < 1 || *hi < lo || *hi > 2) return Out();
  std::string sql = degree_count_sql(lo, *hi, item.column);
  Program p;
  p.reserve(3);
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::YieldSelect{std::move(sql), std::vector<uint8_t>(1, 0), nullptr});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

// The walks of an unanchored pattern as copies of one value each: the start
// node's value (the item names the left node) or the walk's length.
Out plan_native_copies(const Clause::Match& m, const Clause::Return& r, const Item& item, const std::string& paging,
                       std::shared_ptr<StatementPool> pool) {
  std::optional<Classified> c;
  if (item.kind == Item::Kind::Property || item.kind == Item::Kind::Id) {
    c = classify_native_varlen_pattern(m.pattern, nullptr, std::nullopt, false, true);
    if (!c || c->start_var != item.var) return Out();
    c->plan.mode = Mode::StartCopies;
    c->plan.columns.push_back(item.kind == Item::Kind::Id ? std::nullopt : std::optional<std::string>(item.key));
    c->plan.visible = 1;
  } else if (item.kind == Item::Kind::Length) {
    c = classify_native_varlen_pattern(m.pattern, nullptr, std::nullopt, true, true);
    if (!c || c->path_var != item.var) return Out();
    c->plan.mode = Mode::LengthCopies;
  } else {
    return Out();
  }
  if (m.where_) return Out();
  auto order = single_item_order(r, item, "value");
  if (!order) return Out();
  if (c->plan.mode == Mode::StartCopies && !r.order_by.empty() && r.limit) {
    auto limit = const_int(*r.limit);
    auto skip = r.skip ? const_int(*r.skip) : std::optional<int64_t>(0);
    if (limit && skip && *limit >= 0 && *skip >= 0 && *limit <= INT64_MAX - *skip) {
      c->plan.starts_until = *limit + *skip;
      c->plan.starts_descending = r.order_by.front().order == Clause::SortOrder::Descending;
      c->plan.rows_in_order = *c->plan.starts_until <= kRowsInOrderAtMost;
    }
  }
  // Starts walked in the order asked write the first SKIP + LIMIT rows in
  // that order, each on its own: read back as written, no copies to make
  // and nothing to sort.
  std::string sql =
      c->plan.rows_in_order
          ? fmt::format("SELECT ep.value AS {0} FROM temp.{1} ep\nORDER BY ep.row_id", quote_sql_ident(item.column),
                        kEndpointTable)
          : fmt::format(
                "WITH RECURSIVE \"__dalq_walk_value_rows\"(value, copies) AS (\n  SELECT value, copies FROM temp.{0} "
                "WHERE copies > 0\n  UNION ALL\n  SELECT value, copies - 1 FROM \"__dalq_walk_value_rows\" WHERE "
                "copies > 1\n)\nSELECT value AS {1} FROM \"__dalq_walk_value_rows\"{2}",
                kCopiesTable, quote_sql_ident(item.column), *order);
  if (!paging.empty()) sql += "\n" + paging;
  return native_program(std::make_shared<const NativeVarlenPlan>(std::move(c->plan)), std::move(sql), 1,
                        std::move(pool));
}

// An expression of the RETURN after a WITH, written over the MATCH's
// variables: each WITH name replaced by the expression it names (`keep`
// names stay, as the RETURN's own columns); none for a name the WITH does
// not give or an expression other than constants, calls and properties.
std::optional<AnalyzedExpr> through_with(const AnalyzedExpr& e, const std::map<std::string, AnalyzedExpr>& names,
                                         const std::set<std::string>& keep) {
  if (const auto* v = std::get_if<VarE>(&e.v)) {
    if (v->name == "*" || keep.count(v->name)) return e;
    auto it = names.find(v->name);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  if (std::holds_alternative<ValueE>(e.v) || std::holds_alternative<ParameterE>(e.v)) return e;
  if (const auto* a = std::get_if<AliasE>(&e.v)) {
    auto inner = through_with(*a->expr, names, keep);
    if (!inner) return std::nullopt;
    return AnalyzedExpr{AliasE{std::move(*inner), a->name}};
  }
  if (const auto* f = std::get_if<FunctionE>(&e.v)) {
    FunctionE out{f->name, {}, f->distinct};
    for (const AnalyzedExpr& arg : f->args) {
      auto x = through_with(arg, names, {});
      if (!x) return std::nullopt;
      out.args.push_back(std::move(*x));
    }
    return AnalyzedExpr{std::move(out)};
  }
  if (const auto* g = std::get_if<GeneralOpE>(&e.v))
    if (const auto* p = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) {
      auto base = through_with(*p->base, names, {});
      if (!base) return std::nullopt;
      GeneralOp::PropertyAccess out{std::move(*base), p->key};
      return AnalyzedExpr{GeneralOpE{GeneralOp{std::move(out)}}};
    }
  return std::nullopt;
}

// MATCH ... WITH items RETURN ...: the RETURN written over the MATCH's
// variables (a plain WITH of variables and aliased expressions only), each
// column keeping the name it had.
std::optional<Clause::Return> return_through_with(const Clause::With& w, const Clause::Return& r) {
  if (w.distinct || w.where_ || !w.order_by.empty() || w.skip || w.limit) return std::nullopt;
  std::map<std::string, AnalyzedExpr> names;
  for (const AnalyzedExpr& item : w.exprs) {
    if (const auto* v = std::get_if<VarE>(&item.v)) {
      if (!names.emplace(v->name, item).second) return std::nullopt;
    } else if (const auto* a = std::get_if<AliasE>(&item.v)) {
      if (!names.emplace(a->name, *a->expr).second) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  Clause::Return out = r;
  out.exprs.clear();
  std::set<std::string> columns;
  for (const AnalyzedExpr& item : r.exprs) {
    auto x = through_with(item, names, {});
    if (!x) return std::nullopt;
    std::optional<std::string> name;
    if (const auto* v = std::get_if<VarE>(&item.v)) {
      name = v->name;
    } else if (!std::holds_alternative<AliasE>(item.v)) {
      if (auto pa = bulk_rows::property_access_parts(item)) name = pa->first + "." + pa->second;
    } else {
      name = std::get<AliasE>(item.v).name;
    }
    if (name && !std::holds_alternative<AliasE>(x->v)) x = AnalyzedExpr{AliasE{std::move(*x), *name}};
    if (name) columns.insert(*name);
    out.exprs.push_back(std::move(*x));
  }
  for (Clause::OrderBy& o : out.order_by) {
    auto x = through_with(o.expr, names, columns);
    if (!x) return std::nullopt;
    o.expr = std::move(*x);
  }
  return out;
}

int64_t walk_table_changes(sqlite3* db) {
  auto state = connection_state(db);
  if (!state) return 0;
  std::lock_guard<std::mutex> lock(state->mu);
  return state->walk_changes;
}

std::optional<WalkRemaker> walk_remaker(const Program& program) {
  if (program.size() != 4) return std::nullopt;
  const auto* step = program[1].get<op::NativeStep>();
  const WalkStep* walk = step ? step->f.target<WalkStep>() : nullptr;
  if (walk == nullptr || !walk->plan) return std::nullopt;
  // The values the pattern wrote: the anchor's one inline value, the far
  // end's property filters, the relationship's property filters.
  enum class Where : uint8_t { Anchor, End, Relationship };
  std::vector<std::pair<Where, size_t>> at;
  WalkRemaker out;
  const NativeVarlenPlan& plan = *walk->plan;
  if (plan.anchor.inline_value && !plan.anchor.by_id && !plan.anchor.none && plan.anchor.values.size() == 1) {
    at.emplace_back(Where::Anchor, 0);
    out.keys.push_back(plan.anchor.key);
  }
  for (size_t i = 0; i < plan.end_filters.size(); ++i) {
    at.emplace_back(Where::End, i);
    out.keys.push_back(plan.end_filters[i].first);
  }
  for (size_t i = 0; i < plan.rel_filters.size(); ++i) {
    at.emplace_back(Where::Relationship, i);
    out.keys.push_back(plan.rel_filters[i].first);
  }
  // A call's values go into a copy of the plan made once and then kept:
  // the walk reads the copy only while it runs, so the next call may write
  // its own values over them.
  out.run = [base = *walk, at = std::move(at), plan = std::shared_ptr<NativeVarlenPlan>()](
                sqlite3* db, const std::vector<std::pair<size_t, SqliteValue>>& values,
                sqlite3_int64 data_version) mutable {
    if (values.empty()) return run_walk(db, *base.plan, base.pool, *base.kept, data_version);
    if (!plan) plan = std::make_shared<NativeVarlenPlan>(*base.plan);
    for (const auto& [key, value] : values) {
      if (key >= at.size()) continue;
      const auto [where, i] = at[key];
      switch (where) {
        case Where::Anchor: plan->anchor.values.front() = value; break;
        case Where::End: plan->end_filters[i].second = value; break;
        case Where::Relationship: plan->rel_filters[i].second = value; break;
      }
    }
    return run_walk(db, *plan, base.pool, *base.kept, data_version);
  };
  return out;
}

std::optional<CompiledStatement> run_native_varlen_read(const ClauseList& clauses,
                                                       std::shared_ptr<StatementPool> pool) {
  if (clauses.size() == 3) {
    // MATCH, WITH, RETURN: rows or whole walks, read through the WITH.
    const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
    const auto* w = std::get_if<Clause::With>(&clauses[1].v);
    const auto* r = std::get_if<Clause::Return>(&clauses[2].v);
    if (m == nullptr || w == nullptr || r == nullptr || r->distinct || r->exprs.empty()) return Out();
    auto through = return_through_with(*w, *r);
    if (!through) return Out();
    const auto paging = sql_limit_offset(through->skip, through->limit);
    if (!paging) return Out();
    std::vector<Item> items;
    for (const AnalyzedExpr& e : through->exprs)
      if (auto it = projection_item(e)) items.push_back(std::move(*it));
    if (items.size() == through->exprs.size() && (items.size() >= 2 || !through->order_by.empty()))
      if (auto p = plan_native_projected_rows(*m, *through, items, *paging, pool)) return p;
    return plan_native_path_values(*m, *through, *paging, std::move(pool));
  }
  if (clauses.size() != 2) return Out();
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || r->exprs.empty()) return Out();
  const auto paging = sql_limit_offset(r->skip, r->limit);
  if (!paging) return Out();
  std::vector<Item> items;
  for (const AnalyzedExpr& e : r->exprs) {
    auto it = projection_item(e);
    if (!it) break;
    items.push_back(std::move(*it));
  }
  if (r->distinct) {
    if (items.size() != 1 || r->exprs.size() != 1) return Out();
    return plan_native_distinct_ends(*m, *r, items.front(), *paging, std::move(pool));
  }
  if (items.size() < r->exprs.size()) return plan_native_path_values(*m, *r, *paging, std::move(pool));
  if (items.size() >= 2 || !r->order_by.empty())
    if (auto p = plan_native_projected_rows(*m, *r, items, *paging, pool)) return p;
  if (items.size() >= 2) return plan_native_path_values(*m, *r, *paging, std::move(pool));
  const Item& item = items.front();
  const AnalyzedExpr* where = m->where_ ? &*m->where_ : nullptr;
  std::optional<Classified> c;
  switch (item.kind) {
    case Item::Kind::Property:
    case Item::Kind::Id:
      c = classify_native_varlen_pattern(m->pattern, where, item.var, false);
      if (c) {
        c->plan.mode = Mode::EndpointValue;
        c->plan.columns.push_back(item.kind == Item::Kind::Id ? std::nullopt : std::optional<std::string>(item.key));
        c->plan.visible = 1;
      }
      break;
    case Item::Kind::Length:
      c = classify_native_varlen_pattern(m->pattern, where, std::nullopt, true);
      if (c && c->path_var != item.var) c.reset();
      if (c) c->plan.mode = Mode::PathLength;
      break;
    case Item::Kind::Count:
      c = classify_native_varlen_pattern(m->pattern, where, std::nullopt, false);
      if (!c) return plan_degree_count(*m, *r, item);
      c->plan.mode = Mode::Count;
      break;
  }
  // An end's property is read by the final SELECT, one probe per row in the
  // one statement, from the end's id that the walk writes.
  const bool read_property = c && c->plan.mode == Mode::EndpointValue && item.kind == Item::Kind::Property;
  if (read_property) c->plan.ends_by_id = true;
  std::optional<std::string> order;
  if (c)
    order = single_item_order(*r, item,
                              c->plan.mode == Mode::Count ? "total"
                              : read_property            ? "np.value"
                                                         : "ep.value");
  if (!c || !order) {
    if (item.kind == Item::Kind::Count) return Out();
    if (auto p = plan_native_path_values(*m, *r, *paging, pool)) return p;
    return plan_native_copies(*m, *r, item, *paging, std::move(pool));
  }
  const bool count = c->plan.mode == Mode::Count;
  std::string sql = count ? fmt::format("SELECT total AS {0} FROM temp.{1}", quote_sql_ident(item.column), kCountTable)
                  : read_property
                      ? fmt::format("SELECT np.value AS {0}\nFROM temp.{1} ep\nLEFT JOIN node_property np\n  ON "
                                    "np.node_id = ep.value\n AND np.key_id = (SELECT id FROM key_dict WHERE name = {2})",
                                    quote_sql_ident(item.column), kEndpointTable, quote_sql_string(item.key))
                      : fmt::format("SELECT ep.value AS {0} FROM temp.{1} ep", quote_sql_ident(item.column),
                                    kEndpointTable);
  sql += order->empty() && !count ? std::string("\nORDER BY ep.row_id") : *order;
  if (!paging->empty()) sql += "\n" + *paging;
  return native_program(std::make_shared<const NativeVarlenPlan>(std::move(c->plan)), std::move(sql), 1,
                        std::move(pool));
}

}  // namespace dalq
