// RETURN without any MATCH, UNWIND or other row source: one SELECT without a
// FROM clause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/lower/function_catalogue.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

// One SELECT of a read and the kind of each result column: 0 a plain value,
// 1 a node, 2 a relationship, 3 a path.
struct ReadSelect {
  std::string sql;
  std::vector<uint8_t> column_kinds;
};

Result<ReadSelect, EngineError> lower_return_only_ir(const lower::FunctionCatalogue& catalogue,
                                                     const Clause::Return& ret);

}  // namespace dalq
