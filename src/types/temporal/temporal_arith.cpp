/*
 * Adds, subtracts and scales durations, and measures the duration between two temporal values. The
 * operator entry points at variant level pick a typed function by the kinds of their operands. An
 * empty result means the operands do not suit the operator, while a held error means they suit it
 * but the calculation failed. Measuring goes another way: values become TemporalOperands, each is
 * placed on a common nanosecond line with the date or zone it lacks borrowed from the other, and
 * the difference is split into months, days and time. Intermediate sums use 128 bits or checked
 * builtins, so overflow becomes an error.
 */
#include "types/temporal/temporal_arith.h"

#include <cmath>
#include <limits>

#include "types/temporal/temporal_calendar.h"
#include "types/temporal/temporal_zone.h"

namespace dalq {
namespace {

ValueError verr(const char* m) { return ValueError::invalid_temporal(m); }
ValueError out_of_range() { return verr("duration field outside supported range"); }

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
// The one 128-bit value whose negation does not fit, which the negating helpers must test for
// first.
constexpr __int128 kI128Min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);

bool fits_i64(__int128 v) { return v >= kI64Min && v <= kI64Max; }

// Month step on a civil date with a 64-bit year; none when the year leaves 64 bits.
std::optional<CivilDate> civil_add_months(int64_t y, int64_t m, int64_t d, int64_t n) {
  // Counts months from January of year 0 in 128 bits, since twelve times a 64-bit year can
  // overflow. Floor division keeps the month in 1..12 when stepping back: January 2023 less one
  // month is 24275, which gives year 2022, remainder 11, so December.
  const __int128 total = __int128{y} * 12 + (m - 1) + n;
  const __int128 y2 = div_floor128(total, 12);
  if (!fits_i64(y2)) return std::nullopt;
  const auto m2 = static_cast<int64_t>(mod_floor128(total, 12)) + 1;
  const int64_t dim = days_in_month(static_cast<int64_t>(y2), m2);
  // The day is cut to the length of the new month, so January 31 plus one month is the last day of
  // February.
  return CivilDate{static_cast<int64_t>(y2), m2, d < dim ? d : dim};
}

Result<DurationValue, ValueError> negated(const DurationValue& d) {
  // The lowest value of each field has no positive counterpart, so it is refused before the minus
  // signs below could overflow.
  if (d.months == kI64Min || d.days == kI64Min) return make_err(out_of_range());
  if (d.time_nanos == kI128Min) return make_err(verr("duration arithmetic overflow"));
  DurationValue r = d;
  r.months = -d.months;
  r.days = -d.days;
  r.time_nanos = -d.time_nanos;
  return r;
}

// Leaves months and days at their defaults. A time ignores them anyway, and an extreme month count
// must not make a subtraction from a time fail.
Result<DurationValue, ValueError> negated_time(const DurationValue& d) {
  if (d.time_nanos == kI128Min) return make_err(verr("duration arithmetic overflow"));
  DurationValue r;
  r.time_nanos = -d.time_nanos;
  return r;
}

// Wraps round midnight and drops whole days: 23:00 plus two hours is 01:00, and 01:00 less two
// hours is 23:00. The floor modulus keeps the result non-negative, which the unsigned cast needs.
Result<LocalTimeValue, ValueError> shift_time(const LocalTimeValue& t, __int128 nanos) {
  __int128 n = 0;
  if (__builtin_add_overflow(static_cast<__int128>(nanos_of_day(t)), nanos, &n))
    return make_err(verr("time duration arithmetic overflow"));
  return time_from_nanos_of_day(static_cast<uint64_t>(mod_floor128(n, kNanosPerDay)));
}

template <class T>
TemporalArithResult wrap(Result<T, ValueError> r) {
  // An error is returned inside a filled result, so callers can tell it from the nullopt that
  // means the operand kinds do not match.
  if (!r) return Result<TemporalValue, ValueError>(make_err(std::move(r).error()));
  return Result<TemporalValue, ValueError>(TemporalValue(std::move(r).value()));
}

// Adds a duration to any of the six kinds; nullopt when x is not temporal.
TemporalArithResult add_to(const TemporalFieldValue& x, const DurationValue& d) {
  // The case numbers are positions in the TemporalFieldValue variant. Reordering its alternatives
  // would make std::get throw here and in the other switches on index().
  switch (x.index()) {
    case 5: return wrap(date_plus_duration(std::get<DateValue>(x), d));
    case 6: return wrap(local_time_plus_duration(std::get<LocalTimeValue>(x), d));
    case 7: {
      // The clock time moves and the offset stays as it was.
      const auto& t = std::get<ZonedTimeValue>(x);
      auto moved = local_time_plus_duration(t.time, d);
      if (!moved) return wrap(Result<ZonedTimeValue, ValueError>(make_err(std::move(moved).error())));
      return wrap(Result<ZonedTimeValue, ValueError>(ZonedTimeValue{*moved, t.offset}));
    }
    case 8: return wrap(local_datetime_plus_duration(std::get<LocalDateTimeValue>(x), d));
    case 9: return wrap(datetime_plus_duration(std::get<ZonedDateTimeValue>(x), d));
    case 10: return wrap(duration_plus_duration(std::get<DurationValue>(x), d));
    default: return std::nullopt;
  }
}

// Integers above 2^53 in magnitude may be rounded here, because scaling is done in double.
std::optional<double> number_of(const TemporalFieldValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&v)) return *f;
  return std::nullopt;
}

}  // namespace

