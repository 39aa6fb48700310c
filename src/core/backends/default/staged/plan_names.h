// The seam where a block plan takes the pipeline's own names (see
// user_names.h): every written name in every place of the plan that names a
// variable, an alias, a row alias, an iterator or a pattern element becomes
// its internal name, the same everywhere, so that what referred to what
// still does. Names the lowering made for itself ("__anon_n0", "__agg_0",
// ...) are no written names and stay as they are; keys, labels, types and
// bound source names are data and stay too. A RETURN keeps the written
// aliases as the names of its columns (LoweredProjection::shown_names).
#pragma once

#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/user_names.h"

namespace dalq::staged {

void use_internal_names(BlockPlan& plan, const UserNames& written);

}  // namespace dalq::staged
