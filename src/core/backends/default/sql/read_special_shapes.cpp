/*
 * Recognises two narrow read plans that have a single variable-length segment. The degree count is
 * answered with finished SQL computed from node degrees, while the bounded walk only yields a
 * description of where the walks start and which type ids they use. Both test the plan step by
 * step and return nothing at the first mismatch, so a new plan feature that changes the result
 * rows needs a test here too. Errors arise only from looking up type ids.
 */
#include "core/backends/default/sql/read_special_shapes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/limited_projection.h"
#include "core/backends/default/sql/read_segments.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using ir::Slot;
using RI = ir::ReturnItem;

// The plan's one segment between two different nodes that are the plan's
// only nodes, with no fixed relationship, WHERE or named path.
const lower::SegmentPatternRecord* lone_segment(const lower::MatchLowering& m) {
  if (m.segments.size() != 1 || !m.rels.empty() || m.global_filter || !m.paths.empty() || !m.path_map.empty())
    return nullptr;
  const auto& seg = m.segments.front();
  if (seg.left == seg.right || m.nodes.size() != 2) return nullptr;
  for (const auto& n : m.nodes)
    if (n.slot != seg.left && n.slot != seg.right) return nullptr;
  return &seg;
}

const lower::NodePatternRecord* node_at(const lower::MatchLowering& m, uint64_t slot) {
  for (const auto& n : m.nodes)
    if (n.slot == slot) return &n;
  return nullptr;
}

// Accepts null, so a failed node_at lookup counts as unconstrained.
bool constrained(const lower::NodePatternRecord* n) { return n && (n->filter || !n->labels.empty()); }

// The segment's type ids in the order of its names; none when a name has no
// id (no relationship can then match, and the general read says so).
Result<std::optional<std::vector<int64_t>>, EngineError> segment_type_ids(const ReadEmitContext& ctx,
                                                                          const lower::SegmentPatternRecord& seg) {
  lower::RelPatternRecord probe;
  probe.types = seg.types;
  // An empty list and no list mean different things: the empty list says the segment names no
  // types, while nullopt says that a name has no id.
  if (probe.types.empty()) return std::optional<std::vector<int64_t>>(std::vector<int64_t>());
  return edge_type_ids_strict(ctx, probe);
}

}  // namespace

// Requires 1 <= min <= max <= 2, otherwise the sum may have no terms. For the relationships a-b
// and b-c, one hop gives 4 walks and two hops give 2 through b, so 1..2 counts 6.
std::string degree_count_sql(int64_t min_hops, int64_t max_hops, std::string_view column) {
  std::vector<std::string> terms;
  // Every relationship counts twice, once per direction, and a self-loop is taken back once
  // because both readings are the same walk.
  if (min_hops < 2)
    terms.emplace_back(
        "(SELECT 2 * COUNT(*) - COUNT(CASE WHEN from_node = to_node THEN 1 END) FROM edge INDEXED BY "
        "idx_edge_from_type_to_id)");
  // A middle node of degree d joins d * (d - 1) ordered pairs of different relationships. The
  // degree counts a self-loop once, since the second probe skips it. COALESCE covers a graph
  // without nodes, where SUM is null.
  if (max_hops == 2) terms.emplace_back("(SELECT COALESCE(SUM(degree * (degree - 1)), 0) FROM degree_by_node)");
  // Each node's degree by two probes of the relationship indexes: grouping
  // every relationship read both ways would sort them all.
  return fmt::format(
      "WITH degree_by_node(node_id, degree) AS (\n  SELECT n.id, (SELECT COUNT(*) FROM edge AS o INDEXED BY "
      "idx_edge_from_type_to_id WHERE o.from_node = n.id)\n    + (SELECT COUNT(*) FROM edge AS i INDEXED BY "
      "idx_edge_to_type_from_id WHERE i.to_node = n.id AND i.from_node <> n.id)\n  FROM node AS n\n)\nSELECT ({0}) "
      "AS {1}\n",
      fmt::join(terms, " + "), quote_sql_ident(column));
}

