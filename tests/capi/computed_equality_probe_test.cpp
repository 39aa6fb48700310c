// MATCH parts tied by an equality between a property of one node and a value
// computed from properties of nodes bound before it (b.i = a.k * 7): the node
// is found through the property index with that value per row, and the WHERE
// of the block is tested while its rows are made, so a writing block never
// stores the pairs it rejects. Answers are those of the query language:
// numbers by value, texts exactly, other values (booleans, lists) compared in
// full, null equal to nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace computed_equality_probe_test {
namespace {

using nlohmann::json;

class ComputedEqualityProbe : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    // k (the bound side) holds numbers or nothing; i (the probed side) holds
    // integers, floats equal to integers, texts, a boolean, a list and
    // nothing.
    ASSERT_EQ(run("CREATE (:P {n: 'p1', k: 1, first: 'x', last: 'y'}), (:P {n: 'p2', k: 2, first: 'x', last: 1}), "
                  "(:P {n: 'p3'}), "
                  "(:P {n: 'q7', i: 7}), (:P {n: 'q8', i: 8}), (:P {n: 'q14', i: 14.0}), (:P {n: 'q15', i: 15}), "
                  "(:P {n: 'qt', i: '7'}), (:P {n: 'qb', i: true}), (:P {n: 'ql', i: [7]}), (:P {n: 'qn'}), "
                  "(:P {n: 'qs', name: 'x y'}), (:P {n: 'qs1', name: 'x 1'}), (:P {n: 'qs2', name: 'x  y'})"),
              "");
  }
};

struct Case {
  const char* where;
  const char* pairs;
};

// Each condition alone and beside a condition the probe does not serve.
const std::vector<Case> kCases = {
    {"b.i = a.k * 7", R"([["p1","q7"],["p2","q14"]])"},
    {"a.k * 7 = b.i", R"([["p1","q7"],["p2","q14"]])"},
    {"b.i = a.k * 7.0", R"([["p1","q7"],["p2","q14"]])"},
    {"b.i = (a.k * 7 + 1) % 100000", R"([["p1","q8"],["p2","q15"]])"},
    {"b.i = a.k * 7 AND b.n <> 'q14'", R"([["p1","q7"]])"},
    {"b.i = a.k * 7 OR (b.n = 'qn' AND a.n = 'p3')", R"([["p1","q7"],["p2","q14"],["p3","qn"]])"},
    // A text never equals a number; a text built from a number does.
    {"b.i = toString(a.k * 7)", R"([["p1","qt"]])"},
    {"b.name = a.first + ' ' + a.last", R"([["p1","qs"],["p2","qs1"]])"},
    // Booleans and lists are compared in full.
    {"b.i = (a.k > 1)", R"([["p2","qb"]])"},
    {"b.i = [a.k * 7]", R"([["p1","ql"]])"},
    {"b.i = [a.k * 7, 1]", "[]"},
    // A missing property is null and equals nothing.
    {"b.i = a.missing * 7", "[]"},
};

TEST_P(ComputedEqualityProbe, ReadsAnswerLikeTheQueryLanguage) {
  for (const auto& c : kCases) {
    const std::string q = std::string("MATCH (a:P), (b:P) WHERE ") + c.where + " RETURN a.n, b.n";
    EXPECT_EQ(sorted_rows(q), json::parse(c.pairs)) << q;
    // The same through a WITH: the bound side comes from the previous rows.
    const std::string w = std::string("MATCH (a:P) WITH a MATCH (b:P) WHERE ") + c.where + " RETURN a.n, b.n";
    EXPECT_EQ(sorted_rows(w), json::parse(c.pairs)) << w;
  }
  // A value read from two bound nodes.
  EXPECT_EQ(sorted_rows("MATCH (a:P), (c:P), (b:P) WHERE b.i = a.k * c.k + 5 RETURN a.n, c.n, b.n"),
            json::parse(R"([["p1","p2","q7"],["p2","p1","q7"]])"));
}

