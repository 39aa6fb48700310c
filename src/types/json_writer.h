// Our own JSON and number text writers. Stored generic lists, GeoJSON, list
// results and JSON renderings have fixed float and escaping layouts that a
// generic serializer does not produce (it writes 1e16 as "1e+16" and escapes
// controls in lower case), so every such text is written here.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace dalq {

// JSON float rule (finite values only): -0.0 is "-0.0"; integral values in
// full with ".0" (1e20 -> "100000000000000000000.0"); others in the shortest
// round-trip decimal form, never with an exponent.
void append_json_float(std::string& out, double v);
// Display rule: shortest form, no exponent, no forced fraction (3.0 -> "3",
// -0.0 -> "-0"). Finite values only.
void append_display_float(std::string& out, double v);
// SQL literal rule for REAL: finite values as the JSON float rule; "inf",
// "-inf" and "NaN" otherwise.
void append_sql_real(std::string& out, double v);
void append_decimal(std::string& out, int64_t v);
void append_decimal(std::string& out, uint64_t v);
// A JSON string: quotes, \" \\ \b \f \n \r \t, other controls as \u00XX
// with upper-case hex; everything else (0x7F, non-ASCII) copied unchanged.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text of a parsed value (object members in ascending key order,
// floats by the JSON float rule). Returns false for a non-finite float.
bool append_json_value(std::string& out, const nlohmann::json& v);

}  // namespace dalq
