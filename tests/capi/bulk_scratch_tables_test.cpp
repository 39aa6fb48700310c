// The bulk batches keep their scratch tables and statements on the
// connection between runs: a table lost to a rolled-back transaction is made
// again, a run beside open results neither makes nor drops a table under
// them, and no run sees the rows of another (a failed one included). Every
// statement runs on both roads and leaves the same graph and statistics.
#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

// Statements whose batches fill scratch tables, with the rows they read
// ($rows, or the same rows bound as 'rows').
struct Load {
  const char* text;
  json rows;
};

const Load* loads() {
  static const Load kLoads[] = {
      {"UNWIND $rows AS r CREATE (:P {name: r.name, age: r.age})",
       json::parse(R"([{"name": "a", "age": 1}, {"name": "b"}, {"name": "c", "age": 3}])")},
      {"UNWIND BIND('rows') AS r CREATE (:P {name: r.name, age: r.age})",
       json::parse(R"([{"name": "d", "age": 4}, {"name": "e", "age": 5}])")},
      {"UNWIND $rows AS r MERGE (p:P {name: r.name}) SET p.age = r.age",
       json::parse(R"([{"name": "a", "age": 10}, {"name": "f", "age": 6}, {"name": "f", "age": 7}])")},
      {"UNWIND $rows AS r MERGE (a:P {name: r.s}) MERGE (b:P {name: r.d}) MERGE (a)-[:K]->(b)",
       json::parse(R"([{"s": "a", "d": "b"}, {"s": "g", "d": "a"}, {"s": "a", "d": "b"}])")},
      {"UNWIND $rows AS r MATCH (a:P {name: r.s}), (b:P {name: r.d}) CREATE (a)-[:L {w: r.w}]->(b)",
       json::parse(R"([{"s": "a", "d": "c", "w": 1}, {"s": "c", "d": "a"}, {"s": "zz", "d": "a", "w": 2}])")},
      {"UNWIND $rows AS r MATCH (a:P {name: r.s}), (b:P {name: r.d}) MERGE (a)-[e:M]->(b) SET e.w = r.w",
       json::parse(R"([{"s": "a", "d": "b", "w": 1}, {"s": "a", "d": "b", "w": 2}])")},
      {"UNWIND $rows AS r MATCH (p:P {name: r.name}) SET p.score = r.score",
       json::parse(R"([{"name": "a", "score": 1.5}, {"name": "b", "score": "x"}])")},
      // Other fields of the rows, one a field read before in another case.
      {"UNWIND $rows AS r CREATE (:P {Name: r.Name, n: r.n})", json::parse(R"([{"Name": "h", "n": 1}, {"n": 2}])")},
  };
  return kLoads;
}
constexpr size_t kLoadCount = 8;

class ScratchTables : public BothRoads {
 protected:
  void load(const Load& l) {
    if (std::string(l.text).find("BIND(") != std::string::npos) {
      bind_both("rows", l.rows);
      both(l.text);
    } else {
      both(l.text, "", &l.rows);
    }
  }

  // Runs the load in a host transaction on both stores and rolls it back.
  void rolled_back(const Load& l) {
    for (const Store* s : {&staged_, &fast_}) {
      ScopedEnv env("DALQ_SMALL_WRITE_FAST_PATH", s == &staged_ ? "0" : nullptr);
      const auto before = s->dump();
      DalqTransaction* tx = nullptr;
      char* err = nullptr;
      ASSERT_EQ(dalq_tx_begin(s->db(), &tx, &err), DALQ_OK) << take_err(err);
      DalqQueryParams* params = rows_param(l.rows);
      DalqExecOptions opts{0, 0, params, 0};
      EXPECT_EQ(dalq_tx_run_with_options(tx, l.text, &opts, &err), DALQ_OK) << take_err(err);
      dalq_query_params_free(params);
      ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
      EXPECT_EQ(s->dump(), before);
    }
  }
};

// A batch whose first run made its tables inside a transaction that was
// rolled back makes them again; the run after that finds them kept.
TEST_F(ScratchTables, BatchesRunAgainAfterARollbackThatMadeTheirTables) {
  for (size_t i = 0; i < kLoadCount; ++i) {
    const Load& l = loads()[i];
    SCOPED_TRACE(l.text);
    if (std::string(l.text).find("BIND(") != std::string::npos) bind_both("rows", l.rows);
    rolled_back(l);
    load(l);
    rolled_back(l);
    load(l);
  }
}

