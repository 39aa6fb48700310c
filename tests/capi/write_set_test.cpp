// SET and REMOVE end to end through the C interface: property writes of every
// form (constants, row values, expressions over the graph, copies, maps, row
// maps, entity values), labels, the highest binding row winning, and the
// graph-shape statistics equal to a recount after every statement.
#include <cstring>
#include <span>

#include "capi/write_fixture.h"

namespace capi_test {
namespace write_set_test {
namespace {

using nlohmann::json;

constexpr const char* kGraph =
    "CREATE (a:P {name: 'a', age: 40})-[:T {w: 1}]->(b:P {name: 'b', age: 20})-[:T {w: 2}]->(c:Q {name: 'c'}), "
    "(d:P:Q {name: 'd', age: 50})";

struct Case {
  const char* write;
  const char* check;  // its rows are compared in sorted order
  const char* expected;
};

class WriteSet : public WriteDb {
 protected:
  // A fresh copy of kGraph.
  void reset() {
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    ASSERT_EQ(run(kGraph), "");
  }

  // Each case on a fresh copy of kGraph, with `extra` written over it when
  // given: the write succeeds, its check reads the rows expected and the
  // statistics equal their recount.
  void expect_cases(std::span<const Case> cases, const char* extra = nullptr) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.write);
      reset();
      if (extra != nullptr) {
        ASSERT_EQ(run(extra), "");
      }
      ASSERT_EQ(run(c.write), "");
      EXPECT_EQ(sorted_rows(c.check), sorted_json(c.expected));
      expect_shape_exact(c.write);
    }
  }
};
DALQ_WRITE_SUITE(WriteSet);

