// Constructors, calendar functions, arithmetic, components and zones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "types/temporal/temporal_arith.h"
#include "types/temporal/temporal_calendar.h"
#include "types/temporal/temporal_property.h"
#include "types/temporal/temporal_text.h"
#include "types/temporal/temporal_zone.h"

using namespace dalq;

namespace {

// These tests pin the observable behaviour of the temporal library: construction, calendar maths,
// duration arithmetic, zone handling and component lookup. Short parse helpers turn text literals
// into values, the function under test runs, and the result is formatted back to text or reduced
// to its error message, so one string comparison covers success and failure alike. Parsing and
// formatting therefore take part in almost every check, and a change in either can break tests of
// something else. Error wording is part of what is checked. The tests keep no state between them,
// so they can run in any order.
template <class R>
std::string msg(const R& r) {
  if (r.ok()) return "<ok>";
  return r.error().message;
}

// The parse helpers dereference the result without checking it, so pass them only literals that
// are known to parse.
DateValue D(const char* s) { return *parse_date(s); }
LocalTimeValue LT(const char* s) { return *parse_local_time(s); }
ZonedTimeValue T(const char* s) { return *parse_zoned_time(s); }
LocalDateTimeValue LDT(const char* s) { return *parse_local_datetime(s); }
ZonedDateTimeValue DT(const char* s) {
  auto r = parse_zoned_datetime(s);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result. EXPECT_TRUE does not stop the function, and the dereference below still runs after a
  // failure.
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().to_string();
  return *r;
}
DurationValue DUR(const char* s) { return *parse_duration(s); }

// Folds three cases into one string. An empty result means the operator does not apply to these
// operand types, which differs from an operation that applies but fails. The emptiness test must
// come first, because the later lines look inside the result.
std::string outcome(const TemporalArithResult& r) {
  if (!r) return "<n/a>";
  if (!r->ok()) return "error: " + r->error().message;
  return format_temporal(r->value());
}

}  // namespace

TEST(TemporalConstructors, CalendarChecksAndMessages) {
  struct Case { int32_t y; int m; int d; const char* want; };
  // Two layers of checking show up here. Values far outside a field's range name the field, as
  // month 200 and year 70000 do, while near misses such as month 13, month 0 or year 10000 fall
  // through to the general calendar message. The century rule is covered too: 1900 has no 29
  // February, 2000 has one.
  const Case cases[] = {
      {2023, 2, 29, "invalid calendar date"}, {2024, 2, 29, "2024-02-29"},
      {1900, 2, 29, "invalid calendar date"}, {2000, 2, 29, "2000-02-29"},
      {-9999, 1, 1, "-009999-01-01"},         {9999, 12, 31, "9999-12-31"},
      {10000, 1, 1, "invalid calendar date"}, {-10000, 1, 1, "invalid calendar date"},
      {70000, 1, 1, "year must be in -9999..=9999"}, {2024, 13, 1, "invalid calendar date"},
      {2024, 200, 1, "month must be in 1..=12"}, {2024, 1, 200, "day must be in 1..=31"},
      {2024, 0, 1, "invalid calendar date"},
  };
  for (const auto& c : cases) {
    // Month and day are held as int in the table and narrowed here, so a row must stay within 0 to
    // 255 or it would wrap and test another value.
    auto r = check_calendar_date(c.y, static_cast<uint8_t>(c.m), static_cast<uint8_t>(c.d));
    EXPECT_EQ(r.ok() ? format_date(*r) : r.error().message, c.want) << c.y << "-" << c.m << "-" << c.d;
  }
  // to_string() puts the error category in front of the text that message holds alone.
  EXPECT_EQ(check_calendar_date(70000, 1, 1).error().to_string(),
            "invalid temporal value: year must be in -9999..=9999");
}

