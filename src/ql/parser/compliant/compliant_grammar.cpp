#include "ql/parser/compliant/compliant_grammar.h"

#include <algorithm>

#include "ql/parser/lexer.h"
#include "ql/parser/stack_guard.h"

namespace dalq::grammar {

// ------------------------------------------------------------ machinery bits

std::optional<SpannedName> ParseMachinery::identifier_keyword(std::string_view word) {
  uint32_t p = pos_;
  auto id = identifier();
  if (!id) return std::nullopt;
  if (upper_case_for_keywords(id->text) == word) return id;
  pos_ = p;
  TokenKind k = TokenKind::of(TokenKindTag::IdentAsKeyword);
  k.word = word;
  fail_kind(p, k, TokenSpan{p, p + 1});
  return std::nullopt;
}

namespace {

ParsedExpr make_atom_expr(ParsedAtom a) {
  ParsedExpr e;
  e.node = ParsedAtomExpr{Box<ParsedAtom>(std::move(a))};
  return e;
}

ParsedExpr fold_infix_operation(ParsedExpr left, InfixOperator op, TokenSpan op_span, ParsedExpr right) {
  ParsedInfixOperation n;
  n.left_span = expr_span(left);
  n.right_span = expr_span(right);
  n.span = span_union(n.left_span, n.right_span);
  n.operator_span = op_span;
  n.op = op;
  n.left = Box<ParsedExpr>(std::move(left));
  n.right = Box<ParsedExpr>(std::move(right));
  ParsedExpr e;
  e.node = std::move(n);
  return e;
}

ParsedExpr make_prefix(PrefixOperator op, TokenSpan op_span, ParsedExpr operand) {
  ParsedPrefixOperation n;
  n.operand_span = expr_span(operand);
  n.operator_span = op_span;
  n.span = span_union(op_span, n.operand_span);
  n.op = op;
  n.operand = Box<ParsedExpr>(std::move(operand));
  ParsedExpr e;
  e.node = std::move(n);
  return e;
}

// The first operator in the text ends up outermost.
ParsedExpr fold_prefix_operators(std::vector<TokenSpan> nots, ParsedExpr operand) {
  for (auto it = nots.rbegin(); it != nots.rend(); ++it) {
    operand = make_prefix(PrefixOperator::Not, *it, std::move(operand));
  }
  return operand;
}

}  // namespace

// --------------------------------------------------------------- statements

std::optional<std::vector<ParsedStatement>> CompliantGrammar::statement_list() {
  auto stmts = sep_list<ParsedStatement>(
      [this] { return label(GrammarRule::Statement, [this] { return statement(); }); },
      [this] { return punct(PunctKind::SemiColon); }, 0, false, false);
  // The optional trailing ";".
  opt([this] { return punct(PunctKind::SemiColon); });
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
  if (identifier_keyword("ANALYZE")) return ParsedStatement{StmtAnalyze{}, from(st)};
  pos_ = st;
  return std::nullopt;
}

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
  TokenSpan name_span = from(name_start);
  auto arg = opt([this] {
    return label(GrammarRule::PragmaArg, [this]() -> std::optional<PragmaArgument> {
      uint32_t s = pos_;
      if (punct(PunctKind::Equal)) {
        if (auto v = pragma_value()) return v;
      }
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
  uint32_t st = pos_;
  if (auto r = label(GrammarRule::RegularQuery, [this] { return regular_query(); })) {
    return ParsedQuery{std::move(*r), from(st)};
  }
  pos_ = st;
  if (auto c = label(GrammarRule::StandaloneCall, [this]() -> std::optional<ParsedStandaloneCall> {
        if (!kw(Keyword::Call)) return std::nullopt;
        return standalone_call_body();
      })) {
    c->span = from(st);
    return ParsedQuery{std::move(*c), from(st)};
  }
  pos_ = st;
  return std::nullopt;
}

std::optional<ParsedRegularQuery> CompliantGrammar::regular_query() {
  uint32_t st = pos_;
  auto first = label(GrammarRule::SingleQuery, [this] { return single_query(); });
  if (!first) return std::nullopt;
  auto unions = repeat<ParsedUnionPart>([this] {
    return label(GrammarRule::Union, [this]() -> std::optional<ParsedUnionPart> {
      uint32_t s = pos_;
      bool all = false;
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
std::vector<ParsedReadingClause> CompliantGrammar::reading_clauses() {
  const uint32_t st = pos_;
  ReadingRun& run = reading_run_;
  if (run.known && run.kept && run.start == st) {
    run.kept = false;
    pos_ = run.end;
    if (quiet_) {
      if (run.quiet.set) note(run.quiet.pos);
    } else if (run.failure) {
      record(LocatedError(*run.failure));
    }
    return std::move(run.clauses);
  }
  auto read = [this] { return repeat<ParsedReadingClause>([this] { return reading_clause(); }); };
  std::vector<ParsedReadingClause> out;
  std::optional<LocatedError> failure;
  QuietFailure quiet;
  if (quiet_) {
    out = run_quiet(read, quiet);
    if (quiet.set) note(quiet.pos);
  } else {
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
  run.clauses.clear();
  run.failure = std::move(failure);
  run.quiet = quiet;
  return out;
}

void CompliantGrammar::keep_reading_clauses(uint32_t start, std::vector<ParsedReadingClause>&& clauses) {
  ReadingRun& run = reading_run_;
  if (!run.known || run.start != start) return;
  run.clauses = std::move(clauses);
  run.kept = true;
}

std::optional<ParsedMultiPartQuery> CompliantGrammar::multi_part_query() {
  auto parts = repeat<ParsedQueryPart>([this]() -> std::optional<ParsedQueryPart> {
    ParsedQueryPart part;
    const uint32_t st = pos_;
    part.reading = reading_clauses();
    part.updating = repeat<ParsedUpdatingClause>([this] { return updating_clause(); });
    auto w = label(GrammarRule::With, [this] { return with_clause(); });
    if (!w) {
      // The final part is read from here next.
      keep_reading_clauses(st, std::move(part.reading));
      return std::nullopt;
    }
    part.with = std::move(*w);
    return part;
  });
  if (parts.empty()) return std::nullopt;
  auto fin = label(GrammarRule::SinglePartQuery, [this] { return single_part_query(); });
  if (!fin) return std::nullopt;
  return ParsedMultiPartQuery{std::move(parts), std::move(*fin)};
}

std::optional<ParsedSinglePartQuery> CompliantGrammar::single_part_query() {
  uint32_t st = pos_;
  {
    ParsedSinglePartQuery q;
    q.reading = reading_clauses();
    q.updating = repeat<ParsedUpdatingClause>([this] { return updating_clause(); });
    if (!q.updating.empty()) {
      uint32_t rs = pos_;
      q.return_body = opt([this] { return return_part(); });
      if (q.return_body) q.return_span = from(rs);
      return q;
    }
    keep_reading_clauses(st, std::move(q.reading));
  }
  pos_ = st;
  ParsedSinglePartQuery q;
  q.reading = reading_clauses();
  uint32_t rs = pos_;
  q.return_body = return_part();
  if (!q.return_body) {
    pos_ = st;
    return std::nullopt;
  }
  q.return_span = from(rs);
  return q;
}

std::optional<ParsedProjection> CompliantGrammar::return_part() {
  return label(GrammarRule::Return, [this]() -> std::optional<ParsedProjection> {
    if (!kw(Keyword::Return)) return std::nullopt;
    return projection_body();
  });
}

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
  return opt([this] {
    return label(GrammarRule::Where, [this]() -> std::optional<ParsedExpr> {
      if (!kw(Keyword::Where)) return std::nullopt;
      return expression();
    });
  });
}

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
  auto g = open(PunctKind::LParen);
  if (!g) return std::nullopt;
  if (allow_distinct) {
    *distinct = opt([this] { return kw(Keyword::Distinct); });
  }
  auto args = comma_list<ParsedExpr>([this] { return expression(); }, 0);
  if (!args || !close(PunctKind::RParen, *g)) return std::nullopt;
  return args;
}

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
    return std::nullopt;
  });
}

std::optional<ParsedSet> CompliantGrammar::set_clause() {
  uint32_t st = pos_;
  if (!kw(Keyword::Set)) return std::nullopt;
  auto items = comma_list<ParsedSetItem>([this] { return set_item(); }, 1);
  if (!items) return std::nullopt;
  return ParsedSet{std::move(*items), from(st)};
}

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
          auto part = label(GrammarRule::PatternPart, [this] { return pattern_part(); });
          if (!part) return std::nullopt;
          ParsedMerge m;
          m.part = std::move(*part);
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
    return std::nullopt;
  });
}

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
  if (dir) {
    it.direction = (*dir == Keyword::Asc || *dir == Keyword::Ascending) ? SortDirection::Ascending
                                                                         : SortDirection::Descending;
  }
  return it;
}

// -------------------------------------------------------------- expressions

std::optional<ParsedExpr> CompliantGrammar::expression() {
  return with_stack_guard([this] { return or_expr(); });
}

namespace {
struct InfixOp {
  Keyword kw;
  Space space;
  InfixOperator op;
};
}  // namespace

std::optional<ParsedExpr> CompliantGrammar::or_expr() {
  auto l = xor_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    if (!kw(Keyword::Or, Space::Both)) {
      pos_ = st;
      break;
    }
    TokenSpan op = from(st);
    auto r = xor_expr();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), InfixOperator::Or, op, std::move(*r));
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::xor_expr() {
  auto l = and_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    if (!kw(Keyword::Xor, Space::Both)) {
      pos_ = st;
      break;
    }
    TokenSpan op = from(st);
    auto r = and_expr();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), InfixOperator::Xor, op, std::move(*r));
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::and_expr() {
  auto l = not_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    if (!kw(Keyword::And, Space::Both)) {
      pos_ = st;
      break;
    }
    TokenSpan op = from(st);
    auto r = not_expr();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), InfixOperator::And, op, std::move(*r));
  }
  return l;
}

