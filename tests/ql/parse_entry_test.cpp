// The parse entry: which reports win, how statements' reports are gathered,
// and the texts of internal faults.
#include <gtest/gtest.h>

#include <thread>

#include "analyzer_test_util.h"
#include "ql/report_render.h"

namespace dalq::test {
namespace {

// The form number tells the kind of statement: the query is 0 and ANALYZE is 3.
TEST(ParseEntry, StatementsInTextOrder) {
  auto s = analyze_ok("MATCH (n) RETURN n; CREATE (m); ANALYZE");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].form(), 0u);
  EXPECT_EQ(s[2].form(), 3u);
}

TEST(ParseEntry, LexingReportsStopBeforeParsing) {
  // An unsupported character and a syntax error: only the character.
  std::string e = analyze_err("RETURN 1 § RETURN RETURN");
  EXPECT_EQ(e.substr(0, e.find('\n')), "Error: Unsupported character(s)");
  // The doubled RETURN would be a syntax error of its own; its absence shows that the text was not
  // parsed after lexing failed.
  EXPECT_EQ(e.find("Invalid Syntax"), std::string::npos);
}

TEST(ParseEntry, CompliantFailureGivesInvalidSyntax) {
  // Texts the diagnostic parser does not pin down keep the compliant report.
  std::string e = analyze_err("CREATE (n)-");
  // The whole text is compared, newline included: this report is a bare headline with no quoted
  // source and no list of tried rules.
  EXPECT_EQ(e, "Error: Failed to determine location of syntax error\n");
  std::string e2 = analyze_err("MATCH (a)-[r]->(b) WHERE a.x = $ RETURN a");
  EXPECT_EQ(e2.substr(0, e2.find('\n')), "Error: Invalid Syntax");
  EXPECT_NE(e2.find("unexpected token(s) \"$\""), std::string::npos) << e2;
  EXPECT_NE(e2.find("tried to match "), std::string::npos) << e2;
}

TEST(ParseEntry, ReportsOfAllFailingStatements) {
  // The first error must open the text at position 0 and the second must follow it, so the reports
  // stand in the order of the statements and one failure does not hide the other.
  std::string both = analyze_err("RETURN 1/0; RETURN 1 % 0");
  size_t a = both.find("Error: Integer division by zero");
  size_t b = both.find("Error: Integer modulo by zero");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(a, 0u);
  EXPECT_LT(a, b);
  // Only the second fails: its reports alone, no statements.
  std::string second = analyze_err("RETURN 1; RETURN 1 % 0");
  EXPECT_EQ(second.substr(0, second.find('\n')), "Error: Integer modulo by zero");
  EXPECT_EQ(second.find("division"), std::string::npos);
}

TEST(ParseEntry, ConversionErrorFollowsEarlierFatalErrors) {
  // The repeated key sits in the first item and the CREATE inside EXISTS in the second. The later
  // error must be added behind the earlier one, not replace it.
  std::string e = analyze_err("MATCH (n) RETURN {a: 1, a: 2}, EXISTS { MATCH (m) CREATE (k) RETURN m }");
  size_t dup = e.find("Error: Duplicate map key");
  size_t conv = e.find("Error: Invalid clause composition");
  ASSERT_NE(dup, std::string::npos) << e;
  ASSERT_NE(conv, std::string::npos) << e;
  EXPECT_LT(dup, conv);
}

