// Statements the language refuses because they cannot mean what they say
// fail before anything runs, with a message that names what is wrong; the
// valid statements beside each (the same shape with a new name, an integer,
// a number) still run. Rows worked out by hand on a -> b.
#include <cstdint>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class RefusedStatements : public WriteDb {
 protected:
  // (:P {name: 'a'})-[:T]->(:P {name: 'b'}).
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (:P {name: 'a'})-[:T]->(:P {name: 'b'})"), "");
  }

  // The rows of a read, "ok" for a write that returns nothing, or the JSON
  // string "error: <message>".
  json outcome(const std::string& text, DalqQueryParams* params = nullptr) {
    if (text.find("RETURN") == std::string::npos) {
      const std::string e = run(text, params);
      return e.empty() ? json("ok") : json("error: " + message(e));
    }
    return rows(text, params);
  }

  // Every text fails with a message holding its fragment, and writes nothing.
  void expect_refused(const std::vector<std::pair<std::string, std::string>>& cases,
                      DalqQueryParams* params = nullptr) {
    const auto before = snapshot();
    for (const auto& [text, fragment] : cases) {
      SCOPED_TRACE(text);
      const json got = outcome(text, params);
      ASSERT_TRUE(got.is_string()) << got.dump();
      const std::string s = got.get<std::string>();
      EXPECT_EQ(s.rfind("error: ", 0), 0u) << s;
      EXPECT_NE(s.find(fragment), std::string::npos) << s;
    }
    EXPECT_EQ(snapshot(), before);
  }
};
DALQ_WRITE_SUITE(RefusedStatements);

// A path's name is new: bound before (by an earlier clause, an earlier
// pattern of the clause, or the path's own elements) it would stand for two
// things, and the reads kept one of them.
TEST_P(RefusedStatements, APathNameIsNew) {
  const std::string bound = "VariableAlreadyBound: 'p' is already bound, so it cannot name a path";
  expect_refused({
      {"MATCH (p)-->() MATCH p = ()-->() RETURN p", bound},
      {"MATCH ()<-[p]-() MATCH p = ()-->() RETURN p", bound},
      {"MATCH ()-[p*]->() MATCH p = ()-->() RETURN p", bound},
      {"MATCH (p)-->(), p = ()-->() RETURN p", bound},
      {"MATCH p = (p)-->() RETURN p", bound},
      {"MATCH p = ()-->(p) RETURN p", bound},
      {"MATCH p = ()-[p]->() RETURN p", bound},
      {"MATCH p = ()-[p*]->() RETURN p", bound},
      {"MATCH p = ()-->() MATCH p = ()-->() RETURN p", bound},
      {"MATCH p = ()-->() OPTIONAL MATCH p = ()-->() RETURN p", bound},
      {"WITH 1 AS p MATCH p = ()-->() RETURN p", bound},
      {"WITH {x: []} AS p MATCH p = ()-->() RETURN p", bound},
      {"UNWIND [1] AS p MATCH p = ()-->() RETURN p", bound},
      {"MATCH (p:P {name: 'a'}) MERGE p = (:Q)-[:T]->(:Q)", bound},
      {"MATCH p = ()-->() CREATE p = (:Q)", "CREATE cannot bind path 'p': the variable is already bound"},
      {"CREATE p = (:Q)-[:T]->(:Q) CREATE p = (:Q)-[:T]->(:Q)", "already bound"},
  });
  const CaseTable valid = {
      {"MATCH p = (x)-->(y) RETURN length(p), x.name, y.name", R"([[1, "a", "b"]])"},
      {"MATCH (x)-->() MATCH p = (x)-->(y) RETURN length(p), y.name", R"([[1, "b"]])"},
      {"MATCH p = (x)-->(), q = (x) RETURN length(p) + length(q), x.name", R"([[1, "a"]])"},
      // Past a WITH that drops it the name is free again.
      {"MATCH p = ()-->() WITH length(p) AS l MATCH p = ()-->() RETURN l, length(p)", "[[1, 1]]"},
      {"MATCH p = ()-->() RETURN length(p) AS l UNION MATCH p = ()-->() RETURN length(p) AS l", "[[1]]"},
  };
  expect_table(valid, [&](const std::string& t) { return outcome(t); });
}

