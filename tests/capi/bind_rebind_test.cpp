// Binding a name again, as a host that loads in batches does: the statements
// that read the name see the new rows, a scan already under way goes on with
// the rows it began with, and transactions, savepoints and their rollbacks
// leave a table that reads live rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capi/arrow_host.h"
#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace bind_rebind_test {
namespace {

using nlohmann::json;

// Rows of (name, age).
using Rows = std::vector<std::pair<std::string, int64_t>>;

json as_json(const Rows& rows) {
  json out = json::array();
  for (const auto& [name, age] : rows) out.push_back({name, age});
  return out;
}

enum class Form { Cells, Arrow };

class BindRebind : public capi_test::MemoryDb {
 protected:
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    MemoryDb::TearDown();
  }

  // Binds `rows` as t(name, age), to the open transaction when there is one
  // and `on_tx` asks for it. Arrow columns stay counted in `exported_`.
  int bind(Form form, const Rows& rows, bool on_tx = false, std::string* error = nullptr) {
    const DalqStrView cols[] = {sv("name"), sv("age")};
    char* err = nullptr;
    int rc;
    if (form == Form::Cells) {
      std::vector<DalqCell> cells;
      for (const auto& [name, age] : rows) {
        DalqCell n{};
        n.type = DALQ_CELL_TEXT;
        n.data = u8(name.c_str());
        n.len = name.size();
        DalqCell a{};
        a.type = DALQ_CELL_INT;
        a.int_value = age;
        cells.push_back(n);
        cells.push_back(a);
      }
      rc = on_tx ? dalq_tx_bind_cells(tx_, "t", cols, 2, cells.data(), rows.size(), &err)
                 : dalq_bind_cells(db_, "t", cols, 2, cells.data(), rows.size(), &err);
    } else {
      std::vector<std::optional<std::string>> names;
      std::vector<std::optional<int64_t>> ages;
      for (const auto& [name, age] : rows) {
        names.emplace_back(name);
        ages.emplace_back(age);
      }
      exported_.push_back(std::make_unique<Exported>(strs("u", names)));
      exported_.push_back(std::make_unique<Exported>(prim<int64_t>("l", ages)));
      const size_t n = exported_.size();
      ArrowSchema* schemas[] = {&exported_[n - 2]->schema, &exported_[n - 1]->schema};
      ArrowArray* arrays[] = {&exported_[n - 2]->array, &exported_[n - 1]->array};
      rc = on_tx ? dalq_tx_bind_arrow(tx_, "t", schemas, arrays, cols, 2, &err)
                 : dalq_bind_arrow(db_, "t", schemas, arrays, cols, 2, &err);
    }
    const std::string e = take_err(err);
    if (error) *error = e;
    else EXPECT_EQ(rc, DALQ_OK) << e;
    return rc;
  }

  // Binds t under other columns (one column k).
  void bind_other(int64_t k, bool on_tx = false) {
    const DalqStrView cols[] = {sv("k")};
    DalqCell c{};
    c.type = DALQ_CELL_INT;
    c.int_value = k;
    char* err = nullptr;
    const int rc = on_tx ? dalq_tx_bind_cells(tx_, "t", cols, 1, &c, 1, &err)
                         : dalq_bind_cells(db_, "t", cols, 1, &c, 1, &err);
    EXPECT_EQ(rc, DALQ_OK) << take_err(err);
  }

  // The one result table of a text, in the open transaction if there is one.
  json rows(const char* cypher) {
    char* err = nullptr;
    DalqResultTable* t = nullptr;
    if (!tx_) {
      if (dalq_exec_one(db_, cypher, &t, &err) != DALQ_OK) return "error: " + take_err(err);
      return table_rows_json(t);
    }
    DalqTxExecStream* s = nullptr;
    if (dalq_tx_exec_start(tx_, cypher, &s, &err) != DALQ_OK) return "error: " + take_err(err);
    int has = 0;
    json out = json::array();
    const int rc = dalq_stream_tx_next_table(s, &t, &has, &err);
    if (rc != DALQ_OK) out = "error: " + take_err(err);
    else if (has) out = table_rows_json(t);
    dalq_exec_tx_close(s);
    return out;
  }
  std::string run(const char* cypher) {
    char* err = nullptr;
    const int rc = tx_ ? dalq_tx_run(tx_, cypher, &err) : dalq_run(db_, cypher, &err);
    return rc == DALQ_OK ? std::string() : "error: " + take_err(err);
  }
  json read_t() { return rows("UNWIND BIND('t') AS r RETURN r.name, r.age"); }
  json read_k() { return rows("UNWIND BIND('t') AS r RETURN r.k"); }

