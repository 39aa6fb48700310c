/*
 * Builds the closures that the staged pipeline runs against a SQLite connection: property writes,
 * the filling of a path table, and a check that fails on a row. Each public function only captures
 * its arguments; the SQL is prepared and run when the closure is called with the connection. The
 * two writing steps first read their whole list of rows into memory and finish that query, then
 * write row by row through prepared statements they reset and bind again. An error or a requested
 * stop ends a step at once. Nothing here opens or rolls back a transaction, so rows written before
 * a failure are left to the caller.
 */
#include "core/backends/default/runtime/native/steps.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "core/sqlite_handle.h"
#include "core/stop_control.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// The statements that differ between nodes and relationships, so that run_property_step can serve
// both. In each, ?1 is the entity and ?2 the key; only the upsert has a ?3, the value.
struct PropertyTable {
  const char* remove;
  const char* upsert;
  const char* remove_all;
};

// The conflict target makes SQLite demand a unique index or primary key over exactly (node_id,
// key_id); without one the upsert does not prepare.
constexpr PropertyTable kNodeTable{
    "DELETE FROM node_property WHERE node_id = ?1 AND key_id = ?2",
    "INSERT INTO node_property(node_id, key_id, value) VALUES (?1, ?2, ?3) ON CONFLICT(node_id, key_id) DO UPDATE "
    "SET value = excluded.value",
    "DELETE FROM node_property WHERE node_id = ?1"};
constexpr PropertyTable kEdgeTable{
    "DELETE FROM edge_property WHERE edge_id = ?1 AND key_id = ?2",
    "INSERT INTO edge_property(edge_id, key_id, value) VALUES (?1, ?2, ?3) ON CONFLICT(edge_id, key_id) DO UPDATE "
    "SET value = excluded.value",
    "DELETE FROM edge_property WHERE edge_id = ?1"};

// Owns a copy of a column value: the writes of a row run before the value
// statement is reset, and may change what its columns point at.
struct ValueCopy {
  // Null until the first row is copied; sqlite3_value_free accepts null, so a slot never filled is
  // released without a test.
  sqlite3_value* v = nullptr;
  ValueCopy() = default;
  // A copied holder would free the same value twice, so the vector of these is built at its full
  // size and never grows.
  ValueCopy(const ValueCopy&) = delete;
  ValueCopy& operator=(const ValueCopy&) = delete;
  ~ValueCopy() { sqlite3_value_free(v); }
};

// Applies the rows strictly one after another: a row's values are evaluated only after the writes
// of the rows before it. If one entity appears in two rows, the second can read what the first
// wrote, and its own writes win. With `replace` the second row also clears everything the first
// one set.
Status<std::string> run_property_step(sqlite3* db, const PropertyTable& t, const std::string& row_sql,
                                      const std::string& value_sql, const std::vector<int64_t>& key_ids,
                                      bool replace) {
  // Collected in a scope of its own, so that the row query is finalized before the first write and
  // cannot see its own entities change under it.
  std::vector<std::pair<int64_t, int64_t>> rows;
  {
    auto stmt = DALQ_TRY(prepare_statement_sql(db, row_sql));
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      // sqlite3_column_int64 would quietly turn a NULL into 0 and write to entity 0, so the type
      // is checked first.
      if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(stmt.get(), 1) != SQLITE_INTEGER)
        return make_err(std::string("property step: row query returned a column that is not an integer"));
      rows.emplace_back(sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1));
    }
  }
  if (rows.empty()) return Unit{};
  auto value = DALQ_TRY(prepare_statement_sql(db, value_sql));
  // Guards the loop below, which reads column i for key_ids[i]; the two lists are matched by
  // position alone.
  if (sqlite3_column_count(value.get()) != static_cast<int>(key_ids.size()))
    return make_err(std::string("property step: the value query does not return one column per key"));
  auto remove = DALQ_TRY(prepare_statement_sql(db, t.remove));
  auto upsert = DALQ_TRY(prepare_statement_sql(db, t.upsert));
  std::optional<SqliteStatement> remove_all;
  // Whether this statement exists also serves as the `replace` flag inside the loop.
  if (replace) remove_all = DALQ_TRY(prepare_statement_sql(db, t.remove_all));
  std::vector<ValueCopy> values(key_ids.size());
  for (const auto& [rn, id] : rows) {
    DALQ_TRY(check_stop(static_cast<uint32_t>(key_ids.size()) + 1));
    // Every value of the row is read before any of them is written.
    sqlite3_reset(value.get());
    DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(value.get(), 1, rn)));
    const int rc = sqlite3_step(value.get());
    if (rc == SQLITE_DONE) return make_err(std::string("property step: the value query returned no row"));
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    for (std::size_t i = 0; i < key_ids.size(); ++i) {
      sqlite3_value_free(values[i].v);
      // The duplicate outlives the reset below and, unlike the raw column value, may be passed to
      // sqlite3_bind_value.
      values[i].v = sqlite3_value_dup(sqlite3_column_value(value.get(), static_cast<int>(i)));
      if (!values[i].v) return make_err(std::string("property step: out of memory"));
    }
    // Ends the read before the writes start, so no cursor of the value query stays open on the
    // table being changed.
    sqlite3_reset(value.get());
    // Runs after the values are copied: with SET v = {x: v.y}, y has been read by the time its row
    // is deleted.
    if (remove_all) {
      sqlite3_stmt* all = remove_all->get();
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(all, 1, id)));
      const int arc = sqlite3_step(all);
      sqlite3_reset(all);
      if (arc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
    }
    for (std::size_t i = 0; i < key_ids.size(); ++i) {
      sqlite3_stmt* write = nullptr;
      // A NULL is never stored: it selects the delete, which affects nothing when the property is
      // absent.
      if (sqlite3_value_type(values[i].v) == SQLITE_NULL) {
        write = remove.get();
      } else {
        write = upsert.get();
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_value(write, 3, values[i].v)));
      }
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(write, 1, id)));
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(write, 2, key_ids[i])));
      const int wrc = sqlite3_step(write);
      // The result code was saved, so the statement can be reset before it is judged. Reset alone
      // keeps the bindings; clearing them also lets go of the bound value.
      sqlite3_reset(write);
      sqlite3_clear_bindings(write);
      if (wrc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
    }
  }
  return Unit{};
}

