/*
 * Checks, repairs and writes UTF-8, and renders bytes as hex or with NULs spelled out. The check
 * and the repair walk their input through one sequence decoder, so they agree on what is well
 * formed: where the check gives up, the repair substitutes. Functions taking `out` append after
 * its existing content.
 */
#include "types/text_bytes.h"

#include <cstring>

namespace dalq {

namespace {

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0.
size_t utf8_sequence_length(const uint8_t* p, size_t n) {
  // Reads p[0] before looking at n, so n must be at least 1; both callers loop only while i < n.
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t cc = p[k];
    if ((cc & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  // Rejects overlong forms and surrogates: ED A0 80 decodes to 0xD800 and yields 0. Two-byte forms
  // need no test here, since leads C0 and C1 were already refused.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    // Runs of ASCII, the common case, eight bytes at a time.
    uint64_t word;
    // memcpy allows any alignment, and the mask tests every byte's top bit, so byte order does not
    // matter.
    if (n - i >= 8 && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    const size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_repaired(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Advances one byte, not a whole sequence: E2 82 41 becomes two U+FFFD followed by "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_hex_upper(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  // Taken after the resize, which may move the buffer.
  char* w = out.data() + at;
  for (uint8_t b : bytes) {
    *w++ = kDigits[b >> 4];
    *w++ = kDigits[b & 0x0F];
  }
}

std::string nul_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') out += "\\u0000";
    else out.push_back(c);
  }
  return out;
}

}  // namespace dalq
