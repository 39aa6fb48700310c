// Placeholder bodies so the value layer links; replaced by the real parsers
// and printers.
#include "types/temporal/temporal_text.h"

namespace dalq {
namespace {
PropertyCodecError not_ready() { return PropertyCodecError::invalid_temporal("temporal text forms not built yet"); }
}  // namespace

std::string format_date(const DateValue&) { return {}; }
std::string format_local_time(const LocalTimeValue&) { return {}; }
std::string format_utc_offset(const UtcOffsetValue&) { return {}; }
std::string format_zoned_time(const ZonedTimeValue&) { return {}; }
std::string format_local_datetime(const LocalDateTimeValue&) { return {}; }
std::string format_zoned_datetime(const ZonedDateTimeValue&) { return {}; }
std::string format_duration(const DurationValue&) { return {}; }

Result<DateValue, PropertyCodecError> parse_date(std::string_view) { return make_err(not_ready()); }
Result<LocalTimeValue, PropertyCodecError> parse_local_time(std::string_view) { return make_err(not_ready()); }
Result<UtcOffsetValue, PropertyCodecError> parse_utc_offset(std::string_view) { return make_err(not_ready()); }
Result<ZonedTimeValue, PropertyCodecError> parse_zoned_time(std::string_view) { return make_err(not_ready()); }
Result<LocalDateTimeValue, PropertyCodecError> parse_local_datetime(std::string_view) { return make_err(not_ready()); }
Result<ZonedDateTimeValue, PropertyCodecError> parse_zoned_datetime(std::string_view) { return make_err(not_ready()); }
Result<DurationValue, PropertyCodecError> parse_duration(std::string_view) { return make_err(not_ready()); }

}  // namespace dalq
