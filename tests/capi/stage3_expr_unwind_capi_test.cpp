// UNWIND over list expressions that Stage 3 lowers per binding row, seen
// through the C interface: the elements, their order and the stored values.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class Stage3ExprUnwind : public WriteDb {};
DALQ_WRITE_SUITE(Stage3ExprUnwind);

TEST_P(Stage3ExprUnwind, ListExpressionElementsInOrder) {
  struct Case {
    const char* cypher;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"UNWIND [[1, 2], [], [3]] AS xs UNWIND xs AS x CREATE (:N {v: x}) RETURN x", "[[1], [2], [3]]"},
      {"UNWIND ['a,b', 'c'] AS t UNWIND split(t, ',') AS s CREATE (:S {s: s}) RETURN s", "[[\"a\"], [\"b\"], [\"c\"]]"},
      {"UNWIND [{k: [true, false]}] AS r UNWIND r.k AS b CREATE (:B {b: b}) RETURN b", "[[true], [false]]"},
  };
  for (const auto& tc : cases) {
    const json r = rows(tc.cypher);
    EXPECT_EQ(r, json::parse(tc.expected)) << tc.cypher;
  }
}

// A comparison computed per row and written as a property is a Boolean.
TEST_P(Stage3ExprUnwind, ComparisonsAreStoredAsBooleans) {
  const std::string e = run("UNWIND [1, 5] AS n UNWIND [n > 2] AS b CREATE (:C {n: n, b: b})");
  ASSERT_EQ(e, "");
  EXPECT_EQ(raw().texts("SELECT typeof(p.value) || ':' || hex(p.value) FROM node_property p JOIN key_dict k "
                        "ON k.id = p.key_id WHERE k.name = 'b' ORDER BY p.node_id"),
            (std::vector<std::string>{"blob:00", "blob:01"}));
}

}  // namespace
}  // namespace capi_test
