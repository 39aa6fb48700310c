// Findings of the diagnostic parser as the user sees them: rejected texts go
// through the whole front end and the rendered error text is checked.
#include <gtest/gtest.h>

#include "analyzer_test_util.h"

namespace dalq::test {
namespace {

// The "Error: ..." headline of every report in the rendered text, in order.
std::vector<std::string> headlines(const std::string& rendered) {
  // The search matches the marker anywhere in the text and not just at a line start, so a query
  // quoted inside a report must not contain "Error: " itself, or it would count as one more
  // headline.
  std::vector<std::string> out;
  size_t p = 0;
  while ((p = rendered.find("Error: ", p)) != std::string::npos) {
    size_t e = rendered.find('\n', p);
    out.push_back(rendered.substr(p + 7, e == std::string::npos ? std::string::npos : e - p - 7));
    // Going on from the newline keeps a second marker on the same line from being counted. Without
    // a newline, p becomes the size of the text, the next find returns npos and the loop ends.
    p = e == std::string::npos ? rendered.size() : e;
  }
  return out;
}

// One text and the headlines it must give, without the "Error: " prefix and in the order they are
// rendered.
struct Case {
  const char* text;
  std::vector<std::string> want;
};

// Runs a table of cases; a mismatch is recorded with the query and the full rendered text, and the
// remaining cases still run.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string e = analyze_err(c.text);
    // The whole vectors are compared, so an extra, a missing or a reordered report fails the case
    // as much as a wrong text does.
    EXPECT_EQ(headlines(e), c.want) << c.text << "\n" << e;
  }
}

// A statement whose keywords are recognised but whose rest is not gives the malformed headline of
// its kind, with or without OR REPLACE. A keyword that is nearly right gives the suggestion
// instead: REPLACE INDX asks for INDEX and does not also say malformed CREATE INDEX. DROP TABLE
// gets no suggestion and ends in the general malformed statement.
TEST(DiagnosticParser, StatementKindsAndMalformedCommands) {
  run_cases({
      {"CREATE INDEX", {"malformed CREATE INDEX"}},
      {"CREATE OR REPLACE INDEX ON", {"malformed CREATE INDEX"}},
      {"DROP INDEX", {"malformed DROP INDEX"}},
      {"DROP CONSTRAINT 1", {"malformed DROP CONSTRAINT"}},
      {"PRAGMA", {"malformed PRAGMA"}},
      {"EXPLAIN", {"malformed EXPLAIN"}},
      {"RETRUN 1", {"Did you mean RETURN? in statement"}},
      {"mtch (n) RETURN n", {"Did you mean MATCH? in statement"}},
      {"CREATE OR REPLAC INDEX i FOR (n:L) ON (n.x)", {"Did you mean REPLACE? in statement"}},
      {"CREATE OR REPLACE INDX", {"Did you mean INDEX? in statement"}},
      {"DROP TABLE t", {"malformed statement"}},
  });
}

// The place of the surplus semicolon picks the word: before the first statement it is leading,
// between two it is repeating, after the last it is trailing. A run counts once by its place, so
// "RETURN 1;;;" gives a single trailing report and no repeating one.
TEST(DiagnosticParser, StatementSeparators) {
  run_cases({
      {"; RETURN 1", {"leading ; in the statements"}},
      {"RETURN 1;; RETURN 2", {"repeating ; in the statements"}},
      {"RETURN 1;;;", {"trailing ; in the statements"}},
      // The valid statement is not reported, the broken ones are, in order.
      {"RETURN 1; RETRUN 2; PRAGMA", {"Did you mean RETURN? in statement", "malformed PRAGMA"}},
  });
}