// NOT* comparison, folded so that the first NOT is outermost.
std::optional<ParsedExpr> CompliantGrammar::not_expr() {
  std::vector<TokenSpan> nots;
  for (;;) {
    uint32_t st = pos_;
    if (!kw(Keyword::Not)) {
      pos_ = st;
      break;
    }
    nots.push_back(from(st));
  }
  auto operand = comparison_expr();
  if (!operand) return std::nullopt;
  return fold_prefix_operators(std::move(nots), std::move(*operand));
}

std::optional<ParsedExpr> CompliantGrammar::comparison_expr() {
  static constexpr std::pair<PunctKind, InfixOperator> kOps[] = {
      {PunctKind::LessThanGreaterThan, InfixOperator::NotEqual},
      {PunctKind::LessThanEqual, InfixOperator::LessEqual},
      {PunctKind::LessThan, InfixOperator::Less},
      {PunctKind::GreaterThanEqual, InfixOperator::GreaterEqual},
      {PunctKind::GreaterThan, InfixOperator::Greater},
      {PunctKind::Equal, InfixOperator::Equal},
  };
  auto l = predicate_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    std::optional<InfixOperator> op;
    for (const auto& [p, code] : kOps) {
      if (punct(p)) {
        op = code;
        break;
      }
      pos_ = st;
    }
    if (!op) break;
    TokenSpan op_span = from(st);
    auto r = predicate_expr();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), *op, op_span, std::move(*r));
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::predicate_expr() {
  auto l = additive_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    // String operators with their operand.
    std::optional<InfixOperator> op;
    TokenSpan op_span;
    std::optional<ParsedExpr> r;
    if (kw(Keyword::Starts, Space::Both) && kw(Keyword::With)) {
      op = InfixOperator::StartsWith;
    } else {
      pos_ = st;
      if (kw(Keyword::Ends, Space::Both) && kw(Keyword::With)) {
        op = InfixOperator::EndsWith;
      } else {
        pos_ = st;
        if (kw(Keyword::Contains, Space::Before)) op = InfixOperator::Contains;
      }
    }
    if (op) {
      op_span = from(st);
      r = additive_expr();
      if (!r) op.reset();
    }
    if (!op) {
      pos_ = st;
      if (kw(Keyword::In)) {
        op_span = from(st);
        r = additive_expr();
        if (r) op = InfixOperator::In;
      }
    }
    if (op) {
      l = fold_infix_operation(std::move(*l), *op, op_span, std::move(*r));
      continue;
    }
    pos_ = st;
    bool negated = false;
    bool ok = kw(Keyword::Is, Space::Both) && kw(Keyword::Null);
    if (!ok) {
      pos_ = st;
      ok = kw(Keyword::Is, Space::Both) && kw(Keyword::Not, Space::After) && kw(Keyword::Null);
      negated = true;
    }
    if (!ok) {
      pos_ = st;
      break;
    }
    ParsedNullTest nt;
    nt.test_span = from(st);
    nt.operand_span = expr_span(*l);
    nt.span = span_union(nt.operand_span, nt.test_span);
    nt.negated = negated;
    nt.operand = Box<ParsedExpr>(std::move(*l));
    ParsedExpr e;
    e.node = std::move(nt);
    l = std::move(e);
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::additive_expr() {
  auto l = multiplicative_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    std::optional<InfixOperator> op;
    if (punct(PunctKind::Plus)) {
      op = InfixOperator::Add;
    } else {
      pos_ = st;
      if (punct(PunctKind::Minus)) op = InfixOperator::Subtract;
    }
    if (!op) {
      pos_ = st;
      break;
    }
    TokenSpan op_span = from(st);
    auto r = multiplicative_expr();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), *op, op_span, std::move(*r));
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::multiplicative_expr() {
  static constexpr std::pair<PunctKind, InfixOperator> kOps[] = {
      {PunctKind::Asterisk, InfixOperator::Multiply},
      {PunctKind::Slash, InfixOperator::Divide},
      {PunctKind::Percent, InfixOperator::Modulo},
  };
  auto l = power_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    std::optional<InfixOperator> op;
    for (const auto& [p, code] : kOps) {
      if (punct(p)) {
        op = code;
        break;
      }
      pos_ = st;
    }
    if (!op) break;
    TokenSpan op_span = from(st);
    auto r = power_expr();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), *op, op_span, std::move(*r));
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::power_expr() {
  auto l = sign_expr();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    if (!punct(PunctKind::Caret)) {
      pos_ = st;
      break;
    }
    TokenSpan op_span = from(st);
    auto r = sign_expr();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), InfixOperator::Power, op_span, std::move(*r));
  }
  return l;
}