TEST_P(WriteSet, PropertyForms) {
  const Case cases[] = {
      // An expression over the graph, after a WHERE.
      {"MATCH (n:P) WHERE n.age > 30 SET n.x = n.age * 2", "MATCH (n) RETURN n.name, n.x",
       R"([["a",80],["b",null],["c",null],["d",100]])"},
      // A constant; null removes.
      {"MATCH (n:P) SET n.x = 1, n.name = null", "MATCH (n) RETURN n.name, n.x",
       R"([[null,1],[null,1],[null,1],["c",null]])"},
      {"MATCH (n:P) REMOVE n.age, n.name", "MATCH (n) RETURN n.name, n.age",
       R"([[null,null],[null,null],[null,null],["c",null]])"},
      {"MATCH (n {name: 'a'}) REMOVE n.nokey SET n.age = null", "MATCH (n {name: 'a'}) RETURN keys(n)",
       R"([[["name"]]])"},
      // Several rows set one property: the highest row wins.
      {"MATCH (n:P) UNWIND [1, 2, 3] AS x SET n.v = x", "MATCH (n) RETURN n.name, n.v",
       R"([["a",3],["b",3],["c",null],["d",3]])"},
      {"MATCH (n:P) WITH n ORDER BY n.name DESC MATCH (m {name: 'c'}) SET m.last = n.name",
       "MATCH (n {name: 'c'}) RETURN n.last", R"([["a"]])"},
      // Row values and lists.
      {"UNWIND [{name: 'a', v: [1, 2]}, {name: 'b', v: ['x']}] AS row MATCH (n {name: row.name}) SET n.v = row.v",
       "MATCH (n) RETURN n.name, n.v", R"([["a",[1,2]],["b",["x"]],["c",null],["d",null]])"},
      {"MATCH (n {name: 'a'}) SET n.l = [1, 2.5] + [3], n.s = n.name + '!'", "MATCH (n {name: 'a'}) RETURN n.l, n.s",
       R"([[[1,2.5,3],"a!"]])"},
      // coalesce() with a list literal writes a list, the empty one too.
      {"MATCH (n {name: 'a'}) SET n.l = coalesce(n.l, []) + 'x', n.e = coalesce(n.nokey, []), n.m = ['y'] + "
       "coalesce(n.nokey, [])",
       "MATCH (n {name: 'a'}) RETURN n.l, n.e, size(n.e), n.m", R"([[["x"],[],0,["y"]]])"},
      // A property copied from another entity, a relationship's included.
      {"MATCH (a)-[r:T]->(b) SET b.w = r.w, a.next = b.name", "MATCH (n) RETURN n.name, n.w, n.next",
       R"([["a",null,"b"],["b",1,"c"],["c",2,null],["d",null,null]])"},
      {"MATCH (a {name: 'a'}), (c {name: 'c'}) SET c.age = a.nokey, a.age = c.age", "MATCH (n) RETURN n.name, n.age",
       R"([["a",null],["b",20],["c",null],["d",50]])"},
      // A property read by key from the entity itself.
      {"MATCH (n {name: 'a'}) SET n.copy = n['name'], n.k = n[toLower('AGE')]", "MATCH (n {name: 'a'}) RETURN n.copy, n.k",
       R"([["a",40]])"},
      // Relationship properties.
      {"MATCH ()-[r:T]->() SET r.w = r.w + 10, r.k = 'x'", "MATCH ()-[r]->() RETURN r.w, r.k",
       R"([[11,"x"],[12,"x"]])"},
      {"MATCH ()-[r:T {w: 1}]->() REMOVE r.w SET r.z = true", "MATCH ()-[r]->() RETURN r.w, r.z",
       R"([[2,null],[null,true]])"},
      // A node or relationship held as a value.
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS v SET v.seen = true", "MATCH (n) RETURN n.name, n.seen",
       R"([["a",true],["b",true],["c",null],["d",true]])"},
      {"MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs AS v SET v.w = null", "MATCH ()-[r]->() RETURN r.w",
       R"([[null],[null]])"},
      // Names the database has never seen match nothing and write nothing.
      {"MATCH (n:P) WHERE n.nokey = 1 SET n.x = 1", "MATCH (n) WHERE n.x IS NOT NULL RETURN count(*)", "[[0]]"},
      {"MATCH (a)-[r:NOPE]->(b) SET b.x = 1", "MATCH (n) WHERE n.x IS NOT NULL RETURN count(*)", "[[0]]"},
      // type() and label tests in a writing WHERE.
      {"MATCH (a)-[r]->(b) WHERE type(r) = 'T' AND b:Q SET b.hit = 1", "MATCH (n) RETURN n.name, n.hit",
       R"([["a",null],["b",null],["c",1],["d",null]])"},
      {"MATCH (n) WHERE n:P AND NOT n:Q AND NOT n:Nope SET n.hit = 2", "MATCH (n) RETURN n.name, n.hit",
       R"([["a",2],["b",2],["c",null],["d",null]])"},
      // List quantifiers in a writing WHERE, three-valued.
      {"MATCH (n) WHERE any(x IN [n.name, 'z'] WHERE x IN ['a', 'c']) AND all(x IN [] WHERE false) "
       "AND NOT single(x IN [1, 1, null] WHERE x = 1) AND all(x IN [n.age, 1] WHERE x > 0) IS NULL SET n.q = 1",
       "MATCH (n) RETURN n.name, n.q", R"([["a",null],["b",null],["c",1],["d",null]])"},
      // Inline relationship properties that vary per row.
      {"UNWIND [1, 2] AS x MATCH (a)-[:T {w: x}]->(b) SET b.hit = x", "MATCH (n) RETURN n.name, n.hit",
       R"([["a",null],["b",1],["c",2],["d",null]])"},
      {"UNWIND [{w: 2}] AS row MATCH (a)-[:T {w: row.w, nokey: row.w}]->(b) SET b.hit = 1",
       "MATCH (n) WHERE n.hit IS NOT NULL RETURN count(*)", "[[0]]"},
  };
  expect_cases(cases);
}

