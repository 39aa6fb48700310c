/*
 * Runs statements through the library's C interface and aborts at the first answer that breaks a
 * rule checked here. run_and_read starts a statement, takes its tables one after another and gives
 * each to read_table, which reads it by row, by batch and, where counts can be trusted, as JSON.
 * Most calls pass their status and error text through check_status, which also frees the text. All
 * connections share the step counter g_ticks, so reset_budget has to run before each new piece of
 * work, or that work pays for the steps of the one before.
 */
#include "fuzz_support.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dalq_fuzz {
namespace {

// A budget of SQLite virtual-machine steps for each piece of work (starting a
// statement, one step of its stream, one reading of a table): a statement
// that only asks for long work, such as UNWIND range(1, 1000000000), is
// interrupted and fails with an error instead of turning into a timeout of
// the harness. Installed on every connection the library opens, through
// SQLite's automatic extensions.
constexpr int kOpsPerTick = 1000;
constexpr long kTickBudget = 20000;  // 20 million steps
long g_ticks = 0;

// A nonzero return makes SQLite interrupt the running operation. The counter stays above the limit
// afterwards, so later operations are interrupted too until reset_budget clears it.
int on_progress(void*) { return ++g_ticks > kTickBudget ? 1 : 0; }

// SQLite calls this for each connection it opens. A connection has only one progress handler, so a
// later registration on the same connection would replace this budget.
int install_budget(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_progress_handler(db, kOpsPerTick, on_progress, nullptr);
  return SQLITE_OK;
}

// Runs during static initialization, ahead of the connections opened from a fuzz input. SQLite
// takes the entry point as a function without parameters but calls it with the three above, hence
// the cast. The result is kept so that run_and_read can refuse to work without a budget.
const bool g_budget_installed = [] {
  return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(install_budget)) == SQLITE_OK;
}();

// Small, so that even short tables need several calls: seven rows take at least three batches.
constexpr size_t kBatchRows = 3;
// Reading stops after this many rows of one table, so that a statement that
// yields millions of rows does not turn into a timeout of the harness.
constexpr size_t kMaxRowsRead = 2000;

// The non-null address expected where a cell or name has no bytes. It may be compared but not
// dereferenced.
const uint8_t* const kPlaceholder = reinterpret_cast<const uint8_t*>(1);

// Copies the text before freeing it and clears the caller's pointer, so the same variable can go
// into the next call without a second free.
std::string take(char*& err) {
  std::string s = err ? err : "";
  dalq_string_free(err);
  err = nullptr;
  return s;
}

void check_cell(const DalqCell& c, std::string_view where) {
  switch (c.type) {
    case DALQ_CELL_NULL:
    case DALQ_CELL_BOOL:
    case DALQ_CELL_INT:
    case DALQ_CELL_FLOAT:
      if (c.data != kPlaceholder || c.len != 0) finding(where, "a cell without bytes lacks the placeholder pointer");
      if (c.type == DALQ_CELL_BOOL && c.int_value != 0 && c.int_value != 1) finding(where, "boolean cell not 0 or 1");
      return;
    case DALQ_CELL_TEXT:
    case DALQ_CELL_JSON:
      if (c.data == nullptr) finding(where, "text cell with a NULL pointer");
      if (c.len == 0 && c.data != kPlaceholder) finding(where, "empty text cell without the placeholder pointer");
      if (c.type == DALQ_CELL_JSON) {
        std::string_view text(reinterpret_cast<const char*>(c.data), c.len);
        // The length is tested first, so an empty cell is reported without handing the placeholder
        // address to the parser.
        if (c.len == 0 || !nlohmann::json::accept(text)) finding(where, "JSON cell that is not JSON");
      }
      return;
    default: finding(where, "unknown cell type " + std::to_string(c.type));
  }
}

