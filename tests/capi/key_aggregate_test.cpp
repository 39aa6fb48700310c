// Counts, sums, averages, minima, maxima and groups over one property key of
// one label's nodes (the groups also ordered by the key or the count, with
// SKIP and LIMIT), which the read fast path takes from the key's value
// indexes, against the general read (DALQ_READ_FAST_PATH=0): seeded random
// graphs whose key holds integers, floats, texts, Booleans, lists and nulls,
// nodes of several labels, the key on nodes of other labels, deleted nodes,
// and writes inside an open transaction; and a file made before the full
// text index existed, before and after MIGRATE DATABASE adds it.
//
// DALQ_KEY_AGGREGATE_SEEDS (default 6) runs more graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace key_aggregate_test {
namespace {

using nlohmann::json;

struct Answer {
  std::vector<std::string> columns;
  json rows = json::array();  // sorted
  json in_order = json::array();  // as returned
  std::string error;
};

// How the rows of an ordered shape must agree beyond being the same rows:
// in the same order, or with the same sequence of values in one column
// (the order leaves rows tied on it in any order).
struct Ordered {
  std::string cypher;
  int column = -1;  // -1: the whole rows in order
};

// Grouped counts with ORDER BY the key or the count (and SKIP and LIMIT),
// which the fast path sorts as groups; ties are broken where rows are cut.
std::vector<Ordered> ordered_shapes(const std::string& l) {
  const std::string m = "MATCH (n" + l + ") ";
  return {
      {m + "RETURN n.v, count(*) ORDER BY n.v"},
      {m + "RETURN n.v AS v, count(*) AS c ORDER BY v DESC SKIP 2 LIMIT 4"},
      {m + "RETURN count(*) AS c, n.v ORDER BY c DESC, n.v LIMIT 3"},
      {m + "RETURN n.v, count(*) ORDER BY count(*), n.v DESC SKIP 1"},
      {m + "RETURN n.v, count(*) AS c ORDER BY c DESC", 1},
      {m + "RETURN n.v, count(*) ORDER BY n.v ASC LIMIT 0"},
      {m + "WHERE n.v > 0 RETURN n.v, count(*) ORDER BY n.v DESC LIMIT 5"},
      {m + "WHERE n.v >= 1 RETURN count(*) AS c, n.v AS v ORDER BY c, v SKIP 1 LIMIT 2"},
      {m + "WHERE n.v < 8 RETURN n.v, count(*) ORDER BY n.v SKIP 3"},
  };
}

// The shapes the fast path takes, for a label (":P", "" or ":Q"); each must
// agree with the general read and run the index read.
std::vector<std::string> taken_shapes(const std::string& l) {
  const std::string m = "MATCH (n" + l + ") ";
  return {
      m + "RETURN count(n.v), sum(n.v), avg(n.v), min(n.v), max(n.v)",
      m + "RETURN count(*) AS c, min(n.v) AS lo, max(n.v) AS hi",
      m + "WHERE n.v > 3 RETURN count(*)",
      m + "WHERE n.v >= 2 AND n.v < 10.5 RETURN count(*) AS c, sum(n.v) AS s, avg(n.v) AS a, min(n.v) AS lo, "
          "max(n.v) AS hi, count(n.v) AS cv",
      m + "WHERE 4 > n.v RETURN n.v, count(*)",
      m + "WHERE n.v <= 7 AND n.v >= -2.5 RETURN count(*) AS c, n.v AS v",
      m + "WHERE n.v > 2.5 RETURN max(n.v) AS hi, sum(n.v) AS s",
      m + "RETURN n.v, count(*)",
      m + "RETURN count(*) AS c, n.v AS v",
      m + "RETURN sum(n.v) AS s, avg(n.v) AS a",
  };
}

// Shapes the fast path leaves to the general read; they must agree too.
std::vector<std::string> declined_shapes(const std::string& l) {
  const std::string m = "MATCH (n" + l + ") ";
  return {
      m + "WHERE n.v > 3 RETURN count(DISTINCT n.v)",
      m + "WHERE n.v > 3 AND n.w < 2 RETURN count(*)",
      m + "WHERE n.v > 'a' RETURN count(*)",
      m + "WHERE n.v > 3 RETURN sum(n.w)",
      m + "WHERE n.v > 3 OR n.v < 0 RETURN count(*)",
      m + "RETURN collect(n.v) AS c",
      m + "RETURN n.v, count(*) AS c ORDER BY c + 1, n.v",
      m + "RETURN n.v, count(*) AS c ORDER BY n.v SKIP 1 + 1",
  };
}

// The fast road's SQL: its per-kind reductions or its groups.
bool reads_key_index(const std::string& sql) {
  return sql.find("num_agg(") != std::string::npos || sql.find("key_groups(") != std::string::npos;
}

class KeyAggregates : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    if (db_) dalq_close(db_);
  }
  void open() {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }
  void close() {
    dalq_close(db_);
    db_ = nullptr;
  }

  std::string run(const std::string& cypher) {
    char* err = nullptr;
    const int rc = tx_ ? dalq_tx_run(tx_, cypher.c_str(), &err) : dalq_run(db_, cypher.c_str(), &err);
    return rc == DALQ_OK ? std::string() : cypher + ": " + take_err(err);
  }

  Answer answer(const std::string& cypher) {
    Answer a;
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    DalqTxExecStream* stream = nullptr;
    if (tx_) {
      int has = 0;
      if (dalq_tx_exec_start(tx_, cypher.c_str(), &stream, &err) != DALQ_OK ||
          dalq_stream_tx_next_table(stream, &t, &has, &err) != DALQ_OK || has == 0) {
        if (stream) dalq_exec_tx_close(stream);
        a.error = take_err(err);
        return a;
      }
    } else if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) {
      a.error = take_err(err);
      return a;
    }
    for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      dalq_table_column_name(t, i, &p, &n);
      a.columns.emplace_back(reinterpret_cast<const char*>(p), n);
    }
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (dalq_table_json_rows_malloc(t, 1, &buf, &len, &err) != DALQ_OK) {
      a.error = take_err(err);
    } else {
      json rows = json::parse(std::string(reinterpret_cast<const char*>(buf), len));
      dalq_free(buf, len);
      a.in_order = rows;
      std::vector<json> v(rows.begin(), rows.end());
      std::sort(v.begin(), v.end(), [](const json& x, const json& y) { return x.dump() < y.dump(); });
      a.rows = json(v);
    }
    dalq_table_close(t);
    if (stream) dalq_exec_tx_close(stream);
    return a;
  }

  // The SQL of the program the text compiles to (outside a transaction).
  std::string program_sql(const std::string& cypher) {
    DalqExplainTrace* trace = nullptr;
    char* err = nullptr;
    if (dalq_explain(db_, cypher.c_str(), &trace, &err) != DALQ_OK) return "explain: " + take_err(err);
    std::string sql;
    for (size_t p = 0; p < dalq_explain_trace_plan_count(trace); ++p)
      for (size_t s = 0; s < dalq_explain_trace_step_count(trace, p); ++s)
        for (size_t i = 0; i < dalq_explain_trace_statement_count(trace, p, s); ++i) {
          DalqExplainStatementMeta sm{};
          if (dalq_explain_trace_statement_meta(trace, p, s, i, &sm) == DALQ_OK) sql += str(sm.sql) + "\n;\n";
        }
    dalq_explain_trace_close(trace);
    return sql;
  }

  // Both roads answer the text alike; `taken` asks that the fast one read
  // the key's index (outside a transaction, where EXPLAIN runs).
  void expect_roads_agree(const std::string& cypher, bool taken, const std::string& where) {
    Answer fast, general;
    {
      ScopedEnv on("DALQ_READ_FAST_PATH", nullptr);
      fast = answer(cypher);
      if (taken && !tx_) {
        const std::string sql = program_sql(cypher);
        EXPECT_TRUE(reads_key_index(sql)) << where << ": " << cypher << "\n" << sql;
      }
    }
    {
      ScopedEnv off("DALQ_READ_FAST_PATH", "0");
      general = answer(cypher);
    }
    EXPECT_EQ(fast.error, general.error) << where << ": " << cypher;
    EXPECT_EQ(fast.columns, general.columns) << where << ": " << cypher;
    EXPECT_TRUE(capi_test::close_json(fast.rows, general.rows, capi_test::NumberKinds::Same))
        << where << ": " << cypher << "\nfast:    " << fast.rows.dump() << "\ngeneral: " << general.rows.dump();
  }

  // An ordered shape: the same rows as above, and in the order it asks for.
  void expect_same_order(const Ordered& o, bool taken, const std::string& where) {
    Answer fast, general;
    {
      ScopedEnv on("DALQ_READ_FAST_PATH", nullptr);
      fast = answer(o.cypher);
      if (taken && !tx_) {
        EXPECT_TRUE(reads_key_index(program_sql(o.cypher))) << where << ": " << o.cypher;
      }
    }
    {
      ScopedEnv off("DALQ_READ_FAST_PATH", "0");
      general = answer(o.cypher);
    }
    ASSERT_EQ(fast.error, "") << where << ": " << o.cypher;
    ASSERT_EQ(general.error, "") << where << ": " << o.cypher;
    EXPECT_EQ(fast.columns, general.columns) << where << ": " << o.cypher;
    json a = fast.in_order, b = general.in_order;
    if (o.column >= 0) {
      EXPECT_TRUE(capi_test::close_json(fast.rows, general.rows, capi_test::NumberKinds::Same))
          << where << ": " << o.cypher << "\nfast:    " << fast.rows.dump() << "\ngeneral: " << general.rows.dump();
      const auto column = [&](const json& rows) {
        json out = json::array();
        for (const json& r : rows) out.push_back(r.at(static_cast<size_t>(o.column)));
        return out;
      };
      a = column(a);
      b = column(b);
    }
    EXPECT_TRUE(capi_test::close_json(a, b, capi_test::NumberKinds::Same))
        << where << ": " << o.cypher << "\nfast:    " << a.dump() << "\ngeneral: " << b.dump();
  }

  void expect_all_agree(const std::string& where) {
    for (const char* l : {":P", "", ":Q"}) {
      for (const std::string& q : taken_shapes(l)) expect_roads_agree(q, true, where);
      for (const std::string& q : declined_shapes(l)) expect_roads_agree(q, false, where);
      for (const Ordered& o : ordered_shapes(l)) expect_same_order(o, true, where);
    }
    // A label or key never seen answers as the general read does.
    expect_roads_agree("MATCH (n:Missing) WHERE n.v > 1 RETURN count(*) AS c, sum(n.v) AS s", false, where);
    expect_roads_agree("MATCH (n:P) RETURN min(n.nokey) AS lo, count(n.nokey) AS c", false, where);
  }

  // A random graph of n nodes. Mode 0 puts the key v on nodes of every
  // label; mode 1 only on nodes that carry P (the key w elsewhere), so that
  // the statistics spare the label test; mode 2 only numbers under v.
  void random_graph(uint32_t seed, int n, int mode) {
    std::mt19937 rng(seed);
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint32_t>(k)); };
    const char* labels[] = {"", ":P", ":Q", ":P:Q", ":P", ":R", ":P"};
    const char* others[] = {"'x'", "'y'", "'a long text beyond twelve'", "true", "false", "[1, 2]", "[]", "null"};
    for (int i = 0; i < n; ++i) {
      const std::string label = labels[pick(7)];
      std::string props = "uid: " + std::to_string(i);
      std::string v;
      switch (pick(mode == 2 ? 3 : 4)) {
        case 0: v = std::to_string(pick(25) - 5); break;
        case 1: v = std::to_string(pick(25) - 5) + ".5"; break;
        case 2: break;  // no v
        default: v = others[pick(8)];
      }
      const bool holds_v = mode != 1 || label.find(":P") != std::string::npos;
      if (!v.empty() && holds_v) props += ", v: " + v;
      if (pick(3) == 0 || !holds_v) props += ", w: " + std::to_string(pick(4));
      ASSERT_EQ(run("CREATE (" + label + " {" + props + "})"), "");
    }
    // Some nodes go again, with their values and labels.
    for (int i = 0; i < n / 6; ++i) ASSERT_EQ(run("MATCH (n {uid: " + std::to_string(pick(n)) + "}) DELETE n"), "");
  }

  ScratchPath path_{"key_aggregates"};
  DalqDatabase* db_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

