#include "core/backends/default/runtime/native/key_rows_access.h"

#include <sqlite3.h>

#include "core/sqlite_handle.h"

namespace dalq {

KeyRowsEstimate estimate_key_rows(sqlite3* conn, int64_t key_id, std::optional<int64_t> label_id) {
  KeyRowsEstimate e;
  // The statistics tables are small (a row per label, key and value kind):
  // reading them whole costs nothing next to any read of a label.
  auto st = prepare_statement_sql(
      conn,
      "SELECT (SELECT COALESCE(SUM(present_count), 0) FROM graph_shape_node_property WHERE key_id = ?1), "
      "(SELECT COALESCE(SUM(present_count), 0) FROM graph_shape_node_property), "
      "(SELECT COALESCE(SUM(owner_count), 0) FROM graph_shape_node_scope WHERE label_id = ?2)");
  if (!st.ok()) return e;
  sqlite3_stmt* s = st.value().get();
  sqlite3_bind_int64(s, 1, key_id);
  sqlite3_bind_int64(s, 2, label_id.value_or(-1));
  if (sqlite3_step(s) != SQLITE_ROW) return e;
  e.known = true;
  e.key_rows = sqlite3_column_int64(s, 0);
  e.all_rows = sqlite3_column_int64(s, 1);
  e.label_nodes = sqlite3_column_int64(s, 2);
  // The first entries of the key's index tell the layout: where most rows
  // follow the previous one, a search of the table is a step to the next row.
  auto first = prepare_statement_sql(
      conn, "SELECT rowid FROM node_property INDEXED BY idx_np_keyid_node WHERE key_id = ?1 LIMIT 65");
  if (!first.ok()) return e;
  sqlite3_stmt* f = first.value().get();
  sqlite3_bind_int64(f, 1, key_id);
  int64_t previous = 0;
  int rows = 0, next_rows = 0;
  while (sqlite3_step(f) == SQLITE_ROW) {
    const int64_t rowid = sqlite3_column_int64(f, 0);
    if (rows++ > 0 && rowid == previous + 1) ++next_rows;
    previous = rowid;
  }
  e.in_runs = rows > 1 && next_rows * 2 >= rows - 1;
  return e;
}

bool key_rows_by_scan(const KeyRowsEstimate& e) {
  // Measured over nodes of three keys each (callgrind, 10,000 and 100,000
  // nodes): the pass costs about 550 instructions a row of the table; the
  // index about 2,200 a row of the key where each row is a search, about
  // 1,350 where the rows lie in runs. So the pass wins from a third of the
  // table in the first case and from a half in the second.
  if (!e.known || e.key_rows <= 0) return false;
  return e.in_runs ? e.key_rows * 2 >= e.all_rows : e.key_rows * 3 >= e.all_rows;
}

const char* key_rows_hint(bool by_scan) { return by_scan ? " NOT INDEXED" : " INDEXED BY idx_np_keyid_node"; }

}  // namespace dalq
