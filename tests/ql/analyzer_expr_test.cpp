// Expression analysis over texts: constant folding errors, rewrites and the
// constant forms lowering relies on.
#include <gtest/gtest.h>

#include "analyzer_test_util.h"

namespace dalq::test {
namespace {

// Analyzes short queries and checks either the first error message or the exact expression tree of
// the final RETURN's item. The fold table pairs a text with the message it must give, and a null
// message means that the text must pass. The other tests build the expected tree by hand with
// helpers such as var, cmp and boolop and compare it whole. They write AS v, so the item arrives
// wrapped in an alias, which small lambdas strip before comparing.
struct FoldCase {
  const char* text;
  const char* message;  // nullptr: the text analyses without error
};

TEST(AnalyzerExpr, ConstantFolding) {
  // The integer rows sit right at the 64-bit limits. 4611686018427387904 is 2^62, so doubling it
  // gives 2^63, one above the maximum, and -9223372036854775807 - 2 is one below the minimum. The
  // minimum itself is built as -9223372036854775807 - 1, which is valid; dividing it by -1 would
  // again need 2^63.
  const FoldCase cases[] = {
      {"RETURN 1/0", "Error: Integer division by zero"},
      {"RETURN 1 % 0", "Error: Integer modulo by zero"},
      {"RETURN 9223372036854775807 + 1", "Error: Integer numeric overflow"},
      {"RETURN -9223372036854775807 - 2", "Error: Integer numeric overflow"},
      {"RETURN 4611686018427387904 * 2", "Error: Integer numeric overflow"},
      {"RETURN (-9223372036854775807 - 1) / -1", "Error: Integer numeric overflow"},
      // The remainder of the smallest integer by -1 overflows like the quotient.
      {"RETURN (-9223372036854775807 - 1) % -1", "Error: Integer numeric overflow"},
      // A constant float quotient by zero fails; at run time it is NaN or an
      // infinity.
      {"RETURN 1.0/0.0", "Error: Real divide by zero"},
      {"RETURN 0.0/0.0", "Error: Real divide by zero"},
      {"RETURN -1.0/-0.0", "Error: Real divide by zero"},
      {"WITH 0.0 AS x RETURN 1.0/x", "Error: Real divide by zero"},
      {"UNWIND [0.0] AS x RETURN 1.0/x", nullptr},
      {"RETURN 1.0 % 0.0", "Error: Real modulo by zero"},
      {"RETURN 1.0e308 * 10.0", "Error: Real numeric overflow"},
      {"RETURN 10.0 ^ 400.0", "Error: Real numeric overflow"},
      {"RETURN 0.0/2.0", nullptr},
      {"RETURN 7 / 2, -7 % 2", nullptr},
      // ^ yields a float at run time, so integer operands fold as floats.
      {"RETURN 2 ^ -1", nullptr},
      {"RETURN 2 ^ 64", nullptr},
      {"RETURN 10 ^ 400", "Error: Real numeric overflow"},
      // Mixed kinds are only notes; nothing is folded.
      {"RETURN 1 + 2.5", nullptr},
      {"RETURN 1 / 0.0", nullptr},
      // Aliases carry their value; UNWIND variables do not.
      {"WITH 0 AS x RETURN 1/x", "Error: Integer division by zero"},
      {"UNWIND [0] AS x RETURN 1/x", nullptr},
      {"WITH 0 AS x RETURN 1/(x + 1)", nullptr},
      {"WITH 1 AS x RETURN 1/(x - 1)", "Error: Integer division by zero"},
      // Constant negation keeps the value.
      {"RETURN 1 / -(-0)", "Error: Integer division by zero"},
      {"RETURN $p / 0", nullptr},
      {"RETURN m", nullptr},
  };
  for (const auto& c : cases) {
    // Names the query in a failure message, since the rows share the same checks.
    SCOPED_TRACE(c.text);
    if (c.message)
      EXPECT_EQ(first_message(c.text), c.message);
    else
      analyze_ok(c.text);
  }
}

// One failing statement can carry several reports. The analyzer goes on after the division error
// and still finds the repeated key.
TEST(AnalyzerExpr, FatalErrorsAreReportedInOrderWithPositions) {
  std::string e = analyze_err("RETURN {a: 1/0, a: 2}");
  // Column 12 is where 1/0 starts, and column 17 below is the second a, not the first.
  size_t div = e.find("Error: Integer division by zero\n  ╭─[:1:12]");
  size_t dup = e.find("Error: Duplicate map key\n  ╭─[:1:17]");
  // Both must be found before they are compared: npos is the largest size_t, so a missing second
  // report would otherwise pass the order check.
  ASSERT_NE(div, std::string::npos) << e;
  ASSERT_NE(dup, std::string::npos) << e;
  EXPECT_LT(div, dup);
}

// An integer and a float are not folded to 3.5; the addition stays in the tree with both constants
// as written.
TEST(AnalyzerExpr, PlusWithMixedKindsStaysArithmetic) {
  EXPECT_EQ(analyzed_return_item("RETURN 1 + 2.5 AS v"),
            AnalyzedExpr(AliasE{ExprBox(arith(ArithmeticOpKind::Plus, ival(1),
                                              make_value(FloatV{2.5}))),
                                "v"}));
}

TEST(AnalyzerExpr, UnaryMinusNegatesConstants) {
  // The sign is folded into the constant, so the tree holds -5 and no negation node.
  EXPECT_EQ(analyzed_return_item("RETURN -5 AS v"), AnalyzedExpr(AliasE{ExprBox(ival(-5)), "v"}));
  EXPECT_EQ(analyzed_return_item("RETURN -2.5 AS v"),
            AnalyzedExpr(AliasE{ExprBox(make_value(FloatV{-2.5})), "v"}));
  // Unary plus leaves no trace, even on an operand whose value is unknown.
  EXPECT_EQ(analyzed_return_item("RETURN +$p AS v"),
            AnalyzedExpr(AliasE{ExprBox(AnalyzedExpr(ParameterE{"p"})), "v"}));
  // Although x is known to be 1, the tree keeps the negation of the variable. Known alias values
  // serve to detect errors such as 1/x with x = 0; they are not substituted into the result.
  AnalyzedExpr neg = ArithmeticE{ArithmeticOp{ArithmeticOpKind::Neg, ExprBox(var("x")), {}}};
  EXPECT_EQ(analyzed_return_item("WITH 1 AS x RETURN -x AS v"), AnalyzedExpr(AliasE{ExprBox(neg), "v"}));
}

TEST(AnalyzerExpr, ListLiteralsOfOneScalarKindBecomeTypedConstants) {
  auto item = [](const std::string& list) {
    auto e = analyzed_return_item("RETURN " + list + " AS v");
    // Removes the alias and returns a copy, because e ends with the lambda.
    return *std::get<AliasE>(e.v).expr;
  };
  EXPECT_EQ(item("[1, 2, 3]"), make_value(IntListV{{1, 2, 3}}));
  EXPECT_EQ(item("['a', 'b']"), make_value(StringListV{{"a", "b"}}));
  EXPECT_EQ(item("[true]"), make_value(BoolListV{{true}}));
  EXPECT_EQ(item("[1.5, -2.0]"), make_value(FloatListV{{1.5, -2.0}}));
  // One element of another kind is enough to keep the general list: a float among integers, a null
  // or a parameter. The integers are not widened to floats.
  EXPECT_EQ(item("[1, 2.0]"),
            AnalyzedExpr(ListE{{ival(1), make_value(FloatV{2.0})}}));
  // An empty list has no element to give it a kind, so it stays general as well.
  EXPECT_EQ(item("[]"), AnalyzedExpr(ListE{}));
  EXPECT_EQ(item("[1, null]"), AnalyzedExpr(ListE{{ival(1), make_value(NullV{})}}));
  EXPECT_EQ(item("[1, $p]"), AnalyzedExpr(ListE{{ival(1), AnalyzedExpr(ParameterE{"p"})}}));
}

// A chain a < b < c becomes (a < b) AND (b < c), with the middle operand appearing twice in the
// tree.
TEST(AnalyzerExpr, ComparisonChainsBecomeConjunctions) {
  auto e = analyzed_return_item("WITH 2 AS x RETURN 1 < x <= 3 AS v");
  AnalyzedExpr expected =
      boolop(BooleanOpKind::And, cmp(ComparisonOpKind::LessThan, ival(1), var("x")),
             cmp(ComparisonOpKind::LessThanOrEqual, var("x"), ival(3)));
  EXPECT_EQ(*std::get<AliasE>(e.v).expr, expected);

  // Longer chains nest to the left, and equality is a link like any other: the 3 closes the second
  // comparison and opens the third.
  auto three = analyzed_return_item("WITH 2 AS x RETURN 1 < x < 3 = true AS v");
  AnalyzedExpr expected3 = boolop(
      BooleanOpKind::And,
      boolop(BooleanOpKind::And, cmp(ComparisonOpKind::LessThan, ival(1), var("x")),
             cmp(ComparisonOpKind::LessThan, var("x"), ival(3))),
      cmp(ComparisonOpKind::Equals, ival(3), make_value(BoolV{true})));
  EXPECT_EQ(*std::get<AliasE>(three.v).expr, expected3);

  // A parenthesised left operand is not a chain.
  auto paren = analyzed_return_item("WITH 2 AS x RETURN (1 < x) <= 3 AS v");
  AnalyzedExpr plain = cmp(ComparisonOpKind::LessThanOrEqual,
                           cmp(ComparisonOpKind::LessThan, ival(1), var("x")), ival(3));
  EXPECT_EQ(*std::get<AliasE>(paren.v).expr, plain);
}

TEST(AnalyzerExpr, ListPredicatesBecomeFunctionsOverComprehensions) {
  // Builds the expected shape: a comprehension over l with no filter and with the predicate as its
  // transform, wrapped in a quantifier function. The quantifier thus receives one truth value per
  // element, not the elements that match.
  auto pred = [](const char* fn, AnalyzedExpr transform) {
    ListComprehension lc{Iterator{"x", ExprBox(var("l"))}, std::nullopt,
                         ExprBox(std::move(transform))};
    std::vector<AnalyzedExpr> args;
    args.emplace_back(ListComprehensionE{std::move(lc)});
    return AnalyzedExpr(FunctionE{fn, std::move(args), false});
  };
  auto gt = cmp(ComparisonOpKind::GreaterThan, var("x"), ival(1));
  auto body = [](const std::string& q) {
    auto e = analyzed_return_item("WITH [1] AS l RETURN " + q + " AS v");
    return *std::get<AliasE>(e.v).expr;
  };
  // none has no function of its own: it is all over the negated predicate.
  EXPECT_EQ(body("none(x IN l WHERE x > 1)"),
            pred(kQuantifierAll, boolop(BooleanOpKind::Not, gt, std::nullopt)));
  EXPECT_EQ(body("all(x IN l WHERE x > 1)"), pred(kQuantifierAll, gt));
  EXPECT_EQ(body("any(x IN l WHERE x > 1)"), pred(kQuantifierAny, gt));
  EXPECT_EQ(body("single(x IN l WHERE x > 1)"), pred(kQuantifierSingle, gt));
  // Without a WHERE the predicate is the constant true.
  EXPECT_EQ(body("any(x IN l)"), pred(kQuantifierAny, make_value(BoolV{true})));
}

TEST(AnalyzerExpr, FormsOfAtoms) {
  auto body = [](const std::string& q) {
    auto e = analyzed_return_item("MATCH (n) RETURN " + q + " AS v");
    return *std::get<AliasE>(e.v).expr;
  };
  std::vector<AnalyzedExpr> star;
  star.push_back(var("*"));
  // The star becomes an ordinary argument, a variable named "*", and count is put in capitals. The
  // dotted name below keeps its spelling.
  EXPECT_EQ(body("count(*)"), AnalyzedExpr(FunctionE{"COUNT", star, false}));
  std::vector<AnalyzedExpr> one;
  one.push_back(var("n"));
  EXPECT_EQ(body("apoc.coll.sum(DISTINCT n)"), AnalyzedExpr(FunctionE{"apoc.coll.sum", one, true}));
  // When a property is read, its name is a variable node, whereas targets in SET and REMOVE use a
  // string constant. Code that handles both has to accept either form.
  EXPECT_EQ(body("n.name"),
            AnalyzedExpr(GeneralOpE{GeneralOp{GeneralOp::PropertyAccess{
                ExprBox(var("n")), ExprBox(var("name"))}}}));
  // A label test in an expression produces the same AddLabels operation as SET n:A:B, so the place
  // where it stands tells a test from a change.
  EXPECT_EQ(body("n:A:B"), AnalyzedExpr(GeneralOpE{GeneralOp{
                               GeneralOp::AddLabels{ExprBox(var("n")), {"A", "B"}}}}));
  EXPECT_EQ(body("n IS NOT NULL"),
            AnalyzedExpr(ComparisonOpE{ComparisonOp{ComparisonOpKind::IsNotNull,
                                                    ExprBox(var("n")), std::nullopt}}));
  // CASE without ELSE gets a null ELSE.
  auto c = body("CASE WHEN true THEN 1 END");
  const auto& ce = std::get<CaseE>(c.v).expr;
  ASSERT_TRUE(std::holds_alternative<CaseExpr::GCase>(ce.c));
  EXPECT_EQ(*std::get<CaseExpr::GCase>(ce.c).else_, make_value(NullV{}));
  // A CASE with a subject before the first WHEN is a different alternative from the one without.
  auto sc = body("CASE n WHEN 1 THEN 2 ELSE 3 END");
  EXPECT_TRUE(std::holds_alternative<CaseExpr::SCase>(std::get<CaseE>(sc.v).expr.c));
  // Duplicate keys stay in the map (the statement fails, so analyse a key
  // of each kind separately).
  auto m = body("{a: 1, b: 'x'}");
  ASSERT_EQ(std::get<MapE>(m.v).entries.size(), 2u);
  EXPECT_EQ(std::get<MapE>(m.v).entries[1].key, "b");
}

// The braces may hold a full query, kept as a clause list, or a bare pattern with an optional
// WHERE, kept as its own form.
TEST(AnalyzerExpr, ExistsSubqueries) {
  auto e = analyzed_return_item("MATCH (n) RETURN EXISTS { MATCH (n)-->(m) RETURN m } AS v");
  const auto& sub = std::get<ExistentialSubqueryE>(std::get<AliasE>(e.v).expr->v).sub;
  ASSERT_TRUE(std::holds_alternative<ExistentialSubquery::RegularQuery>(sub.q));
  EXPECT_EQ(std::get<ExistentialSubquery::RegularQuery>(sub.q).clauses.size(), 2u);

  auto p = analyzed_return_item("MATCH (n) RETURN EXISTS { (n)-->(m) WHERE m.x = 1 } AS v");
  const auto& psub = std::get<ExistentialSubqueryE>(std::get<AliasE>(p.v).expr->v).sub;
  ASSERT_TRUE(std::holds_alternative<ExistentialSubquery::PatternWhere>(psub.q));
  EXPECT_TRUE(std::get<ExistentialSubquery::PatternWhere>(psub.q).where_.has_value());

  // A subquery may not write, so CREATE is refused, and a union inside the braces is not
  // supported.
  EXPECT_EQ(first_message("MATCH (n) RETURN EXISTS { MATCH (m) CREATE (k) RETURN m }"),
            "Error: Invalid clause composition");
  EXPECT_EQ(first_message("MATCH (n) RETURN EXISTS { MATCH (m) RETURN m UNION MATCH (m) RETURN m }"),
            "Error: Not supported yet");
}

}  // namespace
}  // namespace dalq::test
