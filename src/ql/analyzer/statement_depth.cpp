#include "ql/analyzer/statement_depth.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "ql/analyzer/expr_children.h"

namespace dalq {

// The work stacks below move expressions around; a throwing move would make
// std::vector copy them instead, and a copy recurses.
static_assert(std::is_nothrow_move_constructible_v<AnalyzedExpr>);

namespace {

// The expressions of a statement with the depth each starts at: a FOREACH or
// CALL { } body is one level below the clause that holds it, so bodies
// nested in each other count as nesting.
void statement_roots(const AnalyzedStatement& stmt,
                     std::vector<std::pair<const AnalyzedExpr*, std::size_t>>& roots) {
  std::vector<std::pair<const ClauseList*, std::size_t>> lists;
  for_each_statement_clauses(stmt, [&](const ClauseList& clauses) { lists.emplace_back(&clauses, 1); });
  if (const auto* cmd = std::get_if<AnalyzedStatement::Command>(&stmt.v))
    if (std::holds_alternative<AnalyzedCommand::ShowCurrentGraphShape>(cmd->command.v))
      for_each_statement_expr(stmt, [&](const AnalyzedExpr& e) { roots.emplace_back(&e, 1); });
  while (!lists.empty()) {
    auto [clauses, depth] = lists.back();
    lists.pop_back();
    for (const Clause& c : *clauses) {
      if (const auto* f = std::get_if<Clause::Foreach>(&c.v)) {
        roots.emplace_back(&f->list, depth);
        lists.emplace_back(&f->body.clauses, depth + 1);
      } else if (const auto* call = std::get_if<Clause::CallSubquery>(&c.v)) {
        for (const auto& b : call->branches) lists.emplace_back(&b.clauses, depth + 1);
      } else {
        for_each_clause_expr(c, [&, d = depth](const AnalyzedExpr& e) { roots.emplace_back(&e, d); });
      }
    }
    // A body without expressions still counts its level.
    if (clauses->empty() && depth > 1) roots.emplace_back(nullptr, depth - 1);
  }
}

}  // namespace

std::size_t statement_expression_depth(const AnalyzedStatement& stmt) {
  std::vector<std::pair<const AnalyzedExpr*, std::size_t>> work;
  statement_roots(stmt, work);
  std::size_t deepest = 0;
  for (const auto& [e, depth] : work)
    if (e == nullptr) deepest = std::max(deepest, depth);
  std::erase_if(work, [](const auto& w) { return w.first == nullptr; });
  while (!work.empty()) {
    auto [e, depth] = work.back();
    work.pop_back();
    deepest = std::max(deepest, depth);
    for_each_child_expr(*e, [&, d = depth](const AnalyzedExpr& c) { work.emplace_back(&c, d + 1); });
  }
  return deepest;
}

namespace {

// Chains shorter than this keep the shape they were written in.
constexpr std::size_t kBalanceFrom = 32;

// The operator of a chain: AND, OR, XOR, or + (plus).
struct ChainKind {
  bool plus = false;
  BooleanOpKind boolean = BooleanOpKind::And;
  bool operator==(const ChainKind&) const = default;
};

std::optional<ChainKind> chain_kind(const AnalyzedExpr& e) {
  if (const auto* a = std::get_if<ArithmeticE>(&e.v)) {
    if (a->op.kind == ArithmeticOpKind::Plus && a->op.right && !a->op.regrouped) return ChainKind{true};
    return std::nullopt;
  }
  const auto* b = std::get_if<BooleanOpE>(&e.v);
  if (!b || !b->op.right) return std::nullopt;
  if (b->op.kind == BooleanOpKind::And || b->op.kind == BooleanOpKind::Or || b->op.kind == BooleanOpKind::Xor)
    return ChainKind{false, b->op.kind};
  return std::nullopt;
}

bool continues_chain(const AnalyzedExpr& e, ChainKind kind) {
  auto k = chain_kind(e);
  return k && *k == kind;
}

// The two operands of a chain node.
std::pair<AnalyzedExpr*, AnalyzedExpr*> chain_sides(AnalyzedExpr& e) {
  if (auto* a = std::get_if<ArithmeticE>(&e.v)) return {a->op.left.get(), a->op.right->get()};
  auto& b = std::get<BooleanOpE>(e.v).op;
  return {b.left.get(), b.right->get()};
}

// The operands of the chain rooted at e, left to right (iteratively). A +
// chain is its left spine only: a + (b + c) adds b + c first, which differs
// from (a + b) + c for texts and lists.
std::vector<const AnalyzedExpr*> chain_operands(const AnalyzedExpr& root, ChainKind kind) {
  std::vector<const AnalyzedExpr*> out;
  std::vector<std::pair<const AnalyzedExpr*, bool>> work{{&root, true}};
  while (!work.empty()) {
    auto [x, may_continue] = work.back();
    work.pop_back();
    if (!may_continue || !continues_chain(*x, kind)) {
      out.push_back(x);
      continue;
    }
    auto [l, r] = chain_sides(const_cast<AnalyzedExpr&>(*x));
    work.emplace_back(r, !kind.plus);
    work.emplace_back(l, true);
  }
  return out;
}

// Balanced tree over ops[lo, hi); depth log2 of the operand count. The nodes
// of a + chain are marked regrouped: the chain still adds left to right.
AnalyzedExpr build_balanced(std::vector<AnalyzedExpr>& ops, std::size_t lo, std::size_t hi, ChainKind kind) {
  if (hi - lo == 1) return std::move(ops[lo]);
  const std::size_t mid = lo + (hi - lo) / 2;
  auto left = ExprBox(build_balanced(ops, lo, mid, kind));
  auto right = ExprBox(build_balanced(ops, mid, hi, kind));
  if (kind.plus) {
    ArithmeticOp op;
    op.kind = ArithmeticOpKind::Plus;
    op.left = std::move(left);
    op.right = std::move(right);
    op.regrouped = true;
    return AnalyzedExpr(ArithmeticE{std::move(op)});
  }
  BooleanOp op;
  op.kind = kind.boolean;
  op.left = std::move(left);
  op.right = std::move(right);
  return AnalyzedExpr(BooleanOpE{std::move(op)});
}

// The operands of a balanced tree: a regrouped + node, or the given number of
// levels of a boolean one (an operand that is itself a chain of the same
// operator, moved in whole, stays a leaf).
void collect_leaves(AnalyzedExpr& e, ChainKind kind, std::size_t levels, std::vector<AnalyzedExpr*>& out) {
  const auto* a = std::get_if<ArithmeticE>(&e.v);
  const bool inner = kind.plus ? a && a->op.regrouped : levels > 0 && continues_chain(e, kind);
  if (!inner) {
    out.push_back(&e);
    return;
  }
  auto [l, r] = chain_sides(e);
  collect_leaves(*l, kind, levels - 1, out);
  collect_leaves(*r, kind, levels - 1, out);
}

// Rebuilds the chain rooted at e as a balanced tree; gives its operands.
void balance_chain(AnalyzedExpr& e, ChainKind kind, const std::vector<const AnalyzedExpr*>& operand_ptrs,
                   std::vector<AnalyzedExpr*>& leaves) {
  std::vector<AnalyzedExpr> ops;
  ops.reserve(operand_ptrs.size());
  // The operands are moved out before the chain's own nodes go away; the
  // emptied chain is then torn down level by level.
  for (const AnalyzedExpr* p : operand_ptrs) ops.push_back(std::move(*const_cast<AnalyzedExpr*>(p)));
  AnalyzedExpr old = std::move(e);
  std::vector<AnalyzedExpr> husks;
  husks.push_back(std::move(old));
  while (!husks.empty()) {
    AnalyzedExpr h = std::move(husks.back());
    husks.pop_back();
    if (auto* b = std::get_if<BooleanOpE>(&h.v)) {
      if (b->op.left.get()) husks.push_back(std::move(*b->op.left));
      if (b->op.right && b->op.right->get()) husks.push_back(std::move(**b->op.right));
    } else if (auto* a = std::get_if<ArithmeticE>(&h.v)) {
      if (a->op.left.get()) husks.push_back(std::move(*a->op.left));
      if (a->op.right && a->op.right->get()) husks.push_back(std::move(**a->op.right));
    }
  }
  const std::size_t n = ops.size();
  e = build_balanced(ops, 0, n, kind);
  std::size_t levels = 0;
  for (std::size_t span = 1; span < n; span *= 2) ++levels;
  collect_leaves(e, kind, levels, leaves);
}

}  // namespace

void balance_chains(AnalyzedStatement& stmt) {
  std::vector<AnalyzedExpr*> work;
  for_each_statement_expr(stmt, [&](AnalyzedExpr& e) { work.push_back(&e); });
  while (!work.empty()) {
    AnalyzedExpr* e = work.back();
    work.pop_back();
    if (auto kind = chain_kind(*e)) {
      auto operands = chain_operands(*e, *kind);
      if (operands.size() >= kBalanceFrom) {
        std::vector<AnalyzedExpr*> leaves;
        balance_chain(*e, *kind, operands, leaves);
        work.insert(work.end(), leaves.begin(), leaves.end());
        continue;
      }
      for (const AnalyzedExpr* o : operands) work.push_back(const_cast<AnalyzedExpr*>(o));
      continue;
    }
    for_each_child_expr(*e, [&](AnalyzedExpr& c) { work.push_back(&c); });
  }
}

void dispose_statements(std::vector<AnalyzedStatement>& stmts) {
  std::vector<AnalyzedExpr> work;
  // Bodies nested in bodies are taken out level by level first: the clause
  // lists then go away one level deep each.
  std::vector<ClauseList> lists;
  for (auto& stmt : stmts)
    for_each_statement_clauses(stmt, [&](ClauseList& clauses) { lists.push_back(std::move(clauses)); });
  std::vector<ClauseList> emptied;
  while (!lists.empty()) {
    emptied.push_back(std::move(lists.back()));
    lists.pop_back();
    for (Clause& c : emptied.back()) {
      if (auto* f = std::get_if<Clause::Foreach>(&c.v)) {
        work.push_back(std::move(f->list));
        lists.push_back(std::move(f->body.clauses));
      } else if (auto* call = std::get_if<Clause::CallSubquery>(&c.v)) {
        for (auto& b : call->branches) lists.push_back(std::move(b.clauses));
      } else {
        for_each_clause_expr(c, [&](AnalyzedExpr& e) { work.push_back(std::move(e)); });
      }
    }
  }
  for (auto& stmt : stmts) {
    for_each_statement_expr(stmt, [&](AnalyzedExpr& e) { work.push_back(std::move(e)); });
  }
  while (!work.empty()) {
    AnalyzedExpr e = std::move(work.back());
    work.pop_back();
    // Emptied of its children, e goes away without recursing.
    for_each_child_expr(e, [&](AnalyzedExpr& c) { work.push_back(std::move(c)); });
  }
  stmts.clear();
}

std::string expression_depth_message(std::size_t depth) {
  return fmt::format("expressions nest {} levels deep; the limit is {} levels", depth, kMaxExpressionDepth);
}

}  // namespace dalq
