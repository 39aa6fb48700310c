// Walks over IR expressions and filters.
#include <gtest/gtest.h>

#include "core/backends/default/sql/expr_walkers.h"

namespace dalq {
namespace sqlgen_walkers_test {
namespace {

using SF = ir::SymFilter;
using RF = ir::ResFilter;
using SO = ir::SymOperand;
using E = ir::SymExpr;

// Builds a leaf filter. The right side is required here, so the IS NOT NULL predicate below passes
// a null constant.
SF pred(SO lhs, ir::PropOp op, SO rhs) { return SF{SF::Pred{ir::SymPredicate{std::move(lhs), op, std::move(rhs)}}}; }

TEST(SqlgenWalkers, DictionaryNames) {
  DictNameSets names;
  std::vector<SF> items;
  items.push_back(pred(SO{SO::Prop{ir::GraphVarKind::Node, "n", "name"}}, ir::PropOp::Eq, SO{SO::BindCol{"p"}}));
  items.push_back(pred(SO{SO::Label{"n", "Person"}}, ir::PropOp::Eq, SO{SO::Const{BoolV{true}}}));
  // Uses the key name a second time; the names are gathered in sets, so it is expected once.
  items.push_back(pred(SO{SO::Prop{ir::GraphVarKind::Node, "n", "name"}}, ir::PropOp::IsNotNull, SO{SO::Const{NullV{}}}));
  // (a)-[:KNOWS {since: 1}]->(b:Person)
  ir::IRExistsPatternT<ir::SymVar> pattern;
  pattern.elements.push_back(ir::IRPatternElemT<ir::SymVar>::Node{"a", std::nullopt, {}, {}});
  // The property map inside the pattern counts too: since joins the keys, and KNOWS goes to the
  // relationship types.
  pattern.elements.push_back(ir::IRPatternElemT<ir::SymVar>::Edge{
      std::nullopt, std::nullopt, ir::IRDirection::Right, {"KNOWS"}, std::nullopt, {{"since", IntV{1}}}});
  pattern.elements.push_back(ir::IRPatternElemT<ir::SymVar>::Node{"b", std::nullopt, {"Person"}, {}});
  items.push_back(SF{SF::ExistsPattern{ir::Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pattern))}});
  collect_filter_dict_names(SF{SF::And{std::move(items)}}, names);
  EXPECT_EQ(names.keys, (std::set<std::string>{"name", "since"}));
  EXPECT_EQ(names.labels, (std::set<std::string>{"Person"}));
  EXPECT_EQ(names.rel_types, (std::set<std::string>{"KNOWS"}));

  DictNameSets expr_names;
  // The walk has to go down through both sides of the sum. It takes the property k and the row
  // field f, but not the variable names m and row.
  const E dyn{E::DynamicPropertyAccess{ir::Box<E>(E{E::Var{"m"}}), "k"}};
  const E sum{E::Binary{ir::IRBinOp::Add, ir::Box<E>(dyn), ir::Box<E>(E{E::RowField{"row", "f"}})}};
  collect_expr_dict_names(sum, expr_names);
  EXPECT_EQ(expr_names.keys, (std::set<std::string>{"f", "k"}));
}

TEST(SqlgenWalkers, VariablesAndPaths) {
  const E list{E::List{{E{E::Var{"a"}}, E{E::Var{"zz"}}, E{E::Graph{ir::Graph<ir::SymVar>{ir::Graph<ir::SymVar>::PathLength{"p"}}}}}}};
  std::set<uint32_t> ids;
  // zz has no entry in the map and is skipped without an error, while p is found inside the path
  // accessor and adds 7.
  collect_expr_var_refs(list, {{"a", 1}, {"p", 7}}, ids);
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 7}));
  // PathLength names its path by variable, which does not count as a runtime path reference. The
  // RuntimePathRef below is found even though it sits inside Size.
  EXPECT_FALSE(expr_contains_runtime_path_ref(list));
  const E sized{E::Size{ir::Box<E>(E{E::RuntimePathRef{"p"}})}};
  EXPECT_TRUE(expr_contains_runtime_path_ref(sized));
}

TEST(SqlgenWalkers, OrAndNot) {
  auto leaf = [] {
    // IS NULL has no right operand, hence nullopt.
    return RF{RF::Pred{ir::ResPredicate{ir::ResOperand{ir::ResOperand::Const{IntV{1}}}, ir::PropOp::IsNull, std::nullopt}}};
  };
  // NOT (a OR b)
  const RF not_or{RF::Not{ir::Box<RF>(RF{RF::Or{{leaf(), leaf()}}})}};
  // The OR is found beneath the NOT, so the search does not stop at the outermost filter. The next
  // filter has an OR but no NOT, which shows the two searches are independent.
  EXPECT_TRUE(filter_contains_or(not_or));
  EXPECT_TRUE(filter_contains_not(not_or));
  // a AND (b OR c)
  const RF and_or{RF::And{{leaf(), RF{RF::Or{{leaf(), leaf()}}}}}};
  EXPECT_TRUE(filter_contains_or(and_or));
  EXPECT_FALSE(filter_contains_not(and_or));
  EXPECT_FALSE(filter_contains_or(leaf()));
}

}  // namespace
}  // namespace sqlgen_walkers_test
}  // namespace dalq
