// RETURN and WITH projections: projected columns, ORDER BY keys, the row
// window and the WHERE of a WITH; and the read part (one MATCH with its
// projection) that the read path of SQL generation translates.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/function_catalogue.h"
#include "core/engine/lower/match_lowering.h"

namespace dalq::lower {

enum class SortDirection : std::uint8_t { Asc = 0, Desc = 1 };

struct OrderByName {
  std::string name;
  SortDirection direction = SortDirection::Asc;
};

struct ReturnProjection {
  std::vector<ir::ReturnItem> items;
  std::vector<OrderByName> order_by_names;
  bool has_aggregate = false;
  // Position of the written item each column came from (parallel to items).
  std::vector<std::size_t> sources;
};

Result<ReturnProjection, EngineError> build_return_projection(
    const FunctionCatalogue& catalogue, const std::vector<AnalyzedExpr>& items, const std::vector<SortItem>& order_by,
    const ir::NameSlotMap& node_vars, const ir::NameSlotMap& rel_vars, const ir::NameSlotMap& path_vars,
    const NameSet& var_length_rels, const std::vector<PathBinding>& path_bindings);

// The WHERE of a WITH: over the projected rows, variables named by the
// projected column names (a column keeps the name written as its alias).
using ProjectionFilter = std::variant<std::monostate, ir::SymExpr, ir::SymFilter>;

struct LoweredProjection {
  std::vector<ir::ReturnItem> items;  // in the order written; hidden "__ob_"/"__agg_" columns last
  std::vector<OrderByName> order_by;
  ProjectionFilter filter;
  std::optional<ir::SymExpr> skip;
  std::optional<ir::SymExpr> limit;
  bool is_with = false;
  bool distinct = false;
  bool aggregating = false;
  // A projected name whose every value has its rows paged apart: SKIP and
  // LIMIT keep a window of each value's rows, not of all rows (the rows of a
  // CALL { } body, one run per outer row, carry that row's number).
  std::optional<std::string> page_per;
  // The output name of each item where an item was renamed inside the SQL
  // (own_inner_names); empty when every item's alias is its output name.
  std::vector<std::string> shown_names;
};

// A computed item of a WITH whose value is always one kind of graph entity
// (or null): coalesce(a, b), CASE WHEN c THEN a ELSE b END, head(collect(a)),
// [a, b][i], startNode(r). The next block binds it as a variable of that
// kind, carried by its id like a and b themselves. `block_var` answers the
// kind of the block's node and relationship variables (none for values).
using BlockVarKind = std::function<std::optional<ir::GraphVarKind>(const std::string&)>;
std::optional<ir::GraphVarKind> computed_entity_kind(const LoweredProjection& p, const ir::ReturnItem& item,
                                                     const BlockVarKind& block_var);

struct ProjectionInputs {
  const FunctionCatalogue* catalogue = nullptr;
  ir::NameSlotMap node_vars;
  ir::NameSlotMap rel_vars;
  ir::NameSlotMap path_vars;
  NameSet var_length_rels;
  std::vector<PathBinding> path_bindings;
  NameSet other_names;               // further bound scalar names
  std::vector<std::string> carried;  // columns carried in from the previous part
};

// Fails with "undefined variable '{}'" at the first variable of `e` that is in
// none of the name sets (`locals` holds comprehension variables while their
// parts are walked). Subqueries and pattern predicates are not walked.
Status<EngineError> find_undefined_variable(const AnalyzedExpr& e, const NameSet& scope, const NameSet& more,
                                            NameSet& locals);

Result<LoweredProjection, EngineError> lower_projection_clause(const ProjectionInputs& in, bool is_with,
                                                              const std::vector<AnalyzedExpr>& items, bool distinct,
                                                              const std::optional<AnalyzedExpr>& where,
                                                              const std::vector<SortItem>& order_by,
                                                              const std::optional<AnalyzedExpr>& skip,
                                                              const std::optional<AnalyzedExpr>& limit);

// A SKIP or LIMIT expression: variable-free.
Result<ir::SymExpr, EngineError> lower_skip_limit(const AnalyzedExpr& e);

struct ReadPart {
  LoweredProjection projection;
  MatchLowering match;
};

// One MATCH (patterns and WHERE) with its WITH or RETURN (or none).
Result<ReadPart, EngineError> lower_read_part(const FunctionCatalogue& catalogue,
                                              const std::vector<PathPattern>& patterns, const AnalyzedExpr* where,
                                              const Clause* projection);
ReadPart try_lower_read_part(const FunctionCatalogue& catalogue, const std::vector<PathPattern>& patterns,
                             const AnalyzedExpr* where, const Clause* projection);

bool is_user_column_name(const std::string& name);

// Display text of a variable or graph accessor ("n.name", "id(n)", ...).
std::optional<std::string> graph_expr_display_name(const ir::SymExpr& e);
// Replaces sub-expressions whose display text names a projected column by a
// variable of that column.
ir::SymExpr substitute_projected_exprs(const ir::SymExpr& e, const std::map<std::string, std::string>& display);

}  // namespace dalq::lower
