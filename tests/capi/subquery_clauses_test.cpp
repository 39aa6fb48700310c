// FOREACH and CALL { } through the C interface: rows worked out by hand over
// a small graph, writes read back, inside and outside a host transaction, with
// the small-write fast path on and off; the shapes refused by name.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class SubqueryClauses : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    // a1 -> a2, a1 -> a3, a2 -> a3; a3 has no outgoing relationship.
    ASSERT_EQ(run("CREATE (a1:A {v: 1}), (a2:A {v: 2}), (a3:A {v: 3}), "
                  "(a1)-[:R]->(a2), (a1)-[:R]->(a3), (a2)-[:R]->(a3)"),
              "");
  }
};

TEST_P(SubqueryClauses, CallReturnsRowsJoinedToEachOuterRow) {
  const std::pair<const char*, const char*> cases[] = {
      // Uncorrelated, first clause: runs once.
      {"CALL { MATCH (a:A) RETURN a.v AS v } RETURN v ORDER BY v", "[[1],[2],[3]]"},
      {"CALL { MATCH (a:A) RETURN a ORDER BY a.v DESC LIMIT 2 } RETURN a.v", "[[3],[2]]"},
      // Uncorrelated after other rows: joined to each of them.
      {"UNWIND [1, 2] AS i CALL { MATCH (a:A) RETURN count(a) AS c } RETURN i, c ORDER BY i", "[[1,3],[2,3]]"},
      // Correlated: each outer row's own rows, in the body's order; none
      // drops the outer row.
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN b.v AS bv ORDER BY bv DESC } RETURN a.v, bv",
       "[[1,3],[1,2],[2,3]]"},
      {"MATCH (a:A) CALL { WITH a RETURN a.v * 10 AS d } RETURN a.v, d ORDER BY a.v", "[[1,10],[2,20],[3,30]]"},
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN a.v, b.v ORDER BY a.v, b.v",
       "[[1,2],[1,3],[2,3]]"},
      // Aggregation is per outer row: an outer row without relationships
      // counts 0, and two rows holding the same node count apart.
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN count(b) AS c, collect(b.v) AS l, count(*) AS s } "
       "RETURN a.v, c, l, s ORDER BY a.v",
       "[[1,2,[2,3],2],[2,1,[3],1],[3,0,[],0]]"},
      {"UNWIND [1, 2] AS i MATCH (a:A {v: 1}) CALL { WITH a MATCH (a)-->(b) RETURN sum(b.v) AS t } RETURN i, t "
       "ORDER BY i",
       "[[1,5],[2,5]]"},
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) WITH count(b) AS n RETURN collect(n) AS l } RETURN a.v, l "
       "ORDER BY a.v",
       "[[1,[2]],[2,[1]],[3,[0]]]"},
      // DISTINCT and grouping keys stay within one outer row.
      {"UNWIND [1, 2] AS i CALL { WITH i MATCH (a:A) RETURN DISTINCT a.v > 1 AS big } RETURN i, big "
       "ORDER BY i, big",
       "[[1,false],[1,true],[2,false],[2,true]]"},
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN b.v > 2 AS k, count(*) AS n } RETURN a.v, k, n "
       "ORDER BY a.v, k",
       "[[1,false,1],[1,true,1],[2,true,1]]"},
      // WITH * imports everything; nested subqueries.
      {"MATCH (a:A {v: 2}) WITH a, 5 AS k CALL { WITH * RETURN a.v + k AS s } RETURN s", "[[7]]"},
      {"MATCH (a:A) CALL { WITH a CALL { WITH a MATCH (a)-->(b) RETURN count(b) AS c } RETURN c * 2 AS d } "
       "RETURN a.v, d ORDER BY a.v",
       "[[1,4],[2,2],[3,0]]"},
  };
  for (const auto& [cypher, expected] : cases) {
    SCOPED_TRACE(cypher);
    EXPECT_EQ(rows(cypher), json::parse(expected));
  }
}

