// DELETE and DETACH DELETE end to end through the C interface: relationships,
// node sets, named paths, values that hold entities, the refusal to leave a
// relationship without its node, reads of deleted entities later in the
// statement, and chains of blocks, each statement atomic; the graph-shape
// statistics equal a recount after every statement.
#include "capi/write_fixture.h"

namespace capi_test {
namespace write_delete_test {
namespace {

using nlohmann::json;

constexpr const char* kGraph =
    "CREATE (a:P {name: 'a'})-[:T {w: 1}]->(b:P {name: 'b'})-[:T {w: 2}]->(c:Q {name: 'c'}), "
    "(a)-[:U]->(c), (d:P:Q {name: 'd'})";
// graph() of kGraph.
constexpr const char* kUnchanged = R"([["a"],["b"],["c"],["d"]] [["a","T","b"],["a","U","c"],["b","T","c"]])";

class WriteDelete : public WriteDb {
 protected:
  void reset() {
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    ASSERT_EQ(run(kGraph), "");
  }
  // Node names and relationship weights left, as one text.
  std::string graph() {
    return rows("MATCH (n) RETURN n.name ORDER BY n.name").dump() + " " +
           rows("MATCH (x)-[r]->(y) RETURN x.name, type(r), y.name ORDER BY x.name, type(r), y.name").dump();
  }
};
DALQ_WRITE_SUITE(WriteDelete);

TEST_P(WriteDelete, TargetsOfEveryKind) {
  struct Case {
    const char* write;
    const char* graph;  // graph() afterwards
  };
  const Case cases[] = {
      {"MATCH (a)-[r:T]->(b) DELETE r", R"([["a"],["b"],["c"],["d"]] [["a","U","c"]])"},
      {"MATCH (a)-[r:T]->(b) WHERE r.w = 2 DELETE r", R"([["a"],["b"],["c"],["d"]] [["a","T","b"],["a","U","c"]])"},
      {"MATCH (n:P) DETACH DELETE n", R"([["c"]] [])"},
      {"MATCH (n:Q) DETACH DELETE n", R"([["a"],["b"]] [["a","T","b"]])"},
      {"MATCH (n {name: 'd'}) DELETE n", R"([["a"],["b"],["c"]] [["a","T","b"],["a","U","c"],["b","T","c"]])"},
      // Relationships deleted by the same DELETE do not hold their nodes back.
      {"MATCH (a {name: 'a'})-[r]->(b) DELETE r, a", R"([["b"],["c"],["d"]] [["b","T","c"]])"},
      {"MATCH (a)-[r]->(b) DELETE r, a, b", R"([["d"]] [])"},
      // The same node from several rows, and twice in one DELETE.
      {"MATCH (n)-->() DETACH DELETE n, n", R"([["c"],["d"]] [])"},
      // Named paths.
      {"MATCH p = (a {name: 'a'})-[:T]->(b)-[:T]->(c) DETACH DELETE p", R"([["d"]] [])"},
      {"MATCH p = (x {name: 'b'})-[:T]->(y) DETACH DELETE p", R"([["a"],["d"]] [])"},
      {"MATCH p = (n {name: 'd'}) DELETE p", R"([["a"],["b"],["c"]] [["a","T","b"],["a","U","c"],["b","T","c"]])"},
      // Values that hold nodes and relationships.
      {"MATCH (n:Q) WITH collect(n) AS ns UNWIND ns AS x DETACH DELETE x", R"([["a"],["b"]] [["a","T","b"]])"},
      {"MATCH (n:Q) WITH collect(n) AS ns DETACH DELETE ns[0], ns[1]", R"([["a"],["b"]] [["a","T","b"]])"},
      {"MATCH ()-[r:T]->() WITH {k: r} AS m DELETE m.k", R"([["a"],["b"],["c"],["d"]] [["a","U","c"]])"},
      {"MATCH (a {name: 'a'})-[r:U]->(c) WITH [a, r] AS l DELETE l[1]",
       R"([["a"],["b"],["c"],["d"]] [["a","T","b"],["b","T","c"]])"},
      // A list that holds one node is the path of that node.
      {"MATCH (n {name: 'd'}) WITH collect(n) AS ns DELETE ns", R"([["a"],["b"],["c"]] [["a","T","b"],["a","U","c"],)"
                                                                R"(["b","T","c"]])"},
      {"MATCH p = (a {name: 'a'})-[:T]->(b) WITH collect(p) AS ps DETACH DELETE ps[0]", R"([["c"],["d"]] [])"},
      // A null value deletes nothing.
      {"MATCH (n:Q) WITH collect(n) AS ns DETACH DELETE ns[5]", kUnchanged},
      // A type, label or key the database has never seen matches nothing:
      // never every relationship.
      {"MATCH ()-[r:NOPE]->() DELETE r", kUnchanged},
      {"MATCH ()-[r:NOPE|U]->() DELETE r", R"([["a"],["b"],["c"],["d"]] [["a","T","b"],["b","T","c"]])"},
      {"MATCH ()-[r:NOPE]-() DELETE r", kUnchanged},
      {"MATCH (a:P)-[r:NOPE]-(b) DELETE r", kUnchanged},
      {"MATCH (a)-[r:NOPE]->(b) DETACH DELETE a", kUnchanged},
      {"MATCH (a)-[:NOPE]->(b) DETACH DELETE b", kUnchanged},
      {"MATCH ()-[r {nokey: 1}]->() DELETE r", kUnchanged},
      {"MATCH ()-[r:T {nokey: 1}]-() DELETE r", kUnchanged},
      {"MATCH (n:Nope) DETACH DELETE n", kUnchanged},
      {"MATCH (n {nokey: 1}) DETACH DELETE n", kUnchanged},
      {"MATCH ()-[r]->() WHERE type(r) = 'NOPE' DELETE r", kUnchanged},
      {"MATCH ()-[r]->() WHERE r.nokey = 1 DELETE r", kUnchanged},
      {"MATCH (n) WHERE n:Nope DETACH DELETE n", kUnchanged},
      {"MATCH (n) WHERE n.nokey = 'x' OR n:Nope DETACH DELETE n", kUnchanged},
      // ... and reads null.
      {"MATCH ()-[r:T]->() WHERE r.nokey IS NULL DELETE r", R"([["a"],["b"],["c"],["d"]] [["a","U","c"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    reset();
    ASSERT_EQ(run(c.write), "");
    EXPECT_EQ(graph(), c.graph);
    expect_shape_exact(c.write);
  }
}

TEST_P(WriteDelete, ConnectedNodeIsRefusedAndNothingChanges) {
  reset();
  const std::string before = graph();
  const auto snap = snapshot();
  for (const char* text : {"MATCH (n {name: 'b'}) DELETE n", "MATCH (n:P) DELETE n",
                           "MATCH (a {name: 'a'})-[r:T]->() DELETE r, a",
                           "MATCH p = (x {name: 'b'})-[:T]->(y) DELETE p"}) {
    SCOPED_TRACE(text);
    const std::string e = run(text);
    // The message names the node and the way out, and shows no SQL.
    EXPECT_EQ(e.rfind("ConstraintError: DeleteConnectedNode: cannot delete node ", 0), 0u) << e;
    EXPECT_NE(e.find("because it still has relationships; delete them first or use DETACH DELETE"),
              std::string::npos) << e;
    EXPECT_EQ(e.find("SQL"), std::string::npos) << e;
    EXPECT_EQ(graph(), before);
    EXPECT_EQ(snapshot(), snap);
  }
  expect_shape_exact("refused deletes");
}

TEST_P(WriteDelete, DeletedEntitiesLaterInTheStatement) {
  reset();
  // Properties of a deleted entity read null; its type is still known.
  EXPECT_EQ(sorted_rows("MATCH (a)-[r:T]->(b) DELETE r RETURN type(r), r.w, b.name"),
            json::parse(R"([["T",null,"b"],["T",null,"c"]])"));
  EXPECT_EQ(rows("MATCH (n {name: 'd'}) DELETE n RETURN n.name, count(*)"), json::parse("[[null,1]]"));
  EXPECT_EQ(rows("MATCH (n:P) DETACH DELETE n WITH count(*) AS gone MATCH (m) RETURN gone, count(m)"),
            json::parse("[[2,1]]"));
  // In a later block too.
  reset();
  EXPECT_EQ(rows("MATCH (n {name: 'd'}) DELETE n WITH n RETURN n.name, n.nokey"), json::parse("[[null,null]]"));
  // A deleted path keeps its length; its nodes read no properties.
  const json p = rows("MATCH p = (a {name: 'a'})-[:T]->(b) DETACH DELETE p RETURN length(p), nodes(p)");
  ASSERT_TRUE(p.is_array() && p.size() == 1) << p.dump();
  EXPECT_EQ(p[0][0], 1);
  ASSERT_EQ(p[0][1].size(), 2u);
  EXPECT_EQ(p[0][1][1]["properties"], json::object());
  expect_shape_exact("deletes with RETURN");
}

TEST_P(WriteDelete, ChainsAreAtomic) {
  reset();
  // SET, then WITH, MATCH and DELETE, then RETURN.
  EXPECT_EQ(rows("MATCH (n:P) SET n.seen = true WITH n MATCH (n)-[r:T]->(m) DELETE r "
                 "RETURN n.name, n.seen, m.name ORDER BY n.name"),
            json::parse(R"([["a",true,"b"],["b",true,"c"]])"));
  EXPECT_EQ(graph(), R"([["a"],["b"],["c"],["d"]] [["a","U","c"]])");
  expect_shape_exact("a chain of SET and DELETE");

  // A chain whose last block fails changes nothing, inside a host
  // transaction as well as outside one.
  reset();
  const std::string before = graph();
  const auto snap = snapshot();
  const char* failing = "MATCH (n:P) SET n.x = 1, n:Z WITH n MATCH (n)-[r:T]->(m) DELETE r WITH m DELETE m";
  EXPECT_NE(run(failing).find("DeleteConnectedNode"), std::string::npos);
  EXPECT_EQ(graph(), before);
  EXPECT_EQ(snapshot(), snap);

  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "MATCH (n {name: 'd'}) SET n.kept = 1", &err), DALQ_OK) << take_err(err);
  EXPECT_NE(dalq_tx_run(tx, failing, &err), DALQ_OK);
  EXPECT_NE(take_err(err).find("DeleteConnectedNode"), std::string::npos);
  ASSERT_EQ(dalq_tx_run(tx, "MATCH (n {name: 'c'}) DETACH DELETE n", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(graph(), R"([["a"],["b"],["d"]] [["a","T","b"]])");
  EXPECT_EQ(rows("MATCH (n) WHERE n.x IS NOT NULL OR n:Z RETURN count(*)"), json::parse("[[0]]"));
  EXPECT_EQ(rows("MATCH (n {name: 'd'}) RETURN n.kept"), json::parse("[[1]]"));
  expect_shape_exact("a failed chain inside a transaction");
}

TEST_P(WriteDelete, Refusals) {
  reset();
  struct Refusal {
    const char* write;
    const char* error;
  };
  const Refusal cases[] = {
      {"MATCH (n) DELETE x", "Invalid query: DELETE unknown variable 'x' (not a node, edge, path, or carried value "
                             "alias in scope)"},
      {"MATCH (n) DELETE n.name", "Invalid query: DELETE/DETACH DELETE expects a node, relationship, or path-valued "
                                  "expression"},
  };
  const std::string before = graph();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.write);
    EXPECT_EQ(run(c.write), c.error);
  }
  EXPECT_EQ(graph(), before);
  // A value that holds no node, relationship or path fails the statement when
  // it runs, whatever else the statement deleted first.
  const auto snap = snapshot();
  const std::pair<const char*, const char*> values[] = {
      {"MATCH (n:Q) WITH collect(n) AS ns DETACH DELETE ns", "a list"},
      {"MATCH (a {name: 'a'})-[r:U]->(c) WITH [a, r] AS l DETACH DELETE l", "a list"},
      {"MATCH (n:Q) WITH n, 5 AS x DETACH DELETE n, x", "an integer"},
      {"WITH [1, 2] AS x DELETE x", "a list"},
      {"UNWIND [1] AS x DELETE x", "an integer"},
      {"WITH {k: 1} AS m DELETE m", "a map"},
      {"UNWIND [{k: 1}] AS m DETACH DELETE m", "a map"},
      {"UNWIND ['a', 1.5, true] AS v DELETE v", "a string"},
  };
  for (const auto& [text, what] : values) {
    SCOPED_TRACE(text);
    EXPECT_EQ(run(text), std::string("TypeError: InvalidArgumentType: DELETE expects a node, a relationship or a path, not ") + what);
    EXPECT_EQ(snapshot(), snap);
  }
}

}  // namespace
}  // namespace write_delete_test
}  // namespace capi_test
