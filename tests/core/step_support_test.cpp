// Operations shared by the step executor and the streams.
#include <gtest/gtest.h>

#include "core/step_support.h"
#include "core_fixtures.h"

using namespace dalq;
using core_test::exec_ok;
using core_test::int_of;
using core_test::rows_of;

namespace {
// Turns DALQ_DEBUG_SQL on for one scope.
struct DebugSql {
  // The last argument makes setenv replace a value already set. The destructor removes the
  // variable instead of putting an earlier value back, so after the scope it is unset.
  DebugSql() { ::setenv("DALQ_DEBUG_SQL", "1", 1); }
  ~DebugSql() { ::unsetenv("DALQ_DEBUG_SQL"); }
};
}  // namespace

TEST(StepSupport, BatchFailureShowsTheSqlOnlyWhenDebugging) {
  auto db = core_test::open_memory();
  ::unsetenv("DALQ_DEBUG_SQL");
  auto r = execute_sql_batch(db->conn(), "SELECT 1; SELECT nope;");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SQLite execute_batch failed: no such column: nope");
  DebugSql on;
  // The same call in the same process now gives the longer text, so the variable has to be looked
  // up again at each failure and not remembered from the first.
  r = execute_sql_batch(db->conn(), "SELECT 1; SELECT nope;");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "SQLite execute_batch failed: no such column: nope\n--- SQL ---\nSELECT 1; SELECT nope;\n-----------");
}

TEST(StepSupport, LongSqlIsCutOnACharacterBoundary) {
  DebugSql on;
  // The opening text is 15 bytes long, hence the subtraction: 15 + 99985 = 100000. All of the
  // padding is inside a comment.
  std::string sql = "SELECT nope; --" + std::string(100000 - 15, 'x');
  ASSERT_EQ(sql.size(), 100000u);
  const std::string text = sql_batch_failure_text("boom", sql);
  // 32768 bytes of the SQL are kept, while the note gives the size of the whole text.
  EXPECT_EQ(text, "SQLite execute_batch failed: boom\n--- SQL ---\n" + sql.substr(0, 32768) +
                      "\n-- [truncated: 100000 bytes total] --\n-----------");
  // A two-byte character straddling the cut moves the cut back before it.
  std::string wide(32767, 'a');
  // The character takes bytes 32767 and 32768, so a cut after 32768 bytes would keep only its
  // first half. The text kept is 32767 bytes, and the total is 32767 + 2 + 10 = 32779.
  wide += "\xc3\xa9";
  wide += std::string(10, 'b');
  const std::string cut = sql_batch_failure_text("m", wide);
  EXPECT_NE(cut.find(std::string(32767, 'a') + "\n-- [truncated: 32779 bytes total] --"), std::string::npos);
}

TEST(StepSupport, SplitRespectsStringsCommentsAndTriggerBodies) {
  const std::string sql =
      "CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN INSERT INTO y VALUES (1); DELETE FROM z; END;\n"
      "INSERT INTO x VALUES ('a;b', \"c;d\"); -- not; split\n"
      "/* ; */ SELECT 1;;  ";
  const auto parts = split_sql_statements(sql);
  // The empty statement between the two semicolons and the blanks at the end give no part of their
  // own. The semicolons in the trigger body, the quotes and the comments do not split.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN INSERT INTO y VALUES (1); DELETE FROM z; END");
  EXPECT_EQ(parts[1], "INSERT INTO x VALUES ('a;b', \"c;d\")");
  // A comment that follows a statement's semicolon belongs to the next statement, even when it
  // stands on the same line as the one before.
  EXPECT_EQ(parts[2], "-- not; split\n/* ; */ SELECT 1");
  EXPECT_EQ(split_sql_statements("SELECT 'it''s;' ; SELECT 2"),
            (std::vector<std::string>{"SELECT 'it''s;'", "SELECT 2"}));
  // A body statement ending in END (CASE ... END) does not end the trigger.
  EXPECT_EQ(split_sql_statements("CREATE TRIGGER t AFTER INSERT ON x BEGIN\n  UPDATE y SET v = CASE WHEN NEW.a THEN 1 "
                                 "ELSE 0 END;\n  DELETE FROM z;\nEND;\nSELECT 1"),
            (std::vector<std::string>{"CREATE TRIGGER t AFTER INSERT ON x BEGIN\n  UPDATE y SET v = CASE WHEN NEW.a "
                                      "THEN 1 ELSE 0 END;\n  DELETE FROM z;\nEND",
                                      "SELECT 1"}));
}

TEST(StepSupport, FirstKeywordSkipsCommentsAndSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  select 1", "SELECT"},
      {"-- c\n/* d */ insert into", "INSERT"},
      {"-- only a comment", ""},
      {"/* open", ""},
      {"WITH x AS", "WITH"},
      {"(SELECT", ""},
  };
  // The keyword comes back in upper case. It is empty when only comments are left, when a block
  // comment is never closed, and when the first token is not a word, as with the parenthesis.
  for (const auto& [sql, kw] : cases) EXPECT_EQ(first_sql_keyword(sql), kw) << sql;
}

