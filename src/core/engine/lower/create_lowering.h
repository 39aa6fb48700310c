// CREATE lowering: pattern elements into node and relationship creation
// records with literal and computed properties.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/lower/hybrid_segment.h"

namespace dalq::lower {

struct CreateProperties {
  LiteralProps literal_props;
  ExprProps expr_props;
};

// The name tables property expressions of a CREATE are lowered with.
struct CreateTables {
  ir::NameSlotMap row_aliases;  // value names with their slots
  ir::NameSlotMap nodes;        // bound node variables (grows with the clause's new nodes)
  ir::NameSlotMap rels;
  ir::NameSlotMap paths;        // the block's path variables
};

// What one CREATE clause keeps while its elements are lowered.
struct CreateClauseState {
  std::vector<CreateNode> nodes;
  std::map<std::string, std::size_t> index_of;  // new variable -> position in nodes
  std::uint32_t anonymous_counter = 0;
  std::set<std::string> bound_before;           // names bound before the clause
  std::set<std::string> existing;               // receives every Existing reference
  std::set<std::string> made_later;             // variables the clause has still to make
};

// The properties of one element; a value may read the nodes made before it
// in the clause, not what the clause makes later (`made_later`).
Result<CreateProperties, EngineError> classify_create_properties(const PropertyMap& entries, const CreateTables& tables,
                                                                 const std::set<std::string>& made_later);

// block_node_slots: the block's node name -> slot table (new variables that
// have a slot there become visible to later property expressions).
Result<CreateNodeRef, EngineError> lower_create_node(const std::optional<std::string>& var,
                                                     const std::vector<std::string>& labels,
                                                     const std::optional<PropertyMap>& props, CreateClauseState& state,
                                                     CreateTables& tables, const ir::NameSlotMap& block_node_slots);

// The refusal of labels or properties written on a node CREATE finds bound
// already (by an earlier clause, the reading part or a CREATE before it).
EngineError create_on_bound_node(const std::string& var);

// The variable of the first node element that has one (patterns, then elements, in order).
std::optional<std::string> first_named_create_node(const std::vector<PathPattern>& patterns);

// One CREATE clause: its Create operation (none when it creates nothing). A
// clause without rows before it runs once, so its property values may read
// what it made earlier (`CREATE (a {x: 1}), (b {y: a.x + 1})`).
struct LoweredCreate {
  std::optional<WriteOp::Create> op;
  std::vector<std::string> created_nodes;  // named nodes and relationships it creates
  std::vector<std::string> created_rels;
};
Result<LoweredCreate, EngineError> lower_create_clause(const std::vector<PathPattern>& patterns,
                                                       const std::set<std::string>& bound_nodes, CreateTables& tables,
                                                       const ir::NameSlotMap& block_node_slots,
                                                       std::set<std::string>& existing_refs);

}  // namespace dalq::lower
