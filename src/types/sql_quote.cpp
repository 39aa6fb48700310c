#include "types/sql_quote.h"

namespace dalq {
namespace {
void append_quoted(std::string& out, std::string_view s, char q) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back(q);
  for (char c : s) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
}

// SQLite reads an SQL text only up to its first NUL, so a text holding one
// cannot be written between quotes. It is written as its UTF-8 bytes joined
// to an empty text, which gives the same text value with every byte kept: a
// constant without a column affinity (unlike CAST ... AS TEXT, which would
// make numbers beside it in a compound SELECT texts), so comparisons and
// index probes treat it as they treat a quoted text.
void append_text_from_bytes(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + s.size() * 2 + 12);
  out.append("(X'");
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  out.append("' || '')");
}
}  // namespace

void append_sql_ident(std::string& out, std::string_view name) { append_quoted(out, name, '"'); }
void append_sql_string(std::string& out, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) append_text_from_bytes(out, text);
  else append_quoted(out, text, '\'');
}

std::string sql_name_part(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('_');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> sql_name_from_part(std::string_view part) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      continue;
    }
    if (c != '_' || i + 2 >= part.size()) return std::nullopt;
    const int hi = hex(part[i + 1]), lo = hex(part[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto b = static_cast<unsigned char>(hi * 16 + lo);
    // Only the bytes the piece escapes: each name has one piece.
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return std::nullopt;
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return out;
}

std::string quote_sql_ident(std::string_view name) {
  std::string out;
  append_sql_ident(out, name);
  return out;
}

std::string quote_sql_string(std::string_view text) {
  std::string out;
  append_sql_string(out, text);
  return out;
}

}  // namespace dalq
