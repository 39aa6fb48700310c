// Aggregates inside larger expressions: under CASE, in the list of a
// comprehension or quantifier, and in sort keys that combine projected names
// with aggregates. Each runs as a plain read and, after a SET, through the
// writing pipeline.
#include "capi/write_fixture.h"

namespace capi_test {
namespace aggregates_in_expressions_test {
namespace {

using nlohmann::json;

struct Case {
  const char* text;  // "{w}" becomes nothing, or a SET before the projection
  json expected;     // rows in result order
};

class AggregatesInExpressions : public WriteDb {
 protected:
  // Three A nodes: v = 1, 2, 2.
  std::string seed_graph() { return run("CREATE (:A {v: 1}), (:A {v: 2}), (:A {v: 2})"); }

  // Runs each case as written and with a write before its projection, so the
  // read road and the writing pipeline answer the same.
  void expect_both_roads(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      for (const char* w : {"", "SET a.seen = true "}) {
        std::string text = c.text;
        text.replace(text.find("{w}"), 3, w);
        SCOPED_TRACE(text);
        EXPECT_EQ(rows(text), c.expected);
      }
    }
  }
};
DALQ_WRITE_SUITE(AggregatesInExpressions);

TEST_P(AggregatesInExpressions, UnderCaseAndComprehensions) {
  ASSERT_EQ(seed_graph(), "");
  const std::vector<Case> cases = {
      {"MATCH (a:A) {w}RETURN CASE WHEN count(*) > 2 THEN 'many' ELSE 'few' END AS c", json::parse(R"([["many"]])")},
      {"MATCH (a:A) {w}RETURN CASE count(*) WHEN 3 THEN 'three' END AS c", json::parse(R"([["three"]])")},
      {"MATCH (a:A) {w}RETURN a.v AS v, CASE WHEN sum(a.v) > 2 THEN 'big' ELSE 'small' END AS c ORDER BY v",
       json::parse(R"([[1,"small"],[2,"big"]])")},
      {"MATCH (a:A) {w}RETURN [x IN collect(a.v) WHERE x > 1 | x * 10] AS l", json::parse(R"([[[20,20]]])")},
      {"MATCH (a:A) {w}RETURN [x IN collect(a.v) | x + count(*)] AS l", json::parse(R"([[[4,5,5]]])")},
      {"MATCH (a:A) {w}RETURN all(x IN collect(a.v) WHERE x > 0) AS al, any(x IN collect(a.v) WHERE x > 1) AS an, "
       "none(x IN collect(a.v) WHERE x > 5) AS no, single(x IN collect(a.v) WHERE x = 1) AS si",
       json::parse(R"([[true,true,true,true]])")},
      {"MATCH (a:A) {w}WITH CASE WHEN count(*) > 2 THEN 'many' END AS c RETURN c", json::parse(R"([["many"]])")},
  };
  expect_both_roads(cases);
}

// A slice or element of an aggregate in the projection that computes it,
// its bounds read aggregates too; per group and over the whole match.
TEST_P(AggregatesInExpressions, SlicesOfAggregates) {
  ASSERT_EQ(seed_graph(), "");
  const std::vector<Case> cases = {
      {"MATCH (a:A) {w}WITH a ORDER BY a.v RETURN collect(a.v)[..2] AS l", json::parse("[[[1,2]]]")},
      {"MATCH (a:A) {w}WITH a ORDER BY a.v RETURN collect(a.v)[1..] AS l, collect(a.v)[-1..] AS m",
       json::parse("[[[2,2],[2]]]")},
      {"MATCH (a:A) {w}WITH a ORDER BY a.v RETURN collect(a.v)[..count(*) - 2] AS l, "
       "size(collect(DISTINCT a.v)[1..]) AS n, collect(a.v)[sum(a.v)..] AS e",
       json::parse("[[[1],1,[]]]")},
      {"MATCH (a:A) {w}RETURN a.v AS v, collect(a.v)[..1] AS l ORDER BY v", json::parse("[[1,[1]],[2,[2]]]")},
      {"MATCH (a:A) {w}WITH a ORDER BY a.v WITH collect(a.v)[1..] AS rest RETURN rest, rest[0]",
       json::parse("[[[2,2],2]]")},
      {"MATCH (a:A) {w}WITH a ORDER BY a.v RETURN [x IN collect(a.v)[..2] | x * 10] AS l, collect(a)[1..][0].v AS w",
       json::parse("[[[10,20],2]]")},
  };
  expect_both_roads(cases);
  EXPECT_EQ(run("MATCH (a:A) WITH a ORDER BY a.v WITH collect(a.v)[..2] AS two CREATE (:Two {v: two})"), "");
  EXPECT_EQ(rows("MATCH (t:Two) RETURN t.v"), json::parse("[[[1,2]]]"));
}

// A sort key that reads an aggregate is computed over the grouped rows: each
// group sorts by its own count. A key of projected names alone is a plain key.
TEST_P(AggregatesInExpressions, SortKeysOverGroups) {
  ASSERT_EQ(seed_graph(), "");
  const std::vector<Case> cases = {
      {"MATCH (a:A) {w}RETURN a.v AS v, sum(a.v) AS s ORDER BY v * count(*) DESC", json::parse(R"([[2,4],[1,1]])")},
      {"MATCH (a:A) {w}RETURN a.v AS v, max(a.v) AS m ORDER BY -(v + count(*))", json::parse(R"([[2,2],[1,1]])")},
      {"MATCH (a:A) {w}RETURN a.v AS v, count(*) AS c ORDER BY v * c DESC", json::parse(R"([[2,2],[1,1]])")},
      {"MATCH (a:A) {w}RETURN a.v AS v, count(*) AS c ORDER BY CASE WHEN c > 1 THEN 0 ELSE 1 END",
       json::parse(R"([[2,2],[1,1]])")},
      {"MATCH (a:A) {w}WITH a.v AS v, count(*) AS c ORDER BY -count(*) LIMIT 1 RETURN v", json::parse(R"([[2]])")},
      // A CASE over a projected name sorts by that name's value.
      {"MATCH (a:A) {w}RETURN a.v AS v ORDER BY CASE WHEN v > 1 THEN v END DESC", json::parse(R"([[1],[2],[2]])")},
      {"MATCH (a:A) {w}RETURN a.v AS v ORDER BY [x IN [v] | -x][0]", json::parse(R"([[2],[2],[1]])")},
      // Two matches crossed: each v stands for three rows per node.
      {"MATCH (a:A), (b:A) {w}RETURN a.v AS v, count(*) AS c ORDER BY -v * count(*)", json::parse(R"([[2,6],[1,3]])")},
      {"UNWIND [1, 2, 2] AS x MATCH (a:A {v: x}) {w}RETURN x AS v, collect(x) AS l ORDER BY -count(*) LIMIT 1",
       json::parse(R"([[2,[2,2,2,2]]])")},
  };
  expect_both_roads(cases);
}

// An aggregate cannot read a comprehension's own variable: it runs over the
// group's rows, not over the list's elements.
TEST_P(AggregatesInExpressions, AggregateOfComprehensionVariableIsRefused) {
  ASSERT_EQ(seed_graph(), "");
  for (const char* text : {"MATCH (a:A) RETURN [y IN [1, 2] | count(y)] AS c",
                           "MATCH (a:A) RETURN any(y IN [1, 2] WHERE sum(y) > 1) AS c"}) {
    SCOPED_TRACE(text);
    const json r = rows(text);
    ASSERT_TRUE(r.is_string()) << r;
    EXPECT_NE(r.get<std::string>().find(
                  "an aggregate function cannot read the variable of a list comprehension or quantifier"),
              std::string::npos)
        << r;
  }
}

// Beside its aggregates, an item reads grouping keys only: properties of a
// grouped node are one value per group; anything else is refused, since it
// would be the value of one arbitrary row of the group.
TEST_P(AggregatesInExpressions, ItemsBesideAggregatesReadGroupingKeys) {
  ASSERT_EQ(seed_graph(), "");
  const std::vector<Case> cases = {
      // a.v is the grouping key itself: two nodes share v = 2.
      {"MATCH (a:A) {w}RETURN a.v AS v, a.v * count(*) AS x ORDER BY v", json::parse(R"([[1,1],[2,4]])")},
      {"MATCH (a:A) {w}WITH a, a.v * count(*) AS x RETURN a.v, x ORDER BY x", json::parse(R"([[1,1],[2,2],[2,2]])")},
      {"MATCH (a:A) {w}WITH a.v AS v, count(*) AS c RETURN v, v * 10 + c AS x ORDER BY v",
       json::parse(R"([[1,11],[2,22]])")},
      {"MATCH (a:A), (b:A) {w}WITH a, a.v * 3 - sum(b.v) AS d RETURN d ORDER BY d", json::parse(R"([[-2],[1],[1]])")},
      {"MATCH (a:A) {w}WITH a, [x IN collect(a.v) | x + a.v] AS l RETURN l ORDER BY l",
       json::parse(R"([[[2]],[[4]],[[4]]])")},
  };
  expect_both_roads(cases);
  for (const char* text : {"MATCH (a:A) RETURN a.v + count(*) AS x",
                           "MATCH (a:A) SET a.seen = true RETURN a.v + count(*) AS x",
                           "MATCH (a:A) WITH a.v AS v, a.seen + count(*) AS x RETURN v, x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rows(text), json("error: Invalid query: undefined variable 'a'"));
  }
}

}  // namespace
}  // namespace aggregates_in_expressions_test
}  // namespace capi_test
