// Scalar expression lowering of projections and blocks (lower_expr), the
// scope lookups shared by every lowering, iterator binding of list
// comprehensions, and small shared builders.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::lower {

using ir::SymExpr;
using NameSet = std::set<std::string>;

// Kind of a name in the current lowering scope.
enum class NameKind : std::uint8_t { Node = 0, Relationship = 1, Other = 2 };
// A variable classifier: the kind of a name as the current lowering sees it.
using Classifier = std::function<NameKind(const std::string&)>;

struct LoweringScope {
  NameSet nodes;
  NameSet rels;
  // RETURN/WITH item scalars: path variables are known and messages name the
  // argument count.
  bool return_items = false;
  NameSet paths;
};

// length() of a value that is not a path variable of the block (an UNWIND
// element, a list element, a carried value): the number of its relationships.
SymExpr length_of_path_value(SymExpr value);

NameKind classify_name_in_two_scopes(const NameSet& n, const NameSet& r, const std::string& name);

// The expression under any `AS` aliases.
const AnalyzedExpr& strip_alias(const AnalyzedExpr& e);
NameKind classify_name_in_three_scopes(const NameSet& n, const NameSet& r, const NameSet& n2,
                                       const std::string& name);
NameKind classify_name_in_merge_scope(const std::optional<std::string>& r_name,
                                      const std::optional<std::string>& a_name,
                                      const std::optional<std::string>& b_name, const NameSet& r,
                                      const NameSet& n, const NameSet& n2, const std::string& name);

Result<SymExpr, EngineError> lower_expr(const AnalyzedExpr& e, const LoweringScope& scope);
// [pattern WHERE ... | projection] as a list value.
Result<SymExpr, EngineError> lower_pattern_comprehension_expr(const PatternComprehension& pc, const LoweringScope& scope);
// The scalar lowering of RETURN and WITH items (lower_expr in the item dialect).
Result<SymExpr, EngineError> build_return_scalar_expr(const AnalyzedExpr& e, const NameSet& nodes, const NameSet& rels,
                                                      const NameSet& paths);
Result<std::optional<ir::Box<SymExpr>>, EngineError> lower_opt_expr(const OptExprBox& e,
                                                                   const LoweringScope& scope);

// One property step on a lowered expression.
SymExpr ir_chain_append(SymExpr base, const std::string& key);

// Rewrites references to the iterator variable into the iteration's row value.
SymExpr bind_iterator_var(SymExpr e, const std::string& iterator);

// ---- shared by every expression lowering ----------------------------------

// sign(x) as CASE: null, 1, -1 or 0 (x copied into the three arms).
SymExpr desugar_sign_call(const SymExpr& x);
// tail(x) as the slice x[1..].
SymExpr desugar_tail_call(SymExpr x);
// Binary(op, l, r) with the left operand lowered first; the first failure is
// returned. regrouped marks a node of a balanced + chain.
using ArgLowering = std::function<Result<SymExpr, EngineError>(const AnalyzedExpr&)>;
Result<SymExpr, EngineError> lower_binary_operands(ir::IRBinOp op, const AnalyzedExpr& left,
                                                   const AnalyzedExpr& right, const ArgLowering& lower,
                                                   bool regrouped = false);
// n:A:B read as a value (a written value, a row expression): whether the
// node holds every label, 'A' IN labels(n) AND 'B' IN labels(n), so null for
// a null node. A node variable reads its labels; any other expression is
// lowered as a value that may hold a node.
Result<SymExpr, EngineError> lower_label_test_value(const GeneralOp::AddLabels& test, const Classifier& classify,
                                                    const ArgLowering& lower);
// The entries of a map literal in written order, keys kept, values lowered;
// the first failure ends the list.
Result<SymExpr::MapEntries, EngineError> lower_map_entries(const PropertyMap& entries, const ArgLowering& lower);
// A simple or generic CASE: subject, arms in order, ELSE (null when absent).
Result<SymExpr, EngineError> lower_case_arms(const CaseE& c, const ArgLowering& lower);
// coalesce: IfNull nested from the right.
Result<SymExpr, EngineError> build_if_null_chain(std::vector<SymExpr> args);
// The transform k + '->' + v[k] of [k IN keys(v) | ...].
bool is_key_value_strings_comprehension(const AnalyzedExpr& transform, const std::string& k,
                                        const std::string& v);

// Temporal folding of a call with literal arguments: the folded constant, none
// when it does not apply, or its error.
Result<std::optional<SymExpr>, EngineError> fold_temporal_call(const AnalyzedExpr& e);
// True for the names of the temporal functions (constructors, current-time
// forms, truncation, duration functions), which the lowering owns rather than
// the function catalogue.
bool is_temporal_function_name(const std::string& name);

// Temporal constructor calls whose arguments are not all literals: none when
// the call is not a temporal call. Arguments go through the caller's lowering.
Result<std::optional<ir::IRTemporalConstructorT<ir::SymVar>>, EngineError> lower_temporal_call(
    const AnalyzedExpr& e, const ArgLowering& lower_arg);

// Helpers over analysed trees.
bool ascii_iequals(const std::string& a, const char* b);
std::string ascii_lower(std::string s);
// The text of a string literal or the name of a bare variable.
std::optional<std::string> expr_static_name(const AnalyzedExpr& e);
// Base variable name and key of v.key (key an identifier or a string literal).
struct PropAccess {
  std::string var;
  std::string key;
};
std::optional<PropAccess> as_var_property_access(const AnalyzedExpr& e);

EngineError invalid(std::string message);

// The IR operator of a two-operand comparison, boolean or arithmetic
// operator; none for the one-operand forms (IS NULL, NOT, negation).
std::optional<ir::IRBinOp> comparison_binop(ComparisonOpKind k);
std::optional<ir::IRBinOp> boolean_binop(BooleanOpKind k);
std::optional<ir::IRBinOp> arithmetic_binop(ArithmeticOpKind k);

}  // namespace dalq::lower
