// Variable resolution: the symbolic IR (variables by name) into the resolved
// IR (variables by slot), with checks that report unknown names as user
// errors.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/ir/slot_reindex.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::lower {

using ir::NameSlotMap;

// The four slot spaces of a block or read part.
struct SlotMaps {
  NameSlotMap nodes;
  NameSlotMap rels;
  NameSlotMap paths;
  NameSlotMap scalars;
};

// Check of an expression: the first name no map knows, as InvalidQuery.
Status<EngineError> resolve_graph_expr(const ir::SymExpr& e, const SlotMaps& maps);
// Check, then resolution; unknown names are user errors.
Result<ir::ResExpr, EngineError> resolve_any_expr(const ir::SymExpr& e, const SlotMaps& maps);

// resolve_any_expr with no path variables in sight (DELETE targets).
Result<ir::ResExpr, EngineError> resolve_any_expr_no_paths(const ir::SymExpr& e, const NameSlotMap& nodes,
                                                          const NameSlotMap& rels, const NameSlotMap& scalars);
// A SET right-hand side: the check, then the SET resolution (bare graph
// variables and runtime references refused, a scalar name read before a
// graph variable of the same name); paths are read by length(), nodes() and
// relationships() only.
Result<ir::ResExpr, EngineError> resolve_set_expr_or_graph(const ir::SymExpr& e, const NameSlotMap& nodes,
                                                          const NameSlotMap& rels, const NameSlotMap& scalars,
                                                          const NameSlotMap& paths);

// The target of a SET item: node map first, then relationship map.
struct SetTarget {
  ir::Slot slot = 0;
  bool is_node = true;
};
Result<SetTarget, EngineError> lookup_set_target(const std::string& name, const NameSlotMap& nodes,
                                                 const NameSlotMap& rels);
Result<ir::Slot, EngineError> expect_node_var(const std::string& name, const NameSlotMap& nodes);
Result<ir::Slot, EngineError> expect_rel_var(const std::string& name, const NameSlotMap& rels);

Status<EngineError> check_global_filter_vars(const ir::SymFilter& f, const SlotMaps& maps);
// Check, then resolution of a global filter.
Result<ir::ResFilter, EngineError> resolve_filter_guarded(const ir::SymFilter& f, const SlotMaps& maps);

// A filter placed on one node or relationship, against the id map (node and
// relationship names with their slots; the operand's kind picks the space).
Result<ir::ResFilter, EngineError> resolve_filter_sym(const ir::SymFilter& f, const NameSlotMap& id_map);
// The same with the caller's row values, which expressions inside the filter
// may read (UNWIND and carried names).
Result<ir::ResFilter, EngineError> resolve_filter_sym(const ir::SymFilter& f, const NameSlotMap& id_map,
                                                     const NameSlotMap& scalars);

// Names a filter mentions (variables of predicates, row aliases, expression
// variables), appended in walk order.
void collect_filter_var_names(const ir::SymFilter& f, std::vector<std::string>& out);

// Splits the top-level conjuncts of a MATCH WHERE: an equality between a
// property of a node of the MATCH and a property of a value alias goes into
// per_node under the node's name (ANDed onto an earlier one, in order);
// everything else is appended to remaining. A value alias property is a
// Prop operand naming a scalar, or the RowField form the WHERE builder makes.
void split_node_scalar_equalities(ir::SymFilter f, const NameSlotMap& nodes, const NameSlotMap& scalars,
                                  std::map<std::string, ir::SymFilter>& per_node,
                                  std::vector<ir::SymFilter>& remaining);

}  // namespace dalq::lower
