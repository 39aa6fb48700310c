/*
 * Edits a finished program in place, putting housekeeping steps around the ones the compiler made.
 * One edit puts a native step in front that lists the temp schema at run time and drops leftovers
 * by name prefix. The other scans the steps for transaction boundaries and for SQL that names a
 * clock table, then inserts SQL batches that fill those tables before they are read. The edits can
 * be made in either order, since the cleanup step counts neither as a begin nor as a clock reader.
 */
#include "core/backends/default/runtime/compile/program_wrappers.h"

#include "core/kept_batches.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// Restores the transaction clock after a Commit dropped it, from the
// statement's own reading, so later steps of the same statement agree.
constexpr const char* kTxClockRestoreSql =
    "\nCREATE TEMP TABLE IF NOT EXISTS __dalq_tx_clock(epoch_millis INTEGER NOT NULL);\n"
    "INSERT INTO temp.__dalq_tx_clock(epoch_millis)\n"
    "SELECT epoch_millis FROM temp.__dalq_stmt_clock\n"
    "WHERE NOT EXISTS (SELECT 1 FROM temp.__dalq_tx_clock)\nLIMIT 1;\n";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_begin(const Op& op) { return op.kind() == OpKind::BeginDeferred || op.kind() == OpKind::BeginImmediate; }

bool reads_clock(const Op& op) {
  switch (op.kind()) {
    case OpKind::Exec:
    case OpKind::WholeGraphClear:
    case OpKind::StandaloneGraphRewrite:
    case OpKind::InsertSelect:
    case OpKind::YieldSelect: return sql_uses_clock_tables(op_sql(op));
    // Any other kind counts as not reading the clock, so a new kind of step that carries SQL must
    // be listed above or its reads go unnoticed.
    default: return false;
  }
}

}  // namespace

// The statement clock is rebuilt on each run, while the transaction clock is filled only when
// empty. If one statement records 1000 and a later one in the same transaction runs at 1500, the
// statement clock becomes 1500 and the transaction clock stays 1000.
const char* const kClockPreludeSql =
    "\nDROP TABLE IF EXISTS temp.__dalq_stmt_clock;\nCREATE TEMP TABLE __dalq_stmt_clock(epoch_millis INTEGER NOT "
    "NULL);\nINSERT INTO temp.__dalq_stmt_clock(epoch_millis)\nVALUES (dalq_cypher_realtime_millis());\n\nCREATE "
    "TEMP TABLE IF NOT EXISTS __dalq_tx_clock(epoch_millis INTEGER NOT NULL);\nINSERT INTO "
    "temp.__dalq_tx_clock(epoch_millis)\nSELECT dalq_cypher_realtime_millis()\nWHERE NOT EXISTS (SELECT 1 FROM "
    "temp.__dalq_tx_clock);\n";

// The clock tables match none of these prefixes, so the cleanup leaves them alone.
const std::vector<std::string>& temp_object_prefixes() {
  static const std::vector<std::string> kPrefixes = {
      "__binds_", "__pad_", "__union_", "__dalq_fts_", "__dalq_gs_", "__dalq_bulk_", "__new_",
      "__deleted_", "__del_", "__set_", "__label_transition_", "__merge_", "__dalq_native_"};
  return kPrefixes;
}

Status<std::string> drop_leftover_temp_objects_step(sqlite3* db, const std::vector<std::string>& prefixes,
                                                    const std::shared_ptr<StatementPool>& pool) {
  // Names are collected first and the listing statement is given up at the end of the block,
  // because SQLite refuses to drop a table while a SELECT is still running on the connection.
  std::vector<std::pair<std::string, std::string>> objects;
  {
    auto stmt = DALQ_TRY(PooledStatement::lend(pool, db,
                                               "SELECT name, type FROM sqlite_temp_master\n"
                                               "                 WHERE type IN ('table','view')"));
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      objects.emplace_back(column_text(stmt.get(), 0), column_text(stmt.get(), 1));
    }
  }
  for (const auto& [name, type] : objects) {
    bool ours = false;
    for (const std::string& p : prefixes)
      if (starts_with(name, p)) {
        ours = true;
        break;
      }
    // A matching prefix is not enough: a table still held by a result or kept as scratch, and a
    // kept view, stay.
    if (!ours || (type == "table" && (result_table_held(db, name) || scratch_table_kept(db, name))) ||
        (type == "view" && view_kept(db, name)))
      continue;
    const char* what = type == "view" ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ";
    // Quoted: a pad view's name holds the name a host bound, which may be
    // any text.
    DALQ_TRY(exec_sql(db, what + quote_sql_ident(name) + ";"));
  }
  return Unit{};
}

void prepend_temp_cleanup_step(Program& program, std::shared_ptr<StatementPool> pool) {
  const std::vector<std::string>& prefixes = temp_object_prefixes();
  // Capturing the prefixes by reference is sound because they are a function-local static; the
  // pool is shared, so it lives as long as the step.
  program.insert(program.begin(), Op(op::NativeStep{[&prefixes, pool = std::move(pool)](sqlite3* db) {
                   return drop_leftover_temp_objects_step(db, prefixes, pool);
                 }}));
}

bool sql_uses_clock_tables(std::string_view sql) {
  return sql.find("__dalq_tx_clock") != std::string_view::npos ||
         sql.find("__dalq_stmt_clock") != std::string_view::npos;
}

bool program_uses_clock_tables(const Program& program) {
  for (const Op& op : program)
    if (reads_clock(op)) return true;
  return false;
}

void add_clock_prelude(Program& program) {
  size_t at = 0;
  // With steps begin, read, commit, the prelude goes to index 1. With neither a begin nor a reader
  // it goes to index 0.
  for (size_t i = 0; i < program.size(); ++i) {
    if (is_begin(program[i])) {
      at = i + 1;
      break;
    }
    if (reads_clock(program[i])) {
      at = i;
      break;
    }
  }
  program.insert(program.begin() + static_cast<std::ptrdiff_t>(at), Op(op::Exec{kClockPreludeSql}));
  // Put the transaction clock back before the first reader after each Commit.
  for (size_t i = at + 1; i < program.size(); ++i) {
    if (program[i].kind() != OpKind::Commit) continue;
    for (size_t j = i + 1; j < program.size(); ++j) {
      // The next Commit gets its own turn in the outer loop, so at most one restore is added
      // between two commits.
      if (program[j].kind() == OpKind::Commit) break;
      if (!reads_clock(program[j])) continue;
      // After a following begin step when there is one before the reader, so
      // the row belongs to that transaction.
      size_t put = j;
      for (size_t k = i + 1; k < j; ++k)
        if (is_begin(program[k])) {
          put = k + 1;
          break;
        }
      program.insert(program.begin() + static_cast<std::ptrdiff_t>(put), Op(op::Exec{kTxClockRestoreSql}));
      // Continues after the inserted batch; no Commit is skipped, as the inner scan met none
      // before the reader.
      i = put;
      break;
    }
  }
}

}  // namespace dalq