// The relationship ids of a walked segment's text, in order; pieces that are
// no number are skipped.
void append_walked_ids(std::string_view text, std::vector<int64_t>& out) {
  // For "|12|7|" the first bar gives an empty piece, which is skipped, then come 12 and 7. An
  // empty text adds nothing, so a walk of no hops leaves the path at its start node.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bar = text.find('|', pos);
    if (bar == std::string_view::npos) bar = text.size();
    if (bar > pos) {
      int64_t id = 0;
      const char* first = text.data() + pos;
      const char* last = text.data() + bar;
      auto [p, ec] = std::from_chars(first, last, id);
      // Requiring p == last refuses a piece such as "12x", of which from_chars would accept the
      // front; a number too large for int64_t fails through ec.
      if (ec == std::errc() && p == last) out.push_back(id);
    }
    pos = bar + 1;
  }
}

// One binding row with its hops flattened: single relationships and walked segments end up in one
// list, in path order.
struct PathRow {
  int64_t rn = 0;
  int64_t start = 0;
  std::vector<int64_t> rels;
};

// Positions alternate: even "idx" values hold nodes, odd ones relationships. Start 5 with
// relationships 12 (5 to 8) and 7 (9 to 8) gives node 5, rel 12 with dir 1, node 8, rel 7 with dir
// -1, node 9, at idx 0 to 4.
Status<std::string> run_path_rows_step(sqlite3* db, const std::string& path_table, const std::string& start_column,
                                       const std::vector<PathHopColumn>& hops, const std::string& binds_table,
                                       uint8_t direction) {
  const std::string table = quote_sql_ident(path_table);
  {
    // Comes before the binds are read, so a run without usable rows still leaves the table empty
    // instead of holding an earlier run's paths.
    auto del = DALQ_TRY(prepare_statement_sql(db, fmt::format("DELETE FROM {}", table)));
    if (sqlite3_step(del.get()) != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  // The order fixes the column numbers used below: 0 is the row number, 1 the start, and hop i is
  // column i + 2.
  std::vector<std::string> cols{quote_sql_ident("__rn"), quote_sql_ident(start_column)};
  std::vector<std::string> not_null{quote_sql_ident(start_column) + " IS NOT NULL"};
  for (const auto& h : hops) {
    cols.push_back(quote_sql_ident(h.column));
    not_null.push_back(quote_sql_ident(h.column) + " IS NOT NULL");
  }
  // Every row is read before anything is written.
  std::vector<PathRow> rows;
  {
    auto sel = DALQ_TRY(prepare_statement_sql(
        db, fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(cols, ", "), quote_sql_ident(binds_table),
                        fmt::join(not_null, " AND "))));
    for (;;) {
      const int rc = sqlite3_step(sel.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      PathRow r;
      r.rn = sqlite3_column_int64(sel.get(), 0);
      r.start = sqlite3_column_int64(sel.get(), 1);
      for (std::size_t i = 0; i < hops.size(); ++i) {
        const int c = static_cast<int>(i) + 2;
        if (hops[i].walked) {
          const unsigned char* t = sqlite3_column_text(sel.get(), c);
          // Asked after sqlite3_column_text, so that the byte count is that of the UTF-8 text just
          // returned.
          const int n = sqlite3_column_bytes(sel.get(), c);
          append_walked_ids(std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)), r.rels);
        } else {
          r.rels.push_back(sqlite3_column_int64(sel.get(), c));
        }
      }
      rows.push_back(std::move(r));
    }
  }
  if (rows.empty()) return Unit{};
  auto ends = DALQ_TRY(prepare_statement_sql(db, "SELECT from_node, to_node FROM edge WHERE id = ?1"));
  auto ins = DALQ_TRY(prepare_statement_sql(
      db, fmt::format("INSERT INTO {}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\") VALUES (?1, ?2, ?3, ?4, ?5)",
                      table)));
  // Writes one path row; an argument left out is stored as NULL. That relies on clearing the
  // bindings each time, since a node row would otherwise keep the "rel_id" and "dir" of the
  // relationship row before it.
  auto insert = [&](int64_t rn, int64_t idx, std::optional<int64_t> node, std::optional<int64_t> rel,
                    std::optional<int64_t> dir) -> Status<std::string> {
    sqlite3_reset(ins.get());
    sqlite3_clear_bindings(ins.get());
    DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), 1, rn)));
    DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), 2, idx)));
    if (node) DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), 3, *node)));
    if (rel) DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), 4, *rel)));
    if (dir) DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), 5, *dir)));
    if (sqlite3_step(ins.get()) != SQLITE_DONE) return make_err(sqlite_errmsg(db));
    return Unit{};
  };
  for (const auto& r : rows) {
    DALQ_TRY(check_stop(static_cast<uint32_t>(r.rels.size()) + 1));
    DALQ_TRY(insert(r.rn, 0, r.start, std::nullopt, std::nullopt));
    int64_t current = r.start;
    int64_t pos = 1;
    for (int64_t rel : r.rels) {
      sqlite3_reset(ends.get());
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ends.get(), 1, rel)));
      const int rc = sqlite3_step(ends.get());
      // A listed id without an edge row fails the whole step, because the next node cannot be
      // known.
      if (rc == SQLITE_DONE) return make_err(fmt::format("path rows: relationship {} does not exist", rel));
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const int64_t from = sqlite3_column_int64(ends.get(), 0);
      const int64_t to = sqlite3_column_int64(ends.get(), 1);
      int64_t next = to, dir = 1;
      // Tested first, so a self-loop, where both ends equal the current node, gets dir 1.
      if (from == current) {
        next = to;
        dir = 1;
      } else if (to == current) {
        next = from;
        dir = -1;
      } else if (direction == 0) {
        next = from;
        dir = -1;
      } else if (direction == 1) {
        next = to;
        dir = 1;
      } else {
        next = to;
        dir = 0;
      }
      DALQ_TRY(insert(r.rn, pos++, std::nullopt, rel, dir));
      DALQ_TRY(insert(r.rn, pos++, next, std::nullopt, std::nullopt));
      // Taken over even after a fallback, so the following relationships are matched against the
      // node just written.
      current = next;
    }
  }
  return Unit{};
}

}  // namespace

