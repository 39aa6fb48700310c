/*
 * Checks that cypher_sort_key turns values into byte strings whose memcmp order is the sort order
 * of the values. A key opens with a byte that ranks the kind, and the bytes after it rank values
 * within that kind. Values that sort as equal, such as 1 and 1.0, must give identical bytes. The
 * helpers build cells from raw tags or through the property codec, take their keys and compare
 * them. The tests go from the number component alone to the order across kinds, then to exact key
 * bytes and failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "types/codec/property_codec.h"
#include "types/sort_key.h"
#include "value_test_util.h"

namespace dalq {
namespace {

using testing::blob_ref;
using testing::hex_bytes;
using testing::spaced_hex;

// The streamed error is evaluated only when the check fails, so error() is not called on a good
// result. A failure is recorded and the test goes on with an empty key.
std::string key_of(const SqliteValue& v) {
  auto r = cypher_sort_key(v.as_ref());
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : std::string();
}

// memcmp order, a proper prefix first.
int compare_bytes(const std::string& a, const std::string& b) {
  // memcmp compares bytes as unsigned, so FF ranks above 01. Length counts only when the shared
  // part is equal.
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

SqliteValue stored(const PropertyValue& v) {
  auto r = encode_property_value(v);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : SqliteValue::null();
}

SqliteValue blob(std::string bytes) { return SqliteValue::blob(std::move(bytes)); }
SqliteValue tagged_blob(uint8_t tag, std::string payload) { return blob(std::string(1, static_cast<char>(tag)) + payload); }

// Gives the number component alone, without the kind byte 09 that stands before it in the key of a
// number.
std::string num(int64_t v) {
  std::string s;
  append_sort_number(s, v);
  return s;
}

TEST(SortKey, NumberComponent) {
  // The first byte is the sign class: 00 negative, 01 zero, 02 positive. Then come two bytes of
  // binary exponent plus 1074 and eight bytes of magnitude, shifted so that its top bit is set.
  // For 1 the exponent is 0 + 1074, which is 04 32 in hex, and the magnitude is 80 followed by
  // zeros.
  EXPECT_EQ(spaced_hex(num(1)), "02 04 32 80 00 00 00 00 00 00 00");
  std::string one_f;
  append_sort_number(one_f, 1.0);
  EXPECT_EQ(one_f, num(1));
  // Zero ends after its class byte, so the sign of -0.0 has nowhere to show.
  EXPECT_EQ(spaced_hex(key_of(SqliteValue::real(-0.0))), "09 01");
  EXPECT_EQ(key_of(SqliteValue::real(-0.0)), key_of(SqliteValue::integer(0)));
  EXPECT_EQ(key_of(SqliteValue::real(3.0)), key_of(SqliteValue::integer(3)));
  std::string sub;
  append_sort_number(sub, 5e-324);
  // 5e-324 is 2^-1074, so the biased exponent is 0. The magnitude is shifted up for subnormals as
  // well and still begins with 80.
  EXPECT_EQ(spaced_hex(sub), "02 00 00 80 00 00 00 00 00 00 00");
  std::string pinf, ninf;
  append_sort_number(pinf, double{INFINITY});
  append_sort_number(ninf, -double{INFINITY});
  // The infinities fill the rest with FF or 00, which puts them beyond the finite values on their
  // side.
  EXPECT_EQ(spaced_hex(pinf), "02 FF FF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(spaced_hex(ninf), "00 00 00 00 00 00 00 00 00 00 00");
  // The most negative integer has magnitude 2^63.
  EXPECT_EQ(spaced_hex(num(INT64_MIN)), "00 FB 8E 7F FF FF FF FF FF FF FF");
}

TEST(SortKey, IntegersAndFloatsInterleaveByValue) {
  // Integers given as the doubles they equal, so both kinds can be compared.
  std::mt19937_64 rng(7);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal rounds to 2^53.
  std::vector<double> values = {0.0,  -0.0, 1.0,    -1.0,  0.5,  -0.5,  1e-300, -1e-300, 5e-324, 1e300,
                                -1e300, 2.0,  2.5,    3.0,   9007199254740993.0, 4611686018427387904.0};
  std::uniform_real_distribution<double> exp(-300, 300);
  for (int i = 0; i < 300; ++i) {
    values.push_back(std::pow(10.0, exp(rng)) * (i % 2 ? -1 : 1));
    // Shifting a random 64-bit integer right by 0 to 62 bits spreads the sizes, so small integers
    // turn up as well as huge ones.
    values.push_back(static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 63)));
  }
  struct Item {
    double value;
    std::string key;
  };
  std::vector<Item> items;
  for (double d : values) {
    items.push_back({d, key_of(SqliteValue::real(d))});
    // The bound lies just under 2^63, about 9.223e18, which keeps the cast to int64_t defined. A
    // whole value is keyed a second time as an integer.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      items.push_back({d, key_of(SqliteValue::integer(static_cast<int64_t>(d)))});
    }
  }
  for (const auto& a : items) {
    // Each item is compared with every seventh one, which keeps the number of pairs down.
    for (size_t j = 0; j < items.size(); j += 7) {
      const auto& b = items[j];
      const int expect = a.value < b.value ? -1 : (a.value > b.value ? 1 : 0);
      const int got = compare_bytes(a.key, b.key);
      // memcmp promises just the sign of its result, so it is reduced to -1, 0 or 1 first.
      ASSERT_EQ((got > 0) - (got < 0), expect) << a.value << " vs " << b.value;
    }
  }
  // Near 2^63 the integer and the double differ.
  EXPECT_LT(compare_bytes(key_of(SqliteValue::integer(INT64_MAX)), key_of(SqliteValue::real(9223372036854775808.0))), 0);
  // As doubles these two would both round to -2^63, so integer keys need all 64 bits.
  EXPECT_LT(compare_bytes(key_of(SqliteValue::integer(INT64_MIN)), key_of(SqliteValue::integer(INT64_MIN + 1))), 0);
  EXPECT_EQ(key_of(SqliteValue::integer(INT64_MIN)), key_of(SqliteValue::real(-9223372036854775808.0)));
}

// Maps rank by size first, then by key names, then by values: {"b":0} follows {"a":2} because b
// follows a, and the map with two keys comes after both. A reference and an entity with the same
// id share a key, as do a list stored as integers and the same list as JSON. NaN sorts above
// infinity, and null comes last.
TEST(SortKey, OrderAcrossAndWithinKinds) {
  DurationValue one_day;
  one_day.days = 1;
  // Ascending groups; values inside one group have equal keys.
  const std::vector<std::vector<SqliteValue>> groups = {
      {tagged_blob(0x32, "{}")},
      {tagged_blob(0x32, "{\"a\":1}")},
      {tagged_blob(0x32, "{\"a\":2}")},
      {tagged_blob(0x32, "{\"b\":0}")},
      {tagged_blob(0x32, "{\"b\":1,\"a\":1}"), tagged_blob(0x32, "{\"a\":1, \"b\":1}")},
      {tagged_blob(0x80, "1"), tagged_blob(0x33, "{\"identity\":1}")},
      {tagged_blob(0x33, "{\"id\":2,\"labels\":[]}")},
      {tagged_blob(0x81, "-1")},
      {tagged_blob(0x34, "{\"identity\":5}")},
      {tagged_blob(0x30, "[]"), tagged_blob(0x03, "[]"), blob(hex_bytes("37 00000000 00000000"))},
      {tagged_blob(0x31, "[\"a\"]")},
      {tagged_blob(0x03, "[1]"), blob(hex_bytes("37 01000000 00000000 0100000000000000")), tagged_blob(0x30, "[1.0]")},
      {tagged_blob(0x03, "[1,2]")},
      {tagged_blob(0x30, "[null]"), blob(hex_bytes("37 01000000 01000000 00 0000000000000000"))},
      // Path JSON keys put a class byte before each id; references do not.
      {tagged_blob(0x35, "[{\"identity\":2,\"labels\":[]}]")},
      {tagged_blob(0x82, "1:x")},
      {blob("")},
      {stored(PropertyValue(DateValue{-44, 3, 15}))},
      {stored(PropertyValue(DateValue{2015, 7, 21}))},
      {stored(PropertyValue(LocalTimeValue{1, 0, 0, 0}))},
      {stored(PropertyValue(ZonedTimeValue{{0, 0, 0, 0}, {0}}))},
      {stored(PropertyValue(LocalDateTimeValue{{2015, 7, 21}, {12, 30, 0, 0}}))},
      {stored(PropertyValue(ZonedDateTimeValue{{{2015, 7, 21}, {12, 0, 0, 0}}, {3600}, std::nullopt}))},
      {stored(PropertyValue(one_day))},
      {stored(PropertyValue(PointValue{4326, SpatialPosition::xy(1, 2)}))},
      {stored(PropertyValue(GeometryValue{0, SpatialShape{SpatialPosition::xy(1, 2)}}))},
      {stored(PropertyValue(GeographyValue{0, SpatialShape{SpatialPosition::xy(1, 2)}}))},
      {stored(PropertyValue(VectorValue{VectorCoordType::F32, std::vector<float>{9.0f}}))},
      {stored(PropertyValue(VectorValue{VectorCoordType::I8, std::vector<int8_t>{1, 2}})),
       stored(PropertyValue(VectorValue{VectorCoordType::F64, std::vector<double>{1.0, 2.0}}))},
      {stored(PropertyValue(BytesValue{}))},
      {stored(PropertyValue(BytesValue{{0x00}}))},
      {SqliteValue::text("")},
      {SqliteValue::text("a"), tagged_blob(0x03, "\"a\"")},
      {SqliteValue::text("ab")},
      {SqliteValue::text("b")},
      {blob(hex_bytes("00")), tagged_blob(0x03, "false")},
      {blob(hex_bytes("01")), tagged_blob(0x03, "true")},
      {SqliteValue::real(-INFINITY)},
      {SqliteValue::integer(INT64_MIN)},
      {SqliteValue::integer(-1), SqliteValue::real(-1.0), tagged_blob(0x03, "-1")},
      {SqliteValue::real(-0.5)},
      {SqliteValue::integer(0), SqliteValue::real(0.0), SqliteValue::real(-0.0)},
      {SqliteValue::integer(2), tagged_blob(0x03, "2.0")},
      {SqliteValue::real(2.5)},
      {SqliteValue::integer(3), SqliteValue::real(3.0)},
      {SqliteValue::real(INFINITY)},
      {SqliteValue::real(std::nan("")), blob(hex_bytes("83"))},
      {SqliteValue::null(), tagged_blob(0x03, "null")},
  };
  std::string prev;
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::string first = key_of(groups[g][0]);
    for (const auto& v : groups[g]) EXPECT_EQ(spaced_hex(key_of(v)), spaced_hex(first)) << "group " << g;
    // Comparing neighbours is enough: byte order is transitive, so each group is also below those
    // further on.
    if (g > 0) {
      EXPECT_LT(compare_bytes(prev, first), 0) << "group " << g - 1 << " vs " << g;
    }
    prev = first;
  }
}

TEST(SortKey, TemporalOrderIsByInstant) {
  auto key = [](const PropertyValue& v) { return key_of(stored(v)); };
  // 23:00-05:00 is 04:00 UTC, so it sorts before 05:00Z.
  const auto late_west = key(PropertyValue(ZonedTimeValue{{23, 0, 0, 0}, {-5 * 3600}}));
  const auto five_utc = key(PropertyValue(ZonedTimeValue{{5, 0, 0, 0}, {0}}));
  EXPECT_LT(compare_bytes(late_west, five_utc), 0);
  // Offsets beyond a day either way still land inside one day.
  const auto far_east = key(PropertyValue(ZonedTimeValue{{0, 0, 0, 0}, {25 * 3600}}));   // 23:00 UTC
  // The hour has to wrap fully: 0 - 25 is -25, which lands on 23, and 23 + 25 is 48, which lands
  // on 0. Adding or taking away one day would leave -1 and 24.
  const auto far_west = key(PropertyValue(ZonedTimeValue{{23, 0, 0, 0}, {-25 * 3600}}));  // 00:00 UTC
  const auto noon = key(PropertyValue(ZonedTimeValue{{12, 0, 0, 0}, {0}}));
  EXPECT_LT(compare_bytes(far_west, noon), 0);
  EXPECT_LT(compare_bytes(noon, far_east), 0);
  // Equal instants order by local time, then offset.
  const auto paris = key(PropertyValue(ZonedDateTimeValue{{{2015, 7, 21}, {12, 0, 0, 0}}, {7200}, std::nullopt}));
  // Both are 10:00 UTC, and the local time 10:00 comes before 12:00.
  const auto utc = key(PropertyValue(ZonedDateTimeValue{{{2015, 7, 21}, {10, 0, 0, 0}}, {0}, std::nullopt}));
  const auto before_midnight =
      key(PropertyValue(ZonedDateTimeValue{{{2015, 7, 21}, {23, 0, 0, 0}}, {-3 * 3600}, std::nullopt}));
  const auto next_day_utc = key(PropertyValue(ZonedDateTimeValue{{{2015, 7, 22}, {1, 0, 0, 0}}, {0}, std::nullopt}));
  EXPECT_LT(compare_bytes(utc, paris), 0);
  // 23:00-03:00 on the 21st is 02:00 UTC on the 22nd: after 01:00 UTC that day.
  EXPECT_GT(compare_bytes(before_midnight, next_day_utc), 0);
  // Instant, local time and offset equal those of paris, so the zone name decides, and a value
  // without one comes first.
  const auto named = key(PropertyValue(ZonedDateTimeValue{{{2015, 7, 21}, {12, 0, 0, 0}}, {7200}, "Europe/Paris"}));
  EXPECT_LT(compare_bytes(paris, named), 0);
}

TEST(SortKey, RuntimeBlobKeys) {
  auto key = [](const SqliteValue& v) { return spaced_hex(key_of(v)); };
  // After the kind byte 01 come the number of entries in eight bytes, the sorted names and then
  // the values in the order of the names, so a's 2 precedes b's 1. Each letter of a name follows a
  // 01 and the name ends in 00, which ranks a name before its own extensions. The explicit lengths
  // are needed because the literals contain zero bytes.
  EXPECT_EQ(key(tagged_blob(0x32, "{\"b\":1,\"a\":2}")),
            spaced_hex("\x01" + std::string("\0\0\0\0\0\0\0\x02", 8) + std::string("\x01" "a" "\0", 3) +
                       std::string("\x01" "b" "\0", 3) + "\x09" + num(2) + "\x09" + num(1)));
  EXPECT_EQ(key(tagged_blob(0x33, "{\"id\":7}")), spaced_hex("\x02" + num(7)));
  // Without identity and id, the number component is the one for zero.
  EXPECT_EQ(key(tagged_blob(0x33, "{\"name\":\"x\"}")), "02 01");
  EXPECT_EQ(key(tagged_blob(0x33, "{\"identity\":\"5\",\"id\":5}")), spaced_hex("\x02" + num(5)));
  // The number before the colon is the whole key. Without such a number the text itself is
  // written, one 01 before each letter and 00 at the end.
  EXPECT_EQ(key(tagged_blob(0x82, "42:xyz")), spaced_hex("\x05" + num(42)));
  EXPECT_EQ(key(tagged_blob(0x82, "abc")), "05 01 61 01 62 01 63 00");
  EXPECT_EQ(key(tagged_blob(0x80, "+12")), spaced_hex("\x02" + num(12)));
  // In a path 02 precedes a node's id and 03 a relationship's. An element that is neither is keyed
  // as a plain value, here the number 3 under 09.
  EXPECT_EQ(key(tagged_blob(0x35, "[{\"identity\":1,\"labels\":[]},{\"identity\":4,\"type\":\"R\"},3]")),
            spaced_hex("\x05\x02" + num(1) + "\x03" + num(4) + "\x09" + num(3) + std::string(1, '\0')));
  // An object in place of the array is keyed as a map.
  EXPECT_EQ(key(tagged_blob(0x35, "{\"a\":1}")), key(tagged_blob(0x32, "{\"a\":1}")));
  // A blob holding plain JSON text keys as that JSON value.
  EXPECT_EQ(key(blob("[1,2]")), spaced_hex("\x04\x09" + num(1) + "\x09" + num(2) + std::string(1, '\0')));
  EXPECT_EQ(key(blob("")), "06 00");
}

TEST(SortKey, Failures) {
  auto err = [](const SqliteValue& v) {
    auto r = cypher_sort_key(v.as_ref());
    return r.ok() ? std::string("<ok>") : r.error().to_string();
  };
  EXPECT_EQ(err(blob(hex_bytes("3A"))), "unexpected tag 0x3a, expected property tag");
  // Encoding accepts the NaN coordinate; it is the key that refuses it.
  EXPECT_EQ(err(stored(PropertyValue(PointValue{0, SpatialPosition::xy(std::nan(""), 0)}))),
            "invalid spatial value: spatial coordinates must be finite");
  auto bad_json = cypher_sort_key(tagged_blob(0x32, "{").as_ref());
  ASSERT_FALSE(bad_json.ok());
  EXPECT_EQ(bad_json.error().kind, SortKeyError::Kind::Json);
  auto bad_utf8 = cypher_sort_key(blob(hex_bytes("03 FF")).as_ref());
  // Bytes that are not UTF-8 are told apart from text that is UTF-8 but not JSON.
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind, SortKeyError::Kind::Utf8);
}

}  // namespace
}  // namespace dalq
