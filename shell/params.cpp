/*
 * Keeps the named parameters and builds from them the library's map that goes with a statement.
 * values_ is the lasting record; handle_ is a copy in the library's form, built by handle() when
 * first asked for and dropped by each successful set or unset. Values pass through apply both when
 * they are tried out and when the map is built.
 */
#include "params.h"

#include "output.h"

#include <nlohmann/json.hpp>

namespace dalq_shell {

namespace {

std::string_view strip_dollar(std::string_view name) {
  return !name.empty() && name.front() == '$' ? name.substr(1) : name;
}

// A JSON number by its grammar, also when it is out of range for the JSON
// reader (1e400): the library then says what is wrong with it, where taking
// it as a text would hide the mistake.
bool json_number_shape(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  size_t i = 0;
  // Moves i over a run of digits and is false when there is none, which refuses "-", "1." and
  // "1e".
  const auto digits = [&]() {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: in "01" the 1 is left over and the final length test fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace

ParamSet::~ParamSet() { dalq_query_params_free(handle_); }

// Copies the library's message into *err before freeing it, so the caller owns nothing extra.
bool ParamSet::apply(DalqQueryParams* params, const std::string& name, const Value& v, std::string* err) {
  char* e = nullptr;
  const auto* n = reinterpret_cast<const uint8_t*>(name.data());
  const auto* t = reinterpret_cast<const uint8_t*>(v.text.data());
  const int rc = v.json ? dalq_query_params_set_json(params, n, name.size(), t, v.text.size(), &e)
                        : dalq_query_params_set_text(params, n, name.size(), t, v.text.size(), &e);
  if (rc == DALQ_OK) return true;
  *err = e ? e : "the parameter was refused";
  dalq_string_free(e);
  return false;
}

bool ParamSet::set(std::string_view raw_name, std::string_view value, std::string* err) {
  const std::string name(strip_dollar(raw_name));
  if (name.empty()) {
    *err = "a parameter needs a name";
    return false;
  }
  // 42, true and "x" in quotes go in as JSON; a bare hello is neither a number nor valid JSON and
  // becomes a text.
  Value v{json_number_shape(value) || nlohmann::json::accept(value), std::string(value)};
  // Try the value on a map of its own first, so that a refusal changes nothing.
  DalqQueryParams* probe = dalq_query_params_new();
  const bool ok = apply(probe, name, v, err);
  dalq_query_params_free(probe);
  if (!ok) return false;
  values_[name] = std::move(v);
  // The built map no longer matches values_, so the next handle() makes a new one.
  dalq_query_params_free(handle_);
  handle_ = nullptr;
  return true;
}

bool ParamSet::unset(std::string_view raw_name) {
  const auto it = values_.find(std::string(strip_dollar(raw_name)));
  if (it == values_.end()) return false;
  values_.erase(it);
  dalq_query_params_free(handle_);
  handle_ = nullptr;
  return true;
}

std::string ParamSet::listing() const {
  std::string out;
  for (const auto& [name, v] : values_) {
    out += name;
    out += ": ";
    if (v.json) {
      out += v.text;
    } else {
      append_json_string(out, v.text);
    }
    out += '\n';
  }
  return out;
}

DalqQueryParams* ParamSet::handle(std::string* err) {
  if (handle_ || values_.empty()) return handle_;
  DalqQueryParams* p = dalq_query_params_new();
  for (const auto& [name, v] : values_) {
    // A null result can mean a failure or no parameters at all; *err is written only for the
    // failure. handle_ stays null then, so the next call tries again.
    if (!apply(p, name, v, err)) {
      dalq_query_params_free(p);
      return nullptr;
    }
  }
  handle_ = p;
  return handle_;
}

}  // namespace dalq_shell
