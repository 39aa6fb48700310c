// The global filter of a read as one SQL condition for the WHERE of the main
// read SELECT. The result is an SQL truth value (1, 0 or NULL): comparisons go
// through the registered comparison functions, label tests are EXISTS
// subqueries and the connectives are SQL's own AND, OR and NOT.
#pragma once

#include <string>

#include "core/backends/default/sql/global_expr.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// An empty text means no condition: the caller adds nothing to the WHERE.
Result<std::string, EngineError> global_pred_sql(const ir::ResFilter& f, const GlobalExprScope& scope);

}  // namespace dalq
