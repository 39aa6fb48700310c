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

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/chosen_tables.h"
#include "core/layout_facts.h"
#include "core/stop_control.h"

namespace dalq {

class StatementPool;
class BindSlotRegistry;
struct ResultTable;
struct KeptBatches;
struct FulltextReaders;

// The state of the database a kept read program or the walks' lookups were
// read at: the main database's data version (moved by other connections'
// commits) and this connection's changed rows apart from the walks' own
// tables (changes_besides_walks). A kept walk is given the stamp its program
// was checked against, so the walk compares its lookups with that one and
// reads neither again.
struct DataStamp {
  sqlite3_int64 data_version = -1;  // -1: not read
  sqlite3_int64 changes = -1;
  friend bool operator==(const DataStamp&, const DataStamp&) = default;
};

// What the walks look up on every run and what it depends on only: the ids
// of label, relationship type and property key names (none for a name the
// database does not hold), the label groups of each label, whether a key
// holds numbers only (and of at most 2^53) and whether the index of other
// values exists. Kept while the database holds what it held when they were
// read: no other connection committed (the main database's data version)
// and this one changed no row apart from the walks' own tables. Read and
// kept only outside a write transaction of this connection, so that a
// rollback never leaves what an undone write showed. Used only by the
// thread running the connection's statements (native/varlen_walk.cpp).
struct WalkLookups {
  bool valid = false;
  DataStamp read;
  SqliteStatement data_version_statement;
  std::unordered_map<std::string, std::optional<int64_t>> keys, types;
  std::unordered_map<std::string, std::vector<int64_t>> label_groups;
  std::unordered_map<int64_t, bool> numbers_only;  // by key id
  bool other_values_index = false;                 // kept once seen

  // Moves on each clear: what was made from the lookups before is stale.
  uint64_t epoch = 0;
  void clear() {
    ++epoch;
    keys.clear();
    types.clear();
    label_groups.clear();
    numbers_only.clear();
    other_values_index = false;
  }
};

struct ConnectionState {
  ConnectionState(sqlite3* connection, std::shared_ptr<StatementPool> statements);
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  sqlite3* const db;
  const std::shared_ptr<StatementPool> pool;
  // The slots of the connection's bind tables by token (core/bind_rows_vtab.h);
  // the bind modules' client data holds it too.
  const std::shared_ptr<BindSlotRegistry> bind_slots;
  // What stops the calls running on the connection (core/stop_control.h);
  // SQLite's progress handler points at it, so it lives as long as any
  // table that may still step a statement.
  const std::shared_ptr<StopControl> stop;

  // Guards the members below (one thread uses a database at a time, but a
  // result table may be let go of later).
  std::mutex mu;
  // Temp tables an open result still reads, with the number of results
  // reading each (core/step_support.h).
  std::unordered_map<std::string, size_t> held;
  // The result table sets made on the connection and the last choice
  // (core/chosen_tables.h).
  ResultTableChoices result_tables;
  // Rows the walks wrote to their own temp tables (native/varlen.h).
  int64_t walk_changes = 0;
  // The result tables handed out to the host, whose reads under way are
  // parked before another statement runs (core/result_table.h); the count
  // is read without the lock, to skip the common case of none.
  std::vector<ResultTable*> tables_handed_out;
  std::atomic<size_t> tables_handed_out_count{0};
  // The bulk batches' scratch tables and statements (core/kept_batches.h),
  // made on first use and used by the thread that runs the connection.
  std::shared_ptr<KeptBatches> kept_batches;
  // Not guarded by mu (see WalkLookups).
  WalkLookups walk_lookups;
  // The full-text indexes opened for queries (index/fulltext/query.h); made
  // on first use and used by the thread that runs the connection.
  std::shared_ptr<FulltextReaders> fulltext_readers;
  // What compiling reads of the layout and the index catalogs
  // (core/layout_facts.h); not guarded by mu, as walk_lookups.
  LayoutFactsState layout;
};

// Makes the state of a newly opened database's connection, found from the
// connection until forget_connection_state.
std::shared_ptr<ConnectionState> open_connection_state(sqlite3* db, std::shared_ptr<StatementPool> pool);
// Before the connection closes: the state is no longer found from it, and
// the statements it keeps are finalized.
void forget_connection_state(ConnectionState& state);
// The state of an open database's connection; null for any other connection.
std::shared_ptr<ConnectionState> connection_state(sqlite3* db);

// Rows changed on the connection so far, less those the walks wrote to
// their own temp tables: they change nothing a kept program or a lookup
// depends on.
sqlite3_int64 changes_besides_walks(sqlite3* db, ConnectionState& state);

}  // namespace dalq
