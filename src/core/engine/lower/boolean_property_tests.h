// Rewrites of a block's MATCH WHERE before it is lowered: a bare property of
// a value name (carried WITH value or UNWIND alias) used as a condition
// becomes an explicit comparison with true, and NOT is pushed into such
// comparisons. The WHERE lowering cannot tell a boolean row field from any
// other value, so without this the condition would never be tested as a
// boolean. Properties of graph variables are left as written: the MATCH
// lowering handles them itself.
#pragma once

#include "core/engine/ir/slot_reindex.h"
#include "ql/analyzer/analyzed_tree.h"

namespace dalq::lower {

// The block's value names (only the keys are consulted).
using ValueNameMap = ir::NameSlotMap;

// mark_boolean_property_tests in condition position, then
// push_not_into_property_tests. The input is only read.
AnalyzedExpr normalize_boolean_property_tests(const AnalyzedExpr& e, const ValueNameMap& value_names);

// In condition position (AND/OR/XOR/NOT operands, and the entry), v.key with v
// a value name becomes v.key = true; comparison operands are outside
// condition position.
AnalyzedExpr mark_boolean_property_tests(const AnalyzedExpr& e, const ValueNameMap& value_names,
                                         bool condition_position);

// NOT NOT x becomes x; NOT (v.key = <bool>) flips the constant; NOT v.key
// becomes v.key = false (v a value name).
AnalyzedExpr push_not_into_property_tests(const AnalyzedExpr& e, const ValueNameMap& value_names);

}  // namespace dalq::lower
