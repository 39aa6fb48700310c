// substring, list slices, size, reverse and cosine similarity, on a library
// connection.
#include "functions_fixture.h"

using namespace fn_test;

namespace {

// Sends a list blob through the property canonicalizer, giving the form a stored property would
// have. The cases below expect such a value to act like the plain JSON list: size 3 for [1,2,3],
// and the same slices and cosine scores.
#define FLOATS(text) "dalq_cypher_canonical_property_value(" LIST(text) ")"

class StringListFunctions : public FunctionsTest {};

// The start is zero-based and counts characters, not bytes: from 1, 'héllo' gives 'éllo' although
// é takes two bytes in UTF-8. A start past the end gives empty text, not an error.
TEST_F(StringListFunctions, SubstringCountsCharacters) {
  // The two NULL rows fix the order of checks: a null start is an error even when the text is null
  // too, while a null text with a valid start gives NULL. Numbers are not coerced, so 1.0 and '1'
  // are both refused as a start.
  const Case cases[] = {
      {"dalq_cypher_substring('héllo', 1)", "text:éllo"},
      {"dalq_cypher_substring('héllo', 1, 2)", "text:él"},
      {"dalq_cypher_substring('abc', 1, 1)", "text:b"},
      {"dalq_cypher_substring('abc', 5)", "text:"},
      {"dalq_cypher_substring('abc', 0, 0)", "text:"},
      {"dalq_cypher_substring(NULL, 1)", "NULL"},
      {"dalq_cypher_substring(NULL, NULL)", "error:TypeError: substring() start argument cannot be null"},
      {"dalq_cypher_substring('abc', -1)", "error:TypeError: substring() start argument must be non-negative"},
      {"dalq_cypher_substring('abc', 1, -1)", "error:TypeError: substring() length argument must be non-negative"},
      {"dalq_cypher_substring(5, 0)", "error:TypeError: substring() first argument must be a string"},
      {"dalq_cypher_substring('abc', 1.0)", "error:TypeError: substring() start argument must be an integer"},
      {"dalq_cypher_substring('abc', '1')", "error:TypeError: substring() start argument must be an integer"},
  };
  EXPECT_CASES(cases);
}

// The arguments are list, start, end, then one flag for each bound saying whether it was given.
// The flags separate an absent bound from a null one: NULL with flag 1 makes the whole result
// NULL, while NULL with flag 0 leaves that side open.
TEST_F(StringListFunctions, ListSliceBoundsAndFlags) {
  // The end is exclusive, so 1 to 3 gives [2,3]. A negative bound counts from the end: -2 on four
  // items starts at index 2 and gives [3,4]. Bounds outside the list are clamped, so -10 to 10
  // keeps all four items. Numeric text converts and 1.9 is cut to 1, but 'x' gives NULL. The flag
  // text '0' counts as unset, so the start of 1 beside it is ignored.
  const Case cases[] = {
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", -2, NULL, 1, 0)", "json:[3,4]"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", 3, 1, 1, 1)", "json:[]"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", 1, 3, 1, 1)", "json:[2,3]"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", -10, 10, 1, 1)", "json:[1,2,3,4]"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", NULL, 2, 1, 1)", "NULL"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", '1', NULL, 1, 0)", "json:[2,3,4]"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", 'x', NULL, 1, 0)", "NULL"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", 1.9, NULL, 1, 0)", "json:[2,3,4]"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", 5, 6, 0, 0)", "json:[1,2,3,4]"},
      {"dalq_cypher_list_slice(" LIST("[1,2,3,4]") ", 1, 2, '0', '')", "json:[1,2]"},
      {"dalq_cypher_list_slice(" FLOATS("[1,2,3]") ", 1, NULL, 1, 0)", "json:[2,3]"},
      {"dalq_cypher_list_slice(NULL, 1, 2, 1, 1)", "NULL"},
      {"dalq_cypher_list_slice('abc', 1, 2, 1, 1)", "NULL"},
  };
  EXPECT_CASES(cases);
}

TEST_F(StringListFunctions, SizeAndReverse) {
  // Text is measured and reversed by character, lists by top-level element, so [1,[2,3]] has size
  // 2. A list-tagged blob that holds a JSON string is measured as that string. The 0x32 blob with
  // a JSON object, plain numbers and NULL all give NULL instead of an error.
  const Case cases[] = {
      {"dalq_cypher_size('héllo')", "int:5"},
      {"dalq_cypher_size(" LIST("[1,[2,3]]") ")", "int:2"},
      {"dalq_cypher_size(" FLOATS("[1,2,3]") ")", "int:3"},
      {"dalq_cypher_size(" LIST("\"héllo\"") ")", "int:5"},
      {"dalq_cypher_size(CAST(X'32' || '{\"a\":1}' AS BLOB))", "NULL"},
      {"dalq_cypher_size(42)", "NULL"},
      {"dalq_cypher_size(NULL)", "NULL"},
      {"dalq_cypher_reverse('abc')", "text:cba"},
      {"dalq_cypher_reverse('héllo')", "text:olléh"},
      {"dalq_cypher_reverse(" LIST("[1,2,3]") ")", "json:[3,2,1]"},
      {"dalq_cypher_reverse(" LIST("[]") ")", "json:[]"},
      {"dalq_cypher_reverse(7)", "NULL"},
      {"dalq_cypher_reverse(NULL)", "NULL"},
  };
  EXPECT_CASES(cases);
}

// These texts include the "error:" prefix that eval adds, and they are compared whole. The letter
// a or b names the argument position, so swapping the two checks would show up here.
constexpr const char* kArgA =
    "error:Invalid input for 'vector.similarity.cosine()': Argument a is not a valid vector for this similarity "
    "function.";
