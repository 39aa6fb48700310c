/*
 * Builds byte strings whose memcmp order is the query language's order. A class byte ranks the
 * kind of value, and a body after it orders values within that kind. append_cypher_sort_key picks
 * the route: SQL scalars are written directly, JSON payloads are parsed and mostly walked by
 * put_json_key, and stored property blobs are decoded and walked by put_value_key. Both walkers
 * must write the same bytes for the same scalar or list, because the two forms meet in one
 * ordering. Numbers share one layout for integers and doubles, and strings are escaped so that a
 * prefix sorts first.
 */
#include "types/sort_key.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "types/codec/property_codec.h"
#include "types/json_reader.h"
#include "types/runtime_blobs.h"
#include "types/spatial.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

// The class byte is compared before anything in the body, so these values are the ranking between
// kinds, and renumbering one reorders results. They start at 0x01 because 0x00 closes lists and
// paths and has to sort below the first byte of a further element.
constexpr uint8_t kClassMap = 0x01;
constexpr uint8_t kClassNode = 0x02;
constexpr uint8_t kClassRelationship = 0x03;
constexpr uint8_t kClassList = 0x04;
constexpr uint8_t kClassPath = 0x05;
constexpr uint8_t kClassOther = 0x06;
constexpr uint8_t kClassString = 0x07;
constexpr uint8_t kClassBool = 0x08;
constexpr uint8_t kClassNumber = 0x09;
constexpr uint8_t kClassNaN = 0x0A;
constexpr uint8_t kClassNull = 0x0B;

// Second byte for raw bytes under kClassOther. put_value_key writes a storage tag in that position
// for the other kinds, so this value must stay distinct from those tags.
constexpr uint8_t kSubBytes = 0x41;

// Writes a sign byte, a 16-bit big-endian exponent and a 64-bit big-endian mantissa whose top bit
// is set. 0x00 marks negative and 0x02 positive, which leaves 0x01 for zero. The number 5 has
// mantissa 0xA000000000000000 and exponent 2 + 1074 = 0x0434, so it gives 02 04 34 A0 and seven
// zero bytes.
void put_magnitude(std::string& out, bool negative, uint16_t e_biased, uint64_t m) {
  if (negative) {
    put_u8(out, 0x00);
    // Among negatives the larger magnitude must come first, so exponent and mantissa are
    // complemented. For -5 the mantissa then starts with 0x5F and for -6 with 0x3F, under the same
    // exponent 0xFBCB, so -6 sorts first.
    const uint16_t e = static_cast<uint16_t>(0xFFFF - e_biased);
    put_u8(out, static_cast<uint8_t>(e >> 8));
    put_u8(out, static_cast<uint8_t>(e));
    put_u64_be(out, ~m);
  } else {
    put_u8(out, 0x02);
    put_u8(out, static_cast<uint8_t>(e_biased >> 8));
    put_u8(out, static_cast<uint8_t>(e_biased));
    put_u64_be(out, m);
  }
}

// Puts 0x01 before each byte and closes with 0x00, so "ab" becomes 01 61 01 62 00. Where a shorter
// string ends, its 0x00 meets the 0x01 of the longer one and sorts first. A zero byte inside the
// data is written 01 00 and cannot be mistaken for the end.
void put_escaped(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2 + 1);
  // Taken after the resize, which may move the buffer.
  char* w = out.data() + at;
  for (char c : bytes) {
    *w++ = '\x01';
    *w++ = c;
  }
  *w = '\0';
}

// Fixed width and big-endian, so bytewise order of counts is numeric order.
void put_count(std::string& out, uint64_t n) { put_u64_be(out, n); }

using Err = SortKeyError;

Err codec_err(PropertyCodecError e) { return {Err::Kind::Codec, std::move(e), {}, {}}; }
Err value_err(ValueError e) { return {Err::Kind::Value, {}, std::move(e), {}}; }
Err json_err(std::string m) { return {Err::Kind::Json, {}, {}, std::move(m)}; }
Err utf8_err() { return {Err::Kind::Utf8, {}, {}, "invalid utf-8 sequence"}; }

void put_json_key(std::string& out, const nlohmann::json& j);

// The count comes first, then the names, then the values. {"z":9} therefore sorts before
// {"a":1,"b":2} on size alone, and values matter only between maps with the same names. The count
// also fixes where the map ends, so no terminator is written.
void put_map_key(std::string& out, const nlohmann::json& obj) {
  put_u8(out, kClassMap);
  put_count(out, obj.size());
  // Object members iterate in ascending byte order of their names.
  for (auto it = obj.begin(); it != obj.end(); ++it) put_escaped(out, it.key());
  for (auto it = obj.begin(); it != obj.end(); ++it) put_json_key(out, it.value());
}

