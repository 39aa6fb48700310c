// Relationship MERGE ... SET from bound rows: every row finds or creates the
// relationship of one type between its two endpoints (optionally identified
// by merge properties), then sets properties on it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/backends/default/runtime/bulk_rows.h"
#include "core/backends/default/runtime/bulk_write_parts.h"
#include "types/sql_quote.h"

namespace dalq::bulk_write_parts {

using namespace bulk_rows;

namespace {

// UNWIND rows AS r <endpoint MATCHes> MERGE (a)-[e:T {k: value, ...}]->(b)
// [SET e.k = value ...]: every row finds the relationships of the type
// between its endpoints whose merge properties equal its values, or the first
// row naming a missing one creates it; then the SET items, the highest row
// of each relationship winning.
struct EdgeMergeShape {
  // Endpoint tests, the row source and the direction all live here; ends.swapped later decides the
  // order in which new relationships get their ids.
  EdgeEnds ends;
  std::string type;
  // Both lists keep the order of the statement, and the key id vectors built from them run in
  // parallel: item i of a list belongs to id i of its vector.
  std::vector<std::pair<std::string, ValueSpec>> merge_props, sets;
};

// Each check that fails returns nullopt, so the planner hands back no program. The smallest
// accepted statement has three clauses: the UNWIND, something that finds the endpoints, and the
// MERGE.
std::optional<EdgeMergeShape> match_edge_merge(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  // edge_ends sets next to the clause that follows the endpoint clauses, which has to be the
  // MERGE; whatever comes after next is read as SET items.
  size_t next = 0;
  auto ends = edge_ends(clauses, *src, next);
  if (!ends || next >= clauses.size()) return std::nullopt;
  const auto* merge = std::get_if<Clause::Merge>(&clauses[next].v);
  // ON CREATE SET and ON MATCH SET are declined because the batch runs one list of sets over found
  // and created relationships alike and keeps no mark to tell them apart.
  if (merge == nullptr || !merge->on_create_set.empty() || !merge->on_match_set.empty()) return std::nullopt;
  auto link = rel_link_of(merge->pattern);
  if (!link || !orient(*ends, *link)) return std::nullopt;
  auto props = rel_properties_of(*link->rel, *src);
  // A key written twice in the MERGE map is declined, so each merge_value_N column stands for a
  // different key.
  if (!props || !distinct_keys(*props)) return std::nullopt;
  EdgeMergeShape shape{std::move(*ends), link->rel->type_.front(), std::move(*props), {}};
  // A MERGE that ends the statement leaves sets empty and may have an unnamed relationship. With
  // clauses after it the relationship needs a variable, and one distinct from the row variable,
  // since the SET targets are recognised by that name.
  if (next + 1 < clauses.size()) {
    if (!link->rel->var || *link->rel->var == src->row_var) return std::nullopt;
    auto sets = parse_set_items(clauses, next + 1, *link->rel->var, *src, true);
    if (!sets) return std::nullopt;
    shape.sets = std::move(*sets);
  }
  return shape;
}

// Prefix of the working tables; the endpoint tables below have fixed names too, so one batch has
// to drop them before another can build its own.
constexpr const char* kEdgeMergeSet = "__dalq_bulk_edge_merge_set";

constexpr const char* kEdgeMergeSource = "__dalq_bulk_edge_merge_set_source_endpoint";
constexpr const char* kEdgeMergeTarget = "__dalq_bulk_edge_merge_set_target_endpoint";

}  // namespace

// Builds the SQL in two parts so that the caller can put a step between them: the first only fills
// the rows table, the second writes relationships and properties. The index i ties together
// merge_props[i], merge_key_ids[i] and the column merge_value_i throughout.
EdgeMergeBatch edge_merge_batch_sql(const std::string& src, const std::string& source_endpoint,
                                 const std::string& target_endpoint, int64_t type_id, bool swapped,
                                 const std::vector<std::pair<std::string, ValueSpec>>& merge_props,
                                 const std::vector<int64_t>& merge_key_ids,
                                 const std::vector<std::pair<std::string, ValueSpec>>& sets,
                                 const std::vector<int64_t>& set_key_ids) {
  const std::string p = kEdgeMergeSet;
  const std::string rows = p + "_rows", create = p + "_create",
                    created = p + "_created", edge_rows = p + "_edge_rows", edge_map = p + "_edge_map",
                    latest = p + "_latest";
  // Leftovers of an earlier run on the same connection would make the CREATE TEMP TABLE statements
  // fail, so all six names are dropped first.
  std::string sql = drop_tables_sql({rows, create, created, edge_rows, edge_map, latest});
  std::vector<std::string> mv_cols, mv_values, mv_names;
  bool rows_need_b = false;
  for (size_t i = 0; i < merge_props.size(); ++i) {
    mv_names.push_back(fmt::format("merge_value_{}", i));
    mv_cols.push_back(fmt::format(", merge_value_{}", i));
    mv_values.push_back(fmt::format(", {}", value_spec_sql(merge_props[i].second)));
    // The row table is joined as b only when some merge value reads a field; constants alone need
    // no such join.
    rows_need_b = rows_need_b || row_dependent(merge_props[i].second);
  }
  const std::string mv_list = fmt::format("{}", fmt::join(mv_cols, ""));
  // The inner join on __bind_rowid drops a row that lacks either endpoint, so it creates nothing.
  // If row 4 finds two sources and one target, it gives two lines here, both numbered 4.
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(__bind_rowid INTEGER NOT NULL, from_node INTEGER NOT NULL, to_node INTEGER NOT NULL,\n"
      "  source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL{1});\n"
      "INSERT INTO {0}(__bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id{1})\n"
      "SELECT s.__bind_rowid, s.node_id, t.node_id, s.label_group_id, t.label_group_id{2}\n"
      "FROM {3} AS s\nCROSS JOIN {4} AS t ON t.__bind_rowid = s.__bind_rowid\n{5};\n"
      "CREATE INDEX temp.{0}_pair ON {0}(from_node, to_node, __bind_rowid);\n",
      rows, mv_list, fmt::join(mv_values, ""), source_endpoint, target_endpoint,
      rows_need_b ? fmt::format("JOIN {} AS b ON b.__rowid = s.__bind_rowid", src) : "");
  EdgeMergeBatch out;
  out.rows = std::move(sql);
  out.rows_table = rows;
  // These expressions read the rows table under the alias b, whereas the SQL in the second part
  // calls the same table rows.
  for (size_t i = 0; i < merge_props.size(); ++i) out.merge_columns.emplace_back(merge_props[i].first, "b." + mv_names[i]);
  sql.clear();
  std::string existing_props, edge_props;
  for (size_t i = 0; i < merge_props.size(); ++i) {
    // The same test is built twice: under existing for the search for missing relationships, and
    // under edge for the SET. Being inner joins, they reject a relationship that lacks a merge key
    // just as they reject one with another value.
    existing_props += fmt::format(
        "\n    JOIN edge_property AS existing_merge_prop_{0} INDEXED BY sqlite_autoindex_edge_property_1\n"
        "      ON existing_merge_prop_{0}.edge_id = existing.id\n     AND existing_merge_prop_{0}.key_id = {1}\n     AND {2}",
        i, merge_key_ids[i], same_value_sql(fmt::format("existing_merge_prop_{}.value", i), "rows." + mv_names[i]));
    edge_props += fmt::format(
        "JOIN edge_property AS edge_merge_prop_{0} INDEXED BY sqlite_autoindex_edge_property_1\n"
        "  ON edge_merge_prop_{0}.edge_id = edge.id\n AND edge_merge_prop_{0}.key_id = {1}\n AND {2}\n",
        i, merge_key_ids[i], same_value_sql(fmt::format("edge_merge_prop_{}.value", i), "rows." + mv_names[i]));
  }
  // Every piece begins with its own comma, so without merge properties the string is empty and the
  // SELECT and GROUP BY lists stay valid.
  std::string mv_group;
  for (const std::string& mv : mv_names) mv_group += ", rows." + mv;
  // Rows 1 and 2 naming the missing pair (5, 7) and row 3 naming (5, 8) give __rn 1 with first row
  // 1, and __rn 2 with first row 3. Inserting in __rn order lets the next statement derive the
  // ids: if two were inserted and the last id is 12, they are 12 - 2 + 1 = 11 and 12. No other
  // insert into a rowid table may come between, as it would change last_insert_rowid().
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, first_bind_rowid INTEGER NOT NULL,\n  from_node INTEGER NOT NULL, to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
      "  target_label_group_id INTEGER NOT NULL{1}) WITHOUT ROWID;\n"
      "INSERT INTO {0}(__rn, first_bind_rowid, from_node, to_node, source_label_group_id, "
      "target_label_group_id{1})\n"
      "-- The lone MIN() makes the other columns those of the first row naming the\n"
      "-- relationship: its merge values are the ones stored (1 and 1.0 group together).\n"
      "SELECT ROW_NUMBER() OVER (ORDER BY MIN(rows.__bind_rowid), {2}{3}), MIN(rows.__bind_rowid),\n"
      "  rows.from_node, rows.to_node, rows.source_label_group_id, rows.target_label_group_id{3}\n"
      "FROM {4} AS rows\n"
      "WHERE NOT EXISTS (\n    SELECT 1\n    FROM edge AS existing INDEXED BY idx_edge_from_type_to_id{5}\n"
      "    WHERE existing.from_node = rows.from_node AND existing.type_id = {6} AND existing.to_node = rows.to_node)\n"
      "GROUP BY rows.from_node, rows.to_node, rows.source_label_group_id, rows.target_label_group_id{3};\n"
      "INSERT INTO edge(from_node, to_node, type_id)\nSELECT from_node, to_node, {6} FROM {0} ORDER BY __rn;\n",
      create, mv_list, swapped ? "rows.to_node, rows.from_node" : "rows.from_node, rows.to_node", mv_group, rows,
      existing_props, type_id);
  // The created relationships carry the bind row of their first row for the
  // merge values (equal on every row of the pair).
  sql += drop_tables_sql({created}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, __bind_rowid INTEGER NOT NULL,\n"
             "  source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL{1}) WITHOUT ROWID;\n"
             "INSERT INTO {0}(edge_id, __bind_rowid, source_label_group_id, target_label_group_id{1})\n"
             "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {2}) AS __count)\n"
             "SELECT (__base.__last_id - __base.__count) + c.__rn, c.first_bind_rowid, c.source_label_group_id,\n"
             "  c.target_label_group_id{1}\nFROM {2} AS c CROSS JOIN __base\nWHERE __base.__count > 0;\n",
             created, mv_list, create);
  // Needs the created table filled, as it takes its relationships from there; ones that already
  // existed are not in it.
  sql += edge_scope_add_sql(created, type_id);
  if (!merge_props.empty()) {
    // The merge values are already columns of the created table: each is
    // given as a value that needs no row (the SQL of its column on c).
    std::vector<std::pair<std::string, ValueSpec>> identity;
    // The constant's text is a column reference, not a literal: for the first property it is
    // c.merge_value_0, which gives each created relationship its own value.
    for (size_t i = 0; i < merge_props.size(); ++i)
      identity.emplace_back(merge_props[i].first, ValueSpec{ValueSpec::Constant{"c." + mv_names[i], false}});
    sql += new_edge_props_sql(identity, merge_key_ids, created, src, p + "_identity", type_id);
  }
  // This runs after the creation and the identity properties, so one join finds old and new
  // relationships together. Parallel relationships that all pass the merge test are all set.
  if (!sets.empty()) {
    const std::string select = fmt::format(
        "SELECT rows.__bind_rowid, edge.id, rows.source_label_group_id, rows.target_label_group_id\n"
        "FROM {0} AS rows\n"
        "CROSS JOIN edge AS edge INDEXED BY idx_edge_from_type_to_id\n"
        "  ON edge.from_node = rows.from_node AND edge.type_id = {1} AND edge.to_node = rows.to_node\n{2}",
        rows, type_id, edge_props);
    // Fills the three working tables from the select, which the SET batch on the next line then
    // reads; the two calls cannot change places.
    sql += edge_rows_sql(edge_rows, edge_map, latest, select, sets);
    sql += edge_set_batch_sql(sets, set_key_ids, type_id, edge_map, latest, edge_rows, src, p + "_final");
  }
  // Without SET items the edge_rows, edge_map and latest tables were never made, yet they are
  // listed here as well.
  sql += drop_tables_sql({latest, edge_map, edge_rows, created, create, rows});
  out.rest = std::move(sql);
  return out;
}

