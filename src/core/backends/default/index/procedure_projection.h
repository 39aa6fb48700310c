// What the index query procedures of both families share when a statement is
// a call with at most one RETURN behind it (and a WITH that only passes the
// yielded names on): the RETURN's projection of the yielded entity, its
// properties and the score over the kept results table (node_id, score,
// value), its order and paging, and the SELECT that returns the hits.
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

struct Database;

// A WITH that hands every name it names on as it is, and does nothing else
// (and the read fast paths are on: switched off, the general compiler
// answers such a statement).
bool passes_names_on(const Clause::With& w);

// A statement that is one index procedure call of type `Call` without a
// WHERE, with at most a RETURN behind it, or a WITH that only passes the
// yielded names on and a RETURN: the call and the RETURN (null when none);
// nothing for any other statement, which goes to the general compiler.
// `through_with`: the RETURN came after such a WITH (a shape the general
// compiler answers too).
template <class Call>
struct WholeProcedureCall {
  const Call* call = nullptr;
  const Clause::Return* ret = nullptr;
  bool through_with = false;
};
template <class Call>
std::optional<WholeProcedureCall<Call>> whole_procedure_call(const ClauseList& clauses) {
  if (clauses.empty() || clauses.size() > 3) return std::nullopt;
  const auto* call = std::get_if<Call>(&clauses.front().v);
  if (call == nullptr || call->where_) return std::nullopt;
  WholeProcedureCall<Call> out{call, nullptr, false};
  if (clauses.size() >= 2) {
    out.ret = std::get_if<Clause::Return>(&clauses.back().v);
    if (out.ret == nullptr) return std::nullopt;
  }
  if (clauses.size() == 3) {
    const auto* w = std::get_if<Clause::With>(&clauses[1].v);
    if (w == nullptr || !passes_names_on(*w)) return std::nullopt;
    out.through_with = true;
  }
  return out;
}

// A native step's own failure, in the form the runtime reports it.
Status<std::string> procedure_step_error(Status<std::string> s);

struct ProcedureProjection {
  std::string select;
  // The joins of the property rows the items and sort keys read, one per
  // key, after the results table `r` (each " LEFT JOIN ...").
  std::string joins;
  std::vector<uint8_t> kinds;
  std::optional<uint64_t> skip, limit;
  // The RETURN's own ORDER BY when it sorts by anything but the hits'
  // order (the SELECT then sorts every hit, the hits' order breaking
  // ties): the call must not cut its hits to the RETURN's page.
  std::string order_by;
  // What the search writes beside each hit for the SELECT to read: the
  // entity's value when the RETURN projects the entity.
  ResultValues values = ResultValues::None;
  // The RETURN reads the score (an item or a sort key; no RETURN returns
  // it): a search whose hits are sorted by something else and read without
  // it need not weigh them.
  bool reads_score = false;
};

// A non-negative integer literal, or "{proc} {what} must be a non-negative
// integer literal".
Result<uint64_t, EngineError> non_negative_integer_literal(const AnalyzedExpr& e, std::string_view what,
                                                           std::string_view procedure);

// The items of the RETURN (none: the entity and the score under their
// YIELD names), each the yielded entity or score variable or a property of
// the entity, bare or aliased; ORDER BY the score, the properties of the
// entity or the items' names. With `decline`, a RETURN it cannot answer
// gives nothing (the general compiler answers it) instead of an error.
Result<std::optional<ProcedureProjection>, EngineError> procedure_return_projection(
    Database& db, const Clause::Return* ret, EntityKind kind, const std::string& entity, const std::string& score,
    const std::string& procedure, bool decline);

// The result SELECT over the results table, in descending score (or in the
// order `order_by` gives, when the table holds its rows in that order
// already), paged by the RETURN.
std::string procedure_select_sql(const ProcedureProjection& proj, std::string_view results_table,
                                 std::string_view order_by = "r.score DESC");

}  // namespace dalq
