// A list comprehension over a list written in the query walks the elements as
// they are: each element keeps its value (nulls, texts holding a NUL, lists,
// Booleans, floats, dates) through the WHERE and the projection, and the
// answers are those of the same comprehension over the same list carried in
// a variable.
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class LiteralListWalk : public WriteDb {};

TEST_P(LiteralListWalk, ElementsKeepTheirValues) {
  ASSERT_EQ(run("CREATE (:P {k: 1, age: 40, f: 2.5, s: 'a\\u0000b', l: [1, 2], b: true, d: date('2020-01-02')}), "
                "(:P {k: 2, age: 20, s: ''})"),
            "");
  struct Case {
    const char* items;  // the list's elements
    const char* rest;   // WHERE and projection
    const char* want;   // one value per person, by k
    bool carried = true;  // compare with the list carried by WITH
  };
  const std::vector<Case> cases = {
      {"n.age, n.age + 1", " WHERE x > 30 | x * 2", "[[80, 82], []]"},
      {"n.age, n.missing, null", " | x", "[[40, null, null], [20, null, null]]"},
      {"n.age, n.missing", " WHERE x IS NULL", "[[null], [null]]"},
      {"n.s, n.s + 'c'", " | size(x)", "[[3, 4], [0, 1]]"},
      {"n.s, 'b'", " WHERE x ENDS WITH 'b'", R"([["a\u0000b", "b"], ["b"]])"},
      {"n.l, n.b, n.f", " | x", "[[[1, 2], true, 2.5], [null, null, null]]"},
      {"n.b, NOT n.b", " WHERE x", "[[true], []]"},
      {"n.f, n.age", " | x / 2", "[[1.25, 20], [null, 10]]"},
      {"n.age, n.age", " | x + n.age", "[[80, 80], [40, 40]]"},
      {"n.age, 2", " | [y IN [x, x + 1] | y * 10]", "[[[400, 410], [20, 30]], [[200, 210], [20, 30]]]"},
      {"n.age", " | [y IN [x, n.f] WHERE y > x]", "[[[]], [[]]]"},
      {"n", " | x.age", "[[40], [20]]"},
      {"n.missing", " WHERE x > 1", "[[], []]"},
      {"'ß', n.s", " | x + '!'", R"([["ß!", "a\u0000b!"], ["ß!", "!"]])"},
      // A date keeps its kind as a list element.
      {"n.d", " | x.year", "[[2020], [null]]", false},
  };
  for (const Case& c : cases) {
    const std::string walk = std::string("[x IN [") + c.items + "]" + c.rest + "]";
    EXPECT_EQ(rows("MATCH (n:P) RETURN " + walk + " AS r ORDER BY n.k"),
              [&] {
                json want = json::array();
                for (const json& v : json::parse(c.want)) want.push_back(json::array({v}));
                return want;
              }())
        << walk;
    if (c.carried) {
      EXPECT_EQ(rows("MATCH (n:P) WITH n, [" + std::string(c.items) + "] AS src RETURN [x IN src" + c.rest +
                     "] AS r ORDER BY n.k"),
                rows("MATCH (n:P) RETURN " + walk + " AS r ORDER BY n.k"))
          << walk;
    }
  }
  // Quantifiers, size and a grouped row read the elements alike.
  EXPECT_EQ(rows("MATCH (n:P) RETURN any(x IN [n.age, 1] WHERE x > 30), all(x IN [n.age, 1] WHERE x > 0), "
                 "none(x IN [n.age, n.f] WHERE x > 30), single(x IN [n.age, 50] WHERE x > 30), "
                 "size([x IN [n.age, n.f] WHERE x > 3]) ORDER BY n.k"),
            json::parse("[[true, true, false, false, 1], [false, true, null, true, 1]]"));
  EXPECT_EQ(rows("MATCH (n:P) WITH count(*) AS c, max(n.age) AS m RETURN [x IN [c, m, c + m] WHERE x > 2 | x * 2]"),
            json::parse("[[[80, 84]]]"));
}

DALQ_WRITE_SUITE(LiteralListWalk);

}  // namespace
}  // namespace capi_test