// Order is judged separately on the two sides of UNION, so the last case reports a missing RETURN
// on the left and a misplaced CREATE on the right. In the CREATE, SET, MATCH, UNWIND case the two
// headlines are identical: two reading clauses follow the SET, and findings with equal text must
// not be collapsed into one. The CREATE before that SET gets no report of its own.
TEST(DiagnosticParser, ClauseOrder) {
  run_cases({
      {"MATCH (n)", {"Missing RETURN Clause after 'MATCH (n)' in query"}},
      {"MATCH (n) RETURN n RETURN n", {"superfluous occurence of RETURN Clause in query"}},
      {"RETURN 1 MATCH (n) RETURN n",
       {"superfluous occurence of RETURN Clause in query", "wrong position of RETURN 1 in query"}},
      {"CREATE (n) MATCH (m) RETURN m", {"wrong position of CREATE (n) in query"}},
      {"CREATE (a) SET a.x = 1 MATCH (b) UNWIND [1] AS y RETURN b",
       {"wrong position of SET a.x = 1 in query", "wrong position of SET a.x = 1 in query"}},
      {"MATCH (n) UNION CREATE (m) MATCH (k) RETURN k",
       {"Missing RETURN Clause after 'MATCH (n)' in query", "wrong position of CREATE (m) in query"}},
  });
}

// A clause slice ends where the next clause keyword begins, so "SET RETURN n" is an empty SET
// followed by a good RETURN, and one report is due. The context at the end of the headline follows
// the place: RETRUN after UNION is reported in query, while the same slip at the start of a text
// is reported in statement.
TEST(DiagnosticParser, ClauseSlices) {
  run_cases({
      {"MATCH (n) SET RETURN n", {"malformed SET clause"}},
      {"MERGE (n) REMOVE a b c RETURN n", {"malformed REMOVE clause"}},
      {"MATCH (n) MERGE", {"malformed MERGE clause"}},
      {"MATCH (n) OPTIONAL RETURN n", {"Missing MATCH after 'OPTIONAL' in MATCH clause"}},
      {"MATCH (n) DETACH n RETURN 1", {"expected DELETE after DETACH in DELETE clause"}},
      // Two broken clause slices of one query are both reported.
      {"MATCH (n) OPTIONAL SET x RETURN n", {"Missing MATCH after 'OPTIONAL' in MATCH clause", "malformed SET clause"}},
      // A clause keyword inside brackets does not start a clause slice.
      {"MATCH (n) SET n.x = [(n)-->(m) | m] REMOVE RETURN n", {"malformed REMOVE clause"}},
      {"RETURN 1 UNION RETRUN 2", {"Did you mean RETURN? in query"}},
  });
}

// "Missing X" stands for a gap with no tokens in it, "expected X" for tokens that are there but
// cannot be read as X: "UNWIND [1] AS RETURN 1" lacks the name, "UNWIND x AS 1" has a 1 in its
// place. Links are judged one by one, so "UNWIND 1 2 RETURN x" yields both the unreadable
// expression and the missing AS. In "DELETE n, 1 2 3" the comma counts as trailing because no
// readable expression follows it, and the leftover tokens are reported as well.
TEST(DiagnosticParser, UnwindAndDeleteChains) {
  run_cases({
      {"UNWIND [1] AS RETURN 1", {"Missing Variable Name after 'AS' in UNWIND clause"}},
      {"UNWIND [1] RETURN 1", {"Missing AS after '[1]' in UNWIND clause"}},
      {"UNWIND AS x RETURN x", {"Missing Expression after 'UNWIND' in UNWIND clause"}},
      {"UNWIND x AS 1 RETURN x", {"expected Variable Name after AS in UNWIND clause"}},
      // Unreadable inside its own slice: the links after it still read.
      {"UNWIND 1 2 AS x RETURN x", {"expected Expression after UNWIND in UNWIND clause"}},
      {"UNWIND 1 2 RETURN x", {"expected Expression after UNWIND in UNWIND clause", "Missing AS after '1 2' in UNWIND clause"}},
      {"MATCH (n) DELETE RETURN 1", {"Missing Expression after 'DELETE' in DELETE clause"}},
      {"MATCH (n) DELETE n,, m RETURN 1", {"repeating , in DELETE clause"}},
      {"MATCH (n) DELETE n, RETURN 1", {"trailing , in DELETE clause"}},
      {"MATCH (n) DETACH DELETE ,n RETURN 1", {"leading , in DELETE clause"}},
      {"MATCH (n) DELETE n, 1 2 3 RETURN 1",
       {"trailing , in DELETE clause", "unexpected token(s) '1 2 3' after n, in DELETE clause"}},
      {"MATCH (n) DETACH", {"Missing DELETE after 'DETACH' in DELETE clause"}},
  });
}

