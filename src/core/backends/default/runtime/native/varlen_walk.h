// The walk of a variable-length read in memory, in three files: the walk
// itself (varlen_walk.cpp: breadth and depth first, shortest walks, the
// plans with two anchored ends), the statements it reads the graph through
// (varlen_walk_sql.cpp: names, starts, relationships, properties), and the
// result table with the rows it writes there (varlen_walk_rows.cpp: counts,
// ends, path values, the kept walks of an ORDER BY ... LIMIT). Only those
// files include this.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/native/entity_json.h"
#include "core/backends/default/runtime/native/varlen_plan.h"
#include "core/chosen_tables.h"
#include "core/sqlite_handle.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq::varlen {

// A statement a walk program keeps between its runs, with its text.
struct KeptStatement {
  std::string sql;
  SqliteStatement st;
};

// What the names of a plan stand for in the database: label groups,
// dictionary ids, and what follows from them. The same for every plan made
// from one program (calls change values, never names).
struct WalkNames {
  bool can_match = true, can_match_walks = true;
  std::optional<std::unordered_set<int64_t>> start_groups, end_groups;
  std::optional<int64_t> anchor_key;
  std::vector<int64_t> rel_filter_keys;
  std::vector<std::optional<int64_t>> column_keys;
  std::vector<std::optional<int64_t>> end_filter_keys;
  // Walks only counted, of any end: the last hop is counted, not read.
  bool count_last_hop = false;
  // The start label check of the anchor's statements, made on first use.
  std::optional<std::string> anchor_groups;
};

// The statements of a walk program, kept between its runs: a program is
// made for one connection and runs one step at a time, so a run finds the
// last run's statements prepared, without asking the connection's pool.
struct WalkStatements {
  KeptStatement node_group, node_prop, edge_prop, out, in, out_count, in_count, insert, batch;
  std::unordered_map<std::string, SqliteStatement> misc;
  // The per-node probe texts, made for these relationship type ids.
  std::optional<std::vector<int64_t>> type_ids;
  std::string out_sql, in_sql, out_count_sql, in_count_sql, out_capped_sql, in_capped_sql;
  // The walk from the other end of a plan with two anchored ends.
  std::shared_ptr<WalkStatements> other_end;
  // The texts of the pages of ordered starts, made for these start groups.
  bool page_texts_made = false;
  std::optional<std::vector<int64_t>> page_groups;
  std::string keyless_page_sql, numeric_page_sql;
  // The result table (one) and the text that creates it.
  std::vector<std::string> tables;
  std::string create_sql;
  // What the names stood for in the last run, while the connection's
  // lookups they came from still hold (their epoch).
  std::optional<WalkNames> names;
  uint64_t names_epoch = 0;

  // After a failed run, so that no statement is left part way.
  void reset_all() {
    for (KeptStatement* k : {&node_group, &node_prop, &edge_prop, &out, &in, &out_count, &in_count, &insert, &batch})
      if (k->st) sqlite3_reset(k->st.get());
    for (auto& entry : misc)
      if (entry.second) sqlite3_reset(entry.second.get());
  }
};

// One run of a walk program: its statements kept in a WalkStatements, what
// it holds of the graph dropped with it.
class Walk {
 public:
  // `lookups` (may be null) keeps what the run reads of the dictionaries.
  Walk(sqlite3* db, const NativeVarlenPlan& plan, std::shared_ptr<StatementPool> pool, WalkLookups* lookups,
       WalkStatements& statements)
      : db_(db), plan_(plan), lookups_(lookups), kept_(statements), pool_(std::move(pool)) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The table this run filled, for the result SELECT that reads it.
  void announce() { announce_result_tables(db_, chosen_); }

  // The nodes an anchored walk starts from (its labels checked), none when
  // a name of the plan is unknown.
  Result<std::vector<int64_t>, std::string> anchored_starts();

  // The relationships `nodes` have in the walk's direction, counted up to
  // `cap` (a count of `cap` means at least that many): a probe of the
  // relationship index per node, read no further than the cap.
  Result<int64_t, std::string> capped_degree(const std::vector<int64_t>& nodes, int64_t cap);

