/*
 * Turns the text of a POSIX TZ rule into a PosixTzRule and uses that rule to find the UTC offset
 * at any instant. Parsing moves a single Reader cursor from left to right, and the first piece
 * that does not fit rejects the whole text. Lookup converts each yearly date rule to an epoch day,
 * then to an instant, and takes the offset set by the latest transition not after the one asked
 * for.
 */
#include "types/temporal/posix_tz_rule.h"

#include "types/temporal/temporal_calendar.h"

namespace dalq {
namespace {

// A failed read may leave the cursor in the middle of a token, so callers must give up instead of
// trying another form.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  std::optional<int> number() {
    // Stopping after four digits keeps the value, and the seconds hms() builds from it, within
    // int; a fifth digit is left for the next check to refuse.
    const size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) v = v * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return v;
  }
  bool name() {
    if (peek() == '<') {
      // The quoted form allows digits and signs in a name, as in <+03>, which would otherwise be
      // read as the offset.
      const size_t e = s.find('>', i);
      if (e == std::string_view::npos) return false;
      i = e + 1;
      return true;
    }
    const size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return i - start >= 3;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int32_t> hms() {
    int sign = 1;
    // The sign covers the whole value, so -1:30 gives -5400, not -3600 + 1800.
    if (peek() == '+' || peek() == '-') sign = s[i++] == '-' ? -1 : 1;
    auto h = number();
    if (!h) return std::nullopt;
    int m = 0, sec = 0;
    if (peek() == ':') {
      ++i;
      auto mm = number();
      if (!mm) return std::nullopt;
      m = *mm;
      if (peek() == ':') {
        ++i;
        auto ss = number();
        if (!ss) return std::nullopt;
        sec = *ss;
      }
    }
    return sign * (*h * 3600 + m * 60 + sec);
  }
  std::optional<PosixTzRule::DateRule> date_rule() {
    PosixTzRule::DateRule r;
    if (peek() == 'M') {
      ++i;
      auto m = number();
      if (!m || peek() != '.') return std::nullopt;
      ++i;
      auto w = number();
      if (!w || peek() != '.') return std::nullopt;
      ++i;
      auto d = number();
      if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
      r.kind = PosixTzRule::DateRule::Kind::MonthWeekDay;
      r.month = *m, r.week = *w, r.weekday = *d;
    } else if (peek() == 'J') {
      ++i;
      auto n = number();
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      r.kind = PosixTzRule::DateRule::Kind::Julian1;
      r.day = *n;
    } else {
      auto n = number();
      if (!n || *n > 365) return std::nullopt;
      r.kind = PosixTzRule::DateRule::Kind::Julian0;
      r.day = *n;
    }
    if (peek() == '/') {
      ++i;
      auto t = hms();
      if (!t) return std::nullopt;
      r.time = *t;
    }
    return r;
  }
};

// Local midnight (as epoch day) of a transition date in a year.
int64_t rule_day(const PosixTzRule::DateRule& r, int64_t year) {
  using K = PosixTzRule::DateRule::Kind;
  if (r.kind == K::Julian1) {
    // Day 60 means March 1 in each year. For 2024, J60 gives 59, then 60 for the leap day, and
    // January 1 plus 60 days is March 1.
    int64_t d = r.day - 1;
    if (is_leap_year(year) && r.day >= 60) ++d;
    return days_from_civil(year, 1, 1) + d;
  }
  if (r.kind == K::Julian0) return days_from_civil(year, 1, 1) + r.day;
  const int64_t first = days_from_civil(year, r.month, 1);
  const int64_t first_wd = mod_floor(first + 4, 7);  // 0 = Sunday
  // First matching weekday, then whole weeks. M10.5.0 in 2024 starts on a Tuesday, so the first
  // Sunday is October 6; four weeks on is November 3, which the loop pulls back to October 27.
  int64_t d = first + mod_floor(r.weekday - first_wd, 7) + 7 * (r.week - 1);
  const int64_t last = first + days_in_month(year, r.month) - 1;
  while (d > last) d -= 7;
  return d;
}

}  // namespace

std::optional<PosixTzRule> PosixTzRule::parse(std::string_view text) {
  Reader r{text};
  PosixTzRule rule;
  if (!r.name()) return std::nullopt;
  auto std_west = r.hms();
  if (!std_west) return std::nullopt;
  // The text counts offsets west of UTC as positive while the rule stores seconds east, so CET-1
  // becomes +3600.
  rule.std_offset = -*std_west;
  if (r.done()) return rule;
  if (!r.name()) return std::nullopt;
  rule.has_dst = true;
  rule.dst_offset = rule.std_offset + 3600;
  if (r.peek() != ',') {
    auto dst_west = r.hms();
    if (!dst_west) return std::nullopt;
    rule.dst_offset = -*dst_west;
  }
  // A daylight name must be followed by both transition dates; a text that ends after the name or
  // its offset is refused.
  if (r.peek() != ',') return std::nullopt;
  ++r.i;
  auto start = r.date_rule();
  if (!start || r.peek() != ',') return std::nullopt;
  ++r.i;
  auto end = r.date_rule();
  if (!end || !r.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

int32_t PosixTzRule::offset_at(int64_t t) const {
  if (!has_dst) return std_offset;
  // The latest transition at or before t among those of the neighbouring years.
  const int64_t year = civil_from_days(div_floor(t, 86'400)).year;
  // The year before supplies the transition still in force early in January, and the year after
  // covers local dates that run ahead of UTC.
  int64_t best = INT64_MIN;
  int32_t offset = std_offset;
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    // DST starts on the standard clock and ends on the daylight clock.
    const int64_t on = rule_day(start, y) * 86'400 + start.time - std_offset;
    // For CET-1CEST,M3.5.0,M10.5.0/3 the start is 02:00 less one hour and the end 03:00 less two
    // hours, so both fall at 01:00 UTC.
    const int64_t off = rule_day(end, y) * 86'400 + end.time - dst_offset;
    if (on <= t && on > best) best = on, offset = dst_offset;
    if (off <= t && off > best) best = off, offset = std_offset;
  }
  return offset;
}

}  // namespace dalq
