/*
 * Builds SQL text that turns node and relationship ids into values: tagged blobs, JSON objects,
 * property maps, label tests and dictionary lookups. A projection asks JoinRegistry for a property
 * or type; the registry records the LEFT JOIN lines this needs and returns the expression to read.
 * Its sql() must be taken after the last request, because each new request can add lines, and
 * those lines expect the binds row under the alias b. The entity builders need no joins: they put
 * correlated subselects around an id expression and then add the null test and the tags in
 * separate layers.
 */
#include "core/backends/default/staged/entity_values.h"

#include <fmt/format.h>

#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {
// The entity builders read the id many times: an id that is not a plain
// column is evaluated once and read by name, which keeps the SQL text and
// the parser's nesting depth small when ids come from nested expressions.
template <class Make>
std::string with_id_once(std::string_view id, Make&& make) {
  if (is_plain_sql_ref(id)) return make(id);
  // The builder must take the id from its argument and not from the outer variable, or the
  // expression would be evaluated again at each place it is used.
  return sql_with_values({id}, make(sql_value_name(0)));
}
}  // namespace

// The choice made here holds for the whole registry and changes only the joins that edge_type
// writes.
JoinRegistry::JoinRegistry(std::optional<std::string> deleted_types_table)
    : deleted_types_table_(std::move(deleted_types_table)) {}

// With {name: 7} in the map, "name" gives the text 7, while a key outside the map gives a
// subselect. Both forms can stand on the right of "key_id =".
std::string resolved_key_id_sql(const StageIdMap& key_ids, std::string_view key) {
  if (auto it = key_ids.find(key); it != key_ids.end()) return std::to_string(it->second);
  return key_id_subselect_sql(key);
}

// An unknown key is not an error: its join matches no row and the LEFT JOIN reads NULL. This code
// returns no error of its own.
Result<std::string, EngineError> JoinRegistry::property(const StageIdMap& key_ids, std::string_view var,
                                                        std::string_view key, bool edge) {
  const std::string k = resolved_key_id_sql(key_ids, key);
  // The prefix keeps node and relationship entries apart in the one cache that all kinds of join
  // share. Asking twice for key 7 of variable n builds "np|n|7" both times, so the second call
  // returns np0.value and adds no line.
  std::string reg_key = fmt::format("{}|{}|{}", edge ? "ep" : "np", var, k);
  if (auto it = cache_.find(reg_key); it != cache_.end()) return it->second + ".value";
  uint64_t& counter = edge ? edge_prop_counter_ : node_prop_counter_;
  std::string alias = fmt::format("{}{}", edge ? "ep" : "np", counter++);
  if (edge) {
    lines_.push_back(fmt::format("LEFT JOIN edge_property {0} ON {0}.edge_id = {1} AND {0}.key_id = {2}\n", alias,
                                 binds_id_column_ref(var), k));
  } else {
    lines_.push_back(fmt::format("LEFT JOIN node_property {0} ON {0}.node_id = {1} AND {0}.key_id = {2}\n", alias,
                                 binds_id_column_ref(var), k));
  }
  // The result is copied out of the alias before the next line moves the alias into the cache.
  std::string out = alias + ".value";
  cache_.emplace(std::move(reg_key), std::move(alias));
  return out;
}

Result<std::string, EngineError> JoinRegistry::node_property(const StageIdMap& key_ids, std::string_view var,
                                                             std::string_view key) {
  return property(key_ids, var, key, false);
}

Result<std::string, EngineError> JoinRegistry::edge_property(const StageIdMap& key_ids, std::string_view var,
                                                             std::string_view key) {
  return property(key_ids, var, key, true);
}

