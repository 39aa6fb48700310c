// The one place that decides how a name becomes an SQL identifier and a text
// an SQL string literal. Every SQL-producing unit uses these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dalq {

// "name" with embedded double quotes doubled; nothing else escaped.
std::string quote_sql_ident(std::string_view name);
// 'text' with embedded single quotes doubled; nothing else escaped.
std::string quote_sql_string(std::string_view text);
// A piece of a generated identifier that stands for a name a user wrote
// (a variable, an alias, a key): a-z and 0-9 stay, every other byte becomes
// "_" and its two lower-case hex digits. Different names give different
// pieces also where SQLite folds ASCII case, a piece never holds two
// underscores in a row nor a quote, so it can sit between fixed parts of a
// generated name ("u_" + piece, piece + "__id") without meeting another.
std::string sql_name_part(std::string_view name);
// The name a piece stands for; none when the text is no such piece.
std::optional<std::string> sql_name_from_part(std::string_view part);
// Appending forms for hot paths that build into one buffer.
void append_sql_ident(std::string& out, std::string_view name);
void append_sql_string(std::string& out, std::string_view text);

}  // namespace dalq
