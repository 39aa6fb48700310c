// SET and REMOVE items into lowered items (SymSetItem), their right-hand
// sides into the IR, and the resolution of the items to slots; DELETE and
// DETACH DELETE expressions into delete targets. Block lowering applies them
// to SET, REMOVE and DELETE clauses; MERGE lowering to ON CREATE / ON MATCH.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/ir/slot_reindex.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/row_expr.h"
#include "core/engine/lower/set_items.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::lower {

// The names a SET item may use. In a block: the node variables, the
// relationship variables and the value names. For MERGE, `merge` carries the
// classifier of the row-expression lowering that lowers the values; a map
// right-hand side then goes through lower_set_map_assignment with the three
// sets (node scope, relationship scope, carried names).
struct SetLoweringScope {
  NameSet nodes;
  NameSet rels;
  NameSet scalars;
  std::optional<RowExprClassifier> merge;
};

Result<SymSetItem, EngineError> lower_set_item(const AnalyzedExpr& item, const SetLoweringScope& scope);

// The expression lowering of SET right-hand sides in a block.
Result<SymExpr, EngineError> lower_entity_expression(const AnalyzedExpr& e, const NameSet& nodes, const NameSet& rels,
                                                     const NameSet& scalars);
// The right side of v = e / v += e in a block's SET clause.
Result<SymExpr, EngineError> lower_set_map_rhs(const AnalyzedExpr& e, const NameSet& nodes, const NameSet& rels,
                                               const NameSet& scalars);
// The same inside MERGE: a variable of the first or third set is a node, of
// the second a relationship.
Result<SymExpr, EngineError> lower_set_map_assignment(const AnalyzedExpr& e, const NameSet& first,
                                                      const NameSet& second, const NameSet& third);

// The items in order, targets and values by slot; the first failure ends it.
Result<std::vector<SetItem>, EngineError> resolve_set_items(const std::vector<SymSetItem>& items,
                                                           const ir::NameSlotMap& nodes, const ir::NameSlotMap& rels,
                                                           const ir::NameSlotMap& scalars,
                                                           const ir::NameSlotMap& paths);

// One DELETE or DETACH DELETE clause: its targets in expression order.
Result<std::vector<DeleteTarget>, EngineError> lower_delete_targets(const std::vector<AnalyzedExpr>& exprs,
                                                                   const ir::NameSlotMap& nodes,
                                                                   const ir::NameSlotMap& rels,
                                                                   const ir::NameSlotMap& paths,
                                                                   const ir::NameSlotMap& values);

}  // namespace dalq::lower
