// Projections of RETURN and WITH, default column names and the read part.
#include <gtest/gtest.h>

#include "core/engine/ir/ir_text.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/item_names.h"
#include "core/engine/lower/literal_tests.h"
#include "core/engine/lower/projection.h"
#include "lowering_test_support.h"

namespace dalq::lower {
namespace {

using lowering_test::parse_clauses;
using lowering_test::return_item;

// Lowers the leading MATCH of a statement together with the one clause after it, then hands back
// the ReadPart itself, its items as text, or just its column names. GoogleTest builds a new
// fixture object for each test, so each gets its own function catalogue.
struct ReadPartTest : ::testing::Test {
  std::unique_ptr<FunctionCatalogue> cat = build_function_catalogue();

  Result<ReadPart, EngineError> lower(const std::string& text) {
    ClauseList cs = parse_clauses(text);
    if (cs.empty() || !std::holds_alternative<Clause::Match>(cs[0].v)) {
      // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded
      // here and an error is returned by hand.
      ADD_FAILURE() << "no leading MATCH: " << text;
      return make_err(EngineError::internal("no MATCH"));
    }
    const auto& m = std::get<Clause::Match>(cs[0].v);
    // Both pointers and the pattern refer into cs, which must stay alive through the call. Null
    // stands for no WHERE or no following clause; clauses after the second are not passed on.
    return lower_read_part(*cat, m.pattern, m.where_ ? &*m.where_ : nullptr, cs.size() > 1 ? &cs[1] : nullptr);
  }
  std::string items(const std::string& text) {
    auto r = lower(text);
    if (!r.ok()) return "ERR " + r.error().message;
    std::string s;
    for (const auto& i : r->projection.items) s += ir::to_text(i) + "\n";
    return s;
  }
  std::string names(const std::string& text) {
    auto r = lower(text);
    if (!r.ok()) return "ERR " + r.error().message;
    std::string s;
    for (const auto& i : r->projection.items) s += (s.empty() ? "" : "|") + ir::return_item_alias(i);
    return s;
  }
};

TEST_F(ReadPartTest, PersonNamesOrderedAndLimited) {
  auto r = lower("MATCH (n:Person) WHERE n.age > 30 RETURN n.name ORDER BY n.name LIMIT 10");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->match.nodes.size(), 1u);
  EXPECT_EQ(r->match.nodes[0].labels, std::vector<std::string>{"Person"});
  ASSERT_TRUE(r->match.nodes[0].filter.has_value());
  // The comparison reads only n, so it sits on n's node record as a filter on slot 0, and no
  // global filter is left over.
  EXPECT_EQ(ir::to_text(*r->match.nodes[0].filter),
            "Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"age\" }, op: Gt, rhs: Some(Const(IntV(30))) })");
  EXPECT_FALSE(r->match.global_filter.has_value());
  const auto& p = r->projection;
  // RETURN names one column but the projection has two: the sort key is added as an item of its
  // own, __ob_0, and order_by refers to it by that name.
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(ir::to_text(p.items[0]), "NodeProperty { var: 0, key: \"name\", alias: \"n.name\" }");
  EXPECT_EQ(ir::to_text(p.items[1]), "NodeProperty { var: 0, key: \"name\", alias: \"__ob_0\" }");
  ASSERT_EQ(p.order_by.size(), 1u);
  EXPECT_EQ(p.order_by[0].name, "__ob_0");
  EXPECT_EQ(p.order_by[0].direction, SortDirection::Asc);
  ASSERT_TRUE(p.limit.has_value());
  EXPECT_EQ(ir::to_text(*p.limit), "Const(IntV(10))");
  EXPECT_FALSE(p.skip.has_value());
  EXPECT_FALSE(p.is_with || p.distinct || p.aggregating);
}

TEST_F(ReadPartTest, ColumnsComeOutInTheOrderWritten) {
  // Unaliased computed columns used to be re-sorted after the others.
  EXPECT_EQ(names("MATCH (n:Person) RETURN id(n), n.name"), "id(n)|n.name");
  EXPECT_EQ(names("MATCH (n) RETURN count(*) AS k, n.x AS y"), "k|y");
  // With the alias x on n.name the sort adds no column, while the unaliased n.name in the test
  // above does get an __ob_0.
  EXPECT_EQ(names("MATCH (n) RETURN n.name AS x ORDER BY n.name DESC"), "x");
  // Neither sort key is a returned column, so both are appended after the written ones and
  // numbered from 0.
  EXPECT_EQ(names("MATCH (n) RETURN n.a, n.b ORDER BY n.c, n.d"), "n.a|n.b|__ob_0|__ob_1");
}

// A default name is rebuilt from the expression, not copied from the query: function names become
// lower case, so COUNT(n) gives count(n) and toString(n.x) gives tostring(n.x).
TEST_F(ReadPartTest, DefaultColumnNames) {
  EXPECT_EQ(names("MATCH (n) RETURN 1+2, count(*), n.name, n, COUNT(n), toString(n.x)"),
            "1+2|count(*)|n.name|n|count(n)|tostring(n.x)");
  // The sum is folded with integer arithmetic. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so folding through doubles would give 9007199254740992 instead. The alias still shows
  // the sum as written.
  EXPECT_EQ(items("MATCH (n) RETURN 9007199254740993 + 1"),
            "Scalar { expr: Const(IntV(9007199254740994)), alias: \"9007199254740993+1\", phase: PreAgg }\n");
}

TEST_F(ReadPartTest, Aggregates) {
  // A failing aggregate is an error, not a silently missing column.
  EXPECT_EQ(items("MATCH (n) RETURN percentileDisc(DISTINCT 1, 0.5)"),
            "ERR percentileDisc(DISTINCT ...) is not supported");
  // count(p) counts the non-null paths: an argument, not count(*).
  EXPECT_EQ(items("MATCH p = (a)-->(b) RETURN count(p)"),
            "Agg(AggItem { kind: Count, arg: Path { var: 0 }, percentile: None, distinct: false, alias: \"count(p)\" })\n");
  // An aggregate inside a larger expression is moved out to its own item, __agg_0, and the scalar
  // around it reads that name after aggregation. For three rows __agg_0 is 3 and c is 6. The
  // helper item comes after the written column.
  EXPECT_EQ(items("MATCH (n) RETURN count(*) * 2 AS c"),
            "Scalar { expr: Binary(Mul, Var(\"__agg_0\"), Const(IntV(2))), alias: \"c\", phase: PostAgg }\n"
            "Agg(AggItem { kind: Count, arg: Star, percentile: None, distinct: false, alias: \"__agg_0\" })\n");
  auto r = lower("MATCH (n) RETURN n.city, count(*) * 2 AS c");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->projection.aggregating);
}

