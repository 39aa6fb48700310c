#include "core/backends/default/sql/sql_snippets.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/ir/ir.h"

#include "types/sql_quote.h"

namespace dalq {

namespace {

// JSON path of the member that names a graph value's kind.
constexpr std::string_view kTypeMemberPath = "'$.\"__dalq$type\"'";

std::string call1(std::string_view fn, std::string_view x) { return fmt::format("{}({})", fn, x); }

std::string paren(std::string_view x) { return fmt::format("({})", x); }

// Builds a body over operands it reads several times: when every operand is a
// plain reference they are pasted as they are; otherwise all of them are bound
// once by sql_with_values (all, so that a plain operand that is itself a bound
// name of an enclosing body is not shadowed by the new names).
template <class Make>
std::string with_operands(std::initializer_list<std::string_view> operands, Make&& make) {
  std::vector<std::string> names;
  names.reserve(operands.size());
  bool all_plain = true;
  for (std::string_view o : operands) all_plain = all_plain && is_plain_sql_ref(o);
  if (all_plain) {
    for (std::string_view o : operands) names.emplace_back(o);
    return make(names);
  }
  for (size_t i = 0; i < operands.size(); ++i) names.push_back(sql_value_name(i));
  return sql_with_values(std::vector<std::string_view>(operands), make(names));
}

// The value a json_each row of alias stands for. Lists and maps are read by
// a function, which also gives a path marked as an element back as the path.
std::string json_each_row_value(std::string_view alias) {
  return fmt::format(
      "CASE WHEN {0}.type = 'null' THEN NULL WHEN {0}.type = 'true' THEN {1} WHEN {0}.type = 'false' THEN {2} "
      "WHEN {0}.type IN ('array', 'object') THEN dalq_cypher_json_element({0}.value) ELSE {0}.value END",
      alias, kSqlTrue, kSqlFalse);
}

// The JSON value of an element of a json_each row, as the value it stands for.
std::string json_member_value(std::string_view alias) { return paren(json_each_row_value(alias)); }

// Member K of the JSON object J, as a value. SQLite's JSON functions end a
// text at an escaped NUL, so in a document holding one a text member is read
// from its JSON text.
std::string json_member_lookup(std::string_view j, std::string_view k) {
  return fmt::format(
      "(SELECT CASE WHEN je.type = 'text' AND instr(je.json, '\\u0000') > 0 THEN "
      "COALESCE(dalq_cypher_json_element(je.json -> je.fullkey), je.value) ELSE {0} END "
      "FROM json_each({1}) AS je WHERE je.key = CAST({2} AS TEXT) LIMIT 1)",
      json_each_row_value("je"), paren(j), paren(k));
}

std::string json_type_of(std::string_view j) {
  return fmt::format("(CASE WHEN json_valid({0}) = 1 THEN json_type({0}) ELSE NULL END)", j);
}

std::string json_kind_of(std::string_view j) {
  return fmt::format("(CASE WHEN json_valid({0}) = 1 THEN json_extract({0}, {1}) ELSE NULL END)", j,
                     kTypeMemberPath);
}

std::string entity_keys(std::string_view table, std::string_view alias, std::string_view owner_col,
                        std::string_view id_sql, std::string_view key_table) {
  return with_operands({id_sql}, [&](const std::vector<std::string>& n) {
    const std::string& id = n[0];
    return sql_json_value_blob(fmt::format(
      "(CASE WHEN ({0}) IS NULL THEN NULL ELSE (SELECT COALESCE(json_group_array(k), json_array()) FROM "
      "(SELECT kd.name AS k FROM {1} {2} JOIN {4} kd ON kd.id = {2}.key_id WHERE {2}.{3} = ({0}) "
      "ORDER BY kd.name)) END)",
      id, table, alias, owner_col, key_table));
  });
}

}  // namespace

std::string sql_size(std::string_view x) { return call1("dalq_cypher_size", x); }
std::string sql_skip_limit_count(std::string_view x) {
  const bool digits = !x.empty() && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return std::string(x);
  return fmt::format("dalq_cypher_skip_limit({})", x);
}
std::string sql_reverse(std::string_view x) { return call1("dalq_cypher_reverse", x); }
std::string sql_to_float(std::string_view x) { return call1("dalq_cypher_to_float", x); }
std::string sql_to_integer(std::string_view x) { return call1("dalq_cypher_to_integer", x); }
std::string sql_to_boolean(std::string_view x) { return call1("dalq_cypher_to_boolean", x); }
std::string sql_to_string(std::string_view x) { return call1("dalq_cypher_to_string", x); }
std::string sql_sort_key(std::string_view x) { return call1("dalq_cypher_sort_key", x); }
std::string sql_equivalence_key(std::string_view x) {
  // Lists, maps and other values stored as blobs compare by their sort key,
  // which is canonical; numbers, texts and NULL are compared by SQLite as
  // they are (1 and 1.0 already equal) and never equal a blob.
  return with_operands({x}, [](const std::vector<std::string>& v) {
    return fmt::format("CASE WHEN typeof({0}) = 'blob' THEN dalq_cypher_sort_key({0}) ELSE {0} END", v[0]);
  });
}
std::string sql_blobs_equal(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_eq({}, {}) IS 1", a, b);
}

std::optional<std::string> sql_plain_aggregate(ir::AggKind kind, bool distinct, std::string_view x,
                                               bool may_hold_list_or_map) {
  using K = ir::AggKind;
  const char* d = distinct ? "DISTINCT " : "";
  const auto numeric = [&] {
    return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN typeof({0}) IN ('integer','real') THEN ({0}) ELSE NULL END",
                       x);
  };
  switch (kind) {
    case K::Count:
      if (distinct) return sql_distinct_aggregate("COUNT", x, may_hold_list_or_map);
      return fmt::format("COUNT({})", x);
    case K::Sum: return fmt::format("COALESCE(SUM({}{}), 0)", d, numeric());
    case K::Avg: return fmt::format("AVG({}{})", d, numeric());
    case K::Min: return fmt::format("dalq_cypher_min({}{})", d, x);
    case K::Max: return fmt::format("dalq_cypher_max({}{})", d, x);
    case K::Collect:
      if (distinct) return sql_distinct_aggregate("dalq_cypher_collect", x, may_hold_list_or_map);
      return fmt::format("dalq_cypher_collect({})", x);
    case K::PercentileDisc:
    case K::PercentileCont: break;
  }
  return std::nullopt;
}

