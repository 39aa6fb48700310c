/*
 * Parses an expression by recursive descent, with one method per precedence level from OR down to
 * the suffixes of an atom. A binary level asks the next tighter level for an operand, then wraps
 * what it has in a new node for each operator that follows, so its tree grows to the left. The
 * levels share the token cursor pos_: when an operator turns out to have no operand, pos_ goes
 * back to where that operator began and what was parsed before it is returned. An empty result
 * means that no operand could be read. Square brackets start again from the loosest level through
 * expression().
 */
#include "ql/parser/compliant/compliant_grammar.h"

#include "ql/parser/stack_guard.h"

namespace dalq::grammar {

// The operator levels of an expression, loosest first (OR down to the
// suffixes of an atom).

namespace {

ParsedExpr make_atom_expr(ParsedAtom a) {
  ParsedExpr e;
  e.node = ParsedAtomExpr{Box<ParsedAtom>(std::move(a))};
  return e;
}

// The spans are taken before the operands are moved into their boxes, because a moved-from operand
// no longer has a node to measure. Operands at {0, 1} and {2, 3} give the whole operation the span
// {0, 3}.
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

// The span starts at the operator rather than at the operand, so an enclosing operation that
// measures this node includes the NOT or the sign.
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
  // For NOT NOT a, the second NOT wraps a and the first then wraps that result. With no NOTs the
  // operand comes back unchanged.
  for (auto it = nots.rbegin(); it != nots.rend(); ++it) {
    operand = make_prefix(PrefixOperator::Not, *it, std::move(operand));
  }
  return operand;
}

}  // namespace

// Bracketed indexes and slice bounds re-enter here, and each nesting adds a whole chain of level
// calls to the stack, so the guard sits at this point.
std::optional<ParsedExpr> CompliantGrammar::expression() {
  return with_stack_guard([this] { return or_expr(); });
}

// One level of a left-associative keyword operator: operands of the next
// level joined by the keyword, the leftmost pair folded first. A keyword
// without an operand after it is left to the caller.
std::optional<ParsedExpr> CompliantGrammar::keyword_level(Keyword word, InfixOperator op, Level operand) {
  auto l = (this->*operand)();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    if (!kw(word, Space::Both)) {
      pos_ = st;
      break;
    }
    TokenSpan op_span = from(st);
    auto r = (this->*operand)();
    // The keyword is given back together with the missing operand, so the caller sees it as the
    // next token and l stays valid.
    if (!r) {
      pos_ = st;
      break;
    }
    // a OR b OR c first makes l the node (a OR b), and the next round makes it ((a OR b) OR c).
    l = fold_infix_operation(std::move(*l), op, op_span, std::move(*r));
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::or_expr() {
  // The operand level passed here sets the precedence: a OR b XOR c groups as a OR (b XOR c).
  return keyword_level(Keyword::Or, InfixOperator::Or, &CompliantGrammar::xor_expr);
}

std::optional<ParsedExpr> CompliantGrammar::xor_expr() {
  return keyword_level(Keyword::Xor, InfixOperator::Xor, &CompliantGrammar::and_expr);
}

std::optional<ParsedExpr> CompliantGrammar::and_expr() {
  return keyword_level(Keyword::And, InfixOperator::And, &CompliantGrammar::not_expr);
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
  // The operand is a whole comparison, so NOT a = b negates a = b, while NOT a AND b groups as
  // (NOT a) AND b.
  auto operand = comparison_expr();
  // pos_ stays behind any NOTs already read; a caller that goes on after this failure has to put
  // it back, as keyword_level does for a right operand.
  if (!operand) return std::nullopt;
  return fold_prefix_operators(std::move(nots), std::move(*operand));
}

// One level of left-associative punctuation operators: operands of the next
// level joined by any of `ops` (tried in order, so a longer operator comes
// before its prefix), the leftmost pair folded first.
std::optional<ParsedExpr> CompliantGrammar::punct_level(std::span<const PunctOp> ops, Level operand) {
  auto l = (this->*operand)();
  if (!l) return std::nullopt;
  for (;;) {
    uint32_t st = pos_;
    std::optional<InfixOperator> op;
    for (const auto& [p, code] : ops) {
      if (punct(p)) {
        op = code;
        break;
      }
      // Each candidate must start from the same token. The last reset also leaves pos_ at st when
      // none matches, which the break below relies on.
      pos_ = st;
    }
    if (!op) break;
    TokenSpan op_span = from(st);
    auto r = (this->*operand)();
    if (!r) {
      pos_ = st;
      break;
    }
    l = fold_infix_operation(std::move(*l), *op, op_span, std::move(*r));
  }
  return l;
}

std::optional<ParsedExpr> CompliantGrammar::comparison_expr() {
  static constexpr PunctOp kOps[] = {
      {PunctKind::LessThanGreaterThan, InfixOperator::NotEqual},
      {PunctKind::LessThanEqual, InfixOperator::LessEqual},
      {PunctKind::LessThan, InfixOperator::Less},
      {PunctKind::GreaterThanEqual, InfixOperator::GreaterEqual},
      {PunctKind::GreaterThan, InfixOperator::Greater},
      {PunctKind::Equal, InfixOperator::Equal},
  };
  // Comparisons chain like any other left-associative operator: 1 < 2 < 3 becomes (1 < 2) < 3.
  return punct_level(kOps, &CompliantGrammar::predicate_expr);
}

// Each round tries the tests from the same st, those with a right operand first and the null tests
// last. A match wraps l and loops, so a IN b IS NULL tests the result of the IN. Right operands
// are additive, so a STARTS WITH b + c takes the whole sum.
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
      // Operator words without an operand count as no match, so the remaining alternatives are
      // still tried from st.
      if (!r) op.reset();
    }
    if (!op) {
      pos_ = st;
      // =~ binds as the text tests do: `a =~ 'x' = b` compares the match.
      if (punct(PunctKind::EqualTilde)) {
        op_span = from(st);
        r = additive_expr();
        if (r) op = InfixOperator::RegexMatch;
      }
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
      // Set before the outcome is known to matter: if the longer form failed too, the loop ends
      // below and the flag is dropped.
      negated = true;
    }
    if (!ok) {
      pos_ = st;
      break;
    }
    ParsedNullTest nt;
    nt.test_span = from(st);
    // Measured before l is moved into the test node.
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
  static constexpr PunctOp kOps[] = {
      {PunctKind::Plus, InfixOperator::Add},
      {PunctKind::Minus, InfixOperator::Subtract},
  };
  return punct_level(kOps, &CompliantGrammar::multiplicative_expr);
}