TEST_F(ReadPartTest, FunctionErrors) {
  EXPECT_EQ(items("MATCH (n) RETURN nosuch(n.x, [1, 2])"), "ERR Unknown function in RETURN: nosuch(n.x, [1, 2])");
  EXPECT_EQ(items("MATCH (n) RETURN id(1)"), "ERR id() expects a node or a relationship variable, got 1");
  EXPECT_EQ(items("MATCH (n) RETURN round(n.x, 2, 3)"),
            "ERR round() expects 1 or 2 args, got 3");
  EXPECT_EQ(items("MATCH (n) RETURN lower(DISTINCT n.x)"), "ERR DISTINCT is only supported for aggregate functions: lower");
}

TEST_F(ReadPartTest, ShapesOfTheReadPart) {
  auto none = lower("MATCH (n) RETURN n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->projection.is_with);
  ClauseList cs = parse_clauses("MATCH (n) RETURN n");
  const auto& m = std::get<Clause::Match>(cs[0].v);
  // With no following clause there is nothing to project, and the result is an empty item list,
  // not an error.
  auto bare = lower_read_part(*cat, m.pattern, nullptr, nullptr);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->projection.items.empty());
  auto with = lower("MATCH (n) WITH n.x AS x RETURN x");
  ASSERT_TRUE(with.ok());
  EXPECT_TRUE(with->projection.is_with);
  // For the same empty pattern lower_read_part returns an error, while try_lower_read_part returns
  // a ReadPart with no nodes, so its caller must look at the content to see that nothing was
  // lowered.
  auto empty = lower_read_part(*cat, {}, nullptr, nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "MATCH requires one or more patterns");
  EXPECT_TRUE(try_lower_read_part(*cat, {}, nullptr, nullptr).match.nodes.empty());
}

