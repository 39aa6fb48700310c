// The dalq_bind_arrow virtual-table module: a read-only SQL view of bound
// Arrow columns. Same USING(...) arguments and cursor as dalq_bind_rows;
// values are converted from the Arrow buffers when SQLite asks for a cell.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/arrow_data.h"
#include "types/result.h"

namespace dalq {

// What a bound Arrow table reads; never changed after creation. A column
// bound as one array is a column of one chunk.
struct ArrowBacking {
  std::vector<std::string> columns;
  std::vector<std::vector<ArrowDataRef>> chunks;  // per column, in row order
  std::vector<std::vector<int64_t>> ends;         // per column: end of chunk k = rows of chunks 0..k
  int64_t rows = 0;
};

Status<std::string> register_bind_arrow_module(sqlite3* db);

}  // namespace dalq
