// The open database behind a C database handle: the one SQLite connection and
// everything that lives as long as it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog_cache.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "core/subsystem_seams.h"
#include "types/result.h"

namespace dalq {

struct ConnectionState;
struct ProgramCache;
struct PendingShape;
struct StatementStream;

struct Database {
  std::optional<std::string> fulltext_root;  // path + ".dalq-fts"; absent in memory
  std::optional<std::string> vector_root;    // path + ".dalq-vector"; absent in memory
  SqliteConnection connection;
  std::shared_ptr<lower::FunctionCatalogue> function_catalogue;
  std::shared_ptr<EmbedderRegistry> embedder_registry;
  CatalogCache catalog;
  // Bound input tables: (name, their record, core/bound_input.cpp).
  std::vector<std::pair<std::string, std::shared_ptr<const void>>> bound_inputs;
  std::shared_ptr<StatementCache> statement_cache;
  // Compiled read programs for reuse (runtime/compile/program_cache.h); made on first use.
  std::shared_ptr<ProgramCache> program_cache;
  std::shared_ptr<StatementPool> statement_pool = std::make_shared<StatementPool>();
  // What code holding only the connection keeps for it (core/connection_state.h).
  std::shared_ptr<ConnectionState> connection_state;
  // Graph-shape counts of kept node CREATEs in a host transaction, not yet
  // written (runtime/native/graph_writes.h); made by the first such program.
  std::shared_ptr<PendingShape> pending_shape;
  uint64_t next_explain_number = 1;
  // Names the per-statement savepoints of transaction streams; apart from
  // the explain numbers, which are the plan ids of EXPLAIN traces.
  uint64_t next_statement_savepoint = 1;
  // Statement savepoints open now: the first takes one fixed name, whose
  // statements are prepared once; the ones opened while it is open are
  // numbered.
  uint32_t statement_savepoints_open = 0;
  // The database-level stream whose transaction is open on the connection
  // between calls (a read or write whose table the host is reading), if
  // any: a later stream reads inside it, or ends it to write when it only
  // read (core/stream.cpp). Kept by the streams themselves.
  StatementStream* transaction_stream = nullptr;
  // A host transaction (dalq_tx_begin) is open: database-level statements
  // must go through it.
  bool host_transaction_open = false;
  // EXPLAIN savepoints the streams of this database hold open now.
  uint32_t explain_savepoints_open = 0;
  int32_t schema_version = 0;
  bool bind_rows_module_registered = false;
  bool bind_arrow_module_registered = false;

  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Releases in the documented order: the connection first, then the rest.
  ~Database();

  sqlite3* conn() const { return connection.get(); }
};

// A NULL path (absent) or ":memory:" opens in memory; any other path is a file
// created when missing. The empty path is refused (it would put sidecar roots
// in the working directory and give SQLite's private temporary database).
Result<std::unique_ptr<Database>, std::string> open_database(const std::optional<std::string>& path);
// A path SQLite could read as a URI ("file:..."), which both opens refuse
// with this text: dalq opens file paths only.
Status<std::string> refuse_uri_path(const std::string& path);
// Opens an existing file at version 3..9 without writing to it.
Result<std::unique_ptr<Database>, std::string> open_database_readonly(const std::string& path);
// A set-up in-memory connection (schema, trigger drop, SQL functions).
Result<SqliteConnection, std::string> open_database_in_memory();

inline int32_t stored_schema_version(const Database& db) { return db.schema_version; }
bool needs_migration(const Database& db);
int32_t current_schema_version();

}  // namespace dalq
