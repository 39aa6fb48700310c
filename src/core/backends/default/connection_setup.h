// Connection set-up shared by every open: busy timeout and the per-connection
// PRAGMAs, and the file's layout version.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "types/result.h"

namespace dalq {

// Busy timeout of 5 seconds, the Bloom filter off on an SQLite release that
// mishandles it (before 3.41.2), then foreign keys, recursive triggers,
// in-memory temp store and case-sensitive LIKE, as one batch.
Status<std::string> apply_connection_pragmas(sqlite3* db);

// PRAGMA user_version.
Result<int32_t, std::string> read_user_version(sqlite3* db);

}  // namespace dalq
