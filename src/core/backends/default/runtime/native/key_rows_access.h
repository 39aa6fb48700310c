// How a read over every node of a label reaches one property key's rows of
// node_property: through the key's index (key, node), each row then found by
// a search of the table, or by one pass over the table in rowid order that
// keeps the key's rows. The pass costs a few hundred instructions a row of
// the whole table, the index about two thousand a row of the key, so the
// pass wins only while the key holds a large share of the table; a key held
// by few rows keeps its index, so that the read's cost grows with its rows.
//
// The choice is made when the read is compiled, from the row counts the
// graph-shape statistics keep per label and key (a kept read is compiled
// again after any change of the database). It never changes an answer.
#pragma once

#include <cstdint>
#include <optional>

struct sqlite3;

namespace dalq {

struct KeyRowsEstimate {
  bool known = false;       // false when the file keeps no statistics
  int64_t key_rows = 0;     // rows of the key (a node of several labels counts once per label)
  int64_t all_rows = 0;     // rows of node_property, counted the same way
  int64_t label_nodes = 0;  // nodes of the label asked for (0 when none was)
  // Whether the key's rows lie in runs of consecutive rowids (a load that
  // wrote one key for every node, then the next): the index then finds each
  // row as the one after the last, without a search.
  bool in_runs = false;
};

// The statistics' counts for a key and, when given, a label's nodes, and a
// look at the rowids of the key's first index entries.
KeyRowsEstimate estimate_key_rows(sqlite3* conn, int64_t key_id, std::optional<int64_t> label_id);

// Whether one pass over node_property costs less than the key's index.
bool key_rows_by_scan(const KeyRowsEstimate& e);

// The table hint that makes SQLite read the key's rows the chosen way, with
// a leading blank: " NOT INDEXED" or " INDEXED BY idx_np_keyid_node".
const char* key_rows_hint(bool by_scan);

}  // namespace dalq
