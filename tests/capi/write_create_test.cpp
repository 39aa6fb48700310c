// CREATE end to end through the C interface: patterns with relationships and
// RETURN, label groups, every property value kind through the store, and
// MATCH ... CREATE.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class WriteCreate : public WriteDb {};
DALQ_WRITE_SUITE(WriteCreate);

TEST_P(WriteCreate, PatternWithRelationshipReturnsTheStoredNodes) {
  const json r = rows("CREATE (a:Person {name: 'x', age: 3})-[:KNOWS {since: 2020}]->(b:Person) RETURN a, b");
  ASSERT_TRUE(r.is_array() && r.size() == 1) << r;
  const json& a = r[0][0];
  const json& b = r[0][1];
  EXPECT_EQ(a["labels"], json::array({"Person"}));
  EXPECT_EQ(a["properties"], json({{"name", "x"}, {"age", 3}}));
  EXPECT_EQ(b["labels"], json::array({"Person"}));
  EXPECT_EQ(b["properties"], json::object());

  EXPECT_EQ(count("node"), 2);
  EXPECT_EQ(count("edge"), 1);
  const RawDb db = raw();
  EXPECT_EQ(a["identity"], db.int_value("SELECT from_node FROM edge"));
  EXPECT_EQ(b["identity"], db.int_value("SELECT to_node FROM edge"));
  EXPECT_EQ(db.text_value("SELECT t.type FROM edge e JOIN edge_type t ON t.id = e.type_id"), "KNOWS");
  expect_shape_exact("CREATE with a relationship");

  const json back = rows("MATCH (p:Person)-[k:KNOWS]->(q:Person) RETURN p.name, p.age, k.since, q.name");
  EXPECT_EQ(back, json::parse(R"([["x", 3, 2020, null]])"));
}

TEST_P(WriteCreate, RelationshipDirectionsAndChains) {
  // Each created relationship runs the way its arrow points.
  const std::string e = run("CREATE (a:N {k: 'a'})<-[:R {n: 1}]-(b:N {k: 'b'})-[:R {n: 2}]->(c:N {k: 'c'})");
  ASSERT_EQ(e, "");
  const RawDb db = raw();
  const auto name_of = [](const char* end) {
    return std::string("(SELECT p.value FROM node_property p JOIN key_dict k ON k.id = p.key_id WHERE k.name = 'k' "
                       "AND p.node_id = e.") +
           end + ")";
  };
  const auto edges = db.texts("SELECT " + name_of("from_node") + " || '->' || " + name_of("to_node") +
                              " || ':' || ep.value FROM edge e JOIN edge_property ep ON ep.edge_id = e.id "
                              "ORDER BY ep.value");
  EXPECT_EQ(edges, (std::vector<std::string>{"b->a:1", "b->c:2"}));
  expect_shape_exact("a chain of two relationships");
}

TEST_P(WriteCreate, NodesWithTheSameLabelsShareOneLabelGroup) {
  const std::string e = run("CREATE (:A:B {i: 1}), (:B:A {i: 2}), (:B:A:B {i: 3}), (:A {i: 4}), ({i: 5})");
  ASSERT_EQ(e, "");
  const RawDb db = raw();
  EXPECT_EQ(db.int_value("SELECT count(DISTINCT label_group_id) FROM node"), 3);
  // The unlabelled node has the empty group 1.
  EXPECT_EQ(db.int_value("SELECT count(*) FROM node WHERE label_group_id = 1"), 1);
  EXPECT_EQ(db.int_value("SELECT count(*) FROM label_group_member m JOIN node n ON n.label_group_id = m.group_id"),
            2 + 2 + 2 + 1);
  expect_shape_exact("CREATE of label groups");

  const json back = sorted_rows("MATCH (n:A:B) RETURN n.i");
  EXPECT_EQ(back, json::parse("[[1],[2],[3]]"));
}

// Every stored value kind comes back from the store as the same value the
// literal has when returned directly.
TEST_P(WriteCreate, EveryPropertyKindRoundTrips) {
  const char* literals[] = {
      "42",
      "-7",
      "9223372036854775807",
      "-9223372036854775808",
      "3.5",
      "1.0e300",
      "0.1",
      "'text'",
      "'it\\'s'",
      "'\u00fcn\u00efc\u00f8d\u00e9 \u2713'",
      "''",
      "true",
      "false",
      "[1, 2, 3]",
      "['a', 'b']",
      "[1.5, -2.5]",
      "[true, false]",
      "[]",
      "date('2020-01-02')",
      "localtime('12:34:56.123')",
      "time('12:34:56+02:00')",
      "localdatetime('2020-01-02T03:04:05')",
      "datetime('2020-01-02T03:04:05Z')",
      "duration('P1Y2M3DT4H5M6S')",
  };
  int label = 0;
  for (const char* lit : literals) {
    SCOPED_TRACE(lit);
    const json expected = rows(std::string("RETURN ") + lit + " AS p");
    ASSERT_TRUE(expected.is_array()) << expected;
    const std::string l = "K" + std::to_string(label++);
    const json created = rows("CREATE (n:" + l + " {p: " + lit + "}) RETURN n.p AS p");
    EXPECT_EQ(created, expected);
    const json back = rows("MATCH (n:" + l + ") RETURN n.p AS p");
    EXPECT_EQ(back, expected);
  }
  EXPECT_EQ(count("node_property"), label);
  // Lists are stored in their list encodings, never as text.
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property WHERE typeof(value) = 'text' AND value LIKE '[%'"), 0);
  expect_shape_exact("one node per value kind");
}

