#include "core/backends/default/functions/registry.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/reach_module.h"
#include "core/stop_control.h"
#include "core/backends/default/functions/stateful_functions.h"

namespace dalq {
namespace {

constexpr int kDI = kSqlFnDeterministic | kSqlFnInnocuous;
constexpr int kI = kSqlFnInnocuous;

// A registration without a body is skipped: a call of such a function fails
// with SQLite's "no such function" rather than pretending.
constexpr SqlFunctionRegistration scalar(const char* name, int args, int flags, int op = -1,
                                         SqlScalarBody body = nullptr) {
  return {name, args, flags, false, op, body, nullptr, nullptr};
}
constexpr SqlFunctionRegistration aggregate(const char* name, int args, int op, SqlStepBody step,
                                            SqlFinalBody final) {
  return {name, args, kDI, true, op, nullptr, step, final};
}

constexpr std::array<SqlFunctionRegistration, 103> kTable = {
    scalar("dalq_value_to_json_text", 1, kDI, -1, sqlfn::fn_value_to_json_text),
    scalar("dalq_value_to_display_text", 1, kDI, -1, sqlfn::fn_value_to_display_text),
    scalar("dalq_cypher_sort_key", 1, kDI, -1, sqlfn::fn_sort_key),
    scalar("dalq_cypher_to_boolean", 1, kDI, -1, sqlfn::fn_to_boolean),
    scalar("dalq_cypher_to_integer", 1, kDI, -1, sqlfn::fn_to_integer),
    scalar("dalq_cypher_to_float", 1, kDI, -1, sqlfn::fn_to_float),
    scalar("dalq_cypher_to_string", 1, kDI, -1, sqlfn::fn_to_string),
    scalar("dalq_cypher_labels_node_id", 1, kDI, -1, sqlfn::fn_labels_node_id),
    scalar("dalq_cypher_type_edge_id", 1, kDI, -1, sqlfn::fn_type_edge_id),
    scalar("dalq_cypher_graph_entity_kind", 1, kDI, -1, sqlfn::fn_graph_entity_kind),
    scalar("dalq_cypher_graph_entity_id", 1, kDI, -1, sqlfn::fn_graph_entity_id),
    scalar("dalq_cypher_eq", 2, kDI, -1, sqlfn::fn_eq),
    scalar("dalq_cypher_ne", 2, kDI, -1, sqlfn::fn_ne),
    scalar("dalq_cypher_lt", 2, kDI, 0, sqlfn::fn_order),
    scalar("dalq_cypher_lte", 2, kDI, 1, sqlfn::fn_order),
    scalar("dalq_cypher_gt", 2, kDI, 2, sqlfn::fn_order),
    scalar("dalq_cypher_gte", 2, kDI, 3, sqlfn::fn_order),
    scalar("dalq_cypher_plus", 2, kDI, -1, sqlfn::fn_plus),
    scalar("dalq_cypher_plus_chain", -1, kDI, -1, sqlfn::fn_plus_chain),
    scalar("dalq_cypher_div", 2, kDI, -1, sqlfn::fn_div),
    scalar("dalq_cypher_pow", 2, kDI, -1, sqlfn::fn_pow),
    scalar("dalq_cypher_sqrt", 1, kDI, -1, sqlfn::fn_sqrt),
    scalar("dalq_cypher_round", 1, kDI, -1, sqlfn::fn_round),
    scalar("dalq_cypher_round", 2, kDI, -1, sqlfn::fn_round),
    scalar("dalq_cypher_vector_similarity_cosine", 2, kDI, -1, sqlfn::fn_vector_similarity_cosine),
    scalar("dalq_cypher_canonical_property_value", 1, kDI, -1, sqlfn::fn_canonical_property_value),
    scalar("dalq_cypher_substring", 2, kDI, -1, sqlfn::fn_substring),
    scalar("dalq_cypher_substring", 3, kDI, -1, sqlfn::fn_substring),
    scalar("dalq_cypher_list_slice", 5, kDI, -1, sqlfn::fn_list_slice),
    scalar("dalq_cypher_size", 1, kDI, -1, sqlfn::fn_size),
    scalar("dalq_cypher_all", 1, kDI, 0, sqlfn::fn_quantifier),
    scalar("dalq_cypher_any", 1, kDI, 1, sqlfn::fn_quantifier),
    scalar("dalq_cypher_single", 1, kDI, 2, sqlfn::fn_quantifier),
    scalar("dalq_cypher_reverse", 1, kDI, -1, sqlfn::fn_reverse),
    scalar("dalq_cypher_temporal_add", 2, kDI, -1, sqlfn::fn_temporal_add),
    scalar("dalq_cypher_temporal_sub", 2, kDI, -1, sqlfn::fn_temporal_sub),
    scalar("dalq_cypher_temporal_mul", 2, kDI, -1, sqlfn::fn_temporal_mul),
    scalar("dalq_cypher_temporal_div", 2, kDI, -1, sqlfn::fn_temporal_div),
    scalar("dalq_cypher_temporal_component", 2, kDI, -1, sqlfn::fn_temporal_component),
    scalar("dalq_cypher_realtime_millis", 0, kI, -1, sqlfn::fn_realtime_millis),
    scalar("dalq_cypher_temporal_current", -1, kI, -1, sqlfn::fn_temporal_current),
    scalar("dalq_cypher_temporal_from_string", 2, kDI, -1, sqlfn::fn_temporal_from_string),
    scalar("dalq_cypher_temporal_from_map", -1, kDI, -1, sqlfn::fn_temporal_from_map),
    scalar("dalq_cypher_temporal_truncate", -1, kDI, -1, sqlfn::fn_temporal_truncate),
    scalar("dalq_cypher_duration_between", 3, kDI, -1, sqlfn::fn_duration_between),
    scalar("dalq_cypher_datetime_fromepoch", 2, kDI, -1, sqlfn::fn_datetime_fromepoch),
    scalar("dalq_cypher_datetime_fromepochmillis", 1, kDI, -1, sqlfn::fn_datetime_fromepochmillis),
    scalar("dalq_cypher_bool_and", 2, kDI, -1, sqlfn::fn_bool_and),
    scalar("dalq_cypher_bool_or", 2, kDI, -1, sqlfn::fn_bool_or),
    scalar("dalq_cypher_bool_xor", 2, kDI, -1, sqlfn::fn_bool_xor),
    scalar("dalq_cypher_bool_not", 1, kDI, -1, sqlfn::fn_bool_not),
    aggregate("dalq_cypher_min", 1, 0, sqlfn::fn_minmax_step, sqlfn::fn_minmax_final),
    aggregate("dalq_cypher_max", 1, 1, sqlfn::fn_minmax_step, sqlfn::fn_minmax_final),
    aggregate("dalq_cypher_collect", 1, -1, sqlfn::fn_collect_step, sqlfn::fn_collect_final),
    aggregate("dalq_cypher_percentile_disc", 2, 0, sqlfn::fn_percentile_step, sqlfn::fn_percentile_final),
    aggregate("dalq_cypher_percentile_cont", 2, 1, sqlfn::fn_percentile_step, sqlfn::fn_percentile_final),
    // Single-call forms of operations whose SQL would otherwise repeat an
    // operand: generated SQL nests them, and repeated operands made its text
    // grow exponentially with the nesting.
    scalar("dalq_cypher_sub", 2, kDI, 1, sqlfn::fn_sub_mul),
    scalar("dalq_cypher_mul", 2, kDI, 2, sqlfn::fn_sub_mul),
    scalar("dalq_cypher_in_list", 2, kDI, -1, sqlfn::fn_in_list),
    scalar("dalq_cypher_list_index", 2, kDI, -1, sqlfn::fn_list_index),
    scalar("dalq_cypher_list_json", 1, kDI, -1, sqlfn::fn_list_json),
    aggregate("dalq_cypher_list_collect", 2, -1, sqlfn::fn_list_collect_step, sqlfn::fn_list_collect_final),
    // Joins the chunks of a list or map literal longer than one call's
    // arguments allow.
    scalar("dalq_json_concat", -1, kDI, -1, sqlfn::fn_json_concat),
    // A SKIP or LIMIT count: a non-negative integer, else the statement fails.
    scalar("dalq_cypher_skip_limit", 1, kDI, -1, sqlfn::fn_skip_limit),
    // The functions of the shared call table without a kind of their own.
    scalar("dalq_cypher_to_upper", 1, kDI, 0, sqlfn::fn_text_op),
    scalar("dalq_cypher_to_lower", 1, kDI, 1, sqlfn::fn_text_op),
    scalar("dalq_cypher_trim", 1, kDI, 2, sqlfn::fn_text_op),
    scalar("dalq_cypher_ltrim", 1, kDI, 3, sqlfn::fn_text_op),
    scalar("dalq_cypher_rtrim", 1, kDI, 4, sqlfn::fn_text_op),
    scalar("dalq_cypher_left", 2, kDI, 0, sqlfn::fn_left_right),
    scalar("dalq_cypher_right", 2, kDI, 1, sqlfn::fn_left_right),
    scalar("dalq_cypher_replace", 3, kDI, -1, sqlfn::fn_replace),
    scalar("dalq_cypher_floor", 1, kDI, 0, sqlfn::fn_math),
    scalar("dalq_cypher_exp", 1, kDI, 1, sqlfn::fn_math),
    scalar("dalq_cypher_log", 1, kDI, 2, sqlfn::fn_math),
    scalar("dalq_cypher_log10", 1, kDI, 3, sqlfn::fn_math),
    scalar("dalq_cypher_sin", 1, kDI, 4, sqlfn::fn_math),
    scalar("dalq_cypher_cos", 1, kDI, 5, sqlfn::fn_math),
    scalar("dalq_cypher_tan", 1, kDI, 6, sqlfn::fn_math),
    scalar("dalq_cypher_asin", 1, kDI, 7, sqlfn::fn_math),
    scalar("dalq_cypher_acos", 1, kDI, 8, sqlfn::fn_math),
    scalar("dalq_cypher_atan", 1, kDI, 9, sqlfn::fn_math),
    scalar("dalq_cypher_degrees", 1, kDI, 10, sqlfn::fn_math),
    scalar("dalq_cypher_radians", 1, kDI, 11, sqlfn::fn_math),
    scalar("dalq_cypher_relationship_id", 1, kDI, -1, sqlfn::fn_relationship_id),
    // The node or relationship of a pattern element taken from a value (a
    // list comprehension's variable).
    scalar("dalq_cypher_pattern_node_id", 1, kDI, -1, sqlfn::fn_pattern_node_id),
    scalar("dalq_cypher_pattern_relationship_id", 1, kDI, -1, sqlfn::fn_pattern_relationship_id),
    // The failure of a plain DELETE of a node that keeps relationships.
    scalar("dalq_cypher_delete_connected_node", 1, kDI, -1, sqlfn::fn_delete_connected_node),
    scalar("dalq_cypher_delete_not_entity", 1, kDI, -1, sqlfn::fn_delete_not_entity),
    // A path keeps its kind as an element of a list or map, and is read back
    // from one as the path.
    scalar("dalq_value_to_element_json", 1, kDI, -1, sqlfn::fn_value_to_element_json),
    scalar("dalq_cypher_json_element", 1, kDI, -1, sqlfn::fn_json_element),
    // A list walked with json_each keeps its texts holding a NUL whole.
    scalar("dalq_cypher_list_walk_json", 1, kDI, -1, sqlfn::fn_list_walk_json),
    scalar("dalq_cypher_unwind_json", 1, kDI, -1, sqlfn::fn_unwind_json),
    // collect(DISTINCT x) where x may be a list or a map: equivalent values
    // (by the sort key) are collected once; SQLite's DISTINCT compares bytes.
    aggregate("dalq_cypher_collect_distinct", 1, -1, sqlfn::fn_collect_distinct_step,
              sqlfn::fn_collect_distinct_final),
    // The text tests: NULL unless both sides are texts, the bytes compared.
    scalar("dalq_cypher_starts_with", 2, kDI, 0, sqlfn::fn_text_test),
    scalar("dalq_cypher_ends_with", 2, kDI, 1, sqlfn::fn_text_test),
    scalar("dalq_cypher_contains", 2, kDI, 2, sqlfn::fn_text_test),
    // A text that is JSON by construction, marked as JSON without a parse.
    scalar("dalq_trusted_json", 1, kDI | kSqlFnResultSubtype, -1, sqlfn::fn_trusted_json),
    // The node or relationship a SET, REMOVE or MERGE reaches through a
    // carried value, checked against what the write takes.
    scalar("dalq_cypher_write_target_id", 3, kDI, -1, sqlfn::fn_write_target_id),
    scalar("dalq_cypher_split", 2, kDI, -1, sqlfn::fn_split),
    scalar("dalq_cypher_split_part", 3, kDI, -1, sqlfn::fn_split_part),
    // A map projection's .*: the projection's entries over the properties.
    scalar("dalq_cypher_map_merge", 2, kDI, -1, sqlfn::fn_map_merge),
    // The remainder of truncated division, floats kept.
    scalar("dalq_cypher_mod", 2, kDI, -1, sqlfn::fn_mod),
};

// Every body runs behind a check of whether the running call was asked to
// stop. A function's error fails its statement as an ordinary error, which
// SQLite undoes alone, where SQLite's own stop of a statement that writes
// rolls back the whole transaction (core/stop_control.h): inside a host
// transaction, a statement stopped here costs only its own changes.
template <size_t I>
void checked_scalar(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (fail_if_stopped(ctx)) return;
  if constexpr (kTable[I].scalar != nullptr) kTable[I].scalar(ctx, argc, argv);
}

template <size_t I>
void checked_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (fail_if_stopped(ctx)) return;
  if constexpr (kTable[I].step != nullptr) kTable[I].step(ctx, argc, argv);
}

template <size_t... I>
constexpr std::array<SqlScalarBody, sizeof...(I)> scalar_checks(std::index_sequence<I...>) {
  return {&checked_scalar<I>...};
}
template <size_t... I>
constexpr std::array<SqlStepBody, sizeof...(I)> step_checks(std::index_sequence<I...>) {
  return {&checked_step<I>...};
}

constexpr auto kCheckedScalars = scalar_checks(std::make_index_sequence<kTable.size()>());
constexpr auto kCheckedSteps = step_checks(std::make_index_sequence<kTable.size()>());

}  // namespace

