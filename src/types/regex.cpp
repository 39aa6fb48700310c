#include "types/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace dalq {

namespace {

// Memory a match may take for its backtracking frames (in KiB), and the
// depth of nested backtracking points; PCRE2's own defaults are far larger.
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::uint32_t kDepthLimit = 1'000'000;

std::size_t characters_before(std::string_view text, std::size_t byte_offset) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte_offset && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  return n;
}

std::string error_words(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "the pattern cannot be read";
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string regex_syntax_text(const RegexSyntaxError& e) {
  return fmt::format("{} at character {} of the pattern", e.reason, e.at_character);
}

std::string regex_too_complex_text() {
  return fmt::format(
      "a regular expression needed more than {} backtracking steps (or too much memory) to match a text: "
      "write the pattern so that it backtracks less (nested repetitions such as (a+)+ are the usual cause)",
      kRegexMatchLimit);
}

std::string regex_bad_subject_text() { return "a text matched against a regular expression is not valid UTF-8"; }

Result<std::unique_ptr<CompiledRegex>, RegexSyntaxError> CompiledRegex::compile(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // The whole text must match: anchored at both ends, which PCRE2 keeps as
  // the pattern's own constraint, so alternatives are retried until one
  // reaches the end ('a|ab' matches 'ab'). \C would split a character.
  const uint32_t options = PCRE2_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NEVER_BACKSLASH_C;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code,
                                 &offset, nullptr);
  if (re == nullptr) return make_err(RegexSyntaxError{error_words(code), characters_before(pattern, offset)});
  std::unique_ptr<CompiledRegex> out(new CompiledRegex());
  out->pattern_.assign(pattern);
  out->code_ = re;
  // JIT where the platform has it; a pattern the JIT does not take runs in
  // the interpreter.
  out->jit_ = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
  out->data_ = pcre2_match_data_create_from_pattern(re, nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  if (out->data_ == nullptr || ctx == nullptr) {
    if (ctx) pcre2_match_context_free(ctx);
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(ctx, kRegexMatchLimit);
  pcre2_set_depth_limit(ctx, kDepthLimit);
  pcre2_set_heap_limit(ctx, kHeapLimitKiB);
  out->limits_ = ctx;
  return out;
}

CompiledRegex::~CompiledRegex() {
  if (limits_) pcre2_match_context_free(static_cast<pcre2_match_context*>(limits_));
  if (data_) pcre2_match_data_free(static_cast<pcre2_match_data*>(data_));
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

RegexOutcome CompiledRegex::match(std::string_view subject) const {
  auto* re = static_cast<pcre2_code*>(code_);
  auto* data = static_cast<pcre2_match_data*>(data_);
  auto* ctx = static_cast<pcre2_match_context*>(limits_);
  auto run = [&](uint32_t opts) {
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, opts, data, ctx);
  };
  int rc = run(0);
  // The JIT's own stack is small: a match that outgrows it runs again in the
  // interpreter, which keeps its frames on the heap under the heap limit.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT && jit_) rc = run(PCRE2_NO_JIT);
  if (rc >= 0) return RegexOutcome::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return RegexOutcome::NoMatch;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT)
    return RegexOutcome::TooComplex;
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return RegexOutcome::BadSubject;
  throw std::runtime_error("a regular expression could not be matched: " + error_words(rc));
}

}  // namespace dalq
