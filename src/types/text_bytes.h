// Small byte-level helpers shared by the value codecs: UTF-8 validation and
// encoding, upper-case hex, little-endian reads and writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace dalq {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The text with every byte that does not begin a well-formed sequence
// replaced by U+FFFD.
std::string utf8_repaired(std::string_view text);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Two upper-case hex digits per byte, as SQLite's hex() writes them.
void append_hex_upper(std::string& out, std::span<const uint8_t> bytes);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16_le(std::string& out, uint16_t v) {
  put_u8(out, static_cast<uint8_t>(v));
  put_u8(out, static_cast<uint8_t>(v >> 8));
}
inline void put_u32_le(std::string& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) put_u8(out, static_cast<uint8_t>(v >> s));
}
inline void put_u64_le(std::string& out, uint64_t v) {
  for (int s = 0; s < 64; s += 8) put_u8(out, static_cast<uint8_t>(v >> s));
}
inline void put_f64_le(std::string& out, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  put_u64_le(out, u);
}
inline void put_u64_be(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) put_u8(out, static_cast<uint8_t>(v >> s));
}

inline uint16_t get_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32_le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t get_u64_le(const uint8_t* p) {
  return uint64_t{get_u32_le(p)} | (uint64_t{get_u32_le(p + 4)} << 32);
}
inline double get_f64_le(const uint8_t* p) {
  const uint64_t u = get_u64_le(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// The text with each NUL written as "\u0000", for messages that name it.
std::string nul_escaped(std::string_view text);

}  // namespace dalq
