// Temporal arithmetic: adding and subtracting durations, scaling durations,
// and measuring the duration between two temporal values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types/result.h"
#include "types/temporal/temporal_duration.h"
#include "types/temporal/temporal_kinds.h"
#include "types/value_errors.h"

namespace dalq {

// nullopt: the operand kinds are not a supported pair (the caller reports it).
using TemporalArithResult = std::optional<Result<TemporalValue, ValueError>>;

TemporalArithResult temporal_plus_duration(const TemporalFieldValue& a, const TemporalFieldValue& b);
TemporalArithResult temporal_minus_duration(const TemporalFieldValue& a, const TemporalFieldValue& b);
// D x n, n x D, D x f, f x D.
TemporalArithResult duration_multiply(const TemporalFieldValue& a, const TemporalFieldValue& b);
// D / n, D / f.
TemporalArithResult duration_divide(const TemporalFieldValue& a, const TemporalFieldValue& b);

// The typed operations behind the dispatchers above.
Result<DateValue, ValueError> date_plus_duration(const DateValue& d, const DurationValue& dur);
Result<LocalTimeValue, ValueError> local_time_plus_duration(const LocalTimeValue& t, const DurationValue& dur);
Result<LocalDateTimeValue, ValueError> local_datetime_plus_duration(const LocalDateTimeValue& v,
                                                                    const DurationValue& dur);
Result<ZonedDateTimeValue, ValueError> datetime_plus_duration(const ZonedDateTimeValue& v,
                                                              const DurationValue& dur);
Result<DurationValue, ValueError> duration_plus_duration(const DurationValue& a, const DurationValue& b);
Result<DurationValue, ValueError> duration_minus_duration(const DurationValue& a, const DurationValue& b);
Result<DurationValue, ValueError> duration_times(const DurationValue& d, double factor);
Result<DurationValue, ValueError> duration_divided_by(const DurationValue& d, double divisor);
// Calendar month step: the day is clamped to the target month's length.
Result<DateValue, ValueError> add_months(const DateValue& d, int64_t months);

// --- duration between --------------------------------------------------------

enum class DurationFnKind : uint8_t { Between = 0, Months = 1, Days = 2, Seconds = 3 };

// A zone of an operand: a fixed offset, or a zone name with the offset the
// value carried.
struct OperandZone {
  int32_t offset_seconds = 0;
  std::optional<std::string> name;
};

// A temporal value as it takes part in a difference. Dates keep a 64-bit
// year: literal dates outside the calendar range can still be measured.
struct TemporalOperand {
  enum class Kind : uint8_t { Date, LocalTime, Time, LocalDateTime, DateTime };
  Kind kind = Kind::Date;
  int64_t year = 1970;
  uint8_t month = 1;
  uint8_t day = 1;
  int64_t nanos_of_day = 0;
  std::optional<OperandZone> zone;

  bool has_date() const { return kind == Kind::Date || kind == Kind::LocalDateTime || kind == Kind::DateTime; }
};

// Errors are plain texts (constructor errors arrive displayed).
Result<TemporalOperand, std::string> temporal_operand_from_value(const TemporalFieldValue& v);
Result<DurationValue, std::string> duration_between(DurationFnKind kind, const TemporalOperand& a,
                                                    const TemporalOperand& b);

}  // namespace dalq
