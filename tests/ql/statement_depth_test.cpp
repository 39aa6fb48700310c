// The depth measure, the chain balancing and the teardown of analysed
// statements: all work without recursion, on trees of any depth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"
#include "ql/analyzer/expr_children.h"
#include "ql/analyzer/statement_depth.h"

using namespace dalq;

namespace {

AnalyzedStatement returning(AnalyzedExpr e) {
  Clause::Return r;
  r.exprs.push_back(std::move(e));
  AnalyzedStatement::Query q;
  q.clauses.push_back(Clause{std::move(r)});
  return AnalyzedStatement{std::move(q)};
}

AnalyzedExpr nested_lists(size_t n) {
  AnalyzedExpr e = make_value(IntV{1});
  for (size_t i = 0; i < n; ++i) {
    ListE l;
    l.items.push_back(std::move(e));
    e = AnalyzedExpr(std::move(l));
  }
  return e;
}

AnalyzedExpr and_chain(size_t n) {
  AnalyzedExpr e = make_var("v0");
  for (size_t i = 1; i < n; ++i)
    e = BooleanOpE{BooleanOp{BooleanOpKind::And, ExprBox(std::move(e)),
                             OptExprBox(ExprBox(make_var("v" + std::to_string(i))))}};
  return e;
}

AnalyzedExpr plus(AnalyzedExpr l, AnalyzedExpr r) {
  return ArithmeticE{ArithmeticOp{ArithmeticOpKind::Plus, ExprBox(std::move(l)), OptExprBox(ExprBox(std::move(r)))}};
}

// v0 + v1 + ... written left to right; every tenth operand is (a + b).
AnalyzedExpr plus_chain(size_t n) {
  AnalyzedExpr e = make_var("v0");
  for (size_t i = 1; i < n; ++i) {
    AnalyzedExpr term = i % 10 ? make_var("v" + std::to_string(i)) : plus(make_var("a"), make_var("b"));
    e = plus(std::move(e), std::move(term));
  }
  return e;
}

// The variables of an expression, left to right.
void variables(const AnalyzedExpr& e, std::vector<std::string>& out) {
  if (const auto* v = std::get_if<VarE>(&e.v)) out.push_back(v->name);
  for_each_child_expr(e, [&](const AnalyzedExpr& c) { variables(c, out); });
}

}  // namespace

TEST(StatementDepth, CountsEveryLevel) {
  EXPECT_EQ(statement_expression_depth(returning(make_value(IntV{1}))), 1u);
  EXPECT_EQ(statement_expression_depth(returning(nested_lists(3))), 4u);
  EXPECT_EQ(statement_expression_depth(AnalyzedStatement{AnalyzedStatement::Query{}}), 0u);
}

TEST(StatementDepth, TreesOfAnyDepthAreMeasuredAndDisposed) {
  std::vector<AnalyzedStatement> stmts;
  stmts.push_back(returning(nested_lists(300000)));
  EXPECT_EQ(statement_expression_depth(stmts[0]), 300001u);
  dispose_statements(stmts);
  EXPECT_TRUE(stmts.empty());
}

TEST(StatementDepth, LongChainsAreBalancedInOrder) {
  AnalyzedStatement st = returning(and_chain(5000));
  balance_chains(st);
  EXPECT_LE(statement_expression_depth(st), 15u);
  std::vector<std::string> seen;
  variables(std::get<Clause::Return>(std::get<AnalyzedStatement::Query>(st.v).clauses[0].v).exprs[0], seen);
  ASSERT_EQ(seen.size(), 5000u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "v" + std::to_string(i));

  // A short chain keeps the shape it was written in.
  AnalyzedStatement short_chain = returning(and_chain(5));
  balance_chains(short_chain);
  EXPECT_EQ(statement_expression_depth(short_chain), 5u);
}

// A long + chain becomes a balanced tree of regrouped nodes over its left
// spine; a group in parentheses stays one operand, unmarked.
TEST(StatementDepth, LongPlusChainsAreRegroupedInOrder) {
  AnalyzedStatement st = returning(plus_chain(5000));
  balance_chains(st);
  EXPECT_LE(statement_expression_depth(st), 16u);
  const AnalyzedExpr& root = std::get<Clause::Return>(std::get<AnalyzedStatement::Query>(st.v).clauses[0].v).exprs[0];
  std::vector<std::string> seen;
  variables(root, seen);
  ASSERT_EQ(seen.size(), 5000u + 499u);
  size_t k = 0;
  for (size_t i = 0; i < 5000; ++i) {
    if (i && i % 10 == 0) {
      EXPECT_EQ(seen[k++], "a");
      EXPECT_EQ(seen[k++], "b");
    } else {
      EXPECT_EQ(seen[k++], "v" + std::to_string(i));
    }
  }
  // Walk the regrouped nodes: the operands are their non-regrouped children.
  size_t groups = 0, regrouped = 0;
  std::vector<const AnalyzedExpr*> work{&root};
  while (!work.empty()) {
    const AnalyzedExpr* e = work.back();
    work.pop_back();
    const auto* a = std::get_if<ArithmeticE>(&e->v);
    if (!a) continue;
    if (!a->op.regrouped) {
      ++groups;
      continue;
    }
    ++regrouped;
    work.push_back(a->op.left.get());
    work.push_back(a->op.right->get());
  }
  EXPECT_EQ(groups, 499u);
  EXPECT_EQ(regrouped, 4999u);

  AnalyzedStatement short_chain = returning(plus_chain(5));
  balance_chains(short_chain);
  EXPECT_EQ(statement_expression_depth(short_chain), 5u);
}
