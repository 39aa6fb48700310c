// Expressions of a staged projection: one IR expression (variables by name)
// to one SQL expression over the current binds row "b". Values follow the
// runtime encoding: numbers, text and NULL as SQLite values, booleans as the
// blobs X'01'/X'00', lists and maps as JSON-value blobs, nodes and
// relationships inside expressions as tagged entity JSON, paths as path blobs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage5/scope.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// Name -> SQL standing for it (the aggregate columns of a grouped RETURN).
using Stage5AliasContext = std::map<std::string, std::string, std::less<>>;

// InvalidQuery "unsupported Stage5 shape: {message}".
EngineError stage5_unsupported_shape(std::string_view message);

Result<std::string, EngineError> emit_stage5_scalar_expr(const Stage5Scope& scope, JoinRegistry& joins,
                                                         const ir::SymExpr& e,
                                                         const Stage5AliasContext* aliases = nullptr);
// An expression over the grouped row of an aggregating projection: variables
// are the grouped columns (by alias), constants are written in stored form.
Result<std::string, EngineError> emit_post_aggregate_projection(const Stage5Scope& scope, JoinRegistry& joins,
                                                                const ir::SymExpr& e,
                                                                const Stage5AliasContext* aliases = nullptr);
Result<std::string, EngineError> stage5_graph_accessor_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                           const ir::Graph<ir::SymVar>& g);
// JSON form of an expression, for the elements of list and map literals.
Result<std::string, EngineError> expr_json_sql(const Stage5Scope& scope, JoinRegistry& joins, const ir::SymExpr& e,
                                               const Stage5AliasContext* aliases = nullptr);

// (kind, id SQL) when the expression denotes a node or relationship variable
// of the block (directly, or a coalesce of such of one kind).
std::optional<std::pair<EntityKind5, std::string>> entity_id_expr_sql(const Stage5Scope& scope,
                                                                       const ir::SymExpr& e);

// The full value of a value that may be a node, relationship or path
// reference stored in a binds column; other values pass unchanged.
std::string runtime_ref_value_sql(const Stage5Scope& scope, std::string_view value, std::string_view row);
// The same at the current binds row, paths read through the row's joins.
std::string runtime_ref_value_sql(const Stage5Scope& scope, std::string_view value, JoinRegistry& joins);
bool may_hold_runtime_ref(const ir::SymExpr& e);
bool may_hold_runtime_ref(const ir::ResExpr& e);
// The same, the named values known to hold none.
bool may_hold_runtime_ref(const ir::SymExpr& e, const std::set<std::string, std::less<>>& reference_free);
// A bare variable that is no binds column and no node or relationship
// variable of the block, but may hold a reference.
bool is_runtime_ref_variable(const Stage5Scope& scope, const ir::SymExpr& e);
// A constant as a runtime value: NULL, X'01'/X'00', numbers, quoted text,
// typed lists as JSON-value blobs.
std::string const_runtime_literal_sql(const PrimV& v);
// Column type index for a column holding the expression.
uint8_t scalar_sql_type(const Stage5Scope& scope, const ir::SymExpr& e);

// The column of the block's single UNWIND or BIND row alias for a field:
// "{alias}__value" for "", "__self", "__value", "value", else
// "{alias}__{field}"; nothing unless the block has exactly one row alias.
std::optional<std::string> binds_value_column_ref(const Stage5Scope& scope, std::string_view field);

}  // namespace dalq
