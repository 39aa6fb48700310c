// Query level of the diagnostic parser: a query is cut at top-level UNIONs
// into parts and a part the compliant rules cannot read into clause slices;
// each slice is read on its own, so one text reports all its broken parts.
#include "ql/parser/diagnostic/diagnostic_grammar.h"
#include "ql/parser/diagnostic/keyword_suggestion.h"
#include "ql/reports.h"

namespace dalq::diagnostic {

namespace {

// UNION and ON are not in this list. UNION is cut out earlier by the query level, and ON is
// handled by clause_skip_unit, so neither starts a slice of its own.
bool is_clause_keyword(const Token& t) {
  if (t.form != TokenForm::Keyword) return false;
  switch (t.keyword) {
    case Keyword::Call:
    case Keyword::Create:
    case Keyword::Delete:
    case Keyword::Detach:
    case Keyword::Foreach:
    case Keyword::Match:
    case Keyword::Merge:
    case Keyword::Optional:
    case Keyword::Remove:
    case Keyword::Return:
    case Keyword::Set:
    case Keyword::Unwind:
    case Keyword::With:
      return true;
    default:
      return false;
  }
}

bool is_union(const Token& t) { return t.is_keyword(Keyword::Union); }

constexpr uint32_t kLabelUnionAll = 47;
constexpr uint32_t kLabelQuery = 70;
constexpr uint32_t kLabelReturnClause = 85;

// The detail is the index of the variant alternative that clause_summary stored, so the pair of
// kind and detail picks the label. WITH and RETURN have no alternatives and carry detail 0.
ExpectedLabel clause_label(const ClauseSummary& s) {
  return token_kind_to_label(static_cast<uint32_t>(s.kind), s.detail);
}

}  // namespace

// ---- skip units

bool DiagnosticGrammar::bracket_group() {
  // Consumes everything from an opening bracket to the closer with the same group number. Inner
  // brackets are passed over because their numbers differ. Without a closer before the end of the
  // slice the position is put back and the result is false, so skip_unit_except then treats the
  // opener as a plain token.
  const Token* t = peek();
  if (!t || t->form != TokenForm::Punct || t->group_role != GroupRole::Start) return false;
  const uint32_t p = pos_, g = t->group;
  ++pos_;
  while (pos_ < n_) {
    const Token& u = toks_[pos_++];
    if (u.form == TokenForm::Punct && u.group_role == GroupRole::End && u.group == g) return true;
  }
  pos_ = p;
  return false;
}

// Advances over one unit, which is a whole closed bracket group or a single token. Because the
// group is tried first, an excluded token inside brackets is never tested: a UNION within CALL {
// ... } does not cut the outer query. At the end, or before an excluded token at this level, it
// returns false without moving, which ends the callers' loops.
bool DiagnosticGrammar::skip_unit_except(bool (*excluded)(const Token&)) {
  if (bracket_group()) return true;
  const Token* t = peek();
  if (!t || excluded(*t)) return false;
  ++pos_;
  return true;
}

std::optional<Keyword> DiagnosticGrammar::peek_keyword() const {
  const Token* t = peek();
  if (!t || t->form != TokenForm::Keyword) return std::nullopt;
  return t->keyword;
}

// Consumes the keyword or keyword pair that opens a clause, and leaves the position alone when
// there is none. clause_order_check also uses it as a pure lookahead and must restore the position
// itself.
bool DiagnosticGrammar::clause_start() {
  const Token* t = peek();
  if (!t || !is_clause_keyword(*t)) return false;
  ++pos_;
  // OPTIONAL MATCH and DETACH DELETE start one clause; alone, each word
  // starts a clause of its own.
  if (t->keyword == Keyword::Optional && peek() && peek()->is_keyword(Keyword::Match)) ++pos_;
  else if (t->keyword == Keyword::Detach && peek() && peek()->is_keyword(Keyword::Delete)) ++pos_;
  return true;
}

bool DiagnosticGrammar::clause_skip_unit() {
  // ON CREATE SET / ON MATCH SET belong to the MERGE before them.
  if (pos_ + 2 < n_ && toks_[pos_].is_keyword(Keyword::On) &&
      (toks_[pos_ + 1].is_keyword(Keyword::Create) || toks_[pos_ + 1].is_keyword(Keyword::Match)) &&
      toks_[pos_ + 2].is_keyword(Keyword::Set)) {
    // All three words go in one step, since CREATE or MATCH seen alone would end the MERGE slice
    // here. When SET is missing the test fails: ON is skipped as a plain token and the next word
    // opens a new slice.
    pos_ += 3;
    return true;
  }
  return skip_unit_except(is_clause_keyword);
}

// ---- the query rule

Outcome DiagnosticGrammar::diagnostic_query() {
  const uint32_t st = pos_;
  // Splitting at UNION is tried first as it can report findings from all parts. The narrower
  // trailing check only runs when the split gives up, and each attempt must start again from the
  // same position.
  if (Outcome r = union_split_query()) return r;
  pos_ = st;
  if (Outcome r = trailing_union_check()) return r;
  pos_ = st;
  return std::nullopt;
}

Outcome DiagnosticGrammar::union_split_query() {
  // The first part is cut before the separator loop, since no UNION stands in front of it.
  uint32_t s = pos_;
  while (skip_unit_except(is_union)) {
  }
  // The part runs in a grammar of its own, so at_end() inside query_part means the end of this
  // part and not the end of the query. On success the position is at the end of the part, on
  // failure back at its start.
  Outcome out = nested(s, pos_, &DiagnosticGrammar::query_part);
  if (!out) return std::nullopt;
  for (;;) {
    // Remembers where this UNION starts, both for the separator's span and for rewinding if the
    // part after it cannot be diagnosed.
    const uint32_t p0 = pos_;
    if (!kw(Keyword::Union)) {
      pos_ = p0;
      break;
    }
    ExpectedLabel sep = ExpectedLabel::keyword(Keyword::Union);
    if (peek() && peek()->is_keyword(Keyword::All)) {
      ++pos_;
      sep = ExpectedLabel::named(kLabelUnionAll);
    }
    const TokenSpan sep_span{p0, pos_};
    s = pos_;
    while (skip_unit_except(is_union)) {
    }
    // For RETURN 1 UNION UNION ALL RETURN 2, the first part is tokens 0 to 1 and the first UNION
    // is token 2. Nothing follows before token 3, so a missing query is reported with span {2, 3}.
    // The next round takes UNION ALL as {3, 5} and reads the last part from token 5.
    if (pos_ == s) {
      // Nothing between this UNION and the next one or the end: the query
      // that must follow it is missing.
      out = push_syntax_error(std::move(*out), SyntaxError::missing_after(sep, ExpectedLabel::named(kLabelQuery),
                                                                          sep_span, SyntaxKind::RegularQuery));
      continue;
    }
    Outcome part = nested(s, pos_, &DiagnosticGrammar::query_part);
    if (!part) {
      // Going back to the UNION leaves tokens unread, so the at_end() test below fails and the
      // findings gathered so far are dropped with the whole attempt.
      pos_ = p0;
      break;
    }
    out = merge_syntax_errors(std::move(*out), std::move(*part));
  }
  if (!at_end()) return std::nullopt;
  return out;
}

Outcome DiagnosticGrammar::trailing_union_check() {
  // Only one unit may stand before the UNION, and it is not examined. This covers a short text
  // whose first part gave no diagnosis but which still clearly ends in a UNION with no query after
  // it.
  if (!skip_unit_except(is_union)) return std::nullopt;
  const uint32_t u = pos_;
  if (!kw(Keyword::Union)) return std::nullopt;
  ExpectedLabel anchor = ExpectedLabel::keyword(Keyword::Union);
  if (peek() && peek()->is_keyword(Keyword::All)) {
    ++pos_;
    anchor = ExpectedLabel::named(kLabelUnionAll);
  }
  if (!at_end()) return std::nullopt;
  return DiagnosticOutcome::of(SyntaxError::missing_after(anchor, ExpectedLabel::named(kLabelQuery),
                                                          TokenSpan{u, pos_}, SyntaxKind::RegularQuery));
}

Outcome DiagnosticGrammar::query_part() {
  // Three attempts, from strict to loose: the compliant rule for the whole part, then a list of
  // clauses that each read well but may stand in a wrong order, then separate slices for clauses
  // that do not read at all. The position is reset between them because a failed attempt may have
  // consumed tokens.
  const uint32_t st = pos_;
  if (label(GrammarRule::SingleQuery, [this] { return single_query(); }) && at_end())
    return DiagnosticOutcome::clean();
  pos_ = st;
  if (Outcome r = clause_order_check()) return r;
  pos_ = st;
  return clause_slices();
}

std::optional<ClauseSummary> DiagnosticGrammar::clause_summary() {
  // Reads one well-formed clause with the compliant rules and keeps just its kind, alternative and
  // span, which is what the order check needs. If no rule fits, the position is restored and the
  // result is empty.
  const uint32_t st = pos_;
  if (auto r = label(GrammarRule::ReadingClause, [this] { return reading_clause(); }))
    return ClauseSummary{ClauseKind::Reading, static_cast<uint8_t>(r->value.index()), from(st)};
  pos_ = st;
  if (auto u = label(GrammarRule::UpdatingClause, [this] { return updating_clause(); }))
    return ClauseSummary{ClauseKind::Updating, static_cast<uint8_t>(u->value.index()), from(st)};
  pos_ = st;
  if (label(GrammarRule::With, [this] { return with_clause(); }))
    return ClauseSummary{ClauseKind::With, 0, from(st)};
  pos_ = st;
  if (return_part()) return ClauseSummary{ClauseKind::Return, 0, from(st)};
  pos_ = st;
  return std::nullopt;
}

Outcome DiagnosticGrammar::clause_order_check() {
  std::vector<ClauseSummary> clauses;
  for (;;) {
    const uint32_t p = pos_;
    auto c = clause_summary();
    if (!c) {
      pos_ = p;
      break;
    }
    const uint32_t q = pos_;
    // A clause counts only if the end or another clause keyword follows. clause_start() consumes
    // that keyword, so the position is put back to q before the next round reads it.
    const bool boundary = at_end() || clause_start();
    pos_ = q;
    if (!boundary) {
      // The rewind leaves the part unfinished, so the check below returns nothing and query_part
      // goes on to clause_slices, where the broken clause can be reported.
      pos_ = p;
      break;
    }
    clauses.push_back(*c);
  }
  if (!at_end()) return std::nullopt;
  return check_clause_order(clauses);
}

DiagnosticOutcome DiagnosticGrammar::check_clause_order(const std::vector<ClauseSummary>& s) {
  const SyntaxKind ctx = SyntaxKind::SingleQuery;
  // The caller has consumed the whole part, so this is an empty span at its end. It is used for
  // the pseudo errors, which mark states this check does not expect and make run_diagnostic_parser
  // discard the whole report.
  const TokenSpan here{pos_, pos_};
  if (s.empty())
    return DiagnosticOutcome::of(SyntaxError::make_pseudo(PseudoParserError::ExpectedAtLeastOneQueryClause, here));
  if (s.size() == 1 && s[0].kind == ClauseKind::Reading && s[0].detail == 2)
    return DiagnosticOutcome::of(
        SyntaxError::make_pseudo(PseudoParserError::CallClauseShouldHaveBeenCoveredByStandaloneCall, here));
  const ExpectedLabel ret = ExpectedLabel::named(kLabelReturnClause);
  DiagnosticOutcome out;
  const ClauseSummary* first_return = nullptr;
  // The first RETURN is the reference point for all findings about RETURN below.
  for (const auto& c : s)
    if (c.kind == ClauseKind::Return) {
      first_return = &c;
      break;
    }
  if (!first_return)
    out = push_syntax_error(std::move(out), SyntaxError::missing_after(clause_label(s.back()), ret, s.back().span, ctx));
  if (first_return) {
    for (const auto& c : s)
      if (c.kind == ClauseKind::Return && &c != first_return)
        out = push_syntax_error(std::move(out), SyntaxError::superfluous(ret, first_return->span, c.span, ctx));
    // Only the first clause of another kind after RETURN is reported. For MATCH, RETURN, RETURN,
    // SET, MATCH the findings are the second RETURN as superfluous and SET as misplaced. The last
    // MATCH is not reported here, but the loop over updating clauses below reports it against SET.
    for (const ClauseSummary* c = first_return + 1; c != s.data() + s.size(); ++c) {
      if (c->kind == ClauseKind::Return) continue;
      out = push_syntax_error(std::move(out), SyntaxError::wrong_position_after(ret, clause_label(*c),
                                                                                first_return->span, c->span, ctx));
      break;
    }
  }
  const ClauseSummary* last_update = nullptr;
  for (const auto& c : s) {
    // The most recent updating clause becomes the anchor. In the order CREATE, MATCH, SET, MATCH
    // the first MATCH is reported against CREATE and the second against SET.
    if (c.kind == ClauseKind::Updating) last_update = &c;
    else if (c.kind == ClauseKind::Reading && last_update)
      out = push_syntax_error(std::move(out), SyntaxError::wrong_position_after(clause_label(*last_update),
                                                                                clause_label(c), last_update->span,
                                                                                c.span, ctx));
  }
  // The compliant rule refused this part, yet the order rules found nothing to report, so the
  // mismatch is passed on as a pseudo error instead of an empty result.
  if (!out.has_errors())
    return DiagnosticOutcome::of(
        SyntaxError::make_pseudo(PseudoParserError::ParserWasExpectedToReturnAnErrorButDidNot, here));
  return out;
}

Outcome DiagnosticGrammar::clause_slices() {
  uint32_t s = pos_;
  {
    const uint32_t p = pos_;
    // The opening keyword must be consumed first, or clause_skip_unit would stop on it and the
    // slice would be empty. The first slice may also start with another word: MATH (n) RETURN n
    // gives the slices {0, 4} and {4, 6}, and the first of them reaches the keyword suggestion.
    if (!clause_start()) pos_ = p;
  }
  while (clause_skip_unit()) {
  }
  Outcome out = nested(s, pos_, &DiagnosticGrammar::diagnose_clause);
  if (!out) return std::nullopt;
  for (;;) {
    s = pos_;
    if (!clause_start()) {
      pos_ = s;
      break;
    }
    while (clause_skip_unit()) {
    }
    Outcome next = nested(s, pos_, &DiagnosticGrammar::diagnose_clause);
    if (!next) {
      // Back to the start of the failed slice, so the at_end() test below rejects the whole
      // attempt instead of returning a partial report.
      pos_ = s;
      break;
    }
    out = merge_syntax_errors(std::move(*out), std::move(*next));
  }
  if (!at_end()) return std::nullopt;
  return out;
}

// ---- one clause slice

Outcome DiagnosticGrammar::diagnose_clause() {
  const uint32_t st = pos_;
  // A slice that reads well adds no findings, so only the broken clauses show up in the merged
  // result.
  if (clause_summary() && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  const Token* t = peek();
  if (!t) return std::nullopt;
  const Token* next = pos_ + 1 < n_ ? &toks_[pos_ + 1] : nullptr;
  if (t->form == TokenForm::Keyword) {
    switch (t->keyword) {
      case Keyword::Optional:
        if (next && next->is_keyword(Keyword::Match)) return match_diagnostics();
        // clause_start gives OPTIONAL a slice of its own unless MATCH follows directly, so this
        // also covers OPTIONAL placed before a different clause keyword.
        return missing_follow_keyword(Keyword::Optional, Keyword::Match, SyntaxKind::MatchClause);
      case Keyword::Match:
        return match_diagnostics();
      case Keyword::Create:
        return create_chain();
      case Keyword::Detach:
      case Keyword::Delete:
        return delete_diagnostics();
      case Keyword::Unwind:
        return unwind_chain();
      case Keyword::Merge:
        return malformed_keyword_clause(Keyword::Merge, SyntaxKind::MergeClause);
      case Keyword::Set:
        return malformed_keyword_clause(Keyword::Set, SyntaxKind::SetClause);
      case Keyword::Remove:
        return malformed_keyword_clause(Keyword::Remove, SyntaxKind::RemoveClause);
      case Keyword::With:
        return with_chain();
      case Keyword::Return:
        return return_chain();
      case Keyword::Call:
        // A curly bracket after CALL tells a subquery from a procedure call, and the two have
        // separate diagnostics.
        if (next && next->is_punct(PunctKind::LCurly)) return call_subquery_diagnostics();
        return call_chain();
      case Keyword::Foreach:
        return foreach_diagnostics();
      default:
        break;
    }
  }
  // Reached when the slice does not start with one of the keywords above, for example with a
  // misspelled one.
  return clause_keyword_suggestion();
}

Outcome DiagnosticGrammar::malformed_keyword_clause(Keyword k, SyntaxKind ctx) {
  const uint32_t st = pos_;
  if (!kw(k)) return std::nullopt;
  const uint32_t rest = pos_;
  // The rest is consumed without being read, because run_slice rejects an outcome that leaves
  // tokens over. With five tokens in the slice the span is {1, 5}; with the keyword alone it is
  // {0, 1}.
  pos_ = n_;
  TokenSpan span = rest < n_ ? TokenSpan{rest, n_} : TokenSpan{st, rest};
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), span, ctx));
}

