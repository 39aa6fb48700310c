// Writes that reach nodes and relationships carried as values (collected and
// unwound, taken from a list by index, held in a map, carried through WITH)
// and reads of such values after a write in the same statement: every read
// sees the stored state, SET and REMOVE of labels and maps and MERGE take a
// carried entity as they take a MATCH variable, and a value of the wrong kind
// stops the statement with nothing written.
#include "capi/write_fixture.h"

namespace capi_test {
namespace carried_entity_writes_test {
namespace {

using nlohmann::json;

constexpr const char* kGraph =
    "CREATE (:T {k: 1, v: 1, d: date('2020-01-02')})-[:R {w: 1}]->(:T {k: 2, v: 2}), (:U {k: 9, z: 0})";

// A returned value without the ids of its nodes and relationships, which a
// fresh copy of the graph numbers anew.
json without_ids(json v) {
  if (v.is_array()) {
    for (auto& e : v) e = without_ids(std::move(e));
  } else if (v.is_object()) {
    for (const char* id : {"identity", "elementId", "start", "end"}) v.erase(id);
    for (auto& [k, m] : v.items()) m = without_ids(std::move(m));
  }
  return v;
}

class CarriedEntityWrites : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    if (!HasFatalFailure()) reset();
  }
  void reset() {
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    ASSERT_EQ(run(kGraph), "");
  }
  // Each case on a fresh copy of the graph: the rows of the statement (ids
  // left out, in sorted order) and the statistics equal to their recount.
  void expect_rows(const CaseTable& cases) {
    for (const TableCase& c : cases) {
      SCOPED_TRACE(c.text);
      reset();
      json got = without_ids(rows(c.text));
      if (got.is_array()) std::sort(got.begin(), got.end());
      json want = c.expected;
      if (want.is_array()) std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      expect_shape_exact(c.text);
    }
  }
};
DALQ_WRITE_SUITE(CarriedEntityWrites);

// The node of k: 1 before and after the writes, as the cases return it.
constexpr const char* kUnwound = "MATCH (t:T) WITH collect(t) AS ts UNWIND ts AS x ";

TEST_P(CarriedEntityWrites, ReadsAfterAWriteSeeTheStoredState) {
  const std::string u = kUnwound;
  expect_rows({
      // Collected and unwound: the field, the value and the list it came from.
      {u + "SET x.v = x.v * 10 RETURN x.v", json::parse("[[10],[20]]")},
      {u + "SET x.v = x.v * 10 RETURN x.k, x", json::parse(R"([
          [1, {"labels":["T"],"properties":{"d":"2020-01-02","k":1,"v":10}}],
          [2, {"labels":["T"],"properties":{"k":2,"v":20}}]])")},
      {u + "WITH x, ts WHERE x.k = 2 SET x.v = 0 RETURN [t IN ts | t.v]", json::parse("[[[1,0]]]")},
      {u + "SET x:Seen RETURN x.k, labels(x)", json::parse(R"([[1,["T","Seen"]],[2,["T","Seen"]]])")},
      {u + "REMOVE x:T RETURN x.k, labels(x)", json::parse("[[1,[]],[2,[]]]")},
      {u + "SET x += {v: 5, n: 'a'} RETURN x.k, x.v, x.n", json::parse(R"([[1,5,"a"],[2,5,"a"]])")},
      {u + "SET x = {v: 6} RETURN x.k, x.v", json::parse("[[null,6],[null,6]]")},
      {u + "REMOVE x.v RETURN x.k, x.v", json::parse("[[1,null],[2,null]]")},
      // Written through another variable bound to the same node.
      {u + "MERGE (y:T {k: x.k}) ON MATCH SET y.v = -1 RETURN x.k, x.v", json::parse("[[1,-1],[2,-1]]")},
      {u + "MATCH (y:T {k: x.k}) SET y.v = 3 RETURN x.v, ts[0].v", json::parse("[[3,3],[3,3]]")},
      // Taken from a list by index, held in a map, carried through WITH.
      {"MATCH (t:T) WITH collect(t) AS ts WITH ts[1] AS x, ts SET x.v = 7 RETURN x.v, [t IN ts | t.v]",
       json::parse("[[7,[1,7]]]")},
      {"MATCH (t:T {k: 1}) WITH t, {n: t, l: [t]} AS m SET t.v = 8 RETURN m.n.v, m.l[0].v, m",
       json::parse(R"([[8, 8, {"l":[{"labels":["T"],"properties":{"d":"2020-01-02","k":1,"v":8}}],
                                "n":{"labels":["T"],"properties":{"d":"2020-01-02","k":1,"v":8}}}]])")},
      {"MATCH (t:T) WITH t, collect(t) AS ts SET t.v = t.k * 100 RETURN ts[0].v", json::parse("[[100],[200]]")},
      // Relationships, and a path.
      {"MATCH ()-[r:R]->() WITH collect(r) AS rs UNWIND rs AS x SET x.w = x.w + 4 RETURN x.w, x",
       json::parse(R"([[5, {"properties":{"w":5},"type":"R"}]])")},
      {"MATCH p = (:T)-[:R]->(b) WITH p, b SET b.v = 9 RETURN [n IN nodes(p) | n.v]", json::parse("[[[1,9]]]")},
  });
}

