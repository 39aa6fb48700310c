// EXISTS { MATCH ... RETURN ... } through the C interface: the body runs over
// the rows of the enclosing block as a semi-join, correlated on its
// variables; NOT EXISTS keeps the other rows; bodies nest, carry WITH, and
// the block around them may write.
#include "capi/read_match_fixture.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace exists_subquery_test {
namespace {

using nlohmann::json;

// Read cases, and refusals with their errors.
using Case = ReadCase;

class ExistsSubqueryRead : public ReadMatchGraph {};

TEST_F(ExistsSubqueryRead, SemiJoinsOverTheBlockRows) {
  const Case cases[] = {
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:WORKS_AT]->(c) RETURN c } RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"]])"},
      {"MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:WORKS_AT]->(c) RETURN c } RETURN p.name ORDER BY p.name",
       R"([["Carl"],["Dora"],["Eve"]])"},
      // Bob knows two people: he is kept once.
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) RETURN f } RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"],["Carl"]])"},
      // Correlated on two variables, and on a property of the outer row.
      {"MATCH (a:Person), (b:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) RETURN 1 } "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       R"([["Ann","Bob"],["Bob","Carl"],["Bob","Dora"],["Carl","Ann"]])"},
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.age > p.age RETURN f } "
       "RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"]])"},
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) WITH f WHERE f.age > 32 RETURN f } "
       "RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"]])"},
      // Beside other conjuncts, and under NOT beside them.
      {"MATCH (p:Person) WHERE p.age > 30 AND EXISTS { MATCH (p)-[:KNOWS]->(f) RETURN f } RETURN p.name "
       "ORDER BY p.name",
       R"([["Bob"],["Carl"]])"},
      {"MATCH (p:Person) WHERE p.age > 30 AND NOT EXISTS { MATCH (p)-[:KNOWS]->(f) RETURN f } RETURN p.name",
       R"([["Dora"]])"},
      // Nested: someone who knows someone who works somewhere.
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE EXISTS { MATCH (f)-[:WORKS_AT]->() "
       "RETURN 1 } RETURN f } RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Carl"]])"},
      // After UNWIND, reading the row value.
      {"UNWIND ['Ann', 'Dora'] AS n MATCH (p:Person {name: n}) WHERE EXISTS { MATCH (p)-[:WORKS_AT]->() RETURN 1 } "
       "RETURN n",
       R"([["Ann"]])"},
      // With an OPTIONAL MATCH in the block.
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:WORKS_AT]->() RETURN 1 } OPTIONAL MATCH (p)<-[:KNOWS]-(q) "
       "RETURN p.name, q.name ORDER BY p.name",
       R"([["Ann","Carl"],["Bob","Ann"]])"},
  };
  run_cases(cases);
}

TEST_F(ExistsSubqueryRead, RefusedShapes) {
  const Case cases[] = {
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-->(f) RETURN f LIMIT 1 } RETURN p",
       "Invalid query: full existential subquery RETURN with SKIP/LIMIT is not supported yet"},
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-->(f) RETURN count(f) } RETURN p",
       "Invalid query: full existential subquery final RETURN with aggregates is not supported yet"},
      {"MATCH (p:Person) WHERE p.age > 30 OR EXISTS { MATCH (p)-->(f) RETURN f } RETURN p",
       "Invalid query: full existential subqueries under OR are not supported yet"},
      {"MATCH (p:Person) OPTIONAL MATCH (p)-->(f) WHERE EXISTS { MATCH (f)-->(g) RETURN g } RETURN p",
       "Invalid query: unsupported Stage3 shape: full existential subqueries in OPTIONAL WHERE are not supported yet"},
      {"MATCH (p:Person) WITH p WHERE EXISTS { MATCH (p)-->(f) RETURN f } RETURN p",
       "Invalid query: unsupported Stage5 shape: full existential subqueries in RETURN/WITH WHERE are not supported yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(query(c.text).error, c.expected);
  }
}

class ExistsSubqueryWrite : public WriteDb {};
DALQ_WRITE_SUITE(ExistsSubqueryWrite);

// A block that writes filters its rows with the subquery before the writes.
TEST_P(ExistsSubqueryWrite, WriteAfterExists) {
  ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'}), (:P {name: 'c'})"), "");
  EXPECT_EQ(rows("MATCH (x:P) WHERE EXISTS { MATCH (x)-[:K]->() RETURN 1 } CREATE (x)-[:FLAG]->(f:F) RETURN x.name"),
            json::parse(R"([["a"]])"));
  EXPECT_EQ(rows("MATCH (x:P) WHERE NOT EXISTS { MATCH (x)-[:K]-() RETURN 1 } CREATE (x)-[:FLAG]->(f:F) "
                 "RETURN x.name"),
            json::parse(R"([["c"]])"));
  EXPECT_EQ(sorted_rows("MATCH (x)-[:FLAG]->(:F) RETURN x.name"), json::parse(R"([["a"],["c"]])"));
  expect_shape_exact("CREATE after EXISTS");
}

}  // namespace
}  // namespace exists_subquery_test
}  // namespace capi_test