// Checks a JSON rows rendering: an array of rows of ncols values each.
void check_json_rows(const uint8_t* p, size_t len, size_t ncols, size_t expect_rows, bool compare) {
  std::string_view text(reinterpret_cast<const char*>(p), len);
  // The last argument turns exceptions off: bad input comes back as a discarded value, which the
  // next line reports as a finding.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) finding("json rows", "not a JSON array: " + std::string(text.substr(0, 200)));
  for (const auto& row : doc)
    if (!row.is_array() || row.size() != ncols) finding("json rows", "a row is not an array of every column");
  // Without compare only the shape is checked, because the expected count may come from a reading
  // that stopped early.
  if (compare && doc.size() != expect_rows)
    finding("json rows", "row count " + std::to_string(doc.size()) + " differs from the cursor's " +
                             std::to_string(expect_rows));
}

// What one pass over a table saw. A pass that hits the row cap has complete false but status still
// DALQ_OK, so the two must be tested separately.
struct TableReading {
  int status = DALQ_OK;
  size_t rows = 0;
  bool complete = true;  // every row was read without error
  std::string error;
};

TableReading read_by_row(DalqResultTable* t, size_t ncols, const RunOptions& opts) {
  TableReading r;
  char* err = nullptr;
  DalqRowCursor* cur = nullptr;
  reset_budget();
  int rc = check_status("dalq_table_rows_open", dalq_table_rows_open(t, &cur, &err), err);
  if (rc != DALQ_OK) {
    r.status = rc;
    r.complete = false;
    if (cur) finding("dalq_table_rows_open", "a cursor handed out with a failure");
    return r;
  }
  // The extra cell keeps data() pointing at real storage when the table has no columns.
  std::vector<DalqCell> cells(ncols + 1);
  if (ncols > 0) {
    size_t n = 12345;
    // Offers one cell too few and expects a refusal. Reading then goes on with the same cursor, so
    // a row lost here would show up as a count different from the batch reading's.
    rc = check_status("dalq_rows_next (short buffer)", dalq_rows_next(cur, cells.data(), ncols - 1, &n, &err), err, 1);
    if (rc != DALQ_ESTATE) finding("dalq_rows_next", "a short buffer was not refused");
  }
  for (;;) {
    // An arbitrary start value, so that a call which forgets to write the count is noticed.
    size_t n = 12345;
    rc = check_status("dalq_rows_next", dalq_rows_next(cur, cells.data(), ncols, &n, &err), err, 1);
    if (rc == 1) {
      if (n != ncols) finding("dalq_rows_next", "cell count differs from the column count");
      for (size_t c = 0; c < ncols; ++c) check_cell(cells[c], "dalq_rows_next");
      // Stopping at the cap counts as incomplete even if the table has exactly that many rows,
      // since the end was not seen.
      if (++r.rows >= kMaxRowsRead) {
        r.complete = false;
        break;
      }
      continue;
    }
    if (rc == 0) {
      if (n != 0) finding("dalq_rows_next", "end of rows with a cell count");
      break;
    }
    if (rc != DALQ_EERR) finding("dalq_rows_next", "unexpected status " + std::to_string(rc));
    r.status = rc;
    r.complete = false;
    // After an error the cursor reports the end.
    rc = check_status("dalq_rows_next (after error)", dalq_rows_next(cur, cells.data(), ncols, &n, &err), err, 1);
    if (rc != 0) finding("dalq_rows_next", "no end after an error");
    break;
  }
  if (r.complete) {
    size_t n = 12345;
    rc = check_status("dalq_rows_next (after end)", dalq_rows_next(cur, cells.data(), ncols, &n, &err), err, 1);
    if (rc != 0 || n != 0) finding("dalq_rows_next", "a row after the end");
  }
  // Holds for partial readings too, because the limit is an upper bound.
  if (opts.has_row_limit && r.rows > opts.row_limit) finding("dalq_rows_next", "more rows than the row limit");
  dalq_rows_close(cur);
  return r;
}

