// RETURN after a write, through the C interface: the result rows of a
// statement that creates its bindings, in binding-row order or ORDER BY
// order, with DISTINCT, SKIP/LIMIT, aggregates and list comprehensions.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class Stage5Return : public WriteDb {};

// The text in cypher is only the RETURN clause; the test appends it to kCreate, so creation and
// projection run as one statement.
struct ReturnCase {
  const char* cypher;
  const char* expected;  // the JSON rows
};

// Binding rows come in the order 3, 1, 2, 1: unsorted, so a missing ORDER BY shows, and with 1
// twice, so DISTINCT and grouping have something to merge.
constexpr const char* kCreate = "UNWIND [3, 1, 2, 1] AS i CREATE (n:T {v: i, s: i * 10}) ";

TEST_P(Stage5Return, ProjectionShapes) {
  // In the comprehension case, ORDER BY n.v DESC LIMIT 1 keeps the row with v = 3; range(1, 3)
  // filtered by x > 1 leaves 2 and 3, doubled to [4,6].
  const ReturnCase cases[] = {
      {"RETURN n.v AS v", "[[3],[1],[2],[1]]"},
      {"RETURN n.v AS v ORDER BY v DESC LIMIT 2", "[[3],[2]]"},
      {"RETURN n.s AS s ORDER BY n.v DESC", "[[30],[20],[10],[10]]"},
      {"RETURN DISTINCT n.v AS v ORDER BY v", "[[1],[2],[3]]"},
      {"RETURN DISTINCT n.v AS v", "[[3],[1],[2]]"},
      {"RETURN n.v AS v SKIP 1 LIMIT 2", "[[1],[2]]"},
      {"RETURN n.v AS v SKIP 3", "[[1]]"},
      {"RETURN count(*) AS c, sum(n.v) AS s, collect(n.v) AS l", "[[4,7,[3,1,2,1]]]"},
      {"RETURN n.v AS v, count(*) AS c ORDER BY c DESC, v", "[[1,2],[2,1],[3,1]]"},
      {"RETURN count(*) * 10 AS c", "[[40]]"},
      {"RETURN [x IN range(1, n.v) WHERE x > 1 | x * 2] AS l ORDER BY n.v DESC LIMIT 1", "[[[4,6]]]"},
      {"RETURN n.v > 1 AS big, labels(n) AS l LIMIT 1", "[[true,[\"T\"]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cypher);
    const json got = rows(std::string(kCreate) + c.cypher);
    EXPECT_EQ(got, json::parse(c.expected));
    EXPECT_EQ(run("MATCH (n) DETACH DELETE n"), "");
  }
}

TEST_P(Stage5Return, EntityValuesOfCreatedElements) {
  const json got = rows("CREATE (a:P {name: 'x'})-[r:K {w: 2}]->(b:P) RETURN a, r, type(r) AS t, r.w AS w");
  ASSERT_TRUE(got.is_array()) << got;
  ASSERT_EQ(got.size(), 1u);
  const json& row = got[0];
  // An entity cell may arrive as JSON text or as an object; both are brought to an object before
  // its fields are read.
  const json a = row[0].is_string() ? json::parse(row[0].get<std::string>()) : row[0];
  const json r = row[1].is_string() ? json::parse(row[1].get<std::string>()) : row[1];
  EXPECT_EQ(a["labels"], json{"P"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(a["properties"], (json{{"name", "x"}}));
  EXPECT_EQ(r["type"], "K");
  EXPECT_EQ(r["start"], a["identity"]);
  EXPECT_EQ(r["properties"], (json{{"w", 2}}));
  EXPECT_EQ(row[2], "K");
  EXPECT_EQ(row[3], 2);
}

DALQ_WRITE_SUITE(Stage5Return);

}  // namespace
}  // namespace capi_test
