// Statement level of the diagnostic parser: the ";"-separated statement list
// with separator findings, the statement kinds read from the leading tokens,
// and the findings for malformed commands and extension statements.
#include "ql/parser/diagnostic/diagnostic_grammar.h"
#include "ql/parser/diagnostic/diagnostic_parser.h"
#include "ql/parser/diagnostic/keyword_suggestion.h"
#include "ql/parser/stack_guard.h"

namespace dalq::diagnostic {

bool DiagnosticGrammar::take_slice(uint32_t s, uint32_t e) {
  // Zero means the budget is not set yet, and the computed value is never zero, so it is set once
  // per run. The first slice is cut by the statement list, so n_ is then the length of the whole
  // input: 100 tokens allow 8 * 100 + 10000 = 10800 copied tokens.
  if (run_->copy_budget == 0) run_->copy_budget = 8 * static_cast<uint64_t>(n_) + 10000;
  run_->copied += e - s;
  // Nested slices copy the same tokens again at each level, so both the depth and the total number
  // of copied tokens are limited. Crossing either limit gives up the whole run, which
  // run_diagnostic_parser later checks through gave_up().
  if (run_->depth >= kMaxSliceDepth || run_->copied > run_->copy_budget) {
    give_up();
    return false;
  }
  return true;
}

// Runs a rule on a copy of the tokens from s up to, but not including, e. The rule must succeed
// and consume the whole slice. The position then moves to e, or back to s on failure, and callers
// rely on both.
template <class F>
Outcome DiagnosticGrammar::run_slice(uint32_t s, uint32_t e, F&& rule) {
  if (!take_slice(s, e)) return std::nullopt;
  std::vector<Token> slice(toks_.begin() + s, toks_.begin() + e);
  DiagnosticGrammar g(slice);
  // Sharing the run state lets the depth and copy limits hold across all nested grammars and not
  // per slice.
  g.run_ = run_;
  ++run_->depth;
  Outcome r = with_stack_guard([&] { return rule(g); });
  --run_->depth;
  if (!r || !g.at_end()) {
    // Failures inside the slice count at its first token.
    fail_token(s);
    pos_ = s;
    return std::nullopt;
  }
  // Spans found inside count from the slice's first token. For a slice starting at 5, a local span
  // {1, 3} becomes {6, 8} in the outer list.
  r->shift(s);
  pos_ = e;
  return r;
}

// Form of run_slice for rules that are member functions; nested_fn below does the same for free
// functions.
Outcome DiagnosticGrammar::nested(uint32_t s, uint32_t e, Rule rule) {
  return run_slice(s, e, [rule](DiagnosticGrammar& g) { return (g.*rule)(); });
}

Outcome DiagnosticGrammar::nested_fn(uint32_t s, uint32_t e, Outcome (*rule)(DiagnosticGrammar&)) {
  return run_slice(s, e, rule);
}

Outcome DiagnosticGrammar::diagnostic_top() {
  Outcome r = statement_list();
  if (!r) {
    pos_ = 0;
    r = DiagnosticOutcome::clean();
  }
  // statement_list stops before a statement it cannot diagnose, so leftover tokens mean there is
  // no usable report.
  if (!at_end()) {
    fail_end_expected(pos_);
    return std::nullopt;
  }
  return r;
}

Outcome DiagnosticGrammar::statement_list() {
  const ExpectedLabel sep = ExpectedLabel::punct(PunctKind::SemiColon);
  const SyntaxKind ctx = SyntaxKind::StatementSeparation;
  auto at_sep = [this] {
    const Token* t = peek();
    return t && t->is_punct(PunctKind::SemiColon);
  };
  // Consumes all semicolons in a row and returns their span, or nothing if there is none.
  auto sep_run = [&]() -> std::optional<TokenSpan> {
    uint32_t s = pos_;
    while (at_sep()) ++pos_;
    if (pos_ == s) return std::nullopt;
    return TokenSpan{s, pos_};
  };
  // Finds the next semicolon, then goes back and hands the tokens before it to a nested grammar.
  // No tokens between two separators means no statement, and the position stays where it was.
  auto item = [&]() -> Outcome {
    uint32_t s = pos_;
    while (peek() && !at_sep()) ++pos_;
    uint32_t e = pos_;
    pos_ = s;
    if (e == s) return std::nullopt;
    return nested(s, e, &DiagnosticGrammar::diagnostic_statement);
  };

  DiagnosticOutcome out;
  if (auto lead = sep_run()) out = DiagnosticOutcome::of(SyntaxError::separator(SyntaxError::Tag::Leading, sep, *lead, ctx));
  Outcome first = item();
  // Either only separators were given or the first statement cannot be diagnosed. For ";;" the
  // leading finding {0, 2} is the whole result.
  if (!first) return out;
  out = merge_syntax_errors(std::move(out), std::move(*first));
  for (;;) {
    uint32_t p0 = pos_;
    if (!at_sep()) break;
    ++pos_;
    DiagnosticOutcome rep;
    // The first semicolon is the legal separator and only the ones after it are repeated. With a
    // one-token statement at 0 followed by three semicolons and another statement, the finding
    // spans {2, 4}.
    if (auto run = sep_run()) rep = DiagnosticOutcome::of(SyntaxError::separator(SyntaxError::Tag::Repeating, sep, *run, ctx));
    Outcome next = item();
    if (!next) {
      // No statement follows, so these separators are not repeating ones. Their finding is dropped
      // and they are read again below as trailing.
      pos_ = p0;
      break;
    }
    // The separators come before the next statement in the text, so their finding is merged first.
    out = merge_syntax_errors(std::move(out), std::move(rep));
    out = merge_syntax_errors(std::move(out), std::move(*next));
  }
  // One ";" after the last statement is fine; more of them are reported.
  if (at_sep()) {
    ++pos_;
    if (auto run = sep_run())
      out = push_syntax_error(std::move(out), SyntaxError::separator(SyntaxError::Tag::Trailing, sep, *run, ctx));
  }
  return out;
}

Outcome DiagnosticGrammar::diagnostic_statement() {
  const uint32_t st = pos_;
  if (label(GrammarRule::Statement, [this] { return statement(); }) && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  // The kind is read from the leading words alone, after the compliant rule has refused the
  // statement. It yields either a kind, which selects the diagnosis below, or a ready list of
  // errors about those words.
  auto kind = statement_kind();
  pos_ = st;
  if (!kind) return std::nullopt;
  if (auto* found = std::get_if<SyntaxErrorList>(&*kind)) {
    // The statement's leading words are wrong: nothing after them can be
    // judged, so the rest of the statement is passed over.
    pos_ = n_;
    DiagnosticOutcome o;
    o.state = DiagnosticOutcome::State::Errors;
    o.errors = std::move(*found);
    return o;
  }
  StatementKind k = std::get<StatementKind>(*kind);
  Outcome r = k == StatementKind::Query ? diagnostic_query_statement() : malformed_command(k);
  if (!r) pos_ = st;
  return r;
}

std::optional<SyntaxErrorList> DiagnosticGrammar::statement_keyword_suggestion(
    std::initializer_list<std::string_view> cands) {
  // Looks for a candidate close to the current word. If none is close, that single token is
  // reported as malformed, so the result is empty only at the end of the input.
  const uint32_t p = pos_;
  if (auto name = any_name()) {
    if (auto s = suggest_keyword(std::vector<std::string_view>(cands), SyntaxKind::Statement, name->text,
                                 TokenSpan{p, p + 1}))
      return SyntaxErrorList{std::move(*s)};
  }
  pos_ = p;
  if (at_end()) {
    fail_token(p, ExpectedItem::Kind::AnyToken);
    return std::nullopt;
  }
  ++pos_;
  return SyntaxErrorList{SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{p, p + 1}, SyntaxKind::Statement)};
}

std::optional<std::variant<StatementKind, SyntaxErrorList>> DiagnosticGrammar::statement_kind() {
  using K = StatementKind;
  using Res = std::optional<std::variant<StatementKind, SyntaxErrorList>>;
  const uint32_t st = pos_;
  auto next_is = [this](Keyword k) {
    const Token* t = peek();
    return t && t->is_keyword(k);
  };
  // CREATE and DROP share their shape: OR REPLACE, then INDEX or CONSTRAINT.
  auto command_kind = [&](bool create) -> Res {
    const uint32_t p = pos_;
    K index = create ? K::CreateIndex : K::DropIndex;
    K constraint = create ? K::CreateConstraint : K::DropConstraint;
    // The full OR REPLACE prefix is tried first. A wrong word after it is compared with INDEX and
    // CONSTRAINT, because one of them has to come next.
    if (kw(Keyword::Or) && kw(Keyword::Replace)) {
      if (kw(Keyword::Index)) return index;
      if (kw(Keyword::Constraint)) return constraint;
      if (auto f = statement_keyword_suggestion({"INDEX", "CONSTRAINT"})) return *f;
    }
    pos_ = p;
    // Here OR is present without REPLACE. In CREATE OR INDEX the word INDEX is the one compared
    // with REPLACE.
    if (kw(Keyword::Or) && !next_is(Keyword::Replace)) {
      if (auto f = statement_keyword_suggestion({"REPLACE"})) return *f;
    }
    pos_ = p;
    if (kw(Keyword::Index)) return index;
    pos_ = p;
    if (kw(Keyword::Constraint)) return constraint;
    pos_ = p;
    if (create) {
      // CREATE also opens a query clause, so any other token after it makes this a query. DROP has
      // no such second meaning and gets a suggestion instead.
      if (any_token()) return K::Query;  // a CREATE clause
    } else if (auto f = statement_keyword_suggestion({"REPLACE"})) {
      return *f;
    }
    return std::nullopt;
  };
  if (kw(Keyword::Create)) {
    if (auto r = command_kind(true)) return r;
  }
  pos_ = st;
  if (kw(Keyword::Drop)) {
    if (auto r = command_kind(false)) return r;
  }
  pos_ = st;
  if (kw_of({Keyword::Call, Keyword::Delete, Keyword::Detach, Keyword::Foreach, Keyword::Match, Keyword::Merge,
             Keyword::Optional, Keyword::Remove, Keyword::Return, Keyword::Set, Keyword::Unwind, Keyword::With}))
    return K::Query;
  pos_ = st;
  // These three words are matched by their text through identifier_keyword, not by a Keyword value
  // as the words above.
  if (identifier_keyword("ANALYZE")) return K::Analyze;
  pos_ = st;
  if (identifier_keyword("PRAGMA")) return K::Pragma;
  pos_ = st;
  if (identifier_keyword("EXPLAIN")) return K::Explain;
  pos_ = st;
  // Must come last: the suggestion returns an error for any token it is given, so it would hide
  // the exact matches if tried earlier.
  if (auto f = statement_keyword_suggestion({"CREATE", "DROP", "CALL", "OPTIONAL", "MATCH", "UNWIND", "RETURN",
                                             "WITH", "MERGE", "DETACH", "DELETE", "SET", "REMOVE", "EXPLAIN",
                                             "PRAGMA", "ANALYZE", "FOREACH"}))
    return *f;
  pos_ = st;
  return std::nullopt;
}

Outcome DiagnosticGrammar::malformed_command(StatementKind k) {
  const uint32_t st = pos_;
  // Takes OR REPLACE when both words are present and otherwise restores the position, which makes
  // the pair optional in the conditions below.
  auto or_replace = [this] {
    uint32_t p = pos_;
    if (!(kw(Keyword::Or) && kw(Keyword::Replace))) pos_ = p;
  };
  bool ok = false;
  SyntaxKind ctx = SyntaxKind::Statement;
  switch (k) {
    case StatementKind::CreateIndex:
      // The comma operator runs the optional step for its effect on the position; only the keyword
      // tests decide the result.
      ok = kw(Keyword::Create) && (or_replace(), kw(Keyword::Index));
      ctx = SyntaxKind::CommandCreateIndex;
      break;
    case StatementKind::CreateConstraint:
      ok = kw(Keyword::Create) && (or_replace(), kw(Keyword::Constraint));
      ctx = SyntaxKind::CommandCreateConstraint;
      break;
    case StatementKind::DropIndex:
      ok = kw(Keyword::Drop) && kw(Keyword::Index);
      ctx = SyntaxKind::CommandDropIndex;
      break;
    case StatementKind::DropConstraint:
      ok = kw(Keyword::Drop) && kw(Keyword::Constraint);
      ctx = SyntaxKind::CommandDropConstraint;
      break;
    case StatementKind::Pragma:
      ok = identifier_keyword("PRAGMA").has_value();
      ctx = SyntaxKind::DalqExtPragma;
      break;
    case StatementKind::Analyze:
      ok = identifier_keyword("ANALYZE").has_value();
      ctx = SyntaxKind::DalqExtAnalyze;
      break;
    case StatementKind::Explain:
      ok = identifier_keyword("EXPLAIN").has_value();
      ctx = SyntaxKind::DalqExtExplain;
      break;
    // Queries have their own diagnosis, so ok stays false and no finding is made here.
    case StatementKind::Query:
      break;
  }
  if (!ok) {
    pos_ = st;
    return std::nullopt;
  }
  // The tokens after the keywords, or the keywords when nothing follows.
  const uint32_t rest = pos_;
  pos_ = n_;
  // CREATE INDEX followed by two more tokens gives {2, 4}, while CREATE INDEX alone gives {0, 2}.
  TokenSpan span = rest < n_ ? TokenSpan{rest, n_} : TokenSpan{st, rest};
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), span, ctx));
}