std::string sql_distinct_aggregate(std::string_view fn, std::string_view x, bool may_hold_list_or_map) {
  if (!may_hold_list_or_map) return fmt::format("{}(DISTINCT {})", fn, x);
  if (fn == "dalq_cypher_collect") return call1("dalq_cypher_collect_distinct", x);
  return fmt::format("{}(DISTINCT {})", fn, sql_equivalence_key(x));
}
std::string sql_value_to_json_text(std::string_view x) { return call1("dalq_value_to_json_text", x); }
std::string sql_value_to_display_text(std::string_view x) { return call1("dalq_value_to_display_text", x); }
std::string sql_all(std::string_view x) { return call1("dalq_cypher_all", x); }
std::string sql_any(std::string_view x) { return call1("dalq_cypher_any", x); }
std::string sql_single(std::string_view x) { return call1("dalq_cypher_single", x); }

std::string sql_substring(std::string_view x, std::string_view start, std::optional<std::string_view> length) {
  if (length) return fmt::format("dalq_cypher_substring(({}), ({}), ({}))", x, start, *length);
  return fmt::format("dalq_cypher_substring(({}), ({}))", x, start);
}

std::string sql_list_slice(std::string_view list, std::optional<std::string_view> start,
                           std::optional<std::string_view> end) {
  return fmt::format("dalq_cypher_list_slice(({}), ({}), ({}), {}, {})", list, start.value_or("NULL"),
                     end.value_or("NULL"), start ? 1 : 0, end ? 1 : 0);
}

std::string sql_datetime_fromepoch(std::string_view seconds, std::string_view nanoseconds) {
  return fmt::format("dalq_cypher_datetime_fromepoch(({}), ({}))", seconds, nanoseconds);
}