// At most one sign: "- -2" fails at the second sign.
std::optional<ParsedExpr> CompliantGrammar::sign_expr() {
  uint32_t st = pos_;
  std::optional<PrefixOperator> sign;
  if (punct(PunctKind::Plus)) {
    sign = PrefixOperator::Plus;
  } else {
    pos_ = st;
    if (punct(PunctKind::Minus)) sign = PrefixOperator::Minus;
    else pos_ = st;
  }
  TokenSpan sign_span = from(st);
  // "-" then the magnitude of the smallest integer is that integer: the
  // magnitude alone does not fit, so the pair is one literal.
  if (sign == PrefixOperator::Minus) {
    const Token* t = peek();
    if (t && t->form == TokenForm::Literal && t->literal_kind == LiteralKind::Integer && t->integer < 0) {
      ++pos_;
      ParsedExpr e;
      e.node = ParsedAtomExpr{Box<ParsedAtom>(ParsedAtom{AtomLiteral{t->literal()}, from(st)})};
      return e;
    }
  }
  auto operand = label_expr();
  if (!operand) return std::nullopt;
  if (!sign) return operand;
  return make_prefix(*sign, sign_span, std::move(*operand));
}

std::optional<ParsedExpr> CompliantGrammar::label_expr() {
  auto operand = suffix_expr();
  if (!operand) return std::nullopt;
  uint32_t ls = pos_;
  auto labels = opt([this] { return node_labels(); });
  if (!labels) return operand;
  ParsedLabelTest lt;
  lt.labels_span = from(ls);
  lt.operand_span = expr_span(*operand);
  lt.span = span_union(lt.operand_span, lt.labels_span);
  lt.labels = std::move(*labels);
  lt.operand = Box<ParsedExpr>(std::move(*operand));
  ParsedExpr e;
  e.node = std::move(lt);
  return e;
}

