/*
 * Runs the benchmark's workloads as hand-written SQL, on two layouts: the plain tables that
 * SqlBaseline creates, and a copy of the engine's file that SameLayoutItems writes into. In both
 * classes open() has to succeed before any other method is called, because they all use the
 * connection it leaves in `db_`. In SqlBaseline, load_people has to run before load_knows, which
 * finds the ends of an edge through the stored names. Reads pass through step_all, which turns a
 * result row into one line of text, and both insert_item methods share write_item and differ in
 * the statements and keys they hand it. The SELECT texts at the end take their parameters by
 * position, as run_prepared binds them.
 */
#include "dalq_bench_sql.h"

#include <cstdio>

#include "dalq_bench_same_layout.h"

namespace dalq_bench {

namespace {

// sqlite3_exec runs the statements of `sql` in order and stops at the first that fails, so a text
// that ends in COMMIT never reaches it after an error. The message is allocated by SQLite and has
// to be released with sqlite3_free, after the outcome has been built from it.
Outcome exec_sql(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
  Outcome o = Outcome::failure(msg ? msg : "error");
  sqlite3_free(msg);
  return o;
}

// One node with three properties (i, then name and city): the node row,
// then one single-row INSERT per property, in the open transaction or in one
// of its own, as one CREATE statement is. `bind_key(k)` binds property k's
// key as ?2 of `prop`.
template <class BindKey>
Outcome write_item(sqlite3* db, sqlite3_stmt* node, sqlite3_stmt* prop, int64_t i, const std::string& name,
                   const std::string& city, const BindKey& bind_key) {
  // Autocommit is on exactly when no transaction is open. Inside a caller's transaction this
  // function neither commits nor rolls back, so after a failure the caller decides what happens to
  // the rows already written.
  const bool own = sqlite3_get_autocommit(db) != 0;
  if (own) {
    Outcome b = exec_sql(db, "BEGIN IMMEDIATE");
    if (!b.ok) return b;
  }
  Outcome o;
  // The node row goes in before its properties because they refer to it and foreign keys are
  // enforced. The error text is read before the reset.
  if (sqlite3_step(node) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(db));
  sqlite3_reset(node);
  // Taken once, before any property insert, so it stays the node's id even if the property table
  // has rowids of its own. After a failed node insert the value is stale, but the loop below is
  // then skipped.
  const int64_t id = sqlite3_last_insert_rowid(db);
  for (int k = 0; k < 3 && o.ok; ++k) {
    sqlite3_bind_int64(prop, 1, id);
    bind_key(k);
    if (k == 0) sqlite3_bind_int64(prop, 3, i);
    else {
      const std::string& v = k == 1 ? name : city;
      // SQLITE_STATIC makes SQLite borrow the bytes instead of copying them. That holds here
      // because `name` and `city` outlive the step below, and the next use binds ?3 again before
      // stepping.
      sqlite3_bind_text(prop, 3, v.c_str(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    if (sqlite3_step(prop) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(db));
    // A statement that has been stepped must be reset before it can be bound again. The reset
    // keeps the bindings, so parameters that are not bound here keep their values.
    sqlite3_reset(prop);
  }
  if (own) {
    // The result of ROLLBACK is dropped on purpose of order: `o` still holds the first error, and
    // that is what the caller gets. A failed COMMIT replaces an outcome that was good until then.
    Outcome c = exec_sql(db, o.ok ? "COMMIT" : "ROLLBACK");
    if (o.ok && !c.ok) return c;
  }
  return o;
}


// IF NOT EXISTS lets open() run this on a file that already has the layout. Both edge indexes hold
// the two ends and the type, and SQLite adds the rowid, so a hop with its `e2.id <> e1.id` test
// can be answered from the index alone. The key (node_id, key) allows one value per key and node,
// which is why joining a property by node and key never multiplies rows.
constexpr const char* kLayout =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    // The durability and the page cache dalq's own connection runs with.
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA cache_size = -65536;\n"
    "CREATE TABLE IF NOT EXISTS node (id INTEGER PRIMARY KEY, label TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS node_label ON node(label, id);\n"
    "CREATE TABLE IF NOT EXISTS edge (id INTEGER PRIMARY KEY, src INTEGER NOT NULL REFERENCES node(id),\n"
    "  dst INTEGER NOT NULL REFERENCES node(id), type TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS edge_src ON edge(src, type, dst);\n"
    "CREATE INDEX IF NOT EXISTS edge_dst ON edge(dst, type, src);\n"
    "CREATE TABLE IF NOT EXISTS property (node_id INTEGER NOT NULL REFERENCES node(id), key TEXT NOT NULL,\n"
    "  value, PRIMARY KEY (node_id, key)) WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS property_key_value ON property(key, value, node_id);\n";

// Makes an SQL text literal by doubling each single quote: O'Neil becomes 'O''Neil'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Appends one column as text. 17 significant digits are enough to give back the same double, and
// %g drops trailing zeros, so an average of 30.0 prints as 30, just like the integer.
void append_column(std::string& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: out += "null"; break;
    case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(st, i)); break;
    case SQLITE_FLOAT: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, i));
      out += buf;
      break;
    }
    default: {
      // Text and blobs both end up here. sqlite3_column_text has to come before
      // sqlite3_column_bytes, so that the length is that of the text form. The pointer can be
      // null, in which case an empty string stands in.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      out.append(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
  }
}

// Steps `st` to its end and joins the columns of a row with '|', so the values Ann and 31 give
// "Ann|31". On an error the rows collected so far are dropped and only the message is returned.
// Resetting or finalizing `st` is left to the caller.
Outcome step_all(sqlite3* db, sqlite3_stmt* st) {
  Outcome out;
  const int ncols = sqlite3_column_count(st);
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Outcome::failure(sqlite3_errmsg(db));
    std::string line;
    for (int i = 0; i < ncols; ++i) {
      if (i) line += '|';
      append_column(line, st, i);
    }
    out.rows.push_back(std::move(line));
  }
  return out;
}

}  // namespace