int seed_count() {
  const char* s = std::getenv("DALQ_KEY_AGGREGATE_SEEDS");
  return s ? std::max(1, std::atoi(s)) : 6;
}

TEST_F(KeyAggregates, RandomGraphsAgreeWithTheGeneralRead) {
  for (int seed = 0; seed < seed_count(); ++seed) {
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    random_graph(static_cast<uint32_t>(seed * 7 + 1), 50, seed % 3);
    expect_all_agree("seed " + std::to_string(seed));
  }
}

// Writes of an open transaction, among them node CREATEs whose statistics
// wait in memory, count in the reads that follow them; a rollback takes
// them back.
TEST_F(KeyAggregates, WritesOfAnOpenTransactionCount) {
  random_graph(11, 40, 1);
  expect_all_agree("before");
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, nullptr), DALQ_OK);
  const std::vector<std::string> writes = {
      "CREATE (:Q {v: 5})",  // the key now on a node without P
      "CREATE (:Q {v: 5})",
      "CREATE (:Q {v: 'q'})",
      "CREATE ({v: 6.5})",
      "MATCH (n:P) WHERE n.v > 10 DELETE n",
      "MATCH (n:P) WHERE n.v < 0 SET n.v = 100",
      "MATCH (n:P) WHERE n.w = 1 SET n.v = 'set'",
      "MATCH (n:Q) WHERE n.v = 5 SET n:P",
  };
  for (const std::string& w : writes) {
    ASSERT_EQ(run(w), "");
    for (const char* l : {":P", ":Q"}) {
      for (const std::string& q : taken_shapes(l)) expect_roads_agree(q, false, "after " + w);
      for (const Ordered& o : ordered_shapes(l)) expect_same_order(o, false, "after " + w);
    }
  }
  ASSERT_EQ(dalq_tx_rollback(tx_, nullptr), DALQ_OK);
  tx_ = nullptr;
  expect_all_agree("after the rollback");
}

// A file made before the full text index existed answers alike, and
// MIGRATE DATABASE adds the index.
TEST_F(KeyAggregates, FilesWithoutTheTextIndexAnswerAndMigrationAddsIt) {
  random_graph(5, 40, 0);
  close();
  {
    RawDb raw(path_.str());
    ASSERT_EQ(raw.exec("DROP INDEX idx_np_key_text"), "");
  }
  open();
  expect_all_agree("without the index");
  ASSERT_EQ(run("MIGRATE DATABASE"), "");
  close();
  EXPECT_EQ(RawDb(path_.str()).int_value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_np_key_text'"), 1);
  open();
  expect_all_agree("after MIGRATE DATABASE");
  const std::string sql = program_sql("MATCH (n:P) RETURN n.v, count(*)");
  EXPECT_NE(sql.find("INDEXED BY idx_np_key_text"), std::string::npos) << sql;
}

}  // namespace
}  // namespace key_aggregate_test
}  // namespace capi_test