std::optional<ParsedExpr> CompliantGrammar::suffix_expr() {
  auto a = atom();
  if (!a) return std::nullopt;
  ParsedExpr base = make_atom_expr(std::move(*a));
  for (;;) {
    uint32_t st = pos_;
    // Bracket suffix: index or slice.
    if (auto g = open(PunctKind::LBracket)) {
      uint32_t inner = pos_;
      std::optional<ParsedExpr> node;
      auto finish_slice = [&](std::optional<ParsedExpr> lower, TokenSpan lower_span) -> bool {
        uint32_t us = pos_;
        auto upper = opt([this] { return expression(); });
        TokenSpan upper_span = from(us);
        if (!close(PunctKind::RBracket, *g)) return false;
        ParsedSliceExpr s;
        if (lower) {
          s.lower = Box<ParsedExpr>(std::move(*lower));
          s.lower_span = lower_span;
        }
        if (upper) {
          s.upper_span = expr_span(*upper);
          s.upper = Box<ParsedExpr>(std::move(*upper));
        }
        (void)upper_span;
        s.suffix_span = from(st);
        s.base_span = expr_span(base);
        s.span = span_union(s.base_span, s.suffix_span);
        s.base = Box<ParsedExpr>(std::move(base));
        node = ParsedExpr{std::move(s)};
        return true;
      };
      bool done = false;
      // (a) Expression ".." Expression?
      if (auto lower = expression()) {
        TokenSpan lower_span = expr_span(*lower);
        uint32_t after_lower = pos_;
        if (range_dots()) {
          done = finish_slice(std::move(lower), lower_span);
          if (!done) {
            pos_ = st;
            break;
          }
        } else {
          // (b) Expression alone
          pos_ = after_lower;
          if (!close(PunctKind::RBracket, *g)) {
            pos_ = st;
            break;
          }
          ParsedIndexExpr ix;
          ix.suffix_span = from(st);
          ix.base_span = expr_span(base);
          ix.span = span_union(ix.base_span, ix.suffix_span);
          ix.index = Box<ParsedExpr>(std::move(*lower));
          ix.base = Box<ParsedExpr>(std::move(base));
          node = ParsedExpr{std::move(ix)};
          done = true;
        }
      } else {
        // (c) ".." Expression?
        pos_ = inner;
        if (range_dots()) done = finish_slice(std::nullopt, TokenSpan{});
        if (!done) {
          pos_ = st;
          break;
        }
      }
      base = std::move(*node);
      continue;
    }
    pos_ = st;
    // Dot suffix: "." key (whitespace allowed around the dot).
    if (punct(PunctKind::Dot)) {
      if (auto key = name()) {
        ParsedPropertyLookup pl;
        pl.suffix_span = from(st);
        pl.base_span = expr_span(base);
        pl.span = span_union(pl.base_span, pl.suffix_span);
        pl.key = std::move(*key);
        pl.base = Box<ParsedExpr>(std::move(base));
        base = ParsedExpr{std::move(pl)};
        continue;
      }
    }
    pos_ = st;
    break;
  }
  return base;
}

// -------------------------------------------------------------------- atoms

std::optional<ParsedAtom> CompliantGrammar::atom() {
  return with_stack_guard([this] { return atom_choice(); });
}

