// Reading JSON supplied from outside (stored lists, runtime blobs, host
// parameters) with a cap on nesting depth, so hostile input cannot exhaust the
// stack of the recursive walkers that consume the parsed value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace dalq {

inline constexpr int kMaxJsonDepth = 256;

// The parsed value, or the reader's error message.
Result<nlohmann::json, std::string> parse_json_text(std::string_view text);

// The first object key, at any depth, that holds a NUL character.
std::optional<std::string> json_key_with_nul(const nlohmann::json& j);

// Whether a JSON text nests deeper than kMaxJsonDepth, which the reader refuses.
bool json_nests_too_deeply(std::string_view text);

}  // namespace dalq
