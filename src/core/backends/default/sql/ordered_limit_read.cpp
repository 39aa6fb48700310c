#include "core/backends/default/sql/ordered_limit_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/global_expr.h"
#include "core/backends/default/sql/global_pred.h"
#include "core/backends/default/sql/index_candidates.h"
#include "core/backends/default/sql/limited_projection.h"
#include "core/backends/default/sql/local_filters.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/filter_dnf.h"
#include "core/engine/ir/prim.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using RI = ir::ReturnItem;

// One returned or ordering column: a property of the node (by key), its id
// or the node itself.
struct Column {
  std::string alias;
  std::optional<std::string> key;  // none: the node's id, or the node
  bool node = false;
};

// The value of a column on a row of the key's index `k` (first arm) or of
// the node `x` (rows without the key): the ordering key itself, the id, or a
// property row joined for it as "p{i}".
struct ColumnSql {
  std::string ordered;
  std::string unkeyed;
};

// True when the key's stored values are all text or all numbers (or none),
// by one probe each of the text, numeric and other-values indexes.
std::string single_kind_key_facts_sql(const std::string& key_id) {
  return fmt::format(
      "(NOT EXISTS (SELECT 1 FROM node_property AS b INDEXED BY idx_np_key_txt12 WHERE b.key_id = {0} AND "
      "typeof(b.value) = 'text') OR NOT EXISTS (SELECT 1 FROM node_property AS b INDEXED BY idx_np_key_num WHERE "
      "b.key_id = {0} AND typeof(b.value) IN ('integer', 'real'))) AND NOT EXISTS (SELECT 1 FROM node_property AS o "
      "INDEXED BY {1} WHERE o.key_id = {0} AND {2})",
      key_id, kNodePropertyOtherIndex, kNodePropertyOtherTestOfO);
}

// The kinds of stored values in the language's ascending order, each read
// in order on its own: values stored as blobs that sort before texts (lists,
// temporal and spatial values, bytes), texts, Booleans, numbers, NaN, and
// the nodes without the key (null). Texts and numbers are read in the order
// of their index; the blob values, few, are sorted by their sort key.
enum class OrderedKind : uint8_t { BlobsBeforeText, Text, Booleans, Number, BlobsAfterNumbers, Absent };
constexpr OrderedKind kAscending[] = {OrderedKind::BlobsBeforeText, OrderedKind::Text, OrderedKind::Booleans,
                                      OrderedKind::Number, OrderedKind::BlobsAfterNumbers, OrderedKind::Absent};

// What the read of each kind is written from.
struct KindRead {
  // The node whose key is walked (the only node, or one end of the hop).
  const lower::NodePatternRecord* node = nullptr;
  std::string key;
  int64_t key_id = 0;
  bool descending = false;
  std::string groups;  // the label groups, listed
  int64_t count = 0, skip = 0, rows = 0;  // rows: SKIP + LIMIT
  std::vector<Column> columns;
  std::vector<ColumnSql> values;
  std::string joins_ordered, joins_unkeyed;
  // The later ORDER BY keys, after the first (", ..." and "...").
  std::string later_ordered, later_unkeyed;
  // The node's WHERE, tested on each row read: the joins it reads and the
  // condition, on the key's row `k` (ordered) and on the node `x` (unkeyed).
  std::string filter_joins_ordered, filter_ordered, filter_joins_unkeyed, filter_unkeyed;
  // The WHERE holds for no node without the key: its nodes are not looked for.
  bool key_required = false;
  // The WHERE bounds the key by numbers (n.k > 5 AND n.k <= 9): only the
  // numeric index is read, within those bounds (" AND k.value > 5 ...").
  std::string number_range;
  // A table of the nodes the WHERE passes: the rows are read from them
  // (found by id) and sorted, in the walk's order, instead of walking the
  // key's indexes.
  std::string candidates;
  // After the node, the order of the rows of one node (", e0.id DESC").
  std::string tie_order;
};

// The comparisons of `key` with a number that every node the filter passes
// meets, as conditions on the key's row `k` (a comparison with a number
// holds only for numbers): none unless the filter is one conjunction holding
// at least one.
std::string numeric_bounds_of_key(const ir::ResFilter& f, ir::Slot slot, const std::string& key) {
  if (!ir::is_dnf_safe(f)) return {};
  auto dnf = ir::to_dnf(f);
  if (!dnf.ok() || dnf.value().size() != 1) return {};
  std::string out;
  for (const auto& p : dnf.value().front()) {
    const auto* pr = std::get_if<ir::ResOperand::Prop>(&p.lhs.v);
    if (!pr || pr->kind != ir::GraphVarKind::Node || pr->var != slot || pr->key != key || !p.rhs) continue;
    const auto* c = std::get_if<ir::ResOperand::Const>(&p.rhs->v);
    if (!c) continue;
    std::string number;
    if (const auto i = ir::prim_as_int(c->value)) number = std::to_string(*i);
    else if (const auto d = ir::prim_as_float(c->value); d && std::isfinite(*d)) number = fmt::format("{:.17g}", *d);
    else continue;
    const char* op = p.op == ir::PropOp::Lt ? "<" : p.op == ir::PropOp::Lte ? "<=" : p.op == ir::PropOp::Gt ? ">"
                     : p.op == ir::PropOp::Gte                              ? ">="
                                                                            : nullptr;
    if (op) out += fmt::format(" AND k.value {} {}", op, number);
  }
  return out;
}

