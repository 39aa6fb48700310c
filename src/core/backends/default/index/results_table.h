// The temp results table an index query procedure fills for the SQL that
// reads its hits: (node_id, score) and, when kept, the entity's value, one
// row per hit in the order given.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace dalq {

enum class ResultsTableUse : uint8_t {
  // A table of a larger statement's pipeline, named after its binds: made
  // anew on every call and dropped with the statement's other tables.
  Recreate,
  // The table of a statement that is the call alone: kept on the connection
  // and emptied on each call, since making it anew is a schema change after
  // which SQLite prepares the result SELECT (and every other statement of
  // the connection) again. While an open result still reads it, the call
  // fills a copy under another name and announces it to the SELECT that
  // follows (core/chosen_tables.h).
  Kept,
};

// What a kept table holds beside each hit's id and score, in its column
// `value`: nothing (NULL), or the hit's entity as the value blob every read
// road returns for it (0x33 or 0x34 and the entity's JSON text, NULL for a
// relationship whose row is gone), read in the call's transaction. Built
// here with the native entity renderer, with one probe per entity, where
// the result SELECT would run correlated subqueries for its labels and its
// properties, each sorting, per row.
enum class ResultValues : uint8_t { None, Nodes, Relationships };

using ResultRow = std::pair<int64_t, double>;  // entity id, score

// Writes the rows; the error is SQLite's message (or the renderer's). A
// Recreate table holds no values.
Status<std::string> write_results_table(sqlite3* db, std::string_view table, ResultsTableUse use,
                                        const std::vector<ResultRow>& rows,
                                        ResultValues values = ResultValues::None);

}  // namespace dalq
