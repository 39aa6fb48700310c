// Lowering of the computed property values that CREATE and MERGE write:
// expressions over the current binding row, produced directly in the
// resolved form (variables as slots).
#pragma once

#include "core/engine/ir/ir.h"
#include "core/engine/ir/slot_reindex.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq::lower {

// row_aliases: names of the binding row that hold values (UNWIND, WITH and
// BIND aliases) with their value slots; nodes and rels: graph variables;
// paths: the block's path variables.
Result<ir::ResExpr, EngineError> lower_dynamic_expr(const AnalyzedExpr& e, const ir::NameSlotMap& row_aliases,
                                                    const ir::NameSlotMap& nodes, const ir::NameSlotMap& rels,
                                                    const ir::NameSlotMap& paths);

// A value CREATE or MERGE could never store, seen in the text: a map literal
// (also inside a list literal) or a bare node or relationship variable. What
// only shows at run time is refused when the value is written.
Status<EngineError> check_storable_property(const std::string& key, const AnalyzedExpr& value,
                                            const ir::NameSlotMap& row_aliases, const ir::NameSlotMap& nodes,
                                            const ir::NameSlotMap& rels);

}  // namespace dalq::lower
