// DELETE and DETACH DELETE in Stage 4: the ids of every relationship and node
// the targets denote are collected into id tables; a plain DELETE refuses a
// node that would keep a relationship; DETACH DELETE removes the incident
// relationships first; the type of every deleted relationship is recorded
// for Stage 5; properties go before their owners. The binds table keeps the
// ids of deleted entities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage4/writes.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// `deleted_types` is the block's deleted-relationship-types table (quoted).
Status<EngineError> stage4_emit_delete(Stage4Context& ctx, uint64_t& counter, const lower::WriteOp::Delete& del,
                                       const std::string& deleted_types, Program& steps);

// The quoted path table of a named path of the block plan, by path variable.
std::optional<std::string> stage4_path_table(const Stage4Context& ctx, uint64_t path_var);

}  // namespace dalq::staged
