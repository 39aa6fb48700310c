// Pattern predicates, pattern-form EXISTS and pattern counts through the C
// interface: a pattern in a WHERE (plain, negated, under OR, in an OPTIONAL
// WHERE) asks whether a match exists for the row's bound variables;
// size([pattern | x]) counts the matches; writing blocks filter their rows
// the same way before they write.
#include "capi/read_match_fixture.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

struct Case {
  const char* text;
  const char* expected;  // JSON rows
};

class PatternPredicateRead : public ReadMatchGraph {
 protected:
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const QueryResult r = query(c.text);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.rows, json::parse(c.expected));
    }
  }
};

TEST_F(PatternPredicateRead, WherePatterns) {
  run_cases({
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->() RETURN a.name ORDER BY a.name", R"([["Ann"],["Bob"],["Carl"]])"},
      {"MATCH (a:Person) WHERE NOT (a)-[:KNOWS]->() RETURN a.name ORDER BY a.name", R"([["Dora"],["Eve"]])"},
      {"MATCH (a:Person) WHERE a.age > 38 OR (a)-[:WORKS_AT]->() RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Bob"],["Carl"]])"},
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->() AND a.age < 38 RETURN count(*)", "[[2]]"},
      // Labels and properties of the pattern's own nodes and relationships.
      {"MATCH (a:Person) WHERE (a)<-[:KNOWS]-(:Admin) RETURN a.name", R"([["Ann"]])"},
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->(:Person {name: 'Bob'}) RETURN a.name", R"([["Ann"]])"},
      {"MATCH (a:Person) WHERE (a)-[{since: 2010}]->() RETURN a.name", R"([["Ann"]])"},
      // Names the store has never seen match nothing.
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->(:Nope) RETURN a.name", "[]"},
      {"MATCH (a:Person) WHERE (a)-[:NOPE]->() RETURN a.name", "[]"},
      // Correlated on two variables, and on a bound relationship.
      {"MATCH (a:Person), (b:Person) WHERE (a)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY a.name, b.name",
       R"([["Ann","Bob"],["Bob","Carl"],["Bob","Dora"],["Carl","Ann"]])"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE (b)-[:WORKS_AT]->() RETURN a.name, b.name ORDER BY a.name",
       R"([["Ann","Bob"],["Carl","Ann"]])"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE (a)<-[r]-(b) RETURN count(*)", "[[0]]"},
      // A walk of a variable length: Dora and Eve start no walk of two hops.
      {"MATCH (a:Person) WHERE (a)-[:KNOWS*2]->() RETURN a.name ORDER BY a.name", R"([["Ann"],["Bob"],["Carl"]])"},
      // EXISTS in pattern form, with a WHERE over the pattern and the outer row.
      {"MATCH (a:Person) WHERE EXISTS { (a)-[:KNOWS]->(b) WHERE b.age > 32 } RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Bob"]])"},
      {"MATCH (a:Person) WHERE EXISTS { (a)-[:KNOWS]->(b) WHERE b.age < a.age } RETURN a.name ORDER BY a.name",
       R"([["Bob"],["Carl"]])"},
      {"MATCH (a:Person) WHERE NOT EXISTS { (a)-[k:KNOWS]->() WHERE k.since > 2012 } RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Carl"],["Dora"],["Eve"]])"},
      // type() in the pattern's WHERE, also of a type the store has never seen.
      {"MATCH (a:Person) WHERE EXISTS { (a)-[r]->() WHERE type(r) = 'WORKS_AT' } RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Bob"]])"},
      {"MATCH (a) WHERE EXISTS { (a)-[r]->() WHERE type(r) = 'NOPE' } RETURN a", "[]"},
      // Inside a subquery body.
      {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) WHERE (b)-[:WORKS_AT]->() RETURN b } "
       "RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Carl"]])"},
  });
}

TEST_F(PatternPredicateRead, OptionalWherePatterns) {
  run_cases({
      // The pattern filters the optional part; unmatched rows keep nulls.
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f) WHERE (f)-[:WORKS_AT]->() RETURN p.name, f.name "
       "ORDER BY p.name",
       R"([["Ann","Bob"],["Bob",null],["Carl","Ann"],["Dora",null],["Eve",null]])"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:WORKS_AT]->(c) WHERE (a)-[:KNOWS]->(:Admin) RETURN a.name, c.name "
       "ORDER BY a.name",
       R"([["Ann",null],["Bob","Acme"],["Carl",null],["Dora",null],["Eve",null]])"},
  });
}

