// ISO-8601 text forms of the temporal kinds: canonical writers and lenient
// readers. Readers fail with PropertyCodecError of kind InvalidTemporal.
#pragma once

#include <string>
#include <string_view>

#include "types/result.h"
#include "types/temporal/temporal_kinds.h"
#include "types/temporal/temporal_values.h"
#include "types/value_errors.h"

namespace dalq {

std::string format_date(const DateValue& v);
std::string format_local_time(const LocalTimeValue& v);
std::string format_utc_offset(const UtcOffsetValue& v);
std::string format_zoned_time(const ZonedTimeValue& v);
std::string format_local_datetime(const LocalDateTimeValue& v);
std::string format_zoned_datetime(const ZonedDateTimeValue& v);
std::string format_duration(const DurationValue& v);
// The text of any temporal kind by the writers above.
std::string format_temporal(const TemporalValue& v);

Result<DateValue, PropertyCodecError> parse_date(std::string_view text);
Result<LocalTimeValue, PropertyCodecError> parse_local_time(std::string_view text);
Result<UtcOffsetValue, PropertyCodecError> parse_utc_offset(std::string_view text);
Result<ZonedTimeValue, PropertyCodecError> parse_zoned_time(std::string_view text);
Result<LocalDateTimeValue, PropertyCodecError> parse_local_datetime(std::string_view text);
Result<ZonedDateTimeValue, PropertyCodecError> parse_zoned_datetime(std::string_view text);
Result<DurationValue, PropertyCodecError> parse_duration(std::string_view text);

}  // namespace dalq
