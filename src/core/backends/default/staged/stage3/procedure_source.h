// The base fill of a block that starts with an index query procedure call:
// the search runs as a native step into the block's procedure table
// (node_id, score), and every hit becomes one binds row, best first (with an
// incoming seed table, every seed row with every hit).
#pragma once

#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage3/base_binds.h"

namespace dalq::staged {

// "{binds table}__procedure_0", unquoted.
std::string procedure_table_name(const std::string& binds_table);

// The native step that runs a call and fills `table` with its hits; fails
// (before any SQL runs) on a database without the call's sidecar root.
Result<NativeStepFn, EngineError> index_procedure_step(const StageContext& ctx, const lower::IndexQueryCall& call,
                                                       const std::string& table);

Status<EngineError> stage3_procedure_source(const BaseBindsInput& in, FillState& st, Program& steps);

}  // namespace dalq::staged
