// A pattern's property map takes any value that is not one of the pattern's
// own new variables: arithmetic, function calls, parameters, CASE, lists and
// maps, and properties of variables bound before or beside it. Each entry
// finds what the same read finds with the equality written in the WHERE
// (null matches nothing, 2 finds 2.0, lists compare element by element), on
// every road.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace inline_property_values_test {
namespace {

using nlohmann::json;

// Loads one small graph, runs Cypher queries against it and compares what comes back with rows
// written by hand. The constructor hands the graph's CREATE text to the base fixture, and the
// tests read through `rows`, which gives a JSON array of rows or, for a refused query, a string
// starting with "error: ". The first test only reads, walking its table once per setting of an
// environment variable. The second writes and then reads its own writes, so the order of its steps
// matters. The last one compares whole refusal messages.
class InlinePropertyValues : public SmallGraphDb {
 protected:
  // The expected rows rest on these values. p2's k is the float 2.0, so integer results such as 1
  // + 1 must match across number kinds. The two m values differ only in case, so toLower of p1's
  // 'A' finds p2. p4 has no k: a.k + 1 is null there and matches nothing.
  InlinePropertyValues()
      : SmallGraphDb(
            "CREATE (:P {name: 'p1', k: 1, l: [1, 2], m: 'A'})-[:T {w: 2}]->(:P {name: 'p2', k: 2.0, m: 'a'})"
            "-[:T {w: 3}]->(:P {name: 'p3', k: 3}), (:P {name: 'p4'})") {}
};

struct Case {
  const char* inline_form;
  const char* where_form;  // the same read with the equality in the WHERE
  const char* rows;        // what both give, any row order
};

TEST_F(InlinePropertyValues, EqualTheReadWrittenWithWhere) {
  // The rows hold for $n = 2 and an $s that lowercases to 'p1'. In the variable-length case $n + 1
  // is 3 and every relationship of the path must have that w: p2->p3 passes, while p1->p2 and the
  // two-step path fail on w: 2, leaving p3 alone.
  const Case cases[] = {
      {"MATCH (a:P {name: 'p' + 1}) RETURN a.name", "MATCH (a:P) WHERE a.name = 'p' + 1 RETURN a.name", R"([["p1"]])"},
      {"MATCH (a:P {k: 1 + 1}) RETURN a.name", "MATCH (a:P) WHERE a.k = 1 + 1 RETURN a.name", R"([["p2"]])"},
      {"MATCH (a:P {name: toLower($s)}) RETURN a.name", "MATCH (a:P) WHERE a.name = toLower($s) RETURN a.name",
       R"([["p1"]])"},
      {"MATCH (a:P {k: $n}) RETURN a.name", "MATCH (a:P) WHERE a.k = $n RETURN a.name", R"([["p2"]])"},
      {"MATCH (a:P {k: null}) RETURN a.name", "MATCH (a:P) WHERE a.k = null RETURN a.name", "[]"},
      {"MATCH (a:P {k: $n + null}) RETURN a.name", "MATCH (a:P) WHERE a.k = $n + null RETURN a.name", "[]"},
      {"MATCH (a:P {k: CASE $n WHEN 2 THEN 3 ELSE 0 END}) RETURN a.name",
       "MATCH (a:P) WHERE a.k = CASE $n WHEN 2 THEN 3 ELSE 0 END RETURN a.name", R"([["p3"]])"},
      {"MATCH (a:P {l: [toInteger('1'), 1.0 + 1]}) RETURN a.name",
       "MATCH (a:P) WHERE a.l = [toInteger('1'), 1.0 + 1] RETURN a.name", R"([["p1"]])"},
      {"MATCH (a:P {k: {x: 3}.x}) RETURN a.name", "MATCH (a:P) WHERE a.k = {x: 3}.x RETURN a.name", R"([["p3"]])"},
      {"WITH {k: 3} AS m MATCH (a:P {k: m['k']}) RETURN a.name",
       "WITH {k: 3} AS m MATCH (a:P) WHERE a.k = m['k'] RETURN a.name", R"([["p3"]])"},
      {"UNWIND [1, 2] AS x MATCH (a:P {k: x * 1}) RETURN a.name",
       "UNWIND [1, 2] AS x MATCH (a:P) WHERE a.k = x * 1 RETURN a.name", R"([["p1"],["p2"]])"},
      // Properties of variables bound beside or before the element.
      {"MATCH (a:P {name: 'p1'}), (b:P {k: a.k}) RETURN b.name",
       "MATCH (a:P {name: 'p1'}), (b:P) WHERE b.k = a.k RETURN b.name", R"([["p1"]])"},
      {"MATCH (b:P {k: a.k + 1}), (a:P {name: 'p1'}) RETURN b.name",
       "MATCH (b:P), (a:P {name: 'p1'}) WHERE b.k = a.k + 1 RETURN b.name", R"([["p2"]])"},
      {"MATCH (a:P {name: 'p1'}) MATCH (b:P {k: a.k}) RETURN b.name",
       "MATCH (a:P {name: 'p1'}) MATCH (b:P) WHERE b.k = a.k RETURN b.name", R"([["p1"]])"},
      {"MATCH (a:P {name: 'p1'}) MATCH (b:P {m: toLower(a.m)}) RETURN b.name",
       "MATCH (a:P {name: 'p1'}) MATCH (b:P) WHERE b.m = toLower(a.m) RETURN b.name", R"([["p2"]])"},
      {"MATCH (a:P) WITH a MATCH (b:P {k: a.k + 1}) RETURN a.name, b.name",
       "MATCH (a:P) WITH a MATCH (b:P) WHERE b.k = a.k + 1 RETURN a.name, b.name", R"([["p1","p2"],["p2","p3"]])"},
      {"MATCH (a:P {name: 'p1'})-->(b {k: a.k * 2}) RETURN b.name",
       "MATCH (a:P {name: 'p1'})-->(b) WHERE b.k = a.k * 2 RETURN b.name", R"([["p2"]])"},
      {"MATCH (a:P {name: 'p1'})-->({k: a.k + 1}) RETURN a.name",
       "MATCH (a:P {name: 'p1'})-->(x) WHERE x.k = a.k + 1 RETURN a.name", R"([["p1"]])"},
      {"MATCH (a:P {name: 'p1'})-[:T]->(b)-[:T]->(c {k: b.k + a.k}) RETURN c.name",
       "MATCH (a:P {name: 'p1'})-[:T]->(b)-[:T]->(c) WHERE c.k = b.k + a.k RETURN c.name", R"([["p3"]])"},
      // OPTIONAL MATCH.
      {"MATCH (a:P {name: 'p1'}) OPTIONAL MATCH (b:P {k: a.k + 5}) RETURN a.name, b.name",
       "MATCH (a:P {name: 'p1'}) OPTIONAL MATCH (b:P) WHERE b.k = a.k + 5 RETURN a.name, b.name",
       R"([["p1",null]])"},
      {"MATCH (a:P {name: 'p1'}) OPTIONAL MATCH (a)-->(b:P {m: toLower(a.m)}) RETURN b.name",
       "MATCH (a:P {name: 'p1'}) OPTIONAL MATCH (a)-->(b:P) WHERE b.m = toLower(a.m) RETURN b.name",
       R"([["p2"]])"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:T {w: a.k + 1}]->(b) RETURN a.name, b.name",
       "MATCH (a:P) OPTIONAL MATCH (a)-[r:T]->(b) WHERE r.w = a.k + 1 RETURN a.name, b.name",
       R"([["p1","p2"],["p2","p3"],["p3",null],["p4",null]])"},
      {"OPTIONAL MATCH (a:P {name: 'p' + $n}) RETURN a.name",
       "OPTIONAL MATCH (a:P) WHERE a.name = 'p' + $n RETURN a.name", R"([["p2"]])"},
      // Relationships.
      {"MATCH (a)-[r:T {w: 1 + 1}]->(b) RETURN b.name", "MATCH (a)-[r:T]->(b) WHERE r.w = 1 + 1 RETURN b.name",
       R"([["p2"]])"},
      {"MATCH (a)-[:T {w: a.k + 1}]->(b) RETURN b.name", "MATCH (a)-[r:T]->(b) WHERE r.w = a.k + 1 RETURN b.name",
       R"([["p2"],["p3"]])"},
      {"MATCH ()-[r:T*1..2 {w: $n + 1}]->(b) RETURN b.name",
       "MATCH ()-[r:T*1..2]->(b) WHERE all(x IN r WHERE x.w = $n + 1) RETURN b.name", R"([["p3"]])"},
  };
  // The cast gives both list elements the type const char*; a bare nullptr beside "0" would leave
  // the loop's list type undeducible.
  for (const char* fast : {static_cast<const char*>(nullptr), "0"}) {
    // Declared in the loop body, so one setting covers both forms of every case and ends before
    // the next pass begins.
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.inline_form) + (fast ? " (fast paths off)" : ""));
      json want = json::parse(c.rows);
      json got = rows(c.inline_form);
      json where = rows(c.where_form);
      // A refused query comes back as a string, so this stops the test there and prints the error
      // text instead of comparing sorted rows.
      ASSERT_TRUE(got.is_array()) << got.dump();
      ASSERT_TRUE(where.is_array()) << where.dump();
      // Sorting moves whole rows and keeps duplicates, so row order is ignored but a row returned
      // twice still fails.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      std::sort(where.begin(), where.end());
      // Both forms are held to the written rows, not to each other, so a wrong answer they share
      // still fails.
      EXPECT_EQ(got, want);
      EXPECT_EQ(where, want);
    }
  }
}

