// The JSON code every C-interface test uses (the parser of strings and
// literals, the serializer, the value type's own members) is compiled once,
// in json_instances.cpp: without these declarations each of the ninety-odd
// test sources made its own copy, about half of the code they generate.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
extern template class lexer<nlohmann::json, iterator_input_adapter<const char*>>;
extern template class parser<nlohmann::json, iterator_input_adapter<const char*>>;
extern template class lexer<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
extern template class serializer<nlohmann::json>;
extern template class json_sax_dom_parser<nlohmann::json>;
extern template class json_sax_dom_callback_parser<nlohmann::json>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

extern template class nlohmann::basic_json<>;
