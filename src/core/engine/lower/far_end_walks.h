// Variable-length relationships whose walks a statement reads only through
// their two ends. The rows of a MATCH hold one row per walk; where every
// reader of those rows takes them as a set (a DISTINCT projection, or
// aggregates that are DISTINCT, min or max), two walks between the same two
// nodes give the same answer as one, and a segment that nothing else reads
// (no relationship variable, no named path, no property map) and that no
// other relationship of its MATCH keeps apart from (relationship
// uniqueness) needs only the set of its far ends. The backends then search
// for those ends instead of listing the walks (the reach search).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/lower/function_catalogue.h"
#include "core/engine/lower/match_lowering.h"
#include "ql/analyzer/analyzed_tree.h"

namespace dalq::lower {

// Whether a projection's answer is the same over the rows before it as over
// those rows each kept once: DISTINCT without aggregates, or aggregates that
// are each DISTINCT, min() or max() (in the items and the ORDER BY).
bool projection_reads_rows_as_set(const FunctionCatalogue& catalogue, const std::vector<AnalyzedExpr>& items,
                                  bool distinct, const std::vector<clause::OrderBy>& order_by);
bool projection_reads_rows_as_set(const FunctionCatalogue& catalogue, const Clause& projection);

// Marks the segments of `m` whose walks count only through their ends
// (`rows_as_set`: the MATCH's rows are read as a set). A segment's
// relationship variable that no name in `names_read` reads stands for
// nothing (null: every named segment keeps its walks).
void mark_ends_only_segments(MatchLowering& m, bool rows_as_set, const std::set<std::string>* names_read = nullptr);

// The variable names a read's WHERE and projection read.
std::set<std::string> names_read_by(const AnalyzedExpr* where, const Clause& projection);

}  // namespace dalq::lower
