/*
 * Converts property values to SQLite column values and back. Null, integer, float and string
 * values use SQLite's own storage classes. The remaining kinds become blobs whose first byte is a
 * tag, and decode_property_blob picks the decoder by that byte. A list's storage kind chooses
 * between JSON text and a packed binary layout, and generic lists recurse through their nested
 * lists. The encoders and decoders share no state, but each pair must agree on one byte layout, so
 * a change on one side needs the same change on the other. Failures travel as error results,
 * passed up through DALQ_TRY.
 */
#include "types/codec/property_codec.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "types/codec/list_json.h"
#include "types/json_reader.h"
#include "types/json_writer.h"
#include "types/temporal/temporal_text.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

using CodecErr = PropertyCodecError;
// Shared by the scalar and the list paths, so a non-finite float gets the same message wherever it
// is found.
constexpr const char* kNonFinite = kNoFormForNonFinite;
constexpr const char* kNotJsonCompatible = "generic JSON-backed lists only support JSON-compatible property values";

// Puts the tag byte in front of a payload that carries none itself. The matching decoders get the
// blob with this byte already cut off.
std::string tagged(uint8_t t, std::string_view rest) {
  std::string out;
  out.reserve(rest.size() + 1);
  put_u8(out, t);
  out.append(rest);
  return out;
}

// One generic-list element as JSON text (the 0x30 payload is written here
// directly rather than through a JSON value, to keep the float layout ours).
Status<ValueError> append_generic_element(std::string& out, const PropertyValue& v, int depth);

// `depth` counts the arrays open around this one. Lists nested deeper than
// the JSON reader accepts would be stored but never read back, so they are
// refused here.
Status<ValueError> append_list_as_json_array(std::string& out, const PropertyList& l, int depth) {
  // The outermost list comes in with depth 0, so a list is accepted while fewer than kMaxJsonDepth
  // arrays are open around it. The check runs before the bracket is written and also bounds the
  // recursion.
  if (depth >= kMaxJsonDepth) return make_err(ValueError::invalid_list("list nesting exceeds 256 levels"));
  // The shared writer handles scalar elements itself and calls the second lambda for the others.
  // That lambda passes depth + 1 because the element sits inside the array being written here.
  return append_list_json_array<ValueError>(
      out, l, [] { return ValueError::non_canonical_value(kNonFinite); },
      [depth](std::string& o, const PropertyValue& e) { return append_generic_element(o, e, depth + 1); });
}

// Forms a mutual recursion with append_list_as_json_array. The depth received here already counts
// the enclosing array, so the List case hands it on unchanged; adding one again would halve the
// nesting allowed.
Status<ValueError> append_generic_element(std::string& out, const PropertyValue& v, int depth) {
  switch (v.kind()) {
    case ValueKind::Null: out.append("null"); return Unit{};
    case ValueKind::Bool: out.append(std::get<bool>(v.v) ? "true" : "false"); return Unit{};
    case ValueKind::Integer: append_decimal(out, std::get<int64_t>(v.v)); return Unit{};
    case ValueKind::Float: {
      const double d = std::get<double>(v.v);
      if (!std::isfinite(d)) return make_err(ValueError::non_canonical_value(kNonFinite));
      append_json_float(out, d);
      return Unit{};
    }
    case ValueKind::String: append_json_string(out, std::get<std::string>(v.v)); return Unit{};
    case ValueKind::List: return append_list_as_json_array(out, std::get<PropertyList>(v.v), depth);
    // Temporal, spatial, vector and bytes values have no JSON form here, so a generic list holding
    // a date, for example, fails as a whole instead of storing the date as a plain string.
    default: return make_err(ValueError::invalid_list(kNotJsonCompatible));
  }
}

