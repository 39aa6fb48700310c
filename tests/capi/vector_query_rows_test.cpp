// The rows of a vector query that returns its entities: a node comes back
// as the same text every read of it writes, whatever its property values
// hold (escapes, exact numbers, lists, temporal values) and its labels.
#include <gtest/gtest.h>

#include <string>

#include "vector_fixture.h"

namespace capi_test {
namespace {

TEST_F(VectorDbTest, ReturnedNodeIsTheTextEveryReadWrites) {
  write(R"(CREATE (a:Doc:`We"ird` {e: [0.6, 0.8], name: 'a"b\\c\nd\t)"
        "\xC3\xA9"
        R"(', f: 0.1, neg: -0.0, i: 9007199254740993, l: ['x', 1.5, true], d: date('2020-01-02'), `k"ey`: 1}))"
        R"(-[:R {w: 'x\ty', s: 0.5}]->(:Doc {e: [1.0, 0.0]}))");
  write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 2}}");
  const std::string node =
      R"({"elementId":"1","identity":1,"labels":["Doc","We\"ird"],"properties":{"d":"2020-01-02","e":[0.6,0.8],)"
      R"("f":0.1,"i":9007199254740993,"k\"ey":1,"l":["x",1.5,true],"name":"a\"b\\c\nd\t)"
      "\xC3\xA9"
      R"(","neg":-0.0}})";
  JsonParams q;
  q.set("q", nlohmann::json::array({0.6, 0.8}));
  // k = 1 of two: scored exactly; k = 2 over the pair, the approximate search.
  EXPECT_EQ(json_rows(db_, "CALL db.index.vector.queryNodes('v', 1, $q) YIELD node, score RETURN node, score", CellJson::Embedded,
                      q.get()),
            "[[" + node + ",1.0]]");
  EXPECT_EQ(json_rows(db_, "CALL db.index.vector.queryNodes('v', 2, $q) YIELD node RETURN node LIMIT 1", CellJson::Embedded,
                      q.get()),
            "[[" + node + "]]");
  EXPECT_EQ(json_rows(db_, "MATCH (a:Doc {f: 0.1}) RETURN a", CellJson::Embedded), "[[" + node + "]]");
  EXPECT_EQ(json_rows(db_, "MATCH ()-[r:R]->() RETURN r, properties(r) AS p", CellJson::Embedded),
            R"([[{"elementId":"1","end":2,"identity":1,"properties":{"s":0.5,"w":"x\ty"},"start":1,"type":"R"},)"
            R"({"s":0.5,"w":"x\ty"}]])");
}

}  // namespace
}  // namespace capi_test
