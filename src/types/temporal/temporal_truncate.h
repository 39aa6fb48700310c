// Truncation of temporal values to the start of a unit, with optional field
// overrides (date.truncate(unit, input[, fields]) and its twins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"
#include "types/temporal/temporal_fold.h"

namespace dalq {

// 0..8 are date units, 8..13 time units ("day" is both).
enum class TruncateUnit : uint8_t {
  Millennium = 0,
  Century = 1,
  Decade = 2,
  Year = 3,
  WeekYear = 4,
  Quarter = 5,
  Month = 6,
  Week = 7,
  Day = 8,
  Hour = 9,
  Minute = 10,
  Second = 11,
  Millisecond = 12,
  Microsecond = 13,
};

// ASCII case-insensitive unit name ("weekYear", "DAY", ...); none when unknown.
std::optional<TruncateUnit> truncate_unit_from_name(std::string_view name);

// The zone a truncation input carries: none (local), a fixed offset, or a
// zone name with the offset the value had.
struct TruncateZone {
  int32_t offset = 0;
  std::optional<std::string> name;
};
struct TruncateTimeInput {
  std::optional<TruncateZone> zone;
  LocalTimeValue time;
};
struct TruncateDateTimeInput {
  std::optional<TruncateZone> zone;
  LocalDateTimeValue datetime;
};

// Errors are plain texts; constructor errors arrive displayed.
Result<DateValue, std::string> truncate_date(TruncateUnit unit, const DateValue& d);
Result<LocalTimeValue, std::string> truncate_time(TruncateUnit unit, const LocalTimeValue& t);
Result<LocalDateTimeValue, std::string> truncate_local_datetime(TruncateUnit unit, const LocalDateTimeValue& dt,
                                                                const TemporalFieldMap& overrides);
Result<DateValue, std::string> apply_date_overrides(const DateValue& d, const TemporalFieldMap& overrides);
Result<LocalTimeValue, std::string> apply_time_overrides(const LocalTimeValue& t, const TemporalFieldMap& overrides);
Result<TruncateTimeInput, std::string> truncate_time_input(const TemporalFieldValue& v);
Result<TruncateDateTimeInput, std::string> truncate_datetime_input(const TemporalFieldValue& v);
constexpr LocalTimeValue midnight() { return LocalTimeValue{}; }

// The whole truncation of one call: kind 0..4 (date, localtime, time,
// localdatetime, datetime), a non-null input and the override map.
Result<TemporalValue, std::string> temporal_truncate(int kind, TruncateUnit unit, const TemporalFieldValue& input,
                                                     const TemporalFieldMap& overrides);

}  // namespace dalq
