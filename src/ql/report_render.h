// Turning token-index spans into source positions, reports into labelled
// parts, and writing reports as text: "Error: " + message, a location line
// and the source lines with the labelled spans drawn under them (Unicode
// line drawing, tab width 4, byte offsets, no colour).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql/front_end_fault.h"
#include "ql/reports.h"
#include "ql/token.h"
#include "types/result.h"

namespace dalq {

// A resolved span: no location, or a source span with its (cut) text.
struct ResolvedSpan {
  bool located = false;
  SourceSpan span;
  std::optional<std::string> text;  // at most 20 characters, then "..."
};

// For compliant-parser errors, conversion and analysis errors: an empty or
// out-of-table span has no location.
Result<ResolvedSpan, FrontEndFault> resolve_report_span(TokenSpan span, std::string_view text,
                                                        const std::vector<SourceSpan>& spans);

struct ResolvedSyntaxSpan {
  SourceSpan span;
  std::string text;
};
// For diagnostic findings: every span must resolve, with text.
Result<ResolvedSyntaxSpan, FrontEndFault> resolve_syntax_span(TokenSpan span,
                                                              std::string_view text,
                                                              const std::vector<SourceSpan>& spans);

// The source text of a byte range cut after 20 characters ("..." appended
// when cut); none when the range is empty, outside the text or not on
// character boundaries.
std::optional<std::string> cut_span_text(std::string_view text, uint32_t byte_start,
                                         uint32_t byte_end);

ReportParts report_parts(const QueryReport& r);

// Writes every report, in order, into `out`. Reports follow each other
// without separator. Returns an error text on a write failure.
Result<Unit, std::string> render_reports(std::string_view text,
                                         const std::vector<QueryReport>& reports, bool colour,
                                         std::string& out);

}  // namespace dalq
