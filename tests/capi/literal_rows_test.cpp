// Lists of rows written into the statement give the values the same rows
// give as a JSON parameter, element kind by element kind; a malformed list
// is refused.
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class LiteralRows : public WriteDb {};

TEST_P(LiteralRows, ValuesMatchTheSameRowsAsJson) {
  struct Case {
    const char* cypher;  // the list as written in a statement
    const char* json;    // the same list as JSON
  };
  const std::vector<Case> cases = {
      {"[1, 0, 2.5, .5, 'a', '', true, false, null]", R"([1, 0, 2.5, 0.5, "a", "", true, false, null])"},
      {"[{s: 'p1', d: 'p2'}, {s: 'p3', d: 'p4'}]", R"([{"s": "p1", "d": "p2"}, {"s": "p3", "d": "p4"}])"},
      {"[{}, [], {a: 1, b: [1, 2]}, [1, 'x', null], {a: {b: 'c'}}, [[1], [2, [3]]]]",
       R"([{}, [], {"a": 1, "b": [1, 2]}, [1, "x", null], {"a": {"b": "c"}}, [[1], [2, [3]]]])"},
      {"[0x1F, 0o17, 1e3, -9223372036854775808, 9223372036854775807]",
       "[31, 15, 1000.0, -9223372036854775808, 9223372036854775807]"},
      {"['x\\ny', \"q'q\", 'ß\\u00e9', {`a b`: 1, null: 2, RETURN: true}]",
       R"(["x\ny", "q'q", "ßé", {"a b": 1, "null": 2, "RETURN": true}])"},
      {"[{n: 1, f: 1.5, b: false, z: null, s: 'v', l: [true, 2]}]",
       R"([{"n": 1, "f": 1.5, "b": false, "z": null, "s": "v", "l": [true, 2]}])"},
  };
  for (const Case& c : cases) {
    DalqQueryParams* p = dalq_query_params_new();
    char* err = nullptr;
    const std::string j = c.json;
    ASSERT_EQ(dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>("rows"), 4,
                                         reinterpret_cast<const uint8_t*>(j.data()), j.size(), &err),
              DALQ_OK)
        << take_err(err);
    const json from_json = rows("UNWIND $rows AS r RETURN r", p);
    dalq_query_params_free(p);
    EXPECT_EQ(rows(std::string("UNWIND ") + c.cypher + " AS r RETURN r"), from_json) << c.cypher;
    json whole = json::array();
    for (const json& row : from_json) whole.push_back(row[0]);
    EXPECT_EQ(rows(std::string("RETURN ") + c.cypher + " AS v"), json::array({json::array({whole})})) << c.cypher;
  }
}

TEST_P(LiteralRows, MalformedListsAreRefused) {
  for (const char* list : {"[{s: 'a'} {s: 'b'}]", "[{s: 'a', d: 'b']", "[{s: 'a',}]", "[{s 'a'}]", "[1 2]",
                           "[1,]", "[[1, 2], [3 4]]", "[{s: 'a'}, {s: 'b'}", "[{s: 'a', s: 'b'}]"}) {
    const std::string out = run(std::string("UNWIND ") + list + " AS r CREATE (:P {s: r.s})");
    EXPECT_NE(out, "") << list;
  }
  EXPECT_EQ(count("node"), 0);
}

DALQ_WRITE_SUITE(LiteralRows);

}  // namespace
}  // namespace capi_test
