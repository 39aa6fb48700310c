// Counts of a whole label and of whole relationship types, which the read
// fast path answers from the graph-shape statistics (or from the label and
// type indexes where the statistics cannot tell), against the general read
// (DALQ_READ_FAST_PATH=0): over a graph of labels alone and together,
// unlabelled nodes, two types and self-loops, changed step by step; inside
// an open transaction (node CREATEs whose statistics wait in memory among
// the writes), after a savepoint and the whole transaction are rolled back;
// on a file opened read-only; and on a file of a version without statistics,
// before and after MIGRATE DATABASE makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace whole_count_test {
namespace {

using nlohmann::json;

const std::vector<std::string> kCounts = {
    "MATCH (n:A) RETURN count(n)",
    "MATCH (n:A) RETURN count(*) AS c",
    "MATCH (n:B) RETURN count(n) AS c, count(*)",
    "MATCH (n:A:B) RETURN count(n)",
    "MATCH (n) RETURN count(*)",
    "MATCH (n) RETURN count(n) AS c",
    "MATCH (n:Missing) RETURN count(n)",
    "MATCH (n:A:Missing) RETURN count(*)",
    "MATCH ()-[r]->() RETURN count(r)",
    "MATCH ()<-[r]-() RETURN count(*)",
    "MATCH (a)-[r:T]->(b) RETURN count(r)",
    "MATCH ()-[r:U]->(b) RETURN count(b) AS c",
    "MATCH ()-[r:T|U]->() RETURN count(r)",
    "MATCH ()-[r]-() RETURN count(r)",
    "MATCH (a)-[:T]-(b) RETURN count(a)",
    "MATCH ()-[r:Missing]->() RETURN count(r)",
    "MATCH ()-[r:U|Missing]-() RETURN count(*)",
};

// Whether the counts read the statistics: a file without them does not;
// names never seen count 0 without them, the others read them.
enum class Statistics { None, Read, Unchecked };
const std::string kLabelCount = "MATCH (n:A) RETURN count(n)";
const std::vector<std::string> kRelationshipCounts = {
    "MATCH ()-[r:T|U]->() RETURN count(r)",
    "MATCH ()-[r]-() RETURN count(r)",
};

class WholeCounts : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    if (db_) dalq_close(db_);
  }
  void open(bool read_only = false) {
    char* err = nullptr;
    const int rc = read_only ? dalq_open_existing_readonly(path_.c_str(), &db_, &err)
                             : dalq_open(path_.c_str(), &db_, &err);
    ASSERT_EQ(rc, DALQ_OK) << take_err(err);
  }
  void close() {
    dalq_close(db_);
    db_ = nullptr;
  }

  void run(const std::string& cypher) {
    char* err = nullptr;
    const int rc = tx_ ? dalq_tx_run(tx_, cypher.c_str(), &err) : dalq_run(db_, cypher.c_str(), &err);
    ASSERT_EQ(rc, DALQ_OK) << cypher << ": " << take_err(err);
  }

  // The columns and rows as JSON, or the error.
  std::string answer(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    DalqTxExecStream* stream = nullptr;
    char* err = nullptr;
    int has = 1;
    int rc = DALQ_OK;
    if (!tx_) rc = dalq_exec_one(db_, cypher.c_str(), &t, &err);
    else if ((rc = dalq_tx_exec_start(tx_, cypher.c_str(), &stream, &err)) == DALQ_OK)
      rc = dalq_stream_tx_next_table(stream, &t, &has, &err);
    std::string out;
    if (rc != DALQ_OK || !has) {
      out = "error: " + take_err(err);
    } else {
      json columns = json::array();
      for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        dalq_table_column_name(t, i, &p, &n);
        columns.push_back(std::string(reinterpret_cast<const char*>(p), n));
      }
      uint8_t* buf = nullptr;
      size_t len = 0;
      if (dalq_table_json_rows_malloc(t, 1, &buf, &len, &err) == DALQ_OK) {
        out = columns.dump() + std::string(reinterpret_cast<const char*>(buf), len);
        dalq_free(buf, len);
      } else {
        out = "error: " + take_err(err);
      }
      dalq_table_close(t);
    }
    if (stream) dalq_exec_tx_close(stream);
    return out;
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

  // Every count answers as the general read does, and twice (the second
  // time from the kept program); outside a transaction the counts come from
  // the count road, from the statistics as `statistics` says.
  void expect_counts_agree(const std::string& where, Statistics statistics) {
    for (const std::string& q : kCounts) {
      std::string general;
      {
        ScopedEnv off("DALQ_READ_FAST_PATH", "0");
        general = answer(q);
      }
      ScopedEnv on("DALQ_READ_FAST_PATH", nullptr);
      EXPECT_EQ(general.rfind("error", 0), std::string::npos) << where << ": " << q << ": " << general;
      EXPECT_EQ(answer(q), general) << where << ": " << q;
      EXPECT_EQ(answer(q), general) << where << " (again): " << q;
      if (tx_) continue;
      const std::string sql = program_sql(q);
      EXPECT_NE(sql.find(") AS counted"), std::string::npos) << where << ": " << q << "\n" << sql;
      if (statistics == Statistics::Unchecked) continue;
      if (q != kLabelCount &&
          std::find(kRelationshipCounts.begin(), kRelationshipCounts.end(), q) == kRelationshipCounts.end())
        continue;
      EXPECT_EQ(sql.find("graph_shape_") != std::string::npos, statistics == Statistics::Read)
          << where << ": " << q << "\n" << sql;
    }
  }

  void fill() {
    run("UNWIND range(1, 12) AS i CREATE (:A {i: i})");
    run("UNWIND range(1, 5) AS i CREATE (:B {i: i})");
    run("UNWIND range(1, 3) AS i CREATE ({i: i})");
    run("MATCH (a:A), (b:B) WHERE a.i % 3 = b.i % 3 CREATE (a)-[:T]->(b)");
    run("MATCH (a:A), (b:A) WHERE a.i + 1 = b.i CREATE (a)-[:U]->(b)");
    run("MATCH (a:A) WHERE a.i < 3 CREATE (a)-[:T]->(a)");
    run("MATCH (a:B), (b) WHERE NOT b:A AND NOT b:B CREATE (a)-[:U]->(b), (b)-[:U]->(b)");
  }

  ScratchPath path_{"whole_counts"};
  DalqDatabase* db_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

