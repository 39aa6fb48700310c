// DISTINCT, grouping keys, DISTINCT aggregates and UNION compare lists and
// maps by value: {a: 1, b: 2} and {b: 2, a: 1} are one, and so are [1] and
// [1.0], while {a: null} and {} stay two. Every road that writes such a key
// is run: RETURN only, MATCH reads, WITH, cross products, UNION and keys that
// feed a write. Rows are compared as JSON values, where 1 equals 1.0 and map
// members have no order, so either equivalent value may represent its group.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace equivalent_keys_test {
namespace {

using capi_test::WriteDb;
using nlohmann::json;

class EquivalentKeys : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    // [1, 2] and [1.0, 2.0] are stored in different forms and are equal.
    ASSERT_EQ(run("CREATE (:P {l: [1, 2], k: 'x'}), (:P {l: [1.0, 2.0], k: 'y'}), (:P {l: [3], k: 'z'})"), "");
  }
};

struct Case {
  const char* query;
  const char* rows;  // JSON array of rows, in order when the query orders them
  bool ordered = false;
};

const Case kReads[] = {
    // RETURN over UNWIND rows.
    {"UNWIND [{a: 1, b: 2}, {b: 2, a: 1}] AS m RETURN DISTINCT m", R"([[{"a": 1, "b": 2}]])"},
    // A list literal of mixed numbers, nulls or lists in a pattern's map.
    {"MATCH (n:P {l: [1.0, 2]}) RETURN n.k ORDER BY n.k", R"([["x"], ["y"]])", true},
    {"MATCH (n {l: [1, 2.0]}) WHERE n.k = 'y' RETURN n.k", R"([["y"]])"},
    {"MATCH (n:P {l: [1, null]}) RETURN n.k", "[]"},
    {"MATCH (n:P {l: [[3]]}) RETURN n.k", "[]"},
    {"OPTIONAL MATCH (n:P {l: [3.0, 'a']}) RETURN n.k", "[[null]]"},
    {"UNWIND [[1, 1.0], [1.0, 1]] AS l RETURN DISTINCT l", "[[[1, 1]]]"},
    {"UNWIND [{a: 1}, {a: 1.0}] AS m RETURN m, count(*)", R"([[{"a": 1}, 2]])"},
    {"UNWIND [[1], [1.0]] AS l RETURN collect(DISTINCT l) AS c, count(DISTINCT l) AS n", "[[[[1]], 1]]"},
    {"UNWIND [[null], [null]] AS l RETURN DISTINCT l", "[[[null]]]"},
    {"UNWIND [{a: null}, {a: null}, {}] AS m RETURN DISTINCT m", R"([[{}], [{"a": null}]])"},
    {"UNWIND [{a: [1, {b: 1.0}]}, {a: [1.0, {b: 1}]}] AS m RETURN DISTINCT m", R"([[{"a": [1, {"b": 1}]}]])"},
    {"UNWIND [[1, 'a'], [1.0, 'a'], [1, 'b']] AS l RETURN DISTINCT l ORDER BY l", R"([[[1, "a"]], [[1, "b"]]])", true},
    {"UNWIND [1, 1.0, 2] AS x RETURN DISTINCT x ORDER BY x", "[[1], [2]]", true},
    {"UNWIND [[1], [1.0], [2]] AS l RETURN l, count(*) AS c ORDER BY c", "[[[2], 1], [[1], 2]]", true},
    // RETURN without rows to read.
    {"RETURN {a: 1, b: 2} AS m UNION RETURN {b: 2, a: 1} AS m", R"([[{"a": 1, "b": 2}]])"},
    {"RETURN [1, 2] AS l UNION RETURN [1.0, 2.0] AS l UNION RETURN [2, 1] AS l", "[[[1, 2]], [[2, 1]]]"},
    {"RETURN [1] AS l UNION ALL RETURN [1.0] AS l", "[[[1]], [[1]]]"},
    // WITH.
    {"UNWIND [{a: 1, b: 2}, {b: 2, a: 1}] AS m WITH DISTINCT m RETURN m", R"([[{"a": 1, "b": 2}]])"},
    {"UNWIND [[1, 1.0], [1.0, 1]] AS l WITH l, count(*) AS c RETURN l, c", "[[[1, 1], 2]]"},
    {"UNWIND [[1], [1.0]] AS l WITH collect(DISTINCT l) AS c, count(DISTINCT l) AS n RETURN c, n", "[[[[1]], 1]]"},
    // Stored lists read by MATCH.
    {"MATCH (n:P) RETURN DISTINCT n.l", "[[[1, 2]], [[3]]]"},
    {"MATCH (n:P) RETURN DISTINCT n.l AS l ORDER BY l", "[[[1, 2]], [[3]]]", true},
    {"MATCH (n:P) RETURN DISTINCT n.l AS l SKIP 0 LIMIT 5", "[[[1, 2]], [[3]]]"},
    {"MATCH (n:P) RETURN n.l, count(*)", "[[[1, 2], 2], [[3], 1]]"},
    {"MATCH (n:P) RETURN count(DISTINCT n.l) AS c, size(collect(DISTINCT n.l)) AS s", "[[2, 2]]"},
    {"MATCH (n:P) RETURN DISTINCT {l: n.l} AS m", R"([[{"l": [1, 2]}], [{"l": [3]}]])"},
    {"MATCH (n:P) WITH DISTINCT n.l AS l RETURN l", "[[[1, 2]], [[3]]]"},
    {"MATCH (n:P) WITH n.l AS l, count(*) AS c RETURN l, c", "[[[1, 2], 2], [[3], 1]]"},
    {"MATCH (n:P) WITH n.l AS l, count(*) AS c WHERE c > 1 RETURN l", "[[[1, 2]]]"},
    {"MATCH (n:P) WITH n.l AS l RETURN DISTINCT l", "[[[1, 2]], [[3]]]"},
    {"OPTIONAL MATCH (n:P) RETURN DISTINCT n.l", "[[[1, 2]], [[3]]]"},
    {"MATCH (n:P {l: [1.0, 2.0]}) RETURN n.k", R"([["x"], ["y"]])"},
    {"MATCH (n:P) WHERE n.l = [1.0, 2] RETURN n.k", R"([["x"], ["y"]])"},
    {"MATCH (a:P), (b:P) WHERE a.k < b.k RETURN DISTINCT a.l", "[[[1, 2]]]"},
    {"MATCH (a:P), (b:P) WHERE a.k < b.k RETURN a.l, count(*)", "[[[1, 2], 3]]"},
    {"MATCH (n:P {k: 'x'}) RETURN n.l AS l UNION MATCH (n:P {k: 'y'}) RETURN n.l AS l", "[[[1, 2]]]"},
    // Nodes and texts keep their identity.
    {"MATCH (n:P) RETURN DISTINCT n.k ORDER BY n.k", R"([["x"], ["y"], ["z"]])", true},
    {"MATCH (n:P) WITH DISTINCT n RETURN count(*)", "[[3]]"},
    {"MATCH (n:P) RETURN count(DISTINCT n) AS c, size(collect(DISTINCT n)) AS s", "[[3, 3]]"},
};

