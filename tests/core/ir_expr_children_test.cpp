// The one child walk over IR expressions: every kind's children are visited
// in order, and rebuilding keeps the node while replacing its children.
#include <gtest/gtest.h>

#include <variant>

#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/ir_text.h"

namespace dalq {
namespace {

// Builds one sample of every IR expression kind and uses the samples to check the walk and rebuild
// functions. Child leaves are integers numbered in creation order, so a child that is skipped,
// repeated or out of order shows as a wrong number. The template lets the same list be built with
// symbolic variables or with slots, which the conversion test relies on. The list must follow the
// order of the expression variant, because the tests use a kind number as a list position. A new
// kind therefore needs its sample at the matching place.
template <class V>
struct Kinds {
  using E = ir::IRExprT<V>;
  using A = ir::TemporalCtorArgs<V>;
  // Put into the samples that carry a variable; set by the brace initialiser where a test creates
  // the struct.
  V var;
  // The number for the next leaf, and so also the count of leaves handed out so far.
  int next = 0;
  // A fresh integer leaf each call, so that order is visible.
  E c() { return E{typename E::Const{IntV{next++}}}; }
  // Uses up one number, just like c(), but boxed for fields that hold a child by pointer.
  ir::Box<E> b() { return ir::Box<E>(c()); }