// SET x.v = x.v + 1 over rows that carry one node adds once per row, as for a
// node that MATCH binds.
TEST_P(CarriedEntityWrites, RowsCarryingOneEntityWriteInRowOrder) {
  expect_rows({
      {std::string(kUnwound) + "WITH x UNWIND [1, 2, 3] AS i SET x.v = x.v + 1 RETURN DISTINCT x.k, x.v",
       json::parse("[[1,4],[2,5]]")},
      {"MATCH (t:T) WITH collect(t) AS ts UNWIND ts + ts AS x SET x.v = coalesce(x.v, 0) * 2 RETURN DISTINCT x.v",
       json::parse("[[4],[8]]")},
      {std::string(kUnwound) + "MATCH (y:T) SET y.c = coalesce(y.c, 0) + x.k RETURN DISTINCT y.c",
       json::parse("[[3]]")},
  });
}

// SET u = x and SET u += x with x a carried entity copy its stored
// properties (a date stays a date), not the members of its JSON.
TEST_P(CarriedEntityWrites, MapSetFromACarriedEntityCopiesItsProperties) {
  expect_rows({
      {"MATCH (t:T {k: 1}) WITH collect(t) AS ts UNWIND ts AS x MATCH (u:U) SET u = x "
       "RETURN keys(u), u.d = date('2020-01-02')",
       json::parse(R"([[["d","k","v"], true]])")},
      {"MATCH (t:T {k: 2}) WITH collect(t) AS ts UNWIND ts AS x MATCH (u:U) SET u += x RETURN u.k, u.v, u.z",
       json::parse("[[2,2,0]]")},
      {"MATCH ()-[r:R]->() WITH collect(r) AS rs UNWIND rs AS x MATCH (u:U) SET u += x RETURN u.w, u.z",
       json::parse("[[1,0]]")},
      {"MATCH (u:U) WITH collect(u) AS us UNWIND us AS x SET x = x RETURN x.k, x.z", json::parse("[[9,0]]")},
      {"MATCH (u:U) WITH collect(u) AS us UNWIND us AS x MATCH (t:T {k: 2}) SET x = t RETURN keys(x)",
       json::parse(R"([[["k","v"]]])")},
  });
}

