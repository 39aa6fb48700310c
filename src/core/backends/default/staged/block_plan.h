// The block plan: everything the staged pipeline reads about one lowered
// block. Stage 3 builds and fills the block's binds table from it, Stage 4
// performs its writes and Stage 5 its projection. The plan is filled from the
// lowering's HybridSegment by one adapter (block_plan_adapter); the stages
// never read the segment itself.
//
// Variable numbering: a node variable is its position in `node_names`, a
// relationship variable its position in `rel_names`, a scalar (Var) its
// position in `value_names`. Every filter and expression of the plan is in the
// resolved (slot) form over these numbers. Anonymous variables carry internal
// names that begin with two underscores ("__anon_n{i}", "__anon_r{i}").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine/lower/match_lowering.h"
#include "core/engine/lower/projection.h"
#include "core/engine/lower/projection_scope.h"

namespace dalq::staged {

// Node pattern element: labels (all required), optional property filter and
// the node variable (`slot`, an index into node_names).
using NodeElement = lower::NodePatternRecord;
// Fixed-length relationship element: relationship variable (`index` into
// rel_names), from node (`left`) and to node (`right`) as written, types,
// inline property filter, direction code (IRDirection: 0 `<-`, 1 `->`,
// 2 undirected) and the pattern number (`group`) that scopes relationship
// uniqueness.
using RelElement = lower::RelPatternRecord;

// Variable-length segment of a pattern.
struct VarLenSegment {
  std::uint64_t number = 0;                // segment number ("__vl_{n}__epath")
  std::optional<std::int64_t> min_hops;
  std::optional<std::int64_t> max_hops;
  std::vector<std::string> types;
  std::optional<ir::ResFilter> hop_predicate;  // inline properties of each hop
  std::optional<std::uint64_t> rel_var;        // index into rel_names when named
  std::string name;                            // the relationship list's name; empty when anonymous
  std::uint64_t from = 0;                      // node index written before
  std::uint64_t to = 0;                        // node index written after
  ir::IRDirection direction = ir::IRDirection::Any;
  std::uint32_t pattern = 0;
  bool no_row_driven_fill = false;  // keeps the row-driven variable-length fill away
  bool ends_only = false;           // the statement reads only its walks' ends (far_end_walks.h)
};

// The read shape of the block's MATCH.
struct ReadShape {
  std::vector<NodeElement> nodes;        // pattern order
  std::vector<RelElement> rels;          // pattern order
  std::vector<VarLenSegment> segments;   // pattern order
};

// One OPTIONAL MATCH of the block. Its elements number their variables by
// positions in the part's own name lists; anonymous elements have internal
// names of the part ("__opt{i}_n{j}", "__opt{i}_r{j}") that no binds column
// carries. Variables its WHERE reads that were bound before it but that its
// pattern does not name follow the pattern's own in the lists.
struct OptionalPart {
  std::vector<std::string> node_names;
  std::vector<std::string> rel_names;
  // The part's variables that the block bound before it (by the MATCH, an
  // earlier block or an earlier OPTIONAL MATCH).
  std::vector<std::string> shared_nodes;
  std::vector<std::string> shared_rels;
  std::size_t unwinds_before = 0;  // UNWIND clauses of the block written before it
  std::vector<NodeElement> nodes;
  std::vector<RelElement> rels;
  std::vector<VarLenSegment> segments;
  // Added to the part's own segment numbers (its hop filters keep reading
  // the relationship of the segment under the number the part gave it).
  std::uint64_t segment_base = 0;
  std::vector<std::pair<std::uint64_t, ir::ResFilter>> node_filters;
  std::vector<std::pair<std::uint64_t, ir::ResFilter>> rel_filters;
  std::optional<ir::ResFilter> where_;
};

// One UNWIND clause: the list expression, the alias that receives each
// element, and its position among the block's UNWIND clauses.
struct UnwindItem {
  ir::ResExpr expr = ir::ResExpr::Const{PrimV{NullV{}}};
  std::string alias;
  std::uint64_t position = 0;
};

// An entity alias bound outside the patterns (a node or relationship value
// that reaches the block by other means than a pattern element).
struct EntityAlias {
  std::string name;
  bool relationship = false;
};

// A named path: its path number, the path variable id, and the node and
// relationship variable indices in path order.
struct NamedPath {
  std::uint64_t number = 0;
  std::uint64_t path_var = 0;
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> rels;
  // Per hop in path order: the segment number of a variable-length hop, or
  // -1 for a single hop (the next entry of `rels`). Empty when unknown.
  std::vector<std::int64_t> hops;
};

// One connected component of a read shape that falls apart.
struct Component {
  std::uint64_t number = 0;
  std::vector<std::string> node_names;
  std::vector<std::string> rel_names;
  std::vector<NodeElement> nodes;
  std::vector<RelElement> rels;
  // The same variables by their slots in the block's read shape.
  std::set<std::uint64_t> node_slots;
  std::set<std::uint64_t> rel_slots;
};

struct BlockPlan {
  // ---- variables
  std::vector<std::string> node_names;  // every node variable the block binds
  std::vector<std::string> rel_names;   // every relationship variable it binds
  std::vector<std::string> value_names; // the scalar environment by slot
  std::set<std::string> value_columns;  // names whose value lives in "{0}__value"
  std::vector<ir::Slot> carried_slots;  // carried variable slots of a continuing block

  // ---- the MATCH (present, possibly empty, for every block: Stage 3 starts
  // its base fill from it)
  std::optional<ReadShape> read_shape;
  std::vector<std::pair<std::uint64_t, ir::ResFilter>> node_filters;
  std::vector<std::pair<std::uint64_t, ir::ResFilter>> rel_filters;
  std::optional<ir::ResFilter> where_;
  bool mutating_where = false;
  bool property_correlated_joins = false;

  std::vector<OptionalPart> optionals;  // clause order

  // ---- row drivers
  std::vector<UnwindItem> unwind_items;          // every UNWIND of the block
  std::map<std::string, std::string> row_sources;  // row alias -> bound source name
  std::vector<std::string> row_aliases;          // the block's own row-source aliases, plan order
  // The four lists of the base fill and the late items; when all are empty,
  // Stage 3 sorts unwind_items itself.
  std::vector<std::string> bound_row_sources;    // BIND aliases
  std::vector<UnwindItem> literal_unwinds;       // all elements constants
  std::vector<UnwindItem> range_unwinds;         // expression is a Range
  std::vector<UnwindItem> list_unwinds;          // other list expressions joined in the base fill
  std::vector<UnwindItem> late_unwinds;          // expanded after the base fill
  std::vector<EntityAlias> entity_aliases;

  std::vector<lower::IndexQueryCall> index_calls;

  // ---- paths
  std::vector<NamedPath> named_paths;
  std::map<std::string, std::uint64_t> path_names;  // every path variable in scope -> its path number
  std::set<std::uint64_t> materialized_paths;  // path numbers with a path table
  std::vector<Component> components;           // empty unless the shape falls apart

  // ---- writes and projection
  std::vector<lower::WriteOp> writes;                // clause order
  std::optional<lower::LoweredProjection> projection;  // RETURN or WITH
};

}  // namespace dalq::staged
