/*
 * Writes the SQL that keeps the graph_shape count tables in step with changes to nodes,
 * relationships and their properties. Changes are first noted as signed rows in temp delta tables,
 * either row by row through temp triggers or in bulk through INSERT ... SELECT statements. The
 * fold then sums those rows per key and applies the sums to the count tables. The setup text must
 * run before any delta is written, and the fold drops the delta tables at its end, so each round
 * needs a new setup. A given change must be counted by a trigger or by a bulk statement, not by
 * both.
 */
#include "core/backends/default/staged/graph_shape_upkeep.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace dalq {

namespace {

// Indexed by the value of GraphShapeTrigger, so the order must match that enum and the order in
// which build_triggers appends its texts.
constexpr std::array<std::string_view, kGraphShapeTriggerCount> kTriggerNames = {
    "__dalq_gs_node_insert",          "__dalq_gs_node_delete",
    "__dalq_gs_node_label_update",    "__dalq_gs_node_property_insert",
    "__dalq_gs_node_property_delete", "__dalq_gs_node_property_update",
    "__dalq_gs_edge_insert",          "__dalq_gs_edge_delete",
    "__dalq_gs_edge_property_insert", "__dalq_gs_edge_property_delete",
    "__dalq_gs_edge_property_update",
};

// Node scope rows of one label group (label 0 for the empty group).
std::string node_scope_rows(std::string_view group, std::string_view sign) {
  // The group is wrapped in a one-row select so that the LEFT JOIN has a row to keep when the
  // group has no labels. A group with labels 3 and 5 and sign 1 adds (3, 1) and (5, 1); an empty
  // group adds (0, 1).
  return fmt::format(
      "  INSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
      "  SELECT COALESCE(lgm.type_id, 0), {1}\n"
      "  FROM (SELECT {0} AS group_id) AS scope\n"
      "  LEFT JOIN label_group_member AS lgm ON lgm.group_id = scope.group_id;\n",
      group, sign);
}

// Node property rows of one value under the labels of its owner node.
std::string node_property_value_rows(std::string_view owner, std::string_view key, std::string_view value,
                                     std::string_view sign) {
  // The labels come from the owner's current row in node. If that row is gone the select finds
  // nothing and no delta is written, so properties have to be removed while their node still
  // exists.
  return fmt::format(
      "  INSERT INTO __dalq_gs_node_property_delta(label_id, key_id, storage_class, tag, delta)\n"
      "  SELECT\n"
      "    COALESCE(lgm.type_id, 0),\n"
      "    {1},\n"
      "    typeof({2}),\n"
      "    {3},\n"
      "    {4}\n"
      "  FROM node AS n\n"
      "  LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\n"
      "  WHERE n.id = {0};\n",
      owner, key, value, graph_shape_tag_sql(value), sign);
}

// Every property row of one node under the labels of the given group.
std::string node_property_all_rows(std::string_view node_id, std::string_view group, std::string_view sign) {
  // The group is passed in and not read from the node, because after a label update the node row
  // already holds the new group. This way the same text can take the rows out under the old group
  // and add them under the new one.
  return fmt::format(
      "  INSERT INTO __dalq_gs_node_property_delta(label_id, key_id, storage_class, tag, delta)\n"
      "  SELECT\n"
      "    COALESCE(lgm.type_id, 0),\n"
      "    np.key_id,\n"
      "    typeof(np.value),\n"
      "    {2},\n"
      "    {3}\n"
      "  FROM node_property AS np\n"
      "  LEFT JOIN label_group_member AS lgm ON lgm.group_id = {1}\n"
      "  WHERE np.node_id = {0};\n",
      node_id, group, graph_shape_tag_sql("np.value"), sign);
}

// Edge scope rows of one relationship given by its fields.
std::string edge_scope_rows(std::string_view rec, std::string_view sign) {
  // One relationship counts once for each pair of a source label and a target label: labels 1 and
  // 2 at the source and 5 at the target give two rows, (type, 1, 5) and (type, 2, 5). Both end
  // nodes are inner joined, so they must exist when this runs.
  return fmt::format(
      "  INSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, delta)\n"
      "  SELECT\n"
      "    {0}.type_id,\n"
      "    COALESCE(src_lgm.type_id, 0),\n"
      "    COALESCE(dst_lgm.type_id, 0),\n"
      "    {1}\n"
      "  FROM node AS src\n"
      "  JOIN node AS dst ON dst.id = {0}.to_node\n"
      "  LEFT JOIN label_group_member AS src_lgm ON src_lgm.group_id = src.label_group_id\n"
      "  LEFT JOIN label_group_member AS dst_lgm ON dst_lgm.group_id = dst.label_group_id\n"
      "  WHERE src.id = {0}.from_node;\n",
      rec, sign);
}

// Edge property rows of one value under the (type, source, target) pairs of
// its owner relationship.
std::string edge_property_value_rows(std::string_view owner, std::string_view key, std::string_view value,
                                     std::string_view sign) {
  // The type and both ends are looked up through the owner relationship, so its edge row and both
  // node rows must still be present, also when a property is being deleted.
  return fmt::format(
      "  INSERT INTO __dalq_gs_edge_property_delta(\n"
      "    type_id, source_label_id, target_label_id, key_id, storage_class, tag, delta\n"
      "  )\n"
      "  SELECT\n"
      "    e.type_id,\n"
      "    COALESCE(src_lgm.type_id, 0),\n"
      "    COALESCE(dst_lgm.type_id, 0),\n"
      "    {1},\n"
      "    typeof({2}),\n"
      "    {3},\n"
      "    {4}\n"
      "  FROM edge AS e\n"
      "  JOIN node AS src ON src.id = e.from_node\n"
      "  JOIN node AS dst ON dst.id = e.to_node\n"
      "  LEFT JOIN label_group_member AS src_lgm ON src_lgm.group_id = src.label_group_id\n"
      "  LEFT JOIN label_group_member AS dst_lgm ON dst_lgm.group_id = dst.label_group_id\n"
      "  WHERE e.id = {0};\n",
      owner, key, value, graph_shape_tag_sql(value), sign);
}

// The incident relationships of a node whose group changed, counted with this
// node's side taken from `group` (a self-loop takes it on both sides) and the
// other side from the other node's current group.
std::string incident_edge_join(std::string_view group) {
  // Take node 4 going from group 7 to 9, with a relationship to node 6 in group 2. The pass for 7
  // counts the pair (7, 2) and the pass for 9 counts (9, 2). If one UPDATE changes both ends, the
  // triggers run row by row: the first moves the count to its new group against the other's old
  // one, and the second moves it on from there, so the middle pair cancels out. The text names OLD
  // and works only inside a trigger.
  return fmt::format(
      "  FROM edge AS e\n"
      "  JOIN node AS src ON src.id = e.from_node\n"
      "  JOIN node AS dst ON dst.id = e.to_node\n"
      "  LEFT JOIN label_group_member AS src_lgm\n"
      "    ON src_lgm.group_id = CASE WHEN e.from_node = OLD.id THEN {0} ELSE src.label_group_id END\n"
      "  LEFT JOIN label_group_member AS dst_lgm\n"
      "    ON dst_lgm.group_id = CASE WHEN e.to_node = OLD.id THEN {0} ELSE dst.label_group_id END\n",
      group);
}

std::string incident_edge_scope_rows(std::string_view group, std::string_view sign) {
  // A single OR test over edge returns a self-loop once, so it is not counted twice.
  return fmt::format(
      "  INSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, delta)\n"
      "  SELECT e.type_id, COALESCE(src_lgm.type_id, 0), COALESCE(dst_lgm.type_id, 0), {1}\n"
      "{0}"
      "  WHERE e.from_node = OLD.id OR e.to_node = OLD.id;\n",
      incident_edge_join(group), sign);
}

std::string incident_edge_property_rows(std::string_view group, std::string_view sign) {
  // The join text already covers both ends and their labels; edge_property is joined after it, so
  // a relationship with no properties adds nothing here.
  return fmt::format(
      "  INSERT INTO __dalq_gs_edge_property_delta(\n"
      "    type_id, source_label_id, target_label_id, key_id, storage_class, tag, delta\n"
      "  )\n"
      "  SELECT\n"
      "    e.type_id,\n"
      "    COALESCE(src_lgm.type_id, 0),\n"
      "    COALESCE(dst_lgm.type_id, 0),\n"
      "    ep.key_id,\n"
      "    typeof(ep.value),\n"
      "    {2},\n"
      "    {1}\n"
      "{0}"
      "  JOIN edge_property AS ep ON ep.edge_id = e.id\n"
      "  WHERE e.from_node = OLD.id OR e.to_node = OLD.id;\n",
      incident_edge_join(group), sign, graph_shape_tag_sql("ep.value"));
}

// Every body statement ends in a line break, so END can follow directly. The trigger has to be a
// temp one: a trigger stored in the main schema could not write to temp tables.
std::string trigger_text(GraphShapeTrigger t, std::string_view head, const std::string& body) {
  return fmt::format("CREATE TEMP TRIGGER {0}\n{1}\nBEGIN\n{2}END;", kTriggerNames[static_cast<size_t>(t)], head,
                     body);
}

// Inserts are counted after the row exists, and deletes before it goes, while the rows they join
// to can still be read. Each push must stay in enum order, because triggers() is indexed by the
// enum value and not searched by name.
std::vector<std::string> build_triggers() {
  using T = GraphShapeTrigger;
  std::vector<std::string> out;
  out.reserve(kGraphShapeTriggerCount);
  out.push_back(trigger_text(T::NodeInsert, "AFTER INSERT ON node", node_scope_rows("NEW.label_group_id", "1")));
  out.push_back(trigger_text(T::NodeDelete, "BEFORE DELETE ON node", node_scope_rows("OLD.label_group_id", "-1")));
  // A label change moves everything that is counted under the node's labels: the node itself, its
  // properties, its relationships and their properties, each taken out under the old group and
  // added under the new. From labels {3} to {3, 5} the node scope rows are (3, -1), (3, 1) and (5,
  // 1), so label 3 sums to 0 and label 5 gains one. The WHEN test skips updates that write the
  // same group again.
  out.push_back(trigger_text(
      T::NodeLabelUpdate,
      "AFTER UPDATE OF label_group_id ON node\nWHEN OLD.label_group_id <> NEW.label_group_id",
      node_scope_rows("OLD.label_group_id", "-1") + node_scope_rows("NEW.label_group_id", "1") +
          node_property_all_rows("OLD.id", "OLD.label_group_id", "-1") +
          node_property_all_rows("NEW.id", "NEW.label_group_id", "1") +
          incident_edge_scope_rows("OLD.label_group_id", "-1") + incident_edge_scope_rows("NEW.label_group_id", "1") +
          incident_edge_property_rows("OLD.label_group_id", "-1") +
          incident_edge_property_rows("NEW.label_group_id", "1")));
  out.push_back(trigger_text(T::NodePropertyInsert, "AFTER INSERT ON node_property",
                             node_property_value_rows("NEW.node_id", "NEW.key_id", "NEW.value", "1")));
  out.push_back(trigger_text(T::NodePropertyDelete, "BEFORE DELETE ON node_property",
                             node_property_value_rows("OLD.node_id", "OLD.key_id", "OLD.value", "-1")));
  // An update may change the owner, the key or the value, so the old row is taken out and the new
  // one added in full. Writing an equal value again gives -1 and 1 under the same key, which add
  // up to nothing.
  out.push_back(trigger_text(T::NodePropertyUpdate, "AFTER UPDATE OF node_id, key_id, value ON node_property",
                             node_property_value_rows("OLD.node_id", "OLD.key_id", "OLD.value", "-1") +
                                 node_property_value_rows("NEW.node_id", "NEW.key_id", "NEW.value", "1")));
  out.push_back(trigger_text(T::EdgeInsert, "AFTER INSERT ON edge", edge_scope_rows("NEW", "1")));
  out.push_back(trigger_text(T::EdgeDelete, "BEFORE DELETE ON edge", edge_scope_rows("OLD", "-1")));
  out.push_back(trigger_text(T::EdgePropertyInsert, "AFTER INSERT ON edge_property",
                             edge_property_value_rows("NEW.edge_id", "NEW.key_id", "NEW.value", "1")));
  out.push_back(trigger_text(T::EdgePropertyDelete, "BEFORE DELETE ON edge_property",
                             edge_property_value_rows("OLD.edge_id", "OLD.key_id", "OLD.value", "-1")));
  // As for node properties, the old and new rows are counted separately, so a change from an
  // integer to a text value moves one count between storage classes.
  out.push_back(trigger_text(T::EdgePropertyUpdate, "AFTER UPDATE OF edge_id, key_id, value ON edge_property",
                             edge_property_value_rows("OLD.edge_id", "OLD.key_id", "OLD.value", "-1") +
                                 edge_property_value_rows("NEW.edge_id", "NEW.key_id", "NEW.value", "1")));
  return out;
}

// The texts are built on the first call and kept for the life of the program, so references into
// this vector stay valid.
const std::vector<std::string>& triggers() {
  static const std::vector<std::string> all = build_triggers();
  return all;
}

// The positions match those of kGroupedTables, and families() picks its table names from both by
// index.
constexpr std::array<std::string_view, 4> kDeltaTables = {
    "__dalq_gs_node_scope_delta", "__dalq_gs_node_property_delta", "__dalq_gs_edge_scope_delta",
    "__dalq_gs_edge_property_delta"};
constexpr std::array<std::string_view, 4> kGroupedTables = {
    "__dalq_gs_node_scope_grouped", "__dalq_gs_node_property_grouped", "__dalq_gs_edge_scope_grouped",
    "__dalq_gs_edge_property_grouped"};

// These tables have no unique key, since the same key may be noted many times before the fold sums
// it. The key columns can be NOT NULL because the writers put 0 for a missing label and an empty
// tag for a value that is not a blob.
constexpr std::string_view kDeltaTableDdl =
    "CREATE TEMP TABLE __dalq_gs_node_scope_delta(\n"
    "  label_id INTEGER NOT NULL,\n"
    "  delta INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TEMP TABLE __dalq_gs_node_property_delta(\n"
    "  label_id INTEGER NOT NULL,\n"
    "  key_id INTEGER NOT NULL,\n"
    "  storage_class TEXT NOT NULL,\n"
    "  tag TEXT NOT NULL,\n"
    "  delta INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TEMP TABLE __dalq_gs_edge_scope_delta(\n"
    "  type_id INTEGER NOT NULL,\n"
    "  source_label_id INTEGER NOT NULL,\n"
    "  target_label_id INTEGER NOT NULL,\n"
    "  delta INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TEMP TABLE __dalq_gs_edge_property_delta(\n"
    "  type_id INTEGER NOT NULL,\n"
    "  source_label_id INTEGER NOT NULL,\n"
    "  target_label_id INTEGER NOT NULL,\n"
    "  key_id INTEGER NOT NULL,\n"
    "  storage_class TEXT NOT NULL,\n"
    "  tag TEXT NOT NULL,\n"
    "  delta INTEGER NOT NULL\n"
    ");\n";

// Describes one count table to the fold, so that the same code can write the SQL for all of them.
struct Family {
  // The bit that selects this family in the mask of graph_shape_fold_sql.
  uint32_t bit;
  std::string_view delta;
  std::string_view grouped;
  std::string_view table;
  // The columns that identify a row; they have the same names in the delta, grouped and count
  // tables.
  std::vector<std::string_view> keys;
  // The column of the count table that the summed delta is added to.
  std::string_view count;
  // Names the count table inside the NOT EXISTS test of the insert step.
  std::string_view alias;
};

const std::array<Family, 4>& families() {
  static const std::array<Family, 4> all = {
      Family{kGraphShapeNodeScope, kDeltaTables[0], kGroupedTables[0], "graph_shape_node_scope", {"label_id"},
             "owner_count", "noc"},
      Family{kGraphShapeNodeProperty, kDeltaTables[1], kGroupedTables[1], "graph_shape_node_property",
             {"label_id", "key_id", "storage_class", "tag"}, "present_count", "nptc"},
      Family{kGraphShapeEdgeScope, kDeltaTables[2], kGroupedTables[2], "graph_shape_edge_scope",
             {"type_id", "source_label_id", "target_label_id"}, "owner_count", "eoc"},
      Family{kGraphShapeEdgeProperty, kDeltaTables[3], kGroupedTables[3], "graph_shape_edge_property",
             {"type_id", "source_label_id", "target_label_id", "key_id", "storage_class", "tag"}, "present_count",
             "eptc"},
  };
  return all;
}

// With prefix "g." and separator ", " the edge scope family gives "g.type_id, g.source_label_id,
// g.target_label_id".
std::string join_keys(const Family& f, std::string_view prefix, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < f.keys.size(); ++i) {
    if (i) out += sep;
    out += prefix;
    out += f.keys[i];
  }
  return out;
}

