// The statements of the vector indexes: CREATE VECTOR INDEX (the catalog
// row and the queue of every entity, then, in a program that owns its
// transaction, the first build), and the procedures
// db.index.vector.queryNodes / queryRelationships when they are a whole
// statement (a call and at most a RETURN of what it yields).
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/property_value.h"
#include "types/result.h"

namespace dalq {

struct Database;

// The definition a CREATE VECTOR INDEX command describes.
VectorIndexDef vector_index_def_of(const AnalyzedCommand::CreateVectorIndex& cmd);

// Inserts the catalog row (state NEEDS_EMBEDDER, generation 0) and queues
// every node or relationship; an existing name is no change under
// IF NOT EXISTS and an error otherwise.
Status<std::string> create_vector_index_step(sqlite3* db, const VectorIndexDef& def, bool if_not_exists);

Result<CompiledStatement, EngineError> compile_create_vector_index(const Database& db,
                                                                  const AnalyzedCommand::CreateVectorIndex& cmd);

// "db.index.vector.queryNodes" / "db.index.vector.queryRelationships".
std::string vector_procedure_name(const Clause::VectorQueryNodes& call);

// The query of a vector procedure: a text (for the index's embedder) or a
// list of numbers, as the query values the search takes.
Result<std::vector<PropertyValue>, EngineError> vector_query_argument(const AnalyzedExpr& e,
                                                                     const std::string& procedure);

// The native step of a vector procedure inside a larger statement: runs the
// search and makes `results_table` (node_id, score) anew with the k nearest
// entities.
NativeStepFn stage3_vector_query_step(const Database& db, std::string results_table, std::string index_name,
                               std::vector<PropertyValue> query, uint64_t k, EntityKind kind);

// The program of a statement that is a vector procedure call followed by at
// most a RETURN; none for any other statement.
Result<std::optional<Program>, EngineError> compile_vector_procedure(Database& db, const ClauseList& clauses);

}  // namespace dalq
