// toUpper/toLower/trim family, left/right, replace and the one-argument math
// functions. Text results are Unicode-aware (utf8proc), unlike SQLite's own
// upper/lower/trim, which only know ASCII.
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include <fmt/format.h>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/function_support.h"

namespace dalq::sqlfn {
namespace {

// Operation numbers of fn_text_op and fn_math.
constexpr const char* kTextNames[] = {"toUpper()", "toLower()", "trim()", "ltrim()", "rtrim()"};
// The index is the operation number, so the order must match the switch in math_impl: 0 is
// floor(), 10 is degrees(), and 11, the default branch there, is radians().
constexpr const char* kMathNames[] = {"floor()", "exp()", "log()", "log10()", "sin()", "cos()",
                                      "tan()",   "asin()", "acos()", "atan()", "degrees()", "radians()"};

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t next_cp(std::string_view s, size_t& i) {
  // utf8proc sets cp to -1 when the bytes are not a valid sequence, and the last line turns that
  // into U+FFFD.
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Moves on by at least one byte even when decoding fails; without that the loops that wait for i
  // to reach the end would never finish.
  i += n > 0 ? static_cast<size_t>(n) : 1;
  return static_cast<char32_t>(cp < 0 ? 0xFFFD : cp);
}

void append_cp(std::string& out, char32_t c) {
  // Four bytes hold the longest UTF-8 sequence, so the encoder cannot overrun the buffer.
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The characters whose upper case is more than one character (the full case
// mapping: "straße" is "STRASSE", "ﬁ" is "FI"), in code point order; every
// other character has one, utf8proc's.
struct UpperRun {
  // The search key. Each code point appears once in the table.
  char32_t c;
  const char* upper;
};
// Must stay sorted by code point because append_upper does a binary search; an entry out of order
// could be missed, and its character would get the single-character mapping instead.
constexpr UpperRun kLongerUpper[] = {
    {0x00DF, "SS"}, {0x0149, "\u02BCN"}, {0x01F0, "J\u030C"}, {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"}, {0x0587, "\u0535\u0552"}, {0x1E96, "H\u0331"}, {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"}, {0x1E99, "Y\u030A"}, {0x1E9A, "A\u02BE"}, {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"}, {0x1F54, "\u03A5\u0313\u0301"}, {0x1F56, "\u03A5\u0313\u0342"},
    {0x1F80, "\u1F08\u0399"}, {0x1F81, "\u1F09\u0399"}, {0x1F82, "\u1F0A\u0399"}, {0x1F83, "\u1F0B\u0399"},
    {0x1F84, "\u1F0C\u0399"}, {0x1F85, "\u1F0D\u0399"}, {0x1F86, "\u1F0E\u0399"}, {0x1F87, "\u1F0F\u0399"},
    {0x1F88, "\u1F08\u0399"}, {0x1F89, "\u1F09\u0399"}, {0x1F8A, "\u1F0A\u0399"}, {0x1F8B, "\u1F0B\u0399"},
    {0x1F8C, "\u1F0C\u0399"}, {0x1F8D, "\u1F0D\u0399"}, {0x1F8E, "\u1F0E\u0399"}, {0x1F8F, "\u1F0F\u0399"},
    {0x1F90, "\u1F28\u0399"}, {0x1F91, "\u1F29\u0399"}, {0x1F92, "\u1F2A\u0399"}, {0x1F93, "\u1F2B\u0399"},
    {0x1F94, "\u1F2C\u0399"}, {0x1F95, "\u1F2D\u0399"}, {0x1F96, "\u1F2E\u0399"}, {0x1F97, "\u1F2F\u0399"},
    {0x1F98, "\u1F28\u0399"}, {0x1F99, "\u1F29\u0399"}, {0x1F9A, "\u1F2A\u0399"}, {0x1F9B, "\u1F2B\u0399"},
    {0x1F9C, "\u1F2C\u0399"}, {0x1F9D, "\u1F2D\u0399"}, {0x1F9E, "\u1F2E\u0399"}, {0x1F9F, "\u1F2F\u0399"},
    {0x1FA0, "\u1F68\u0399"}, {0x1FA1, "\u1F69\u0399"}, {0x1FA2, "\u1F6A\u0399"}, {0x1FA3, "\u1F6B\u0399"},
    {0x1FA4, "\u1F6C\u0399"}, {0x1FA5, "\u1F6D\u0399"}, {0x1FA6, "\u1F6E\u0399"}, {0x1FA7, "\u1F6F\u0399"},
    {0x1FA8, "\u1F68\u0399"}, {0x1FA9, "\u1F69\u0399"}, {0x1FAA, "\u1F6A\u0399"}, {0x1FAB, "\u1F6B\u0399"},
    {0x1FAC, "\u1F6C\u0399"}, {0x1FAD, "\u1F6D\u0399"}, {0x1FAE, "\u1F6E\u0399"}, {0x1FAF, "\u1F6F\u0399"},
    {0x1FB2, "\u1FBA\u0399"}, {0x1FB3, "\u0391\u0399"}, {0x1FB4, "\u0386\u0399"}, {0x1FB6, "\u0391\u0342"},
    {0x1FB7, "\u0391\u0342\u0399"}, {0x1FBC, "\u0391\u0399"}, {0x1FC2, "\u1FCA\u0399"},
    {0x1FC3, "\u0397\u0399"}, {0x1FC4, "\u0389\u0399"}, {0x1FC6, "\u0397\u0342"},
    {0x1FC7, "\u0397\u0342\u0399"}, {0x1FCC, "\u0397\u0399"}, {0x1FD2, "\u0399\u0308\u0300"},
    {0x1FD3, "\u0399\u0308\u0301"}, {0x1FD6, "\u0399\u0342"}, {0x1FD7, "\u0399\u0308\u0342"},
    {0x1FE2, "\u03A5\u0308\u0300"}, {0x1FE3, "\u03A5\u0308\u0301"}, {0x1FE4, "\u03A1\u0313"},
    {0x1FE6, "\u03A5\u0342"}, {0x1FE7, "\u03A5\u0308\u0342"}, {0x1FF2, "\u1FFA\u0399"},
    {0x1FF3, "\u03A9\u0399"}, {0x1FF4, "\u038F\u0399"}, {0x1FF6, "\u03A9\u0342"},
    {0x1FF7, "\u03A9\u0342\u0399"}, {0x1FFC, "\u03A9\u0399"}, {0xFB00, "FF"}, {0xFB01, "FI"},
    {0xFB02, "FL"}, {0xFB03, "FFI"}, {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"}, {0xFB14, "\u0544\u0535"}, {0xFB15, "\u0544\u053B"}, {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"}};

void append_upper(std::string& out, char32_t c) {
  // Finds the first entry not below c. For ß (0x00DF) that is its own entry, which gives "SS"; for
  // "a" (0x61) it is also the ß entry, but the code points differ, so utf8proc supplies "A".
  const auto* at = std::lower_bound(std::begin(kLongerUpper), std::end(kLongerUpper), c,
                                    [](const UpperRun& r, char32_t x) { return r.c < x; });
  // The end test has to come first: a character above the last entry, such as an emoji, yields the
  // end pointer, which must not be read.
  if (at != std::end(kLongerUpper) && at->c == c) {
    out.append(at->upper);
    return;
  }
  append_cp(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
}

// The one character whose lower case is two: İ is i and a combining dot.
void append_lower(std::string& out, char32_t c) {
  if (c == 0x130) {
    out.append("i\u0307");
    return;
  }
  append_cp(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

bool is_space_cp(char32_t c) {
  // Tab to carriage return are control characters in Unicode, not separators, so the category test
  // below would miss them. The plain space is in the separator class anyway and is tested here as
  // a shortcut.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Space, line and paragraph separators count as white space, so a no-break space (U+00A0) is
  // trimmed too.
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

FnStatus text_op_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // One body serves five SQL functions; the number attached to the function tells which. It
  // indexes kTextNames for the error text and then picks the branch: 0 and 1 change case, 2 to 4
  // trim.
  const int op = operation_of(ctx);
  const auto s = DALQ_TRY(string_arg_checked(arg_ref(argv, 0), fmt::format("{} argument", kTextNames[op])));
  if (!s) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const std::string_view t(*s);
  std::string out;
  if (op <= 1) {
    // Only a starting size. The result can be longer than the input: U+0390 takes two bytes and
    // its upper case six.
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
      const char32_t c = next_cp(t, i);
      if (op == 0) append_upper(out, c);
      else append_lower(out, c);
    }
    result_text(ctx, out);
    return Unit{};
  }
  // Trims: find the first and the end of the last non-space code point.
  size_t begin = t.size(), end = 0;
  // One pass serves all three trims. For "  a b " begin becomes 2 and end 5, so trim() gives "a
  // b"; ltrim() moves end to 6 and keeps the last space, rtrim() moves begin to 0 and keeps the
  // first two.
  for (size_t i = 0; i < t.size();) {
    const size_t at = i;
    if (!is_space_cp(next_cp(t, i))) {
      // begin equal to the size means that nothing has been found yet. No real position can be
      // confused with it, since at is always below the size. end is overwritten each time and so
      // ends up behind the last non-space character.
      if (begin == t.size()) begin = at;
      end = i;
    }
  }
  // Text that is empty or all white space. end is still 0 here, so for such text end - begin could
  // wrap around below zero.
  if (begin == t.size()) {
    result_text(ctx, "");
    return Unit{};
  }
  if (op == 3) end = t.size();
  if (op == 4) begin = 0;
  result_text(ctx, t.substr(begin, end - begin));
  return Unit{};
}

// Byte offset after the first n code points of valid UTF-8 text.
size_t offset_after(std::string_view t, uint64_t n) {
  size_t i = 0;
  // Stops at the end of the text, so an n beyond its length gives the full size and the substr
  // calls in left_right_impl stay in range.
  for (uint64_t k = 0; k < n && i < t.size(); ++k) next_cp(t, i);
  return i;
}

FnStatus left_right_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const bool left = operation_of(ctx) == 0;
  const char* fn = left ? "left()" : "right()";
  const auto s = DALQ_TRY(string_arg_checked(arg_ref(argv, 0), fmt::format("{} first argument", fn)));
  if (!s) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const int64_t n = DALQ_TRY(integer_arg_checked(arg_ref(argv, 1), fmt::format("{} length argument", fn)));
  const std::string_view t(*s);
  if (left) {
    // Counts characters, not bytes: left("héllo", 2) takes 3 bytes, "hé". A length beyond the text
    // returns all of it.
    result_text(ctx, t.substr(0, offset_after(t, static_cast<uint64_t>(n))));
    return Unit{};
  }
  const size_t count = utf8_char_count(t);
  // right() is done by skipping from the front: for "héllo" and 2 the count is 5, the skip 3
  // characters or 4 bytes, and "lo" remains. The comparison comes first because the unsigned
  // subtraction would wrap when n exceeds the count.
  const uint64_t skip = static_cast<uint64_t>(n) >= count ? 0 : count - static_cast<uint64_t>(n);
  result_text(ctx, t.substr(offset_after(t, skip)));
  return Unit{};
}

FnStatus replace_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto s = DALQ_TRY(string_arg_checked(arg_ref(argv, 0), "replace() first argument"));
  const auto from = DALQ_TRY(string_arg_checked(arg_ref(argv, 1), "replace() search argument"));
  const auto to = DALQ_TRY(string_arg_checked(arg_ref(argv, 2), "replace() replacement argument"));
  // All three arguments have been checked by now, so an argument that fails its check is an error
  // even when another one is null.
  if (!s || !from || !to) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const std::string_view t(*s);
  std::string out;
  if (from->empty()) {
    // An empty search text matches between every two characters and at both ends.
    out.append(*to);
    // Steps by whole characters so that the replacement never lands inside a multi-byte one. "ab"
    // with "-" gives "-a-b-", and an empty text gives the replacement once.
    for (size_t i = 0; i < t.size();) {
      const size_t at = i;
      next_cp(t, i);
      out.append(t.substr(at, i - at));
      out.append(*to);
    }
  } else {
    size_t at = 0;
    // Searching bytes is enough, since valid UTF-8 can match only at character boundaries. Matches
    // are taken from the left without overlap, and inserted text is not searched again: replacing
    // "aa" by "b" in "aaa" gives "ba".
    for (size_t hit; (hit = t.find(*from, at)) != std::string_view::npos; at = hit + from->size()) {
      out.append(t.substr(at, hit - at));
      out.append(*to);
    }
    // The rest after the last match, or the whole text when there was none. at never passes the
    // end, because a match lies wholly inside the text.
    out.append(t.substr(at));
  }
  result_text(ctx, out);
  return Unit{};
}

FnStatus math_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int op = operation_of(ctx);
  const SqliteValueRef a = arg_ref(argv, 0);
  if (a.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  // Only integers and reals are accepted; a text that looks like a number is an error and is not
  // converted.
  if (a.kind != SqliteKind::Integer && a.kind != SqliteKind::Real)
    return make_err(fmt::format("TypeError: {} argument must be numeric", kMathNames[op]));
  // Every function works in double, so integers beyond 2^53 may be rounded, and the result is a
  // real even for floor() of an integer.
  const double x = a.kind == SqliteKind::Integer ? static_cast<double>(a.i) : a.f;
  double r = 0;
  switch (op) {
    case 0: r = std::floor(x); break;
    case 1: r = std::exp(x); break;
    case 2: r = std::log(x); break;
    case 3: r = std::log10(x); break;
    case 4: r = std::sin(x); break;
    case 5: r = std::cos(x); break;
    case 6: r = std::tan(x); break;
    case 7: r = std::asin(x); break;
    case 8: r = std::acos(x); break;
    case 9: r = std::atan(x); break;
    case 10: r = x * 180.0 / std::numbers::pi; break;
    default: r = x * std::numbers::pi / 180.0; break;
  }
  // SQLite turns a NaN double into NULL, which would make log(-1) look like a missing value, so
  // NaN goes out as a blob. Infinities, such as log(0), are kept as doubles.
  if (std::isnan(r)) result_nan_blob(ctx);
  else sqlite3_result_double(ctx, r);
  return Unit{};
}

}  // namespace

DALQ_SQL_BODY(fn_text_op, text_op_impl)

// STARTS WITH, ENDS WITH and CONTAINS (operation 0, 1, 2): NULL unless both
// sides are texts, else 1 or 0. The texts are compared as their whole UTF-8
// bytes: a text holding a NUL character counts to its end, case matters, and
// the empty text starts, ends and is contained in every text. Called once a
// row in filters, so it reads SQLite's bytes in place and allocates nothing.
void fn_text_test(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Returning without setting a result leaves SQLite's default, NULL. Numbers and blobs take this
  // path as well and are not converted to text.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) return;
  const auto* a = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // The byte count is asked for after the text pointer, so it is the length of the UTF-8 form just
  // fetched.
  const auto na = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const auto* b = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const auto nb = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  // Both values are known to be texts, for which even an empty one has a pointer; a null pointer
  // therefore means that SQLite ran out of memory.
  if (a == nullptr || b == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  // The views borrow SQLite's buffers and are valid only during this call. The explicit lengths
  // are what lets a NUL inside the text count as an ordinary byte.
  const std::string_view text(a, na);
  const std::string_view part(b, nb);
  bool hit = false;
  switch (operation_of(ctx)) {
    case 0: hit = text.starts_with(part); break;
    case 1: hit = text.ends_with(part); break;
    default: hit = text.find(part) != std::string_view::npos; break;
  }
  sqlite3_result_int(ctx, hit ? 1 : 0);
}
DALQ_SQL_BODY(fn_left_right, left_right_impl)
DALQ_SQL_BODY(fn_replace, replace_impl)
DALQ_SQL_BODY(fn_math, math_impl)

}  // namespace dalq::sqlfn
