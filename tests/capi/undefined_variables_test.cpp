// A name that no earlier clause binds fails before anything runs, with one
// message wherever a read names it (WHERE of a read or of a writing
// statement, ORDER BY, RETURN and WITH items, MATCH property maps, UNWIND,
// CREATE and MERGE property maps, SET targets and values), and nothing is
// written.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class UndefinedVariables : public WriteDb {};
DALQ_WRITE_SUITE(UndefinedVariables);

TEST_P(UndefinedVariables, FailBeforeRunning) {
  ASSERT_EQ(run("CREATE (:P {name: 'Ann'})-[:R]->(:P {name: 'Bob'})"), "");
  const std::string undefined = "Invalid query: undefined variable 'undefinedVariable'";
  const char* cases[] = {
      "MATCH (s) WHERE s.name = undefinedVariable RETURN s",
      "MATCH (s)-[r]->(t) WHERE r.w = undefinedVariable RETURN s",
      "MATCH (s) WHERE s.name = undefinedVariable RETURN count(*)",
      "UNWIND [1] AS x MATCH (s) WHERE s.name = undefinedVariable RETURN s",
      "MATCH (s) RETURN s ORDER BY undefinedVariable",
      "MATCH (s) RETURN s.name ORDER BY s.name, undefinedVariable.x",
      "MATCH (s) RETURN undefinedVariable",
      "MATCH (s) RETURN [x IN [1] | x + undefinedVariable]",
      "MATCH (s {name: undefinedVariable}) RETURN s",
      "MATCH (s) WITH s WHERE s.name = undefinedVariable RETURN s",
      "MATCH (s) WITH s ORDER BY undefinedVariable RETURN s",
      "UNWIND undefinedVariable AS x RETURN x",
      // Writing statements.
      "MATCH (s) WHERE s.name = undefinedVariable CREATE (:X)",
      "MATCH (s {name: undefinedVariable}) CREATE (:X)",
      "MATCH (s) WITH s WHERE s.name = undefinedVariable SET s.x = 1",
      "MATCH (s) WITH s ORDER BY undefinedVariable LIMIT 1 DELETE s",
      "CREATE (a:X {v: 1}), (:X {w: a.v + undefinedVariable})",
      "CREATE (:X {v: undefinedVariable.k})",
      "UNWIND [1] AS x CREATE (:X {v: [y IN [1] | x + undefinedVariable]})",
      "CREATE (a:X)-[:R {w: undefinedVariable}]->(:X)",
      "MERGE (:X {v: undefinedVariable})",
      "MATCH (s) SET s.x = undefinedVariable",
      "MATCH (s) SET undefinedVariable.x = 1",
      "MATCH (s) SET s.x = undefinedVariable.k",
  };
  for (const char* c : cases) EXPECT_EQ(run(c), undefined) << c;
  // Only what the WITH projects is left after it.
  EXPECT_EQ(run("MATCH (s) WITH s.name AS n RETURN s"), "Invalid query: undefined variable 's'");
  EXPECT_EQ(run("MATCH (s) WITH s.name AS n MATCH (t) WHERE t.name = s.name RETURN t"),
            "Invalid query: undefined variable 's'");
  EXPECT_EQ(count("node"), 2);
  EXPECT_EQ(rows("MATCH (s) WHERE s.x IS NOT NULL RETURN s"), json::array());

  // Names bound anywhere before, or in the clause's own pattern, are known.
  const std::pair<const char*, const char*> bound[] = {
      {"MATCH p = (s)-[r]->(t) WHERE length(p) = 1 AND type(r) = 'R' RETURN s.name, t.name", R"([["Ann","Bob"]])"},
      {"MATCH (s)-[:R]->(t {name: s.name}) RETURN t", "[]"},
      {"MATCH (s) WITH s.name AS n ORDER BY s.name RETURN n", R"([["Ann"],["Bob"]])"},
      {"MATCH (s) WITH * WHERE s.name = 'Ann' RETURN s.name", R"([["Ann"]])"},
      {"MATCH (s) RETURN s.name AS n ORDER BY n DESC", R"([["Bob"],["Ann"]])"},
      {"MATCH (s) RETURN [s IN [1, 2] WHERE s > 1 | s * 10] AS l LIMIT 1", "[[[20]]]"},
      {"MATCH (s) RETURN [(s)-[:R]->(t) | t.name] AS l ORDER BY s.name", R"([[["Bob"]],[[]]])"},
  };
  for (const auto& [text, expected] : bound) EXPECT_EQ(rows(text), json::parse(expected)) << text;
}

}  // namespace
}  // namespace capi_test