  // `starts` (none: found by the plan) and, when given, `ends`: the nodes a
  // walk may end at, in place of the far end's labels and filters.
  // `back`, with the ends given: the same pattern walked from the ends,
  // for shortest walks searched from both ends at once.
  Status<std::string> run(const std::vector<int64_t>* given_starts = nullptr,
                          const std::unordered_set<int64_t>* given_ends = nullptr, Walk* back = nullptr);

 private:
  // A node's relationships in links_ (relationship id, neighbour id).
  struct Span {
    uint32_t begin = 0, end = 0;
  };
  struct State {
    int64_t node, rel;
    int32_t parent, depth;
  };

  // Unanchored starts ordered by one key, read page by page: the nodes that
  // hold a number from the numeric index in its order, and the nodes without
  // the key (nulls sort after numbers ascending, before them descending).
  // Taken only when the key holds nothing but numbers within 2^53 (one probe
  // each of the text index, the index of other values and the numeric
  // index's two ends), so that the index order is the language's order.
  struct StartPages {
    bool keyless = false;  // reading the nodes without the key
    bool done = false;
    int64_t offset = 0, size = 64;
  };

  // A node the search reached: at its distance from the start, by the
  // relationships (from nodes one nearer, by their place in reached_) that
  // reach it there; only the first of them for shortestPath.
  struct Reached {
    int64_t node;
    int64_t depth;
    std::vector<std::pair<uint32_t, int64_t>> preds;
  };

  // One side of the search from both ends: the nodes it reached (as
  // shortest_from keeps them), by id, and its last depth.
  struct Side {
    Walk& walk;
    std::vector<Reached> reached;
    std::unordered_map<int64_t, uint32_t> index;
    std::vector<uint32_t> frontier;
    int64_t depth;

    void start(int64_t node);
    Status<std::string> expand(bool all, uint32_t& work);
  };

  // A shortest walk from a side's end to a node it reached: the nodes from
  // that node back to the end, and the relationships between them.
  struct Half {
    std::vector<int64_t> nodes, rels;
  };

  // A walk kept for the ORDER BY ... LIMIT: its sort keys and discovery
  // number, and its nodes and relationships.
  struct Kept {
    std::vector<std::string> keys;
    int64_t seq = 0;
    std::vector<int64_t> nodes, rels;
  };

  // ---- the walk (varlen_walk.cpp) ----
  bool counts_only() const;
  Status<std::string> count_depth_first(std::vector<State>& path, int64_t enough);
  int64_t taken_from(const std::vector<State>& states, size_t i) const;
  Status<std::string> shortest_from(int64_t s);
  Status<std::string> shortest_between(int64_t s, int64_t t, Walk& back);
  static void halves(const std::vector<Reached>& reached, uint32_t i, std::vector<Half>& out);
  Status<std::string> write_shortest(uint32_t iw);
  Status<std::string> write_trail();

  // ---- the statements it reads the graph through (varlen_walk_sql.cpp) ----
  Err<std::string> fail();
  Status<std::string> prepare(KeptStatement& k, const std::string& sql);
  Result<sqlite3_stmt*, std::string> statement(const std::string& sql);
  Status<std::string> step_done(KeptStatement& k);
  Result<sqlite3_stmt*, std::string> probe(KeptStatement& k, const std::string& sql, bool& ready);
  Result<std::optional<int64_t>, std::string> dict_id(const char* sql, const std::string& name,
                                                      std::unordered_map<std::string, std::optional<int64_t>>* kept);
  Result<std::optional<int64_t>, std::string> key_id(const std::string& name);
  Status<std::string> groups_of(const std::string& label, std::vector<int64_t>& out);
  Result<std::optional<std::unordered_set<int64_t>>, std::string> label_groups(const std::vector<std::string>& labels);
  Status<std::string> resolve();
  Status<std::string> resolve_names();
  Result<std::optional<int64_t>, std::string> node_group(int64_t id);
  Status<std::string> numbers_only_here();
  Result<std::optional<StartPages>, std::string> numeric_start_pages();
  Status<std::string> next_start_page(StartPages& p, std::vector<int64_t>& out, std::vector<SqliteValue>& values);
  Status<std::string> start_nodes(std::vector<int64_t>& out);
  Result<bool, std::string> end_passes(int64_t id);
  Result<Span, std::string> adjacency(int64_t node);
  Result<int64_t, std::string> degree(int64_t node);
  Result<SqliteValue, std::string> column_value(int64_t node, size_t c);
  Result<const std::vector<SqliteValue>*, std::string> node_row(int64_t node);

