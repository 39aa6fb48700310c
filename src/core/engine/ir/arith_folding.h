// Folding of literals and literal arithmetic at lowering time.
#pragma once

#include <optional>

#include "core/engine/ir/ir_deps.h"

namespace dalq::ir {

// The constant value of a literal or of arithmetic over literals, or none
// when the expression is not constant. Never fails: whatever cannot be
// evaluated here is left to run time. Integer arithmetic is exact; where the
// 64-bit result would overflow it gives the float result, as the run-time
// arithmetic does.
std::optional<PrimV> fold_constant_expr(const AnalyzedExpr& e);

// True when a hop bound is an integer literal. A present bound of any other
// form draws a warning line on standard error and counts as absent.
bool check_range_bound_literal(const AnalyzedExpr* bound);

// A double truncated toward zero into the signed 64-bit range, saturating at
// both ends (NaN gives 0).
std::int64_t saturating_double_to_i64(double d);

}  // namespace dalq::ir
