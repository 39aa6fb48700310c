// The WHERE of a projection (WITH ... WHERE; query lowering gives RETURN the
// same field): a condition over the projected rows, where a name refers first
// to the projection's own item (through the where-value map: item alias to
// the item's value SQL, built by the calling projection) and only then to the
// binds table. The filter arrives as a boolean expression or as a filter
// formula over names; both give one SQL truth value (1, 0 or NULL).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage5/scope.h"
#include "core/engine/ir/ir.h"
#include "core/engine/lower/projection.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// Item alias -> the item's value SQL (every item, hidden ones included).
using WhereValueMap = std::map<std::string, std::string, std::less<>>;
// Names whose values are known to be numbers (compared with plain SQL).
using NumericNameSet = std::set<std::string, std::less<>>;

// The projection's filter in either form: the condition, or nothing when the
// projection has no filter. This is the one entry the RETURN and WITH
// projections call; put the result in parentheses into their WHERE clause.
Result<std::optional<std::string>, EngineError> projection_filter_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                                     const WhereValueMap& values,
                                                                     const lower::ProjectionFilter& filter,
                                                                     const NumericNameSet* numeric = nullptr);

// The expression form, operator by operator at the boolean level.
Result<std::string, EngineError> projection_where_expr_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                           const WhereValueMap& values, const NumericNameSet* numeric,
                                                           const ir::SymExpr& e);
// The formula form.
Result<std::string, EngineError> return_where_filter_pred_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                              const WhereValueMap& values, const ir::SymFilter& f);
Result<std::string, EngineError> return_where_filter_operand_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                                 const WhereValueMap& values,
                                                                 const ir::SymOperand& o);
// Scalar operands (values, not conditions) of the formula form and of the
// expression form; they differ in their error texts only.
Result<std::string, EngineError> return_where_filter_expr_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                              const WhereValueMap& values, const ir::SymExpr& e);
Result<std::string, EngineError> return_where_expr_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                       const WhereValueMap& values, const ir::SymExpr& e);

// An integer or float constant, toInteger(), toFloat(),
// vector.similarity.cosine(), or a variable of the numeric set.
bool is_numeric_where_operand(const ir::SymExpr& e, const NumericNameSet* numeric);

}  // namespace dalq
