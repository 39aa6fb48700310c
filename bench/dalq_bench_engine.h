// The benchmark's side of the C interface: running a text to its end while
// collecting every row of every result table, binding the social graph as
// cells, and building the row-map parameter of the same rows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dalq.h"
#include "dalq_bench_graph.h"
#include "dalq_bench_outcome.h"

namespace dalq_bench {

// Runs every statement of a text on the database (or, when tx is given,
// inside that transaction), collecting the rows of every result table.
Outcome dalq_collect(DalqDatabase* db, DalqTransaction* tx, const std::string& cypher, DalqQueryParams* params);

// Binds the people as the cell table "people" (name, age, city).
Outcome bind_people_cells(DalqDatabase* db, const SocialGraph& g);
// Binds the KNOWS pairs as the cell table "knows" (src, dst: names).
Outcome bind_knows_cells(DalqDatabase* db, const SocialGraph& g);
// Binds the pairs of person indexes as the cell table `name` (src, dst: names).
Outcome bind_name_pairs_cells(DalqDatabase* db, const SocialGraph& g, const char* name,
                              const std::vector<std::pair<uint32_t, uint32_t>>& pairs);
// Binds the people as the Arrow table "people" (name: utf8, age: int64,
// city: utf8), exported through the C data interface as a host would.
Outcome bind_people_arrow(DalqDatabase* db, const SocialGraph& g);
// Binds columns of texts as the Arrow table `name` (every column utf8).
Outcome bind_text_columns_arrow(DalqDatabase* db, const char* name, const std::vector<std::string>& column_names,
                                const std::vector<std::vector<std::string>>& columns);
// Sets $rows to one row map per person (name, age, city).
Outcome set_people_row_maps(DalqQueryParams* params, const SocialGraph& g);
// Binds the people as the cell table "people" with every cell a text (the
// age written in decimal), as a host that read them from a CSV file binds
// them.
Outcome bind_people_text_cells(DalqDatabase* db, const SocialGraph& g);
// Writes the people (name: utf8, age: int64, city: utf8) to `path` as an
// Arrow IPC file, through a result table of `db`'s (the file is the input
// of a later load; `db` holds nothing afterwards).
Outcome write_people_ipc_file(DalqDatabase* db, const SocialGraph& g, const std::string& path);
// Reads the Arrow IPC file at `path` and binds its rows as "people".
Outcome bind_people_ipc_file(DalqDatabase* db, const std::string& path);

}  // namespace dalq_bench
