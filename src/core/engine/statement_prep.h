// Statement preparation: parse and analyse a text, merge adjacent MATCH and
// CREATE clauses, check boolean operands, and classify access.
#pragma once

#include <string_view>
#include <vector>

#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

// The analysed statements of a text, the written names that begin with two
// underscores marked (written_name_marks.h), clauses merged, booleans
// checked and the columns of WITH and RETURN settled (projection_columns.h).
Result<std::vector<AnalyzedStatement>, EngineError> parse_statements(std::string_view text);

// Runs of adjacent MATCH clauses become one MATCH (an empty path pattern
// separates the patterns of a clause that holds a relationship from the next
// clause's); runs of adjacent CREATE clauses become one CREATE.
ClauseList merge_adjacent_clauses(const ClauseList& clauses);
// The same, taking the clauses over instead of copying them.
ClauseList merge_adjacent_clauses(ClauseList&& clauses);

// Checks that every operand of AND, OR, XOR, NOT and every WHERE condition
// can be boolean. Only checks: the statement is not changed (the one place
// that decides, before compilation).
Status<EngineError> normalize_statement_booleans(const AnalyzedStatement& st);

// The first temporal call of the statement that is certainly wrong (a
// constructor of a literal that is no valid value, a missing field, a wrong
// number of arguments): its own error. Every place a statement can hold such a
// call fails alike, WHERE included, where lowering would otherwise go on and
// fail later with a less telling error. Run after parameters are bound.
Status<EngineError> check_temporal_calls(const AnalyzedStatement& st);

// Fails with "undefined variable '{}'" at the first variable that a reading
// clause names (MATCH and its WHERE, UNWIND, WITH, RETURN, ORDER BY) and no
// earlier clause binds. Run before compilation.
Status<EngineError> check_statement_scope(const AnalyzedStatement& st);

// 0 read-only, 1 write-only, 2 reads and writes.
std::uint8_t is_write_only_statement(const ClauseList& clauses);

}  // namespace dalq
