// The base fill of a block's binds table: its DDL and one numbered
// INSERT ... SELECT with the block's first binding rows (one row per match of
// the MATCH pattern, per UNWIND/BIND row, per incoming row, or a single row).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage3/unwind.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// The UNWIND items of a block sorted for the base fill.
struct UnwindLists {
  std::vector<UnwindItem> literal;  // literal lists
  std::vector<UnwindItem> range;    // range() with bounds known per row
  std::vector<UnwindItem> list;     // other list expressions joined in the base fill
  std::vector<UnwindItem> late;     // expanded after the base fill
};
// The plan's lists when it gives any, else a classification of its items.
UnwindLists unwind_lists_of(const BlockPlan& plan);

// What the base fill reads.
struct BaseBindsInput {
  const StageContext& ctx;
  const BlockSeed& seed;
  const BlockPlan& plan;
  const BindsSchema& schema;
  const UnwindLists& unwinds;
};

// Whether rows come before the block's pattern: bound sources, UNWIND
// lists or row sources (a carried seed aside).
bool base_has_row_drivers(const BaseBindsInput& in);

// Variables of the read shape for the expression lowering.
Stage3ExprContext stage3_expr_context(const StageContext& ctx, const BlockPlan& plan);
std::vector<Stage3UnwindItem> stage3_unwind_items(const std::vector<UnwindItem>& items);

struct FillWhere;

// Working state of a fill.
struct FillState {
  std::string target;        // unquoted
  bool swap_target = false;  // writing "{T}__next"
  std::set<std::string> seed_columns;
  std::map<std::string, std::string> bound;  // binds column -> SQL in the inner SELECT
  std::set<std::string> joined;              // node variables joined
  std::vector<std::string> joins;            // each ends in "\n"
  std::vector<std::pair<std::string, std::string>> ctes;
  std::vector<std::string> conditions;
  std::vector<std::string> ordinals;  // hidden ordinal items of row drivers ("{sql} AS \"__ord_{A}\"")
  std::vector<std::string> ordinal_names;
  // Row alias -> SQL of its row value where no "u_{A}" join exists (a row
  // value the seed carries is read from the seed row directly).
  std::map<std::string, std::string> row_values;
  // Node variables whose whole filter the fill's lookup joins apply: every
  // conjunct became an index join, so no later pass needs to test it again.
  std::set<std::string> served_node_filters;
  // The block's deferred filters, when the fill may test them itself (see
  // FillWhere); null otherwise.
  FillWhere* where = nullptr;
};

// The deferred filters of a block (conditions over the fill's outer rows,
// "b0"), offered to the fill when nothing between the fill and their DELETE
// would change what they read. A fill that tests them in its own SELECT
// stores only the rows they keep, and sets `applied`; a node filter the
// fill's lookups served in full is not tested again.
struct FillWhere {
  std::vector<std::pair<std::string, std::string>> conditions;  // (node of a node filter or "", condition)
  bool applied = false;
};

// `served_node_filters`, when given, receives the node variables whose filter
// the fill applied in full (see FillState).
Status<EngineError> stage3_base_binds(const BaseBindsInput& in, const std::string& target,
                                      const std::vector<std::string>& order, const ReadShape& shape, Program& steps,
                                      std::set<std::string>* served_node_filters = nullptr,
                                      FillWhere* where = nullptr);

// ---- fragments the MATCH fills share with the row-driven shapes
// "s.C AS C", the entity id of a carried value, or the typed NULL.
std::string seed_sourced_item(const BaseBindsInput& in, const BindsColumn& c);
// The INSERT of the common frame.
std::string base_insert_sql(const BaseBindsInput& in, const FillState& st, std::string_view comment, bool recursive,
                            const std::vector<std::string>& order, std::optional<std::string> root_key,
                            bool reads_seed);
// Row-driver joins (bound sources, carried row aliases, literal lists,
// ranges, list expressions), in that order; registers the values of the
// drivers, so that the fill's lookups can read them. A range whose bounds
// the seed row alone does not give is expanded as a list expression.
struct DriverJoins {
  std::string bound_sources;
  std::string carried_aliases;
  std::string literal_lists;
  std::string ranges;
  std::string list_exprs;
  bool recursive = false;  // a range CTE is among the fill's CTEs
  std::string all() const { return bound_sources + carried_aliases + literal_lists + ranges + list_exprs; }
};
Result<DriverJoins, EngineError> row_driver_joins(const BaseBindsInput& in, FillState& st);
// The inner item of one binds column from the drivers, the bound
// expressions, the seed, the row fields, or the typed NULL.
std::string inner_item(const BaseBindsInput& in, const FillState& st, const BindsColumn& c);

// The disconnected-node lookup fill: a pattern of unconnected node variables
// each found through property lookups driven by the seed row or the row
// drivers. False (nothing appended, `st` untouched) when the block does not
// have that shape; the seed-aware MATCH fill then serves it.
Result<bool, EngineError> stage3_disconnected_lookup_fill(const BaseBindsInput& in, FillState& st,
                                                          const std::vector<std::string>& order,
                                                          const ReadShape& shape, Program& steps);

// The fill of a pattern that falls apart into parts sharing no variable:
// each part matched once into its own table, then their cross product. False
// (nothing appended, `st` untouched) when a part is matched per row of
// something else (a carried variable, a row driver, a WHERE equality tying
// it to another part); the MATCH fill then serves the block.
Result<bool, EngineError> stage3_components_fill(const BaseBindsInput& in, FillState& st, const ReadShape& shape,
                                                 Program& steps);

// The MATCH fill over fixed-length relationships.
Status<EngineError> stage3_match_fill(const BaseBindsInput& in, FillState& st, const std::vector<std::string>& order,
                                      const ReadShape& shape, Program& steps);

}  // namespace dalq::staged
