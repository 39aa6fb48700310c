// The diagnostic parser: runs over a token list the compliant parser
// rejected and says what is wrong with it. It cuts the input into slices
// (statements, query parts, clauses), re-reads each slice with the compliant
// rules and diagnoses only the slices those rules cannot read, so that one
// text yields the findings of all its broken parts.
#pragma once

#include <optional>
#include <vector>

#include "ql/parser/diagnostic/syntax_error.h"
#include "ql/reports.h"
#include "ql/token.h"

namespace dalq {

// The findings for the whole token list, or nothing when the parser could not
// read the list to its end (its run failed).
std::optional<DiagnosticOutcome> run_diagnostic_parser(const std::vector<Token>& tokens);

// One finding in the form the front end converts into a report.
SyntaxFinding to_syntax_finding(const SyntaxError& e);

}  // namespace dalq
