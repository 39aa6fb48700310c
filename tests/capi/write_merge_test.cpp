// MERGE end to end through the C interface: nodes with and without keys and
// labels, relationships directed and undirected between bound, merged and
// new ends, chains, MERGE after MATCH, WITH and UNWIND, ON CREATE / ON MATCH
// on exactly the rows that created or matched, later rows of a statement
// matching what earlier rows created, null keys refused before any write,
// and the graph-shape statistics equal to a recount after every statement,
// with explicit deltas and with the triggers of a block that needs them.
#include <cstring>

#include "capi/write_fixture.h"

namespace capi_test {
namespace write_merge_test {
namespace {

using nlohmann::json;

constexpr const char* kGraph =
    "CREATE (a:A {k: 1, name: 'a'})-[:R {w: 1}]->(b:B {k: 2, name: 'b'}), (c:A {k: 3, name: 'c'}), "
    "(d:P {id: 1.0, name: 'd'}), (e:P {id: '1', name: 'e'})";

// A write, the variable it binds (to put the block in trigger mode with a
// SET that changes nothing), how often it runs, and a check of the graph.
struct Case {
  const char* write;
  const char* var;
  int runs;
  const char* check;
  const char* expected;
};

class WriteMerge : public WriteDb {
 protected:
  void reset() {
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    ASSERT_EQ(run(kGraph), "");
  }

