// The node-filter CTE "n{slot}f" of a node pattern with property predicates,
// shaped so that SQLite starts from the property indexes: an index join on a
// side index, a candidate subquery over idx_np_keyid_node, or a union of the
// filter's alternatives written with local filter joins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/backends/default/sql/local_filters.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// Appends the CTE "n{slot}f AS (\n ... )\n" (reading the label set "n{slot}")
// to out and returns true, or writes nothing and returns false when the filter
// holds a NOT (the caller then applies the filter elsewhere). limit: the row
// limit pushed into the CTE.
Result<bool, EngineError> emit_node_candidates_cte(const ReadEmitContext& ctx, std::string& out, uint64_t slot,
                                                   const ir::ResFilter& filter, std::optional<int64_t> limit);

}  // namespace dalq
