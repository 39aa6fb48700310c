// Shared helpers of the C-interface tests: scratch database paths and a plain
// SQLite connection for building fixtures and looking inside files.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/json_instances.h"
#include "dalq.h"

namespace capi_test {

// AddressSanitizer builds run these tests ten to thirty times slower; the
// randomised tests draw fewer cases there (the same generators).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The directory of this build's scratch files (test_tmpdir.cpp).
const char* test_tmpdir();

// A fresh path under the test directory; the file and its companions are
// removed before and after the test.
class ScratchPath {
 public:
  explicit ScratchPath(const std::string& stem);
  ~ScratchPath();
  const std::string& str() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  void remove_all();
  std::string path_;
};

// A raw connection to a file, for fixtures and inspection.
class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  sqlite3* get() const { return db_; }

  // Runs SQL; returns "" on success or SQLite's message.
  std::string exec(const std::string& sql) const;
  int64_t int_value(const std::string& sql) const;
  std::string text_value(const std::string& sql) const;
  std::vector<std::string> texts(const std::string& sql) const;

 private:
  sqlite3* db_ = nullptr;
};

// Takes the error text out of an out_err slot (freeing it).
// Sets (or, for nullptr, clears) an environment variable for one scope and
// puts back what it was: the switches that force one road or another.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Bytes and views of C strings for the calls that take (pointer, length),
// and a view's text.
inline const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
inline DalqStrView sv(const char* s) { return {u8(s), std::strlen(s)}; }
inline std::string str(DalqStrView v) { return v.data ? std::string(reinterpret_cast<const char*>(v.data), v.len) : ""; }

inline std::string take_err(char*& err) {
  std::string s = err ? err : "";
  dalq_string_free(err);
  err = nullptr;
  return s;
}

// The rows of a result table as one JSON array (the table is closed), or
// "error: " and the message when the rows cannot be read.
nlohmann::json table_rows_json(DalqResultTable* t);

// The rows of one read as the JSON text the C interface writes them in
// (dalq_table_json_rows_malloc), or "error: " and the message. JSON cells are
// written as the text the engine wrote (CellJson::AsText) or as JSON values.
enum class CellJson { AsText, Embedded };
std::string json_rows(DalqDatabase* db, const std::string& cypher, CellJson cells,
                      DalqQueryParams* params = nullptr);

// Rows given as JSON text, sorted: for results whose order the query leaves
// open.
nlohmann::json sorted_json(const char* rows_json);

// A database's schema version and whether it needs migrating, as the C
// interface reports them (-1 when it cannot).
int32_t version_of(DalqDatabase* db);
int32_t needs_migration(DalqDatabase* db);

// Whether the SQLite the library runs on (the C-interface tests link the same
// one) takes statements nested as deeply as the engine's own limit allows:
// the SQLite built into the library does; SQLite 3.40 (the system's on
// Debian 12, DALQ_SYSTEM_SQLITE) has a parser of fixed depth that takes far
// fewer levels.
bool sqlite_takes_deep_statements();

// A count a long run can be asked for in the environment (`name`), or
// `fallback` when it is unset or not a positive number.
size_t env_count(const char* name, size_t fallback);

// An expression written around a hole: `pattern` with every '#' replaced by
// `operand` ("size(#)" and "x" give "size(x)").
std::string fill_holes(const char* pattern, const std::string& operand);

// The compact EXPLAIN text of a statement (its SQL and SQLite's plans), or
// "error: " and the message when it cannot be explained.
std::string compact_explain(DalqDatabase* db, const std::string& cypher);

// The rows of every table `EXPLAIN cypher` gives, as JSON texts one after
// the other (empty when the statement fails): the plan and its SQL.
std::string explain_rows_json(DalqDatabase* db, const std::string& cypher);