  void begin() { ASSERT_EQ(dalq_tx_begin(db_, &tx_, nullptr), DALQ_OK); }
  void end(bool commit) {
    char* err = nullptr;
    EXPECT_EQ(commit ? dalq_tx_commit(tx_, &err) : dalq_tx_rollback(tx_, &err), DALQ_OK) << take_err(err);
    tx_ = nullptr;
  }

  DalqTransaction* tx_ = nullptr;
  std::vector<std::unique_ptr<Exported>> exported_;
};

const Rows kA = {{"a1", 1}, {"a2", 2}, {"a3", 3}};
const Rows kB = {{"b1", 10}, {"b2", 20}};
const Rows kC = {{"c1", 100}};

bool not_provided(const json& outcome) {
  return outcome.is_string() && outcome.get<std::string>().find("BIND('t') not provided") != std::string::npos;
}

// A host loading in batches binds the name again before each batch: reads
// and loads see each batch's rows, whether bound from cells or from Arrow,
// to the database or to a transaction.
TEST_F(BindRebind, EachBindingGivesItsRows) {
  const char* load = "UNWIND BIND('t') AS r CREATE (:P {name: r.name, age: r.age})";
  for (Form form : {Form::Cells, Form::Arrow})
    for (bool on_tx : {false, true}) {
      SCOPED_TRACE(std::string(form == Form::Cells ? "cells" : "arrow") + (on_tx ? ", transaction" : ", database"));
      ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
      if (on_tx) begin();
      json loaded = json::array();
      for (const Rows* batch : {&kA, &kB, &kC, &kA}) {
        bind(form, *batch, on_tx);
        EXPECT_EQ(read_t(), as_json(*batch));
        EXPECT_EQ(run(load), "");
        for (const auto& r : as_json(*batch)) loaded.push_back(r);
      }
      // An empty batch under the same columns.
      bind(form, {}, on_tx);
      EXPECT_EQ(read_t(), json::array());
      if (on_tx) end(true);
      std::sort(loaded.begin(), loaded.end());
      EXPECT_EQ(rows("MATCH (p:P) RETURN p.name, p.age ORDER BY p.name, p.age"), loaded);
      if (on_tx) {
        EXPECT_TRUE(not_provided(read_t())) << read_t();
      }
    }
}

// A scan under way when the name is bound again goes on with the rows it
// began with; the next statement reads the new ones. Arrow arrays of the old
// binding are released once.
TEST_F(BindRebind, OpenScanKeepsItsRows) {
  for (Form form : {Form::Cells, Form::Arrow})
    for (bool on_tx : {false, true}) {
      SCOPED_TRACE(std::string(form == Form::Cells ? "cells" : "arrow") + (on_tx ? ", transaction" : ", database"));
      exported_.clear();
      if (on_tx) begin();
      bind(form, kA, on_tx);
      const char* scan = "UNWIND BIND('t') AS r RETURN r.name";
      char* err = nullptr;
      DalqResultTable* t = nullptr;
      DalqExecStream* s = nullptr;
      DalqTxExecStream* ts = nullptr;
      int has = 0;
      if (on_tx) {
        ASSERT_EQ(dalq_tx_exec_start(tx_, scan, &ts, &err), DALQ_OK) << take_err(err);
        ASSERT_EQ(dalq_stream_tx_next_table(ts, &t, &has, &err), DALQ_OK) << take_err(err);
      } else {
        ASSERT_EQ(dalq_exec_start(db_, scan, &s, &err), DALQ_OK) << take_err(err);
        ASSERT_EQ(dalq_stream_next_table(s, &t, &has, &err), DALQ_OK) << take_err(err);
      }
      ASSERT_EQ(has, 1);
      DalqRowCursor* cur = nullptr;
      ASSERT_EQ(dalq_table_rows_open(t, &cur, &err), DALQ_OK) << take_err(err);
      auto next_name = [&]() -> std::string {
        DalqCell cell{};
        size_t n = 0;
        const int rc = dalq_rows_next(cur, &cell, 1, &n, &err);
        if (rc < 0) return "error: " + take_err(err);
        if (rc == 0) return "<end>";
        return std::string(reinterpret_cast<const char*>(cell.data), cell.len);
      };
      EXPECT_EQ(next_name(), "a1");
      bind(form, kB, on_tx);
      EXPECT_EQ(next_name(), "a2");
      EXPECT_EQ(next_name(), "a3");
      EXPECT_EQ(next_name(), "<end>");
      dalq_rows_close(cur);
      dalq_table_close(t);
      if (ts) dalq_exec_tx_close(ts);
      if (s) dalq_exec_close(s);
      EXPECT_EQ(read_t(), as_json(kB));
      if (form == Form::Arrow) {
        EXPECT_EQ(exported_[0]->released.calls, 1);
        EXPECT_EQ(exported_[1]->released.calls, 1);
        EXPECT_EQ(exported_[2]->released.calls, 0);
      }
      if (on_tx) end(false);
    }
}

