// The filtered vector query: the nearest neighbours of a query vector kept
// only when the node is related to named target nodes, in one native step
// instead of the general pipeline. For
//
//   CALL db.index.vector.queryNodes('docs', 10, $q) YIELD node, score
//   MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a', 'b']
//   WITH DISTINCT node, score RETURN ...
//
// the step finds the Tag nodes named a or b, the nodes with a TAGGED
// relationship to one of them (distinct mode; in count mode, to targets of
// exactly n of the named values), searches the index for the call's
// neighbours and keeps, in the order found, the hits among those nodes.
// The search asks for the call's own count and is never widened: the hits
// kept are exactly those the general road's MATCH keeps of the call's rows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "types/property_value.h"
#include "types/result.h"

namespace dalq {

struct Database;
struct EmbedderRegistry;

enum class FilteredVectorMode : uint8_t {
  // WITH DISTINCT node, score: a node related to any target is kept.
  Distinct,
  // WITH node, score, count(DISTINCT t.k) AS c WHERE c = n: a node is kept
  // when the targets it is related to carry exactly n of the values.
  Count,
};

struct FilteredVectorQuery {
  FilteredVectorMode mode = FilteredVectorMode::Distinct;
  uint64_t required_values = 0;  // n of the count mode
  std::string index_name;
  std::vector<PropertyValue> query;  // as the vector procedure takes it
  std::string rel_type;
  std::string target_label;
  std::string key;
  std::vector<std::string> values;
  uint64_t neighbours = 1;    // numberOfNearestNeighbours, at least 1
  uint64_t output_limit = 1;  // hits kept at most: SKIP plus LIMIT (or the neighbours)
};

// Checks the index as the vector procedure does, then fills the kept
// results table (node_id, score) with the allowed hits, best first.
Status<std::string> run_filtered_vector_query(sqlite3* db, const std::string& root, EmbedderRegistry& registry,
                                              const FilteredVectorQuery& q, std::string_view results_table);

// The native step of the filtered query over the kept vector results table
// "__dalq_vector_results".
NativeStepFn vector_query_step(const Database& db, FilteredVectorQuery q);

}  // namespace dalq
