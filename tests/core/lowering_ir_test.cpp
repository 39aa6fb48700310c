// IR values, their structural text, filter normal forms, slot renumbering and
// constant folding, over IR and analysed trees built by hand.
#include <gtest/gtest.h>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/debug_text.h"
#include "core/engine/ir/filter_dnf.h"
#include "core/engine/ir/ir_text.h"
#include "core/engine/ir/prim.h"
#include "core/engine/ir/slot_reindex.h"

namespace dalq::ir {
namespace lowering_ir_test {
namespace {

// rhs is nullopt for operators that take one operand, such as IsNull.
ResFilter pred(ResOperand lhs, PropOp op, std::optional<ResOperand> rhs) {
  return ResFilter{ResFilter::Pred{ResPredicate{std::move(lhs), op, std::move(rhs)}}};
}
ResOperand node_prop(Slot v, std::string key) { return ResOperand::Prop{GraphVarKind::Node, v, std::move(key)}; }
ResOperand cint(int64_t i) { return ResOperand::Const{prim_int(i)}; }
// A label test is an equality between a label operand and a boolean. Passing false therefore
// states that the label is absent without needing a Not node.
ResFilter label(Slot v, std::string l, bool value = true) {
  return pred(ResOperand::Label{v, std::move(l)}, PropOp::Eq, ResOperand{ResOperand::Const{prim_bool(value)}});
}
// A named predicate x = 1 on slot 0, so normal forms read as letters.
ResFilter letter(const std::string& key) { return pred(node_prop(0, key), PropOp::Eq, cint(1)); }
// These two wrap their children as given, with no flattening, and accept an empty list, which the
// normal-form tests rely on.
ResFilter and_(std::vector<ResFilter> xs) { return ResFilter{ResFilter::And{std::move(xs)}}; }
ResFilter or_(std::vector<ResFilter> xs) { return ResFilter{ResFilter::Or{std::move(xs)}}; }

// Prints each conjunction as its run of property keys and separates conjunctions by spaces, so
// {A,C} and {A,D} read "AC AD". Only property predicates can be shown, because any other left
// operand makes std::get throw.
std::string dnf_keys(const Dnf<Slot>& d) {
  std::string out;
  for (const auto& conj : d) {
    if (!out.empty()) out += ' ';
    for (const auto& p : conj) out += std::get<ResOperand::Prop>(p.lhs.v).key;
    // An empty conjunction is always true and prints as T, which keeps it apart from a DNF with no
    // conjunctions, printed as an empty string.
    if (conj.empty()) out += "T";
  }
  return out;
}

TEST(LoweringIrText, SymbolicAndResolvedForms) {
  SymExpr sym = SymExpr::Binary{IRBinOp::Add, SymExpr{SymExpr::Const{prim_int(1)}}, SymExpr{SymExpr::Var{"x"}}};
  EXPECT_EQ(to_text(sym), "Binary(Add, Const(IntV(1)), Var(\"x\"))");
  // A resolved variable is a slot number and prints bare, where the symbolic one above prints as a
  // quoted name.
  EXPECT_EQ(to_text(ResExpr{ResExpr::Var{3}}), "Var(3)");
  EXPECT_EQ(to_text(ResExpr{ResExpr::RowField{"row", "f"}}), "RowField { alias: \"row\", field: \"f\" }");
  // Row fields are addressed by name in both forms, so their text is the same before and after
  // resolution.
  EXPECT_EQ(to_text(SymExpr{SymExpr::RowField{"row", "f"}}), "RowField { alias: \"row\", field: \"f\" }");

  ResFilter f = pred(node_prop(0, "age"), PropOp::Gt, cint(30));
  EXPECT_EQ(to_text(f),
            "Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"age\" }, op: Gt, rhs: "
            "Some(Const(IntV(30))) })");
  ResFilter isnull = pred(node_prop(1, "x"), PropOp::IsNull, std::nullopt);
  EXPECT_EQ(to_text(isnull), "Pred(IRPredicateT { lhs: Prop { kind: Node, var: 1, key: \"x\" }, op: IsNull, rhs: None })");

  SymExpr g = SymExpr::Graph{Graph<SymVar>::Prop{GraphVarKind::Edge, "r", "w"}};
  EXPECT_EQ(to_text(g), "Graph(Prop { kind: Edge, var: \"r\", key: \"w\" })");
  EXPECT_EQ(to_text(SymExpr{SymExpr::RuntimeNan{}}), "RuntimeNan");
  EXPECT_EQ(to_text(RangeSpec{1, std::nullopt}), "RangeSpec { min: Some(1), max: None }");
  EXPECT_EQ(to_text(FilterPlacement{FilterPlacement::OptionalWhere{2}}), "OptionalWhere(2)");
}

TEST(LoweringIrText, TextsAndFloats) {
  EXPECT_EQ(quoted_text("a\"b\\c\td\re\nf\x01g"), "\"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\"");
  // Whole floats keep a trailing .0, so their text cannot be mistaken for an integer.
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(0.5), "0.5");
  EXPECT_EQ(float_text(-2.5), "-2.5");
  EXPECT_EQ(to_text(prim_float(3.0)), "FloatV(3.0)");
  EXPECT_EQ(to_text(PrimV{IntListV{{1, 2}}}), "IntListV([1, 2])");
  EXPECT_EQ(to_text(PrimV{StringV{"x"}}), "StringV(\"x\")");
  EXPECT_EQ(to_text(prim_null()), "NullV");
}

TEST(LoweringIr, CopiesAreDeep) {
  SymExpr a = SymExpr::Binary{IRBinOp::Add, SymExpr{SymExpr::Var{"x"}}, SymExpr{SymExpr::Var{"y"}}};
  SymExpr b = a;
  // Changes a node inside the boxed left operand of the copy. If copying shared the box instead of
  // its contents, the original would show z as well.
  std::get<SymExpr::Var>(std::get<SymExpr::Binary>(b.v).lhs->v).var = "z";
  EXPECT_EQ(to_text(a), "Binary(Add, Var(\"x\"), Var(\"y\"))");
  EXPECT_EQ(to_text(b), "Binary(Add, Var(\"z\"), Var(\"y\"))");
}

TEST(LoweringDnf, NormalForms) {
  // AND over ORs expands to a cross product with the leftmost factor changing slowest: (A or B)
  // and (C or D) gives AC, AD, BC, BD.
  auto d = to_dnf(and_({or_({letter("A"), letter("B")}), or_({letter("C"), letter("D")})}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(dnf_keys(*d), "AC AD BC BD");

  // AND of nothing is true, expressed as one conjunction without predicates.
  auto always = to_dnf(and_({}));
  ASSERT_TRUE(always.ok());
  EXPECT_EQ(always->size(), 1u);
  EXPECT_TRUE((*always)[0].empty());

  // OR of nothing is false, expressed as no conjunctions at all. Confusing this with the case
  // above would turn a filter that rejects everything into one that accepts everything.
  auto never = to_dnf(or_({}));
  ASSERT_TRUE(never.ok());
  EXPECT_TRUE(never->empty());

  auto one = to_dnf(letter("A"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(dnf_keys(*one), "A");

  // Children are not reordered or de-duplicated.
  auto dup = to_dnf(and_({letter("B"), or_({letter("A"), letter("A")})}));
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dnf_keys(*dup), "BA BA");
}

TEST(LoweringDnf, NotAndExistentialAreRefused) {
  ResFilter neg{ResFilter::Not{letter("A")}};
  EXPECT_FALSE(is_dnf_safe(neg));
  // The NOT sits one level down, so both the check and the conversion have to look through the
  // children and not just at the root.
  auto r = to_dnf(and_({letter("B"), neg}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Internal error: to_dnf: NOT filter encountered; caller must avoid DNF on formulas with NOT");

  ResFilter ex{ResFilter::ExistsPattern{IRExistsPatternT<Slot>{}}};
  // The existential is two levels deep here, under an OR within an AND.
  EXPECT_FALSE(is_dnf_safe(and_({letter("A"), or_({ex})})));
  EXPECT_FALSE(to_dnf(ex).ok());
  EXPECT_TRUE(is_dnf_safe(and_({letter("A"), or_({letter("B")})})));
}

TEST(LoweringDnf, ExpansionIsBounded) {
  // 30 ANDed two-way ORs would expand to 2^30 conjunctions.
  std::vector<ResFilter> ors;
  for (int i = 0; i < 30; ++i) ors.push_back(or_({letter("A"), letter("B")}));
  ResFilter big = and_(std::move(ors));
  // The size is checked as a number, and the formula must be refused before its conjunctions are
  // built.
  EXPECT_GT(dnf_size(big), kMaxDnfConjunctions);
  EXPECT_FALSE(is_dnf_safe(big));
  auto r = to_dnf(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, EngineError::Kind::InvalidQuery);
  // With no normal form to inspect, the label search answers that it has no candidates to offer
  // instead of failing.
  EXPECT_FALSE(dnf_branches(0, big).has_value());

  // Right at the bound it still normalises.
  std::vector<ResFilter> eight;
  // Eight two-way ORs expand to 2^8 = 256 conjunctions, exactly the limit, so the bound is
  // inclusive.
  for (int i = 0; i < 8; ++i) eight.push_back(or_({letter("A"), letter("B")}));
  ResFilter edge = and_(std::move(eight));
  EXPECT_EQ(dnf_size(edge), kMaxDnfConjunctions);
  EXPECT_TRUE(is_dnf_safe(edge));
  auto e = to_dnf(edge);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), kMaxDnfConjunctions);

  // A long formula stays whole even when its normal form is small.
  std::vector<ResFilter> many;
  // The <= adds one predicate more than the limit; the pop_back below brings the list to exactly
  // the limit, where it is accepted.
  for (size_t i = 0; i <= kMaxDnfPredicates; ++i) many.push_back(letter("A"));
  EXPECT_EQ(dnf_size(or_(many)), kMaxDnfPredicates + 1);
  EXPECT_FALSE(is_dnf_safe(or_(many)));
  many.pop_back();
  EXPECT_TRUE(is_dnf_safe(or_(std::move(many))));
}

TEST(LoweringDnf, MergeKeepsTreeFlat) {
  auto text = [](const ResFilter& f) { return to_text(f); };
  // A child with the same connective is spliced in, so (a and b) merged with (c) becomes one
  // three-way AND in the original order.
  ResFilter abc = merge_filter_lists<Slot>(Connective::And, and_({letter("a"), letter("b")}), and_({letter("c")}));
  EXPECT_EQ(text(abc), text(and_({letter("a"), letter("b"), letter("c")})));

  // An OR under AND must stay a single child, since splicing it would change what the filter
  // means.
  ResFilter mixed = merge_filter_lists<Slot>(Connective::And, or_({letter("a"), letter("b")}), letter("c"));
  EXPECT_EQ(text(mixed), text(and_({or_({letter("a"), letter("b")}), letter("c")})));

  // With one side missing the other is returned as it is, not wrapped in an AND of one child.
  ResFilter only = merge_filter_lists<Slot>(Connective::And, std::nullopt, letter("c"));
  EXPECT_EQ(text(only), text(letter("c")));

  ResFilter two = merge_filter_lists<Slot>(Connective::Or, letter("a"), or_({letter("b"), letter("c")}));
  EXPECT_EQ(text(two), text(or_({letter("a"), letter("b"), letter("c")})));
}

TEST(LoweringDnf, LabelCandidates) {
  // Each of the three branches requires a label on slot 0: B, then A together with x, then A
  // again. The extra predicate x only narrows its branch, so the result is still {A, B}, sorted
  // and without the repeat.
  ResFilter f = or_({label(0, "B"), and_({label(0, "A"), letter("x")}), label(0, "A")});
  auto labels = dnf_branches(0, f);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(*labels, (std::vector<std::string>{"A", "B"}));

  // The branch x puts no label on the node, so the labels found elsewhere would not cover all
  // matches and no list is given.
  EXPECT_FALSE(dnf_branches(0, or_({label(0, "A"), letter("x")})).has_value());
  EXPECT_FALSE(dnf_branches(0, label(1, "A")).has_value());
  // A test for an absent label does not limit the node to a known set.
  EXPECT_FALSE(dnf_branches(0, label(0, "A", false)).has_value());
  // A filter with no branches also yields no list, as opposed to an empty one.
  EXPECT_FALSE(dnf_branches(0, or_({})).has_value());
}

TEST(LoweringReindex, RenumbersNodeSlots) {
  // The keys are old slots and the values new ones: 3 becomes 0 and 5 becomes 1.
  ReindexMap m{{3, 0}, {5, 1}};
  ResFilter f = and_({pred(node_prop(3, "age"), PropOp::Gt, cint(30)),
                      pred(node_prop(5, "name"), PropOp::Eq, ResOperand{ResOperand::Const{prim_string("x")}})});
  reindex_filter_vars(f, m);
  EXPECT_EQ(to_text(f), to_text(and_({pred(node_prop(0, "age"), PropOp::Gt, cint(30)),
                                      pred(node_prop(1, "name"), PropOp::Eq,
                                           ResOperand{ResOperand::Const{prim_string("x")}})})));

  // Slot 7 has no entry, and this overload leaves such slots as they are. The overload that also
  // takes a set treats a missing entry as an error.
  ResFilter outside = pred(node_prop(7, "a"), PropOp::Eq, cint(1));
  reindex_filter_vars(outside, m);
  EXPECT_EQ(to_text(outside), to_text(pred(node_prop(7, "a"), PropOp::Eq, cint(1))));
}

TEST(LoweringReindex, EveryOperandByItsOwnKind) {
  ReindexMap m{{3, 0}, {5, 1}};
  // A label operand names a node: renumbered.
  ResFilter lab = label(3, "A");
  reindex_filter_vars(lab, m);
  EXPECT_EQ(to_text(lab), to_text(label(0, "A")));

  // A relationship property carries a relationship slot: the node map does not apply.
  ResFilter rel = pred(ResOperand::Prop{GraphVarKind::Edge, 3, "w"}, PropOp::Eq, cint(1));
  // Node and relationship slots are numbered separately, so edge slot 3 has to survive although
  // the map has an entry for 3.
  reindex_filter_vars(rel, m);
  EXPECT_EQ(to_text(rel), to_text(pred(ResOperand::Prop{GraphVarKind::Edge, 3, "w"}, PropOp::Eq, cint(1))));

  // Node references inside an expression operand are renumbered, others stay.
  auto expr_operand = [](Slot node, Slot edge, Slot scalar) {
    ResExpr e = ResExpr::Binary{
        IRBinOp::Add,
        ResExpr{ResExpr::Graph{Graph<Slot>::Prop{GraphVarKind::Node, node, "a"}}},
        ResExpr{ResExpr::Binary{IRBinOp::Add, ResExpr{ResExpr::Graph{Graph<Slot>::EdgeId{edge}}},
                                ResExpr{ResExpr::Size{ResExpr{ResExpr::Var{scalar}}}}}}};
    return pred(ResOperand::Expr{std::move(e)}, PropOp::Gt, cint(0));
  };
  // The same number 5 is used for a node, a relationship and a scalar variable. Only the node
  // reference may turn into 1, which shows that the kind decides and not the number.
  ResFilter ex = expr_operand(5, 5, 5);
  reindex_filter_vars(ex, m);
  EXPECT_EQ(to_text(ex), to_text(expr_operand(1, 5, 5)));

  // Subquery correlations: node kind renumbered, relationship kind kept.
  IRExistsSubqueryT<Slot> sq;
  sq.correlations.push_back({"a", GraphVarKind::Node, 5});
  sq.correlations.push_back({"r", GraphVarKind::Edge, 5});
  ResFilter sub{ResFilter::ExistsSubquery{sq}};
  reindex_filter_vars(sub, m);
  // The filter holds its own copy of the subquery, so the renumbered slots are read from sub and
  // not from sq.
  const auto& cs = std::get<ResFilter::ExistsSubquery>(sub.v).subquery.correlations;
  EXPECT_EQ(cs[0].var, 1u);
  EXPECT_EQ(cs[1].var, 5u);
}

TEST(LoweringReindex, MembershipWithoutMapEntryIsAnError) {
  ResFilter f = pred(node_prop(4, "a"), PropOp::Eq, cint(1));
  // The set says slot 4 has to be renumbered, but the map only covers 3, so the call reports an
  // error instead of leaving a stale slot behind.
  auto st = reindex_filter_vars(f, std::set<Slot>{4}, ReindexMap{{3, 0}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "node var missing in reindex map (component must contain all node vars)");
}

TEST(LoweringReindex, CloneMapExtend) {
  // On a duplicate name the second map wins, so b moves from 1 to 7, while a and c are carried
  // over.
  NameSlotMap out = clone_map_extend({{"a", 0}, {"b", 1}}, {{"b", 7}, {"c", 2}});
  EXPECT_EQ(out, (NameSlotMap{{"a", 0}, {"b", 7}, {"c", 2}}));
}

// ---- constant folding ------------------------------------------------------

AnalyzedExpr lit(PrimV v) { return make_value(std::move(v)); }
AnalyzedExpr i(int64_t v) { return lit(prim_int(v)); }
AnalyzedExpr f(double v) { return lit(prim_float(v)); }
AnalyzedExpr s(const char* v) { return lit(prim_string(v)); }
AnalyzedExpr null() { return lit(prim_null()); }
// The right operand is optional in the tree, hence the extra wrapper; neg() below leaves it out.
AnalyzedExpr bin(ArithmeticOpKind k, AnalyzedExpr a, AnalyzedExpr b) {
  return ArithmeticE{ArithmeticOp{k, ExprBox(std::move(a)), OptExprBox(ExprBox(std::move(b)))}};
}
AnalyzedExpr neg(AnalyzedExpr a) { return ArithmeticE{ArithmeticOp{ArithmeticOpKind::Neg, ExprBox(std::move(a)), std::nullopt}}; }
constexpr auto Plus = ArithmeticOpKind::Plus, Minus = ArithmeticOpKind::Minus, Mul = ArithmeticOpKind::Mul,
               Div = ArithmeticOpKind::Div, Mod = ArithmeticOpKind::Mod, Pow = ArithmeticOpKind::Pow;
constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;

// No result prints as "not constant", which differs from NullV: a null is a value that folding did
// arrive at.
std::string folded(const AnalyzedExpr& e) {
  auto v = fold_constant_expr(e);
  return v ? to_text(*v) : "not constant";
}

TEST(LoweringFolding, Table) {
  struct Case {
    AnalyzedExpr e;
    const char* want;
  };
  // Integer division truncates toward zero, so -7 / 2 gives -3, and the remainder takes the sign
  // of the dividend, so -7 mod 3 gives -1. One float operand makes the result a float, and Pow
  // gives a float even for 2 and 3. The smallest integer divided by -1 does not fit and stays
  // unfolded, though its remainder is 0. Null takes precedence over other checks, so null / 0 is
  // null and not a refused division.
  const Case cases[] = {
      {bin(Plus, i(1), i(2)), "IntV(3)"},
      {bin(Plus, i(1), f(2.0)), "FloatV(3.0)"},
      {bin(Mul, f(0.5), i(4)), "FloatV(2.0)"},
      {bin(Mul, bin(Plus, i(1), i(2)), i(3)), "IntV(9)"},
      {bin(Div, i(7), i(2)), "IntV(3)"},
      {bin(Div, i(-7), i(2)), "IntV(-3)"},
      {bin(Div, f(7.0), i(2)), "FloatV(3.5)"},
      {bin(Div, i(1), i(0)), "not constant"},
      {bin(Div, f(1.0), i(0)), "not constant"},
      {bin(Div, f(1.0), f(-0.0)), "not constant"},
      {bin(Div, i(kMin), i(-1)), "not constant"},
      {bin(Mod, i(7), i(3)), "IntV(1)"},
      {bin(Mod, i(-7), i(3)), "IntV(-1)"},
      {bin(Mod, i(7), i(-3)), "IntV(1)"},
      {bin(Mod, i(7), i(0)), "not constant"},
      {bin(Mod, f(7.5), i(2)), "not constant"},
      {bin(Mod, i(kMin), i(-1)), "IntV(0)"},
      {bin(Pow, i(2), i(3)), "FloatV(8.0)"},
      {bin(Pow, i(2), f(0.5)), "FloatV(1.4142135623730951)"},
      // Integers fold exactly, beyond 2^53 too.
      {bin(Plus, i(9007199254740993), i(1)), "IntV(9007199254740994)"},
      {bin(Plus, i(9007199254740993), i(0)), "IntV(9007199254740993)"},
      {bin(Mul, i(3037000499), i(3037000499)), "IntV(9223372030926249001)"},
      // Overflow gives the float result, as at run time.
      {bin(Plus, i(kMax), i(1)), "FloatV(9223372036854775808.0)"},
      {bin(Minus, i(kMin), i(1)), "FloatV(-9223372036854775808.0)"},
      {bin(Mul, i(kMax), i(2)), "FloatV(18446744073709551616.0)"},
      {neg(bin(Minus, i(-9223372036854775807), i(1))), "IntV(-9223372036854775808)"},
      {neg(f(2.5)), "FloatV(-2.5)"},
      {neg(s("a")), "not constant"},
      {neg(null()), "NullV"},
      {bin(Plus, null(), i(1)), "NullV"},
      {bin(Plus, i(1), null()), "NullV"},
      {bin(Div, null(), i(0)), "NullV"},
      {bin(Mul, s("a"), null()), "NullV"},
      {bin(Plus, s("a"), s("b")), "not constant"},
      {bin(Mul, s("a"), i(2)), "not constant"},
      {bin(Plus, make_var("x"), i(1)), "not constant"},
      {s("text"), "StringV(\"text\")"},
      {lit(prim_bool(true)), "BoolV(true)"},
      {null(), "NullV"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.e), c.want) << analyzed_expr_text(c.e);
}

TEST(LoweringFolding, RangeBoundLiteral) {
  // A null pointer is valid input and counts as having no literal bound.
  EXPECT_FALSE(check_range_bound_literal(nullptr));
  AnalyzedExpr three = i(3);
  EXPECT_TRUE(check_range_bound_literal(&three));
  AnalyzedExpr param = ParameterE{"p"};
  // Capturing has to start before the call and ends with GetCapturedStderr below, which also
  // returns the text.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_range_bound_literal(&param));
  // A library writes nothing to the host's stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LoweringFolding, SaturatingConversion) {
  // This value is 2^63, one more than the largest int64_t. A plain cast of an out-of-range double
  // is undefined in C++, so the conversion has to clamp first.
  EXPECT_EQ(saturating_double_to_i64(9223372036854775808.0), kMax);
  EXPECT_EQ(saturating_double_to_i64(1e300), kMax);
  EXPECT_EQ(saturating_double_to_i64(-1e300), kMin);
  // -2^63 is exactly representable as a double and is itself the smallest int64_t.
  EXPECT_EQ(saturating_double_to_i64(-9223372036854775808.0), kMin);
  // In-range values are cut toward zero, giving -2 where rounding down would give -3.
  EXPECT_EQ(saturating_double_to_i64(-2.9), -2);
}

}  // namespace
}  // namespace lowering_ir_test
}  // namespace dalq::ir