// "g.k1 = <table>.k1\n    AND g.k2 = ..." for the row matches of the fold.
std::string key_match(const Family& f, std::string_view left, std::string_view right, std::string_view indent) {
  std::string out;
  for (size_t i = 0; i < f.keys.size(); ++i) {
    if (i) fmt::format_to(std::back_inserter(out), "\n{}AND ", indent);
    fmt::format_to(std::back_inserter(out), "{0}.{2} = {1}.{2}", left, right, f.keys[i]);
  }
  return out;
}

// The steps depend on their order. The sums are made first, then added to rows that exist, then
// new rows are inserted, and last the rows that fell to zero are deleted. Inserting before the
// update would count new rows twice, since the update would find them as well. A count of 5 with
// deltas -1, -1 and 3 becomes 6; a count of 2 with two rows of -1 becomes 0 and its row goes.
std::string fold_family(const Family& f, bool with_insert) {
  std::string out;
  const std::string keys = join_keys(f, "", ", ");
  fmt::format_to(std::back_inserter(out),
                 "CREATE TEMP TABLE {0} AS\n"
                 "SELECT {1}, SUM(delta) AS delta\n"
                 "FROM {2}\n"
                 "GROUP BY {1}\n"
                 "HAVING delta <> 0;\n\n",
                 f.grouped, keys, f.delta);
  const std::string match = key_match(f, "g", f.table, "    ");
  // The EXISTS test limits the update to rows that have a delta. Without it the subselect would be
  // NULL for the others and their counts would be lost.
  fmt::format_to(std::back_inserter(out),
                 "UPDATE {0}\n"
                 "SET {1} = {1} + (\n"
                 "  SELECT g.delta\n"
                 "  FROM {2} g\n"
                 "  WHERE {3}\n"
                 ")\n"
                 "WHERE EXISTS (\n"
                 "  SELECT 1\n"
                 "  FROM {2} g\n"
                 "  WHERE {3}\n"
                 ");\n\n",
                 f.table, f.count, f.grouped, match);
  // Only a positive sum can start a new row, and only for a key the count table does not hold.
  // Without this step such keys are ignored, which fits work that only takes rows away.
  if (with_insert) {
    fmt::format_to(std::back_inserter(out),
                   "INSERT INTO {0}({1}, {2})\n"
                   "SELECT {3}, g.delta\n"
                   "FROM {4} g\n"
                   "WHERE g.delta > 0\n"
                   "  AND NOT EXISTS (\n"
                   "    SELECT 1\n"
                   "    FROM {0} {5}\n"
                   "    WHERE {6}\n"
                   "  );\n\n",
                   f.table, keys, f.count, join_keys(f, "g.", ", "), f.grouped, f.alias,
                   key_match(f, f.alias, "g", "      "));
  }
  fmt::format_to(std::back_inserter(out), "DELETE FROM {0} WHERE {1} <= 0;\n\n", f.table, f.count);
  return out;
}

}  // namespace