// True when the filter holds for no node without `key`: each branch of its
// normal form tests the key with an operator that is null (or false) on a
// missing value, which is every one but IS NULL and the absence test.
bool filter_requires_key(const ir::ResFilter& f, ir::Slot slot, const std::string& key) {
  if (!ir::is_dnf_safe(f)) return false;
  auto dnf = ir::to_dnf(f);
  if (!dnf.ok() || dnf.value().empty()) return false;
  for (const auto& conj : dnf.value()) {
    bool rejects = false;
    for (const auto& p : conj) {
      const auto* pr = std::get_if<ir::ResOperand::Prop>(&p.lhs.v);
      rejects = rejects || (pr && pr->kind == ir::GraphVarKind::Node && pr->var == slot && pr->key == key &&
                            p.op != ir::PropOp::IsNull && p.op != ir::PropOp::NotExists);
    }
    if (!rejects) return false;
  }
  return true;
}

// The node's WHERE as a condition on the node whose id is `alias`.node_id,
// with the LEFT JOIN lines of the properties it reads.
Status<EngineError> node_filter_sql(const ReadEmitContext& ctx, const ir::ResFilter& filter, ir::Slot slot,
                                    const std::string& alias, std::string& joins, std::string& cond) {
  TableAliasAllocator aliases;
  aliases.name_index(slot, alias);
  GlobalExprScope gs;
  gs.node_ids.push_back(slot);
  gs.node_aliases = &aliases;
  std::set<FilterPropRef> refs;
  collect_filter_prop_refs(filter, refs);
  for (const auto& [letter, s, key] : refs) {
    if (letter != 'n' || s != slot) continue;  // the emitter reports it
    const std::string map_key = node_prop_key(s, key);
    if (gs.gf_joins.count(map_key)) continue;
    const std::string a = hashed_alias("of_", fmt::format("{}_{}", alias, key));
    gs.gf_joins.emplace(map_key, a);
    joins += fmt::format("\n  LEFT JOIN node_property AS {0} ON {0}.node_id = {1}.node_id AND {0}.key_id = {2}", a,
                         alias, sql_key_id(ctx, key));
  }
  cond = DALQ_TRY(global_pred_sql(filter, gs));
  if (cond.empty()) cond = "1";
  return Unit{};
}

