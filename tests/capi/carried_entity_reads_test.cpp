// Nodes and relationships carried through WITH are tested for null, compared
// with each other and counted by their ids: each statement answers as its
// twin that writes the same over id() explicitly, on the read fast paths and
// on the general road (DALQ_READ_FAST_PATH=0), outside and inside an open
// transaction whose own writes the reads must see. The graph holds nodes
// without relationships (whose optional parts are null), self-loops, two
// relationship types and a key holding 1, 1.0, '1', 'x', lists, a Boolean
// and nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace carried_entity_reads_test {
namespace {

using nlohmann::json;

constexpr const char* kGraph =
    "CREATE (a:P {uid: 1, k: 1})-[:T {w: 1}]->(b:P {uid: 2, k: 1.0})-[:T]->(c:P:Q {uid: 3, k: 'x'}), "
    "(c)-[:U {w: 2}]->(a), (b)-[:T]->(b), (a)-[:U]->(c), "
    "(d:P {uid: 4, k: '1'})-[:T]->(e:Q {uid: 5, k: [1, 2]}), (e)-[:U]->(e), "
    "(:P {uid: 6, k: [1.0, 2]}), (:P {uid: 7, k: true}), (:P {uid: 8}), (:Q {uid: 9, k: 'x'})";

// Written in the open transaction before its reads.
constexpr const char* kTxWrites =
    "MATCH (a:P {uid: 8}), (b:P {uid: 6}) CREATE (a)-[:T]->(b), (:P {uid: 10, k: 1})-[:T]->(:Q {uid: 11})";

// A statement and its twin over explicit ids.
struct Pair {
  const char* text;
  const char* twin;
};

const Pair kPairs[] = {
    // null tests after an OPTIONAL MATCH
    {"MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b WHERE b IS NULL RETURN count(a) AS c",
     "MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b) WITH a, id(b) AS b WHERE b IS NULL RETURN count(a) AS c"},
    {"MATCH (a:P) OPTIONAL MATCH (b:Q)-[:T]->(a) WITH a, b WHERE b IS NULL RETURN a.uid AS u",
     "MATCH (a:P) OPTIONAL MATCH (b:Q)-[:T]->(a) WITH a, id(b) AS i WHERE i IS NULL RETURN a.uid AS u"},
    {"MATCH (a) OPTIONAL MATCH (a)-[r:U]->() WITH a, r WHERE r IS NOT NULL RETURN a.uid AS u, r.w AS w",
     "MATCH (a) OPTIONAL MATCH (a)-[r:U]->() WITH a, r, id(r) AS i WHERE i IS NOT NULL RETURN a.uid AS u, r.w AS w"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b AS k WHERE k IS NULL RETURN a.uid AS u",
     "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, id(b) AS k WHERE k IS NULL RETURN a.uid AS u"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a AS b, b AS a WHERE a IS NULL RETURN b.uid AS u",
     "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a AS b, id(b) AS a WHERE a IS NULL RETURN b.uid AS u"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b RETURN a.uid AS u, b IS NULL AS x, b IS NOT NULL AS y",
     "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b RETURN a.uid AS u, id(b) IS NULL AS x, id(b) IS NOT NULL AS y"},
    // equality of two nodes, two relationships, or a node and a relationship
    {"MATCH (a)-[r]->(b) WITH a, b WHERE a = b RETURN a.uid AS u",
     "MATCH (a)-[r]->(b) WITH a, b WHERE id(a) = id(b) RETURN a.uid AS u"},
    {"MATCH (a)-[]-(b) WITH a AS x, b AS y WHERE x <> y RETURN count(*) AS c",
     "MATCH (a)-[]-(b) WITH id(a) AS x, id(b) AS y WHERE x <> y RETURN count(*) AS c"},
    {"MATCH (a)-[r]->(b) WITH a, b, count(*) AS c WHERE a <> b RETURN a.uid AS u, b.uid AS v, c",
     "MATCH (a)-[r]->(b) WITH a, b, count(*) AS c WHERE id(a) <> id(b) RETURN a.uid AS u, b.uid AS v, c"},
    {"MATCH (a) OPTIONAL MATCH (a)-[]->(b) WITH a, b WHERE b IS NULL OR a = b RETURN a.uid AS u",
     "MATCH (a) OPTIONAL MATCH (a)-[]->(b) WITH a, b WHERE id(b) IS NULL OR id(a) = id(b) RETURN a.uid AS u"},
    {"MATCH (a) OPTIONAL MATCH (a)-[]->(b) WITH a, b RETURN a.uid AS u, a = b AS e, a <> b AS n",
     "MATCH (a) OPTIONAL MATCH (a)-[]->(b) WITH a, b RETURN a.uid AS u, id(a) = id(b) AS e, id(a) <> id(b) AS n"},
    {"MATCH (a)-[r]->(b)-[s]->(c) WITH r, s WHERE r = s RETURN count(*) AS c",
     "MATCH (a)-[r]->(b)-[s]->(c) WITH id(r) AS r, id(s) AS s WHERE r = s RETURN count(*) AS c"},
    {"MATCH (a)-[r]->(b) WITH a, r WHERE a = r RETURN count(*) AS c",
     "MATCH (a)-[r]->(b) WITH a, r WHERE false RETURN count(*) AS c"},
    // counts of carried entities, grouped by values of every kind
    {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b RETURN count(b) AS n, count(DISTINCT b) AS d, count(*) AS c",
     "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, id(b) AS b RETURN count(b) AS n, count(DISTINCT b) AS d, "
     "count(*) AS c"},
    {"MATCH (a) OPTIONAL MATCH (a)-[]-(b) WITH a.k AS k, b RETURN k, count(DISTINCT b) AS n, count(b) AS m",
     "MATCH (a) OPTIONAL MATCH (a)-[]-(b) WITH a.k AS k, id(b) AS b RETURN k, count(DISTINCT b) AS n, count(b) AS m"},
    {"MATCH (a)-[]->(b) WITH a, b.k AS k RETURN a, count(k) AS n, count(DISTINCT k) AS d",
     "MATCH (a)-[]->(b) WITH id(a) AS i, b.k AS k MATCH (a) WHERE id(a) = i "
     "RETURN a, count(k) AS n, count(DISTINCT k) AS d"},
};

class CarriedEntityReads : public ::testing::Test {
 protected:
  void SetUp() override {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_run(db_, kGraph, &err), DALQ_OK) << take_err(err);
  }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    if (db_) dalq_close(db_);
  }

  // The sorted rows of a read (in the open transaction when there is one),
  // or "error: " and the message.
  json rows(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    int has = 0;
    char* err = nullptr;
    json out;
    if (tx_) {
      DalqTxExecStream* s = nullptr;
      if (dalq_tx_exec_start(tx_, cypher.c_str(), &s, &err) != DALQ_OK) return "error: " + take_err(err);
      out = dalq_stream_tx_next_table(s, &t, &has, &err) != DALQ_OK ? json("error: " + take_err(err))
            : has                                                   ? table_rows_json(t)
                                                                    : json("no table");
      dalq_exec_tx_close(s);
    } else {
      DalqExecStream* s = nullptr;
      if (dalq_exec_start(db_, cypher.c_str(), &s, &err) != DALQ_OK) return "error: " + take_err(err);
      out = dalq_stream_next_table(s, &t, &has, &err) != DALQ_OK ? json("error: " + take_err(err))
            : has                                                ? table_rows_json(t)
                                                                 : json("no table");
      dalq_exec_close(s);
    }
    if (out.is_array()) std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return out;
  }

  // Every pair answers alike on both roads, and finds something.
  void expect_pairs_agree() {
    for (const Pair& p : kPairs) {
      SCOPED_TRACE(p.text);
      json fast, fast_twin, general, general_twin;
      {
        ScopedEnv on("DALQ_READ_FAST_PATH", nullptr);
        fast = rows(p.text);
        fast_twin = rows(p.twin);
      }
      {
        ScopedEnv off("DALQ_READ_FAST_PATH", "0");
        general = rows(p.text);
        general_twin = rows(p.twin);
      }
      ASSERT_TRUE(fast.is_array()) << fast;
      EXPECT_EQ(fast, fast_twin);
      EXPECT_EQ(general, fast);
      EXPECT_EQ(general_twin, fast);
      EXPECT_FALSE(fast.empty());
    }
  }

  ScratchPath path_{"carried_entity_reads"};
  DalqDatabase* db_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

