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

// exists(pattern) and EXISTS { pattern [WHERE ...] } read as a value (in a
// comprehension's or quantifier's condition, a projection, a written value):
// whether the pattern has a match, as its count of matches above zero, with
// the outer nodes and relationships it reads. None for any other expression.
struct PatternExistsValue {
  ir::SymExpr expr;
  NameSet vars;
};
std::optional<Result<PatternExistsValue, EngineError>> lower_pattern_exists_value(const AnalyzedExpr& e,
                                                                                 const Classifier& classify);

// The pattern of [pattern WHERE ... | projection].
Result<ir::IRExistsPatternT<ir::SymVar>, EngineError> lower_pattern_comprehension(const PatternComprehension& pc,
                                                                                 const Classifier& classify);

}  // namespace dalq::lower