// SQLite compares texts by their bytes (memcmp, then the shorter first),
// which for UTF-8 is the order of code points, NULs included: the
// language's order of texts. Integers and floats compare by value alike in
// SQLite and in the language (an integer against a float too). So each
// kind's index gives the language's order within the kind, and the kinds
// follow each other in the language's order: the walk reads the kinds in
// turn, each only while SKIP + LIMIT rows are not found yet, and stops.
// Later ORDER BY keys sort the rows tied on the first (through the sort
// key, on those rows only); rows tied on every key come in node order,
// descending in a descending read, as the indexes read backwards give them
// (a tie order of its own would sort each run of equal values apart, which
// costs more than the walk itself).
// Descending, the nodes without the key come first: they are looked for
// only while the statistics do not show that every node of one of the
// pattern's labels holds the key.
Result<std::optional<std::string>, EngineError> kind_ordered_read(const ReadEmitContext& ctx, const KindRead& r) {
  using Out = std::optional<std::string>;
  const TextIndexHint text = text_eq_index_hint(ctx, "node_property", r.key, true);
  if (!text.full_eq || !has_node_property_other_index(ctx.conn)) return Out();
  // Every node of one of the pattern's labels holds the key; and, per kind
  // of value, no node of one of them holds the key as that kind, where the
  // kind's part then reads nothing (each part that runs sorts in a table
  // SQLite makes for it on each run).
  std::string every_holds;
  std::vector<int64_t> label_ids;
  for (const std::string& label : r.node->labels) {
    auto id = lookup_label_type_id(*ctx.catalog, ctx.conn, label);
    if (!id.ok() || !id.value()) return Out();
    label_ids.push_back(*id.value());
    every_holds += fmt::format(
        "{0}(SELECT coalesce(sum(owner_count), 0) FROM graph_shape_node_scope WHERE label_id = {1}) = (SELECT "
        "coalesce(sum(present_count), 0) FROM graph_shape_node_property WHERE label_id = {1} AND key_id = {2})",
        every_holds.empty() ? "" : " OR ", *id.value(), r.key_id);
  }
  if (every_holds.empty()) every_holds = "0";
  // The kinds' storage classes are tested on each statistics row of the
  // key (a list SQLite would otherwise probe the key's rows by, through a
  // table of its own).
  const auto none_of_kind = [&](const char* storage_classes) {
    std::string out;
    for (int64_t id : label_ids)
      out += fmt::format(
          "{0}(SELECT coalesce(sum(present_count), 0) FROM graph_shape_node_property WHERE label_id = {1} AND key_id = "
          "{2} AND +storage_class IN ({3})) = 0",
          out.empty() ? "" : " OR ", id, r.key_id, storage_classes);
    return out.empty() ? std::string("0") : out;
  };

  std::string visible_ordered;
  std::string visible_unkeyed;
  for (size_t i = 0; i < r.columns.size(); ++i) {
    if (is_internal_sort_alias(r.columns[i].alias)) continue;
    const char* sep = visible_ordered.empty() ? "" : ", ";
    visible_ordered += fmt::format("{}{} AS {}", sep, r.values[i].ordered, quote_sql_ident(r.columns[i].alias));
    visible_unkeyed += fmt::format("{}{} AS {}", sep, r.values[i].unkeyed, quote_sql_ident(r.columns[i].alias));
  }
  if (visible_ordered.empty()) return Out();
  const char* dir = r.descending ? "DESC" : "ASC";
  const std::string sort_key = sql_sort_key("k.value");
  const std::string filter_ordered = r.filter_ordered.empty() ? "" : " AND (" + r.filter_ordered + ")";
  const std::string filter_unkeyed = r.filter_unkeyed.empty() ? "" : " AND (" + r.filter_unkeyed + ")";
  // The node's WHERE reads the node as "xn" where no key row names it.
  const std::string unkeyed_node =
      r.filter_unkeyed.empty() ? "" : "\n  CROSS JOIN (SELECT id AS node_id FROM node) AS xn ON xn.node_id = x.id";
  // From the candidates, each node's rows are found by its id and sorted.
  const std::string from_candidates =
      r.candidates.empty() ? std::string() : fmt::format("{} AS c CROSS JOIN ", r.candidates);
  const std::string of_candidate = r.candidates.empty() ? std::string() : " AND k.node_id = c.node_id";
  auto keyed = [&](const std::string& hint, const std::string& test, const std::string& first,
                   const char* storage_classes) {
    const std::string part = fmt::format(
        "SELECT {0}\n  FROM {12}node_property AS k{1} CROSS JOIN node AS x ON x.id = k.node_id{2}{10}\n"
        "  WHERE k.key_id = {3}{13} AND {4} AND x.label_group_id IN ({5}){11}\n  ORDER BY {6} {7}{8}, k.node_id {7}{14}\n"
        "  LIMIT {9}",
        visible_ordered, r.candidates.empty() ? hint : std::string(), r.joins_ordered, r.key_id, test, r.groups, first,
        dir, r.later_ordered, r.rows, r.filter_joins_ordered, filter_ordered, from_candidates, of_candidate,
        r.tie_order);
    // Gated outside the part: SQLite makes a part's sorting table before
    // it tests the part's own LIMIT, and enters no part its caller's LIMIT
    // of 0 skips.
    const std::string none = none_of_kind(storage_classes);
    if (none == "0") return part;
    return fmt::format("SELECT * FROM (\n  {}\n) LIMIT CASE WHEN {} THEN 0 ELSE -1 END", part, none);
  };
  auto blobs = [&](const char* range) {
    return keyed(std::string(" INDEXED BY ") + kNodePropertyOtherIndex,
                 node_property_other_test("k") + " AND " + fmt::format(fmt::runtime(range), sort_key), sort_key,
                 "'blob', 'null'");
  };
  std::vector<std::string> parts;
  for (size_t i = 0; i < std::size(kAscending); ++i) {
    const OrderedKind kind = kAscending[r.descending ? std::size(kAscending) - 1 - i : i];
    if (!r.number_range.empty() && kind != OrderedKind::Number) continue;
    switch (kind) {
      case OrderedKind::BlobsBeforeText: parts.push_back(blobs("{0} < X'07'")); break;
      case OrderedKind::Text: parts.push_back(keyed(text.hint, "typeof(k.value) = 'text'", "k.value", "'text'")); break;
      case OrderedKind::Booleans: parts.push_back(blobs("{0} >= X'07' AND {0} < X'09'")); break;
      case OrderedKind::Number:
        parts.push_back(keyed(" INDEXED BY idx_np_key_num", "typeof(k.value) IN ('integer', 'real')" + r.number_range,
                              "k.value", "'integer', 'real'"));
        break;
      case OrderedKind::BlobsAfterNumbers: parts.push_back(blobs("{0} >= X'09'")); break;
      case OrderedKind::Absent:
        if (r.key_required) break;
        // The statistics gate the part from outside (as the kinds' parts
        // above): SQLite computes the LIMIT once, before it enters the part,
        // and enters none for a LIMIT of 0.
        parts.push_back(fmt::format(
            "SELECT * FROM (\n  SELECT {0}\n  FROM {11}node AS x{1}{8}{9}\n  WHERE {12}x.label_group_id IN ({2}) AND NOT "
            "EXISTS (SELECT 1 FROM node_property AS h WHERE h.node_id = x.id AND h.key_id = {3}){10}\n  ORDER BY {4}x.id "
            "{7}{13}\n  LIMIT {6}\n) LIMIT CASE WHEN {5} THEN 0 ELSE -1 END",
            visible_unkeyed, r.joins_unkeyed, r.groups, r.key_id, r.later_unkeyed.empty() ? "" : r.later_unkeyed + ", ",
            every_holds, r.rows, dir, unkeyed_node, r.filter_joins_unkeyed, filter_unkeyed, from_candidates,
            r.candidates.empty() ? "" : "x.id = c.node_id AND ", r.tie_order));
        break;
    }
  }
  std::string sql;
  for (const std::string& part : parts) sql += fmt::format("{}SELECT * FROM (\n  {}\n)", sql.empty() ? "" : "\nUNION ALL\n", part);
  sql += fmt::format("\nLIMIT {}{}", r.count, r.skip > 0 ? fmt::format(" OFFSET {}", r.skip) : std::string());
  return Out(std::move(sql));
}

