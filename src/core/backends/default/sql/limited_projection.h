// Small decisions and text builders the read SELECT assembly shares: whether
// a LIMIT may be pushed into the node CTEs, whether entity JSON is built only
// after paging (the limited projection) and its wrapper, per-hop direction
// sequences, the join of a relationship filter CTE, the aliases of property
// and aggregate joins, and walkers that find the pattern variables an
// expression reads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/ir/slot_reindex.h"
#include "core/engine/lower/projection.h"
#include "core/engine/lower/projection_scope.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// The LIMIT as a constant integer of at least 0, when it is one.
std::optional<int64_t> constant_row_count(const std::optional<ir::SymExpr>& e);

// LIMIT a constant >= 0, no ORDER BY, no aggregation, not DISTINCT.
bool limit_pushdown_allowed(const lower::LoweredProjection& plan);
// Node and Edge items projected as ids and turned into JSON after paging.
bool late_materialisation_applies(const lower::LoweredProjection& plan);
Result<std::string, EngineError> wrap_proj_limited(std::string_view select_sql, const lower::LoweredProjection& plan);
Result<std::optional<std::string>, EngineError> limited_outer_column(const ir::ReturnItem& item,
                                                                      const std::string& shown);

// 0 a forward hop (previous node is from_node), 1 a reversed one.
std::vector<std::vector<uint8_t>> direction_sequences(ir::IRDirection direction, size_t hops);

void edge_filter_join_sql(std::string& out, const std::set<ir::Slot>& filter_rels, ir::Slot rel);

// One join per (variable, key): items and hidden order columns reading the
// same property share it.
std::string node_prop_alias(uint32_t var, std::string_view key);
std::string edge_prop_alias(uint32_t var, std::string_view key);

// Node and relationship slots an expression reads (a path variable reads
// all its members).
void collect_expr_var_ids(const ir::SymExpr& e, const ir::NameSlotMap& node_vars, const ir::NameSlotMap& rel_vars,
                          const ir::NameSlotMap& path_vars, const std::vector<lower::PathBinding>& paths,
                          std::set<ir::Slot>& nodes, std::set<ir::Slot>& rels);
// Relationships whose type name an expression or filter reads (type(r)).
void collect_expr_type_vars(const ir::SymExpr& e, const ir::NameSlotMap& rel_vars, std::set<ir::Slot>& out);
void collect_expr_type_vars(const ir::ResExpr& e, std::set<ir::Slot>& out);
void collect_filter_type_vars(const ir::ResFilter& f, std::set<ir::Slot>& out);

}  // namespace dalq
