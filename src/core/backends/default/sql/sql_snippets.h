// The small SQL shapes every emitter writes: calls of the registered SQL
// functions, typed tests on stored values, runtime value blobs, dictionary and
// property lookups and JSON walks. Arguments are SQL texts pasted verbatim;
// nothing here looks at the database or can fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dalq::ir {
enum class AggKind : std::uint8_t;
}  // namespace dalq::ir

namespace dalq {

// The runtime encoding of the two booleans, as SQL literals.
inline constexpr std::string_view kSqlTrue = "X'01'";
inline constexpr std::string_view kSqlFalse = "X'00'";

// -- calls of registered functions
std::string sql_size(std::string_view x);
std::string sql_reverse(std::string_view x);
// A SKIP or LIMIT count: a decimal literal as it is, anything else checked at
// run time to be a non-negative integer.
std::string sql_skip_limit_count(std::string_view x);
std::string sql_to_float(std::string_view x);
std::string sql_to_integer(std::string_view x);
std::string sql_to_boolean(std::string_view x);
std::string sql_to_string(std::string_view x);
std::string sql_sort_key(std::string_view x);
// The value DISTINCT, grouping and UNION compare x by: a list or map by its
// content (Cypher equivalence, {a: 1, b: 2} and {b: 2, a: 1.0} are one),
// anything else as it is. Used only where x may hold a list or a map.
std::string sql_equivalence_key(std::string_view x);
// Two blobs whose values are equal as the language compares them: a stored
// [1, 2] equals [1.0, 2.0] though their bytes differ, and a list holding a
// null equals nothing (the comparison is null), not even itself.
std::string sql_blobs_equal(std::string_view a, std::string_view b);
// fn(DISTINCT x) of count (fn "COUNT") or collect (fn "dalq_cypher_collect"):
// when x may hold a list or a map, values are told apart by equivalence.
std::string sql_distinct_aggregate(std::string_view fn, std::string_view x, bool may_hold_list_or_map);
// count, sum, avg, min, max or collect over x, of its distinct values when
// `distinct`: sum and avg read numbers only (the sum of none is 0), count and
// collect tell lists and maps apart as sql_distinct_aggregate does. None for
// the percentiles, whose percentile argument the caller lowers.
std::optional<std::string> sql_plain_aggregate(ir::AggKind kind, bool distinct, std::string_view x,
                                               bool may_hold_list_or_map);
std::string sql_value_to_json_text(std::string_view x);
std::string sql_value_to_display_text(std::string_view x);
std::string sql_all(std::string_view x);
std::string sql_any(std::string_view x);
std::string sql_single(std::string_view x);
std::string sql_substring(std::string_view x, std::string_view start,
                          std::optional<std::string_view> length = std::nullopt);
std::string sql_list_slice(std::string_view list, std::optional<std::string_view> start,
                           std::optional<std::string_view> end);
std::string sql_datetime_fromepoch(std::string_view seconds, std::string_view nanoseconds);
std::string sql_datetime_fromepochmillis(std::string_view millis);
// unit: 0 between, 1 inMonths, 2 inDays, 3 inSeconds.
std::string sql_duration_between(uint8_t unit, std::string_view a, std::string_view b);
std::string sql_temporal_from_string(std::string_view kind_name, std::string_view text);
using SqlFieldList = std::vector<std::pair<std::string, std::string>>;
std::string sql_temporal_from_map(std::string_view kind_name, const SqlFieldList& fields);
std::string sql_temporal_truncate(std::string_view kind_name, std::string_view unit, std::string_view input,
                                  const SqlFieldList& fields);
enum class SqlClock : uint8_t { Transaction, Statement, Realtime };
std::string sql_clock_millis(SqlClock clock);
std::string sql_temporal_current(std::string_view kind_arg, SqlClock clock,
                                 std::optional<std::string_view> zone = std::nullopt);

// -- tests on a property row's stored value (alias of a *_property row)
std::string sql_value_column(std::string_view alias);
std::string sql_is_number_value(std::string_view alias);
std::string sql_is_text_value(std::string_view alias);
std::string sql_number_value_compare(std::string_view alias, std::string_view op, std::string_view literal);
std::string sql_text_value_eq(std::string_view alias, std::string_view literal);
std::string sql_text_value_in(std::string_view alias, std::string_view paren_list);
std::string sql_node_property_text_compare(std::string_view op, std::string_view literal);
std::string sql_value_prefix12(std::string_view alias);
std::string sql_prefix12_eq(std::string_view alias, std::string_view text_literal);
std::string sql_blob_value_eq(std::string_view alias, std::string_view bool_literal);

// -- runtime value blobs
std::string sql_nan_literal();
std::string sql_tagged_blob(uint8_t tag, std::string_view text);
std::string sql_json_value_blob(std::string_view json_text);
std::string sql_node_ref_blob(std::string_view id);
std::string sql_edge_ref_blob(std::string_view id);
std::string sql_path_ref_blob(std::string_view text);

// -- dictionary and graph lookups
std::string sql_key_id_subselect(std::string_view key_sql);
// Label ids the statement resolved up front (name -> id).
using LabelIdMap = std::map<std::string, int64_t, std::less<>>;
// The id as a number when resolved, else a subselect on label_type; used by
// the read path and the staged pipeline alike.
std::string label_id_sql_or_literal(const LabelIdMap& label_ids, std::string_view label);
std::string sql_node_property_value(std::string_view node_id, std::string_view key_id);
std::string sql_edge_property_value(std::string_view edge_id, std::string_view key_id);
std::string sql_edge_type_of_id(std::string_view edge_id);
std::string sql_type_of_relationship(std::string_view rel_value);
std::string sql_node_labels_json(std::string_view node_id);
// `key_table` names the keys (id, name): the key dictionary, or a copy of it.
std::string sql_node_keys(std::string_view node_id, std::string_view key_table = "key_dict");
std::string sql_edge_keys(std::string_view edge_id, std::string_view key_table = "key_dict");

// -- text and JSON
std::string sql_trim(std::string_view x);
std::string sql_lower(std::string_view x);
std::string sql_json_of_value(std::string_view x);
// The JSON of x as an element of a list or map: a path stays recognisable as
// one (dalq_value_to_element_json); other values as dalq_value_to_json_text.
std::string sql_element_json(std::string_view x);
std::string sql_json_set_type_tag(std::string_view object_json, std::string_view kind_name);
std::string sql_list_index(std::string_view list, std::string_view index);
// list[index] of a value that is a list; NULL for any other value.
std::string sql_list_element_at(std::string_view list, std::string_view index);
std::string sql_subscript(std::string_view x, std::string_view key);
std::string sql_subscript_json(std::string_view x, std::string_view key);
std::string sql_dynamic_property_access(std::string_view v, std::string_view key);
std::string sql_dynamic_keys(std::string_view v);
std::string sql_entity_id_of_value(std::string_view v);
std::string sql_path_nodes_json(std::string_view p);
std::string sql_path_relationships_json(std::string_view p);
std::string sql_split(std::string_view text, std::string_view delimiter);
// split(text, delimiter)[index] for a constant index: the part, not the list.
std::string sql_split_part(std::string_view text, std::string_view delimiter, int64_t index);

// -- Booleans, labels, row columns
std::string sql_bool_blob_to_truth(std::string_view x);
std::string sql_truth_to_bool_blob(std::string_view truth);
// The same without the outer parentheses.
std::string sql_truth_to_bool_blob_bare(std::string_view truth);
std::string sql_node_has_label(std::string_view node_id, std::string_view label);
std::string sql_json_each_element_value(std::string_view alias);
// The JSON array text list_json made ready for a json_each whose rows are read
// by sql_json_each_element_value: its texts holding a NUL are read whole.
std::string sql_list_walk_json(std::string_view list_json);
// The JSON array text an UNWIND of the value x walks with json_each, its rows
// read by sql_json_each_element_value: a list's elements, none for NULL, and
// any other value (a text too, whatever it spells) as the one element. A
// graph reference is one null element: sql_graph_ref_or_null reads it back.
std::string sql_unwind_walk_json(std::string_view x);
// x when it is a node, relationship or path reference, else NULL.
std::string sql_graph_ref_or_null(std::string_view x);
std::string binds_column_ref(std::string_view var, std::string_view field);

// -- evaluating an operand once
// True for a short bare column or alias reference or literal (letters,
// digits, _, $, dots, quoted names and string literals): such an operand
// costs nothing to repeat.
bool is_plain_sql_ref(std::string_view sql);
// The names under which sql_with_values exposes its values: "__v0", "__v1"...
std::string sql_value_name(size_t index);
// "(SELECT <body> FROM (SELECT <v0> AS __v0, <v1> AS __v1, ...))": each value
// is evaluated once and the body reads it by name, so an operand that the
// body needs several times is not repeated in the text. Builders that would
// otherwise paste an operand more than once use it: nested calls then grow
// the text linearly rather than exponentially.
std::string sql_with_values(const std::vector<std::string_view>& values, std::string_view body);

// -- integer ranges
// The condition under which the recursive step of a range CTE adds one more
// value: value + step still reaches no further than end, and is still an
// integer. SQLite turns a sum that overflows 64 bits into a REAL, which can
// compare as within the end for ever; the range ends at the last value whose
// successor would overflow.
std::string sql_range_continues(std::string_view value, std::string_view step, std::string_view end);

// -- calls and conditions of any length
// SQLite accepts at most 127 arguments per call; generated calls pass at most
// this many.
inline constexpr size_t kMaxSqlCallArgs = 100;
// json_array(items...) for any number of items: a long list is built in
// chunks joined by dalq_json_concat, a tree of calls whose depth grows with
// the logarithm of the length.
std::string sql_json_array_call(const std::vector<std::string>& items);
// json_object(key, value, ...) likewise; entries are (key SQL, value SQL).
std::string sql_json_object_call(const std::vector<std::pair<std::string, std::string>>& entries);
// The conditions joined with sep (" AND " or " OR "), in parentheses when
// there are several; a long list is grouped into balanced halves, so that
// SQLite's expression depth grows with the logarithm of its length.
std::string sql_join_balanced(const std::vector<std::string>& items, std::string_view sep);

// [x IN source WHERE condition | element]: source is the list value's SQL,
// alias the json_each alias the element and condition read the variable
// through (sql_json_each_element_value), element the kept value's SQL and
// condition, when present, a Boolean blob (X'01' keeps the element). The
// source is read once; an empty or fully filtered walk gives the empty list,
// a source that is not a list NULL. When the walk keeps nothing the element
// and condition may be evaluated once with the variable NULL.
std::string sql_list_comprehension(std::string_view source, std::string_view alias, std::string_view element,
                                   std::optional<std::string_view> condition);

// Builds a FROM list: the first source becomes "FROM s" (its condition goes to
// the WHERE conjuncts), later ones "JOIN s" or "JOIN s ON c".
void push_join_clause(std::optional<std::string>& from, std::vector<std::string>& joins,
                      std::vector<std::string>& wheres, std::string_view source,
                      std::optional<std::string_view> condition);

}  // namespace dalq
