/*
 * Builds the JSON text of graph nodes and relationships from SQLite rows and keeps it by id in an
 * EntityJsonCache. A render call looks in the cache first; on a miss it runs the label or
 * relationship query, adds the object that properties_of gathers and stores the compact text. The
 * prepared statements sit in slots of the same cache: ready fills a slot from the pool or by
 * preparing, and the cache's destructor hands them back. As one slot serves many calls, the
 * readers reset their statement on success and on error alike.
 */
#include "core/backends/default/runtime/native_entity_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/statement_pool.h"
#include "types/render.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace {

// The prefix tells a value that could not be encoded from an SQLite failure, whose message is
// passed on as it is.
std::string encoding_failed(std::string_view why) { return fmt::format("native varlen JSON encoding failed: {}", why); }

// The statement prepared on first use (or taken from the pool), reset and
// cleared for another use.
Result<sqlite3_stmt*, std::string> ready(sqlite3* db, SqliteStatement& slot, std::string_view sql,
                                         StatementPool* pool = nullptr) {
  // The text counts only while the slot is empty: a filled slot is used again whatever text is
  // passed, so a slot must stay with one query.
  if (!slot) {
    if (pool) slot = pool->take(std::string(sql));
    if (slot) return slot.get();
    auto st = prepare_statement_sql(db, sql);
    if (!st.ok()) return make_err(std::move(st).error());
    slot = std::move(st).value();
  } else {
    // SQLite refuses to bind to a statement that was stepped and not reset, so the reset comes
    // first; it keeps the old bindings, hence the separate clear.
    sqlite3_reset(slot.get());
    sqlite3_clear_bindings(slot.get());
  }
  return slot.get();
}

// Inner joins: a node without labels, or an id with no node, gives no rows and so an empty label
// list, not an error.
constexpr const char* kNodeLabels =
    "SELECT lt.type\n           FROM node n\n           JOIN label_group_member lgm ON lgm.group_id = "
    "n.label_group_id\n           JOIN label_type lt ON lt.id = lgm.type_id\n          WHERE n.id = ?1\n          "
    "ORDER BY lt.type";

// An edge whose type_id has no edge_type row gives no row here, which render_relationship_json
// reports as an error.
constexpr const char* kRelationship =
    "SELECT e.from_node, e.to_node, et.type\n           FROM edge e\n           JOIN edge_type et ON et.id = "
    "e.type_id\n          WHERE e.id = ?1";

std::string properties_sql(std::string_view table, std::string_view id_column) {
  return fmt::format(
      "SELECT kd.name, p.value\n           FROM {0} p\n           JOIN key_dict kd ON kd.id = p.key_id\n          "
      "WHERE p.{1} = ?1\n          ORDER BY kd.name",
      table, id_column);
}

// Built once; the same text is used to take the statement from the pool and to give it back.
const std::string& node_properties_sql() {
  static const std::string sql = properties_sql("node_property", "node_id");
  return sql;
}
const std::string& edge_properties_sql() {
  static const std::string sql = properties_sql("edge_property", "edge_id");
  return sql;
}

// Compact text; a name or text that is no valid UTF-8 is written with
// replacement characters rather than failing the rendering.
std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Gathers one entity's properties into an object, {} when there are none. Each cell is rendered to
// JSON text and parsed again, so that it nests as a JSON value instead of as a quoted string.
Result<nlohmann::json, std::string> properties_of(sqlite3* db, SqliteStatement& query, const std::string& sql,
                                                  StatementPool* pool, int64_t id) {
  sqlite3_stmt* st = DALQ_TRY(ready(db, query, sql, pool));
  sqlite3_bind_int64(st, 1, id);
  nlohmann::json props = nlohmann::json::object();
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // Copied out before the reset, since a later SQLite call may replace the connection's
      // message.
      std::string message = sqlite_errmsg(db);
      sqlite3_reset(st);
      return make_err(std::move(message));
    }
    std::string name = column_text(st, 0);
    auto text = render_cell_json(SqliteValueRef::from_column(st, 1));
    if (!text.ok()) {
      sqlite3_reset(st);
      return make_err(encoding_failed(text.error().to_string()));
    }
    // The last argument turns parse exceptions off: bad text comes back as a discarded value and
    // becomes an ordinary error.
    nlohmann::json value = nlohmann::json::parse(text.value(), nullptr, false);
    if (value.is_discarded()) {
      sqlite3_reset(st);
      return make_err(encoding_failed("invalid JSON text of a property value"));
    }
    props[name] = std::move(value);
  }
  sqlite3_reset(st);
  return props;
}

}  // namespace

