// Span resolution, report texts and rendering, over hand-built span tables
// where that shows the rule directly.
#include <gtest/gtest.h>

#include "ql/report_render.h"
#include "ql/reports.h"

namespace dalq {
namespace {

// Checks how token spans become source positions, how findings become report texts, and how
// reports are drawn as text. The span tests map token ranges through a table with one SourceSpan
// per token, the text tests fill report structs by hand and compare their messages and labels, and
// the render tests compare the drawn output. The sample text and its table are shared and
// constant. This helper builds a table entry that stays on one line, so its end column is the
// start column plus the width.
SourceSpan sp(uint32_t b0, uint32_t b1, uint32_t line, uint32_t col, uint32_t width) {
  return SourceSpan{b0, b1, line, col, line, col + width, width};
}

// "MATCH (n)\nRETURN n": tokens MATCH ( n ) RETURN n
const std::string kText = "MATCH (n)\nRETURN n";
const std::vector<SourceSpan> kSpans = {
    sp(0, 5, 0, 0, 5), sp(6, 7, 0, 6, 1), sp(7, 8, 0, 7, 1),
    sp(8, 9, 0, 8, 1), sp(10, 16, 1, 0, 6), sp(17, 18, 1, 7, 1),
};

TEST(ReportSpans, JoinCoversFirstToLastToken) {
  // Tokens 2, 3 and 4 are n, ) and RETURN, so the start comes from n at byte 7 and the end from
  // RETURN at byte 16, on the next line.
  auto r = resolve_report_span(TokenSpan{2, 5}, kText, kSpans);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->located);
  EXPECT_EQ(r->span.byte_start, 7u);
  EXPECT_EQ(r->span.byte_end, 16u);
  EXPECT_EQ(r->span.start_line, 0u);
  EXPECT_EQ(r->span.start_col, 7u);
  EXPECT_EQ(r->span.end_line, 1u);
  EXPECT_EQ(r->span.end_col, 6u);
  EXPECT_EQ(r->span.width, 8u);  // 1 + 1 + 6: whitespace between tokens not counted
  EXPECT_EQ(r->text, std::optional<std::string>("n)\nRETURN"));
}

TEST(ReportSpans, EmptyAndOutOfRangeSpans) {
  // Between tokens: points at the next token.
  auto mid = resolve_report_span(TokenSpan{4, 4}, kText, kSpans);
  ASSERT_TRUE(mid.ok() && mid->located);
  EXPECT_EQ(mid->text, std::optional<std::string>("RETURN"));
  // After the last token: no location.
  auto end = resolve_report_span(TokenSpan{6, 6}, kText, kSpans);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->located);
  // Token 5 exists, but the table ends after it; a range that runs past the table gets no location
  // at all, not a shortened one.
  auto beyond = resolve_report_span(TokenSpan{5, 9}, kText, kSpans);
  ASSERT_TRUE(beyond.ok());
  EXPECT_FALSE(beyond->located);
  // A start after the end is a fault, unlike the spans above, which resolve without a location.
  auto neg = resolve_report_span(TokenSpan{3, 1}, kText, kSpans);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error(), FrontEndFault::SpanHadNegativeLength);

  // Diagnostic spans must resolve.
  EXPECT_EQ(resolve_syntax_span(TokenSpan{6, 6}, kText, kSpans).error(),
            FrontEndFault::SpanHadNonPositiveLength);
  // The same span that merely had no location for a report is an error here, with its own fault
  // code.
  EXPECT_EQ(resolve_syntax_span(TokenSpan{5, 9}, kText, kSpans).error(),
            FrontEndFault::SpanOutOfBoundsOfSourceSpanLut);
  EXPECT_EQ(resolve_syntax_span(TokenSpan{2, 1}, kText, kSpans).error(),
            FrontEndFault::SpanHadNegativeLength);
  // The token is in the table, but its bytes 40 to 45 lie beyond the 18 bytes of kText, so the
  // check against the text fails, not the one against the table.
  std::vector<SourceSpan> outside = {sp(40, 45, 0, 0, 5)};
  EXPECT_EQ(resolve_syntax_span(TokenSpan{0, 1}, kText, outside).error(),
            FrontEndFault::SourceSpanOutOfBoundsOfSource);
  auto ok = resolve_syntax_span(TokenSpan{0, 1}, kText, kSpans);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->text, "MATCH");
}