NativeStepFn varlen_path_rows_step(std::string path_table, std::string start_column, std::vector<PathHopColumn> hops,
                                   std::string binds_table, uint8_t direction) {
  // The closure owns its strings and hops and passes them on as constants, so it can outlive the
  // caller's arguments and run more than once.
  return [path_table = std::move(path_table), start_column = std::move(start_column), hops = std::move(hops),
          binds_table = std::move(binds_table), direction](sqlite3* db) {
    return run_path_rows_step(db, path_table, start_column, hops, binds_table, direction);
  };
}

NativeStepFn set_node_property_step(std::string row_sql, std::string value_sql, int64_t key_id) {
  return set_properties_step(std::move(row_sql), std::move(value_sql), {key_id}, false, false);
}

NativeStepFn set_relationship_property_step(std::string row_sql, std::string value_sql, int64_t key_id) {
  return set_properties_step(std::move(row_sql), std::move(value_sql), {key_id}, true, false);
}

// The single-property forms above come through here with a list of one key and `replace` off, so
// the row-order rules live in run_property_step alone.
NativeStepFn set_properties_step(std::string row_sql, std::string value_sql, std::vector<int64_t> key_ids,
                                 bool relationship, bool replace) {
  return [row_sql = std::move(row_sql), value_sql = std::move(value_sql), key_ids = std::move(key_ids), relationship,
          replace](sqlite3* db) {
    return run_property_step(db, relationship ? kEdgeTable : kNodeTable, row_sql, value_sql, key_ids, replace);
  };
}

// Steps the query once, so further rows are never looked at. An error of the query itself also
// fails the step, with SQLite's message.
NativeStepFn fail_on_first_row_step(std::string sql) {
  return [sql = std::move(sql)](sqlite3* db) -> Status<std::string> {
    auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    // Null when the first column is NULL; the step must fail all the same, hence the fixed text.
    const auto* text = sqlite3_column_text(stmt.get(), 0);
    return make_err(text ? std::string(reinterpret_cast<const char*>(text)) : std::string("check failed"));
  };
}

}  // namespace dalq
