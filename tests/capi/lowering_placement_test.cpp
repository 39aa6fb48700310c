// WHERE conditions that MATCH lowering places on the node and relationship
// records (label tests, equalities with UNWIND values) and the boolean leaves
// of the WHERE builder, end to end through the C interface: the rows must be
// those the conditions ask for, whichever road the lowering took.
#include "capi/read_match_fixture.h"

namespace capi_test {
namespace lowering_placement_test {
namespace {

using nlohmann::json;

struct Case {
  const char* cypher;
  json expected;
};

TEST_F(ReadMatchGraph, LabelTestsInWhere) {
  const std::vector<Case> cases = {
      {"MATCH (n) WHERE n:Person RETURN n.name ORDER BY n.name",
       json::parse(R"([["Ann"],["Bob"],["Carl"],["Dora"],["Eve"]])")},
      {"MATCH (n) WHERE n:Person:Admin RETURN n.name", json::parse(R"([["Carl"]])")},
      {"MATCH (n:Person) WHERE n:Admin AND n.age > 30 RETURN n.name", json::parse(R"([["Carl"]])")},
      {"MATCH (n) WHERE n:Admin OR n:Company RETURN n.name ORDER BY n.name", json::parse(R"([["Acme"],["Carl"]])")},
      {"MATCH (n:Person) WHERE NOT n:Admin AND n.age > 30 RETURN n.name ORDER BY n.name",
       json::parse(R"([["Bob"],["Dora"]])")},
      {"MATCH (n) WHERE n:Nobody RETURN n.name", json::parse("[]")},
      {"MATCH (a)-[:KNOWS]->(b) WHERE b:Admin RETURN a.name", json::parse(R"([["Bob"]])")},
      {"MATCH (a), (b) WHERE a:Admin AND a.age > b.age RETURN b.name ORDER BY b.name",
       json::parse(R"([["Ann"],["Bob"],["Dora"]])")},
      // Next to a condition the direct lowering cannot express (this failed
      // while label tests sent the whole WHERE there).
      {"MATCH (n) WHERE n:Person AND size(n.name) = 3 RETURN n.name ORDER BY n.name",
       json::parse(R"([["Ann"],["Bob"],["Eve"]])")},
      {"MATCH (a)-[:WORKS_AT]->(c) WHERE a:Person AND c:Company AND a.age < size(c.name) * 8 RETURN a.name",
       json::parse(R"([["Ann"]])")},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.cypher), c.expected) << c.cypher;
}

// A bare boolean property holds when it is true; label tests beside it still
// narrow their node.
TEST_F(ReadMatchGraph, BareBooleanLeavesOfWhere) {
  const std::vector<Case> cases = {
      {"MATCH (n) WHERE n:Person AND n.score RETURN n.name", json::parse(R"([["Dora"]])")},
      {"MATCH (n) WHERE n.score OR n:Admin RETURN n.name ORDER BY n.name", json::parse(R"([["Carl"],["Dora"]])")},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE b.score AND a:Person AND r.since > 2015 RETURN a.name", json::parse(R"([["Bob"]])")},
      // A comparison with null holds for no row.
      {"MATCH (n) WHERE n.score AND n.age = null RETURN n.name", json::parse("[]")},
      // XOR: null when a side is (Eve has no age); a label test on a side.
      {"MATCH (n:Person) WHERE n.age > 30 XOR n:Admin RETURN n.name ORDER BY n.name", json::parse(R"([["Bob"],["Dora"]])")},
      {"MATCH (n:Person) WHERE NOT (n.age > 30 XOR n:Admin) RETURN n.name ORDER BY n.name",
       json::parse(R"([["Ann"],["Carl"]])")},
      {"MATCH (n:Person) WHERE n.age > 30 XOR n.name = 'Carl' RETURN n.name ORDER BY n.name",
       json::parse(R"([["Bob"],["Dora"]])")},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.cypher), c.expected) << c.cypher;
}

TEST_F(ReadMatchGraph, EqualitiesWithUnwindValues) {
  const std::vector<Case> cases = {
      {"UNWIND ['Ann'] AS nm MATCH (n:Person) WHERE n.name = nm RETURN n.age", json::parse(R"([[25]])")},
      {"UNWIND ['Carl', 'Zed', 'Ann'] AS nm MATCH (n:Person) WHERE n.name = nm RETURN nm, n.age ORDER BY nm",
       json::parse(R"([["Ann",25],["Carl",40]])")},
      {"UNWIND [{name: 'Bob'}, {name: 'Acme'}] AS row MATCH (n:Person) WHERE row.name = n.name RETURN n.age",
       json::parse(R"([[35]])")},
      {"UNWIND [2010, 2020] AS y MATCH (a)-[r:KNOWS]->(b) WHERE r.since = y RETURN b.name ORDER BY b.name",
       json::parse(R"([["Bob"],["Dora"]])")},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.cypher), c.expected) << c.cypher;
}

// Statements that write run through block lowering: a bare property of an
// UNWIND value is a test against true there, and label tests work beside
// conditions on variables of an earlier block.
TEST_F(ReadMatchGraph, WhereOfWritingStatements) {
  const std::vector<Case> cases = {
      {"UNWIND [{a: true, n: 'Ann'}, {a: false, n: 'Bob'}] AS r MATCH (p:Person) WHERE r.a AND p.name = r.n "
       "CREATE (p)-[:T]->(:Tag) RETURN p.name",
       json::parse(R"([["Ann"]])")},
      {"UNWIND [{a: true, n: 'Ann'}, {a: false, n: 'Bob'}] AS r MATCH (p:Person) WHERE NOT r.a AND p.name = r.n "
       "CREATE (p)-[:T]->(:Tag) RETURN p.name",
       json::parse(R"([["Bob"]])")},
      {"MATCH (p) WHERE p:Admin CREATE (p)-[:T]->(:Tag) RETURN p.name", json::parse(R"([["Carl"]])")},
      {"MATCH (p:Person {name: 'Bob'}) WITH p MATCH (q) WHERE q:Person AND q.age > p.age CREATE (q)-[:T]->(:Tag) "
       "RETURN q.name",
       json::parse(R"([["Carl"]])")},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.cypher), c.expected) << c.cypher;
  EXPECT_EQ(rows("MATCH (p)-[:T]->(:Tag) RETURN p.name ORDER BY p.name"),
            json::parse(R"([["Ann"],["Bob"],["Carl"],["Carl"]])"));
}

}  // namespace
}  // namespace lowering_placement_test
}  // namespace capi_test
