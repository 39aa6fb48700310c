// Statements of several blocks joined by WITH: the rows a WITH projects (its
// items, DISTINCT, ORDER BY, SKIP, LIMIT and aggregates) are the rows the next
// block starts from, and the whole statement stays one atomic write.
#include "capi/write_fixture.h"

namespace capi_test {
namespace with_blocks_test {
namespace {

using nlohmann::json;

// Statements this file expects the engine to refuse for now, each with its
// whole error text; any other refusal fails its case.
const Refusals kRefused = {};

class WithBlocks : public WriteDb {
 protected:
  // x(30) -K-> y(20), x -K-> z(40), y -K-> z, and w without an age.
  std::string seed_graph() {
    return run(
        "CREATE (x:P {name: 'x', age: 30}), (y:P {name: 'y', age: 20}), (z:P {name: 'z', age: 40}), "
        "(w:P {name: 'w'}), (x)-[:K]->(y), (x)-[:K]->(z), (y)-[:K]->(z)");
  }
};
DALQ_WRITE_SUITE(WithBlocks);

// Each statement reads the seeded graph through a WITH; the expected rows are
// in result order.
TEST_P(WithBlocks, ReadsThroughWith) {
  const std::string setup = seed_graph();
  ASSERT_EQ(setup, "");
  const CaseTable cases = {
      {"MATCH (n:P) WITH n.name AS name RETURN name ORDER BY name", json::parse(R"([["w"],["x"],["y"],["z"]])")},
      // The WITH keeps the first two in its order: null sorts after every
      // value, so first in descending order.
      {"MATCH (n:P) WITH n ORDER BY n.age DESC LIMIT 2 RETURN n.name", json::parse(R"([["w"],["z"]])")},
      {"MATCH (n:P) WITH n ORDER BY n.age SKIP 1 LIMIT 2 RETURN n.name", json::parse(R"([["x"],["z"]])")},
      // A WITH that orders and pages keeps doing so when the RETURN only
      // renames its columns.
      {"MATCH (n:P) WITH n.name AS nm ORDER BY n.age SKIP 1 LIMIT 2 RETURN nm", json::parse(R"([["x"],["z"]])")},
      {"MATCH (n:P) WITH n.age AS age ORDER BY age DESC LIMIT 1 RETURN age", json::parse(R"([[null]])")},
      {"MATCH (a:P {name: 'x'}) WITH a MATCH (a)-[:K]->(b) RETURN b.name ORDER BY b.name",
       json::parse(R"([["y"],["z"]])")},
      {"WITH 1 AS a, 2 AS b RETURN a + b", json::parse(R"([[3]])")},
      {"MATCH (a:P)-[:K]->(b) WITH DISTINCT a.name AS n RETURN n ORDER BY n", json::parse(R"([["x"],["y"]])")},
      // A node carried as a value (not by its id) still anchors the MATCH.
      {"MATCH (a:P {name: 'x'}) WITH head(collect(a)) AS m MATCH (m)-[:K]->(b) RETURN b.name ORDER BY b.name",
       json::parse(R"([["y"],["z"]])")},
      // A carried node keeps its properties and labels in the next block.
      {"MATCH (n:P {name: 'y'}) WITH n AS m RETURN m.age, labels(m)", json::parse(R"([[20, ["P"]]])")},
      // Top rows handed on by a WITH whose RETURN orders and limits.
      {"MATCH (n:P) WITH n RETURN n.name AS nm ORDER BY nm DESC LIMIT 2", json::parse(R"([["z"],["y"]])")},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); }, RowOrder::AsWritten, kRefused);
}

TEST_P(WithBlocks, GroupedWith) {
  const std::string setup = seed_graph();
  ASSERT_EQ(setup, "");
  const CaseTable cases = {
      {"MATCH (a:P) WITH a, count(*) AS c RETURN a.name, c",
       json::parse(R"([["w",1],["x",1],["y",1],["z",1]])"), true},
      {"MATCH (a:P)-[:K]->(b) WITH a, count(b) AS c RETURN a.name, c ORDER BY c DESC, a.name",
       json::parse(R"([["x",2],["y",1]])"), false},
      // Groups ordered and paged by the WITH itself.
      {"MATCH (a:P)-[:K]->(b) WITH a.name AS n, collect(b.name) AS l ORDER BY n DESC LIMIT 1 RETURN n, size(l)",
       json::parse(R"([["y",1]])"), false},
      // An expression over an aggregate is computed after grouping.
      {"MATCH (n:P) WITH count(*) * 2 AS c RETURN c", json::parse(R"([[8]])"), false},
      {"MATCH (n:P) WITH sum(n.age) AS s, avg(n.age) AS a, min(n.age) AS lo, max(n.name) AS hi RETURN s, a, lo, hi",
       json::parse(R"([[90, 30.0, 20, "z"]])"), false},
      // A plain WITH before an aggregating RETURN: its aliases are the
      // RETURN's grouping keys.
      {"MATCH (n:P) WITH n.age > 25 AS old RETURN old, count(*)", json::parse(R"([[null,1],[false,1],[true,2]])"),
       true},
      {"MATCH (n:P) WITH n.name AS m RETURN count(*) AS c, m AS k", json::parse(R"([[1,"w"],[1,"x"],[1,"y"],[1,"z"]])"),
       true},
      {"UNWIND [1, 2, 2] AS x WITH x AS v RETURN v, count(*), collect(v)", json::parse(R"([[1,1,[1]],[2,2,[2,2]]])"),
       true},
      {"WITH 1 AS v RETURN v, count(*)", json::parse(R"([[1,1]])"), false},
      // A grouped node keeps being a node in the next block.
      {"MATCH (a:P)-[:K]->(b:P) WITH b, count(a) AS c MATCH (b)<-[:K]-(x) RETURN b.name, c, count(x)",
       json::parse(R"([["y",1,1],["z",2,2]])"), true},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); }, RowOrder::AsWritten, kRefused);
}

