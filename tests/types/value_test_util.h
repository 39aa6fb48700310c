// Byte helpers for the value tests: write expected blobs as spaced hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "types/codec/property_codec.h"
#include "types/sqlite_value.h"

namespace dalq::testing {

// "37 03 00" -> the three bytes. Spaces and ';' are ignored.
inline std::string hex_bytes(std::string_view spaced) {
  std::string out;
  int hi = -1;
  for (char c : spaced) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The bytes as upper-case hex pairs separated by spaces.
inline std::string spaced_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::span<const uint8_t> as_span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

inline SqliteValueRef blob_ref(const std::string& bytes) { return SqliteValueRef::blob(std::string_view(bytes)); }

// Why a stored value's bytes do not decode, or "<ok>" when they do.
inline std::string decode_error(const std::string& blob) {
  auto r = decode_property_value(blob_ref(blob));
  return r.ok() ? "<ok>" : r.error().to_string();
}

}  // namespace dalq::testing
