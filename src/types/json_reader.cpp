#include "types/json_reader.h"

namespace dalq {

namespace {

// Deepest bracket nesting outside strings; stops early once past the cap.
bool nesting_exceeds(std::string_view t, int cap) {
  int depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_str) {
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') {
      if (++depth > cap) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool json_nests_too_deeply(std::string_view text) { return nesting_exceeds(text, kMaxJsonDepth); }

Result<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  // The parser takes a NUL byte for the end of its input and would accept
  // "2\0<anything>"; JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return make_err(std::string("unexpected NUL byte"));
  if (nesting_exceeds(text, kMaxJsonDepth)) {
    return make_err(std::string("nesting deeper than 256 levels"));
  }
  // The parser's own texts quote the input and its type names: say where
  // the text stops being JSON, or what kind of value it could not hold.
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // "... syntax error while parsing value - <what>; last read: '<input>'":
    // keep what went wrong, not the input it read.
    std::string_view what = e.what();
    std::string out = "not valid JSON at byte " + std::to_string(e.byte);
    if (const size_t dash = what.find(" - "); dash != std::string_view::npos) {
      what.remove_prefix(dash + 3);
      what = what.substr(0, what.find("; last read"));
      if (!what.empty()) out.append(": ").append(what);
    }
    return make_err(std::move(out));
  } catch (const nlohmann::json::out_of_range&) {
    return make_err(std::string("a JSON number too large for a 64-bit float"));
  } catch (const nlohmann::json::exception&) {
    return make_err(std::string("not valid JSON"));
  }
}

std::optional<std::string> json_key_with_nul(const nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key().find('\0') != std::string::npos) return it.key();
      if (auto inner = json_key_with_nul(it.value())) return inner;
    }
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (auto inner = json_key_with_nul(e)) return inner;
  }
  return std::nullopt;
}

}  // namespace dalq
