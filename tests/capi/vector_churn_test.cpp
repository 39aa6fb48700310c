// Churns of small write transactions on vector indexes under `cosine` and
// `l2`: in data where insertion places every vector, each stays found by a
// query for itself; in data holding vectors no insertion places, writes link
// them anew and never rebuild the index.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <regex>

#include "vector_fixture.h"

namespace capi_test {
namespace {

// Random directions, each scaled by a length drawn from [shortest, longest).
struct VectorSource {
  size_t dims;
  float shortest, longest;
  std::mt19937 rng;
  std::vector<float> next() {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::uniform_real_distribution<float> length(shortest, longest);
    std::vector<float> v(dims);
    double norm = 0;
    for (float& x : v) {
      x = d(rng);
      norm += static_cast<double>(x) * x;
    }
    const double scale = length(rng) / std::sqrt(norm);
    for (float& x : v) x = static_cast<float>(x * scale);
    return v;
  }
};

class VectorChurnTest : public VectorDbTest {
 protected:
  // What a query for a stored vector finds is the graph's: its walk, not
  // the scan an index this small would take.
  ScopedEnv walk_{"DALQ_VECTOR_EXACT_SCAN", "0"};

  // Nodes labelled P with their vectors, indexed under the metric as `v`.
  void store(const std::vector<std::vector<float>>& vecs, const std::string& metric) {
    write("DROP INDEX v IF EXISTS");
    write("MATCH (n:P) DELETE n");
    nlohmann::json rows_param = nlohmann::json::array();
    for (size_t i = 0; i < vecs.size(); ++i) rows_param.push_back({{"i", i}, {"e", json_vector(vecs[i])}});
    JsonParams p;
    p.set("rows", rows_param);
    write("UNWIND $rows AS r CREATE (:P {i: r.i, e: r.e})", p.get());
    write("CREATE VECTOR INDEX v FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: " +
          std::to_string(vecs[0].size()) + ", similarity_function: '" + metric + "'}}");
  }

  // The nodes (by i) that a query for their own vector does not find
  // first.
  std::vector<size_t> unfound(const std::vector<std::vector<float>>& vecs) {
    std::vector<size_t> out;
    for (size_t i = 0; i < vecs.size(); ++i) {
      JsonParams q;
      q.set("q", json_vector(vecs[i]));
      const nlohmann::json r =
          rows("CALL db.index.vector.queryNodes('v', 1, $q) YIELD node WITH node RETURN node.i", q.get());
      if (!(r.is_array() && r.size() == 1 && r[0][0] == i)) out.push_back(i);
    }
    return out;
  }

  // Transactions of `writes` writes, each setting a random node's vector to
  // a new one from the source; the trace of them all.
  std::string churn(std::vector<std::vector<float>>& vecs, VectorSource& source, size_t transactions, size_t writes,
                    unsigned seed) {
    std::mt19937 pick(seed);
    return traced([&] {
      for (size_t t = 0; t < transactions; ++t) {
        char* err = nullptr;
        DalqTransaction* tx = nullptr;
        ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
        for (size_t w = 0; w < writes; ++w) {
          const size_t i = pick() % vecs.size();
          vecs[i] = source.next();
          JsonParams p;
          p.set("i", i).set("e", json_vector(vecs[i]));
          DalqExecOptions o{};
          o.params = p.get();
          ASSERT_EQ(dalq_tx_run_with_options(tx, "MATCH (n:P {i: $i}) SET n.e = $e", &o, &err), DALQ_OK)
              << take_err(err);
        }
        ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
      }
    });
  }
};

// Unit vectors (under `l2` as under `cosine`, no vector lies where no
// insertion places it): a build places every one, and so do 30 write
// transactions of 5 writes each, without rebuilding the index.
TEST_F(VectorChurnTest, ChurnKeepsEveryVectorFoundUnderCosineAndL2) {
  for (const char* metric : {"cosine", "l2"}) {
    SCOPED_TRACE(metric);
    VectorSource source{32, 1.0f, 1.0f, std::mt19937(21)};
    std::vector<std::vector<float>> vecs(500);
    for (auto& v : vecs) v = source.next();
    store(vecs, metric);
    ASSERT_EQ(unfound(vecs), std::vector<size_t>{});
    const std::string trace = churn(vecs, source, 30, 5, 8);
    EXPECT_EQ(occurrences(trace, "[vector-trace] stored-drain index=v"), 30u) << trace;
    EXPECT_EQ(occurrences(trace, "[vector-trace] rebuild index="), 0u) << trace;
    EXPECT_EQ(unfound(vecs), std::vector<size_t>{});
  }
}

// Under `l2`, data spread thinly over many dimensions with lengths from 0.5
// to 1.5 holds vectors that no insertion places (nothing links to a long
// vector whose nearest entries are all shorter ones): a build leaves a few
// unfound, and a write of one rebuilt the whole index for it (8 of 20
// transactions here). Writes now link such entries anew and rebuild
// nothing, and the churned index misses about as many stored vectors as a
// fresh build of the same contents.
TEST_F(VectorChurnTest, WritesOfVectorsNoInsertionPlacesDoNotRebuild) {
  VectorSource source{128, 0.5f, 1.5f, std::mt19937(5)};
  std::vector<std::vector<float>> vecs(500);
  for (auto& v : vecs) v = source.next();
  store(vecs, "l2");
  EXPECT_FALSE(unfound(vecs).empty());
  const std::string trace = churn(vecs, source, 20, 5, 9);
  const std::regex check(
      R"(\[vector-trace\] drain-check index=v checked=\d+ relinked=(\d+) unfound=\d+ cut_off=0\n)");
  size_t checks = 0, relinked = 0;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), check); it != std::sregex_iterator(); ++it) {
    ++checks;
    relinked += std::stoul((*it)[1].str());
  }
  EXPECT_EQ(checks, 20u) << trace;
  EXPECT_GT(relinked, 0u) << trace;
  EXPECT_EQ(occurrences(trace, "[vector-trace] rebuild index="), 0u) << trace;

  const size_t churned = unfound(vecs).size();
  store(vecs, "l2");
  EXPECT_LE(churned, unfound(vecs).size() + vecs.size() / 50);
}

}  // namespace
}  // namespace capi_test
