// Relationships created from rows between two ends each found by a key
// (`UNWIND ... MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:T]->(b)`):
// with each end's key of one kind of value the batch finds both ends in one
// SELECT over the rows; else it fills a table per end. Either way the graph,
// the relationship ids and the statistics are the staged pipeline's
// (bulk_fixture.h): rows whose end is missing make nothing, a key held by
// several nodes makes one relationship per pair, nulls and keys of other
// kinds find nothing or what the language's equality finds.
#include <string>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class EdgeCreateByKey : public BothRoads {
 protected:
  // Two :P of key 'a', one each of 'b', 1 and of two long texts that share
  // their first 12 characters, a :Q of key 'b', a :P without the key; the key
  // indexed as a host indexes it.
  void seed() {
    setup("MATCH (n) DETACH DELETE n");
    setup("CREATE INDEX IF NOT EXISTS FOR (n:P) ON (n.k)");
    setup("CREATE (:P {k: 'a', i: 1}), (:P {k: 'a', i: 2}), (:P {k: 'b', i: 3}), (:P {k: 1, i: 4}), "
          "(:P {k: 'shared-prefix-one', i: 5}), (:P {k: 'shared-prefix-two', i: 6}), (:Q {k: 'b', i: 7}), "
          "(:P {i: 8})");
  }

  // Whether the fast store runs `text` (over bound rows) with both ends in
  // one SELECT.
  bool one_select(const std::string& text) {
    return compact_explain(fast_.db(), text).find("AS nps") != std::string::npos;
  }
};

// Rows of texts alone: the ends found in one SELECT.
const char* const kTextRows = R"([
    {"s": "a", "d": "b", "w": 1}, {"s": "b", "d": "a", "w": 2}, {"s": "zz", "d": "b", "w": 3},
    {"s": "b", "d": "zz"}, {"s": "shared-prefix-one", "d": "shared-prefix-two", "w": "t"},
    {"s": "shared-prefix-on", "d": "b", "w": 4}, {"s": "a", "d": "a", "w": null}, {"s": "b", "d": "b", "w": [1, 2]}])";

// Rows with nulls, missing fields and keys of several kinds: a table per end.
const char* const kMixedRows = R"([
    {"s": 1.0, "d": "b", "w": 1}, {"s": "1", "d": "b", "w": 2}, {"s": null, "d": "b", "w": 3}, {"d": "a", "w": 4},
    {"s": "a", "d": 1, "w": 5}, {"s": true, "d": "a"}, {"s": "a", "d": "shared-prefix-two", "w": 6.5}])";

TEST_F(EdgeCreateByKey, GivesTheStagedGraph) {
  const char* const tails[] = {
      "MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:T {w: r.w}]->(b)",
      "MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)<-[:T {w: r.w, c: 'x'}]-(b)",
      "MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:U]->(b)",
      "MATCH (a:P {k: r.s}), (b {k: r.d}) CREATE (b)-[:V {w: r.w}]->(a)",
      "MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)-[e:W]->(b) SET e.w = r.w + 1",
  };
  for (const char* set : {kTextRows, kMixedRows}) {
    const json rows = json::parse(set);
    SCOPED_TRACE(set);
    seed();
    bind_both("rows", rows);
    for (const char* tail : tails) {
      const std::string bound = std::string("UNWIND BIND('rows') AS r ") + tail;
      // The bound texts take the one SELECT; the mixed kinds do not.
      EXPECT_EQ(one_select(bound), set == kTextRows) << bound;
      both(bound);
      both(std::string("UNWIND $rows AS r ") + tail, "", &rows);
    }
  }
}

// The same batch inside a host transaction: rolled back, it leaves the graph
// and the statistics as they were; committed, the staged road's graph.
TEST_F(EdgeCreateByKey, InAHostTransaction) {
  seed();
  const json rows = json::parse(kTextRows);
  bind_both("rows", rows);
  const std::string text = "UNWIND BIND('rows') AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:T {w: r.w}]->(b)";
  ASSERT_TRUE(one_select(text));
  const auto in_tx = [&](const Store& s, bool commit) {
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(s.db(), &tx, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_run(tx, text.c_str(), &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_run(tx, "MATCH (a:P {k: 'b'}) CREATE (a)-[:T {w: 0}]->(a)", &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(commit ? dalq_tx_commit(tx, &err) : dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
  };
  const auto before = fast_.dump();
  {
    ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
    in_tx(fast_, false);
  }
  EXPECT_EQ(fast_.dump(), before);
  {
    ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
    in_tx(fast_, true);
  }
  {
    ScopedEnv off("DALQ_SMALL_WRITE_FAST_PATH", "0");
    in_tx(staged_, true);
  }
  EXPECT_EQ(fast_.dump(), staged_.dump());
  EXPECT_NE(fast_.dump(), before);
  for (const Store* s : {&staged_, &fast_}) {
    const auto [stored, recount] = s->shape();
    EXPECT_EQ(stored, recount);
  }
}

}  // namespace
}  // namespace capi_test