  // Each case from kGraph, once with explicit statistics deltas and once with
  // the block in trigger mode ("SET v += {}" is not a write explicit deltas
  // count, so the whole block keeps the statistics through triggers).
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases)
      for (const bool triggers : {false, true}) {
        SCOPED_TRACE(std::string(c.write) + (triggers ? " [trigger mode]" : " [explicit deltas]"));
        reset();
        const std::string write = triggers ? std::string(c.write) + " SET " + c.var + " += {}" : std::string(c.write);
        for (int i = 0; i < c.runs; ++i) ASSERT_EQ(run(write), "");
        EXPECT_EQ(sorted_rows(c.check), sorted_json(c.expected));
        expect_shape_exact(write);
      }
  }
};
DALQ_WRITE_SUITE(WriteMerge);

TEST_P(WriteMerge, Nodes) {
  run_cases({
      // By key and label: found, not duplicated, on a second run too.
      {"MERGE (n:A {k: 1})", "n", 2, "MATCH (n:A) RETURN n.k, n.name", R"([[1,"a"],[3,"c"]])"},
      {"MERGE (n:A {k: 5})", "n", 2, "MATCH (n:A) RETURN n.k, n.name", R"([[1,"a"],[3,"c"],[5,null]])"},
      // The label takes part in the match: B {k: 1} is new.
      {"MERGE (n:B {k: 1})", "n", 1, "MATCH (n:B) RETURN n.k", "[[1],[2]]"},
      // Several labels and keys; the key order does not matter.
      {"MERGE (n:A:X {name: 'z', k: 9})", "n", 2, "MATCH (n:X) RETURN labels(n), n.k, n.name",
       R"([[["A","X"],9,"z"]])"},
      {"MERGE (n:A {name: 'a', k: 1})", "n", 1, "MATCH (n:A) RETURN count(n)", "[[2]]"},
      {"MERGE (n:A {name: 'a', k: 2})", "n", 1, "MATCH (n:A) RETURN count(n)", "[[3]]"},
      // Without a label, by key only; 1 matches a stored 1.0, never '1'.
      {"MERGE (n {id: 1})", "n", 1, "MATCH (n {id: 1}) RETURN n.name", R"([["d"]])"},
      {"MERGE (n:P {id: '1'})", "n", 1, "MATCH (n:P) RETURN n.name", R"([["d"],["e"]])"},
      {"MERGE (n:P {id: 2})", "n", 1, "MATCH (n:P) RETURN n.id", R"([[1.0],[2],["1"]])"},
      // Values of every stored kind as keys: booleans, lists, temporals.
      {"MERGE (n:V {b: true, l: [1, 2], d: date('2024-01-02')})", "n", 2, "MATCH (n:V) RETURN n.b, n.l, n.d",
       R"([[true,[1,2],"2024-01-02"]])"},
      // By label only: every node of the label, or one new node.
      {"MERGE (n:A)", "n", 1, "MATCH (n:A) RETURN count(n)", "[[2]]"},
      {"MERGE (n:Q)", "n", 2, "MATCH (n:Q) RETURN count(n), labels(n)", R"([[1,["Q"]]])"},
      // Neither: any node matches.
      {"MERGE (n)", "n", 1, "MATCH (n) RETURN count(n)", "[[5]]"},
      // A computed key.
      {"MERGE (n:A {k: 1 + 1, name: 'x' + 'y'})", "n", 2, "MATCH (n:A) RETURN n.k, n.name",
       R"([[1,"a"],[2,"xy"],[3,"c"]])"},
  });
}

TEST_P(WriteMerge, Relationships) {
  run_cases({
      // Between bound ends, directed: found, or created once.
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[r:R]->(b)", "r", 2,
       "MATCH (x)-[r:R]->(y) RETURN x.name, y.name, r.w", R"([["a","b",1]])"},
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (b)-[r:R]->(a)", "r", 2,
       "MATCH (x)-[r:R]->(y) RETURN x.name, y.name", R"([["a","b"],["b","a"]])"},
      // Undirected: either direction matches; a missing one goes as written.
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (b)-[r:R]-(a)", "r", 2,
       "MATCH (x)-[r:R]->(y) RETURN x.name, y.name", R"([["a","b"]])"},
      {"MATCH (a {name: 'a'}), (c {name: 'c'}) MERGE (c)-[r:R]-(a)", "r", 2,
       "MATCH (x)-[r:R]->(y) RETURN x.name, y.name", R"([["a","b"],["c","a"]])"},
      // Properties of the relationship are match keys.
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[r:R {w: 2}]->(b)", "r", 2,
       "MATCH ()-[r:R]->() RETURN r.w", "[[1],[2]]"},
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[r:R {w: 1.0}]->(b)", "r", 1,
       "MATCH ()-[r:R]->() RETURN r.w", "[[1]]"},
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[r:R {w: '1'}]->(b)", "r", 1,
       "MATCH ()-[r:R]->() RETURN r.w", R"([[1],["1"]])"},
      // One end new: found through the relationship by its labels and keys,
      // or created with it; a node of that label and key elsewhere is not the
      // pattern's (c gets a B of its own, without b's name).
      {"MATCH (a {name: 'a'}) MERGE (a)-[r:S]->(x:X {k: 7})", "r", 2,
       "MATCH (a)-[:S]->(x) RETURN a.name, labels(x), x.k", R"([["a",["X"],7]])"},
      {"MATCH (c {name: 'c'}) MERGE (c)-[r:R]->(b:B {k: 2})", "r", 2,
       "MATCH (x)-[:R]->(y:B) RETURN x.name, y.name", R"([["a","b"],["c",null]])"},
      // A bare new end is found through the relationship, or created with it.
      {"MATCH (a {name: 'a'}) MERGE (a)-[r:R]->(x)", "r", 2, "MATCH (a)-[:R]->(x) RETURN a.name, x.name",
       R"([["a","b"]])"},
      {"MATCH (c {name: 'c'}) MERGE (c)-[r:R]->(x)", "r", 2, "MATCH (a)-[:R]->(x) RETURN a.name, x.name",
       R"([["a","b"],["c",null]])"},
      {"MATCH (b {name: 'b'}) MERGE (x)-[r:R]->(b)", "r", 2, "MATCH (a)-[:R]->(x) RETURN a.name, x.name",
       R"([["a","b"]])"},
      {"MATCH (b {name: 'b'}) MERGE (b)-[r:R]-(x)", "r", 2, "MATCH (a)-[:R]->(x) RETURN a.name, x.name",
       R"([["a","b"]])"},
      {"MATCH (a {name: 'c'}) MERGE (a)<-[r:T]-()", "r", 2, "MATCH (x)-[:T]->(y) RETURN labels(x), y.name",
       R"([[[],"c"]])"},
      // The whole path new, and found again.
      {"MERGE (x:X {k: 1})-[r:T {w: 3}]->(y:Y {k: 2})", "r", 2,
       "MATCH (x)-[r:T]->(y) RETURN labels(x), x.k, r.w, labels(y), y.k", R"([[["X"],1,3,["Y"],2]])"},
      {"MERGE (x:A {k: 1})-[r:R]->(y:B {k: 2})", "r", 1, "MATCH ()-[r:R]->() RETURN count(r)", "[[1]]"},
      {"MERGE ()-[r:U]->()", "r", 2, "MATCH (x)-[:U]->(y) RETURN labels(x), labels(y)", "[[[],[]]]"},
      // Chains: one hop per relationship, sharing the middle node.
      {"MERGE (x:X {k: 1})-[r:U]->(y:Y {k: 2})-[s:V]->(z:Z {k: 3})", "s", 2,
       "MATCH (x)-[:U]->(y)-[:V]->(z) RETURN x.k, y.k, z.k", "[[1,2,3]]"},
      {"MATCH (a {name: 'a'}) MERGE (a)-[r:R]->(b:B {k: 2})-[s:S]->(c:C)", "s", 2,
       "MATCH (a)-[:R]->(b)-[:S]->(c) RETURN a.name, b.name, labels(c)", R"([["a","b",["C"]]])"},
  });
}

