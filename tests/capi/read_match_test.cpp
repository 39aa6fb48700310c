// MATCH ... RETURN read end to end through the C interface on a file
// database whose graph was written with SQL.
#include "capi/read_match_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

// Queries whose row order is fixed (ORDER BY, or one row).
TEST_F(ReadMatchGraph, OrderedResults) {
  const CaseTable cases = {
      {"MATCH (n:Person) WHERE n.age > 30 RETURN n.name ORDER BY n.name LIMIT 10",
       json::parse(R"([["Bob"],["Carl"],["Dora"]])")},
      {"MATCH (n:Person) WHERE n.age > 30 RETURN n.name ORDER BY n.name LIMIT 2", json::parse(R"([["Bob"],["Carl"]])")},
      // SKIP without LIMIT.
      {"MATCH (n:Person) RETURN n.name ORDER BY n.name SKIP 3", json::parse(R"([["Dora"],["Eve"]])")},
      // Ordered by a column that is not returned.
      {"MATCH (n:Person) WHERE n.age IS NOT NULL RETURN n.name ORDER BY n.age DESC",
       json::parse(R"([["Carl"],["Bob"],["Dora"],["Ann"]])")},
      // Mixed value kinds sort in the query language's order: strings,
      // booleans, numbers, then null.
      {"MATCH (n:Person) RETURN n.score AS s ORDER BY s", json::parse(R"([["x"],[true],[1],[2.5],[null]])")},
      {"MATCH (n:Person) RETURN n.score AS s ORDER BY s DESC", json::parse(R"([[null],[2.5],[1],[true],["x"]])")},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN DISTINCT a.name AS a ORDER BY a",
       json::parse(R"([["Ann"],["Bob"],["Carl"]])")},
      // Grouping with aggregates.
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, count(*) AS c ORDER BY a",
       json::parse(R"([["Ann",1],["Bob",2],["Carl",1]])")},
      {"MATCH (n:Person) RETURN count(n) AS c, sum(n.age) AS s, min(n.age) AS lo, max(n.age) AS hi, avg(n.age) AS av",
       json::parse(R"([[5,131,25,40,32.75]])")},
      {"MATCH (n:Person) RETURN count(n.age) AS c, count(DISTINCT n.name) AS d", json::parse(R"([[4,5]])")},
      {"MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN c.name AS c, percentileCont(p.age, 0.5) AS m",
       json::parse(R"([["Acme",30.0]])")},
      {"MATCH (p:Person)-[:KNOWS]->(q) RETURN p.name AS p, min(q.age) AS m ORDER BY m DESC",
       json::parse(R"([["Ann",35],["Bob",31],["Carl",25]])")},
      {"MATCH (n:Person) RETURN count(*) + 1 AS c", json::parse(R"([[6]])")},
      // Undirected relationships match in both directions.
      {"MATCH (a:Person {name: 'Bob'})-[:KNOWS]-(b) RETURN b.name ORDER BY b.name",
       json::parse(R"([["Ann"],["Carl"],["Dora"]])")},
      // A filter over two variables.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > b.age RETURN a.name, b.name ORDER BY a.name",
       json::parse(R"([["Bob","Dora"],["Carl","Ann"]])")},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since >= 2015 RETURN b.name, r.since ORDER BY r.since",
       json::parse(R"([["Carl",2015],["Dora",2020]])")},
      {"MATCH (a)-[r]->(b) RETURN type(r) AS t, count(*) AS c ORDER BY t", json::parse(R"([["KNOWS",4],["WORKS_AT",2]])")},
      // Two predicates on one key both hold.
      {"MATCH (n:Person) WHERE n.name = 'Bob' AND n.name > 'C' RETURN n.name", json::parse("[]")},
      {"MATCH (n:Person) WHERE n.name = 'Bob' AND n.age < 36 RETURN n.name", json::parse(R"([["Bob"]])")},
      {"MATCH (n) WHERE n.name = 'Carl' OR n.name = 'Acme' RETURN n.name ORDER BY n.name",
       json::parse(R"([["Acme"],["Carl"]])")},
      {"MATCH (n:Person:Admin) RETURN n.name", json::parse(R"([["Carl"]])")},
      // One key read twice, under two names (one name twice is refused).
      {"MATCH (n:Admin) RETURN n.name, n.name AS again", json::parse(R"([["Carl","Carl"]])")},
      {"MATCH (n:Person {name: 'Ann'}) RETURN id(n) AS i, labels(n) AS l, n.name + '!' AS x",
       json::parse(R"([[1,["Person"],"Ann!"]])")},
      {"MATCH (a {name: 'Ann'})-[r]->(b) RETURN type(r) AS t, b.name ORDER BY t",
       json::parse(R"([["KNOWS","Bob"],["WORKS_AT","Acme"]])")},
      // Descending order puts null first.
      {"MATCH (n:Person) RETURN n.age AS a ORDER BY a DESC SKIP 1 LIMIT 2", json::parse(R"([[40],[35]])")},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN DISTINCT b.name AS n ORDER BY n DESC LIMIT 2",
       json::parse(R"([["Dora"],["Carl"]])")},
      {"MATCH (n) WHERE n:Company RETURN n.name", json::parse(R"([["Acme"]])")},
  };
  expect_table(cases, [&](const std::string& text) { return rows(text); });
}

