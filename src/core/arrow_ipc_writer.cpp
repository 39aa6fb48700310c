// Writing an Arrow IPC file: leading magic, the schema message, one record
// batch message with its body, the footer and the trailing magic. Every
// message and body buffer is padded to 8 bytes, as readers may require.
#include <arrow_ipc_generated.h>

#include <cstring>

#include "core/arrow_ipc.h"

namespace dalq {

namespace ipc = dalq::arrow_ipc;

namespace {

constexpr int64_t kAlign = 8;

// Rounds a non-negative size up to the next multiple of 8 and leaves exact multiples, zero
// included, unchanged: 13 becomes 20 / 8 * 8 = 16.
int64_t padded(int64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

void pad_to(std::string& out, int64_t size) { out.resize(static_cast<size_t>(size), '\0'); }

// Copies the integer in host byte order, so the host must be little-endian to agree with the
// endianness that schema_of declares.
void append_i32(std::string& out, int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// The name, type table and children vector are all built before CreateField, because a FlatBuffers
// builder cannot start one object while a table is still open. Every field is marked nullable,
// whatever the column's null count. The default case stands for LargeUtf8, the one type for which
// write_arrow_ipc_file adds an offsets buffer.
flatbuffers::Offset<ipc::Field> field_of(flatbuffers::FlatBufferBuilder& fbb, const IpcColumn& c) {
  auto name = fbb.CreateString(c.name);
  ipc::Type type_type = ipc::Type::LargeUtf8;
  flatbuffers::Offset<void> type;
  switch (c.type) {
    case ArrowTypeId::Boolean:
      type_type = ipc::Type::Bool;
      type = ipc::CreateBool(fbb).Union();
      break;
    case ArrowTypeId::Int64:
      type_type = ipc::Type::Int;
      type = ipc::CreateInt(fbb, 64, true).Union();
      break;
    case ArrowTypeId::Float64:
      type_type = ipc::Type::FloatingPoint;
      type = ipc::CreateFloatingPoint(fbb, ipc::Precision::Double).Union();
      break;
    default: type = ipc::CreateLargeUtf8(fbb).Union(); break;
  }
  auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<ipc::Field>>{});
  return ipc::CreateField(fbb, name, true, type_type, type, 0, children);
}

flatbuffers::Offset<ipc::Schema> schema_of(flatbuffers::FlatBufferBuilder& fbb, const std::vector<IpcColumn>& cols) {
  std::vector<flatbuffers::Offset<ipc::Field>> fields;
  fields.reserve(cols.size());
  for (const IpcColumn& c : cols) fields.push_back(field_of(fbb, c));
  return ipc::CreateSchema(fbb, ipc::Endianness::Little, fbb.CreateVector(fields));
}

// Appends an encapsulated message (continuation marker, padded length,
// flatbuffer, padding); returns the bytes written before the body.
int64_t append_message(std::string& out, const flatbuffers::FlatBufferBuilder& fbb) {
  const int64_t start = static_cast<int64_t>(out.size());
  // The 8 prefix bytes count towards the alignment but not towards the stored length. A 100-byte
  // flatbuffer gives padded(108) - 8 = 104, so the whole message takes 112 bytes. The body that
  // follows is aligned only if out was already at a multiple of 8 on entry.
  const int64_t meta = padded(static_cast<int64_t>(fbb.GetSize()) + 8) - 8;
  append_i32(out, -1);
  append_i32(out, static_cast<int32_t>(meta));
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  pad_to(out, start + 8 + meta);
  return 8 + meta;
}

// Collects the column buffers back to back, with offsets counted from the start of the body and
// not of the file. Readers match buffers to columns by position, so the order of add calls is part
// of the format.
struct Body {
  std::string bytes;
  std::vector<ipc::Buffer> buffers;

  void add(const void* data, int64_t len) {
    const int64_t at = static_cast<int64_t>(bytes.size());
    // The recorded length excludes padding, while the offset is aligned because each add leaves
    // bytes at a multiple of 8. A 5-byte buffer is listed as (0, 5) and the next one starts at 8.
    buffers.emplace_back(at, len);
    if (len > 0) bytes.append(static_cast<const char*>(data), static_cast<size_t>(len));
    pad_to(bytes, padded(static_cast<int64_t>(bytes.size())));
  }
};

}  // namespace

std::string write_arrow_ipc_file(const std::vector<IpcColumn>& columns) {
  std::string out(kArrowIpcMagic);
  pad_to(out, 8);

  {
    flatbuffers::FlatBufferBuilder fbb;
    auto schema = schema_of(fbb, columns);
    fbb.Finish(ipc::CreateMessage(fbb, ipc::MetadataVersion::V5, ipc::MessageHeader::Schema, schema.Union(), 0));
    append_message(out, fbb);
  }

  // The batch takes its row count from the first column, so all columns must have the same length.
  const int64_t rows = columns.empty() ? 0 : columns[0].length;
  Body body;
  std::vector<ipc::FieldNode> nodes;
  for (const IpcColumn& c : columns) {
    nodes.emplace_back(c.length, c.null_count);
    // A column without nulls gets a zero-length validity buffer, but its entry must still be
    // listed or every later buffer would shift by one place.
    body.add(c.validity.data(), c.null_count == 0 ? 0 : static_cast<int64_t>(c.validity.size()));
    if (c.type == ArrowTypeId::LargeUtf8)
      body.add(c.offsets.data(), static_cast<int64_t>(c.offsets.size() * sizeof(int64_t)));
    body.add(c.data.data(), static_cast<int64_t>(c.data.size()));
  }

  // Taken before the message is appended, since the footer block must point at the continuation
  // marker.
  const int64_t batch_offset = static_cast<int64_t>(out.size());
  int64_t batch_meta = 0;
  {
    flatbuffers::FlatBufferBuilder fbb;
    auto batch = ipc::CreateRecordBatch(fbb, rows, fbb.CreateVectorOfStructs(nodes),
                                        fbb.CreateVectorOfStructs(body.buffers));
    fbb.Finish(ipc::CreateMessage(fbb, ipc::MetadataVersion::V5, ipc::MessageHeader::RecordBatch, batch.Union(),
                                  static_cast<int64_t>(body.bytes.size())));
    batch_meta = append_message(out, fbb);
  }
  // The body has to follow its message directly: a reader finds it at batch_offset + batch_meta,
  // and batch_meta already includes the prefix and padding.
  out += body.bytes;

  flatbuffers::FlatBufferBuilder fbb;
  // Offsets are valid only inside the builder that made them, so the schema is built again for the
  // footer, from the same columns.
  auto schema = schema_of(fbb, columns);
  const std::vector<ipc::Block> blocks{
      ipc::Block(batch_offset, static_cast<int32_t>(batch_meta), static_cast<int64_t>(body.bytes.size()))};
  auto footer = ipc::CreateFooter(fbb, ipc::MetadataVersion::V5, schema,
                                  fbb.CreateVectorOfStructs(std::vector<ipc::Block>{}),
                                  fbb.CreateVectorOfStructs(blocks));
  fbb.Finish(footer);
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  // The footer size sits just before the closing magic, so a reader can start at the end of the
  // file and step back to the footer.
  append_i32(out, static_cast<int32_t>(fbb.GetSize()));
  out.append(kArrowIpcMagic);
  return out;
}

}  // namespace dalq
