// Relationship MERGE ... SET from bound rows: every row finds or creates the
// relationship of one type between its two endpoints (optionally identified
// by merge properties), then sets properties on it. The program is one
// native step that looks at the data when it runs and picks the batch:
//
// - the identity batch finds each row's relationships by its merge values
//   and creates the missing ones, then sets the items on old and new alike;
// - the new-relationship batch, when no row can name a stored relationship
//   (none of the type exists, or no row's text merge value is stored under
//   the key), only creates, writing the SET values straight from the rows;
// - without merge properties, the pairs batch links each pair of endpoints
//   at most once; with no relationship of the type stored it skips the
//   existence test and, SET keys distinct, writes the values straight.
#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/runtime/native/steps.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/engine/ir/arith_folding.h"
#include "core/kept_batches.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq::bulk_write_parts {

namespace {

using namespace bulk_rows;

// UNWIND rows AS r <endpoint MATCHes> MERGE (a)-[e:T {k: value, ...}]->(b)
// [SET e.k = value ...]: every row finds the relationships of the type
// between its endpoints whose merge properties equal its values, or the first
// row naming a missing one creates it; then the SET items, the highest row
// of each relationship winning.
struct EdgeMergeShape {
  EdgeEnds ends;
  std::string type;
  SetItems merge_props, sets;
};

std::optional<EdgeMergeShape> match_edge_merge(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto w = match_edge_write(clauses, aliases, false);
  if (!w || !distinct_keys(w->props)) return std::nullopt;
  return EdgeMergeShape{std::move(w->ends), std::move(w->type), std::move(w->props), std::move(w->sets)};
}

// ---- scratch tables ----

const std::string kPrefix = "__dalq_bulk_edge_merge_set";
const std::string kSource = kPrefix + "_source_endpoint", kTarget = kPrefix + "_target_endpoint",
                  kRows = kPrefix + "_rows", kCreate = kPrefix + "_create", kCreated = kPrefix + "_created",
                  kEdgeRows = kPrefix + "_edge_rows", kEdgeMap = kPrefix + "_edge_map", kLatest = kPrefix + "_latest",
                  kFinal = kPrefix + "_final";
const std::string kNewSource = kPrefix + "_new_source_endpoint", kNewTarget = kPrefix + "_new_target_endpoint",
                  kNewRows = kPrefix + "_new_rows", kNewCreate = kPrefix + "_new_create",
                  kNewCreated = kPrefix + "_new_created", kFirstId = kPrefix + "_first_id",
                  kPairGroups = kPrefix + "_pair_groups";

// ---- the statement, resolved ----

// What the rows tell in advance about the one merge value (a field of
// literal rows): whether every row holds a non-null value, whether no two
// rows hold equal values, whether every value is a text.
struct MergeFacts {
  bool non_null = false;
  bool distinct = false;
  bool all_text = false;
};

struct EdgeMergeSetPlan {
  EdgeEnds ends;
  ResolvedEndpoint from, to;
  int64_t type_id = 0;
  std::vector<int64_t> merge_key_ids, set_key_ids;
  std::string src;  // the row table, read as b
  MergeFacts facts;
  bool id_form = false;  // both endpoints are id bindings
  bool target_key_order = false;  // the target ends are looked up in the order of their key
  SetItems merge, sets;
};

// The facts of a merge value read from rows known now; none are known for a
// bound table or a value that is no plain row field.
MergeFacts merge_facts_of(const RowSource& src, const SetItems& merge) {
  MergeFacts facts;
  if (merge.size() != 1 || src.literal == nullptr) return facts;
  const auto* field = std::get_if<ValueSpec::RowField>(&merge.front().second.v);
  if (field == nullptr) return facts;
  // Values under the language's equality: a number by its value whatever its
  // storage class, a text, a boolean.
  std::set<double> numbers;
  std::set<std::string> texts;
  std::set<bool> booleans;
  bool non_null = true, distinct = true, all_text = true;
  const DecodedRows& rows = *src.literal;
  const auto at = std::lower_bound(rows.fields.begin(), rows.fields.end(), field->field);
  const bool held = at != rows.fields.end() && *at == field->field;
  const size_t width = rows.fields.size();
  const size_t c = static_cast<size_t>(at - rows.fields.begin());
  for (size_t r = 0; r < rows.row_count; ++r) {
    const SqliteValue* value = held ? &rows.cells[r * width + c] : nullptr;
    if (value == nullptr || value->kind == SqliteKind::Null) {
      non_null = false;
      continue;
    }
    if (value->kind == SqliteKind::Text) {
      distinct = distinct && texts.insert(value->bytes).second;
      continue;
    }
    all_text = false;
    if (value->kind == SqliteKind::Integer) {
      // Beyond 2^53 an integer is no longer told apart as a double: undecided.
      constexpr int64_t kExact = int64_t{1} << 53;
      distinct = distinct && value->i <= kExact && value->i >= -kExact &&
                 numbers.insert(static_cast<double>(value->i)).second;
    } else if (value->kind == SqliteKind::Real) {
      distinct = distinct && !std::isnan(value->f) && numbers.insert(value->f).second;
    } else if (value->bytes.size() == 1 && (value->bytes[0] == '\x00' || value->bytes[0] == '\x01')) {
      distinct = distinct && booleans.insert(value->bytes[0] == '\x01').second;  // a boolean's stored form
    } else {
      distinct = false;
    }
  }
  facts.non_null = non_null;
  facts.distinct = distinct;
  facts.all_text = all_text;
  return facts;
}

// ---- SQL pieces ----

// Makes the merge values of the rows that name one relationship byte for
// byte those of the first such row, where values that are equal may be
// written differently (a list of integers and the same list of floats): the
// batches group the rows by the bytes of their merge values, as 1 and 1.0
// already group together. Nothing when no merge value can be a list.
std::string merge_values_as_first_sql(const std::string& table, const SetItems& merge) {
  bool lists = false;
  std::string partition = "from_node, to_node", firsts, sets;
  for (size_t i = 0; i < merge.size(); ++i) {
    lists = lists || (value_kinds(merge[i].second) & kOtherKind) != 0;
    partition += ", " + sql_equivalence_key(fmt::format("merge_value_{}", i));
  }
  if (!lists) return "";
  for (size_t i = 0; i < merge.size(); ++i) {
    firsts += fmt::format(",\n    FIRST_VALUE(merge_value_{0}) OVER __same AS v{0}", i);
    sets += fmt::format("{0}merge_value_{1} = f.v{1}", i ? ", " : "", i);
  }
  return fmt::format(
      "UPDATE {0} SET {1}\nFROM (\n  SELECT rowid AS __rid{2}\n  FROM {0}\n  WINDOW __same AS (PARTITION BY {3} ORDER BY "
      "__bind_rowid)\n) AS f\nWHERE {0}.rowid = f.__rid;\n",
      table, sets, firsts, partition);
}

// The endpoint pair of a row in the order the rows list them: the MATCH's
// first node first.
std::string pair_order(const EdgeMergeSetPlan& plan, const std::string& from, const std::string& to) {
  return plan.ends.swapped ? to + ", " + from : from + ", " + to;
}

struct MergeColumns {
  std::string decl;     // ", merge_value_0, ..." for a column list
  std::string values;   // ", <value on b>, ..." in the same order
  std::string grouped;  // ", rows.merge_value_0, ..."
  bool need_row = false;
};

MergeColumns merge_columns(const EdgeMergeSetPlan& plan, const std::string& alias) {
  MergeColumns out;
  for (size_t i = 0; i < plan.merge.size(); ++i) {
    out.decl += fmt::format(", merge_value_{}", i);
    out.values += ", " + value_spec_sql(plan.merge[i].second);
    out.grouped += fmt::format(", {}.merge_value_{}", alias, i);
    out.need_row = out.need_row || row_dependent(plan.merge[i].second);
  }
  return out;
}

// The node of an id field, as the endpoint tables find it: an integer or an
// integral float naming an existing node.
std::string id_node_join(const std::string& alias, const std::string& field) {
  const std::string f = "b." + quote_sql_ident(field);
  return fmt::format("CROSS JOIN node AS {0} ON {0}.id = (CASE WHEN typeof({1}) IN ('integer', 'real') THEN {1} END)\n",
                     alias, f);
}

// (bind row, from node, to node, from group, to group[, merge values]) per
// row and endpoint pair, from the endpoint tables `source` and `target`.
std::string endpoint_pairs_sql(const std::string& src, const std::string& source, const std::string& target,
                               const SetItems& merge) {
  std::string mv;
  bool need_row = false;
  for (const auto& [k, v] : merge) {
    mv += ", " + value_spec_sql(v);
    need_row = need_row || row_dependent(v);
  }
  return fmt::format(
      "SELECT s.__bind_rowid AS __bind_rowid, s.node_id AS from_node, t.node_id AS to_node, s.label_group_id AS "
      "source_label_group_id,\n  t.label_group_id AS target_label_group_id{0}\nFROM {1} AS s\n"
      "CROSS JOIN {2} AS t ON t.__bind_rowid = s.__bind_rowid\n{3}",
      mv, source, target, need_row ? fmt::format("JOIN {} AS b ON b.__rowid = s.__bind_rowid\n", src) : "");
}

// The same pairs of the statement; in the id form from the rows joined to
// node twice, without endpoint tables.
std::string pairs_select(const EdgeMergeSetPlan& plan, const std::string& source, const std::string& target,
                         bool with_merge, bool id_form) {
  const SetItems none;
  const SetItems& merge = with_merge ? plan.merge : none;
  if (!id_form) return endpoint_pairs_sql(plan.src, source, target, merge);
  std::string mv;
  for (const auto& [k, v] : merge) mv += ", " + value_spec_sql(v);
  return fmt::format(
      "SELECT b.__rowid AS __bind_rowid, src.id AS from_node, dst.id AS to_node, src.label_group_id AS "
      "source_label_group_id,\n  dst.label_group_id AS target_label_group_id{0}\nFROM {1} AS b\n{2}{3}",
      mv, plan.src, id_node_join("src", *plan.ends.from.id_field), id_node_join("dst", *plan.ends.to.id_field));
}

std::string endpoint_tables_sql(const EdgeMergeSetPlan& plan, const std::string& source, const std::string& target) {
  if (plan.id_form) return "";
  // Both keyed by (bind row, node): their join then gives the pairs in row
  // order without a sort, however the target's rows were probed.
  return endpoint_table_sql(source, plan.from, plan.src, false, false, true) +
         endpoint_table_sql(target, plan.to, plan.src, true, false, true, plan.target_key_order);
}

// The new relationships of `create` (dense __rn in insertion order) as
// `created`(edge_id, then `columns` of `create`, declared by `decl`), from
// the id range their INSERT has just allocated.
std::string created_from_ids_sql(const std::string& create, const std::string& created,
                                 const std::vector<std::string>& columns, const std::string& decl) {
  std::string picked;
  for (const std::string& c : columns) picked += ", c." + c;
  return fmt::format(
      "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, {2}) WITHOUT ROWID;\n"
      "INSERT INTO {0}(edge_id, {3})\n"
      "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {1}) AS __count)\n"
      "SELECT (__base.__last_id - __base.__count) + c.__rn{4}\nFROM {1} AS c CROSS JOIN __base\n"
      "WHERE __base.__count > 0;\n",
      created, create, decl, fmt::join(columns, ", "), picked);
}

// The new relationships of `create` (dense __rn in insertion order) read
// with their ids, without a table of them: the INSERT allocated the ids
// first_edge_id, first_edge_id + 1, ... in __rn order, and `kFirstId` holds
// first_edge_id, captured by `capture_first_id_sql` right after that INSERT
// (before another statement changes the counters). Read in __rn order, the
// ids ascend.
std::string created_rows_sql(const std::string& create) {
  return fmt::format("(SELECT f.first_edge_id + c.__rn - 1 AS edge_id, c.* FROM {0} AS c CROSS JOIN {1} AS f)",
                     create, kFirstId);
}

std::string first_id_table_sql() {
  return fmt::format("CREATE TEMP TABLE {0}(first_edge_id INTEGER NOT NULL);\n", kFirstId);
}

std::string capture_first_id_sql() {
  return fmt::format("INSERT INTO {0}(first_edge_id) SELECT last_insert_rowid() - changes() + 1;\n", kFirstId);
}

// Values written onto relationships the batch has just created: each item is
// (key id, value SQL, read from the row at the relationship's last bind row).
struct NewValue {
  int64_t key_id;
  std::string value;
  bool from_row;
  bool constant = false;  // one value for every relationship
};

// The new relationships of `create` counted once per pair of label groups
// into `kPairGroups`, and added to the scope statistics from there.
std::string pair_groups_sql(const std::string& create, int64_t type_id) {
  return drop_tables_sql({kPairGroups}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL,\n"
             "  n INTEGER NOT NULL);\n"
             "INSERT INTO {0}(source_label_group_id, target_label_group_id, n)\n"
             "SELECT g.sg, g.tg, g.n FROM (\n{1}\n) AS g;\n"
             "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count)\n"
             "SELECT {2}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), SUM(g.n)\n"
             "FROM {0} AS g\n"
             "LEFT JOIN label_group_member AS sl ON sl.group_id = g.source_label_group_id\n"
             "LEFT JOIN label_group_member AS tl ON tl.group_id = g.target_label_group_id\n"
             "WHERE true\nGROUP BY 2, 3\n"
             "ON CONFLICT(type_id, source_label_id, target_label_id) DO UPDATE\n"
             "  SET owner_count = owner_count + excluded.owner_count;\n",
             kPairGroups, label_group_pair_counts_sql(create), type_id);
}

// `created` has edge_id, __rn (ascending with it), the label groups and
// last_bind_rowid; every non-null value goes into edge_property and the
// statistics. The relationships are new and each key is written once, so
// the values go in straight from `created`, read in id order, one pass per
// value: no table of the values and no sort. A constant is counted from the
// pairs of label groups (`kPairGroups`, pair_groups_sql).
std::string new_values_sql(const std::vector<NewValue>& values, const std::string& created, const std::string& src,
                           int64_t type_id) {
  std::string sql;
  for (const NewValue& v : values) {
    const std::string row = v.from_row ? fmt::format("JOIN {} AS b ON b.__rowid = c.last_bind_rowid\n", src) : "";
    sql += fmt::format(
        "INSERT INTO edge_property(edge_id, key_id, value)\n"
        "SELECT edge_id, {0}, value FROM (\n  SELECT c.edge_id AS edge_id, {1} AS value\n  FROM {2} AS c\n{3}"
        "  ORDER BY c.__rn\n)\nWHERE value IS NOT NULL;\n",
        v.key_id, v.value, created, row);
    if (!v.constant) {
      sql += edge_property_add_sql(
          fmt::format("(SELECT c.source_label_group_id AS source_label_group_id, c.target_label_group_id AS "
                      "target_label_group_id, {0} AS key_id, {1} AS value\nFROM {2} AS c\n{3})",
                      v.key_id, v.value, created, row),
          type_id);
      continue;
    }
    sql += fmt::format(
        "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, storage_class, tag, "
        "present_count)\n"
        "SELECT {0}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), {1}, typeof({2}), {4}, SUM(g.n)\n"
        "FROM {3} AS g\n"
        "LEFT JOIN label_group_member AS sl ON sl.group_id = g.source_label_group_id\n"
        "LEFT JOIN label_group_member AS tl ON tl.group_id = g.target_label_group_id\n"
        "WHERE {2} IS NOT NULL\nGROUP BY 2, 3\n"
        "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) DO UPDATE\n"
        "  SET present_count = present_count + excluded.present_count;\n",
        type_id, v.key_id, v.value, kPairGroups, graph_shape_tag_sql(v.value));
  }
  return sql;
}

std::vector<NewValue> set_values_of(const EdgeMergeSetPlan& plan) {
  std::vector<NewValue> out;
  for (size_t i = 0; i < plan.sets.size(); ++i)
    out.push_back({plan.set_key_ids[i], value_spec_sql(plan.sets[i].second), row_dependent(plan.sets[i].second),
                   !row_dependent(plan.sets[i].second)});
  return out;
}

// The merge batch over `pairs`, a SELECT of (__bind_rowid, from_node,
// to_node, source_label_group_id, target_label_group_id, merge values) per
// row and endpoint pair; `swapped` orders a row's pairs by the target first.
EdgeMergeBatch edge_merge_batch_over(const std::string& src, const std::string& pairs, int64_t type_id, bool swapped,
                                     const SetItems& merge_props, const std::vector<int64_t>& merge_key_ids,
                                     const SetItems& sets, const std::vector<int64_t>& set_key_ids) {
  std::string mv_decl, mv_group;
  for (size_t i = 0; i < merge_props.size(); ++i) {
    mv_decl += fmt::format(", merge_value_{}", i);
    mv_group += fmt::format(", rows.merge_value_{}", i);
  }
  EdgeMergeBatch out;
  out.rows_table = kRows;
  out.rows = drop_tables_sql({kRows, kCreate, kCreated, kEdgeRows, kEdgeMap, kLatest}) +
             fmt::format(
                 "CREATE TEMP TABLE {0}(__bind_rowid INTEGER NOT NULL, from_node INTEGER NOT NULL, to_node INTEGER NOT "
                 "NULL,\n  source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL{1});\n"
                 "INSERT INTO {0}(__bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id{1})\n"
                 "{2};\nCREATE INDEX temp.{0}_pair ON {0}(from_node, to_node, __bind_rowid);\n",
                 kRows, mv_decl, pairs) +
             merge_values_as_first_sql(kRows, merge_props);
  for (size_t i = 0; i < merge_props.size(); ++i)
    out.merge_columns.emplace_back(merge_props[i].first, fmt::format("b.merge_value_{}", i));

  std::string existing_props, edge_props;
  for (size_t i = 0; i < merge_props.size(); ++i) {
    existing_props += fmt::format(
        "\n    JOIN edge_property AS existing_merge_prop_{0} INDEXED BY sqlite_autoindex_edge_property_1\n"
        "      ON existing_merge_prop_{0}.edge_id = existing.id\n     AND existing_merge_prop_{0}.key_id = {1}\n"
        "     AND {2}",
        i, merge_key_ids[i],
        same_value_sql(fmt::format("existing_merge_prop_{}.value", i), fmt::format("rows.merge_value_{}", i)));
    edge_props += fmt::format(
        "\nJOIN edge_property AS edge_merge_prop_{0} INDEXED BY sqlite_autoindex_edge_property_1\n"
        "  ON edge_merge_prop_{0}.edge_id = edge.id\n AND edge_merge_prop_{0}.key_id = {1}\n AND {2}",
        i, merge_key_ids[i],
        same_value_sql(fmt::format("edge_merge_prop_{}.value", i), fmt::format("rows.merge_value_{}", i)));
  }
  std::string sql = fmt::format(
      "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, first_bind_rowid INTEGER NOT NULL,\n"
      "  from_node INTEGER NOT NULL, to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
      "  target_label_group_id INTEGER NOT NULL{1}) WITHOUT ROWID;\n"
      "INSERT INTO {0}(__rn, first_bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id{1})\n"
      "-- The lone MIN() makes the other columns those of the first row naming the\n"
      "-- relationship: its merge values are the ones stored (1 and 1.0 group together).\n"
      "SELECT ROW_NUMBER() OVER (ORDER BY MIN(rows.__bind_rowid), {2}{3}), MIN(rows.__bind_rowid),\n"
      "  rows.from_node, rows.to_node, rows.source_label_group_id, rows.target_label_group_id{3}\n"
      "FROM {4} AS rows\n"
      "WHERE NOT EXISTS (\n    SELECT 1\n    FROM edge AS existing INDEXED BY idx_edge_from_type_to_id{5}\n"
      "    WHERE existing.from_node = rows.from_node AND existing.type_id = {6} AND existing.to_node = rows.to_node)\n"
      "GROUP BY rows.from_node, rows.to_node, rows.source_label_group_id, rows.target_label_group_id{3};\n"
      "INSERT INTO edge(from_node, to_node, type_id)\nSELECT from_node, to_node, {6} FROM {0} ORDER BY __rn;\n",
      kCreate, mv_decl, swapped ? "rows.to_node, rows.from_node" : "rows.from_node, rows.to_node", mv_group, kRows,
      existing_props, type_id);
  std::string decl = "source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL";
  std::vector<std::string> cols{"source_label_group_id", "target_label_group_id"};
  for (size_t i = 0; i < merge_props.size(); ++i) {
    decl += fmt::format(", merge_value_{}", i);
    cols.push_back(fmt::format("merge_value_{}", i));
  }
  sql += created_from_ids_sql(kCreate, kCreated, cols, decl);
  sql += edge_scope_add_sql(kCreated, type_id);
  // The merge values of the new relationships, one identity table per
  // property (the value is the created table's column, read without a row).
  for (size_t i = 0; i < merge_props.size(); ++i) {
    const SetItems identity{{merge_props[i].first, ValueSpec{ValueSpec::Constant{fmt::format("c.merge_value_{}", i)}}}};
    sql += new_edge_props_sql(identity, {merge_key_ids[i]}, kCreated, src, fmt::format("{}_identity_{}", kPrefix, i),
                              type_id);
  }
  if (!sets.empty()) {
    const std::string select = fmt::format(
        "SELECT rows.__bind_rowid, edge.id, rows.source_label_group_id, rows.target_label_group_id\n"
        "FROM {0} AS rows\n"
        "CROSS JOIN edge AS edge INDEXED BY idx_edge_from_type_to_id\n"
        "  ON edge.from_node = rows.from_node AND edge.type_id = {1} AND edge.to_node = rows.to_node{2}",
        kRows, type_id, edge_props);
    sql += edge_rows_sql(kEdgeRows, kEdgeMap, kLatest, select, sets);
    sql += edge_set_batch_sql(sets, set_key_ids, type_id, kEdgeMap, kLatest, kEdgeRows, src, kFinal);
  }
  sql += drop_tables_sql({kLatest, kEdgeMap, kEdgeRows, kCreated, kCreate, kRows});
  out.rest = std::move(sql);
  return out;
}

// ---- batches ----

// One batch: `head`, then (when set) the check that fails on a null merge
// value, then `tail`.
struct Batch {
  std::string head;
  std::optional<std::string> null_check;
  std::string tail;
};

std::optional<std::string> null_check_sql(const EdgeMergeSetPlan& plan, const std::string& rows) {
  if (plan.merge.empty() || plan.facts.non_null) return std::nullopt;
  std::string which = "CASE", any;
  for (size_t i = 0; i < plan.merge.size(); ++i) {
    const std::string col = fmt::format("b.merge_value_{}", i);
    which += fmt::format(" WHEN {} IS NULL THEN {}", col,
                         quote_sql_string(fmt::format("MERGE cannot use a null value for property '{}'",
                                                      plan.merge[i].first)));
    any += fmt::format("{}{} IS NULL", any.empty() ? "" : " OR ", col);
  }
  return fmt::format("SELECT {} END FROM {} AS b WHERE {} LIMIT 1", which, rows, any);
}

// Rows may name stored relationships: each row's pairs (with merge values)
// are looked up; the missing ones are created once each in the order of the
// first row naming them; every row then reaches its relationships, new and
// old, for the SET items. Without merge properties this is the pairs batch
// with its existence test.
Batch identity_batch(const EdgeMergeSetPlan& plan) {
  const EdgeMergeBatch parts =
      edge_merge_batch_over(plan.src, pairs_select(plan, kSource, kTarget, true, plan.id_form), plan.type_id,
                            plan.ends.swapped, plan.merge, plan.merge_key_ids, plan.sets, plan.set_key_ids);
  Batch out;
  out.head = endpoint_tables_sql(plan, kSource, kTarget) + parts.rows;
  out.null_check = null_check_sql(plan, parts.rows_table);
  out.tail = parts.rest + drop_tables_sql({kSource, kTarget}) + row_source_cleanup_sql(plan.ends.src);
  return out;
}

// No row can name a stored relationship: every distinct (pair, merge values)
// is new. Merge values known distinct make every row its own relationship.
Batch new_relationship_batch(const EdgeMergeSetPlan& plan) {
  const int64_t type_id = plan.type_id;
  const MergeColumns mc = merge_columns(plan, "rows");
  const bool straight = plan.facts.distinct && plan.facts.non_null;
  Batch out;
  out.head = drop_tables_sql({kNewSource, kNewTarget, kNewRows, kNewCreate, kNewCreated, kFirstId}) +
             first_id_table_sql();
  out.head += endpoint_table_sql(kNewSource, plan.from, plan.src, false) +
              endpoint_table_sql(kNewTarget, plan.to, plan.src, true, false, true, plan.target_key_order);
  std::string create_fill;
  const std::string create_cols = fmt::format(
      "__rn, first_bind_rowid, last_bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id{}",
      mc.decl);
  if (straight) {
    create_fill = fmt::format(
        "INSERT INTO {0}({1})\n"
        "SELECT ROW_NUMBER() OVER (ORDER BY s.__bind_rowid, {2}), s.__bind_rowid, s.__bind_rowid, s.node_id, "
        "t.node_id,\n  s.label_group_id, t.label_group_id{3}\nFROM {4} AS s\n"
        "CROSS JOIN {5} AS t ON t.__bind_rowid = s.__bind_rowid\n{6};\n",
        kNewCreate, create_cols, pair_order(plan, "s.node_id", "t.node_id"), mc.values, kNewSource, kNewTarget,
        mc.need_row ? fmt::format("JOIN {} AS b ON b.__rowid = s.__bind_rowid", plan.src) : "");
  } else {
    out.head += fmt::format(
        "CREATE TEMP TABLE {0}(__bind_rowid INTEGER NOT NULL, from_node INTEGER NOT NULL, to_node INTEGER NOT NULL,\n"
        "  source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL{1});\n"
        "INSERT INTO {0}(__bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id{1})\n{2};\n",
        kNewRows, mc.decl, pairs_select(plan, kNewSource, kNewTarget, true, false));
    out.null_check = null_check_sql(plan, kNewRows);
    if (!plan.facts.distinct) out.head += merge_values_as_first_sql(kNewRows, plan.merge);
    if (plan.facts.distinct) {
      create_fill = fmt::format(
          "INSERT INTO {0}({1})\n"
          "SELECT ROW_NUMBER() OVER (ORDER BY rows.__bind_rowid, {2}{3}), rows.__bind_rowid, rows.__bind_rowid,\n"
          "  rows.from_node, rows.to_node, rows.source_label_group_id, rows.target_label_group_id{3}\n"
          "FROM {4} AS rows;\n",
          kNewCreate, create_cols, pair_order(plan, "rows.from_node", "rows.to_node"), mc.grouped, kNewRows);
    } else {
      // One relationship per pair and merge values, holding the values of the
      // first row naming it (1 and 1.0 are one value).
      const std::string group = "rows.from_node, rows.to_node, rows.source_label_group_id, rows.target_label_group_id" +
                                mc.grouped;
      create_fill = fmt::format(
          "INSERT INTO {0}({1})\n"
          "SELECT ROW_NUMBER() OVER (ORDER BY first_bind_rowid, {2}{3}), first_bind_rowid, last_bind_rowid,\n"
          "  from_node, to_node, source_label_group_id, target_label_group_id{3}\n"
          "FROM (\n  SELECT rows.*, MIN(rows.__bind_rowid) OVER __pair AS first_bind_rowid,\n"
          "    MAX(rows.__bind_rowid) OVER __pair AS last_bind_rowid,\n"
          "    ROW_NUMBER() OVER (__pair ORDER BY rows.__bind_rowid) AS __pos\n"
          "  FROM {4} AS rows\n  WINDOW __pair AS (PARTITION BY {5})\n) AS rows\nWHERE __pos = 1;\n",
          kNewCreate, create_cols, pair_order(plan, "from_node", "to_node"), [&] {
            std::string cols;
            for (size_t i = 0; i < plan.merge.size(); ++i) cols += fmt::format(", merge_value_{}", i);
            return cols;
          }(),
          kNewRows, group);
    }
  }
  std::string sql = fmt::format(
      "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, first_bind_rowid INTEGER NOT NULL, last_bind_rowid INTEGER NOT "
      "NULL,\n  from_node INTEGER NOT NULL, to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
      "  target_label_group_id INTEGER NOT NULL{1}) WITHOUT ROWID;\n{2}"
      "INSERT INTO edge(from_node, to_node, type_id)\nSELECT from_node, to_node, {3} FROM {0} ORDER BY __rn;\n",
      kNewCreate, mc.decl, create_fill, type_id) + capture_first_id_sql();
  std::string decl =
      "from_node INTEGER NOT NULL, to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL, "
      "target_label_group_id INTEGER NOT NULL, last_bind_rowid INTEGER NOT NULL";
  std::vector<std::string> cols{"from_node", "to_node", "source_label_group_id", "target_label_group_id",
                                "last_bind_rowid"};
  std::vector<NewValue> values;
  for (size_t i = 0; i < plan.merge.size(); ++i) {
    decl += fmt::format(", merge_value_{}", i);
    cols.push_back(fmt::format("merge_value_{}", i));
    values.push_back({plan.merge_key_ids[i], fmt::format("c.merge_value_{}", i), false});
  }
  sql += pair_groups_sql(kNewCreate, type_id);
  for (NewValue& v : set_values_of(plan)) values.push_back(std::move(v));
  sql += new_values_sql(values, created_rows_sql(kNewCreate), plan.src, type_id);
  sql += drop_tables_sql({kNewSource, kNewTarget, kNewRows, kNewCreate, kFirstId, kPairGroups});
  sql += row_source_cleanup_sql(plan.ends.src);
  out.tail = std::move(sql);
  return out;
}

// No merge properties and no relationship of the type stored: one new
// relationship per distinct pair, in the order of the first row naming it.
// SET keys distinct: each value comes straight from the pair's last row;
// else the items run in order over the new relationships.
Batch fresh_pairs_batch(const EdgeMergeSetPlan& plan, bool distinct_sets) {
  const int64_t type_id = plan.type_id;
  Batch out;
  std::string sql =
      drop_tables_sql({kSource, kTarget, kCreate, kCreated, kEdgeMap, kLatest, kFirstId}) + first_id_table_sql();
  sql += endpoint_tables_sql(plan, kSource, kTarget);
  // The pairs in row order, each new pair numbered as it first comes (the
  // rowid counts up from 1 in an emptied table) and a repeated pair taking
  // the later row as its last: one pass over the pairs, without grouping
  // and then numbering them. A node has one label group, so the two nodes
  // alone tell pairs apart.
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, first_bind_rowid INTEGER NOT NULL, last_bind_rowid INTEGER NOT "
      "NULL,\n  from_node INTEGER NOT NULL, to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
      "  target_label_group_id INTEGER NOT NULL, UNIQUE(from_node, to_node));\n"
      "INSERT INTO {0}(first_bind_rowid, last_bind_rowid, from_node, to_node, source_label_group_id, "
      "target_label_group_id)\n"
      "SELECT p.__bind_rowid, p.__bind_rowid, p.from_node, p.to_node, p.source_label_group_id, p.target_label_group_id\n"
      "FROM (\n{2}) AS p\nWHERE true\nORDER BY p.__bind_rowid, {1}\n"
      "ON CONFLICT(from_node, to_node) DO UPDATE\n"
      "  SET last_bind_rowid = excluded.last_bind_rowid;\n"
      "INSERT INTO edge(from_node, to_node, type_id)\nSELECT from_node, to_node, {3} FROM {0} ORDER BY __rn;\n",
      kCreate, pair_order(plan, "p.from_node", "p.to_node"), pairs_select(plan, kSource, kTarget, false, plan.id_form), type_id);
  sql += capture_first_id_sql();
  // The new relationships by id, in the order they were made.
  const std::string created = created_rows_sql(kCreate);
  sql += pair_groups_sql(kCreate, type_id);
  if (distinct_sets) {
    sql += new_values_sql(set_values_of(plan), created, plan.src, type_id);
  } else {
    bool any_row = false;
    for (const auto& [k, v] : plan.sets) any_row = any_row || row_dependent(v);
    sql += fmt::format(
        "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, source_label_group_id INTEGER NOT NULL,\n"
        "  target_label_group_id INTEGER NOT NULL) WITHOUT ROWID;\n"
        "INSERT INTO {0}(edge_id, source_label_group_id, target_label_group_id)\n"
        "SELECT edge_id, source_label_group_id, target_label_group_id FROM {1};\n",
        kEdgeMap, created);
    if (any_row)
      sql += fmt::format(
          "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, __bind_rowid INTEGER NOT NULL) WITHOUT ROWID;\n"
          "INSERT INTO {0}(edge_id, __bind_rowid)\nSELECT edge_id, last_bind_rowid FROM {1};\n",
          kLatest, created);
    sql += edge_set_batch_sql(plan.sets, plan.set_key_ids, type_id, kEdgeMap, kLatest, kLatest, plan.src, kFinal);
  }
  sql += drop_tables_sql({kLatest, kEdgeMap, kFirstId, kPairGroups, kCreate, kSource, kTarget});
  sql += row_source_cleanup_sql(plan.ends.src);
  out.head = std::move(sql);
  return out;
}

