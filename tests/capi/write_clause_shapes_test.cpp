// Clause shapes around the writes: ranges that cannot hold, OPTIONAL MATCH
// as the rows of a CREATE, CREATE binding a path, UNWIND of a walked
// relationship list in a writing statement, and the shapes refused with
// their own messages (variable-length MERGE, mixed UNION, writing UNION
// branches). Each case runs its statements on a fresh copy of one small
// graph and compares with answers worked out by hand from that graph.
#include "capi_fixtures.h"

namespace capi_test {
namespace write_clause_shapes_test {
namespace {

// s0 -R{w:1}-> s1 -R{w:2}-> s2, s2 -T-> s0; two Q nodes apart.
constexpr const char* kGraph =
    "CREATE (s0:S {n: 0})-[:R {w: 1}]->(s1:S {n: 1})-[:R {w: 2}]->(s2:S {n: 2}), (s2)-[:T]->(s0), "
    "(:Q {name: 'q1'}), (:Q {name: 'q2'})";

class WriteClauseShapes : public SmallGraphDb {
 protected:
  WriteClauseShapes() : SmallGraphDb(kGraph) {}

  // A fresh graph, then every statement but the last run in turn; the
  // outcome is the last one's rows (or its error).
  nlohmann::json run_all(const std::vector<std::string>& statements) {
    dalq_close(db_);
    db_ = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_open(nullptr, &db_, &err), DALQ_OK) << take_err(err);
    write(graph_);
    for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
      if (dalq_run_with_options(db_, statements[i].c_str(), &opts_, &err) != DALQ_OK)
        return "error: " + take_err(err);
    }
    return rows(statements.back());
  }

  // A case: statements run on a fresh graph, then a read whose rows must
  // match (the write's own error, when it fails, is the outcome instead).
  struct Step {
    std::vector<std::string> statements;
    const char* expected;  // JSON rows, or "error: <text>"
    bool any_order = false;
  };

  void expect_steps(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      std::string trace;
      for (const auto& t : s.statements) trace += t + " ; ";
      SCOPED_TRACE(trace);
      nlohmann::json got = run_all(s.statements);
      nlohmann::json want = std::string_view(s.expected).rfind("error: ", 0) == 0 ? nlohmann::json(s.expected)
                                                                                : nlohmann::json::parse(s.expected);
      if (s.any_order && got.is_array()) std::sort(got.begin(), got.end());
      if (s.any_order && want.is_array()) std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
};

constexpr const char* kInvalidRange =
    "error: Error: Invalid range: the end of the range is less than the start of the range\n";

TEST_F(WriteClauseShapes, ARangeEndingBeforeItsWrittenStartIsRefusedBeforeAnythingRuns) {
  expect_steps({
      {{"MATCH (a)-[*3..1]->(b) RETURN a"}, kInvalidRange},
      {{"MATCH (a)-[:R*1..0]->(b) RETURN a"}, kInvalidRange},
      {{"MATCH (a:S) WHERE (a)-[*5..4]->() RETURN a"}, kInvalidRange},
      {{"RETURN [(a)-[*2..1]->(b) | b] AS l"}, kInvalidRange},
      {{"MATCH (a:S)-[rs:R*2..1]->(b) UNWIND rs AS r SET r.x = 1"}, kInvalidRange},
      // Without a written minimum there is nothing to compare: *..0 asks for
      // paths of at most no relationship, of which none has length one or more.
      {{"MATCH (a:S)-[*..0]->(b) RETURN a.n"}, "[]"},
      {{"MATCH (a:S {n: 0})-[*0..0]->(b) RETURN b.n"}, "[[0]]"},
      {{"MATCH (a:S {n: 0})-[:R*2..2]->(b) RETURN b.n"}, "[[2]]"},
      {{"MATCH (a:S {n: 0})-[:R*1..1]->(b) RETURN b.n"}, "[[1]]"},
  });
  // The statement fails as a whole: the CREATE before the range does not run.
  EXPECT_EQ(run_all({"CREATE (:X) WITH 1 AS one MATCH (a)-[*2..1]->(b) RETURN a"}), nlohmann::json(kInvalidRange));
  EXPECT_EQ(rows("MATCH (x:X) RETURN count(x)"), nlohmann::json::parse("[[0]]"));
}

TEST_F(WriteClauseShapes, OptionalMatchDrivesTheRowsOfACreate) {
  expect_steps({
      // Nothing matches: one row with x null, so one node without v.
      {{"OPTIONAL MATCH (x:Nope) CREATE (:Made {v: x.name})", "MATCH (m:Made) RETURN count(m), count(m.v)"},
       "[[1, 0]]"},
      {{"OPTIONAL MATCH (x:Nope) CREATE (m:Made {v: x.name}) RETURN m.v"}, "[[null]]"},
      // One node per match.
      {{"OPTIONAL MATCH (x:Q) CREATE (m:Made {v: x.name}) RETURN m.v"}, R"([["q1"], ["q2"]])", true},
      {{"OPTIONAL MATCH (x:Q) CREATE (:Made {v: x.name})", "MATCH (m:Made) RETURN m.v"}, R"([["q1"], ["q2"]])",
       true},
      // Behind a MATCH: the unmatched OPTIONAL part leaves its value out.
      {{"MATCH (s:S {n: 0}) OPTIONAL MATCH (s)-[:NOPE]->(t) CREATE (m:Made {from: s.n, to: t.n}) RETURN m.from, m.to"},
       "[[0, null]]"},
      {{"MATCH (s:S) OPTIONAL MATCH (s)-[:R]->(t) CREATE (m:Made {from: s.n, to: t.n}) RETURN m.from, m.to"},
       "[[0, 1], [1, 2], [2, null]]", true},
      // The matched node itself is used by the CREATE.
      {{"OPTIONAL MATCH (x:Q {name: 'q1'}) CREATE (x)-[:MADE]->(:Made)", "MATCH (q:Q)-[:MADE]->(m:Made) RETURN q.name"},
       R"([["q1"]])"},
  });
}

TEST_F(WriteClauseShapes, CreateBindsItsPathVariable) {
  // The same path read back by a MATCH after the CREATE.
  const std::string path_back = "MATCH p = (:A {k: 1})-[:R]->(:B)<-[:S]-(:C) RETURN p";
  const nlohmann::json created = run_all({"CREATE p = (:A {k: 1})-[:R]->(:B)<-[:S]-(:C) RETURN p"});
  const nlohmann::json matched = rows(path_back);
  ASSERT_TRUE(created.is_array()) << created;
  EXPECT_EQ(created, matched);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0][0].size(), 5u) << created;