// The WHERE of a WITH sees the projected names and the variables before the
// WITH; a NULL condition drops the row.
TEST_P(WithBlocks, WithWhere) {
  const std::string setup = seed_graph();
  ASSERT_EQ(setup, "");
  const CaseTable cases = {
      {"MATCH (n:P) WITH n.age AS a WHERE a > 25 RETURN a ORDER BY a", json::parse(R"([[30],[40]])")},
      {"MATCH (n:P) WITH n.name AS nm WHERE n.age > 25 RETURN nm ORDER BY nm", json::parse(R"([["x"],["z"]])")},
      {"MATCH (n:P) WITH n AS m WHERE m.age < 35 RETURN m.name ORDER BY m.name", json::parse(R"([["x"],["y"]])")},
      {"MATCH (n:P) WITH n.age AS a WHERE a > 15 OR n.name = 'w' RETURN a ORDER BY a",
       json::parse(R"([[20],[30],[40],[null]])")},
      {"MATCH (a:P)-[:K]->(b) WITH DISTINCT a.name AS n WHERE n <> 'y' RETURN n", json::parse(R"([["x"]])")},
      // Ordered by a number the WHERE guarantees.
      {"MATCH (n:P) WITH n.age AS a ORDER BY a DESC WHERE a > 0 RETURN a", json::parse(R"([[40],[30],[20]])")},
      // On a grouping WITH the WHERE filters the groups.
      {"MATCH (a:P)-[:K]->(b) WITH a, count(b) AS c WHERE c > 1 RETURN a.name, c", json::parse(R"([["x",2]])")},
      // ... and may read a property of a grouped node.
      {"MATCH (a:P)-[:K]->(b) WITH a, count(b) AS c WHERE a.age < 30 RETURN a.name, c", json::parse(R"([["y",1]])")},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); }, RowOrder::AsWritten, kRefused);
  const std::string e = run("MATCH (n:P) WITH n WHERE n.age >= 30 CREATE (n)-[:OLD]->(:Tag)");
  EXPECT_EQ(e, "");
  EXPECT_EQ(sorted_rows("MATCH (n)-[:OLD]->(:Tag) RETURN n.name"), json::parse(R"([["x"],["z"]])"));
}

