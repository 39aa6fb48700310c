// The operands of a + chain, for emitters that add them in one call.
#pragma once

#include <utility>
#include <vector>

#include "core/engine/ir/ir.h"

namespace dalq::ir {

// The operands of the + chain rooted at the addition e, left to right: its
// left spine as written (a + b + c), and the regrouped nodes of a long chain
// balanced for depth (the whole chain, whatever its tree). An operand written
// in parentheses (a + (b + c)) stays one operand: b + c is added first.
template <class V>
std::vector<const IRExprT<V>*> plus_chain_operands(const IRExprT<V>& e) {
  using E = IRExprT<V>;
  auto add = [](const E& x) {
    const auto* b = x.template as<typename E::Binary>();
    return b && b->op == IRBinOp::Add ? b : nullptr;
  };
  std::vector<const E*> out;
  // (node, whether it continues the chain of its parent)
  std::vector<std::pair<const E*, bool>> work{{&e, true}};
  while (!work.empty()) {
    auto [x, joins] = work.back();
    work.pop_back();
    const auto* b = joins ? add(*x) : nullptr;
    if (!b) {
      out.push_back(x);
      continue;
    }
    const auto* l = add(*b->lhs);
    const auto* r = add(*b->rhs);
    const bool left_joins = l && (b->regrouped ? l->regrouped : !l->regrouped);
    const bool right_joins = r && b->regrouped && r->regrouped;
    work.emplace_back(&*b->rhs, right_joins);
    work.emplace_back(&*b->lhs, left_joins);
  }
  return out;
}

}  // namespace dalq::ir
