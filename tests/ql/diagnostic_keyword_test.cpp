// Near-miss keyword suggestions and the similarity they rest on.
#include <gtest/gtest.h>

#include "ql/parser/diagnostic/keyword_suggestion.h"

namespace dalq {
namespace {

// Checks the edit distance between words, the similarity derived from it, and the keyword
// suggestion built on both. A word is put in upper case, compared with a list of candidates and
// answered with the closest one, or with nothing when none is near enough. This list serves the
// table of clause words; the later tests pass one or two candidates to isolate a single rule.
const std::vector<std::string_view> kClause = {"CREATE", "CALL",   "OPTIONAL", "MATCH", "UNWIND", "RETURN",
                                               "WITH",   "MERGE",  "DETACH",   "DELETE", "SET",   "REMOVE"};

TEST(DiagnosticKeyword, DistanceIsUnrestrictedDamerauLevenshtein) {
  EXPECT_EQ(damerau_levenshtein(U"CA", U"ABC"), 2u);  // transposition, then insertion
  // Swapping two neighbouring letters costs one edit, not two substitutions.
  EXPECT_EQ(damerau_levenshtein(U"RETRUN", U"RETURN"), 1u);
  EXPECT_EQ(damerau_levenshtein(U"", U"ABC"), 3u);
  EXPECT_EQ(damerau_levenshtein(U"KITTEN", U"SITTING"), 3u);
  // Two empty words count as identical, a case where dividing by the longer length would be 0/0.
  EXPECT_DOUBLE_EQ(normalized_similarity(U"", U""), 1.0);
  // One swap over a length of 5 gives 1 - 1/5 = 0.8.
  EXPECT_DOUBLE_EQ(normalized_similarity(U"MATHC", U"MATCH"), 0.8);
}

TEST(DiagnosticKeyword, SuggestionsAgainstClauseKeywords) {
  struct Case {
    const char* word;
    const char* want;  // nullptr: no suggestion
  };
  const Case cases[] = {
      {"RETRUN", "RETURN"}, {"MATHC", "MATCH"}, {"mtch", "MATCH"},   {"SE", "SET"},
      {"CREAT", "CREATE"},  {"XYZ", nullptr},   {"return", "RETURN"}, {"LIMIT", nullptr},
      {"x", nullptr},
  };
  for (const auto& c : cases) {
    // The span and the context are arbitrary: they must come back unchanged in the suggestion.
    auto s = suggest_keyword(kClause, SyntaxKind::SingleQuery, c.word, TokenSpan{3, 4});
    if (!c.want) {
      EXPECT_FALSE(s.has_value()) << c.word;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.word;
    EXPECT_EQ(s->tag, SyntaxError::Tag::DidYouMean);
    ASSERT_EQ(s->suggestions.size(), 1u);
    EXPECT_EQ(s->suggestions[0], c.want) << c.word;
    EXPECT_EQ(s->span, (TokenSpan{3, 4}));
    EXPECT_EQ(s->context, SyntaxKind::SingleQuery);
  }
}

TEST(DiagnosticKeyword, TiesGoToTheLaterCandidateAndEmptyListsSuggestNothing) {
  // ABD is one substitution from both candidates.
  auto s = suggest_keyword({"ABC", "ABE"}, SyntaxKind::Statement, "ABD", TokenSpan{0, 1});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->suggestions[0], "ABE");
  // With no candidates the result is empty, even for a correctly spelled keyword.
  EXPECT_FALSE(suggest_keyword({}, SyntaxKind::Statement, "MATCH", TokenSpan{0, 1}).has_value());
}

TEST(DiagnosticKeyword, WordIsComparedInItsFullUpperCaseForm) {
  // The ß becomes two letters, so the word grows from 6 to 7 characters and matches exactly.
  EXPECT_EQ(upper_scalars("straße"), U"STRASSE");
  auto s = suggest_keyword({"STRASSE"}, SyntaxKind::Statement, "straße", TokenSpan{0, 1});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->suggestions[0], "STRASSE");
}

TEST(DiagnosticKeyword, LengthAllowanceLimitsShortWords) {
  // Max length 3 allows a length difference of 1 only.
  EXPECT_FALSE(suggest_keyword({"SET"}, SyntaxKind::Statement, "S", TokenSpan{0, 1}).has_value());
  EXPECT_TRUE(suggest_keyword({"SET"}, SyntaxKind::Statement, "ST", TokenSpan{0, 1}).has_value());
}

}  // namespace
}  // namespace dalq
