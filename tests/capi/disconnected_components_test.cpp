// MATCH patterns that fall apart into parts sharing no variable: the parts are
// crossed, the WHERE that relates them compares with the query language's
// rules (a text never equals a number, null compares as null), and an
// equality between a property of one part and one of another is answered by
// a probe of the property index per row, on reads, before WITH and before
// writes alike.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class DisconnectedComponents : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    // x and y hold integers, floats, texts, lists and nothing.
    ASSERT_EQ(run("CREATE (:A {n: 'a1', x: 1}), (:A {n: 'a2', x: 2}), (:A {n: 'a3', x: '1'}), (:A {n: 'a4'}), "
                  "(:A {n: 'a5', x: 'p'}), (:A {n: 'a6', x: [1, 2]}), (:A {n: 'a7', x: 2.5}), "
                  "(:B {n: 'b1', y: 1}), (:B {n: 'b2', y: 2.0}), (:B {n: 'b3', y: '2'}), (:B {n: 'b4'}), "
                  "(:B {n: 'b5', y: 'p1'}), (:B {n: 'b6', y: [1.0, 2.0]}), (:B {n: 'b7', y: 3.5}), "
                  "(:C {n: 'c1'}), (:C {n: 'c2'})"),
              "");
  }

};

TEST_P(DisconnectedComponents, PartsAreCrossed) {
  EXPECT_EQ(rows("MATCH (a:A), (b:B) RETURN count(*) AS c"), json::parse("[[49]]"));
  EXPECT_EQ(rows("MATCH (a:A), (b:B), (c:C) RETURN count(*) AS c"), json::parse("[[98]]"));
  // Rows come in the order of the first part, then the second.
  EXPECT_EQ(rows("MATCH (c:C), (b:B {y: 1}) RETURN c.n, b.n"), json::parse(R"([["c1","b1"],["c2","b1"]])"));
  // A part with its own conditions, crossed with one without.
  EXPECT_EQ(rows("MATCH (a:A {x: 2}), (c:C) WHERE c.n <> 'c1' RETURN a.n, c.n"), json::parse(R"([["a2","c2"]])"));
  // A part that matches nothing leaves no rows.
  EXPECT_EQ(rows("MATCH (a:A), (z:Nowhere) RETURN count(*) AS c"), json::parse("[[0]]"));
}

// Comparisons between parts follow the query language, whether or not the
// probe serves them.
TEST_P(DisconnectedComponents, ComparisonsBetweenParts) {
  struct Case {
    const char* where;
    const char* pairs;
  };
  const std::vector<Case> cases = {
      // 1 = 1 and 2 = 2.0; the text '1' is not the number 1; a missing
      // property is null and equals nothing; lists compare by elements.
      {"a.x = b.y", R"([["a1","b1"],["a2","b2"],["a6","b6"]])"},
      {"b.y = a.x", R"([["a1","b1"],["a2","b2"],["a6","b6"]])"},
      {"b.y = a.x + 1", R"([["a1","b2"],["a5","b5"],["a7","b7"]])"},
      // A text plus a number concatenates: 'p' + 1 is 'p1'.
      {"b.y = a.x + 1 AND a.n = 'a5'", R"([["a5","b5"]])"},
      {"b.y IN [a.x, a.x + 1] AND a.n <> 'a5' AND a.n <> 'a6'", R"([["a1","b1"],["a1","b2"],["a2","b2"],["a7","b7"]])"},
      {"(b.y = a.x OR b.y = a.x + 1) AND a.n <> 'a5' AND a.n <> 'a6'",
       R"([["a1","b1"],["a1","b2"],["a2","b2"],["a7","b7"]])"},
      // An alternative that does not tie the two parts keeps every row it
      // holds for.
      {"b.y = a.x OR (b.n = 'b4' AND a.n = 'a4')", R"([["a1","b1"],["a2","b2"],["a4","b4"],["a6","b6"]])"},
      {"NOT a.x <> b.y", R"([["a1","b1"],["a2","b2"],["a6","b6"]])"},
      {"a.x = b.y AND b.n = 'b2'", R"([["a2","b2"]])"},
      // Ordered comparisons stay within one kind of value: '1' < '2' as
      // texts, 1 < 2.0 as numbers, never a text against a number.
      {"a.x < b.y AND a.n IN ['a1', 'a3']", R"([["a1","b2"],["a1","b7"],["a3","b3"],["a3","b5"]])"},
      {"a.x >= b.y AND b.n = 'b1'", R"([["a1","b1"],["a2","b1"],["a7","b1"]])"},
  };
  for (const auto& c : cases) {
    const std::string q = std::string("MATCH (a:A), (b:B) WHERE ") + c.where + " RETURN a.n, b.n";
    EXPECT_EQ(sorted_rows(q), json::parse(c.pairs)) << q;
  }
}

