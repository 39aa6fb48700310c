#include "core/backends/default/runtime/compile/literal_shape.h"

#include <utility>
#include <variant>
#include <vector>

#include "ql/token_postpass.h"

namespace dalq {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the text begins with the word (ASCII letters in any case): most
// texts are not such a write, and are told so before being cut into tokens.
bool starts_with_word(std::string_view text, std::string_view word) {
  size_t at = 0;
  while (at < text.size() && space(text[at])) ++at;
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// A property value the map may hold as a parameter: a literal that is not
// null (a null property is no property, which the parameter would not say).
std::optional<QueryParamValue> literal_value(const Token& t) {
  if (t.form != TokenForm::Literal) return std::nullopt;
  switch (t.literal_kind) {
    case LiteralKind::Integer: return QueryParamValue(t.integer);
    case LiteralKind::Real: return QueryParamValue(t.real);
    case LiteralKind::String: return QueryParamValue(t.text);
    case LiteralKind::Bool: return QueryParamValue(t.integer != 0);
    case LiteralKind::Null: break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LiteralShape> literal_write_shape(std::string_view text) {
  if (!starts_with_word(text, "CREATE") && !starts_with_word(text, "MERGE")) return std::nullopt;
  PostpassOutcome lexed = ql_lex(text);
  const auto* list = std::get_if<TokenList>(&lexed);
  if (list == nullptr) return std::nullopt;
  const std::vector<Token>& t = list->tokens;
  size_t i = 0;
  const auto punct = [&](PunctKind k) {
    if (i < t.size() && t[i].is_punct(k)) {
      ++i;
      return true;
    }
    return false;
  };
  const auto name = [&]() {
    if (i < t.size() && (t[i].form == TokenForm::Identifier || t[i].form == TokenForm::Keyword)) {
      ++i;
      return true;
    }
    return false;
  };
  if (t.empty() || !(t[0].is_keyword(Keyword::Create) || t[0].is_keyword(Keyword::Merge))) return std::nullopt;
  ++i;
  if (!punct(PunctKind::LParen)) return std::nullopt;
  if (i < t.size() && t[i].form == TokenForm::Identifier) ++i;  // the variable
  while (punct(PunctKind::Colon))
    if (!name()) return std::nullopt;
  if (!punct(PunctKind::LCurly)) return std::nullopt;
  std::vector<size_t> values;  // token indices of the literals
  do {
    if (!name() || !punct(PunctKind::Colon) || i >= t.size() || !literal_value(t[i])) return std::nullopt;
    values.push_back(i++);
  } while (punct(PunctKind::Comma));
  if (!punct(PunctKind::RCurly) || !punct(PunctKind::RParen)) return std::nullopt;
  punct(PunctKind::SemiColon);
  if (i != t.size()) return std::nullopt;

  LiteralShape shape;
  size_t from = 0;
  for (size_t n = 0; n < values.size(); ++n) {
    const TokenBytes& b = list->bytes[values[n]];
    shape.text.append(text.substr(from, b.start - from));
    shape.text += '$';
    shape.text += std::to_string(n);
    from = b.end;
    if (!shape.params.set(std::to_string(n), *literal_value(t[values[n]])).ok()) return std::nullopt;
  }
  shape.text.append(text.substr(from));
  return shape;
}

}  // namespace dalq