// The rows named by `from` lead and their owners are probed by id: joined
// plainly, SQLite sizes a temp table of touched rows by its default (about a
// million rows) and would rather walk every node or relationship of a
// smaller analysed graph, once per statement.

// Property rows counted per label of their owner node (sign + or -).
std::string graph_shape_node_property_delta_sql(std::string_view from, std::string_view owner, std::string_view key,
                                    std::string_view value, std::string_view where, bool negative) {
  // The caller passes whole clauses: from begins with its own FROM keyword, and where is a full
  // WHERE clause or empty. The owner, key and value expressions refer to aliases of that clause,
  // which must not itself use n or lgm. Three touched rows with the same key and integer values,
  // on nodes whose only label is 3, give a single row with delta 3, or -3 when negative.
  const std::string tag = graph_shape_tag_sql(value);
  return fmt::format(
      "\nINSERT INTO __dalq_gs_node_property_delta(label_id, key_id, storage_class, tag, delta)\n"
      "SELECT\n"
      "  COALESCE(lgm.type_id, 0) AS label_id,\n"
      "  {0} AS key_id,\n"
      "  typeof({1}) AS storage_class,\n"
      "  {2} AS tag,\n"
      "  {3}COUNT(*) AS delta\n"
      "{4}\n"
      "CROSS JOIN node AS n ON n.id = {5}\n"
      "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\n"
      "{6}\n"
      "GROUP BY COALESCE(lgm.type_id, 0), {0}, typeof({1}), {2};\n",
      key, value, tag, negative ? "-" : "", from, owner, where);
}

