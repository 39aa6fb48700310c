// Variable-length relationships of the read SELECT, expanded without
// recursion: a CTE of the relationships one hop may use ("seg{k}_edges"), a
// CTE of every walk of the allowed lengths built from fixed self-joins
// ("seg{k}_reach"), and the join of those walks between the segment's two
// endpoints under the row alias "r{k}". Walks are built up to five hops; a
// longer or unbounded segment is never sent here (the pipeline walks it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/engine/lower/match_lowering.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

inline constexpr int64_t kSegmentHopCap = 5;

// Whether the segment's far ends come from the reach search (dalq_reach)
// instead of its walks: the statement reads only the ends (the lowering's
// ends_only) and the search is on.
bool segment_searches_ends(const lower::SegmentPatternRecord& seg);

// Whether the one-SELECT read can expand the segment: a maximum of at most
// five hops and a hop filter that is one conjunction without NOT, or any
// bounds for a segment whose ends are searched.
bool segment_fits_select(const lower::SegmentPatternRecord& seg);

// The join of a segment whose ends are searched: the far ends of the walks
// from the start end's row (the right end when `from_right`), each once,
// joined to the other end's row.
Status<EngineError> reach_join_sql(const ReadEmitContext& ctx, std::string& out, const lower::SegmentPatternRecord& seg,
                                   std::string_view left_alias, std::string_view right_alias, bool from_right);

// One orientation's rows of "seg{k}_edges".
Status<EngineError> write_hop_edge_rows(const ReadEmitContext& ctx, std::string& out, uint64_t segment,
                                        const std::optional<ir::ResFilter>& hop_predicate, std::string_view hint,
                                        std::string_view source, std::string_view target,
                                        std::optional<std::string_view> type_join,
                                        std::optional<std::string_view> extra);

// The endpoint a segment's walks start from: its node set (a filter CTE)
// and whether it is the pattern's right endpoint.
struct SegmentAnchor {
  std::string node_set;
  bool at_right = false;
};

// Appends the segment's CTEs to the WITH list (separated by ",\n"). With an
// anchor (and no hop filter) the walks start from the anchor's node set and
// probe the relationship indexes hop by hop.
Status<EngineError> emit_segment_ctes(const ReadEmitContext& ctx, std::string& out,
                                      const lower::SegmentPatternRecord& seg,
                                      const std::optional<SegmentAnchor>& anchor);

// "seg{k}_reach" of the bounded-path read (lengths 1 to 5): the walks from
// the anchor's set, one branch of fixed index probes per length and hop
// orientation, typed by the ids, that end in `far_set`. Columns as in every
// "seg{k}_reach": src and dst the pattern's left and right endpoints, ids and
// nodes listed from the left endpoint.
void emit_bounded_reach_cte(std::string& out, const lower::SegmentPatternRecord& seg, const SegmentAnchor& anchor,
                            const std::vector<int64_t>& type_ids, std::string_view far_set);

// The join of segment k between its endpoints, with relationship uniqueness
// against the fixed relationships and the earlier segments of its group.
void segment_join_sql(std::string& out, const lower::SegmentPatternRecord& seg, std::string_view from_alias,
                      std::string_view to_alias, const std::vector<lower::RelPatternRecord>& rels,
                      const std::vector<lower::SegmentPatternRecord>& segments);

// The segments as the value emitters see them.
std::vector<ReadVarlenSegment> read_varlen_segments(const lower::MatchLowering& m);

}  // namespace dalq
