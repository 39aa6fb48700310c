// Statement list, EXPLAIN, PRAGMA, ANALYZE, UNION and standalone CALL.
#include "parser_test_util.h"

namespace dalq::test {
namespace {

// Parses short statement texts with the shared helpers and checks the resulting trees, or the rule
// chain of the single error. A successful parse gives a list of statements, and the tests open
// each one with std::get, which throws when another alternative is held, so a wrong statement kind
// fails the test. This helper unwraps a query statement down to its regular query and returns a
// reference into the statement, so the parsed list must outlive the result.
const ParsedRegularQuery& regular(const ParsedStatement& s) {
  return std::get<ParsedRegularQuery>(std::get<StmtQuery>(s.value).query.value);
}

TEST(Statements, ListForms) {
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok(";").empty());
  EXPECT_TRUE(parse_ok(" /* only a comment */ ").empty());
  EXPECT_EQ(parse_ok("MATCH (n) RETURN n;").size(), 1u);
  auto two = parse_ok("RETURN 1; RETURN 2");
  ASSERT_EQ(two.size(), 2u);
  // Spans are half-open ranges of token indices: RETURN, 1 and ; are tokens 0 to 2, so the second
  // statement covers tokens 3 and 4 and leaves out the separator.
  EXPECT_EQ(two[1].span, (TokenSpan{3, 5}));
  auto a = parse_ok("ANALYZE; MATCH (n) RETURN n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<StmtAnalyze>(a[0].value));
  EXPECT_TRUE(std::holds_alternative<StmtQuery>(a[1].value));
}

TEST(Statements, ListFailures) {
  // RETURN 1;; RETURN 2: end of input expected at the second ";" (token 3).
  EXPECT_EQ(chain(parse_err("RETURN 1;; RETURN 2")), " | end@3");
  // ; RETURN 1: the leading ";" is the optional trailing one; end expected at RETURN.
  EXPECT_EQ(chain(parse_err("; RETURN 1")), " | end@1");
}

TEST(Statements, Explain) {
  auto e = parse_ok("EXPLAIN MATCH (n) RETURN n");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(std::get<StmtExplain>(e[0].value).analyze);
  auto a = parse_ok("explain analyze MATCH (n) RETURN n");
  EXPECT_TRUE(std::get<StmtExplain>(a[0].value).analyze);
  auto c = parse_ok("EXPLAIN CALL db.labels()");
  EXPECT_TRUE(std::holds_alternative<ParsedStandaloneCall>(std::get<StmtExplain>(c[0].value).query.value));
  // Only the first 27 characters are compared, which ends right after Query, so the deeper rules
  // and the position stay open.
  EXPECT_EQ(chain(parse_err("EXPLAIN ANALYZE")).substr(0, 27), "Statement > Explain > Query");
}

TEST(Statements, Pragma) {
  auto p = parse_ok("PRAGMA journal_mode");
  const auto& pr = std::get<StmtPragma>(p[0].value);
  EXPECT_EQ(pr.name, "journal_mode");
  EXPECT_FALSE(pr.argument);

  // Taken by value, because the list returned by parse_ok is a temporary that dies at the end of
  // this line; a reference would dangle.
  auto s = std::get<StmtPragma>(parse_ok("PRAGMA a.b = 'x'")[0].value);
  EXPECT_EQ(s.name, "a.b");
  ASSERT_TRUE(s.argument);
  EXPECT_EQ(s.argument->kind, PragmaArgumentKind::String);
  EXPECT_EQ(s.argument->text, "x");
  EXPECT_EQ(s.argument->span, (TokenSpan{5, 6}));

  // The parenthesised form sets the argument just as = does, and hex 0x10 is stored as 16.
  auto i = std::get<StmtPragma>(parse_ok("pragma x(0x10)")[0].value);
  EXPECT_EQ(i.argument->kind, PragmaArgumentKind::Integer);
  EXPECT_EQ(i.argument->integer, 16);
  auto id = std::get<StmtPragma>(parse_ok("PRAGMA x = wal")[0].value);
  EXPECT_EQ(id.argument->kind, PragmaArgumentKind::Identifier);
  EXPECT_EQ(std::get<StmtPragma>(parse_ok("PRAGMA match.return")[0].value).name, "match.return");

  // Spaces around the dot, keyword values such as ON and TRUE, signs, reals, parameters and a
  // missing name or value are all rejected, while a plain word such as wal passes above.
  for (const char* bad : {"PRAGMA a . b", "PRAGMA x = ON", "PRAGMA x =", "PRAGMA x = -1", "PRAGMA x = 1.5",
                          "PRAGMA x = TRUE", "PRAGMA", "PRAGMA x = $p"}) {
    EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse(bad))) << bad;
  }
}