std::optional<ParsedExpr> CompliantGrammar::multiplicative_expr() {
  static constexpr PunctOp kOps[] = {
      {PunctKind::Asterisk, InfixOperator::Multiply},
      {PunctKind::Slash, InfixOperator::Divide},
      {PunctKind::Percent, InfixOperator::Modulo},
  };
  return punct_level(kOps, &CompliantGrammar::power_expr);
}

std::optional<ParsedExpr> CompliantGrammar::power_expr() {
  static constexpr PunctOp kOps[] = {{PunctKind::Caret, InfixOperator::Power}};
  // Power also folds from the left, so 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2. A sign binds tighter than the
  // caret: -2 ^ 2 raises -2.
  return punct_level(kOps, &CompliantGrammar::sign_expr);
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
    // The token already carries the negative value, so no prefix node is made, and the span covers
    // both sign and number. constant_element turns this token down when it stands alone.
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
  // Labels are read after all suffixes and before any sign is applied, so a.b:L tests a.b. Without
  // labels the operand passes through unchanged.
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
      // Kept so that the form without a lower bound can start again right behind the bracket after
      // expression() has failed.
      uint32_t inner = pos_;
      std::optional<ParsedExpr> node;
      // Called with pos_ just behind the dots. Both bounds are optional, so [..] yields a slice
      // with neither set.
      auto finish_slice = [&](std::optional<ParsedExpr> lower, TokenSpan lower_span) -> bool {
        uint32_t us = pos_;
        auto upper = opt([this] { return expression(); });
        TokenSpan upper_span = from(us);
        // This check has to come before base is moved: on false the caller leaves the loop and
        // still returns base.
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
        // For [1..3] the dots follow the lower bound 1 and finish_slice reads 3. For [1] there are
        // no dots, pos_ returns to after_lower and the closer makes it an index.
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
            // The whole bracket is given back, not just its end, and the base parsed so far is
            // returned without it.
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
      // node is set whenever this point is reached. The old base now sits inside it, so a.b[0] is
      // an index whose base is the lookup a.b.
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
    // A dot without a name behind it is given back too, and the suffixes end here.
    pos_ = st;
    break;
  }
  return base;
}

}  // namespace dalq::grammar