TEST(ReportSpans, TextsAreCutAfterTwentyCharacters) {
  std::string id25 = "abcdefghijklmnopqrstuvwxy";
  // The first 20 letters stay and three dots follow; a text of exactly 20 characters, as below, is
  // left whole.
  EXPECT_EQ(cut_span_text(id25, 0, 25), std::optional<std::string>("abcdefghijklmnopqrst..."));
  std::string id20 = id25.substr(0, 20);
  EXPECT_EQ(cut_span_text(id20, 0, 20), std::optional<std::string>(id20));
  // Characters, not bytes: 21 two-byte letters.
  std::string wide;
  // Each letter takes two bytes in UTF-8, so the text has 42 bytes and the cut after 20 letters
  // falls at byte 40.
  for (int i = 0; i < 21; ++i) wide += "é";
  auto cut = cut_span_text(wide, 0, static_cast<uint32_t>(wide.size()));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, wide.substr(0, 40) + "...");
  // Not on a character boundary: no text.
  EXPECT_FALSE(cut_span_text(wide, 1, 4).has_value());

  // Long token texts are named by their label in messages.
  EXPECT_EQ(report_token_text(std::string("abcdefghijklmnopqrst..."), "Identifier"), "Identifier");
  EXPECT_EQ(report_token_text(std::string("MATCH"), "Identifier"), "MATCH");
  // Without any text the label stands in as well.
  EXPECT_EQ(report_token_text(std::nullopt, "Expression"), "Expression");
}

TEST(ReportTexts, CompliantFailureLabels) {
  QueryReport::InvalidSyntax r;
  // Walks through the four combinations of found and expected: neither, found only, both, expected
  // only.
  EXPECT_EQ(compliant_failure_text(r), "unexpected token(s)");
  r.found = "$";
  EXPECT_EQ(compliant_failure_text(r), "unexpected token(s) \"$\"");
  r.expected = "Punct(RParen)";
  EXPECT_EQ(compliant_failure_text(r), "expected: Punct(RParen) but got \"$\"");
  r.found.reset();
  EXPECT_EQ(compliant_failure_text(r), "expected: Punct(RParen)");

  // With both places known, the rule gets a label of its own at the place where its match began.
  r.error_located = true;
  r.rule = "Match";
  r.context_located = true;
  ReportParts p = invalid_syntax_report(r);
  EXPECT_EQ(p.message, "Invalid Syntax");
  ASSERT_EQ(p.extra_labels.size(), 1u);
  EXPECT_EQ(p.extra_labels[0].first, "tried to match Match starting here");
  // Without an error location the report has no place to point at, even though the context is
  // still located, and the message says so.
  r.error_located = false;
  p = invalid_syntax_report(r);
  EXPECT_FALSE(p.located);
  EXPECT_EQ(p.message, "Failed to determine location of syntax error");
}

