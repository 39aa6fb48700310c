// Computed values where a filter of one element takes them: a comparison or a
// boolean operator inside the value a node's own filter compares with (null
// when an operand is null or the kinds differ), and non-constant values in
// the property maps of pattern predicates, EXISTS patterns and pattern
// comprehensions (compared as the same equality in the pattern's WHERE).
// Every read equals the same read written another way, on every road.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace {

using nlohmann::json;

// The graph is a chain p1 -> p2 -> p3 whose T relationships carry w 2 and 3, plus p4, which has no
// relationship and neither k nor b. The property k mixes integers with the float 2.0, so a match
// on p2 also shows that numbers compare by value. The property b holds true, false and the text
// 'yes', so p3 must never match a boolean, and p4 stands for null. The expected rows of both
// tables depend on these values and hold only while $n is 2.
class ComputedValuesInPatterns : public SmallGraphDb {
 protected:
  ComputedValuesInPatterns()
      : SmallGraphDb(
            "CREATE (:P {name: 'p1', k: 1, b: true})-[:T {w: 2}]->(:P {name: 'p2', k: 2.0, b: false})"
            "-[:T {w: 3}]->(:P {name: 'p3', k: 3, b: 'yes'}), (:P {name: 'p4'})") {}

  // Only the outer list of rows is sorted; a list inside a row keeps its order. The comprehension
  // cases stay stable because no node here has more than one outgoing relationship.
  json sorted_rows(const std::string& q) {
    json out = rows(q);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs both spellings of each case under two settings of DALQ_READ_FAST_PATH and compares each
  // with the hand-written rows, not just with each other, so an error common to both spellings
  // still fails. The table arrives as a pointer without its length, so n must be its exact number
  // of cases.
  void expect_same(const char* const (*cases)[3], size_t n) {
    // The cast gives both entries the type const char*; a bare nullptr beside "0" would leave the
    // loop's list without a single element type.
    for (const char* fast : {static_cast<const char*>(nullptr), "0"}) {
      // Lives for the whole pass over the table, so both queries of a case run under the same
      // setting.
      ScopedEnv env("DALQ_READ_FAST_PATH", fast);
      for (size_t i = 0; i < n; ++i) {
        const char* const* c = cases[i];
        SCOPED_TRACE(std::string(c[0]) + (fast ? " (fast paths off)" : ""));
        json want = json::parse(c[2]);
        // The expected rows need the same JSON ordering as the results, since a case may list them
        // in any order.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sorted_rows(c[0]), want);
        EXPECT_EQ(sorted_rows(c[1]), want);
      }
    }
  }
};

// {query, the same read written another way, rows in any order}
TEST_F(ComputedValuesInPatterns, ComparisonsInsideFilterValues) {
  // With $n = 2, coalesce($n = 1, true) stays false, because coalesce replaces null and not false,
  // so p2 matches. For a.k > 1 XOR a.k >= 1, p1 gives false XOR true = true and p2 gives true XOR
  // true = false, each equal to its own b; p3 also gives false, but its b is a text.
  const char* const cases[][3] = {
      {"MATCH (a:P) WHERE a.k = CASE WHEN 2 > 1 THEN 1 ELSE 2 END RETURN a.name",
       "MATCH (a:P) WHERE a.k = 1 RETURN a.name", R"([["p1"]])"},
      {"MATCH (a:P) WHERE a.k = CASE WHEN $n >= 3 THEN 1 ELSE 3 END RETURN a.name",
       "MATCH (a:P) WHERE a.k = 3 RETURN a.name", R"([["p3"]])"},
      {"MATCH (a:P) WHERE a.b = (1 < 2) RETURN a.name", "MATCH (a:P) WHERE a.b = true RETURN a.name", R"([["p1"]])"},
      {"MATCH (a:P) WHERE a.b = ($n <= 1) RETURN a.name", "MATCH (a:P) WHERE a.b = false RETURN a.name",
       R"([["p2"]])"},
      {"MATCH (a:P) WHERE a.b = ($n <> 2.0 OR 1 = 1) RETURN a.name", "MATCH (a:P) WHERE a.b RETURN a.name",
       R"([["p1"]])"},
      {"MATCH (a:P) WHERE a.b = ($n = 2 XOR true) RETURN a.name", "MATCH (a:P) WHERE a.b = false RETURN a.name",
       R"([["p2"]])"},
      {"MATCH (a:P) WHERE a.b = (NOT $n > 5 AND $n IS NOT NULL) RETURN a.name",
       "MATCH (a:P) WHERE a.b = true RETURN a.name", R"([["p1"]])"},
      {"MATCH (a:P) WHERE a.b = ($n IN [1, 2]) RETURN a.name", "MATCH (a:P) WHERE a.b = true RETURN a.name",
       R"([["p1"]])"},
      {"MATCH (a:P) WHERE a.b = ('ab' STARTS WITH 'a') RETURN a.name", "MATCH (a:P) WHERE a.b = true RETURN a.name",
       R"([["p1"]])"},
      {"MATCH (a:P) WHERE a.b = coalesce($n = 1, true) RETURN a.name", "MATCH (a:P) WHERE a.b = false RETURN a.name",
       R"([["p2"]])"},
      // Null operands and different kinds compare to null, which matches nothing.
      {"MATCH (a:P) WHERE a.b = (null < $n) RETURN a.name", "MATCH (a:P) WHERE a.b = null RETURN a.name", "[]"},
      {"MATCH (a:P) WHERE a.b = ($n < 'x') RETURN a.name", "MATCH (a:P) WHERE a.b = null RETURN a.name", "[]"},
      {"MATCH (a:P) WHERE a.b = coalesce($n < 'x', false) RETURN a.name",
       "MATCH (a:P) WHERE a.b = false RETURN a.name", R"([["p2"]])"},
      // Comparisons of the node's own properties inside the value.
      {"MATCH (a:P) WHERE a.b = (a.k < 2) RETURN a.name",
       "MATCH (a:P) WITH a, a.k < 2 AS c WHERE a.b = c RETURN a.name", R"([["p1"],["p2"]])"},
      {"MATCH (a:P) WHERE a.b = (a.k > 1 XOR a.k >= 1) RETURN a.name",
       "MATCH (a:P) WITH a, a.k > 1 XOR a.k >= 1 AS c WHERE a.b = c RETURN a.name", R"([["p1"],["p2"]])"},
      {"MATCH (a:P) WHERE a.k = CASE WHEN a.k >= 3 THEN 3 ELSE 0 END RETURN a.name",
       "MATCH (a:P) WITH a, CASE WHEN a.k >= 3 THEN 3 ELSE 0 END AS c WHERE a.k = c RETURN a.name", R"([["p3"]])"},
      {"MATCH (a:P) WHERE a.b = coalesce(a.k = 1, false) RETURN a.name",
       "MATCH (a:P) WITH a, coalesce(a.k = 1, false) AS c WHERE a.b = c RETURN a.name", R"([["p1"],["p2"]])"},
  };
  expect_same(cases, std::size(cases));
}

TEST_F(ComputedValuesInPatterns, PatternMapValues) {
  // For {k: a.k + 1}, p1 looks for 2 and finds p2's 2.0, and p2 looks for 3 and finds p3. The
  // negated form keeps p3 and p4, which have no outgoing relationship at all. A comprehension
  // without a match still returns its row: with a.k * 3, p1 looks for 3 but reaches 2.0, so its
  // size is 0. In the last case p1's neighbour fits the map but is dropped by the comprehension's
  // own WHERE, so both conditions must hold.
  const char* const cases[][3] = {
      {"MATCH (a:P) WHERE (a)-->(:P {k: a.k + 1}) RETURN a.name",
       "MATCH (a:P) WHERE EXISTS { (a)-->(x:P) WHERE x.k = a.k + 1 } RETURN a.name", R"([["p1"],["p2"]])"},
      {"MATCH (a:P) WHERE NOT (a)-->({k: a.k + 1}) RETURN a.name",
       "MATCH (a:P) WHERE NOT EXISTS { (a)-->(x) WHERE x.k = a.k + 1 } RETURN a.name", R"([["p3"],["p4"]])"},
      {"MATCH (a) WHERE (a)-->({k: $n}) RETURN a.name", "MATCH (a) WHERE (a)-->({k: 2}) RETURN a.name",
       R"([["p1"]])"},
      {"MATCH (a) WHERE (a)-->({k: $n + null}) RETURN a.name",
       "MATCH (a) WHERE EXISTS { (a)-->(x) WHERE x.k = null } RETURN a.name", "[]"},
      {"MATCH (a) WHERE (a)-[:T {w: $n * 1}]->() RETURN a.name",
       "MATCH (a) WHERE (a)-[:T {w: 2}]->() RETURN a.name", R"([["p1"]])"},
      {"MATCH (a) WHERE (a)-[:T {w: toInteger('3')}]->({b: 'y' + 'es'}) RETURN a.name",
       "MATCH (a) WHERE (a)-[:T {w: 3}]->({b: 'yes'}) RETURN a.name", R"([["p2"]])"},
      {"MATCH (a) WHERE EXISTS { (a)-[:T {w: $n + 1}]->(x) WHERE x.k > 2 } RETURN a.name",
       "MATCH (a) WHERE EXISTS { (a)-[r:T]->(x) WHERE x.k > 2 AND r.w = $n + 1 } RETURN a.name", R"([["p2"]])"},
      // Pattern comprehensions.
      {"MATCH (a:P) RETURN a.name, [(a)-->(b {k: $n}) | b.name]",
       "MATCH (a:P) RETURN a.name, [(a)-->(b) WHERE b.k = $n | b.name]",
       R"([["p1",["p2"]],["p2",[]],["p3",[]],["p4",[]]])"},
      {"MATCH (a:P) RETURN a.name, [(a)-[:T {w: a.k + 1}]->(b) | b.name]",
       "MATCH (a:P) RETURN a.name, [(a)-[r:T]->(b) WHERE r.w = a.k + 1 | b.name]",
       R"([["p1",["p2"]],["p2",["p3"]],["p3",[]],["p4",[]]])"},
      {"MATCH (a:P) RETURN a.name, size([(a)-->({k: a.k * 3}) | 1])",
       "MATCH (a:P) RETURN a.name, size([(a)-->(x) WHERE x.k = a.k * 3 | 1])",
       R"([["p1",0],["p2",0],["p3",0],["p4",0]])"},
      {"MATCH (a:P) RETURN a.name, [(a)-->(b {k: a.k + 1}) WHERE b.name <> 'p2' | b.name]",
       "MATCH (a:P) RETURN a.name, [(a)-->(b) WHERE b.name <> 'p2' AND b.k = a.k + 1 | b.name]",
       R"([["p1",[]],["p2",["p3"]],["p3",[]],["p4",[]]])"},
  };
  expect_same(cases, std::size(cases));
}

// A single relationship accepts {w: a.k + 1} above, while a variable-length one refuses a value
// read from a node. The refusal comes back from rows() as a string in place of the rows, and the
// whole message is compared, including the part repeated after the fallback.
TEST_F(ComputedValuesInPatterns, VariableLengthMapsStayConstant) {
  EXPECT_EQ(rows("MATCH (a) WHERE (a)-[*1..2 {w: a.k}]->() RETURN a"),
            "error: Invalid query: unsupported WHERE expression: pattern predicate property 'w' must use a literal "
            "value for now; fallback failed: pattern predicate property 'w' must use a literal value for now");
}

}  // namespace
}  // namespace capi_test
