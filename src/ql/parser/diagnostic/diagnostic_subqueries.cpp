// Clauses of the diagnostic parser that hold other clauses: CALL { query }
// and FOREACH (variable IN list | updating clauses). Their insides are read
// as slices of their own by the query and clause rules, so a broken body is
// reported where it breaks; a shape around them these rules do not know
// gives up, and the compliant report stands.
#include "ql/parser/diagnostic/diagnostic_grammar.h"

namespace dalq::diagnostic {

namespace {

bool is_bar(const Token& t) { return t.is_punct(PunctKind::Bar); }

}  // namespace

Outcome DiagnosticGrammar::call_subquery_diagnostics() {
  const uint32_t st = pos_;
  if (!kw(Keyword::Call)) return std::nullopt;
  const uint32_t open = pos_;
  const auto close = group_close(open);
  if (!close || !toks_[open].is_punct(PunctKind::LCurly)) return give_up();
  Outcome out;
  if (*close == open + 1) {
    out = DiagnosticOutcome::of(SyntaxError::missing_after(ExpectedLabel::keyword(Keyword::Call), label_named("Query"),
                                                           TokenSpan{st, open + 1}, SyntaxKind::CallClause));
  } else {
    out = nested(open + 1, *close, &DiagnosticGrammar::diagnostic_query);
    if (!out) return give_up();
  }
  pos_ = *close + 1;
  // What follows the closing brace in the clause's slice is no clause.
  if (!at_end()) return give_up();
  return out;
}

Outcome DiagnosticGrammar::foreach_diagnostics() {
  const uint32_t st = pos_;
  if (!kw(Keyword::Foreach)) return std::nullopt;
  const ExpectedLabel foreach_label = ExpectedLabel::keyword(Keyword::Foreach);
  const ExpectedLabel paren = ExpectedLabel::punct(PunctKind::LParen);
  const SyntaxKind ctx = SyntaxKind::SingleQuery;
  if (at_end()) return DiagnosticOutcome::of(SyntaxError::missing_after(foreach_label, paren, TokenSpan{st, pos_}, ctx));
  const uint32_t open = pos_;
  const auto close = group_close(open);
  if (!close || !toks_[open].is_punct(PunctKind::LParen)) return give_up();
  // Inside the parentheses: the variable, IN, the list up to the first "|"
  // outside brackets, then the clauses.
  pos_ = open + 1;
  const uint32_t var = pos_;
  if (!name() || !kw(Keyword::In, grammar::Space::Both)) return give_up();
  const uint32_t list = pos_;
  while (pos_ < *close && skip_unit_except(is_bar)) {
  }
  const uint32_t bar = pos_;
  if (bar >= *close) {
    // No "|": it is missing after the list, as far as an expression reads;
    // the rest of the slice is not judged.
    pos_ = list;
    if (!expression() || pos_ >= *close) return give_up();
    const TokenSpan read{list, pos_};
    pos_ = n_;
    return DiagnosticOutcome::of(
        SyntaxError::missing_after(label_named("Expression"), ExpectedLabel::punct(PunctKind::Bar), read, ctx));
  }
  Outcome out = DiagnosticOutcome::clean();
  if (bar == list) {
    out = DiagnosticOutcome::of(SyntaxError::missing_after(ExpectedLabel::keyword(Keyword::In), label_named("Expression"),
                                                           TokenSpan{var + 1, list}, ctx));
  } else {
    pos_ = list;
    if (!(expression() && pos_ == bar)) {
      Outcome e = nested(list, bar, &DiagnosticGrammar::diagnostic_expression);
      if (!e) return give_up();
      out = merge_syntax_errors(std::move(*out), std::move(*e));
    }
  }
  if (bar + 1 == *close) {
    out = push_syntax_error(std::move(*out),
                            SyntaxError::missing_after(ExpectedLabel::punct(PunctKind::Bar), label_named("Query Clause"),
                                                       TokenSpan{bar, bar + 1}, ctx));
  } else {
    Outcome body = nested(bar + 1, *close, &DiagnosticGrammar::clause_slices);
    if (!body) return give_up();
    out = merge_syntax_errors(std::move(*out), std::move(*body));
  }
  pos_ = *close + 1;
  if (!at_end()) return give_up();
  return out;
}

}  // namespace dalq::diagnostic
