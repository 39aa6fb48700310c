// UNWIND sources of Stage 3 (literal lists, range bounds, late expansion),
// row sources of bound input, and the row-field predicates: each text runs on
// an in-memory database with the schema and the SQL functions.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage3/predicates.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage3/unwind.h"
#include "res_expr_builders.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace stage3_expr_unwind_test {
namespace {

using namespace res_expr_build;
using E = ir::ResExpr;
using Op = ir::IRBinOp;
using sqlgen_test::SqlHarness;

// The values a one-column query yields, in order.
std::vector<std::string> column(SqlHarness& h, const std::string& sql) {
  std::vector<std::string> out;
  // The rows are taken in the order the query returns them, without sorting, so callers can check
  // the order as well as the values.
  for (auto& row : h.rows(sql)) out.push_back(row.at(0));
  return out;
}

using Values = std::vector<std::string>;

TEST(Stage3Unwind, LiteralListsYieldTheirElementsInOrder) {
  SqlHarness h;
  // Built in step with the expected values: element k is k * k, so the list starts 0, 1, 4, 9. The
  // gaps grow, so it cannot be expressed as a start and a step.
  std::vector<E> long_list;
  Values long_expected;
  for (int k = 0; k < 600; ++k) {
    // Not a progression: squares.
    long_list.push_back(i(k * k));
    long_expected.push_back("i:" + std::to_string(k * k));
  }
  struct Case {
    const char* name;
    E expr;
    Values expected;
  };
  // Lists with an even step, other integer lists, stored list constants and mixed lists must be
  // indistinguishable from outside. Types survive: 2.0 stays a real, true a Boolean byte, and
  // nested lists and maps arrive as whole values. An empty list yields no row rather than one
  // NULL.
  const std::vector<Case> cases = {
      {"progression", list({i(1), i(2), i(3)}), {"i:1", "i:2", "i:3"}},
      {"descending pair", list({i(3), i(1)}), {"i:3", "i:1"}},
      {"not a progression", list({i(1), i(2), i(4)}), {"i:1", "i:2", "i:4"}},
      {"empty", list({}), {}},
      {"one element", list({i(7)}), {"i:7"}},
      {"integer list constant", c(IntListV{{10, 20, 30}}), {"i:10", "i:20", "i:30"}},
      {"string list constant", c(StringListV{{"a", "b"}}), {"t:a", "t:b"}},
      {"mixed elements", list({b(true), null_(), f(2.0), list({i(1), s("x")}), map({{"k", s("v")}})}),
       {"b:01", "NULL", "r:2", "j:[1,\"x\"]", "j:{\"k\":\"v\"}"}},
      // Beyond SQLite's limit of terms in one compound SELECT.
      {"six hundred elements", list(long_list), long_expected},
  };
  for (const auto& tc : cases) {
    auto values = literal_list_values_sql(tc.expr);
    // Two layers are checked: first that the call succeeded, then that it produced a text. The
    // double dereference below depends on both.
    ASSERT_TRUE(values && *values) << tc.name;
    // The query has no ORDER BY, so the generated source itself has to deliver the elements in
    // list order.
    EXPECT_EQ(column(h, "SELECT value FROM " + **values + " u"), tc.expected) << tc.name;
  }
  // A list with a variable in it and an expression that is no list are not errors here: the call
  // succeeds and holds no text, which tells the caller that this is not a literal list.
  EXPECT_FALSE(*literal_list_values_sql(list({var(0)})));
  EXPECT_FALSE(*literal_list_values_sql(i(3)));
}

TEST(Stage3Unwind, LiteralJsonTextAndItsErrors) {
  // The float 2.0 is written with its fraction so that it does not turn into an integer when the
  // JSON is read back. The tab becomes an escape, and the nested list and map are written as JSON,
  // not as quoted text.
  auto text = literal_json_text(list({i(1), f(2.0), s("a\tb"), list({b(true), null_()}), map({{"k", s("v")}})}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[1,2.0,\"a\\tb\",[true,null],{\"k\":\"v\"}]");

  struct Case {
    E expr;
    const char* message;
  };
  // A stored constant inside a literal list is written as its value.
  auto stored = literal_json_text(list({E{E::PropertyConst{PropertyValue{}}}}));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*stored, "[null]");

  // A variable has no value while the text is being written, and JSON has no notation for
  // infinity, so both end in an error instead of a partial text.
  const std::vector<Case> cases = {
      {list({var(0)}), "unsupported Stage3 shape: UNWIND literal list has unsupported non-const nested element"},
      {list({f(std::numeric_limits<double>::infinity())}), "a stored property, a list or a map cannot hold Infinity or NaN"},
  };
  for (const auto& tc : cases) {
    auto r = literal_json_text(tc.expr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, tc.message);
  }
  // The same kind of list handed to the join builder is an error, unlike in
  // literal_list_values_sql, and it has a message of its own. The two messages differ in wording
  // and are checked separately.
  auto joins = unwind_literal_list_joins({Stage3UnwindItem{list({var(0)}), "x", 0}});
  ASSERT_FALSE(joins.ok());
  EXPECT_EQ(joins.error().message, "unsupported Stage3 shape: UNWIND literal list has unsupported element type");
}

// A field of a literal map row read through the row-source SQL: the row is a
// JSON value blob.
TEST(Stage3Unwind, FieldsOfLiteralMapRows) {
  SqlHarness h;
  // The rows differ in shape on purpose: a is an integer in one and a text in the other, and flag
  // exists only in the first.
  auto values = literal_list_values_sql(list({map({{"a", i(1)}, {"flag", b(false)}}), map({{"a", s("two")}})}));
  ASSERT_TRUE(values);
  // r is listed as a row alias, but the second list, which ties aliases to bound sources, is
  // empty. Its fields are therefore read out of the element value and not from columns of a view.
  Stage3RowSources sources{{"r"}, {}};
  // Every field must give one result per row, in row order. A key that a row lacks gives NULL for
  // that row and does not drop it, as flag shows for the second map.
  for (const auto& [field, expected] : std::vector<std::pair<std::string, Values>>{
           {"a", {"i:1", "t:two"}}, {"flag", {"b:00", "NULL"}}, {"missing", {"NULL", "NULL"}}}) {
    auto sql = unwind_row_field_sql(sources, "r", field);
    ASSERT_TRUE(sql);
    // The field's SQL refers to the join alias "u_r", so the element source has to be joined under
    // exactly that name.
    EXPECT_EQ(column(h, "SELECT " + *sql + " FROM (SELECT 1) CROSS JOIN " + **values + " \"u_r\""), expected) << field;
  }
}

TEST(Stage3Unwind, RangeBounds) {
  SqlHarness h;
  Stage3ExprContext ctx;
  ctx.scalar_names = {"n", "unbound"};
  // n evaluates to 4 through a subquery. r__value is plain JSON text here, and field k is read
  // from it as the integer 6.
  const Stage3ColumnMap cols = {{"n", "(SELECT 4)"}, {"r__value", "'{\"k\": 6}'"}};
  struct Case {
    const char* name;
    E expr;
    // This pointer also selects the branch in the loop: nullptr means that the lowering must fail
    // with the message in the next member.
    const char* value;  // evaluated, or nullptr for an error
    const char* message;
  };
  // With n = 4 the product is 8, and (4 + 3) % 4 gives 3. The large literal does not fit 32 bits
  // and must not lose digits or become a real. A Boolean bound counts as the integer 1, unlike in
  // the general value lowering. Among the rejected shapes, a comparison is refused although its
  // operands are plain numbers.
  const std::vector<Case> cases = {
      {"large literal stays a number", i(10000000000), "i:10000000000", ""},
      {"boolean", b(true), "i:1", ""},
      {"product", bin(Op::Mul, var(0), i(2)), "i:8", ""},
      {"sum and modulo", bin(Op::Mod, bin(Op::Add, var(0), i(3)), i(4)), "i:3", ""},
      {"row field", E{E::RowField{"r", "k"}}, "i:6", ""},
      {"size of a text", E{E::Size{ir::Box<E>(s("abcd"))}}, "i:4", ""},
      {"list bound", c(IntListV{{1}}), nullptr, "unsupported Stage3 shape: dynamic UNWIND range only supports scalar bounds"},
      {"comparison", bin(Op::Lt, i(1), i(2)), nullptr,
       "unsupported Stage3 shape: dynamic UNWIND range only supports arithmetic scalar bounds"},
      {"property", E{E::Graph{ir::Graph<ir::Slot>{ir::Graph<ir::Slot>::Prop{ir::GraphVarKind::Node, 0, "age"}}}},
       nullptr, "unsupported Stage3 shape: dynamic UNWIND range bound uses an unsupported expression shape"},
      {"slot out of range", var(9), nullptr, "unsupported Stage3 shape: dynamic UNWIND range var id out of bounds"},
      {"unbound scalar", var(1), nullptr,
       "unsupported Stage3 shape: dynamic UNWIND range cannot reference scalar alias 'unbound' in this Stage3 path"},
      {"unknown row alias", E{E::RowField{"q", "k"}}, nullptr,
       "unsupported Stage3 shape: dynamic UNWIND range cannot resolve row alias 'q' in this Stage3 path"},
      {"runtime value", E{E::RuntimeNan{}}, nullptr,
       "unsupported Stage3 shape: dynamic UNWIND range does not support internal runtime values"},
      {"temporal", E{E::PropertyConst{PropertyValue{}}}, nullptr,
       "unsupported Stage3 shape: dynamic UNWIND range does not support temporal bounds"},
  };
  for (const auto& tc : cases) {
    // Bounds have their own lowering with its own messages: an unbound scalar is reported as a
    // range problem here, not with the text that the general expression lowering uses.
    auto sql = range_bound_sql(ctx, cols, tc.expr);
    if (tc.value) {
      ASSERT_TRUE(sql.ok()) << tc.name << ": " << sql.error().message;
      EXPECT_EQ(h.eval(*sql), tc.value) << tc.name;
    } else {
      ASSERT_FALSE(sql.ok()) << tc.name;
      EXPECT_EQ(sql.error().message, tc.message) << tc.name;
    }
  }
}

// Late expansion over a binds table b: row 1 holds the list [10, 20] and the
// node id 1, row 2 a NULL list, row 3 the empty list.
class Stage3LateExpansion : public ::testing::Test {
 protected:
  // v repeats the row number, so a result can be traced to its binding row by its value. Lists and
  // maps are stored as the byte 03 followed by JSON text. Only row 1 has a map in m; the other
  // rows hold NULL there.
  void SetUp() override {
    h.exec(
        "CREATE TEMP TABLE binds(\"__rn\" INTEGER PRIMARY KEY, xs BLOB, v INTEGER, m BLOB);"
        "INSERT INTO binds VALUES (1, CAST(X'03' || CAST('[10,20]' AS BLOB) AS BLOB), 1, "
        "CAST(X'03' || CAST('{\"k\":\"first\"}' AS BLOB) AS BLOB)),"
        " (2, NULL, 2, NULL), (3, CAST(X'03' || CAST('[]' AS BLOB) AS BLOB), 3, NULL);");
    // Gives the slots used below: var(0) is the list xs, var(1) the number v and var(2) the map m.
    ctx.scalar_names = {"xs", "v", "m"};
  }
  // Rows of SELECT b.__rn, <rebound sql of each name> FROM binds b <joins>.
  std::vector<std::vector<std::string>> expand(const std::vector<Stage3UnwindItem>& items,
                                               const std::vector<std::string>& names,
                                               const Stage3AliasKinds& kinds = {}) {
    // The result has two parts that belong together: joins, which adds the element sources to the
    // binds table, and rebound, which gives the new SQL for names that now have to be read from
    // those sources.
    auto exp = late_unwind_expansion_sql(ctx, cols, items, kinds);
    // ASSERT macros return without a value and so cannot be used in a function that returns rows.
    // The failure is recorded here and the next line leaves with no rows.
    EXPECT_TRUE(exp.ok()) << (exp.ok() ? "" : exp.error().message);
    if (!exp.ok()) return {};
    std::string select = "SELECT b.\"__rn\"";
    std::string order = "b.\"__rn\"";
    for (const auto& n : names) {
      auto it = exp->rebound.find(n);
      EXPECT_NE(it, exp->rebound.end()) << n;
      // A name without new SQL is reported above and left out of the select list, so the query can
      // still run and show the other columns.
      if (it != exp->rebound.end()) select += ", " + it->second;
    }
    // Sorting by the key of each item in turn gives nested loop order: binding row first, then the
    // position in the first list, then in the second.
    for (const auto& item : items) order += ", u_" + item.alias + ".key";
    return h.rows(select + " FROM binds b\n" + exp->joins + "ORDER BY " + order);
  }
  SqlHarness h;
  Stage3ExprContext ctx;
  // The texts refer to the alias b, which the queries must give to the binds table. r__fk starts
  // with a recognisable old value, so a result of 'stale' would show that the expansion had failed
  // to replace it.
  Stage3ColumnMap cols{{"xs", "b.xs"}, {"v", "b.v"}, {"m", "b.m"}, {"r__fk", "'stale'"}};
};

// Both x and x__value have to read the element. With two items, row 1 has v = 1 and x = 10 and
// then 20, so y runs over [1, 11] and then [1, 21], four rows in total. The second source
// therefore has to be joined after the first, whose element it reads.
TEST_F(Stage3LateExpansion, ListExpressionsExpandPerRow) {
  // A NULL list and an empty list give no rows for their binding row.
  EXPECT_EQ(expand({{var(0), "x", 0}}, {"x", "x__value"}),
            (std::vector<std::vector<std::string>>{{"i:1", "i:10", "i:10"}, {"i:1", "i:20", "i:20"}}));
  // A later item reads the element of an earlier one.
  EXPECT_EQ(expand({{var(0), "x", 0}, {list({var(1), bin(Op::Add, E{E::RowField{"x", "value"}}, i(1))}), "y", 1}},
                   {"x", "y"}),
            (std::vector<std::vector<std::string>>{{"i:1", "i:10", "i:1"},
                                                   {"i:1", "i:10", "i:11"},
                                                   {"i:1", "i:20", "i:1"},
                                                   {"i:1", "i:20", "i:21"}}));
}

// The list has a fixed length but its items depend on the row: [v, v * 10] gives 2 and 20 for row
// 2. It cannot be computed once and shared between binding rows.
TEST_F(Stage3LateExpansion, LiteralListItemsEvaluatePerRow) {
  EXPECT_EQ(expand({{list({var(1), bin(Op::Mul, var(1), i(10))}), "x", 0}}, {"x"}),
            (std::vector<std::vector<std::string>>{
                {"i:1", "i:1"}, {"i:1", "i:10"}, {"i:2", "i:2"}, {"i:2", "i:20"}, {"i:3", "i:3"}, {"i:3", "i:30"}}));
  // No items: no rows at all.
  EXPECT_TRUE(expand({{list({}), "x", 0}}, {"x"}).empty());
}

// The list [m] has one element even when m is NULL, so rows 2 and 3 stay in the result with a NULL
// field. This differs from unwinding a NULL list, which removes the row.
TEST_F(Stage3LateExpansion, FieldsAndEntityIdsFollowTheElement) {
  // r's field k had a column of the row; after the expansion it reads the
  // element.
  EXPECT_EQ(expand({{list({var(2)}), "r", 0}}, {"r__fk"}),
            (std::vector<std::vector<std::string>>{{"i:1", "t:first"}, {"i:2", "NULL"}, {"i:3", "NULL"}}));
  // Replaces the map of row 1 with a reference to node 42. It has to come after the first
  // expansion, which still reads field k of that map.
  h.exec("UPDATE binds SET m = CAST(X'80' || CAST('42' AS BLOB) AS BLOB) WHERE \"__rn\" = 1");
  // The kinds argument marks n as a node, kind 0. With it n__id is rebound to the id taken out of
  // the element, so row 1 gives 42 and a NULL element gives a NULL id.
  EXPECT_EQ(expand({{list({var(2)}), "n", 0}}, {"n__id"}, {{"n", 0}}),
            (std::vector<std::vector<std::string>>{{"i:1", "i:42"}, {"i:2", "NULL"}, {"i:3", "NULL"}}));
}

// Given the binds table, range() expands through a recursive CTE per row
// rather than as one JSON list built in memory.
TEST_F(Stage3LateExpansion, RangesExpandThroughARecursiveCte) {
  // Works like expand(), but passes the name of the binds table, puts the WITH clause in front and
  // allows a tail such as LIMIT after the ORDER BY.
  auto run = [&](const std::vector<Stage3UnwindItem>& items, const std::vector<std::string>& names,
                 const std::string& tail) {
    auto exp = late_unwind_expansion_sql(ctx, cols, items, {}, "binds");
    EXPECT_TRUE(exp.ok()) << (exp.ok() ? "" : exp.error().message);
    if (!exp.ok()) return std::vector<std::vector<std::string>>{};
    std::string select = "SELECT b.\"__rn\"";
    std::string order = "b.\"__rn\"";
    // at() throws when a name was not rebound, so the test fails there instead of running a query
    // with a column missing.
    for (const auto& n : names) select += ", " + exp->rebound.at(n);
    for (const auto& item : items) order += ", u_" + item.alias + ".key";
    // The common table expressions must open the statement, because the joins refer to them.
    // Leaving out this clause would make the joins name tables that do not exist.
    return h.rows(late_unwind_with_clause(*exp) + select + " FROM binds b\n" + exp->joins + "ORDER BY " + order +
                  tail);
  };
  // range(v, v * 2): row 1 gives 1..2, row 2 gives 2..4, row 3 gives 3..6.
  const E per_row = range(var(1), bin(Op::Mul, var(1), i(2)), i(1));
  EXPECT_EQ(run({{per_row, "x", 0}}, {"x"}, ""),
            (std::vector<std::vector<std::string>>{{"i:1", "i:1"}, {"i:1", "i:2"}, {"i:2", "i:2"}, {"i:2", "i:3"},
                                                   {"i:2", "i:4"}, {"i:3", "i:3"}, {"i:3", "i:4"}, {"i:3", "i:5"},
                                                   {"i:3", "i:6"}}));
  // The range 1..200000 is repeated for the three binding rows, giving 600000 rows. One run sums
  // to 200000 * 200001 / 2 = 20000100000, and three of them to 60000300000, so the sum also
  // catches lost or repeated elements that leave the count unchanged.
  auto big = late_unwind_expansion_sql(ctx, cols, {{range(i(1), i(200000), i(1)), "x", 0}}, {}, "binds");
  ASSERT_TRUE(big.ok());
  // One range item needs one common table expression, even though it serves three binding rows.
  EXPECT_EQ(big->ctes.size(), 1u);
  EXPECT_EQ(h.rows(late_unwind_with_clause(*big) + "SELECT COUNT(*), SUM(" + big->rebound.at("x") +
                   ") FROM binds b\n" + big->joins),
            (std::vector<std::vector<std::string>>{{"i:600000", "i:60000300000"}}));
  // A zero step or a NULL bound gives no rows.
  EXPECT_TRUE(run({{range(i(1), i(3), i(0)), "x", 0}}, {"x"}, "").empty());
  // The recursion must not start at all when a bound is NULL. All three binding rows disappear, in
  // the same way as for a NULL list.
  EXPECT_TRUE(run({{range(i(1), null_(), i(1)), "x", 0}}, {"x"}, "").empty());
  // A range over an earlier item's element is expanded per expanded row.
  EXPECT_EQ(run({{list({i(2)}), "x", 0}, {range(i(1), E{E::RowField{"x", "value"}}, i(1)), "y", 1}}, {"y"},
                " LIMIT 2"),
            (std::vector<std::vector<std::string>>{{"i:1", "i:1"}, {"i:1", "i:2"}}));
}

TEST(Stage3Rows, RowSourceJoinsAndFields) {
  SqlHarness h;
  // The view offers the rowid as __rowid and each column with an f in front, so name becomes
  // fname. In seed, r__value holds a rowid of t: 2 points to the row 'b', while 99 has no row and
  // stands for one that has gone.
  h.exec(
      "CREATE TEMP TABLE t(name TEXT, flag);"
      "INSERT INTO t VALUES ('a', 1), ('b', 0);"
      "CREATE TEMP VIEW \"__pad_v:t\" AS SELECT rowid AS \"__rowid\", name AS fname, flag AS fflag FROM t;"
      "CREATE TEMP TABLE seed(\"__rn\" INTEGER PRIMARY KEY, \"r__value\" BLOB, \"q__value\" BLOB);"
      "INSERT INTO seed VALUES (1, 2, '{\"z\": 9}'), (2, 99, NULL);");
  // r and q are tied to sources, w is not. An alias without a source is fed by an UNWIND, and here
  // that leaves a comment line in place of its join.
  Stage3RowSources sources{{"r", "q", "w"}, {{"r", "t"}, {"q", "odd name"}}};

  // Every bound source is read through its pad view, whatever its name; the
  // join aliases are quoted pieces of the row aliases, and the UNWIND
  // comment holds no name as written.
  EXPECT_EQ(seeded_row_source_joins(sources, "", {}),
            "CROSS JOIN \"__pad_v:t\" \"u_r\"\nCROSS JOIN \"__pad_v:odd name\" \"u_q\"\n-- CROSS JOIN <unwind> \"u_w\"\n");
  // Without a seed table the seeded and the plain builder have to produce the same text.
  EXPECT_EQ(row_source_joins(sources, false, {}),
            "CROSS JOIN \"__pad_v:t\" \"u_r\"\nCROSS JOIN \"__pad_v:odd name\" \"u_q\"\n-- CROSS JOIN <unwind> \"u_w\"\n");
  const Stage3RowSources one_bound{{"r", "q", "w"}, {{"r", "t"}}};
  // The carried columns decide the join. r has a source, so its carried value is a rowid and leads
  // back to the view. q has none, so its carried value is the row itself and is fetched by row
  // number. The alias s stands for the seed table and has to be supplied by the surrounding query.
  EXPECT_EQ(seeded_row_source_joins(one_bound, "seed", {"__rn", "r__value", "q__value"}),
            "LEFT JOIN \"__pad_v:t\" \"u_r\" ON \"u_r\".\"__rowid\" = s.\"r__value\"\n"
            "JOIN (SELECT \"__rn\" AS \"__carried_rn\", \"q__value\" AS value FROM \"seed\") \"u_q\" ON "
            "\"u_q\".\"__carried_rn\" = s.\"__rn\"\n-- CROSS JOIN <unwind> \"u_w\"\n");
  // Names that differ in case or hold quotes, blanks or line breaks get
  // join aliases of their own, made of [a-z0-9_] only.
  const Stage3RowSources odd{{"x", "X", "a\"b\n) --"}, {}};
  // Characters outside the plain set are written as an underscore and two hex digits: X is 58, the
  // quote 22 and the line break 0a. So x gives u_x and X gives u__58, which stay apart even though
  // SQLite ignores case in names. The line break must not survive, since it would end the SQL
  // comment early.
  EXPECT_EQ(row_source_joins(odd, false, {}),
            "-- CROSS JOIN <unwind> \"u_x\"\n-- CROSS JOIN <unwind> \"u__58\"\n"
            "-- CROSS JOIN <unwind> \"u_a_22b_0a_29_20_2d_2d\"\n");

  // After WITH: a carried rowid whose row is gone keeps its binding row.
  const Stage3RowSources carried_sources{{"r", "q"}, {{"r", "t"}}};
  const std::string joins = seeded_row_source_joins(carried_sources, "seed", {"r__value", "q__value"});
  // For an alias with a source, an ordinary field is a column of the view and "value" is its
  // rowid. For q, which has no source here, z has to be taken out of the JSON in the carried
  // value.
  auto name = unwind_row_field_sql(carried_sources, "r", "name");
  auto rowid = unwind_row_field_sql(carried_sources, "r", "value");
  auto z = unwind_row_field_sql(carried_sources, "q", "z");
  ASSERT_TRUE(name && rowid && z);
  EXPECT_EQ(*rowid, "\"u_r\".\"__rowid\"");
  // seed must be given the alias s because the join conditions use it. Row 1 finds rowid 2, hence
  // 'b' and 2, and reads 9 from q. Row 2 looks for rowid 99, finds nothing, and is kept by the
  // LEFT JOIN with NULL fields.
  EXPECT_EQ(h.rows("SELECT s.\"__rn\", " + *name + ", " + *rowid + ", " + *z + " FROM seed s\n" + joins +
                   "ORDER BY s.\"__rn\""),
            (std::vector<std::vector<std::string>>{{"i:1", "t:b", "i:2", "i:9"}, {"i:2", "NULL", "NULL", "NULL"}}));

  struct Case {
    const char* alias;
    const char* field;
    std::optional<std::string> expected;
  };
  const Stage3RowSources one{{"only"}, {}};
  const std::vector<Case> cases = {
      {"", "value", "\"u_only\".value"},  // the one row alias is meant
      {"other", "value", std::nullopt},
  };
  // An empty alias is accepted while there is just one row alias to choose from. An unknown alias
  // gives no text, even if only one alias exists.
  for (const auto& tc : cases) EXPECT_EQ(unwind_row_field_sql(one, tc.alias, tc.field), tc.expected);
  EXPECT_EQ(unwind_row_field_sql(sources, "", "value"), std::nullopt);  // ambiguous
  // The same field of q changes its meaning with the sources: the rowid when q is tied to a
  // source, the element value when it is not.
  EXPECT_EQ(unwind_row_field_sql(sources, "q", "value"), "\"u_q\".\"__rowid\"");
  EXPECT_EQ(unwind_row_field_sql(one_bound, "q", "value"), "\"u_q\".value");
  // Takes the combined column name apart at __f: r__fname is field name of row r, which the view
  // offers as fname.
  EXPECT_EQ(unwind_row_field_sql_of_name(sources, "r__fname"), "\"u_r\".\"fname\"");
}

TEST(Stage3Predicates, RowFieldEqualsConstant) {
  SqlHarness h;
  const Stage3RowSources sources{{"r"}, {}};
  const ir::ResOperand field = ir::ResOperand::RowField{"r", "value"};
  // Builds a row source with a single cell under the alias that the predicate reads, and evaluates
  // the predicate on it. COALESCE turns an unknown result into 0, so the table below separates
  // only match from no match.
  auto matches = [&](const PrimV& constant, const std::string& cell) {
    auto sql = stage3_truthiness_sql(sources, field, ir::ResOperand::Const{constant});
    EXPECT_TRUE(sql.ok() && sql->has_value());
    // EXPECT does not leave the lambda, so this check keeps the dereference below from running
    // without a text.
    if (!sql.ok() || !*sql) return std::string("<none>");
    return h.eval("COALESCE((SELECT " + **sql + " FROM (SELECT " + cell + " AS value) u_r), 0)");
  };
  struct Case {
    PrimV constant;
    const char* cell;
    const char* expected;
  };
  // Cells are compared by meaning and not by storage type: the text 'TRUE' equals true, 0.0 equals
  // false, and both '2' and '2.0' equal 2. Two limits matter: 'abc' must not equal 0, which a
  // plain SQLite cast to INTEGER would make of it, and the Boolean byte 01 is no number. NULL
  // equals neither true nor false.
  const std::vector<Case> cases = {
      {BoolV{true}, "'TRUE'", "i:1"},   {BoolV{true}, "X'01'", "i:1"},  {BoolV{true}, "X'00'", "i:0"},
      {BoolV{false}, "0.0", "i:1"},     {BoolV{false}, "NULL", "i:0"},  {BoolV{true}, "NULL", "i:0"},
      {IntV{2}, "'2'", "i:1"},          {IntV{2}, "'2.0'", "i:1"},      {IntV{2}, "2", "i:1"},
      {IntV{2}, "3", "i:0"},            {IntV{0}, "'abc'", "i:0"},      {IntV{0}, "X'01'", "i:0"},
      {FloatV{2.0}, "2", "i:1"},        {FloatV{2.5}, "'2.5'", "i:1"},  {StringV{"x"}, "'x'", "i:1"},
      {StringV{"x"}, "'y'", "i:0"},
  };
  for (const auto& tc : cases) EXPECT_EQ(matches(tc.constant, tc.cell), tc.expected) << tc.cell;

  // No answer for NULL and list constants, for a non-constant side and for a
  // name that is no row field; the caller swaps or lowers generally.
  const std::vector<std::pair<ir::ResOperand, ir::ResOperand>> no_answer = {
      {field, ir::ResOperand::Const{NullV{}}},
      {field, ir::ResOperand::Const{IntListV{{1}}}},
      {ir::ResOperand::Const{StringV{"x"}}, field},
      {ir::ResOperand::RowField{"other", "a"}, ir::ResOperand::Const{IntV{1}}},
  };
  for (const auto& [l, r] : no_answer) {
    auto sql = stage3_truthiness_sql(sources, l, r);
    // Having no answer is a success that holds no text, distinct from an error. A caller has to
    // check both layers before using the SQL.
    ASSERT_TRUE(sql.ok());
    EXPECT_FALSE(sql->has_value());
  }
}

TEST(Stage3Predicates, OptionalWhereHelpers) {
  using O = ir::ResOperand;
  // The left side and the operator stay fixed, so the three cases differ only in the right side: a
  // text, nothing, or a constant of the wrong type.
  auto pred = [](std::optional<O> rhs) {
    return ir::ResPredicate{O::BindCol{"a__name"}, ir::PropOp::StartsWith, std::move(rhs)};
  };
  auto ok = optional_where_starts_with_sql(pred(O::Const{StringV{"it's"}}));
  ASSERT_TRUE(ok.ok());
  // The result is a finished SQL literal including its quotes, and the quote inside the text is
  // doubled. Callers must not quote it again.
  EXPECT_EQ(*ok, "'it''s'");
  auto missing = optional_where_starts_with_sql(pred(std::nullopt));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "unsupported Stage3 shape: OPTIONAL WHERE STARTS WITH missing RHS");
  auto number = optional_where_starts_with_sql(pred(O::Const{IntV{1}}));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().message, "unsupported Stage3 shape: OPTIONAL WHERE STARTS WITH requires const string RHS");

