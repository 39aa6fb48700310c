// OPTIONAL MATCH through the C interface: a binding row without a match keeps
// exactly one row with nulls; the OPTIONAL WHERE filters the optional part,
// never the driving rows; several OPTIONAL MATCHes chain; rows from WITH and
// UNWIND drive it; aggregates see the nulls; writes may follow it.
#include "capi/read_match_fixture.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class OptionalMatchRead : public ReadMatchGraph {};

TEST_F(OptionalMatchRead, UnmatchedRowsKeepOneRowOfNulls) {
  run_cases({
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) RETURN p.name, c.name ORDER BY p.name",
       R"([["Ann","Acme"],["Bob","Acme"],["Carl",null],["Dora",null],["Eve",null]])"},
      {"OPTIONAL MATCH (n:Nope) RETURN n", R"([[null]])"},
      {"OPTIONAL MATCH (n:Company) RETURN n.name", R"([["Acme"]])"},
      // Equal driving rows stay two rows, with and without a WHERE.
      {"UNWIND [1, 1] AS x OPTIONAL MATCH (n:Nope) RETURN x, n", R"([[1,null],[1,null]])"},
      {"UNWIND [1, 1] AS x OPTIONAL MATCH (n:Person) WHERE n.age > 100 RETURN x, n", R"([[1,null],[1,null]])"},
      {"UNWIND [1, 1] AS x OPTIONAL MATCH (n:Person) WHERE n.age > 100 RETURN DISTINCT x, n", R"([[1,null]])"},
      {"MATCH (p:Person {name: 'Ann'}) OPTIONAL MATCH (p)-[r:NOPE]->(x) RETURN p.name, r, x", R"([["Ann",null,null]])"},
      {"MATCH (c:Company) OPTIONAL MATCH (c)<-[:WORKS_AT]-(p) RETURN c.name, p.name ORDER BY p.name",
       R"([["Acme","Ann"],["Acme","Bob"]])"},
      {"MATCH (p:Person {name: 'Dora'}) OPTIONAL MATCH (p)-[:KNOWS]-(q) RETURN q.name", R"([["Bob"]])"},
      // A relationship bound before is that relationship.
      {"MATCH (a)-[r:KNOWS]->(:Person {name: 'Bob'}) OPTIONAL MATCH (a)-[r]->(c) RETURN c.name", R"([["Bob"]])"},
      // Labels of the optional part.
      {"MATCH (p:Person {name: 'Carl'}) OPTIONAL MATCH (p)-[:KNOWS]->(a:Admin) RETURN a", R"([[null]])"},
      {"MATCH (p:Person {name: 'Bob'}) OPTIONAL MATCH (p)-[:KNOWS]->(a:Admin) RETURN a.name", R"([["Carl"]])"},
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) RETURN DISTINCT c.name ORDER BY c.name",
       R"([["Acme"],[null]])"},
      // A part that falls apart: each node on its own.
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH (p)-->(x), (c:Company) RETURN x, c.name", R"([[null,null]])"},
      {"MATCH (p:Person {name: 'Ann'}) OPTIONAL MATCH (p)-[:WORKS_AT]->(x), (c:Company) RETURN x.name, c.name",
       R"([["Acme","Acme"]])"},
  });
}

TEST_F(OptionalMatchRead, WhereFiltersTheOptionalPartOnly) {
  run_cases({
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f) WHERE f.age > 32 RETURN p.name, f.name "
       "ORDER BY p.name, f.name",
       R"([["Ann","Bob"],["Bob","Carl"],["Carl",null],["Dora",null],["Eve",null]])"},
      // A relationship property: Ann's KNOWS is from 2010, Carl's has none.
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[k:KNOWS]->(f) WHERE k.since > 2012 RETURN p.name, f.name "
       "ORDER BY p.name, f.name",
       R"([["Ann",null],["Bob","Carl"],["Bob","Dora"],["Carl",null],["Dora",null],["Eve",null]])"},
      {"MATCH (p:Person {name: 'Bob'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) WHERE f:Admin OR f.age < 32 "
       "RETURN f.name ORDER BY f.name",
       R"([["Carl"],["Dora"]])"},
      {"MATCH (p:Person {name: 'Ann'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) WHERE NOT f.name STARTS WITH 'B' RETURN f",
       R"([[null]])"},
      // A WHERE that reads a variable the OPTIONAL MATCH does not name.
      {"MATCH (a:Person {name: 'Bob'}), (b:Person {name: 'Carl'}) OPTIONAL MATCH (a)-[:KNOWS]->(x) "
       "WHERE x.age < b.age RETURN x.name",
       R"([["Dora"]])"},
      {"UNWIND [30, 50] AS limit MATCH (p:Person {name: 'Bob'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) "
       "WHERE f.age > limit RETURN limit, f.name ORDER BY limit, f.name",
       R"([[30,"Carl"],[30,"Dora"],[50,null]])"},
  });
}