TEST_P(WriteCreate, NullPropertiesAreNotStored) {
  const json r = rows("CREATE (n:N {a: null, b: 1}) RETURN n");
  ASSERT_TRUE(r.is_array() && r.size() == 1) << r;
  EXPECT_EQ(r[0][0]["properties"], json({{"b", 1}}));
  EXPECT_EQ(count("node_property"), 1);
}

TEST_P(WriteCreate, MatchThenCreateOnePatternPerMatchedRow) {
  const std::string setup = run("CREATE (:Person {name: 'x'}), (:Person {name: 'z'}), (:Person {name: 'x'})");
  ASSERT_EQ(setup, "");
  const json r = rows("MATCH (a:Person {name: 'x'}) CREATE (a)-[:KNOWS]->(b:Person {name: 'y'}) RETURN b.name");
  EXPECT_EQ(r, json::parse(R"([["y"], ["y"]])"));
  const RawDb db = raw();
  EXPECT_EQ(count("node"), 5);
  EXPECT_EQ(db.int_value("SELECT count(DISTINCT from_node) * 10 + count(DISTINCT to_node) FROM edge"), 22);
  // Every relationship starts at a matched node and ends at a new one.
  EXPECT_EQ(db.int_value("SELECT count(*) FROM edge e JOIN node_property p ON p.node_id = e.from_node "
                         "WHERE p.value = 'x'"),
            2);
  EXPECT_EQ(db.int_value("SELECT count(*) FROM edge e JOIN node_property p ON p.node_id = e.to_node "
                         "WHERE p.value = 'y'"),
            2);
  expect_shape_exact("MATCH ... CREATE");

  // A MATCH without rows creates nothing.
  const json none = rows("MATCH (a:Person {name: 'nobody'}) CREATE (a)-[:KNOWS]->(:Person) RETURN a");
  EXPECT_EQ(none, json::array());
  EXPECT_EQ(count("node"), 5);
}

// Maps, nodes and relationships are values of a query, never of the graph:
// CREATE and MERGE refuse them, written in the text or computed, alone or in
// a list, and the failed statement leaves nothing behind.
TEST_P(WriteCreate, ValuesTheGraphCannotStoreAreRefused) {
  ASSERT_EQ(run("CREATE (:Keep {k: 1})"), "");
  struct Case {
    const char* cypher;
    const char* message;
  };
  const char* const kAtLowering = "property 'x' cannot hold ";
  const Case cases[] = {
      {"CREATE (:M {x: {a: 1}})", kAtLowering},
      {"CREATE (:M {x: [1, {a: 1}]})", kAtLowering},
      {"CREATE ()-[:R {x: {a: 1}}]->()", kAtLowering},
      {"MERGE (:M {x: {a: 1}})", kAtLowering},
      {"MATCH (k:Keep) CREATE (:M {x: k})", kAtLowering},
      {"MATCH (k:Keep) CREATE (:M {x: [k]})", kAtLowering},
      {"MATCH (k:Keep) MERGE (:M {x: k})", kAtLowering},
      {"CREATE (a:A)-[r:R]->(b:B) WITH r CREATE (:M {x: r})", kAtLowering},
      {"WITH {a: 1} AS m CREATE (:M {x: m})", "a map cannot be stored as a property value"},
      {"UNWIND [{a: 1}, {a: 2}] AS m CREATE (:M {x: m})", "a map cannot be stored as a property value"},
      {"MATCH (k:Keep) WITH collect(k) AS l CREATE (:M {x: l})", "a list holding maps, nodes or relationships"},
      {"WITH [1, {a: 1}] AS l CREATE (:M {x: l})", "a list holding maps, nodes or relationships"},
      {"WITH {a: 1} AS m MERGE (:M {x: m})", "a map cannot be stored as a property value"},
  };
  for (const Case& c : cases) {
    const std::string err = run(c.cypher);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.cypher << "\n" << err;
  }
  EXPECT_EQ(count("node"), 1);
  EXPECT_EQ(count("edge"), 0);
  EXPECT_EQ(count("node_property"), 1);
  expect_shape_exact("refused values");
  // A list of plain values, texts with braces in them included, is stored.
  EXPECT_EQ(rows("CREATE (n:M {x: [1, '{a}', ['}']]}) RETURN n.x"), json::parse(R"([[[1, "{a}", ["}"]]]])"));
}

