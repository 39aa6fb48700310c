/*
 * Turns small comparisons of a WHERE into SQL text. For an equality, one helper finds the SQL of
 * the row field and another the constant, and the constant's type then picks the form of the test;
 * an operand that does not fit gives nullopt, which is no error. The STARTS WITH and column
 * functions stand apart from this: the first reports an unsuitable operand as an error, the second
 * has an answer for whatever name it gets.
 */
#include "core/backends/default/staged/stage3/predicates.h"

#include <fmt/format.h>

#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using E = ir::ResExpr;
using O = ir::ResOperand;

// The same field can arrive as a direct operand, as a bound column known by name, or wrapped in an
// expression; all three end in the same lookup.
std::optional<std::string> row_field_of(const Stage3RowSources& sources, const O& operand) {
  if (const auto* f = std::get_if<O::RowField>(&operand.v)) return unwind_row_field_sql(sources, f->alias, f->field);
  if (const auto* c = std::get_if<O::BindCol>(&operand.v)) return unwind_row_field_sql_of_name(sources, c->name);
  if (const auto* x = std::get_if<O::Expr>(&operand.v)) {
    if (const auto* f = x->expr->as<E::RowField>()) return unwind_row_field_sql(sources, f->alias, f->field);
  }
  return std::nullopt;
}

// The pointer refers into the operand or its expression and must not outlive them; null means no
// constant.
const PrimV* const_of(const O& operand) {
  if (const auto* c = std::get_if<O::Const>(&operand.v)) return &c->value;
  if (const auto* x = std::get_if<O::Expr>(&operand.v)) {
    if (const auto* c = x->expr->as<E::Const>()) return &c->value;
  }
  return nullptr;
}

// A number, or a text that reads as a JSON number: a text such as 'abc' or a
// Boolean blob must not compare equal to 0 through its numeric cast.
std::string numeric_guard(std::string_view f) {
  // A CASE, so that json_type only ever sees valid JSON text.
  return fmt::format(
      "(CASE WHEN typeof({0}) IN ('integer','real') THEN 1 WHEN typeof({0}) = 'text' AND json_valid({0}) THEN "
      "json_type({0}) IN ('integer','real') ELSE 0 END)",
      f);
}

// A null field falls to ELSE 0, so the test is false rather than null. When testing for true, the
// number 5 passes as nonzero and the text 'yes' fails, and it fails the test for false as well.
std::string truthiness(std::string_view f, bool truth) {
  const char* words = truth ? "('true','1')" : "('false','0')";
  // Arms of a CASE, so that each reading only meets values of its own kind.
  return fmt::format(
      "(CASE WHEN typeof({0}) = 'blob' THEN lower({1}) IN {2} WHEN typeof({0}) IN ('integer','real') THEN "
      "CAST({0} AS NUMERIC) {3} 0 WHEN typeof({0}) = 'text' THEN lower({0}) IN {2} ELSE 0 END)",
      f, sql_value_to_json_text(f), words, truth ? "<>" : "=");
}

}  // namespace

Result<std::optional<std::string>, EngineError> stage3_truthiness_sql(const Stage3RowSources& sources,
                                                                      const ir::ResOperand& field,
                                                                      const ir::ResOperand& other) {
  using Out = std::optional<std::string>;
  const PrimV* c = const_of(other);
  if (!c) return Out{};
  auto f = row_field_of(sources, field);
  if (!f) return Out{};
  const std::string& F = *f;
  if (const auto* b = std::get_if<BoolV>(c)) return Out{truthiness(F, b->value)};
  if (const auto* i = std::get_if<IntV>(c)) {
    // The text '2.0' equals 2: it is valid JSON of type real and casts to 2. A null field makes
    // the guard 0, and 0 AND NULL is 0.
    return Out{fmt::format("({} AND CAST({} AS NUMERIC) = {})", numeric_guard(F), F, i->value)};
  }
  if (const auto* d = std::get_if<FloatV>(c)) {
    // Infinity and NaN have no plain SQL number to compare with, so they are left to the caller.
    if (!std::isfinite(d->value)) return Out{};
    return Out{fmt::format("({} AND CAST({} AS REAL) = {})", numeric_guard(F), F, sql_plain_number(d->value))};
  }
  if (const auto* s = std::get_if<StringV>(c)) {
    // The field is compared as text, so a stored number 2 equals the constant '2'; a null field
    // stays null.
    return Out{fmt::format("CAST({} AS TEXT) = {}", F, quote_sql_string(s->value))};
  }
  return Out{};
}

Result<std::string, EngineError> optional_where_starts_with_sql(const ir::ResPredicate& pred) {
  if (!pred.rhs) return make_err(stage3_expr_shape_error("OPTIONAL WHERE STARTS WITH missing RHS"));
  const PrimV* c = const_of(*pred.rhs);
  const auto* s = c ? std::get_if<StringV>(c) : nullptr;
  if (!s) return make_err(stage3_expr_shape_error("OPTIONAL WHERE STARTS WITH requires const string RHS"));
  return quote_sql_string(s->value);
}

std::string optional_where_column_sql(std::string_view name, const std::vector<std::string>& node_names,
                                      const std::vector<std::string>& rel_names, const Stage3ColumnMap& cols) {
  if (auto it = cols.find(name); it != cols.end()) return it->second;
  // Internal names (such as __rn) are columns of their own, never "__id" ones.
  if (name.substr(0, 2) == "__") return "b." + quote_sql_ident(name);
  // An id column in the map wins over the name lists. With neither "n" nor "n__id" mapped, a node
  // or relationship n becomes b."n__id", while a name in neither list is taken as a plain column,
  // b."x".
  const std::string id = std::string(name) + "__id";
  if (auto it = cols.find(id); it != cols.end()) return it->second;
  for (const auto* names : {&node_names, &rel_names})
    for (const auto& n : *names)
      if (n == name) return "b." + quote_sql_ident(id);
  return "b." + quote_sql_ident(name);
}

}  // namespace dalq
