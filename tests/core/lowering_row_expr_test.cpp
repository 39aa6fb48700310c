// Row-expression lowering (its three classifier forms), the routines every
// expression lowering shares, SKIP/LIMIT lowering, temporal constructor
// lowering and the boolean property-test rewrite of a block's WHERE.
#include <gtest/gtest.h>

#include "core/engine/ir/debug_text.h"
#include "core/engine/ir/ir_text.h"
#include "core/engine/lower/boolean_property_tests.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/projection.h"
#include "core/engine/lower/row_expr.h"
#include "lowering_test_support.h"

namespace dalq::lower {
namespace lowering_row_expr_test {
namespace {

using lowering_test::return_item;
using lowering_test::where_of;

// n: node, r: relationship, m: node of the second set; a, r2, b: the MERGE
// pattern's own names; x: an UNWIND value.
constexpr const char* kPrefix = "MATCH (n)-[r]->(m), (a)-[r2]->(b) UNWIND [1] AS x RETURN ";

// Selects the classifier that lowers a test expression. The forms differ in which names count as
// graph variables: none, those of three given sets, or those sets plus the MERGE pattern's own
// names.
enum class Form : std::uint8_t { Scalar, Three, Merge };

// The two factories take their sets in different orders: three_sets wants nodes, relationships,
// second nodes, while merge wants its own relationship and end nodes, then relationships, nodes,
// second nodes. All of them are plain names, so swapping two sets would still compile and would
// turn n into a relationship.
RowExprClassifier classifier(Form f) {
  switch (f) {
    case Form::Scalar: return RowExprClassifier::scalar_only();
    case Form::Three: return RowExprClassifier::three_sets({"n"}, {"r"}, {"m"});
    case Form::Merge: return RowExprClassifier::merge("r2", "a", "b", {"r"}, {"n"}, {"m"});
  }
  return RowExprClassifier::scalar_only();
}

// Parses expr as the RETURN item behind kPrefix, lowers it with the chosen classifier and returns
// the tree as text, or the error message behind "ERR ". The prefix binds the graph names and x, so
// the table rows need not bind them.
std::string row(const std::string& expr, Form f = Form::Three) {
  auto r = lower_row_expr(return_item(kPrefix + expr), classifier(f));
  if (!r.ok()) return "ERR " + r.error().message;
  return ir::to_text(*r);
}

// sign() is lowered to a CASE whose arms are tried from the top: x = 5 gives 1, x = -3 gives -1,
// and x = 0 falls through to the ELSE, 0. The null arm is needed because neither null > 0 nor null
// < 0 is true, so without it a null would come out as 0.
const char* kSign =
    "Case { test: None, arms: [(IsNull(Var(\"x\")), Const(NullV)), (Binary(Gt, Var(\"x\"), Const(IntV(0))), "
    "Const(IntV(1))), (Binary(Lt, Var(\"x\"), Const(IntV(0))), Const(IntV(-1)))], else_: Const(IntV(0)) }";

TEST(LoweringRowExpr, OperatorsLiteralsAndShapes) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Unary operators are written with binary ones: -x is 0 - x, and NOT x is x XOR true, which
  // turns true into false and false into true. Inside a list comprehension the iterator is a row
  // alias, so the current element of y is read as its field __value.
  const Case cases[] = {
      {"-x", "Binary(Sub, Const(IntV(0)), Var(\"x\"))"},
      {"NOT x", "Binary(Xor, Var(\"x\"), Const(BoolV(true)))"},
      {"x * 2 >= 3", "Binary(Gte, Binary(Mul, Var(\"x\"), Const(IntV(2))), Const(IntV(3)))"},
      {"x IN [1, x]", "Binary(In, Var(\"x\"), List([Const(IntV(1)), Var(\"x\")]))"},
      {"x IS NOT NULL", "IsNotNull(Var(\"x\"))"},
      {"x.a", "RowField { alias: \"x\", field: \"a\" }"},
      {"x.a.b", "DynamicPropertyAccess { value: RowField { alias: \"x\", field: \"a\" }, key: \"b\" }"},
      {"x AS y", "Var(\"x\")"},
      // A bare graph variable and its subscript stay plain values here.
      {"n", "Var(\"n\")"},
      {"n[0]", "ListAccess(Var(\"n\"), Const(IntV(0)))"},
      {"x[1..]", "ListSlice { list: Var(\"x\"), start: Some(Const(IntV(1))), end: None }"},
      {"{k: x, p: n.p}", "Map([(\"k\", Var(\"x\")), (\"p\", Graph(Prop { kind: Node, var: \"n\", key: \"p\" }))])"},
      {"CASE x WHEN 1 THEN 'a' ELSE 'b' END",
       "Case { test: Some(Var(\"x\")), arms: [(Const(IntV(1)), Const(StringV(\"a\")))], else_: Const(StringV(\"b\")) }"},
      {"[y IN x WHERE y > 1 | y]",
       "ListComprehension { iterator_alias: \"y\", source: Var(\"x\"), condition: Some(Binary(Gt, RowField { alias: "
       "\"y\", field: \"__value\" }, Const(IntV(1)))), transform: Some(RowField { alias: \"y\", field: \"__value\" }) }"},
      // A label test is whether the value's labels hold each label.
      {"n:Person", "Binary(In, Const(StringV(\"Person\")), Graph(Labels { var: \"n\" }))"},
      {"count(DISTINCT x)", "ERR Unsupported expression in SET: "},
  };
  for (const auto& c : cases) {
    std::string got = row(c.expr);
    // rfind with start 0 can match only at the beginning, so this is a starts-with test. An
    // expected error is compared as a prefix, which lets a row leave out the end of the message;
    // an expected tree must match in full.
    if (std::string(c.want).rfind("ERR ", 0) == 0) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.expr << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.expr;
    }
  }
  // The parameter node is built by hand, without the parser. Row expressions have no form for a
  // parameter, so one that is still there at lowering is an error.
  AnalyzedExpr param = ParameterE{"p"};
  auto r = lower_row_expr(param, RowExprClassifier::scalar_only());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Unsupported expression in SET: $p");
}

TEST(LoweringRowExpr, FunctionTable) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Function names match in any case. coalesce and ifnull nest to the right: coalesce(x, x.a, 2)
  // becomes IfNull(x, IfNull(x.a, 2)), a single argument is returned as it is, and a failing
  // argument fails the whole call. range without a step gets step 1. Functions on graph values
  // choose by the kind of name: keys(r) reads the relationship, keys(x) the plain value, and id(x)
  // is an error.
  const Case cases[] = {
      {"ifnull(x, 1)", "IfNull(Var(\"x\"), Const(IntV(1)))"},
      {"Coalesce(x, 1)", "IfNull(Var(\"x\"), Const(IntV(1)))"},
      {"IFNULL(x)", "Var(\"x\")"},
      {"coalesce(x, x.a, 2)", "IfNull(Var(\"x\"), IfNull(RowField { alias: \"x\", field: \"a\" }, Const(IntV(2))))"},
      {"coalesce(x, nosuch(x), 1)", "ERR Unsupported function in SET expression: nosuch"},
      {"toUpper(x)", "Call(\"toUpper\", [Var(\"x\")])"},
      {"TOLOWER(x)", "Lower(Var(\"x\"))"},
      {"sign(x)", kSign},
      {"tail(x)", "ListSlice { list: Var(\"x\"), start: Some(Const(IntV(1))), end: None }"},
      {"range(0, 10)", "Range(Const(IntV(0)), Const(IntV(10)), Const(IntV(1)))"},
      {"range(1)", "ERR range() expects 2 or 3 args, got 1"},
      {"substring(x, 1)", "Substring { value: Var(\"x\"), start: Const(IntV(1)), length: None }"},
      {"substring(x)", "ERR substring() expects 2 or 3 arguments"},
      {"round(x, 2)", "Round { value: Var(\"x\"), precision: Some(Const(IntV(2))) }"},
      {"rand(1)", "ERR rand() expects exactly 0 arguments"},
      {"split(x, ',')", "Split(Var(\"x\"), Const(StringV(\",\")))"},
      {"toInteger()", "ERR toInteger() expects exactly 1 argument"},
      {"id(n)", "Graph(NodeId { var: \"n\" })"},
      {"id(r)", "Graph(EdgeId { var: \"r\" })"},
      {"id(m)", "Graph(NodeId { var: \"m\" })"},
      {"id(x)", "ERR id() expects a graph variable, got 'x'"},
      {"id(1)", "ERR id() expects a node or a relationship variable"},
      {"type(r)", "Graph(EdgeType { var: \"r\" })"},
      {"type(n)", "ERR type() expects a relationship variable"},
      {"type(x)", "Type(Var(\"x\"))"},
      {"labels(n)", "Graph(Labels { var: \"n\" })"},
      {"labels(r)", "ERR labels() expects a node variable"},
      {"keys(r)", "Graph(Keys { kind: Edge, var: \"r\" })"},
      {"keys(x)", "Keys(Var(\"x\"))"},
      {"properties(null)", "Const(NullV)"},
      {"properties({a: 1})", "Map([(\"a\", Const(IntV(1)))])"},
      {"properties(n)", "Graph(Properties { kind: Node, var: \"n\" })"},
      {"properties(x)", "ERR properties() expects a graph variable, got 'x'"},
      {"properties('x')", "ERR properties() expects a graph variable, map, or null, got 'x'"},
      {"properties(x.a)", "ERR properties() expects a graph variable, map, or null, got "},
      {"toString(n)", "ToString(RuntimeNodeRef(\"n\"))"},
      {"toFloat(r)", "ToFloat(RuntimeEdgeRef(\"r\"))"},
      {"toString(x)", "ToString(Var(\"x\"))"},
      {"size(x)", "Size(Var(\"x\"))"},
      {"length(x)", "Graph(PathLength { var: \"x\" })"},
      // Any other value counts the relationships of the path it holds.
      {"length(x.a)", "Size(PathRels(RowField { alias: \"x\", field: \"a\" }))"},
      {"count(x)", "ERR Unsupported function in SET expression: count"},
      {"date()", "ERR Unsupported function in SET expression: date"},
      {"startNode(r)", "ERR Unsupported function in SET expression: startNode"},
  };
  for (const auto& c : cases) {
    std::string got = row(c.expr);
    if (std::string(c.want).rfind("ERR ", 0) == 0) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.expr << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.expr;
    }
  }
  // A pattern comprehension under size() counts the pattern.
  EXPECT_EQ(row("size([(n)-->(z) | z])").rfind("PatternCount(", 0), 0u) << row("size([(n)-->(z) | z])");
}

