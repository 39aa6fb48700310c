/*
 * Runs SQL batches on a SQLite connection and cleans up the temporary objects, savepoints and
 * transactions that steps and streams leave behind. Failures come back as Status or Result values,
 * except in stream cleanup and transaction abort, which ignore them and hold a StopShield so that
 * a pending stop cannot cut them short. Counts of result tables still being read live in the
 * connection's state, behind its mutex. The remaining functions work on text alone: they build
 * statements, split a batch and find its first keyword.
 */
#include "core/step_support.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "core/connection_state.h"
#include "core/host_errors.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"
#include "types/ascii_text.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

constexpr size_t kShownSqlBytes = 32768;

// Collects column 0 of each row. A step that fails midway discards the names gathered so far and
// returns the error.
Result<std::vector<std::string>, std::string> temp_names(sqlite3* db, const char* sql) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  std::vector<std::string> out;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    out.push_back(column_text(stmt.get(), 0));
  }
}

}  // namespace

std::string sql_batch_failure_text(std::string_view message, std::string_view sql) {
  // The SQL is ours and may hold the statement's values: shown only to a
  // developer who asks for it (DALQ_DEBUG_SQL).
  if (!debug_sql_in_errors()) return fmt::format("SQLite execute_batch failed: {}", message);
  std::string shown;
  if (sql.size() > kShownSqlBytes) {
    // sql[cut] is in range because the text is longer than the limit. If a three-byte character
    // starts at byte 32766, the cut moves from 32768 back to 32766 and leaves that character out
    // whole.
    size_t cut = kShownSqlBytes;
    // Never split a UTF-8 character: back up over continuation bytes.
    while (cut > 0 && (static_cast<uint8_t>(sql[cut]) & 0xC0) == 0x80) --cut;
    shown = fmt::format("{}\n-- [truncated: {} bytes total] --", sql.substr(0, cut), sql.size());
  } else {
    shown = std::string(sql);
  }
  return fmt::format("SQLite execute_batch failed: {}\n--- SQL ---\n{}\n-----------", message, shown);
}

Status<std::string> execute_sql_batch(sqlite3* db, std::string_view sql) {
  auto r = exec_sql(db, std::string(sql));
  if (!r.ok()) {
    // The SQL is ours: a function's own failure reaches the user as it is.
    if (is_sql_function_error(r.error()) || is_statement_depth_error(r.error()) || is_standalone_error(r.error()))
      return r;
    return make_err(sql_batch_failure_text(r.error(), sql));
  }
  return Unit{};
}

Status<std::string> drop_temp_object(sqlite3* db, const std::string& name) {
  // GLOB takes the underscores literally, where LIKE would let each match any character. All
  // matching views go, not just those that read `name`.
  const auto pads =
      DALQ_TRY(temp_names(db, "SELECT name FROM sqlite_temp_master WHERE type = 'view' AND name GLOB '__pad_*'"));
  if (!pads.empty()) {
    std::string batch;
    for (const std::string& v : pads) batch += "DROP VIEW IF EXISTS temp." + quote_sql_ident(v) + ";";
    DALQ_TRY(exec_sql(db, batch));
  }
  auto stmt = DALQ_TRY(prepare_statement_sql(
      db, "SELECT type FROM sqlite_temp_master WHERE name = ?1 AND type IN ('table', 'view') LIMIT 1"));
  DALQ_TRY(bind_text(db, stmt.get(), 1, name));
  const int rc = sqlite3_step(stmt.get());
  // A name that is neither a temp table nor a temp view counts as already dropped.
  if (rc == SQLITE_DONE) return Unit{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  const std::string type = column_text(stmt.get(), 0);
  // The lookup must end before the DROP, since SQLite refuses to drop a table while a SELECT is
  // pending on the connection. The type was copied out above for that reason.
  stmt.reset();
  if (type == "table") return exec_sql(db, "DROP TABLE temp." + quote_sql_ident(name) + ";");
  return exec_sql(db, "DROP VIEW  temp." + quote_sql_ident(name) + ";");
}

void hold_result_tables(ConnectionState& state, const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(state.mu);
  // A count, not a flag: a table held by two readers stays held after the first lets go (2 to 1)
  // and is released by the second.
  for (const std::string& n : names) ++state.held[n];
}

// Erases an entry when its count reaches zero, because result_table_held tests only for presence.
// Names not held are skipped.
void let_go_result_tables(ConnectionState& state, const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(state.mu);
  for (const std::string& n : names)
    if (auto at = state.held.find(n); at != state.held.end() && --at->second == 0) state.held.erase(at);
}

void hold_result_tables(sqlite3* db, const std::vector<std::string>& names) {
  if (auto state = connection_state(db)) hold_result_tables(*state, names);
}

bool result_table_held(sqlite3* db, const std::string& name) {
  auto state = connection_state(db);
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->mu);
  return state->held.count(name) != 0;
}

void drop_stream_temp_objects(sqlite3* db, std::vector<std::string>& names) {
  const StopShield cleanup;
  // Newest first, so that an object goes before the older ones it may read.
  for (auto it = names.rbegin(); it != names.rend(); ++it) (void)drop_temp_object(db, *it);
  names.clear();
}

Status<std::string> open_explain_savepoint(sqlite3* db, const std::string& name) {
  return exec_sql(db, "SAVEPOINT " + name);
}