// Rows of a result, sorted unless the query orders them.
json normalised(json rows, bool ordered) {
  if (rows.is_array() && !ordered) std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_P(EquivalentKeys, ReadsCompareListsAndMapsByValue) {
  for (const Case& c : kReads) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(normalised(rows(c.query), c.ordered), normalised(json::parse(c.rows), c.ordered));
  }
}

TEST_P(EquivalentKeys, KeysBeforeAWriteCompareByValue) {
  const Case kWrites[] = {
      {"UNWIND [[1, 1.0], [1.0, 1]] AS l WITH DISTINCT l CREATE (:Q {v: l}) RETURN count(*)", "[[1]]"},
      {"UNWIND [{a: 1, b: 2}, {b: 2, a: 1}] AS m WITH DISTINCT m CREATE (:Q {v: m.a}) RETURN count(*)", "[[1]]"},
      {"MATCH (n:P) WITH DISTINCT n.l AS l CREATE (:R {v: l}) RETURN count(*)", "[[2]]"},
      {"MATCH (n:P) WITH n.l AS l, count(*) AS c CREATE (:S {v: l, c: c}) RETURN c ORDER BY c", "[[1], [2]]", true},
      {"MATCH (n:P {l: [2.0, 1]}) SET n.hit = 1 RETURN count(*)", "[[0]]"},
      {"MATCH (n:P {l: [1.0, 2]}) CREATE (n)-[:H]->(:Q {v: 0}) RETURN count(*)", "[[2]]"},
      {"MATCH (n:P) WITH collect(DISTINCT n.l) AS ls CREATE (:T {n: size(ls)}) RETURN ls",
       "[[[[1, 2], [3]]]]"},
  };
  for (const Case& c : kWrites) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(normalised(rows(c.query), c.ordered), normalised(json::parse(c.rows), c.ordered));
  }
  EXPECT_EQ(rows("MATCH (n:Q) RETURN count(*)"), json::parse("[[4]]"));
  EXPECT_EQ(rows("MATCH (:P)-[:H]->(q:Q) RETURN count(*)"), json::parse("[[2]]"));
  EXPECT_EQ(sorted_rows("MATCH (n:R) RETURN n.v"), json::parse("[[[1, 2]], [[3]]]"));
  EXPECT_EQ(sorted_rows("MATCH (n:S) RETURN n.v, n.c"), json::parse("[[[1, 2], 2], [[3], 1]]"));
}

// MERGE finds a stored list equal to its key whatever the list's stored form.
TEST_P(EquivalentKeys, MergeMatchesEqualLists) {
  ASSERT_EQ(run("MATCH (a:P {k: 'x'}), (b:P {k: 'z'}) CREATE (a)-[:E {l: [1, 2]}]->(b)"), "");
  const Case kMerges[] = {
      {"MERGE (n:P {l: [1.0, 2]}) RETURN n.k", R"([["x"], ["y"]])"},
      {"UNWIND [[1, 2]] AS l MERGE (n:P {l: l}) RETURN n.k", R"([["x"], ["y"]])"},
      {"MERGE (n:P {k: 'z', l: [3.0]}) RETURN n.k", R"([["z"]])"},
      {"MATCH (a:P {k: 'x'}), (b:P {k: 'z'}) MERGE (a)-[r:E {l: [1.0, 2.0]}]->(b) RETURN r.l", "[[[1, 2]]]"},
      {"MERGE (n:P {l: [2, 1]}) RETURN n.l", "[[[2, 1]]]"},
  };
  for (const Case& c : kMerges) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(sorted_rows(c.query), json::parse(c.rows));
  }
  EXPECT_EQ(rows("MATCH (n:P) RETURN count(*)"), json::parse("[[4]]"));
  EXPECT_EQ(rows("MATCH ()-[r:E]->() RETURN count(*)"), json::parse("[[1]]"));
}

INSTANTIATE_TEST_SUITE_P(FastPath, EquivalentKeys, ::testing::Values(static_cast<const char*>("0"), nullptr));

}  // namespace
}  // namespace equivalent_keys_test
