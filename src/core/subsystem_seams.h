// Where the database object meets the parts of the engine that are built
// elsewhere: the function catalogue of query lowering, the statement cache of
// the runtime, the embedder registry and the sidecar work of the full-text and
// vector indexes, and the bound input sources. Each seam has the shape the
// database needs; the bodies in subsystem_seams.cpp hold the behaviour that
// exists today and are replaced as those parts land.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

#include "types/result.h"

namespace dalq {

namespace lower {
class FunctionCatalogue;   // query lowering
}
struct StatementCache;     // statement runtime
struct EmbedderRegistry;   // vector embedders
struct BindSource;         // bound input tables

// Built once per opened database; never fails.
std::shared_ptr<lower::FunctionCatalogue> open_function_catalogue();
std::shared_ptr<StatementCache> new_statement_cache();
std::shared_ptr<EmbedderRegistry> new_embedder_registry();

// Sidecar roots beside a database file; nothing is created.
std::string fulltext_sidecar_root(const std::string& db_path);
std::string vector_sidecar_root(const std::string& db_path);

// Open-time reconciliation of the sidecars with their catalogs.
Status<std::string> reconcile_fulltext_sidecars(sqlite3* db, const std::string& root);
Status<std::string> reconcile_vector_sidecars(sqlite3* db, const std::string& root,
                                              const std::shared_ptr<EmbedderRegistry>& registry);

// Pending index work around COMMIT of an explicit transaction. The error is
// the index layer's message (callers show it as a step failure).
Status<std::string> ensure_vector_indexes(sqlite3* db, const std::string& root,
                                          const std::shared_ptr<EmbedderRegistry>& registry);
Status<std::string> apply_fulltext_dirty(sqlite3* db, const std::string& root);

// After a commit: the vector sidecar files earlier commits made current are
// deleted (a failure leaves them to the sweep at the next open).
void sweep_vector_sidecars_after_commit(sqlite3* db, const std::string& root);

struct Database;
// After an embedder registration: the vector indexes that waited for an
// embedder are brought up to date when no transaction is open.
Status<std::string> sync_vector_indexes_after_registration(Database& db);

}  // namespace dalq
