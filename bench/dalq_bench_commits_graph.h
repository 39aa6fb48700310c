// The graph of the commit-history benchmark, shaped like a source
// repository's history: Commit nodes (sha, time, subject, is_merge) in a deep
// DAG of PARENT relationships (long first-parent chains on a main line and
// short-lived branches, a merge every few commits whose second parent is a
// branch's head or a commit reaching back), Person nodes (name, email) that
// commits are AUTHORED_BY, and File nodes (path) that commits TOUCH, with a
// power-law popularity. Deterministic from a seed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dalq_bench {

struct CommitGraph {
  // Commits in the order they were made: a parent is always an earlier commit.
  std::vector<std::string> shas;  // 40 hexadecimal digits, unique
  std::vector<int64_t> times;     // seconds since the epoch, increasing
  std::vector<std::string> subjects;  // "area: words"
  // The first parent (-1 for the root) and the second (-1 unless a merge).
  std::vector<int32_t> first_parent, second_parent;
  // The head of the main line (the newest commit on it).
  uint32_t main_head = 0;

  // Persons: the last `idle_people` have authored nothing.
  std::vector<std::string> person_names, person_emails;
  uint32_t idle_people = 0;
  std::vector<uint32_t> author_of;  // per commit, an index into the persons

  std::vector<std::string> file_paths;
  std::vector<std::pair<uint32_t, uint32_t>> touches;  // (commit, file)

  uint32_t commits() const { return static_cast<uint32_t>(shas.size()); }
  bool is_merge(uint32_t c) const { return second_parent[c] >= 0; }
  uint64_t parent_count() const;
};

CommitGraph make_commit_graph(uint32_t commits, uint64_t seed);

}  // namespace dalq_bench
