// Projections of WITH and RETURN: items, aliases, DISTINCT and the ORDER BY,
// SKIP and LIMIT tail. The projection is cut into the item list and the tail,
// those into items and tail parts, and each slice is diagnosed on its own.
#include "ql/parser/diagnostic/diagnostic_grammar.h"
#include "ql/parser/diagnostic/keyword_suggestion.h"

namespace dalq::diagnostic {

namespace {

// ORDER counts without looking for BY, so a tail with BY missing is still cut off from the items
// and reaches order_by_diagnosis.
bool is_tail_keyword(const Token& t) {
  return t.is_keyword(Keyword::Order) || t.is_keyword(Keyword::Skip) || t.is_keyword(Keyword::Limit);
}
bool is_direction(const Token& t) {
  return t.is_keyword(Keyword::Asc) || t.is_keyword(Keyword::Ascending) || t.is_keyword(Keyword::Desc) ||
         t.is_keyword(Keyword::Descending);
}

constexpr SyntaxKind kCtx = SyntaxKind::Projection;

// Tail part kinds: 0 SKIP, 1 LIMIT, 2 ORDER BY; the place each must take.
constexpr uint8_t kTailPlace[3] = {2, 3, 1};
// The kind indexes the array unchecked, so it must be 0, 1 or 2, the values tail_item hands out.
ExpectedLabel tail_label(uint8_t kind) {
  static const char* kNames[3] = {"SKIP Clause", "LIMIT Clause", "ORDER BY Clause"};
  return label_named(kNames[kind]);
}

}  // namespace

// ---- the chains that hold a projection

Outcome DiagnosticGrammar::return_chain() {
  return chain(Keyword::Return, SyntaxKind::ReturnClause,
               {{LinkSpec{label_named("Projection"), nullptr, LinkMode::Fill, false, std::nullopt},
                 [](DiagnosticGrammar& g) { return g.diagnostic_projection(); }}},
               true);
}

// Links are run by hand because WHERE and its expression are tried just when input remains after
// the projection. There are three ends: everything read gives the merged findings, a readable
// projection with tokens left over gives up the run, and a failed link makes all after WITH
// malformed.
Outcome DiagnosticGrammar::with_chain() {
  const uint32_t st = pos_;
  if (!kw(Keyword::With)) return std::nullopt;
  // The keyword serves as the first anchor, so a missing projection can be reported relative to
  // WITH.
  LinkOutcome o{LinkOutcome::Kind::Clean, {}, Anchor{ExpectedLabel::keyword(Keyword::With), TokenSpan{st, st + 1},
                                                     SyntaxKind::WithClause}};
  auto l1 = link(o, LinkSpec{label_named("Projection"), is_where, LinkMode::Fill, false, std::nullopt},
                 [](DiagnosticGrammar& g) { return g.diagnostic_projection(); });
  if (l1) {
    o = merge_clause_errors(std::move(o), std::move(*l1));
    // The optional WHERE part: WHERE, then its expression.
    if (o.kind != LinkOutcome::Kind::Uncontained && !at_end()) {
      auto w = link(o, LinkSpec{ExpectedLabel::keyword(Keyword::Where), nullptr, LinkMode::Probe, false, std::nullopt},
                    [](DiagnosticGrammar& g) { return g.keyword_link(Keyword::Where); });
      if (w) {
        // WHERE and its expression are merged in an outcome of their own, starting from the
        // projection's anchor but with an empty error list. Starting from a copy of the full
        // outcome would bring the projection's errors in twice at the final merge.
        LinkOutcome sub = merge_clause_errors(LinkOutcome{LinkOutcome::Kind::Clean, {}, o.anchor}, std::move(*w));
        auto e = link(sub, LinkSpec{label_named("Expression"), nullptr, LinkMode::Fill, false, std::nullopt},
                      [](DiagnosticGrammar& g) { return g.diagnostic_operator(); });
        if (e) {
          sub = merge_clause_errors(std::move(sub), std::move(*e));
          o = merge_clause_errors(std::move(o), std::move(sub));
        } else {
          // From here on l1 serves as the success flag of the whole chain. Clearing it leads to
          // the fallback below, which also drops findings already gathered in o.
          l1.reset();
        }
      } else {
        l1.reset();
      }
    }
  }
  if (l1 && at_end()) {
    if (o.kind == LinkOutcome::Kind::Clean) return DiagnosticOutcome::clean();
    DiagnosticOutcome out;
    out.state = DiagnosticOutcome::State::Errors;
    out.errors = std::move(o.errors);
    return out;
  }
  // The projection was readable, yet something after it was not consumed, for instance because an
  // uncontained finding kept the WHERE part from being tried.
  if (l1) {
    pos_ = st;
    return give_up();
  }
  // First-link fallback.
  pos_ = st + 1;
  const uint32_t rest = pos_;
  pos_ = n_;
  // With nothing after the keyword the span falls back to WITH itself, so it is not empty: WITH at
  // 4 in an input of 5 tokens gives [4, 5).
  TokenSpan span = rest < n_ ? TokenSpan{rest, n_} : TokenSpan{st, st + 1};
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), span, SyntaxKind::WithClause));
}