TEST(ReportTexts, SyntaxReportKinds) {
  // One row of the table: the strings a kind does not use stay empty, and the last three fields
  // are the texts expected for it.
  struct Case {
    SyntaxReportKind kind;
    std::string label, found_label, token, other, source;
    std::vector<std::string> suggestions;
    bool with_context;
    const char* message;
    const char* primary;
    const char* extra;  // nullptr: none
  };
  // For most kinds the message is the primary label followed by the context: "trailing ," becomes
  // "trailing , in MATCH clause". Malformed already names its clause and gets nothing added, and
  // the delimiter and character kinds have no context.
  const Case cases[] = {
      {SyntaxReportKind::UnsupportedCharacters, "", "", "", "", "", {}, false,
       "Unsupported character(s)", "Unsupported character(s)", nullptr},
      {SyntaxReportKind::MissingEndDelimiter, "", "", "", "", "", {}, false,
       "Missing end delimiter", "Start delimiter", nullptr},
      {SyntaxReportKind::SuperfluousGroupEndDelimiter, "", "", "", "", "", {}, false,
       "Superfluous group end delimiter", "Superfluous delimiter", nullptr},
      {SyntaxReportKind::DidYouMean, "", "", "", "", "", {"MATCH", "MERGE"}, true,
       "Did you mean MATCH | MERGE? in MATCH clause", "Did you mean MATCH | MERGE?", nullptr},
      {SyntaxReportKind::DidYouMean, "", "", "", "", "", {"MATCH"}, true,
       "Did you mean MATCH? in MATCH clause", "Did you mean MATCH?", nullptr},
      {SyntaxReportKind::MissingBefore, "Expression", "", "Identifier", "", "", {}, true,
       "Missing Expression before 'Identifier' in MATCH clause",
       "Missing Expression before 'Identifier'", nullptr},
      {SyntaxReportKind::Trailing, ",", "", "", "", "", {}, true, "trailing , in MATCH clause",
       "trailing ,", nullptr},
      {SyntaxReportKind::UnexpectedAfter, "", "", "n", "", "x y", {}, true,
       "unexpected token(s) 'x y' after n in MATCH clause", "unexpected token(s) 'x y' after n",
       nullptr},
      {SyntaxReportKind::Superfluous, "WHERE Clause", "", "", "", "", {}, true,
       "superfluous occurence of WHERE Clause in MATCH clause",
       "superfluous occurence of WHERE Clause", "first WHERE Clause"},
      {SyntaxReportKind::Malformed, "", "", "", "", "", {}, true, "malformed MATCH clause",
       "malformed MATCH clause", nullptr},
      {SyntaxReportKind::ExpectedButGot, "Expression", "Label", "", "", ":A", {}, true,
       "Expected Expression but got Label (':A') in MATCH clause",
       "Expected Expression but got Label (':A')", nullptr},
      {SyntaxReportKind::ExpectedAfter, "Node Pattern", "", "MATCH", "RETURN", "", {}, true,
       "expected Node Pattern after MATCH in MATCH clause", "expected Node Pattern after MATCH",
       "unexpected RETURN after MATCH"},
      {SyntaxReportKind::WrongPositionBefore, "", "", "WHERE", "ORDER", "", {}, true,
       "wrong position of WHERE in MATCH clause", "wrong position of WHERE",
       "expected before ORDER"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since all rows share the same checks.
    SCOPED_TRACE(c.message);
    SyntaxReport r;
    r.kind = c.kind;
    r.label = c.label;
    r.found_label = c.found_label;
    r.token = c.token;
    r.other_token = c.other;
    r.source = c.source;
    r.suggestions = c.suggestions;
    if (c.with_context) r.context = SyntaxKind::MatchClause;
    // The rows that expect an extra label are the ones given a second span; only the text is
    // compared, so an empty span will do.
    if (c.extra) r.extra_span = SourceSpan{};
    ReportParts p = build_syntax_report_item(r);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.primary_label, c.primary);
    if (c.extra) {
      ASSERT_EQ(p.extra_labels.size(), 1u);
      EXPECT_EQ(p.extra_labels[0].first, c.extra);
    } else {
      EXPECT_TRUE(p.extra_labels.empty());
    }
  }
}

