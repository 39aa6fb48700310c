// Clauses read as chains of links: the clause keyword, then each expected
// part with a label. What is missing, unreadable or left over at a link is
// reported against the item before it (the anchor).
#include "ql/parser/diagnostic/diagnostic_grammar.h"
#include "ql/parser/stack_guard.h"

namespace dalq::diagnostic {

namespace {

constexpr uint32_t kLabelVariableName = 55;

// link() treats a part whose errors include a Pseudo one as uncontained, even if the part did not
// flag itself.
bool has_pseudo(const SyntaxErrorList& l) {
  for (const auto& e : l)
    if (e.tag == SyntaxError::Tag::Pseudo) return true;
  return false;
}

}  // namespace

// Folds one link's outcome into the chain so far. An uncontained left side wins and the right is
// dropped. If one side is clean the other is returned whole, with its own anchor. If both have
// errors, the left ones come first, and the kind and anchor come from the right.
LinkOutcome DiagnosticGrammar::merge_clause_errors(LinkOutcome left, LinkOutcome right) {
  using K = LinkOutcome::Kind;
  if (left.kind == K::Uncontained) return left;
  if (left.kind == K::Clean) return right;
  if (right.kind == K::Clean) return left;
  for (auto& e : right.errors) left.errors.push_back(std::move(e));
  left.kind = right.kind;
  left.anchor = right.anchor;
  return left;
}

// Reads one link against the anchor left by `prev`. Without skip_except the part reads in place on
// this grammar; with it, the tokens before the stopping token are copied and read by a grammar of
// their own. Fill reports tokens the part leaves over, while Probe does not. Errors come back
// inside the LinkOutcome; nullopt means the chain itself cannot go on.
std::optional<LinkOutcome> DiagnosticGrammar::link(const LinkOutcome& prev, const LinkSpec& spec, PartFn part) {
  using K = LinkOutcome::Kind;
  const Anchor& a = prev.anchor;
  if (prev.kind == K::Uncontained) {
    // The chain cannot read on; a filling link still takes up the rest.
    if (spec.mode == LinkMode::Fill && !spec.skip_except) pos_ = n_;
    return LinkOutcome{K::Clean, {}, a};
  }
  const SyntaxKind ctx = a.context;
  // The old anchor is kept and the outcome is uncontained, so the links that follow add no errors
  // of their own.
  auto missing = [&] {
    return LinkOutcome{K::Uncontained, {SyntaxError::missing_after(a.label, spec.label, a.span, ctx)}, a};
  };
  auto absent = [&] { return spec.optional ? LinkOutcome{K::Clean, {}, a} : missing(); };
  // The part was read over `covered`; `r` is its outcome, `rest` what it left.
  auto read = [&](DiagnosticOutcome r, TokenSpan covered, std::optional<TokenSpan> rest, bool uncontained) {
    Anchor next{spec.label, covered, spec.anchor_context.value_or(ctx)};
    LinkOutcome o{K::Clean, std::move(r.errors), next};
    // Contained errors let the next link read on; uncontained ones silence it.
    if (r.has_errors()) o.kind = uncontained || has_pseudo(o.errors) ? K::Uncontained : K::Contained;
    // Leftover tokens are reported only when the part's own errors have not already ended the
    // chain. The new error follows them and makes the outcome uncontained.
    if (rest && o.kind != K::Uncontained) {
      SyntaxError u;
      u.tag = SyntaxError::Tag::UnexpectedAfter;
      u.label = next.label;
      u.span = *rest;
      u.span2 = next.span;
      u.context = ctx;
      o.errors.push_back(std::move(u));
      o.kind = K::Uncontained;
    }
    return o;
  };

  const uint32_t s = pos_;
  if (!spec.skip_except) {
    if (at_end()) return absent();
    // The flag is cleared before the part runs, so an older value cannot count, and again after it
    // is copied, so it does not leak into a later link.
    part_uncontained_ = false;
    Outcome r = part(*this);
    const bool part_unc = part_uncontained_;
    part_uncontained_ = false;
    if (spec.mode == LinkMode::Probe) {
      if (!r) {
        pos_ = s;
        return missing();
      }
      return read(std::move(*r), TokenSpan{s, pos_}, std::nullopt, part_unc);
    }
    if (!r) {
      // With no stopping token to resume at, an unreadable part takes everything up to n_ as one
      // error and ends the chain.
      pos_ = n_;
      return LinkOutcome{K::Uncontained,
                         {SyntaxError::expected(a.label, spec.label, ExpectedLabel::none(), a.span, TokenSpan{s, n_}, ctx)},
                         a};
    }
    // With s = 3, a part that stops at 5 and n_ = 8, covered is 3 to 5 and rest is 5 to 8. Both
    // must be taken before pos_ moves to n_.
    const TokenSpan covered{s, pos_};
    std::optional<TokenSpan> rest;
    if (pos_ < n_) rest = TokenSpan{pos_, n_};
    pos_ = n_;
    return read(std::move(*r), covered, rest, part_unc);
  }

  while (skip_unit_except(spec.skip_except)) {
  }
  const uint32_t e = pos_;
  if (e == s) return absent();
  if (!take_slice(s, e)) return std::nullopt;
  std::vector<Token> slice(toks_.begin() + s, toks_.begin() + e);
  DiagnosticGrammar g(slice);
  // The slice grammar shares this run's state, and the depth is raised around its read and lowered
  // again afterwards.
  g.run_ = run_;
  ++run_->depth;
  Outcome r = with_stack_guard([&] { return part(g); });
  --run_->depth;
  // Positions inside the slice start at 0, so errors are moved by s: token 2 of a slice cut at 4
  // becomes token 6.
  if (r) r->shift(s);
  if (spec.mode == LinkMode::Probe) {
    if (!r) {
      pos_ = s;
      return missing();
    }
    // A probe over a slice must use all of it; otherwise the link gives nullopt and the chain
    // falls to its fallback.
    if (!g.at_end()) {
      pos_ = s;
      return std::nullopt;
    }
    return read(std::move(*r), TokenSpan{s, e}, std::nullopt, g.part_uncontained_);
  }
  if (!r) {
    // Unreadable inside its own slice: the links after it read on.
    const TokenSpan span{s, e};
    // pos_ already stands at e, the stopping token, and the anchor moves to the unreadable span,
    // so a later missing part is reported after it.
    return LinkOutcome{K::Contained,
                       {SyntaxError::expected(a.label, spec.label, ExpectedLabel::none(), a.span, span, ctx)},
                       Anchor{spec.label, span, ctx}};
  }
  const uint32_t stop = s + g.pos();
  std::optional<TokenSpan> rest;
  if (stop < e) rest = TokenSpan{stop, e};
  return read(std::move(*r), TokenSpan{s, stop}, rest, g.part_uncontained_);
}

// Reads the keyword, which becomes the first anchor, then folds the links from left to right.
// nullopt means the keyword is absent, or a link gave up and first_link_fallback is false.
Outcome DiagnosticGrammar::chain(Keyword k, SyntaxKind ctx, std::initializer_list<std::pair<LinkSpec, PartFn>> links,
                                 bool first_link_fallback) {
  const uint32_t st = pos_;
  if (!kw(k)) return std::nullopt;
  LinkOutcome o{LinkOutcome::Kind::Clean, {}, Anchor{ExpectedLabel::keyword(k), TokenSpan{st, st + 1}, ctx}};
  bool ok = true;
  for (const auto& [spec, part] : links) {
    auto l = link(o, spec, part);
    if (!l) {
      ok = false;
      break;
    }
    o = merge_clause_errors(std::move(o), std::move(*l));
  }
  // pos_ was not moved to the end by a filling link if tokens remain here.
  if (ok && !at_end()) {
    // A probing link left tokens it did not take; what to report for them
    // is not settled.
    pos_ = st;
    return give_up();
  }
  if (ok) {
    if (o.kind == LinkOutcome::Kind::Clean) return DiagnosticOutcome::clean();
    DiagnosticOutcome out;
    out.state = DiagnosticOutcome::State::Errors;
    out.errors = std::move(o.errors);
    return out;
  }
  if (!first_link_fallback) {
    pos_ = st;
    return std::nullopt;
  }
  pos_ = st + 1;
  const uint32_t rest = pos_;
  pos_ = n_;
  // The fallback marks everything after the keyword as malformed, or the keyword itself when
  // nothing follows. For a keyword at 0, five tokens give the span 1 to 5 and one token gives 0 to
  // 1.
  TokenSpan span = rest < n_ ? TokenSpan{rest, n_} : TokenSpan{st, st + 1};
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), span, ctx));
}