// A name of the outer rows that the body does not import is a new variable
// inside it; a nested CALL after other clauses of a body still runs per row.
TEST_P(SubqueryClauses, BodySeesOnlyWhatItImports) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a:A) CALL { MATCH (a:A) RETURN count(a) AS c } RETURN a.v, c ORDER BY a.v", "[[1,3],[2,3],[3,3]]"},
      {"MATCH (a:A {v: 1}) CALL { MATCH (a)-->(b) RETURN count(*) AS c } RETURN a.v, c", "[[1,3]]"},
      {"MATCH (a:A) WITH a, a.v AS k CALL { WITH a MATCH (k:A) RETURN count(k) AS c } RETURN a.v, k, c ORDER BY a.v",
       "[[1,1,3],[2,2,3],[3,3,3]]"},
      {"WITH 1 AS x CALL { UNWIND [7, 8] AS x RETURN x AS q } RETURN x, q ORDER BY q", "[[1,7],[1,8]]"},
      {"MATCH (a:A {v: 2}) WITH a, 10 AS k CALL { WITH a UNWIND [100] AS k RETURN a.v + k AS s } RETURN k, s",
       "[[10,102]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i MATCH (n:A) CALL { WITH n RETURN n.v AS v } RETURN sum(v) AS s } "
       "RETURN i, s ORDER BY i",
       "[[1,6],[2,6]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i MATCH (n:A) CALL { WITH n, i RETURN n.v * i AS v } RETURN sum(v) AS s } "
       "RETURN i, s ORDER BY i",
       "[[1,6],[2,12]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i UNWIND [3, 4] AS k WITH * RETURN i + k AS c } RETURN i, c ORDER BY i, c",
       "[[1,4],[1,5],[2,5],[2,6]]"},
      {"MATCH (a:A) WHERE EXISTS { MATCH (a)-->(b) WITH * RETURN b } RETURN a.v ORDER BY a.v", "[[1],[2]]"},
  };
  for (const auto& [cypher, expected] : cases) {
    SCOPED_TRACE(cypher);
    EXPECT_EQ(rows(cypher), json::parse(expected));
  }
}

// SKIP and LIMIT inside a body keep a window of each run's rows: the body
// runs once per incoming row.
TEST_P(SubqueryClauses, PagesOfABodyArePerIncomingRow) {
  const std::pair<const char*, const char*> cases[] = {
      {"UNWIND [1, 2, 3] AS i CALL { WITH i UNWIND [10, 20, 30] AS j RETURN i * j AS p ORDER BY p DESC LIMIT 1 } "
       "RETURN i, p",
       "[[1,30],[2,60],[3,90]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i UNWIND [10, 20, 30] AS j RETURN i * j AS p ORDER BY p SKIP 1 LIMIT 1 } "
       "RETURN i, p",
       "[[1,20],[2,40]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i UNWIND [10, 20, 30] AS j RETURN i * j AS p ORDER BY p SKIP 2 } RETURN i, p",
       "[[1,30],[2,60]]"},
      {"UNWIND [1, 2] AS i CALL { MATCH (a:A) RETURN a.v AS v ORDER BY v DESC LIMIT 2 } RETURN i, v",
       "[[1,3],[1,2],[2,3],[2,2]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i MATCH (a:A) RETURN a ORDER BY a.v DESC LIMIT 1 } RETURN i, a.v",
       "[[1,3],[2,3]]"},
      // a3 has no outgoing relationship: its run gives no row.
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN b.v AS bv ORDER BY bv LIMIT 1 } RETURN a.v, bv ORDER BY a.v",
       "[[1,2],[2,3]]"},
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) WITH b ORDER BY b.v DESC LIMIT 1 RETURN b.v AS bv } "
       "RETURN a.v, bv ORDER BY a.v",
       "[[1,3],[2,3]]"},
      // Grouped per run, then paged per run.
      {"UNWIND [1, 2, 3] AS i CALL { WITH i UNWIND range(1, i) AS j RETURN j % 2 AS m, count(*) AS c "
       "ORDER BY c DESC, m LIMIT 1 } RETURN i, m, c",
       "[[1,1,1],[2,0,1],[3,1,2]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i UNWIND [1, 1, 2] AS j RETURN DISTINCT j + i AS d ORDER BY d LIMIT 5 } "
       "RETURN i, d",
       "[[1,2],[1,3],[2,3],[2,4]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i UNWIND [1, 2, 3] AS j RETURN j LIMIT 0 } RETURN i, j", "[]"},
      {"UNWIND [1, 2] AS i CALL { WITH i UNWIND [1, 2, 3] AS j RETURN j ORDER BY j LIMIT $n } RETURN i, j",
       "[[1,1],[1,2],[2,1],[2,2]]"},
      // Nested: each level pages its own runs.
      {"UNWIND [1, 2] AS i CALL { WITH i UNWIND [3, 4] AS k CALL { WITH k UNWIND [k, k * 10, k * 100] AS z "
       "RETURN z ORDER BY z DESC LIMIT 1 } RETURN k AS kk, z ORDER BY kk DESC LIMIT 1 } RETURN i, kk, z",
       "[[1,4,400],[2,4,400]]"},
  };
  DalqQueryParams* params = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_i64(params, reinterpret_cast<const uint8_t*>("n"), 1, 2, nullptr), DALQ_OK);
  for (const auto& [cypher, expected] : cases) {
    SCOPED_TRACE(cypher);
    EXPECT_EQ(rows(cypher, params), json::parse(expected));
  }
  dalq_query_params_free(params);
}