std::string sql_datetime_fromepochmillis(std::string_view millis) {
  return fmt::format("dalq_cypher_datetime_fromepochmillis(({}))", millis);
}

std::string sql_duration_between(uint8_t unit, std::string_view a, std::string_view b) {
  static constexpr std::string_view kUnits[] = {"between", "inMonths", "inDays", "inSeconds"};
  const std::string_view name = kUnits[unit < 4 ? unit : 0];
  return fmt::format("dalq_cypher_duration_between({}, ({}), ({}))", quote_sql_string(name), a, b);
}

std::string sql_temporal_from_string(std::string_view kind_name, std::string_view text) {
  return fmt::format("dalq_cypher_temporal_from_string({}, ({}))", quote_sql_string(kind_name), text);
}

namespace {
void append_fields(std::string& args, const SqlFieldList& fields) {
  for (const auto& [name, value] : fields) {
    args += ", ";
    append_sql_string(args, name);
    args += ", (";
    args += value;
    args += ')';
  }
}
}  // namespace

std::string sql_temporal_from_map(std::string_view kind_name, const SqlFieldList& fields) {
  std::string args = quote_sql_string(kind_name);
  append_fields(args, fields);
  return fmt::format("dalq_cypher_temporal_from_map({})", args);
}

std::string sql_temporal_truncate(std::string_view kind_name, std::string_view unit, std::string_view input,
                                  const SqlFieldList& fields) {
  std::string args = fmt::format("{}, ({}), ({})", quote_sql_string(kind_name), unit, input);
  append_fields(args, fields);
  return fmt::format("dalq_cypher_temporal_truncate({})", args);
}

std::string sql_clock_millis(SqlClock clock) {
  switch (clock) {
    case SqlClock::Transaction: return "(SELECT epoch_millis FROM temp.__dalq_tx_clock LIMIT 1)";
    case SqlClock::Statement: return "(SELECT epoch_millis FROM temp.__dalq_stmt_clock LIMIT 1)";
    case SqlClock::Realtime: break;
  }
  return "dalq_cypher_realtime_millis()";
}

std::string sql_temporal_current(std::string_view kind_arg, SqlClock clock, std::optional<std::string_view> zone) {
  if (zone) return fmt::format("dalq_cypher_temporal_current({}, {}, ({}))", kind_arg, sql_clock_millis(clock), *zone);
  return fmt::format("dalq_cypher_temporal_current({}, {})", kind_arg, sql_clock_millis(clock));
}

std::string sql_value_column(std::string_view alias) { return fmt::format("{}.value", alias); }
std::string sql_is_number_value(std::string_view alias) {
  return fmt::format("typeof({}.value) IN ('integer','real')", alias);
}
std::string sql_is_text_value(std::string_view alias) { return fmt::format("typeof({}.value) = 'text'", alias); }
std::string sql_number_value_compare(std::string_view alias, std::string_view op, std::string_view literal) {
  return fmt::format("typeof({0}.value) IN ('integer','real') AND {0}.value {1} {2}", alias, op, literal);
}
std::string sql_text_value_eq(std::string_view alias, std::string_view literal) {
  return fmt::format("typeof({0}.value) = 'text' AND {0}.value = {1}", alias, literal);
}
std::string sql_text_value_in(std::string_view alias, std::string_view paren_list) {
  return fmt::format("typeof({0}.value) = 'text' AND {0}.value IN {1}", alias, paren_list);
}
std::string sql_node_property_text_compare(std::string_view op, std::string_view literal) {
  return fmt::format("typeof({0}.value) = 'text' AND {0}.value {1} {2}", "node_property", op, literal);
}
std::string sql_value_prefix12(std::string_view alias) { return fmt::format("substr({}.value,1,12)", alias); }
std::string sql_prefix12_eq(std::string_view alias, std::string_view text_literal) {
  return fmt::format("{} = substr({},1,12)", sql_value_prefix12(alias), text_literal);
}
// A Boolean is stored as the one byte X'01' or X'00' and is its own canonical
// form, so the stored value equals it byte for byte or is another value: a
// number or a text never equals a blob in SQLite, and every other blob (a
// list holding the Boolean, a temporal value) is longer or tagged otherwise.
// The bare comparison costs one column read a row, where a storage-class test
// beside it called typeof() on every row of the key.
std::string sql_blob_value_eq(std::string_view alias, std::string_view bool_literal) {
  return fmt::format("{0}.value = {1}", alias, bool_literal);
}

