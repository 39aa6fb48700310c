// The answers of the approximate search against exact search: recall@10 on
// 10,000 random unit vectors of dimension 64, at the default search breadth
// and with the breadth raised through the index options.
#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include "vector_fixture.h"

namespace capi_test {
namespace {

TEST_F(VectorDbTest, RecallAtTenAgainstExactSearch) {
  // The graph's walk, not the scan an index this small would take.
  ScopedEnv walk("DALQ_VECTOR_EXACT_SCAN", "0");
  const size_t n = kSanitizedBuild ? 2000 : 10000, dims = 64, queries = 100, k = 10;
  const auto vecs = random_unit_vectors(n, dims, 42);
  const auto qs = random_unit_vectors(queries, dims, 4242);
  nlohmann::json rows_param = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) rows_param.push_back({{"i", i}, {"e", json_vector(vecs[i])}});
  JsonParams p;
  p.set("rows", rows_param);
  write("UNWIND $rows AS r CREATE (:P {i: r.i, e: r.e})", p.get());
  write("CREATE VECTOR INDEX plain FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 64}}");
  write("CREATE VECTOR INDEX wide FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 64, "
        "`vector.hnsw.ef_search`: 256}}");

  double recall_plain = 0, recall_wide = 0;
  for (size_t qi = 0; qi < queries; ++qi) {
    std::vector<std::pair<double, size_t>> exact;
    for (size_t i = 0; i < n; ++i) {
      double dot = 0;
      for (size_t d = 0; d < dims; ++d) dot += double(qs[qi][d]) * vecs[i][d];
      exact.emplace_back(-dot, i);
    }
    std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
    std::set<int64_t> truth;
    for (size_t j = 0; j < k; ++j) truth.insert(static_cast<int64_t>(exact[j].second));
    JsonParams q;
    q.set("q", json_vector(qs[qi]));
    for (const char* index : {"plain", "wide"}) {
      const nlohmann::json r =
          rows(std::string("CALL db.index.vector.queryNodes('") + index + "', 10, $q) YIELD node RETURN node", q.get());
      ASSERT_TRUE(r.is_array()) << r;
      ASSERT_EQ(r.size(), k);
      size_t found = 0;
      for (const auto& row : r) found += truth.count(row[0]["properties"]["i"].get<int64_t>());
      (std::string(index) == "plain" ? recall_plain : recall_wide) += double(found) / k;
    }
  }
  recall_plain /= queries;
  recall_wide /= queries;
  RecordProperty("recall_at_10_ef_search_64", std::to_string(recall_plain));
  RecordProperty("recall_at_10_ef_search_256", std::to_string(recall_wide));
  std::printf("recall@10: ef_search 64 %.3f, ef_search 256 %.3f\n", recall_plain, recall_wide);
  EXPECT_GE(recall_wide, 0.95);
  EXPECT_GT(recall_wide, recall_plain);
}

// A build of 4096 vectors or more adds them on several threads at once.
// Points on a line, where every one has a single nearest neighbour on each
// side: each stored vector, queried, must come back as its own nearest
// neighbour (entries added while their neighbours were being linked by
// other workers were found by no search: 2 to 44 of 6000 per build).
TEST_F(VectorDbTest, EveryVectorFindsItselfAfterAParallelBuild) {
  ScopedEnv walk("DALQ_VECTOR_EXACT_SCAN", "0");
  const int n = 6000;
  write("UNWIND range(1, " + std::to_string(n) + ") AS i CREATE (:P {k: i, e: [toFloat(i), 1.0, 0.0, 0.0]})");
  write("CREATE VECTOR INDEX line FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, "
        "similarity_function: 'l2'}}");
  std::vector<int> missed;
  for (int i = 1; i <= n; ++i) {
    const nlohmann::json r = rows("CALL db.index.vector.queryNodes('line', 1, [" + std::to_string(i) +
                                  ".0, 1.0, 0.0, 0.0]) YIELD node, score RETURN node, score");
    if (!(r.is_array() && r.size() == 1 && r[0][0]["properties"]["k"] == i && r[0][1] == 0.0)) missed.push_back(i);
  }
  EXPECT_EQ(missed, std::vector<int>{});
}

}  // namespace
}  // namespace capi_test
