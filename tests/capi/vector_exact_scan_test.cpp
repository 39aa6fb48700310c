// The two roads of a vector search: a scan of every vector (the default for
// an index small beside its breadth and degree) and the graph's walk
// (DALQ_VECTOR_EXACT_SCAN=0). On a small seeded set whose walk reaches every
// entry, both give the exact top k, worked out here in double precision,
// with ties broken by ascending id; with the cache of opened indexes off (a
// view of the file per query) and on (an index in memory changed by writes),
// through writes that add a new nearest entity and remove one.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "vector_fixture.h"

namespace capi_test {
namespace vector_exact_scan_test {
namespace {

constexpr size_t kDims = 16;

class VectorExactScan : public VectorDbTest {
 protected:
  struct Doc {
    int64_t id;
    std::vector<float> e;
  };

  // Seeded vectors (not of unit length, so that l2 and dot differ from
  // cosine), every fifth one repeating an earlier one: equal distances.
  void load(size_t n) {
    const auto units = random_unit_vectors(n, kDims, 7);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> length(0.5f, 2.0f);
    nlohmann::json rows_param = nlohmann::json::array();
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> v = units[i];
      const float scale = length(rng);
      for (float& x : v) x *= scale;
      if (i % 5 == 4) v = vectors_[i / 2];
      vectors_.push_back(v);
      rows_param.push_back({{"i", i}, {"e", json_vector(v)}});
    }
    JsonParams p;
    p.set("rows", rows_param);
    write("UNWIND $rows AS r CREATE (:P {i: r.i, e: r.e})", p.get());
    const nlohmann::json ids = rows("MATCH (n:P) RETURN n.i, id(n) ORDER BY n.i");
    ASSERT_TRUE(ids.is_array()) << ids;
    for (const auto& row : ids) docs_.push_back(Doc{row[1].get<int64_t>(), vectors_[row[0].get<size_t>()]});
    // A breadth past the entries' count: the walk reaches every entry.
    for (const char* metric : {"cosine", "l2", "dot"})
      write(std::string("CREATE VECTOR INDEX ") + metric + " FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: " +
            std::to_string(kDims) + ", similarity_function: '" + metric + "', `vector.hnsw.ef_search`: 1024}}");
  }

  // The exact top k of the documents: distances in double precision, as
  // scores (larger is better), equal scores by ascending id.
  std::vector<int64_t> expected(const std::string& metric, const std::vector<float>& q, size_t k) const {
    std::vector<std::pair<double, int64_t>> scored;
    for (const Doc& d : docs_) {
      double dot = 0, qq = 0, vv = 0, l2 = 0;
      for (size_t j = 0; j < kDims; ++j) {
        dot += double(q[j]) * d.e[j];
        qq += double(q[j]) * q[j];
        vv += double(d.e[j]) * d.e[j];
        l2 += (double(q[j]) - d.e[j]) * (double(q[j]) - d.e[j]);
      }
      const double score = metric == "l2" ? -l2 : metric == "dot" ? dot : dot / (std::sqrt(qq) * std::sqrt(vv));
      scored.emplace_back(-score, d.id);
    }
    std::sort(scored.begin(), scored.end());
    std::vector<int64_t> out;
    for (size_t j = 0; j < std::min(k, scored.size()); ++j) out.push_back(scored[j].second);
    return out;
  }

  std::vector<int64_t> found(const std::string& metric, const std::vector<float>& q, size_t k) {
    JsonParams p;
    p.set("q", json_vector(q));
    const nlohmann::json r = rows("CALL db.index.vector.queryNodes('" + metric + "', " + std::to_string(k) +
                                      ", $q) YIELD node, score WITH node, score RETURN id(node), score",
                                  p.get());
    std::vector<int64_t> out;
    if (!r.is_array()) {
      ADD_FAILURE() << metric << ": " << r;
      return out;
    }
    for (const auto& row : r) out.push_back(row[0].get<int64_t>());
    return out;
  }

  // Every metric, several k, queries near stored vectors (whose repeats tie)
  // and random ones, on both roads.
  void expect_exact_on_both_roads(const std::string& when) {
    const auto queries = random_unit_vectors(12, kDims, 99);
    for (const char* scan : {"1", "0"}) {
      ScopedEnv road("DALQ_VECTOR_EXACT_SCAN", scan);
      for (const char* metric : {"cosine", "l2", "dot"})
        for (size_t qi = 0; qi < queries.size(); ++qi) {
          // Half the queries are stored vectors that repeat: ties at 0.
          const std::vector<float> q = qi % 2 ? queries[qi] : docs_[(qi * 7 + 4) % docs_.size()].e;
          for (size_t k : {1, 3, 10, 40})
            EXPECT_EQ(found(metric, q, k), expected(metric, q, k))
                << when << ", DALQ_VECTOR_EXACT_SCAN=" << scan << ", " << metric << ", query " << qi << ", k " << k;
        }
    }
  }

  std::vector<std::vector<float>> vectors_;
  std::vector<Doc> docs_;
};

TEST_F(VectorExactScan, BothRoadsGiveTheExactTopWithTiesByIdThroughWrites) {
  load(300);
  for (const char* cache : {"", "4"}) {
    ScopedEnv cached("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", *cache ? cache : nullptr);
    const std::string when = *cache ? "cache on" : "cache off";
    expect_exact_on_both_roads(when);

    // A new entity nearest to a query, found at once (an index in memory
    // drops what its last scan read), then removed again.
    std::vector<float> q = random_unit_vectors(1, kDims, 1234)[0];
    {
      JsonParams p;
      p.set("e", json_vector(q));
      write("CREATE (:P {i: -1, e: $e})", p.get());
    }
    const nlohmann::json added = rows("MATCH (n:P {i: -1}) RETURN id(n)");
    ASSERT_TRUE(added.is_array() && added.size() == 1) << added;
    docs_.push_back(Doc{added[0][0].get<int64_t>(), q});
    for (const char* scan : {"1", "0"}) {
      ScopedEnv road("DALQ_VECTOR_EXACT_SCAN", scan);
      EXPECT_EQ(found("cosine", q, 5), expected("cosine", q, 5)) << when << ", added, scan " << scan;
      EXPECT_EQ(found("cosine", q, 5).front(), docs_.back().id) << when << ", scan " << scan;
    }
    // The nearest stored entity of a query removed: a view's file keeps its
    // place free, and a scan must skip it.
    write("MATCH (n:P {i: -1}) DELETE n");
    docs_.pop_back();
    const int64_t gone = expected("cosine", q, 1).front();
    write("MATCH (n:P) WHERE id(n) = " + std::to_string(gone) + " DELETE n");
    docs_.erase(std::find_if(docs_.begin(), docs_.end(), [&](const Doc& d) { return d.id == gone; }));
    for (const char* scan : {"1", "0"}) {
      ScopedEnv road("DALQ_VECTOR_EXACT_SCAN", scan);
      for (const char* metric : {"cosine", "l2", "dot"})
        EXPECT_EQ(found(metric, q, 10), expected(metric, q, 10)) << when << ", removed, " << metric << ", " << scan;
    }
    expect_exact_on_both_roads(when + ", after writes");
  }
}

}  // namespace
}  // namespace vector_exact_scan_test
}  // namespace capi_test
