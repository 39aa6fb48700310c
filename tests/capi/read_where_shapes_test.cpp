// WHERE shapes and projections that ordinary reads write every day, answered
// alike by the one-SELECT read, by the staged pipeline (an UNWIND in front)
// and after a WITH: XOR, CASE operands, unary minus, two properties of one
// node, row values in arithmetic, constant operands, boolean literals beside
// comparisons, comparisons with null beside an inline property map, paging
// after a grouping WITH, literal grouping keys, and undirected patterns over
// self-loops.
#include "capi/read_match_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

// Ann 25, Bob 35, Carl 40, Dora 31, Eve (no age); score Ann 1, Bob 2.5,
// Carl 'x', Dora true.
TEST_F(ReadMatchGraph, WhereShapesInEveryRoad) {
  struct Case {
    const char* where;
    const char* names;
  };
  const Case cases[] = {
      // XOR is null when a side is (Eve has no age).
      {"a.age > 30 XOR a.name STARTS WITH 'C'", R"([["Bob"],["Dora"]])"},
      {"NOT (a.age > 30 XOR a:Admin)", R"([["Ann"],["Carl"]])"},
      // CASE as a comparison operand and as the left side of IN.
      {"CASE WHEN a.age > 30 THEN 1 ELSE 0 END = 1", R"([["Bob"],["Carl"],["Dora"]])"},
      {"CASE a.name WHEN 'Eve' THEN 2 ELSE 0 END IN [2, 3]", R"([["Eve"]])"},
      {"-a.age < -32", R"([["Bob"],["Carl"]])"},
      // Two properties of one node; a number beside a text or a boolean is
      // no comparison at all.
      {"a.age >= size(a.name) * 10", R"([["Bob"],["Carl"]])"},
      {"a.score < a.age", R"([["Ann"],["Bob"]])"},
      {"a.age + size(a.name) > 38", R"([["Carl"]])"},
      // A constant expression as an operand.
      {"a.name >= ('Bo' + 'b')", R"([["Bob"],["Carl"],["Dora"],["Eve"]])"},
      // Boolean literals beside comparisons.
      {"false OR -(a.age) < -36", R"([["Carl"]])"},
      {"true AND a.age < 30", R"([["Ann"]])"},
      {"(a.age > 30) = true", R"([["Bob"],["Carl"],["Dora"]])"},
      // Comparisons with null hold for no row, beside other filters too.
      {"a.name IN ['Bob', 'Eve'] AND a.age = null", "[]"},
      {"a.name = 'Bob' AND a.age <> null", "[]"},
  };
  const char* forms[] = {"MATCH (a:Person) WHERE {} RETURN a.name ORDER BY a.name",
                         "UNWIND [1] AS z MATCH (a:Person) WHERE {} RETURN a.name ORDER BY a.name",
                         "MATCH (a:Person) WITH a WHERE {} RETURN a.name ORDER BY a.name"};
  for (const auto& c : cases)
    for (const char* form : forms) {
      std::string q = form;
      q.replace(q.find("{}"), 2, c.where);
      EXPECT_EQ(rows(q), json::parse(c.names)) << q;
    }
}

