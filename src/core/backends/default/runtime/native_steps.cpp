/*
 * Makes callbacks that run on a connection: two write one property over a list of rows, one turns
 * a query's first row into an error. The two setters differ only in their PropertyTable and share
 * run_property_step, which reads the whole row list and then evaluates and writes row by row. The
 * code here begins and ends no transaction; an error goes back to the caller, as to native in
 * op.cpp, which then asks for the rollback.
 */
#include "core/backends/default/runtime/native_steps.h"

#include <utility>
#include <vector>

#include "core/sqlite_handle.h"

namespace dalq {

namespace {

// Both statements take the entity id as ?1 and the key as ?2, so one piece of code binds either;
// only the upsert has a ?3, the value.
struct PropertyTable {
  const char* remove;
  const char* upsert;
};

constexpr PropertyTable kNodeTable{
    "DELETE FROM node_property WHERE node_id = ?1 AND key_id = ?2",
    "INSERT INTO node_property(node_id, key_id, value) VALUES (?1, ?2, ?3) ON CONFLICT(node_id, key_id) DO UPDATE "
    "SET value = excluded.value"};
constexpr PropertyTable kEdgeTable{
    "DELETE FROM edge_property WHERE edge_id = ?1 AND key_id = ?2",
    "INSERT INTO edge_property(edge_id, key_id, value) VALUES (?1, ?2, ?3) ON CONFLICT(edge_id, key_id) DO UPDATE "
    "SET value = excluded.value"};

Status<std::string> checked(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return Unit{};
  return make_err(sqlite_errmsg(db));
}

Status<std::string> run_property_step(sqlite3* db, const PropertyTable& t, const std::string& row_sql,
                                      const std::string& value_sql, int64_t key_id) {
  // The list is read to its end and its statement closed before the first write, so the writes
  // cannot change which rows are visited.
  std::vector<std::pair<int64_t, int64_t>> rows;
  {
    auto stmt = DALQ_TRY(prepare_statement_sql(db, row_sql));
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(stmt.get(), 1) != SQLITE_INTEGER)
        return make_err(std::string("property step: row query returned a column that is not an integer"));
      rows.emplace_back(sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1));
    }
  }
  if (rows.empty()) return Unit{};
  auto value = DALQ_TRY(prepare_statement_sql(db, value_sql));
  auto remove = DALQ_TRY(prepare_statement_sql(db, t.remove));
  auto upsert = DALQ_TRY(prepare_statement_sql(db, t.upsert));
  for (const auto& [rn, id] : rows) {
    // The value query starts afresh for each row and so sees earlier writes: with rows (1, 10) and
    // (2, 10), row 2 reads what row 1 stored on entity 10, and its own value is the one that
    // stays.
    sqlite3_reset(value.get());
    DALQ_TRY(checked(db, sqlite3_bind_int64(value.get(), 1, rn)));
    const int rc = sqlite3_step(value.get());
    if (rc == SQLITE_DONE) return make_err(std::string("property step: the value query returned no row"));
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    sqlite3_stmt* write = nullptr;
    if (sqlite3_column_type(value.get(), 0) == SQLITE_NULL) {
      write = remove.get();
    } else {
      write = upsert.get();
      // Binding the column's value itself keeps its SQLite type, with no detour through text. It
      // must happen while the value query still stands on its row.
      DALQ_TRY(checked(db, sqlite3_bind_value(write, 3, sqlite3_column_value(value.get(), 0))));
    }
    DALQ_TRY(checked(db, sqlite3_bind_int64(write, 1, id)));
    DALQ_TRY(checked(db, sqlite3_bind_int64(write, 2, key_id)));
    const int wrc = sqlite3_step(write);
    if (wrc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
    // The same two write statements serve all rows, and a statement must be reset before it is
    // bound again.
    sqlite3_reset(write);
    sqlite3_clear_bindings(write);
  }
  return Unit{};
}

}  // namespace

// The callback owns both texts and prepares them at each run, so no statement is held between
// runs.
NativeStepFn set_node_property_step(std::string row_sql, std::string value_sql, int64_t key_id) {
  return [row_sql = std::move(row_sql), value_sql = std::move(value_sql), key_id](sqlite3* db) {
    return run_property_step(db, kNodeTable, row_sql, value_sql, key_id);
  };
}

NativeStepFn set_relationship_property_step(std::string row_sql, std::string value_sql, int64_t key_id) {
  return [row_sql = std::move(row_sql), value_sql = std::move(value_sql), key_id](sqlite3* db) {
    return run_property_step(db, kEdgeTable, row_sql, value_sql, key_id);
  };
}

// Only the first row is fetched, so the query's order decides which message is reported. A NULL in
// its first column still fails the step, with "check failed".
NativeStepFn fail_on_first_row_step(std::string sql) {
  return [sql = std::move(sql)](sqlite3* db) -> Status<std::string> {
    auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    const auto* text = sqlite3_column_text(stmt.get(), 0);
    return make_err(text ? std::string(reinterpret_cast<const char*>(text)) : std::string("check failed"));
  };
}

}  // namespace dalq
