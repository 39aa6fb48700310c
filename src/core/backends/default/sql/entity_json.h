// JSON objects of whole nodes and relationships built inside SQL. Members come
// in bytewise key order (elementId, identity, labels, properties for a node;
// elementId, end, identity, properties, start, type for a relationship), the
// order every road that renders an entity writes, so one read gives the same
// text whichever road ran it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dalq {

enum class SqlEntityKind : uint8_t { Node, Relationship };

// `key_table` names the keys (id, name): the key dictionary, or a copy of it.
std::string sql_edge_props_json(std::string_view id, std::string_view key_table = "key_dict");
std::string sql_node_props_json(std::string_view id, std::string_view key_table = "key_dict");
std::string sql_node_label_names_json(std::string_view id);
// From the relationship row "e{i}" of a read.
std::string sql_edge_var_entity_json(uint32_t rel_slot);
// From a node row alias with a node_id column.
std::string sql_node_var_entity_json(std::string_view node_alias);
// Correlated on an id expression (NULL for an id that does not exist).
std::string sql_edge_entity_json(std::string_view id);
std::string sql_node_entity_json(std::string_view id);
std::string sql_edge_entity_json_tagged(std::string_view id);
std::string sql_node_entity_json_tagged(std::string_view id);
// "json(...)" of the tagged object.
std::string sql_typed_entity_json(SqlEntityKind kind, std::string_view id);
std::string sql_expr_to_json_text(std::string_view x);
// single() over a list of Booleans.
std::string sql_exactly_one_true(std::string_view list);

}  // namespace dalq