// Queries whose row order is open: compared as sorted sets of rows.
TEST_F(ReadMatchGraph, UnorderedResults) {
  const CaseTable cases = {
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN DISTINCT a.name", json::parse(R"([["Ann"],["Bob"],["Carl"]])")},
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.name, b.name, c.name",
       json::parse(R"([["Ann","Bob","Carl"],["Ann","Bob","Dora"],["Bob","Carl","Ann"],["Carl","Ann","Bob"]])")},
      // The same relationship is never used twice in one pattern.
      {"MATCH (a)-[:KNOWS]-(b)-[:KNOWS]-(a) RETURN a.name", json::parse("[]")},
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) RETURN a.name",
       json::parse(R"([["Ann"],["Bob"],["Carl"]])")},
      // Uniqueness spans every pattern of one MATCH, connected or not; the
      // relationships of two MATCH clauses may coincide.
      {"MATCH (a {name: 'Ann'})-[:KNOWS]->(b), (c)-[:KNOWS]->(d {name: 'Bob'}) RETURN b.name, c.name",
       json::parse("[]")},
      {"MATCH (a {name: 'Ann'})-[:KNOWS]->(b) MATCH (c)-[:KNOWS]->(d {name: 'Bob'}) RETURN b.name, c.name",
       json::parse(R"([["Bob","Ann"]])")},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, collect(b.name) AS names",
       json::parse(R"([["Ann",["Bob"]],["Bob",["Carl","Dora"]],["Carl",["Ann"]]])")},
      {"MATCH (n:Person) WHERE n.age IN [25, 40] RETURN n.name", json::parse(R"([["Ann"],["Carl"]])")},
      {"MATCH (n:Person) WHERE n.name STARTS WITH 'D' OR n.age < 30 RETURN n.name",
       json::parse(R"([["Ann"],["Dora"]])")},
      {"MATCH (n:Person) WHERE NOT n.age > 30 RETURN n.name", json::parse(R"([["Ann"]])")},
  };
  // collect() leaves the order of its list open too.
  expect_table(cases, [&](const std::string& text) {
    json got = rows(text);
    for (auto& row : got)
      for (auto& cell : row)
        if (cell.is_array()) std::sort(cell.begin(), cell.end());
    return got;
  }, RowOrder::Open);
}

