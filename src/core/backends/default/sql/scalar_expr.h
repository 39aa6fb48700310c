// The value emitter of the read path: one IR expression to one SQL expression
// evaluated per row of the main read SELECT, plus the aggregate calls and the
// values of named paths built from the pattern's rows.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/sql/read_snippets.h"
#include "core/engine/ir/ir.h"
#include "core/engine/lower/projection_scope.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// What the read-path value emitters see besides the expression. Node i is the
// row under the alias the allocator gives index i (column node_id);
// relationship i is the row "e{i}" with its type row "e{i}t".
// Where an expression is evaluated: per row of the main read SELECT, on one
// row in isolation (filter CTEs, join conditions: no pattern variable), or
// over the columns of a projected row (after aggregation, ORDER BY, paging).
// ReturnOnly: a statement without a row source; only list comprehension
// variables are in scope.
enum class ExprSite : uint8_t { Read, Local, Outer, ReturnOnly };

// One enclosing list comprehension: its variable and json_each row alias.
struct ComprehensionScope {
  std::string var;
  std::string alias;
};

struct ReadExprScope {
  ExprSite site = ExprSite::Read;
  std::vector<std::string> node_vars;
  std::vector<std::string> rel_vars;
  std::vector<lower::PathBinding> path_bindings;
  std::map<std::string, ir::Slot> path_vars;
  // Segment k is the row "r{k}"; its start and end are node indexes.
  std::vector<ReadVarlenSegment> segments;
  // Set where the SELECT projects over an inner query.
  const std::map<std::string, std::string>* projection_aliases = nullptr;
  TableAliasAllocator* node_aliases = nullptr;
  // Nodes read without a row of their own: the column holding the id.
  const std::map<size_t, std::string>* node_id_cols = nullptr;
  // Entity JSON of the pattern's own nodes and relationships read through
  // subselects (true) or from the read's property CTE rows (false).
  bool self_contained_entities = true;
  // ReturnOnly: enclosing comprehensions, innermost last.
  std::vector<ComprehensionScope> comprehensions;
  // Node properties the SELECT already joins, by node index and key: the
  // column holding the value, read there instead of by a probe of its own.
  const std::map<std::pair<size_t, std::string>, std::string>* joined_node_props = nullptr;

  std::optional<size_t> node_index(std::string_view name) const;
  std::optional<size_t> rel_index(std::string_view name) const;
  const std::string& node_alias(size_t index) const;
};

Result<std::string, EngineError> scalar_expr_sql_inner(const ir::SymExpr& e, const ReadExprScope& scope);
Result<std::string, EngineError> graph_function_sql(const ir::Graph<ir::SymVar>& g, const ReadExprScope& scope);

// One row in isolation: only constants, the binds row and scalar functions.
Result<std::string, EngineError> expr_sql_local_scalar(const ir::SymExpr& e);
struct LocalRhs {
  std::string sql;
  bool is_null = false;
};
Result<LocalRhs, EngineError> local_rhs_sql(const ir::SymOperand& operand);
Result<std::string, EngineError> local_in_list_sql(const PrimV& list);

// Over the columns of a projected row.
Result<std::string, EngineError> outer_scalar_expr_sql(const ir::SymExpr& e);

// A statement without a row source.
Result<std::string, EngineError> return_only_scalar_expr_sql(const ir::SymExpr& e,
                                                             const std::vector<ComprehensionScope>& scopes);
std::string return_only_literal_sql(const PrimV& v);
std::optional<std::string> return_only_var_sql(std::string_view name, std::string_view key,
                                               const std::vector<ComprehensionScope>& scopes);

Result<std::string, EngineError> agg_call_sql(const ir::AggItem& item, const ReadExprScope& scope);
Result<std::string, EngineError> agg_expr_arg_sql(const ir::SymExpr& e, ir::AggKind kind, const ReadExprScope& scope);
// Alias of the property join a NodeProp / EdgeProp aggregate reads.
std::string agg_alias(std::string_view output_alias);

Result<std::string, EngineError> path_value_sql(ir::Slot path_var, const ReadExprScope& scope);
Result<std::string, EngineError> path_nodes_sql(ir::Slot path_var, const ReadExprScope& scope);
Result<std::string, EngineError> path_rels_sql(ir::Slot path_var, const ReadExprScope& scope);

}  // namespace dalq
