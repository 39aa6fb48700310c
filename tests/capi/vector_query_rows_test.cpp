// The rows of an index query that returns its entities: a node or a
// relationship comes back as the same text every read of it writes,
// whatever its property values hold (escapes, exact numbers, lists,
// temporal values) and its labels.
#include <gtest/gtest.h>

#include <string>

#include "vector_fixture.h"

namespace capi_test {
namespace vector_query_rows_test {
namespace {

// The rows with each entity cell the very text the engine wrote, byte for
// byte: what the row cursor hands a host.
nlohmann::json raw_rows(DalqDatabase* db, const std::string& q, DalqQueryParams* params = nullptr) {
  const std::string text = json_rows(db, q, CellJson::AsText, params);
  if (text.rfind("error: ", 0) == 0) return text;
  return nlohmann::json::parse(text);
}

// Both index procedures, vector and full-text, return the entity as a MATCH
// of it reads, over the same graph.
TEST_F(VectorDbTest, ReturnedNodeIsTheTextEveryReadWrites) {
  write(R"(CREATE (a:Doc:`We"ird` {e: [0.6, 0.8], name: 'a"b\\c\nd\t)"
        "\xC3\xA9"
        R"(', f: 0.1, neg: -0.0, i: 9007199254740993, l: ['x', 1.5, true], d: date('2020-01-02'), `k"ey`: 1,)"
        R"( c: 'x\u001fy', big: 1e20,)"
        R"( t: 'apple pie'})-[:R {w: 'x\ty', s: 0.5}]->(:Doc {e: [1.0, 0.0], t: 'pear'}))");
  write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 2}}");
  write("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.t]");
  write("CREATE FULLTEXT INDEX rels FOR ()-[r:R]-() ON EACH [r.w]");
  // The embedded text pins the values; the raw texts below are compared
  // byte for byte with what a MATCH writes.
  const std::string node =
      R"({"elementId":"1","identity":1,"labels":["Doc","We\"ird"],"properties":{"big":1e20,"c":"x\u001fy",)"
      R"("d":"2020-01-02","e":[0.6,0.8],"f":0.1,"i":9007199254740993,"k\"ey":1,"l":["x",1.5,true],)"
      R"("name":"a\"b\\c\nd\t)"
      "\xC3\xA9"
      R"(","neg":-0.0,"t":"apple pie"}})";
  EXPECT_EQ(json_rows(db_, "MATCH (a:Doc {f: 0.1}) RETURN a", CellJson::Embedded), "[[" + node + "]]");
  EXPECT_EQ(json_rows(db_, "MATCH ()-[r:R]->() RETURN r, properties(r) AS p", CellJson::Embedded),
            R"([[{"elementId":"1","end":2,"identity":1,"properties":{"s":0.5,"w":"x\ty"},"start":1,"type":"R"},)"
            R"({"s":0.5,"w":"x\ty"}]])");
  const nlohmann::json a = raw_rows(db_, "MATCH (a:Doc {f: 0.1}) RETURN a").at(0).at(0);
  const nlohmann::json b = raw_rows(db_, "MATCH (b:Doc {t: 'pear'}) RETURN b").at(0).at(0);
  const nlohmann::json r = raw_rows(db_, "MATCH ()-[r:R]->() RETURN r").at(0).at(0);
  ASSERT_TRUE(a.is_string() && b.is_string() && r.is_string()) << a << b << r;
  const nlohmann::json path = "[" + a.get<std::string>() + "," + r.get<std::string>() + "," + b.get<std::string>() + "]";

  JsonParams q;
  q.set("q", nlohmann::json::array({0.6, 0.8}));
  q.set("t", "apple");
  struct Case {
    const char* statement;
    nlohmann::json want;
  };
  using J = nlohmann::json;
  const std::vector<Case> cases = {
      // k = 1 of two: scored exactly; k = 2 over the pair, the approximate search.
      {"CALL db.index.vector.queryNodes('v', 1, $q) YIELD node, score RETURN node, score", J::array({J::array({a, 1.0})})},
      {"CALL db.index.vector.queryNodes('v', 2, $q) YIELD node RETURN node LIMIT 1", J::array({J::array({a})})},
      {"CALL db.index.vector.queryNodes('v', 2, $q) YIELD node RETURN node SKIP 1", J::array({J::array({b})})},
      {"CALL db.index.vector.queryNodes('v', 1, $q) YIELD node, score RETURN score AS s, node AS n, node AS m LIMIT 1",
       J::array({J::array({1.0, a, a})})},
      {"CALL db.index.fulltext.queryNodes('docs', $t) YIELD node RETURN node", J::array({J::array({a})})},
      {"CALL db.index.fulltext.queryNodes('docs', 'apple') YIELD node, score RETURN node AS n SKIP 0 LIMIT 1", J::array({J::array({a})})},
      {"CALL db.index.fulltext.queryNodes('docs', 'pear') YIELD node, score RETURN node LIMIT 5", J::array({J::array({b})})},
      {"CALL db.index.fulltext.queryRelationships('rels', 'y') YIELD relationship RETURN relationship", J::array({J::array({r})})},
      // A native walk renders its entities as the procedures do.
      {"MATCH p = (:Doc {f: 0.1})-[*1..1]->() RETURN p", J::array({J::array({path})})},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_rows(db_, c.statement, q.get()), c.want) << c.statement;
}

}  // namespace
}  // namespace vector_query_rows_test
}  // namespace capi_test