// The same expressions under each classifier: only graph-variable rules differ.
TEST(LoweringRowExpr, ClassifierForms) {
  struct Case {
    const char* expr;
    const char* scalar;
    const char* three;
    const char* merge;
  };
  const char* n_prop = "Graph(Prop { kind: Node, var: \"n\", key: \"a\" })";
  // A name the classifier does not know is a plain value, so under scalar_only even n.a is a row
  // field, and type(n) is a call on the value instead of an error. r2 is known to the MERGE form
  // alone: the other two read w as a field of a row value, and MERGE reads it as a relationship
  // property.
  const Case cases[] = {
      {"n.a", "RowField { alias: \"n\", field: \"a\" }", n_prop, n_prop},
      {"r2.w", "RowField { alias: \"r2\", field: \"w\" }", "RowField { alias: \"r2\", field: \"w\" }",
       "Graph(Prop { kind: Edge, var: \"r2\", key: \"w\" })"},
      {"id(n)", "ERR id() expects a graph variable, got 'n'", "Graph(NodeId { var: \"n\" })",
       "Graph(NodeId { var: \"n\" })"},
      {"id(b)", "ERR id() expects a graph variable, got 'b'", "ERR id() expects a graph variable, got 'b'",
       "Graph(NodeId { var: \"b\" })"},
      {"type(n)", "Type(Var(\"n\"))", "ERR type() expects a relationship variable",
       "ERR type() expects a relationship variable"},
      {"labels(r)", "Labels(Var(\"r\"))", "ERR labels() expects a node variable", "ERR labels() expects a node variable"},
      {"keys(n)", "Keys(Var(\"n\"))", "Graph(Keys { kind: Node, var: \"n\" })", "Graph(Keys { kind: Node, var: \"n\" })"},
      {"properties(n)", "ERR properties() expects a graph variable, got 'n'",
       "Graph(Properties { kind: Node, var: \"n\" })", "Graph(Properties { kind: Node, var: \"n\" })"},
      {"toString(n)", "ToString(Var(\"n\"))", "ToString(RuntimeNodeRef(\"n\"))", "ToString(RuntimeNodeRef(\"n\"))"},
      {"toInteger(r2)", "ToInteger(Var(\"r2\"))", "ToInteger(Var(\"r2\"))", "ToInteger(RuntimeEdgeRef(\"r2\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row(c.expr, Form::Scalar), c.scalar) << c.expr;
    EXPECT_EQ(row(c.expr, Form::Three), c.three) << c.expr;
    EXPECT_EQ(row(c.expr, Form::Merge), c.merge) << c.expr;
  }
  // The MERGE pattern's own relationship name wins over the caller's node set.
  auto shadow = RowExprClassifier::merge("n", std::nullopt, std::nullopt, {}, {"n"}, {});
  // If the node set were asked first, n would count as a node here and n.w would become a node
  // property.
  EXPECT_EQ(shadow.classify("n"), NameKind::Relationship);
  EXPECT_TRUE(RowExprClassifier::scalar_only().is_scalar_only());
  EXPECT_FALSE(shadow.is_scalar_only());
}

// Shared routines: operands and map entries lower in written order, so the
// first failure reported is the leftmost one, in both lowerings.
TEST(LoweringRowExpr, SharedRoutinesReportTheFirstFailure) {
  EXPECT_EQ(row("nosuch(x) + length(x)"), "ERR Unsupported function in SET expression: nosuch");
  EXPECT_EQ(row("{a: nosuch(x), b: length(x)}"), "ERR Unsupported function in SET expression: nosuch");
  LoweringScope s{{"n"}, {"r"}, false, {}};
  auto pe = lower_expr(return_item(std::string(kPrefix) + "{a: id(x), b: id(1)}"), s);
  ASSERT_FALSE(pe.ok());
  // The message names 'x', so entry a was lowered before entry b. lower_expr words this error with
  // "requires" where lower_row_expr says "expects"; each lowering has its own text for the same
  // rule.
  EXPECT_EQ(pe.error().message, "id() requires a graph variable, got 'x'");
  auto be = lower_expr(return_item(std::string(kPrefix) + "id(x) = id(1)"), s);
  ASSERT_FALSE(be.ok());
  EXPECT_EQ(be.error().message, "id() requires a graph variable, got 'x'");
  // tail(l) is l from index 1 to the end: for [1, 2, 3] that is [2, 3]. The lowering of tail(x) in
  // the function table has the same shape.
  EXPECT_EQ(ir::to_text(desugar_tail_call(ir::SymExpr{ir::SymExpr::Var{"l"}})),
            "ListSlice { list: Var(\"l\"), start: Some(Const(IntV(1))), end: None }");
}

TEST(LoweringRowExpr, SkipLimitUseTheScalarOnlyForm) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // A constant value is worked out for the check, but the tree is returned as written: 1 - 3 comes
  // to -2 and is refused, while 1 + 0 passes and stays a Binary node. Zero is allowed. A variable
  // is refused whether it stands bare, under a sign, as the owner of a property or as an argument.
  // An unknown function keeps the row lowering's own message.
  const Case cases[] = {
      {"1 + 0", "Binary(Add, Const(IntV(1)), Const(IntV(0)))"},
      {"toInteger('2')", "ToInteger(Const(StringV(\"2\")))"},
      // Only the row-expression table knows ifnull.
      {"ifnull(null, 2)", "IfNull(Const(NullV), Const(IntV(2)))"},
      {"x", "ERR SKIP/LIMIT expression must not depend on variables"},
      {"n.count", "ERR SKIP/LIMIT expression must not depend on variables"},
      {"size(x)", "ERR SKIP/LIMIT expression must not depend on variables"},
      {"nosuch('a')", "ERR Unsupported function in SET expression: nosuch"},
      {"-x", "ERR SKIP/LIMIT expression must not depend on variables"},
      {"0", "Const(IntV(0))"},
      {"-1", "ERR SKIP/LIMIT expression must be a non-negative integer, got -1"},
      {"1 - 3", "ERR SKIP/LIMIT expression must be a non-negative integer, got -2"},
  };
  for (const auto& c : cases) {
    auto r = lower_skip_limit(return_item(kPrefix + std::string(c.expr)));
    EXPECT_EQ(r.ok() ? ir::to_text(*r) : "ERR " + r.error().message, c.want) << c.expr;
  }
}

