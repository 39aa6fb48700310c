/*
 * Explains a parse failure by finding, among the tokens, syntax that is recognised but not
 * supported, and builds a report that names it. One function reduces the parser's errors to the
 * furthest token they reach; the other takes such a token index and walks the tokens from the
 * left, asking a Scan what starts or sits at each one. The Scan pairs up the group delimiters
 * once, when it is built, and its lookups rely on those tables. Matching a shape is not enough:
 * the failure must also lie in the match's check range, so the shapes themselves can be loose. If
 * nothing fits, the result is empty.
 */
#include "ql/unsupported_constructs.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "ql/parser/grammar_error.h"

namespace dalq {

namespace {

// The largest size_t, so it fails the bounds checks of the lookup helpers, but kNone + 1 wraps to
// 0, the first token. Test an index against kNone before adding to it.
constexpr size_t kNone = static_cast<size_t>(-1);

// A construct found in the tokens: the tokens the report points at, the
// tokens the parser's failure must lie in (or just after) for the text to
// be refused by it, and the refusal.
struct Construct {
  // Token indexes with both ends included. The two ranges often agree, but a whole-statement
  // refusal points at the opening words and accepts a failure anywhere up to the statement's end.
  size_t first = 0, last = 0;
  size_t check_first = 0, check_last = 0;
  std::string message;
};

class Scan {
 public:
  explicit Scan(const std::vector<Token>& toks)
      : t_(toks), partner_(toks.size(), kNone), opener_(toks.size(), kNone), after_in_(toks.size(), false) {
    // Only groups still open are on this stack, innermost last. The flag belongs to one group, so
    // an IN inside a nested group does not mark the outer one.
    std::vector<std::pair<size_t, bool>> open;  // opener, an IN or | seen in it so far
    for (size_t i = 0; i < t_.size(); ++i) {
      if (!open.empty()) {
        opener_[i] = open.back().first;
        after_in_[i] = open.back().second;
        // The flag is raised after it was copied to this token, so it marks only what follows. In
        // [x IN xs WHERE x > 1] the WHERE gets true, which keeps the comprehension from being
        // taken for a relationship pattern with a WHERE inside.
        if (t_[i].is_keyword(Keyword::In) || t_[i].is_punct(PunctKind::Bar)) open.back().second = true;
      }
      if (t_[i].group_role == GroupRole::Start) {
        open.emplace_back(i, false);
      } else if (t_[i].group_role == GroupRole::End && !open.empty() && t_[open.back().first].group == t_[i].group) {
        // Both ends point at each other. A delimiter that has no match by group id keeps kNone,
        // which is why callers test partner_ before using it.
        partner_[open.back().first] = i;
        partner_[i] = open.back().first;
        open.pop_back();
        // The closer was given its own group's opener above. After the pop it gets the enclosing
        // one, the same value its opening delimiter has.
        opener_[i] = open.empty() ? kNone : open.back().first;
      }
    }
  }

  // Gives at most one construct per token. A statement form wins over a clause form at the same
  // token, even if the caller then rejects it because of where the failure lies.
  std::optional<Construct> at(size_t i) const {
    if (statement_start(i)) {
      if (auto c = statement_construct(i)) return c;
    }
    return clause_construct(i);
  }

