// Row-expression lowering: the values computed per binding row outside the
// projections (SKIP and LIMIT, the right-hand sides of SET map assignments and
// MERGE). It is the sibling of lower_expr with its own function table and
// refusal texts; only the variable classifier differs between its forms.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/engine/lower/expr_lowering.h"

namespace dalq::lower {

// The classifier a row-expression lowering carries.
class RowExprClassifier {
 public:
  // Every name is a plain value (SKIP and LIMIT).
  static RowExprClassifier scalar_only();
  // classify_name_in_three_scopes over the caller's sets (SET, MERGE).
  static RowExprClassifier three_sets(NameSet nodes, NameSet rels, NameSet nodes2);
  // classify_name_in_merge_scope: the MERGE pattern's own relationship and end
  // node names first, then the caller's sets.
  static RowExprClassifier merge(std::optional<std::string> rel, std::optional<std::string> start,
                                 std::optional<std::string> end, NameSet rels, NameSet nodes, NameSet nodes2);

  NameKind classify(const std::string& name) const;
  bool is_scalar_only() const { return std::holds_alternative<std::monostate>(form_); }
  // The same with `name` a plain value: a comprehension's variable hides a
  // node or relationship of that name inside the comprehension.
  RowExprClassifier hiding(const std::string& name) const;

 private:
  NameSet hidden_;
  struct ThreeSets {
    NameSet nodes, rels, nodes2;
  };
  struct Merge {
    std::optional<std::string> rel, start, end;
    NameSet rels, nodes, nodes2;
  };
  std::variant<std::monostate, ThreeSets, Merge> form_;
};

// One analysed expression in the symbolic form; the expression is only read.
Result<SymExpr, EngineError> lower_row_expr(const AnalyzedExpr& e, const RowExprClassifier& classifier);

// An absent operand stays absent; a present one is lowered and boxed.
Result<std::optional<ir::Box<SymExpr>>, EngineError> lower_opt_row_expr(const OptExprBox& e,
                                                                       const RowExprClassifier& classifier);

// A call (not DISTINCT) through the function table of this lowering.
Result<SymExpr, EngineError> lower_row_function_call(const FunctionE& f, const RowExprClassifier& classifier);

// Argument of the conversion functions: a bare node or relationship variable
// is its runtime entity value; anything else goes through lower_row_expr.
Result<SymExpr, EngineError> lower_row_conversion_arg(const AnalyzedExpr& e, const RowExprClassifier& classifier);

}  // namespace dalq::lower
