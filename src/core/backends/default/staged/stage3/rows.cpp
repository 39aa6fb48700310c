#include "core/backends/default/staged/stage3/rows.h"

#include <fmt/format.h>

#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/user_names.h"
#include "types/json_writer.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

const std::string* bind_source_of(const Stage3RowSources& sources, std::string_view alias) {
  auto it = sources.bind_sources.find(alias);
  return it == sources.bind_sources.end() ? nullptr : &it->second;
}

bool is_row_alias(const Stage3RowSources& sources, std::string_view alias) {
  for (const auto& a : sources.row_aliases)
    if (a == alias) return true;
  return false;
}

}  // namespace

bool is_plain_identifier(std::string_view name) {
  name = trim(name);
  if (name.empty()) return false;
  const auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(name.front())) return false;
  for (char c : name.substr(1))
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string row_join_alias(std::string_view alias) { return quote_sql_ident("u_" + sql_name_part(alias)); }

std::string bind_pad_column(std::string_view field) { return quote_sql_ident("f" + sql_name_part(field)); }

std::string bind_pad_view_name(std::string_view source) { return fmt::format("__pad_v:{}", source); }

std::string bound_row_view_name(std::string_view source) { return fmt::format("__pad_r:{}", source); }

std::string bound_row_value_sql(std::string_view source, std::string_view rowid_sql) {
  return fmt::format("(SELECT p.{0} FROM {1} AS p WHERE p.{2} = {3})", quote_sql_ident(kBoundRowColumn),
                     quote_sql_ident(bound_row_view_name(source)), quote_sql_ident("__rowid"), rowid_sql);
}

std::string carried_row_value_join_sql(std::string_view seed_table, std::string_view alias) {
  return fmt::format("JOIN (SELECT {0} AS {1}, {2} AS value FROM {3}) {4} ON {4}.{1} = s.{0}\n",
                     quote_sql_ident("__rn"), quote_sql_ident("__carried_rn"),
                     quote_sql_ident(fmt::format("{}__value", alias)), quote_sql_ident(seed_table),
                     row_join_alias(alias));
}

namespace {

std::string joins_of(const Stage3RowSources& sources, bool has_seed, std::string_view seed_table,
                     const std::set<std::string, std::less<>>& seed_columns) {
  std::string out;
  for (const auto& a : sources.row_aliases) {
    if (a.empty()) continue;
    const std::string* source = bind_source_of(sources, a);
    const std::string value_col = a + "__value";
    if (has_seed && seed_columns.count(value_col)) {
      const std::string c = "s." + quote_sql_ident(value_col);
      if (source) {
        // The previous block carried the bound row's rowid; a row that no
        // longer exists keeps the binding with NULL fields.
        out += fmt::format("LEFT JOIN {0} {1} ON {1}.{2} = {3}\n", quote_sql_ident(bind_pad_view_name(*source)),
                           row_join_alias(a), quote_sql_ident("__rowid"), c);
      } else if (!seed_table.empty()) {
        out += carried_row_value_join_sql(seed_table, a);
      } else {
        out += fmt::format("CROSS JOIN (SELECT {} AS value) {}\n", c, row_join_alias(a));
      }
      continue;
    }
    if (source) {
      out += fmt::format("CROSS JOIN {} {}\n", quote_sql_ident(bind_pad_view_name(*source)), row_join_alias(a));
      continue;
    }
    // The comment names the join alias only: no name a user wrote goes
    // into a comment, which a line break in it would end.
    out += fmt::format("-- CROSS JOIN <unwind> {}\n", row_join_alias(a));
  }
  return out;
}

}  // namespace

std::string row_source_joins(const Stage3RowSources& sources, bool has_seed,
                             const std::set<std::string, std::less<>>& seed_columns) {
  return joins_of(sources, has_seed, "", seed_columns);
}

std::string seeded_row_source_joins(const Stage3RowSources& sources, std::string_view seed_table,
                                    const std::set<std::string, std::less<>>& seed_columns) {
  return joins_of(sources, !seed_table.empty(), seed_table, seed_columns);
}

std::optional<std::string> unwind_row_field_sql(const Stage3RowSources& sources, std::string_view alias,
                                                std::string_view field) {
  std::string a(alias);
  if (a.empty()) {
    // The "__unwind" form: a field without alias means the only row alias.
    if (sources.row_aliases.size() != 1) return std::nullopt;
    a = sources.row_aliases.front();
  } else if (!is_row_alias(sources, a)) {
    return std::nullopt;
  }
  const std::string* source = bind_source_of(sources, a);
  if (source) {
    return fmt::format("{}.{}", row_join_alias(a), field == "value" ? quote_sql_ident("__rowid") : bind_pad_column(field));
  }
  const std::string value = row_join_alias(a) + ".value";
  if (field == "value") return value;
  return stage3_row_value_field_sql(value, field);
}