// SKIP and LIMIT over a plain node scan: the node rows must cover both.
TEST_F(ReadMatchGraph, PagingWithoutOrderKeepsEveryRow) {
  const std::vector<std::pair<const char*, size_t>> cases = {
      {"MATCH (n:Person) RETURN n.name SKIP 1 LIMIT 2", 2},
      {"MATCH (n:Person) RETURN n.name SKIP 4 LIMIT 2", 1},
      {"MATCH (n:Person) RETURN n SKIP 3 LIMIT 5", 2},
      {"MATCH (n:Person) RETURN n.name LIMIT 0", 0},
      {"MATCH (n:Person) RETURN n.name SKIP 2", 3},
      {"MATCH (n:Person) RETURN DISTINCT n.age LIMIT 10", 5},
  };
  for (const auto& [q, n] : cases) EXPECT_EQ(rows(q).size(), n) << q;
  // Distinct values come before the limit, not after.
  EXPECT_EQ(rows("MATCH (a)-[:KNOWS]->(b) RETURN DISTINCT a.name LIMIT 3").size(), 3u);
}

// Names the database has never stored give no rows, not errors.
TEST_F(ReadMatchGraph, UnknownNamesGiveNoRows) {
  for (const char* q : {"MATCH (n:Nobody) RETURN n", "MATCH (n:Person:Nobody) RETURN n.name",
                        "MATCH ()-[r:NEVER]->() RETURN r", "MATCH (a)-[:NEVER|ALSO_NEVER]-(b) RETURN a.name",
                        "MATCH (n:Person) WHERE n.nokey = 1 RETURN n.name",
                        "MATCH (n) WHERE n:Nobody RETURN n.name"})
    EXPECT_EQ(rows(q), json::array()) << q;
  EXPECT_EQ(rows("MATCH (n:Company) RETURN n.nokey AS k"), json::parse("[[null]]"));
  // A known type beside an unknown one still matches its relationships.
  EXPECT_EQ(sorted_rows(rows("MATCH (a)-[:WORKS_AT|NEVER]->(b) RETURN a.name")),
            json::parse(R"([["Ann"],["Bob"]])"));
}

// Whole nodes and relationships come back as entity JSON, whichever way the
// SELECT builds them (property CTEs, correlated subselects, or after paging).
TEST_F(ReadMatchGraph, EntitiesAsJson) {
  const json carl_props = json::parse(R"({"name":"Carl","age":40,"score":"x"})");
  for (const char* q : {"MATCH (n:Admin) RETURN n", "MATCH (n:Admin) RETURN n LIMIT 1",
                        "MATCH (n:Admin) RETURN n ORDER BY n.name LIMIT 1", "MATCH (n:Admin) RETURN DISTINCT n LIMIT 1",
                        "MATCH (n:Admin) WHERE n.age > 3 RETURN n",
                        "MATCH (n:Admin)-[:KNOWS]->(m) RETURN n, count(m) AS c",
                        "MATCH (n:Admin) RETURN collect(n)[0] AS n"}) {
    QueryResult r = query(q);
    ASSERT_EQ(r.error, "") << q;
    ASSERT_EQ(r.rows.size(), 1u) << q;
    const json& n = r.rows[0][0];
    ASSERT_TRUE(n.is_object()) << q << ": " << r.rows.dump();
    EXPECT_EQ(n["identity"], 3) << q;
    EXPECT_EQ(n["properties"], carl_props) << q;
    std::vector<std::string> labels = n["labels"];
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"Admin", "Person"})) << q;
  }
  for (const char* q : {"MATCH (:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN r, b.name",
                        "MATCH (:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN r, b.name LIMIT 1",
                        "MATCH (:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN r, b.name ORDER BY b.name LIMIT 1"}) {
    QueryResult r = query(q);
    ASSERT_EQ(r.error, "") << q;
    ASSERT_EQ(r.rows.size(), 1u) << q;
    const json& e = r.rows[0][0];
    ASSERT_TRUE(e.is_object()) << q << ": " << r.rows.dump();
    EXPECT_EQ(e["identity"], 1) << q;
    EXPECT_EQ(e["start"], 1) << q;
    EXPECT_EQ(e["end"], 2) << q;
    EXPECT_EQ(e["type"], "KNOWS") << q;
    EXPECT_EQ(e["properties"], json::parse(R"({"since":2010})")) << q;
    EXPECT_EQ(r.rows[0][1], "Bob") << q;
  }
  for (const char* q : {"MATCH p = (a {name: 'Ann'})-[:KNOWS]->(b) RETURN p",
                        "MATCH p = (a {name: 'Ann'})-[:KNOWS]->(b) RETURN p LIMIT 1"}) {
    QueryResult r = query(q);
    ASSERT_EQ(r.error, "") << q;
    ASSERT_EQ(r.rows.size(), 1u) << q;
    const json& p = r.rows[0][0];
    ASSERT_TRUE(p.is_array() && p.size() == 3) << q << ": " << r.rows.dump();
    EXPECT_EQ(p[0]["identity"], 1) << q;
    EXPECT_EQ(p[1]["identity"], 1) << q;
    EXPECT_EQ(p[1]["type"], "KNOWS") << q;
    EXPECT_EQ(p[2]["identity"], 2) << q;
    EXPECT_EQ(p[2]["properties"]["name"], "Bob") << q;
  }
  // Column names are the written expressions; hidden sort columns stay hidden.
  QueryResult r = query("MATCH (n:Person) RETURN n.name, n ORDER BY n.age LIMIT 1");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"n.name", "n"}));
  EXPECT_EQ(r.rows[0][0], "Ann");
  EXPECT_EQ(r.rows[0][1]["identity"], 1);
}

