// Stage 4 of the staged pipeline: the writes of one block (CREATE now; SET,
// MERGE and DELETE come later) as SQL steps over the block's binds table,
// between Stage 3, which filled the table, and Stage 5, which projects from
// it. The statement's own transaction frames every step: Stage 4 emits no
// BEGIN or COMMIT of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage4/write_expr.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// What every Stage 4 emitter reads: the stage context, the block, its binds
// schema, and the upkeep decisions made for the block.
struct Stage4Context {
  const StageContext& stage;
  const Stage3Result& binds;
  const BlockPlan& plan;
  uint32_t families = 0;      // graph-shape family mask (graph_shape_upkeep.h)
  bool graph_shape = false;   // statistics maintained (schema version above 4)
  bool trigger_mode = false;  // a write whose count effect explicit deltas cannot compute
  uint64_t join_alias_counter = 0;  // "__p{n}" aliases of row-aware expressions
  Stage4ExprEnv env;
};

// Lowers the writes of one block. An empty write list gives no steps and
// leaves the counter as it is.
Result<Stage4Result, EngineError> stage4_emit_writes(const StageContext& context, uint64_t counter,
                                                     const Stage3Result& binds, const BlockPlan& block);

// Appends an Exec step unless the text is empty or white space only.
void push_exec(Program& steps, std::string sql);

// Fails (Internal) when the binds schema has no column of exactly that name.
Status<EngineError> ensure_bind_col(const BindsSchema& schema, const std::string& column);

// The binds id column of an entity variable: "{alias}__id".
std::string stage4_id_column_sql(std::string_view alias);

Result<int64_t, EngineError> lookup_label_id(const StageContext& ctx, const std::string& label);
Result<int64_t, EngineError> lookup_key_id(const StageContext& ctx, const std::string& key);

// The expression environment of a block: its binds schema and variable names.
Stage4ExprEnv stage4_expr_env(const StageContext& ctx, const Stage3Result& binds, const BlockPlan& plan);

}  // namespace dalq::staged
