// Text keys that rows look nodes up by, around the 12-character prefix the
// text index holds: values shorter and longer than the prefix, values that
// share it, characters of more than one byte, the empty text and texts
// holding NUL. A row finds exactly the node whose key equals its value, on
// both roads (bulk_fixture.h), whether the rows are bound cells, a list
// parameter or a list literal.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

class TextKeyRoads : public BothRoads {};

const std::vector<std::string>& stored_keys() {
  static const std::vector<std::string> kKeys = {
      "ab",
      "",
      "abcdefghijk",     // 11 characters
      "abcdefghijkl",    // 12
      "abcdefghijklm",   // 13
      "abcdefghijklmn",  // 14: shares its first 12 with the two above
      "ab\0c"s,
      "ab\0cdefghijklmnop"s,
      "ab\0cdefghijklmnoq"s,
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",  // 6 characters, 12 bytes
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",        // 12 characters
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",  // 13
  };
  return kKeys;
}

// Every stored key, and texts that differ from one only past its prefix, are
// a prefix of one, or stop at a NUL.
std::vector<std::string> row_values() {
  std::vector<std::string> out = stored_keys();
  for (const std::string& v :
       {"abcdefghij"s, "abcdefghijklX"s, "abcdefghijklmX"s, "ab\0"s, "a"s, "ab\0cdefghijklmnoX"s, "ab\0cdefghijkl"s,
        "\u00e9\u00e9\u00e9\u00e9\u00e9"s, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9X"s})
    out.push_back(v);
  return out;
}

TEST_F(TextKeyRoads, RowsFindTheNodeWhoseKeyEqualsTheirValue) {
  json seed = json::array();
  for (size_t i = 0; i < stored_keys().size(); ++i) seed.push_back({{"k", stored_keys()[i]}, {"i", i}});
  bind_both("seed", seed);
  setup("UNWIND BIND('seed') AS r CREATE (:P {k: r.k, i: r.i})");
  json rows = json::array();
  const std::vector<std::string> values = row_values();
  for (size_t i = 0; i < values.size(); ++i) rows.push_back({{"s", values[i]}, {"i", i}});
  bind_both("rows", rows);
  const std::string tails[] = {
      "MATCH (a:P {k: r.s}) SET a.hit = r.i",
      "MATCH (a:P {k: r.s}), (b:P {k: r.s}) CREATE (a)-[:T {i: r.i}]->(b)",
      "MATCH (a:P {k: r.s})-[e:T]->() SET e.seen = r.i",
      "MATCH (a:P {k: r.s}), (b:P {k: r.s}) MERGE (a)-[e:M]->(b) SET e.w = r.i",
  };
  // A list literal cannot hold a NUL: it takes the other values.
  json literal = json::array();
  for (const json& row : rows)
    if (row["s"].get<std::string>().find('\0') == std::string::npos) literal.push_back(row);
  for (const std::string& tail : tails) {
    both("UNWIND BIND('rows') AS r " + tail);
    both("UNWIND $rows AS r " + tail, "", &rows);
    both("UNWIND " + cypher_list(literal) + " AS r " + tail);
  }
  // One relationship per row whose value is a stored key, made once by
  // bound cells, once by the parameter and once by the literal (the keys
  // without a NUL).
  const auto dump = fast_.dump();
  const auto edges = std::count_if(dump.begin(), dump.end(), [](const std::string& l) {
    return l.rfind("edge|", 0) == 0 && l.find("|T") != std::string::npos;
  });
  const auto without_nul = std::count_if(stored_keys().begin(), stored_keys().end(),
                                         [](const std::string& k) { return k.find('\0') == std::string::npos; });
  EXPECT_EQ(edges, static_cast<long>(2 * stored_keys().size() + without_nul));
}

}  // namespace
}  // namespace capi_test
