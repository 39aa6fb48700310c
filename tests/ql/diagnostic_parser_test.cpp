// Findings of the diagnostic parser as the user sees them: rejected texts go
// through the whole front end and the rendered error text is checked.
#include <gtest/gtest.h>

#include "analyzer_test_util.h"

namespace dalq::test {
namespace {

// The "Error: ..." headline of every report in the rendered text, in order.
std::vector<std::string> headlines(const std::string& rendered) {
  std::vector<std::string> out;
  size_t p = 0;
  while ((p = rendered.find("Error: ", p)) != std::string::npos) {
    size_t e = rendered.find('\n', p);
    out.push_back(rendered.substr(p + 7, e == std::string::npos ? std::string::npos : e - p - 7));
    p = e == std::string::npos ? rendered.size() : e;
  }
  return out;
}

struct Case {
  const char* text;
  std::vector<std::string> want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string e = analyze_err(c.text);
    EXPECT_EQ(headlines(e), c.want) << c.text << "\n" << e;
  }
}

TEST(DiagnosticParser, StatementKindsAndMalformedCommands) {
  run_cases({
      {"CREATE INDEX", {"malformed CommandCreateIndex"}},
      {"CREATE OR REPLACE INDEX ON", {"malformed CommandCreateIndex"}},
      {"DROP INDEX", {"malformed CommandDropIndex"}},
      {"DROP CONSTRAINT 1", {"malformed CommandDropConstraint"}},
      {"PRAGMA", {"malformed DalqExtPragma"}},
      {"EXPLAIN", {"malformed DalqExtExplain"}},
      {"RETRUN 1", {"Did you mean RETURN? in Statement"}},
      {"mtch (n) RETURN n", {"Did you mean MATCH? in Statement"}},
      {"CREATE OR REPLAC INDEX i FOR (n:L) ON (n.x)", {"Did you mean REPLACE? in Statement"}},
      {"CREATE OR REPLACE INDX", {"Did you mean INDEX? in Statement"}},
      {"DROP TABLE t", {"malformed Statement"}},
  });
}

TEST(DiagnosticParser, StatementSeparators) {
  run_cases({
      {"; RETURN 1", {"leading ; in StatementSeparation"}},
      {"RETURN 1;; RETURN 2", {"repeating ; in StatementSeparation"}},
      {"RETURN 1;;;", {"trailing ; in StatementSeparation"}},
      // The valid statement is not reported, the broken ones are, in order.
      {"RETURN 1; RETRUN 2; PRAGMA", {"Did you mean RETURN? in Statement", "malformed DalqExtPragma"}},
  });
}

TEST(DiagnosticParser, ClauseOrder) {
  run_cases({
      {"MATCH (n)", {"Missing RETURN Clause after 'MATCH (n)' in SingleQuery"}},
      {"MATCH (n) RETURN n RETURN n", {"superfluous occurence of RETURN Clause in SingleQuery"}},
      {"RETURN 1 MATCH (n) RETURN n",
       {"superfluous occurence of RETURN Clause in SingleQuery", "wrong position of RETURN 1 in SingleQuery"}},
      {"CREATE (n) MATCH (m) RETURN m", {"wrong position of CREATE (n) in SingleQuery"}},
      {"CREATE (a) SET a.x = 1 MATCH (b) UNWIND [1] AS y RETURN b",
       {"wrong position of SET a.x = 1 in SingleQuery", "wrong position of SET a.x = 1 in SingleQuery"}},
      {"MATCH (n) UNION CREATE (m) MATCH (k) RETURN k",
       {"Missing RETURN Clause after 'MATCH (n)' in SingleQuery", "wrong position of CREATE (m) in SingleQuery"}},
  });
}

TEST(DiagnosticParser, ClauseSlices) {
  run_cases({
      {"MATCH (n) SET RETURN n", {"malformed SetClause"}},
      {"MERGE (n) REMOVE a b c RETURN n", {"malformed RemoveClause"}},
      {"MATCH (n) MERGE", {"malformed MergeClause"}},
      {"MATCH (n) OPTIONAL RETURN n", {"Missing MATCH after 'OPTIONAL' in MatchClause"}},
      {"MATCH (n) DETACH n RETURN 1", {"expected DELETE after DETACH in DeleteClause"}},
      // Two broken clause slices of one query are both reported.
      {"MATCH (n) OPTIONAL SET x RETURN n", {"Missing MATCH after 'OPTIONAL' in MatchClause", "malformed SetClause"}},
      // A clause keyword inside brackets does not start a clause slice.
      {"MATCH (n) SET n.x = [(n)-->(m) | m] REMOVE RETURN n", {"malformed RemoveClause"}},
      {"RETURN 1 UNION RETRUN 2", {"Did you mean RETURN? in SingleQuery"}},
  });
}

TEST(DiagnosticParser, UnwindAndDeleteChains) {
  run_cases({
      {"UNWIND [1] AS RETURN 1", {"Missing Variable Name after 'AS' in UnwindClause"}},
      {"UNWIND [1] RETURN 1", {"Missing AS after '[1]' in UnwindClause"}},
      {"UNWIND AS x RETURN x", {"Missing Expression after 'UNWIND' in UnwindClause"}},
      {"UNWIND x AS 1 RETURN x", {"expected Variable Name after AS in UnwindClause"}},
      // Unreadable inside its own slice: the links after it still read.
      {"UNWIND 1 2 AS x RETURN x", {"expected Expression after UNWIND in UnwindClause"}},
      {"UNWIND 1 2 RETURN x", {"expected Expression after UNWIND in UnwindClause", "Missing AS after '1 2' in UnwindClause"}},
      {"MATCH (n) DELETE RETURN 1", {"Missing Expression after 'DELETE' in DeleteClause"}},
      {"MATCH (n) DELETE n,, m RETURN 1", {"repeating , in DeleteClause"}},
      {"MATCH (n) DELETE n, RETURN 1", {"trailing , in DeleteClause"}},
      {"MATCH (n) DETACH DELETE ,n RETURN 1", {"leading , in DeleteClause"}},
      {"MATCH (n) DELETE n, 1 2 3 RETURN 1",
       {"trailing , in DeleteClause", "unexpected token(s) '1 2 3' after n, in DeleteClause"}},
      {"MATCH (n) DETACH", {"Missing DELETE after 'DETACH' in DeleteClause"}},
  });
}

TEST(DiagnosticParser, WrongOperators) {
  run_cases({
      {"UNWIND 1 == 2 AS x RETURN x", {"Did you mean =? in InfixOperation"}},
      {"MATCH (n) DELETE n === m RETURN 1", {"Did you mean =? in InfixOperation"}},
      {"MATCH (n) DELETE n = = m RETURN 1", {"Did you mean =? in InfixOperation"}},
      {"MATCH (n) DELETE n != m RETURN 1", {"Did you mean <>? in InfixOperation"}},
      {"MATCH (n) DELETE n >< m RETURN 1", {"Did you mean <>? in InfixOperation"}},
      {"MATCH (n) DELETE n ** m RETURN 1", {"Did you mean ^? in InfixOperation"}},
      {"MATCH (n) DELETE n && m RETURN 1", {"Did you mean &? in InfixOperation"}},
      {"MATCH (n) DELETE n ORR m RETURN 1", {"Did you mean OR? in InfixOperation"}},
      {"MATCH (n) DELETE n <> <> m RETURN 1", {"malformed RegularQuery"}},
      {"MATCH (n) DELETE NOT NOT RETURN 1", {"Missing Expression after 'NOT' in PrefixOperation"}},
      // Each broken item of a list is reported.
      {"MATCH (n) DELETE a == b, c ** d RETURN 1",
       {"Did you mean =? in InfixOperation", "Did you mean ^? in InfixOperation"}},
  });
}

TEST(DiagnosticParser, Projections) {
  run_cases({
      {"MATCH (n) RETURN DISTINCT", {"Missing Projection Item or * after 'DISTINCT' in Projection"}},
      {"MATCH (n) RETURN ORDER BY n", {"Missing Projection Item or * before 'ORDER BY' in Projection"}},
      {"MATCH (n) RETURN SKIP 1", {"Missing Projection Item or * before 'SKIP' in Projection"}},
      {"MATCH (n) RETURN n AS", {"Missing Variable Name after 'AS' in Projection"}},
      {"MATCH (n) RETURN n ORDER n", {"Missing BY after 'ORDER' in Projection"}},
      {"MATCH (n) RETURN n ORDER BY", {"Missing Expression after 'ORDER BY' in Projection"}},
      {"MATCH (n) RETURN n LIMIT 1 SKIP 2", {"wrong position of SKIP 2 in Projection"}},
      {"MATCH (n) RETURN n LIMIT 1 LIMIT 2", {"superfluous occurence of LIMIT Clause in Projection"}},
      {"MATCH (n) RETURN n, , m", {"repeating , in Projection"}},
      {"MATCH (n) RETURN , n", {"leading , in Projection"}},
      {"MATCH (n) RETURN n AS 5", {"malformed Projection"}},
      {"MATCH (n) RETURN n SKIP 1 SKIP 2 LIMIT 3 ORDER BY n",
       {"superfluous occurence of SKIP Clause in Projection", "wrong position of ORDER BY n in Projection"}},
      {"MATCH (n) RETURN", {"Missing Projection after 'RETURN' in ReturnClause"}},
      {"MATCH (n) RETURN n == 1", {"Did you mean =? in InfixOperation"}},
      {"MATCH (n) RETURN n, 1 2", {"malformed Projection"}},
      {"MATCH (n) RETURN n ORDR BY n", {"malformed Projection"}},
      {"MATCH (n) RETURN n LIMIT", {"Missing Expression after 'LIMIT' in Projection"}},
      {"MATCH (n) WITH n AS WHERE n.x > 1 RETURN n", {"Missing Variable Name after 'AS' in Projection"}},
      {"MATCH (n) WITH n WHERE RETURN n", {"Missing Expression after 'WHERE' in WithClause"}},
      {"MATCH (n) WITH n WHERE n == 1 RETURN n", {"Did you mean =? in InfixOperation"}},
      {"MATCH (n) WITH RETURN n", {"Missing Projection after 'WITH' in WithClause"}},
      {"MATCH (n) WITH n, RETURN n", {"trailing , in Projection"}},
      {"RETURN 1 AS a, RETRUN 2", {"malformed Projection"}},
  });
}

TEST(DiagnosticParser, PatternsAndAtoms) {
  run_cases({
      {"MATCH (n 1) RETURN n",
       {"expected Node Labels or Properties after n in NodePattern", "Missing WHERE after '(n 1)' in GraphMatchPattern"}},
      {"MATCH (n:L m) RETURN n",
       {"superfluous occurence of Variable Name in NodePattern", "wrong position of m in NodePattern",
        "Missing WHERE after '(n:L m)' in GraphMatchPattern"}},
      {"MATCH (n {a: 1} x) RETURN n",
       {"superfluous occurence of Variable Name in NodePattern", "wrong position of x in NodePattern",
        "Missing WHERE after '(n {a: 1} x)' in GraphMatchPattern"}},
      {"MATCH (n {a: 1}:L) RETURN n",
       {"wrong position of :L in NodePattern", "Missing WHERE after '(n {a: 1}:L)' in GraphMatchPattern"}},
      {"MATCH (n:A {a: 1}:B) RETURN n",
       {"superfluous occurence of Labels in NodePattern", "wrong position of :B in NodePattern",
        "Missing WHERE after '(n:A {a: 1}:B)' in GraphMatchPattern"}},
      {"MATCH (+) RETURN 1",
       {"Expected Variable Name or Node Labels or Properties but got '+' in NodePattern",
        "Missing WHERE after '(+)' in GraphMatchPattern"}},
      {"MATCH ((n 1)) RETURN n",
       {"expected Node Labels or Properties after n in NodePattern", "Missing WHERE after '((n 1))' in GraphMatchPattern"}},
      {"MATCH p = (n 1) RETURN n",
       {"expected Node Labels or Properties after n in NodePattern",
        "Missing WHERE after 'p = (n 1)' in GraphMatchPattern"}},
      {"MATCH (a 1), (b 2) RETURN a",
       {"expected Node Labels or Properties after a in NodePattern",
        "expected Node Labels or Properties after b in NodePattern",
        "Missing WHERE after '(a 1), (b 2)' in GraphMatchPattern"}},
      {"MATCH , (a 1) RETURN a",
       {"leading , in GraphMatchPattern", "expected Node Labels or Properties after a in NodePattern",
        "Missing WHERE after ', (a 1)' in GraphMatchPattern"}},
      {"MATCH (a), RETURN a",
       {"trailing , in GraphMatchPattern", "Missing WHERE after '(a),' in GraphMatchPattern"}},
      {"MATCH (n) WHERE RETURN n", {"Missing Expression after 'WHERE' in GraphMatchPattern"}},
      {"MATCH (n) WHERE n.x == 1 RETURN n", {"Did you mean =? in InfixOperation"}},
      {"MATCH RETURN 1", {"Missing GraphMatchPattern after 'MATCH' in MatchClause"}},
      {"CREATE (n 1)", {"expected Node Labels or Properties after n in NodePattern"}},
      {"MATCH (n) RETURN {a: 1, , b: 2}", {"repeating , in MapLiteral"}},
      {"MATCH (n) RETURN {: 1}", {"Missing Key before ':' in MapLiteral"}},
      {"MATCH (n) RETURN {a:}", {"Missing Value after ':' in MapLiteral"}},
      {"MATCH (n) RETURN {:}", {"Missing Key before ':' in MapLiteral", "Missing Value after ':' in MapLiteral"}},
      {"MATCH (n) RETURN {a b: 1}", {"malformed Key in MapLiteral"}},
      {"MATCH (n) RETURN [1, ]", {"trailing , in ListLiteral"}},
      {"MATCH (n) RETURN [1, 2 == 3]", {"Did you mean =? in InfixOperation"}},
      {"MATCH (n) RETURN [COUNT(x y)]", {"Expected * but got 'x' in CountStar"}},
      {"MATCH (n) RETURN [ANY x]", {"malformed QuantifiedFilterExpression"}},
      {"MATCH (n) RETURN [1 2]", {"malformed Expression"}},
      {"MATCH (n) RETURN CASE WHEN true THNE 1 END", {"Did you mean THEN? in CaseExpression"}},
      {"MATCH (n) RETURN CAES WHEN true THEN 1 EDN",
       {"Did you mean CASE? in CaseExpression", "Did you mean END? in CaseExpression"}},
      {"MATCH (n) RETURN (a 1)--(b)", {"expected Node Labels or Properties after a in NodePattern"}},
  });
}

TEST(DiagnosticParser, CallClauses) {
  run_cases({
      {"CALL db.x() YIELD", {"Missing YIELD Items after 'YIELD' in ExplicitProcedureInvocation"}},
      {"CALL db.x() YIELD $", {"expected YIELD Items after YIELD in ExplicitProcedureInvocation"}},
      {"CALL db.x() YIELD a b RETURN a", {"unexpected token(s) 'b' after a in ExplicitProcedureInvocation"}},
      {"CALL YIELD a RETURN a", {"Missing ProcedureInvocation after 'CALL' in CallClause"}},
      {"MATCH (n) CALL db.x() YIELD RETURN n",
       {"Missing YIELD Items after 'YIELD' in ExplicitProcedureInvocation"}},
  });
}

TEST(DiagnosticParser, QueryEndingInUnionNamesTheMissingQuery) {
  run_cases({
      {"RETURN 1 UNION", {"Missing Query after 'UNION' in RegularQuery"}},
      {"RETURN 1 UNION ALL", {"Missing Query after 'UNION ALL' in RegularQuery"}},
      {"RETURN 1 UNION UNION RETURN 2", {"Missing Query after 'UNION' in RegularQuery"}},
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
    ASSERT_EQ(h.size(), 1u) << t;
    EXPECT_TRUE(h[0] == "Invalid Syntax" || h[0] == "Failed to determine location of syntax error") << t << ": " << h[0];
  }
}

TEST(DiagnosticParser, DeeplyNestedBrokenTextsAreReportedWithoutCrashing) {
  // Each level is a slice of its own; past a depth the compliant report stands.
  for (int depth : {3, 300, 1500}) {
    std::string t = "RETURN " + std::string(depth, '[') + "1 2" + std::string(depth, ']');
    auto h = headlines(analyze_err(t));
    ASSERT_EQ(h.size(), 1u) << depth;
    if (depth == 3) EXPECT_EQ(h[0], "malformed Expression");
    else EXPECT_EQ(h[0], "Invalid Syntax") << depth;
  }
}

TEST(DiagnosticParser, ValidTextsAreUntouched) {
  for (const char* t : {"MATCH (n) RETURN n; CREATE (m)", "MERGE (n) ON CREATE SET n.x = 1"}) {
    analyze_ok(t);
  }
}

}  // namespace
}  // namespace dalq::test
