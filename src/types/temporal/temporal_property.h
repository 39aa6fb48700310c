// Bridges between property values and the temporal argument types, for the
// SQL functions and lowering that hold PropertyValues.
#pragma once

#include "types/property_value.h"
#include "types/temporal/temporal_kinds.h"

namespace dalq {

// The field value of a property value (null, other, integer, float, string,
// the five temporal kinds; durations keep their own alternative so that
// arithmetic can use them, and read as "other" in field maps).
TemporalFieldValue ir_literal_value(const PropertyValue& v);

PropertyValue to_property_value(const TemporalValue& v);

}  // namespace dalq
