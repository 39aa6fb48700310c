// Vector scores at the edges of the float range: values so large that float
// arithmetic overflows, and the zero vector under cosine. Every metric gives
// a finite score on the approximate search and on exact scoring alike, and
// a zero cosine query scores every entity 0 on both roads.
#include <gmock/gmock.h>

#include <cmath>

#include "vector_fixture.h"

namespace capi_test {
namespace vector_scores_test {
namespace {

class VectorScores : public VectorDbTest {
 protected:
  // (name, score) of each row of a query over the 'e' vectors of :P nodes.
  std::vector<std::pair<std::string, double>> nearest(const std::string& index, int k, const nlohmann::json& q) {
    JsonParams p;
    p.set("q", q);
    const nlohmann::json r = rows("CALL db.index.vector.queryNodes('" + index + "', " + std::to_string(k) +
                                      ", $q) YIELD node, score RETURN node, score",
                                  p.get());
    std::vector<std::pair<std::string, double>> out;
    if (!r.is_array()) {
      ADD_FAILURE() << index << " k=" << k << ": " << r;
      return out;
    }
    for (const auto& row : r) {
      EXPECT_TRUE(row[1].is_number()) << index << " k=" << k << ": " << r;
      out.emplace_back(row[0]["properties"]["name"].get<std::string>(), row[1].is_number() ? row[1].get<double>() : NAN);
    }
    return out;
  }
  void create_indexes() {
    for (const char* metric : {"cosine", "l2", "dot"})
      write(std::string("CREATE VECTOR INDEX ") + metric + " FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: 4, "
            "similarity_function: '" + metric + "'}}");
  }
};

// Four unit vectors and one of the largest finite floats: no query fails,
// no score is missing or infinite, and the order is the true one.
TEST_F(VectorScores, LargeFiniteValuesScoreOnEveryMetric) {
  write("CREATE (:P {name: 'x', e: [1.0, 0.0, 0.0, 0.0]}), (:P {name: 'y', e: [0.0, 1.0, 0.0, 0.0]}), "
        "(:P {name: 'z', e: [0.0, 0.0, 1.0, 0.0]}), (:P {name: 'w', e: [0.0, 0.0, 0.0, 1.0]}), "
        "(:P {name: 'big', e: [3.0e38, 3.0e38, 3.0e38, 3.0e38]})");
  create_indexes();
  for (const char* metric : {"cosine", "l2", "dot"}) ASSERT_EQ(catalog(metric, "state"), "ONLINE") << metric;
  const double big = static_cast<double>(3.0e38f);
  const nlohmann::json q = {1.0, 0.5, 0.0, 0.0};
  struct Case {
    const char* index;
    int k;  // below 5 the graph is searched, 5 scores all exactly
    nlohmann::json query;
    std::vector<std::pair<std::string, double>> want;
  };
  const double cos_x = 1.0 / std::sqrt(1.25), cos_big = 1.5 / (2.0 * std::sqrt(1.25));
  const std::vector<Case> cases = {
      {"cosine", 2, q, {{"x", cos_x}, {"big", cos_big}}},
      {"cosine", 5, q, {{"x", cos_x}, {"big", cos_big}, {"y", 0.5 / std::sqrt(1.25)}, {"z", 0.0}, {"w", 0.0}}},
      {"cosine", 1, {big, big, big, big}, {{"big", 1.0}}},
      {"l2", 2, q, {{"x", -0.25}, {"y", -1.25}}},
      {"l2", 2, {big, big, big, big}, {{"big", 0.0}, {"x", -((big - 1) * (big - 1) + 3 * big * big)}}},
      {"l2", 5, q, {{"x", -0.25}, {"y", -1.25}, {"z", -2.25}, {"w", -2.25}, {"big", -((big - 1) * (big - 1) + (big - 0.5) * (big - 0.5) + 2 * big * big)}}},
      {"dot", 2, q, {{"big", 1.5 * big}, {"x", 1.0}}},
      {"dot", 5, q, {{"big", 1.5 * big}, {"x", 1.0}, {"y", 0.5}, {"z", 0.0}, {"w", 0.0}}},
  };
  for (const Case& c : cases) {
    const auto got = nearest(c.index, c.k, c.query);
    ASSERT_EQ(got.size(), c.want.size()) << c.index << " k=" << c.k << " " << c.query;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(std::string(c.index) + " k=" + std::to_string(c.k) + " row " + std::to_string(i));
      EXPECT_TRUE(std::isfinite(got[i].second));
      // Ties (z and w) come lowest id first, which is creation order.
      EXPECT_EQ(got[i].first, c.want[i].first);
      EXPECT_NEAR(got[i].second, c.want[i].second, std::abs(c.want[i].second) * 1e-6 + 1e-6);
    }
  }
}

// The zero query under cosine has no angle to anything: every entity scores
// 0 (distance 1), on the graph search (k below the size) as on exact
// scoring, lowest ids first; so does a zero vector stored in the index.
TEST_F(VectorScores, AZeroCosineQueryScoresEveryEntityZero) {
  write("CREATE (:P {name: 'zero', e: [0.0, 0.0, 0.0, 0.0]}), (:P {name: 'x', e: [1.0, 0.0, 0.0, 0.0]}), "
        "(:P {name: 'y', e: [0.0, 1.0, 0.0, 0.0]}), (:P {name: 'z', e: [0.0, 0.0, 1.0, 0.0]}), "
        "(:P {name: 'w', e: [0.0, 0.0, 0.0, 1.0]})");
  create_indexes();
  const nlohmann::json zero = {0.0, 0.0, 0.0, 0.0};
  const std::vector<std::string> order = {"zero", "x", "y", "z", "w"};
  for (int k : {1, 3, 5, 8}) {
    const auto got = nearest("cosine", k, zero);
    ASSERT_EQ(got.size(), static_cast<size_t>(std::min(k, 5))) << "k=" << k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, order[i]) << "k=" << k;
      EXPECT_EQ(got[i].second, 0.0) << "k=" << k << " " << got[i].first;
    }
  }
  // A query with an angle: the stored zero vector is at distance 1 on both roads.
  for (int k : {4, 5}) {
    const auto got = nearest("cosine", k, {0.0, 1.0, 0.0, 0.0});
    ASSERT_EQ(got.size(), static_cast<size_t>(k));
    EXPECT_EQ(got[0].first, "y");
    EXPECT_NEAR(got[0].second, 1.0, 1e-6);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_NEAR(got[i].second, 0.0, 1e-6) << got[i].first;
  }
}

}  // namespace
}  // namespace vector_scores_test
}  // namespace capi_test
