// Booleans in the rows of a load: a field of Booleans alone, Booleans beside
// numbers and texts, Booleans beside nulls and missing keys, and Booleans
// beside a list, written by the node CREATE batch and used as a key and a
// relationship property by the relationship load, from a list parameter and
// from a list literal. Each is stored as its one-byte form and counted by
// value in the statistics, the same on both roads (bulk_fixture.h); the
// stored rows and counts below are worked out by hand.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class BooleanRowRoads : public BothRoads {
 protected:
  // The lines of the fast store's dump that start with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : fast_.dump())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// b: Booleans alone; m: a Boolean, an integer and a text; x: a Boolean, a
// null and a missing key; l: a list and two Booleans.
const char* const kBooleanRows = R"([
    {"k": 1, "b": true, "m": true, "x": true, "l": [1, 2]},
    {"k": 2, "b": false, "m": 7, "x": null, "l": true},
    {"k": 3, "b": true, "m": "t", "l": false}
  ])";

TEST_F(BooleanRowRoads, NodeLoadStoresAndCountsEachBooleanAsItIs) {
  const json rows = json::parse(kBooleanRows);
  const std::string create = " AS r CREATE (:%L {k: r.k, b: r.b, m: r.m, x: r.x, l: r.l})";
  const auto with_label = [&](const char* label) {
    std::string s = create;
    s.replace(s.find("%L"), 2, label);
    return s;
  };
  both("UNWIND $rows" + with_label("F"), "", &rows);
  both("UNWIND " + cypher_list(rows) + with_label("L"));
  // Nodes 1 to 3 from the parameter, 4 to 6 from the literal.
  const std::vector<std::string> want = {
      "np|1|b|blob|X'01'", "np|1|k|integer|1", "np|1|l|blob|X'37", "np|1|m|blob|X'01'", "np|1|x|blob|X'01'",
      "np|2|b|blob|X'00'", "np|2|k|integer|2", "np|2|l|blob|X'01'", "np|2|m|integer|7",
      "np|3|b|blob|X'01'", "np|3|k|integer|3", "np|3|l|blob|X'00'", "np|3|m|text|'t'",
  };
  const std::vector<std::string> got = lines("np|");
  ASSERT_EQ(got.size(), 2 * want.size()) << json(got).dump();
  for (size_t at = 0; at < 2; ++at)
    for (size_t i = 0; i < want.size(); ++i) {
      std::string w = want[i];
      w.replace(3, 1, std::to_string(std::stoi(w.substr(3, 1)) + 3 * static_cast<int>(at)));
      // The list's bytes past its tag are the codec's; the tag says a list of integers.
      EXPECT_EQ(got[at * want.size() + i].substr(0, w.size()), w);
    }
  // Each Boolean value is a tag of its own in the statistics.
  for (const char* label : {"F", "L"}) {
    const std::string p = std::string("nprop|") + label + "|";
    EXPECT_EQ(lines(p), (std::vector<std::string>{
                            p + "b|blob|00|1", p + "b|blob|01|2", p + "k|integer||3", p + "l|blob|00|1",
                            p + "l|blob|01|1", p + "l|blob|37|1", p + "m|blob|01|1", p + "m|integer||1",
                            p + "m|text||1", p + "x|blob|01|1"}));
  }
}

TEST_F(BooleanRowRoads, RelationshipLoadFindsEndsByBooleanAndStoresBooleanProperties) {
  const json nodes = json::parse(R"([{"k": 1}, {"k": 2}, {"k": 3}])");
  both("UNWIND $rows AS r CREATE (:F {k: r.k})", "", &nodes);
  setup("CREATE (:G {flag: true}), (:G {flag: false})");
  // Nodes 1 to 3 are F, 4 the G that is true and 5 the one that is false.
  const json rows = json::parse(R"([
      {"k": 1, "f": true, "on": false},
      {"k": 2, "f": false, "on": true},
      {"k": 3, "f": true},
      {"k": 1, "f": 1, "on": true}
    ])");
  both("UNWIND $rows AS r MATCH (a:F {k: r.k}), (g:G {flag: r.f}) CREATE (a)-[:T {on: r.on}]->(g)", "", &rows);
  EXPECT_EQ(lines("edge|"), (std::vector<std::string>{"edge|1|1|4|T", "edge|2|2|5|T", "edge|3|3|4|T"}));
  EXPECT_EQ(lines("ep|"), (std::vector<std::string>{"ep|1|on|blob|X'00'", "ep|2|on|blob|X'01'"}));
  EXPECT_EQ(lines("eprop|"), (std::vector<std::string>{"eprop|T|F|G|on|blob|00|1", "eprop|T|F|G|on|blob|01|1"}));
  // The same from a literal: the ids go on from 4.
  both("UNWIND " + cypher_list(rows) +
       " AS r MATCH (a:F {k: r.k}), (g:G {flag: r.f}) CREATE (a)-[:T {on: r.on}]->(g)");
  EXPECT_EQ(lines("edge|").size(), 6u);
  EXPECT_EQ(lines("ep|4|"), std::vector<std::string>{"ep|4|on|blob|X'00'"});
  EXPECT_EQ(lines("ep|5|"), std::vector<std::string>{"ep|5|on|blob|X'01'"});
  EXPECT_EQ(lines("ep|6|"), std::vector<std::string>{});
}

}  // namespace
}  // namespace capi_test
