// An aggregate over the rows of a WITH that aggregates per node (MATCH
// (p)-[:T]->() WITH p, count(*) AS d RETURN p.k, avg(d)): grouped by the
// node, then by a property of it read by its id, which may be absent; nodes
// without the relationship are in no group; a WHERE on the first aggregate
// between; count, sum, avg, min, max and collect, DISTINCT, ORDER BY and
// SKIP/LIMIT after. The rows are worked out by hand from the graph below and
// must come out of both roads: one SELECT (the WITH's rows nested in it,
// which EXPLAIN shows) and the staged pipeline (DALQ_READ_FAST_PATH=0).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace aggregates_of_aggregates_test {
namespace {

using nlohmann::json;

// DEPENDS out of each Pkg: a 4 (b twice, c, lib), b 1, c 2, d 4, g 2; h and
// l none (h has one in, l only a SUGGESTS in); lib is no Pkg. Sections: a,
// b and l 'x', c and h 'y', d and g none. Into each node from a Pkg: b 4,
// a 3, c 3, lib 2, h 1. One a->b has w 1, d->lib w 2.
class AggregatesOfAggregates : public SmallGraphDb {
 protected:
  AggregatesOfAggregates()
      : SmallGraphDb(
            "CREATE (a:Pkg {name: 'a', section: 'x', size: 1}), (b:Pkg {name: 'b', section: 'x', size: 2.5}), "
            "(c:Pkg {name: 'c', section: 'y'}), (d:Pkg {name: 'd'}), (g:Pkg {name: 'g'}), "
            "(h:Pkg {name: 'h', section: 'y'}), (l:Pkg {name: 'l', section: 'x'}), (lib:Lib {name: 'lib'}), "
            "(a)-[:DEPENDS {w: 1}]->(b), (a)-[:DEPENDS]->(b), (a)-[:DEPENDS]->(c), (a)-[:DEPENDS]->(lib), "
            "(b)-[:DEPENDS]->(c), (c)-[:DEPENDS]->(a), (c)-[:DEPENDS]->(b), "
            "(d)-[:DEPENDS]->(a), (d)-[:DEPENDS]->(b), (d)-[:DEPENDS]->(c), (d)-[:DEPENDS {w: 2}]->(lib), "
            "(g)-[:DEPENDS]->(a), (g)-[:DEPENDS]->(h), (b)-[:SUGGESTS]->(l), (lib)-[:DEPENDS]->(a)") {}

  // The rows as JSON text, each list in a cell sorted (a collected list has
  // no order), all rows sorted when their order is open: an integer and a
  // float of one value differ here.
  static std::string normal(json rows, bool open) {
    if (!rows.is_array()) return rows.dump();
    for (json& row : rows)
      for (json& cell : row)
        if (cell.is_array()) std::sort(cell.begin(), cell.end());
    if (open) std::sort(rows.begin(), rows.end());
    return rows.dump();
  }

