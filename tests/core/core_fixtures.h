// Helpers of the internal tests: an opened in-memory database, small SQL
// readers on its connection and scratch files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/sqlite_handle.h"

namespace dalq {
struct ExecOptions;
}

namespace core_test {

// The directory of this build's scratch files (test_tmpdir.cpp, the one
// source that holds the path, so that every other one compiles alike in any
// checkout).
const char* test_tmpdir();

// The rows of one statement run with `options`, each cell as text, or one
// row holding "error: " and the message.
std::vector<std::vector<std::string>> statement_rows(dalq::Database& db, const std::string& text,
                                                     const dalq::ExecOptions& options);

// The whole content of a file ("" when there is none), and a file made to
// hold `bytes`.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A database path under the test directory, named for the test and this
// process (ctest runs shards of one executable side by side). The file, its
// journals and its index sidecar directories are removed when the path is
// made and when it goes, also after a failed assertion.
class ScratchDb {
 public:
  explicit ScratchDb(const std::string& stem);
  ~ScratchDb();
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;
  const std::string& path() const { return path_; }

 private:
  void remove_all() const;
  std::string path_;
};

// An empty directory under the test directory, named as ScratchDb names its
// files, removed with what it holds when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& stem);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::unique_ptr<dalq::Database> open_memory() {
  auto db = dalq::open_database(std::nullopt);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
  return std::move(db).value();
}

inline void exec_ok(sqlite3* db, const std::string& sql) {
  auto r = dalq::exec_sql(db, sql);
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << sql;
}

inline int64_t int_of(sqlite3* db, const std::string& sql) {
  auto st = dalq::prepare_statement_sql(db, sql);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  if (!st.ok() || sqlite3_step(st->get()) != SQLITE_ROW) return -999;
  return sqlite3_column_int64(st->get(), 0);
}

// Every row of a query, columns joined with "|".
inline std::vector<std::string> rows_of(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = dalq::prepare_statement_sql(db, sql);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  if (!st.ok()) return out;
  while (sqlite3_step(st->get()) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st->get()); ++i) {
      if (i) row += "|";
      row += dalq::column_text(st->get(), i);
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace core_test