// The WHERE of a WITH reads the projected names: a renamed node is the
// block's node, an unmatched optional node matches nothing.
TEST_F(PatternPredicateRead, WithWherePatterns) {
  run_cases({
      {"MATCH (a:Person) WITH a WHERE (a)-[:KNOWS]->() RETURN a.name ORDER BY a.name", R"([["Ann"],["Bob"],["Carl"]])"},
      {"MATCH (a:Person) WITH a AS x WHERE NOT (x)-[:KNOWS]->() AND x.age > 20 RETURN x.name", R"([["Dora"]])"},
      {"MATCH (a:Person) WITH a, a.age AS age WHERE age > 38 OR (a)-[:WORKS_AT]->() RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Bob"],["Carl"]])"},
      {"MATCH (a:Person) WITH a, count(*) AS c WHERE (a)<-[:KNOWS]-(:Admin) RETURN a.name, c", R"([["Ann",1]])"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:WORKS_AT]->(c) WITH a, c WHERE (c)<-[:WORKS_AT]-() "
       "RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Bob"]])"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WITH a, r AS k WHERE (a)-[k]->(:Admin) RETURN a.name", R"([["Bob"]])"},
      {"MATCH (a:Person) WITH a WHERE EXISTS { (a)-[:KNOWS]->(b) WHERE b.age > 32 } RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Bob"]])"},
      {"UNWIND [1, 2] AS i MATCH (a:Person {name: 'Ann'}) WITH i, a WHERE i = 2 AND (a)-[:WORKS_AT]->() RETURN i",
       "[[2]]"},
  });
}

TEST_F(PatternPredicateRead, PatternCounts) {
  run_cases({
      {"MATCH (a:Person) RETURN a.name, size([(a)-[:KNOWS]->() | 1]) AS n ORDER BY a.name",
       R"([["Ann",1],["Bob",2],["Carl",1],["Dora",0],["Eve",0]])"},
      {"MATCH (a:Person) WITH a, size([(a)-[:KNOWS]-() | 1]) AS c WHERE c > 1 RETURN a.name, c ORDER BY a.name",
       R"([["Ann",2],["Bob",3],["Carl",2]])"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:WORKS_AT]->(c) RETURN a.name, size([(c)<-[:WORKS_AT]-() | 1]) AS n "
       "ORDER BY a.name",
       R"([["Ann",2],["Bob",2],["Carl",0],["Dora",0],["Eve",0]])"},
  });
}

class PatternPredicateWrite : public WriteDb {};
DALQ_WRITE_SUITE(PatternPredicateWrite);

// A writing block keeps the rows its pattern predicate holds for, before
// any of its writes.
TEST_P(PatternPredicateWrite, WriteFilteredByPattern) {
  ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'})-[:K]->(:P {name: 'c', age: 3}), (:P {name: 'd'})"),
            "");
  const Case cases[] = {
      {"MATCH (x:P) WHERE (x)-[:K]->() SET x.out = true RETURN x.name ORDER BY x.name", R"([["a"],["b"]])"},
      {"MATCH (x:P) WHERE NOT (x)-[:K]-() SET x.alone = true RETURN x.name", R"([["d"]])"},
      {"MATCH (x:P) WHERE x.name = 'd' OR (x)<-[:K]-(:P {name: 'b'}) CREATE (x)-[:F]->(:Flag) RETURN x.name "
       "ORDER BY x.name",
       R"([["c"],["d"]])"},
      {"MATCH (x:P) WHERE EXISTS { (x)-[:K]->(y) WHERE y.age = 3 } SET x.near = true RETURN x.name", R"([["b"]])"},
      {"MATCH (x:P) WHERE EXISTS { (x)<-[k]-() WHERE type(k) = 'K' } SET x.in = true RETURN x.name ORDER BY x.name",
       R"([["b"],["c"]])"},
      {"MATCH (x:P) WITH x AS y WHERE (y)-[:K]->(:P {name: 'c'}) SET y.last = true RETURN y.name", R"([["b"]])"},
      {"MATCH (x:P) WITH x, size([(x)-[:K]-() | 1]) AS deg SET x.deg = deg RETURN x.name, x.deg ORDER BY x.name",
       R"([["a",1],["b",2],["c",1],["d",0]])"},
      {"MATCH (x:P) OPTIONAL MATCH (x)-[:K]->(y) WHERE (y)-[:K]->() SET y.mid = true RETURN x.name, y.name "
       "ORDER BY x.name",
       R"([["a","b"],["b",null],["c",null],["d",null]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), json::parse(c.expected));
  }
  EXPECT_EQ(rows("MATCH (x:P) RETURN x.name, x.out, x.alone, x.near, x.mid ORDER BY x.name"),
            json::parse(R"([["a",true,null,null,null],["b",true,null,true,true],["c",null,null,null,null],)"
                        R"(["d",null,true,null,null]])"));
  EXPECT_EQ(sorted_rows("MATCH (x)-[:F]->(:Flag) RETURN x.name"), json::parse(R"([["c"],["d"]])"));
  expect_shape_exact("writes filtered by pattern predicates");
}

}  // namespace
}  // namespace capi_test