TEST(Statements, Union) {
  auto u = parse_ok("MATCH (n) RETURN n UNION MATCH (m) RETURN m");
  // The first query is held apart in first, so unions counts only the queries after it, each with
  // its own all flag.
  ASSERT_EQ(regular(u[0]).unions.size(), 1u);
  EXPECT_FALSE(regular(u[0]).unions[0].all);
  auto m = parse_ok("RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x");
  ASSERT_EQ(regular(m[0]).unions.size(), 2u);
  EXPECT_TRUE(regular(m[0]).unions[0].all);
  EXPECT_FALSE(regular(m[0]).unions[1].all);
  // The query after UNION is missing: the failure at the end of input lies
  // inside the Union context (the outer rules succeeded and add none). The
  // "ALL" test failed first at that position, and a plain failure is kept
  // over the later SingleQuery context at the same token.
  EXPECT_EQ(chain(parse_err("RETURN 1 UNION")), "Union | token@3");
  // The 41 characters compared end at the first letter of the rule below SinglePartQuery.
  EXPECT_EQ(chain(parse_err("RETURN 1 UNION RETURN")).substr(0, 41), "Union > SingleQuery > SinglePartQuery > R");
}

TEST(Statements, StandaloneCall) {
  auto c = parse_ok("CALL db.labels()");
  const auto& call = std::get<ParsedStandaloneCall>(std::get<StmtQuery>(c[0].value).query.value);
  // Parentheses make a call explicit even when they are empty; without them, as below, the flag is
  // false.
  EXPECT_TRUE(call.procedure.is_explicit);
  ASSERT_EQ(call.procedure.name.namespace_parts.size(), 1u);
  EXPECT_EQ(call.procedure.name.namespace_parts[0].text, "db");
  EXPECT_EQ(call.procedure.name.name.text, "labels");
  EXPECT_TRUE(std::holds_alternative<YieldSpecNone>(call.yield));

  auto i = parse_ok("CALL db.labels");
  EXPECT_FALSE(std::get<ParsedStandaloneCall>(std::get<StmtQuery>(i[0].value).query.value).procedure.is_explicit);

  auto y = parse_ok("CALL p(1, 2) YIELD a AS x, b WHERE x > 1");
  const auto& yc = std::get<ParsedStandaloneCall>(std::get<StmtQuery>(y[0].value).query.value);
  EXPECT_EQ(yc.procedure.arguments.size(), 2u);
  const auto& items = std::get<YieldSpecItems>(yc.yield);
  ASSERT_EQ(items.items.size(), 2u);
  EXPECT_EQ(items.items[0].alias->text, "x");
  EXPECT_FALSE(items.items[1].alias);
  EXPECT_TRUE(items.where);

  auto star = parse_ok("CALL p() YIELD *");
  EXPECT_TRUE(std::holds_alternative<YieldSpecStar>(
      std::get<ParsedStandaloneCall>(std::get<StmtQuery>(star[0].value).query.value).yield));

  EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse("CALL p() YIELD a,")));

  // CALL ... YIELD ... RETURN is an in-query call inside a single query.
  auto in = parse_ok("CALL p() YIELD a RETURN a");
  // The RETURN after YIELD turns the text into a regular query, with the call as its only reading
  // clause.
  const auto& sp = std::get<ParsedSinglePartQuery>(regular(in[0]).first.value);
  ASSERT_EQ(sp.reading.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ParsedInQueryCall>(sp.reading[0].value));
}

}  // namespace
}  // namespace dalq::test
