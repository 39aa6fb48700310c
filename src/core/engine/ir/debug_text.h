// Structural (debug) texts of the values lowering embeds in its messages:
// analysed expressions and clauses of the front end, and stored values.
#pragma once

#include <string>

#include "core/engine/ir/ir_deps.h"

namespace dalq::ir {

std::string analyzed_expr_text(const AnalyzedExpr& e);
std::string clause_text(const Clause& c);
std::string path_pattern_text(const PathPattern& p);
std::string property_value_text(const PropertyValue& v);

}  // namespace dalq::ir
