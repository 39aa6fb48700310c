// The baselines of the commit-history benchmark: the graph in the plain
// layout of dalq_bench_plain.h (node ids: the commits 1 .. C in the order
// they were made, then the persons, then the files), and the SQL of the read
// shapes as a SQLite expert writes them for that layout.
#pragma once

#include <optional>
#include <string>

#include "dalq_bench_commits_graph.h"
#include "dalq_bench_outcome.h"
#include "dalq_bench_plain.h"

namespace dalq_bench {

// Loads every node, property and relationship in one transaction: PARENT
// (with n, 1 or 2: the parent's place), AUTHORED_BY and TOUCHES.
Outcome load_commit_graph(PlainGraph& plain, const CommitGraph& g);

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