// A filter that the general read writes as a set of candidate nodes (found
// through the indexes of its keys) is weighed at run time: sorting the
// candidates reads each of them, the walk reads the sort key's index until
// SKIP + LIMIT rows pass the filter, about (SKIP + LIMIT) * N / C rows for C
// candidates of N nodes. The candidates are counted up to a bound: below it
// (the filter is selective) they are read and sorted, else the index is
// walked. Both roads write the same kinds in the same order, so rows tied on
// every key come in the same order either way. The choice is made once per
// run and gates each road by its LIMIT, which SQLite tests before it reads a
// row.
Result<std::optional<std::string>, EngineError> choose_road_at_run_time(const ReadEmitContext& ctx, KindRead r,
                                                                         const std::string& walk) {
  using Out = std::optional<std::string>;
  const auto& node = *r.node;
  // Where C * C < rows * N sorting costs less; at 100,000 nodes and a page
  // of 10 to 100 rows that is 1,000 to 3,000 candidates.
  const int64_t bound = std::clamp<int64_t>(r.rows * 32, 1000, 100000);
  std::string candidates;
  if (!DALQ_TRY(emit_node_candidates_cte(ctx, candidates, node.slot, *node.filter, std::nullopt))) return Out();
  // Each road reads its own copy of the candidates, so neither is built
  // whole before it is read.
  const std::string with =
      fmt::format("WITH n{0} AS (SELECT id AS node_id FROM node WHERE label_group_id IN ({1})),\n{2}", node.slot,
                  r.groups, candidates);
  r.candidates = fmt::format("n{}f", node.slot);
  const auto sorted = DALQ_TRY(kind_ordered_read(ctx, r));
  if (!sorted) return Out();
  return Out(fmt::format(
      "WITH __ordered_road(walk) AS MATERIALIZED (SELECT (SELECT count(*) FROM ({0}SELECT 1 FROM n{1}f LIMIT {2})) >= "
      "{2})\n"
      "SELECT * FROM (SELECT * FROM (\n{3}\n) LIMIT (SELECT CASE WHEN walk THEN -1 ELSE 0 END FROM __ordered_road))\n"
      "UNION ALL\n"
      "SELECT * FROM (SELECT * FROM (\n{0}{4}\n) LIMIT (SELECT CASE WHEN walk THEN 0 ELSE -1 END FROM __ordered_road))",
      with, node.slot, bound, walk, *sorted));
}

}  // namespace

