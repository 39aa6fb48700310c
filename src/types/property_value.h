// PropertyValue: the value model of stored properties, with typed lists,
// vectors and the allocation-free walking interface (element and coordinate
// views) that rendering, sort keys and the SQL functions use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/result.h"
#include "types/spatial.h"
#include "types/temporal/temporal_values.h"
#include "types/value_errors.h"

namespace dalq {

// Kind index of a PropertyValue; also the variant index.
enum class ValueKind : uint8_t {
  Null = 0,
  Bool,
  Integer,
  Float,
  String,
  Date,
  LocalTime,
  ZonedTime,
  LocalDateTime,
  ZonedDateTime,
  Duration,
  Point,
  Geometry,
  Geography,
  List,
  Vector,
  Bytes,
};

struct PropertyValue;

struct PropertyList {
  enum class Kind : uint8_t { Generic, String, Bool, Int64, Float64 };
  // Absent typed slots are empty optionals; a Generic list holds Null values.
  using Storage = std::variant<std::vector<PropertyValue>, std::vector<std::optional<std::string>>,
                               std::vector<std::optional<bool>>, std::vector<std::optional<int64_t>>,
                               std::vector<std::optional<double>>>;
  Storage slots;

  Kind kind() const { return static_cast<Kind>(slots.index()); }
  bool operator==(const PropertyList& o) const;
};

enum class VectorCoordType : uint8_t { I8 = 0x01, I16 = 0x02, I32 = 0x03, I64 = 0x04, F32 = 0x11, F64 = 0x12 };

struct VectorValue {
  using Storage = std::variant<std::vector<int8_t>, std::vector<int16_t>, std::vector<int32_t>,
                               std::vector<int64_t>, std::vector<float>, std::vector<double>>;
  VectorCoordType coord_type = VectorCoordType::F32;
  Storage values = std::vector<float>{};
  friend bool operator==(const VectorValue&, const VectorValue&) = default;
};

struct BytesValue {
  std::vector<uint8_t> bytes;
  friend bool operator==(const BytesValue&, const BytesValue&) = default;
};

struct PropertyValue {
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, DateValue, LocalTimeValue,
                               ZonedTimeValue, LocalDateTimeValue, ZonedDateTimeValue, DurationValue, PointValue,
                               GeometryValue, GeographyValue, PropertyList, VectorValue, BytesValue>;
  Variant v;

  PropertyValue() = default;
  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                          !std::is_same_v<std::decay_t<T>, PropertyValue>,
                                      int> = 0>
  PropertyValue(T&& x) : v(std::forward<T>(x)) {}
  // Literals that would otherwise pick the wrong alternative.
  PropertyValue(int x) : v(int64_t{x}) {}
  PropertyValue(const char* s) : v(std::string(s)) {}

  ValueKind kind() const { return static_cast<ValueKind>(v.index()); }
  bool operator==(const PropertyValue& o) const { return v == o.v; }
};

inline bool PropertyList::operator==(const PropertyList& o) const { return slots == o.slots; }

// The variant order is the kind order; code switches on kind() and gets by index.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ValueKind::String), PropertyValue::Variant>,
                             std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ValueKind::Duration), PropertyValue::Variant>,
                             DurationValue>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ValueKind::List), PropertyValue::Variant>,
                             PropertyList>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ValueKind::Bytes), PropertyValue::Variant>,
                             BytesValue>);

// Borrowed view of one value or list slot: the kind index and its payload.
struct ElementView {
  ValueKind kind = ValueKind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0.0;
  std::string_view s;                  // String
  const PropertyValue* value = nullptr;  // every kind taken from a PropertyValue
  const PropertyList* list = nullptr;    // List
};

ElementView property_value_view(const PropertyValue& v);

struct ListCursor {
  const PropertyList* list = nullptr;
  size_t pos = 0;
  size_t end = 0;
};

size_t list_value_len(const PropertyList& l);
ListCursor list_value_iter(const PropertyList& l);
std::optional<ElementView> list_value_next(ListCursor& c);

// A coordinate in its own width: integers in `i`, floats in `f` (F32 widened).
struct CoordView {
  VectorCoordType type = VectorCoordType::F32;
  int64_t i = 0;
  double f = 0.0;
};

struct VectorCursor {
  const VectorValue* vec = nullptr;
  size_t pos = 0;
  size_t end = 0;
};

size_t vector_value_len(const VectorValue& v);
VectorCursor vector_value_iter(const VectorValue& v);
std::optional<CoordView> vector_value_next(VectorCursor& c);

// Coordinate width in bytes (1, 2, 4, 8, 4, 8).
size_t vector_coord_width(VectorCoordType t);
Result<VectorCoordType, PropertyCodecError> vector_coord_type_from_byte(uint8_t b);

}  // namespace dalq
