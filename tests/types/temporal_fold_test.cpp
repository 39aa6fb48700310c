// Constructor calls folded from literal arguments, name classifiers and truncation.
#include <gtest/gtest.h>

#include <string>

#include "types/temporal/temporal_fold.h"
#include "types/temporal/temporal_text.h"
#include "types/temporal/temporal_truncate.h"

using namespace dalq;
using E = TemporalFoldExpr;

namespace {

// Flattens the outcomes of a fold into one string so that tables can compare them directly. The
// order matters: the final std::get is valid only because the other three alternatives have been
// ruled out above it, and it would throw std::bad_variant_access otherwise.
std::string fold(const E& e) {
  const auto r = fold_temporal_function(e);
  if (std::holds_alternative<TemporalNotFoldable>(r)) return "<not foldable>";
  if (std::holds_alternative<TemporalNull>(r)) return "null";
  if (const auto* err = std::get_if<TemporalFoldError>(&r)) return "error: " + err->message;
  return format_temporal(std::get<TemporalValue>(r));
}

E call(const char* name, std::vector<E> args) { return E::call(name, std::move(args)); }
E str(const char* s) { return E::string(s); }
E map(std::vector<std::pair<std::string, E>> entries) { return E::map(std::move(entries)); }
E i(int64_t v) { return E::integer(v); }

}  // namespace

// The numbers are the kinds that the folding and truncating calls below take: 0 date, 1 localtime,
// 2 time, 3 localdatetime, 4 datetime, 5 datetime.fromepoch, 6 datetime.fromepochmillis. A name
// that does not belong to the classifier gives -1, or an empty optional for the clock functions.
TEST(TemporalFold, NameClassifiers) {
  EXPECT_EQ(temporal_constructor_kind("DateTime"), 4);
  EXPECT_EQ(temporal_constructor_kind("datetime.fromEpochMillis"), 6);
  EXPECT_EQ(temporal_constructor_kind("week"), -1);
  EXPECT_EQ(duration_function_kind("DURATION.INDAYS"), 2);
  EXPECT_EQ(duration_function_kind("duration.inWeeks"), -1);
  EXPECT_EQ(temporal_truncate_kind("LocalDateTime.TRUNCATE"), 3);
  EXPECT_EQ(temporal_truncate_kind("duration.truncate"), -1);
  EXPECT_EQ(temporal_truncate_kind("truncate"), -1);
  // The name is 10 bytes long and \".truncate\" is 9, so cutting the suffix off by length would
  // land inside the two-byte character. The classifier has to answer -1 without stumbling on that.
  EXPECT_EQ(temporal_truncate_kind("\xC3\xA9truncate"), -1);
  const auto c = current_temporal_function_kind("localTime.transaction");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->kind, 1);
  EXPECT_EQ(c->clock, ClockKind::Transaction);
  // Case is loose in the part before the dot, as localTime above shows, but a capital letter in
  // the clock suffix is refused.
  EXPECT_FALSE(current_temporal_function_kind("date.Statement").has_value());
  EXPECT_FALSE(current_temporal_function_kind("duration.realtime").has_value());
  EXPECT_EQ(current_temporal_function_kind("datetime.realtime")->clock, ClockKind::Realtime);
  std::vector<E> tz_args{map({{"timezone", str("UTC")}})};
  EXPECT_NE(timezone_only_map_argument(tz_args), nullptr);
  std::vector<E> two{map({{"timezone", str("UTC")}, {"year", i(1)}})};
  // One more key beside timezone is enough to make the map an ordinary field map, so no pointer
  // comes back.
  EXPECT_EQ(timezone_only_map_argument(two), nullptr);
}

