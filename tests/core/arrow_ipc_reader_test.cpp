// The Arrow IPC file reader on files composed here message by message:
// batches in order, files without batches, dictionary batches, and the
// structure checks that refuse malformed files.
#include <gtest/gtest.h>

#include <arrow_ipc_generated.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "core/arrow_ipc.h"
#include "core/arrow_values.h"

namespace dalq {
namespace arrow_ipc_reader_test {
namespace {

namespace ipc = dalq::arrow_ipc;
using FBB = flatbuffers::FlatBufferBuilder;

// The raw parts of one message body, taken by compose() as given. Nothing ties length, nodes and
// buffers together, so a test can make them contradict each other and still get a file that is
// otherwise well formed.
struct Batch {
  int64_t length = 0;
  std::vector<std::pair<int64_t, int64_t>> nodes;  // (length, null count)
  std::vector<std::string> buffers;
  // When set, compose() wraps the record batch in a dictionary batch with this id and lists its
  // block among the footer's dictionaries instead of its record batches.
  std::optional<int64_t> dictionary_id;  // a dictionary batch
  // Buffer positions as written unless a test moves one: (index, offset, length).
  std::optional<std::tuple<size_t, int64_t, int64_t>> buffer_override;
};

using SchemaFn = std::function<flatbuffers::Offset<ipc::Schema>(FBB&)>;

// Rounds the size up to a multiple of 8 with zero bytes: 12 becomes 16, while 0 and 8 stay as they
// are.
void pad8(std::string& s) { s.resize((s.size() + 7) / 8 * 8, '\0'); }

// Copies the value in host byte order. The file format wants little-endian here, so these tests
// assume a little-endian host.
void append_i32(std::string& s, int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  s.append(b, 4);
}

// An encapsulated message; returns its metadata length.
int32_t append_message(std::string& out, FBB& fbb) {
  // The padding below counts from the start of the file, so it aligns the message only if start is
  // itself a multiple of 8. compose() keeps that true with its 8-byte magic and padded bodies.
  const size_t start = out.size();
  append_i32(out, -1);
  // A placeholder for the metadata length, which is known once the flatbuffer has been padded and
  // is patched in below.
  append_i32(out, 0);
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  pad8(out);
  // The stored length covers the flatbuffer and its padding but not the 8-byte prefix; the
  // returned one includes the prefix, as a footer block needs. With start 8 and a flatbuffer of
  // 100 bytes, out grows to 116, is padded to 120, 104 is stored and 112 returned.
  const int32_t len = static_cast<int32_t>(out.size() - start - 8);
  std::memcpy(out.data() + start + 4, &len, 4);
  return static_cast<int32_t>(out.size() - start);
}

// Builds a whole file in memory: magic, schema message, one message and body per batch in the
// order given, then the footer, its length and the closing magic.
std::string compose(const SchemaFn& schema, const std::vector<Batch>& batches) {
  // The explicit length keeps the two trailing zero bytes, which a plain C string would lose. They
  // bring the first message to offset 8.
  std::string out("ARROW1\0\0", 8);
  {
    FBB fbb;
    auto s = schema(fbb);
    fbb.Finish(ipc::CreateMessage(fbb, ipc::MetadataVersion::V5, ipc::MessageHeader::Schema, s.Union(), 0));
    append_message(out, fbb);
  }
  std::vector<ipc::Block> dicts, records;
  for (const Batch& b : batches) {
    std::string body;
    std::vector<ipc::Buffer> bufs;
    for (const std::string& x : b.buffers) {
      // The offset is taken before the bytes are appended and the length leaves out the padding.
      // For the texts "a" and "bc" with two ints, the five buffers start at 0, 0, 16, 16 and 32,
      // and the body ends at 40.
      bufs.emplace_back(static_cast<int64_t>(body.size()), static_cast<int64_t>(x.size()));
      body += x;
      pad8(body);
    }
    // Replaces the descriptor alone; the body bytes stay where they are. The index must be below
    // the number of buffers.
    if (b.buffer_override) {
      const auto& [i, off, len] = *b.buffer_override;
      bufs[i] = ipc::Buffer(off, len);
    }
    std::vector<ipc::FieldNode> nodes;
    for (const auto& [len, nulls] : b.nodes) nodes.emplace_back(len, nulls);
    FBB fbb;
    auto rb = ipc::CreateRecordBatch(fbb, b.length, fbb.CreateVectorOfStructs(nodes), fbb.CreateVectorOfStructs(bufs));
    flatbuffers::Offset<void> header = rb.Union();
    ipc::MessageHeader kind = ipc::MessageHeader::RecordBatch;
    // The record batch table already lies in the same builder, so the dictionary batch can refer
    // to it by offset.
    if (b.dictionary_id) {
      header = ipc::CreateDictionaryBatch(fbb, *b.dictionary_id, rb).Union();
      kind = ipc::MessageHeader::DictionaryBatch;
    }
    fbb.Finish(ipc::CreateMessage(fbb, ipc::MetadataVersion::V5, kind, header, static_cast<int64_t>(body.size())));
    // The block position is measured from the start of the file, so it has to be read before the
    // message is appended.
    const int64_t at = static_cast<int64_t>(out.size());
    const int32_t meta = append_message(out, fbb);
    out += body;
    (b.dictionary_id ? dicts : records).emplace_back(at, meta, static_cast<int64_t>(body.size()));
  }
  // Offsets belong to the builder that made them, so the schema is built a second time for the
  // footer.
  FBB fbb;
  auto s = schema(fbb);
  fbb.Finish(ipc::CreateFooter(fbb, ipc::MetadataVersion::V5, s, fbb.CreateVectorOfStructs(dicts),
                               fbb.CreateVectorOfStructs(records)));
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  // The file ends in this 4-byte length and the 6-byte magic. The malformed-file cases below count
  // back from the end by those 10 bytes.
  append_i32(out, static_cast<int32_t>(fbb.GetSize()));
  out.append("ARROW1", 6);
  return out;
}

flatbuffers::Offset<ipc::Field> int64_field(FBB& fbb, const char* name) {
  return ipc::CreateField(fbb, fbb.CreateString(name), true, ipc::Type::Int, ipc::CreateInt(fbb, 64, true).Union());
}

// With a dictionary encoding the type stays Utf8, since it describes the dictionary's values; the
// index type is part of the encoding.
flatbuffers::Offset<ipc::Field> utf8_field(FBB& fbb, const char* name,
                                           flatbuffers::Offset<ipc::DictionaryEncoding> dict = 0) {
  return ipc::CreateField(fbb, fbb.CreateString(name), true, ipc::Type::Utf8, ipc::CreateUtf8(fbb).Union(), dict);
}

// Schema (a: int64, b: utf8).
flatbuffers::Offset<ipc::Schema> two_columns(FBB& fbb) {
  // The field order fixes the order in which a batch must supply its field nodes and buffers.
  std::vector<flatbuffers::Offset<ipc::Field>> fields{int64_field(fbb, "a"), utf8_field(fbb, "b")};
  return ipc::CreateSchema(fbb, ipc::Endianness::Little, fbb.CreateVector(fields));
}

// The bytes of the values in host order, so three int32 values give a 12-byte buffer.
template <class T>
std::string raw(std::initializer_list<T> v) {
  return std::string(reinterpret_cast<const char*>(std::data(v)), v.size() * sizeof(T));
}

// A batch of two_columns: a = ints, b = texts (no nulls).
Batch two_column_batch(std::vector<int64_t> ints, std::vector<std::string> texts) {
  // The row count comes from ints, so texts must have the same number of elements for the batch to
  // be well formed.
  Batch b;
  b.length = static_cast<int64_t>(ints.size());
  b.nodes = {{b.length, 0}, {b.length, 0}};
  std::string offsets, data;
  int32_t at = 0;
  // There is one offset more than there are rows, starting at 0. "a" and "bc" give 0, 1, 3 over
  // the data "abc", and an empty batch still carries a single offset.
  offsets.append(reinterpret_cast<const char*>(&at), 4);
  for (const auto& t : texts) {
    data += t;
    at += static_cast<int32_t>(t.size());
    offsets.append(reinterpret_cast<const char*>(&at), 4);
  }
  // Validity and values of a, then validity, offsets and data of b. The validity buffers may be
  // empty because both null counts are 0.
  b.buffers = {"", std::string(reinterpret_cast<const char*>(ints.data()), ints.size() * 8), "", offsets, data};
  return b;
}

// With DALQ_ARROW_SEED_DIR set, the composed files are also written there:
// they seed the fuzz corpus in tests/fuzz/corpus/arrow_ipc.
const std::string& seed(const char* name, const std::string& bytes) {
  if (const char* dir = std::getenv("DALQ_ARROW_SEED_DIR"))
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  // This is the caller's own string. A temporary passed in lives until the end of the calling
  // expression, so use the result there and don't keep a reference to it.
  return bytes;
}

// Turns one value into text so that tests can compare values and failures alike. A null and the
// text "NULL" look the same here.
std::string cell(const ArrowData& a, int64_t i) {
  ArrowSqlValue v;
  auto st = arrow_value_to_sql_value(a, i, v);
  if (!st.ok()) return "error: " + st.error();
  switch (v.kind) {
    case SqliteKind::Null: return "NULL";
    case SqliteKind::Integer: return std::to_string(v.i);
    case SqliteKind::Real: return std::to_string(v.f);
    default: return std::string(v.bytes());
  }
}

TEST(ArrowIpcReader, BatchesInOrderBecomeChunks) {
  const std::string file =
      compose(two_columns, {two_column_batch({1, 2}, {"x", "yy"}), two_column_batch({}, {}),
                            two_column_batch({3, 4, 5}, {"", "é", "z"})});
  auto r = read_arrow_ipc_file(seed("three_batches.arrow", file));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r->chunks.size(), 2u);
  std::vector<std::string> a, b;
  for (size_t c = 0; c < 2; ++c) {
    // Three chunks per column: the empty middle batch keeps its place as a chunk of no rows.
    ASSERT_EQ(r->chunks[c].size(), 3u);
    for (const ArrowDataRef& chunk : r->chunks[c])
      for (int64_t i = 0; i < chunk->length; ++i) (c == 0 ? a : b).push_back(cell(*chunk, i));
  }
  EXPECT_EQ(a, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(b, (std::vector<std::string>{"x", "yy", "", "é", "z"}));
}

TEST(ArrowIpcReader, FileWithoutBatchesGivesEmptyArraysOfTheSchemaTypes) {
  auto r = read_arrow_ipc_file(seed("no_batches.arrow", compose(two_columns, {})));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->chunks.size(), 2u);
  // Each column still gets one chunk, of length 0, so its type can be read without a row.
  ASSERT_EQ(r->chunks[0].size(), 1u);
  EXPECT_EQ(r->chunks[0][0]->length, 0);
  EXPECT_EQ(r->chunks[0][0]->type->id, ArrowTypeId::Int64);
  EXPECT_EQ(r->chunks[1][0]->type->id, ArrowTypeId::Utf8);

