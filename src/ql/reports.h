// User-facing errors of the Cypher front end. Every error in a statement text
// becomes a QueryReport: a failure of the compliant parser (InvalidSyntax), a
// lexing or diagnostic finding (Syntax), or a plain message (Message, used by
// statement conversion and analysis). Broken invariants of the front end are
// FrontEndFault codes instead, never reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ql/front_end_fault.h"
#include "ql/token.h"
#include "types/result.h"

namespace dalq {

// The kinds of syntax report. Kinds 0-5 and 20 come from the token
// post-pass, the others from the diagnostic parser's findings.
enum class SyntaxReportKind : uint8_t {
  UnsupportedCharacters = 0,
  IntegerTooLarge = 1,
  InvalidEscapeSequence = 2,
  MissingEndDelimiter = 3,
  MissingGroupEndDelimiter = 4,
  SuperfluousGroupEndDelimiter = 5,
  DidYouMean = 6,
  MissingBefore = 7,
  MissingAfter = 8,
  MissingFor = 9,
  Leading = 10,
  Repeating = 11,
  Trailing = 12,
  UnexpectedAfter = 13,
  Superfluous = 14,
  Malformed = 15,
  ExpectedButGot = 16,
  ExpectedAfter = 17,
  WrongPositionAfter = 18,
  WrongPositionBefore = 19,
  FloatTooLarge = 20,
};

// One syntax report. Which fields a kind reads:
//   6  DidYouMean        suggestions
//   7-9 Missing*         label {L}, token {T}
//   10-12                label {L}
//   13 UnexpectedAfter   source {S} or label {L} (when set), token {T}
//   14 Superfluous       label {L}; extra_span: the first occurrence
//   15 Malformed         label {L} (optional)
//   16 ExpectedButGot    label {E}, found_label {G} (optional), source {S}
//   17 ExpectedAfter     label {E}, token {P}, found_label {F} shown as text
//                        (found_token); extra_span: the element before
//   18/19 WrongPosition  token {X}, other_token {Y}; extra_span: element Y
// `context` is the SyntaxKind the finding was made in, when known.
struct SyntaxReport {
  SyntaxReportKind kind = SyntaxReportKind::UnsupportedCharacters;
  SourceSpan span;                       // primary span
  std::optional<SourceSpan> extra_span;  // second span of two-span kinds
  std::optional<SyntaxKind> context;
  std::string label;        // {L} / {E}; empty when the finding has none
  std::string found_label;  // {G} of kind 16
  std::string token;        // {T} / {P} / {X}
  std::string other_token;  // {F} of kind 17, {Y} of kinds 18 and 19
  std::string source;       // {S}
  std::vector<std::string> suggestions;

  // A lexing report (kinds 0-5 and 20) at one span.
  static SyntaxReport lexing(SyntaxReportKind k, SourceSpan s) {
    SyntaxReport r;
    r.kind = k;
    r.span = s;
    return r;
  }
};

struct QueryReport {
  // A failure of the compliant parser.
  struct InvalidSyntax {
    bool context_located = false;
    SourceSpan context_span;
    bool error_located = false;
    SourceSpan error_span;
    std::optional<std::string> rule;      // innermost GrammarRule name
    std::optional<std::string> expected;  // what the failing rule expected
    std::optional<std::string> found;     // source text at the error
  };
  struct Syntax {
    SyntaxReport report;
  };
  struct Message {
    std::string message;
    std::optional<SourceSpan> span;
  };
  std::variant<InvalidSyntax, Syntax, Message> v;

  static QueryReport message(std::string text, std::optional<SourceSpan> span = std::nullopt) {
    return QueryReport{Message{std::move(text), span}};
  }
  static QueryReport syntax(SyntaxReport r) { return QueryReport{Syntax{std::move(r)}}; }
};

// What a renderer needs of one report. `located` false: only `message`.
struct ReportParts {
  bool located = false;
  std::string message;
  std::string primary_label;
  SourceSpan primary;
  std::vector<std::pair<std::string, SourceSpan>> extra_labels;
};

// The primary label of an InvalidSyntax report.
std::string compliant_failure_text(const QueryReport::InvalidSyntax& r);
ReportParts invalid_syntax_report(const QueryReport::InvalidSyntax& r);
ReportParts build_syntax_report_item(const SyntaxReport& r);

struct GrammarError;
// One failure of the compliant parser as an InvalidSyntax report, or the
// fault met while resolving its spans.
Result<QueryReport, FrontEndFault> compliant_error_report(const GrammarError& e,
                                                          std::string_view text,
                                                          const std::vector<SourceSpan>& spans);

// The fields of one finding of the diagnostic parser that its report needs
// (the parser's SyntaxError is these and the place of a Pseudo finding):
//   DidYouMean         suggestions, span
//   MissingBefore/After/For   label = anchor, label2 = missing, span
//   Leading/Repeating/Trailing  label = separator, span
//   UnexpectedAfter    label = anchor, found, span, span2 = anchor_span
//   Malformed          found = label (optional), span
//   ExpectedButGot     label = expected, found, span
//   Expected           label = after, label2 = expected, found, span (what
//                      stands there instead), span2 = after_span
//   WrongPosition*     label = item, label2 = reference, span, span2 = reference_span
//   Superfluous        label, span (the second occurrence), span2 = first_span
// Every finding but Pseudo carries its context.
struct SyntaxFinding {
  enum class Tag : uint8_t {
    Pseudo,
    DidYouMean,
    MissingBefore,
    MissingAfter,
    MissingFor,
    Leading,
    Repeating,
    Trailing,
    UnexpectedAfter,
    Malformed,
    ExpectedButGot,
    Expected,
    WrongPositionAfter,
    WrongPositionBefore,
    Superfluous,
  };
  Tag tag = Tag::Malformed;
  PseudoParserError pseudo = PseudoParserError::Unreachable;
  std::vector<std::string> suggestions;
  ExpectedLabel label;
  ExpectedLabel label2;
  ExpectedLabel found;  // none when absent
  TokenSpan span;
  TokenSpan span2;
  SyntaxKind context = SyntaxKind::Statement;
};

// One finding as a Syntax report; a Pseudo finding, or a span that does not
// resolve, is a fault instead.
Result<QueryReport, FrontEndFault> convert_syntax_error(const SyntaxFinding& f,
                                                        std::string_view text,
                                                        const std::vector<SourceSpan>& spans);

// Errors of statement conversion: they end a statement's analysis at once.
enum class ConversionErrorKind : uint8_t {
  NotSupportedYet = 0,
  InvalidClauseComposition = 1,
  IntegerOverflow = 2,
};
struct ConversionError {
  ConversionErrorKind kind = ConversionErrorKind::NotSupportedYet;
  std::optional<TokenSpan> span;  // absent: reported without location
  std::string message;            // when set, said in place of the kind's text
};
std::string_view conversion_error_text(ConversionErrorKind k);
Result<QueryReport, FrontEndFault> conversion_error_report(const ConversionError& e,
                                                           std::string_view text,
                                                           const std::vector<SourceSpan>& spans);

// The text shown for a token in a message: the (cut) source text when it is
// shorter than 21 characters, otherwise the element's label text.
std::string report_token_text(const std::optional<std::string>& source, std::string_view label);

// The clause label of family/index (0 reading, 1 updating, 2 WITH, 3 RETURN).
ExpectedLabel token_kind_to_label(uint32_t family, uint32_t index);

}  // namespace dalq
