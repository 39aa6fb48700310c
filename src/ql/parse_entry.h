// The one entry of the Cypher front end: a statement text becomes the list
// of analysed statements or one error text. Lexing, the token post-pass, the
// parsers, analysis and the rendering of reports are driven from here.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"
#include "ql/front_end_fault.h"
#include "ql/reports.h"
#include "types/result.h"

namespace dalq {

// Outcome of the pipeline: the analysed statements in text order, the
// user-facing reports (never empty), or internal faults.
using PipelineOutcome =
    std::variant<std::vector<AnalyzedStatement>, std::vector<QueryReport>, std::vector<FrontEndFault>>;

PipelineOutcome ql_parse_pipeline(std::string_view text);

// What a run of the diagnostic parser gave: its findings in its order, or
// a failure of the parser itself.
struct DiagnosticRun {
  bool parser_failed = false;
  std::vector<SyntaxFinding> findings;
};

// After a failed compliant parse: faults of the diagnostic stage win, then
// its reports when it found anything; otherwise the compliant reports stand.
PipelineOutcome choose_failure_outcome(std::vector<QueryReport> compliant, const DiagnosticRun& run,
                                       std::string_view text, const std::vector<SourceSpan>& spans);

// The analysed statements, or the error text: the rendered reports, or
// "parser is unsound: [...]" for internal faults.
Result<std::vector<AnalyzedStatement>, std::string> ql_parse_query(std::string_view text);

// "[LexingFailure, DiagnosticParser(Unreachable)]"
std::string fault_list_text(const std::vector<FrontEndFault>& faults);

}  // namespace dalq
