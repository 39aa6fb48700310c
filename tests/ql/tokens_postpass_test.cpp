// Token post-pass: keywords, literals, dots, groups, flags, positions, reports.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ql/token_postpass.h"

namespace dalq {
namespace {

// A failed lex is recorded as a non-fatal failure and gives an empty list, so std::get is not
// reached on the wrong alternative. Tests that index the result after a possible failure therefore
// need an ASSERT on its size first.
TokenList tokens_of(std::string_view text) {
  auto out = ql_lex(text);
  EXPECT_TRUE(std::holds_alternative<TokenList>(out)) << text;
  if (!std::holds_alternative<TokenList>(out)) return {};
  return std::get<TokenList>(std::move(out));
}

// The mirror of tokens_of: it expects the lexer to refuse the text and unwraps the reports in the
// order they were produced. std::get throws if a report is not the Syntax alternative, so another
// kind of report fails the test. If lexing succeeds, the result is empty.
std::vector<SyntaxReport> reports_of(std::string_view text) {
  auto out = ql_lex(text);
  EXPECT_TRUE(std::holds_alternative<std::vector<QueryReport>>(out)) << text;
  std::vector<SyntaxReport> r;
  if (auto* list = std::get_if<std::vector<QueryReport>>(&out)) {
    for (const auto& q : *list) r.push_back(std::get<QueryReport::Syntax>(q.v).report);
  }
  return r;
}

TEST(TokenPostpass, KeywordTableOrderIsFixed) {
  EXPECT_EQ(keyword_text(Keyword::Allshortestpaths), "ALLSHORTESTPATHS");
  // The order is not alphabetical: Allshortestpaths (7) stands before All (8), and Copy (40)
  // before Continue (41). Sorting the enum, or adding a keyword in the middle, shifts the pinned
  // numbers.
  EXPECT_EQ(static_cast<int>(Keyword::Allshortestpaths), 7);
  EXPECT_EQ(static_cast<int>(Keyword::All), 8);
  EXPECT_EQ(static_cast<int>(Keyword::Copy), 40);
  EXPECT_EQ(static_cast<int>(Keyword::Continue), 41);
  EXPECT_EQ(static_cast<int>(Keyword::Match), 128);
  EXPECT_EQ(static_cast<int>(Keyword::Return), 188);
  EXPECT_EQ(static_cast<int>(Keyword::Zoned), 260);
  // Text and enum must be inverse for the whole table, so a duplicate spelling would fail here,
  // since one lookup cannot return two keywords.
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    auto k = static_cast<Keyword>(i);
    ASSERT_EQ(keyword_lookup(keyword_text(k)), k) << keyword_text(k);
  }
  // Words missing from the table are plain identifiers to the lexer; the next test checks that
  // with a bare explain.
  EXPECT_FALSE(keyword_lookup("EXPLAIN").has_value());
  EXPECT_FALSE(keyword_lookup("SHAPE").has_value());
}

TEST(TokenPostpass, KeywordsAndNames) {
  auto t = tokens_of("match (n) return n");
  ASSERT_EQ(t.tokens.size(), 6u);
  EXPECT_EQ(t.tokens[0].form, TokenForm::Keyword);
  EXPECT_EQ(t.tokens[0].keyword, Keyword::Match);
  // The keyword is matched without regard to case, but text keeps the spelling of the source, so
  // lower case is expected here.
  EXPECT_EQ(t.tokens[0].text, "match");
  EXPECT_EQ(t.tokens[4].keyword, Keyword::Return);
  EXPECT_EQ(t.tokens[4].text, "return");
  EXPECT_EQ(t.tokens[1].form, TokenForm::Punct);
  EXPECT_EQ(t.tokens[2].form, TokenForm::Identifier);

  // Backticks switch off keyword matching, and text holds the name without them. A doubled
  // backtick inside stands for one, so `a``b` reads as a`b. The quoted flag is what separates a
  // quoted name from a bare one.
  auto q = tokens_of("`MATCH` `a``b` explain");
  ASSERT_EQ(q.tokens.size(), 3u);
  EXPECT_EQ(q.tokens[0].form, TokenForm::Identifier);
  EXPECT_TRUE(q.tokens[0].quoted);
  EXPECT_EQ(q.tokens[0].text, "MATCH");
  EXPECT_EQ(q.tokens[1].text, "a`b");
  EXPECT_EQ(q.tokens[2].form, TokenForm::Identifier);
  EXPECT_FALSE(q.tokens[2].quoted);
}

TEST(TokenPostpass, SpaceFlags) {
  auto t = tokens_of("a AND b");
  EXPECT_TRUE(t.tokens[1].space_before);
  EXPECT_TRUE(t.tokens[1].space_after);
  // The start and the end of the input count as space, so the outermost flags are set although no
  // whitespace is there.
  EXPECT_TRUE(t.tokens[0].space_before);  // first token
  EXPECT_TRUE(t.tokens[2].space_after);   // last token
  auto c = tokens_of("a/*c*/AND b");
  EXPECT_FALSE(c.tokens[1].space_before);  // a comment is not whitespace
  EXPECT_TRUE(c.tokens[1].space_after);
  auto p = tokens_of("(a)AND(b)");
  EXPECT_FALSE(p.tokens[3].space_before);
  EXPECT_FALSE(p.tokens[3].space_after);
}

TEST(TokenPostpass, RangeDotsBecomeTwoDotsAndGroupsPair) {
  // The range operator comes out as two Dot tokens, which is why there are six tokens rather than
  // five. Space flags still describe the source: the space before the operator belongs to the
  // first dot, the space after it to the second, and none lies between them.
  auto t = tokens_of("[1 .. 3]");
  ASSERT_EQ(t.tokens.size(), 6u);
  // Spans are computed from the byte ranges on request, so the text passed here must be the one
  // that was lexed. Entries line up with tokens by index: the dots sit at bytes 3 and 4.
  const auto spans = source_spans_of("[1 .. 3]", t.bytes);
  EXPECT_TRUE(t.tokens[2].is_punct(PunctKind::Dot));
  EXPECT_TRUE(t.tokens[2].space_before);
  EXPECT_FALSE(t.tokens[2].space_after);
  EXPECT_FALSE(t.tokens[3].space_before);
  EXPECT_TRUE(t.tokens[3].space_after);
  EXPECT_EQ(spans[2].byte_start, 3u);
  EXPECT_EQ(spans[2].byte_end, 4u);
  EXPECT_EQ(spans[3].byte_end, 5u);
  EXPECT_EQ(t.tokens[0].group_role, GroupRole::Start);
  EXPECT_EQ(t.tokens[5].group_role, GroupRole::End);
  EXPECT_EQ(t.tokens[0].group, 1u);
  EXPECT_EQ(t.tokens[5].group, 1u);
  EXPECT_EQ(t.tokens[2].group_role, GroupRole::None);

  auto n = tokens_of("((a)[b])");
  // Inner pairs close first and get the first ids.
  EXPECT_EQ(n.tokens[1].group, 1u);
  EXPECT_EQ(n.tokens[3].group, 1u);
  EXPECT_EQ(n.tokens[4].group, 2u);
  EXPECT_EQ(n.tokens[0].group, 3u);
  EXPECT_EQ(n.tokens[7].group, 3u);
}

TEST(TokenPostpass, Literals) {
  auto t = tokens_of("42 0x7FFFFFFFFFFFFFFF 0o17 1.5 'a\\u00e9' \"x\\ty\\\\\" 1e-400 0.05e309");
  ASSERT_EQ(t.tokens.size(), 8u);
  EXPECT_EQ(t.tokens[0].literal(), Literal::make_integer(42, Radix::Dec));
  EXPECT_EQ(t.tokens[1].literal(), Literal::make_integer(INT64_MAX, Radix::Hex));
  EXPECT_EQ(t.tokens[2].literal(), Literal::make_integer(15, Radix::Oct));
  EXPECT_EQ(t.tokens[3].literal(), Literal::make_real(1.5));
  EXPECT_EQ(t.tokens[4].literal().text, "a\u00e9");
  EXPECT_EQ(t.tokens[5].literal().text, "x\ty\\");
  EXPECT_EQ(t.tokens[6].literal().real, 0.0);
  EXPECT_EQ(t.tokens[7].literal().real, 5e307);
  EXPECT_EQ(tokens_of("9223372036854775807").tokens[0].literal().integer, INT64_MAX);
}

TEST(TokenPostpass, Positions) {
  // Lines and display columns from 0; a wide character counts 2.
  const char* text = "RETURN\n  '\u540d' ,\r\n x";
  auto t = tokens_of(text);
  ASSERT_EQ(t.tokens.size(), 4u);
  const auto spans = source_spans_of(text, t.bytes);
  EXPECT_EQ(spans[1].start_line, 1u);
  EXPECT_EQ(spans[1].start_col, 2u);
  EXPECT_EQ(spans[1].width, 4u);
  EXPECT_EQ(spans[1].end_col, 6u);
  EXPECT_EQ(spans[2].start_col, 7u);
  EXPECT_EQ(spans[3].start_line, 2u);
  EXPECT_EQ(spans[3].start_col, 1u);
  EXPECT_EQ(spans[3].byte_start, 19u);
}

// One query text with its expected reports. kinds and starts run in parallel and must have the
// same length, because the test compares the report count with kinds alone and then indexes both.
struct ReportCase {
  const char* text;
  std::vector<SyntaxReportKind> kinds;
  std::vector<uint32_t> starts;  // byte start of each report
};

class LexingReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(LexingReports, Reported) {
  auto r = reports_of(GetParam().text);
  // This must be an ASSERT: with a count that differs, the loop would index past the end of the
  // expected lists.
  ASSERT_EQ(r.size(), GetParam().kinds.size()) << GetParam().text;
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].kind, GetParam().kinds[i]) << GetParam().text << " #" << i;
    EXPECT_EQ(r[i].span.byte_start, GetParam().starts[i]) << GetParam().text << " #" << i;
  }
}