TEST(TemporalConstructors, QuarterWeekOrdinalEpochDay) {
  auto f = [](auto r) { return r.ok() ? format_date(*r) : r.error().message; };
  // The first quarter of 2024 has 31 + 29 + 31 = 91 days, so day 91 is 31 March. In 2023 it has
  // 90, and the same day number is refused.
  EXPECT_EQ(f(date_from_quarter(2024, 1, 91)), "2024-03-31");
  EXPECT_EQ(f(date_from_quarter(2023, 1, 91)), "dayOfQuarter must be valid for quarter");
  EXPECT_EQ(f(date_from_quarter(2023, 3, 92)), "2023-09-30");
  EXPECT_EQ(f(date_from_quarter(2023, 0, 1)), "quarter must be in 1..=4");
  EXPECT_EQ(f(date_from_quarter(2023, 5, 1)), "quarter must be in 1..=4");
  EXPECT_EQ(f(date_from_quarter(2023, 2, 0)), "dayOfQuarter must be positive");
  // Week 53 of 2020 starts on Monday 28 December, so its seventh day falls in the next calendar
  // year. 2021 has only 52 ISO weeks, which is why week 53 passes the range check but still fails.
  EXPECT_EQ(f(date_from_iso_week(2020, 53, 7)), "2021-01-03");
  EXPECT_EQ(f(date_from_iso_week(2021, 53, 1)), "invalid ISO week date");
  EXPECT_EQ(f(date_from_iso_week(2021, 0, 1)), "week must be in 1..=53");
  EXPECT_EQ(f(date_from_iso_week(2021, 1, 8)), "dayOfWeek must be in 1..=7");
  EXPECT_EQ(f(date_from_ordinal(2024, 366)), "2024-12-31");
  EXPECT_EQ(f(date_from_ordinal(2023, 366)), "ordinalDay must be valid for year");
  EXPECT_EQ(f(date_from_ordinal(2023, 0)), "ordinalDay must be valid for year");
  EXPECT_EQ(f(date_from_epoch_day(0)), "1970-01-01");
  EXPECT_EQ(f(date_from_epoch_day(-719468)), "0000-03-01");
  EXPECT_EQ(f(date_from_epoch_day(2932896)), "9999-12-31");
  // One day past the last supported date. The largest int64 below must also end in an error and
  // not wrap round to a plausible date.
  EXPECT_EQ(f(date_from_epoch_day(2932897)), "invalid calendar date");
  EXPECT_EQ(f(date_from_epoch_day(std::numeric_limits<int64_t>::max())), "year must be in -9999..=9999");
  // An ISO week belongs to the year that holds its Thursday. 1 January 2021 is a Friday, its
  // Thursday is 31 December 2020, so it counts as week 53 of 2020. 30 December 2024 goes the other
  // way, into week 1 of 2025.
  EXPECT_EQ(*iso_week_year(D("2021-01-01")), 2020);
  EXPECT_EQ(*iso_week(D("2021-01-01")), 53);
  EXPECT_EQ(*iso_week_year(D("2024-12-30")), 2025);
  EXPECT_EQ(*iso_week(D("2024-12-30")), 1);
  // The week functions can fail even for a valid date, so callers have to check the result before
  // dereferencing it.
  EXPECT_EQ(msg(iso_week(D("9999-12-31"))), "invalid calendar date");
}

