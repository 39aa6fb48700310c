#include "core/database.h"

#include <fmt/format.h>

#include "core/backends/default/connection_setup.h"
#include "core/backends/default/functions/registry.h"
#include "core/backends/default/graph_shape_schema.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/schema.h"
#include "core/connection_state.h"

namespace dalq {

namespace {

constexpr const char* kMemoryPath = ":memory:";

Result<SqliteConnection, std::string> open_connection(const char* path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path, &raw, flags, nullptr);
  SqliteConnection conn(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite_errmsg(raw) : std::string(sqlite3_errstr(rc));
    return make_err(std::move(msg));
  }
  // Extended codes let callers tell disk-full and I/O errors apart.
  sqlite3_extended_result_codes(raw, 1);
  // A double-quoted name that names no column is an error, never a string
  // literal: generated SQL that reads a missing column must fail, not
  // silently compare or sort by the column's name.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  return conn;
}

// Creates the whole layout on a new database.
Status<std::string> create_schema(sqlite3* db) {
  DALQ_TRY(exec_sql(db, schema_text()));
  DALQ_TRY(exec_sql(db, kGraphShapeTriggerDropSql));
  return Unit{};
}

// A file at user_version 0 is new only when it holds no table of its own: an
// SQLite database written by someone else must not be initialised (and so
// changed) by us. Our own tables alone mean an earlier creation stopped
// half-way; the schema text is idempotent and completes it.
Status<std::string> check_uninitialised_file(sqlite3* db) {
  auto stmt = DALQ_TRY(prepare_statement_sql(
      db, "SELECT name FROM sqlite_master WHERE name NOT GLOB 'sqlite_*' AND type IN ('table', 'view')"));
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    const std::string name = column_text(stmt.get(), 0);
    if (!is_schema_table_name(name))
      return make_err(fmt::format(
          "Dalq database schema version 0 on a file that already holds other tables (such as '{}'): "
          "it is not a Dalq database and was left unchanged",
          name));
  }
}

std::unique_ptr<Database> finish_open(SqliteConnection conn, int32_t version, std::optional<std::string> fts_root,
                                      std::optional<std::string> vec_root,
                                      std::shared_ptr<EmbedderRegistry> registry) {
  auto db = std::make_unique<Database>();
  db->fulltext_root = std::move(fts_root);
  db->vector_root = std::move(vec_root);
  db->connection = std::move(conn);
  db->connection_state = open_connection_state(db->connection.get(), db->statement_pool);
  db->function_catalogue = open_function_catalogue();
  db->embedder_registry = registry ? std::move(registry) : new_embedder_registry();
  db->statement_cache = new_statement_cache();
  db->schema_version = version;
  return db;
}

}  // namespace

// SQLite reads a name that begins with "file:" as a URI when the process
// turned URIs on (sqlite3_config, or a build that enables them), whatever
// flags the open passes: its parameters could open a memory database while
// the sidecars go beside a file of that name, or turn locking off. Opens
// never pass SQLITE_OPEN_URI for a path, and such a name is refused; the
// message says how to name a file that really begins so.
Status<std::string> refuse_uri_path(const std::string& path) {
  if (path.rfind("file:", 0) != 0) return Unit{};
  return make_err(fmt::format(
      "database path '{}' is an SQLite URI; dalq opens file paths only (write './{}' for a file of that name)", path,
      path));
}

Database::~Database() {
  // Idle pooled statements go before the connection; tables still open
  // finalize theirs when they are closed.
  if (connection_state) forget_connection_state(*connection_state);
  if (statement_pool) statement_pool->close();
  program_cache.reset();
  connection.reset();
  function_catalogue.reset();
  catalog = CatalogCache{};
  fulltext_root.reset();
  vector_root.reset();
  embedder_registry.reset();
  bound_inputs.clear();
  statement_cache.reset();
}

bool needs_migration(const Database& db) { return db.schema_version < kCurrentSchemaVersion; }
int32_t current_schema_version() { return kCurrentSchemaVersion; }

Result<SqliteConnection, std::string> open_database_in_memory() {
  auto conn = DALQ_TRY(open_connection(
      kMemoryPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  DALQ_TRY(apply_connection_pragmas(conn.get()));
  DALQ_TRY(create_schema(conn.get()));
  DALQ_TRY(register_sql_functions(conn.get()));
  return conn;
}

Result<std::unique_ptr<Database>, std::string> open_database(const std::optional<std::string>& path) {
  if (!path || *path == kMemoryPath) {
    auto conn = DALQ_TRY(open_database_in_memory());
    const int32_t version = DALQ_TRY(read_user_version(conn.get()));
    return finish_open(std::move(conn), version, std::nullopt, std::nullopt, nullptr);
  }
  if (path->empty()) return make_err(std::string("database path is empty"));
  DALQ_TRY(refuse_uri_path(*path));
  std::string fts_root = fulltext_sidecar_root(*path);
  std::string vec_root = vector_sidecar_root(*path);
  auto conn = DALQ_TRY(open_connection(path->c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  sqlite3* db = conn.get();
  DALQ_TRY(apply_connection_pragmas(db));
  const int32_t found = DALQ_TRY(read_user_version(db));
  if (found == 0) {
    DALQ_TRY(check_uninitialised_file(db));
    DALQ_TRY(create_schema(db));
  } else if (found < kMinSupportedSchemaVersion) {
    return make_err(fmt::format("Dalq database schema version {} is older than minimum supported version {}", found,
                                kMinSupportedSchemaVersion));
  } else if (found > kCurrentSchemaVersion) {
    return make_err(fmt::format("Dalq database schema version {} is newer than supported version {}", found,
                                kCurrentSchemaVersion));
  }
  DALQ_TRY(register_sql_functions(db));
  const int32_t version = DALQ_TRY(read_user_version(db));
  auto registry = new_embedder_registry();
  if (version >= kCurrentSchemaVersion) {
    DALQ_TRY(reconcile_fulltext_sidecars(db, fts_root));
    DALQ_TRY(reconcile_vector_sidecars(db, vec_root, registry));
  }
  return finish_open(std::move(conn), version, std::move(fts_root), std::move(vec_root), std::move(registry));
}

Result<std::unique_ptr<Database>, std::string> open_database_readonly(const std::string& path) {
  if (path.empty()) return make_err(std::string("database path is empty"));
  DALQ_TRY(refuse_uri_path(path));
  std::string fts_root = fulltext_sidecar_root(path);
  std::string vec_root = vector_sidecar_root(path);
  auto conn = DALQ_TRY(open_connection(path.c_str(), SQLITE_OPEN_READONLY));
  sqlite3* db = conn.get();
  DALQ_TRY(apply_connection_pragmas(db));
  const int32_t found = DALQ_TRY(read_user_version(db));
  if (found == 0)
    return make_err(fmt::format(
        "Dalq read-only open requires an initialized database at schema version {}; found version 0. Open with "
        "the initializer path first.",
        kCurrentSchemaVersion));
  if (found < kMinSupportedSchemaVersion)
    return make_err(fmt::format(
        "Dalq read-only open requires at least schema version {}; found older version {}. Open with a compatible "
        "migrator first.",
        kMinSupportedSchemaVersion, found));
  if (found > kCurrentSchemaVersion)
    return make_err(fmt::format("Dalq read-only open requires schema version {}; found newer version {}.",
                                kCurrentSchemaVersion, found));
  DALQ_TRY(register_sql_functions(db));
  const int32_t version = DALQ_TRY(read_user_version(db));
  return finish_open(std::move(conn), version, std::move(fts_root), std::move(vec_root), nullptr);
}

}  // namespace dalq
