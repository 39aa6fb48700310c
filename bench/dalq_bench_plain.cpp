/*
 * Keeps a property graph in ordinary SQLite tables and runs SQL against it, handing results back
 * as text rows or an error message. A PlainGraph owns one connection and the statements prepared
 * on it: open comes first, then run looks up or prepares a statement, binds the texts, steps it
 * and renders its rows. The free functions work on a bare connection or statement, so they also
 * serve code that has no PlainGraph. Failures travel as Outcome values whose text is read from the
 * connection.
 */
#include "dalq_bench_plain.h"

#include <algorithm>
#include <cstdio>

namespace dalq_bench {

namespace {

// The three edge indexes hold the same columns in different orders, so a step by source, by target
// or by type can be answered from an index without reading the table.
constexpr const char* kPlainLayout =
    "PRAGMA journal_mode = WAL;\n"
    // The durability and the page cache dalq's own connection runs with.
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA cache_size = -65536;\n"
    "CREATE TABLE node (id INTEGER PRIMARY KEY, label TEXT NOT NULL);\n"
    "CREATE INDEX node_label ON node(label);\n"
    "CREATE TABLE edge (id INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL, type TEXT NOT NULL);\n"
    "CREATE INDEX edge_src ON edge(src, type, dst);\n"
    "CREATE INDEX edge_dst ON edge(dst, type, src);\n"
    "CREATE INDEX edge_type ON edge(type, src, dst);\n"
    "CREATE TABLE property (node_id INTEGER NOT NULL, key TEXT NOT NULL, value,\n"
    "  PRIMARY KEY (node_id, key)) WITHOUT ROWID;\n"
    "CREATE INDEX property_key_value ON property(key, value, node_id);\n"
    "CREATE TABLE edge_property (edge_id INTEGER NOT NULL, key TEXT NOT NULL, value,\n"
    "  PRIMARY KEY (edge_id, key)) WITHOUT ROWID;\n";

}  // namespace

Outcome sqlite_failure(sqlite3* db) { return Outcome::failure(sqlite3_errmsg(db)); }

Outcome exec_on(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  Outcome o = Outcome::failure(msg ? msg : "error");
  sqlite3_free(msg);
  return o;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so `s` must stay alive and
// unchanged while the statement is stepped.
void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.c_str(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// `batch` must be above zero or `from` would not advance. With count 250 and batch 100 the
// transactions cover rows 0-99, 100-199 and 200-249; a failure in the last leaves the first two
// committed.
Outcome in_batches(sqlite3* db, size_t count, size_t batch, const std::function<bool(size_t)>& row) {
  for (size_t from = 0; from < count; from += batch) {
    if (Outcome o = exec_on(db, "BEGIN IMMEDIATE"); !o.ok) return o;
    const size_t to = std::min(count, from + batch);
    for (size_t i = from; i < to; ++i)
      if (!row(i)) {
        // The message is taken before ROLLBACK, which would replace the connection's last error.
        Outcome o = sqlite_failure(db);
        exec_on(db, "ROLLBACK");
        return o;
      }
    if (Outcome o = exec_on(db, "COMMIT"); !o.ok) return o;
  }
  return {};
}

void append_sqlite_row(sqlite3_stmt* st, Outcome& out) {
  std::string line;
  const int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    if (i) line += '|';
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: line += "null"; break;
      case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(st, i)); break;
      case SQLITE_FLOAT: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, i));
        line += buf;
        break;
      }
      default:
        line.append(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                    static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
  }
  out.rows.push_back(std::move(line));
}

// Label, key and type are spliced in as SQL literals, so they must contain no single quote; only
// the start value is bound.
std::string plain_reach_sql(const PlainReach& r) {
  const std::string near = r.along ? "src" : "dst", far = r.along ? "dst" : "src";
  const std::string start = std::string("FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = '") +
                            r.label + "' ";
  const std::string start_where = std::string("WHERE p.key = '") + r.key + "' AND p.value = ?1";
  const std::string type = std::string("e.type = '") + r.type + "'";
  std::string sql;
  // The start enters at depth 0 and the depth test ends the recursion even on cycles: with k = 2,
  // rows at depths 0 and 1 expand, giving depths 1 and 2. A node may appear at several depths,
  // hence the DISTINCT below.
  if (r.k) {
    sql = "WITH RECURSIVE r(node, depth) AS (SELECT p.node_id, 0 " + start + start_where + " UNION SELECT e." + far +
          ", r.depth + 1 FROM r CROSS JOIN edge AS e ON e." + near + " = r.node AND " + type +
          " WHERE r.depth < " + std::to_string(*r.k) + ") ";
  } else {
    // Seeding with the first neighbours leaves the start out unless a cycle returns to it. UNION
    // over the node alone drops repeats, which ends the recursion and lets count(*) suffice.
    sql = "WITH RECURSIVE r(node) AS (SELECT e." + far + " " + start + "CROSS JOIN edge AS e ON e." + near +
          " = p.node_id AND " + type + " " + start_where + " UNION SELECT e." + far +
          " FROM r CROSS JOIN edge AS e ON e." + near + " = r.node AND " + type + ") ";
  }
  sql += r.far_key ? "SELECT DISTINCT s.value FROM r " : r.k ? "SELECT count(DISTINCT r.node) FROM r " : "SELECT count(*) FROM r ";
  if (r.far_label) sql += std::string("JOIN node AS a ON a.id = r.node AND a.label = '") + r.label + "' ";
  if (r.far_key) sql += std::string("JOIN property AS s ON s.node_id = r.node AND s.key = '") + r.far_key + "' ";
  if (r.k) sql += "WHERE r.depth >= 1";
  return sql;
}

PlainGraph::~PlainGraph() { close(); }

// Statements are finalized before their connection closes; clearing both members makes a repeated
// call harmless.
void PlainGraph::close() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string PlainGraph::open(const std::string& path, bool create) {
  close();
  // SQLite normally sets the handle even when opening fails, so the message can be read from it
  // and close() still releases it.
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return sqlite3_errmsg(db_);
  const Outcome o = exec(create ? kPlainLayout : "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536;");
  return o.ok ? std::string() : o.error;
}

Outcome PlainGraph::exec(const char* sql) { return exec_on(db_, sql); }

sqlite3_stmt* PlainGraph::prepared(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return nullptr;
  cache_.emplace(sql, st);
  return st;
}

Outcome PlainGraph::run(const std::string& sql, const std::vector<std::string>& args, Outcome& out) {
  sqlite3_stmt* st = prepared(sql);
  if (st == nullptr) return sqlite_failure(db_);
  for (size_t i = 0; i < args.size(); ++i) bind_text(st, static_cast<int>(i + 1), args[i]);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) append_sqlite_row(st, out);
  // Resetting readies the cached statement for its next run and ends its hold on the read.
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? Outcome{} : sqlite_failure(db_);
}

Outcome PlainGraph::run(const std::string& sql, const std::vector<std::string>& args) {
  Outcome out;
  if (Outcome o = run(sql, args, out); !o.ok) return o;
  return out;
}

}  // namespace dalq_bench