void put_json_key(std::string& out, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    // Discarded and binary JSON values have no rank of their own and share the null class.
    case T::null:
    case T::discarded:
    case T::binary: put_u8(out, kClassNull); return;
    case T::boolean:
      put_u8(out, kClassBool);
      put_u8(out, j.get<bool>() ? 1 : 0);
      return;
    case T::number_integer:
      put_u8(out, kClassNumber);
      append_sort_number(out, j.get<int64_t>());
      return;
    case T::number_unsigned: {
      put_u8(out, kClassNumber);
      const uint64_t u = j.get<uint64_t>();
      // nlohmann parses non-negative integers as unsigned, so an ordinary 5 arrives here. Up to
      // 2^63-1 the signed path keeps it exact; larger values have no int64 form and go through
      // double.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) append_sort_number(out, static_cast<int64_t>(u));
      else append_sort_number(out, static_cast<double>(u));
      return;
    }
    case T::number_float: {
      const double d = j.get<double>();
      if (std::isnan(d)) {
        put_u8(out, kClassNaN);
        return;
      }
      put_u8(out, kClassNumber);
      append_sort_number(out, d);
      return;
    }
    case T::string:
      put_u8(out, kClassString);
      put_escaped(out, j.get_ref<const std::string&>());
      return;
    case T::array:
      put_u8(out, kClassList);
      for (const auto& e : j) put_json_key(out, e);
      // The terminator stands where the class byte of another element would be, so [1] sorts
      // before [1,2].
      put_u8(out, 0x00);
      return;
    case T::object: put_map_key(out, j); return;
  }
}

// An entity object without an identity sorts as id 0 instead of failing.
int64_t entity_id_or_zero(const nlohmann::json& j) { return entity_json_identity(j).value_or(0); }

// Takes the payload without its tag byte. UTF-8 is checked before parsing so that bad bytes are
// reported as a Utf8 error, and nothing is appended until both checks have passed.
Status<Err> put_runtime_json_key(std::string& out, uint8_t t, std::string_view payload) {
  if (!is_valid_utf8(payload)) return make_err(utf8_err());
  auto parsed = parse_json_text(payload);
  if (!parsed.ok()) return make_err(json_err(std::move(parsed).error()));
  const nlohmann::json& j = *parsed;
  switch (t) {
    case tag::kMap:
      if (j.is_object()) put_map_key(out, j);
      else put_json_key(out, j);
      break;
    // Nodes are ordered by identity alone, whatever else the payload holds. The bytes equal those
    // of put_reference_key for the same id, so a full node and a reference to it tie.
    case tag::kNode:
      put_u8(out, kClassNode);
      append_sort_number(out, entity_id_or_zero(j));
      break;
    case tag::kRelationship:
      put_u8(out, kClassRelationship);
      append_sort_number(out, entity_id_or_zero(j));
      break;
    case tag::kPath:
      if (!j.is_array()) {
        put_json_key(out, j);
        break;
      }
      put_u8(out, kClassPath);
      for (const auto& e : j) {
        // An object with an identity is keyed as a node if it has labels and as a relationship if
        // it has a type. The labels test runs first, so an object with both counts as a node.
        // Anything else is keyed as an ordinary JSON value.
        if (e.is_object() && e.contains("labels") && e.contains("identity")) {
          put_u8(out, kClassNode);
          append_sort_number(out, entity_id_or_zero(e));
        } else if (e.is_object() && e.contains("type") && e.contains("identity")) {
          put_u8(out, kClassRelationship);
          append_sort_number(out, entity_id_or_zero(e));
        } else {
          put_json_key(out, e);
        }
      }
      put_u8(out, 0x00);
      break;
    default: put_json_key(out, j); break;
  }
  return Unit{};
}

// The id is the text up to the first colon, or the whole text without one: "42:x" gives 42. A
// payload that is not UTF-8, or whose id does not parse as a signed 64-bit decimal, falls back to
// its escaped bytes, so this step has no failure result.
void put_reference_key(std::string& out, uint8_t cls, std::span<const uint8_t> payload) {
  put_u8(out, cls);
  if (is_valid_utf8(payload)) {
    std::string_view t = as_text(payload);
    const size_t colon = t.find(':');
    if (colon != std::string_view::npos) t = t.substr(0, colon);
    auto id = parse_signed_decimal(t);
    if (id.ok()) {
      append_sort_number(out, *id);
      return;
    }
  }
  put_escaped(out, as_text(payload));
}

