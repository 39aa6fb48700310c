// The grouped WITH of a staged block: the binding rows are grouped by the
// WITH's non-aggregate items, the aggregates computed per group, and the
// groups fill the next block's binds table, numbered in ORDER BY order (else
// in the order of each group's first binding row).
#pragma once

#include "core/backends/default/staged/stage5/scope.h"
#include "core/backends/default/staged/stage5/with.h"
#include "core/engine/lower/projection.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

Result<WithHandoff, EngineError> emit_with_aggregates(const Stage5Scope& scope, const lower::LoweredProjection& proj);

}  // namespace dalq::staged
