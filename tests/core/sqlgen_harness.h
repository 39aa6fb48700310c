// An in-memory database with the schema and the SQL functions registered, to
// check that generated SQL prepares on SQLite and evaluates as intended.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/backends/default/functions/registry.h"
#include "core/backends/default/schema.h"

namespace dalq::sqlgen_test {

class SqlHarness {
 public:
  SqlHarness() {
    sqlite3_open(":memory:", &db_);
    char* err = nullptr;
    if (sqlite3_exec(db_, schema_text().c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "schema: " << (err ? err : "?");
      sqlite3_free(err);
    }
    auto st = register_sql_functions(db_);
    if (!st) ADD_FAILURE() << "functions: " << st.error();
    // Stage 3 SQL reads the statement's copy of the key names, which the
    // runtime makes before it runs; here it starts empty.
    exec("CREATE TEMP TABLE IF NOT EXISTS \"__dalq_stage3_key_names\"(id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
  }
  ~SqlHarness() { sqlite3_close(db_); }
  SqlHarness(const SqlHarness&) = delete;
  SqlHarness& operator=(const SqlHarness&) = delete;

  sqlite3* db() const { return db_; }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "exec failed: " << (err ? err : "?") << "\n" << sql;
      sqlite3_free(err);
    }
  }

  // Prepares the text; an empty result means it prepared.
  std::string prepare_error(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) out = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }

  // Every row of a query, each cell described as text (see describe()).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(describe(st, i));
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db_) << "\n" << sql;
    sqlite3_finalize(st);
    return out;
  }

  // The value of one SQL expression: "NULL", "i:5", "r:2.5", "t:abc" or
  // "b:" and the bytes in upper-case hex (a blob whose first byte is 03, a JSON
  // value, is shown as "j:" and its JSON text).
  std::string eval(const std::string& expr) {
    auto r = rows("SELECT " + expr);
    if (r.size() != 1 || r[0].size() != 1) return "<no value>";
    return r[0][0];
  }

  static std::string describe(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: return "NULL";
      case SQLITE_INTEGER: return "i:" + std::to_string(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "r:%.17g", sqlite3_column_double(st, i));
        return buf;
      }
      case SQLITE_TEXT: return "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      default: {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
        const int n = sqlite3_column_bytes(st, i);
        if (n > 0 && p[0] == 0x03) return "j:" + std::string(reinterpret_cast<const char*>(p) + 1, n - 1);
        std::string hex = "b:";
        char buf[3];
        for (int k = 0; k < n; ++k) {
          std::snprintf(buf, sizeof buf, "%02X", p[k]);
          hex += buf;
        }
        return hex;
      }
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace dalq::sqlgen_test
