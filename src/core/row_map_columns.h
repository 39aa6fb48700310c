// Which keys of each row a statement "UNWIND $rows AS r ..." reads, found from
// the text alone, so a host can build a columnar row-map parameter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace dalq {

// The keys in first-use order; nothing when the statement's shape gives no
// answer (the alias used whole, a computed index, a rebinding); the parse error
// text when the statement does not parse.
Result<std::optional<std::vector<std::string>>, std::string> row_map_required_columns(std::string_view cypher,
                                                                                      std::string_view param_name);

}  // namespace dalq