 private:
  size_t n() const { return t_.size(); }
  // An index past the end simply does not match, so the patterns can look ahead freely. The same
  // holds for i - 1 when i is 0, as it wraps to a huge value.
  bool punct(size_t i, PunctKind k) const { return i < n() && t_[i].is_punct(k); }
  bool kw(size_t i, Keyword k) const { return i < n() && t_[i].is_keyword(k); }
  // A keyword or an unquoted name spelt `upper`, in any case.
  bool word(size_t i, std::string_view upper) const {
    if (i >= n()) return false;
    const Token& t = t_[i];
    // A quoted name is never taken for a word of the language, so `SHOW` in backquotes does not
    // match SHOW.
    if (t.form != TokenForm::Keyword && (t.form != TokenForm::Identifier || t.quoted)) return false;
    if (t.text.size() != upper.size()) return false;
    for (size_t k = 0; k < upper.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(t.text[k])) != upper[k]) return false;
    return true;
  }
  // Keywords count as names here, and so do quoted identifiers.
  bool name(size_t i) const {
    return i < n() && (t_[i].form == TokenForm::Identifier || t_[i].form == TokenForm::Keyword);
  }
  bool statement_start(size_t i) const {
    if (i == 0 || punct(i - 1, PunctKind::SemiColon)) return true;
    // In EXPLAIN ANALYZE GRANT, token 2 is a start because the two words before it are a prefix.
    // ANALYZE without EXPLAIN before it does not make one.
    return word(i - 1, "EXPLAIN") || (word(i - 1, "ANALYZE") && i >= 2 && word(i - 2, "EXPLAIN"));
  }
  size_t statement_last(size_t i) const {
    while (i + 1 < n() && !punct(i + 1, PunctKind::SemiColon)) ++i;
    return i;
  }
  // Upper-cased words from i up to (not including) the first token that is
  // no plain word, at most `max` of them.
  size_t words_end(size_t i, size_t max) const {
    size_t j = i;
    // Stopping at YIELD, WHERE and RETURN keeps the user's own names out of the message: SHOW
    // DATABASES YIELD name gives "SHOW DATABASES".
    while (j < n() && j - i < max && !word(j, "YIELD") && !word(j, "WHERE") && !word(j, "RETURN")) {
      const Token& t = t_[j];
      if (t.form != TokenForm::Keyword && (t.form != TokenForm::Identifier || t.quoted)) break;
      if (!std::all_of(t.text.begin(), t.text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        break;
      ++j;
    }
    return j;
  }
  std::string upper_words(size_t i, size_t end) const {
    std::string out;
    for (size_t j = i; j < end; ++j) {
      if (!out.empty()) out += ' ';
      for (char c : t_[j].text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
  }
  Construct whole_statement(size_t i, size_t last, std::string what) const {
    // The report covers i to last, while the check range runs to the end of the statement, since
    // the parser may get past the opening words before it fails.
    return Construct{i, last, i, statement_last(i), std::move(what) + " is not supported yet"};
  }
  Construct here(size_t first, size_t last, std::string message) const {
    return Construct{first, last, first, last, std::move(message)};
  }

  // Statements whose first words name what they are.
  std::optional<Construct> statement_construct(size_t i) const {
    if (word(i, "SHOW")) {
      // SHOW CURRENT GRAPH is left out of the refusals; any other SHOW is matched.
      if (word(i + 1, "CURRENT") && word(i + 2, "GRAPH")) return std::nullopt;
      const size_t end = std::max(words_end(i, 5), i + 1);
      return whole_statement(i, end - 1, upper_words(i, end));
    }
    if (word(i, "USE") && name(i + 1)) return whole_statement(i, i, "USE");
    if (word(i, "PROFILE")) return whole_statement(i, i, "PROFILE");
    for (std::string_view w : {"GRANT", "DENY", "REVOKE", "ALTER", "RENAME", "TERMINATE", "ENABLE", "DEALLOCATE",
                               "REALLOCATE", "DRYRUN", "START", "STOP"}) {
      if (!word(i, w)) continue;
      // The second word joins the message only for these two: ALTER DATABASE x is reported as
      // "ALTER DATABASE", but RENAME ROLE x as "RENAME".
      const bool database = word(i + 1, "DATABASE") || word(i + 1, "SERVER");
      return whole_statement(i, database ? i + 1 : i, upper_words(i, database ? i + 2 : i + 1));
    }
    if (!word(i, "CREATE") && !word(i, "DROP")) return std::nullopt;
    // j steps over the optional words to the one that names the object. For CREATE OR REPLACE
    // COMPOSITE DATABASE x it ends at i + 4; the report covers all five tokens, but the message
    // says just "CREATE DATABASE".
    size_t j = i + 1;
    if (word(j, "OR") && word(j + 1, "REPLACE")) j += 2;
    if (word(j, "COMPOSITE")) ++j;
    for (std::string_view w : {"DATABASE", "ALIAS", "USER", "ROLE", "SERVER"})
      if (word(j, w)) return whole_statement(i, j, upper_words(i, i + 1) + " " + std::string(w));
    for (std::string_view w : {"TEXT", "RANGE", "POINT", "LOOKUP", "BTREE"})
      if (word(i, "CREATE") && word(j, w) && word(j + 1, "INDEX")) return whole_statement(i, j + 1, upper_words(i, j + 2));
    // The colon right after ON is what tells this form from an index on a parenthesised pattern.
    if (word(j, "INDEX") && word(j + 1, "ON") && punct(j + 2, PunctKind::Colon))
      return whole_statement(i, j + 1, upper_words(i, i + 1) + " INDEX ON :Label(key)");
    if (word(j, "CONSTRAINT")) {
      const size_t last = statement_last(i);
      // ASSERT can stand far from the start, so the whole statement is searched, but not past its
      // semicolon.
      for (size_t k = j + 1; k <= last; ++k)
        if (word(k, "ASSERT") || (word(k, "ON") && punct(k + 1, PunctKind::LParen)))
          return whole_statement(i, j, upper_words(i, i + 1) + " CONSTRAINT ON ... ASSERT");
    }
    return std::nullopt;
  }

  // The last token of an arrow may be any of these, and some of them are also comparison or minus
  // operators, so callers ask for more evidence where that matters.
  bool arrow_end(size_t i) const {
    return i < n() && (t_[i].is_punct(PunctKind::GreaterThan) || t_[i].is_punct(PunctKind::Minus) ||
                       t_[i].is_punct(PunctKind::ArrowHeadRight) || t_[i].is_punct(PunctKind::ArrowLine));
  }
  // A parenthesised group whose first token opens another: a parenthesised
  // path pattern ((a)-->(b)).
  bool path_group(size_t open) const {
    // Arithmetic such as ((1 + 2) + 3) * 4 has this shape too. Such a match counts only if the
    // parser failed within its range.
    return open != kNone && punct(open, PunctKind::LParen) && punct(open + 1, PunctKind::LParen);
  }
  // {n}, {n,}, {,m}, {n,m}
  bool quantifier_braces(size_t open) const {
    if (!punct(open, PunctKind::LCurly) || partner_[open] == kNone) return false;
    const size_t close = partner_[open];
    // At most three tokens fit between the braces: for {1,3} the closer is at open + 4, the
    // furthest allowed. Empty braces are no quantifier.
    if (close == open + 1 || close > open + 4) return false;
    for (size_t k = open + 1; k < close; ++k)
      if (!t_[k].is_integer() && !punct(k, PunctKind::Comma)) return false;
    return true;
  }
  // Tries the forms in order and returns the first that fits. Token i is the anchor, not always
  // the first token reported: a SHORTEST may take in the word before it, and a WHERE may reach
  // back to its group's opener.
  std::optional<Construct> clause_construct(size_t i) const {
    // CALL { ... } IN [CONCURRENT] TRANSACTIONS
    if (punct(i, PunctKind::RCurly) && kw(i + 1, Keyword::In) && partner_[i] != kNone && partner_[i] > 0 &&
        kw(partner_[i] - 1, Keyword::Call)) {
      // Here i is the closing brace of a group that directly follows CALL, so the report starts at
      // the IN after it.
      size_t j = i + 2;
      if (word(j, "CONCURRENT")) ++j;
      if (word(j, "TRANSACTIONS"))
        return here(i + 1, j, "CALL { } IN TRANSACTIONS is not supported yet");
    }
    // CALL (a, b) { ... }, OPTIONAL CALL
    if (kw(i, Keyword::Call) && punct(i + 1, PunctKind::LParen) && partner_[i + 1] != kNone &&
        punct(partner_[i + 1] + 1, PunctKind::LCurly)) {
      const size_t close = partner_[i + 1];
      // The check range takes in the opening brace as well. With CALL (a, b) { at tokens 0 to 6,
      // the report covers 0 to 5 and the check range is 0 to 6, so a failure at 7 is still
      // accepted.
      return Construct{i, close, i, close + 1, "CALL (...) { } is not supported yet"};
    }
    if (word(i, "OPTIONAL") && kw(i + 1, Keyword::Call)) return here(i, i + 1, "OPTIONAL CALL is not supported yet");
    // Clauses of later dialects.
    if (word(i, "FINISH")) return here(i, i, "FINISH is not supported yet");
    if (word(i, "NODETACH") && word(i + 1, "DELETE")) return here(i, i + 1, "NODETACH DELETE is not supported yet");
    // The name and the equals sign are required because LET alone could be an ordinary name.
    if (word(i, "LET") && name(i + 1) && punct(i + 2, PunctKind::Equal)) return here(i, i, "LET is not supported yet");
    // With a parenthesis after it, FILTER is left to the function form below.
    if (word(i, "FILTER") && !punct(i + 1, PunctKind::LParen)) return here(i, i, "FILTER is not supported yet");
    if (word(i, "OFFSET")) return here(i, i, "OFFSET is not supported yet");
    if (word(i, "NULLS") && (word(i + 1, "FIRST") || word(i + 1, "LAST")))
      return here(i, i + 1, "NULLS FIRST and NULLS LAST are not supported yet");
    // COLLECT { ... }
    if (word(i, "COLLECT") && punct(i + 1, PunctKind::LCurly) && partner_[i + 1] != kNone)
      return here(i, partner_[i + 1], "COLLECT { } is not supported yet");
    // filter(x IN list WHERE p), extract(x IN list | e)
    for (std::string_view f : {"FILTER", "EXTRACT"}) {
      if (!word(i, f) || !punct(i + 1, PunctKind::LParen) || partner_[i + 1] == kNone) continue;
      // After a dot the word is a property or part of a longer name, not the old function.
      if (i > 0 && punct(i - 1, PunctKind::Dot)) continue;
      // In filter(x IN list WHERE p) the IN is three tokens after the name. A call like
      // filter(list) has none there and is left alone.
      if (!kw(i + 3, Keyword::In)) continue;
      std::string what = f == "FILTER" ? "filter(...)" : "extract(...)";
      return here(i, partner_[i + 1], what + " is not supported yet");
    }
    // Path selectors and match modes.
    if (kw(i, Keyword::Shortest)) {
      // Widened to the whole selector: ALL or ANY before it, then an optional count and GROUP or
      // GROUPS. SHORTEST 2 GROUPS is reported from i to i + 2.
      size_t first = i, last = i;
      if (i > 0 && (kw(i - 1, Keyword::All) || kw(i - 1, Keyword::Any))) first = i - 1;
      if (i + 1 < n() && t_[i + 1].is_integer()) last = i + 1;
      if (word(last + 1, "GROUP") || word(last + 1, "GROUPS")) ++last;
      return here(first, last, "path selectors (SHORTEST, ALL SHORTEST, ANY SHORTEST) are not supported yet");
    }
    if (kw(i, Keyword::Match) && ((word(i + 1, "REPEATABLE") && (word(i + 2, "ELEMENTS") || word(i + 2, "ELEMENT"))) ||
                                  (word(i + 1, "DIFFERENT") &&
                                   (word(i + 2, "RELATIONSHIPS") || word(i + 2, "RELATIONSHIP"))))) {
      return here(i + 1, i + 2, "match modes (REPEATABLE ELEMENTS, DIFFERENT RELATIONSHIPS) are not supported yet");
    }
    // Quantified path patterns: -->{1,3}, -->+, ((a)-->(b))*, ((a)-->(b) WHERE ...)
    constexpr const char* kQuantified = "quantified path patterns are not supported yet";
    if (i > 0 && quantifier_braces(i) && (arrow_end(i - 1) || punct(i - 1, PunctKind::RParen)))
      return here(i, partner_[i], kQuantified);
    if (i > 0 && (punct(i, PunctKind::Plus) || punct(i, PunctKind::Asterisk))) {
      // The parenthesis of the next node is needed because the token before may be an operator: in
      // a > +1 the plus follows a GreaterThan but no parenthesis follows, so nothing matches.
      if (arrow_end(i - 1) && punct(i + 1, PunctKind::LParen)) return here(i, i, kQuantified);
      if (punct(i - 1, PunctKind::RParen) && path_group(partner_[i - 1])) return here(partner_[i - 1], i, kQuantified);
    }
    // The innermost group must itself be the path group; a WHERE nested deeper has another opener.
    if (kw(i, Keyword::Where) && path_group(opener_[i])) return here(opener_[i], i, kQuantified);
    // (n:Label WHERE ...), -[r:T WHERE ...]->
    if (kw(i, Keyword::Where) && opener_[i] != kNone &&
        (punct(opener_[i], PunctKind::LParen) || punct(opener_[i], PunctKind::LBracket)) &&
        !after_in_[i] &&
        (name(opener_[i] + 1) || punct(opener_[i] + 1, PunctKind::Colon)) &&
        !(opener_[i] > 0 && t_[opener_[i] - 1].form == TokenForm::Identifier))
      return here(i, i, "WHERE inside a node or relationship pattern is not supported yet");
    // Labels: :$(expr), :A|B, :A&B, :!A, :%, :(A|B)
    if ((punct(i, PunctKind::Colon) || kw(i, Keyword::Is)) &&
        !(opener_[i] != kNone && punct(opener_[i], PunctKind::LCurly))) {
      // A colon directly inside curly braces has been ruled out above, as it parts a map key from
      // its value there.
      if (punct(i + 1, PunctKind::Dollar) && punct(i + 2, PunctKind::LParen) && partner_[i + 2] != kNone)
        return here(i, partner_[i + 2], "dynamic labels and types ($(...)) are not supported yet");
      if (punct(i, PunctKind::Colon)) {
        constexpr const char* kLabels = "label expressions (A|B, A&B, !A, %) are not supported yet";
        // A parenthesis after the colon counts only with a name before the colon, as in n:(A|B).
        if (punct(i + 1, PunctKind::Exclamation) || punct(i + 1, PunctKind::Percent) ||
            (punct(i + 1, PunctKind::LParen) && i > 0 && name(i - 1)))
          return here(i, i + 1, kLabels);
        // A relationship type list such as [:T|U] fits as well, so the failure position decides.
        // The end is capped for text that stops early: in (n:A| the colon is token 2, and the
        // report ends at 4, not 5.
        if (name(i + 1) && (punct(i + 2, PunctKind::Bar) || punct(i + 2, PunctKind::Ampersand)))
          return here(i, std::min(i + 3, n() - 1), kLabels);
      }
    }
    // SET x[k] = v, SET n.list[i] = v, REMOVE n[k]
    if (punct(i, PunctKind::LBracket) && partner_[i] != kNone) {
      // Walks back over dotted names to the start of the target. For SET n.list[i] = v, the
      // bracket is token 4; s goes from 4 to 2, so the target is token 1 and the report covers
      // n.list[i], tokens 1 to 6.
      size_t s = i;
      while (s >= 3 && punct(s - 2, PunctKind::Dot) && name(s - 1) && name(s - 3)) s -= 2;
      if (s >= 2 && name(s - 1)) {
        const size_t target = s - 1, close = partner_[i];
        // A comma stands for a later item of a SET list. It also fits RETURN a, x[0] = 1, where
        // again only a failure in the range makes it count.
        const bool after_set = kw(target - 1, Keyword::Set) || punct(target - 1, PunctKind::Comma);
        const bool after_remove = kw(target - 1, Keyword::Remove) || punct(target - 1, PunctKind::Comma);
        if (after_set && (punct(close + 1, PunctKind::Equal) || punct(close + 1, PunctKind::PlusEqual)))
          return Construct{target, close, target, close + 1,
                           "assignment to a subscript (SET x[key] = ...) is not supported yet"};
        if (after_remove && kw(target - 1, Keyword::Remove))
          return Construct{target, close, target, close + 1, "REMOVE of a subscript (x[key]) is not supported yet"};
      }
    }
    if (punct(i, PunctKind::BarBar)) return here(i, i, "the || operator is not supported yet");
    // x IS :: INTEGER, x IS TYPED INTEGER, x :: INTEGER
    if (punct(i, PunctKind::ColonColon) || (kw(i, Keyword::Is) && (kw(i + 1, Keyword::Typed) ||
                                                                    punct(i + 1, PunctKind::ColonColon) ||
                                                                    (kw(i + 1, Keyword::Not) &&
                                                                     (kw(i + 2, Keyword::Typed) ||
                                                                      punct(i + 2, PunctKind::ColonColon)))))) {
      // IS is itself a keyword, so for x IS TYPED INTEGER the loop stops at once and the report
      // covers IS TYPED. The cap keeps the end inside the token list.
      size_t last = i;
      while (last + 1 < n() && !name(last)) ++last;
      return here(i, std::min(last + 1, n() - 1), "type predicates (IS :: TYPE) are not supported yet");
    }
    return std::nullopt;
  }

  // A reference, so the token list must outlive the Scan and stay unchanged: the tables below are
  // indexed by its positions.
  const std::vector<Token>& t_;
  std::vector<size_t> partner_;  // the other end of a group's delimiter
  std::vector<size_t> opener_;   // the opener of the innermost group holding the token
  std::vector<bool> after_in_;   // an IN or | comes before the token in its group (a comprehension)
};

// Follows nested InRule errors down to the one that holds no further error. The result points into
// e and lives only as long as it does.
const GrammarError* innermost(const GrammarError& e) {
  const GrammarError* cur = &e;
  for (;;) {
    const auto* r = std::get_if<InRule>(&cur->v);
    if (r == nullptr || !r->inner) return cur;
    cur = r->inner.get();
  }
}

}  // namespace

// Takes the innermost cause of each error and keeps the largest position, so errors at 3, 7 and 5
// give 7. Without errors the result is empty.
std::optional<uint32_t> furthest_failure_token(const std::vector<GrammarError>& errors) {
  std::optional<uint32_t> out;
  for (const GrammarError& e : errors) {
    const GrammarError* in = innermost(e);
    std::optional<uint32_t> at;
    if (const auto* f = std::get_if<ExpectedFound>(&in->v)) at = f->span.start;
    if (const auto* k = std::get_if<ExpectedKind>(&in->v)) at = k->span.start;
    // A rule with no inner error has no found token to point at, so the end of its span is used.
    if (const auto* r = std::get_if<InRule>(&in->v)) at = r->span.end;
    if (at && (!out || *at > *out)) out = at;
  }
  return out;
}

// The first match from the left whose range holds failed_at is reported; failed_at is an index
// into toks.
std::optional<QueryReport> unsupported_construct(const std::vector<Token>& toks, const TokenSpans& token_spans,
                                                 uint32_t failed_at) {
  if (toks.empty()) return std::nullopt;
  const Scan scan(toks);
  for (size_t i = 0; i < toks.size(); ++i) {
    std::optional<Construct> c = scan.at(i);
    // The extra token allows for a parser that fails only once the construct is over. For SHOW
    // DATABASES, tokens 0 and 1, a failure at 2, the end of the text, still counts.
    if (!c || failed_at < c->check_first || failed_at > c->check_last + 1) continue;
    // The spans are asked for only once a construct has passed the check.
    const std::vector<SourceSpan>& spans = token_spans.get();
    if (c->last >= spans.size() || c->first > c->last) continue;
    SourceSpan at = spans[c->first];
    at.byte_end = spans[c->last].byte_end;
    at.end_line = spans[c->last].end_line;
    at.end_col = spans[c->last].end_col;
    at.width = 0;
    // Sums the tokens' own widths, so spaces between them are not counted: SHOW DATABASES gives 4
    // + 9 = 13, while its byte range also holds the space.
    for (size_t k = c->first; k <= c->last; ++k) at.width += spans[k].width;
    return QueryReport::message(std::move(c->message), at);
  }
  return std::nullopt;
}

}  // namespace dalq