// Packs a list as tag, u32 slot count, u32 null count, an optional validity bitmap, then the
// values. The integers [5, null, 7] give 3 slots and 1 null, a bitmap byte of 0x05 (bits 0 and 2),
// and three 8-byte values: 9 + 1 + 24 = 34 bytes. decode_typed_list computes the same sizes and
// refuses any other length.
template <class T>
Result<std::string, ValueError> encode_typed(uint8_t t, const std::vector<std::optional<T>>& slots) {
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
  // The count is stored in four bytes, so a longer list would be cut down by the cast below and
  // stored with a wrong length.
  if (slots.size() > kU32Max) return make_err(ValueError::invalid_list("list length exceeds u32::MAX"));
  const size_t n = slots.size();
  size_t nulls = 0;
  for (const auto& s : slots) nulls += !s.has_value();
  // One bit per slot, rounded up to whole bytes: 8 slots take 1 byte, 9 take 2, and an empty list
  // takes none.
  const size_t bitmap = (n + 7) / 8;
  std::string out;
  out.reserve(9 + (nulls ? bitmap : 0) + (std::is_same_v<T, bool> ? bitmap : 8 * n));
  put_u8(out, t);
  put_u32_le(out, static_cast<uint32_t>(n));
  put_u32_le(out, static_cast<uint32_t>(nulls));
  // A list without nulls carries no validity bitmap. The decoder learns this from the null count
  // of zero, so the count and the bitmap must be written under the same condition.
  if (nulls) {
    const size_t at = out.size();
    out.append(bitmap, '\0');
    // A set bit means the slot holds a value. Bits run from the lowest upwards, so slot 10 is bit
    // 2 of byte 1.
    for (size_t i = 0; i < n; ++i)
      if (slots[i]) out[at + i / 8] = static_cast<char>(static_cast<uint8_t>(out[at + i / 8]) | (1u << (i % 8)));
  }
  // Booleans are packed one bit per slot in the same bit order. A null and a false both leave
  // their value bit at 0; the validity bitmap is what tells them apart.
  if constexpr (std::is_same_v<T, bool>) {
    const size_t at = out.size();
    out.append(bitmap, '\0');
    for (size_t i = 0; i < n; ++i)
      if (slots[i] && *slots[i])
        out[at + i / 8] = static_cast<char>(static_cast<uint8_t>(out[at + i / 8]) | (1u << (i % 8)));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // A null slot still writes eight zero bytes, which keeps value i at offset 8 * i for the
    // decoder.
    for (const auto& s : slots) put_u64_le(out, static_cast<uint64_t>(s.value_or(0)));
  } else {
    for (const auto& s : slots) {
      // The check covers present values; a null slot is written as 0.0 and marked absent in the
      // bitmap.
      if (s && !std::isfinite(*s)) return make_err(ValueError::non_canonical_value("a list of floats cannot hold Infinity or NaN"));
      put_f64_le(out, s.value_or(0.0));
    }
  }
  return out;
}

// The layout follows the list's storage kind, not its elements: integers held in a generic list
// are written as JSON, while the same integers in an Int64 list are packed in binary.
Result<std::string, ValueError> encode_list(const PropertyList& l) {
  switch (l.kind()) {
    case PropertyList::Kind::Generic: {
      std::string out;
      put_u8(out, tag::kGenericList);
      // Starts at depth 0 since no array is open yet. The tag byte is already in the buffer, so
      // the JSON text follows it directly.
      DALQ_TRY(append_list_as_json_array(out, l, 0));
      return out;
    }
    case PropertyList::Kind::String: {
      std::string out;
      put_u8(out, tag::kStringList);
      out.push_back('[');
      // The slot variant is read by position, 1 to 4 for String, Bool, Int64 and Float64.
      // Reordering its alternatives would break these reads.
      const auto& slots = std::get<1>(l.slots);
      for (size_t i = 0; i < slots.size(); ++i) {
        if (i) out.push_back(',');
        // An empty slot becomes a bare null, distinct from the quoted string "null".
        // decode_string_list turns it back into an empty slot.
        if (slots[i]) append_json_string(out, *slots[i]);
        else out.append("null");
      }
      out.push_back(']');
      return out;
    }
    case PropertyList::Kind::Bool: return encode_typed(tag::kBoolList, std::get<2>(l.slots));
    case PropertyList::Kind::Int64: return encode_typed(tag::kInt64List, std::get<3>(l.slots));
    case PropertyList::Kind::Float64: return encode_typed(tag::kFloat64List, std::get<4>(l.slots));
  }
  return make_err(ValueError::invalid_list("unknown list kind"));
}

