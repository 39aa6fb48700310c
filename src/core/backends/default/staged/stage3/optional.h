// OPTIONAL MATCH in Stage 3: each OPTIONAL MATCH of a block becomes an enum
// table holding every way its pattern matches from each binding row (inner
// joins only), then a LEFT JOIN of the binds table to that table, so that a
// binding row keeps one row per match, or exactly one row with NULL in every
// column the OPTIONAL MATCH provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// One OPTIONAL MATCH step of the Stage 3 script.
struct OptionalStep {
  std::size_t index = 0;     // position of the part in the plan
  std::string binds_table;   // the block's binds table (unquoted)
  std::string enum_table;    // "__opt_{n}"
  std::string target_table;  // the binds table the expansion fills, renamed to binds_table after
  // Columns the enum table copies from the binding row: "__rn", then the id
  // columns of the part's variables bound before it.
  std::vector<std::string> correlation;
  // Columns the part provides: the id columns of its own variables and the
  // property columns read of them.
  std::vector<std::string> outputs;
};

// Plans the step of the index-th OPTIONAL MATCH; draws the enum and target
// table names from the counter.
OptionalStep plan_optional_step(const BlockPlan& plan, const BindsSchema& schema, std::size_t index,
                                const std::string& binds_table, std::uint64_t& counter);

// The SQL that creates and fills the enum table.
Result<std::string, EngineError> stage3_optional_enum_sql(const StageContext& ctx, const BlockPlan& plan,
                                                          const BindsSchema& schema, const OptionalStep& step);

// The steps of one OPTIONAL MATCH: the enum table, its correlation index, the
// new binds table and the LEFT JOIN expansion that replaces the binds table.
Status<EngineError> stage3_optional_steps(const StageContext& ctx, const BlockPlan& plan, const BindsSchema& schema,
                                          const OptionalStep& step, Program& ops);

}  // namespace dalq::staged
