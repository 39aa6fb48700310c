// Expression ladder: precedence, associativity, suffixes, atoms.
#include <pthread.h>

#include "parser_test_util.h"

namespace dalq::test {
namespace {

// One row of the table: a bare expression without RETURN, and the shape it must print as.
struct ExprCase {
  const char* text;
  const char* shape;
};

class ExpressionShape : public ::testing::TestWithParam<ExprCase> {};

// Runs once per row, so a wrong shape fails under its own parameter and leaves the other rows
// running.
TEST_P(ExpressionShape, ParsesToShape) {
  EXPECT_EQ(show_return(GetParam().text), GetParam().shape) << GetParam().text;
}

// Shapes print the operator first, so nesting shows grouping. Powers group to the left: 2 ^ 3 ^ 2
// is ^(^(2, 3), 2), which is 64 and not 512. Unary minus binds tighter still, making -2 ^ 2 the
// square of -2. Written parentheses stay in the tree as an extra pair, as in -((-(2))).
// Comparisons also nest to the left, so 1 < 2 < 3 compares the result of 1 < 2 with 3.
INSTANTIATE_TEST_SUITE_P(
    Ladder, ExpressionShape,
    ::testing::Values(
        ExprCase{"a OR b XOR c AND d", "OR(a, XOR(b, AND(c, d)))"},
        ExprCase{"a = b = c", "=(=(a, b), c)"},
        ExprCase{"1 < 2 < 3", "<(<(1, 2), 3)"},
        ExprCase{"NOT a = b", "NOT(=(a, b))"},
        ExprCase{"NOT NOT a", "NOT(NOT(a))"},
        ExprCase{"a AND NOT b", "AND(a, NOT(b))"},
        ExprCase{"NOT a AND NOT b", "AND(NOT(a), NOT(b))"},
        ExprCase{"x IS NOT NULL", "NOTNULL(x)"},
        ExprCase{"x IS NULL IS NULL", "ISNULL(ISNULL(x))"},
        ExprCase{"x STARTS WITH 'a' IS NULL", "ISNULL(STARTS(x, 'a'))"},
        ExprCase{"a IN b IN c", "IN(IN(a, b), c)"},
        ExprCase{"a ENDS WITH b", "ENDS(a, b)"},
        ExprCase{"a CONTAINS b", "CONTAINS(a, b)"},
        ExprCase{"2 ^ 3 ^ 2", "^(^(2, 3), 2)"},
        ExprCase{"-2 ^ 2", "^(-(2), 2)"},
        ExprCase{"-(-2)", "-((-(2)))"},
        ExprCase{"1 + 2 * 3 - 4 / 5 % 6", "-(+(1, *(2, 3)), %(/(4, 5), 6))"},
        ExprCase{"a <> b", "<>(a, b)"},
        ExprCase{"a <= b", "<=(a, b)"},
        ExprCase{"a >= b", ">=(a, b)"},
        ExprCase{"list[1..3]", "list[1..3]"},
        ExprCase{"list[..3]", "list[..3]"},
        ExprCase{"list[1..]", "list[1..]"},
        ExprCase{"list[..]", "list[..]"},
        ExprCase{"list[ 1 .. 3 ]", "list[1..3]"},
        ExprCase{"m.a.b", "m.a.b"},
        ExprCase{"m . a", "m.a"},
        ExprCase{"m['a']", "m['a']"},
        ExprCase{"n.name:Person", "LABELS(n.name:Person)"},
        ExprCase{"n:A:B", "LABELS(n:A:B)"},
        ExprCase{"true", "true"},
        ExprCase{"False", "false"},
        ExprCase{"NULL", "null"},
        ExprCase{"0x2A", "42"},
        ExprCase{"[]", "[]"},
        ExprCase{"[x IN xs]", "[IN(x, xs)]"},
        ExprCase{"{}", "{}"},
        ExprCase{"{a: 1, a: 2}", "{a: 1, a: 2}"},
        ExprCase{"{match: 1, where: 2}", "{match: 1, where: 2}"},
        ExprCase{"$name", "$name"},
        ExprCase{"$0", "$0"},
        ExprCase{"(1 + 2)", "(+(1, 2))"},
        ExprCase{"count(*)", "count(*)"},
        ExprCase{"COUNT(n)", "COUNT(n)"},
        ExprCase{"any(x)", "any(x)"},
        ExprCase{"nan", "nan"},
        ExprCase{"db.util.f(DISTINCT a, b)", "db.util.f(DISTINCT a, b)"},
        ExprCase{"f()", "f()"},
        ExprCase{"ANY(x IN list WHERE x > 1)", "QUANT1"},
        ExprCase{"[x IN list WHERE x > 1 | x * 2]", "LISTCOMP"},
        ExprCase{"[p = (a)-->(b) WHERE a.x > 1 | b.y]", "PATCOMP"},
        ExprCase{"[(a)-->(b) | b.y]", "PATCOMP"},
        ExprCase{"[(a)-->(b)]", "[PATTERN]"},
        ExprCase{"(a)-->(b)", "PATTERN"},
        ExprCase{"(a)", "(a)"},
        ExprCase{"CASE WHEN x > 0 THEN 1 ELSE 0 END", "CASE"},
        ExprCase{"EXISTS { MATCH (n) RETURN n }", "EXISTS"},
        ExprCase{"exists(n.x)", "exists(n.x)"},
        ExprCase{"id(n) + type(r) + count + key + value + date + text", "+(+(+(+(+(+(id(n), type(r)), count), key), value), date), text)"}));

TEST(Expression, NamesThatAreKeywords) {
  // Ordinary names that are keywords work as variables, keys and functions.
  EXPECT_EQ(show_return("name.type"), "name.type");
  EXPECT_EQ(show_return("node.value"), "node.value");
  EXPECT_EQ(show_return("date({year: 2020})"), "date({year: 2020})");
  // Even RETURN, which starts a clause, is read as a property name after a dot.
  EXPECT_EQ(show_return("n.return"), "n.return");
}

TEST(Expression, DanglingOperatorLeavesTokensToTheStatement) {
  // "a AND(b)": AND needs whitespace on both sides, so the expression ends at a.
  auto e = parse_err("RETURN a AND(b)");
  (void)e;
  // "1 +": the furthest failure is the missing atom after "+" (token 3 = end).
  auto e2 = parse_err("RETURN 1 +");
  // Compares only the tail of the chain from its last "|", so the position is fixed but the rule
  // names before it are not.
  EXPECT_EQ(chain(e2).substr(chain(e2).rfind('|')), "| token@3") << chain(e2);
}

TEST(Expression, RejectedForms) {
  // Several of these sit next to accepted forms: -(-2) parses but - -2 does not, $0 parses but
  // $007 does not, and 1..3 is a range only when its dots touch. Trailing commas are refused in
  // lists and in calls, and a map key can't be a quoted string.
  for (const char* text : {"RETURN - -2", "RETURN list[1 . . 3]", "RETURN a =~", "RETURN [1, 2,]",
                           "RETURN {'a': 1}", "RETURN $ name", "RETURN $0x1F", "RETURN f(a,)",
                           "RETURN CASE END", "RETURN $007", "RETURN n."}) {
    auto r = parse(text);
    // A non-fatal check, so one form that wrongly parses does not hide the rest.
    EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(r)) << text;
  }
}

TEST(Expression, Spans) {
  // RETURN a + b: tokens 0 RETURN, 1 a, 2 +, 3 b.
  auto stmts = parse_ok("RETURN a + b");
  const ParsedExpr* e = return_item(stmts);
  ASSERT_NE(e, nullptr);
  const auto& inf = std::get<ParsedInfixOperation>(e->node);
  // Spans count tokens, not characters, and exclude their end: 1 to 4 covers a, + and b.
  EXPECT_EQ(inf.span, (TokenSpan{1, 4}));
  EXPECT_EQ(inf.operator_span, (TokenSpan{2, 3}));
  EXPECT_EQ(inf.left_span, (TokenSpan{1, 2}));
  EXPECT_EQ(inf.right_span, (TokenSpan{3, 4}));
  // The general helper must agree with the span stored in the node itself.
  EXPECT_EQ(expr_span(*e), (TokenSpan{1, 4}));
}

// Covers three ways to get depth: nested parentheses, nested lists, and a long run of operators.
TEST(Expression, DeepNestingDoesNotCrash) {
  std::string text = "RETURN ";
  const int depth = 10000;
  text.append(depth, '(');
  text += "1";
  text.append(depth, ')');
  auto stmts = parse_ok(text);
  ASSERT_EQ(stmts.size(), 1u);

  std::string list = "RETURN ";
  list.append(depth, '[');
  list.append(depth, ']');
  EXPECT_EQ(parse_ok(list).size(), 1u);

  std::string chain_text = "RETURN 1";
  // This text is flat, but + groups to the left, so the tree becomes 20000 levels deep on its left
  // side. Code that recurses over the tree meets that depth even where the parser loops.
  for (int i = 0; i < 20000; ++i) chain_text += " + 1";
  EXPECT_EQ(parse_ok(chain_text).size(), 1u);
}

TEST(Expression, DeepNestingOnSmallThreadStack) {
  // A thread with a small stack must also survive deep nesting (the stack
  // guard moves the recursion to fresh segments).
  std::string text = "RETURN ";
  text.append(5000, '(');
  text += "1";
  text.append(5000, ')');
  bool ok = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB is far below the usual default for a thread, so 5000 levels of plain recursion would
  // be likely to overflow it.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // A pthread start routine takes a single void pointer, so the input and the result flag travel
  // together. Both point at locals of this test, which must outlive the thread.
  struct Arg {
    std::string* text;
    bool* ok;
  } arg{&text, &ok};
  pthread_t th;
  // Fatal on purpose: without a created thread, th is not valid to join.
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  // Lexes and parses directly and reports through the flag, leaving the gtest
                  // check to the main thread. The result is local to this routine, so the deep
                  // tree is also destroyed on the small stack.
                  auto r = run_compliant_parser(std::get<TokenList>(ql_lex(*a->text)).tokens);
                  *a->ok = std::holds_alternative<std::vector<ParsedStatement>>(r);
                  return nullptr;
                },
                &arg),
            0);
  // The join must come before ok is read: it makes the thread's write visible and ends its use of
  // text and arg.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace dalq::test
