#include "core/sqlite_handle.h"

#include "core/compile_stack.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace {

// SQLite's own limits on the shape of a statement, in the query's terms: the
// generated SQL nests about as deeply as the expressions it came from.
constexpr std::string_view kTooDeep = "expressions nest too deeply for SQLite to compile the statement (";

std::string statement_error_text(std::string message) {
  // "parser stack overflow" is SQLite 3.40's word for its parser's limit,
  // "Recursion limit" that of later releases.
  if (message == "parser stack overflow" || message == "Recursion limit" ||
      message.rfind("Expression tree is too large", 0) == 0)
    return std::string(kTooDeep) + message + "); nest them less deeply";
  return message;
}

}  // namespace

namespace {
thread_local std::string last_function_error;
}  // namespace

void note_sql_function_error(std::string_view message) { last_function_error.assign(message); }

bool is_sql_function_error(std::string_view message) {
  return !last_function_error.empty() && message == last_function_error;
}

bool is_statement_depth_error(std::string_view message) { return message.rfind(kTooDeep, 0) == 0; }

namespace {

// Why the connection refused a write with SQLITE_READONLY itself (its
// extended codes name other causes, told in SQLite's words): the file is
// open read-only, or PRAGMA query_only is set. The message is taken before
// the setting is read.
std::string read_only_text(sqlite3* db, std::string message) {
  if (sqlite3_db_readonly(db, "main") == 1) return std::string(kOpenedReadOnlyMessage);
  sqlite3_stmt* st = nullptr;
  bool query_only = false;
  if (sqlite3_prepare_v2(db, "PRAGMA query_only", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    query_only = sqlite3_column_int(st, 0) != 0;
  sqlite3_finalize(st);
  return query_only ? std::string(kQueryOnlyMessage) : message;
}

std::string error_text_of(sqlite3* db, int rc, const char* message) {
  if ((rc & 0xff) == SQLITE_BUSY) return std::string(kDatabaseBusyMessage);
  std::string text = message != nullptr ? std::string(message) : std::string("unknown SQLite error");
  if (rc == SQLITE_READONLY && db != nullptr) return read_only_text(db, std::move(text));
  return text;
}

}  // namespace

std::string sqlite_error_text(sqlite3* db, int rc) {
  if (db != nullptr && (rc & 0xff) == SQLITE_READONLY) rc = sqlite3_extended_errcode(db);
  return error_text_of(db, rc, db != nullptr ? sqlite3_errmsg(db) : nullptr);
}

std::string sqlite_errmsg(sqlite3* db) {
  if (db == nullptr) return "unknown SQLite error";
  return error_text_of(db, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Result<SqliteStatement, std::string> prepare_statement_sql(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // SQLite's compiler recurses too (a SELECT per compound term, a frame per
  // expression level): generated SQL is compiled with the compile stack.
  const int rc = with_compile_stack(
      [&] { return sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr); });
  SqliteStatement stmt(raw);
  if (rc != SQLITE_OK) return make_err(statement_error_text(sqlite_errmsg(db)));
  if (!stmt) return make_err(std::string("SQL text holds no statement"));
  return stmt;
}

Status<std::string> exec_sql(sqlite3* db, const std::string& sql) {
  last_function_error.clear();
  char* msg = nullptr;
  const int rc = with_compile_stack([&] { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg); });
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? error_text_of(db, sqlite3_extended_errcode(db), msg) : sqlite_errmsg(db);
    if ((rc & 0xff) == SQLITE_BUSY) text = std::string(kDatabaseBusyMessage);
    sqlite3_free(msg);
    return make_err(statement_error_text(std::move(text)));
  }
  return Unit{};
}

int step_generated(sqlite3_stmt* stmt) {
  if (sqlite3_stmt_busy(stmt)) return sqlite3_step(stmt);
  return with_compile_stack([&] { return sqlite3_step(stmt); });
}

Status<std::string> step_to_end(sqlite3* db, sqlite3_stmt* stmt) {
  for (;;) {
    const int rc = step_generated(stmt);
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  }
}

Status<std::string> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return make_err(sqlite_errmsg(db));
  return Unit{};
}

Status<std::string> bind_int64(sqlite3* db, sqlite3_stmt* stmt, int index, int64_t v) {
  if (sqlite3_bind_int64(stmt, index, v) != SQLITE_OK) return make_err(sqlite_errmsg(db));
  return Unit{};
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

Status<std::string> bind_sql_value(sqlite3* db, sqlite3_stmt* stmt, int index, const SqliteValue& v) {
  int rc = SQLITE_OK;
  switch (v.kind) {
    case SqliteKind::Null: rc = sqlite3_bind_null(stmt, index); break;
    case SqliteKind::Integer: rc = sqlite3_bind_int64(stmt, index, v.i); break;
    case SqliteKind::Real: rc = sqlite3_bind_double(stmt, index, v.f); break;
    case SqliteKind::Text:
      rc = sqlite3_bind_text64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case SqliteKind::Blob: rc = sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT); break;
  }
  if (rc != SQLITE_OK) return make_err(sqlite_errmsg(db));
  return Unit{};
}

}  // namespace dalq