TEST_F(InlinePropertyValues, WritesAfterTheMatch) {
  char* err = nullptr;
  // p1's k + 1 is 2 and finds only p2, giving one NEXT. An ASSERT, since the next read needs that
  // relationship.
  ASSERT_EQ(dalq_run(db_, "MATCH (a:P {name: 'p1'}) MATCH (b:P {k: a.k + 1}) CREATE (a)-[:NEXT]->(b)", &err), DALQ_OK)
      << take_err(err);
  EXPECT_EQ(rows("MATCH (a)-[:NEXT]->(b) RETURN a.name, b.name"), json::parse(R"([["p1","p2"]])"));
  // p2's 2.0 + 1 finds p3, so SET acts on a node bound by OPTIONAL MATCH.
  EXPECT_EQ(rows("MATCH (a:P {name: 'p2'}) OPTIONAL MATCH (b:P {k: a.k + 1}) SET b.seen = true RETURN b.name"),
            json::parse(R"([["p3"]])"));
  // A separate query shows the property was stored, and on p3 alone: for the other nodes a.seen is
  // null, which WHERE drops.
  EXPECT_EQ(rows("MATCH (a:P) WHERE a.seen RETURN a.name"), json::parse(R"([["p3"]])"));
}

// Maps that no read can take keep a plain message.
TEST_F(InlinePropertyValues, RefusedMaps) {
  // The second map is refused because it does arithmetic on a variable's property; `$n + 1` on a
  // variable-length relationship reads no variable and is accepted in the table above.
  const Refusal refused[] = {
      {"MATCH (a:P {k: count(*)}) RETURN a.name",
       "Invalid query: Aggregate functions are not allowed in a pattern's property map (key 'k')"},
      {"MATCH (a:P)-[*1..2 {w: a.k + 1}]->(b) RETURN b.name",
       "Invalid query: The property map of a variable-length relationship takes values that read no variable, a "
       "variable or a variable's property (key 'w')"},
  };
  // The table holds messages without the "error: " prefix, which is added here; the whole text
  // must match, so rewording a message means changing it here too.
  for (const Refusal& r : refused) EXPECT_EQ(rows(r.text), json("error: " + r.error)) << r.text;
}

}  // namespace
}  // namespace inline_property_values_test
}  // namespace capi_test