// A relationship pattern is found or created whole: an end not bound before
// the MERGE is one the relationship reaches, with its labels and keys, never
// any node that holds them elsewhere; a self-loop's one end is one node.
TEST_P(WriteMerge, FreeEndsAreFoundThroughTheRelationship) {
  run_cases({
      // Each A gets a T of its own, found again the second time: one row
      // per A, not one per A and T (ON MATCH once per relationship).
      {"MATCH (t:A) WITH collect(t) AS ts UNWIND ts AS x MERGE (x)-[r:Q]->(y:Y) ON CREATE SET r.c = 0 "
       "ON MATCH SET r.c = r.c + 1",
       "r", 2, "MATCH (x)-[r:Q]->(y) RETURN x.name, r.c, labels(y)", R"([["a",1,["Y"]],["c",1,["Y"]]])"},
      {"MATCH (a:A) MERGE (a)-[r:Z]->(b:B {k: a.k + 100}) ON CREATE SET b.new = true ON MATCH SET b.seen = true", "r",
       2, "MATCH (a)-[:Z]->(b) RETURN a.name, b.k, b.new, b.seen", R"([["a",101,true,true],["c",103,true,true]])"},
      // Rows of one key share what the first created.
      {"UNWIND [1, 1, 2] AS i MATCH (a {name: 'a'}) MERGE (a)-[r:U]->(c:C {i: i})", "r", 2,
       "MATCH (a)-[:U]->(c) RETURN c.i", "[[1],[2]]"},
      // Both ends free: by what each holds, either way round when undirected
      // (driven by either end's key), a number key matching 1.0, a list key
      // matching its other form.
      {"MERGE (x:A {k: 5})-[r:R]->(y:B {k: 6})", "r", 2, "MATCH (x)-[:R]->(y) RETURN x.k, y.k", "[[1,2],[5,6]]"},
      {"MERGE (x:B {k: 2.0})-[r:R]-(y:A {k: 1})", "r", 2, "MATCH (x)-[:R]->(y) RETURN x.k, y.k", "[[1,2]]"},
      {"MERGE (x:B)-[r:R]-(y:A {k: 1})", "r", 2, "MATCH (x)-[:R]->(y) RETURN x.k, y.k", "[[1,2]]"},
      {"MERGE (x:A {k: 1})-[r:R]->(y:B {name: 'b'})", "r", 2, "MATCH (x)-[:R]->(y) RETURN x.k, y.k", "[[1,2]]"},
      {"MERGE (x:L {k: [1, 2]})-[r:R]->(y:B) WITH 1 AS one MERGE (x:L {k: [1.0, 2.0]})-[r:R]->(y:B)", "r", 2,
       "MATCH (x:L)-[:R]->(y) RETURN x.k, labels(y)", R"([[[1,2],["B"]]])"},
      {"MERGE (x:B)-[r:R]-(y:A)", "r", 2, "MATCH (x)-[:R]->(y) RETURN x.name, y.name", R"([["a","b"]])"},
      {"MERGE (x:B)-[r:R]->(y:A)", "r", 2, "MATCH (x)-[:R]->(y) RETURN labels(x), labels(y), x.name",
       R"([[["A"],["B"],"a"],[["B"],["A"],null]])"},
      // Self-loops: one node, one relationship, found again.
      {"MERGE (a)-[r:L]->(a)", "r", 2, "MATCH (x)-[:L]->(y) RETURN x = y, labels(x)", "[[true,[]]]"},
      {"MERGE (a:S {k: 1})-[r:L]->(a)", "r", 2, "MATCH (x)-[:L]->(y) RETURN x = y, labels(x), x.k",
       R"([[true,["S"],1]])"},
  });
  reset();
  EXPECT_EQ(run("MERGE (a)-[:L]->(a)"), "");
  EXPECT_EQ(run("MERGE (a:S {k: 1})-[:L]->(a)"), "");
  EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), json::parse("[[7]]"));
  // A null key of a free end is refused before anything is written.
  const auto before = snapshot();
  EXPECT_EQ(message(run("MATCH (a:A) MERGE (a)-[:Z]->(b:B {k: a.missing})")),
            "MERGE cannot use a null value for property 'k'");
  EXPECT_EQ(snapshot(), before);
}

