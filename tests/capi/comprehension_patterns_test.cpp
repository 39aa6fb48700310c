// Patterns inside list comprehensions and quantifiers: a pattern comprehension,
// a pattern count, a pattern predicate, exists() or EXISTS { } that names the
// comprehension's variable reads that variable's node or relationship, for
// every element, in every place an expression stands (RETURN, WITH, ORDER BY,
// UNWIND, the WHERE of MATCH, OPTIONAL MATCH and WITH, written values), on
// the read road and in statements that write. Each case is run with the
// small-write fast path off and with the switch unset.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class ComprehensionPatterns : public WriteDb {
 protected:
  // a1 -> m1 -> two B; a2 -> m2 -> one C (no k). Out-degrees: a1 1, m1 2,
  // a2 1, m2 1; in-degrees: m1 1, m2 1, the ends 1, the a's 0.
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (a:A {k: 1})-[:R]->(m:M {k: 5})-[:R]->(:B {k: 7}), (m)-[:R]->(:B {k: 8}), "
                  "(a2:A {k: 2})-[:R]->(m2:M {k: 6})-[:R]->(:C)"),
              "");
  }
};
DALQ_WRITE_SUITE(ComprehensionPatterns);

// The comprehension's variable names a pattern element at its start, its end,
// in its middle, as a relationship, through two levels of comprehensions and
// beside the row's own variables; an element named like the variable is the
// variable (it hides a MATCH variable of that name). Without correlation
// every element would count the whole graph (2 B's for every node).
TEST_P(ComprehensionPatterns, VariableBindsPatternElements) {
  const std::string am = "MATCH (a:A)-->(m) ";
  const CaseTable cases = {
      {"MATCH p = (a:A)-->() RETURN a.k, [n IN nodes(p) | size([(n)-->(:B) | 1])] ORDER BY a.k",
       "[[1,[0,2]],[2,[0,0]]]"},
      {am + "RETURN a.k, [n IN [a, m] | size([(n)-->(:B) | 1])] ORDER BY a.k", "[[1,[0,2]],[2,[0,0]]]"},
      {am + "RETURN a.k, [n IN [a, m] | size([()-->(n) | 1])] ORDER BY a.k", "[[1,[0,1]],[2,[0,1]]]"},
      {am + "RETURN a.k, [n IN [a, m] | size([(:A)-->(n)-->(:B) | 1])] ORDER BY a.k", "[[1,[0,2]],[2,[0,0]]]"},
      {am + "RETURN a.k, [n IN [a, m] | [(n)-->(b) | b.k]] ORDER BY a.k", "[[1,[[5],[7,8]]],[2,[[6],[null]]]]"},
      {"MATCH p = (a:A)-->()-->() RETURN a.k, [r IN relationships(p) | size([()-[r]->(:B) | 1])] ORDER BY a.k",
       "[[1,[0,1]],[1,[0,1]],[2,[0,0]]]"},
      {am + "RETURN a.k, [n IN [a, m] | [x IN [n] | size([(x)-->(:B) | 1]) + size([(n)-->() | 1])]] ORDER BY a.k",
       "[[1,[[1],[4]]],[2,[[1],[1]]]]"},
      {am + "RETURN a.k, [n IN [a, m] | [x IN [a] | size([(x)-->(n) | 1])]] ORDER BY a.k",
       "[[1,[[0],[1]]],[2,[[0],[1]]]]"},
      {am + "RETURN a.k, [a IN [m] | size([(a)-->(:B) | 1])] ORDER BY a.k", "[[1,[2]],[2,[0]]]"},
      // Inside the projection of a pattern comprehension inside the list
      // comprehension: n read as a value, and as the outer pattern's element.
      {am + "WHERE a.k = 1 RETURN [n IN [a, m] | [(x)-->(b) WHERE x.k = 5 | size([(n)-->(b) | 1])]]",
       "[[[[0,0],[1,1]]]]"},
      {am + "WHERE a.k = 1 RETURN [n IN [a, m] | [(n)-->(b) | size([(b)-->(c) WHERE c.k > n.k | 1])]]",
       "[[[[2],[0,0]]]]"},
      // A null element matches nothing; an OPTIONAL MATCH's missing node is one.
      {"MATCH (a:A) OPTIONAL MATCH (a)-->(m:M)-->(c:C) RETURN a.k, [n IN [a, m, c, null] | size([(n)-->() | 1])] "
       "ORDER BY a.k",
       "[[1,[1,0,0,0]],[2,[1,1,0,0]]]"},
      // After WITH, in ORDER BY and as UNWIND's list.
      {am + "WITH a, [n IN [a, m] | size([(n)-->(:B) | 1])] AS c RETURN a.k, c ORDER BY a.k",
       "[[1,[0,2]],[2,[0,0]]]"},
      {am + "WITH a, m RETURN a.k, [n IN [a, m] | size([(n)-->(:B) | 1])] ORDER BY a.k", "[[1,[0,2]],[2,[0,0]]]"},
      {am + "RETURN a.k ORDER BY [n IN [a, m] | size([(n)-->(:B) | 1])] DESC", "[[1],[2]]"},
      {am + "UNWIND [n IN [a, m] | size([(n)-->(:B) | 1])] AS c RETURN a.k, c ORDER BY a.k, c",
       "[[1,0],[1,2],[2,0],[2,0]]"},
      // In the WHERE of a MATCH and of a WITH.
      {am + "WHERE [n IN [a, m] | size([(n)-->(:B) | 1])] = [0, 2] RETURN a.k", "[[1]]"},
      {am + "WITH a, m WHERE [n IN [a, m] | size([(n)-->(:B) | 1])] = [0, 0] RETURN a.k", "[[2]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

// The pattern's own WHERE reads the comprehension's variable, as the element
// the pattern names or as a value the pattern does not name; the projection
// reads it too.
TEST_P(ComprehensionPatterns, PatternWhereReadsTheVariable) {
  const std::string am = "MATCH (a:A)-->(m) ";
  const CaseTable cases = {
      // Relationships whose end has a larger k than n: 4 and 3 for a1's a
      // and m (1 < 5, 7, 8, 6; 5 < 7, 8, 6), 4 and 2 for a2's (2; 6 < 7, 8).
      {am + "RETURN a.k, [n IN [a, m] | size([(x)-->(y) WHERE y.k > n.k | 1])] ORDER BY a.k",
       "[[1,[4,3]],[2,[4,2]]]"},
      {am + "RETURN a.k, [n IN [a, m] | [(n)-->(y) WHERE y.k > n.k | y.k]] ORDER BY a.k",
       "[[1,[[5],[7,8]]],[2,[[6],[]]]]"},
      {am + "RETURN a.k, [n IN [a, m] | [(x)-->(y) WHERE y = m | x.k + n.k]] ORDER BY a.k",
       "[[1,[[2],[6]]],[2,[[4],[8]]]]"},
      {am + "WHERE any(n IN [a, m] WHERE size([(n)-->(y) WHERE y.k > n.k | 1]) > 1) RETURN a.k", "[[1]]"},
      {am + "WITH a, m WHERE [n IN [a, m] | [(n)-->(y) WHERE y.k > n.k | y.k]] = [[6], []] RETURN a.k", "[[2]]"},
      {"MATCH (a:A) OPTIONAL MATCH (a)-->(m) WHERE any(n IN [a, m] WHERE [(n)-->(y) WHERE y.k > n.k | y.k + n.k] = "
       "[12, 13]) RETURN a.k, m.k ORDER BY a.k",
       "[[1,5],[2,null]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

// A pattern where a comprehension or quantifier tests each element: written
// bare, as exists(pattern) and as EXISTS { pattern WHERE ... }, in RETURN, in
// the WHERE of MATCH, WITH and OPTIONAL MATCH, and in a comprehension's WHERE.
TEST_P(ComprehensionPatterns, PatternTestsPerElement) {
  const std::string am = "MATCH (a:A)-->(m) ";
  const CaseTable cases = {
      // a1: both have relationships out, neither reaches a C, m reaches a B,
      // only m reaches a k above 6. a2: m2 reaches the C, none a B, and the
      // C has no k.
      {am + "RETURN a.k, all(x IN [a, m] WHERE (x)-->()), any(x IN [a, m] WHERE (x)-->(:C)), "
            "none(x IN [a, m] WHERE exists((x)-->(:B))), single(x IN [a, m] WHERE EXISTS { (x)-->(y) WHERE y.k > 6 }) "
            "ORDER BY a.k",
       "[[1,true,false,false,true],[2,true,true,true,false]]"},
      {am + "RETURN a.k, [n IN [a, m] WHERE (n)-->(:B) | n.k], [n IN [a, m] WHERE NOT (n)<--() AND (n)-->() | n.k] "
            "ORDER BY a.k",
       "[[1,[5],[1]],[2,[],[2]]]"},
      {am + "WHERE any(x IN [a, m] WHERE (x)-->(:C)) RETURN a.k", "[[2]]"},
      {am + "WHERE none(x IN [a, m] WHERE (x)-->(:B)) RETURN a.k", "[[2]]"},
      {am + "WITH a, m WHERE single(x IN [a, m] WHERE exists((x)-->(:B))) RETURN a.k", "[[1]]"},
      {am + "WITH a, m WHERE all(x IN [a, m] WHERE (x)-->() AND NOT (x)-->(:B)) RETURN a.k", "[[2]]"},
      {"MATCH (a:A) OPTIONAL MATCH (a)-->(m) WHERE any(n IN [a, m] WHERE (n)-->(:B)) RETURN a.k, m.k ORDER BY a.k",
       "[[1,5],[2,null]]"},
      // exists() of a pattern is the pattern predicate, in WHERE and as a value.
      {"MATCH (a:A) WHERE exists((a)-->(:M)) AND NOT exists((a)<--()) RETURN a.k ORDER BY a.k", "[[1],[2]]"},
      {"MATCH (x) RETURN x.k, exists((x)-->(:B)), EXISTS { (x)-->(y) WHERE y.k > 6 } ORDER BY x.k",
       "[[1,false,false],[2,false,false],[5,true,true],[6,false,false],[7,false,false],[8,false,false],"
       "[null,false,false]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

// Written values read the comprehension's variable too: SET and CREATE, a
// quantifier as a written value, the WHERE of a statement that writes, and a
// value that reads what the same statement wrote before it.
TEST_P(ComprehensionPatterns, WritesReadTheVariable) {
  const std::string am = "MATCH (a:A)-->(m) ";
  EXPECT_EQ(run(am + "SET a.c = [n IN [a, m] | size([(n)-->(:B) | 1])], a.q = any(n IN [a, m] WHERE (n)-->(:C)), "
                     "a.n = [n IN [a, m] | [x IN [n] | size([(x)-->() | 1])]]"),
            "");
  EXPECT_EQ(rows("MATCH (a:A) RETURN a.k, a.c, a.q, a.n ORDER BY a.k"),
            json::parse("[[1,[0,2],false,[[1],[2]]],[2,[0,0],true,[[1],[1]]]]"));

  EXPECT_EQ(run(am + "CREATE (:X {k: a.k, c: [n IN [a, m] WHERE exists((n)-->(:B)) | n.k]})"), "");
  EXPECT_EQ(rows("MATCH (x:X) RETURN x.k, x.c ORDER BY x.k"), json::parse("[[1,[5]],[2,[]]]"));

  // Only a1's nodes both reach a larger k.
  EXPECT_EQ(run(am + "WHERE all(x IN [a, m] WHERE size([(x)-->(y) WHERE y.k > x.k | 1]) > 0) SET a.e = true"), "");
  EXPECT_EQ(rows("MATCH (a:A) WHERE a.e RETURN a.k"), json::parse("[[1]]"));

  // The SET counts the relationship the CREATE before it made.
  EXPECT_EQ(rows(am + "CREATE (a)-[:T]->(:Y) SET a.d = [n IN [a, m] | size([(n)-->() | 1])] RETURN a.k, a.d "
                      "ORDER BY a.k"),
            json::parse("[[1,[2,2]],[2,[2,1]]]"));
  EXPECT_EQ(rows("MATCH (a:A) RETURN a.k, a.d ORDER BY a.k"), json::parse("[[1,[2,2]],[2,[2,1]]]"));
}

// A variable-length relationship in a pattern test walks from a node bound
// outside the pattern: the pattern is read from whichever end is bound (a
// MATCH variable or a comprehension's variable); with neither end bound it
// is refused (it failed inside SQLite before).
TEST_P(ComprehensionPatterns, VariableLengthWalksFromABoundEnd) {
  const CaseTable cases = {
      {"MATCH (b:B) WHERE ()-[*1..2]->(b) RETURN b.k ORDER BY b.k", "[[7],[8]]"},
      {"MATCH (b) WHERE (:A)-[*2]->(b) RETURN b.k ORDER BY b.k", "[[7],[8],[null]]"},
      {"MATCH (a:A)-->(m) RETURN a.k, [n IN [a, m] | size([(:A)-[*1..2]->(n) | 1])], "
       "[n IN [a, m] | size([(n)-[*1..2]->(:B) | 1])] ORDER BY a.k",
       "[[1,[0,1],[2,2]],[2,[0,1],[0,0]]]"},
      {"MATCH (a:A) RETURN size([(a)-->()-[*1..2]->(:B) | 1])",
       "error: Invalid query: a variable-length relationship between nodes the pattern itself matches is not "
       "supported yet in a pattern predicate; bind one of its ends outside the pattern"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

// Counted or listed, a pattern with a variable-length relationship has a
// match for every walk (relationships never repeated), not one for every far
// end: w1 -> w2 twice, w2 -> w3, w3 -> w1 and a loop on w3. The walks were
// counted by listing them by hand (and a small program): of 1 to 3 hops from
// w1 8 (ending at 2, 2, 3, 3, 1, 1, 3, 3), of any length 14, both ways 36.
TEST_P(ComprehensionPatterns, VariableLengthMatchesAreWalks) {
  ASSERT_EQ(run("CREATE (a:W {k: 1})-[:S]->(b:W {k: 2}), (a)-[:S]->(b), (b)-[:S]->(c:W {k: 3}), (c)-[:S]->(a), "
                "(c)-[:S]->(c)"),
            "");
  const std::string w1 = "MATCH (a:W {k: 1}) ";
  const CaseTable cases = {
      {w1 + "RETURN size([(a)-[:S*1..3]->(b) | b.k])", "[[8]]"},
      {w1 + "UNWIND [(a)-[:S*1..3]->(b) | b.k] AS k RETURN k ORDER BY k", "[[1],[1],[2],[2],[3],[3],[3],[3]]"},
      {w1 + "RETURN COUNT { (a)-[:S*]->() }, COUNT { (a)-[:S*]-() }, COUNT { MATCH (a)-[:S*2]->(b) }", "[[14,36,2]]"},
      // A lower bound of 0, a WHERE on the far end, a relationship after the
      // walk that the walk did not use, a second walk from a bound node.
      {w1 + "RETURN COUNT { (a)-[:S*0..2]->(b) WHERE b.k = 2 }, COUNT { (a)-[:S*1..2]->(x)-[:S]->(a) }", "[[2,2]]"},
      {w1 + "MATCH (c:W {k: 3}) RETURN COUNT { (a)-[:S*1..2]->(c)-[:S*1..2]->() }", "[[8]]"},
      {w1 + "WITH a WHERE COUNT { (a)-[:S*1..3]->() } = 8 RETURN a.k", "[[1]]"},
      // Tested, a pattern still needs one walk only.
      {w1 + "RETURN EXISTS { (a)-[:S*5]->() }, EXISTS { (a)-[:S*6]->() }", "[[true,false]]"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  EXPECT_EQ(rows(w1 + "SET a.n = COUNT { (a)-[:S*]->() }, a.l = [(a)-[:S*1..2]->(b) | b.k] RETURN a.n, size(a.l)"),
            json::parse("[[14,4]]"));
  EXPECT_EQ(rows(w1 + "UNWIND a.l AS k RETURN k ORDER BY k"), json::parse("[[2],[2],[3],[3]]"));
}

// What stays refused is refused before anything is written, with its own
// message; a value of the wrong kind fails the statement when it runs.
TEST_P(ComprehensionPatterns, Refusals) {
  const auto before = snapshot();
  const CaseTable cases = {
      {"MATCH p = (a:A)-->() SET a.z = [r IN relationships(p) | size([(a)-[r*]->() | 1])]",
       "error: Invalid query: pattern predicate variable-length relationship aliases are not supported yet"},
      {"MATCH p = (a:A)-->() RETURN [n IN nodes(p) | [q = (n)-[*]->() | q]]",
       "error: Invalid query: a path named in a pattern comprehension with a variable-length relationship is not "
       "supported yet"},
      {"MATCH (a:A) SET a.z = [n IN [a] | EXISTS { MATCH (n)-->() RETURN n }]",
       "error: Invalid query: EXISTS { MATCH ... } as a value is not supported yet"},
      // A pattern where no test stands is a value, which is not supported.
      {"MATCH (a:A) RETURN [n IN [a] | (n)-->()]",
       "error: Invalid query: Unsupported builtin scalar expression in RETURN/WITH: a pattern predicate"},
      {"MATCH (a:A) SET a.z = [x IN [1, 2] | size([(x)-->() | 1])]",
       "error: TypeError: InvalidArgumentValue: a node of a pattern expects a node or null"},
      {"MATCH p = (a:A)-->() RETURN [r IN relationships(p) | size([(r)-->() | 1])]",
       "error: TypeError: InvalidArgumentValue: a node of a pattern expects a node or null"},
  };
  auto outcome = [&](const std::string& t) {
    json r = rows(t);
    if (r.is_string()) r = "error: " + message(r.get<std::string>().substr(7));
    return r;
  };
  expect_table(cases, outcome);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace capi_test