// Property rows counted per (type, source label, target label) of their owner
// relationship.
std::string graph_shape_edge_property_delta_sql(std::string_view from, std::string_view owner, std::string_view key,
                                    std::string_view value, std::string_view where, bool negative) {
  // The same contract holds as for nodes, with e, src, dst, src_lgm and dst_lgm as the reserved
  // aliases. CROSS JOIN is what makes SQLite keep the order as written, with the touched rows
  // outermost. The relationship and both end nodes must still have their rows.
  const std::string tag = graph_shape_tag_sql(value);
  return fmt::format(
      "\nINSERT INTO __dalq_gs_edge_property_delta(\n"
      "  type_id, source_label_id, target_label_id, key_id, storage_class, tag, delta\n"
      ")\n"
      "SELECT\n"
      "  e.type_id,\n"
      "  COALESCE(src_lgm.type_id, 0) AS source_label_id,\n"
      "  COALESCE(dst_lgm.type_id, 0) AS target_label_id,\n"
      "  {0} AS key_id,\n"
      "  typeof({1}) AS storage_class,\n"
      "  {2} AS tag,\n"
      "  {3}COUNT(*) AS delta\n"
      "{4}\n"
      "CROSS JOIN edge AS e ON e.id = {5}\n"
      "JOIN node AS src ON src.id = e.from_node\n"
      "JOIN node AS dst ON dst.id = e.to_node\n"
      "LEFT JOIN label_group_member AS src_lgm ON src_lgm.group_id = src.label_group_id\n"
      "LEFT JOIN label_group_member AS dst_lgm ON dst_lgm.group_id = dst.label_group_id\n"
      "{6}\n"
      "GROUP BY e.type_id, COALESCE(src_lgm.type_id, 0), COALESCE(dst_lgm.type_id, 0), {0}, typeof({1}), {2};\n",
      key, value, tag, negative ? "-" : "", from, owner, where);
}

