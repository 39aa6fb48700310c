#include "core/transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/backends/default/runtime/native/graph_writes.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/backends/default/runtime/op.h"
#include "core/result_table.h"
#include "core/step_support.h"
#include "core/stop_control.h"
#include "core/stream.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

const char* const kClockBatch =
    "DROP TABLE IF EXISTS temp.__dalq_tx_clock;"
    "CREATE TEMP TABLE __dalq_tx_clock(epoch_millis INTEGER NOT NULL);"
    "INSERT INTO temp.__dalq_tx_clock(epoch_millis)\nVALUES (dalq_cypher_realtime_millis());";

// SQLite matches savepoint names without regard to ASCII case, so the stack does too.
bool same_savepoint_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

size_t find_name(const std::vector<SavepointEntry>& stack, std::string_view name) {
  for (size_t i = 0; i < stack.size(); ++i)
    if (same_savepoint_name(stack[i].name, name)) return i;
  return stack.size();
}

size_t find_serial(const std::vector<SavepointEntry>& stack, uint64_t serial) {
  for (size_t i = 0; i < stack.size(); ++i)
    if (stack[i].serial == serial) return i;
  return stack.size();
}

Status<std::string> active_check(const Transaction& tx) {
  if (!tx.active || in_autocommit(tx.connection))
    return make_err(std::string("savepoint requires an active transaction"));
  return Unit{};
}

Status<std::string> rollback_to_and_release(sqlite3* db, const std::string& name) {
  const std::string q = quote_sql_ident(name);
  DALQ_TRY(exec_sql(db, "ROLLBACK TO " + q));
  return exec_sql(db, "RELEASE " + q);
}

// Cuts the stack at `at`, popping one cache snapshot per removed entry.
void cut_stack(Transaction& tx, size_t at, bool restore) {
  CatalogCache& cache = tx.database->catalog;
  while (tx.savepoints.size() > at) {
    tx.savepoints.pop_back();
    if (restore) cache.pop_restore_savepoint_snapshot();
    else cache.pop_discard_savepoint_snapshot();
  }
}

// Reads under way beside the transaction go on from memory before it drops
// temp tables or rolls back (core/result_table.h).
void park_reads(Transaction& tx) {
  if (tx.database && tx.database->connection_state) park_reads_under_way(*tx.database->connection_state);
}

Status<std::string> unwind_savepoints(Transaction& tx) {
  // Counts pending now were made after the newest savepoint: rolled back.
  if (!tx.savepoints.empty()) drop_pending_shape_counts(*tx.database);
  while (!tx.savepoints.empty()) {
    auto r = rollback_to_and_release(tx.connection, tx.savepoints.back().name);
    if (!r.ok() && r.error().find("no such savepoint") == std::string::npos) return r;
    tx.savepoints.pop_back();
    tx.database->catalog.pop_restore_savepoint_snapshot();
  }
  return Unit{};
}

Result<Savepoint, std::string> push_savepoint(const std::shared_ptr<Transaction>& tx, std::string name) {
  // Counts pending from before the savepoint belong outside it.
  DALQ_TRY(write_pending_shape_counts(*tx->database));
  DALQ_TRY(exec_sql(tx->connection, "SAVEPOINT " + quote_sql_ident(name)));
  tx->database->catalog.push_savepoint_snapshot();
  const uint64_t serial = tx->next_serial++;
  tx->savepoints.push_back({name, serial});
  return Savepoint{std::move(name), serial, tx, false};
}

// Marks the transaction over after SQLite ended it: clock gone, cache restored.
void finish_rolled_back(Transaction& tx) {
  drop_pending_shape_counts(*tx.database);
  tx.savepoints.clear();
  (void)drop_tx_clock(tx.connection);
  tx.active = false;
  tx.database->host_transaction_open = false;
  CatalogCache& cache = tx.database->catalog;
  while (cache.savepoint_snapshot_depth() > 0) cache.pop_discard_savepoint_snapshot();
  cache.restore_transaction_snapshot();
  tx.bound_inputs.clear();
}

}  // namespace

Status<std::string> drop_tx_clock(sqlite3* db) { return exec_sql(db, "DROP TABLE IF EXISTS temp.__dalq_tx_clock;"); }

Status<std::string> write_pending_shape_counts(Database& db) {
  if (!db.pending_shape || db.pending_shape->empty()) return Unit{};
  return write_pending_shape(db.conn(), db.statement_pool, *db.pending_shape);
}

void drop_pending_shape_counts(Database& db) {
  if (db.pending_shape) db.pending_shape->clear();
}

