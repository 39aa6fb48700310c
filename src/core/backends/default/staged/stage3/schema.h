// Binds columns of a block's row aliases, OPTIONAL variables and carried seed
// columns, and the walkers over filter formulas that Stage 3 shares: AND
// conjuncts, id constraints, row-field equalities and references, and the
// path variables an expression reads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine/ir/ir.h"

namespace dalq::staged {

// Node and relationship variable names of one OPTIONAL part.
struct OptionalVarNames {
  std::vector<std::string> nodes;
  std::vector<std::string> rels;
};

// Field list per alias, in the order the schema should show them.
using FieldLists = std::vector<std::pair<std::string, std::vector<std::string>>>;

void stage3_alias_columns(BindsSchema& schema, const std::vector<std::string>& row_aliases,
                          const std::vector<OptionalVarNames>& optionals, const FieldLists& row_field_lists,
                          const FieldLists& other_field_lists);

// The seed's columns but those in `unread`.
void stage3_seed_columns(BindsSchema& schema, const BlockSeed* seed, const std::set<std::string>& unread = {});

// The value variables the seed carries that nothing of the block reads once
// its base fill is made: neither a filter, an OPTIONAL MATCH, a late UNWIND,
// a write nor the projection (a WITH * or RETURN * names every variable).
// The lists of `filled_unwinds` read the seed rows in the fill itself. The
// binds rows leave these columns out: a list collected by the block before
// and unwound here would otherwise be copied into every row it unwinds to.
std::set<std::string> unread_seed_values(const BlockPlan& plan, const BlockSeed& seed,
                                         const std::set<std::string>& filled_unwinds);

// Whether a variable of this name gets a "{0}__id" column.
bool alias_has_id_column(const std::string& name);

// Copies of the predicates of an AND tree (nested ANDs flattened; OR, NOT and
// existential parts contribute nothing).
std::vector<ir::ResFilter> filter_conjuncts(const ir::ResFilter& f);
// True when the whole formula is an AND tree of predicates (then `out` holds them).
bool collect_conjunct_predicates(const ir::ResFilter& f, std::vector<const ir::ResPredicate*>& out);

// What a formula fixes for the id of one variable: nothing, one id, or a
// list of ids (an empty list: nothing matches).
using IdConstraint = std::variant<std::monostate, std::int64_t, std::vector<std::int64_t>>;
IdConstraint graph_id_constraints(ir::Slot var, const ir::ResFilter& f, bool node);
// The ids of a constraint (none when unconstrained).
std::optional<std::vector<std::int64_t>> id_constraint_values(const IdConstraint& c);

// (property key, row field) pairs of n.k = row.f predicates of node `var`.
void row_field_equalities(const ir::ResFilter& f, ir::Slot var, const std::string& alias, bool single_row_alias,
                          std::vector<std::pair<std::string, std::string>>& out);

void row_field_refs_of_filter(const ir::ResFilter& f, RowFieldRefs& refs);
// The row fields of every value expression a SET item holds.
void row_field_refs_of_set_item(const lower::SetItem& item, RowFieldRefs& refs);
void row_field_refs_of_symbolic_filter(const ir::SymFilter& f, RowFieldRefs& refs);
// The row fields of a MERGE end's match properties and of its ON CREATE
// items; the hop form adds the relationship's properties and the hop's items.
void row_field_refs_of_node_spec(const lower::MergeNodeSpec* spec, RowFieldRefs& refs);
void row_field_refs_of_merge_hop(const lower::MergeHop& hop, RowFieldRefs& refs);
// Adds (A, key) when the block has exactly one row alias A and `var` is the
// "__unwind" driver node.
void unwind_property_field_ref(const BlockPlan& plan, ir::Slot var, const std::string& key, RowFieldRefs& refs);

// Path variables read by PathNodes/PathRels/PathLength accessors and runtime
// path references.
template <class V>
void expr_path_variables(const ir::IRExprT<V>& e, std::set<V>& out);
extern template void expr_path_variables<ir::Slot>(const ir::ResExpr&, std::set<ir::Slot>&);
extern template void expr_path_variables<ir::SymVar>(const ir::SymExpr&, std::set<ir::SymVar>&);

}  // namespace dalq::staged
