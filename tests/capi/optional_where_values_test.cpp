// OPTIONAL MATCH with a WHERE, on driving rows where no match passes it:
// every variable of the optional part is null in that row, and an expression
// over them is evaluated over those nulls (coalesce(b.name, 1) is 1, b IS NULL
// is true), never made null as a whole. Checked for WHEREs that are always
// false (constants, and false beside a test of the optional variables), for
// one-, two- and three-node optional patterns, on every road the statement
// takes: the RETURN, a WITH before it, aggregates, DISTINCT, paging, an
// OPTIONAL MATCH alone, rows from UNWIND, and a block that writes.
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace optional_where_values_test {
namespace {

using nlohmann::json;

// a(30) -K{since: 2000}-> b(40), a -K-> b again, b -K{since: 2010}-> c (no
// age), c -K-> c, and d alone.
constexpr const char* kGraph =
    "CREATE (a:P {name: 'a', age: 30}), (b:P {name: 'b', age: 40}), (c:P {name: 'c'}), (d:P {name: 'd'}), "
    "(a)-[:K {since: 2000}]->(b), (a)-[:K]->(b), (b)-[:K {since: 2010}]->(c), (c)-[:K]->(c)";

// WHEREs no match passes, whatever the optional variables hold.
const std::vector<std::string> kNeverTrue = {
    "false",
    "1 = 2",
    "'O' IS NULL",
    "NULL IS NOT NULL",
    "'x' = 'y'",
    "NOT true",
    "false AND b.name = 'b'",
    "b.name = 'b' AND 1 = 2",
    "b.name = 'b' AND NULL IS NOT NULL",
    "(b.age > 0 OR b.age IS NULL) AND 'x' = 'y'",
    "b.name IN []",
};

class OptionalWhereValues : public SmallGraphDb {
 protected:
  OptionalWhereValues() : SmallGraphDb(kGraph) {}

  // Every case of `shapes` with each WHERE of kNeverTrue in place of "{W}".
  CaseTable never_true(const std::vector<std::pair<std::string, json>>& shapes) {
    CaseTable out;
    for (const auto& w : kNeverTrue)
      for (const auto& [text, rows] : shapes) {
        std::string t = text;
        t.replace(t.find("{W}"), 3, w);
        out.emplace_back(t, rows);
      }
    return out;
  }
  void check(const CaseTable& cases) {
    expect_table(cases, [&](const std::string& q) { return rows(q); });
  }
};

// Four driving rows, each without a match that passes: one row each, over nulls.
TEST_F(OptionalWhereValues, ExpressionsOverUnmatchedVariables) {
  const json each = json::parse(R"([
      ["a",1,true,34,true,true,"Z~",-2024],["b",1,true,34,true,true,"Z~",-2024],
      ["c",1,true,34,true,true,"Z~",-2024],["d",1,true,34,true,true,"Z~",-2024]])");
  const std::string values =
      "coalesce(b.name, 1), b IS NULL, coalesce(b.age, 34), b.age IS NULL, (b.age > 1) OR true, "
      "'Z' + coalesce(b.name, '~'), -(coalesce(r.since, 2024))";
  check(never_true({
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b:P) WHERE {W} RETURN a.name, " + values + " ORDER BY a.name", each},
      // Two relationships, three nodes: the far ones and both relationships.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(m)-[s:K]->(b) WHERE {W} RETURN a.name, " + values +
           " ORDER BY a.name",
       each},
      {"MATCH (a:P) OPTIONAL MATCH (b)<-[s:K]-(m)<-[r:K]-(a) WHERE {W} RETURN a.name, " + values + " ORDER BY a.name",
       each},
      // Three relationships, undirected.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]-(m)-[:K]-(n)-[s:K]-(b) WHERE {W} RETURN a.name, coalesce(m.name, 0), "
       "n IS NULL, coalesce(s.since, r.since, 7) ORDER BY a.name",
       R"([["a",0,true,7],["b",0,true,7],["c",0,true,7],["d",0,true,7]])"_json},
      // Graph values alone (a road of its own), and ids.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} RETURN a.name, b, b.name, r, type(r), id(b) "
       "ORDER BY a.name",
       R"([["a",null,null,null,null,null],["b",null,null,null,null,null],["c",null,null,null,null,null],
           ["d",null,null,null,null,null]])"_json},
  }));
}

