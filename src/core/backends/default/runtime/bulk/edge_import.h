// Relationship writes from bound rows beside bulk/writes.cpp: the node MERGE
// plus relationship shape, the relationship batches of the import, and the
// one-statement forms for endpoints bound by id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/writes.h"

namespace dalq::bulk_write_parts {

// UNWIND rows AS r MATCH (a ...) MERGE (b:L {k: r.f}) MERGE|CREATE (a)-[:T]->(b)
// (either direction): one batch, or declined.
FastPathOutcome plan_node_merge_rel(Database& db, const std::vector<Clause>& clauses,
                                    const bulk_rows::RowAliases& aliases);

// UNWIND rows AS r MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.d, then a
// MERGE or a CREATE of one relationship without properties between them:
// one statement over the rows and the node table, or declined.
FastPathOutcome plan_edge_write_by_ids(Database& db, const std::vector<Clause>& clauses,
                                       const bulk_rows::RowAliases& aliases);

// The relationship MERGE of the import between two endpoint tables (bind row
// -> node). With `rows_own_a_node` one side's key values are distinct across
// the rows, so no two rows can name one pair and the pairs need no grouping.
std::string import_edge_merge_sql(const std::string& source_endpoint, const std::string& target_endpoint,
                                  int64_t type_id, bool rows_own_a_node);

}  // namespace dalq::bulk_write_parts
