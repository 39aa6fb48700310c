#include "core/backends/default/index/vector/vector_reconcile.h"

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_def.h"

namespace dalq {

Status<std::string> reconcile_vector_indexes(sqlite3* db, const std::string& root) {
  if (!DALQ_TRY(vector_catalog_present(db))) return Unit{};
  auto required = read_required_identity(root);
  if (!required.ok()) return make_err("read vector sidecar identity: " + required.error());
  if (required.value()) return Unit{};
  const std::vector<VectorIndexDef> defs = DALQ_TRY(load_all_vector_index_defs(db));
  for (const VectorIndexDef& def : defs) {
    DALQ_TRY(validate_vector_index_def(def));
    if (open_vector_sidecar_view(root, def).ok()) {
      DALQ_TRY(remove_stale_vector_sidecars(root, def));
      continue;
    }
    Result<std::string, std::string> token = is_stored_vector_index(def) ? rebuild_stored_vector_index(db, root, def)
                                                                         : rebuild_vector_index_from_cache(db, root, def);
    if (!token.ok()) {
      if (is_stored_vector_index(def)) {
        (void)vector_index_failed_update(db, def.index_name, token.error());
        return make_err(token.error());
      }
      // Some entity's embedding is missing or stale: the index waits for its
      // embedder with every entity queued.
      DALQ_TRY(mark_all_entities_vector_dirty(db, def));
      DALQ_TRY(mark_vector_index_needs_embedder(db, def.index_name));
      continue;
    }
    DALQ_TRY(commit_vector_index_sidecar(db, def.index_name, token.value()));
    VectorIndexDef committed = def;
    committed.sidecar_token = token.value();
    DALQ_TRY(remove_stale_vector_sidecars(root, committed));
  }
  return Unit{};
}

}  // namespace dalq
