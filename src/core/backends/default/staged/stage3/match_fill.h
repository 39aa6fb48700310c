// The seed-aware MATCH fill of the base binds and the relationship joins it
// walks: declared in stage3/base_binds.h (stage3_match_fill).
#pragma once

#include "core/backends/default/staged/stage3/base_binds.h"
