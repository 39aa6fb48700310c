// Nodes, relationships and paths as elements of lists that comprehensions and
// quantifiers read: compared with graph variables, passed to the graph
// functions, in a MATCH's own WHERE, after WITH and as written values. Each
// case is run with the small-write fast path off and with the switch unset.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class EntitiesInComprehensions : public WriteDb {
 protected:
  // a -[w 2]-> b -[w 3]-> c, and a -[w 1]-> c.
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (a:N {k: 1})-[:R {w: 2}]->(b:N {k: 2})-[:R {w: 3}]->(c:M {k: 3}), (a)-[:R {w: 1}]->(c)"),
              "");
  }
};
DALQ_WRITE_SUITE(EntitiesInComprehensions);

// Quantifiers over a path's relationships and nodes, and comparisons of list
// elements with graph variables, in the WHERE of the MATCH itself and after
// WITH (two paths from a to c: a->c of length 1, a->b->c of length 2).
TEST_P(EntitiesInComprehensions, QuantifiersInMatchWhere) {
  const std::string paths = "MATCH p = (a:N {k: 1})-[*]->(c {k: 3}) ";
  const CaseTable cases = {
      {paths + "WHERE ALL(r IN relationships(p) WHERE r.w > 1) RETURN length(p)", "[[2]]"},
      {paths + "WHERE ANY(r IN relationships(p) WHERE r.w = 1) RETURN length(p)", "[[1]]"},
      {paths + "WHERE NONE(r IN relationships(p) WHERE r.w = 1) RETURN length(p)", "[[2]]"},
      {paths + "WHERE SINGLE(r IN relationships(p) WHERE r.w = 3) RETURN length(p)", "[[2]]"},
      {paths + "WITH p WHERE ALL(r IN relationships(p) WHERE r.w > 1) RETURN length(p)", "[[2]]"},
      {"MATCH p = (a:N {k: 1})-->()-->(c) WHERE ALL(r IN relationships(p) WHERE r.w > 1) RETURN c.k", "[[3]]"},
      {"MATCH (a:N {k: 1})-[rs*]->(c {k: 3}) WHERE ALL(r IN rs WHERE r.w > 1) RETURN size(rs)", "[[2]]"},
      // A list element compared with a node or relationship of the row is
      // compared as the entity, not as its id.
      {paths + "WHERE ALL(n IN nodes(p) WHERE n.k < 3 OR n = c) RETURN length(p)", "[[1],[2]]", true},
      {paths + "WHERE ANY(n IN nodes(p) WHERE n = c AND n <> a) RETURN length(p)", "[[1],[2]]", true},
      {paths + "WHERE ALL(n IN nodes(p) WHERE n = c) RETURN length(p)", "[]"},
      {paths + "WITH p, c WHERE ALL(n IN nodes(p) WHERE n.k < 3 OR n = c) RETURN length(p)", "[[1],[2]]", true},
      {"MATCH (a:N {k: 1}), (c:M) WHERE ANY(n IN [a, c] WHERE n = c) RETURN a.k", "[[1]]"},
      {"MATCH (a:N {k: 1}), (c:M) WHERE NONE(n IN [a] WHERE n = c) RETURN a.k", "[[1]]"},
      {"MATCH (a:N {k: 1}), (c:M) WHERE [n IN [a, c] | n = c] = [false, true] RETURN c.k", "[[3]]"},
      {"MATCH (a)-[r]->(b:N) WHERE ANY(x IN [r] WHERE x = r) AND NONE(x IN [a] WHERE x = b) RETURN a.k, b.k",
       "[[1,2]]"},
      // A graph variable or a relationship's end against a computed list or
      // node: the entities are compared.
      {"MATCH (a)-[r]->(c) WHERE c IN [x IN [c, a] | x] AND NOT a IN tail([x IN [a, c] | x]) RETURN c.k",
       "[[2],[3],[3]]", true},
      {"MATCH p = (a:N {k: 1})-->(c) WHERE c IN nodes(p) AND NOT a IN tail(nodes(p)) RETURN c.k", "[[2],[3]]",
       true},
      {"MATCH p = (a:N {k: 1})-[r]->(c) WHERE r IN relationships(p) RETURN c.k", "[[2],[3]]", true},
      {"MATCH p = (a:N {k: 1})-->(c) WITH p, c WHERE c IN nodes(p) RETURN c.k", "[[2],[3]]", true},
      // coalesce() of graph variables is one of the entities.
      {"MATCH (a:N), (c:N) WHERE coalesce(a, c) = c RETURN a.k, c.k", "[[1,1],[2,2]]", true},
      {"MATCH (a:N), (c:N) WHERE ANY(x IN [1] WHERE coalesce(a, c) = c) RETURN a.k, c.k", "[[1,1],[2,2]]", true},
      {"MATCH (a:N {k: 1}) WHERE coalesce(a, a).k = 1 AND coalesce(null, a) = a RETURN a.k", "[[1]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });

  // A write whose MATCH is filtered so.
  EXPECT_EQ(run(paths + "WHERE ALL(r IN relationships(p) WHERE r.w > 1) CREATE (:Hit {l: length(p)})"), "");
  EXPECT_EQ(rows("MATCH (h:Hit) RETURN h.l"), json::parse("[[2]]"));
}

// startNode(r) and endNode(r) against a node computed from a list, in a
// MATCH's own WHERE, nested in a quantifier, after WITH, and in a write.
// Every relationship starts at its a and ends at its b: (1,2), (1,3), (2,3).
TEST_P(EntitiesInComprehensions, RelationshipEndsAgainstComputedNodes) {
  const std::string m = "MATCH (a)-[r]->(b) ";
  const char* all = "[[1,2],[1,3],[2,3]]";
  const CaseTable cases = {
      {m + "WHERE startNode(r) = head([a]) RETURN a.k, b.k", all, true},
      {m + "WHERE head([b]) = endNode(r) AND last([a, b]) <> startNode(r) RETURN a.k, b.k", all, true},
      {m + "WHERE endNode(r) <> head([b]) RETURN a.k, b.k", "[]"},
      {m + "WHERE endNode(r) = head([a]) OR startNode(r) = [x IN [b] | x][0] RETURN a.k, b.k", "[]"},
      {m + "WHERE startNode(r) IN [a] AND NOT endNode(r) IN [a] RETURN a.k, b.k", all, true},
      {m + "WHERE startNode(r) IN [x IN [a] | x] AND NOT endNode(r) IN tail([b, a]) RETURN a.k, b.k", all, true},
      {m + "WHERE endNode(r) IN [head([b])] RETURN a.k, b.k", all, true},
      {m + "WHERE startNode(r) = startNode(head([r])) AND endNode(head([r])) = b RETURN a.k, b.k", all, true},
      {m + "WHERE ANY(x IN [1] WHERE startNode(r) = head([a])) RETURN a.k, b.k", all, true},
      {m + "WHERE ANY(x IN [b] WHERE endNode(r) = x) AND NONE(x IN [b] WHERE startNode(r) = x) RETURN a.k, b.k",
       all, true},
      {m + "WHERE head([r]) = r AND r = last([r]) RETURN a.k, b.k", all, true},
      {m + "WHERE b.k = 3 AND startNode(r) = coalesce(null, a) RETURN a.k, b.k", "[[1,3],[2,3]]", true},
      {m + "WITH a, r, b WHERE startNode(r) = head([a]) RETURN a.k, b.k", all, true},
      {m + "WHERE startNode(r) = 1 OR endNode(r) = {k: 2} RETURN a.k, b.k", "[]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });

  // A write filtered so touches exactly the matching rows.
  EXPECT_EQ(run(m + "WHERE endNode(r) = head([b]) AND startNode(r) <> head([b]) SET r.hit = true"), "");
  EXPECT_EQ(rows("MATCH ()-[r]->() WHERE r.hit RETURN count(r)"), json::parse("[[3]]"));
  EXPECT_EQ(run(m + "WHERE startNode(r) = head([b]) DELETE r"), "");
  EXPECT_EQ(rows("MATCH ()-[r]->() RETURN count(r)"), json::parse("[[3]]"));
}

// type, labels, keys, length, nodes and relationships of a list's element in
// RETURN, in a MATCH's WHERE, after WITH, and as written values.
TEST_P(EntitiesInComprehensions, GraphFunctionsOfElements) {
  const std::string m = "MATCH p = (a:N {k: 1})-[r]->(b:N {k: 2}) ";
  const char* answer = R"([[["R"],[["N"]],[["w"]],[1],[2],[1,2]]])";
  const std::string items =
      "[x IN [r] | type(x)], [x IN [b] | labels(x)], [x IN [r] | keys(x)], [x IN [p] | length(x)], "
      "[x IN [p] | size(nodes(x))], [x IN nodes(p) | x.k]";
  const CaseTable cases = {
      {m + "RETURN " + items, answer},
      {m + "WITH p, r, b RETURN " + items, answer},
      {m + "WHERE [x IN [r] | type(x)] = ['R'] AND [x IN [b] | labels(x)] = [['N']] AND "
           "[x IN [p] | size(nodes(x))] = [2] AND [x IN [p] | size(relationships(x))] = [1] RETURN b.k",
       "[[2]]"},
      {m + "WHERE ANY(x IN [r, r] WHERE type(x) = 'R') AND ALL(x IN [a, b] WHERE 'N' IN labels(x)) RETURN b.k",
       "[[2]]"},
      {m + "WITH p, r, b WHERE [x IN [r] | type(x)] = ['R'] AND [x IN [p] | length(x)] = [1] RETURN b.k", "[[2]]"},
      {m + "WHERE labels(startNode(r)) = ['N'] AND keys(endNode(r)) = ['k'] AND type(head([r])) = 'R' RETURN b.k",
       "[[2]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });

  const std::string writes[] = {
      m + "CREATE (:Q {k: 1, t: [x IN [r] | type(x)], l: [x IN [b] | labels(x)[0]], s: [x IN [a, b] | x.k], "
          "n: size([a, b, r])})",
      m + "SET b.t = [x IN [r] | type(x)], b.l = [x IN [a] | labels(x)[0]], b.s = [x IN [b, a] | x.k], "
          "b.n = size([a, r])",
  };
  for (const auto& w : writes) EXPECT_EQ(run(w), "") << w;
  EXPECT_EQ(rows("MATCH (q:Q) RETURN q.t, q.l, q.s, q.n"), json::parse(R"([[["R"],["N"],[1,2],3]])"));
  // Paths in a list, in CREATE (one row per path) and counted in SET.
  EXPECT_EQ(run("MATCH p = (a:N {k: 1})-[*]->(c:M) CREATE (:P {l: [x IN [p] | length(x)], "
                "n: [x IN [p, p] | size(nodes(x))], w: [x IN [p] | relationships(x)[0].w]})"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (x:P) RETURN x.l, x.n, x.w"), json::parse("[[[1],[2,2],[1]],[[2],[3,3],[2]]]"));
  EXPECT_EQ(run(m + "SET a.np = size([p, p])"), "");
  EXPECT_EQ(rows("MATCH (a:N {k: 1}) RETURN a.np"), json::parse("[[2]]"));
  EXPECT_EQ(rows("MATCH (b:N {k: 2}) RETURN b.t, b.l, b.s, b.n"), json::parse(R"([[["R"],["N"],[2,1],2]])"));

  // The entities themselves are no property values; nothing is written.
  const std::pair<std::string, const char*> refused[] = {
      {m + "CREATE (:Bad {v: [b]})", "property 'v' cannot hold a node"},
      {m + "CREATE (:Bad {v: [b][0]})", "a node cannot be stored as a property value"},
      {m + "SET a.v = [r][0]", "a relationship cannot be stored as a property value"},
      {m + "SET a.v = [x IN [b] | x]", "a list holding maps, nodes or relationships cannot be stored"},
      {m + "CREATE (:Bad {v: [p][0]})", "a path cannot be stored as a property value"},
      {m + "SET a.v = p", "runtime refs cannot be written as properties"},
  };
  for (const auto& [q, error] : refused) EXPECT_NE(run(q).find(error), std::string::npos) << q << ": " << run(q);
  EXPECT_EQ(rows("MATCH (x:Bad) RETURN count(x)"), json::parse("[[0]]"));
  EXPECT_EQ(rows("MATCH (a:N {k: 1}) RETURN a.v"), json::parse("[[null]]"));
}

// The nodes and relationships a pattern comprehension lists, unwound or
// walked by FOREACH: each element is the entity (its properties, type and
// relationships readable, writable by SET), as a list literal's are. From a:
// a -[w 2]-> b (k 2, N) and a -[w 1]-> c (k 3, M); only b goes on, to c.
TEST_P(EntitiesInComprehensions, PatternComprehensionElementsUnwound) {
  const std::string a = "MATCH (a:N {k: 1}) ";
  const CaseTable cases = {
      {a + "UNWIND [(a)-->(x) | x] AS n RETURN n.k, labels(n) ORDER BY n.k", R"([[2,["N"]],[3,["M"]]])"},
      {a + "UNWIND [(a)-[r]->() | r] AS e RETURN e.w, type(e), startNode(e).k ORDER BY e.w",
       R"([[1,"R",1],[2,"R",1]])"},
      {a + "UNWIND [(a)-->(x) | x] AS n MATCH (n)-[r]->(y) RETURN n.k, r.w, y.k", "[[2,3,3]]"},
      {a + "UNWIND [(a)-[r]->(x) | {n: x, t: type(r)}] AS m RETURN m.n.k, m.t ORDER BY m.n.k",
       R"([[2,"R"],[3,"R"]])"},
      {a + "UNWIND [(a)-[r]->(x) | [x, r]] AS l RETURN l[0].k, l[1].w ORDER BY l[1].w", "[[3,1],[2,2]]"},
      {a + "UNWIND [(a)-[r]->(x) | [keys(r), properties(x), type(r)]] AS l RETURN l ORDER BY l[1].k",
       R"([[[["w"],{"k":2},"R"]],[[["w"],{"k":3},"R"]]])"},
      {a + "UNWIND [p = (a)-->(x) | p] AS q RETURN length(q), [n IN nodes(q) | n.k] AS ks ORDER BY ks",
       "[[1,[1,2]],[1,[1,3]]]"},
      {a + "UNWIND [p = (a)-->(x) | relationships(p)] AS rs RETURN [r IN rs | r.w] AS ws ORDER BY ws",
       "[[[1]],[[2]]]"},
      {a + "UNWIND [(a)-->(x) | [(x)-[s]->(y) | type(s) + y.k]] AS l RETURN l ORDER BY size(l)",
       R"([[[]],[["R3"]]])"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });

  // Written through: SET on each element, a relationship from each.
  EXPECT_EQ(run(a + "FOREACH (n IN [(a)-->(x) | x] | SET n.seen = true)"), "");
  EXPECT_EQ(rows("MATCH (n) WHERE n.seen RETURN n.k ORDER BY n.k"), json::parse("[[2],[3]]"));
  EXPECT_EQ(run(a + "FOREACH (e IN [(a)-[r]->() | r] | SET e.hit = e.w * 10)"), "");
  EXPECT_EQ(rows("MATCH ()-[r]->() RETURN r.w, r.hit ORDER BY r.w"), json::parse("[[1,10],[2,20],[3,null]]"));
  EXPECT_EQ(rows(a + "UNWIND [(a)-->(x) | x] AS n SET n.u = n.k + 1 RETURN n.k, n.u ORDER BY n.k"),
            json::parse("[[2,3],[3,4]]"));
  EXPECT_EQ(run(a + "FOREACH (n IN [(a)-->(x:M) | x] | CREATE (n)-[:T]->(:Tmp {k: n.k}))"), "");
  EXPECT_EQ(rows("MATCH (n:M)-[:T]->(t:Tmp) RETURN n.k, t.k"), json::parse("[[3,3]]"));
}

}  // namespace
}  // namespace capi_test