  auto none = read_arrow_ipc_file(compose([](FBB& fbb) { return ipc::CreateSchema(fbb); }, {}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Arrow IPC file has no columns");
  EXPECT_EQ(read_arrow_ipc_file("").error(), "Arrow IPC file is empty");
}

// The id 7 must equal the dictionary_id set in dictionary_file(), and the signed 32-bit index type
// must match the int32 indices written there.
SchemaFn dictionary_schema() {
  return [](FBB& fbb) {
    auto enc = ipc::CreateDictionaryEncoding(fbb, 7, ipc::CreateInt(fbb, 32, true));
    std::vector<flatbuffers::Offset<ipc::Field>> fields{utf8_field(fbb, "d", enc)};
    return ipc::CreateSchema(fbb, ipc::Endianness::Little, fbb.CreateVector(fields));
  };
}

// Dictionary values ["x", "y"] and one batch of the given int32 indices;
// index 1 of the batch is null.
std::string dictionary_file(std::initializer_list<int32_t> indices) {
  Batch dict;
  dict.dictionary_id = 7;
  dict.length = 2;
  dict.nodes = {{2, 0}};
  dict.buffers = {"", raw<int32_t>({0, 1, 2}), "xy"};
  Batch rows;
  rows.length = static_cast<int64_t>(indices.size());
  rows.nodes = {{rows.length, 1}};
  // Validity bits run from the lowest up: 0x05 is binary 101, so rows 0 and 2 are valid and row 1
  // is null. The null count of 1 therefore holds for exactly three indices.
  rows.buffers = {std::string(1, '\x05'), raw<int32_t>(indices)};
  return compose(dictionary_schema(), {dict, rows});
}

TEST(ArrowIpcReader, DictionaryBatchesBindAndFailWhenRead) {
  auto r = read_arrow_ipc_file(seed("dictionary.arrow", dictionary_file({1, 0, 0})));
  ASSERT_TRUE(r.ok()) << r.error();
  const ArrowData& d = *r->chunks[0][0];
  ASSERT_EQ(d.type->id, ArrowTypeId::Dictionary);
  ASSERT_NE(d.dictionary, nullptr);
  EXPECT_EQ(d.dictionary->length, 2);
  EXPECT_EQ(cell(d, 0), "error: unsupported Arrow type for Dalq bind: dictionary<values=string, indices=int32, ordered=0>");
  // A null slot reads as null even though the dictionary type is refused for the valid row before
  // it.
  EXPECT_EQ(cell(d, 1), "NULL");
  // An index outside the dictionary is refused when the file is read.
  auto bad = read_arrow_ipc_file(dictionary_file({1, 0, 2}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "failed to read Arrow IPC record batch: dictionary index 2 outside a dictionary of 2");
}

TEST(ArrowIpcReader, StructureChecksRefuseMalformedBatches) {
  struct Case {
    const char* what;
    std::function<void(Batch&)> spoil;
    const char* error;
  };
  // Each case spoils one thing in a batch of ints 1, 2 and texts "a", "bc", whose offsets are 0,
  // 1, 3 over 3 data bytes. The numbers in the messages follow from that: two rows need 12 bytes
  // of offsets and 16 of int64 values.
  const Case cases[] = {
      {"offsets decrease", [](Batch& b) { b.buffers[3] = raw<int32_t>({0, 2, 1}); },
       "offsets of a string array decrease at 2"},
      {"offsets beyond the data", [](Batch& b) { b.buffers[3] = raw<int32_t>({0, 1, 9}); },
       "offsets of a string array end at 9, beyond 3"},
      {"negative offset", [](Batch& b) { b.buffers[3] = raw<int32_t>({-1, 1, 3}); },
       "negative offset in a string array"},
      {"short offsets", [](Batch& b) { b.buffers[3] = raw<int32_t>({0, 1}); },
       "offsets buffer of a string array holds 8 bytes, 12 needed"},
      {"short values", [](Batch& b) { b.buffers[1].resize(8); }, "values buffer of a int64 array holds 8 bytes, 16 needed"},
      {"null count without a bitmap match",
       [](Batch& b) {
         b.nodes[0].second = 1;
         // Both rows are marked valid, so the bitmap counts 0 nulls against the 1 declared in the
         // node.
         b.buffers[0] = std::string(1, '\x03');
       },
       "null count 1 of a int64 array does not match its validity bitmap (0)"},
      {"null count above length", [](Batch& b) { b.nodes[0].second = 3; }, "field node with length 2 and null count 3"},
      {"node length differs from the batch", [](Batch& b) { b.nodes[1].first = 1; }, "column 1 has 1 rows, the batch 2"},
      {"invalid UTF-8", [](Batch& b) { b.buffers[4] = "a\xff\xfe"; }, "invalid UTF-8 in element 1 of a string array"},
      {"buffer outside the body", [](Batch& b) { b.buffer_override = std::make_tuple(size_t{1}, int64_t{8}, int64_t{4096}); },
       "buffer 1 [8, +4096) lies outside the message body of 40 bytes"},
      {"buffer offset overflows",
       [](Batch& b) { b.buffer_override = std::make_tuple(size_t{1}, INT64_MAX, int64_t{16}); },
       "lies outside the message body"},
      {"missing buffer", [](Batch& b) { b.buffers.pop_back(); }, "record batch has too few buffers"},
      {"extra buffer", [](Batch& b) { b.buffers.push_back("zz"); }, "record batch has 6 buffers, the schema uses 5"},
      {"missing node", [](Batch& b) { b.nodes.pop_back(); }, "record batch has too few field nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one case's damage doesn't reach the next.
    Batch b = two_column_batch({1, 2}, {"a", "bc"});
    c.spoil(b);
    auto r = read_arrow_ipc_file(compose(two_columns, {b}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("failed to read Arrow IPC record batch: ", 0), 0u) << r.error();
    // A substring match, because some cases give just part of the message.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }

  const std::string good = compose(two_columns, {two_column_batch({1}, {"a"})});
  struct FileCase {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::string bad_footer_len = good;
  const int32_t huge = 1 << 30;
  // Overwrites the footer length, which sits just before the closing magic, with 1073741824, far
  // more than the file holds.
  std::memcpy(bad_footer_len.data() + good.size() - 10, &huge, 4);
  std::string garbled_footer = good;
  // Damages the last 30 bytes of the footer but leaves its length and the magic intact, so the
  // reader gets as far as the footer's content.
  for (size_t i = good.size() - 40; i < good.size() - 10; ++i) garbled_footer[i] = '\x7f';
  const FileCase files[] = {
      {"not a file", "hello", "failed to read Arrow IPC file metadata: file is too small to be an Arrow IPC file"},
      {"no leading magic", "XXXXXX" + good.substr(6), "failed to read Arrow IPC file metadata: missing the leading"},
      {"no trailing magic", good.substr(0, good.size() - 1) + "X",
       "failed to read Arrow IPC file metadata: missing the trailing"},
      {"footer length", bad_footer_len, "failed to read Arrow IPC file metadata: footer length 1073741824"},
      {"garbled footer", garbled_footer, "failed to read Arrow IPC file metadata: "},
      {"field name not UTF-8",
       compose(
           [](FBB& fbb) {
             // The byte 0xff can't occur in UTF-8. The file is otherwise well formed, so the name
             // is what gets it refused.
             std::vector<flatbuffers::Offset<ipc::Field>> fields{int64_field(fbb, "\xff")};
             return ipc::CreateSchema(fbb, ipc::Endianness::Little, fbb.CreateVector(fields));
           },
           {}),
       "failed to read Arrow IPC file metadata: field name is not valid UTF-8"},
  };
  for (const FileCase& f : files) {
    SCOPED_TRACE(f.what);
    auto r = read_arrow_ipc_file(f.bytes);
    ASSERT_FALSE(r.ok());
    // Compares the start of the message. The garbled footer case lists just the common prefix and
    // leaves the detail open.
    EXPECT_EQ(r.error().rfind(f.error, 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace arrow_ipc_reader_test
}  // namespace dalq