// Temporal calls that the folding leaves alone, through the general form.
TEST(LoweringTemporalCall, NamesArgumentCountsAndForms) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // There are three outcomes: a constructor, an error, or no temporal call at all. The part before
  // the dot matches in any case but transaction only as written, so DATE.transaction() is accepted
  // and date.TRANSACTION() is not. A map whose one key is timezone, in any case, means the current
  // time in that zone; with hour added it becomes a map of components.
  const Case cases[] = {
      {"DATE.transaction()", "IRTemporalConstructorT { kind: Date, args: Current { clock: Transaction, timezone: None } }"},
      {"date.TRANSACTION()", "not temporal"},
      {"time({TimeZone: x})",
       "IRTemporalConstructorT { kind: Time, args: Current { clock: Transaction, timezone: Some(Var(\"x\")) } }"},
      {"time({timezone: x, hour: 1})",
       "IRTemporalConstructorT { kind: Time, args: Map([(\"timezone\", Var(\"x\")), (\"hour\", Const(IntV(1)))]) }"},
      {"duration(x, x)", "ERR duration() temporal constructor expects exactly 1 argument"},
      {"date.truncate('month', x, x)", "ERR date.truncate() temporal truncate third argument must be a map"},
      {"duration.between(x)", "ERR duration.between() expects exactly 2 arguments"},
      {"datetime.fromepoch(x, 0)",
       "IRTemporalConstructorT { kind: DateTimeFromEpoch, args: Epoch { seconds: Var(\"x\"), nanoseconds: "
       "Const(IntV(0)) } }"},
      {"date(DISTINCT x)", "not temporal"},
      {"toUpper(x)", "not temporal"},
  };
  for (const auto& c : cases) {
    int lowered_args = 0;
    // The caller supplies how arguments are lowered. This callback also counts its calls, so the
    // test can tell whether lowering of the arguments had begun.
    auto r = lower_temporal_call(return_item(kPrefix + std::string(c.expr)), [&](const AnalyzedExpr& a) {
      ++lowered_args;
      return lower_row_expr(a, RowExprClassifier::scalar_only());
    });
    // r is a Result around an optional: a failed r is an error, an empty *r means the call is not
    // temporal, and **r is the constructor. The order of the tests matters, since *r may be read
    // only after ok() has held.
    std::string got = !r.ok() ? "ERR " + r.error().message : !*r ? "not temporal" : ir::to_text(**r);
    EXPECT_EQ(got, c.want) << c.expr;
    // No argument is lowered before the count test has passed.
    if (!r.ok()) {
      // This holds for the check of an argument's form too: date.truncate('month', x, x) is
      // refused for its third argument before any of the three is lowered.
      EXPECT_EQ(lowered_args, 0) << c.expr;
    }
  }
}

