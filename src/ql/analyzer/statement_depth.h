// The nesting depth of analysed statements, measured once right after
// analysis. Every later pass (parameter binding, checks, lowering, SQL
// generation, copying and destroying the trees) recurses freely; it can do so
// because a statement deeper than kMaxExpressionDepth never gets that far and
// because compilation runs on a stack sized for that depth (see
// core/compile_stack.h). Everything here works with explicit work stacks, so
// it copes with trees of any depth.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"

namespace dalq {

// Expressions may nest at most this many levels (a list in a list, a call's
// argument, a CASE branch, a comprehension's body, a chain of * terms:
// every level counts; AND, OR, XOR and + chains count as balanced trees).
inline constexpr std::size_t kMaxExpressionDepth = 500;

// The deepest nesting of expressions in a statement: 1 for a plain literal,
// 0 for a statement without expressions.
std::size_t statement_expression_depth(const AnalyzedStatement& stmt);

// Regroups every long chain of one of AND, OR, XOR (a AND b AND c ...) into
// a balanced tree of the same operator over the same operands in the same
// order: the three are associative in three-valued logic, and a chain of
// thousands of conditions is long, not deep. A long + chain (a + b + c ...,
// its left spine) becomes a balanced tree of nodes marked regrouped: + is
// not associative (texts, lists, temporal values, overflow), so whoever
// evaluates it adds the operands left to right as written.
void balance_chains(AnalyzedStatement& stmt);

// Destroys statements of any depth without recursing.
void dispose_statements(std::vector<AnalyzedStatement>& stmts);

// The error text for a statement nested deeper than the limit.
std::string expression_depth_message(std::size_t depth);

}  // namespace dalq