using K = SyntaxReportKind;
// Adjacent bad characters share a report (## gives one at 9), while separated ones do not. Number
// reports start at the digits, after any sign. Reports are not sorted by position: in (] the stray
// bracket at 1 comes before the unclosed group at 0, which is known to be open only once the input
// ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexingReports,
    ::testing::Values(
        ReportCase{"RETURN 1 ##", {K::UnsupportedCharacters}, {9}},
        ReportCase{"RETURN #a#", {K::UnsupportedCharacters, K::UnsupportedCharacters}, {7, 9}},
        ReportCase{"RETURN 9223372036854775808", {K::IntegerTooLarge}, {7}},
        // The magnitude of the smallest integer is only read after a sign.
        ReportCase{"RETURN 1 -9223372036854775808", {K::IntegerTooLarge}, {10}},
        ReportCase{"RETURN -9223372036854775809", {K::IntegerTooLarge}, {8}},
        ReportCase{"RETURN 0x8000000000000000", {K::IntegerTooLarge}, {7}},
        // A real no double holds; one too small for a double reads as zero.
        ReportCase{"RETURN 1e400, 1e-400", {K::FloatTooLarge}, {7}},
        ReportCase{"RETURN 2.5 -1.8e308", {K::FloatTooLarge}, {12}},
        ReportCase{"RETURN 1 -0x8000000000000000", {K::IntegerTooLarge}, {10}},
        ReportCase{"RETURN -0x8000000000000001", {K::IntegerTooLarge}, {8}},
        ReportCase{"RETURN 'a\\qb\\zc'", {K::InvalidEscapeSequence, K::InvalidEscapeSequence}, {9, 12}},
        ReportCase{"RETURN '\\uD800'", {K::InvalidEscapeSequence}, {8}},
        ReportCase{"RETURN 'abc", {K::MissingEndDelimiter}, {7}},
        ReportCase{"RETURN `abc", {K::MissingEndDelimiter}, {7}},
        ReportCase{"RETURN 1 /* x", {K::MissingEndDelimiter}, {9}},
        ReportCase{"((a);", {K::MissingGroupEndDelimiter}, {0}},
        ReportCase{"a)", {K::SuperfluousGroupEndDelimiter}, {1}},
        ReportCase{"(]", {K::SuperfluousGroupEndDelimiter, K::MissingGroupEndDelimiter}, {1, 0}},
        ReportCase{"# (", {K::UnsupportedCharacters, K::MissingGroupEndDelimiter}, {0, 2}}));

