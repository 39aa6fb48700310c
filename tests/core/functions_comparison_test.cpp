// Three-valued equality and ordering across value kinds, the boolean
// connectives, list quantifiers and the sort key, on a library connection.
#include "core/backends/default/functions/sql_bool_adapter.h"
#include "functions_fixture.h"

using namespace fn_test;

namespace {

// A list blob in its canonical property form.
#define INTLIST(text) "dalq_cypher_canonical_property_value(" LIST(text) ")"

// Checks comparison and boolean logic where a result may be true, false or unknown, with eval()
// rendering unknown as NULL. Comparisons answer with the integers 1 and 0, while connectives and
// quantifiers work on boolean blobs and JSON booleans, so a comparison has to pass through an
// adapter before it is combined. The tests follow that path: equality and ordering alone,
// connectives alone, the two joined by the adapters, then quantifiers and the sort key.
class ComparisonFunctions : public FunctionsTest {};

TEST_F(ComparisonFunctions, EqualityIsThreeValuedAcrossKinds) {
  // Values of different kinds are unequal, not unknown, so 1 against 'x' is 0. In lists a definite
  // difference beats a null: [2,null] against [1,null] is 0, while [1,null] against itself is
  // unknown. Map keys match in any order. Nodes compare by identity and paths by the identities
  // along them, so differing labels or types do not count. A malformed entity or path fails even
  // beside a plain number, where the kinds alone would have settled the answer.
  const Case cases[] = {
      {"dalq_cypher_eq(1, 1.0)", "int:1"},
      {"dalq_cypher_eq(1, 'x')", "int:0"},
      {"dalq_cypher_eq(NULL, NULL)", "NULL"},
      {"dalq_cypher_eq(1, NULL)", "NULL"},
      // An infinity equals itself, as floats compare; NaN equals nothing.
      {"dalq_cypher_eq(9e999, 9e999)", "int:1"},
      {"dalq_cypher_eq(-9e999, 9e999)", "int:0"},
      {"dalq_cypher_ne(-9e999, -9e999)", "int:0"},
      {"dalq_cypher_eq(9e999, 9223372036854775807)", "int:0"},
      {"dalq_cypher_eq(9007199254740993, 9007199254740992.0)", "int:1"},  // via the float
      {"dalq_cypher_eq('a', 'a')", "int:1"},
      {"dalq_cypher_eq(X'01', X'01')", "int:1"},
      {"dalq_cypher_eq(X'01', 1)", "int:0"},
      {"dalq_cypher_eq(X'83', X'83')", "int:0"},
      {"dalq_cypher_ne(X'83', X'83')", "int:1"},
      {"dalq_cypher_eq(X'83', NULL)", "NULL"},
      {"dalq_cypher_eq(1, X'83')", "int:0"},
      {"dalq_cypher_eq(" INTLIST("[1,2]") ", " LIST("[1.0, 2]") ")", "int:1"},
      {"dalq_cypher_eq(" LIST("[1,null]") ", " LIST("[1,null]") ")", "NULL"},
      {"dalq_cypher_eq(" LIST("[2,null]") ", " LIST("[1,null]") ")", "int:0"},
      {"dalq_cypher_eq(" LIST("\"a\"") ", 'a')", "int:0"},
      {"dalq_cypher_eq(" LIST("{\"a\":1,\"b\":[2]}") ", CAST(X'32' || '{\"b\":[2.0],\"a\":1}' AS BLOB))", "int:1"},
      {"dalq_cypher_eq(" NODE("{\"identity\":5}") ", " NODE("{\"identity\":5,\"labels\":[]}") ")", "int:1"},
      {"dalq_cypher_eq(" NODE("{\"identity\":5}") ", " REL("{\"identity\":5}") ")", "int:0"},
      // A reference is the entity it names (startNode(r) against a node
      // taken out of a list).
      {"dalq_cypher_eq(" NODE("{\"identity\":5}") ", CAST(X'80' || '5' AS BLOB))", "int:1"},
      {"dalq_cypher_eq(" NODE("{\"identity\":5}") ", CAST(X'80' || '6' AS BLOB))", "int:0"},
      {"dalq_cypher_eq(CAST(X'81' || '5' AS BLOB), CAST(X'80' || '5' AS BLOB))", "int:0"},
      {"dalq_cypher_eq(" NODE("{\"name\":1}") ", 1)", "error:entity JSON payload is missing identity"},
      {"dalq_cypher_eq(" PATH("{}") ", 1)", "error:path JSON payload must be an array"},
      {"dalq_cypher_eq(" PATH("[{\"identity\":1,\"labels\":[]},{\"identity\":2,\"type\":\"T\"},{\"identity\":3,\"labels\":[]}]") ", " PATH("[{\"identity\":1,\"labels\":[\"x\"]},{\"identity\":2,\"type\":\"U\"},{\"identity\":3,\"labels\":[]}]") ")", "int:1"},
      {"dalq_cypher_eq(" PATH("[{\"identity\":1,\"labels\":[]}]") ", " PATH("[{\"identity\":2,\"labels\":[]}]") ")", "int:0"},
      {"dalq_cypher_eq(" DATE("2024-01-15") ", " DATE("2024-01-15") ")", "int:1"},
      // Same UTC time of day, different encodings: not equal.
      {"dalq_cypher_eq(" TIME("12:00+01:00") ", " TIME("11:00Z") ")", "int:0"},
      {"dalq_cypher_eq(" DUR("P1D") ", " DUR("P1D") ")", "int:1"},
      {"dalq_cypher_eq(CAST('a' AS BLOB), CAST('a' AS BLOB))", "int:1"},  // raw bytes
      {"dalq_cypher_eq(CAST(X'C3' AS TEXT), 'a')", "error:invalid UTF-8"},
  };
  EXPECT_CASES(cases);
}

TEST_F(ComparisonFunctions, OrderingComparesWithinKindsOnly) {
  // Different kinds have no order and give NULL, where equality gives 0. NaN against a number is
  // false for both lt and gte, so neither is the negation of the other. Lists compare element by
  // element, and a list that is a prefix of another comes first. Times compare by instant:
  // 12:00+01:00 is 11:00Z, so lte holds and lt does not, although eq calls the two unequal. Maps,
  // durations, nodes and paths have no order. 'é' starts with byte C3, above 'z' only when bytes
  // are read as unsigned.
  const Case cases[] = {
      {"dalq_cypher_lt(1, 2)", "int:1"},
      {"dalq_cypher_lt(2, 1.5)", "int:0"},
      {"dalq_cypher_gte(2, 2.0)", "int:1"},
      {"dalq_cypher_gt(9e999, 1)", "int:1"},
      {"dalq_cypher_lt(1, 'a')", "NULL"},
      {"dalq_cypher_lt('a', 'b')", "int:1"},
      {"dalq_cypher_lt('ab', 'a')", "int:0"},
      {"dalq_cypher_lt('z', 'é')", "int:1"},  // unsigned bytes
      {"dalq_cypher_lt(X'00', X'01')", "int:1"},
      {"dalq_cypher_lt(NULL, 1)", "NULL"},
      {"dalq_cypher_lt(X'83', 1)", "int:0"},
      {"dalq_cypher_gte(X'83', 1)", "int:0"},
      {"dalq_cypher_gte(1, X'83')", "int:0"},
      {"dalq_cypher_lt(X'83', X'83')", "int:0"},
      {"dalq_cypher_lt(X'83', 'a')", "NULL"},
      {"dalq_cypher_lt(" LIST("[1,2]") ", " LIST("[1,2,3]") ")", "int:1"},
      {"dalq_cypher_lt(" LIST("[1,\"a\"]") ", " LIST("[2,\"b\"]") ")", "int:1"},
      {"dalq_cypher_lt(" LIST("[null]") ", " LIST("[1]") ")", "NULL"},
      {"dalq_cypher_lte(" INTLIST("[1,2]") ", " LIST("[1,2]") ")", "int:1"},
      {"dalq_cypher_lt(" LIST("{\"a\":1}") ", " LIST("{\"a\":2}") ")", "NULL"},
      {"dalq_cypher_lt(" DATE("2024-01-15") ", " DATE("2024-02-01") ")", "int:1"},
      {"dalq_cypher_lt(" DATE("2024-01-15") ", 1)", "NULL"},
      {"dalq_cypher_lte(" TIME("12:00+01:00") ", " TIME("11:00Z") ")", "int:1"},
      {"dalq_cypher_lt(" TIME("12:00+01:00") ", " TIME("11:00Z") ")", "int:0"},
      {"dalq_cypher_lt(" DUR("P1D") ", " DUR("P2D") ")", "NULL"},
      {"dalq_cypher_lt(dalq_cypher_temporal_from_string('datetime', '2024-01-01T10:00+02:00'), "
       "dalq_cypher_temporal_from_string('datetime', '2024-01-01T09:00Z'))", "int:1"},
      {"dalq_cypher_lt(dalq_cypher_temporal_from_string('localdatetime', '2024-01-01T10:00'), "
       "dalq_cypher_temporal_from_string('localdatetime', '2023-12-31T23:00'))", "int:0"},
      // A serialised path is not orderable.
      {"dalq_cypher_lt(" LIST("[{\"id\":1},{\"id\":2},{\"id\":3}]") ", " LIST("[{\"id\":1},{\"id\":2},{\"id\":4}]") ")",
       "NULL"},
      {"dalq_cypher_lt(" NODE("{\"identity\":1}") ", " NODE("{\"identity\":2}") ")", "NULL"},
  };
  EXPECT_CASES(cases);
}

TEST_F(ComparisonFunctions, ConnectivesReadOnlyBooleanBlobs) {
  const char* v[] = {"X'00'", "X'01'", "NULL"};
  // Rows: a = false, true, unknown; columns: b likewise.
  const char* and_t[3][3] = {{"false", "false", "false"}, {"false", "true", "NULL"}, {"false", "NULL", "NULL"}};
  // One true operand decides an or, just as one false operand decides an and, even when the other
  // is unknown.
  const char* or_t[3][3] = {{"false", "true", "NULL"}, {"true", "true", "true"}, {"NULL", "true", "NULL"}};
  // Neither value settles an xor alone, so an unknown operand leaves it unknown.
  const char* xor_t[3][3] = {{"false", "true", "NULL"}, {"true", "false", "NULL"}, {"NULL", "NULL", "NULL"}};
  // All nine pairs are run, so each mixed pair is tried in both orders.
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const std::string args = std::string(v[a]) + ", " + v[b];
      EXPECT_EQ(eval("dalq_cypher_bool_and(" + args + ")"), and_t[a][b]) << args;
      EXPECT_EQ(eval("dalq_cypher_bool_or(" + args + ")"), or_t[a][b]) << args;
      EXPECT_EQ(eval("dalq_cypher_bool_xor(" + args + ")"), xor_t[a][b]) << args;
    }
  }
  // Only the one-byte blobs 00 and 01 are booleans. Other values, such as X'02' or the longer
  // X'0100', read as unknown and raise no error, which is why true or 5 is still true.
  const Case cases[] = {
      {"dalq_cypher_bool_not(X'00')", "true"},
      {"dalq_cypher_bool_not(X'01')", "false"},
      {"dalq_cypher_bool_not(1)", "NULL"},
      {"dalq_cypher_bool_or(X'01', 5)", "true"},
      {"dalq_cypher_bool_and(1, X'01')", "NULL"},  // the INTEGER 1 is no boolean
      {"dalq_cypher_bool_and('true', X'01')", "NULL"},
      {"dalq_cypher_bool_and(X'0100', X'01')", "NULL"},
      {"dalq_cypher_bool_and(X'02', X'01')", "NULL"},
  };
  EXPECT_CASES(cases);
}