TEST_F(CarriedEntityReads, AnswerAsTheirTwinsOverIds) { expect_pairs_agree(); }

TEST_F(CarriedEntityReads, AnswerAsTheirTwinsInsideATransaction) {
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx_, kTxWrites, &err), DALQ_OK) << take_err(err);
  expect_pairs_agree();
  // The transaction's own relationship is seen: node 8 has a T now.
  EXPECT_EQ(rows("MATCH (a:P {uid: 8}) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b WHERE b IS NULL RETURN count(a) AS c"),
            json::parse("[[0]]"));
  ASSERT_EQ(dalq_tx_rollback(tx_, &err), DALQ_OK) << take_err(err);
  tx_ = nullptr;
}

// A null test, an equality or a count of a carried entity reads its id: no
// entity is rendered to answer them.
TEST_F(CarriedEntityReads, NullTestsEqualitiesAndCountsRenderNoEntity) {
  const char* const texts[] = {
      "MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b WHERE b IS NULL RETURN count(a) AS c",
      "MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b AS k WHERE k IS NOT NULL RETURN count(DISTINCT k) AS c",
      "MATCH (a)-[r]->(b) WITH a, b WHERE a <> b RETURN count(*) AS c",
      "MATCH (a)-[r]->(b) WITH a, r, b, count(*) AS c WHERE a = b RETURN c",
      "MATCH (a) OPTIONAL MATCH (a)-[r:U]->() WITH a, r RETURN r IS NULL AS x, count(*) AS c",
  };
  for (const bool fast : {true, false}) {
    ScopedEnv road("DALQ_READ_FAST_PATH", fast ? nullptr : "0");
    for (const char* text : texts) {
      const std::string plan = compact_explain(db_, text);
      EXPECT_EQ(plan.rfind("error: ", 0), std::string::npos) << text << "\n" << plan;
      EXPECT_EQ(plan.find("json_object("), std::string::npos) << (fast ? "fast: " : "general: ") << text << "\n" << plan;
    }
  }
}

