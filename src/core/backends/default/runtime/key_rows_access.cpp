#include "core/backends/default/runtime/key_rows_access.h"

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
  return e;
}

bool key_rows_by_scan(const KeyRowsEstimate& e) {
  // Measured at 10,000 nodes of three keys each: the pass reads a key's rows
  // for about 550 instructions a row of the table, the index for about
  // 2,200 a row of the key; a third of the table is a clear win.
  return e.known && e.key_rows > 0 && e.key_rows * 3 >= e.all_rows;
}

const char* key_rows_hint(bool by_scan) { return by_scan ? " NOT INDEXED" : " INDEXED BY idx_np_keyid_node"; }

}  // namespace dalq