Result<DateValue, ValueError> add_months(const DateValue& d, int64_t months) {
  auto c = civil_add_months(d.year, d.month, d.day, months);
  // The range test has to come before the narrowing cast to a 32-bit year, which would otherwise
  // silently give another year.
  if (!c || c->year < std::numeric_limits<int32_t>::min() || c->year > std::numeric_limits<int32_t>::max())
    return make_err(out_of_range());
  return check_calendar_date(static_cast<int32_t>(c->year), static_cast<uint8_t>(c->month),
                             static_cast<uint8_t>(c->day));
}

Result<DateValue, ValueError> date_plus_duration(const DateValue& d, const DurationValue& dur) {
  // Months go first, and the day is cut to the month's length before days are added: 2023-01-31
  // plus one month and one day passes through February 28 to March 1.
  const DateValue moved = DALQ_TRY(add_months(d, dur.months));
  // Only whole days of the time part count, truncated toward zero.
  const __int128 q = dur.time_nanos / kNanosPerDay;
  // Time beyond whole days is lost in either direction: 36 hours adds one day and -36 hours takes
  // one away.
  if (!fits_i64(q)) return make_err(out_of_range());
  int64_t days = 0, day = 0;
  if (__builtin_add_overflow(dur.days, static_cast<int64_t>(q), &days))
    return make_err(verr("date duration arithmetic overflow"));
  if (__builtin_add_overflow(epoch_day(moved), days, &day)) return make_err(out_of_range());
  return date_from_epoch_day(day);
}

// Months and days of the duration have no effect on a time; only its nanoseconds count.
Result<LocalTimeValue, ValueError> local_time_plus_duration(const LocalTimeValue& t, const DurationValue& dur) {
  return shift_time(t, dur.time_nanos);
}

