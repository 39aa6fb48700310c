// Bringing the vector sidecars in line with the catalog when a database file
// opens: a committed file that cannot be opened is rebuilt (from the graph,
// or from the embedding row cache, never by calling an embedder), and files
// no committed row names are swept.
#pragma once

#include <sqlite3.h>

#include <string>

#include "types/result.h"

namespace dalq {

// Runs in autocommit mode: every catalog mark it makes is committed at once.
// Nothing is done while an outside process owns the root (a required
// identity marker is present).
Status<std::string> reconcile_vector_indexes(sqlite3* db, const std::string& root);

}  // namespace dalq