// CREATE makes nothing for a node bound earlier: labels or properties written
// on it are refused (they would be dropped), a bare reference links to it.
TEST_P(WriteCreate, BoundNodesTakeNoLabelsOrProperties) {
  ASSERT_EQ(run("CREATE (:P {k: 1})"), "");
  for (const char* cypher : {
           "MATCH (a:P) CREATE (a {x: 1})",
           "MATCH (a:P) CREATE (a:Q)",
           "MATCH (a:P {k: 1}) CREATE (a:Q)-[:R]->(:Z)",
           "MATCH (a:P) WITH a CREATE (:Z)<-[:R]-(a {x: 2})",
           "CREATE (a:N) WITH a CREATE (a:M)",
       }) {
    const std::string err = run(cypher);
    EXPECT_NE(err.find("which is already bound; use SET to change it"), std::string::npos) << cypher << "\n" << err;
  }
  EXPECT_EQ(count("node"), 1);
  EXPECT_EQ(count("node_property"), 1);
  EXPECT_EQ(rows("MATCH (a:P) CREATE (a {})-[:R]->(b:Z) RETURN labels(a), b.x"), json::parse(R"([[["P"], null]])"));
  EXPECT_EQ(count("edge"), 1);
}


// A property value reads the nodes its CREATE made before it, with or without
// rows before the CREATE: each statement runs, then its check reads back what
// it stored. The element itself, an element after it and the clause's
// relationships (made once both their ends exist) are not made yet: reading
// one is refused and writes nothing.
TEST_P(WriteCreate, PropertiesReadNodesCreatedEarlierInTheClause) {
  ASSERT_EQ(run("CREATE (:Seed {id: 5})"), "");
  struct Case {
    const char* write;
    const char* check;
    const char* rows;
  };
  const Case cases[] = {
      {"CREATE (a:End {id: 0}), (:Begin {num: a.id})", "MATCH (b:Begin) RETURN b.num", "[[0]]"},
      {"CREATE (a:C {x: 1}), (b:C {y: a.x + 1}), (c:C {z: b.y})", "MATCH (n:C) RETURN n.x, n.y, n.z ORDER BY id(n)",
       "[[1,null,null],[null,2,null],[null,null,2]]"},
      {"CREATE (a:E {id: 7})-[:R {w: a.id}]->(b:E {v: a.id + 1})",
       "MATCH (a:E)-[r:R]->(b:E) RETURN a.id, r.w, b.v", "[[7,7,8]]"},
      {"CREATE ()-[:R]->(a:F {x: 'f'}), (:G {y: a.x + '!', l: labels(a)})", "MATCH (g:G) RETURN g.y, g.l",
       R"([["f!",["F"]]])"},
      {"CREATE (a:H {x: 1}), (a)-[:R]->(:I {y: a.x + 1})", "MATCH (:H)-[:R]->(i:I) RETURN i.y", "[[2]]"},
      {"CREATE (a:J {x: 3}) CREATE (:K {y: a.x * 2})", "MATCH (k:K) RETURN k.y", "[[6]]"},
      {"MATCH (s:Seed) CREATE (b:L {v: s.id + 1}), (:M {w: b.v * 10})", "MATCH (m:M) RETURN m.w", "[[60]]"},
      {"UNWIND [1, 2] AS i CREATE (a:U {i: i}), (:V {j: a.i * 10})", "MATCH (v:V) RETURN v.j ORDER BY v.j",
       "[[10],[20]]"},
      {"WITH 4 AS four CREATE (a:W {x: four}), (:X {y: [a.x, size([(a)-->() | 1])]})", "MATCH (x:X) RETURN x.y",
       "[[[4,0]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    EXPECT_EQ(run(c.write), "");
    EXPECT_EQ(rows(c.check), json::parse(c.rows));
  }
  EXPECT_EQ(rows("CREATE (a {x: 1}), (b {y: a.x + 1}) RETURN a.x, b.y"), json::parse("[[1,2]]"));
  expect_shape_exact("CREATE reading its own nodes");

  const std::vector<std::string> before = snapshot();
  const std::pair<const char*, const char*> refused[] = {
      {"CREATE (:Begin {num: a.id}), (a:End {id: 0})", "a"},
      {"CREATE (a:S {x: 1, y: a.x})", "a"},
      {"CREATE (a)-[r:R {w: 5}]->(b {y: r.w})", "r"},
      {"CREATE (a)-[r:R {w: 5}]->(b), (c {y: r.w})", "r"},
      {"CREATE (a)-[:R {w: b.v}]->(b {v: 1})", "b"},
      {"UNWIND [1] AS i CREATE (a {x: i, y: a.x})", "a"},
  };
  for (const auto& [text, name] : refused) {
    EXPECT_EQ(run(text), std::string("Invalid query: CREATE cannot read '") + name +
                             "' before it is created: a property value reads only the nodes created earlier in the "
                             "same CREATE")
        << text;
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace capi_test