  expect_steps({
      {{"CREATE p = (:A {k: 1})-[:R]->(:B)<-[:S]-(:C) "
        "RETURN length(p), [n IN nodes(p) | labels(n)[0]], [r IN relationships(p) | type(r)]"},
       R"([[2, ["A", "B", "C"], ["R", "S"]]])"},
      {{"CREATE p = (a:A {k: 1})-[r:R {w: 5}]->(b:B) RETURN nodes(p)[0].k, relationships(p)[0].w, a.k, r.w"},
       "[[1, 5, 1, 5]]"},
      {{"CREATE p = (:Solo) RETURN length(p), size(nodes(p)), size(relationships(p))"}, "[[0, 1, 0]]"},
      // One path per row, each of its own row.
      {{"UNWIND [1, 2] AS i CREATE p = (:U {i: i})-[:R]->(:V) RETURN i, length(p), nodes(p)[0].i"},
       "[[1, 1, 1], [2, 1, 2]]", true},
      // A path through a matched node, and a path carried by WITH.
      {{"MATCH (s:S {n: 2}) CREATE p = (s)-[:NEXT]->(:S {n: 3}) RETURN [n IN nodes(p) | n.n]"}, "[[[2, 3]]]"},
      {{"CREATE p = (:X)-[:R]->(:Y) WITH p RETURN length(p)"}, "[[1]]"},
      {{"CREATE p = (:X) CREATE q = (:Y)-[:R]->(:Z) RETURN length(p), length(q)"}, "[[0, 1]]"},
      // Deleting the path in the same statement deletes what the CREATE made.
      {{"CREATE p = (:A)-[:R]->(:B) DELETE p", "MATCH (n) WHERE n:A OR n:B RETURN count(n)"}, "[[0]]"},
      {{"CREATE p = (:A)-[:R]->(:B) DELETE p", "MATCH ()-[r:R]->() RETURN count(r)"}, "[[2]]"},
      // So does a path that a MERGE binds, whether it found or made it.
      {{"MERGE p = (:A {k: 1})-[:R]->(:B)-[:R]->(:C) DELETE p", "MATCH (n) WHERE n:A OR n:B OR n:C RETURN count(n)"},
       "[[0]]"},
      {{"MATCH (s:S {n: 0}) MERGE p = (s)-[:R]->(:S {n: 1}) DETACH DELETE p", "MATCH (n:S) RETURN n.n"}, "[[2]]"},
      // s0 and s1 have relationships outside the path.
      {{"MATCH (s:S {n: 0}) MERGE p = (s)-[:R]->(:S {n: 1}) DELETE p"},
       "error: ConstraintError: DeleteConnectedNode: cannot delete node 1 because it still has relationships; delete "
       "them first or use DETACH DELETE"},
      {{"MERGE p = (:Q {name: 'q1'}) DELETE p", "MATCH (q:Q) RETURN q.name"}, R"([["q2"]])"},
      // A name that is already bound cannot name the path.
      {{"MATCH p = (:Q {name: 'q1'}) CREATE p = (:B) RETURN p"},
       "error: Invalid query: CREATE cannot bind path 'p': the variable is already bound"},
  });
}