// The shape's SELECT: the kinds in turn (above) where the file has the
// indexes of whole texts and of other values; in an older file the numeric
// index alone, which holds while every stored value of the key is a number
// (checked once per run; else the general read answers). There NaN is kept
// in the index of other values and fails the check, nulls sort after every
// number ascending: the rows of nodes without the key follow the ordered
// ones and are read only when those run out. Descending, nulls come first,
// so the check asks that every node holds the key.
Result<std::optional<std::string>, EngineError> emit_ordered_limit_read(const ReadEmitContext& ctx,
                                                                        const ReadPlan& plan,
                                                                        const NodeLimitPushdown& limit,
                                                                        std::string_view general) {
  using Out = std::optional<std::string>;
  const auto& proj = plan.projection;
  if (!ctx.fast_read_shapes || !limit.order_key || proj.order_by.empty() || own_inner_names(proj)) return Out();
  const auto count = constant_row_count(proj.limit);
  const int64_t skip = proj.skip ? constant_row_count(proj.skip).value_or(-1) : 0;
  if (!count || *count < 1 || skip < 0) return Out();
  if (plan.match.nodes.size() != 1) return Out();
  const auto groups = DALQ_TRY(node_label_groups(ctx, plan.match.nodes.front()));
  if (!groups || groups->empty()) return Out();
  const auto key_id = lookup_key_id(*ctx.catalog, ctx.conn, *limit.order_key);
  if (!key_id.ok() || !key_id.value()) return Out();
  const int64_t k = *key_id.value();

  std::vector<Column> columns;
  for (const auto& item : proj.items) {
    if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) columns.push_back({p->alias, p->key});
    else if (const auto* n = std::get_if<RI::NodeId>(&item.v)) columns.push_back({n->alias, std::nullopt});
    else if (const auto* e = std::get_if<RI::Node>(&item.v)) columns.push_back({e->alias, std::nullopt, true});
    else return Out();
  }
  // Each other key is joined once, by (node, key).
  std::map<std::string, size_t> joined;
  std::string joins_ordered;
  std::string joins_unkeyed;
  std::vector<ColumnSql> values;
  for (const auto& c : columns) {
    if (c.node) {
      values.push_back({sql_tagged_blob(0x33, sql_node_entity_json("k.node_id")),
                        sql_tagged_blob(0x33, sql_node_entity_json("x.id"))});
    } else if (!c.key) {
      values.push_back({"k.node_id", "x.id"});
    } else if (*c.key == *limit.order_key) {
      values.push_back({"k.value", "NULL"});
    } else {
      auto [it, fresh] = joined.emplace(*c.key, joined.size());
      const std::string p = fmt::format("p{}", it->second);
      if (fresh) {
        const std::string id = sql_key_id(ctx, *c.key);
        joins_ordered += fmt::format("\n  LEFT JOIN node_property AS {0} ON {0}.node_id = k.node_id AND {0}.key_id = {1}", p, id);
        joins_unkeyed += fmt::format("\n  LEFT JOIN node_property AS {0} ON {0}.node_id = x.id AND {0}.key_id = {1}", p, id);
      }
      values.push_back({p + ".value", p + ".value"});
    }
  }
  auto column_of = [&](const std::string& alias) -> std::optional<size_t> {
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i].alias == alias) return i;
    return std::nullopt;
  };
  const auto first = column_of(proj.order_by.front().name);
  if (!first || columns[*first].key != limit.order_key) return Out();
  const bool descending = proj.order_by.front().direction == lower::SortDirection::Desc;
  // A WHERE on the node, or the node returned whole, is read by the walk
  // of the kinds alone.
  const auto& node = plan.match.nodes.front();
  bool walk_only = node.filter.has_value();
  for (const auto& c : columns) walk_only = walk_only || c.node;
  {
    KindRead r{&plan.match.nodes.front(), *limit.order_key, k, descending, join_ids_comma_space(*groups, groups->size()), *count, skip,
               limit.limit, columns, values, joins_ordered, joins_unkeyed, {}, {}, {}, {}, {}, {}, false, {}, {}, {}};
    if (node.filter) {
      const auto slot = static_cast<ir::Slot>(node.slot);
      DALQ_TRY(node_filter_sql(ctx, *node.filter, slot, "k", r.filter_joins_ordered, r.filter_ordered));
      DALQ_TRY(node_filter_sql(ctx, *node.filter, slot, "xn", r.filter_joins_unkeyed, r.filter_unkeyed));
      r.key_required = filter_requires_key(*node.filter, slot, *limit.order_key);
      r.number_range = numeric_bounds_of_key(*node.filter, slot, *limit.order_key);
    }
    for (size_t i = 1; i < proj.order_by.size(); ++i) {
      const auto c = column_of(proj.order_by[i].name);
      // A node as a later key sorts as the general read sorts it.
      if (!c || columns[*c].node) return Out();
      const char* dir = proj.order_by[i].direction == lower::SortDirection::Desc ? "DESC" : "ASC";
      r.later_ordered += fmt::format(", {} {}", sql_sort_key(values[*c].ordered), dir);
      r.later_unkeyed += fmt::format("{}{} {}", r.later_unkeyed.empty() ? "" : ", ", sql_sort_key(values[*c].unkeyed), dir);
    }
    if (auto sql = DALQ_TRY(kind_ordered_read(ctx, r))) {
      // Numeric bounds on the key itself: the walk reads only what passes them.
      if (!node.filter || limit.filter_in_where || !r.number_range.empty()) return Out(std::move(*sql));
      return choose_road_at_run_time(ctx, r, *sql);
    }
  }
  if (walk_only) return Out();
  // The later keys order the rows tied on the first one. A key whose stored
  // values are all text or all numbers (checked with the first key's facts
  // at run time) compares its values as SQLite does, nulls last ascending
  // and first descending: text by its bytes, numbers by value, as the
  // language orders them. Files without the index of other values order
  // the later keys through the language's sort key.
  const bool raw_later = has_node_property_other_index(ctx.conn);
  std::string facts = numeric_key_facts_sql(ctx, k, descending);
  std::string later_ordered;
  std::string later_unkeyed;
  for (size_t i = 1; i < proj.order_by.size(); ++i) {
    const auto c = column_of(proj.order_by[i].name);
    if (!c) return Out();
    const char* dir = proj.order_by[i].direction == lower::SortDirection::Desc ? "DESC" : "ASC";
    auto term = [&](const std::string& v) {
      return raw_later ? fmt::format("{0} IS NULL {1}, {0} {1}", v, dir) : fmt::format("{} {}", sql_sort_key(v), dir);
    };
    later_ordered += ", " + term(values[*c].ordered);
    later_unkeyed += (later_unkeyed.empty() ? "" : ", ") + term(values[*c].unkeyed);
    if (raw_later && columns[*c].key && *columns[*c].key != *limit.order_key)
      facts += " AND " + single_kind_key_facts_sql(sql_key_id(ctx, *columns[*c].key));
  }

  std::string visible_ordered;
  std::string visible_unkeyed;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (is_internal_sort_alias(columns[i].alias)) continue;
    const char* sep = visible_ordered.empty() ? "" : ", ";
    visible_ordered += fmt::format("{}{} AS {}", sep, values[i].ordered, quote_sql_ident(columns[i].alias));
    visible_unkeyed += fmt::format("{}{} AS {}", sep, values[i].unkeyed, quote_sql_ident(columns[i].alias));
  }
  if (visible_ordered.empty()) return Out();

  const std::string g = join_ids_comma_space(*groups, groups->size());
  const std::string rows = std::to_string(limit.limit);  // SKIP + LIMIT
  // The check gates each answer through its LIMIT: SQLite tests a LIMIT of 0
  // before it reads any row, so the answer the check rules out costs nothing.
  const std::string paging =
      fmt::format("LIMIT (SELECT CASE WHEN ok THEN {} ELSE 0 END FROM __ordered_ok){}", *count,
                  skip > 0 ? fmt::format(" OFFSET {}", skip) : std::string());
  const std::string ordered = fmt::format(
      "SELECT {0}\n  FROM node_property AS k INDEXED BY idx_np_key_num CROSS JOIN node AS x ON x.id = k.node_id{1}\n"
      "  WHERE k.key_id = {2} AND typeof(k.value) IN ('integer', 'real') AND x.label_group_id IN ({3})\n"
      "  ORDER BY k.value {4}{5}",
      visible_ordered, joins_ordered, k, g, descending ? "DESC" : "ASC",
      // Rows tied on every key come in node order, as the general read
      // gives them (the index holds a value's nodes in ascending order).
      descending ? later_ordered + ", k.node_id ASC" : later_ordered);
  std::string answer;
  if (descending) {
    answer = fmt::format("{}\n  {}", ordered, paging);
  } else {
    const std::string unkeyed = fmt::format(
        "SELECT {0}\n  FROM node AS x{1}\n  WHERE x.label_group_id IN ({2}) AND NOT EXISTS (SELECT 1 FROM "
        "node_property AS h WHERE h.node_id = x.id AND h.key_id = {3}){4}",
        visible_unkeyed, joins_unkeyed, g, k, later_unkeyed.empty() ? "" : "\n  ORDER BY " + later_unkeyed);
    answer = fmt::format("SELECT * FROM (\n  {0}\n  LIMIT {2})\nUNION ALL\nSELECT * FROM (\n  {1}\n  LIMIT {2})\n{3}",
                         ordered, unkeyed, rows, paging);
  }
  return Out(fmt::format(
      "WITH __ordered_ok(ok) AS MATERIALIZED (SELECT coalesce({0}, 0))\n"
      "SELECT * FROM (\n{1}\n)\nUNION ALL\n"
      "SELECT * FROM (SELECT * FROM (\n{2}\n) LIMIT (SELECT CASE WHEN ok THEN 0 ELSE -1 END FROM __ordered_ok))",
      facts, answer, general));
}


