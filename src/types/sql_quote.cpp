#include "types/sql_quote.h"

namespace dalq {
namespace {
void append_quoted(std::string& out, std::string_view s, char q) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back(q);
  for (char c : s) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
}
}  // namespace

void append_sql_ident(std::string& out, std::string_view name) { append_quoted(out, name, '"'); }
void append_sql_string(std::string& out, std::string_view text) { append_quoted(out, text, '\''); }

std::string quote_sql_ident(std::string_view name) {
  std::string out;
  append_sql_ident(out, name);
  return out;
}

std::string quote_sql_string(std::string_view text) {
  std::string out;
  append_sql_string(out, text);
  return out;
}

}  // namespace dalq
