// Arrow IPC files: reading a file image into per-column chunk lists (one
// chunk per record batch) and writing flat columns as one record batch.
// The message encoding lives in the .cpp files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow_data.h"
#include "types/result.h"

namespace dalq {

// The six bytes an IPC file opens and closes with.
inline constexpr std::string_view kArrowIpcMagic = "ARROW1";

struct ArrowIpcContents {
  std::vector<std::string> columns;              // the schema's field names
  std::vector<ArrowField> fields;                // the schema's fields
  std::vector<std::vector<ArrowDataRef>> chunks; // per field, one array per record batch
};

// Reads the whole file; the arrays point into one copy of the bytes. The
// structure is checked strictly (flatbuffers, offsets, lengths, null counts,
// buffer bounds); a malformed or truncated file is refused with a message.
Result<ArrowIpcContents, std::string> read_arrow_ipc_file(std::string_view bytes);

// One flat column to write: LargeUtf8, Boolean, Int64 or Float64.
struct IpcColumn {
  std::string name;
  ArrowTypeId type = ArrowTypeId::LargeUtf8;
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<uint8_t> validity;  // packed bits; empty when there are no nulls
  std::vector<int64_t> offsets;   // LargeUtf8: length + 1 offsets into `data`
  std::string data;               // values: text bytes, packed bits, or 8-byte little-endian values
};

// An IPC file holding the schema and one record batch of the columns.
std::string write_arrow_ipc_file(const std::vector<IpcColumn>& columns);

struct ResultTable;
// The whole result table as an IPC file, running its SELECT from the first
// row. Column types are inferred from the values (see the .cpp).
Result<std::string, std::string> table_to_ipc_file(ResultTable& table);

}  // namespace dalq
