#include "core/backends/default/runtime/native/varlen.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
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

#include "core/backends/default/functions/reach_module.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/native/varlen_plan.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/sql/read_special_shapes.h"
#include "core/chosen_tables.h"
#include "core/connection_state.h"
#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/item_names.h"
#include "core/engine/lower/literal_tests.h"
#include "core/statement_pool.h"
#include "types/render.h"
#include "types/sort_key.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq {

using namespace varlen;

namespace {

using Out = std::optional<CompiledStatement>;

// Walks are at most this long, as in the general read's SELECT.
constexpr int64_t kMaxNativeHops = 5;
// The longest SKIP + LIMIT whose rows an ordered unanchored walk writes one
// by one (see NativeVarlenPlan::rows_in_order).
constexpr int64_t kRowsInOrderAtMost = 4096;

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

// The places of the pattern's property maps among the statement's, the
// MATCH's maps coming first (see NativeVarlenPlan::start_map).
void place_maps(NativeVarlenPlan& plan, const NodePattern& start, const RelationPattern& rel, const NodePattern& end,
                bool reversed) {
  const NodePattern& left = reversed ? end : start;
  const NodePattern& right = reversed ? start : end;
  int at = 0;
  const int l = left.properties ? at++ : -1;
  plan.rel_map = rel.properties ? at++ : -1;
  const int r = right.properties ? at++ : -1;
  plan.start_map = reversed ? r : l;
  plan.end_map = reversed ? l : r;
}

struct Classified {
  NativeVarlenPlan plan;
  std::string start_var, end_var;
  std::optional<std::string> path_var;
};

// Walks are at most this long where they return whole paths, as in the
// general read.
constexpr int64_t kMaxPathHops = 64;

// One pattern (a)-[:T*m..n {k: c}]->(b), no relationship variable, at most
// five hops (64 when the walks are `counted`), one node anchored by its single literal property or by the
// WHERE; the walk starts there. Unanchored, neither node has properties, there
// is no WHERE and the walk starts at every node of the left node's labels.
std::optional<Classified> classify_native_varlen_pattern(const std::vector<PathPattern>& patterns,
                                                         const AnalyzedExpr* where,
                                                         const std::optional<std::string>& projected,
                                                         bool allow_path_var, bool unanchored = false,
                                                         bool counted = false) {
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
  // Walks that are only counted are walked depth first, holding one walk at
  // a time: as long as the general read's (64 hops, whatever the pattern
  // says, also without an upper bound).
  std::optional<int64_t> mx = counted ? kMaxPathHops : kMaxNativeHops;
  if (rel->range->end && rel->range->end->get()) {
    mx = const_int(**rel->range->end);
    if (counted && mx && *mx > kMaxPathHops) mx = kMaxPathHops;
  } else if (!counted) {
    return std::nullopt;
  }
  if (!mx || *mx < plan.min_hops || *mx > (counted ? kMaxPathHops : kMaxNativeHops)) return std::nullopt;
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
  out.start_var = plan.start_var = *start->var;
  out.end_var = plan.end_var = *end->var;
  out.path_var = path.var;
  place_maps(plan, *start, *rel, *end, start == right);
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
  // Calls keep the column name they are given, a count without one the
  // name the general read gives it; the written form of the others is the
  // general read's business.
  if (alias) out->column = *alias;
  else if (out->kind == Item::Kind::Count) out->column = lower::render_return_item_name(item);
  else if (out->kind != Item::Kind::Property) return std::nullopt;
  return out;
}

std::string sort_key(const std::string& column, bool descending) {
  return fmt::format("dalq_cypher_sort_key({0}) {1}", column, descending ? "DESC" : "ASC");
}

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

// A WHERE of the whole-walks form: one anchor (as anchor_from_where) on one
// end and, beside it under AND, equalities of the other end's properties with
// one value each (WHERE a.name = 'x' AND b.name = 'y'), which filter the far
// end as values written in its pattern do. None for any other term.
struct WhereEnds {
  std::string anchor_var;
  Anchor anchor;
  std::vector<std::pair<std::string, SqliteValue>> far;
};

void and_terms(const AnalyzedExpr& e, std::vector<const AnalyzedExpr*>& out) {
  if (const auto* b = std::get_if<BooleanOpE>(&e.v); b && b->op.kind == BooleanOpKind::And && b->op.right) {
    and_terms(*b->op.left, out);
    and_terms(**b->op.right, out);
    return;
  }
  out.push_back(&e);
}

std::optional<WhereEnds> where_ends(const AnalyzedExpr& w, const std::string& lname, const std::string& rname) {
  std::vector<const AnalyzedExpr*> terms;
  and_terms(w, terms);
  std::vector<std::pair<std::string, Anchor>> found;
  for (const AnalyzedExpr* t : terms) {
    auto a = anchor_from_where(*t);
    if (!a || (a->first != lname && a->first != rname)) return std::nullopt;
    found.push_back(std::move(*a));
  }
  // The end with one term anchors; every term of the other end is one value.
  const auto split = [&](const std::string& at) -> std::optional<WhereEnds> {
    WhereEnds out;
    out.anchor_var = at;
    size_t anchors = 0;
    for (const auto& [var, a] : found) {
      if (var == at) {
        if (anchors++ != 0) return std::nullopt;
        out.anchor = a;
      } else {
        if (a.by_id || a.values.size() != 1) return std::nullopt;
        out.far.emplace_back(a.key, a.values.front());
      }
    }
    if (anchors != 1) return std::nullopt;
    return out;
  };
  if (auto out = split(found.front().first)) return out;
  return split(found.front().first == lname ? rname : lname);
}

// A whole-walks plan, the final SELECT over its table and that SELECT's
// column kinds; `both_ends` when each end is found by its one literal
// property (the walk may then start at either).
struct PathValuesPlan {
  NativeVarlenPlan plan;
  std::string sql;
  std::vector<uint8_t> kinds;
  bool both_ends = false;
};

// Whole walks: MATCH p = (a)-[r:T*m..n]->(b) (path and relationship
// variables allowed, up to 64 hops, one end anchored as for the other forms
// or, without WHERE, by the better of the two ends' single literal
// properties, the other end's properties then filtering the far end)
// RETURN the path, length(p), nodes(p), relationships(p), r, size(r) and
// either end's properties and ids, ORDER BY those that are not lists.
// `from_right` forces the start end where both ends offer one.
std::optional<PathValuesPlan> path_values_plan(const Clause::Match& m, const Clause::Return& r,
                                               const std::string& paging, std::optional<bool> from_right_forced) {
  using Out = std::optional<PathValuesPlan>;
  PathValuesPlan built;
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
  plan.shortest = path.shortest;
  if (plan.shortest != 0) {
    // Shortest walks start with no relationship or with one.
    if (plan.min_hops > 1) return Out();
    plan.max_hops = std::numeric_limits<int64_t>::max();
  }
  if (plan.shortest == 0 || (rel->range->end && rel->range->end->get())) {
    if (!rel->range->end || !rel->range->end->get()) return Out();
    auto mx = const_int(**rel->range->end);
    if (!mx || *mx < 0) return Out();
    // A shortest path of an empty length range (*..0, *1..0) is none, as a
    // walk of one finds none: the search below finds no path that long.
    if (plan.shortest == 0 && (*mx < plan.min_hops || *mx > kMaxPathHops)) return Out();
    plan.max_hops = *mx;
  }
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
  std::vector<std::pair<std::string, SqliteValue>> where_filters;
  if (m.where_) {
    auto a = where_ends(*m.where_, lname, rname);
    if (!a) return Out();
    anchor_var = a->anchor_var;
    plan.anchor = std::move(a->anchor);
    where_filters = std::move(a->far);
    // The start is found by the WHERE alone; the far end's written values
    // filter it as the WHERE's do.
    const NodePattern& anchored = anchor_var == lname ? *left : *right;
    if (has_properties(anchored)) return Out();
    filtered = anchor_var == lname ? right : left;
  } else {
    auto la = inline_anchor(*left), ra = inline_anchor(*right);
    if (!la && !ra) return Out();
    built.both_ends = la && ra;
    const bool from_right =
        built.both_ends && from_right_forced ? *from_right_forced : ra && (!la || ra->second >= la->second);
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
  for (auto& f : where_filters) plan.end_filters.push_back(std::move(f));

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
    // The shortest paths have no other road: an item without a name is
    // named here as the general plan names it (length(p), id(a)).
    auto c = column_of(*e, alias.has_value() || plan.shortest != 0);
    if (!c) return Out();
    std::string name;
    if (alias) name = *alias;
    else if (const auto* v = std::get_if<VarE>(&e->v)) name = v->name;
    else if (auto pa = bulk_rows::property_access_parts(*e)) name = pa->first + "." + pa->second;
    else if (const auto* f = std::get_if<FunctionE>(&e->v); f && f->args.size() == 1)
      if (const auto* v = std::get_if<VarE>(&f->args.front().v)) {
        for (const char ch : f->name) name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        name += "(" + v->name + ")";
      }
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
  plan.start_var = plan.reversed ? rname : lname;
  plan.end_var = plan.reversed ? lname : rname;
  place_maps(plan, start, *rel, end, plan.reversed);
  built.plan = std::move(plan);
  built.sql = std::move(sql);
  built.kinds = std::move(kinds);
  return built;
}

Out plan_native_path_values(const Clause::Match& m, const Clause::Return& r, const std::string& paging,
                            std::shared_ptr<StatementPool> pool) {
  auto built = path_values_plan(m, r, paging, std::nullopt);
  if (!built) return Out();
  // Both ends found by a key: the walk from the other end, which a run
  // takes when that end has fewer relationships to walk. Its columns are
  // the same (each names its node as written), so one SELECT reads either.
  if (built->both_ends)
    if (auto other = path_values_plan(m, r, paging, !built->plan.reversed);
        other && other->sql == built->sql && other->kinds == built->kinds &&
        other->plan.reversed != built->plan.reversed)
      built->plan.other_end = std::make_shared<const NativeVarlenPlan>(std::move(other->plan));
  const size_t visible = built->plan.visible;
  CompiledStatement cs = native_program(std::make_shared<const NativeVarlenPlan>(std::move(built->plan)),
                                        std::move(built->sql), visible, std::move(pool));
  // The path columns are paths to the result.
  for (Op& step : cs.steps)
    if (auto* y = std::get_if<op::YieldSelect>(&step.v)) y->column_kinds = built->kinds;
  return cs;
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

namespace {

// The shortest paths' MATCH as one pattern: node patterns written beside
// it that only name its ends (MATCH (a {k: 1}), (b {k: 2}), p =
// shortestPath((a)-[*]-(b))) give those ends their labels and properties.
std::optional<Clause::Match> shortest_match(const Clause::Match& m) {
  std::optional<size_t> at;
  for (size_t i = 0; i < m.pattern.size(); ++i)
    if (m.pattern[i].shortest != 0) {
      if (at) return std::nullopt;
      at = i;
    }
  if (!at) return std::nullopt;
  Clause::Match out;
  out.pattern.push_back(m.pattern[*at]);
  out.where_ = m.where_;
  auto& elements = out.pattern.front().elements;
  if (elements.size() != 3) return std::nullopt;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if (i == *at) continue;
    const PathPattern& p = m.pattern[i];
    const auto* n = p.elements.size() == 1 ? std::get_if<NodePattern>(&p.elements[0]) : nullptr;
    if (p.var || !n || !n->var) return std::nullopt;
    NodePattern* end = nullptr;
    for (size_t e : {size_t{0}, size_t{2}})
      if (auto* np = std::get_if<NodePattern>(&elements[e]); np && np->var == n->var) end = np;
    if (!end) return std::nullopt;
    end->labels.insert(end->labels.end(), n->labels.begin(), n->labels.end());
    std::sort(end->labels.begin(), end->labels.end());
    end->labels.erase(std::unique(end->labels.begin(), end->labels.end()), end->labels.end());
    if (n->properties && !n->properties->empty()) {
      if (end->properties && !end->properties->empty()) return std::nullopt;
      end->properties = n->properties;
    }
  }
  return out;
}

// Whether the general read searches the far ends of this MATCH's one
// relationship (no variable, no properties, no named path): a DISTINCT of
// its ends is then theirs to answer.
bool ends_searched(const Clause::Match& m) {
  if (!reach_search_enabled() || m.pattern.size() != 1 || m.pattern.front().var) return false;
  const auto& elements = m.pattern.front().elements;
  const auto* rel = elements.size() == 3 ? std::get_if<RelationPattern>(&elements[1]) : nullptr;
  return rel && rel->range && !rel->var && (!rel->properties || rel->properties->empty());
}

}  // namespace

std::optional<ShortestRead> shortest_path_read(const ClauseList& clauses, std::shared_ptr<StatementPool> pool) {
  const char* asked = nullptr;
  for (const Clause& c : clauses) {
    const Clause::Match* m = std::get_if<Clause::Match>(&c.v);
    if (const auto* om = std::get_if<Clause::OptionalMatch>(&c.v)) m = &om->match_;
    if (m)
      for (const PathPattern& p : m->pattern)
        if (p.shortest != 0 && asked == nullptr) asked = p.shortest == 1 ? "shortestPath(...)" : "allShortestPaths(...)";
  }
  if (asked == nullptr) return std::nullopt;
  ShortestRead out;
  out.refusal = shortest_path_refusal(asked);
  // MATCH [WITH] RETURN over the one pattern: whole paths and the values
  // of their ends.
  if (clauses.size() < 2 || clauses.size() > 3) return out;
  const auto* m = std::get_if<Clause::Match>(&clauses.front().v);
  const auto* r = std::get_if<Clause::Return>(&clauses.back().v);
  if (m == nullptr || r == nullptr || r->distinct || r->exprs.empty()) return out;
  std::optional<Clause::Return> through;
  if (clauses.size() == 3) {
    const auto* w = std::get_if<Clause::With>(&clauses[1].v);
    if (w == nullptr) return out;
    through = return_through_with(*w, *r);
    if (!through) return out;
    r = &*through;
  }
  auto match = shortest_match(*m);
  if (!match) return out;
  const auto paging = sql_limit_offset(r->skip, r->limit);
  if (!paging) return out;
  out.program = plan_native_path_values(*match, *r, *paging, std::move(pool));
  return out;
}

std::string shortest_path_refusal(std::string_view asked) {
  return fmt::format(
      "{} is not supported yet in this statement: the shortest paths are searched for a MATCH of that one pattern "
      "(beside node patterns naming its ends) whose relationship has no minimum length or one of 0 or 1, from an "
      "end found by a property value written in the pattern or by a WHERE, read by a RETURN of the path, its "
      "length, nodes or relationships, or the ends' properties",
      asked);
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
    if (items.size() != 1 || r->exprs.size() != 1 || ends_searched(*m)) return Out();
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
      c = classify_native_varlen_pattern(m->pattern, where, std::nullopt, false, false, true);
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
