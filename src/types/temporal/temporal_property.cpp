/*
 * Converts property values to temporal operation arguments and temporal results back to property
 * values, choosing by value kind and leaving the contents as they are.
 */
#include "types/temporal/temporal_property.h"

namespace dalq {

TemporalFieldValue ir_literal_value(const PropertyValue& v) {
  switch (v.kind()) {
    case ValueKind::Null: return TemporalNull{};
    case ValueKind::Integer: return std::get<int64_t>(v.v);
    case ValueKind::Float: return std::get<double>(v.v);
    case ValueKind::String: return std::get<std::string>(v.v);
    case ValueKind::Date: return std::get<DateValue>(v.v);
    case ValueKind::LocalTime: return std::get<LocalTimeValue>(v.v);
    case ValueKind::ZonedTime: return std::get<ZonedTimeValue>(v.v);
    case ValueKind::LocalDateTime: return std::get<LocalDateTimeValue>(v.v);
    case ValueKind::ZonedDateTime: return std::get<ZonedDateTimeValue>(v.v);
    case ValueKind::Duration: return std::get<DurationValue>(v.v);
    // Booleans, lists and other remaining kinds share one marker, so their contents cannot be
    // recovered from the result.
    default: return TemporalOther{};
  }
}

PropertyValue to_property_value(const TemporalValue& v) {
  return std::visit([](const auto& x) { return PropertyValue(x); }, v);
}

}  // namespace dalq