TEST_F(OptionalMatchRead, ChainsWithAndUnwind) {
  run_cases({
      {"MATCH (p:Person {name: 'Ann'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) OPTIONAL MATCH (f)-[:KNOWS]->(g) "
       "RETURN p.name, f.name, g.name ORDER BY g.name",
       R"([["Ann","Bob","Carl"],["Ann","Bob","Dora"]])"},
      {"MATCH (p:Person {name: 'Dora'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) OPTIONAL MATCH (f)-[:KNOWS]->(g) "
       "RETURN p.name, f.name, g.name",
       R"([["Dora",null,null]])"},
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) OPTIONAL MATCH (c)<-[:WORKS_AT]-(o) WHERE o <> p "
       "RETURN p.name, o.name ORDER BY p.name",
       R"([["Ann","Bob"],["Bob","Ann"],["Carl",null],["Dora",null],["Eve",null]])"},
      {"MATCH (p:Person) WITH p WHERE p.age > 30 OPTIONAL MATCH (p)-[:WORKS_AT]->(c) RETURN p.name, c.name "
       "ORDER BY p.name",
       R"([["Bob","Acme"],["Carl",null],["Dora",null]])"},
      {"UNWIND ['Ann', 'Zed'] AS n OPTIONAL MATCH (p:Person {name: n}) RETURN n, p.age", R"([["Ann",25],["Zed",null]])"},
      {"MATCH (p:Person {name: 'Bob'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) WITH p, f ORDER BY f.name "
       "RETURN p.name, collect(f.name)",
       R"([["Bob",["Carl","Dora"]]])"},
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) WITH f RETURN f", R"([[null]])"},
      // An UNWIND after the OPTIONAL MATCH reads its values.
      {"OPTIONAL MATCH (c:Company) UNWIND keys(c) AS k RETURN k", R"([["name"]])"},
      {"OPTIONAL MATCH (n:Nope) UNWIND keys(n) AS k RETURN k", R"([])"},
      {"MATCH (p:Person {name: 'Carl'}) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) UNWIND keys(c) AS k RETURN k", R"([])"},
      // A MATCH after the OPTIONAL MATCH drops the rows it does not match.
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) MATCH (c)<-[:WORKS_AT]-(o) "
       "RETURN p.name, o.name ORDER BY p.name, o.name",
       R"([["Ann","Ann"],["Ann","Bob"],["Bob","Ann"],["Bob","Bob"]])"},
  });
}

TEST_F(OptionalMatchRead, AggregatesOverNulls) {
  run_cases({
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f) RETURN p.name, count(f), size(collect(f.name)) "
       "ORDER BY p.name",
       R"([["Ann",1,1],["Bob",2,2],["Carl",1,1],["Dora",0,0],["Eve",0,0]])"},
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) RETURN count(f), collect(f), count(*)",
       R"([[0,[],1]])"},
      {"OPTIONAL MATCH (n:Nope) RETURN count(n), collect(n.name)", R"([[0,[]]])"},
  });
}

// A named path of an OPTIONAL MATCH (anonymous elements too) is the match,
// or null for a row without one.
TEST_F(OptionalMatchRead, NamedPaths) {
  run_cases({
      {"MATCH (p:Person) OPTIONAL MATCH q = (p)-[:KNOWS]->() WITH p, q, [n IN nodes(q) | n.name] AS ns "
       "RETURN p.name, length(q), ns ORDER BY p.name, ns[1]",
       R"([["Ann",1,["Ann","Bob"]],["Bob",1,["Bob","Carl"]],["Bob",1,["Bob","Dora"]],["Carl",1,["Carl","Ann"]],)"
       R"(["Dora",null,null],["Eve",null,null]])"},
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH q = (p)-->() RETURN q, q IS NULL, relationships(q)",
       "[[null,true,null]]"},
      {"OPTIONAL MATCH q = (:Nope)-->() RETURN count(q)", "[[0]]"},
      {"OPTIONAL MATCH q = (:Person {name: 'Ann'})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(q), collect(c.name)",
       R"([[2,["Carl","Dora"]]])"},
      {"MATCH (p:Person {name: 'Dora'}) OPTIONAL MATCH q = ()-[k:KNOWS]->(p) RETURN [r IN relationships(q) | r.since], "
       "q IS NOT NULL",
       "[[[2020],true]]"},
  });
}

