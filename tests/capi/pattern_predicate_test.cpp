// Pattern predicates, pattern-form EXISTS and pattern counts through the C
// interface: a pattern in a WHERE (plain, negated, under OR, in an OPTIONAL
// WHERE) asks whether a match exists for the row's bound variables;
// size([pattern | x]) counts the matches; [pattern WHERE ... | x] lists x
// over them; writing blocks filter their rows the same way before they
// write.
#include "capi/read_match_fixture.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace pattern_predicate_test {
namespace {

using nlohmann::json;

// A text and what it gives: rows, or a part of its error.
using Case = ReadCase;

class PatternPredicateRead : public ReadMatchGraph {};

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

// Counts and comprehensions of patterns as values inside a WHERE: of a
// MATCH, an OPTIONAL MATCH and a WITH.
TEST_F(PatternPredicateRead, PatternValuesInWhere) {
  run_cases({
      {"MATCH (a:Person) WHERE size([(a)-[:KNOWS]-() | 1]) > 2 RETURN a.name", R"([["Bob"]])"},
      {"MATCH (a:Person) WHERE size([(a)-[:KNOWS]->(b) WHERE b.age > 30 | 1]) = 1 RETURN a.name ORDER BY a.name",
       R"([["Ann"]])"},
      {"MATCH (a:Person) WHERE 'Acme' IN [(a)-[:WORKS_AT]->(c) | c.name] AND a.age > 30 RETURN a.name",
       R"([["Bob"]])"},
      {"MATCH (a:Person) WHERE NOT 'Bob' IN [(a)<-[:KNOWS]-(b) | b.name] OR a.name = 'Ann' RETURN a.name "
       "ORDER BY a.name",
       R"([["Ann"],["Bob"],["Eve"]])"},
      {"MATCH (a:Person) WHERE size([(a)-[:NOPE]->() | 1]) = 0 RETURN count(*)", "[[5]]"},
      {"UNWIND [1, 2] AS n MATCH (a:Person) WHERE size([(a)-[:KNOWS]->() | 1]) = n RETURN n, a.name ORDER BY n, a.name",
       R"([[1,"Ann"],[1,"Carl"],[2,"Bob"]])"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE size([(b)-[:WORKS_AT]->() | 1]) > 0 "
       "RETURN a.name, b.name ORDER BY a.name",
       R"([["Ann","Bob"],["Bob",null],["Carl","Ann"],["Dora",null],["Eve",null]])"},
      {"MATCH (a:Person) WITH a WHERE size([(a)-[:KNOWS]->() | 1]) > 1 RETURN a.name", R"([["Bob"]])"},
      {"MATCH (a:Person) WITH a, a.name AS n WHERE 'Bob' IN [(a)<-[:KNOWS]-(b) | b.name] RETURN n ORDER BY n",
       R"([["Carl"],["Dora"]])"},
      {"MATCH (a:Person) WITH a, a.name AS n WHERE n IN [(a)<-[:KNOWS]-(b) | 'Bob'] RETURN n", R"([["Bob"]])"},
      // A MATCH's own WHERE: the projection reads the row and whole elements.
      {"MATCH (a:Person) WHERE 'AnnBob' IN [(a)-[:KNOWS]->(b) | a.name + b.name] RETURN a.name", R"([["Ann"]])"},
      {"UNWIND [5, 10] AS d MATCH (a:Person) WHERE d IN [(a)-[:KNOWS]->(b) | b.age - a.age] RETURN d, a.name "
       "ORDER BY d",
       R"([[5,"Bob"],[10,"Ann"]])"},
      {"MATCH (a:Person), (c:Person {name: 'Bob'}) WHERE c IN [(a)-[:KNOWS]->(b) | b] RETURN a.name",
       R"([["Ann"]])"},
      {"MATCH (a:Person)-[k:KNOWS]->(c) WHERE k IN [(a)-[r:KNOWS]->(b) WHERE b.age > 32 | r] "
       "RETURN a.name, c.name ORDER BY a.name",
       R"([["Ann","Bob"],["Bob","Carl"]])"},
      {"MATCH (a:Person) WHERE 'Admin' IN [(a)-[:KNOWS]->(b) | [x IN labels(b) WHERE x <> a.name | x]][0] "
       "RETURN a.name",
       R"([["Bob"]])"},
  });
}

// Lists over the matches of a pattern, correlated on the row's variables,
// in the order of the matched relationships' ids.
TEST_F(PatternPredicateRead, PatternComprehensions) {
  run_cases({
      {"MATCH (a:Person) RETURN a.name, [(a)-[:KNOWS]->(b) | b.name] AS l ORDER BY a.name",
       R"([["Ann",["Bob"]],["Bob",["Carl","Dora"]],["Carl",["Ann"]],["Dora",[]],["Eve",[]]])"},
      // A WHERE of its own, the relationship projected.
      {"MATCH (a:Person) RETURN a.name, [(a)-[k:KNOWS]->(b) WHERE b.age > 32 | k.since] AS l ORDER BY a.name",
       R"([["Ann",[2010]],["Bob",[2015]],["Carl",[]],["Dora",[]],["Eve",[]]])"},
      // The projection reads the outer row too.
      {"MATCH (a:Person) RETURN a.name, [(a)-[:KNOWS]->(b) | b.age - a.age] AS l ORDER BY a.name",
       R"([["Ann",[10]],["Bob",[5,-4]],["Carl",[-15]],["Dora",[]],["Eve",[]]])"},
      // Labels of the pattern's nodes, graph functions of its elements.
      {"MATCH (a:Person {name: 'Ann'}) RETURN [(a)<-[k:KNOWS]-(b:Admin) | [b.name, type(k), id(b)]] AS l",
       R"([[[["Carl","KNOWS",3]]]])"},
      {"MATCH (a:Person {name: 'Ann'}) RETURN [(a)-->(c) | labels(c)] AS l", R"([[[["Person"],["Company"]]]])"},
      // Nodes are values: carried through WITH and UNWIND.
      {"MATCH (a:Person {name: 'Bob'}) WITH [(a)-[:KNOWS]->(f) | f] AS fs UNWIND fs AS f RETURN f.name",
       R"([["Carl"],["Dora"]])"},
      // In WITH, filtered on afterwards; inside other expressions.
      {"MATCH (a:Person) WITH a, [(a)-[:KNOWS]-(b) | b.name] AS fs WHERE size(fs) > 2 RETURN a.name, fs",
       R"([["Bob",["Ann","Carl","Dora"]]])"},
      {"MATCH (a:Person) RETURN a.name, head([(a)-[:KNOWS]->(b) | b.name]) AS h, "
       "size([(a)-[:KNOWS]->(b) WHERE b.age > 30 | 1]) AS n ORDER BY a.name",
       R"([["Ann","Bob",1],["Bob","Carl",2],["Carl","Ann",0],["Dora",null,0],["Eve",null,0]])"},
      // Nested: the inner pattern starts at the outer pattern's node.
      {"MATCH (a:Person) WHERE a.name IN ['Ann', 'Bob'] RETURN a.name, "
       "[(a)-[:KNOWS]->(b) | [(b)-[:KNOWS]->(c) | c.name]] AS l ORDER BY a.name",
       R"([["Ann",[["Carl","Dora"]]],["Bob",[["Ann"],[]]]])"},
      // A walk of a variable length.
      {"MATCH (a:Person {name: 'Ann'}) RETURN [(a)-[:KNOWS*2]->(b) | b.name] AS l", R"([[["Carl","Dora"]]])"},
      // Over an unmatched optional node: no match, the empty list.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:WORKS_AT]->(c) RETURN a.name, [(c)<-[:WORKS_AT]-(p) | p.name] AS l "
       "ORDER BY a.name",
       R"([["Ann",["Ann","Bob"]],["Bob",["Ann","Bob"]],["Carl",[]],["Dora",[]],["Eve",[]]])"},
      // List comprehensions over the pattern's elements, reading the row too.
      {"MATCH (a:Person) WHERE a.name IN ['Ann', 'Bob'] RETURN a.name, "
       "[(a)-[:KNOWS]->(b) | [x IN [1, 2] WHERE x < 2 OR b.age > 32 | x + b.age - a.age]] AS l ORDER BY a.name",
       R"([["Ann",[[11,12]]],["Bob",[[6,7],[-3]]]])"},
      {"MATCH (a:Person {name: 'Bob'}) RETURN [(a)-[:KNOWS]->(b) | [l IN labels(b) | l + ':' + b.name]] AS l",
       R"([[[["Person:Carl","Admin:Carl"],["Person:Dora"]]]])"},
      // Beside an aggregate: a grouping key.
      {"MATCH (a:Person)-[:WORKS_AT]->(c) RETURN [(c)<-[:WORKS_AT]-(p) | p.name] AS staff, count(*) AS n",
       R"([[["Ann","Bob"],2]])"},
  });
}

