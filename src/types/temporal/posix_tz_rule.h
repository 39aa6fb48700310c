// The POSIX TZ rule that ends a compiled zone file ("CET-1CEST,M3.5.0,M10.5.0/3").
// Zone files list transitions only up to 2037; later instants follow this
// rule, which the zone database library does not apply by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dalq {

struct PosixTzRule {
  // A transition date: Mm.w.d (month, week 1..5 with 5 = last, weekday 0 = Sunday),
  // Jn (day 1..365, never counting February 29) or n (day 0..365).
  struct DateRule {
    enum class Kind : uint8_t { MonthWeekDay, Julian1, Julian0 };
    Kind kind = Kind::MonthWeekDay;
    int month = 1, week = 1, weekday = 0, day = 0;
    int32_t time = 7200;  // local seconds after midnight, may be negative or above a day
  };
  int32_t std_offset = 0;  // seconds east of UTC
  int32_t dst_offset = 0;
  bool has_dst = false;
  DateRule start, end;

  // Parses the rule text; none for forms it does not understand.
  static std::optional<PosixTzRule> parse(std::string_view text);
  // The offset in force at an instant.
  int32_t offset_at(int64_t epoch_seconds) const;
};

}  // namespace dalq