TEST_P(DisconnectedComponents, CorrelatedPartsThroughWithAndSeeds) {
  EXPECT_EQ(rows("MATCH (a:A), (b:B) WHERE a.x = b.y WITH a, b RETURN a.n, b.n ORDER BY a.n"),
            json::parse(R"([["a1","b1"],["a2","b2"],["a6","b6"]])"));
  // The bound side comes from the previous block's rows.
  EXPECT_EQ(rows("MATCH (a:A) WITH a MATCH (b:B) WHERE b.y = a.x RETURN a.n, b.n ORDER BY a.n"),
            json::parse(R"([["a1","b1"],["a2","b2"],["a6","b6"]])"));
  // A chain of three parts, each probed from the one before.
  EXPECT_EQ(sorted_rows("MATCH (a:A), (b:B), (d:B) WHERE b.y = a.x AND d.y = b.y RETURN a.n, b.n, d.n"),
            json::parse(R"([["a1","b1","b1"],["a2","b2","b2"],["a6","b6","b6"]])"));
  // An UNWIND value picks the first part; the second is probed from it.
  EXPECT_EQ(rows("UNWIND [2, 1] AS i MATCH (a:A), (b:B) WHERE a.x = i AND b.y = a.x RETURN i, a.n, b.n"),
            json::parse(R"([[2,"a2","b2"],[1,"a1","b1"]])"));
  // A part with a relationship, and a part tied to it.
  ASSERT_EQ(run("MATCH (a:A {n: 'a1'}), (c:C {n: 'c1'}) CREATE (a)-[:R]->(c)"), "");
  EXPECT_EQ(rows("MATCH (a:A)-[:R]->(c:C), (b:B) WHERE b.y = a.x RETURN a.n, c.n, b.n"),
            json::parse(R"([["a1","c1","b1"]])"));
}

TEST_P(DisconnectedComponents, WritesOverCorrelatedParts) {
  EXPECT_EQ(rows("MATCH (a:A), (b:B) WHERE a.x = b.y CREATE (a)-[r:SAME]->(b) RETURN a.n, b.n ORDER BY a.n"),
            json::parse(R"([["a1","b1"],["a2","b2"],["a6","b6"]])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[:SAME]->(b) RETURN a.n, b.n"),
            json::parse(R"([["a1","b1"],["a2","b2"],["a6","b6"]])"));
  ASSERT_EQ(run("MATCH (a:A), (b:B) WHERE b.y = a.x + 1 SET b.from = a.n"), "");
  EXPECT_EQ(sorted_rows("MATCH (b:B) WHERE b.from IS NOT NULL RETURN b.n, b.from"),
            json::parse(R"([["b2","a1"],["b5","a5"],["b7","a7"]])"));
  ASSERT_EQ(run("MATCH (a:A), (c:C) WHERE a.x = 2 CREATE (c)-[:SEEN]->(a)"), "");
  EXPECT_EQ(rows("MATCH (:C)-[s:SEEN]->(a) RETURN count(s), a.n"), json::parse(R"([[2,"a2"]])"));
  EXPECT_EQ(rows("MATCH (a:A), (b:B) WHERE a.x = b.y DETACH DELETE b RETURN count(*) AS c"), json::parse("[[3]]"));
  EXPECT_EQ(rows("MATCH (b:B) RETURN count(b)"), json::parse("[[4]]"));
  const auto s = shape("node_scope");
  EXPECT_EQ(s.stored, s.recounted);
}