// UNION inside CALL { }: each branch imports its own variables; UNION drops
// the rows repeated within one run, UNION ALL keeps them; each run's rows
// come in the order of the branches.
TEST_P(SubqueryClauses, UnionBranchesPerIncomingRow) {
  const std::pair<const char*, const char*> cases[] = {
      {"CALL { RETURN 1 AS x UNION RETURN 2 AS x } RETURN x", "[[1],[2]]"},
      {"CALL { RETURN 1 AS x UNION RETURN 1 AS x } RETURN x", "[[1]]"},
      {"CALL { RETURN 1 AS x UNION ALL RETURN 1 AS x } RETURN x", "[[1],[1]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i RETURN i AS x UNION WITH i RETURN i * 10 AS x UNION RETURN 1 AS x } "
       "RETURN i, x",
       "[[1,1],[1,10],[2,2],[2,20],[2,1]]"},
      {"UNWIND [1, 2] AS i CALL { WITH i RETURN i AS x UNION ALL WITH i RETURN i * 10 AS x UNION ALL RETURN 1 AS x } "
       "RETURN i, x",
       "[[1,1],[1,10],[1,1],[2,2],[2,20],[2,1]]"},
      // Two equal outer rows: each run drops only its own repeats.
      {"UNWIND [1, 1] AS i CALL { WITH i UNWIND [i, i] AS j RETURN j AS x UNION WITH i RETURN i AS x } RETURN i, x",
       "[[1,1],[1,1]]"},
      // Nodes: those reached either way, once.
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN b UNION WITH a MATCH (b)-->(a) RETURN b } "
       "RETURN a.v, b.v ORDER BY a.v, b.v",
       "[[1,2],[1,3],[2,1],[2,3],[3,1],[3,2]]"},
      // A branch that only aggregates gives its row also where it matched none.
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN count(b) AS c UNION ALL WITH a MATCH (b)-->(a) "
       "RETURN count(b) AS c } RETURN a.v, c ORDER BY a.v",
       "[[1,2],[1,0],[2,1],[2,1],[3,0],[3,2]]"},
      {"MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN b.v AS w ORDER BY w DESC UNION ALL WITH a RETURN a.v AS w } "
       "RETURN a.v, w ORDER BY a.v",
       "[[1,3],[1,2],[1,1],[2,3],[2,2],[3,3]]"},
      {"UNWIND [1, 2, 3] AS i CALL { WITH i UNWIND range(1, i) AS j RETURN j AS x ORDER BY x DESC LIMIT 1 "
       "UNION ALL WITH i RETURN -i AS x } RETURN i, x",
       "[[1,1],[1,-1],[2,2],[2,-2],[3,3],[3,-3]]"},
      // A branch that does not import sees nothing of the outer row.
      {"WITH 7 AS k CALL { WITH k RETURN k AS x UNION UNWIND [8] AS k RETURN k AS x } RETURN k, x",
       "[[7,7],[7,8]]"},
  };
  for (const auto& [cypher, expected] : cases) {
    SCOPED_TRACE(cypher);
    EXPECT_EQ(rows(cypher), json::parse(expected));
  }
}