std::optional<ParsedAtom> CompliantGrammar::atom_choice() {
  uint32_t st = pos_;
  auto done = [&](auto&& value) -> std::optional<ParsedAtom> {
    return ParsedAtom{std::forward<decltype(value)>(value), from(st)};
  };
  // A negative integer token is only read together with its sign (sign_expr).
  if (const Token* t = peek();
      t && t->form == TokenForm::Literal && t->literal_kind == LiteralKind::Integer && t->integer < 0)
    return std::nullopt;
  if (auto v = label(GrammarRule::AcyclicLiteral, [this] { return literal_value(); })) {
    return done(AtomLiteral{std::move(*v)});
  }
  pos_ = st;
  // Trying a comprehension as a list literal first would parse its contents
  // twice, and nested comprehensions would take exponential time.
  if (!bracket_holds_bar_or_where(st)) {
    if (auto v = once(1, [this] { return label(GrammarRule::ListLiteral, [this] { return list_literal(); }); })) {
      return done(AtomListLiteral{std::move(*v)});
    }
  }
  pos_ = st;
  if (auto v = once(2, [this] { return label(GrammarRule::MapLiteral, [this] { return map_literal(); }); })) {
    return done(AtomMapLiteral{std::move(*v)});
  }
  pos_ = st;
  if (auto v = replace_kind(TokenKind::of(TokenKindTag::Parameter), [this] { return parameter(); })) {
    return done(AtomParameter{std::move(*v)});
  }
  pos_ = st;
  if (auto v = once(3, [this] { return label(GrammarRule::CaseExpression, [this] { return case_expression(); }); })) {
    return done(std::move(*v));
  }
  pos_ = st;
  if (label(GrammarRule::CountStar, [this]() -> bool {
        if (!kw(Keyword::Count)) return false;
        auto g = open(PunctKind::LParen);
        return g && punct(PunctKind::Asterisk) && close(PunctKind::RParen, *g);
      })) {
    return done(AtomCountStar{});
  }
  pos_ = st;
  if (auto v = once(4, [this] { return label(GrammarRule::ListComprehension, [this] { return list_comprehension(); }); })) {
    return done(std::move(*v));
  }
  pos_ = st;
  if (auto v = once(5, [this] { return label(GrammarRule::PatternComprehension, [this] { return pattern_comprehension(); }); })) {
    return done(std::move(*v));
  }
  pos_ = st;
  if (auto v = once(6, [this] { return label(GrammarRule::Quantifier, [this] { return quantifier(); }); })) {
    return done(std::move(*v));
  }
  pos_ = st;
  if (auto v = once(7, [this] { return label(GrammarRule::RelationshipsPattern, [this] { return relationships_pattern(); }); })) {
    return done(AtomPatternPredicate{std::move(*v)});
  }
  pos_ = st;
  if (auto v = once(8, [this]() -> std::optional<AtomParenthesized> {
        auto g = open(PunctKind::LParen);
        if (!g) return std::nullopt;
        auto e = expression();
        if (!e || !close(PunctKind::RParen, *g)) return std::nullopt;
        TokenSpan inner = expr_span(*e);
        return AtomParenthesized{Box<ParsedExpr>(std::move(*e)), inner};
      })) {
    return done(std::move(*v));
  }
  pos_ = st;
  if (auto v = once(9, [this] { return label(GrammarRule::FunctionInvocation, [this] { return function_invocation(); }); })) {
    return done(std::move(*v));
  }
  pos_ = st;
  if (auto v = once(10, [this] { return label(GrammarRule::ExistentialSubquery, [this] { return existential_subquery(); }); })) {
    return done(std::move(*v));
  }
  pos_ = st;
  if (auto v = label(GrammarRule::Variable, [this] { return name(); })) {
    return done(AtomVariable{std::move(*v)});
  }
  pos_ = st;
  return std::nullopt;
}

bool CompliantGrammar::bracket_holds_bar_or_where(uint32_t p) {
  if (p >= n_ || !toks_[p].is_punct(PunctKind::LBracket) || toks_[p].group_role != GroupRole::Start) return false;
  if (!groups_scanned_) {
    groups_scanned_ = true;
    std::vector<uint32_t> open_groups;
    for (const Token& t : toks_) {
      if (t.form == TokenForm::Punct && t.group_role == GroupRole::Start) {
        open_groups.push_back(t.group);
      } else if (t.form == TokenForm::Punct && t.group_role == GroupRole::End) {
        if (!open_groups.empty()) open_groups.pop_back();
      } else if (!open_groups.empty() && (t.is_punct(PunctKind::Bar) || t.is_keyword(Keyword::Where))) {
        bar_or_where_groups_.push_back(open_groups.back());
      }
    }
    std::sort(bar_or_where_groups_.begin(), bar_or_where_groups_.end());
  }
  return std::binary_search(bar_or_where_groups_.begin(), bar_or_where_groups_.end(), toks_[p].group);
}

// "$" (no space after) then a name, or a decimal integer printed in decimal.
std::optional<std::string> CompliantGrammar::parameter() {
  if (!dollar_no_space_after()) return std::nullopt;
  const Token* t = peek();
  if (t && (t->form == TokenForm::Identifier || t->form == TokenForm::Keyword)) {
    ++pos_;
    return t->text;
  }
  if (t && t->form == TokenForm::Literal && t->literal_kind == LiteralKind::Integer &&
      t->radix == Radix::Dec) {
    ++pos_;
    return std::to_string(t->integer);
  }
  fail_token(pos_);
  return std::nullopt;
}

// An element (or map value) of a list or map literal: a constant one is
// read directly (compliant_constants.cpp), any other through the operator
// levels.
std::optional<ParsedExpr> CompliantGrammar::literal_element(PunctKind close) {
  if (auto v = constant_element(close)) return v;
  return expression();
}

std::optional<std::vector<ParsedExpr>> CompliantGrammar::list_literal() {
  auto g = open(PunctKind::LBracket);
  if (!g) return std::nullopt;
  auto items = comma_list<ParsedExpr>([this] { return literal_element(PunctKind::RBracket); }, 0);
  if (!items || !close(PunctKind::RBracket, *g)) return std::nullopt;
  return items;
}

std::optional<std::vector<ParsedMapEntry>> CompliantGrammar::map_literal() {
  auto g = open(PunctKind::LCurly);
  if (!g) return std::nullopt;
  auto entries = comma_list<ParsedMapEntry>(
      [this]() -> std::optional<ParsedMapEntry> {
        auto key = name();
        if (!key || !punct(PunctKind::Colon)) return std::nullopt;
        auto v = literal_element(PunctKind::RCurly);
        if (!v) return std::nullopt;
        return ParsedMapEntry{std::move(*key), std::move(*v)};
      },
      0);
  if (!entries || !close(PunctKind::RCurly, *g)) return std::nullopt;
  return entries;
}