std::string sql_nan_literal() { return "X'83'"; }

// || reads both sides as text already, so the operand needs no cast of its
// own; the shorter form keeps nested values shallow for SQLite's parser.
std::string sql_tagged_blob(uint8_t tag, std::string_view text) {
  return fmt::format("CAST(X'{:02X}' || ({}) AS BLOB)", tag, text);
}
std::string sql_json_value_blob(std::string_view json_text) { return sql_tagged_blob(0x03, json_text); }
std::string sql_node_ref_blob(std::string_view id) {
  return sql_tagged_blob(0x80, fmt::format("CAST(({}) AS TEXT)", id));
}
std::string sql_edge_ref_blob(std::string_view id) {
  return sql_tagged_blob(0x81, fmt::format("CAST(({}) AS TEXT)", id));
}
std::string sql_path_ref_blob(std::string_view text) {
  return sql_tagged_blob(0x82, fmt::format("CAST(({}) AS TEXT)", text));
}

std::string sql_key_id_subselect(std::string_view key_sql) {
  return fmt::format("(SELECT id FROM key_dict WHERE name = ({}))", key_sql);
}

std::string label_id_sql_or_literal(const LabelIdMap& label_ids, std::string_view label) {
  if (auto it = label_ids.find(label); it != label_ids.end()) return std::to_string(it->second);
  return fmt::format("(SELECT id FROM label_type WHERE type = {})", quote_sql_string(label));
}

std::string sql_node_property_value(std::string_view node_id, std::string_view key_id) {
  return fmt::format("(SELECT np.value FROM node_property np WHERE np.node_id = ({}) AND np.key_id = ({}) LIMIT 1)",
                     node_id, key_id);
}
std::string sql_edge_property_value(std::string_view edge_id, std::string_view key_id) {
  return fmt::format("(SELECT ep.value FROM edge_property ep WHERE ep.edge_id = ({}) AND ep.key_id = ({}) LIMIT 1)",
                     edge_id, key_id);
}
std::string sql_edge_type_of_id(std::string_view edge_id) {
  return with_operands({edge_id}, [&](const std::vector<std::string>& n) {
    return fmt::format(
        "(CASE WHEN ({0}) IS NULL THEN NULL ELSE (SELECT et.type FROM edge e JOIN edge_type et ON et.id = e.type_id "
        "WHERE e.id = ({0}) LIMIT 1) END)",
        n[0]);
  });
}
std::string sql_type_of_relationship(std::string_view rel_value) {
  return sql_edge_type_of_id(call1("dalq_cypher_type_edge_id", rel_value));
}
std::string sql_node_labels_json(std::string_view node_id) {
  return with_operands({node_id}, [&](const std::vector<std::string>& n) {
    return sql_json_value_blob(fmt::format(
        "(CASE WHEN ({0}) IS NULL THEN NULL ELSE COALESCE((SELECT lg.labels_json FROM node n JOIN label_group lg ON "
        "lg.id = n.label_group_id WHERE n.id = ({0})), json_array()) END)",
        n[0]));
  });
}
std::string sql_node_keys(std::string_view node_id, std::string_view key_table) {
  return entity_keys("node_property", "np", "node_id", node_id, key_table);
}
std::string sql_edge_keys(std::string_view edge_id, std::string_view key_table) {
  return entity_keys("edge_property", "ep", "edge_id", edge_id, key_table);
}

// trim() and lower() of NULL are NULL already: the operand appears once.
// Our own functions: Unicode case mapping and white space, null kept, and a
// type error for a value that is no string.
std::string sql_trim(std::string_view x) { return call1("dalq_cypher_trim", x); }
std::string sql_lower(std::string_view x) { return call1("dalq_cypher_to_lower", x); }
std::string sql_json_of_value(std::string_view x) { return sql_element_json(x); }
std::string sql_element_json(std::string_view x) { return fmt::format("json(dalq_value_to_element_json({}))", x); }
std::string sql_json_set_type_tag(std::string_view object_json, std::string_view kind_name) {
  return fmt::format("json_set(({}), {}, {})", object_json, kTypeMemberPath, quote_sql_string(kind_name));
}

