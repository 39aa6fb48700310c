// Deeply nested expressions in statements that run block by block (WITH,
// UNWIND, CREATE, collect): each operand must be evaluated once in the
// generated SQL, or the text grows with every level until SQLite's parser
// gives up ("parser stack overflow").
#include "capi/write_fixture.h"

namespace capi_test {
namespace staged_nesting_test {
namespace {

using nlohmann::json;

// Nested expressions written as property values of a CREATE.
const char* const kNestedWrite =
    "UNWIND [1.2] AS x CREATE (:Q {c: ceil(ceil(ceil(ceil(ceil(ceil(x + 0.1) + 0.1) + 0.1) + 0.1) + 0.1) + 0.1), "
    "s: size(toString(size(toString(size(toString(x + 1)))))), "
    "t: toLower(trim(toLower(trim(toLower(trim(toLower(trim('  AbC  '))))))))})";

// Statements this file expects the engine to refuse for now, each with its
// whole error text; any other refusal fails its case.
const Refusals kRefused = {};

class StagedNesting : public WriteDb {};
DALQ_WRITE_SUITE(StagedNesting);

TEST_P(StagedNesting, NestedExpressionsAfterWith) {
  struct Case {
    const char* text;
    json expected;
  };
  const Case cases[] = {
      {"UNWIND [[1, 2], [3, 100]] AS l WITH l RETURN none(x IN l WHERE size(toString(x)) = 3)",
       json::parse(R"([[true],[false]])")},
      // Four quantifiers deep over a carried list.
      {"WITH [[[[1]]], [[[2, 3]]]] AS l "
       "RETURN any(a IN l WHERE all(b IN a WHERE any(c IN b WHERE none(d IN c WHERE d > 2))))",
       json::parse(R"([[true]])")},
      {"UNWIND [[[1]], [[3]]] AS l WITH l RETURN all(a IN l WHERE none(b IN a WHERE b > 2))",
       json::parse(R"([[true],[false]])")},
      // Nested comprehensions and sizes of them.
      {"WITH [1, 2, 3] AS l RETURN size([x IN [y IN [z IN l WHERE z > 1 | z * 2] WHERE y < 6 | y + 1] WHERE x > 0])",
       json::parse(R"([[1]])")},
      // Nested calls that each read their operand several times.
      {"WITH 1.2 AS x RETURN ceil(ceil(ceil(ceil(ceil(x + 0.1) + 0.1) + 0.1) + 0.1) + 0.1)",
       json::parse(R"([[6.0]])")},
      {"WITH 'AbC' AS s RETURN toLower(trim(toLower(trim(toLower(trim(toLower(trim(toLower(s)))))))))",
       json::parse(R"([["abc"]])")},
      {"WITH [[1, [2, [3, [4]]]]] AS l RETURN l[0][1][1][1][0], size(l[0][1][1])",
       json::parse(R"([[4, 2]])")},
      {"UNWIND [true, false, null] AS a WITH a "
       "RETURN ((a AND true) OR (a XOR false)) AND NOT (a AND (a OR (a AND (a OR false))))",
       json::parse(R"([[false],[false],[null]])")},
      // Comparisons of arithmetic inside comprehensions, as grouping keys.
      {"UNWIND [[1, 2, 3], [2], [4, 6]] AS l WITH (size([x IN l WHERE x % 2 = 0 | x]) = 1) AS one, count(*) AS c "
       "RETURN one, c ORDER BY one",
       json::parse(R"([[false, 1], [true, 2]])")},
      {"UNWIND [[1, 2, 3], [2], [4, 6]] AS l "
       "WITH single(x IN l WHERE x % 2 = 0) = (size([x IN l WHERE x % 2 = 0 | x]) = 1) AS same, count(*) AS c "
       "RETURN same, c",
       json::parse(R"([[true, 3]])")},
      {"UNWIND [[1, 2, 3], [5]] AS l WITH any(x IN l WHERE x * 2 - 1 >= 5) = (NOT none(x IN l WHERE x * 2 - 1 >= 5)) "
       "AS same, count(*) AS c RETURN same, c",
       json::parse(R"([[true, 2]])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json r = rows(c.text);
    if (refused(kRefused, c.text, r)) continue;
    EXPECT_EQ(r, c.expected);
  }
}

// A carried node read back through nested list accesses keeps its value.
TEST_P(StagedNesting, NestedEntityValues) {
  const std::string setup = run("CREATE (:P {name: 'a', n: 1})");
  ASSERT_EQ(setup, "");
  const json r = rows(
      "MATCH (p:P) WITH collect(p) AS ps WITH [[[ps]]] AS l "
      "RETURN l[0][0][0][0].name, size([q IN l[0][0][0] WHERE q.n = 1])");
  EXPECT_EQ(r, json::parse(R"([["a", 1]])"));
}

TEST_P(StagedNesting, NestedWrittenValues) {
  const std::string setup = run(kNestedWrite);
  if (refused(kRefused, kNestedWrite, setup)) return;
  ASSERT_EQ(setup, "");
  EXPECT_EQ(rows("MATCH (q:Q) RETURN q.c, q.s, q.t"), json::parse(R"([[7.0, 1, "abc"]])"));
}

}  // namespace
}  // namespace staged_nesting_test
}  // namespace capi_test
