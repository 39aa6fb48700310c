// After a write, the entity values a block carries in its binds table are
// read again from the graph (runtime/native/entity_refresh.h), so that the
// writes after it and the projection see the stored state of every node and
// relationship, whatever road carried it there.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage4/writes.h"

namespace dalq::staged {

// Value names of the block that never hold a node or relationship: rows of
// bound sources and elements of literal lists and ranges.
std::set<std::string> entity_free_value_names(const BlockPlan& plan);

// The step that reads the block's carried entity values again; none when no
// column of the binds table can hold one (graph variables are read by id,
// rows of bound sources and literal lists hold no entity).
std::optional<Op> stage4_value_refresh_step(const Stage4Context& ctx);

}  // namespace dalq::staged