std::optional<ParsedCaseExpression> CompliantGrammar::case_expression() {
  if (!kw(Keyword::Case)) return std::nullopt;
  ParsedCaseExpression c;
  uint32_t st = pos_;
  CaseTail tail = case_tail(c);
  if (tail == CaseTail::NoArm) {
    pos_ = st;
    auto subject = expression();
    if (!subject) return std::nullopt;
    tail = case_tail(c);
    c.subject = std::move(*subject);
  }
  if (tail != CaseTail::Read) return std::nullopt;
  return c;
}

std::optional<ParsedCaseAlternative> CompliantGrammar::case_alternative() {
  return label(GrammarRule::CaseAlternative, [this]() -> std::optional<ParsedCaseAlternative> {
    if (!kw(Keyword::When)) return std::nullopt;
    auto w = expression();
    if (!w || !kw(Keyword::Then)) return std::nullopt;
    auto t = expression();
    if (!t) return std::nullopt;
    return ParsedCaseAlternative{std::move(*w), std::move(*t)};
  });
}

// The arms of a CASE, then the optional ELSE and END. A nested CASE that
// fails is read again as a variable named CASE followed by more arms, so
// every enclosing CASE reads the arms after it again: nested CASEs would take
// quadratic time. Where the rest of a CASE fails from an arm after the first,
// that failure is kept by the arm's position, and a CASE that reaches the
// position fails at once, recording what reading on would have recorded.
CompliantGrammar::CaseTail CompliantGrammar::case_tail(ParsedCaseExpression& c) {
  // The failures recorded while reading each arm after the first, and what
  // follows the last one (ELSE, END), apart: the failure kept for an arm is
  // the merge of its own and those after it.
  struct Step {
    uint32_t at;
    std::optional<LocatedError> failure;
  };
  std::vector<Step> steps;
  std::optional<LocatedError> head;
  auto start_step = [&](uint32_t at) {
    if (steps.empty()) {
      head = std::move(best_);
    } else {
      steps.back().failure = std::move(best_);
    }
    best_.reset();
    steps.push_back(Step{at, std::nullopt});
  };
  // best_ = a, then b recorded after it.
  auto merged = [this](std::optional<LocatedError> a, const std::optional<LocatedError>& b) {
    std::swap(a, best_);
    if (b) record(LocatedError(*b));
    std::swap(a, best_);
    return a;
  };
  bool read = false;
  bool replayed = false;
  for (;;) {
    const uint32_t at = pos_;
    if (!c.alternatives.empty()) {
      start_step(at);
      if (auto it = failed_case_tails_.find(at); it != failed_case_tails_.end()) {
        pos_ = it->second.end;
        best_ = it->second.failure;
        // A quiet run kept no failure for the tail; it lies at `at` or past it.
        if (quiet_) note(at);
        replayed = true;
        break;
      }
    }
    auto alt = case_alternative();
    if (!alt) {
      pos_ = at;
      break;
    }
    c.alternatives.push_back(std::move(*alt));
  }
  if (c.alternatives.empty()) return CaseTail::NoArm;
  if (!replayed) {
    c.else_expr = opt([this]() -> std::optional<ParsedExpr> {
      if (!kw(Keyword::Else)) return std::nullopt;
      return expression();
    });
    read = kw(Keyword::End);
  }
  std::optional<LocatedError> rest;
  if (!steps.empty()) {
    steps.back().failure = std::move(best_);
    best_.reset();
    for (size_t i = steps.size(); i-- > 0;) {
      rest = merged(std::move(steps[i].failure), rest);
      if (!read && !(replayed && i + 1 == steps.size()))
        failed_case_tails_.insert_or_assign(steps[i].at, FailedTail{pos_, rest});
    }
    best_ = std::move(head);
  }
  if (rest) record(std::move(*rest));
  return read ? CaseTail::Read : CaseTail::Failed;
}

std::optional<ParsedFilterExpression> CompliantGrammar::filter_expression() {
  struct IdIn {
    SpannedName var;
    ParsedExpr list;
  };
  auto idin = label(GrammarRule::IdInColl, [this]() -> std::optional<IdIn> {
    auto v = name();
    if (!v || !kw(Keyword::In, Space::Both)) return std::nullopt;
    auto e = expression();
    if (!e) return std::nullopt;
    return IdIn{std::move(*v), std::move(*e)};
  });
  if (!idin) return std::nullopt;
  ParsedFilterExpression f;
  f.variable = std::move(idin->var);
  f.list = Box<ParsedExpr>(std::move(idin->list));
  if (auto w = where_part()) f.condition = Box<ParsedExpr>(std::move(*w));
  return f;
}

std::optional<ParsedListComprehension> CompliantGrammar::list_comprehension() {
  auto g = open(PunctKind::LBracket);
  if (!g) return std::nullopt;
  auto f = label(GrammarRule::FilterExpression, [this] { return filter_expression(); });
  if (!f) return std::nullopt;
  ParsedListComprehension lc;
  lc.filter = std::move(*f);
  auto proj = opt([this]() -> std::optional<ParsedExpr> {
    if (!punct(PunctKind::Bar)) return std::nullopt;
    return expression();
  });
  if (proj) lc.projection = Box<ParsedExpr>(std::move(*proj));
  if (!close(PunctKind::RBracket, *g)) return std::nullopt;
  return lc;
}

