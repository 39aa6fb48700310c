// Addition, division, power, square root, rounding, the to*() conversions,
// text renderings and the canonical list form, on a library connection.
#include "functions_fixture.h"

using namespace fn_test;

namespace {

// Feeds tables of SQL expressions to eval() and compares the rendered results, where the kind
// prefix counts as much as the value: 3 and 3.0 are different answers. Cases whose full result is
// awkward to spell out are matched by prefix or substring in the loop of their test, and temporal
// results are also checked through their display text. The tables mix ordinary values with the
// edges of the 64-bit integer range, infinities, NaN (written X'83') and nulls.
class ArithmeticFunctions : public FunctionsTest {};

TEST_F(ArithmeticFunctions, PlusOverNumbersTextListsAndTemporals) {
  // An integer sum that overflows becomes a float. -9223372036854775808 - 1 then shows no change,
  // because doubles of that size lie too far apart to hold the difference. NULL wins over every
  // operand tried with it, a list included, so it is not appended. Two lists are joined one level
  // deep: [1] and [[2]] give [1,[2]]. The chain form folds from the left: 'a', 1, 'b' goes through
  // "a1" to "a1b", and without arguments it gives NULL.
  const Case cases[] = {
      {"dalq_cypher_plus(1, 2)", "int:3"},
      {"dalq_cypher_plus(9223372036854775807, 1)", "real:9223372036854775808"},
      {"dalq_cypher_plus(-9223372036854775808, -1)", "real:-9223372036854775808"},
      {"dalq_cypher_plus(1, 2.5)", "real:3.5"},
      {"dalq_cypher_plus(1e308, 1e308)", "real:inf"},
      // Two numbers add as SQL adds them, infinities included.
      {"dalq_cypher_plus(9e999, 1)", "real:inf"},
      {"dalq_cypher_plus(9e999, 'a')", "error:a stored property, a list or a map cannot hold Infinity or NaN"},
      // NaN is a number; beside a text or list it fails as an infinity does.
      {"dalq_cypher_plus(X'83', 1)", "nan"},
      {"dalq_cypher_plus(2.5, X'83')", "nan"},
      {"dalq_cypher_plus(X'83', 'a')", "error:a stored property, a list or a map cannot hold Infinity or NaN"},
      {"dalq_cypher_plus(" LIST("[1]") ", X'83')", "error:a stored property, a list or a map cannot hold Infinity or NaN"},
      {"dalq_cypher_plus('a', 'b')", "text:ab"},
      {"dalq_cypher_plus(NULL, 1)", "NULL"},
      {"dalq_cypher_plus(" LIST("[1,2]") ", NULL)", "NULL"},
      {"dalq_cypher_plus(" LIST("[1,2]") ", 3)", "json:[1,2,3]"},
      {"dalq_cypher_plus('a', " LIST("[\"b\"]") ")", "json:[\"a\",\"b\"]"},
      {"dalq_cypher_plus(" LIST("[1]") ", " LIST("[[2]]") ")", "json:[1,[2]]"},
      {"dalq_cypher_plus(" DATE("2024-01-31") ", " DUR("P1M") ")", "blob:10" /* prefix checked below */},
      // A string beside a number concatenates the number's text; booleans are no numbers.
      {"dalq_cypher_plus('2', 3)", "text:23"},
      {"dalq_cypher_plus(' 2.5 ', 1)", "text: 2.5 1"},
      {"dalq_cypher_plus('abc', 1)", "text:abc1"},
      {"dalq_cypher_plus(1.5, 'abc')", "text:1.5abc"},
      {"dalq_cypher_plus(X'01', 1)", "error:TypeError: InvalidArgumentType: cannot add a boolean outside a list"},
      {"dalq_cypher_plus(X'01', X'01')", "error:TypeError: InvalidArgumentType: cannot add a boolean outside a list"},
      // Maps and graph elements are added to lists alone.
      {"dalq_cypher_plus(CAST(X'32' || '{}' AS BLOB), CAST(X'32' || '{}' AS BLOB))",
       "error:TypeError: InvalidArgumentType: cannot add a map outside a list"},
      {"dalq_cypher_plus('x', CAST(X'32' || '{\"k\":1}' AS BLOB))",
       "error:TypeError: InvalidArgumentType: cannot add a map outside a list"},
      {"dalq_cypher_plus(" LIST("[1]") ", CAST(X'32' || '{\"k\":1}' AS BLOB))", "json:[1,{\"k\":1}]"},
      {"dalq_cypher_plus_chain()", "NULL"},
      {"dalq_cypher_plus_chain('x')", "text:x"},
      {"dalq_cypher_plus_chain(1, 2, 3.5)", "real:6.5"},
      {"dalq_cypher_plus_chain('a', 1, 'b')", "text:a1b"},
      {"dalq_cypher_plus_chain(1, " LIST("[2]") ", 3)", "json:[1,2,3]"},
  };
  for (const auto& c : cases) {
    const std::string got = eval(c.expr);
    // "blob:10" is only the start of the encoded date; the full value is checked after the loop,
    // as text.
    if (std::string(c.expected) == "blob:10") EXPECT_EQ(got.rfind("blob:10", 0), 0u) << got;
    else EXPECT_EQ(got, c.expected) << c.expr;
  }
  // January 31 plus one month would be February 31, so the day is held at the last of the month,
  // the 29th in the leap year 2024.
  EXPECT_EQ(eval("dalq_value_to_display_text(dalq_cypher_plus(" DATE("2024-01-31") ", " DUR("P1M") "))"),
            "text:2024-02-29");
}

TEST_F(ArithmeticFunctions, SubtractionAndMultiplication) {
  // Overflow moves to floats as in addition: 9223372036854775807 * 2 rounds to 2^64,
  // 18446744073709551616. NULL is settled before the operand types, so NULL minus 'x' is NULL and
  // not an error, and it wins over NaN as well. Numeric text such as '3' is not converted here,
  // while addition takes text and concatenates it.
  const Case cases[] = {
      {"dalq_cypher_sub(7, 2)", "int:5"},
      {"dalq_cypher_mul(3, 2.5)", "real:7.5"},
      {"dalq_cypher_sub(-9223372036854775808, 1)", "real:-9223372036854775808"},
      {"dalq_cypher_mul(9223372036854775807, 2)", "real:18446744073709551616"},
      {"dalq_cypher_sub(9e999, 9e999)", "nan"},
      {"dalq_cypher_sub(X'83', 1)", "nan"},
      {"dalq_cypher_mul(9e999, X'83')", "nan"},
      {"dalq_cypher_sub(X'83', NULL)", "NULL"},
      {"dalq_cypher_sub(NULL, 'x')", "NULL"},
      {"dalq_cypher_mul(2, NULL)", "NULL"},
      {"dalq_cypher_sub('3', 1)", "error:TypeError: subtraction operands must be numeric"},
      {"dalq_cypher_mul(X'01', 2)", "error:TypeError: multiplication operands must be numeric"},
      {"dalq_cypher_mul(" LIST("[1]") ", 2)", "error:TypeError: multiplication operands must be numeric"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.expected) << c.expr;
  // The day is held at the end of the month when going backwards too: March 31 less one month is
  // February 29.
  EXPECT_EQ(eval("dalq_value_to_display_text(dalq_cypher_sub(" DATE("2024-03-31") ", " DUR("P1M") "))"),
            "text:2024-02-29");
  // A duration takes a plain number as its factor.
  EXPECT_EQ(eval("dalq_value_to_display_text(dalq_cypher_mul(" DUR("P1D") ", 2))"), "text:P2D");
}

TEST_F(ArithmeticFunctions, DivisionPowerAndSquareRoot) {
  // Integer division cuts toward zero, so -7 / 2 is -3 and not -4. A zero divisor gives what
  // floats give: an infinity, or NaN for 0 / 0. The lowest integer divided by -1 has no 64-bit
  // result and becomes a float. The left operand is judged first: NULL on the left gives NULL
  // whatever follows, but 'x' on the left fails even beside NULL. A power comes back as a real,
  // and its type error uses the division wording. A negative square root is NULL, whereas a
  // fractional power of a negative base is NaN.
  const Case cases[] = {
      {"dalq_cypher_div(7, 2)", "int:3"},
      {"dalq_cypher_div(-7, 2)", "int:-3"},
      {"dalq_cypher_div(7, 2.0)", "real:3.5"},
      {"dalq_cypher_div(1, 0)", "real:inf"},
      {"dalq_cypher_div(-1, 0)", "real:-inf"},
      {"dalq_cypher_div(0, 0)", "nan"},
      {"dalq_cypher_div(0.0, -0.0)", "nan"},
      {"dalq_cypher_div(X'83', 2)", "nan"},
      {"dalq_cypher_div(1, X'83')", "nan"},
      {"dalq_cypher_div(-9223372036854775808, -1)", "real:9223372036854775808"},
      {"dalq_cypher_div('x', NULL)", "error:TypeError: division operands must be numeric"},
      {"dalq_cypher_div(NULL, 'x')", "NULL"},
      {"dalq_cypher_div(" DUR("P2D") ", 0)", "error:duration division by zero"},
      {"dalq_cypher_pow(2, 10)", "real:1024"},
      {"dalq_cypher_pow(2, -1)", "real:0.5"},
      {"dalq_cypher_pow(-8, 0.5)", "nan"},
      {"dalq_cypher_pow(10, 400)", "real:inf"},
      {"dalq_cypher_pow(X'83', 2)", "nan"},
      {"dalq_cypher_pow(NULL, 'x')", "NULL"},
      {"dalq_cypher_pow(" DATE("2024-01-01") ", 2)", "error:TypeError: division operands must be numeric"},
      {"dalq_cypher_sqrt(16)", "real:4"},
      {"dalq_cypher_sqrt(-1)", "NULL"},
      {"dalq_cypher_sqrt(NULL)", "NULL"},
      {"dalq_cypher_sqrt('x')", "error:TypeError: sqrt() argument must be numeric"},
  };
  for (const auto& c : cases) {
    const std::string got = eval(c.expr);
    if (std::string(c.expected).find("duration division") != std::string::npos) {
      // Only this phrase has to occur in the message, whatever surrounds it.
      EXPECT_NE(got.find("duration division by zero"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.expr;
    }
  }
}

TEST_F(ArithmeticFunctions, Rounding) {
  // Without a precision, ties go up: 2.5 gives 3 and -2.5 gives -2. With one they go away from
  // zero: -2.25 to one digit gives -2.3. A fractional precision is cut, so 2.9 means 2 and 1.23456
  // gives 1.23, where 3 digits would give 1.235. At 400 digits the value returns unchanged.
  // 4503599627370497 is 2^52 + 1, where doubles are 1 apart, so adding 0.5 would round to the next
  // even integer. Three arguments already fail when the statement is prepared.
  const Case cases[] = {
      {"dalq_cypher_round(2.5)", "real:3"},
      {"dalq_cypher_round(-2.5)", "real:-2"},
      {"dalq_cypher_round(-2.6)", "real:-3"},
      {"dalq_cypher_round(5)", "real:5"},
      // floor(y + 0.5) would give 1 here and move odd integers above 2^52.
      {"dalq_cypher_round(0.49999999999999994)", "real:0"},
      {"dalq_cypher_round(4503599627370497.0)", "real:4503599627370497"},
      {"dalq_cypher_round(-4503599627370497.0)", "real:-4503599627370497"},
      {"dalq_cypher_round(-2.25, 1)", "real:-2.3"},
      {"dalq_cypher_round(2.25, 1)", "real:2.3"},
      {"dalq_cypher_round(1.23456, 2.9)", "real:1.23"},
      {"dalq_cypher_round(1.23, 400)", "real:1.23"},
      {"dalq_cypher_round(0, 3)", "real:0"},
      {"dalq_cypher_round(NULL)", "NULL"},
      {"dalq_cypher_round(1.5, NULL)", "NULL"},
      {"dalq_cypher_round(1.5, -1)", "error:InvalidArgumentValue: round() precision must be non-negative"},
      {"dalq_cypher_round(1.5, 'a')", "error:TypeError: round() precision must be numeric"},
      {"dalq_cypher_round(1.5, 9e999)", "error:TypeError: round() precision must be numeric"},
      {"dalq_cypher_round('a')", "error:TypeError: round() value must be numeric"},
      {"dalq_cypher_round(1, 2, 3)", "prepare-error:wrong number of arguments to function dalq_cypher_round()"},
  };
  EXPECT_CASES(cases);
}

TEST_F(ArithmeticFunctions, Conversions) {
  // Text that cannot be read gives NULL, while a value of an unsupported kind is an error.
  // Integers from text may have a fraction or exponent, and the fraction is cut toward zero:
  // '-12.9' gives -12. The float 2^63 lies one past the largest integer and is held at that
  // integer, but 1e300 gives NULL. Infinity converts to NULL as an integer, and NaN is refused. A
  // boolean converts to an integer but not to a float. Text naming NaN or an infinity, or
  // overflowing to one, gives no float.
  const Case cases[] = {
      {"dalq_cypher_to_boolean('true')", "true"},
      {"dalq_cypher_to_boolean('false')", "false"},
      {"dalq_cypher_to_boolean('TRUE')", "NULL"},
      {"dalq_cypher_to_boolean(X'01')", "true"},
      {"dalq_cypher_to_boolean(NULL)", "NULL"},
      {"dalq_cypher_to_boolean(1)",
       "error:TypeError: InvalidArgumentValue: toBoolean() expects a boolean, string, or null"},
      {"dalq_cypher_to_integer('12')", "int:12"},
      {"dalq_cypher_to_integer('12.9')", "int:12"},
      {"dalq_cypher_to_integer('-12.9')", "int:-12"},
      {"dalq_cypher_to_integer(' 12')", "NULL"},
      {"dalq_cypher_to_integer('1e3')", "int:1000"},
      {"dalq_cypher_to_integer(1e300)", "NULL"},
      {"dalq_cypher_to_integer(9223372036854775808.0)", "int:9223372036854775807"},
      {"dalq_cypher_to_integer(-9223372036854775808.0)", "int:-9223372036854775808"},
      {"dalq_cypher_to_integer(9e999)", "NULL"},
      {"dalq_cypher_to_integer(X'01')", "int:1"},
      {"dalq_cypher_to_integer(CAST(X'C3' AS TEXT))", "NULL"},
      {"dalq_cypher_to_integer(X'83')",
       "error:TypeError: InvalidArgumentValue: toInteger() expects a boolean, numeric, string, or null"},
      {"dalq_cypher_to_float(3)", "real:3"},
      {"dalq_cypher_to_float('2.5')", "real:2.5"},
      {"dalq_cypher_to_float('.5')", "real:0.5"},
      {"dalq_cypher_to_float('5.')", "real:5"},
      {"dalq_cypher_to_float('nan')", "NULL"},
      {"dalq_cypher_to_float('inf')", "NULL"},
      {"dalq_cypher_to_float('1e999')", "NULL"},
      {"dalq_cypher_to_float('x')", "NULL"},
      {"dalq_cypher_to_float(X'01')",
       "error:TypeError: InvalidArgumentValue: toFloat() expects a numeric, string, or null"},
      {"dalq_cypher_to_string(3.0)", "text:3"},
      {"dalq_cypher_to_string(0.5)", "text:0.5"},
      {"dalq_cypher_to_string(-7)", "text:-7"},
      {"dalq_cypher_to_string(X'01')", "text:true"},
      {"dalq_cypher_to_string(" DATE("2024-01-15") ")", "text:2024-01-15"},
      {"dalq_cypher_to_string(9e999)",
       "error:TypeError: InvalidArgumentValue: toString() expects a scalar, temporal, or null"},
      {"dalq_cypher_to_string(X'83')",
       "error:TypeError: InvalidArgumentValue: toString() expects a scalar, temporal, or null"},
      {"dalq_cypher_to_string(" LIST("[1]") ")",
       "error:TypeError: InvalidArgumentValue: toString() expects a scalar, temporal, or null"},
  };
  EXPECT_CASES(cases);
}

TEST_F(ArithmeticFunctions, TextRenderings) {
  // The JSON form quotes text and dates and keeps the point in 1.0; the display form writes a date
  // bare and 2.0 as 2. A list passes through with its own spacing.
  const Case cases[] = {
      {"dalq_value_to_json_text(NULL)", "text:null"},
      {"dalq_value_to_json_text('a')", "text:\"a\""},
      {"dalq_value_to_json_text(1.0)", "text:1.0"},
      {"dalq_value_to_json_text(" LIST("[1, 2]") ")", "text:[1, 2]"},
      {"dalq_value_to_json_text(" DATE("2024-01-15") ")", "text:\"2024-01-15\""},
      {"dalq_value_to_display_text(" DATE("2024-01-15") ")", "text:2024-01-15"},
      {"dalq_value_to_display_text(2.0)", "text:2"},
  };
  EXPECT_CASES(cases);
  // NaN has no JSON form, so it must fail here; the wording is left open.
  EXPECT_EQ(eval("dalq_value_to_json_text(X'83')").rfind("error:", 0), 0u);
}

TEST_F(ArithmeticFunctions, CanonicalListForm) {
  // A list of integers is packed into a blob starting with 37, and a list of numbers with a float
  // among them into one starting with 38; spacing in the source does not matter. Lists with text,
  // empty lists, malformed JSON and values that are no lists come back as they were. An integer
  // beyond 64 bits is an error in a list of integers, but beside 1.5 the list is packed as floats
  // and the number fits.
  const Case cases[] = {
      {"hex(dalq_cypher_canonical_property_value(" LIST("[1, 2]") "))",
       "text:37020000000000000001000000000000000200000000000000"},
      {"dalq_cypher_eq(dalq_cypher_canonical_property_value(" LIST("[1, 2.5]") "), " LIST("[1.0,2.5]") ")", "int:1"},
      {"hex(substr(dalq_cypher_canonical_property_value(" LIST(" [ 1 , 2.5 ] ") "), 1, 1))", "text:38"},
      {"dalq_cypher_canonical_property_value(" LIST("[\"a\"]") ")", "json:[\"a\"]"},
      {"dalq_cypher_canonical_property_value(" LIST("[]") ")", "json:[]"},
      {"dalq_cypher_canonical_property_value(" LIST("[1,]") ")", "json:[1,]"},
      {"dalq_cypher_canonical_property_value(" LIST("[01]") ")", "json:[01]"},
      {"dalq_cypher_canonical_property_value(" LIST("[1] x") ")", "json:[1] x"},
      {"dalq_cypher_canonical_property_value(" LIST("[99999999999999999999]") ")",
       "error:number too large to fit in target type"},
      {"dalq_cypher_canonical_property_value(" LIST("[1.5, 99999999999999999999]") ")", "blob:" /* prefix */},
      {"dalq_cypher_canonical_property_value('x')", "text:x"},
      {"dalq_cypher_canonical_property_value(5)", "int:5"},
  };
  for (const auto& c : cases) {
    const std::string got = eval(c.expr);
    // The bare "blob:" entry is held to first byte 38, the packed form with floats, without
    // spelling out the rest.
    if (std::string(c.expected) == "blob:") EXPECT_EQ(got.rfind("blob:38", 0), 0u) << got;
    else EXPECT_EQ(got, c.expected) << c.expr;
  }
}

}  // namespace
