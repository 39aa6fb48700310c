// Constant elements of list and map literals, read without the operator
// levels. A literal list of rows ("[{s: 'a', d: 'b'}, ...]") holds thousands
// of elements; reading each through the eleven operator levels, every one of
// which looks for its operator after the element and finds none, costs many
// times what reading its tokens does.
//
// The direct read takes the tokens of one element when they are a constant
// (a literal token, TRUE, FALSE or NULL), or a map or list whose entries are
// constants, and the token behind them ends the element (a comma, or the
// closer of the enclosing literal). The tree is then exactly the one the
// descent makes: an atom followed by a comma or closer takes no suffix, label,
// operator or test. The direct read records no failure; the descent would
// record some only at the token behind the element, which the enclosing
// literal consumes, so any failure a run ends with lies further on and no
// reported error changes. Any other shape reads nothing and leaves the
// element to the descent: the direct read looks at most one level deep, so
// each token is looked at by at most two direct reads (its own level's and
// its parent's) and the cost stays linear in the text.
#include "ql/parser/compliant/compliant_grammar.h"
#include "ql/parser/compliant/compliant_parser.h"

namespace dalq {

namespace {
thread_local bool by_descent = false;
}  // namespace

ConstantElementsByDescent::ConstantElementsByDescent() : was_(by_descent) { by_descent = true; }
ConstantElementsByDescent::~ConstantElementsByDescent() { by_descent = was_; }

}  // namespace dalq

namespace dalq::grammar {

namespace {

// A constant token: a literal (but not the negative integer that is only
// read together with its sign) or TRUE, FALSE, NULL.
bool is_constant(const Token& t) {
  if (t.form == TokenForm::Literal) return !(t.literal_kind == LiteralKind::Integer && t.integer < 0);
  return t.form == TokenForm::Keyword &&
         (t.keyword == Keyword::True || t.keyword == Keyword::False || t.keyword == Keyword::Null);
}

Literal constant_value(const Token& t) {
  if (t.form == TokenForm::Literal) return t.literal();
  if (t.keyword == Keyword::Null) return Literal::make_null();
  return Literal::make_bool(t.keyword == Keyword::True);
}

ParsedExpr constant_expr(const Token& t, uint32_t p) {
  ParsedExpr e;
  e.node = ParsedAtomExpr{Box<ParsedAtom>(ParsedAtom{AtomLiteral{constant_value(t)}, TokenSpan{p, p + 1}})};
  return e;
}

bool is_group_end(const Token& t, PunctKind k, uint32_t group) {
  return t.form == TokenForm::Punct && t.punct.kind == k && t.group_role == GroupRole::End && t.group == group;
}

}  // namespace

std::optional<ParsedExpr> CompliantGrammar::constant_element(PunctKind close) {
  const uint32_t st = pos_;
  if (st >= n_ || by_descent) return std::nullopt;
  const Token& t = toks_[st];
  // The end of the element: a comma or the enclosing closer at p.
  auto ends_at = [&](uint32_t p) {
    return p < n_ && toks_[p].form == TokenForm::Punct &&
           (toks_[p].punct.kind == PunctKind::Comma || toks_[p].punct.kind == close);
  };
  if (is_constant(t)) {
    if (!ends_at(st + 1)) return std::nullopt;
    pos_ = st + 1;
    return constant_expr(t, st);
  }
  if (t.form != TokenForm::Punct || t.group_role != GroupRole::Start) return std::nullopt;
  const uint32_t group = t.group;
  if (t.punct.kind == PunctKind::LCurly) {
    // "{" (name ":" constant ("," name ":" constant)*)? "}"
    uint32_t p = st + 1;
    uint32_t entries = 0;
    if (p < n_ && !is_group_end(toks_[p], PunctKind::RCurly, group)) {
      for (;;) {
        if (p + 3 >= n_) return std::nullopt;
        const Token& key = toks_[p];
        if (key.form != TokenForm::Identifier && key.form != TokenForm::Keyword) return std::nullopt;
        if (!toks_[p + 1].is_punct(PunctKind::Colon) || !is_constant(toks_[p + 2])) return std::nullopt;
        ++entries;
        p += 3;
        if (toks_[p].is_punct(PunctKind::Comma)) {
          ++p;
          continue;
        }
        if (!is_group_end(toks_[p], PunctKind::RCurly, group)) return std::nullopt;
        break;
      }
    }
    if (p >= n_ || !ends_at(p + 1)) return std::nullopt;
    std::vector<ParsedMapEntry> out;
    out.reserve(entries);
    for (uint32_t q = st + 1; q < p; q += 4)
      out.push_back(ParsedMapEntry{SpannedName{toks_[q].text, TokenSpan{q, q + 1}}, constant_expr(toks_[q + 2], q + 2)});
    pos_ = p + 1;
    ParsedExpr e;
    e.node = ParsedAtomExpr{Box<ParsedAtom>(ParsedAtom{AtomMapLiteral{std::move(out)}, TokenSpan{st, pos_}})};
    return e;
  }
  if (t.punct.kind == PunctKind::LBracket) {
    // "[" (constant ("," constant)*)? "]"
    uint32_t p = st + 1;
    if (p < n_ && !is_group_end(toks_[p], PunctKind::RBracket, group)) {
      for (;;) {
        if (p + 1 >= n_ || !is_constant(toks_[p])) return std::nullopt;
        p += 1;
        if (toks_[p].is_punct(PunctKind::Comma)) {
          ++p;
          continue;
        }
        if (!is_group_end(toks_[p], PunctKind::RBracket, group)) return std::nullopt;
        break;
      }
    }
    if (p >= n_ || !ends_at(p + 1)) return std::nullopt;
    std::vector<ParsedExpr> out;
    out.reserve((p - st) / 2);
    for (uint32_t q = st + 1; q < p; q += 2) out.push_back(constant_expr(toks_[q], q));
    pos_ = p + 1;
    ParsedExpr e;
    e.node = ParsedAtomExpr{Box<ParsedAtom>(ParsedAtom{AtomListLiteral{std::move(out)}, TokenSpan{st, pos_}})};
    return e;
  }
  return std::nullopt;
}

}  // namespace dalq::grammar
