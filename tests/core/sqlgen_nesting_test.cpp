// Deeply nested expressions: the generated SQL must grow linearly with the
// nesting (no operand pasted several times per level) and stay within what
// SQLite's parser accepts, and still compute the same values.
#include <gtest/gtest.h>

#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/return_only.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/lower/function_catalogue.h"
#include "lowering_test_support.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace {

// Lowers deeply nested RETURN expressions to SQL, bounds the size of that SQL, and runs it to
// check the value. Text goes through the parser, the RETURN clause is lowered with the function
// catalogue, and the harness executes the resulting statement on SQLite. A separate test skips the
// parser and calls the shared SQL builders directly with computed operands, since those are the
// ones that must be bound once instead of repeated.
class SqlgenNesting : public ::testing::Test {
 protected:
  // Only the last clause is lowered, and it must be a RETURN. Anything else comes back as an
  // error, so callers check the result before reading its SQL.
  Result<ReadSelect, EngineError> lower(const std::string& text) {
    ClauseList cs = lowering_test::parse_clauses(text);
    if (cs.empty()) return make_err(EngineError::internal("no clauses"));
    const auto* r = std::get_if<Clause::Return>(&cs.back().v);
    if (!r) return make_err(EngineError::internal("no RETURN"));
    return lower_return_only_ir(*cat, *r);
  }

  // GoogleTest builds a new fixture for each test, so the catalogue and the database are not
  // shared between tests.
  std::unique_ptr<lower::FunctionCatalogue> cat = lower::build_function_catalogue();
  sqlgen_test::SqlHarness h;
};

// Applies wrap (with "{}" for the inner text) n times around seed.
std::string nest(const std::string& wrap, const std::string& seed, int n) {
  std::string out = seed;
  for (int i = 0; i < n; ++i) {
    // The wrapper needs a {} placeholder, and only its first one is filled. The search runs over
    // the wrapper, not the text built so far, so nest("({} - 1)", "s", 2) gives ((s - 1) - 1).
    const size_t at = wrap.find("{}");
    out = wrap.substr(0, at) + out + wrap.substr(at + 2);
  }
  return out;
}

