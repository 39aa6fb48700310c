/*
 * Reads ISO 8601 dates, times, datetimes, offsets and durations from text. Each public reader sets
 * a Cursor at the start of the text. The date, time and offset readers pass it to helpers that
 * consume what they recognise and stop there, then let at_end refuse leftovers; the duration
 * reader loops to the end itself. Errors travel back as ReadError through DALQ_TRY. Basic forms
 * such as 20240131 and extended ones such as 2024-01-31 are both read, without mixing inside one
 * part.
 */
#include "types/temporal/iso_reader.h"

#include <limits>

#include "types/temporal/temporal_calendar.h"

namespace dalq::iso {
namespace {

// A position in borrowed text. Helpers share it by reference, so what one consumes the next no
// longer sees.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  bool eat(char c) {
    // The done() test matters because peek() gives NUL at the end, which would otherwise match a
    // request for NUL.
    if (peek() == c && !done()) {
      ++i;
      return true;
    }
    return false;
  }
  bool is_digit_at(size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  size_t digit_run() const {
    size_t k = i;
    while (is_digit_at(k)) ++k;
    return k - i;
  }
  // Exactly n digits.
  std::optional<int64_t> fixed(size_t n) {
    // More digits than n are fine and stay unread: on "20240131" a call with 4 gives 2024 and
    // leaves "0131". On failure the cursor does not move. Callers keep n at 18 or less, so the sum
    // fits.
    if (digit_run() < n) return std::nullopt;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (s[i + k] - '0');
    i += n;
    return v;
  }
};

Err<ReadError> fail(std::string m) { return make_err(ReadError{std::move(m)}); }

// Fraction after '.' or ',': 1..9 digits, as nanoseconds.
std::optional<uint32_t> fraction(Cursor& c) {
  // No separator means no fraction, which is 0 and not an error; a separator without digits, or
  // with more than nine, gives nullopt.
  if (c.peek() != '.' && c.peek() != ',') return 0u;
  ++c.i;
  const size_t n = c.digit_run();
  if (n == 0 || n > 9) return std::nullopt;
  uint32_t v = 0;
  // Missing places are filled with zeros, so ".25" becomes 250000000.
  for (size_t k = 0; k < 9; ++k) v = v * 10 + (k < n ? static_cast<uint32_t>(c.s[c.i + k] - '0') : 0u);
  c.i += n;
  return v;
}

Result<DateValue, ReadError> date_at(Cursor& c) {
  int64_t year = 0;
  if (c.peek() == '+' || c.peek() == '-') {
    const bool neg = c.peek() == '-';
    ++c.i;
    auto y = c.fixed(6);
    if (!y) return fail("a signed year must have six digits");
    if (neg && *y == 0) return fail("year zero must not be written with a minus sign");
    year = neg ? -*y : *y;
  } else {
    auto y = c.fixed(4);
    if (!y) return fail("expected a four-digit year");
    year = *y;
  }
  // The first dash decides the form: with it a second dash is required, without it the month and
  // day follow directly, so "2024-0131" fails.
  const bool extended = c.eat('-');
  auto m = c.fixed(2);
  if (!m) return fail("expected a two-digit month");
  if (extended && !c.eat('-')) return fail("expected '-' after the month");
  auto d = c.fixed(2);
  if (!d) return fail("expected a two-digit day");
  // Form errors go through fail, while these set the second ReadError member as well. The checks
  // run before the narrowing casts, and the month is checked before days_in_month uses it.
  const auto out_of_range = [](std::string m) { return make_err(ReadError{std::move(m), true}); };
  if (year < -9999 || year > 9999) return out_of_range("year is out of range -9999..=9999");
  if (*m < 1 || *m > 12) return out_of_range("month is out of range 1..=12");
  if (*d < 1 || *d > days_in_month(year, *m)) return out_of_range("day is out of range for the month");
  return DateValue{static_cast<int16_t>(year), static_cast<int8_t>(*m), static_cast<int8_t>(*d)};
}

Result<LocalTimeValue, ReadError> time_at(Cursor& c) {
  auto h = c.fixed(2);
  if (!h) return fail("expected a two-digit hour");
  int64_t mi = 0, se = 0;
  uint32_t ns = 0;
  bool extended = false;
  if (c.peek() == ':') {
    extended = true;
    ++c.i;
  }
  // Minutes and seconds may be left out and then stay 0. After a colon the minute is required; in
  // the basic form it is read if two digits follow, so "12" and "1230" both pass.
  if (extended || c.digit_run() >= 2) {
    auto m = c.fixed(2);
    if (!m) return fail("expected a two-digit minute");
    mi = *m;
    const bool colon = c.peek() == ':';
    // Refuses "1230:15". The reverse mix, "12:3015", leaves "15" unread, and at_end rejects it.
    if (colon && !extended) return fail("mixed basic and extended time forms");
    if (colon) ++c.i;
    if (colon || (!extended && c.digit_run() >= 2)) {
      auto s = c.fixed(2);
      if (!s) return fail("expected a two-digit second");
      se = *s;
      auto f = fraction(c);
      if (!f) return fail("a fraction of a second must have 1 to 9 digits");
      ns = *f;
    }
  }
  if (*h > 23) return fail("hour is out of range 0..=23");
  if (mi > 59) return fail("minute is out of range 0..=59");
  if (se > 59) return fail("second is out of range 0..=59");
  return LocalTimeValue{static_cast<uint8_t>(*h), static_cast<uint8_t>(mi), static_cast<uint8_t>(se), ns};
}

// Gives signed seconds: "+05:30" is 5 * 3600 + 30 * 60 = 19800 and "-0130" is -5400. Minutes and
// seconds are optional, as in time_at.
Result<int32_t, ReadError> offset_at(Cursor& c) {
  if (c.peek() == 'Z' || c.peek() == 'z') {
    ++c.i;
    return 0;
  }
  if (c.peek() != '+' && c.peek() != '-') return fail("expected an offset");
  const int sign = c.peek() == '-' ? -1 : 1;
  ++c.i;
  auto h = c.fixed(2);
  if (!h) return fail("expected a two-digit offset hour");
  int64_t m = 0, s = 0;
  const bool extended = c.eat(':');
  if (extended || c.digit_run() >= 2) {
    auto mm = c.fixed(2);
    if (!mm) return fail("expected a two-digit offset minute");
    m = *mm;
    if ((extended && c.eat(':')) || (!extended && c.digit_run() >= 2)) {
      auto ss = c.fixed(2);
      if (!ss) return fail("expected a two-digit offset second");
      s = *ss;
    }
  }
  // The largest accepted offset, 25:59:59, is 93599 seconds, so the cast to int32_t cannot
  // overflow.
  if (*h > 25 || m > 59 || s > 59) return fail("offset is out of range");
  return static_cast<int32_t>(sign * (*h * 3600 + m * 60 + s));
}

// An offset after a civil time: numeric offsets are read and dropped, Z is refused.
Result<Unit, ReadError> ignored_offset(Cursor& c) {
  if (c.done()) return Unit{};
  if (c.peek() == 'Z' || c.peek() == 'z') return fail("a civil time cannot carry the UTC designator Z");
  // The offset is dropped but must still be valid, so "12:30+99" fails. Other characters are left
  // for at_end.
  if (c.peek() == '+' || c.peek() == '-') DALQ_TRY(offset_at(c));
  return Unit{};
}

Result<Unit, ReadError> at_end(const Cursor& c, const char* what) {
  if (!c.done()) return fail(std::string("unexpected trailing text in ") + what);
  return Unit{};
}

}  // namespace

