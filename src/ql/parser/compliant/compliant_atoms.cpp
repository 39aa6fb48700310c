/*
 * Reads the smallest units of an expression by ordered choice over one token cursor, pos_: atom()
 * guards the stack, atom_choice() tries one form after another from the same start, and the first
 * match wins. A form that fails returns an empty optional and may leave pos_ part way, so whoever
 * tries the next form puts it back first. Composite forms call expression() for their parts, which
 * makes the rules recursive. Two tables shared between calls keep nested input from being read
 * over and over: the groups that hold a bar or WHERE, and the positions from which the rest of a
 * CASE has already failed.
 */
#include "ql/parser/compliant/compliant_grammar.h"

#include <algorithm>

namespace dalq::grammar {

// Atoms: literals, parameters, CASE, comprehensions, quantifiers, function
// calls, existential subqueries and property expressions.

std::optional<ParsedAtom> CompliantGrammar::atom() {
  // Parentheses, lists and CASE arms call expression() from inside an atom, so nesting in the
  // query becomes call depth. The guard wraps the whole choice for that reason.
  return with_stack_guard([this] { return atom_choice(); });
}

// The order of the attempts is part of the grammar: several forms share a beginning, and a shorter
// form tried too early would match and leave the rest unread.
std::optional<ParsedAtom> CompliantGrammar::atom_choice() {
  uint32_t st = pos_;
  // Takes the end of the span from the cursor, so it has to run while pos_ still stands just after
  // the atom.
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
    // `[1, [x IN xs | x]]` still comes here, because the bar belongs to the inner bracket only.
    // `[x IN xs]`, with neither bar nor WHERE, is also tried as a list literal before it is tried
    // as a comprehension.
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
  // Comes before function calls, which begin the same way. `count(x)` fails at the asterisk test,
  // goes back to st and is left to the later alternatives.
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
  // Has to precede function calls, since `any(` opens both. Without `name IN` after the
  // parenthesis the quantifier fails and the call gets its turn.
  if (auto v = once(6, [this] { return label(GrammarRule::Quantifier, [this] { return quantifier(); }); })) {
    return done(std::move(*v));
  }
  pos_ = st;
  // Has to precede the parenthesized expression: on `(a)-->(b)` that one would accept `(a)` and
  // leave `-->(b)` behind.
  if (auto v = once(7, [this] { return label(GrammarRule::RelationshipsPattern, [this] { return relationships_pattern(); }); })) {
    return done(AtomPatternPredicate{std::move(*v)});
  }
  pos_ = st;
  if (auto v = once(8, [this]() -> std::optional<AtomParenthesized> {
        auto g = open(PunctKind::LParen);
        if (!g) return std::nullopt;
        auto e = expression();
        if (!e || !close(PunctKind::RParen, *g)) return std::nullopt;
        // Must be taken before the next line moves the expression away. It covers the text inside
        // the parentheses, while done() gives the atom a span that includes them.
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
  // Like EXISTS above, tried before the map projection, which also starts with a name and an
  // opening curly bracket.
  if (auto v = once(11, [this] { return count_subquery(); })) return done(std::move(*v));
  pos_ = st;
  // For `reduce(s = 0, x IN xs | s + x)` the function call is tried earlier, so this is reached
  // only once that reading has failed.
  if (auto v = once(12, [this] { return reduce_expression(); })) return done(std::move(*v));
  pos_ = st;
  // Has to precede the plain variable, which would accept the `n` of `n {.k}` and stop there.
  if (auto v = once(13, [this] { return map_projection(); })) return done(std::move(*v));
  pos_ = st;
  // Last, because a bare name is the beginning of function calls and map projections, and those
  // have failed by now.
  if (auto v = label(GrammarRule::Variable, [this] { return name(); })) {
    return done(AtomVariable{std::move(*v)});
  }
  pos_ = st;
  return std::nullopt;
}

// Tells whether a bar or WHERE stands directly inside the bracket at p. The first call scans the
// whole token list and later calls only do a binary search, so toks_ must not change after that
// first call. A position past the end, or a token that opens no bracket group, gives false.
bool CompliantGrammar::bracket_holds_bar_or_where(uint32_t p) {
  if (p >= n_ || !toks_[p].is_punct(PunctKind::LBracket) || toks_[p].group_role != GroupRole::Start) return false;
  if (!groups_scanned_) {
    groups_scanned_ = true;
    std::vector<uint32_t> open_groups;
    for (const Token& t : toks_) {
      if (t.form == TokenForm::Punct && t.group_role == GroupRole::Start) {
        open_groups.push_back(t.group);
      } else if (t.form == TokenForm::Punct && t.group_role == GroupRole::End) {
        // An end with nothing open is skipped, so unbalanced input cannot pop an empty stack.
        if (!open_groups.empty()) open_groups.pop_back();
      } else if (!open_groups.empty() && (t.is_punct(PunctKind::Bar) || t.is_keyword(Keyword::Where))) {
        // Only the innermost open group is charged. In `[(a)-[:X|Y]->(b)]` the bar counts for the
        // inner bracket, and the outer one can still be a list literal.
        bar_or_where_groups_.push_back(open_groups.back());
      }
    }
    // Groups are added in the order of their bars, not of their ids: `[a | [b | c] | d]` adds
    // outer, inner, outer. The binary search needs them sorted; the duplicates do no harm to it.
    std::sort(bar_or_where_groups_.begin(), bar_or_where_groups_.end());
  }
  return std::binary_search(bar_or_where_groups_.begin(), bar_or_where_groups_.end(), toks_[p].group);
}

// "$" (no space after) then a name, or a decimal integer printed in decimal.
std::optional<std::string> CompliantGrammar::parameter() {
  if (!dollar_no_space_after()) return std::nullopt;
  const Token* t = peek();
  // Keywords count as names here, so `$limit` gives the text of the keyword token.
  if (t && (t->form == TokenForm::Identifier || t->form == TokenForm::Keyword)) {
    ++pos_;
    return t->text;
  }
  if (t && t->form == TokenForm::Literal && t->literal_kind == LiteralKind::Integer &&
      t->radix == Radix::Dec) {
    ++pos_;
    return std::to_string(t->integer);
  }
  // The tests above look at the token through peek(), so the failure has to be recorded by hand.
  fail_token(pos_);
  return std::nullopt;
}

// An element (or map value) of a list or map literal: a constant one is
// read directly (compliant_constants.cpp), any other through the operator
// levels.
std::optional<ParsedExpr> CompliantGrammar::literal_element(PunctKind close) {
  // There is no rewind between the two readings, so constant_element() must leave pos_ where it
  // was when it gives nothing.
  if (auto v = constant_element(close)) return v;
  return expression();
}

std::optional<std::vector<ParsedExpr>> CompliantGrammar::list_literal() {
  auto g = open(PunctKind::LBracket);
  if (!g) return std::nullopt;
  // The 0 is the least number of elements, so `[]` gives an empty list and not a failure.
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

// Reads both forms. `CASE WHEN a THEN b END` finds its arms at once; in `CASE x WHEN 1 THEN 2 END`
// the first case_tail() finds no arm at `x`, so `x` is read as the subject and the arms are looked
// for again.
std::optional<ParsedCaseExpression> CompliantGrammar::case_expression() {
  if (!kw(Keyword::Case)) return std::nullopt;
  ParsedCaseExpression c;
  uint32_t st = pos_;
  CaseTail tail = case_tail(c);
  // Only NoArm leads to a subject. Failed means that at least one arm was read, and then the whole
  // CASE fails without a second reading.
  if (tail == CaseTail::NoArm) {
    pos_ = st;
    auto subject = expression();
    if (!subject) return std::nullopt;
    // c can be passed again because NoArm is returned only while it holds no arms.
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
    // Token position where the step begins; also its key in failed_case_tails_.
    uint32_t at;
    std::optional<LocatedError> failure;
  };
  std::vector<Step> steps;
  // What best_ held before the second arm: earlier failures and those of the first arm. It is put
  // back at the end, before the failures of the tail are recorded.
  std::optional<LocatedError> head;
  // Closes the running step by handing it best_, then opens the next with best_ empty, so that
  // each step collects its own failures only.
  auto start_step = [&](uint32_t at) {
    if (steps.empty()) {
      head = std::move(best_);
    } else {
      steps.back().failure = std::move(best_);
    }
    // Moving from an optional leaves it engaged, so this reset is what really empties best_.
    best_.reset();
    steps.push_back(Step{at, std::nullopt});
  };
  // best_ = a, then b recorded after it.
  auto merged = [this](std::optional<LocatedError> a, const std::optional<LocatedError>& b) {
    // record() works on best_, so a is swapped in for the merge and the second swap returns the
    // result and restores best_.
    std::swap(a, best_);
    if (b) record(LocatedError(*b));
    std::swap(a, best_);
    return a;
  };
  bool read = false;
  bool replayed = false;
  for (;;) {
    const uint32_t at = pos_;
    // The first arm gets no step, so its failures stay in best_ and end up in head.
    if (!c.alternatives.empty()) {
      start_step(at);
      // Another CASE has already read on from this position and failed. Its end position and
      // failure are copied, not moved, since further enclosing CASEs may reach the same entry.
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
      // The step opened for this position stays: it now collects the failures of ELSE and END,
      // which are read from here.
      pos_ = at;
      break;
    }
    c.alternatives.push_back(std::move(*alt));
  }
  // No step can exist yet, so best_ has not been taken apart and needs no repair.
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
    // Runs from the last step to the first, so rest holds the failures of step i and of those
    // after it. With arms at tokens 1 and 5 and no END at 9, the steps are 5 and 9: 9 is kept with
    // its own failure, 5 with its own merged with that of 9.
    for (size_t i = steps.size(); i-- > 0;) {
      rest = merged(std::move(steps[i].failure), rest);
      // Nothing is kept when END was read, since such a tail is good. After a replay the last step
      // is skipped because its entry is the one just used.
      if (!read && !(replayed && i + 1 == steps.size()))
        failed_case_tails_.insert_or_assign(steps[i].at, FailedTail{pos_, rest});
    }
    best_ = std::move(head);
  }
  if (rest) record(std::move(*rest));
  return read ? CaseTail::Read : CaseTail::Failed;
}

// Reads `x IN xs` and an optional WHERE, for list comprehensions and quantifiers alike. A missing
// condition leaves f.condition unset and is no failure.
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

// Unlike a list comprehension, this one must have a bar and a projection: `[p = (a)-->(b) WHERE
// a.k > 1 | p]`. The path variable and the WHERE may be left out.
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
  // Single is what remains after the three tests, so a keyword added to the list above without a
  // test here would turn into Single.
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
  // f must exist before the arguments are read, because argument_list() gets a pointer to
  // f.distinct.
  auto args = argument_list(true, &f.distinct);
  if (!args) return std::nullopt;
  f.arguments = std::move(*args);
  return f;
}

std::optional<ParsedExistentialSubquery> CompliantGrammar::existential_subquery() {
  uint32_t st = pos_;
  if (!kw(Keyword::Exists)) return std::nullopt;
  auto body = subquery_body();
  if (!body) return std::nullopt;
  ParsedExistentialSubquery ex;
  ex.value = std::move(*body);
  ex.span = from(st);
  return ex;
}

std::optional<ParsedCountSubquery> CompliantGrammar::count_subquery() {
  uint32_t st = pos_;
  if (!kw(Keyword::Count)) return std::nullopt;
  auto body = subquery_body();
  if (!body) return std::nullopt;
  ParsedCountSubquery c;
  c.value = std::move(*body);
  c.span = from(st);
  return c;
}

// A whole query; reading clauses alone, without RETURN (`EXISTS { MATCH
// (a)-->(b) WHERE b.k > 1 }`); or a pattern with an optional WHERE.
std::optional<std::variant<ParsedExistsQuery, ParsedExistsPattern>> CompliantGrammar::subquery_body() {
  using Body = std::variant<ParsedExistsQuery, ParsedExistsPattern>;
  auto g = open(PunctKind::LCurly);
  if (!g) return std::nullopt;
  const uint32_t inner = pos_;
  // A query that is read but does not end at the closing bracket is dropped, and the body is read
  // again from inner as clauses alone.
  if (auto q = label(GrammarRule::RegularQuery, [this] { return regular_query(); })) {
    if (close(PunctKind::RCurly, *g)) return Body{ParsedExistsQuery{Box<ParsedRegularQuery>(std::move(*q))}};
  }
  pos_ = inner;
  {
    ParsedSinglePartQuery part;
    part.reading = reading_clauses();
    if (!part.reading.empty()) {
      // Taken before close(), so that the span leaves out the closing bracket.
      const TokenSpan span = from(inner);
      if (close(PunctKind::RCurly, *g)) {
        // Wraps the bare clauses in a query by hand, so both query forms reach the caller as
        // ParsedExistsQuery. Code that uses it must accept a query without RETURN.
        ParsedRegularQuery q;
        q.first = ParsedSingleQuery{std::move(part), span};
        q.span = span;
        return Body{ParsedExistsQuery{Box<ParsedRegularQuery>(std::move(q))}};
      }
    }
  }
  pos_ = inner;
  auto p = label(GrammarRule::Pattern, [this] { return pattern(); });
  if (!p) return std::nullopt;
  ParsedExistsPattern ep;
  ep.pattern = std::move(*p);
  if (auto w = where_part()) ep.where = Box<ParsedExpr>(std::move(*w));
  if (!close(PunctKind::RCurly, *g)) return std::nullopt;
  return Body{std::move(ep)};
}

std::optional<ParsedMapProjection> CompliantGrammar::map_projection() {
  auto v = name();
  if (!v) return std::nullopt;
  auto g = open(PunctKind::LCurly);
  if (!g) return std::nullopt;
  auto items = comma_list<ParsedMapProjectionItem>([this] { return map_projection_item(); }, 0);
  if (!items || !close(PunctKind::RCurly, *g)) return std::nullopt;
  return ParsedMapProjection{std::move(*v), std::move(*items)};
}

// .key, .*, key: value, or a variable.
std::optional<ParsedMapProjectionItem> CompliantGrammar::map_projection_item() {
  const uint32_t st = pos_;
  ParsedMapProjectionItem item;
  if (punct(PunctKind::Dot)) {
    const uint32_t at = pos_;
    if (punct(PunctKind::Asterisk)) {
      item.kind = MapProjectionItemKind::AllProperties;
      // This span includes the dot, unlike the name of a Property item, which comes from name()
      // after the dot.
      item.name = SpannedName{"*", from(st)};
      return item;
    }
    pos_ = at;
    auto key = name();
    if (!key) return std::nullopt;
    item.kind = MapProjectionItemKind::Property;
    item.name = std::move(*key);
    return item;
  }
  pos_ = st;
  auto key = name();
  if (!key) return std::nullopt;
  item.name = std::move(*key);
  const uint32_t after = pos_;
  // Once the colon is there the value is required: a bad value fails the item, which does not fall
  // back to a variable.
  if (punct(PunctKind::Colon)) {
    auto value = expression();
    if (!value) return std::nullopt;
    item.kind = MapProjectionItemKind::Literal;
    item.value = Box<ParsedExpr>(std::move(*value));
    return item;
  }
  pos_ = after;
  item.kind = MapProjectionItemKind::Variable;
  return item;
}

// Reads `reduce(s = 0, x IN xs | s + x)` from left to right: accumulator, start value, variable,
// list, step. All five are required.
std::optional<ParsedReduce> CompliantGrammar::reduce_expression() {
  if (!kw(Keyword::Reduce)) return std::nullopt;
  auto g = open(PunctKind::LParen);
  if (!g) return std::nullopt;
  auto acc = name();
  if (!acc || !punct(PunctKind::Equal)) return std::nullopt;
  auto init = expression();
  if (!init || !punct(PunctKind::Comma)) return std::nullopt;
  auto var = name();
  if (!var || !kw(Keyword::In, Space::Both)) return std::nullopt;
  auto list = expression();
  if (!list || !punct(PunctKind::Bar)) return std::nullopt;
  auto step = expression();
  if (!step || !close(PunctKind::RParen, *g)) return std::nullopt;
  return ParsedReduce{std::move(*acc), Box<ParsedExpr>(std::move(*init)), std::move(*var),
                      Box<ParsedExpr>(std::move(*list)), Box<ParsedExpr>(std::move(*step))};
}

// Reads an atom with at least one key: `n.a.b` gives the atom `n` and the keys a, b. The function
// call tried inside atom() may read the dotted name first, but without an argument list it fails,
// and the atom becomes the variable `n`.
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

}  // namespace dalq::grammar
