// The child walks of expr_children.h, made here once for each variable form.
#include "core/engine/ir/expr_children.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace dalq::ir {

namespace detail {
// Index of alternative T in a std::variant.
template <class T, class Variant> struct alt_index;
// Matching the variant as a pack turns its alternatives into a list that can be searched by
// position. For T = B in std::variant<A, B, C>, same is {false, true, false} and value is 1.
template <class T, class... Ts>
struct alt_index<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    // Reached only when T is not among the alternatives. The result is one past the last index,
    // which std::variant_alternative_t rejects, so a wrong pairing stops the build instead of
    // picking another kind.
    return sizeof...(Ts);
  }();
};
}  // namespace detail

// Picks the branch for the node's kind and calls f on the direct children only; going deeper is up
// to f, which may call the walk again. The variable form V is read off the var member of E::Var,
// because Expr may be the const or the plain type.
template <class Expr>
void walk_expr_children(Expr& e, FnRef<void(Expr&)> f) {
  using E = std::remove_const_t<Expr>;
  using V = std::decay_t<decltype(std::declval<typename E::Var>().var)>;
  using A = TemporalCtorArgs<V>;
  constexpr bool kConst = std::is_const_v<Expr>;
  using EC = std::conditional_t<kConst, const E, E>;
  // The cast gives f the constness of the tree being walked: const E& for a const root, E& for a
  // mutable one, whatever dereferencing the box yields.
  auto box = [&](auto& b) { f(static_cast<EC&>(*b)); };
  // An absent optional child is skipped without a call, so f cannot tell from the calls which
  // position was empty.
  auto opt = [&](auto& b) {
    if (b) f(static_cast<EC&>(**b));
  };
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Kinds that share the member names lhs and rhs share this branch; the left operand goes
        // first.
        if constexpr (std::is_same_v<T, typename E::Binary> || std::is_same_v<T, typename E::IfNull> ||
                      std::is_same_v<T, typename E::VectorSimilarityCosine>) {
          box(x.lhs);
          box(x.rhs);
        } else if constexpr (std::is_same_v<T, typename E::List>) {
          for (auto& i : x.items) f(i);
        } else if constexpr (std::is_same_v<T, typename E::Call>) {
          for (auto& i : x.args) f(i);
        } else if constexpr (std::is_same_v<T, typename E::Map>) {
          // Only the values are expressions. The keys are plain strings and are not reported to f.
          for (auto& kv : x.entries) f(kv.second);
        } else if constexpr (std::is_same_v<T, typename E::TemporalConstructor>) {
          // The arguments of a temporal constructor are a variant of their own, so a second visit
          // is needed to reach the expressions inside them.
          std::visit(
              [&](auto& a) {
                using Arg = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<Arg, typename A::Single>) box(a.arg);
                else if constexpr (std::is_same_v<Arg, typename A::Current>) opt(a.timezone);
                else if constexpr (std::is_same_v<Arg, typename A::Map>) {
                  for (auto& kv : a.entries) f(kv.second);
                } else if constexpr (std::is_same_v<Arg, typename A::Truncate>) {
                  // The unit of a truncation is an expression and therefore a child, unlike the
                  // unit of DurationBetween, which the walk leaves out as a plain field.
                  box(a.unit);
                  box(a.input);
                  for (auto& kv : a.fields) f(kv.second);
                } else if constexpr (std::is_same_v<Arg, typename A::DurationBetween>) {
                  box(a.lhs);
                  box(a.rhs);
                } else if constexpr (std::is_same_v<Arg, typename A::Epoch>) {
                  box(a.seconds);
                  box(a.nanoseconds);
                } else {
                  // Makes the final branch exact: a new argument form without a branch of its own
                  // fails to compile here instead of being treated as EpochMillis.
                  static_assert(std::is_same_v<Arg, typename A::EpochMillis>);
                  box(a.millis);
                }
              },
              x.ctor.args.v);
        } else if constexpr (std::is_same_v<T, typename E::ListComprehension>) {
          // The source comes first, then whichever of condition and transform are present. The
          // iterator alias is a name, not a child, so a pass that cares about the name it
          // introduces must handle this kind itself.
          box(x.source);
          opt(x.condition);
          opt(x.transform);
        } else if constexpr (std::is_same_v<T, typename E::ListAccess>) {
          box(x.list);
          box(x.index);
        } else if constexpr (std::is_same_v<T, typename E::ListSlice>) {
          box(x.list);
          opt(x.start);
          opt(x.end);
        } else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccess>) {
          // The key is a fixed string in this kind; in DynamicPropertyAccessExpr below it is an
          // expression and is visited after the value.
          box(x.value);
        } else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccessExpr>) {
          box(x.value);
          box(x.key);
        } else if constexpr (std::is_same_v<T, typename E::Case>) {
          // The test is optional but else_ is not. A CASE with a test and two arms gives six
          // calls: test, first when, first then, second when, second then, else.
          opt(x.test);
          for (auto& arm : x.arms) {
            f(arm.first);
            f(arm.second);
          }
          box(x.else_);
        } else if constexpr (std::is_same_v<T, typename E::Range>) {
          box(x.start);
          box(x.end);
          box(x.step);
        } else if constexpr (std::is_same_v<T, typename E::Round>) {
          box(x.value);
          opt(x.precision);
        } else if constexpr (std::is_same_v<T, typename E::Split>) {
          box(x.value);
          box(x.delimiter);
        } else if constexpr (std::is_same_v<T, typename E::Substring>) {
          box(x.value);
          box(x.start);
          opt(x.length);
        } else if constexpr (requires { x.arg; }) {
          // Catches the remaining kinds by the presence of a member called arg. A kind that
          // matches no branch gets no calls at all, so a new kind whose children have other names
          // needs a branch above.
          box(x.arg);
        }
      },
      e.v);
}