// Writes inside a subquery, read back; a unit subquery keeps the outer rows.
TEST_P(SubqueryClauses, WritesInsideAreMadeAndOuterRowsKept) {
  EXPECT_EQ(rows("MATCH (a:A) CALL { WITH a CREATE (:C {v: a.v}) } RETURN a.v ORDER BY a.v"),
            json::parse("[[1],[2],[3]]"));
  EXPECT_EQ(rows("MATCH (c:C) RETURN c.v ORDER BY c.v"), json::parse("[[1],[2],[3]]"));
  // A unit body whose rows fall away still keeps the outer row.
  EXPECT_EQ(rows("MATCH (a:A) CALL { WITH a UNWIND [] AS x CREATE (:Never) } RETURN count(a)"), json::parse("[[3]]"));
  EXPECT_EQ(run("MATCH (a:A) CALL { WITH a SET a.seen = a.v * 2 }"), "");
  EXPECT_EQ(rows("MATCH (a:A) RETURN a.seen ORDER BY a.seen"), json::parse("[[2],[4],[6]]"));
  // A leading subquery that matches and writes runs once.
  EXPECT_EQ(rows("CALL { MATCH (c:C) CREATE (:D {v: c.v}) RETURN count(*) AS made } RETURN made"),
            json::parse("[[3]]"));
  // Later rows see what the subquery wrote.
  EXPECT_EQ(rows("CALL { CREATE (n:E {v: 1}) RETURN n } MATCH (e:E) RETURN n.v, count(e)"), json::parse("[[1,1]]"));
  EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), json::parse("[[10]]"));
}

TEST_P(SubqueryClauses, ForeachRunsItsClausesForEveryElement) {
  EXPECT_EQ(run("FOREACH (x IN [1, 2, 3] | CREATE (:N {v: x}))"), "");
  EXPECT_EQ(rows("MATCH (n:N) RETURN collect(n.v)"), json::parse("[[[1,2,3]]]"));
  // Per row, over a list made of the row; the rows go on as they came.
  EXPECT_EQ(rows("MATCH (a:A) FOREACH (x IN [a.v, a.v * 10] | CREATE (:M {v: x})) RETURN a.v ORDER BY a.v"),
            json::parse("[[1],[2],[3]]"));
  EXPECT_EQ(rows("MATCH (m:M) RETURN m.v ORDER BY m.v"), json::parse("[[1],[2],[3],[10],[20],[30]]"));
  // A null list and an empty one do nothing.
  EXPECT_EQ(run("FOREACH (x IN null | CREATE (:Z)) FOREACH (x IN [] | CREATE (:Z))"), "");
  EXPECT_EQ(rows("MATCH (z:Z) RETURN count(z)"), json::parse("[[0]]"));
  // MERGE sees what earlier elements made; nested FOREACH.
  EXPECT_EQ(run("FOREACH (x IN [1, 1, 2] | MERGE (:Q {v: x}))"), "");
  EXPECT_EQ(rows("MATCH (q:Q) RETURN q.v ORDER BY q.v"), json::parse("[[1],[2]]"));
  EXPECT_EQ(run("FOREACH (x IN [1, 2] | FOREACH (y IN [10, 20] | CREATE (:P {v: x + y})))"), "");
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.v ORDER BY p.v"), json::parse("[[11],[12],[21],[22]]"));
  // SET, REMOVE and DELETE on outer variables; a list parameter.
  EXPECT_EQ(run("MATCH (a:A) FOREACH (k IN [1] | SET a.f = k REMOVE a.v)"), "");
  EXPECT_EQ(rows("MATCH (a:A) RETURN a.f, a.v"), json::parse("[[1,null],[1,null],[1,null]]"));
  EXPECT_EQ(run("MATCH (p:P) FOREACH (x IN CASE WHEN p.v > 20 THEN [1] ELSE [] END | DELETE p)"), "");
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.v ORDER BY p.v"), json::parse("[[11],[12]]"));
  DalqQueryParams* params = dalq_query_params_new();
  const std::string list = "[\"x\", \"y\"]";
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("xs"), 2,
                                       reinterpret_cast<const uint8_t*>(list.data()), list.size(), nullptr),
            DALQ_OK);
  EXPECT_EQ(run("FOREACH (s IN $xs | CREATE (:S {name: s}))", params), "");
  dalq_query_params_free(params);
  EXPECT_EQ(rows("MATCH (s:S) RETURN s.name ORDER BY s.name"), json::parse(R"([["x"],["y"]])"));
}