TEST_P(ComputedEqualityProbe, WritesKeepOnlyTheRowsTheWhereKeeps) {
  for (const auto& c : kCases) {
    ASSERT_EQ(run("MATCH ()-[r:KNOWS]->() DELETE r"), "");
    ASSERT_EQ(run("MATCH (m:Made) DELETE m"), "");
    const std::string q = std::string("MATCH (a:P), (b:P) WHERE ") + c.where +
                          " CREATE (a)-[:KNOWS]->(b) CREATE (:Made {a: a.n, b: b.n})";
    ASSERT_EQ(run(q), "") << q;
    EXPECT_EQ(sorted_rows("MATCH (a)-[:KNOWS]->(b) RETURN a.n, b.n"), json::parse(c.pairs)) << q;
    // The writes happen in the order of the rows: the first part's, then
    // the second's (pairs listed sorted, which is that order here).
    EXPECT_EQ(rows("MATCH (m:Made) RETURN m.a, m.b ORDER BY id(m)"), json::parse(c.pairs)) << q;
    expect_shape_exact(q);
  }
  // The probed node written first: the rows keep the order of the parts as
  // written (the first part's, then the second's).
  ASSERT_EQ(run("MATCH (m:Made) DELETE m"), "");
  ASSERT_EQ(run("MATCH (b:P), (a:P) WHERE b.i = a.k * 7 CREATE (:Made {a: a.n, b: b.n})"), "");
  EXPECT_EQ(rows("MATCH (m:Made) RETURN m.b, m.a ORDER BY id(m)"), json::parse(R"([["q7","p1"],["q14","p2"]])"));
  ASSERT_EQ(run("MATCH (m:Made) DELETE m"), "");
  ASSERT_EQ(run("MATCH (b:P), (c:P {n: 'p3'}), (a:P) WHERE b.i = a.k * 7 CREATE (:Made {a: a.n, b: b.n, c: c.n})"),
            "");
  EXPECT_EQ(rows("MATCH (m:Made) RETURN m.b, m.c, m.a ORDER BY id(m)"),
            json::parse(R"([["q7","p3","p1"],["q14","p3","p2"]])"));
  expect_shape_exact("probed node written first");
  // Parts no equality ties are crossed; the WHERE filters the crossed rows,
  // and the writes keep their order.
  ASSERT_EQ(run("MATCH (m:Made) DELETE m"), "");
  ASSERT_EQ(run("MATCH (a:P), (b:P) WHERE b.i > a.k * 7 CREATE (:Made {a: a.n, b: b.n})"), "");
  EXPECT_EQ(rows("MATCH (m:Made) RETURN m.a, m.b ORDER BY id(m)"),
            json::parse(R"([["p1","q8"],["p1","q14"],["p1","q15"],["p2","q15"]])"));
  expect_shape_exact("crossed parts");
  // The far end of a relationship tied to its near end by a computed value.
  ASSERT_EQ(run("MATCH (a:P {n: 'p1'}), (b:P) WHERE b.n IN ['q7', 'q8', 'qt'] CREATE (a)-[:R]->(b)"), "");
  EXPECT_EQ(rows("MATCH (a:P)-[r:R]->(b) WHERE b.i = a.k * 7 SET r.hit = true RETURN a.n, b.n"),
            json::parse(R"([["p1","q7"]])"));
  EXPECT_EQ(rows("MATCH ()-[r:R]->(b) WHERE r.hit RETURN b.n"), json::parse(R"([["q7"]])"));
  // SET and DELETE behind the same WHERE.
  ASSERT_EQ(run("MATCH (a:P), (b:P) WHERE b.i = a.k * 7 SET b.from = a.n"), "");
  EXPECT_EQ(sorted_rows("MATCH (b:P) WHERE b.from IS NOT NULL RETURN b.n, b.from"),
            json::parse(R"([["q14","p2"],["q7","p1"]])"));
  EXPECT_EQ(rows("MATCH (a:P), (b:P) WHERE b.i = (a.k * 7 + 1) % 100000 DETACH DELETE b RETURN count(*) AS c"),
            json::parse("[[2]]"));
  EXPECT_EQ(rows("MATCH (b:P) WHERE b.i IN [8, 15] RETURN count(b)"), json::parse("[[0]]"));
  expect_shape_exact("delete");
}

// The probed node is found by a search of the property index, on reads and
// writes, and the writing block's WHERE is tested while the rows are made
// (no rows are stored to be deleted again).
TEST_P(ComputedEqualityProbe, PlanSearchesThePropertyIndex) {
  struct PlanCase {
    const char* query;
    const char* index;
  };
  const std::vector<PlanCase> cases = {
      {"MATCH (a:P), (b:P) WHERE b.i = a.k * 7 RETURN a.n, b.n", "idx_np_key_num (key_id=? AND value=?)"},
      {"MATCH (a:P), (b:P) WHERE b.i = a.k * 7 CREATE (a)-[:KNOWS]->(b)", "idx_np_key_num (key_id=? AND value=?)"},
      {"MATCH (a:P), (b:P) WHERE b.i = (a.k * 7 + 1) % 100000 RETURN count(*)",
       "idx_np_key_num (key_id=? AND value=?)"},
      {"MATCH (a:P) WITH a MATCH (b:P) WHERE b.i = a.k * 7 SET b.seen = true",
       "idx_np_key_num (key_id=? AND value=?)"},
      {"MATCH (a:P), (b:P) WHERE b.name = a.first + ' ' + a.last CREATE (a)-[:KNOWS]->(b)",
       "COVERING INDEX idx_np_key_text (key_id=? AND value=?)"},
      // The probed node is the first part.
      {"MATCH (b:P), (a:P) WHERE b.i = a.k * 7 CREATE (a)-[:KNOWS]->(b)", "idx_np_key_num (key_id=? AND value=?)"},
      {"MATCH (b:P), (a:P) WHERE a.k * 7 = b.i SET b.seen = true", "idx_np_key_num (key_id=? AND value=?)"},
  };
  for (const auto& c : cases) {
    const std::string plan = explain_text(c.query);
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.query << "\n" << plan;
    EXPECT_NE(plan.find("SEARCH n_corr_vb USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos)
        << c.query << "\n" << plan;
    EXPECT_EQ(plan.find("AS b WHERE COALESCE"), std::string::npos) << c.query << "\n" << plan;
  }
  const std::string crossed = explain_text("MATCH (a:P), (b:P) WHERE b.i > a.k * 7 CREATE (a)-[:KNOWS]->(b)");
  EXPECT_NE(crossed.find("filtered by the WHERE"), std::string::npos) << crossed;
  EXPECT_EQ(crossed.find("AS b WHERE COALESCE"), std::string::npos) << crossed;
}

DALQ_WRITE_SUITE(ComputedEqualityProbe);

}  // namespace
}  // namespace computed_equality_probe_test
}  // namespace capi_test
