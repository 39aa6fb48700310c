// The one place where a lowered block (HybridSegment) becomes the block plan
// that the staged pipeline reads. Fields that the lowering does not record
// directly (the value-column set, the base-fill lists, the late UNWINDs, the
// mutating-WHERE and correlated-join flags, the materialised paths and the
// disconnected components) are derived here.
#pragma once

#include "core/backends/default/staged/block_plan.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

BlockPlan block_plan_from_segment(const lower::HybridSegment& segment);

// The binds table keeps a block's variables in columns named after them
// ("{name}", "{name}__id", "{name}__{field}", beside "__rn"), and SQLite
// compares column names without regard to ASCII case. Names that would meet
// there (x and X, `"x"` and x, n and n__id, __rn) are refused with a clear
// message rather than answered wrongly.
Status<EngineError> block_names_kept_apart(const BlockPlan& plan);

// Connected components of a read shape over its fixed-length relationships;
// empty when the shape is connected, has variable-length segments or has no
// node at all. Each component numbers its variables by its own name lists.
std::vector<Component> read_shape_components(const ReadShape& shape, const std::vector<std::string>& node_names,
                                             const std::vector<std::string>& rel_names);

}  // namespace dalq::staged
