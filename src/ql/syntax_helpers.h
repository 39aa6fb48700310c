// Small shared helpers of the front end: copies of tokens, the merging and
// rebasing of diagnostic error lists, and the printed forms of the front
// end's enumerations. Copies of analysed trees are in analyzer/analyzed_tree.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ql/parse_tree.h"
#include "ql/token.h"

namespace dalq {

// A complete, independent copy (texts and literal payloads included).
Token clone_token(const Token& t);

// Namespace parts and name joined with ".".
std::string format_dotted_name(const DottedName& n);
std::string dotted_name_to_string(const std::vector<std::string>& namespace_parts,
                                  const std::string& name);

// Printed forms: Integer(5), Real(1.5), String("x"), Bool(true), Null.
std::string literal_debug_text(const Literal& l);
// Punct names; the arrow-like kinds carry the written code point:
// ArrowHeadLeft(10216).
std::string punct_debug_text(const Punct& p);

// Optional error lists of the diagnostic rules: absent means no error.
// Merging keeps order (first list, then second); nothing is sorted or
// de-duplicated.
template <class E>
std::optional<std::vector<E>> merge_syntax_errors(std::optional<std::vector<E>> a,
                                                  std::optional<std::vector<E>> b) {
  if (!a) return b;
  if (!b) return a;
  for (auto& e : *b) a->push_back(std::move(e));
  return a;
}

template <class E>
std::vector<E> concat_syntax_errors(std::vector<E> a, std::vector<E> b) {
  for (auto& e : b) a.push_back(std::move(e));
  return a;
}

// The first error starts a one-element list; later ones are appended.
template <class E>
void push_syntax_error(std::optional<std::vector<E>>& list, E e) {
  if (!list) list.emplace();
  list->push_back(std::move(e));
}

// A span counted from the start of a delimiter group, moved to count from
// the start of the whole token list.
inline TokenSpan rebase_span(TokenSpan s, uint32_t offset) {
  return TokenSpan{s.start + offset, s.end + offset};
}

}  // namespace dalq