// The suggestion also covers an operator split by a space: "= =" is treated like "==". A correct
// operator written twice, "<> <>", has no suggestion and falls to malformed query. "NOT NOT"
// without an operand gives one missing expression and not two. These cases sit in UNWIND and
// DELETE, and the headline names the operator and not the clause around it.
TEST(DiagnosticParser, WrongOperators) {
  run_cases({
      {"UNWIND 1 == 2 AS x RETURN x", {"Did you mean =? in operator"}},
      {"MATCH (n) DELETE n === m RETURN 1", {"Did you mean =? in operator"}},
      {"MATCH (n) DELETE n = = m RETURN 1", {"Did you mean =? in operator"}},
      {"MATCH (n) DELETE n != m RETURN 1", {"Did you mean <>? in operator"}},
      {"MATCH (n) DELETE n >< m RETURN 1", {"Did you mean <>? in operator"}},
      {"MATCH (n) DELETE n ** m RETURN 1", {"Did you mean ^? in operator"}},
      {"MATCH (n) DELETE n && m RETURN 1", {"Did you mean &? in operator"}},
      {"MATCH (n) DELETE n ORR m RETURN 1", {"Did you mean OR? in operator"}},
      {"MATCH (n) DELETE n <> <> m RETURN 1", {"malformed query"}},
      {"MATCH (n) DELETE NOT NOT RETURN 1", {"Missing Expression after 'NOT' in operator"}},
      // Each broken item of a list is reported.
      {"MATCH (n) DELETE a == b, c ** d RETURN 1",
       {"Did you mean =? in operator", "Did you mean ^? in operator"}},
  });
}

// A gap is named by its neighbour: after DISTINCT, but before ORDER BY or SKIP when nothing
// precedes them. The context tells how far the text got: a bare RETURN is a fault of the RETURN
// clause, while anything after it is judged as RETURN or WITH items. Misspelled words within the
// items, such as ORDR or the RETRUN in "RETURN 1 AS a, RETRUN 2", get the malformed headline and
// no suggestion.
TEST(DiagnosticParser, Projections) {
  // Repetition and order are separate findings. In "SKIP 1 SKIP 2 LIMIT 3 ORDER BY n" the second
  // SKIP is superfluous and ORDER BY is misplaced, so two headlines are due. "LIMIT 1 SKIP 2" has
  // no repetition and gives the order finding alone.
  run_cases({
      {"MATCH (n) RETURN DISTINCT", {"Missing Projection Item or * after 'DISTINCT' in RETURN or WITH items"}},
      {"MATCH (n) RETURN ORDER BY n", {"Missing Projection Item or * before 'ORDER BY' in RETURN or WITH items"}},
      {"MATCH (n) RETURN SKIP 1", {"Missing Projection Item or * before 'SKIP' in RETURN or WITH items"}},
      {"MATCH (n) RETURN n AS", {"Missing Variable Name after 'AS' in RETURN or WITH items"}},
      {"MATCH (n) RETURN n ORDER n", {"Missing BY after 'ORDER' in RETURN or WITH items"}},
      {"MATCH (n) RETURN n ORDER BY", {"Missing Expression after 'ORDER BY' in RETURN or WITH items"}},
      {"MATCH (n) RETURN n LIMIT 1 SKIP 2", {"wrong position of SKIP 2 in RETURN or WITH items"}},
      {"MATCH (n) RETURN n LIMIT 1 LIMIT 2", {"superfluous occurence of LIMIT Clause in RETURN or WITH items"}},
      {"MATCH (n) RETURN n, , m", {"repeating , in RETURN or WITH items"}},
      {"MATCH (n) RETURN , n", {"leading , in RETURN or WITH items"}},
      {"MATCH (n) RETURN n AS 5", {"malformed RETURN or WITH items"}},
      {"MATCH (n) RETURN n SKIP 1 SKIP 2 LIMIT 3 ORDER BY n",
       {"superfluous occurence of SKIP Clause in RETURN or WITH items", "wrong position of ORDER BY n in RETURN or WITH items"}},
      {"MATCH (n) RETURN", {"Missing Projection after 'RETURN' in RETURN clause"}},
      {"MATCH (n) RETURN n == 1", {"Did you mean =? in operator"}},
      {"MATCH (n) RETURN n, 1 2", {"malformed RETURN or WITH items"}},
      {"MATCH (n) RETURN n ORDR BY n", {"malformed RETURN or WITH items"}},
      {"MATCH (n) RETURN n LIMIT", {"Missing Expression after 'LIMIT' in RETURN or WITH items"}},
      {"MATCH (n) WITH n AS WHERE n.x > 1 RETURN n", {"Missing Variable Name after 'AS' in RETURN or WITH items"}},
      {"MATCH (n) WITH n WHERE RETURN n", {"Missing Expression after 'WHERE' in WITH clause"}},
      {"MATCH (n) WITH n WHERE n == 1 RETURN n", {"Did you mean =? in operator"}},
      {"MATCH (n) WITH RETURN n", {"Missing Projection after 'WITH' in WITH clause"}},
      {"MATCH (n) WITH n, RETURN n", {"trailing , in RETURN or WITH items"}},
      {"RETURN 1 AS a, RETRUN 2", {"malformed RETURN or WITH items"}},
  });
}

