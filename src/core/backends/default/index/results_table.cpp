#include "core/backends/default/index/results_table.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "core/backends/default/runtime/native/entity_json.h"
#include "core/chosen_tables.h"
#include "core/connection_state.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

Status<std::string> insert_rows(sqlite3* db, const std::string& quoted_table, const std::vector<ResultRow>& rows) {
  if (rows.empty()) return Unit{};
  auto insert = DALQ_TRY(PooledStatement::lend(connection_pool(db), db,
                                               fmt::format("INSERT INTO {}(node_id, score) VALUES (?1, ?2)", quoted_table)));
  for (const auto& [id, score] : rows) {
    sqlite3_bind_int64(insert.get(), 1, id);
    sqlite3_bind_double(insert.get(), 2, score);
    const int rc = sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
    if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  return Unit{};
}

// The rows of a kept table, each with its value: one buffer serves every
// entity's text, and one renderer every row of the call (its statements
// lent by the connection's pool, its label groups and key names read once).
Status<std::string> insert_rows_with_values(sqlite3* db, const std::string& quoted_table,
                                            const std::vector<ResultRow>& rows, ResultValues values) {
  if (rows.empty()) return Unit{};
  const std::shared_ptr<StatementPool> pool = connection_pool(db);
  auto insert = DALQ_TRY(PooledStatement::lend(
      pool, db, fmt::format("INSERT INTO {}(node_id, score, value) VALUES (?1, ?2, ?3)", quoted_table)));
  std::optional<EntityJsonCache> renderer;
  if (values != ResultValues::None) renderer.emplace(pool);
  std::string value;
  // Values are bound without a copy: the statement goes back to the pool
  // holding no pointer into this call's buffer, however the call ends.
  struct Unbind {
    sqlite3_stmt* st;
    ~Unbind() { sqlite3_clear_bindings(st); }
  } const unbind{insert.get()};
  for (const auto& [id, score] : rows) {
    sqlite3_bind_int64(insert.get(), 1, id);
    sqlite3_bind_double(insert.get(), 2, score);
    bool has_value = false;
    if (values == ResultValues::Nodes) {
      value.assign(1, static_cast<char>(0x33));
      DALQ_TRY(append_node_json(*renderer, db, id, false, value));
      has_value = true;
    } else if (values == ResultValues::Relationships) {
      value.assign(1, static_cast<char>(0x34));
      has_value = DALQ_TRY(append_relationship_json(*renderer, db, id, false, value));
    }
    // A pooled statement keeps its bindings: the value is bound on every row.
    if (has_value) sqlite3_bind_blob(insert.get(), 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    else sqlite3_bind_null(insert.get(), 3);
    const int rc = sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
    if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  return Unit{};
}

// Rows written to a results table change nothing a compiled program was
// made against: they are counted with the walks' own rows, so that a kept
// procedure program (and every other kept read) survives the call.
class UncountedRows {
 public:
  explicit UncountedRows(sqlite3* db) : db_(db), before_(sqlite3_total_changes64(db)) {}
  ~UncountedRows() {
    const sqlite3_int64 rows = sqlite3_total_changes64(db_) - before_;
    if (rows == 0) return;
    if (auto state = connection_state(db_)) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->walk_changes += rows;
    }
  }
  UncountedRows(const UncountedRows&) = delete;
  UncountedRows& operator=(const UncountedRows&) = delete;

 private:
  sqlite3* db_;
  sqlite3_int64 before_;
};

}  // namespace

Status<std::string> write_results_table(sqlite3* db, std::string_view table, ResultsTableUse use,
                                        const std::vector<ResultRow>& rows, ResultValues values) {
  const UncountedRows uncounted(db);
  const std::string quoted = quote_sql_ident(table);
  if (use == ResultsTableUse::Recreate) {
    DALQ_TRY(exec_sql(db, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TEMP TABLE {0}(node_id INTEGER NOT NULL, score "
                                      "REAL NOT NULL);",
                                      quoted)));
    return insert_rows(db, quoted, rows);
  }
  ChosenTables chosen;
  chosen.tables = {std::string(table)};
  const std::string create =
      fmt::format("CREATE TEMP TABLE IF NOT EXISTS {}(node_id INTEGER NOT NULL, score REAL NOT NULL, value BLOB);",
                  quoted);
  chosen.suffix = DALQ_TRY(ready_result_tables(db, chosen.tables, create));
  DALQ_TRY(insert_rows_with_values(db, quote_sql_ident(chosen.names().front()), rows, values));
  announce_result_tables(db, std::move(chosen));
  return Unit{};
}

}  // namespace dalq
