// Write expressions evaluated by the database: each case is written as a
// property by a CREATE over one binding row and read back decoded.
#include <gtest/gtest.h>

#include "stage4_support.h"

namespace stage4_write_expr_test {
namespace {

using namespace stage4_test;
using lower::CreateNode;
using lower::CreateNodeRef;
using lower::WriteOp;
using PL = PropertyList;

// The operands are moved into boxes because an expression node holds its children behind ir::Box.
E bin(ir::IRBinOp op, E a, E b) { return E::Binary{op, ir::Box<E>(std::move(a)), ir::Box<E>(std::move(b))}; }
// Builds any expression node whose only member is one boxed operand; the node type is named by the
// caller, as in un<E::Size>(...), and the result converts to E.
template <class Node>
E un(E a) {
  return Node{ir::Box<E>(std::move(a))};
}

// All cases become properties of one created node, so a single program evaluates them together.
// The index of a case gives its key, k0, k1 and so on, which ties the value read back to its
// expectation.
TEST(Stage4WriteExpressions, EvaluateAsTheQueryLanguageDefines) {
  struct Case {
    E expr;
    std::optional<PropertyValue> expected;
  };
  // Binding row: x = 2, s = 'b', l = ["u","v"] as a runtime list value.
  std::vector<Case> cases;
  // var(0), var(1) and var(2) are x, s and l, in the order of plan.value_names below; here 1 + 2
  // gives 3.
  cases.push_back({bin(ir::IRBinOp::Add, c_int(1), var(0)), int64_t{3}});
  cases.push_back({bin(ir::IRBinOp::Add, c_str("a"), var(1)), "ab"});
  cases.push_back({bin(ir::IRBinOp::Add, list({c_int(1)}), list({c_int(2), c_int(3)})),
                   PL{std::vector<std::optional<int64_t>>{1, 2, 3}}});
  cases.push_back({bin(ir::IRBinOp::Mod, c_int(7), var(0)), int64_t{1}});
  cases.push_back({bin(ir::IRBinOp::Eq, var(0), c_int(2)), true});
  // With x = 2 the left side holds and the right side does not, so the result is a real false and
  // not a missing value.
  cases.push_back({bin(ir::IRBinOp::And, bin(ir::IRBinOp::Gt, var(0), c_int(1)), bin(ir::IRBinOp::Lt, var(0), c_int(1))),
                   false});
  cases.push_back({bin(ir::IRBinOp::In, c_str("v"), var(2)), true});
  cases.push_back({bin(ir::IRBinOp::StartsWith, c_str("bar"), var(1)), true});
  // The first branch that holds wins: 2 > 5 fails, 2 > 1 holds, so the result is "mid".
  cases.push_back({E::Case{std::nullopt,
                           {{bin(ir::IRBinOp::Gt, var(0), c_int(5)), c_str("big")},
                            {bin(ir::IRBinOp::Gt, var(0), c_int(1)), c_str("mid")}},
                           ir::Box<E>(c_str("small"))},
                   "mid"});
  cases.push_back({E::Case{ir::Box<E>(var(0)), {{c_int(2), c_str("two")}}, ir::Box<E>(c_str("other"))}, "two"});
  cases.push_back({un<E::IsNull>(var(1)), false});
  cases.push_back({un<E::IsNotNull>(var(1)), true});
  cases.push_back({E::IfNull{ir::Box<E>(c_null()), ir::Box<E>(c_int(5))}, int64_t{5}});
  cases.push_back({un<E::Size>(list({c_int(1), c_int(2), c_int(3)})), int64_t{3}});
  cases.push_back({un<E::Size>(var(2)), int64_t{2}});
  // Size counts characters and not bytes: the é takes two bytes in UTF-8, yet the answer is 5.
  cases.push_back({un<E::Size>(c_str("héllo")), int64_t{5}});
  // A negative index counts from the end, so -1 picks 30.
  cases.push_back({E::ListAccess{ir::Box<E>(list({c_int(10), c_int(20), c_int(30)})), ir::Box<E>(c_int(-1))},
                   int64_t{30}});
  cases.push_back({E::ListAccess{ir::Box<E>(var(2)), ir::Box<E>(c_int(0))}, "u"});
  // Index 7 lies past the end of the two-item list and gives null; nullopt is what node_value
  // returns when it finds no property row.
  cases.push_back({E::ListAccess{ir::Box<E>(var(2)), ir::Box<E>(c_int(7))}, std::nullopt});
  cases.push_back({un<E::Head>(list({c_int(5), c_int(6)})), int64_t{5}});
  cases.push_back({un<E::Last>(var(2)), "v"});
  cases.push_back({un<E::Reverse>(list({c_int(1), c_int(2)})), PL{std::vector<std::optional<int64_t>>{2, 1}}});
  cases.push_back({E::Split{ir::Box<E>(c_str("a,b")), ir::Box<E>(c_str(","))},
                   PL{std::vector<std::optional<std::string>>{"a", "b"}}});
  cases.push_back({un<E::Ceil>(c_float(2.1)), int64_t{3}});
  // Ceil rounds upwards, not away from zero, so -2.5 gives -2.
  cases.push_back({un<E::Ceil>(c_float(-2.5)), int64_t{-2}});
  cases.push_back({un<E::Abs>(c_int(-3)), int64_t{3}});
  cases.push_back({un<E::Lower>(c_str("AbC")), "abc"});
  cases.push_back({un<E::Trim>(c_str("  x ")), "x"});
  cases.push_back({un<E::ToString>(var(0)), "2"});
  cases.push_back({un<E::ToInteger>(c_str("42")), int64_t{42}});
  // The start is zero-based and the third argument is a length: from index 1, three characters of
  // "hello" are "ell".
  cases.push_back({E::Substring{ir::Box<E>(c_str("hello")), ir::Box<E>(c_int(1)), ir::Box<E>(c_int(3))}, "ell"});
  cases.push_back({E::TemporalConstructor{ir::IRTemporalConstructorT<ir::Slot>{
                       ir::TemporalCtorKind::Date,
                       ir::TemporalCtorArgs<ir::Slot>(ir::TemporalCtorArgs<ir::Slot>::Single{ir::Box<E>(c_str("2020-01-02"))})}},
                   DateValue{2020, 1, 2}});
  cases.push_back({E::PropertyConst{PropertyValue(DateValue{2021, 3, 4})}, DateValue{2021, 3, 4}});

  Stage4Db t;
  std::vector<std::string> keys;
  lower::ExprProps props;
  for (size_t i = 0; i < cases.size(); ++i) {
    keys.push_back("k" + std::to_string(i));
    props.emplace_back(keys.back(), cases[i].expr);
  }
  // Must come first, since it creates the context that emit dereferences and the key ids the
  // properties are stored under.
  t.resolve(keys, {}, {});
  // n__id is NULL because the node does not exist before the CREATE. The list is one prefix byte
  // followed by JSON text, cast back to a blob because || yields text.
  t.make_binds({{"n__id", 1, SqlType::Integer}, {"x", 1, SqlType::Blob}, {"s", 1, SqlType::Blob},
                {"l", 1, SqlType::Blob}},
               {"NULL, 2, 'b', CAST(X'03' || CAST('[\"u\",\"v\"]' AS BLOB) AS BLOB)"});
  t.plan.node_names = {"n"};
  t.plan.value_names = {"x", "s", "l"};
  t.plan.writes.push_back(WriteOp::Create{{CreateNode{CreateNodeRef::Named{"n"}, {}, {}, props, "n"}}, {}});
  uint64_t counter = 1;
  // Passing false takes the path with explicit deltas, so the last check of this test also covers
  // the statistics those writes emit.
  auto steps = t.emit(false, counter);
  ASSERT_TRUE(steps.ok()) << steps.error().debug();
  auto err = t.run(*steps);
  ASSERT_FALSE(err) << *err;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    // The database starts without nodes, so the one created node has id 1.
    auto got = t.node_value(1, keys[i]);
    // Stops the test when only one side has a value, so the dereference below is reached only with
    // both present.
    ASSERT_EQ(got.has_value(), cases[i].expected.has_value());
    if (cases[i].expected) {
      EXPECT_TRUE(*got == *cases[i].expected);
    }
  }
  EXPECT_EQ(t.stats(), t.recount());
}

// The binds-only form can read nothing but binding columns, so it must refuse a property read; the
// row-aware form adds joins for it. The SQL is only generated here and never run, so no node needs
// to exist.
TEST(Stage4WriteExpressions, GraphAccessorsNeedTheRowAwareForm) {
  Stage4Db t;
  t.resolve({"name"}, {}, {});
  t.make_binds({{"a__id", 0, SqlType::Integer}}, {"1"});
  t.plan.node_names = {"a"};
  const Stage4ExprEnv env = stage4_expr_env(*t.ctx, t.binds, t.plan);
  const E read = node_prop(0, "name");

  auto plain = stage4_write_expr_sql(read, env);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message,
            "unsupported Stage4 shape: MERGE/SET binds-only lowering does not support graph expressions; use "
            "row-aware lowering");

  // The counter is passed by reference and supplies the alias numbers; two reads of the same
  // property move it from 0 to 2.
  uint64_t aliases = 0;
  auto rows = stage4_write_expr_sql_rows(bin(ir::IRBinOp::Add, read, read), env, aliases);
  ASSERT_TRUE(rows.ok()) << rows.error().debug();
  EXPECT_EQ(rows->joins.size(), 2u);  // one join per read, each under its own alias
  EXPECT_EQ(aliases, 2u);
  // The accessor sits inside a CASE branch, so the search has to descend into nested expressions.
  EXPECT_TRUE(expr_has_graph_accessor(E::Case{std::nullopt, {{c_int(1), read}}, ir::Box<E>(c_null())}));
  EXPECT_FALSE(expr_has_graph_accessor(list({c_int(1), var(0)})));
}

}  // namespace
}  // namespace stage4_write_expr_test
