// Merging findings: text order kept, nothing dropped, spans moved as a whole.
#include <gtest/gtest.h>

#include "ql/parser/diagnostic/diagnostic_parser.h"

namespace dalq {
namespace {

// A finding one token wide. The tests tell findings apart by the start of their span, so i serves
// as an identity.
SyntaxError at(uint32_t i) {
  return SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{i, i + 1}, SyntaxKind::Expression);
}

// Reduces an outcome to the starts of its findings, which makes order and loss visible in one
// comparison.
std::vector<uint32_t> starts(const DiagnosticOutcome& o) {
  std::vector<uint32_t> v;
  for (const auto& e : o.errors) v.push_back(e.span.start);
  return v;
}

// The findings of the first argument come before those of the second: 0 merged with {1, 2} gives
// {0, 1, 2}. Clean and absent outcomes add nothing on either side, and merging the two leaves no
// errors.
TEST(DiagnosticRecord, MergeKeepsOrderAndEveryFinding) {
  DiagnosticOutcome two = push_syntax_error(DiagnosticOutcome::of(at(1)), at(2));
  EXPECT_EQ(starts(merge_syntax_errors(DiagnosticOutcome::clean(), two)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(starts(merge_syntax_errors(DiagnosticOutcome::of(at(0)), two)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(starts(merge_syntax_errors(two, DiagnosticOutcome::absent())), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(merge_syntax_errors(DiagnosticOutcome::clean(), DiagnosticOutcome::absent()).has_errors());
  EXPECT_EQ(push_syntax_error(DiagnosticOutcome::clean(), at(4)).errors.size(), 1u);
}

// A finding made inside a slice counts tokens from the slice's start, so shifting by 10 must move
// {0, 2} to {10, 12} and {3, 5} to {13, 15}; a second span left behind would point at other
// tokens.
TEST(DiagnosticRecord, ShiftMovesBothSpansAndConversionKeepsFields) {
  SyntaxError e = SyntaxError::wrong_position_after(ExpectedLabel::named(78), ExpectedLabel::named(75), TokenSpan{0, 2},
                                                    TokenSpan{3, 5}, SyntaxKind::SingleQuery);
  e.shift(10);
  EXPECT_EQ(e.span, (TokenSpan{10, 12}));
  EXPECT_EQ(e.span2, (TokenSpan{13, 15}));
  SyntaxFinding f = to_syntax_finding(e);
  EXPECT_EQ(f.tag, SyntaxFinding::Tag::WrongPositionAfter);
  EXPECT_EQ(f.label, ExpectedLabel::named(78));
  EXPECT_EQ(f.label2, ExpectedLabel::named(75));
  EXPECT_EQ(f.span2, (TokenSpan{13, 15}));
  EXPECT_EQ(f.context, SyntaxKind::SingleQuery);
  // Ties the label text to its number, so a change in the numbering shows up here.
  EXPECT_EQ(label_named("RETURN Clause"), ExpectedLabel::named(85));
}

}  // namespace
}  // namespace dalq