// Comparison results are INTEGERs; fed raw into a connective they read as
// unknown. The adapter generated SQL uses turns them into boolean blobs.
TEST_F(ComparisonFunctions, ComparisonResultsNeedTheAdapterBeforeConnectives) {
  // The comparison holds, but its integer 1 is no boolean blob, and unknown and true is unknown.
  EXPECT_EQ(eval("dalq_cypher_bool_and(dalq_cypher_eq(1, 1), X'01')"), "NULL");
  const std::string eq_true = dalq::comparison_as_bool_blob_sql("dalq_cypher_eq(1, 1)");
  const std::string lt_false = dalq::comparison_as_bool_blob_sql("dalq_cypher_lt(2, 1)");
  // The adapter must keep NULL as NULL; turning it into false would change the result of the and
  // with true below.
  const std::string unknown = dalq::comparison_as_bool_blob_sql("dalq_cypher_eq(1, NULL)");
  EXPECT_EQ(eval("dalq_cypher_bool_and(" + eq_true + ", X'01')"), "true");
  EXPECT_EQ(eval("dalq_cypher_bool_or(" + lt_false + ", X'00')"), "false");
  EXPECT_EQ(eval("dalq_cypher_bool_not(" + lt_false + ")"), "true");
  EXPECT_EQ(eval("dalq_cypher_bool_and(" + unknown + ", X'01')"), "NULL");
  // An adapted unknown still gives way to a false operand, as in the truth table above.
  EXPECT_EQ(eval("dalq_cypher_bool_and(" + unknown + ", X'00')"), "false");

  // Predicate lists for the quantifiers: raw comparison results are unknowns.
  EXPECT_EQ(eval("dalq_cypher_any(CAST(X'03' || json_array(dalq_cypher_eq(1, 1)) AS BLOB))"), "NULL");
  // Lists need a second adapter: json_array would store the integer 1, which quantifiers read as
  // unknown, and SQLite refuses blobs inside JSON, so the boolean blob form cannot be used either.
  const auto j = [](const char* cmp) { return dalq::comparison_as_json_bool_sql(cmp); };
  EXPECT_EQ(eval("dalq_cypher_any(CAST(X'03' || json_array(" + j("dalq_cypher_eq(1, 1)") + ", " +
                 j("dalq_cypher_lt(2, 1)") + ") AS BLOB))"),
            "true");
  // The list is [true,null]. The unknown might be a second match, so single cannot be decided.
  EXPECT_EQ(eval("dalq_cypher_single(CAST(X'03' || json_array(" + j("dalq_cypher_eq(1, 1)") + ", " +
                 j("dalq_cypher_eq(1, NULL)") + ") AS BLOB))"),
            "NULL");
  // x takes 1 and 2, both below 3, so the gathered list is [true,true].
  EXPECT_EQ(eval("SELECT dalq_cypher_all(CAST(X'03' || json_group_array(" + j("dalq_cypher_lt(x, 3)") +
                 ") AS BLOB)) FROM (SELECT 1 x UNION ALL SELECT 2)"),
            "true");
}