// A clause keyword that needs a second one (OPTIONAL MATCH, DETACH DELETE)
// without it: missing at the end, otherwise expected instead of what stands.
Outcome DiagnosticGrammar::missing_follow_keyword(Keyword lead, Keyword follow, SyntaxKind ctx) {
  const uint32_t st = pos_;
  if (!kw(lead)) return std::nullopt;
  const TokenSpan anchor{st, pos_};
  const ExpectedLabel lead_label = ExpectedLabel::keyword(lead), follow_label = ExpectedLabel::keyword(follow);
  if (at_end()) return DiagnosticOutcome::of(SyntaxError::missing_after(lead_label, follow_label, anchor, ctx));
  const uint32_t p = pos_;
  // The second keyword is there after all. Nothing behind it means no error; otherwise the
  // remaining tokens are reported as unexpected, with the keyword itself as the second span.
  if (kw(follow)) {
    if (at_end()) return DiagnosticOutcome::clean();
    const uint32_t r = pos_;
    pos_ = n_;
    SyntaxError e;
    e.tag = SyntaxError::Tag::UnexpectedAfter;
    e.label = follow_label;
    e.span = TokenSpan{r, n_};
    e.span2 = TokenSpan{p, r};
    e.context = ctx;
    return DiagnosticOutcome::of(std::move(e));
  }
  pos_ = n_;
  return DiagnosticOutcome::of(
      SyntaxError::expected(lead_label, follow_label, ExpectedLabel::none(), anchor, TokenSpan{p, n_}, ctx));
}

Outcome DiagnosticGrammar::clause_keyword_suggestion() {
  static const std::vector<std::string_view> kClauseKeywords = {
      "CREATE", "CALL",   "OPTIONAL", "MATCH", "UNWIND", "RETURN", "WITH",
      "MERGE",  "DETACH", "DELETE",   "SET",   "REMOVE", "FOREACH"};
  const uint32_t p = pos_;
  auto name = any_name();
  if (!name) return std::nullopt;
  // The span covers one token, the name at p.
  auto s = suggest_keyword(kClauseKeywords, SyntaxKind::SingleQuery, name->text, TokenSpan{p, p + 1});
  if (!s) {
    pos_ = p;
    // No candidate is close enough, so the failure is recorded at this token and the slice stays
    // undiagnosed.
    fail_token(p);
    return std::nullopt;
  }
  // The rest of the slice cannot be judged after a wrong keyword.
  pos_ = n_;
  return DiagnosticOutcome::of(std::move(*s));
}

}  // namespace dalq::diagnostic
