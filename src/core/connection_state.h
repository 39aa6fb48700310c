// What an open database keeps for its connection beside SQLite's own state,
// for the code that holds only the connection (native steps, result tables,
// the temp-object cleanup): the statement pool, the result tables the native
// steps made and the set they last filled, the temp tables that open results
// still read, the rows the walks wrote to their own tables, and the scratch
// tables and statements of the bulk write batches. The database
// owns it and forgets it when it closes, so a later connection at the same
// address starts with a state of its own; a result table that outlives the
// database keeps the state it holds tables in.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/chosen_tables.h"

namespace dalq {

class StatementPool;
struct KeptBatches;

struct ConnectionState {
  ConnectionState(sqlite3* connection, std::shared_ptr<StatementPool> statements)
      : db(connection), pool(std::move(statements)) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  sqlite3* const db;
  const std::shared_ptr<StatementPool> pool;

  // Guards the members below (one thread uses a database at a time, but a
  // result table may be let go of later).
  std::mutex mu;
  // Temp tables an open result still reads, with the number of results
  // reading each (core/step_support.h).
  std::unordered_map<std::string, size_t> held;
  // The result table sets made on the connection and the last choice
  // (core/chosen_tables.h).
  ResultTableChoices result_tables;
  // Rows the walks wrote to their own temp tables (native_varlen.h).
  int64_t walk_changes = 0;
  // The bulk batches' scratch tables and statements (core/kept_batches.h),
  // made on first use and used by the thread that runs the connection.
  std::shared_ptr<KeptBatches> kept_batches;
};

// Makes the state of a newly opened database's connection, found from the
// connection until forget_connection_state.
std::shared_ptr<ConnectionState> open_connection_state(sqlite3* db, std::shared_ptr<StatementPool> pool);
// Before the connection closes: the state is no longer found from it, and
// the statements it keeps are finalized.
void forget_connection_state(ConnectionState& state);
// The state of an open database's connection; null for any other connection.
std::shared_ptr<ConnectionState> connection_state(sqlite3* db);

}  // namespace dalq
