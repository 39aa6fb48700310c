// Bulk write fast paths: the few write shapes a host loads data with,
// recognised on the analysed clauses and compiled into set-based SQL batches
// that keep the graph-shape statistics with grouped statements instead of the
// staged pipeline's binds tables and per-row upkeep. A recogniser declines
// (no program), returns the whole program, or fails; a declined statement is
// left untouched for the next path.
#pragma once

#include <optional>

#include "core/backends/default/runtime/op.h"
#include "core/database.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

using FastPathOutcome = Result<std::optional<Program>, EngineError>;

// The compile-time door, tried before the staged pipeline when the switch
// DALQ_SMALL_WRITE_FAST_PATH is on.
FastPathOutcome bulk_write_fast_path(Database& db, const std::vector<Clause>& clauses);

}  // namespace dalq
