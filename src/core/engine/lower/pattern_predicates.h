// Pattern predicates, existential subqueries and pattern comprehensions: the
// existential filters of the IR, with the outer variables they correlate.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "core/engine/ir/ir.h"
#include "core/engine/lower/where_lowering.h"

namespace dalq::lower {

// ExistsPattern without WHERE, and the outer variables it correlates.
Result<std::pair<ir::SymFilter, NameSet>, EngineError> lower_pattern_predicate_sym(
    const std::vector<PatternElement>& elements, const Classifier& classify);

// EXISTS { pattern WHERE ... }.
Result<ir::SymFilter, EngineError> lower_exists_pattern_form(const ExistentialSubquery::PatternWhere& sub,
                                                            const Classifier& classify);

// EXISTS { MATCH ... RETURN ... }: the body with its correlations.
ir::SymFilter lower_exists_clause_form(const ClauseList& body, const Classifier& classify);

// The pattern of [pattern WHERE ... | projection].
Result<ir::IRExistsPatternT<ir::SymVar>, EngineError> lower_pattern_comprehension(const PatternComprehension& pc,
                                                                                 const Classifier& classify);

}  // namespace dalq::lower
