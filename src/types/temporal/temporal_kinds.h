// Sum types over the temporal records, used where an operation accepts any
// temporal kind (arithmetic, components, constructors) without depending on
// the full property value type: callers map their own values onto these.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "types/temporal/temporal_values.h"

namespace dalq {

// One of the six temporal kinds, in the order the query language lists them.
using TemporalValue = std::variant<DateValue, LocalTimeValue, ZonedTimeValue, LocalDateTimeValue,
                                   ZonedDateTimeValue, DurationValue>;

struct TemporalNull {
  friend bool operator==(TemporalNull, TemporalNull) { return true; }
};
// Any value that is none of the kinds below (booleans, lists, spatial, ...).
struct TemporalOther {
  friend bool operator==(TemporalOther, TemporalOther) { return true; }
};

// An argument of a temporal operation: the value of a map field, an operand
// of arithmetic or the input of a constructor. The alternatives 0..9 follow
// the field-value kind numbering (null, other, integer, float, string, date,
// localtime, time, localdatetime, datetime); durations come last and count
// as "other" wherever a field is read.
using TemporalFieldValue =
    std::variant<TemporalNull, TemporalOther, int64_t, double, std::string, DateValue,
                 LocalTimeValue, ZonedTimeValue, LocalDateTimeValue, ZonedDateTimeValue,
                 DurationValue>;

// The field-value kind number (0..9) of an argument.
inline int temporal_field_kind(const TemporalFieldValue& v) {
  const size_t i = v.index();
  return i == 10 ? 1 : static_cast<int>(i);
}

inline TemporalFieldValue to_field_value(const TemporalValue& v) {
  return std::visit([](const auto& x) { return TemporalFieldValue(x); }, v);
}

}  // namespace dalq
