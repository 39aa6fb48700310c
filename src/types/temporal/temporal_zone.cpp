/*
 * Works out the UTC offset of a zone at an instant or for a wall-clock reading, uses it to place,
 * convert and build temporal values, and reads single components out of them by name. Offsets come
 * from the date library up to the last transition it lists and, for zones with daylight saving,
 * from the zone file's POSIX rule after that. The data for this switch-over is built once per zone
 * in a cache shared under a lock, with a lookup table per thread in front of it.
 */
#include "types/temporal/temporal_zone.h"

#include <chrono>
#include <date/tz.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "types/temporal/posix_tz_rule.h"

#include "types/temporal/temporal_text.h"

namespace dalq {
namespace {

ValueError verr(const char* m) { return ValueError::invalid_temporal(m); }

const date::time_zone* as_tz(const void* p) { return static_cast<const date::time_zone*>(p); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// What follows the last listed transition of a zone: the compiled files stop
// in 2037 and carry a POSIX rule for later years, which we apply ourselves.
struct ZoneTail {
  std::optional<PosixTzRule> rule;  // only kept when it has daylight saving time
  int64_t last_begin = 0;           // start of the last transition the library knows
};

std::optional<PosixTzRule> read_footer_rule(const std::string& zone_name) {
  std::ifstream in("/usr/share/zoneinfo/" + zone_name, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only TZif files of version 2 or later end in a footer: a newline, the rule text and a newline.
  // Version 1 has a zero byte at index 4 and fails the '2' test.
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n')
    return std::nullopt;
  // The search skips the final newline to find the one that opens the footer. With 100 bytes and
  // that newline at 80, the rule is the 18 bytes from 81 to 98.
  const size_t start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return PosixTzRule::parse(std::string_view(data).substr(start + 1, data.size() - start - 2));
}

const ZoneTail& shared_zone_tail(const date::time_zone* tz) {
  static std::mutex mu;
  static std::map<const date::time_zone*, std::unique_ptr<ZoneTail>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[tz];
  if (!slot) {
    // The slot is filled before the calls that may throw, so a failure is cached as a tail without
    // a rule: the library alone then serves the zone, and the file is not tried again.
    slot = std::make_unique<ZoneTail>();
    try {
      const auto far = tz->get_info(date::sys_days{date::year{9000} / 1 / 1});
      slot->last_begin = far.begin.time_since_epoch().count();
      auto rule = read_footer_rule(tz->name());
      // Without daylight saving the library's last offset goes on holding, so no rule is needed.
      if (rule && rule->has_dst) slot->rule = rule;
    } catch (...) {
    }
  }
  return *slot;
}

// Entries are never removed, so each thread may keep pointers to them and
// skip the lock on later lookups.
const ZoneTail& zone_tail(const date::time_zone* tz) {
  thread_local std::map<const date::time_zone*, const ZoneTail*> local;
  auto it = local.find(tz);
  if (it != local.end()) return *it->second;
  const ZoneTail& t = shared_zone_tail(tz);
  local.emplace(tz, &t);
  return t;
}

}  // namespace

std::optional<NamedZone> NamedZone::find(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // locate_zone throws for a name it does not know, which here only means going on to the slower
  // scan.
  try {
    return NamedZone(date::locate_zone(name));
  } catch (...) {
  }
  // Zone names are matched regardless of ASCII case, as users write them.
  try {
    const auto& db = date::get_tzdb();
    for (const auto& z : db.zones)
      if (iequals(z.name(), name)) return NamedZone(&z);
  } catch (...) {
  }
  return std::nullopt;
}

NamedZone NamedZone::utc() {
  static const void* const tz = [] {
    try {
      return static_cast<const void*>(date::locate_zone("UTC"));
    } catch (...) {
      // A null handle stands for UTC when the database lacks that zone: name() then gives "UTC"
      // and offset_at gives 0.
      return static_cast<const void*>(nullptr);
    }
  }();
  return NamedZone(tz);
}

NamedZone NamedZone::system() {
  try {
    return NamedZone(date::current_zone());
  } catch (...) {
    return utc();
  }
}

std::string NamedZone::name() const { return tz_ ? as_tz(tz_)->name() : std::string("UTC"); }

int32_t NamedZone::offset_at(int64_t epoch_seconds) const {
  if (!tz_) return 0;
  const ZoneTail& tail = zone_tail(as_tz(tz_));
  // After its last listed transition the library would repeat one offset for good, and summer and
  // winter would no longer differ. The rule takes over from that very second.
  if (tail.rule && epoch_seconds >= tail.last_begin) return tail.rule->offset_at(epoch_seconds);
  try {
    const auto info = as_tz(tz_)->get_info(date::sys_seconds{std::chrono::seconds{epoch_seconds}});
    return static_cast<int32_t>(info.offset.count());
  } catch (...) {
    return 0;
  }
}

// Finds the offsets on both sides of a transition near a wall-clock reading. They are equal for a
// reading that occurs once; for a gap or fold, kind says which it is.
LocalOffsets NamedZone::offsets_for_local(int64_t local_seconds) const {
  LocalOffsets r;
  if (!tz_) return r;
  const ZoneTail& tail = zone_tail(as_tz(tz_));
  // The probes below reach back one day plus the standard offset, so two days of margin keep them
  // past last_begin. Readings inside the margin go to the library.
  if (tail.rule && local_seconds - 2 * 86'400 >= tail.last_begin) {
    // Transitions lie months apart: a day earlier and later give the two sides.
    const PosixTzRule& rule = *tail.rule;
    r.before = rule.offset_at(local_seconds - 86'400 - rule.std_offset);
    r.after = rule.offset_at(local_seconds + 86'400 - rule.std_offset);
    int candidates = 0;
    // An offset fits when the instant it leads to has that offset. Take 3600 and 7200 with changes
    // at 01:00 UTC: spring 02:30 leads to 01:30 UTC, where 7200 applies, and 00:30 UTC, where 3600
    // applies, so none fits and it is a gap. In autumn the same instants carry 3600 and 7200, so
    // both fit and it is a fold.
    for (int32_t off : {rule.std_offset, rule.dst_offset})
      if (rule.offset_at(local_seconds - off) == off) ++candidates;
    if (candidates == 0) r.kind = LocalOffsets::Kind::Gap;
    else if (candidates == 2 && r.before != r.after) r.kind = LocalOffsets::Kind::Fold;
    else r.before = r.after = rule.offset_at(local_seconds - r.before) == r.before ? r.before : r.after;
    return r;
  }
  try {
    const auto li = as_tz(tz_)->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
    r.before = static_cast<int32_t>(li.first.offset.count());
    r.after = r.before;
    if (li.result == date::local_info::nonexistent) {
      r.kind = LocalOffsets::Kind::Gap;
      r.after = static_cast<int32_t>(li.second.offset.count());
    } else if (li.result == date::local_info::ambiguous) {
      r.kind = LocalOffsets::Kind::Fold;
      r.after = static_cast<int32_t>(li.second.offset.count());
    }
  } catch (...) {
  }
  return r;
}

Result<ZonedDateTimeValue, ValueError> resolve_zoned_local_datetime(const LocalDateTimeValue& ldt,
                                                                    std::string zone_name) {
  const auto zone = NamedZone::find(zone_name);
  if (!zone) return make_err(verr("invalid zone id or local datetime"));
  const DayNanos dn = local_day_nanos(ldt);
  const int64_t local_s = dn.day * 86'400 + dn.nanos / kNanosPerSecond;
  // Before the transition: the earlier instant of a fold; for a gap, an
  // instant after the transition. The wall-clock reading itself is kept.
  const LocalOffsets offs = zone->offsets_for_local(local_s);
  const int64_t instant_s = local_s - offs.before;
  if (instant_s < kMinInstantSeconds || instant_s > kMaxInstantSeconds)
    return make_err(verr("invalid zone id or local datetime"));
  ZonedDateTimeValue v;
  v.datetime = ldt;
  // The offset is looked up again because offs.before need not hold at this instant: 02:30 in a
  // spring gap with 3600 before gives 01:30 UTC, where 7200 is in force and gets stored.
  v.offset = UtcOffsetValue{zone->offset_at(instant_s)};
  v.zone_id = zone->name();
  return v;
}

// Keeps the instant and changes the clock reading, whereas resolve_zoned_local_datetime keeps the
// reading. The instant is built before the name is looked up, so its error comes first.
Result<ZonedDateTimeValue, ValueError> datetime_in_named_zone(const ZonedDateTimeValue& v,
                                                              std::string zone_name) {
  const DayNanos dn = utc_day_nanos(v);
  const Instant i = DALQ_TRY(datetime_from_utc_day_nanos(dn.day, static_cast<uint64_t>(dn.nanos)));
  const auto zone = NamedZone::find(zone_name);
  if (!zone) return make_err(verr("invalid zone id"));
  const int32_t off = zone->offset_at(i.seconds);
  ZonedDateTimeValue r;
  r.datetime = DALQ_TRY(local_datetime_of(i, off));
  r.offset = UtcOffsetValue{off};
  r.zone_id = zone->name();
  return r;
}

Result<ZonedDateTimeValue, ValueError> datetime_at_fixed_offset(const ZonedDateTimeValue& v,
                                                                int32_t offset_seconds) {
  const UtcOffsetValue off = DALQ_TRY(utc_offset_from_seconds(offset_seconds));
  const DayNanos dn = utc_day_nanos(v);
  // Needs 128 bits: nanoseconds counted from 1970 overflow int64_t after about 106,751 days, or
  // 292 years.
  const __int128 t = __int128{dn.day} * kNanosPerDay + dn.nanos + __int128{offset_seconds} * kNanosPerSecond;
  const __int128 day = div_floor128(t, kNanosPerDay);
  if (day < std::numeric_limits<int64_t>::min() || day > std::numeric_limits<int64_t>::max())
    return make_err(verr("duration field outside supported range"));
  // Floor remainder pairs with the floor division above: a total of -1 ns gives day -1 and
  // 86,399,999,999,999 ns, so the time of day is not negative.
  const auto ns = static_cast<uint64_t>(mod_floor128(t, kNanosPerDay));
  const DateValue d = DALQ_TRY(date_from_epoch_day(static_cast<int64_t>(day)));
  const LocalTimeValue tm = DALQ_TRY(time_from_nanos_of_day(ns));
  ZonedDateTimeValue r;
  r.datetime = DALQ_TRY(local_datetime_from_parts(d, tm));
  r.offset = off;
  return r;
}

Result<ZonedTimeValue, ValueError> time_at_offset(const ZonedTimeValue& t, int32_t offset_seconds) {
  const UtcOffsetValue off = DALQ_TRY(utc_offset_from_seconds(offset_seconds));
  // A bare time has no date to carry into, so it wraps within one day: 23:30 UTC moved to +01:00
  // is 84,600 + 3,600 = 88,200 s, which wraps to 1,800 s, or 00:30.
  const int64_t n = mod_floor(utc_nanos_of_day(t) + int64_t{offset_seconds} * kNanosPerSecond, kNanosPerDay);
  const LocalTimeValue tm = DALQ_TRY(time_from_nanos_of_day(static_cast<uint64_t>(n)));
  return ZonedTimeValue{tm, off};
}

Result<TemporalValue, ValueError> temporal_from_epoch_millis(int kind, int64_t epoch_millis,
                                                             std::optional<std::string_view> zone) {
  // Floor arithmetic keeps the fraction positive before 1970: -1 ms becomes second -1 plus
  // 999,000,000 ns, the largest product possible here, which fits uint32_t.
  const Instant i = DALQ_TRY(instant_from_seconds(
      div_floor(epoch_millis, 1000), static_cast<uint32_t>(mod_floor(epoch_millis, 1000)) * 1'000'000));
  int32_t offset = 0;
  std::optional<std::string> zone_id;
  if (zone) {
    // The text is tried as an offset first and as a zone name only when that fails. A fixed offset
    // leaves zone_id empty.
    auto fixed = parse_utc_offset(*zone);
    if (fixed) {
      offset = fixed->seconds_east;
    } else {
      const auto z = NamedZone::find(*zone);
      if (!z) return make_err(verr("invalid zone id"));
      offset = z->offset_at(i.seconds);
      zone_id = z->name();
    }
  } else {
    const NamedZone z = NamedZone::system();
    offset = z.offset_at(i.seconds);
    zone_id = z.name();
  }
  const LocalDateTimeValue ldt = DALQ_TRY(local_datetime_of(i, offset));
  switch (kind) {
    case 0: return TemporalValue(ldt.date);
    case 1: return TemporalValue(ldt.time);
    case 2: return TemporalValue(ZonedTimeValue{ldt.time, UtcOffsetValue{offset}});
    case 3: return TemporalValue(ldt);
    // Any kind other than 0 to 3 ends here; the number is not checked.
    default: return TemporalValue(ZonedDateTimeValue{ldt, UtcOffsetValue{offset}, std::move(zone_id)});
  }
}

// The clock kind is ignored, so each kind reads the same system clock.
int64_t SystemTemporalClock::now_epoch_millis(ClockKind) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<TemporalValue, ValueError> temporal_current(int kind, ClockKind clock_kind,
                                                   TemporalClock& clock,
                                                   std::optional<std::string_view> zone) {
  return temporal_from_epoch_millis(kind, clock.now_epoch_millis(clock_kind), zone);
}

// --- components -------------------------------------------------------------

namespace {

using Comp = Result<TemporalComponent, ValueError>;

// An empty result means the name is not a date field and the caller may try another group; an
// error inside Comp means the name matched but its value could not be computed. Names are
// case-sensitive here.
std::optional<Comp> date_component(const DateValue& d, std::string_view n) {
  if (n == "year") return Comp(TemporalComponent(int64_t{d.year}));
  if (n == "quarter") return Comp(TemporalComponent(int64_t{(d.month - 1) / 3 + 1}));
  if (n == "month") return Comp(TemporalComponent(int64_t{d.month}));
  if (n == "week") {
    auto w = iso_week(d);
    if (!w) return Comp(make_err(w.error()));
    return Comp(TemporalComponent(int64_t{*w}));
  }
  if (n == "weekYear") {
    auto w = iso_week_year(d);
    if (!w) return Comp(make_err(w.error()));
    return Comp(TemporalComponent(int64_t{*w}));
  }
  if (n == "day") return Comp(TemporalComponent(int64_t{d.day}));
  if (n == "ordinalDay") return Comp(TemporalComponent(int64_t{ordinal_day(d)}));
  if (n == "weekDay") return Comp(TemporalComponent(int64_t{iso_day_of_week(d)}));
  if (n == "dayOfQuarter") return Comp(TemporalComponent(int64_t{day_of_quarter(d)}));
  return std::nullopt;
}

std::optional<Comp> time_component(const LocalTimeValue& t, std::string_view n) {
  if (n == "hour") return Comp(TemporalComponent(int64_t{t.hour}));
  if (n == "minute") return Comp(TemporalComponent(int64_t{t.minute}));
  if (n == "second") return Comp(TemporalComponent(int64_t{t.second}));
  // These count the whole fraction of the second, not the rest below the next larger unit:
  // 123,456,789 ns gives 123, then 123,456, then 123,456,789.
  if (n == "millisecond") return Comp(TemporalComponent(int64_t{t.nanos / 1'000'000}));
  if (n == "microsecond") return Comp(TemporalComponent(int64_t{t.nanos / 1'000}));
  if (n == "nanosecond") return Comp(TemporalComponent(int64_t{t.nanos}));
  return std::nullopt;
}

// A zoned time has no zone name, so its caller passes true and "timezone" reads as the offset
// text. datetime_component answers "timezone" itself and passes false.
std::optional<Comp> offset_component(const UtcOffsetValue& o, std::string_view n, bool timezone_is_offset) {
  if ((timezone_is_offset && n == "timezone") || n == "offset")
    return Comp(TemporalComponent(format_utc_offset(o)));
  if (n == "offsetMinutes") return Comp(TemporalComponent(int64_t{o.seconds_east / 60}));
  if (n == "offsetSeconds") return Comp(TemporalComponent(int64_t{o.seconds_east}));
  return std::nullopt;
}

Comp i128_component(__int128 v) {
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max())
    return make_err(verr("duration field outside supported range"));
  return TemporalComponent(static_cast<int64_t>(v));
}

std::optional<Comp> datetime_component(const ZonedDateTimeValue& v, std::string_view n) {
  if (auto c = date_component(v.datetime.date, n)) return c;
  if (auto c = time_component(v.datetime.time, n)) return c;
  if (n == "timezone")
    return Comp(TemporalComponent(v.zone_id ? *v.zone_id : format_utc_offset(v.offset)));
  if (auto c = offset_component(v.offset, n, false)) return c;
  if (n == "epochSeconds" || n == "epochMillis") {
    const DayNanos dn = utc_day_nanos(v);
    // The nanoseconds count up from the start of the UTC day, so the sum rounds down before 1970
    // too: half a second before the epoch is day -1 and 86,399.5 s, giving -86,400 + 86,399 = -1.
    if (n == "epochSeconds") return i128_component(__int128{dn.day} * 86'400 + dn.nanos / kNanosPerSecond);
    return i128_component(__int128{dn.day} * 86'400'000 + dn.nanos / 1'000'000);
  }
  return std::nullopt;
}

std::optional<Comp> duration_component(const DurationValue& d, std::string_view n) {
  const int64_t M = d.months, D = d.days;
  const __int128 N = d.time_nanos;
  auto i = [](int64_t v) { return Comp(TemporalComponent(v)); };
  // Months and days are split by C++ division, which rounds toward zero: -14 months give -1 years
  // and -2 monthsOfYear.
  if (n == "years") return i(M / 12);
  if (n == "quarters") return i(M / 3);
  if (n == "months") return i(M);
  if (n == "weeks") return i(D / 7);
  if (n == "days") return i(D);
  // Time parts round down instead, so -1 ns gives -1 seconds and 999,999,999 nanosecondsOfSecond,
  // which still add up to -1 ns.
  if (n == "hours") return i128_component(div_floor128(N, 3'600'000'000'000));
  if (n == "minutes") return i128_component(div_floor128(N, 60'000'000'000));
  if (n == "seconds") return i128_component(div_floor128(N, kNanosPerSecond));
  if (n == "milliseconds") return i128_component(div_floor128(N, 1'000'000));
  if (n == "microseconds") return i128_component(div_floor128(N, 1'000));
  if (n == "nanoseconds") return i128_component(N);
  // 20 months split into 1 year, (20 % 12) / 3 = 2 quartersOfYear and 20 % 3 = 2 monthsOfQuarter.
  if (n == "quartersOfYear") return i((M % 12) / 3);
  if (n == "monthsOfQuarter") return i(M % 3);
  if (n == "monthsOfYear") return i(M % 12);
  if (n == "daysOfWeek") return i(D % 7);
  if (n == "minutesOfHour") return i128_component(mod_floor128(div_floor128(N, 60'000'000'000), 60));
  if (n == "secondsOfMinute") return i128_component(mod_floor128(div_floor128(N, kNanosPerSecond), 60));
  if (n == "millisecondsOfSecond") return i128_component(mod_floor128(div_floor128(N, 1'000'000), 1'000));
  if (n == "microsecondsOfSecond") return i128_component(mod_floor128(div_floor128(N, 1'000), 1'000'000));
  if (n == "nanosecondsOfSecond") return i128_component(mod_floor128(N, kNanosPerSecond));
  return std::nullopt;
}

}  // namespace

Result<TemporalComponent, ValueError> temporal_component(const TemporalFieldValue& v,
                                                         std::string_view name) {
  std::optional<Comp> c;
  // The case numbers are positions in the TemporalFieldValue variant and must follow its order; on
  // a mismatch std::get throws std::bad_variant_access.
  switch (v.index()) {
    case 0: return TemporalComponent(TemporalNull{});
    case 5: c = date_component(std::get<DateValue>(v), name); break;
    case 6: c = time_component(std::get<LocalTimeValue>(v), name); break;
    case 7: {
      const auto& t = std::get<ZonedTimeValue>(v);
      c = time_component(t.time, name);
      if (!c) c = offset_component(t.offset, name, true);
      break;
    }
    case 8: {
      const auto& l = std::get<LocalDateTimeValue>(v);
      c = date_component(l.date, name);
      if (!c) c = time_component(l.time, name);
      break;
    }
    case 9: c = datetime_component(std::get<ZonedDateTimeValue>(v), name); break;
    case 10: c = duration_component(std::get<DurationValue>(v), name); break;
    default: break;
  }
  // An unknown name, or a value of a kind not handled above, yields TemporalComponentNone rather
  // than an error, and stays distinct from the TemporalNull of a null input.
  if (!c) return TemporalComponent(TemporalComponentNone{});
  return std::move(*c);
}

}  // namespace dalq
