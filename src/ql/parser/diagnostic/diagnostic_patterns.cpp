// Patterns of MATCH and CREATE: the pattern is cut at its top-level commas,
// each part is read from its first node on, and a node pattern whose inside
// cannot be read is reported by what was read last inside it.
#include "ql/parser/diagnostic/diagnostic_grammar.h"

namespace dalq::diagnostic {

namespace {

constexpr SyntaxKind kNode = SyntaxKind::NodePattern;

// Elements inside a node pattern, in the order they must come.
enum class NodeElement : uint8_t { Variable = 0, Labels = 1, Properties = 2 };

ExpectedLabel element_label(NodeElement k) {
  switch (k) {
    case NodeElement::Variable: return label_named("Variable Name");
    case NodeElement::Labels: return label_named("Labels");
    case NodeElement::Properties: return label_named("Properties");
  }
  return ExpectedLabel::none();
}

}  // namespace

// Tries the compliant rule first and, if that fails, diagnoses what stands between the parentheses
// as an input of its own. Without an opening parenthesis or a matching closer it yields nothing
// and leaves the position at the start, so a caller can try another reading.
Outcome DiagnosticGrammar::node_pattern_diagnostics() {
  const uint32_t st = pos_;
  if (node_pattern()) return DiagnosticOutcome::clean();
  pos_ = st;
  const Token* t = peek();
  if (!t || !t->is_punct(PunctKind::LParen)) return std::nullopt;
  auto close = group_close(st);
  if (!close) return std::nullopt;
  Outcome r = nested_fn(st + 1, *close, [](DiagnosticGrammar& g) { return g.node_pattern_inside(); });
  if (!r) {
    pos_ = st;
    return std::nullopt;
  }
  // The nested run ends on the closing parenthesis, because the slice excludes it, so it is
  // stepped over here.
  pos_ = *close + 1;
  return r;
}

// Collects variable, labels and properties in whatever order and number they occur, then judges
// the collection. Repeated or misplaced elements are reported first; failing that, the first token
// no element rule could read is explained by the element before it.
Outcome DiagnosticGrammar::node_pattern_inside() {
  std::vector<std::pair<NodeElement, TokenSpan>> elements;
  for (;;) {
    const uint32_t p = pos_;
    if (any_name()) {
      elements.emplace_back(NodeElement::Variable, from(p));
      continue;
    }
    pos_ = p;
    if (node_labels()) {
      elements.emplace_back(NodeElement::Labels, from(p));
      continue;
    }
    pos_ = p;
    if (properties()) {
      elements.emplace_back(NodeElement::Properties, from(p));
      continue;
    }
    pos_ = p;
    // A property map with faults inside still counts as a Properties element, so order and
    // repetition checks see it. Its own findings are dropped here.
    if (map_literal_diagnostics(&DiagnosticGrammar::map_entry_operator)) {
      elements.emplace_back(NodeElement::Properties, from(p));
      continue;
    }
    pos_ = p;
    break;
  }

  DiagnosticOutcome found;
  // Each element is compared with those before it and gets at most one finding per check, tied to
  // the earliest offender. For "a b c" both b and c are superfluous against a. For ":L n" the
  // variable (0) follows labels (1), so it is reported as belonging before them.
  for (size_t i = 1; i < elements.size(); ++i) {
    const auto& [kind, span] = elements[i];
    for (size_t q = 0; q < i; ++q)
      if (elements[q].first == kind) {
        found = push_syntax_error(std::move(found),
                                  SyntaxError::superfluous(element_label(kind), elements[q].second, span, kNode));
        break;
      }
    for (size_t r = 0; r < i; ++r)
      if (elements[r].first > kind) {
        SyntaxError e = SyntaxError::wrong_position_after(element_label(kind), element_label(elements[r].first), span,
                                                          elements[r].second, kNode);
        // The factory fills in labels and spans; the tag is then switched, because the later
        // element belongs before the earlier one.
        e.tag = SyntaxError::Tag::WrongPositionBefore;
        found = push_syntax_error(std::move(found), std::move(e));
        break;
      }
  }
  if (found.has_errors()) {
    // The slice has to count as fully read, or the nested run would discard the findings. Unread
    // tokens behind the elements get no finding of their own in this case.
    pos_ = n_;
    return found;
  }
  // Everything inside read without a finding: the fault lies elsewhere (or
  // in a property map whose findings are not carried here).
  if (at_end()) return give_up();

  // Not empty, since the end of input has been ruled out above.
  const TokenSpan rest{pos_, n_};
  pos_ = n_;
  if (elements.empty()) {
    SyntaxError e;
    e.tag = SyntaxError::Tag::ExpectedButGot;
    e.label = label_named("Variable Name or Node Labels or Properties");
    e.span = rest;
    e.context = kNode;
    return DiagnosticOutcome::of(std::move(e));
  }
  // The last element decides what could still follow: labels or properties after a variable,
  // properties after labels, nothing after properties. With "n 5" the variable covers [0, 1) and
  // the rest is [1, 2).
  const auto& [kind, span] = elements.back();
  switch (kind) {
    case NodeElement::Variable:
      return DiagnosticOutcome::of(SyntaxError::expected(element_label(kind), label_named("Node Labels or Properties"),
                                                         ExpectedLabel::none(), span, rest, kNode));
    case NodeElement::Labels:
      return DiagnosticOutcome::of(SyntaxError::expected(element_label(kind), label_named("Properties"),
                                                         ExpectedLabel::none(), span, rest, kNode));
    case NodeElement::Properties:
      break;
  }
  SyntaxError u;
  u.tag = SyntaxError::Tag::UnexpectedAfter;
  u.label = element_label(kind);
  u.span = rest;
  u.span2 = span;
  u.context = kNode;
  return DiagnosticOutcome::of(std::move(u));
}

Outcome DiagnosticGrammar::pattern_part() {
  const uint32_t st = pos_;
  // A part wrapped in parentheses.
  if (const Token* t = peek(); t && t->is_punct(PunctKind::LParen)) {
    if (auto close = group_close(st)) {
      // An ordinary node also starts with a parenthesis. For "(n)" the inside "n" is no pattern
      // part, so this attempt yields nothing and the same tokens are read as a node below. For
      // "((n))" the inside is a node and its outcome is returned.
      if (Outcome r = nested_fn(st + 1, *close, [](DiagnosticGrammar& g) { return g.pattern_part(); })) {
        pos_ = *close + 1;
        return r;
      }
    }
  }
  pos_ = st;
  Outcome out = node_pattern_diagnostics();
  if (!out) return std::nullopt;
  for (;;) {
    const uint32_t p = pos_;
    // Two dashes in a row must be followed by something the operator rule can diagnose; otherwise
    // the position returns to before the dashes and the loop ends. Whatever is left there stays
    // unread for the caller to deal with.
    if (dash() && dash()) {
      if (Outcome e = diagnostic_operator()) {
        out = merge_syntax_errors(std::move(*out), std::move(*e));
        continue;
      }
    }
    pos_ = p;
    break;
  }
  return out;
}

// Both the name and the "=" must be there for the prefix to be skipped, as in "p = (a)"; with one
// missing, reading restarts at the first token.
Outcome DiagnosticGrammar::pattern_item() {
  const uint32_t st = pos_;
  // A path variable: nothing to report about it.
  if (!(any_name() && punct(PunctKind::Equal))) pos_ = st;
  return pattern_part();
}

// Giving up here voids the findings of the whole run, not just this pattern's, because nested
// slices share the flag.
Outcome DiagnosticGrammar::pattern_list() {
  bool empty = false;
  Outcome r = separated_list(is_comma, ExpectedLabel::punct(PunctKind::Comma), SyntaxKind::GraphMatchPattern,
                             &DiagnosticGrammar::pattern_item, &empty);
  // Nothing readable as a pattern part (a relationship pattern, say): the
  // parts after the first node are not diagnosed yet.
  if (!r || empty) return give_up();
  return r;
}

Outcome DiagnosticGrammar::match_diagnostics() {
  const uint32_t st = pos_;
  if (!kw(Keyword::Optional)) pos_ = st;
  if (peek() && peek()->is_keyword(Keyword::Match)) {
    // The pattern's slice stops at WHERE so that the next link finds the keyword. The pattern is a
    // list with a context of its own, hence the explicit anchor context for findings that refer
    // back to it. If the chain fails, the fallback reports everything after MATCH as malformed.
    return chain(Keyword::Match, SyntaxKind::MatchClause,
                 {
                     {LinkSpec{label_named("MATCH Pattern"), is_where, LinkMode::Fill, false,
                               SyntaxKind::GraphMatchPattern},
                      [](DiagnosticGrammar& g) { return g.pattern_list(); }},
                     {LinkSpec{ExpectedLabel::keyword(Keyword::Where), nullptr, LinkMode::Probe, false, std::nullopt},
                      [](DiagnosticGrammar& g) { return g.keyword_link(Keyword::Where); }},
                     {LinkSpec{label_named("Expression"), nullptr, LinkMode::Fill, false, std::nullopt},
                      [](DiagnosticGrammar& g) { return g.diagnostic_operator(); }},
                 },
                 true);
  }
  pos_ = st;
  return std::nullopt;
}

Outcome DiagnosticGrammar::create_chain() {
  // No stop token is given, as no further link follows the pattern. Without the fallback, a failed
  // chain yields nothing instead of a Malformed finding.
  return chain(Keyword::Create, SyntaxKind::CreateClause,
               {{LinkSpec{label_named("MATCH Pattern"), nullptr, LinkMode::Fill, false, SyntaxKind::GraphMatchPattern},
                 [](DiagnosticGrammar& g) { return g.pattern_list(); }}},
               false);
}

}  // namespace dalq::diagnostic
