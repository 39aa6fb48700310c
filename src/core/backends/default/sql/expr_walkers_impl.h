// Template body of for_each_expr_child (kept out of expr_walkers.h's text).
#pragma once

#include <type_traits>
#include <variant>

namespace dalq {

// Calls f once for each direct child expression of e and goes no deeper, so a walk over a whole
// tree has to call this again from inside f. The kind of node is picked at compile time inside a
// visit of the variant, and each branch hands over its children in a fixed order. f gets a const
// reference into e, valid only while e lives, and isn't told which role a child plays. A node kind
// that no branch matches counts as a leaf, and f isn't called for it.
template <class V, class F>
void for_each_expr_child(const ir::IRExprT<V>& e, F&& f) {
  using E = ir::IRExprT<V>;
  // Dereferenced unchecked, so a required child must be present.
  auto box = [&](const ir::Box<E>& b) { f(*b); };
  auto opt = [&](const std::optional<ir::Box<E>>& b) {
    if (b) f(**b);
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, typename E::Binary>) {
          box(x.lhs);
          box(x.rhs);
        } else if constexpr (std::is_same_v<T, typename E::List>) {
          for (const auto& i : x.items) f(i);
        } else if constexpr (std::is_same_v<T, typename E::Map>) {
          // Only the values go to f; a caller that needs the key names has to read them from the
          // node itself.
          for (const auto& [k, v] : x.entries) f(v);
        } else if constexpr (std::is_same_v<T, typename E::TemporalConstructor>) {
          using A = ir::TemporalCtorArgs<V>;
          // The arguments are a variant of their own, hence a second visit. It has no general
          // fallback: a form not named here yields no children.
          std::visit(
              [&](const auto& a) {
                using Arg = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<Arg, typename A::Single>) box(a.arg);
                else if constexpr (std::is_same_v<Arg, typename A::Current>) opt(a.timezone);
                else if constexpr (std::is_same_v<Arg, typename A::Map>) {
                  for (const auto& [k, v] : a.entries) f(v);
                } else if constexpr (std::is_same_v<Arg, typename A::Truncate>) {
                  box(a.unit);
                  box(a.input);
                  for (const auto& [k, v] : a.fields) f(v);
                } else if constexpr (std::is_same_v<Arg, typename A::DurationBetween>) {
                  box(a.lhs);
                  box(a.rhs);
                } else if constexpr (std::is_same_v<Arg, typename A::Epoch>) {
                  box(a.seconds);
                  box(a.nanoseconds);
                } else if constexpr (std::is_same_v<Arg, typename A::EpochMillis>) {
                  box(a.millis);
                }
              },
              x.ctor.args.v);
        } else if constexpr (std::is_same_v<T, typename E::ListComprehension>) {
          box(x.source);
          opt(x.condition);
          opt(x.transform);
        } else if constexpr (std::is_same_v<T, typename E::ListAccess>) {
          box(x.list);
          box(x.index);
        } else if constexpr (std::is_same_v<T, typename E::ListSlice>) {
          box(x.list);
          // Either bound may be absent: a slice with only an end of 3 gives f the list, then 3.
          opt(x.start);
          opt(x.end);
        } else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccess>) {
          box(x.value);
        } else if constexpr (std::is_same_v<T, typename E::DynamicPropertyAccessExpr>) {
          box(x.value);
          box(x.key);
        } else if constexpr (std::is_same_v<T, typename E::IfNull> ||
                             std::is_same_v<T, typename E::VectorSimilarityCosine>) {
          box(x.lhs);
          box(x.rhs);
        } else if constexpr (std::is_same_v<T, typename E::Case>) {
          opt(x.test);
          // With no test, one arm (w, t) and an else, f sees w, t, else.
          for (const auto& [w, t] : x.arms) {
            f(w);
            f(t);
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
          // Catches the remaining kinds with a member called arg. A new kind whose children have
          // other names still compiles but is treated as a leaf, so it needs its own branch above.
          box(x.arg);
        }
      },
      e.v);
}

}  // namespace dalq