TEST_P(WriteMerge, AfterMatchWithAndUnwind) {
  run_cases({
      // One MERGE per binding row; rows of one key share the node.
      {"MATCH (a:A) MERGE (n:K {k: a.k % 2})", "n", 2, "MATCH (n:K) RETURN n.k", "[[1]]"},
      {"MATCH (a) WITH a.name AS name MERGE (n:N {name: name})", "n", 2, "MATCH (n:N) RETURN n.name",
       R"([["a"],["b"],["c"],["d"],["e"]])"},
      {"UNWIND [1, 2, 1, 3, 2] AS x MERGE (n:A {k: x})", "n", 1, "MATCH (n:A) RETURN n.k, n.name",
       R"([[1,"a"],[2,null],[3,"c"]])"},
      {"UNWIND [[1, 2], [1, 2], [2, 1]] AS p MATCH (a:A {k: 1}) MERGE (a)-[r:L {p: p}]->(t:T {p: p})", "r", 2,
       "MATCH (a)-[r:L]->(t) RETURN r.p, t.p", "[[[1,2],[1,2]],[[2,1],[2,1]]]"},
      // Each row of the MATCH gets its own relationship to one shared new node.
      {"MATCH (a:A) MERGE (a)-[r:M]->(h:H {k: 0})", "r", 2, "MATCH (a)-[:M]->(h) RETURN a.name, h.k",
       R"([["a",0],["c",0]])"},
      // Rows whose bound end is null take no part.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) MERGE (b)-[r:Back]->(a)", "r", 1,
       "MATCH (x)-[:Back]->(y) RETURN x.name, y.name", R"([["b","a"]])"},
      // MERGE then CREATE and SET on what it bound.
      {"MERGE (n:A {k: 1}) CREATE (n)-[:C]->(:New) SET n.seen = true", "n", 1,
       "MATCH (n:A)-[:C]->(m) RETURN n.name, n.seen, labels(m)", R"([["a",true,["New"]]])"},
  });
}

TEST_P(WriteMerge, OnCreateAndOnMatch) {
  run_cases({
      {"MERGE (n:A {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1", "n", 1, "MATCH (n:A) RETURN n.k, n.c, n.m",
       "[[1,null,1],[3,null,null]]"},
      {"MERGE (n:A {k: 7}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1", "n", 2, "MATCH (n:A) RETURN n.k, n.c, n.m",
       "[[1,null,null],[3,null,null],[7,1,1]]"},
      // Label changes go through the statistics triggers, never twice.
      {"MERGE (n:A {k: 8}) ON CREATE SET n:M, n.c = 2", "n", 1, "MATCH (n:M) RETURN labels(n), n.c",
       R"([[["A","M"],2]])"},
      {"MERGE (n:A {k: 1}) ON MATCH SET n:M REMOVE n.name", "n", 1, "MATCH (n:M) RETURN n.k, n.name", "[[1,null]]"},
      // Without keys: every matched node, or the one created.
      {"MERGE (n:A) ON MATCH SET n.m = n.k * 10", "n", 1, "MATCH (n:A) RETURN n.k, n.m", "[[1,10],[3,30]]"},
      {"MERGE (n:Q) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1", "n", 2, "MATCH (n:Q) RETURN n.c, n.m", "[[1,1]]"},
      // Relationships: the items follow the relationship.
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[r:R]->(b) ON CREATE SET r.c = 1 ON MATCH SET r.m = 1",
       "r", 1, "MATCH ()-[r:R]->() RETURN r.w, r.c, r.m", "[[1,null,1]]"},
      {"MATCH (a {name: 'c'}) MERGE (a)-[r:R]->(x:X {k: 1}) ON CREATE SET r.c = 1, x.c = 1, a.c = 1 ON MATCH "
       "SET r.m = 1, a.m = 1",
       "r", 2, "MATCH (a)-[r:R]->(x:X) RETURN a.c, a.m, r.c, r.m, x.c", "[[1,1,1,1,1]]"},
      // An item on a variable bound before the MERGE.
      {"MATCH (a {name: 'a'}) MERGE (q:Q {k: 1}) ON CREATE SET a.made = q.k", "q", 1,
       "MATCH (n {name: 'a'}) RETURN n.made", "[[1]]"},
      // Several rows of one key: the first creates, the later ones match it.
      {"UNWIND [5, 5, 6] AS x MERGE (n:A {k: x}) ON CREATE SET n.c = x ON MATCH SET n.m = x", "n", 1,
       "MATCH (n:A) RETURN n.k, n.c, n.m", "[[1,null,null],[3,null,null],[5,5,5],[6,6,null]]"},
      {"UNWIND [1, 1] AS x MATCH (a {name: 'c'}) MERGE (a)-[r:N]->(b:B {k: 2}) ON CREATE SET r.c = x ON MATCH "
       "SET r.m = x",
       "r", 1, "MATCH ()-[r:N]->() RETURN r.c, r.m", "[[1,1]]"},
  });
}