Outcome DiagnosticGrammar::keyword_link(Keyword k) {
  if (!kw(k)) return std::nullopt;
  return DiagnosticOutcome::clean();
}

Outcome DiagnosticGrammar::identifier_part() {
  if (!identifier()) return std::nullopt;
  return DiagnosticOutcome::clean();
}

// The expression's slice ends at AS, AS is probed in place so that the rest stays for the
// variable, and the variable link fills to the end. For `UNWIND AS x` the missing expression is
// the only error: the AS link adds nothing and the last link just moves the cursor to n_.
Outcome DiagnosticGrammar::unwind_chain() {
  return chain(Keyword::Unwind, SyntaxKind::UnwindClause,
               {
                   {LinkSpec{ExpectedLabel::named(kLabelExpression), is_as, LinkMode::Fill, false, std::nullopt},
                    [](DiagnosticGrammar& g) { return g.diagnostic_operator(); }},
                   {LinkSpec{ExpectedLabel::keyword(Keyword::As), nullptr, LinkMode::Probe, false, std::nullopt},
                    [](DiagnosticGrammar& g) { return g.keyword_link(Keyword::As); }},
                   {LinkSpec{ExpectedLabel::named(kLabelVariableName), nullptr, LinkMode::Fill, false, std::nullopt},
                    [](DiagnosticGrammar& g) { return g.identifier_part(); }},
               },
               true);
}

