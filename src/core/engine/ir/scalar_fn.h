// The functions of the shared call table (lower/function_table.cpp) that have
// no IR kind of their own: an IRExprT::Call names one of them, and the table
// gives its display name and the SQL of the call.
#pragma once

#include <cstdint>
#include <string_view>

namespace dalq::ir {

enum class ScalarFn : std::uint8_t {
  ToUpper, LTrim, RTrim, Left, Right, Replace,
  Floor, Exp, Log, Log10, Sin, Cos, Tan, Asin, Acos, Atan, Degrees, Radians,
  // Node values: a reference to the relationship's start or end node.
  StartNode, EndNode,
  // s =~ pattern.
  RegexMatch,
  // reduce(acc = init, x IN list | step): the arguments are init, list and
  // the step inside two comprehensions (acc's around x's); the emitters
  // write it, the table has no SQL for it.
  Reduce,
  // The entries of the second map over those of the first.
  MapMerge,
  // shortestPath(...) as a value: the ids of its two ends, the way, the
  // types, the bounds (the analyzer writes the call from the pattern).
  ShortestPath, AllShortestPaths,
};

// The function's name as written in queries and messages ("toUpper").
std::string_view scalar_fn_name(ScalarFn f);
// The SQL of a call: a fmt text whose {0}, {1}, ... are the arguments' SQL.
const char* scalar_fn_sql(ScalarFn f);

}  // namespace dalq::ir
