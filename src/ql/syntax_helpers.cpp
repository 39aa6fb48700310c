/*
 * Builds the printed forms of names, literals and punctuation, each as a fresh string that shares
 * nothing with its argument.
 */
#include "ql/syntax_helpers.h"

#include <charconv>

namespace dalq {

Token clone_token(const Token& t) { return t; }

std::string format_dotted_name(const DottedName& n) { return n.joined(); }

// Each part brings its own dot, so {"a", "b"} and "c" give "a.b.c", and no parts give "c".
std::string dotted_name_to_string(const std::vector<std::string>& namespace_parts,
                                  const std::string& name) {
  std::string out;
  for (const auto& p : namespace_parts) {
    out += p;
    out += '.';
  }
  return out + name;
}

std::string literal_debug_text(const Literal& l) {
  switch (l.kind) {
    case LiteralKind::Integer:
      return "Integer(" + std::to_string(l.integer) + ")";
    case LiteralKind::Real: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, l.real);
      std::string s(buf, r.ptr);
      // Shortest form drops a zero fraction: 2.0 arrives as "2" and becomes "2.0". The "n" leaves
      // "inf" and "nan" unchanged.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return "Real(" + s + ")";
    }
    case LiteralKind::String:
      return "String(\"" + l.text + "\")";
    case LiteralKind::Bool:
      return l.boolean ? "Bool(true)" : "Bool(false)";
    case LiteralKind::Null:
      return "Null";
  }
  return "Null";
}

std::string punct_debug_text(const Punct& p) {
  std::string name(punct_kind_name(p.kind));
  if (p.is_arrow_like()) name += "(" + std::to_string(static_cast<uint32_t>(p.ch)) + ")";
  return name;
}

}  // namespace dalq