// range() counts in integers: a step of 0, or an argument the statement shows
// to be no integer, is refused where the run gave null in place of a list.
TEST_P(RefusedStatements, RangeTakesIntegersAndAStepOtherThanZero) {
  const std::string ints = "TypeError: InvalidArgumentType: range() expects integer arguments, got ";
  expect_refused({
      {"RETURN range(0, 5, 0)", "ArgumentError: NumberOutOfRange: range() step must not be 0"},
      {"RETURN range(2, -8, 1 - 1)", "range() step must not be 0"},
      {"UNWIND range(0, 3, 0) AS x RETURN x", "range() step must not be 0"},
      {"RETURN range(0, 1.5)", ints + "1.5 (a float)"},
      {"RETURN range(-1.0, 1)", "(a float)"},
      {"RETURN range(true, 1)", ints + "true (a boolean)"},
      {"RETURN range(0, 'x')", ints + "'x' (a string)"},
      {"RETURN range(0, 1, [1])", ints + "[1] (a list)"},
      {"RETURN range({s: 0}, 1)", "(a map)"},
      {"WITH 2.5 AS e RETURN range(0, e)", ints + "e (a float)"},
      {"UNWIND ['a'] AS e RETURN range(0, e)", ints + "e (a string)"},
      {"MATCH (n:P) RETURN range(0, n)", ints + "n (a node)"},
      {"MATCH (n:P) UNWIND range(0, 2, 0) AS x SET n.x = x", "range() step must not be 0"},
  });
  DalqQueryParams* params = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_json(params, u8("e"), 1, u8("1.5"), 3, nullptr), DALQ_OK);
  expect_refused({{"RETURN range(0, $e)", ints + "the parameter $e (a float)"}}, params);
  dalq_query_params_free(params);

  const CaseTable valid = {
      {"RETURN range(0, 5, 2), range(5, 0, -2), range(3, 1), range(0, 0)", "[[[0, 2, 4], [5, 3, 1], [], [0]]]"},
      {"RETURN range(0, 2 + 1), range(0, size('ab')), range(-1, 1)", "[[[0, 1, 2, 3], [0, 1, 2], [-1, 0, 1]]]"},
      {"WITH 2 AS e UNWIND range(0, e) AS x RETURN x", "[[0], [1], [2]]"},
      {"RETURN [x IN [1, 2] | range(0, x)]", "[[[[0, 1], [0, 1, 2]]]]"},
      // A name that held a float outside is an integer inside the comprehension.
      {"WITH 1.5 AS x RETURN [x IN [1] | range(0, x)]", "[[[[0, 1]]]]"},
  };
  expect_table(valid, [&](const std::string& t) { return outcome(t); });
}

// CREATE (a) or MERGE (a) of a node bound before writes nothing and tests
// nothing; a bound node beside a relationship is that relationship's end.
TEST_P(RefusedStatements, ANodeBoundBeforeIsNoPatternOfItsOwn) {
  const std::string create = "VariableAlreadyBound: CREATE cannot write the node 'a' alone, which is already bound";
  const std::string merge = "VariableAlreadyBound: MERGE cannot write the node 'a' alone, which is already bound";
  expect_refused({
      {"MATCH (a:P) CREATE (a)", create},
      {"MATCH (a:P) WITH a CREATE (a)", create},
      {"MATCH (a:P) CREATE (b:Q), (a)", create},
      {"CREATE (a:X) CREATE (a)", create},
      {"CREATE (a:X), (a)", create},
      {"MATCH (a:P) FOREACH (i IN [1] | CREATE (a))", create},
      {"MATCH (a:P) MERGE (a)", merge},
      {"MATCH (a:P) MERGE (a) RETURN a.name", merge},
      // Labels or properties on it keep their own message.
      {"MATCH (a:P) CREATE (a:Q)", "CREATE cannot add labels or properties to 'a', which is already bound"},
  });
  const CaseTable valid = {
      {"MATCH (a:P {name: 'a'}) MERGE (a)-[:T]->(b) RETURN b.name", R"([["b"]])"},
      {"MATCH (a:P {name: 'a'}) CREATE (a)-[:U]->(c:Q) RETURN c.name", "[[null]]"},
      {"CREATE (a:X) CREATE (a)-[:U]->(:Y) RETURN labels(a)", R"([[["X"]]])"},
      {"MATCH (a:P) WITH a.name AS n CREATE (a:R {n: n}) RETURN a.n ORDER BY a.n", R"([["a"], ["b"]])"},
      {"MATCH (a:P {name: 'b'}) MERGE (c:Z) RETURN a.name, labels(c)", R"([["b", ["Z"]]])"},
  };
  expect_table(valid, [&](const std::string& t) { return outcome(t); });
  EXPECT_EQ(outcome("MATCH (a)-[r]->(b) RETURN a.name, type(r), labels(b) ORDER BY type(r), labels(b)"),
            json::parse(R"([["a", "T", ["P"]], ["a", "U", ["Q"]], [null, "U", ["Y"]]])"));
}

