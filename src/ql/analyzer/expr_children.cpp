// The walks of expr_children.h for callbacks that take expressions only,
// made here once instead of in every pass.
#include "ql/analyzer/expr_children.h"

namespace dalq {

// A property map is no expression: these walks hand its values one by one.
static_assert(!std::is_invocable_v<FnRef<void(const AnalyzedExpr&)>&, const PropertyMap&>);
static_assert(!std::is_invocable_v<FnRef<void(AnalyzedExpr&)>&, PropertyMap&>);

void walk_child_exprs(AnalyzedExpr& e, FnRef<void(AnalyzedExpr&)> f) { expr_children_detail::child_exprs(e, f); }
void walk_child_exprs(const AnalyzedExpr& e, FnRef<void(const AnalyzedExpr&)> f) {
  expr_children_detail::child_exprs(e, f);
}
void walk_clause_exprs(Clause& clause, FnRef<void(AnalyzedExpr&)> f) { expr_children_detail::clause_exprs(clause, f); }
void walk_clause_exprs(const Clause& clause, FnRef<void(const AnalyzedExpr&)> f) {
  expr_children_detail::clause_exprs(clause, f);
}

}  // namespace dalq