// Without a pool nothing is handed over. Each statement goes back under the text that ready asked
// for, so that a later cache can find it.
EntityJsonCache::~EntityJsonCache() {
  if (!pool) return;
  if (labels_query) pool->give_back(kNodeLabels, std::move(labels_query));
  if (relationship_query) pool->give_back(kRelationship, std::move(relationship_query));
  if (node_properties_query) pool->give_back(node_properties_sql(), std::move(node_properties_query));
  if (edge_properties_query) pool->give_back(edge_properties_sql(), std::move(edge_properties_query));
}

// Works without a cache or pool: the caller keeps the statement. Since a filled slot ignores the
// text, use a separate `query` for each table and id column.
Result<nlohmann::json, std::string> render_properties_json(sqlite3* db, SqliteStatement& query,
                                                           std::string_view table, std::string_view id_column,
                                                           int64_t id) {
  return properties_of(db, query, properties_sql(table, id_column), nullptr, id);
}

// Marked and plain texts live in separate maps, as they differ for the same id. Node 7 with label
// A and property x = 1 gives {"elementId":"7","identity":7,"labels":["A"],"properties":{"x":1}},
// keys in sorted order. The pointer leads into the cache and must not outlive it.
Result<const std::string*, std::string> render_node_json(EntityJsonCache& cache, sqlite3* db, int64_t id,
                                                         bool marked) {
  auto& done = marked ? cache.nodes_marked : cache.nodes;
  if (auto it = done.find(id); it != done.end()) return &it->second;
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.labels_query, kNodeLabels, cache.pool.get()));
  sqlite3_bind_int64(st, 1, id);
  nlohmann::json labels = nlohmann::json::array();
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string message = sqlite_errmsg(db);
      sqlite3_reset(st);
      return make_err(std::move(message));
    }
    labels.push_back(column_text(st, 0));
  }
  sqlite3_reset(st);
  nlohmann::json node = nlohmann::json::object();
  node["identity"] = id;
  node["labels"] = std::move(labels);
  node["properties"] =
      DALQ_TRY(properties_of(db, cache.node_properties_query, node_properties_sql(), cache.pool.get(), id));
  node["elementId"] = std::to_string(id);
  if (marked) node["__dalq$type"] = "node";
  // Stored as the last step, so a render that failed leaves no entry and the next call tries
  // again.
  return &done.emplace(id, compact(node)).first->second;
}

// Unlike a node, a relationship must exist: no row is an error, since its ends and type would be
// unknown.
Result<const std::string*, std::string> render_relationship_json(EntityJsonCache& cache, sqlite3* db, int64_t id,
                                                                 bool marked) {
  auto& done = marked ? cache.relationships_marked : cache.relationships;
  if (auto it = done.find(id); it != done.end()) return &it->second;
  sqlite3_stmt* st = DALQ_TRY(ready(db, cache.relationship_query, kRelationship, cache.pool.get()));
  sqlite3_bind_int64(st, 1, id);
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    std::string message = rc == SQLITE_DONE ? std::string("Query returned no rows") : sqlite_errmsg(db);
    sqlite3_reset(st);
    return make_err(std::move(message));
  }
  nlohmann::json rel = nlohmann::json::object();
  rel["identity"] = id;
  rel["start"] = sqlite3_column_int64(st, 0);
  rel["end"] = sqlite3_column_int64(st, 1);
  rel["type"] = column_text(st, 2);
  // The columns had to be read before this, as a reset drops the current row.
  sqlite3_reset(st);
  rel["properties"] =
      DALQ_TRY(properties_of(db, cache.edge_properties_query, edge_properties_sql(), cache.pool.get(), id));
  rel["elementId"] = std::to_string(id);
  if (marked) rel["__dalq$type"] = "relationship";
  return &done.emplace(id, compact(rel)).first->second;
}

// Puts one tag byte before the text, which is checked but copied unchanged, spaces included: tag 1
// with {} gives the three bytes 01 7B 7D.
Result<std::string, std::string> tagged_json_blob(uint8_t tag, std::string_view json_text) {
  if (!nlohmann::json::accept(json_text)) return make_err(encoding_failed("invalid JSON text"));
  std::string out;
  out.reserve(json_text.size() + 1);
  out.push_back(static_cast<char>(tag));
  out.append(json_text);
  return out;
}

}  // namespace dalq
