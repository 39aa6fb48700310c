// WHERE of MATCH in staged statements, end to end through the C interface:
// writes happen only for the binding rows whose condition is true (false and
// NULL both drop the row), conditions over several variables, UNWIND values,
// labels and relationship types, and reads that take the staged path.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class Stage5Where : public WriteDb {
 protected:
  // a (age 1, v 1), b (age 2, v 2), c (no age, v 3), d (age 'x', no v), and
  // q, the only Q, (age 5).
  void graph() {
    ASSERT_EQ(run("CREATE (:P {name: 'a', age: 1, v: 1}), (:P {name: 'b', age: 2, v: 2}), (:P {name: 'c', v: 3}), "
                  "(:P {name: 'd', age: 'x'}), (:Q {name: 'q', age: 5})"),
              "");
  }
};
DALQ_WRITE_SUITE(Stage5Where);

TEST_P(Stage5Where, WritesHappenOnlyForRowsThatPass) {
  graph();
  // 'x' > 1 is NULL: d gets nothing, like c whose age is missing.
  EXPECT_EQ(rows("MATCH (a:P) WHERE a.age > 1 CREATE (a)-[:K]->(:Q) RETURN count(*)"), json::parse("[[1]]"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[:K]->(t:Q) RETURN a.name, t.name"), json::parse(R"([["b", null]])"));
  EXPECT_EQ(count("edge"), 1);
  expect_shape_exact("CREATE after a filtering WHERE");

  // Nothing passes: nothing is written, and the count is 0.
  EXPECT_EQ(rows("MATCH (a:P) WHERE a.age > 100 CREATE (a)-[:K]->(:Q) RETURN count(*)"), json::parse("[[0]]"));
  EXPECT_EQ(count("edge"), 1);
}

TEST_P(Stage5Where, NullConditionsDropTheRow) {
  graph();
  struct Case {
    const char* where;
    const char* names;
  };
  const Case cases[] = {
      {"NOT (a.age > 1)", R"([["a"]])"},
      {"a.age > 1 OR a.nope = 1", R"([["b"]])"},
      {"a.age <> 1", R"([["b"], ["d"]])"},
      {"a.age IS NULL", R"([["c"]])"},
      {"a.name < 'c'", R"([["a"], ["b"]])"},
      {"a.age + 1 = 3 OR a.v = 1", R"([["a"], ["b"]])"},
  };
  for (const auto& c : cases) {
    const std::string mark = std::string("M") + std::to_string(&c - cases);
    ASSERT_EQ(run(std::string("MATCH (a:P) WHERE ") + c.where + " CREATE (a)-[:" + mark + "]->(a)"), "") << c.where;
    EXPECT_EQ(sorted_rows("MATCH (a)-[:" + mark + "]->(a) RETURN a.name"), json::parse(c.names)) << c.where;
  }
}

TEST_P(Stage5Where, UnwindValuesAndTwoVariables) {
  graph();
  EXPECT_EQ(sorted_rows("UNWIND [1, 2, 3] AS x MATCH (n:P) WHERE n.v = x OR n.v IS NULL RETURN x, n.name"),
            json::parse(R"([[1, "a"], [1, "d"], [2, "b"], [2, "d"], [3, "c"], [3, "d"]])"));
  EXPECT_EQ(rows("UNWIND [1, 2, 3] AS x MATCH (n:P) WHERE n.v = x OR n.v IS NULL CREATE (n)-[:U {x: x}]->(n) "
                 "RETURN count(*)"),
            json::parse("[[6]]"));
  EXPECT_EQ(sorted_rows("MATCH (n)-[u:U]->(n) RETURN n.name, u.x"),
            json::parse(R"([["a", 1], ["b", 2], ["c", 3], ["d", 1], ["d", 2], ["d", 3]])"));

  ASSERT_EQ(run("MATCH (a:P), (b:P) WHERE a.v < b.v CREATE (a)-[:L]->(b)"), "");
  EXPECT_EQ(sorted_rows("MATCH (x)-[:L]->(y) RETURN x.name, y.name"),
            json::parse(R"([["a", "b"], ["a", "c"], ["b", "c"]])"));
  expect_shape_exact("relationships between two filtered variables");
}

TEST_P(Stage5Where, LabelsAndRelationshipTypes) {
  graph();
  ASSERT_EQ(run("MATCH (n) WHERE n:Q OR n.name = 'a' CREATE (n)-[:HIT]->(n)"), "");
  EXPECT_EQ(sorted_rows("MATCH (n)-[:HIT]->(n) RETURN n.name"), json::parse(R"([["a"], ["q"]])"));
  ASSERT_EQ(run("MATCH (n) WHERE NOT n:P CREATE (n)-[:NOTP]->(n)"), "");
  EXPECT_EQ(sorted_rows("MATCH (n)-[:NOTP]->(n) RETURN n.name"), json::parse(R"([["q"]])"));

  ASSERT_EQ(run("MATCH (a {name: 'a'}), (b {name: 'b'}), (q:Q) CREATE (a)-[:K {w: 1}]->(b), (b)-[:L {w: 2}]->(q), "
                "(q)-[:K {w: 3}]->(a)"),
            "");
  ASSERT_EQ(run("MATCH (x)-[r]->(y) WHERE type(r) = 'K' AND r.w > 1 CREATE (y)-[:TAGGED]->(y)"), "");
  EXPECT_EQ(sorted_rows("MATCH (n)-[:TAGGED]->(n) RETURN n.name"), json::parse(R"([["a"]])"));
  // TAGGED a->a passes by its type, the self-loops on q by its label.
  ASSERT_EQ(run("MATCH (x)-[r]->(y) WHERE (type(r) <> 'K' AND type(r) <> 'HIT' AND type(r) <> 'NOTP') OR y:Q "
                "CREATE (x)-[:SEEN {w: r.w}]->(y)"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (x)-[s:SEEN]->(y) RETURN x.name, s.w, y.name"),
            json::parse(R"([["a", null, "a"], ["b", 2, "q"], ["q", null, "q"], ["q", null, "q"]])"));
  expect_shape_exact("relationships created after type and label tests");
}

}  // namespace
}  // namespace capi_test
