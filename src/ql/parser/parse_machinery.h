// Parse machinery over the token list: input position, the furthest-failure
// record and the single-token matchers. Rules are ordinary member functions of
// the grammar built on top of this; the combinator rules (sequence, ordered
// choice, optional parts, repetitions, separated lists, labels) are written
// out with the helpers below so that each follows the same failure rules:
//
//  - rewinding restores the position only; the best failure is never rewound,
//    so failures of abandoned alternatives stay candidates;
//  - a failure recorded at p replaces the best one when that lies before p, is
//    dropped when it lies after p, and at equal positions the earlier one is
//    kept unless it is non-plain (InRule, ExpectedKind) and the new one plain;
//  - a labelled rule runs with a cleared best failure; on failure it wraps
//    what its inner rule left in InRule and records that into the saved best
//    failure at the inner failure's position; on success it merges the inner
//    rule's leftover failure into the saved one.
//
// A quiet run keeps no failures, only the position of the furthest one: the
// rules decide by positions and tokens alone, never by what a failure holds,
// so a quiet run reads a text exactly as a recording one does, without
// building a failure for every alternative that does not fit. A text that
// fails is read again by a recording run for its errors.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql/parse_tree.h"
#include "ql/parser/grammar_error.h"
#include "ql/token.h"

// GCC 12 reports false "may be used uninitialized" warnings for moves out of
// std::optional<LocatedError> once these inline rules are inlined into callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace dalq::grammar {

struct LocatedError {
  uint32_t pos = 0;
  GrammarError error;
};

enum class Space : uint8_t { None, Before, After, Both };

class ParseMachinery {
 public:
  explicit ParseMachinery(const std::vector<Token>& tokens)
      : toks_(tokens), n_(static_cast<uint32_t>(tokens.size())) {}

  // Makes this run a quiet one (see above); call before the first rule.
  void keep_no_failures() { quiet_ = true; }

  uint32_t pos() const { return pos_; }
  void rewind(uint32_t p) { pos_ = p; }
  bool at_end() const { return pos_ >= n_; }
  uint32_t size() const { return n_; }
  const Token* peek() const { return pos_ < n_ ? &toks_[pos_] : nullptr; }
  std::optional<LocatedError>& best() { return best_; }

  // ---- failure recording

  bool would_keep(uint32_t p, bool plain) const {
    if (!best_) return true;
    if (best_->pos > p) return false;
    if (best_->pos < p) return true;
    return plain && !best_->error.is_plain();
  }
  void record(uint32_t p, GrammarError&& e) {
    if (quiet_) return note(p);
    if (would_keep(p, e.is_plain())) best_ = LocatedError{p, std::move(e)};
  }
  void record(LocatedError&& le) { record(le.pos, std::move(le.error)); }

  // Default failure of a token test at p: OtherToken (AnyToken for any_token).
  void fail_token(uint32_t p, ExpectedItem::Kind marker = ExpectedItem::Kind::OtherToken) {
    if (quiet_) return note(p);
    record_token_failure(p, marker);
  }
  // The recording half, kept out of line: the quiet runs that most texts
  // take only note a position, at every token test that does not match.
  [[gnu::noinline]] void record_token_failure(uint32_t p, ExpectedItem::Kind marker) {
    if (!would_keep(p, true)) return;
    ExpectedFound ef;
    ef.expected.push_back(ExpectedItem{marker, {}});
    if (p < n_) {
      ef.found = toks_[p];
      ef.span = TokenSpan{p, p + 1};
    } else {
      ef.span = TokenSpan{p, p};
    }
    best_ = LocatedError{p, GrammarError{std::move(ef)}};
  }
  void fail_kind(uint32_t p, TokenKind kind, TokenSpan span) {
    if (quiet_) return note(p);
    if (!would_keep(p, false)) return;
    best_ = LocatedError{p, GrammarError{ExpectedKind{std::move(kind), span}}};
  }
  void fail_end_expected(uint32_t p) {
    if (quiet_) return note(p);
    ExpectedFound ef;
    ef.expected.push_back(ExpectedItem{ExpectedItem::Kind::EndOfInput, {}});
    if (p < n_) {
      ef.found = toks_[p];
      ef.span = TokenSpan{p, p + 1};
    } else {
      ef.span = TokenSpan{p, p};
    }
    record(p, GrammarError{std::move(ef)});
  }
  TokenSpan one_token_span(uint32_t p) const { return TokenSpan{p, p < n_ ? p + 1 : p}; }

  // ---- labelled rules and replaced failures

