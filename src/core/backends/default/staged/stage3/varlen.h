// Variable-length relationships in Stage 3. The base fill binds the pattern
// without its variable-length segments; each segment is then walked from the
// endpoint that is already bound, over every binding row, into a new binds
// table with one row per path: the other endpoint's id and the walked
// relationship ids ("__vl_{n}__epath", in path order from the segment's from
// node to its to node).
//
// Hop bounds: the minimum (a negative one counts as 0; 1 when absent) to the
// maximum; without one the walk ends where no relationship is left unused. A
// relationship occurs at most once per path, and not at all when another
// relationship of the same pattern binds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage3/base_binds.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// The upper bound of a segment written without one.
inline constexpr std::int64_t kNoHopBound = INT64_MAX;

// The hop bounds of a segment as walked: (lower, upper).
std::pair<std::int64_t, std::int64_t> varlen_hop_bounds(const VarLenSegment& seg);
// The recursive step's condition on the depth of the walk it extends
// ("w.depth < upper", or none for kNoHopBound).
std::string walk_depth_test(std::int64_t upper);

// The relationships of a walked path text ("|12|7|") as a list value, in
// path order: the value of a named segment's variable.
std::string walked_relationships_sql(std::string_view epath);

struct SegmentWalk {
  VarLenSegment seg;
  bool from_anchor = true;  // the walk starts at the segment's from node
  bool far_bound = false;   // the other endpoint is bound before the walk
  // The walk follows a relationship list the previous block bound and starts
  // at the first element's end, not at a node the base fill bound.
  bool list_anchored = false;
};

struct SegmentWalkPlan {
  ReadShape base;  // what the base fill binds: no segments, no node only a walk reaches
  std::vector<SegmentWalk> walks;
  NodeInfoMap info;
};

// Which endpoints the walks bind and the order of the walks. In each part of
// the pattern that only segments connect, the most selective endpoint is
// bound by the base fill and the walks start there.
Result<SegmentWalkPlan, EngineError> plan_segment_walks(const BaseBindsInput& in, const ReadShape& shape);

// The steps of the walks over the filled binds table `table` (unquoted); the
// row limit, when given, applies to the last walk's rows.
Status<EngineError> segment_walk_steps(const BaseBindsInput& in, const SegmentWalkPlan& plan, const std::string& table,
                                       std::optional<std::int64_t> row_limit, Program& steps);

}  // namespace dalq::staged
