// Validating constructors of the temporal records, the calendar functions
// they share (ISO weeks, quarters, ordinal days) and instants.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/result.h"
#include "types/temporal/temporal_values.h"
#include "types/value_errors.h"

namespace dalq {

// Epoch seconds of the first and last instant a datetime may name
// (-9999-01-02T01:59:59Z and 9999-12-30T22:00:00Z).
constexpr int64_t kMinInstantSeconds = -377'705'023'201;
constexpr int64_t kMaxInstantSeconds = 253'402'207'200;

// A point on the UTC time line: floored epoch seconds plus 0..1e9 nanoseconds.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const Instant&, const Instant&) = default;
};

struct CivilDate {
  int64_t year = 1970;
  int64_t month = 1;
  int64_t day = 1;
};

// Inverse of days_from_civil; valid for any |z| below ~2^60.
CivilDate civil_from_days(int64_t z);

// Floored division and non-negative remainder.
constexpr int64_t div_floor(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t mod_floor(int64_t a, int64_t b) { return a - div_floor(a, b) * b; }
constexpr __int128 div_floor128(__int128 a, __int128 b) {
  __int128 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr __int128 mod_floor128(__int128 a, __int128 b) { return a - div_floor128(a, b) * b; }

bool is_leap_year(int64_t y);
int days_in_month(int64_t y, int64_t m);

// --- constructors -----------------------------------------------------------
Result<DateValue, ValueError> check_calendar_date(int32_t year, uint8_t month, uint8_t day);
Result<DateValue, ValueError> date_from_calendar_fields(int32_t year, std::optional<uint8_t> month,
                                                       std::optional<uint8_t> day);
Result<DateValue, ValueError> first_day_of_month(int32_t year, uint8_t month);
Result<DateValue, ValueError> date_from_epoch_day(int64_t epoch_day);
Result<DateValue, ValueError> date_from_quarter(int32_t year, uint8_t quarter,
                                               std::optional<uint16_t> day_of_quarter);
Result<DateValue, ValueError> date_from_iso_week(int32_t week_year, uint8_t week,
                                                std::optional<uint8_t> day_of_week);
Result<DateValue, ValueError> date_from_ordinal(int32_t year, uint16_t ordinal);
Result<LocalTimeValue, ValueError> time_from_hms(uint8_t hour, uint8_t minute, uint8_t second,
                                                 uint32_t nanos);
Result<LocalTimeValue, ValueError> time_from_nanos_of_day(uint64_t nanos);
Result<LocalDateTimeValue, ValueError> local_datetime_from_fields(int32_t year, uint8_t month,
                                                                  uint8_t day, uint8_t hour,
                                                                  uint8_t minute, uint8_t second,
                                                                  uint32_t nanos);
Result<LocalDateTimeValue, ValueError> local_datetime_from_parts(const DateValue& d,
                                                                 const LocalTimeValue& t);
Result<UtcOffsetValue, ValueError> utc_offset_from_seconds(int32_t seconds);
Result<ZonedDateTimeValue, ValueError> datetime_from_epoch_seconds(int64_t seconds, int32_t nanos);
Result<ZonedDateTimeValue, ValueError> datetime_from_epoch_millis(int64_t millis);
Result<Instant, ValueError> datetime_from_utc_day_nanos(int64_t day, uint64_t nanos);

// Instant range check and conversion of an instant to its UTC datetime.
Result<Instant, ValueError> instant_from_seconds(int64_t seconds, uint32_t nanos);
ZonedDateTimeValue utc_datetime_of(const Instant& i);
// The local date-time of an instant read at an offset (the instant range keeps
// it inside the calendar range for every valid offset but the extremes).
Result<LocalDateTimeValue, ValueError> local_datetime_of(const Instant& i, int32_t offset_seconds);

// --- date functions ------------------------------------------------------------
int iso_day_of_week(const DateValue& d);
Result<int64_t, ValueError> week1_monday(int64_t year);
Result<int32_t, ValueError> iso_week_year(const DateValue& d);
Result<int32_t, ValueError> iso_week(const DateValue& d);
int day_of_quarter(const DateValue& d);
int ordinal_day(const DateValue& d);

// Instant-of-day of a time at its offset, in 0..one day.
int64_t utc_nanos_of_day(const ZonedTimeValue& t);
// (epoch day, nanoseconds of day) of a local date-time and of a datetime's instant.
struct DayNanos {
  int64_t day = 0;
  int64_t nanos = 0;
  friend bool operator==(const DayNanos&, const DayNanos&) = default;
};
DayNanos local_day_nanos(const LocalDateTimeValue& v);
DayNanos utc_day_nanos(const ZonedDateTimeValue& v);

// --- numeric field readers of the text forms -------------------------------
bool is_all_digits(std::string_view s);
Result<uint8_t, PropertyCodecError> parse_unsigned_8(std::string_view s, std::string_view message);
Result<int32_t, PropertyCodecError> parse_year_digits(std::string_view s, std::string_view message);
Result<uint16_t, PropertyCodecError> parse_ordinal_day(std::string_view s);
Result<double, PropertyCodecError> parse_decimal_float(std::string_view s, std::string_view message);
std::optional<size_t> find_offset_start(std::string_view s, bool after_t);

}  // namespace dalq