// ---- the projection

Outcome DiagnosticGrammar::diagnostic_projection() {
  const uint32_t st = pos_;
  part_uncontained_ = false;
  if (projection_body() && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  const ExpectedLabel item_or_star = label_named("Projection Item or *");

  // DISTINCT and nothing after it.
  if (kw(Keyword::Distinct) && at_end()) {
    part_uncontained_ = true;
    return DiagnosticOutcome::of(
        SyntaxError::missing_after(ExpectedLabel::keyword(Keyword::Distinct), item_or_star, TokenSpan{st, st + 1}, kCtx));
  }
  pos_ = st;

  // Split: items, then the tail.
  {
    const uint32_t d = pos_;
    if (!kw(Keyword::Distinct)) pos_ = d;
    const uint32_t items_start = pos_;
    // In "DISTINCT a, b ORDER BY a" the items are [1, 4) and the tail is [4, 7). DISTINCT belongs
    // to neither slice.
    while (skip_unit_except(is_tail_keyword)) {
    }
    const uint32_t items_end = pos_;
    pos_ = items_start;
    Outcome items;
    bool unc = false;
    if (items_end > items_start) items = nested(items_start, items_end, &DiagnosticGrammar::projection_items_rule);
    // Reached mainly when a tail keyword stands where the first item should be. ORDER BY is named
    // as a pair with a two-token span; ORDER alone, SKIP and LIMIT are named by their keyword.
    if (!items) {
      pos_ = items_start;
      const Token* t = peek();
      const Token* t2 = pos_ + 1 < n_ ? &toks_[pos_ + 1] : nullptr;
      if (t && t->is_keyword(Keyword::Order) && t2 && t2->is_keyword(Keyword::By)) {
        items = DiagnosticOutcome::of(
            SyntaxError{SyntaxError::missing_after(label_named("ORDER BY"), item_or_star, TokenSpan{pos_, pos_ + 2}, kCtx)});
        // The factory builds a "missing after" finding; the new tag turns it round, since the item
        // is missing in front of the tail keyword.
        items->errors.back().tag = SyntaxError::Tag::MissingBefore;
      } else if (t && is_tail_keyword(*t)) {
        items = DiagnosticOutcome::of(SyntaxError::missing_after(ExpectedLabel::keyword(t->keyword), item_or_star,
                                                                 TokenSpan{pos_, pos_ + 1}, kCtx));
        items->errors.back().tag = SyntaxError::Tag::MissingBefore;
      }
      // True just for a missing item list: the findings of a list that was read leave the chain
      // free to go on.
      unc = items.has_value();
      // Back to the tail keyword, so that the tail is still diagnosed along with the missing
      // items.
      pos_ = items_start;
    }
    if (items) {
      Outcome tail = DiagnosticOutcome::clean();
      if (!at_end()) {
        const uint32_t ts = pos_;
        tail = nested(ts, n_, &DiagnosticGrammar::projection_tail_rule);
      }
      // Both halves must succeed and reach the end. If the tail yields nothing, the item findings
      // are dropped too and the whole projection becomes malformed.
      if (tail && at_end()) {
        part_uncontained_ = unc;
        return merge_syntax_errors(std::move(*items), std::move(*tail));
      }
    }
  }
  pos_ = st;

  if (at_end()) return std::nullopt;
  pos_ = n_;
  part_uncontained_ = true;
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{st, n_}, kCtx));
}