// CALL, the procedure invocation (its slice ends before YIELD), then the
// optional YIELD with its items.
Outcome DiagnosticGrammar::call_chain() {
  const uint32_t st = pos_;
  if (!kw(Keyword::Call)) return std::nullopt;
  const SyntaxKind ctx = SyntaxKind::CallClause;
  const ExpectedLabel invocation = label_named("Procedure Call");
  const uint32_t s = pos_;
  while (skip_unit_except([](const Token& t) { return t.is_keyword(Keyword::Yield); })) {
  }
  const uint32_t e = pos_;
  if (e == s) {
    // The YIELD part after it is not read once the invocation is missing.
    pos_ = n_;
    return DiagnosticOutcome::of(
        SyntaxError::missing_after(ExpectedLabel::keyword(Keyword::Call), invocation, TokenSpan{st, st + 1}, ctx));
  }
  pos_ = s;
  // Only a valid invocation is read here; the diagnostics of procedure
  // names and argument lists are not built yet.
  if (!(label(GrammarRule::ExplicitProcedureInvocation, [this] { return explicit_invocation(); }) && pos_ == e))
    return give_up();
  const Anchor a{invocation, TokenSpan{s, e}, SyntaxKind::ExplicitProcedureInvocation};
  if (at_end()) return DiagnosticOutcome::clean();
  const uint32_t y = pos_;
  if (!kw(Keyword::Yield)) {
    pos_ = n_;
    return DiagnosticOutcome::of(
        SyntaxError::missing_after(a.label, ExpectedLabel::keyword(Keyword::Yield), a.span, a.context));
  }
  const ExpectedLabel yield_label = ExpectedLabel::keyword(Keyword::Yield);
  const ExpectedLabel items_label = label_named("YIELD Items");
  const TokenSpan yield_span{y, y + 1};
  if (at_end()) return DiagnosticOutcome::of(SyntaxError::missing_after(yield_label, items_label, yield_span, a.context));
  const uint32_t p = pos_;
  if (!label(GrammarRule::YieldItems, [this] { return yield_items_with_where(); })) {
    pos_ = n_;
    return DiagnosticOutcome::of(
        SyntaxError::expected(yield_label, items_label, ExpectedLabel::none(), yield_span, TokenSpan{p, n_}, a.context));
  }
  if (at_end()) return DiagnosticOutcome::clean();
  SyntaxError u;
  u.tag = SyntaxError::Tag::UnexpectedAfter;
  u.label = items_label;
  // With items read from 5 to 7 and nine tokens, span is 7 to 9 and span2 is 5 to 7, so both are
  // set before pos_ moves to the end.
  u.span = TokenSpan{pos_, n_};
  u.span2 = TokenSpan{p, pos_};
  u.context = a.context;
  pos_ = n_;
  return DiagnosticOutcome::of(std::move(u));
}

