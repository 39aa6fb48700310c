// The one walk over the children of an IR expression. A pass handles the
// kinds it cares about and hands every other node to these, so the list of
// which kind has which children is written once.
#pragma once

#include "core/engine/ir/ir.h"

namespace dalq::ir {

// Calls f on every direct child expression in natural order (operands,
// elements, CASE parts, arguments, slice bounds, comprehension parts,
// temporal constructor arguments). Pattern counts and pattern
// comprehensions have no expression children (a comprehension's projection
// names the pattern's own elements). Works on const and on mutable trees (f then gets E&).
template <class Expr, class F>
void for_each_expr_child(Expr& e, F&& f);

// Rebuilds the node with every direct child replaced by f(child), in the
// order for_each_expr_child visits them; the node's own fields are kept.
// f takes const IRExprT<V>& and returns IRExprT<W>. Kinds that carry a
// variable themselves (Var, Graph, the runtime references, PatternCount,
// PatternComprehension)
// are given to leaf (const IRExprT<V>& -> IRExprT<W>); the two-argument form
// (W == V) copies them.
template <class W, class V, class F, class Leaf>
IRExprT<W> map_expr_children(const IRExprT<V>& e, F&& f, Leaf&& leaf);
template <class V, class F>
IRExprT<V> map_expr_children(const IRExprT<V>& e, F&& f);

// True for the kinds that carry a variable themselves (see above).
template <class V>
bool expr_kind_carries_var(const IRExprT<V>& e);

}  // namespace dalq::ir

#include "core/engine/ir/expr_children_impl.h"