// The statements go before the connection they belong to. Finalizing a null statement does
// nothing, so this also works when open() failed or no item was ever inserted.
SqlBaseline::~SqlBaseline() {
  for (auto& [text, st] : prepared_) sqlite3_finalize(st);
  sqlite3_finalize(item_node_);
  sqlite3_finalize(item_prop_);
  if (db_) sqlite3_close_v2(db_);
}

// Call once per object: a second call would overwrite `db_` without closing it. SQLite usually
// hands back a handle even when opening fails, which is where the message comes from, and the
// destructor closes it.
std::string SqlBaseline::open(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return db_ ? sqlite3_errmsg(db_) : "cannot open";
  Outcome o = exec(kLayout);
  return o.ok ? std::string() : o.error;
}

Outcome SqlBaseline::exec(const std::string& sql) { return exec_sql(db_, sql); }

// Loads all persons in one transaction, so a failure leaves none of them. `names`, `ages` and
// `cities` are read with the same index, so the last two must be at least as long as `names`.
Outcome SqlBaseline::load_people(const SocialGraph& g) {
  Outcome o = exec("BEGIN IMMEDIATE");
  if (!o.ok) return o;
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* prop = nullptr;
  sqlite3_prepare_v2(db_, "INSERT INTO node(label) VALUES ('Person')", -1, &node, nullptr);
  sqlite3_prepare_v2(db_, "INSERT INTO property(node_id, key, value) VALUES (?1, ?2, ?3)", -1, &prop, nullptr);
  for (size_t i = 0; i < g.names.size() && o.ok; ++i) {
    // If the prepare above failed, `node` is null; sqlite3_step then returns SQLITE_MISUSE, which
    // ends the loop as a failure.
    if (sqlite3_step(node) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(db_));
    sqlite3_reset(node);
    const int64_t id = sqlite3_last_insert_rowid(db_);
    for (int k = 0; k < 3 && o.ok; ++k) {
      sqlite3_bind_int64(prop, 1, id);
      if (k == 0) {
        sqlite3_bind_text(prop, 2, "name", -1, SQLITE_STATIC);
        sqlite3_bind_text(prop, 3, g.names[i].c_str(), static_cast<int>(g.names[i].size()), SQLITE_STATIC);
      } else if (k == 1) {
        sqlite3_bind_text(prop, 2, "age", -1, SQLITE_STATIC);
        sqlite3_bind_int64(prop, 3, g.ages[i]);
      } else {
        sqlite3_bind_text(prop, 2, "city", -1, SQLITE_STATIC);
        sqlite3_bind_text(prop, 3, g.cities[i].c_str(), static_cast<int>(g.cities[i].size()), SQLITE_STATIC);
      }
      if (sqlite3_step(prop) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(db_));
      sqlite3_reset(prop);
    }
  }
  sqlite3_finalize(node);
  sqlite3_finalize(prop);
  if (!o.ok) {
    exec("ROLLBACK");
    return o;
  }
  return exec("COMMIT");
}