// In MATCH a broken node pattern brings a second headline, Missing WHERE, which quotes the whole
// pattern text and comes after the findings inside it. "(a 1), (b 2)" therefore gives one finding
// per node and then a single Missing WHERE for the pair. CREATE and pattern expressions have no
// such follow-up, as "CREATE (n 1)" and "RETURN (a 1)--(b)" show.
TEST(DiagnosticParser, PatternsAndAtoms) {
  // A node part can be misplaced, or surplus and misplaced at once. In "(n {a: 1}:L)" the label
  // merely comes after the map, so one node finding is due; in "(n:A {a: 1}:B)" there is already a
  // label, so :B is reported as superfluous and as wrongly placed. Maps work by gaps too: "{:}"
  // lacks both key and value and gives two headlines.
  run_cases({
      {"MATCH (n 1) RETURN n",
       {"expected Node Labels or Properties after n in node pattern", "Missing WHERE after '(n 1)' in MATCH pattern"}},
      {"MATCH (n:L m) RETURN n",
       {"superfluous occurence of Variable Name in node pattern", "wrong position of m in node pattern",
        "Missing WHERE after '(n:L m)' in MATCH pattern"}},
      {"MATCH (n {a: 1} x) RETURN n",
       {"superfluous occurence of Variable Name in node pattern", "wrong position of x in node pattern",
        "Missing WHERE after '(n {a: 1} x)' in MATCH pattern"}},
      {"MATCH (n {a: 1}:L) RETURN n",
       {"wrong position of :L in node pattern", "Missing WHERE after '(n {a: 1}:L)' in MATCH pattern"}},
      {"MATCH (n:A {a: 1}:B) RETURN n",
       {"superfluous occurence of Labels in node pattern", "wrong position of :B in node pattern",
        "Missing WHERE after '(n:A {a: 1}:B)' in MATCH pattern"}},
      {"MATCH (+) RETURN 1",
       {"Expected Variable Name or Node Labels or Properties but got '+' in node pattern",
        "Missing WHERE after '(+)' in MATCH pattern"}},
      {"MATCH ((n 1)) RETURN n",
       {"expected Node Labels or Properties after n in node pattern", "Missing WHERE after '((n 1))' in MATCH pattern"}},
      {"MATCH p = (n 1) RETURN n",
       {"expected Node Labels or Properties after n in node pattern",
        "Missing WHERE after 'p = (n 1)' in MATCH pattern"}},
      {"MATCH (a 1), (b 2) RETURN a",
       {"expected Node Labels or Properties after a in node pattern",
        "expected Node Labels or Properties after b in node pattern",
        "Missing WHERE after '(a 1), (b 2)' in MATCH pattern"}},
      {"MATCH , (a 1) RETURN a",
       {"leading , in MATCH pattern", "expected Node Labels or Properties after a in node pattern",
        "Missing WHERE after ', (a 1)' in MATCH pattern"}},
      {"MATCH (a), RETURN a",
       {"trailing , in MATCH pattern", "Missing WHERE after '(a),' in MATCH pattern"}},
      {"MATCH (n) WHERE RETURN n", {"Missing Expression after 'WHERE' in MATCH pattern"}},
      {"MATCH (n) WHERE n.x == 1 RETURN n", {"Did you mean =? in operator"}},
      {"MATCH RETURN 1", {"Missing MATCH Pattern after 'MATCH' in MATCH clause"}},
      {"CREATE (n 1)", {"expected Node Labels or Properties after n in node pattern"}},
      {"MATCH (n) RETURN {a: 1, , b: 2}", {"repeating , in map"}},
      {"MATCH (n) RETURN {: 1}", {"Missing Key before ':' in map"}},
      {"MATCH (n) RETURN {a:}", {"Missing Value after ':' in map"}},
      {"MATCH (n) RETURN {:}", {"Missing Key before ':' in map", "Missing Value after ':' in map"}},
      {"MATCH (n) RETURN {a b: 1}", {"malformed Key in map"}},
      {"MATCH (n) RETURN [1, ]", {"trailing , in list"}},
      {"MATCH (n) RETURN [1, 2 == 3]", {"Did you mean =? in operator"}},
      {"MATCH (n) RETURN [COUNT(x y)]", {"Expected * but got 'x' in count(*)"}},
      {"MATCH (n) RETURN [ANY x]", {"malformed all(), any(), none() or single()"}},
      {"MATCH (n) RETURN [1 2]", {"malformed expression"}},
      {"MATCH (n) RETURN CASE WHEN true THNE 1 END", {"Did you mean THEN? in CASE expression"}},
      {"MATCH (n) RETURN CAES WHEN true THEN 1 EDN",
       {"Did you mean CASE? in CASE expression", "Did you mean END? in CASE expression"}},
      {"MATCH (n) RETURN (a 1)--(b)", {"expected Node Labels or Properties after a in node pattern"}},
  });
}

