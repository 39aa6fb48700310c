// Values of a read's global filter: expressions and predicate operands that
// are evaluated per row of the main read SELECT and may name several pattern
// variables. Property reads never use subselects here: the SELECT joins one
// property row per (variable, key) its global filters read (the "gf joins")
// and these emitters read that row's value column.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/sql/read_snippets.h"
#include "core/engine/ir/ir.h"
#include "core/engine/lower/projection_scope.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// What the global emitters see besides the expression. Variables are their
// resolved slots. Node position i is the row the allocator gives index i
// (alias_for_index(i), column node_id) and relationship position i is the row
// "e{i}" (type row "e{i}t"); callers list every node and relationship slot of
// the pattern in pattern order, so positions equal slots as in the path
// bindings.
struct GlobalExprScope {
  std::vector<ir::Slot> node_ids;
  std::vector<ir::Slot> rel_ids;
  // "n:{slot}:{key}" / "e:{slot}:{key}" (node_prop_key / edge_prop_key) ->
  // alias of the joined property row.
  std::map<std::string, std::string> gf_joins;
  std::vector<lower::PathBinding> path_bindings;
  std::vector<ReadVarlenSegment> segments;
  TableAliasAllocator* node_aliases = nullptr;

  std::optional<size_t> node_position(ir::Slot var) const;
  std::optional<size_t> rel_position(ir::Slot var) const;
};

Result<std::string, EngineError> global_ir_expr_sql(const ir::ResExpr& e, const GlobalExprScope& scope);
Result<std::string, EngineError> global_access_expr(const ir::ResOperand& o, const GlobalExprScope& scope);
Result<std::string, EngineError> global_graph_access_sql(const ir::Graph<ir::Slot>& g, const GlobalExprScope& scope);

// The symbolic form of a resolved expression, every variable named by
// name_of(slot); used to hand resolved operands to the emitters that take
// symbolic trees (their own variable checks then report the given name).
ir::SymExpr res_expr_to_sym(const ir::ResExpr& e, std::string (*name_of)(ir::Slot));
ir::SymOperand res_operand_to_sym(const ir::ResOperand& o, std::string (*name_of)(ir::Slot));
// The same conversion with a hook that sees every node first and may replace
// it (or set the error, which ends the useful work): lets an emitter lower
// its own leaves and hand the rest to a symbolic emitter.
using ResToSymHook = std::function<std::optional<ir::SymExpr>(const ir::ResExpr&, std::optional<EngineError>&)>;
ir::SymExpr res_expr_to_sym_hooked(const ir::ResExpr& e, std::string (*name_of)(ir::Slot), const ResToSymHook& hook,
                                   std::optional<EngineError>& error);
// Decimal text of a slot, the default naming of the two conversions.
std::string slot_name(ir::Slot s);

}  // namespace dalq