std::optional<ParsedPatternComprehension> CompliantGrammar::pattern_comprehension() {
  auto g = open(PunctKind::LBracket);
  if (!g) return std::nullopt;
  ParsedPatternComprehension pc;
  pc.path_variable = opt([this]() -> std::optional<SpannedName> {
    auto n = name();
    if (!n || !punct(PunctKind::Equal)) return std::nullopt;
    return n;
  });
  auto rp = label(GrammarRule::RelationshipsPattern, [this] { return relationships_pattern(); });
  if (!rp) return std::nullopt;
  pc.pattern = std::move(*rp);
  if (auto w = where_part()) pc.where = Box<ParsedExpr>(std::move(*w));
  if (!punct(PunctKind::Bar)) return std::nullopt;
  auto proj = expression();
  if (!proj) return std::nullopt;
  pc.projection = Box<ParsedExpr>(std::move(*proj));
  if (!close(PunctKind::RBracket, *g)) return std::nullopt;
  return pc;
}

std::optional<ParsedQuantifier> CompliantGrammar::quantifier() {
  auto k = kw_of({Keyword::All, Keyword::Any, Keyword::None, Keyword::Single});
  if (!k) return std::nullopt;
  ParsedQuantifier q;
  q.kind = *k == Keyword::All    ? QuantifierKind::All
           : *k == Keyword::Any  ? QuantifierKind::Any
           : *k == Keyword::None ? QuantifierKind::None
                                 : QuantifierKind::Single;
  auto g = open(PunctKind::LParen);
  if (!g) return std::nullopt;
  auto f = label(GrammarRule::FilterExpression, [this] { return filter_expression(); });
  if (!f || !close(PunctKind::RParen, *g)) return std::nullopt;
  q.filter = std::move(*f);
  return q;
}

std::optional<ParsedFunctionInvocation> CompliantGrammar::function_invocation() {
  auto n = dotted_name();
  if (!n) return std::nullopt;
  ParsedFunctionInvocation f;
  f.name = std::move(*n);
  auto args = argument_list(true, &f.distinct);
  if (!args) return std::nullopt;
  f.arguments = std::move(*args);
  return f;
}

std::optional<ParsedExistentialSubquery> CompliantGrammar::existential_subquery() {
  uint32_t st = pos_;
  if (!kw(Keyword::Exists)) return std::nullopt;
  auto g = open(PunctKind::LCurly);
  if (!g) return std::nullopt;
  uint32_t inner = pos_;
  ParsedExistentialSubquery ex;
  bool ok = false;
  if (auto q = label(GrammarRule::RegularQuery, [this] { return regular_query(); })) {
    if (close(PunctKind::RCurly, *g)) {
      ex.value = ParsedExistsQuery{Box<ParsedRegularQuery>(std::move(*q))};
      ok = true;
    }
  }
  if (!ok) {
    pos_ = inner;
    auto p = label(GrammarRule::Pattern, [this] { return pattern(); });
    if (!p) return std::nullopt;
    ParsedExistsPattern ep;
    ep.pattern = std::move(*p);
    if (auto w = where_part()) ep.where = Box<ParsedExpr>(std::move(*w));
    if (!close(PunctKind::RCurly, *g)) return std::nullopt;
    ex.value = std::move(ep);
  }
  ex.span = from(st);
  return ex;
}

std::optional<ParsedPropertyExpression> CompliantGrammar::property_expression() {
  uint32_t st = pos_;
  auto a = atom();
  if (!a) return std::nullopt;
  auto keys = repeat<SpannedName>([this]() -> std::optional<SpannedName> {
    if (!punct(PunctKind::Dot)) return std::nullopt;
    return name();
  });
  if (keys.empty()) return std::nullopt;
  return ParsedPropertyExpression{std::move(*a), std::move(keys), from(st)};
}

// ----------------------------------------------------------------- patterns

std::optional<std::vector<ParsedPathPattern>> CompliantGrammar::pattern() {
  return comma_list<ParsedPathPattern>(
      [this] { return label(GrammarRule::PatternPart, [this] { return pattern_part(); }); }, 1);
}

std::optional<ParsedPathPattern> CompliantGrammar::pattern_part() {
  uint32_t st = pos_;
  ParsedPathPattern p;
  p.path_variable = opt([this]() -> std::optional<SpannedName> {
    auto n = name();
    if (!n || !punct(PunctKind::Equal)) return std::nullopt;
    return n;
  });
  auto el = label(GrammarRule::PatternElement, [this] { return pattern_element(); });
  if (!el) return std::nullopt;
  p.element = std::move(*el);
  p.span = from(st);
  return p;
}

std::optional<ParsedPatternElement> CompliantGrammar::pattern_element() {
  return with_stack_guard([this] { return pattern_element_unguarded(); });
}

std::optional<ParsedPatternElement> CompliantGrammar::pattern_element_unguarded() {
  uint32_t st = pos_;
  if (auto g = open(PunctKind::LParen)) {
    if (auto inner = pattern_element()) {
      if (close(PunctKind::RParen, *g)) {
        return ParsedPatternElement{Box<ParsedPatternElement>(std::move(*inner)), from(st)};
      }
    }
  }
  pos_ = st;
  auto first = label(GrammarRule::NodePattern, [this] { return node_pattern(); });
  if (!first) {
    pos_ = st;
    return std::nullopt;
  }
  ParsedPatternChain chain;
  chain.first = std::move(*first);
  chain.links = repeat<ParsedPatternLink>(
      [this] { return label(GrammarRule::PatternElementChain, [this] { return pattern_chain(); }); });
  return ParsedPatternElement{std::move(chain), from(st)};
}