// Builds a new node of the same kind in form W and leaves the input untouched. Plain fields are
// copied, children come from f, and kinds holding a variable go to leaf, since only the caller
// knows how to turn a V into a W.
template <class W, class V>
IRExprT<W> rebuild_expr_children(const IRExprT<V>& e, FnRef<IRExprT<W>(const IRExprT<V>&)> f,
                                 FnRef<IRExprT<W>(const IRExprT<V>&)> leaf) {
  using In = IRExprT<V>;
  using Out = IRExprT<W>;
  using IA = TemporalCtorArgs<V>;
  using OA = TemporalCtorArgs<W>;
  // The result of f goes into a new box, so the output tree owns its children and shares none of
  // these boxes with the input.
  auto box = [&](const Box<In>& b) { return Box<Out>(Out(f(*b))); };
  // A missing child stays missing and f is not called for it, which keeps forms such as a slice
  // without an end apart from those that have one.
  auto opt = [&](const std::optional<Box<In>>& b) -> std::optional<Box<Out>> {
    if (!b) return std::nullopt;
    return box(*b);
  };
  // Keys are copied and entries keep their order. Nothing is merged, so repeated keys survive as
  // separate entries.
  auto entries = [&](const std::vector<std::pair<std::string, In>>& in) {
    std::vector<std::pair<std::string, Out>> out;
    out.reserve(in.size());
    for (const auto& [k, v] : in) out.emplace_back(k, f(v));
    return out;
  };
  // Has to run before the visit: these kinds hold a variable of form V, and the branches below
  // have no way to convert it when W differs.
  if (expr_kind_carries_var(e)) return leaf(e);
  // O is found by position: the index of T in the input variant selects the alternative of the
  // output variant. This relies on both forms listing their kinds in the same order.
  return std::visit(
      [&](const auto& x) -> Out {
        using T = std::decay_t<decltype(x)>;
        // The same kind in the output form.
        using O = std::variant_alternative_t<detail::alt_index<T, typename In::Variant>::value, typename Out::Variant>;
        if constexpr (std::is_same_v<T, typename In::Const> || std::is_same_v<T, typename In::PropertyConst>) {
          return Out{O{x.value}};
        } else if constexpr (std::is_same_v<T, typename In::RowField>) {
          // The row alias is copied as it stands; this kind is not among those given to leaf, so a
          // pass that renames row aliases must treat it before coming here.
          return Out{O{x.alias, x.field}};
        } else if constexpr (std::is_same_v<T, typename In::RuntimeNan> || std::is_same_v<T, typename In::Rand>) {
          return Out{O{}};
        } else if constexpr (std::is_same_v<T, typename In::Binary>) {
          // The braces fix the order: initialisers in a braced list are evaluated left to right,
          // so f sees lhs before rhs, as in the walk. The operator and the regrouped flag carry
          // over unchanged.
          return Out{O{x.op, box(x.lhs), box(x.rhs), x.regrouped}};
        } else if constexpr (std::is_same_v<T, typename In::IfNull> ||
                             std::is_same_v<T, typename In::VectorSimilarityCosine>) {
          return Out{O{box(x.lhs), box(x.rhs)}};
        } else if constexpr (std::is_same_v<T, typename In::List>) {
          O out;
          out.items.reserve(x.items.size());
          for (const auto& i : x.items) out.items.push_back(f(i));
          return Out{std::move(out)};
        } else if constexpr (std::is_same_v<T, typename In::Call>) {
          O out{x.fn, {}};
          out.args.reserve(x.args.size());
          for (const auto& i : x.args) out.args.push_back(f(i));
          return Out{std::move(out)};
        } else if constexpr (std::is_same_v<T, typename In::Map>) {
          return Out{O{entries(x.entries)}};
        } else if constexpr (std::is_same_v<T, typename In::TemporalConstructor>) {
          // Converts the arguments to the output form first; the declared return type OA lets each
          // branch return a different alternative. Clock and the unit of DurationBetween are plain
          // fields and are copied, while the rest passes through f.
          OA args = std::visit(
              [&](const auto& a) -> OA {
                using U = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<U, typename IA::Single>) return typename OA::Single{box(a.arg)};
                else if constexpr (std::is_same_v<U, typename IA::Current>)
                  return typename OA::Current{a.clock, opt(a.timezone)};
                else if constexpr (std::is_same_v<U, typename IA::Map>) return typename OA::Map{entries(a.entries)};
                else if constexpr (std::is_same_v<U, typename IA::Truncate>)
                  return typename OA::Truncate{box(a.unit), box(a.input), entries(a.fields)};
                else if constexpr (std::is_same_v<U, typename IA::DurationBetween>)
                  return typename OA::DurationBetween{a.unit, box(a.lhs), box(a.rhs)};
                else if constexpr (std::is_same_v<U, typename IA::Epoch>)
                  return typename OA::Epoch{box(a.seconds), box(a.nanoseconds)};
                else
                  return typename OA::EpochMillis{box(a.millis)};
              },
              x.ctor.args.v);
          return Out{O{IRTemporalConstructorT<W>{x.ctor.kind, std::move(args)}}};
        } else if constexpr (std::is_same_v<T, typename In::ListComprehension>) {
          // The iterator alias is kept, so if f renames variables inside the condition or the
          // transform, the two can drift apart unless the caller handles this kind itself.
          return Out{O{x.iterator_alias, box(x.source), opt(x.condition), opt(x.transform)}};
        } else if constexpr (std::is_same_v<T, typename In::ListAccess>) {
          return Out{O{box(x.list), box(x.index)}};
        } else if constexpr (std::is_same_v<T, typename In::ListSlice>) {
          return Out{O{box(x.list), opt(x.start), opt(x.end)}};
        } else if constexpr (std::is_same_v<T, typename In::DynamicPropertyAccess>) {
          return Out{O{box(x.value), x.key}};
        } else if constexpr (std::is_same_v<T, typename In::DynamicPropertyAccessExpr>) {
          return Out{O{box(x.value), box(x.key)}};
        } else if constexpr (std::is_same_v<T, typename In::Case>) {
          O out{opt(x.test), {}, box(x.else_)};
          out.arms.reserve(x.arms.size());
          for (const auto& [w, t] : x.arms) out.arms.emplace_back(f(w), f(t));
          return Out{std::move(out)};
        } else if constexpr (std::is_same_v<T, typename In::Range>) {
          return Out{O{box(x.start), box(x.end), box(x.step)}};
        } else if constexpr (std::is_same_v<T, typename In::Round>) {
          return Out{O{box(x.value), opt(x.precision)}};
        } else if constexpr (std::is_same_v<T, typename In::Split>) {
          return Out{O{box(x.value), box(x.delimiter)}};
        } else if constexpr (std::is_same_v<T, typename In::Substring>) {
          return Out{O{box(x.value), box(x.start), opt(x.length)}};
        } else if constexpr (requires { x.arg; }) {
          // The one-argument functions.
          return Out{O{box(x.arg)}};
        } else {
          // The kinds that carry a variable went to leaf above.
          return leaf(e);
        }
      },
      e.v);
}

// The header only declares these templates, so the forms listed here are the ones other sources
// can link against. Const and mutable trees need separate lines because Expr includes the const.
template void walk_expr_children<const SymExpr>(const SymExpr&, FnRef<void(const SymExpr&)>);
template void walk_expr_children<SymExpr>(SymExpr&, FnRef<void(SymExpr&)>);
template void walk_expr_children<const ResExpr>(const ResExpr&, FnRef<void(const ResExpr&)>);
template void walk_expr_children<ResExpr>(ResExpr&, FnRef<void(ResExpr&)>);
// Both rebuilds produce symbolic trees. A pass that needs a ResExpr as its result has to add a
// line here, or it compiles and then fails to link.
template SymExpr rebuild_expr_children<SymVar, SymVar>(const SymExpr&, FnRef<SymExpr(const SymExpr&)>,
                                                       FnRef<SymExpr(const SymExpr&)>);
template SymExpr rebuild_expr_children<SymVar, Slot>(const ResExpr&, FnRef<SymExpr(const ResExpr&)>,
                                                     FnRef<SymExpr(const ResExpr&)>);

}  // namespace dalq::ir