TEST(TemporalFold, StringsNullsAndNotFoldable) {
  EXPECT_EQ(fold(call("date", {str("2015-07-21")})), "2015-07-21");
  EXPECT_EQ(fold(call("DATETIME", {str("2015-07-21T12:30+02:00[Europe/Paris]")})),
            "2015-07-21T12:30+02:00[Europe/Paris]");
  EXPECT_EQ(fold(call("duration", {str("P1DT2H")})), "P1DT2H");
  EXPECT_EQ(fold(call("date", {str("2024-02-30")})),
            "error: invalid date() temporal literal '2024-02-30': invalid temporal value: invalid calendar date");
  // A time needs an offset in its text. The message nests the reader's own error behind the
  // function name and the quoted literal.
  EXPECT_EQ(fold(call("time", {str("10:00")})),
            "error: invalid time() temporal literal '10:00': invalid temporal value: missing zone offset");
  EXPECT_EQ(fold(call("date", {E::null()})), "null");
  // A literal null settles the result even for a clock function, whereas the same call without
  // arguments, below, is left unfolded.
  EXPECT_EQ(fold(call("date.statement", {E::null()})), "null");
  EXPECT_EQ(fold(call("date", {})), "<not foldable>");
  // A map holding just a timezone asks for the current date in that zone, which no literal can
  // supply, so it is left unfolded instead of failing for a missing year.
  EXPECT_EQ(fold(call("date", {map({{"timezone", str("UTC")}})})), "<not foldable>");
  EXPECT_EQ(fold(call("date.statement", {})), "<not foldable>");
  EXPECT_EQ(fold(call("date", {E::opaque()})), "<not foldable>");
  // One opaque value inside a map is enough to stop folding of the whole call.
  EXPECT_EQ(fold(call("date", {map({{"year", E::opaque()}})})), "<not foldable>");
  EXPECT_EQ(fold(call("toUpper", {str("x")})), "<not foldable>");
  // The same call folds at the top of this test; the true passed as third argument is what
  // prevents it here.
  EXPECT_EQ(fold(E::call("date", {str("2015-07-21")}, true)), "<not foldable>");
  // The argument count is checked before the strings are read, since neither \"a\" nor \"b\" is a
  // date and neither is complained about. The name is echoed with the caller's capitals.
  EXPECT_EQ(fold(call("Date", {str("a"), str("b")})), "error: Date() temporal constructor expects exactly 1 argument");
  // A literal of the wrong type is not an error at this stage; the call is just not folded.
  EXPECT_EQ(fold(call("date", {i(5)})), "<not foldable>");
}

