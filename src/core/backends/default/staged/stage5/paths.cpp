/*
 * Builds SQLite text for path values; the SQL runs elsewhere. A variable-length path is unpacked
 * from its '|'-separated relationship ids by one recursive CTE, and a second CTE walks the edge
 * table from the start node to recover the nodes in between. A named path is read from its own
 * table by row number, in idx order. The functions at the end choose between the two sources,
 * trying the variable-length form first. The named forms for the current row read b."__rn", so the
 * enclosing query must give the binds rows the alias b.
 */
#include "core/backends/default/staged/stage5/paths.h"

#include <fmt/format.h>

#include "types/sql_quote.h"

namespace dalq {

namespace {

// Peels one id off the text per recursion step, after dropping the first character. '|12|7|'
// starts as ord 0 with rest '12|7|', then gives (1, 12, '7|') and (2, 7, ''), where the empty rest
// stops it. An id counts only when a '|' follows it. Row 0 carries no relationship, which is why
// readers of __split filter on ord > 0 or join on rel_id.
std::string split_cte(std::string_view e) {
  return fmt::format(
      "\n__split(ord, rel_id, rest) AS (\n  SELECT\n    0 AS ord,\n    NULL AS rel_id,\n    CASE\n      WHEN ({0}) IS "
      "NULL THEN ''\n      ELSE substr(CAST(({0}) AS TEXT), 2)\n    END AS rest\n  UNION ALL\n  SELECT\n    ord + 1 "
      "AS ord,\n    CAST(substr(rest, 1, instr(rest, '|') - 1) AS INTEGER) AS rel_id,\n    substr(rest, instr(rest, "
      "'|') + 1) AS rest\n  FROM __split\n  WHERE rest <> '' AND instr(rest, '|') > 0\n)\n",
      e);
}

// Follows the ids of __split one ord at a time, so split_cte must stand before it in the same
// WITH. Each step moves to the end of the edge that is not the current node, which lets one path
// cross edges in either direction; a self-loop stays where it is. The direction decides only when
// the current node is neither end of the edge. A relationship id without an edge row ends the walk
// there.
std::string walk_cte(std::string_view s, uint8_t direction) {
  return fmt::format(
      "\n__walk(ord, node_id) AS (\n  SELECT 0 AS ord, ({0}) AS node_id\n  UNION ALL\n  SELECT\n    s.ord AS ord,\n "
      "   CASE\n      WHEN e.from_node = w.node_id THEN e.to_node\n      WHEN e.to_node = w.node_id THEN "
      "e.from_node\n      ELSE {1}\n    END AS node_id\n  FROM __walk w\n  JOIN __split s ON s.ord = w.ord + 1\n  "
      "JOIN edge e ON e.id = s.rel_id\n)\n",
      s, direction == 0 ? "e.from_node" : "e.to_node");
}

std::string start_ref(const Stage5VarlenPath& p) { return binds_column_ref(p.start_column); }
std::string epath_ref(const Stage5VarlenPath& p) { return binds_column_ref(p.epath_column); }

// Both columns are needed to rebuild a path, so a NULL in either one makes the whole value NULL
// instead of an empty array.
std::string guard_both(const Stage5VarlenPath& p, std::string_view value) {
  return fmt::format("\nCASE\n  WHEN ({0}) IS NULL OR ({1}) IS NULL THEN NULL\n  ELSE {2}\nEND\n", start_ref(p),
                     epath_ref(p), value);
}

// The aggregates below return a row even when nothing matches, so a missing path would look like
// an empty array. This test keeps the two apart.
std::string guard_exists(std::string_view table, std::string_view row, std::string_view value) {
  return fmt::format("\nCASE\n  WHEN NOT ({0}) THEN NULL\n  ELSE {1}\nEND\n", named_path_exists_sql(table, row),
                     value);
}

}  // namespace

// Interleaves nodes and relationships through a computed position: node ord n goes to 2n,
// relationship ord n to 2n - 1. With two relationships the nodes take 0, 2, 4 and the
// relationships 1, 3. The json() call makes each element a nested object rather than a quoted
// string.
std::string varlen_path_json_sql(const Stage5VarlenPath& p) {
  const std::string arr = fmt::format(
      "\n(\n  WITH RECURSIVE {0},\n  {1}\n  SELECT COALESCE(json_group_array(json(elem)), json_array())\n  FROM (\n   "
      " SELECT\n      w.\"ord\" * 2 AS idx,\n      {2} AS elem\n    FROM __walk w\n    WHERE w.\"node_id\" IS NOT "
      "NULL\n    UNION ALL\n    SELECT\n      s.\"ord\" * 2 - 1 AS idx,\n      {3} AS elem\n    FROM __split s\n    "
      "JOIN edge e ON e.id = s.rel_id\n    WHERE s.\"ord\" > 0\n    ORDER BY idx\n  )\n)\n",
      split_cte(epath_ref(p)), walk_cte(start_ref(p), p.direction),
      entity_element_json_sql(EntityKind5::Node, "w.\"node_id\""), entity_element_json_sql(EntityKind5::Relationship, "e.\"id\""));
  return guard_both(p, tagged_blob_sql(0x35, arr));
}

std::string varlen_path_nodes_sql(const Stage5VarlenPath& p) {
  const std::string arr = fmt::format(
      "\n(\n  WITH RECURSIVE {0},\n  {1}\n  SELECT COALESCE(json_group_array(json(nj)), json_array())\n  FROM (\n    "
      "SELECT {2} AS nj\n    FROM __walk w\n    WHERE w.\"node_id\" IS NOT NULL\n    ORDER BY w.\"ord\"\n  )\n)\n",
      split_cte(epath_ref(p)), walk_cte(start_ref(p), p.direction),
      entity_element_json_sql(EntityKind5::Node, "w.\"node_id\""));
  return guard_both(p, json_value_blob_sql(arr));
}

// Needs no walk, since the ids alone lead to the edge rows; the start column is therefore not
// tested for NULL here.
std::string varlen_path_relationships_sql(const Stage5VarlenPath& p) {
  const std::string arr = fmt::format(
      "\n(\n  WITH RECURSIVE {0}\n  SELECT COALESCE(json_group_array(json(rj)), json_array())\n  FROM (\n    SELECT "
      "{1} AS rj\n    FROM __split s\n    JOIN edge e ON e.id = s.rel_id\n    WHERE s.\"ord\" > 0\n    ORDER BY "
      "s.\"ord\"\n  )\n)\n",
      split_cte(epath_ref(p)), entity_element_json_sql(EntityKind5::Relationship, "e.\"id\""));
  return fmt::format("\nCASE\n  WHEN ({0}) IS NULL THEN NULL\n  ELSE {1}\nEND\n", epath_ref(p),
                     json_value_blob_sql(arr));
}

// Counts the '|' characters and subtracts one, without touching the edge table: '|12|7|' has
// three, so the length is 2. This relies on one '|' before the first id and one after each id, the
// form split_cte reads.
std::string varlen_path_length_sql(const Stage5VarlenPath& p) {
  return fmt::format(
      "\nCASE\n  WHEN ({0}) IS NULL THEN NULL\n  ELSE (length(CAST(({0}) AS TEXT)) - length(replace(CAST(({0}) AS "
      "TEXT), '|', '')) - 1)\nEND\n",
      epath_ref(p));
}

std::string path_table_name(uint32_t path_var) { return quote_sql_ident(fmt::format("__path_{}", path_var)); }

// Drops the first byte of the blob and reads the rest as text up to the colon, so payload '3:17'
// gives 3. Without a colon the whole payload is the id.
std::string path_reference_id_sql(std::string_view x) {
  const std::string p = fmt::format("CAST(substr(({0}), 2) AS TEXT)", x);
  return fmt::format(
      "CAST((CASE WHEN instr({0}, ':') > 0 THEN substr({0}, 1, instr({0}, ':') - 1) ELSE {0} END) AS INTEGER)", p);
}

// The part after the colon, so payload '3:17' gives row 17, while '3' falls back to the row SQL
// passed in.
std::string path_reference_row_sql(std::string_view x, std::string_view row) {
  const std::string p = fmt::format("CAST(substr(({0}), 2) AS TEXT)", x);
  return fmt::format(
      "CAST((CASE WHEN instr({0}, ':') > 0 THEN substr({0}, instr({0}, ':') + 1) ELSE ({1}) END) AS INTEGER)", p, row);
}

// The row SQL is pasted inside a subquery whose table is called p, so it must not use an alias p
// of its own: that name would bind to the path table here. A NULL row matches nothing and counts
// as no path.
std::string named_path_exists_sql(std::string_view table, std::string_view row) {
  return fmt::format("EXISTS (SELECT 1 FROM {0} p WHERE p.\"__rn\" = ({1}))", table, row);
}

// An element row with neither id still takes its place in the array, as a JSON null.
std::string named_path_json_sql(std::string_view table, std::string_view row) {
  const std::string arr = fmt::format(
      "\n(\n  SELECT COALESCE(json_group_array(json(elem)), json_array())\n  FROM (\n    SELECT\n      CASE\n        "
      "WHEN p.\"node_id\" IS NOT NULL THEN {0}\n        WHEN p.\"rel_id\"  IS NOT NULL THEN {1}\n        ELSE "
      "'null'\n      END AS elem\n    FROM {2} p\n    WHERE p.\"__rn\" = ({3})\n    ORDER BY p.\"idx\"\n  )\n)\n",
      entity_element_json_sql(EntityKind5::Node, "p.\"node_id\""), entity_element_json_sql(EntityKind5::Relationship, "p.\"rel_id\""),
      table, row);
  return guard_exists(table, row, tagged_blob_sql(0x35, arr));
}

std::string named_path_nodes_sql(std::string_view table, std::string_view row) {
  const std::string arr = fmt::format(
      "\n(\n  SELECT COALESCE(json_group_array(json(nj)), json_array())\n  FROM (\n    SELECT {0} AS nj\n    FROM {1} "
      "p\n    WHERE p.\"__rn\" = ({2})\n      AND p.\"node_id\" IS NOT NULL\n    ORDER BY p.\"idx\"\n  )\n)\n",
      entity_element_json_sql(EntityKind5::Node, "p.\"node_id\""), table, row);
  return guard_exists(table, row, json_value_blob_sql(arr));
}

std::string named_path_relationships_sql(std::string_view table, std::string_view row) {
  const std::string arr = fmt::format(
      "\n(\n  SELECT COALESCE(json_group_array(json(rj)), json_array())\n  FROM (\n    SELECT {0} AS rj\n    FROM {1} "
      "p\n    WHERE p.\"__rn\" = ({2})\n      AND p.\"rel_id\" IS NOT NULL\n    ORDER BY p.\"idx\"\n  )\n)\n",
      entity_element_json_sql(EntityKind5::Relationship, "p.\"rel_id\""), table, row);
  return guard_exists(table, row, json_value_blob_sql(arr));
}

std::string named_path_length_sql(std::string_view table, std::string_view row) {
  const std::string n = fmt::format(
      "\n(\n  SELECT COUNT(*)\n  FROM {0} p\n  WHERE p.\"__rn\" = ({1})\n    AND p.\"rel_id\" IS NOT NULL\n)\n", table,
      row);
  return fmt::format("\nCASE\n  WHEN NOT ({0}) THEN NULL\n  ELSE ({1})\nEND\n",
                     named_path_exists_sql(table, row), n);
}

// The window spans the whole partition, so the row at idx 0 already holds the full aggregate and
// can stand for its path. The restriction to one row goes inside the inner SELECT, before the
// window is computed.
std::string named_path_part_rows_sql(std::string_view table, PathPart part, std::string_view only_row) {
  const std::string node = entity_element_json_sql(EntityKind5::Node, "p.\"node_id\"");
  const std::string rel = entity_element_json_sql(EntityKind5::Relationship, "p.\"rel_id\"");
  std::string agg;
  switch (part) {
    case PathPart::Value:
      agg = fmt::format(
          "json_group_array(json(CASE\n      WHEN p.\"node_id\" IS NOT NULL THEN {0}\n      WHEN p.\"rel_id\"  IS NOT "
          "NULL THEN {1}\n      ELSE 'null'\n    END))",
          node, rel);
      break;
    case PathPart::Nodes:
      // FILTER leaves the other elements out of the array but keeps their rows. A WHERE could
      // remove the idx 0 row that the outer query selects.
      agg = fmt::format("json_group_array(json({})) FILTER (WHERE p.\"node_id\" IS NOT NULL)", node);
      break;
    case PathPart::Relationships:
      agg = fmt::format("json_group_array(json({})) FILTER (WHERE p.\"rel_id\" IS NOT NULL)", rel);
      break;
    // count() skips NULL, so node elements add nothing.
    case PathPart::Length: agg = "count(p.\"rel_id\")"; break;
  }
  // The window keeps the elements in path order; every path has position 0.
  return fmt::format(
      "  SELECT w.\"__rn\" AS \"__rn\", w.v AS v\n  FROM (\n    SELECT p.\"__rn\" AS \"__rn\", p.\"idx\" AS idx,\n    "
      "{0}\n    OVER (PARTITION BY p.\"__rn\" ORDER BY p.\"idx\" ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
      "FOLLOWING) AS v\n    FROM {1} p{2}\n  ) w\n  WHERE w.idx = 0",
      agg, table, only_row.empty() ? std::string() : fmt::format(" WHERE p.\"__rn\" = ({})", only_row));
}

std::string named_path_part_value_sql(std::string_view column, PathPart part) {
  switch (part) {
    case PathPart::Value: return tagged_blob_sql(0x35, column);
    case PathPart::Nodes:
    case PathPart::Relationships: return json_value_blob_sql(column);
    case PathPart::Length: break;
  }
  return std::string(column);
}

// The named form returns a reference to a joined table, so the caller has to write the joins of
// this registry into the same SELECT. The variable-length form stays inline and adds no join.
std::string path_part_joined_sql(const Stage5Scope& scope, JoinRegistry& joins, uint32_t path_var, PathPart part) {
  if (scope.varlen_path(path_var)) return path_part_sql(scope, path_var, part);
  const std::string alias = joins.row_table(named_path_part_rows_sql(path_table_name(path_var), part));
  return named_path_part_value_sql(alias + ".v", part);
}

std::optional<uint32_t> path_var_id(const Stage5Scope& scope, std::string_view name) {
  if (auto it = scope.path_vars.find(name); it != scope.path_vars.end()) return it->second;
  return std::nullopt;
}

// Has no error for an unknown id: whatever is not variable-length is taken to have a path table.
std::string path_part_sql(const Stage5Scope& scope, uint32_t path_var, PathPart part) {
  if (const Stage5VarlenPath* v = scope.varlen_path(path_var)) {
    switch (part) {
      case PathPart::Value: return varlen_path_json_sql(*v);
      case PathPart::Nodes: return varlen_path_nodes_sql(*v);
      case PathPart::Relationships: return varlen_path_relationships_sql(*v);
      case PathPart::Length: return varlen_path_length_sql(*v);
    }
  }
  const std::string t = path_table_name(path_var);
  switch (part) {
    case PathPart::Value: return named_path_json_sql(t, kCurrentRow);
    case PathPart::Nodes: return named_path_nodes_sql(t);
    case PathPart::Relationships: return named_path_relationships_sql(t);
    case PathPart::Length: break;
  }
  return named_path_length_sql(t);
}

std::optional<std::string> path_value_of_var_sql(const Stage5Scope& scope, std::string_view name,
                                                 std::string_view row) {
  auto it = scope.path_vars.find(name);
  if (it == scope.path_vars.end()) return std::nullopt;
  // The variable-length form reads columns of the current binds row and cannot address another
  // one. The test compares SQL text, so a different spelling of the same row goes to the path
  // table.
  if (row == kCurrentRow) {
    if (const Stage5VarlenPath* v = scope.varlen_path(it->second)) return varlen_path_json_sql(*v);
  }
  return named_path_json_sql(path_table_name(it->second), row);
}

}  // namespace dalq
