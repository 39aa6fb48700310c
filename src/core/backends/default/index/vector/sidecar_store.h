// The vector sidecar store: one HNSW index file per committed state of an
// index, in the index's directory under the vector root. A file is never
// changed in place: every change is a new file under a new token
// ("g" and the catalog generation plus one, 16 hexadecimal digits), and the
// catalog's sidecar_token names the one committed file. Files of rolled
// back builds and replaced files stay until the next open sweeps them.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/vector/hnsw_index.h"
#include "types/result.h"

namespace dalq {

struct EmbedderEntry;

// (entity id, vector) items, the vectors one after the other.
struct VectorItems {
  std::vector<int64_t> keys;
  std::vector<float> values;
  size_t size() const { return keys.size(); }
};

// A sidecar file just saved under a new token, with the checksum of its
// bytes: the catalog publishes the two together.
struct SavedVectorSidecar {
  std::string token;
  std::string checksum;
};

// The definition as it reads once the catalog has published the file.
VectorIndexDef with_committed_sidecar(const VectorIndexDef& def, const SavedVectorSidecar& saved);
Status<std::string> commit_vector_index_sidecar(sqlite3* db, std::string_view index_name,
                                                const SavedVectorSidecar& saved);

// DALQ_VECTOR_TRACE set (to anything, also empty): timing lines on stderr.
bool vector_trace_enabled();

// "g" and generation + 1 as 16 lower-case hexadecimal digits.
std::string vector_sidecar_token_for_generation(int64_t generation);
Result<std::string, std::string> next_vector_sidecar_token(sqlite3* db, std::string_view index_name);
Status<std::string> validate_sidecar_token(std::string_view token);
Result<std::string, std::string> vector_sidecar_file_path(const std::string& root, std::string_view index_name,
                                                          std::string_view token);
Result<std::string, std::string> committed_vector_sidecar_path(const std::string& root, const VectorIndexDef& def);

// The committed file, loaded into memory or memory-mapped, with the search
// expansion applied and checked against the definition (and against the
// checksum the catalog keeps for it, when it keeps one).
Result<std::shared_ptr<HnswIndex>, std::string> load_committed_vector_sidecar(const std::string& root,
                                                                              const VectorIndexDef& def);
Result<std::shared_ptr<HnswIndex>, std::string> open_vector_sidecar_view(const std::string& root,
                                                                         const VectorIndexDef& def);
// The committed index for a drain that changes it and saves it under a new
// token: this thread's cached copy when the cache holds it alone (taken out
// of the cache, so a rolled-back change never answers a query), else the
// file loaded into memory. Spares every small write a read of the whole
// file while the cache is on.
Result<std::shared_ptr<HnswIndex>, std::string> committed_vector_index_for_update(const std::string& root,
                                                                                  const VectorIndexDef& def);
// For a search: from the per-thread cache when it is on (loading and
// keeping the file on a miss), else a fresh view.
Result<std::shared_ptr<HnswIndex>, std::string> get_vector_index(const std::string& root, const VectorIndexDef& def);

// Saves the index under the token; the saved file's checksum.
Result<std::string, std::string> save_vector_sidecar(const std::string& root, const VectorIndexDef& def,
                                                     std::string_view token, const HnswIndex& index);
// What the saved file under the token tells of the slots the next additions
// may take over, and the entries those slots link to (hnsw_index.h).
Result<HnswReusableSlots, std::string> vector_sidecar_reusable_slots(const std::string& root, const VectorIndexDef& def,
                                                                     std::string_view token,
                                                                     const std::vector<int64_t>& leaving);
// A new index of the items saved under the token; 4096 items or more are
// added by worker threads (one per processor, at most 8).
struct BuiltVectorSidecar {
  std::shared_ptr<HnswIndex> index;
  SavedVectorSidecar saved;
};
Result<BuiltVectorSidecar, std::string> build_vector_sidecar(const std::string& root, const VectorIndexDef& def,
                                                             std::string_view token, const VectorItems& items);
// Makes the keys findable by a search for their own vector: those not found
// are linked anew, for a few rounds, until none is left. `threads`: as many
// searches at once (see HnswIndex::unfound).
struct RelinkOutcome {
  size_t relinked = 0;  // relinks made, over all rounds
  size_t unfound = 0;   // keys still not found after the last round
};
Result<RelinkOutcome, std::string> relink_unfound_vectors(HnswIndex& index, const std::vector<int64_t>& keys,
                                                         size_t threads);
// Offers a just-saved index to the per-thread cache under its new token.
void retain_saved_vector_index(const std::string& root, const VectorIndexDef& def, std::string_view token,
                               std::shared_ptr<HnswIndex> index);
// Deletes every index-*.usearch of the index but the committed one.
Status<std::string> remove_stale_vector_sidecars(const std::string& root, const VectorIndexDef& def);

// After a commit: deletes the files of the index that earlier commits made
// current (tokens of a lower generation than the committed one). Without it
// every committed change would leave a whole copy of the index on disk until
// the database is next opened. Files of a higher generation may belong to a
// build another connection has not committed yet, and are left to the
// sweep at open.
Status<std::string> remove_superseded_vector_sidecars(const std::string& root, const VectorIndexDef& def);
// The same for every vector index, unless an outside process owns the root.
Status<std::string> sweep_superseded_vector_sidecars(sqlite3* db, const std::string& root);

// The vectors of a stored index, from the graph, in id order.
Result<VectorItems, std::string> collect_stored_vectors(sqlite3* db, const VectorIndexDef& def);
// The vectors of an embedder-backed index from the row cache alone; fails
// when any entity's row is missing or stale.
Result<VectorItems, std::string> collect_vectors_from_row_cache(sqlite3* db, const VectorIndexDef& def);

// Full rebuilds, each under a new token (the old file stays, now stale).
Result<SavedVectorSidecar, std::string> rebuild_stored_vector_index(sqlite3* db, const std::string& root,
                                                                    const VectorIndexDef& def);
Status<std::string> rebuild_stored_vector_index_online(sqlite3* db, const std::string& root,
                                                       const VectorIndexDef& def);
Status<std::string> rebuild_embedded_vector_index(sqlite3* db, const std::string& root, const VectorIndexDef& def,
                                                  EmbedderEntry& embedder);
Result<SavedVectorSidecar, std::string> rebuild_vector_index_from_cache(sqlite3* db, const std::string& root,
                                                                        const VectorIndexDef& def);

// The committed sidecar for a query. One that fails to open is rebuilt in
// place (unless an outside process owns the root) and committed.
Result<std::shared_ptr<HnswIndex>, std::string> open_vector_index_for_query(sqlite3* db, const std::string& root,
                                                                            const VectorIndexDef& def,
                                                                            bool externally_reconciled);

// Milliseconds since `t` on the steady clock, for the timings the builds and
// synchronisations report.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace dalq