// An ON CREATE or ON MATCH item that rewrites a match key: each row looks
// for its key after the earlier rows' items ran. A SET clause after the
// MERGE runs once the MERGE has taken every row.
TEST_P(WriteMerge, ActionsRewritingTheKeyAreSeenByLaterRows) {
  run_cases({
      {"UNWIND [1, 2] AS i MERGE (n:T {name: 'v'}) ON CREATE SET n.name = 'w'", "n", 1, "MATCH (n:T) RETURN n.name",
       R"([["w"],["w"]])"},
      {"UNWIND [1, 2, 3] AS i MERGE (n:A {k: 1}) ON MATCH SET n.k = 10 + i", "n", 1,
       "MATCH (n:A) RETURN n.k, n.name", R"([[3,"c"],[11,"a"],[13,null]])"},
      // The first row's node takes the second row's key: the second matches it.
      {"UNWIND ['v', 'w'] AS x MERGE (n:T {name: x}) ON CREATE SET n.name = 'w', n.c = x ON MATCH SET n.m = x", "n", 1,
       "MATCH (n:T) RETURN n.name, n.c, n.m", R"([["w","v","w"]])"},
      {"UNWIND [1, 2] AS i MERGE (n:T {name: 'v'}) ON CREATE SET n += {name: 'w', i: i}", "n", 1,
       "MATCH (n:T) RETURN n.name, n.i", R"([["w",1],["w",2]])"},
      {"UNWIND [1, 2] AS i MERGE (n:T {name: 'v'}) ON CREATE SET n += {i: i}", "n", 1, "MATCH (n:T) RETURN n.name, n.i",
       R"([["v",1]])"},
      {"UNWIND [1, 2] AS i MERGE (n:T {name: 'v'}) SET n.name = 'w'", "n", 1, "MATCH (n:T) RETURN n.name",
       R"([["w"]])"},
      // Relationship keys, and the key of an end merged with the relationship.
      {"UNWIND [1, 2] AS i MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[r:R {w: 1}]->(b) ON MATCH SET r.w = 10 + i",
       "r", 1, "MATCH ()-[r:R]->() RETURN r.w", "[[1],[11]]"},
      {"UNWIND [1, 2] AS i MATCH (a {name: 'c'}), (b {name: 'b'}) MERGE (a)-[r:S {w: 0}]->(b) ON CREATE SET r.w = i",
       "r", 1, "MATCH ()-[r:S]->() RETURN r.w", "[[1],[2]]"},
      {"UNWIND [1, 2] AS i MATCH (a {name: 'a'}) MERGE (a)-[r:Q]->(x:X {k: 0}) ON CREATE SET x.k = i", "r", 1,
       "MATCH (a)-[:Q]->(x:X) RETURN a.name, x.k", R"([["a",1],["a",2]])"},
  });
  reset();
  EXPECT_EQ(rows("UNWIND [1, 2, 3] AS i MERGE (n:T {name: 'v'}) ON MATCH SET n.name = 'w' RETURN i, n.name"),
            json::parse(R"([[1,"w"],[2,"w"],[3,"v"]])"));
  EXPECT_EQ(sorted_rows("UNWIND [1, 2] AS i MERGE (n:A {k: 1}) ON MATCH SET n.k = 5 WITH i, n MATCH (m:A) "
                        "RETURN i, n.k, count(m)"),
            sorted_json("[[1,5,3],[2,1,3]]"));
  expect_shape_exact("MERGE rewriting its key with RETURN");
}

