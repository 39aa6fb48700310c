// The list quantifiers all(), any() and single() of a WHERE that Stage 3
// evaluates per binding row: a three-valued boolean (X'01', X'00' or NULL)
// over the list's elements, walked with json_each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/backends/default/staged/stage3/expr.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

enum class ListQuantifier : std::uint8_t { All = 0, Any = 1, Single = 2 };

// The caller's lowering of an expression under a column map (value form).
using Stage3ValueLowering = std::function<Result<std::string, EngineError>(const Stage3ColumnMap&, const ir::ResExpr&)>;

// `kind`(iterator IN list WHERE predicate), counting only the elements for
// which `filter` holds. A NULL list or one that is no list has no elements.
// Without a predicate the element itself is the truth value. `lower` writes
// the list, `lower_inside` the filter and predicate (the iterator in scope).
Result<std::string, EngineError> stage3_list_quantifier_sql(const Stage3ColumnMap& cols,
                                                            const Stage3ValueLowering& lower,
                                                            const Stage3ValueLowering& lower_inside,
                                                            const std::string& iterator, const ir::ResExpr& list,
                                                            const ir::ResExpr* filter, const ir::ResExpr* predicate,
                                                            std::uint8_t kind);

// The same with the Stage 3 expression lowering.
Result<std::string, EngineError> stage3_list_quantifier_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols,
                                                            const std::string& iterator, const ir::ResExpr& list,
                                                            const ir::ResExpr* filter, const ir::ResExpr* predicate,
                                                            std::uint8_t kind);

}  // namespace dalq::staged
