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

// A pattern's WHERE reads values of the enclosing row inside its
// expressions (an UNWIND item, a value a WITH carried), not only as bare
// operands.
TEST_F(ExistsSubqueryRead, PatternWhereReadsTheEnclosingRowsValues) {
  const Case cases[] = {
      // Someone known who is older by more than d.
      {"UNWIND [0, 5, 10] AS d MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.age > p.age + d } "
       "RETURN d, p.name ORDER BY d, p.name",
       R"([[0,"Ann"],[0,"Bob"],[5,"Ann"]])"},
      {"UNWIND [5] AS d MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.age > p.age + d } "
       "RETURN p.name ORDER BY p.name",
       R"([["Bob"],["Carl"],["Dora"],["Eve"]])"},
      // Bob's age less 4 is 31: Bob (35) and Carl (40) are known, Dora (31) and Ann (25) fall short.
      {"MATCH (b:Person {name: 'Bob'}) WITH b.age - 4 AS lo MATCH (q:Person) "
       "WHERE EXISTS { MATCH (q)-[:KNOWS]->(f) WHERE f.age >= lo + 1 } RETURN q.name ORDER BY q.name",
       R"([["Ann"],["Bob"]])"},
      // Inside a function call.
      {"UNWIND ['a', 'b'] AS c MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.name CONTAINS "
       "toUpper(c) } RETURN c, p.name ORDER BY c, p.name",
       R"([["a","Carl"],["b","Ann"]])"},
      // A pattern without a relationship.
      {"UNWIND [1, 2] AS k MATCH (p:Person {name: 'Ann'}) WHERE EXISTS { MATCH (x:Person) WHERE x.age = 20 + k * 5 "
       "} RETURN k",
       R"([[1]])"},
      // COUNT { } of the same form.
      {"UNWIND [30, 36] AS a MATCH (p:Person) WHERE COUNT { MATCH (p)-[:KNOWS]->(f) WHERE f.age > a + 0 } > 0 "
       "RETURN a, p.name ORDER BY a, p.name",
       R"([[30,"Ann"],[30,"Bob"],[36,"Bob"]])"},
  };
  run_cases(cases);
}

// The string tests and IN of a list in a pattern's own WHERE: EXISTS { },
// COUNT { } and pattern comprehensions.
TEST_F(ExistsSubqueryRead, PatternWhereStringTestsAndLists) {
  const Case cases[] = {
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.name STARTS WITH 'D' } RETURN p.name",
       R"([["Bob"]])"},
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.name ENDS WITH 'n' } RETURN p.name",
       R"([["Carl"]])"},
      // Bob knows Dora, Ann knows Bob.
      {"MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.name IN ['Bob', 'Dora'] } "
       "RETURN p.name ORDER BY p.name",
       R"([["Carl"],["Dora"],["Eve"]])"},
      // 'Carl' IN ['Ann', null] is null: no match, so NOT EXISTS keeps Bob (who knows Carl and Dora).
      {"MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.name IN ['Ann', null] } "
       "RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"],["Dora"],["Eve"]])"},
      {"MATCH (p:Person {name: 'Bob'}) RETURN [(p)-[:KNOWS]->(f) WHERE f.name CONTAINS 'ar' | f.name] AS l",
       R"([[["Carl"]]])"},
      {"MATCH (p:Person) RETURN p.name, COUNT { (p)-[:KNOWS]->(f) WHERE f.name STARTS WITH 'C' OR "
       "f.name STARTS WITH 'D' } AS n ORDER BY p.name",
       R"([["Ann",0],["Bob",2],["Carl",0],["Dora",0],["Eve",0]])"},
      // A prefix that is not a text matches nothing.
      {"UNWIND ['D', 1, null] AS s MATCH (p:Person {name: 'Bob'}) RETURN s, EXISTS { MATCH (p)-[:KNOWS]->(f) "
       "WHERE f.name STARTS WITH s } AS e",
       R"([["D",true],[1,false],[null,false]])"},
  };
  run_cases(cases);
}

// A pattern's own WHERE reads its elements' labels, type, keys, properties
// and ends, in EXISTS { }, COUNT { } and pattern comprehensions, on the read
// road and after a write.
TEST_F(ExistsSubqueryRead, PatternWhereReadsGraphAccessors) {
  const Case cases[] = {
      // Ann and Bob work at Acme, the one Company.
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-->(c) WHERE labels(c) = ['Company'] } RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"]])"},
      // Carl -> Ann is the one KNOWS without properties.
      {"MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[r]->() WHERE type(r) = 'KNOWS' AND properties(r) = {} } "
       "RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"],["Dora"],["Eve"]])"},
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-->(f) WHERE properties(f) = {score: true, age: 31, name: 'Dora'} } "
       "RETURN p.name",
       R"([["Bob"]])"},
      // Bob -> Carl (since 2015), and Carl is an Admin.
      {"MATCH (p:Person) RETURN p.name, COUNT { (p)-[r:KNOWS]->(f) WHERE keys(r) = ['since'] AND f:Admin } AS n "
       "ORDER BY p.name",
       R"([["Ann",0],["Bob",1],["Carl",0],["Dora",0],["Eve",0]])"},
      {"MATCH (p:Person) RETURN p.name, COUNT { (p)-[r:KNOWS]->(f) WHERE NOT f:Admin AND keys(f) = ['age', 'name', "
       "'score'] } AS n ORDER BY p.name",
       R"([["Ann",1],["Bob",1],["Carl",1],["Dora",0],["Eve",0]])"},
      // Of Bob's four relationships, Ann -> Bob is the one that starts at the other end.
      {"MATCH (p:Person {name: 'Bob'}) RETURN [(p)-[r]-(f) WHERE startNode(r) = f | f.name] AS l", R"([[["Ann"]]])"},
      {"MATCH (p:Person {name: 'Bob'}) RETURN [(p)-[r]-(f) WHERE endNode(r) = f AND labels(f) = ['Person'] | f.name] "
       "AS l",
       R"([[["Dora"]]])"},
      // A list read from the enclosing row.
      {"UNWIND ['Company', 'Person'] AS l MATCH (p:Person) WHERE EXISTS { MATCH (p)-->(c) WHERE labels(c) = [l] } "
       "RETURN l, p.name ORDER BY l, p.name",
       R"([["Company","Ann"],["Company","Bob"],["Person","Ann"],["Person","Bob"],["Person","Carl"]])"},
      // After a write (a node no pattern reaches): Acme is the only node with the one key name.
      {"CREATE (:Tmp) WITH 1 AS one MATCH (p:Person) WHERE EXISTS { MATCH (p)-->(c) WHERE keys(c) = ['name'] } "
       "RETURN p.name ORDER BY p.name",
       R"([["Ann"],["Bob"]])"},
      {"CREATE (:Tmp) WITH 1 AS one MATCH (p:Person) WHERE EXISTS { MATCH (p)-[r]->(c) WHERE properties(r) = "
       "{since: 2020} AND labels(c) = ['Person'] } RETURN p.name",
       R"([["Bob"]])"},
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