Outcome SqlBaseline::load_knows(const SocialGraph& g) {
  // Endpoints are found by name, as the Cypher load does.
  Outcome o = exec("BEGIN IMMEDIATE");
  if (!o.ok) return o;
  sqlite3_stmt* ins = nullptr;
  // One INSERT ... SELECT looks up both ends through the index on key and value. It adds an edge
  // for every pair of matching nodes: two persons named Ann and one Bob would give two edges for
  // Ann to Bob. A name that is not stored gives no edge, and the step still ends in SQLITE_DONE.
  sqlite3_prepare_v2(db_,
                     "INSERT INTO edge(src, dst, type) SELECT a.node_id, b.node_id, 'KNOWS' FROM property a, "
                     "property b WHERE a.key = 'name' AND a.value = ?1 AND b.key = 'name' AND b.value = ?2",
                     -1, &ins, nullptr);
  // Each pair holds two positions in `g.names`, the knowing person first, since `a` becomes `src`.
  for (const auto& [a, b] : g.knows) {
    sqlite3_bind_text(ins, 1, g.names[a].c_str(), static_cast<int>(g.names[a].size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, g.names[b].c_str(), static_cast<int>(g.names[b].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      o = Outcome::failure(sqlite3_errmsg(db_));
      break;
    }
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (!o.ok) {
    exec("ROLLBACK");
    return o;
  }
  return exec("COMMIT");
}

// The error text is taken inside step_all, before the statement is finalized. Only the first
// statement of `sql` is compiled and run.
Outcome SqlBaseline::query(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return Outcome::failure(sqlite3_errmsg(db_));
  Outcome o = step_all(db_, st);
  sqlite3_finalize(st);
  return o;
}

Outcome SqlBaseline::run_prepared(const std::string& sql, const std::vector<std::string>& args, Outcome& out) {
  // The map gives a null pointer for a text it has not seen, and the prepare below writes through
  // this reference into the map. The key is the exact text, so two spellings of one query are kept
  // as two statements.
  sqlite3_stmt*& st = prepared_[sql];
  if (st == nullptr && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    // Removes the null entry after a failed prepare, so the map holds only usable statements. `st`
    // refers to the erased entry and must not be used after this.
    prepared_.erase(sql);
    return Outcome::failure(sqlite3_errmsg(db_));
  }
  // Parameters are numbered from 1, so args[0] is ?1. The strings are borrowed, not copied, and
  // bindings survive a reset, so every call with the same text should pass as many arguments as
  // that text has parameters.
  for (size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_STATIC);
  Outcome o = step_all(db_, st);
  // Done on the failing path too, before the return: without it the next call could not bind to
  // the kept statement.
  sqlite3_reset(st);
  if (!o.ok) return o;
  // Rows are moved over only after a complete run, so a failed run leaves `out` as it was.
  for (std::string& r : o.rows) out.rows.push_back(std::move(r));
  return {};
}

Outcome SqlBaseline::run_prepared(const std::string& sql, const std::vector<std::string>& args) {
  Outcome out;
  Outcome o = run_prepared(sql, args, out);
  return o.ok ? out : o;
}

Outcome SqlBaseline::insert_item(int64_t i, const std::string& name, const std::string& city) {
  // `item_node_` stands for both statements, which are prepared together on the first call and
  // kept until the destructor.
  if (item_node_ == nullptr) {
    sqlite3_prepare_v2(db_, "INSERT INTO node(label) VALUES ('Item')", -1, &item_node_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO property(node_id, key, value) VALUES (?1, ?2, ?3)", -1, &item_prop_,
                       nullptr);
  }
  return write_item(db_, item_node_, item_prop_, i, name, city, [&](int k) {
    sqlite3_bind_text(item_prop_, 2, k == 0 ? "i" : k == 1 ? "name" : "city", -1, SQLITE_STATIC);
  });
}

Outcome SqlBaseline::insert_item_literal(int64_t i, const std::string& name, const std::string& city) {
  // The property table has no rowid, so last_insert_rowid() stays the node's.
  const std::string rows = "INSERT INTO node(label) VALUES ('Item');\n"
                           "INSERT INTO property(node_id, key, value) VALUES (last_insert_rowid(), 'i', " +
                           std::to_string(i) +
                           ");\n"
                           "INSERT INTO property(node_id, key, value) VALUES (last_insert_rowid(), 'name', " +
                           quoted(name) +
                           ");\n"
                           "INSERT INTO property(node_id, key, value) VALUES (last_insert_rowid(), 'city', " +
                           quoted(city) + ");\n";
  // With a transaction already open, a BEGIN would fail, so the rows run on their own and the
  // caller commits them.
  if (sqlite3_get_autocommit(db_) == 0) return exec_sql(db_, rows);
  Outcome o = exec_sql(db_, "BEGIN IMMEDIATE;\n" + rows + "COMMIT;");
  // An error in one of the inserts stops the text before its COMMIT and leaves the transaction
  // open, so it is rolled back here. If BEGIN itself failed, this ROLLBACK only returns an error
  // that is ignored, and `o` keeps the first message.
  if (!o.ok) exec_sql(db_, "ROLLBACK");
  return o;
}

// sqlite3_close refuses to close a connection that still has statements, so both are finalized
// first.
SameLayoutItems::~SameLayoutItems() {
  sqlite3_finalize(node_);
  sqlite3_finalize(prop_);
  if (db_ != nullptr) sqlite3_close(db_);
}

std::string SameLayoutItems::open(const std::string& from, const std::string& to) {
  if (sqlite3_open(to.c_str(), &db_) != SQLITE_OK) return sqlite3_errmsg(db_);
  // The copy comes first because it replaces the whole main database of `db_`. The lookups and the
  // prepared inserts below need the tables it brings.
  if (std::string e = backup_into(db_, from); !e.empty()) return e;
  if (Outcome o = exec(kEngineConnectionSettings); !o.ok) return o.error;
  // The group whose only label is Item, and the three keys.
  int64_t group = 0;
  sqlite3_stmt* st = nullptr;
  // The subquery counts the members of the group, so a group of Item alone passes, while one of
  // Item and a second label has two members and does not. When no row comes back, `group` stays 0.
  sqlite3_prepare_v2(db_,
                     "SELECT m.group_id FROM label_group_member m JOIN label_type t ON t.id = m.type_id "
                     "WHERE t.type = 'Item' AND (SELECT count(*) FROM label_group_member o "
                     "WHERE o.group_id = m.group_id) = 1",
                     -1, &st, nullptr);
  if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) group = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  // This order is the one write_item uses for its values: 0 is i, 1 is name, 2 is city.
  // insert_item picks `keys_[k]` by the same number, so changing one order alone would store
  // values under the wrong keys.
  const char* const names[3] = {"i", "name", "city"};
  sqlite3_prepare_v2(db_, "SELECT id FROM key_dict WHERE name = ?1", -1, &st, nullptr);
  // `st` is null when the prepare failed, and a key that is not found leaves its entry at 0. Both
  // cases end in the check for 0 below.
  for (int k = 0; k < 3 && st != nullptr; ++k) {
    sqlite3_bind_text(st, 1, names[k], -1, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) keys_[k] = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (group == 0 || keys_[0] == 0 || keys_[1] == 0 || keys_[2] == 0)
    return "the engine's file holds no Item node with the keys i, name and city";
  sqlite3_prepare_v2(db_, "INSERT INTO node(label_group_id) VALUES (?1)", -1, &node_, nullptr);
  sqlite3_prepare_v2(db_, "INSERT INTO node_property(node_id, key_id, value) VALUES (?1, ?2, ?3)", -1, &prop_,
                     nullptr);
  if (node_ == nullptr || prop_ == nullptr) return sqlite3_errmsg(db_);
  // Bound once for the life of the statement: write_item resets it but never clears its bindings,
  // so each node it inserts gets this label group.
  sqlite3_bind_int64(node_, 1, group);
  return "";
}

Outcome SameLayoutItems::exec(const std::string& sql) { return exec_sql(db_, sql); }

Outcome SameLayoutItems::insert_item(int64_t i, const std::string& name, const std::string& city) {
  return write_item(db_, node_, prop_, i, name, city, [&](int k) { sqlite3_bind_int64(prop_, 2, keys_[k]); });
}

// The person is found through property_key_value, its label checked on the
// node's primary key, and its other properties read by the property table's
// primary key; edges are walked through edge_src.
const char* const kSqlPointLookup =
    "SELECT pa.value FROM property pn JOIN node n ON n.id = pn.node_id AND n.label = 'Person' "
    "LEFT JOIN property pa ON pa.node_id = pn.node_id AND pa.key = 'age' "
    "WHERE pn.key = 'name' AND pn.value = ?1";

// The bound is strict: 30 is not counted, 31 is. A person without an age has no row to join and is
// left out.
const char* const kSqlAgeFilterCount =
    "SELECT count(*) FROM node n JOIN property p ON p.node_id = n.id AND p.key = 'age' "
    "WHERE n.label = 'Person' AND p.value > 30";

// Equal ages are ordered by name, so which ten rows come back does not depend on the query plan.
const char* const kSqlOrderLimit =
    "SELECT pn.value, pa.value FROM node n JOIN property pa ON pa.node_id = n.id AND pa.key = 'age' "
    "JOIN property pn ON pn.node_id = n.id AND pn.key = 'name' WHERE n.label = 'Person' "
    "ORDER BY pa.value, pn.value LIMIT 10";

// A person who knows nobody gives no row. A known node without a name still gives one, with null.
const char* const kSqlOneHop =
    "SELECT pb.value FROM property pn JOIN node a ON a.id = pn.node_id AND a.label = 'Person' "
    "JOIN edge e ON e.src = pn.node_id AND e.type = 'KNOWS' "
    "LEFT JOIN property pb ON pb.node_id = e.dst AND pb.key = 'name' "
    "WHERE pn.key = 'name' AND pn.value = ?1";

// The test on `e.type` has to stay in the ON clause. In WHERE it would remove the null row that
// stands for a person who knows nobody. A name that matches no person still gives no row at all.
const char* const kSqlOptionalOneHop =
    "SELECT pb.value FROM property pn JOIN node a ON a.id = pn.node_id AND a.label = 'Person' "
    "LEFT JOIN edge e ON e.src = pn.node_id AND e.type = 'KNOWS' "
    "LEFT JOIN property pb ON pb.node_id = e.dst AND pb.key = 'name' "
    "WHERE pn.key = 'name' AND pn.value = ?1";

// Relationship uniqueness: the second hop may not reuse the first edge.
const char* const kSqlTwoHopDistinct =
    "SELECT count(DISTINCT e2.dst) FROM property pn JOIN node a ON a.id = pn.node_id AND a.label = 'Person' "
    "JOIN edge e1 ON e1.src = pn.node_id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id "
    "WHERE pn.key = 'name' AND pn.value = ?1";

// The LEFT JOIN keeps persons without a city, who form one group under null. The groups come in no
// fixed order.
const char* const kSqlGroupByCity =
    "SELECT p.value, count(*) FROM node n LEFT JOIN property p ON p.node_id = n.id AND p.key = 'city' "
    "WHERE n.label = 'Person' GROUP BY p.value";

// SQLite sorts null before other values, so the group without a city comes first.
const char* const kSqlGroupByCityOrdered =
    "SELECT p.value, count(*) FROM node n LEFT JOIN property p ON p.node_id = n.id AND p.key = 'city' "
    "WHERE n.label = 'Person' GROUP BY p.value ORDER BY p.value";

const char* const kSqlAgeAggregates =
    "SELECT count(p.value), sum(p.value), avg(p.value), min(p.value), max(p.value) FROM node n "
    "JOIN property p ON p.node_id = n.id AND p.key = 'age' WHERE n.label = 'Person'";

// The range includes 30 and excludes 50.
const char* const kSqlAgeRangeAggregates =
    "SELECT count(*), sum(p.value), avg(p.value), min(p.value), max(p.value) FROM node n "
    "JOIN property p ON p.node_id = n.id AND p.key = 'age' WHERE n.label = 'Person' AND p.value >= 30 "
    "AND p.value < 50";

// Uses the same join and bound as kSqlAgeFilterCount, so the counts of its groups add up to that
// query's result.
const char* const kSqlGroupByAgeOver30 =
    "SELECT p.value, count(*) FROM node n JOIN property p ON p.node_id = n.id AND p.key = 'age' "
    "WHERE n.label = 'Person' AND p.value > 30 GROUP BY p.value";

// One row per person, with null for a missing name or age.
const char* const kSqlAllNamesAges =
    "SELECT pn.value, pa.value FROM node n LEFT JOIN property pn ON pn.node_id = n.id AND pn.key = 'name' "
    "LEFT JOIN property pa ON pa.node_id = n.id AND pa.key = 'age' WHERE n.label = 'Person'";

// substr with -1 takes the last character, so a name ending in 17 counts and one ending in 70 does
// not. An index cannot answer this test by range, so each person's name is looked at.
const char* const kSqlNameEndsWithCount =
    "SELECT count(*) FROM node n JOIN property p ON p.node_id = n.id AND p.key = 'name' "
    "WHERE n.label = 'Person' AND substr(p.value, -1) = '7'";

// The filter applies to x before it is doubled. Age 29 gives x = 29 and 30, so the list is empty;
// age 30 keeps only 31 and gives [62]; age 31 gives [62,64]. A missing age also gives an empty
// list.
const char* const kSqlAgeListWalk =
    "SELECT (SELECT json_group_array(x * 2) FROM (SELECT pa.value AS x UNION ALL SELECT pa.value + 1) WHERE x > 30) "
    "FROM node n LEFT JOIN property pa ON pa.node_id = n.id AND pa.key = 'age' WHERE n.label = 'Person'";

const char* const kSqlAgeSum =
    "SELECT sum(p.value) FROM node n JOIN property p ON p.node_id = n.id AND p.key = 'age' WHERE n.label = 'Person'";

// The recursion starts at 0 and adds rows while x < 9, so r holds the ten values 0 to 9. Each
// person adds 10 * age + 45 to the sum: 245 for age 20.
const char* const kSqlAgeTenSum =
    "WITH RECURSIVE r(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM r WHERE x < 9) "
    "SELECT sum(p.value + r.x) FROM node n JOIN property p ON p.node_id = n.id AND p.key = 'age' CROSS JOIN r "
    "WHERE n.label = 'Person'";

// Persons with a KNOWS to a person: the pattern tested per row, as an expert
// writes it (one EXISTS that stops at the first match).
const char* const kSqlKnowsAnyoneCount =
    "SELECT count(*) FROM node n WHERE n.label = 'Person' AND EXISTS (SELECT 1 FROM edge e "
    "JOIN node b ON b.id = e.dst AND b.label = 'Person' WHERE e.src = n.id AND e.type = 'KNOWS')";

// Every person's name and number of outgoing KNOWS (0 for none).
const char* const kSqlKnowsPerPerson =
    "SELECT pn.value, (SELECT count(*) FROM edge e WHERE e.src = n.id AND e.type = 'KNOWS') FROM node n "
    "LEFT JOIN property pn ON pn.node_id = n.id AND pn.key = 'name' WHERE n.label = 'Person'";

// Both ends have to be persons, so a KNOWS edge to or from another kind of node is not counted.
const char* const kSqlCountKnows =
    "SELECT count(*) FROM edge e JOIN node a ON a.id = e.src AND a.label = 'Person' "
    "JOIN node b ON b.id = e.dst AND b.label = 'Person' WHERE e.type = 'KNOWS'";

// Selects the same edges as kSqlCountKnows, one row each. The LEFT JOINs keep an edge whose end
// has no name.
const char* const kSqlKnowsPairs =
    "SELECT pa.value, pb.value FROM edge e JOIN node a ON a.id = e.src AND a.label = 'Person' "
    "JOIN node b ON b.id = e.dst AND b.label = 'Person' "
    "LEFT JOIN property pa ON pa.node_id = e.src AND pa.key = 'name' "
    "LEFT JOIN property pb ON pb.node_id = e.dst AND pb.key = 'name' WHERE e.type = 'KNOWS'";

// Adds the walks of one, two and three hops, each counted on its own. With only the edges A to B
// and B to A, starting at A, there is one walk of one hop and one of two; a third hop would have
// to reuse the first edge, so the total is 2. An unknown name gives 0.
const char* const kSqlKnows1to3Count =
    "WITH a AS (SELECT pn.node_id AS id FROM property pn JOIN node n ON n.id = pn.node_id AND n.label = 'Person' "
    "WHERE pn.key = 'name' AND pn.value = ?1) "
    "SELECT (SELECT count(*) FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS') + "
    "(SELECT count(*) FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id) + "
    "(SELECT count(*) FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id "
    "JOIN edge e3 ON e3.src = e2.dst AND e3.type = 'KNOWS' AND e3.id NOT IN (e1.id, e2.id))";

// UNION ALL keeps one row per walk. With edges A to B, A to C and B to C, starting at A, the rows
// are B and C for one hop and C again for two.
const char* const kSqlKnows1to2Names =
    "WITH a AS (SELECT pn.node_id AS id FROM property pn JOIN node n ON n.id = pn.node_id AND n.label = 'Person' "
    "WHERE pn.key = 'name' AND pn.value = ?1) "
    "SELECT pb.value FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "LEFT JOIN property pb ON pb.node_id = e1.dst AND pb.key = 'name' "
    "UNION ALL SELECT pb.value FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id "
    "LEFT JOIN property pb ON pb.node_id = e2.dst AND pb.key = 'name'";

// Reachability within three hops is the same over walks and over walks that
// use each relationship once (a walk that uses one twice has a shorter one
// to the same end).
const char* const kSqlKnows1to3DistinctNames =
    "WITH a AS (SELECT pn.node_id AS id FROM property pn JOIN node n ON n.id = pn.node_id AND n.label = 'Person' "
    "WHERE pn.key = 'name' AND pn.value = ?1) "
    "SELECT DISTINCT p.value FROM ("
    "SELECT e1.dst AS id FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "UNION SELECT e2.dst FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' "
    "UNION SELECT e3.dst FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' JOIN edge e3 ON e3.src = e2.dst AND e3.type = 'KNOWS') t "
    // The ends first: SQLite would rather read every name in order through
    // the value index and probe the ends.
    "CROSS JOIN property p ON p.node_id = t.id AND p.key = 'name' ORDER BY p.value";

// The leading 1 or 2 is the number of hops. On the edges A to B, A to C and B to C, A gives 1|B,
// 1|C and 2|C.
const char* const kSqlKnows1to2LengthNames =
    "WITH a AS (SELECT pn.node_id AS id FROM property pn JOIN node n ON n.id = pn.node_id AND n.label = 'Person' "
    "WHERE pn.key = 'name' AND pn.value = ?1) "
    "SELECT 1, pb.value FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "LEFT JOIN property pb ON pb.node_id = e1.dst AND pb.key = 'name' "
    "UNION ALL SELECT 2, pb.value FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id "
    "LEFT JOIN property pb ON pb.node_id = e2.dst AND pb.key = 'name'";

// A node or relationship as a JSON object of its id, labels or ends and
// type, and properties.
#define BENCH_NODE_JSON(x)                                                                                  \
  "json_object('identity', " x ", 'labels', json_array((SELECT label FROM node WHERE id = " x ")), "        \
  "'properties', (SELECT json_group_object(key, value) FROM property WHERE node_id = " x "))"
// `e` is a string literal holding a table alias, pasted between its neighbours: "e1" gives e1.id,
// e1.src and so on. The edge table has no properties, so the object is always empty, and json()
// makes it a nested object rather than a quoted string.
#define BENCH_REL_JSON(e) \
  "json_object('identity', " e ".id, 'start', " e ".src, 'end', " e ".dst, 'type', " e ".type, 'properties', json('{}'))"

// Each array alternates nodes and relationships in walk order: three elements for one hop, five
// for two.
const char* const kSqlKnows1to2Paths =
    "WITH a AS (SELECT pn.node_id AS id FROM property pn JOIN node n ON n.id = pn.node_id AND n.label = 'Person' "
    "WHERE pn.key = 'name' AND pn.value = ?1) "
    "SELECT json_array(" BENCH_NODE_JSON("a.id") ", " BENCH_REL_JSON("e1") ", " BENCH_NODE_JSON("e1.dst") ") "
    "FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "UNION ALL SELECT json_array(" BENCH_NODE_JSON("a.id") ", " BENCH_REL_JSON("e1") ", " BENCH_NODE_JSON("e1.dst") ", "
    BENCH_REL_JSON("e2") ", " BENCH_NODE_JSON("e2.dst") ") "
    "FROM a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id";

// One row per walk, not per person: a start with four such walks gives its age four times. Only
// the start has to be a person, and a start without an age gives null.
const char* const kSqlUnanchoredTwoHopAges =
    "SELECT p.value FROM node a JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id "
    "LEFT JOIN property p ON p.node_id = a.id AND p.key = 'age' WHERE a.label = 'Person'";

// The same walks from the youngest starts: the age index read in order,
// stopping at the tenth walk.
const char* const kSqlUnanchoredTwoHopAgesFirst10 =
    "SELECT p.value FROM property p JOIN node a ON a.id = p.node_id AND a.label = 'Person' "
    "JOIN edge e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
    "JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'KNOWS' AND e2.id <> e1.id "
    "WHERE p.key = 'age' ORDER BY p.value LIMIT 10";

// Walks of one and two hops either way: every relationship both ways (a
// self-loop once), and per node degree * (degree - 1), the degrees counted
// through the two relationship indexes.
const char* const kSqlDegreeCount =
    "SELECT (SELECT 2 * count(*) - count(CASE WHEN src = dst THEN 1 END) FROM edge) + "
    "(SELECT COALESCE(SUM(d * (d - 1)), 0) FROM (SELECT (SELECT count(*) FROM edge WHERE src = n.id) + "
    "(SELECT count(*) FROM edge WHERE dst = n.id AND src <> dst) AS d FROM node n))";

// The edge has to run from ?1 to ?2; one in the other direction gives no row, and parallel edges
// give a row each.
const char* const kSqlKnowsBetween =
    "SELECT pa.value, pb.value FROM property pa JOIN node a ON a.id = pa.node_id AND a.label = 'Person' "
    "JOIN property pb ON pb.key = 'name' AND pb.value = ?2 "
    "JOIN node b ON b.id = pb.node_id AND b.label = 'Person' "
    "JOIN edge e ON e.src = pa.node_id AND e.type = 'KNOWS' AND e.dst = pb.node_id "
    "WHERE pa.key = 'name' AND pa.value = ?1";

// The same query as kSqlPointLookup with a literal in place of ?1; the two have to be changed
// together to stay the same workload. The name goes through quoted(), so a quote inside it does
// not end the literal.
std::string sql_point_lookup_text(const std::string& name) {
  return "SELECT pa.value FROM property pn JOIN node n ON n.id = pn.node_id AND n.label = 'Person' "
         "LEFT JOIN property pa ON pa.node_id = pn.node_id AND pa.key = 'age' "
         "WHERE pn.key = 'name' AND pn.value = " +
         quoted(name);
}

}  // namespace dalq_bench
