// How the write fast paths find nodes by a key, read from the statements
// SQLite is given: text keys through the key's full-equality index once
// CREATE INDEX made one (never the 12-character prefix index then), and no
// lookup at all for a label that the statement itself added.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/stream.h"
#include "core_fixtures.h"

namespace {

using namespace dalq;
using core_test::int_of;
using core_test::open_memory;

// The SQL of every statement begun while the text runs.
std::vector<std::string> traced_run(Database& db, const std::string& text) {
  std::vector<std::string> sql;
  sqlite3_trace_v2(
      db.conn(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) {
        if (const char* s = sqlite3_sql(static_cast<sqlite3_stmt*>(p)))
          static_cast<std::vector<std::string>*>(ctx)->push_back(s);
        return 0;
      },
      &sql);
  auto r = run_query(db, text, default_exec_options());
  sqlite3_trace_v2(db.conn(), 0, nullptr, nullptr);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return sql;
}

size_t statements_with(const std::vector<std::string>& sql, std::string_view part) {
  size_t n = 0;
  for (const std::string& s : sql) n += s.find(part) != std::string::npos;
  return n;
}

void run_ok(Database& db, const std::string& text) {
  auto r = run_query(db, text, default_exec_options());
  ASSERT_TRUE(r.ok()) << text << ": " << r.error();
}

TEST(BulkWriteLookups, TextKeysGoThroughTheFullEqualityIndex) {
  auto db = open_memory();
  run_ok(*db, "CREATE INDEX FOR (n:Person) ON (n.email)");
  run_ok(*db, "CREATE (:Person {email: 'someone.long@example.org'}), (:Person {email: 'someone.long@example.com'})");
  const char* writes[] = {
      // Existing keys: the run-time probe, then the general batch's lookup.
      ("UNWIND [{e: 'someone.long@example.org', n: 1}, {e: 'new', n: 2}] AS r MERGE (p:Person {email: r.e}) "
       "SET p.n = r.n"),
      "UNWIND [{e: 'someone.long@example.com', v: 1}] AS r MATCH (p:Person {email: r.e}) SET p.v = r.v",
      "MERGE (p:Person {email: 'someone.long@example.com'}) SET p.w = 1",
      "MATCH (p:Person {email: 'someone.long@example.org'}) SET p.w = 2",
      "MERGE (a:Person {email: 'someone.long@example.org'}) MERGE (b:Person {email: 'x'}) MERGE (a)-[:R]->(b)",
  };
  for (const char* text : writes) {
    SCOPED_TRACE(text);
    const std::vector<std::string> sql = traced_run(*db, text);
    EXPECT_GT(statements_with(sql, "idx_np_^person__email_txt_full"), 0u);
    EXPECT_EQ(statements_with(sql, "idx_np_key_txt12"), 0u);
  }
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM node"), 4);
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM edge"), 1);
}

// Rows written in the statement (a list parameter arrives as such) are
// known when it is planned: whether two rows share a key is decided then,
// and nothing probes for it when the statement runs.
TEST(BulkWriteLookups, RepeatedKeysOfLiteralRowsAreKnownWhenPlanned) {
  auto db = open_memory();
  const char* merges[] = {
      "UNWIND [{k: 1, v: 'a'}, {k: 2, v: 'b'}] AS r MERGE (n:A {k: r.k}) SET n.v = r.v",
      "UNWIND [{k: 1, v: 'a'}, {k: 'x', v: 'b'}, {k: 1.0, v: 'c'}] AS r MERGE (n:B {k: r.k}) SET n.v = r.v",
  };
  for (const char* text : merges) {
    SCOPED_TRACE(text);
    EXPECT_EQ(statements_with(traced_run(*db, text), "__dalq_bulk_node_merge_dupcheck"), 0u);
  }
  EXPECT_EQ(core_test::rows_of(db->conn(),
                               "SELECT group_concat(p.value, ',') FROM node AS n JOIN node_property AS p ON p.node_id "
                               "= n.id GROUP BY n.id ORDER BY n.id"),
            (std::vector<std::string>{"1,a", "2,b", "1,c", "x,b"}));
}

TEST(BulkWriteLookups, ALabelTheStatementAddsIsNotLookedUp) {
  auto db = open_memory();
  const std::string lookup = "FROM node_property AS np INDEXED BY";
  const std::string merge = "MERGE (a:Brand {k: 'x'}) SET a.n = 1";
  EXPECT_EQ(statements_with(traced_run(*db, merge), lookup), 0u);
  // Once the label is held, the same text looks its node up and finds it.
  EXPECT_EQ(statements_with(traced_run(*db, merge), lookup), 1u);
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM node"), 1);
  // The second MERGE of a new label finds the node the first one made.
  EXPECT_EQ(statements_with(traced_run(*db, "MERGE (a:Fresh {k: 1}) MERGE (b:Fresh {k: 1}) MERGE (a)-[:R]->(b)"),
                            lookup),
            1u);
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM node"), 2);
  EXPECT_EQ(int_of(db->conn(), "SELECT count(*) FROM edge WHERE from_node = to_node"), 1);
}

}  // namespace
