// The program of a variable-length walk: the walk as its native step run
// with the connection's kept lookups, the result SELECT over the table it
// filled, and the same program made again for a call's other values.
#include "core/backends/default/runtime/native/varlen.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/native/varlen_plan.h"
#include "core/connection_state.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"

namespace dalq {

using namespace varlen;

namespace {

// The connection's kept lookups, emptied when the database may have changed
// since they were read (see WalkLookups); none inside a write transaction of
// this connection or outside any transaction (the check and the walk would
// not read one state). `read` is the database's stamp read in this
// transaction already (a kept walk's: the stamp its program was checked
// against), or none read (a data version of -1).
WalkLookups* current_walk_lookups(sqlite3* db, ConnectionState& state, DataStamp read) {
  if (sqlite3_get_autocommit(db) != 0 || sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return nullptr;
  WalkLookups& w = state.walk_lookups;
  if (read.data_version < 0) {
    if (!w.data_version_statement) {
      auto p = prepare_statement_sql(db, "PRAGMA data_version");
      if (!p.ok()) return nullptr;
      w.data_version_statement = std::move(p).value();
    }
    // Read in the walk's transaction: it opens the read of the main
    // database's state that the walk then reads too.
    sqlite3_stmt* st = w.data_version_statement.get();
    const int rc = sqlite3_step(st);
    read.data_version = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    if (read.data_version < 0) return nullptr;
    read.changes = changes_besides_walks(db, state);
  }
  if (!w.valid || w.read != read) {
    w.clear();
    w.valid = true;
    w.read = read;
  }
  return &w;
}

// One run of a walk over its plan, with the statements its program keeps;
// `read` as current_walk_lookups takes it.
Status<std::string> run_walk(sqlite3* db, const NativeVarlenPlan& plan, const std::shared_ptr<StatementPool>& pool,
                             WalkStatements& kept, DataStamp read = {}) {
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  const std::shared_ptr<ConnectionState> state = connection_state(db);
  Status<std::string> done =
      walk_once(db, plan, pool, state ? current_walk_lookups(db, *state, read) : nullptr, kept);
  const sqlite3_int64 rows = sqlite3_total_changes64(db) - before;
  if (rows != 0 && state) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->walk_changes += rows;
  }
  return done;
}

// The native step of a walk program: the plan is read, never changed, so
// that a program kept between calls can be made again with other values.
struct WalkStep {
  std::shared_ptr<const NativeVarlenPlan> plan;
  std::shared_ptr<StatementPool> pool;
  std::shared_ptr<WalkStatements> kept = make_walk_statements();
  Status<std::string> operator()(sqlite3* db) const { return run_walk(db, *plan, pool, *kept); }
};

}  // namespace

namespace varlen {

CompiledStatement native_program(std::shared_ptr<const NativeVarlenPlan> plan, std::string sql, size_t columns,
                                 std::shared_ptr<StatementPool> pool) {
  Program p;
  p.reserve(4);
  p.emplace_back(op::BeginDeferred{});
  WalkStep step{std::move(plan), std::move(pool)};
  // EXPLAIN names the end the walk starts at and why.
  auto note = [plan = step.plan, pool = step.pool, kept = step.kept](sqlite3* db) -> std::optional<std::string> {
    auto text = walk_start_note(db, *plan, pool, *kept);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
  };
  p.emplace_back(op::NativeStep{std::move(step), std::string(), std::move(note), "Variable-length walk"});
  p.emplace_back(op::YieldSelect{std::move(sql), std::vector<uint8_t>(columns, 0), nullptr});
  p.emplace_back(op::Commit{});
  return CompiledStatement{std::move(p), false};
}

}  // namespace varlen

int64_t walk_table_changes(sqlite3* db) {
  auto state = connection_state(db);
  if (!state) return 0;
  std::lock_guard<std::mutex> lock(state->mu);
  return state->walk_changes;
}

std::optional<WalkRemaker> walk_remaker(const Program& program) {
  if (program.size() != 4) return std::nullopt;
  const auto* step = program[1].get<op::NativeStep>();
  const WalkStep* walk = step ? step->f.target<WalkStep>() : nullptr;
  if (walk == nullptr || !walk->plan) return std::nullopt;
  // The values the pattern wrote: the anchor's one inline value, the far
  // end's property filters, the relationship's property filters.
  enum class Where : uint8_t { Anchor, End, Relationship };
  std::vector<std::pair<Where, size_t>> at;
  WalkRemaker out;
  const NativeVarlenPlan& plan = *walk->plan;
  bool placed = true;
  const auto add = [&](Where where, size_t i, const std::string& key, int map) {
    at.emplace_back(where, i);
    out.keys.push_back(key);
    out.placed_keys.push_back(map < 0 ? std::string() : fmt::format("#{}.{}", map, key));
    placed = placed && map >= 0;
  };
  if (plan.anchor.inline_value && !plan.anchor.by_id && !plan.anchor.none && plan.anchor.values.size() == 1)
    add(Where::Anchor, 0, plan.anchor.key, plan.start_map);
  for (size_t i = 0; i < plan.end_filters.size(); ++i) add(Where::End, i, plan.end_filters[i].first, plan.end_map);
  for (size_t i = 0; i < plan.rel_filters.size(); ++i)
    add(Where::Relationship, i, plan.rel_filters[i].first, plan.rel_map);
  if (!placed) out.placed_keys.clear();
  // A call's values go into a copy of the plan made once and then kept:
  // the walk reads the copy only while it runs, so the next call may write
  // its own values over them.
  // The walk from the other end (two anchored ends) takes the same values:
  // its anchor is this plan's one far-end filter and the reverse.
  const bool mirrored = plan.other_end && plan.end_filters.size() == 1 && plan.other_end->end_filters.size() == 1 &&
                        plan.other_end->anchor.values.size() == 1 &&
                        plan.other_end->rel_filters.size() == plan.rel_filters.size();
  if (plan.other_end && !mirrored) return std::nullopt;
  out.run = [base = *walk, at = std::move(at), plan = std::shared_ptr<NativeVarlenPlan>(),
             other = std::shared_ptr<NativeVarlenPlan>()](
                sqlite3* db, const std::vector<std::pair<size_t, SqliteValue>>& values,
                const DataStamp& read) mutable {
    if (values.empty()) return run_walk(db, *base.plan, base.pool, *base.kept, read);
    if (!plan) {
      plan = std::make_shared<NativeVarlenPlan>(*base.plan);
      if (plan->other_end) {
        other = std::make_shared<NativeVarlenPlan>(*plan->other_end);
        plan->other_end = other;
      }
    }
    for (const auto& [key, value] : values) {
      if (key >= at.size()) continue;
      const auto [where, i] = at[key];
      switch (where) {
        case Where::Anchor:
          plan->anchor.values.front() = value;
          if (other) other->end_filters.front().second = value;
          break;
        case Where::End:
          plan->end_filters[i].second = value;
          if (other) other->anchor.values.front() = value;
          break;
        case Where::Relationship:
          plan->rel_filters[i].second = value;
          if (other) other->rel_filters[i].second = value;
          break;
      }
    }
    return run_walk(db, *plan, base.pool, *base.kept, read);
  };
  return out;
}

}  // namespace dalq