// An empty in-memory database with a parameter set its statements run with,
// both closed after the test (a test may close the database and open another
// into db_).
class MemoryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(nullptr, &db_, &err), DALQ_OK) << take_err(err);
    params_ = dalq_query_params_new();
    opts_.params = params_;
  }
  void TearDown() override {
    dalq_query_params_free(params_);
    if (db_) dalq_close(db_);
  }

  // Runs a text that must succeed.
  void write(const std::string& cypher) {
    char* err = nullptr;
    ASSERT_EQ(dalq_run_with_options(db_, cypher.c_str(), &opts_, &err), DALQ_OK) << cypher << ": " << take_err(err);
  }

  // Sets the parameter `name` to a value given as JSON text.
  void set_json(std::string_view name, std::string_view json) {
    char* err = nullptr;
    ASSERT_EQ(dalq_query_params_set_json(params_, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                         reinterpret_cast<const uint8_t*>(json.data()), json.size(), &err),
              DALQ_OK)
        << name << ": " << take_err(err);
  }

  DalqDatabase* db_ = nullptr;
  DalqQueryParams* params_ = nullptr;
  DalqExecOptions opts_{0, 0, nullptr, 0};
};

// An in-memory database holding the small graph one CREATE text makes, read
// with the parameters $s = 'P1' and $n = 2.
class SmallGraphDb : public MemoryDb {
 protected:
  explicit SmallGraphDb(const char* graph) : graph_(graph) {}
  void SetUp() override {
    MemoryDb::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dalq_query_params_set_text(params_, reinterpret_cast<const uint8_t*>("s"), 1,
                                         reinterpret_cast<const uint8_t*>("P1"), 2, nullptr),
              DALQ_OK);
    ASSERT_EQ(dalq_query_params_set_i64(params_, reinterpret_cast<const uint8_t*>("n"), 1, 2, nullptr), DALQ_OK);
    write(graph_);
  }

  // The rows of a read as JSON in the order read, or "error: " and the message.
  nlohmann::json rows(const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, q.c_str(), &opts_, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }

  const char* graph_;
};

// A statement a test expects the engine to refuse for now, with the whole
// error text. Each test file keeps one list of them (`kRefused`), which
// shrinks as the features land.
struct Refusal {
  std::string text;
  std::string error;
};
using Refusals = std::vector<Refusal>;

// Whether `error` is the refusal listed for `text`: the case then has nothing
// more to check. A listed statement refused with another text fails here. A
// listed statement that runs, and every refusal that is not listed, give
// false, so the caller's check of the expected outcome applies to them.
bool refused_as_listed(const Refusals& list, const std::string& text, const std::string& error);

// One case of a table of statements: the text and the rows it must give (an
// error as the JSON string "error: <text>"). A case whose row order is open
// compares its rows as sorted sets. The rows are JSON, or JSON text.
struct TableCase {
  TableCase(std::string t, nlohmann::json rows, bool any_order = false)
      : text(std::move(t)), expected(std::move(rows)), sorted(any_order) {}
  // Rows as JSON text, or an error as "error: <text>".
  TableCase(std::string t, const char* rows_json, bool any_order = false);
  std::string text;
  nlohmann::json expected;
  bool sorted = false;
};
using CaseTable = std::vector<TableCase>;

// Whether a whole table leaves the order of its rows open.
enum class RowOrder { AsWritten, Open };

// Runs every case through `rows` (a text to its JSON outcome, as the
// fixtures' rows()) and compares. A refusal listed in `refused` ends its case
// (refused_as_listed); any other refusal fails it.
template <class Rows>
void expect_table(const CaseTable& cases, Rows&& rows, RowOrder order = RowOrder::AsWritten,
                  const Refusals& refused = {}) {
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json got = rows(c.text);
    if (got.is_string()) {
      const std::string s = got.get<std::string>();
      if (s.rfind("error: ", 0) == 0 && refused_as_listed(refused, c.text, s.substr(7))) continue;
    }
    nlohmann::json want = c.expected;
    const bool open = c.sorted || order == RowOrder::Open;
    if (open && got.is_array()) std::sort(got.begin(), got.end());
    if (open && want.is_array()) std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Whether two JSON answers agree, floats to rounding: a sum's last bits
// follow the order its values are added in, which no road promises. With
// NumberKinds::Same an integer never equals a float; with Either a float
// computed by a model may stand for an integer of the engine's.
enum class NumberKinds { Same, Either };
bool close_json(const nlohmann::json& a, const nlohmann::json& b, NumberKinds kinds);

// A file created by dalq and then set to another user_version, as a file
// written by an earlier release (or a later one) would carry.
void make_versioned_file(const ScratchPath& p, int version);

}  // namespace capi_test
