/*
 * Cuts a temporal value down to the start of a unit, then lays override fields over the result.
 * temporal_truncate picks a path by kind: the input is reduced to its date or time parts plus an
 * optional zone, one of the truncate functions cuts it, and the apply functions add the overrides.
 * Overrides come last, since a cut after them would wipe the fields they set. A zoned result takes
 * its offset from the overrides first, then from the input's zone, then zero.
 */
#include "types/temporal/temporal_truncate.h"

#include <fmt/format.h>

#include <limits>

#include "types/temporal/temporal_calendar.h"
#include "types/temporal/temporal_zone.h"

namespace dalq {
namespace {

Err<std::string> fail(std::string m) { return make_err(std::move(m)); }

template <class T>
Result<T, std::string> shown(Result<T, ValueError> r) {
  if (!r) return fail(r.error().to_string());
  return std::move(r).value();
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Result<DateValue, std::string> calendar(int64_t y, int64_t m, int64_t d) {
  // This wide check only keeps the cast to int32_t from wrapping; the date itself is judged by
  // check_calendar_date. Month and day are cast unchecked, so callers must pass values that fit
  // uint8_t.
  if (y < std::numeric_limits<int32_t>::min() || y > std::numeric_limits<int32_t>::max())
    return fail(ValueError::invalid_temporal("year must be in -9999..=9999").to_string());
  return shown(check_calendar_date(static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)));
}

// Gives a cut date-time its offset. A named zone is resolved afresh, because the cut can cross a
// daylight saving change: a July value at +02:00 in Europe/Berlin cut to the year lands on 1
// January, where +01:00 applies. A fixed offset is kept.
Result<ZonedDateTimeValue, std::string> place(const LocalDateTimeValue& ldt, const TruncateZone& z) {
  if (z.name) return shown(resolve_zoned_local_datetime(ldt, *z.name));
  return ZonedDateTimeValue{ldt, UtcOffsetValue{z.offset}, std::nullopt};
}

}  // namespace

std::optional<TruncateUnit> truncate_unit_from_name(std::string_view name) {
  // The position of a name is the enum value it is cast to, so this list must keep the order of
  // TruncateUnit and match the bound 14 below.
  constexpr std::string_view names[] = {"millennium", "century", "decade", "year",   "weekYear",
                                        "quarter",    "month",   "week",   "day",    "hour",
                                        "minute",     "second",  "millisecond", "microsecond"};
  for (int k = 0; k < 14; ++k)
    if (iequals(name, names[k])) return static_cast<TruncateUnit>(k);
  return std::nullopt;
}

Result<DateValue, std::string> truncate_date(TruncateUnit unit, const DateValue& d) {
  const int64_t y = d.year, m = d.month;
  switch (unit) {
    // Floor division rounds to the earlier year on both sides of zero: for centuries 1987 gives
    // 1900 and -50 gives -100, where plain division would give 0.
    case TruncateUnit::Millennium: return calendar(div_floor(y, 1000) * 1000, 1, 1);
    case TruncateUnit::Century: return calendar(div_floor(y, 100) * 100, 1, 1);
    case TruncateUnit::Decade: return calendar(div_floor(y, 10) * 10, 1, 1);
    case TruncateUnit::Year: return calendar(y, 1, 1);
    case TruncateUnit::WeekYear: {
      // The ISO week-year can differ from the calendar year, and its first Monday may lie in the
      // year before: 2021-01-01 belongs to week-year 2020, which starts on 2019-12-30.
      const int32_t wy = DALQ_TRY(shown(iso_week_year(d)));
      const DateValue r = DALQ_TRY(shown(date_from_iso_week(wy, 1, 1)));
      return calendar(r.year, r.month, r.day);
    }
    // Steps back to the first month of the quarter: for August, 8 - (7 % 3) = 7.
    case TruncateUnit::Quarter: return calendar(y, m - (m - 1) % 3, 1);
    case TruncateUnit::Month: return calendar(y, m, 1);
    case TruncateUnit::Week: {
      // ISO weekdays run from Monday 1 to Sunday 7. Stepping back in epoch days crosses month and
      // year ends: Friday 2024-03-01 goes back 4 days to 2024-02-26.
      const DateValue r = DALQ_TRY(shown(date_from_epoch_day(epoch_day(d) - (iso_day_of_week(d) - 1))));
      return calendar(r.year, r.month, r.day);
    }
    case TruncateUnit::Day: return calendar(y, m, d.day);
    default: return fail("date.truncate() unit must be a date unit");
  }
}

Result<LocalTimeValue, std::string> truncate_time(TruncateUnit unit, const LocalTimeValue& t) {
  switch (unit) {
    case TruncateUnit::Day: return midnight();
    case TruncateUnit::Hour: return LocalTimeValue{t.hour, 0, 0, 0};
    case TruncateUnit::Minute: return LocalTimeValue{t.hour, t.minute, 0, 0};
    case TruncateUnit::Second: return LocalTimeValue{t.hour, t.minute, t.second, 0};
    // Integer division drops the lower digits: 123,456,789 ns becomes 123,000,000 here and
    // 123,456,000 for microseconds.
    case TruncateUnit::Millisecond: return LocalTimeValue{t.hour, t.minute, t.second, t.nanos / 1'000'000 * 1'000'000};
    case TruncateUnit::Microsecond: return LocalTimeValue{t.hour, t.minute, t.second, t.nanos / 1'000 * 1'000};
    default: return fail("time truncate unit must be day or a time unit");
  }
}

Result<DateValue, std::string> apply_date_overrides(const DateValue& d, const TemporalFieldMap& overrides) {
  const TemporalFieldValue* dow_value = nullptr;
  for (const auto& [k, v] : overrides)
    if (iequals(k, "dayOfWeek")) {
      dow_value = &v;
      break;
    }
  if (!dow_value) return date_from_fields(overrides, d);
  // The given weekday of the date's own ISO week, then the other fields.
  const auto* i = std::get_if<int64_t>(dow_value);
  if (!i) return fail("temporal constructor field 'dayOfWeek' must be an integer");
  // Guards the cast to uint8_t below, where 257 would otherwise turn into 1.
  if (*i < 0 || *i > 255) return fail("temporal constructor field 'dayOfWeek' is outside u8 range");
  // Week and week-year must come as a pair: 2021-01-01 is in week 53 of 2020, so weekday 1 moves
  // it to 2020-12-28.
  const int32_t wy = DALQ_TRY(shown(iso_week_year(d)));
  const int32_t w = DALQ_TRY(shown(iso_week(d)));
  const DateValue moved =
      DALQ_TRY(shown(date_from_iso_week(wy, static_cast<uint8_t>(w), static_cast<uint8_t>(*i))));
  // Leaves out every entry named dayOfWeek, not just the first one used above, so that the weekday
  // is not passed on a second time.
  TemporalFieldMap rest;
  for (const auto& e : overrides)
    if (!iequals(e.first, "dayOfWeek")) rest.push_back(e);
  return date_from_fields(rest, moved);
}

Result<LocalTimeValue, std::string> apply_time_overrides(const LocalTimeValue& t, const TemporalFieldMap& overrides) {
  return time_from_fields(overrides, t, false);
}

Result<LocalDateTimeValue, std::string> truncate_local_datetime(TruncateUnit unit, const LocalDateTimeValue& dt,
                                                                const TemporalFieldMap& overrides) {
  DateValue d = dt.date;
  LocalTimeValue t = midnight();
  // Units above 8 (Day) keep the date whole and cut the time; Day and coarser units cut the date
  // and leave midnight. The test relies on the numeric order of TruncateUnit.
  if (static_cast<int>(unit) > 8) t = DALQ_TRY(truncate_time(unit, dt.time));
  else d = DALQ_TRY(truncate_date(unit, dt.date));
  d = DALQ_TRY(apply_date_overrides(d, overrides));
  t = DALQ_TRY(apply_time_overrides(t, overrides));
  return shown(local_datetime_from_parts(d, t));
}

// Local kinds leave the zone empty, so the caller can tell a missing zone from offset 0. A plain
// date is refused, as it has no time to cut.
Result<TruncateTimeInput, std::string> truncate_time_input(const TemporalFieldValue& v) {
  if (const auto* t = std::get_if<LocalTimeValue>(&v)) return TruncateTimeInput{std::nullopt, *t};
  if (const auto* t = std::get_if<ZonedTimeValue>(&v))
    return TruncateTimeInput{TruncateZone{t->offset.seconds_east, std::nullopt}, t->time};
  if (const auto* l = std::get_if<LocalDateTimeValue>(&v)) return TruncateTimeInput{std::nullopt, l->time};
  if (const auto* z = std::get_if<ZonedDateTimeValue>(&v))
    return TruncateTimeInput{TruncateZone{z->offset.seconds_east, z->zone_id}, z->datetime.time};
  return fail("time truncate input must be a time, localtime, localdatetime, or datetime");
}

Result<TruncateDateTimeInput, std::string> truncate_datetime_input(const TemporalFieldValue& v) {
  if (const auto* d = std::get_if<DateValue>(&v))
    return TruncateDateTimeInput{std::nullopt, LocalDateTimeValue{*d, midnight()}};
  if (const auto* l = std::get_if<LocalDateTimeValue>(&v)) return TruncateDateTimeInput{std::nullopt, *l};
  if (const auto* z = std::get_if<ZonedDateTimeValue>(&v))
    return TruncateDateTimeInput{TruncateZone{z->offset.seconds_east, z->zone_id}, z->datetime};
  return fail("datetime truncate input must be a date, localdatetime, or datetime");
}

Result<TemporalValue, std::string> temporal_truncate(int kind, TruncateUnit unit, const TemporalFieldValue& input,
                                                     const TemporalFieldMap& overrides) {
  switch (kind) {
    case 0: {
      DateValue d;
      if (const auto* x = std::get_if<DateValue>(&input)) d = *x;
      else if (const auto* l = std::get_if<LocalDateTimeValue>(&input)) d = l->date;
      else if (const auto* z = std::get_if<ZonedDateTimeValue>(&input)) d = z->datetime.date;
      else return fail("date.truncate() input must be a date, localdatetime, or datetime");
      const DateValue t = DALQ_TRY(truncate_date(unit, d));
      return TemporalValue(DALQ_TRY(apply_date_overrides(t, overrides)));
    }
    case 1:
    case 2: {
      const TruncateTimeInput in = DALQ_TRY(truncate_time_input(input));
      const LocalTimeValue cut = DALQ_TRY(truncate_time(unit, in.time));
      const LocalTimeValue t = DALQ_TRY(apply_time_overrides(cut, overrides));
      if (kind == 1) return TemporalValue(t);
      // The wall-clock reading is kept; only the offset is chosen.
      const auto tz = DALQ_TRY(read_offset_timezone_field(overrides));
      // An override wins, then the offset the input carried, then zero. The input's zone name is
      // not resolved again, since the result has no date to resolve it with.
      const int32_t off = tz ? *tz : in.zone ? in.zone->offset : 0;
      return TemporalValue(ZonedTimeValue{t, UtcOffsetValue{off}});
    }
    case 3:
    case 4: {
      const TruncateDateTimeInput in = DALQ_TRY(truncate_datetime_input(input));
      const LocalDateTimeValue ldt = DALQ_TRY(truncate_local_datetime(unit, in.datetime, overrides));
      if (kind == 3) return TemporalValue(ldt);
      // A timezone override relabels the cut reading and does not shift it: 10:00 at +02:00 with
      // an override of +05:00 becomes 10:00 at +05:00.
      const auto tz = DALQ_TRY(read_timezone_field(overrides));
      if (tz) {
        if (tz->offset) return TemporalValue(ZonedDateTimeValue{ldt, UtcOffsetValue{*tz->offset}, std::nullopt});
        return TemporalValue(DALQ_TRY(shown(resolve_zoned_local_datetime(ldt, tz->name))));
      }
      if (in.zone) return TemporalValue(DALQ_TRY(place(ldt, *in.zone)));
      return TemporalValue(ZonedDateTimeValue{ldt, UtcOffsetValue{0}, std::nullopt});
    }
    default:
      return fail(fmt::format("{}.truncate() is not a temporal truncate function", temporal_ctor_kind_name(kind)));
  }
}

}  // namespace dalq