TableReading read_by_batch(DalqResultTable* t, size_t ncols, const RunOptions& opts) {
  TableReading r;
  char* err = nullptr;
  DalqRowCursor* cur = nullptr;
  reset_budget();
  int rc = check_status("dalq_table_rows_open", dalq_table_rows_open(t, &cur, &err), err);
  if (rc != DALQ_OK) {
    r.status = rc;
    r.complete = false;
    return r;
  }
  std::vector<DalqCell> cells(kBatchRows * ncols + 1);
  for (;;) {
    size_t nrows = 12345, ncells = 12345;
    rc = check_status("dalq_rows_next_batch",
                      dalq_rows_next_batch(cur, cells.data(), kBatchRows * ncols, kBatchRows, &nrows, &ncells, &err),
                      err, 1);
    if (rc == 1) {
      // A status of 1 must bring at least one row, otherwise this loop might never end. With 4
      // columns, 3 rows have to report 12 cells.
      if (nrows == 0 || nrows > kBatchRows || ncells != nrows * ncols)
        finding("dalq_rows_next_batch", "row or cell count out of range");
      for (size_t c = 0; c < ncells; ++c) check_cell(cells[c], "dalq_rows_next_batch");
      r.rows += nrows;
      // The total can pass the cap, as it grows by whole batches: 666 full batches give 1998 rows
      // and the next one gives 2001.
      if (r.rows >= kMaxRowsRead) {
        r.complete = false;
        break;
      }
      continue;
    }
    if (rc == 0) {
      if (nrows != 0 || ncells != 0) finding("dalq_rows_next_batch", "end of rows with counts");
      break;
    }
    if (rc != DALQ_EERR) finding("dalq_rows_next_batch", "unexpected status " + std::to_string(rc));
    r.status = rc;
    r.complete = false;
    break;
  }
  if (opts.has_row_limit && r.rows > opts.row_limit) finding("dalq_rows_next_batch", "more rows than the row limit");
  dalq_rows_close(cur);
  return r;
}

void read_table(DalqResultTable* t, const RunOptions& opts, RunOutcome& out) {
  const size_t ncols = dalq_table_column_count(t);
  // Goes one index past the last column on purpose. That call must fail and leave both outputs as
  // they were, which the null pointer and 777 reveal.
  for (size_t c = 0; c <= ncols; ++c) {
    const uint8_t* p = nullptr;
    size_t len = 777;
    int rc = dalq_table_column_name(t, c, &p, &len);
    if (c == ncols) {
      if (rc != DALQ_EARG || p != nullptr || len != 777) finding("dalq_table_column_name", "index past the end");
      continue;
    }
    if (rc != DALQ_OK || p == nullptr) finding("dalq_table_column_name", "no name for a column");
    if (len == 0 ? p != kPlaceholder : !valid_utf8({reinterpret_cast<const char*>(p), len}))
      finding("dalq_table_column_name", "column name not UTF-8 or empty without the placeholder");
  }
  TableReading one = read_by_row(t, ncols, opts);
  TableReading batch = read_by_batch(t, ncols, opts);
  // Only the row cursor's rows are added, so a table read several ways is counted once. The status
  // keeps the first failure and is not overwritten by later tables.
  out.rows += one.rows;
  if (one.status != DALQ_OK && out.status == DALQ_OK) out.status = one.status;
  const bool compare = opts.deterministic && one.complete && batch.complete;
  if (compare && one.rows != batch.rows)
    finding("dalq_rows_next_batch", "row count " + std::to_string(batch.rows) + " differs from the cursor's " +
                                        std::to_string(one.rows));
  // The JSON calls below have no row cap, so a table that reached it is skipped. A reading that
  // failed earlier still goes on, with compare false.
  if (!opts.deterministic || one.rows >= kMaxRowsRead) return;
  for (int embed = 0; embed <= 1; ++embed) {
    uint8_t* p = nullptr;
    size_t len = 0;
    char* err = nullptr;
    reset_budget();
    int rc = check_status("dalq_table_json_rows_malloc", dalq_table_json_rows_malloc(t, embed, &p, &len, &err), err);
    if (rc == DALQ_OK) {
      if (p == nullptr) finding("dalq_table_json_rows_malloc", "no buffer");
      check_json_rows(p, len, ncols, one.rows, compare);
      dalq_free(p, len);
    } else if (rc != DALQ_EERR) {
      finding("dalq_table_json_rows_malloc", "unexpected status " + std::to_string(rc));
    } else if (p != nullptr) {
      finding("dalq_table_json_rows_malloc", "a buffer handed out with a failure");
    }
  }
  // Every column listed as holding JSON text: the output need not be JSON.
  std::vector<size_t> all(ncols);
  for (size_t c = 0; c < ncols; ++c) all[c] = c;
  uint8_t* p = nullptr;
  size_t len = 0;
  char* err = nullptr;
  reset_budget();
  // Only the status, the message and the release of the buffer matter here; the content is not
  // examined.
  int rc = check_status("dalq_table_json_rows_with_options_malloc",
                        dalq_table_json_rows_with_options_malloc(t, 1, all.data(), all.size(), &p, &len, &err), err);
  if (rc == DALQ_OK) dalq_free(p, len);
}

}  // namespace

