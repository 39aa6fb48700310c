// The query language's operators over operand SQL texts: SQLite's own
// operator behind type guards where it agrees, a registered function where
// it does not (three-valued comparison, cross-kind equality, temporals).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

enum class SqlStringPredicate : uint8_t { StartsWith, EndsWith, Contains };

std::string sql_equals(std::string_view a, std::string_view b);
std::string sql_not_equals(std::string_view a, std::string_view b);
// op is one of < <= > >=; anything else is an internal error.
Result<std::string, std::string> sql_ordered_comparison(std::string_view a, std::string_view op,
                                                        std::string_view b);
std::string sql_in_list(std::string_view x, std::string_view list);
std::string sql_string_predicate(std::string_view a, SqlStringPredicate kind, std::string_view b);
std::string sql_plus(std::string_view a, std::string_view b);
std::string sql_plus_chain(const std::vector<std::string>& operands);
std::string sql_subtract(std::string_view a, std::string_view b);
std::string sql_multiply(std::string_view a, std::string_view b);
std::string sql_divide(std::string_view a, std::string_view b);
std::string sql_modulo(std::string_view a, std::string_view b);
std::string sql_power(std::string_view a, std::string_view b);
std::string sql_binary_op(std::string_view a, std::string_view b, std::string_view temporal_fn,
                          std::string_view sql_op);
std::string sql_temporal_guarded_call(std::string_view a, std::string_view b, std::string_view temporal_fn,
                                      std::string_view default_sql);
std::string sql_temporal_tag_test(std::string_view x);

// Shortest decimal text of a number with no forced fraction (2.0 gives 2).
std::string sql_plain_number(double d);

// A property row compared with a constant of a pattern predicate's map.
Result<std::string, std::string> sql_pattern_prop_value_test(std::string_view alias, const PrimV& constant);
// A constant of an existential subquery's WHERE.
Result<std::string, std::string> sql_exists_where_literal(const PrimV& constant);

}  // namespace dalq
