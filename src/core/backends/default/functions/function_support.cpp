/*
 * Carries values between SQLite's call context and the SQL function bodies, and reads numbers and
 * white space out of text. The result writers check the length before handing bytes to SQLite. The
 * argument readers accept either a plain SQLite value or an encoded property blob, which they
 * decode through stored_value_of, and report a mismatch as a TypeError string naming the argument.
 * The text parsers report a bad format by an empty optional or false, leaving the message to the
 * caller. No mutable state is shared, so the calls need no order among themselves.
 */
#include "core/backends/default/functions/function_support.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "types/codec/property_codec.h"
#include "types/runtime_blobs.h"
#include "types/text_bytes.h"
#include "types/value_errors.h"

namespace dalq::sqlfn {

namespace {
// The largest 32-bit signed int (2^31 - 1). The size checks against it keep the casts to int below
// from wrapping to a negative length, which SQLite would take as "read up to the first NUL".
constexpr size_t kMaxResultBytes = 2147483647;
}

void result_text(sqlite3_context* ctx, std::string_view text) {
  if (text.size() > kMaxResultBytes) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the view may point
  // into a caller's local string.
  sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void result_blob(sqlite3_context* ctx, std::string_view bytes) {
  if (bytes.size() > kMaxResultBytes) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  // A zero-length blob needs a non-null pointer, or SQLite returns NULL.
  static const char kEmpty = 0;
  sqlite3_result_blob(ctx, bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
}

// Booleans leave as a one-byte blob, 0x00 or 0x01, which keeps them distinct from the integers 0
// and 1.
void result_bool_blob(sqlite3_context* ctx, bool flag) {
  static const uint8_t kBytes[2] = {0x00, 0x01};
  // The bytes have static storage, so SQLITE_STATIC can let SQLite keep the pointer without a
  // copy.
  sqlite3_result_blob(ctx, &kBytes[flag ? 1 : 0], 1, SQLITE_STATIC);
}

// NaN travels as a lone tag byte because SQLite turns a NaN passed to sqlite3_result_double into
// NULL.
void result_nan_blob(sqlite3_context* ctx) {
  static const uint8_t kNaNByte = tag::kNaN;
  sqlite3_result_blob(ctx, &kNaNByte, 1, SQLITE_STATIC);
}

// Passes a value through with its kind unchanged. Text and blobs go through the writers above, so
// they get the same size check.
void result_value(sqlite3_context* ctx, const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: sqlite3_result_null(ctx); return;
    case SqliteKind::Integer: sqlite3_result_int64(ctx, v.i); return;
    case SqliteKind::Real: sqlite3_result_double(ctx, v.f); return;
    case SqliteKind::Text: result_text(ctx, v.view()); return;
    case SqliteKind::Blob: result_blob(ctx, v.view()); return;
  }
}

std::string invalid_utf8_text() { return PropertyCodecError::invalid_utf8().to_string(); }

FnStatus check_text_utf8(const SqliteValueRef& v) {
  if (v.kind == SqliteKind::Text && !is_valid_utf8(v.span())) return make_err(invalid_utf8_text());
  return Unit{};
}

namespace {

// A blob argument's stored value; none for a value only a statement makes (a
// list or map built as it runs, a node, a relationship, a path, NaN), which is
// never a string or an integer: the caller's TypeError says what it wanted.
FnResult<std::optional<PropertyValue>> stored_value_of(std::span<const uint8_t> b) {
  // The tag is tested before decoding, so these values come back as "no stored value" rather than
  // as a codec error. The emptiness test guards b[0]; an empty blob goes on to the decoder.
  if (!b.empty() && (is_runtime_json_tag(b[0]) || b[0] >= tag::kNodeRef)) return std::optional<PropertyValue>{};
  auto pv = decode_property_blob(b);
  if (!pv.ok()) return make_err(pv.error().to_string());
  return std::optional<PropertyValue>{std::move(pv).value()};
}

}  // namespace

// The strict reader: null and negative numbers are errors here, while optional_integer_arg lets
// both through. A REAL is refused even when it is whole, so 3.0 fails where 3 passes.
FnResult<int64_t> integer_arg_checked(const SqliteValueRef& v, std::string_view name) {
  switch (v.kind) {
    case SqliteKind::Null: return make_err(fmt::format("TypeError: {} cannot be null", name));
    case SqliteKind::Integer:
      if (v.i < 0) return make_err(fmt::format("TypeError: {} must be non-negative", name));
      return v.i;
    case SqliteKind::Blob: {
      const auto pv = DALQ_TRY(stored_value_of(v.span()));
      // A blob that decodes to a stored null also ends here, so its message is "must be an
      // integer" and not "cannot be null".
      if (!pv || pv->kind() != ValueKind::Integer) return make_err(fmt::format("TypeError: {} must be an integer", name));
      const int64_t i = std::get<int64_t>(pv->v);
      if (i < 0) return make_err(fmt::format("TypeError: {} must be non-negative", name));
      return i;
    }
    case SqliteKind::Real:
    case SqliteKind::Text: break;
  }
  return make_err(fmt::format("TypeError: {} must be an integer", name));
}

// Has three outcomes: text, nullopt for an SQL NULL or a stored null, and an error for the rest.
// Callers must test the result before the optional.
FnResult<std::optional<std::string>> string_arg_checked(const SqliteValueRef& v, std::string_view name) {
  using Out = std::optional<std::string>;
  switch (v.kind) {
    case SqliteKind::Null: return Out{};
    case SqliteKind::Text:
      if (!is_valid_utf8(v.span())) return make_err(invalid_utf8_text());
      return Out{std::string(v.view())};
    case SqliteKind::Blob: {
      auto pv = DALQ_TRY(stored_value_of(v.span()));
      if (!pv) break;
      if (pv->kind() == ValueKind::Null) return Out{};
      // Moves the string out of the decoded value instead of copying it, which is why `pv` is not
      // const here as it is in the integer readers.
      if (pv->kind() == ValueKind::String) return Out{std::get<std::string>(std::move(pv->v))};
      break;
    }
    case SqliteKind::Integer:
    case SqliteKind::Real: break;
  }
  return make_err(fmt::format("TypeError: {} must be a string", name));
}

// Does no range check, so a caller that needs a non-negative number has to test for it.
FnResult<std::optional<int64_t>> optional_integer_arg(const SqliteValueRef& v, std::string_view name) {
  using Out = std::optional<int64_t>;
  switch (v.kind) {
    case SqliteKind::Null: return Out{};
    case SqliteKind::Integer: return Out{v.i};
    case SqliteKind::Blob: {
      const auto pv = DALQ_TRY(stored_value_of(v.span()));
      if (!pv) break;
      if (pv->kind() == ValueKind::Null) return Out{};
      if (pv->kind() == ValueKind::Integer) return Out{std::get<int64_t>(pv->v)};
      break;
    }
    case SqliteKind::Real:
    case SqliteKind::Text: break;
  }
  return make_err(fmt::format("TypeError: {} must be an integer", name));
}

std::optional<int64_t> parse_integer_text(std::string_view s) {
  auto r = parse_signed_decimal(s);
  // The parser's reason is dropped: malformed text and a number out of range look the same to the
  // caller.
  if (!r.ok()) return std::nullopt;
  return *r;
}

namespace {
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only `a` is folded to lower case, so `b` must already be lower case: ("INF", "inf") matches,
    // ("inf", "INF") does not.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Strips the sign, checks the whole body against the grammar, converts it, then puts the sign
// back. For "-.5e2" the body is ".5e2", rebuilt as "0.5e2", read as 50 and returned as -50. White
// space is not skipped, so " 1" gives nullopt.
std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is ignored here: "-nan" and "nan" give the same result.
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, optional "." and fraction (at least one digit in all), optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Refuses "", "." and "e5", and also a second sign as in "+-1", which from_chars would otherwise
  // accept as a minus.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes neither "+" nor a bare trailing "."; strtod-like input is
  // rebuilt without them.
  std::string text(body);
  if (!text.empty() && text[0] == '.') text.insert(text.begin(), '0');
  double out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // from_chars leaves `out` untouched when the number doesn't fit, so the text is parsed again:
  // "1e400" becomes infinity and "1e-400" becomes 0.
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range: overflow to infinity, underflow to zero, as a float parser does.
    out = std::strtod(text.c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return neg ? -out : out;
}

// Stricter than parse_float_text: no "+", no "inf" or "nan", and digits on both sides of the
// point, so ".5" and "1." both fail.
bool is_json_number_token(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero must stand alone. For "01" the scan stops after the "0", and the final length
  // test rejects it.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++n;
    if (n == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t n = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++n;
    if (n == 0) return false;
  }
  return i == s.size();
}

namespace {
// Decodes one scalar value at `i` of valid UTF-8; returns its byte length.
size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp) {
  // The cast matters where char is signed: a lead byte such as 0xE3 would be negative and pass the
  // ASCII test.
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the read inside the view. As `i` is below the size, the length returned is at least 1,
  // so the trimming loop moves forward.
  if (i + n > s.size()) n = s.size() - i;
  // Keeps the payload bits of the lead byte; each following byte adds six. For E3 80 80 that is 3,
  // then 0xC0, then 0x3000.
  cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return n;
}
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

// Returns a view into `s`, so it lives no longer than the caller's buffer. Text that is all white
// space gives an empty view, because `start` reaches the end and the backward loop doesn't run.
std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp = 0;
    const size_t n = utf8_decode(s, start, cp);
    if (!is_unicode_space(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Walks back over continuation bytes (10xxxxxx) to the lead byte of the last character. With
    // "a" followed by E3 80 80, `b` goes from 3 to 1, U+3000 is decoded, and `end` becomes 1.
    size_t b = end - 1;
    while (b > start && (static_cast<uint8_t>(s[b]) & 0xC0) == 0x80) --b;
    uint32_t cp = 0;
    utf8_decode(s, b, cp);
    if (!is_unicode_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that start a character: C3 A9 adds one, not two. A combining mark is a scalar
  // value of its own and is counted separately.
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace dalq::sqlfn
