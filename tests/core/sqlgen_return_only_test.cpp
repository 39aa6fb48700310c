// RETURN-only statements: Cypher text through the front end and lowering to
// one SELECT, run on SQLite with the registered functions.
#include <gtest/gtest.h>

#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/return_only.h"
#include "core/engine/lower/function_catalogue.h"
#include "lowering_test_support.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace {

// Takes RETURN-only Cypher text through parsing and lowering to a single SELECT and runs it on
// SQLite. lower() gives the statement for tests that look at its SQL, and run() goes on to execute
// it and flattens the rows into one string. Both use the fixture's catalogue and its database,
// where the SQL functions are registered.
class SqlgenReturnOnly : public ::testing::Test {
 protected:
  Result<ReadSelect, EngineError> lower(const std::string& text) {
    ClauseList cs = lowering_test::parse_clauses(text);
    if (cs.empty()) return make_err(EngineError::internal("no clauses"));
    const auto* r = std::get_if<Clause::Return>(&cs.back().v);
    if (!r) return make_err(EngineError::internal("no RETURN"));
    return lower_return_only_ir(*cat, *r);
  }
  // All rows, cells joined by " | ", rows by "; ".
  std::string run(const std::string& text) {
    auto sel = lower(text);
    // The message becomes the result, so a failed lowering shows up as a readable mismatch in the
    // comparing test.
    if (!sel) return "error: " + sel.error().message;
    std::string out;
    // A query without rows leaves the string empty, which is what the SKIP 1 case expects.
    for (const auto& row : h.rows(sel->sql)) {
      if (!out.empty()) out += "; ";
      for (size_t i = 0; i < row.size(); ++i) out += (i ? " | " : "") + row[i];
    }
    return out;
  }

  std::unique_ptr<lower::FunctionCatalogue> cat = lower::build_function_catalogue();
  sqlgen_test::SqlHarness h;
};

TEST_F(SqlgenReturnOnly, Values) {
  struct Case {
    const char* text;
    const char* rows;
  };
  // With no MATCH there is one implied row, so count(*) is 1, and SKIP 1 removes the only row.
  const Case cases[] = {
      {"RETURN 1 + 2 AS x", "i:3"},
      {"RETURN true AS t", "b:01"},
      {"RETURN 1 = 1 AS t", "b:01"},
      {"RETURN [true, 1, 'a'] AS l", "j:[true,1,\"a\"]"},
      {"RETURN {a: 1, b: [2.0]} AS m", "j:{\"a\":1,\"b\":[2.0]}"},
      {"RETURN [x IN [1, 2, 3] WHERE x > 1 | x * 10] AS l", "j:[20,30]"},
      {"RETURN [x IN null | x] AS l", "NULL"},
      {"RETURN [x IN [[1, 2], [3]] | [y IN x | y + 1]] AS l", "j:[[2,3],[4]]"},
      {"RETURN size('Ann') AS a, size([1, 2]) AS b", "i:3 | i:2"},
      {"RETURN reverse('abc') AS r, head([4, 5]) AS h, last([4, 5]) AS l", "t:cba | i:4 | i:5"},
      {"RETURN 'a' IN ['a'] AS i", "b:01"},
      {"RETURN count(*) AS c", "i:1"},
      {"RETURN 2 AS x, count(*) AS c", "i:2 | i:1"},
      {"RETURN count(*) + 1 AS c", "i:2"},
      {"RETURN 5 AS x SKIP 1", ""},
      {"RETURN 5 AS x LIMIT 1", "i:5"},
      {"RETURN DISTINCT 1 AS x", "i:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.rows) << c.text;
}

// SQLite reads a bare integer in GROUP BY as an output column number. GROUP BY 2 would point at
// count(*) here, so the key is written as (2 + 0), which has the same value but is an expression.
// Signed integers need this too, while 7.5 and names pass unchanged.
TEST_F(SqlgenReturnOnly, GroupingKeysAreNeverColumnPositions) {
  auto sel = lower("RETURN 2 AS x, count(*) AS c");
  ASSERT_TRUE(sel.ok()) << sel.error().message;
  EXPECT_NE(sel->sql.find("GROUP BY (2 + 0)"), std::string::npos) << sel->sql;
  auto plain = lower("RETURN count(*) AS c");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->sql.find("GROUP BY"), std::string::npos);
  EXPECT_EQ(sql_unpositional_term("+7"), "(+7 + 0)");
  EXPECT_EQ(sql_unpositional_term("-7"), "(-7 + 0)");
  EXPECT_EQ(sql_unpositional_term("7.5"), "7.5");
  EXPECT_EQ(sql_unpositional_term("x"), "x");
}

TEST_F(SqlgenReturnOnly, Refusals) {
  // The refusal comes from lowering, before any SQL reaches SQLite.
  EXPECT_FALSE(lower("RETURN percentileDisc(DISTINCT 1, 0.5) AS p").ok());
}

TEST_F(SqlgenReturnOnly, OrderingUsesTheSortKeyOfTheAlias) {
  auto sel = lower("RETURN 1 AS x ORDER BY x DESC");
  ASSERT_TRUE(sel.ok()) << sel.error().message;
  // The alias is quoted and passed through the sort key function, so the order is that of the key
  // and not SQLite's own order of raw values.
  EXPECT_NE(sel->sql.find("ORDER BY dalq_cypher_sort_key(\"x\") DESC"), std::string::npos) << sel->sql;
  EXPECT_EQ(run("RETURN 1 AS x ORDER BY x DESC"), "i:1");
  EXPECT_EQ(sel->column_kinds, std::vector<uint8_t>{0});
}

}  // namespace
}  // namespace dalq