  template <class F>
  auto label(GrammarRule rule, F&& f) -> decltype(f()) {
    // Quiet: the wrapped failure lies where the inner one does, and the
    // furthest position merges the same way with or without the wrapping.
    if (quiet_) return f();
    uint32_t start = pos_;
    std::optional<LocatedError> saved = std::move(best_);
    best_.reset();
    auto res = f();
    std::optional<LocatedError> inner = std::move(best_);
    best_ = std::move(saved);
    if (res) {
      if (inner) record(std::move(*inner));
    } else {
      assert(inner && "labelled rule failed without recording a failure");
      if (inner) {
        uint32_t at = inner->pos;
        InRule wrapped{share_error(std::move(inner->error)), TokenSpan{start, pos_ > start ? pos_ : start}, rule};
        record(at, GrammarError{std::move(wrapped)});
      }
    }
    return res;
  }

  // Runs f; when it fails, its failure is replaced by "expected `kind`" at
  // the inner failure's position, spanning from the start to that token.
  template <class F>
  auto replace_kind(const TokenKind& kind, F&& f) -> decltype(f()) {
    if (quiet_) {
      QuietFailure inner;
      auto res = run_quiet(f, inner);
      if (res) {
        if (inner.set) note(inner.pos);
      } else {
        note(inner.set ? inner.pos : pos_);
      }
      return res;
    }
    uint32_t start = pos_;
    std::optional<LocatedError> saved = std::move(best_);
    best_.reset();
    auto res = f();
    std::optional<LocatedError> inner = std::move(best_);
    best_ = std::move(saved);
    if (res) {
      if (inner) record(std::move(*inner));
    } else {
      uint32_t at = inner ? inner->pos : pos_;
      uint32_t end = at < n_ ? at + 1 : at;
      fail_kind(at, kind, TokenSpan{start, end > start ? end : start});
    }
    return res;
  }

  // Runs f, alternative number `alt` of a choice starting here, and
  // remembers its failure: where it left the position and the failure it
  // recorded. Trying the same alternative at the same position again replays
  // that instead of reading the tokens again. Without it nested constructs
  // that fail deep inside are read once per way of reaching them, which grows
  // exponentially with depth (a CASE that fails deep inside is read again as
  // a variable named CASE followed by WHEN ...). Sound because a rule's
  // outcome depends on its start position only; replaying the failure run
  // with a cleared best failure into the saved one is exactly what running f
  // on the saved one would record.
  template <class F>
  auto once(uint8_t alt, F&& f) -> decltype(f()) {
    const uint64_t key = (uint64_t{pos_} << 8) | alt;
    if (auto it = failed_.find(key); it != failed_.end()) {
      pos_ = it->second.end;
      if (quiet_) {
        if (it->second.quiet.set) note(it->second.quiet.pos);
        return decltype(f()){};
      }
      const std::optional<LocatedError>& f0 = it->second.failure;
      if (f0 && would_keep(f0->pos, f0->error.is_plain())) record(LocatedError(*f0));
      return decltype(f()){};
    }
    const uint32_t st = pos_;
    if (quiet_) {
      QuietFailure inner;
      auto res = run_quiet(f, inner);
      if (!res && inner.set && inner.pos > st) failed_.emplace(key, FailedAlternative{pos_, std::nullopt, inner});
      if (inner.set) note(inner.pos);
      return res;
    }
    std::optional<LocatedError> saved = std::move(best_);
    best_.reset();
    auto res = f();
    std::optional<LocatedError> inner = std::move(best_);
    best_ = std::move(saved);
    // A failure at the first token read nothing: trying again costs as
    // little as looking it up.
    if (!res && inner && inner->pos > st) failed_.emplace(key, FailedAlternative{pos_, inner, {}});
    if (inner) record(std::move(*inner));
    return res;
  }

  // Optional part: on failure rewind and yield absent (the failure stays).
  template <class F>
  auto opt(F&& f) -> decltype(f()) {
    uint32_t st = pos_;
    auto r = f();
    if (!r) pos_ = st;
    return r;
  }

  // ---- single-token matchers

  bool space_ok(const Token& t, Space s) const {
    switch (s) {
      case Space::None: return true;
      case Space::Before: return t.space_before;
      case Space::After: return t.space_after;
      case Space::Both: return t.space_before && t.space_after;
    }
    return true;
  }

  bool kw(Keyword k, Space s = Space::None) {
    const Token* t = peek();
    if (t && t->form == TokenForm::Keyword && t->keyword == k && space_ok(*t, s)) {
      ++pos_;
      return true;
    }
    fail_token(pos_);
    return false;
  }
  // A keyword among `ks`; yields its id.
  std::optional<Keyword> kw_of(std::initializer_list<Keyword> ks) {
    const Token* t = peek();
    if (!t) {
      fail_token(pos_, ExpectedItem::Kind::AnyToken);
      return std::nullopt;
    }
    if (t->form == TokenForm::Keyword) {
      for (Keyword k : ks) {
        if (t->keyword == k) {
          ++pos_;
          return k;
        }
      }
    }
    fail_token(pos_);
    return std::nullopt;
  }

