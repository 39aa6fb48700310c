// The one place where a lowered block (HybridSegment) becomes the block plan
// that the staged pipeline reads. Fields that the lowering does not record
// directly (the value-column set, the base-fill lists, the late UNWINDs, the
// mutating-WHERE and correlated-join flags, the materialised paths and the
// disconnected components) are derived here.
#pragma once

#include "core/backends/default/staged/block_plan.h"
#include "core/engine/lower/hybrid_segment.h"

namespace dalq::staged {

BlockPlan block_plan_from_segment(const lower::HybridSegment& segment);

// Connected components of a read shape over its fixed-length relationships;
// empty when the shape is connected, has variable-length segments or has no
// node at all. Each component numbers its variables by its own name lists.
std::vector<Component> read_shape_components(const ReadShape& shape, const std::vector<std::string>& node_names,
                                             const std::vector<std::string>& rel_names);

}  // namespace dalq::staged
