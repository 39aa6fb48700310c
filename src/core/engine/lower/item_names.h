// Default column names of RETURN and WITH items written without AS.
#pragma once

#include <optional>
#include <string>

#include "ql/analyzer/analyzed_tree.h"

namespace dalq::lower {

// The names of items that build_return_projection builds.
std::optional<std::string> try_render_return_item_name(const AnalyzedExpr& e);
std::string render_return_item_name(const AnalyzedExpr& e);
// The variant used by the projection lowering of blocks (blanks around
// arithmetic operators, every boolean operator, aliases).
std::optional<std::string> try_render_return_item_name_b(const AnalyzedExpr& e);
std::string render_return_item_name_b(const AnalyzedExpr& e);

const char* sql_bool_literal(bool b);

// An expression as the user wrote it, for messages: its display text (a
// value bound from a parameter shown as the parameter, "$name"), or a plain
// word for the kinds that have none (never the inner tree).
std::string expr_shown(const AnalyzedExpr& e);
// What a message says was given where something else was needed: "the
// parameter $name (a string)" for a value bound from a parameter (its kind,
// never its value), else the expression as expr_shown shows it.
std::string expr_given(const AnalyzedExpr& e);
// "a string", "an integer", "a list", "a map", "null", ... for a value; "a
// value" for any other expression.
std::string value_kind_text(const AnalyzedExpr& e);

// The name of a plain variable reference; null for any other expression.
const std::string* bare_var(const AnalyzedExpr& e);

}  // namespace dalq::lower
