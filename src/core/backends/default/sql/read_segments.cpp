/*
 * Writes the SQL for variable-length relationship segments. emit_segment_ctes lists a segment's
 * walks in a CTE "seg{k}_reach", one UNION ALL branch per length and, in an anchored walk of
 * either direction, per orientation; segment_join_sql then joins that CTE into the main SELECT as
 * r{k}. Walks start from an anchored node set when there is one and no hop filter, and otherwise
 * chain over a "seg{k}_edges" CTE. Where only the endpoints matter, reach_join_sql calls a
 * table-valued search instead and needs no reach CTE. All walk rows run from the pattern's left
 * endpoint to its right one, whichever end the walk started from.
 */
#include "core/backends/default/sql/read_segments.h"

#include <fmt/format.h>

#include "core/backends/default/functions/reach_module.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/local_filters.h"
#include "core/engine/ir/filter_dnf.h"
#include "types/sql_quote.h"

namespace dalq {

bool segment_searches_ends(const lower::SegmentPatternRecord& seg) { return seg.ends_only && reach_search_enabled(); }

// A segment searched by its ends passes without further checks. Any other needs a stated maximum
// from 0 to kSegmentHopCap and a minimum, if given, from 0 to that maximum; an open-ended range is
// refused because each length becomes a branch of its own.
bool segment_fits_select(const lower::SegmentPatternRecord& seg) {
  if (segment_searches_ends(seg)) return true;
  if (!seg.range.max || *seg.range.max > kSegmentHopCap || *seg.range.max < 0) return false;
  if (seg.range.min && (*seg.range.min < 0 || *seg.range.min > *seg.range.max)) return false;
  if (seg.filter) {
    // These tests mirror the errors in write_hop_edge_rows, so a filter with NOT, or one that
    // splits into several alternatives, is turned down here before any SQL is written.
    if (filter_contains_not(*seg.filter) || !ir::is_dnf_safe(*seg.filter)) return false;
    auto dnf = ir::to_dnf(*seg.filter);
    if (!dnf.ok() || dnf.value().size() != 1) return false;
  }
  return true;
}

// Writes one SELECT over the edge table; `source` and `target` choose which end of the
// relationship becomes src and which dst. Text is appended before the filter is checked, so after
// an error `out` holds an unfinished statement and must be dropped.
Status<EngineError> write_hop_edge_rows(const ReadEmitContext& ctx, std::string& out, uint64_t segment,
                                        const std::optional<ir::ResFilter>& hop_predicate, std::string_view hint,
                                        std::string_view source, std::string_view target,
                                        std::optional<std::string_view> type_join,
                                        std::optional<std::string_view> extra) {
  out += fmt::format("SELECT {} AS src, {} AS dst, e.type_id AS type_id, e.id AS id\n", source, target);
  out += fmt::format("FROM edge AS e {}\n", hint);
  if (type_join) out += fmt::format("{}\n", *type_join);
  std::vector<std::string> conds;
  if (extra) conds.emplace_back(*extra);
  if (hop_predicate) {
    if (filter_contains_not(*hop_predicate))
      return make_err(EngineError::internal("varlen hop_predicate with NOT is not supported yet"));
    auto dnf = ir::to_dnf(*hop_predicate);
    if (!dnf.ok()) return make_err(std::move(dnf).error());
    if (dnf.value().size() != 1)
      return make_err(EngineError::internal("varlen hop_predicate with OR is not supported yet in read emitter"));
    const LocalFilterContext lctx{"e", "id", "edge_property", "edge_id", ""};
    const auto& conj = dnf.value().front();
    for (size_t i = 0; i < conj.size(); ++i) {
      // The call also receives `out`, which still stands at the FROM clause, so whatever it
      // appends lands ahead of the WHERE written below. A condition without a value adds nothing
      // to the WHERE.
      auto c = DALQ_TRY(local_filter_sql(ctx, out, lctx, fmt::format("vh{}_{}", segment, i), conj[i]));
      if (c) conds.push_back(std::move(*c));
    }
  }
  if (!conds.empty()) {
    out += "WHERE ";
    for (size_t i = 0; i < conds.size(); ++i) out += (i ? " AND " : "") + conds[i];
    out += "\n";
  }
  return Unit{};
}

namespace {

// The walks of one length from the anchored endpoint's node set, one branch
// per orientation of the hops, each hop a probe of the relationship index at
// the node the walk has reached. Columns as in "seg{k}_reach": src and dst
// the pattern's left and right endpoints, ids and nodes from left to right.
// With `type_ids` the type test names the ids (else the "seg{k}_type" CTE),
// and with a `far_set` the walk's last node must be in that set.
void anchored_branches(std::string& out, bool& first, const lower::SegmentPatternRecord& seg,
                       const SegmentAnchor& anchor, int64_t hops, const std::vector<int64_t>* type_ids = nullptr,
                       std::string_view far_set = {}) {
  const uint64_t k = seg.index;
  const bool both = seg.direction == ir::IRDirection::Any;
  // Walking from the right endpoint mirrors the pattern's direction.
  const bool forward = (seg.direction == ir::IRDirection::Right) != anchor.at_right;
  // Without a direction each hop can go either way, so the branches double with each hop: 3 hops
  // give 8. Bit j-1 of b sets hop j, 0 for forward; b = 5 (binary 101) walks hops 1 and 3
  // backwards and hop 2 forwards.
  const size_t branches = both ? size_t{1} << hops : 1;
  for (size_t b = 0; b < branches; ++b) {
    std::string joins, ids, nodes = "l.node_id";
    std::string prev = "l.node_id";
    for (int64_t j = 1; j <= hops; ++j) {
      const bool fwd = both ? ((b >> (j - 1)) & 1) == 0 : forward;
      const std::string e = fmt::format("e{}", j);
      // SQLite refuses a statement whose INDEXED BY index cannot be used, so the index and the
      // joined column have to change together: from_node for a forward hop, to_node for a backward
      // one.
      joins += fmt::format("JOIN edge {0} INDEXED BY {1} ON {0}.{2} = {3}", e,
                           fwd ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id", fwd ? "from_node" : "to_node",
                           prev);
      if (type_ids) joins += sql_type_in(e, *type_ids);
      else if (!seg.types.empty()) joins += fmt::format(" AND {}.type_id IN (SELECT tid FROM seg{}_type)", e, k);
      // A self-loop is walked in one orientation only.
      if (both && !fwd) joins += fmt::format(" AND {0}.from_node <> {0}.to_node", e);
      // No relationship may occur twice in a walk, though a node may. Hop 3 adds e3.id <> e1.id
      // and e3.id <> e2.id; the pair e1, e2 was covered at hop 2.
      for (int64_t i = 1; i < j; ++i) joins += fmt::format(" AND {}.id <> e{}.id", e, i);
      joins += "\n";
      // Moves on to the far end of this hop only after the join above has used the old value.
      prev = fmt::format("{}.{}", e, fwd ? "to_node" : "from_node");
      ids += (j > 1 ? ", " : "") + e + ".id";
      nodes += ", " + prev;
    }
    if (anchor.at_right) {
      // Listed from the left endpoint: the walk's order reversed.
      std::string rids, rnodes = prev;
      // For a rightward pattern of 2 hops anchored at the right, the walk goes l, e1.from_node,
      // e2.from_node. Listed from the left, ids are e2.id, e1.id and nodes are e2.from_node,
      // e1.from_node, l.node_id.
      for (int64_t j = hops; j >= 1; --j) rids += fmt::format("{}e{}.id", j < hops ? ", " : "", j);
      for (int64_t j = hops - 1; j >= 1; --j)
        rnodes += fmt::format(", e{}.{}", j, (both ? ((b >> (j - 1)) & 1) == 0 : forward) ? "to_node" : "from_node");
      rnodes += ", l.node_id";
      ids = std::move(rids);
      nodes = std::move(rnodes);
    }
    if (!first) out += "UNION ALL\n";
    first = false;
    out += fmt::format("SELECT {} AS src, {} AS dst, {} AS hops, json_array({}) AS ids, json_array({}) AS nodes\n",
                       anchor.at_right ? prev : "l.node_id", anchor.at_right ? "l.node_id" : prev, hops, ids, nodes);
    out += fmt::format("FROM {} AS l\n{}", anchor.node_set, joins);
    // The set filters through a join, so a node listed twice in it would double the walk's rows.
    if (!far_set.empty()) out += fmt::format("JOIN {} AS r ON r.node_id = {}\n", far_set, prev);
  }
}

// The frame of "seg{k}_reach": the zero-hop rows of `zero_source` (a node
// set aliased `alias`) when the minimum is 0, then `branches(out, first, h)`
// for every length from the minimum to the maximum, and a row-less SELECT
// when no length is allowed (a minimum above the maximum).
template <class Branches>
void write_reach_cte(std::string& out, uint64_t k, int64_t min, int64_t max, std::string_view zero_source,
                     std::string_view alias, Branches&& branches) {
  out += fmt::format("seg{}_reach(src, dst, hops, ids, nodes) AS (\n", k);
  // Shared with the branch writers: each must put UNION ALL before its SELECT when this is false,
  // and then set it to false.
  bool first = true;
  // With zero hops a node reaches itself over an empty id list, whatever types the segment names.
  if (min == 0) {
    out += fmt::format(
        "SELECT {0}.node_id AS src, {0}.node_id AS dst, 0 AS hops, json_array() AS ids, json_array({0}.node_id) AS "
        "nodes FROM {1}\n",
        alias, zero_source);
    first = false;
  }
  // Zero was handled above, so lengths start at 1 at the least: a range of 0 to 2 gives the
  // zero-hop rows and then lengths 1 and 2.
  for (int64_t h = std::max<int64_t>(min, 1); h <= max; ++h) branches(out, first, h);
  if (first) out += "SELECT NULL AS src, NULL AS dst, 0 AS hops, json_array() AS ids, json_array() AS nodes WHERE 0\n";
  out += ")\n";
}

}  // namespace

// Appends to a list of CTEs, putting a comma first when there is text already. The reach CTE comes
// last, since it reads the type and edge CTEs.
Status<EngineError> emit_segment_ctes(const ReadEmitContext& ctx, std::string& out,
                                      const lower::SegmentPatternRecord& seg,
                                      const std::optional<SegmentAnchor>& anchor) {
  const uint64_t k = seg.index;
  if (!out.empty()) out += ",\n";
  std::optional<std::string> type_join;
  // Without types neither the CTE nor its join is written and relationships of any type match. A
  // name missing from edge_type gives no id, so it matches no relationship.
  if (!seg.types.empty()) {
    std::string names;
    for (size_t i = 0; i < seg.types.size(); ++i) names += (i ? ", " : "") + quote_sql_string(seg.types[i]);
    out += fmt::format("seg{0}_type(tid) AS (SELECT id FROM edge_type WHERE type IN ({1}))\n", k, names);
    out += ",\n";
    type_join = fmt::format("JOIN seg{}_type t ON t.tid = e.type_id", k);
  }
  const auto tj = type_join ? std::optional<std::string_view>(*type_join) : std::nullopt;
  // A missing minimum means 1, and a missing or larger maximum is cut to kSegmentHopCap.
  const int64_t min = seg.range.min.value_or(1);
  const int64_t max = std::min<int64_t>(seg.range.max.value_or(kSegmentHopCap), kSegmentHopCap);
  // A walk from an anchored endpoint without a hop filter reads only the
  // relationships it passes, so its cost grows with the walk, not the graph.
  const bool anchored = anchor && !seg.filter;
  // anchored_branches writes no hop filter, so a filtered segment has to take the longer way below
  // even when an anchor is given.
  if (anchored) {
    write_reach_cte(out, k, min, max, fmt::format("{} AS l", anchor->node_set), "l",
                    [&](std::string& o, bool& first, int64_t h) { anchored_branches(o, first, seg, *anchor, h); });
    return Unit{};
  }
  out += fmt::format("seg{}_edges(src, dst, type_id, id) AS (\n", k);
  const char* fwd_hint = "INDEXED BY idx_edge_from_type_to_id";
  const char* rev_hint = "INDEXED BY idx_edge_to_type_from_id";
  // Rows are turned so that src to dst follows the pattern from left to right. Without a direction
  // both orientations are listed: a relationship 5 from node 1 to node 2 gives (1, 2) and (2, 1),
  // both with id 5, while a self-loop appears once thanks to the extra condition.
  if (seg.direction == ir::IRDirection::Left) {
    DALQ_TRY(write_hop_edge_rows(ctx, out, k, seg.filter, rev_hint, "e.to_node", "e.from_node", tj, std::nullopt));
  } else {
    DALQ_TRY(write_hop_edge_rows(ctx, out, k, seg.filter, fwd_hint, "e.from_node", "e.to_node", tj, std::nullopt));
    if (seg.direction == ir::IRDirection::Any) {
      out += "UNION ALL\n";
      DALQ_TRY(write_hop_edge_rows(ctx, out, k, seg.filter, rev_hint, "e.to_node", "e.from_node", tj,
                                   std::string_view("e.from_node <> e.to_node")));
    }
  }
  out += ")\n,\n";
  // The left node's set is read only for zero-hop rows. Longer walks start from all rows of the
  // edge CTE and are tied to the left node later, by segment_join_sql.
  const std::string left_set = fmt::format("n{}", seg.left);
  write_reach_cte(out, k, min, max, left_set, left_set, [&](std::string& o, bool& first, int64_t h) {
    if (!first) o += "UNION ALL\n";
    first = false;
    std::string ids, nodes = "e1.src, e1.dst";
    for (int64_t j = 1; j <= h; ++j) ids += (j > 1 ? ", " : "") + fmt::format("e{}.id", j);
    for (int64_t j = 2; j <= h; ++j) nodes += fmt::format(", e{}.dst", j);
    o += fmt::format("SELECT e1.src AS src, e{0}.dst AS dst, {0} AS hops, json_array({1}) AS ids, json_array({2}) AS nodes ",
                     h, ids, nodes);
    o += fmt::format("FROM seg{}_edges AS e1\n", k);
    // Each hop starts where the one before ended, so three hops chain e1.dst = e2.src and e2.dst =
    // e3.src.
    for (int64_t j = 2; j <= h; ++j) o += fmt::format("JOIN seg{0}_edges AS e{1} ON e{1}.src = e{2}.dst\n", k, j, j - 1);
    // All pairs of hops must differ in id: 3 hops give e1-e2, e1-e3 and e2-e3. A single hop has no
    // pair and so gets no WHERE.
    if (h > 1) {
      std::string pairs;
      for (int64_t a = 1; a <= h; ++a)
        for (int64_t b = a + 1; b <= h; ++b) pairs += (pairs.empty() ? "" : " AND ") + fmt::format("e{}.id <> e{}.id", a, b);
      o += "WHERE " + pairs + "\n";
    }
  });
  return Unit{};
}

void emit_bounded_reach_cte(std::string& out, const lower::SegmentPatternRecord& seg, const SegmentAnchor& anchor,
                            const std::vector<int64_t>& type_ids, std::string_view far_set) {
  // The minimum is raised to 1, so zero-hop rows are never written here and the empty source and
  // alias passed below stay unused.
  const int64_t min = std::max<int64_t>(seg.range.min.value_or(1), 1);
  const int64_t max = std::min<int64_t>(seg.range.max.value_or(kSegmentHopCap), kSegmentHopCap);
  // Types come in as ids, so no "seg{k}_type" CTE is needed. No comma is put before the text
  // either; separating it from an earlier CTE is left to the caller.
  write_reach_cte(out, seg.index, min, max, {}, {}, [&](std::string& o, bool& first, int64_t h) {
    anchored_branches(o, first, seg, anchor, h, &type_ids, far_set);
  });
}

void segment_join_sql(std::string& out, const lower::SegmentPatternRecord& seg, std::string_view from_alias,
                      std::string_view to_alias, const std::vector<lower::RelPatternRecord>& rels,
                      const std::vector<lower::SegmentPatternRecord>& segments) {
  const std::string r = fmt::format("r{}", seg.index);
  out += fmt::format("JOIN seg{0}_reach {1} ON {1}.src = {2}.node_id", seg.index, r, from_alias);
  if (seg.range.min) out += fmt::format(" AND {}.hops >= {}", r, *seg.range.min);
  if (seg.range.max) out += fmt::format(" AND {}.hops <= {}", r, *seg.range.max);
  // Within one group a relationship may be used once only: a walk with ids [4, 7] is dropped when
  // a fixed relationship of the group has id 7. The aliases e{index} must be present in the same
  // SELECT.
  for (const auto& rel : rels)
    if (rel.group == seg.group)
      out += fmt::format(" AND NOT EXISTS (SELECT 1 FROM json_each({}.ids) je WHERE je.value = e{}.id)", r, rel.index);
  for (const auto& other : segments) {
    // Relies on the segments being sorted by index. Each pair is tested once, by the later
    // segment, which looks only at r aliases of lower index.
    if (other.index >= seg.index) break;
    if (other.group == seg.group)
      out += fmt::format(
          " AND NOT EXISTS (SELECT 1 FROM json_each({}.ids) a JOIN json_each(r{}.ids) b ON a.value = b.value)", r,
          other.index);
  }
  // Still part of the ON clause opened by the JOIN above; it ties the walk's right end to its
  // node.
  out += fmt::format("\nAND {}.node_id = {}.dst\n", to_alias, r);
}

Status<EngineError> reach_join_sql(const ReadEmitContext& ctx, std::string& out, const lower::SegmentPatternRecord& seg,
                                   std::string_view left_alias, std::string_view right_alias, bool from_right) {
  // Serves only to hand the segment's types to edge_type_ids, which takes a relationship pattern.
  lower::RelPatternRecord probe;
  probe.types = seg.types;
  const EdgeTypeIds ids = DALQ_TRY(edge_type_ids(ctx, probe));
  // The search starts at one endpoint and returns the nodes it reaches, which are matched to the
  // other. With from_right the two aliases trade places, and the way code is given the same flag
  // so that the direction is read from that end.
  out += fmt::format("JOIN {}({}.node_id, {}, {}, {}, {}) AS r{} ON {}.node_id = r{}.node\n", kReachModule,
                     from_right ? right_alias : left_alias, reach_way_code(seg.direction, from_right),
                     quote_sql_string(reach_type_list(seg.types, ids.ids)), reach_min_hops(seg.range.min),
                     reach_max_hops(seg.range.max), seg.index, from_right ? left_alias : right_alias, seg.index);
  return Unit{};
}

// Keeps the order of the segments. The segment index fills both rel_slot and index, and an unnamed
// segment gets an empty var_name.
std::vector<ReadVarlenSegment> read_varlen_segments(const lower::MatchLowering& m) {
  std::vector<ReadVarlenSegment> out;
  for (const auto& s : m.segments) {
    ReadVarlenSegment v;
    v.start_slot = static_cast<ir::Slot>(s.left);
    v.end_slot = static_cast<ir::Slot>(s.right);
    v.direction = ir::direction_code(s.direction);
    v.rel_slot = static_cast<ir::Slot>(s.index);
    v.var_name = s.name.value_or(std::string());
    v.index = static_cast<uint32_t>(s.index);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace dalq
