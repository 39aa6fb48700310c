// Expression level of the diagnostic parser: wrong operators between valid
// operands, NOT without operand, COUNT without "*", broken quantifiers and
// the catch-all for expressions nothing else recognises.
#include <cstring>

#include "ql/parser/diagnostic/diagnostic_grammar.h"
#include "ql/parser/diagnostic/keyword_suggestion.h"

namespace dalq::diagnostic {

namespace {

// Operator texts people write for another operator.
SyntaxError suggest_operator(const std::string& text, TokenSpan span) {
  struct Row {
    const char* wrong;
    const char* right;
  };
  static constexpr Row kRows[] = {
      {"==", "="},   {"===", "="}, {"!=", "<>"}, {"=!", "<>"}, {"!==", "<>"}, {"><", "<>"},
      {"=>", ">="},  {"=<", "<="}, {"~=", "=~"}, {"=+", "+="}, {":|", "|:"},  {"...", ".."},
      {"**", "^"},   {"&&", "&"},
  };
  for (const auto& r : kRows)
    if (text == r.wrong) return SyntaxError::did_you_mean({r.right}, span, SyntaxKind::InfixOperation);
  return SyntaxError::malformed(ExpectedLabel::none(), span, SyntaxKind::RegularQuery);
}

bool operator_run_token(const Token& t) {
  if (t.form != TokenForm::Punct) return false;
  switch (t.punct.kind) {
    case PunctKind::SemiColon:
    case PunctKind::LParen:
    case PunctKind::RParen:
    case PunctKind::LBracket:
    case PunctKind::RBracket:
    case PunctKind::LCurly:
    case PunctKind::RCurly:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool DiagnosticGrammar::valid_expression() { return expression().has_value(); }

Outcome DiagnosticGrammar::diagnostic_operator() { return operator_diagnostics(); }

Outcome DiagnosticGrammar::operator_diagnostics() {
  const uint32_t st = pos_;
  // The first operand is read once; the alternatives below start from it.
  const bool operand = valid_expression();
  const uint32_t operand_end = pos_;
  if (operand && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  if (Outcome r = exists_without_return()) return r;
  pos_ = st;

  // NOT, NOT ... and nothing to negate.
  {
    uint32_t last = st;
    while (peek() && peek()->is_keyword(Keyword::Not)) last = pos_++;
    if (pos_ > st && at_end())
      return DiagnosticOutcome::of(SyntaxError::missing_after(ExpectedLabel::keyword(Keyword::Not),
                                                              ExpectedLabel::named(kLabelExpression),
                                                              TokenSpan{last, last + 1}, SyntaxKind::PrefixOperation));
    pos_ = st;
  }

  // A punctuation run between two valid operands.
  if (operand) {
    pos_ = operand_end;
    const uint32_t p = pos_;
    std::string text;
    while (peek() && operator_run_token(*peek())) text += punct_text(toks_[pos_++].punct);
    const uint32_t q = pos_;
    if (q > p && valid_expression()) return DiagnosticOutcome::of(suggest_operator(text, TokenSpan{p, q}));
  }
  pos_ = st;

  // A misspelled keyword operator between two valid operands.
  if (operand) {
    pos_ = operand_end;
    const uint32_t p = pos_;
    if (auto name = any_name()) {
      static const std::vector<std::string_view> kOps = {"OR", "XOR", "AND", "IN", "CONTAINS"};
      auto s = suggest_keyword(kOps, SyntaxKind::InfixOperation, name->text, TokenSpan{p, p + 1});
      if (s && valid_expression()) return DiagnosticOutcome::of(std::move(*s));
    }
  }
  pos_ = st;
  return diagnostic_atom();
}

Outcome DiagnosticGrammar::diagnostic_expression() {
  const uint32_t st = pos_;
  if (Outcome r = operator_diagnostics()) return r;
  pos_ = st;
  if (gave_up()) return std::nullopt;

  // COUNT without "*".
  if (kw(Keyword::Count)) {
    const ExpectedLabel star = ExpectedLabel::punct(PunctKind::Asterisk);
    if (at_end())
      return DiagnosticOutcome::of(
          SyntaxError::missing_after(star, star, TokenSpan{st, st + 1}, SyntaxKind::CountStar));
    // The token where "*" belongs: the one after "(" (kept inside the input
    // when COUNT is followed by a single token).
    uint32_t at = st + 2 < n_ ? st + 2 : n_ - 1;
    pos_ = n_;
    SyntaxError e;
    e.tag = SyntaxError::Tag::ExpectedButGot;
    e.label = star;
    e.span = TokenSpan{at, at + 1};
    e.context = SyntaxKind::CountStar;
    return DiagnosticOutcome::of(std::move(e));
  }
  pos_ = st;

  // A quantifier whose filter cannot be read.
  if (kw_of({Keyword::All, Keyword::Any, Keyword::None, Keyword::Single})) {
    const uint32_t rest = pos_;
    pos_ = n_;
    TokenSpan span = rest < n_ ? TokenSpan{rest, n_} : TokenSpan{st, rest};
    return DiagnosticOutcome::of(
        SyntaxError::malformed(ExpectedLabel::none(), span, SyntaxKind::QuantifiedFilterExpression));
  }
  pos_ = st;

  if (at_end()) {
    fail_token(st, ExpectedItem::Kind::AnyToken);
    return std::nullopt;
  }
  pos_ = n_;
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{st, n_}, SyntaxKind::Expression));
}

}  // namespace dalq::diagnostic
