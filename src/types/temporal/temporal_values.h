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

// Days from 1970-01-01 of a proleptic Gregorian date (days-from-civil).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  const int64_t yy = m <= 2 ? y - 1 : y;
  const int64_t mm = m <= 2 ? m + 9 : m - 3;
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const int64_t yoe = yy - era * 400;
  const int64_t doy = (153 * mm + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t epoch_day(const DateValue& d) { return days_from_civil(d.year, d.month, d.day); }

constexpr int64_t kNanosPerDay = 86'400'000'000'000;

constexpr int64_t nanos_of_day(const LocalTimeValue& t) {
  return (int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + int64_t{t.second}) * 1'000'000'000 +
         int64_t{t.nanos};
}

}  // namespace dalq
