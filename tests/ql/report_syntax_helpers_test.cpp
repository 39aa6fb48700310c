// Error-list merging, token copies and printed forms.
#include <gtest/gtest.h>

#include "ql/analyzer/analyzed_tree.h"
#include "ql/syntax_helpers.h"

namespace dalq {
namespace {

// Checks small helpers on hand-made values: joining optional error lists, shifting spans, copying
// tokens and expressions, and printing types and literals. An absent list stands for no errors, so
// merging two absent lists must stay absent and not become an empty list. The tests share no
// state.
TEST(ReportSyntaxHelpers, MergingKeepsOrder) {
  using L = std::optional<std::vector<int>>;
  EXPECT_EQ(merge_syntax_errors<int>(std::nullopt, std::nullopt), L());
  EXPECT_EQ(merge_syntax_errors<int>(L(std::vector<int>{1}), std::nullopt), L(std::vector<int>{1}));
  EXPECT_EQ(merge_syntax_errors<int>(std::nullopt, L(std::vector<int>{2})), L(std::vector<int>{2}));
  EXPECT_EQ(merge_syntax_errors<int>(L(std::vector<int>{1, 2}), L(std::vector<int>{3, 4, 5})), L(std::vector<int>{1, 2, 3, 4, 5}));
  L pushed;
  // The first push creates the list, the second adds to its end.
  push_syntax_error(pushed, 7);
  push_syntax_error(pushed, 8);
  EXPECT_EQ(pushed, L(std::vector<int>{7, 8}));
  // Both ends move by the offset, so the length stays 1.
  EXPECT_EQ(rebase_span(TokenSpan{2, 3}, 10), (TokenSpan{12, 13}));
}

TEST(ReportSyntaxHelpers, CopiesAreIndependent) {
  Token t;
  t.form = TokenForm::Literal;
  t.set_literal(Literal::make_string("abc"));
  Token c = clone_token(t);
  c.text += "d";
  EXPECT_EQ(t.literal().text, "abc");

  AnalyzedExpr e = ListE{{make_value(IntV{1}), make_var("x")}};
  AnalyzedExpr copy = clone_analyzed_expr(e);
  // Changes an element inside the copied list, which would show in e if the two shared their
  // items.
  std::get<ListE>(copy.v).items[1] = make_var("y");
  EXPECT_EQ(std::get<VarE>(std::get<ListE>(e.v).items[1].v).name, "x");
}

TEST(ReportSyntaxHelpers, PrintedForms) {
  EXPECT_EQ(inferred_type_debug(inferred::Var{"n"}), "Var(\"n\")");
  // A type without a known value prints None; a known one is wrapped in Some.
  EXPECT_EQ(inferred_type_debug(inferred::Atomic{inferred::Integer{}}), "Atomic(Integer(None))");
  EXPECT_EQ(inferred_type_debug(inferred::Atomic{inferred::Real{2.0}}), "Atomic(Real(Some(2.0)))");
  EXPECT_EQ(inferred_type_debug(inferred::Atomic{inferred::String{"a"}}),
            "Atomic(String(Some(\"a\")))");
  // The radix does not appear in the printed form.
  EXPECT_EQ(literal_debug_text(Literal::make_integer(5, Radix::Dec)), "Integer(5)");
  EXPECT_EQ(literal_debug_text(Literal::make_string("x")), "String(\"x\")");
  EXPECT_EQ(literal_debug_text(Literal::make_null()), "Null");
  EXPECT_EQ(dotted_name_to_string({"db", "index"}, "queryNodes"), "db.index.queryNodes");
}

}  // namespace
}  // namespace dalq
