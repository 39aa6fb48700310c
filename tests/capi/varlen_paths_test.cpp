// Variable-length relationships and named paths through the C interface, in
// reads and in statements that write: hop bounds and the cap of 64 hops,
// cycles, relationship uniqueness along a path, both directions, property
// maps on the hops, the order of a path walked from its far end, length(p),
// nodes(p) and relationships(p), relationship lists, paths carried through
// WITH and used by writes. Every case runs with the small-write fast path
// switched off and with the switch unset.
#include <algorithm>

#include "capi/write_fixture.h"

namespace capi_test {
namespace varlen_paths_test {
namespace {

using nlohmann::json;

// A cycle 0 -> 1 -> 2 -> 0 of R relationships with weights, and a side step
// 1 -S-> 3.
constexpr const char* kGraph =
    "CREATE (a:N {i: 0})-[:R {w: 1}]->(b:N {i: 1})-[:R {w: 2}]->(c:N {i: 2})-[:R {w: 1}]->(a), "
    "(b)-[:S {w: 3}]->(d:M {i: 3})";

class VarlenPaths : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run(kGraph), "");
  }

  struct Case {
    const char* query;
    const char* rows;  // sorted
  };
  // prefix is written before every query.
  void expect_sorted(std::initializer_list<Case> cases, const std::string& prefix = "") {
    for (const auto& c : cases) EXPECT_EQ(sorted_rows(prefix + c.query), json::parse(c.rows)) << prefix + c.query;
  }
};
DALQ_WRITE_SUITE(VarlenPaths);

TEST_P(VarlenPaths, HopBoundsDirectionsAndFilters) {
  expect_sorted({
      // [*] is 1 to 64 hops; the cycle is walked without reusing a relationship.
      {"MATCH (a {i: 0})-[*]->(b) RETURN b.i", "[[0],[1],[2],[3]]"},
      {"MATCH (a {i: 0})-[*0..]->(b) RETURN b.i", "[[0],[0],[1],[2],[3]]"},
      {"MATCH (a {i: 0})-[*2..3]->(b) RETURN b.i", "[[0],[2],[3]]"},
      // No minimum written: [*..0] asks for no relationship at all.
      {"MATCH (a {i: 0}) MATCH (a)-[*..0]->(b) RETURN b.i", "[]"},
      {"MATCH (a {i: 0})-[*..100]->(b) RETURN b.i", "[[0],[1],[2],[3]]"},
      // No walk is longer than 64 hops.
      {"MATCH (a {i: 0})-[*100..]->(b) RETURN b.i", "[]"},
      {"MATCH (a {i: 0})<-[*]-(b) RETURN b.i", "[[0],[1],[2]]"},
      {"MATCH (a {i: 3})-[*1..2]-(b) RETURN b.i", "[[0],[1],[2]]"},
      {"MATCH (a {i: 0})-[:R*]->(b) RETURN b.i", "[[0],[1],[2]]"},
      {"MATCH (a {i: 0})-[:NONE*]->(b) RETURN b.i", "[]"},
      {"MATCH (a {i: 0})-[*{w: 1}]->(b) RETURN b.i", "[[1]]"},
      {"MATCH (a {i: 2})-[*{w: 1}]->(b) RETURN b.i", "[[0],[1]]"},
      {"MATCH (a {i: 0})-[*]->(b:M) RETURN b.i", "[[3]]"},
      // The far end alone is constrained: the walk starts there.
      // 1 -> 2 -> 0 -> 1 -> 3 repeats a node but no relationship.
      {"MATCH (a)-[*]->(b:M) RETURN a.i", "[[0],[1],[1],[2]]"},
      // A relationship another element of the pattern binds is not walked.
      {"MATCH (a {i: 0})-[:R]->(b)-[:R*]->(c) RETURN c.i", "[[0],[2]]"},
      {"MATCH (a {i: 0})-[:R*1..2]->(b)-[:R*1..2]->(c) RETURN b.i, c.i", "[[1,0],[1,2],[2,0]]"},
      // Row drivers and carried rows start walks.
      {"UNWIND [0, 1] AS k MATCH (a {i: k})-[:R*2]->(b) RETURN k, b.i", "[[0,2],[1,0]]"},
      {"MATCH (a {i: 0}) WITH a MATCH (a)-[:R*2]->(b) RETURN b.i", "[[2]]"},
  });
}