// A range whose bounds read the row's nodes (a property, a pattern count, a
// comprehension's size) runs per row as any other list: a1 has v 1 and two
// relationships out, a2 v 2 and one, a3 v 3 and none.
TEST_P(SubqueryClauses, ForeachOverARangeTheRowBounds) {
  EXPECT_EQ(run("MATCH (a:A) FOREACH (i IN range(1, a.v) | CREATE (:N {a: a.v, i: i}))"), "");
  EXPECT_EQ(rows("MATCH (n:N) WITH n ORDER BY n.i RETURN n.a, collect(n.i) ORDER BY n.a"),
            json::parse("[[1,[1]],[2,[1,2]],[3,[1,2,3]]]"));
  EXPECT_EQ(run("MATCH (a:A) FOREACH (i IN range(1, COUNT { (a)-[:R]->() }) | CREATE (a)-[:T]->(:M {i: i}))"), "");
  EXPECT_EQ(rows("MATCH (a:A)-[:T]->(m) WITH a, m ORDER BY m.i RETURN a.v, collect(m.i) ORDER BY a.v"),
            json::parse("[[1,[1,2]],[2,[1]]]"));
  EXPECT_EQ(run("MATCH (a:A {v: 1}) FOREACH (i IN range(a.v * 10, a.v * 10 + 3, 2) | CREATE (:P {i: i})) "
                "FOREACH (i IN range(0, size([(a)-[:R]->(b) | b]) - 1) | CREATE (:Q {i: i}))"),
            "");
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.i ORDER BY p.i"), json::parse("[[10],[12]]"));
  EXPECT_EQ(rows("MATCH (q:Q) RETURN q.i ORDER BY q.i"), json::parse("[[0],[1]]"));
}

// Rows of maps from a parameter, as a host loads them: FOREACH over them and
// an UNWIND with a unit CALL { } per row write what UNWIND alone would.
TEST_P(SubqueryClauses, RowsOfAParameterLoadedByForeachAndCall) {
  DalqQueryParams* params = dalq_query_params_new();
  const std::string list = R"([{"k": 1, "n": "a"}, {"k": 1, "n": "b"}, {"k": 2, "n": "c"}, {"k": null, "n": "d"}])";
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("rows"), 4,
                                       reinterpret_cast<const uint8_t*>(list.data()), list.size(), nullptr),
            DALQ_OK);
  // MERGE sees the earlier rows' nodes; SET leaves the last row's value.
  EXPECT_EQ(run("FOREACH (r IN $rows[0..3] | MERGE (p:K {k: r.k}) SET p.n = r.n)", params), "");
  EXPECT_EQ(rows("MATCH (p:K) RETURN p.k, p.n ORDER BY p.k"), json::parse(R"([[1,"b"],[2,"c"]])"));
  EXPECT_EQ(run("FOREACH (r IN $rows | CREATE (:L {k: r.k, n: r.n}))", params), "");
  EXPECT_EQ(run("UNWIND $rows AS r CALL { WITH r CREATE (:L {k: r.k, n: r.n + '2'}) }", params), "");
  EXPECT_EQ(rows("MATCH (l:L) RETURN l.n, l.k ORDER BY l.n"),
            json::parse(R"([["a",1],["a2",1],["b",1],["b2",1],["c",2],["c2",2],["d",null],["d2",null]])"));
  // A null key fails the MERGE, and nothing of the statement stays.
  const std::string e = run("FOREACH (r IN $rows | MERGE (:K {k: r.k}))", params);
  EXPECT_NE(e.find("null"), std::string::npos) << e;
  EXPECT_EQ(rows("MATCH (p:K) RETURN count(p)"), json::parse("[[2]]"));
  dalq_query_params_free(params);
}

