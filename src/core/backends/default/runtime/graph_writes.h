// Writes of a few entities at a time, for native steps: each routine runs
// statements lent by the database's statement pool (prepared once, reused by
// every later statement) and keeps the graph-shape statistics in step with
// its change, as the set-based batches do.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/statement_pool.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

// A node with labels and constant properties, resolved to ids.
struct NodeInsert {
  int64_t group = 0;
  // The node's label ids, sorted and distinct; the statistics count a node
  // without labels under label 0.
  std::vector<int64_t> labels;
  // (key id, stored value): distinct keys, no null value.
  std::vector<std::pair<int64_t, SqliteValue>> props;
};

// Creates the node with its properties; its id.
Result<int64_t, std::string> insert_node_with_properties(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                         const NodeInsert& node);

}  // namespace dalq
