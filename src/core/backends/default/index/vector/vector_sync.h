// Keeping vector sidecars in step with the graph. Runs on the connection
// inside the write transaction, right before its COMMIT, so that the catalog,
// queue and row-cache changes it makes commit or roll back with the write
// that caused them; only the sidecar files it saves outlive a rollback (the
// next open sweeps them).
#pragma once

#include <sqlite3.h>

#include <string>

#include "types/result.h"

namespace dalq {

struct EmbedderRegistry;

// Every index with queued entities, or left POPULATING, FAILED or
// NEEDS_EMBEDDER, in name order: drained into its committed sidecar where it
// can be, rebuilt where it must be. An index whose embedder is not
// registered waits in NEEDS_EMBEDDER. A failed rebuild marks its index
// FAILED and ends the pass with its error.
Status<std::string> ensure_vector_indexes(sqlite3* db, const std::string& root, EmbedderRegistry& registry);

}  // namespace dalq
