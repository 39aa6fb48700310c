// Block segmentation: the clause list of one query cut into the blocks that
// the staged pipeline evaluates one after the other, with the clause-order
// rules inside a block, the LIMIT push-down in front of an OPTIONAL MATCH
// and the fusion of a plain projecting WITH with the RETURN after it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq::lower {

// One write clause of a block, in clause order.
struct BlockWrite {
  struct Create { std::vector<PathPattern> patterns; };
  struct Merge { Clause::Merge clause; };
  struct Set { std::vector<AnalyzedExpr> items; };
  struct Delete { std::vector<AnalyzedExpr> exprs; bool detach = false; };

  using Variant = std::variant<Create, Merge, Set, Delete>;
  Variant v;

  template <class A, std::enable_if_t<!std::is_same_v<std::decay_t<A>, BlockWrite>, int> = 0>
  BlockWrite(A&& a) : v(std::forward<A>(a)) {}
};

// An OPTIONAL MATCH of a block: its patterns and its own WHERE.
struct BlockOptionalMatch {
  std::vector<PathPattern> patterns;
  std::optional<AnalyzedExpr> where_;
  std::size_t unwinds_before = 0;  // UNWIND clauses of the block written before it
};

// The clauses of one block sorted by role; every field is a deep copy.
// A procedure call is kept as its clause (FulltextQueryNodes or VectorQueryNodes).
struct Block {
  std::vector<PathPattern> patterns;
  std::vector<BlockOptionalMatch> optional_matches;
  std::vector<Clause::Unwind> unwinds;
  std::vector<Clause> calls;
  std::vector<BlockWrite> writes;
  std::optional<AnalyzedExpr> where_;
  std::optional<Clause::Return> return_;
  std::optional<Clause::With> with_;

  bool empty() const {
    return patterns.empty() && unwinds.empty() && calls.empty() && writes.empty() && !return_ && !with_;
  }
};

using BlockSequence = std::vector<Block>;

// Cuts the clause list of one prepared query into blocks.
Result<BlockSequence, EngineError> split_statement_blocks(const ClauseList& clauses);

// a AND b.
AnalyzedExpr and_of(AnalyzedExpr a, AnalyzedExpr b);

// Whether the expression calls count/sum/avg/min/max/collect (any case).
bool ast_expr_contains_aggregate(const AnalyzedExpr& e);
bool any_clause_item_matches(const std::vector<AnalyzedExpr>& items);

// Variables bound by the node and relationship elements (not path variables).
std::set<std::string> pattern_variables(const std::vector<PathPattern>& patterns);

}  // namespace dalq::lower