namespace {

// A relationship's WHERE as a condition on the relationship row "e0", with
// the LEFT JOIN lines of the properties it reads.
Status<EngineError> rel_filter_sql(const ReadEmitContext& ctx, const ir::ResFilter& filter, ir::Slot slot,
                                   std::string& joins, std::string& cond) {
  GlobalExprScope gs;
  gs.rel_ids.push_back(slot);  // position 0: the row "e0"
  std::set<FilterPropRef> refs;
  collect_filter_prop_refs(filter, refs);
  for (const auto& [letter, s, key] : refs) {
    if (letter != 'e' || s != slot) continue;  // the emitter reports it
    const std::string map_key = edge_prop_key(s, key);
    if (gs.gf_joins.count(map_key)) continue;
    const std::string a = hashed_alias("of_", fmt::format("e0_{}", key));
    gs.gf_joins.emplace(map_key, a);
    joins += fmt::format("\n  LEFT JOIN edge_property AS {0} ON {0}.edge_id = e0.id AND {0}.key_id = {1}", a,
                         sql_key_id(ctx, key));
  }
  cond = DALQ_TRY(global_pred_sql(filter, gs));
  if (cond.empty()) cond = "1";
  return Unit{};
}

}  // namespace

// The walk of the kinds across one directed relationship: the ordered
// node's key is read in order as above and, for each node read, its
// relationships of the pattern through the relationship index (the other
// end found by id), until SKIP + LIMIT rows pass the WHERE of both ends and
// of the relationship, each tested on the row. A node with several
// relationships gives its rows in relationship order, descending in a
// descending read.
Result<std::optional<std::string>, EngineError> emit_ordered_hop_read(const ReadEmitContext& ctx,
                                                                      const ReadPlan& plan) {
  using Out = std::optional<std::string>;
  const auto& proj = plan.projection;
  const auto& m = plan.match;
  if (!ctx.fast_read_shapes || proj.order_by.empty() || proj.distinct || proj.aggregating || own_inner_names(proj))
    return Out();
  if (m.nodes.size() != 2 || m.rels.size() != 1 || !m.segments.empty() || !m.paths.empty() || m.global_filter)
    return Out();
  const auto& rel = m.rels.front();
  if (rel.left == rel.right || rel.left >= 2 || rel.right >= 2 ||
      (rel.direction != ir::IRDirection::Right && rel.direction != ir::IRDirection::Left))
    return Out();
  const auto count = constant_row_count(proj.limit);
  const int64_t skip = proj.skip ? constant_row_count(proj.skip).value_or(-1) : 0;
  if (!count || *count < 1 || skip < 0 || *count > INT64_MAX - skip) return Out();

  // The first ORDER BY key is a property of one end: that end is walked.
  const RI::NodeProperty* first_key = nullptr;
  for (const auto& item : proj.items)
    if (const auto* p = std::get_if<RI::NodeProperty>(&item.v); p && p->alias == proj.order_by.front().name)
      first_key = p;
  if (!first_key || first_key->var >= 2) return Out();
  const ir::Slot w = first_key->var;
  const ir::Slot o = w == rel.left ? static_cast<ir::Slot>(rel.right) : static_cast<ir::Slot>(rel.left);
  const auto& walked = m.nodes[w];
  const auto& other = m.nodes[o];
  if (walked.slot != w || other.slot != o) return Out();
  const auto groups = DALQ_TRY(node_label_groups(ctx, walked));
  if (!groups || groups->empty()) return Out();
  const auto other_groups = DALQ_TRY(node_label_groups(ctx, other));
  if (other_groups && other_groups->empty()) return Out();
  const auto key_id = lookup_key_id(*ctx.catalog, ctx.conn, first_key->key);
  if (!key_id.ok() || !key_id.value()) return Out();
  std::string type_test;
  if (!rel.types.empty()) {
    const EdgeTypeIds t = DALQ_TRY(edge_type_ids(ctx, rel));
    if (t.ids.empty()) return Out();
    type_test = sql_type_in("e0", t.ids);
  }
  // Out of the walked node along the arrow, or into it against it.
  const bool outgoing = (rel.direction == ir::IRDirection::Right) == (w == rel.left);
  std::string hop = fmt::format(
      "\n  CROSS JOIN edge AS e0 INDEXED BY {0} ON e0.{1} = x.id{2}"
      "\n  CROSS JOIN (SELECT id AS node_id, label_group_id FROM node) AS y ON y.node_id = e0.{3}",
      outgoing ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id", outgoing ? "from_node" : "to_node",
      type_test, outgoing ? "to_node" : "from_node");
  if (other_groups) hop += fmt::format(" AND y.label_group_id IN ({})", join_ids_comma_space(*other_groups, other_groups->size()));

  std::vector<Column> columns;
  std::vector<ColumnSql> values;
  std::string joins_ordered = hop, joins_unkeyed = hop;
  std::map<std::string, std::string> joined;  // "n{slot}:{key}" or "e:{key}" -> alias
  auto joined_alias = [&](const std::string& name, const std::string& line_of) -> std::string {
    auto [it, fresh] = joined.emplace(name, fmt::format("p{}", joined.size()));
    if (fresh) {
      joins_ordered += fmt::format(fmt::runtime(line_of), it->second);
      joins_unkeyed += fmt::format(fmt::runtime(line_of), it->second);
    }
    return it->second;
  };
  for (const auto& item : proj.items) {
    if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) {
      columns.push_back({p->alias, p->key});
      if (p->var == w && p->key == first_key->key) {
        values.push_back({"k.value", "NULL"});
        continue;
      }
      const std::string id = sql_key_id(ctx, p->key);
      const std::string node_col = p->var == w ? "x.id" : "y.node_id";
      const std::string a = joined_alias(
          fmt::format("n{}:{}", p->var, p->key),
          fmt::format("\n  LEFT JOIN node_property AS {{0}} ON {{0}}.node_id = {} AND {{0}}.key_id = {}", node_col, id));
      values.push_back({a + ".value", a + ".value"});
    } else if (const auto* n = std::get_if<RI::NodeId>(&item.v)) {
      columns.push_back({n->alias, std::nullopt});
      if (n->var == w) values.push_back({"k.node_id", "x.id"});
      else values.push_back({"y.node_id", "y.node_id"});
    } else if (const auto* e = std::get_if<RI::Node>(&item.v)) {
      columns.push_back({e->alias, std::nullopt, true});
      if (e->var == w)
        values.push_back({sql_tagged_blob(0x33, sql_node_entity_json("k.node_id")),
                          sql_tagged_blob(0x33, sql_node_entity_json("x.id"))});
      else
        values.push_back({sql_tagged_blob(0x33, sql_node_entity_json("y.node_id")),
                          sql_tagged_blob(0x33, sql_node_entity_json("y.node_id"))});
    } else if (const auto* q = std::get_if<RI::EdgeProperty>(&item.v)) {
      columns.push_back({q->alias, q->key});
      const std::string a = joined_alias(
          "e:" + q->key, fmt::format("\n  LEFT JOIN edge_property AS {{0}} ON {{0}}.edge_id = e0.id AND {{0}}.key_id = {}",
                                     sql_key_id(ctx, q->key)));
      values.push_back({a + ".value", a + ".value"});
    } else if (const auto* i = std::get_if<RI::EdgeId>(&item.v)) {
      columns.push_back({i->alias, std::nullopt});
      values.push_back({"e0.id", "e0.id"});
    } else {
      return Out();
    }
  }
  auto column_of = [&](const std::string& alias) -> std::optional<size_t> {
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i].alias == alias) return i;
    return std::nullopt;
  };
  const bool descending = proj.order_by.front().direction == lower::SortDirection::Desc;
  const char* dir = descending ? "DESC" : "ASC";
  KindRead r;
  r.node = &walked;
  r.key = first_key->key;
  r.key_id = *key_id.value();
  r.descending = descending;
  r.groups = join_ids_comma_space(*groups, groups->size());
  r.count = *count;
  r.skip = skip;
  r.rows = *count + skip;
  r.columns = columns;
  r.values = values;
  r.joins_ordered = joins_ordered;
  r.joins_unkeyed = joins_unkeyed;
  r.tie_order = fmt::format(", e0.id {}", dir);
  for (size_t i = 1; i < proj.order_by.size(); ++i) {
    const auto c = column_of(proj.order_by[i].name);
    if (!c || columns[*c].node) return Out();
    const char* d = proj.order_by[i].direction == lower::SortDirection::Desc ? "DESC" : "ASC";
    r.later_ordered += fmt::format(", {} {}", sql_sort_key(values[*c].ordered), d);
    r.later_unkeyed += fmt::format("{}{} {}", r.later_unkeyed.empty() ? "" : ", ", sql_sort_key(values[*c].unkeyed), d);
  }
  // Each WHERE, on the row: a filter the road cannot write leaves the
  // statement to the general read.
  std::vector<std::string> ordered_tests, unkeyed_tests;
  if (walked.filter) {
    std::string jo, co, ju, cu;
    if (!node_filter_sql(ctx, *walked.filter, w, "k", jo, co).ok() ||
        !node_filter_sql(ctx, *walked.filter, w, "xn", ju, cu).ok())
      return Out();
    r.filter_joins_ordered += jo;
    r.filter_joins_unkeyed += ju;
    ordered_tests.push_back(co);
    unkeyed_tests.push_back(cu);
    r.key_required = filter_requires_key(*walked.filter, w, r.key);
    r.number_range = numeric_bounds_of_key(*walked.filter, w, r.key);
  }
  std::string far_joins, far_tests;
  if (other.filter) {
    std::string c;
    if (!node_filter_sql(ctx, *other.filter, o, "y", far_joins, c).ok()) return Out();
    far_tests = c;
  }
  if (rel.filter) {
    std::string c;
    if (!rel_filter_sql(ctx, *rel.filter, static_cast<ir::Slot>(rel.index), far_joins, c).ok()) return Out();
    far_tests += (far_tests.empty() ? "" : ") AND (") + c;
  }
  if (!far_tests.empty()) {
    ordered_tests.push_back(far_tests);
    unkeyed_tests.push_back(far_tests);
    r.filter_joins_ordered += far_joins;
    r.filter_joins_unkeyed += far_joins;
  }
  auto all = [](const std::vector<std::string>& tests) {
    std::string out;
    for (const auto& t : tests) out += (out.empty() ? "(" : " AND (") + t + ")";
    return out;
  };
  r.filter_ordered = all(ordered_tests);
  r.filter_unkeyed = all(unkeyed_tests);
  auto sql = DALQ_TRY(kind_ordered_read(ctx, r));
  if (!sql) return Out();
  // A WHERE on the walked node whose candidates the indexes give is weighed
  // at run time, as for one node.
  if (walked.filter && r.number_range.empty() && node_filter_cte_eligible(walked))
    if (auto chosen = DALQ_TRY(choose_road_at_run_time(ctx, r, *sql))) return chosen;
  return sql;
}

}  // namespace dalq
