// Native steps of the staged pipeline that one SQL batch does not do well:
// setting or removing one property per binding row, in row order, where the
// value of each row may read what earlier rows wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"

namespace dalq {

// The row query returns (binding row number, entity id) pairs in row order;
// the value query returns the value of the row bound to ?1. A NULL value
// removes the property, any other value replaces it.
NativeStepFn set_node_property_step(std::string row_sql, std::string value_sql, int64_t key_id);
NativeStepFn set_relationship_property_step(std::string row_sql, std::string value_sql, int64_t key_id);
// The same for several properties of a row at once (SET v += {..} and
// SET v = {..}): the value query returns one column per key, all read before
// any is written; `replace` first removes every property of the entity.
NativeStepFn set_properties_step(std::string row_sql, std::string value_sql, std::vector<int64_t> key_ids,
                                 bool relationship, bool replace);

// Fails the statement with the text of the first row the query returns
// (a check on the data that a write must not go past); no row, no failure.
NativeStepFn fail_on_first_row_step(std::string sql);

// One hop source of a named path: a binds column holding one relationship id,
// or the text of a walked segment's relationship ids in path order ("|12|7|").
struct PathHopColumn {
  std::string column;
  bool walked = false;
};

// Rewrites a path table ("__rn", "idx", "node_id", "rel_id", "dir") from the
// binds table: for every binding row whose start node and hop columns are all
// set, the start node, then each relationship and the node it leads to. "dir"
// is 1 when the path runs along the relationship, -1 against it; a
// relationship that does not touch the current node (a broken list) falls
// back to the direction code (0 incoming, 1 outgoing, 2 either way; "dir" 0).
NativeStepFn varlen_path_rows_step(std::string path_table, std::string start_column, std::vector<PathHopColumn> hops,
                                   std::string binds_table, uint8_t direction);

}  // namespace dalq
