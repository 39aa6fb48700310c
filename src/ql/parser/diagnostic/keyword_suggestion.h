// Near-miss keyword suggestions: "Did you mean RETURN?" for RETRUN.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ql/parser/diagnostic/syntax_error.h"

namespace dalq {

// Unrestricted Damerau-Levenshtein distance over Unicode scalar values
// (invalid UTF-8 bytes count as one value each).
std::size_t damerau_levenshtein(std::u32string_view a, std::u32string_view b);
// 1 - distance / longer length; 1 for two empty texts.
double normalized_similarity(std::u32string_view a, std::u32string_view b);

// Candidates are upper-case keyword texts. The word is upper-cased (full case
// mapping) and judged against each candidate with a threshold and a length
// allowance chosen by the longer length; of equal best scores the last listed
// candidate wins.
std::optional<SyntaxError> suggest_keyword(const std::vector<std::string_view>& candidates,
                                           SyntaxKind context, std::string_view word, TokenSpan span);

// Helpers exposed for tests.
std::u32string to_scalars(std::string_view utf8);
std::u32string upper_scalars(std::string_view utf8);

}  // namespace dalq
