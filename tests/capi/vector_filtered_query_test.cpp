// The filtered vector query (a vector call, a MATCH to named target nodes, a
// WITH that keeps each node once or counts the values it reached, a RETURN
// of scores and node properties) answered by one native step, against the
// general road that answers it otherwise: over seeded random graphs every
// shape runs with DALQ_READ_FAST_PATH unset and "0", and the columns, the
// rows (in order where the statement orders them) and any error must be
// the same. The trace tells which road ran: the filtered step prints its
// "[vector-trace] filtered-..." lines, the general road none.
//
// DALQ_FILTERED_VECTOR_SEEDS (default 3) runs more graphs; the second and
// third also vary the index the target values are looked up through.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vector_fixture.h"

namespace capi_test {
namespace vector_filtered_query_test {
namespace {

using nlohmann::json;

enum class Road { Fast, General, Failure };

struct Outcome {
  std::vector<std::string> columns;
  json rows;  // or the error text
  std::string trace;
};

std::string nth_line_starting(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

class FilteredVectorQuery : public VectorDbTest {
 protected:
  // One statement on one road, with the vector trace captured.
  Outcome answer(const std::string& cypher, DalqQueryParams* params, const char* fast_path) {
    ScopedEnv road("DALQ_READ_FAST_PATH", fast_path);
    ScopedEnv trace("DALQ_VECTOR_TRACE", "1");
    Outcome out;
    ::testing::internal::CaptureStderr();
    char* err = nullptr;
    DalqExecOptions o{};
    o.params = params;
    DalqResultTable* t = nullptr;
    if (dalq_exec_one_with_options(db_, cypher.c_str(), &o, &t, &err) != DALQ_OK) {
      out.rows = "error: " + take_err(err);
    } else {
      for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        dalq_table_column_name(t, i, &p, &n);
        out.columns.emplace_back(reinterpret_cast<const char*>(p), n);
      }
      out.rows = table_rows_json(t);
    }
    out.trace = ::testing::internal::GetCapturedStderr();
    return out;
  }

  // Both roads agree; the filtered step answers on the fast one exactly when
  // the road is Fast. A failing statement prints no trace, so which road
  // failed is not seen here (tests/core/filtered_vector_routing_test.cpp
  // shows that such statements compile to the filtered step). The fast
  // road's outcome.
  Outcome expect_roads_agree(const std::string& cypher, DalqQueryParams* params, Road road) {
    SCOPED_TRACE(cypher);
    Outcome quick = answer(cypher, params, nullptr);
    Outcome general = answer(cypher, params, "0");
    const bool ran = quick.trace.find("[vector-trace] filtered-node-set index=") != std::string::npos;
    EXPECT_EQ(ran, road == Road::Fast) << quick.trace;
    EXPECT_EQ(quick.rows.is_string(), road == Road::Failure) << quick.rows;
    EXPECT_EQ(general.trace.find("[vector-trace] filtered-"), std::string::npos) << general.trace;
    EXPECT_EQ(quick.columns, general.columns);
    // Rows come in score order on both roads; without an ORDER BY the
    // statement leaves the order open.
    json a = quick.rows, b = general.rows;
    if (cypher.find("ORDER BY") == std::string::npos && a.is_array() && b.is_array()) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    EXPECT_EQ(a, b);
    return quick;
  }
};

// Docs with 4-number vectors (a few repeated, a few missing), targets of
// several kinds around the Tag label and the name key, and TAGGED
// relationships among them, some doubled or pointing the other way.
void seed_graph(FilteredVectorQuery& t, unsigned seed) {
  std::mt19937 rng(seed);
  const auto vectors = random_unit_vectors(80, 4, seed + 1);
  json docs = json::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    json d = {{"n", i}, {"title", "d" + std::to_string(i)}};
    if (i % 13 != 5) d["e"] = json_vector(vectors[i % 17 == 0 && i > 0 ? i - 1 : i]);
    if (i % 4 == 1) d["l"] = json::array({i, "x"});
    docs.push_back(d);
  }
  JsonParams p;
  p.set("docs", docs);
  t.write("UNWIND $docs AS d CREATE (:Doc {n: d.n, title: d.title, e: d.e, l: d.l})", p.get());
  t.write(
      "MATCH (d:Doc) WHERE d.n % 3 = 0 SET d.when = date('2020-01-01') + duration({days: d.n}), d.flag = d.n % 2 = 0, "
      "d.f = d.n / 7.0");
  // tid numbers every target; names a to e, 'a' twice, 'b' on a node with a
  // second label, names of other kinds, a name on another label, and a Doc
  // that is also a Tag.
  t.write(
      "CREATE (:Tag {tid: 0, name: 'a'}), (:Tag {tid: 1, name: 'a'}), (:Tag:Hot {tid: 2, name: 'b'}), "
      "(:Tag {tid: 3, name: 'c'}), (:Tag {tid: 4, name: 'd'}), (:Tag {tid: 5, name: 'e'}), (:Tag {tid: 6, name: 1}), "
      "(:Tag {tid: 7, name: ['a']}), (:Tag {tid: 8}), (:Topic {tid: 9, name: 'a'}), "
      "(:Tag {tid: 10, name: 'a\\'b'}), (:Tag {tid: 11, name: 'long name past twelve characters'})");
  t.write("MATCH (d:Doc {n: 7}) SET d:Tag, d.name = 'c', d.tid = 12 CREATE (d)-[:TAGGED]->(d)");
  json edges = json::array(), likes = json::array(), back = json::array();
  std::uniform_int_distribution<int> target(0, 12), count(0, 3), doc(0, 79);
  for (int i = 0; i < 80; ++i)
    for (int k = count(rng); k > 0; --k) edges.push_back({{"d", i}, {"t", target(rng)}});
  for (int i = 0; i < 20; ++i) {
    likes.push_back({{"d", doc(rng)}, {"t", target(rng)}});
    back.push_back({{"d", doc(rng)}, {"t", target(rng)}});
  }
  edges.push_back(edges.front());  // one relationship twice
  JsonParams e;
  e.set("edges", edges);
  e.set("likes", likes);
  e.set("back", back);
  t.write("UNWIND $edges AS x MATCH (d:Doc {n: x.d}), (g {tid: x.t}) CREATE (d)-[:TAGGED]->(g)", e.get());
  t.write("UNWIND $likes AS x MATCH (d:Doc {n: x.d}), (g {tid: x.t}) CREATE (d)-[:LIKES]->(g)", e.get());
  t.write("UNWIND $back AS x MATCH (d:Doc {n: x.d}), (g {tid: x.t}) CREATE (g)-[:TAGGED]->(d)", e.get());
  t.write("CREATE VECTOR INDEX docs FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 4}}");
  t.write(
      "CREATE VECTOR INDEX docs_l2 FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, similarity_function: "
      "'euclidean'}}");
}

const char* const kCall = "CALL db.index.vector.queryNodes('docs', 10, $q) YIELD node, score ";
const char* const kMatch = "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a', 'b', 'c'] ";
const char* const kDistinct = "WITH DISTINCT node, score ";

TEST_F(FilteredVectorQuery, BothRoadsGiveTheSameAnswers) {
  struct Case {
    std::string text;
    Road road;
  };
  constexpr Road kFast = Road::Fast, kGeneral = Road::General, kFailure = Road::Failure;
  const std::string call = kCall, match = kMatch, distinct = kDistinct;
  const std::string count2 = "WITH node, score, count(DISTINCT t.name) AS c WHERE c = 2 ";
  // More values than one lookup binds, the matching ones in different lookups.
  std::string many = "['a'";
  for (int i = 0; i < 150; ++i) many += ", 'v" + std::to_string(i) + "'";
  many += ", 'c']";
  const std::vector<Case> cases = {
      // Taken: distinct mode.
      {"CALL db.index.vector.queryNodes('docs', 10, $q) YIELD node, score MATCH (node)-[:TAGGED]->(t:Tag) WHERE "
       "t.name IN ['a','b'] WITH DISTINCT node, score RETURN node.title AS title, score ORDER BY score DESC LIMIT 3",
       kFast},
      {call + match + distinct + "RETURN score", kFast},
      {call + match + "WITH DISTINCT score, node RETURN node.n, node.l, node.missing, score AS s ORDER BY s DESC",
       kFast},
      {call + match + distinct + "RETURN node.when, node.flag, node.f AS f, node.title, score", kFast},
      {call + match + distinct + "RETURN node.title, score SKIP 2 LIMIT 3", kFast},
      {call + match + distinct + "RETURN score ORDER BY score DESC SKIP 20", kFast},
      {call + match + distinct + "RETURN score LIMIT 0", kFast},
      {call + "MATCH (node)-[r:TAGGED]->(t:Tag) WHERE t.name IN ['a', 'a', 'zz', 'a\\'b'] " + distinct +
           "RETURN node.n AS n, score",
       kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['long name past twelve characters', 'e'] " + distinct +
           "RETURN node.n, score",
       kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN [] " + distinct + "RETURN node.n, score", kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN " + many + " " + count2 + "RETURN node.n, score", kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN $tags " + distinct + "RETURN node.n, score", kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN $mixed " + distinct + "RETURN node.n, score", kGeneral},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['zz'] " + distinct + "RETURN score", kFast},
      {call + "MATCH (node)-[:NOSUCHTYPE]->(t:Tag) WHERE t.name IN ['a'] " + distinct + "RETURN score", kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:NoSuchLabel) WHERE t.name IN ['a'] " + distinct + "RETURN score", kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.nosuchkey IN ['a'] " + distinct + "RETURN score", kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Hot) WHERE t.name IN ['b', 'c'] " + distinct + "RETURN node.n, score", kFast},
      {call + "MATCH (node)-[:LIKES]->(t:Tag) WHERE t.name IN ['a', 'b', 'c', 'd'] " + distinct +
           "RETURN node.n, score",
       kFast},
      {"CALL db.index.vector.queryNodes('docs', 0, $q) YIELD node, score " + match + distinct + "RETURN node.n, score",
       kFast},
      {"CALL db.index.vector.queryNodes('docs', 200, $q) YIELD node, score " + match + distinct +
           "RETURN node.n, score ORDER BY score DESC",
       kFast},
      {"CALL db.index.vector.queryNodes('docs_l2', 30, $q) YIELD node, score " + match + distinct +
           "RETURN node.n, score ORDER BY score DESC LIMIT 7",
       kFast},
      {"CALL db.index.vector.queryNodes('docs', 30, $q) YIELD node AS hit, score AS sim "
       "MATCH (hit)-[:TAGGED]->(x:Tag) WHERE x.name IN ['c', 'd'] WITH DISTINCT hit, sim RETURN hit.n, sim",
       kFast},
      // Taken: count mode.
      {call + match + count2 + "RETURN node.n, score ORDER BY score DESC", kFast},
      {"CALL db.index.vector.queryNodes('docs', 60, $q) YIELD node, score " + match +
           "WITH node, score, COUNT(DISTINCT t.name) AS c WHERE 1 = c RETURN node.n, score",
       kFast},
      {"CALL db.index.vector.queryNodes('docs', 60, $q) YIELD node, score " + match +
           "WITH count(DISTINCT t.name) AS c, score, node WHERE c = 3 RETURN node.n, score",
       kFast},
      {call + match + "WITH node, score, count(DISTINCT t.name) AS c WHERE c = 0 RETURN score", kFast},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a', 'a'] " + count2 + "RETURN score", kFast},
      // Declined: the general road answers.
      {call + match + distinct + "RETURN node, score", kGeneral},
      {call + match + distinct + "RETURN node.n, score ORDER BY score", kGeneral},
      {call + match + distinct + "RETURN node.n, score ORDER BY node.n DESC", kGeneral},
      {call + match + distinct + "RETURN DISTINCT score", kGeneral},
      {call + match + distinct + "RETURN node.n + 1 AS m, score", kGeneral},
      {call + match + "WITH DISTINCT node, score WHERE score > 0 RETURN node.n, score", kGeneral},
      {call + match + "WITH node, score RETURN node.n, score", kGeneral},
      {call + match + "WITH DISTINCT node, score ORDER BY score DESC LIMIT 2 RETURN node.n, score", kGeneral},
      {call + match + count2 + "RETURN node.n, c, score", kGeneral},
      {call + match + "WITH node, score, count(DISTINCT t.name) AS c WHERE c > 1 RETURN node.n, score", kGeneral},
      {call + match + "WITH node, score, count(t.name) AS c WHERE c = 2 RETURN node.n, score", kGeneral},
      {call + match + "WITH node, score, count(DISTINCT t.tid) AS c WHERE c = 2 RETURN node.n, score", kGeneral},
      {call + "MATCH (node)<-[:TAGGED]-(t:Tag) WHERE t.name IN ['a', 'b'] " + distinct + "RETURN node.n, score",
       kGeneral},
      {call + "MATCH (node)-[:TAGGED]-(t:Tag) WHERE t.name IN ['a', 'b'] " + distinct + "RETURN node.n, score",
       kGeneral},
      {call + "MATCH (node)-[:TAGGED|LIKES]->(t:Tag) WHERE t.name IN ['a', 'b'] " + distinct + "RETURN node.n, score",
       kGeneral},
      {call + "MATCH (node)-[:TAGGED*1..2]->(t:Tag) WHERE t.name IN ['a', 'b'] " + distinct + "RETURN node.n, score",
       kGeneral},
      {call + "MATCH (node)-[:TAGGED]->(t) WHERE t.name IN ['a', 'b'] " + distinct + "RETURN node.n, score", kGeneral},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag:Hot) WHERE t.name IN ['a', 'b'] " + distinct + "RETURN node.n, score",
       kGeneral},
      {call + "MATCH (node:Doc)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a', 'b'] " + distinct + "RETURN node.n, score",
       kGeneral},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name = 'a' " + distinct + "RETURN node.n, score", kGeneral},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a', 1] " + distinct + "RETURN node.n, score",
       kGeneral},
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a'] AND t.tid > 0 " + distinct +
           "RETURN node.n, score",
       kGeneral},
      {call + "OPTIONAL MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a', 'b'] " + distinct +
           "RETURN node.n, score",
       kGeneral},
      {"CALL db.index.vector.queryNodes('docs', 10, $q) YIELD node, score WHERE score > 0.1 " + match + distinct +
           "RETURN node.n, score",
       kGeneral},
      // Failures are the general road's, word for word.
      {"CALL db.index.vector.queryNodes('nosuch', 10, $q) YIELD node, score " + match + distinct + "RETURN score",
       kFailure},
      {"CALL db.index.vector.queryNodes('rels', 10, $q) YIELD node, score " + match + distinct + "RETURN score",
       kFailure},
      {"CALL db.index.vector.queryNodes('waiting', 10, $q) YIELD node, score " + match + distinct + "RETURN score",
       kFailure},
      {"CALL db.index.vector.queryNodes('docs', 10, [1.0, 2.0]) YIELD node, score " + match + distinct + "RETURN score",
       kFailure},
      {"CALL db.index.vector.queryNodes('docs', 10, 'text') YIELD node, score " + match + distinct + "RETURN score",
       kFailure},
      {"CALL db.index.vector.queryNodes('docs', -1, $q) YIELD node, score " + match + distinct + "RETURN score",
       kFailure},
      {"CALL db.index.vector.queryNodes('docs', 10, ['x']) YIELD node, score " + match + distinct + "RETURN score",
       kFailure},
  };
  const size_t seeds = env_count("DALQ_FILTERED_VECTOR_SEEDS", 3);
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (seed > 1) {
      close();
      std::filesystem::remove_all(vector_root());
      std::filesystem::remove(path_.str());
      open();
    }
    seed_graph(*this, seed);
    write("MATCH (a:Doc {n: 1}), (b:Doc {n: 2}) CREATE (a)-[:R {w: [1.0, 0.0, 0.0, 0.0]}]->(b)");
    write("CREATE VECTOR INDEX rels FOR ()-[r:R]-() ON (r.w) OPTIONS {indexConfig: {dimensions: 4}}");
    write(
        "CREATE VECTOR INDEX waiting FOR (n:Doc) ON (n.title) OPTIONS {indexConfig: {dimensions: 4, embedder: "
        "'nobody'}}");
    // The target values are looked up through the key's own index (seed
    // 2), through the index of whole texts, or, in a file made before that
    // index, through the index of their first 12 characters (seed 3).
    if (seed == 2) write("CREATE INDEX FOR (t:Tag) ON (t.name)");
    if (seed == 3) {
      close();
      EXPECT_EQ(RawDb(path_.str()).exec("DROP INDEX idx_np_key_text"), "");
      open();
    }
    JsonParams q;
    q.set("q", json_vector(random_unit_vectors(1, 4, 1000 + seed).front()));
    q.set("tags", json::array({"b", "d"}));
    q.set("mixed", json::array({"b", 1}));
    size_t answered = 0;
    for (const Case& c : cases) {
      const Outcome o = expect_roads_agree(c.text, q.get(), c.road);
      answered += o.rows.is_array() && !o.rows.empty();
    }
    // Most shapes find rows: the comparisons are not between empty answers.
    EXPECT_GT(answered, cases.size() / 2);
  }
}