Result<DateValue, ReadError> read_date(std::string_view text) {
  Cursor c{text};
  const DateValue d = DALQ_TRY(date_at(c));
  DALQ_TRY(at_end(c, "date"));
  return d;
}

Result<LocalTimeValue, ReadError> read_time(std::string_view text) {
  Cursor c{text};
  if (c.peek() == 'T' || c.peek() == 't') ++c.i;
  const LocalTimeValue t = DALQ_TRY(time_at(c));
  DALQ_TRY(ignored_offset(c));
  DALQ_TRY(at_end(c, "time"));
  return t;
}

Result<LocalDateTimeValue, ReadError> read_datetime(std::string_view text) {
  Cursor c{text};
  const DateValue d = DALQ_TRY(date_at(c));
  LocalTimeValue t;
  // A date alone is accepted and leaves the time default-constructed. Once a separator is there an
  // hour must follow, so "2024-01-31T" fails.
  if (!c.done()) {
    if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ')
      return fail("expected 'T' between date and time");
    ++c.i;
    t = DALQ_TRY(time_at(c));
    DALQ_TRY(ignored_offset(c));
  }
  DALQ_TRY(at_end(c, "datetime"));
  return LocalDateTimeValue{d, t};
}

Result<int32_t, ReadError> read_offset(std::string_view text) {
  Cursor c{text};
  const int32_t off = DALQ_TRY(offset_at(c));
  DALQ_TRY(at_end(c, "offset"));
  return off;
}