TEST_F(ReadMatchGraph, ShapesBesidePatternsRowsAndGroups) {
  struct Case {
    const char* cypher;
    const char* expected;
  };
  const Case cases[] = {
      // An inline property map beside a comparison with null.
      {"MATCH (a:Person {name: 'Bob'}) WHERE a.age <> null RETURN count(*)", "[[0]]"},
      {"MATCH (a:Person {name: 'Bob'}) WHERE a.age > null RETURN count(*)", "[[0]]"},
      {"MATCH (a)-[r:KNOWS {since: 2015}]->(b) WHERE r.since = null RETURN count(*)", "[[0]]"},
      // A row value inside arithmetic.
      {"UNWIND [3] AS x MATCH (a:Person) WHERE a.age <= x * 11 RETURN a.name ORDER BY a.name", R"([["Ann"],["Dora"]])"},
      {"UNWIND [30, 36] AS x MATCH (a:Person) WHERE a.age + 1 > x RETURN x, count(*) ORDER BY x", "[[30,3],[36,1]]"},
      // Properties of two variables and of a relationship in one expression.
      {"MATCH (a)-[r:KNOWS]->(b) WHERE a.age + r.since - 2000 > b.age RETURN a.name", R"([["Bob"],["Bob"]])"},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE r.since > a.age * 57 XOR b.name = 'Carl' RETURN a.name ORDER BY a.name",
       R"([["Ann"],["Bob"]])"},
      // Unary minus in aggregates and on aggregate aliases.
      {"UNWIND [1, 2] AS x RETURN sum(-x)", "[[-3]]"},
      {"MATCH (a:Person) RETURN avg(DISTINCT -(a.age))", "[[-32.75]]"},
      {"MATCH (a:Person) RETURN count(DISTINCT coalesce(a.age, 89))", "[[5]]"},
      {"UNWIND [1, 2] AS x WITH count(*) AS g WHERE -g < 0 RETURN g", "[[2]]"},
      {"MATCH (a:Person) WITH a.name AS n, -a.age AS m WHERE m < -34 RETURN n ORDER BY n", R"([["Bob"],["Carl"]])"},
      // Paging after a grouping WITH, the sort key renamed by the RETURN.
      {"MATCH (a:Person) WITH count(a) AS g RETURN g AS c ORDER BY c LIMIT 1", "[[5]]"},
      {"UNWIND [1, 2] AS y WITH y AS g RETURN g AS c ORDER BY c DESC LIMIT 1", "[[2]]"},
      {"UNWIND [1, 2, 3] AS y WITH y % 2 AS k, count(*) AS g RETURN k, g AS c ORDER BY c DESC LIMIT 1", "[[1,2]]"},
      // A literal among the grouping keys is a value, never a column number.
      {"MATCH (a:Person) WITH 5 AS k, max(a.age) AS g RETURN k, g", "[[5,40]]"},
      {"UNWIND [1, 2] AS x RETURN 7 AS b, count(*)", "[[7,2]]"},
      {"UNWIND [1, 2] AS x RETURN 2 AS b, count(*)", "[[2,2]]"},
      {"MATCH (a:Person) RETURN 1 AS k, count(*) AS c", "[[1,5]]"},
      {"MATCH (a:Person) WITH 2 AS k, a.age > 30 AS old, count(*) AS c RETURN k, old, c ORDER BY old",
       "[[2,false,1],[2,true,3],[2,null,1]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.cypher), json::parse(c.expected)) << c.cypher;
}

// Additions add in written order: a parenthesised sum on the right is added
// first ('Ann' + (1 + 2) is 'Ann3'), a left-nested chain term by term.
TEST_F(ReadMatchGraph, AdditionKeepsItsParentheses) {
  const char* forms[] = {"MATCH (a:Person {name: 'Ann'}) RETURN {} AS x",
                         "UNWIND [1] AS z MATCH (a:Person {name: 'Ann'}) RETURN {} AS x",
                         "MATCH (a:Person {name: 'Ann'}) WITH a RETURN {} AS x"};
  const std::pair<const char*, const char*> cases[] = {
      {"a.name + (1 + 2)", "Ann3"},
      {"a.name + 1 + 2", "Ann12"},
      {"(a.name + 1) + (2 + 3)", "Ann15"},
      {"1 + 2 + a.name", "3Ann"},
  };
  for (const auto& [expr, value] : cases)
    for (const char* form : forms) {
      std::string q = form;
      q.replace(q.find("{}"), 2, expr);
      EXPECT_EQ(rows(q), json::array({json::array({value})})) << q;
    }
  EXPECT_EQ(rows("RETURN 'a' + (1 + 2) AS x, 'a' + 1 + 2 AS y"), json::parse(R"([["a3","a12"]])"));
  EXPECT_EQ(rows("UNWIND ['a'] AS s RETURN s + (1 + 2) AS x"), json::parse(R"([["a3"]])"));
}

// An undirected pattern meets a self-loop once; every other relationship once
// from each end.
class SelfLoopGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_run(db_,
                       "CREATE (x:N {i: 1}), (y:N {i: 2}), (z:N {i: 3}) "
                       "CREATE (x)-[:T {w: 1}]->(x), (x)-[:T {w: 2}]->(y), (z)-[:T {w: 3}]->(z)",
                       &err),
              DALQ_OK)
        << take_err(err);
  }
  void TearDown() override {
    if (db_) dalq_close(db_);
  }
  json rows(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) return "error: " + take_err(err);
    uint8_t* p = nullptr;
    size_t len = 0;
    const int rc = dalq_table_json_rows_malloc(t, 1, &p, &len, &err);
    dalq_table_close(t);
    if (rc != DALQ_OK) return "error: " + take_err(err);
    json j = json::parse(std::string(reinterpret_cast<const char*>(p), len));
    dalq_free(p, len);
    return j;
  }
  ScratchPath path_{"self_loops"};
  DalqDatabase* db_ = nullptr;
};

TEST_F(SelfLoopGraph, UndirectedPatterns) {
  struct Case {
    const char* cypher;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (a:N)-[r:T]-(b:N) RETURN a.i, b.i, r.w ORDER BY a.i, b.i", "[[1,1,1],[1,2,2],[2,1,2],[3,3,3]]"},
      {"MATCH ()-[r]-() RETURN count(*)", "[[4]]"},
      {"MATCH (a)-[r]-(a) RETURN a.i ORDER BY a.i", "[[1],[3]]"},
      {"MATCH (a:N)-[r:T]-(b:N) WHERE a.i <= b.i RETURN count(*)", "[[3]]"},
      {"MATCH (a:N {i: 1})-[r:T]-(b) RETURN b.i, r.w ORDER BY r.w", "[[1,1],[2,2]]"},
      // Two hops never use one relationship twice.
      {"MATCH (a)-[r1]-(b)-[r2]-(c) RETURN a.i, b.i, c.i ORDER BY a.i, b.i, c.i", "[[1,1,2],[2,1,1]]"},
      {"MATCH (a)-[r1]-(b)-[r2]-(a) RETURN count(*)", "[[0]]"},
      // Directed patterns see a self-loop once as well.
      {"MATCH (a)-[r]->(b) WHERE a = b RETURN a.i ORDER BY a.i", "[[1],[3]]"},
      {"MATCH (a)<-[r]-(a) RETURN count(*)", "[[2]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows(c.cypher), json::parse(c.expected)) << c.cypher;
    // The same through the staged pipeline and after a WITH.
    EXPECT_EQ(rows(std::string("UNWIND [1] AS z ") + c.cypher), json::parse(c.expected)) << c.cypher;
  }
  EXPECT_EQ(rows("MATCH (a:N)-[r:T]-(b:N) WITH a, b WHERE a.i <> b.i RETURN a.i, b.i ORDER BY a.i"), json::parse("[[1,2],[2,1]]"));
  EXPECT_EQ(rows("MATCH (a)-[r1]-(b)-[r2]-(c) WITH r1, r2 RETURN count(*)"), json::parse("[[2]]"));
}

}  // namespace
}  // namespace capi_test
