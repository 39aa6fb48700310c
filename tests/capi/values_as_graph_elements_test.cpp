// A name bound to something other than a node (or relationship) is no node
// (or relationship) of a pattern, and a node, relationship, path or map is
// added to nothing but a list. Where the statement shows what the name holds
// (a literal, a parameter's value, a computed value, another kind of graph
// element) it fails before anything runs; where only the run tells (an
// element taken from a list) it fails when the pattern reads it. Either way
// nothing is written.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class ValuesAsGraphElements : public WriteDb {
 protected:
  // a -> b, node ids 1 and 2.
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:T {w: 1}]->(:P {name: 'b'})"), "");
  }

  // The rows of a read, the JSON string "error: <message>" of a failure,
  // and "ok" for a write that returns nothing.
  json outcome(const std::string& text, DalqQueryParams* params = nullptr) {
    if (text.find("RETURN") == std::string::npos) {
      const std::string e = run(text, params);
      return e.empty() ? json("ok") : json("error: " + message(e));
    }
    json got = rows(text, params);
    if (got.is_string()) return "error: " + message(got.get<std::string>().substr(7));
    return got;
  }
};
DALQ_WRITE_SUITE(ValuesAsGraphElements);

std::string conflict(const char* var, const char* held, const char* element) {
  return std::string("error: Invalid query: VariableTypeConflict: '") + var + "' is bound to " + held +
         ", which cannot be a " + element + " of a pattern";
}

TEST_P(ValuesAsGraphElements, APatternNamesOnlyTheElementsItsNamesHold) {
  const std::string not_a_node = "error: TypeError: InvalidArgumentValue: a node of a pattern expects a node or null";
  const CaseTable cases = {
      // Known before the statement runs.
      {"WITH 2 AS x MATCH (x) RETURN x.name", conflict("x", "an integer", "node")},
      {"UNWIND [1, 2] AS x MATCH (x) RETURN x.name", conflict("x", "an integer", "node")},
      {"UNWIND range(1, 2) AS x MATCH (x)-->(y) RETURN y.name", conflict("x", "an integer", "node")},
      {"WITH 'a' AS x MATCH (x)-->() RETURN 1", conflict("x", "a string", "node")},
      {"WITH {name: 'a'} AS x MATCH (x) RETURN 1", conflict("x", "a map", "node")},
      {"MATCH (n:P) WITH [n] AS users MATCH (users)-->(m) RETURN m", conflict("users", "a list", "node")},
      {"MATCH (n:P) WITH n.name AS x, n.name + 'x' AS y MATCH (y) RETURN 1", conflict("y", "a value that is no graph element", "node")},
      {"WITH true AS r MATCH ()-[r]->() RETURN r", conflict("r", "a boolean", "relationship")},
      {"WITH 2 AS x OPTIONAL MATCH (x)-->(y) RETURN y", conflict("x", "an integer", "node")},
      {"MATCH ()-[r]->() MATCH (r) RETURN r", conflict("r", "a relationship", "node")},
      {"MATCH ()-[r]->(r) RETURN r", conflict("r", "a relationship", "node")},
      {"MATCH (n:P) MATCH ()-[n]->() RETURN n", conflict("n", "a node", "relationship")},
      {"MATCH p = ()-->() MATCH (p) RETURN p", conflict("p", "a path", "node")},
      {"MATCH ()-[rs*]->() MATCH ()-[rs]->() RETURN 1", conflict("rs", "a list of relationships", "relationship")},
      // Known when the pattern reads it.
      {"MATCH (n:P) WITH collect(n.name)[0] AS x MATCH (x) RETURN x", not_a_node},
      // A WITH item that always holds one kind of element is one of that kind.
      {"MATCH ()-[r]->() WITH collect(r)[0] AS x MATCH (x) RETURN x", conflict("x", "a relationship", "node")},
      {"MATCH (n:P) WITH collect(n)[0] AS x MATCH ()-[x]->() RETURN x", conflict("x", "a node", "relationship")},
      {"MATCH (n:P) WITH [n, 1][0] AS x MATCH (x) RETURN x.name", R"([["a"], ["b"]])", true},
      {"MATCH (n:P) WITH [1, n][0] AS x MATCH (x) RETURN x.name", not_a_node},
      // A value that holds the element is that element; null is none.
      {"MATCH (n:P {name: 'a'}) WITH collect(n)[0] AS x MATCH (x)-->(m) RETURN x.name, m.name", R"([["a", "b"]])"},
      {"MATCH ()-[r]->() WITH head(collect(r)) AS x MATCH (a)-[x]->(b) RETURN a.name, x.w, b.name",
       R"([["a", 1, "b"]])"},
      {"WITH null AS x MATCH (x) RETURN x", "[]"},
      {"MATCH (n:P) WITH n MATCH (n)-->(m) RETURN n.name, m.name", R"([["a", "b"]])"},
  };
  expect_table(cases, [&](const std::string& t) { return outcome(t); });

  // A parameter holds a value, never a graph element.
  DalqQueryParams* params = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_json(params, u8("p"), 1, u8("2"), 1, nullptr), DALQ_OK);
  EXPECT_EQ(outcome("WITH $p AS x MATCH (x) RETURN x.name", params), json(conflict("x", "an integer", "node")));
  dalq_query_params_free(params);
}

