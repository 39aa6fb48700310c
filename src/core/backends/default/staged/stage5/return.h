// The RETURN of a staged block: one SELECT over the block's binds table
// (alias b) that yields the statement's result rows, in ORDER BY order and
// else in binding-row order, with DISTINCT, SKIP and LIMIT; grouped when the
// projection aggregates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage5/scope.h"
#include "core/engine/ir/ir.h"
#include "core/engine/lower/projection.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

struct ReturnSelect {
  std::string sql;
  // The items of the result columns (the YieldSelect's item list).
  std::vector<ir::ReturnItem> items;
  // Per result column: 0 value, 1 node, 2 relationship, 3 path.
  std::vector<uint8_t> column_kinds;
};

// RETURN without aggregates.
Result<ReturnSelect, EngineError> emit_return_select(const Stage5Scope& scope, const lower::LoweredProjection& proj);
// RETURN with aggregates: one grouped SELECT.
Result<ReturnSelect, EngineError> emit_return_aggregates(const Stage5Scope& scope,
                                                         const lower::LoweredProjection& proj);

// One aggregate call (count, sum, ..., percentileCont) over the binds row;
// the grouped WITH builds its calls with it too.
Result<std::string, EngineError> return_aggregate_call_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                           const ir::AggItem& agg);

// The result step of a RETURN projection: nothing for a block without
// projection, one Op::YieldSelect for a RETURN. WITH is not handled here.
Result<std::vector<Op>, EngineError> stage5_emit_return_steps(const Stage5Scope& scope,
                                                             const std::optional<lower::LoweredProjection>& proj);

// "LIMIT n", "LIMIT -1 OFFSET s", "LIMIT n OFFSET s" or "".
Result<std::string, EngineError> limit_offset_sql(const Stage5Scope& scope, const lower::LoweredProjection& proj);
// The rows of `source` a projection's SKIP and LIMIT keep, in `order_text`:
// the body of a SELECT (columns, FROM and the clauses after it). With
// `page_per` each value of that column has a window of its own.
Result<std::string, EngineError> paged_rows_sql(const Stage5Scope& scope, const lower::LoweredProjection& proj,
                                                const std::string& source, const std::string& order_text);

// Surrounding white space and a leading "WHERE" removed; nothing when empty.
std::optional<std::string> normalize_where_text(std::string_view text);

}  // namespace dalq
