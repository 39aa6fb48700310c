// After a write, the entity values a block carries in its binds table are
// read again from the graph (runtime/native/entity_refresh.h), so that the
// writes after it and the projection see the stored state of every node and
// relationship, whatever road carried it there.
#pragma once

#include <optional>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage4/writes.h"

namespace dalq::staged {

// The step that reads the block's carried entity values again; none when no
// column of the binds table can hold one (graph variables are read by id,
// rows of bound sources and literal lists hold no entity).
std::optional<Op> stage4_value_refresh_step(const Stage4Context& ctx);

}  // namespace dalq::staged
