/*
 * Joins dotted names into text and reads expression spans from stored fields, without walking the
 * tree.
 */
#include "ql/parse_tree.h"

namespace dalq {

std::string DottedName::joined() const {
  std::string out;
  // Parts a, b and name c give "a.b.c"; with no parts, just "c".
  for (const auto& part : namespace_parts) {
    out += part.text;
    out += '.';
  }
  out += name.text;
  return out;
}

TokenSpan atom_span(const ParsedAtom& a) {
  if (const auto* p = std::get_if<AtomParenthesized>(&a.value)) return p->inner_span;
  return a.span;
}

TokenSpan expr_span(const ParsedExpr& e) {
  return std::visit(
      [](const auto& n) -> TokenSpan {
        using T = std::decay_t<decltype(n)>;
        // ParsedAtomExpr has no span member, so a plain `if` would not compile here.
        if constexpr (std::is_same_v<T, ParsedAtomExpr>) {
          return atom_span(*n.atom);
        } else {
          return n.span;
        }
      },
      e.node);
}

}  // namespace dalq