  bool punct(PunctKind k) {
    const Token* t = peek();
    if (t && t->form == TokenForm::Punct && t->punct.kind == k) {
      ++pos_;
      return true;
    }
    fail_token(pos_);
    return false;
  }
  bool punct_pred(bool (*pred)(const Token&)) {
    const Token* t = peek();
    if (t && t->form == TokenForm::Punct && pred(*t)) {
      ++pos_;
      return true;
    }
    fail_token(pos_);
    return false;
  }
  bool dot_no_space_after() {
    return punct_pred([](const Token& t) { return t.punct.kind == PunctKind::Dot && !t.space_after; });
  }
  bool dot_no_space_before() {
    return punct_pred([](const Token& t) { return t.punct.kind == PunctKind::Dot && !t.space_before; });
  }
  bool dot_no_space_around() {
    return punct_pred([](const Token& t) {
      return t.punct.kind == PunctKind::Dot && !t.space_before && !t.space_after;
    });
  }
  bool dollar_no_space_after() {
    return punct_pred([](const Token& t) { return t.punct.kind == PunctKind::Dollar && !t.space_after; });
  }
  bool dash() {
    return punct_pred([](const Token& t) {
      return t.punct.kind == PunctKind::Minus || t.punct.kind == PunctKind::ArrowLine;
    });
  }
  bool right_head() {
    return punct_pred([](const Token& t) {
      return t.punct.kind == PunctKind::GreaterThan || t.punct.kind == PunctKind::ArrowHeadRight;
    });
  }
  bool left_head() {
    return punct_pred([](const Token& t) {
      return t.punct.kind == PunctKind::LessThan || t.punct.kind == PunctKind::ArrowHeadLeft;
    });
  }
  // The range operator "..": a dot without space after, then one without
  // space before.
  bool range_dots() { return dot_no_space_after() && dot_no_space_before(); }

  // identifier: a name token.
  std::optional<SpannedName> identifier() {
    const Token* t = peek();
    if (t && t->form == TokenForm::Identifier) {
      SpannedName n{t->text, TokenSpan{pos_, pos_ + 1}};
      ++pos_;
      return n;
    }
    fail_token(pos_);
    return std::nullopt;
  }
  // any_name: a name token or any keyword token (its letters as written).
  std::optional<SpannedName> any_name() {
    const Token* t = peek();
    if (t && (t->form == TokenForm::Identifier || t->form == TokenForm::Keyword)) {
      SpannedName n{t->text, TokenSpan{pos_, pos_ + 1}};
      ++pos_;
      return n;
    }
    fail_token(pos_);
    return std::nullopt;
  }
  // A name whose failure is reported as an expected SymbolicNameString.
  std::optional<SpannedName> name() {
    const Token* t = peek();
    if (t && (t->form == TokenForm::Identifier || t->form == TokenForm::Keyword)) {
      SpannedName n{t->text, TokenSpan{pos_, pos_ + 1}};
      ++pos_;
      return n;
    }
    fail_kind(pos_, TokenKind::of(TokenKindTag::SymbolicNameString), one_token_span(pos_));
    return std::nullopt;
  }

  std::optional<Literal> literal_value() {
    const Token* t = peek();
    if (t) {
      if (t->form == TokenForm::Literal) {
        ++pos_;
        return t->literal();
      }
      if (t->form == TokenForm::Keyword) {
        if (t->keyword == Keyword::True || t->keyword == Keyword::False) {
          ++pos_;
          return Literal::make_bool(t->keyword == Keyword::True);
        }
        if (t->keyword == Keyword::Null) {
          ++pos_;
          return Literal::make_null();
        }
      }
    }
    fail_token(pos_);
    return std::nullopt;
  }

  std::optional<int64_t> integer_literal() {
    const Token* t = peek();
    if (t && t->is_integer()) {
      ++pos_;
      return t->integer;
    }
    fail_token(pos_);
    return std::nullopt;
  }

