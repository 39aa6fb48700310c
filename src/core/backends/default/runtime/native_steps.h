// Native steps of the staged pipeline that one SQL batch does not do well:
// setting or removing one property per binding row, in row order, where the
// value of each row may read what earlier rows wrote.
#pragma once

#include <cstdint>
#include <string>

#include "core/backends/default/runtime/op.h"

namespace dalq {

// The row query returns (binding row number, entity id) pairs in row order;
// the value query returns the value of the row bound to ?1. A NULL value
// removes the property, any other value replaces it.
NativeStepFn set_node_property_step(std::string row_sql, std::string value_sql, int64_t key_id);
NativeStepFn set_relationship_property_step(std::string row_sql, std::string value_sql, int64_t key_id);

// Fails the statement with the text of the first row the query returns
// (a check on the data that a write must not go past); no row, no failure.
NativeStepFn fail_on_first_row_step(std::string sql);

}  // namespace dalq
