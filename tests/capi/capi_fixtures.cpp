// The out-of-line helpers of the C-interface tests (capi_fixtures.h), compiled
// once instead of in every test source.
#include "capi/capi_fixtures.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>

namespace capi_test {

// Gives the C-interface tests scratch database files, a plain SQLite view of them, and wrappers
// that turn dalq calls into strings, JSON or numbers a test can compare. A ScratchPath names a
// file, which dalq or a RawDb then opens. The wrappers copy a result out before they free its
// buffer and close its table, trace or stream, so callers hold plain values. Many failures come
// back as values too, such as text starting with "error: ", so a test can compare them like any
// other outcome.
ScratchPath::ScratchPath(const std::string& stem) {
  static std::atomic<int> counter{0};
  std::filesystem::create_directories(test_tmpdir());
  // The process id keeps test processes running side by side apart, and the counter, shared by all
  // stems, keeps paths within one process apart: stem "x" in process 42 gives capi_x_42_0.db if it
  // comes first.
  path_ = std::string(test_tmpdir()) + "/capi_" + stem + "_" + std::to_string(::getpid()) + "_" +
          std::to_string(counter++) + ".db";
  // Process ids are reused, so an earlier run that died may have left files under this very name.
  remove_all();
}

ScratchPath::~ScratchPath() { remove_all(); }

void ScratchPath::remove_all() {
  // With an error_code, a failed removal is ignored instead of thrown; this also runs in the
  // destructor, where an exception would end the process.
  std::error_code ec;
  // The empty suffix is the database itself. A leftover -wal or -journal beside a new database
  // could be taken by SQLite for its own.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + suffix, ec);
  std::filesystem::remove_all(path_ + ".dalq-fts", ec);
  std::filesystem::remove_all(path_ + ".dalq-vector", ec);
}

RawDb::RawDb(const std::string& path) {
  sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite keeps foreign key enforcement per connection, so it has to be set on each one opened.
  sqlite3_exec(db_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

std::string RawDb::exec(const std::string& sql) const {
  char* msg = nullptr;
  // The text may hold several statements; SQLite stops at the first that fails, and the ones
  // before it stay done.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string m = msg ? msg : "error";
  sqlite3_free(msg);
  return m;
}

int64_t RawDb::int_value(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  // Stays -999 when the SQL does not compile or gives no row; a NULL column reads as 0.
  int64_t v = -999;
  if (st && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

std::string RawDb::text_value(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  std::string v = "<none>";
  if (st && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* p = sqlite3_column_text(st, 0);
    v = p ? reinterpret_cast<const char*>(p) : "<null>";
  }
  sqlite3_finalize(st);
  return v;
}

std::vector<std::string> RawDb::texts(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  std::vector<std::string> out;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* p = sqlite3_column_text(st, 0);
    // A NULL becomes an empty string here, unlike in text_value.
    out.emplace_back(p ? reinterpret_cast<const char*>(p) : "");
  }
  sqlite3_finalize(st);
  return out;
}

std::string json_rows(DalqDatabase* db, const std::string& cypher, CellJson cells, DalqQueryParams* params) {
  DalqExecOptions o{0, 0, params, 0};
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  if (dalq_exec_one_with_options(db, cypher.c_str(), &o, &t, &err) != DALQ_OK) return "error: " + take_err(err);
  uint8_t* p = nullptr;
  size_t n = 0;
  std::string out;
  if (dalq_table_json_rows_malloc(t, cells == CellJson::Embedded ? 1 : 0, &p, &n, &err) == DALQ_OK) {
    out.assign(reinterpret_cast<const char*>(p), n);
    dalq_free(p, n);
  } else {
    out = "error: " + take_err(err);
  }
  dalq_table_close(t);
  return out;
}

nlohmann::json sorted_json(const char* rows_json) {
  nlohmann::json j = nlohmann::json::parse(rows_json);
  // Uses the JSON library's own ordering, so rows to be compared with these must be sorted by it
  // too.
  std::sort(j.begin(), j.end());
  return j;
}

int32_t version_of(DalqDatabase* db) {
  int32_t v = -1;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
  // function.
  EXPECT_EQ(dalq_schema_version(db, &v, nullptr), DALQ_OK);
  return v;
}

int32_t needs_migration(DalqDatabase* db) {
  int32_t v = -1;
  EXPECT_EQ(dalq_needs_migration(db, &v, nullptr), DALQ_OK);
  return v;
}

bool sqlite_takes_deep_statements() {
  // SQLite's limit of a statement's parser depth (SQLITE_LIMIT_PARSER_DEPTH;
  // SQLite 3.40 has no such limit and answers -1).
  constexpr int kParserDepthLimit = 12;
  static const bool deep = [] {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    // A new limit of -1 only reads the current one. Both limits must be high enough.
    const bool d = sqlite3_limit(raw, SQLITE_LIMIT_EXPR_DEPTH, -1) >= 7000 &&
                   sqlite3_limit(raw, kParserDepthLimit, -1) >= 10000;
    sqlite3_close(raw);
    return d;
  }();
  return deep;
}

size_t env_count(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const unsigned long long n = std::strtoull(v, nullptr, 10);
  // Text without leading digits parses as 0 and takes the fallback, as "0" does; "25x" counts as
  // 25.
  return n > 0 ? static_cast<size_t>(n) : fallback;
}

std::string fill_holes(const char* pattern, const std::string& operand) {
  std::string out;
  for (const char* c = pattern; *c != '\0'; ++c) {
    // The operand is not scanned again, so a '#' inside it stays: "#+#" with "a#" gives "a#+a#".
    if (*c == '#') out += operand;
    else out.push_back(*c);
  }
  return out;
}

nlohmann::json table_rows_json(DalqResultTable* t) {
  uint8_t* p = nullptr;
  size_t n = 0;
  char* err = nullptr;
  nlohmann::json out;
  if (dalq_table_json_rows_malloc(t, 1, &p, &n, &err) == DALQ_OK) {
    out = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(p), n));
    dalq_free(p, n);
  } else {
    out = "error: " + take_err(err);
  }
  // Closed on both branches, so the caller must not use or close the table afterwards.
  dalq_table_close(t);
  return out;
}

std::string compact_explain(DalqDatabase* db, const std::string& cypher) {
  DalqExplainTrace* t = nullptr;
  char* err = nullptr;
  if (dalq_explain(db, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
  uint8_t* p = nullptr;
  size_t len = 0;
  std::string out;
  if (dalq_explain_trace_compact_malloc(t, &p, &len, &err) == DALQ_OK) {
    out.assign(reinterpret_cast<const char*>(p), len);
    dalq_free(p, len);
  } else {
    out = "error: " + take_err(err);
  }
  dalq_explain_trace_close(t);
  return out;
}

std::string explain_rows_json(DalqDatabase* db, const std::string& cypher) {
  DalqExecStream* s = nullptr;
  std::string all;
  if (dalq_exec_start(db, ("EXPLAIN " + cypher).c_str(), &s, nullptr) != DALQ_OK) return all;
  for (;;) {
    DalqResultTable* t = nullptr;
    int has = 0;
    // Ends at the last table or at a failure; the texts gathered before a failure are still
    // returned.
    if (dalq_stream_next_table(s, &t, &has, nullptr) != DALQ_OK || !has) break;
    uint8_t* p = nullptr;
    size_t n = 0;
    if (dalq_table_json_rows_malloc(t, 1, &p, &n, nullptr) == DALQ_OK) {
      all.append(reinterpret_cast<const char*>(p), n);
      dalq_free(p, n);
    }
    dalq_table_close(t);
  }
  dalq_exec_close(s);
  return all;
}

bool refused_as_listed(const Refusals& list, const std::string& text, const std::string& error) {
  if (error.empty()) return false;
  for (const Refusal& r : list) {
    if (r.text != text) continue;
    // A differing message fails the test here, yet the result is still true, so the caller does
    // not report the case twice.
    EXPECT_EQ(error, r.error) << "the listed refusal of: " << text;
    return true;
  }
  return false;
}

void make_versioned_file(const ScratchPath& p, int version) {
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  // Opening creates the file with the current layout; it is closed again before the raw connection
  // changes it.
  if (dalq_open(p.c_str(), &db, &err) == DALQ_OK) dalq_close(db);
  dalq_string_free(err);
  RawDb raw(p.str());
  // Older layouts lack the tables that later versions added.
  if (version >= 3 && version < 7)
    raw.exec("DROP TABLE dalq_vector_embedding_row_cache; DROP TABLE dalq_vector_dirty;"
             "DROP TABLE dalq_vector_index_catalog;");
  // The ranges overlap, so older versions lose more: 6 drops only the vector tables, 5 these as
  // well, 3 and 4 all three groups, and any other version none.
  if (version >= 3 && version < 6) raw.exec("DROP TABLE dalq_fulltext_dirty; DROP TABLE dalq_fulltext_index_catalog;");
  if (version >= 3 && version < 5)
    raw.exec("DROP TABLE graph_shape_node_scope; DROP TABLE graph_shape_node_property;"
             "DROP TABLE graph_shape_edge_scope; DROP TABLE graph_shape_edge_property;");
  raw.exec("PRAGMA user_version = " + std::to_string(version) + ";");
}

// An error text is not JSON and would make parse throw, so it is kept as a JSON string, the form
// table_rows_json gives errors in.
TableCase::TableCase(std::string t, const char* rows_json, bool any_order)
    : TableCase(std::move(t),
                std::string_view(rows_json).rfind("error: ", 0) == 0 ? nlohmann::json(rows_json)
                                                                      : nlohmann::json::parse(rows_json),
                any_order) {}

bool close_json(const nlohmann::json& a, const nlohmann::json& b, NumberKinds kinds) {
  // Under Same, two integers skip the tolerance and are compared exactly at the end.
  const bool numbers = kinds == NumberKinds::Either ? a.is_number() && b.is_number()
                                                     : a.is_number_float() && b.is_number_float();
  if (numbers) {
    const double x = a.get<double>(), y = b.get<double>();
    // The tolerance is relative above 1 and absolute below: 2e9 and 2e9 + 1 agree (about 2
    // allowed), 0 and 1e-8 do not.
    return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!close_json(a[i], b[i], kinds)) return false;
    return true;
  }
  // Objects are compared whole, so floats inside them get no tolerance.
  return a == b;
}

}  // namespace capi_test
