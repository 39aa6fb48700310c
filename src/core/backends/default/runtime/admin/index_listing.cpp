/*
 * Lists the user's indexes as JSON text, gathered from up to three catalogue tables: property,
 * fulltext and vector. Each table is probed first, since a database may lack it, and its rows are
 * read as text and turned into one object per index. The objects meet in a map keyed by the user's
 * name, which folds the parts of a property index into one entry and puts the output in name
 * order. SQLite errors end the listing and are returned as text.
 */
#include "core/backends/default/runtime/admin/index_listing.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string_view>

#include "core/backends/default/runtime/admin/statements.h"
#include "core/sqlite_handle.h"

namespace dalq {

namespace {

// The name CREATE INDEX was given, from the SQL name of one part of it:
// "dalq_user_index=" and the name written as user_index_sql_name writes it,
// or (in files made before names were kept exactly) the earlier prefix or
// none and the name in lower case with '_' for other bytes, then the part's
// suffix.
std::string user_name_of(std::string_view sql) {
  // At most one suffix goes, and only if something is left in front of it.
  for (const std::string_view suffix : {std::string_view("_txt_full"), std::string_view("_num")}) {
    if (sql.size() > suffix.size() && sql.substr(sql.size() - suffix.size()) == suffix) {
      sql.remove_suffix(suffix.size());
      break;
    }
  }
  const std::string_view exact(kUserIndexPrefix);
  const std::string_view earlier(kEarlierUserIndexPrefix);
  // Names under the earlier prefix, or under none, are returned without decoding: their lost
  // capitals and replaced bytes can't be recovered.
  if (sql.substr(0, earlier.size()) == earlier) return std::string(sql.substr(earlier.size()));
  if (sql.substr(0, exact.size()) != exact) return std::string(sql);
  sql.remove_prefix(exact.size());
  std::string out;
  // Undoes the '^' escapes: '^a' is 'A', '^%' with two hex digits is a byte, '^^' is '^'. So
  // "^my^%20^index" gives "My Index", the middle byte being 2 * 16 + 0 = 32, a space. A '^' at the
  // very end is kept as it is.
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '^' || i + 1 == sql.size()) {
      out += sql[i];
      continue;
    }
    const char next = sql[++i];
    if (next == '%' && i + 2 < sql.size()) {
      // Expects lower-case digits: 'c' gives 12, so "c3" is 12 * 16 + 3 = 195.
      const auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      out += static_cast<char>(hex(sql[i + 1]) * 16 + hex(sql[i + 2]));
      i += 2;
    } else if (next >= 'a' && next <= 'z') {
      out += static_cast<char>(next - 'a' + 'A');
    } else {
      out += next;  // "^^"
    }
  }
  return out;
}

// A missing table is the answer false, not an error; only a failed step is one.
Result<bool, std::string> catalogue_exists(sqlite3* db, const char* name) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  DALQ_TRY(bind_text(db, stmt.get(), 1, name));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_err(sqlite_error_text(db, rc));
}

// Rows of a catalogue query, each column as text ("" for NULL).
Result<std::vector<std::vector<std::string>>, std::string> catalogue_rows(sqlite3* db, const char* sql) {
  // All rows are copied out before the statement goes. An error midway returns the error, never
  // the rows read so far.
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  std::vector<std::vector<std::string>> out;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return make_err(sqlite_error_text(db, rc));
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c) row.push_back(column_text(stmt.get(), c));
    out.push_back(std::move(row));
  }
}

nlohmann::json json_name_list(const std::string& text) {
  // Parsing without exceptions: text that is empty, malformed or not an array gives an empty list.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

// Changes ASCII letters only and ignores the locale. It brings the catalogue's entity kinds to the
// lower case that property entries use.
std::string lower_ascii_copy(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::string, std::string> user_indexes_json(sqlite3* db) {
  std::map<std::string, nlohmann::json> by_name;
  if (DALQ_TRY(catalogue_exists(db, "dalq_index_meta"))) {
    // The LEFT JOIN keeps an index whose key is not in key_dict; its property name is then an
    // empty text.
    const auto rows = DALQ_TRY(catalogue_rows(
        db, "SELECT m.index_name, m.kind, k.name FROM dalq_index_meta m LEFT JOIN key_dict k ON k.id = m.key_id "
            "ORDER BY m.index_name"));
    for (const auto& r : rows) {
      const std::string name = user_name_of(r[0]);
      // An index is one SQL index per part: the parts share the name.
      if (by_name.count(name)) continue;
      // The first part in SQL name order supplies the entity and property. A kind starting with
      // "ep_" means relationships, anything else nodes. Labels and state are fixed here, not read
      // from the table.
      by_name[name] = {{"name", name},
                       {"kind", "property"},
                       {"entity", r[1].rfind("ep_", 0) == 0 ? "relationship" : "node"},
                       {"labels", nlohmann::json::array()},
                       {"properties", nlohmann::json::array({r[2]})},
                       {"state", "ONLINE"}};
    }
  }
  if (DALQ_TRY(catalogue_exists(db, "dalq_fulltext_index_catalog"))) {
    const auto rows = DALQ_TRY(catalogue_rows(
        db, "SELECT index_name, entity_kind, labels_json, properties_json, state FROM dalq_fulltext_index_catalog"));
    // Assigned without a check, so a fulltext or vector index replaces an earlier entry of the
    // same name.
    for (const auto& r : rows)
      by_name[r[0]] = {{"name", r[0]},          {"kind", "fulltext"},       {"entity", lower_ascii_copy(r[1])},
                       {"labels", json_name_list(r[2])}, {"properties", json_name_list(r[3])}, {"state", r[4]}};
  }
  if (DALQ_TRY(catalogue_exists(db, "dalq_vector_index_catalog"))) {
    const auto rows = DALQ_TRY(catalogue_rows(db,
                                         "SELECT index_name, entity_kind, labels_json, properties_json, state, "
                                         "dimensions, metric FROM dalq_vector_index_catalog"));
    // Only vector entries carry dimensions, written as a number, and metric.
    for (const auto& r : rows)
      by_name[r[0]] = {{"name", r[0]},
                       {"kind", "vector"},
                       {"entity", lower_ascii_copy(r[1])},
                       {"labels", json_name_list(r[2])},
                       {"properties", json_name_list(r[3])},
                       {"state", r[4]},
                       {"dimensions", std::stoll(r[5])},
                       {"metric", r[6]}};
  }
  // Made an array from the start, so that a database without indexes gives [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (auto& [name, j] : by_name) out.push_back(std::move(j));
  return out.dump();
}

}  // namespace dalq
