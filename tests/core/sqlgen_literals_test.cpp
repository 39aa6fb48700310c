// Byte-exact literal texts and quoting.
#include <gtest/gtest.h>

#include <cmath>

#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace {

// Checks the SQL text written for constants, both as exact strings and by what SQLite makes of it.
// The exact cases cover quoting, floats, the canonical property form, the scalar form and the
// tests used in patterns. Where the meaning matters more than the spelling, a SqlHarness evaluates
// the text and returns each cell with a type prefix, such as i: for an integer or b: for a blob.
TEST(SqlgenLiterals, Quoting) {
  EXPECT_EQ(quote_sql_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_sql_ident(""), "\"\"");
  EXPECT_EQ(quote_sql_ident("it's a.b"), "\"it's a.b\"");
  EXPECT_EQ(quote_sql_string("O'Neil"), "'O''Neil'");
  EXPECT_EQ(quote_sql_string(""), "''");
  EXPECT_EQ(quote_sql_string("a\\b\nc"), "'a\\b\nc'");
}

// Whole values keep a decimal point, since SQLite would read a bare 3 as an integer. Very large
// and very small values are written out in digits without an exponent, and 0.1 + 0.2 keeps all the
// digits needed to read back the same double.
TEST(SqlgenLiterals, FloatText) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {-2.0, "-2.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0e20, "100000000000000000000.0"},
      {-0.0, "-0.0"},
      {1.0e-7, "0.0000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_float_literal(c.in), c.out) << c.in;
}

// The spelling is left open here and only the effect is checked: infinities compare beyond 1e308
// on either side, and NaN, which SQLite cannot hold as a number, comes back as a blob.
TEST(SqlgenLiterals, NonFiniteFloatsStayValidSql) {
  sqlgen_test::SqlHarness h;
  EXPECT_EQ(h.eval(sql_float_literal(HUGE_VAL) + " > 1e308"), "i:1");
  EXPECT_EQ(h.eval(sql_float_literal(-HUGE_VAL) + " < -1e308"), "i:1");
  EXPECT_EQ(h.eval(sql_float_literal(std::nan(""))), "b:83");
}

TEST(SqlgenLiterals, CanonicalForm) {
  struct Case {
    PrimV in;
    const char* out;
    bool is_null;
  };
  // Boolean lists pack the first element into the lowest bit: true, false, true sets bits 0 and 2,
  // so the last byte is 05. In the nine-element case the ninth value starts a second byte, giving
  // 01 01.
  const Case cases[] = {
      {NullV{}, "NULL", true},
      {BoolV{true}, "X'01'", false},
      {BoolV{false}, "X'00'", false},
      {IntV{-7}, "-7", false},
      {FloatV{4.0}, "4.0", false},
      {StringV{"it's"}, "'it''s'", false},
      {IntListV{{1, 2}}, "X'37020000000000000001000000000000000200000000000000'", false},
      {BoolListV{{true, false, true}}, "X'36030000000000000005'", false},
      {FloatListV{{1.5}}, "X'380100000000000000000000000000F83F'", false},
      {StringListV{{"a", "b"}}, "X'315B2261222C2262225D'", false},
      // Nine Booleans need two bytes of bits after the two counts.
      {BoolListV{{true, false, false, false, false, false, false, false, true}}, "X'3609000000000000000101'",
       false},
  };
  for (const auto& c : cases) {
    auto r = sql_canonical_property_literal(c.in);
    ASSERT_TRUE(r.ok()) << c.out;
    EXPECT_EQ(r->sql, c.out);
    EXPECT_EQ(r->is_null, c.is_null) << c.out;
  }
}

// Booleans are 0 and 1 here, not the blobs of the canonical form, which matches how json_extract
// returns JSON booleans. Lists have no scalar form and give an error.
TEST(SqlgenLiterals, ScalarForm) {
  EXPECT_EQ(sql_scalar_literal(BoolV{false})->sql, "0");
  EXPECT_EQ(sql_scalar_literal(BoolV{true})->sql, "1");
  EXPECT_EQ(sql_scalar_literal(FloatV{4.0})->sql, "4.0");
  EXPECT_TRUE(sql_scalar_literal(NullV{})->is_null);
  auto bad = sql_scalar_literal(IntListV{{1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "List constants are not supported in json_extract context");
}

// Unlike a single infinite float, which has a literal, one infinite element makes the whole list
// fail.
TEST(SqlgenLiterals, NonFiniteFloatListIsRefusedNotEncoded) {
  auto r = sql_canonical_property_literal(FloatListV{{1.0, HUGE_VAL}});
  EXPECT_FALSE(r.ok());
}

TEST(SqlgenLiterals, PropertyValueLiteralMatchesTheStoredEncodingInSql) {
  // A stored list equals the literal with plain SQL `=`.
  sqlgen_test::SqlHarness h;
  auto lit = sql_canonical_property_literal(IntListV{{1, 2}});
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(h.eval("dalq_value_to_json_text(" + lit->sql + ")"), "t:[1,2]");
  auto text = sql_property_value_literal(PropertyValue(std::string("x'y")));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "'x''y'");
}

TEST(SqlgenLiterals, PatternAndExistsConstants) {
  EXPECT_EQ(*sql_exists_where_literal(FloatV{2.0}), "2");
  EXPECT_EQ(*sql_exists_where_literal(BoolV{true}), "X'01'");
  EXPECT_EQ(*sql_exists_where_literal(StringV{"a'b"}), "'a''b'");
  EXPECT_EQ(sql_exists_where_literal(IntListV{{1}}).error(),
            "existential subquery WHERE currently supports scalar literals only");
  // A null in a pattern matches no row, so the test is a constant false.
  EXPECT_EQ(*sql_pattern_prop_value_test("np_pp", NullV{}), "0=1");
  // The typeof guard does real work: on a column without a declared type, the CAST would lend its
  // numeric affinity to the comparison, and a stored text '2' would equal 2.
  EXPECT_EQ(*sql_pattern_prop_value_test("np_pp", FloatV{2.0}),
            "typeof(np_pp.value) IN ('integer','real') AND np_pp.value = CAST(2 AS NUMERIC)");
  EXPECT_EQ(sql_pattern_prop_value_test("np_pp", StringListV{{"a"}}).error(),
            "pattern predicate property values must be scalar literals");
}

TEST(SqlgenLiterals, PatternPropertyValueTestsOnStoredRows) {
  sqlgen_test::SqlHarness h;
  // The value column has no declared type, so SQLite keeps 30, 30.0 and '30' in three different
  // storage classes.
  h.exec(
      "CREATE TEMP TABLE pp(id INTEGER, value);"
      "INSERT INTO pp VALUES (1, 30), (2, 30.0), (3, '30'), (4, X'01'), (5, 1);");
  auto matching = [&](const PrimV& c) {
    std::string ids;
    for (auto& row : h.rows("SELECT np_pp.id FROM pp np_pp WHERE " + *sql_pattern_prop_value_test("np_pp", c) +
                            " ORDER BY np_pp.id"))
      ids += row[0] + " ";
    return ids;
  };
  // Integer and real 30 both match but the text does not. In the next check the blob in row 4
  // matches true, while the integer 1 in row 5 does not.
  EXPECT_EQ(matching(IntV{30}), "i:1 i:2 ");
  EXPECT_EQ(matching(BoolV{true}), "i:4 ");
  EXPECT_EQ(matching(StringV{"30"}), "i:3 ");
}

}  // namespace
}  // namespace dalq