// Writes a four-byte header (tag, coordinate type, u16 count), then the coordinates without gaps.
// Three 32-bit floats take 4 + 3 * 4 = 16 bytes.
Result<std::string, ValueError> encode_vector(const VectorValue& v) {
  const size_t storage_index = v.values.index();
  // The coordinate type and the variant holding the numbers are separate fields and can disagree.
  // The header would then announce a width the payload does not have, so the variant index
  // expected for the type is compared first.
  const size_t expected = [&] {
    switch (v.coord_type) {
      case VectorCoordType::I8: return size_t{0};
      case VectorCoordType::I16: return size_t{1};
      case VectorCoordType::I32: return size_t{2};
      case VectorCoordType::I64: return size_t{3};
      case VectorCoordType::F32: return size_t{4};
      case VectorCoordType::F64: return size_t{5};
    }
    // Lies beyond the six indexes above, so a coord_type outside the enumerators fails the
    // comparison below.
    return size_t{99};
  }();
  if (storage_index != expected) return make_err(ValueError::invalid_vector("coord_type does not match vector storage"));
  const size_t n = vector_value_len(v);
  // The header has two bytes for the count, so 65535 coordinates is the most it can express.
  if (n > 65535) return make_err(ValueError::invalid_vector("vector length exceeds u16::MAX"));
  std::string out;
  out.reserve(4 + n * vector_coord_width(v.coord_type));
  put_u8(out, tag::kVector);
  put_u8(out, static_cast<uint8_t>(v.coord_type));
  put_u16_le(out, static_cast<uint16_t>(n));
  // The visitor returns nothing, so a failure inside it is carried out through this variable and
  // checked after the visit; the partly filled buffer is then dropped.
  Status<ValueError> st = Unit{};
  std::visit(
      [&](const auto& s) {
        using E = typename std::decay_t<decltype(s)>::value_type;
        for (E x : s) {
          if constexpr (std::is_floating_point_v<E>) {
            if (!std::isfinite(x)) {
              st = make_err(ValueError::non_canonical_value("a vector cannot hold Infinity or NaN"));
              return;
            }
          }
          char buf[sizeof(E)];
          std::memcpy(buf, &x, sizeof(E));  // little-endian host layout is the stored layout
          out.append(buf, sizeof(E));
        }
      },
      v.values);
  if (!st.ok()) return make_err(std::move(st).error());
  return out;
}

// ---- decoding ----

Result<PropertyValue, CodecErr> decode_temporal(uint8_t t, std::string_view text) {
  // Checked before parsing, so bytes that are not text are reported as an encoding error and not
  // as a malformed date or time.
  if (!is_valid_utf8(text)) return make_err(CodecErr::invalid_utf8());
  switch (t) {
    case tag::kDate: return PropertyValue(DALQ_TRY(parse_date(text)));
    case tag::kLocalTime: return PropertyValue(DALQ_TRY(parse_local_time(text)));
    case tag::kZonedTime: return PropertyValue(DALQ_TRY(parse_zoned_time(text)));
    case tag::kLocalDateTime: return PropertyValue(DALQ_TRY(parse_local_datetime(text)));
    case tag::kZonedDateTime: return PropertyValue(DALQ_TRY(parse_zoned_datetime(text)));
    // The caller passes the six temporal tags and five are handled above, so this case is the
    // duration. A new temporal tag needs its own case, or its text would be parsed as a duration.
    default: return PropertyValue(DALQ_TRY(parse_duration(text)));
  }
}

// The payload is the JSON text after the tag. Valid JSON that is not an array, such as 5, is
// refused here, because json_to_list_element would accept it and return a scalar where a list was
// stored.
Result<PropertyValue, CodecErr> decode_generic_list(std::string_view payload) {
  auto parsed = parse_json_text(payload);
  if (!parsed.ok()) return make_err(CodecErr::invalid_json(std::move(parsed).error()));
  const nlohmann::json& j = *parsed;
  if (!j.is_array()) return make_err(CodecErr::invalid_list("generic list payload must be a JSON array"));
  return json_to_list_element(j);
}

