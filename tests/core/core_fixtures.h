// Helpers of the internal tests: an opened in-memory database and small SQL
// readers on its connection.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/sqlite_handle.h"

namespace core_test {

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
