/*
 * Checks the codec that turns a property value into a SQLite cell and back. Null, integers, floats
 * and strings use SQLite's own storage classes; booleans, bytes, lists, vectors and temporal
 * values become blobs whose first byte is a tag. Small helpers encode, decode or round-trip a
 * value and turn a failure into its message, so tables of cases can pin both exact bytes and exact
 * error texts. The last tests step through lists and vectors with cursors, without going through
 * the codec.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "types/codec/property_codec.h"
#include "value_test_util.h"

namespace dalq {
namespace {

using testing::blob_ref;
using testing::decode_error;
using testing::hex_bytes;
using testing::spaced_hex;

// Builds a typed integer list, where nullopt marks an absent slot. The parameter type selects the
// typed storage, so int_list({}) is an empty integer list and not an empty generic one.
PropertyList int_list(std::vector<std::optional<int64_t>> xs) { return PropertyList{std::move(xs)}; }

// For values that must be stored as blobs; a scalar with its own storage class fails the kind
// check. A failed encode returns an empty string, which no valid blob equals, since a tag is
// required.
std::string encode_blob(const PropertyValue& v) {
  auto r = encode_property_value(v);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (!r.ok()) return {};
  EXPECT_EQ(r->kind, SqliteKind::Blob);
  return r->bytes;
}

// Success maps to the marker <ok>, so that acceptance and refusal can be checked with the same
// string comparison.
std::string encode_error(const PropertyValue& v) {
  auto r = encode_property_value(v);
  return r.ok() ? "<ok>" : r.error().to_string();
}

// enc stays in scope while the view from as_ref is being decoded. A failed decode gives a null
// value, so the caller's comparison fails as well unless it expected null.
PropertyValue round_trip(const PropertyValue& v) {
  auto enc = encode_property_value(v);
  EXPECT_TRUE(enc.ok()) << enc.error().to_string();
  auto dec = decode_property_value(enc->as_ref());
  EXPECT_TRUE(dec.ok()) << dec.error().to_string();
  return dec.ok() ? *dec : PropertyValue();
}

// Both directions are checked against the same row, so a change to the encoder and decoder that
// agreed with itself but altered the stored form would still fail.
TEST(PropertyCodec, ScalarsTakeTheirOneCanonicalForm) {
  struct Case {
    PropertyValue value;
    SqliteValue stored;
  };
  // A boolean is a bare tag, 00 or 01, with no payload. Bytes follow the tag 02, so 0A FF is
  // stored as 02 0A FF and an empty value still has one byte; a blob without bytes is refused when
  // decoded. The smallest integer is written as a subtraction because 9223372036854775808 does not
  // fit a long long literal.
  const Case cases[] = {
      {PropertyValue(), SqliteValue::null()},
      {PropertyValue(true), SqliteValue::blob(hex_bytes("01"))},
      {PropertyValue(false), SqliteValue::blob(hex_bytes("00"))},
      {PropertyValue(int64_t{-9223372036854775807LL - 1}), SqliteValue::integer(INT64_MIN)},
      {PropertyValue(int64_t{42}), SqliteValue::integer(42)},
      {PropertyValue(1.0), SqliteValue::real(1.0)},
      {PropertyValue(0.0), SqliteValue::real(0.0)},
      {PropertyValue(std::string()), SqliteValue::text("")},
      {PropertyValue(std::string("h\xC3\xA9llo")), SqliteValue::text("h\xC3\xA9llo")},
      {PropertyValue(BytesValue{}), SqliteValue::blob(hex_bytes("02"))},
      {PropertyValue(BytesValue{{0x0A, 0xFF}}), SqliteValue::blob(hex_bytes("02 0A FF"))},
  };
  for (const auto& c : cases) {
    auto enc = encode_property_value(c.value);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, c.stored) << spaced_hex(enc->bytes);
    auto dec = decode_property_value(enc->as_ref());
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    EXPECT_EQ(*dec, c.value);
  }
}

// -0.0 == 0.0 is true, so an equality check could not notice a lost sign. signbit is tested on the
// stored cell and again on the decoded value.
TEST(PropertyCodec, NegativeZeroKeepsItsSign) {
  auto enc = encode_property_value(PropertyValue(-0.0));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->kind, SqliteKind::Real);
  EXPECT_TRUE(std::signbit(enc->f));
  auto dec = decode_property_value(enc->as_ref());
  ASSERT_TRUE(dec.ok());
  EXPECT_TRUE(std::signbit(std::get<double>(dec->v)));
}

TEST(PropertyCodec, NonFiniteFloatsAreRefused) {
  for (double d : {std::nan(""), double{INFINITY}, -double{INFINITY}}) {
    EXPECT_EQ(encode_error(PropertyValue(d)), "a stored property, a list or a map cannot hold Infinity or NaN");
  }
}

TEST(PropertyCodec, SqlCellsDecodeAsTheyAre) {
  auto text = decode_property_value(SqliteValueRef::text(""));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, PropertyValue(std::string()));
  // Only the first byte of a boolean blob is read.
  auto b = decode_property_value(blob_ref(hex_bytes("01 55")));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, PropertyValue(true));
  // Decoding is more lenient than encoding here: an infinite REAL cell is returned as it is,
  // although the encoder refuses to write one.
  auto real = decode_property_value(SqliteValueRef::real(INFINITY));
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(std::get<double>(real->v), INFINITY);
}

TEST(PropertyCodec, RefusedBlobsCarryExactMessages) {
  struct Case {
    const char* hex;
    const char* message;
  };
  // The tag is judged before the payload, so 03 and 32 are refused even with readable JSON after
  // them. Typed lists need an eight-byte header after the tag, then exactly the bytes the count
  // calls for: one integer followed by seven bytes is truncated, by nine has trailing data.
  // Vectors report both too few and too many bytes as an invalid payload length. For two f32
  // coordinates, which need eight bytes, seven and nine fail alike.
  const Case cases[] = {
      {"", "empty input"},
      {"03 5B 5D", "unexpected tag 0x03, expected property tag"},
      {"32 7B 7D", "unexpected tag 0x32, expected property tag"},
      {"33", "unexpected tag 0x33, expected property tag"},
      {"34", "unexpected tag 0x34, expected property tag"},
      {"35", "unexpected tag 0x35, expected property tag"},
      {"80 31", "unexpected tag 0x80, expected property tag"},
      {"81", "unexpected tag 0x81, expected property tag"},
      {"82", "unexpected tag 0x82, expected property tag"},
      {"83", "unexpected tag 0x83, expected property tag"},
      {"3A", "unexpected tag 0x3a, expected property tag"},
      {"16", "unexpected tag 0x16, expected property tag"},
      {"23", "unexpected tag 0x23, expected property tag"},
      {"39", "unexpected tag 0x39, expected property tag"},
      {"41", "unexpected tag 0x41, expected property tag"},
      {"FF", "unexpected tag 0xff, expected property tag"},
      {"10 FF FE", "invalid UTF-8"},
      {"15 C3", "invalid UTF-8"},
      // Typed lists.
      {"37 00 00 00 00 00 00 00", "truncated input"},
      {"37 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00", "truncated input"},
      {"37 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00", "non-canonical encoding: trailing bytes after Int64List"},
      {"36 01 00 00 00 00 00 00 00 01 00", "non-canonical encoding: trailing bytes after BoolList"},
      {"38 00 00 00 00 00 00 00 00 00", "non-canonical encoding: trailing bytes after Float64List"},
      // A forged count far beyond the bytes present ends as truncation.
      {"37 FF FF FF FF 00 00 00 00 00", "truncated input"},
      {"36 FF FF FF FF 01 00 00 00 00", "truncated input"},
      // Vectors.
      {"40 11 02", "truncated input"},
      {"40 11 02 00 00 00 80 3F 00 00 00", "invalid vector value: invalid f32 payload length"},
      {"40 11 02 00 00 00 80 3F 00 00 00 40 00", "invalid vector value: invalid f32 payload length"},
      {"40 01 02 00 01", "invalid vector value: invalid i8 payload length"},
      {"40 02 01 00 01", "invalid vector value: invalid i16 payload length"},
      {"40 03 01 00 01", "invalid vector value: invalid i32 payload length"},
      {"40 04 01 00 01", "invalid vector value: invalid i64 payload length"},
      {"40 12 01 00 01", "invalid vector value: invalid f64 payload length"},
      {"40 13 00 00", "invalid vector value: unknown vector coordinate type 0x13"},
      {"40 11 01 00 00 00 C0 7F", "non-canonical encoding: non-finite float in Float32 vector"},
      {"40 12 01 00 00 00 00 00 00 00 F0 FF", "non-canonical encoding: non-finite float in Float64 vector"},
      // Generic lists.
      {"30 5B 7B 22 61 22 3A 31 7D 5D", "invalid list value: maps are not part of the persisted property-value contract"},
      {"30 7B 7D", "invalid list value: generic list payload must be a JSON array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(hex_bytes(c.hex)), c.message) << c.hex;
  }
}

TEST(PropertyCodec, JsonReaderFailuresAreInvalidJson) {
  for (const char* payload : {"[1,", "not json", "[1,\"\xFF\"]"}) {
    // rfind with position 0 tests for a prefix. The rest of the message is left open, so the JSON
    // reader's own wording can change without breaking the test.
    EXPECT_EQ(decode_error("\x30" + std::string(payload)).rfind("invalid JSON: ", 0), 0u) << payload;
  }
  // Tag 31 takes an array of strings and nulls. [1] and {} are well-formed JSON, yet they are
  // reported as invalid JSON here, whereas an object under tag 30 is an invalid list value.
  for (const char* payload : {"[1]", "[\"a\",true]", "{}", "[\"a\""}) {
    EXPECT_EQ(decode_error("\x31" + std::string(payload)).rfind("invalid JSON: ", 0), 0u) << payload;
  }
  // Nesting deep enough to endanger the recursive walkers is refused.
  EXPECT_EQ(decode_error("\x30" + std::string(100000, '[') + std::string(100000, ']')).rfind("invalid JSON: ", 0), 0u);
}

TEST(PropertyCodec, TypedListLayouts) {
  struct Case {
    PropertyList list;
    const char* hex;
  };
  // After the tag come the slot count as a little-endian u32 and a second u32 that is zero when no
  // slot is absent; in that case no bitmap follows. The presence bitmap starts at the lowest bit:
  // 05 marks slots 0 and 2. Absent numbers still take eight zero bytes. Booleans are packed too:
  // the nine slots give presence FB 01, with bit 2 clear, and values F9 00, with bits 1, 2 and 8
  // clear.
  const Case cases[] = {
      {int_list({1, std::nullopt, 3}),
       "37 03000000 01000000 05 0100000000000000 0000000000000000 0300000000000000"},
      {int_list({1, 2, 3}), "37 03000000 00000000 0100000000000000 0200000000000000 0300000000000000"},
      {int_list({}), "37 00000000 00000000"},
      {PropertyList{std::vector<std::optional<bool>>{true, false, std::nullopt, true, true, true, true, true, false}},
       "36 09000000 01000000 FB01 F900"},
      {PropertyList{std::vector<std::optional<bool>>{}}, "36 00000000 00000000"},
      {PropertyList{std::vector<std::optional<double>>{1.5, std::nullopt}},
       "38 02000000 01000000 01 000000000000F83F 0000000000000000"},
  };
  for (const auto& c : cases) {
    const PropertyValue v(c.list);
    // The expected hex is parsed and formatted again, so its spacing can follow the fields of the
    // layout without affecting the comparison.
    EXPECT_EQ(spaced_hex(encode_blob(v)), spaced_hex(hex_bytes(c.hex)));
    EXPECT_EQ(round_trip(v), v);
  }
}

// The encoder fills an absent slot with zeros, but the decoder relies on the bitmap alone. Here
// the bitmap 01 marks slot 0 as present, so the FF bytes of slot 1 are skipped and the slot reads
// as absent.
TEST(PropertyCodec, AbsentSlotContentIsNotExamined) {
  // Slot 1 is absent but its value bytes are not zero.
  auto r = decode_property_value(blob_ref(
      hex_bytes("37 02000000 01000000 01 0700000000000000 FFFFFFFFFFFFFFFF")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, PropertyValue(int_list({7, std::nullopt})));
}

TEST(PropertyCodec, GenericListsKeepFloatsAndNest) {
  // The element type of the vector decides the list kind: a vector of PropertyValue gives a
  // generic list stored as JSON, while optional<bool> elements would give the packed boolean list.
  std::vector<PropertyValue> inner{PropertyValue(true)};
  std::vector<PropertyValue> elems{PropertyValue(int64_t{1}), PropertyValue(2.0), PropertyValue("a"), PropertyValue(),
                                   PropertyValue(PropertyList{inner})};
  const PropertyValue v(PropertyList{elems});
  // The float is written as 2.0, not 2. The decimal point is what lets the reader tell it from an
  // integer.
  EXPECT_EQ(encode_blob(v), "\x30[1,2.0,\"a\",null,[true]]");
  const PropertyValue back = round_trip(v);
  EXPECT_EQ(back, v);
  EXPECT_EQ(std::get<PropertyList>(back.v).kind(), PropertyList::Kind::Generic);
  // The kind is checked separately, so the test does not depend on how equality treats 2 and 2.0.
  // Alternative 0 of slots is the generic storage.
  EXPECT_EQ(std::get<0>(std::get<PropertyList>(back.v).slots)[1].kind(), ValueKind::Float);

  // A typed list nested in a generic list is written as an array with nulls
  // and reads back as a generic list.
  std::vector<PropertyValue> outer{PropertyValue(int_list({1, std::nullopt}))};
  auto enc = encode_blob(PropertyValue(PropertyList{outer}));
  EXPECT_EQ(enc, "\x30[[1,null]]");
  // The typed list does not come back as typed, so the expected value is built from generic lists
  // instead of being compared with outer.
  std::vector<PropertyValue> expect_inner{PropertyValue(int64_t{1}), PropertyValue()};
  std::vector<PropertyValue> expect{PropertyValue(PropertyList{expect_inner})};
  auto dec = decode_property_value(blob_ref(enc));
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, PropertyValue(PropertyList{expect}));
}

TEST(PropertyCodec, GenericListNestingStaysReadable) {
  // Wraps the integer 1 in depth lists of one element, so nested(2) is [[1]].
  auto nested = [](int depth) {
    PropertyValue v(int64_t{1});
    for (int i = 0; i < depth; ++i) v = PropertyValue(PropertyList{std::vector<PropertyValue>{v}});
    return v;
  };
  // The limit is tested on both sides: the encoder accepts 256 levels and the decoder must read
  // them back, while 257 is refused on writing. If the decoder's limit were lower, values could be
  // stored that cannot be read.
  EXPECT_EQ(round_trip(nested(256)), nested(256));
  EXPECT_EQ(encode_error(nested(257)), "invalid list value: list nesting exceeds 256 levels");
}

TEST(PropertyCodec, GenericListNumbers) {
  struct Case {
    const char* json;
    PropertyValue element;
  };
  // An integer literal outside int64 becomes a float: 18446744073709551615 is 2^64 - 1, and the
  // nearest double is 2^64. Both int64 limits stay integers. An exponent or a decimal point makes
  // a number a float even when its value is whole, as in 1e2.
  const Case cases[] = {
      {"[18446744073709551615]", PropertyValue(18446744073709551615.0)},
      {"[9223372036854775807]", PropertyValue(int64_t{INT64_MAX})},
      {"[-9223372036854775808]", PropertyValue(int64_t{INT64_MIN})},
      {"[1e2]", PropertyValue(100.0)},
      {"[1.0]", PropertyValue(1.0)},
  };
  for (const auto& c : cases) {
    auto r = decode_property_value(blob_ref("\x30" + std::string(c.json)));
    ASSERT_TRUE(r.ok()) << c.json;
    const auto& elems = std::get<0>(std::get<PropertyList>(r->v).slots);
    // An ASSERT, since the next lines read elems[0].
    ASSERT_EQ(elems.size(), 1u);
    EXPECT_EQ(elems[0], c.element) << c.json;
    // Compares the kind as well as the value, so that 100 read as an integer could not pass for
    // 100.0.
    EXPECT_EQ(elems[0].kind(), c.element.kind()) << c.json;
  }
}

TEST(PropertyCodec, ListElementJsonConversions) {
  std::vector<PropertyValue> elems{PropertyValue(int64_t{1}), PropertyValue(2.0), PropertyValue("a"), PropertyValue(),
                                   PropertyValue(int_list({5, std::nullopt}))};
  // These conversions work on JSON values without the tag byte. The typed integer list inside
  // becomes a plain array, with null for its absent slot.
  auto j = list_element_to_json(PropertyValue(PropertyList{elems}));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->dump(), "[1,2.0,\"a\",null,[5,null]]");
  auto back = json_to_list_element(*j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<0>(std::get<PropertyList>(back->v).slots)[1], PropertyValue(2.0));
  auto dur = list_element_to_json(PropertyValue(DurationValue{}));
  ASSERT_FALSE(dur.ok());
  EXPECT_EQ(dur.error().to_string(),
            "invalid list value: generic JSON-backed lists only support JSON-compatible property values");
  // Objects are refused with the same message that decoding a stored generic list gives, because
  // maps cannot be list elements.
  auto obj = json_to_list_element(nlohmann::json::object());
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().to_string(), "invalid list value: maps are not part of the persisted property-value contract");
}

TEST(PropertyCodec, StringListsAreJsonStringArrays) {
  const PropertyValue v(PropertyList{std::vector<std::optional<std::string>>{"a", std::nullopt, "q\"\x1F\x7F"}});
  // An absent string is written as null. The quote and the control character 1F are escaped, with
  // upper-case hex digits, while 7F goes out as a raw byte. Other escapes would be equally valid
  // JSON but would change the stored bytes.
  EXPECT_EQ(encode_blob(v), "\x31[\"a\",null,\"q\\\"\\u001F\x7F\"]");
  EXPECT_EQ(round_trip(v), v);
}

TEST(PropertyCodec, ListEncodingRefusals) {
  // A single element that JSON cannot express makes the whole list fail; the integer in front of
  // it does not help.
  std::vector<PropertyValue> with_date{PropertyValue(int64_t{1}), PropertyValue(DateValue{2015, 7, 21})};
  EXPECT_EQ(encode_error(PropertyValue(PropertyList{with_date})),
            "invalid list value: generic JSON-backed lists only support JSON-compatible property values");
  // The refusal depends on the kind and not the content, so even an empty bytes value is turned
  // down.
  std::vector<PropertyValue> with_bytes{PropertyValue(BytesValue{})};
  EXPECT_EQ(encode_error(PropertyValue(PropertyList{with_bytes})),
            "invalid list value: generic JSON-backed lists only support JSON-compatible property values");
  // A typed float list inside a generic list is written as JSON, so a NaN in it gives the general
  // message. The same fault in a float list of its own, in the next check, gives the message for
  // lists of floats.
  std::vector<PropertyValue> nested_nan{
      PropertyValue(PropertyList{std::vector<std::optional<double>>{std::nan("")}})};
  EXPECT_EQ(encode_error(PropertyValue(PropertyList{nested_nan})),
            "a stored property, a list or a map cannot hold Infinity or NaN");
  EXPECT_EQ(encode_error(PropertyValue(PropertyList{std::vector<std::optional<double>>{1.0, INFINITY}})),
            "a list of floats cannot hold Infinity or NaN");
  // An absent slot is not a non-finite value.
  EXPECT_EQ(encode_error(PropertyValue(PropertyList{std::vector<std::optional<double>>{std::nullopt}})), "<ok>");
}

TEST(PropertyCodec, Vectors) {
  VectorValue f32{VectorCoordType::F32, std::vector<float>{1.0f, 2.0f}};
  // The blob is the vector tag 40, the coordinate type 11, the count as a little-endian u16 (02
  // 00), then the coordinates, also little-endian: 1.0f is 00 00 80 3F.
  EXPECT_EQ(spaced_hex(encode_blob(PropertyValue(f32))), "40 11 02 00 00 00 80 3F 00 00 00 40");

  const VectorValue all[] = {
      {VectorCoordType::I8, std::vector<int8_t>{-128, 0, 127}},
      {VectorCoordType::I16, std::vector<int16_t>{-32768, 5}},
      {VectorCoordType::I32, std::vector<int32_t>{INT32_MIN, 7}},
      {VectorCoordType::I64, std::vector<int64_t>{INT64_MIN, INT64_MAX}},
      {VectorCoordType::F32, std::vector<float>{}},
      {VectorCoordType::F64, std::vector<double>{-0.5, 1e300}},
  };
  for (const auto& v : all) {
    const std::string blob = encode_blob(PropertyValue(v));
    // Four bytes of header (tag, coordinate type, two for the count) come before the coordinates.
    // Two I16 values take 4 + 2 * 2 = 8 bytes, and the empty F32 vector takes just the 4.
    EXPECT_EQ(blob.size(), 4 + vector_value_len(v) * vector_coord_width(v.coord_type));
    EXPECT_EQ(round_trip(PropertyValue(v)), PropertyValue(v));
  }

  // The coordinate type and the storage are set independently, so they can disagree. The encoder
  // must refuse that, because the type byte tells the reader how wide the coordinates are.
  VectorValue mismatch{VectorCoordType::F64, std::vector<float>{1.0f}};
  EXPECT_EQ(encode_error(PropertyValue(mismatch)), "invalid vector value: coord_type does not match vector storage");
  // The count field has 16 bits, so 65535 coordinates is the most it can hold; one more would wrap
  // to 0.
  VectorValue too_long{VectorCoordType::I8, std::vector<int8_t>(65536)};
  EXPECT_EQ(encode_error(PropertyValue(too_long)), "invalid vector value: vector length exceeds u16::MAX");
  VectorValue max_len{VectorCoordType::I8, std::vector<int8_t>(65535)};
  EXPECT_EQ(encode_error(PropertyValue(max_len)), "<ok>");
  EXPECT_EQ(encode_error(PropertyValue(VectorValue{VectorCoordType::F32, std::vector<float>{NAN}})),
            "a vector cannot hold Infinity or NaN");
  EXPECT_EQ(encode_error(PropertyValue(VectorValue{VectorCoordType::F64, std::vector<double>{-INFINITY}})),
            "a vector cannot hold Infinity or NaN");
}

// The tag is given as two upper-case hex digits and is not validated: 3A is reported although
// decoding refuses it, and the payload after 14 need not be a date. An empty blob has an empty
// tag, as do the other storage classes. A null cell and no cell at all both give nullopt.
TEST(PropertyCodec, StorageClassAndTag) {
  using P = std::optional<std::pair<std::string, std::string>>;
  const std::string zdt = hex_bytes("14 41");
  const std::string glist = "\x30[]";
  const std::string odd = hex_bytes("3A");
  EXPECT_EQ(storage_class_and_tag(blob_ref(zdt)), P({"blob", "14"}));
  EXPECT_EQ(storage_class_and_tag(blob_ref(glist)), P({"blob", "30"}));
  EXPECT_EQ(storage_class_and_tag(blob_ref(odd)), P({"blob", "3A"}));
  EXPECT_EQ(storage_class_and_tag(SqliteValueRef::blob(std::string_view())), P({"blob", ""}));
  EXPECT_EQ(storage_class_and_tag(SqliteValueRef::integer(3)), P({"integer", ""}));
  EXPECT_EQ(storage_class_and_tag(SqliteValueRef::real(3)), P({"real", ""}));
  EXPECT_EQ(storage_class_and_tag(SqliteValueRef::text("x")), P({"text", ""}));
  EXPECT_EQ(storage_class_and_tag(SqliteValueRef::null()), std::nullopt);
  EXPECT_EQ(storage_class_and_tag(std::nullopt), std::nullopt);
}

TEST(PropertyCodec, OwnedCopyOfABorrowedCell) {
  // The zero byte in the middle shows that the copy goes by length and does not stop at a
  // terminator.
  const std::string bytes = hex_bytes("02 00 FF");
  const SqliteValue owned = sql_value_from_ref(blob_ref(bytes));
  EXPECT_EQ(owned, SqliteValue::blob(bytes));
  EXPECT_EQ(sql_value_from_ref(SqliteValueRef::text("abc")), SqliteValue::text("abc"));
  EXPECT_EQ(sql_value_from_ref(SqliteValueRef::integer(-4)), SqliteValue::integer(-4));
}

TEST(PropertyCodec, TemporalKindsStoreTheirIsoText) {
  ZonedDateTimeValue paris{{{2015, 7, 21}, {12, 30, 0, 0}}, {7200}, std::string("Europe/Paris")};
  ZonedDateTimeValue fixed{{{2015, 7, 21}, {10, 30, 0, 0}}, {0}, std::nullopt};
  DurationValue dur;
  // 14 months print as one year and two months, P1Y2M. The time part is one nanosecond total,
  // 14706.5 seconds, and prints as T4H5M6.5S.
  dur.months = 14;
  dur.days = 3;
  dur.time_nanos = (int64_t{4} * 3600 + 5 * 60 + 6) * 1'000'000'000LL + 500'000'000;
  struct Case {
    PropertyValue value;
    std::string stored;
  };
  // The tag is a separate literal because a hex escape takes in the hex digits after it: "\x10"
  // directly followed by 2015 would be one oversized escape. The texts use one short form: zero
  // seconds are dropped, a fraction loses its trailing zeros, offset 0 prints as Z, and a negative
  // year gets a sign and six digits. A zone name follows the offset in brackets.
  const Case cases[] = {
      {PropertyValue(DateValue{2015, 7, 21}), "\x10" "2015-07-21"},
      {PropertyValue(DateValue{-44, 3, 15}), "\x10" "-000044-03-15"},
      {PropertyValue(LocalTimeValue{12, 30, 5, 500'000'000}), "\x11" "12:30:05.5"},
      {PropertyValue(ZonedTimeValue{{12, 30, 0, 0}, {3600}}), "\x12" "12:30+01:00"},
      {PropertyValue(ZonedTimeValue{{12, 30, 5, 0}, {0}}), "\x12" "12:30:05Z"},
      {PropertyValue(LocalDateTimeValue{{2015, 7, 21}, {12, 30, 0, 0}}), "\x13" "2015-07-21T12:30"},
      {PropertyValue(paris), "\x14" "2015-07-21T12:30+02:00[Europe/Paris]"},
      {PropertyValue(fixed), "\x14" "2015-07-21T10:30Z"},
      {PropertyValue(dur), "\x15" "P1Y2M3DT4H5M6.5S"},
      {PropertyValue(DurationValue{}), "\x15" "PT0S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_blob(c.value), c.stored);
    auto dec = decode_property_value(blob_ref(c.stored));
    ASSERT_TRUE(dec.ok()) << c.stored << ": " << dec.error().to_string();
    // Equality with the original also covers the parts left out of the text, such as the missing
    // seconds, which must read back as zero.
    EXPECT_EQ(*dec, c.value) << c.stored;
  }
  // Well-formed UTF-8 that is no real date fails in the temporal parser, so it gets a different
  // prefix from the bad bytes under tag 10 above.
  EXPECT_EQ(decode_error("\x10" "2015-13-45").rfind("invalid temporal value: ", 0), 0u);
}

TEST(ListWalk, TypedAndGenericListsWalkInPlace) {
  const PropertyList ints = int_list({1, std::nullopt, 3});
  EXPECT_EQ(list_value_len(ints), 3u);
  // An absent slot yields an item of kind Null, while the end yields an empty optional. Callers
  // must test the optional to find the end, as a Null item does not mean the list is finished.
  ListCursor c = list_value_iter(ints);
  auto a = list_value_next(c);
  auto b = list_value_next(c);
  auto d = list_value_next(c);
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->kind, ValueKind::Integer);
  EXPECT_EQ(a->i, 1);
  EXPECT_EQ(b->kind, ValueKind::Null);
  EXPECT_EQ(d->i, 3);
  EXPECT_FALSE(list_value_next(c));

  std::vector<PropertyValue> inner{PropertyValue(true)};
  const PropertyList generic{std::vector<PropertyValue>{PropertyValue(int64_t{1}), PropertyValue("a"),
                                                        PropertyValue(PropertyList{inner})}};
  c = list_value_iter(generic);
  EXPECT_EQ(list_value_next(c)->kind, ValueKind::Integer);
  EXPECT_EQ(list_value_next(c)->s, "a");
  auto nested = list_value_next(c);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->kind, ValueKind::List);
  // The nested item gives access to the inner list through a pointer, so it can be measured or
  // walked in turn with the same functions.
  EXPECT_EQ(list_value_len(*nested->list), 1u);

  // Covers empty generic, integer and string storage: the first step must already report the end.
  for (const PropertyList& empty : {PropertyList{std::vector<PropertyValue>{}}, int_list({}),
                                    PropertyList{std::vector<std::optional<std::string>>{}}}) {
    EXPECT_EQ(list_value_len(empty), 0u);
    ListCursor e = list_value_iter(empty);
    EXPECT_FALSE(list_value_next(e));
  }
}

TEST(ListWalk, VectorsWalkTheirCoordinates) {
  const VectorValue v{VectorCoordType::F32, std::vector<float>{1.5f, -2.0f}};
  VectorCursor c = vector_value_iter(v);
  auto a = vector_value_next(c);
  auto b = vector_value_next(c);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, VectorCoordType::F32);
  // F32 coordinates are read through the floating-point field f. 1.5 and -2.0 have exact binary
  // forms, so plain equality holds.
  EXPECT_EQ(a->f, 1.5);
  EXPECT_EQ(b->f, -2.0);
  EXPECT_FALSE(vector_value_next(c));
  EXPECT_EQ(vector_value_len(VectorValue{VectorCoordType::I8, std::vector<int8_t>{}}), 0u);

  // The type bytes are those stored in the vector blob. 0x05 falls in the gap between the integer
  // types, 01 to 04, and the float types, 11 and 12, and gives the error that decoding such a blob
  // gives.
  auto f32 = vector_coord_type_from_byte(0x11);
  ASSERT_TRUE(f32.ok());
  EXPECT_EQ(*f32, VectorCoordType::F32);
  auto bad = vector_coord_type_from_byte(0x05);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid vector value: unknown vector coordinate type 0x05");
}

}  // namespace
}  // namespace dalq