// Stricter than the generic list: an element must be a string or null. The payload ["a",null]
// gives a filled slot and an empty one, while ["a",1] is an error. The result keeps the typed
// string slots, so it encodes under the same tag again.
Result<PropertyValue, CodecErr> decode_string_list(std::string_view payload) {
  auto parsed = parse_json_text(payload);
  if (!parsed.ok()) return make_err(CodecErr::invalid_json(std::move(parsed).error()));
  const nlohmann::json& j = *parsed;
  if (!j.is_array()) return make_err(CodecErr::invalid_json("invalid type: expected a sequence of strings"));
  std::vector<std::optional<std::string>> slots;
  slots.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_null()) slots.emplace_back();
    else if (e.is_string()) slots.emplace_back(e.get<std::string>());
    else return make_err(CodecErr::invalid_json("invalid type: expected a string or null"));
  }
  return PropertyValue(PropertyList{std::move(slots)});
}

// Takes the whole blob, tag included, so the offsets below count from the tag: slot count at 1,
// null count at 5, data at 9. The blob must not be empty, which decode_property_blob has checked.
Result<PropertyValue, CodecErr> decode_typed_list(std::span<const uint8_t> b) {
  const uint8_t t = b[0];
  // The header alone takes 9 bytes; a shorter blob cannot be read even as far as its counts.
  if (b.size() <= 8) return make_err(CodecErr::truncated());
  // Kept in 64 bits so that 8 * n cannot overflow; a u32 count times eight would not fit in 32
  // bits.
  const uint64_t n = get_u32_le(b.data() + 1);
  const uint32_t nulls = get_u32_le(b.data() + 5);
  const uint64_t bitmap = (n + 7) / 8;
  const uint64_t validity = nulls ? bitmap : 0;
  const uint64_t values = t == tag::kBoolList ? bitmap : 8 * n;
  const uint64_t need = 9 + validity + values;
  // The length is compared before any slots are allocated, so a huge count in a short blob fails
  // without reserving memory for it. For 3 integers with a null, 34 bytes are needed: 33 is
  // truncated and 35 has trailing bytes.
  if (b.size() < need) return make_err(CodecErr::truncated());
  if (b.size() > need) {
    return make_err(CodecErr::non_canonical(t == tag::kBoolList    ? "trailing bytes after BoolList"
                                            : t == tag::kInt64List ? "trailing bytes after Int64List"
                                                                   : "trailing bytes after Float64List"));
  }
  const uint8_t* valid = b.data() + 9;
  const uint8_t* vals = valid + validity;
  // With a null count of zero there is no bitmap, and `valid` points at the values themselves. The
  // count must therefore be tested first, or value bits would be taken for validity bits.
  auto present = [&](uint64_t i) { return nulls == 0 || ((valid[i / 8] >> (i % 8)) & 1u) != 0; };
  if (t == tag::kBoolList) {
    std::vector<std::optional<bool>> slots(n);
    for (uint64_t i = 0; i < n; ++i)
      if (present(i)) slots[i] = ((vals[i / 8] >> (i % 8)) & 1u) != 0;
    return PropertyValue(PropertyList{std::move(slots)});
  }
  if (t == tag::kInt64List) {
    std::vector<std::optional<int64_t>> slots(n);
    for (uint64_t i = 0; i < n; ++i)
      if (present(i)) slots[i] = static_cast<int64_t>(get_u64_le(vals + 8 * i));
    return PropertyValue(PropertyList{std::move(slots)});
  }
  std::vector<std::optional<double>> slots(n);
  for (uint64_t i = 0; i < n; ++i)
    if (present(i)) slots[i] = get_f64_le(vals + 8 * i);
  return PropertyValue(PropertyList{std::move(slots)});
}

// Copies the coordinates out with memcpy because they start four bytes into the blob, where wider
// types may not be aligned. The caller must have checked that n * sizeof(E) bytes are there. An
// empty vector skips the copy, as its data pointer may be null.
template <class E>
std::vector<E> read_coords(const uint8_t* p, size_t n) {
  std::vector<E> out(n);
  if (n) std::memcpy(out.data(), p, n * sizeof(E));
  return out;
}