// Input without tokens is a success with an empty list, not a report, and no end-of-input token is
// added.
TEST(TokenPostpass, EmptyAndTriviaOnly) {
  EXPECT_TRUE(tokens_of("").tokens.empty());
  EXPECT_TRUE(tokens_of("  // c\n /* d */ ").tokens.empty());
}

TEST(TokenPostpass, NamesAndFaults) {
  EXPECT_EQ(front_end_fault_name(FrontEndFault::LexingFailure), "LexingFailure");
  EXPECT_EQ(front_end_fault_name(diagnostic_parser_fault(PseudoParserError::Unreachable)),
            "DiagnosticParser(Unreachable)");
  EXPECT_EQ(front_end_fault_name(FrontEndFault::EncounteredInvalidGroupDuringParsing),
            "EncounteredInvalidGroupDuringParsing");
  // The payload fields are set after the tag, and the text prints those that belong to it:
  // punctuation and group id for a delimiter, the quoted word for IdentAsKeyword.
  TokenKind k = TokenKind::of(TokenKindTag::GroupEndDelimiter);
  k.punct = PunctKind::RParen;
  k.group = 3;
  EXPECT_EQ(token_kind_text(k), "GroupEndDelimiter(RParen, 3)");
  TokenKind w = TokenKind::of(TokenKindTag::IdentAsKeyword);
  w.word = "EXPLAIN";
  EXPECT_EQ(token_kind_text(w), "IdentAsKeyword(\"EXPLAIN\")");
  // Named labels are addressed by number, so reordering them would change the wording of messages.
  EXPECT_EQ(expected_label_text(ExpectedLabel::named(68)), "Variable or Property (e.g. 'foo' or 'foo.bar')");
  EXPECT_EQ(expected_label_text(ExpectedLabel::keyword(Keyword::Match)), "MATCH");
  // Labels show punctuation as the user types it, unlike token kinds, which print the enumerator
  // name such as RParen.
  EXPECT_EQ(expected_label_text(ExpectedLabel::punct(PunctKind::BarColon)), "|:");
  EXPECT_EQ(grammar_rule_name(GrammarRule::CreateConstraintBodyDalqStyle), "CreateConstraintBodyDalqStyle");
  EXPECT_EQ(syntax_kind_name(SyntaxKind::QuantifiedFilterExpression), "QuantifiedFilterExpression");
}

}  // namespace
}  // namespace dalq