Result<LocalDateTimeValue, ValueError> local_datetime_plus_duration(const LocalDateTimeValue& v,
                                                                    const DurationValue& dur) {
  const DateValue moved = DALQ_TRY(add_months(v.date, dur.months));
  __int128 n = 0;
  if (__builtin_add_overflow(static_cast<__int128>(nanos_of_day(v.time)), dur.time_nanos, &n))
    return make_err(verr("datetime duration arithmetic overflow"));
  // Floor division, unlike the truncation for plain dates, because the remainder must be a valid
  // time of day. 01:00 less two hours gives q = -1 and r = 23 hours, the evening before.
  const __int128 q = div_floor128(n, kNanosPerDay);
  const __int128 r = n - q * kNanosPerDay;
  const __int128 day = __int128{epoch_day(moved)} + dur.days + q;
  // q is tested on its own too, so a huge time part is refused even if an opposite day count would
  // bring the sum back into range.
  if (!fits_i64(q) || !fits_i64(day)) return make_err(out_of_range());
  const DateValue date = DALQ_TRY(date_from_epoch_day(static_cast<int64_t>(day)));
  const LocalTimeValue time = DALQ_TRY(time_from_nanos_of_day(static_cast<uint64_t>(r)));
  return local_datetime_from_parts(date, time);
}

Result<ZonedDateTimeValue, ValueError> datetime_plus_duration(const ZonedDateTimeValue& v,
                                                              const DurationValue& dur) {
  // With a fixed offset the local fields can be moved and the offset kept; a named zone could need
  // a different offset at the new date, so it is refused.
  if (v.zone_id) return make_err(verr("named-zone datetime duration arithmetic is not implemented"));
  const LocalDateTimeValue moved = DALQ_TRY(local_datetime_plus_duration(v.datetime, dur));
  return ZonedDateTimeValue{moved, v.offset, std::nullopt};
}

Result<DurationValue, ValueError> duration_plus_duration(const DurationValue& a, const DurationValue& b) {
  int64_t months = 0, days = 0;
  __int128 n = 0;
  // Fields are added separately, with no conversion between months and days, and the sums then go
  // through normalize_duration.
  if (__builtin_add_overflow(a.months, b.months, &months) || __builtin_add_overflow(a.days, b.days, &days))
    return make_err(out_of_range());
  if (__builtin_add_overflow(a.time_nanos, b.time_nanos, &n)) return make_err(verr("duration arithmetic overflow"));
  return normalize_duration(months, days, n);
}

// Subtracts field by field instead of adding a negated b, so a lowest-value field in b can still
// work: -1 less the lowest 64-bit value is exactly the highest one.
Result<DurationValue, ValueError> duration_minus_duration(const DurationValue& a, const DurationValue& b) {
  int64_t months = 0, days = 0;
  __int128 n = 0;
  if (__builtin_sub_overflow(a.months, b.months, &months) || __builtin_sub_overflow(a.days, b.days, &days))
    return make_err(out_of_range());
  if (__builtin_sub_overflow(a.time_nanos, b.time_nanos, &n)) return make_err(verr("duration arithmetic overflow"));
  return normalize_duration(months, days, n);
}

// Fractions cascade downwards: a part month becomes days through kDaysPerAverageMonth, and a part
// day becomes nanoseconds. One day times 1.5 is one day plus 0.5 * 86'400'000'000'000 nanoseconds,
// or 12 hours.
Result<DurationValue, ValueError> duration_times(const DurationValue& d, double f) {
  if (!std::isfinite(f)) return make_err(verr("duration arithmetic factor must be finite"));
  auto split = [](double x) -> Result<std::pair<int64_t, double>, ValueError> {
    if (!std::isfinite(x)) return make_err(verr("duration field must be finite"));
    const double w = std::trunc(x);
    // The highest 64-bit integer has no exact double and rounds to 2^63. A value of exactly 2^63
    // is therefore held at the maximum, as casting it would be undefined, and anything larger is
    // refused.
    if (std::fabs(w) > 9223372036854775808.0) return make_err(out_of_range());
    const int64_t wi = w >= 9223372036854775808.0 ? kI64Max : static_cast<int64_t>(w);
    return std::pair<int64_t, double>{wi, x - w};
  };
  const auto m = DALQ_TRY(split(f * static_cast<double>(d.months)));
  const auto dd = DALQ_TRY(split(m.second * kDaysPerAverageMonth + f * static_cast<double>(d.days)));
  const double n = dd.second * 86'400'000'000'000.0 + f * i128_to_double(d.time_nanos);
  if (!std::isfinite(n)) return make_err(verr("duration field must be finite"));
  const __int128 N = DALQ_TRY(round_nanos(n));
  return normalize_duration(m.first, dd.first, N);
}