// Variable-length relationships in OPTIONAL MATCH walk from the bound end
// (either end), with their bounds, after fixed hops, beside the MATCH's own
// segments, and leave one row of nulls where no walk arrives.
TEST_F(OptionalMatchRead, VariableLength) {
  run_cases({
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS*2]->(f) RETURN p.name, f.name ORDER BY p.name, f.name",
       R"([["Ann","Carl"],["Ann","Dora"],["Bob","Ann"],["Carl","Bob"],["Dora",null],["Eve",null]])"},
      {"MATCH (p:Person {name: 'Dora'}) OPTIONAL MATCH q = (f)-[:KNOWS*]->(p) "
       "RETURN [n IN nodes(q) | n.name] ORDER BY length(q)",
       R"([[["Bob","Dora"]],[["Ann","Bob","Dora"]],[["Carl","Ann","Bob","Dora"]],[["Bob","Carl","Ann","Bob","Dora"]]])"},
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH q = (p)-[*0..]-(f) RETURN length(q), f.name", R"([[0,"Eve"]])"},
      {"MATCH (p:Person {name: 'Dora'}) OPTIONAL MATCH (p)-[:KNOWS*]->(f) RETURN count(f)", "[[0]]"},
      {"MATCH (a:Person {name: 'Ann'})-[:KNOWS*2]->(c) OPTIONAL MATCH q = (c)-[:KNOWS]->()-[:KNOWS*1..5]->(d:Person) "
       "WHERE d.name <> 'Ann' RETURN c.name, d.name, length(q) ORDER BY c.name, d.name",
       R"([["Carl","Bob",2],["Carl","Carl",3],["Carl","Dora",3],["Dora",null,null]])"},
      {"MATCH (a:Person {name: 'Ann'}) OPTIONAL MATCH (a)-[:KNOWS* {since: 2010}]->(f) RETURN f.name", R"([["Bob"]])"},
  });
}

// A named variable-length relationship is the list of the walked
// relationships in pattern order, or null where no walk arrives.
TEST_F(OptionalMatchRead, NamedVariableLength) {
  run_cases({
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[r:KNOWS*2]->(f) RETURN p.name, [k IN r | k.since], r IS NULL "
       "ORDER BY p.name, f.name",
       R"([["Ann",[2010,2015],false],["Ann",[2010,2020],false],["Bob",[2015,null],false],["Carl",[null,2010],false],)"
       R"(["Dora",null,true],["Eve",null,true]])"},
      {"MATCH (p:Person {name: 'Ann'}) OPTIONAL MATCH (p)-[r:KNOWS*1..2]->(f) RETURN [k IN r | k.since], f.name "
       "ORDER BY f.name",
       R"([[[2010],"Bob"],[[2010,2015],"Carl"],[[2010,2020],"Dora"]])"},
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH (p)-[r*]-(f) RETURN r, f", "[[null,null]]"},
      // Walked against the arrow and either way, after a fixed hop.
      {"MATCH (p:Person {name: 'Ann'}) OPTIONAL MATCH (p)<-[r:KNOWS*2]-(f) RETURN [k IN r | k.since], f.name",
       R"([[[null,2015],"Bob"]])"},
      {"MATCH (p:Person {name: 'Ann'}) OPTIONAL MATCH (p)-[:KNOWS]->(x)-[r:KNOWS*]->(f) "
       "RETURN [k IN r | k.since], f.name ORDER BY size(r), f.name",
       R"([[[2015],"Carl"],[[2020],"Dora"],[[2015,null],"Ann"]])"},
      // The OPTIONAL WHERE reads the list; unmatched rows keep their row.
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[r:KNOWS*]->(f) WHERE size(r) > 3 RETURN p.name, size(r), f.name "
       "ORDER BY p.name",
       R"([["Ann",null,null],["Bob",4,"Dora"],["Carl",null,null],["Dora",null,null],["Eve",null,null]])"},
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[r:KNOWS*]->(f) WHERE all(k IN r WHERE k.since > 2012) "
       "RETURN p.name, [k IN r | k.since] ORDER BY p.name, f.name",
       R"([["Ann",null],["Bob",[2015]],["Bob",[2020]],["Carl",null],["Dora",null],["Eve",null]])"},
      // Driven by UNWIND and WITH, carried on by WITH, aggregated.
      {"UNWIND ['Ann', 'Eve'] AS n MATCH (p:Person {name: n}) WITH p OPTIONAL MATCH (p)-[r:KNOWS*1..2]->() "
       "WITH p, r RETURN p.name, size(r) ORDER BY p.name, size(r)",
       R"([["Ann",1],["Ann",2],["Ann",2],["Eve",null]])"},
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[r:KNOWS*2]->() RETURN p.name, count(r), collect(size(r)) ORDER BY p.name",
       R"([["Ann",2,[2,2]],["Bob",1,[2]],["Carl",1,[2]],["Dora",0,[]],["Eve",0,[]]])"},
      // Beside a named path the variable is still its own walk, never the
      // path's relationships.
      {"MATCH q = (:Person {name: 'Ann'})-[:KNOWS]->(b) OPTIONAL MATCH (b)-[r:KNOWS*2]->() RETURN r, length(q)",
       R"([[[{"elementId":"2","end":3,"identity":2,"properties":{"since":2015},"start":2,"type":"KNOWS"},)"
       R"({"elementId":"3","end":1,"identity":3,"properties":{},"start":3,"type":"KNOWS"}],1]])"},
      {"MATCH q = (:Person)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[r:KNOWS*3]->() RETURN count(r), count(*)", "[[4,5]]"},
      {"MATCH q = (:Person {name: 'Ann'})-[:KNOWS]->(b) MATCH (b)-[r:KNOWS*2]->() RETURN count(r), size(r)", "[[1,2]]"},
  });
}

