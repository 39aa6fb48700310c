// Relationship CREATE from many rows into a graph whose node ids run high:
// the batch inserts the relationships in the order of their start nodes,
// each with the id its row's place gives it. Run on two stores side by side
// (bulk_fixture.h), both roads must leave the same graph, ids included, and
// the same statistics, and a later CREATE takes the next id.
#include <string>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class EdgeCreateOrder : public BothRoads {};

// Rows out of start-node order, repeated pairs, a key two nodes share, a key
// no node has, a null and a missing end; relationships made and deleted
// before, so that the table's id sequence runs past its highest id.
TEST_F(EdgeCreateOrder, ManyRowsKeepTheIdsOfTheirPlaces) {
  for (const Store* s : {&staged_, &fast_})
    ASSERT_EQ(s->raw_exec("INSERT INTO sqlite_sequence(name, seq) VALUES ('node', 60000)"), "");
  setup("UNWIND range(1, 40) AS i CREATE (:P {k: i})");
  setup("CREATE (:Q {k: 7}), (:P {k: 'a'})");
  setup("MATCH (a:P {k: 1}), (b:P {k: 2}) CREATE (a)-[:R]->(b), (b)-[:R]->(a), (a)-[:S]->(a)");
  setup("MATCH (a:P {k: 1})-[e:S]->() DELETE e");
  json rows = json::array();
  for (int i = 0; i < 5000; ++i) {
    json row = {{"s", 40 - (i * 7) % 40}, {"d", 1 + (i * 13) % 41}};
    if (i % 97 == 3) row["d"] = "a";
    if (i % 89 == 5) row["s"] = 7;
    if (i % 83 == 7) row["d"] = nullptr;
    if (i % 79 == 9) row.erase("s");
    rows.push_back(row);
  }
  bind_both("rows", rows);
  const std::string texts[] = {
      "UNWIND $rows AS r MATCH (a {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:R]->(b)",
      "UNWIND BIND('rows') AS r MATCH (a:P {k: r.s}), (b {k: r.d}) CREATE (a)<-[:T]-(b)",
      "UNWIND $rows AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:U {n: r.d}]->(b)",
  };
  {
    ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
    const std::string plan = compact_explain(fast_.db(), texts[1]);
    EXPECT_NE(plan.find("__dalq_bulk_edge_create_base"), std::string::npos) << plan;
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    both(text, "", &rows);
    both("MATCH (a:P {k: 1}), (b:P {k: 3}) CREATE (a)-[:V]->(b)");
  }
}

}  // namespace
}  // namespace capi_test