std::optional<std::string> unwind_row_field_sql_of_name(const Stage3RowSources& sources, std::string_view name) {
  auto split = staged::split_row_field_column_name(name);
  if (!split) return unwind_row_field_sql(sources, "", name);
  return unwind_row_field_sql(sources, split->first, split->second);
}

namespace {

// Whether a JSON path can name the member `key`: SQLite's path labels end at
// the next double quote and are compared with the member's JSON text as
// written, so a key that JSON writes with an escape cannot be named by one.
bool json_path_member_safe(std::string_view key) {
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string stage3_row_value_field_sql(std::string_view value_sql, std::string_view field) {
  // The value is read once, by name: the tests below then nest no deeper
  // than the value itself does.
  const std::string v = "\"__row_value\"";
  // JSON text is read as it is; every other value through its JSON rendering
  // (a literal map row is a JSON value blob, whose bytes are not JSON text).
  const std::string j0 =
      fmt::format("(CASE WHEN typeof({0}) = 'text' AND json_valid({0}) THEN {0} ELSE {1} END)", v,
                  sql_value_to_json_text(v));
  // A node or relationship value (an element of a path or relationship
  // list) keeps its fields under "properties".
  const std::string is_entity =
      fmt::format("json_valid({0}) AND json_extract({0}, '$.\"__dalq$type\"') IN ('node', 'relationship')", j0);
  std::string j = j0;
  std::string path;
  if (json_path_member_safe(field)) {
    std::string member;
    append_json_string(member, field);
    path = fmt::format("(CASE WHEN {} THEN {} ELSE {} END)", is_entity, quote_sql_string("$.properties." + member),
                       quote_sql_string("$." + member));
  } else {
    // Any other key is found among the members by json_each, which compares
    // keys as texts, byte for byte; the member is then read from an object
    // of its own under a plain key.
    const std::string obj =
        fmt::format("(CASE WHEN {} THEN json_extract({}, '$.properties') ELSE {} END)", is_entity, j0, j0);
    j = fmt::format(
        "COALESCE((SELECT json_object('m', json(CASE je.type WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN "
        "'null' THEN 'null' WHEN 'object' THEN je.value WHEN 'array' THEN je.value ELSE json_quote(je.value) END)) "
        "FROM json_each({}) AS je WHERE je.key = {} LIMIT 1), '{{}}')",
        obj, quote_sql_string(field));
    path = "'$.m'";
  }
  const std::string extract = fmt::format("json_extract({}, {})", j, path);
  // A map member may be a path marked as an element: read back as the path.
  // SQLite's JSON functions end a text at an escaped NUL, so a row
  // whose JSON holds one reads its texts through the JSON text of the member.
  const std::string from_json = fmt::format(
      "(CASE json_type({0}, {1}) WHEN 'null' THEN NULL WHEN 'true' THEN X'01' WHEN 'false' THEN X'00' "
      "WHEN 'array' THEN {2} WHEN 'object' THEN dalq_cypher_json_element({3}) "
      "WHEN 'text' THEN CASE WHEN instr({0}, '\\u0000') > 0 THEN dalq_cypher_json_element({0} -> {1}) ELSE {3} END "
      "ELSE {3} END)",
      j, path, sql_json_value_blob(extract), extract);
  // Any other value is read as a value: a temporal's component, a node's or
  // relationship's stored property (also of one taken out of a list, whose
  // JSON holds its properties as they were and temporal ones as texts).
  // Maps stay on the JSON road above, which keeps texts holding a NUL whole
  // (a byte search, not a parse, tells a node's JSON from a map's).
  const std::string body = fmt::format(
      "(CASE WHEN typeof({0}) = 'blob' AND (substr({0}, 1, 1) IN (X'10', X'11', X'12', X'13', X'14', X'15', X'33', "
      "X'34', X'80', X'81') OR (substr({0}, 1, 1) = X'03' AND instr({0}, CAST('\"__dalq$type\":\"node\"' AS BLOB)) + "
      "instr({0}, CAST('\"__dalq$type\":\"relationship\"' AS BLOB)) > 0)) THEN {1} ELSE {2} END)",
      v, stage3_subscript_sql(v, quote_sql_string(field), std::nullopt), from_json);
  return fmt::format("(SELECT {} FROM (SELECT ({}) AS {}))", body, value_sql, v);
}

}  // namespace dalq