TEST_F(WholeCounts, AnswerAsTheGeneralReadWhileTheGraphChanges) {
  expect_counts_agree("an empty graph", Statistics::Unchecked);
  fill();
  expect_counts_agree("one label each", Statistics::Read);
  const std::vector<const char*> steps = {
      "MATCH (a:A {i: 1}) SET a:B",
      "CREATE (:A:B {i: 20})-[:T]->(:B {i: 21})",
      "MATCH (n:A:B) REMOVE n:B",
      "MATCH (a:A {i: 4}) DETACH DELETE a",
      "MATCH ()-[r:U]->() WHERE r IS NOT NULL WITH r LIMIT 3 DELETE r",
      "MATCH (b:B {i: 2}) SET b:C REMOVE b:B",
      "MERGE (a:A {i: 30}) MERGE (b:B {i: 31}) MERGE (a)-[:T]->(b)",
      "MATCH (n:B) DETACH DELETE n",
  };
  for (const char* write : steps) {
    run(write);
    expect_counts_agree(std::string("after ") + write, Statistics::Read);
  }
}

// Inside an open transaction every write counts at once, node CREATEs kept
// in memory among them; a savepoint and the transaction rolled back take
// their writes back.
TEST_F(WholeCounts, WritesOfAnOpenTransactionAndRollbacksCount) {
  fill();
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, nullptr), DALQ_OK);
  const std::vector<std::string> writes = {
      "CREATE (:A)", "CREATE (:A)", "CREATE (:A)", "CREATE (:B)",
      "MATCH (a:A), (b:B) WHERE a.i = 2 AND b.i = 2 CREATE (a)-[:U]->(b)",
      "MATCH (a:A {i: 3}) DETACH DELETE a",
  };
  for (const std::string& w : writes) {
    run(w);
    expect_counts_agree("in the transaction after " + w, Statistics::Read);
  }
  DalqSavepoint* sp = nullptr;
  ASSERT_EQ(dalq_tx_savepoint(tx_, &sp, nullptr), DALQ_OK);
  for (const char* w : {"CREATE (:A)", "CREATE (:A)", "CREATE (:A)-[:T]->(:B)", "MATCH (n:B) DETACH DELETE n",
                        "MATCH (a:A {i: 5}) SET a:B"}) {
    run(w);
    expect_counts_agree(std::string("after the savepoint and ") + w, Statistics::Read);
  }
  ASSERT_EQ(dalq_sp_rollback(sp, nullptr), DALQ_OK);
  expect_counts_agree("after the savepoint rolled back", Statistics::Read);
  run("CREATE (:A)");
  run("CREATE (:A)");
  ASSERT_EQ(dalq_tx_rollback(tx_, nullptr), DALQ_OK);
  tx_ = nullptr;
  expect_counts_agree("after the transaction rolled back", Statistics::Read);
}

// The relationships are counted from the statistics only while no node
// carries two labels: a count made wrong behind the engine's back shows
// which is read.
TEST_F(WholeCounts, RelationshipStatisticsAreReadWhileNoNodeHasTwoLabels) {
  fill();
  const std::string q = "MATCH ()-[r:T]->() RETURN count(r) AS c";
  const std::string right = answer(q);
  {
    RawDb raw(path_.str());
    ASSERT_EQ(raw.exec("UPDATE graph_shape_edge_scope SET owner_count = owner_count + 1000 WHERE type_id = (SELECT id "
                       "FROM edge_type WHERE type = 'T') AND source_label_id = (SELECT id FROM label_type WHERE type = "
                       "'A') AND target_label_id = (SELECT id FROM label_type WHERE type = 'B')"),
              "");
  }
  EXPECT_NE(answer(q), right);
  run("CREATE (:A:B)");
  EXPECT_EQ(answer(q), right);
}

TEST_F(WholeCounts, FilesReadOnlyAndWithoutStatistics) {
  fill();
  run("CREATE (:A:B)-[:T]->(:A)");
  close();
  open(true);
  expect_counts_agree("read-only", Statistics::Read);
  close();
  // A file of version 4 had no statistics: its counts come from the graph.
  {
    RawDb raw(path_.str());
    ASSERT_EQ(raw.exec("DROP TABLE graph_shape_node_scope; DROP TABLE graph_shape_node_property; DROP TABLE "
                       "graph_shape_edge_scope; DROP TABLE graph_shape_edge_property; PRAGMA user_version = 4;"),
              "");
  }
  open();
  for (const std::string& q : kCounts) EXPECT_EQ(program_sql(q).find("graph_shape_"), std::string::npos) << q;
  expect_counts_agree("version 4", Statistics::None);
  run("MIGRATE DATABASE");
  run("MATCH (n:A:B) REMOVE n:B");
  expect_counts_agree("migrated", Statistics::Read);
}

}  // namespace
}  // namespace whole_count_test
}  // namespace capi_test