std::string graph_shape_property_delta_sql(bool relationship, std::string_view from, std::string_view owner,
                                           std::string_view key, std::string_view value, std::string_view where,
                                           bool negative) {
  return relationship ? graph_shape_edge_property_delta_sql(from, owner, key, value, where, negative)
                      : graph_shape_node_property_delta_sql(from, owner, key, value, where, negative);
}

// The argument goes inside IN, so it can be a list or a subselect, and an id that occurs twice is
// still counted once. It must run before the nodes are deleted, because the labels are read from
// their rows. With the node delete trigger active the same nodes would be counted a second time.
std::string graph_shape_node_scope_removal_sql(std::string_view node_ids) {
  return fmt::format(
      "\nINSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
      "SELECT COALESCE(lgm.type_id, 0) AS label_id, -COUNT(*) AS delta\n"
      "FROM node AS n\n"
      "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\n"
      "WHERE n.id IN ({0})\n"
      "GROUP BY COALESCE(lgm.type_id, 0);\n",
      node_ids);
}

// Run this before the relationships are deleted and before either end node goes, since all three
// rows are joined. A relationship between nodes with two labels and one label takes one from each
// of two keys.
std::string graph_shape_edge_scope_removal_sql(std::string_view edge_ids) {
  return fmt::format(
      "\nINSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, delta)\n"
      "SELECT\n"
      "  e.type_id,\n"
      "  COALESCE(src_lgm.type_id, 0) AS source_label_id,\n"
      "  COALESCE(dst_lgm.type_id, 0) AS target_label_id,\n"
      "  -COUNT(*) AS delta\n"
      "FROM edge AS e\n"
      "JOIN node AS src ON src.id = e.from_node\n"
      "JOIN node AS dst ON dst.id = e.to_node\n"
      "LEFT JOIN label_group_member AS src_lgm ON src_lgm.group_id = src.label_group_id\n"
      "LEFT JOIN label_group_member AS dst_lgm ON dst_lgm.group_id = dst.label_group_id\n"
      "WHERE e.id IN ({0})\n"
      "GROUP BY e.type_id, COALESCE(src_lgm.type_id, 0), COALESCE(dst_lgm.type_id, 0);\n",
      edge_ids);
}