// Returns clean for a list the compliant rules can read, otherwise diagnoses it item by item. A
// non-empty slice gets an outcome in any case, if need be Malformed over all of it.
Outcome DiagnosticGrammar::projection_items_rule() {
  const uint32_t st = pos_;
  // The compliant items: "*", "*, items" or items.
  {
    auto item_list = [this] { return comma_list<ParsedProjectionItem>([this] { return projection_item(); }, 1); };
    bool ok = false;
    // Each of the three shapes counts only if it reaches the end of the slice, and the position is
    // reset before the next one is tried.
    if (punct(PunctKind::Asterisk) && punct(PunctKind::Comma) && item_list()) ok = at_end();
    if (!ok) {
      pos_ = st;
      ok = punct(PunctKind::Asterisk) && at_end();
    }
    if (!ok) {
      pos_ = st;
      ok = item_list() && at_end();
    }
    if (ok) return DiagnosticOutcome::clean();
    pos_ = st;
  }
  bool empty = false;
  // The first item has a rule of its own because a bare "*" is valid there; a later "*" is treated
  // like an ordinary expression.
  Outcome l = separated_list(is_comma, ExpectedLabel::punct(PunctKind::Comma), kCtx,
                             &DiagnosticGrammar::projection_later_item, &empty,
                             &DiagnosticGrammar::projection_first_item);
  // Accepted only when it read an item and the whole slice.
  if (l && !empty && at_end() && pos_ > st) {
    // A slice of nothing but commas holds no item, so the separator findings are discarded and ",
    // ," becomes one Malformed finding over [0, 2).
    bool read_item = false;
    for (uint32_t i = st; i < n_; ++i)
      if (!is_comma(toks_[i])) read_item = true;
    if (read_item) return l;
  }
  pos_ = st;
  if (at_end()) return std::nullopt;
  pos_ = n_;
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{st, n_}, kCtx));
}

// Fails just on an empty slice. An item that is only partly readable turns into Malformed over the
// whole slice, which keeps its neighbours' findings intact.
Outcome DiagnosticGrammar::projection_first_item() {
  const uint32_t st = pos_;
  if (punct(PunctKind::Asterisk) && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  if (Outcome r = projection_item_rule(); r && at_end()) return r;
  pos_ = st;
  if (at_end()) return std::nullopt;
  pos_ = n_;
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{st, n_}, kCtx));
}

Outcome DiagnosticGrammar::projection_later_item() {
  const uint32_t st = pos_;
  if (Outcome r = projection_item_rule(); r && at_end()) return r;
  pos_ = st;
  if (at_end()) return std::nullopt;
  pos_ = n_;
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{st, n_}, kCtx));
}

// Everything up to AS is diagnosed as an expression slice, then the alias is read. An item that
// starts with AS has no expression and yields nothing, which the two callers turn into Malformed.
Outcome DiagnosticGrammar::projection_item_rule() {
  const uint32_t st = pos_;
  while (skip_unit_except(is_as)) {
  }
  const uint32_t e = pos_;
  pos_ = st;
  if (e == st) return std::nullopt;
  Outcome r = nested(st, e, &DiagnosticGrammar::diagnostic_operator);
  if (!r) return std::nullopt;
  const uint32_t as = pos_;
  if (kw(Keyword::As)) {
    // For "a AS" the finding points at AS, [1, 2). Both callers also require the end of the slice,
    // so the finding is lost if tokens remain after AS.
    if (!identifier())
      return push_syntax_error(std::move(*r), SyntaxError::missing_after(ExpectedLabel::keyword(Keyword::As),
                                                                         label_named("Variable Name"),
                                                                         TokenSpan{as, as + 1}, kCtx));
  } else {
    pos_ = as;
  }
  return r;
}

// ---- the tail: ORDER BY, SKIP, LIMIT

std::optional<std::pair<uint8_t, TokenSpan>> DiagnosticGrammar::tail_item() {
  const uint32_t st = pos_;
  if (kw(Keyword::Order) && kw(Keyword::By, grammar::Space::Both) &&
      comma_list<ParsedSortItem>([this] { return sort_item(); }, 1))
    return std::make_pair(uint8_t{2}, from(st));
  pos_ = st;
  if (kw(Keyword::Limit, grammar::Space::After) && expression()) return std::make_pair(uint8_t{1}, from(st));
  pos_ = st;
  if (kw(Keyword::Skip, grammar::Space::After) && expression()) return std::make_pair(uint8_t{0}, from(st));
  pos_ = st;
  return std::nullopt;
}

