#include "core/subsystem_seams.h"

#include "core/backends/default/index/fulltext/sidecar.h"
#include "core/backends/default/index/vector/embedder_registry.h"
#include "core/engine/lower/function_catalogue.h"


namespace dalq {

std::shared_ptr<lower::FunctionCatalogue> open_function_catalogue() {
  return std::shared_ptr<lower::FunctionCatalogue>(lower::build_function_catalogue());
}
std::shared_ptr<EmbedderRegistry> new_embedder_registry() { return std::make_shared<EmbedderRegistry>(); }

Status<std::string> reconcile_fulltext_sidecars(sqlite3* db, const std::string& root) {
  return reconcile_fulltext_indexes(db, root);
}

// With no vector index defined there is nothing to reconcile. Vector indexes
// can only be created once their layer exists, and it replaces these bodies.

Status<std::string> reconcile_vector_sidecars(sqlite3*, const std::string&,
                                              const std::shared_ptr<EmbedderRegistry>&) {
  return Unit{};
}

Status<std::string> ensure_vector_indexes(sqlite3*, const std::string&, const std::shared_ptr<EmbedderRegistry>&) {
  return Unit{};
}

Status<std::string> apply_fulltext_dirty(sqlite3* db, const std::string& root) {
  return apply_fulltext_dirty_queue(db, root);
}

Status<std::string> sync_vector_indexes_after_registration(Database&) { return Unit{}; }

}  // namespace dalq
