// SET and REMOVE in Stage 4: one resolved SET item as SQL steps over the
// binds table. Every binding row proposes a value; when several rows write
// one property of one entity the row with the highest "__rn" wins, and a
// property written as NULL is removed. Label changes move nodes to other
// label groups. MERGE applies its ON CREATE / ON MATCH items through the same
// entry, restricted to the binding rows that meet a condition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage4/writes.h"
#include "core/engine/lower/set_items.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// Which binding rows an item applies to: every row with its target, or only
// those meeting `condition` (SQL over the binds row "b"; empty for all).
struct SetRows {
  std::string condition;
};

// Appends the steps of one item.
Status<EngineError> stage4_emit_set(Stage4Context& ctx, uint64_t& counter, const lower::SetItem& item, Program& steps,
                                    const SetRows& rows = {});

// The removal of several properties of one variable at once (REMOVE n.a, n.b):
// `id_column` is the variable's binds id column, `keys` the property keys
// (keys the database has never seen are skipped).
Status<EngineError> stage4_emit_batched_removal(Stage4Context& ctx, bool relationship, const std::string& id_column,
                                                const std::vector<std::string>& keys, Program& steps,
                                                const SetRows& rows = {});

// The binds id column of the node or relationship variable at a slot
// ("{name}__id"), checked against the binds schema.
Result<std::string, EngineError> stage4_entity_id_column(const Stage4Context& ctx, uint64_t slot, bool relationship);

}  // namespace dalq::staged