Outcome DiagnosticGrammar::projection_tail_rule() {
  const uint32_t st = pos_;
  {
    // Makes each part optional: one that fails leaves the position where it was.
    auto part = [this](auto&& f) {
      const uint32_t p = pos_;
      if (!f()) pos_ = p;
    };
    // The parts are tried once each and in the required order, so "LIMIT 1 SKIP 2" stops before
    // SKIP and goes on to the order check.
    part([this] {
      return kw(Keyword::Order) && kw(Keyword::By, grammar::Space::Both) &&
             comma_list<ParsedSortItem>([this] { return sort_item(); }, 1);
    });
    part([this] { return kw(Keyword::Skip, grammar::Space::After) && expression(); });
    part([this] { return kw(Keyword::Limit, grammar::Space::After) && expression(); });
    if (at_end()) return DiagnosticOutcome::clean();
  }
  pos_ = st;
  return tail_order_check();
}

// Reads the tail parts in any order. If all of them are readable, the fault must be in their order
// or number; otherwise tail_slices takes over from the first part that is not.
Outcome DiagnosticGrammar::tail_order_check() {
  std::vector<std::pair<uint8_t, TokenSpan>> items;
  for (;;) {
    const uint32_t p = pos_;
    auto t = tail_item();
    if (!t) {
      pos_ = p;
      break;
    }
    // A part counts only when the input ends or another tail keyword follows. Otherwise it is
    // handed back whole, so that tail_slices sees it together with its stray tokens.
    if (!at_end() && !is_tail_keyword(*peek())) {
      pos_ = p;
      break;
    }
    items.push_back(*t);
  }
  // The parts collected so far are not checked for order or repetition on this path.
  if (!at_end()) return tail_slices();
  const TokenSpan here{pos_, pos_};
  if (items.empty())
    return DiagnosticOutcome::of(SyntaxError::make_pseudo(PseudoParserError::ImpliesCompliantParserFailedOnEmptyInput, here));
  DiagnosticOutcome out;
  // "LIMIT 1 SKIP 2" gives SKIP, place 2, after LIMIT, place 3, so SKIP [2, 4) is reported as
  // belonging before LIMIT [0, 2). One part can earn both findings: in "SKIP 1 LIMIT 2 SKIP 3" the
  // last SKIP is a repetition and also stands after LIMIT.
  for (size_t i = 1; i < items.size(); ++i) {
    const auto& [kind, span] = items[i];
    for (size_t q = 0; q < i; ++q)
      if (items[q].first == kind) {
        out = push_syntax_error(std::move(out), SyntaxError::superfluous(tail_label(kind), items[q].second, span, kCtx));
        break;
      }
    for (size_t r = 0; r < i; ++r)
      if (kTailPlace[items[r].first] > kTailPlace[kind]) {
        SyntaxError e = SyntaxError::wrong_position_after(tail_label(kind), tail_label(items[r].first), span,
                                                          items[r].second, kCtx);
        e.tag = SyntaxError::Tag::WrongPositionBefore;
        out = push_syntax_error(std::move(out), std::move(e));
        break;
      }
  }
  // Every part was read, in order and without repetition, which contradicts the compliant attempt
  // that failed before. The pseudo error records that disagreement instead of passing the tail as
  // clean.
  if (!out.has_errors())
    return DiagnosticOutcome::of(SyntaxError::make_pseudo(PseudoParserError::ParserWasExpectedToReturnAnErrorButDidNot, here));
  return out;
}

// Cuts the tail before each tail keyword and merges the outcomes of the slices, so several broken
// parts are reported together.
Outcome DiagnosticGrammar::tail_slices() {
  DiagnosticOutcome out;
  bool first = true;
  for (;;) {
    const uint32_t s = pos_;
    const Token* t = peek();
    if (!t) break;
    // The keyword is stepped over first, because the skip loop would stop on it at once. A slice
    // that starts with another token is accepted only as the first one.
    if (is_tail_keyword(*t)) {
      ++pos_;
    } else if (!first) {
      break;
    }
    while (skip_unit_except(is_tail_keyword)) {
    }
    // Nothing could be skipped; without this exit the loop would not advance.
    if (pos_ == s) break;
    Outcome r = nested(s, pos_, &DiagnosticGrammar::tail_slice_rule);
    if (!r) {
      pos_ = s;
      break;
    }
    out = merge_syntax_errors(std::move(out), std::move(*r));
    first = false;
  }
  // Unread tokens make the whole tail fail, and diagnostic_projection then reports the projection
  // as malformed.
  if (!at_end()) return std::nullopt;
  return out;
}

