// WHERE lowering: rewriting of the expression tree, the boolean structure
// split into per-variable and global filters, leaves, and WHERE scalars.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/projection_scope.h"

namespace dalq::lower {

using ir::SymFilter;
using ir::SymPredicate;
using Classifier = std::function<NameKind(const std::string&)>;

// Filters that mention exactly one graph variable and that a per-variable
// filter can hold, by variable (ordered by name), and the rest.
struct WhereResult {
  std::optional<SymFilter> global;
  std::map<std::string, SymFilter> vars;
};

template <class V> bool is_local_filter(const ir::IRFilterT<V>& f);

AnalyzedExpr lower_where_expression(const AnalyzedExpr& e, const WhereRewriteContext& ctx);
// A node or relationship written where WHERE needs a truth value (WHERE n,
// WHERE n AND x, NOT r) is a type error, never a filter.
Status<EngineError> check_where_boolean_operands(const AnalyzedExpr& e, const Classifier& cl);
Result<WhereResult, EngineError> lower_where_filters(const AnalyzedExpr& e, const WhereRewriteContext& ctx,
                                                    const Classifier& classify);
Result<SymFilter, EngineError> lower_where_filter(const AnalyzedExpr& e, const WhereRewriteContext& ctx,
                                                 const Classifier& classify);
// Predicate lowering over an already rewritten tree.
Result<WhereResult, EngineError> lower_where_predicate(const AnalyzedExpr& e, const Classifier& classify);

struct WhereExpr {
  ir::SymExpr expr;
  NameSet vars;
};
std::optional<WhereExpr> build_where_expr(const AnalyzedExpr& e, const Classifier& classify);

bool expr_is_closed_walk(const ir::SymExpr& e, std::vector<std::string>& bound);
bool expr_is_closed(const ir::SymExpr& e);
Status<EngineError> check_expr_needs_driver(const ir::SymExpr& e, const std::string& context);

}  // namespace dalq::lower
