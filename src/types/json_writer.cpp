/*
 * Appends numbers, strings and parsed JSON values to a caller's string in one fixed text form.
 * append_json_value walks a value recursively and hands its keys, strings and numbers to the other
 * writers. The float writers share one fixed-notation helper and differ in how they treat whole
 * numbers and non-finite values.
 */
#include "types/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace dalq {

namespace {

// Shortest round-trip digits in fixed notation; 5e-324 needs ~330 characters.
size_t fixed_chars(char* buf, size_t cap, double v) {
  auto r = std::to_chars(buf, buf + cap, v, std::chars_format::fixed);
  return static_cast<size_t>(r.ptr - buf);
}

}  // namespace

void append_json_float(std::string& out, double v) {
  char buf[400];
  const size_t n = fixed_chars(buf, sizeof buf, v);
  out.append(buf, n);
  // Fixed notation has no point for a whole number, so 3.0 arrives as "3" and becomes "3.0", while
  // 0.5 already has its point and stays.
  if (std::memchr(buf, '.', n) == nullptr) out.append(".0");
}

void append_display_float(std::string& out, double v) {
  char buf[400];
  out.append(buf, fixed_chars(buf, sizeof buf, v));
}

void append_sql_real(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
  } else {
    append_json_float(out, v);
  }
}

void append_decimal(std::string& out, int64_t v) {
  // The longest text is 20 characters, the sign and 19 digits of the smallest int64_t, so the
  // conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_decimal(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a signed char would make non-ASCII bytes negative and send them to the
    // escape branch.
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before this one. For a"b the quote at index 1 writes a, moves run to
    // 2 and adds its escape; b follows after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0D: out.append("\\r"); break;
      case 0x09: out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

bool append_json_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out.append("null"); return true;
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return true;
    case T::number_integer: append_decimal(out, v.get<int64_t>()); return true;
    // Kept apart from the signed case, since values above 9223372036854775807 do not fit int64_t.
    case T::number_unsigned: append_decimal(out, v.get<uint64_t>()); return true;
    case T::number_float: {
      const double d = v.get<double>();
      // A false return can leave unfinished text in out: an array of 1 and NaN stops at "[1,", so
      // the caller must discard it.
      if (!std::isfinite(d)) return false;
      append_json_float(out, d);
      return true;
    }
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return true;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_value(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, it.key());
        out.push_back(':');
        if (!append_json_value(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
    case T::binary: return false;
  }
  return false;
}

}  // namespace dalq
