/*
 * Pins the exact strings that the cell renderers produce in three layouts: JSON, display text and
 * SQL literals. The helpers json_of and text_of fold a failed result into a string that begins
 * with "ERR ", so one table can hold good output and error messages side by side. Values enter as
 * SqliteValueRef cells, as SqliteValue for SQL, or as PropertyValue through property_value_to_json
 * and its text twin. The last tests run parsed nlohmann values through strip_type_tags and
 * append_json_value, which must follow the same number and escape layouts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "types/codec/property_codec.h"
#include "types/json_writer.h"
#include "types/render.h"
#include "value_test_util.h"

namespace dalq {
namespace {

using testing::blob_ref;
using testing::hex_bytes;

std::string json_of(const SqliteValueRef& v) {
  auto r = render_cell_json(v);
  return r.ok() ? *r : "ERR " + r.error().to_string();
}
std::string text_of(const SqliteValueRef& v) {
  auto r = render_cell_text(v);
  return r.ok() ? *r : "ERR " + r.error().to_string();
}
// render_sql_literal returns a plain string, so there is no failure to fold in here.
std::string sql_of(const SqliteValue& v) { return render_sql_literal(v); }

// No layout uses an exponent. JSON and SQL keep ".0" on whole values so that they read back as
// floats, while display text drops it: 3.0 gives 3.0, 3 and 3.0. Negative zero keeps its sign in
// all three.
TEST(Render, FloatLayouts) {
  struct Case {
    double v;
    const char* json;
    const char* display;
    const char* sql;
  };
  const Case cases[] = {
      {3.0, "3.0", "3", "3.0"},
      {-2.0, "-2.0", "-2", "-2.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.5, "0.5", "0.5", "0.5"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {0.0, "0.0", "0", "0.0"},
      {1e20, "100000000000000000000.0", "100000000000000000000", "100000000000000000000.0"},
      {1e16, "10000000000000000.0", "10000000000000000", "10000000000000000.0"},
      {1.0000000000000002, "1.0000000000000002", "1.0000000000000002", "1.0000000000000002"},
      {1e-7, "0.0000001", "0.0000001", "0.0000001"},
      {-1.5e-5, "-0.000015", "-0.000015", "-0.000015"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(SqliteValueRef::real(c.v)), c.json);
    EXPECT_EQ(text_of(SqliteValueRef::real(c.v)), c.display);
    EXPECT_EQ(sql_of(SqliteValue::real(c.v)), c.sql);
  }
  // Every finite double reads back as itself and as a float.
  for (double d : {5e-324, 1.7976931348623157e308, 123456.789e-300}) {
    std::string s;
    append_json_float(s, d);
    // Without an exponent the smallest double needs more than three hundred zeros after the point,
    // and strtod must still give back the very same value.
    EXPECT_EQ(s.find('e'), std::string::npos);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d);
  }
}

TEST(Render, NonFiniteRealsFailExceptInSql) {
  for (double d : {double{INFINITY}, -double{INFINITY}, std::nan("")}) {
    EXPECT_EQ(json_of(SqliteValueRef::real(d)), "ERR a stored property, a list or a map cannot hold Infinity or NaN");
    EXPECT_EQ(text_of(SqliteValueRef::real(d)), "ERR a stored property, a list or a map cannot hold Infinity or NaN");
  }
  // With no error result to return, the SQL form has to spell these values as words.
  EXPECT_EQ(sql_of(SqliteValue::real(INFINITY)), "inf");
  EXPECT_EQ(sql_of(SqliteValue::real(-INFINITY)), "-inf");
  EXPECT_EQ(sql_of(SqliteValue::real(std::nan(""))), "NaN");
}

TEST(Render, SqlLiterals) {
  EXPECT_EQ(sql_of(SqliteValue::null()), "NULL");
  // This value has no positive counterpart in int64_t, so a writer that negated it before printing
  // the digits would overflow.
  EXPECT_EQ(sql_of(SqliteValue::integer(INT64_MIN)), "-9223372036854775808");
  // A quote inside the text is doubled, which is how SQL escapes it.
  EXPECT_EQ(sql_of(SqliteValue::text("O'Brien")), "'O''Brien'");
  EXPECT_EQ(sql_of(SqliteValue::blob(hex_bytes("02 0A FF"))), "X'020AFF'");
  EXPECT_EQ(sql_of(SqliteValue::blob(std::string())), "X''");
}

TEST(Render, StringsAndEscapes) {
  EXPECT_EQ(json_of(SqliteValueRef::text("O'Brien")), "\"O'Brien\"");
  EXPECT_EQ(text_of(SqliteValueRef::text("O'Brien")), "O'Brien");
  const std::string tricky = "a\"b\\c\b\f\n\r\t\x01\x1F\x7F\xC3\xA9";
  EXPECT_EQ(json_of(SqliteValueRef::text(tricky)),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001F\x7F\xC3\xA9\"");
  EXPECT_EQ(text_of(SqliteValueRef::text(tricky)), tricky);
}

TEST(Render, StoredBlobs) {
  struct Case {
    std::string blob;
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {hex_bytes("01"), "true", "true"},
      {hex_bytes("00"), "false", "false"},
      {hex_bytes("02 0A FF"), "\"0x0AFF\"", "0x0AFF"},
      {hex_bytes("02"), "\"0x\"", "0x"},
      {"\x10" "2015-07-21", "\"2015-07-21\"", "2015-07-21"},
      // Temporal text is rendered from the blob without decoding it.
      {"\x15" "P1.5D", "\"P1.5D\"", "P1.5D"},
      {hex_bytes("37 03000000 01000000 05 0100000000000000 0000000000000000 0300000000000000"), "[1,null,3]",
       "[1,null,3]"},
      {"\x30[1,\"a\",2.0]", "[1,\"a\",2.0]", "[1,\"a\",2.0]"},
      {"\x30[1e20,-0.0]", "[100000000000000000000.0,-0.0]", "[100000000000000000000.0,-0.0]"},
      {"\x31[\"x\\u001f\",null]", "[\"x\\u001F\",null]", "[\"x\\u001F\",null]"},
      {hex_bytes("40 11 02 00 0000803F 00000040"), "[1.0,2.0]", "[1.0,2.0]"},
      {hex_bytes("40 01 02 00 FF 05"), "[-1,5]", "[-1,5]"},
      {hex_bytes("20 01 01000020 E6100000 000000000000F03F 0000000000000040"),
       "{\"coordinates\":[1.0,2.0],\"type\":\"Point\"}", "{\"coordinates\":[1.0,2.0],\"type\":\"Point\"}"},
      // Runtime JSON blobs are copied verbatim.
      {"\x32{\"a\":1}", "{\"a\":1}", "{\"a\":1}"},
      {"\x03 [1, 2]", " [1, 2]", " [1, 2]"},
      {"", "ERR empty input", "ERR empty input"},
      // NaN has no JSON form, as the infinities have none.
      {hex_bytes("83"), "ERR a stored property, a list or a map cannot hold Infinity or NaN",
       "ERR a stored property, a list or a map cannot hold Infinity or NaN"},
      {hex_bytes("80 31"), "ERR unexpected tag 0x80, expected property tag",
       "ERR unexpected tag 0x80, expected property tag"},
      {hex_bytes("32 FF"), "ERR invalid UTF-8", "ERR invalid UTF-8"},
      {hex_bytes("10 FF"), "ERR invalid UTF-8", "ERR invalid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(blob_ref(c.blob)), c.json) << testing::spaced_hex(c.blob);
    EXPECT_EQ(text_of(blob_ref(c.blob)), c.text) << testing::spaced_hex(c.blob);
  }
}

TEST(Render, PropertyValues) {
  std::vector<PropertyValue> elems{PropertyValue(int64_t{1}), PropertyValue("a\tb"), PropertyValue(2.0)};
  const PropertyValue list(PropertyList{elems});
  // Inside a list both writers agree: strings keep their quotes and 2.0 its fraction. They part on
  // bare values, where the text form gives 2 for 2.0 and x for "x".
  EXPECT_EQ(*property_value_to_json(list), "[1,\"a\\tb\",2.0]");
  EXPECT_EQ(*property_value_to_json_text(list), "[1,\"a\\tb\",2.0]");
  EXPECT_EQ(*property_value_to_json(PropertyValue(2.0)), "2.0");
  EXPECT_EQ(*property_value_to_json_text(PropertyValue(2.0)), "2");
  EXPECT_EQ(*property_value_to_json(PropertyValue("x")), "\"x\"");
  EXPECT_EQ(*property_value_to_json_text(PropertyValue("x")), "x");
  EXPECT_EQ(*property_value_to_json(PropertyValue(DateValue{2015, 7, 21})), "\"2015-07-21\"");
  EXPECT_EQ(*property_value_to_json_text(PropertyValue(DateValue{2015, 7, 21})), "2015-07-21");
  EXPECT_EQ(*property_value_to_json(PropertyValue(BytesValue{{0x0A, 0x1B}})), "\"0x0A1B\"");
  EXPECT_EQ(*property_value_to_json_text(PropertyValue(BytesValue{{0x0A, 0x1B}})), "0x0A1B");
  EXPECT_EQ(*property_value_to_json(PropertyValue(VectorValue{VectorCoordType::F64, std::vector<double>{3, 0.25}})),
            "[3.0,0.25]");

  std::vector<PropertyValue> bad{PropertyValue(int64_t{1}), PropertyValue(INFINITY)};
  // One infinity among the elements fails the whole list.
  auto r = property_value_to_json(PropertyValue(PropertyList{bad}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "a stored property, a list or a map cannot hold Infinity or NaN");
  // Coordinates have a finiteness check of their own, so the error is a spatial one.
  auto g = property_value_to_json(PropertyValue(PointValue{0, SpatialPosition::xy(INFINITY, 0)}));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().to_string(), "invalid spatial value: spatial coordinates must be finite");
}

TEST(Render, StripTypeTags) {
  // The marker is a key at the top and again inside an array element, so stripping has to recurse.
  // Under "c" it is a value, not a key, and must stay.
  auto j = nlohmann::json::parse(R"({"__dalq$type":"x","a":[{"__dalq$type":"y","b":1}],"c":"__dalq$type"})");
  strip_type_tags(j);
  std::string out;
  ASSERT_TRUE(append_json_value(out, j));
  EXPECT_EQ(out, R"({"a":[{"b":1}],"c":"__dalq$type"})");
}

TEST(JsonWriter, ParsedValuesKeepOurLayouts) {
  // 18446744073709551615 is 2^64 - 1 and does not fit int64_t, so it has to be written from the
  // unsigned form. The key "a" comes out first because nlohmann's default object keeps its keys
  // sorted.
  auto j = nlohmann::json::parse(R"({"b":[1e16,1.5,-0.0,18446744073709551615,-3],"a":"\u001f\u007f"})");
  std::string out;
  ASSERT_TRUE(append_json_value(out, j));
  EXPECT_EQ(out, "{\"a\":\"\\u001F\x7F\",\"b\":[10000000000000000.0,1.5,-0.0,18446744073709551615,-3]}");
}

}  // namespace
}  // namespace dalq
