// What compiling a statement reads of the file's layout (whether its optional
// value indexes exist, which index CREATE INDEX made for a key) and of the
// index catalogs (whether a full-text or vector index exists), kept on the
// connection: read afresh, these statements cost more than all the rest of
// compiling a small statement.
//
// The facts stay while the database holds what it held when they were
// read: no other connection has committed since (the main database's data
// version, read once per transaction of this connection), and no statement
// of this one has changed the schema or the index catalogs. Such a statement
// notes that it will (note_layout_change) when it is compiled: from then on
// the facts are read afresh on every use and not kept, until the
// transaction it runs in ends; its commit or rollback drops them. A
// rollback drops them too, whatever it undid.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/sqlite_handle.h"

namespace dalq {

struct LayoutFacts {
  // Whether the full-text and the vector catalogs hold an index.
  std::optional<bool> fulltext_indexes, vector_indexes;
  // Whether the value indexes of the current layout that older files lack
  // exist: the whole-text index and the index of other values.
  std::optional<bool> text_value_index, other_value_index;
  // The full-equality text index CREATE INDEX made for a key, by (node or
  // relationship, key id); empty for none.
  std::map<std::pair<bool, int64_t>, std::string> text_eq_indexes;
};

// The connection's facts and what they were read at (ConnectionState holds
// it; used by the thread that runs the connection's statements).
struct LayoutFactsState {
  LayoutFacts facts;
  // The data version the facts were read at, and the pager's count of
  // changes then (it moves with this connection's commits too): while a
  // transaction is open and the count has not moved, no one has committed.
  bool checked = false;
  sqlite3_int64 data_version = -1;
  unsigned int file_version = 0;
  // A statement of this connection changes the layout in the open (or the
  // next) transaction.
  bool changing = false;
  SqliteStatement data_version_statement;
};

// The connection's facts, checked first: emptied when another connection
// committed since they were read; none (read from the database and keep
// nothing) while a statement of this connection changes the layout, or for
// a connection without state.
LayoutFacts* layout_facts(sqlite3* conn);

// While one lives on this thread (around the compiling of one text), the
// facts of its connection are checked once, when first asked for, and found
// without a search of the open connections.
class LayoutFactsScope {
 public:
  LayoutFactsScope(sqlite3* conn, LayoutFactsState* state);
  ~LayoutFactsScope();
  LayoutFactsScope(const LayoutFactsScope&) = delete;
  LayoutFactsScope& operator=(const LayoutFactsScope&) = delete;

  struct Current {
    sqlite3* conn = nullptr;
    LayoutFactsState* state = nullptr;
    bool checked = false;
  };

 private:
  Current outer_;
};

// A statement that may change the schema or the index catalogs is compiled:
// the facts go and are not kept until the transaction ends.
void note_layout_change(sqlite3* conn);

// Watches the ends of the connection's transactions for the state above;
// the state must outlive the watch (stop before it goes).
void watch_layout_changes(sqlite3* conn, LayoutFactsState& state);
void stop_watching_layout_changes(sqlite3* conn);

}  // namespace dalq
