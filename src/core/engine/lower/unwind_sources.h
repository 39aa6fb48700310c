// UNWIND lowering for blocks: the elements of UNWIND lists and the row
// source (what Stage 3 expands) of each UNWIND clause.
#pragma once

#include <cstdint>
#include <optional>

#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine/lower/resolution.h"

namespace dalq::lower {

// The name maps of the block that UNWIND expressions are lowered with.
struct UnwindMaps {
  LoweringScope scope;  // node and relationship names for lower_expr
  SlotMaps slots;       // nodes, rels, paths and value names (scalars)
};

// One element of an UNWIND list (or any UNWIND expression), resolved.
Result<ir::ResExpr, EngineError> lower_unwind_literal_list(const AnalyzedExpr& e, const UnwindMaps& maps);

// The integer of an integer literal or of an expression folding to one.
std::optional<std::int64_t> unwind_range_int_arg(const AnalyzedExpr& e);

// Largest literal range() that lowering expands into a list of constants;
// a longer one stays a Range expression that Stage 3 generates row by row,
// so that the statement text and the lowered plan stay small.
inline constexpr std::uint64_t kMaxExpandedRangeLength = 1000;

// One UNWIND clause; column: carried value count + the clause's position.
Result<UnwindSource, EngineError> lower_unwind_source(const Clause::Unwind& clause, std::uint64_t column,
                                                      const UnwindMaps& maps);

}  // namespace dalq::lower
