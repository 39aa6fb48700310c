// Query parameters the shell passes with every statement: set with
// --param name=JSON or :param name JSON. A value that is not valid JSON is
// taken as a text.
#pragma once

#include <dalq.h>

#include <map>
#include <string>
#include <string_view>

namespace dalq_shell {

class ParamSet {
 public:
  ParamSet() = default;
  ~ParamSet();
  ParamSet(const ParamSet&) = delete;
  ParamSet& operator=(const ParamSet&) = delete;

  // Sets a parameter (a leading '$' of the name is dropped); false with *err
  // set when the library refuses the value (the set is then unchanged).
  bool set(std::string_view name, std::string_view value, std::string* err);
  // False when no parameter has that name.
  bool unset(std::string_view name);
  // "name: value" lines, values as JSON, in name order.
  std::string listing() const;
  // The map to pass with a statement (null when empty); valid until the next
  // set or unset.
  DalqQueryParams* handle(std::string* err);

 private:
  struct Value {
    bool json = false;  // else a text
    std::string text;
  };
  static bool apply(DalqQueryParams* params, const std::string& name, const Value& v, std::string* err);
  std::map<std::string, Value> values_;
  DalqQueryParams* handle_ = nullptr;
};

}  // namespace dalq_shell
