/*
 * Turns the tokens of a graph pattern into parse-tree values by recursive descent. A comma list of
 * parts leads down to elements, an element to a node and its links, and these to labels, details,
 * properties and ranges. The rules share the cursor pos_, and st remembers where a rule began, for
 * its span and for going back. Some rules rewind on failure and others leave the cursor where they
 * stopped, so code here that tries another reading resets pos_ first.
 */
#include "ql/parser/compliant/compliant_grammar.h"

namespace dalq::grammar {

// Patterns: path patterns, node and relationship patterns, properties,
// relationship types and ranges.

std::optional<std::vector<ParsedPathPattern>> CompliantGrammar::pattern() {
  return comma_list<ParsedPathPattern>(
      [this] { return label(GrammarRule::PatternPart, [this] { return pattern_part(); }); }, 1);
}

std::optional<ParsedPathPattern> CompliantGrammar::pattern_part() {
  uint32_t st = pos_;
  ParsedPathPattern p;
  // The name and the `=` form one optional unit: `p = (a)` gives the variable p, while a name with
  // no `=` after it gives none.
  p.path_variable = opt([this]() -> std::optional<SpannedName> {
    auto n = name();
    if (!n || !punct(PunctKind::Equal)) return std::nullopt;
    return n;
  });
  // shortestPath( element ) and allShortestPaths( element ).
  const Token* t = peek();
  // The keyword counts only with `(` right behind it; the bounds check keeps that look ahead
  // inside the token list.
  if (t && (t->is_keyword(Keyword::Shortestpath) || t->is_keyword(Keyword::Allshortestpaths)) && pos_ + 1 < n_ &&
      toks_[pos_ + 1].is_punct(PunctKind::LParen)) {
    p.shortest = t->is_keyword(Keyword::Shortestpath) ? ShortestKind::One : ShortestKind::All;
    ++pos_;
    auto g = open(PunctKind::LParen);
    auto el = g ? label(GrammarRule::PatternElement, [this] { return pattern_element(); }) : std::nullopt;
    // The rewind goes to st, before the path variable too, and the plain element below is not
    // tried once keyword and `(` have matched.
    if (!el || !close(PunctKind::RParen, *g)) {
      pos_ = st;
      return std::nullopt;
    }
    p.element = std::move(*el);
    p.span = from(st);
    return p;
  }
  auto el = label(GrammarRule::PatternElement, [this] { return pattern_element(); });
  if (!el) return std::nullopt;
  p.element = std::move(*el);
  p.span = from(st);
  return p;
}

std::optional<ParsedPatternElement> CompliantGrammar::pattern_element() {
  // Parentheses make this rule call itself once per nesting level, so the recursion passes through
  // the stack guard here.
  return with_stack_guard([this] { return pattern_element_unguarded(); });
}

std::optional<ParsedPatternElement> CompliantGrammar::pattern_element_unguarded() {
  uint32_t st = pos_;
  // A `(` may open a parenthesised element or a node, and the element is tried first. For `((a))`
  // the inner call reads `(a)` and the outer `)` closes it; for `(a)` the inner call fails at `a`,
  // and the same `(` is read again as a node.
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
  // Zero links are accepted, so a lone node is a chain with an empty list.
  chain.links = repeat<ParsedPatternLink>(
      [this] { return label(GrammarRule::PatternElementChain, [this] { return pattern_chain(); }); });
  return ParsedPatternElement{std::move(chain), from(st)};
}

// Does not put pos_ back when the relationship is read but the node after it is not.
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
  // At least one link is required, unlike in pattern_element, so `(a)` alone is refused. This also
  // keeps links.size() - 1 below from wrapping around.
  if (links.empty()) return std::nullopt;
  ParsedRelationshipsPattern rp;
  rp.first = std::move(*first);
  rp.first_link = std::move(links.front());
  rp.links.reserve(links.size() - 1);
  for (std::size_t i = 1; i < links.size(); ++i) rp.links.push_back(std::move(links[i]));
  rp.span = from(st);
  return rp;
}

// The three parts are optional but their order is fixed, so `()` is a valid node.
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
  // Each form is tried from the same start and the first that fits wins. The order of kArrowForms
  // therefore matters: a form without a right head also fits the `-[r]-` of `-[r]->` and would
  // leave the head unread.
  for (const auto& f : kArrowForms) {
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

// `*2` sets only the lower bound, `*2..` sets has_dots as well, and `*..5` has dots and an upper
// bound only. has_dots is what tells `*2` from `*2..`.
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
    // Without dots the cursor returns to just after the lower bound, which is where the span then
    // ends.
    pos_ = ds;
  }
  r.span = from(st);
  return r;
}

}  // namespace dalq::grammar
