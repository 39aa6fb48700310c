// Upkeep of the four graph-shape statistics tables by write statements: the
// temporary delta tables that a statement appends signed counts to (by
// explicit INSERT ... SELECT statements or by temporary triggers), and the
// fold that sums the deltas into the persistent tables at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dalq {

// Family bit mask of the four statistics tables.
inline constexpr uint32_t kGraphShapeNodeScope = 0x1;
inline constexpr uint32_t kGraphShapeNodeProperty = 0x100;
inline constexpr uint32_t kGraphShapeEdgeScope = 0x10000;
inline constexpr uint32_t kGraphShapeEdgeProperty = 0x1000000;
inline constexpr uint32_t kGraphShapeAllFamilies = 0x1010101;

// The eleven temporary triggers of trigger mode, in their fixed order.
enum class GraphShapeTrigger : uint8_t {
  NodeInsert,
  NodeDelete,
  NodeLabelUpdate,
  NodePropertyInsert,
  NodePropertyDelete,
  NodePropertyUpdate,
  EdgeInsert,
  EdgeDelete,
  EdgePropertyInsert,
  EdgePropertyDelete,
  EdgePropertyUpdate,
};
inline constexpr size_t kGraphShapeTriggerCount = 11;

// "__dalq_gs_node_insert" and so on.
std::string_view graph_shape_trigger_name(GraphShapeTrigger t);
// The CREATE TEMP TRIGGER statement of one trigger (ends with "END;").
const std::string& graph_shape_trigger_sql(GraphShapeTrigger t);
// "DROP TRIGGER IF EXISTS <name>;\n" of one trigger.
std::string graph_shape_trigger_drop_one_sql(GraphShapeTrigger t);
// One DROP TRIGGER IF EXISTS line per trigger, in trigger order.
const std::string& graph_shape_trigger_drop_sql();

// Drops the delta and grouped tables and creates the four delta tables.
const std::string& graph_shape_delta_setup_sql();
// The same preceded by the trigger drops and followed by the eleven triggers.
const std::string& graph_shape_delta_setup_trigger_sql();

// The fold script: per family set in `families`, group the deltas, add them to
// the persistent rows, insert missing rows (with_insert), delete rows whose
// count fell to zero; then the trigger drops (drop_triggers) and the drop of
// every delta and grouped table.
std::string graph_shape_fold_sql(uint32_t families, bool with_insert, bool drop_triggers);
// All four families, no insert, no trigger drop: the fold of the bulk paths.
std::string graph_shape_fold_sql_all();

// Label expression and blob-tag expression of the counting rule, for the
// explicit delta statements of the write emitters.
// "CASE WHEN typeof(v) = 'blob' THEN hex(substr(v, 1, 1)) ELSE '' END"
std::string graph_shape_tag_sql(std::string_view value);

// Explicit delta statements of the write emitters. A property delta counts
// the rows of `from` (FROM and JOINs, SQL text) whose owner is `owner`,
// grouped by the owner's labels (nodes) or its type and endpoint labels
// (relationships), the key and the storage class and tag of `value`; `where`
// is an optional WHERE clause; negative gives -COUNT(*).
std::string graph_shape_node_property_delta_sql(std::string_view from, std::string_view owner, std::string_view key,
                                                std::string_view value, std::string_view where, bool negative);
std::string graph_shape_edge_property_delta_sql(std::string_view from, std::string_view owner, std::string_view key,
                                                std::string_view value, std::string_view where, bool negative);
std::string graph_shape_property_delta_sql(bool relationship, std::string_view from, std::string_view owner,
                                           std::string_view key, std::string_view value, std::string_view where,
                                           bool negative);
// -COUNT of the nodes (relationships) whose ids the subquery yields.
std::string graph_shape_node_scope_removal_sql(std::string_view node_ids);
std::string graph_shape_edge_scope_removal_sql(std::string_view edge_ids);

}  // namespace dalq
