// Row-driven node lookups: a node variable that no relationship reaches but
// whose properties equal values (constants, or values each binding row
// carries) is found through the property indexes, one node_property join per
// equality, instead of a scan of its seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/staged/stage3/lookup.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// The join lines (each ending in "\n") to append to the fill's inner SELECT
// and the SQL of the node's id.
struct RowLookupJoins {
  std::string joins;
  std::string id_expr;
};

// The lookup of `var` (unquoted name) with its label names and candidates;
// `seeded_id` is the id the variable already has (from the seed row or an
// earlier join), when it has one.
Result<RowLookupJoins, EngineError> row_driven_node_lookup_sql(const StageContext& ctx, const std::string& var,
                                                              const std::vector<std::string>& labels,
                                                              const std::vector<RowLookupCandidate>& candidates,
                                                              const std::optional<std::string>& seeded_id);

// The text condition of a lookup under `alias` for `value` (SQL).
std::string text_equality_sql(const StageContext& ctx, std::string_view alias, std::int64_t key_id,
                              std::string_view value);
// The numeric condition of a lookup under `alias` for `value` (SQL).
std::string numeric_equality_sql(std::string_view alias, std::string_view value);
// A blob value equals the property value: a boolean is the same one-byte
// blob on both sides; a list or temporal value is compared by value, as its
// stored form differs from the form rows carry.
std::string blob_equality_sql(std::string_view alias, std::string_view value);

}  // namespace dalq::staged
