/*
 * Sets ends_only on the variable-length segments of a MATCH whose individual walks cannot change
 * the answer. The projection is judged first: its items and ORDER BY are scanned for aggregates to
 * see whether duplicate rows matter. That verdict goes to mark_ends_only_segments as rows_as_set,
 * with the names from names_read_by, and each segment is then tested against its own group and the
 * named paths.
 */
#include "core/engine/lower/far_end_walks.h"

#include <algorithm>

#include "core/engine/lower/block_collectors.h"
#include "core/engine/lower/expr_lowering.h"
#include "ql/analyzer/expr_children.h"

namespace dalq::lower {

namespace {

// Aggregates in `e`: whether there is one, and whether each gives the same
// value over rows kept once.
void scan_aggregates(const FunctionCatalogue& catalogue, const AnalyzedExpr& e, bool& any, bool& all_set) {
  if (const auto* f = std::get_if<FunctionE>(&e.v)) {
    if (lookup_aggregate_function(catalogue, f->name)) {
      any = true;
      if (!f->distinct && !ascii_iequals(f->name, "min") && !ascii_iequals(f->name, "max")) all_set = false;
      // The arguments are not searched: count(DISTINCT x) is settled by the outer call, whatever x
      // holds.
      return;
    }
  }
  walk_child_exprs(e, [&](const AnalyzedExpr& c) { scan_aggregates(catalogue, c, any, all_set); });
}

}  // namespace

bool projection_reads_rows_as_set(const FunctionCatalogue& catalogue, const std::vector<AnalyzedExpr>& items,
                                  bool distinct, const std::vector<clause::OrderBy>& order_by) {
  // all_set counts only once any is true. RETURN count(DISTINCT a), max(b.x) is a set reading even
  // without DISTINCT, while RETURN DISTINCT count(a) is not.
  bool any = false, all_set = true;
  for (const AnalyzedExpr& e : items) scan_aggregates(catalogue, e, any, all_set);
  for (const clause::OrderBy& o : order_by) scan_aggregates(catalogue, o.expr, any, all_set);
  // DISTINCT over counts of duplicated rows still sees the duplicates.
  return any ? all_set : distinct;
}

bool projection_reads_rows_as_set(const FunctionCatalogue& catalogue, const Clause& projection) {
  if (const auto* w = std::get_if<Clause::With>(&projection.v))
    return projection_reads_rows_as_set(catalogue, w->exprs, w->distinct, w->order_by);
  if (const auto* r = std::get_if<Clause::Return>(&projection.v))
    return projection_reads_rows_as_set(catalogue, r->exprs, r->distinct, r->order_by);
  return false;
}

std::set<std::string> names_read_by(const AnalyzedExpr* where, const Clause& projection) {
  SortedNames names;
  if (where) collect_expr_var_names(*where, names);
  walk_clause_exprs(projection, [&](const AnalyzedExpr& e) { collect_expr_var_names(e, names); });
  return names;
}

void mark_ends_only_segments(MatchLowering& m, bool rows_as_set, const std::set<std::string>* names_read) {
  // Marks from an earlier call are cleared before the early return, so a false verdict leaves no
  // segment marked.
  for (auto& seg : m.segments) seg.ends_only = false;
  if (!rows_as_set) return;
  for (auto& seg : m.segments) {
    if (seg.filter || (seg.name && (!names_read || names_read->count(*seg.name)))) continue;
    // Another relationship of the same MATCH: a walk may not use it.
    const auto same_group = [&](const auto& r) { return r.group == seg.group; };
    if (std::any_of(m.rels.begin(), m.rels.end(), same_group)) continue;
    // The count includes seg itself, so only a second segment of the group brings it above one.
    if (std::count_if(m.segments.begin(), m.segments.end(), same_group) > 1) continue;
    // A named path holds the walk itself.
    const auto holds = [&](const PathRecord& p) {
      return std::find(p.hops.begin(), p.hops.end(), static_cast<std::int64_t>(seg.index)) != p.hops.end();
    };
    if (std::any_of(m.paths.begin(), m.paths.end(), holds)) continue;
    seg.ends_only = true;
  }
}

}  // namespace dalq::lower
