// Recognisers and scope routines that block lowering and the write-side
// expression lowerings share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ir/slot_reindex.h"
#include "core/engine/lower/function_catalogue.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine/lower/match_lowering.h"

namespace dalq::lower {

// Kind of a graph variable found by lookup_graph_var_slot.
enum class GraphVarLookup : std::uint8_t { Node = 0, Relationship = 1, None = 2 };

// Node map first, then relationship map.
std::pair<GraphVarLookup, std::optional<ir::Slot>> lookup_graph_var_slot(const std::string& name,
                                                                         const ir::NameSlotMap& nodes,
                                                                         const ir::NameSlotMap& rels);

// The folded value as a double when the expression folds to a number.
std::optional<double> numeric_constant_value(const AnalyzedExpr& e);

// The scope's row sources restricted to the given value names.
std::map<std::string, std::string> block_scope_names(const BlockScope& scope,
                                                     const std::vector<std::string>& value_names);

// For each position, the slot of the name at that position (all-ones when the
// map does not hold it; a position past the names looks up the empty name).
std::vector<SegSlot> column_positions_to_slots(const std::vector<std::size_t>& positions,
                                               const std::vector<std::string>& names,
                                               const ir::NameSlotMap& aliases);

// The MATCH lowering, or an empty result when there is no pattern; its named
// paths take the slots from first_path_slot on.
Result<MatchLowering, EngineError> lower_match_or_empty(const FunctionCatalogue& catalogue,
                                                        const std::vector<PathPattern>& patterns,
                                                        const AnalyzedExpr* where,
                                                        const std::vector<std::string>& value_names,
                                                        ir::Slot first_path_slot = 0);

// Lowers each OPTIONAL MATCH of a block on its own (a step of block lowering,
// after the MATCH): main_* are the block's MATCH maps with the carried
// variables, node_slots / rel_slots the block's tables. A variable counts as
// shared when the MATCH or an earlier item bound it. Path slots continue
// after main_paths and are shared across the items.
Result<std::vector<LoweredOptionalMatch>, EngineError> lower_optional_matches(
    const FunctionCatalogue& catalogue, const std::vector<BlockOptionalMatch>& items, const ir::NameSlotMap& main_nodes,
    const ir::NameSlotMap& main_rels, const ir::NameSlotMap& main_paths, const std::vector<std::string>& value_names,
    const ir::NameSlotMap& node_slots, const ir::NameSlotMap& rel_slots);

// The block lowering without the scope update: for tests of the lowering
// result. lower_hybrid_block is the entry point for execution.
Result<HybridSegment, EngineError> lower_block_body(const FunctionCatalogue& catalogue, const Block& block,
                                                    const BlockScope& scope);

}  // namespace dalq::lower