// Past DISTINCT or an aggregation only the projected names are left: a WHERE
// or ORDER BY of the grouped rows that reads another variable fails (it would
// pick one of the group's rows), while a plain WITH still sees them. A type
// error while a WHERE runs reads as the function's own message.
TEST_P(WithBlocks, GroupingHidesEarlierVariables) {
  const std::string setup = seed_graph();
  ASSERT_EQ(setup, "");
  const json undefined_b = "error: Invalid query: undefined variable 'b'";
  const json undefined_a = "error: Invalid query: undefined variable 'a'";
  const CaseTable cases = {
      {"MATCH (a:P)-[:K]->(b) WITH a, count(*) AS c WHERE b.age > 1 RETURN a.name", undefined_b},
      {"MATCH (a:P)-[:K]->(b) WITH DISTINCT a WHERE b.age > 1 RETURN a.name", undefined_b},
      {"MATCH (a:P)-[:K]->(b) WITH a, count(*) AS c ORDER BY b.age RETURN a.name", undefined_b},
      {"MATCH (a:P)-[:K]->(b) WITH DISTINCT a ORDER BY b.age RETURN a.name", undefined_b},
      {"MATCH (a:P) RETURN DISTINCT a.name ORDER BY a.age", undefined_a},
      {"MATCH (a:P)-[:K]->(b) RETURN count(b) AS c ORDER BY a.age + count(b)", undefined_a},
      // Projected names, and the arguments of aggregates, stay readable.
      {"MATCH (a:P)-[:K]->(b) WITH a, count(*) AS c ORDER BY a.age DESC RETURN a.name, c",
       json::parse(R"([["x",2],["y",1]])")},
      {"MATCH (a:P)-[:K]->(b) WITH a, count(*) AS c WHERE a.age > 25 AND c > 1 RETURN a.name",
       json::parse(R"([["x"]])")},
      {"MATCH (a:P)-[:K]->(b) RETURN a.name AS n ORDER BY count(b.age) DESC", json::parse(R"([["x"],["y"]])")},
      {"MATCH (a:P) RETURN DISTINCT a.name AS n ORDER BY a.name DESC LIMIT 1", json::parse(R"([["z"]])")},
      // Without grouping the rows before the WITH are still there.
      {"MATCH (a:P)-[r:K]->(b) WITH r WHERE a.name = 'y' RETURN b.name", undefined_b},
      {"MATCH (a:P)-[r:K]->(b) WITH r, b WHERE a.name = 'y' RETURN b.name", json::parse(R"([["z"]])")},
      {"MATCH (a:P)-[r:K]->(b) WITH b ORDER BY a.age, b.age RETURN b.name", json::parse(R"([["z"],["y"],["z"]])")},
      // A type error in a WHERE that runs as a batch.
      {"MATCH (n:P) WITH n WHERE n.name * 2 > 1 RETURN n.name", "error: TypeError: multiplication operands must be numeric"},
      {"MATCH (n:P) WITH n.name AS v WHERE v - 1 > 0 RETURN v", "error: TypeError: subtraction operands must be numeric"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  EXPECT_EQ(run("MATCH (n:P) WITH n WHERE toInteger(n) > 1 SET n.x = 1"),
            "TypeError: InvalidArgumentValue: toInteger() expects a boolean, numeric, string, or null");
  EXPECT_EQ(sorted_rows("MATCH (n:P) WHERE n.x IS NOT NULL RETURN n.name"), json::array());
}

// ORDER BY of a WITH or RETURN reads the variables of the rows before it that
// no item keeps (values, nodes, relationships, carried names), unless the
// projection has DISTINCT or an aggregate: such a variable is undefined there.
// The RETURN reads take the single-SELECT road, the WITH ones the staged
// pipeline; they failed inside SQLite before ("no such column").
TEST_P(WithBlocks, OrderByReadsVariablesBeforeTheProjection) {
  const std::string setup = seed_graph();
  ASSERT_EQ(setup, "");
  const json undefined_x = "error: Invalid query: undefined variable 'x'";
  const CaseTable cases = {
      {"MATCH (a:P) RETURN a.name AS n ORDER BY a DESC", json::parse(R"([["w"],["z"],["y"],["x"]])")},
      {"MATCH (a:P)-[r:K]->(b) RETURN b.name AS n ORDER BY r DESC", json::parse(R"([["z"],["z"],["y"]])")},
      {"UNWIND [3, 1, 2] AS x WITH x * 2 AS y ORDER BY x RETURN y", json::parse("[[2],[4],[6]]")},
      {"UNWIND [3, 1, 2] AS x WITH x * 2 AS y ORDER BY x DESC LIMIT 2 RETURN y", json::parse("[[6],[4]]")},
      {"UNWIND [3, 1, 2] AS x WITH x * 2 AS y ORDER BY y - x * 3 RETURN y", json::parse("[[6],[4],[2]]")},
      {"UNWIND [[3], [1], [2]] AS l WITH l[0] AS h ORDER BY l DESC RETURN h", json::parse("[[3],[2],[1]]")},
      {"WITH 1 AS a, 2 AS b WITH a ORDER BY b RETURN a", json::parse("[[1]]")},
      {"MATCH (a:P) WITH a.name AS n ORDER BY a DESC RETURN n", json::parse(R"([["w"],["z"],["y"],["x"]])")},
      {"MATCH (a:P)-[r:K]->(b) WITH b.name AS n ORDER BY r RETURN n", json::parse(R"([["y"],["z"],["z"]])")},
      {"MATCH (a:P) UNWIND [1, 2] AS k WITH a.name AS n ORDER BY k DESC, a.age RETURN n",
       json::parse(R"([["y"],["x"],["z"],["w"],["y"],["x"],["z"],["w"]])")},
      {"MATCH (a:P) WITH a, a.age AS g WITH a.name AS n ORDER BY g DESC RETURN n",
       json::parse(R"([["w"],["z"],["x"],["y"]])")},
      // After DISTINCT or an aggregate only the items are there.
      {"UNWIND [3, 1, 2] AS x WITH DISTINCT x * 2 AS y ORDER BY x RETURN y", undefined_x},
      {"UNWIND [3, 1, 2] AS x WITH x * 2 AS y, count(*) AS c ORDER BY x RETURN y", undefined_x},
      {"UNWIND [3, 1, 2] AS x RETURN DISTINCT x * 2 AS y ORDER BY x", undefined_x},
      {"UNWIND [3, 1, 2] AS x WITH x * 2 AS y ORDER BY nope RETURN y", "error: Invalid query: undefined variable 'nope'"},
      {"WITH 1 AS a, 2 AS b WITH a WITH a ORDER BY b RETURN a", "error: Invalid query: undefined variable 'b'"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  // The order a WITH keeps decides what its LIMIT hands to the writes.
  EXPECT_EQ(rows("UNWIND [3, 1, 2] AS x WITH x * 2 AS y ORDER BY x LIMIT 2 CREATE (:Q {y: y}) RETURN y"),
            json::parse("[[2],[4]]"));
  ASSERT_EQ(run("MATCH (a:P) WITH a.name AS n ORDER BY a.age LIMIT 1 MATCH (b:P {name: n}) SET b.young = true"), "");
  EXPECT_EQ(sorted_rows("MATCH (q:Q) RETURN q.y"), json::parse("[[2],[4]]"));
  EXPECT_EQ(rows("MATCH (b:P) WHERE b.young RETURN b.name"), json::parse(R"([["y"]])"));
  expect_shape_exact("writes after an ordered WITH");
}


// A node or relationship computed by an expression and carried by WITH is a
// node or relationship of the next block: properties, id, labels, patterns,
// grouping, in RETURN and WHERE.
TEST_P(WithBlocks, ComputedEntitiesStayEntities) {
  const std::string setup = seed_graph();
  ASSERT_EQ(setup, "");
  const CaseTable cases = {
      {"MATCH (a:P {name: 'y'})-[:K]->(b) WITH coalesce(a, b) AS s RETURN s.name, labels(s), properties(s)",
       json::parse(R"([["y",["P"],{"age":20,"name":"y"}]])")},
      {"MATCH (a:P)-[:K]->(b) WITH CASE WHEN b.age > 30 THEN b ELSE a END AS s RETURN s.name ORDER BY s.name",
       json::parse(R"([["x"],["z"],["z"]])")},
      {"MATCH (a:P {name: 'y'})-[:K]->(b) WITH a, head(collect(b)) AS s RETURN a.name, s.name, labels(s)",
       json::parse(R"([["y","z",["P"]]])")},
      {"MATCH (a:P {name: 'y'})-[:K]->(b) WITH [a, b][1] AS s MATCH (t:P {name: 'z'}) RETURN id(s) = id(t), s = t",
       json::parse(R"([[true,true]])")},
      {"MATCH (a:P)-[:K]->(b) WITH coalesce(b, a) AS s WHERE s.name = 'y' RETURN s.age", json::parse(R"([[20]])")},
      {"MATCH (a:P)-[:K]->(b) WITH coalesce(b, a) AS s WITH s WHERE s.age > 25 RETURN DISTINCT s.name",
       json::parse(R"([["z"]])")},
      {"MATCH (a:P {name: 'x'})-[:K]->(b:P {name: 'y'}) WITH coalesce(b, a) AS s MATCH (s)-[:K]->(t) RETURN t.name",
       json::parse(R"([["z"]])")},
      {"MATCH (a:P)-[:K]->(b) WITH coalesce(b, a) AS s, count(*) AS c RETURN s.name, c ORDER BY s.name",
       json::parse(R"([["y",1],["z",2]])")},
      {"MATCH (a:P {name: 'y'})-[r:K]->(b) WITH CASE WHEN b.age > 0 THEN r END AS q "
       "RETURN type(q), id(q) >= 0, startNode(q).name",
       json::parse(R"([["K",true,"y"]])")},
      {"MATCH (a:P {name: 'y'})-[:K]->(b) WITH CASE WHEN a.age > 90 THEN a END AS s RETURN s, s.name, id(s)",
       json::parse(R"([[null,null,null]])")},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
  // A node named many times in one expression is read once per row, and
  // stays a node in lists built from it.
  EXPECT_EQ(rows("MATCH (n:P {name: 'y'}) WITH n AS m RETURN [m, m][1].age, [x IN [1, m] | x][1].name"),
            json::parse(R"([[20,"y"]])"));
  std::string many;
  for (int i = 0; i < 100000; ++i) many += i ? ", m" : "m";
  EXPECT_EQ(rows("MATCH (n:P {name: 'x'}) WITH n AS m RETURN size([" + many + "])"),
            json::parse("[[100000]]"));
  EXPECT_EQ(rows("MATCH (m:P {name: 'x'}) RETURN size([" + many + "])"), json::parse("[[100000]]"));
}

TEST_P(WithBlocks, WritesAfterWith) {
  const std::string r = run("UNWIND [1, 2, 3] AS x WITH x * 2 AS y CREATE (:T {v: y})");
  EXPECT_EQ(r, "");
  EXPECT_EQ(sorted_rows("MATCH (t:T) RETURN t.v"), json::parse(R"([[2],[4],[6]])"));

  // A carried node is the endpoint of new relationships, once per row the
  // WITH hands on.
  ASSERT_EQ(seed_graph(), "");
  const std::string e =
      run("MATCH (n:P) WITH n ORDER BY n.age LIMIT 2 CREATE (n)-[:TOP]->(:Badge {rank: n.age})");
  EXPECT_EQ(e, "");
  EXPECT_EQ(sorted_rows("MATCH (n:P)-[:TOP]->(b:Badge) RETURN n.name, b.rank"),
            json::parse(R"([["x",30],["y",20]])"));

  // Rows created by an earlier block are seen by a later one.
  const json chain = rows("CREATE (a:C {v: 1}) WITH a CREATE (a)-[:N]->(b:C {v: a.v + 1}) RETURN a.v, b.v");
  EXPECT_EQ(chain, json::parse(R"([[1, 2]])"));
  expect_shape_exact("writes after WITH");
}

TEST_P(WithBlocks, FailingLaterBlockWritesNothing) {
  ASSERT_EQ(run("CREATE (:S {v: 1})"), "");
  const int64_t nodes = count("node");
  // The first block writes; the second fails on its second row (a Boolean
  // operand of +).
  const std::string e = run("MATCH (s:S) CREATE (:S {v: 2}) WITH s UNWIND [1, true] AS d CREATE (:Q {v: d + 1})");
  EXPECT_NE(e.find("cannot add a boolean"), std::string::npos) << e;
  EXPECT_EQ(count("node"), nodes);
  EXPECT_EQ(count("node_property"), 1);
  expect_shape_exact("a failed statement");
  // The connection takes the next statement normally.
  EXPECT_EQ(rows("MATCH (s:S) WITH s.v AS val RETURN val"), json::parse(R"([[1]])"));
}

}  // namespace
}  // namespace with_blocks_test
}  // namespace capi_test
