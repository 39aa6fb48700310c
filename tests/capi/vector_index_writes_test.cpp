// Vector indexes follow every kind of write, on the general and the fast
// write roads; a rolled-back write leaves no trace; a write of a bad vector
// fails and changes nothing; small indexes answer exactly.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <set>

#include "vector_fixture.h"

namespace capi_test {
namespace {

using ::testing::HasSubstr;

// The names of the nodes the index holds, read through a query that asks
// for more neighbours than there are (answered exactly).
std::set<std::string> indexed_names(VectorDbTest& t, const std::string& index = "v") {
  const nlohmann::json r =
      t.rows("CALL db.index.vector.queryNodes('" + index + "', 1000, [1.0, 0.5, 0.25]) YIELD node RETURN node");
  std::set<std::string> out;
  if (!r.is_array()) {
    ADD_FAILURE() << r;
    return out;
  }
  for (const auto& row : r) out.insert(row[0]["properties"].value("name", std::string("?")));
  return out;
}

class VectorWritesTest : public VectorDbTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    fast_path_.emplace("DALQ_SMALL_WRITE_FAST_PATH", GetParam());
    VectorDbTest::SetUp();
    write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}");
  }
  std::optional<ScopedEnv> fast_path_;
};

TEST_P(VectorWritesTest, EveryWriteIsSeenByTheNextQuery) {
  using Names = std::set<std::string>;
  EXPECT_EQ(indexed_names(*this), Names{});
  write("CREATE (:Doc {name: 'a', e: [1.0, 0.0, 0.0]})");
  write("CREATE (:Doc {name: 'b', e: [0.0, 1.0, 0.0]}), (:Doc {name: 'c', e: [0.0, 0.0, 1.0]}), (:Other {name: 'o', e: "
        "[1.0, 1.0, 1.0]})");
  EXPECT_EQ(indexed_names(*this), (Names{"a", "b", "c"}));

  // Parameter rows take the bulk roads when they are on.
  JsonParams rows_param;
  rows_param.set("rows", nlohmann::json::array({{{"name", "d"}, {"e", {0.5, 0.5, 0.0}}},
                                                {{"name", "e"}, {"e", {0.2, 0.1, 0.9}}}}));
  write("UNWIND $rows AS r CREATE (:Doc {name: r.name, e: r.e})", rows_param.get());
  EXPECT_EQ(indexed_names(*this), (Names{"a", "b", "c", "d", "e"}));

  write("MATCH (n:Doc {name: 'e'}) REMOVE n.e");
  EXPECT_EQ(indexed_names(*this), (Names{"a", "b", "c", "d"}));
  write("MATCH (n:Doc {name: 'e'}) SET n.e = [0.3, 0.3, 0.3]");
  EXPECT_EQ(indexed_names(*this), (Names{"a", "b", "c", "d", "e"}));
  write("MATCH (n:Other) SET n:Doc");
  EXPECT_EQ(indexed_names(*this), (Names{"a", "b", "c", "d", "e", "o"}));
  write("MATCH (n:Doc {name: 'o'}) REMOVE n:Doc");
  EXPECT_EQ(indexed_names(*this), (Names{"a", "b", "c", "d", "e"}));
  write("MATCH (n:Doc {name: 'd'}) DELETE n");
  write("MATCH (a:Doc {name: 'a'}), (b:Doc {name: 'b'}) CREATE (a)-[:NEXT]->(b)");
  write("MATCH (n:Doc {name: 'b'}) DETACH DELETE n");
  EXPECT_EQ(indexed_names(*this), (Names{"a", "c", "e"}));
  write("MERGE (n:Doc {name: 'f'}) ON CREATE SET n.e = [0.9, 0.9, 0.0]");
  write("MERGE (n:Doc {name: 'a'}) ON MATCH SET n.e = [0.0, 0.2, 0.4]");
  EXPECT_EQ(indexed_names(*this), (Names{"a", "c", "e", "f"}));

  // The new vector of a is what the index holds now.
  const nlohmann::json top = rows("CALL db.index.vector.queryNodes('v', 4, [0.0, 0.2, 0.4]) YIELD node, score "
                                  "RETURN node, score");
  ASSERT_TRUE(top.is_array()) << top;
  EXPECT_EQ(top[0][0]["properties"]["name"], "a");
  EXPECT_NEAR(top[0][1].get<double>(), 1.0, 1e-6);

  write("MATCH (n) DETACH DELETE n");
  EXPECT_EQ(indexed_names(*this), Names{});
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_dirty"), 0);
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
}

