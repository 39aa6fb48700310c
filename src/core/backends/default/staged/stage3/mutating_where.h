// The WHERE of a block that writes, applied to the filled binds table before
// Stage 4 performs any write: every binding row whose condition is false or
// NULL is deleted. Graph values are read through the binds table's id columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/sql/pattern_predicate.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

struct MutatingWhereInput {
  const StageContext& ctx;
  const BlockPlan& plan;
  std::vector<std::string> node_names;  // with anonymous names
  std::vector<std::string> rel_names;
  Stage3ColumnMap cols;                 // binds column -> "b.{column}"
  // The variables expressions read, when not the block's own (the filters of
  // an OPTIONAL MATCH name the variables of the OPTIONAL MATCH).
  std::optional<Stage3ExprContext> expr_ctx{};
  // The rows are every node of a label (PatternSqlScope::start_set).
  bool start_sets = false;
};

// The predicate tree as an SQL truth value (1, 0 or NULL).
Result<std::string, EngineError> stage3_mutating_where_pred_sql(const MutatingWhereInput& in, const ir::ResFilter& f);

// One operand of a predicate as the predicate reads it over the binding row.
Result<std::string, EngineError> stage3_mutating_where_operand_sql(const MutatingWhereInput& in,
                                                                   const ir::ResOperand& o);

// A pattern predicate (EXISTS form) or pattern count over the binding row.
Result<std::string, EngineError> stage3_pattern_predicate_sql(const MutatingWhereInput& in,
                                                              const ir::IRExistsPatternT<ir::Slot>& pattern,
                                                              PatternSqlForm form);

// The start set of a pattern anchored at its far end (see
// pattern_start_set_sql): the slot of the node its first element is bound
// to and the SELECT of the ids it starts at.
std::optional<std::pair<ir::Slot, std::string>> stage3_pattern_start_set_sql(
    const StageContext& ctx, const ir::IRExistsPatternT<ir::Slot>& pattern);

// The node variable of a block that reads every node of its labels: the
// MATCH is one node pattern that no id or property value anchors, and no
// row comes before it (nothing carried, unwound or bound). The pattern
// predicates of its WHERE are tested on each of those nodes.
std::optional<std::string> stage3_scanned_node(const StageContext& ctx, const BlockPlan& plan, bool has_seed,
                                               bool has_row_drivers);

// A binds column "{alias}__{key}" that no join provides, read from the graph
// through the alias's id column in `cols`; none when the column is not a
// property column or the id is not carried. A key the database has never seen
// reads NULL.
std::optional<std::string> late_property_column_sql(const StageContext& ctx, std::string_view column,
                                                    const std::vector<std::string>& node_names,
                                                    const std::vector<std::string>& rel_names,
                                                    const Stage3ColumnMap& cols);

// The condition of each distinct deferred filter (in entry order) over the
// binds row under `alias`; `node` names the variable of a node filter.
struct DeferredCondition {
  std::string node;
  std::string sql;
};
// `start_sets`: the rows are every node of a label (MutatingWhereInput).
Result<std::vector<DeferredCondition>, EngineError> stage3_deferred_conditions(
    const StageContext& ctx, const BlockPlan& plan, const BindsSchema& schema,
    const std::vector<DeferredFilter>& deferred, std::string_view alias, bool start_sets = false);

// The DELETE steps of the deferred filters of a writing block, one per
// distinct filter, in entry order.
Status<EngineError> stage3_mutating_where_steps(const StageContext& ctx, const BlockPlan& plan,
                                                const std::string& binds_table, const BindsSchema& schema,
                                                const std::vector<DeferredFilter>& deferred, Program& ops,
                                                bool start_sets = false);

}  // namespace dalq::staged