// The tag is the first byte of a blob as two hex digits: a blob that starts with X'33' gives '33'.
// Other storage classes give an empty string, so they differ by storage class alone.
std::string graph_shape_tag_sql(std::string_view value) {
  return fmt::format("CASE WHEN typeof({0}) = 'blob' THEN hex(substr({0}, 1, 1)) ELSE '' END", value);
}

std::string_view graph_shape_trigger_name(GraphShapeTrigger t) { return kTriggerNames[static_cast<size_t>(t)]; }

const std::string& graph_shape_trigger_sql(GraphShapeTrigger t) { return triggers()[static_cast<size_t>(t)]; }

// Lets a caller switch off one trigger, for example when a bulk statement counts the same rows,
// and leave the others in place.
std::string graph_shape_trigger_drop_one_sql(GraphShapeTrigger t) {
  return fmt::format("DROP TRIGGER IF EXISTS {};\n", graph_shape_trigger_name(t));
}

const std::string& graph_shape_trigger_drop_sql() {
  static const std::string text = [] {
    std::string out;
    for (auto name : kTriggerNames) fmt::format_to(std::back_inserter(out), "DROP TRIGGER IF EXISTS {};\n", name);
    return out;
  }();
  return text;
}

// Dropping first clears what an earlier round may have left, so the CREATE statements cannot fail
// on existing names and old deltas are not counted again.
const std::string& graph_shape_delta_setup_sql() {
  static const std::string text = [] {
    std::string out;
    for (auto t : kDeltaTables) fmt::format_to(std::back_inserter(out), "DROP TABLE IF EXISTS {};\n", t);
    for (auto t : kGroupedTables) fmt::format_to(std::back_inserter(out), "DROP TABLE IF EXISTS {};\n", t);
    out += "\n";
    out += kDeltaTableDdl;
    return out;
  }();
  return text;
}