TEST_F(WriteClauseShapes, UnwindOfAWalkedRelationshipListWrites) {
  expect_steps({
      {{"MATCH (:S {n: 0})-[rs:R*]->(b) UNWIND rs AS r RETURN b.n, r.w"}, "[[1, 1], [2, 1], [2, 2]]", true},
      {{"MATCH (:S {n: 0})-[rs:R*2]->() UNWIND rs AS r SET r.seen = true", "MATCH ()-[r:R]->() RETURN r.w, r.seen"},
       "[[1, true], [2, true]]", true},
      {{"MATCH (:S {n: 1})-[rs:R*]->() UNWIND rs AS r SET r.seen = true", "MATCH ()-[r:R]->() RETURN r.w, r.seen"},
       "[[1, null], [2, true]]", true},
      {{"MATCH (:S {n: 0})-[rs:R*]->() UNWIND rs AS r WITH r WHERE r.w = 2 SET r.hit = true RETURN count(*)",
        "MATCH ()-[r:R]->() RETURN r.w, r.hit"},
       "[[1, null], [2, true]]", true},
      {{"MATCH (:S {n: 1})-[rs:R*1]->() UNWIND rs AS r DELETE r", "MATCH ()-[r:R]->() RETURN r.w"}, "[[1]]"},
      {{"MATCH (:S {n: 0})-[rs:R*2]->() UNWIND rs AS r DELETE r", "MATCH ()-[r]->() RETURN type(r)"}, R"([["T"]])"},
      // Under OPTIONAL MATCH: an unmatched walk unwinds to no row.
      {{"MATCH (a:S {n: 2}) OPTIONAL MATCH (a)-[rs:R*]->() UNWIND rs AS r SET r.x = 1 RETURN count(*)"}, "[[0]]"},
      {{"MATCH (a:S {n: 0}) OPTIONAL MATCH (a)-[rs:R*]->() UNWIND rs AS r SET r.x = 1",
        "MATCH ()-[r:R]->() RETURN r.w, r.x"},
       "[[1, 1], [2, 1]]", true},
  });
}

TEST_F(WriteClauseShapes, RefusedShapesFailWithTheirOwnMessageAndWriteNothing) {
  const std::string var_merge = "error: Invalid query: CreatingVarLength: MERGE cannot create a relationship of variable length";
  const std::string mixed = "error: Invalid query: InvalidClauseComposition: UNION and UNION ALL cannot be mixed in one statement";
  const std::string writing = "error: Invalid query: UNION branches with writes are not supported yet";
  struct Refused {
    std::string text, error;
  };
  const std::vector<Refused> refused = {
      {"MERGE (a:A)-[:T*1..2]->(b:B)", var_merge},
      {"MERGE (a:A)<-[:T*2]-(b:B)", var_merge},
      {"MATCH (a:S {n: 0}), (b:S {n: 2}) MERGE (a)-[:R*]->(b)", var_merge},
      {"CREATE (:A) MERGE (a:A)-[:T*]-(b:B)", var_merge},
      {"MERGE (a:A)-[:T]->(b:B)-[:T*2]->(c:C)",
       "error: Invalid query: MERGE multi-hop supports only single-hop right-directed relationships"},
      {"RETURN 1 AS x UNION RETURN 2 AS x UNION ALL RETURN 3 AS x", mixed},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x", mixed},
      {"RETURN 1 AS x UNION ALL CREATE (:A) RETURN 1 AS x", writing},
      {"CREATE (:A) RETURN 1 AS x UNION RETURN 1 AS x", writing},
      {"RETURN 1 AS x UNION MERGE (:A) RETURN 1 AS x", writing},
      {"MATCH (n:S) RETURN 1 AS x UNION MATCH (n:S) SET n.k = 1 RETURN 1 AS x", writing},
      {"MATCH (n:S) RETURN 1 AS x UNION MATCH (n:S) REMOVE n.n RETURN 1 AS x", writing},
      {"MATCH (n:Q) RETURN 1 AS x UNION ALL MATCH (n:Q) DETACH DELETE n RETURN 1 AS x", writing},
      {"MATCH ()-[r:T]->() RETURN 1 AS x UNION MATCH ()-[r:T]->() DELETE r RETURN 1 AS x", writing},
  };
  // What the graph holds, before and after every refused statement.
  const std::string census =
      "MATCH (n) OPTIONAL MATCH (n)-[r]->() "
      "RETURN count(DISTINCT n), count(r), sum(n.n), sum(n.k), sum(CASE WHEN n:A THEN 1 ELSE 0 END), collect(DISTINCT n.name)";
  const nlohmann::json before = run_all({census});
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(run_all({r.text}), nlohmann::json(r.error));
    EXPECT_EQ(rows(census), before);
  }
  // The unmixed forms run.
  expect_steps({
      {{"RETURN 1 AS x UNION ALL RETURN 1 AS x UNION ALL RETURN 2 AS x"}, "[[1], [1], [2]]"},
      {{"RETURN 1 AS x UNION RETURN 1 AS x UNION RETURN 2 AS x"}, "[[1], [2]]"},
  });
}

}  // namespace
}  // namespace write_clause_shapes_test
}  // namespace capi_test
