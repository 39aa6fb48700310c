// Relationship SET from rows whose MATCH names one end and leaves the other
// open (MATCH (a {k: r.s})-[e:T]->(b) SET e.x = ...), run on two stores side
// by side (bulk_fixture.h): every relationship of the type at the named end
// is set, self-loops and ends of any label included, and both roads leave
// the same graph and statistics. The shapes the batch takes are named, and
// so are the near shapes it must leave to the staged pipeline.
#include <string>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class EdgeSetRoads : public BothRoads {
 protected:
  // :P k 1..3 (3 also :Q), an unlabelled node and a :P sharing k 4; L from
  // 1 to 2, to 3, to itself and to the unlabelled node (w 'x'), L from 2 to
  // 1, from 4 to the other 4 (twice), M from 3 to 1.
  void seed() {
    setup("CREATE (a:P {k: 1}), (b:P {k: 2}), (c:P:Q {k: 3}), (d {k: 4}), (e:P {k: 4}), "
          "(a)-[:L]->(b), (a)-[:L]->(c), (a)-[:L]->(a), (a)-[:L {w: 'x'}]->(d), (b)-[:L]->(a), "
          "(d)-[:L]->(e), (d)-[:L {w: 0}]->(e), (c)-[:M]->(a)");
  }

  // Whether the fast store plans the statement as a batch.
  bool batched(const std::string& text) {
    ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
    const std::string plan = compact_explain(fast_.db(), text);
    EXPECT_EQ(plan.rfind("error: ", 0), std::string::npos) << plan;
    return plan.find("__dalq_bulk_edge_match_set") != std::string::npos;
  }

};

// Rows naming k 1, 2 and 1 again (the last row's value wins), 4 (two nodes,
// one without a label), 9 (no node) and null.
const std::string kRows =
    "UNWIND [{s: 1, w: 5}, {s: 2, w: 6}, {s: 1, w: 7}, {s: 4, w: null}, {s: 9, w: 8}, {s: null, w: 9}] AS r ";

TEST_F(EdgeSetRoads, OneEndNamedTheOtherOpen) {
  seed();
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {kRows + "MATCH (a:P {k: r.s})-[e:L]->(b) SET e.w = r.w", true},
      {kRows + "WITH r MATCH (a {k: r.s})-[e:L]->(b) SET e.w = r.w, e.c = 'c'", true},
      {kRows + "MATCH (a {k: r.s})-[e:L]->() SET e.n = r.s + 1", true},
      // The named end as the relationship's target, written either way.
      {kRows + "MATCH (a {k: r.s})<-[e:L]-(b) SET e.in = r.w", true},
      {kRows + "MATCH (b)-[e:L]->(a:P {k: r.s}) SET e.in2 = r.s", true},
      {kRows + "MATCH (b)<-[e:M]-(a {k: r.s}) SET e.m = r.w", true},
      // Gaps filled from the first row with a value; stored values kept.
      {kRows + "MATCH (a {k: r.s})-[e:L]->(b) SET e.w = coalesce(e.w, r.s)", true},
      {kRows + "WITH r MATCH (a {k: r.s})-[e:Nope]->(b) SET e.w = 1", true},
      // Near shapes left to the staged pipeline: the far end is the named
      // node itself, has a label, or is named in a WHERE that is no id test.
      {kRows + "MATCH (a {k: r.s})-[e:L]->(a) SET e.self = true", false},
      {kRows + "MATCH (a {k: r.s})-[e:L]->(b:Q) SET e.q = true", false},
      {kRows + "MATCH (a {k: r.s})-[e:L]->(b) WHERE b.k > 1 SET e.g = true", false},
      {kRows + "MATCH (a {k: r.s})-[e:L]-(b) SET e.u = true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(batched(c.text), c.batch);
    both(c.text);
  }
}

TEST_F(EdgeSetRoads, OpenEndWithTheNamedEndById) {
  seed();
  // Node ids are the same in both stores: 1..5 in creation order.
  const std::string rows = "UNWIND [{s: 1, w: 1}, {s: 4.0, w: 2}, {s: '2', w: 3}, {s: null, w: 4}, {s: 1, w: 5}] AS r ";
  const std::string texts[] = {
      rows + "MATCH (a)-[e:L]->(b) WHERE id(a) = r.s SET e.w = r.w",
      rows + "WITH r MATCH (b)-[e:L]->(a) WHERE id(a) = r.s SET e.t = r.w",
      rows + "MATCH (b)<-[e:L]-(a) WHERE r.s = id(a) SET e.x = 'x'",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(batched(text));
    both(text);
  }
}

