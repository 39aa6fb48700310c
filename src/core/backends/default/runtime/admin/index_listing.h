// The indexes a user made (CREATE INDEX, CREATE FULLTEXT INDEX, CREATE
// VECTOR INDEX), read back from their catalogues for hosts and the shell.
#pragma once

#include <sqlite3.h>

#include <string>

#include "types/result.h"

namespace dalq {

// A compact JSON array of one object per index, in name order:
// {"entity": "node"|"relationship", "kind": "property"|"fulltext"|"vector",
//  "labels": [...], "name": ..., "properties": [...], "state": ...} and, for
// a vector index, "dimensions" and "metric". A property index serves its key
// on every label, so its labels are [].
Result<std::string, std::string> user_indexes_json(sqlite3* db);

}  // namespace dalq