// One number n names all the aliases of a request, so the first variable uses e_ty0 and et_ty0 and
// the second e_ty1 and et_ty1. The cache keeps only the edge_type alias, the one callers read
// from.
std::string JoinRegistry::edge_type(std::string_view var) {
  std::string reg_key = fmt::format("et|{}", var);
  if (auto it = cache_.find(reg_key); it != cache_.end()) return it->second + ".type";
  const uint64_t n = type_counter_++;
  const std::string e = fmt::format("e_ty{}", n);
  std::string t = fmt::format("et_ty{}", n);
  const std::string id = binds_id_column_ref(var);
  if (!deleted_types_table_) {
    lines_.push_back(fmt::format("LEFT JOIN edge {0} ON {0}.id = {1}\n", e, id));
    lines_.push_back(fmt::format("LEFT JOIN edge_type {0} ON {0}.id = {1}.type_id\n", t, e));
  } else {
    // The lines must stay in this order, because the last join reads both earlier aliases. A type
    // recorded in the deleted types table wins; for a relationship that is not listed there,
    // COALESCE falls back to the type in its edge row.
    const std::string d = fmt::format("de_ty{}", n);
    lines_.push_back(fmt::format("LEFT JOIN {0} {1} ON {1}.edge_id = {2}\n", *deleted_types_table_, d, id));
    lines_.push_back(fmt::format("LEFT JOIN edge {0} ON {0}.id = {1}\n", e, id));
    lines_.push_back(fmt::format("LEFT JOIN edge_type {0} ON {0}.id = COALESCE({1}.type_id, {2}.type_id)\n", t, d, e));
  }
  std::string out = t + ".type";
  cache_.emplace(std::move(reg_key), std::move(t));
  return out;
}

// The whole table text is the cache key, so two texts that differ only in spacing get two joins.
// The text has to expose a "__rn" column, and more than one row per "__rn" would multiply the
// binds rows.
std::string JoinRegistry::row_table(const std::string& table_sql) {
  std::string reg_key = "rt|" + table_sql;
  if (auto it = cache_.find(reg_key); it != cache_.end()) return it->second;
  std::string alias = fmt::format("rt{}", row_table_counter_++);
  lines_.push_back(fmt::format("LEFT JOIN (\n{0}\n) {1} ON {1}.\"__rn\" = b.\"__rn\"\n", table_sql, alias));
  // The alias is copied here, not moved, because it is also the return value.
  cache_.emplace(std::move(reg_key), alias);
  return alias;
}