// C++ division rounds toward zero, so the quotient is lowered when there is a remainder and the
// signs differ. floor_div(-7, 3) goes from -2 to -3, and floor_mod(-7, 3) is then 2.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// The body is the GeoJSON text, so shapes of one kind compare as text and not coordinate by
// coordinate. If rendering fails, the two prefix bytes are already in the output.
Status<Err> put_shape_key(std::string& out, uint8_t sub, const SpatialShape& shape) {
  put_u8(out, kClassOther);
  put_u8(out, sub);
  std::string geojson;
  auto st = append_shape_geojson(geojson, shape);
  if (!st.ok()) return make_err(value_err(std::move(st).error()));
  put_escaped(out, geojson);
  return Unit{};
}

Status<Err> put_value_key(std::string& out, const PropertyValue& v);

// Must stay byte for byte in step with the array case of put_json_key, so that a stored list and
// the same scalars in a JSON list tie. Scalars are read straight from the cursor; other kinds go
// through put_value_key, which may come back here for a nested list.
Status<Err> put_list_key(std::string& out, const PropertyList& l) {
  put_u8(out, kClassList);
  ListCursor c = list_value_iter(l);
  while (auto e = list_value_next(c)) {
    switch (e->kind) {
      case ValueKind::Null: put_u8(out, kClassNull); break;
      case ValueKind::Bool:
        put_u8(out, kClassBool);
        put_u8(out, e->b ? 1 : 0);
        break;
      case ValueKind::Integer:
        put_u8(out, kClassNumber);
        append_sort_number(out, e->i);
        break;
      case ValueKind::Float:
        if (std::isnan(e->f)) {
          put_u8(out, kClassNaN);
        } else {
          put_u8(out, kClassNumber);
          append_sort_number(out, e->f);
        }
        break;
      case ValueKind::String:
        put_u8(out, kClassString);
        put_escaped(out, e->s);
        break;
      default: DALQ_TRY(put_value_key(out, *e->value)); break;
    }
  }
  put_u8(out, 0x00);
  return Unit{};
}

