// Embedding the sources of an embedder-backed index: one batch of entities
// per host call, the checks on what comes back, and the full pass over every
// entity of an index that reuses the row cache wherever the source hash
// still matches.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_source.h"
#include "types/result.h"

namespace dalq {

struct EmbedderEntry;

// An entity whose vector must be computed: its source and the source's hash.
struct PendingEmbedding {
  int64_t id = 0;
  SourceDocument doc;
  std::string hash;
};

// `dimensions` finite values.
Status<std::string> check_embedding_output(const VectorIndexDef& def, int64_t id, const float* v, size_t n);

// Embeds the batch in one host call (none for an empty batch), checks each
// vector, stores it in the row cache and appends (id, vector) to `out`.
Status<std::string> embed_vector_batch(const VectorIndexDef& def, EmbedderEntry& embedder,
                                       std::vector<PendingEmbedding>& pending, VectorSourceReader& reader,
                                       VectorItems& out);

// Every entity of the index's kind: the cached vectors whose hash matches,
// then the vectors embedded for the rest in one call.
Result<VectorItems, std::string> embed_all_entities(sqlite3* db, const VectorIndexDef& def, EmbedderEntry& embedder);

}  // namespace dalq
