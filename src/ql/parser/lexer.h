// Character-level lexer: cuts a statement text into raw items that cover it
// without gaps (comments, whitespace and stray characters included). It never
// rejects input; the token post-pass turns raw items into tokens and reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql/token.h"
#include "types/result.h"

namespace dalq {

// Name text: plain identifier, or a backquoted name made of parts (an empty
// part stands for one backquote, written as two).
struct NameText {
  bool escaped = false;
  std::string_view plain;                // !escaped
  std::vector<std::string_view> parts;   // escaped
  std::string_view raw;                  // escaped: behind the opening backquote
  bool unterminated = false;             // escaped: no closing backquote
};

struct StringPart {
  enum class Kind : uint8_t { Text = 0, EscapedChar = 1, Hex4 = 2, Hex8 = 3 };
  Kind kind = Kind::Text;
  std::string_view view;  // Text: the run; Hex4/Hex8: the digits
  char32_t ch = 0;        // EscapedChar
  uint32_t start = 0;     // span in the text; escapes include the backslash
  uint32_t end = 0;
};

struct RawLiteral {
  enum class Kind : uint8_t {
    String = 0,
    HexInteger,
    DecimalInteger,
    OctalInteger,
    DecimalReal,
    ExponentReal,
  };
  Kind kind = Kind::DecimalInteger;
  // String: its runs and escapes in order; none when the string is closed
  // and holds no escape, its text then being `raw` as it stands.
  std::vector<StringPart> parts;
  std::string_view raw;           // String: between the quotes (or to the end)
  bool double_quoted = false;     // String
  bool unterminated = false;      // String
  std::string_view text;          // numbers: digits (integers) or whole text (reals)
};

struct RawName {
  NameText text;
  uint32_t start = 0, end = 0;
};
struct RawRangeDots {
  uint32_t start = 0, end = 0;
};
struct RawPunct {
  Punct punct;
  std::string_view text;
  uint32_t start = 0, end = 0;
};
struct RawLiteralToken {
  uint32_t start = 0, end = 0;
  RawLiteral literal;
};
struct RawComment {
  uint32_t start = 0, end = 0;
  std::string_view body;
  bool is_block = false;
  bool unterminated = false;
};
struct RawWhitespace {
  std::string_view text;
};
struct RawStrayChar {
  uint32_t start = 0, end = 0;
  char32_t ch = 0;
};

using RawToken = std::variant<RawName, RawRangeDots, RawPunct, RawLiteralToken, RawComment,
                              RawWhitespace, RawStrayChar>;

// Byte span of a raw item within `text` (whitespace carries only its view).
std::pair<uint32_t, uint32_t> raw_token_bytes(const RawToken& t, std::string_view text);

// The raw items of a text one at a time, in the order Lexer::run lists them:
// a long text is read without holding all its items at once.
class RawItems {
 public:
  explicit RawItems(std::string_view text) : text_(text) {}
  bool more() const { return pos_ < text_.size(); }
  // Appends the next items to `out` until it holds `up_to` or the text ends.
  void read(std::vector<RawToken>& out, std::size_t up_to);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The lexer object kept per thread. It holds no state between runs.
class Lexer {
 public:
  // Raw items of `text` in order. Cannot fail with this grammar; the error
  // alternative exists for the pipeline's LexingFailure.
  Result<std::vector<RawToken>, Unit> run(std::string_view text) const;
};

std::unique_ptr<Lexer> ql_build_lexer();
// The calling thread's lexer, built on first use.
const Lexer& thread_lexer();

// Decodes the 4 or 8 hex digits of a \u / \U escape into a character, or
// fails with "bad unicode scalar value".
Result<char32_t, std::string> decode_hex_escape(std::string_view digits);

// UTF-8 helpers shared with the post-pass.
// Decodes one character at `i` (invalid bytes decode as U+FFFD, length 1).
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t* len);
void utf8_append(std::string& out, char32_t c);
// Full upper-casing as far as it matters for matching ASCII words (see .cpp).
std::string upper_case_for_keywords(std::string_view s);

}  // namespace dalq