// Kinds under kClassOther write a second byte before their body, so a date is never compared with
// a time by value: the second byte has already decided.
Status<Err> put_value_key(std::string& out, const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Null: put_u8(out, kClassNull); return Unit{};
    case ValueKind::Bool:
      put_u8(out, kClassBool);
      put_u8(out, std::get<bool>(v.v) ? 1 : 0);
      return Unit{};
    case ValueKind::Integer:
      put_u8(out, kClassNumber);
      append_sort_number(out, std::get<int64_t>(v.v));
      return Unit{};
    case ValueKind::Float: {
      const double d = std::get<double>(v.v);
      if (std::isnan(d)) {
        put_u8(out, kClassNaN);
      } else {
        put_u8(out, kClassNumber);
        append_sort_number(out, d);
      }
      return Unit{};
    }
    case ValueKind::String:
      put_u8(out, kClassString);
      put_escaped(out, std::get<std::string>(v.v));
      return Unit{};
    case ValueKind::Date:
      put_u8(out, kClassOther);
      put_u8(out, tag::kDate);
      append_sort_number(out, epoch_day(std::get<DateValue>(v.v)));
      return Unit{};
    case ValueKind::LocalTime:
      put_u8(out, kClassOther);
      put_u8(out, tag::kLocalTime);
      append_sort_number(out, nanos_of_day(std::get<LocalTimeValue>(v.v)));
      return Unit{};
    case ValueKind::ZonedTime: {
      const auto& zt = std::get<ZonedTimeValue>(v.v);
      const int64_t local = nanos_of_day(zt.time);
      const int64_t offset = zt.offset.seconds_east;
      // Offsets reach ±25:59:59, so the UTC time of day can fall more than a
      // day away: take the non-negative remainder, as time comparison does.
      const int64_t utc = floor_mod(local - offset * 1'000'000'000, kNanosPerDay);
      put_u8(out, kClassOther);
      put_u8(out, tag::kZonedTime);
      // The UTC time of day decides first, and local time and offset only separate times that are
      // equal in UTC. 00:30 at +01:00 is 1,800 s - 3,600 s = -1,800 s, which wraps to 84,600 s, or
      // 23:30.
      append_sort_number(out, utc);
      append_sort_number(out, local);
      append_sort_number(out, offset);
      return Unit{};
    }
    case ValueKind::LocalDateTime: {
      const auto& ldt = std::get<LocalDateTimeValue>(v.v);
      put_u8(out, kClassOther);
      put_u8(out, tag::kLocalDateTime);
      append_sort_number(out, epoch_day(ldt.date));
      append_sort_number(out, nanos_of_day(ldt.time));
      return Unit{};
    }
    case ValueKind::ZonedDateTime: {
      const auto& zdt = std::get<ZonedDateTimeValue>(v.v);
      const int64_t local_day = epoch_day(zdt.datetime.date);
      const int64_t local_nanos = nanos_of_day(zdt.datetime.time);
      const int64_t offset = zdt.offset.seconds_east;
      // Local nanoseconds minus the offset, split with floor division by a day.
      const int64_t shifted = local_nanos - offset * 1'000'000'000;
      // Unlike a bare time, the borrowed day must be carried. 00:30 at +01:00 shifts to -1,800 s,
      // so floor_div gives -1 and the UTC value is 23:30 on the previous day.
      const int64_t utc_day = local_day + floor_div(shifted, kNanosPerDay);
      const int64_t utc_nanos = floor_mod(shifted, kNanosPerDay);
      put_u8(out, kClassOther);
      put_u8(out, tag::kZonedDateTime);
      append_sort_number(out, utc_day);
      append_sort_number(out, utc_nanos);
      append_sort_number(out, local_day);
      append_sort_number(out, local_nanos);
      append_sort_number(out, offset);
      // A missing zone id is written as an empty string, a lone 0x00, and so sorts before a named
      // zone at the same instant and offset.
      put_escaped(out, zdt.zone_id ? std::string_view(*zdt.zone_id) : std::string_view());
      return Unit{};
    }
    case ValueKind::Duration:
      put_u8(out, kClassOther);
      put_u8(out, tag::kDuration);
      // Durations are ordered by the bytes of their storage text, so two of them tie only when
      // those texts are identical.
      put_escaped(out, *temporal_storage_text(v));
      return Unit{};
    case ValueKind::Point:
      return put_shape_key(out, tag::kPoint, SpatialShape{std::get<PointValue>(v.v).position});
    case ValueKind::Geometry: return put_shape_key(out, tag::kGeometry, std::get<GeometryValue>(v.v).shape);
    case ValueKind::Geography: return put_shape_key(out, tag::kGeography, std::get<GeographyValue>(v.v).shape);
    case ValueKind::List: return put_list_key(out, std::get<PropertyList>(v.v));
    case ValueKind::Vector: {
      const auto& vec = std::get<VectorValue>(v.v);
      put_u8(out, kClassOther);
      put_u8(out, tag::kVector);
      // The length leads, so shorter vectors sort first and no terminator is needed.
      put_count(out, vector_value_len(vec));
      VectorCursor c = vector_value_iter(vec);
      while (auto x = vector_value_next(c)) {
        put_u8(out, kClassNumber);
        // Float coordinates are held in f and the rest in i. Both overloads give 1 and 1.0 the
        // same bytes, so the coordinate type does not affect the order.
        if (x->type == VectorCoordType::F32 || x->type == VectorCoordType::F64) append_sort_number(out, x->f);
        else append_sort_number(out, x->i);
      }
      return Unit{};
    }
    case ValueKind::Bytes: {
      const auto& b = std::get<BytesValue>(v.v).bytes;
      put_u8(out, kClassOther);
      put_u8(out, kSubBytes);
      put_escaped(out, as_text(b));
      return Unit{};
    }
  }
  return Unit{};
}

// Text is exact: one class byte, two bytes per input byte and the terminator. 12 covers a class
// byte plus the longest number (1 + 2 + 8 bytes). Blob keys do not follow the blob size closely,
// so their guess is held between 16 and 128, and the string grows if needed.
size_t initial_capacity(const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Text: return v.size * 2 + 2;
    case SqliteKind::Blob: {
      const size_t n = v.size * 2 + 2;
      return n < 16 ? 16 : (n > 128 ? 128 : n);
    }
    default: return 12;
  }
}

}  // namespace