  // Every case gives its rows on both roads; the default one reads the
  // WITH's rows inside one SELECT.
  void expect_cases(const CaseTable& cases) {
    for (const TableCase& c : cases) {
      SCOPED_TRACE(c.text);
      const std::string want = normal(c.expected, c.sorted);
      EXPECT_EQ(normal(rows(c.text), c.sorted), want);
      const std::string plan = compact_explain(db_, c.text);
      EXPECT_NE(plan.find("__dalq_with_0"), std::string::npos) << plan;
      ScopedEnv staged("DALQ_READ_FAST_PATH", "0");
      EXPECT_EQ(normal(rows(c.text), c.sorted), want) << "staged";
      EXPECT_EQ(compact_explain(db_, c.text).find("__dalq_with_0"), std::string::npos);
    }
  }
};

constexpr const char* kDegrees = "MATCH (p:Pkg)-[:DEPENDS]->() WITH p, count(*) AS d ";

std::string degrees(const char* rest) { return std::string(kDegrees) + rest; }

TEST_F(AggregatesOfAggregates, GroupedByAPropertyOfTheGroupedNode) {
  const CaseTable cases = {
      {degrees("RETURN p.section AS s, count(p) AS n, avg(d) AS a, sum(d) AS t, min(d) AS lo, max(d) AS hi"),
       R"([["x",2,2.5,5,1,4],["y",1,2.0,2,2,2],[null,2,3.0,6,2,4]])", true},
      {degrees("RETURN p.section, count(p), avg(d)"), R"([["x",2,2.5],["y",1,2.0],[null,2,3.0]])", true},
      {degrees("RETURN p.section AS s, collect(d) AS ds, collect(p.name) AS names"),
       R"([["x",[1,4],["a","b"]],["y",[2],["c"]],[null,[2,4],["d","g"]]])", true},
      // The grouping key a property absent on some nodes, numbers of both
      // kinds; aggregates of properties read by the node's id.
      {degrees("RETURN p.size AS z, count(*) AS n"), "[[1,1],[2.5,1],[null,3]]", true},
      {degrees("RETURN sum(p.size) AS z, avg(p.size) AS y, max(p.name) AS m, count(p.section) AS k"),
       R"([[3.5,1.75,"g",3]])"},
      // Grouped by the far node, then over every group.
      {"MATCH (p:Pkg)-[:DEPENDS]->(q) WITH q, count(p) AS n RETURN max(n) AS hi, min(n) AS lo, count(*) AS k, "
       "sum(n) AS t",
       "[[4,1,5,13]]"},
      // Grouped by two nodes, then by a property of each (the pairs: a->b
      // twice, every other once).
      {"MATCH (p:Pkg)-[:DEPENDS]->(q) WITH p, q, count(*) AS n RETURN p.section AS s, q.section AS t, "
       "count(*) AS k, sum(n) AS m",
       R"([["x","x",1,2],["x","y",2,2],["x",null,1,1],["y","x",2,2],[null,"x",3,3],[null,"y",2,2],)"
       R"([null,null,1,1]])",
       true},
      {"MATCH (p:Pkg)-[:DEPENDS]->(q) WITH p, q, count(*) AS n WHERE n > 1 RETURN p.name AS a, q.name AS b, n",
       R"([["a","b",2]])"},
      // Grouped by the relationship, then by its property.
      {"MATCH (p:Pkg)-[r:DEPENDS]->() WITH r, count(*) AS k RETURN r.w AS w, sum(k) AS t, count(r.w) AS c",
       "[[1,1,1],[2,1,1],[null,11,0]]", true},
      // Grouped by a value first.
      {"MATCH (p:Pkg)-[:DEPENDS]->() WITH p.section AS s, count(*) AS d RETURN max(d) AS hi, collect(s) AS ss",
       R"([[6,["x","y"]]])"},
  };
  expect_cases(cases);
}

TEST_F(AggregatesOfAggregates, AWhereOnTheFirstAggregate) {
  const CaseTable cases = {
      {degrees("WHERE d > 1 RETURN p.section AS s, count(*) AS n, avg(d) AS a"),
       R"([["x",1,4.0],["y",1,2.0],[null,2,3.0]])", true},
      {degrees("WHERE d >= 2 AND d < 4 RETURN collect(p.name) AS names"), R"([[["c","g"]]])"},
      // The grouped node itself, collected (b, the second node made).
      {degrees("WHERE d = 1 RETURN collect(p) AS ps"),
       R"([[[{"elementId":"2","identity":2,"labels":["Pkg"],"properties":{"name":"b","section":"x","size":2.5}}]]])"},
      // No rows left: one row of the aggregates of nothing.
      {degrees("WHERE d > 9 RETURN count(p) AS n, sum(d) AS t, avg(d) AS a, min(d) AS lo, max(d) AS hi, "
               "collect(d) AS c"),
       "[[0,0,null,null,null,[]]]"},
      {"MATCH (p:Pkg)-[:SUGGESTS]->(q:Pkg) WITH p, count(*) AS d RETURN count(p) AS n, sum(d) AS t, "
       "collect(p.name) AS names",
       R"([[1,1,["b"]]])"},
  };
  expect_cases(cases);
}

TEST_F(AggregatesOfAggregates, OrderedPagedAndDistinct) {
  const CaseTable cases = {
      {degrees("RETURN p.section AS s, sum(d) AS t ORDER BY t DESC LIMIT 2"), R"([[null,6],["x",5]])"},
      {degrees("RETURN p.section AS s, count(*) AS n ORDER BY s SKIP 1"), R"([["y",1],[null,2]])"},
      {degrees("RETURN p.name AS name, d ORDER BY d DESC, name LIMIT 3"), R"([["a",4],["d",4],["c",2]])"},
      {"MATCH (p:Pkg)-[:DEPENDS]->(q) WITH q, count(p) AS n RETURN q.name AS name, n ORDER BY n DESC, name LIMIT 2",
       R"([["b",4],["a",3]])"},
      // The WITH's own top rows, then aggregated.
      {degrees("ORDER BY d DESC LIMIT 3 RETURN sum(d) AS t, count(*) AS n, min(d) AS lo"), "[[10,3,2]]"},
      {degrees("RETURN DISTINCT d ORDER BY d"), "[[1],[2],[4]]"},
      {degrees("RETURN DISTINCT p.section AS s, count(*) AS n"), R"([["x",2],["y",1],[null,2]])", true},
      {degrees("RETURN count(DISTINCT d) AS k, sum(DISTINCT d) AS t, avg(DISTINCT d) AS a, min(DISTINCT d) AS lo, "
               "collect(DISTINCT d) AS c"),
       "[[3,7,2.3333333333333335,1,[1,2,4]]]"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace aggregates_of_aggregates_test
}  // namespace capi_test