// Registration order is kept, since the lines of one edge_type request refer to aliases from the
// lines before them.
std::string JoinRegistry::sql() const {
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

std::string binds_column_ref(std::string_view column) { return "b." + quote_sql_ident(column); }
// Variable n reads the binds column n__id; the suffix is added before quoting so that the whole
// name is one identifier.
std::string binds_id_column_ref(std::string_view var) { return binds_column_ref(fmt::format("{}__id", var)); }

namespace {

// The JSON object of a node or relationship whose id is known not to be null.
std::string node_object_json(std::string_view id) {
  // The id text is pasted in four times, which is why callers bind a complex id first. Labels and
  // keys are sorted in inner selects so that equal nodes give equal text. json() around each value
  // makes it a nested JSON value and not a quoted string.
  return fmt::format(
      "json_object(\n      'elementId', CAST(({0}) AS TEXT),\n      'identity', ({0}),\n      'labels',\n        "
      "COALESCE(\n          (SELECT COALESCE(json_group_array(t), json_array())\n             FROM (\n           "
      "    SELECT lt.type AS t\n               FROM node n_lbl\n               JOIN label_group_member lgm ON "
      "lgm.group_id = n_lbl.label_group_id\n               JOIN label_type lt ON lt.id = lgm.type_id\n          "
      "     WHERE n_lbl.id = ({0})\n               ORDER BY lt.type\n             )\n          ),\n          "
      "json_array()\n        ),\n      'properties',\n        COALESCE(\n          (SELECT json_group_object(k, "
      "json(v_json))\n             FROM (\n               SELECT\n                 kd.name AS k,\n               "
      "  {1} AS v_json\n               FROM node_property np\n               JOIN key_dict kd ON kd.id = "
      "np.key_id\n               WHERE np.node_id = ({0})\n               ORDER BY kd.name\n             )\n    "
      "      ),\n          json_object()\n        )\n    )",
      id, sql_value_to_json_text(sql_value_column("np")));
}

// The id text appears six times here. As in the node object, the fields are written in
// alphabetical order and the properties are sorted by key name.
std::string relationship_object_json(std::string_view id) {
  return fmt::format(
      "json_object(\n      'elementId', CAST(({0}) AS TEXT),\n      'end',\n        (SELECT e.to_node   FROM edge e "
      "WHERE e.id = ({0})),\n      'identity', ({0}),\n      'properties',\n        COALESCE(\n          (SELECT "
      "json_group_object(k, json(v_json))\n             FROM (\n               SELECT\n                 kd.name AS "
      "k,\n                 {1} AS v_json\n               FROM edge_property ep\n               JOIN key_dict kd ON "
      "kd.id = ep.key_id\n               WHERE ep.edge_id = ({0})\n               ORDER BY kd.name\n             )\n "
      "         ),\n          json_object()\n        ),\n      'start',\n        (SELECT e.from_node FROM edge e WHERE "
      "e.id = ({0})),\n      'type',\n        (SELECT et.type\n           FROM edge e\n           JOIN edge_type et ON "
      "et.id = e.type_id\n          WHERE e.id = ({0})\n        )\n    )",
      id, sql_value_to_json_text(sql_value_column("ep")));
}

// The tag is two hex digits that become a single leading byte: "33" gives X'33' followed by the
// JSON text. Concatenation yields text in SQLite, so the outer cast is what makes the result a
// blob. The CASE lets the object builders assume an id that is not null.
std::string entity_value_of(std::string_view id, const char* tag, std::string_view object) {
  return fmt::format("\nCASE\n  WHEN ({0}) IS NULL THEN NULL\n  ELSE CAST((X'{1}' || CAST((\n    {2}\n  ) AS "
                     "BLOB)) AS BLOB)\nEND\n",
                     id, tag, object);
}

}  // namespace

std::string node_value_sql(std::string_view id_sql) {
  return with_id_once(id_sql, [](std::string_view id) { return entity_value_of(id, "33", node_object_json(id)); });
}

std::string relationship_value_sql(std::string_view id_sql) {
  return with_id_once(id_sql,
                      [](std::string_view id) { return entity_value_of(id, "34", relationship_object_json(id)); });
}

// The JSON is reached through the tagged value, so the null test of entity_value_of sits inside
// this text.
std::string entity_json_sql(EntityKind5 kind, std::string_view id) {
  const bool rel = kind == EntityKind5::Relationship;
  const std::string v = rel ? relationship_value_sql(id) : node_value_sql(id);
  return sql_json_set_type_tag(sql_expr_to_json_text(v), rel ? "relationship" : "node");
}

// The same text as entity_json_sql, built straight from the object: path
// elements sit deep inside lists and comparisons, and SQLite's parser takes
// only so many nested levels.
std::string entity_element_json_sql(EntityKind5 kind, std::string_view id) {
  // The null test and the blob casts of the longer route are left out, so the caller has to
  // guarantee an id that is not null.
  const bool rel = kind == EntityKind5::Relationship;
  return with_id_once(id, [&](std::string_view x) {
    return sql_json_set_type_tag(rel ? relationship_object_json(x) : node_object_json(x),
                                 rel ? "relationship" : "node");
  });
}

// The outer json() marks the text as JSON, so an enclosing JSON function nests it as an object and
// does not quote it as a string.
std::string entity_json_expr_sql(EntityKind5 kind, std::string_view id) {
  return fmt::format("json({})", entity_json_sql(kind, id));
}

// The id is read by the null test and again by the JSON, so it is bound once around both.
std::string entity_value_sql(EntityKind5 kind, std::string_view id_sql) {
  return with_id_once(id_sql, [&](std::string_view id) {
    return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL ELSE {1} END", id,
                       json_value_blob_sql(entity_json_sql(kind, id)));
  });
}

std::string tagged_blob_sql(uint8_t tag, std::string_view sql) { return sql_tagged_blob(tag, sql); }
std::string json_value_blob_sql(std::string_view json_sql) { return sql_json_value_blob(json_sql); }

// The type test comes first, so a NULL value gives 0 and not NULL. Two hex digits are needed for a
// valid blob literal: tag 7 becomes X'07'. The text is a bare AND of two tests, so it needs
// parentheses when placed under NOT or next to OR.
std::string blob_tag_test_sql(std::string_view value, uint8_t tag) {
  return fmt::format("typeof(({0})) = 'blob' AND substr(({0}), 1, 1) = X'{1:02x}'", value, tag);
}

std::string json_each_value_sql(std::string_view alias) { return sql_json_each_element_value(alias); }

