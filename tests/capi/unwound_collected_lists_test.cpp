// A list a statement collected and then unwinds: every later read of the list
// (sizes, WITH *, RETURN *, later blocks, writes, filters, subqueries) still
// sees it whole, the unwound rows keep their order, grouping and writes, and
// a list of tens of thousands of items unwinds in rows that do not each carry
// the whole list.
#include "capi/write_fixture.h"

namespace capi_test {
namespace unwound_collected_lists_test {
namespace {

using nlohmann::json;

class UnwoundCollectedLists : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("UNWIND range(1, 5) AS i CREATE (:Item {v: i})"), "");
  }
  json rows_of(const std::string& text) { return rows(text); }
};
DALQ_WRITE_SUITE(UnwoundCollectedLists);

// The five items collected in order of their values.
constexpr const char* kList = "MATCH (n:Item) WITH n ORDER BY n.v WITH collect(n.v) AS l ";

std::string with_list(const std::string& rest) { return kList + rest; }

TEST_P(UnwoundCollectedLists, ReadsAfterTheUnwindSeeTheWholeList) {
  const CaseTable cases = {
      // Nothing reads the list after the unwind.
      {with_list("UNWIND l AS y RETURN y"), "[[1],[2],[3],[4],[5]]"},
      {"MATCH (n:Item) WITH collect(n.v) AS l UNWIND l AS y RETURN y", "[[1],[2],[3],[4],[5]]", true},
      // The projection, a later filter and a later block read it.
      {with_list("UNWIND l AS y RETURN y, size(l)"), "[[1,5],[2,5],[3,5],[4,5],[5,5]]"},
      {with_list("UNWIND l AS y WITH y, l WHERE y > size(l) - 2 RETURN y"), "[[4],[5]]"},
      {with_list("UNWIND l AS y WITH y, l ORDER BY y DESC LIMIT 1 RETURN y, l"), "[[5,[1,2,3,4,5]]]"},
      {with_list("UNWIND l AS y WITH y WHERE y % 2 = 1 RETURN y"), "[[1],[3],[5]]"},
      // Of two carried values, the one read stays.
      {"MATCH (n:Item) WITH collect(n.v) AS l, count(n) AS c UNWIND l AS y RETURN y * c AS p ORDER BY p",
       "[[5],[10],[15],[20],[25]]"},
      // WITH * and RETURN * name every variable in scope.
      {with_list("WITH l, 7 AS k UNWIND l AS y WITH * RETURN y, k, size(l)"),
       "[[1,7,5],[2,7,5],[3,7,5],[4,7,5],[5,7,5]]"},
      {with_list("UNWIND l AS y RETURN *"),
       "[[[1,2,3,4,5],1],[[1,2,3,4,5],2],[[1,2,3,4,5],3],[[1,2,3,4,5],4],[[1,2,3,4,5],5]]"},
      // The list unwound twice, and an element of it read by index.
      {with_list("UNWIND l AS a UNWIND l AS b WITH a, b WHERE a < b RETURN count(*)"), "[[10]]"},
      {with_list("UNWIND range(0, size(l) - 1) AS i RETURN i, l[i]"), "[[0,1],[1,2],[2,3],[3,4],[4,5]]"},
      // A list of nodes.
      {"MATCH (n:Item) WITH collect(n) AS ns UNWIND ns AS m RETURN m.v ORDER BY m.v", "[[1],[2],[3],[4],[5]]"},
      // A MATCH and an OPTIONAL MATCH per unwound item.
      {with_list("UNWIND l AS y MATCH (m:Item {v: y}) RETURN m.v"), "[[1],[2],[3],[4],[5]]", true},
      {with_list("UNWIND l AS y OPTIONAL MATCH (m:Item {v: y * 2}) RETURN y, m.v ORDER BY y"),
       "[[1,2],[2,4],[3,null],[4,null],[5,null]]"},
      {with_list("UNWIND l AS y OPTIONAL MATCH (m:Item) WHERE m.v = size(l) - y RETURN y, m.v ORDER BY y"),
       "[[1,4],[2,3],[3,2],[4,1],[5,null]]"},
      // A list expanded per matched row reads the list beside the graph.
      {with_list("MATCH (m:Item) WHERE m.v <= 2 UNWIND [m.v, size(l)] AS y RETURN m.v, y ORDER BY m.v, y"),
       "[[1,1],[1,5],[2,2],[2,5]]"},
      // Filters: a WHERE of the block that reads the list, pattern
      // predicates and full subqueries, beside a list read after them and
      // beside none.
      {with_list("UNWIND l AS y MATCH (m:Item) WHERE m.v = y AND m.v < size(l) RETURN y ORDER BY y"),
       "[[1],[2],[3],[4]]"},
      {with_list("UNWIND l AS y MATCH (m:Item {v: y}) WHERE EXISTS { MATCH (k:Item) WHERE k.v = m.v + 1 } "
                 "RETURN y, size(l) ORDER BY y"),
       "[[1,5],[2,5],[3,5],[4,5]]"},
      {with_list("UNWIND l AS y MATCH (m:Item {v: y}) WHERE size([(m)-[:NEXT]->(x) | x.v]) = 0 AND y < size(l) "
                 "RETURN y ORDER BY y"),
       "[[1],[2],[3],[4]]"},
      {with_list("UNWIND l AS y MATCH (m:Item {v: y}) WHERE NOT (m)-[:NEXT]->() RETURN y, l[y - 1] ORDER BY y"),
       "[[1,1],[2,2],[3,3],[4,4],[5,5]]"},
      {with_list("UNWIND l AS y MATCH (m:Item {v: y}) WHERE NOT EXISTS { MATCH (k:Item) WHERE k.v = m.v * 2 } "
                 "RETURN y ORDER BY y"),
       "[[3],[4],[5]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows_of(t); });
}

TEST_P(UnwoundCollectedLists, OrderDistinctAndAggregatesAfterTheUnwind) {
  const CaseTable cases = {
      {with_list("UNWIND l AS y RETURN y ORDER BY y DESC LIMIT 2"), "[[5],[4]]"},
      {with_list("UNWIND l AS y RETURN y ORDER BY y % 2, y"), "[[2],[4],[1],[3],[5]]"},
      {with_list("UNWIND l AS y RETURN y SKIP 1 LIMIT 2"), "[[2],[3]]"},
      {"MATCH (n:Item) WITH collect(n.v % 2) AS l UNWIND l AS y RETURN DISTINCT y ORDER BY y", "[[0],[1]]"},
      {with_list("UNWIND l AS y RETURN count(*), sum(y), max(y), collect(y)"), "[[5,15,5,[1,2,3,4,5]]]"},
      {with_list("UNWIND l AS y RETURN y % 2 AS odd, count(*) AS c, sum(y) AS s ORDER BY odd"), "[[0,2,6],[1,3,9]]"},
      {with_list("UNWIND l AS y WITH y % 2 AS odd, count(*) AS c RETURN odd, c, size(collect(odd)) ORDER BY odd"),
       "[[0,2,1],[1,3,1]]"},
      {with_list("UNWIND l AS y WITH DISTINCT y % 3 AS r RETURN r ORDER BY r"), "[[0],[1],[2]]"},
      // Grouped by the list itself.
      {with_list("UNWIND l AS y RETURN size(l) AS n, sum(y)"), "[[5,15]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows_of(t); });
}

TEST_P(UnwoundCollectedLists, WritesPerUnwoundItem) {
  ASSERT_EQ(run(with_list("UNWIND l AS y CREATE (:Copy {v: y * 10})")), "");
  EXPECT_EQ(rows("MATCH (c:Copy) RETURN c.v ORDER BY c.v"), json::parse("[[10],[20],[30],[40],[50]]"));

  // A write that reads the list beside the item.
  EXPECT_EQ(rows(with_list("UNWIND l AS y CREATE (t:Tagged {v: y, of: size(l)}) RETURN t.v, t.of")),
            json::parse("[[1,5],[2,5],[3,5],[4,5],[5,5]]"));
  EXPECT_EQ(rows("MATCH (t:Tagged) RETURN t.v, t.of ORDER BY t.v"), json::parse("[[1,5],[2,5],[3,5],[4,5],[5,5]]"));

  // SET on collected nodes, from a value carried beside them.
  ASSERT_EQ(run("MATCH (n:Item) WITH collect(n) AS ns, sum(n.v) AS total UNWIND ns AS m SET m.total = total"), "");
  EXPECT_EQ(rows("MATCH (n:Item) RETURN n.v, n.total ORDER BY n.v"),
            json::parse("[[1,15],[2,15],[3,15],[4,15],[5,15]]"));

  // MERGE per item, the list unwound twice: each pair once.
  ASSERT_EQ(run(with_list("UNWIND l AS a UNWIND l AS b WITH a, b WHERE a < b AND b - a = 1 "
                          "MATCH (x:Item {v: a}), (z:Item {v: b}) MERGE (x)-[:NEXT]->(z)")),
            "");
  EXPECT_EQ(rows("MATCH (x:Item)-[:NEXT]->(z:Item) RETURN x.v, z.v ORDER BY x.v"),
            json::parse("[[1,2],[2,3],[3,4],[4,5]]"));

  // A deletion per unwound item.
  ASSERT_EQ(run("MATCH (c:Copy) WITH collect(c) AS cs UNWIND cs AS c WITH c WHERE c.v > 30 DELETE c"), "");
  EXPECT_EQ(rows("MATCH (c:Copy) RETURN c.v ORDER BY c.v"), json::parse("[[10],[20],[30]]"));
}

// 50,000 items collected and unwound: rows that each carried the whole list
// came to 20 GB here.
TEST_P(UnwoundCollectedLists, LargeListUnwinds) {
  EXPECT_EQ(rows("UNWIND range(1, 50000) AS i WITH collect(i) AS l UNWIND l AS y RETURN count(*), sum(y)"),
            json::parse("[[50000,1250025000]]"));
  ASSERT_EQ(run("UNWIND range(1, 50000) AS i CREATE (:Big {v: i})"), "");
  EXPECT_EQ(rows("MATCH (b:Big) WITH collect(b.v) AS l UNWIND l AS y WITH y WHERE y % 2 = 0 RETURN count(*), sum(y)"),
            json::parse("[[25000,625025000]]"));
  ASSERT_EQ(run("MATCH (b:Big) WITH collect(b) AS bs UNWIND bs AS b SET b.w = b.v * 2"), "");
  EXPECT_EQ(rows("MATCH (b:Big) RETURN count(*), sum(b.w)"), json::parse("[[50000,2500050000]]"));
}

}  // namespace
}  // namespace unwound_collected_lists_test
}  // namespace capi_test
