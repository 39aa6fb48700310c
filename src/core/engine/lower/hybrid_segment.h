// The two records that cross the border of block lowering: the HybridSegment
// (one lowered block, read by the staged pipeline) and the BlockScope (the
// names one block passes to the next), with the write operations a block
// performs in clause order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/ir/slot_reindex.h"
#include "core/engine/lower/blocks.h"
#include "core/engine/lower/function_catalogue.h"
#include "core/engine/lower/match_lowering.h"
#include "core/engine/lower/projection.h"
#include "core/engine/lower/projection_scope.h"
#include "core/engine/lower/set_items.h"
#include "core/engine_error.h"
#include "core/query_params.h"
#include "types/result.h"

namespace dalq::lower {

// Slots of the segment are 64-bit; a relationship entry of bind_vars and a
// missing element of an OPTIONAL MATCH path carry the all-ones value.
using SegSlot = std::uint64_t;
inline constexpr SegSlot kNoSlot = std::numeric_limits<SegSlot>::max();

// ---- CREATE payloads ------------------------------------------------------

// How a CREATE pattern node refers to the node it stands for.
struct CreateNodeRef {
  struct Existing { std::string name; };   // bound before this CREATE: nothing created
  struct Named { std::string name; };      // created under a variable name
  struct Anonymous { std::uint32_t index = 0; };  // created without a variable

  using Variant = std::variant<Existing, Named, Anonymous>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, CreateNodeRef>, int> = 0>
  CreateNodeRef(A&& a) : v(std::forward<A>(a)) {}

  bool is_existing() const { return std::holds_alternative<Existing>(v); }
  bool is_named() const { return std::holds_alternative<Named>(v); }
  bool is_anonymous() const { return std::holds_alternative<Anonymous>(v); }
  // The variable name (Existing, Named) or none (Anonymous).
  std::optional<std::string> name() const;
};

using LiteralProps = std::vector<std::pair<std::string, PrimV>>;
using ExprProps = std::vector<std::pair<std::string, ir::ResExpr>>;

// One node to create (target always Named or Anonymous).
struct CreateNode {
  CreateNodeRef target;
  std::vector<std::string> labels;  // written order, no repeats
  LiteralProps literal_props;       // non-null constants
  ExprProps expr_props;             // resolved expressions over the binding row
  std::optional<std::string> var;   // absent for an anonymous node
};

// One relationship to create, always stored from `start` to `end`
// (a relationship written right to left has its endpoints exchanged).
struct CreateRelationship {
  std::string type;
  LiteralProps literal_props;
  ExprProps expr_props;
  std::optional<std::string> var;
  CreateNodeRef start;
  CreateNodeRef end;
};

// ---- payloads of the later write kinds (filled by their lowerings) --------

// One end of a MERGE hop. Match properties keep their written order; a
// constant value is a Const expression.
struct MergeNodeSpec {
  std::string var;  // anonymous ends are named "__merge_{k}_n{i}"
  std::vector<std::string> labels;
  ExprProps props;
  std::optional<SegSlot> bound_slot;  // bound before the MERGE: matched by id
  std::vector<SetItem> on_create;     // ON CREATE items of a node merged on its own
  // An end that is not bound is merged as a node before the relationship
  // when it has labels or properties; a bare one is found or created with it.
  bool merged_first() const { return !bound_slot && (!labels.empty() || !props.empty()); }
};

struct MergeRelSpec {
  std::string var;  // anonymous relationships are named "__merge_{k}_r{i}"
  std::string type;
  ExprProps props;
  bool undirected = false;  // a left-pointing pattern is stored with its ends exchanged
};

// One hop of a MERGE pattern: a single node (no relationship, right unused)
// or one relationship between two ends.
struct MergeHop {
  MergeNodeSpec left;
  std::optional<MergeRelSpec> rel;
  MergeNodeSpec right;
  // Items that follow the hop as a whole: by the node for a single node, by
  // the relationship otherwise.
  std::vector<SetItem> on_create;
  std::vector<SetItem> on_match;
};

// ---- write operations ---------------------------------------------------

struct WriteOp {
  struct Create {
    std::vector<CreateNode> nodes;
    std::vector<CreateRelationship> relationships;
  };
  struct Set { SetItem item; };  // one resolved SET or REMOVE item
  struct Merge { MergeHop hop; };
  struct MergeBetween { MergeHop hop; };
  struct Delete {
    std::vector<DeleteTarget> targets;
    bool detach = false;
  };