// Four runs of the diagnostic parser over the same compliant report: no findings keeps that
// report, findings replace it, a pseudo finding turns the outcome into faults, and a failed run
// does so too.
TEST(ParseEntry, DiagnosticFindingsWinOverCompliantReports) {
  const std::string text = "MATCH x";
  // One span for each token of the text, MATCH at bytes 0 to 5 and x at 6 to 7. The finding below
  // names token 1, so its span in the source is looked up here.
  const std::vector<SourceSpan> spans = {SourceSpan{0, 5, 0, 0, 0, 5, 5},
                                         SourceSpan{6, 7, 0, 6, 0, 7, 1}};
  std::vector<QueryReport> compliant{QueryReport::message("compliant")};
  SyntaxFinding f;
  f.tag = SyntaxFinding::Tag::Malformed;
  f.span = TokenSpan{1, 2};
  f.context = SyntaxKind::MatchClause;

  auto kept = choose_failure_outcome(compliant, DiagnosticRun{}, text, spans);
  ASSERT_TRUE(std::holds_alternative<std::vector<QueryReport>>(kept));
  EXPECT_EQ(report_parts(std::get<std::vector<QueryReport>>(kept).at(0)).message, "compliant");

  // The same finding is passed twice and must come back as two reports, so equal findings are not
  // merged, and the compliant message is gone.
  auto replaced = choose_failure_outcome(compliant, DiagnosticRun{false, {f, f}}, text, spans);
  ASSERT_TRUE(std::holds_alternative<std::vector<QueryReport>>(replaced));
  const auto& reps = std::get<std::vector<QueryReport>>(replaced);
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(report_parts(reps[0]).message, "malformed MATCH clause");

  SyntaxFinding pseudo;
  pseudo.tag = SyntaxFinding::Tag::Pseudo;
  pseudo.pseudo = PseudoParserError::Unreachable;
  // One pseudo finding is enough: the genuine finding beside it is dropped and the result holds
  // faults instead of reports.
  auto faults = choose_failure_outcome(compliant, DiagnosticRun{false, {f, pseudo}}, text, spans);
  ASSERT_TRUE(std::holds_alternative<std::vector<FrontEndFault>>(faults));
  EXPECT_EQ(fault_list_text(std::get<std::vector<FrontEndFault>>(faults)),
            "[DiagnosticParser(Unreachable)]");
  // The leading true marks a run that failed, which is a fault even though its list of findings is
  // empty.
  auto failed = choose_failure_outcome(compliant, DiagnosticRun{true, {}}, text, spans);
  EXPECT_EQ(fault_list_text(std::get<std::vector<FrontEndFault>>(failed)), "[NegativeParserFailed]");
}

TEST(ParseEntry, FaultNames) {
  EXPECT_EQ(fault_list_text({FrontEndFault::LexingFailure}), "[LexingFailure]");
  // A list is printed in its given order, with a comma between the names. The value 9 prints under
  // the diagnostic parser's name.
  EXPECT_EQ(fault_list_text({static_cast<FrontEndFault>(9), FrontEndFault::NegativeParserFailed}),
            "[DiagnosticParser(Unreachable), NegativeParserFailed]");
}

// Four threads parse at the same time, 20 queries each with a different number in the text; state
// shared between them would show as a count below 20 or as a crash.
TEST(ParseEntry, ThreadsParseIndependently) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never moves, and each thread writes its own
  // slot, which is why no lock is needed. The counts are read after the joins.
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &ok] {
      for (int k = 0; k < 20; ++k) {
        auto r = ql_parse_query("MATCH (n) WHERE n.x > " + std::to_string(k) + " RETURN n");
        if (r.ok()) ++ok[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, (std::vector<int>{20, 20, 20, 20}));
}

// Two kinds of depth: 5000 parentheses around a fault that must still be found at the bottom, and
// 5000 additions in a row, which nest through the operator and not through brackets. Code that
// used one stack frame per level could overflow here.
TEST(ParseEntry, DeepNestingAnalysesWithoutCrash) {
  std::string deep = "RETURN " + std::string(5000, '(') + "1/0" + std::string(5000, ')');
  std::string e = analyze_err(deep);
  EXPECT_EQ(e.substr(0, e.find('\n')), "Error: Integer division by zero");
  std::string chain = "RETURN 1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  analyze_ok(chain);
}

}  // namespace
}  // namespace dalq::test
