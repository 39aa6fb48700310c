// Writers produce the one canonical text of each kind; readers first offer
// the text to the strict ISO readers and then apply our own rules for week,
// ordinal and reduced dates, offsets and the alternative duration form.
#include "types/temporal/temporal_text.h"

#include <cstdlib>
#include <limits>

#include "types/temporal/iso_reader.h"
#include "types/temporal/temporal_calendar.h"
#include "types/temporal/temporal_duration.h"
#include "types/temporal/temporal_zone.h"

namespace dalq {
namespace {

// Builds the invalid_temporal error with which the readers below report their own messages.
PropertyCodecError cerr(std::string m) { return PropertyCodecError::invalid_temporal(std::move(m)); }
// A constructor failure keeps its displayed text as the message.
PropertyCodecError from_value_error(const ValueError& e) { return cerr(e.to_string()); }
// Only the message survives here. A caller that needs the invalid_calendar_date flag has to test
// it before converting the error.
PropertyCodecError from_read_error(const iso::ReadError& e) { return cerr(e.message); }

// Adapts the constructors that fail with ValueError to the error type of the readers, so a reader
// can return their result directly. A value is moved through unchanged.
template <class T>
Result<T, PropertyCodecError> lift(Result<T, ValueError> r) {
  if (!r) return make_err(from_value_error(r.error()));
  return std::move(r).value();
}

// Collects digits from the lowest up and then emits them in reverse. The loop runs at least once,
// so 0 still gives a digit. The width is a minimum and cuts nothing off: 7 at width 2 gives "07",
// 12345 at width 4 stays "12345". The buffer has room for the 20 digits of the largest 64-bit
// value.
void append_padded(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void append_i128(std::string& out, __int128 v) {
  if (v < 0) out.push_back('-');
  // The magnitude is formed in unsigned arithmetic because negating the smallest signed 128-bit
  // value would overflow. It has at most 39 digits, which fit the buffer.
  unsigned __int128 u = v < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                              : static_cast<unsigned __int128>(v);
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Nine fraction digits without trailing zeros.
void append_fraction(std::string& out, uint32_t nanos) {
  // Padding to nine digits first keeps the leading zeros that give the fraction its scale:
  // 1,500,000 ns becomes "001500000" and then ".0015". Zero would leave a bare point, so callers
  // test for a nonzero fraction before calling.
  std::string f;
  append_padded(f, nanos, 9);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out += f;
}

void append_date(std::string& out, const DateValue& v) {
  // A negative year is written with a sign and six digits, so -44 becomes "-000044". The value is
  // widened before it is negated so that the negation cannot overflow a narrower type.
  if (v.year < 0) {
    out += "-00";
    append_padded(out, static_cast<uint64_t>(-int64_t{v.year}), 4);
  } else {
    append_padded(out, static_cast<uint64_t>(v.year), 4);
  }
  out.push_back('-');
  append_padded(out, static_cast<uint64_t>(v.month), 2);
  out.push_back('-');
  append_padded(out, static_cast<uint64_t>(v.day), 2);
}

void append_time(std::string& out, const LocalTimeValue& t) {
  append_padded(out, t.hour, 2);
  out.push_back(':');
  append_padded(out, t.minute, 2);
  // Seconds are dropped only when the fraction is zero too. Noon is "12:00", while half a second
  // later is "12:00:00.5", because a fraction needs a seconds field in front of it.
  if (t.second != 0 || t.nanos != 0) {
    out.push_back(':');
    append_padded(out, t.second, 2);
    if (t.nanos != 0) append_fraction(out, t.nanos);
  }
}

void append_offset(std::string& out, const UtcOffsetValue& o) {
  if (o.seconds_east == 0) {
    out.push_back('Z');
    return;
  }
  // Dividing the magnitude keeps the sign out of the single fields. For -3661 the parts are 1, 1
  // and 1, written as "-01:01:01"; 19800 gives "+05:30" with no seconds field.
  const int64_t a = o.seconds_east < 0 ? -int64_t{o.seconds_east} : o.seconds_east;
  out.push_back(o.seconds_east < 0 ? '-' : '+');
  append_padded(out, static_cast<uint64_t>(a / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(a % 3600 / 60), 2);
  if (a % 60 != 0) {
    out.push_back(':');
    append_padded(out, static_cast<uint64_t>(a % 60), 2);
  }
}

}  // namespace

std::string format_date(const DateValue& v) {
  std::string s;
  append_date(s, v);
  return s;
}

std::string format_local_time(const LocalTimeValue& v) {
  std::string s;
  append_time(s, v);
  return s;
}

std::string format_utc_offset(const UtcOffsetValue& v) {
  std::string s;
  append_offset(s, v);
  return s;
}

std::string format_zoned_time(const ZonedTimeValue& v) {
  std::string s;
  append_time(s, v.time);
  append_offset(s, v.offset);
  return s;
}

std::string format_local_datetime(const LocalDateTimeValue& v) {
  std::string s;
  append_date(s, v.date);
  s.push_back('T');
  append_time(s, v.time);
  return s;
}

std::string format_zoned_datetime(const ZonedDateTimeValue& v) {
  std::string s;
  append_date(s, v.datetime.date);
  s.push_back('T');
  append_time(s, v.datetime.time);
  append_offset(s, v.offset);
  // The offset is written even when a zone is present, and before the bracket, which is where
  // parse_zoned_datetime looks for it. That lets the recorded offset be read back instead of being
  // derived from the zone again.
  if (v.zone_id) {
    s.push_back('[');
    s += *v.zone_id;
    s.push_back(']');
  }
  return s;
}

// Months, days and time are written independently: days are not carried into months, nor hours
// into days, so 36 hours come out as "PT36H". Each part carries its own sign.
std::string format_duration(const DurationValue& v) {
  // Zero parts are skipped below, so an all-zero duration would otherwise end up as a bare "P".
  if (v.months == 0 && v.days == 0 && v.time_nanos == 0) return "PT0S";
  std::string s = "P";
  // Division truncates toward zero, so years and months share a sign: -14 months gives -1 and -2,
  // written "P-1Y-2M".
  const int64_t years = v.months / 12, months = v.months % 12;
  if (years != 0) {
    append_i128(s, years);
    s.push_back('Y');
  }
  if (months != 0) {
    append_i128(s, months);
    s.push_back('M');
  }
  if (v.days != 0) {
    append_i128(s, v.days);
    s.push_back('D');
  }
  const __int128 n = v.time_nanos;
  // Hours are written in full even beyond 64 bits.
  const __int128 hours = n / kNanosPerHour;
  // The remainder keeps the sign of the total, and so do the parts taken from it. For -5400
  // seconds the hours are -1 and the minutes -30, written "PT-1H-30M".
  const __int128 rest = n - hours * kNanosPerHour;
  const auto minutes = static_cast<int64_t>(rest / kNanosPerMinute);
  const auto seconds = static_cast<int64_t>((rest % kNanosPerMinute) / kNanosPerSec);
  const auto nanos = static_cast<int64_t>(rest % kNanosPerSec);
  if (hours != 0) {
    s.push_back('T');
    append_i128(s, hours);
    s.push_back('H');
  } else if (minutes == 0 && seconds == 0 && nanos == 0) {
    // With no time part the text must end before the "T", as in "P1D".
    return s;
  } else {
    s.push_back('T');
  }
  if (minutes != 0) {
    append_i128(s, minutes);
    s.push_back('M');
  }
  if (seconds == 0 && nanos == 0) return s;
  // Seconds and fraction are joined so that the sign can be written separately. For -500,000,000
  // ns the whole seconds are 0 and could not show a minus; the joined total is negative and gives
  // "PT-0.5S".
  const int64_t total = seconds * kNanosPerSec + nanos;
  const int64_t abs_total = total < 0 ? -total : total;
  if (total < 0) s.push_back('-');
  append_i128(s, abs_total / kNanosPerSec);
  if (abs_total % kNanosPerSec != 0) append_fraction(s, static_cast<uint32_t>(abs_total % kNanosPerSec));
  s.push_back('S');
  return s;
}

std::string format_temporal(const TemporalValue& v) {
  // The case numbers are the positions of the alternatives in TemporalValue, so a change to that
  // order has to be matched here.
  switch (v.index()) {
    case 0: return format_date(std::get<0>(v));
    case 1: return format_local_time(std::get<1>(v));
    case 2: return format_zoned_time(std::get<2>(v));
    case 3: return format_local_datetime(std::get<3>(v));
    case 4: return format_zoned_datetime(std::get<4>(v));
    default: return format_duration(std::get<5>(v));
  }
}

// --- readers -------------------------------------------------------------------

Result<DateValue, PropertyCodecError> parse_date(std::string_view text) {
  // The ISO reader has the first say. The forms below are tried only for text it refuses for some
  // reason other than an impossible calendar date.
  auto lib = iso::read_date(text);
  if (lib) return *lib;
  // A whole date with an impossible day or month is no other form either.
  if (lib.error().invalid_calendar_date) return make_err(cerr("invalid calendar date"));
  // A "W" marks a week date, with or without dashes: "2024-W05-3", "2024W053", "2024-W05" and
  // "2024W05". The dash before the "W" is removed from the year. What follows is split at its dash
  // if it has one, otherwise by length: three characters are week and day, two are the week alone.
  if (const size_t w = text.find('W'); w != std::string_view::npos) {
    std::string_view year_part = text.substr(0, w);
    if (!year_part.empty() && year_part.back() == '-') year_part.remove_suffix(1);
    const int32_t year = DALQ_TRY(parse_year_digits(year_part, "invalid ISO week year"));
    const std::string_view rest = text.substr(w + 1);
    std::string_view week_text, day_text;
    bool has_day = true;
    if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
      week_text = rest.substr(0, dash);
      day_text = rest.substr(dash + 1);
    } else if (rest.size() == 3) {
      week_text = rest.substr(0, 2);
      day_text = rest.substr(2);
    } else if (rest.size() == 2) {
      week_text = rest;
      has_day = false;
    } else {
      return make_err(cerr("invalid ISO week date"));
    }
    const uint8_t week = DALQ_TRY(parse_unsigned_8(week_text, "invalid ISO week"));
    std::optional<uint8_t> day;
    if (has_day) day = DALQ_TRY(parse_unsigned_8(day_text, "invalid ISO day"));
    // The year here is the ISO week year, which can differ from the calendar year of the result:
    // 2020-W53-5 is 2021-01-01. Without a day in the text, the constructor receives an empty day.
    return lift(date_from_iso_week(year, week, day));
  }
  // The remaining forms are told apart by length and by the dash at index 4. A missing month or
  // day counts as the first, so "2024" is 2024-01-01 and "202403" is 2024-03-01.
  const size_t n = text.size();
  const bool digits = is_all_digits(text);
  if (n == 4 && digits) {
    const int32_t y = DALQ_TRY(parse_year_digits(text, "invalid year"));
    return lift(first_day_of_month(y, 1));
  }
  if (n == 6 && digits) {
    const int32_t y = DALQ_TRY(parse_year_digits(text.substr(0, 4), "invalid year"));
    const uint8_t m = DALQ_TRY(parse_unsigned_8(text.substr(4, 2), "invalid month"));
    return lift(first_day_of_month(y, m));
  }
  // Seven digits are a year and a day of the year, not a year, month and single-digit day:
  // "2024060" is day 60 of a leap year, 2024-02-29.
  if (n == 7 && digits) {
    const int32_t y = DALQ_TRY(parse_year_digits(text.substr(0, 4), "invalid year"));
    const uint16_t o = DALQ_TRY(parse_ordinal_day(text.substr(4, 3)));
    return lift(date_from_ordinal(y, o));
  }
  // The length is tested before the dash, so index 4 exists. Seven characters leave two for a
  // month ("2024-03"), eight leave three for an ordinal day ("2024-060").
  if (n == 7 && text[4] == '-') {
    const int32_t y = DALQ_TRY(parse_year_digits(text.substr(0, 4), "invalid year"));
    const uint8_t m = DALQ_TRY(parse_unsigned_8(text.substr(5, 2), "invalid month"));
    return lift(first_day_of_month(y, m));
  }
  if (n == 8 && text[4] == '-') {
    const int32_t y = DALQ_TRY(parse_year_digits(text.substr(0, 4), "invalid year"));
    const uint16_t o = DALQ_TRY(parse_ordinal_day(text.substr(5, 3)));
    return lift(date_from_ordinal(y, o));
  }
  return make_err(cerr("invalid date"));
}

Result<LocalTimeValue, PropertyCodecError> parse_local_time(std::string_view text) {
  auto t = iso::read_time(text);
  if (!t) return make_err(from_read_error(t.error()));
  return *t;
}

Result<UtcOffsetValue, PropertyCodecError> parse_utc_offset(std::string_view text) {
  if (text == "Z") return UtcOffsetValue{0};
  const size_t n = text.size();
  // The length alone selects the form, and rejecting all other lengths here, empty text included,
  // keeps every fixed position read below inside the text.
  if (n != 3 && n != 5 && n != 6 && n != 7 && n != 9)
    return make_err(cerr("offset must be Z, ±HH, ±HHMM, ±HH:MM, ±HHMMSS or ±HH:MM:SS"));
  if (text[0] != '+' && text[0] != '-') return make_err(cerr("offset must start with '+' or '-'"));
  const int32_t sign = text[0] == '-' ? -1 : 1;
  // Two-character fields read as signed decimal numbers.
  auto field = [&](size_t at, const char* msg) -> Result<int32_t, PropertyCodecError> {
    const std::string_view f = text.substr(at, 2);
    size_t k = 0;
    bool neg = false;
    if (k < f.size() && (f[k] == '+' || f[k] == '-')) neg = f[k++] == '-';
    if (k >= f.size()) return make_err(cerr(msg));
    int32_t v = 0;
    for (; k < f.size(); ++k) {
      if (f[k] < '0' || f[k] > '9') return make_err(cerr(msg));
      v = v * 10 + (f[k] - '0');
    }
    return neg ? -v : v;
  };
  const int32_t h = DALQ_TRY(field(1, "invalid offset hour"));
  int32_t m = 0, s = 0;
  if (n == 5 || n == 7) {
    m = DALQ_TRY(field(3, "invalid offset minute"));
    if (n == 7) s = DALQ_TRY(field(5, "invalid offset second"));
  } else if (n == 6 || n == 9) {
    if (text[3] != ':') return make_err(cerr("offset separator must be ':'"));
    m = DALQ_TRY(field(4, "invalid offset minute"));
    if (n == 9) {
      if (text[6] != ':') return make_err(cerr("offset separator must be ':'"));
      s = DALQ_TRY(field(7, "invalid offset second"));
    }
  }
  if (m > 59 || s > 59) return make_err(cerr("offset minute and second must be in 0..=59"));
  // The leading sign applies to the whole sum, not just the hours: "-05:30" is -(18000 + 1800) =
  // -19800.
  const int64_t total = sign * (int64_t{h} * 3600 + int64_t{m} * 60 + s);
  // 93,599 seconds is 25:59:59. Any larger magnitude is replaced by 93,600 with the same sign
  // before the constructor judges it, so "+99:00", or 356,400 seconds, is passed on as 93,600.
  if (total < -93'599 || total > 93'599) return lift(utc_offset_from_seconds(total < 0 ? -93'600 : 93'600));
  return lift(utc_offset_from_seconds(static_cast<int32_t>(total)));
}

Result<ZonedTimeValue, PropertyCodecError> parse_zoned_time(std::string_view text) {
  // The text is cut where the offset starts, so "12:30+02:00" is read as "12:30" and "+02:00". An
  // offset is mandatory for this kind.
  const std::optional<size_t> at = find_offset_start(text, false);
  if (!at) return make_err(cerr("missing zone offset"));
  const LocalTimeValue t = DALQ_TRY(parse_local_time(text.substr(0, *at)));
  const UtcOffsetValue o = DALQ_TRY(parse_utc_offset(text.substr(*at)));
  return ZonedTimeValue{t, o};
}

Result<LocalDateTimeValue, PropertyCodecError> parse_local_datetime(std::string_view text) {
  auto lib = iso::read_datetime(text);
  if (lib) return *lib;
  // An impossible date such as 2023-02-30 stops here, so the caller gets the calendar message and
  // the fallback does not run.
  if (lib.error().invalid_calendar_date) return make_err(cerr("invalid calendar date"));
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return make_err(cerr("invalid local datetime: " + lib.error().message));
  // Splitting at the "T" brings in the week, ordinal and reduced dates of parse_date, so
  // "2024-W05-3T10:00" is accepted although the date part is not a plain calendar date.
  const DateValue d = DALQ_TRY(parse_date(text.substr(0, t)));
  const LocalTimeValue tm = DALQ_TRY(parse_local_time(text.substr(t + 1)));
  return lift(local_datetime_from_parts(d, tm));
}

namespace {

// A datetime with both an offset and a bracketed zone. "Z" names the instant,
// which is then read on the zone's clock. A numeric offset is kept as written,
// as the value records the offset established when it was made: stored texts
// must read back whatever the zone rules in force say today.
Result<ZonedDateTimeValue, PropertyCodecError> zoned_with_offset_and_zone(std::string_view whole,
                                                                           std::string_view dt_text,
                                                                           std::string_view off_text,
                                                                           std::string_view zone_text) {
  auto fail = [&](const std::string& why) {
    return make_err(cerr("failed to read zoned datetime '" + std::string(whole) + "': " + why));
  };
  // An error in the date and time part is returned as it is. Later failures go through fail, which
  // quotes the whole text.
  const LocalDateTimeValue ldt = DALQ_TRY(parse_local_datetime(dt_text));
  auto off = iso::read_offset(off_text);
  if (!off) return fail(off.error().message);
  const bool utc_instant = off_text == "Z" || off_text == "z";
  ZonedDateTimeValue v{ldt, UtcOffsetValue{*off}, std::nullopt};
  if (auto fixed = iso::read_offset(zone_text)) {
    // A bracketed offset is a fixed zone without a name.
    if (*fixed == *off) return v;
    // Two different numeric offsets contradict each other, so "+02:00[+01:00]" is refused. Only
    // "Z" may be combined with another bracketed offset, and the value is then moved to that
    // offset.
    if (!utc_instant) return fail("offset does not match the bracketed offset");
    auto moved = datetime_at_fixed_offset(v, *fixed);
    if (!moved) return fail(moved.error().message);
    return *moved;
  }
  const auto zone = NamedZone::find(zone_text);
  if (!zone) return fail("unknown time zone '" + std::string(zone_text) + "'");
  if (utc_instant) {
    auto moved = datetime_in_named_zone(v, zone->name());
    if (!moved) return fail(moved.error().message);
    return *moved;
  }
  // This path keeps the written clock and offset and calls no conversion, so the range of the
  // instant is tested here. UTC day 1 with 3600 seconds' worth of nanoseconds gives 86,400 + 3,600
  // = 90,000 seconds.
  const DayNanos dn = utc_day_nanos(v);
  const int64_t instant = dn.day * 86'400 + dn.nanos / kNanosPerSec;
  if (instant < kMinInstantSeconds || instant > kMaxInstantSeconds) return fail("instant out of range");
  // The name stored is the one the zone lookup reports, not the spelling in the text.
  v.zone_id = zone->name();
  return v;
}

}  // namespace

Result<ZonedDateTimeValue, PropertyCodecError> parse_zoned_datetime(std::string_view text) {
  std::string_view body = text;
  std::optional<std::string_view> zone;
  // The bracket is cut off before the offset search, so a sign inside a zone name such as
  // "Etc/GMT+1" cannot be taken for the start of an offset.
  if (const size_t b = text.find('['); b != std::string_view::npos) {
    std::string_view after = text.substr(b + 1);
    if (after.empty() || after.back() != ']') return make_err(cerr("zone id suffix must end with ']'"));
    zone = after.substr(0, after.size() - 1);
    body = text.substr(0, b);
  }
  const std::optional<size_t> at = find_offset_start(body, true);
  if (at && zone) return zoned_with_offset_and_zone(text, body.substr(0, *at), body.substr(*at), *zone);
  if (at) {
    const LocalDateTimeValue ldt = DALQ_TRY(parse_local_datetime(body.substr(0, *at)));
    const UtcOffsetValue off = DALQ_TRY(parse_utc_offset(body.substr(*at)));
    return ZonedDateTimeValue{ldt, off, std::nullopt};
  }
  // With a zone but no offset, the offset has to come from the zone, so the local date and time
  // are resolved against it. Text with neither is refused, because nothing would fix the instant.
  if (zone) {
    const LocalDateTimeValue ldt = DALQ_TRY(parse_local_datetime(body));
    return lift(resolve_zoned_local_datetime(ldt, std::string(*zone)));
  }
  return make_err(cerr("missing datetime offset"));
}

namespace {

// The alternative form PYYYY-MM-DDTHH:MM:SS; none when it does not apply.
std::optional<DurationValue> alternative_duration(std::string_view rest) {
  // Both sides of the "T" must split into exactly three decimal numbers. Any failure yields no
  // value instead of an error, so parse_duration can go on to the designator form.
  const size_t t = rest.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto fields = [](std::string_view s, char sep, double* out) -> bool {
    size_t count = 0, start = 0;
    while (true) {
      const size_t e = s.find(sep, start);
      const std::string_view f = s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
      // Tested before the number is stored, so a fourth field cannot write past the three-element
      // arrays.
      if (count == 3) return false;
      auto v = parse_decimal_float(f, "");
      if (!v) return false;
      out[count++] = *v;
      if (e == std::string_view::npos) break;
      start = e + 1;
    }
    return count == 3;
  };
  double date[3], time[3];
  if (!fields(rest.substr(0, t), '-', date) || !fields(rest.substr(t + 1), ':', time)) return std::nullopt;
  // The zero after the months is the weeks slot, which this form lacks. "0001-02-03T04:05:06"
  // passes 1 year, 2 months, 3 days, 4 hours, 5 minutes and 6 seconds.
  auto d = duration_from_float_components(date[0], date[1], 0, date[2], time[0], time[1], time[2], 0, 0, 0);
  if (!d) return std::nullopt;
  return *d;
}

// One number of a designator duration: is_float says whether f or i holds it. Keeping integers
// apart lets a duration without fractions avoid double arithmetic.
struct DurationNumber {
  bool is_float = false;
  int64_t i = 0;
  double f = 0;
};

// Designator form; the error text is ours and is discarded by the caller.
Result<DurationValue, PropertyCodecError> designator_duration(std::string_view rest) {
  // Slots: years, months, weeks, days, hours, minutes, seconds.
  std::optional<DurationNumber> slot[7];
  // The scan has two states: in_time is set once "T" is passed, and number says that a number is
  // open, spanning start to end, and still waits for its designator.
  bool in_time = false;
  bool number = false;
  size_t start = 0, end = 0;
  auto read_number = [](std::string_view n) -> Result<DurationNumber, PropertyCodecError> {
    std::string_view body = n;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.empty()) return make_err(cerr("invalid duration field"));
    DurationNumber r;
    if (body.find('.') == std::string_view::npos) {
      if (!is_all_digits(body)) return make_err(cerr("invalid duration field"));
      const bool neg = n[0] == '-';
      unsigned __int128 v = 0;
      for (char c : body) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        // The bound is checked after each digit, so the 128-bit accumulator cannot overflow
        // however long the input is. The exact 64-bit range is tested once the sign is applied,
        // which lets -9223372036854775808 through but not its positive counterpart.
        if (v > (unsigned __int128)1 << 64) return make_err(cerr("invalid duration field"));
      }
      const __int128 s = neg ? -static_cast<__int128>(v) : static_cast<__int128>(v);
      if (s < std::numeric_limits<int64_t>::min() || s > std::numeric_limits<int64_t>::max())
        return make_err(cerr("invalid duration field"));
      r.i = static_cast<int64_t>(s);
      return r;
    }
    r.is_float = true;
    r.f = DALQ_TRY(parse_decimal_float(n, "invalid duration field"));
    return r;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool digitish = (c >= '0' && c <= '9') || c == '.';
    // A sign is accepted only at the start of a number. In "1-2D" the second sign falls through to
    // the designator lookup and is refused there.
    if (digitish || ((c == '+' || c == '-') && !number)) {
      if (!number) start = i;
      number = true;
      end = i + 1;
      continue;
    }
    if (c == 'T') {
      if (number) return make_err(cerr("missing duration designator"));
      in_time = true;
      continue;
    }
    if (!number) return make_err(cerr("missing duration field value"));
    int idx = -1;
    // "M" depends on the side of the "T": "P1M" fills the months slot, "PT1M" the minutes slot.
    if (!in_time) {
      idx = c == 'Y' ? 0 : c == 'M' ? 1 : c == 'W' ? 2 : c == 'D' ? 3 : -1;
    } else {
      idx = c == 'H' ? 4 : c == 'M' ? 5 : c == 'S' ? 6 : -1;
    }
    if (idx < 0) return make_err(cerr("invalid duration designator"));
    slot[idx] = DALQ_TRY(read_number(rest.substr(start, end - start)));
    number = false;
  }
  if (number) return make_err(cerr("missing duration designator"));
  // A single fractional number sends all slots through the double constructor, where integers
  // beyond 2^53 may be rounded. Without one, the values stay exact 64-bit integers. Absent slots
  // count as zero either way.
  bool all_int = true;
  for (const auto& s : slot)
    if (s && s->is_float) all_int = false;
  if (all_int) {
    int64_t v[7] = {};
    for (int k = 0; k < 7; ++k) v[k] = slot[k] ? slot[k]->i : 0;
    return lift(duration_from_components(v[0], v[1], v[2], v[3], v[4], v[5], v[6], 0, 0, 0));
  }
  double v[7] = {};
  for (int k = 0; k < 7; ++k)
    v[k] = !slot[k] ? 0.0 : slot[k]->is_float ? slot[k]->f : static_cast<double>(slot[k]->i);
  return lift(duration_from_float_components(v[0], v[1], v[2], v[3], v[4], v[5], v[6], 0, 0, 0));
}

}  // namespace

Result<DurationValue, PropertyCodecError> parse_duration(std::string_view text) {
  // A dash also appears in designator texts with negative parts, such as "P-1D", so a failed
  // alternative form is no error and the designator form is tried next.
  if (!text.empty() && text[0] == 'P') {
    const std::string_view rest = text.substr(1);
    if (rest.find('-') != std::string_view::npos)
      if (auto alt = alternative_duration(rest)) return *alt;
    if (auto d = designator_duration(rest)) return *d;
  }
  // Reached by text that does not start with "P" or that both forms above refused. Their errors
  // are dropped, so a failure carries the ISO reader's message.
  auto span = iso::read_duration(text);
  if (!span) return make_err(from_read_error(span.error()));
  return duration_from_span(*span);
}

}  // namespace dalq
