#include "core/backends/default/sql/sql_operators.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_snippets.h"

namespace dalq {

// Function arguments need no parentheses of their own; leaving them out keeps
// SQLite's parser stack shallow when comparisons nest.
std::string sql_equals(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_eq({}, {})", a, b);
}
std::string sql_not_equals(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_ne({}, {})", a, b);
}

Result<std::string, std::string> sql_ordered_comparison(std::string_view a, std::string_view op,
                                                        std::string_view b) {
  std::string_view fn;
  if (op == "<") fn = "dalq_cypher_lt";
  else if (op == "<=") fn = "dalq_cypher_lte";
  else if (op == ">") fn = "dalq_cypher_gt";
  else if (op == ">=") fn = "dalq_cypher_gte";
  else return make_err(fmt::format("unsupported Cypher ordered comparison operator: {}", op));
  return fmt::format("{}({}, {})", fn, a, b);
}

// Membership, + and the n-ary + are single calls of registered functions: the
// operands appear once in the text however deeply the operators nest.
std::string sql_in_list(std::string_view x, std::string_view list) {
  return fmt::format("dalq_cypher_in_list({}, {})", x, list);
}

// One call of our text test: NULL unless both sides are texts, their whole
// bytes compared (SQLite's length, substr and LIKE end a text at a NUL
// character, and LIKE folds ASCII case). Each operand is pasted once.
std::string sql_string_predicate(std::string_view a, SqlStringPredicate kind, std::string_view b) {
  std::string_view fn;
  switch (kind) {
    case SqlStringPredicate::StartsWith: fn = "dalq_cypher_starts_with"; break;
    case SqlStringPredicate::EndsWith: fn = "dalq_cypher_ends_with"; break;
    case SqlStringPredicate::Contains: fn = "dalq_cypher_contains"; break;
  }
  return fmt::format("{}({}, {})", fn, a, b);
}

std::string sql_plus(std::string_view a, std::string_view b) { return fmt::format("dalq_cypher_plus({}, {})", a, b); }

std::string sql_plus_chain(const std::vector<std::string>& ops) {
  if (ops.empty()) return "NULL";
  if (ops.size() == 1) return fmt::format("({})", ops[0]);
  if (ops.size() == 2) return sql_plus(ops[0], ops[1]);
  // The variadic function takes at most 100 arguments: longer chains fold
  // left in chunks, the running sum first in each call. Calls nested more
  // than a few deep overflow SQLite's parser stack, so a longer chain passes
  // its running sum down a list of one-row CTEs instead: the text stays flat.
  constexpr size_t kMaxNestedCalls = 16;
  const bool flat = ops.size() > 100 + (kMaxNestedCalls - 1) * 99;
  std::string acc;
  size_t next = 0;
  size_t calls = 0;
  while (next < ops.size()) {
    std::string call_args = flat ? (calls ? "__sum" : "") : acc;
    const size_t room = call_args.empty() ? 100 : 99;
    for (size_t k = 0; k < room && next < ops.size(); ++k, ++next) {
      if (!call_args.empty()) call_args += ", ";
      call_args += ops[next];
    }
    if (!flat) {
      acc = fmt::format("dalq_cypher_plus_chain({})", call_args);
    } else if (calls == 0) {
      acc = fmt::format("__sum0(__sum) AS (SELECT dalq_cypher_plus_chain({}))", call_args);
    } else {
      acc += fmt::format(", __sum{}(__sum) AS (SELECT dalq_cypher_plus_chain({}) FROM __sum{})", calls, call_args,
                         calls - 1);
    }
    ++calls;
  }
  if (flat) return fmt::format("(WITH {} SELECT __sum FROM __sum{})", acc, calls - 1);
  return acc;
}

std::string sql_temporal_tag_test(std::string_view x) {
  return fmt::format("typeof({0}) = 'blob' AND substr(({0}), 1, 1) IN (X'10', X'11', X'12', X'13', X'14', X'15')", x);
}

std::string sql_temporal_guarded_call(std::string_view a, std::string_view b, std::string_view temporal_fn,
                                      std::string_view default_sql) {
  return fmt::format(
      "(CASE WHEN ({0}) IS NULL OR ({1}) IS NULL THEN NULL WHEN ({2}) OR ({3}) THEN {4}(({0}), ({1})) ELSE {5} END)", a,
      b, sql_temporal_tag_test(a), sql_temporal_tag_test(b), temporal_fn, default_sql);
}

std::string sql_binary_op(std::string_view a, std::string_view b, std::string_view temporal_fn,
                          std::string_view sql_op) {
  return sql_temporal_guarded_call(a, b, temporal_fn, fmt::format("(({}) {} ({}))", a, sql_op, b));
}

// The registered functions test for NULL and temporal operands themselves,
// so each operand is pasted once.
std::string sql_subtract(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_sub({}, {})", a, b);
}
std::string sql_multiply(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_mul({}, {})", a, b);
}
std::string sql_divide(std::string_view a, std::string_view b) { return fmt::format("dalq_cypher_div({}, {})", a, b); }
std::string sql_modulo(std::string_view a, std::string_view b) { return fmt::format("dalq_cypher_mod({}, {})", a, b); }
std::string sql_power(std::string_view a, std::string_view b) { return fmt::format("dalq_cypher_pow({}, {})", a, b); }

std::string sql_plain_number(double d) {
  if (!std::isfinite(d)) return sql_float_literal(d);
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<std::string, std::string> sql_pattern_prop_value_test(std::string_view alias, const PrimV& c) {
  switch (c.index()) {
    case 0: return std::string("0=1");
    case 1: return sql_blob_value_eq(alias, std::get<BoolV>(c).value ? "X'01'" : "X'00'");
    case 2: return sql_number_value_compare(alias, "=", fmt::format("CAST({} AS NUMERIC)", std::get<IntV>(c).value));
    case 3:
      return sql_number_value_compare(alias, "=",
                                      fmt::format("CAST({} AS NUMERIC)", sql_plain_number(std::get<FloatV>(c).value)));
    case 4: return sql_text_value_eq(alias, quote_sql_string(std::get<StringV>(c).value));
    default: return make_err(std::string("pattern predicate property values must be scalar literals"));
  }
}

Result<std::string, std::string> sql_exists_where_literal(const PrimV& c) {
  switch (c.index()) {
    case 0: return std::string("NULL");
    case 1: return std::string(std::get<BoolV>(c).value ? "X'01'" : "X'00'");
    case 2: return std::to_string(std::get<IntV>(c).value);
    case 3: return sql_plain_number(std::get<FloatV>(c).value);
    case 4: return quote_sql_string(std::get<StringV>(c).value);
    default: return make_err(std::string("existential subquery WHERE currently supports scalar literals only"));
  }
}

}  // namespace dalq
