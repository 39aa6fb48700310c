// What the IR takes from its neighbours: the front end's literal constants and
// clauses, and the stored value type.
#pragma once

#include "ql/analyzer/analyzed_tree.h"
#include "types/property_value.h"
