// Patterns that read values of the row rather than MATCH variables: an
// element named like a carried value (a node collected and unwound, taken
// from a list by index or from a map) is the node that value holds, in
// RETURN, in WITH and its WHERE, in quantifiers and in written values; an
// item a WITH computes is read by a pattern comprehension in that WITH's
// WHERE; a statement without rows reads patterns over the whole graph. Read as an element of its own, each such pattern would count the
// whole graph's matches (2 for every row here).
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class ValuesReadByPatterns : public WriteDb {
 protected:
  // a1 -> two B (k 7, 8); a2 has no relationship.
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (a:A {k: 1})-[:R]->(:B {k: 7}), (a)-[:R]->(:B {k: 8}), (:A {k: 2})"), "");
  }
};
DALQ_WRITE_SUITE(ValuesReadByPatterns);

TEST_P(ValuesReadByPatterns, CarriedValuesAreThePatternsNodes) {
  const std::string unwound = "MATCH (n:A) WITH collect(n) AS ns UNWIND ns AS x ";
  const CaseTable cases = {
      {unwound + "RETURN x.k, [(x)-->(m) | m.k], size([(x)-->() | 1]), exists((x)-->()) ORDER BY x.k",
       "[[1,[7,8],2,true],[2,[],0,false]]"},
      {unwound + "WITH x WHERE (x)-->() RETURN x.k", "[[1]]"},
      {unwound + "WITH x WHERE size([(x)-->(:B) | 1]) = 0 RETURN x.k", "[[2]]"},
      {unwound + "WITH x, size([(x)-->() | 1]) AS c RETURN x.k, c ORDER BY x.k", "[[1,2],[2,0]]"},
      {unwound + "RETURN x.k, any(y IN [1] WHERE (x)-->()), [(x)-->(m) WHERE m.k > 7 | m.k] ORDER BY x.k",
       "[[1,true,[8]],[2,false,[]]]"},
      {"MATCH (n:A) WITH n ORDER BY n.k WITH collect(n) AS ns WITH ns[1] AS x RETURN x.k, size([(x)-->() | 1])",
       "[[2,0]]"},
      {"MATCH (n:A) WITH {e: n} AS mp WITH mp.e AS x RETURN x.k, size([(x)-->() | 1]) ORDER BY x.k",
       "[[1,2],[2,0]]"},
      // A value that holds no node is no node of a pattern.
      {"UNWIND [1] AS x RETURN [(x)-->() | 1]",
       "error: TypeError: InvalidArgumentValue: a node of a pattern expects a node or null"},
      {"MATCH (n:A) WITH {e: n} AS mp RETURN size([(mp)-->() | 1])",
       "error: TypeError: InvalidArgumentValue: a node of a pattern expects a node or null"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

TEST_P(ValuesReadByPatterns, WritesThroughCarriedValuesCountTheirOwnPattern) {
  const CaseTable cases = {
      {"MATCH (n:A) WITH collect(n) AS ns UNWIND ns AS x SET x.c = size([(x)-->() | 1]), x.l = [(x)-->(m) | m.k] "
       "RETURN x.k, x.c, x.l ORDER BY x.k",
       "[[1,2,[7,8]],[2,0,[]]]"},
      {"MATCH (n:A) WITH {e: n} AS mp WITH mp.e AS x SET x.c = size([(x)-->() | 1]) RETURN x.k, x.c ORDER BY x.k",
       "[[1,2],[2,0]]"},
      // In the WHERE of a MATCH after the carried value, and compared with
      // the MATCH's node (the entity, not its id).
      {"MATCH (n:A) WITH collect(n) AS ns UNWIND ns AS x MATCH (y:A) WHERE (x)-->() AND y = x SET y.z = 1 "
       "RETURN y.k, y.z",
       "[[1,1]]"},
      {"MATCH (n:A) WITH collect(n) AS ns UNWIND ns AS x MATCH (y:B) WHERE NOT (x)-->(y) RETURN x.k, y.k "
       "ORDER BY x.k, y.k",
       "[[2,7],[2,8]]"},
      {"MATCH (n:A) WITH collect(n) AS ns UNWIND ns AS x MATCH (y:A) WHERE y <> x RETURN x.k, y.k ORDER BY x.k",
       "[[1,2],[2,1]]"},
      {"MATCH (n:A) WITH id(n) AS i MATCH (y:A) WHERE y = i RETURN y.k", "[]"},
      {"MATCH (n:A) WITH collect(n) AS ns UNWIND ns AS x CREATE (:Copy {k: x.k, c: size([(x)-->() | 1])}) "
       "WITH count(*) AS done MATCH (c:Copy) RETURN c.k, c.c ORDER BY c.k",
       "[[1,2],[2,0]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  expect_shape_exact("SET through carried values");
}

// An item the WITH computes, read by a pattern comprehension in the same
// WITH's WHERE (in its projection and in its own WHERE) and in ORDER BY: j is
// 2 for a1 and 3 for a2. It failed inside SQLite before ("no such column"),
// or as an undefined variable in ORDER BY.
TEST_P(ValuesReadByPatterns, WithWhereReadsTheItemsItComputes) {
  const std::string with = "MATCH (a:A) WITH a, a.k + 1 AS j ";
  const CaseTable cases = {
      {with + "WHERE [(a)-->(m) | m.k + j] = [9, 10] RETURN a.k, j", "[[1,2]]"},
      {with + "WHERE [(a)-->(m) | j] = [] RETURN a.k, j", "[[2,3]]"},
      {with + "WHERE j > 1 AND size([(a)-->(m) WHERE m.k > j + 5 | 1]) = 1 RETURN a.k, j", "[[1,2]]"},
      {with + "WHERE any(x IN [(a)-->(m) | m.k * j] WHERE x = 16) RETURN a.k", "[[1]]"},
      {"MATCH (a:A) WITH a.k + 1 AS i, a WITH a, i * 3 AS j WHERE [(a)-->(m) | m.k + j] = [13, 14] RETURN a.k, j",
       "[[1,6]]"},
      {with + "WHERE size([(a)-->(m) WHERE m.k > j + 5 | 1]) = 1 SET a.hit = j RETURN a.k, a.hit", "[[1,2]]"},
      {"MATCH (a:A) WITH a, {d: 2} AS mp WHERE [(a)-->(m) | m.k + mp.d] = [9, 10] RETURN a.k", "[[1]]"},
      // ORDER BY of a WITH and of a RETURN reads the items too.
      {with + "ORDER BY size([(a)-->(m) WHERE m.k > j + 5 | 1]) DESC, a.k RETURN a.k, j", "[[1,2],[2,3]]"},
      {"MATCH (a:A) RETURN a.k AS k, a.k * 2 AS j ORDER BY [(a)-->(m) | m.k + j] DESC, k", "[[1,2],[2,4]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

// A statement without rows (RETURN alone) counts, tests and lists patterns
// over the whole graph; a comprehension's variable is still read as its
// value. They were refused as reading a variable without MATCH.
TEST_P(ValuesReadByPatterns, StatementsWithoutRowsReadTheGraph) {
  const CaseTable cases = {
      {"RETURN size([(a:A)-->() | 1]) AS c, exists((:A)-->(:B)) AS e, exists((:B)-->()) AS f", "[[2,true,false]]"},
      {"RETURN size([(a:A)-->() WHERE a.k = 2 | 1]) AS c, count(*) AS n", "[[0,1]]"},
      {"RETURN [x IN [1, 2] | size([(a:A {k: x})-->() | 1])] AS c", "[[[2,0]]]"},
      {"RETURN [(a:A)-->(m) WHERE m.k > 7 | a.k * 10 + m.k] AS c, [(:A)-[r]->() | type(r)] AS t",
       R"([[[18],["R","R"]]])"},
      {"RETURN size([(:Nope)-->() | 1]) AS c, size([()-[:NOPE]->() | 1]) AS d", "[[0,0]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

}  // namespace
}  // namespace capi_test
