// MERGE lowering: a MERGE clause into its hops (one per relationship of a
// chain, or one for a single node), with the match properties lowered and
// the ON CREATE / ON MATCH items resolved and given to the hop (or the
// merged end) that decides whether they apply.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/engine/lower/hybrid_segment.h"

namespace dalq::lower {

// The names a MERGE clause is lowered with. The node and relationship maps
// already hold the clause's own variables; `bound_nodes` are the node
// variables bound before it.
struct MergeLoweringScope {
  const ir::NameSlotMap& nodes;
  const ir::NameSlotMap& rels;
  const ir::NameSlotMap& values;
  const std::set<std::string>& bound_nodes;
  const ir::NameSlotMap& paths;
};

// The clause must have its anonymous elements named. Returns one write per
// hop: MergeBetween when both ends of a relationship were bound before, else
// Merge.
Result<std::vector<WriteOp>, EngineError> lower_merge_clause(const Clause::Merge& clause, const MergeLoweringScope& scope);

// The variable a SET item assigns to (v = e, v.k = e, v += e, v:L), if any.
std::optional<std::string> set_item_target_var(const AnalyzedExpr& item);

}  // namespace dalq::lower