// When several binding rows write one property of one entity, the highest
// row wins, in every form of SET.
TEST_P(WriteSet, HighestRowWinsInEveryForm) {
  const Case cases[] = {
      // Node and relationship properties from row values and constants.
      {"MATCH ()-[r:T]->() UNWIND [1, 2, 3] AS x SET r.v = x", "MATCH ()-[r]->() RETURN r.w, r.v", "[[1,3],[2,3]]"},
      {"MATCH (n:P) UNWIND [3, 1, 2] AS x WITH n, x ORDER BY x SET n.v = x", "MATCH (n:P) RETURN n.v", "[[3],[3],[3]]"},
      // Values read from the graph, one row after the other.
      {"MATCH (n:P) UNWIND [1, 2, 3] AS x SET n.v = x + n.age", "MATCH (n) RETURN n.name, n.v",
       R"([["a",43],["b",23],["c",null],["d",53]])"},
      {"MATCH ()-[r:T]->() UNWIND [1, 2, 3] AS x SET r.v = x + r.w", "MATCH ()-[r]->() RETURN r.w, r.v",
       "[[1,4],[2,5]]"},
      // Copies from other entities.
      {"MATCH (n {name: 'c'}), (m:P) WITH n, m ORDER BY m.name DESC SET n.k = m.name",
       "MATCH (n {name: 'c'}) RETURN n.k", R"([["a"]])"},
      {"MATCH (n {name: 'c'}), (m:P) WITH n, m ORDER BY m.name SET n = m", "MATCH (n:Q) RETURN n.name, n.age",
       R"([["d",50],["d",50]])"},
      {"MATCH ()-[r:T]->(), (m:P) WITH r, m ORDER BY m.name SET r += m", "MATCH ()-[r]->() RETURN r.w, r.name",
       R"([[1,"d"],[2,"d"]])"},
      // Maps.
      {"MATCH (n:P) UNWIND ['x', 'y'] AS x SET n += {k: x}", "MATCH (n:P) RETURN n.k, n.age",
       R"([["y",20],["y",40],["y",50]])"},
      {"MATCH (n:P) UNWIND ['x', 'y'] AS x SET n = {k: x}", "MATCH (n:P) RETURN n.k, n.age",
       R"([["y",null],["y",null],["y",null]])"},
      {"MATCH ()-[r:T]->() UNWIND [1, 2] AS x SET r += {v: x}", "MATCH ()-[r]->() RETURN r.w, r.v", "[[1,2],[2,2]]"},
      // Entities held as values.
      {"MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS v UNWIND [1, 2] AS x SET v.k = x",
       "MATCH (n:P) RETURN n.k", "[[2],[2],[2]]"},
      // Names read through the dictionaries in the rows of a writing block.
      {"MATCH ()-[r]->(b) UNWIND [type(r)] AS t SET b.t = t", "MATCH (n) RETURN n.name, n.t",
       R"([["a",null],["b","T"],["c","T"],["d",null]])"},
      {"MATCH ()-[r]->(b) SET b.t = type(r)", "MATCH (n) RETURN n.name, n.t",
       R"([["a",null],["b","T"],["c","T"],["d",null]])"},
      {"MATCH (n {name: 'a'}) UNWIND keys(n) AS k SET n.k = k", "MATCH (n {name: 'a'}) RETURN n.k", R"([["name"]])"},
  };
  expect_cases(cases);
  // The same names in a read that goes through the binds table.
  reset();
  EXPECT_EQ(sorted_rows("MATCH ()-[r]->() UNWIND [type(r)] AS t RETURN t"), sorted_json(R"([["T"],["T"]])"));
}

