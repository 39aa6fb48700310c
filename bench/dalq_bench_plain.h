// The hand-written SQL baselines' plain layout: node(id, label),
// edge(src, dst, type) with an index for each way a walk reads it,
// property(node_id, key, value) keyed by node and key with an index by key
// and value, and edge_property; every statement prepared once and run with
// bound arguments. The generated graphs load into it (their own files).
#pragma once

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dalq_bench_outcome.h"

namespace dalq_bench {

// Appends the current row of `st` to `out` in the form the engine's rows are
// rendered in (null, integers, floats with 17 digits, texts as they are).
void append_sqlite_row(sqlite3_stmt* st, Outcome& out);

// A statement prepared for one function's use and finalized after it.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr); }
  ~Stmt() { sqlite3_finalize(st); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Steps to the end and resets; whether it ran to its end.
  bool done() {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }
};

Outcome sqlite_failure(sqlite3* db);
Outcome exec_on(sqlite3* db, const char* sql);
void bind_text(sqlite3_stmt* st, int i, const std::string& s);

// Runs `count` rows of work in transactions of `batch` rows; `row` returns
// false on a failure (the transaction is rolled back, SQLite's message kept).
Outcome in_batches(sqlite3* db, size_t count, size_t batch, const std::function<bool(size_t)>& row);

// The nodes a walk of 1 .. k relationships of `type` reaches from the node
// of `label` whose `key` is ?1 (k none: any length), along the
// relationships (`along`) or against them, by a recursive CTE over (node,
// depth) with UNION, each pair once (over the node alone without a bound),
// as a SQLite expert writes reachability; with `far_label` each is of that
// label. The SELECT returns their count, or with `far_key` the distinct
// values of that key.
struct PlainReach {
  const char* type;
  const char* label;
  const char* key;
  bool along = true;
  std::optional<int> k;
  bool far_label = true;
  const char* far_key = nullptr;
};
std::string plain_reach_sql(const PlainReach& r);

class PlainGraph {
 public:
  PlainGraph() = default;
  PlainGraph(const PlainGraph&) = delete;
  PlainGraph& operator=(const PlainGraph&) = delete;
  ~PlainGraph();

  // Opens `path`, creating the tables when `create`; "" or the message.
  std::string open(const std::string& path, bool create);
  void close();
  sqlite3* conn() const { return db_; }

  // Runs `sql` (prepared on first use and kept) with texts bound as ?1, ?2,
  // ..., appending its rows to `out`.
  Outcome run(const std::string& sql, const std::vector<std::string>& args, Outcome& out);
  Outcome run(const std::string& sql, const std::vector<std::string>& args = {});
  Outcome exec(const char* sql);

 private:
  sqlite3_stmt* prepared(const std::string& sql);
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace dalq_bench