TEST_F(ComparisonFunctions, QuantifiersOverPredicateLists) {
  // On an empty list all is true, while any and single are false. A null matters only while the
  // answer is open: [false,null] already fails all, and two trues already fail single. The number
  // 1 inside a list counts as unknown, so any over [false,1] is NULL. An argument that is no list
  // gives NULL, but broken JSON in a list is an error.
  const Case cases[] = {
      {"dalq_cypher_all(" LIST("[]") ")", "true"},
      {"dalq_cypher_any(" LIST("[]") ")", "false"},
      {"dalq_cypher_single(" LIST("[]") ")", "false"},
      {"dalq_cypher_all(" LIST("[true,null]") ")", "NULL"},
      {"dalq_cypher_all(" LIST("[false,null]") ")", "false"},
      {"dalq_cypher_any(" LIST("[false,1]") ")", "NULL"},
      {"dalq_cypher_any(" LIST("[null,true]") ")", "true"},
      {"dalq_cypher_single(" LIST("[true,true,null]") ")", "false"},
      {"dalq_cypher_single(" LIST("[true,null]") ")", "NULL"},
      {"dalq_cypher_single(" LIST("[false,true]") ")", "true"},
      {"dalq_cypher_all(NULL)", "NULL"},
      {"dalq_cypher_all(5)", "NULL"},
      {"dalq_cypher_all(" LIST("[tru") ")", "error:"},  // prefix checked below
  };
  for (const auto& c : cases) {
    const std::string got = eval(c.expr);
    // Only the prefix is compared for the broken list, since its message is not pinned.
    if (std::string(c.expected) == "error:") EXPECT_EQ(got.rfind("error:", 0), 0u) << got;
    else EXPECT_EQ(got, c.expected) << c.expr;
  }
}

TEST_F(ComparisonFunctions, SortKeyOrdersKindsAndKeepsNullAsKey) {
  // A null needs a real key, because SQLite sorts NULL first in ascending order and null has to
  // come last here.
  EXPECT_NE(eval("dalq_cypher_sort_key(NULL)"), "NULL");
  // Numbers compare by value across INTEGER and REAL; null sorts last.
  const auto rows = core_test::rows_of(
      conn(),
      "SELECT dalq_value_to_display_text(v) FROM (SELECT 2 AS v UNION ALL SELECT 1.5 UNION ALL SELECT 'a' "
      "UNION ALL SELECT NULL UNION ALL SELECT X'01') ORDER BY dalq_cypher_sort_key(v)");
  // Text comes first, then booleans, numbers and null; 1.5 precedes 2 although one is REAL and the
  // other INTEGER.
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "true", "1.5", "2", "null"}));
  // Text with invalid UTF-8 gets no key, so sorting by it fails.
  EXPECT_EQ(eval("dalq_cypher_sort_key(CAST(X'C3' AS TEXT))").rfind("error:", 0), 0u);
}

}  // namespace