// The ids of the type, keys and endpoints are resolved while planning because they are written
// into the SQL as numbers. A shape that does not match returns before any of these lookups.
FastPathOutcome plan_bulk_edge_merge_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_merge(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(shape->merge_props, shape->sets), false));
  const EdgeEnds& ends = shape->ends;
  ResolvedEndpoint from, to;
  // When the first endpoint cannot match, the second is not resolved and stays blank; that is
  // harmless, as the return below uses neither.
  const bool can_match = DALQ_TRY(resolve_endpoint(db, ends.from, from)) && DALQ_TRY(resolve_endpoint(db, ends.to, to));
  if (!can_match) return std::optional<Program>{empty_write_program(ends.src)};
  // Gathers the row fields read by the endpoints, merge values and SET items, duplicates
  // collapsing in the set. A new place that reads a field has to be added here too, since the row
  // source steps are given just these names.
  std::set<std::string> fields;
  collect_endpoint_fields(ends.from, fields);
  collect_endpoint_fields(ends.to, fields);
  for (const auto* list : {&shape->merge_props, &shape->sets})
    for (const auto& [k, v] : *list) collect_fields(v, fields);
  const std::string src = row_table_sql(ends.src);
  const EdgeMergeBatch batch =
      edge_merge_batch_sql(src, kEdgeMergeSource, kEdgeMergeTarget, type, ends.swapped, shape->merge_props,
                           key_ids_of(keys, shape->merge_props), shape->sets, key_ids_of(keys, shape->sets));
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, ends.src, fields);
  // The endpoint tables come first in this batch because the rows table is selected from them.
  p.emplace_back(op::Exec{endpoint_table_sql(kEdgeMergeSource, from, src, false) +
                          endpoint_table_sql(kEdgeMergeTarget, to, src, true) + batch.rows});
  // Runs when the merge values of all rows are known but before any relationship is inserted.
  // Without merge properties there is nothing to look at and the step is left out.
  if (!batch.merge_columns.empty()) p.push_back(null_merge_value_step(batch.rows_table, batch.merge_columns));
  // The endpoint tables and the row source are cleaned up last, since the SET part still reads the
  // row source.
  p.emplace_back(op::Exec{batch.rest + drop_tables_sql({kEdgeMergeSource, kEdgeMergeTarget}) +
                          row_source_cleanup_sql(ends.src)});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}
}  // namespace dalq::bulk_write_parts
