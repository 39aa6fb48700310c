// CREATE in Stage 4: for every binding row, in "__rn" order, new nodes with
// their label groups and properties (their ids written back into the binds
// table), then new relationships with theirs, keeping the graph-shape
// statistics deltas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage4/writes.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// Appends the steps of one CREATE.
Status<EngineError> stage4_emit_create(Stage4Context& ctx, uint64_t& counter, const lower::WriteOp::Create& create,
                                       Program& steps);

// The label group of a label set as an SQL expression: "1" for no label,
// otherwise a subselect on label_group by signature, after pushing the step
// that creates the group and its members when they are missing.
Result<std::string, EngineError> label_group_sql(const StageContext& ctx, Program& steps,
                                                 const std::vector<std::string>& labels);

}  // namespace dalq::staged