Outcome DiagnosticGrammar::diagnostic_query_statement() {
  const uint32_t st = pos_;
  if (label(GrammarRule::Query, [this] { return query(); }) && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  // The detailed diagnosis comes before the standalone CALL below, which is accepted as free of
  // errors only if the diagnosis produced no result.
  if (Outcome r = diagnostic_query()) return r;
  pos_ = st;
  if (kw(Keyword::Call) && label(GrammarRule::StandaloneCall, [this] { return explicit_invocation(); }) &&
      at_end())
    return DiagnosticOutcome::clean();
  pos_ = st;
  return std::nullopt;
}

}  // namespace dalq::diagnostic

namespace dalq {

using diagnostic::Outcome;

// Returns the findings for the whole input, or nothing when this parser has no reliable answer.
// The result can also hold an empty error list, when every statement was read without a finding.
std::optional<DiagnosticOutcome> run_diagnostic_parser(const std::vector<Token>& tokens) {
  diagnostic::DiagnosticGrammar g(tokens);
  Outcome r = g.diagnostic_top();
  // Giving up is tested separately from the result, because an outcome may still come back after a
  // limit was hit and would then be incomplete.
  if (g.gave_up() || !r) return std::nullopt;
  // A broken invariant of this parser must not hide the user's syntax error
  // behind an internal one: the compliant report is the better answer.
  for (const auto& e : r->errors)
    if (e.tag == SyntaxError::Tag::Pseudo) return std::nullopt;
  return r;
}

}  // namespace dalq
