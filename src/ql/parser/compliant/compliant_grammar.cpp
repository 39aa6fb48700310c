/*
 * Recursive-descent rules that turn a token list into parsed statements by ordered choice: a rule
 * tries its alternatives from one start position and takes the first that succeeds. A rule reports
 * no match with an empty optional and may leave pos_ moved, so the caller restores it before
 * trying something else. Control runs from the statement list through statements, queries and
 * query parts down to clauses, projections and their items. Optional parts that fail are simply
 * left unread, and the end-of-input check in the statement list turns such leftovers into an
 * error. Query parts may be read under several alternatives, so reading_run_ and updating_run_
 * hold the last run of clauses for one replay from the same position.
 */
#include "ql/parser/compliant/compliant_grammar.h"

#include <algorithm>

#include "ql/parser/lexer.h"
#include "ql/parser/stack_guard.h"

namespace dalq::grammar {

// ------------------------------------------------------------ machinery bits

std::optional<SpannedName> ParseMachinery::identifier_keyword(std::string_view word) {
  // Matches a word that the lexer delivers as a plain identifier. The token's text is folded to
  // upper case before comparing, so word itself must be given in upper case: "Explain" matches
  // "EXPLAIN".
  uint32_t p = pos_;
  auto id = identifier();
  if (!id) return std::nullopt;
  if (upper_case_for_keywords(id->text) == word) return id;
  // The identifier was consumed before the comparison, so it is given back; the failure recorded
  // next names the expected word and covers that one token.
  pos_ = p;
  TokenKind k = TokenKind::of(TokenKindTag::IdentAsKeyword);
  k.word = word;
  fail_kind(p, k, TokenSpan{p, p + 1});
  return std::nullopt;
}

// --------------------------------------------------------------- statements

std::optional<std::vector<ParsedStatement>> CompliantGrammar::statement_list() {
  // With a minimum of 0 an empty input yields an empty list. As trailing is false, a separator
  // with no statement after it is given back: for "A; B;" the list stops before the last ";",
  // which the optional read below then consumes. A second ";" after that stays unread.
  auto stmts = sep_list<ParsedStatement>(
      [this] { return label(GrammarRule::Statement, [this] { return statement(); }); },
      [this] { return punct(PunctKind::SemiColon); }, 0, false, false);
  // The optional trailing ";".
  opt([this] { return punct(PunctKind::SemiColon); });
  // A statement that fails does not fail the list, it only ends it. This check is what rejects the
  // input then, because the tokens of the failed statement are still unread.
  if (pos_ < n_) {
    fail_end_expected(pos_);
    return std::nullopt;
  }
  return stmts;
}

std::optional<ParsedStatement> CompliantGrammar::statement() {
  uint32_t st = pos_;
  if (auto c = label(GrammarRule::Command, [this] { return command(); })) {
    return ParsedStatement{StmtCommand{std::move(*c)}, from(st)};
  }
  pos_ = st;
  if (auto q = label(GrammarRule::Query, [this] { return query(); })) {
    return ParsedStatement{StmtQuery{std::move(*q)}, from(st)};
  }
  pos_ = st;
  if (auto e = label(GrammarRule::Explain, [this] { return explain(); })) return e;
  pos_ = st;
  if (auto p = label(GrammarRule::Pragma, [this] { return pragma(); })) return p;
  pos_ = st;
  // ANALYZE stands alone here; the ANALYZE that follows EXPLAIN is consumed inside explain() and
  // never gets to this line.
  if (identifier_keyword("ANALYZE")) return ParsedStatement{StmtAnalyze{}, from(st)};
  pos_ = st;
  return std::nullopt;
}

// Takes EXPLAIN, an optional ANALYZE and then a query. Only a query may follow, not a command, and
// the span starts at the EXPLAIN word.
std::optional<ParsedStatement> CompliantGrammar::explain() {
  uint32_t st = pos_;
  if (!identifier_keyword("EXPLAIN")) return std::nullopt;
  bool analyze = opt([this] { return identifier_keyword("ANALYZE"); }).has_value();
  auto q = label(GrammarRule::Query, [this] { return query(); });
  if (!q) return std::nullopt;
  return ParsedStatement{StmtExplain{std::move(*q), analyze}, from(st)};
}

std::optional<ParsedStatement> CompliantGrammar::pragma() {
  uint32_t st = pos_;
  if (!identifier_keyword("PRAGMA")) return std::nullopt;
  uint32_t name_start = pos_;
  auto name = label(GrammarRule::FunctionName, [this]() -> std::optional<std::string> {
    // Each round needs a name and a dot. For "a.b.c" the rounds give "a" and "b"; the third reads
    // "c", finds no dot and is rewound by repeat, so "c" is read again as the last name and the
    // parts are joined to "a.b.c".
    auto parts = repeat<std::string>([this]() -> std::optional<std::string> {
      auto n = this->name();
      if (!n || !dot_no_space_around()) return std::nullopt;
      return std::move(n->text);
    });
    auto last = this->name();
    if (!last) return std::nullopt;
    std::string joined;
    for (auto& p : parts) {
      joined += p;
      joined += '.';
    }
    joined += last->text;
    return joined;
  });
  if (!name) return std::nullopt;
  // Taken before the argument is read, so that the span covers the name alone.
  TokenSpan name_span = from(name_start);
  auto arg = opt([this] {
    return label(GrammarRule::PragmaArg, [this]() -> std::optional<PragmaArgument> {
      uint32_t s = pos_;
      if (punct(PunctKind::Equal)) {
        if (auto v = pragma_value()) return v;
      }
      // A "=" without a valid value has already been consumed, so the parenthesised form must
      // start again from s.
      pos_ = s;
      if (auto g = open(PunctKind::LParen)) {
        if (auto v = pragma_value()) {
          if (close(PunctKind::RParen, *g)) return v;
        }
      }
      pos_ = s;
      return std::nullopt;
    });
  });
  StmtPragma p;
  p.argument = std::move(arg);
  p.name = std::move(*name);
  p.name_span = name_span;
  return ParsedStatement{std::move(p), from(st)};
}

// identifier, integer literal (any base) or string literal.
std::optional<PragmaArgument> CompliantGrammar::pragma_value() {
  const Token* t = peek();
  uint32_t p = pos_;
  if (t) {
    PragmaArgument a;
    a.span = TokenSpan{p, p + 1};
    if (t->form == TokenForm::Identifier) {
      a.kind = PragmaArgumentKind::Identifier;
      a.text = t->text;
      ++pos_;
      return a;
    }
    if (t->form == TokenForm::Literal && t->literal_kind == LiteralKind::Integer) {
      a.kind = PragmaArgumentKind::Integer;
      a.integer = t->integer;
      ++pos_;
      return a;
    }
    if (t->form == TokenForm::Literal && t->literal_kind == LiteralKind::String) {
      a.kind = PragmaArgumentKind::String;
      a.text = t->text;
      ++pos_;
      return a;
    }
  }
  fail_kind(p, TokenKind::of(TokenKindTag::PragmaValue), one_token_span(p));
  return std::nullopt;
}

// ------------------------------------------------------------------ queries

std::optional<ParsedQuery> CompliantGrammar::query() {
  // The regular query goes first because a CALL may open a longer query. "CALL p() YIELD x RETURN
  // x" is read as a regular query; "CALL p()" alone has no RETURN, no updating clause and no
  // subquery, so it fails there and is read as a standalone call.
  uint32_t st = pos_;
  if (auto r = label(GrammarRule::RegularQuery, [this] { return regular_query(); })) {
    return ParsedQuery{std::move(*r), from(st)};
  }
  pos_ = st;
  if (auto c = label(GrammarRule::StandaloneCall, [this]() -> std::optional<ParsedStandaloneCall> {
        if (!kw(Keyword::Call)) return std::nullopt;
        return standalone_call_body();
      })) {
    // standalone_call_body() starts after the CALL keyword and sets its span from there; this
    // widens the span to include CALL.
    c->span = from(st);
    return ParsedQuery{std::move(*c), from(st)};
  }
  pos_ = st;
  return std::nullopt;
}

// One single query followed by any number of UNION parts. A part that fails is rewound to its
// UNION by repeat, so the query still succeeds with the parts read before it and leaves UNION for
// the caller to meet.
std::optional<ParsedRegularQuery> CompliantGrammar::regular_query() {
  uint32_t st = pos_;
  auto first = label(GrammarRule::SingleQuery, [this] { return single_query(); });
  if (!first) return std::nullopt;
  auto unions = repeat<ParsedUnionPart>([this] {
    return label(GrammarRule::Union, [this]() -> std::optional<ParsedUnionPart> {
      uint32_t s = pos_;
      bool all = false;
      // UNION ALL is tried as a pair first. If ALL does not follow, UNION has already been
      // consumed, so the position goes back to s and the keyword is read again on its own, this
      // time without asking for space after it.
      if (kw(Keyword::Union, Space::After) && kw(Keyword::All)) {
        all = true;
      } else {
        pos_ = s;
        if (!kw(Keyword::Union)) return std::nullopt;
      }
      auto q = label(GrammarRule::SingleQuery, [this] { return single_query(); });
      if (!q) return std::nullopt;
      return ParsedUnionPart{all, std::move(*q), from(s)};
    });
  });
  return ParsedRegularQuery{std::move(*first), std::move(unions), from(st)};
}

// The multi-part form must come first. For "CREATE (n) WITH n RETURN n" the single-part rule would
// succeed after CREATE (n), since RETURN is optional there, and leave WITH unread.
std::optional<ParsedSingleQuery> CompliantGrammar::single_query() {
  uint32_t st = pos_;
  if (auto m = label(GrammarRule::MultiPartQuery, [this] { return multi_part_query(); })) {
    return ParsedSingleQuery{std::move(*m), from(st)};
  }
  pos_ = st;
  if (auto s = label(GrammarRule::SinglePartQuery, [this] { return single_part_query(); })) {
    return ParsedSingleQuery{std::move(*s), from(st)};
  }
  pos_ = st;
  return std::nullopt;
}

// A rule's outcome and the failure it records depend on its start position
// only, and recording a run's failure (gathered from a cleared best failure)
// into the best one is what running it in place records, so a kept reading
// replays exactly.
template <class Clause, class Read>
std::vector<Clause> CompliantGrammar::read_clause_run(ClauseRun<Clause>& run, Read read) {
  // A kept run is used only when it began at this very position. The read then costs no parsing:
  // the position jumps to the recorded end and the failure is reported again in the form the
  // current mode uses.
  const uint32_t st = pos_;
  if (run.known && run.kept && run.start == st) {
    // The clauses are moved out below, so the record can serve only one replay. Without clearing
    // this flag a second read from here would get an emptied vector.
    run.kept = false;
    pos_ = run.end;
    if (quiet_) {
      if (run.quiet.set) note(run.quiet.pos);
    } else if (run.failure) {
      record(LocatedError(*run.failure));
    }
    return std::move(run.clauses);
  }
  std::vector<Clause> out;
  std::optional<LocatedError> failure;
  QuietFailure quiet;
  // In quiet mode only the position of a failure is tracked, so the run gathers it in its own
  // QuietFailure and then passes it on to the surrounding parse.
  if (quiet_) {
    out = run_quiet(read, quiet);
    if (quiet.set) note(quiet.pos);
  } else {
    // The best failure so far is set aside so that what remains in best_ after the read belongs to
    // this run alone. It is then put back and the run's failure is recorded into it, as if the two
    // had never been separated.
    std::optional<LocatedError> saved = std::move(best_);
    best_.reset();
    out = read();
    failure = std::move(best_);
    best_ = std::move(saved);
    if (failure) record(LocatedError(*failure));
  }
  // Clauses read here may hold subqueries that read clauses of their own:
  // the record is written once this reading is done.
  run.start = st;
  run.end = pos_;
  run.known = true;
  run.kept = false;
  // The new clauses go to the caller, so the record holds none. They come back only through
  // keep_clause_run(), which also sets kept.
  run.clauses.clear();
  run.failure = std::move(failure);
  run.quiet = quiet;
  return out;
}

template <class Clause>
void CompliantGrammar::keep_clause_run(ClauseRun<Clause>& run, uint32_t start, std::vector<Clause>&& clauses) {
  // Between the reading and this call, a nested subquery may have overwritten the record with a
  // run of its own that starts elsewhere. The clauses are not stored then, and the next read from
  // start parses them again: slower, with the same result.
  if (!run.known || run.start != start) return;
  run.clauses = std::move(clauses);
  run.kept = true;
}

// Never fails: with no clause at the current position the result is empty and the position does
// not move.
std::vector<ParsedReadingClause> CompliantGrammar::reading_clauses() {
  return read_clause_run(reading_run_, [this] { return repeat<ParsedReadingClause>([this] { return reading_clause(); }); });
}

void CompliantGrammar::keep_reading_clauses(uint32_t start, std::vector<ParsedReadingClause>&& clauses) {
  keep_clause_run(reading_run_, start, std::move(clauses));
}

// Like reading_clauses(), but with its own record, so reading the updating clauses of a part does
// not by itself displace the record of its reading clauses.
std::vector<ParsedUpdatingClause> CompliantGrammar::updating_clauses() {
  return read_clause_run(updating_run_,
                         [this] { return repeat<ParsedUpdatingClause>([this] { return updating_clause(); }); });
}

void CompliantGrammar::keep_updating_clauses(uint32_t start, std::vector<ParsedUpdatingClause>&& clauses) {
  keep_clause_run(updating_run_, start, std::move(clauses));
}

// Reads parts that each end in WITH, then a final part without one. For "MATCH (a) WITH a MATCH
// (b) RETURN b" the first round takes everything through WITH a; the second reads MATCH (b), finds
// no WITH and fails, and repeat rewinds so that single_part_query() reads MATCH (b) as the final
// part.
std::optional<ParsedMultiPartQuery> CompliantGrammar::multi_part_query() {
  auto parts = repeat<ParsedQueryPart>([this]() -> std::optional<ParsedQueryPart> {
    ParsedQueryPart part;
    const uint32_t st = pos_;
    part.reading = reading_clauses();
    const uint32_t us = pos_;
    part.updating = updating_clauses();
    auto w = label(GrammarRule::With, [this] { return with_clause(); });
    if (!w) {
      // The final part is read from here next.
      keep_reading_clauses(st, std::move(part.reading));
      // Stored under us, not st: single_part_query() reaches us after it has replayed the reading
      // clauses, and only a matching start lets the updating clauses be replayed too.
      keep_updating_clauses(us, std::move(part.updating));
      return std::nullopt;
    }
    part.with = std::move(*w);
    return part;
  });
  // Without a WITH this is not a multi-part query. single_query() then tries the single-part form
  // from the same start, where the clauses just kept are used.
  if (parts.empty()) return std::nullopt;
  auto fin = label(GrammarRule::SinglePartQuery, [this] { return single_part_query(); });
  if (!fin) return std::nullopt;
  return ParsedMultiPartQuery{std::move(parts), std::move(*fin)};
}

// Two forms are tried. The first has updating clauses or ends in a CALL subquery, and its RETURN
// is optional; the second has only reading clauses and must have a RETURN. So "CREATE (n)" is
// complete, while "MATCH (n)" alone is not.
std::optional<ParsedSinglePartQuery> CompliantGrammar::single_part_query() {
  uint32_t st = pos_;
  {
    ParsedSinglePartQuery q;
    q.reading = reading_clauses();
    q.updating = updating_clauses();
    // A query may end with a CALL { } (the analyzer refuses one that returns).
    const bool ends_in_call = q.updating.empty() && !q.reading.empty() &&
                              std::holds_alternative<ParsedCallSubquery>(q.reading.back().value);
    // A CALL subquery after reading clauses is taken by reading_clauses(), as that runs first, so
    // it has to be looked for at the back of q.reading. After an updating clause, as in "CREATE
    // (n) CALL { ... }", it lands in q.updating instead.
    if (!q.updating.empty() || ends_in_call) {
      uint32_t rs = pos_;
      // A RETURN that fails to parse is rewound, not reported as a failure of this rule: the query
      // ends before it and the keyword remains for the caller.
      q.return_body = opt([this] { return return_part(); });
      if (q.return_body) q.return_span = from(rs);
      return q;
    }
    // The second form begins with the same reading clauses at the same position, so they are
    // handed back for it.
    keep_reading_clauses(st, std::move(q.reading));
  }
  pos_ = st;
  ParsedSinglePartQuery q;
  q.reading = reading_clauses();
  uint32_t rs = pos_;
  q.return_body = return_part();
  if (!q.return_body) {
    // A subquery without RETURN (EXISTS { MATCH ... }) reads them next.
    keep_reading_clauses(st, std::move(q.reading));
    pos_ = st;
    return std::nullopt;
  }
  q.return_span = from(rs);
  return q;
}

// Shared by both forms of a single-part query. RETURN takes no WHERE, in contrast to
// with_clause().
std::optional<ParsedProjection> CompliantGrammar::return_part() {
  return label(GrammarRule::Return, [this]() -> std::optional<ParsedProjection> {
    if (!kw(Keyword::Return)) return std::nullopt;
    return projection_body();
  });
}

// The WHERE comes after the whole projection, thus after ORDER BY, SKIP and LIMIT. Success of this
// rule is what makes a run of clauses a non-final part in multi_part_query().
std::optional<ParsedWithClause> CompliantGrammar::with_clause() {
  uint32_t st = pos_;
  if (!kw(Keyword::With)) return std::nullopt;
  auto body = projection_body();
  if (!body) return std::nullopt;
  ParsedWithClause w;
  w.projection = std::move(*body);
  w.where = where_part();
  w.span = from(st);
  return w;
}

// ("WHERE" Expression)?: a missing or failing WHERE rewinds (context Where).
std::optional<ParsedExpr> CompliantGrammar::where_part() {
  // The result is empty both when there is no WHERE and when its expression fails; callers cannot
  // tell the two apart. In the second case WHERE stays unread, and a later rule stumbles over it.
  return opt([this] {
    return label(GrammarRule::Where, [this]() -> std::optional<ParsedExpr> {
      if (!kw(Keyword::Where)) return std::nullopt;
      return expression();
    });
  });
}

// Expects CALL to be consumed already. The form with parentheses is tried first, because the bare
// form would accept just the name of "CALL p(1)" and leave "(1)" unread.
std::optional<ParsedStandaloneCall> CompliantGrammar::standalone_call_body() {
  uint32_t st = pos_;
  std::optional<ParsedProcedureInvocation> inv =
      label(GrammarRule::ExplicitProcedureInvocation, [this] { return explicit_invocation(); });
  if (!inv) {
    pos_ = st;
    inv = label(GrammarRule::ImplicitProcedureInvocation, [this]() -> std::optional<ParsedProcedureInvocation> {
      uint32_t s = pos_;
      auto n = dotted_name();
      if (!n) return std::nullopt;
      ParsedProcedureInvocation p;
      p.name = std::move(*n);
      // Marks a call written without parentheses, so that it can be told from "p()", whose
      // argument list is also empty.
      p.is_explicit = false;
      p.span = from(s);
      return p;
    });
    if (!inv) return std::nullopt;
  }
  ParsedStandaloneCall call;
  call.procedure = std::move(*inv);
  call.yield = YieldSpecNone{};
  auto y = opt([this]() -> std::optional<YieldSpec> {
    if (!kw(Keyword::Yield, Space::After)) return std::nullopt;
    uint32_t s = pos_;
    if (auto items = label(GrammarRule::YieldItems, [this] { return yield_items_with_where(); })) {
      return YieldSpec{YieldSpecItems{std::move(items->items), std::move(items->where)}};
    }
    // The item list may have moved the position before failing, so "*" is tested from just after
    // YIELD. Only this standalone form takes "YIELD *"; a call inside a query needs named items.
    pos_ = s;
    if (punct(PunctKind::Asterisk)) return YieldSpec{YieldSpecStar{}};
    return std::nullopt;
  });
  if (y) call.yield = std::move(*y);
  call.span = from(st);
  return call;
}

// (name ".")* name, the dots without whitespace around them; failures inside
// are wrapped in FunctionName.
std::optional<DottedName> CompliantGrammar::dotted_name() {
  uint32_t st = pos_;
  return label(GrammarRule::FunctionName, [this, st]() -> std::optional<DottedName> {
    DottedName d;
    d.namespace_parts = repeat<SpannedName>([this]() -> std::optional<SpannedName> {
      auto n = name();
      if (!n || !dot_no_space_around()) return std::nullopt;
      return n;
    });
    auto last = name();
    if (!last) return std::nullopt;
    d.name = std::move(*last);
    d.span = from(st);
    return d;
  });
}

// "(" ["DISTINCT"] Expression ("," Expression)* ")", one delimiter group.
std::optional<std::vector<ParsedExpr>> CompliantGrammar::argument_list(bool allow_distinct,
                                                                        bool* distinct) {
  // distinct is written only when allow_distinct is true, and must then point to a bool; callers
  // that pass false may pass null.
  auto g = open(PunctKind::LParen);
  if (!g) return std::nullopt;
  if (allow_distinct) {
    *distinct = opt([this] { return kw(Keyword::Distinct); });
  }
  // The minimum of 0 lets "()" give an empty list. In "(a,)" the comma is given back when no
  // expression follows it, so the closing parenthesis is not found and the whole list fails.
  auto args = comma_list<ParsedExpr>([this] { return expression(); }, 0);
  if (!args || !close(PunctKind::RParen, *g)) return std::nullopt;
  return args;
}

// The argument list is required, though it may be empty; without parentheses this fails and, in a
// standalone call, the implicit form is tried.
std::optional<ParsedProcedureInvocation> CompliantGrammar::explicit_invocation() {
  uint32_t st = pos_;
  auto n = dotted_name();
  if (!n) return std::nullopt;
  auto args = argument_list(false, nullptr);
  if (!args) return std::nullopt;
  ParsedProcedureInvocation p;
  p.name = std::move(*n);
  p.is_explicit = true;
  p.arguments = std::move(*args);
  p.span = from(st);
  return p;
}

// The alias is optional. An AS without a valid name after it is rewound, which leaves the item
// without an alias and AS unread.
std::optional<YieldItem> CompliantGrammar::yield_item() {
  auto field = name();
  if (!field) return std::nullopt;
  YieldItem it;
  it.field = std::move(*field);
  it.alias = opt([this]() -> std::optional<SpannedName> {
    if (!kw(Keyword::As, Space::Both)) return std::nullopt;
    return name();
  });
  return it;
}

// Needs at least one item; the WHERE belongs to the YIELD list as a whole, not to its last item.
std::optional<ParsedInQueryYield> CompliantGrammar::yield_items_with_where() {
  auto items = comma_list<YieldItem>(
      [this] { return label(GrammarRule::YieldItem, [this] { return yield_item(); }); }, 1);
  if (!items) return std::nullopt;
  ParsedInQueryYield y;
  y.items = std::move(*items);
  y.where = where_part();
  return y;
}

// ------------------------------------------------------------------ clauses

std::optional<ParsedReadingClause> CompliantGrammar::reading_clause() {
  return label(GrammarRule::ReadingClause, [this]() -> std::optional<ParsedReadingClause> {
    uint32_t st = pos_;
    if (auto match = label(GrammarRule::Match, [this]() -> std::optional<ParsedMatch> {
          uint32_t s = pos_;
          ParsedMatch m;
          // An OPTIONAL that is not followed by MATCH fails the rule after it has been consumed,
          // which is why the position is reset before the next alternative.
          m.optional = opt([this] { return kw(Keyword::Optional, Space::After); });
          if (!kw(Keyword::Match)) return std::nullopt;
          auto p = label(GrammarRule::Pattern, [this] { return pattern(); });
          if (!p) return std::nullopt;
          m.pattern = std::move(*p);
          m.where = where_part();
          m.span = from(s);
          return m;
        })) {
      return ParsedReadingClause{std::move(*match)};
    }
    pos_ = st;
    if (auto u = label(GrammarRule::Unwind, [this]() -> std::optional<ParsedUnwind> {
          uint32_t s = pos_;
          if (!kw(Keyword::Unwind)) return std::nullopt;
          auto e = expression();
          if (!e || !kw(Keyword::As, Space::Both)) return std::nullopt;
          auto v = name();
          if (!v) return std::nullopt;
          return ParsedUnwind{std::move(*e), std::move(*v), from(s)};
        })) {
      return ParsedReadingClause{std::move(*u)};
    }
    pos_ = st;
    // The procedure call and the subquery both start with CALL and carry the same label. This one
    // needs a name and an argument list, so on "CALL {" it fails at the brace and the subquery
    // form below starts over from st.
    if (auto c = label(GrammarRule::InQueryCall, [this]() -> std::optional<ParsedInQueryCall> {
          uint32_t s = pos_;
          if (!kw(Keyword::Call, Space::After)) return std::nullopt;
          auto inv = label(GrammarRule::ExplicitProcedureInvocation, [this] { return explicit_invocation(); });
          if (!inv) return std::nullopt;
          ParsedInQueryCall call;
          call.procedure = std::move(*inv);
          call.yield = opt([this]() -> std::optional<ParsedInQueryYield> {
            if (!kw(Keyword::Yield, Space::After)) return std::nullopt;
            return label(GrammarRule::YieldItems, [this] { return yield_items_with_where(); });
          });
          call.span = from(s);
          return call;
        })) {
      return ParsedReadingClause{std::move(*c)};
    }
    pos_ = st;
    if (auto c = label(GrammarRule::InQueryCall, [this] { return call_subquery(); })) {
      return ParsedReadingClause{std::move(*c)};
    }
    pos_ = st;
    return std::nullopt;
  });
}

std::optional<ParsedCallSubquery> CompliantGrammar::call_subquery() {
  // Subqueries nest in subqueries: each level runs on a guarded stack.
  return with_stack_guard([this] { return call_subquery_here(); });
}

std::optional<ParsedCallSubquery> CompliantGrammar::call_subquery_here() {
  uint32_t st = pos_;
  if (!kw(Keyword::Call)) return std::nullopt;
  auto g = open(PunctKind::LCurly);
  if (!g) return std::nullopt;
  // This leads back to reading_clauses() and updating_clauses() for the inner query, and so
  // overwrites their records while an outer run may still be in progress. UNION is accepted inside
  // the braces, as the body is a full regular query.
  auto q = label(GrammarRule::RegularQuery, [this] { return regular_query(); });
  if (!q || !close(PunctKind::RCurly, *g)) return std::nullopt;
  return ParsedCallSubquery{Box<ParsedRegularQuery>(std::move(*q)), from(st)};
}

// A FOREACH body can hold further FOREACH clauses through updating_clause(), so each nesting level
// goes through the stack guard.
std::optional<ParsedForeach> CompliantGrammar::foreach_clause() {
  return with_stack_guard([this] { return foreach_clause_here(); });
}

// Reads "FOREACH (x IN list | clauses)". The body takes updating clauses only, at least one, with
// no separator between them.
std::optional<ParsedForeach> CompliantGrammar::foreach_clause_here() {
  uint32_t st = pos_;
  if (!kw(Keyword::Foreach)) return std::nullopt;
  auto g = open(PunctKind::LParen);
  if (!g) return std::nullopt;
  auto v = name();
  if (!v || !kw(Keyword::In, Space::Both)) return std::nullopt;
  auto list = expression();
  if (!list || !punct(PunctKind::Bar)) return std::nullopt;
  auto body = repeat<ParsedUpdatingClause>([this] { return updating_clause(); });
  if (body.empty()) {
    // Reports the clause the body lacks.
    updating_clause();
    return std::nullopt;
  }
  if (!close(PunctKind::RParen, *g)) return std::nullopt;
  ParsedForeach f;
  f.variable = std::move(*v);
  f.list = Box<ParsedExpr>(std::move(*list));
  f.body = Box<std::vector<ParsedUpdatingClause>>(std::move(body));
  f.span = from(st);
  return f;
}

// Used both for a SET clause of its own and for the SET inside the ON MATCH and ON CREATE actions
// of MERGE. At least one item is required.
std::optional<ParsedSet> CompliantGrammar::set_clause() {
  uint32_t st = pos_;
  if (!kw(Keyword::Set)) return std::nullopt;
  auto items = comma_list<ParsedSetItem>([this] { return set_item(); }, 1);
  if (!items) return std::nullopt;
  return ParsedSet{std::move(*items), from(st)};
}

// Each alternative restarts from st, since a failed one may have consumed its keyword. The order
// also matters for CALL, which comes last and only in its subquery form: a procedure call is not
// an updating clause.
std::optional<ParsedUpdatingClause> CompliantGrammar::updating_clause() {
  return label(GrammarRule::UpdatingClause, [this]() -> std::optional<ParsedUpdatingClause> {
    uint32_t st = pos_;
    if (auto c = label(GrammarRule::Create, [this]() -> std::optional<ParsedCreate> {
          uint32_t s = pos_;
          if (!kw(Keyword::Create)) return std::nullopt;
          auto p = label(GrammarRule::Pattern, [this] { return pattern(); });
          if (!p) return std::nullopt;
          return ParsedCreate{std::move(*p), from(s)};
        })) {
      return ParsedUpdatingClause{std::move(*c)};
    }
    pos_ = st;
    if (auto merge = label(GrammarRule::Merge, [this]() -> std::optional<ParsedMerge> {
          uint32_t s = pos_;
          if (!kw(Keyword::Merge)) return std::nullopt;
          // MERGE takes a single pattern part, where CREATE takes a whole pattern.
          auto part = label(GrammarRule::PatternPart, [this] { return pattern_part(); });
          if (!part) return std::nullopt;
          ParsedMerge m;
          m.part = std::move(*part);
          // Zero or more actions, kept in source order; repeated triggers are not rejected here.
          // If an action breaks off, for example after ON, repeat rewinds to that ON and MERGE
          // ends there.
          m.actions = repeat<ParsedMergeAction>([this]() -> std::optional<ParsedMergeAction> {
            if (!kw(Keyword::On, Space::After)) return std::nullopt;
            uint32_t a = pos_;
            MergeTrigger trig;
            if (kw(Keyword::Match, Space::Both)) {
              trig = MergeTrigger::OnMatch;
            } else {
              pos_ = a;
              if (!kw(Keyword::Create, Space::Both)) return std::nullopt;
              trig = MergeTrigger::OnCreate;
            }
            auto set = label(GrammarRule::Set, [this] { return set_clause(); });
            if (!set) return std::nullopt;
            // Only the items are kept; the span of the inner SET is dropped.
            return ParsedMergeAction{trig, std::move(set->items)};
          });
          m.span = from(s);
          return m;
        })) {
      return ParsedUpdatingClause{std::move(*merge)};
    }
    pos_ = st;
    if (auto del = label(GrammarRule::Delete, [this]() -> std::optional<ParsedDelete> {
          uint32_t s = pos_;
          ParsedDelete d;
          d.detach = opt([this] { return kw(Keyword::Detach, Space::After); });
          if (!kw(Keyword::Delete)) return std::nullopt;
          auto es = comma_list<ParsedExpr>([this] { return expression(); }, 1);
          if (!es) return std::nullopt;
          d.expressions = std::move(*es);
          d.span = from(s);
          return d;
        })) {
      return ParsedUpdatingClause{std::move(*del)};
    }
    pos_ = st;
    if (auto s = label(GrammarRule::Set, [this] { return set_clause(); })) {
      return ParsedUpdatingClause{std::move(*s)};
    }
    pos_ = st;
    if (auto r = label(GrammarRule::Remove, [this]() -> std::optional<ParsedRemove> {
          uint32_t s = pos_;
          if (!kw(Keyword::Remove)) return std::nullopt;
          auto items = comma_list<ParsedRemoveItem>([this] { return remove_item(); }, 1);
          if (!items) return std::nullopt;
          return ParsedRemove{std::move(*items), from(s)};
        })) {
      return ParsedUpdatingClause{std::move(*r)};
    }
    pos_ = st;
    if (auto f = label(GrammarRule::UpdatingClause, [this] { return foreach_clause(); })) {
      return ParsedUpdatingClause{std::move(*f)};
    }
    pos_ = st;
    if (auto c = label(GrammarRule::InQueryCall, [this] { return call_subquery(); })) {
      return ParsedUpdatingClause{std::move(*c)};
    }
    pos_ = st;
    return std::nullopt;
  });
}

// Reads ":A:B" as the list A, B. An empty run is a failure and not an empty list, so set_item()
// and remove_item() can use the result to decide whether the label form applies.
std::optional<std::vector<SpannedName>> CompliantGrammar::node_labels() {
  return label(GrammarRule::NodeLabels, [this]() -> std::optional<std::vector<SpannedName>> {
    auto labels = repeat<SpannedName>([this] {
      return label(GrammarRule::NodeLabel, [this]() -> std::optional<SpannedName> {
        if (!punct(PunctKind::Colon)) return std::nullopt;
        return name();
      });
    });
    if (labels.empty()) return std::nullopt;
    return labels;
  });
}

// Tells four forms apart by what follows the target: "n.x = v", "n = v", "n += v" and "n:A:B".
// Each attempt starts again from st and reads the target anew, so a value that fails to parse also
// moves on to the next form.
std::optional<ParsedSetItem> CompliantGrammar::set_item() {
  uint32_t st = pos_;
  if (auto target = label(GrammarRule::PropertyExpression, [this] { return property_expression(); })) {
    if (punct(PunctKind::Equal)) {
      if (auto v = expression()) {
        return ParsedSetItem{ParsedSetProperty{std::move(*target), std::move(*v)}, from(st)};
      }
    }
  }
  pos_ = st;
  if (auto n = name()) {
    if (punct(PunctKind::Equal)) {
      if (auto v = expression()) return ParsedSetItem{ParsedSetVariable{std::move(*n), std::move(*v)}, from(st)};
    }
  }
  pos_ = st;
  if (auto n = name()) {
    if (punct(PunctKind::PlusEqual)) {
      if (auto v = expression()) {
        return ParsedSetItem{ParsedMergeProperties{std::move(*n), std::move(*v)}, from(st)};
      }
    }
  }
  pos_ = st;
  if (auto n = name()) {
    if (auto labels = node_labels()) {
      return ParsedSetItem{ParsedSetLabels{std::move(*n), std::move(*labels)}, from(st)};
    }
  }
  pos_ = st;
  return std::nullopt;
}

// Labels are tried first: for "n.x" the name n is read, no ":" follows, and the property form then
// starts again at n.
std::optional<ParsedRemoveItem> CompliantGrammar::remove_item() {
  return label(GrammarRule::RemoveItem, [this]() -> std::optional<ParsedRemoveItem> {
    uint32_t st = pos_;
    if (auto n = name()) {
      if (auto labels = node_labels()) {
        return ParsedRemoveItem{ParsedRemoveLabels{std::move(*n), std::move(*labels)}, from(st)};
      }
    }
    pos_ = st;
    if (auto p = label(GrammarRule::PropertyExpression, [this] { return property_expression(); })) {
      return ParsedRemoveItem{std::move(*p), from(st)};
    }
    pos_ = st;
    return std::nullopt;
  });
}

// -------------------------------------------------------------- projections

std::optional<ParsedProjection> CompliantGrammar::projection_body() {
  return label(GrammarRule::ProjectionBody, [this]() -> std::optional<ParsedProjection> {
    uint32_t st = pos_;
    ParsedProjection p;
    p.distinct = opt([this] { return kw(Keyword::Distinct, Space::After); });
    struct Items {
      std::vector<ParsedProjectionItem> items;
      bool star = false;
    };
    auto items = label(GrammarRule::ProjectionItems, [this]() -> std::optional<Items> {
      auto item_list = [this] {
        return comma_list<ParsedProjectionItem>(
            [this] { return label(GrammarRule::ProjectionItem, [this] { return projection_item(); }); }, 1);
      };
      uint32_t s = pos_;
      // The longest form goes first. If "*" alone were tried before "*, a", it would succeed and
      // leave ", a" unread. When the items after the comma fail, the next attempt accepts "*" and
      // leaves the comma to the caller.
      if (punct(PunctKind::Asterisk) && punct(PunctKind::Comma)) {
        if (auto l = item_list()) return Items{std::move(*l), true};
      }
      pos_ = s;
      if (punct(PunctKind::Asterisk)) return Items{{}, true};
      pos_ = s;
      if (auto l = item_list()) return Items{std::move(*l), false};
      pos_ = s;
      return std::nullopt;
    });
    if (!items) return std::nullopt;
    p.items = std::move(items->items);
    p.star = items->star;
    // ORDER BY, SKIP and LIMIT are each optional but are looked for once and in this order. In
    // "LIMIT 1 SKIP 2" the search for SKIP is already over when LIMIT is read, so SKIP 2 stays
    // unread.
    p.order = opt([this] {
      return label(GrammarRule::Order, [this]() -> std::optional<std::vector<ParsedSortItem>> {
        if (!kw(Keyword::Order) || !kw(Keyword::By, Space::Both)) return std::nullopt;
        return comma_list<ParsedSortItem>(
            [this] { return label(GrammarRule::SortItem, [this] { return sort_item(); }); }, 1);
      });
    });
    p.skip = opt([this] {
      return label(GrammarRule::Skip, [this]() -> std::optional<ParsedExpr> {
        if (!kw(Keyword::Skip, Space::After)) return std::nullopt;
        return expression();
      });
    });
    p.limit = opt([this] {
      return label(GrammarRule::Limit, [this]() -> std::optional<ParsedExpr> {
        if (!kw(Keyword::Limit, Space::After)) return std::nullopt;
        return expression();
      });
    });
    p.span = from(st);
    return p;
  });
}

// The span runs through the alias when there is one; the alias must be set off by space on both
// sides of AS.
std::optional<ParsedProjectionItem> CompliantGrammar::projection_item() {
  uint32_t st = pos_;
  auto e = expression();
  if (!e) return std::nullopt;
  ParsedProjectionItem it;
  it.expr = std::move(*e);
  it.alias = opt([this]() -> std::optional<SpannedName> {
    if (!kw(Keyword::As, Space::Both)) return std::nullopt;
    return name();
  });
  it.span = from(st);
  return it;
}

std::optional<ParsedSortItem> CompliantGrammar::sort_item() {
  auto e = expression();
  if (!e) return std::nullopt;
  ParsedSortItem it;
  it.expr = std::move(*e);
  auto dir = opt([this] {
    return kw_of({Keyword::Asc, Keyword::Ascending, Keyword::Desc, Keyword::Descending});
  });
  // With no direction word the item keeps the default direction of ParsedSortItem. The short and
  // long spellings are folded here, so later stages see only Ascending or Descending.
  if (dir) {
    it.direction = (*dir == Keyword::Asc || *dir == Keyword::Ascending) ? SortDirection::Ascending
                                                                         : SortDirection::Descending;
  }
  return it;
}

}  // namespace dalq::grammar