Result<PropertyValue, CodecErr> decode_vector(std::span<const uint8_t> b) {
  // Also keeps the subtraction of 4 below from wrapping around, as the size is unsigned.
  if (b.size() < 4) return make_err(CodecErr::truncated());
  const VectorCoordType ct = DALQ_TRY(vector_coord_type_from_byte(b[1]));
  const size_t n = get_u16_le(b.data() + 2);
  const size_t width = vector_coord_width(ct);
  // The payload must match the count exactly, so both missing and extra bytes are refused. This
  // check is what allows read_coords to copy without a bound of its own.
  if (b.size() - 4 != n * width) {
    static constexpr const char* kLen[] = {"invalid i8 payload length", "invalid i16 payload length",
                                           "invalid i32 payload length", "invalid i64 payload length"};
    // The float types are answered before the table is used, since the table holds just the four
    // integer messages, indexed by type minus one.
    if (ct == VectorCoordType::F32) return make_err(CodecErr::invalid_vector("invalid f32 payload length"));
    if (ct == VectorCoordType::F64) return make_err(CodecErr::invalid_vector("invalid f64 payload length"));
    return make_err(CodecErr::invalid_vector(kLen[static_cast<uint8_t>(ct) - 1]));
  }
  const uint8_t* p = b.data() + 4;
  VectorValue v;
  v.coord_type = ct;
  switch (ct) {
    case VectorCoordType::I8: v.values = read_coords<int8_t>(p, n); break;
    case VectorCoordType::I16: v.values = read_coords<int16_t>(p, n); break;
    case VectorCoordType::I32: v.values = read_coords<int32_t>(p, n); break;
    case VectorCoordType::I64: v.values = read_coords<int64_t>(p, n); break;
    case VectorCoordType::F32: {
      // The coordinates are checked before they are moved into the value, so a vector with
      // Infinity or NaN is refused on reading as it is on writing.
      auto xs = read_coords<float>(p, n);
      for (float x : xs)
        if (!std::isfinite(x)) return make_err(CodecErr::non_canonical("non-finite float in Float32 vector"));
      v.values = std::move(xs);
      break;
    }
    case VectorCoordType::F64: {
      auto xs = read_coords<double>(p, n);
      for (double x : xs)
        if (!std::isfinite(x)) return make_err(CodecErr::non_canonical("non-finite float in Float64 vector"));
      v.values = std::move(xs);
      break;
    }
  }
  return PropertyValue(std::move(v));
}

}  // namespace

// Gives the text stored after the tag of a temporal value, or nothing for other kinds.
// encode_property_value dereferences the result unchecked, which holds as long as each kind it
// asks for has a case here.
std::optional<std::string> temporal_storage_text(const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Date: return format_date(std::get<DateValue>(v.v));
    case ValueKind::LocalTime: return format_local_time(std::get<LocalTimeValue>(v.v));
    case ValueKind::ZonedTime: return format_zoned_time(std::get<ZonedTimeValue>(v.v));
    case ValueKind::LocalDateTime: return format_local_datetime(std::get<LocalDateTimeValue>(v.v));
    case ValueKind::ZonedDateTime: return format_zoned_datetime(std::get<ZonedDateTimeValue>(v.v));
    case ValueKind::Duration: return format_duration(std::get<DurationValue>(v.v));
    default: return std::nullopt;
  }
}

