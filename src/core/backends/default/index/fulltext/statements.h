// The statements of the full-text indexes: CREATE FULLTEXT INDEX, and the
// procedures db.index.fulltext.queryNodes / queryRelationships when they are
// a whole statement (a call and at most a RETURN of what it yields).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/backends/default/runtime/native/varlen.h"
#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

Result<CompiledStatement, EngineError> compile_create_fulltext_index(Database& db,
                                                                    const AnalyzedCommand::CreateFulltextIndex& cmd);

// The native step of a full-text procedure inside a larger statement: runs
// the search and makes `results_table` (node_id, score) anew with the hits.
NativeStepFn fulltext_query_step(std::string root, std::string results_table, std::string index_name,
                                 std::string query, uint64_t limit, EntityKind kind);

// The program of a statement that is a full-text procedure call followed by
// at most a RETURN; none for any other statement.
Result<std::optional<Program>, EngineError> compile_fulltext_procedure(Database& db, const ClauseList& clauses);

// The key a kept procedure program takes the query text of a call by (the
// program cache names a parameter that is the procedure's query so).
inline constexpr std::string_view kFulltextQueryKey = "#fulltext.query";

// A procedure program made by compile_fulltext_procedure, run again for
// another query text (key 0, a text value) without compiling its statement
// again: everything else of the program stays as compiled, and the index
// itself is looked up by each run. None for any other program.
std::optional<WalkRemaker> fulltext_procedure_remaker(const Program& program);

}  // namespace dalq