Status<std::string> run_batch(sqlite3* db, const Batch& batch) {
  DALQ_TRY(execute_kept_batch(db, batch.head));
  if (batch.null_check) DALQ_TRY(fail_on_first_row_step(*batch.null_check)(db));
  if (!batch.tail.empty()) DALQ_TRY(execute_kept_batch(db, batch.tail));
  return Unit{};
}

// The one answer of a probe: 1 or 0.
Result<bool, std::string> probe(sqlite3* db, const std::string& sql) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return sqlite3_column_int64(stmt.get(), 0) != 0;
}

// The full-equality text index over relationship values of the key, if one
// is registered.
Result<std::optional<std::string>, std::string> text_index_of(sqlite3* db, int64_t key_id) {
  if (!DALQ_TRY(any_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'dalq_index_meta'")))
    return std::optional<std::string>{};
  auto stmt = DALQ_TRY(
      prepare_statement_sql(db, "SELECT index_name FROM dalq_index_meta WHERE kind = 'ep_txt_full_eq' AND key_id = ?1"));
  sqlite3_bind_int64(stmt.get(), 1, key_id);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  const unsigned char* name = sqlite3_column_text(stmt.get(), 0);
  if (name == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>{reinterpret_cast<const char*>(name)};
}

// The batches a statement may need, made once when it is planned; the step
// picks one from what the store holds when it runs.
struct EdgeMergeSetBatches {
  std::shared_ptr<const EdgeMergeSetPlan> plan;
  std::optional<Batch> identity, fresh;  // fresh: the new-relationship or the fresh-pairs batch
  bool fresh_needs_no_edges = true;      // else fresh also serves when the text probe finds no stored value
};

Status<std::string> pick_and_run_batch(sqlite3* db, const EdgeMergeSetBatches& b) {
  const EdgeMergeSetPlan& plan = *b.plan;
  if (!b.fresh) return run_batch(db, *b.identity);
  const bool has_edges =
      DALQ_TRY(any_row(db, fmt::format("SELECT 1 FROM edge WHERE type_id = {} LIMIT 1", plan.type_id)));
  if (!has_edges) return run_batch(db, *b.fresh);
  if (b.fresh_needs_no_edges) return run_batch(db, *b.identity);
  // One text merge value under a key with a full-equality text index: when
  // every row's value is a text and none is stored on a relationship of the
  // type, no row can meet a stored relationship.
  const auto index = DALQ_TRY(text_index_of(db, plan.merge_key_ids.front()));
  if (!index) return run_batch(db, *b.identity);
  const std::string value = value_spec_sql(plan.merge.front().second);
  if (!plan.facts.all_text &&
      DALQ_TRY(probe(db, fmt::format("\nSELECT EXISTS(\n  SELECT 1\n  FROM {0} AS b\n  WHERE {1} IS NOT NULL\n"
                                     "    AND typeof({1}) != 'text'\n  LIMIT 1\n);\n",
                                     plan.src, value))))
    return run_batch(db, *b.identity);
  const bool stored = DALQ_TRY(probe(
      db, fmt::format("\nSELECT EXISTS(\n  SELECT 1\n  FROM {0} AS b\n  CROSS JOIN edge_property AS ep INDEXED BY {1}\n"
                      "  JOIN edge AS edge ON edge.id = ep.edge_id\n  WHERE {2} IS NOT NULL\n    AND ep.key_id = {3}\n"
                      "    AND typeof(ep.value) = 'text'\n    AND ep.value = {2}\n    AND edge.type_id = {4}\n"
                      "  LIMIT 1\n);\n",
                      plan.src, quote_sql_ident(*index), value, plan.merge_key_ids.front(), plan.type_id)));
  return run_batch(db, stored ? *b.identity : *b.fresh);
}

bool has_keep_existing(const SetItems& sets) {
  for (const auto& [k, v] : sets)
    if (std::holds_alternative<ValueSpec::KeepExisting>(v.v)) return true;
  return false;
}

EdgeMergeSetBatches batches_of(std::shared_ptr<const EdgeMergeSetPlan> plan) {
  EdgeMergeSetBatches out;
  out.plan = plan;
  out.identity = identity_batch(*plan);
  const bool distinct_sets = distinct_keys(plan->sets);
  // A keep-existing value of a relationship several rows reach comes from the
  // first of them with a value: only the general batches rank the rows so.
  const bool keep = has_keep_existing(plan->sets);
  if (plan->merge.empty()) {
    if (!keep) out.fresh = fresh_pairs_batch(*plan, distinct_sets);
    return out;
  }
  if (!distinct_keys(plan->merge, plan->sets)) return out;
  if (keep && !plan->facts.distinct) return out;
  out.fresh = new_relationship_batch(*plan);
  const auto* field = std::get_if<ValueSpec::RowField>(&plan->merge.front().second.v);
  out.fresh_needs_no_edges = plan->merge.size() != 1 || field == nullptr;
  return out;
}

}  // namespace

EdgeMergeBatch edge_merge_batch_sql(const std::string& src, const std::string& source_endpoint,
                                    const std::string& target_endpoint, int64_t type_id, bool swapped,
                                    const SetItems& merge_props, const std::vector<int64_t>& merge_key_ids,
                                    const SetItems& sets, const std::vector<int64_t>& set_key_ids) {
  return edge_merge_batch_over(src, endpoint_pairs_sql(src, source_endpoint, target_endpoint, merge_props), type_id,
                               swapped, merge_props, merge_key_ids, sets, set_key_ids);
}

FastPathOutcome plan_bulk_edge_merge_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_merge(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(shape->merge_props, shape->sets), false));
  auto plan = std::make_shared<EdgeMergeSetPlan>();
  plan->ends = std::move(shape->ends);
  const EdgeEnds& ends = plan->ends;
  const bool can_match =
      DALQ_TRY(resolve_endpoint(db, ends.from, plan->from)) && DALQ_TRY(resolve_endpoint(db, ends.to, plan->to));
  if (!can_match) return std::optional<Program>{empty_write_program(ends.src)};
  plan->type_id = type;
  plan->merge = shape->merge_props;
  plan->sets = shape->sets;
  plan->merge_key_ids = key_ids_of(keys, plan->merge);
  plan->set_key_ids = key_ids_of(keys, plan->sets);
  plan->src = row_table_sql(ends.src);
  plan->id_form = ends.from.id_field.has_value() && ends.to.id_field.has_value();
  plan->facts = merge_facts_of(ends.src, plan->merge);
  plan->target_key_order = !plan->id_form && far_ends_in_key_order(db, ends.src);
  std::set<std::string> fields;
  collect_endpoint_fields(ends.from, fields);
  collect_endpoint_fields(ends.to, fields);
  for (const auto* list : {&plan->merge, &plan->sets})
    for (const auto& [k, v] : *list) collect_fields(v, fields);
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, ends.src, fields);
  EdgeMergeSetBatches batches = batches_of(plan);
  p.emplace_back(op::NativeStep{[batches = std::move(batches)](sqlite3* db) -> Status<std::string> {
    return pick_and_run_batch(db, batches);
  }});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

}  // namespace dalq::bulk_write_parts