// Each pass of the loop takes either the 'T' or one number with its designator. The leading sign
// applies to all units: "-P1DT2H" gives days -1 and hours -2. A sign on a single unit fails, as a
// digit is expected there.
Result<DurationSpan, ReadError> read_duration(std::string_view text) {
  Cursor c{text};
  int64_t sign = 1;
  if (c.peek() == '+' || c.peek() == '-') {
    sign = c.peek() == '-' ? -1 : 1;
    ++c.i;
  }
  if (c.peek() != 'P' && c.peek() != 'p') return fail("an ISO 8601 duration must start with 'P'");
  ++c.i;
  DurationSpan span;
  span.empty = false;
  static constexpr char kDate[] = "YMWD";
  static constexpr char kTime[] = "HMS";
  bool in_time = false, any = false, any_time = false, fraction_seen = false;
  int next_unit = 0;  // designators must come in order
  while (!c.done()) {
    char ch = c.peek();
    if (ch == 'T' || ch == 't') {
      if (in_time) return fail("duplicate 'T' in duration");
      in_time = true;
      // Starting the order again lets 'M' mean months before the 'T' and minutes after it.
      next_unit = 0;
      ++c.i;
      continue;
    }
    if (fraction_seen) return fail("only the smallest unit of a duration may have a fraction");
    const size_t n = c.digit_run();
    if (n == 0) return fail("expected a number in duration");
    // Eighteen digits stay below the int64_t limit, so neither fixed nor the sign change can
    // overflow.
    if (n > 18) return fail("duration unit value is too large");
    const int64_t value = *c.fixed(n);
    uint32_t frac = 0;
    bool has_frac = c.peek() == '.' || c.peek() == ',';
    if (has_frac) {
      auto f = fraction(c);
      if (!f) return fail("a duration fraction must have 1 to 9 digits");
      frac = *f;
    }
    ch = c.peek();
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    const char* units = in_time ? kTime : kDate;
    // Stays -1 for an unknown letter and also at the end of the text, so "P5" is refused.
    int unit = -1;
    for (int k = 0; units[k]; ++k)
      if (units[k] == ch) unit = k;
    if (unit < 0) return fail("invalid or missing duration designator");
    if (unit < next_unit) return fail("duration units are out of order");
    // Moving past the unit just read refuses repeats as well as wrong order.
    next_unit = unit + 1;
    ++c.i;
    any = true;
    if (in_time) any_time = true;
    // Tests that a fraction was written, not its value, so "P1.0D" fails too.
    if (has_frac && !in_time) return fail("fractional calendar units are not allowed in durations");
    if (has_frac) fraction_seen = true;
    const int64_t v = sign * value;
    if (!in_time) {
      // The pointers stand in the order of the letters in kDate, since unit indexes both; the time
      // fields below pair with kTime the same way.
      int64_t* f[] = {&span.years, &span.months, &span.weeks, &span.days};
      *f[unit] = v;
    } else {
      int64_t* f[] = {&span.hours, &span.minutes, &span.seconds};
      *f[unit] = v;
      if (frac != 0) {
        // The fraction of the unit, in nanoseconds, spread over the smaller units.
        const __int128 unit_ns = unit == 0 ? kNanosPerDay / 24 : unit == 1 ? 60'000'000'000 : 1'000'000'000;
        // 128 bits are needed: nearly a full hour fraction times the nanoseconds of an hour is
        // about 3.6e21. For "PT1.51H" this gives 1836000000000 ns, which becomes 30 minutes and 36
        // seconds below.
        __int128 ns = __int128{frac} * unit_ns / 1'000'000'000;
        if (unit == 0) {
          // Plain assignment loses nothing: smaller units come later in the text, and none may
          // follow a fraction.
          span.minutes = sign * static_cast<int64_t>(ns / 60'000'000'000);
          ns %= 60'000'000'000;
        }
        if (unit <= 1) {
          span.seconds = sign * static_cast<int64_t>(ns / 1'000'000'000);
          ns %= 1'000'000'000;
        }
        // Less than one second is left here, so each part stays below 1000: 2003004 ns splits into
        // 2, 3 and 4.
        span.milliseconds = sign * static_cast<int64_t>(ns / 1'000'000);
        span.microseconds = sign * static_cast<int64_t>(ns / 1'000 % 1'000);
        span.nanoseconds = sign * static_cast<int64_t>(ns % 1'000);
      }
    }
  }
  // Refuses a bare "P"; the next check refuses "P1DT".
  if (!any) return fail("an ISO 8601 duration needs at least one unit");
  if (in_time && !any_time) return fail("an ISO 8601 duration needs a unit after 'T'");
  // Each unit is checked by itself, not the total. The limits agree with each other, for example
  // 19998 * 12 = 239976 months and 7304484 * 24 = 175307616 hours, so they have to change
  // together.
  auto in = [](int64_t v, int64_t lim) { return v >= -lim && v <= lim; };
  if (!in(span.years, 19'998) || !in(span.months, 239'976) || !in(span.weeks, 1'043'497) ||
      !in(span.days, 7'304'484) || !in(span.hours, 175'307'616) || !in(span.minutes, 10'518'456'960) ||
      !in(span.seconds, 631'107'417'600))
    return fail("duration unit value is out of range");
  return span;
}

}  // namespace dalq::iso