// Text that pasted an operand twice per level would double each time, and 30 levels would mean
// about a billion copies of the seed. The size limit catches this before the query is run.
TEST_F(SqlgenNesting, NestedExpressionsStaySmallAndRun) {
  struct Case {
    std::string text;
    const char* value;
  };
  // The expected values follow from the nesting. For size(toString(...)), the ten letters give 10,
  // then "10" gives 2, then "2" gives 1, which stays 1 for the remaining levels. Six rounds of x +
  // 1 turn [1, 2] into [7, 8], and thirty subtractions take 100 to 70.
  const Case cases[] = {
      {"RETURN none(x IN ['abc'] WHERE size(x) = 3) AS r", "b:00"},
      {"RETURN none(a IN [[[['abc']]]] WHERE any(b IN a WHERE all(c IN b WHERE single(d IN c WHERE size(d) = 3)))) "
       "AS r",
       "b:00"},
      {"RETURN any(a IN [[1, 2], [3]] WHERE none(b IN a WHERE b > 2)) AS r", "b:01"},
      {"RETURN " + nest("size(toString({}))", "'abcdefghij'", 10) + " AS r", "i:1"},
      {"RETURN " + nest("[x IN {} | x + 1]", "[1, 2]", 6) + " AS r", "j:[7,8]"},
            // A non-literal seed keeps constant folding out of the way.
      {"RETURN " + nest("({} - 1)", "toInteger('100')", 30) + " AS r", "i:70"},
      {"RETURN " + nest("({} * 1)", "toInteger('7')", 30) + " AS r", "i:7"},
      {"RETURN " + nest("({} / 1)", "toInteger('7')", 30) + " AS r", "i:7"},
      {"RETURN " + nest("({} + 'a')", "''", 25) + " AS r", "t:aaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"RETURN " + nest("head(reverse([{}, 0]))", "1", 4) + " AS r", "i:0"},
      {"RETURN " + nest("(({} IN [true]) = true)", "true", 5) + " AS r", "b:01"},
      {"RETURN " + nest("trim(lower({}))", "' A '", 8) + " AS r", "t:a"},
      {"RETURN " + nest("(CASE {} WHEN 1 THEN 1 WHEN 2 THEN 2 ELSE 3 END)", "1", 8) + " AS r", "i:1"},
      {"RETURN " + nest("({} STARTS WITH 'a')", "'abc'", 1) + " AS r", "b:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sel = lower(c.text);
    // An ASSERT, because the lines below read the lowered SQL, which does not exist after an
    // error.
    ASSERT_TRUE(sel.ok()) << sel.error().message;
    // Linear growth keeps every case well under this; the repeated operands
    // of before produced megabytes.
    EXPECT_LT(sel->sql.size(), 20000u);
    const auto rows = h.rows(sel->sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.value);
  }
}

TEST_F(SqlgenNesting, ComprehensionEdges) {
  struct Case {
    const char* text;
    const char* value;
  };
  // The null cases follow three-valued logic. single over [1, 2, null] has one sure match, but the
  // null might be a second, so the answer is NULL. A null source list gives NULL, while an empty
  // one gives an empty list.
  const Case cases[] = {
      {"RETURN [x IN null | x] AS r", "NULL"},
      {"RETURN [x IN [] | x] AS r", "j:[]"},
      {"RETURN [x IN [1, 2, 3] WHERE x > 5] AS r", "j:[]"},
      {"RETURN [x IN [3, null, 1] | x] AS r", "j:[3,null,1]"},
      // The transform is not evaluated for elements the condition drops.
      {"RETURN [x IN [0, 2, 4] WHERE x <> 0 | 8 / x] AS r", "j:[4,2]"},
      {"RETURN [x IN [[1], [2, 3]] WHERE size(x) > 1 | [y IN x | y * 2]] AS r", "j:[[4,6]]"},
      {"RETURN [x IN [1, 2] | [y IN [10, 20] | x + y]] AS r", "j:[[11,21],[12,22]]"},
      {"RETURN all(x IN [] WHERE false) AS a, any(x IN [] WHERE true) AS b", "b:01"},
      {"RETURN single(x IN [1, 2, null] WHERE x = 1) AS r", "NULL"},
      {"RETURN none(x IN [1, 2] WHERE x = 3) AS r", "b:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sel = lower(c.text);
    ASSERT_TRUE(sel.ok()) << sel.error().message;
    const auto rows = h.rows(sel->sql);
    ASSERT_EQ(rows.size(), 1u);
    // Only the first cell is compared. For the query with columns a and b that is a, which is true
    // because an empty list has no element that fails.
    EXPECT_EQ(rows[0][0], c.value);
  }
}

// The shared builders keep their values when their operands are not plain
// references (and so are bound once).
TEST(SqlgenOnce, BuildersOverComputedOperands) {
  sqlgen_test::SqlHarness h;
  // As the cases below show, this evaluates to [10,20,30]: index -1 and index (1 + 1) both give
  // 30, and index (0 + 1) gives 20. It is a function call, not a plain column or literal, so the
  // builders have to bind it.
  const std::string list = "dalq_cypher_reverse(CAST(X'035B33302C32302C31305D' AS BLOB))";  // [10,20,30] reversed
  const std::string json = "dalq_value_to_json_text(" + list + ")";
  struct Case {
    std::string expr;
    const char* value;
  };
  // Cases worth keeping when a builder changes: 3 in [1, NULL] is unknown, yet NULL in an empty
  // list is false, as there is nothing to compare. An index past the end, or into an object, gives
  // NULL. The range from 1 to 4 by 2 stops at 3. Subtracting 10 from -9223372036854775807 leaves
  // the 64-bit range and continues as a real number.
  const Case cases[] = {
      {sql_list_index(json, "-1"), "i:30"},
      {sql_list_index(json, "(1 + 1)"), "i:30"},
      {sql_list_index(json, "3"), "NULL"},
      {sql_list_index("'{\"a\": 1}'", "0"), "NULL"},
      {sql_list_index("'[true, [1]]'", "0"), "b:01"},
      {sql_list_index("'[true, [1]]'", "1"), "j:[1]"},
      {sql_subscript(list, "(0 + 1)"), "i:20"},
      {sql_subscript(list, "NULL"), "NULL"},
      {list_reverse_sql(json), "j:[30,20,10]"},
      {list_reverse_sql("json_quote(lower('AB'))"), "t:ba"},
      {list_all_sql("json_array(json('true'), json('false'))"), "b:00"},
      {list_any_sql("json_array(json('true'), NULL)"), "b:01"},
      {scalar_range_sql("(0 + 1)", "(2 + 2)", "(1 + 1)"), "j:[1,3]"},
      {sql_split("lower('A,B,')", "(',')"), "j:[\"a\",\"b\",\"\"]"},
      {sql_string_predicate("lower('ABC')", SqlStringPredicate::EndsWith, "lower('BC')"), "i:1"},
      {sql_string_predicate("lower('ABC')", SqlStringPredicate::StartsWith, "(1 + 1)"), "NULL"},
      {sql_in_list("(1 + 1)", "json_array(1, 2)"), "i:1"},
      {sql_in_list("3", "json_array(1, NULL)"), "NULL"},
      {sql_in_list("NULL", "json_array()"), "i:0"},
      {sql_in_list("1", "'{\"a\": 1}'"), "NULL"},
      {sql_in_list("json_array(1)", "json_array(json_array(1))"), "i:0"},  // a text is not a list
      {sql_in_list("CAST(X'035B315D' AS BLOB)", "json_array(json_array(1))"), "i:1"},
      {sql_bool_blob_to_truth("(CASE WHEN 1 THEN X'01' END)"), "i:1"},
      {sql_bool_blob_to_truth("1"), "NULL"},
      {sql_truth_to_bool_blob("(2 - 2)"), "b:00"},
      {sql_truth_to_bool_blob("(1 + 1)"), "b:01"},
      {sql_truth_to_bool_blob("NULL"), "NULL"},
      {sql_trim("NULL"), "NULL"},
      {sql_plus_chain({"1", "2.5", "(1 + 1)"}), "r:5.5"},
      {sql_plus_chain({"'a'", "NULL", "'b'"}), "NULL"},
      {sql_subtract("7", "2"), "i:5"},
      {sql_multiply("NULL", "'x'"), "NULL"},
      {sql_subtract("-9223372036854775807", "10"), "r:-9.2233720368547758e+18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(h.eval(c.expr), c.value);
  }
}

}  // namespace
}  // namespace dalq