TEST_F(OptionalWhereValues, EveryRoadOfTheProjection) {
  check(never_true({
      // A WITH between the OPTIONAL MATCH and the RETURN.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} WITH a, b RETURN a.name, coalesce(b.name, 1), "
       "b IS NULL ORDER BY a.name",
       R"([["a",1,true],["b",1,true],["c",1,true],["d",1,true]])"_json},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} WITH a, coalesce(b.name, 1) AS x, r IS NULL AS n "
       "RETURN a.name, x, n ORDER BY a.name",
       R"([["a",1,true],["b",1,true],["c",1,true],["d",1,true]])"_json},
      // Aggregates see one row of nulls per driving row.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} RETURN a.name, count(b), count(*), "
       "collect(coalesce(b.name, 'x')) ORDER BY a.name",
       R"([["a",0,1,["x"]],["b",0,1,["x"]],["c",0,1,["x"]],["d",0,1,["x"]]])"_json},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} RETURN coalesce(b.name, 'none') AS k, count(*)",
       R"([["none",4]])"_json},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} RETURN DISTINCT coalesce(b.name, 1), b IS NULL",
       R"([[1,true]])"_json},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} RETURN a.name, coalesce(b.age, 9) AS v "
       "ORDER BY a.name DESC SKIP 1 LIMIT 2",
       R"([["c",9],["b",9]])"_json},
      // The OPTIONAL MATCH alone: one row of nulls.
      {"OPTIONAL MATCH (b:P)-[r:K]->(m) WHERE {W} RETURN coalesce(b.name, 'none'), b IS NULL, r IS NULL",
       R"([["none",true,true]])"_json},
      // Rows from UNWIND drive it; the WHERE may read them.
      {"UNWIND [1, 2] AS x MATCH (a:P {name: 'a'}) OPTIONAL MATCH (a)-[r:K]->(b) WHERE {W} "
       "RETURN x, coalesce(b.name, x * 10)",
       R"([[1,10],[2,20]])"_json},
      // A second OPTIONAL MATCH from a variable the first left null.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) WHERE {W} OPTIONAL MATCH (b)-[:K]->(c) "
       "RETURN a.name, coalesce(c.name, 1), c IS NULL ORDER BY a.name",
       R"([["a",1,true],["b",1,true],["c",1,true],["d",1,true]])"_json},
  }));
  // A WHERE the row's own value makes false.
  check({
      {"UNWIND [1, 2] AS x MATCH (a:P {name: 'a'}) OPTIONAL MATCH (a)-[r:K]->(b) WHERE x = 3 "
       "RETURN x, coalesce(b.name, 1), b IS NULL",
       R"([[1,1,true],[2,1,true]])"},
  });
}

// A WHERE some matches pass: the rows that pass, else one row over nulls.
// Parallel relationships give a row each; a self-loop matches once.
TEST_F(OptionalWhereValues, SomeMatchesPass) {
  check({
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE b.age > 35 "
       "RETURN a.name, coalesce(b.name, 1), b IS NULL, coalesce(r.since, 2024) AS s ORDER BY a.name, s",
       R"([["a","b",false,2000],["a","b",false,2024],["b",1,true,2024],["c",1,true,2024],["d",1,true,2024]])"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE r.since IS NULL "
       "RETURN a.name, coalesce(b.name, 1), coalesce(r.since, -1) ORDER BY a.name",
       R"([["a","b",-1],["b",1,-1],["c","c",-1],["d",1,-1]])"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE a = b RETURN a.name, coalesce(b.name, 1) ORDER BY a.name",
       R"([["a",1],["b",1],["c","c"],["d",1]])"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(m)-[s:K]->(b) WHERE b.name = 'c' "
       "RETURN a.name, coalesce(m.name, '-'), b IS NULL, coalesce(s.since, 0) AS s ORDER BY a.name, s",
       R"([["a","b",false,2010],["a","b",false,2010],["b","c",false,0],["c","-",true,0],["d","-",true,0]])"},
      // A self-loop walked undirected is one match, and two relationships
      // of one pattern are never the same stored one.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]-(b)-[s:K]-(c) WHERE c.name = 'c' "
       "RETURN a.name, count(*), count(b) ORDER BY a.name",
       R"([["a",2,2],["b",1,1],["c",1,0],["d",1,0]])"},
  });
}

// A block that writes after the OPTIONAL MATCH reads the same values.
class OptionalWhereWrites : public MemoryDb {};

TEST_F(OptionalWhereWrites, WritesReadTheNulls) {
  write(kGraph);
  for (const auto& w : kNeverTrue) {
    SCOPED_TRACE(w);
    write("MATCH (a:P) REMOVE a.seen");
    write("MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE " + w +
          " SET a.seen = coalesce(b.name, 'none') + '/' + toString(coalesce(b.age, r.since, -1))");
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_exec_one(db_, "MATCH (a:P) RETURN a.name, a.seen ORDER BY a.name", &t, &err), DALQ_OK)
        << take_err(err);
    EXPECT_EQ(table_rows_json(t),
              json::parse(R"([["a","none/-1"],["b","none/-1"],["c","none/-1"],["d","none/-1"]])"));
  }
}

}  // namespace
}  // namespace optional_where_values_test
}  // namespace capi_test