TEST_P(VarlenPaths, PathsAndRelationshipLists) {
  expect_sorted({
      {"MATCH p = (a {i: 0})-[:R*]->(b) RETURN length(p), [n IN nodes(p) | n.i]",
       "[[1,[0,1]],[2,[0,1,2]],[3,[0,1,2,0]]]"},
      // Walked from the far end, the path still runs from a to b.
      {"MATCH p = (a)-[:R*]->(b {i: 0}) RETURN [n IN nodes(p) | n.i], [r IN relationships(p) | r.w]",
       "[[[0,1,2,0],[1,2,1]],[[1,2,0],[2,1]],[[2,0],[1]]]"},
      {"MATCH p = (a {i: 0})<-[:R*2]-(b) RETURN [n IN nodes(p) | n.i]", "[[[0,2,1]]]"},
      // A segment written right to left counts its hops too.
      {"MATCH p = (a)<-[:R*1..2]-(b) RETURN length(p), a.i, b.i",
       "[[1,0,2],[1,1,0],[1,2,1],[2,0,1],[2,1,2],[2,2,0]]"},
      {"MATCH p = (a {i: 0})<-[:R]-(b)<-[:R*1..2]-(c) RETURN length(p), c.i", "[[2,1],[3,0]]"},
      {"MATCH p = (a {i: 0})-[*0..0]->(b) RETURN length(p), size(relationships(p))", "[[0,0]]"},
      // length(p) counts every relationship of the path, walked or not.
      {"MATCH p = (a {i: 0})-[:R]->()-[:R*]->(b) RETURN length(p)", "[[2],[3]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) WHERE length(p) > 1 RETURN b.i", "[[0],[2]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) WHERE all(x IN nodes(p) WHERE x.i < 2) RETURN b.i", "[[1]]"},
      {"MATCH (a {i: 0})-[r:R*]->(b) RETURN [x IN r | x.w]", "[[[1]],[[1,2]],[[1,2,1]]]"},
      {"MATCH (a {i: 0})-[r:R*]->(b) WHERE all(x IN r WHERE x.w = 1) RETURN b.i", "[[1]]"},
      {"MATCH (a {i: 0})-[r*]->(b) RETURN count(r)", "[[4]]"},
      // Carried through WITH.
      {"MATCH p = (a {i: 0})-[:R*]->(b) WITH p, b WHERE b.i > 0 RETURN length(p), [n IN nodes(p) | n.i]",
       "[[1,[0,1]],[2,[0,1,2]]]"},
      {"MATCH (a {i: 0})-[r:R*]->(b) WITH r ORDER BY size(r) DESC LIMIT 1 RETURN [x IN r | x.w]", "[[[1,2,1]]]"},
  });
  // A path value lists its nodes and relationships in path order.
  const json p = rows("MATCH p = (a {i: 1})-[:R*2]->(b) RETURN p");
  ASSERT_TRUE(p.is_array() && p.size() == 1) << p.dump();
  ASSERT_EQ(p[0][0].size(), 5u) << p.dump();
  EXPECT_EQ(p[0][0][0]["properties"]["i"], 1);
  EXPECT_EQ(p[0][0][1]["properties"]["w"], 2);
  EXPECT_EQ(p[0][0][4]["properties"]["i"], 0);
}

TEST_P(VarlenPaths, Writes) {
  EXPECT_EQ(run("MATCH (a {i: 0})-[:R*]->(b) CREATE (b)-[:BACK]->(a)"), "");
  EXPECT_EQ(sorted_rows("MATCH (b)-[:BACK]->(a) RETURN b.i, a.i"), json::parse("[[0,0],[1,0],[2,0]]"));
  EXPECT_EQ(sorted_rows("MATCH p = (a {i: 0})-[:R*1..2]->(b) CREATE (b)-[:SEEN]->(a) RETURN length(p), "
                        "[n IN nodes(p) | n.i]"),
            json::parse("[[1,[0,1]],[2,[0,1,2]]]"));
  EXPECT_EQ(sorted_rows("MATCH (b)-[:SEEN]->(a) RETURN b.i, a.i"), json::parse("[[1,0],[2,0]]"));
  EXPECT_EQ(run("MATCH (a {i: 0})-[r:R*2]->(b) SET b.hops = size(r)"), "");
  EXPECT_EQ(sorted_rows("MATCH (b:N) WHERE b.hops IS NOT NULL RETURN b.i, b.hops"), json::parse("[[2,2]]"));
  // DELETE p deletes the path's relationships and nodes.
  EXPECT_EQ(run("CREATE (:L {i: 0})-[:T]->(:L {i: 1})-[:T]->(:L {i: 2})"), "");
  EXPECT_EQ(run("MATCH p = (x:L {i: 0})-[:T*]->(y:L {i: 2}) DELETE p"), "");
  EXPECT_EQ(rows("MATCH (x:L) RETURN count(x)"), json::parse("[[0]]"));
  EXPECT_EQ(rows("MATCH ()-[t:T]->() RETURN count(t)"), json::parse("[[0]]"));
  expect_shape_exact("variable-length writes");
}

