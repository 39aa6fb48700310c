// The global filter of a read as one SQL condition for the WHERE of the main
// read SELECT. The result is an SQL truth value (1, 0 or NULL): comparisons go
// through the registered comparison functions, label tests are EXISTS
// subqueries and the connectives are SQL's own AND, OR and NOT.
#pragma once

#include <functional>
#include <string>

#include "core/backends/default/sql/global_expr.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

using OperandSqlFn = std::function<Result<std::string, EngineError>(const ir::ResOperand&)>;
using LabelTestSqlFn = std::function<Result<std::string, EngineError>(const ir::ResOperand::Label&)>;

// One predicate of a resolved filter, whatever the SELECT it stands in:
// `operand` renders a value operand there, `label_test` the label test of a
// node variable. Serves the main read's WHERE and the outer WHERE over
// cross-joined components alike.
Result<std::string, EngineError> resolved_predicate_sql(const ir::ResPredicate& p, const OperandSqlFn& operand,
                                                        const LabelTestSqlFn& label_test);

// An empty text means no condition: the caller adds nothing to the WHERE.
Result<std::string, EngineError> global_pred_sql(const ir::ResFilter& f, const GlobalExprScope& scope);

}  // namespace dalq