TEST_P(WriteMerge, RowsAfterMerge) {
  reset();
  // One row per (binding row, node), matched nodes in id order.
  EXPECT_EQ(rows("UNWIND [1, 2] AS x MERGE (n:A) RETURN x, n.k"), json::parse("[[1,1],[1,3],[2,1],[2,3]]"));
  EXPECT_EQ(rows("UNWIND ['p', 'q', 'p'] AS s MERGE (n:S {s: s}) RETURN s, n.s"),
            json::parse(R"([["p","p"],["q","q"],["p","p"]])"));
  EXPECT_EQ(sorted_rows("MATCH (n:S) RETURN n.s"), sorted_json(R"([["p"],["q"]])"));
  EXPECT_EQ(rows("MATCH (a:A) WITH a ORDER BY a.k MERGE (a)-[r:R]->(b:B {k: 2}) RETURN a.name, b.name, r.w"),
            json::parse(R"([["a","b",1],["c",null,null]])"));
  expect_shape_exact("MERGE with RETURN");
}

// MERGE renumbers the binding rows: a named path of the MATCH before it
// follows its own row (also a path over a variable-length segment).
TEST_P(WriteMerge, NamedPathsFollowTheRowsMergeMakes) {
  reset();
  ASSERT_EQ(run("CREATE (:Q {i: 1}), (:Q {i: 2})"), "");
  EXPECT_EQ(sorted_rows("MATCH p = (a)-[:R]->(b) MERGE (x:Q) RETURN x.i, [n IN nodes(p) | n.name], length(p)"),
            sorted_json(R"([[1,["a","b"],1],[2,["a","b"],1]])"));
  EXPECT_EQ(sorted_rows("MATCH p = (a:A)-[:R*]->(b) MERGE (x:Q) RETURN x.i, [n IN nodes(p) | n.name], length(p)"),
            sorted_json(R"([[1,["a","b"],1],[2,["a","b"],1]])"));
  EXPECT_EQ(sorted_rows("MATCH p = (a:A) MERGE (x:Q) RETURN x.i, [n IN nodes(p) | n.name]"),
            sorted_json(R"([[1,["a"]],[1,["c"]],[2,["a"]],[2,["c"]]])"));
  EXPECT_EQ(sorted_rows("MATCH p = (a:A) WHERE a.k = 3 MERGE (a)-[:M]->(x:Q {i: 1}) RETURN [n IN nodes(p) | n.name], "
                        "x.i"),
            sorted_json(R"([[["c"],1]])"));
  // The MERGE before made c a Q of its own: three Q nodes.
  EXPECT_EQ(sorted_rows("MATCH p = (a)-[:R]->(b) MERGE (x:Q) WITH p, x RETURN x.i, length(p), "
                        "[r IN relationships(p) | r.w]"),
            sorted_json(R"([[1,1,[1]],[1,1,[1]],[2,1,[1]]])"));
  expect_shape_exact("MERGE after a named path");
}

// The named path of a MERGE holds what the MERGE matched or created.
TEST_P(WriteMerge, NamedPathsOfMerge) {
  reset();
  EXPECT_EQ(rows("MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE p = (a)-[:R]->(b) "
                 "RETURN length(p), [n IN nodes(p) | n.name], [r IN relationships(p) | r.w]"),
            json::parse(R"([[1,["a","b"],[1]]])"));
  // Created, written right to left and undirected: the path keeps the
  // written order of its nodes.
  EXPECT_EQ(rows("MATCH (a {name: 'a'}), (c {name: 'c'}) MERGE p = (c)<-[:S]-(a) "
                 "RETURN [n IN nodes(p) | n.name], [r IN relationships(p) | type(r)]"),
            json::parse(R"([[["c","a"],["S"]]])"));
  EXPECT_EQ(rows("MATCH (a {name: 'a'}), (c {name: 'c'}) MERGE p = (c)-[:S]-(a) RETURN [n IN nodes(p) | n.name]"),
            json::parse(R"([[["c","a"]]])"));
  EXPECT_EQ(count("edge"), 2);
  // New ends, a chain, anonymous elements, carried through WITH.
  EXPECT_EQ(rows("UNWIND [1, 2, 1] AS x MERGE p = (:M {k: x})-[:T]->(:N)-[:U]->(z:Z) WITH x, p "
                 "RETURN x, length(p), [n IN nodes(p) | labels(n)[0]]"),
            json::parse(R"([[1,2,["M","N","Z"]],[2,2,["M","N","Z"]],[1,2,["M","N","Z"]]])"));
  EXPECT_EQ(rows("MERGE p = (n:A {k: 1}) RETURN p IS NULL, length(p), [n IN nodes(p) | n.name]"),
            json::parse(R"([[false,0,["a"]]])"));
  expect_shape_exact("MERGE of named paths");
}

