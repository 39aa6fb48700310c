// Shared frame of the administrative-statement and EXPLAIN tests: every result
// table of a text (columns and JSON rows), at database or transaction level.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {

// One result table: its column names and its rows as JSON.
struct Table {
  std::vector<std::string> columns;
  nlohmann::json rows;
};

inline Table read_table(DalqResultTable* t) {
  Table out;
  for (size_t c = 0; c < dalq_table_column_count(t); ++c) {
    const uint8_t* p = nullptr;
    size_t len = 0;
    dalq_table_column_name(t, c, &p, &len);
    out.columns.emplace_back(reinterpret_cast<const char*>(p), len);
  }
  uint8_t* p = nullptr;
  size_t len = 0;
  char* err = nullptr;
  if (dalq_table_json_rows_malloc(t, 1, &p, &len, &err) != DALQ_OK) {
    out.rows = "error: " + take_err(err);
  } else {
    out.rows = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(p), len));
    dalq_free(p, len);
  }
  return out;
}

// Every table a text yields, or the error text in *error ("" on success).
inline std::vector<Table> all_tables(DalqDatabase* db, DalqTransaction* tx, const std::string& cypher,
                                     std::string* error) {
  std::vector<Table> out;
  char* err = nullptr;
  error->clear();
  DalqExecStream* s = nullptr;
  DalqTxExecStream* ts = nullptr;
  const int rc = tx ? dalq_tx_exec_start(tx, cypher.c_str(), &ts, &err) : dalq_exec_start(db, cypher.c_str(), &s, &err);
  if (rc != DALQ_OK) {
    *error = take_err(err);
    return out;
  }
  for (;;) {
    DalqResultTable* t = nullptr;
    int has = 0;
    const int n = tx ? dalq_stream_tx_next_table(ts, &t, &has, &err) : dalq_stream_next_table(s, &t, &has, &err);
    if (n != DALQ_OK) {
      *error = take_err(err);
      break;
    }
    if (!has) break;
    out.push_back(read_table(t));
    dalq_table_close(t);
  }
  if (tx) dalq_exec_tx_close(ts);
  else dalq_exec_close(s);
  return out;
}

// A database opened on a scratch file (or in memory), with helpers that run
// texts at database level or inside the open transaction when there is one.
class AdminDb : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    if (db_) dalq_close(db_);
  }
  void open(bool in_memory = false) {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(in_memory ? ":memory:" : path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }
  void begin() { ASSERT_EQ(dalq_tx_begin(db_, &tx_, nullptr), DALQ_OK); }
  void commit() {
    ASSERT_EQ(dalq_tx_commit(tx_, nullptr), DALQ_OK);
    tx_ = nullptr;
  }
  void rollback() {
    ASSERT_EQ(dalq_tx_rollback(tx_, nullptr), DALQ_OK);
    tx_ = nullptr;
  }

  // Runs a text to its end: "" on success, else the error text.
  std::string run(const std::string& cypher) {
    std::string e;
    all_tables(db_, tx_, cypher, &e);
    return e;
  }
  std::vector<Table> tables(const std::string& cypher) {
    std::string e;
    auto t = all_tables(db_, tx_, cypher, &e);
    EXPECT_EQ(e, "") << cypher;
    return t;
  }
  // The rows of the one table a text yields ("error: ..." on failure).
  nlohmann::json rows(const std::string& cypher) {
    std::string e;
    auto t = all_tables(db_, tx_, cypher, &e);
    if (!e.empty()) return "error: " + e;
    if (t.size() != 1) return "tables: " + std::to_string(t.size());
    return t[0].rows;
  }

  RawDb raw() const { return RawDb(path_.str()); }

  ScratchPath path_{"admin"};
  DalqDatabase* db_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

}  // namespace capi_test
