#include "core/backends/default/runtime/native/varlen.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/native/entity_json.h"
#include "core/backends/default/runtime/native/varlen_plan.h"
#include "core/backends/default/schema.h"
#include "core/chosen_tables.h"
#include "core/connection_state.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "core/stop_control.h"
#include "types/render.h"
#include "types/sort_key.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq {

using namespace varlen;

namespace {

// ---- the walk ----

// The LIMIT of a kept statement whose count is bound anew on each run, as
// an expression: SQLite (from 3.53 at least; 3.40 did not) takes a bare
// parameter in LIMIT as a constant of the plan, and a statement whose such
// parameter is bound again or cleared is prepared anew on its next step
// (two fifths of a short walk's instructions, for the VALUES batch).
constexpr const char* kBoundCount2 = "CAST(?2 AS INTEGER)";

// Cypher equality of a stored value and a literal: numbers across integer
// and real, texts and blobs byte for byte, NULL equal to nothing.
bool stored_equals(const SqliteValueRef& stored, const SqliteValue& lit) {
  const auto numeric = [](SqliteKind k) { return k == SqliteKind::Integer || k == SqliteKind::Real; };
  if (numeric(stored.kind) && numeric(lit.kind)) {
    if (stored.kind == SqliteKind::Integer && lit.kind == SqliteKind::Integer) return stored.i == lit.i;
    const long double a = stored.kind == SqliteKind::Integer ? static_cast<long double>(stored.i) : stored.f;
    const long double b = lit.kind == SqliteKind::Integer ? static_cast<long double>(lit.i) : lit.f;
    return a == b;
  }
  if (stored.kind != lit.kind || stored.kind == SqliteKind::Null) return false;
  if (stored.kind != SqliteKind::Text && stored.kind != SqliteKind::Blob) return false;
  return stored.view() == std::string_view(lit.bytes);
}

}  // namespace

namespace varlen {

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

}  // namespace varlen

namespace {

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
  Result<std::vector<int64_t>, std::string> anchored_starts() {
    DALQ_TRY(resolve());
    std::vector<int64_t> out;
    if (names_->can_match) DALQ_TRY(start_nodes(out));
    return out;
  }

