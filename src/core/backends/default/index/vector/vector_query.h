// The vector query procedures (db.index.vector.queryNodes and
// queryRelationships): the checks of the index and its state, the query
// vector (given as numbers or embedded from text), the search (a scan of
// every vector for an index small beside its search breadth and degree, the
// graph's approximate walk otherwise) and the temporary results table
// (node_id, score) that the statement then reads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/results_table.h"
#include "core/backends/default/index/vector/hnsw_index.h"
#include "types/property_value.h"
#include "types/result.h"

namespace dalq {

struct EmbedderRegistry;

// Writes the k nearest entities of the index, best first, into the results
// table, at most `max_rows` of them (the rows its SELECT reads), with
// `values` beside them. `query`: one list or vector value is the query
// vector; anything else is handed to the index's embedder.
Status<std::string> query_vector_index(sqlite3* db, const std::string& root, std::string_view index_name,
                                       EmbedderRegistry& registry, const std::vector<PropertyValue>& query,
                                       uint64_t k, std::string_view results_table, EntityKind expected,
                                       ResultsTableUse use, ResultValues values = ResultValues::None,
                                       uint64_t max_rows = UINT64_MAX);

Result<std::vector<float>, std::string> query_vector_for_index(const VectorIndexDef& def, EmbedderRegistry& registry,
                                                               const std::vector<PropertyValue>& query);

// (entity id, distance), ascending distance (equal distances by ascending
// id), each distance computed in double precision. An index of at most
// kVectorExactScanFactor x breadth x degree entries (the breadth: the
// index's search breadth, or k when larger) is searched by comparing the
// query with every vector: the exact answer, and cheaper there than the
// graph's walk. DALQ_VECTOR_EXACT_SCAN=0 (or false, off, no) has every
// search walk the graph.
inline constexpr size_t kVectorExactScanFactor = 8;
bool vector_exact_scan_enabled();
bool vector_search_scans(size_t entries, size_t breadth, size_t connectivity);

Result<std::vector<HnswHit>, std::string> search_vector_index(sqlite3* db, const VectorIndexDef& def,
                                                              const HnswIndex& index, const std::vector<float>& query,
                                                              uint64_t k, size_t index_size);

// l2: the negated squared distance; cosine and dot: 1 - distance. Larger is
// better. Computed in double precision: finite for every finite distance.
double vector_distance_to_score(const VectorIndexDef& def, double distance);

}  // namespace dalq
