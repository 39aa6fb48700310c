// Renumbering of node slots inside resolved filters, and the scope maps of
// inner constructs.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::ir {

// Old node slot -> new node slot.
using ReindexMap = std::map<Slot, Slot>;
// Variable name -> slot.
using NameSlotMap = std::map<std::string, Slot>;

// The slot of the name, if the map holds it.
inline std::optional<Slot> slot_of(const NameSlotMap& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Renumbers every node reference in the filter: node property and label
// operands, node accessors and node references inside expression operands,
// and node correlations of pattern predicates and subqueries. Relationship,
// path and scalar slots are left alone (the map is a node map). A slot is
// renumbered when the membership holds it.
Status<EngineError> reindex_filter_vars(ResFilter& f, const std::set<Slot>& membership,
                                        const ReindexMap& reindex);
// The membership is the map itself: exactly the slots it holds change.
void reindex_filter_vars(ResFilter& f, const ReindexMap& reindex);

Status<EngineError> reindex_operand_var(ResOperand& o, const std::set<Slot>& membership,
                                        const ReindexMap& reindex);
void reindex_operand_var(ResOperand& o, const ReindexMap& reindex);

// The same renumbering over one resolved expression.
void reindex_expr_node_vars(ResExpr& e, const ReindexMap& reindex);

// The outer map extended by the further map; the further map wins on clashes.
NameSlotMap clone_map_extend(const NameSlotMap& outer, const NameSlotMap& further);

}  // namespace dalq::ir
