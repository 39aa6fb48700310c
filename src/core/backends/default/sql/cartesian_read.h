// Reads whose MATCH falls apart into parts that share no variable
// (MATCH (a:Person), (b:City) ...): each part is one common table expression
// "cart_{c}" with the node value "n{v}" and id "n{v}_id" of its variable v,
// and one outer SELECT crosses them, fetches the properties the projection
// and the WHERE read, filters, groups, orders and pages. The outer
// expressions see a variable only through those columns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/read_plan.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// One part: its number (the c of "cart_{c}") and the slots of its variables.
struct CartesianComponent {
  std::uint64_t number = 0;
  std::vector<ir::Slot> nodes;
  std::vector<ir::Slot> rels;
};

// What the outer emitters read besides an expression. `joins` maps
// "n{v}:{key}" / "e{v}:{key}" to the alias of the row that the outer SELECT
// joins for a property its WHERE reads; property reads of the WHERE use it,
// those of the projection read the property table directly.
struct CartesianScope {
  const std::vector<CartesianComponent>* components = nullptr;
  const ReadPlan* plan = nullptr;
  const std::map<std::string, std::string>* joins = nullptr;
};

// The component that binds a node (or relationship) variable.
Result<std::size_t, EngineError> component_of_var(const std::vector<CartesianComponent>& comps, ir::Slot var,
                                                  bool node);

// Values over the component columns, one per row of the outer SELECT.
Result<std::string, EngineError> outer_scalar_expr_sql_sym(const ir::SymExpr& e, const CartesianScope& scope);
Result<std::string, EngineError> outer_agg_call_sql(const ir::AggItem& item, const CartesianScope& scope);
// The WHERE relating the parts, compared with the query language's rules;
// empty when the filter says nothing.
Result<std::string, EngineError> outer_global_pred_sql(const ir::ResFilter& f, const CartesianScope& scope);

// The whole statement: "WITH" and the component CTEs (`ctes`, "cart_{c} AS
// (...)" joined by ",\n"), then the outer SELECT.
Result<std::string, EngineError> emit_cartesian_read(const ReadEmitContext& ctx,
                                                     const std::vector<CartesianComponent>& comps,
                                                     const ReadPlan& plan, const std::string& ctes);

}  // namespace dalq