void append_sort_number(std::string& out, int64_t v) {
  if (v == 0) {
    put_u8(out, 0x01);
    return;
  }
  const bool negative = v < 0;
  // Negating in unsigned arithmetic gives -2^63 its magnitude 2^63, which a signed negation could
  // not hold.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const int z = std::countl_zero(mag);
  // Shifting the top set bit to bit 63 lets mantissas compare from their leading digit. For 5, z
  // is 61, so e is 2. All 64 bits are kept, so large integers are not rounded as a conversion to
  // double would do.
  const uint64_t m = mag << z;
  const int e = 63 - z;
  put_magnitude(out, negative, static_cast<uint16_t>(e + 1074), m);
}

void append_sort_number(std::string& out, double v) {
  // Also true for -0.0, so both zeros and the integer 0 share one key.
  if (v == 0.0) {
    put_u8(out, 0x01);
    return;
  }
  // The largest finite exponent is stored as 1023 + 1074 = 2097, so ten 0xFF bytes lie above every
  // finite positive number, and zero bytes lie below every complemented negative one.
  if (std::isinf(v)) {
    if (v > 0) {
      put_u8(out, 0x02);
      out.append(10, '\xFF');
    } else {
      out.append(11, '\0');
    }
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t m;
  int e;
  // Subnormals have no implicit leading bit and are normalised here. The smallest has frac 1, so z
  // is 63 and e is -1074; adding 1074 stores it as 0, which is why that bias keeps the exponent
  // non-negative.
  if (biased == 0) {
    const int z = std::countl_zero(frac);
    m = frac << z;
    e = -z - 1011;
  } else {
    // Restores the implicit leading bit at bit 63 with the 52 fraction bits right below it, the
    // same alignment as for integers. 5.0 gives 0xA000000000000000 and e = 2, exactly like the
    // integer 5.
    m = (uint64_t{1} << 63) | (frac << 11);
    e = biased - 1023;
  }
  put_magnitude(out, negative, static_cast<uint16_t>(e + 1074), m);
}

std::string SortKeyError::to_string() const {
  switch (kind) {
    case Kind::Codec: return codec.to_string();
    case Kind::Value: return value.to_string();
    case Kind::Json:
    case Kind::Utf8: return message;
  }
  return message;
}

Status<SortKeyError> append_cypher_sort_key(std::string& out, const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: put_u8(out, kClassNull); return Unit{};
    case SqliteKind::Integer:
      put_u8(out, kClassNumber);
      append_sort_number(out, v.i);
      return Unit{};
    case SqliteKind::Real:
      if (std::isnan(v.f)) {
        put_u8(out, kClassNaN);
      } else {
        put_u8(out, kClassNumber);
        append_sort_number(out, v.f);
      }
      return Unit{};
    case SqliteKind::Text:
      put_u8(out, kClassString);
      put_escaped(out, v.view());
      return Unit{};
    case SqliteKind::Blob: break;
  }
  // Has to return before the tag byte is read. The key is 06 00.
  if (v.size == 0) {
    put_u8(out, kClassOther);
    put_u8(out, 0x00);
    return Unit{};
  }
  const uint8_t t = v.data[0];
  const std::span<const uint8_t> payload = v.span().subspan(1);
  // Query-time tags are handled before the property codec gets the blob, since they mark values
  // that are never stored.
  if (is_runtime_json_tag(t)) return put_runtime_json_key(out, t, as_text(payload));
  switch (t) {
    case tag::kNodeRef: put_reference_key(out, kClassNode, payload); return Unit{};
    case tag::kRelationshipRef: put_reference_key(out, kClassRelationship, payload); return Unit{};
    case tag::kPathRef: put_reference_key(out, kClassPath, payload); return Unit{};
    case tag::kNaN: put_u8(out, kClassNaN); return Unit{};
    default: break;
  }
  auto decoded = decode_property_blob(v.span());
  if (decoded.ok()) return put_value_key(out, *decoded);
  // Plain JSON text that ended up in a blob still orders as that JSON value.
  if (is_valid_utf8(v.span())) {
    auto parsed = parse_json_text(v.view());
    if (parsed.ok()) {
      put_json_key(out, *parsed);
      return Unit{};
    }
  }
  // When the JSON attempt fails too, the codec's error is the one reported.
  return make_err(codec_err(std::move(decoded).error()));
}

Result<std::string, SortKeyError> cypher_sort_key(const SqliteValueRef& v) {
  std::string out;
  out.reserve(initial_capacity(v));
  DALQ_TRY(append_cypher_sort_key(out, v));
  return out;
}

}  // namespace dalq