Result<DurationValue, ValueError> duration_divided_by(const DurationValue& d, double divisor) {
  if (divisor == 0) return make_err(verr("duration division by zero"));
  // A NaN divisor, or one so small that its reciprocal is infinite, is caught by the finite check
  // in duration_times.
  return duration_times(d, 1.0 / divisor);
}

TemporalArithResult temporal_plus_duration(const TemporalFieldValue& a, const TemporalFieldValue& b) {
  // Addition works in either order. With two durations this first branch takes them, and add_to
  // sums them.
  if (const auto* d = std::get_if<DurationValue>(&b)) return add_to(a, *d);
  if (const auto* d = std::get_if<DurationValue>(&a)) return add_to(b, *d);
  return std::nullopt;
}

TemporalArithResult temporal_minus_duration(const TemporalFieldValue& a, const TemporalFieldValue& b) {
  // Subtraction has no mirrored form: the duration must be on the right.
  const auto* d = std::get_if<DurationValue>(&b);
  if (!d) return std::nullopt;
  switch (a.index()) {
    case 10: return wrap(duration_minus_duration(std::get<DurationValue>(a), *d));
    case 6:
    case 7: {
      // Only the time part takes part for times, so only it is negated.
      auto neg = negated_time(*d);
      if (!neg) return wrap(Result<DurationValue, ValueError>(make_err(std::move(neg).error())));
      return add_to(a, *neg);
    }
    case 5:
    case 8:
    case 9: {
      // Months are again applied before days, so subtracting does not always undo adding:
      // 2023-03-31 less one month is February 28, and adding the month back gives March 28.
      auto neg = negated(*d);
      if (!neg) return wrap(Result<DurationValue, ValueError>(make_err(std::move(neg).error())));
      return add_to(a, *neg);
    }
    default: return std::nullopt;
  }
}

TemporalArithResult duration_multiply(const TemporalFieldValue& a, const TemporalFieldValue& b) {
  // Two durations fall through both tests, as number_of finds no number in either, and end as
  // nullopt.
  if (const auto* d = std::get_if<DurationValue>(&a))
    if (auto f = number_of(b)) return wrap(duration_times(*d, *f));
  if (const auto* d = std::get_if<DurationValue>(&b))
    if (auto f = number_of(a)) return wrap(duration_times(*d, *f));
  return std::nullopt;
}

TemporalArithResult duration_divide(const TemporalFieldValue& a, const TemporalFieldValue& b) {
  // Only a duration on the left can be divided; a number over a duration gives nullopt.
  if (const auto* d = std::get_if<DurationValue>(&a))
    if (auto f = number_of(b)) return wrap(duration_divided_by(*d, *f));
  return std::nullopt;
}

// --- duration between ------------------------------------------------------------

Result<TemporalOperand, std::string> temporal_operand_from_value(const TemporalFieldValue& v) {
  // Only the parts the value really has are filled in. operand_instant_nanos relies on this to see
  // which date or zone must come from the other operand.
  TemporalOperand o;
  auto set_date = [&](const DateValue& d) {
    o.year = d.year;
    o.month = static_cast<uint8_t>(d.month);
    o.day = static_cast<uint8_t>(d.day);
  };
  switch (v.index()) {
    case 5:
      o.kind = TemporalOperand::Kind::Date;
      set_date(std::get<DateValue>(v));
      return o;
    case 6:
      o.kind = TemporalOperand::Kind::LocalTime;
      o.nanos_of_day = nanos_of_day(std::get<LocalTimeValue>(v));
      return o;
    case 7: {
      const auto& t = std::get<ZonedTimeValue>(v);
      o.kind = TemporalOperand::Kind::Time;
      o.nanos_of_day = nanos_of_day(t.time);
      o.zone = OperandZone{t.offset.seconds_east, std::nullopt};
      return o;
    }
    case 8: {
      const auto& l = std::get<LocalDateTimeValue>(v);
      o.kind = TemporalOperand::Kind::LocalDateTime;
      set_date(l.date);
      o.nanos_of_day = nanos_of_day(l.time);
      return o;
    }
    case 9: {
      const auto& z = std::get<ZonedDateTimeValue>(v);
      o.kind = TemporalOperand::Kind::DateTime;
      set_date(z.datetime.date);
      o.nanos_of_day = nanos_of_day(z.datetime.time);
      // The zone name travels with the offset so that the offset can be worked out again if the
      // operand is moved to another date.
      o.zone = OperandZone{z.offset.seconds_east, z.zone_id};
      return o;
    }
    default: return make_err(std::string("duration between arguments must be temporal values"));
  }
}

