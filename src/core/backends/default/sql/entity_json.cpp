/*
 * Builds SQL text that, when run, renders a node or a relationship as a JSON object; nothing is
 * executed here. The whole-entity functions paste together the smaller pieces for properties and
 * label names, and the tagged and json() forms wrap the whole-entity ones. A caller's id
 * expression is pasted into this text, so it must be valid SQL at the place where the result is
 * used. Where a body reads its operand more than once, a complex operand is bound to a name first
 * and the body reads that name.
 */
#include "core/backends/default/sql/entity_json.h"

#include <fmt/format.h>

#include "core/backends/default/sql/sql_snippets.h"

namespace dalq {

namespace {
// The texts put together here are JSON by construction (the value renderer's
// and SQLite's JSON functions' output): they are marked as JSON for the
// enclosing json_object and json_group_object rather than given to json(),
// which would parse each and write it again unchanged. A returned node's
// properties would otherwise be parsed once per level, every stored list
// number included.
std::string props_json(std::string_view table, std::string_view alias, std::string_view owner_col,
                       std::string_view id, std::string_view key_table) {
  // The id lands inside a subquery where the property alias and kd are in scope, so an id written
  // over an outer alias of the same name would read the inner row instead. The inner ORDER BY
  // hands the pairs to the aggregate by key name, which gives the members their order.
  return fmt::format(
      "dalq_trusted_json(COALESCE((SELECT json_group_object(x.k, dalq_trusted_json(x.v_json)) FROM (SELECT kd.name AS "
      "k, {0} AS v_json FROM {1} {2} JOIN {5} kd ON kd.id = {2}.key_id WHERE {2}.{3} = {4} ORDER BY kd.name) x), "
      "'{{}}'))",
      sql_value_to_json_text(fmt::format("{}.value", alias)), table, alias, owner_col, id, key_table);
}
}  // namespace

std::string sql_edge_props_json(std::string_view id, std::string_view key_table) {
  return props_json("edge_property", "ep", "edge_id", id, key_table);
}
std::string sql_node_props_json(std::string_view id, std::string_view key_table) {
  return props_json("node_property", "np", "node_id", id, key_table);
}

// A NULL id gives NULL, while an id for which the joins find no label gives an empty array, so the
// two cases stay apart.
std::string sql_node_label_names_json(std::string_view id_sql) {
  // The id is read twice: bound once unless it is a plain reference.
  const bool plain = is_plain_sql_ref(id_sql);
  const std::string id = plain ? std::string(id_sql) : sql_value_name(0);
  std::string body = fmt::format(
      "(CASE\n            WHEN ({0}) IS NULL THEN NULL\n            ELSE (\n              SELECT "
      "COALESCE(json_group_array(t), json_array())\n              FROM (\n                SELECT lt.type AS t\n      "
      "          FROM node n\n                JOIN label_group_member lgm ON lgm.group_id = n.label_group_id\n      "
      "          JOIN label_type lt ON lt.id = lgm.type_id\n                WHERE n.id = ({0})\n                ORDER "
      "BY lt.type\n              )\n            )\n           END)",
      id);
  // The other body reads a name that exists only inside sql_with_values, so it must not be
  // returned bare.
  if (plain) return body;
  return sql_with_values({id_sql}, body);
}

// Takes the columns straight from the row already joined, without looking the edge up again: for i
// = 2 it reads e2.id, e2.from_node and e2.to_node. Only the type name and the properties need
// subqueries.
std::string sql_edge_var_entity_json(uint32_t i) {
  return fmt::format(
      "json_object('elementId', CAST(e{0}.id AS TEXT), 'end', e{0}.to_node, 'identity', e{0}.id, 'properties', {2}, "
      "'start', e{0}.from_node, 'type', {1})",
      i, fmt::format("(SELECT et.type FROM edge_type et WHERE et.id = e{}.type_id)", i),
      sql_edge_props_json(fmt::format("e{}.id", i)));
}

std::string sql_node_var_entity_json(std::string_view node_alias) {
  const std::string id = fmt::format("{}.node_id", node_alias);
  return fmt::format(
      "json_object('elementId', CAST({0} AS TEXT), 'identity', {0}, 'labels', dalq_trusted_json({1}), 'properties', {2})", id,
      sql_node_label_names_json(id), sql_node_props_json(id));
}

// The id is read once, so it needs no binding. When no edge row matches, the scalar subquery has
// no row and the whole object is NULL. Inside it e and et are taken, so the id must not refer to
// outer rows by those names.
std::string sql_edge_entity_json(std::string_view id) {
  return fmt::format(
      "(SELECT json_object('elementId', CAST(e.id AS TEXT), 'end', e.to_node, 'identity', e.id, 'properties', {0}, "
      "'start', e.from_node, 'type', et.type) FROM edge e JOIN edge_type et ON et.id = e.type_id WHERE e.id = {1})",
      sql_edge_props_json("e.id"), id);
}

// The id goes into the element id, the identity, the labels and the properties, hence the single
// binding for anything but a plain reference.
std::string sql_node_entity_json(std::string_view id_sql) {
  const bool plain = is_plain_sql_ref(id_sql);
  const std::string id = plain ? std::string(id_sql) : sql_value_name(0);
  std::string body = fmt::format(
      "json_object('elementId', CAST({0} AS TEXT), 'identity', {0}, 'labels', dalq_trusted_json({1}), 'properties', {2})", id,
      sql_node_label_names_json(id), sql_node_props_json(id));
  if (plain) return body;
  return sql_with_values({id_sql}, body);
}

std::string sql_edge_entity_json_tagged(std::string_view id) {
  return sql_json_set_type_tag(sql_edge_entity_json(id), "relationship");
}
std::string sql_node_entity_json_tagged(std::string_view id) {
  return sql_json_set_type_tag(sql_node_entity_json(id), "node");
}

// SQLite's json() marks its result as JSON, so an enclosing json_object embeds it as an object and
// not as a quoted string.
std::string sql_typed_entity_json(SqlEntityKind kind, std::string_view id) {
  return fmt::format("json({})", kind == SqlEntityKind::Node ? sql_node_entity_json_tagged(id)
                                                              : sql_edge_entity_json_tagged(id));
}

// The inner parentheses let x be a bare SELECT as well as an ordinary expression.
std::string sql_expr_to_json_text(std::string_view x) { return fmt::format("dalq_value_to_json_text(({}))", x); }

std::string sql_exactly_one_true(std::string_view list) {
  // The list is read by several arms: bound once unless it is a plain reference.
  const bool plain = is_plain_sql_ref(list);
  const std::string l = plain ? std::string(list) : sql_value_name(0);
  // The order of the arms decides the answer. Two true elements settle it as false before nulls
  // are looked at: [true, true, null] gives X'00', but [true, null] gives NULL, since the null
  // might be a second true. [true, false] gives X'01' and an empty list X'00'.
  std::string body = fmt::format(
      "(CASE\n            WHEN {0} IS NULL THEN NULL\n            WHEN json_valid({0}) = 0 THEN NULL\n            WHEN "
      "json_type({0}) <> 'array' THEN NULL\n            WHEN (SELECT COUNT(*) FROM json_each({0}) AS je WHERE "
      "je.type = 'true') > 1 THEN {1}\n            WHEN EXISTS (SELECT 1 FROM json_each({0}) AS je WHERE je.type = "
      "'null') THEN NULL\n            WHEN EXISTS (SELECT 1 FROM json_each({0}) AS je WHERE je.type NOT IN ('true', "
      "'false', 'null')) THEN NULL\n            WHEN (SELECT COUNT(*) FROM json_each({0}) AS je WHERE je.type = "
      "'true') = 1 THEN {2}\n            ELSE {1}\n           END)",
      l, "X'00'", "X'01'");
  if (plain) return body;
  return sql_with_values({list}, body);
}

}  // namespace dalq