// length(p), nodes(p) and relationships(p) in the values that CREATE, SET and
// MERGE write, for paths with and without walked segments and for a path the
// WITH carried into the writing block.
TEST_P(VarlenPaths, PathFunctionsInWrittenValues) {
  EXPECT_EQ(run("MATCH p = (a {i: 0})-[:R*]->(b) CREATE (:X {n: length(p), ns: [x IN nodes(p) | x.i], "
                "ws: [r IN relationships(p) | r.w]})"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (x:X) RETURN x.n, x.ns, x.ws"),
            json::parse("[[1,[0,1],[1]],[2,[0,1,2],[1,2]],[3,[0,1,2,0],[1,2,1]]]"));
  EXPECT_EQ(run("MATCH p = (a {i: 1})-[:S]->(d) CREATE (:Y {n: length(p), k: size(nodes(p))})"), "");
  EXPECT_EQ(rows("MATCH (y:Y) RETURN y.n, y.k"), json::parse("[[1,2]]"));
  EXPECT_EQ(run("MATCH p = (a {i: 0})-[:R*]->(b) SET b.len = length(p), b.ns = [n IN nodes(p) | n.i], "
                "b.rs = size(relationships(p))"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (b:N) RETURN b.i, b.len, b.ns, b.rs"),
            json::parse("[[0,3,[0,1,2,0],3],[1,1,[0,1],1],[2,2,[0,1,2],2]]"));
  EXPECT_EQ(run("MATCH p = (a {i: 0})-[:R*1..2]->(b) MERGE (z:Z {n: length(p)}) ON CREATE SET z.m = length(p) + 10"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (z:Z) RETURN z.n, z.m"), json::parse("[[1,11],[2,12]]"));
  EXPECT_EQ(run("MATCH p = (a {i: 0})-[:R*]->(b) WITH p MATCH (d:M) SET d.longest = length(p)"), "");
  EXPECT_EQ(rows("MATCH (d:M) RETURN d.longest"), json::parse("[[3]]"));
  // length() of anything but a path is refused.
  EXPECT_EQ(message(run("MATCH p = (a {i: 0})-[:R]->(b) SET b.bad = length(b)")),
            "Invalid query: Unknown path var 'b' in length()");
  expect_shape_exact("path functions in written values");
}

// A path read inside a larger expression is rendered once per binding row,
// not pasted into the expression: lists of paths, paths carried under a new
// name, path lists in ORDER BY and comprehensions.
TEST_P(VarlenPaths, PathsInsideExpressions) {
  expect_sorted({
      {"MATCH p = (a {i: 0})-[:R*]->(b) WITH [p] AS ps RETURN size(ps), size(nodes(ps[0]))", "[[1,2],[1,3],[1,4]]"},
      {"MATCH p = (a {i: 0})-[:R]->(b) WITH [p, p] AS ps RETURN [x IN ps | size(nodes(x))]", "[[[2,2]]]"},
      {"MATCH p = (n)-[:S]->() WITH p AS q, n RETURN n.i, size([q]), length(q)", "[[1,1,1]]"},
      // [0, 1, 2, 0] sorts after [0, 1, 2].
      {"MATCH p = (a {i: 0})-[:R*]->(b) WITH p ORDER BY [n IN nodes(p) | n.i] DESC LIMIT 1 RETURN length(p)",
       "[[3]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) RETURN [x IN nodes(p) WHERE x.i > 0 | x.i]", "[[[1]],[[1,2]],[[1,2]]]"},
  });
  const json p = rows("MATCH p = (a {i: 1})-[:S]->(d) WITH [p] AS ps RETURN ps[0]");
  ASSERT_TRUE(p.is_array() && p.size() == 1) << p.dump();
  ASSERT_EQ(p[0][0].size(), 3u) << p.dump();
  EXPECT_EQ(p[0][0][2]["properties"]["i"], 3);
}

// A path put into a list before the projection (UNWIND [p], a list carried
// by WITH) reads back as the path itself, in reads and before writes.
TEST_P(VarlenPaths, PathsReadBackFromLists) {
  const std::pair<const char*, size_t> patterns[] = {{"(a {i: 1})-[:S]->(b)", 1}, {"(a {i: 1})-[:R*1..2]->(b)", 2}};
  for (const auto& [pattern, count] : patterns) {
    const std::string match = std::string("MATCH p = ") + pattern;
    const json paths = sorted_rows(match + " RETURN p");
    ASSERT_EQ(paths.size(), count) << paths.dump();
    for (const char* tail : {" UNWIND [p] AS q RETURN q", " WITH [p] AS ps UNWIND ps AS q RETURN q",
                             " UNWIND [p] AS q WITH q RETURN q", " UNWIND [p] AS q CREATE (:Z) RETURN q",
                             " UNWIND [p] AS q RETURN [q][0]"})
      EXPECT_EQ(sorted_rows(match + tail), paths) << match + tail;
    json expected = json::array();
    for (const auto& r : paths) expected.push_back(r[0]);
    json all = rows(match + " UNWIND [p] AS q RETURN collect(q), count(DISTINCT q)");
    ASSERT_EQ(all.size(), 1u) << all.dump();
    std::sort(all[0][0].begin(), all[0][0].end());
    EXPECT_EQ(all[0][0], expected);
    EXPECT_EQ(all[0][1], paths.size()) << all.dump();
    EXPECT_EQ(sorted_rows(match + " UNWIND [p] AS q RETURN q = p"), json(paths.size(), json::array({true})));
  }
  expect_sorted({
      {"MATCH p = (a {i: 1})-[:R*1..2]->(b) UNWIND [p, p] AS q RETURN size(nodes(q))", "[[2],[2],[3],[3]]"},
      {"MATCH p = (a {i: 1})-[:S]->(b) UNWIND [p, null] AS q RETURN q IS NULL", "[[false],[true]]"},
  });
  expect_shape_exact("paths read back from lists");
}

// A path put into a list or map stays a path: taken back out it equals the
// path and answers length(), nodes() and relationships(); returned inside the
// list it reads as the path does. A list of nodes and relationships is still
// a list. Each case runs as a read and with a write before its RETURN.
TEST_P(VarlenPaths, PathsInsideListsStayPaths) {
  const char* patterns[] = {"(a {i: 1})-[r:S]->(b)", "(a {i: 1})-[r:R*1..2]->(b)"};
  const char* truths[] = {
      "[p][0] = p",
      "[p, p][1] = p",
      "[1, p][-1] = p AND last([1, p]) = p AND head([p]) = p",
      "[p] = [p]",
      "{k: p}.k = p",
      "[x IN [p] | x][0] = p",
      "[x IN [p] | length(x)] = [length(p)]",
      "p IN [p]",
  };
  // Each pair answers alike (in two columns over a carried list: one
  // expression holding both would nest too deeply for SQLite).
  const char* pairs[] = {"length(ps[0]), length(p)", "nodes(ps[0]), nodes(p)",
                         "relationships(ps[0]), relationships(p)"};
  for (const char* pattern : patterns) {
    const std::string match = std::string("MATCH p = ") + pattern;
    const json paths = sorted_rows(match + " RETURN p");
    ASSERT_FALSE(paths.empty());
    json listed = json::array();
    for (const auto& r : paths) listed.push_back(json::array({json::array({r[0]})}));
    for (const char* write : {"", " CREATE (:Z)"}) {
      const std::string head = match + write;
      for (const char* t : truths) {
        const std::string q = head + " RETURN " + t;
        EXPECT_EQ(rows(q), json(paths.size(), json::array({true}))) << q;
      }
      for (const char* pair : pairs) {
        const json r = rows(head + " WITH p, [p] AS ps RETURN " + pair);
        ASSERT_EQ(r.size(), paths.size()) << head << pair << r.dump();
        for (const auto& row : r) EXPECT_EQ(row[0], row[1]) << head << pair;
      }
      for (const char* q : {" RETURN [p][0]", " WITH p, [p] AS ps RETURN ps[0]", " RETURN {k: p}.k"})
        EXPECT_EQ(sorted_rows(head + q), paths) << head + q;
      EXPECT_EQ(sorted_rows(head + " RETURN [p]"), listed) << head;
      // Added to a list, a path is one element.
      const std::string added = head + " WITH p, [p] + p AS l, p + [1] AS m RETURN size(l), l[1] = p, size(m), m[0] = p";
      EXPECT_EQ(rows(added), json(paths.size(), json::parse("[2,true,2,true]"))) << added;
      const std::string grouped = head + " WITH collect(p) AS ps UNWIND ps AS q RETURN ";
      EXPECT_EQ(rows(grouped + "q IN ps AND size(ps) = " + std::to_string(paths.size())),
                json(paths.size(), json::array({true})))
          << grouped;
    }
  }
  // A list of a node, a relationship and a node is no path.
  for (const char* write : {"", " CREATE (:Z)"})
    EXPECT_EQ(rows(std::string("MATCH p = (a {i: 1})-[r:S]->(b)") + write +
                   " RETURN [a, r, b] = p, [[a, r, b]][0] = p, [[a, r, b]][0] = [a, r, b]"),
              json::parse("[[false,false,true]]"))
        << write;
  // One path: its collected list's head is the path.
  EXPECT_EQ(rows("MATCH p = (a {i: 1})-[:S]->(b) WITH collect(p) AS ps MATCH q = (x {i: 1})-[:S]->() "
                 "RETURN head(ps) = q, ps = [q]"),
            json::parse("[[true,true]]"));
  expect_shape_exact("paths inside lists");
}

// A named path inside lists, maps and comprehensions in a MATCH's WHERE and
// in a WITH's WHERE: a true test keeps every row of the RETURN-only form, a
// false one none; as a read and with a write before the RETURN.
TEST_P(VarlenPaths, PathsInsideListsInWhere) {
  const char* patterns[] = {"(a {i: 1})-[r:S]->(b)", "(a {i: 1})-[r:R*1..2]->(b)", "(a {i: 0})<-[r:R*]-(b)"};
  const char* truths[] = {
      "[p][0] = p",
      "[p, p][1] = p",
      "[1, p][-1] = p AND last([1, p]) = p AND head([p]) = p",
      "{k: p}.k = p",
      "[x IN [p] | x][0] = p",
      "[x IN [p] | length(x)] = [length(p)]",
      "p IN [p]",
      "[[p]][0][0] = p",
      "length([p][0]) = length(p)",
      "nodes([p][0]) = nodes(p) AND relationships({k: p}.k) = relationships(p)",
  };
  const char* falsities[] = {"[p][0] <> p", "NOT p IN [p]", "[p][0] = [p]"};
  for (const char* pattern : patterns) {
    const std::string match = std::string("MATCH p = ") + pattern;
    const json expected = sorted_rows(match + " RETURN length(p), nodes(p)");
    ASSERT_FALSE(expected.empty()) << match;
    for (const char* write : {"", " CREATE (:Z)"}) {
      auto check = [&](const char* test, const json& want) {
        for (const char* where : {" WHERE ", " WITH p, a WHERE "}) {
          const std::string q = match + where + test + write + " RETURN length(p), nodes(p)";
          EXPECT_EQ(sorted_rows(q), want) << q;
        }
      };
      for (const char* t : truths) check(t, expected);
      for (const char* f : falsities) check(f, json::array());
      // A condition on a node beside the path is tested with the path.
      const std::string q = match + " WHERE nodes([p][0])[0].i = a.i AND [p][0] = p" + write + " RETURN length(p), nodes(p)";
      EXPECT_EQ(sorted_rows(q), expected) << q;
    }
  }
  expect_shape_exact("paths inside lists in WHERE");
}

// length() of any value that holds a path, and path lists filtered inside a
// MATCH's own WHERE.
TEST_P(VarlenPaths, PathValuesInExpressions) {
  expect_sorted({
      {"MATCH p = (a {i: 0})-[:R*]->(b) WHERE size([x IN nodes(p) WHERE x.i > 0]) > 1 RETURN b.i", "[[0],[2]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) WHERE size([x IN nodes(p) WHERE x.i > 0 | x.i]) = 1 RETURN b.i", "[[1]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) WITH p WHERE length(p) > 1 RETURN length(p)", "[[2],[3]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) SET b.x = 1 WITH p WHERE length(p) > 1 RETURN length(p)", "[[2],[3]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) WITH p WHERE length(p) > 1 RETURN count(*)", "[[2]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) WITH [p] AS ps RETURN length(ps[0])", "[[1],[2],[3]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) WITH [p] AS ps WHERE length(ps[0]) = 2 RETURN length(ps[0])", "[[2]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) UNWIND [p] AS q RETURN length(q)", "[[1],[2],[3]]"},
      {"MATCH p = (a {i: 0})-[:R*]->(b) UNWIND [p] AS q WITH q WHERE length(q) > 2 RETURN length(q)", "[[3]]"},
      {"RETURN length(null)", "[[null]]"},
  });
  // A node or a relationship is no path.
  EXPECT_EQ(message(run("MATCH (n) RETURN length(n)")),
            "Invalid query: length() expects a path, got the node 'n'");
  EXPECT_EQ(message(run("MATCH ()-[r]->() RETURN length(r)")),
            "Invalid query: length() expects a path, got the relationship 'r'");
  expect_shape_exact("path values in expressions");
}

// length(), nodes() and relationships() of any value holding a path are
// written values too (CREATE and SET).
TEST_P(VarlenPaths, PathValuesInWrittenProperties) {
  const std::string match = "MATCH p = (a {i: 0})-[:R*]->(b) ";
  ASSERT_EQ(run(match + "UNWIND [p] AS q CREATE (:X {l: length(q), n: size(nodes(q)), "
                        "ws: [r IN relationships(q) | r.w]})"), "");
  EXPECT_EQ(sorted_rows("MATCH (x:X) RETURN x.l, x.n, x.ws"), json::parse("[[1,2,[1]],[2,3,[1,2]],[3,4,[1,2,1]]]"));
  ASSERT_EQ(run(match + "WITH [p] AS ps, b SET b.k = length(ps[0]), b.m = size(relationships(ps[0]))"), "");
  ASSERT_EQ(run(match + "UNWIND [p] AS q SET b.f = size(nodes(q)) - length(q)"), "");
  EXPECT_EQ(sorted_rows("MATCH (b:N) RETURN b.i, b.k, b.m, b.f"), json::parse("[[0,3,3,1],[1,1,1,1],[2,2,2,1]]"));
  expect_shape_exact("path values in written properties");
}

// A relationship list the previous block bound is matched as it is: the
// pattern holds only where the list runs, in order, between its endpoints.
TEST_P(VarlenPaths, BoundRelationshipLists) {
  const std::string with = "MATCH (a {i: 0})-[r1:R]->()-[r2:R]->(b) WITH ";
  expect_sorted({
      {"[r1, r2] AS rs, a AS x, b AS y MATCH (x)-[rs*]->(y) RETURN x.i, y.i", "[[0,2]]"},
      {"[r1, r2] AS rs MATCH (x)-[rs*]->(y) RETURN x.i, y.i, [r IN rs | r.w]", "[[0,2,[1,2]]]"},
      {"[r1, r2] AS rs MATCH p = (x)-[rs*]-(y) RETURN x.i, y.i, length(p)", "[[0,2,2]]"},
      {"[r1, r2] AS rs MATCH (x)-[rs*1..1]->(y) RETURN x.i", "[]"},
      // Out of order, or against the arrow, the list is no path.
      {"[r2, r1] AS rs MATCH (x)-[rs*]->(y) RETURN x.i", "[]"},
      {"[r1, r2] AS rs, a AS x, b AS y MATCH (y)<-[rs*]-(x) RETURN x.i", "[]"},
      {"[r2, r1] AS rs, a AS x, b AS y MATCH (y)<-[rs*]-(x) RETURN x.i, y.i", "[[0,2]]"},
      {"[r2, r1] AS rs MATCH (y)<-[rs*]-(x) RETURN x.i, y.i", "[[0,2]]"},
      {"[r1, r2] AS rs MATCH (y)<-[rs*]-(x) RETURN x.i", "[]"},
      {"[r1, r2] AS rs MATCH (x)-[rs*2]->(y) RETURN x.i, y.i, size(rs)", "[[0,2,2]]"},
      {"[r1, r2] AS rs MATCH (x)-[rs*]->(y) CREATE (x)-[:VIA]->(y) RETURN x.i, y.i", "[[0,2]]"},
  }, with);
  EXPECT_EQ(sorted_rows("MATCH (x)-[:VIA]->(y) RETURN x.i, y.i"), json::parse("[[0,2]]"));
  expect_shape_exact("bound relationship lists");
  // With both ends unbound the walk starts at the list's first relationship:
  // the rows of the previous block are not crossed with the nodes.
  const std::string plan = explain_text(with + "[r1, r2] AS rs MATCH (x)-[rs*]->(y) RETURN x.i, y.i");
  EXPECT_NE(plan.find("SEARCH e USING COVERING INDEX idx_edge_from_type_to_id (from_node=?)"), std::string::npos)
      << plan;
  size_t seed_fills = 0;
  for (size_t at = plan.find("== STEP"); at != std::string::npos;) {
    const size_t next = plan.find("== STEP", at + 1);
    const std::string step = plan.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (step.find("  - SCAN s\n") != std::string::npos) {
      ++seed_fills;
      EXPECT_EQ(step.find("  - SCAN n\n"), std::string::npos) << step;
    }
    at = next;
  }
  EXPECT_EQ(seed_fills, 1u) << plan;
}

// A path carried through WITH follows its rows into the next block, which may
// multiply them (a MATCH), drop them (a WHERE, LIMIT) or renumber them.
TEST_P(VarlenPaths, CarriedPathsFollowTheirRows) {
  expect_sorted({
      {"MATCH p = (a {i: 1})-[*]->(b) WITH p MATCH (c:N) WHERE c.i < 2 RETURN c.i, [n IN nodes(p) | n.i]",
       "[[0,[1,2]],[0,[1,2,0]],[0,[1,2,0,1]],[0,[1,2,0,1,3]],[0,[1,3]],[1,[1,2]],[1,[1,2,0]],[1,[1,2,0,1]],"
       "[1,[1,2,0,1,3]],[1,[1,3]]]"},
      {"MATCH p = (a {i: 1})-[*]->(b) WITH p, b WHERE b.i > 0 MATCH (c:M) RETURN length(p), [n IN nodes(p) | n.i]",
       "[[1,[1,2]],[1,[1,3]],[3,[1,2,0,1]],[4,[1,2,0,1,3]]]"},
      {"MATCH p = (a {i: 1})-[*]->(b) WITH p ORDER BY length(p) DESC LIMIT 1 RETURN [n IN nodes(p) | n.i]",
       "[[[1,2,0,1,3]]]"},
      {"MATCH p = (a {i: 0})-[:R*2]->(b) WITH p AS q WITH q AS r UNWIND [1, 2] AS k RETURN k, length(r)",
       "[[1,2],[2,2]]"},
      {"MATCH p = (a {i: 1})-[:R*]->(b) WITH p, b OPTIONAL MATCH (b)-[:S]->(d) RETURN length(p), d.i",
       "[[1,null],[2,null],[3,3]]"},
  });
  EXPECT_EQ(run("MATCH p = (a {i: 0})-[:R*]->(b) WITH p, b MATCH (d:M) CREATE (d)-[:SEEN {n: length(p)}]->(b)"), "");
  EXPECT_EQ(sorted_rows("MATCH (d:M)-[s:SEEN]->(b) RETURN s.n, b.i"), json::parse("[[1,1],[2,2],[3,0]]"));
  expect_shape_exact("carried paths");
}

// A path in a map of an UNWIND row stays a path, and UNWIND lists read the
// matched paths, also where the UNWIND is expanded before a write.
TEST_P(VarlenPaths, PathsInUnwindRows) {
  for (const char* pattern : {"(a {i: 1})-[r:S]->(b)", "(a {i: 1})-[r:R*1..2]->(b)"}) {
    const std::string match = std::string("MATCH p = ") + pattern;
    const json paths = rows(match + " RETURN count(p), sum(length(p)), sum(length(p) + 1)");
    const auto n = paths[0][0].get<std::size_t>();
    for (const char* write : {"", " CREATE (:Z)"}) {
      const std::string mapped = match + " UNWIND [{q: p, k: 1}] AS m" + write +
                                 " RETURN length(m.q) = length(p), m.q = p, nodes(m.q) = nodes(p), "
                                 "relationships(m.q) = relationships(p), m.k";
      EXPECT_EQ(rows(mapped), json(n, json::parse("[true,true,true,true,1]"))) << mapped;
      const std::string lengths = match + " UNWIND [length(p)] AS k" + write + " RETURN sum(k)";
      EXPECT_EQ(rows(lengths), json::array({json::array({paths[0][1]})})) << lengths;
      const std::string nodes = match + " UNWIND nodes(p) AS x" + write + " RETURN count(x)";
      EXPECT_EQ(rows(nodes), json::array({json::array({paths[0][2]})})) << nodes;
    }
  }
  expect_shape_exact("paths in UNWIND rows");
}

// A path is a grouping key of a WITH and follows its group into the next
// block, on reads and before writes.
TEST_P(VarlenPaths, PathsThroughGroupingWith) {
  const std::vector<Case> cases = {
      {"MATCH p = (a {i: 1})-[:R*]->(b) WITH p, collect(p) AS ps RETURN length(p), size(ps), ps[0] = p",
       "[[1,1,true],[2,1,true],[3,1,true]]"},
      {"MATCH p = (a {i: 0})-[:R]->(b) UNWIND [1, 2, 3] AS k WITH p, count(*) AS c, sum(k) AS s "
       "RETURN [n IN nodes(p) | n.i], c, s",
       "[[[0,1],3,6]]"},
      {"MATCH p = (a {i: 1})-[*]->(b) WITH p, count(*) AS c WHERE length(p) > 2 RETURN [n IN nodes(p) | n.i], c",
       "[[[1,2,0,1],1],[[1,2,0,1,3],1]]"},
      {"MATCH p = (a {i: 1})-[:R*]->(b) WITH p, b, count(*) AS c MATCH (b)-[:S]->(d) RETURN length(p), d.i",
       "[[3,3]]"},
      {"MATCH p = (a {i: 1})-[*]->(b) WITH p, count(*) AS c ORDER BY length(p) DESC LIMIT 2 RETURN length(p)",
       "[[3],[4]]"},
  };
  for (const auto& c : cases) {
    const std::string read = c.query;
    std::string write = read;
    write.replace(write.rfind(" RETURN "), 8, " CREATE (:Z) RETURN ");
    for (const auto& q : {read, write}) EXPECT_EQ(sorted_rows(q), json::parse(c.rows)) << q;
  }
  expect_shape_exact("paths through grouping WITH");
}

// A path carried through WITH is deleted like the path itself.
TEST_P(VarlenPaths, DeleteOfCarriedPaths) {
  ASSERT_EQ(run("CREATE (:L {i: 0})-[:T]->(:L {i: 1})-[:T]->(:L {i: 2}), (:K {i: 0})-[:T]->(:K {i: 1})"), "");
  EXPECT_EQ(run("MATCH p = (x:L {i: 0})-[:T*]->(y:L {i: 2}) WITH p DELETE p"), "");
  EXPECT_EQ(rows("MATCH (x:L) RETURN count(x)"), json::parse("[[0]]"));
  EXPECT_EQ(rows("MATCH (x:K {i: 0}) WITH x MATCH p = (x)-[:T]->() WITH p AS q DETACH DELETE q RETURN count(*)"),
            json::parse("[[1]]"));
  EXPECT_EQ(rows("MATCH (x:K) RETURN count(x)"), json::parse("[[0]]"));
  EXPECT_EQ(rows("MATCH ()-[t:T]->() RETURN count(t)"), json::parse("[[0]]"));
  expect_shape_exact("deleting carried paths");
}

// A chain longer than 64 relationships: a walk without an upper bound goes to
// its end, from either end and both ways, and every written bound is kept.
TEST_P(VarlenPaths, LongChainIsWalkedToItsEnd) {
  ASSERT_EQ(run("UNWIND range(0, 199) AS i CREATE (:C {i: i, n: i + 1})"), "");
  ASSERT_EQ(run("UNWIND range(1, 199) AS k MATCH (a:C {n: k}), (b:C {i: k}) CREATE (a)-[:NEXT]->(b)"), "");
  EXPECT_EQ(rows("MATCH (a:C {i: 0})-[*]->(b) RETURN count(b)"), json::parse("[[199]]"));
  EXPECT_EQ(rows("MATCH (a)-[*]->(b:C {i: 199}) RETURN count(a), min(a.i)"), json::parse("[[199,0]]"));
  EXPECT_EQ(rows("MATCH p = (a:C {i: 0})-[*]->(b) RETURN max(length(p))"), json::parse("[[199]]"));
  EXPECT_EQ(rows("MATCH (a:C {i: 100})-[*]-(b) RETURN count(b)"), json::parse("[[199]]"));
  EXPECT_EQ(rows("MATCH (a:C {i: 0})-[*..100]->(b) RETURN count(b)"), json::parse("[[100]]"));
  EXPECT_EQ(rows("MATCH (a:C {i: 0})-[*150..]->(b) RETURN count(b), min(b.i)"), json::parse("[[50,150]]"));
}

// Booleans read out of lists and label tests are booleans, not texts.
TEST_P(VarlenPaths, BooleansOfListsAndLabels) {
  EXPECT_EQ(rows("RETURN [true, false][0] AS t, [true, false][1] AS f"), json::parse("[[true,false]]"));
  EXPECT_EQ(rows("MATCH (a {i: 0}), (d {i: 3}) RETURN a:N, d:N"), json::parse("[[true,false]]"));
}

}  // namespace
}  // namespace varlen_paths_test
}  // namespace capi_test
