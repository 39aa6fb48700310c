/*
 * Checks the readers and writers of temporal text in both directions. The tables feed the accepted
 * spellings to a parser, compare the canonical text from its formatter, and parse that text again
 * to get an equal value, so what is written can be read back. Refusals are compared by their full
 * message in most cases, which makes the wording part of the contract. A last test pushes damaged
 * texts through all seven readers to show that they return instead of aborting.
 */
#include <gtest/gtest.h>

#include <string>

#include "types/temporal/temporal_text.h"

using namespace dalq;

namespace {

// Works for the different result types of the readers. The error is touched only after ok() is
// ruled out, and the <ok> marker makes an unexpected success show up as a plain text mismatch.
template <class R>
std::string err_text(const R& r) {
  if (r.ok()) return "<ok>";
  return r.error().to_string();
}

std::string inv(const std::string& m) { return "invalid temporal value: " + m; }
// Some refusals carry the prefix twice, because an error that already has it is wrapped again.
// Which of inv and inv2 a row uses is therefore part of what is checked.
std::string inv2(const std::string& m) { return inv(inv(m)); }

}  // namespace

TEST(TemporalText, DatesReadAndWriteBack) {
  struct Case { const char* in; const char* out; };
  // Without dashes the number of digits decides the form: 8 is a calendar date, 7 a year and day
  // of year, 6 a year and month, 4 a year. Day 202 of 2015 is July 21, since June ends on day 181.
  // Parts left out fall to the first: a week alone means its Monday, a month its first day.
  const Case cases[] = {
      {"2015-07-21", "2015-07-21"},   {"20150721", "2015-07-21"},
      {"-000044-03-15", "-000044-03-15"}, {"+002015-07-21", "2015-07-21"},
      {"0000-01-01", "0000-01-01"},   {"9999-12-31", "9999-12-31"},
      {"2015-W30-2", "2015-07-21"},   {"2015W302", "2015-07-21"},
      {"2015-W30", "2015-07-20"},     {"2015W30", "2015-07-20"},
      {"2015-W53-4", "2015-12-31"},   {"2015-202", "2015-07-21"},
      {"2015202", "2015-07-21"},      {"2015-07", "2015-07-01"},
      {"201507", "2015-07-01"},       {"2015", "2015-01-01"},
  };
  for (const auto& c : cases) {
    auto d = parse_date(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << err_text(d);
    EXPECT_EQ(format_date(*d), c.out) << c.in;
    // The canonical text must be readable too, including signed six-digit years.
    auto back = parse_date(format_date(*d));
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(*back, *d);
  }
}

TEST(TemporalText, DateRefusals) {
  struct Case { const char* in; std::string msg; };
  // Week 53 is in the general range but 2017 has only 52 weeks, so it gets a different message
  // from week 54. Likewise 2015366 is well formed, yet 2015 ends at day 365.
  const Case cases[] = {
      {"2017-W53-1", inv2("invalid ISO week date")},
      {"2015-W54", inv2("week must be in 1..=53")},
      {"2015-W30-9", inv2("dayOfWeek must be in 1..=7")},
      {"2015-Wx", inv("invalid ISO week date")},
      {"20x5-W30", inv("invalid ISO week year")},
      {"2015-W3x-1", inv("invalid ISO week")},
      {"2015-W30-x", inv("invalid ISO day")},
      {"201513", inv2("invalid calendar date")},
      {"2015-13", inv2("invalid calendar date")},
      {"2015366", inv2("ordinalDay must be valid for year")},
      {"2024-02-30", inv("invalid calendar date")},
      {"hello", inv("invalid date")},
      {"", inv("invalid date")},
      // A cut inside a multi-byte character is a refusal, never a crash.
      {"2015-\xC3\xA9\xC3", inv("invalid ordinal day")},
      {"2015-\xC3\xA9", inv("invalid month")},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text(parse_date(c.in)), c.msg) << c.in;
}

TEST(TemporalText, LocalTimes) {
  struct Case { const char* in; const char* out; };
  // Output has at least hours and minutes. Seconds are written when they or the fraction are not
  // zero, and trailing zeros of a fraction are dropped.
  const Case cases[] = {
      {"12:30", "12:30"},           {"12:30:05", "12:30:05"},
      {"12:30:00.25", "12:30:00.25"}, {"00:00:00.000000001", "00:00:00.000000001"},
      {"21", "21:00"},              {"2140", "21:40"},
      {"214032.142", "21:40:32.142"}, {"T10:00", "10:00"},
      {"23:59:59.999999999", "23:59:59.999999999"},
  };
  for (const auto& c : cases) {
    auto t = parse_local_time(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << err_text(t);
    EXPECT_EQ(format_local_time(*t), c.out);
    auto back = parse_local_time(format_local_time(*t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *t);
  }
  // Among the refusals are hour 24, single-digit parts, an offset on a local time and a fraction
  // of ten digits, one more than nanoseconds can hold.
  for (const char* bad : {"24:00", "12:60", "12:30:60", "1", "12:3", "12:30Z", "12:30:00.1234567891", ""})
    EXPECT_FALSE(parse_local_time(bad).ok()) << bad;
}

TEST(TemporalText, Offsets) {
  struct Ok { const char* in; int32_t secs; const char* out; };
  // The sign covers all the parts: -05:30:15 is -(18000 + 1800 + 15) = -19815 seconds. The largest
  // value here is +25:59:59, or 93599 seconds, and +26:00 is refused further down.
  const Ok oks[] = {
      {"Z", 0, "Z"},          {"+00:00", 0, "Z"},        {"+0100", 3600, "+01:00"},
      {"+01:00", 3600, "+01:00"}, {"+01", 3600, "+01:00"}, {"-05:30:15", -19815, "-05:30:15"},
      {"-053015", -19815, "-05:30:15"}, {"+25:59:59", 93599, "+25:59:59"}, {"-05:30", -19800, "-05:30"},
  };
  for (const auto& c : oks) {
    auto o = parse_utc_offset(c.in);
    ASSERT_TRUE(o.ok()) << c.in << ": " << err_text(o);
    EXPECT_EQ(o->seconds_east, c.secs) << c.in;
    EXPECT_EQ(format_utc_offset(*o), c.out);
  }
  // This is the answer when the text has none of the accepted lengths, or is a lone letter other
  // than a capital Z. Texts of a fitting length get a message about the part that is wrong.
  const std::string shape = inv("offset must be Z, ±HH, ±HHMM, ±HH:MM, ±HHMMSS or ±HH:MM:SS");
  struct Bad { const char* in; std::string msg; };
  const Bad bads[] = {
      {"+1", shape},
      {"z", shape},
      {"+1:00", inv("invalid offset hour")},
      {"+01-00", inv("offset separator must be ':'")},
      {"+01:00-00", inv("offset separator must be ':'")},
      {"+01:60", inv("offset minute and second must be in 0..=59")},
      {"+26:00", inv2("offset out of range")},
      {"x01:00", inv("offset must start with '+' or '-'")},
      {"+01x0", inv("invalid offset minute")},
      {"+0100x0", inv("invalid offset second")},
  };
  for (const auto& c : bads) EXPECT_EQ(err_text(parse_utc_offset(c.in)), c.msg) << c.in;
}

TEST(TemporalText, ZonedTimes) {
  struct Case { const char* in; const char* out; };
  // The time and the offset may each be in compact or extended form, independently of one another.
  // A zero offset is written as Z.
  const Case cases[] = {
      {"12:30Z", "12:30Z"},
      {"08:15:30.5-05:00", "08:15:30.5-05:00"},
      {"21:40:32.142+0100", "21:40:32.142+01:00"},
      {"2140-02", "21:40-02:00"},
      {"214032.142Z", "21:40:32.142Z"},
      {"12:00+00:00", "12:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_zoned_time(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << err_text(t);
    EXPECT_EQ(format_zoned_time(*t), c.out);
    auto back = parse_zoned_time(format_zoned_time(*t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *t);
  }
  // The same text is a valid local time; only the zoned reader insists on an offset.
  EXPECT_EQ(err_text(parse_zoned_time("12:30")), inv("missing zone offset"));
}

TEST(TemporalText, LocalDateTimes) {
  struct Case { const char* in; const char* out; };
  // Each date form can be joined with each style of time shown, and a time of just the hour is
  // enough after the T.
  const Case cases[] = {
      {"2015-07-21T12:30", "2015-07-21T12:30"},
      {"2015-07-21T21:40:32.142", "2015-07-21T21:40:32.142"},
      {"2015-W30-2T214032.142", "2015-07-21T21:40:32.142"},
      {"2015T214032.142", "2015-01-01T21:40:32.142"},
      {"20150721T21:40", "2015-07-21T21:40"},
      {"2015-W30T2140", "2015-07-20T21:40"},
      {"2015202T21", "2015-07-21T21:00"},
      {"-000044-03-15T00:00:00.5", "-000044-03-15T00:00:00.5"},
  };
  for (const auto& c : cases) {
    auto v = parse_local_datetime(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << err_text(v);
    EXPECT_EQ(format_local_datetime(*v), c.out);
    auto back = parse_local_datetime(format_local_datetime(*v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *v);
  }
  // Neither this text nor the next has a T. One that looks like a date keeps the calendar
  // complaint, while other text gets the local datetime message.
  auto no_t = parse_local_datetime("2015-13-01");
  ASSERT_FALSE(no_t.ok());
  EXPECT_EQ(err_text(no_t), "invalid temporal value: invalid calendar date");
  auto no_t2 = parse_local_datetime("2015-07-21 x");
  ASSERT_FALSE(no_t2.ok());
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(no_t2.error().message.rfind("invalid local datetime: ", 0), 0u) << err_text(no_t2);
  EXPECT_EQ(err_text(parse_local_datetime("2015-07-21T25:00")).rfind("invalid temporal value: ", 0), 0u);
}

TEST(TemporalText, ZonedDateTimes) {
  struct Case { const char* in; const char* out; };
  // A bracketed zone supplies the offset when none is written: London in July gives +01:00. A
  // bracketed plain offset acts as the offset itself and is not repeated in the output.
  const Case cases[] = {
      {"2015-07-21T12:30+02:00[Europe/Paris]", "2015-07-21T12:30+02:00[Europe/Paris]"},
      {"2015-07-21T10:30Z", "2015-07-21T10:30Z"},
      {"2015-07-21T21:40:32.142+0100", "2015-07-21T21:40:32.142+01:00"},
      {"2015-W30-2T214032.142Z", "2015-07-21T21:40:32.142Z"},
      {"2015T214032-0100", "2015-01-01T21:40:32-01:00"},
      {"2015202T21+18:00", "2015-07-21T21:00+18:00"},
      {"2015-07-21T21:40:32.142[Europe/London]", "2015-07-21T21:40:32.142+01:00[Europe/London]"},
      {"2015-07-21T21:40:32.142+0100[Europe/London]", "2015-07-21T21:40:32.142+01:00[Europe/London]"},
      {"2024-01-15T12:00[UTC]", "2024-01-15T12:00Z[UTC]"},
      // An instant given in UTC is read on the zone's clock.
      {"2024-06-01T12:00Z[Europe/Berlin]", "2024-06-01T14:00+02:00[Europe/Berlin]"},
      {"-000044-03-15T12:00-00:30", "-000044-03-15T12:00-00:30"},
      // A wall-clock time in a gap keeps its reading with the later offset.
      {"2024-03-10T02:30[America/New_York]", "2024-03-10T02:30-04:00[America/New_York]"},
      {"2024-11-03T01:30-05:00[America/New_York]", "2024-11-03T01:30-05:00[America/New_York]"},
      {"2024-06-01T12:00+02:00[+02:00]", "2024-06-01T12:00+02:00"},
      {"2024-06-01T12:00Z[+02:00]", "2024-06-01T14:00+02:00"},
  };
  for (const auto& c : cases) {
    auto v = parse_zoned_datetime(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << err_text(v);
    EXPECT_EQ(format_zoned_datetime(*v), c.out);
    auto back = parse_zoned_datetime(format_zoned_datetime(*v));
    ASSERT_TRUE(back.ok()) << c.out << ": " << err_text(back);
    // Equality covers more than the instant's text, so the zone must survive the round trip as
    // well.
    EXPECT_EQ(*back, *v);
  }
  EXPECT_EQ(err_text(parse_zoned_datetime("2015-07-21T12:30")), inv("missing datetime offset"));
  EXPECT_EQ(err_text(parse_zoned_datetime("2015-07-21T12:30Z[UTC")), inv("zone id suffix must end with ']'"));
  EXPECT_EQ(err_text(parse_zoned_datetime("2015-07-21T12:30[Mars/Olympus]")),
            inv2("invalid zone id or local datetime"));
  // A written offset is kept even where today's rules give another one, so
  // every stored text reads back.
  auto odd = parse_zoned_datetime("2024-06-01T12:00+05:00[Europe/Berlin]");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(format_zoned_datetime(*odd), "2024-06-01T12:00+05:00[Europe/Berlin]");
  // Keeping a written offset has limits: the zone must still exist, and a bracketed plain offset
  // must agree with the one before it. Z is the exception, as the last row of the table shows,
  // because it is converted.
  EXPECT_FALSE(parse_zoned_datetime("2024-06-01T12:00+05:00[Mars/Olympus]").ok());
  EXPECT_FALSE(parse_zoned_datetime("2024-06-01T12:00+05:00[+06:00]").ok());
}

TEST(TemporalText, DurationsRead) {
  struct Case { const char* in; int64_t months; int64_t days; int64_t nanos; };
  const int64_t s = 1'000'000'000;
  // Years fold into months (1Y2M is 14) and weeks into days, while days and time stay apart. A
  // fraction of a day spills into time, so 1.5D is one day and 12 hours. Units may come out of
  // order, and a repeated one does not add up: P1Y1Y is 12 months, not 24.
  const Case cases[] = {
      {"P1Y2M3DT4H5M6.5S", 14, 3, (4 * 3600 + 5 * 60 + 6) * s + s / 2},
      {"PT0S", 0, 0, 0}, {"P0D", 0, 0, 0}, {"P", 0, 0, 0}, {"PT", 0, 0, 0},
      {"P7D", 0, 7, 0}, {"P2W", 0, 14, 0},
      {"PT-1M-30S", 0, 0, -90 * s},
      {"P1.5D", 0, 1, 12 * 3600 * s},
      {"P0001-02-03T04:05:06", 14, 3, (4 * 3600 + 5 * 60 + 6) * s},
      {"P1Y1Y", 12, 0, 0},
      {"PT1M2H", 0, 0, (2 * 3600 + 60) * s},
      // Refused by the designator rules, then read as ISO.
      {"-P1D", 0, -1, 0}, {"p1dt2h", 0, 1, 2 * 3600 * s}, {"PT1.5H", 0, 0, 5400 * s},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << err_text(d);
    EXPECT_EQ(d->months, c.months) << c.in;
    EXPECT_EQ(d->days, c.days) << c.in;
    // time_nanos can exceed 64 bits, and comparing inside EXPECT_TRUE avoids relying on gtest to
    // print such a number.
    EXPECT_TRUE(d->time_nanos == c.nanos) << c.in;
  }
  // Time units need the T before them and date units must not follow it, so P1H and PT1D both
  // fail.
  for (const char* bad : {"P1H", "1D", "P1X", "PT1D", "P1.2.3D", ""})
    EXPECT_FALSE(parse_duration(bad).ok()) << bad;
}

TEST(TemporalText, DurationsWriteAndReadBack) {
  struct Case { int64_t months; int64_t days; __int128 nanos; const char* out; };
  const int64_t s = 1'000'000'000;
  // Each part carries its own sign, so 12 months, -3 days and a negative time become
  // P1Y-3DT-1H-0.000000001S. Days are not regrouped into weeks, and an all-zero value is written
  // PT0S so that the text is never a bare P.
  const Case cases[] = {
      {0, 0, 0, "PT0S"},
      {14, 3, (4 * 3600 + 5 * 60 + 6) * s + s / 2, "P1Y2M3DT4H5M6.5S"},
      {-14, 0, 0, "P-1Y-2M"},
      {0, 7, 0, "P7D"},
      {0, 1, 0, "P1D"},
      {-1, 0, 0, "P-1M"},
      {0, 0, -90 * s, "PT-1M-30S"},
      {0, 0, -s / 2, "PT-0.5S"},
      {0, 0, 1, "PT0.000000001S"},
      {0, 0, 3600 * s, "PT1H"},
      {12, -3, -(3600 * s + 1), "P1Y-3DT-1H-0.000000001S"},
  };
  for (const auto& c : cases) {
    DurationValue d;
    d.months = c.months;
    d.days = c.days;
    d.time_nanos = c.nanos;
    EXPECT_EQ(format_duration(d), c.out);
    auto back = parse_duration(format_duration(d));
    ASSERT_TRUE(back.ok()) << c.out << ": " << err_text(back);
    EXPECT_TRUE(*back == d) << c.out;
  }
  // Hours beyond 64 bits are written in full.
  DurationValue huge;
  // 2^126 ns is about 2.36e25 hours, far beyond a 64-bit count, so checking for PT2 catches an
  // hour figure that was narrowed on the way out.
  huge.time_nanos = static_cast<__int128>(1) << 126;
  EXPECT_EQ(format_duration(huge).substr(0, 3), "PT2");
}

TEST(TemporalText, CutAndBentTextsAreRefusedNotFatal) {
  // Every prefix of valid texts, and each with one byte replaced by a
  // troublesome one, goes through every reader: refusals only, no aborts.
  const char* samples[] = {"2015-07-21T12:30:45.123456789+02:00[Europe/Paris]", "-000044-03-15",
                           "2015-W30-2T214032.142Z", "P1Y2M3DT4H5M6.5S", "P0001-02-03T04:05:06",
                           "+05:30:15", "2015202T21+18:00"};
  // The set has a lead byte with no continuation, the separators the readers split on, a digit and
  // a zero byte.
  const char bends[] = {'\xC3', '-', '+', 'T', 'W', '.', ':', '[', ']', 'Z', '9', '\0'};
  // The results are discarded because a bent text may still be valid; what counts is that each
  // call returns.
  auto all = [](std::string_view t) {
    (void)parse_date(t);
    (void)parse_local_time(t);
    (void)parse_utc_offset(t);
    (void)parse_zoned_time(t);
    (void)parse_local_datetime(t);
    (void)parse_zoned_datetime(t);
    (void)parse_duration(t);
  };
  for (const char* s : samples) {
    const std::string text(s);
    // The bound is inclusive, so both the empty text and the full sample are tried.
    for (size_t n = 0; n <= text.size(); ++n) all(std::string_view(text).substr(0, n));
    for (size_t i = 0; i < text.size(); ++i)
      for (char b : bends) {
        // A fresh copy for each try keeps the damage to a single byte.
        std::string bent = text;
        bent[i] = b;
        all(bent);
      }
  }
}