std::string sql_list_index(std::string_view list, std::string_view index) {
  return fmt::format("dalq_cypher_list_index({}, {})", list, index);
}

std::string sql_list_element_at(std::string_view list, std::string_view index) {
  return sql_list_index(fmt::format("dalq_cypher_list_json({})", list), index);
}

namespace {
enum class ObjectArm : uint8_t { DynamicAccess, JsonMember };

std::string subscript_with(std::string_view x_sql, std::string_view key_sql, ObjectArm arm) {
  return with_operands({x_sql, key_sql}, [&](const std::vector<std::string>& n) {
    const std::string& xp = n[0];
    const std::string& key = n[1];
    const std::string j = sql_value_to_json_text(xp);
    const std::string object_arm = arm == ObjectArm::DynamicAccess ? sql_dynamic_property_access(xp, key)
                                                                   : json_member_lookup(j, key);
    // Graph value blobs answer their property before the JSON arms run.
    const std::string ent =
        fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'33', X'34', X'80', X'81'))", xp);
    return fmt::format(
        "(CASE WHEN {0} IS NULL THEN NULL WHEN ({1}) IS NULL THEN NULL WHEN {5} THEN {6} WHEN {2} = 'array' THEN {3} "
        "WHEN {2} = 'object' THEN {4} ELSE NULL END)",
        xp, key, json_type_of(j), sql_list_index(j, key), object_arm, ent, sql_dynamic_property_access(xp, key));
  });
}
}  // namespace

std::string sql_subscript(std::string_view x, std::string_view key) {
  return subscript_with(x, key, ObjectArm::DynamicAccess);
}

std::string sql_subscript_json(std::string_view x, std::string_view key) {
  return subscript_with(x, key, ObjectArm::JsonMember);
}

std::string sql_dynamic_property_access(std::string_view v_sql, std::string_view key_sql) {
  return with_operands({v_sql, key_sql}, [&](const std::vector<std::string>& n) {
  const std::string& p = n[0];
  const std::string& k = n[1];
  const std::string j = sql_value_to_json_text(p);
  const std::string ent =
      fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'33', X'34', X'80', X'81'))", p);
  const std::string tmp = fmt::format(
      "(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'10', X'11', X'12', X'13', X'14', X'15'))", p);
  const std::string isent = fmt::format("COALESCE(({} IN ('node', 'relationship')), 0)", json_kind_of(j));
  const std::string kid = paren(sql_key_id_subselect(k));
  const std::string ek = fmt::format("dalq_cypher_graph_entity_kind({})", p);
  const std::string eid = fmt::format("dalq_cypher_graph_entity_id({})", p);
  const std::string props = fmt::format(
      "(CASE WHEN {0} IS NULL THEN NULL WHEN {0} = 1 THEN (SELECT {1} FROM node_property np WHERE np.node_id = {2} "
      "AND np.key_id = {3} LIMIT 1) WHEN {0} = 2 THEN (SELECT {4} FROM edge_property ep WHERE ep.edge_id = {2} AND "
      "ep.key_id = {3} LIMIT 1) ELSE NULL END)",
      ek, sql_value_column("np"), eid, kid, sql_value_column("ep"));
  // Node and relationship blobs are tested before anything renders the value
  // as JSON: reference blobs have no JSON form and would fail the statement.
  return fmt::format(
      "(CASE WHEN {0} IS NULL THEN NULL WHEN {1} THEN {2} WHEN {4} THEN {7} WHEN {3} = 'object' AND NOT ({5}) THEN {6} "
      "ELSE {7} END)",
      p, tmp, fmt::format("dalq_cypher_temporal_component({}, {})", p, k), json_type_of(j), ent, isent,
      json_member_lookup(j, k), props);
  });
}