namespace {

// days_from_civil in 128 bits: operand years may use all of 64 bits.
__int128 days_from_civil_wide(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end. For 1970-01-01, yy is 1969,
  // mm 10, era 4 and yoe 369; doy is 306 and doe 135080, and 584388 + 135080 - 719468 is day 0.
  const __int128 yy = m <= 2 ? __int128{y} - 1 : __int128{y};
  const int64_t mm = m <= 2 ? m + 9 : m - 3;
  const __int128 era = div_floor128(yy, 400);
  const __int128 yoe = yy - era * 400;
  const __int128 doy = (153 * mm + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Instant in nanoseconds of `a`, completed from `other` where it lacks a
// date or a zone.
Result<__int128, std::string> operand_instant_nanos(const TemporalOperand& a, const TemporalOperand& other) {
  // If neither side has a date, both fall on this same day and only their times differ.
  int64_t y = 1970, m = 1, d = 1;
  if (a.has_date()) {
    y = a.year, m = a.month, d = a.day;
  } else if (other.has_date()) {
    y = other.year, m = other.month, d = other.day;
  }
  const OperandZone* zone = a.zone ? &*a.zone : nullptr;
  const bool local = a.kind == TemporalOperand::Kind::Date || a.kind == TemporalOperand::Kind::LocalTime ||
                     a.kind == TemporalOperand::Kind::LocalDateTime;
  // A local operand is read in the other side's zone, so the two clocks are compared in one place.
  // A zoned operand keeps its own.
  if (!zone && local && other.zone) zone = &*other.zone;
  int64_t offset = 0;
  if (zone) {
    offset = zone->offset_seconds;
    // The stored offset may not hold for this date, as the zone can be borrowed or the operand
    // moved by months, so a named zone is resolved afresh. Years outside 32 bits cannot be passed
    // to that lookup and use the stored offset.
    if (zone->name && y >= std::numeric_limits<int32_t>::min() && y <= std::numeric_limits<int32_t>::max()) {
      const int64_t nod = a.nanos_of_day;
      auto ldt = local_datetime_from_fields(
          static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d),
          static_cast<uint8_t>(nod / kNanosPerHour), static_cast<uint8_t>(nod % kNanosPerHour / kNanosPerMinute),
          static_cast<uint8_t>(nod % kNanosPerMinute / kNanosPerSec), static_cast<uint32_t>(nod % kNanosPerSec));
      if (!ldt) return make_err(ldt.error().to_string());
      auto resolved = resolve_zoned_local_datetime(*ldt, *zone->name);
      if (!resolved) return make_err(resolved.error().to_string());
      offset = resolved->offset.seconds_east;
    }
  }
  // Taking the offset away turns local time into UTC: 12:00 at +01:00 is 11:00. Even a full 64-bit
  // year in nanoseconds fits in 128 bits.
  return days_from_civil_wide(y, m, d) * kNanosPerDay + a.nanos_of_day - __int128{offset} * kNanosPerSec;
}

Result<__int128, std::string> nanos_between(const TemporalOperand& a, const TemporalOperand& b) {
  // Each operand is completed from the other, so both calls need both operands. The result is
  // positive when b is the later.
  const __int128 ia = DALQ_TRY(operand_instant_nanos(a, b));
  const __int128 ib = DALQ_TRY(operand_instant_nanos(b, a));
  return ib - ia;
}

Result<TemporalOperand, std::string> advanced_by_months(const TemporalOperand& a, int64_t months) {
  auto c = civil_add_months(a.year, a.month, a.day, months);
  if (!c) return make_err(std::string("duration field outside supported range"));
  // The copy keeps time of day and zone, so a later instant calculation uses the zone's offset at
  // the new date.
  TemporalOperand r = a;
  r.year = c->year;
  r.month = static_cast<uint8_t>(c->month);
  r.day = static_cast<uint8_t>(c->day);
  return r;
}

Result<int64_t, std::string> months_between(const TemporalOperand& a, const TemporalOperand& b) {
  // The first estimate looks at year and month alone, and is then moved one month towards zero if
  // it overshoots. From 2023-01-31 to 2023-03-01 it is 2, but two months on is March 31, past b,
  // so the answer is 1.
  const __int128 m128 = (__int128{b.year} - a.year) * 12 + (int64_t{b.month} - a.month);
  if (!fits_i64(m128)) return make_err(std::string("duration field outside supported range"));
  auto m = static_cast<int64_t>(m128);
  if (m == 0) return m;
  const TemporalOperand moved = DALQ_TRY(advanced_by_months(a, m));
  const __int128 r = DALQ_TRY(nanos_between(moved, b));
  if (m > 0 && r < 0) return m - 1;
  if (m < 0 && r > 0) return m + 1;
  return m;
}

Result<DurationValue, std::string> normalized(int64_t months, int64_t days, __int128 n) {
  auto r = normalize_duration(months, days, n);
  if (!r) return make_err(std::string("duration field outside supported range"));
  return *r;
}

}  // namespace

Result<DurationValue, std::string> duration_between(DurationFnKind kind, const TemporalOperand& a,
                                                    const TemporalOperand& b) {
  // Months and days need a date on both sides and give an empty duration without one; seconds can
  // be measured between any two operands.
  const bool dates = a.has_date() && b.has_date();
  switch (kind) {
    case DurationFnKind::Months: {
      if (!dates) return DurationValue{};
      const int64_t m = DALQ_TRY(months_between(a, b));
      return normalized(m, 0, 0);
    }
    case DurationFnKind::Days: {
      if (!dates) return DurationValue{};
      const __int128 n = DALQ_TRY(nanos_between(a, b));
      // Truncates towards zero, so 36 hours is one day and -36 hours is minus one.
      const __int128 days = n / kNanosPerDay;
      if (!fits_i64(days)) return make_err(std::string("duration field outside supported range"));
      return normalized(0, static_cast<int64_t>(days), 0);
    }
    case DurationFnKind::Seconds: {
      const __int128 n = DALQ_TRY(nanos_between(a, b));
      return normalized(0, 0, n);
    }
    case DurationFnKind::Between: {
      if (!dates) {
        const __int128 n = DALQ_TRY(nanos_between(a, b));
        return normalized(0, 0, n);
      }
      const int64_t m = DALQ_TRY(months_between(a, b));
      // Days and time are measured from a moved on by the whole months. From 2023-01-31T00:00 to
      // 2023-03-01T12:00 that is one month to February 28, then 36 hours, split into one day and
      // 12 hours. The remainder has the same sign as the days.
      const TemporalOperand moved = DALQ_TRY(advanced_by_months(a, m));
      const __int128 n = DALQ_TRY(nanos_between(moved, b));
      const __int128 days = n / kNanosPerDay;
      if (!fits_i64(days)) return make_err(std::string("duration field outside supported range"));
      return normalized(m, static_cast<int64_t>(days), n - days * kNanosPerDay);
    }
  }
  // Reached only when kind matches none of the cases above.
  return DurationValue{};
}

}  // namespace dalq