  using Variant = std::variant<Create, Set, Merge, MergeBetween, Delete>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, WriteOp>, int> = 0>
  WriteOp(A&& a) : v(std::forward<A>(a)) {}
};

// ---- UNWIND, OPTIONAL MATCH and procedure calls ---------------------------

// One UNWIND clause: what to expand into one binds row per element, and the
// value column (index into the segment's value_names) that receives it.
struct UnwindSource {
  ir::ResExpr expr;
  std::uint64_t column = 0;
};

// One lowered OPTIONAL MATCH (filled by the OPTIONAL MATCH lowering).
struct LoweredOptionalMatch {
  std::vector<std::string> node_names;
  std::vector<std::string> relationship_names;
  MatchLowering match;                 // records and slots are the item's own
  std::optional<ir::ResFilter> where_;  // the item's global WHERE filter
  std::vector<PathBinding> path_bindings;  // item slots, block path slot
  std::vector<SegSlot> shared_slots;       // block slots bound before the item (nodes and relationships)
  std::vector<std::string> shared_nodes;   // the item's variables bound before it, by name
  std::vector<std::string> shared_rels;
  std::size_t unwinds_before = 0;          // UNWIND clauses of the block written before the item
};

// One index query procedure call of a block: a search whose hits become the
// block's rows, the entity under `target` and its score under `score`.
// Every argument is a literal by now (parameters were bound into literals).
struct FulltextSearch {
  std::string query;          // in the search library's query syntax
  std::uint64_t limit = 1000;  // options.limit, 1000 without it
};
struct VectorSearch {
  QueryParamValue query;  // a text to embed, or a list of numbers
  std::uint64_t k = 1;    // numberOfNearestNeighbours, at least 1
};
struct IndexQueryCall {
  std::string index_name;
  std::string target;
  std::string score;
  bool relationships = false;  // queryRelationships; queryNodes otherwise
  std::variant<FulltextSearch, VectorSearch> search;

  bool vector() const { return std::holds_alternative<VectorSearch>(search); }
  // "db.index.fulltext.queryNodes" and so on.
  std::string procedure() const;
};

// ---- the segment and the scope -------------------------------------------

struct HybridSegment {
  std::optional<LoweredProjection> projection;
  ir::NameSlotMap path_slots;
  std::map<std::string, std::string> row_sources;  // value name -> source name
  std::vector<std::string> node_names;              // by node slot ("" unused)
  std::vector<NodePatternRecord> node_patterns;
  std::vector<std::string> relationship_names;      // by relationship slot
  std::vector<RelPatternRecord> relationship_patterns;
  std::vector<SegmentPatternRecord> segment_patterns;
  std::vector<std::string> match_names;             // sorted
  std::vector<PathBinding> path_bindings;
  std::vector<LoweredOptionalMatch> optional_matches;
  std::vector<IndexQueryCall> index_calls;
  std::vector<std::pair<SegSlot, std::string>> bind_vars;
  std::vector<WriteOp> writes;
  std::vector<std::string> value_names;
  std::vector<UnwindSource> unwind_sources;
  std::optional<ir::ResFilter> global_filter;
};

// Segment numbers name binds columns, so they are unique within a block: the
// segments of the i-th OPTIONAL MATCH, numbered from 0 by their own lowering,
// are shifted past those of the MATCH and of the OPTIONAL MATCHes before it.
inline std::uint64_t optional_segment_base(const HybridSegment& seg, std::size_t i) {
  std::uint64_t base = 0;
  for (const auto& s : seg.segment_patterns) base = std::max(base, s.index + 1);
  for (std::size_t j = 0; j < i && j < seg.optional_matches.size(); ++j) {
    std::uint64_t own = 0;
    for (const auto& s : seg.optional_matches[j].match.segments) own = std::max(own, s.index + 1);
    base += own;
  }
  return base;
}

struct BlockScope {
  std::vector<std::string> node_names;          // by node slot
  std::vector<std::string> relationship_names;  // by relationship slot
  std::vector<std::string> carried_values;
  ir::NameSlotMap node_slots;                   // from node_names (and aliases of one slot)
  ir::NameSlotMap relationship_slots;
  ir::NameSlotMap path_slots;
  std::map<std::string, std::string> row_sources;  // carried value alias -> source name
};

// Lowers one block (in block order) with the scope the earlier blocks left,
// and on success replaces the scope for the next block.
Result<HybridSegment, EngineError> lower_hybrid_block(const FunctionCatalogue& catalogue, const Block& block,
                                                      BlockScope& scope);

}  // namespace dalq::lower
