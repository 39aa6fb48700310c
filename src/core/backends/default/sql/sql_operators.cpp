#include "core/backends/default/sql/sql_operators.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_snippets.h"

namespace dalq {

std::string sql_equals(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_eq(({}), ({}))", a, b);
}
std::string sql_not_equals(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_ne(({}), ({}))", a, b);
}

Result<std::string, std::string> sql_ordered_comparison(std::string_view a, std::string_view op,
                                                        std::string_view b) {
  std::string_view fn;
  if (op == "<") fn = "dalq_cypher_lt";
  else if (op == "<=") fn = "dalq_cypher_lte";
  else if (op == ">") fn = "dalq_cypher_gt";
  else if (op == ">=") fn = "dalq_cypher_gte";
  else return make_err(fmt::format("unsupported Cypher ordered comparison operator: {}", op));
  return fmt::format("{}(({}), ({}))", fn, a, b);
}

std::string sql_in_list(std::string_view x, std::string_view list) {
  const std::string l = fmt::format("({})", list);
  const std::string t = fmt::format("CAST({} AS TEXT)", l);
  const std::string jl = fmt::format(
      "(CASE WHEN {0} IS NULL THEN NULL WHEN json_valid({1}) <> 0 AND json_type({1}) IN ('array', 'object') THEN {1} "
      "ELSE {2} END)",
      l, t, sql_value_to_json_text(l));
  const std::string el = sql_json_each_element_value("je");
  return fmt::format(
      "(CASE WHEN ({0}) IS NULL THEN NULL WHEN {1} IS NULL THEN NULL WHEN json_valid({1}) = 0 THEN NULL "
      "WHEN json_type({1}) <> 'array' THEN NULL "
      "WHEN EXISTS (SELECT 1 FROM json_each({1}) je WHERE dalq_cypher_eq(({2}), {3}) = 1) THEN 1 "
      "WHEN EXISTS (SELECT 1 FROM json_each({1}) je WHERE dalq_cypher_eq(({2}), {3}) IS NULL) THEN NULL ELSE 0 END)",
      list, jl, x, el);
}

std::string sql_string_predicate(std::string_view a, SqlStringPredicate kind, std::string_view b) {
  const std::string pa = fmt::format("({})", a);
  const std::string pb = fmt::format("({})", b);
  std::string test;
  switch (kind) {
    case SqlStringPredicate::StartsWith: test = fmt::format("substr({0}, 1, length({1})) = {1}", pa, pb); break;
    case SqlStringPredicate::EndsWith:
      test = fmt::format("length({0}) <= length({1}) AND substr({1}, length({1}) - length({0}) + 1) = {0}", pb, pa);
      break;
    case SqlStringPredicate::Contains: test = fmt::format("instr({0}, {1}) > 0", pa, pb); break;
  }
  return fmt::format(
      "(CASE WHEN {0} IS NULL OR {1} IS NULL THEN NULL WHEN typeof({0}) <> 'text' OR typeof({1}) <> 'text' THEN NULL "
      "WHEN {2} THEN 1 ELSE 0 END)",
      pa, pb, test);
}

std::string sql_plus(std::string_view a, std::string_view b) {
  return fmt::format(
      "(CASE WHEN ({0}) IS NULL OR ({1}) IS NULL THEN NULL WHEN typeof({0}) = 'text' AND typeof({1}) = 'text' THEN "
      "(({0}) || ({1})) WHEN typeof({0}) IN ('integer','real') AND typeof({1}) IN ('integer','real') THEN (({0}) + "
      "({1})) ELSE dalq_cypher_plus({0}, {1}) END)",
      a, b);
}

std::string sql_plus_chain(const std::vector<std::string>& ops) {
  if (ops.empty()) return "NULL";
  if (ops.size() == 1) return fmt::format("({})", ops[0]);
  if (ops.size() == 2) return sql_plus(ops[0], ops[1]);
  std::string nulls, texts, nums, cat, sum, args;
  for (size_t i = 0; i < ops.size(); ++i) {
    const bool first = i == 0;
    nulls += fmt::format("{}({}) IS NULL", first ? "" : " OR ", ops[i]);
    texts += fmt::format("{}typeof({}) = 'text'", first ? "" : " AND ", ops[i]);
    nums += fmt::format("{}typeof({}) IN ('integer','real')", first ? "" : " AND ", ops[i]);
    cat += fmt::format("{}({})", first ? "" : " || ", ops[i]);
    sum += fmt::format("{}({})", first ? "" : " + ", ops[i]);
    if (!first) args += ", ";
    args += ops[i];
  }
  std::string fallback;
  // The variadic function takes at most 100 arguments. Longer chains fold left
  // in chunks, the running sum first in each call: nesting the binary CASE
  // instead would repeat the running text in every level and grow
  // exponentially with the chain's length.
  if (ops.size() <= 100) {
    fallback = fmt::format("dalq_cypher_plus_chain({})", args);
  } else {
    size_t next = 0;
    while (next < ops.size()) {
      std::string call_args = fallback;
      const size_t room = fallback.empty() ? 100 : 99;
      for (size_t k = 0; k < room && next < ops.size(); ++k, ++next) {
        if (!call_args.empty()) call_args += ", ";
        call_args += ops[next];
      }
      fallback = fmt::format("dalq_cypher_plus_chain({})", call_args);
    }
  }
  return fmt::format("(CASE WHEN {} THEN NULL WHEN {} THEN ({}) WHEN {} THEN ({}) ELSE {} END)", nulls, texts, cat,
                     nums, sum, fallback);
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

std::string sql_subtract(std::string_view a, std::string_view b) {
  return sql_binary_op(a, b, "dalq_cypher_temporal_sub", "-");
}
std::string sql_multiply(std::string_view a, std::string_view b) {
  return sql_binary_op(a, b, "dalq_cypher_temporal_mul", "*");
}
std::string sql_divide(std::string_view a, std::string_view b) {
  return sql_temporal_guarded_call(a, b, "dalq_cypher_temporal_div", fmt::format("dalq_cypher_div(({}), ({}))", a, b));
}
std::string sql_power(std::string_view a, std::string_view b) {
  return fmt::format("dalq_cypher_pow(({}), ({}))", a, b);
}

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