constexpr const char* kArgB =
    "error:Invalid input for 'vector.similarity.cosine()': Argument b is not a valid vector for this similarity "
    "function.";
// Expected only where both arguments are valid vectors by themselves. An empty vector is reported
// as an invalid argument, not as a dimension mismatch.
constexpr const char* kDim =
    "error:Invalid input for 'vector.similarity.cosine()': The supplied vectors do not have the same number of "
    "dimensions.";

TEST_F(StringListFunctions, CosineSimilarity) {
  // The score is the cosine moved into the range 0 to 1, (1 + cos) / 2: equal directions give 1,
  // right angles 0.5, opposite directions 0. A zero vector has no direction and is refused. Null
  // is decided before validity, so (NULL, 'x') gives NULL though 'x' is no vector, and the JSON
  // text null counts as null too. An untagged blob holding JSON text is also read.
  const Case cases[] = {
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', '[1, 0]')", "real:1"},
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', '[-1, 0]')", "real:0"},
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', '[0, 1]')", "real:0.5"},
      {"dalq_cypher_vector_similarity_cosine('[0, 0]', '[1, 0]')", kArgA},
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', '[]')", kArgB},
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', '[0, 0]')", kArgB},
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', 'x')", kArgB},
      {"dalq_cypher_vector_similarity_cosine('[1, 2, 3]', '[1, 0]')", kDim},
      {"dalq_cypher_vector_similarity_cosine('[1]', '[1, 0]')", kDim},
      {"dalq_cypher_vector_similarity_cosine('[]', '[1, 0]')", kArgA},
      {"dalq_cypher_vector_similarity_cosine('[1, \"a\"]', '[1, 0]')", kArgA},
      {"dalq_cypher_vector_similarity_cosine('[1, 0', '[1, 0]')", kArgA},
      {"dalq_cypher_vector_similarity_cosine('abc', '[1, 0]')", kArgA},
      {"dalq_cypher_vector_similarity_cosine(5, '[1, 0]')", kArgA},
      {"dalq_cypher_vector_similarity_cosine('null', '[1, 0]')", "NULL"},
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', NULL)", "NULL"},
      {"dalq_cypher_vector_similarity_cosine('[1, 0]', 'null')", "NULL"},
      {"dalq_cypher_vector_similarity_cosine(NULL, 'x')", "NULL"},
      {"dalq_cypher_vector_similarity_cosine(" LIST("[3, 4]") ", " FLOATS("[3, 4]") ")", "real:1"},
      {"dalq_cypher_vector_similarity_cosine(" FLOATS("[1, 0.0]") ", '[1, 0]')", "real:1"},
      {"dalq_cypher_vector_similarity_cosine(" FLOATS("[1, 2, 3]") ", '[1, 0]')", kDim},
      {"dalq_cypher_vector_similarity_cosine(CAST('[1, 0]' AS BLOB), '[1, 0]')", "real:1"},
  };
  EXPECT_CASES(cases);
}

// The fast routes accept exactly what the general route accepts for the same
// value: a stored list and its JSON text score the same.
TEST_F(StringListFunctions, CosineRoutesAgree) {
  // The values mix fractions, negatives, a zero and an exponent, so number parsing is compared
  // between the routes as well as list handling.
  const char* vectors[] = {"[0.5, -2, 3e2]", "[1, 2, 3]", "[-1.5, 0, 0.25]"};
  for (const char* a : vectors) {
    const std::string q = "'[2, 1, -1]'";
    const std::string as_text = eval("dalq_cypher_vector_similarity_cosine('" + std::string(a) + "', " + q + ")");
    const std::string as_list = eval("dalq_cypher_vector_similarity_cosine(CAST(X'03' || '" + std::string(a) +
                                     "' AS BLOB), " + q + ")");
    const std::string as_stored = eval("dalq_cypher_vector_similarity_cosine(dalq_cypher_canonical_property_value("
                                       "CAST(X'03' || '" + std::string(a) + "' AS BLOB)), " + q + ")");
    // Swapped, the value is read by the general route as the second argument.
    const std::string swapped = eval("dalq_cypher_vector_similarity_cosine(" + q + ", '" + std::string(a) + "')");
    // Without this check the comparisons below would also pass if each route failed with the same
    // error text.
    EXPECT_EQ(as_text.rfind("real:", 0), 0u) << as_text;
    // show_column prints a real with std::to_chars, whose shortest form reads back to the same
    // double, so equal texts here mean exactly equal scores.
    EXPECT_EQ(as_text, as_list) << a;
    EXPECT_EQ(as_text, as_stored) << a;
    EXPECT_EQ(as_text, swapped) << a;
  }
}

// The constant argument is parsed once and kept for the following rows; a
// per-row argument is read afresh each row.
TEST_F(StringListFunctions, CosineWithConstantAndVaryingArguments) {
  exec("CREATE TEMP TABLE v(a, b)");
  exec("INSERT INTO v VALUES ('[1, 0]', '[1, 0]'), ('[0, 1]', '[0, 1]'), ('[2, 0]', '[-1, 0]')");
  // The second row must give 0.5 and the third 1.0 again, which shows that keeping the constant
  // does not keep the score. [2, 0] scores 1.0 because length plays no part.
  EXPECT_EQ(core_test::rows_of(conn(), "SELECT dalq_cypher_vector_similarity_cosine(a, '[1, 0]') FROM v"),
            (std::vector<std::string>{"1.0", "0.5", "1.0"}));
  // If b were kept from the first row, this would repeat 1.0, 0.5, 1.0 from the query above.
  EXPECT_EQ(core_test::rows_of(conn(), "SELECT dalq_cypher_vector_similarity_cosine(a, b) FROM v"),
            (std::vector<std::string>{"1.0", "1.0", "0.0"}));
}

}  // namespace
