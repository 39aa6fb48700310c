// Lists collected only to be measured (WITH ..., collect(x) AS v RETURN
// size(v)) are counted instead of built, and nodes grouped at a
// relationship's end are grouped on the relationship's column: the rows
// worked out by hand on the read fast paths and on the general road
// (DALQ_READ_FAST_PATH=0). The graph's files hold a text twice, 1 and 1.0
// (one value to DISTINCT) and no path at all; a commit touches only a file
// without a path, one touches nothing, and a node of another label and a
// relationship of another type touch files too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi/admin_fixture.h"
#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace measured_lists_test {
namespace {

constexpr const char* kGraph =
    "CREATE (c1:C {id: 1})-[:T]->(f1:F {p: 'a'}), (c1)-[:T]->(f2:F {p: 'b'}), (c1)-[:T]->(f3:F), "
    "(c2:C {id: 2})-[:T]->(f1), (c2)-[:T]->(f4:F {p: 'a'}), (c2)-[:T]->(f5:F {p: 1}), (c2)-[:T]->(f6:F {p: 1.0}), "
    "(c3:C {id: 3})-[:T]->(f3), (:C {id: 4}), (c1)-[:U]->(f4), (:X {id: 5})-[:T]->(f1)";

struct Case {
  const char* text;
  const char* rows;
  bool counted;  // the fast road builds no list
};

const Case kCases[] = {
    // c1 collects 'a', 'b' (its third file has no path), c2 'a', 'a', 1, 1.0,
    // c3 nothing.
    {"MATCH (c:C)-[:T]->(f:F) WITH c, collect(f.p) AS ps RETURN c.id AS id, size(ps) AS n ORDER BY id",
     "[[1,2],[2,4],[3,0]]", true},
    {"MATCH (c:C)-[:T]->(f:F) WITH c, collect(DISTINCT f.p) AS ps RETURN c.id AS id, size(ps) AS n "
     "ORDER BY n DESC, id",
     "[[1,2],[2,2],[3,0]]", true},
    {"MATCH (c:C)-[:T]->(f:F) WITH c, collect(f.p) AS ps RETURN size(ps) AS n, count(*) AS k ORDER BY n",
     "[[0,1],[2,1],[4,1]]", true},
    // Unaliased: the column keeps its name, and ORDER BY finds it.
    {"MATCH (c:C)-[:T]->(f:F) WITH c, collect(f.p) AS ps RETURN c.id, size(ps) ORDER BY size(ps) DESC LIMIT 2",
     "[[2,4],[1,2]]", true},
    // Read otherwise too: the list is built.
    {"MATCH (c:C)-[:T]->(f:F) WITH c, collect(f.p) AS ps RETURN c.id AS id, size(ps) AS n, 'b' IN ps AS b "
     "ORDER BY id",
     "[[1,2,true],[2,4,false],[3,0,false]]", false},
    // A comprehension's own ps is not the collected one.
    {"MATCH (c:C)-[:T]->(f:F) WITH c, collect(f.p) AS ps RETURN c.id AS id, [ps IN [[7, 8, 9]] | size(ps)] AS z, "
     "size(ps) AS n ORDER BY id",
     "[[1,[3],2],[2,[3],4],[3,[3],0]]", false},
    // Grouped at either end of the relationship, written either way.
    {"MATCH (c:C)-[:T]->(f:F) WITH f, count(c) AS n RETURN n, count(*) AS k ORDER BY n", "[[1,4],[2,2]]", true},
    {"MATCH (f:F)<-[:T]-(c:C) WITH c, count(f) AS n RETURN c.id AS id, n ORDER BY id", "[[1,3],[2,4],[3,1]]", true},
    {"MATCH (f:F)<-[:T]-(c:C) WITH c, count(f.p) AS n RETURN c.id AS id, n ORDER BY id", "[[1,2],[2,4],[3,0]]",
     true},
};

class MeasuredLists : public MemoryDb {};

TEST_F(MeasuredLists, CountedAsWorkedOutByHandOnBothRoads) {
  write(kGraph);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    for (const char* road : {static_cast<const char*>(nullptr), "0"}) {
      ScopedEnv env("DALQ_READ_FAST_PATH", road);
      std::string error;
      const auto tables = all_tables(db_, nullptr, c.text, &error);
      ASSERT_EQ(tables.size(), 1u) << error;
      EXPECT_EQ(tables[0].rows, nlohmann::json::parse(c.rows)) << (road ? "general" : "fast");
      if (std::string(c.text).find("RETURN c.id, size(ps)") != std::string::npos) {
        EXPECT_EQ(tables[0].columns, (std::vector<std::string>{"c.id", "size(ps)"}));
      }
      if (road == nullptr) {
        const std::string plan = compact_explain(db_, c.text);
        EXPECT_EQ(plan.find("dalq_cypher_collect") == std::string::npos, c.counted) << plan;
      }
    }
  }
}

}  // namespace
}  // namespace measured_lists_test
}  // namespace capi_test