TEST(StepSupport, BindTableSql) {
  // IF NOT EXISTS keeps a table from an earlier use together with its rows, so the DELETE is what
  // makes the table start empty in both cases.
  EXPECT_EQ(create_or_truncate_bind_sql("t", {"a", "b"}),
            "CREATE TEMP TABLE IF NOT EXISTS t (\"a\" INTEGER, \"b\" INTEGER);\nDELETE FROM t;");
  // SQLite has no table without columns, so an empty list gives no SQL at all; the insert below
  // does the same.
  EXPECT_EQ(create_or_truncate_bind_sql("t", {}), std::nullopt);
  // A quote inside a column name stays inside the one identifier.
  EXPECT_EQ(create_or_truncate_bind_sql("t", {"a\"b"}),
            "CREATE TEMP TABLE IF NOT EXISTS t (\"a\"\"b\" INTEGER);\nDELETE FROM t;");
  EXPECT_EQ(insert_select_sql("t", {"a", "b"}, "SELECT 1, 2"), "INSERT INTO t (a, b) SELECT 1, 2");
  EXPECT_EQ(insert_select_sql("t", {}, "SELECT 1"), std::nullopt);
  EXPECT_EQ(sql_text_literal("it's"), "'it''s'");
}

TEST(StepSupport, StandaloneBatchRestoresForeignKeys) {
  auto db = core_test::open_memory();
  sqlite3* c = db->conn();
  // Foreign keys are off inside: a dangling reference is accepted.
  ASSERT_TRUE(run_standalone_batch(c, "INSERT INTO node(label_group_id) VALUES (42);").ok());
  EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM node"), 1);
  // The first statement is valid and would add a second node. The count staying at 1 shows that a
  // failing batch is undone as a whole, and the foreign key setting comes back on this path too.
  auto bad = run_standalone_batch(c, "INSERT INTO node DEFAULT VALUES; SELECT nope;");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM node"), 1);
  EXPECT_TRUE(in_autocommit(c));
  // With the setting off beforehand it must be off afterwards: the batch restores the value it
  // found and does not simply switch foreign keys on.
  exec_ok(c, "PRAGMA foreign_keys = OFF");
  ASSERT_TRUE(run_standalone_batch(c, "SELECT 1;").ok());
  EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 0);
}

TEST(StepSupport, DropTempObjectsDropsPadViewsFirst) {
  auto db = core_test::open_memory();
  sqlite3* c = db->conn();
  exec_ok(c,
          "CREATE TEMP TABLE __binds_1(x); CREATE TEMP VIEW __pad_1 AS SELECT x FROM __binds_1;"
          "CREATE TEMP VIEW v AS SELECT 1; CREATE TEMP TABLE \"we\"\"ird\"(y);");
  // The view __pad_1 reads from __binds_1 and has to go with it, or it would be left naming a
  // table that no longer exists. The list checked below has neither of them.
  ASSERT_TRUE(drop_temp_object(c, "__binds_1").ok());
  ASSERT_TRUE(drop_temp_object(c, "v").ok());
  // A name that does not exist counts as success, so callers may drop without looking first.
  ASSERT_TRUE(drop_temp_object(c, "absent").ok());
  EXPECT_EQ(rows_of(c, "SELECT name FROM sqlite_temp_master"), std::vector<std::string>{"we\"ird"});
  // The names are passed as stored, with a single quote character inside. Quoting them for SQL is
  // left to the drop, which also empties the list so that nothing is dropped twice.
  std::vector<std::string> names{"we\"ird", "absent"};
  drop_stream_temp_objects(c, names);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
}

TEST(StepSupport, ExplainSavepointAndOwnedAbort) {
  auto db = core_test::open_memory();
  sqlite3* c = db->conn();
  exec_ok(c, "BEGIN");
  ASSERT_TRUE(open_explain_savepoint(c, "__dalq_explain_sp_1").ok());
  exec_ok(c, "INSERT INTO node DEFAULT VALUES");
  ASSERT_TRUE(rollback_explain_savepoint(c, "__dalq_explain_sp_1").ok());
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM node"), 0);
  // The flag says whether the caller has a transaction to end. Inside an outer transaction the
  // abort leaves both the flag and the transaction as they are; otherwise it rolls back and clears
  // the flag, as the second call shows.
  bool owns = true;
  abort_owned_transaction(c, owns, /*inside_outer_transaction=*/true);
  EXPECT_TRUE(owns);
  EXPECT_FALSE(in_autocommit(c));
  abort_owned_transaction(c, owns, false);
  EXPECT_FALSE(owns);
  EXPECT_TRUE(in_autocommit(c));
}
