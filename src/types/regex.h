// Regular expressions of the query language's `=~`: the whole text must
// match the pattern (as Java's String.matches does), patterns are read in
// PCRE2's syntax in UTF mode, and every match is bounded so that a pattern
// that backtracks without end stops with an error instead of stalling the
// statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "types/result.h"

namespace dalq {

// Why a pattern does not compile: PCRE2's words, and how many characters of
// the pattern were read when it stopped.
struct RegexSyntaxError {
  std::string reason;
  std::size_t at_character = 0;
};

// "<reason> at character <n> of the pattern".
std::string regex_syntax_text(const RegexSyntaxError& e);

enum class RegexOutcome : std::uint8_t {
  Match,
  NoMatch,
  // The text is not valid UTF-8 (only a bound cell can hold such a text).
  BadSubject,
  // The match needed more steps or memory than the limits allow.
  TooComplex,
};

// A compiled pattern with the scratch space its matches use. Not shared
// between threads: each connection keeps its own.
class CompiledRegex {
 public:
  static Result<std::unique_ptr<CompiledRegex>, RegexSyntaxError> compile(std::string_view pattern);
  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  RegexOutcome match(std::string_view subject) const;
  const std::string& pattern() const { return pattern_; }

 private:
  CompiledRegex() = default;
  std::string pattern_;
  void* code_ = nullptr;   // pcre2_code_8
  void* data_ = nullptr;   // pcre2_match_data_8
  void* limits_ = nullptr; // pcre2_match_context_8
  bool jit_ = false;
};

// The backtracking steps one match may take before it gives up; shown in
// the message of a match that gives up.
inline constexpr std::uint32_t kRegexMatchLimit = 10'000'000;

// The messages of a match that cannot be answered.
std::string regex_too_complex_text();
std::string regex_bad_subject_text();

}  // namespace dalq
