// Small inspections of IR expressions and filters, and small SQL fragments,
// that several Stage 3 emitters share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/schema.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine/ir/ir.h"

namespace dalq::staged {

bool expr_reads_properties(const ir::ResExpr& e);
bool operand_needs_graph_data(const ir::ResOperand& o);
bool filter_needs_graph_data(const ir::ResFilter& f);
bool filter_has_pattern_predicate(const ir::ResFilter& f);
bool expr_needs_key_names(const ir::ResExpr& e);
bool expr_needs_rel_type_names(const ir::ResExpr& e);

// Every predicate compares a property of `var` (of the element kind) whose key
// the context knows with a constant that suits the operator.
bool filter_is_simple_property_conjunction(const StageContext& ctx, ir::GraphVarKind kind, ir::Slot var,
                                           const ir::ResFilter& f);

// A property, alone or plus/minus a numeric constant.
struct LinearProperty {
  ir::GraphVarKind kind = ir::GraphVarKind::Node;
  ir::Slot var = 0;
  std::string key;
  // The signed offset: none for a bare property; the constant's kind is kept.
  std::variant<std::monostate, std::int64_t, double> offset;
};
std::optional<LinearProperty> linear_property_operand(const ir::ResOperand& o);
// An expression whose value on a row depends only on properties of node
// variables other than `target` (and on constants): the variables it reads,
// ascending. None when it reads anything else (variables, relationships,
// labels, paths, patterns, functions outside the pure built-ins, rand()) or
// no property at all.
std::optional<std::vector<ir::Slot>> node_property_expression_vars(const ir::ResExpr& e, ir::Slot target);
// The lowering writes x IN [e1, e2] over expressions as the truth of an IN
// expression; this reads it back as the membership x IN (list), or none.
std::optional<ir::ResPredicate> list_membership_predicate(const ir::ResPredicate& p);

// A column "{alias}__{field}" whose alias is a row alias: (alias, field).
std::optional<std::pair<std::string, std::string>> split_row_field_column(const std::string& column,
                                                                          const BindsSchema& schema);
// Column names joined with ",\n  ".
std::string join_column_names(const std::vector<std::string>& columns);
// The order keys of a fill: quoted "__seed_rn" first when asked, then each
// term quoted (the term "1" stays bare), each once.
std::string order_terms_sql(const std::vector<std::string>& terms, bool with_seed_row);

// " AND {col} = {id}" / " AND {col} IN (...)" / " AND 0"; empty when unconstrained.
std::string and_prefixed_conditions(const IdConstraint& c, std::string_view column);
// "WITH RECURSIVE\n..." over (name, body) pairs; empty for none.
std::string with_recursive_clause(const std::vector<std::pair<std::string, std::string>>& ctes);
// "edge {alias} INDEXED BY {index}" or "edge {alias}".
std::string edge_table_sql(std::string_view alias, std::optional<std::string_view> index);
// Id constraint of a pattern element: kind 0 relationship, 1 node.
IdConstraint element_id_constraint(ir::Slot var, const ir::ResFilter& f, int element_kind);

// The row fields the block reads, per alias, fields ascending.
RowFieldRefs collect_referenced_key_names(const BlockPlan& plan);

// Path variables that projection items read.
std::set<ir::SymVar> items_path_variables(const std::vector<ir::ReturnItem>& items);

}  // namespace dalq::staged
