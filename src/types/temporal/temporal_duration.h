// Building durations from components (whole and fractional) and their
// normal form.
#pragma once

#include <cstdint>

#include "types/result.h"
#include "types/temporal/temporal_values.h"
#include "types/value_errors.h"

namespace dalq {

constexpr int64_t kNanosPerHour = 3'600'000'000'000;
constexpr int64_t kNanosPerMinute = 60'000'000'000;
constexpr int64_t kNanosPerSec = 1'000'000'000;
// Average month length used when a fraction of a month becomes days.
constexpr double kDaysPerAverageMonth = 30.436875;

Result<DurationValue, ValueError> duration_from_components(int64_t years, int64_t months,
                                                           int64_t weeks, int64_t days,
                                                           int64_t hours, int64_t minutes,
                                                           int64_t seconds, int64_t milliseconds,
                                                           int64_t microseconds,
                                                           int64_t nanoseconds);
Result<DurationValue, ValueError> duration_from_float_components(
    double years, double months, double weeks, double days, double hours, double minutes,
    double seconds, double milliseconds, double microseconds, double nanoseconds);
Result<DurationValue, ValueError> normalize_duration(int64_t months, int64_t days, __int128 time_nanos);
// A span read by the ISO duration reader; its units already carry its sign.
DurationValue duration_from_span(const DurationSpan& span);

// Rounds to the nearest integer, ties (within a few ulps) to even.
Result<__int128, ValueError> round_nanos(double x);
// Nearest double of a 128-bit integer.
double i128_to_double(__int128 v);

}  // namespace dalq
