// The one walk over the children of an IR expression. A pass handles the
// kinds it cares about and hands every other node to these, so the list of
// which kind has which children is written once.
#pragma once

#include "core/engine/ir/ir.h"
#include "types/fn_ref.h"

namespace dalq::ir {

// The walks themselves, compiled once per variable form in
// expr_children.cpp: each is a visit over every kind of expression, too much
// code to make again in every pass that walks a tree.
template <class Expr>
void walk_expr_children(Expr& e, FnRef<void(Expr&)> f);
template <class W, class V>
IRExprT<W> rebuild_expr_children(const IRExprT<V>& e, FnRef<IRExprT<W>(const IRExprT<V>&)> f,
                                 FnRef<IRExprT<W>(const IRExprT<V>&)> leaf);

// Calls f on every direct child expression in natural order (operands,
// elements, CASE parts, arguments, slice bounds, comprehension parts,
// temporal constructor arguments). Pattern counts and pattern
// comprehensions have no expression children (a comprehension's projection
// names the pattern's own elements). Works on const and on mutable trees (f then gets E&).
template <class Expr, class F>
void for_each_expr_child(Expr& e, F&& f) {
  walk_expr_children<Expr>(e, f);
}

// Rebuilds the node with every direct child replaced by f(child), in the
// order for_each_expr_child visits them; the node's own fields are kept.
// f takes const IRExprT<V>& and returns IRExprT<W>. Kinds that carry a
// variable themselves (Var, Graph, the runtime references, PatternCount,
// PatternComprehension)
// are given to leaf (const IRExprT<V>& -> IRExprT<W>); the two-argument form
// (W == V) copies them. Made for symbolic to symbolic and resolved to
// symbolic trees.
template <class W, class V, class F, class Leaf>
IRExprT<W> map_expr_children(const IRExprT<V>& e, F&& f, Leaf&& leaf) {
  return rebuild_expr_children<W, V>(e, f, leaf);
}
template <class V, class F>
IRExprT<V> map_expr_children(const IRExprT<V>& e, F&& f) {
  return map_expr_children<V>(e, f, [](const IRExprT<V>& x) { return x; });
}

// True for the kinds that carry a variable themselves (see above).
template <class V>
bool expr_kind_carries_var(const IRExprT<V>& e) {
  using E = IRExprT<V>;
  return e.template is<typename E::Var>() || e.template is<typename E::Graph>() ||
         e.template is<typename E::RuntimeNodeRef>() || e.template is<typename E::RuntimeEdgeRef>() ||
         e.template is<typename E::RuntimePathRef>() || e.template is<typename E::PatternCount>() ||
         e.template is<typename E::PatternComprehension>();
}

// The one walk over a filter tree: through And, Or and Not, `operand` gets
// each operand of every predicate and `pattern` every EXISTS pattern.
template <class V, class OnOperand, class OnPattern>
void for_each_filter_leaf(const IRFilterT<V>& f, OnOperand&& operand, OnPattern&& pattern) {
  using F = IRFilterT<V>;
  if (const auto* p = f.template as<typename F::Pred>()) {
    operand(p->pred.lhs);
    if (p->pred.rhs) operand(*p->pred.rhs);
  } else if (const auto* ep = f.template as<typename F::ExistsPattern>()) {
    pattern(*ep->pattern);
  } else if (const auto* a = f.template as<typename F::And>()) {
    for (const auto& i : a->items) for_each_filter_leaf(i, operand, pattern);
  } else if (const auto* o = f.template as<typename F::Or>()) {
    for (const auto& i : o->items) for_each_filter_leaf(i, operand, pattern);
  } else if (const auto* n = f.template as<typename F::Not>()) {
    for_each_filter_leaf(*n->item, operand, pattern);
  }
}

}  // namespace dalq::ir