Result<std::shared_ptr<Transaction>, std::string> begin_transaction(Database& db) {
  sqlite3* conn = db.conn();
  // A stream the host still reads may hold a transaction that only read:
  // it ends so that this one can write (a second host transaction still
  // fails on SQLite's own refusal).
  if (!db.host_transaction_open) DALQ_TRY(make_way_for_stream(db, true));
  DALQ_TRY(exec_sql(conn, "BEGIN IMMEDIATE"));
  auto clock = execute_sql_batch(conn, kClockBatch);
  if (!clock.ok()) {
    (void)exec_sql(conn, "ROLLBACK");
    return make_err(std::move(clock).error());
  }
  db.catalog.take_transaction_snapshot();
  note_host_transaction_begun(db);
  auto tx = std::make_shared<Transaction>();
  tx->database = &db;
  tx->connection = conn;
  tx->active = true;
  db.host_transaction_open = true;
  return tx;
}

Status<std::string> commit_transaction(Transaction& tx) {
  CatalogCache& cache = tx.database->catalog;
  if (!tx.active) {
    cache.discard_transaction_snapshot();
    return Unit{};
  }
  if (in_autocommit(tx.connection)) {
    // SQLite already rolled the transaction back (disk full, I/O error, ...):
    // nothing of it can be committed, so this must not read as success.
    finish_rolled_back(tx);
    return make_err(std::string(
        "cannot commit: the transaction was already rolled back by SQLite after an earlier error; "
        "none of its changes were committed"));
  }
  park_reads(tx);
  DALQ_TRY(unwind_savepoints(tx));
  DALQ_TRY(write_pending_shape_counts(*tx.database));
  DALQ_TRY(drop_tx_temp_objects(tx));
  if (tx.database->vector_root) {
    // Vector work runs inside the transaction, so that its catalog, queue
    // and cache changes commit with it; a failure leaves the commit undone.
    auto synced = ensure_vector_indexes(tx.connection, *tx.database->vector_root, tx.database->embedder_registry);
    if (!synced.ok()) return make_err(native_step_failure(synced.error()));
  }
  auto committed = exec_sql(tx.connection, "COMMIT");
  if (!committed.ok()) {
    if (in_autocommit(tx.connection)) {
      // The failed COMMIT ended the transaction itself.
      finish_rolled_back(tx);
      return make_err("cannot commit: " + committed.error() + "; the transaction was rolled back");
    }
    return committed;
  }
  // From here the commit has taken effect: what follows is cleanup and sidecar
  // work, which reports nothing, as for a statement outside a transaction
  // (a host must not retry what committed): a full-text index that cannot
  // follow says so in its state, and changes a replay cannot take now stay
  // queued for the next write or open.
  const StopShield finishing;
  (void)drop_tx_clock(tx.connection);
  tx.active = false;
  tx.database->host_transaction_open = false;
  cache.discard_transaction_snapshot();
  if (tx.database->vector_root) sweep_vector_sidecars_after_commit(tx.connection, *tx.database->vector_root);
  if (tx.database->fulltext_root) (void)apply_fulltext_dirty(tx.connection, *tx.database->fulltext_root);
  return Unit{};
}

Status<std::string> rollback_transaction(Transaction& tx) {
  CatalogCache& cache = tx.database->catalog;
  if (!tx.active || in_autocommit(tx.connection)) {
    if (tx.active) finish_rolled_back(tx);
    else cache.restore_transaction_snapshot();
    return Unit{};
  }
  drop_pending_shape_counts(*tx.database);
  park_reads(tx);
  (void)unwind_savepoints(tx);
  (void)drop_tx_temp_objects(tx);
  DALQ_TRY(exec_sql(tx.connection, "ROLLBACK"));
  tx.savepoints.clear();
  DALQ_TRY(drop_tx_clock(tx.connection));
  tx.active = false;
  tx.database->host_transaction_open = false;
  cache.restore_transaction_snapshot();
  return Unit{};
}

void drop_transaction(Transaction& tx) {
  if (!tx.active) return;
  if (in_autocommit(tx.connection)) {
    finish_rolled_back(tx);
    return;
  }
  park_reads(tx);
  (void)unwind_savepoints(tx);
  (void)drop_tx_temp_objects(tx);
  (void)exec_sql(tx.connection, "ROLLBACK");
  finish_rolled_back(tx);
}

Result<Savepoint, std::string> create_savepoint(const std::shared_ptr<Transaction>& tx) {
  DALQ_TRY(active_check(*tx));
  // Automatic names never repeat one already open (a host may have used "sp3").
  std::string name;
  do {
    name = fmt::format("sp{}", tx->next_savepoint_number++);
  } while (find_name(tx->savepoints, name) < tx->savepoints.size());
  return push_savepoint(tx, std::move(name));
}

