// A subscript by a written integer reads a list element: negative indexes
// count from the end, an index outside the list and a null list give null,
// and a value that is no list (a map, a text, a node) gives null. The same
// answers as an index computed at run time.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class Subscripts : public WriteDb {};
DALQ_WRITE_SUITE(Subscripts);

TEST_P(Subscripts, ByWrittenAndComputedIndexes) {
  ASSERT_EQ(run("CREATE (:P {name: 'Ann', l: [10, 20, 30]})"), "");
  struct Case {
    const char* items;  // over l = [[1, 2], [3]], m = {a: 1}, s = 'abc', n the node, z = null
    const char* expected;
  };
  const Case cases[] = {
      {"l[0][1], l[1][0], l[-1][-1], l[-2][0]", "[[2,3,3,1]]"},
      {"l[2], l[-3], l[0][2], l[1][-2]", "[[null,null,null,null]]"},
      {"z[0], z[0][1], m[0], s[0], n[0], n.l[1], n.l[-1]", "[[null,null,null,null,null,20,30]]"},
      {"[n][0].name, [[n]][0][0].l[2], [m][0].a", R"([["Ann",30,1]])"},
  };
  const std::string head =
      "MATCH (n:P) WITH n, [[1, 2], [3]] AS l, {a: 1} AS m, 'abc' AS s, null AS z, 0 AS zero, -1 AS minus ";
  for (const auto& c : cases) {
    const std::string text = head + "RETURN " + c.items;
    EXPECT_EQ(rows(text), json::parse(c.expected)) << text;
    // The same indexes computed at run time.
    std::string computed = c.items;
    for (std::string::size_type at = 0; (at = computed.find("[0]", at)) != std::string::npos;)
      computed.replace(at, 3, "[zero]");
    for (std::string::size_type at = 0; (at = computed.find("[-1]", at)) != std::string::npos;)
      computed.replace(at, 4, "[minus]");
    EXPECT_EQ(rows(head + "RETURN " + computed), json::parse(c.expected)) << computed;
  }
  // In a writing statement's values too.
  ASSERT_EQ(run("MATCH (n:P) WITH n, [[1, 2], [3]] AS l SET n.a = l[0][-1], n.b = l[5][0]"), "");
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.a, n.b"), json::parse("[[2,null]]"));
}

}  // namespace
}  // namespace capi_test
