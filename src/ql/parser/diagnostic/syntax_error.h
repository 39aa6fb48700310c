// Findings of the diagnostic parser. Its rules report by succeeding: a rule
// that recognises a known kind of wrong input yields these records, and the
// front end turns each into one report (see SyntaxFinding in ql/reports.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ql/reports.h"
#include "ql/token.h"

namespace dalq {

// One finding: the fields its report reads (SyntaxFinding, whose comment
// gives their use per tag), and where a Pseudo finding was met, if anywhere.
struct SyntaxError : SyntaxFinding {
  std::optional<TokenSpan> pseudo_span;

  static SyntaxError make_pseudo(PseudoParserError e, std::optional<TokenSpan> at = std::nullopt);
  static SyntaxError did_you_mean(std::vector<std::string> s, TokenSpan span, SyntaxKind ctx);
  static SyntaxError missing_after(ExpectedLabel anchor, ExpectedLabel missing, TokenSpan span,
                                   SyntaxKind ctx);
  static SyntaxError separator(Tag which, ExpectedLabel sep, TokenSpan span, SyntaxKind ctx);
  static SyntaxError malformed(ExpectedLabel label, TokenSpan span, SyntaxKind ctx);
  static SyntaxError expected(ExpectedLabel after, ExpectedLabel exp, ExpectedLabel found,
                              TokenSpan after_span, TokenSpan span, SyntaxKind ctx);
  static SyntaxError wrong_position_after(ExpectedLabel item, ExpectedLabel reference, TokenSpan span,
                                          TokenSpan reference_span, SyntaxKind ctx);
  static SyntaxError superfluous(ExpectedLabel label, TokenSpan first_span, TokenSpan span,
                                 SyntaxKind ctx);

  // Moves every span by `offset` tokens (a nested slice's findings into the
  // positions of the enclosing input).
  void shift(uint32_t offset);
};

using SyntaxErrorList = std::vector<SyntaxError>;

// A rule label by its display text ("Expression", "Projection", ...).
ExpectedLabel label_named(std::string_view text);

// What a diagnostic rule yields. Clean: nothing pinned down; Errors: the
// findings in text order; Absent: an optional sub-rule found nothing.
struct DiagnosticOutcome {
  enum class State : uint8_t { Clean, Errors, Absent };
  State state = State::Clean;
  SyntaxErrorList errors;

  static DiagnosticOutcome clean() { return {}; }
  static DiagnosticOutcome absent() { return {State::Absent, {}}; }
  static DiagnosticOutcome of(SyntaxError e) {
    DiagnosticOutcome o;
    o.state = State::Errors;
    o.errors.push_back(std::move(e));
    return o;
  }
  bool has_errors() const { return state == State::Errors; }
  void shift(uint32_t offset) {
    for (auto& e : errors) e.shift(offset);
  }
};

// Left then right, nothing dropped, nothing sorted; Clean/Absent add nothing.
DiagnosticOutcome merge_syntax_errors(DiagnosticOutcome left, DiagnosticOutcome right);
DiagnosticOutcome push_syntax_error(DiagnosticOutcome o, SyntaxError e);

}  // namespace dalq