std::string sql_dynamic_keys(std::string_view v_sql) {
  return with_operands({v_sql}, [&](const std::vector<std::string>& n) {
  const std::string& p = n[0];
  const std::string j = sql_value_to_json_text(p);
  const std::string eid = fmt::format("dalq_cypher_graph_entity_id({})", p);
  const std::string nt = fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'33', X'80'))", p);
  const std::string rt = fmt::format("(typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'34', X'81'))", p);
  const std::string map_keys = sql_json_value_blob(fmt::format(
      "(SELECT COALESCE(json_group_array(k), json_array()) FROM (SELECT je.key AS k FROM json_each({}) AS je "
      "ORDER BY je.key))",
      j));
  // The blob tests come first, in arms of their own, so that a reference blob
  // is never rendered as JSON (it has no JSON form).
  return fmt::format(
      "(CASE WHEN {0} IS NULL THEN NULL WHEN {1} THEN {3} WHEN {4} THEN {5} WHEN {2} = 'node' THEN {3} "
      "WHEN {2} = 'relationship' THEN {5} "
      "WHEN {6} IS NULL THEN NULL WHEN json_valid({6}) = 0 THEN NULL WHEN json_type({6}) = 'object' THEN {7} "
      "ELSE NULL END)",
      p, nt, json_kind_of(j), sql_node_keys(eid), rt, sql_edge_keys(eid), j, map_keys);
  });
}

std::string sql_entity_id_of_value(std::string_view v_sql) {
  return with_operands({v_sql}, [&](const std::vector<std::string>& n) {
  const std::string& p = n[0];
  const std::string j = sql_value_to_json_text(p);
  const std::string d = fmt::format("json_extract({}, '$')", j);
  return fmt::format(
      "(CASE WHEN {0} IS NULL THEN NULL "
      "WHEN typeof({0}) IN ('integer','real') THEN CAST({0} AS INTEGER) "
      "WHEN typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'33', X'34', X'80', X'81') "
      "THEN dalq_cypher_graph_entity_id({0}) "
      "WHEN json_valid({1}) = 1 AND json_type({1}, '$.identity') IS NOT NULL "
      "THEN CAST(json_extract({1}, '$.identity') AS INTEGER) "
      "WHEN json_valid({1}) = 1 AND json_type({1}) IN ('integer','real') THEN CAST({2} AS INTEGER) "
      "WHEN json_valid({1}) = 1 AND json_type({1}) = 'text' AND json_valid({2}) = 1 "
      "AND json_type({2}, '$.identity') IS NOT NULL THEN CAST(json_extract({2}, '$.identity') AS INTEGER) "
      "WHEN json_valid({1}) = 1 AND json_type({1}) = 'text' AND json_valid({2}) = 1 "
      "AND json_type({2}) IN ('integer','real') THEN CAST(json_extract({2}, '$') AS INTEGER) "
      "ELSE NULL END)",
      p, j, d);
  });
}

namespace {
// The nodes or relationships of a path value, each marked with its kind so
// that the list's elements read back as nodes and relationships.
std::string path_elements(std::string_view p, std::string_view kind, std::string_view shape_test) {
  return with_operands({sql_value_to_json_text(paren(p))}, [&](const std::vector<std::string>& n) {
  const std::string& j = n[0];
  const std::string list = sql_json_value_blob(fmt::format(
      "(SELECT COALESCE(json_group_array(json(elem_json)), json_array()) FROM (SELECT json_set(je.value, {1}, "
      "'{2}') AS elem_json, CAST(je.key AS INTEGER) AS ord FROM json_each({0}) AS je WHERE je.type = 'object' AND "
      "(json_extract(je.value, {1}) = '{2}' OR {3}) ORDER BY ord))",
      j, kTypeMemberPath, kind, shape_test));
  return fmt::format(
      "(CASE WHEN {0} IS NULL THEN NULL WHEN json_valid({0}) = 0 THEN NULL WHEN json_type({0}) <> 'array' THEN NULL "
      "ELSE {1} END)",
      j, list);
  });
}
}  // namespace

std::string sql_path_nodes_json(std::string_view p) {
  return path_elements(p, "node", "json_type(je.value, '$.labels') IS NOT NULL");
}

