// The one table of scalar functions whose call lowers the same way wherever
// it is written (RETURN and WITH items, WHERE, SET and CREATE/MERGE values,
// row expressions): name, argument count with its messages, and the IR the
// call becomes. Functions without an IR kind of their own become
// IRExprT::Call, and the table also gives their SQL (ir/scalar_fn.h).
// The functions that read a variable's kind (id, type, labels, keys,
// properties, nodes, relationships, length, size of a pattern) stay with each
// lowering, which asks the table for everything else.
#pragma once

#include <optional>
#include <string_view>

#include "core/engine/lower/expr_lowering.h"

namespace dalq::lower {

// How arity errors read: "f() expects exactly 1 argument" (Plain) or, in
// RETURN and WITH items, "f() expects 1 arg, got 2" (Item).
enum class ArityDialect : std::uint8_t { Plain, Item };

struct TableCallContext {
  // Lowers one argument.
  ArgLowering lower;
  // The kind of a bare variable; without one, conversion arguments are
  // lowered by `lower` like any other.
  Classifier classify;
  ArityDialect dialect = ArityDialect::Plain;
  // The value is written as a property: functions whose value is a node
  // (startNode, endNode) are not taken, and the site refuses them.
  bool property_value = false;
};

// The lowering of a call of a table function, or none when the name is not
// in the table (or the call is DISTINCT).
std::optional<Result<SymExpr, EngineError>> lower_table_call(const FunctionE& f, const TableCallContext& ctx);
bool is_table_function(std::string_view name);
// The error of the first call of a table function in e, in source order, that
// has the wrong number of arguments (a size() of a pattern predicate too).
// For a lowering that failed: the function's own message says more than the
// failure does.
std::optional<EngineError> table_call_error(const AnalyzedExpr& e);

}  // namespace dalq::lower
