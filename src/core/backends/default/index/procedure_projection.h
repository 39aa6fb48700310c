// What the index query procedures of both families share when a statement is
// a call with at most one RETURN behind it: the RETURN's projection of the
// yielded entity and score over the results table (node_id, score), its
// paging, and the SELECT that returns the hits best first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct ProcedureProjection {
  std::string select;
  std::vector<uint8_t> kinds;
  std::optional<uint64_t> skip, limit;
};

// A non-negative integer literal, or "{proc} {what} must be a non-negative
// integer literal".
Result<uint64_t, EngineError> non_negative_integer_literal(const AnalyzedExpr& e, std::string_view what,
                                                           std::string_view procedure);

// The items of the RETURN (none: the entity and the score under their
// YIELD names), each the yielded entity or score variable, bare or aliased.
Result<ProcedureProjection, EngineError> procedure_return_projection(const Clause::Return* ret, EntityKind kind,
                                                                     const std::string& entity,
                                                                     const std::string& score,
                                                                     const std::string& procedure);

// The result SELECT over the results table, in descending score, paged by
// the RETURN.
std::string procedure_select_sql(const ProcedureProjection& proj, std::string_view results_table);

}  // namespace dalq
