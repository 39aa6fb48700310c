// WHERE and MATCH lowering over front-end trees: records, placement of
// filters, the global filter and the direct fallback.
#include <gtest/gtest.h>

#include "core/engine/ir/ir_text.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/match_lowering.h"
#include "core/engine/lower/resolution.h"
#include "core/engine/lower/where_lowering.h"
#include "lowering_test_support.h"

namespace dalq::lower {
namespace lowering_match_test {
namespace {

using lowering_test::parse_clauses;
using lowering_test::where_of;

std::string dir(ir::IRDirection d) { return ir::to_text(d); }

// The comma goes in only once the result is non-empty, so A and B give "A,B" and an empty list
// gives "". Elements keep their stored order, which lets the label tests see whether the lowering
// sorted them.
std::string join(const std::vector<std::string>& xs) {
  std::string s;
  for (const auto& x : xs) s += (s.empty() ? "" : ",") + x;
  return s;
}

// A compact text of the parts of a MATCH lowering the tests look at.
std::string describe(const MatchLowering& m) {
  std::string s;
  // Names are looked up by the record's own slot, not by its position in the list, so node_names
  // must have an entry for each slot that a node record carries.
  for (const auto& n : m.nodes) {
    s += "node " + std::to_string(n.slot) + " '" + m.node_names[n.slot] + "' [" + join(n.labels) + "]";
    // An absent filter adds nothing to the line. An expected string that ends right after the
    // label list therefore also asserts that no filter was placed on that node.
    if (n.filter) s += " " + ir::to_text(*n.filter);
    s += "\n";
  }
  for (const auto& r : m.rels) {
    // Endpoints print as left->right in pattern order, and the arrow is a separate word. For
    // (b)<-[:S]-(a) with a in slot 0 and b in slot 1 the text is "1->0 Left", not "0->1 Right".
    s += "rel " + std::to_string(r.index) + " '" + m.rel_names[r.index] + "' " + std::to_string(r.left) + "->" +
         std::to_string(r.right) + " " + dir(r.direction) + " g" + std::to_string(r.group) + " [" + join(r.types) + "]";
    if (r.filter) s += " " + ir::to_text(*r.filter);
    s += "\n";
  }
  for (const auto& g : m.segments) {
    s += "seg " + std::to_string(g.index) + " " + ir::to_text(g.range) + " " + std::to_string(g.left) + "->" +
         std::to_string(g.right) + "\n";
  }
  // The global filter comes last and has a line only when it is set, so an exact match on the text
  // also proves that no condition was left over for it.
  if (m.global_filter) s += "global " + ir::to_text(*m.global_filter) + "\n";
  return s;
}

// Shared fixture for the tests that lower a whole MATCH. GoogleTest builds a new fixture object
// for each test, so each one gets its own function catalogue and none can see changes another made
// to it.
struct MatchTest : ::testing::Test {
  std::unique_ptr<FunctionCatalogue> cat = build_function_catalogue();

