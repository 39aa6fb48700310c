// The columns of WITH and RETURN as the statement writes them, settled once
// after parsing so that every road of a statement projects the same ones:
// `*` is written out as the names in scope at that clause, and two columns
// of one name are refused.
#pragma once

#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

// Walks each clause list of the statement (a query, every branch of a UNION,
// an EXPLAIN's query) keeping the names in scope: the graph variables that
// patterns, index calls and WITH bind, and the values UNWIND, index scores
// and WITH aliases carry, in the order they came in. A `*` item becomes the
// graph variables in name order, then the values in that order; names the
// engine made (two leading underscores) are never among them. RETURN * with
// no name in scope is refused; WITH * with none keeps its rows and its `*`.
// A WITH or RETURN whose items (after `*`) give two columns one name fails,
// naming the column. Subqueries keep their own projections.
Status<EngineError> settle_projection_columns(AnalyzedStatement& st);

}  // namespace dalq
