/*
 * Compiles the parts of the IR types that need a single home and pins their variant layouts at
 * build time. The small helpers below work on finished values: they find the alias of a return
 * item, build the access to a key of a row variable, and recognise or build NaN. row_key_access
 * depends on is_row_value_marker_key to choose between its two node kinds.
 */
#include "core/engine/ir/ir.h"

#include <cmath>

#include "core/engine/ir/prim.h"

namespace dalq::ir {

// The special members declared out of line in ir.h, made here once per form.
#define DALQ_IR_OUT_OF_LINE_MEMBERS(T)                                  \
  template <class V> T<V>::T(const T&) = default;                       \
  template <class V> T<V>::T(T&&) noexcept = default;                   \
  template <class V> T<V>& T<V>::operator=(const T&) = default;         \
  template <class V> T<V>& T<V>::operator=(T&&) noexcept = default;     \
  template <class V> T<V>::~T() = default;                              \
  template struct T<SymVar>;                                            \
  template struct T<Slot>;
DALQ_IR_OUT_OF_LINE_MEMBERS(IRExprT)
DALQ_IR_OUT_OF_LINE_MEMBERS(IROperandT)
DALQ_IR_OUT_OF_LINE_MEMBERS(IRFilterT)
#undef DALQ_IR_OUT_OF_LINE_MEMBERS

// Kind numbers are part of the contract with the emitters: pin the order.
template <std::size_t I, class Var, class T>
constexpr bool kind_is = std::is_same_v<std::variant_alternative_t<I, Var>, T>;

using E = ResExpr;
// The size catches an added or removed kind and the sampled positions catch a shift. When one of
// these fails, the emitters have to be brought in line together with the numbers here.
static_assert(std::variant_size_v<E::Variant> == 52);
static_assert(kind_is<0, E::Variant, E::Const> && kind_is<2, E::Variant, E::Var> &&
              kind_is<4, E::Variant, E::Graph> && kind_is<9, E::Variant, E::Binary> &&
              kind_is<12, E::Variant, E::TemporalConstructor> && kind_is<19, E::Variant, E::Case> &&
              kind_is<24, E::Variant, E::PatternCount> && kind_is<38, E::Variant, E::Rand> &&
              kind_is<45, E::Variant, E::All> && kind_is<49, E::Variant, E::Substring> &&
              kind_is<50, E::Variant, E::Call> && kind_is<51, E::Variant, E::PatternComprehension>);
using G = Graph<Slot>;
static_assert(std::variant_size_v<G::Variant> == 16);
static_assert(kind_is<7, G::Variant, G::Prop> && kind_is<9, G::Variant, G::HasLabel> &&
              kind_is<15, G::Variant, G::PathLength>);
using F = ResFilter;
static_assert(kind_is<0, F::Variant, F::Pred> && kind_is<3, F::Variant, F::And> &&
              kind_is<5, F::Variant, F::Not>);
using O = ResOperand;
static_assert(kind_is<0, O::Variant, O::Prop> && kind_is<2, O::Variant, O::Label> &&
              kind_is<5, O::Variant, O::Expr>);
static_assert(std::variant_size_v<ReturnItem::Variant> == 13 &&
              kind_is<11, ReturnItem::Variant, ReturnItem::Scalar>);
static_assert(std::variant_size_v<AggArg::Variant> == 11 && kind_is<10, AggArg::Variant, AggArg::Expr>);
// The same check for enumerators: these values move if one is inserted before them.
static_assert(static_cast<int>(IRBinOp::Xor) == 19 && static_cast<int>(PropOp::NotExists) == 13);
static_assert(std::variant_size_v<TemporalCtorArgs<Slot>::Variant> == 7);

// An aggregate keeps its alias one level down, in item; the other kinds hold it directly. The
// reference points into the argument and lives no longer than it does.
const std::string& return_item_alias(const ReturnItem& item) {
  return std::visit(
      [](const auto& x) -> const std::string& {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ReturnItem::Agg>) return x.item.alias;
        else return x.alias;
      },
      item.v);
}

std::string& return_item_alias(ReturnItem& item) {
  // The cast only gives back the mutability the argument already had, so the choice of member is
  // written once.
  return const_cast<std::string&>(return_item_alias(static_cast<const ReturnItem&>(item)));
}

Clause copy_clause(const Clause& c) { return c; }

// These keys, the empty one included, stand for the row value itself and not for a named column.
bool is_row_value_marker_key(std::string_view key) {
  return key.empty() || key == "value" || key == "__value" || key == "__self";
}

// Key "name" gives RowField{var, "name"}; key "value" gives a DynamicPropertyAccess on the
// variable, with the key kept in the node.
SymExpr row_key_access(const SymVar& var, const std::string& key) {
  if (is_row_value_marker_key(key)) return SymExpr{SymExpr::DynamicPropertyAccess{Box<SymExpr>(SymExpr{SymExpr::Var{var}}), key}};
  return SymExpr{SymExpr::RowField{var, key}};
}

// The marker form uses slot and the field form uses var, so both must denote the same variable.
ResExpr row_key_access(Slot slot, const std::string& var, const std::string& key) {
  if (is_row_value_marker_key(key)) return ResExpr{ResExpr::DynamicPropertyAccess{Box<ResExpr>(ResExpr{ResExpr::Var{slot}}), key}};
  return ResExpr{ResExpr::RowField{var, key}};
}

// std::isnan is needed because NaN compares unequal to itself. Values that are not floats give
// false.
bool is_nan_constant(const PrimV& v) {
  const auto* f = std::get_if<FloatV>(&v);
  return f && std::isnan(f->value);
}

// Returns the division 0.0 / 0 as an unevaluated tree, not a NaN constant, so is_nan_constant is
// false for both of its operands.
template <class V>
IRExprT<V> nan_quotient() {
  using E = IRExprT<V>;
  return E{typename E::Binary{IRBinOp::Div, Box<E>(E{typename E::Const{prim_float(0.0)}}),
                              Box<E>(E{typename E::Const{prim_int(0)}})}};
}
template SymExpr nan_quotient<SymVar>();
template ResExpr nan_quotient<Slot>();

}  // namespace dalq::ir
