// Every registration has its body, and every kind of open (file, read-only,
// in-memory) registers the whole set.
#include <gtest/gtest.h>

#include <string>

#include "core/backends/default/functions/registry.h"
#include "core_fixtures.h"

using namespace dalq;

namespace {

std::string one_value(sqlite3* db, const std::string& sql) {
  auto rows = core_test::rows_of(db, sql);
  return rows.empty() ? "<none>" : rows[0];
}

TEST(FunctionRegistration, EveryRegistrationHasABody) {
  for (const auto& r : sql_function_table()) EXPECT_TRUE(r.has_body()) << r.name << "/" << r.arg_count;
}

TEST(FunctionRegistration, FileReadOnlyAndMemoryOpensRegisterTheSet) {
  const core_test::ScratchDb scratch("functions_registration");
  const std::string& path = scratch.path();
  {
    // This handle ends with its block, before the same path is opened read-only below, while
    // scratch outlives both.
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(one_value((*db)->conn(), "SELECT dalq_cypher_plus(1, 2)"), "3");
  }
  {
    auto db = open_database_readonly(path);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(one_value((*db)->conn(), "SELECT dalq_cypher_size('abc')"), "3");
    // Covers an aggregate as well: collecting the single value 1 gives a list blob, the 0x03 tag
    // followed by the text [1], whose bytes are 5B 31 5D.
    EXPECT_EQ(one_value((*db)->conn(), "SELECT hex(dalq_cypher_collect(x)) FROM (SELECT 1 x)"), "035B315D");
  }
  auto mem = core_test::open_memory();
  EXPECT_EQ(one_value(mem->conn(), "SELECT dalq_cypher_eq(1, 1)"), "1");
}

// The function's error text is the failing statement's message, unchanged.
TEST(FunctionRegistration, ErrorTextIsTheStatementMessage) {
  auto db = core_test::open_memory();
  // Preparing succeeds because the argument type is checked when the function runs, so the error
  // first appears at sqlite3_step.
  auto st = prepare_statement_sql(db->conn(), "SELECT dalq_cypher_sqrt('x')");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(sqlite3_step(st->get()), SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db->conn()), "TypeError: sqrt() argument must be numeric");
  // Matched as a substring, so exec_sql may put other text around the function's message.
  auto batch = exec_sql(db->conn(), "SELECT dalq_cypher_percentile_cont(x, 2) FROM (SELECT 1 x)");
  ASSERT_FALSE(batch.ok());
  EXPECT_NE(batch.error().find("ArgumentError: NumberOutOfRange: percentile must be between 0.0 and 1.0"),
            std::string::npos)
      << batch.error();
}

}  // namespace
