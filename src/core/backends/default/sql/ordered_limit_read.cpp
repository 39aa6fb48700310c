#include "core/backends/default/sql/ordered_limit_read.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/limited_projection.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using RI = ir::ReturnItem;

// One returned or ordering column: a property of the node (by key) or its id.
struct Column {
  std::string alias;
  std::optional<std::string> key;  // none: the node's id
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

}  // namespace

// Cypher orders numbers by value, integers and floats alike, exactly as
// SQLite compares them (an integer against a float too), so the numeric
// index's order is the language's order over the key's values; NaN is kept
// in the index of other values and fails the check. Nulls sort after every
// number ascending: there the rows of nodes without the key follow the
// ordered ones and are read only when those run out. Descending, nulls come
// first, so the check asks that every node holds the key. Later keys order
// the rows tied on the key (SQLite sorts each run of tied rows only); rows
// tied on every key come in node order.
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
    else return Out();
  }
  // Each other key is joined once, by (node, key).
  std::map<std::string, size_t> joined;
  std::string joins_ordered;
  std::string joins_unkeyed;
  std::vector<ColumnSql> values;
  for (const auto& c : columns) {
    if (!c.key) {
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

}  // namespace dalq