std::string sql_path_relationships_json(std::string_view p) {
  return path_elements(p, "relationship",
                       "(json_type(je.value, '$.type') IS NOT NULL AND json_type(je.value, '$.start') IS NOT NULL "
                       "AND json_type(je.value, '$.end') IS NOT NULL)");
}

// The parts are cut from the text's bytes by a function of ours (a NUL is a
// character like any other), the list built once per call.
std::string sql_split(std::string_view text_sql, std::string_view delimiter_sql) {
  return fmt::format("dalq_cypher_split(({}), ({}))", text_sql, delimiter_sql);
}

std::string sql_split_part(std::string_view text_sql, std::string_view delimiter_sql, int64_t index) {
  return fmt::format("dalq_cypher_split_part(({}), ({}), {})", text_sql, delimiter_sql, index);
}

// A value of another storage class never equals a blob, so the simple CASE
// gives NULL for everything but the two Boolean blobs, reading x once.
std::string sql_bool_blob_to_truth(std::string_view x) {
  return fmt::format("CASE ({0}) WHEN {1} THEN 1 WHEN {2} THEN 0 END", x, kSqlTrue, kSqlFalse);
}

// CASE WHEN t takes t as true when its numeric value is not zero, which is
// CAST(t AS NUMERIC) <> 0; NULL matches neither arm.
std::string sql_truth_to_bool_blob_bare(std::string_view truth) {
  return fmt::format("CASE CAST(({0}) AS NUMERIC) <> 0 WHEN 1 THEN {1} WHEN 0 THEN {2} END", truth, kSqlTrue, kSqlFalse);
}
std::string sql_truth_to_bool_blob(std::string_view truth) { return paren(sql_truth_to_bool_blob_bare(truth)); }

std::string sql_node_has_label(std::string_view node_id, std::string_view label) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM node n_lbl JOIN label_group_member lgm ON lgm.group_id = n_lbl.label_group_id JOIN "
      "label_type lt ON lt.id = lgm.type_id WHERE n_lbl.id = ({}) AND lt.type = {} LIMIT 1)",
      node_id, quote_sql_string(label));
}

std::string sql_json_each_element_value(std::string_view alias) { return json_member_value(alias); }
std::string sql_list_walk_json(std::string_view list_json) { return call1("dalq_cypher_list_walk_json", list_json); }

std::string sql_unwind_walk_json(std::string_view x) { return call1("dalq_cypher_unwind_json", x); }

std::string sql_graph_ref_or_null(std::string_view x) {
  return with_operands({x}, [](const std::vector<std::string>& n) {
    return fmt::format("(CASE WHEN typeof({0}) = 'blob' AND substr({0}, 1, 1) IN (X'80', X'81', X'82') THEN {0} END)",
                       n[0]);
  });
}

std::string binds_column_ref(std::string_view var, std::string_view field) {
  return "b." + quote_sql_ident(fmt::format("{}__{}", var, field));
}

// The walk reads json_each of the source's list JSON; a source that is not a
// list walks the JSON null instead, whose single row (key NULL) tells the
// aggregate to give NULL. That row passes the filter, and the element comes
// first among the arguments: both keep SQLite's parser stack shallow when
// comprehensions and quantifiers nest.
std::string sql_list_comprehension(std::string_view source, std::string_view alias, std::string_view element,
                                   std::optional<std::string_view> condition) {
  const std::string where =
      condition ? fmt::format(" WHERE {0}.key IS NULL OR ({1}) = {2}", alias, *condition, kSqlTrue) : std::string();
  return fmt::format("(SELECT dalq_cypher_list_collect({2}, {0}.key) FROM json_each(dalq_cypher_list_json({1})) AS {0}{3})",
                     alias, source, element, where);
}

bool is_plain_sql_ref(std::string_view sql) {
  if (sql.empty() || sql.size() > 64) return false;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    const auto u = static_cast<uint8_t>(c);
    const bool word = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' ||
                      c == '$' || c == '.';
    if (!word) return false;
  }
  return quote == 0;
}

std::string sql_value_name(size_t index) { return fmt::format("__v{}", index); }

