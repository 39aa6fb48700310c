// Small WHERE lowerings of Stage 3: a row field compared with a constant, the
// prefix of a STARTS WITH in an OPTIONAL WHERE, and the binds column of a name
// in that OPTIONAL WHERE.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// `field = constant` over an UNWIND or BIND row field, lenient in the way
// bound input needs (the text "2" equals 2, the text "TRUE" is true). No
// answer (nullopt) when `field` is not a row field of the block or `other` is
// not a scalar constant other than null; the caller then tries the operands
// the other way round, and then its general lowering.
Result<std::optional<std::string>, EngineError> stage3_truthiness_sql(const Stage3RowSources& sources,
                                                                      const ir::ResOperand& field,
                                                                      const ir::ResOperand& other);

// The right operand of an OPTIONAL WHERE STARTS WITH as an SQL string literal.
Result<std::string, EngineError> optional_where_starts_with_sql(const ir::ResPredicate& pred);

// The binds column that holds a name in an OPTIONAL WHERE (alias "b").
std::string optional_where_column_sql(std::string_view name, const std::vector<std::string>& node_names,
                                      const std::vector<std::string>& rel_names, const Stage3ColumnMap& cols);

}  // namespace dalq