  std::vector<E> all() {
    using G = ir::Graph<V>;
    std::vector<E> out;
    // This leaf takes number 0 and is a sample itself, so the numbers of real children start at 1.
    out.push_back(c());
    out.push_back(E{typename E::PropertyConst{PropertyValue{}}});
    out.push_back(E{typename E::Var{var}});
    out.push_back(E{typename E::RowField{"r", "f"}});
    out.push_back(E{typename E::Graph{G{typename G::Prop{ir::GraphVarKind::Node, var, "k"}}}});
    out.push_back(E{typename E::RuntimeNodeRef{var}});
    out.push_back(E{typename E::RuntimeEdgeRef{var}});
    out.push_back(E{typename E::RuntimePathRef{var}});
    out.push_back(E{typename E::RuntimeNan{}});
    // Braces matter here: a braced list evaluates its items from left to right, while function
    // call arguments have no fixed order. The left operand gets 1 and the right one 2.
    out.push_back(E{typename E::Binary{ir::IRBinOp::Add, b(), b()}});
    out.push_back(E{typename E::List{{c(), c()}}});
    // Only the values are children; the keys are plain strings and take no number.
    out.push_back(E{typename E::Map{{{"a", c()}, {"b", c()}}}});
    // The two boxed arguments come before the entry in the map, giving 7, 8 and 9.
    out.push_back(E{typename E::TemporalConstructor{
        {ir::TemporalCtorKind::Date, A{typename A::Truncate{b(), b(), {{"day", c()}}}}}}});
    out.push_back(E{typename E::ListComprehension{"x", b(), b(), b()}});
    out.push_back(E{typename E::ListAccess{b(), b()}});
    // The absent start bound must be skipped without a visit: the children are just the list, 15,
    // and the end, 16.
    out.push_back(E{typename E::ListSlice{b(), std::nullopt, b()}});
    out.push_back(E{typename E::DynamicPropertyAccess{b(), "k"}});
    out.push_back(E{typename E::DynamicPropertyAccessExpr{b(), b()}});
    out.push_back(E{typename E::IfNull{b(), b()}});
    {
      // The visit order is test, arms, else. The arms can only be added after the Case exists, so
      // test, when and then are made beforehand as 22, 23 and 24, and the else branch, built last,
      // gets 25.
      auto test = b();
      auto when = c();
      auto then = c();
      typename E::Case cs{std::move(test), {}, b()};
      cs.arms.emplace_back(std::move(when), std::move(then));
      out.push_back(E{std::move(cs)});
    }
    out.push_back(E{typename E::IsNull{b()}});
    out.push_back(E{typename E::IsNotNull{b()}});
    out.push_back(E{typename E::Range{b(), b(), b()}});
    out.push_back(E{typename E::Size{b()}});
    {
      // The pattern carries a variable through its correlation but contains no child expression,
      // so no number is used.
      ir::IRExistsPatternT<V> p;
      p.elements.push_back(typename ir::IRPatternElemT<V>::Node{
          std::string("a"), ir::IRPatternCorrelationT<V>{"a", ir::GraphVarKind::Node, var}, {}, {}});
      out.push_back(E{typename E::PatternCount{ir::Box<ir::IRExistsPatternT<V>>(std::move(p))}});
    }
    out.push_back(E{typename E::Ceil{b()}});
    out.push_back(E{typename E::Round{b(), b()}});
    out.push_back(E{typename E::ToInteger{b()}});
    out.push_back(E{typename E::ToFloat{b()}});
    out.push_back(E{typename E::ToBoolean{b()}});
    out.push_back(E{typename E::ToString{b()}});
    out.push_back(E{typename E::Lower{b()}});
    out.push_back(E{typename E::Trim{b()}});
    out.push_back(E{typename E::Labels{b()}});
    out.push_back(E{typename E::Keys{b()}});
    out.push_back(E{typename E::Type{b()}});
    out.push_back(E{typename E::PathNodes{b()}});
    out.push_back(E{typename E::PathRels{b()}});
    out.push_back(E{typename E::Rand{}});
    out.push_back(E{typename E::Abs{b()}});
    out.push_back(E{typename E::Sqrt{b()}});
    out.push_back(E{typename E::VectorSimilarityCosine{b(), b()}});
    out.push_back(E{typename E::Head{b()}});
    out.push_back(E{typename E::Last{b()}});
    out.push_back(E{typename E::Reverse{b()}});
    out.push_back(E{typename E::All{b()}});
    out.push_back(E{typename E::Any{b()}});
    out.push_back(E{typename E::Single{b()}});
    out.push_back(E{typename E::Split{b(), b()}});
    out.push_back(E{typename E::Substring{b(), b(), b()}});
    out.push_back(E{typename E::Call{ir::ScalarFn::Replace, {c(), c(), c()}}});
    {
      // The projection names the pattern's own elements: no child.
      ir::IRExistsPatternT<V> p;
      p.elements.push_back(typename ir::IRPatternElemT<V>::Node{
          std::string("a"), ir::IRPatternCorrelationT<V>{"a", ir::GraphVarKind::Node, var}, {}, {}});
      // The projection is a SymExpr for either choice of V, so it keeps its form when the variable
      // type changes.
      out.push_back(E{typename E::PatternComprehension{ir::Box<ir::IRExistsPatternT<V>>(std::move(p)),
                                                       ir::Box<ir::SymExpr>(ir::SymExpr{ir::SymExpr::Var{"b"}})}});
    }
    return out;
  }
};

// Only for integer constants: as() gives a null pointer for another kind, and std::get throws for
// another value type.
int64_t const_value(const ir::SymExpr& e) { return std::get<IntV>(e.as<ir::SymExpr::Const>()->value).value; }

TEST(IrExprChildren, EveryKindVisitsItsChildrenInOrder) {
  Kinds<ir::SymVar> k{"n"};
  const auto all = k.all();
  // Fails when a kind is added to the variant without a sample here; stopping at once avoids
  // misleading failures in the loop.
  ASSERT_EQ(all.size(), std::variant_size_v<ir::SymExpr::Variant>);
  int expected = 1;  // the first Const is a kind of its own, not a child
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind(), i);
    // The counter runs on across all samples: Binary must yield 1 and 2, then List 3 and 4. One
    // missed child puts every later comparison out of step.
    ir::for_each_expr_child(all[i], [&](const ir::SymExpr& c) { EXPECT_EQ(const_value(c), expected++) << i; });
  }
  // Comparing with the number of leaves handed out also catches children missed at the very end of
  // the list. It holds because all() was called just once on k.
  EXPECT_EQ(expected, k.next);
}