// Hits of equal score cut by the LIMIT: both roads keep the same ones
// (ties by ascending node id), whatever order the index found them in.
TEST_F(FilteredVectorQuery, TiesAtTheLimitAreCutAlike) {
  write(
      "UNWIND range(0, 19) AS i CREATE (d:Doc {n: i, e: CASE WHEN i % 2 = 0 THEN [1.0, 0.0] ELSE [0.0, 1.0] END})"
      " CREATE (d)-[:TAGGED]->(:Tag {name: 'a'})");
  write("CREATE VECTOR INDEX docs FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 2}}");
  for (const char* paging : {"LIMIT 3", "SKIP 2 LIMIT 3", "SKIP 9 LIMIT 2"}) {
    const std::string q = std::string("CALL db.index.vector.queryNodes('docs', 15, [1.0, 0.0]) YIELD node, score ") +
                          "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a'] WITH DISTINCT node, score "
                          "RETURN node.n AS n, score ORDER BY score DESC " +
                          paging;
    const Outcome o = expect_roads_agree(q, nullptr, Road::Fast);
    ASSERT_TRUE(o.rows.is_array()) << o.rows;
    std::vector<int64_t> got;
    for (const json& row : o.rows) got.push_back(row[0].get<int64_t>());
    // Which five of the second group the search found is its own; the first
    // group is found whole.
    const std::string p = paging;
    if (p == "LIMIT 3") {
      EXPECT_EQ(got, (std::vector<int64_t>{0, 2, 4}));
    } else if (p == "SKIP 2 LIMIT 3") {
      EXPECT_EQ(got, (std::vector<int64_t>{4, 6, 8}));
    } else {
      EXPECT_TRUE(got.size() == 2 && got[0] == 18 && got[1] % 2 == 1) << o.rows;
    }
  }
}