  // The relationships `nodes` have in the walk's direction, counted up to
  // `cap` (a count of `cap` means at least that many): a probe of the
  // relationship index per node, read no further than the cap.
  Result<int64_t, std::string> capped_degree(const std::vector<int64_t>& nodes, int64_t cap) {
    DALQ_TRY(resolve());
    if (!names_->can_match_walks) return int64_t{0};
    int64_t n = 0;
    const auto count = [&](const std::string& sql, int64_t node) -> Status<std::string> {
      sqlite3_stmt* st = DALQ_TRY(statement(sql));
      sqlite3_bind_int64(st, 1, node);
      sqlite3_bind_int64(st, 2, cap - n);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) n += sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
      if (rc != SQLITE_ROW) return fail();
      return Unit{};
    };
    for (const int64_t node : nodes) {
      if (plan_.direction != 0 && n < cap) DALQ_TRY(count(kept_.out_capped_sql, node));
      if (plan_.direction != 1 && n < cap) DALQ_TRY(count(kept_.in_capped_sql, node));
      if (n >= cap) break;
    }
    return n;
  }

  // `starts` (none: found by the plan) and, when given, `ends`: the nodes a
  // walk may end at, in place of the far end's labels and filters.
  // `back`, with the ends given: the same pattern walked from the ends,
  // for shortest walks searched from both ends at once.
  Status<std::string> run(const std::vector<int64_t>* given_starts = nullptr,
                          const std::unordered_set<int64_t>* given_ends = nullptr, Walk* back = nullptr) {
    DALQ_TRY(create_table());
    DALQ_TRY(resolve());
    if (back) DALQ_TRY(back->resolve());
    given_ends_ = given_ends;
    std::vector<int64_t> starts;
    // Starts in the order of a value that holds only numbers are read from
    // the numeric index a page at a time, so the walk stops after the first
    // rows without ordering every start. The page gives each start's value
    // too (null for the nodes without the key), so no start is read again.
    std::optional<StartPages> pages;
    std::vector<SqliteValue> start_values;
    if (given_starts) {
      starts = *given_starts;
    } else if (names_->can_match) {
      pages = DALQ_TRY(numeric_start_pages());
      if (pages) DALQ_TRY(next_start_page(*pages, starts, start_values));
      else DALQ_TRY(start_nodes(starts));
    }
    // Parent links instead of path copies: a state is its node, the
    // relationship that reached it and the state before, so memory grows
    // with the states, never with their length times their number. One
    // start's walks are done before the next start's begin, so the states
    // held are those of one start only.
    std::vector<State> states;
    const bool paths = plan_.mode == Mode::PathValues;
    // Starts walked in the order of their value: every walk of a start is
    // a row of that value, so once the rows wanted are found no more of the
    // start's walks are needed.
    const int64_t enough =
        plan_.mode == Mode::StartCopies && plan_.starts_until ? *plan_.starts_until : std::numeric_limits<int64_t>::max();
    for (size_t at = 0; at < starts.size(); ++at) {
      const int64_t s = starts[at];
      const int64_t before = total_;
      if (plan_.min_hops == 0 && DALQ_TRY(end_passes(s))) {
        if (paths) DALQ_TRY(report_path(states, -1, 0, s));
        else DALQ_TRY(report(s, 0));
      }
      states.clear();
      states.push_back(State{s, 0, -1, 0});
      // Walks that are only counted go depth first: what is held is the
      // walk under way, never the walks of a whole depth.
      if (counts_only() && plan_.max_hops > 0) DALQ_TRY(count_depth_first(states, enough));
      if (plan_.shortest != 0 && back && given_ends_) {
        for (const int64_t t : *given_ends_) DALQ_TRY(shortest_between(s, t, *back));
      } else if (plan_.shortest != 0) {
        DALQ_TRY(shortest_from(s));
      }
      // The work since the last look at whether the call must stop: one
      // per state, one per relationship it read.
      uint32_t work = 1;
      for (size_t i = 0; i < states.size() && plan_.shortest == 0 && !counts_only() && plan_.max_hops > 0 &&
                         total_ < enough;
           ++i) {
        DALQ_TRY(check_stop(work));
        work = 1;
        const State st = states[i];
        if (st.depth >= plan_.max_hops) continue;
        // States come in the order of their depth: once every walk from
        // here on would be longer than the kept ones, this start is done.
        if (paths && longer_than_kept(st.depth + 1)) break;
        // The last hop of a walk that is only counted: the node's
        // relationships less those the walk already took from it, counted
        // by the index, none read.
        if (names_->count_last_hop && st.depth + 1 == plan_.max_hops && !adjacency_.contains(st.node)) {
          const int64_t n = DALQ_TRY(degree(st.node)) - taken_from(states, i);
          if (n > 0) report_many(st.depth + 1, n);
          continue;
        }
        const Span adj = DALQ_TRY(adjacency(st.node));
        work += adj.end - adj.begin;
        count_progress_rows(adj.end - adj.begin);
        for (uint32_t k = adj.begin; k < adj.end; ++k) {
          const auto [rel, next] = links_[k];
          bool used = false;
          for (int32_t j = static_cast<int32_t>(i); j >= 0 && states[static_cast<size_t>(j)].depth > 0 && !used;
               j = states[static_cast<size_t>(j)].parent)
            used = states[static_cast<size_t>(j)].rel == rel;
          if (used) continue;
          const int32_t d = st.depth + 1;
          if (d >= plan_.min_hops && DALQ_TRY(end_passes(next))) {
            if (paths) DALQ_TRY(report_path(states, static_cast<int32_t>(i), rel, next));
            else DALQ_TRY(report(next, d));
          }
          if (d < plan_.max_hops) states.push_back(State{next, rel, static_cast<int32_t>(i), d});
        }
      }
      if (plan_.mode == Mode::StartCopies && total_ > before) {
        const SqliteValue& value = pages ? start_values[at] : DALQ_TRY(node_row(s))->front();
        // Read in the order of the value up to SKIP + LIMIT rows, copies
        // past those are never returned: each is a row of its own, in the
        // order the final SELECT returns them.
        if (plan_.rows_in_order) {
          for (int64_t k = before; k < std::min(total_, *plan_.starts_until); ++k) {
            const int at = DALQ_TRY(batch_row());
            bind_sqlite_value(batch_.st.get(), at, value.as_ref());
            DALQ_TRY(batch_row_done());
          }
        } else {
          DALQ_TRY(insert_copies(value, total_ - before));
        }
      }
      // Every later start sorts at or after this one, and a row is its
      // start's value alone: the first rows are known.
      if (plan_.starts_until && total_ >= *plan_.starts_until) break;
      if (pages && at + 1 == starts.size()) DALQ_TRY(next_start_page(*pages, starts, start_values));
    }
    if (plan_.mode == Mode::Count) {
      DALQ_TRY(prepare(insert_, fmt::format("INSERT INTO temp.{0}(total) VALUES (?1)", table_)));
      sqlite3_bind_int64(insert_.st.get(), 1, total_);
      DALQ_TRY(step_done(insert_));
    }
    if (plan_.keep) DALQ_TRY(write_kept());
    if (plan_.mode == Mode::Ends) DALQ_TRY(write_ends());
    DALQ_TRY(flush_batch());
    if (plan_.mode == Mode::LengthCopies)
      for (size_t d = 0; d < by_length_.size(); ++d)
        if (by_length_[d] > 0) DALQ_TRY(insert_copies(SqliteValue::integer(static_cast<int64_t>(d)), by_length_[d]));
    return Unit{};
  }

 private:
  // A node's relationships in links_ (relationship id, neighbour id).
  struct Span {
    uint32_t begin = 0, end = 0;
  };
  struct State {
    int64_t node, rel;
    int32_t parent, depth;
  };

  Err<std::string> fail() { return make_err(sqlite_errmsg(db_)); }

  // Readies the statement of a slot for a text: the one kept when it was
  // prepared for that text (reset and unbound), else one of the pool's or a
  // new one, the slot's former statement going back to the pool.
  Status<std::string> prepare(KeptStatement& k, const std::string& sql) {
    if (k.st && k.sql == sql) {
      sqlite3_reset(k.st.get());
      sqlite3_clear_bindings(k.st.get());
      return Unit{};
    }
    if (k.st && pool_) pool_->give_back(k.sql, std::move(k.st));
    k.st.reset();
    if (pool_) k.st = pool_->take(sql);
    if (!k.st) {
      auto p = prepare_statement_sql(db_, sql);
      if (!p.ok()) return make_err(std::move(p).error());
      k.st = std::move(p).value();
    }
    k.sql = sql;
    return Unit{};
  }

  // A statement used a few times per walk, by its text.
  Result<sqlite3_stmt*, std::string> statement(const std::string& sql) {
    auto& misc = kept_.misc;
    // Texts that name label groups change with the graph: a program keeps
    // a few, not all it ever ran.
    if (misc.size() >= 32 && !misc.contains(sql)) {
      for (auto& entry : misc)
        if (entry.second && pool_) pool_->give_back(entry.first, std::move(entry.second));
      misc.clear();
    }
    auto [it, fresh] = misc.try_emplace(sql);
    if (!fresh) {
      sqlite3_reset(it->second.get());
      sqlite3_clear_bindings(it->second.get());
      return it->second.get();
    }
    if (pool_) it->second = pool_->take(sql);
    if (!it->second) {
      auto p = prepare_statement_sql(db_, sql);
      if (!p.ok()) {
        misc.erase(it);
        return make_err(std::move(p).error());
      }
      it->second = std::move(p).value();
    }
    return it->second.get();
  }

  Status<std::string> step_done(KeptStatement& k) {
    SqliteStatement& st = k.st;
    const int rc = sqlite3_step(st.get());
    sqlite3_reset(st.get());
    if (rc != SQLITE_DONE) return fail();
    return Unit{};
  }

  // The result table is kept between runs and emptied, not dropped and
  // created again: a schema change would make SQLite prepare the result
  // SELECT (and every other statement of the connection) anew on each run.
  // A table that an open result still reads is left alone: the run fills
  // one of the same columns under another name (core/chosen_tables.h).
  Status<std::string> create_table() {
    if (kept_.tables.empty()) table_text(kept_.tables, kept_.create_sql);
    chosen_.tables = kept_.tables;
    auto ready = ready_result_tables(db_, chosen_.tables, kept_.create_sql);
    if (!ready.ok()) return make_err(std::move(ready).error());
    chosen_.suffix = std::move(ready).value();
    table_ = chosen_.tables.front() + chosen_.suffix;
    return Unit{};
  }

  // The result table of the plan's mode and the text that creates it (the
  // same for every run of the program).
  void table_text(std::vector<std::string>& tables, std::string& create) const {
    std::string table, columns;
    switch (plan_.mode) {
      case Mode::Count:
        table = kCountTable;
        columns = "total INTEGER NOT NULL";
        break;
      case Mode::EndpointValue:
      case Mode::PathLength:
        table = kEndpointTable;
        columns = "row_id INTEGER PRIMARY KEY, value";
        break;
      case Mode::Ends:
        // Each end is written once, in id order: rows are appended.
        table = kEndsTable;
        columns = "node_id INTEGER PRIMARY KEY";
        break;
      case Mode::StartCopies:
      case Mode::LengthCopies:
        // The first rows of starts walked in order are rows of their own.
        if (plan_.rows_in_order) {
          table = kEndpointTable;
          columns = "row_id INTEGER PRIMARY KEY, value";
          break;
        }
        table = kCopiesTable;
        columns = "value, copies INTEGER NOT NULL";
        break;
      case Mode::PathValues:
      case Mode::Projected: {
        table = plan_.mode == Mode::Projected
                    ? projected_table(plan_.columns.size(), plan_.visible)
                    : fmt::format("{}_{}_{}", kPathTable, plan_.visible, plan_.columns.size() - plan_.visible);
        std::vector<std::string> cols;
        for (size_t i = 0; i < plan_.columns.size(); ++i)
          cols.push_back(i < plan_.visible ? fmt::format("c{0}", i) : fmt::format("h{0}", i - plan_.visible));
        columns = fmt::format("row_id INTEGER PRIMARY KEY, {}", fmt::join(cols, ", "));
        break;
      }
    }
    create = fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0}({1});", table, columns);
    tables.assign(1, std::move(table));
  }

  // Dictionary ids; a name the database has never held matches nothing.
  // `kept` (may be null) is the connection's copy of the dictionary.
  Result<std::optional<int64_t>, std::string> dict_id(const char* sql, const std::string& name,
                                                      std::unordered_map<std::string, std::optional<int64_t>>* kept) {
    if (kept)
      if (auto it = kept->find(name); it != kept->end()) return it->second;
    sqlite3_stmt* st = DALQ_TRY(statement(sql));
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    std::optional<int64_t> id;
    if (rc == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    if (kept) kept->emplace(name, id);
    return id;
  }
  Result<std::optional<int64_t>, std::string> key_id(const std::string& name) {
    return dict_id("SELECT id FROM key_dict WHERE name = ?1", name, lookups_ ? &lookups_->keys : nullptr);
  }

  // The label groups holding one label.
  Status<std::string> groups_of(const std::string& label, std::vector<int64_t>& out) {
    if (lookups_)
      if (auto it = lookups_->label_groups.find(label); it != lookups_->label_groups.end()) {
        out = it->second;
        return Unit{};
      }
    sqlite3_stmt* st = DALQ_TRY(statement(
        "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id WHERE t.type = ?1"));
    sqlite3_bind_text(st, 1, label.data(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
    out.clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail();
    if (lookups_) lookups_->label_groups.emplace(label, out);
    return Unit{};
  }

  // The label groups holding every label; none for no labels.
  Result<std::optional<std::unordered_set<int64_t>>, std::string> label_groups(const std::vector<std::string>& labels) {
    using R = std::optional<std::unordered_set<int64_t>>;
    if (labels.empty()) return R();
    std::unordered_set<int64_t> out;
    std::vector<int64_t> groups;
    for (size_t l = 0; l < labels.size(); ++l) {
      DALQ_TRY(groups_of(labels[l], groups));
      std::unordered_set<int64_t> these(groups.begin(), groups.end());
      if (l == 0) {
        out = std::move(these);
      } else {
        std::unordered_set<int64_t> both;
        for (int64_t g : out)
          if (these.count(g)) both.insert(g);
        out = std::move(both);
      }
    }
    return R(std::move(out));
  }

  // The names of the plan in the database: the program's copy while the
  // lookups it came from hold, else read (and kept when they may be).
  Status<std::string> resolve() {
    if (resolved_) return Unit{};
    resolved_ = true;
    if (lookups_ && kept_.names && kept_.names_epoch == lookups_->epoch) {
      names_ = &*kept_.names;
      return Unit{};
    }
    DALQ_TRY(resolve_names());
    if (lookups_) {
      kept_.names = std::move(own_names_);
      kept_.names_epoch = lookups_->epoch;
      names_ = &*kept_.names;
    }
    return Unit{};
  }

  Status<std::string> resolve_names() {
    names_->start_groups = DALQ_TRY(label_groups(plan_.start_labels));
    names_->end_groups = DALQ_TRY(label_groups(plan_.end_labels));
    if ((names_->start_groups && names_->start_groups->empty()) || (names_->end_groups && names_->end_groups->empty()))
      names_->can_match = false;
    if (!plan_.anchor.by_id && !plan_.anchor.none) {
      names_->anchor_key = DALQ_TRY(key_id(plan_.anchor.key));
      if (!names_->anchor_key) names_->can_match = false;
    }
    for (const auto& [key, value] : plan_.rel_filters) {
      auto id = DALQ_TRY(key_id(key));
      if (!id) names_->can_match_walks = false;
      else names_->rel_filter_keys.push_back(*id);
    }
    std::vector<int64_t> type_ids;
    for (const std::string& t : plan_.types)
      if (auto id = DALQ_TRY(dict_id("SELECT id FROM edge_type WHERE type = ?1", t, lookups_ ? &lookups_->types : nullptr)))
        type_ids.push_back(*id);
    if (!plan_.types.empty() && type_ids.empty()) names_->can_match_walks = false;
    // From every start, each node's relationships are read once and then
    // serve every walk through it: counting a last hop per walk would be
    // more work, so only a walk from a few starts (anchored, or stopping
    // after its first rows) counts it.
    names_->count_last_hop =
        (plan_.mode == Mode::Count || plan_.mode == Mode::StartCopies || plan_.mode == Mode::LengthCopies) &&
        !names_->end_groups && plan_.end_filters.empty() && plan_.rel_filters.empty() &&
        (!plan_.anchor.none || plan_.starts_until);
    // The probe texts change only with the types' ids: made again when
    // those differ from the last run's.
    if (!kept_.type_ids || *kept_.type_ids != type_ids) {
      const std::string types =
          type_ids.empty() ? std::string() : fmt::format(" AND type_id IN ({0})", fmt::join(type_ids, ", "));
      // Both ways, a self-loop is one relationship to follow, not two.
      const char* const loops = plan_.direction == 2 ? " AND from_node <> to_node" : "";
      kept_.out_sql =
          fmt::format("SELECT id, to_node FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0}", types);
      kept_.in_sql = fmt::format(
          "SELECT id, from_node FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1}", types, loops);
      kept_.out_count_sql =
          fmt::format("SELECT count(*) FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0}", types);
      kept_.in_count_sql = fmt::format(
          "SELECT count(*) FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1}", types, loops);
      // Counted up to a bound (kBoundCount2): a hub's relationships are not
      // all read to learn that it has more than the other end.
      kept_.out_capped_sql = fmt::format(
          "SELECT count(*) FROM (SELECT 1 FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0} LIMIT "
          "{1})",
          types, kBoundCount2);
      kept_.in_capped_sql = fmt::format(
          "SELECT count(*) FROM (SELECT 1 FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1} LIMIT "
          "{2})",
          types, loops, kBoundCount2);
      kept_.type_ids = std::move(type_ids);
    }
    // (A property that the final SELECT reads is read here only for the
    // sort keys of top-k.)
    for (const auto& c : plan_.columns)
      names_->column_keys.push_back(c && (!plan_.ends_by_id || plan_.keep) ? DALQ_TRY(key_id(*c)) : std::nullopt);
    for (const auto& f : plan_.end_filters)
      names_->end_filter_keys.push_back(DALQ_TRY(key_id(f.first)));
    return Unit{};
  }

  Result<std::optional<int64_t>, std::string> node_group(int64_t id) {
    DALQ_TRY(prepare(node_group_, "SELECT label_group_id FROM node WHERE id = ?1"));
    sqlite3_bind_int64(node_group_.st.get(), 1, id);
    const int rc = sqlite3_step(node_group_.st.get());
    std::optional<int64_t> g;
    if (rc == SQLITE_ROW) g = sqlite3_column_int64(node_group_.st.get(), 0);
    sqlite3_reset(node_group_.st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return make_err(sqlite_errmsg(db_));
    return g;
  }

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

  // Whether the start key holds nothing but numbers within 2^53, into
  // numbers_only_: the index order is then the language's order.
  Status<std::string> numbers_only_here() {
    const int64_t key = *names_->column_keys.front();
    numbers_only_ = false;
    if (lookups_)
      if (auto it = lookups_->numbers_only.find(key); it != lookups_->numbers_only.end()) {
        numbers_only_ = it->second;
        return Unit{};
      }
    // The index of other values exists from one schema version on; once
    // seen it stays.
    if (!lookups_ || !lookups_->other_values_index) {
      sqlite3_stmt* index = DALQ_TRY(statement(fmt::format("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = {0}",
                                                           quote_sql_string(kNodePropertyOtherIndex))));
      const int found = sqlite3_step(index);
      sqlite3_reset(index);
      if (found != SQLITE_ROW && found != SQLITE_DONE) return fail();
      if (found != SQLITE_ROW) return Unit{};
      if (lookups_) lookups_->other_values_index = true;
    }
    static const std::string kNumbersOnly =
        std::string("SELECT NOT EXISTS (SELECT 1 FROM node_property AS t INDEXED BY idx_np_key_txt12 WHERE t.key_id = "
                    "?1 AND typeof(t.value) = 'text') AND NOT EXISTS (SELECT 1 FROM node_property AS o INDEXED BY "
                    "idx_np_key_other WHERE o.key_id = ?1 AND ") +
        kNodePropertyOtherTestOfO +
        ") AND coalesce(abs((SELECT min(a.value) FROM node_property AS a INDEXED BY idx_np_key_num WHERE a.key_id = "
        "?1 AND typeof(a.value) IN ('integer', 'real'))) < 9007199254740992.0, 1) AND coalesce(abs((SELECT "
        "max(b.value) FROM node_property AS b INDEXED BY idx_np_key_num WHERE b.key_id = ?1 AND typeof(b.value) IN "
        "('integer', 'real'))) < 9007199254740992.0, 1)";
    sqlite3_stmt* st = DALQ_TRY(statement(kNumbersOnly));
    sqlite3_bind_int64(st, 1, key);
    const int rc = sqlite3_step(st);
    const bool holds = rc == SQLITE_ROW && sqlite3_column_int64(st, 0) != 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) return fail();
    numbers_only_ = holds;
    if (lookups_) lookups_->numbers_only.emplace(key, holds);
    return Unit{};
  }

  Result<std::optional<StartPages>, std::string> numeric_start_pages() {
    using Out = std::optional<StartPages>;
    if (!plan_.starts_until || !plan_.anchor.none || plan_.columns.empty() || !plan_.columns.front() ||
        !names_->column_keys.front())
      return Out();
    DALQ_TRY(numbers_only_here());
    if (!numbers_only_) return Out();
    StartPages p;
    p.keyless = plan_.starts_descending;
    // A start often gives many walks: the first page is one start, and
    // pages double from there.
    p.size = 1;
    return Out(p);
  }

  Status<std::string> next_start_page(StartPages& p, std::vector<int64_t>& out, std::vector<SqliteValue>& values) {
    // The two texts change only with the start label groups: made again
    // when those differ from the last run's.
    if (!page_texts_checked_) {
      std::optional<std::vector<int64_t>> groups;
      if (names_->start_groups) {
        groups.emplace(names_->start_groups->begin(), names_->start_groups->end());
        std::sort(groups->begin(), groups->end());
      }
      if (!kept_.page_texts_made || kept_.page_groups != groups) {
        const std::string in_groups =
            groups ? fmt::format(" AND n.label_group_id IN ({0})", fmt::join(*groups, ", ")) : std::string();
        // The page size as an expression (kBoundCount2): it changes per page.
        kept_.keyless_page_sql =
            fmt::format("SELECT n.id FROM node AS n WHERE NOT EXISTS (SELECT 1 FROM node_property AS q WHERE "
                        "q.node_id = n.id AND q.key_id = ?1){0}\nORDER BY n.id LIMIT {1} OFFSET ?3",
                        in_groups, kBoundCount2);
        kept_.numeric_page_sql =
            fmt::format("SELECT n.id, p.value FROM node_property AS p INDEXED BY idx_np_key_num CROSS JOIN node AS n ON n.id "
                        "= p.node_id\nWHERE p.key_id = ?1 AND typeof(p.value) IN ('integer', 'real'){0}\nORDER BY "
                        "p.value {1} LIMIT {2} OFFSET ?3",
                        in_groups, plan_.starts_descending ? "DESC" : "ASC", kBoundCount2);
        kept_.page_groups = std::move(groups);
        kept_.page_texts_made = true;
      }
      page_texts_checked_ = true;
    }
    while (!p.done) {
      sqlite3_stmt* st = DALQ_TRY(statement(p.keyless ? kept_.keyless_page_sql : kept_.numeric_page_sql));
      sqlite3_bind_int64(st, 1, *names_->column_keys.front());
      sqlite3_bind_int64(st, 2, p.size);
      sqlite3_bind_int64(st, 3, p.offset);
      int rc;
      int64_t got = 0;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        out.push_back(sqlite3_column_int64(st, 0));
        values.push_back(p.keyless ? SqliteValue::null()
                                   : sql_value_from_ref(SqliteValueRef::from_column(st, 1)));
        ++got;
      }
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return fail();
      p.offset += got;
      if (got == p.size) {
        // Pages double, so a long read costs at most twice its rows.
        p.size = std::min<int64_t>(p.size * 2, int64_t{1} << 20);
        return Unit{};
      }
      // This part is read out: on to the other one, or the end.
      if (p.keyless == plan_.starts_descending) {
        p.keyless = !p.keyless;
        p.offset = 0;
      } else {
        p.done = true;
      }
      if (got > 0) return Unit{};
    }
    return Unit{};
  }

  Status<std::string> start_nodes(std::vector<int64_t>& out) {
    std::unordered_set<int64_t> seen;
    const auto take = [&](int64_t id) -> Status<std::string> {
      if (seen.count(id)) return Unit{};
      auto g = DALQ_TRY(node_group(id));
      if (!g || (names_->start_groups && !names_->start_groups->count(*g))) return Unit{};
      seen.insert(id);
      out.push_back(id);
      return Unit{};
    };
    if (plan_.anchor.by_id) {
      for (int64_t id : plan_.anchor.ids) DALQ_TRY(take(id));
      return Unit{};
    }
    if (plan_.anchor.none) {
      // Every node, or the nodes of the label groups through their index.
      const auto all = [&](sqlite3_stmt* st) -> Status<std::string> {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) return fail();
        return Unit{};
      };
      if (plan_.starts_until) {
        // In the order of the value the rows hold.
        std::string groups;
        if (names_->start_groups)
          groups = fmt::format(" WHERE n.label_group_id IN ({0})", fmt::join(*names_->start_groups, ", "));
        const char* dir = plan_.starts_descending ? "DESC" : "ASC";
        const std::string sql =
            plan_.columns.front()
                ? fmt::format("SELECT n.id FROM node AS n LEFT JOIN node_property AS p ON p.node_id = n.id AND p.key_id = "
                              "?1{0}\nORDER BY dalq_cypher_sort_key(p.value) {1}",
                              groups, dir)
                : fmt::format("SELECT n.id FROM node AS n{0}\nORDER BY n.id {1}", groups, dir);
        sqlite3_stmt* st = DALQ_TRY(statement(sql));
        if (plan_.columns.front()) {
          if (names_->column_keys.front()) sqlite3_bind_int64(st, 1, *names_->column_keys.front());
          else sqlite3_bind_null(st, 1);
        }
        return all(st);
      }
      if (!names_->start_groups) return all(DALQ_TRY(statement("SELECT id FROM node")));
      for (int64_t g : *names_->start_groups) {
        sqlite3_stmt* st = DALQ_TRY(statement("SELECT id FROM node WHERE label_group_id = ?1"));
        sqlite3_bind_int64(st, 1, g);
        DALQ_TRY(all(st));
      }
      return Unit{};
    }
    // Each value through the index of its kind, the start labels checked
    // in the same statement (a node row probe, not a statement per node).
    if (!names_->anchor_groups) {
      std::string& groups = names_->anchor_groups.emplace();
      if (names_->start_groups) {
        std::vector<int64_t> sorted(names_->start_groups->begin(), names_->start_groups->end());
        std::sort(sorted.begin(), sorted.end());
        groups = fmt::format(" AND EXISTS (SELECT 1 FROM node AS n WHERE n.id = np.node_id AND n.label_group_id IN ({0}))",
                             fmt::join(sorted, ", "));
      }
    }
    const std::string& groups = *names_->anchor_groups;
    for (const SqliteValue& v : plan_.anchor.values) {
      const char* sql = nullptr;
      switch (v.kind) {
        case SqliteKind::Null: continue;
        case SqliteKind::Integer:
        case SqliteKind::Real:
          sql = "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_num WHERE np.key_id = ?1 AND "
                "typeof(np.value) IN ('integer', 'real') AND np.value = ?2";
          break;
        case SqliteKind::Text:
          // The whole text through the index of whole texts; a file made
          // before it has the 12-character prefix index only, which reads
          // every value sharing the prefix.
          sql = has_node_property_text_index(db_)
                    ? "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_text WHERE np.key_id = ?1 AND "
                      "typeof(np.value) = 'text' AND np.value = ?2"
                    : "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_txt12 WHERE np.key_id = ?1 AND "
                      "typeof(np.value) = 'text' AND substr(np.value, 1, 12) = substr(?2, 1, 12) AND np.value = ?2";
          break;
        case SqliteKind::Blob:
          sql = "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_keyid_node WHERE np.key_id = ?1 AND "
                "typeof(np.value) = 'blob' AND np.value = ?2";
          break;
      }
      sqlite3_stmt* st = DALQ_TRY(statement(groups.empty() ? std::string(sql) : sql + groups));
      sqlite3_bind_int64(st, 1, *names_->anchor_key);
      bind_sqlite_value(st, 2, v.as_ref());
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(st, 0);
        if (seen.insert(id).second) out.push_back(id);
      }
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return fail();
    }
    return Unit{};
  }

  Result<bool, std::string> end_passes(int64_t id) {
    if (given_ends_) return given_ends_->count(id) != 0;
    if (!names_->end_groups && plan_.end_filters.empty()) return true;
    if (auto it = end_ok_.find(id); it != end_ok_.end()) return it->second;
    bool ok = true;
    if (names_->end_groups) {
      auto g = DALQ_TRY(node_group(id));
      ok = g && names_->end_groups->count(*g) != 0;
    }
    for (size_t f = 0; f < plan_.end_filters.size() && ok; ++f) {
      if (!names_->end_filter_keys[f]) {
        ok = false;
        break;
      }
      DALQ_TRY(prepare(node_prop_, "SELECT value FROM node_property WHERE node_id = ?1 AND key_id = ?2"));
      sqlite3_bind_int64(node_prop_.st.get(), 1, id);
      sqlite3_bind_int64(node_prop_.st.get(), 2, *names_->end_filter_keys[f]);
      const int rc = sqlite3_step(node_prop_.st.get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
      ok = rc == SQLITE_ROW &&
           stored_equals(SqliteValueRef::from_column(node_prop_.st.get(), 0), plan_.end_filters[f].second);
      sqlite3_reset(node_prop_.st.get());
    }
    end_ok_.emplace(id, ok);
    return ok;
  }

  // ---- shortest walks ----

  // A node the search reached: at its distance from the start, by the
  // relationships (from nodes one nearer, by their place in reached_) that
  // reach it there; only the first of them for shortestPath.
  struct Reached {
    int64_t node;
    int64_t depth;
    std::vector<std::pair<uint32_t, int64_t>> preds;
  };

  // The shortest walks from `s` to every end within the bounds: breadth
  // first, each node read once, at its distance. A shortest walk repeats no
  // node, so no relationship either: the walks' uniqueness holds without a
  // check. The start itself is an end only of the walk of length 0 (written
  // by the caller when the lower bound is 0). With the ends given (both ends
  // found by a key), the search stops after the depth that reached the last
  // of them.
  Status<std::string> shortest_from(int64_t s) {
    reached_.clear();
    reached_index_.clear();
    reached_.push_back(Reached{s, 0, {}});
    reached_index_.emplace(s, 0);
    size_t ends_left = std::numeric_limits<size_t>::max();
    if (given_ends_) ends_left = given_ends_->size() - (given_ends_->count(s) != 0 ? 1 : 0);
    std::vector<uint32_t> frontier = {0}, next;
    uint32_t work = 1;
    for (int64_t d = 0; !frontier.empty() && d < plan_.max_hops && ends_left > 0; ++d) {
      next.clear();
      for (const uint32_t iu : frontier) {
        DALQ_TRY(check_stop(work));
        const Span adj = DALQ_TRY(adjacency(reached_[iu].node));
        work = 1 + (adj.end - adj.begin);
        count_progress_rows(adj.end - adj.begin);
        for (uint32_t k = adj.begin; k < adj.end; ++k) {
          const auto [rel, w] = links_[k];
          const auto [it, fresh] = reached_index_.try_emplace(w, static_cast<uint32_t>(reached_.size()));
          if (fresh) {
            reached_.push_back(Reached{w, d + 1, {{iu, rel}}});
            next.push_back(it->second);
            if (given_ends_ && given_ends_->count(w) != 0) --ends_left;
          } else if (plan_.shortest == 2 && reached_[it->second].depth == d + 1) {
            reached_[it->second].preds.emplace_back(iu, rel);
          }
        }
      }
      // Every walk to the nodes of this depth is known now.
      if (d + 1 >= plan_.min_hops)
        for (const uint32_t iw : next)
          if (DALQ_TRY(end_passes(reached_[iw].node))) DALQ_TRY(write_shortest(iw));
      frontier.swap(next);
    }
    return Unit{};
  }

  // The shortest walks from `s` to `t` (two nodes), searched from both ends
  // at once: this walk's relationships from s, `back`'s (the same pattern
  // walked the other way) from t, a depth at a time on the side whose
  // frontier is smaller. After a depth of one side whose nodes the other
  // side has reached, the distance is the sum of both depths: before it no
  // node was reached from both sides, so none lies on a shorter walk. Every
  // shortest walk passes exactly one node of the depth just searched, and
  // is a shortest walk from s to it joined to one from it to t.
  Status<std::string> shortest_between(int64_t s, int64_t t, Walk& back) {
    if (s == t) return Unit{};  // only the walk of length 0, written by the caller
    Side fwd{*this, {}, {}, {}, 0}, bwd{back, {}, {}, {}, 0};
    fwd.start(s);
    bwd.start(t);
    uint32_t work = 1;
    std::vector<uint32_t> meet;
    while (!fwd.frontier.empty() && !bwd.frontier.empty() && fwd.depth + bwd.depth < plan_.max_hops) {
      Side& near = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
      Side& far = &near == &fwd ? bwd : fwd;
      DALQ_TRY(near.expand(plan_.shortest == 2, work));
      for (const uint32_t i : near.frontier)
        if (far.index.contains(near.reached[i].node)) meet.push_back(i);
      if (meet.empty()) continue;
      for (const uint32_t i : meet) {
        const int64_t v = near.reached[i].node;
        const uint32_t in_fwd = &near == &fwd ? i : fwd.index.at(v);
        const uint32_t in_bwd = &near == &bwd ? i : bwd.index.at(v);
        // Each half's walks, written from the meeting node back to its end.
        halves(fwd.reached, in_fwd, fwd_halves_);
        halves(bwd.reached, in_bwd, bwd_halves_);
        for (const Half& a : fwd_halves_)
          for (const Half& b : bwd_halves_) {
            nodes_.assign(a.nodes.rbegin(), a.nodes.rend());
            rels_.assign(a.rels.rbegin(), a.rels.rend());
            nodes_.insert(nodes_.end(), b.nodes.begin() + 1, b.nodes.end());
            rels_.insert(rels_.end(), b.rels.begin(), b.rels.end());
            DALQ_TRY(report_listed(s, t));
            if (plan_.shortest == 1) return Unit{};
          }
      }
      return Unit{};
    }
    return Unit{};
  }

  // One side of the search from both ends: the nodes it reached (as
  // shortest_from keeps them), by id, and its last depth.
  struct Side {
    Walk& walk;
    std::vector<Reached> reached;
    std::unordered_map<int64_t, uint32_t> index;
    std::vector<uint32_t> frontier;
    int64_t depth;

    void start(int64_t node) {
      reached.push_back(Reached{node, 0, {}});
      index.emplace(node, 0);
      frontier.assign(1, 0);
    }

    // The next depth: every node of the frontier's relationships, the nodes
    // first reached becoming the frontier (with every relationship that
    // reaches them at that depth when `all`).
    Status<std::string> expand(bool all, uint32_t& work) {
      std::vector<uint32_t> next;
      for (const uint32_t iu : frontier) {
        DALQ_TRY(check_stop(work));
        const Span adj = DALQ_TRY(walk.adjacency(reached[iu].node));
        work = 1 + (adj.end - adj.begin);
        count_progress_rows(adj.end - adj.begin);
        for (uint32_t k = adj.begin; k < adj.end; ++k) {
          const auto [rel, w] = walk.links_[k];
          const auto [it, fresh] = index.try_emplace(w, static_cast<uint32_t>(reached.size()));
          if (fresh) {
            reached.push_back(Reached{w, depth + 1, {{iu, rel}}});
            next.push_back(it->second);
          } else if (all && reached[it->second].depth == depth + 1) {
            reached[it->second].preds.emplace_back(iu, rel);
          }
        }
      }
      frontier.swap(next);
      ++depth;
      return Unit{};
    }
  };

  // A shortest walk from a side's end to a node it reached: the nodes from
  // that node back to the end, and the relationships between them.
  struct Half {
    std::vector<int64_t> nodes, rels;
  };

  // Every shortest walk of `reached` to reached[i] (all of them: the side
  // kept only the first relationship into each node for shortestPath).
  static void halves(const std::vector<Reached>& reached, uint32_t i, std::vector<Half>& out) {
    out.clear();
    std::vector<std::pair<uint32_t, size_t>> trail = {{i, 0}};
    Half h;
    h.nodes.push_back(reached[i].node);
    while (!trail.empty()) {
      const uint32_t cur = trail.back().first;
      if (cur == 0) {
        out.push_back(h);
        trail.pop_back();
        h.nodes.pop_back();
        if (!h.rels.empty()) h.rels.pop_back();
        continue;
      }
      const size_t at = trail.back().second++;
      if (at == reached[cur].preds.size()) {
        trail.pop_back();
        h.nodes.pop_back();
        if (!h.rels.empty()) h.rels.pop_back();
        continue;
      }
      const auto [from, rel] = reached[cur].preds[at];
      trail.push_back({from, 0});
      h.nodes.push_back(reached[from].node);
      h.rels.push_back(rel);
    }
  }

  // The walk in nodes_ and rels_, written from its start `s` to its end
  // `t`, as a row in the pattern's order.
  Status<std::string> report_listed(int64_t s, int64_t t) {
    if (!plan_.keep && !lists_needed()) return write_path_row(s, t, static_cast<int64_t>(rels_.size()));
    if (plan_.reversed) {
      std::reverse(nodes_.begin(), nodes_.end());
      std::reverse(rels_.begin(), rels_.end());
    }
    if (plan_.keep) return keep_best();
    return write_listed_row();
  }

  // The shortest walks to reached_[iw], back from it along the relationships
  // that reach each node at its distance, depth first.
  Status<std::string> write_shortest(uint32_t iw) {
    trail_.assign(1, {iw, 0});
    while (!trail_.empty()) {
      const uint32_t cur = trail_.back().first;
      if (cur == 0) {
        DALQ_TRY(write_trail());
        trail_.pop_back();
        continue;
      }
      const size_t at = trail_.back().second++;
      if (at == reached_[cur].preds.size()) {
        trail_.pop_back();
        continue;
      }
      trail_.push_back({reached_[cur].preds[at].first, 0});
    }
    return Unit{};
  }

  // The walk trail_ holds (its end first, the start last; each entry's
  // predecessor taken is the one before its cursor) as the parent-linked
  // states path rows are written from.
  Status<std::string> write_trail() {
    const size_t length = trail_.size() - 1;
    const auto rel_into = [this](size_t k) {
      return reached_[trail_[k].first].preds[trail_[k].second - 1].second;
    };
    chain_.clear();
    chain_.push_back(State{reached_[trail_[length].first].node, 0, -1, 0});
    for (size_t k = length - 1; k >= 1; --k)
      chain_.push_back(State{reached_[trail_[k].first].node, rel_into(k), static_cast<int32_t>(chain_.size()) - 1,
                             static_cast<int32_t>(length - k)});
    return report_path(chain_, static_cast<int32_t>(chain_.size()) - 1, rel_into(0), reached_[trail_[0].first].node);
  }

  // ---- path values ----

  // A match as the nodes and relationships of the pattern, left to right:
  // the walk's own order, or its reverse when it started at the right node.
  Status<std::string> report_path(const std::vector<State>& states, int32_t parent, int64_t rel, int64_t node) {
    // Rows of lengths and end values only: no lists to build.
    if (!plan_.keep && !lists_needed()) {
      const int64_t start = parent >= 0 ? states.front().node : node;
      return write_path_row(start, node, parent >= 0 ? states[static_cast<size_t>(parent)].depth + 1 : 0);
    }
    nodes_.clear();
    rels_.clear();
    nodes_.push_back(node);
    if (parent >= 0) {
      rels_.push_back(rel);
      for (int32_t j = parent; j >= 0; j = states[static_cast<size_t>(j)].parent) {
        const State& st = states[static_cast<size_t>(j)];
        nodes_.push_back(st.node);
        if (st.depth > 0) rels_.push_back(st.rel);
      }
    }
    // Built backwards from the match: reversed unless the walk itself ran
    // right to left.
    if (!plan_.reversed) {
      std::reverse(nodes_.begin(), nodes_.end());
      std::reverse(rels_.begin(), rels_.end());
    }
    if (plan_.keep) return keep_best();
    return write_listed_row();
  }

  // Whether a column holds the path or a list of its nodes or relationships.
  bool lists_needed() {
    if (!lists_needed_) {
      lists_needed_ = false;
      for (const PathColumn& c : plan_.path_columns)
        if (c.kind == PathColumn::Kind::Path || c.kind == PathColumn::Kind::Nodes ||
            c.kind == PathColumn::Kind::Relationships)
          lists_needed_ = true;
    }
    return *lists_needed_;
  }

  // The row of the walk in nodes_ and rels_ (pattern order).
  Status<std::string> write_listed_row() {
    return write_path_row(plan_.reversed ? nodes_.back() : nodes_.front(),
                          plan_.reversed ? nodes_.front() : nodes_.back(), static_cast<int64_t>(rels_.size()));
  }

  // A walk kept for the ORDER BY ... LIMIT: its sort keys and discovery
  // number, and its nodes and relationships.
  struct Kept {
    std::vector<std::string> keys;
    int64_t seq = 0;
    std::vector<int64_t> nodes, rels;
  };

  // Whether every walk of `length` relationships or more sorts after the
  // kept ones: the first ORDER BY key is the length ascending and as many
  // walks as the LIMIT asks are kept, none longer than `length` (a walk
  // just as long sorts after them when the length is the only key: it is
  // found later).
  bool longer_than_kept(int64_t length) const {
    if (!plan_.keep || best_.empty() || static_cast<int64_t>(best_.size()) < *plan_.keep) return false;
    const auto [column, descending] = plan_.order.front();
    if (descending || plan_.path_columns[column].kind != PathColumn::Kind::Length) return false;
    const int64_t worst = static_cast<int64_t>(best_.front().rels.size());
    return plan_.order.size() == 1 ? length >= worst : length > worst;
  }
  bool before(const Kept& a, const Kept& b) const {
    for (size_t k = 0; k < a.keys.size(); ++k)
      if (a.keys[k] != b.keys[k]) return plan_.order[k].second ? a.keys[k] > b.keys[k] : a.keys[k] < b.keys[k];
    return a.seq < b.seq;
  }

  // Holds the `keep` first walks seen so far, the last of them on top, so
  // that memory grows with the LIMIT, not with the walks.
  Status<std::string> keep_best() {
    Kept k;
    k.seq = seq_++;
    for (const auto& [c, desc] : plan_.order) {
      SqliteValue v;
      if (plan_.path_columns[c].kind == PathColumn::Kind::Length) {
        v = SqliteValue::integer(static_cast<int64_t>(rels_.size()));
      } else {
        const int64_t node = (plan_.path_columns[c].kind == PathColumn::Kind::Start) == plan_.reversed
                                 ? nodes_.back()
                                 : nodes_.front();
        v = (*DALQ_TRY(node_row(node)))[c];
      }
      auto key = cypher_sort_key(v.as_ref());
      if (!key.ok()) return make_err(fmt::format("native varlen sort key failed: {}", key.error().to_string()));
      k.keys.push_back(std::move(key).value());
    }
    const auto worse = [this](const Kept& a, const Kept& b) { return before(a, b); };
    if (static_cast<int64_t>(best_.size()) >= *plan_.keep) {
      if (best_.empty() || !before(k, best_.front())) return Unit{};
      std::pop_heap(best_.begin(), best_.end(), worse);
      best_.pop_back();
    }
    k.nodes = nodes_;
    k.rels = rels_;
    best_.push_back(std::move(k));
    std::push_heap(best_.begin(), best_.end(), worse);
    return Unit{};
  }

  // The kept walks, in ORDER BY order.
  Status<std::string> write_kept() {
    std::sort(best_.begin(), best_.end(), [this](const Kept& a, const Kept& b) { return before(a, b); });
    for (Kept& k : best_) {
      nodes_ = std::move(k.nodes);
      rels_ = std::move(k.rels);
      DALQ_TRY(write_listed_row());
    }
    best_.clear();
    return Unit{};
  }

  // A rendering failure ends the step as the step's own failure.
  static Result<const std::string*, std::string> rendered(Result<const std::string*, std::string> r) {
    if (!r.ok()) return make_err(native_step_failure(r.error()));
    return r;
  }

  // The row of a walk from `start` to `end` of `length` relationships (the
  // path and its lists, when asked for, from nodes_ and rels_).
  Status<std::string> write_path_row(int64_t start, int64_t end, int64_t length) {
    const int first = DALQ_TRY(batch_row());
    sqlite3_stmt* const st = batch_.st.get();
    for (size_t c = 0; c < plan_.path_columns.size(); ++c) {
      const int at = first + static_cast<int>(c);
      switch (plan_.path_columns[c].kind) {
        case PathColumn::Kind::Length: sqlite3_bind_int64(st, at, length); break;
        case PathColumn::Kind::Start:
        case PathColumn::Kind::End:
          // The node's id, for its id or for the final SELECT to read its
          // property.
          sqlite3_bind_int64(st, at, plan_.path_columns[c].kind == PathColumn::Kind::Start ? start : end);
          break;
        case PathColumn::Kind::Path:
        case PathColumn::Kind::Nodes:
        case PathColumn::Kind::Relationships: {
          const auto kind = plan_.path_columns[c].kind;
          std::string& out = blob_;
          out.assign(1, static_cast<char>(kind == PathColumn::Kind::Path ? 0x35 : 0x03));
          out += '[';
          const bool marked = kind != PathColumn::Kind::Path;
          if (kind == PathColumn::Kind::Path) {
            for (size_t n = 0; n < nodes_.size(); ++n) {
              if (n > 0) {
                out += ',';
                out += *DALQ_TRY(rendered(render_relationship_json(json_, db_, rels_[n - 1], false)));
                out += ',';
              }
              out += *DALQ_TRY(rendered(render_node_json(json_, db_, nodes_[n], false)));
            }
          } else {
            const auto& ids = kind == PathColumn::Kind::Nodes ? nodes_ : rels_;
            for (size_t n = 0; n < ids.size(); ++n) {
              if (n > 0) out += ',';
              if (kind == PathColumn::Kind::Nodes) out += *DALQ_TRY(rendered(render_node_json(json_, db_, ids[n], marked)));
              else out += *DALQ_TRY(rendered(render_relationship_json(json_, db_, ids[n], marked)));
            }
          }
          out += ']';
          sqlite3_bind_blob(st, at, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
          break;
        }
      }
    }
    return batch_row_done();
  }

  // Result rows are written a batch at a time: one INSERT of a VALUES list
  // of kBatch rows cut by LIMIT to the rows held, so that a row costs its
  // binds rather than a statement run. Rows keep their order (row_id).
  static constexpr int kBatch = 32;

  // The first parameter of the next row of the batch, the statement ready.
  Result<int, std::string> batch_row() {
    const size_t columns = plan_.mode == Mode::Projected || plan_.mode == Mode::PathValues ? plan_.columns.size() : 1;
    if (!batch_ready_ && batch_.st && kept_batch_table_ok()) {
      sqlite3_reset(batch_.st.get());
      sqlite3_clear_bindings(batch_.st.get());
      batch_ready_ = true;
      batch_columns_ = columns;
    }
    if (!batch_ready_) {
      std::vector<std::string> names;
      if (plan_.mode == Mode::Projected || plan_.mode == Mode::PathValues) {
        for (size_t i = 0; i < columns; ++i)
          names.push_back(i < plan_.visible ? fmt::format("c{0}", i) : fmt::format("h{0}", i - plan_.visible));
      } else {
        names.emplace_back(plan_.mode == Mode::Ends ? "node_id" : "value");
      }
      std::string values;
      for (size_t p = 0; p < kBatch * columns; ++p) {
        values += p == 0 ? "(?" : p % columns == 0 ? "), (?" : ", ?";
        values += std::to_string(p + 1);
      }
      values += ')';
      // The row count as an expression, as kBoundCount2 says: every run
      // binds its last, short batch's count.
      DALQ_TRY(prepare(batch_, fmt::format("INSERT INTO temp.{0}({1}) SELECT * FROM (VALUES {2}) LIMIT CAST(?{3} AS "
                                           "INTEGER)",
                                           table_, fmt::join(names, ", "), values, kBatch * columns + 1)));
      batch_columns_ = columns;
      batch_ready_ = true;
    }
    return static_cast<int>(static_cast<size_t>(batch_rows_) * batch_columns_ + 1);
  }

  // Whether the kept batch statement writes this run's table.
  bool kept_batch_table_ok() const {
    const std::string_view sql = batch_.sql;
    const std::string_view head = "INSERT INTO temp.";
    return sql.size() > head.size() + table_.size() && sql.substr(0, head.size()) == head &&
           sql.substr(head.size(), table_.size()) == table_ && sql[head.size() + table_.size()] == '(';
  }

  Status<std::string> batch_row_done() {
    if (++batch_rows_ == kBatch) return flush_batch();
    return Unit{};
  }

  // Writes the rows held.
  Status<std::string> flush_batch() {
    if (batch_rows_ == 0) return Unit{};
    sqlite3_bind_int(batch_.st.get(), kBatch * static_cast<int>(batch_columns_) + 1, batch_rows_);
    batch_rows_ = 0;
    return step_done(batch_);
  }

  // The relationships leaving a node in the walk's direction, through the
  // relationship index, those failing a property filter left out. Lists are
  // kept back to back in links_, read once per node and run.
  Result<Span, std::string> adjacency(int64_t node) {
    if (auto it = adjacency_.find(node); it != adjacency_.end()) return it->second;
    Span span;
    span.begin = span.end = static_cast<uint32_t>(links_.size());
    if (!names_->can_match_walks) return adjacency_.emplace(node, span).first->second;
    const auto load = [&](sqlite3_stmt* st) -> Status<std::string> {
      sqlite3_bind_int64(st, 1, node);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) links_.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1));
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return fail();
      return Unit{};
    };
    if (plan_.direction != 0) DALQ_TRY(load(DALQ_TRY(probe(out_, kept_.out_sql, out_ready_))));
    if (plan_.direction != 1) DALQ_TRY(load(DALQ_TRY(probe(in_, kept_.in_sql, in_ready_))));
    if (!names_->rel_filter_keys.empty()) {
      size_t kept = span.begin;
      for (size_t k = span.begin; k < links_.size(); ++k) {
        bool ok = true;
        for (size_t f = 0; f < names_->rel_filter_keys.size() && ok; ++f) {
          DALQ_TRY(prepare(edge_prop_, "SELECT value FROM edge_property WHERE edge_id = ?1 AND key_id = ?2"));
          sqlite3_bind_int64(edge_prop_.st.get(), 1, links_[k].first);
          sqlite3_bind_int64(edge_prop_.st.get(), 2, names_->rel_filter_keys[f]);
          const int rc = sqlite3_step(edge_prop_.st.get());
          if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
          ok = rc == SQLITE_ROW &&
               stored_equals(SqliteValueRef::from_column(edge_prop_.st.get(), 0), plan_.rel_filters[f].second);
          sqlite3_reset(edge_prop_.st.get());
        }
        if (ok) links_[kept++] = links_[k];
      }
      links_.resize(kept);
    }
    if (links_.size() > std::numeric_limits<uint32_t>::max()) return make_err(std::string("native varlen walk too large"));
    span.end = static_cast<uint32_t>(links_.size());
    return adjacency_.emplace(node, span).first->second;
  }

  // A statement of the walk's per-node probes, readied once per run: every
  // use binds all its parameters and resets it after.
  Result<sqlite3_stmt*, std::string> probe(KeptStatement& k, const std::string& sql, bool& ready) {
    if (!ready) {
      DALQ_TRY(prepare(k, sql));
      ready = true;
    }
    return k.st.get();
  }

  // The number of relationships a node has in the walk's direction (those a
  // relationship property filter would drop are not told apart here).
  Result<int64_t, std::string> degree(int64_t node) {
    if (!names_->can_match_walks) return int64_t{0};
    int64_t n = 0;
    const auto count = [&](sqlite3_stmt* st) -> Status<std::string> {
      sqlite3_bind_int64(st, 1, node);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) n += sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
      if (rc != SQLITE_ROW) return fail();
      return Unit{};
    };
    if (plan_.direction != 0) DALQ_TRY(count(DALQ_TRY(probe(out_count_, kept_.out_count_sql, out_count_ready_))));
    if (plan_.direction != 1) DALQ_TRY(count(DALQ_TRY(probe(in_count_, kept_.in_count_sql, in_count_ready_))));
    return n;
  }

  // The modes that keep no walk, only how many there are (in all, per
  // start, per length).
  bool counts_only() const {
    return plan_.mode == Mode::Count || plan_.mode == Mode::StartCopies || plan_.mode == Mode::LengthCopies;
  }

  // The walks from the start in path[0], depth first: `path` holds the walk
  // under way (each state's parent the one before it), `next` the place in
  // each state's relationships the walk goes on from. Memory is one entry
  // per hop, however many walks there are; the walks are counted as the
  // breadth-first loop counts them.
  Status<std::string> count_depth_first(std::vector<State>& path, int64_t enough) {
    std::vector<Span> next;
    uint32_t work = 1;
    const auto enter = [&](int64_t node) -> Status<std::string> {
      next.push_back(DALQ_TRY(adjacency(node)));
      work += next.back().end - next.back().begin;
      count_progress_rows(next.back().end - next.back().begin);
      return Unit{};
    };
    // A state one hop short of the end whose relationships were never read
    // counts them by the index: every one not already on the walk ends a walk.
    const auto last_hop_counted = [&](size_t at) -> Result<bool, std::string> {
      const State& st = path[at];
      if (!names_->count_last_hop || st.depth + 1 != plan_.max_hops || adjacency_.contains(st.node)) return false;
      const int64_t n = DALQ_TRY(degree(st.node)) - taken_from(path, at);
      if (n > 0) report_many(st.depth + 1, n);
      return true;
    };
    if (DALQ_TRY(last_hop_counted(0))) return Unit{};
    DALQ_TRY(enter(path.front().node));
    while (!next.empty() && total_ < enough) {
      DALQ_TRY(check_stop(work));
      work = 1;
      const size_t at = next.size() - 1;
      Span& span = next.back();
      if (span.begin == span.end) {
        next.pop_back();
        path.pop_back();
        continue;
      }
      const auto [rel, node] = links_[span.begin++];
      bool used = false;
      for (size_t j = at; j > 0 && !used; --j) used = path[j].rel == rel;
      if (used) continue;
      const int32_t d = path[at].depth + 1;
      if (d >= plan_.min_hops && DALQ_TRY(end_passes(node))) DALQ_TRY(report(node, d));
      if (d >= plan_.max_hops) continue;
      path.push_back(State{node, rel, static_cast<int32_t>(at), d});
      if (DALQ_TRY(last_hop_counted(path.size() - 1))) {
        path.pop_back();
        continue;
      }
      DALQ_TRY(enter(node));
    }
    return Unit{};
  }

  // How many relationships of the walk ending in states[i] are among the
  // relationships of its last node in the walk's direction: those it left
  // that node by, and (both ways) those it reached it by.
  int64_t taken_from(const std::vector<State>& states, size_t i) const {
    const int64_t node = states[i].node;
    int64_t n = 0;
    for (size_t j = i; states[j].depth > 0; j = static_cast<size_t>(states[j].parent)) {
      const int64_t from = states[static_cast<size_t>(states[j].parent)].node;
      if (from == node || (plan_.direction == 2 && states[j].node == node)) ++n;
    }
    return n;
  }

  // A column of a node: its id, or its stored property value.
  Result<SqliteValue, std::string> column_value(int64_t node, size_t c) {
    if (!plan_.columns[c]) return SqliteValue::integer(node);
    if (!names_->column_keys[c]) return SqliteValue::null();
    DALQ_TRY(prepare(node_prop_, "SELECT value FROM node_property WHERE node_id = ?1 AND key_id = ?2"));
    sqlite3_bind_int64(node_prop_.st.get(), 1, node);
    sqlite3_bind_int64(node_prop_.st.get(), 2, *names_->column_keys[c]);
    const int rc = sqlite3_step(node_prop_.st.get());
    SqliteValue v;
    if (rc == SQLITE_ROW) v = sql_value_from_ref(SqliteValueRef::from_column(node_prop_.st.get(), 0));
    sqlite3_reset(node_prop_.st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    return v;
  }

  Status<std::string> insert_copies(const SqliteValue& value, int64_t copies) {
    if (copies_sql_.empty()) copies_sql_ = fmt::format("INSERT INTO temp.{0}(value, copies) VALUES (?1, ?2)", table_);
    DALQ_TRY(prepare(insert_, copies_sql_));
    bind_sqlite_value(insert_.st.get(), 1, value.as_ref());
    sqlite3_bind_int64(insert_.st.get(), 2, copies);
    return step_done(insert_);
  }

  Status<std::string> report(int64_t node, int32_t depth) {
    switch (plan_.mode) {
      case Mode::PathValues: return Unit{};  // written by report_path
      case Mode::Count:
      case Mode::StartCopies: ++total_; return Unit{};
      case Mode::LengthCopies:
        if (by_length_.size() <= static_cast<size_t>(depth)) by_length_.resize(static_cast<size_t>(depth) + 1);
        ++by_length_[static_cast<size_t>(depth)];
        return Unit{};
      case Mode::Ends:
        // Written once each, in id order, after the walk (write_ends).
        ends_.push_back(node);
        if (ends_.size() >= 2 * ends_distinct_ + 4096) {
          std::sort(ends_.begin(), ends_.end());
          ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
          ends_distinct_ = ends_.size();
        }
        return Unit{};
      case Mode::PathLength:
      case Mode::EndpointValue: {
        const int at = DALQ_TRY(batch_row());
        if (plan_.mode == Mode::PathLength) {
          sqlite3_bind_int64(batch_.st.get(), at, depth);
        } else if (plan_.ends_by_id) {
          sqlite3_bind_int64(batch_.st.get(), at, node);
        } else {
          const auto& row = DALQ_TRY(node_row(node));
          bind_sqlite_value(batch_.st.get(), at, row->front().as_ref());
        }
        return batch_row_done();
      }
      case Mode::Projected: {
        // Ids and properties of the end alike: its id, the final SELECT
        // reading the properties.
        const int at = DALQ_TRY(batch_row());
        for (size_t i = 0; i < plan_.columns.size(); ++i) sqlite3_bind_int64(batch_.st.get(), at + static_cast<int>(i), node);
        return batch_row_done();
      }
    }
    return Unit{};
  }

  // Each end once, in id order: rows appended to the table keyed by the
  // id, and the final SELECT reads the ends' properties in index order.
  Status<std::string> write_ends() {
    std::sort(ends_.begin(), ends_.end());
    ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
    for (const int64_t node : ends_) {
      const int at = DALQ_TRY(batch_row());
      sqlite3_bind_int64(batch_.st.get(), at, node);
      DALQ_TRY(batch_row_done());
    }
    return Unit{};
  }

  // `n` walks of one length at once, in the modes that only count them.
  void report_many(int32_t depth, int64_t n) {
    if (plan_.mode == Mode::LengthCopies) {
      if (by_length_.size() <= static_cast<size_t>(depth)) by_length_.resize(static_cast<size_t>(depth) + 1);
      by_length_[static_cast<size_t>(depth)] += n;
    } else {
      total_ += n;
    }
  }

  // Every column of a node, read once per run.
  Result<const std::vector<SqliteValue>*, std::string> node_row(int64_t node) {
    if (auto it = rows_.find(node); it != rows_.end()) return &it->second;
    std::vector<SqliteValue> row;
    for (size_t c = 0; c < plan_.columns.size(); ++c) row.push_back(DALQ_TRY(column_value(node, c)));
    return &rows_.emplace(node, std::move(row)).first->second;
  }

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

}  // namespace