TEST_P(CarriedEntityWrites, MergeFromACarriedNode) {
  const std::string u = kUnwound;
  const std::string merge = u + "MERGE (x)-[r:Q]->(y) ON CREATE SET r.c = 1 ON MATCH SET r.c = r.c + 1 ";
  // Each carried node gets one Q to a new node, found again the second time.
  ASSERT_EQ(rows(merge + "RETURN x.k, r.c ORDER BY x.k"), json::parse("[[1,1],[2,1]]"));
  EXPECT_EQ(rows(merge + "RETURN x.k, r.c ORDER BY x.k"), json::parse("[[1,2],[2,2]]"));
  EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), json::parse("[[5]]"));
  // Between two carried nodes, and a self-loop merged twice: no new nodes.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run(u + "MERGE (x)-[:L]->(x)"), "");
    ASSERT_EQ(run("MATCH (t:T) WITH collect(t) AS ts WITH ts[0] AS a, ts[1] AS b MERGE (a)-[:M]->(b)"), "");
  }
  EXPECT_EQ(rows("MATCH (a)-[r:L]->(b) RETURN a.k, b.k ORDER BY a.k"), json::parse("[[1,1],[2,2]]"));
  EXPECT_EQ(rows("MATCH (a)-[r:M]->(b) RETURN a.k, b.k"), json::parse("[[1,2]]"));
  EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), json::parse("[[5]]"));
  // Held in a map, beside a MATCH of the other end.
  ASSERT_EQ(run("MATCH (t:T) WITH t, {e: t} AS m WITH m.e AS x MATCH (u:U) MERGE (x)-[:N]->(u)"), "");
  EXPECT_EQ(rows("MATCH (a)-[:N]->(b) RETURN a.k, b.k ORDER BY a.k"), json::parse("[[1,9],[2,9]]"));
  // A free end of the carried node's own label is found only through the
  // relationship: one new T per carried node, each relationship matched
  // once the second time (the new T nodes get theirs then).
  const std::string own = u + "MERGE (x)-[r:R2]->(y:T) ON CREATE SET r.c = 0 ON MATCH SET r.c = r.c + 1 ";
  ASSERT_EQ(rows(own + "RETURN x.k, r.c ORDER BY x.k"), json::parse("[[1,0],[2,0]]"));
  EXPECT_EQ(sorted_rows(own + "RETURN x.k, r.c"), json::parse("[[null,0],[null,0],[1,1],[2,1]]"));
  EXPECT_EQ(rows("MATCH (n:T) RETURN count(n)"), json::parse("[[6]]"));
  ASSERT_EQ(run("MATCH (n:T) WHERE n.k IS NULL DETACH DELETE n"), "");
  // A null merges nothing in its row.
  EXPECT_EQ(rows("UNWIND [null] AS x MERGE (x)-[:Z]->(:U) RETURN x"), json::parse("[[null]]"));
  EXPECT_EQ(rows("MATCH ()-[r:Z]->() RETURN count(r)"), json::parse("[[0]]"));
  expect_shape_exact("MERGE");
}

// A carried value of the wrong kind stops the statement; nothing is written.
TEST_P(CarriedEntityWrites, AValueOfTheWrongKindIsRefused) {
  const std::string rels = "MATCH ()-[r:R]->() WITH collect(r) AS rs UNWIND rs AS x ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {rels + "SET x:L", "TypeError: InvalidArgumentType: SET and REMOVE of labels expect a node, not a relationship"},
      {rels + "REMOVE x:L", "TypeError: InvalidArgumentType: SET and REMOVE of labels expect a node, not a relationship"},
      {rels + "MERGE (x)-[:Z]->(:U)", "TypeError: InvalidArgumentType: MERGE expects a node, not a relationship"},
      {"MATCH (n:T) WITH collect(n) AS ns UNWIND [1] + ns AS x SET x:L",
       "TypeError: InvalidArgumentType: SET and REMOVE of labels expect a node, not an integer"},
      {"MATCH (n:T) SET n.v = 0 WITH {a: 1} AS x SET x += {b: 1}",
       "TypeError: InvalidArgumentType: SET and REMOVE expect a node or a relationship, not a map"},
      {"MATCH (n:T) SET n.v = 0 WITH ['a'] AS x SET x.b = 1",
       "TypeError: InvalidArgumentType: SET and REMOVE expect a node or a relationship, not a list"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto before = snapshot();
    EXPECT_EQ(message(run(text)), error);
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
}  // namespace carried_entity_writes_test
}  // namespace capi_test