// The filtered step fills the table a whole vector call fills: a result
// the host has not read yet keeps its own rows while later calls of either
// kind run.
TEST_F(FilteredVectorQuery, UnreadResultsKeepTheirOwnRows) {
  write("CREATE (d1:Doc {n: 1, e: [1.0, 0.0]}), (d2:Doc {n: 2, e: [0.0, 1.0]}), (d3:Doc {n: 3, e: [-1.0, 0.0]}), "
        "(d1)-[:TAGGED]->(:Tag {name: 'a'}), (d2)-[:TAGGED]->(:Tag {name: 'b'})");
  write("CREATE VECTOR INDEX docs FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 2}}");
  const auto exec = [&](const std::string& text) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_exec_one(db_, text.c_str(), &t, &err), DALQ_OK) << take_err(err);
    return t;
  };
  const auto filtered = [&](const char* tag) {
    return exec(std::string("CALL db.index.vector.queryNodes('docs', 3, [1.0, 0.0]) YIELD node, score "
                            "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['") +
                tag + "'] WITH DISTINCT node, score RETURN node.n AS n");
  };
  DalqResultTable* a = filtered("a");
  DalqResultTable* whole = exec("CALL db.index.vector.queryNodes('docs', 1, [-1.0, 0.0]) YIELD node, score RETURN score");
  DalqResultTable* b = filtered("b");
  EXPECT_EQ(table_rows_json(b), json::array({json::array({2})}));
  EXPECT_EQ(table_rows_json(whole), json::array({json::array({1.0})}));
  EXPECT_EQ(table_rows_json(a), json::array({json::array({1})}));
}

