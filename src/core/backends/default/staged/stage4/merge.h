// MERGE in Stage 4: for every binding row whose MERGE variable is still
// NULL, the existing nodes or relationships that match the pattern are found
// (by index probes on the match keys and endpoints), one entity is created
// per distinct key that has no match (the first row of the key in "__rn"
// order creates it, the later rows match it), and the binds table is rebuilt
// with one row per (binding row, matched or created entity). ON CREATE and ON
// MATCH items then run through the SET emitter over exactly the rows that
// created or matched.
#pragma once

#include <cstdint>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage4/writes.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// Appends the steps of one MERGE hop (Merge and MergeBetween alike).
Status<EngineError> stage4_emit_merge(Stage4Context& ctx, uint64_t& counter, const lower::MergeHop& hop,
                                      Program& steps);

// Whether the hop's effect on the statistics explicit deltas can count: its
// values and items read no graph data and its items only set properties.
bool merge_hop_is_simple(const lower::MergeHop& hop, const Stage4ExprEnv& env);

}  // namespace dalq::staged
