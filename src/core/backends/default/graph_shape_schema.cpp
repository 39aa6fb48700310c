/*
 * Builds the SQL text for keeping running counts of the graph's shape, joined at compile time from
 * string literals and macros. The counts say how many nodes carry a label, how many relationships
 * of a type run between a pair of labels, and which property keys and value kinds occur in each of
 * these groups. The macros supply the trigger bodies, which add or take away one owner at a time,
 * while the rebuild batch counts the whole graph at once. Both paths must group in the same way,
 * with 0 for "no label" and the same tag rule, or their counts would differ.
 */
#include "core/backends/default/graph_shape_schema.h"

namespace dalq {

// The labels of a node (label 0 when it has none) as a row source, written out
// per trigger because triggers cannot use common table expressions.
#define DALQ_NODE_LABELS(node_expr)                                               \
  "SELECT COALESCE(m.type_id, 0) AS l FROM node n LEFT JOIN label_group_member m "     \
  "ON m.group_id = n.label_group_id WHERE n.id = " node_expr
// Starts from a label group instead of a node, so a trigger can ask for the labels of
// OLD.label_group_id after the node row already holds the new group. The left join gives a group
// without members one row with label 0. A group with members 2 and 7 gives two rows, 2 and 7.
#define DALQ_GROUP_LABELS(group_expr)                                             \
  "SELECT COALESCE(m.type_id, 0) AS l FROM label_group g LEFT JOIN label_group_member m " \
  "ON m.group_id = g.id WHERE g.id = " group_expr
// Splits blob values by their first byte, written as two hex digits: x'07FF' gives '07'. Other
// storage classes give '', and so does an empty blob, which stays apart from them because typeof
// is stored next to the tag. The argument is pasted in three times, so it should be a plain column
// reference.
#define DALQ_TAG(v) "(CASE WHEN typeof(" v ") = 'blob' THEN hex(substr(" v ", 1, 1)) ELSE '' END)"
// (source label, target label) pairs of a relationship's end nodes.
#define DALQ_EDGE_COMBOS(from_expr, to_expr)                                      \
  "SELECT COALESCE(sm.type_id, 0) AS sl, COALESCE(tm.type_id, 0) AS tl FROM node s " \
  "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "            \
  "JOIN node t ON t.id = " to_expr " "                                            \
  "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id "            \
  "WHERE s.id = " from_expr

// Goes between a trigger's table name and its BEGIN, and the space at the end keeps the two
// keywords apart. If the control row is missing, the subquery gives NULL, the comparison is not
// true and the trigger does not fire.
#define DALQ_WHEN_ON "WHEN (SELECT triggers_enabled FROM graph_shape_maintenance_control WHERE id = 1) = 1 "

// Adds one owner for each label the subquery returns: a new label gets a row with count 1, and a
// label at 4 goes to 5. The "WHERE true" is needed by SQLite's parser, which would otherwise read
// the ON of ON CONFLICT as a join condition of the SELECT. In the DO UPDATE part, the bare
// owner_count is the value already stored.
#define DALQ_NODE_SCOPE_ADD(labels)                                               \
  "INSERT INTO graph_shape_node_scope(label_id, owner_count) SELECT x.l, 1 FROM (" labels \
  ") AS x WHERE true ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + 1;\n"
// Takes one owner from each listed label, then removes rows that reached zero, so that a label
// without nodes has no row at all. The order matters: a count of 1 first becomes 0, which the
// table's CHECK still allows, and the DELETE then drops the row. Going below zero would break that
// CHECK and fail the statement.
#define DALQ_NODE_SCOPE_SUB(labels)                                               \
  "UPDATE graph_shape_node_scope SET owner_count = owner_count - 1 WHERE label_id IN (" labels ");\n" \
  "DELETE FROM graph_shape_node_scope WHERE owner_count <= 0;\n"
// Counts one property value under each label of its node, with the value's storage class and tag
// as part of the key. A text value for key 5 on a node with labels 2 and 7 adds one to (2, 5,
// 'text', '') and to (7, 5, 'text', ''). An integer under the same key is counted in rows of its
// own.
#define DALQ_NODE_PROP_ADD(labels, key, v)                                        \
  "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count) " \
  "SELECT x.l, " key ", typeof(" v "), " DALQ_TAG(v) ", 1 FROM (" labels ") AS x WHERE true "  \
  "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE SET present_count = present_count + 1;\n"
// Must be given the same labels, key and value that were counted earlier, because the row is found
// again by computing typeof and the tag from the value. After a change of value, this means
// passing OLD.value; with the new one, a change from text to integer would reduce the wrong row.
#define DALQ_NODE_PROP_SUB(labels, key, v)                                        \
  "UPDATE graph_shape_node_property SET present_count = present_count - 1 WHERE key_id = " key \
  " AND storage_class = typeof(" v ") AND tag = " DALQ_TAG(v) " AND label_id IN (" labels ");\n" \
  "DELETE FROM graph_shape_node_property WHERE present_count <= 0;\n"

// Counts a relationship once for each pair of a source label and a target label. With source
// labels 1 and 2 and target label 3, type 4 adds one to (4, 1, 3) and one to (4, 2, 3). Adding up
// owner_count over a type can therefore give more than its number of relationships.
#define DALQ_EDGE_SCOPE_ADD(type, combos)                                         \
  "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count) " \
  "SELECT " type ", c.sl, c.tl, 1 FROM (" combos ") AS c WHERE true "            \
  "ON CONFLICT(type_id, source_label_id, target_label_id) DO UPDATE SET owner_count = owner_count + 1;\n"
// Matches source and target label together as a row value. Two separate IN tests would also hit
// pairs the relationship does not have when the combos subquery does not return a full cross
// product. Rows left at zero are deleted, as for nodes, so an absent row stands for a count of
// zero.
#define DALQ_EDGE_SCOPE_SUB(type, combos)                                         \
  "UPDATE graph_shape_edge_scope SET owner_count = owner_count - 1 WHERE type_id = " type \
  " AND (source_label_id, target_label_id) IN (SELECT c.sl, c.tl FROM (" combos ") AS c);\n" \
  "DELETE FROM graph_shape_edge_scope WHERE owner_count <= 0;\n"
// Joins the pair key of the relationship scope with the key, storage class and tag of the value.
// One property on a relationship with two label pairs therefore raises two rows. The conflict
// target has to name the same six columns as the table's primary key, since SQLite accepts a
// target only if it matches a unique key.
#define DALQ_EDGE_PROP_ADD(type, combos, key, v)                                  \
  "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, " \
  "storage_class, tag, present_count) SELECT " type ", c.sl, c.tl, " key ", typeof(" v "), " \
  DALQ_TAG(v) ", 1 FROM (" combos ") AS c WHERE true "                           \
  "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) "       \
  "DO UPDATE SET present_count = present_count + 1;\n"
// Reverses DALQ_EDGE_PROP_ADD for the same arguments: type, key, storage class, tag and label pair
// must all match before a row goes down by one. The DELETE has no filter by key, as no row with a
// zero count is meant to stay in the table.
#define DALQ_EDGE_PROP_SUB(type, combos, key, v)                                  \
  "UPDATE graph_shape_edge_property SET present_count = present_count - 1 WHERE type_id = " type \
  " AND key_id = " key " AND storage_class = typeof(" v ") AND tag = " DALQ_TAG(v)              \
  " AND (source_label_id, target_label_id) IN (SELECT c.sl, c.tl FROM (" combos ") AS c);\n"   \
  "DELETE FROM graph_shape_edge_property WHERE present_count <= 0;\n"

// A property row knows just its edge id, so both end nodes are looked up through the edge table.
// The edge row has to be present when this runs: without it both lookups give NULL, no node
// matches, and no label pair comes out.
#define DALQ_OWNER_EDGE_COMBOS(edge_expr)                                         \
  DALQ_EDGE_COMBOS("(SELECT from_node FROM edge WHERE id = " edge_expr ")",       \
                   "(SELECT to_node FROM edge WHERE id = " edge_expr ")")
// The brackets make the lookup a scalar subquery, which lets it stand both in a select list and on
// the right of "type_id =".
#define DALQ_OWNER_EDGE_TYPE(edge_expr) "(SELECT type_id FROM edge WHERE id = " edge_expr ")"

// Can run again on an existing database: objects are created if absent, and INSERT OR IGNORE keeps
// the stored switch setting. The label trigger runs after the update, when the node row already
// holds the new group. Its subtracting statements therefore put OLD.label_group_id in for this
// node through CASE, while the adding ones read the node table as it is. A self-loop is counted
// once, with both ends swapped: a move from label 1 to 2 takes one from (type, 1, 1) and adds one
// to (type, 2, 2). Subtraction comes before addition throughout, also in the property update
// triggers.
const char* const kGraphShapeSchemaSection =
    "CREATE TABLE IF NOT EXISTS graph_shape_node_scope (\n"
    "  label_id INTEGER NOT NULL,\n"
    "  owner_count INTEGER NOT NULL CHECK(owner_count >= 0),\n"
    "  PRIMARY KEY(label_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS graph_shape_node_property (\n"
    "  label_id INTEGER NOT NULL,\n"
    "  key_id INTEGER NOT NULL,\n"
    "  storage_class TEXT NOT NULL,\n"
    "  tag TEXT NOT NULL,\n"
    "  present_count INTEGER NOT NULL CHECK(present_count >= 0),\n"
    "  PRIMARY KEY(label_id, key_id, storage_class, tag)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS graph_shape_edge_scope (\n"
    "  type_id INTEGER NOT NULL,\n"
    "  source_label_id INTEGER NOT NULL,\n"
    "  target_label_id INTEGER NOT NULL,\n"
    "  owner_count INTEGER NOT NULL CHECK(owner_count >= 0),\n"
    "  PRIMARY KEY(type_id, source_label_id, target_label_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS graph_shape_edge_property (\n"
    "  type_id INTEGER NOT NULL,\n"
    "  source_label_id INTEGER NOT NULL,\n"
    "  target_label_id INTEGER NOT NULL,\n"
    "  key_id INTEGER NOT NULL,\n"
    "  storage_class TEXT NOT NULL,\n"
    "  tag TEXT NOT NULL,\n"
    "  present_count INTEGER NOT NULL CHECK(present_count >= 0),\n"
    "  PRIMARY KEY(type_id, source_label_id, target_label_id, key_id, storage_class, tag)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS graph_shape_maintenance_control (\n"
    "  id INTEGER PRIMARY KEY CHECK(id = 1),\n"
    "  triggers_enabled INTEGER NOT NULL CHECK(triggers_enabled IN (0, 1))\n"
    ");\n"
    "INSERT OR IGNORE INTO graph_shape_maintenance_control(id, triggers_enabled) VALUES (1, 1);\n"
    // Nodes.
    "CREATE TRIGGER IF NOT EXISTS graph_shape_node_insert AFTER INSERT ON node " DALQ_WHEN_ON
    "BEGIN\n" DALQ_NODE_SCOPE_ADD(DALQ_GROUP_LABELS("NEW.label_group_id")) "END;\n"
    "CREATE TRIGGER IF NOT EXISTS graph_shape_node_delete BEFORE DELETE ON node " DALQ_WHEN_ON
    "BEGIN\n" DALQ_NODE_SCOPE_SUB(DALQ_GROUP_LABELS("OLD.label_group_id")) "END;\n"
    "CREATE TRIGGER IF NOT EXISTS graph_shape_node_label_update AFTER UPDATE OF label_group_id ON node "
    "WHEN OLD.label_group_id IS NOT NEW.label_group_id AND "
    "(SELECT triggers_enabled FROM graph_shape_maintenance_control WHERE id = 1) = 1 "
    "BEGIN\n"
    DALQ_NODE_SCOPE_SUB(DALQ_GROUP_LABELS("OLD.label_group_id"))
    DALQ_NODE_SCOPE_ADD(DALQ_GROUP_LABELS("NEW.label_group_id"))
    // Properties move from the old labels to the new ones.
    "UPDATE graph_shape_node_property SET present_count = present_count - "
    "(SELECT COUNT(*) FROM node_property p WHERE p.node_id = NEW.id AND p.key_id = graph_shape_node_property.key_id "
    "AND typeof(p.value) = graph_shape_node_property.storage_class AND " DALQ_TAG("p.value")
    " = graph_shape_node_property.tag) WHERE label_id IN (" DALQ_GROUP_LABELS("OLD.label_group_id") ");\n"
    "DELETE FROM graph_shape_node_property WHERE present_count <= 0;\n"
    "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count) "
    "SELECT x.l, p.key_id, typeof(p.value), " DALQ_TAG("p.value") ", COUNT(*) FROM ("
    DALQ_GROUP_LABELS("NEW.label_group_id") ") AS x JOIN node_property p ON p.node_id = NEW.id "
    "WHERE true GROUP BY 1, 2, 3, 4 ON CONFLICT(label_id, key_id, storage_class, tag) "
    "DO UPDATE SET present_count = present_count + excluded.present_count;\n"
    // Relationships at the node are recounted with the old labels on this side
    // out and the new labels in.
    "UPDATE graph_shape_edge_scope SET owner_count = owner_count - "
    "(SELECT COUNT(*) FROM edge e "
    " LEFT JOIN label_group_member sm ON sm.group_id = CASE WHEN e.from_node = NEW.id THEN OLD.label_group_id "
    "   ELSE (SELECT label_group_id FROM node WHERE id = e.from_node) END "
    " LEFT JOIN label_group_member tm ON tm.group_id = CASE WHEN e.to_node = NEW.id THEN OLD.label_group_id "
    "   ELSE (SELECT label_group_id FROM node WHERE id = e.to_node) END "
    " WHERE (e.from_node = NEW.id OR e.to_node = NEW.id) AND e.type_id = graph_shape_edge_scope.type_id "
    " AND COALESCE(sm.type_id, 0) = graph_shape_edge_scope.source_label_id "
    " AND COALESCE(tm.type_id, 0) = graph_shape_edge_scope.target_label_id);\n"
    "DELETE FROM graph_shape_edge_scope WHERE owner_count <= 0;\n"
    "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count) "
    "SELECT e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0), COUNT(*) FROM edge e "
    "JOIN node s ON s.id = e.from_node JOIN node t ON t.id = e.to_node "
    "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "
    "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id "
    "WHERE e.from_node = NEW.id OR e.to_node = NEW.id GROUP BY 1, 2, 3 "
    "ON CONFLICT(type_id, source_label_id, target_label_id) "
    "DO UPDATE SET owner_count = owner_count + excluded.owner_count;\n"
    "UPDATE graph_shape_edge_property SET present_count = present_count - "
    "(SELECT COUNT(*) FROM edge e JOIN edge_property ep ON ep.edge_id = e.id "
    " LEFT JOIN label_group_member sm ON sm.group_id = CASE WHEN e.from_node = NEW.id THEN OLD.label_group_id "
    "   ELSE (SELECT label_group_id FROM node WHERE id = e.from_node) END "
    " LEFT JOIN label_group_member tm ON tm.group_id = CASE WHEN e.to_node = NEW.id THEN OLD.label_group_id "
    "   ELSE (SELECT label_group_id FROM node WHERE id = e.to_node) END "
    " WHERE (e.from_node = NEW.id OR e.to_node = NEW.id) AND e.type_id = graph_shape_edge_property.type_id "
    " AND COALESCE(sm.type_id, 0) = graph_shape_edge_property.source_label_id "
    " AND COALESCE(tm.type_id, 0) = graph_shape_edge_property.target_label_id "
    " AND ep.key_id = graph_shape_edge_property.key_id "
    " AND typeof(ep.value) = graph_shape_edge_property.storage_class "
    " AND " DALQ_TAG("ep.value") " = graph_shape_edge_property.tag);\n"
    "DELETE FROM graph_shape_edge_property WHERE present_count <= 0;\n"
    "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, "
    "storage_class, tag, present_count) "
    "SELECT e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0), ep.key_id, typeof(ep.value), "
    DALQ_TAG("ep.value") ", COUNT(*) FROM edge e JOIN edge_property ep ON ep.edge_id = e.id "
    "JOIN node s ON s.id = e.from_node JOIN node t ON t.id = e.to_node "
    "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "
    "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id "
    "WHERE e.from_node = NEW.id OR e.to_node = NEW.id GROUP BY 1, 2, 3, 4, 5, 6 "
    "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) "
    "DO UPDATE SET present_count = present_count + excluded.present_count;\n"
    "END;\n"
    // Node properties.
    "CREATE TRIGGER IF NOT EXISTS graph_shape_node_property_insert AFTER INSERT ON node_property " DALQ_WHEN_ON
    "BEGIN\n" DALQ_NODE_PROP_ADD(DALQ_NODE_LABELS("NEW.node_id"), "NEW.key_id", "NEW.value") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS graph_shape_node_property_delete BEFORE DELETE ON node_property " DALQ_WHEN_ON
    "BEGIN\n" DALQ_NODE_PROP_SUB(DALQ_NODE_LABELS("OLD.node_id"), "OLD.key_id", "OLD.value") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS graph_shape_node_property_update AFTER UPDATE OF node_id, key_id, value "
    "ON node_property " DALQ_WHEN_ON
    "BEGIN\n" DALQ_NODE_PROP_SUB(DALQ_NODE_LABELS("OLD.node_id"), "OLD.key_id", "OLD.value")
    DALQ_NODE_PROP_ADD(DALQ_NODE_LABELS("NEW.node_id"), "NEW.key_id", "NEW.value") "END;\n"
    // Relationships.
    "CREATE TRIGGER IF NOT EXISTS graph_shape_edge_insert AFTER INSERT ON edge " DALQ_WHEN_ON
    "BEGIN\n" DALQ_EDGE_SCOPE_ADD("NEW.type_id", DALQ_EDGE_COMBOS("NEW.from_node", "NEW.to_node")) "END;\n"
    "CREATE TRIGGER IF NOT EXISTS graph_shape_edge_delete BEFORE DELETE ON edge " DALQ_WHEN_ON
    "BEGIN\n" DALQ_EDGE_SCOPE_SUB("OLD.type_id", DALQ_EDGE_COMBOS("OLD.from_node", "OLD.to_node")) "END;\n"
    // Relationship properties.
    "CREATE TRIGGER IF NOT EXISTS graph_shape_edge_property_insert AFTER INSERT ON edge_property " DALQ_WHEN_ON
    "BEGIN\n" DALQ_EDGE_PROP_ADD(DALQ_OWNER_EDGE_TYPE("NEW.edge_id"), DALQ_OWNER_EDGE_COMBOS("NEW.edge_id"),
                                 "NEW.key_id", "NEW.value") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS graph_shape_edge_property_delete BEFORE DELETE ON edge_property " DALQ_WHEN_ON
    "BEGIN\n" DALQ_EDGE_PROP_SUB(DALQ_OWNER_EDGE_TYPE("OLD.edge_id"), DALQ_OWNER_EDGE_COMBOS("OLD.edge_id"),
                                 "OLD.key_id", "OLD.value") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS graph_shape_edge_property_update AFTER UPDATE OF edge_id, key_id, value "
    "ON edge_property " DALQ_WHEN_ON
    "BEGIN\n" DALQ_EDGE_PROP_SUB(DALQ_OWNER_EDGE_TYPE("OLD.edge_id"), DALQ_OWNER_EDGE_COMBOS("OLD.edge_id"),
                                 "OLD.key_id", "OLD.value")
    DALQ_EDGE_PROP_ADD(DALQ_OWNER_EDGE_TYPE("NEW.edge_id"), DALQ_OWNER_EDGE_COMBOS("NEW.edge_id"),
                       "NEW.key_id", "NEW.value") "END;\n";

// The control table goes last because the WHEN condition of the triggers reads it; a trigger left
// behind without it would make the next write to its table fail. IF EXISTS lets the batch run when
// part or all of this is already gone. The four statistics tables and their counts stay.
const char* const kGraphShapeTriggerDropSql =
    "DROP TRIGGER IF EXISTS graph_shape_edge_property_update;\n"
    "DROP TRIGGER IF EXISTS graph_shape_edge_property_delete;\n"
    "DROP TRIGGER IF EXISTS graph_shape_edge_property_insert;\n"
    "DROP TRIGGER IF EXISTS graph_shape_edge_delete;\n"
    "DROP TRIGGER IF EXISTS graph_shape_edge_insert;\n"
    "DROP TRIGGER IF EXISTS graph_shape_node_property_update;\n"
    "DROP TRIGGER IF EXISTS graph_shape_node_property_delete;\n"
    "DROP TRIGGER IF EXISTS graph_shape_node_property_insert;\n"
    "DROP TRIGGER IF EXISTS graph_shape_node_label_update;\n"
    "DROP TRIGGER IF EXISTS graph_shape_node_delete;\n"
    "DROP TRIGGER IF EXISTS graph_shape_node_insert;\n"
    "DROP TABLE IF EXISTS graph_shape_maintenance_control;\n";

// Works without the triggers and the control table, so it can run after the drop batch. The
// inserts have no ON CONFLICT part: they rely on the tables being emptied first and on GROUP BY
// giving each key once. Its numbers refer to positions in the select list. Two nodes, one with
// labels 1 and 2 and one with none, give the node scope rows (0, 1), (1, 1) and (2, 1). The batch
// is several statements, so without a surrounding transaction a failure part way leaves the tables
// partly filled.
const char* const kGraphShapeRebuildSql =
    "DELETE FROM graph_shape_edge_property;\n"
    "DELETE FROM graph_shape_edge_scope;\n"
    "DELETE FROM graph_shape_node_property;\n"
    "DELETE FROM graph_shape_node_scope;\n"
    "INSERT INTO graph_shape_node_scope(label_id, owner_count) "
    "SELECT COALESCE(m.type_id, 0), COUNT(*) FROM node n "
    "LEFT JOIN label_group_member m ON m.group_id = n.label_group_id GROUP BY 1;\n"
    "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count) "
    "SELECT COALESCE(m.type_id, 0), p.key_id, typeof(p.value), " DALQ_TAG("p.value") ", COUNT(*) "
    "FROM node n LEFT JOIN label_group_member m ON m.group_id = n.label_group_id "
    "JOIN node_property p ON p.node_id = n.id GROUP BY 1, 2, 3, 4;\n"
    "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count) "
    "SELECT e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0), COUNT(*) FROM edge e "
    "JOIN node s ON s.id = e.from_node JOIN node t ON t.id = e.to_node "
    "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "
    "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id GROUP BY 1, 2, 3;\n"
    "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, "
    "storage_class, tag, present_count) "
    "SELECT e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0), ep.key_id, typeof(ep.value), "
    DALQ_TAG("ep.value") ", COUNT(*) FROM edge e JOIN edge_property ep ON ep.edge_id = e.id "
    "JOIN node s ON s.id = e.from_node JOIN node t ON t.id = e.to_node "
    "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "
    "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id GROUP BY 1, 2, 3, 4, 5, 6;\n";

}  // namespace dalq
