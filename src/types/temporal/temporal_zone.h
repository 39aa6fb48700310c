// Named IANA time zones (system zone database), placing local date-times in
// zones, moving instants between zones and offsets, components of temporal
// values, and current values from an epoch-millisecond clock reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "types/result.h"
#include "types/temporal/temporal_calendar.h"
#include "types/temporal/temporal_kinds.h"
#include "types/value_errors.h"

namespace dalq {

// The offsets a zone gives a local date-time: one, or two around a
// transition (Gap: the local time does not exist; Fold: it occurs twice).
// `before` is the offset in force before the transition, `after` after it.
struct LocalOffsets {
  enum class Kind : uint8_t { Unique, Gap, Fold };
  Kind kind = Kind::Unique;
  int32_t before = 0;
  int32_t after = 0;
};

// A zone of the zone database. Cheap to copy (a pointer into the database).
class NamedZone {
 public:
  // Exact name first, then an ASCII case-insensitive match; none when unknown.
  static std::optional<NamedZone> find(std::string_view name);
  static NamedZone utc();
  // The host's zone; UTC when it cannot be determined.
  static NamedZone system();

  std::string name() const;
  int32_t offset_at(int64_t epoch_seconds) const;
  LocalOffsets offsets_for_local(int64_t local_epoch_seconds) const;

 private:
  explicit NamedZone(const void* tz) : tz_(tz) {}
  const void* tz_;
};

Result<ZonedDateTimeValue, ValueError> resolve_zoned_local_datetime(const LocalDateTimeValue& ldt,
                                                                    std::string zone_name);
Result<ZonedDateTimeValue, ValueError> datetime_in_named_zone(const ZonedDateTimeValue& v,
                                                              std::string zone_name);
Result<ZonedDateTimeValue, ValueError> datetime_at_fixed_offset(const ZonedDateTimeValue& v,
                                                                int32_t offset_seconds);
Result<ZonedTimeValue, ValueError> time_at_offset(const ZonedTimeValue& t, int32_t offset_seconds);

// kind: 0 date, 1 localtime, 2 time, 3 localdatetime, 4 datetime. The zone
// text is an offset form or a zone name; absent means the host's zone.
Result<TemporalValue, ValueError> temporal_from_epoch_millis(int kind, int64_t epoch_millis,
                                                             std::optional<std::string_view> zone);

// A component lookup: a value, Null, or no such component.
struct TemporalComponentNone {
  friend bool operator==(TemporalComponentNone, TemporalComponentNone) { return true; }
};
using TemporalComponent = std::variant<TemporalComponentNone, TemporalNull, int64_t, std::string>;

// Reads a named component (exact, case-sensitive names) of a value; any
// kind other than null and the temporal ones has no components.
Result<TemporalComponent, ValueError> temporal_component(const TemporalFieldValue& v,
                                                         std::string_view name);

// Which clock a current-time call reads: 0 transaction, 1 statement, 2 realtime.
enum class ClockKind : uint8_t { Transaction = 0, Statement = 1, Realtime = 2 };

// Source of current time in epoch milliseconds. The runtime plugs in the
// transaction and statement clocks; `SystemTemporalClock` reads the host clock
// for every kind.
class TemporalClock {
 public:
  virtual ~TemporalClock() = default;
  virtual int64_t now_epoch_millis(ClockKind kind) = 0;
};

class SystemTemporalClock final : public TemporalClock {
 public:
  int64_t now_epoch_millis(ClockKind kind) override;
};

// The current value of a kind (0..4) from the clock, in the given zone text
// (offset or zone name) or the host's zone.
Result<TemporalValue, ValueError> temporal_current(int kind, ClockKind clock_kind,
                                                   TemporalClock& clock,
                                                   std::optional<std::string_view> zone);

}  // namespace dalq