// Fields either build a value from nothing or override a base value given under date, time or
// datetime. Without a base the largest unit is required (year, or hour for times), and smaller
// ones default to their first value. Unknown keys such as colour are ignored, and week takes
// precedence over month when both are present.
TEST(TemporalFold, FieldMaps) {
  // The argument is a full expression, so a base value can itself be a constructor call that has
  // to be folded first.
  struct Case { const char* kind; E arg; const char* want; };
  // Some rows need working out. 2024-05-15 is day 45 of its quarter (30 + 15), and day 45 of
  // quarter 1 is February 14 (31 + 14). Fractions add up: 1 ms, 2 us and 3 ns give .001002003,
  // while 5000 ms is 5,000,000,000 ns and exceeds the u32 limit of 4,294,967,295. A timezone
  // converts a base that has an offset, so 10:00+01:00 becomes 12:00+03:00, but merely labels a
  // bare hour. Changing the month to July keeps New York's zone and recomputes its offset from
  // -05:00 to -04:00.
  const Case cases[] = {
      {"date", map({{"year", i(2024)}, {"week", i(1)}, {"month", i(7)}}), "2024-01-01"},
      {"date", map({{"year", i(2024)}, {"quarter", i(2)}, {"dayOfQuarter", i(1)}}), "2024-04-01"},
      {"date", map({{"year", i(2024)}, {"ordinalDay", i(60)}}), "2024-02-29"},
      {"date", map({{"year", i(2015)}, {"week", i(30)}, {"dayOfWeek", i(2)}}), "2015-07-21"},
      {"date", map({{"month", i(5)}}), "error: temporal constructor missing required field 'year'"},
      {"date", map({{"year", i(2024)}, {"month", E::float_(1.5)}}),
       "error: temporal constructor field 'month' must be an integer"},
      {"date", map({{"year", i(2024)}, {"month", i(-1)}}), "error: temporal constructor field 'month' is outside u8 range"},
      {"date", map({{"year", i(5'000'000'000)}}), "error: temporal constructor field 'year' is outside i32 range"},
      {"date", map({{"year", i(2024)}, {"YEAR", i(2025)}}), "2024-01-01"},
      {"date", map({{"year", i(2024)}, {"colour", str("red")}}), "2024-01-01"},
      {"date", map({{"year", i(2023)}, {"month", i(2)}, {"day", i(29)}}), "error: invalid temporal value: invalid calendar date"},
      {"date", map({{"date", call("date", {str("2024-05-15")})}, {"quarter", i(1)}}), "2024-02-14"},
      {"date", map({{"date", call("date", {str("2024-05-15")})}, {"day", i(1)}}), "2024-05-01"},
      {"date", map({{"date", i(3)}}), "error: temporal constructor field 'date' must be a date or datetime"},
      {"localtime", map({{"minute", i(5)}}), "error: temporal constructor missing required field 'hour'"},
      {"localtime", map({{"hour", i(12)}, {"millisecond", i(1)}, {"microsecond", i(2)}, {"nanosecond", i(3)}}),
       "12:00:00.001002003"},
      {"localtime", map({{"hour", i(12)}, {"millisecond", i(5000)}}),
       "error: temporal constructor fractional second is outside u32 range"},
      {"localdatetime", map({{"year", i(2024)}}), "2024-01-01T00:00"},
      {"time", map({{"time", call("time", {str("10:00:00.5+01:00")})}, {"second", i(7)}}), "10:00:07.5+01:00"},
      {"time", map({{"hour", i(12)}}), "12:00Z"},
      {"time", map({{"time", call("time", {str("10:00+01:00")})}, {"timezone", str("+03:00")}}), "12:00+03:00"},
      {"time", map({{"hour", i(12)}, {"timezone", str("-05:00")}}), "12:00-05:00"},
      {"time", map({{"hour", i(12)}, {"timezone", str("Europe/Berlin")}}),
       "error: a time's timezone must be a UTC offset such as '+01:00', '-08:00' or 'Z', not the zone name "
       "'Europe/Berlin': a time of day has no date to take the zone's offset from"},
      {"time", map({{"hour", i(12)}, {"timezone", str("+1")}}),
       "error: invalid temporal value: offset must be Z, ±HH, ±HHMM, ±HH:MM, ±HHMMSS or ±HH:MM:SS"},
      {"time", map({{"hour", i(12)}, {"timezone", i(1)}}), "error: temporal constructor field 'timezone' must be a string"},
      {"datetime", map({{"datetime", call("datetime", {str("2024-06-01T12:00Z")})}, {"timezone", str("Europe/Berlin")}}),
       "2024-06-01T14:00+02:00[Europe/Berlin]"},
      {"datetime", map({{"year", i(2024)}, {"timezone", str("+05:00")}}), "2024-01-01T00:00+05:00"},
      {"datetime", map({{"year", i(2024)}, {"month", i(7)}, {"timezone", str("Europe/Berlin")}}),
       "2024-07-01T00:00+02:00[Europe/Berlin]"},
      {"datetime", map({{"year", i(2024)}}), "2024-01-01T00:00Z"},
      {"datetime", map({{"year", i(2024)}, {"timezone", str("Mars/Olympus")}}),
       "error: invalid temporal value: invalid zone id or local datetime"},
      {"datetime", map({{"date", call("date", {str("2024-03-10")})}, {"time", call("localtime", {str("02:30")})},
                        {"timezone", str("America/New_York")}}),
       "2024-03-10T02:30-04:00[America/New_York]"},
      {"datetime", map({{"datetime", call("datetime", {str("2024-01-15T10:00-05:00[America/New_York]")})},
                        {"month", i(7)}}),
       "2024-07-15T10:00-04:00[America/New_York]"},
      {"localdatetime", map({{"datetime", call("datetime", {str("2024-01-15T10:00Z")})},
                             {"time", call("localtime", {str("11:30")})}, {"day", i(2)}}),
       "2024-01-02T11:30"},
      {"duration", map({{"days", E::float_(1.5)}}), "P1DT12H"},
      {"duration", map({{"years", i(1)}, {"weeks", i(2)}, {"minutes", E::float_(1.5)}}), "P1Y14DT1M30S"},
      {"duration", map({{"months", str("x")}}), "error: temporal constructor field 'months' must be numeric"},
      {"datetime.fromepoch", map({{"year", i(1)}}), "error: datetime.fromepoch() expects seconds and nanoseconds"},
  };
  // The kind and the wanted text are streamed because a failure in a loop would otherwise not say
  // which row it came from.
  for (const auto& c : cases) EXPECT_EQ(fold(call(c.kind, {c.arg})), c.want) << c.kind << " -> " << c.want;
  // Called directly because a lone map never gets this far through fold: the last row of the table
  // shows it stopped by the argument count.
  EXPECT_EQ(temporal_from_fields(5, {}).error(), "datetime.fromepoch() does not accept a map argument");
}

// Converting between kinds keeps the clock reading and drops or adds the offset. A local value
// turned into a zoned one gets Z, and a zoned one turned local loses its offset without being
// shifted.
TEST(TemporalFold, ConversionsAndEpochs) {
  EXPECT_EQ(fold(call("time", {call("localtime", {str("10:00")})})), "10:00Z");
  EXPECT_EQ(fold(call("datetime", {call("localdatetime", {str("2024-01-01T10:00")})})), "2024-01-01T10:00Z");
  EXPECT_EQ(fold(call("date", {call("datetime", {str("2024-01-01T10:00+05:00")})})), "2024-01-01");
  // The reading stays 10:00; a conversion to UTC first would have given 05:00.
  EXPECT_EQ(fold(call("localtime", {call("time", {str("10:00+05:00")})})), "10:00");
  EXPECT_EQ(fold(call("time", {call("datetime", {str("2024-01-01T10:00+05:00")})})), "10:00+05:00");
  EXPECT_EQ(fold(call("date", {call("duration", {str("P1D")})})),
            "error: date() argument must be a string, date, localdatetime, or datetime");
  EXPECT_EQ(fold(call("duration", {call("date", {str("2024-01-01")})})),
            "error: duration() argument must be a string or duration");
  // The inner call's error comes out unchanged, not wrapped a second time by the outer date().
  EXPECT_EQ(fold(call("date", {call("date", {str("bad")})})),
            "error: invalid date() temporal literal 'bad': invalid temporal value: invalid date");
  // Nanoseconds of a full second or more can carry: 1,500,000,000 becomes one second and a half.
  EXPECT_EQ(fold(call("datetime.fromepoch", {i(0), i(1'500'000'000)})), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(fold(call("datetime.fromepoch", {i(0), i(-1)})), "error: datetime.fromepoch() nanoseconds out of range");
  // Two separate limits are at work. A negative count is refused under the function's own name
  // above, whereas 3,000,000,000 still fits an unsigned 32-bit number and is refused by the later
  // check on the value.
  EXPECT_EQ(fold(call("datetime.fromepoch", {i(0), i(3'000'000'000)})),
            "error: invalid temporal value: nanoseconds out of range");
  EXPECT_EQ(fold(call("datetime.fromepoch", {i(0)})), "error: datetime.fromepoch() expects seconds and nanoseconds");
  // With the right number of arguments, an opaque one defers the call; with too few, as above, it
  // fails at once.
  EXPECT_EQ(fold(call("datetime.fromepoch", {i(0), E::opaque()})), "<not foldable>");
  EXPECT_EQ(fold(call("datetime.fromepochmillis", {i(1500)})), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(fold(call("datetime.fromepochmillis", {})), "error: datetime.fromepochmillis() expects milliseconds");
  EXPECT_EQ(fold(call("datetime.fromepochmillis", {str("1")})), "<not foldable>");
  // Through fold, a string argument is simply not foldable, so the refusal is reached by calling
  // the function directly with kind 6.
  EXPECT_EQ(temporal_from_text(6, "1").error(), "datetime.fromepochmillis() does not accept a string argument");
  EXPECT_EQ(temporal_to_kind(5, TemporalFieldValue(int64_t{1})).error(),
            "datetime.fromepoch() does not accept a single property argument");
}

TEST(TemporalFold, DurationFunctions) {
  EXPECT_EQ(fold(call("duration.between", {call("date", {str("2024-01-01")})})),
            "error: duration between function expects exactly 2 arguments");
  // Null wins over measuring, both as a literal and, in the next check, as the outcome of an inner
  // call.
  EXPECT_EQ(fold(call("duration.between", {E::null(), call("date", {str("2024-01-01")})})), "null");
  EXPECT_EQ(fold(call("duration.between", {call("date", {E::null()}), call("date", {str("2024-01-01")})})), "null");
  // time('10:00') alone fails (no offset); the literal reader reads it at offset 0.
  EXPECT_EQ(fold(call("duration.between", {call("time", {str("10:00")}), call("time", {str("12:00")})})), "PT2H");
  // Whole months are counted first: January 15 to February 15 is one month, then February 15 to
  // March 14 is 14 + 14 = 28 days, as 2024 has a February 29.
  EXPECT_EQ(fold(call("duration.between", {call("date", {str("2024-01-15")}), call("date", {str("2024-03-14")})})),
            "P1M28D");
  // The span is 36 hours, and inDays keeps just the whole day. It also shows that a date and a
  // localdatetime can be measured against each other.
  EXPECT_EQ(fold(call("duration.inDays", {call("date", {str("2024-01-01")}),
                                          call("localdatetime", {str("2024-01-02T12:00")})})),
            "P1D");
  // Literal dates beyond the calendar range still measure.
  EXPECT_EQ(fold(call("duration.inMonths", {call("date", {str("2000-01-01")}), call("date", {str("20000-01-01")})})),
            "P18000Y");
  // The wider year range accepted above does not loosen the calendar: month 13 here, and February
  // 29 of a common year below, still fail with the constructor's message.
  EXPECT_EQ(fold(call("duration.between", {call("date", {str("2024-13-01")}), call("date", {str("2024-01-01")})})),
            "error: invalid date() temporal literal '2024-13-01': invalid temporal value: invalid calendar date");
  EXPECT_EQ(fold(call("duration.between", {call("date", {str("2023-02-29")}), call("date", {str("2024-01-01")})})),
            "error: invalid date() temporal literal '2023-02-29': invalid temporal value: invalid calendar date");
  EXPECT_EQ(fold(call("duration.between", {call("localtime", {str("25:00")}), call("date", {str("2024-01-01")})})),
            "error: invalid localtime() temporal literal '25:00': invalid temporal value: hour is out of range 0..=23");
  // A duration is folded without trouble but has no position on a timeline, so it cannot be an
  // endpoint.
  EXPECT_EQ(fold(call("duration.between", {call("duration", {str("P1D")}), call("date", {str("2024-01-01")})})),
            "error: duration between arguments must be temporal values");
  EXPECT_EQ(fold(call("duration.between", {E::opaque(), call("date", {str("2024-01-01")})})), "<not foldable>");
  // Checked on both sides, since a readable first argument must not hide an opaque second one.
  EXPECT_EQ(fold(call("duration.between", {call("date", {str("2024-01-01")}), E::opaque()})), "<not foldable>");
}

TEST(TemporalTruncate, Units) {
  // The unit name and the date are dereferenced unchecked, so this helper may only be given units
  // and dates that parse.
  auto d = [](const char* unit, const char* in) {
    auto r = truncate_date(*truncate_unit_from_name(unit), *parse_date(in));
    return r.ok() ? format_date(*r) : "error: " + r.error();
  };
  EXPECT_EQ(d("millennium", "2017-05-10"), "2000-01-01");
  // Truncation goes towards earlier years, not towards zero: year -50 falls to -100.
  EXPECT_EQ(d("century", "-000050-03-01"), "-000100-01-01");
  EXPECT_EQ(d("decade", "2019-12-31"), "2010-01-01");
  EXPECT_EQ(d("year", "2019-12-31"), "2019-01-01");
  // 2021-01-01 is a Friday in the last week of ISO year 2020, and that ISO year starts on Monday
  // 2019-12-30.
  EXPECT_EQ(d("weekYear", "2021-01-01"), "2019-12-30");
  EXPECT_EQ(d("week", "2024-03-14"), "2024-03-11");
  EXPECT_EQ(d("quarter", "2024-08-20"), "2024-07-01");
  EXPECT_EQ(d("MONTH", "2024-08-20"), "2024-08-01");
  EXPECT_EQ(d("day", "2024-08-20"), "2024-08-20");
  // Rounding down from year -9999 gives -10000, which the calendar refuses, so truncating a valid
  // date can fail.
  EXPECT_EQ(d("millennium", "-009999-05-01"), "error: invalid temporal value: invalid calendar date");
  // A known unit may still be wrong for the kind: hour is found by name and then refused for a
  // date.
  EXPECT_EQ(d("hour", "2024-08-20"), "error: date.truncate() unit must be a date unit");
  EXPECT_FALSE(truncate_unit_from_name("nanosecond").has_value());
  EXPECT_FALSE(truncate_unit_from_name("fortnight").has_value());

  auto t = [](const char* unit, const char* in) {
    auto r = truncate_time(*truncate_unit_from_name(unit), *parse_local_time(in));
    return r.ok() ? format_local_time(*r) : "error: " + r.error();
  };
  EXPECT_EQ(t("millisecond", "10:00:00.123456789"), "10:00:00.123");
  // Digits are cut, not rounded: 123456789 ns would round to .123457.
  EXPECT_EQ(t("microsecond", "10:00:00.123456789"), "10:00:00.123456");
  EXPECT_EQ(t("second", "10:11:12.5"), "10:11:12");
  EXPECT_EQ(t("minute", "10:11:12.5"), "10:11");
  EXPECT_EQ(t("hour", "10:11:12.5"), "10:00");
  // Day is the largest unit a time accepts, and it clears everything to midnight.
  EXPECT_EQ(t("day", "10:11:12.5"), "00:00");
  EXPECT_EQ(t("month", "10:11:12.5"), "error: time truncate unit must be day or a time unit");
}

// The input is truncated first and the override fields are applied to the result, so they refine
// the truncated value and not the original one.
TEST(TemporalTruncate, KindsWithOverrides) {
  auto tr = [](int kind, const char* unit, TemporalFieldValue in, TemporalFieldMap m = {}) {
    auto r = temporal_truncate(kind, *truncate_unit_from_name(unit), in, m);
    if (!r) return "error: " + r.error();
    return format_temporal(*r);
  };
  using V = TemporalFieldValue;
  const V d = *parse_date("2024-03-14");
  // March 14 falls back to Monday the 11th, and day 5 of that week is Friday the 15th.
  EXPECT_EQ(tr(0, "week", d, {{"dayOfWeek", int64_t{5}}}), "2024-03-15");
  EXPECT_EQ(tr(0, "month", d, {{"day", int64_t{20}}}), "2024-03-20");
  // Override keys ignore case, and the order they are applied in shows. The month starts on Friday
  // 2024-03-01; dayOfWeek 1 moves that to Monday, February 26, and day 20 then acts within
  // February.
  EXPECT_EQ(tr(0, "month", d, {{"DAYOFWEEK", int64_t{1}}, {"day", int64_t{20}}}), "2024-02-20");
  EXPECT_EQ(tr(0, "week", d, {{"dayOfWeek", int64_t{9}}}), "error: invalid temporal value: dayOfWeek must be in 1..=7");
  // The date is taken as written. In UTC this instant is already 04:00 on March 15.
  EXPECT_EQ(tr(0, "day", V(*parse_zoned_datetime("2024-03-14T23:00-05:00"))), "2024-03-14");
  EXPECT_EQ(tr(0, "day", V(*parse_local_time("10:00"))),
            "error: date.truncate() input must be a date, localdatetime, or datetime");
  EXPECT_EQ(tr(3, "hour", V(*parse_local_datetime("2024-03-14T10:45")), {{"minute", int64_t{5}}}), "2024-03-14T10:05");
  EXPECT_EQ(tr(3, "year", d), "2024-01-01T00:00");
  EXPECT_EQ(tr(3, "day", V(*parse_local_time("10:00"))),
            "error: datetime truncate input must be a date, localdatetime, or datetime");
  // New York's clocks jump at 02:00 that day, so midnight lies before the change and the offset
  // must be recomputed from -04:00 to -05:00.
  EXPECT_EQ(tr(4, "day", V(*parse_zoned_datetime("2024-03-10T12:00-04:00[America/New_York]"))),
            "2024-03-10T00:00-05:00[America/New_York]");
  EXPECT_EQ(tr(4, "hour", V(*parse_zoned_datetime("2024-03-10T12:30+01:00")), {{"timezone", std::string("Europe/Berlin")}}),
            "2024-03-10T12:00+01:00[Europe/Berlin]");
  EXPECT_EQ(tr(4, "month", d, {{"timezone", std::string("+05:00")}}), "2024-03-01T00:00+05:00");
  EXPECT_EQ(tr(4, "month", d), "2024-03-01T00:00Z");
  // The timezone override replaces the offset and leaves the reading at 10:00. This differs from a
  // time base in a constructor map, where the timezone shifts the clock.
  EXPECT_EQ(tr(2, "hour", V(*parse_zoned_time("10:45+02:00")), {{"timezone", std::string("+05:00")}}), "10:00+05:00");
  EXPECT_EQ(tr(2, "hour", V(*parse_zoned_time("10:45+02:00"))), "10:00+02:00");
  EXPECT_EQ(tr(2, "minute", V(*parse_local_datetime("2024-01-01T10:45:30"))), "10:45Z");
  // The old half second is removed by the truncation, so the override of 7 is all that remains of
  // the fraction. The offset goes too, as kind 1 has none.
  EXPECT_EQ(tr(1, "second", V(*parse_zoned_datetime("2024-01-01T10:45:30.5+01:00")), {{"nanosecond", int64_t{7}}}),
            "10:45:30.000000007");
  EXPECT_EQ(tr(1, "second", d), "error: time truncate input must be a time, localtime, localdatetime, or datetime");
  // Kind 7 is refused with a message of its own, although the unit and the input are both valid.
  EXPECT_EQ(tr(7, "day", d), "error: duration.truncate() is not a temporal truncate function");
}
