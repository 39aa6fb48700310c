// Expression lowering, the function catalogue and aggregate arguments, over
// analysed expressions from the front end.
#include <gtest/gtest.h>

#include "core/engine/ir/debug_text.h"
#include "core/engine/ir/ir_text.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/function_catalogue.h"
#include "lowering_test_support.h"

namespace dalq::lower {
namespace {

using lowering_test::return_item;

// n, m: nodes; r: relationship; everything else a row variable.
LoweringScope scope() { return LoweringScope{{"n", "m"}, {"r"}, false, {}}; }

// Puts the expression behind a fixed query whose variables agree with scope(): n and m are pattern
// nodes, r is the relationship, and x comes from UNWIND, so it is in neither set and lowers as a
// row variable. A refusal comes back as text starting with ERR, which lets one table hold both
// results and messages.
std::string lowered(const std::string& expr) {
  AnalyzedExpr e = return_item("MATCH (n)-[r]->(m) UNWIND [1] AS x RETURN " + expr);
  auto r = lower_expr(e, scope());
  if (!r.ok()) return "ERR " + r.error().message;
  return ir::to_text(*r);
}

TEST(LoweringExpr, Table) {
  struct Case {
    const char* expr;
    // For refused input this is the ERR prefix plus the complete message, so rewording an error
    // means changing its row too.
    const char* want;
  };
  // The kind of the variable decides the result: n.name and r.w become graph properties, x.name a
  // row field. In x.a.b just the first step is a row field; the second wraps it in a dynamic
  // access. coalesce nests to the right, so (x, n.a, 1) gives IfNull(x, IfNull(n.a, 1)), and a
  // single argument comes back bare. range(1, 10) gains a step of 1. sign(x) tests null first: -5
  // misses the null and greater-than arms, matches less-than and gives -1, while 0 falls through
  // to the else value.
  const Case cases[] = {
      {"n.name", "Graph(Prop { kind: Node, var: \"n\", key: \"name\" })"},
      {"r.w", "Graph(Prop { kind: Edge, var: \"r\", key: \"w\" })"},
      {"x.name", "RowField { alias: \"x\", field: \"name\" }"},
      {"x.a.b", "DynamicPropertyAccess { value: RowField { alias: \"x\", field: \"a\" }, key: \"b\" }"},
      {"n['name']", "DynamicPropertyAccessExpr { value: Graph(NodeId { var: \"n\" }), key: Const(StringV(\"name\")) }"},
      {"x[0]", "ListAccess(Var(\"x\"), Const(IntV(0)))"},
      {"NOT x", "Binary(Xor, Var(\"x\"), Const(BoolV(true)))"},
      {"n:Person:Admin",
       "Binary(And, Graph(HasLabel { var: \"n\", label: \"Person\" }), Graph(HasLabel { var: \"n\", label: \"Admin\" }))"},
      {"r:KNOWS", "ERR label predicate requires a node variable, got relationship 'r'"},
      {"id(n)", "Graph(NodeId { var: \"n\" })"},
      {"id(r)", "Graph(EdgeId { var: \"r\" })"},
      {"id(x)", "ERR id() requires a graph variable, got 'x'"},
      {"id(1)", "ERR id() expects a node or a relationship variable"},
      {"type(r)", "Graph(EdgeType { var: \"r\" })"},
      {"type(x)", "Type(Var(\"x\"))"},
      {"type(n)", "ERR type() requires a relationship variable, got node 'n'"},
      {"properties(null)", "Const(NullV)"},
      {"properties({a: 1})", "Map([(\"a\", Const(IntV(1)))])"},
      {"properties('x')", "ERR properties() expects a graph variable, map, or null, got 'x'"},
      {"size(x)", "Size(Var(\"x\"))"},
      {"[k IN keys(n) | k + '->' + n[k]]", "Graph(KeyValueStrings { kind: Node, var: \"n\" })"},
      {"coalesce(x)", "Var(\"x\")"},
      {"coalesce(x, n.a, 1)",
       "IfNull(Var(\"x\"), IfNull(Graph(Prop { kind: Node, var: \"n\", key: \"a\" }), Const(IntV(1))))"},
      {"range(1, 10)", "Range(Const(IntV(1)), Const(IntV(10)), Const(IntV(1)))"},
      {"range(1)", "ERR range() expects 2 or 3 args, got 1"},
      {"TOINTEGER(x)", "ToInteger(Var(\"x\"))"},
      {"toString(n)", "ToString(RuntimeNodeRef(\"n\"))"},
      {"tail(x)", "ListSlice { list: Var(\"x\"), start: Some(Const(IntV(1))), end: None }"},
      {"[y IN x WHERE y > 1 | y * 2]",
       "ListComprehension { iterator_alias: \"y\", source: Var(\"x\"), condition: Some(Binary(Gt, RowField { alias: "
       "\"y\", field: \"__value\" }, Const(IntV(1)))), transform: Some(Binary(Mul, RowField { alias: \"y\", field: "
       "\"__value\" }, Const(IntV(2)))) }"},
      {"n", "RuntimeNodeRef(\"n\")"},
      {"r", "RuntimeEdgeRef(\"r\")"},
      {"toUpper(x)", "Call(\"toUpper\", [Var(\"x\")])"},
      {"nosuch(x)", "ERR Unsupported expression in WITH/RETURN projection or WHERE: nosuch(x)"},
      {"sign(x)",
       "Case { test: None, arms: [(IsNull(Var(\"x\")), Const(NullV)), (Binary(Gt, Var(\"x\"), Const(IntV(0))), "
       "Const(IntV(1))), (Binary(Lt, Var(\"x\"), Const(IntV(0))), Const(IntV(-1)))], else_: Const(IntV(0)) }"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed source text tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(lowered(c.expr), c.want) << c.expr;
}

TEST(LoweringExpr, TemporalCalls) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // With no argument the call means the current moment on the Transaction clock, and .statement or
  // .realtime swaps the clock. What a lone argument means depends on the form: in
  // localtime.realtime(x) it is the timezone, in date(x) the input value, and a map with a
  // timezone key, as in time({timezone: x}), again asks for the current moment. The literal
  // '2024-01-31' becomes a constant at once instead of a constructor. date.truncate needs its
  // third argument even when that map is empty.
  const Case cases[] = {
      {"date()", "TemporalConstructor(IRTemporalConstructorT { kind: Date, args: Current { clock: Transaction, timezone: None } })"},
      {"datetime.statement()", "TemporalConstructor(IRTemporalConstructorT { kind: DateTime, args: Current { clock: Statement, timezone: None } })"},
      {"localtime.realtime(x)", "TemporalConstructor(IRTemporalConstructorT { kind: LocalTime, args: Current { clock: Realtime, timezone: Some(Var(\"x\")) } })"},
      {"datetime.realtime(x, x)", "ERR datetime.realtime() current temporal constructor expects 0 or 1 arguments"},
      {"time({timezone: x})", "TemporalConstructor(IRTemporalConstructorT { kind: Time, args: Current { clock: Transaction, timezone: Some(Var(\"x\")) } })"},
      {"date(x)", "TemporalConstructor(IRTemporalConstructorT { kind: Date, args: Single(Var(\"x\")) })"},
      {"date(x, x)", "ERR date() temporal constructor expects exactly 1 argument"},
      {"date.truncate('month', x, {})", "TemporalConstructor(IRTemporalConstructorT { kind: Date, args: Truncate { unit: Const(StringV(\"month\")), input: Var(\"x\"), fields: [] } })"},
      {"date.truncate('month', x)", "ERR date.truncate() temporal truncate expects unit, input, and fields map"},
      {"duration.inDays(x, n.d)", "TemporalConstructor(IRTemporalConstructorT { kind: Duration, args: DurationBetween { unit: Days, lhs: Var(\"x\"), rhs: Graph(Prop { kind: Node, var: \"n\", key: \"d\" }) } })"},
      {"datetime.fromepoch(x)", "ERR datetime.fromepoch() expects seconds and nanoseconds"},
      {"datetime.fromepochmillis(x)", "TemporalConstructor(IRTemporalConstructorT { kind: DateTimeFromEpochMillis, args: EpochMillis(Var(\"x\")) })"},
      {"date('2024-01-31')", "PropertyConst(Date(\"2024-01-31\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowered(c.expr), c.want) << c.expr;
}

TEST(LoweringExpr, UnaryMinusIsZeroMinusAndParametersAreRefused) {
  // Negation is expressed as a subtraction from the integer 0, so the operand has to be on the
  // right-hand side.
  EXPECT_EQ(lowered("-x"), "Binary(Sub, Const(IntV(0)), Var(\"x\"))");
  // The parameter node is made by hand and goes straight to lower_expr, without the query wrapper
  // that lowered() adds.
  AnalyzedExpr param = ParameterE{"p"};
  auto r = lower_expr(param, scope());
  // ASSERT ends the test here if lowering succeeded, since the next line reads an error that would
  // not exist.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Unsupported expression in WITH/RETURN projection or WHERE: $p");
}

TEST(LoweringExpr, IteratorBindingShadowing) {
  using E = ir::SymExpr;
  // The inner comprehension binds x again. Its source is evaluated outside that binding, so x
  // there is the outer iterator and becomes the __value row field. The transform runs inside it,
  // so its x belongs to the inner loop and must stay a plain Var.
  E inner = E::ListComprehension{"x", ir::Box<E>(E{E::Var{"x"}}), std::nullopt, ir::Box<E>(E{E::Var{"x"}})};
  E out = bind_iterator_var(inner, "x");
  EXPECT_EQ(ir::to_text(out),
            "ListComprehension { iterator_alias: \"x\", source: RowField { alias: \"x\", field: \"__value\" }, "
            "condition: None, transform: Some(Var(\"x\")) }");
  // A graph reference that happens to carry the iterator's name is left alone; only plain
  // variables are rebound.
  E graph = E::Graph{ir::Graph<ir::SymVar>::NodeId{"x"}};
  EXPECT_EQ(ir::to_text(bind_iterator_var(graph, "x")), ir::to_text(graph));
}

// ---- catalogue ---------------------------------------------------------------

struct CatalogueTest : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so each one gets its own catalogue.
  std::unique_ptr<FunctionCatalogue> cat = build_function_catalogue();
  // Each kind of variable has its own slot map, so n, r and p can all sit at slot 0 without
  // clashing. x is deliberately in none of them, which is how the tests below reach the
  // unknown-variable paths.
  ProjectionScope ps() {
    ProjectionScope s;
    // The scope only borrows the catalogue, so it must not outlive the fixture that owns it.
    s.catalogue = cat.get();
    s.node_vars = {{"n", 0}};
    s.rel_vars = {{"r", 0}};
    s.path_vars = {{"p", 0}};
    return s;
  }
  // Analyses a whole query but keeps just the arguments of the returned call. The returned item
  // has to be a function call at its top level, otherwise std::get throws.
  std::vector<AnalyzedExpr> args_of(const std::string& call) {
    AnalyzedExpr e = return_item("MATCH p = (n)-[r]->() UNWIND [1] AS x RETURN " + call);
    return std::get<FunctionE>(e.v).args;
  }
  // The name selects the catalogue entry, while the call text supplies nothing but arguments, so
  // the two must be kept in step by hand. The name has to be in the catalogue, because the lookup
  // result is used directly.
  std::string scalar(const char* name, const std::string& call) {
    ScalarReturnOutcome o = lookup_scalar_function(*cat, name)->lower_return(args_of(call), ps(), std::nullopt);
    // Declining is a separate outcome from failing: an entry can pass on a call without reporting
    // an error. Once both are ruled out, the last line can take the ReturnItem.
    if (std::holds_alternative<NotHandled>(o)) return "not handled";
    if (const auto* e = std::get_if<CatalogueError>(&o)) return "ERR " + e->text;
    return ir::to_text(std::get<ir::ReturnItem>(o));
  }
  // DISTINCT comes in through the flag and is not read from the call text, so count(x) with true
  // stands for count(DISTINCT x).
  std::string agg(const char* name, const std::string& call, bool distinct = false) {
    auto r = lookup_aggregate_function(*cat, name)->lower_aggregate(args_of(call), distinct, std::nullopt, ps());
    if (!r.ok()) return "ERR " + r.error();
    return ir::to_text(*r);
  }
};

TEST_F(CatalogueTest, Lookup) {
  // Lookup ignores letter case, for aggregates here and for scalars below.
  for (const char* n : {"count", "COUNT", "Count"}) EXPECT_NE(lookup_aggregate_function(*cat, n), nullptr);
  EXPECT_EQ(lookup_scalar_function(*cat, "toLower"), nullptr);
  EXPECT_NE(lookup_scalar_function(*cat, "LOWER"), nullptr);
  EXPECT_NE(lookup_scalar_function(*cat, "TOINTEGER"), nullptr);
  // These totals change with each entry added to or removed from the catalogue and must be updated
  // along with it.
  EXPECT_EQ(cat->scalars.size(), 25u);
  EXPECT_EQ(cat->aggregates.size(), 8u);
}

TEST_F(CatalogueTest, ScalarReturnLowering) {
  // The 0 is the slot that ps() gives n, and with nullopt passed last the alias falls back to the
  // function name.
  EXPECT_EQ(scalar("id", "id(n)"), "NodeId { var: 0, alias: \"id\" }");
  EXPECT_EQ(scalar("id", "id(x)"), "ERR id() expects a node or a relationship variable, got 'x'");
  EXPECT_EQ(scalar("id", "id(1)"), "ERR id() expects a node or a relationship variable, got 1");
  EXPECT_EQ(scalar("type", "type(n)"), "ERR type(): n is not an edge variable");
  // A known variable of the wrong kind is an error, as with n above, but type() declines a row
  // variable such as x. Entries differ in this: id(x) and properties(x) are refused outright.
  EXPECT_EQ(scalar("type", "type(x)"), "not handled");
  EXPECT_EQ(scalar("length", "length(n)"), "ERR length() expects a path, got the node 'n'");
  EXPECT_EQ(scalar("length", "length(p)"), "PathLength { var: 0, alias: \"length\" }");
  EXPECT_EQ(scalar("keys", "keys(x)"), "not handled");
  EXPECT_EQ(scalar("properties", "properties(x)"), "ERR unknown variable x");
  EXPECT_EQ(scalar("substring", "substring('abc')"), "ERR substring() expects 2 or 3 arguments");
  EXPECT_EQ(scalar("round", "round()"), "not handled");
}

TEST_F(CatalogueTest, WhereLowering) {
  // Here p maps to 3, and length(p) is rewritten to that number as a literal.
  WhereRewriteContext ctx{cat.get(), {{"p", 3}}};
  auto where = [&](const char* name, const std::string& call) -> std::string {
    ScalarWhereOutcome o = lookup_scalar_function(*cat, name)->lower_where(args_of(call), ctx);
    if (std::holds_alternative<NotHandled>(o)) return "not handled";
    if (const auto* e = std::get_if<CatalogueError>(&o)) return "ERR " + e->text;
    return ir::analyzed_expr_text(std::get<AnalyzedExpr>(o));
  };
  // Leading null literals are skipped and the first other literal wins, so (null, 2, 3) gives 2.
  // If nothing but nulls remain the result is null, and a variable in front makes the rewrite
  // decline, as its value is not known yet.
  EXPECT_EQ(where("coalesce", "coalesce(null, 2, 3)"), "ValueE(IntV(2))");
  EXPECT_EQ(where("coalesce", "coalesce(null, null)"), "ValueE(NullV)");
  EXPECT_EQ(where("coalesce", "coalesce(x, 1)"), "not handled");
  EXPECT_EQ(where("length", "length(p)"), "ValueE(IntV(3))");
}

TEST_F(CatalogueTest, Aggregates) {
  EXPECT_EQ(agg("count", "count(*)"), "AggItem { kind: Count, arg: Star, percentile: None, distinct: false, alias: \"count\" }");
  EXPECT_EQ(agg("count", "count(n, r)"), "ERR count() expects 0 or 1 argument");
  EXPECT_EQ(agg("count", "count(p)"),
            "AggItem { kind: Count, arg: Path { var: 0 }, percentile: None, distinct: false, alias: \"count\" }");
  // The default alias joins the function name with the property key or variable, giving sum_age,
  // sum_n and avg_x. A compound argument has no such name and yields max_expr, while count stays
  // plain count whatever it counts.
  EXPECT_EQ(agg("sum", "sum(n.age)"),
            "AggItem { kind: Sum, arg: NodeProp { var: 0, key: \"age\" }, percentile: None, distinct: false, alias: "
            "\"sum_age\" }");
  EXPECT_EQ(agg("sum", "sum(n)"),
            "AggItem { kind: Sum, arg: NodeId { var: 0 }, percentile: None, distinct: false, alias: \"sum_n\" }");
  EXPECT_EQ(agg("avg", "avg(x)"),
            "AggItem { kind: Avg, arg: Expr(Var(\"x\")), percentile: None, distinct: false, alias: \"avg_x\" }");
  EXPECT_EQ(agg("max", "max(x + 1)"),
            "AggItem { kind: Max, arg: Expr(Binary(Add, Var(\"x\"), Const(IntV(1)))), percentile: None, distinct: "
            "false, alias: \"max_expr\" }");
  EXPECT_EQ(agg("count", "count(nodes(n))"), "ERR nodes() arg must be a path variable");
  EXPECT_EQ(agg("sum", "sum(length(n))"), "ERR length(): unknown path n");
  // Property access inside an aggregate must start from a variable, so a map literal on the left
  // is refused.
  EXPECT_EQ(agg("sum", "sum({a: 1}.a)"), "ERR agg arg lhs must be variable");
  // The second argument does not become part of arg; it is carried apart in percentile, and
  // leaving it out is an arity error.
  EXPECT_EQ(agg("percentileDisc", "percentileDisc(n.age, 0.5)"),
            "AggItem { kind: PercentileDisc, arg: NodeProp { var: 0, key: \"age\" }, percentile: "
            "Some(Const(FloatV(0.5))), distinct: false, alias: \"percentileDisc_age\" }");
  EXPECT_EQ(agg("percentileDisc", "percentileDisc(n.age)"), "ERR percentileDisc() expects 2 arguments");
  EXPECT_EQ(agg("percentileCont", "percentileCont(n.age, 0.5)", true),
            "ERR percentileCont(DISTINCT ...) is not supported");
  EXPECT_EQ(agg("count", "count(x)", true),
            "AggItem { kind: Count, arg: Expr(Var(\"x\")), percentile: None, distinct: true, alias: \"count\" }");
}

}  // namespace
}  // namespace dalq::lower
