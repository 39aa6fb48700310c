// What the index query procedures of both families share when a statement is
// a call with at most one RETURN behind it: the RETURN's projection of the
// yielded entity and score over the kept results table (node_id, score,
// value), its paging, and the SELECT that returns the hits best first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/index/results_table.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

// A statement that is one index procedure call of type `Call` without a
// WHERE, with at most a RETURN behind it: the call and the RETURN (null when
// none); nothing for any other statement, which goes to the general compiler.
template <class Call>
struct WholeProcedureCall {
  const Call* call = nullptr;
  const Clause::Return* ret = nullptr;
};
template <class Call>
std::optional<WholeProcedureCall<Call>> whole_procedure_call(const ClauseList& clauses) {
  if (clauses.empty() || clauses.size() > 2) return std::nullopt;
  const auto* call = std::get_if<Call>(&clauses.front().v);
  if (call == nullptr || call->where_) return std::nullopt;
  WholeProcedureCall<Call> out{call, nullptr};
  if (clauses.size() == 2) {
    out.ret = std::get_if<Clause::Return>(&clauses[1].v);
    if (out.ret == nullptr) return std::nullopt;
  }
  return out;
}

// A native step's own failure, in the form the runtime reports it.
Status<std::string> procedure_step_error(Status<std::string> s);

struct ProcedureProjection {
  std::string select;
  std::vector<uint8_t> kinds;
  std::optional<uint64_t> skip, limit;
  // What the search writes beside each hit for the SELECT to read: the
  // entity's value when the RETURN projects the entity.
  ResultValues values = ResultValues::None;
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

// The result SELECT over the results table, in descending score (or in the
// order `order_by` gives, when the table holds its rows in that order
// already), paged by the RETURN.
std::string procedure_select_sql(const ProcedureProjection& proj, std::string_view results_table,
                                 std::string_view order_by = "r.score DESC");

}  // namespace dalq
