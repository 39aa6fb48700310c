// The seam where a block plan takes the pipeline's own names (see
// user_names.h): every written name in every place of the plan that names a
// variable, an alias, a row alias, an iterator or a pattern element becomes
// its internal name, the same everywhere, so that what referred to what
// still does. Names the lowering made for itself ("__anon_n0", "__agg_0",
// ...) are no written names and stay as they are; keys, labels, types and
// bound source names are data and stay too. A RETURN keeps the written
// aliases as the names of its columns (LoweredProjection::shown_names).
#pragma once

#include <set>
#include <string>

#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/user_names.h"

namespace dalq::staged {

void use_internal_names(BlockPlan& plan, const UserNames& written);

// The names a block reads once its base fill is made: every name that a
// filter, an OPTIONAL MATCH, an UNWIND expanded after the fill, a write or
// the projection mentions, a value variable of the resolved form under its
// name in value_names. The lists of the UNWINDs whose aliases are in
// `filled_unwinds` are left out: the base fill expands them from the seed
// rows. `opaque` tells that a part reads what the walk does not see (the body
// of a full EXISTS subquery, a slot past value_names).
struct NamesRead {
  std::set<std::string> names;
  bool opaque = false;
};
NamesRead names_read_after_fill(const BlockPlan& plan, const std::set<std::string>& filled_unwinds);

}  // namespace dalq::staged
