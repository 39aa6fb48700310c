// The index query procedures as short read programs: a statement that is a
// procedure call, alone or followed by one RETURN of the yielded entity and
// score, runs the search in a native step that fills a temporary results
// table and returns that table's rows in descending score. Every other
// statement that starts with a call goes through the staged pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/property_value.h"
#include "types/result.h"

namespace dalq {

struct Database;

// What a RETURN after a procedure call projects.
struct ProcedureProjection {
  std::string select_list;
  std::vector<uint8_t> column_kinds;
  std::optional<uint64_t> skip;
  std::optional<uint64_t> limit;
};

// `ret`: the RETURN, or none. `relationship`: the procedure yields
// relationships.
Result<ProcedureProjection, EngineError> procedure_return_projection(const Clause::Return* ret, bool relationship,
                                                                    const std::string& entity_var,
                                                                    const std::string& score_var,
                                                                    const std::string& procedure);

Result<uint64_t, EngineError> non_negative_integer_literal(const AnalyzedExpr& e, const std::string& argument,
                                                           const std::string& procedure);

// The query of a vector procedure: a text (for the index's embedder) or a
// list of numbers, as the query values the search takes.
Result<std::vector<PropertyValue>, EngineError> vector_query_argument(const AnalyzedExpr& e,
                                                                     const std::string& procedure);

// "db.index.vector.queryNodes" / "db.index.vector.queryRelationships".
std::string vector_procedure_name(const Clause::VectorQueryNodes& call);

// The read program of a vector procedure call with at most a RETURN behind
// it; none for any other statement.
Result<std::optional<Program>, EngineError> compile_vector_procedure_program(Database& db, const ClauseList& clauses);

}  // namespace dalq
