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
// Sets $rows to one row map per person (name, age, city).
Outcome set_people_row_maps(DalqQueryParams* params, const SocialGraph& g);

}  // namespace dalq_bench