  // any_token: every token; fails only at the end of input (AnyToken).
  const Token* any_token() {
    const Token* t = peek();
    if (!t) {
      fail_token(pos_, ExpectedItem::Kind::AnyToken);
      return nullptr;
    }
    ++pos_;
    return t;
  }
  // token_except: any token whose keyword id / punctuation kind is not in
  // the sets (keywords are excluded whatever their whitespace flags).
  const Token* token_except(std::initializer_list<Keyword> kws, std::initializer_list<PunctKind> puncts = {}) {
    uint32_t p = pos_;
    const Token* t = any_token();
    if (!t) return nullptr;
    bool excluded = false;
    if (t->form == TokenForm::Keyword) {
      for (Keyword k : kws) excluded = excluded || t->keyword == k;
    } else if (t->form == TokenForm::Punct) {
      for (PunctKind k : puncts) excluded = excluded || t->punct.kind == k;
    }
    if (!excluded) return t;
    pos_ = p;
    fail_token(p);
    return nullptr;
  }
  // name_or_integer_text: a name, a keyword or a decimal integer (printed).
  std::optional<std::string> name_or_integer_text() {
    const Token* t = peek();
    if (t && (t->form == TokenForm::Identifier || t->form == TokenForm::Keyword)) {
      ++pos_;
      return t->text;
    }
    if (t && t->is_integer() && t->radix == Radix::Dec) {
      ++pos_;
      return std::to_string(t->integer);
    }
    fail_token(pos_);
    return std::nullopt;
  }
  // A punctuation token opening a group (of kind `k` when given); yields the
  // group id. Records only the default failure.
  std::optional<uint32_t> opens_group(std::optional<PunctKind> k = std::nullopt) {
    const Token* t = peek();
    if (t && t->form == TokenForm::Punct && t->group_role == GroupRole::Start && (!k || t->punct.kind == *k)) {
      ++pos_;
      return t->group;
    }
    fail_token(pos_);
    return std::nullopt;
  }

  // Identifier whose upper-cased text equals `word` (EXPLAIN, PRAGMA, ...).
  std::optional<SpannedName> identifier_keyword(std::string_view word);

  // "(" / "[" / "{" opening a delimiter group; yields the group id.
  std::optional<uint32_t> open(PunctKind o) {
    const Token* t = peek();
    uint32_t p = pos_;
    if (!t || t->form != TokenForm::Punct) {
      fail_token(p);
      return std::nullopt;
    }
    if (t->punct.kind != o) {
      TokenKind k = TokenKind::of(TokenKindTag::Punct);
      k.punct = o;
      fail_kind(p, k, TokenSpan{p, p + 1});
      return std::nullopt;
    }
    if (t->group_role != GroupRole::Start) {
      record(p, GrammarError{GrammarInternal{FrontEndFault::PunctGroupDelimiterInfoMissing, {p, p + 1}}});
      return std::nullopt;
    }
    ++pos_;
    return t->group;
  }
  // The closer of group `g` only.
  bool close(PunctKind c, uint32_t g) {
    const Token* t = peek();
    uint32_t p = pos_;
    if (!t || t->form != TokenForm::Punct) {
      fail_token(p);
      return false;
    }
    if (t->punct.kind != c) {
      TokenKind k = TokenKind::of(TokenKindTag::Punct);
      k.punct = c;
      fail_kind(p, k, TokenSpan{p, p + 1});
      return false;
    }
    if (t->group_role == GroupRole::End) {
      if (t->group == g) {
        ++pos_;
        return true;
      }
      TokenKind k = TokenKind::of(TokenKindTag::GroupEndDelimiter);
      k.punct = c;
      k.group = g;
      fail_kind(p, k, TokenSpan{p, p + 1});
      return false;
    }
    record(p, GrammarError{GrammarInternal{FrontEndFault::PunctGroupDelimiterInfoMissing, {p, p + 1}}});
    return false;
  }

 protected:
  const std::vector<Token>& toks_;
  uint32_t n_;
  uint32_t pos_ = 0;
  std::optional<LocatedError> best_;  // stays empty in a quiet run
  bool quiet_ = false;

  // The furthest failure of a quiet run: its position only.
  struct QuietFailure {
    uint32_t pos = 0;
    bool set = false;
  };
  void note(uint32_t p) {
    if (!qbest_.set || qbest_.pos < p) qbest_ = QuietFailure{p, true};
  }
  // Runs f without recording failures from an earlier point: `inner` gets
  // the furthest failure f noted, and the caller's is kept as it was.
  template <class F>
  auto run_quiet(F&& f, QuietFailure& inner) -> decltype(f()) {
    const QuietFailure saved = qbest_;
    qbest_ = {};
    auto res = f();
    inner = qbest_;
    qbest_ = saved;
    return res;
  }

 private:

  struct FailedAlternative {
    uint32_t end = 0;
    std::optional<LocatedError> failure;
    QuietFailure quiet;
  };
  QuietFailure qbest_;
  std::unordered_map<uint64_t, FailedAlternative> failed_;  // by position << 8 | alternative
};

}  // namespace dalq::grammar

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