// A pattern's property map or WHERE may read nodes and relationships of the
// outer row that the pattern itself does not name: each form answers as the
// same test written with an explicit WHERE inside the pattern.
TEST_F(PatternPredicateRead, OuterRowReadInsideThePattern) {
  struct Pair {
    const char* inline_form;
    const char* where_form;
    const char* expected;
  };
  const char* const knows_same_age = R"([["Ann","Carl"],["Bob","Ann"],["Carl","Bob"],["Dora","Bob"]])";
  const Pair cases[] = {
      {"MATCH (a:Person), (b:Person) WHERE (b)-[:KNOWS]->({age: a.age}) RETURN a.name, b.name ORDER BY a.name, b.name",
       "MATCH (a:Person), (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.age = a.age } "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       knows_same_age},
      {"MATCH (a:Person), (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(:Person {age: a.age}) } "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       "MATCH (a:Person), (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(c:Person) WHERE a.age = c.age } "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       knows_same_age},
      // Negated: Eve's null age matches nothing, so every b passes for her.
      {"MATCH (a:Person), (b:Person) WHERE NOT (b)-[:KNOWS]->({age: a.age}) RETURN count(*)",
       "MATCH (a:Person), (b:Person) WHERE NOT EXISTS { (b)-[:KNOWS]->(c) WHERE c.age = a.age } RETURN count(*)",
       "[[21]]"},
      {"MATCH (a:Person), (b:Person) WHERE a.name = 'Eve' OR (b)-[:KNOWS]->({age: a.age}) RETURN count(*)",
       "MATCH (a:Person), (b:Person) WHERE a.name = 'Eve' OR EXISTS { (b)-[:KNOWS]->(c) WHERE c.age = a.age } "
       "RETURN count(*)",
       "[[9]]"},
      {"MATCH (a:Person) OPTIONAL MATCH (b:Person) WHERE (b)-[:KNOWS]->({age: a.age}) "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       "MATCH (a:Person) OPTIONAL MATCH (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.age = a.age } "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       R"([["Ann","Carl"],["Bob","Ann"],["Carl","Bob"],["Dora","Bob"],["Eve",null]])"},
      {"MATCH (a:Person), (b:Person) WITH a AS x, b WHERE (b)-[:KNOWS]->({age: x.age}) "
       "RETURN x.name, b.name ORDER BY x.name, b.name",
       "MATCH (a:Person), (b:Person) WITH a AS x, b WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.age = x.age } "
       "RETURN x.name, b.name ORDER BY x.name, b.name",
       knows_same_age},
      // Inside a list and an expression of the WHERE.
      {"MATCH (a:Person), (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.age IN [a.age, 0] } "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       "MATCH (a:Person), (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.age - a.age = 0 } "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       knows_same_age},
      // A relationship of the row, read by the pattern's WHERE only.
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE (b)-[:KNOWS]->({since: r.since}) RETURN count(*)",
       "MATCH (a:Person)-[r:KNOWS]->(b) WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.since = r.since } RETURN count(*)",
       "[[0]]"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE EXISTS { (b)-[s:KNOWS]->() WHERE s.since > r.since } "
       "RETURN a.name, b.name",
       "MATCH (a:Person)-[r:KNOWS]->(b) WHERE EXISTS { (b)-[s:KNOWS]->() WHERE r.since < s.since } "
       "RETURN a.name, b.name",
       R"([["Ann","Bob"]])"},
      // Counted and listed.
      {"MATCH (a:Person), (b:Person) WHERE size([(b)-[:KNOWS]->({age: a.age}) | 1]) > 0 "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       "MATCH (a:Person), (b:Person) WHERE size([(b)-[:KNOWS]->(c) WHERE c.age = a.age | 1]) > 0 "
       "RETURN a.name, b.name ORDER BY a.name, b.name",
       knows_same_age},
      {"MATCH (a:Person {name: 'Dora'}), (b:Person) RETURN b.name, [(b)-[:KNOWS]->(c {age: a.age}) | c.name] "
       "ORDER BY b.name",
       "MATCH (a:Person {name: 'Dora'}), (b:Person) RETURN b.name, [(b)-[:KNOWS]->(c) WHERE c.age = a.age | c.name] "
       "ORDER BY b.name",
       R"([["Ann",[]],["Bob",["Dora"]],["Carl",[]],["Dora",[]],["Eve",[]]])"},
      // Values of the row: carried by WITH, and fields of UNWIND rows.
      {"MATCH (a:Person) WITH a.age AS x MATCH (b:Person) WHERE (b)-[:KNOWS]->({age: x}) "
       "RETURN x, b.name ORDER BY x, b.name",
       "MATCH (a:Person) WITH a.age AS x MATCH (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.age = x } "
       "RETURN x, b.name ORDER BY x, b.name",
       R"([[25,"Carl"],[31,"Bob"],[35,"Ann"],[40,"Bob"]])"},
      {"UNWIND [{age: 35}, {age: 99}] AS r MATCH (b:Person) WHERE (b)-[:KNOWS]->({age: r.age}) RETURN r.age, b.name",
       "UNWIND [{age: 35}, {age: 99}] AS r MATCH (b:Person) WHERE EXISTS { (b)-[:KNOWS]->(c) WHERE c.age = r.age } "
       "RETURN r.age, b.name",
       R"([[35,"Ann"]])"},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.inline_form);
    const QueryResult a = query(c.inline_form), b = query(c.where_form);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(a.rows, json::parse(c.expected));
    EXPECT_EQ(b.rows, a.rows) << c.where_form;
  }
  // What stays refused says what it cannot read, in the query's own words.
  const Case refused[] = {
      {"MATCH (a:Person), (b:Person) WITH a.age AS x, b WHERE (b)-[:KNOWS]->({age: x}) RETURN b.name",
       "Invalid query: unsupported access in existential subquery WHERE: a pattern predicate cannot read 'x' of the "
       "enclosing row here yet"},
  };
  for (const Case& c : refused) EXPECT_EQ(query(c.text).error, c.expected) << c.text;
}

