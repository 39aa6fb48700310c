// Variable-length reads walked in memory: a read whose one MATCH is a
// variable-length relationship between two nodes, one of them anchored by an
// id or a property value, runs as a native step that walks breadth-first
// from the anchored nodes, probing the relationship index per node it
// reaches, and writes what the RETURN asks (a count, an end-node value or
// columns, the distinct end nodes, a path length) into a temp table that the
// final SELECT reads. Unanchored, a walk from every node of the left node's
// labels answers that node's value or the walk's length, as a value and its
// number of walks. Whole walks (paths, their node and relationship lists)
// are rendered per match, up to 64 hops. Recognition declines (none) for
// every other shape.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "ql/analyzer/analyzed_tree.h"

namespace dalq {

class StatementPool;
struct DataStamp;

// A statement whose MATCH asks for shortest paths (shortestPath(...),
// allShortestPaths(...)): the breadth-first search's program, or none and
// the refusal of a form it does not answer. None for any other statement.
struct ShortestRead {
  std::optional<CompiledStatement> program;
  std::string refusal;
};
std::optional<ShortestRead> shortest_path_read(const ClauseList& clauses, std::shared_ptr<StatementPool> pool);
// The message refusing `asked` ("shortestPath(...)") where it is not searched.
std::string shortest_path_refusal(std::string_view asked);

// `pool` (may be null) lends the walk's statements between runs.
std::optional<CompiledStatement> run_native_varlen_read(const ClauseList& clauses,
                                                       std::shared_ptr<StatementPool> pool);

// A walk program made again for other values of the properties its pattern
// wrote in property maps: `keys` names them (the anchor's key, the far end's
// keys, the relationship's keys, a key once per place it is written), and
// `run` runs the walk on a connection for (index into `keys`, stored value)
// pairs; the others keep the values the program was compiled with. The
// caller gives the database's stamp it read in the transaction the walk runs
// in (a data version of -1: none read, the walk reads it).
struct WalkRemaker {
  std::vector<std::string> keys;
  // Beside each key, the same key named by its property map's place in the
  // statement ("#1.name": the second map), for patterns whose keys repeat;
  // empty when a place is unknown.
  std::vector<std::string> placed_keys;
  std::function<Status<std::string>(sqlite3*, const std::vector<std::pair<size_t, SqliteValue>>&, const DataStamp&)>
      run;
};

// The remaker of a program run_native_varlen_read made, or none for any
// other program.
std::optional<WalkRemaker> walk_remaker(const Program& program);

// Rows the walks have written to their temp tables on this connection so
// far: they change nothing a compiled program depends on.
int64_t walk_table_changes(sqlite3* db);

}  // namespace dalq