const std::string& graph_shape_delta_setup_trigger_sql() {
  // Old triggers go before the tables they write to, and new ones come after the tables exist, so
  // no trigger is ever left without its target. The blank lines are added here because a trigger
  // text ends at END without a line break.
  static const std::string text = [] {
    std::string out = "\n" + graph_shape_trigger_drop_sql() + "\n" + graph_shape_delta_setup_sql() + "\n";
    for (const auto& t : triggers()) {
      out += t;
      out += "\n\n";
    }
    return out;
  }();
  return text;
}

// Only the families in the mask are applied. The delta tables of the others are dropped unread at
// the end, so their changes are lost if the mask leaves out a family that was written to.
std::string graph_shape_fold_sql(uint32_t mask, bool with_insert, bool drop_triggers) {
  std::string out;
  // The fold creates the grouped tables itself, and that would fail if one were still there.
  for (auto t : kGroupedTables) fmt::format_to(std::back_inserter(out), "DROP TABLE IF EXISTS {};\n", t);
  out += "\n";
  for (const auto& f : families())
    if ((mask & f.bit) != 0) out += fold_family(f, with_insert);
  // The triggers must go before the delta tables: a later write to the graph would otherwise fire
  // a trigger whose target is gone. A caller that passes false has to make sure that no such
  // trigger is still active.
  if (drop_triggers) out += graph_shape_trigger_drop_sql();
  for (auto t : kDeltaTables) fmt::format_to(std::back_inserter(out), "DROP TABLE IF EXISTS {};\n", t);
  for (auto t : kGroupedTables) fmt::format_to(std::back_inserter(out), "DROP TABLE IF EXISTS {};\n", t);
  return out;
}

// Applies every family but adds no new keys and leaves the triggers alone, so it suits a round
// that only lowers counts and uses no triggers.
std::string graph_shape_fold_sql_all() { return graph_shape_fold_sql(kGraphShapeAllFamilies, false, false); }

}  // namespace dalq
