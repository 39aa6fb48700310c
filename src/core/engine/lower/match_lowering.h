// MATCH pattern lowering: node, relationship and variable-length segment
// records with their slots, labels, types, directions and filters, named
// paths, and the resolved global WHERE filter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/ir/slot_reindex.h"
#include "core/engine/lower/function_catalogue.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::lower {

using ir::NameSlotMap;
using ir::ResFilter;
using ir::Slot;

struct NodePatternRecord {
  std::vector<std::string> labels;  // sorted, unique; all required
  std::optional<ResFilter> filter;
  std::uint64_t slot = 0;
};

struct RelPatternRecord {
  std::vector<std::string> types;  // as written; empty: any type
  std::optional<ResFilter> filter;
  std::uint64_t index = 0;
  std::uint64_t left = 0;   // node slot written before the relationship
  std::uint64_t right = 0;  // node slot written after it
  std::uint32_t group = 0;  // relationship-uniqueness group
  ir::IRDirection direction = ir::IRDirection::Any;
};

struct SegmentPatternRecord {
  ir::RangeSpec range;
  std::vector<std::string> types;
  std::optional<std::string> name;
  std::optional<ResFilter> filter;  // from the inline properties
  std::uint64_t index = 0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  std::uint32_t group = 0;
  ir::IRDirection direction = ir::IRDirection::Any;
  // The statement reads only the two ends of the segment's walks, each pair
  // once: see far_end_walks.h.
  bool ends_only = false;
};

struct PathRecord {
  std::vector<std::uint64_t> nodes;  // node slots in path order
  std::vector<std::uint64_t> rels;   // single-hop relationship indices in path order
  // Per hop in path order: the variable-length segment's index, or -1 for a
  // single hop (the next entry of `rels`).
  std::vector<std::int64_t> hops;
  std::uint64_t index = 0;            // position in MatchLowering::paths (its slot less first_path_slot)
  bool has_var_length = false;       // the path holds a variable-length relationship
};

// (slot or index, key) -> (variable, key) of inline values written v.key.
using InlineRefMap = std::map<std::pair<std::uint64_t, std::string>, std::pair<std::string, std::string>>;

struct MatchLowering {
  std::vector<std::string> node_names;  // by node slot; "" for anonymous nodes
  NameSlotMap node_map;
  std::vector<NodePatternRecord> nodes;
  std::vector<std::string> rel_names;   // by relationship index; "" for anonymous
  NameSlotMap rel_map;
  std::vector<RelPatternRecord> rels;
  std::vector<SegmentPatternRecord> segments;
  NameSlotMap path_map;
  std::vector<PathRecord> paths;
  // The slot of paths[0]: the named paths a block receives from the WITH
  // before it keep their slots (and path tables), so its own come after.
  Slot first_path_slot = 0;
  std::optional<ResFilter> global_filter;
  std::vector<std::string> global_names;  // names of the global filter that are no pattern variables
  InlineRefMap node_inline_refs, rel_inline_refs, segment_inline_refs;
};

// value_names: the caller's value (row) names; their slots are their positions.
// The named paths take the slots from first_path_slot on.
Result<MatchLowering, EngineError> lower_match_clause(const FunctionCatalogue& catalogue,
                                                     const std::vector<PathPattern>& patterns,
                                                     const AnalyzedExpr* where,
                                                     const std::vector<std::string>& value_names,
                                                     Slot first_path_slot = 0);

ir::RangeSpec lower_hop_range(const HopRange& r);
// A relationship pattern's direction in the IR.
ir::IRDirection ir_direction_of(Direction d);

// Labels tested on a slot among the top-level conjuncts, and the rest.
std::pair<std::vector<std::string>, std::optional<ResFilter>> split_label_tests(Slot slot, ResFilter f);

// Places a resolved filter of one variable on its record: on a node, the label
// tests among its top-level conjuncts join the record's labels (sorted, no
// repeats) and the rest is ANDed onto the record's filter; on a relationship
// the whole filter is ANDed on. A slot without a record gets a new one.
void place_var_filter(Slot slot, ResFilter f, std::vector<NodePatternRecord>& nodes,
                      std::vector<RelPatternRecord>& rels, bool is_node);

}  // namespace dalq::lower
