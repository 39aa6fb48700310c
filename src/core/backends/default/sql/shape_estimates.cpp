#include "core/backends/default/sql/shape_estimates.h"

#include "core/statement_pool.h"

namespace dalq {

namespace {

constexpr const char* kLabelNodes =
    "SELECT coalesce((SELECT owner_count FROM graph_shape_node_scope WHERE label_id = ?1), 0)";
constexpr const char* kTypeRelationships =
    "SELECT coalesce(sum(owner_count), 0) FROM graph_shape_edge_scope WHERE type_id = ?1";
constexpr const char* kAllRelationships = "SELECT coalesce(sum(owner_count), 0) FROM graph_shape_edge_scope";
constexpr const char* kRelationshipPropertyRows =
    "SELECT coalesce(sum(present_count), 0) FROM graph_shape_edge_property";

// The one number a fixed statement gives, with `id` bound first when given.
std::optional<int64_t> read_count(const ReadEmitContext& ctx, const char* sql, std::optional<int64_t> id) {
  // The statistics are kept by the current layout only, which is also the
  // one the read shapes that ask for them run on.
  if (ctx.conn == nullptr || !ctx.fast_read_shapes) return std::nullopt;
  auto pooled = PooledStatement::lend_fixed(connection_pool(ctx.conn), ctx.conn, sql);
  if (!pooled.ok()) return std::nullopt;
  sqlite3_stmt* st = pooled.value().get();
  if (id) sqlite3_bind_int64(st, 1, *id);
  std::optional<int64_t> out;
  if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
  sqlite3_reset(st);
  return out;
}

}  // namespace

std::optional<int64_t> shape_label_nodes(const ReadEmitContext& ctx, int64_t label_id) {
  return read_count(ctx, kLabelNodes, label_id);
}

std::optional<int64_t> shape_relationships(const ReadEmitContext& ctx, const std::vector<int64_t>& type_ids) {
  if (type_ids.empty()) return read_count(ctx, kAllRelationships, std::nullopt);
  int64_t total = 0;
  for (int64_t t : type_ids) {
    const auto n = read_count(ctx, kTypeRelationships, t);
    if (!n) return std::nullopt;
    total += *n;
  }
  return total;
}

std::optional<int64_t> shape_relationship_property_rows(const ReadEmitContext& ctx) {
  return read_count(ctx, kRelationshipPropertyRows, std::nullopt);
}

}  // namespace dalq