// Shapes the one-SELECT read does not take are answered by the pipeline or
// refused as listed in kDeclinedRefused, never with another error, and a
// variable-length walk is never cut short.
TEST_F(ReadMatchGraph, DeclinedShapesAnswerOrAreRefusedAsListed) {
  const Refusals kDeclinedRefused = {};
  // Rows compared as sorted sets. Ann -> Bob -> Carl -> Ann and Bob -> Dora:
  // a walk of up to 10 hops reaches every person Ann knows directly or not.
  const CaseTable cases = {
      {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) RETURN b } RETURN a.name",
       json::parse(R"([["Ann"],["Bob"],["Carl"]])")},
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->() RETURN a.name", json::parse(R"([["Ann"],["Bob"],["Carl"]])")},
      {"MATCH (a {name: 'Ann'})-[:KNOWS*1..10]->(b) RETURN b.name",
       json::parse(R"([["Ann"],["Bob"],["Carl"],["Dora"]])")},
      {"MATCH (a {name: 'Ann'})-[:KNOWS*]->(b) RETURN count(b) AS c", json::parse("[[4]]")},
      {"MATCH (a:Person), (b:Company) RETURN a.name, b.name",
       json::parse(R"([["Ann","Acme"],["Bob","Acme"],["Carl","Acme"],["Dora","Acme"],["Eve","Acme"]])")},
      {"MATCH (n:Person) RETURN [x IN [1, 2] | x + n.age] AS l",
       json::parse("[[[26,27]],[[32,33]],[[36,37]],[[41,42]],[[null,null]]]")},
  };
  expect_table(cases, [&](const std::string& text) { return outcome(text); }, RowOrder::Open, kDeclinedRefused);
}

