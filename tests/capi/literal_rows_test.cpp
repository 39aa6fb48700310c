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

// Rows that hold expressions beside their constants (variables, parameters,
// arithmetic, nested maps and lists of either) take the values of those
// expressions; an error inside a row is reported where it is written.
TEST_P(LiteralRows, ExpressionsInRowsTakeTheirValues) {
  struct Case {
    const char* list;
    const char* json;  // the rows r, as RETURN r gives them
  };
  const std::vector<Case> cases = {
      {"[{a: x, b: 1}, {a: 'c', b: x + 1}]", R"([{"a": 2, "b": 1}, {"a": "c", "b": 3}])"},
      {"[{a: $p, b: [x, 'y']}, {a: {c: x * 2, d: null}}]", R"([{"a": "q", "b": [2, "y"]}, {"a": {"c": 4, "d": null}}])"},
      {"[{a: {b: [x, {d: $p}]}}, {}, [x, {e: 1}]]", R"([{"a": {"b": [2, {"d": "q"}]}}, {}, [2, {"e": 1}]])"},
      {"[{a: 1, b: toUpper($p)}, {b: size([1, x])}]", R"([{"a": 1, "b": "Q"}, {"b": 2}])"},
  };
  for (const Case& c : cases) {
    DalqQueryParams* p = dalq_query_params_new();
    ASSERT_EQ(dalq_query_params_set_text(p, reinterpret_cast<const uint8_t*>("p"), 1,
                                         reinterpret_cast<const uint8_t*>("q"), 1, nullptr),
              DALQ_OK);
    json want = json::array();
    for (const json& r : json::parse(c.json)) want.push_back(json::array({r}));
    EXPECT_EQ(rows(std::string("WITH 2 AS x UNWIND ") + c.list + " AS r RETURN r", p), want) << c.list;
    dalq_query_params_free(p);
  }
  struct Failure {
    const char* text;
    const char* message;  // the first line of the report and where it points
  };
  const std::vector<Failure> failures = {
      {"UNWIND [{s: 'a'}, {s: 'b', s: 'c'}] AS r RETURN r", "Duplicate map key\n  ╭─[:1:28]"},
      {"UNWIND [{s: {t: 1, t: 2}}] AS r RETURN r", "Duplicate map key\n  ╭─[:1:20]"},
      {"UNWIND [{s: 1}, {s: [1, {t: 1/0}]}] AS r RETURN r", "Integer division by zero\n  ╭─[:1:29]"},
      {"UNWIND [{s: 1}, {s: y}] AS r RETURN r", "undefined variable 'y'"},
  };
  for (const Failure& f : failures) {
    const std::string out = run(f.text);
    EXPECT_NE(out.find(f.message), std::string::npos) << f.text << "\n" << out;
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