TEST_F(PatternPredicateRead, PatternComprehensionRefusals) {
  const Case cases[] = {
      {"MATCH (a:Person) RETURN [p = (a)-[*]->() | p]",
       "a path named in a pattern comprehension with a variable-length relationship is not supported yet"},
      {"MATCH (a:Person) RETURN [(a)-[r*]->(b) | b]",
       "pattern predicate variable-length relationship aliases are not supported yet"},
      // Nodes are never stored as a property; after grouping a pattern
      // comprehension is no value.
      {"MATCH (a:Person) SET a.n = [(a)-->(b) | b]", "Bare graph variable 'b' not allowed as scalar SET RHS"},
      {"MATCH (a:Person) RETURN a, [(a)-->(b) | b.name] + collect(a.name)",
       "post-aggregate pattern comprehensions are not supported yet"},
      {"MATCH (a:Person) RETURN a, size([(a)-->(b) | b]) + count(*)",
       "post-aggregate pattern counts are not supported yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = query(c.text).error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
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

// A writing block whose pattern predicate reads another node of the row.
TEST_P(PatternPredicateWrite, PatternReadsTheOuterRow) {
  ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'})-[:K]->(:P {name: 'c'}), (:T {want: 'b'}), "
                "(:T {want: 'c'}), (:T {want: 'z'})"),
            "");
  EXPECT_EQ(rows("MATCH (t:T), (x:P) WHERE (x)-[:K]->({name: t.want}) SET x.to = t.want "
                 "RETURN x.name, t.want ORDER BY x.name"),
            json::parse(R"([["a","b"],["b","c"]])"));
  EXPECT_EQ(rows("MATCH (t:T), (x:P) WHERE NOT (x)<-[:K]-({name: t.want}) AND t.want = 'b' "
                 "RETURN x.name ORDER BY x.name"),
            json::parse(R"([["a"],["b"]])"));
  EXPECT_EQ(rows("MATCH (x:P) RETURN x.name, x.to ORDER BY x.name"),
            json::parse(R"([["a","b"],["b","c"],["c",null]])"));
  expect_shape_exact("writes filtered by a pattern reading the row");
}

// Pattern comprehensions after writes (they see the block's writes) and as
// written values.
TEST_P(PatternPredicateWrite, PatternComprehensions) {
  ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'})-[:K]->(:P {name: 'c'}), (:P {name: 'd'})"), "");
  const Case cases[] = {
      {"MATCH (x:P) SET x.seen = true RETURN x.name, [(x)-[:K]->(y) | y.name] ORDER BY x.name",
       R"([["a",["b"]],["b",["c"]],["c",[]],["d",[]]])"},
      {"MATCH (x:P) WITH x, [(x)-[:K]-(y) WHERE y.name <> 'a' | y.name] AS ns SET x.ns = ns RETURN x.name, x.ns "
       "ORDER BY x.name",
       R"([["a",["b"]],["b",["c"]],["c",["b"]],["d",[]]])"},
      {"MATCH (x:P {name: 'c'}) CREATE (x)-[:K]->(:P {name: 'e'}) RETURN [(x)-[:K]->(y) | y.name]", R"([[["e"]]])"},
      {"MATCH (x:P {name: 'd'}) MERGE (x)-[:K]->(:P {name: 'f'}) RETURN [(x)-->(y) | y.name]", R"([[["f"]]])"},
      // Counted in the WHERE of a writing block, before its writes.
      {"MATCH (x:P) WHERE size([(x)-[:K]-() | 1]) = 2 SET x.mid = true RETURN x.name ORDER BY x.name",
       R"([["b"],["c"]])"},
      {"MATCH (x:P) WHERE 'e' IN [(x)-[:K]->(y) | y.name] DETACH DELETE x RETURN count(*)", "[[1]]"},
      // ... reading the row and whole nodes, with a list comprehension inside.
      {"MATCH (x:P), (z:P {name: 'b'}) WHERE z IN [(x)-[:K]->(y) WHERE y.name > x.name | y] SET x.to_b = true "
       "RETURN x.name",
       R"([["a"]])"},
      {"MATCH (x:P) WHERE 'ab' IN [(x)-[:K]->(y) | [s IN [x.name] | s + y.name]][0] SET x.ab = true RETURN x.name",
       R"([["a"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), json::parse(c.expected));
  }
  expect_shape_exact("pattern comprehensions in writing statements");
}

}  // namespace
}  // namespace pattern_predicate_test
}  // namespace capi_test