// A list comprehension's variable hides a node or relationship of the same
// name inside the comprehension, in reads and in writing statements.
TEST_F(ReadMatchGraph, ComprehensionVariableHidesGraphVariable) {
  const CaseTable cases = {
      {"MATCH (x:Person {name: 'Ann'}) RETURN [x IN [1, 2] | x * 10] AS l, x.name", json::parse(R"([[[10,20],"Ann"]])")},
      {"MATCH (x:Person {name: 'Ann'})-[r:KNOWS*2]->() RETURN [x IN r | x.since] AS s ORDER BY s[1]",
       json::parse("[[[2010,2015]],[[2010,2020]]]")},
      {"MATCH (x:Person {name: 'Ann'})-[r:KNOWS*2]->() CREATE (:T) RETURN [x IN r | x.since] AS s ORDER BY s[1]",
       json::parse("[[[2010,2015]],[[2010,2020]]]")},
      {"MATCH (x:Person) WHERE 2 IN [x IN [1, 2] | x] RETURN count(*)", json::parse("[[5]]")},
      {"MATCH (x:Person) WHERE 2 IN [x IN [1, 2] | x] CREATE (:T) RETURN count(*)", json::parse("[[5]]")},
      {"MATCH (x:Person {name: 'Ann'}) WITH x, [x IN [3] | x] AS l RETURN l", json::parse("[[[3]]]")},
      {"MATCH (x:Person {name: 'Ann'}) RETURN all(x IN [1, 2] WHERE x > 0), [x IN [1, 2] WHERE x > 1]",
       json::parse("[[true,[2]]]")},
      {"MATCH (x:Person {name: 'Ann'}) SET x.l = [x IN [1, 2] | x * 10] RETURN x.l", json::parse("[[[10,20]]]")},
      {"MATCH (a:Person {name: 'Ann'}) RETURN [(a)-[:KNOWS]->(x) | [x IN [1] | x]] AS l", json::parse("[[[[1]]]]")},
  };
  expect_table(cases, [&](const std::string& text) { return outcome(text); });
}

// Variable-length relationships of at most five hops are read in one SELECT.
TEST_F(ReadMatchGraph, BoundedVariableLength) {
  const CaseTable cases = {
      {"MATCH (a {name: 'Ann'})-[:KNOWS*1..2]->(b) RETURN b.name", json::parse(R"([["Bob"],["Carl"],["Dora"]])")},
      {"MATCH (a {name: 'Ann'})-[:KNOWS*0..1]->(b) RETURN b.name", json::parse(R"([["Ann"],["Bob"]])")},
      // A walk never uses a relationship twice: Ann's cycle ends after 3 hops.
      {"MATCH (a {name: 'Ann'})-[:KNOWS*3..5]->(b) RETURN b.name", json::parse(R"([["Ann"]])")},
      {"MATCH (a {name: 'Dora'})-[:KNOWS*2..2]-(b) RETURN b.name", json::parse(R"([["Ann"],["Carl"]])")},
      {"MATCH (a {name: 'Carl'})<-[:KNOWS*1..2]-(b) RETURN b.name", json::parse(R"([["Ann"],["Bob"]])")},
      {"MATCH (a {name: 'Ann'})-[:KNOWS*1..3 {since: 2010}]->(b) RETURN b.name", json::parse(R"([["Bob"]])")},
      {"MATCH p = (a {name: 'Ann'})-[:KNOWS*2]->(b) RETURN length(p) AS l, b.name",
       json::parse(R"([[2,"Carl"],[2,"Dora"]])")},
      {"MATCH (a {name: 'Ann'})-[r:KNOWS*2]->(b {name: 'Dora'}) RETURN size(r) AS n", json::parse(R"([[2]])")},
      // A fixed relationship and a segment of one MATCH never share a relationship.
      {"MATCH (a {name: 'Ann'})-[:KNOWS]->(b)-[:KNOWS*1..3]->(c) RETURN c.name",
       json::parse(R"([["Ann"],["Carl"],["Dora"]])")},
  };
  expect_table(cases, [&](const std::string& text) { return rows(text); }, RowOrder::Open);
}

TEST_F(ReadMatchGraph, ReadWithoutReturnAndUnmergedMatches) {
  EXPECT_EQ(query("MATCH (n:Person) WHERE n.age > 3 RETURN n.name LIMIT 1").rows.size(), 1u);
  // Adjacent MATCH clauses are merged into one pattern list before reading.
  EXPECT_EQ(sorted_rows(rows("MATCH (a:Person {name: 'Ann'}) MATCH (a)-[:KNOWS]->(b) RETURN b.name")),
            json::parse(R"([["Bob"]])"));
}

}  // namespace
}  // namespace capi_test