TEST_P(ValuesAsGraphElements, WritesNameOnlyTheNodesTheirNamesHold) {
  const auto before = snapshot();
  const CaseTable refused = {
      {"WITH 1 AS x CREATE (x)-[:T]->(:B)", conflict("x", "an integer", "node")},
      {"WITH 1 AS x MERGE (x)-[:T]->(:B)", conflict("x", "an integer", "node")},
      {"MATCH ()-[r]->() CREATE (r)-[:T]->(:B)", conflict("r", "a relationship", "node")},
      {"MATCH (n:P) WITH collect(n.name)[0] AS x CREATE (x)-[:T]->(:B)",
       "error: TypeError: InvalidArgumentType: CREATE expects a node, not a string"},
      {"MATCH ()-[r]->() WITH collect(r)[0] AS x CREATE (x)-[:T]->(:B)", conflict("x", "a relationship", "node")},
      {"MATCH (n:P) WITH collect(n.name)[0] AS x MERGE (x)-[:T]->(:B)",
       "error: TypeError: InvalidArgumentType: MERGE expects a node, not a string"},
  };
  expect_table(refused, [&](const std::string& t) { return outcome(t); });
  EXPECT_EQ(snapshot(), before);
  // The node a value holds is the end of what CREATE and MERGE write.
  EXPECT_EQ(outcome("MATCH (n:P {name: 'b'}) WITH collect(n)[0] AS x CREATE (x)-[:U]->(:B {k: 1}) "
                    "MERGE (x)-[:V]->(:B {k: 2}) RETURN x.name"),
            json::parse(R"([["b"]])"));
  EXPECT_EQ(outcome("MATCH (a:P)-[e]->(b:B) RETURN a.name, type(e), b.k ORDER BY b.k"),
            json::parse(R"([["b", "U", 1], ["b", "V", 2]])"));
  expect_shape_exact("writes through carried nodes");
}

TEST_P(ValuesAsGraphElements, OnlyListsTakeGraphElementsAndMapsInAddition) {
  const std::string add = "TypeError: InvalidArgumentType: cannot add ";
  const std::string refused = "error: Invalid query: " + add;
  const CaseTable cases = {
      // A graph element variable: refused before anything runs, whatever
      // the road (a WHERE reads the variable as the element's id).
      {"MATCH (n:P {name: 'a'}) RETURN n + 1", refused + "a node outside a list"},
      {"MATCH (n:P {name: 'a'}) RETURN 'x' + n", refused + "a node outside a list"},
      {"MATCH ()-[r]->() RETURN r + 'x'", refused + "a relationship outside a list"},
      {"MATCH p = ()-->() RETURN 1 + p", refused + "a path outside a list"},
      {"MATCH (n:P) WHERE n + 1 = 2 RETURN n", refused + "a node outside a list"},
      {"MATCH (n:P) WITH n WHERE n + {k: 1} IS NULL RETURN n", refused + "a node outside a list"},
      {"MATCH (n:P) RETURN n * 2", "error: Invalid query: TypeError: multiplication operands must be numeric"},
      {"MATCH (n:P) WHERE -n < 0 RETURN n", "error: Invalid query: TypeError: subtraction operands must be numeric"},
      {"MATCH (n:P) WHERE n % 2 = 0 RETURN n", "error: Invalid query: TypeError: modulo operands must be numeric"},
      {"MATCH ()-[r]->() RETURN r / 2", "error: Invalid query: TypeError: division operands must be numeric"},
      // A value that holds one: refused as the statement runs.
      {"MATCH (n:P {name: 'a'}) WITH collect(n)[0] AS x RETURN x + 1", "error: " + add + "a node outside a list"},
      {"MATCH (n:P {name: 'a'}) WITH collect(n) AS l RETURN l[0] - 1",
       "error: TypeError: subtraction operands must be numeric"},
      {"MATCH (n:P {name: 'a'}) RETURN 'x' + properties(n)", "error: " + add + "a map outside a list"},
      {"RETURN 'x' + {k: 1}", refused + "a map outside a list"},
      {"WITH {a: 1} AS m RETURN m + {b: 2}", refused + "a map outside a list"},
      // Beside a list each is one element; texts and numbers still join.
      {"MATCH (n:P {name: 'a'}) RETURN size([1] + n), size(n + [1, 2])", "[[2, 3]]"},
      {"MATCH (n:P {name: 'a'}) WITH n, [1] AS l RETURN size(n + l)", "[[2]]"},
      {"MATCH (n:P {name: 'a'}) RETURN [x IN [1] | x + 1]", "[[[2]]]"},
      {"MATCH (n:P {name: 'a'}) RETURN [n IN [1] | n + 1]", "[[[2]]]"},
      {"RETURN [1] + {k: 1}", R"([[[1, {"k": 1}]]])"},
      {"RETURN 'x' + 1, 1 + 'x', 'x' + 1.5", R"([["x1", "1x", "x1.5"]])"},
  };
  expect_table(cases, [&](const std::string& t) { return outcome(t); });
  // In a written value too, where nothing is written.
  const auto before = snapshot();
  EXPECT_EQ(outcome("MATCH (n:P {name: 'a'}) CREATE (:C {v: {k: 1} + 'x'})"), json(refused + "a map outside a list"));
  EXPECT_EQ(outcome("MATCH (n:P {name: 'a'}) SET n.v = n + 1"), json(refused + "a node outside a list"));
  EXPECT_EQ(outcome("MATCH (n:P {name: 'a'}) MERGE (m:M {k: 1}) ON CREATE SET m.v = 1 - n"),
            json("error: Invalid query: TypeError: subtraction operands must be numeric"));
  EXPECT_EQ(outcome("MATCH (n:P {name: 'a'}) SET n.v = 'x' + properties(n)"), json("error: " + add + "a map outside a list"));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace capi_test
