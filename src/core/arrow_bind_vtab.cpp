/*
 * Serves the columns of an ArrowBacking to SQLite as a virtual table. The shared bind_scan frame
 * supplies the cursor and most of the module; this code adds the row count, the connect arguments
 * and the reading of a cell. For a cell, arrow_column finds the chunk holding the row, converts
 * the value into the cursor's state and hands it to SQLite by kind.
 */
#include "core/arrow_bind_vtab.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "core/arrow_values.h"
#include "core/bind_rows_vtab.h"
#include "core/bind_scan_module.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

int64_t backing_rows(const ArrowBacking& b) { return b.rows; }

using ArrowScan = bind_scan::Frame<ArrowBacking, backing_rows, ArrowSqlValue>;  // the value is reused for every cell

int arrow_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** pzErr) {
  return ArrowScan::connect(db, aux, argc, argv, out, pzErr,
                            {"dalq_bind_arrow", "dalq_bind_arrow: more columns requested than backing provides"});
}

int arrow_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<ArrowScan::Cursor*>(cur);
  const ArrowBacking& b = *c->source;
  if (col < 0 || static_cast<size_t>(col) >= b.chunks.size()) {
    sqlite3_result_error(ctx, "column index out of range", -1);
    return SQLITE_ERROR;
  }
  // A row outside the backing reads as NULL and never reaches the chunk lookup.
  if (c->row < 0 || c->row >= b.rows) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  // Exceptions must not travel through SQLite's C code, so they end here as an out-of-memory
  // error.
  try {
    const auto& chunks = b.chunks[static_cast<size_t>(col)];
    size_t k = 0;
    int64_t index = c->row;
    if (chunks.size() > 1) {
      // The chunk holding the row: the first whose end lies beyond it.
      const auto& ends = b.ends[static_cast<size_t>(col)];
      // Chunks of 3, 0 and 4 rows have ends 3, 3 and 7: for row 3 the first end beyond it is 7, so
      // k is 2 and index 3 - 3 = 0. Empty chunks are skipped this way.
      k = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), c->row) - ends.begin());
      if (k > 0) index -= ends[k - 1];
    }
    auto st = arrow_value_to_sql_value(*chunks[k], index, c->state);
    if (!st.ok()) {
      sqlite3_result_error(ctx, st.error().data(), static_cast<int>(st.error().size()));
      return SQLITE_ERROR;
    }
    const ArrowSqlValue& v = c->state;
    // Borrowed bytes live in the backing, which the cursor holds until the
    // statement that opened it is done.
    const auto destructor = v.is_owned ? SQLITE_TRANSIENT : SQLITE_STATIC;
    const std::string_view bytes = v.bytes();
    switch (v.kind) {
      case SqliteKind::Null: sqlite3_result_null(ctx); break;
      case SqliteKind::Integer: sqlite3_result_int64(ctx, v.i); break;
      case SqliteKind::Real: sqlite3_result_double(ctx, v.f); break;
      case SqliteKind::Text:
        if (v.is_owned)
          result_bind_text(ctx, v.owned, SQLITE_TRANSIENT);
        else
          sqlite3_result_text64(ctx, bytes.empty() ? "" : bytes.data(), bytes.size(), destructor, SQLITE_UTF8);
        break;
      case SqliteKind::Blob:
        // SQLite turns a null pointer into NULL, so an empty value passes "" to stay an empty
        // blob; empty text above does the same.
        sqlite3_result_blob64(ctx, bytes.empty() ? "" : bytes.data(), bytes.size(), destructor);
        break;
    }
    return SQLITE_OK;
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
    return SQLITE_NOMEM;
  }
}

const sqlite3_module kBindArrowModule = ArrowScan::module(arrow_connect, arrow_column);

}  // namespace

Status<std::string> register_bind_arrow_module(sqlite3* db) {
  return register_bind_module(db, "dalq_bind_arrow", &kBindArrowModule);
}

}  // namespace dalq
