// The full-text query procedures: a query text run against one full-text
// index, its best entities written into a temp results table (node_id,
// score) in descending score order, which the statement's SQL then reads.
// A query sees the index as last applied: neither the catalog state nor the
// queue is consulted.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/fulltext/inverted_index.h"
#include "core/backends/default/index/results_table.h"
#include "types/result.h"

namespace dalq {

// The best `limit` (at least 1) hits of the index, which must index
// entities of `expected` kind, in the given order (fts::SearchOrder). The
// connection keeps the indexes it opened for later queries while they stay
// current.
Result<std::vector<fts::SearchHit>, std::string> search_fulltext_index(
    sqlite3* db, const std::string& root, std::string_view index_name, std::string_view query, uint64_t limit,
    EntityKind expected, fts::SearchOrder order = fts::SearchOrder::Ranked);

// Searches and writes the hits into `results_table` (a temp table), with
// `values` beside them.
Status<std::string> query_fulltext_index(sqlite3* db, const std::string& root, std::string_view index_name,
                                         std::string_view query, uint64_t limit, EntityKind expected,
                                         std::string_view results_table, ResultsTableUse use,
                                         ResultValues values = ResultValues::None,
                                         fts::SearchOrder order = fts::SearchOrder::Ranked);

}  // namespace dalq
