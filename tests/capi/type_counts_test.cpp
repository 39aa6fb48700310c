// Relationships counted per type (`MATCH ()-[r]->() RETURN type(r),
// count(*)`) come from the graph-shape statistics while no node carries two
// labels, else from the type index: the counts worked out by hand for a
// small graph as it changes (a type whose relationships are all gone, a node
// given a second label, writes inside a transaction and their rollback),
// each also on the general read.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace {

using nlohmann::json;

class TypeCounts : public capi_test::MemoryDb {
 protected:
  json rows(const std::string& cypher) {
    const std::string text = tx_ ? tx_rows(cypher)
                                 : capi_test::json_rows(db_, cypher, capi_test::CellJson::Embedded, params_);
    json j = json::parse(text, nullptr, false);
    EXPECT_TRUE(j.is_array()) << cypher << ": " << text;
    return j;
  }

  std::string tx_rows(const std::string& cypher) {
    DalqTxExecStream* stream = nullptr;
    DalqResultTable* t = nullptr;
    int has = 0;
    char* err = nullptr;
    if (dalq_tx_exec_start(tx_, cypher.c_str(), &stream, &err) != DALQ_OK ||
        dalq_stream_tx_next_table(stream, &t, &has, &err) != DALQ_OK || !has) {
      if (stream) dalq_exec_tx_close(stream);
      return "error: " + capi_test::take_err(err);
    }
    const json j = capi_test::table_rows_json(t);
    dalq_exec_tx_close(stream);
    return j.dump();
  }

  // Each read's rows (sorted where its order is open), on both roads.
  void check(const std::vector<std::pair<std::string, json>>& cases, const std::string& step) {
    for (const auto& [cypher, want] : cases) {
      const bool open = cypher.find("ORDER BY 1") != std::string::npos || cypher.find("ORDER BY") == std::string::npos;
      const auto sorted = [&](json j) {
        if (open && j.is_array()) std::sort(j.begin(), j.end());
        return j;
      };
      EXPECT_EQ(sorted(rows(cypher)), sorted(want)) << cypher << " after " << step;
      capi_test::ScopedEnv off("DALQ_READ_FAST_PATH", "0");
      EXPECT_EQ(sorted(rows(cypher)), sorted(want)) << cypher << " after " << step << " (general read)";
    }
  }

  DalqTransaction* tx_ = nullptr;
};

TEST_F(TypeCounts, CountsPerTypeAsTheGraphChanges) {
  write("CREATE (a:A), (b:B), (c), (a)-[:X]->(b), (a)-[:X]->(c), (b)-[:Y]->(a), (c)-[:Y]->(c), (a)-[:Z]->(a)");
  const char* all = "MATCH ()-[r]->() RETURN type(r), count(*) ORDER BY 1";
  const char* by_type = "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c ORDER BY t";
  const char* some = "MATCH (a)<-[r:Y|Z|W]-() RETURN count(a) AS n, type(r) AS t ORDER BY n DESC, t";
  const char* unknown = "MATCH ()-[r:W]->() RETURN type(r), count(*)";
  check({{all, json::parse(R"([["X", 2], ["Y", 2], ["Z", 1]])")},
         {by_type, json::parse(R"([["X", 2], ["Y", 2], ["Z", 1]])")},
         {some, json::parse(R"([[2, "Y"], [1, "Z"]])")},
         {unknown, json::array()}},
        "the first graph");
  // The counts are read, not computed row by row.
  EXPECT_NE(capi_test::explain_rows_json(db_, all).find("graph_shape_edge_scope"), std::string::npos);

  write("MATCH ()-[r:Z]->() DELETE r");
  check({{all, json::parse(R"([["X", 2], ["Y", 2]])")}, {some, json::parse(R"([[2, "Y"]])")}}, "Z deleted");

  // A node with two labels: its relationships have a row per pair of labels.
  write("MATCH (a:A) SET a:B WITH a MATCH (c) WHERE c <> a AND NOT c:B CREATE (a)-[:Z]->(c), (c)-[:Z]->(a)");
  check({{all, json::parse(R"([["X", 2], ["Y", 2], ["Z", 2]])")},
         {by_type, json::parse(R"([["X", 2], ["Y", 2], ["Z", 2]])")},
         {some, json::parse(R"([[2, "Y"], [2, "Z"]])")}},
        "a node with two labels");

  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_OK) << capi_test::take_err(err);
  ASSERT_EQ(dalq_tx_run(tx_, "MATCH (a:A) REMOVE a:B CREATE (a)-[:W]->(a), (a)-[:W]->(a) WITH a MATCH ()-[y:Y]->() "
                             "DELETE y",
                        &err),
            DALQ_OK)
      << capi_test::take_err(err);
  check({{all, json::parse(R"([["X", 2], ["Z", 2], ["W", 2]])")},
         {unknown, json::parse(R"([["W", 2]])")},
         {some, json::parse(R"([[2, "W"], [2, "Z"]])")}},
        "writes inside a transaction");
  DalqTransaction* tx = tx_;
  tx_ = nullptr;
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << capi_test::take_err(err);
  check({{all, json::parse(R"([["X", 2], ["Y", 2], ["Z", 2]])")}, {unknown, json::array()}},
        "the transaction rolled back");
}

}  // namespace