// Inside a host transaction: the same answers before a write, and the same
// refusal once a write has queued vector work.
TEST_F(FilteredVectorQuery, InsideATransactionBothRoadsAgree) {
  seed_graph(*this, 7);
  const std::string q =
      std::string("CALL db.index.vector.queryNodes('docs', 20, [0.5, 0.5, 0.5, 0.5]) YIELD node, score ") + kMatch +
      kDistinct + "RETURN node.n, score ORDER BY score DESC";
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  const auto tx_rows = [&](const char* fast_path) {
    ScopedEnv road("DALQ_READ_FAST_PATH", fast_path);
    char* err = nullptr;
    DalqTxExecStream* s = nullptr;
    if (dalq_tx_exec_start(tx, q.c_str(), &s, &err) != DALQ_OK) return json("error: " + take_err(err));
    DalqResultTable* t = nullptr;
    int has = 0;
    json out = json::array();
    if (dalq_stream_tx_next_table(s, &t, &has, &err) != DALQ_OK)
      out = "error: " + take_err(err);
    else if (has)
      out = table_rows_json(t);
    dalq_exec_tx_close(s);
    return out;
  };
  const json before = tx_rows(nullptr);
  ASSERT_TRUE(before.is_array() && !before.empty()) << before;
  EXPECT_EQ(before, tx_rows("0"));
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Doc {n: 100, e: [0.5, 0.5, 0.5, 0.5]})", nullptr), DALQ_OK);
  const json after = tx_rows(nullptr);
  EXPECT_EQ(after, json("error: vector index 'docs' has pending updates and is not queryable"));
  EXPECT_EQ(after, tx_rows("0"));
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
}