TEST(ReportTexts, DiagnosticFindingsBecomeSyntaxReports) {
  // "MATCH abcdefghijklmnopqrstuvwxyz RETURN"
  const std::string text = "MATCH abcdefghijklmnopqrstuvwxyz RETURN";
  // The identifier has 26 letters, bytes 6 to 32, which is over the limit of 20 and so forces the
  // label into the message.
  const std::vector<SourceSpan> spans = {sp(0, 5, 0, 0, 5), sp(6, 32, 0, 6, 26),
                                         sp(33, 39, 0, 33, 6)};
  // Takes a finding the whole way, from conversion with its spans resolved to the finished report
  // texts.
  auto parts = [&](const SyntaxFinding& f) {
    auto r = convert_syntax_error(f, text, spans);
    EXPECT_TRUE(r.ok());
    return report_parts(*r);
  };
  SyntaxFinding mb;
  mb.tag = SyntaxFinding::Tag::MissingBefore;
  mb.label = ExpectedLabel::named(66);   // Identifier: the long token is named by it
  mb.label2 = ExpectedLabel::named(65);  // Node Pattern
  mb.span = TokenSpan{1, 2};
  mb.context = SyntaxKind::MatchClause;
  EXPECT_EQ(parts(mb).message, "Missing Node Pattern before 'Identifier' in MATCH clause");
  // RETURN is short enough to be quoted itself, so the label set next does not appear in the text.
  mb.span = TokenSpan{2, 3};
  mb.label = ExpectedLabel::named(85);
  EXPECT_EQ(parts(mb).primary_label, "Missing Node Pattern before 'RETURN'");

  SyntaxFinding sup;
  sup.tag = SyntaxFinding::Tag::Superfluous;
  sup.label = ExpectedLabel::named(80);  // WHERE Clause
  // The main span is the repeated clause at token 2, byte 33; span2 marks the first one at token 0
  // and becomes the extra label.
  sup.span = TokenSpan{2, 3};
  sup.span2 = TokenSpan{0, 1};
  sup.context = SyntaxKind::MatchClause;
  ReportParts p = parts(sup);
  EXPECT_EQ(p.primary.byte_start, 33u);
  ASSERT_EQ(p.extra_labels.size(), 1u);
  EXPECT_EQ(p.extra_labels[0].first, "first WHERE Clause");
  EXPECT_EQ(p.extra_labels[0].second.byte_start, 0u);

  SyntaxFinding pseudo;
  pseudo.tag = SyntaxFinding::Tag::Pseudo;
  pseudo.pseudo = PseudoParserError::Unreachable;
  // Such a finding gives no report but a fault, compared here by number, so the order of the enum
  // matters to this test.
  EXPECT_EQ(static_cast<int>(convert_syntax_error(pseudo, text, spans).error()), 9);
  // The text has three tokens, so this empty span lies after the last one and cannot be resolved.
  SyntaxFinding at_end = mb;
  at_end.span = TokenSpan{3, 3};
  EXPECT_EQ(convert_syntax_error(at_end, text, spans).error(),
            FrontEndFault::SpanHadNonPositiveLength);
}

TEST(ReportRender, LayoutOfLocatedAndUnlocatedReports) {
  std::vector<QueryReport> reports;
  reports.push_back(QueryReport::message("Duplicate map key", kSpans[5]));
  reports.push_back(QueryReport::message("Not supported yet"));
  std::string out;
  ASSERT_TRUE(render_reports(kText, reports, false, out).ok());
  EXPECT_EQ(out,
            "Error: Duplicate map key\n"
            "  ╭─[:2:8]\n"
            "  │\n"
            "2 │ RETURN n\n"
            "  │        ┬\n"
            "  │        ╰── Duplicate map key\n"
            "───╯\n"
            "Error: Not supported yet\n");
  // No escape byte may appear, so the output is free of terminal colour codes.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(ReportRender, TabsWidenToFourColumns) {
  std::string text = "\tRETURN x";
  // The x is byte 8, but its column is 11: four for the tab, six for RETURN and one for the space.
  std::vector<QueryReport> reports{QueryReport::message("m", SourceSpan{8, 9, 0, 11, 0, 12, 1})};
  std::string out;
  ASSERT_TRUE(render_reports(text, reports, false, out).ok());
  EXPECT_NE(out.find("1 │     RETURN x\n  │            ┬\n"), std::string::npos) << out;
  // The header counts the tab as one character, so it says column 9 while the mark is drawn at the
  // widened column.
  EXPECT_NE(out.find("[:1:9]"), std::string::npos) << out;
}

TEST(ReportRender, LabelsOnTwoLines) {
  QueryReport::InvalidSyntax r;
  r.error_located = true;
  r.error_span = kSpans[4];
  r.found = "RETURN";
  r.rule = "Match";
  r.context_located = true;
  r.context_span = kSpans[0];
  std::string out;
  ASSERT_TRUE(render_reports(kText, {QueryReport{r}}, false, out).ok());
  EXPECT_EQ(out,
            "Error: Invalid Syntax\n"
            "  ╭─[:2:1]\n"
            "  │\n"
            "1 │ MATCH (n)\n"
            "  │ ──┬──\n"
            "  │   ╰── tried to match Match starting here\n"
            "2 │ RETURN n\n"
            "  │ ──┬───\n"
            "  │   ╰── unexpected token(s) \"RETURN\"\n"
            "───╯\n");
}

}  // namespace
}  // namespace dalq
