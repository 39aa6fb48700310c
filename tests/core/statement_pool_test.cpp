// Pooled result statements: reuse, exclusive lending, eviction, schema
// changes between uses, and the pool outliving or closing before its tables.
#include <gtest/gtest.h>

#include "core/result_table.h"
#include "core/statement_pool.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::open_memory;

namespace {

// The table is local to this function, so its statement is back in the pool by the time the caller
// looks at idle_count. A failed prepare or read is recorded as a test failure and yields no rows,
// which lets the caller's comparison still run.
std::vector<std::vector<std::string>> read_all(sqlite3* db, const std::string& sql,
                                               const std::shared_ptr<StatementPool>& pool) {
  auto t = prepare_result_table(db, sql, {}, std::nullopt, pool);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  if (!t.ok()) return {};
  auto rows = collect_table_rows(*t);
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? rows->rows : std::vector<std::vector<std::string>>{};
}

TEST(StatementPool, ReusesAStatementAndLendsItToOneTableAtATime) {
  auto db = open_memory();
  auto pool = std::make_shared<StatementPool>();
  const std::string sql = "SELECT 1 AS one";
  // Kept only as an address to compare with while the first table is still open; it owns nothing.
  sqlite3_stmt* first = nullptr;
  {
    auto t = prepare_result_table(db->conn(), sql, {}, std::nullopt, pool);
    ASSERT_TRUE(t.ok());
    first = t->stmt.get();
    // The same text while the first table is open gets its own statement.
    auto u = prepare_result_table(db->conn(), sql, {}, std::nullopt, pool);
    ASSERT_TRUE(u.ok());
    EXPECT_NE(u->stmt.get(), first);
    EXPECT_EQ(collect_table_rows(*t)->rows, collect_table_rows(*u)->rows);
  }
  // Both tables closed at the end of the scope, so two statements of the same text lie idle. The
  // next prepare borrows one of them, which leaves 1.
  EXPECT_EQ(pool->idle_count(), 2u);
  auto again = prepare_result_table(db->conn(), sql, {}, std::nullopt, pool);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(again->column_names, std::vector<std::string>{"one"});
  EXPECT_EQ(collect_table_rows(*again)->rows, (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(StatementPool, KeepsAtMostItsCapacity) {
  auto db = open_memory();
  auto pool = std::make_shared<StatementPool>(2);
  // The five texts differ, so none can reuse another's statement. Each table closes before the
  // next opens, and of the five statements that come back two stay.
  for (int i = 0; i < 5; ++i) read_all(db->conn(), "SELECT " + std::to_string(i), pool);
  EXPECT_EQ(pool->idle_count(), 2u);
  EXPECT_EQ(read_all(db->conn(), "SELECT 4", pool), (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST(StatementPool, APooledStatementSeesSchemaAndDataChanges) {
  auto db = open_memory();
  auto pool = std::make_shared<StatementPool>();
  exec_ok(db->conn(), "CREATE TEMP TABLE t(a); INSERT INTO t VALUES (1)");
  const std::string sql = "SELECT a FROM t ORDER BY a";
  EXPECT_EQ(read_all(db->conn(), sql, pool).size(), 1u);
  // Dropped and made again with the same name, as temporary tables are.
  exec_ok(db->conn(), "DROP TABLE t; CREATE TEMP TABLE t(b, a); INSERT INTO t VALUES (0, 2), (0, 3)");
  // Column a has moved from first to second place. A statement that still read the old position
  // would give 0 and 0 instead of 2 and 3.
  EXPECT_EQ(read_all(db->conn(), sql, pool), (std::vector<std::vector<std::string>>{{"2"}, {"3"}}));
  // Gone: the error is the table's, not a crash or stale rows.
  exec_ok(db->conn(), "DROP TABLE t");
  auto t = prepare_result_table(db->conn(), sql, {}, std::nullopt, pool);
  // Either call may report the missing table: SQLite can notice a schema change as late as the
  // first step of a statement prepared earlier.
  if (t.ok()) {
    EXPECT_FALSE(collect_table_rows(*t).ok());
  }
}

TEST(StatementPool, AClosedPoolFinalizesWhatComesBack) {
  auto db = open_memory();
  auto pool = std::make_shared<StatementPool>();
  auto t = prepare_result_table(db->conn(), "SELECT 7", {}, std::nullopt, pool);
  ASSERT_TRUE(t.ok());
  // Leaves one idle statement, so that close() has something to empty while the statement of
  // SELECT 7 is still lent out.
  read_all(db->conn(), "SELECT 8", pool);
  pool->close();
  EXPECT_EQ(pool->idle_count(), 0u);
  { ResultTable gone = std::move(t).value(); }
  // The table was destroyed after close(), and the count stays 0 because the pool no longer keeps
  // what is returned.
  EXPECT_EQ(pool->idle_count(), 0u);
}

}  // namespace