Status<std::string> rollback_explain_savepoint(sqlite3* db, const std::string& name) {
  // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack; RELEASE then removes
  // it.
  return exec_sql(db, "ROLLBACK TO " + name + "; RELEASE " + name + ";");
}

void abort_owned_transaction(sqlite3* db, bool& owns_transaction, bool inside_outer_transaction) {
  if (!owns_transaction || inside_outer_transaction) return;
  const StopShield cleanup;
  (void)exec_sql(db, "ROLLBACK");
  (void)exec_sql(db, "DROP TABLE IF EXISTS temp.__dalq_tx_clock;");
  // Cleared even if the ROLLBACK failed, so a second call does nothing.
  owns_transaction = false;
}

std::optional<std::string> create_or_truncate_bind_sql(std::string_view table,
                                                       const std::vector<std::string>& columns) {
  if (columns.empty()) return std::nullopt;
  std::string decls;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) decls += ", ";
    // Quoted as identifiers so that a name holding a double quote stays one column.
    decls += quote_sql_ident(columns[i]) + " INTEGER";
  }
  // IF NOT EXISTS keeps a table from an earlier run, with its old columns, so the DELETE is what
  // empties it.
  return fmt::format("CREATE TEMP TABLE IF NOT EXISTS {} ({});\nDELETE FROM {};", table, decls, table);
}

std::optional<std::string> insert_select_sql(std::string_view table, const std::vector<std::string>& columns,
                                             std::string_view select_sql) {
  if (columns.empty()) return std::nullopt;
  std::string cols;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) cols += ", ";
    // Names go in verbatim, unlike in create_or_truncate_bind_sql, so callers pass them ready for
    // SQL.
    cols += columns[i];
  }
  return fmt::format("INSERT INTO {} ({}) {}", table, cols, select_sql);
}

Status<std::string> run_standalone_batch(sqlite3* db, std::string_view sql) {
  bool fk_on = false;
  {
    auto stmt = DALQ_TRY(prepare_statement_sql(db, "PRAGMA foreign_keys"));
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    fk_on = sqlite3_column_int(stmt.get(), 0) != 0;
  }
  DALQ_TRY(exec_sql(db, "PRAGMA foreign_keys=OFF"));
  Status<std::string> work = exec_sql(db, "BEGIN IMMEDIATE");
  if (work.ok()) work = execute_sql_batch(db, sql);
  if (work.ok()) work = exec_sql(db, "COMMIT");
  if (!work.ok()) (void)exec_sql(db, "ROLLBACK");
  Status<std::string> restore = exec_sql(db, fk_on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  // The batch's own error takes precedence over a failure to restore the setting.
  if (!work.ok()) return work;
  return restore;
}

// Scans once, with `start` marking the current statement. In "SELECT ';'; SELECT 2" the semicolon
// at 8 is inside a string; the one at 10 ends the first statement, and `start` becomes 11.
std::vector<std::string> split_sql_statements(std::string_view sql) {
  enum class State { Normal, Single, Double, Line, Block };
  std::vector<std::string> out;
  State st = State::Normal;
  size_t start = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    switch (st) {
      case State::Normal:
        if (c == '\'') st = State::Single;
        else if (c == '"') st = State::Double;
        else if (c == '-' && next == '-') { st = State::Line; ++i; }
        else if (c == '/' && next == '*') { st = State::Block; ++i; }
        else if (c == ';') {
          // SQLite's own tokenizer decides whether the statement ends here:
          // inside CREATE TRIGGER ... BEGIN ... END the semicolons belong to
          // the body, whatever words (CASE ... END) the body holds.
          const std::string candidate(sql.substr(start, i + 1 - start));
          // Leaves `start` alone, so the next candidate grows to include this semicolon.
          if (sqlite3_complete(candidate.c_str()) == 0) break;
          const std::string_view stmt = trim_ascii_space(sql.substr(start, i - start));
          if (!stmt.empty()) out.emplace_back(stmt);
          start = i + 1;
        }
        break;
      case State::Single:
        if (c == '\'') {
          // A doubled quote is an escaped one: skipping its second half keeps 'it''s' a single
          // string.
          if (next == '\'') ++i;
          else st = State::Normal;
        }
        break;
      case State::Double:
        if (c == '"') {
          if (next == '"') ++i;
          else st = State::Normal;
        }
        break;
      case State::Line:
        if (c == '\n') st = State::Normal;
        break;
      case State::Block:
        if (c == '*' && next == '/') { st = State::Normal; ++i; }
        break;
    }
  }
  // Keeps a last statement without a semicolon, or an incomplete one. Only whitespace is trimmed,
  // so a trailing comment becomes an entry too.
  if (start < sql.size()) {
    const std::string_view rest = trim_ascii_space(sql.substr(start));
    if (!rest.empty()) out.emplace_back(rest);
  }
  return out;
}

std::string first_sql_keyword(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && is_ascii_space(sql[i])) ++i;
    // `i` never passes sql.size(), which substr needs in order not to throw; at the end it yields
    // an empty view and the loop stops.
    if (sql.substr(i, 2) == "--") {
      const size_t nl = sql.find('\n', i);
      if (nl == std::string_view::npos) return {};
      i = nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 2;
    } else {
      break;
    }
  }
  std::string kw;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    kw += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return kw;
}

std::string sql_text_literal(std::string_view text) { return quote_sql_string(text); }

}  // namespace dalq
