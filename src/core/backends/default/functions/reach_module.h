// dalq_reach: the far ends of the walks from one node as a table-valued
// function of SQL, so that a read needing only the ends of its walks joins
// them like any table:
//
//   dalq_reach(start, way, types, min_hops, max_hops)   -> node
//
// `way` 0 follows relationships against their direction, 1 along it, 2 both;
// `types` is "" for any type or relationship type ids written as decimal
// numbers separated by commas; `max_hops` -1 sets no upper bound. A
// condition `node = x` asks whether x alone is a far end, and the search
// stops once it knows. A NULL start has no far ends. The search itself:
// runtime/native/reach_search.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/ir/ir.h"
#include "types/result.h"

namespace dalq {

inline constexpr const char* kReachModule = "dalq_reach";

Status<std::string> register_reach_module(sqlite3* db);

// DALQ_REACH_SEARCH: unset is on; "0", "false", "off" or "no" lists the
// walks of every segment instead (the road the search replaces).
bool reach_search_enabled();

// The arguments of a call for a segment: the way from the start end (the
// pattern's right end when `from_right`), the type list of the ids the
// dictionary holds for the segment's types (a type it does not hold matches
// no relationship), and the bounds (a negative minimum counts as 0; an
// upper bound below the lower one finds nothing).
int reach_way_code(ir::IRDirection d, bool from_right);
std::string reach_type_list(const std::vector<std::string>& types, const std::vector<int64_t>& ids);
int64_t reach_min_hops(std::optional<int64_t> min);
int64_t reach_max_hops(std::optional<int64_t> max);

}  // namespace dalq