// The three YIELD cases differ in what follows the keyword: nothing is a missing item, an
// unreadable $ is an expected item, and a readable a with b behind it makes b an unexpected token.
// With no procedure at all, the context moves from procedure call to CALL clause.
TEST(DiagnosticParser, CallClauses) {
  run_cases({
      {"CALL db.x() YIELD", {"Missing YIELD Items after 'YIELD' in procedure call"}},
      {"CALL db.x() YIELD $", {"expected YIELD Items after YIELD in procedure call"}},
      {"CALL db.x() YIELD a b RETURN a", {"unexpected token(s) 'b' after a in procedure call"}},
      {"CALL YIELD a RETURN a", {"Missing Procedure Call after 'CALL' in CALL clause"}},
      {"MATCH (n) CALL db.x() YIELD RETURN n",
       {"Missing YIELD Items after 'YIELD' in procedure call"}},
  });
}

// CALL { } and FOREACH: their insides are diagnosed as a query and as
// clauses; shapes around them the rules do not know keep the compliant report.
TEST(DiagnosticParser, SubqueryClauses) {
  // The unclosed FOREACH gives the delimiter report alone, though its SET is empty as well; once
  // the parenthesis is closed, the same SET is reported as malformed. Inside the header a gap is
  // named by the token before it: '[1]', 'IN' or '|'. In "WITH a RETRUN a.x AS y" the misspelled
  // word falls into the items of WITH, so no suggestion for RETURN is made.
  run_cases({
      {"FORECH (x IN [1] | CREATE ())", {"Did you mean FOREACH? in statement"}},
      {"MATCH (n) FOREACH (x IN [1] | SET RETURN n", {"Missing group end delimiter"}},
      {"MATCH (n) FOREACH (x IN [1] | SET) RETURN n", {"malformed SET clause"}},
      {"MATCH (n) FOREACH (x IN [1] CREATE ()) RETURN n", {"Missing | after '[1]' in query"}},
      {"FOREACH (x IN | CREATE ())", {"Missing Expression after 'IN' in query"}},
      {"FOREACH (x IN [1] | )", {"Missing Query Clause after '|' in query"}},
      {"FOREACH (x IN [1] | CREATE () MERGE)", {"malformed MERGE clause"}},
      {"CALL { } RETURN 1", {"Missing Query after 'CALL {' in CALL clause"}},
      {"CALL { MATCH (n) } RETURN 1", {"Missing RETURN Clause after 'MATCH (n)' in query"}},
      {"MATCH (a) CALL { WITH a RETRUN a.x AS y } RETURN y", {"malformed RETURN or WITH items"}},
      {"CALL { RETURN 1 AS x UNION } RETURN x", {"Missing Query after 'UNION' in query"}},
      {"CALL { CREATE (n) MATCH (m) RETURN m } RETURN m", {"wrong position of CREATE (n) in query"}},
  });
}