// Results still being read while batches run (the first run of each makes
// its tables, the second finds them kept) keep their rows, and the batches
// write what they write without them.
TEST_F(ScratchTables, BatchesRunBesideOpenResults) {
  setup("UNWIND range(1, 6) AS i CREATE (:Q {i: i})");
  const char* reads[] = {"MATCH (q:Q) RETURN q.i ORDER BY q.i", "MATCH (q:Q) WHERE q.i > 3 RETURN q.i"};
  struct Open {
    DalqResultTable* table = nullptr;
    DalqRowCursor* rows = nullptr;
  };
  Open open[2];
  const auto next = [](DalqRowCursor* rows) {
    DalqCell cell{};
    size_t got = 0;
    char* err = nullptr;
    return dalq_rows_next(rows, &cell, 1, &got, &err) == 1 ? cell.int_value : -1;
  };
  char* err = nullptr;
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(dalq_exec_one(fast_.db(), reads[k], &open[k].table, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_table_rows_open(open[k].table, &open[k].rows, &err), DALQ_OK) << take_err(err);
  }
  EXPECT_EQ(next(open[0].rows), 1);
  EXPECT_EQ(next(open[1].rows), 4);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < kLoadCount; ++i) {
      SCOPED_TRACE(loads()[i].text);
      load(loads()[i]);
    }
  for (int64_t want = 2; want <= 6; ++want) EXPECT_EQ(next(open[0].rows), want);
  EXPECT_EQ(next(open[0].rows), -1);
  for (int64_t want = 5; want <= 6; ++want) EXPECT_EQ(next(open[1].rows), want);
  EXPECT_EQ(next(open[1].rows), -1);
  for (Open& o : open) {
    dalq_rows_close(o.rows);
    dalq_table_close(o.table);
  }
}

// A batch that fails after filling its scratch tables leaves nothing, and
// the next run of the same batch (and of another over the same tables)
// writes only its own rows; the same inside a host transaction that goes on
// and commits.
TEST_F(ScratchTables, AFailedBatchLeavesNoRowsToTheNext) {
  const std::string text = "UNWIND $rows AS r CREATE (:P {name: r.name, v: r.a + r.b})";
  const json bad = json::parse(R"([{"name": "x", "a": 1, "b": 2}, {"name": "y", "a": true, "b": 1}])");
  const json good = json::parse(R"([{"name": "z", "a": 1, "b": 2}])");
  DalqQueryParams* probe = rows_param(bad);
  const std::string error = fast_.run(text, probe);
  dalq_query_params_free(probe);
  ASSERT_NE(error, "");
  both(text, error, &bad);
  both(text, "", &good);
  both("UNWIND $rows AS r CREATE (:P {name: r.name})", "", &bad);
  for (const Store* s : {&staged_, &fast_}) {
    ScopedEnv env("DALQ_SMALL_WRITE_FAST_PATH", s == &staged_ ? "0" : nullptr);
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(s->db(), &tx, &err), DALQ_OK) << take_err(err);
    for (const json* rows : {&bad, &good}) {
      DalqQueryParams* params = rows_param(*rows);
      DalqExecOptions opts{0, 0, params, 0};
      EXPECT_EQ(dalq_tx_run_with_options(tx, text.c_str(), &opts, &err) == DALQ_OK, rows == &good);
      if (err) take_err(err);
      dalq_query_params_free(params);
    }
    ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  }
  EXPECT_EQ(fast_.dump(), staged_.dump());
  for (const Store* s : {&staged_, &fast_}) {
    const auto [stored, recount] = s->shape();
    EXPECT_EQ(stored, recount);
  }
}

// Node loads read their rows where the parameter's decoded rows lie: every
// kind of value is stored as the staged road stores it (integers and floats
// apart, a text holding a NUL whole, nested lists, nulls and missing fields
// writing nothing), for rows of other fields one after the other (the table
// over the rows made again) and for the same fields again (kept), a load
// reading no field at all, and no rows at all.
TEST_F(ScratchTables, NodeLoadsStoreTheirRowValuesAsTheStagedRoad) {
  struct Case {
    const char* text;
    const char* rows;
  };
  const Case cases[] = {
      {"UNWIND $rows AS r CREATE (:P {name: r.name, age: r.age})",
       R"([{"name": "a", "age": 1}, {"name": "b\u0000c", "age": 1.0}, {"age": -9007199254740993},
           {"name": null, "age": 2.5}, {"name": "", "age": true}])"},
      {"UNWIND $rows AS r CREATE (n:P:Q {k: r.k}) SET n.l = r.l, n.c = 'x'",
       R"([{"k": [1, "a", null], "l": [[1, 2], [], [3.5, ["b"]]]}, {"k": false, "l": null}, {}])"},
      {"UNWIND $rows AS r CREATE (:P {name: r.name, age: r.age})", R"([{"name": "d", "age": 4}, {"age": 5}])"},
      {"UNWIND $rows AS r CREATE (:R)", R"([{"x": 1}, {"y": 2}])"},
      {"UNWIND $rows AS r CREATE (:P {name: r.name, age: r.age})", "[]"},
      {"UNWIND $rows AS r CREATE (:P {s: r.a + r.b, t: r.a + 1})",
       R"([{"a": 1, "b": 2.5}, {"a": "x", "b": "y"}, {"a": [1], "b": [2]}, {"b": 1}])"},
  };
  for (const Case& c : cases) {
    const json rows = json::parse(c.rows);
    SCOPED_TRACE(c.rows);
    both(c.text, "", &rows);
  }
}

}  // namespace
}  // namespace capi_test
