// Read shapes of one variable-length relationship between two nodes that
// take the place of the general SELECT: the distinct far ends of a walk from
// a labelled or filtered end (RETURN DISTINCT of one end value), the count of
// undirected walks of one or two hops between unconstrained nodes (from the
// node degrees, no walk is built), and the bounded walks of at most five hops
// from a labelled or filtered end, each length and hop orientation one branch
// of fixed index probes. Each declines (returns nothing) for any other shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/sql/read_plan.h"
#include "core/backends/default/sql/read_snippets.h"

namespace dalq {

// SELECT of the number of undirected walks of min..max hops (1 <= min <= max
// <= 2) over every relationship, under the column `column`: one-hop walks
// are the relationships read both ways (a self-loop once), two-hop walks the
// ordered pairs of different relationships at a middle node.
std::string degree_count_sql(int64_t min_hops, int64_t max_hops, std::string_view column);

// MATCH (a)-[*m..n]-(b) RETURN count(*) with 1 <= m <= n <= 2 and no labels,
// types, filters or names that constrain the walk.
std::optional<std::string> emit_degree_count_read(const ReadPlan& plan);

// Where the bounded walks of the plan's one segment start: the endpoint
// with a filter (the left one first), else the one with labels.
struct BoundedPathsShape {
  ir::Slot anchor = 0;
  ir::Slot far = 0;
  bool anchor_at_right = false;
  std::vector<int64_t> type_ids;  // of the segment's type names, in order
};

// The pattern side of the bounded-path read: one segment of 1..5 hops
// (both bounds written or implied, no hop filter, no relationship variable)
// between two different nodes, nothing else in the MATCH, no WHERE beyond
// the nodes' own filters, paths only over the segment, every type name
// known. The projection is the caller's to check.
Result<std::optional<BoundedPathsShape>, EngineError> bounded_paths_shape(const ReadEmitContext& ctx,
                                                                          const ReadPlan& plan,
                                                                          const ReadAnchors& anchors);

}  // namespace dalq
