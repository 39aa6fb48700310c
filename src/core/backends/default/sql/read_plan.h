// One lowered read (the MATCH patterns, the WHERE placed on them and the
// RETURN projection) as the text of one SELECT: CTEs for node sets and
// filters, one main SELECT over the pattern's joins, and a wrapper for
// ordering, paging, DISTINCT over visible columns and hidden columns.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/backends/default/sql/filter_ctes.h"
#include "core/engine/lower/projection.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

using ReadPlan = lower::ReadPart;

// Which filters drive the join order of one SELECT: nodes and relationships
// whose local filter becomes a filter CTE, and the anchor nodes (the filter
// CTE nodes and labelled nodes standing in for an OR-filtered relationship).
struct ReadAnchors {
  std::set<ir::Slot> filter_nodes;
  std::set<ir::Slot> anchor_nodes;
  std::set<ir::Slot> filter_rels;
  std::set<ir::Slot> deferred_nodes;  // local filters written into the main WHERE
  std::set<ir::Slot> deferred_rels;
};

// Component root of every node slot: slots joined by fixed-length
// relationships share the smallest slot among them.
std::vector<ir::Slot> read_components(const lower::MatchLowering& m);
// The selectivity rank of a local filter (smaller is more selective).
uint8_t local_filter_rank(const ir::ResFilter& f);
ReadAnchors choose_read_anchors(const lower::MatchLowering& m);

// The node CTE row limit: the limit plus the skip, for a plain node scan
// whose rows the main SELECT does not multiply, group or de-duplicate.
std::optional<NodeLimitPushdown> node_limit_pushdown(const ReadPlan& plan, const ReadAnchors& anchors);

Result<std::string, EngineError> emit_read(const ReadEmitContext& ctx, const ReadPlan& plan);

// Column kinds of the visible RETURN items: 1 node, 2 relationship, 3 path,
// 0 anything else.
std::vector<uint8_t> read_column_kinds(const std::vector<ir::ReturnItem>& items);

}  // namespace dalq
