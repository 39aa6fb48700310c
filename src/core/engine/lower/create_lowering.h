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
  bool uses_row = false;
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
  bool needs_row = false;                       // some property needs a binding row
};

Result<CreateProperties, EngineError> classify_create_properties(const PropertyMap& entries, const CreateTables& tables,
                                                                 const std::set<ir::Slot>& node_slots,
                                                                 const std::set<ir::Slot>& rel_slots);

bool ir_expr_uses_row(const ir::ResExpr& e, const std::set<ir::Slot>& node_slots, const std::set<ir::Slot>& rel_slots);

// block_node_slots: the block's node name -> slot table (new variables that
// have a slot there become visible to later property expressions).
Result<CreateNodeRef, EngineError> lower_create_node(const std::optional<std::string>& var,
                                                     const std::vector<std::string>& labels,
                                                     const std::optional<PropertyMap>& props, CreateClauseState& state,
                                                     CreateTables& tables, const ir::NameSlotMap& block_node_slots);

// The variable of the first node element that has one (patterns, then elements, in order).
std::optional<std::string> first_named_create_node(const std::vector<PathPattern>& patterns);

// One CREATE clause: its Create operation (none when it creates nothing).
// has_row_driver: whether the block has rows to evaluate computed values on.
struct LoweredCreate {
  std::optional<WriteOp::Create> op;
  std::vector<std::string> created_nodes;  // named nodes and relationships it creates
  std::vector<std::string> created_rels;
};
Result<LoweredCreate, EngineError> lower_create_clause(const std::vector<PathPattern>& patterns,
                                                       const std::set<std::string>& bound_nodes, CreateTables& tables,
                                                       const ir::NameSlotMap& block_node_slots, bool has_row_driver,
                                                       std::set<std::string>& existing_refs);

}  // namespace dalq::lower
