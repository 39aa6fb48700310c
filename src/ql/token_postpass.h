// Token post-pass: turns the lexer's raw items into the token list both
// parsers read and the source span table reports use; reports what can be
// seen before parsing (stray characters, integer overflow, bad escapes,
// unterminated strings/names/comments, unbalanced delimiters).
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "ql/front_end_fault.h"
#include "ql/parser/lexer.h"
#include "ql/reports.h"
#include "ql/token.h"

namespace dalq {

struct TokenList {
  std::vector<Token> tokens;
  std::vector<TokenBytes> bytes;  // one per token, same order
};

// Exactly one of: tokens (with their bytes), a non-empty list of lexing reports
// (syntax report kinds 0 to 5), a fault.
using PostpassOutcome = std::variant<TokenList, std::vector<QueryReport>, FrontEndFault>;

// Cuts `text` into raw items and makes them into tokens as it goes.
PostpassOutcome ql_lex(std::string_view text);

// Display width of a text as the cursor counts it (no line breaks expected).
uint32_t display_width(std::string_view s);

}  // namespace dalq
