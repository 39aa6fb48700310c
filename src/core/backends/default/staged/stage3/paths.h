// Named paths in Stage 3: the temporary path table of each fixed-length named
// path ("__path_{n}": one row per element of the path of each binding row),
// filled from the final binds table so that Stage 4 can delete or refresh the
// path and Stage 5 can render it. A path over a variable-length segment is
// rebuilt by Stage 5 from the segment instead. Also the copies of the key and
// relationship type dictionaries that Stage 3 SQL reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage_types.h"

namespace dalq::staged {

struct Stage3BlockSchema;

// The materialisation text of one path, or nothing when the binds table lacks
// an id column of it or the path is not a fixed-length chain.
std::optional<std::string> named_path_materialize_sql(const BlockPlan& plan, const Stage3BlockSchema& schema,
                                                      const NamedPath& path);

// The step that writes the rows of a path with walked segments, from the
// start node's id column, the id columns of its single hops and the walked
// relationship ids of its segments; nothing when the path has no segment or
// the binds table lacks one of those columns.
std::optional<Op> named_path_rows_step(const BlockPlan& plan, const Stage3BlockSchema& schema, const NamedPath& path);

// The path tables of the materialised named paths, in path number order.
std::vector<PathTableEntry> path_table_entries(const BlockPlan& plan);

// "__dalq_stage3_key_names" and "__dalq_stage3_rel_type_names": made and
// filled before the first step whenever some step names them, dropped after
// the last.
void stage3_add_name_tables(Program& ops);

}  // namespace dalq::staged