bool fail_if_stopped(sqlite3_context* ctx) {
  if (!stop_requested()) return false;
  sqlite3_result_error(ctx, kStatementInterrupted.data(), static_cast<int>(kStatementInterrupted.size()));
  return true;
}

std::span<const SqlFunctionRegistration> sql_function_table() { return kTable; }

Status<std::string> register_sql_functions(sqlite3* db) {
  for (size_t i = 0; i < kTable.size(); ++i) {
    const SqlFunctionRegistration& r = kTable[i];
    if (!r.has_body()) continue;
    // The operation number travels as the user-data pointer's integer value.
    void* user = reinterpret_cast<void*>(static_cast<intptr_t>(r.operation));
    const int rc = r.aggregate
                       ? sqlite3_create_function_v2(db, r.name, r.arg_count, SQLITE_UTF8 | r.flags, user,
                                                    nullptr, kCheckedSteps[i], r.final, nullptr)
                       : sqlite3_create_function_v2(db, r.name, r.arg_count, SQLITE_UTF8 | r.flags, user,
                                                    kCheckedScalars[i], nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      const char* m = sqlite3_errmsg(db);
      return make_err(std::string(m != nullptr ? m : "function registration failed"));
    }
  }
  // The statistics count of the bulk write batches: theirs alone, outside
  // the table of the query language's functions.
  if (sqlite3_create_function_v2(db, "dalq_bulk_class_counts", 1, SQLITE_UTF8 | kDI,
                                 nullptr, nullptr, sqlfn::fn_class_counts_step, sqlfn::fn_class_counts_final,
                                 nullptr) != SQLITE_OK) {
    const char* m = sqlite3_errmsg(db);
    return make_err(std::string(m != nullptr ? m : "function registration failed"));
  }
  DALQ_TRY(register_reach_module(db));
  DALQ_TRY(register_regex_functions(db));
  DALQ_TRY(register_shortest_path_function(db));
  return register_list_fold_functions(db);
}

}  // namespace dalq
