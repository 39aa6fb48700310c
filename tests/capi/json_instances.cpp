// The one copy of the JSON code the C-interface tests share (json_instances.h).
#include "capi/json_instances.h"

NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template class lexer<nlohmann::json, iterator_input_adapter<const char*>>;
template class parser<nlohmann::json, iterator_input_adapter<const char*>>;
template class lexer<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
template class serializer<nlohmann::json>;
template class json_sax_dom_parser<nlohmann::json>;
template class json_sax_dom_callback_parser<nlohmann::json>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

template class nlohmann::basic_json<>;
