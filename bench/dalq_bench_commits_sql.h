// The baselines of the commit-history benchmark: the graph in the plain
// layout of dalq_bench_plain.h (node ids: the commits 1 .. C in the order
// they were made, then the persons, then the files), and the SQL of the read
// shapes as a SQLite expert writes them for that layout.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "dalq_bench_commits_graph.h"
#include "dalq_bench_outcome.h"
#include "dalq_bench_plain.h"

namespace dalq_bench {

// Loads every node, property and relationship in one transaction: PARENT
// (with n, 1 or 2: the parent's place), AUTHORED_BY and TOUCHES.
Outcome load_commit_graph(PlainGraph& plain, const CommitGraph& g);

// What a load wrote on the plain layout, as the engine's check counts it:
// commits and their values, persons and theirs, files and theirs,
// relationships and their `n` values.
extern const char* const kCommitSqlLoadCheck;

// Empties a copy of the engine's file after its load (open on `db`) of its
// nodes and relationships and drops the indexes CREATE INDEX made, whose
// SQL it keeps in `indexes`: the dictionaries stay.
Outcome empty_engine_file(sqlite3* db, std::vector<std::string>& indexes);

// Writes the whole graph into such a copy as an expert who knows the
// engine's layout would: the label groups, key ids and types looked up once;
// per label, in one transaction, the rows handed over through one prepared
// INSERT into a temporary table, one INSERT of the node rows, then one
// INSERT of the property rows per key; the indexes made again; then per
// relationship type, in one transaction, the rows handed over the same way,
// both ends found by key in one INSERT ... SELECT through the key's index,
// then the relationship rows and their `n` rows each in one statement. The
// engine's graph-shape statistics are not kept, which makes it the stricter
// baseline.
Outcome load_commit_graph_on_engine_layout(sqlite3* db, const CommitGraph& g, const std::vector<std::string>& indexes);

// The engine's check (see kCommitSqlLoadCheck) on its layout.
Outcome commit_load_check_on_engine_layout(sqlite3* db);

// Which way a walk over PARENT goes: to the ancestors (along the
// relationships) or to the descendants (against them).
enum class Along { Ancestors, Descendants };

// The commits a walk of 1 .. k PARENT relationships reaches from the commit
// whose sha is ?1 (k none: any length), by a recursive CTE over (node,
// depth) with UNION, each pair once (over the node alone without a bound);
// `far_label` tests the Commit label of each. `shas`: their distinct shas,
// else their count.
std::string sql_reach(Along along, std::optional<int> k, bool far_label, bool shas);

// Whether the commit whose sha is ?2 is an ancestor of the one whose sha is
// ?1 (0 or 1).
extern const char* const kCommitSqlIsAncestor;

}  // namespace dalq_bench
