#include "core/backends/default/index/results_table.h"

#include <fmt/format.h>

#include <mutex>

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
                                        const std::vector<ResultRow>& rows) {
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
      fmt::format("CREATE TEMP TABLE IF NOT EXISTS {}(node_id INTEGER NOT NULL, score REAL NOT NULL);", quoted);
  chosen.suffix = DALQ_TRY(ready_result_tables(db, chosen.tables, create));
  DALQ_TRY(insert_rows(db, quote_sql_ident(chosen.names().front()), rows));
  announce_result_tables(db, std::move(chosen));
  return Unit{};
}

}  // namespace dalq