// The four kinds with a native storage class are stored untagged; the others become blobs. Spatial
// values, lists and vectors are not passed through tagged(), because their encoders write the tag
// themselves.
Result<SqliteValue, ValueError> encode_property_value(const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Null: return SqliteValue::null();
    // A boolean is a blob of one byte that is tag and value at once. This keeps true distinct from
    // the integer 1, which SQLite would otherwise store alike.
    case ValueKind::Bool: return SqliteValue::blob(std::string(1, std::get<bool>(v.v) ? '\x01' : '\x00'));
    case ValueKind::Integer: return SqliteValue::integer(std::get<int64_t>(v.v));
    case ValueKind::Float: {
      const double d = std::get<double>(v.v);
      // SQLite turns a bound NaN into NULL, so a NaN let through would read back as a null.
      if (!std::isfinite(d)) return make_err(ValueError::non_canonical_value(kNonFinite));
      return SqliteValue::real(d);
    }
    case ValueKind::String: return SqliteValue::text(std::get<std::string>(v.v));
    case ValueKind::Date: return SqliteValue::blob(tagged(tag::kDate, *temporal_storage_text(v)));
    case ValueKind::LocalTime: return SqliteValue::blob(tagged(tag::kLocalTime, *temporal_storage_text(v)));
    case ValueKind::ZonedTime: return SqliteValue::blob(tagged(tag::kZonedTime, *temporal_storage_text(v)));
    case ValueKind::LocalDateTime: return SqliteValue::blob(tagged(tag::kLocalDateTime, *temporal_storage_text(v)));
    case ValueKind::ZonedDateTime: return SqliteValue::blob(tagged(tag::kZonedDateTime, *temporal_storage_text(v)));
    case ValueKind::Duration: return SqliteValue::blob(tagged(tag::kDuration, *temporal_storage_text(v)));
    case ValueKind::Point: return SqliteValue::blob(DALQ_TRY(encode_point_blob(std::get<PointValue>(v.v))));
    case ValueKind::Geometry: return SqliteValue::blob(DALQ_TRY(encode_geometry_blob(std::get<GeometryValue>(v.v))));
    case ValueKind::Geography:
      return SqliteValue::blob(DALQ_TRY(encode_geography_blob(std::get<GeographyValue>(v.v))));
    case ValueKind::List: return SqliteValue::blob(DALQ_TRY(encode_list(std::get<PropertyList>(v.v))));
    case ValueKind::Vector: return SqliteValue::blob(DALQ_TRY(encode_vector(std::get<VectorValue>(v.v))));
    case ValueKind::Bytes: {
      const auto& b = std::get<BytesValue>(v.v).bytes;
      return SqliteValue::blob(tagged(tag::kBytes, as_text(b)));
    }
  }
  return make_err(ValueError::invalid_list("unknown value kind"));
}

Result<PropertyValue, PropertyCodecError> decode_property_blob(std::span<const uint8_t> b) {
  // Must come first: reading the tag and cutting it off below both need at least one byte.
  if (b.empty()) return make_err(CodecErr::empty_input());
  const uint8_t t = b[0];
  // Text, JSON and temporal decoders take this view without the tag. The spatial, typed list and
  // vector decoders take the full blob, since their layouts include the tag byte.
  const std::string_view rest = as_text(b.subspan(1));
  switch (t) {
    case tag::kFalse: return PropertyValue(false);
    case tag::kTrue: return PropertyValue(true);
    // Whatever follows the tag is the content, so a blob of the tag alone is an empty byte string
    // and not an error.
    case tag::kBytes: return PropertyValue(BytesValue{std::vector<uint8_t>(b.begin() + 1, b.end())});
    case tag::kDate:
    case tag::kLocalTime:
    case tag::kZonedTime:
    case tag::kLocalDateTime:
    case tag::kZonedDateTime:
    case tag::kDuration: return decode_temporal(t, rest);
    case tag::kPoint: return PropertyValue(DALQ_TRY(decode_point_blob(as_text(b))));
    case tag::kGeometry: return PropertyValue(DALQ_TRY(decode_geometry_blob(as_text(b))));
    case tag::kGeography: return PropertyValue(DALQ_TRY(decode_geography_blob(as_text(b))));
    case tag::kGenericList: return decode_generic_list(rest);
    case tag::kStringList: return decode_string_list(rest);
    case tag::kBoolList:
    case tag::kInt64List:
    case tag::kFloat64List: return decode_typed_list(b);
    case tag::kVector: return decode_vector(b);
    default: return make_err(CodecErr::unexpected_tag(t, "property tag"));
  }
}

// Native storage classes map straight to their kinds and cannot fail; errors come from blobs
// alone. An INTEGER 1 stays an integer, as booleans arrive as blobs.
Result<PropertyValue, PropertyCodecError> decode_property_value(const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: return PropertyValue();
    case SqliteKind::Integer: return PropertyValue(v.i);
    case SqliteKind::Real: return PropertyValue(v.f);
    case SqliteKind::Text: return PropertyValue(std::string(v.view()));
    case SqliteKind::Blob: return decode_property_blob(v.span());
  }
  return PropertyValue();
}

