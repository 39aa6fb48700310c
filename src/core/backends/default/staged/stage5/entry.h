// Stage 5 of the staged pipeline: the projection of a block over its binds
// table, after Stage 3 filled the table and Stage 4 performed the writes.
#pragma once

#include <optional>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage5/scope.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine/lower/projection.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// What Stage 5 returns: nothing (no RETURN or WITH), the steps of a RETURN
// (exactly one Op::YieldSelect), or for a WITH the steps that fill the next
// block's binds table together with the seed that block's Stage 3 reads.
struct Stage5Output {
  enum class Kind : uint8_t { None, Steps, Handoff };
  Kind kind = Kind::None;
  Program steps;
  std::optional<BlockSeed> next_seed;  // Handoff only
};

// What the projection reads of the block, gathered from the stage context,
// the Stage 3 result and the block plan.
Stage5Scope stage5_scope(const StageContext& context, const Stage3Result& s3, const BlockPlan& plan);

Result<Stage5Output, EngineError> stage5_emit_return(const StageContext& context, const Stage3Result& s3,
                                                     const BlockPlan& plan,
                                                     const std::optional<lower::LoweredProjection>& projection);

}  // namespace dalq::staged