namespace varlen {

std::shared_ptr<WalkStatements> make_walk_statements() { return std::make_shared<WalkStatements>(); }

namespace {

// The nodes of both ends of a plan with two anchored ends and which end
// the walk starts at.
struct EndChoice {
  std::vector<int64_t> here, there;  // the plan's start nodes, the other end's
  int64_t here_degree = 0, there_degree = 0;
  bool cap_reached = false;  // the larger count is a lower bound
  bool from_other = false;
};

// Both ends' nodes, and their relationships in the walk's direction counted
// side by side under a bound that grows eightfold until one end stays below
// it: the cost follows the smaller end, a hub is never read whole.
Result<EndChoice, std::string> choose_end(Walk& here, Walk& there) {
  EndChoice c;
  c.here = DALQ_TRY(here.anchored_starts());
  c.there = DALQ_TRY(there.anchored_starts());
  for (int64_t cap = 64;; cap = cap > std::numeric_limits<int64_t>::max() / 8 ? std::numeric_limits<int64_t>::max()
                                                                              : cap * 8) {
    c.here_degree = DALQ_TRY(here.capped_degree(c.here, cap));
    c.there_degree = DALQ_TRY(there.capped_degree(c.there, cap));
    if (c.here_degree < cap || c.there_degree < cap || cap == std::numeric_limits<int64_t>::max()) {
      c.cap_reached = c.here_degree >= cap || c.there_degree >= cap;
      break;
    }
  }
  c.from_other = c.there_degree < c.here_degree;
  return c;
}

// Past this many pairs of anchored ends, a search from each start reaching
// every end costs less than a search between each pair.
constexpr size_t kPairsSearchedFromBothEnds = 16;

WalkStatements& other_statements(WalkStatements& kept) {
  if (!kept.other_end) kept.other_end = make_walk_statements();
  return *kept.other_end;
}

}  // namespace

Status<std::string> walk_once(sqlite3* db, const NativeVarlenPlan& plan, const std::shared_ptr<StatementPool>& pool,
                              WalkLookups* lookups, WalkStatements& kept) {
  if (!plan.other_end) {
    Walk walk(db, plan, pool, lookups, kept);
    Status<std::string> done = walk.run();
    if (done.ok()) walk.announce();
    else kept.reset_all();
    return done;
  }
  // Two anchored ends: the walk starts at the end with fewer relationships
  // to follow, and the other end's nodes are where walks may end.
  WalkStatements& other_kept = other_statements(kept);
  Walk here(db, plan, pool, lookups, kept);
  Walk there(db, *plan.other_end, pool, lookups, other_kept);
  const auto walk = [&]() -> Status<std::string> {
    const EndChoice c = DALQ_TRY(choose_end(here, there));
    Walk& chosen = c.from_other ? there : here;
    const std::vector<int64_t>& ends = c.from_other ? c.here : c.there;
    const std::unordered_set<int64_t> end_set(ends.begin(), ends.end());
    // Shortest walks between few pairs of ends are searched from both ends
    // of each pair; from many starts to many ends, once from each start.
    const std::vector<int64_t>& starts = c.from_other ? c.there : c.here;
    Walk* back = plan.shortest != 0 && starts.size() * end_set.size() <= kPairsSearchedFromBothEnds
                     ? (c.from_other ? &here : &there)
                     : nullptr;
    DALQ_TRY(chosen.run(&starts, &end_set, back));
    chosen.announce();
    return Unit{};
  };
  Status<std::string> done = walk();
  if (!done.ok()) {
    kept.reset_all();
    other_kept.reset_all();
  }
  return done;
}

Result<std::string, std::string> walk_start_note(sqlite3* db, const NativeVarlenPlan& plan,
                                                 const std::shared_ptr<StatementPool>& pool, WalkStatements& kept) {
  const auto end = [](const std::string& var) { return var.empty() || var.starts_with("__") ? std::string("()") : fmt::format("({})", var); };
  const std::string start = end(plan.start_var), far = end(plan.end_var);
  if (plan.anchor.none)
    return fmt::format("Walk from every node of {}'s labels (no end is anchored) towards {}", start, far);
  if (!plan.other_end) {
    const std::string how = plan.anchor.by_id ? std::string("its id")
                            : plan.anchor.inline_value
                                ? fmt::format("its property '{}'", plan.anchor.key)
                                : fmt::format("its property '{}' in the WHERE", plan.anchor.key);
    return fmt::format("Walk from {}, the end found by {}, towards {}", start, how, far);
  }
  WalkStatements& other_kept = other_statements(kept);
  Walk here(db, plan, pool, nullptr, kept);
  Walk there(db, *plan.other_end, pool, nullptr, other_kept);
  auto chosen = choose_end(here, there);
  if (!chosen.ok()) {
    kept.reset_all();
    other_kept.reset_all();
    return make_err(std::move(chosen).error());
  }
  const EndChoice& c = chosen.value();
  const std::string& from = c.from_other ? far : start;
  const std::string& to = c.from_other ? start : far;
  const int64_t mine = c.from_other ? c.there_degree : c.here_degree;
  const int64_t theirs = c.from_other ? c.here_degree : c.there_degree;
  if (mine == theirs)
    return fmt::format(
        "Walk from {0} towards {1}: both ends are found by a key and have as many relationships in the walk's "
        "direction ({2}); on a tie the walk starts at the end whose key is named id, else at the right end",
        from, to, mine);
  return fmt::format(
      "Walk from {0} towards {1}: both ends are found by a key, and {0} has fewer relationships in the walk's "
      "direction ({2} against {3}{4})",
      from, to, mine, c.cap_reached ? "at least " : "", theirs);
}

}  // namespace varlen

}  // namespace dalq