TEST(IrExprChildren, MapRebuildsEveryKind) {
  Kinds<ir::SymVar> k{"n"};
  for (const auto& e : k.all()) {
    // Identity keeps the tree; a child rewrite reaches every child and nothing else.
    EXPECT_EQ(ir::to_text(ir::map_expr_children(e, [](const ir::SymExpr& c) { return c; })), ir::to_text(e));
    // The function is applied to the children and not to the node itself, so Binary with 1 and 2
    // becomes Binary with 1001 and 1002, while the first Const stays 0.
    ir::SymExpr bumped = ir::map_expr_children(e, [](const ir::SymExpr& c) {
      return ir::SymExpr{ir::SymExpr::Const{IntV{const_value(c) + 1000}}};
    });
    EXPECT_EQ(bumped.kind(), e.kind());
    // before holds the expected values, already raised by 1000. Comparing whole vectors checks
    // order and number as well; kinds without children give two empty ones.
    std::vector<int64_t> before, after;
    ir::for_each_expr_child(e, [&](const ir::SymExpr& c) { before.push_back(const_value(c) + 1000); });
    ir::for_each_expr_child(bumped, [&](const ir::SymExpr& c) { after.push_back(const_value(c)); });
    EXPECT_EQ(after, before) << ir::to_text(e);
  }
}

TEST(IrExprChildren, MapChangesTheVariableForm) {
  // Slots to names: the kinds that carry a variable go to the leaf function,
  // everything else is rebuilt around the mapped children.
  Kinds<ir::Slot> res{7};
  // Both generators start counting at 0, so matching samples hold the same integers and their
  // texts can be compared directly.
  Kinds<ir::SymVar> sym{"v7"};
  const auto from = res.all();
  const auto want = sym.all();
  // A std::function, because the lambda has to call itself by name: it is passed on as the mapping
  // for children, while the second function handles nodes with a variable.
  std::function<ir::SymExpr(const ir::ResExpr&)> conv = [&](const ir::ResExpr& e) -> ir::SymExpr {
    return ir::map_expr_children<ir::SymVar>(e, conv, [&](const ir::ResExpr& x) -> ir::SymExpr {
      // Confirms that the leaf function is called only for kinds reported as carrying a variable.
      EXPECT_TRUE(ir::expr_kind_carries_var(x));
      // The leaf of the same position in the symbolic list.
      return want[x.kind()];
    });
  };
  for (size_t i = 0; i < from.size(); ++i) EXPECT_EQ(ir::to_text(conv(from[i])), ir::to_text(want[i])) << i;
}

TEST(IrExprChildren, MutableWalkEditsInPlace) {
  using E = ir::SymExpr;
  // The variable a occurs at two depths, so a walk that stopped at the direct children of the list
  // would leave the inner names unchanged.
  E e{E::List{{E{E::Var{"a"}}, E{E::IfNull{ir::Box<E>(E{E::Var{"a"}}), ir::Box<E>(E{E::Var{"b"}})}}}}};
  std::function<void(E&)> rename = [&](E& x) {
    // as() points into the node itself, so the tree is changed without a rebuild. Appending,
    // rather than assigning, would reveal a second visit as a22.
    if (auto* v = x.as<E::Var>()) v->var += "2";
    // The walk covers direct children only; passing rename itself is what carries it down to
    // deeper levels.
    ir::for_each_expr_child(x, rename);
  };
  rename(e);
  EXPECT_EQ(ir::to_text(e), ir::to_text(E{E::List{{E{E::Var{"a2"}}, E{E::IfNull{ir::Box<E>(E{E::Var{"a2"}}),
                                                                             ir::Box<E>(E{E::Var{"b2"}})}}}}}));
}

}  // namespace
}  // namespace dalq
