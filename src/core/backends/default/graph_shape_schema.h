// Graph-shape statistics: the section of the schema text with the four
// statistics tables (plus the row-by-row maintenance triggers and their control
// table, which are dropped right after the section runs), the drop batch and
// the batch that recounts everything from the graph.
#pragma once

namespace dalq {

// Begins with "CREATE TABLE IF NOT EXISTS graph_shape_node_scope".
extern const char* const kGraphShapeSchemaSection;
// Drops the eleven maintenance triggers, then the control table.
extern const char* const kGraphShapeTriggerDropSql;
// Empties the four statistics tables and recounts them from the graph.
extern const char* const kGraphShapeRebuildSql;

}  // namespace dalq