std::string sql_with_values(const std::vector<std::string_view>& values, std::string_view body) {
  std::string cols;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) cols += ", ";
    cols += values[i];
    cols += " AS ";
    cols += sql_value_name(i);
  }
  return fmt::format("(SELECT {} FROM (SELECT {}))", body, cols);
}

namespace {

// Joins already-built chunk expressions of one kind into one value.
std::string join_json_chunks(std::vector<std::string> chunks) {
  while (chunks.size() > 1) {
    std::vector<std::string> next;
    for (size_t i = 0; i < chunks.size(); i += kMaxSqlCallArgs) {
      const size_t end = std::min(chunks.size(), i + kMaxSqlCallArgs);
      if (end - i == 1) {
        next.push_back(std::move(chunks[i]));
        continue;
      }
      std::string args;
      for (size_t k = i; k < end; ++k) {
        if (k > i) args += ", ";
        args += chunks[k];
      }
      // json() gives the text the JSON subtype, as json_array's result has.
      next.push_back(fmt::format("json(dalq_json_concat({}))", args));
    }
    chunks = std::move(next);
  }
  return std::move(chunks.front());
}

}  // namespace

std::string sql_json_array_call(const std::vector<std::string>& items) {
  std::vector<std::string> chunks;
  for (size_t i = 0; i == 0 || i < items.size(); i += kMaxSqlCallArgs) {
    const size_t end = std::min(items.size(), i + kMaxSqlCallArgs);
    std::string args;
    for (size_t k = i; k < end; ++k) {
      if (k > i) args += ", ";
      args += items[k];
    }
    chunks.push_back(fmt::format("json_array({})", args));
  }
  return join_json_chunks(std::move(chunks));
}

std::string sql_json_object_call(const std::vector<std::pair<std::string, std::string>>& entries) {
  constexpr size_t kPairs = kMaxSqlCallArgs / 2;
  std::vector<std::string> chunks;
  for (size_t i = 0; i == 0 || i < entries.size(); i += kPairs) {
    const size_t end = std::min(entries.size(), i + kPairs);
    std::string args;
    for (size_t k = i; k < end; ++k) {
      if (k > i) args += ", ";
      args += entries[k].first;
      args += ", ";
      args += entries[k].second;
    }
    chunks.push_back(fmt::format("json_object({})", args));
  }
  return join_json_chunks(std::move(chunks));
}

namespace {

void join_balanced_into(std::string& out, const std::vector<std::string>& items, size_t lo, size_t hi,
                        std::string_view sep) {
  constexpr size_t kFlat = 16;
  out += '(';
  if (hi - lo <= kFlat) {
    for (size_t i = lo; i < hi; ++i) {
      if (i > lo) out += sep;
      out += items[i];
    }
  } else {
    const size_t mid = lo + (hi - lo) / 2;
    join_balanced_into(out, items, lo, mid, sep);
    out += sep;
    join_balanced_into(out, items, mid, hi, sep);
  }
  out += ')';
}

}  // namespace

std::string sql_join_balanced(const std::vector<std::string>& items, std::string_view sep) {
  if (items.empty()) return std::string();
  if (items.size() == 1) return items.front();
  std::string out;
  join_balanced_into(out, items, 0, items.size(), sep);
  return out;
}

void push_join_clause(std::optional<std::string>& from, std::vector<std::string>& joins,
                      std::vector<std::string>& wheres, std::string_view source,
                      std::optional<std::string_view> condition) {
  if (!from) {
    from = fmt::format("FROM {}", source);
    if (condition) wheres.emplace_back(*condition);
    return;
  }
  if (condition) {
    joins.push_back(fmt::format("JOIN {} ON {}", source, *condition));
  } else {
    joins.push_back(fmt::format("JOIN {}", source));
  }
}

std::string sql_range_continues(std::string_view value, std::string_view step, std::string_view end) {
  return fmt::format(
      "typeof({0} + {1}) = 'integer'\n               AND CASE\n                     WHEN {1} > 0 THEN {0} + {1} <= {2}\n"
      "                     ELSE {0} + {1} >= {2}\n                   END",
      value, step, end);
}

}  // namespace dalq
