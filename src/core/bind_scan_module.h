// The frame both bind modules (dalq_bind_rows, dalq_bind_arrow) share: a
// read-only scan of an in-memory source owned by the table's creator, rows in
// rowid order (rowid = row + 1), one row looked up by its rowid when a
// statement joins on it. Each module supplies how to count its source's rows
// and how to read one cell; everything else is here, once.
//
// Included only by the two module sources.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/bind_rows_vtab.h"
#include "core/stop_control.h"

namespace dalq::bind_scan {

inline void set_error(char** pzErr, const std::string& msg) { *pzErr = sqlite3_mprintf("%s", msg.c_str()); }

// Source: the in-memory data, with a `columns` vector. RowCount: its row
// count. CursorState: what a module keeps per cursor beside the position.
template <class Source, int64_t (*RowCount)(const Source&), class CursorState>
struct Frame {
  struct Table {
    sqlite3_vtab base{};
    std::shared_ptr<const BindSlot> slot;
  };

  struct Cursor {
    sqlite3_vtab_cursor base{};
    std::shared_ptr<const void> held;  // the rows this cursor reads, kept while it is open
    const Source* source = nullptr;
    int64_t rows = 0;
    int64_t row = -1;  // before the first row
    int64_t end = 0;   // one past the last row this scan reads
    CursorState state{};
  };

  // The messages a module gives for a bad USING(...): `parse_prefix` is
  // what parse_bind_module_args puts before its own messages.
  struct ConnectTexts {
    std::string_view parse_prefix;
    const char* too_many_columns;
  };

  // `aux` is the module's client data: the connection's slot registry.
  static int connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** pzErr,
                     const ConnectTexts& texts) {
    try {
      std::vector<std::string_view> args;
      for (int i = 3; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
      auto parsed = parse_bind_module_args(args, texts.parse_prefix);
      if (!parsed.ok()) {
        set_error(pzErr, parsed.error());
        return SQLITE_ERROR;
      }
      auto* registry = aux ? static_cast<std::shared_ptr<BindSlotRegistry>*>(aux)->get() : nullptr;
      std::shared_ptr<const BindSlot> slot = registry ? registry->find(parsed->token) : nullptr;
      if (!slot || !slot->rows) {
        std::string prefix(texts.parse_prefix);
        if (!prefix.empty()) prefix += ": ";
        set_error(pzErr, prefix + "no bound rows are registered under token=" + std::to_string(parsed->token) +
                             " on this connection");
        return SQLITE_ERROR;
      }
      if (parsed->columns.size() > static_cast<const Source*>(slot->rows.get())->columns.size()) {
        set_error(pzErr, texts.too_many_columns);
        return SQLITE_ERROR;
      }
      const int rc = sqlite3_declare_vtab(db, bind_table_declaration(parsed->columns).c_str());
      if (rc != SQLITE_OK) {
        // SQLite's reason (a column name given twice), not only "vtable constructor failed".
        set_error(pzErr, sqlite3_errmsg(db));
        return rc;
      }
      auto* t = new Table();
      t->slot = std::move(slot);
      *out = &t->base;
      return SQLITE_OK;
    } catch (...) {
      return SQLITE_NOMEM;
    }
  }

  static int best_index(sqlite3_vtab* vt, sqlite3_index_info* info) {
    const int64_t rows = RowCount(*static_cast<const Source*>(reinterpret_cast<Table*>(vt)->slot->rows.get()));
    info->estimatedRows = static_cast<sqlite3_int64>(std::max<int64_t>(rows, 1));
    info->estimatedCost = static_cast<double>(rows) + 1.0;
    // Rows come out in rowid order: a statement that asks for that order needs no sort.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
    use_rowid_equality(info);
    return SQLITE_OK;
  }

  // The table holds its slot while it is connected; the owner holds it for
  // as long as the table exists.
  static int disconnect(sqlite3_vtab* vt) {
    delete reinterpret_cast<Table*>(vt);
    return SQLITE_OK;
  }

  static int open(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
    auto* c = new (std::nothrow) Cursor();
    if (!c) return SQLITE_NOMEM;
    c->held = reinterpret_cast<Table*>(vt)->slot->rows;
    c->source = static_cast<const Source*>(c->held.get());
    c->rows = RowCount(*c->source);
    *out = &c->base;
    return SQLITE_OK;
  }

  static int close(sqlite3_vtab_cursor* cur) {
    delete reinterpret_cast<Cursor*>(cur);
    return SQLITE_OK;
  }

  static int filter(sqlite3_vtab_cursor* cur, int idx_num, const char*, int argc, sqlite3_value** argv) {
    auto* c = reinterpret_cast<Cursor*>(cur);
    const auto [first, end] = filtered_row_range(idx_num, argc, argv, c->rows);
    c->row = first;
    c->end = end;
    return SQLITE_OK;
  }

  // A stop asked of the running call ends the scan with an ordinary error,
  // which SQLite undoes with the statement alone (a bulk write inside a host
  // transaction keeps the transaction's earlier work; core/stop_control.h).
  static int next(sqlite3_vtab_cursor* cur) {
    ++reinterpret_cast<Cursor*>(cur)->row;
    count_progress_rows(1);
    if (stop_requested()) {
      sqlite3_vtab* vt = cur->pVtab;
      sqlite3_free(vt->zErrMsg);
      vt->zErrMsg = sqlite3_mprintf("%.*s", static_cast<int>(kStatementInterrupted.size()), kStatementInterrupted.data());
      return SQLITE_ERROR;
    }
    return SQLITE_OK;
  }

  static int eof(sqlite3_vtab_cursor* cur) {
    const auto* c = reinterpret_cast<Cursor*>(cur);
    return c->row >= c->end ? 1 : 0;
  }

  static int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
    *out = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cur)->row + 1);
    return SQLITE_OK;
  }

  using ConnectFn = int (*)(sqlite3*, void*, int, const char* const*, sqlite3_vtab**, char**);
  using ColumnFn = int (*)(sqlite3_vtab_cursor*, sqlite3_context*, int);

  static sqlite3_module module(ConnectFn connect_fn, ColumnFn column_fn) {
    sqlite3_module m;
    std::memset(&m, 0, sizeof m);
    m.iVersion = 1;
    m.xCreate = connect_fn;
    m.xConnect = connect_fn;
    m.xBestIndex = best_index;
    m.xDisconnect = disconnect;
    m.xDestroy = disconnect;
    m.xOpen = open;
    m.xClose = close;
    m.xFilter = filter;
    m.xNext = next;
    m.xEof = eof;
    m.xColumn = column_fn;
    m.xRowid = rowid;
    return m;
  }
};

}  // namespace dalq::bind_scan