// Rolled-back transactions and savepoints: a table whose making was undone is
// made again by the next bind; one that a rollback brings back reads the
// rows it was bound with. Nothing reads rows that were let go.
TEST_F(BindRebind, RollbacksLeaveLiveRows) {
  // Made first inside a transaction that rolls back: gone, and made again by
  // the next bind of the same columns.
  begin();
  bind(Form::Cells, kA);
  end(false);
  EXPECT_TRUE(not_provided(read_t())) << read_t();
  bind(Form::Cells, kB);
  EXPECT_EQ(read_t(), as_json(kB));

  // Bound to the database inside a transaction that rolls back: the same
  // columns change only the rows, which stay; other columns make a table
  // whose making is undone, and the earlier one comes back.
  bind(Form::Cells, kA);
  begin();
  bind(Form::Cells, kB);
  end(false);
  EXPECT_EQ(read_t(), as_json(kB));
  begin();
  bind_other(7);
  EXPECT_EQ(read_k(), json::parse("[[7]]"));
  end(false);
  EXPECT_EQ(read_t(), as_json(kB));
  bind(Form::Arrow, kC);
  EXPECT_EQ(read_t(), as_json(kC));
  bind(Form::Cells, kA);
  EXPECT_EQ(read_t(), as_json(kA));
  bind_other(8);
  EXPECT_EQ(read_k(), json::parse("[[8]]"));

  // Bound to a transaction: a savepoint rolled back brings back the table of
  // before it, with its rows; binding it again after that works; the
  // transaction's end drops it.
  bind_other(9);
  begin();
  bind(Form::Cells, kA, true);
  DalqSavepoint* sp = nullptr;
  ASSERT_EQ(dalq_tx_savepoint_named(tx_, "s", &sp, nullptr), DALQ_OK);
  bind_other(5, true);
  EXPECT_EQ(read_k(), json::parse("[[5]]"));
  ASSERT_EQ(dalq_sp_rollback(sp, nullptr), DALQ_OK);
  EXPECT_EQ(read_t(), as_json(kA));
  bind(Form::Arrow, kC, true);
  EXPECT_EQ(read_t(), as_json(kC));
  bind(Form::Cells, kB, true);
  EXPECT_EQ(read_t(), as_json(kB));
  end(true);
  EXPECT_TRUE(not_provided(read_t())) << read_t();
  bind(Form::Cells, kA);
  EXPECT_EQ(read_t(), as_json(kA));
}

// The statements over a bound name keep what they read of it between runs;
// whatever changes the table (other columns, a transaction's own binding and
// its end) is seen by the next statement, and nothing left behind over a
// table that is gone fails a later statement.
TEST_F(BindRebind, ReadsFollowTheTable) {
  const char* merge = "MERGE (p:Person {name: 'x'}) SET p.age = 1";
  bind(Form::Cells, kA);
  EXPECT_EQ(read_t(), as_json(kA));
  bind_other(7);
  EXPECT_EQ(read_t(), json::parse("[[null, null]]"));
  bind(Form::Arrow, kB);
  EXPECT_EQ(read_t(), as_json(kB));
  for (bool commit : {true, false}) {
    begin();
    bind(Form::Cells, kC, true);
    EXPECT_EQ(read_t(), as_json(kC));
    EXPECT_EQ(run(merge), "");
    end(commit);
    // The committed end drops the table the transaction bound over the
    // database's; the rolled-back one brings the database's back.
    if (commit) {
      EXPECT_TRUE(not_provided(read_t())) << read_t();
    } else {
      EXPECT_EQ(read_t(), as_json(kA));
    }
    EXPECT_EQ(run(merge), "");
    bind(Form::Cells, kA);
    EXPECT_EQ(read_t(), as_json(kA));
  }
  EXPECT_EQ(rows("MATCH (p:Person) RETURN p.name, p.age"), json::parse(R"([["x", 1]])"));
}

}  // namespace
}  // namespace bind_rebind_test
}  // namespace capi_test
