// The staged execution bridge: a statement that writes (or a read the plain
// read SELECT declines) is cut into result parts and blocks; each block runs
// Stage 3 (its binds table), Stage 4 (its writes) and Stage 5 (its RETURN or
// the hand-off of its WITH), with one name counter through all of them. The
// whole statement program runs in one transaction, so a failing statement
// leaves nothing behind.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

namespace lower {
struct Block;
}
namespace staged {
struct BlockPlan;
struct StageContext;
}  // namespace staged

Result<Program, EngineError> compile_staged_pipeline(Database& db, const ClauseList& clauses);

// ---- pieces of the bridge, exposed for their tests ----

// Result parts: each ends with (and includes) a RETURN; the clauses after
// the last RETURN form a final part.
std::vector<ClauseList> split_result_parts(const ClauseList& clauses);

// The number of the statement's first binds table: one above the largest
// "__binds_<n>" temp table present, 1 when there is none.
uint64_t first_binds_number(sqlite3* db);

// A full existential subquery taken out of a block's filter.
struct ExtractedExists {
  ir::IRExistsSubqueryT<ir::Slot> subquery;
  bool negated = false;
};
struct ExistsSplit {
  std::optional<ir::ResFilter> remaining;
  std::vector<ExtractedExists> subqueries;
};
Result<ExistsSplit, EngineError> extract_exists_subqueries(const std::optional<ir::ResFilter>& filter);
bool filter_has_exists_subquery(const ir::ResFilter& filter);

// The dictionary names a block's writes create (labels, relationship types,
// property keys); they are inserted before the stages run.
struct ReferencedNames {
  std::set<std::string> labels;
  std::set<std::string> rel_types;
  std::set<std::string> keys;
};
ReferencedNames collect_referenced_names(const staged::BlockPlan& plan);

// Fills the id maps, the text-equality indexes and the label-group cache of a
// block's context.
Status<EngineError> load_index_meta(Database& db, const staged::BlockPlan& plan, staged::StageContext& ctx);

// A block whose rows come straight from one node pattern's table.
bool single_node_seed(const staged::BlockPlan& plan, bool has_incoming_seed);

// The row limit the base fill of a block's binds table may take: SKIP +
// LIMIT of a RETURN with constant paging, when every filled row becomes one
// result row in order (no ordering, DISTINCT, aggregate, filter, OPTIONAL
// part, write, path or later row expansion). None otherwise.
std::optional<int64_t> base_fill_row_limit(const staged::BlockPlan& plan);
// Cuts the block's UNWIND ranges with constant bounds to their first n values.
void apply_base_fill_row_limit(staged::BlockPlan& plan, int64_t n);

// Top-k hand-off: when `with_block` ends with a plain WITH and `next` only
// returns its rows ordered and limited, the WITH takes over that ordering and
// limit (with extra ordering items where needed). Returns the changed copy,
// or nothing when the pair does not qualify.
std::optional<lower::Block> top_k_handoff(const lower::Block& with_block, const lower::Block& next);

}  // namespace dalq