// The rows as a list parameter and as bound cells, carried by a WITH or not.
TEST_F(EdgeSetRoads, OpenEndFromParameterAndBoundRows) {
  seed();
  const json rows = json::parse(R"([{"s": 1, "w": 10}, {"s": 4, "w": "v"}, {"s": 1, "w": [1, 2]}, {"s": 2}])");
  for (const char* tail : {"MATCH (a:P {k: r.s})-[e:L]->(b) SET e.w = r.w",
                           "WITH r MATCH (a {k: r.s})-[e:L]->(b) SET e.v = r.w, e.s = r.s"}) {
    SCOPED_TRACE(tail);
    both(std::string("UNWIND $rows AS r ") + tail, "", &rows);
    bind_both("rows", rows);
    const std::string bound = std::string("UNWIND BIND('rows') AS r ") + tail;
    EXPECT_TRUE(batched(bound));
    both(bound);
  }
}

// Graphs whose nodes all share one label group (all :P, or none labelled):
// the open end's group is that one, and the statistics must still match the
// staged road's, repeated starts, constants of every class and null included.
TEST_F(EdgeSetRoads, OpenEndWhenEveryNodeSharesOneLabelGroup) {
  const std::string rows = "UNWIND [{s: 1, w: 5}, {s: 2, w: 'v'}, {s: 1, w: 7}, {s: 3, w: null}] AS r ";
  const std::string tails[] = {
      "MATCH (a {k: r.s})-[e:L]->(b) SET e.w = 1",
      "WITH r MATCH (a {k: r.s})<-[e:L]-(b) SET e.w = 'c', e.z = null",
      "MATCH (a {k: r.s})-[e:L]->(b) SET e.w = [1, 2]",
      "MATCH (a {k: r.s})-[e:L]->(b) SET e.w = r.w",
      "MATCH (b)-[e:L]->(a {k: r.s}) SET e.w = null",
      "MATCH (a {k: r.s})-[e:L]->(b) SET e.w = coalesce(e.w, r.w)",
  };
  for (const char* labels : {":P", ""}) {
    SCOPED_TRACE(labels);
    const std::string l = labels;
    setup("CREATE (a" + l + " {k: 1}), (b" + l + " {k: 2}), (c" + l + " {k: 3}), (a)-[:L {w: 'x'}]->(b), " +
          "(a)-[:L]->(c), (b)-[:L {w: 2.5}]->(a), (c)-[:L]->(c), (b)-[:M]->(c)");
    for (const std::string& tail : tails) {
      EXPECT_TRUE(batched(rows + tail)) << tail;
      both(rows + tail);
    }
    setup("MATCH (n) DETACH DELETE n");
  }
}

// Many rows in a graph whose node ids run high (the batch then looks each
// named end up from a copy of the rows in the order of its key): keys of
// every kind (texts, 1 and 1.0, a list, a key two nodes share), a null, a
// missing field and a key no node has, named out of key order and repeated;
// several relationships between one pair, some with the value already set,
// ends of several labels. Each relationship takes its highest row's value,
// as on the staged road, from a list parameter and from bound cells alike.
TEST_F(EdgeSetRoads, ManyRowsLookedUpInKeyOrder) {
  for (const Store* s : {&staged_, &fast_})
    ASSERT_EQ(s->raw_exec("INSERT INTO sqlite_sequence(name, seq) VALUES ('node', 60000)"), "");
  setup("CREATE (a:P {k: 'b'}), (b:P {k: 'a'}), (c:P:Q {k: 1}), (d {k: 2.0}), (e:P {k: 'a'}), (f:P {k: [1, 2]}), "
        "(a)-[:L]->(b), (a)-[:L {w: -1}]->(b), (a)-[:L]->(c), (b)-[:L]->(a), (c)-[:L]->(d), (d)-[:L]->(e), "
        "(e)-[:L]->(f), (f)-[:L]->(f), (f)-[:L {w: 'x'}]->(a), (c)-[:M]->(b)");
  const json keys = json::parse(R"(["b", 2, "a", null, 1.0, "zz", [1, 2], "a", 1, "b"])");
  json rows = json::array();
  for (int i = 0; i < 5000; ++i) {
    json row = {{"s", keys[(i * 3) % 10]}, {"d", keys[(i * 7) % 10]}, {"w", i}};
    if (i % 11 == 5) row.erase("d");
    rows.push_back(row);
  }
  const std::string tails[] = {
      "MATCH (a:P {k: r.s})-[e:L]->(b {k: r.d}) SET e.w = r.w",
      "MATCH (a {k: r.s})<-[e:L]-(b:P {k: r.d}) SET e.w = r.w, e.c = 'c'",
      "MATCH (a {k: r.s})-[e:L]->(b {k: r.d}) SET e.w = coalesce(e.w, r.w)",
      "MATCH (a {k: r.s})-[e:M]->(b {k: r.d}) SET e.m = 1",
      "MATCH (a:P {k: r.s})-[e:L]->(b) SET e.o = r.w",
      "MATCH (b)-[e:L]->(a {k: r.d}) SET e.i = r.w",
  };
  bind_both("rows", rows);
  for (const std::string& tail : tails) {
    both("UNWIND $rows AS r " + tail, "", &rows);
    const std::string bound = "UNWIND BIND('rows') AS r " + tail;
    EXPECT_TRUE(batched(bound)) << bound;
    both(bound);
  }
}

}  // namespace
}  // namespace capi_test
