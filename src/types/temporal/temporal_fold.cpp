/*
 * Turns calls that build dates, times and durations into finished values when their arguments are
 * constants, and reports errors in such calls early. fold_temporal_function walks an expression
 * tree, calling itself for nested calls and map values, and hands what it finds to one of three
 * builders: text, field map, or conversion from another temporal value. A kind number, the index
 * into kKindNames, selects the branch in all three. The field readers treat a missing field as
 * empty and a wrongly typed one as an error, so bases and defaults fill only what was not given.
 * An outcome is a value, null, an error, or not foldable, which leaves the call as it stands.
 */
#include "types/temporal/temporal_fold.h"

#include <fmt/format.h>

#include <limits>

#include "types/temporal/temporal_calendar.h"
#include "types/temporal/temporal_text.h"

namespace dalq {
namespace {

// The position in this table is the kind number that the switches below are written against: 0 to
// 4 are the date and time kinds, 5 and 6 the epoch functions, 7 duration. Reordering it sends
// calls to the wrong branch, and kind_of_prefix and the `ctor <= 4` test also need the first five
// to stay in front.
constexpr std::string_view kKindNames[] = {"date",     "localtime",          "time",
                                           "localdatetime", "datetime",      "datetime.fromepoch",
                                           "datetime.fromepochmillis", "duration"};

// Folds only ASCII letters, by adding 32 to 'A'..'Z'; other bytes, including those of multi-byte
// characters, must match exactly.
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

// Looks at the first five names only, so a prefix of "duration" gives -1 here although
// temporal_constructor_kind accepts it.
int kind_of_prefix(std::string_view p) {
  for (int k = 0; k < 5; ++k)
    if (iequals(p, kKindNames[k])) return k;
  return -1;
}

Err<std::string> fail(std::string m) { return make_err(std::move(m)); }

// Replaces a ValueError by its text, so that calls returning one can be used in functions whose
// own error type is a string.
template <class T>
Result<T, std::string> shown(Result<T, ValueError> r) {
  if (!r) return fail(r.error().to_string());
  return std::move(r).value();
}

// --- field readers ---------------------------------------------------------------

const TemporalFieldValue* find_field(const TemporalFieldMap& map, std::string_view key) {
  // The first match wins: with both 'Year' and 'year' in the map, the earlier entry is used and
  // the later one is not looked at.
  for (const auto& [k, v] : map)
    if (iequals(k, key)) return &v;
  return nullptr;
}

// Absent and wrongly typed are kept apart: a missing key gives an empty optional, while a null, a
// string or a float such as 1.0 under the key is an error.
Result<std::optional<int64_t>, std::string> read_integer_field(const TemporalFieldMap& map, std::string_view key) {
  const auto* v = find_field(map, key);
  if (!v) return std::optional<int64_t>{};
  if (const auto* i = std::get_if<int64_t>(v)) return std::optional<int64_t>{*i};
  return fail(fmt::format("temporal constructor field '{}' must be an integer", key));
}

template <class T>
Result<std::optional<T>, std::string> read_ranged_field(const TemporalFieldMap& map, std::string_view key,
                                                        int64_t lo, int64_t hi, const char* range_name) {
  const auto v = DALQ_TRY(read_integer_field(map, key));
  if (!v) return std::optional<T>{};
  // The test is made on the 64-bit value before the cast; otherwise 256 in a u8 field would wrap
  // to 0. It checks storage width only: month 13 passes here and is left to the date builder.
  if (*v < lo || *v > hi)
    return fail(fmt::format("temporal constructor field '{}' is outside {} range", key, range_name));
  return std::optional<T>{static_cast<T>(*v)};
}

auto read_u8_field(const TemporalFieldMap& m, std::string_view k) { return read_ranged_field<uint8_t>(m, k, 0, 255, "u8"); }
auto read_u16_field(const TemporalFieldMap& m, std::string_view k) {
  return read_ranged_field<uint16_t>(m, k, 0, 65'535, "u16");
}
// The full 32-bit width lets a sub-second field exceed 999, such as 1500 milliseconds; callers
// limit the combined total instead.
auto read_u32_field(const TemporalFieldMap& m, std::string_view k) {
  return read_ranged_field<uint32_t>(m, k, 0, 4'294'967'295LL, "u32");
}
auto read_year_field(const TemporalFieldMap& m, std::string_view k) {
  return read_ranged_field<int32_t>(m, k, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(), "i32");
}

// A missing component counts as 0.0, so a duration map needs only the parts it uses. Integers
// beyond 2^53 may be rounded when converted to double.
Result<double, std::string> read_number_field(const TemporalFieldMap& map, std::string_view key) {
  const auto* v = find_field(map, key);
  if (!v) return 0.0;
  if (const auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(v)) return *f;
  return fail(fmt::format("temporal constructor field '{}' must be numeric", key));
}

// A date-time gives up its date as written in its own zone; the clock part and the zone are
// dropped, with no conversion to UTC.
Result<std::optional<DateValue>, std::string> read_date_base_field(const TemporalFieldMap& map) {
  const auto* v = find_field(map, "date");
  if (!v) return std::optional<DateValue>{};
  if (const auto* d = std::get_if<DateValue>(v)) return std::optional<DateValue>{*d};
  if (const auto* l = std::get_if<LocalDateTimeValue>(v)) return std::optional<DateValue>{l->date};
  if (const auto* z = std::get_if<ZonedDateTimeValue>(v)) return std::optional<DateValue>{z->datetime.date};
  return fail("temporal constructor field 'date' must be a date or datetime");
}

// A zone carried by a base value: a fixed offset, or a name with its offset.
struct BaseZone {
  // Used only when name is empty. With a name set, place_in_zone works out the offset again from
  // the name.
  int32_t offset = 0;
  std::optional<std::string> name;
};

struct BaseTime {
  LocalTimeValue time;
  // Empty for local values, which is not the same as an offset of 0: temporal_from_fields converts
  // to the timezone field only when a base zone exists.
  std::optional<BaseZone> zone;
};

Result<std::optional<BaseTime>, std::string> read_time_base_field(const TemporalFieldMap& map) {
  const auto* v = find_field(map, "time");
  if (!v) return std::optional<BaseTime>{};
  if (const auto* t = std::get_if<LocalTimeValue>(v)) return std::optional<BaseTime>{BaseTime{*t, std::nullopt}};
  if (const auto* t = std::get_if<ZonedTimeValue>(v))
    return std::optional<BaseTime>{BaseTime{t->time, BaseZone{t->offset.seconds_east, std::nullopt}}};
  if (const auto* l = std::get_if<LocalDateTimeValue>(v)) return std::optional<BaseTime>{BaseTime{l->time, std::nullopt}};
  // zone_id is copied as it is, so a value with only a fixed offset yields a BaseZone without a
  // name.
  if (const auto* z = std::get_if<ZonedDateTimeValue>(v))
    return std::optional<BaseTime>{BaseTime{z->datetime.time, BaseZone{z->offset.seconds_east, z->zone_id}}};
  return fail("temporal constructor field 'time' must be a time or datetime");
}

struct BaseDateTime {
  LocalDateTimeValue datetime;
  std::optional<BaseZone> zone;
};

// Unlike the 'date' and 'time' fields, this one needs a value with both parts; a plain date or
// time is refused.
Result<std::optional<BaseDateTime>, std::string> read_datetime_base_field(const TemporalFieldMap& map) {
  const auto* v = find_field(map, "datetime");
  if (!v) return std::optional<BaseDateTime>{};
  if (const auto* l = std::get_if<LocalDateTimeValue>(v))
    return std::optional<BaseDateTime>{BaseDateTime{*l, std::nullopt}};
  if (const auto* z = std::get_if<ZonedDateTimeValue>(v))
    return std::optional<BaseDateTime>{BaseDateTime{z->datetime, BaseZone{z->offset.seconds_east, z->zone_id}}};
  return fail("temporal constructor field 'datetime' must be a localdatetime or datetime");
}

// Places a local date-time in a zone: a fixed offset as it is, a name by the zone's rules.
Result<ZonedDateTimeValue, std::string> place_in_zone(const LocalDateTimeValue& ldt, const BaseZone& z) {
  // The carried offset is ignored for a named zone because the fields may have moved the date. A
  // July base in Europe/Paris is at +02:00, but with month 1 the same clock time belongs at
  // +01:00.
  if (z.name) return shown(resolve_zoned_local_datetime(ldt, *z.name));
  const UtcOffsetValue off = DALQ_TRY(shown(utc_offset_from_seconds(z.offset)));
  return ZonedDateTimeValue{ldt, off, std::nullopt};
}

// Merges up to three bases with the single fields. A 'date' field outranks the date of base_dt, a
// 'time' field outranks its clock, and single fields such as month or minute replace parts of
// whichever base was chosen.
Result<LocalDateTimeValue, std::string> local_datetime_fields(const TemporalFieldMap& map,
                                                              const std::optional<BaseDateTime>& base_dt,
                                                              const std::optional<BaseTime>& base_time) {
  std::optional<DateValue> base_date;
  if (base_dt) base_date = base_dt->datetime.date;
  const DateValue d = DALQ_TRY(date_from_fields(map, base_date));
  std::optional<LocalTimeValue> bt;
  if (base_time) bt = base_time->time;
  else if (base_dt) bt = base_dt->datetime.time;
  // The hour is optional here, so with no time base and no clock fields the result is midnight.
  const LocalTimeValue t = DALQ_TRY(time_from_fields(map, bt, false));
  return shown(local_datetime_from_parts(d, t));
}

// datetime({epochSeconds: s}) and datetime({epochMillis: ms}): an instant,
// with millisecond, microsecond and nanosecond fields added when given and
// shown in the timezone field's zone (UTC without one). Calendar and clock
// fields would name a second instant, so they are refused beside it.
Result<std::optional<ZonedDateTimeValue>, std::string> datetime_from_epoch_fields(const TemporalFieldMap& map) {
  // An empty result means that neither epoch field was given and tells the caller to go on with
  // calendar fields; it is not an error.
  const auto secs = DALQ_TRY(read_integer_field(map, "epochSeconds"));
  const auto millis = DALQ_TRY(read_integer_field(map, "epochMillis"));
  if (!secs && !millis) return std::optional<ZonedDateTimeValue>{};
  if (secs && millis) return fail("temporal constructor fields 'epochSeconds' and 'epochMillis' cannot be combined");
  const std::string_view epoch_field = secs ? "epochSeconds" : "epochMillis";
  constexpr std::string_view kCalendarFields[] = {"year",   "month",   "day",          "week",      "dayOfWeek",
                                                  "ordinalDay", "quarter", "dayOfQuarter", "hour", "minute",
                                                  "second", "date",    "time",         "datetime"};
  // Presence alone is refused: a listed key with a null value fails too, since find_field does not
  // look at the value's type.
  for (const std::string_view key : kCalendarFields)
    if (find_field(map, key))
      return fail(fmt::format("temporal constructor field '{}' cannot be combined with '{}'", key, epoch_field));
  int64_t seconds = 0;
  int64_t nanos = 0;
  if (secs) {
    seconds = *secs;
  } else {
    // Floor division: -1 ms is 1969-12-31T23:59:59.999Z.
    seconds = *millis / 1000 - (*millis % 1000 < 0 ? 1 : 0);
    // The remainder is taken from the floored second, so it counts forward. For -1500 ms, seconds
    // is -1 - 1 = -2 and nanos is (-1500 + 2000) * 1,000,000 = 500,000,000.
    nanos = (*millis - seconds * 1000) * 1'000'000;
  }
  const uint64_t ms = DALQ_TRY(read_u32_field(map, "millisecond")).value_or(0);
  const uint64_t us = DALQ_TRY(read_u32_field(map, "microsecond")).value_or(0);
  const uint64_t ns = DALQ_TRY(read_u32_field(map, "nanosecond")).value_or(0);
  // Computed in 64 bits: with each field at its u32 maximum the sum is about 4.3e15, so the range
  // test below sees the true total and not a wrapped one.
  const uint64_t extra = ms * 1'000'000 + us * 1'000 + ns;
  if (extra > std::numeric_limits<uint32_t>::max())
    return fail("temporal constructor fractional second is outside u32 range");
  nanos += static_cast<int64_t>(extra);
  // Carries whole seconds out of nanos. For epochSeconds 10 and millisecond 1500, nanos is
  // 1,500,000,000, so seconds becomes 11 and 500,000,000 remains. The checked add catches an
  // epochSeconds close to the int64 limit.
  if (__builtin_add_overflow(seconds, nanos / 1'000'000'000, &seconds))
    return fail(fmt::format("temporal constructor field '{}' is outside the supported range", epoch_field));
  // Must come after the carry, which needs the full count; what is left is below one second and
  // fits the int32_t cast.
  nanos %= 1'000'000'000;
  // The epoch fields fix the instant first, and the timezone field only changes how it is shown.
  // Without epoch fields or a zoned base, the timezone says where the clock fields are to be read.
  ZonedDateTimeValue v = DALQ_TRY(shown(datetime_from_epoch_seconds(seconds, static_cast<int32_t>(nanos))));
  const auto tz = DALQ_TRY(read_timezone_field(map));
  if (!tz) return std::optional<ZonedDateTimeValue>{v};
  if (tz->offset) return std::optional<ZonedDateTimeValue>{DALQ_TRY(shown(datetime_at_fixed_offset(v, *tz->offset)))};
  return std::optional<ZonedDateTimeValue>{DALQ_TRY(shown(datetime_in_named_zone(v, tz->name)))};
}

}  // namespace

// Numbers outside the table, including the -1 of a failed lookup, give a neutral word, so error
// messages can call this without a check.
std::string_view temporal_ctor_kind_name(int kind) {
  return kind >= 0 && kind < 8 ? kKindNames[kind] : std::string_view("temporal");
}

// Matches the whole name regardless of ASCII case, so "date.truncate" gives -1 here and is
// recognised by temporal_truncate_kind instead.
int temporal_constructor_kind(std::string_view name) {
  for (int k = 0; k < 8; ++k)
    if (iequals(name, kKindNames[k])) return k;
  return -1;
}

// The index returned is cast to DurationFnKind in fold_temporal_function, so the order of these
// names has to follow that enum.
int duration_function_kind(std::string_view name) {
  constexpr std::string_view names[] = {"duration.between", "duration.inMonths", "duration.inDays",
                                        "duration.inSeconds"};
  for (int k = 0; k < 4; ++k)
    if (iequals(name, names[k])) return k;
  return -1;
}

int temporal_truncate_kind(std::string_view name) {
  constexpr std::string_view suffix = ".truncate";
  // Guards the subtraction below: sizes are unsigned, and a shorter name would give a huge start
  // position for substr.
  if (name.size() < suffix.size()) return -1;
  // Byte-wise comparison: a cut inside a multi-byte character cannot match.
  if (!iequals(name.substr(name.size() - suffix.size()), suffix)) return -1;
  // "datetime.truncate" leaves "datetime" and gives 4; a bare ".truncate" leaves an empty prefix
  // and gives -1.
  return kind_of_prefix(name.substr(0, name.size() - suffix.size()));
}

std::optional<CurrentTemporalFunction> current_temporal_function_kind(std::string_view name) {
  struct Suffix { std::string_view text; ClockKind clock; };
  constexpr Suffix suffixes[] = {{".transaction", ClockKind::Transaction},
                                 {".statement", ClockKind::Statement},
                                 {".realtime", ClockKind::Realtime}};
  for (const auto& s : suffixes) {
    // The length is tested first so that the unsigned subtraction cannot wrap.
    if (name.size() < s.text.size() || name.substr(name.size() - s.text.size()) != s.text) continue;
    const int k = kind_of_prefix(name.substr(0, name.size() - s.text.size()));
    // No name can end in two of these suffixes, so an unknown prefix settles the answer and the
    // remaining suffixes need no try. "time.statement" gives kind 2 with the Statement clock.
    if (k < 0) return std::nullopt;
    return CurrentTemporalFunction{k, s.clock};
  }
  return std::nullopt;
}

// Picks one way of naming a day by the first field present, in the order week, ordinalDay,
// quarter, then month and day. Fields of a scheme further down are not read once an earlier one is
// chosen. The base supplies what the chosen scheme lacks.
Result<DateValue, std::string> date_from_fields(const TemporalFieldMap& map, std::optional<DateValue> caller_base) {
  std::optional<DateValue> base = DALQ_TRY(read_date_base_field(map));
  // The map's own 'date' field outranks the caller's base, which for local_datetime_fields is the
  // date of a 'datetime' field.
  if (!base) base = caller_base;
  auto year_or_base = [&]() -> Result<int32_t, std::string> {
    const auto y = DALQ_TRY(read_year_field(map, "year"));
    if (y) return *y;
    if (base) return static_cast<int32_t>(base->year);
    return fail("temporal constructor missing required field 'year'");
  };
  // The condition tests whether the field is present, not its value: week 0 also enters this
  // branch and goes to date_from_iso_week.
  if (const auto week = DALQ_TRY(read_u8_field(map, "week"))) {
    int32_t wy = 0;
    const auto y = DALQ_TRY(read_year_field(map, "year"));
    // Without a year field the base's ISO week year is used, not its calendar year, as the two
    // differ around New Year: 2021-01-01 lies in week 53 of 2020, so wy has to be 2020.
    if (y) wy = *y;
    else if (base) wy = DALQ_TRY(shown(iso_week_year(*base)));
    else return fail("temporal constructor missing required field 'year'");
    std::optional<uint8_t> dow = DALQ_TRY(read_u8_field(map, "dayOfWeek"));
    // Keeps the base's weekday when only the week changes. With no base either, dow stays empty
    // and date_from_iso_week gets to know that no day was named.
    if (!dow && base) dow = static_cast<uint8_t>(iso_day_of_week(*base));
    return shown(date_from_iso_week(wy, *week, dow));
  }
  if (const auto ordinal = DALQ_TRY(read_u16_field(map, "ordinalDay"))) {
    const int32_t y = DALQ_TRY(year_or_base());
    return shown(date_from_ordinal(y, *ordinal));
  }
  if (const auto quarter = DALQ_TRY(read_u8_field(map, "quarter"))) {
    const int32_t y = DALQ_TRY(year_or_base());
    std::optional<uint16_t> doq = DALQ_TRY(read_u16_field(map, "dayOfQuarter"));
    // Moving a base to another quarter keeps its position in the quarter: 2020-05-10 is day 40 of
    // its quarter, so quarter 3 asks for day 40 of that quarter.
    if (!doq && base) {
      const int n = day_of_quarter(*base);
      if (n > 65'535) return fail("temporal constructor dayOfQuarter out of range");
      doq = static_cast<uint16_t>(n);
    }
    return shown(date_from_quarter(y, *quarter, doq));
  }
  int32_t year = 0;
  if (!base) {
    const auto y = DALQ_TRY(read_integer_field(map, "year"));
    if (!y) return fail("temporal constructor missing required field 'year'");
    if (*y < std::numeric_limits<int32_t>::min() || *y > std::numeric_limits<int32_t>::max())
      return fail("temporal constructor field 'year' is outside i32 range");
    year = static_cast<int32_t>(*y);
  } else {
    const auto y = DALQ_TRY(read_year_field(map, "year"));
    year = y ? *y : base->year;
  }
  std::optional<uint8_t> month = DALQ_TRY(read_u8_field(map, "month"));
  std::optional<uint8_t> day = DALQ_TRY(read_u8_field(map, "day"));
  // Without a base, month and day stay empty, so date_from_calendar_fields can tell a missing
  // field from a given one. With a base nothing is clamped here: 2020-01-31 with month 2 is passed
  // on as day 31 of February.
  if (base) {
    if (!month) month = static_cast<uint8_t>(base->month);
    if (!day) day = static_cast<uint8_t>(base->day);
  }
  return shown(date_from_calendar_fields(year, month, day));
}

// Builds a clock time from the fields over an optional base. hour_required matters only when there
// is neither an hour field nor a base; minute, second and the sub-second parts fall back to 0.
Result<LocalTimeValue, std::string> time_from_fields(const TemporalFieldMap& map, std::optional<LocalTimeValue> base,
                                                     bool hour_required) {
  auto h = DALQ_TRY(read_u8_field(map, "hour"));
  if (!h) {
    if (base) h = base->hour;
    else if (hour_required) return fail("temporal constructor missing required field 'hour'");
    else h = 0;
  }
  auto m = DALQ_TRY(read_u8_field(map, "minute"));
  if (!m) m = base ? base->minute : 0;
  auto s = DALQ_TRY(read_u8_field(map, "second"));
  if (!s) s = base ? base->second : 0;
  // Splits the base's nanoseconds into three groups of three digits, so that a field replaces its
  // own group and leaves the others. For 123,456,789 with microsecond 5 the groups are 123, 5 and
  // 789, giving 123,005,789.
  uint64_t ms = base ? base->nanos / 1'000'000 : 0;
  uint64_t us = base ? (base->nanos / 1'000) % 1'000 : 0;
  uint64_t ns = base ? base->nanos % 1'000 : 0;
  if (const auto v = DALQ_TRY(read_u32_field(map, "millisecond"))) ms = *v;
  if (const auto v = DALQ_TRY(read_u32_field(map, "microsecond"))) us = *v;
  if (const auto v = DALQ_TRY(read_u32_field(map, "nanosecond"))) ns = *v;
  const uint64_t total = ms * 1'000'000 + us * 1'000 + ns;
  // Tested before the narrowing cast below. A field above 999 simply adds to the total, so
  // microsecond 5000 alone counts as 5,000,000 ns.
  if (total > std::numeric_limits<uint32_t>::max())
    return fail("temporal constructor fractional second is outside u32 range");
  return shown(time_from_hms(*h, *m, *s, static_cast<uint32_t>(total)));
}

// For time() only: returns seconds east of UTC, or empty when no timezone is given. Names of zones
// are refused, whereas read_timezone_field accepts them.
Result<std::optional<int32_t>, std::string> read_offset_timezone_field(const TemporalFieldMap& map) {
  const auto* v = find_field(map, "timezone");
  if (!v) return std::optional<int32_t>{};
  const auto* s = std::get_if<std::string>(v);
  if (!s) return fail("temporal constructor field 'timezone' must be a string");
  // The offset parser goes first because 'Z' also begins with a letter and would otherwise be
  // reported as a zone name.
  auto off = parse_utc_offset(*s);
  if (off) return std::optional<int32_t>{off->seconds_east};
  // A time of day has no date to find a zone's offset on: only offsets do.
  if (!s->empty() && ((s->front() >= 'A' && s->front() <= 'Z') || (s->front() >= 'a' && s->front() <= 'z')))
    return fail(fmt::format("a time's timezone must be a UTC offset such as '+01:00', '-08:00' or 'Z', not the zone "
                            "name '{}': a time of day has no date to take the zone's offset from",
                            *s));
  // Reached by empty text and by text that does not begin with an ASCII letter, where the parser's
  // own message says more than the one about zone names.
  return fail(off.error().to_string());
}

// Exactly one half of the result is meaningful: offset when the text parses as a UTC offset,
// otherwise name. The name is not checked here, so an unknown zone shows up only when a later call
// resolves it.
Result<std::optional<TimezoneField>, std::string> read_timezone_field(const TemporalFieldMap& map) {
  const auto* v = find_field(map, "timezone");
  if (!v) return std::optional<TimezoneField>{};
  const auto* s = std::get_if<std::string>(v);
  if (!s) return fail("temporal constructor field 'timezone' must be a string");
  if (auto off = parse_utc_offset(*s)) return std::optional<TimezoneField>{TimezoneField{off->seconds_east, {}}};
  return std::optional<TimezoneField>{TimezoneField{std::nullopt, *s}};
}

Result<TemporalValue, std::string> temporal_from_text(int kind, std::string_view text) {
  // Generic because the parsers return different value types; it brings them to one result type
  // and puts the constructor and the quoted text in front of the parser's message.
  auto wrap = [&](auto r) -> Result<TemporalValue, std::string> {
    if (!r) return fail(fmt::format("invalid {}() temporal literal '{}': {}", temporal_ctor_kind_name(kind), text,
                                    r.error().to_string()));
    return TemporalValue(std::move(r).value());
  };
  switch (kind) {
    case 0: return wrap(parse_date(text));
    case 1: return wrap(parse_local_time(text));
    case 2: return wrap(parse_zoned_time(text));
    case 3: return wrap(parse_local_datetime(text));
    case 4: return wrap(parse_zoned_datetime(text));
    case 7: return wrap(parse_duration(text));
    default: return fail(fmt::format("{}() does not accept a string argument", temporal_ctor_kind_name(kind)));
  }
}

// Builds a value of the given kind from named fields. The epoch functions have no case, as they
// take plain integers and fold_temporal_function handles them before it gets here.
Result<TemporalValue, std::string> temporal_from_fields(int kind, const TemporalFieldMap& map) {
  switch (kind) {
    case 0: return TemporalValue(DALQ_TRY(date_from_fields(map, std::nullopt)));
    case 1: {
      const auto base = DALQ_TRY(read_time_base_field(map));
      std::optional<LocalTimeValue> bt;
      if (base) bt = base->time;
      // A 'time' base satisfies the required hour, so a map with only that field is enough.
      return TemporalValue(DALQ_TRY(time_from_fields(map, bt, true)));
    }
    case 2: {
      const auto base = DALQ_TRY(read_time_base_field(map));
      std::optional<LocalTimeValue> bt;
      if (base) bt = base->time;
      const LocalTimeValue t = DALQ_TRY(time_from_fields(map, bt, true));
      const auto tz = DALQ_TRY(read_offset_timezone_field(map));
      // A base with an offset is converted, not relabelled: a 10:00+01:00 base with timezone
      // '+03:00' is first built at +01:00 and then given to time_at_offset with 10800. With hour
      // 10 and no zoned base, the same timezone just yields 10:00+03:00.
      if (base && base->zone) {
        const ZonedTimeValue at_base{t, UtcOffsetValue{base->zone->offset}};
        if (tz) return TemporalValue(DALQ_TRY(shown(time_at_offset(at_base, *tz))));
        return TemporalValue(at_base);
      }
      // No timezone at all means UTC, an offset of 0.
      const UtcOffsetValue off = DALQ_TRY(shown(utc_offset_from_seconds(tz.value_or(0))));
      return TemporalValue(ZonedTimeValue{t, off});
    }
    case 3: {
      const auto base_dt = DALQ_TRY(read_datetime_base_field(map));
      const auto base_time = DALQ_TRY(read_time_base_field(map));
      return TemporalValue(DALQ_TRY(local_datetime_fields(map, base_dt, base_time)));
    }
    case 4: {
      // Has to run first: an engaged result is already complete, and only an empty one lets the
      // calendar route continue.
      if (auto epoch = DALQ_TRY(datetime_from_epoch_fields(map))) return TemporalValue(std::move(*epoch));
      const auto base_dt = DALQ_TRY(read_datetime_base_field(map));
      const auto base_time = DALQ_TRY(read_time_base_field(map));
      const LocalDateTimeValue ldt = DALQ_TRY(local_datetime_fields(map, base_dt, base_time));
      const auto tz = DALQ_TRY(read_timezone_field(map));
      std::optional<BaseZone> base_zone;
      // The zone of the 'time' base outranks that of the 'datetime' base, as its clock does. A
      // local time carries no zone, so the datetime's zone still applies then.
      if (base_time && base_time->zone) base_zone = base_time->zone;
      else if (base_dt && base_dt->zone) base_zone = base_dt->zone;
      // With no base zone the fields are a wall clock reading in the given timezone, or in UTC
      // when none is given.
      if (!base_zone) {
        if (!tz) return TemporalValue(ZonedDateTimeValue{ldt, UtcOffsetValue{0}, std::nullopt});
        if (tz->offset) return TemporalValue(DALQ_TRY(place_in_zone(ldt, BaseZone{*tz->offset, std::nullopt})));
        return TemporalValue(DALQ_TRY(shown(resolve_zoned_local_datetime(ldt, tz->name))));
      }
      // Two steps in a fixed order: the base's zone gives the clock reading its instant, and only
      // then is that instant moved to the timezone field's zone. Placing ldt straight in tz would
      // name a different instant.
      const ZonedDateTimeValue placed = DALQ_TRY(place_in_zone(ldt, *base_zone));
      if (!tz) return TemporalValue(placed);
      if (tz->offset) return TemporalValue(DALQ_TRY(shown(datetime_at_fixed_offset(placed, *tz->offset))));
      return TemporalValue(DALQ_TRY(shown(datetime_in_named_zone(placed, tz->name))));
    }
    case 7: {
      // Each slot is filled from the key at the same index before the values are passed by
      // position, so the order of keys must match the parameters of
      // duration_from_float_components.
      double v[10];
      constexpr std::string_view keys[] = {"years",   "months",  "weeks",        "days",         "hours",
                                           "minutes", "seconds", "milliseconds", "microseconds", "nanoseconds"};
      for (int k = 0; k < 10; ++k) v[k] = DALQ_TRY(read_number_field(map, keys[k]));
      return TemporalValue(DALQ_TRY(
          shown(duration_from_float_components(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]))));
    }
    default: return fail(fmt::format("{}() does not accept a map argument", temporal_ctor_kind_name(kind)));
  }
}

// Converts a single argument to the given kind. Null gives an empty optional, so callers can tell
// it from an error. Other conversions may drop parts but do not make up a missing date or clock: a
// plain date is refused for localdatetime() and datetime().
Result<std::optional<TemporalValue>, std::string> temporal_to_kind(int kind, const TemporalFieldValue& v) {
  using R = std::optional<TemporalValue>;
  if (std::holds_alternative<TemporalNull>(v)) return R{};
  if (const auto* s = std::get_if<std::string>(&v)) return R{DALQ_TRY(temporal_from_text(kind, *s))};
  switch (kind) {
    case 0:
      if (const auto* d = std::get_if<DateValue>(&v)) return R{*d};
      if (const auto* l = std::get_if<LocalDateTimeValue>(&v)) return R{l->date};
      if (const auto* z = std::get_if<ZonedDateTimeValue>(&v)) return R{z->datetime.date};
      return fail("date() argument must be a string, date, localdatetime, or datetime");
    case 1:
      if (const auto* t = std::get_if<LocalTimeValue>(&v)) return R{*t};
      // Takes the clock as it reads in the value's own offset: 10:00+02:00 becomes 10:00, not
      // 08:00.
      if (const auto* t = std::get_if<ZonedTimeValue>(&v)) return R{t->time};
      if (const auto* l = std::get_if<LocalDateTimeValue>(&v)) return R{l->time};
      if (const auto* z = std::get_if<ZonedDateTimeValue>(&v)) return R{z->datetime.time};
      return fail("localtime() argument must be a string, time, localtime, localdatetime, or datetime");
    case 2:
      if (const auto* t = std::get_if<ZonedTimeValue>(&v)) return R{*t};
      if (const auto* t = std::get_if<LocalTimeValue>(&v)) return R{ZonedTimeValue{*t, {}}};
      if (const auto* l = std::get_if<LocalDateTimeValue>(&v)) return R{ZonedTimeValue{l->time, {}}};
      // Keeps the offset in force at that moment but loses the zone name, since a time of day has
      // no date to resolve a name on.
      if (const auto* z = std::get_if<ZonedDateTimeValue>(&v)) return R{ZonedTimeValue{z->datetime.time, z->offset}};
      return fail("time() argument must be a string, time, localtime, localdatetime, or datetime");
    case 3:
      if (const auto* l = std::get_if<LocalDateTimeValue>(&v)) return R{*l};
      if (const auto* z = std::get_if<ZonedDateTimeValue>(&v)) return R{z->datetime};
      return fail("localdatetime() argument must be a string, localdatetime, or datetime");
    case 4:
      if (const auto* z = std::get_if<ZonedDateTimeValue>(&v)) return R{*z};
      if (const auto* l = std::get_if<LocalDateTimeValue>(&v)) return R{ZonedDateTimeValue{*l, {}, std::nullopt}};
      return fail("datetime() argument must be a string, localdatetime, or datetime");
    case 7:
      if (const auto* d = std::get_if<DurationValue>(&v)) return R{*d};
      return fail("duration() argument must be a string or duration");
    default:
      return fail(fmt::format("{}() does not accept a single property argument", temporal_ctor_kind_name(kind)));
  }
}

Result<ZonedDateTimeValue, std::string> datetime_from_epoch_args(int64_t seconds, int64_t nanos) {
  // Limits nanos to 32 bits before the cast; without this 2^32 would be cut to 0 and accepted as a
  // valid value.
  if (nanos < 0 || nanos > 4'294'967'295LL) return fail("datetime.fromepoch() nanoseconds out of range");
  // Values from 2^31 on wrap negative here and are refused by the constructor.
  return shown(datetime_from_epoch_seconds(seconds, static_cast<int32_t>(static_cast<uint32_t>(nanos))));
}

Result<ZonedDateTimeValue, std::string> datetime_from_epoch_millis_arg(int64_t millis) {
  return shown(datetime_from_epoch_millis(millis));
}

// --- folding ----------------------------------------------------------------------

TemporalFoldExpr TemporalFoldExpr::null() {
  TemporalFoldExpr e;
  e.kind = Kind::Null;
  return e;
}
TemporalFoldExpr TemporalFoldExpr::boolean(bool v) {
  TemporalFoldExpr e;
  e.kind = Kind::Bool;
  e.b = v;
  return e;
}
TemporalFoldExpr TemporalFoldExpr::integer(int64_t v) {
  TemporalFoldExpr e;
  e.kind = Kind::Integer;
  e.i = v;
  return e;
}
TemporalFoldExpr TemporalFoldExpr::float_(double v) {
  TemporalFoldExpr e;
  e.kind = Kind::Float;
  e.f = v;
  return e;
}
TemporalFoldExpr TemporalFoldExpr::string(std::string v) {
  TemporalFoldExpr e;
  e.kind = Kind::String;
  e.text = std::move(v);
  return e;
}
TemporalFoldExpr TemporalFoldExpr::list(std::vector<TemporalFoldExpr> v) {
  TemporalFoldExpr e;
  e.kind = Kind::List;
  e.items = std::move(v);
  return e;
}
// Splits the entries into two parallel vectors: keys[k] names items[k], and both must keep the
// same length and order. Duplicate keys are kept.
TemporalFoldExpr TemporalFoldExpr::map(std::vector<std::pair<std::string, TemporalFoldExpr>> entries) {
  TemporalFoldExpr e;
  e.kind = Kind::Map;
  for (auto& [k, v] : entries) {
    e.keys.push_back(std::move(k));
    e.items.push_back(std::move(v));
  }
  return e;
}
// Shares the fields of other kinds: the function name is in text, as a string's content is, and
// the arguments are in items, as a list's elements are.
TemporalFoldExpr TemporalFoldExpr::call(std::string name, std::vector<TemporalFoldExpr> args, bool distinct) {
  TemporalFoldExpr e;
  e.kind = Kind::Call;
  e.text = std::move(name);
  e.items = std::move(args);
  e.distinct = distinct;
  return e;
}
// Relies on the default member values of TemporalFoldExpr, so changing the default kind there
// changes what this returns.
TemporalFoldExpr TemporalFoldExpr::opaque() { return TemporalFoldExpr{}; }

// Recognises a map whose single field is timezone, which holds no date or clock to build a value
// from. Returns a pointer into args, valid only while that vector is left alone, or null for other
// arguments.
const TemporalFoldExpr* timezone_only_map_argument(const std::vector<TemporalFoldExpr>& args) {
  if (args.size() != 1 || args[0].kind != TemporalFoldExpr::Kind::Map || args[0].items.size() != 1) return nullptr;
  if (!iequals(args[0].keys[0], "timezone")) return nullptr;
  return &args[0].items[0];
}

namespace {

using Kind = TemporalFoldExpr::Kind;

// A constant as a field value; none for non-constants.
std::optional<TemporalFieldValue> constant_field_value(const TemporalFoldExpr& e) {
  switch (e.kind) {
    case Kind::Null: return TemporalFieldValue(TemporalNull{});
    // Booleans are constants that no field accepts. Passing them as TemporalOther lets the field
    // readers report a type error, where an empty result would leave the call unfolded.
    case Kind::Bool: return TemporalFieldValue(TemporalOther{});
    case Kind::Integer: return TemporalFieldValue(e.i);
    case Kind::Float: return TemporalFieldValue(e.f);
    case Kind::String: return TemporalFieldValue(e.text);
    case Kind::List: {
      // A list counts as constant only if its items are plain scalars; a nested list, map or call
      // makes the whole list non-constant.
      for (const auto& item : e.items)
        if (item.kind != Kind::Null && item.kind != Kind::Bool && item.kind != Kind::Integer &&
            item.kind != Kind::Float && item.kind != Kind::String)
          return std::nullopt;
      return TemporalFieldValue(TemporalOther{});
    }
    default: return std::nullopt;
  }
}

// --- literal reader for the arguments of the duration functions -------------

Result<uint8_t, std::string> parse_u8_digits(std::string_view s, const char* message) {
  // At most three digits are let through, which keeps the sum small enough for int; values from
  // 256 to 999 are caught by the test after the loop.
  if (!is_all_digits(s) || s.size() > 3) return fail(message);
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v > 255) return fail(message);
  return static_cast<uint8_t>(v);
}

// Reads year-month-day for a duration operand, with an optional sign, a year of any length within
// int64_t, and one to three digits for month and day. "2024-2-29" is therefore accepted.
Result<TemporalOperand, std::string> parse_date_literal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  // The increment consumes either sign; only '-' sets neg.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return fail("invalid date year");
  unsigned __int128 y = 0;
  for (size_t k = start; k < i; ++k) {
    y = y * 10 + static_cast<unsigned>(s[k] - '0');
    // Checked after each digit, so a very long year stops long before 128 bits could overflow. The
    // limit is 2^63 and not one less because -2^63 is a valid int64_t; the positive case is
    // refused below.
    if (y > (static_cast<unsigned __int128>(1) << 63)) return fail("invalid date year");
  }
  const __int128 year = neg ? -static_cast<__int128>(y) : static_cast<__int128>(y);
  if (year > std::numeric_limits<int64_t>::max()) return fail("invalid date year");
  const std::string_view rest = s.substr(i);
  if (rest.size() < 2 || rest[0] != '-') return fail("invalid date literal");
  // Starts at 1 to skip the dash after the year. For "-2-29" it finds position 2, so the month is
  // "2" and the day is "29".
  const size_t dash = rest.find('-', 1);
  if (dash == std::string_view::npos) return fail("invalid date literal");
  const uint8_t month = DALQ_TRY(parse_u8_digits(rest.substr(1, dash - 1), "invalid date month"));
  const uint8_t day = DALQ_TRY(parse_u8_digits(rest.substr(dash + 1), "invalid date day"));
  if (month < 1 || month > 12) return fail("month must be in 1..=12");
  // Comes after the month test so that days_in_month is asked only about months 1 to 12.
  if (day < 1 || day > days_in_month(static_cast<int64_t>(year), month)) return fail("invalid calendar date");
  TemporalOperand o;
  o.kind = TemporalOperand::Kind::Date;
  o.year = static_cast<int64_t>(year);
  o.month = month;
  o.day = day;
  return o;
}

// Accepts hour, hour:minute or hour:minute:second with up to nine fraction digits; missing parts
// are 0. The loop stores at least one piece even for empty text, so parts[0] exists.
Result<LocalTimeValue, std::string> parse_time_literal(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t c = s.find(':', start);
    parts.push_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() > 3) return fail("invalid time literal");
  const uint8_t h = DALQ_TRY(parse_u8_digits(parts[0], "invalid time hour"));
  uint8_t m = 0, sec = 0;
  uint32_t nanos = 0;
  if (parts.size() > 1) m = DALQ_TRY(parse_u8_digits(parts[1], "invalid time minute"));
  if (parts.size() > 2) {
    std::string_view sp = parts[2];
    const size_t dot = sp.find('.');
    // Without a dot the position is npos, and substr(0, npos) takes the whole piece.
    sec = DALQ_TRY(parse_u8_digits(sp.substr(0, dot), "invalid time second"));
    if (dot != std::string_view::npos) {
      const std::string_view frac = sp.substr(dot + 1);
      if (frac.empty() || frac.size() > 9 || !is_all_digits(frac)) return fail("invalid fractional second");
      // Pads on the right to nine digits, since a fraction's digits count from the left: ".5"
      // becomes 500,000,000 and ".05" becomes 50,000,000. The largest result, 999,999,999, fits in
      // 32 bits.
      for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < frac.size() ? static_cast<uint32_t>(frac[k] - '0') : 0u);
    }
  }
  return shown(time_from_hms(h, m, sec, nanos));
}

// Result of the simple literal reader: not a simple literal, an operand, or an error.
struct SimpleLiteral {
  // Stays false when the expression is not a call this reader handles. When true, either operand
  // is set or error says why the text was refused.
  bool is_literal = false;
  std::optional<TemporalOperand> operand;
  std::string error;
};

SimpleLiteral simple_literal(const TemporalFoldExpr& e) {
  SimpleLiteral r;
  if (e.kind != Kind::Call || e.items.size() != 1 || e.items[0].kind != Kind::String) return r;
  const std::string& text = e.items[0].text;
  auto from_time = [&](TemporalOperand::Kind kind) {
    r.is_literal = true;
    auto t = parse_time_literal(text);
    if (!t) {
      r.error = t.error();
      return;
    }
    TemporalOperand o;
    o.kind = kind;
    o.nanos_of_day = nanos_of_day(*t);
    // time() text without an offset counts as UTC, while localtime() leaves the zone empty, so the
    // two operands stay distinguishable.
    if (kind == TemporalOperand::Kind::Time) o.zone = OperandZone{0, std::nullopt};
    r.operand = o;
  };
  if (iequals(e.text, "date")) {
    r.is_literal = true;
    auto d = parse_date_literal(text);
    if (!d) r.error = d.error();
    else r.operand = *d;
  } else if (iequals(e.text, "localtime")) {
    from_time(TemporalOperand::Kind::LocalTime);
  } else if (iequals(e.text, "time") && text.find_first_of("+-Zz") == std::string::npos) {
    // Text containing a sign or 'Z' does not get here: r then stays a non-literal, and the caller
    // falls back on the outcome of the normal fold.
    from_time(TemporalOperand::Kind::Time);
  } else if (iequals(e.text, "localdatetime")) {
    r.is_literal = true;
    const size_t t = text.find('T');
    // Without a 'T' the position is npos, so the whole text is read as the date and the clock
    // keeps the operand's default.
    auto d = parse_date_literal(std::string_view(text).substr(0, t));
    if (!d) {
      r.error = d.error();
      return r;
    }
    TemporalOperand o = *d;
    // parse_date_literal marks its result as a Date, so the kind has to be changed before the
    // operand is returned.
    o.kind = TemporalOperand::Kind::LocalDateTime;
    if (t != std::string::npos) {
      auto tm = parse_time_literal(std::string_view(text).substr(t + 1));
      if (!tm) {
        r.error = tm.error();
        return r;
      }
      o.nanos_of_day = nanos_of_day(*tm);
    }
    r.operand = o;
  }
  return r;
}

// An argument of a duration function: an operand, null, not a literal, or an error.
struct DurationArg {
  enum class Kind : uint8_t { Operand, Null, NotLiteral, Error } kind = Kind::NotLiteral;
  TemporalOperand operand;
  std::string error;
};

// Tries the normal fold first, then the simple literal reader, and reports an error only when
// neither yields an operand. Calls fold_temporal_function, which calls back here for nested
// duration functions, so the depth follows the expression.
DurationArg duration_argument_operand(const TemporalFoldExpr& a) {
  DurationArg r;
  if (a.kind == Kind::Null) {
    r.kind = DurationArg::Kind::Null;
    return r;
  }
  const TemporalFoldOutcome folded = fold_temporal_function(a);
  if (const auto* v = std::get_if<TemporalValue>(&folded)) {
    auto o = temporal_operand_from_value(to_field_value(*v));
    if (!o) {
      r.kind = DurationArg::Kind::Error;
      r.error = o.error();
    } else {
      r.kind = DurationArg::Kind::Operand;
      r.operand = *o;
    }
    return r;
  }
  if (std::holds_alternative<TemporalNull>(folded)) {
    r.kind = DurationArg::Kind::Null;
    return r;
  }
  // Placed before the fold's error is looked at, so text that the normal parser refuses can still
  // serve as an operand if this reader accepts it.
  const SimpleLiteral lit = simple_literal(a);
  if (lit.operand) {
    r.kind = DurationArg::Kind::Operand;
    r.operand = *lit.operand;
    return r;
  }
  // When both readers fail, the message of the normal fold is preferred to that of the simple
  // reader.
  if (const auto* err = std::get_if<TemporalFoldError>(&folded)) {
    r.kind = DurationArg::Kind::Error;
    r.error = err->message;
    return r;
  }
  if (lit.is_literal) {
    r.kind = DurationArg::Kind::Error;
    r.error = lit.error;
  }
  return r;
}

TemporalFoldOutcome from_result(Result<TemporalValue, std::string> r) {
  if (!r) return TemporalFoldError{std::move(r).error()};
  return std::move(r).value();
}

}  // namespace

// Folds one call. Expressions other than calls come back as not foldable, even constants, which is
// why the callers in this file check for those separately. An error means the call is known to
// fail, whereas not foldable says nothing about its validity.
TemporalFoldOutcome fold_temporal_function(const TemporalFoldExpr& e) {
  if (e.kind != Kind::Call || e.distinct) return TemporalNotFoldable{};
  const std::string& name = e.text;
  const auto& args = e.items;
  const int ctor = temporal_constructor_kind(name);
  const bool current = current_temporal_function_kind(name).has_value();
  // Comes before the test that sends current-time functions away unfolded, as a single null
  // argument gives null for them too.
  if ((ctor >= 0 || current) && args.size() == 1 && args[0].kind == Kind::Null) return TemporalNull{};

  if (const int dk = duration_function_kind(name); dk >= 0) {
    if (args.size() != 2) return TemporalFoldError{"duration between function expects exactly 2 arguments"};
    // The first argument is settled before the second is looked at, so if it is not a literal, an
    // error in the second goes unreported here.
    const DurationArg a = duration_argument_operand(args[0]);
    if (a.kind == DurationArg::Kind::Error) return TemporalFoldError{a.error};
    if (a.kind == DurationArg::Kind::NotLiteral) return TemporalNotFoldable{};
    const DurationArg b = duration_argument_operand(args[1]);
    if (b.kind == DurationArg::Kind::Error) return TemporalFoldError{b.error};
    if (b.kind == DurationArg::Kind::NotLiteral) return TemporalNotFoldable{};
    // Tested only after both arguments were examined: null beside an invalid literal is an error,
    // not null.
    if (a.kind == DurationArg::Kind::Null || b.kind == DurationArg::Kind::Null) return TemporalNull{};
    auto d = duration_between(static_cast<DurationFnKind>(dk), a.operand, b.operand);
    if (!d) return TemporalFoldError{d.error()};
    return TemporalValue(*d);
  }
  if (current || ctor < 0) return TemporalNotFoldable{};
  // With no argument, or only a timezone, there is no constant to build a date or time from, so
  // the call is left unfolded. duration() is kind 7, and without arguments it goes on to the
  // argument count error.
  if (ctor <= 4 && (args.empty() || timezone_only_map_argument(args))) return TemporalNotFoldable{};

  if (ctor == 5) {
    if (args.size() != 2) return TemporalFoldError{"datetime.fromepoch() expects seconds and nanoseconds"};
    // Only integer constants are folded; other arguments, null among them, leave the call as it
    // is.
    if (args[0].kind != Kind::Integer || args[1].kind != Kind::Integer) return TemporalNotFoldable{};
    auto r = datetime_from_epoch_args(args[0].i, args[1].i);
    if (!r) return TemporalFoldError{r.error()};
    return TemporalValue(*r);
  }
  if (ctor == 6) {
    if (args.size() != 1) return TemporalFoldError{"datetime.fromepochmillis() expects milliseconds"};
    if (args[0].kind != Kind::Integer) return TemporalNotFoldable{};
    auto r = datetime_from_epoch_millis_arg(args[0].i);
    if (!r) return TemporalFoldError{r.error()};
    return TemporalValue(*r);
  }
  if (args.size() != 1)
    return TemporalFoldError{fmt::format("{}() temporal constructor expects exactly 1 argument", name)};
  const TemporalFoldExpr& arg = args[0];
  if (arg.kind == Kind::String) return from_result(temporal_from_text(ctor, arg.text));
  // Handles nesting such as date(datetime('...')): the inner call is folded to a value, which
  // temporal_to_kind then reduces to a date. A map or plain constant comes back as not foldable
  // and falls through to the checks below.
  const TemporalFoldOutcome inner = fold_temporal_function(arg);
  if (std::holds_alternative<TemporalFoldError>(inner)) return inner;
  if (std::holds_alternative<TemporalNull>(inner)) return TemporalNull{};
  if (const auto* v = std::get_if<TemporalValue>(&inner)) {
    auto r = temporal_to_kind(ctor, to_field_value(*v));
    if (!r) return TemporalFoldError{std::move(r).error()};
    if (!r->has_value()) return TemporalNull{};
    return std::move(**r);
  }
  // A number, boolean or list is not reported as an error here; the call is just left unfolded.
  if (arg.kind != Kind::Map) return TemporalNotFoldable{};
  TemporalFieldMap map;
  map.reserve(arg.items.size());
  for (size_t k = 0; k < arg.items.size(); ++k) {
    const TemporalFoldExpr& value = arg.items[k];
    // Values are folded in map order and the first failure decides: an error ends the fold, and a
    // value that is neither temporal nor constant leaves the whole call unfolded.
    const TemporalFoldOutcome f = fold_temporal_function(value);
    if (const auto* err = std::get_if<TemporalFoldError>(&f)) return *err;
    if (const auto* v = std::get_if<TemporalValue>(&f)) {
      map.emplace_back(arg.keys[k], to_field_value(*v));
    } else if (std::holds_alternative<TemporalNull>(f)) {
      // Null is stored and not skipped, so the readers see the key as present: a null year is
      // refused as a non-integer and not filled from a base.
      map.emplace_back(arg.keys[k], TemporalFieldValue(TemporalNull{}));
    } else if (auto c = constant_field_value(value)) {
      map.emplace_back(arg.keys[k], std::move(*c));
    } else {
      return TemporalNotFoldable{};
    }
  }
  return from_result(temporal_from_fields(ctor, map));
}

}  // namespace dalq