std::optional<ParsedPatternLink> CompliantGrammar::pattern_chain() {
  auto rel = label(GrammarRule::RelationshipPattern, [this] { return relationship_pattern(); });
  if (!rel) return std::nullopt;
  auto node = label(GrammarRule::NodePattern, [this] { return node_pattern(); });
  if (!node) return std::nullopt;
  return ParsedPatternLink{std::move(*rel), std::move(*node)};
}

std::optional<ParsedRelationshipsPattern> CompliantGrammar::relationships_pattern() {
  uint32_t st = pos_;
  auto first = label(GrammarRule::NodePattern, [this] { return node_pattern(); });
  if (!first) return std::nullopt;
  auto links = repeat<ParsedPatternLink>(
      [this] { return label(GrammarRule::PatternElementChain, [this] { return pattern_chain(); }); });
  if (links.empty()) return std::nullopt;
  ParsedRelationshipsPattern rp;
  rp.first = std::move(*first);
  rp.first_link = std::move(links.front());
  rp.links.reserve(links.size() - 1);
  for (std::size_t i = 1; i < links.size(); ++i) rp.links.push_back(std::move(links[i]));
  rp.span = from(st);
  return rp;
}

std::optional<ParsedNodePattern> CompliantGrammar::node_pattern() {
  uint32_t st = pos_;
  auto g = open(PunctKind::LParen);
  if (!g) return std::nullopt;
  ParsedNodePattern n;
  n.variable = opt([this] { return name(); });
  n.labels = opt([this] { return node_labels(); });
  n.properties = opt([this] { return label(GrammarRule::Properties, [this] { return properties(); }); });
  if (!close(PunctKind::RParen, *g)) return std::nullopt;
  n.span = from(st);
  return n;
}

std::optional<ParsedProperties> CompliantGrammar::properties() {
  uint32_t st = pos_;
  if (auto m = label(GrammarRule::MapLiteral, [this] { return map_literal(); })) {
    return ParsedProperties{ParsedPropertiesMap{std::move(*m), from(st)}, from(st)};
  }
  pos_ = st;
  if (auto p = replace_kind(TokenKind::of(TokenKindTag::Parameter), [this] { return parameter(); })) {
    return ParsedProperties{ParsedPropertiesParam{SpannedName{std::move(*p), from(st)}}, from(st)};
  }
  pos_ = st;
  return std::nullopt;
}

std::optional<ParsedRelationshipPattern> CompliantGrammar::relationship_pattern() {
  uint32_t st = pos_;
  auto detail = [this] {
    return opt([this] { return label(GrammarRule::RelationshipDetail, [this] { return relationship_detail(); }); });
  };
  struct Form {
    bool left, right;
    RelationshipDirection dir;
  };
  static constexpr Form kForms[] = {
      {true, true, RelationshipDirection::Both},
      {true, false, RelationshipDirection::Left},
      {false, true, RelationshipDirection::Right},
      {false, false, RelationshipDirection::Undirected},
  };
  for (const auto& f : kForms) {
    pos_ = st;
    if (f.left && !left_head()) continue;
    if (!dash()) continue;
    auto d = detail();
    if (!dash()) continue;
    if (f.right && !right_head()) continue;
    return ParsedRelationshipPattern{f.dir, std::move(d), from(st)};
  }
  pos_ = st;
  return std::nullopt;
}

std::optional<ParsedRelationshipDetail> CompliantGrammar::relationship_detail() {
  uint32_t st = pos_;
  auto g = open(PunctKind::LBracket);
  if (!g) return std::nullopt;
  ParsedRelationshipDetail d;
  d.variable = opt([this] { return name(); });
  d.types = opt([this] { return label(GrammarRule::RelationshipTypes, [this] { return relationship_types(); }); });
  d.range = opt([this] { return label(GrammarRule::RangeLiteral, [this] { return range_literal(); }); });
  d.properties = opt([this] { return label(GrammarRule::Properties, [this] { return properties(); }); });
  if (!close(PunctKind::RBracket, *g)) return std::nullopt;
  d.span = from(st);
  return d;
}

std::optional<std::vector<SpannedName>> CompliantGrammar::relationship_types() {
  if (!punct(PunctKind::Colon)) return std::nullopt;
  return sep_list<SpannedName>(
      [this] { return name(); },
      [this] {
        return punct_pred([](const Token& t) {
          return t.punct.kind == PunctKind::Bar || t.punct.kind == PunctKind::BarColon;
        });
      },
      1, false, false);
}

std::optional<ParsedRangeLiteral> CompliantGrammar::range_literal() {
  uint32_t st = pos_;
  if (!punct(PunctKind::Asterisk)) return std::nullopt;
  ParsedRangeLiteral r;
  uint32_t ls = pos_;
  if (auto lo = opt([this] { return integer_literal(); })) r.lower = ParsedRangeBound{*lo, from(ls)};
  uint32_t ds = pos_;
  if (range_dots()) {
    r.has_dots = true;
    uint32_t us = pos_;
    if (auto hi = opt([this] { return integer_literal(); })) r.upper = ParsedRangeBound{*hi, from(us)};
  } else {
    pos_ = ds;
  }
  r.span = from(st);
  return r;
}

}  // namespace dalq::grammar