TEST_P(WriteMerge, RepeatedKeysFromParameterRows) {
  reset();
  DalqQueryParams* p = dalq_query_params_new();
  const std::string name = "rows", value = R"([{"id": 1}, {"id": 2}, {"id": 1}, {"id": 3}, {"id": 2}, {"id": 1}])";
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                       reinterpret_cast<const uint8_t*>(value.data()), value.size(), &err),
            DALQ_OK)
      << take_err(err);
  const std::string write = "UNWIND $rows AS r MERGE (n:P {id: r.id}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1";
  EXPECT_EQ(run(write, p), "");
  // 1 matched the stored 1.0 (ON MATCH only); 2 and 3 were created once each,
  // and the later rows of 2 matched the node the first row created.
  EXPECT_EQ(sorted_rows("MATCH (n:P) RETURN n.id, n.c, n.m"),
            sorted_json(R"([[1.0,null,1],["1",null,null],[2,1,1],[3,1,null]])"));
  expect_shape_exact(write);
  EXPECT_EQ(run(write, p), "");
  EXPECT_EQ(sorted_rows("MATCH (n:P) RETURN n.id, n.c, n.m"),
            sorted_json(R"([[1.0,null,1],["1",null,null],[2,1,1],[3,1,1]])"));
  expect_shape_exact(write + " (again)");
  dalq_query_params_free(p);
}

TEST_P(WriteMerge, NullKeysFailAndChangeNothing) {
  reset();
  const int64_t nodes = count("node"), edges = count("edge"), props = count("node_property");
  const struct {
    const char* text;
    const char* property;
  } cases[] = {
      {"MERGE (n:P {id: null})", "id"},
      {"UNWIND [1, null, 2] AS x MERGE (n:P {id: x})", "id"},
      {"UNWIND [{a: 1, b: 1}, {a: 2}] AS r MERGE (n:P {id: r.a, other: r.b})", "other"},
      {"UNWIND [1, null] AS x MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[:R {w: x}]->(b)", "w"},
      {"UNWIND [3, null] AS x MERGE (a:A {k: x})-[:R]->(b:B {k: 2})", "k"},
      {"MERGE (n:P {id: 5}) WITH n UNWIND [1, null] AS x MERGE (m:P {id: x})", "id"},
      {"UNWIND ['v', null] AS x MERGE (n:P {id: x}) ON CREATE SET n.id = 'w'", "id"},
  };
  for (const auto& c : cases) {
    const std::string e = run(c.text);
    EXPECT_NE(e.find(std::string("MERGE cannot use a null value for property '") + c.property + "'"), std::string::npos)
        << c.text << ": " << e;
    EXPECT_EQ(e.find("constraint"), std::string::npos) << e;
    EXPECT_EQ(count("node"), nodes) << c.text;
    EXPECT_EQ(count("edge"), edges) << c.text;
    EXPECT_EQ(count("node_property"), props) << c.text;
    expect_shape_exact(c.text);
  }
}

