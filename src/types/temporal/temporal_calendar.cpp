/*
 * Turns untrusted calendar, clock and epoch numbers into checked temporal records, and answers
 * calendar questions about those records. Most date routes go through an epoch day: a constructor
 * finds a starting day, adds an offset, and converts the sum back with civil_from_days. Range
 * checks come before the narrowing casts, because the records hold years in 16 bits and months and
 * days in 8. Instants are floored seconds plus non-negative nanoseconds, so times before 1970
 * split into day and time of day like later ones. The text readers at the end check syntax and
 * integer width, leaving calendar limits to the constructors.
 */
#include "types/temporal/temporal_calendar.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace dalq {
namespace {

ValueError verr(const char* m) { return ValueError::invalid_temporal(m); }

// The month test must come before days_in_month, which answers 31 for a month such as 13 instead
// of failing.
bool valid_civil(int64_t y, int64_t m, int64_t d) {
  return y >= -9999 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// Narrows without checking, so callers must already know that the fields form a valid date.
DateValue make_date(int64_t y, int64_t m, int64_t d) {
  return DateValue{static_cast<int16_t>(y), static_cast<int8_t>(m), static_cast<int8_t>(d)};
}

// Largest |epoch day| whose year still fits the 32-bit year of the
// constructors; beyond it the civil arithmetic is not even attempted.
constexpr int64_t kMaxEpochDayMagnitude = 784'000'000'000;

}  // namespace

// Counts in 400-year eras of 146,097 days and in years that start on 1 March, which puts the leap
// day at the end of the year. The result goes back to January years by adding 1 for months 1 and
// 2. Day 0 becomes 719,468, which is era 4, day 135,080 of the era, year 369 and day 306 of that
// year, hence 1970-01-01.
CivilDate civil_from_days(int64_t z) {
  z += 719'468;
  // Floored division keeps doe in 0..146,096 for negative days too; truncation would make it
  // negative and break the steps below.
  const int64_t era = div_floor(z, 146'097);
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// 2000 is a leap year and 1900 is not. The tests compare remainders with zero, so they also hold
// for negative years.
bool is_leap_year(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int64_t y, int64_t m) {
  switch (m) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(y) ? 29 : 28;
    default: return 31;
  }
}

// Fields too wide for the record's storage get a message of their own; the rest fail together in
// valid_civil. Month 200 therefore reports the month range, while month 13 reports an invalid
// calendar date.
Result<DateValue, ValueError> check_calendar_date(int32_t year, uint8_t month, uint8_t day) {
  if (year < -32'768 || year > 32'767) return make_err(verr("year must be in -9999..=9999"));
  if (month >= 128) return make_err(verr("month must be in 1..=12"));
  if (day >= 128) return make_err(verr("day must be in 1..=31"));
  if (!valid_civil(year, month, day)) return make_err(verr("invalid calendar date"));
  return make_date(year, month, day);
}

// A missing month or day counts as 1, so the year 2024 alone gives 2024-01-01.
Result<DateValue, ValueError> date_from_calendar_fields(int32_t year, std::optional<uint8_t> month,
                                                       std::optional<uint8_t> day) {
  return check_calendar_date(year, month.value_or(1), day.value_or(1));
}

Result<DateValue, ValueError> first_day_of_month(int32_t year, uint8_t month) {
  return check_calendar_date(year, month, 1);
}

// Accepts any 64-bit day number: the magnitude limit runs first so that civil_from_days never sees
// a value whose arithmetic could overflow, and check_calendar_date then applies the real year
// range.
Result<DateValue, ValueError> date_from_epoch_day(int64_t z) {
  if (z > kMaxEpochDayMagnitude || z < -kMaxEpochDayMagnitude)
    return make_err(verr("year must be in -9999..=9999"));
  const CivilDate c = civil_from_days(z);
  if (c.year < std::numeric_limits<int32_t>::min() || c.year > std::numeric_limits<int32_t>::max())
    return make_err(verr("year must be in -9999..=9999"));
  return check_calendar_date(static_cast<int32_t>(c.year), static_cast<uint8_t>(c.month),
                             static_cast<uint8_t>(c.day));
}

// Steps forward from the first day of the quarter and rejects a day that lands outside it, so no
// table of quarter lengths is needed. Day 91 of quarter 1 is 31 March in 2024, but 1 April in
// 2023, which is an error.
Result<DateValue, ValueError> date_from_quarter(int32_t year, uint8_t quarter,
                                               std::optional<uint16_t> doq) {
  if (quarter < 1 || quarter > 4) return make_err(verr("quarter must be in 1..=4"));
  const uint16_t n = doq.value_or(1);
  if (n == 0) return make_err(verr("dayOfQuarter must be positive"));
  // The first month of a quarter is 3 * quarter - 2, so quarter 3 starts in month 7.
  const DateValue first = DALQ_TRY(first_day_of_month(year, static_cast<uint8_t>(3 * quarter - 2)));
  const int64_t z = epoch_day(first) + n - 1;
  const CivilDate c = civil_from_days(z);
  // The year must be compared as well: day 366 or 367 of quarter 1 can fall in the first quarter
  // of the next year, where the quarter number alone would match.
  if (c.year != year || (c.month - 1) / 3 + 1 != quarter)
    return make_err(verr("dayOfQuarter must be valid for quarter"));
  return make_date(c.year, c.month, c.day);
}

// Builds the date first, then asks iso_week_year whether it still belongs to the requested year.
// This catches week 53 of a year with 52 weeks, whose days belong to week 1 of the next one.
Result<DateValue, ValueError> date_from_iso_week(int32_t week_year, uint8_t week,
                                                std::optional<uint8_t> dow) {
  if (week < 1 || week > 53) return make_err(verr("week must be in 1..=53"));
  const uint8_t wd = dow.value_or(1);
  if (wd < 1 || wd > 7) return make_err(verr("dayOfWeek must be in 1..=7"));
  const int64_t monday = DALQ_TRY(week1_monday(week_year));
  // The -8 takes one week and one day off, since both numbers count from 1: week 1, day 1 gives
  // monday itself.
  const DateValue d = DALQ_TRY(date_from_epoch_day(monday + 7 * int64_t{week} + wd - 8));
  const int32_t wy = DALQ_TRY(iso_week_year(d));
  if (wy != week_year) return make_err(verr("invalid ISO week date"));
  return d;
}

// Ordinal 60 is 29 February in 2024 and 1 March in 2023; 366 is accepted in leap years only.
Result<DateValue, ValueError> date_from_ordinal(int32_t year, uint16_t ordinal) {
  const DateValue jan1 = DALQ_TRY(check_calendar_date(year, 1, 1));
  const int max = is_leap_year(year) ? 366 : 365;
  if (ordinal < 1 || ordinal > max) return make_err(verr("ordinalDay must be valid for year"));
  return date_from_epoch_day(epoch_day(jan1) + ordinal - 1);
}

// Uses the same two levels of errors as check_calendar_date: hour 200 gets the hour message, hour
// 24 the general one. Second 60 is rejected, so leap seconds cannot be represented.
Result<LocalTimeValue, ValueError> time_from_hms(uint8_t h, uint8_t m, uint8_t s, uint32_t ns) {
  if (h >= 128) return make_err(verr("hour must be in 0..=23"));
  if (m >= 128) return make_err(verr("minute must be in 0..=59"));
  if (s >= 128) return make_err(verr("second must be in 0..=59"));
  if (ns >= (1u << 31)) return make_err(verr("nanos must be < 1_000_000_000"));
  if (h >= 24 || m >= 60 || s >= 60 || ns >= 1'000'000'000u)
    return make_err(verr("invalid wall clock time"));
  return LocalTimeValue{h, m, s, ns};
}

// The range check has to precede the casts, as a larger count could wrap the 8-bit hour into a
// plausible value.
Result<LocalTimeValue, ValueError> time_from_nanos_of_day(uint64_t n) {
  if (n >= static_cast<uint64_t>(kNanosPerDay))
    return make_err(verr("nanos since midnight must be in 0..<24h"));
  return time_from_hms(static_cast<uint8_t>(n / 3'600'000'000'000),
                       static_cast<uint8_t>((n % 3'600'000'000'000) / 60'000'000'000),
                       static_cast<uint8_t>((n % 60'000'000'000) / 1'000'000'000),
                       static_cast<uint32_t>(n % 1'000'000'000));
}

// Width checks run over all fields before the combined test, so hour 200 with month 13 reports the
// hour. The order of the checks decides which message the caller sees.
Result<LocalDateTimeValue, ValueError> local_datetime_from_fields(int32_t year, uint8_t month,
                                                                  uint8_t day, uint8_t hour,
                                                                  uint8_t minute, uint8_t second,
                                                                  uint32_t nanos) {
  if (year < -32'768 || year > 32'767) return make_err(verr("year must be in -9999..=9999"));
  if (month >= 128) return make_err(verr("month must be in 1..=12"));
  if (day >= 128) return make_err(verr("day must be in 1..=31"));
  if (hour >= 128) return make_err(verr("hour must be in 0..=23"));
  if (minute >= 128) return make_err(verr("minute must be in 0..=59"));
  if (second >= 128) return make_err(verr("second must be in 0..=59"));
  if (nanos >= (1u << 31)) return make_err(verr("nanos must be < 1_000_000_000"));
  if (!valid_civil(year, month, day) || hour >= 24 || minute >= 60 || second >= 60 ||
      nanos >= 1'000'000'000u)
    return make_err(verr("invalid local datetime"));
  return LocalDateTimeValue{make_date(year, month, day), LocalTimeValue{hour, minute, second, nanos}};
}

// Checks the parts again. A negative month or day turns into 128 or more in the cast to uint8_t
// and is caught by the width checks.
Result<LocalDateTimeValue, ValueError> local_datetime_from_parts(const DateValue& d,
                                                                 const LocalTimeValue& t) {
  return local_datetime_from_fields(d.year, static_cast<uint8_t>(d.month),
                                    static_cast<uint8_t>(d.day), t.hour, t.minute, t.second,
                                    t.nanos);
}

// The limit is 25:59:59. It is also the distance from kMaxInstantSeconds to 9999-12-31T23:59:59,
// so a wider offset could push a local date-time out of the calendar.
Result<UtcOffsetValue, ValueError> utc_offset_from_seconds(int32_t seconds) {
  if (seconds < -93'599 || seconds > 93'599) return make_err(verr("offset out of range"));
  return UtcOffsetValue{seconds};
}

// Checks the seconds only; the caller must pass nanos below 1,000,000,000.
Result<Instant, ValueError> instant_from_seconds(int64_t seconds, uint32_t nanos) {
  if (seconds < kMinInstantSeconds || seconds > kMaxInstantSeconds)
    return make_err(verr("epoch datetime out of range"));
  return Instant{seconds, nanos};
}

// Has no error path, so the instant must already be within the instant limits; otherwise make_date
// would narrow a year that does not fit. The offset keeps its default value.
ZonedDateTimeValue utc_datetime_of(const Instant& i) {
  // Flooring puts second -1 on day -1 with 86,399 seconds of day, which is 1969-12-31T23:59:59.
  const int64_t day = div_floor(i.seconds, 86'400);
  const int64_t sod = i.seconds - day * 86'400;
  const CivilDate c = civil_from_days(day);
  ZonedDateTimeValue v;
  v.datetime.date = make_date(c.year, c.month, c.day);
  v.datetime.time = LocalTimeValue{static_cast<uint8_t>(sod / 3600),
                                   static_cast<uint8_t>(sod % 3600 / 60),
                                   static_cast<uint8_t>(sod % 60), i.nanos};
  return v;
}

Result<LocalDateTimeValue, ValueError> local_datetime_of(const Instant& i, int32_t offset_seconds) {
  const int64_t s = i.seconds + offset_seconds;
  const int64_t day = div_floor(s, 86'400);
  const int64_t sod = s - day * 86'400;
  const DateValue d = DALQ_TRY(date_from_epoch_day(day));
  return LocalDateTimeValue{d, LocalTimeValue{static_cast<uint8_t>(sod / 3600),
                                              static_cast<uint8_t>(sod % 3600 / 60),
                                              static_cast<uint8_t>(sod % 60), i.nanos}};
}

// Whole seconds inside nanos are carried over: 1,500,000,000 adds one second and leaves
// 500,000,000. The sum is 128 bits wide so that seconds near the 64-bit limits reach the range
// check without overflowing.
Result<ZonedDateTimeValue, ValueError> datetime_from_epoch_seconds(int64_t seconds, int32_t nanos) {
  if (nanos < 0) return make_err(verr("nanoseconds out of range"));
  const __int128 s = __int128{seconds} + nanos / 1'000'000'000;
  if (s < kMinInstantSeconds || s > kMaxInstantSeconds)
    return make_err(verr("epoch datetime out of range"));
  return utc_datetime_of(Instant{static_cast<int64_t>(s), static_cast<uint32_t>(nanos % 1'000'000'000)});
}

// Milliseconds before 1970 are floored: -1 becomes second -1 plus 999,000,000 nanoseconds.
Result<ZonedDateTimeValue, ValueError> datetime_from_epoch_millis(int64_t millis) {
  const int64_t s = div_floor(millis, 1000);
  const Instant i = DALQ_TRY(instant_from_seconds(s, static_cast<uint32_t>(mod_floor(millis, 1000)) * 1'000'000));
  return utc_datetime_of(i);
}

// The product is formed in 128 bits, and a result outside 64 bits has a different message from one
// that merely misses the instant range.
Result<Instant, ValueError> datetime_from_utc_day_nanos(int64_t day, uint64_t nanos) {
  if (nanos > 86'399'999'999'999ull) return make_err(verr("nanos since midnight must be in 0..<24h"));
  const __int128 s = __int128{day} * 86'400 + static_cast<int64_t>(nanos / 1'000'000'000);
  if (s < std::numeric_limits<int64_t>::min() || s > std::numeric_limits<int64_t>::max())
    return make_err(verr("duration field outside supported range"));
  return instant_from_seconds(static_cast<int64_t>(s), static_cast<uint32_t>(nanos % 1'000'000'000));
}

// Returns 1 for Monday to 7 for Sunday. Day 0 was a Thursday, so adding 3 makes Monday the zero of
// the remainder: (0 + 3) mod 7 + 1 = 4.
int iso_day_of_week(const DateValue& d) { return static_cast<int>(mod_floor(epoch_day(d) + 3, 7)) + 1; }

// 4 January is always in ISO week 1, so the Monday on or before it starts the week year. For 1970
// that is day 3 minus 6, or -3, which is 1969-12-29.
Result<int64_t, ValueError> week1_monday(int64_t year) {
  if (year < std::numeric_limits<int32_t>::min() || year > std::numeric_limits<int32_t>::max())
    return make_err(verr("year must be in -9999..=9999"));
  const DateValue jan4 = DALQ_TRY(check_calendar_date(static_cast<int32_t>(year), 1, 4));
  const int64_t z = epoch_day(jan4);
  return z - mod_floor(z + 3, 7);
}

// The week year can differ from the calendar year at both ends: 2021-01-01 belongs to 2020, and
// 2024-12-30 to 2025. Week 1 starts on 29 December at the earliest, hence the day test below.
Result<int32_t, ValueError> iso_week_year(const DateValue& d) {
  const int64_t z = epoch_day(d);
  const int64_t y = d.year;
  const int64_t this_monday = DALQ_TRY(week1_monday(y));
  if (z < this_monday) return static_cast<int32_t>(y - 1);
  // The next year's week 1 only matters in the last days of December.
  if (d.month == 12 && d.day >= 29) {
    const int64_t next_monday = DALQ_TRY(week1_monday(y + 1));
    if (z >= next_monday) return static_cast<int32_t>(y + 1);
  }
  return static_cast<int32_t>(y);
}

Result<int32_t, ValueError> iso_week(const DateValue& d) {
  const int32_t wy = DALQ_TRY(iso_week_year(d));
  const int64_t monday = DALQ_TRY(week1_monday(wy));
  // The difference is never negative, because iso_week_year picked a year whose first Monday is
  // not after d.
  return static_cast<int32_t>((epoch_day(d) - monday) / 7 + 1);
}

int day_of_quarter(const DateValue& d) {
  // Steps back to the first month of the quarter: August gives 8 - 7 % 3 = 7.
  const int m = d.month - (d.month - 1) % 3;
  return static_cast<int>(epoch_day(d) - days_from_civil(d.year, m, 1) + 1);
}

int ordinal_day(const DateValue& d) {
  return static_cast<int>(epoch_day(d) - days_from_civil(d.year, 1, 1) + 1);
}

// Wraps within one day and drops the day change: 01:00 at +02:00 becomes 23:00.
int64_t utc_nanos_of_day(const ZonedTimeValue& t) {
  return mod_floor(nanos_of_day(t.time) - int64_t{t.offset.seconds_east} * 1'000'000'000, kNanosPerDay);
}

DayNanos local_day_nanos(const LocalDateTimeValue& v) {
  return DayNanos{epoch_day(v.date), nanos_of_day(v.time)};
}

// Unlike utc_nanos_of_day, carries the wrap into the day, so 01:00 at +02:00 gives 23:00 on the
// day before. Datetimes that name the same instant at different offsets yield equal pairs.
DayNanos utc_day_nanos(const ZonedDateTimeValue& v) {
  const DayNanos l = local_day_nanos(v.datetime);
  const int64_t n = l.nanos - int64_t{v.offset.seconds_east} * 1'000'000'000;
  return DayNanos{l.day + div_floor(n, kNanosPerDay), mod_floor(n, kNanosPerDay)};
}

bool is_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {
// The text readers report codec errors, while the constructors above report value errors.
PropertyCodecError cerr(std::string_view m) { return PropertyCodecError::invalid_temporal(std::string(m)); }

// Parses all-digit text into an unsigned value no larger than max.
std::optional<uint64_t> digits_value(std::string_view s, uint64_t max) {
  if (!is_all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v at or below max before the next multiplication, so long
    // input cannot overflow. Leading zeros are accepted.
    if (v > max) return std::nullopt;
  }
  return v;
}
}  // namespace

Result<uint8_t, PropertyCodecError> parse_unsigned_8(std::string_view s, std::string_view message) {
  auto v = digits_value(s, 255);
  if (!v) return make_err(cerr(message));
  return static_cast<uint8_t>(*v);
}

// Takes digits only, so a sign has to be handled by the caller.
Result<int32_t, PropertyCodecError> parse_year_digits(std::string_view s, std::string_view message) {
  auto v = digits_value(s, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  if (!v) return make_err(cerr(message));
  return static_cast<int32_t>(*v);
}

Result<uint16_t, PropertyCodecError> parse_ordinal_day(std::string_view s) {
  auto v = digits_value(s, 65'535);
  if (!v) return make_err(cerr("invalid ordinal day"));
  return static_cast<uint16_t>(*v);
}

// Checks the whole grammar by hand before converting, since from_chars would also take words such
// as inf and nan. The sign is held back and applied at the end, because from_chars does not accept
// a leading plus.
Result<double, PropertyCodecError> parse_decimal_float(std::string_view s, std::string_view message) {
  // Grammar: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits]
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t body = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return make_err(cerr(message));
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return make_err(cerr(message));
  }
  if (i != s.size()) return make_err(cerr(message));
  std::string text(s.substr(body));
  // At least one digit was found above, so text is not empty here.
  if (text[0] == '.') text.insert(text.begin(), '0');
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is not finite.
    bool tiny = false;
    // from_chars reports both directions with the same code, so the sign of the exponent decides:
    // 1e-400 gives 0 and 1e400 is an error.
    for (size_t k = 0; k < text.size(); ++k)
      if ((text[k] == 'e' || text[k] == 'E') && k + 1 < text.size() && text[k + 1] == '-') tiny = true;
    if (!tiny) return make_err(cerr(message));
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return make_err(cerr(message));
  }
  if (!std::isfinite(v)) return make_err(cerr(message));
  return neg ? -v : v;
}

// Returns the index of a final Z or of the first sign in the searched part. With after_t the
// search starts behind the T, so the hyphens of a date are not taken for an offset:
// 2024-01-02T03:04+01:00 gives 16. Without it, index 0 is skipped.
std::optional<size_t> find_offset_start(std::string_view s, bool after_t) {
  if (!s.empty() && s.back() == 'Z') return s.size() - 1;
  size_t from = 1;
  if (after_t) {
    const size_t t = s.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    from = t + 1;
  }
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] == '+' || s[i] == '-') return i;
  return std::nullopt;
}

}  // namespace dalq
