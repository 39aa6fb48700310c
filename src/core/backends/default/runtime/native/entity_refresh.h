// Entity values carried in a binds table, read again from the graph after a
// write. A node or relationship that travels as a value (collected and
// unwound, held in a list or a map, carried through WITH) holds the labels
// and properties it had when the value was made; once a write of the block
// has run, every later reader of the row must see the stored state instead.
#pragma once

#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"

namespace dalq {

// One binds column to read again. A value column (no owner) has every node,
// relationship and path inside its value rendered again. A field column
// holds a field read of the value in `owner` ("x__k" of "x"): when the owner
// is a node or relationship it is that entity's stored property `field`,
// otherwise it is a value of its own and read again like one.
struct RefreshColumn {
  std::string column;
  std::string owner;
  std::string field;
};

NativeStepFn refresh_entity_values_step(std::string binds_table, std::vector<RefreshColumn> columns);

}  // namespace dalq