// The quoted text covers both words of UNION ALL. In "UNION UNION" the gap lies between the two
// keywords and is reported once, since a query does follow the second.
TEST(DiagnosticParser, QueryEndingInUnionNamesTheMissingQuery) {
  run_cases({
      {"RETURN 1 UNION", {"Missing Query after 'UNION' in query"}},
      {"RETURN 1 UNION ALL", {"Missing Query after 'UNION ALL' in query"}},
      {"RETURN 1 UNION UNION RETURN 2", {"Missing Query after 'UNION' in query"}},
  });
}

TEST(DiagnosticParser, UndiagnosedTextsKeepTheCompliantReport) {
  // Texts the diagnostic rules do not pin down fall back to "Invalid Syntax".
  for (const char* t : {"CREATE (n)-", "MATCH (a)-[$]->(b) RETURN a", "CALL db.x($ $)",
                        "MATCH (n) WITH DISTINCT WHERE n.x > 1 RETURN n",
                        // states the diagnostic rules rule out (a lone CALL part, a tail that reads
                        // cleanly) do not turn into internal errors
                        "CALL db.x() UNION RETURN 1"}) {
    auto h = headlines(analyze_err(t));
    // A hard assertion, because the next check reads h[0].
    ASSERT_EQ(h.size(), 1u) << t;
    // Either fallback headline is accepted here; the parse entry tests pin the exact one for
    // "CREATE (n)-".
    EXPECT_TRUE(h[0] == "Invalid Syntax" || h[0] == "Failed to determine location of syntax error") << t << ": " << h[0];
  }
}

TEST(DiagnosticParser, DeeplyNestedBrokenTextsAreReportedWithoutCrashing) {
  // Each level is a slice of its own; past a depth the compliant report stands.
  for (int depth : {3, 300, 1500}) {
    // For depth 3 the text is "RETURN [[[1 2]]]"; the fault sits in the innermost list, so a
    // finding requires going down through all the brackets.
    std::string t = "RETURN " + std::string(depth, '[') + "1 2" + std::string(depth, ']');
    auto h = headlines(analyze_err(t));
    ASSERT_EQ(h.size(), 1u) << depth;
    // The depth at which diagnosis gives way lies above 3 and below 300 as far as this test fixes
    // it. A limit moved within that range passes; one at 300 or more would change the expected
    // headline.
    if (depth == 3) EXPECT_EQ(h[0], "malformed expression");
    else EXPECT_EQ(h[0], "Invalid Syntax") << depth;
  }
}

// The first text has a separator with a statement on both sides. The second holds CREATE and SET
// inside a MERGE action, where these words must not be taken for the start of new clauses.
TEST(DiagnosticParser, ValidTextsAreUntouched) {
  for (const char* t : {"MATCH (n) RETURN n; CREATE (m)", "MERGE (n) ON CREATE SET n.x = 1"}) {
    analyze_ok(t);
  }
}

}  // namespace
}  // namespace dalq::test
