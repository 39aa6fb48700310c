/*
 * Builds the records for syntax errors and combines the outcomes that carry them. Each factory
 * sets a tag and fills the fields for that kind; label, label2, span and span2 are shared slots
 * whose meaning changes with the tag, so the tag has to be read first. Merge and push join
 * findings without reordering them, and shift moves their token positions from a nested slice to
 * the enclosing input.
 */
#include "ql/parser/diagnostic/syntax_error.h"

#include "ql/parser/diagnostic/diagnostic_parser.h"

namespace dalq {

SyntaxError SyntaxError::make_pseudo(PseudoParserError e, std::optional<TokenSpan> at) {
  SyntaxError r;
  r.tag = Tag::Pseudo;
  r.pseudo = e;
  r.pseudo_span = at;
  return r;
}

SyntaxError SyntaxError::did_you_mean(std::vector<std::string> s, TokenSpan span, SyntaxKind ctx) {
  SyntaxError r;
  r.tag = Tag::DidYouMean;
  r.suggestions = std::move(s);
  r.span = span;
  r.context = ctx;
  return r;
}

SyntaxError SyntaxError::missing_after(ExpectedLabel anchor, ExpectedLabel missing, TokenSpan span,
                                       SyntaxKind ctx) {
  SyntaxError r;
  r.tag = Tag::MissingAfter;
  r.label = anchor;
  r.label2 = missing;
  r.span = span;
  r.context = ctx;
  return r;
}

SyntaxError SyntaxError::separator(Tag which, ExpectedLabel sep, TokenSpan span, SyntaxKind ctx) {
  SyntaxError r;
  r.tag = which;
  r.label = sep;
  r.span = span;
  r.context = ctx;
  return r;
}

SyntaxError SyntaxError::malformed(ExpectedLabel label, TokenSpan span, SyntaxKind ctx) {
  SyntaxError r;
  r.tag = Tag::Malformed;
  // The label goes into found here; label itself keeps its default.
  r.found = label;
  r.span = span;
  r.context = ctx;
  return r;
}

SyntaxError SyntaxError::expected(ExpectedLabel after, ExpectedLabel exp, ExpectedLabel found,
                                  TokenSpan after_span, TokenSpan span, SyntaxKind ctx) {
  SyntaxError r;
  r.tag = Tag::Expected;
  r.label = after;
  r.label2 = exp;
  r.found = found;
  // The slots are filled in the reverse of the parameter order: span takes the later argument,
  // span2 the text that came before.
  r.span = span;
  r.span2 = after_span;
  r.context = ctx;
  return r;
}

SyntaxError SyntaxError::wrong_position_after(ExpectedLabel item, ExpectedLabel reference, TokenSpan span,
                                              TokenSpan reference_span, SyntaxKind ctx) {
  SyntaxError r;
  r.tag = Tag::WrongPositionAfter;
  r.label = item;
  r.label2 = reference;
  r.span = span;
  r.span2 = reference_span;
  r.context = ctx;
  return r;
}

SyntaxError SyntaxError::superfluous(ExpectedLabel label, TokenSpan first_span, TokenSpan span,
                                     SyntaxKind ctx) {
  SyntaxError r;
  r.tag = Tag::Superfluous;
  r.label = label;
  r.span = span;
  r.span2 = first_span;
  r.context = ctx;
  return r;
}

ExpectedLabel label_named(std::string_view text) {
  // Linear search over a fixed range of label codes; the text must match exactly, and one that
  // matches none gives the none label.
  for (uint32_t c = 36; c <= 91; ++c)
    if (expected_label_text(ExpectedLabel::named(c)) == text) return ExpectedLabel::named(c);
  return ExpectedLabel::none();
}

void SyntaxError::shift(uint32_t offset) {
  // Both spans move whether or not the tag uses them. With offset 5, tokens 0 to 2 become 5 to 7.
  span.start += offset;
  span.end += offset;
  span2.start += offset;
  span2.end += offset;
  if (pseudo_span) {
    pseudo_span->start += offset;
    pseudo_span->end += offset;
  }
}

DiagnosticOutcome merge_syntax_errors(DiagnosticOutcome left, DiagnosticOutcome right) {
  // Absent does not survive a merge: Absent with nothing on the right comes out Clean.
  if (!right.has_errors()) return left.has_errors() ? std::move(left) : DiagnosticOutcome::clean();
  if (!left.has_errors()) return right;
  for (auto& e : right.errors) left.errors.push_back(std::move(e));
  return left;
}

DiagnosticOutcome push_syntax_error(DiagnosticOutcome o, SyntaxError e) {
  // has_errors reads the state, not the list, so both must change together.
  o.state = DiagnosticOutcome::State::Errors;
  o.errors.push_back(std::move(e));
  return o;
}

// Copies the base part only, so pseudo_span is dropped.
SyntaxFinding to_syntax_finding(const SyntaxError& e) { return e; }

}  // namespace dalq
