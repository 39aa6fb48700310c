// The filters Stage 3 left to the projection (the block's WHERE, the filters
// of single node and relationship variables), lowered to one SQL condition
// over the current binds row "b" and the projection's join registry.
// Variables are resolved slots into the block's variable lists. Conditions are
// SQL truth values (1, 0 or NULL): a row stays only when the condition is 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/backends/default/sql/pattern_predicate.h"
#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage5/scope.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// The condition of one deferred filter, or nothing when nothing is left to
// test (an AND whose children all vanished).
Result<std::optional<std::string>, EngineError> stage5_filter_pred_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                                       const ir::ResFilter& filter);
// The same formula, every node lowered (OR, NOT and their children).
Result<std::string, EngineError> stage5_filter_pred_tree_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                            const ir::ResFilter& filter);
Result<std::string, EngineError> where_pred_leaf_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                     const ir::ResPredicate& pred);
Result<std::string, EngineError> where_operand_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                   const ir::ResOperand& operand);
// A scalar expression inside a deferred filter, as a runtime value.
Result<std::string, EngineError> emit_stage5_where_expr(const Stage5Scope& scope, JoinRegistry& joins,
                                                        const ir::ResExpr& e);

// The value of the variable of an enclosing list comprehension by name (none
// for any other name): what a pattern inside the comprehension reads of it.
using Stage5ComprehensionValue = std::function<std::optional<std::string>(const std::string&)>;

// A pattern predicate (EXISTS form) or pattern count over the binds row: the
// variables the pattern shares with the block are read from their id
// columns, the variables of the comprehensions around it through
// `comprehension`.
Result<std::string, EngineError> stage5_pattern_predicate_sql(const Stage5Scope& scope,
                                                              const ir::IRExistsPatternT<ir::Slot>& pattern,
                                                              PatternSqlForm form,
                                                              const Stage5ComprehensionValue& comprehension = {});
Result<std::string, EngineError> stage5_pattern_predicate_sql(const Stage5Scope& scope,
                                                              const ir::IRExistsPatternT<ir::SymVar>& pattern,
                                                              PatternSqlForm form,
                                                              const Stage5ComprehensionValue& comprehension = {});

// A pattern comprehension over the binds row: correlated as above; the
// parts of its projection that read no element of the pattern are written
// by outer.
using Stage5OuterExpr = std::function<Result<std::string, EngineError>(const ir::SymExpr&)>;
Result<std::string, EngineError> stage5_pattern_comprehension_sql(const Stage5Scope& scope,
                                                                  const ir::IRExistsPatternT<ir::Slot>& pattern,
                                                                  const ir::SymExpr& projection,
                                                                  const Stage5OuterExpr& outer,
                                                                  const Stage5ComprehensionValue& comprehension = {});
Result<std::string, EngineError> stage5_pattern_comprehension_sql(const Stage5Scope& scope,
                                                                  const ir::IRExistsPatternT<ir::SymVar>& pattern,
                                                                  const ir::SymExpr& projection,
                                                                  const Stage5OuterExpr& outer,
                                                                  const Stage5ComprehensionValue& comprehension = {});

// A name resolved to a binds column: the column of that name, else the id
// column of a node or relationship alias, else the value column of a row
// value; Internal "unknown bind reference '{0}'" otherwise.
Result<std::string, EngineError> bind_reference_sql(const Stage5Scope& scope, std::string_view name);

// "WHERE {0}\n" with the conditions of the deferred filters joined by
// " AND ", or "" when there is none. OPTIONAL WHERE entries (the RETURN
// guards with them) and hop predicates of variable-length segments add
// nothing.
Result<std::string, EngineError> stage5_deferred_filters(const Stage5Scope& scope, JoinRegistry& joins);

}  // namespace dalq
