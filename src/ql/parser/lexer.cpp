/*
 * Splits query text into raw tokens: names, blanks, comments, literals, punctuation and stray
 * characters. One cursor walks the text, and each step tries the token forms in a fixed order,
 * takes the first that fits and moves the cursor past it. Malformed input does not stop the run;
 * it comes out as tokens flagged unterminated or as stray characters. Most token text is a view
 * into the input, so the input must outlive the tokens. The text can be lexed in one go or in
 * batches that resume from a saved position, and escapes are split up here but left undecoded.
 */
#include "ql/parser/lexer.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

namespace dalq {

// Reads one code point at i and reports its byte length. A byte that does not decode gives U+FFFD
// with length 1, so a caller that adds the length always moves forward.
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t* len) {
  if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    *len = 1;
    return static_cast<char32_t>(s[i]);
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void utf8_append(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  // UTF-8 needs at most four bytes for a code point, which is what the buffer holds.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Keywords and identifier keywords are ASCII words, so only mappings that can
// yield ASCII letters matter: the simple upper-case mapping of utf8proc (which
// maps dotless i to I and long s to S) plus the full mappings that expand to
// several ASCII letters (sharp s to SS, the Latin ligatures ff..st). Other full
// mappings produce non-ASCII text, which can never equal a keyword, so the
// simple mapping serves for them.
std::string upper_case_for_keywords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      // Only a to z are shifted; digits, underscore and other ASCII pass through unchanged.
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t c = utf8_decode(s, i, &len);
    i += len;
    switch (c) {
      case 0x00DF: out += "SS"; continue;
      case 0xFB00: out += "FF"; continue;
      case 0xFB01: out += "FI"; continue;
      case 0xFB02: out += "FL"; continue;
      case 0xFB03: out += "FFI"; continue;
      case 0xFB04: out += "FFL"; continue;
      case 0xFB05:
      case 0xFB06: out += "ST"; continue;
      default: break;
    }
    // An invalid byte arrives here as U+FFFD and is written out as that character, so such text
    // cannot equal an ASCII keyword.
    utf8_append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

// Folds hex digits into a code point: "0041" gives 0x41. Both failures come back as message text,
// one for a character that is no hex digit, one for a number that is no Unicode scalar value.
Result<char32_t, std::string> decode_hex_escape(std::string_view digits) {
  uint32_t v = 0;
  for (char d : digits) {
    uint32_t x = 0;
    if (d >= '0' && d <= '9') x = static_cast<uint32_t>(d - '0');
    else if (d >= 'a' && d <= 'f') x = static_cast<uint32_t>(d - 'a' + 10);
    else if (d >= 'A' && d <= 'F') x = static_cast<uint32_t>(d - 'A' + 10);
    else return make_err(std::string("invalid digit found in string"));
    // Eight digits fill the 32 bits exactly, so callers must pass no more than that. The lexer's
    // escape parts hold four or eight.
    v = v * 16 + x;
  }
  // Surrogates are rejected along with numbers past the end of Unicode, since neither can be
  // encoded as UTF-8.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return make_err(std::string("bad unicode scalar value"));
  }
  return static_cast<char32_t>(v);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_whitespace_char(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D:
    case 0x1E: case 0x1F: case 0x20: case 0xA0: case 0x1680: case 0x180E:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// These characters may start a name although is_xid_start refuses them; the lexer tests both.
bool is_connector(char32_t c) {
  switch (c) {
    case 0x5F: case 0x203F: case 0x2040: case 0x2054: case 0xFE33: case 0xFE34:
    case 0xFE4D: case 0xFE4E: case 0xFE4F: case 0xFF3F:
      return true;
    default:
      return false;
  }
}

// Currency symbols may continue a name but not start one: a$b is a single name, while $a is a
// dollar token followed by the name a.
bool is_currency(char32_t c) {
  if (c >= 0x20A0 && c <= 0x20BF) return true;
  switch (c) {
    case 0x24: case 0xA2: case 0xA3: case 0xA4: case 0xA5: case 0x58F: case 0x60B:
    case 0x7FE: case 0x7FF: case 0x9F2: case 0x9F3: case 0x9FB: case 0xAF1: case 0xBF9:
    case 0xE3F: case 0x17DB: case 0xA838: case 0xFDFC: case 0xFE69: case 0xFF04:
    case 0xFFE0: case 0xFFE1: case 0xFFE5: case 0xFFE6: case 0x11FDD: case 0x11FDE:
    case 0x11FDF: case 0x11FE0: case 0x1E2FF: case 0x1ECB0:
      return true;
    default:
      return false;
  }
}

// XID_Start / XID_Continue from general categories (utf8proc has no derived
// identifier properties): letters and letter numbers start a name; marks,
// decimal digits and connector punctuation may continue it.
bool is_xid_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}
bool is_xid_continue(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(static_cast<char>(c)) || c == '_';
  if (is_xid_start(c)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// Classes of the ASCII characters, for the lexer's common cases.
enum : uint8_t { kNameStart = 1, kNameContinue = 2, kSpace = 4 };
// Built at compile time and indexed by byte. It must agree with the character tests above, because
// the name and blank scanners use it in their place for ASCII.
constexpr std::array<uint8_t, 128> kAsciiClass = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNameStart | kNameContinue;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameStart | kNameContinue;
  for (int c = '0'; c <= '9'; ++c) t[c] = kNameContinue;
  t['_'] = kNameStart | kNameContinue;  // connector punctuation
  t['$'] = kNameContinue;               // currency symbol
  for (int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}) t[c] = kSpace;
  return t;
}();

// The range test comes first because the table has only 128 entries.
bool ascii_is(unsigned char b, uint8_t cls) { return b < 0x80 && (kAsciiClass[b] & cls) != 0; }

// The cursor over the text. Its only state is the view and the position, so a new object started
// at a saved position continues exactly where another stopped.
class LexRun {
 public:
  explicit LexRun(std::string_view t, std::size_t from = 0) : s_(t), p_(from) {}
  std::size_t pos() const { return p_; }

  std::vector<RawToken> run() {
    // Dense text (a literal list of maps, say) holds about one item per one
    // and a half bytes; growing a vector of these items past its reserve
    // moves every item already lexed, so reserve for dense text up front.
    // Pages of the reserve that are never written cost nothing.
    std::vector<RawToken> out;
    out.reserve(s_.size() * 3 / 4 + 16);
    while (p_ < s_.size()) out.push_back(next());
    return out;
  }

 private:
  friend class dalq::RawItems;
  std::string_view s_;
  std::size_t p_ = 0;

  // Offsets are stored in 32 bits, which holds only for text shorter than 4 GiB.
  uint32_t u(std::size_t x) const { return static_cast<uint32_t>(x); }
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  // substr cuts the comparison short at the end of the text, so a partial match there is false. i
  // may equal the size but must not exceed it.
  bool starts(std::size_t i, std::string_view w) const { return s_.substr(i, w.size()) == w; }

  // Returns the token at the cursor and moves past it. The cursor must be inside the text. Every
  // path consumes at least one byte, which is what ends the loops that call this. The order of the
  // steps matters: comments come before the slash, ".." before the single dot, and numbers such as
  // .5 before punctuation.
  RawToken next() {
    std::size_t st = p_;
    // Names and blanks that start with an ASCII character: no comment,
    // range, literal or punctuation starts with one, so they are read here
    // as the general steps below would read them.
    if (const auto b = static_cast<unsigned char>(s_[st]); ascii_is(b, kNameStart)) {
      p_ = name_end(st + 1);
      RawName n;
      n.text.plain = s_.substr(st, p_ - st);
      n.start = u(st);
      n.end = u(p_);
      return n;
    } else if (ascii_is(b, kSpace)) {
      p_ = space_end(st + 1);
      return RawWhitespace{s_.substr(st, p_ - st)};
    }
    // 1 block comment
    if (starts(st, "/*")) {
      auto close = s_.find("*/", st + 2);
      if (close == std::string_view::npos) {
        p_ = s_.size();
        return RawComment{u(st), u(p_), s_.substr(st + 2), true, true};
      }
      p_ = close + 2;
      return RawComment{u(st), u(p_), s_.substr(st + 2, close - st - 2), true, false};
    }
    // 2 line comment: the body stops at LF or CR LF; a lone CR stays in it.
    if (starts(st, "//")) {
      std::size_t i = st + 2;
      while (i < s_.size()) {
        if (s_[i] == '\n') break;
        if (s_[i] == '\r' && at(i + 1, '\n')) break;
        ++i;
      }
      // The line break is left in place and becomes part of the blank token that follows.
      p_ = i;
      return RawComment{u(st), u(p_), s_.substr(st + 2, i - st - 2), false, false};
    }
    // 3 ".."
    if (starts(st, "..")) {
      p_ = st + 2;
      return RawRangeDots{u(st), u(p_)};
    }
    // 4 literals
    if (auto lit = literal(st)) {
      // literal has already moved the cursor when it returns a token, and leaves it alone when it
      // returns nothing.
      return std::move(*lit);
    }
    // 5 punctuation
    if (auto pu = punct(st)) return std::move(*pu);
    std::size_t len = 0;
    char32_t c = utf8_decode(s_, st, &len);
    // 6 identifier
    if (is_xid_start(c) || is_connector(c)) {
      // ASCII starts were handled at the top, so this is reached for non-ASCII first characters
      // only.
      std::size_t i = name_end(st + len);
      p_ = i;
      RawName n;
      n.text.plain = s_.substr(st, i - st);
      n.start = u(st);
      n.end = u(i);
      return n;
    }
    // 7 backquoted name
    if (c == '`') {
      RawName n;
      n.text.escaped = true;
      std::size_t i = st + 1;
      // Splits the name into runs of plain text and doubled backquotes. An empty part stands for
      // one escaped backquote, which is unambiguous because plain runs are never empty. For `a``b`
      // the parts are a, empty, b. The doubled form must be tested first, or its first half would
      // close the name.
      for (;;) {
        if (starts(i, "``")) {
          n.text.parts.push_back(std::string_view{});
          i += 2;
          continue;
        }
        std::size_t j = i;
        while (j < s_.size() && s_[j] != '`') ++j;
        if (j > i) {
          n.text.parts.push_back(s_.substr(i, j - i));
          i = j;
          continue;
        }
        break;
      }
      if (at(i, '`')) {
        n.text.raw = s_.substr(st + 1, i - st - 1);
        ++i;
      } else {
        // Without a closing backquote the name takes the rest of the input, and i already stands
        // at its end.
        n.text.raw = s_.substr(st + 1);
        n.text.unterminated = true;
      }
      p_ = i;
      n.start = u(st);
      n.end = u(i);
      return n;
    }
    // 8 whitespace
    if (is_whitespace_char(c)) {
      p_ = space_end(st + len);
      return RawWhitespace{s_.substr(st, p_ - st)};
    }
    // 9 stray character
    p_ = st + len;
    // An undecodable byte also ends up here, as a one-byte token carrying U+FFFD.
    return RawStrayChar{u(st), u(p_), c};
  }

  // End of the name characters (identifier continuations and currency
  // symbols) from i.
  std::size_t name_end(std::size_t i) const {
    while (i < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i]);
      if (b < 0x80) {
        if (!(kAsciiClass[b] & kNameContinue)) break;
        ++i;
        continue;
      }
      std::size_t l2 = 0;
      // Only non-ASCII characters pay for decoding and the category lookup.
      char32_t d = utf8_decode(s_, i, &l2);
      if (!(is_xid_continue(d) || is_currency(d))) break;
      i += l2;
    }
    return i;
  }

  // End of the whitespace characters from i.
  std::size_t space_end(std::size_t i) const {
    while (i < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i]);
      if (b < 0x80) {
        if (!(kAsciiClass[b] & kSpace)) break;
        ++i;
        continue;
      }
      std::size_t l2 = 0;
      char32_t d = utf8_decode(s_, i, &l2);
      if (!is_whitespace_char(d)) break;
      i += l2;
    }
    return i;
  }

  // Returns i itself when no digit is there; callers compare the two to see whether anything was
  // read.
  std::size_t digits_from(std::size_t i) const {
    while (i < s_.size() && is_digit(s_[i])) ++i;
    return i;
  }

  // Reads a number or string at st, trying the longer number forms before the plain integer so
  // that 1.5e3 is not cut off at 1. The cursor moves only on success, so the caller can go on to
  // punctuation when nothing is returned.
  std::optional<RawToken> literal(std::size_t st) {
    // The span covers the whole token, while text may be shorter: 0x1F spans four bytes but its
    // text is 1F.
    auto make_num = [&](RawLiteral::Kind k, std::size_t end, std::string_view text) {
      RawLiteralToken t;
      t.start = u(st);
      t.end = u(end);
      t.literal.kind = k;
      t.literal.text = text;
      p_ = end;
      return RawToken{std::move(t)};
    };
    // mantissa: digits* "." digits+ | digits+
    std::size_t mant_end = std::string_view::npos;
    bool mant_has_point = false;
    {
      std::size_t a = digits_from(st);
      // A point belongs to the number only if a digit follows. This keeps 1..3 as 1, a range and
      // 3, and leaves the point in 1.a to be read as a dot token.
      if (at(a, '.') && a + 1 < s_.size() && is_digit(s_[a + 1])) {
        mant_end = digits_from(a + 1);
        mant_has_point = true;
      } else if (a > st) {
        mant_end = a;
      }
    }
    // 1 exponent real
    if (mant_end != std::string_view::npos && (at(mant_end, 'e') || at(mant_end, 'E'))) {
      // Only a minus sign is taken in the exponent. Without digits after it the exponent is
      // dropped and the later rules decide: 1e+5 becomes 1, the name e, a plus and 5.
      std::size_t e = mant_end + 1;
      if (at(e, '-')) ++e;
      std::size_t d = digits_from(e);
      if (d > e) return make_num(RawLiteral::Kind::ExponentReal, d, s_.substr(st, d - st));
    }
    // 2 decimal real
    if (mant_has_point) {
      return make_num(RawLiteral::Kind::DecimalReal, mant_end, s_.substr(st, mant_end - st));
    }
    // 3 hex
    if (starts(st, "0x")) {
      std::size_t i = st + 2;
      while (i < s_.size() && is_hex(s_[i])) ++i;
      // With no digit after the prefix this is no hex number; "0x" alone falls through to the
      // integer 0, then the name x.
      if (i > st + 2) return make_num(RawLiteral::Kind::HexInteger, i, s_.substr(st + 2, i - st - 2));
    }
    // 4 octal
    if (starts(st, "0o")) {
      std::size_t i = st + 2;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '7') ++i;
      if (i > st + 2) return make_num(RawLiteral::Kind::OctalInteger, i, s_.substr(st + 2, i - st - 2));
    }
    // 5 decimal integer
    if (at(st, '0')) return make_num(RawLiteral::Kind::DecimalInteger, st + 1, s_.substr(st, 1));
    // A longer run of digits must start with 1 to 9. A leading zero was taken alone just above, so
    // 012 lexes as 0 and then 12.
    if (st < s_.size() && s_[st] >= '1' && s_[st] <= '9') {
      std::size_t i = digits_from(st);
      return make_num(RawLiteral::Kind::DecimalInteger, i, s_.substr(st, i - st));
    }
    // 6, 7 strings
    if (at(st, '"') || at(st, '\'')) return string_lit(st, s_[st]);
    return std::nullopt;
  }

  // Reads a string opened by q. Text without escapes leaves parts empty and sets only raw, so a
  // reader of the token has to handle both forms.
  std::optional<RawToken> string_lit(std::size_t st, char q) {
    RawLiteralToken t;
    t.literal.kind = RawLiteral::Kind::String;
    t.literal.double_quoted = q == '"';
    std::size_t i = st + 1;
    // Most strings hold no escape: they close before any backslash, and
    // their text is the run between the quotes, with no parts listed.
    {
      std::size_t j = i;
      while (j < s_.size() && s_[j] != q && s_[j] != '\\') ++j;
      if (j < s_.size() && s_[j] == q) {
        t.literal.raw = s_.substr(i, j - i);
        t.start = u(st);
        t.end = u(j + 1);
        p_ = j + 1;
        return RawToken{std::move(t)};
      }
    }
    // Slow path for strings with an escape or no closing quote. It lists text runs and escapes in
    // order, each with its byte offsets in the whole input.
    for (;;) {
      if (i >= s_.size()) break;
      char c = s_[i];
      if (c == q) break;
      if (c != '\\') {
        std::size_t j = i;
        while (j < s_.size() && s_[j] != q && s_[j] != '\\') ++j;
        t.literal.parts.push_back({StringPart::Kind::Text, s_.substr(i, j - i), 0, u(i), u(j)});
        i = j;
        continue;
      }
      // escape
      if (i + 1 >= s_.size()) return std::nullopt;  // lone backslash at the end: not a string
      // A backslash as the last byte was refused just above; the opening quote then becomes a
      // stray character, and the text after it is lexed as ordinary tokens.
      char e = s_[i + 1];
      if (e == 'u' || e == 'U') {
        std::size_t k = i + 2;
        while (k < s_.size() && k < i + 10 && is_hex(s_[k])) ++k;
        std::size_t n = k - (i + 2);
        if (n >= 8) {
          t.literal.parts.push_back({StringPart::Kind::Hex8, s_.substr(i + 2, 8), 0, u(i), u(i + 10)});
          i += 10;
          continue;
        }
        if (n >= 4) {
          t.literal.parts.push_back({StringPart::Kind::Hex4, s_.substr(i + 2, 4), 0, u(i), u(i + 6)});
          i += 6;
          continue;
        }
      }
      std::size_t len = 0;
      // Decoding the whole character keeps a multi-byte one in one piece. It is stored as written,
      // so for \n the part holds the letter n.
      char32_t ch = utf8_decode(s_, i + 1, &len);
      t.literal.parts.push_back({StringPart::Kind::EscapedChar, {}, ch, u(i), u(i + 1 + len)});
      i += 1 + len;
    }
    // The loop ends at the closing quote or at the end of the input, so this test tells the two
    // apart.
    if (i < s_.size()) {
      t.literal.raw = s_.substr(st + 1, i - st - 1);
      ++i;
    } else {
      t.literal.raw = s_.substr(st + 1);
      t.literal.unterminated = true;
    }
    t.start = u(st);
    t.end = u(i);
    p_ = i;
    return RawToken{std::move(t)};
  }

  // Reads one punctuation token, or returns nothing and leaves the cursor where it was.
  std::optional<RawToken> punct(std::size_t st) {
    // An ASCII punctuation token: its kind, the longest of the two-character
    // forms first.
    if (const auto b = static_cast<unsigned char>(s_[st]); b < 0x80) {
      // At the end of the text a zero stands in for the next character; it matches none of the
      // second characters below.
      const char next = st + 1 < s_.size() ? s_[st + 1] : '\0';
      std::size_t width = 1;
      PunctKind k;
      auto pair = [&](char second, PunctKind two, PunctKind one) {
        if (next == second) {
          width = 2;
          return two;
        }
        return one;
      };
      switch (b) {
        case '<':
          // Both two-character forms are tried before the single one, so <> and <= are not split.
          k = next == '>' ? (width = 2, PunctKind::LessThanGreaterThan)
                          : pair('=', PunctKind::LessThanEqual, PunctKind::LessThan);
          break;
        case '>': k = pair('=', PunctKind::GreaterThanEqual, PunctKind::GreaterThan); break;
        case '=': k = pair('~', PunctKind::EqualTilde, PunctKind::Equal); break;
        case '+': k = pair('=', PunctKind::PlusEqual, PunctKind::Plus); break;
        case '-': k = PunctKind::Minus; break;
        case '*': k = PunctKind::Asterisk; break;
        case '/': k = PunctKind::Slash; break;
        case '^': k = PunctKind::Caret; break;
        case '%': k = PunctKind::Percent; break;
        case '.': k = PunctKind::Dot; break;
        case ',': k = PunctKind::Comma; break;
        case ':': k = pair(':', PunctKind::ColonColon, PunctKind::Colon); break;
        case '(': k = PunctKind::LParen; break;
        case ')': k = PunctKind::RParen; break;
        case '[': k = PunctKind::LBracket; break;
        case ']': k = PunctKind::RBracket; break;
        case '{': k = PunctKind::LCurly; break;
        case '}': k = PunctKind::RCurly; break;
        case '$': k = PunctKind::Dollar; break;
        case '|':
          k = next == '|' ? (width = 2, PunctKind::BarBar) : pair(':', PunctKind::BarColon, PunctKind::Bar);
          break;
        case ';': k = PunctKind::SemiColon; break;
        case '!': k = PunctKind::Exclamation; break;
        case '&': k = PunctKind::Ampersand; break;
        case '?': k = PunctKind::Question; break;
        case '~': k = PunctKind::Tilde; break;
        default: return std::nullopt;
      }
      p_ = st + width;
      // ASCII punctuation carries 0 as its character, while the look-alikes below carry their own
      // code point.
      return RawPunct{Punct{k, 0}, s_.substr(st, width), u(st), u(p_)};
    }
    std::size_t len = 0;
    char32_t c = utf8_decode(s_, st, &len);
    PunctKind k;
    // Unicode angle brackets and dashes map to three arrow kinds, kept apart from the ASCII <, >
    // and - tokens.
    switch (c) {
      case 0x27E8: case 0x3008: case 0xFE64: case 0xFF1C:
        k = PunctKind::ArrowHeadLeft;
        break;
      case 0x27E9: case 0x3009: case 0xFE65: case 0xFF1E:
        k = PunctKind::ArrowHeadRight;
        break;
      case 0x00AD: case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014:
      case 0x2015: case 0x2212: case 0xFE58: case 0xFE63: case 0xFF0D:
        k = PunctKind::ArrowLine;
        break;
      default:
        return std::nullopt;
    }
    p_ = st + len;
    return RawPunct{Punct{k, c}, s_.substr(st, len), u(st), u(p_)};
  }
};

}  // namespace