TEST_F(ReadPartTest, UndefinedVariables) {
  // m is bound by the UNWIND, which the read part does not see.
  ClauseList cs = parse_clauses("UNWIND [1] AS m MATCH (n) RETURN n ORDER BY m");
  const auto& match = std::get<Clause::Match>(cs[1].v);
  auto r = lower_read_part(*cat, match.pattern, nullptr, &cs[2]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Invalid query: undefined variable 'm'");
  ClauseList items = parse_clauses("UNWIND [1] AS m MATCH (n) RETURN n, m.x");
  auto r2 = lower_read_part(*cat, std::get<Clause::Match>(items[1].v).pattern, nullptr, &items[2]);
  ASSERT_FALSE(r2.ok());
  // message holds the bare text; the "Invalid query: " prefix checked above is added by display().
  EXPECT_EQ(r2.error().message, "undefined variable 'm'");
}

TEST(LoweringSkipLimit, MustNotDependOnVariables) {
  auto ok = lower_skip_limit(return_item("RETURN 2 * 3"));
  ASSERT_TRUE(ok.ok());
  // The product stays an expression tree; it is not folded to 6.
  EXPECT_EQ(ir::to_text(*ok), "Binary(Mul, Const(IntV(2)), Const(IntV(3)))");
  auto bad = lower_skip_limit(return_item("UNWIND [1] AS x RETURN x.count"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "SKIP/LIMIT expression must not depend on variables");
}

TEST(LoweringItemNames, Renderers) {
  struct Case {
    const char* expr;
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"count(*)", "count(*)", "count(*)"},
      {"COUNT(*)", "count(*)", "count(*)"},
      {"count(DISTINCT x.age)", "count(DISTINCT x.age)", "count(DISTINCT x.age)"},
      {"\"it's\"", "'it''s'", "'it''s'"},
      {"['a', 'b']", "['a', 'b']", "['a', 'b']"},
      {"2.0", "2", "2"},
      {"0.1", "0.1", "0.1"},
      {"x.a + 1", "x.a+1", "x.a + 1"},
      {"x.a IS NULL", "x.a IS NULL", "x.a IS NULL"},
      {"x IN [1, 2]", "", "x IN [1, 2]"},
      {"{a: 1, b: 'x'}", "{a: 1, b: 'x'}", "{a: 1, b: 'x'}"},
      {"CASE WHEN x THEN 1 END", "", ""},
  };
  for (const auto& c : cases) {
    AnalyzedExpr e = return_item(std::string("UNWIND [1] AS x RETURN ") + c.expr);
    // Each renderer returns an optional, and value_or lets a refused expression be compared as
    // text. The first form writes x.a+1 without spaces and refuses IN; the second writes x.a + 1
    // and accepts IN. The CASE row is refused by both.
    EXPECT_EQ(try_render_return_item_name(e).value_or(""), c.a) << c.expr;
    EXPECT_EQ(try_render_return_item_name_b(e).value_or(""), c.b) << c.expr;
  }
}

}  // namespace
}  // namespace dalq::lower


namespace dalq::lower {
namespace {

TEST(LoweringLiteralTests, BindReferences) {
  auto bind = [](const char* text) {
    auto r = parse_bind_reference(lowering_test::return_item(std::string("RETURN ") + text));
    return r.ok() ? *r : "ERR " + r.error().message;
  };
  // The function name matches in any case but must be the whole word: bind is accepted and BINDS
  // is not.
  EXPECT_EQ(bind("BIND('people')"), "people");
  EXPECT_EQ(bind("bind('people')"), "people");
  EXPECT_EQ(bind("BIND('')"), "");
  EXPECT_EQ(bind("BIND('a', 'b')"), "ERR BIND() expects exactly one argument");
  EXPECT_EQ(bind("BINDS('a')"), "ERR expected BIND('<name>')");
  EXPECT_EQ(bind("BIND(1)"), "ERR BIND() expects a string literal, got 1");
}

TEST(LoweringLiteralTests, LiteralsAndProcedureArguments) {
  EXPECT_TRUE(is_literal_ast_expr(lowering_test::return_item("RETURN [1, [2, 3], {a: 'x'}]")));
  EXPECT_TRUE(is_literal_ast_expr(lowering_test::return_item("RETURN {}")));
  EXPECT_FALSE(is_literal_ast_expr(lowering_test::return_item("UNWIND [1] AS x RETURN [1, x]")));
  auto bad = expect_string_literal_arg(make_value(ir::prim_int(1)), "vector index name", "db.index.vector.queryNodes");
  ASSERT_FALSE(bad.ok());
  // The procedure name and the argument label passed in both become part of the message, the
  // procedure first.
  EXPECT_EQ(bad.error().message, "db.index.vector.queryNodes vector index name must be a string literal or bound string parameter");
  EXPECT_EQ(*expect_string_literal_arg(make_value(ir::prim_string("idx")), "fulltext index name", "p"), "idx");
}

}  // namespace
}  // namespace dalq::lower
