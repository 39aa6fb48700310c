// Arrow arrays as dalq holds them: data types, fields and arrays that point
// into memory owned by someone else (an imported C data interface record,
// released exactly once when the last reference goes, or a copy of an IPC
// file image). Arrays are immutable once built.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dalq.h"
#include "types/result.h"

namespace dalq {

// Every data type the format defines. Only some convert to values (see
// arrow_values.h); the others import and fail when a cell of them is read.
enum class ArrowTypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  Utf8View,
  BinaryView,
  FixedSizeBinary,
  Decimal,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  IntervalMonths,
  IntervalDayTime,
  IntervalMonthDayNano,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  SparseUnion,
  DenseUnion,
  Dictionary,
  RunEndEncoded,
};

struct ArrowType;
using ArrowTypeRef = std::shared_ptr<const ArrowType>;

struct ArrowField {
  std::string name;
  ArrowTypeRef type;
  bool nullable = true;
};

struct ArrowType {
  ArrowTypeId id = ArrowTypeId::Null;
  // FixedSizeBinary byte width, FixedSizeList size, Decimal bit width.
  int32_t width = 0;
  int32_t precision = 0;  // Decimal
  int32_t scale = 0;      // Decimal
  char unit = 0;          // time units 's' 'm' 'u' 'n'
  std::string timezone;   // Timestamp
  bool flag = false;      // Map keys sorted, Dictionary ordered
  // List/FixedSizeList/Map: one child; Struct and unions: their members;
  // RunEndEncoded: run ends and values.
  std::vector<ArrowField> children;
  std::vector<int32_t> type_ids;  // unions
  ArrowTypeRef index_type;        // Dictionary: indices and values
  ArrowTypeRef value_type;
};

ArrowTypeRef arrow_type(ArrowTypeId id);
// A new type to fill in further (a dictionary's index and value types).
std::shared_ptr<ArrowType> new_arrow_type(ArrowTypeId id);
// The type's name in messages ("int64", "large_string", "list<item: int64>").
std::string arrow_type_name(const ArrowType& t);

// Fixed-width value size in bytes (0 for other layouts, Boolean included).
int64_t arrow_fixed_width(const ArrowType& t);
// Whether the layout starts with a validity bitmap.
bool arrow_has_validity(const ArrowType& t);

struct ArrowData;
using ArrowDataRef = std::shared_ptr<const ArrowData>;

struct ArrowData {
  ArrowTypeRef type;
  int64_t length = 0;
  int64_t offset = 0;      // applies to every buffer of this node
  int64_t null_count = 0;
  // The buffers in the format's order (validity first where the layout has
  // one; a NULL validity bitmap means no nulls).
  std::vector<const uint8_t*> buffers;
  std::vector<ArrowDataRef> children;
  ArrowDataRef dictionary;
  // Keeps the memory behind the buffers alive (set on the root).
  std::shared_ptr<const void> owner;
};

inline bool arrow_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// Whether element i (relative to the array's offset) is null.
inline bool arrow_is_null(const ArrowData& a, int64_t i) {
  if (a.type->id == ArrowTypeId::Null) return true;
  if (!arrow_has_validity(*a.type) || a.buffers.empty() || !a.buffers[0]) return false;
  return !arrow_bit(a.buffers[0], a.offset + i);
}

// Unaligned-safe read of the k-th T of a buffer.
template <class T>
inline T arrow_load(const uint8_t* p, int64_t k) {
  T v;
  std::memcpy(&v, p + k * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// The field a C data interface schema describes ("" for a NULL name).
Result<ArrowField, std::string> import_arrow_schema(const ArrowSchema* schema);

// An imported C array: the record is moved into the library at once (the
// host's record is marked released) and its release callback runs exactly
// once, when the last reference to the array goes, on failure included.
Result<ArrowDataRef, std::string> import_arrow_array(ArrowArray* array, const ArrowTypeRef& type);

// An array of `type` with no elements.
ArrowDataRef make_empty_arrow_array(const ArrowTypeRef& type);

}  // namespace dalq