TEST_P(VectorWritesTest, RollbacksAndFailedWritesLeaveNoTrace) {
  write("CREATE (:Doc {name: 'a', e: [1.0, 0.0, 0.0]})");
  const std::string generation = catalog("v", "generation");

  // A statement that fails after its write: the write and the index work go.
  EXPECT_THAT(run("CREATE (:Doc {name: 'bad', e: [1.0, 2.0]})"),
              HasSubstr("vector index 'v' received 2 dimensions for node"));
  EXPECT_THAT(run("CREATE (:Doc {name: 'bad', e: [1.0, 'x', 2.0]})"),
              HasSubstr("requires numeric list values for node"));
  EXPECT_THAT(run("CREATE (:Doc {name: 'bad', e: [1.0e300, 0.0, 0.0]})"),
              HasSubstr("received a non-finite value at dimension 0 for node"));
  EXPECT_THAT(run("MATCH (n:Doc {name: 'a'}) SET n.e = 'text'"), HasSubstr("requires a numeric list or vector"));
  EXPECT_EQ(count("SELECT count(*) FROM node"), 1);
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
  EXPECT_EQ(catalog("v", "generation"), generation);
  EXPECT_EQ(catalog("v", "failure_message"), "<null>");
  EXPECT_EQ(indexed_names(*this), std::set<std::string>{"a"});

  // A host transaction that rolls back.
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'b', e: [0.0, 1.0, 0.0]})", nullptr), DALQ_OK);
  // Inside the transaction the queue waits for the commit: the index
  // refuses to answer rather than answer without the write.
  char* err = nullptr;
  EXPECT_EQ(dalq_tx_run(tx, "CALL db.index.vector.queryNodes('v', 1, [0.0, 1.0, 0.0]) YIELD node RETURN node", &err),
            DALQ_EERR);
  EXPECT_THAT(take_err(err), HasSubstr("vector index 'v' has pending updates and is not queryable"));
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
  EXPECT_EQ(indexed_names(*this), std::set<std::string>{"a"});
  EXPECT_EQ(catalog("v", "generation"), generation);

  // A host transaction that commits builds at its commit.
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'c', e: [0.0, 0.0, 1.0]})", nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'd', e: [0.0, 0.5, 1.0]})", nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(indexed_names(*this), (std::set<std::string>{"a", "c", "d"}));

  // A commit whose vector work fails commits nothing.
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'e', e: [0.0, 0.5]})", nullptr), DALQ_OK);
  EXPECT_EQ(dalq_tx_commit(tx, &err), DALQ_EERR);
  EXPECT_THAT(take_err(err), HasSubstr("received 2 dimensions"));
  EXPECT_EQ(count("SELECT count(*) FROM node"), 3);
  EXPECT_EQ(indexed_names(*this), (std::set<std::string>{"a", "c", "d"}));
}

INSTANTIATE_TEST_SUITE_P(FastPath, VectorWritesTest, ::testing::Values("1", "0"),
                         [](const auto& info) { return std::string(info.param[0] == '1' ? "On" : "Off"); });

// With the per-thread cache on, a write changes this thread's cached copy
// instead of reading the file again; a commit that fails after that change
// must not leave the changed copy answering queries.
TEST_F(VectorDbTest, CachedIndexesFollowWritesAndForgetRolledBackOnes) {
  ScopedEnv cache("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "4");
  write("CREATE (:Doc {name: 'a', e: [1.0, 0.0, 0.0], f: [1.0, 0.0]}), (:Doc {name: 'b', e: [0.0, 1.0, 0.0]}), "
        "(:Doc {name: 'c', e: [0.0, 0.0, 1.0]})");
  write("CREATE VECTOR INDEX a_e FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}");
  write("CREATE VECTOR INDEX b_f FOR (n:Doc) ON (n.f) OPTIONS {indexConfig: {dimensions: 2}}");
  // k below the index size: the answer comes from the sidecar, not from
  // exact scoring over the graph.
  const auto nearest = [&](const std::string& vector) -> std::string {
    const nlohmann::json r = rows("CALL db.index.vector.queryNodes('a_e', 1, " + vector + ") YIELD node RETURN node");
    if (!r.is_array() || r.size() != 1) return "error: " + r.dump();
    return r[0][0]["properties"]["name"];
  };
  EXPECT_EQ(nearest("[0.0, 1.0, 0.0]"), "b");

  // a_e is drained (from the cached copy) before b_f fails the commit.
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {name: 'd', e: [0.1, 1.0, 0.0], f: [1.0, 2.0, 3.0]})", nullptr), DALQ_OK);
  char* err = nullptr;
  EXPECT_EQ(dalq_tx_commit(tx, &err), DALQ_EERR);
  EXPECT_THAT(take_err(err), HasSubstr("vector index 'b_f' received 3 dimensions"));
  EXPECT_EQ(nearest("[0.1, 1.0, 0.0]"), "b");
  EXPECT_EQ(nearest("[0.0, 1.0, 0.0]"), "b");

  // Committed writes, each drained from the copy the last one cached.
  write("CREATE (:Doc {name: 'd', e: [0.1, 1.0, 0.0]})");
  EXPECT_EQ(nearest("[0.1, 1.0, 0.0]"), "d");
  write("MATCH (n:Doc {name: 'b'}) SET n.e = [0.0, 0.0, -1.0]");
  write("MATCH (n:Doc {name: 'c'}) DELETE n");
  EXPECT_EQ(nearest("[0.0, 1.0, 0.0]"), "d");
  EXPECT_EQ(nearest("[0.0, 0.1, -1.0]"), "b");
  EXPECT_EQ(nearest("[0.0, 0.5, 1.0]"), "d");  // c is gone
  reopen();  // and the files say the same
  EXPECT_EQ(nearest("[0.0, 0.1, -1.0]"), "b");
  EXPECT_EQ(nearest("[0.0, 0.5, 1.0]"), "d");
}

