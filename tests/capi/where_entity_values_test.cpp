// A node or relationship written inside a list or map literal of a WHERE is
// that entity (its properties readable through the list), on the read road,
// in the WHERE of a writing statement and after a WITH alike; id() inside a
// list stays the number.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class WhereEntityValues : public WriteDb {};
DALQ_WRITE_SUITE(WhereEntityValues);

TEST_P(WhereEntityValues, EntitiesInsideLiterals) {
  ASSERT_EQ(run("CREATE (:P {name: 'Ann'})-[:R {w: 1}]->(:P {name: 'Bob'})"), "");
  struct Case {
    const char* where;  // of MATCH (a:P)-[r:R]->(b)
    const char* names;  // a.name of the rows kept
  };
  const Case cases[] = {
      {"[a][0].name = 'Ann'", R"([["Ann"]])"},
      {"[a, b][1].name = 'Bob'", R"([["Ann"]])"},
      {"[r][0].w = 1", R"([["Ann"]])"},
      {"{x: r, y: b}.y.name = 'Bob'", R"([["Ann"]])"},
      // The node is no number, whatever its id.
      {"[a][0] = 1 OR [b][0] = 2", "[]"},
      {"1 IN [id(a)] AND [id(b)][0] = 2", R"([["Ann"]])"},
      {"a IN [b, a] AND r IN [r]", R"([["Ann"]])"},
      {"b IN [a]", "[]"},
      // Taken out of a list again, it equals the variable.
      {"[a][0] = a AND [r][0] = r AND head([a, b]) = a AND last([a, b]) = b", R"([["Ann"]])"},
      {"{k: b}.k = b AND [x IN [a] | x][0] = a", R"([["Ann"]])"},
      {"[a][0] <> a OR head([a, b]) = b OR [r][0] <> r", "[]"},
      // A bare variable compared with a value is the entity too: never equal
      // to a number or text (Ann's id is 1), unordered against it.
      {"a = 1 OR b = 2 OR r = 1 OR a = '1'", "[]"},
      {"a IN [1, 2] OR r IN [1]", "[]"},
      {"NOT a = 1 AND a <> 2 AND r <> 1", R"([["Ann"]])"},
      {"NOT a < 1 OR NOT 1 >= b", "[]"},
  };
  for (const auto& c : cases) {
    const std::string read = std::string("MATCH (a:P)-[r:R]->(b) WHERE ") + c.where + " RETURN a.name";
    EXPECT_EQ(rows(read), json::parse(c.names)) << read;
    const std::string with = std::string("MATCH (a:P)-[r:R]->(b) WITH a, r, b WHERE ") + c.where + " RETURN a.name";
    EXPECT_EQ(rows(with), json::parse(c.names)) << with;
    // The writing statement tags the rows it kept.
    const std::string write =
        std::string("MATCH (a:P)-[r:R]->(b) WHERE ") + c.where + " SET a.hit = true RETURN a.name";
    EXPECT_EQ(rows(write), json::parse(c.names)) << write;
    EXPECT_EQ(rows("MATCH (a:P) WHERE a.hit RETURN a.name"), json::parse(c.names)) << write;
    ASSERT_EQ(run("MATCH (a:P) REMOVE a.hit"), "");
  }
  EXPECT_EQ(rows("MATCH (a:P) RETURN [id(a)] ORDER BY a.name"), json::parse("[[[1]],[[2]]]"));
  EXPECT_EQ(rows("OPTIONAL MATCH (a:P)-[:NONE]->(b) WHERE [b][0] IS NULL RETURN a.name"), json::parse("[[null]]"));
}

}  // namespace
}  // namespace capi_test
