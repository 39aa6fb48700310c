// SKIP and LIMIT expressions and boolean row-value conditions, end to end
// through the C interface.
#include <gtest/gtest.h>

#include "capi/read_match_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class RowExprCapi : public ReadMatchGraph {};

TEST_F(RowExprCapi, SkipAndLimitTakeComputedConstants) {
  struct Case {
    const char* tail;
    json want;
  };
  // With names in order Ann, Bob, Carl, Dora, Eve, the first tail folds to SKIP 1 LIMIT 2 and
  // keeps Bob and Carl. The last folds to SKIP 3 LIMIT 1 and keeps Dora.
  const Case cases[] = {
      {"SKIP 1+0 LIMIT toInteger('2')", json::array({json::array({"Bob"}), json::array({"Carl"})})},
      {"LIMIT ifnull(null, 1)", json::array({json::array({"Ann"})})},
      {"SKIP size([1, 2, 3]) LIMIT abs(-1)", json::array({json::array({"Dora"})})},
  };
  for (const auto& c : cases) {
    // ORDER BY comes before the tail because a window over unordered rows would have no fixed
    // answer.
    const std::string q = std::string("MATCH (p:Person) RETURN p.name ORDER BY p.name ") + c.tail;
    EXPECT_EQ(rows(q), c.want) << q;
    // The same window over a row source that goes through the staged blocks.
    const std::string u =
        std::string("UNWIND ['Ann', 'Bob', 'Carl', 'Dora', 'Eve'] AS name RETURN name ORDER BY name ") + c.tail;
    EXPECT_EQ(rows(u), c.want) << u;
  }
}

TEST_F(RowExprCapi, SkipAndLimitRefuseVariables) {
  // The last query names no variable, but its constant is text rather than a number, so it must
  // fail too. The loop asks only for some error; the exact wording is pinned below for p.age
  // alone.
  for (const char* q : {"MATCH (p:Person) RETURN p.name LIMIT p.age",
                        "UNWIND [1, 2] AS x RETURN x SKIP x",
                        "MATCH (p:Person) RETURN p.name LIMIT toUpper('a')"}) {
    QueryResult r = query(q);
    EXPECT_NE(r.error, "") << q;
  }
  EXPECT_EQ(query("MATCH (p:Person) RETURN p.name LIMIT p.age").error,
            "Invalid query: SKIP/LIMIT expression must not depend on variables");
}

// SQLite would read a negative LIMIT as no limit and a negative OFFSET as 0.
TEST_F(RowExprCapi, NegativeConstantSkipOrLimitIsRefused) {
  struct Case {
    const char* q;
    const char* error;
  };
  // The message quotes the computed value, not the source text: 0 - 2 is reported as -2.
  const Case cases[] = {
      {"MATCH (p:Person) RETURN p.name LIMIT -1", "Invalid query: SKIP/LIMIT expression must be a non-negative integer, got -1"},
      {"MATCH (p:Person) RETURN p.name SKIP 0 - 2", "Invalid query: SKIP/LIMIT expression must be a non-negative integer, got -2"},
      {"UNWIND [1, 2, 3] AS x RETURN x LIMIT -1", "Invalid query: SKIP/LIMIT expression must be a non-negative integer, got -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.q).error, c.error) << c.q;
  // Zero is the smallest accepted value and gives an empty result, not an error.
  EXPECT_EQ(rows("UNWIND [1, 2, 3] AS x RETURN x LIMIT 0"), json::array());
}

TEST_F(RowExprCapi, BarePropertyOfARowValueIsABooleanCondition) {
  const std::string src = "UNWIND [{b: true}, {b: false}, {b: null}] AS r MATCH (p:Person {name: 'Ann'}) ";
  EXPECT_EQ(rows(src + "WHERE r.b RETURN r.b"), json::array({json::array({true})}));
  // NOT null is still null, so the null row is dropped here as well as above, and only the false
  // row passes.
  EXPECT_EQ(rows(src + "WHERE NOT r.b RETURN r.b"), json::array({json::array({false})}));
  // The double negation must give back true for the first row, also when joined by AND to a
  // condition on the matched node.
  EXPECT_EQ(rows(src + "WHERE NOT NOT r.b AND p.age > 20 RETURN r.b"), json::array({json::array({true})}));
}

}  // namespace
}  // namespace capi_test
