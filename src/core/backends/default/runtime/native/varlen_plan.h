// The plan of a variable-length read walked in memory, shared by its
// recognition (varlen.cpp), which writes the plan and the final SELECT over
// the walk's temp table, the walk (varlen_walk.h and its sources), which
// fills that table, and the walk's program (walk_program.cpp), which runs the
// walk as its native step. Only those sources include this.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "types/sqlite_value.h"

namespace dalq {

class StatementPool;
struct WalkLookups;

namespace varlen {

// Kept between runs (see Walk::create_table), so named outside the prefixes
// the temp-object cleanup of every program drops.
constexpr const char* kCountTable = "__dalq_walk_count";
constexpr const char* kEndpointTable = "__dalq_walk_endpoint";
constexpr const char* kProjectedTable = "__dalq_walk_rows";
constexpr const char* kEndsTable = "__dalq_walk_ends";
constexpr const char* kCopiesTable = "__dalq_walk_copies";
constexpr const char* kPathTable = "__dalq_walk_paths";

// One projected-rows table per column shape, so that a table kept between
// runs always has the columns its SELECT reads.
inline std::string projected_table(size_t columns, size_t visible) {
  return fmt::format("{}_{}_{}", kProjectedTable, visible, columns - visible);
}

// Ends: each distinct end node once (RETURN DISTINCT of one end value).
// The copies modes answer an unanchored walk: a value with the number of
// walks that give it, so that the table holds a row per start node (or per
// length), not per walk.
// PathValues: whole walks (the path, its node and relationship lists, its
// length, either end's values), one row per walk.
enum class Mode : uint8_t { Count, EndpointValue, PathLength, Projected, Ends, StartCopies, LengthCopies, PathValues };

// A column of the path-values mode.
struct PathColumn {
  enum class Kind : uint8_t { Path, Length, Nodes, Relationships, Start, End } kind = Kind::Path;
};

// The start nodes: by id, by the value of one property, or (none) every
// node of the start labels.
struct Anchor {
  bool none = false;
  bool by_id = false;
  bool inline_value = false;  // the one value of the node's inline property map
  std::vector<int64_t> ids;
  std::string key;
  std::vector<SqliteValue> values;
};

struct NativeVarlenPlan {
  std::vector<std::string> start_labels, end_labels;
  Anchor anchor;
  uint8_t direction = 1;  // 0 incoming, 1 outgoing, 2 both, in the walk's sense
  std::vector<std::string> types;
  std::vector<std::pair<std::string, SqliteValue>> rel_filters;
  int64_t min_hops = 1, max_hops = 1;
  // Path values of the shortest walks only (shortestPath: 1, one per end;
  // allShortestPaths: 2, every one), found breadth first. No upper bound is
  // the largest max_hops.
  uint8_t shortest = 0;
  Mode mode = Mode::Count;
  // What is read of the end node per match: a property key, or none for the
  // id; the first `visible` are returned, the rest only sort.
  std::vector<std::optional<std::string>> columns;
  size_t visible = 0;
  // Path values: what each column holds (its key, for an end's value, in
  // `columns`); the walk started at the pattern's right node; the far end's
  // property filters.
  std::vector<PathColumn> path_columns;
  bool reversed = false;
  // With ORDER BY and a constant LIMIT, only the first `keep` walks by the
  // ORDER BY keys (column, descending) are rendered and written.
  std::optional<int64_t> keep;
  std::vector<std::pair<size_t, bool>> order;
  std::vector<std::pair<std::string, SqliteValue>> end_filters;
  // Start copies with ORDER BY of their one value and a constant LIMIT: the
  // starts are walked in that order until this many walks are found.
  std::optional<int64_t> starts_until;
  bool starts_descending = false;
  // For a short SKIP + LIMIT, each of those first rows is written on its
  // own, in the order returned; otherwise as (value, copies) and sorted.
  bool rows_in_order = false;
  // The walk writes a node's id where a column holds its property, and the
  // final SELECT reads the property.
  bool ends_by_id = false;
  // Both ends are found by one key each: the same walk started at the other
  // end, with the same result table. A run finds both ends' nodes and walks
  // from the end with fewer relationships in the walk's direction (this
  // plan's end on a tie); the other end's nodes are then the walk's ends.
  std::shared_ptr<const NativeVarlenPlan> other_end;
  // The variables of the start and far ends as written (EXPLAIN names them).
  std::string start_var, end_var;
  // The places among the statement's property maps (in the order the
  // program cache walks them) of the start node's, the far node's and the
  // relationship's maps, -1 for none: a call's parameter is placed there
  // when keys repeat.
  int start_map = -1, end_map = -1, rel_map = -1;
};

// The program of a walk: the walk as its native step, then `sql` over the
// table the walk filled, `columns` wide.
CompiledStatement native_program(std::shared_ptr<const NativeVarlenPlan> plan, std::string sql, size_t columns,
                                 std::shared_ptr<StatementPool> pool);

// The statements a walk program keeps between its runs (varlen_walk.h).
struct WalkStatements;
std::shared_ptr<WalkStatements> make_walk_statements();

// One walk over `plan`, filling the walk's table and announcing it to the
// SELECT that reads it; a failed walk leaves none of `kept` part way.
// `lookups` (may be null) keeps what the walk reads of the dictionaries.
Status<std::string> walk_once(sqlite3* db, const NativeVarlenPlan& plan, const std::shared_ptr<StatementPool>& pool,
                              WalkLookups* lookups, WalkStatements& kept);

// The end a run of `plan` starts at and why, as EXPLAIN shows it (the
// probes of a plan with two anchored ends are made, nothing is walked).
Result<std::string, std::string> walk_start_note(sqlite3* db, const NativeVarlenPlan& plan,
                                                 const std::shared_ptr<StatementPool>& pool, WalkStatements& kept);

}  // namespace varlen

}  // namespace dalq