// What MERGE could neither match nor write is refused, not dropped: labels
// or properties on a node bound before the clause, a choice of relationship
// types. Bare references to bound nodes still merge between them.
TEST_P(WriteMerge, WhatCannotBeMergedIsRefused) {
  reset();
  const int64_t nodes = count("node"), edges = count("edge"), props = count("node_property");
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"MATCH (a {name: 'a'}) MERGE (a:Q)", "MERGE cannot add labels or properties to 'a', which is already bound"},
      {"MATCH (a {name: 'a'}) MERGE (a {x: 1})-[:R]->(b)", "MERGE cannot add labels or properties to 'a'"},
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[:R]->(b:Q)", "MERGE cannot add labels or properties to 'b'"},
      {"MATCH (a {name: 'a'}) WITH a MERGE (c:C {k: 1})-[:R]->(a {name: 'a'})",
       "MERGE cannot add labels or properties to 'a'"},
      {"MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a)-[:R|S]->(b)",
       "MERGE needs exactly one relationship type, not a choice of several"},
      {"MERGE (a:C {k: 1})-[:R|S]->(b:C {k: 2})", "MERGE needs exactly one relationship type"},
      {"MATCH (a {name: 'a'}) CREATE (a)-[:R|S]->(:C)", "CREATE needs exactly one relationship type"},
  };
  for (const auto& c : cases) {
    const std::string e = run(c.text);
    EXPECT_NE(e.find(c.message), std::string::npos) << c.text << ": " << e;
    EXPECT_EQ(count("node"), nodes) << c.text;
    EXPECT_EQ(count("edge"), edges) << c.text;
    EXPECT_EQ(count("node_property"), props) << c.text;
  }
  // A bare bound reference, an empty map on it, and labelled middle nodes of
  // a chain merged by the clause itself are fine.
  EXPECT_EQ(run("MATCH (a {name: 'a'}), (b {name: 'b'}) MERGE (a {})-[:R]->(b)"), "");
  EXPECT_EQ(run("MERGE (x:C {k: 1})-[:R]->(y:C {k: 2})-[:R]->(z:C {k: 3})"), "");
  EXPECT_EQ(count("edge"), edges + 2);
  expect_shape_exact("after refusals");
}

TEST_P(WriteMerge, InsideATransaction) {
  reset();
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "UNWIND [7, 7, 8] AS x MERGE (n:A {k: x})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "MERGE (n:A {k: 8})-[:R]->(m:B {k: 2})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  // No A {k: 8} had the relationship: the whole pattern is new.
  EXPECT_EQ(sorted_rows("MATCH (n:A) OPTIONAL MATCH (n)-[:R]->(m) RETURN n.k, m.name"),
            sorted_json(R"([[1,"b"],[3,null],[7,null],[8,null],[8,null]])"));
  expect_shape_exact("MERGE in a transaction");
}

TEST_P(WriteMerge, ExistingNodesAreFoundByIndexProbes) {
  reset();
  DalqExplainTrace* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_explain(db_, "UNWIND [1, 2] AS x MERGE (n:A {k: x, name: 'a'}) MERGE (m:B {k: 2}) MERGE (n)-[:R]->(m)",
                         &t, &err),
            DALQ_OK)
      << take_err(err);
  uint8_t* p = nullptr;
  size_t len = 0;
  ASSERT_EQ(dalq_explain_trace_compact_malloc(t, &p, &len, &err), DALQ_OK) << take_err(err);
  const std::string plan(reinterpret_cast<const char*>(p), len);
  dalq_free(p, len);
  dalq_explain_trace_close(t);
  // The first key through its value index, the other keys and the
  // relationship through the owner's and the endpoints' indexes.
  for (const char* line : {"SEARCH np USING COVERING INDEX idx_np_key_num (key_id=? AND value=?)",
                           "SEARCH np1 USING INDEX sqlite_autoindex_node_property_1 (node_id=? AND key_id=?)",
                           "SEARCH e USING COVERING INDEX idx_edge_from_type_to_id (from_node=? AND type_id=? AND "
                           "to_node=?)"})
    EXPECT_NE(plan.find(line), std::string::npos) << line << "\n" << plan;
  for (const char* scan : {"SCAN np ", "SCAN np\n", "SCAN np1", "SCAN e\n", "SCAN e ", "SCAN node\n", "SCAN edge"})
    EXPECT_EQ(plan.find(scan), std::string::npos) << scan << "\n" << plan;
  // A relationship MERGE whose ends are both free finds them through the
  // relationships of the nodes its first key finds, not every relationship.
  const std::string whole = explain_text("UNWIND [1, 2] AS x MERGE (n:A {k: x, name: 'a'})-[:R]->(m:B {k: 2})");
  for (const char* line : {"SEARCH dp USING COVERING INDEX idx_np_key_num (key_id=? AND value=?)",
                           "SEARCH e USING COVERING INDEX idx_edge_from_type_to_id (from_node=? AND type_id=?)"})
    EXPECT_NE(whole.find(line), std::string::npos) << line << "\n" << whole;
}

}  // namespace
}  // namespace write_merge_test
}  // namespace capi_test