namespace {

// The table, its alias and its owner column are parameters, so one text serves nodes and
// relationships. The null test inside keeps a missing entity apart from one without properties,
// which gives an empty object. The id is repeated, not bound.
std::string properties_sql(std::string_view table, std::string_view alias, std::string_view owner,
                           std::string_view id) {
  return json_value_blob_sql(fmt::format(
      "(CASE\n  WHEN ({0}) IS NULL THEN NULL\n  ELSE (\n    SELECT COALESCE(json_group_object(k, json(v_json)), "
      "json_object())\n    FROM (\n      SELECT\n        kd.name AS k,\n        {1} AS v_json\n      FROM {2} {3}\n  "
      "    JOIN key_dict kd ON kd.id = {3}.key_id\n      WHERE {3}.{4} = ({0})\n      ORDER BY kd.name\n    )\n  "
      ")\nEND)",
      id, sql_value_to_json_text(sql_value_column(alias)), table, alias, owner));
}

// Each property becomes one string, the key name followed by "->" and the display text of the
// value, and the strings are ordered by key name.
std::string key_value_strings_sql(std::string_view table, std::string_view alias, std::string_view owner,
                                  std::string_view id) {
  return json_value_blob_sql(fmt::format(
      "(CASE\n  WHEN ({0}) IS NULL THEN NULL\n  ELSE (\n    SELECT COALESCE(json_group_array(kv), json_array())\n    "
      "FROM (\n      SELECT\n        kd.name || '->' ||\n        {1} AS kv\n      FROM {2} {3}\n      JOIN key_dict "
      "kd ON kd.id = {3}.key_id\n      WHERE {3}.{4} = ({0})\n      ORDER BY kd.name\n    )\n  )\nEND)",
      id, sql_value_to_display_text(sql_value_column(alias)), table, alias, owner));
}

}  // namespace

std::string node_properties_sql(std::string_view id) { return properties_sql("node_property", "np", "node_id", id); }
std::string edge_properties_sql(std::string_view id) { return properties_sql("edge_property", "ep", "edge_id", id); }
std::string node_key_value_strings_sql(std::string_view id) {
  return key_value_strings_sql("node_property", "np", "node_id", id);
}
std::string edge_key_value_strings_sql(std::string_view id) {
  return key_value_strings_sql("edge_property", "ep", "edge_id", id);
}

// For labels 3 and 5 the select keeps groups with COUNT(DISTINCT type_id) = 2, so a group holding
// only one of them drops out. The set has no duplicates, so its size is the right number to
// compare with.
std::string label_group_subselect_sql(const std::set<int64_t>& label_ids) {
  // An empty list selects no group at all, and the text is still valid inside IN.
  if (label_ids.empty()) return "SELECT 1 WHERE 0";
  std::string ids;
  for (int64_t id : label_ids) {
    if (!ids.empty()) ids += ", ";
    ids += std::to_string(id);
  }
  return fmt::format(
      "SELECT group_id FROM label_group_member WHERE type_id IN ({0}) GROUP BY group_id HAVING COUNT(DISTINCT "
      "type_id) = {1}",
      ids, label_ids.size());
}

// The result has three outcomes: NULL for a NULL id, X'01' when the node has the label and X'00'
// when it does not. The null test must come first, since EXISTS would turn a NULL id into false.
std::string node_label_test_sql(const StageIdMap& label_ids, std::string_view id, std::string_view label) {
  auto it = label_ids.find(label);
  // A label the statement did not resolve is looked up by name: it may still
  // be in the dictionary.
  if (it == label_ids.end())
    return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN {1} THEN {2} ELSE {3} END", id,
                       sql_node_has_label(id, label), "X'01'", "X'00'");
  return fmt::format(
      "CASE\n                      WHEN ({0}) IS NULL THEN NULL\n                      WHEN EXISTS (\n              "
      "          SELECT 1 FROM node n_lbl\n                        WHERE n_lbl.id = ({0})\n                          "
      "AND n_lbl.label_group_id IN ({1})\n                      ) THEN {2}\n                      ELSE {3}\n       "
      "            END",
      id, label_group_subselect_sql({it->second}), "X'01'", "X'00'");
}

// Used as a scalar, the subselect is NULL when the name is absent, and a comparison with it
// matches no row. Quoting keeps a name with an apostrophe inside the literal.
std::string key_id_subselect_sql(std::string_view key) {
  return fmt::format("(SELECT id FROM key_dict WHERE name = {})", quote_sql_string(key));
}
std::string label_id_subselect_sql(std::string_view label) {
  return fmt::format("(SELECT id FROM label_type WHERE type = {})", quote_sql_string(label));
}
std::string edge_type_id_subselect_sql(std::string_view type) {
  return fmt::format("(SELECT id FROM edge_type WHERE type = {})", quote_sql_string(type));
}

}  // namespace dalq