std::optional<std::string> emit_degree_count_read(const ReadPlan& plan) {
  const auto& m = plan.match;
  const auto& proj = plan.projection;
  // Anything that could change the single count row, or which rows are counted, declines the
  // shortcut.
  if (proj.items.size() != 1 || proj.distinct || !proj.order_by.empty() || proj.skip || proj.limit ||
      !std::holds_alternative<std::monostate>(proj.filter))
    return std::nullopt;
  const auto* agg = std::get_if<RI::Agg>(&proj.items.front().v);
  if (!agg || agg->item.kind != ir::AggKind::Count || agg->item.distinct || agg->item.percentile ||
      !std::holds_alternative<ir::AggArg::Star>(agg->item.arg.v))
    return std::nullopt;
  const auto* seg = lone_segment(m);
  if (!seg || seg->direction != ir::IRDirection::Any || !seg->types.empty() || seg->filter) return std::nullopt;
  for (const auto& n : m.nodes)
    if (constrained(&n)) return std::nullopt;
  if (!seg->range.max) return std::nullopt;
  // A missing minimum means one hop. A minimum of zero is declined, as the degrees do not cover
  // walks without a relationship.
  const int64_t lo = seg->range.min.value_or(1), hi = *seg->range.max;
  if (lo < 1 || hi < lo || hi > 2) return std::nullopt;
  return degree_count_sql(lo, hi, ir::return_item_alias(proj.items.front()));
}

Result<std::optional<BoundedPathsShape>, EngineError> bounded_paths_shape(const ReadEmitContext& ctx,
                                                                          const ReadPlan& plan,
                                                                          const ReadAnchors& anchors) {
  using Out = std::optional<BoundedPathsShape>;
  const auto& m = plan.match;
  // The pattern must be the segment alone. A segment whose ends are searched is also declined,
  // because it has no walks to list.
  if (m.segments.size() != 1 || !m.rels.empty() || m.global_filter) return Out();
  const auto& seg = m.segments.front();
  if (seg.left == seg.right || seg.name || seg.filter || segment_searches_ends(seg)) return Out();
  for (const auto& n : m.nodes)
    if (n.slot != seg.left && n.slot != seg.right) return Out();
  // A named path is the walk itself.
  for (const auto& p : m.paths)
    if (p.nodes != std::vector<uint64_t>{seg.left, seg.right} || !p.rels.empty() ||
        p.hops != std::vector<int64_t>{static_cast<int64_t>(seg.index)})
      return Out();
  const int64_t lo = seg.range.min.value_or(1);
  // A missing maximum declines, and the limit of five is the same as kSegmentHopCap.
  if (!seg.range.max || lo < 1 || *seg.range.max < lo || *seg.range.max > 5) return Out();
  BoundedPathsShape shape;
  const auto left = static_cast<Slot>(seg.left), right = static_cast<Slot>(seg.right);
  // The filtered end is the narrower start; a label alone still spares
  // reading every relationship.
  if (anchors.filter_nodes.count(left)) shape.anchor = left;
  else if (anchors.filter_nodes.count(right)) shape.anchor = right;
  else if (constrained(node_at(m, left))) shape.anchor = left;
  else if (constrained(node_at(m, right))) shape.anchor = right;
  else return Out();
  // The far end is whichever endpoint is not the anchor; the two differ because equal endpoints
  // were declined above.
  shape.anchor_at_right = shape.anchor == right;
  shape.far = shape.anchor_at_right ? left : right;
  // A failed lookup leaves the function with its error, while an unknown type name only declines
  // the shape.
  auto ids = DALQ_TRY(segment_type_ids(ctx, seg));
  if (!ids) return Out();
  shape.type_ids = std::move(*ids);
  return Out(std::move(shape));
}

}  // namespace dalq
