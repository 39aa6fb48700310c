// SET values that read the graph: map entries computed from the entity's own
// properties or its pattern (SET n += {..}, SET n = {..}), and pattern
// comprehensions written as property values (by SET, CREATE and MERGE),
// alone, inside list comprehensions and beside values of the row. A map is read whole before
// any of it is written, row by row, each row seeing what the rows before it
// wrote.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class ComputedSetValues : public WriteDb {
 protected:
  // a1 -> two B (k 7, 8, relationships w 3 and 4); a2 has no relationship.
  void SetUp() override {
    WriteDb::SetUp();
    if (!HasFatalFailure()) reset();
  }
  void reset() {
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    ASSERT_EQ(run("CREATE (a:A {k: 1, v: 10})-[:R {w: 3}]->(:B {k: 7}), (a)-[:R {w: 4}]->(:B {k: 8}), "
                  "(:A {k: 2, v: 20})"),
              "");
  }
  // Runs the write on a fresh copy of the graph and reads the A nodes back
  // as stored; a refused write leaves the graph as it was.
  json written(const std::string& set, const std::string& read) {
    reset();
    const auto before = snapshot();
    const std::string e = run(set);
    EXPECT_TRUE(e.empty() || snapshot() == before) << set;
    if (!e.empty()) return "error: " + e;
    return rows("MATCH (n:A) RETURN " + read + " ORDER BY n.k");
  }
};
DALQ_WRITE_SUITE(ComputedSetValues);

TEST_P(ComputedSetValues, MapEntriesReadTheEntityBeforeTheWrite) {
  const CaseTable cases = {
      {"MATCH (n:A) SET n += {c: n.v + 1, d: size([(n)-->() | 1])}", "[[1,10,11,2],[2,20,21,0]]"},
      // Each entry reads the entity as it was: a swap.
      {"MATCH (n:A) SET n += {k: n.v, v: n.k}", "[[10,1,null,null],[20,2,null,null]]"},
      // The replacement reads the properties it removes.
      {"MATCH (n:A) SET n = {k: n.k, c: n.v * 2}", "[[1,null,20,null],[2,null,40,null]]"},
      // A null entry removes the property.
      {"MATCH (n:A) SET n += {v: CASE WHEN n.k = 1 THEN null ELSE n.v END}", "[[1,null,null,null],[2,20,null,null]]"},
      // Rows that carry one node apply in row order.
      {"MATCH (n:A) UNWIND [1, 2, 3] AS i SET n += {v: n.v + i}", "[[1,16,null,null],[2,26,null,null]]"},
  };
  expect_table(cases, [&](const std::string& t) { return written(t, "n.k, n.v, n.c, n.d"); });
  // A relationship's own properties.
  EXPECT_EQ(run("MATCH ()-[r:R]->() SET r = {w: r.w * 10, s: r.w + 1}"), "");
  EXPECT_EQ(rows("MATCH ()-[r:R]->() RETURN r.w, r.s ORDER BY r.w"), json::parse("[[30,4],[40,5]]"));
  expect_shape_exact("SET of computed maps");
}

TEST_P(ComputedSetValues, PatternComprehensionsAreWritten) {
  const CaseTable cases = {
      {"MATCH (n:A) SET n.c = [(n)-->(m) | m.k]", "[[1,[7,8]],[2,[]]]"},
      {"MATCH (n:A) SET n.c = [(n)-[r]->(m) WHERE r.w > 3 | m.k + n.k]", "[[1,[9]],[2,[]]]"},
      {"MATCH (n:A) SET n.c = [x IN [1, 2] | [(n)-->(m) | m.k * x]]", "[[1,[[7,8],[14,16]]],[2,[[],[]]]]"},
      {"MATCH (n:A) WITH n, 10 AS t SET n.c = [(n)-->(m) | m.k + t]", "[[1,[17,18]],[2,[]]]"},
      {"MATCH (n:A) SET n.c = [(n)-->(m) | labels(m)[0]]", R"([[1,["B","B"]],[2,[]]])"},
      {"MATCH (n:A) SET n += {c: [(n)-->(m) | m.k]}", "[[1,[7,8]],[2,[]]]"},
      // What is refused: nodes are no property values, nor is a pattern
      // predicate a list to measure.
      {"MATCH (n:A) SET n.c = [(n)-->(m) | m]",
       "error: Invalid query: Bare graph variable 'm' not allowed as scalar SET RHS (use a property or id())"},
      {"MATCH (n:A) SET n.c = size((n)-->())",
       "error: Invalid query: size() of a pattern predicate is not allowed; count a pattern comprehension instead"},
  };
  expect_table(cases, [&](const std::string& t) { return written(t, "n.k, n.c"); });
  expect_shape_exact("SET of pattern comprehensions");
}

// The same values written by CREATE and MERGE.
TEST_P(ComputedSetValues, PatternComprehensionsAreCreated) {
  const CaseTable cases = {
      {"MATCH (n:A) CREATE (c:C {k: n.k, l: [(n)-->(m) | m.k]}) RETURN c.k, c.l ORDER BY c.k", "[[1,[7,8]],[2,[]]]"},
      {"MATCH (n:A) WITH n, 100 AS t CREATE (c:C {k: n.k, l: [(n)-[r]->(m) WHERE r.w > 3 | m.k + t]}) "
       "RETURN c.k, c.l ORDER BY c.k",
       "[[1,[108]],[2,[]]]"},
      {"MATCH (n:A) WITH collect(n) AS ns UNWIND ns AS x "
       "CREATE (c:C {k: x.k, l: [i IN [1, 2] | [(x)-->(m) | m.k * i]]}) RETURN c.k, c.l ORDER BY c.k",
       "[[1,[[7,8],[14,16]]],[2,[[],[]]]]"},
      {"MATCH (n:A {k: 1}) MERGE (c:C {l: [(n)-->(m) | m.k]}) RETURN c.l", "[[[7,8]]]"},
      {"MATCH (n:A) CREATE (:C {l: [(n)-->(m) | m]})",
       "error: Invalid query: a pattern comprehension written as a property value cannot list nodes: property values "
       "are primitive values or lists of them"},
  };
  expect_table(cases, [&](const std::string& t) {
    reset();
    const auto before = snapshot();
    json r = rows(t);
    if (r.is_string()) {
      EXPECT_EQ(snapshot(), before) << t;
    }
    return r;
  });
  expect_shape_exact("CREATE of pattern comprehensions");
}

}  // namespace
}  // namespace capi_test