// The name of a variable-length relationship holds a list of relationships:
// a WITH carries it as that list (it once took it for one relationship and
// failed with an id() message the statement never wrote). Rows worked out by
// hand on a chain 1 -W-> 2 -W-> 3, on both roads.
TEST_F(CarriedEntityReads, RelationshipListsOfVariableLengthWalks) {
  char* err = nullptr;
  ASSERT_EQ(dalq_run(db_, "CREATE (:V {i: 1})-[:W]->(:V {i: 2})-[:W]->(:V {i: 3})", &err), DALQ_OK) << take_err(err);
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a:V)-[r:W*1..2]->(b) WITH r RETURN count(*) AS c", "[[3]]"},
      {"MATCH (a:V)-[r:W*1..2]->(b) WITH r, b RETURN size(r) AS s, b.i AS i", "[[1, 2], [1, 3], [2, 3]]"},
      {"MATCH (a:V)-[r:W*1..2]->(b) WITH DISTINCT r RETURN size(r) AS s, count(*) AS c", "[[1, 2], [2, 1]]"},
      {"MATCH (a:V)-[r:W*1..2]->(b) WITH r AS z WHERE size(z) > 1 RETURN [x IN z | type(x)] AS t",
       R"([[["W", "W"]]])"},
      {"MATCH (a:V) OPTIONAL MATCH (a)-[r:W*1..2]->(b) WITH a, r RETURN a.i AS i, size(r) AS s",
       "[[1, 1], [1, 2], [2, 1], [3, null]]"},
      {"MATCH (a:V {i: 1}) OPTIONAL MATCH (a)-[r:W*3..4]->(b) WITH a, r RETURN a.i AS i, r", "[[1, null]]"},
  };
  for (const auto& [text, want] : cases) {
    for (const char* road : {static_cast<const char*>(nullptr), "0"}) {
      ScopedEnv env("DALQ_READ_FAST_PATH", road);
      EXPECT_EQ(rows(text), json::parse(want)) << (road ? "general: " : "fast: ") << text;
    }
  }
}

// Properties of carried nodes and relationships are read by their ids, and
// the RETURN may be ordered by them: the rows worked out by hand, in order,
// on both roads; the fast road reads them in one SELECT.
TEST_F(CarriedEntityReads, PropertiesOfCarriedEntitiesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b WHERE b IS NULL RETURN a.uid ORDER BY a.uid",
       "[[3], [6], [7], [8]]"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b WHERE b IS NULL RETURN a.uid, a.k ORDER BY a.uid DESC",
       R"([[8, null], [7, true], [6, [1.0, 2]], [3, "x"]])"},
      {"MATCH (a) OPTIONAL MATCH (a)-[r:U]->() WITH a, r WHERE r IS NOT NULL RETURN a.uid, r.w ORDER BY a.uid",
       "[[1, null], [3, 2], [5, null]]"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b RETURN a.uid, b.uid ORDER BY a.uid, b.uid",
       "[[1, 2], [2, 2], [2, 3], [3, null], [4, 5], [6, null], [7, null], [8, null]]"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b WHERE b IS NULL RETURN a.k ORDER BY a.k LIMIT 2",
       R"([[[1.0, 2]], ["x"]])"},
  };
  for (const auto& [text, want] : cases) {
    for (const char* road : {static_cast<const char*>(nullptr), "0"}) {
      ScopedEnv env("DALQ_READ_FAST_PATH", road);
      const std::string got = json_rows(db_, text, CellJson::Embedded);
      EXPECT_EQ(json::parse(got, nullptr, false), json::parse(want)) << text << (road ? " (general read)" : "");
    }
    EXPECT_EQ(compact_explain(db_, text).find("__binds"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace carried_entity_reads_test
}  // namespace capi_test
