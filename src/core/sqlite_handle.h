// Thin RAII over the SQLite C API: owned connections and statements, and the
// few calls every layer of the engine needs. Failures are the SQLite message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "types/result.h"

namespace dalq {

struct SqliteValue;

// Closes with sqlite3_close_v2: statements still open elsewhere keep the
// connection alive until they are finalized instead of being cut from under it.
struct SqliteConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;

struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// What a host reads whenever a lock held by another connection outlasts the
// busy timeout, whichever statement met it: SQLite's own "database is locked"
// says neither whose lock it is nor what to do.
inline constexpr std::string_view kDatabaseBusyMessage =
    "database is busy: another connection held its lock for longer than the 5-second busy timeout; "
    "retry once it has finished";
// True for that message.
inline bool is_database_busy_error(std::string_view message) { return message == kDatabaseBusyMessage; }

// What a host reads for a write refused because the handle cannot write,
// in place of SQLite's "attempt to write a readonly database": the file
// was opened read-only (dalq_open_existing_readonly, or a file SQLite could
// only open for reading), or PRAGMA query_only made the handle read-only.
inline constexpr std::string_view kOpenedReadOnlyMessage =
    "the database was opened read-only: nothing can be written through this handle";
inline constexpr std::string_view kQueryOnlyMessage =
    "the database handle was made read-only by PRAGMA query_only: nothing can be written through it until "
    "PRAGMA query_only = 0";

// True for the messages above: texts that stand alone, which a layer that
// wraps failures in words of its own passes on unchanged.
inline bool is_standalone_error(std::string_view message) {
  return message == kDatabaseBusyMessage || message == kOpenedReadOnlyMessage || message == kQueryOnlyMessage;
}

// The text of a failed call's result code: the busy message for SQLITE_BUSY
// and its extended codes, a read-only message for SQLITE_READONLY itself,
// else the connection's message.
std::string sqlite_error_text(sqlite3* db, int rc);

// The connection's current error message, read as sqlite_error_text reads
// the last call's result code.
std::string sqlite_errmsg(sqlite3* db);

// The result code of a call on the connection (a bind, say) as a status:
// anything but SQLITE_OK fails with the connection's message.
inline Status<std::string> sqlite_checked(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return Unit{};
  return make_err(sqlite_errmsg(db));
}

// Prepares one statement; the error is SQLite's message.
Result<SqliteStatement, std::string> prepare_statement_sql(sqlite3* db, std::string_view sql);

// Runs a batch of statements (sqlite3_exec); the error is SQLite's message.
Status<std::string> exec_sql(sqlite3* db, const std::string& sql);

// sqlite3_step for statements of generated SQL. A statement that has not
// started may be compiled again inside the step (SQLite recompiles a
// statement whose schema changed since it was prepared, as the temp tables
// of every write change it), which recurses as deeply as the SQL nests: that
// step runs with the compile stack, like the first compile. Later steps run
// where they are called.
int step_generated(sqlite3_stmt* stmt);

// The failure of one of our registered SQL functions (a Cypher type error,
// say) is the query's own error, while any other SQLite failure is a fault of
// the generated SQL: the function bodies note their message on the thread,
// and a batch runner asks whether a failure text is that message.
void note_sql_function_error(std::string_view message);
bool is_sql_function_error(std::string_view message);
// The failure of a statement that nests deeper than SQLite compiles: a limit
// of the query, named in its own message.
bool is_statement_depth_error(std::string_view message);

// Steps a statement to its end, discarding rows.
Status<std::string> step_to_end(sqlite3* db, sqlite3_stmt* stmt);

// Binds a text parameter (1-based index), copied by SQLite.
Status<std::string> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text);
Status<std::string> bind_int64(sqlite3* db, sqlite3_stmt* stmt, int index, int64_t v);
// Binds one cell (text and blob copied).
Status<std::string> bind_sql_value(sqlite3* db, sqlite3_stmt* stmt, int index, const SqliteValue& v);

// Text of a result column ("" for NULL).
std::string column_text(sqlite3_stmt* stmt, int col);

// True when no transaction is open on the connection.
inline bool in_autocommit(sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }

}  // namespace dalq
