// Explicit write transactions and their savepoints. A transaction owns its
// SQLite transaction, the transaction clock row, a snapshot of the catalog
// cache (one more per savepoint) and the input tables bound to it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "types/result.h"

namespace dalq {

struct SavepointEntry {
  std::string name;
  uint64_t serial;  // tells a savepoint from a later one that reuses its name
};

struct Transaction {
  Database* database = nullptr;
  sqlite3* connection = nullptr;
  std::vector<SavepointEntry> savepoints;  // oldest first
  // Bound input tables: (name, their record, core/bound_input.cpp).
  std::vector<std::pair<std::string, std::shared_ptr<const void>>> bound_inputs;
  uint32_t next_savepoint_number = 0;
  bool active = false;
  uint64_t next_serial = 1;
};

// Holds its transaction so that a stale handle can only fail, never reach freed memory.
struct Savepoint {
  std::string name;
  uint64_t serial = 0;
  std::shared_ptr<Transaction> transaction;
  bool finished = false;
};

Result<std::shared_ptr<Transaction>, std::string> begin_transaction(Database& db);
Status<std::string> commit_transaction(Transaction& tx);
Status<std::string> rollback_transaction(Transaction& tx);
// Ends a transaction still open (close of its handle), ignoring every failure.
void drop_transaction(Transaction& tx);

Result<Savepoint, std::string> create_savepoint(const std::shared_ptr<Transaction>& tx);
Result<Savepoint, std::string> create_named_savepoint(const std::shared_ptr<Transaction>& tx,
                                                      const std::string& name);
Status<std::string> rollback_to_savepoint(Transaction& tx, const std::string& name);
Status<std::string> release_savepoint(Savepoint& sp);
Status<std::string> rollback_savepoint(Savepoint& sp);
// Rolls back to an unfinished savepoint (close of its handle), ignoring failures.
void savepoint_guard_drop(Savepoint& sp);

Status<std::string> drop_tx_temp_objects(Transaction& tx);
Status<std::string> drop_tx_clock(sqlite3* db);

// The graph-shape counts kept nodes CREATEs of the open transaction left in
// memory: written to the statistics tables (before a statement, a savepoint
// or the commit), or dropped with the work they counted.
Status<std::string> write_pending_shape_counts(Database& db);
void drop_pending_shape_counts(Database& db);

}  // namespace dalq
