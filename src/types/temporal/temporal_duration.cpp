/*
 * Reduces duration components to three independent totals: months, days and nanoseconds. They are
 * not carried into one another, as months and days have no fixed length. Fractional input first
 * cascades downwards into whole units, then takes the same path as whole input through
 * duration_from_components. The components are recorded beside the totals when they fit the span
 * limits.
 */
#include "types/temporal/temporal_duration.h"

#include <cmath>
#include <limits>

namespace dalq {
namespace {

ValueError verr(const char* m) { return ValueError::invalid_temporal(m); }
ValueError out_of_range() { return verr("duration field outside supported range"); }

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo127 = 170141183460469231731687303715884105728.0;

struct Split {
  int64_t whole;
  double frac;
};

// Truncates toward zero, so both parts keep the sign of x: -1.5 gives -1 and -0.5.
Result<Split, ValueError> split(double x) {
  if (!std::isfinite(x)) return make_err(verr("duration field must be finite"));
  const double w = std::trunc(x);
  if (std::fabs(w) > kTwo63) return make_err(out_of_range());
  // 2^63 itself saturates, as a float-to-integer cast does.
  const int64_t wi = w >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(w);
  return Split{wi, x - w};
}

// Span limits of a duration's recorded components: past them the components
// are not kept (they are informational only).
bool within_span_limits(const DurationSpan& s) {
  auto in = [](int64_t v, int64_t lim) { return v >= -lim && v <= lim; };
  return in(s.years, 19'998) && in(s.months, 239'976) && in(s.weeks, 1'043'497) &&
         in(s.days, 7'304'484) && in(s.hours, 175'307'616) && in(s.minutes, 10'518'456'960) &&
         in(s.seconds, 631'107'417'600) && in(s.milliseconds, 631'107'417'600'000) &&
         in(s.microseconds, 631'107'417'600'000'000) &&
         s.nanoseconds != std::numeric_limits<int64_t>::min();
}

struct TimeSplit {
  int64_t hours, minutes, seconds, nanos;
};

// Division truncates, so the parts all carry the sign of n: minus 90 minutes becomes -1 hour and
// -30 minutes. Only the hours can outgrow 64 bits; the remainder is under one hour.
Result<TimeSplit, ValueError> split_time(__int128 n) {
  const __int128 h = n / kNanosPerHour;
  if (h < std::numeric_limits<int64_t>::min() || h > std::numeric_limits<int64_t>::max())
    return make_err(out_of_range());
  const auto r = static_cast<int64_t>(n - h * kNanosPerHour);
  return TimeSplit{static_cast<int64_t>(h), r / kNanosPerMinute, (r % kNanosPerMinute) / kNanosPerSec,
                   r % kNanosPerSec};
}

}  // namespace

Result<DurationValue, ValueError> duration_from_components(int64_t years, int64_t months,
                                                           int64_t weeks, int64_t days,
                                                           int64_t hours, int64_t minutes,
                                                           int64_t seconds, int64_t milliseconds,
                                                           int64_t microseconds,
                                                           int64_t nanoseconds) {
  DurationValue v;
  int64_t ym = 0, wd = 0;
  if (__builtin_mul_overflow(years, int64_t{12}, &ym) || __builtin_add_overflow(ym, months, &v.months))
    return make_err(out_of_range());
  if (__builtin_mul_overflow(weeks, int64_t{7}, &wd) || __builtin_add_overflow(wd, days, &v.days))
    return make_err(out_of_range());
  v.time_nanos = __int128{hours} * kNanosPerHour + __int128{minutes} * kNanosPerMinute +
                 __int128{seconds} * kNanosPerSec + __int128{milliseconds} * 1'000'000 +
                 __int128{microseconds} * 1'000 + nanoseconds;
  DurationSpan s{years, months, weeks, days, hours, minutes, seconds, milliseconds, microseconds,
                 nanoseconds, false};
  // Past the limits inner stays unset, but the duration is still valid and its totals are
  // complete.
  if (within_span_limits(s)) v.inner = s;
  return v;
}

Result<__int128, ValueError> round_nanos(double x) {
  if (!std::isfinite(x)) return make_err(verr("duration field must be finite"));
  const double t = std::trunc(x);
  double r;
  const double tolerance = std::fmax(std::fabs(x), 1.0) * std::ldexp(1.0, -52) * 8;
  if (std::fabs(std::fabs(x - t) - 0.5) <= tolerance) {
    // An even whole part stays and an odd one moves away from zero: 2.5 gives 2, 3.5 gives 4 and
    // -3.5 gives -4.
    r = std::fmod(t, 2.0) == 0 ? t : t + (x < 0 ? -1.0 : 1.0);
  } else {
    r = std::round(x);
  }
  // Must precede the cast, which is undefined for a double outside the 128-bit range.
  if (std::fabs(r) >= kTwo127) return make_err(out_of_range());
  return static_cast<__int128>(r);
}

double i128_to_double(__int128 v) { return static_cast<double>(v); }

// Each fraction moves to the next smaller unit: 1.5 years become 1 year and 6 months, and half a
// month becomes 15.2184375 days, stored as 15 days, 5 hours, 14 minutes and 33 seconds. Hours are
// not carried up, so 36 hours stay 36 hours.
Result<DurationValue, ValueError> duration_from_float_components(
    double years, double months, double weeks, double days, double hours, double minutes,
    double seconds, double milliseconds, double microseconds, double nanoseconds) {
  const Split y = DALQ_TRY(split(years));
  const Split m = DALQ_TRY(split(y.frac * 12 + months));
  const Split d = DALQ_TRY(split(days + (m.frac * kDaysPerAverageMonth + weeks * 7)));
  double s = d.frac * 86'400'000'000'000.0;
  s += hours * 3'600'000'000'000.0;
  s += minutes * 60'000'000'000.0;
  s += seconds * 1'000'000'000.0;
  s += milliseconds * 1'000'000.0;
  s += microseconds * 1'000.0;
  const double n = nanoseconds + s;
  // Infinite or NaN time fields are caught here, as they survive the additions; the date fields
  // are checked in split.
  if (!std::isfinite(n)) return make_err(verr("duration field must be finite"));
  const __int128 N = DALQ_TRY(round_nanos(n));
  const TimeSplit t = DALQ_TRY(split_time(N));
  // Weeks are passed as 0 because they are already part of the days.
  return duration_from_components(y.whole, m.whole, 0, d.whole, t.hours, t.minutes, t.seconds, 0, 0,
                                  t.nanos);
}

// Leaves the totals as they are and rewrites the recorded components: -14 months are recorded as
// -1 year and -2 months.
Result<DurationValue, ValueError> normalize_duration(int64_t months, int64_t days, __int128 n) {
  const TimeSplit t = DALQ_TRY(split_time(n));
  return duration_from_components(months / 12, months % 12, 0, days, t.hours, t.minutes, t.seconds,
                                  0, 0, t.nanos);
}

// Keeps the span as given, without the limit test of duration_from_components. The month and day
// sums are plain 64-bit arithmetic, so the span's units must be small enough not to overflow.
DurationValue duration_from_span(const DurationSpan& s) {
  DurationValue v;
  v.inner = s;
  v.months = s.years * 12 + s.months;
  v.days = s.weeks * 7 + s.days;
  v.time_nanos = __int128{s.hours} * kNanosPerHour + __int128{s.minutes} * kNanosPerMinute +
                 __int128{s.seconds} * kNanosPerSec + __int128{s.milliseconds} * 1'000'000 +
                 __int128{s.microseconds} * 1'000 + s.nanoseconds;
  return v;
}

}  // namespace dalq