void reset_budget() { g_ticks = 0; }

void finding(std::string_view what, std::string_view detail) {
  // The explicit lengths are needed because a string_view need not end in a zero byte.
  std::fprintf(stderr, "dalq fuzz finding: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

// Decodes each sequence and then tests the code point. The bytes C3 A9 give 3 from the lead byte,
// then (3 << 6) | 0x29 = 0xE9, which is valid for two bytes.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses values that fit a shorter form, values above 0x10FFFF and surrogates. C0 80 decodes
    // to 0 and fails the two-byte minimum; ED A0 80 decodes to 0xD800 and fails as a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Searching backwards from position 0 can match only at the start, so a message that quotes the
// phrase further on does not count.
bool is_internal_error(std::string_view message) {
  // "Internal error: ..." from the engine, "internal error: ..." for an
  // exception stopped at the C boundary.
  return message.rfind("Internal error", 0) == 0 || message.rfind("internal error", 0) == 0;
}

bool internal_errors_are_findings() {
  // The environment is read once, at the first call; later changes to the variable have no effect.
  static const bool on = [] {
    const char* v = std::getenv("DALQ_FUZZ_INTERNAL");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// Callers make the library call inside the argument list. err is a reference, so its value is read
// only after that call has filled it, whatever order the arguments are evaluated in. Row calls
// pass 1 as max_ok because 1 means that rows were delivered.
int check_status(std::string_view call, int rc, char*& err, int max_ok) {
  std::string message = take(err);
  if (rc > max_ok || rc < DALQ_EERR) finding(call, "unknown status " + std::to_string(rc));
  if (rc < 0 && message.empty()) finding(call, "a failure without a message");
  if (rc >= 0 && !message.empty()) finding(call, "a message with success: " + message);
  if (!valid_utf8(message)) finding(call, "message not UTF-8");
  if (internal_errors_are_findings() && is_internal_error(message)) finding(call, message);
  return rc;
}

MemoryDb::MemoryDb() {
  char* err = nullptr;
  reset_budget();
  // Failure aborts, so a constructed object holds a non-null handle.
  if (check_status("dalq_open", dalq_open(":memory:", &db_, &err), err) != DALQ_OK || !db_)
    finding("dalq_open", "no in-memory database");
}

MemoryDb::~MemoryDb() { dalq_close(db_); }

RunOutcome run_and_read(DalqDatabase* db, const std::string& cypher, const RunOptions& opts) {
  RunOutcome out;
  DalqExecOptions o{};
  o.has_row_limit = opts.has_row_limit ? 1 : 0;
  o.row_limit = opts.row_limit;
  o.params = opts.params;
  char* err = nullptr;
  DalqTransaction* tx = nullptr;
  DalqExecStream* stream = nullptr;
  DalqTxExecStream* tx_stream = nullptr;
  int rc;
  if (!g_budget_installed) finding("sqlite3_auto_extension", "no step budget");
  reset_budget();
  // Exactly one of the two streams is used. From here on a non-null tx tells which one, and which
  // calls must advance and close it.
  if (opts.in_transaction) {
    rc = check_status("dalq_tx_begin", dalq_tx_begin(db, &tx, &err), err);
    if (rc != DALQ_OK) finding("dalq_tx_begin", "no transaction on an idle database");
    rc = dalq_tx_exec_start_with_options(tx, cypher.c_str(), &o, &tx_stream, &err);
  } else {
    rc = dalq_exec_start_with_options(db, cypher.c_str(), &o, &stream, &err);
  }
  // The text is copied first because check_status frees it and clears the pointer.
  if (rc != DALQ_OK && err) out.error = err;
  rc = check_status("exec start", rc, err);
  if (rc != DALQ_OK) {
    if (stream || tx_stream) finding("exec start", "a stream handed out with a failure");
    out.status = rc;
    if (tx) dalq_tx_close(tx);
    return out;
  }
  for (;;) {
    DalqResultTable* t = nullptr;
    // Neither 0 nor 1, so a call that succeeds without writing the flag is caught below.
    int has = -1;
    reset_budget();
    rc = tx ? dalq_stream_tx_next_table(tx_stream, &t, &has, &err) : dalq_stream_next_table(stream, &t, &has, &err);
    if (rc != DALQ_OK && err) out.error = err;
    rc = check_status("next table", rc, err);
    if (rc != DALQ_OK) {
      if (rc != DALQ_EERR) finding("next table", "unexpected status " + std::to_string(rc));
      if (t) finding("next table", "a table handed out with a failure");
      out.status = rc;
      break;
    }
    if (has == 0) {
      if (t) finding("next table", "a table handed out at the end");
      break;
    }
    if (has != 1 || !t) finding("next table", "no table and no end");
    ++out.tables;
    // May set out.status when rows fail. The loop still asks for the next table, but the
    // transaction is then rolled back at the end.
    read_table(t, opts, out);
    dalq_table_close(t);
  }
  if (tx) {
    // The stream is closed before its transaction is committed or rolled back.
    dalq_exec_tx_close(tx_stream);
    // Keep what ran when the statements succeeded, as a host would.
    if (out.status == DALQ_OK) {
      check_status("dalq_tx_commit", dalq_tx_commit(tx, &err), err);
    } else {
      check_status("dalq_tx_rollback", dalq_tx_rollback(tx, &err), err);
    }
  } else {
    dalq_exec_close(stream);
  }
  return out;
}

// Leaves the transaction open for the caller to end. The budget is not refilled here, so all the
// work draws on what the caller left.
void run_and_read_in_tx(DalqTransaction* tx, const char* cypher) {
  char* err = nullptr;
  DalqTxExecStream* s = nullptr;
  if (check_status("dalq_tx_exec_start", dalq_tx_exec_start(tx, cypher, &s, &err), err) != DALQ_OK) return;
  DalqResultTable* t = nullptr;
  int has = 0;
  while (check_status("dalq_stream_tx_next_table", dalq_stream_tx_next_table(s, &t, &has, &err), err) == DALQ_OK &&
         has) {
    uint8_t* p = nullptr;
    size_t len = 0;
    // A failed rendering does not end the loop: the table is closed and the next one requested.
    if (check_status("dalq_table_json_rows_malloc", dalq_table_json_rows_malloc(t, 1, &p, &len, &err), err) == DALQ_OK)
      dalq_free(p, len);
    dalq_table_close(t);
  }
  dalq_exec_tx_close(s);
}

}  // namespace dalq_fuzz
