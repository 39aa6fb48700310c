/*
 * Turns the names a user wrote into column names for the staged pipeline, and back again.
 * written_names gathers the names from the clauses, and internal_name and row_field_column spell
 * them as columns. The way back parses columns and error messages. In a message a name is restored
 * only when its decoded form is in the gathered set, so that set has to come from the statement
 * that failed.
 */
#include "core/backends/default/staged/user_names.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "core/engine/ir/ir.h"
#include "ql/analyzer/written_names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

bool internal_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool word_char(char c) { return internal_name_char(c) || (c >= 'A' && c <= 'Z'); }

// The written name whose internal name is `word`, or whose internal name
// `word` continues with a column suffix ("vn__id").
std::optional<std::string> written_name_of(std::string_view word, const UserNames& names) {
  if (word.size() < 2 || word.front() != 'v') return std::nullopt;
  // The word starts with 'v', so cut is at least 1 and cut - 1 cannot wrap. In "vn__id" cut is 2:
  // "n" is decoded and "__id" is put back behind the result. Without "__" the suffix is empty.
  const std::size_t cut = std::min(word.find("__"), word.size());
  auto name = sql_name_from_part(word.substr(1, cut - 1));
  if (!name || !names.count(*name)) return std::nullopt;
  return *name + std::string(word.substr(cut));
}

}  // namespace

UserNames written_names(const ClauseList& clauses) {
  UserNames out;
  for (const auto& clause : clauses)
    for_each_written_name_in_clause(clause, [&](const std::string& n) {
      if (!n.empty()) out.insert(n);
    });
  return out;
}

bool names_need_own_columns(const UserNames& names) {
  std::set<std::string, std::less<>> folded;
  for (const auto& n : names) {
    std::string f = n;
    for (char& ch : f)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // With x and X both written, the second folds to a name already in the set and its insert
    // fails.
    if (!folded.insert(std::move(f)).second) return true;
  }
  return false;
}

std::string internal_name(std::string_view name) { return "v" + sql_name_part(name); }

std::string row_field_column(std::string_view alias, std::string_view field) {
  std::string out(alias);
  if (ir::is_row_value_marker_key(field)) return (out += "__") += field;
  return (out += "__f") += sql_name_part(field);
}

std::optional<std::string> key_of_row_field_column(std::string_view column, std::string_view alias) {
  if (column.size() < alias.size() + 3 || column.substr(0, alias.size()) != alias ||
      column.substr(alias.size(), 3) != "__f")
    return std::nullopt;
  return sql_name_from_part(column.substr(alias.size() + 3));
}

std::optional<std::pair<std::string, std::string>> split_row_field_column_name(std::string_view column) {
  const std::size_t cut = column.find("__");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const std::string_view alias = column.substr(0, cut);
  // The key form is tried first. "vn__id" has "__i" where a key has "__f", so it splits into "vn"
  // and "id".
  if (auto key = key_of_row_field_column(column, alias)) return std::make_pair(std::string(alias), std::move(*key));
  return std::make_pair(std::string(alias), std::string(column.substr(cut + 2)));
}

EngineError with_written_names(EngineError e, const UserNames& names) {
  const std::string& m = e.message;
  std::string out;
  out.reserve(m.size());
  for (std::size_t i = 0; i < m.size();) {
    // A word starts only where no letter, digit or underscore stands before it, so the tail of a
    // longer word is copied unchanged.
    if (!internal_name_char(m[i]) || (i > 0 && word_char(m[i - 1]))) {
      out.push_back(m[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < m.size() && internal_name_char(m[end])) ++end;
    const std::string_view word(m.data() + i, end - i);
    if (auto n = (end < m.size() && word_char(m[end])) ? std::nullopt : written_name_of(word, names)) out += *n;
    else out.append(word);
    i = end;
  }
  // m refers to e.message, so the message is replaced only after the loop has read it all.
  e.message = std::move(out);
  return e;
}

}  // namespace dalq::staged
