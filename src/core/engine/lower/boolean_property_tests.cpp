/*
 * Rewrites condition trees in two passes, each rebuilding the nodes it walks through and copying
 * the rest. The first pass makes a bare value-name property an explicit test against true; the
 * second removes a NOT by flipping the constant of such a test. Both descend only through boolean
 * and comparison operators, so a property inside a call argument, for instance, stays as written.
 */
#include "core/engine/lower/boolean_property_tests.h"

namespace dalq::lower {

namespace {

// v.key (any key form) with v one of the value names.
bool is_value_property(const AnalyzedExpr& e, const ValueNameMap& names) {
  const auto* g = std::get_if<GeneralOpE>(&e.v);
  if (!g) return false;
  const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op);
  if (!pa || !pa->base.get()) return false;
  const auto* v = std::get_if<VarE>(&pa->base->v);
  return v && names.count(v->name) != 0;
}

// The result points into e, so it is valid only while e lives; null means e is not a boolean
// constant, which differs from a constant false.
const bool* bool_constant(const AnalyzedExpr& e) {
  const auto* c = std::get_if<ValueE>(&e.v);
  if (!c) return nullptr;
  const auto* b = std::get_if<BoolV>(&c->value);
  return b ? &b->value : nullptr;
}

AnalyzedExpr equals_bool(AnalyzedExpr prop, bool value) {
  return ComparisonOpE{ComparisonOp{ComparisonOpKind::Equals, ExprBox(std::move(prop)),
                                    OptExprBox(ExprBox(make_value(BoolV{value})))}};
}

AnalyzedExpr make_not(AnalyzedExpr inner) {
  return BooleanOpE{BooleanOp{BooleanOpKind::Not, ExprBox(std::move(inner)), std::nullopt}};
}

bool is_connective(BooleanOpKind k) {
  return k == BooleanOpKind::And || k == BooleanOpKind::Or || k == BooleanOpKind::Xor;
}

}  // namespace

// The flag travels down the recursion: comparison operands get false, so v.a = v.b stays as it is,
// but a connective or NOT inside an operand sets it to true again for its own operands.
AnalyzedExpr mark_boolean_property_tests(const AnalyzedExpr& e, const ValueNameMap& names, bool condition) {
  if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
    if (is_connective(b->op.kind) && b->op.right) {
      return BooleanOpE{BooleanOp{b->op.kind, ExprBox(mark_boolean_property_tests(*b->op.left, names, true)),
                                  OptExprBox(ExprBox(mark_boolean_property_tests(**b->op.right, names, true)))}};
    }
    if (b->op.kind == BooleanOpKind::Not) return make_not(mark_boolean_property_tests(*b->op.left, names, true));
    return e;
  }
  if (const auto* c = std::get_if<ComparisonOpE>(&e.v)) {
    OptExprBox right;
    if (c->op.right) right = ExprBox(mark_boolean_property_tests(**c->op.right, names, false));
    return ComparisonOpE{ComparisonOp{c->op.kind, ExprBox(mark_boolean_property_tests(*c->op.left, names, false)),
                                      std::move(right)}};
  }
  if (condition && is_value_property(e, names)) return equals_bool(e, true);
  return e;
}

// NOT over AND, OR or XOR stays in place and only the operands are rewritten; no De Morgan step
// happens here.
AnalyzedExpr push_not_into_property_tests(const AnalyzedExpr& e, const ValueNameMap& names) {
  if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
    if (is_connective(b->op.kind) && b->op.right) {
      return BooleanOpE{BooleanOp{b->op.kind, ExprBox(push_not_into_property_tests(*b->op.left, names)),
                                  OptExprBox(ExprBox(push_not_into_property_tests(**b->op.right, names)))}};
    }
    if (b->op.kind != BooleanOpKind::Not) return e;
    const AnalyzedExpr& inner = *b->op.left;
    // Drops both NOTs and restarts on x, so in a chain of three the remaining NOT can still be
    // pushed into its test.
    if (const auto* nb = std::get_if<BooleanOpE>(&inner.v); nb && nb->op.kind == BooleanOpKind::Not)
      return push_not_into_property_tests(*nb->op.left, names);
    if (const auto* c = std::get_if<ComparisonOpE>(&inner.v);
        c && c->op.kind == ComparisonOpKind::Equals && c->op.right) {
      const AnalyzedExpr& l = *c->op.left;
      const AnalyzedExpr& r = **c->op.right;
      if (const bool* v = bool_constant(r); v && is_value_property(l, names)) return equals_bool(l, !*v);
      // The constant may stand on either side; the result puts the property first, so NOT (true =
      // v.ok) becomes v.ok = false.
      if (const bool* v = bool_constant(l); v && is_value_property(r, names)) return equals_bool(r, !*v);
    }
    if (is_value_property(inner, names)) return equals_bool(inner, false);
    return make_not(push_not_into_property_tests(inner, names));
  }
  if (const auto* c = std::get_if<ComparisonOpE>(&e.v)) {
    OptExprBox right;
    if (c->op.right) right = ExprBox(push_not_into_property_tests(**c->op.right, names));
    return ComparisonOpE{
        ComparisonOp{c->op.kind, ExprBox(push_not_into_property_tests(*c->op.left, names)), std::move(right)}};
  }
  return e;
}

AnalyzedExpr normalize_boolean_property_tests(const AnalyzedExpr& e, const ValueNameMap& names) {
  // Marking must run first because it gives the second pass a comparison to flip: NOT v.ok becomes
  // NOT (v.ok = true), then v.ok = false.
  return push_not_into_property_tests(mark_boolean_property_tests(e, names, true), names);
}

}  // namespace dalq::lower
