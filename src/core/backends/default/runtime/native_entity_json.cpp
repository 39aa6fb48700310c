#include "core/backends/default/runtime/native_entity_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "types/render.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace {

std::string encoding_failed(std::string_view why) { return fmt::format("native varlen JSON encoding failed: {}", why); }

// The statement prepared on first use, reset and cleared for another run.
Result<sqlite3_stmt*, std::string> ready(sqlite3* db, SqliteStatement& slot, std::string_view sql) {
  if (!slot) {
    auto st = prepare_statement_sql(db, sql);
    if (!st.ok()) return make_err(std::move(st).error());
    slot = std::move(st).value();
  } else {
    sqlite3_reset(slot.get());
    sqlite3_clear_bindings(slot.get());
  }
  return slot.get();
}

constexpr const char* kNodeLabels =
    "SELECT lt.type\n           FROM node n\n           JOIN label_group_member lgm ON lgm.group_id = "
    "n.label_group_id\n           JOIN label_type lt ON lt.id = lgm.type_id\n          WHERE n.id = ?1\n          "
    "ORDER BY lt.type";

constexpr const char* kRelationship =
    "SELECT e.from_node, e.to_node, et.type\n           FROM edge e\n           JOIN edge_type et ON et.id = "
    "e.type_id\n          WHERE e.id = ?1";

}  // namespace

Result<nlohmann::json, std::string> render_properties_json(sqlite3* db, SqliteStatement& query,
                                                           std::string_view table, std::string_view id_column,
                                                           int64_t id) {
  const std::string sql = fmt::format(
      "SELECT kd.name, p.value\n           FROM {0} p\n           JOIN key_dict kd ON kd.id = p.key_id\n          "
      "WHERE p.{1} = ?1\n          ORDER BY kd.name",
      table, id_column);
  sqlite3_stmt* st = DALQ_TRY(ready(db, query, sql));
  sqlite3_bind_int64(st, 1, id);
  nlohmann::json props = nlohmann::json::object();
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    std::string name = column_text(st, 0);
    auto text = render_cell_json(SqliteValueRef::from_column(st, 1));
    if (!text.ok()) return make_err(encoding_failed(text.error().to_string()));
    nlohmann::json value = nlohmann::json::parse(text.value(), nullptr, false);
    if (value.is_discarded()) return make_err(encoding_failed("invalid JSON text of a property value"));
    props[name] = std::move(value);
  }
  sqlite3_reset(st);
  return props;
}

Result<std::string, std::string> render_node_json(EntityJsonCache& cache, sqlite3* db, int64_t id, bool marked) {
  auto& done = marked ? cache.nodes_marked : cache.nodes;
  if (auto it = done.find(id); it != done.end()) return it->second;
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.labels_query, kNodeLabels));
  sqlite3_bind_int64(st, 1, id);
  nlohmann::json labels = nlohmann::json::array();
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    labels.push_back(column_text(st, 0));
  }
  sqlite3_reset(st);
  nlohmann::json node = nlohmann::json::object();
  node["identity"] = id;
  node["labels"] = std::move(labels);
  node["properties"] = DALQ_TRY(render_properties_json(db, cache.node_properties_query, "node_property", "node_id", id));
  node["elementId"] = std::to_string(id);
  if (marked) node["__dalq$type"] = "node";
  return done.emplace(id, node.dump()).first->second;
}

Result<std::string, std::string> render_relationship_json(EntityJsonCache& cache, sqlite3* db, int64_t id,
                                                          bool marked) {
  auto& done = marked ? cache.relationships_marked : cache.relationships;
  if (auto it = done.find(id); it != done.end()) return it->second;
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.relationship_query, kRelationship));
  sqlite3_bind_int64(st, 1, id);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return make_err(std::string("Query returned no rows"));
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  nlohmann::json rel = nlohmann::json::object();
  rel["identity"] = id;
  rel["start"] = sqlite3_column_int64(st, 0);
  rel["end"] = sqlite3_column_int64(st, 1);
  rel["type"] = column_text(st, 2);
  sqlite3_reset(st);
  rel["properties"] = DALQ_TRY(render_properties_json(db, cache.edge_properties_query, "edge_property", "edge_id", id));
  rel["elementId"] = std::to_string(id);
  if (marked) rel["__dalq$type"] = "relationship";
  return done.emplace(id, rel.dump()).first->second;
}

Result<std::string, std::string> tagged_json_blob(uint8_t tag, std::string_view json_text) {
  if (!nlohmann::json::accept(json_text)) return make_err(encoding_failed("invalid JSON text"));
  std::string out;
  out.reserve(json_text.size() + 1);
  out.push_back(static_cast<char>(tag));
  out.append(json_text);
  return out;
}

}  // namespace dalq