// Adjacent CREATE clauses run as one, yet each sees the nodes made before it
// as bound, as a CREATE after WITH does: labels or properties on one are
// refused where they were added to the node.
TEST_P(RefusedStatements, ACreateSeesTheNodesOfTheCreateBeforeItAsBound) {
  const std::string bound = "CREATE cannot add labels or properties to 'n', which is already bound; use SET";
  expect_refused({
      {"CREATE (n:Foo) CREATE (n:Bar)-[:OWNS]->(:Dog)", bound},
      {"CREATE (n {k: 1}) CREATE (n:Bar)", bound},
      {"CREATE (n:Foo) CREATE (n {k: 2})-[:OWNS]->(:Dog)", bound},
      {"CREATE (n:Foo) CREATE (m:Bar) CREATE (n:Baz)", bound},
      {"MATCH (a:P {name: 'a'}) CREATE (n:Foo) CREATE (n:Bar) RETURN n", bound},
      {"CREATE (n:Foo) WITH n CREATE (n:Bar)", bound},
  });
  const CaseTable valid = {
      {"CREATE (n:Foo) CREATE (n)-[:OWNS]->(:Dog) RETURN labels(n)", R"([[["Foo"]]])"},
      {"CREATE (n:Foo) CREATE (m:Bar {k: 1}) RETURN labels(n), labels(m), m.k", R"([[["Foo"], ["Bar"], 1]])"},
      {"MATCH (n:Foo) CREATE (m:Q {k: 2}) RETURN labels(m), m.k", R"([[["Q"], 2], [["Q"], 2]])"},
  };
  expect_table(valid, [&](const std::string& t) { return outcome(t); });
}

// -, *, /, % and ^ take numbers: a text, a Boolean, a list or a map the
// statement shows is refused (% gave 0 for a text, and a quantifier over
// texts answered), also where a comprehension's variable ranges over a
// written list. + keeps its texts and lists.
TEST_P(RefusedStatements, NumericOperatorsTakeNumbers) {
  const std::string mod = "TypeError: modulo operands must be numeric";
  expect_refused({
      {"RETURN none(x IN ['Clara'] WHERE x % 2 = 0) AS r", mod},
      {"RETURN any(x IN [false, true] WHERE x % 2 = 0) AS r", mod},
      {"RETURN all(x IN ['a', 'b'] WHERE x * 2 > 1) AS r", "TypeError: multiplication operands must be numeric"},
      {"RETURN single(x IN ['a'] WHERE -x < 0) AS r", "TypeError: subtraction operands must be numeric"},
      {"RETURN [x IN ['a'] | x / 2] AS r", "TypeError: division operands must be numeric"},
      {"RETURN [x IN [[1]] | x - 1] AS r", "TypeError: subtraction operands must be numeric"},
      {"RETURN 'Clara' % 2", mod},
      {"RETURN true % 2", mod},
      {"WITH 'a' AS s RETURN s % 2", mod},
      {"UNWIND ['a', 'b'] AS s RETURN s % 2", mod},
      {"RETURN [1, 2] * 2", "TypeError: multiplication operands must be numeric"},
      {"WITH {k: 1} AS m RETURN m - 1", "TypeError: subtraction operands must be numeric"},
      {"MATCH (n:P) SET n.v = 'x' % 2", mod},
  });
  const CaseTable valid = {
      {"RETURN none(x IN [1, 3] WHERE x % 2 = 0), any(x IN [1.5, 2] WHERE x % 2 = 0)", "[[true, true]]"},
      // A list of mixed kinds is read element by element as it runs.
      {"RETURN [x IN [1, 'a'] WHERE x = 1 | x % 2]", "[[[1]]]"},
      // The comprehension's own variable hides the outer text.
      {"WITH 'a' AS x RETURN [x IN [1, 2] | x * 2]", "[[[2, 4]]]"},
      {"WITH 'a' AS x RETURN reduce(s = 0, x IN [1, 2] | s + x * 2)", "[[6]]"},
      {"RETURN 'a' + 1, [1] + 'x', 7 % 3, -7 % 3", R"([["a1", [1, "x"], 1, -1]])"},
      {"WITH 5 AS n RETURN n % 2, n * 2 - 1, -n", "[[1, 9, -5]]"},
  };
  expect_table(valid, [&](const std::string& t) { return outcome(t); });
}

}  // namespace
}  // namespace capi_test
