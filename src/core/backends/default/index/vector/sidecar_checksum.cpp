/*
 * Computes and checks the text checksum of a sidecar's bytes. The bytes are hashed in 32-byte
 * stripes over four accumulators, then the tail in ever smaller steps, and the hash is printed
 * behind the length. The file variant maps the file and hashes the mapping, while the check
 * recomputes the text and compares it with the saved one.
 */
#include "core/backends/default/index/vector/sidecar_checksum.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "types/platform.h"

namespace dalq {

namespace {

// XXH64 (seed 0): fast enough that checking a file costs little beside
// reading it.
constexpr uint64_t kXxhP1 = 11400714785074694791ULL;
constexpr uint64_t kXxhP2 = 14029467366897019727ULL;
constexpr uint64_t kXxhP3 = 1609587929392839161ULL;
constexpr uint64_t kXxhP4 = 9650029242287828579ULL;
constexpr uint64_t kXxhP5 = 2870177450012600261ULL;

// r must lie between 1 and 63: a shift by 64 is undefined.
inline uint64_t xxh_rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// memcpy permits unaligned addresses, and the swap on big-endian machines gives the same hash on
// both byte orders.
inline uint64_t xxh_read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint32_t xxh_read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline uint64_t xxh_round(uint64_t acc, uint64_t input) {
  acc += input * kXxhP2;
  acc = xxh_rotl(acc, 31);
  return acc * kXxhP1;
}

inline uint64_t xxh_merge_round(uint64_t acc, uint64_t val) {
  acc ^= xxh_round(0, val);
  return acc * kXxhP1 + kXxhP4;
}

uint64_t xxh64(const uint8_t* p, size_t len) {
  const uint8_t* const end = p + len;
  uint64_t h;
  if (len >= 32) {
    uint64_t v1 = kXxhP1 + kXxhP2, v2 = kXxhP2, v3 = 0, v4 = 0 - kXxhP1;
    // The last position where a full stripe still fits. For 70 bytes it is offset 38: stripes
    // start at 0 and 32, and the 6 bytes left are taken as one 4-byte step and two single bytes.
    const uint8_t* const limit = end - 32;
    do {
      v1 = xxh_round(v1, xxh_read64(p));
      v2 = xxh_round(v2, xxh_read64(p + 8));
      v3 = xxh_round(v3, xxh_read64(p + 16));
      v4 = xxh_round(v4, xxh_read64(p + 24));
      p += 32;
    } while (p <= limit);
    h = xxh_rotl(v1, 1) + xxh_rotl(v2, 7) + xxh_rotl(v3, 12) + xxh_rotl(v4, 18);
    h = xxh_merge_round(h, v1);
    h = xxh_merge_round(h, v2);
    h = xxh_merge_round(h, v3);
    h = xxh_merge_round(h, v4);
  } else {
    h = kXxhP5;
  }
  h += static_cast<uint64_t>(len);
  for (; p + 8 <= end; p += 8) {
    h ^= xxh_round(0, xxh_read64(p));
    h = xxh_rotl(h, 27) * kXxhP1 + kXxhP4;
  }
  if (p + 4 <= end) {
    h ^= static_cast<uint64_t>(xxh_read32(p)) * kXxhP1;
    h = xxh_rotl(h, 23) * kXxhP2 + kXxhP3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= static_cast<uint64_t>(*p) * kXxhP5;
    h = xxh_rotl(h, 11) * kXxhP1;
  }
  h ^= h >> 33;
  h *= kXxhP2;
  h ^= h >> 29;
  h *= kXxhP3;
  h ^= h >> 32;
  return h;
}

constexpr std::string_view kChecksumForm = "xxh64:";

}  // namespace

// The hash is padded to 16 digits, so equal bytes give equal text and the check can compare
// strings. Five bytes give "xxh64:5:" and the digits.
std::string vector_sidecar_checksum(const uint8_t* data, size_t size) {
  return fmt::format("{}{}:{:016x}", kChecksumForm, size, xxh64(data, size));
}

Result<std::string, std::string> vector_sidecar_file_checksum(const std::string& path) {
  auto mapped = map_file_readonly(path);
  if (!mapped.ok()) return make_err(mapped.error());
  return vector_sidecar_checksum(mapped.value().data(), mapped.value().size());
}

Status<std::string> check_vector_sidecar_checksum(const uint8_t* data, size_t size, std::string_view expected) {
  if (!expected.starts_with(kChecksumForm)) return Unit{};
  std::string_view rest = expected.substr(kChecksumForm.size());
  const size_t colon = rest.find(':');
  uint64_t length = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(rest.data(), rest.data() + colon, length).ptr != rest.data() + colon)
    return Unit{};
  // The length is compared first: it costs no pass over the data and gives a more exact message
  // for a truncated file.
  if (length != size)
    return make_err(fmt::format("vector sidecar file is damaged: it holds {} bytes where {} were saved", size, length));
  // Hashes all the bytes again, so the cost grows with the file.
  if (vector_sidecar_checksum(data, size) != expected)
    return make_err(std::string("vector sidecar file is damaged: its content does not match the checksum saved with it"));
  return Unit{};
}

}  // namespace dalq