// Inside a host transaction the writes are seen by it and go with a rollback.
TEST_P(SubqueryClauses, InsideAHostTransaction) {
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "FOREACH (x IN range(1, 3) | CREATE (:T {v: x}))", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "MATCH (a:A) CALL { WITH a CREATE (:T {v: a.v * 10}) }", &err), DALQ_OK)
      << take_err(err);
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(rows("MATCH (t:T) RETURN count(t)"), json::parse("[[0]]"));
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "FOREACH (x IN range(1, 3) | CREATE (:T {v: x}))", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(rows("MATCH (t:T) RETURN sum(t.v)"), json::parse("[[6]]"));
}

// What is refused, by name and at the construct; nothing else is.
TEST_P(SubqueryClauses, RefusedShapesSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a:A) CALL { WITH a RETURN a } RETURN a.v",
       "Variable 'a' returned from CALL { } is already declared outside it\n  \u256d\u2500[:1:34]"},
      {"MATCH (a:A) CALL { WITH a RETURN a.v + 1 } RETURN a",
       "An expression returned from CALL { } must be aliased (use AS)"},
      {"MATCH (a) CALL { WITH b RETURN 1 AS one } RETURN one", "Variable 'b' is not defined outside CALL { }"},
      {"CALL { MATCH (a:A) RETURN a.v AS v }", "A query cannot end with a CALL { } that returns rows: add a RETURN"},
      {"CALL { RETURN 1 AS x UNION RETURN 2 AS y } RETURN x", "DifferentColumnsInUnion: expected columns [x], got [y]"},
      {"UNWIND [1] AS i CALL { RETURN 1 AS x, 2 AS y UNION RETURN 2 AS y, 1 AS x } RETURN i",
       "DifferentColumnsInUnion: expected columns [x, y], got [y, x]"},
      {"CALL { RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x } RETURN x",
       "Mixing UNION and UNION ALL inside CALL { } is not supported"},
      {"MATCH (a:A) CALL { WITH a CREATE (:Z) UNION WITH a CREATE (:Z) } RETURN a",
       "UNION inside a CALL { } that returns nothing is not supported"},
      {"MATCH (a:A) CALL { WITH a CREATE (z:Z) RETURN z.v AS w UNION WITH a RETURN 1 AS w } RETURN w",
       "UNION inside a CALL { } that writes is not supported yet"},
      {"MATCH (a:A {v: 1}) CALL { WITH a MATCH (a)-->(b) RETURN b AS n UNION RETURN 5 AS n } RETURN n",
       "UNION inside CALL { } whose branches return one name as different kinds of value"},
      // Only what the leading WITH imports is in scope inside the body.
      {"MATCH (a) CALL { MATCH (b) RETURN a.x AS y } RETURN y", "undefined variable 'a'"},
      {"WITH 1 AS x CALL { WITH 2 AS z RETURN x AS q } RETURN q", "undefined variable 'x'"},
      {"MATCH (a:A) CALL { WITH a MATCH (b) RETURN a.v + b.v AS s } RETURN s, b", "undefined variable 'b'"},
      {"MATCH (a:A) CALL { WITH a MATCH (b:A) CREATE (:X) }",
       "CALL { } that both matches and writes is not supported yet unless it is the query's first clause"},
      {"FOREACH (x IN [1] | CALL { CREATE (:X) })", "CALL { } cannot be used inside FOREACH"},
      {"MATCH (a) WHERE EXISTS { CALL { RETURN 1 AS x } RETURN x } RETURN a",
       "CALL { } cannot be used inside EXISTS { }"},
  };
  const auto before = snapshot();
  for (const auto& [cypher, error] : cases) {
    SCOPED_TRACE(cypher);
    const std::string e = run(cypher);
    EXPECT_NE(e.find(error), std::string::npos) << e;
  }
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(FastPath, SubqueryClauses, ::testing::Values("0", nullptr));

}  // namespace
}  // namespace capi_test
