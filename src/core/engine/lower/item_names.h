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

// An expression as the user wrote it, for messages: its display text, or a
// plain word for the kinds that have none (never the inner tree).
std::string expr_shown(const AnalyzedExpr& e);

// The name of a plain variable reference; null for any other expression.
const std::string* bare_var(const AnalyzedExpr& e);

}  // namespace dalq::lower