// Describes how a value is stored without decoding it. An absent value and an SQL NULL both give
// nothing. The second string is the blob's first byte in hex, so a generic list gives "blob" and
// "30"; native classes leave it empty.
std::optional<std::pair<std::string, std::string>> storage_class_and_tag(const std::optional<SqliteValueRef>& v) {
  if (!v) return std::nullopt;
  switch (v->kind) {
    case SqliteKind::Null: return std::nullopt;
    case SqliteKind::Integer: return std::make_pair(std::string("integer"), std::string());
    case SqliteKind::Real: return std::make_pair(std::string("real"), std::string());
    case SqliteKind::Text: return std::make_pair(std::string("text"), std::string());
    case SqliteKind::Blob: {
      std::string hex;
      // An empty blob has no tag byte to take, so it is reported with an empty tag.
      if (v->size > 0) append_hex_upper(hex, v->span().first(1));
      return std::make_pair(std::string("blob"), std::move(hex));
    }
  }
  return std::nullopt;
}

// Builds a JSON tree with the same element rules as the text writer above: non-finite floats and
// kinds without a JSON form are errors, and one bad element fails the whole list.
Result<nlohmann::json, ValueError> list_element_to_json(const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Null: return nlohmann::json(nullptr);
    case ValueKind::Bool: return nlohmann::json(std::get<bool>(v.v));
    case ValueKind::Integer: return nlohmann::json(std::get<int64_t>(v.v));
    case ValueKind::Float: {
      const double d = std::get<double>(v.v);
      if (!std::isfinite(d)) return make_err(ValueError::non_canonical_value(kNonFinite));
      return nlohmann::json(d);
    }
    case ValueKind::String: return nlohmann::json(std::get<std::string>(v.v));
    case ValueKind::List: {
      // Made an array explicitly, because a default nlohmann::json is null and an empty list would
      // come out as null instead of [].
      nlohmann::json arr = nlohmann::json::array();
      ListCursor c = list_value_iter(std::get<PropertyList>(v.v));
      while (auto e = list_value_next(c)) {
        switch (e->kind) {
          case ValueKind::Null: arr.push_back(nullptr); break;
          case ValueKind::Bool: arr.push_back(e->b); break;
          case ValueKind::Integer: arr.push_back(e->i); break;
          case ValueKind::Float:
            if (!std::isfinite(e->f)) return make_err(ValueError::non_canonical_value(kNonFinite));
            arr.push_back(e->f);
            break;
          case ValueKind::String: arr.push_back(std::string(e->s)); break;
          default: arr.push_back(DALQ_TRY(list_element_to_json(*e->value))); break;
        }
      }
      return arr;
    }
    default: return make_err(ValueError::invalid_list(kNotJsonCompatible));
  }
}

// Turns parsed JSON back into a property value, recursing through arrays; the first element that
// fails ends the whole conversion.
Result<PropertyValue, PropertyCodecError> json_to_list_element(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return PropertyValue();
    case T::boolean: return PropertyValue(j.get<bool>());
    case T::number_integer: return PropertyValue(j.get<int64_t>());
    case T::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      // nlohmann::json keeps parsed non-negative integers as unsigned, so ordinary numbers such as
      // 5 pass here and become integers. 9223372036854775808 is one above the signed maximum and
      // becomes a float, which may lose low digits for other values of that size.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return PropertyValue(static_cast<int64_t>(u));
      return PropertyValue(static_cast<double>(u));
    }
    case T::number_float: return PropertyValue(j.get<double>());
    case T::string: return PropertyValue(j.get<std::string>());
    case T::array: {
      std::vector<PropertyValue> elems;
      elems.reserve(j.size());
      for (const auto& e : j) elems.push_back(DALQ_TRY(json_to_list_element(e)));
      return PropertyValue(PropertyList{std::move(elems)});
    }
    case T::object: return make_err(CodecErr::invalid_list("maps are not part of the persisted property-value contract"));
    case T::binary: break;
  }
  return make_err(CodecErr::invalid_list("unsupported JSON element"));
}

}  // namespace dalq
