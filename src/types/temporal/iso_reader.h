// Strict ISO-8601 readers for the common extended and basic forms of dates,
// times, date-times, zoned date-times and durations. The lenient readers of
// temporal_text.h offer text to these first and add the forms they lack.
// Each failure carries a plain message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"
#include "types/temporal/temporal_values.h"

namespace dalq::iso {

struct ReadError {
  std::string message;
  // The text had the whole shape of a date whose year, month or day is out
  // of range (2023-02-29): the caller names it an invalid calendar date.
  bool invalid_calendar_date = false;
};

// YYYY-MM-DD, YYYYMMDD, or a signed six-digit year (+002015-07-21).
Result<DateValue, ReadError> read_date(std::string_view text);
// [T]HH[:MM[:SS[.fraction]]] or [T]HH[MM[SS[.fraction]]]; a numeric offset
// after the time is accepted and ignored, "Z" is refused.
Result<LocalTimeValue, ReadError> read_time(std::string_view text);
// A date, optionally followed by T (or a space) and a time; a numeric offset
// is accepted and ignored, "Z" is refused.
Result<LocalDateTimeValue, ReadError> read_datetime(std::string_view text);
// [+-]P[nY][nM][nW][nD][T[nH][nM][nS]], case-insensitive; only the smallest
// time unit may have a fraction. Units carry the sign.
Result<DurationSpan, ReadError> read_duration(std::string_view text);
// A numeric offset (±HH, ±HHMM, ±HH:MM, ±HHMMSS, ±HH:MM:SS) or Z/z, in seconds.
Result<int32_t, ReadError> read_offset(std::string_view text);

}  // namespace dalq::iso
