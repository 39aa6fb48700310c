// CREATE VECTOR INDEX: the catalog row and the queue of every entity, then
// (in a program that owns its transaction) the first build.
#pragma once

#include <sqlite3.h>

#include <string>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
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

}  // namespace dalq
