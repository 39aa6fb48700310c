/*
 * Ties each open SQLite connection to its shared state through one process-wide map guarded by its
 * own mutex. The map holds weak pointers, so an entry never keeps a state alive. Opening registers
 * the state, lookups go by handle, and forgetting must run while the handle is still open, since
 * it calls SQLite on it.
 */
#include "core/connection_state.h"

#include <utility>

#include "core/bind_rows_vtab.h"
#include "core/kept_batches.h"
#include "core/statement_pool.h"

namespace dalq {

namespace {

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<sqlite3*, std::weak_ptr<ConnectionState>>& registry() {
  static std::unordered_map<sqlite3*, std::weak_ptr<ConnectionState>> states;
  return states;
}

}  // namespace

ConnectionState::ConnectionState(sqlite3* connection, std::shared_ptr<StatementPool> statements)
    : db(connection),
      pool(std::move(statements)),
      bind_slots(std::make_shared<BindSlotRegistry>()),
      stop(std::make_shared<StopControl>()) {}

std::shared_ptr<ConnectionState> open_connection_state(sqlite3* db, std::shared_ptr<StatementPool> pool) {
  auto state = std::make_shared<ConnectionState>(db, std::move(pool));
  watch_layout_changes(db, state->layout);
  state->stop->watch(db);
  std::lock_guard<std::mutex> lock(registry_mutex());
  // Assignment, not insertion, so an entry left under a reused handle address is replaced.
  registry()[db] = state;
  return state;
}

void forget_connection_state(ConnectionState& state) {
  stop_watching_layout_changes(state.db);
  // Nothing can stop a call once the handle is gone.
  sqlite3_progress_handler(state.db, 0, nullptr, nullptr);
  state.layout = LayoutFactsState{};
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(state.db);
    // Erases only an entry that still leads to this state; one registered later for the same
    // address stays.
    if (it != registry().end() && it->second.lock().get() == &state) registry().erase(it);
  }
  // Declared outside the locked block, so what they own is released after `mu` is unlocked.
  std::shared_ptr<KeptBatches> kept;
  std::shared_ptr<FulltextReaders> readers;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.result_tables = ResultTableChoices{};
    kept = std::move(state.kept_batches);
    // Replacing the whole struct also drops its data version statement, which clear() would leave
    // in place.
    state.walk_lookups = WalkLookups{};
    readers = std::move(state.fulltext_readers);
  }
  if (kept) forget_kept_batches(*kept);
}

std::shared_ptr<ConnectionState> connection_state(sqlite3* db) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(db);
  // An expired entry gives null too, just like a missing one.
  return it == registry().end() ? nullptr : it->second.lock();
}

sqlite3_int64 changes_besides_walks(sqlite3* db, ConnectionState& state) {
  int64_t walked = 0;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    walked = state.walk_changes;
  }
  // With 120 changed rows in total and 20 written by walks, the result is 100.
  return sqlite3_total_changes64(db) - walked;
}

std::shared_ptr<StatementPool> connection_pool(sqlite3* db) {
  auto state = connection_state(db);
  return state ? state->pool : nullptr;
}

}  // namespace dalq