// Undirected patterns: a relationship comes out once per end it touches, a
// self-loop once; names the database has never seen match nothing.
TEST_P(WriteSet, UndirectedPatterns) {
  const Case cases[] = {
      {"MATCH (a:P)-[r:T]-(b) SET b.n = coalesce(b.n, 0) + 1", "MATCH (n) RETURN n.name, n.n",
       R"([["a",1],["b",1],["c",1],["d",1]])"},
      {"MATCH (a:P)-[r]-(b) SET r.n = coalesce(r.n, 0) + 1", "MATCH ()-[r]->() RETURN r.w, r.n",
       "[[1,2],[2,1],[3,1]]"},
      {"MATCH (a {name: 'd'}) WITH a MATCH (a)-[:T]-(b) SET b.n = coalesce(b.n, 0) + 1",
       "MATCH (n) RETURN n.name, n.n", R"([["a",null],["b",null],["c",null],["d",1]])"},
      {"MATCH (a:P)-[:T {w: 2}]-(b) SET b.n = 1", "MATCH (n) RETURN n.name, n.n",
       R"([["a",null],["b",null],["c",1],["d",null]])"},
      {"MATCH (a:P)-[:NOPE]-(b) SET b.n = 1", "MATCH (n) WHERE n.n IS NOT NULL RETURN count(*)", "[[0]]"},
      {"MATCH (a:P)-[:T {nokey: 1}]-(b) SET b.n = 1", "MATCH (n) WHERE n.n IS NOT NULL RETURN count(*)", "[[0]]"},
  };
  expect_cases(cases, "MATCH (d {name: 'd'}) CREATE (d)-[:T {w: 3}]->(d)");
}

// A named path read after the writes of its block shows them.
TEST_P(WriteSet, NamedPathsShowTheWrites) {
  reset();
  const json p = rows("MATCH p = (a {name: 'a'})-[r:T]->(b) SET b.age = 21, r.w = 5 REMOVE a.age RETURN p");
  ASSERT_TRUE(p.is_array() && p.size() == 1 && p[0][0].size() == 3) << p.dump();
  EXPECT_EQ(p[0][0][0]["properties"], json::parse(R"({"name":"a"})"));
  EXPECT_EQ(p[0][0][1]["properties"], json::parse(R"({"w":5})"));
  EXPECT_EQ(p[0][0][2]["properties"], json::parse(R"({"age":21,"name":"b"})"));
  const json n = rows("MATCH p = (a {name: 'a'}) SET a:Z RETURN nodes(p)");
  ASSERT_TRUE(n.is_array() && n.size() == 1) << n.dump();
  EXPECT_EQ(n[0][0][0]["labels"], json::parse(R"(["P","Z"])"));
}

TEST_P(WriteSet, MapForms) {
  const Case cases[] = {
      {"MATCH (n) WHERE n.name IN ['a', 'b'] SET n += {age: null, k: [1, 2], s: 'x'}",
       "MATCH (n) RETURN n.name, n.age, n.k, n.s",
       R"([["a",null,[1,2],"x"],["b",null,[1,2],"x"],["c",null,null,null],["d",50,null,null]])"},
      {"MATCH (n:Q) SET n = {only: true}", "MATCH (n) RETURN n.name, n.only",
       R"([["a",null],["b",null],[null,true],[null,true]])"},
      {"MATCH (n {name: 'a'}) SET n = {}", "MATCH (n {name: 'a'}) RETURN count(*)", "[[0]]"},
      {"MATCH (n {name: 'a'}) SET n += {}", "MATCH (n {name: 'a'}) RETURN n.age", "[[40]]"},
      // From a row value: += keeps the other keys, = replaces them.
      {"UNWIND [{name: 'a', age: 1}, {name: 'b', z: 2}] AS row MATCH (n {name: row.name}) SET n += row",
       "MATCH (n) RETURN n.name, n.age, n.z", R"([["a",1,null],["b",20,2],["c",null,null],["d",50,null]])"},
      {"UNWIND [{name: 'x', l: [1, 2], f: false}] AS row MATCH (n {name: 'a'}) SET n = row",
       "MATCH (n {name: 'x'}) RETURN n.age, n.l, n.f", R"([[null,[1,2],false]])"},
      {"UNWIND [{name: 'a', v: 1}, {name: 'a', v: 2}] AS row MATCH (n {name: row.name}) SET n += row",
       "MATCH (n {name: 'a'}) RETURN n.v", "[[2]]"},
      {"MATCH (n {name: 'a'}) WITH n, {fresh: 'k'} AS m SET n += m", "MATCH (n {name: 'a'}) RETURN n.fresh, n.age",
       R"([["k",40]])"},
      // From another entity.
      {"MATCH (a {name: 'a'}), (d {name: 'd'}) SET a = d", "MATCH (n:P) WHERE n.age = 50 RETURN n.name",
       R"([["d"],["d"]])"},
      {"MATCH (a {name: 'a'})-[r]->(b) SET b += r", "MATCH (n {name: 'b'}) RETURN n.w, n.age", "[[1,20]]"},
      {"MATCH (a {name: 'a'})-[r]->(b) SET r = properties(a)", "MATCH ()-[r]->() RETURN r.name, r.w",
       R"([["a",null],[null,2]])"},
      {"MATCH (n {name: 'a'}) SET n = n", "MATCH (n {name: 'a'}) RETURN n.age", "[[40]]"},
  };
  expect_cases(cases);
}

