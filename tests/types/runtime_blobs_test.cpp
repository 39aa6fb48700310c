/*
 * Checks how cells and tagged blobs become result cells, entity ids, JSON payloads and equality
 * answers. decode_tagged_value takes a cell of any storage class and sorts it into a TaggedCell
 * type, while most of the other functions work on blob bytes, a tag followed by a payload. The
 * helper tagged builds such blobs. Small lambdas turn each result into a string, with "ERR" for a
 * failure and "none" where a blob has no payload of the wanted sort, so that expectations stay one
 * line long.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "types/runtime_blobs.h"
#include "value_test_util.h"

namespace dalq {
namespace {

using testing::blob_ref;
using testing::hex_bytes;
using Type = TaggedCell::Type;

// The tag is written as exactly one byte, also for tags of 0x80 and above, where the cast makes a
// char that may be negative.
std::string tagged(uint8_t tag, std::string_view payload) {
  return std::string(1, static_cast<char>(tag)) + std::string(payload);
}

// A blob is rendered to text where it can be, and the text then decides the type. For runtime JSON
// under tag 03 the surrounding whitespace is ignored: true and false give Bool, null gives Null, a
// bracket or brace gives Json and a quoted string gives Text. A number such as 12.5 stays Text.
TEST(ResultCells, ClassificationOfEveryShape) {
  struct Case {
    std::string blob;
    Type type;
    const char* text;  // text and JSON cells
    int64_t i = 0;     // booleans
  };
  // Quotes are cut off a string but its escapes are not decoded, so a\"b keeps its backslash.
  // Markers go at each level of an entity, also inside its properties. When raw bytes are
  // classified the tag is part of them: tag 80 with payload 12 gives a text of three bytes.
  const Case cases[] = {
      {hex_bytes("01"), Type::Bool, "", 1},
      {hex_bytes("00"), Type::Bool, "", 0},
      {hex_bytes("02 0A FF"), Type::Text, "0x0AFF"},
      {"\x10" "2015-07-21", Type::Text, "2015-07-21"},
      {hex_bytes("37 02000000 00000000 0100000000000000 0200000000000000"), Type::Json, "[1,2]"},
      {hex_bytes("40 11 01 00 0000803F"), Type::Json, "[1.0]"},
      {hex_bytes("20 01 01000020 E6100000 000000000000F03F 0000000000000040"), Type::Json,
       "{\"coordinates\":[1.0,2.0],\"type\":\"Point\"}"},
      {tagged(0x03, "[\"a\",1]"), Type::Json, "[\"a\",1]"},
      {tagged(0x03, "\"x\""), Type::Text, "x"},
      {tagged(0x03, " \"a\\\"b\" "), Type::Text, "a\\\"b"},
      {tagged(0x03, "true"), Type::Bool, "", 1},
      {tagged(0x03, "\tfalse\n"), Type::Bool, "", 0},
      {tagged(0x03, "null"), Type::Null, ""},
      {tagged(0x03, "12.5"), Type::Text, "12.5"},
      {tagged(0x03, ""), Type::Text, ""},
      {tagged(0x03, " [1] "), Type::Json, "[1]"},
      {tagged(0x32, "{\"a\":1}"), Type::Json, "{\"a\":1}"},
      {tagged(0x33, "{\"__dalq$type\":\"node\",\"identity\":1,\"properties\":{\"p\":{\"__dalq$type\":\"x\"}}}"),
       Type::Json, "{\"identity\":1,\"properties\":{\"p\":{}}}"},
      // Not JSON: the marker stays when the text does not parse.
      {tagged(0x03, "[\"__dalq$type\""), Type::Json, "[\"__dalq$type\""},
      // References cannot be rendered: the raw bytes are classified.
      {tagged(0x80, "12"), Type::Text, "\x80" "12"},
      {tagged(0x32, "\xFF"), Type::Text, "\x32\xFF"},
      {"", Type::Text, ""},
      // Raw bytes have no boolean or null form; untrimmed bytes are kept whole.
      {"true", Type::Text, "true"},
      {" null ", Type::Text, " null "},
      {" [1] ", Type::Json, "[1]"},
      {"\"q\"", Type::Text, "q"},
  };
  for (const auto& c : cases) {
    // A cell that does not own its bytes points into its input, so the blob must outlive the cell.
    // The table keeps it alive here.
    const TaggedCell cell = decode_tagged_value(blob_ref(c.blob));
    EXPECT_EQ(cell.type, c.type) << testing::spaced_hex(c.blob);
    if (c.type == Type::Text || c.type == Type::Json) {
      EXPECT_EQ(cell.bytes(), c.text) << testing::spaced_hex(c.blob);
    }
    if (c.type == Type::Bool) {
      EXPECT_EQ(cell.i, c.i);
    }
  }
}

TEST(ResultCells, SqlStorageClassesAndNaN) {
  EXPECT_EQ(decode_tagged_value(SqliteValueRef::null()).type, Type::Null);
  const TaggedCell i = decode_tagged_value(SqliteValueRef::integer(-7));
  EXPECT_EQ(i.type, Type::Integer);
  EXPECT_EQ(i.i, -7);
  const TaggedCell f = decode_tagged_value(SqliteValueRef::real(2.5));
  EXPECT_EQ(f.type, Type::Float);
  EXPECT_EQ(f.f, 2.5);
  // The bracket does not matter: a cell stored as text is not classified by its content, unlike a
  // blob.
  const std::string text = "[not json";
  const TaggedCell t = decode_tagged_value(SqliteValueRef::text(text));
  EXPECT_EQ(t.type, Type::Text);
  EXPECT_FALSE(t.is_owned);  // borrowed from the cell
  // Equal pointers, not just equal bytes, prove that nothing was copied.
  EXPECT_EQ(t.bytes().data(), text.data());
  const std::string nan = hex_bytes("83");
  const TaggedCell n = decode_tagged_value(blob_ref(nan));
  EXPECT_EQ(n.type, Type::Float);
  // NaN does not equal itself, so the value has to be tested with isnan.
  EXPECT_TRUE(std::isnan(n.f));
}

TEST(RuntimeBlobs, EntityIds) {
  auto json_id = [](std::string_view payload) {
    auto r = entity_json_id(testing::as_span(tagged(0x33, payload)));
    return r.ok() ? std::to_string(*r) : "ERR " + r.error();
  };
  // Where both fields hold integers, identity wins over id, so the second case gives 9. 2^64 - 1
  // does not fit a signed id and counts as missing instead of wrapping to -1.
  EXPECT_EQ(json_id("{\"identity\":\"5\",\"id\":5}"), "5");
  EXPECT_EQ(json_id("{\"identity\":9,\"id\":5}"), "9");
  EXPECT_EQ(json_id("{\"identity\":18446744073709551615}"), "ERR entity JSON payload is missing identity");
  EXPECT_EQ(json_id("{}"), "ERR entity JSON payload is missing identity");
  // The message comes from the JSON parser, so just its "ERR " prefix is checked; rfind from
  // position 0 is a starts-with test.
  EXPECT_EQ(json_id("[").rfind("ERR ", 0), 0u);

  auto ref_id = [](std::string_view payload) {
    auto r = entity_ref_id(testing::as_span(tagged(0x80, payload)));
    return r.ok() ? std::to_string(*r) : "ERR " + r.error();
  };
  // A reference is an optional sign and then digits up to the end, so a space, a colon or a lone
  // plus is an invalid digit. The int64_t minimum is accepted, and one step beyond either limit
  // has its own message.
  EXPECT_EQ(ref_id("12"), "12");
  EXPECT_EQ(ref_id("+12"), "12");
  EXPECT_EQ(ref_id("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(ref_id(" 12"), "ERR invalid digit found in string");
  EXPECT_EQ(ref_id("1:2"), "ERR invalid digit found in string");
  EXPECT_EQ(ref_id("+"), "ERR invalid digit found in string");
  EXPECT_EQ(ref_id(""), "ERR cannot parse integer from empty string");
  EXPECT_EQ(ref_id("9223372036854775808"), "ERR number too large to fit in target type");
  EXPECT_EQ(ref_id("-9223372036854775809"), "ERR number too small to fit in target type");
  EXPECT_EQ(ref_id("\xFF").rfind("ERR ", 0), 0u);
}

TEST(RuntimeBlobs, TypedEntitiesAndPathElements) {
  const auto node = nlohmann::json::parse(R"({"__dalq$type":"node","identity":3,"labels":[]})");
  const auto rel = nlohmann::json::parse(R"({"__dalq$type":"relationship","id":4,"type":"R"})");
  // The marker alone does not make a node.
  const auto untyped = nlohmann::json::parse(R"({"__dalq$type":"node"})");
  EXPECT_TRUE(is_typed_node(node));
  EXPECT_FALSE(is_typed_relationship(node));
  EXPECT_TRUE(is_typed_relationship(rel));
  EXPECT_FALSE(is_typed_node(untyped));
  EXPECT_EQ(path_element_id(node).kind, PathElementId::Kind::Node);
  EXPECT_EQ(path_element_id(rel).kind, PathElementId::Kind::Relationship);
  EXPECT_EQ(path_element_id(rel).id, 4);
  // A bare integer is not taken for an id: without an entity around it, its kind is Other.
  EXPECT_EQ(path_element_id(nlohmann::json(3)).kind, PathElementId::Kind::Other);
}

TEST(RuntimeBlobs, JsonPayloads) {
  auto payload = [](const std::string& blob) -> std::string {
    // The result has two levels. An error means that the payload did not parse; a good result
    // without a value means that the blob holds no JSON, as with bytes and the empty blob.
    auto r = json_payload_of_blob(testing::as_span(blob));
    if (!r.ok()) return "ERR";
    return r->has_value() ? (*r)->dump() : "none";
  };
  EXPECT_EQ(payload(tagged(0x03, "[1, 2]")), "[1,2]");
  EXPECT_EQ(payload(tagged(0x34, "{\"identity\":1}")), "{\"identity\":1}");
  EXPECT_EQ(payload(hex_bytes("37 03000000 01000000 05 0100000000000000 0000000000000000 0300000000000000")),
            "[1,null,3]");
  EXPECT_EQ(payload(tagged(0x31, "[\"a\",null]")), "[\"a\",null]");
  EXPECT_EQ(payload(hex_bytes("02 00")), "none");
  EXPECT_EQ(payload(""), "none");
  EXPECT_EQ(payload(tagged(0x03, "[")), "ERR");

  auto list = [](const std::string& blob) {
    // Unlike the function above, this one hands back the text as it stands, leading whitespace
    // included. The first character after that whitespace must be a bracket, and the tag must fit
    // too: 31 is refused although its payload is a list.
    auto r = json_list_payload(testing::as_span(blob));
    return r ? std::string(*r) : std::string("none");
  };
  EXPECT_EQ(list(tagged(0x03, " \n[1]")), " \n[1]");
  EXPECT_EQ(list(tagged(0x30, "[]")), "[]");
  EXPECT_EQ(list(tagged(0x03, "{}")), "none");
  EXPECT_EQ(list(tagged(0x31, "[]")), "none");
  EXPECT_EQ(list(tagged(0x03, "  ")), "none");
}

TEST(RuntimeBlobs, SmallWriters) {
  EXPECT_EQ(bool_blob(true), hex_bytes("01"));
  EXPECT_EQ(bool_blob(false), hex_bytes("00"));
  EXPECT_EQ(list_to_json_blob({nlohmann::json(1), nlohmann::json(1e16), nlohmann::json("\x1f")}),
            "\x03[1,10000000000000000.0,\"\\u001F\"]");
  const std::string date = "\x10" "2015-07-21";
  EXPECT_TRUE(is_temporal_blob(blob_ref(date)));
  EXPECT_FALSE(is_temporal_blob(blob_ref(hex_bytes("16"))));
  // The same bytes in a text cell do not count: the storage class matters as well as the tag.
  EXPECT_FALSE(is_temporal_blob(SqliteValueRef::text(date)));
}

// A null makes the answer unknown unless some other part already differs. [1,null] against [1,2]
// is unknown, but against [2,null] it is false because 1 and 2 differ. Different lengths or key
// sets are false as well, and numbers compare by value, so 1 equals 1.0.
TEST(RuntimeBlobs, JsonEqualityIsThreeValued) {
  struct Case {
    const char* a;
    const char* b;
    const char* expect;  // "true", "false", "unknown"
  };
  const Case cases[] = {
      {"1", "1.0", "true"},        {"1", "2", "false"},
      {"null", "1", "unknown"},    {"\"a\"", "\"a\"", "true"},
      {"\"a\"", "1", "false"},     {"true", "true", "true"},
      {"[1,null]", "[1,2]", "unknown"}, {"[1,null]", "[2,null]", "false"},
      {"[1]", "[1,2]", "false"},   {"{\"a\":1}", "{\"a\":1.0}", "true"},
      {"{\"a\":null}", "{\"a\":1}", "unknown"}, {"{\"a\":1}", "{\"b\":1}", "false"},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", "false"}, {"[]", "{}", "false"},
  };
  for (const auto& c : cases) {
    const auto r = json_value_equals(nlohmann::json::parse(c.a), nlohmann::json::parse(c.b));
    // !r asks whether there is an answer, not whether it is false, so it has to come before *r is
    // read.
    const char* got = !r ? "unknown" : (*r ? "true" : "false");
    EXPECT_STREQ(got, c.expect) << c.a << " = " << c.b;
  }
}

TEST(RuntimeBlobs, ValueJsonTextRefusesBadUtf8Text) {
  const std::string bad = "\xFF";
  auto r = value_json_text(SqliteValueRef::text(bad));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid UTF-8");
  // The text is the payload without its tag.
  EXPECT_EQ(*value_json_text(blob_ref(tagged(0x35, "[1]"))), "[1]");
}

}  // namespace
}  // namespace dalq