TEST(TemporalConstructors, TimesOffsetsAndInstants) {
  auto t = [](auto r) { return r.ok() ? format_local_time(*r) : r.error().message; };
  EXPECT_EQ(t(time_from_hms(23, 59, 59, 999'999'999)), "23:59:59.999999999");
  EXPECT_EQ(t(time_from_hms(23, 59, 60, 0)), "invalid wall clock time");
  EXPECT_EQ(t(time_from_hms(24, 0, 0, 0)), "invalid wall clock time");
  EXPECT_EQ(t(time_from_hms(200, 0, 0, 0)), "hour must be in 0..=23");
  EXPECT_EQ(t(time_from_hms(0, 200, 0, 0)), "minute must be in 0..=59");
  EXPECT_EQ(t(time_from_hms(0, 0, 200, 0)), "second must be in 0..=59");
  EXPECT_EQ(t(time_from_hms(0, 0, 0, 1'000'000'000)), "invalid wall clock time");
  // This value needs the full unsigned 32-bit range, hence the suffix. As with dates, a far-off
  // value names the field, while exactly one billion gives the general message.
  EXPECT_EQ(t(time_from_hms(0, 0, 0, 3'000'000'000u)), "nanos must be < 1_000_000_000");
  // 24 * 3600 * 1,000,000,000 nanoseconds is a full day, the first value that is too large.
  EXPECT_EQ(t(time_from_nanos_of_day(86'400'000'000'000ull)), "nanos since midnight must be in 0..<24h");
  EXPECT_EQ(msg(local_datetime_from_fields(2024, 2, 30, 0, 0, 0, 0)), "invalid local datetime");
  EXPECT_EQ(msg(local_datetime_from_fields(2024, 1, 1, 130, 0, 0, 0)), "hour must be in 0..=23");
  // 93,599 seconds is 25:59:59, the widest offset accepted; 26 hours is the first one refused.
  EXPECT_TRUE(utc_offset_from_seconds(93'599).ok());
  EXPECT_EQ(msg(utc_offset_from_seconds(93'600)), "offset out of range");
  auto dt = [](auto r) { return r.ok() ? format_zoned_datetime(*r) : r.error().message; };
  EXPECT_EQ(dt(datetime_from_epoch_seconds(0, -1)), "nanoseconds out of range");
  // The instant range stops 26 hours short of the end of year 9999. Adding the widest offset,
  // 25:59:59, to this last instant gives 9999-12-31T23:59:59, so the local reading stays inside
  // the calendar. The lower limit below mirrors it: 25:59:59 before that instant is exactly the
  // start of year -9999.
  EXPECT_EQ(dt(datetime_from_epoch_seconds(253402207200, 0)), "9999-12-30T22:00Z");
  EXPECT_EQ(dt(datetime_from_epoch_seconds(253402207201, 0)), "epoch datetime out of range");
  EXPECT_EQ(dt(datetime_from_epoch_seconds(-377705023201, 0)), "-009999-01-02T01:59:59Z");
  EXPECT_EQ(dt(datetime_from_epoch_seconds(-377705023202, 0)), "epoch datetime out of range");
  // Unlike the wall-clock constructor, this one accepts a full second or more of nanoseconds and
  // carries it: 1.5 billion becomes 1.5 seconds. Negative nanoseconds are refused.
  EXPECT_EQ(dt(datetime_from_epoch_seconds(0, 1'500'000'000)), "1970-01-01T00:00:01.5Z");
  // Negative milliseconds round down to the earlier second, leaving a positive fraction: -1 is
  // second -1 plus 999 ms.
  EXPECT_EQ(dt(datetime_from_epoch_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(msg(datetime_from_utc_day_nanos(0, 86'400'000'000'000ull)), "nanos since midnight must be in 0..<24h");
  EXPECT_EQ(msg(datetime_from_utc_day_nanos(std::numeric_limits<int64_t>::max(), 0)),
            "duration field outside supported range");
}

TEST(TemporalArithmetic, AddAndSubtract) {
  using V = TemporalFieldValue;
  struct Case { V a; const char* op; V b; const char* want; };
  // Months are applied first, clamping to the end of a shorter month, then days, then time. For 31
  // January 23:00 plus P1M1DT2H this gives 29 February 23:00, 1 March 23:00, then 2 March 01:00. A
  // plain date uses only whole days of the time part, cut towards zero, so -1 hour changes nothing
  // and -25 hours moves one day back. Times of day wrap at midnight and ignore days. A duration
  // may stand left of plus but not of minus when the other side is a date.
  const Case cases[] = {
      {D("2024-01-31"), "+", DUR("P1M"), "2024-02-29"},
      {D("2023-01-31"), "+", DUR("P1M"), "2023-02-28"},
      {D("2024-03-31"), "-", DUR("P1M"), "2024-02-29"},
      {D("2024-01-01"), "+", DUR("PT36H"), "2024-01-02"},
      {D("2024-01-01"), "+", DUR("PT-1H"), "2024-01-01"},
      {D("2024-01-01"), "+", DUR("PT-25H"), "2023-12-31"},
      {DUR("P1D"), "+", D("2024-01-01"), "2024-01-02"},
      {LDT("2024-01-01T00:00"), "+", DUR("PT-1H"), "2023-12-31T23:00"},
      {LDT("2024-01-31T23:00"), "+", DUR("P1M1DT2H"), "2024-03-02T01:00"},
      {LT("23:30"), "+", DUR("PT1H"), "00:30"},
      {LT("00:30"), "-", DUR("PT1H"), "23:30"},
      {LT("10:00"), "+", DUR("P1D"), "10:00"},
      {T("23:30+02:00"), "+", DUR("PT1H"), "00:30+02:00"},
      {DT("2024-01-31T10:00+01:00"), "+", DUR("P1M"), "2024-02-29T10:00+01:00"},
      {DT("2024-01-31T10:00+01:00[Europe/Berlin]"), "+", DUR("P1M"),
       "error: named-zone datetime duration arithmetic is not implemented"},
      {DUR("P1M"), "+", DUR("PT90M"), "P1MT1H30M"},
      {DUR("P1M"), "-", DUR("P2MT1S"), "P-1MT-1S"},
      {D("9999-12-31"), "+", DUR("P1D"), "error: invalid calendar date"},
      {D("2024-01-01"), "+", V(int64_t{1}), "<n/a>"},
      {V(int64_t{1}), "-", DUR("P1D"), "<n/a>"},
      {DUR("P1D"), "-", D("2024-01-01"), "<n/a>"},
  };
  for (const auto& c : cases) {
    // Any operator text other than "+" is run as a subtraction.
    const auto r = std::string(c.op) == "+" ? temporal_plus_duration(c.a, c.b) : temporal_minus_duration(c.a, c.b);
    EXPECT_EQ(outcome(r), c.want) << c.want;
  }
  // Negating the smallest 64-bit months fails where months take part only.
  DurationValue min_months;
  // The positive counterpart, 2^63, is one more than int64 can hold, so subtracting by negating
  // has to report an error.
  min_months.months = std::numeric_limits<int64_t>::min();
  for (const V& x : {V(D("2024-01-01")), V(LDT("2024-01-01T00:00")), V(DT("2024-01-01T00:00Z"))})
    EXPECT_EQ(outcome(temporal_minus_duration(x, min_months)), "error: duration field outside supported range");
  EXPECT_EQ(outcome(temporal_minus_duration(V(LT("10:00")), min_months)), "10:00");
}

TEST(TemporalArithmetic, MultiplyDivideAndRounding) {
  using V = TemporalFieldValue;
  // A fractional month spills into days and time using the mean Gregorian month of 2,629,746
  // seconds. Half of it is 1,314,873 seconds, or 15 days, 5 hours, 14 minutes and 33 seconds.
  EXPECT_EQ(outcome(duration_multiply(DUR("P1M"), V(1.5))), "P1M15DT5H14M33S");
  EXPECT_EQ(outcome(duration_multiply(V(int64_t{2}), DUR("P1DT1H"))), "P2DT2H");
  EXPECT_EQ(outcome(duration_divide(DUR("P1D"), V(int64_t{2}))), "PT12H");
  EXPECT_EQ(outcome(duration_divide(DUR("PT1S"), V(int64_t{0}))), "error: duration division by zero");
  // Negative zero compares equal to zero, so it must give the division error and not an infinite
  // factor.
  EXPECT_EQ(outcome(duration_divide(DUR("PT1S"), V(-0.0))), "error: duration division by zero");
  EXPECT_EQ(outcome(duration_multiply(DUR("PT1S"), V(std::nan("")))),
            "error: duration arithmetic factor must be finite");
  EXPECT_EQ(outcome(duration_divide(V(int64_t{2}), DUR("PT1S"))), "<n/a>");
  struct R { double x; long long want; };
  // Ties go to the even neighbour, so 1.5 and 2.5 both give 2. The double just above 0.5 is also
  // expected to give 0, so a plain nearest-integer rounding would not pass.
  for (const R& c : {R{0.5, 0}, R{1.5, 2}, R{2.5, 2}, R{-1.5, -2}, R{-2.5, -2}, R{2.4, 2}, R{-2.6, -3},
                     R{0.5000000000000001, 0}})
    EXPECT_TRUE(*round_nanos(c.x) == c.want) << c.x;
  EXPECT_EQ(msg(round_nanos(1e39)), "duration field outside supported range");
}

TEST(TemporalArithmetic, DurationBetween) {
  using V = TemporalFieldValue;
  auto between = [](DurationFnKind k, const V& a, const V& b) {
    // Both operands are dereferenced unchecked, so this helper takes only kinds that convert. The
    // error here is itself a string, without the message field used elsewhere.
    auto r = duration_between(k, *temporal_operand_from_value(a), *temporal_operand_from_value(b));
    return r.ok() ? format_duration(*r) : "error: " + r.error();
  };
  const auto B = DurationFnKind::Between;
  // Whole months are counted first with the same end-of-month clamp as addition, and the rest is
  // given in days. From 15 January one month reaches 15 February, then 28 days reach 14 March.
  // Backwards from 14 March one month reaches 14 February, then 30 days reach 15 January, so
  // swapping the arguments does not just flip the sign.
  EXPECT_EQ(between(B, D("2024-01-31"), D("2024-02-29")), "P1M");
  EXPECT_EQ(between(B, D("2024-01-31"), D("2024-02-28")), "P28D");
  EXPECT_EQ(between(B, D("2024-01-15"), D("2024-03-14")), "P1M28D");
  EXPECT_EQ(between(B, D("2024-03-14"), D("2024-01-15")), "P-1M-30D");
  EXPECT_EQ(between(B, LT("10:00"), LT("12:30")), "PT2H30M");
  // A local time has no date or offset, so only the wall-clock readings are compared.
  EXPECT_EQ(between(B, LT("10:00"), DT("2024-01-01T12:00+02:00")), "PT2H");
  EXPECT_EQ(between(B, LDT("2024-01-01T10:00"), LDT("2024-01-02T09:00")), "PT23H");
  EXPECT_EQ(between(DurationFnKind::Months, D("2024-01-31"), D("2024-02-28")), "PT0S");
  // With a date on one side only there are no months to count, and the result is zero instead of
  // an error.
  EXPECT_EQ(between(DurationFnKind::Months, LT("10:00"), D("2024-02-28")), "PT0S");
  // The gap is 36 hours. Days keeps only the complete day, while Seconds keeps all of it.
  EXPECT_EQ(between(DurationFnKind::Days, D("2024-01-01"), LDT("2024-01-02T12:00")), "P1D");
  EXPECT_EQ(between(DurationFnKind::Seconds, D("2024-01-01"), LDT("2024-01-02T12:00")), "PT36H");
  // The zone's own offset for each local time: one hour of wall clock lost.
  EXPECT_EQ(between(DurationFnKind::Seconds, DT("2024-03-10T00:00-05:00[America/New_York]"),
                    DT("2024-03-10T04:00-04:00[America/New_York]")),
            "PT3H");
  auto bad = temporal_operand_from_value(V(DUR("P1D")));
  // Must be an ASSERT, since the next line reads the error of a result that has to have failed.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "duration between arguments must be temporal values");
  // Years beyond the calendar range are still measured.
  TemporalOperand far;
  far.year = 100000;
  EXPECT_EQ(duration_between(DurationFnKind::Months, *temporal_operand_from_value(V(D("2000-01-01"))), far)
                ->months,
            98000 * 12);
}

TEST(TemporalZones, GapFoldAndConversions) {
  auto f = [](auto r) { return r.ok() ? format_zoned_datetime(*r) : r.error().message; };
  // Gap: the wall-clock reading stays, with the offset after the transition.
  EXPECT_EQ(f(resolve_zoned_local_datetime(LDT("2024-03-10T02:30"), "America/New_York")),
            "2024-03-10T02:30-04:00[America/New_York]");
  // Fold: the earlier instant.
  EXPECT_EQ(f(resolve_zoned_local_datetime(LDT("2024-11-03T01:30"), "America/New_York")),
            "2024-11-03T01:30-04:00[America/New_York]");
  EXPECT_EQ(f(resolve_zoned_local_datetime(LDT("2024-07-01T12:00"), "Europe/Berlin")),
            "2024-07-01T12:00+02:00[Europe/Berlin]");
  // Zone names match regardless of case, and the result carries the canonical spelling.
  EXPECT_EQ(f(resolve_zoned_local_datetime(LDT("2024-01-01T12:00"), "europe/berlin")),
            "2024-01-01T12:00+01:00[Europe/Berlin]");
  EXPECT_EQ(f(resolve_zoned_local_datetime(LDT("2024-01-01T12:00"), "Mars/Olympus")),
            "invalid zone id or local datetime");
  // The local value parses, but in UTC it lies before the earliest supported instant, so it fails
  // with the same message as an unknown zone.
  EXPECT_EQ(f(resolve_zoned_local_datetime(LDT("-009999-01-01T00:00"), "UTC")), "invalid zone id or local datetime");
  EXPECT_EQ(f(datetime_in_named_zone(DT("2024-06-01T12:00Z"), "Europe/Berlin")),
            "2024-06-01T14:00+02:00[Europe/Berlin]");
  EXPECT_EQ(f(datetime_in_named_zone(DT("2024-06-01T12:00Z"), "Mars/Olympus")), "invalid zone id");
  // The instant is kept and the zone name dropped: 12:00+02:00 is 10:00Z, which reads 09:00 at
  // -01:00.
  EXPECT_EQ(f(datetime_at_fixed_offset(DT("2024-06-01T12:00+02:00[Europe/Berlin]"), -3600)),
            "2024-06-01T09:00-01:00");
  auto t = time_at_offset(T("10:00+01:00"), 3 * 3600);
  EXPECT_EQ(format_zoned_time(*t), "12:00+03:00");
  // Past the transitions listed in the zone files (2037) the zone's rule applies.
  struct Far { const char* local; const char* zone; const char* want; };
  // These rows cover both hemispheres, a zone without daylight saving, and gaps and folds on
  // rule-derived dates. On 7 November 2100 in New York 01:30 happens twice and takes the earlier
  // offset, -04:00, whereas 02:30 happens once, at -05:00.
  const Far far[] = {
      {"2100-07-01T12:00", "America/New_York", "2100-07-01T12:00-04:00[America/New_York]"},
      {"2100-01-01T12:00", "America/New_York", "2100-01-01T12:00-05:00[America/New_York]"},
      {"2100-03-14T02:30", "America/New_York", "2100-03-14T02:30-04:00[America/New_York]"},  // gap
      {"2100-11-07T01:30", "America/New_York", "2100-11-07T01:30-04:00[America/New_York]"},  // fold
      {"2100-11-07T02:30", "America/New_York", "2100-11-07T02:30-05:00[America/New_York]"},
      {"2050-01-15T12:00", "Australia/Sydney", "2050-01-15T12:00+11:00[Australia/Sydney]"},
      {"2050-07-15T12:00", "Australia/Sydney", "2050-07-15T12:00+10:00[Australia/Sydney]"},
      {"2050-07-15T12:00", "Europe/Dublin", "2050-07-15T12:00+01:00[Europe/Dublin]"},
      {"2050-12-15T12:00", "Europe/Dublin", "2050-12-15T12:00Z[Europe/Dublin]"},
      {"2050-03-27T02:30", "Europe/Berlin", "2050-03-27T02:30+02:00[Europe/Berlin]"},  // gap
      {"5000-12-01T00:00", "Asia/Kolkata", "5000-12-01T00:00+05:30[Asia/Kolkata]"},
  };
  for (const auto& c : far) EXPECT_EQ(f(resolve_zoned_local_datetime(LDT(c.local), c.zone)), c.want);
  // The opposite direction, from instant to local time, must follow the same rule.
  EXPECT_EQ(f(datetime_in_named_zone(DT("2100-07-01T12:00Z"), "Europe/Berlin")),
            "2100-07-01T14:00+02:00[Europe/Berlin]");
}

TEST(TemporalZones, EpochMillisAndClock) {
  auto f = [](auto r) { return r.ok() ? format_temporal(*r) : r.error().message; };
  const int64_t ms = 1'717'243'200'000;  // 2024-06-01T12:00Z
  // The first argument selects the result kind: 0 date, 1 local time, 2 zoned time, 3 local
  // datetime, 4 zoned datetime. The zone text may be an offset or a name, and only a named zone
  // appears in brackets.
  EXPECT_EQ(f(temporal_from_epoch_millis(4, ms, std::string_view("+02:00"))), "2024-06-01T14:00+02:00");
  EXPECT_EQ(f(temporal_from_epoch_millis(4, ms, std::string_view("Europe/Berlin"))),
            "2024-06-01T14:00+02:00[Europe/Berlin]");
  EXPECT_EQ(f(temporal_from_epoch_millis(4, ms, std::string_view("Z"))), "2024-06-01T12:00Z");
  // This zone is 14 hours ahead, so noon UTC is already 02:00 on the next day.
  EXPECT_EQ(f(temporal_from_epoch_millis(0, ms, std::string_view("Pacific/Kiritimati"))), "2024-06-02");
  EXPECT_EQ(f(temporal_from_epoch_millis(1, ms, std::string_view("-05:00"))), "07:00");
  EXPECT_EQ(f(temporal_from_epoch_millis(2, ms, std::string_view("-05:00"))), "07:00-05:00");
  EXPECT_EQ(f(temporal_from_epoch_millis(3, ms, std::string_view("UTC"))), "2024-06-01T12:00");
  EXPECT_EQ(f(temporal_from_epoch_millis(4, ms, std::string_view("Mars/Olympus"))), "invalid zone id");
  EXPECT_EQ(f(temporal_from_epoch_millis(4, std::numeric_limits<int64_t>::max(), std::nullopt)),
            "epoch datetime out of range");

  struct FixedClock : TemporalClock {
    // Statement time is the epoch and other kinds are one day later, so the resulting date shows
    // which kind was passed to the clock.
    int64_t now_epoch_millis(ClockKind k) override { return k == ClockKind::Statement ? 0 : 86'400'000; }
  } clock;
  EXPECT_EQ(f(temporal_current(0, ClockKind::Statement, clock, std::string_view("UTC"))), "1970-01-01");
  EXPECT_EQ(f(temporal_current(0, ClockKind::Transaction, clock, std::string_view("UTC"))), "1970-01-02");
  // Without a zone the host's zone (UTC under the test environment) is used.
  auto host = temporal_current(4, ClockKind::Realtime, clock, std::nullopt);
  ASSERT_TRUE(host.ok());
  // Checks only that a zone name is present, not which one, so the test does not depend on the
  // host's setting.
  EXPECT_TRUE(std::get<ZonedDateTimeValue>(*host).zone_id.has_value());
}

TEST(TemporalComponents, ByKind) {
  using V = TemporalFieldValue;
  auto c = [](const V& v, const char* name) -> std::string {
    auto r = temporal_component(v, name);
    if (!r.ok()) return "error: " + r.error().message;
    const auto& x = *r;
    // None means the kind has no component of that name, while null means the input itself was
    // null. Both must be handled before the final std::get, which throws if the variant holds
    // anything but a string.
    if (std::holds_alternative<TemporalComponentNone>(x)) return "<none>";
    if (std::holds_alternative<TemporalNull>(x)) return "null";
    if (const auto* i = std::get_if<int64_t>(&x)) return std::to_string(*i);
    return std::get<std::string>(x);
  };
  const V d = D("2024-08-20");
  struct Case { V v; const char* name; const char* want; };
  // Names are case-sensitive. Rounding of negatives differs by component: offset minutes cut
  // towards zero, so -5430 seconds gives -90, while epoch milliseconds and duration hours round
  // down, so -1.5 hours gives -2 with 30 minutes of the hour left. Month-based parts cut towards
  // zero: -13 months is -1 year, -1 month of the year and -4 quarters. Sub-second parts are
  // cumulative, so microsecond gives 123456, not 456.
  const Case cases[] = {
      {d, "year", "2024"}, {d, "quarter", "3"}, {d, "month", "8"}, {d, "week", "34"},
      {d, "weekYear", "2024"}, {d, "day", "20"}, {d, "ordinalDay", "233"}, {d, "weekDay", "2"},
      {d, "dayOfQuarter", "51"}, {d, "dayOfWeek", "<none>"}, {d, "Year", "<none>"}, {d, "hour", "<none>"},
      {LT("12:00:00.123456789"), "millisecond", "123"},
      {LT("12:00:00.123456789"), "microsecond", "123456"},
      {LT("12:00:00.123456789"), "nanosecond", "123456789"},
      {T("10:00-01:30:30"), "offsetMinutes", "-90"},
      {T("10:00+00:00"), "timezone", "Z"},
      {T("10:00+01:00"), "offset", "+01:00"},
      {T("10:00+01:00"), "year", "<none>"},
      {LDT("2024-08-20T10:11"), "minute", "11"},
      {LDT("2024-08-20T10:11"), "weekDay", "2"},
      {DT("2024-06-01T12:00+02:00[Europe/Berlin]"), "timezone", "Europe/Berlin"},
      {DT("2024-06-01T12:00+02:00"), "timezone", "+02:00"},
      {DT("2024-06-01T12:00+02:00"), "offsetSeconds", "7200"},
      {DT("1970-01-01T00:00:00.0019Z"), "epochMillis", "1"},
      {DT("1969-12-31T23:59:59.9991Z"), "epochMillis", "-1"},
      {DT("1970-01-01T01:00+01:00"), "epochSeconds", "0"},
      {DUR("-PT1H30M"), "hours", "-2"}, {DUR("-PT1H30M"), "minutes", "-90"},
      {DUR("-PT1H30M"), "minutesOfHour", "30"},
      {DUR("P-1Y-1M"), "years", "-1"}, {DUR("P-1Y-1M"), "monthsOfYear", "-1"},
      {DUR("P-1Y-1M"), "quartersOfYear", "0"}, {DUR("P-1Y-1M"), "quarters", "-4"},
      {DUR("P10D"), "weeks", "1"}, {DUR("P10D"), "daysOfWeek", "3"},
      {DUR("PT1.5S"), "millisecondsOfSecond", "500"}, {DUR("PT-0.5S"), "nanosecondsOfSecond", "500000000"},
      {V(TemporalNull{}), "anything", "null"}, {V(int64_t{3}), "year", "<none>"},
  };
  for (const auto& x : cases) EXPECT_EQ(c(x.v, x.name), x.want) << x.name << " of " << x.want;
  DurationValue huge;
  // The cast must come before the shift, because shifting a plain int by 100 bits is undefined.
  // 2^100 does not fit the int64 that the component returns.
  huge.time_nanos = static_cast<__int128>(1) << 100;
  EXPECT_EQ(c(V(huge), "nanoseconds"), "error: duration field outside supported range");
  EXPECT_EQ(c(V(D("9999-12-31")), "weekYear"), "error: invalid calendar date");
}

TEST(TemporalComponents, PropertyValueBridge) {
  // Booleans and other kinds read as "other"; durations keep their own kind.
  EXPECT_EQ(temporal_field_kind(ir_literal_value(PropertyValue(true))), 1);
  EXPECT_EQ(temporal_field_kind(ir_literal_value(PropertyValue())), 0);
  EXPECT_EQ(temporal_field_kind(ir_literal_value(PropertyValue(int64_t{4}))), 2);
  // These kind codes are not the ones temporal_from_epoch_millis takes: a date is 5 here and 0
  // there, a zoned datetime 9 and 4.
  EXPECT_EQ(temporal_field_kind(ir_literal_value(PropertyValue(D("2024-01-01")))), 5);
  EXPECT_EQ(temporal_field_kind(ir_literal_value(PropertyValue(DT("2024-01-01T00:00Z")))), 9);
  const TemporalFieldValue dur = ir_literal_value(PropertyValue(DUR("P1D")));
  // A duration shares code 1 with booleans, so code that needs to tell them apart must look at the
  // variant alternative, as the next line does.
  EXPECT_EQ(temporal_field_kind(dur), 1);
  EXPECT_TRUE(std::holds_alternative<DurationValue>(dur));
  EXPECT_EQ(to_property_value(TemporalValue(DUR("P1D"))).kind(), ValueKind::Duration);
}
