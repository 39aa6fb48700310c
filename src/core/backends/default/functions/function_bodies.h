// The bodies behind the registration table, grouped by the file that holds them.
#pragma once

#include <sqlite3.h>

// Gives a body the plain SQLite callback signature while `impl` returns an FnStatus that
// sql_body<impl> turns into an SQL error. The expansion names sql_body without a qualifier and
// this header doesn't include function_support.h, so a user of the macro must include that header
// and expand it where dalq::sqlfn names are visible. The name given must match a declaration below
// exactly; a misspelt one still compiles, as a new function, and the declared one is left without
// a definition.
#define DALQ_SQL_BODY(name, impl) \
  void name(sqlite3_context* ctx, int argc, sqlite3_value** argv) { sql_body<impl>(ctx, argc, argv); }

namespace dalq::sqlfn {

using Body = void (*)(sqlite3_context*, int, sqlite3_value**);

// comparison_functions.cpp
void fn_sort_key(sqlite3_context*, int, sqlite3_value**);
void fn_eq(sqlite3_context*, int, sqlite3_value**);
void fn_ne(sqlite3_context*, int, sqlite3_value**);
// The operation number is not among the SQL arguments. It travels as the registration's user data,
// which operation_of reads back from the context, so the number registered has to agree with the
// one the body tests. A mismatch is not caught when compiling or linking.
void fn_order(sqlite3_context*, int, sqlite3_value**);  // lt/lte/gt/gte by operation
void fn_bool_and(sqlite3_context*, int, sqlite3_value**);
void fn_bool_or(sqlite3_context*, int, sqlite3_value**);
void fn_bool_xor(sqlite3_context*, int, sqlite3_value**);
void fn_bool_not(sqlite3_context*, int, sqlite3_value**);
void fn_quantifier(sqlite3_context*, int, sqlite3_value**);  // all/any/single by operation
void fn_in_list(sqlite3_context*, int, sqlite3_value**);

// arithmetic_functions.cpp
void fn_value_to_json_text(sqlite3_context*, int, sqlite3_value**);
void fn_value_to_element_json(sqlite3_context*, int, sqlite3_value**);
void fn_trusted_json(sqlite3_context*, int, sqlite3_value**);
void fn_value_to_display_text(sqlite3_context*, int, sqlite3_value**);
void fn_to_boolean(sqlite3_context*, int, sqlite3_value**);
void fn_to_integer(sqlite3_context*, int, sqlite3_value**);
void fn_to_float(sqlite3_context*, int, sqlite3_value**);
void fn_to_string(sqlite3_context*, int, sqlite3_value**);
void fn_plus(sqlite3_context*, int, sqlite3_value**);
void fn_plus_chain(sqlite3_context*, int, sqlite3_value**);
// These numbers follow the same scheme as the `op` of temporal_arithmetic in function_support.h (0
// add, 1 sub, 2 mul, 3 div), so renumbering one side means renumbering the other.
void fn_sub_mul(sqlite3_context*, int, sqlite3_value**);  // - and * by operation (1, 2)
void fn_div(sqlite3_context*, int, sqlite3_value**);
void fn_mod(sqlite3_context*, int, sqlite3_value**);
void fn_pow(sqlite3_context*, int, sqlite3_value**);
void fn_sqrt(sqlite3_context*, int, sqlite3_value**);
void fn_round(sqlite3_context*, int, sqlite3_value**);
void fn_canonical_property_value(sqlite3_context*, int, sqlite3_value**);
void fn_skip_limit(sqlite3_context*, int, sqlite3_value**);

// string_list_functions.cpp
void fn_vector_similarity_cosine(sqlite3_context*, int, sqlite3_value**);
void fn_substring(sqlite3_context*, int, sqlite3_value**);
void fn_list_slice(sqlite3_context*, int, sqlite3_value**);
void fn_size(sqlite3_context*, int, sqlite3_value**);
void fn_reverse(sqlite3_context*, int, sqlite3_value**);
void fn_split(sqlite3_context*, int, sqlite3_value**);
void fn_split_part(sqlite3_context*, int, sqlite3_value**);
void fn_list_index(sqlite3_context*, int, sqlite3_value**);
void fn_list_json(sqlite3_context*, int, sqlite3_value**);
void fn_json_element(sqlite3_context*, int, sqlite3_value**);
void fn_list_walk_json(sqlite3_context*, int, sqlite3_value**);
void fn_unwind_json(sqlite3_context*, int, sqlite3_value**);
void fn_json_concat(sqlite3_context*, int, sqlite3_value**);
void fn_map_merge(sqlite3_context*, int, sqlite3_value**);

// temporal_functions.cpp
void fn_temporal_add(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_sub(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_mul(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_div(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_component(sqlite3_context*, int, sqlite3_value**);
void fn_realtime_millis(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_current(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_from_string(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_from_map(sqlite3_context*, int, sqlite3_value**);
void fn_temporal_truncate(sqlite3_context*, int, sqlite3_value**);
void fn_duration_between(sqlite3_context*, int, sqlite3_value**);
void fn_datetime_fromepoch(sqlite3_context*, int, sqlite3_value**);
void fn_datetime_fromepochmillis(sqlite3_context*, int, sqlite3_value**);

// text_math_functions.cpp
void fn_text_op(sqlite3_context*, int, sqlite3_value**);     // toUpper/toLower/trim/ltrim/rtrim by operation
void fn_left_right(sqlite3_context*, int, sqlite3_value**);  // left/right by operation
void fn_replace(sqlite3_context*, int, sqlite3_value**);
void fn_math(sqlite3_context*, int, sqlite3_value**);  // floor, exp, log, ... by operation
void fn_text_test(sqlite3_context*, int, sqlite3_value**);  // STARTS WITH/ENDS WITH/CONTAINS by operation

// entity_functions.cpp
void fn_relationship_id(sqlite3_context*, int, sqlite3_value**);
void fn_delete_connected_node(sqlite3_context*, int, sqlite3_value**);  // always fails
void fn_delete_not_entity(sqlite3_context*, int, sqlite3_value**);      // always fails
void fn_labels_node_id(sqlite3_context*, int, sqlite3_value**);
void fn_type_edge_id(sqlite3_context*, int, sqlite3_value**);
void fn_graph_entity_kind(sqlite3_context*, int, sqlite3_value**);
void fn_graph_entity_id(sqlite3_context*, int, sqlite3_value**);
void fn_pattern_node_id(sqlite3_context*, int, sqlite3_value**);
void fn_pattern_relationship_id(sqlite3_context*, int, sqlite3_value**);
void fn_write_target_id(sqlite3_context*, int, sqlite3_value**);

// aggregate_functions.cpp
void fn_minmax_step(sqlite3_context*, int, sqlite3_value**);
// The final half of an aggregate takes only the context, as SQLite's xFinal does, so it does not
// fit the Body alias. SQLite also calls it when no row was stepped, as for an aggregate over an
// empty table, so a final cannot count on its step having run.
void fn_minmax_final(sqlite3_context*);
void fn_collect_step(sqlite3_context*, int, sqlite3_value**);
// Each step has to be registered with the final of the same name. SQLite hands both the same
// aggregate memory as an untyped pointer, so nothing checks that the two agree on its layout.
void fn_collect_final(sqlite3_context*);
void fn_collect_distinct_step(sqlite3_context*, int, sqlite3_value**);
void fn_collect_distinct_final(sqlite3_context*);
void fn_percentile_step(sqlite3_context*, int, sqlite3_value**);
void fn_percentile_final(sqlite3_context*);
void fn_list_collect_step(sqlite3_context*, int, sqlite3_value**);
void fn_list_collect_final(sqlite3_context*);

// class_count_functions.cpp
void fn_class_counts_step(sqlite3_context*, int, sqlite3_value**);
// Follows the same step and final pairing as the aggregates above, though the pair lives in a file
// of its own.
void fn_class_counts_final(sqlite3_context*);

}  // namespace dalq::sqlfn
