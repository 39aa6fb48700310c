/*
 * Turns one element of an Arrow array into a value that can be bound in SQLite.
 * arrow_value_to_sql_value is the entry point: it maps scalars directly, sends lists through a
 * typed property list and its codec, and sends structs and maps through a recursive JSON
 * conversion into a tagged blob. Element indexes are logical, and the low-level readers add the
 * array's own offset just before touching a buffer. Failures travel up as error strings through
 * DALQ_TRY, so a single bad nested value fails the whole element.
 */
#include "core/arrow_values.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "types/text_bytes.h"
#include "types/codec/property_codec.h"
#include "types/json_writer.h"
#include "types/property_value.h"
#include "types/runtime_blobs.h"

namespace dalq {

namespace {

// Kept unsigned so that UInt64 values can be compared with it without a sign conversion.
constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::string type_name(const ArrowData& a) { return arrow_type_name(*a.type); }

// Offsets [start, end) of variable-size element i. Imported arrays are the
// host's word, so every read checks what it needs to stay in bounds.
Result<std::pair<int64_t, int64_t>, std::string> value_range(const ArrowData& a, int64_t i, bool large) {
  const uint8_t* offsets = a.buffers[1];
  // Element i lies between offset entries k and k + 1: with an array offset of 2, element 3 reads
  // entries 5 and 6.
  const int64_t k = a.offset + i;
  int64_t start = 0, end = 0;
  if (large) {
    start = arrow_load<int64_t>(offsets, k);
    end = arrow_load<int64_t>(offsets, k + 1);
  } else {
    start = arrow_load<int32_t>(offsets, k);
    end = arrow_load<int32_t>(offsets, k + 1);
  }
  // Equal offsets pass as an empty element. Refusing negative or decreasing ones keeps end - start
  // non-negative, which the later casts to size_t and the reserve call depend on.
  if (start < 0 || end < start) return make_err(fmt::format("invalid offsets in Arrow {} array", type_name(a)));
  return std::pair{start, end};
}

// Returns a view into the array's value buffer, not a copy, so it is valid only while that buffer
// lives.
Result<std::string_view, std::string> var_bytes(const ArrowData& a, int64_t i) {
  const bool large = a.type->id == ArrowTypeId::LargeUtf8 || a.type->id == ArrowTypeId::LargeBinary;
  const auto [start, end] = DALQ_TRY(value_range(a, i, large));
  // Tested before the buffer pointer, since an array holding only empty values may come without a
  // value buffer.
  if (end == start) return std::string_view();
  const uint8_t* data = a.buffers[2];
  if (!data) return make_err(fmt::format("Arrow {} array has no value buffer", type_name(a)));
  return std::string_view(reinterpret_cast<const char*>(data) + start, static_cast<size_t>(end - start));
}

// The child element range of list, large list or map element i.
Result<std::pair<int64_t, int64_t>, std::string> child_range(const ArrowData& a, int64_t i) {
  const auto r = DALQ_TRY(value_range(a, i, a.type->id == ArrowTypeId::LargeList));
  // Checking the end is enough because value_range has ensured 0 <= start <= end. The end is
  // exclusive, so it may equal the child's length. Callers can use children[0] without a further
  // test once this succeeds.
  if (a.children.empty() || r.second > a.children[0]->length)
    return make_err(fmt::format("Arrow {} offsets exceed the child array", type_name(a)));
  return r;
}

// Signed value of an integer element of types Int8..UInt32 (UInt64 apart).
int64_t small_int(const ArrowData& a, int64_t i) {
  const uint8_t* p = a.buffers[1];
  const int64_t k = a.offset + i;
  // Each type is loaded at its own width and signedness before widening: the byte 0xFF is -1 as
  // Int8 but 255 as UInt8. The largest UInt32, 4294967295, still fits in int64_t.
  switch (a.type->id) {
    case ArrowTypeId::Int8: return arrow_load<int8_t>(p, k);
    case ArrowTypeId::Int16: return arrow_load<int16_t>(p, k);
    case ArrowTypeId::Int32: return arrow_load<int32_t>(p, k);
    case ArrowTypeId::Int64: return arrow_load<int64_t>(p, k);
    case ArrowTypeId::UInt8: return arrow_load<uint8_t>(p, k);
    case ArrowTypeId::UInt16: return arrow_load<uint16_t>(p, k);
    case ArrowTypeId::UInt32: return arrow_load<uint32_t>(p, k);
    default: return 0;
  }
}

// Depends on the enumerator order: the types small_int handles must lie between Int8 and UInt32,
// with UInt64 outside that range.
bool is_small_int(ArrowTypeId id) { return id >= ArrowTypeId::Int8 && id <= ArrowTypeId::UInt32; }

// Anything other than Float32 is read as a 64-bit double, so callers must check the type first.
// Widening a float to double is exact.
double float_at(const ArrowData& a, int64_t i) {
  const int64_t k = a.offset + i;
  if (a.type->id == ArrowTypeId::Float32) return static_cast<double>(arrow_load<float>(a.buffers[1], k));
  return arrow_load<double>(a.buffers[1], k);
}

bool bool_at(const ArrowData& a, int64_t i) { return arrow_bit(a.buffers[1], a.offset + i); }

// Copies child elements [start, end) into optional slots. A null becomes an empty slot, so
// positions are kept: 1, null, 3 gives three slots. The first value that fails ends the
// conversion.
template <class T, class F>
Result<PropertyList, std::string> typed_slots(const ArrowData& c, int64_t start, int64_t end, F&& value) {
  std::vector<std::optional<T>> slots;
  slots.reserve(static_cast<size_t>(end - start));
  for (int64_t j = start; j < end; ++j) {
    if (arrow_is_null(c, j)) {
      slots.emplace_back();
      continue;
    }
    slots.emplace_back(DALQ_TRY(value(j)));
  }
  return PropertyList{std::move(slots)};
}

// The child's type alone picks the slot type, so an empty or all-null list still gets a typed
// list, and an unsupported child type fails even when the list is empty. Nested lists, structs and
// maps are refused here, although arrow_value_to_json accepts them inside a map or struct.
Result<PropertyList, std::string> arrow_list_to_typed_list(const ArrowData& c, int64_t start, int64_t end) {
  const ArrowTypeId id = c.type->id;
  if (id == ArrowTypeId::Boolean)
    return typed_slots<bool>(c, start, end, [&](int64_t j) -> Result<bool, std::string> { return bool_at(c, j); });
  if (is_small_int(id))
    return typed_slots<int64_t>(c, start, end,
                                [&](int64_t j) -> Result<int64_t, std::string> { return small_int(c, j); });
  if (id == ArrowTypeId::UInt64)
    return typed_slots<int64_t>(c, start, end, [&](int64_t j) -> Result<int64_t, std::string> {
      const uint64_t v = arrow_load<uint64_t>(c.buffers[1], c.offset + j);
      // The slots are int64_t, so one large element cannot switch to a double as a top-level
      // UInt64 does. 9223372036854775807 is accepted and 9223372036854775808 fails the list.
      if (v > kInt64Max) return make_err(std::string("Arrow UInt64 list value exceeds Dalq integer range"));
      return static_cast<int64_t>(v);
    });
  if (id == ArrowTypeId::Float32 || id == ArrowTypeId::Float64)
    return typed_slots<double>(c, start, end,
                               [&](int64_t j) -> Result<double, std::string> { return float_at(c, j); });
  if (id == ArrowTypeId::Utf8 || id == ArrowTypeId::LargeUtf8)
    return typed_slots<std::string>(c, start, end, [&](int64_t j) -> Result<std::string, std::string> {
      return std::string(DALQ_TRY(var_bytes(c, j)));
    });
  return make_err(fmt::format("unsupported Arrow list child type for Dalq bind: {}", type_name(c)));
}

// Declared ahead because the struct and map converters below call it for their members, and it
// calls them in turn.
Result<nlohmann::json, std::string> arrow_value_to_json(const ArrowData& a, int64_t i);

namespace {

// A map key names JSON path members in SQL, where a NUL ends it: such a key
// would be read as another one, so the cell holding it fails when read.
Status<std::string> check_arrow_map_key(std::string_view key) {
  if (key.find('\0') == std::string_view::npos) return Unit{};
  return make_err(fmt::format("Arrow map key '{}' holds a NUL character, which map keys cannot hold",
                              nul_escaped(key)));
}

}  // namespace

Result<nlohmann::json, std::string> arrow_struct_to_json_object(const ArrowData& a, int64_t i) {
  nlohmann::json obj = nlohmann::json::object();
  const auto& fields = a.type->children;
  // Taking the smaller count keeps the loop inside both vectors if the type and the data disagree
  // on the number of fields.
  const size_t n = std::min(fields.size(), a.children.size());
  // The parent's offset applies to its children.
  for (size_t f = 0; f < n; ++f) {
    DALQ_TRY(check_arrow_map_key(fields[f].name));
    // The child adds its own offset on top: for element 3 of a struct with offset 2, a child with
    // offset 1 is asked for index 5 and reads position 6.
    obj[fields[f].name] = DALQ_TRY(arrow_value_to_json(*a.children[f], a.offset + i));
  }
  return obj;
}

Result<nlohmann::json, std::string> arrow_map_to_json_object(const ArrowData& a, int64_t i) {
  const auto [start, end] = DALQ_TRY(child_range(a, i));
  const ArrowData& entries = *a.children[0];
  if (entries.type->id != ArrowTypeId::Struct)
    return make_err(std::string("Arrow MapArray entries must be represented as a StructArray"));
  if (entries.children.size() != 2)
    return make_err(std::string("Arrow MapArray entries must contain key and value fields"));
  const ArrowData& keys = *entries.children[0];
  const ArrowData& values = *entries.children[1];
  nlohmann::json obj = nlohmann::json::object();
  for (int64_t j = start; j < end; ++j) {
    // Keys and values are children of the entries struct, so its offset applies to them just as in
    // arrow_struct_to_json_object.
    const int64_t k = entries.offset + j;
    if (arrow_is_null(keys, k)) return make_err(std::string("Arrow map keys cannot be null"));
    // Must come before var_bytes, which would read any other type's buffer as string offsets. The
    // test runs per entry, so an empty map becomes an empty object whatever its key type.
    if (keys.type->id != ArrowTypeId::Utf8 && keys.type->id != ArrowTypeId::LargeUtf8)
      return make_err(fmt::format("Arrow map keys for Dalq bind must be strings, got {}", type_name(keys)));
    std::string key(DALQ_TRY(var_bytes(keys, k)));
    DALQ_TRY(check_arrow_map_key(key));
    // A JSON object holds one value per key, so without this test a later entry would silently
    // replace an earlier one.
    if (obj.contains(key)) return make_err(fmt::format("duplicate Arrow map key for Dalq bind: {}", key));
    obj[std::move(key)] = DALQ_TRY(arrow_value_to_json(values, k));
  }
  return obj;
}

Result<nlohmann::json, std::string> arrow_value_to_json(const ArrowData& a, int64_t i) {
  // A null at any depth becomes JSON null and keeps its key or list position.
  if (arrow_is_null(a, i)) return nlohmann::json(nullptr);
  const ArrowTypeId id = a.type->id;
  if (id == ArrowTypeId::Boolean) return nlohmann::json(bool_at(a, i));
  if (is_small_int(id)) return nlohmann::json(small_int(a, i));
  if (id == ArrowTypeId::UInt64) {
    const uint64_t v = arrow_load<uint64_t>(a.buffers[1], a.offset + i);
    // Fails where a top-level UInt64 would fall back to a real.
    if (v > kInt64Max) return make_err(std::string("Arrow UInt64 value exceeds Dalq integer range"));
    return nlohmann::json(static_cast<int64_t>(v));
  }
  if (id == ArrowTypeId::Float32 || id == ArrowTypeId::Float64) {
    const double v = float_at(a, i);
    // JSON has no form for NaN or infinity, so these fail here, while a top-level float is passed
    // on unchecked.
    if (!std::isfinite(v)) return make_err(std::string("non-finite Arrow float values cannot be bound inside a map"));
    return nlohmann::json(v);
  }
  if (id == ArrowTypeId::Utf8 || id == ArrowTypeId::LargeUtf8)
    return nlohmann::json(std::string(DALQ_TRY(var_bytes(a, i))));
  if (id == ArrowTypeId::List || id == ArrowTypeId::LargeList) {
    const auto [start, end] = DALQ_TRY(child_range(a, i));
    nlohmann::json arr = nlohmann::json::array();
    // List offsets already count in the child's logical indexes, so a.offset is not added to j,
    // unlike for struct children.
    for (int64_t j = start; j < end; ++j) arr.push_back(DALQ_TRY(arrow_value_to_json(*a.children[0], j)));
    return arr;
  }
  if (id == ArrowTypeId::Struct) return arrow_struct_to_json_object(a, i);
  if (id == ArrowTypeId::Map) return arrow_map_to_json_object(a, i);
  return make_err(fmt::format("unsupported nested Arrow type for Dalq bind: {}", type_name(a)));
}

// Builds an owned blob of the map tag byte followed by the encoded object. The output fields are
// set before encoding, so out is meaningful only when the call succeeds.
Status<std::string> map_blob(const nlohmann::json& obj, const char* what, ArrowSqlValue& out) {
  out.kind = SqliteKind::Blob;
  out.is_owned = true;
  out.owned.clear();
  out.owned.push_back(static_cast<char>(tag::kMap));
  if (!append_json_value(out.owned, obj))
    return make_err(fmt::format("failed to encode Arrow {} as JSON: {}", what, "non-finite number"));
  return Unit{};
}

}  // namespace

Status<std::string> arrow_value_to_sql_value(const ArrowData& a, int64_t i, ArrowSqlValue& out) {
  // Resets what an earlier use of out may have left. The owned string is not cleared here, so a
  // reader must consult is_owned before choosing between owned and borrowed.
  out.is_owned = false;
  out.borrowed = {};
  if (arrow_is_null(a, i)) {
    out.kind = SqliteKind::Null;
    return Unit{};
  }
  const ArrowTypeId id = a.type->id;
  if (id == ArrowTypeId::Boolean) {
    out.kind = SqliteKind::Blob;
    // A blob and not an integer 0 or 1, which keeps booleans distinct from numbers.
    out.borrowed = bool_blob_bytes(bool_at(a, i));
    return Unit{};
  }
  if (is_small_int(id)) {
    out.kind = SqliteKind::Integer;
    out.i = small_int(a, i);
    return Unit{};
  }
  if (id == ArrowTypeId::UInt64) {
    const uint64_t v = arrow_load<uint64_t>(a.buffers[1], a.offset + i);
    if (v <= kInt64Max) {
      out.kind = SqliteKind::Integer;
      out.i = static_cast<int64_t>(v);
    } else {
      out.kind = SqliteKind::Real;
      // Above the int64_t range the value becomes the nearest double and may lose low digits:
      // 18446744073709551615 turns into 18446744073709551616.
      out.f = static_cast<double>(v);
    }
    return Unit{};
  }
  if (id == ArrowTypeId::Float32 || id == ArrowTypeId::Float64) {
    out.kind = SqliteKind::Real;
    out.f = float_at(a, i);
    return Unit{};
  }
  if (id == ArrowTypeId::Utf8 || id == ArrowTypeId::LargeUtf8) {
    out.kind = SqliteKind::Text;
    // Text is not copied: the view points into the Arrow buffer, so the array must outlive every
    // use of out.
    out.borrowed = DALQ_TRY(var_bytes(a, i));
    return Unit{};
  }
  if (id == ArrowTypeId::Binary || id == ArrowTypeId::LargeBinary) {
    // Stored as a byte-string value: raw bytes would be read as whatever
    // stored value their first byte happens to tag.
    const std::string_view bytes = DALQ_TRY(var_bytes(a, i));
    out.kind = SqliteKind::Blob;
    out.is_owned = true;
    out.owned.clear();
    // One extra byte for the tag, so 3 input bytes give a 4-byte blob.
    out.owned.reserve(bytes.size() + 1);
    out.owned.push_back(static_cast<char>(tag::kBytes));
    out.owned.append(bytes);
    return Unit{};
  }
  if (id == ArrowTypeId::List || id == ArrowTypeId::LargeList) {
    const auto [start, end] = DALQ_TRY(child_range(a, i));
    PropertyList list = DALQ_TRY(arrow_list_to_typed_list(*a.children[0], start, end));
    auto encoded = encode_property_value(PropertyValue(std::move(list)));
    if (!encoded.ok()) return make_err(encoded.error().to_string());
    // The codec chooses the storage kind, so the kind and both numeric fields are copied along
    // with the bytes, which are moved into out and do not depend on the array.
    out.kind = encoded->kind;
    out.i = encoded->i;
    out.f = encoded->f;
    out.is_owned = true;
    out.owned = std::move(encoded->bytes);
    return Unit{};
  }
  if (id == ArrowTypeId::Struct) return map_blob(DALQ_TRY(arrow_struct_to_json_object(a, i)), "struct", out);
  if (id == ArrowTypeId::Map) return map_blob(DALQ_TRY(arrow_map_to_json_object(a, i)), "map", out);
  return make_err(fmt::format("unsupported Arrow type for Dalq bind: {}", type_name(a)));
}

}  // namespace dalq
