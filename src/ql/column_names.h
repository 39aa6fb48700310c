// Column names of RETURN items written with parentheses. The analysed tree
// has lost the parentheses of the source, so such items are named from the
// syntax tree here; lowering names all others.
#pragma once

#include <optional>
#include <string>

#include "ql/analyzer/analyzed_tree.h"
#include "ql/parse_tree.h"

namespace dalq {

// Full rendering of a syntax expression; none for forms without one (CASE,
// comprehensions, predicates, EXISTS).
std::optional<std::string> expr_column_name(const ParsedExpr& e);
// Rendering of a few analysed forms (constants, variables, parameters, list
// access).
std::optional<std::string> simple_expr_text(const AnalyzedExpr& e);
// Whether the expression contains a parenthesised sub-expression.
bool parse_expr_contains(const ParsedExpr& e);
// Whether a COUNT { } subquery stands in the expression outside CASE and
// comprehensions.
bool holds_count_subquery(const ParsedExpr& e);

// The name of a RETURN item without alias, or none when lowering names it.
std::optional<std::string> return_item_column_name(const ParsedExpr& syntax,
                                                   const AnalyzedExpr& analysed);

}  // namespace dalq