// Diagnoses one tail part, from the most specific reading to Malformed over the slice.
Outcome DiagnosticGrammar::tail_slice_rule() {
  const uint32_t st = pos_;
  if (tail_item() && at_end()) return DiagnosticOutcome::clean();
  pos_ = st;
  if (Outcome r = order_by_diagnosis()) return r;
  pos_ = st;
  // The chain's result is returned as it is. If it yields nothing, neither the keyword suggestion
  // nor the Malformed finding below is tried.
  for (Keyword k : {Keyword::Limit, Keyword::Skip}) {
    if (peek() && peek()->is_keyword(k))
      return chain(k, kCtx,
                   {{LinkSpec{label_named("Expression"), nullptr, LinkMode::Probe, false, std::nullopt},
                     [](DiagnosticGrammar& g) { return g.diagnostic_operator(); }}},
                   false);
  }
  pos_ = st;
  if (auto name = any_name()) {
    if (auto s = suggest_keyword({"ORDER", "LIMIT", "SKIP"}, kCtx, name->text, TokenSpan{st, st + 1})) {
      // The suggestion covers the one misspelled word, but the slice must count as read to its
      // end. What follows the word is not diagnosed.
      pos_ = n_;
      return DiagnosticOutcome::of(std::move(*s));
    }
  }
  pos_ = st;
  if (at_end()) return std::nullopt;
  pos_ = n_;
  return DiagnosticOutcome::of(SyntaxError::malformed(ExpectedLabel::none(), TokenSpan{st, n_}, kCtx));
}

// A missing BY does not stop the reading: the sort items are diagnosed from right after ORDER and
// the missing keyword is added as a finding. If the list cannot be read to the end, the position
// is restored and nothing is returned.
Outcome DiagnosticGrammar::order_by_diagnosis() {
  const uint32_t st = pos_;
  if (!kw(Keyword::Order)) return std::nullopt;
  const bool by = kw(Keyword::By);
  if (!by) pos_ = st + 1;
  const uint32_t after = pos_;
  bool empty = false;
  Outcome l = separated_list(is_comma, ExpectedLabel::punct(PunctKind::Comma), kCtx, &DiagnosticGrammar::sort_item_rule,
                             &empty);
  if (!l || !at_end()) {
    pos_ = st;
    return std::nullopt;
  }
  // Looks for a token other than a comma after the keywords. For "ORDER ," there is none, so if
  // the list rule accepts it, both the expression and BY are reported missing over [0, 1).
  bool read_item = false;
  for (uint32_t i = after; i < n_; ++i)
    if (!is_comma(toks_[i])) read_item = true;
  DiagnosticOutcome out = std::move(*l);
  if (!read_item)
    out = push_syntax_error(std::move(out), SyntaxError::missing_after(label_named("ORDER BY"), label_named("Expression"),
                                                                       TokenSpan{st, after}, kCtx));
  if (!by)
    out = push_syntax_error(std::move(out), SyntaxError::missing_after(ExpectedLabel::keyword(Keyword::Order),
                                                                       ExpectedLabel::keyword(Keyword::By),
                                                                       TokenSpan{st, st + 1}, kCtx));
  return out;
}

// Cuts the item at ASC, DESC or their long forms and diagnoses the part before it; an item that
// starts with a direction yields nothing.
Outcome DiagnosticGrammar::sort_item_rule() {
  const uint32_t st = pos_;
  while (skip_unit_except(is_direction)) {
  }
  const uint32_t e = pos_;
  pos_ = st;
  if (e == st) return std::nullopt;
  Outcome r = nested(st, e, &DiagnosticGrammar::diagnostic_operator);
  if (!r) return std::nullopt;
  // One direction word is consumed; a second one stays unread. In "a DESC" the expression is [0,
  // 1) and the position ends at 2.
  if (peek() && is_direction(*peek())) ++pos_;
  return r;
}

}  // namespace dalq::diagnostic