// The trace lines of the filtered step: how many targets and allowed nodes
// it found, what it asked the index for and kept.
TEST_F(FilteredVectorQuery, TraceLinesCountTargetsAllowedAndKept) {
  write(
      "CREATE (d1:Doc {title: 'd1', e: [1.0, 0.0]}), (d2:Doc {title: 'd2', e: [0.9, 0.1]}), "
      "(d3:Doc {title: 'd3', e: [0.0, 1.0]}), (d4:Doc {title: 'd4', e: [0.7, 0.7]}), "
      "(a:Tag {name: 'a'}), (b:Tag {name: 'b'}), (:Tag {name: 'c'}), "
      "(d2)-[:TAGGED]->(a), (d2)-[:TAGGED]->(b), (d3)-[:TAGGED]->(b), (d4)-[:TAGGED]->(a)");
  write("CREATE VECTOR INDEX docs FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 2}}");
  const std::string call = "CALL db.index.vector.queryNodes('docs', 10, [1.0, 0.0]) YIELD node, score ";
  const std::string match = "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['a', 'b', 'zz'] ";
  struct Case {
    std::string text;
    json rows;
    std::string node_set, query;
  };
  const std::vector<Case> cases = {
      {call + match + kDistinct + "RETURN node.title AS title SKIP 1 LIMIT 1", json::array({json::array({"d4"})}),
       "index=docs targets=2 allowed=3 ",
       "index=docs index_size=4 allowed=3 procedure_limit=10 output_limit=2 matched=2 "},
      {call + match + "WITH node, score, count(DISTINCT t.name) AS c WHERE c = 2 RETURN node.title",
       json::array({json::array({"d2"})}), "index=docs targets=2 allowed=1 ",
       "index=docs index_size=4 allowed=1 procedure_limit=10 output_limit=10 matched=1 "},
      // Nothing allowed: the index is checked, not searched.
      {call + "MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN ['c'] " + kDistinct + "RETURN node.title", json::array(),
       "index=docs targets=1 allowed=0 ",
       "index=docs index_size=0 allowed=0 procedure_limit=10 output_limit=10 matched=0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome o = answer(c.text, nullptr, nullptr);
    EXPECT_EQ(o.rows, c.rows);
    const std::string set_line = nth_line_starting(o.trace, "[vector-trace] filtered-node-set ");
    const std::string query_line = nth_line_starting(o.trace, "[vector-trace] filtered-query ");
    EXPECT_EQ(set_line.rfind("[vector-trace] filtered-node-set " + c.node_set + "embed_ms=", 0), 0u) << o.trace;
    EXPECT_EQ(query_line.rfind("[vector-trace] filtered-query " + c.query + "open_ms=", 0), 0u) << o.trace;
    for (const char* field : {"allowed_ms=", "query_ms=", "search_ms=", "temp_ms=", "total_ms="})
      EXPECT_NE((set_line + query_line).find(field), std::string::npos) << field;
  }
}

}  // namespace
}  // namespace vector_filtered_query_test
}  // namespace capi_test