// Exact scores for an index no larger than k, ties by id; the same answer
// from the approximate search on a small graph.
TEST_F(VectorDbTest, SmallIndexesAnswerExactly) {
  const auto vecs = random_unit_vectors(60, 4, 5);
  nlohmann::json rows_param = nlohmann::json::array();
  for (size_t i = 0; i < vecs.size(); ++i) rows_param.push_back({{"id", i}, {"e", json_vector(vecs[i])}});
  rows_param.push_back({{"id", 60}, {"e", json_vector(vecs[0])}});  // a tie with 0
  JsonParams p;
  p.set("rows", rows_param);
  write("UNWIND $rows AS r CREATE (:P {id: r.id, e: r.e})", p.get());
  for (const char* metric : {"cosine", "l2", "dot"}) {
    const std::string idx = std::string("i_") + metric;
    write("CREATE VECTOR INDEX " + idx + " FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, "
          "similarity_function: '" + metric + "'}}");
    const std::vector<float> q = vecs[7];
    // Expected: distances by the metric's formula.
    std::vector<std::pair<double, int64_t>> expected;
    for (size_t i = 0; i <= vecs.size(); ++i) {
      const std::vector<float>& v = i == vecs.size() ? vecs[0] : vecs[i];
      double dot = 0, l2 = 0, qq = 0, vv = 0;
      for (size_t d = 0; d < 4; ++d) {
        dot += double(q[d]) * v[d];
        l2 += (double(q[d]) - v[d]) * (double(q[d]) - v[d]);
        qq += double(q[d]) * q[d];
        vv += double(v[d]) * v[d];
      }
      const double dist = std::string(metric) == "l2"    ? l2
                          : std::string(metric) == "dot" ? 1 - dot
                                                         : 1 - dot / (std::sqrt(vv) * std::sqrt(qq));
      expected.emplace_back(static_cast<float>(dist), static_cast<int64_t>(i));
    }
    std::sort(expected.begin(), expected.end());
    JsonParams qp;
    qp.set("q", json_vector(q));
    // k 100 covers the whole index: exact scoring.
    const nlohmann::json exact =
        rows("CALL db.index.vector.queryNodes('" + idx + "', 100, $q) YIELD node, score RETURN node, score", qp.get());
    ASSERT_TRUE(exact.is_array()) << exact;
    ASSERT_EQ(exact.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(exact[i][0]["properties"]["id"].get<int64_t>(), expected[i].second) << metric << " at " << i;
      const double score = std::string(metric) == "l2" ? -expected[i].first : 1 - expected[i].first;
      EXPECT_NEAR(exact[i][1].get<double>(), score, 1e-6) << metric;
    }
    // k 5: the approximate search finds the same five on a graph this small.
    const nlohmann::json top =
        rows("CALL db.index.vector.queryNodes('" + idx + "', 5, $q) YIELD node RETURN node", qp.get());
    ASSERT_EQ(top.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(top[i][0]["properties"]["id"].get<int64_t>(), expected[i].second);
  }
}

// Results opened one after the other and read afterwards keep their own
// neighbours: a later query never refills the table an open result reads.
TEST_F(VectorDbTest, UnreadResultsKeepTheirOwnHits) {
  write("CREATE (:P {id: 1, e: [1.0, 0.0]}), (:P {id: 2, e: [0.0, 1.0]}), (:P {id: 3, e: [-1.0, 0.0]})");
  write("CREATE VECTOR INDEX v FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 2}}");
  const auto exec = [&](const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_exec_one(db_, ("CALL db.index.vector.queryNodes('v', 1, " + q + ") YIELD node RETURN node").c_str(),
                            &t, &err),
              DALQ_OK)
        << take_err(err);
    return t;
  };
  DalqResultTable* first = exec("[1.0, 0.1]");
  DalqResultTable* second = exec("[0.1, 1.0]");
  DalqResultTable* third = exec("[-1.0, 0.1]");
  const auto id_of = [](DalqResultTable* t) {
    const nlohmann::json r = table_rows_json(t);
    return r.is_array() && r.size() == 1 ? r[0][0]["properties"]["id"].get<int64_t>() : int64_t{-1};
  };
  EXPECT_EQ(id_of(second), 2);
  EXPECT_EQ(id_of(first), 1);
  EXPECT_EQ(id_of(third), 3);
}

}  // namespace
}  // namespace capi_test
