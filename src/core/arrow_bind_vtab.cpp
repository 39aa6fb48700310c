#include "core/arrow_bind_vtab.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "core/arrow_values.h"
#include "core/bind_rows_vtab.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

struct ArrowTable {
  sqlite3_vtab base{};
  const ArrowBacking* backing = nullptr;
};

struct ArrowCursor {
  sqlite3_vtab_cursor base{};
  const ArrowBacking* backing = nullptr;
  int64_t row = -1;  // before the first row
  int64_t end = 0;   // one past the last row this scan reads
  ArrowSqlValue value;  // reused for every cell
};

void set_vtab_error(char** pzErr, const std::string& msg) { *pzErr = sqlite3_mprintf("%s", msg.c_str()); }

int x_connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out, char** pzErr) {
  try {
    std::vector<std::string_view> args;
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    auto parsed = parse_bind_module_args(args, "");
    if (!parsed.ok()) {
      set_vtab_error(pzErr, parsed.error());
      return SQLITE_ERROR;
    }
    const auto* backing = reinterpret_cast<const ArrowBacking*>(parsed->address);
    if (!backing) {
      set_vtab_error(pzErr, "missing ptr=<addr> in USING(...)");
      return SQLITE_ERROR;
    }
    if (parsed->columns.size() > backing->columns.size()) {
      set_vtab_error(pzErr, "dalq_bind_arrow: more columns requested than backing provides");
      return SQLITE_ERROR;
    }
    const int rc = sqlite3_declare_vtab(db, bind_table_declaration(parsed->columns).c_str());
    if (rc != SQLITE_OK) return rc;
    auto* t = new ArrowTable();
    t->backing = backing;
    *out = &t->base;
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

int x_best_index(sqlite3_vtab* vt, sqlite3_index_info* info) {
  const int64_t rows = reinterpret_cast<ArrowTable*>(vt)->backing->rows;
  info->estimatedRows = static_cast<sqlite3_int64>(std::max<int64_t>(rows, 1));
  info->estimatedCost = static_cast<double>(rows) + 1.0;
  // Rows come out in rowid order: a statement that asks for that order needs no sort.
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
  use_rowid_equality(info);
  return SQLITE_OK;
}

// The backing belongs to the table's owner, never to the table.
int x_disconnect(sqlite3_vtab* vt) {
  delete reinterpret_cast<ArrowTable*>(vt);
  return SQLITE_OK;
}

int x_open(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) ArrowCursor();
  if (!c) return SQLITE_NOMEM;
  c->backing = reinterpret_cast<ArrowTable*>(vt)->backing;
  *out = &c->base;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<ArrowCursor*>(cur);
  return SQLITE_OK;
}

int x_filter(sqlite3_vtab_cursor* cur, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<ArrowCursor*>(cur);
  const auto [first, end] = filtered_row_range(idx_num, argc, argv, c->backing->rows);
  c->row = first;
  c->end = end;
  return SQLITE_OK;
}

int x_next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<ArrowCursor*>(cur)->row;
  return SQLITE_OK;
}

int x_eof(sqlite3_vtab_cursor* cur) {
  const auto* c = reinterpret_cast<ArrowCursor*>(cur);
  return c->row >= c->end ? 1 : 0;
}

int x_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<ArrowCursor*>(cur);
  const ArrowBacking& b = *c->backing;
  if (col < 0 || static_cast<size_t>(col) >= b.chunks.size()) {
    sqlite3_result_error(ctx, "column index out of range", -1);
    return SQLITE_ERROR;
  }
  if (c->row < 0 || c->row >= b.rows) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  try {
    const auto& chunks = b.chunks[static_cast<size_t>(col)];
    size_t k = 0;
    int64_t index = c->row;
    if (chunks.size() > 1) {
      // The chunk holding the row: the first whose end lies beyond it.
      const auto& ends = b.ends[static_cast<size_t>(col)];
      k = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), c->row) - ends.begin());
      if (k > 0) index -= ends[k - 1];
    }
    auto st = arrow_value_to_sql_value(*chunks[k], index, c->value);
    if (!st.ok()) {
      sqlite3_result_error(ctx, st.error().data(), static_cast<int>(st.error().size()));
      return SQLITE_ERROR;
    }
    const ArrowSqlValue& v = c->value;
    // Borrowed bytes live in the backing, which outlives every statement
    // that reads the table.
    const auto destructor = v.is_owned ? SQLITE_TRANSIENT : SQLITE_STATIC;
    const std::string_view bytes = v.bytes();
    switch (v.kind) {
      case SqliteKind::Null: sqlite3_result_null(ctx); break;
      case SqliteKind::Integer: sqlite3_result_int64(ctx, v.i); break;
      case SqliteKind::Real: sqlite3_result_double(ctx, v.f); break;
      case SqliteKind::Text:
        sqlite3_result_text64(ctx, bytes.empty() ? "" : bytes.data(), bytes.size(), destructor, SQLITE_UTF8);
        break;
      case SqliteKind::Blob:
        sqlite3_result_blob64(ctx, bytes.empty() ? "" : bytes.data(), bytes.size(), destructor);
        break;
    }
    return SQLITE_OK;
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
    return SQLITE_NOMEM;
  }
}

int x_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<ArrowCursor*>(cur)->row + 1);
  return SQLITE_OK;
}

sqlite3_module make_module() {
  sqlite3_module m;
  std::memset(&m, 0, sizeof m);
  m.iVersion = 1;
  m.xCreate = x_connect;
  m.xConnect = x_connect;
  m.xBestIndex = x_best_index;
  m.xDisconnect = x_disconnect;
  m.xDestroy = x_disconnect;
  m.xOpen = x_open;
  m.xClose = x_close;
  m.xFilter = x_filter;
  m.xNext = x_next;
  m.xEof = x_eof;
  m.xColumn = x_column;
  m.xRowid = x_rowid;
  return m;
}

const sqlite3_module kBindArrowModule = make_module();

}  // namespace

Status<std::string> register_bind_arrow_module(sqlite3* db) {
  const int rc = sqlite3_create_module_v2(db, "dalq_bind_arrow", &kBindArrowModule, nullptr, nullptr);
  if (rc != SQLITE_OK) return make_err(std::string(sqlite3_errmsg(db)));
  return Unit{};
}

std::string bind_arrow_create_sql(const std::string& name, const std::vector<std::string>& columns,
                                  const void* backing) {
  return fmt::format("CREATE VIRTUAL TABLE temp.{}\n           USING dalq_bind_arrow({}, ptr=0x{:x});",
                     quote_sql_ident(name), bind_module_column_list(columns), reinterpret_cast<uintptr_t>(backing));
}

}  // namespace dalq
