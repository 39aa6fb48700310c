#include "core/backends/default/index/vector/vector_reconcile.h"

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/sidecar_leftovers.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_def.h"

namespace dalq {

Status<std::string> reconcile_vector_indexes(sqlite3* db, const std::string& root) {
  // A catalog made before checksums were kept gets their column; if it
  // cannot now (another connection is writing), its files stay unchecked
  // until a later open.
  (void)add_vector_sidecar_checksum_column(db);
  if (!DALQ_TRY(vector_catalog_present(db))) {
    // No index to reconcile, but perhaps the directory of one whose
    // CREATE never committed (a marker that cannot be read is the family's
    // business only once it has an index).
    auto required = read_required_identity(root);
    if (required.ok() && !required.value()) (void)remove_leftover_index_dirs(db, root, SidecarFamily::Vector);
    return Unit{};
  }
  auto required = read_required_identity(root);
  if (!required.ok()) return make_err("read vector sidecar identity: " + required.error());
  if (required.value()) return Unit{};
  (void)remove_leftover_index_dirs(db, root, SidecarFamily::Vector);
  const std::vector<VectorIndexDef> defs = DALQ_TRY(load_all_vector_index_defs(db));
  for (const VectorIndexDef& def : defs) {
    DALQ_TRY(validate_vector_index_def(def));
    if (open_vector_sidecar_view(root, def).ok()) {
      DALQ_TRY(remove_stale_vector_sidecars(root, def));
      continue;
    }
    Result<SavedVectorSidecar, std::string> saved = is_stored_vector_index(def)
                                                        ? rebuild_stored_vector_index(db, root, def)
                                                        : rebuild_vector_index_from_cache(db, root, def);
    if (!saved.ok()) {
      if (is_stored_vector_index(def)) {
        (void)vector_index_failed_update(db, def.index_name, saved.error());
        return make_err(saved.error());
      }
      // Some entity's embedding is missing or stale: the index waits for its
      // embedder with every entity queued.
      DALQ_TRY(mark_all_entities_vector_dirty(db, def));
      DALQ_TRY(mark_vector_index_needs_embedder(db, def.index_name));
      continue;
    }
    DALQ_TRY(commit_vector_index_sidecar(db, def.index_name, saved.value()));
    DALQ_TRY(remove_stale_vector_sidecars(root, with_committed_sidecar(def, saved.value())));
  }
  return Unit{};
}

}  // namespace dalq
