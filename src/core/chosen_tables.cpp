#include "core/chosen_tables.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// The numbered sets of one step's tables made on a connection (0 the
// unsuffixed one).
struct MadeTables {
  std::vector<std::string> tables;
  std::set<size_t> made;
};

struct ConnectionChoices {
  std::optional<ChosenTables> announced;
  std::map<std::string, MadeTables> made;  // by the first table's name
};

std::mutex& choices_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<sqlite3*, ConnectionChoices>& choices() {
  static std::map<sqlite3*, ConnectionChoices> by_connection;
  return by_connection;
}

std::string suffix_of(size_t n) { return n == 0 ? std::string() : "_" + std::to_string(n); }

bool any_held(sqlite3* db, const std::vector<std::string>& tables, size_t n) {
  const std::string suffix = suffix_of(n);
  for (const std::string& t : tables)
    if (result_table_held(db, t + suffix)) return true;
  return false;
}

// Whether a statement of the connection is between its first step and its
// end. Schema changes then hurt it: a DROP fails, and after a CREATE a
// running statement fails as soon as it opens a table it has not opened yet.
bool statement_running(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct HeldNames {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  HeldNames() = default;
  HeldNames(const HeldNames&) = delete;
  HeldNames& operator=(const HeldNames&) = delete;
  ~HeldNames() { let_go_result_tables(db, names); }
};

}  // namespace

std::vector<std::string> ChosenTables::names() const {
  std::vector<std::string> out;
  out.reserve(tables.size());
  for (const std::string& t : tables) out.push_back(t + suffix);
  return out;
}

std::string ChosenTables::rewrite(std::string_view sql) const {
  if (suffix.empty()) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  size_t at = 0;
  while (at < sql.size()) {
    const std::string* hit = nullptr;
    if (at == 0 || !ident_char(sql[at - 1]))
      for (const std::string& t : tables)
        if (sql.compare(at, t.size(), t) == 0 && (at + t.size() == sql.size() || !ident_char(sql[at + t.size()])) &&
            (hit == nullptr || t.size() > hit->size()))
          hit = &t;
    if (hit == nullptr) {
      out += sql[at++];
      continue;
    }
    out += *hit;
    out += suffix;
    at += hit->size();
  }
  return out;
}

std::string choose_result_tables(sqlite3* db, const std::vector<std::string>& tables, std::string_view create_sql) {
  if (tables.empty()) return std::string();
  size_t n = 0;
  while (any_held(db, tables, n)) ++n;
  std::lock_guard<std::mutex> lock(choices_mutex());
  MadeTables& m = choices()[db].made[tables.front()];
  if (m.tables.empty()) m.tables = tables;
  m.made.insert(n);
  // The next set is made ahead, while nothing runs, so that a run beside
  // an open result finds its tables made.
  const bool spare_missing = m.made.count(n + 1) == 0;
  const bool extras = n == 0 && m.made.size() > 2;
  if ((!spare_missing && !extras) || statement_running(db)) return suffix_of(n);
  if (spare_missing) {
    const ChosenTables next{tables, suffix_of(n + 1)};
    if (exec_sql(db, next.rewrite(create_sql)).ok()) m.made.insert(n + 1);
  }
  // Sets beyond the spare that no result holds any more go.
  if (extras)
    for (auto it = m.made.begin(); it != m.made.end();) {
      if (*it < 2 || any_held(db, tables, *it)) {
        ++it;
        continue;
      }
      std::string drops;
      for (const std::string& t : tables) drops += "DROP TABLE IF EXISTS temp." + quote_sql_ident(t + suffix_of(*it)) + ";";
      if (!exec_sql(db, drops).ok()) break;
      it = m.made.erase(it);
    }
  return suffix_of(n);
}

void announce_result_tables(sqlite3* db, ChosenTables chosen) {
  std::lock_guard<std::mutex> lock(choices_mutex());
  choices()[db].announced = std::move(chosen);
}

std::optional<ChosenTables> take_announced_result_tables(sqlite3* db, std::string_view sql) {
  std::lock_guard<std::mutex> lock(choices_mutex());
  auto it = choices().find(db);
  if (it == choices().end() || !it->second.announced) return std::nullopt;
  std::optional<ChosenTables> out = std::move(it->second.announced);
  it->second.announced.reset();
  for (const std::string& t : out->tables)
    if (sql.find(t) != std::string_view::npos) return out;
  return std::nullopt;
}

void forget_result_table_choices(sqlite3* db) {
  std::lock_guard<std::mutex> lock(choices_mutex());
  choices().erase(db);
}

std::shared_ptr<void> hold_tables_for_result(sqlite3* db, std::vector<std::string> names) {
  hold_result_tables(db, names);
  auto held = std::make_shared<HeldNames>();
  held->db = db;
  held->names = std::move(names);
  return held;
}

}  // namespace dalq
