// Work done over the output columns of the main read SELECT: ORDER BY by the
// sort key, SKIP/LIMIT, DISTINCT over visible columns only, items computed
// after aggregation from hidden columns, and the "__proj" wrapper.
#pragma once

#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "core/engine/lower/projection.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// Hidden columns: ORDER BY keys ("__ob_") and aggregates used later ("__agg_").
bool is_internal_sort_alias(std::string_view alias);

// "\nORDER BY k1 ASC, k2 DESC\n" over the quoted aliases, or nothing.
void sql_order_by(std::string& out, const lower::LoweredProjection& plan);
// "LIMIT n\n", "LIMIT -1 OFFSET s\n", "LIMIT n OFFSET s\n" or nothing.
Status<EngineError> sql_skip_limit(std::string& out, const lower::LoweredProjection& plan);
bool needs_proj_wrap(const lower::LoweredProjection& plan);
// Items may share an output name (every unnamed IN test is "expr"), but a
// wrapper reads the projected columns by name. The plan with each later item
// of a shared name renamed "__col<i>" inside the SQL, its output name kept in
// `shown_names`; none when the names are already distinct.
std::optional<lower::LoweredProjection> own_inner_names(const lower::LoweredProjection& plan);
// The names columns go by inside a wrapped SQL: each column's own name, the
// second and later of a repeated name "__col<i>" (made unlike every other
// name), internal sort names kept as they are.
std::vector<std::string> inner_column_names(const std::vector<std::string>& names);
// The output name of item i.
const std::string& shown_name(const lower::LoweredProjection& plan, size_t i);
// "SELECT [DISTINCT] <visible columns> FROM <source>", where source names the
// projected rows __proj; items computed after aggregation are computed here.
Result<std::string, EngineError> outer_proj_select(const lower::LoweredProjection& plan, std::string_view source);
Result<std::string, EngineError> wrap_proj(std::string_view select_sql, const lower::LoweredProjection& plan);
// Whether a DISTINCT, grouping or de-duplication key over this value may hold
// a list or a map: such a key compares by sql_equivalence_key, since their
// stored forms differ between equal values ([1] and [1.0], key order).
// Numbers, texts, Booleans, nodes, relationships and paths keep their raw
// value, which costs nothing per row.
bool key_may_hold_list_or_map(const ir::SymExpr& e);
bool key_may_hold_list_or_map(const ir::ReturnItem& item);
bool key_may_hold_list_or_map(const ir::AggArg& arg);
// DISTINCT over a column that may hold a list or a map: the projection
// groups by equivalence keys rather than SELECT DISTINCT on raw values.
bool distinct_by_keys(const lower::LoweredProjection& plan);
// The key of DISTINCT, grouping or de-duplication over value_sql.
std::string sql_distinct_key(const ir::ReturnItem& item, std::string value_sql);

// A bare integer term in GROUP BY would be a column position: "(7 + 0)".
std::string sql_unpositional_term(std::string_view term);

// Main SELECT marker every read SELECT carries after its CTEs.
inline constexpr std::string_view kMainSelectMarker = "\nSELECT\n";

}  // namespace dalq
