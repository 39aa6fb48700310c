// The six temporal kinds of the query language as plain value records.
// Construction with validation, text forms, arithmetic, components and
// truncation live beside this header in src/types/temporal/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dalq {

// Proleptic Gregorian calendar date: year -9999..=9999.
struct DateValue {
  int16_t year = 1970;
  int8_t month = 1;
  int8_t day = 1;
  friend bool operator==(const DateValue&, const DateValue&) = default;
};

// Wall-clock time without offset.
struct LocalTimeValue {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanos = 0;  // subsecond nanoseconds, 0..=999,999,999
  friend bool operator==(const LocalTimeValue&, const LocalTimeValue&) = default;
};

// Seconds east of UTC, -93,599..=93,599.
struct UtcOffsetValue {
  int32_t seconds_east = 0;
  friend bool operator==(const UtcOffsetValue&, const UtcOffsetValue&) = default;
};

struct ZonedTimeValue {
  LocalTimeValue time;
  UtcOffsetValue offset;
  friend bool operator==(const ZonedTimeValue&, const ZonedTimeValue&) = default;
};

struct LocalDateTimeValue {
  DateValue date;
  LocalTimeValue time;
  friend bool operator==(const LocalDateTimeValue&, const LocalDateTimeValue&) = default;
};

// An instant: the local date-time on the zone's clock, the offset in force for
// it, and the IANA zone name when the value belongs to a named zone.
struct ZonedDateTimeValue {
  LocalDateTimeValue datetime;
  UtcOffsetValue offset;
  std::optional<std::string> zone_id;
  friend bool operator==(const ZonedDateTimeValue&, const ZonedDateTimeValue&) = default;
};

// The components a duration was built from; carried for inspection only.
struct DurationSpan {
  int64_t years = 0, months = 0, weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0,
          milliseconds = 0, microseconds = 0, nanoseconds = 0;
  bool empty = true;
  friend bool operator==(const DurationSpan&, const DurationSpan&) = default;
};

// Three independent parts that never carry into one another.
struct DurationValue {
  DurationSpan inner;
  int64_t months = 0;
  int64_t days = 0;
  __int128 time_nanos = 0;
  // Equality of behaviour: `inner` has no effect on it.
  friend bool operator==(const DurationValue& a, const DurationValue& b) {
    return a.months == b.months && a.days == b.days && a.time_nanos == b.time_nanos;
  }
};

}  // namespace dalq
