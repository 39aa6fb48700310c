// Vector indexes under the dot metric, where a stored vector need not be
// its own best match and the graph may hold entries that no search reaches:
// a query still yields min(k, entries) rows, as under the other metrics,
// and writes never rebuild the index for such entries.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "vector_fixture.h"

namespace capi_test {
namespace {

// Random directions, each scaled by a length drawn from [shortest, longest).
std::vector<std::vector<float>> random_vectors(size_t n, size_t dims, float shortest, float longest, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::uniform_real_distribution<float> length(shortest, longest);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    const float s = length(rng);
    for (float& x : v) x = d(rng) * s;
  }
  return out;
}

// 3,000 random vectors of 16 dimensions whose lengths differ fifteenfold.
// Under dot a search for 2,900 neighbours reached 2,880 entries, and so
// did one for 2,999; every metric now yields min(k, entries) rows, best
// first, each entity once.
TEST_F(VectorDbTest, EveryMetricYieldsMinOfKAndEntriesRows) {
  const size_t n = 3000;
  const auto vecs = random_vectors(n, 16, 0.2f, 3.0f, 5);
  nlohmann::json rows_param = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) rows_param.push_back({{"i", i}, {"e", json_vector(vecs[i])}});
  JsonParams p;
  p.set("rows", rows_param);
  write("UNWIND $rows AS r CREATE (:P {i: r.i, e: r.e})", p.get());
  for (const char* metric : {"dot", "cosine", "l2"})
    write(std::string("CREATE VECTOR INDEX ") + metric + " FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 16, " +
          "similarity_function: '" + metric + "'}}");
  // Both roads: the scan a k this large takes, and the graph's walk.
  for (const char* scan : {"1", "0"}) {
    ScopedEnv road("DALQ_VECTOR_EXACT_SCAN", scan);
    for (const size_t query : {7u, 1234u}) {
      JsonParams q;
      q.set("q", json_vector(vecs[query]));
      for (const char* metric : {"dot", "cosine", "l2"}) {
        for (const size_t k : {2500u, 2900u, 2999u, 3000u, 4000u}) {
          SCOPED_TRACE(std::string(metric) + " k=" + std::to_string(k) + " query " + std::to_string(query) +
                       " DALQ_VECTOR_EXACT_SCAN=" + scan);
          const nlohmann::json r = rows(std::string("CALL db.index.vector.queryNodes('") + metric + "', " +
                                            std::to_string(k) + ", $q) YIELD node, score WITH node, score " +
                                            "RETURN node.i, score",
                                        q.get());
          ASSERT_TRUE(r.is_array()) << r;
          EXPECT_EQ(r.size(), std::min(k, n));
          std::set<int64_t> ids;
          for (const auto& row : r) ids.insert(row[0].get<int64_t>());
          EXPECT_EQ(ids.size(), r.size());
          for (size_t j = 1; j < r.size(); ++j) ASSERT_GE(r[j - 1][1].get<double>(), r[j][1].get<double>()) << j;
        }
      }
    }
  }
}

// Under dot a short vector pointing where no other does is its own best
// match, yet no search reaches it: the long vectors around it link only to
// one another. Each write of such a vector rebuilt the whole index (every
// one of 20 transactions here), and the rebuilt index missed it again.
// Writes now rebuild nothing, and every query still yields its rows.
TEST_F(VectorDbTest, WritesUnderDotNeverRebuildTheIndex) {
  // What the graph's walk reaches, not the scan an index this small takes.
  ScopedEnv walk("DALQ_VECTOR_EXACT_SCAN", "0");
  const size_t dims = 8, longs = 400, shorts = 10;
  // Long vectors in the first six dimensions, all of them scoring high
  // with one another (no component below zero); short ones in the last two,
  // scoring 0 with every long one.
  auto vecs = random_vectors(longs, dims, 3.0f, 5.0f, 17);
  for (auto& v : vecs) {
    for (float& x : v) x = std::fabs(x);
    v[6] = v[7] = 0.0f;
  }
  const auto short_vector = [&](double angle) {
    std::vector<float> v(dims, 0.0f);
    v[6] = static_cast<float>(0.5 * std::cos(angle));
    v[7] = static_cast<float>(0.5 * std::sin(angle));
    return v;
  };
  for (size_t j = 0; j < shorts; ++j) vecs.push_back(short_vector(0.6 * static_cast<double>(j)));
  nlohmann::json rows_param = nlohmann::json::array();
  for (size_t i = 0; i < vecs.size(); ++i) rows_param.push_back({{"i", i}, {"e", json_vector(vecs[i])}});
  JsonParams p;
  p.set("rows", rows_param);
  write("UNWIND $rows AS r CREATE (:P {i: r.i, e: r.e})", p.get());
  write("CREATE VECTOR INDEX d FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 8, similarity_function: 'dot'}}");

  std::mt19937 rng(3);
  const std::string trace = traced([&] {
    for (int t = 0; t < 20; ++t) {
      JsonParams w;
      w.set("i", longs + rng() % shorts);
      w.set("e", json_vector(short_vector(0.001 * t + 0.3 * static_cast<double>(rng() % 20))));
      write("MATCH (n:P {i: $i}) SET n.e = $e", w.get());
    }
  });
  EXPECT_EQ(occurrences(trace, "[vector-trace] stored-drain index=d"), 20u) << trace;
  EXPECT_EQ(occurrences(trace, "[vector-trace] rebuild index="), 0u) << trace;
  JsonParams q;
  q.set("q", json_vector(short_vector(1.0)));
  const size_t k = longs + shorts - 5;
  const nlohmann::json r =
      rows("CALL db.index.vector.queryNodes('d', " + std::to_string(k) + ", $q) YIELD node, score RETURN node", q.get());
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r.size(), k);
}

}  // namespace
}  // namespace capi_test