  const Stage3ColumnMap cols = {{"x", "u_x.value"}, {"m__id", "o.m_id"}};
  // The cases show the order of the lookup: x has an entry of its own, m is found through m__id,
  // and a is listed as an entity and so becomes the id column a__id of b. Names that match none of
  // these, such as __rn and other, are read from b as they stand.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"x", "u_x.value"}, {"m", "o.m_id"}, {"__rn", "b.\"__rn\""}, {"a", "b.\"a__id\""}, {"other", "b.\"other\""},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(optional_where_column_sql(name, {"a"}, {"r"}, cols), expected) << name;
  }
}

TEST(Stage3Unwind, SplitPropertyColumn) {
  // The empty entry stands for an anonymous node and must not match a column such as __rn, whose
  // part before the underscores is empty too.
  const std::vector<std::string> nodes = {"n", ""};
  // n is listed as a relationship as well as a node. n__fage is expected to be reported as a node
  // property, so the node names take precedence.
  const std::vector<std::string> rels = {"r", "n"};
  struct Case {
    const char* column;
    std::optional<std::string> var;
    bool relationship;
  };
  // A property column is a known variable, then __f, then the encoded key. That is why n__fid is a
  // property named id while n__id is the entity's own id and gives nothing. An underscore in the
  // key starts a two-digit hex escape: _41 is complete, but _4 is cut short and the column is
  // refused.
  const std::vector<Case> cases = {
      {"n__fage", "n", false}, {"r__fsince", "r", true}, {"n__id", std::nullopt, false},
      {"n__value", std::nullopt, false}, {"n____value", std::nullopt, false}, {"x__fage", std::nullopt, false},
      {"__rn", std::nullopt, false}, {"plain", std::nullopt, false}, {"n__age", std::nullopt, false},
      {"n__fid", "n", false}, {"n__f_41ge", "n", false}, {"n__f_4", std::nullopt, false},
  };
  for (const auto& tc : cases) {
    auto split = split_property_column(tc.column, nodes, rels);
    // Once both sides agree on having a value, tc.var can be dereferenced inside the if below.
    ASSERT_EQ(split.has_value(), tc.var.has_value()) << tc.column;
    if (split) {
      EXPECT_EQ(split->var, *tc.var);
      EXPECT_EQ(split->relationship, tc.relationship) << tc.column;
    }
  }
}

}  // namespace
}  // namespace stage3_expr_unwind_test
}  // namespace dalq