// The equality is answered per row by a search of the property indexes,
// never by crossing every candidate with every row.
TEST_P(DisconnectedComponents, CorrelatedEqualityProbesTheIndex) {
  for (const char* q : {"MATCH (a:A), (b:B) WHERE a.x = b.y RETURN a.n, b.n",
                        "MATCH (a:A), (b:B) WHERE b.y = a.x + 1 CREATE (a)-[:NEXT]->(b)",
                        "MATCH (a:A) WITH a MATCH (b:B) WHERE b.y = a.x RETURN b.n",
                        "MATCH (a:A), (b:B) WHERE b.y IN [a.x, a.x + 1] RETURN a.n, b.n"}) {
    const std::string plan = explain_text(q);
    EXPECT_NE(plan.find("SEARCH node_property USING COVERING INDEX idx_np_key_num (key_id=? AND value=?)"),
              std::string::npos)
        << q << "\n" << plan;
    EXPECT_NE(plan.find("SEARCH n_corr_vb USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << q << "\n" << plan;
  }
  const std::string plan = explain_text("MATCH (a:A), (b:B) WHERE a.x = b.y RETURN a.n, b.n");
  // Texts are probed in the full text index, which holds the node beside the value.
  EXPECT_NE(plan.find("USING COVERING INDEX idx_np_key_text (key_id=? AND value=?)"), std::string::npos) << plan;
}

// Parts not tied by an equality are read by one SELECT over one common table
// expression per part.
TEST_P(DisconnectedComponents, CrossedReadIsOneSelect) {
  const std::string plan = explain_text("MATCH (a:A), (b:B) WHERE a.x < b.y RETURN a.n, b.n");
  EXPECT_NE(plan.find("FROM cart_0 CROSS JOIN cart_1"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("__binds_"), std::string::npos) << plan;
  EXPECT_NE(explain_text("MATCH (a:A), (b:B), (c:C) RETURN count(*)").find("CROSS JOIN cart_2"), std::string::npos);
}

TEST_P(DisconnectedComponents, CrossedReadProjections) {
  struct Case {
    const char* query;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:A {n: 'a1'}), (c:C) RETURN a.n, c.n ORDER BY c.n", R"([["a1","c1"],["a1","c2"]])"},
      {"MATCH (a:A {n: 'a1'}), (c:C) RETURN a.n, c.n ORDER BY c.n DESC LIMIT 1", R"([["a1","c2"]])"},
      {"MATCH (a:A {n: 'a1'}), (c:C) RETURN c.n ORDER BY c.n SKIP 1", R"([["c2"]])"},
      {"MATCH (a:A), (c:C) RETURN DISTINCT c.n ORDER BY c.n", R"([["c1"],["c2"]])"},
      {"MATCH (a:A), (c:C) RETURN c.n, count(*) AS k ORDER BY c.n", R"([["c1",7],["c2",7]])"},
      {"MATCH (a:A), (c:C) RETURN c.n, count(a) AS k, count(a.x) AS kx ORDER BY c.n", R"([["c1",7,6],["c2",7,6]])"},
      // Aggregates follow the query language: min over mixed kinds, sum over
      // numbers only.
      {"MATCH (a:A), (c:C {n: 'c1'}) WHERE a.n IN ['a1', 'a2', 'a7'] RETURN min(a.x), max(a.x), sum(a.x), avg(a.x)",
       R"([[1,2.5,5.5,1.8333333333333333]])"},
      {"MATCH (a:A), (c:C {n: 'c1'}) WHERE a.n IN ['a1', 'a3'] RETURN min(a.x) AS lo, max(a.x) AS hi",
       R"([["1",1]])"},
      {"MATCH (a:A {n: 'a2'}), (c:C) RETURN collect(c.n) AS cs", R"([[["c1","c2"]]])"},
      // A value computed per row is a grouping key.
      {"MATCH (a:A), (c:C) WHERE a.n IN ['a1', 'a2'] RETURN c.n + '!' AS u, count(*) AS k ORDER BY u",
       R"([["c1!",2],["c2!",2]])"},
      {"MATCH (a:A), (c:C) WHERE a.n = 'a1' RETURN count(*) * 10 AS k", "[[20]]"},
      // Label tests and graph functions are values of the outer SELECT.
      {"MATCH (a:A {n: 'a1'}), (c:C {n: 'c1'}) RETURN a:A AS isA, c:A AS cIsA, labels(c), keys(c), properties(a)",
       R"([[true,false,["C"],["n"],{"n":"a1","x":1}]])"},
      {"MATCH (a:A {n: 'a1'}), (c:C {n: 'c1'}) RETURN id(a) <> id(c) AS different, a.x + 1 AS y, c.n + '!' AS s",
       R"([[true,2,"c1!"]])"},
      {"MATCH (a:A {n: 'a1'}), (c:C {n: 'c1'}) RETURN a, c.n",
       R"([[{"elementId":"1","identity":1,"labels":["A"],"properties":{"n":"a1","x":1}},"c1"]])"},
      // Conditions of the WHERE on one part, on both, with OR and NOT.
      {"MATCH (a:A), (c:C) WHERE a.x = 2 AND c.n = 'c2' RETURN a.n, c.n", R"([["a2","c2"]])"},
      {"MATCH (a:A), (c:C) WHERE (a.x = 2 OR c.n = 'c9') AND NOT c.n = 'c1' RETURN a.n, c.n", R"([["a2","c2"]])"},
      {"MATCH (a:A), (c:C) WHERE a.x > 2 AND c:C RETURN a.n, c.n ORDER BY c.n", R"([["a7","c1"],["a7","c2"]])"},
      {"MATCH (a:A), (c:C) WHERE a.x IS NULL AND c.n STARTS WITH 'c2' RETURN a.n, c.n", R"([["a4","c2"]])"},
      {"MATCH (a:A), (c:C) WHERE a.x IN [1, '1'] AND c.n = 'c1' RETURN a.n ORDER BY a.n", R"([["a1"],["a3"]])"},
      // Anonymous parts only multiply the rows.
      {"MATCH (:A), (c:C) RETURN count(*) AS k", "[[14]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.query), json::parse(c.rows)) << c.query;
}

// Before a write, each part is matched once into its own table and the
// binds rows are their cross product: a part with relationships is not
// matched again for every row of the part before it.
TEST_P(DisconnectedComponents, WritingPartsAreMatchedApart) {
  ASSERT_EQ(run("MATCH (a:A), (b:B) WHERE a.n IN ['a1', 'a2'] AND b.n IN ['b1', 'b2'] CREATE (a)-[:R]->(b)"), "");
  struct Case {
    const char* query;
    const char* rows;
  };
  const std::vector<Case> cases = {
      // Rows in the order of the first part, then of the second.
      {"MATCH (c:C), (a:A)-[:R]->(b:B {n: 'b1'}) CREATE (c)-[:SEES]->(b) RETURN c.n, a.n, b.n",
       R"([["c1","a1","b1"],["c1","a2","b1"],["c2","a1","b1"],["c2","a2","b1"]])"},
      // Relationships of one MATCH stay distinct across its parts; those of
      // two MATCH clauses need not.
      {"MATCH (a)-[r:R]->(b), (x)-[s:R]->(y) CREATE (:Z) RETURN count(*) AS k", "[[12]]"},
      {"MATCH (a)-[r:R]->(b) MATCH (x)-[s:R]->(y) CREATE (:Z) RETURN count(*) AS k", "[[16]]"},
      // A WHERE that ties the parts without an equality filters the product.
      {"MATCH (a:A)-[:R]->(b:B), (d:A) WHERE d.x > a.x SET d.seen = true RETURN a.n, b.n, d.n ORDER BY a.n, b.n, d.n",
       R"([["a1","b1","a2"],["a1","b1","a7"],["a1","b2","a2"],["a1","b2","a7"],["a2","b1","a7"],["a2","b2","a7"]])"},
      // The previous block's rows are a factor of the product.
      {"MATCH (c:C) WITH c MATCH (a:A {x: 1})-[:R]->(b), (d:C {n: 'c2'}) SET d.k = 1 RETURN c.n, b.n, d.n",
       R"([["c1","b1","c2"],["c1","b2","c2"],["c2","b1","c2"],["c2","b2","c2"]])"},
      // A part that matches nothing leaves no rows and writes nothing.
      {"MATCH (c:C), (a:A)-[:R]->(z:Nowhere) CREATE (c)-[:NONE]->(z) RETURN count(*) AS k", "[[0]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.query), json::parse(c.rows)) << c.query;
  EXPECT_EQ(rows("MATCH ()-[s:SEES]->() RETURN count(s)"), json::parse("[[4]]"));
  EXPECT_EQ(rows("MATCH ()-[s:NONE]->() RETURN count(s)"), json::parse("[[0]]"));
  const auto s = shape("edge_scope");
  EXPECT_EQ(s.stored, s.recounted);

  // The statement that fills the binds rows reads only the part tables; the
  // relationship is looked up once, by the part's own fill.
  const std::string plan = explain_text("MATCH (c:C), (a:A)-[:R]->(b:B) CREATE (c)-[:SEES]->(b)");
  const auto product = plan.find("-- Disconnected components");
  ASSERT_NE(product, std::string::npos) << plan;
  const auto plan_lines = plan.find("SQLITE", product);
  const std::string product_plan = plan.substr(plan_lines, plan.find("\n\n", plan_lines) - plan_lines);
  EXPECT_NE(product_plan.find("SCAN c0"), std::string::npos) << product_plan;
  EXPECT_NE(product_plan.find("SCAN c1"), std::string::npos) << product_plan;
  EXPECT_EQ(product_plan.find("SEARCH"), std::string::npos) << product_plan;
  const auto lookup = plan.find("USING COVERING INDEX idx_edge_from_type_to_id");
  EXPECT_LT(lookup, product) << plan;
  EXPECT_EQ(plan.find("USING COVERING INDEX idx_edge_from_type_to_id", lookup + 1), std::string::npos) << plan;
}

INSTANTIATE_TEST_SUITE_P(FastPath, DisconnectedComponents, ::testing::Values("0", nullptr));

}  // namespace
}  // namespace capi_test