Outcome DiagnosticGrammar::delete_diagnostics() {
  const uint32_t st = pos_;
  {
    const uint32_t p = pos_;
    // DETACH is optional: it is passed over here, and the chain below starts at DELETE either way.
    if (!kw(Keyword::Detach)) pos_ = p;
  }
  Outcome r = chain(Keyword::Delete, SyntaxKind::DeleteClause,
                    {{LinkSpec{ExpectedLabel::named(kLabelExpression), nullptr, LinkMode::Fill, false, std::nullopt},
                      [](DiagnosticGrammar& g) -> Outcome {
                        bool empty = false;
                        Outcome l = g.separated_list(is_comma, ExpectedLabel::punct(PunctKind::Comma),
                                                     SyntaxKind::DeleteClause, &DiagnosticGrammar::diagnostic_operator,
                                                     &empty);
                        // An unreadable first item with no separator before it gives a clean
                        // outcome with `empty` set. Turning that into a pseudo error keeps it from
                        // passing as a valid list and makes the link uncontained.
                        if (l && empty)
                          return DiagnosticOutcome::of(SyntaxError::make_pseudo(
                              PseudoParserError::EmptyCaseShouldHaveBeenCoveredByParentParser));
                        return l;
                      }}},
                    true);
  if (r) return r;
  pos_ = st;
  // DETACH without DELETE.
  return chain(Keyword::Detach, SyntaxKind::DeleteClause,
               {{LinkSpec{ExpectedLabel::keyword(Keyword::Delete), nullptr, LinkMode::Fill, false, std::nullopt},
                 [](DiagnosticGrammar& g) { return g.keyword_link(Keyword::Delete); }}},
               false);
}

// Reads items split by separators, and reports stray separators without stopping at them. In
// `,a,,b,` the leading error covers 0 to 1, the repeating one 3 to 4 and the trailing one 5 to 6.
// At an unreadable later item it stops before that item and leaves the rest to the caller.
Outcome DiagnosticGrammar::separated_list(bool (*is_sep)(const Token&), ExpectedLabel sep, SyntaxKind ctx, Rule item,
                                          bool* empty, Rule first_item) {
  auto at_sep = [&] { return peek() && is_sep(*peek()); };
  auto sep_run = [&]() -> std::optional<TokenSpan> {
    const uint32_t s = pos_;
    while (at_sep()) ++pos_;
    if (pos_ == s) return std::nullopt;
    return TokenSpan{s, pos_};
  };
  auto next_item = [&]() -> Outcome {
    const uint32_t s = pos_;
    while (skip_unit_except(is_sep)) {
    }
    const uint32_t e = pos_;
    pos_ = s;
    if (e == s) return std::nullopt;
    return nested(s, e, item);
  };
  *empty = false;
  const uint32_t st = pos_;
  if (!first_item) first_item = item;
  DiagnosticOutcome out;
  const auto lead = sep_run();
  if (lead) out = DiagnosticOutcome::of(SyntaxError::separator(SyntaxError::Tag::Leading, sep, *lead, ctx));
  Outcome first;
  {
    const uint32_t s = pos_;
    while (skip_unit_except(is_sep)) {
    }
    const uint32_t e = pos_;
    pos_ = s;
    if (e > s) first = nested(s, e, first_item);
  }
  if (!first) {
    // Only a list with neither an item nor a leading separator is `empty`; after a leading run,
    // its error is returned and pos_ stays behind the run.
    if (!lead) {
      pos_ = st;
      *empty = true;
    }
    return out;
  }
  out = merge_syntax_errors(std::move(out), std::move(*first));
  for (;;) {
    const uint32_t p0 = pos_;
    if (!at_sep()) break;
    ++pos_;
    DiagnosticOutcome rep;
    // The first separator was passed just above, so the run holds only the extra ones.
    if (auto run = sep_run()) rep = DiagnosticOutcome::of(SyntaxError::separator(SyntaxError::Tag::Repeating, sep, *run, ctx));
    Outcome next = next_item();
    if (!next) {
      // Going back before the separator, and dropping `rep`, lets the whole run be reported once
      // as trailing.
      pos_ = p0;
      break;
    }
    out = merge_syntax_errors(std::move(out), std::move(rep));
    out = merge_syntax_errors(std::move(out), std::move(*next));
  }
  if (auto run = sep_run())
    out = push_syntax_error(std::move(out), SyntaxError::separator(SyntaxError::Tag::Trailing, sep, *run, ctx));
  return out;
}

}  // namespace dalq::diagnostic
