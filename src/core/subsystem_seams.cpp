/*
 * Forwards the database object's index and lowering work to the code that does it, passing
 * connection, sidecar root and status straight through. The exception is the sync after an
 * embedder registration, which runs its own checks, then the index build, then the sweep of
 * superseded files.
 */
#include "core/subsystem_seams.h"

#include "core/backends/default/index/fulltext/sidecar.h"
#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/vector/embedder_registry.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_reconcile.h"
#include "core/backends/default/index/vector/vector_sync.h"
#include "core/backends/default/runtime/op.h"
#include "core/database.h"
#include "core/engine/lower/function_catalogue.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"


namespace dalq {

std::shared_ptr<lower::FunctionCatalogue> open_function_catalogue() {
  return std::shared_ptr<lower::FunctionCatalogue>(lower::build_function_catalogue());
}
std::shared_ptr<EmbedderRegistry> new_embedder_registry() { return std::make_shared<EmbedderRegistry>(); }

Status<std::string> reconcile_fulltext_sidecars(sqlite3* db, const std::string& root) {
  return reconcile_fulltext_indexes(db, root);
}

// The registry is accepted but not used: reconciliation works from the connection and the root
// alone.
Status<std::string> reconcile_vector_sidecars(sqlite3* db, const std::string& root,
                                              const std::shared_ptr<EmbedderRegistry>&) {
  return reconcile_vector_indexes(db, root);
}

Status<std::string> ensure_vector_indexes(sqlite3* db, const std::string& root,
                                          const std::shared_ptr<EmbedderRegistry>& registry) {
  // Dereferencing the registry picks the overload that takes a reference, so this does not call
  // itself; the pointer must not be null.
  return ensure_vector_indexes(db, root, *registry);
}

Status<std::string> apply_fulltext_dirty(sqlite3* db, const std::string& root) {
  return apply_fulltext_dirty_queue(db, root);
}

void sweep_vector_sidecars_after_commit(sqlite3* db, const std::string& root) {
  (void)sweep_superseded_vector_sidecars(db, root);
}

// Skipped work also returns success, so a caller cannot tell it from a finished sync.
Status<std::string> sync_vector_indexes_after_registration(Database& db) {
  // Inside a host transaction the indexes wait for its commit; an in-memory
  // database has no vector index to build.
  if (db.schema_version != current_schema_version() || !in_autocommit(db.conn()) || !db.vector_root) return Unit{};
  auto has = vector_catalog_has_node_indexes(db.conn());
  if (!has.ok()) return make_err(has.error());
  if (!has.value()) return Unit{};
  auto r = ensure_vector_indexes(db.conn(), *db.vector_root, *db.embedder_registry);
  // A failure returns before the sweep, so superseded sidecar files stay in place.
  if (!r.ok()) return make_err(native_step_failure(r.error()));
  // Held until return so that it covers the sweep, as in commit_transaction after its COMMIT.
  const StopShield committed;
  sweep_vector_sidecars_after_commit(db.conn(), *db.vector_root);
  return Unit{};
}

}  // namespace dalq
