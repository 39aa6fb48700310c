// Stage 3 of the staged pipeline: builds a block's binds schema, decides
// whether the previous binds table serves as it is, and lists the steps that
// create and fill the block's binds table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage3/base_binds.h"
#include "core/backends/default/staged/stage3/optional.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

struct Stage3BlockSchema {
  std::string binds_table;
  BindsSchema schema;
  std::vector<DeferredFilter> deferred;
  UnwindLists unwinds;
};

Result<Stage3BlockSchema, EngineError> stage3_binds_schema(const StageContext& ctx, const BlockSeed& seed,
                                                            const BlockPlan& plan);

// The order list of the base fill: relationship id columns, node id columns,
// then every other column; "1" when there is none.
std::vector<std::string> stage3_order_list(const BindsSchema& schema);

// The Stage 3 script of a block whose schema is built.
Result<Program, EngineError> stage3_script(const StageContext& ctx, const BlockSeed& seed, const BlockPlan& plan,
                                           const Stage3BlockSchema& schema, const std::vector<std::string>& order,
                                           const std::vector<OptionalStep>& optional_steps = {});

// The block's BIND aliases read through a pad view: alias -> bound source.
// Their "{0}__value" holds the bound row's rowid.
std::map<std::string, std::string, std::less<>> plain_bound_row_sources(const BlockPlan& plan);

// How a pad view names the columns of the fields: as the source names them
// (a field named "__rowid" is refused: the view's own column has that name),
// or by bind_pad_column, a name of each field's own.
enum class PadColumns : std::uint8_t { Plain, Own };

// The view "__pad_<source>" over a bound source: its rowid as "__rowid" and
// each field, NULL where the source has no such column; beside it the view
// of each row whole (bound_row_view_name) when `whole_rows` is set.
NativeStepFn pad_view_step(std::string source, std::vector<std::string> fields, bool whole_rows = false,
                           PadColumns columns = PadColumns::Plain);

// Internal error when some Exec/InsertSelect/YieldSelect SQL names key_dict,
// edge_type or label_type outside comments.
Status<EngineError> stage3_dictionary_check(const Program& ops);

// The entry: schema, reuse test, script, dictionary check. `counter` is the
// name counter, already past the block's binds table name.
Result<Stage3Result, EngineError> stage3_build_binds(const StageContext& ctx, const BlockSeed& seed,
                                                     std::uint64_t counter, const BlockPlan& plan);

}  // namespace dalq::staged