// ---- boolean property tests -------------------------------------------------

// r and m are value names (UNWIND aliases), n a graph variable.
constexpr const char* kWherePrefix = "UNWIND [1] AS r UNWIND [1] AS m MATCH (n) WHERE ";

TEST(BooleanPropertyTests, RewritesValueNamePropertiesInConditionPosition) {
  const ValueNameMap names{{"r", 0}, {"m", 1}};
  struct Case {
    const char* where;
    const char* want;  // an equivalent WHERE as written
  };
  // A bare property of a mapped name becomes a comparison with true where a condition is wanted:
  // directly under WHERE, AND, OR or XOR. A NOT over such a property, or over its comparison with
  // a boolean constant, goes away and the constant flips, so NOT NOT r.a flips twice and ends as
  // r.a = true. The constant may stand on either side, but the result has the property on the
  // left. n is not in the map, so its properties stay.
  const Case cases[] = {
      {"r.active", "r.active = true"},
      {"r.active AND NOT m.deleted", "r.active = true AND m.deleted = false"},
      {"NOT NOT r.a", "r.a = true"},
      {"NOT (r.a = false)", "r.a = true"},
      {"NOT (true = r.a)", "r.a = false"},
      {"r.a OR (m.b XOR n.c)", "r.a = true OR (m.b = true XOR n.c)"},
      // Graph variables, comparison operands and other operators stay.
      {"n.flag", "n.flag"},
      {"NOT n.flag", "NOT n.flag"},
      {"r.a = m.b", "r.a = m.b"},
      {"r.a IN [true]", "r.a IN [true]"},
      {"NOT (r.a > 1)", "NOT (r.a > 1)"},
  };
  for (const auto& c : cases) {
    // The expected text goes through the same parser but not through the rewrite, and the trees
    // are compared with ==. The printed texts only serve the failure message.
    AnalyzedExpr got = normalize_boolean_property_tests(where_of(kWherePrefix + std::string(c.where)), names);
    AnalyzedExpr want = where_of(kWherePrefix + std::string(c.want));
    EXPECT_EQ(got, want) << c.where << "\n got: " << ir::analyzed_expr_text(got)
                         << "\nwant: " << ir::analyzed_expr_text(want);
  }
}

TEST(BooleanPropertyTests, StepsAlone) {
  const ValueNameMap names{{"r", 0}};
  auto text = [](const AnalyzedExpr& e) { return ir::analyzed_expr_text(e); };
  // The third argument of mark_boolean_property_tests says whether the expression stands where a
  // condition is wanted. With false, a bare r.a is an ordinary value, as it is on one side of an
  // equals sign, and must not become a comparison.
  AnalyzedExpr prop = where_of(std::string(kWherePrefix) + "r.a");
  // Outside condition position nothing changes.
  EXPECT_EQ(mark_boolean_property_tests(prop, names, false), prop);
  // NOT over a bare property becomes the comparison with false directly.
  AnalyzedExpr negated = where_of(std::string(kWherePrefix) + "NOT r.a");
  // The push step runs here without the marking step before it, so it has to recognise a bare r.a
  // under NOT by itself.
  EXPECT_EQ(text(push_not_into_property_tests(negated, names)),
            text(where_of(std::string(kWherePrefix) + "r.a = false")));
  // An empty name map leaves the WHERE as written.
  EXPECT_EQ(normalize_boolean_property_tests(negated, ValueNameMap{}), negated);
}

}  // namespace
}  // namespace lowering_row_expr_test
}  // namespace dalq::lower
