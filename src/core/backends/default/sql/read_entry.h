// The read-only statement entry: one analysed read query becomes a step
// program. RETURN-only statements and one MATCH with its RETURN become one
// SELECT (disconnected single-node parts as a cross join of one SELECT per
// part); shapes the one-SELECT read cannot express (clauses that need the
// pipeline, existential subqueries, pattern predicates, variable-length
// segments, parts tied by an equality of properties, which the staged fill
// probes per row) are declined and answered by the staged pipeline.
#pragma once

#include <optional>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/sql/read_plan.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

// The program of a read-only query, or none when the one-SELECT read
// declines it. Errors of lowering and emission are the statement's errors.
Result<std::optional<Program>, EngineError> try_one_select_read(Database& db, const ClauseList& clauses);

// try_one_select_read, with the staged pipeline answering what it declines.
Result<Program, EngineError> read_query_program(Database& db, const ClauseList& clauses);

// Why a lowered read cannot be one SELECT (a short text), or none.
std::optional<const char*> one_select_decline_reason(const ReadPlan& plan);

// Node slots of the read split into connected components (fixed-length and
// variable-length relationships both connect).
std::vector<std::vector<ir::Slot>> read_plan_components(const lower::MatchLowering& m);

}  // namespace dalq