// Gives the start and end byte offsets of any raw token.
std::pair<uint32_t, uint32_t> raw_token_bytes(const RawToken& t, std::string_view text) {
  return std::visit(
      [&](const auto& r) -> std::pair<uint32_t, uint32_t> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RawWhitespace>) {
          // Blank tokens store no offsets, so the start is found by subtracting pointers. text
          // must therefore be the same buffer the token was lexed from, not an equal copy.
          auto st = static_cast<uint32_t>(r.text.data() - text.data());
          return {st, st + static_cast<uint32_t>(r.text.size())};
        } else {
          return {r.start, r.end};
        }
      },
      t);
}

// Appends tokens until out holds up_to in total, not up_to more: with 10 already there and up_to
// 16, at most 6 are added. It stops early at the end of the text, and saving the position lets the
// next call carry on.
void RawItems::read(std::vector<RawToken>& out, std::size_t up_to) {
  LexRun run(text_, pos_);
  while (out.size() < up_to && run.pos() < text_.size()) out.push_back(run.next());
  pos_ = run.pos();
}

// Succeeds for any text, since bad input turns into tokens rather than an error.
Result<std::vector<RawToken>, Unit> Lexer::run(std::string_view text) const {
  return LexRun(text).run();
}

std::unique_ptr<Lexer> ql_build_lexer() { return std::make_unique<Lexer>(); }

// Each thread builds its own lexer on the first call and reuses it afterwards. The reference must
// not be used after that thread has ended.
const Lexer& thread_lexer() {
  thread_local std::unique_ptr<Lexer> lexer = ql_build_lexer();
  return *lexer;
}

}  // namespace dalq