  // ---- the result table and its rows (varlen_walk_rows.cpp) ----
  Status<std::string> create_table();
  void table_text(std::vector<std::string>& tables, std::string& create) const;
  Status<std::string> report(int64_t node, int32_t depth);
  void report_many(int32_t depth, int64_t n);
  Status<std::string> write_ends();
  Status<std::string> insert_copies(const SqliteValue& value, int64_t copies);
  Status<std::string> report_path(const std::vector<State>& states, int32_t parent, int64_t rel, int64_t node);
  Status<std::string> report_listed(int64_t s, int64_t t);
  bool lists_needed();
  Status<std::string> write_listed_row();
  bool longer_than_kept(int64_t length) const;
  bool before(const Kept& a, const Kept& b) const;
  Status<std::string> keep_best();
  Status<std::string> write_kept();
  static Result<const std::string*, std::string> rendered(Result<const std::string*, std::string> r);
  Status<std::string> write_path_row(int64_t start, int64_t end, int64_t length);

  // Result rows are written a batch at a time: one INSERT of a VALUES list
  // of kBatch rows cut by LIMIT to the rows held, so that a row costs its
  // binds rather than a statement run. Rows keep their order (row_id).
  static constexpr int kBatch = 32;
  Result<int, std::string> batch_row();
  bool kept_batch_table_ok() const;
  Status<std::string> batch_row_done();
  Status<std::string> flush_batch();

  sqlite3* db_;
  const NativeVarlenPlan& plan_;
  WalkLookups* lookups_;
  WalkStatements& kept_;
  bool numbers_only_ = false;
  bool page_texts_checked_ = false;
  bool resolved_ = false;
  std::string table_;     // the result table of this run
  ChosenTables chosen_;  // its name as the SELECT writes it, and the suffix
  // What the plan's names stand for in this run: the program's copy while
  // the connection's lookups hold, else this run's own.
  WalkNames own_names_;
  WalkNames* names_ = &own_names_;
  KeptStatement &node_group_ = kept_.node_group, &node_prop_ = kept_.node_prop, &edge_prop_ = kept_.edge_prop,
                &out_ = kept_.out, &in_ = kept_.in, &insert_ = kept_.insert, &batch_ = kept_.batch,
                &out_count_ = kept_.out_count, &in_count_ = kept_.in_count;
  bool batch_ready_ = false;  // batch_ readied in this run
  std::string copies_sql_;
  int batch_rows_ = 0;  // rows bound in batch_, not written yet
  size_t batch_columns_ = 0;
  std::shared_ptr<StatementPool> pool_;
  std::unordered_map<int64_t, Span> adjacency_;
  std::vector<std::pair<int64_t, int64_t>> links_;
  bool out_ready_ = false, in_ready_ = false, out_count_ready_ = false, in_count_ready_ = false;
  const std::unordered_set<int64_t>* given_ends_ = nullptr;
  std::unordered_map<int64_t, bool> end_ok_;
  std::unordered_map<int64_t, std::vector<SqliteValue>> rows_;
  // The ends reached (Ends mode), duplicates dropped whenever they would
  // double the distinct ones held.
  std::vector<int64_t> ends_;
  size_t ends_distinct_ = 0;
  std::vector<int64_t> nodes_, rels_;  // the match being written
  std::optional<bool> lists_needed_;
  // The shortest walks' search: the nodes reached, by id; the walk being
  // written (node place, next predecessor) and its states.
  std::vector<Reached> reached_;
  std::unordered_map<int64_t, uint32_t> reached_index_;
  std::vector<std::pair<uint32_t, size_t>> trail_;
  std::vector<State> chain_;
  std::vector<Half> fwd_halves_, bwd_halves_;
  std::vector<Kept> best_;             // a heap, the last kept walk on top
  int64_t seq_ = 0;
  std::string blob_;
  EntityJsonCache json_{pool_};  // after pool_: the renderer's queries go back to it
  std::vector<int64_t> by_length_;
  int64_t total_ = 0;
};

}  // namespace dalq::varlen