  // Parses the query and lowers its first MATCH clause; other clauses are parsed but not lowered.
  // That is why a name from an earlier UNWIND has to be passed in values by hand: the lowering is
  // not told of it in any other way here.
  Result<MatchLowering, EngineError> lower(const std::string& text, std::vector<std::string> values = {}) {
    // The pattern and the WHERE pointer handed to the lowering refer into this list, so it has to
    // stay alive until the call returns.
    ClauseList cs = parse_clauses(text);
    for (const auto& c : cs) {
      if (const auto* m = std::get_if<Clause::Match>(&c.v))
        return lower_match_clause(*cat, m->pattern, m->where_ ? &*m->where_ : nullptr, values);
    }
    // The function returns a value, so a fatal ASSERT, which needs a void function, cannot be
    // used. ADD_FAILURE marks the test as failed and the error below still gives the caller
    // something to return.
    ADD_FAILURE() << "no MATCH in " << text;
    return make_err(EngineError::internal("no MATCH"));
  }
  // Folds success and failure into one string, so a single EXPECT_EQ can pin either the whole
  // lowering or the exact error message after "ERR ".
  std::string text(const std::string& q, std::vector<std::string> values = {}) {
    auto r = lower(q, std::move(values));
    if (!r.ok()) return "ERR " + r.error().message;
    return describe(*r);
  }
};

TEST_F(MatchTest, PersonOlderThanThirty) {
  // The condition reads only n, so it sits on node 0 and no global line follows. A single
  // condition is stored bare, without an And around it.
  EXPECT_EQ(text("MATCH (n:Person) WHERE n.age > 30 RETURN n.name ORDER BY n.name LIMIT 10"),
            "node 0 'n' [Person] Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"age\" }, op: Gt, rhs: "
            "Some(Const(IntV(30))) })\n");
}

TEST_F(MatchTest, SlotsDirectionsAndLabels) {
  // The second (a) reuses slot 0 instead of opening a slot 2, so the two relationships run 0->1
  // and 1->0. Relationships without a name still have an entry, with an empty string as the name.
  EXPECT_EQ(text("MATCH (a)-[:R]->(b)<-[:S]-(a) RETURN a"),
            "node 0 'a' []\nnode 1 'b' []\nrel 0 '' 0->1 Right g0 [R]\nrel 1 '' 1->0 Left g0 [S]\n");
  EXPECT_EQ(text("MATCH (:A:B:A) RETURN 1"), "node 0 '' [A,B]\n");
  // Variable-length hops become segments with their own numbering, and no rel lines appear. A
  // missing lower bound is read as 1: "*" gives 1 to no limit and "*..3" gives 1 to 3, while
  // "*2..5" keeps both of its bounds.
  EXPECT_EQ(text("MATCH (a)-[*]->(b)-[*2..5]-(c)<-[*..3]-(d) RETURN a"),
            "node 0 'a' []\nnode 1 'b' []\nnode 2 'c' []\nnode 3 'd' []\n"
            "seg 0 RangeSpec { min: Some(1), max: None } 0->1\n"
            "seg 1 RangeSpec { min: Some(2), max: Some(5) } 1->2\n"
            "seg 2 RangeSpec { min: Some(1), max: Some(3) } 2->3\n");
}

TEST_F(MatchTest, InlineProperties) {
  // Each map entry turns into an equality on the node, joined by And in written order. Constant
  // arithmetic is folded on the way, so 10 * 3 arrives as the integer 30.
  EXPECT_EQ(text("MATCH (n {name: 'x', age: 10 * 3}) RETURN n"),
            "node 0 'n' [] And([Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"name\" }, op: Eq, rhs: "
            "Some(Const(StringV(\"x\"))) }), Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"age\" }, op: "
            "Eq, rhs: Some(Const(IntV(30))) })])\n");
  // Since r is announced as a row value, r.id lowers to a RowField and the equality can stay on
  // the node. The operand is a plain RowField here, while the same kind of comparison written in a
  // WHERE has it wrapped in Expr.
  EXPECT_EQ(text("UNWIND [1] AS r MATCH (n {id: r.id}) RETURN n", {"r"}),
            "node 0 'n' [] Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"id\" }, op: Eq, rhs: "
            "Some(RowField { alias: \"r\", field: \"id\" }) })\n");
  // A property of another pattern variable is compared as in the WHERE.
  EXPECT_EQ(text("MATCH (m)-->(n {id: m.key}) RETURN n"),
            "node 0 'm' []\nnode 1 'n' []\nrel 0 '' 0->1 Right g0 []\nglobal Pred(IRPredicateT { lhs: Prop { kind: "
            "Node, var: 1, key: \"id\" }, op: Eq, rhs: Some(Prop { kind: Node, var: 0, key: \"key\" }) })\n");
}

TEST_F(MatchTest, InlinePropertyOfUnboundVariableIsAnError) {
  // It used to compare with node slot 0, a wrong but silent answer.
  EXPECT_EQ(text("MATCH (a), (n {id: v.x}) RETURN n"), "ERR undefined variable 'v'");
}

TEST_F(MatchTest, WherePlacement) {
  // The comparison needs both nodes at once, so neither node's own filter can hold it and it goes
  // to the global filter.
  EXPECT_EQ(text("MATCH (n)-->(m) WHERE n.a = m.a RETURN n"),
            "node 0 'n' []\nnode 1 'm' []\nrel 0 '' 0->1 Right g0 []\n"
            "global Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"a\" }, op: Eq, rhs: Some(Prop { kind: "
            "Node, var: 1, key: \"a\" }) })\n");
  // The conjunction is taken apart: the labels(n) membership test moves into the label list, and
  // what remains is a single predicate, so the And disappears.
  EXPECT_EQ(text("MATCH (n) WHERE 'A' IN labels(n) AND n.x = 1 RETURN n"),
            "node 0 'n' [A] Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"x\" }, op: Eq, rhs: "
            "Some(Const(IntV(1))) })\n");
  // Both branches of the OR read only n, so the whole disjunction can stay on that node. The 21
  // characters compared reach just past the opening of the Or, enough to show its place without
  // pinning the branches.
  EXPECT_EQ(text("MATCH (n) WHERE n.a = 1 OR n.b = 2 RETURN n").substr(0, 21), "node 0 'n' [] Or([Pre");
  // Relationship slots are counted apart from node slots. The filter's "kind: Edge, var: 0" means
  // relationship 0 and has nothing to do with node 0, so the kind must be read together with the
  // number.
  EXPECT_EQ(text("MATCH (n)-[r]->(m) WHERE r.w > 1 RETURN n"),
            "node 0 'n' []\nnode 1 'm' []\nrel 0 'r' 0->1 Right g0 [] Pred(IRPredicateT { lhs: Prop { kind: Edge, "
            "var: 0, key: \"w\" }, op: Gt, rhs: Some(Const(IntV(1))) })\n");
}

TEST_F(MatchTest, LabelTestsBecomeNodeLabels) {
  const std::string age_gt_3 =
      "Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"age\" }, op: Gt, rhs: Some(Const(IntV(3))) })";
  // The expected text is a std::string because one case appends age_gt_3 at run time; a const
  // char* could not own that result.
  struct Case {
    const char* query;
    std::string want;
  };
  // The last case pins a combined error: a label test on a relationship is refused by the direct
  // lowering and then by the fallback, and the message carries the first reason followed by the
  // second after "fallback failed:".
  const Case cases[] = {
      {"MATCH (n) WHERE n:Person RETURN n", "node 0 'n' [Person]\n"},
      // Joined with the pattern's own labels, sorted, without repeats.
      {"MATCH (n:B) WHERE n:C:A AND n:B AND n.age > 3 RETURN n", "node 0 'n' [A,B,C] " + age_gt_3 + "\n"},
      {"MATCH (n)-->(m) WHERE m:X AND n:Y RETURN n", "node 0 'n' [Y]\nnode 1 'm' [X]\nrel 0 '' 0->1 Right g0 []\n"},
      // Only labels every row needs move; alternatives and negations stay filters.
      {"MATCH (n) WHERE n:A OR n:B RETURN n",
       "node 0 'n' [] Or([Pred(IRPredicateT { lhs: Label { var: 0, label: \"A\" }, op: Eq, rhs: Some(Const(BoolV(true))) "
       "}), Pred(IRPredicateT { lhs: Label { var: 0, label: \"B\" }, op: Eq, rhs: Some(Const(BoolV(true))) })])\n"},
      {"MATCH (n) WHERE NOT n:A RETURN n",
       "node 0 'n' [] Not(Pred(IRPredicateT { lhs: Label { var: 0, label: \"A\" }, op: Eq, rhs: "
       "Some(Const(BoolV(true))) }))\n"},
      // A label test next to a condition only the WHERE builder can lower.
      {"MATCH (n), (m) WHERE n:Person AND n.name STARTS WITH m.prefix RETURN n",
       "node 0 'n' [Person]\nnode 1 'm' []\nglobal Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"name\" "
       "}, op: StartsWith, rhs: Some(Prop { kind: Node, var: 1, key: \"prefix\" }) })\n"},
      // A bare property is true or drops the row; it filters its node.
      {"MATCH (n) WHERE n.active AND n:P RETURN n",
       "node 0 'n' [P] Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"active\" }, op: Eq, rhs: "
       "Some(Const(BoolV(true))) })\n"},
      {"MATCH ()-[r]->() WHERE r:T RETURN r",
       "ERR unsupported WHERE expression: WHERE leaf must be a comparison; fallback failed: label predicate must be on "
       "a node variable"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.query), c.want) << c.query;
}

// Calls the placement step directly, several times for the same slot, to check that labels and
// filters pile up in one record. The final argument selects the target: true places the filter on
// a node, false on a relationship.
TEST_F(MatchTest, PlaceVarFilterKeepsOneEntryPerVariable) {
  using RO = ir::ResOperand;
  auto label = [](ir::Slot s, const char* l) {
    return ResFilter{ResFilter::Pred{ir::ResPredicate{RO{RO::Label{s, l}}, ir::PropOp::Eq, RO{RO::Const{ir::prim_bool(true)}}}}};
  };
  auto gt = [](ir::Slot s, std::int64_t v) {
    return ResFilter{ResFilter::Pred{
        ir::ResPredicate{RO{RO::Prop{ir::GraphVarKind::Node, s, "x"}}, ir::PropOp::Gt, RO{RO::Const{ir::prim_int(v)}}}}};
  };
  // The node list starts with one default record, which the calls for slot 0 are expected to find
  // and extend. The relationship list starts empty, so its first call has to create the record.
  std::vector<NodePatternRecord> nodes(1);
  std::vector<RelPatternRecord> rels;
  std::vector<ResFilter> both;
  both.push_back(label(0, "B"));
  both.push_back(gt(0, 1));
  // One And carrying both kinds of condition: label B has to move to the label list while x > 1
  // stays as the filter. The next call adds label A, and the one after it x > 2.
  place_var_filter(0, ResFilter{ResFilter::And{std::move(both)}}, nodes, rels, true);
  place_var_filter(0, label(0, "A"), nodes, rels, true);
  place_var_filter(0, gt(0, 2), nodes, rels, true);
  // A slot without an entry gets one; a relationship keeps its whole filter.
  place_var_filter(3, label(3, "C"), nodes, rels, true);
  // Same slot number as before but in the relationship list. The label predicate is kept as a
  // filter here, so the node records must not change.
  place_var_filter(0, label(0, "L"), nodes, rels, false);
  // Fatal on purpose, because the checks below index both records. Two is the expected count: slot
  // 0, extended by three calls, and slot 3, created by one.
  ASSERT_EQ(nodes.size(), 2u);
  // B was placed before A, so "A,B" shows that the labels are sorted again when a later call adds
  // to them.
  EXPECT_EQ(join(nodes[0].labels), "A,B");
  ASSERT_TRUE(nodes[0].filter.has_value());
  // The second filter is joined to the first in order of arrival, giving And([x > 1, x > 2]).
  EXPECT_EQ(ir::to_text(*nodes[0].filter), "And([" + ir::to_text(gt(0, 1)) + ", " + ir::to_text(gt(0, 2)) + "])");
  EXPECT_EQ(nodes[1].slot, 3u);
  EXPECT_EQ(join(nodes[1].labels), "C");
  EXPECT_FALSE(nodes[1].filter.has_value());
  ASSERT_EQ(rels.size(), 1u);
  ASSERT_TRUE(rels[0].filter.has_value());
  EXPECT_EQ(ir::to_text(*rels[0].filter), ir::to_text(label(0, "L")));
}

TEST_F(MatchTest, NodeValueEqualitiesAreNodeFilters) {
  // A bare row value is compared as BindCol, while a field of a row value, as in the next check,
  // becomes a RowField. Both depend on values, which names the row variable for the lowering.
  EXPECT_EQ(text("UNWIND ['Ann'] AS nm MATCH (n:Person) WHERE n.name = nm RETURN n.age", {"nm"}),
            "node 0 'n' [Person] Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"name\" }, op: Eq, rhs: "
            "Some(BindCol(\"nm\")) })\n");
  // The row side is written first, but the result has the node property on the left. Equality is
  // symmetric, so the operands can be swapped without changing the operator.
  EXPECT_EQ(text("UNWIND [1] AS row MATCH (n) WHERE row.b = n.a RETURN n", {"row"}),
            "node 0 'n' [] Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"a\" }, op: Eq, rhs: "
            "Some(Expr(RowField { alias: \"row\", field: \"b\" })) })\n");
}

TEST(SplitNodeScalarEqualities, TopLevelConjuncts) {
  using SO = ir::SymOperand;
  using SF = ir::SymFilter;
  // The kind is Node even when the name is "row". The split therefore has to tell nodes from row
  // values by looking names up in the two maps, not by the operand's kind.
  auto prop = [](const char* v, const char* k) { return SO{SO::Prop{ir::GraphVarKind::Node, v, k}}; };
  auto eq = [](SO l, SO r) { return SF{SF::Pred{ir::SymPredicate{std::move(l), ir::PropOp::Eq, std::move(r)}}}; };
  const NameSlotMap nodes{{"n", 0}, {"m", 1}}, scalars{{"row", 0}};
  std::vector<SF> inner;
  inner.push_back(eq(prop("n", "c"), prop("row", "d")));
  // An equality with a constant involves no row value, so it must remain although it sits next to
  // one that moves.
  inner.push_back(eq(prop("n", "e"), SO{SO::Const{ir::prim_int(1)}}));
  std::vector<SF> items;
  items.push_back(eq(prop("n", "a"), prop("row", "b")));
  items.push_back(SF{SF::And{std::move(inner)}});
  items.push_back(eq(prop("n", "x"), prop("m", "y")));  // two nodes: stays
  // The row-field form of a value property, written first: moved, node side left.
  items.push_back(eq(SO{SO::Expr{ir::Box<ir::SymExpr>(ir::SymExpr{ir::SymExpr::RowField{"row", "f"}})}}, prop("m", "g")));
  // The equality inside would qualify by itself, but under a NOT it is not something each row must
  // satisfy. Moving it out would reverse its meaning, so the whole NOT has to stay.
  items.push_back(SF{SF::Not{ir::Box<SF>(eq(prop("n", "h"), prop("row", "i")))}});
  std::map<std::string, SF> per_node;
  std::vector<SF> remaining;
  split_node_scalar_equalities(SF{SF::And{std::move(items)}}, nodes, scalars, per_node, remaining);
  ASSERT_EQ(per_node.size(), 2u);
  // The equality on n.c was nested one And deeper than the one on n.a, yet both end up side by
  // side. Nested conjunctions are flattened, and the written order is kept.
  EXPECT_EQ(ir::to_text(per_node.at("n")),
            "And([" + ir::to_text(eq(prop("n", "a"), prop("row", "b"))) + ", " +
                ir::to_text(eq(prop("n", "c"), prop("row", "d"))) + "])");
  EXPECT_EQ(ir::to_text(per_node.at("m")),
            ir::to_text(eq(prop("m", "g"), SO{SO::Expr{ir::Box<ir::SymExpr>(ir::SymExpr{ir::SymExpr::RowField{"row", "f"}})}})));
  // Three leftovers in written order: n.e = 1 from the inner And, n.x = m.y, and the NOT. The
  // inner And itself is gone, since its parts were handed out one by one.
  ASSERT_EQ(remaining.size(), 3u);
  EXPECT_EQ(ir::to_text(remaining[0]), ir::to_text(eq(prop("n", "e"), SO{SO::Const{ir::prim_int(1)}})));
  EXPECT_EQ(ir::to_text(remaining[1]), ir::to_text(eq(prop("n", "x"), prop("m", "y"))));
  EXPECT_TRUE(remaining[2].is<SF::Not>());
}

TEST_F(MatchTest, BooleanLeavesAndTheirErrors) {
  // Comparisons with null stay comparisons (null: no rows), with both operands.
  EXPECT_EQ(text("MATCH (n) WHERE n.active AND n.x = null RETURN n"),
            "node 0 'n' [] And([Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"active\" }, op: Eq, "
            "rhs: Some(Const(BoolV(true))) }), Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"x\" }, op: Eq, "
            "rhs: Some(Const(NullV)) })])\n");
  // With null on the left the operands are exchanged, so the operator has to be mirrored as well:
  // null > n.x becomes n.x < null.
  EXPECT_EQ(text("MATCH (n) WHERE n.active AND null > n.x RETURN n"),
            "node 0 'n' [] And([Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"active\" }, op: Eq, "
            "rhs: Some(Const(BoolV(true))) }), Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"x\" }, op: Lt, "
            "rhs: Some(Const(NullV)) })])\n");
  // XOR is one boolean value.
  EXPECT_EQ(text("MATCH (n) WHERE n.a XOR n.b RETURN n"),
            "node 0 'n' []\nglobal Pred(IRPredicateT { lhs: Expr(Binary(Xor, Graph(Prop { kind: Node, var: 0, key: "
            "\"a\" }), Graph(Prop { kind: Node, var: 0, key: \"b\" }))), op: Eq, rhs: Some(Const(BoolV(true))) })\n");
  // An aggregate fails the statement, and the library writes nothing to the
  // host's standard error.
  testing::internal::CaptureStderr();
  // The query must run between the start of the capture and its read. The result is kept in a
  // variable so that the captured text can be checked first and the message afterwards.
  std::string agg = text("MATCH (n) WHERE count(n) > 1 RETURN n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open and is printed on failure.
  EXPECT_EQ(agg.rfind("ERR InvalidAggregation: ", 0), 0u) << agg;
}

TEST_F(MatchTest, PatternPredicatesBesideOtherLeaves) {
  auto r = lower("MATCH (a)-->(b), (c) WHERE a.active AND NOT (c)-[:KNOWS]->(a) RETURN a");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->global_filter.has_value());
  // Finding the Not at the top, not inside an And, shows that a.active was split off and that only
  // the pattern predicate went to the global filter.
  const auto* n = std::get_if<ResFilter::Not>(&r->global_filter->v);
  ASSERT_NE(n, nullptr) << ir::to_text(*r->global_filter);
  const auto& ep = std::get<ResFilter::ExistsPattern>(n->item->v);
  using PE = ir::IRPatternElemT<ir::Slot>;
  // Elements alternate node, edge, node in written order. Slots follow first appearance in the
  // MATCH, a 0, b 1, c 2, so the predicate from c to a correlates with 2 and then 0.
  EXPECT_EQ(std::get<PE::Node>(ep.pattern->elements[0].v).correlation->var, 2u);
  EXPECT_EQ(std::get<PE::Node>(ep.pattern->elements[2].v).correlation->var, 0u);
  EXPECT_EQ(std::get<PE::Edge>(ep.pattern->elements[1].v).types, std::vector<std::string>{"KNOWS"});

  auto sub = lower("MATCH (a) WHERE a.active AND EXISTS { (a)-->(z) WHERE z.age > 30 } RETURN a");
  ASSERT_TRUE(sub.ok()) << sub.error().message;
  EXPECT_NE(ir::to_text(*sub->global_filter).find("ExistsPattern("), std::string::npos);

  // XOR beside a pattern predicate: (l AND NOT r) OR (NOT l AND r).
  auto x = lower("MATCH (a) WHERE a.active XOR (a)-->() RETURN a");
  ASSERT_TRUE(x.ok()) << x.error().message;
  const std::string xt = ir::to_text(*x->global_filter);
  EXPECT_EQ(xt.rfind("Or([And([Pred(", 0), 0u) << xt;
  EXPECT_NE(xt.find("Not(ExistsPattern("), std::string::npos) << xt;

  // Node r is already bound as a relationship, so it cannot start a pattern. The direct lowering
  // and the fallback both refuse it for the same reason, which is why the text appears twice.
  EXPECT_EQ(text("MATCH (n)-[r]->() WHERE n.active AND (r)-->() RETURN n"),
            "ERR unsupported WHERE expression: pattern predicate alias 'r' is a Edge, expected Node; fallback failed: "
            "pattern predicate alias 'r' is a Edge, expected Node");
}

TEST_F(MatchTest, UnknownNamesInTheGlobalFilter) {
  // The same WHERE is lowered twice. Without x in values the name is undefined and the statement
  // fails; with it, the comparison becomes a filter on node n.
  EXPECT_EQ(text("MATCH (n) WHERE n.a = x.b RETURN n"), "ERR undefined variable 'x'");
  EXPECT_EQ(text("UNWIND [1] AS x MATCH (n) WHERE n.a = x.b RETURN n", {"x"}),
            "node 0 'n' [] Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"a\" }, op: Eq, rhs: "
            "Some(Expr(RowField { alias: \"x\", field: \"b\" })) })\n");
  EXPECT_EQ(text("MATCH () RETURN 1"), "node 0 '' []\n");
  // Passes an empty pattern list straight to the lowering, bypassing the parser, to pin the error
  // for a MATCH with nothing in it.
  auto empty = lower_match_clause(*cat, {}, nullptr, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "Invalid query: MATCH requires one or more patterns");
}

TEST_F(MatchTest, NamedPathLengthIsFolded) {
  auto r = lower("MATCH p = (a)-[r1]->(b)-[r2]->(c) WHERE length(p) > 1 RETURN p");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->paths.size(), 1u);
  EXPECT_EQ(r->paths[0].rels.size(), 2u);
  ASSERT_TRUE(r->global_filter.has_value());
  // The path has two fixed relationships, so length(p) is replaced by 2. The comparison 2 > 1 is
  // not reduced any further; it reads no variable and therefore has no node to sit on, so it stays
  // global.
  EXPECT_EQ(ir::to_text(*r->global_filter),
            "Pred(IRPredicateT { lhs: Const(IntV(2)), op: Gt, rhs: Some(Const(IntV(1))) })");
}

// ---- WHERE builder -------------------------------------------------------------

std::string where_text(const std::string& q) {
  AnalyzedExpr e = where_of(q);
  // Stands in for the scope a MATCH would provide and decides by name alone. Names other than n, m
  // and r, such as the UNWIND variable x, count as Other, so a test has to stick to these names.
  Classifier cl = [](const std::string& n) {
    if (n == "n" || n == "m") return NameKind::Node;
    if (n == "r") return NameKind::Relationship;
    return NameKind::Other;
  };
  auto r = lower_where_filters(e, WhereRewriteContext{}, cl);
  if (!r.ok()) return "ERR " + r.error().message;
  std::string s;
  for (const auto& [name, f] : r->vars) s += name + ": " + ir::to_text(f) + "\n";
  if (r->global) s += "global: " + ir::to_text(*r->global) + "\n";
  return s;
}

TEST(LoweringWhere, Leaves) {
  const std::string mr = "UNWIND [1] AS x MATCH (n)-[r]->(m) WHERE ";
  struct Case {
    const char* where;
    const char* want;
  };
  // A constant on the left is swapped over: 30 < n.age becomes n.age > 30. A condition on one
  // variable is filed under that variable, even below a NOT, while one that reads two variables
  // stays whole in the global filter. Label tests are still predicates at this stage; moving them
  // into a node's labels happens later, at placement.
  const Case cases[] = {
      {"30 < n.age", "n: Pred(IRPredicateT { lhs: Prop { kind: Node, var: \"n\", key: \"age\" }, op: Gt, rhs: Some(Const(IntV(30))) })\n"},
      {"n.x IN [1, 2, 3]", "n: Pred(IRPredicateT { lhs: Prop { kind: Node, var: \"n\", key: \"x\" }, op: In, rhs: Some(Const(IntListV([1, 2, 3]))) })\n"},
      {"'Admin' IN labels(n)", "n: Pred(IRPredicateT { lhs: Label { var: \"n\", label: \"Admin\" }, op: Eq, rhs: Some(Const(BoolV(true))) })\n"},
      {"n.x IN m.list",
       "global: Pred(IRPredicateT { lhs: Expr(Binary(In, Graph(Prop { kind: Node, var: \"n\", key: \"x\" }), Graph(Prop { kind: Node, var: \"m\", key: \"list\" }))), op: Eq, rhs: Some(Const(BoolV(true))) })\n"},
      {"x.a IS NULL", "global: Pred(IRPredicateT { lhs: Expr(RowField { alias: \"x\", field: \"a\" }), op: IsNull, rhs: None })\n"},
      {"n = m", "global: Pred(IRPredicateT { lhs: Expr(Graph(NodeId { var: \"n\" })), op: Eq, rhs: Some(Expr(Graph(NodeId { var: \"m\" }))) })\n"},
      {"NOT n.a = 1", "n: Not(Pred(IRPredicateT { lhs: Prop { kind: Node, var: \"n\", key: \"a\" }, op: Eq, rhs: Some(Const(IntV(1))) }))\n"},
      {"n.a = 1 OR m.b = 2",
       "global: Or([Pred(IRPredicateT { lhs: Prop { kind: Node, var: \"n\", key: \"a\" }, op: Eq, rhs: Some(Const(IntV(1))) }), Pred(IRPredicateT { lhs: Prop { kind: Node, var: \"m\", key: \"b\" }, op: Eq, rhs: Some(Const(IntV(2))) })])\n"},
      {"n.active", "n: Pred(IRPredicateT { lhs: Prop { kind: Node, var: \"n\", key: \"active\" }, op: Eq, rhs: Some(Const(BoolV(true))) })\n"},
      {"true", "global: Pred(IRPredicateT { lhs: Const(BoolV(true)), op: Eq, rhs: Some(Const(BoolV(true))) })\n"},
      {"x XOR x", "global: Pred(IRPredicateT { lhs: Expr(Binary(Xor, Var(\"x\"), Var(\"x\"))), op: Eq, rhs: Some(Const(BoolV(true))) })\n"},
      {"CASE WHEN n.a > 1 THEN 1 END = 1",
       "global: Pred(IRPredicateT { lhs: Expr(Case { test: None, arms: [(Binary(Gt, Graph(Prop { kind: Node, var: \"n\", key: \"a\" }), Const(IntV(1))), Const(IntV(1)))], else_: Const(NullV) }), op: Eq, rhs: Some(Const(IntV(1))) })\n"},
      {"n.a >= n.b", "n: Pred(IRPredicateT { lhs: Prop { kind: Node, var: \"n\", key: \"a\" }, op: Gte, rhs: Some(Prop { kind: Node, var: \"n\", key: \"b\" }) })\n"},
      {"all(y IN n.list WHERE y > 0)",
       "global: Pred(IRPredicateT { lhs: Expr(All(ListComprehension { iterator_alias: \"y\", source: Graph(Prop { kind: Node, var: \"n\", key: \"list\" }), condition: None, transform: Some(Binary(Gt, RowField { alias: \"y\", field: \"__value\" }, Const(IntV(0)))) })), op: Eq, rhs: Some(Const(BoolV(true))) })\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(where_text(mr + c.where), c.want) << c.where;
}

TEST(LoweringWhere, NotOfTwoVariableStringMatchGoesGlobal) {
  // STARTS WITH reads both n and m, so the negation around it must go global as a whole and not be
  // filed under n.
  std::string s = where_text("MATCH (n), (m) WHERE NOT n.name STARTS WITH m.prefix");
  EXPECT_EQ(s.rfind("global: Not(", 0), 0u) << s;
}

TEST(LoweringWhere, ClosedExpressionsAndDrivers) {
  using E = ir::SymExpr;
  E sum = E::Binary{ir::IRBinOp::Add, E{E::Const{ir::prim_int(1)}}, E{E::Const{ir::prim_int(2)}}};
  // The sum 1 + 2 reads no variable, so it can be evaluated without a clause that supplies rows.
  // The second argument only names the place for the error message, as the failing case below
  // shows.
  EXPECT_TRUE(check_expr_needs_driver(sum, "RETURN expression").ok());
  E prop = E::Graph{ir::Graph<ir::SymVar>::Prop{ir::GraphVarKind::Node, "n", "x"}};
  auto st = check_expr_needs_driver(prop, "RETURN expression");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "RETURN expression cannot reference a variable without MATCH, OPTIONAL MATCH, or UNWIND");
  // The comprehension reads y, but y is its own iterator and the source is an empty list literal.
  // Nothing comes from outside, so the expression still counts as closed.
  E comp = E::ListComprehension{"y", ir::Box<E>(E{E::List{}}), std::nullopt, ir::Box<E>(E{E::RowField{"y", "__value"}})};
  EXPECT_TRUE(expr_is_closed(comp));
}

TEST(LoweringPatternPredicates, CorrelationsAndErrors) {
  struct Case {
    const char* where;
    const char* want_prefix;
  };
  // Only a and b are known as outer nodes, so they carry a correlation. A name such as z is local
  // to the pattern, has none, and its condition stays in the pattern's own where_.
  const Case cases[] = {
      {"MATCH (a), (b) WHERE (a)-[:KNOWS]->(b)",
       "global: ExistsPattern(IRExistsPatternT { elements: [Node { alias: Some(\"a\"), correlation: "
       "Some(IRPatternCorrelationT { alias: \"a\", kind: Node, var: \"a\" }), labels: [], props: [] }, Edge { alias: "
       "None, correlation: None, direction: Right, types: [\"KNOWS\"], range: None, props: [] }, Node { alias: "
       "Some(\"b\"), correlation: Some(IRPatternCorrelationT { alias: \"b\", kind: Node, var: \"b\" })"},
      {"MATCH ()-[r]->() WHERE (r)-->()", "ERR pattern predicate alias 'r' is a Edge, expected Node"},
      {"MATCH (a) WHERE EXISTS { (a)-[x]->(b), (b)-->(c) }",
       "ERR existential subquery pattern form currently supports exactly one pattern part"},
      {"MATCH (a) WHERE (a)-[*1..2 {w: a.w}]->()", "ERR pattern predicate property 'w' must use a literal value for now"},
      {"MATCH (a) WHERE EXISTS { (a)-->(z) WHERE z.age > 30 }",
       "global: ExistsPattern(IRExistsPatternT { elements: [Node { alias: Some(\"a\"), correlation: "
       "Some(IRPatternCorrelationT { alias: \"a\", kind: Node, var: \"a\" }), labels: [], props: [] }, Edge { alias: "
       "None, correlation: None, direction: Right, types: [], range: None, props: [] }, Node { alias: Some(\"z\"), "
       "correlation: None, labels: [], props: [] }], where_: Some(Pred(IRPredicateT { lhs: Prop { kind: Node, var: "
       "\"z\", key: \"age\" }, op: Gt, rhs: Some(Const(IntV(30))) })) })"},
  };
  for (const auto& c : cases) {
    AnalyzedExpr e = lowering_test::where_of(c.where);
    Classifier cl = [](const std::string& n) {
      if (n == "a" || n == "b") return NameKind::Node;
      if (n == "r") return NameKind::Relationship;
      return NameKind::Other;
    };
    auto r = lower_where_filters(e, WhereRewriteContext{}, cl);
    // Shows the error, the global filter or "none". Filters filed under a single variable are not
    // printed, so a predicate that landed there by mistake would show up as "none" and fail the
    // comparison.
    std::string got = !r.ok() ? "ERR " + r.error().message : r->global ? "global: " + ir::to_text(*r->global) : "none";
    // Compares only as many characters as the case gives, so long texts may be cut short. A result
    // shorter than the prefix is returned whole by substr and simply fails to match.
    EXPECT_EQ(got.substr(0, std::string(c.want_prefix).size()), c.want_prefix) << c.where;
  }
}

TEST(LoweringPatternPredicates, ResolvedInTheMatchGlobalFilter) {
  auto cat = build_function_catalogue();
  ClauseList cs = parse_clauses("MATCH (a)-->(b), (c) WHERE (a)-[:KNOWS]->(c) RETURN a");
  // A reference into cs, which therefore has to outlive the lowering below. std::get throws if the
  // first clause is not a MATCH.
  const auto& m = std::get<Clause::Match>(cs[0].v);
  auto r = lower_match_clause(*cat, m.pattern, &*m.where_, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->global_filter.has_value());
  const auto& ep = std::get<ir::ResFilter::ExistsPattern>(r->global_filter->v);
  using PE = ir::IRPatternElemT<ir::Slot>;
  // The builder tests above see the correlation by name; after the full MATCH lowering it is a
  // slot. Here a is 0 and c is 2, because b took 1 in the first pattern.
  EXPECT_EQ(std::get<PE::Node>(ep.pattern->elements[0].v).correlation->var, 0u);
  EXPECT_EQ(std::get<PE::Node>(ep.pattern->elements[2].v).correlation->var, 2u);
}

TEST(LoweringPatternPredicates, SizeOfPatternComprehension) {
  AnalyzedExpr e = lowering_test::return_item("MATCH (n) RETURN size([(n)-->(m) | m])");
  // Only n is in scope. The m in the comprehension is introduced by its own pattern, so the
  // lowering must accept it without an outer binding.
  auto r = lower_expr(e, LoweringScope{{"n"}, {}, false, {}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The size of the comprehension lowers to a count over the pattern. The 30 characters compared
  // cover the two type names and leave the pattern's contents open.
  EXPECT_EQ(ir::to_text(*r).substr(0, 30), "PatternCount(IRExistsPatternT ");
}

}  // namespace
}  // namespace lowering_match_test
}  // namespace dalq::lower