Result<Savepoint, std::string> create_named_savepoint(const std::shared_ptr<Transaction>& tx,
                                                      const std::string& name) {
  DALQ_TRY(active_check(*tx));
  if (find_name(tx->savepoints, name) < tx->savepoints.size())
    return make_err(fmt::format("savepoint '{}' already exists", name));
  return push_savepoint(tx, name);
}

Status<std::string> rollback_to_savepoint(Transaction& tx, const std::string& name) {
  DALQ_TRY(active_check(tx));
  const size_t at = find_name(tx.savepoints, name);
  if (at == tx.savepoints.size()) return make_err(fmt::format("no such savepoint '{}'", name));
  drop_pending_shape_counts(*tx.database);
  park_reads(tx);
  DALQ_TRY(rollback_to_and_release(tx.connection, tx.savepoints[at].name));
  cut_stack(tx, at, true);
  return Unit{};
}

namespace {

// Where a savepoint handle's own entry sits; a handle whose savepoint is gone
// (rolled back through an older one, or its transaction ended) must not act
// on a later savepoint that happens to share its name.
Result<size_t, std::string> own_entry(const Savepoint& sp) {
  const Transaction& tx = *sp.transaction;
  const size_t at = find_serial(tx.savepoints, sp.serial);
  if (at == tx.savepoints.size() || !tx.active) return make_err("no such savepoint: " + sp.name);
  return at;
}

}  // namespace

Status<std::string> release_savepoint(Savepoint& sp) {
  if (sp.finished) return Unit{};
  sp.finished = true;
  const size_t at = DALQ_TRY(own_entry(sp));
  Transaction& tx = *sp.transaction;
  DALQ_TRY(exec_sql(tx.connection, "RELEASE " + quote_sql_ident(sp.name)));
  cut_stack(tx, at, false);
  return Unit{};
}

Status<std::string> rollback_savepoint(Savepoint& sp) {
  if (sp.finished) return Unit{};
  sp.finished = true;
  const size_t at = DALQ_TRY(own_entry(sp));
  Transaction& tx = *sp.transaction;
  drop_pending_shape_counts(*tx.database);
  park_reads(tx);
  DALQ_TRY(rollback_to_and_release(tx.connection, sp.name));
  cut_stack(tx, at, true);
  return Unit{};
}

void savepoint_guard_drop(Savepoint& sp) {
  if (sp.finished) return;
  sp.finished = true;
  auto at = own_entry(sp);
  if (!at.ok()) return;
  Transaction& tx = *sp.transaction;
  drop_pending_shape_counts(*tx.database);
  park_reads(tx);
  (void)rollback_to_and_release(tx.connection, sp.name);
  cut_stack(tx, *at, true);
}

Status<std::string> drop_tx_temp_objects(Transaction& tx) {
  sqlite3* db = tx.connection;
  std::set<std::string> tables, views;
  if (!tx.bound_inputs.empty()) {
    auto stmt = DALQ_TRY(prepare_statement_sql(db, "SELECT type FROM sqlite_temp_master WHERE name = ?1 LIMIT 1"));
    for (const auto& [name, source] : tx.bound_inputs) {
      sqlite3_reset(stmt.get());
      DALQ_TRY(bind_text(db, stmt.get(), 1, name));
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const std::string type = column_text(stmt.get(), 0);
      if (type == "table") tables.insert(name);
      else if (type == "view") views.insert(name);
    }
  }
  {
    // GLOB, not LIKE: in LIKE "_" matches any character, which would sweep up
    // a host's own temp tables such as "mybinds_data".
    auto stmt = DALQ_TRY(prepare_statement_sql(
        db,
        "SELECT type, name FROM sqlite_temp_master WHERE type IN ('table', 'view') "
        "AND (name GLOB '__binds_*' OR name GLOB '__pad_*')"));
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const std::string type = column_text(stmt.get(), 0);
      (type == "table" ? tables : views).insert(column_text(stmt.get(), 1));
    }
  }
  if (tables.empty() && views.empty()) {
    tx.bound_inputs.clear();
    return Unit{};
  }
  std::string batch;
  for (const std::string& v : views) batch += "DROP VIEW IF EXISTS temp." + quote_sql_ident(v) + ";";
  for (const std::string& t : tables) batch += "DROP TABLE IF EXISTS temp." + quote_sql_ident(t) + ";";
  DALQ_TRY(exec_sql(db, batch));
  tx.bound_inputs.clear();
  return Unit{};
}

}  // namespace dalq
