// The one place that decides how a name becomes an SQL identifier and a text
// an SQL string literal. Every SQL-producing unit uses these.
#pragma once

#include <string>
#include <string_view>

namespace dalq {

// "name" with embedded double quotes doubled; nothing else escaped.
std::string quote_sql_ident(std::string_view name);
// 'text' with embedded single quotes doubled; nothing else escaped.
std::string quote_sql_string(std::string_view text);
// Appending forms for hot paths that build into one buffer.
void append_sql_ident(std::string& out, std::string_view name);
void append_sql_string(std::string& out, std::string_view text);

}  // namespace dalq
