/*
 * Evaluates literal arithmetic bottom-up before the query runs. fold_constant_expr walks the
 * expression tree, handles literals and negation itself, and hands two folded operands to
 * fold_binary, which sends integer pairs for +, - and * on to int_arith. An empty optional means
 * "not folded here" and passes straight up the recursion, while a folded null is a real result, so
 * the two must not be confused. No state is kept between calls.
 */
#include "core/engine/ir/arith_folding.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/engine/ir/prim.h"

namespace dalq::ir {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// d is filled for both kinds; i has a meaning only when is_int is true. Exact integer work must
// use i, because d rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.0.
struct Numeric {
  double d;
  bool is_int;
  std::int64_t i;
};

std::optional<Numeric> numeric_view(const PrimV& v) {
  if (auto i = prim_as_int(v)) return Numeric{static_cast<double>(*i), true, *i};
  if (auto d = prim_as_float(v)) return Numeric{*d, false, 0};
  return std::nullopt;
}

// Exact integer +, -, *; an overflowing result becomes the float of the
// operation on the operands as doubles, which is what run time yields.
PrimV int_arith(ArithmeticOpKind k, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  bool overflow = false;
  double fa = static_cast<double>(a), fb = static_cast<double>(b);
  switch (k) {
    case ArithmeticOpKind::Plus:
      overflow = __builtin_add_overflow(a, b, &r);
      if (overflow) return prim_float(fa + fb);
      break;
    case ArithmeticOpKind::Minus:
      overflow = __builtin_sub_overflow(a, b, &r);
      if (overflow) return prim_float(fa - fb);
      break;
    // fold_binary passes only Plus, Minus and Mul, so the default is multiplication.
    default:
      overflow = __builtin_mul_overflow(a, b, &r);
      if (overflow) return prim_float(fa * fb);
      break;
  }
  return prim_int(r);
}

std::optional<PrimV> fold_binary(ArithmeticOpKind k, const PrimV& l, const PrimV& r) {
  // Null is tested before the operator is looked at, so null / 0 folds to null instead of being
  // left to run time.
  if (prim_is_null(l) || prim_is_null(r)) return prim_null();
  auto a = numeric_view(l);
  auto b = numeric_view(r);
  switch (k) {
    case ArithmeticOpKind::Plus:
    case ArithmeticOpKind::Minus:
    case ArithmeticOpKind::Mul: {
      if (!a || !b) return std::nullopt;
      if (a->is_int && b->is_int) return int_arith(k, a->i, b->i);
      double x = k == ArithmeticOpKind::Plus    ? a->d + b->d
                 : k == ArithmeticOpKind::Minus ? a->d - b->d
                                                : a->d * b->d;
      return prim_float(x);
    }
    case ArithmeticOpKind::Div: {
      if (!a || !b) return std::nullopt;
      if (a->is_int && b->is_int) {
        // Division by zero and the one overflowing quotient are left to run time.
        if (b->i == 0 || (a->i == kMin && b->i == -1)) return std::nullopt;
        // Truncates toward zero: -7 / 2 gives -3.
        return prim_int(a->i / b->i);
      }
      // Mixed operands come here too, such as 1 / 0.0; -0.0 also compares equal to 0.0.
      if (b->d == 0.0) return std::nullopt;
      return prim_float(a->d / b->d);
    }
    case ArithmeticOpKind::Mod: {
      if (!a || !b || !a->is_int || !b->is_int) return std::nullopt;
      if (b->i == 0) return std::nullopt;
      if (b->i == -1) return prim_int(0);  // kMin % -1 would trap; the remainder is 0
      // The remainder takes the sign of the dividend: -7 % 3 gives -1.
      return prim_int(a->i % b->i);
    }
    case ArithmeticOpKind::Pow:
      if (!a || !b) return std::nullopt;
      // Two integers also give a float: 2 to the power 3 is 8.0.
      return prim_float(std::pow(a->d, b->d));
    case ArithmeticOpKind::Neg:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t saturating_double_to_i64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Exactly -2^63 is in range, hence the strict comparison. Without these guards the cast below
  // would be undefined behaviour.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

std::optional<PrimV> fold_constant_expr(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<ValueE>(&e.v)) return v->value;
  const auto* ar = std::get_if<ArithmeticE>(&e.v);
  if (!ar || !ar->op.left.get()) return std::nullopt;
  const ArithmeticOp& op = ar->op;
  if (op.kind == ArithmeticOpKind::Neg) {
    auto x = fold_constant_expr(*op.left);
    if (!x) return std::nullopt;
    if (prim_is_null(*x)) return prim_null();
    if (auto i = prim_as_int(*x)) {
      // Two's complement negation: the smallest integer stays itself.
      return prim_int(static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(*i)));
    }
    if (auto d = prim_as_float(*x)) return prim_float(-*d);
    return std::nullopt;
  }
  // A regrouped + node is no sum of its two sides (see ArithmeticOp).
  if (!op.right || !op.right->get() || op.regrouped) return std::nullopt;
  // Both sides must fold: a null on the left does not settle the result while the right side is
  // not constant.
  auto l = fold_constant_expr(*op.left);
  if (!l) return std::nullopt;
  auto r = fold_constant_expr(**op.right);
  if (!r) return std::nullopt;
  return fold_binary(op.kind, *l, *r);
}

bool check_range_bound_literal(const AnalyzedExpr* bound) {
  if (!bound) return false;
  if (const auto* v = std::get_if<ValueE>(&bound->v))
    if (prim_as_int(v->value)) return true;
  return false;
}

}  // namespace dalq::ir
