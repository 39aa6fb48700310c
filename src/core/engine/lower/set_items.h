// The lowered SET and REMOVE item and the DELETE target: the write payloads a
// segment carries for Stage 4. A SET item exists in a symbolic form (targets
// and values by name, as the SET lowering builds it) and a resolved form
// (targets by slot, values resolved), like the IR. Items on a carried value
// keep its name in both forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/ir/ir.h"

namespace dalq::lower {

// V: the target of an item (a name, or a slot once resolved); X: the value
// expression (SymExpr or ResExpr). The alternatives keep the fixed kind order
// 0 to 13.
template <class V, class X>
struct SetItemT {
  using Entries = std::vector<std::pair<std::string, X>>;

  struct SetProperty { V var; std::string key; X value; };              // 0: n.k = e
  struct SetPropertyRowSource { std::string var; std::string key; X value; };  // 1: v.k = e, v a carried value
  struct MergeMapLiteral { V var; Entries entries; };                   // 2: n += {..}
  struct MergeNodeExpr { V var; X value; };                             // 3: n += e
  struct ReplaceMapLiteral { V var; Entries entries; };                 // 4: n = {..}
  struct ReplaceNodeExpr { V var; X value; };                           // 5: n = e
  struct SetLabels { V var; std::vector<std::string> labels; };         // 6: SET n:A
  struct RemoveLabels { V var; std::vector<std::string> labels; };      // 7: REMOVE n:A
  struct SetRelProperty { V var; std::string key; X value; };           // 8: r.k = e
  struct MergeRelMapLiteral { V var; Entries entries; };                // 9: r += {..}
  struct MergeRelExpr { V var; X value; };                              // 10: r += e
  struct ReplaceRelMapLiteral { V var; Entries entries; };              // 11: r = {..}
  struct ReplaceRelExpr { V var; X value; };                            // 12: r = e
  // 13: SET v:A, REMOVE v:A, SET v += .., SET v = .. with v a carried value
  // (an UNWIND or WITH alias) that holds a node or relationship, known only
  // when the statement runs. A map is its literal entries or `value`.
  struct ValueTarget {
    enum class Op : std::uint8_t { SetLabels, RemoveLabels, MergeMap, ReplaceMap };
    std::string var;
    Op op = Op::SetLabels;
    std::vector<std::string> labels;
    Entries entries;
    std::optional<X> value;
  };

  using Variant = std::variant<SetProperty, SetPropertyRowSource, MergeMapLiteral, MergeNodeExpr, ReplaceMapLiteral,
                               ReplaceNodeExpr, SetLabels, RemoveLabels, SetRelProperty, MergeRelMapLiteral,
                               MergeRelExpr, ReplaceRelMapLiteral, ReplaceRelExpr, ValueTarget>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, SetItemT>, int> = 0>
  SetItemT(A&& a) : v(std::forward<A>(a)) {}

  std::size_t kind() const { return v.index(); }
  template <class A> bool is() const { return std::holds_alternative<A>(v); }
  template <class A> const A* as() const { return std::get_if<A>(&v); }
};

// Calls f on every value expression of an item (its value, its map entries).
template <class V, class X, class F>
void for_each_set_item_value(const SetItemT<V, X>& item, F&& f) {
  std::visit(
      [&](const auto& x) {
        if constexpr (requires { x.value.has_value(); }) {
          if (x.value) f(*x.value);
        } else if constexpr (requires { x.value; }) {
          f(x.value);
        }
        if constexpr (requires { x.entries; })
          for (const auto& [k, v] : x.entries) f(v);
      },
      item.v);
}

using SymSetItem = SetItemT<std::string, ir::SymExpr>;
using SetItem = SetItemT<ir::Slot, ir::ResExpr>;

// One target of DELETE / DETACH DELETE.
struct DeleteTarget {
  struct Node { ir::Slot var; };
  struct Relationship { ir::Slot var; };
  struct Path { ir::Slot var; };
  struct Expr { ir::ResExpr expr; };  // a value holding a node, relationship or path

  using Variant = std::variant<Node, Relationship, Path, Expr>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, DeleteTarget>, int> = 0>
  DeleteTarget(A&& a) : v(std::forward<A>(a)) {}

  template <class A> const A* as() const { return std::get_if<A>(&v); }
};

}  // namespace dalq::lower