TEST_P(WriteSet, MapParameter) {
  reset();
  DalqQueryParams* p = dalq_query_params_new();
  const std::string name = "m", value = R"({"age": 7, "tag": "p", "gone": null})";
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                       reinterpret_cast<const uint8_t*>(value.data()), value.size(), &err),
            DALQ_OK)
      << take_err(err);
  EXPECT_EQ(run("MATCH (n {name: 'a'}) SET n += $m", p), "");
  EXPECT_EQ(run("MATCH (n {name: 'b'}) SET n = $m", p), "");
  dalq_query_params_free(p);
  EXPECT_EQ(sorted_rows("MATCH (n:P) RETURN n.name, n.age, n.tag"),
            sorted_json(R"([["a",7,"p"],["d",50,null],[null,7,"p"]])"));
  expect_shape_exact("SET from a map parameter");
}

// Row maps from a parameter and bound rows: the map of each row is merged
// into, or replaces, the properties of the node it names.
TEST_P(WriteSet, RowsFromParametersAndBoundInput) {
  const DalqStrView cols[3] = {sv("name"), sv("age"), sv("tag")};
  DalqCell cells[6] = {};
  const char* names[2] = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    cells[i * 3].type = DALQ_CELL_TEXT;
    cells[i * 3].data = u8(names[i]);
    cells[i * 3].len = 1;
    cells[i * 3 + 1].type = DALQ_CELL_INT;
    cells[i * 3 + 1].int_value = 60 + i;
    cells[i * 3 + 2].type = DALQ_CELL_BOOL;
    cells[i * 3 + 2].int_value = i;
  }
  char* err = nullptr;
  reset();
  DalqQueryParams* params = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_row_map_columns(params, u8("rows"), 4, 2, cols, 3, cells, nullptr, &err), DALQ_OK)
      << take_err(err);
  EXPECT_EQ(run("UNWIND $rows AS row MATCH (n {name: row.name}) SET n += row", params), "");
  EXPECT_EQ(run("UNWIND $rows AS row MATCH (n {name: row.name}) SET n = row, n.extra = row.age + 1", params), "");
  dalq_query_params_free(params);
  EXPECT_EQ(sorted_rows("MATCH (n:P) RETURN n.name, n.age, n.tag, n.extra"),
            sorted_json(R"([["a",60,false,61],["b",61,true,62],["d",50,null,null]])"));
  expect_shape_exact("SET from $rows");

  reset();
  ASSERT_EQ(dalq_bind_cells(db_, "t", cols, 3, cells, 2, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(run("UNWIND BIND('t') AS row MATCH (n {name: row.name}) SET n.age = row.age, n.tag = row.tag"), "");
  EXPECT_EQ(sorted_rows("MATCH (n:P) RETURN n.name, n.age, n.tag"),
            sorted_json(R"([["a",60,false],["b",61,true],["d",50,null]])"));
  EXPECT_EQ(run("MATCH (n {name: 'a'}) SET n.extra = 1"), "");
  EXPECT_EQ(run("UNWIND BIND('t') AS row MATCH (n {name: row.name}) SET n += row"), "");
  EXPECT_EQ(sorted_rows("MATCH (n:P) RETURN n.name, n.age, n.tag, n.extra"),
            sorted_json(R"([["a",60,false,1],["b",61,true,null],["d",50,null,null]])"));
  expect_shape_exact("SET from bound rows");
}

// An undirected relationship with a type is found through the two endpoint
// indexes, not by reading every relationship of the type.
TEST_P(WriteSet, UndirectedTypedPatternProbesTheEndpointIndexes) {
  reset();
  DalqExplainTrace* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_explain(db_, "MATCH (a:P)-[r:T]-(b) SET b.seen = 1", &t, &err), DALQ_OK) << take_err(err);
  uint8_t* p = nullptr;
  size_t len = 0;
  ASSERT_EQ(dalq_explain_trace_compact_malloc(t, &p, &len, &err), DALQ_OK) << take_err(err);
  const std::string text(reinterpret_cast<const char*>(p), len);
  dalq_free(p, len);
  dalq_explain_trace_close(t);
  EXPECT_NE(text.find("USING COVERING INDEX idx_edge_from_type_to_id (from_node=? AND type_id=?)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("USING COVERING INDEX idx_edge_to_type_from_id (to_node=? AND type_id=?)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("idx_edge_type_"), std::string::npos) << text;
}

TEST_P(WriteSet, LabelsKeepGroupsAndStatistics) {
  const Case cases[] = {
      {"MATCH (n:P) SET n:A:B", "MATCH (n) RETURN n.name, n:A, n:B, n:P, n:Q",
       R"([["a",true,true,true,false],["b",true,true,true,false],["c",false,false,false,true],)"
       R"(["d",true,true,true,true]])"},
      // The relationships of a node that changes groups move their counts too.
      {"MATCH (n:P) REMOVE n:P", "MATCH (n) RETURN n.name, n:P, n:Q",
       R"([["a",false,false],["b",false,false],["c",false,true],["d",false,true]])"},
      {"MATCH (n {name: 'b'}) SET n:Q, n:Q", "MATCH (n:Q) RETURN n.name", R"([["b"],["c"],["d"]])"},
      {"MATCH (n:Q) SET n:Q REMOVE n:Nope", "MATCH (n:Q) RETURN n.name", R"([["c"],["d"]])"},
      {"MATCH (n:P) REMOVE n:P SET n:P", "MATCH (n:P) RETURN n.name", R"([["a"],["b"],["d"]])"},
      // A label test written as a value: whether the node holds every label,
      // as the labels stand when the item runs; null for a null node.
      {"MATCH (n) SET n.p = n:P, n.pq = n:P:Q", "MATCH (n) RETURN n.name, n.p, n.pq",
       R"([["a",true,false],["b",true,false],["c",false,false],["d",true,true]])"},
      {"MATCH (n) SET n:Q SET n.q = n:Q", "MATCH (n) RETURN n.name, n.q", R"([["a",true],["b",true],["c",true],["d",true]])"},
      {"MATCH (n) CREATE (m:M {of: n.name, q: n:Q})", "MATCH (m:M) RETURN m.of, m.q",
       R"([["a",false],["b",false],["c",true],["d",true]])"},
      {"MATCH (n) MERGE (m:M {of: n.name}) ON CREATE SET m.q = NOT n:Q", "MATCH (m:M) RETURN m.of, m.q",
       R"([["a",true],["b",true],["c",false],["d",false]])"},
      {"MATCH (n) WITH collect(n) AS ns UNWIND ns AS v SET v.q = v:Q", "MATCH (n) RETURN n.name, n.q",
       R"([["a",false],["b",false],["c",true],["d",true]])"},
      {"MATCH (n) FOREACH (i IN [1] | SET n.p = n:P)", "MATCH (n) RETURN n.name, n.p",
       R"([["a",true],["b",true],["c",false],["d",true]])"},
      {"OPTIONAL MATCH (x:Nope) WITH x MATCH (n {name: 'a'}) SET n.x = x:P", "MATCH (n {name: 'a'}) RETURN keys(n)",
       R"([[["age","name"]]])"},
  };
  expect_cases(cases);
  // Nodes that end with the same labels share one label group.
  reset();
  ASSERT_EQ(run("MATCH (n) SET n:Z REMOVE n:P, n:Q"), "");
  EXPECT_EQ(raw().int_value("SELECT count(DISTINCT label_group_id) FROM node"), 1);
  expect_shape_exact("every node relabelled");
}

TEST_P(WriteSet, RefusalsChangeNothing) {
  struct Refusal {
    const char* write;
    const char* error;
  };
  const Refusal cases[] = {
      {"MATCH (n) SET n.x = n", "Invalid query: Bare graph variable 'n' not allowed as scalar SET RHS (use a property or "
                                "id())"},
      {"MATCH ()-[r]->() SET r:L", "Invalid query: 'r' is not a node variable"},
      {"MATCH (n) SET m.x = 1", "Invalid query: undefined variable 'm'"},
      {"MATCH (n) SET n.x = missing", "Invalid query: undefined variable 'missing'"},
      {"MATCH (n) SET n = 1", "Invalid query: SET <var> map assignment currently requires a map literal, "
                              "properties(<var>), or a graph variable; got 1"},
      {"MATCH ()-[r]->() SET r.t = r:T", "Invalid query: label predicate requires a node variable, got relationship 'r'"},
      // Maps are never stored.
      {"MATCH (n) SET n.m = [{num: 1}]",
       "Invalid query: property 'm' cannot hold a map: property values are primitive values or lists of them"},
  };
  reset();
  const auto before = sorted_rows("MATCH (n) RETURN n");
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.write);
    EXPECT_EQ(run(c.write), c.error);
  }
  // A row value that is not a map fails when it runs.
  const std::string e = run("UNWIND [{x: 1}, 5] AS row MATCH (n {name: 'a'}) SET n = row");
  EXPECT_NE(e.find("CHECK constraint failed: dalq_stage4_set_map_expr_must_be_object"), std::string::npos) << e;
  const std::string m = run("MATCH (n {name: 'a'}) WITH n, {k: 1} AS m SET n.age = 1, n.m = m");
  EXPECT_NE(m.find("a map cannot be stored as a property value"), std::string::npos) << m;
  // Nor is a map that is an entry of a map value written over an entity,
  // nor a list of maps there.
  for (const char* write : {
           "UNWIND [{k: 1, n: {x: 1}}] AS r MATCH (n {name: 'a'}) SET n = r",
           "UNWIND [{k: 1, n: {x: 1}}] AS r MATCH (n {name: 'a'}) SET n += r",
           "UNWIND [{k: 1, n: {x: 1}}] AS r MATCH ()-[t:T {w: 1}]->() SET t += r",
           "UNWIND [{k: 1, n: {x: 1}}] AS r MERGE (n:P {name: 'a'}) SET n = r",
           "UNWIND [{k: 1, n: {x: 1}}] AS r CREATE (n:N) SET n += r",
           "WITH {b: 1} AS inner MATCH (n {name: 'a'}) SET n += {age: 2, a: inner}",
           "WITH {a: {b: 1}} AS m MATCH (n:P) WITH collect(n)[0] AS x, m SET x = m",
           "WITH {a: {b: 1}} AS m MATCH ()-[t]->() WITH collect(t)[0] AS x, m SET x += m",
           "MATCH (n {name: 'a'}) FOREACH (m IN [{a: {b: 1}}] | SET n += m)",
       }) {
    SCOPED_TRACE(write);
    const std::string e = run(write);
    EXPECT_NE(e.find("a map cannot be stored as a property value"), std::string::npos) << e;
  }
  const std::string l = run("UNWIND [{k: 1, n: [{x: 1}]}] AS r MATCH (n {name: 'a'}) SET n += r");
  EXPECT_NE(l.find("a list holding maps, nodes or relationships cannot be stored"), std::string::npos) << l;
  EXPECT_EQ(sorted_rows("MATCH (n) RETURN n"), before);
  expect_shape_exact("refused SET statements");
}

}  // namespace
}  // namespace write_set_test
}  // namespace capi_test