class OptionalMatchWrite : public WriteDb {};
DALQ_WRITE_SUITE(OptionalMatchWrite);

// A write after an OPTIONAL MATCH sees the nulls of the unmatched rows.
TEST_P(OptionalMatchWrite, WriteAfterOptionalMatch) {
  ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'}), (:P {name: 'c'})"), "");
  // An OPTIONAL WHERE over a node the MATCH bound filters the optional part.
  for (const char* tail : {"", "CREATE (:T) "}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(rows(std::string("MATCH (x:P) OPTIONAL MATCH (x)-[:K]->(y) WHERE x.name = 'a' ") + tail +
                   "RETURN x.name, y.name ORDER BY x.name"),
              json::parse(R"([["a","b"],["b",null],["c",null]])"));
    EXPECT_EQ(rows(std::string("MATCH (x:P) OPTIONAL MATCH (x)<-[:K]-(y) WHERE x.name > 'a' ") + tail +
                   "RETURN x.name, y.name ORDER BY x.name"),
              json::parse(R"([["a",null],["b","a"],["c",null]])"));
  }
  EXPECT_EQ(rows("MATCH (x:P) OPTIONAL MATCH (x)-[:K]->(y) CREATE (x)-[:SEEN]->(s:S {of: y.name}) "
                 "RETURN x.name, y.name, s.of ORDER BY x.name"),
            json::parse(R"([["a","b","b"],["b",null,null],["c",null,null]])"));
  EXPECT_EQ(rows("MATCH (s:S) RETURN count(s), count(s.of)"), json::parse(R"([[3,1]])"));
  expect_shape_exact("CREATE after OPTIONAL MATCH");
  // A created relationship needs both ends: an unmatched row creates none.
  EXPECT_EQ(rows("MATCH (x:P) OPTIONAL MATCH (x)-[:K]->(y) WITH x, y WHERE y IS NOT NULL "
                 "CREATE (y)-[:BACK]->(x) RETURN count(*)"),
            json::parse(R"([[1]])"));
  EXPECT_EQ(rows("MATCH (y)-[:BACK]->(x) RETURN y.name, x.name"), json::parse(R"([["b","a"]])"));
  expect_shape_exact("CREATE of a relationship after OPTIONAL MATCH");
  // Walks and named paths of an OPTIONAL MATCH before writes.
  EXPECT_EQ(rows("MATCH (x:P) OPTIONAL MATCH q = (x)-[:K*]->(y) SET x.reach = y.name "
                 "RETURN x.name, x.reach, [n IN nodes(q) | n.name] ORDER BY x.name"),
            json::parse(R"([["a","b",["a","b"]],["b",null,null],["c",null,null]])"));
  EXPECT_EQ(rows("MATCH (x:P {name: 'c'}) OPTIONAL MATCH q = (x)-[*]-() MERGE (x)-[:M]->(m:M) "
                 "RETURN q IS NULL, count(m)"),
            json::parse(R"([[false,1]])"));
  expect_shape_exact("writes after OPTIONAL MATCH walks");
  // A named walk's relationship list is read by the write and after it.
  EXPECT_EQ(rows("MATCH (x:P) OPTIONAL MATCH (x)-[r:K*]->() SET x.hops = size(r) "
                 "RETURN x.name, x.hops, [k IN r | type(k)] ORDER BY x.name"),
            json::parse(R"([["a",1,["K"]],["b",null,null],["c",null,null]])"));
  expect_shape_exact("SET from a named OPTIONAL walk");
}

}  // namespace
}  // namespace capi_test
