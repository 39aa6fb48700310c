#include "core/chosen_tables.h"

#include <mutex>
#include <utility>

#include "core/connection_state.h"
#include "core/sqlite_handle.h"
#include "core/step_support.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

std::string suffix_of(size_t n) { return n == 0 ? std::string() : "_" + std::to_string(n); }

// Whether an open result reads a table of set `n` (under the state's lock).
bool any_held(const ConnectionState& state, const std::vector<std::string>& tables, size_t n) {
  if (state.held.empty()) return false;
  const std::string suffix = suffix_of(n);
  std::string name;
  for (const std::string& t : tables) {
    name.assign(t);
    name += suffix;
    if (state.held.count(name) != 0) return true;
  }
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

bool sqlite_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct HeldNames {
  std::shared_ptr<ConnectionState> state;
  std::vector<std::string> names;
  HeldNames() = default;
  HeldNames(const HeldNames&) = delete;
  HeldNames& operator=(const HeldNames&) = delete;
  ~HeldNames() {
    if (state) let_go_result_tables(*state, names);
  }
};

// The first set of `tables` that no open result reads, recorded as made
// (its step creates it); the spare after it is made ahead and sets beyond
// the spare that nothing holds are dropped, while no statement runs. Runs
// under the state's lock.
std::pair<size_t, MadeTableSets::Set*> choose_set(ConnectionState& state, const std::vector<std::string>& tables,
                                                  std::string_view create_sql) {
  sqlite3* const db = state.db;
  size_t n = 0;
  while (any_held(state, tables, n)) ++n;
  auto kind = state.result_tables.made.find(tables.front());
  if (kind == state.result_tables.made.end())
    kind = state.result_tables.made.emplace(tables.front(), MadeTableSets{tables, {}}).first;
  MadeTableSets& m = kind->second;
  MadeTableSets::Set* const chosen = &m.made[n];
  // The next set is made ahead, while nothing runs, so that a run beside
  // an open result finds its tables made.
  const bool spare_missing = m.made.count(n + 1) == 0;
  const bool extras = n == 0 && m.made.size() > 2;
  if ((!spare_missing && !extras) || statement_running(db)) return {n, chosen};
  if (spare_missing) {
    const ChosenTables next{tables, suffix_of(n + 1)};
    if (exec_sql(db, next.rewrite(create_sql)).ok()) m.made[n + 1];
  }
  // Sets beyond the spare that no result holds any more go.
  if (extras)
    for (auto it = m.made.begin(); it != m.made.end();) {
      if (it->first < 2 || any_held(state, tables, it->first)) {
        ++it;
        continue;
      }
      std::string drops;
      for (const std::string& t : tables)
        drops += "DROP TABLE IF EXISTS temp." + quote_sql_ident(t + suffix_of(it->first)) + ";";
      it->second.empties.clear();
      if (!exec_sql(db, drops).ok()) break;
      it = m.made.erase(it);
    }
  return {n, chosen};
}

// Empties every table of a set through its kept statements.
Status<std::string> empty_set(sqlite3* db, MadeTableSets::Set& set) {
  for (SqliteStatement& st : set.empties) {
    const int rc = sqlite3_step(st.get());
    sqlite3_reset(st.get());
    if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  return Unit{};
}

// Creates the set's tables (when missing) and prepares its emptying statements.
Status<std::string> make_set(sqlite3* db, const ChosenTables& chosen, std::string_view create_sql,
                             MadeTableSets::Set& set) {
  set.empties.clear();
  DALQ_TRY(exec_sql(db, chosen.rewrite(create_sql)));
  std::vector<SqliteStatement> empties;
  for (const std::string& name : chosen.names())
    empties.push_back(DALQ_TRY(prepare_statement_sql(db, "DELETE FROM temp." + quote_sql_ident(name))));
  set.empties = std::move(empties);
  return Unit{};
}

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
    if (at == 0 || !sqlite_ident_char(sql[at - 1]))
      for (const std::string& t : tables)
        if (sql.compare(at, t.size(), t) == 0 && (at + t.size() == sql.size() || !sqlite_ident_char(sql[at + t.size()])) &&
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
  auto state = connection_state(db);
  if (!state) return std::string();
  std::lock_guard<std::mutex> lock(state->mu);
  return suffix_of(choose_set(*state, tables, create_sql).first);
}

Result<std::string, std::string> ready_result_tables(sqlite3* db, const std::vector<std::string>& tables,
                                                     std::string_view create_sql) {
  if (tables.empty()) return std::string();
  auto state = connection_state(db);
  if (!state) {
    // A connection no open database owns keeps nothing between runs.
    const ChosenTables chosen{tables, std::string()};
    DALQ_TRY(exec_sql(db, std::string(create_sql)));
    std::string empties;
    for (const std::string& name : chosen.names()) empties += "DELETE FROM temp." + quote_sql_ident(name) + ";";
    DALQ_TRY(exec_sql(db, empties));
    return std::string();
  }
  std::lock_guard<std::mutex> lock(state->mu);
  const auto [n, set] = choose_set(*state, tables, create_sql);
  const ChosenTables chosen{tables, suffix_of(n)};
  if (set->empties.empty()) DALQ_TRY(make_set(db, chosen, create_sql, *set));
  if (!empty_set(db, *set).ok()) {
    // The tables went with a rolled-back transaction that made them.
    DALQ_TRY(make_set(db, chosen, create_sql, *set));
    DALQ_TRY(empty_set(db, *set));
  }
  return chosen.suffix;
}

void announce_result_tables(sqlite3* db, ChosenTables chosen) {
  auto state = connection_state(db);
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mu);
  state->result_tables.announced = std::move(chosen);
}

std::optional<ChosenTables> take_announced_result_tables(sqlite3* db, std::string_view sql) {
  auto state = connection_state(db);
  if (!state) return std::nullopt;
  std::lock_guard<std::mutex> lock(state->mu);
  std::optional<ChosenTables>& announced = state->result_tables.announced;
  if (!announced) return std::nullopt;
  std::optional<ChosenTables> out = std::move(announced);
  announced.reset();
  for (const std::string& t : out->tables)
    if (sql.find(t) != std::string_view::npos) return out;
  return std::nullopt;
}

std::shared_ptr<void> hold_tables_for_result(sqlite3* db, std::vector<std::string> names) {
  auto held = std::make_shared<HeldNames>();
  held->state = connection_state(db);
  if (held->state) hold_result_tables(*held->state, names);
  held->names = std::move(names);
  return held;
}

}  // namespace dalq
