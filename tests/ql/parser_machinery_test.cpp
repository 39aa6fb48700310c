// The failure rules of the parse machinery: furthest failure, tie-breaks at
// one token, labels, optional parts, lists, delimiter groups.
#include <thread>

#include "parser_test_util.h"
#include "ql/parser/lexer.h"
#include "ql/parser/compliant/compliant_grammar.h"

namespace dalq::test {
namespace {

using grammar::CompliantGrammar;
using grammar::ParseMachinery;

bool is_plain_at(const ParseMachinery& m, uint32_t pos) {
  auto& b = const_cast<ParseMachinery&>(m).best();
  return b && b->pos == pos && b->error.is_plain();
}

TEST(Machinery, TieBreakAtOneToken) {
  auto toks = lex_ok("a b");
  // Two plain failures at the same token: the first is kept.
  {
    ParseMachinery m(toks);
    EXPECT_FALSE(m.kw(Keyword::Match));
    EXPECT_FALSE(m.punct(PunctKind::Comma));
    auto& ef = std::get<ExpectedFound>(m.best()->error.v);
    EXPECT_EQ(ef.expected.at(0).kind, ExpectedItem::Kind::OtherToken);
    EXPECT_EQ(ef.found->text, "a");
    EXPECT_EQ(ef.span, (TokenSpan{0, 1}));
  }
  // A labelled (non-plain) failure is replaced by a later plain one at the
  // same token, but not by one at an earlier token.
  {
    ParseMachinery m(toks);
    m.label(GrammarRule::Match, [&] { return m.kw(Keyword::Match); });
    EXPECT_TRUE(std::holds_alternative<InRule>(m.best()->error.v));
    EXPECT_FALSE(m.punct(PunctKind::Comma));
    EXPECT_TRUE(is_plain_at(m, 0));
  }
  {
    ParseMachinery m(toks);
    m.rewind(1);
    m.label(GrammarRule::Match, [&] { return m.kw(Keyword::Match); });
    m.rewind(0);
    EXPECT_FALSE(m.punct(PunctKind::Comma));
    EXPECT_EQ(m.best()->pos, 1u);
    EXPECT_TRUE(std::holds_alternative<InRule>(m.best()->error.v));
  }
  // A plain failure recorded first is kept over a later non-plain one.
  {
    ParseMachinery m(toks);
    EXPECT_FALSE(m.punct(PunctKind::Comma));
    m.label(GrammarRule::Match, [&] { return m.kw(Keyword::Match); });
    EXPECT_TRUE(is_plain_at(m, 0));
  }
}

TEST(Machinery, LabelsWrapWithSpanAndRestore) {
  auto toks = lex_ok("a b c");
  ParseMachinery m(toks);
  auto r = m.label(GrammarRule::Pattern, [&]() -> bool {
    return m.identifier() && m.identifier() && m.punct(PunctKind::Comma);
  });
  EXPECT_FALSE(r);
  const auto& in = std::get<InRule>(m.best()->error.v);
  EXPECT_EQ(in.rule, GrammarRule::Pattern);
  EXPECT_EQ(in.span, (TokenSpan{0, 2}));
  EXPECT_EQ(m.best()->pos, 2u);
  // A succeeding labelled rule leaves its inner leftover failure unwrapped.
  ParseMachinery s(toks);
  s.label(GrammarRule::Pattern, [&]() -> bool {
    s.opt([&] { return s.punct(PunctKind::Comma); });
    return s.identifier().has_value();
  });
  EXPECT_TRUE(is_plain_at(s, 0));
}

TEST(Machinery, DelimiterGroupsAndIdentifierKeywords) {
  auto toks = lex_ok("((a)) explain");
  ParseMachinery m(toks);
  auto g = m.open(PunctKind::LParen);
  ASSERT_TRUE(g);
  auto inner = m.open(PunctKind::LParen);
  ASSERT_TRUE(inner);
  m.identifier();
  // The ")" at 3 closes the inner group, not the outer one.
  EXPECT_FALSE(m.close(PunctKind::RParen, *g));
  const auto& k = std::get<ExpectedKind>(m.best()->error.v);
  EXPECT_EQ(k.kind.tag, TokenKindTag::GroupEndDelimiter);
  EXPECT_EQ(k.kind.group, *g);
  EXPECT_TRUE(m.close(PunctKind::RParen, *inner));
  EXPECT_TRUE(m.close(PunctKind::RParen, *g));
  EXPECT_FALSE(m.identifier_keyword("ANALYZE"));
  EXPECT_EQ(std::get<ExpectedKind>(m.best()->error.v).kind.word, "ANALYZE");
  EXPECT_TRUE(m.identifier_keyword("EXPLAIN"));
  EXPECT_TRUE(m.at_end());
  // At the end of input a token test records an empty span and no token.
  EXPECT_FALSE(m.identifier());
  const auto& ef = std::get<ExpectedFound>(m.best()->error.v);
  EXPECT_FALSE(ef.found);
  EXPECT_EQ(ef.span, (TokenSpan{6, 6}));
}

TEST(Machinery, KeywordSpaceConditions) {
  auto toks = lex_ok("a AND(b)");
  ParseMachinery m(toks);
  m.rewind(1);
  EXPECT_FALSE(m.kw(Keyword::And, grammar::Space::Both));
  EXPECT_TRUE(m.kw(Keyword::And, grammar::Space::Before));
  auto dots = lex_ok("1 . . 5");
  ParseMachinery d(dots);
  d.rewind(1);
  EXPECT_FALSE(d.range_dots());
}

TEST(Machinery, FurthestFailureWinsAcrossAlternatives) {
  // The relationship detail fails at "5" (token 8); MATCH still succeeds with
  // (a) alone and everything after fails at token 4, yet the deep leftover
  // failure is the one reported, wrapped by the first rule that failed.
  std::string c = chain(parse_err("MATCH (a)-[:R 5]->(b) RETURN a"));
  EXPECT_EQ(c,
            "Statement > Query > RegularQuery > SingleQuery > MultiPartQuery > PatternElementChain > "
            "RelationshipPattern > RelationshipDetail | token@8");
  // A statement that parses but leaves tokens over fails with a plain
  // failure at the first one (here the optional ORDER test recorded it first).
  auto e = parse_err("RETURN 1 2");
  EXPECT_EQ(chain(e), " | token@2");
}

TEST(Machinery, ListsLeaveTrailingSeparators) {
  // YIELD a, b, <end>: the trailing comma is left and the statement fails on it.
  auto e = parse_err("CALL p() YIELD a, b,");
  EXPECT_NE(chain(e).find("@9"), std::string::npos) << chain(e);
}

TEST(Machinery, ParsersArePerThread) {
  const CompliantParser* here = &thread_compliant_parser();
  const Lexer* lexer_here = &thread_lexer();
  EXPECT_EQ(here, &thread_compliant_parser());
  const CompliantParser* there = nullptr;
  const Lexer* lexer_there = nullptr;
  bool parsed = false;
  std::thread t([&] {
    there = &thread_compliant_parser();
    lexer_there = &thread_lexer();
    parsed = std::holds_alternative<std::vector<ParsedStatement>>(parse("MATCH (n) RETURN n"));
  });
  t.join();
  EXPECT_NE(here, there);
  EXPECT_NE(lexer_here, lexer_there);
  EXPECT_TRUE(parsed);
}

}  // namespace
}  // namespace dalq::test
