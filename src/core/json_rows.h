// A whole result table as one compact JSON text: an array of row arrays.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "types/result.h"

namespace dalq {

struct ResultTable;

// embed_json: JSON cells are written as JSON values instead of strings.
// json_text_columns: columns whose text cells already hold JSON (written as
// they are). The row limit applies; the SELECT runs from its first row.
Result<std::string, std::string> write_json_rows(ResultTable& table, bool embed_json,
                                                 const std::vector<size_t>& json_text_columns);

// The float layout of JSON rows (finite values): shortest round-trip digits,
// plain up to 16 integer digits ("1.0", "12.34", "0.001"), otherwise an
// exponent ("1e16", "1e-6").
void append_json_rows_float(std::string& out, double v);
// A JSON string with lower-case \u00xx escapes; false when not UTF-8 (the
// message then describes the first bad sequence).
bool append_json_rows_string(std::string& out, std::string_view text, std::string& utf8_error);

}  // namespace dalq
