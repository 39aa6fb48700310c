// Evaluates one SQL expression on a connection the library opened and shows
// the result as a short tagged text, so function tests can be tables of
// (expression, expected) pairs:
//   NULL, int:5, real:3.5, text:abc, true / false (boolean blobs), nan (the
//   NaN blob), json:[1,2] (a 0x03 blob), blob:10AB.. (any other blob, hex),
//   error:<the statement's failure message>.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <charconv>
#include <memory>
#include <string>

#include "core/database.h"
#include "core_fixtures.h"

// SQL texts of stored values, for the tables of expressions: a list, node,
// relationship or path blob from its JSON text, and a temporal value from its
// ISO text.
#define LIST(text) "CAST(X'03' || '" text "' AS BLOB)"
#define NODE(text) "CAST(X'33' || '" text "' AS BLOB)"
#define REL(text) "CAST(X'34' || '" text "' AS BLOB)"
#define PATH(text) "CAST(X'35' || '" text "' AS BLOB)"
#define TIME(text) "dalq_cypher_temporal_from_string('time', '" text "')"
#define DATE(text) "dalq_cypher_temporal_from_string('date', '" text "')"
#define DT(text) "dalq_cypher_temporal_from_string('datetime', '" text "')"
#define DUR(text) "dalq_cypher_temporal_from_string('duration', '" text "')"

namespace fn_test {

inline std::string hex_of(const unsigned char* p, int n) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

inline std::string show_column(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return "int:" + std::to_string(sqlite3_column_int64(st, col));
    case SQLITE_FLOAT: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(st, col));
      return "real:" + std::string(buf, r.ptr);
    }
    case SQLITE_TEXT:
      return "text:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                                   static_cast<size_t>(sqlite3_column_bytes(st, col)));
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
      const int n = sqlite3_column_bytes(st, col);
      if (n == 1 && p[0] <= 1) return p[0] ? "true" : "false";
      if (n == 1 && p[0] == 0x83) return "nan";
      if (n >= 1 && p[0] == 0x03) return "json:" + std::string(reinterpret_cast<const char*>(p) + 1, n - 1);
      return "blob:" + hex_of(p, n);
    }
  }
}

class FunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = core_test::open_memory(); }
  sqlite3* conn() { return db_->conn(); }

  // The first column of the first row of `SELECT <expr>` (or of a full
  // statement when `expr` starts with SELECT/WITH).
  std::string eval(const std::string& expr) {
    const bool full = expr.rfind("SELECT", 0) == 0 || expr.rfind("WITH", 0) == 0;
    const std::string sql = full ? expr : "SELECT " + expr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return std::string("prepare-error:") + sqlite3_errmsg(conn());
    }
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) out = show_column(st, 0);
    else if (rc == SQLITE_DONE) out = "no-row";
    else out = std::string("error:") + sqlite3_errmsg(conn());
    sqlite3_finalize(st);
    return out;
  }

  void exec(const std::string& sql) { core_test::exec_ok(conn(), sql); }

  std::unique_ptr<dalq::Database> db_;
};

struct Case {
  const char* expr;
  const char* expected;
};

// Runs a table of cases; each failure names its expression.
#define EXPECT_CASES(cases)                                            \
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.expected) << c.expr

}  // namespace fn_test
