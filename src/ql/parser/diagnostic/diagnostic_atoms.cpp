// Atom level of the diagnostic parser: map and list literals with their
// entries and separators, misspelled CASE keywords, and two node patterns
// joined by "--" written where an expression stands.
#include "ql/parser/diagnostic/diagnostic_grammar.h"
#include "ql/parser/diagnostic/keyword_suggestion.h"

namespace dalq::diagnostic {

namespace {

bool is_colon(const Token& t) { return t.is_punct(PunctKind::Colon); }

}  // namespace

// Finds the index of the token that closes the group opened at `open`. It compares group ids
// instead of counting brackets, so the ends of nested groups are passed over. The result is
// nullopt when `open` is out of range, does not start a group, or has no matching end within this
// token list.
std::optional<uint32_t> DiagnosticGrammar::group_close(uint32_t open) const {
  if (open >= n_) return std::nullopt;
  const Token& t = toks_[open];
  if (t.form != TokenForm::Punct || t.group_role != GroupRole::Start) return std::nullopt;
  for (uint32_t i = open + 1; i < n_; ++i) {
    const Token& u = toks_[i];
    if (u.form == TokenForm::Punct && u.group_role == GroupRole::End && u.group == t.group) return i;
  }
  return std::nullopt;
}

Outcome DiagnosticGrammar::exists_without_return() {
  // EXISTS { MATCH ... WITH ... } without RETURN anywhere in the input: the
  // braces take a whole query (ending in RETURN), reading clauses alone or a
  // bare pattern, never clauses joined by WITH without a RETURN.
  for (uint32_t at = pos_; at + 1 < n_; ++at) {
    if (!toks_[at].is_keyword(Keyword::Exists) || !toks_[at + 1].is_punct(PunctKind::LCurly)) continue;
    const uint32_t open = at + 1;
    auto close = group_close(open);
    // Empty braces have nothing to judge; this also makes sure that toks_[open + 1] lies inside
    // them.
    if (!close || *close <= open + 1) continue;
    const Token& first = toks_[open + 1];
    if (!first.is_keyword(Keyword::Match) && !first.is_keyword(Keyword::Optional)) continue;
    bool returns = false, with = false;
    // Scans at every nesting depth and stops at the first RETURN, so a RETURN in an inner group is
    // enough to pass over this EXISTS.
    for (uint32_t i = open + 1; i < *close && !returns; ++i) {
      returns = toks_[i].is_keyword(Keyword::Return);
      with = with || toks_[i].is_keyword(Keyword::With);
    }
    if (returns || !with) continue;
    // The whole input counts as read, so this one error stands for all of it. Its span is the last
    // token inside the braces: with the closing brace at 12 it is 11 to 12.
    pos_ = n_;
    return DiagnosticOutcome::of(SyntaxError::missing_after(label_named("Pattern"), ExpectedLabel::keyword(Keyword::Return),
                                                            TokenSpan{*close - 1, *close},
                                                            SyntaxKind::ExistentialSubquery));
  }
  return std::nullopt;
}

// Tries the readings in turn, each from st: a valid atom that fills the input, a map, a list, a
// CASE, then two joined nodes. A valid atom with tokens left after it does not count as clean
// here. When nothing fits, pos_ is back at st and the result is nullopt.
Outcome DiagnosticGrammar::diagnostic_atom() {
  const uint32_t st = pos_;
  if (atom() && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  if (Outcome r = map_literal_diagnostics(&DiagnosticGrammar::map_entry_expression)) return r;
  pos_ = st;
  if (Outcome r = list_literal_diagnostics()) return r;
  pos_ = st;
  if (Outcome r = case_diagnostics()) return r;
  pos_ = st;
  // Two nodes joined by "--".
  if (Outcome a = node_pattern_diagnostics()) {
    if (dash() && dash()) {
      if (Outcome b = node_pattern_diagnostics()) return merge_syntax_errors(std::move(*a), std::move(*b));
    }
  }
  pos_ = st;
  return std::nullopt;
}

// A valid map is clean at once. Otherwise the tokens between `{` and its matching `}` are read as
// a comma list of entries, and pos_ ends just past the `}`. Without a matching brace there is no
// range to read, so the rule declines with nullopt.
Outcome DiagnosticGrammar::map_literal_diagnostics(Rule entry) {
  const uint32_t st = pos_;
  if (map_literal()) return DiagnosticOutcome::clean();
  pos_ = st;
  const Token* t = peek();
  if (!t || !t->is_punct(PunctKind::LCurly)) return std::nullopt;
  auto close = group_close(st);
  if (!close) return std::nullopt;
  Outcome r;
  // The lambdas capture nothing, so the entry rule is chosen by comparison; a rule other than
  // map_entry_expression is read as map_entry_operator.
  if (entry == &DiagnosticGrammar::map_entry_expression) {
    r = nested_fn(st + 1, *close, [](DiagnosticGrammar& g) -> Outcome {
      bool empty = false;
      return g.separated_list(is_comma, ExpectedLabel::punct(PunctKind::Comma), SyntaxKind::MapLiteral,
                              &DiagnosticGrammar::map_entry_expression, &empty);
    });
  } else {
    r = nested_fn(st + 1, *close, [](DiagnosticGrammar& g) -> Outcome {
      bool empty = false;
      return g.separated_list(is_comma, ExpectedLabel::punct(PunctKind::Comma), SyntaxKind::MapLiteral,
                              &DiagnosticGrammar::map_entry_operator, &empty);
    });
  }
  if (!r) {
    pos_ = st;
    return std::nullopt;
  }
  pos_ = *close + 1;
  return r;
}

Outcome DiagnosticGrammar::map_entry_expression() { return map_entry(&DiagnosticGrammar::diagnostic_expression); }
Outcome DiagnosticGrammar::map_entry_operator() { return map_entry(&DiagnosticGrammar::diagnostic_operator); }

// Splits an entry at its first colon, judges the key by its tokens alone, then reads the value.
// Key errors are held in `key` and come before the value's errors. Without a colon, or with an
// unreadable value, the entry is declined and pos_ returns to st.
Outcome DiagnosticGrammar::map_entry(Rule value) {
  const uint32_t st = pos_;
  while (skip_unit_except(is_colon)) {
  }
  const uint32_t ke = pos_;
  if (!punct(PunctKind::Colon)) {
    pos_ = st;
    return std::nullopt;
  }
  const TokenSpan colon{ke, ke + 1};
  const ExpectedLabel colon_label = ExpectedLabel::punct(PunctKind::Colon);
  DiagnosticOutcome key;
  if (ke == st) {
    SyntaxError e = SyntaxError::missing_after(colon_label, label_named("Key"), colon, SyntaxKind::MapLiteral);
    // The error is anchored on the colon, but the key belongs in front of it, so the tag is
    // changed from after to before.
    e.tag = SyntaxError::Tag::MissingBefore;
    key = DiagnosticOutcome::of(std::move(e));
  } else if (!(ke == st + 1 && (toks_[st].form == TokenForm::Identifier || toks_[st].form == TokenForm::Keyword))) {
    key = DiagnosticOutcome::of(SyntaxError::malformed(label_named("Key"), TokenSpan{st, ke}, SyntaxKind::MapLiteral));
  }
  const uint32_t vs = pos_;
  if (at_end())
    return push_syntax_error(std::move(key), SyntaxError::missing_after(colon_label, label_named("Value"), colon,
                                                                        SyntaxKind::MapLiteral));
  Outcome v = nested(vs, n_, value);
  if (!v) {
    pos_ = st;
    return std::nullopt;
  }
  return merge_syntax_errors(std::move(key), std::move(*v));
}

// Does not try the list as valid first: clean elements simply give a clean outcome. It needs a
// matching `]` and leaves pos_ just past it.
Outcome DiagnosticGrammar::list_literal_diagnostics() {
  const uint32_t st = pos_;
  const Token* t = peek();
  if (!t || !t->is_punct(PunctKind::LBracket)) return std::nullopt;
  auto close = group_close(st);
  if (!close) return std::nullopt;
  Outcome r = nested_fn(st + 1, *close, [](DiagnosticGrammar& g) -> Outcome {
    bool empty = false;
    return g.separated_list(is_comma, ExpectedLabel::punct(PunctKind::Comma), SyntaxKind::ListLiteral,
                            &DiagnosticGrammar::diagnostic_expression, &empty);
  });
  if (!r) {
    pos_ = st;
    return std::nullopt;
  }
  pos_ = *close + 1;
  return r;
}

// Reads CASE, one or more WHEN and THEN pairs, an optional ELSE, and END, gathering keyword
// suggestions in `out`. Only keyword spelling is forgiven; the expressions between them must be
// valid.
Outcome DiagnosticGrammar::case_diagnostics() {
  // One CASE keyword, or a near miss of it.
  auto keyword = [this](Keyword k, std::string_view text) -> Outcome {
    const uint32_t p = pos_;
    if (kw(k)) return DiagnosticOutcome::clean();
    pos_ = p;
    if (auto name = any_name()) {
      // The found name is compared only with the keyword expected at this place, not with the
      // other CASE keywords.
      if (auto s = suggest_keyword({text}, SyntaxKind::CaseExpression, name->text, TokenSpan{p, p + 1}))
        return DiagnosticOutcome::of(std::move(*s));
    }
    pos_ = p;
    return std::nullopt;
  };
  const uint32_t st = pos_;
  Outcome out = keyword(Keyword::Case, "CASE");
  if (!out) return std::nullopt;
  size_t alternatives = 0;
  for (;;) {
    const uint32_t p = pos_;
    Outcome w = keyword(Keyword::When, "WHEN");
    // A half-read alternative is undone as a whole. Its suggestions are merged only after both
    // expressions have been read, so none of them remain in `out`.
    if (!w || !valid_expression()) {
      pos_ = p;
      break;
    }
    Outcome t = keyword(Keyword::Then, "THEN");
    if (!t || !valid_expression()) {
      pos_ = p;
      break;
    }
    out = merge_syntax_errors(std::move(*out), std::move(*w));
    out = merge_syntax_errors(std::move(*out), std::move(*t));
    ++alternatives;
  }
  if (alternatives == 0) {
    pos_ = st;
    return std::nullopt;
  }
  {
    const uint32_t p = pos_;
    Outcome e = keyword(Keyword::Else, "ELSE");
    // ELSE without a valid expression is rewound, and END is then expected at that same place.
    if (e && valid_expression())
      out = merge_syntax_errors(std::move(*out), std::move(*e));
    else
      pos_ = p;
  }
  Outcome end = keyword(Keyword::End, "END");
  if (!end) {
    pos_ = st;
    return std::nullopt;
  }
  return merge_syntax_errors(std::move(*out), std::move(*end));
}

}  // namespace dalq::diagnostic
