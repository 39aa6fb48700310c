// Vector index definitions and sources below the C interface: the options
// of the HNSW sidecar, sidecar tokens, the source hash, and the stored
// encodings that become vectors (or the messages they fail with).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_def.h"
#include "core/backends/default/index/vector/vector_source.h"
#include "types/codec/property_codec.h"

namespace dalq {
namespace {

// A definition that passes validation, from which each test changes just the fields it is about.
// With no embedder and the cache policy none it counts as a stored index.
VectorIndexDef stored_def(int64_t dims = 3) {
  VectorIndexDef d;
  d.index_name = "v";
  d.properties = {"e"};
  d.dimensions = dims;
  d.metric = "cosine";
  d.scalar_kind = "f32";
  d.sidecar_engine = "usearch";
  d.sidecar_options_json = "{}";
  d.cache_policy = "none";
  d.cache_engine = "row_blob_v1";
  d.cache_options_json = "{}";
  return d;
}

// The same definition is changed step by step and keeps its earlier changes. Each field that was
// made invalid must therefore be made valid again before the next check, or the earlier message
// would come back.
TEST(VectorDefinitionTest, ValidationOrderAndClassification) {
  VectorIndexDef d = stored_def();
  EXPECT_TRUE(validate_vector_index_def(d).ok());
  EXPECT_TRUE(is_stored_vector_index(d));
  d.index_name = "  ";
  EXPECT_EQ(validate_vector_index_def(d).error(), "vector index name cannot be empty");
  // The name is trimmed only to find out whether it is blank; blanks around a real name do not
  // make it invalid.
  d.index_name = " v ";  // used untrimmed
  EXPECT_TRUE(validate_vector_index_def(d).ok());
  d.properties = {};
  EXPECT_EQ(validate_vector_index_def(d).error(), "vector index requires at least one source property");
  d.properties = {"a", " "};
  EXPECT_EQ(validate_vector_index_def(d).error(), "vector index property name cannot be empty");
  d.properties = {"*"};
  d.embedder = "e";
  EXPECT_TRUE(validate_vector_index_def(d).ok());
  EXPECT_FALSE(is_stored_vector_index(d));
  d.embedder.reset();
  d.cache_policy = "required";  // no embedder, yet not stored: one that never finds its embedder
  d.properties = {"e"};
  EXPECT_FALSE(is_stored_vector_index(d));
  // Metric names are compared with their case, so only the lower-case spelling is accepted.
  d.metric = "COSINE";
  EXPECT_EQ(validate_vector_index_def(d).error(),
            "unsupported vector metric 'COSINE'; supported metrics are cosine, l2, and dot");
}

TEST(VectorDefinitionTest, SidecarOptions) {
  struct Case {
    const char* json;
    std::optional<uint64_t> m, ef_construction, ef_search;
    const char* error;
  };
  // An empty optional means that the option must come out as absent. The first full row shows that
  // several spellings lead to the same option and that an unknown key is ignored. A negative
  // number fails as not an integer, like 12.5, while 0 is an integer and fails on the range.
  const std::vector<Case> cases = {
      {"{}", {}, {}, {}, nullptr},
      {"{\"hnswM\": 24, \"expansionAdd\": 300, \"hnsw.ef_search\": 128, \"other\": true}", 24, 300, 128, nullptr},
      // Keys are read in sorted order: "connectivity" before "hnsw_m" decides.
      {"{\"hnsw_m\": 16, \"connectivity\": 700}", {}, {}, {}, "vector index option vector.hnsw.m must be between 1 and 512"},
      {"{\"hnsw_m\": 16, \"connectivity\": 8}", 8, {}, {}, nullptr},
      {"{\"expansion_search\": 0}", {}, {}, {}, "vector index option vector.hnsw.ef_search must be between 1 and 3200"},
      {"{\"expansion_search\": 12.5}", {}, {}, {}, "vector index option vector.hnsw.ef_search must be an integer"},
      {"{\"expansion_add\": -1}", {}, {}, {}, "vector index option vector.hnsw.ef_construction must be an integer"},
      {"{\"hnsw.ef_construction\": 3201}", {}, {}, {},
       "vector index option vector.hnsw.ef_construction must be between 1 and 3200"},
      {"[1]", {}, {}, {}, "vector sidecar_options_json must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto o = parse_vector_sidecar_options_text(c.json);
    // A row with a message expects the whole text to be refused, so there are no values to
    // compare.
    if (c.error) {
      ASSERT_FALSE(o.ok()) << c.json;
      EXPECT_EQ(o.error(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(o.ok()) << c.json << ": " << o.error();
    EXPECT_EQ(o.value().m, c.m) << c.json;
    EXPECT_EQ(o.value().ef_construction, c.ef_construction) << c.json;
    EXPECT_EQ(o.value().ef_search, c.ef_search) << c.json;
  }
  auto bad = parse_vector_sidecar_options_text("nope");
  ASSERT_FALSE(bad.ok());
  // Tests only the beginning, since what follows is the JSON parser's own wording.
  EXPECT_EQ(bad.error().rfind("parse vector sidecar_options_json: ", 0), 0u);
  // Absent options: the library's defaults and a search breadth of 64.
  const HnswConfig cfg = vector_index_config(stored_def()).value();
  EXPECT_EQ(cfg.connectivity, 0u);
  EXPECT_EQ(cfg.expansion_add, 0u);
  EXPECT_EQ(cfg.expansion_search, 64u);
}

TEST(VectorDefinitionTest, SidecarTokens) {
  // The token is for the generation after the one given: g and the number plus one in 16
  // hexadecimal digits. 9 becomes 10, written a, and 15 becomes 16, written 10.
  EXPECT_EQ(vector_sidecar_token_for_generation(0), "g0000000000000001");
  EXPECT_EQ(vector_sidecar_token_for_generation(9), "g000000000000000a");
  EXPECT_EQ(vector_sidecar_token_for_generation(15), "g0000000000000010");
  EXPECT_TRUE(validate_sidecar_token("g-1_A").ok());
  // The token becomes part of a file name, so dots and slashes are refused; with them it could
  // lead out of the index directory. An empty token is refused as well.
  for (const char* bad : {"", "a.b", "a/b", "../x"})
    EXPECT_EQ(validate_sidecar_token(bad).error(), std::string("invalid vector sidecar token '") + bad + "'");
  // The directory is the name in hexadecimal, byte by byte: D is 44, o is 6f and c is 63. Any name
  // thus gives a valid directory, whatever characters it has.
  EXPECT_EQ(vector_sidecar_file_path("/r", "Doc", "g1").value(), "/r/446f63/index-g1.usearch");
  // The definition has no token yet, so there is no file to point to, and the call fails instead
  // of making up a path.
  EXPECT_EQ(committed_vector_sidecar_path("/r", stored_def()).error(),
            "vector sidecar for index 'v' has no committed sidecar token");
}

TEST(VectorSourceTest, TheSourceHashFollowsEveryPartOfTheSource) {
  VectorIndexDef d = stored_def();
  d.embedder = "e";
  const SourceDocument one{{"title", PropertyValue(int64_t{1})}};
  // The number is the same as in the first document but the type differs. The hash must tell them
  // apart, so it covers the type of a value and not only its amount.
  const SourceDocument one_float{{"title", PropertyValue(1.0)}};
  const std::string h = vector_source_hash(d, one).value();
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(vector_source_hash(d, one).value(), h);
  EXPECT_NE(vector_source_hash(d, one_float).value(), h);
  EXPECT_NE(vector_source_hash(d, SourceDocument{{"body", PropertyValue(int64_t{1})}}).value(), h);
  VectorIndexDef fingerprinted = d;
  // The embedder keeps its name and only its fingerprint changes, which must be enough for a
  // different hash.
  fingerprinted.embedder_fingerprint = "v2";
  EXPECT_NE(vector_source_hash(fingerprinted, one).value(), h);
  VectorIndexDef other = d;
  other.embedder = "f";
  EXPECT_NE(vector_source_hash(other, one).value(), h);
}

std::string le_f64(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// A stored cell straight to a vector: (bytes, vector or error).
TEST(VectorSourceTest, StoredEncodingsBecomeVectors) {
  const VectorIndexDef d = stored_def(3);
  // Takes a blob through decode_vector_source with a fresh output vector, so no case sees the
  // values of an earlier one. The error is passed on by hand because the two calls return
  // different Result types.
  const auto decode = [&](const std::string& blob) -> Result<std::vector<float>, std::string> {
    std::vector<float> out;
    auto r = decode_vector_source(d, SourceLabel(EntityKind::Node, 42), SqliteValueRef::blob(std::string_view(blob)),
                                  out);
    if (!r.ok()) return make_err(r.error());
    return out;
  };
  const std::vector<float> want{1.0f, 2.5f, 3.0f};
  // Vectors of every coordinate type.
  EXPECT_EQ(decode(std::string("\x40\x01\x03\x00", 4) + std::string("\x01\x02\x03", 3)).value(),
            (std::vector<float>{1, 2, 3}));
  // The explicit lengths are needed because the headers contain zero bytes, at which a string
  // built from a plain literal would end.
  EXPECT_EQ(decode(std::string("\x40\x12\x03\x00", 4) + le_f64(1) + le_f64(2.5) + le_f64(3)).value(), want);
  // Typed lists, with and without a validity bitmap.
  EXPECT_EQ(decode(std::string("\x38\x03\x00\x00\x00\x00\x00\x00\x00", 9) + le_f64(1) + le_f64(2.5) + le_f64(3)).value(),
            want);
  // The bitmap byte 05 is 101 in binary: elements 0 and 2 are valid and element 1 is null. The
  // null element still has its eight bytes in the payload, so the positions of the others do not
  // shift.
  EXPECT_EQ(decode(std::string("\x38\x03\x00\x00\x00\x01\x00\x00\x00\x05", 10) + le_f64(1) + le_f64(0) + le_f64(3))
                .error(),
            "vector index 'v' requires numeric list values for node 42; found null at dimension 1");
  // The codec's own forms through the value.
  auto list = encode_property_value(PropertyValue(PropertyList{std::vector<PropertyValue>{
      PropertyValue(int64_t{1}), PropertyValue(2.5), PropertyValue(int64_t{3})}}));
  ASSERT_TRUE(list.ok());
  // The list mixes integers with a float, and all of them become floats of the vector.
  EXPECT_EQ(decode(list.value().bytes).value(), want);

  struct Bad {
    std::string blob;
    const char* error;
  };
  // Eight zero bytes are two f32 values. With a header of 2 dimensions the length is right and the
  // comparison with the index's 3 fails; with a header of 3 the payload should be 12 bytes. 1e300
  // is finite as a double but becomes inf as a float, so the check follows the conversion. A list
  // of three needs 24 bytes: 16 are too few, and 25 leave one over.
  const std::vector<Bad> bad = {
      {std::string("\x40\x11\x03", 3), "decode vector source value: truncated header"},
      {std::string("\x40\x07\x03\x00", 4), "decode vector source value: unknown vector coordinate type 0x07"},
      {std::string("\x40\x11\x02\x00", 4) + std::string(8, '\0'),
       "vector index 'v' received 2 dimensions for node 42 but the index expects 3"},
      {std::string("\x40\x11\x03\x00", 4) + std::string(8, '\0'), "decode vector source value: invalid f32 payload length"},
      {std::string("\x40\x12\x03\x00", 4) + le_f64(1e300) + le_f64(0) + le_f64(0),
       "vector index 'v' received a non-finite value at dimension 0 for node 42: inf"},
      {std::string("\x37\x03\x00\x00", 4), "decode vector source list: truncated header"},
      {std::string("\x37\x03\x00\x00\x00\x04\x00\x00\x00", 9), "decode vector source list: invalid null count"},
      {std::string("\x37\x03\x00\x00\x00\x00\x00\x00\x00", 9) + std::string(16, '\0'),
       "decode vector source list: truncated payload"},
      {std::string("\x37\x03\x00\x00\x00\x00\x00\x00\x00", 9) + std::string(25, '\0'),
       "decode vector source list: trailing bytes after payload"},
  };
  for (const Bad& b : bad) {
    auto r = decode(b.blob);
    ASSERT_FALSE(r.ok()) << b.error;
    EXPECT_EQ(r.error(), b.error);
  }
  std::vector<float> out;
  // The label supplies the wording and the id in the message, and the dimension is counted from 0,
  // so the string in the middle is at 1.
  EXPECT_EQ(numeric_value_to_vector(d, SourceLabel(EntityKind::Relationship, 7),
                                    PropertyValue(PropertyList{std::vector<PropertyValue>{
                                        PropertyValue(int64_t{1}), PropertyValue(std::string("x")),
                                        PropertyValue(int64_t{3})}}),
                                    out)
                .error(),
            "vector index 'v' requires numeric list values for relationship 7; found string at dimension 1");
  EXPECT_EQ(numeric_value_to_vector(d, SourceLabel::query(), PropertyValue(true), out).error(),
            "vector index 'v' requires a numeric list or vector for query; found bool");
  // Nothing is left in the output after the failures, not even the valid 1 that comes before the
  // string in the first list.
  EXPECT_TRUE(out.empty());
  // An f32 takes four bytes, so three bytes cannot be a whole number of values and are refused
  // instead of being cut short.
  EXPECT_EQ(decode_f32_le_blob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)).error(),
            "cached vector blob length is not divisible by 4");
}

}  // namespace
}  // namespace dalq
