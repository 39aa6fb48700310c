// Vector indexes beside two baselines in the same process: USearch called
// directly on the same vectors with the same options (the floor: a dalq
// vector index is a USearch index) and exact search (the recall reference).
//
// Vectors: N random unit vectors of dimension 64 (default 100,000) as a node
// property; Q query vectors (default 1,000); k = 10, cosine.
// Reports: the median top-10 query and its recall@10 at the default search
// breadth (ef_search 64) and at the wider breadths of kBreadths (one graph
// built with the library's default connectivity and expansion at add,
// searched at each breadth: 512 is the first to reach recall@10 0.95 at
// 100,000 vectors), with and without the per-thread cache of opened
// indexes; building the index over the existing graph; what the index
// adds to a committed small write (one CREATE of a node with a vector); and
// the filtered query (the call's neighbours kept when the node is TAGGED to
// named Tag nodes) on its fast road and on the general road, beside USearch
// alone with the same filter and exact search.
//
// usage: dalq_bench_vector [vectors] [queries] [scratch directory] [filtered|breadth]
// ("filtered" runs the filtered queries alone, over the default-breadth
// index; "breadth" runs recall@10 alone: indexes of the default
// connectivity (16) at breadths 256 and 1024 beside one of connectivity 32
// at breadth 192, each on dalq's default road and on the graph's walk
// alone, beside USearch alone with the same options and exact search).
#include <usearch/index_dense.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "dalq.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace {

using dalq_bench::Clock;
using dalq_bench::die;
using dalq_bench::median;
using dalq_bench::ms_since;
namespace us = unum::usearch;

constexpr size_t kDims = 64;
constexpr size_t kK = 10;
// The search breadths (`vector.hnsw.ef_search`) of the dalq indexes, each an
// index of its own over the same graph: the default first. USearch alone
// also runs 256, the breadth of earlier runs.
constexpr size_t kBreadths[] = {64, 512, 1024};
constexpr size_t kUsearchBreadths[] = {64, 256, 512, 1024};

std::vector<float> unit_vectors(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> out(n * kDims);
  for (size_t i = 0; i < n; ++i) {
    float* v = out.data() + i * kDims;
    double norm = 0;
    for (size_t j = 0; j < kDims; ++j) {
      v[j] = d(rng);
      norm += double(v[j]) * v[j];
    }
    for (size_t j = 0; j < kDims; ++j) v[j] = static_cast<float>(v[j] / std::sqrt(norm));
  }
  return out;
}

std::string json_vector(const float* v) {
  std::string s = "[";
  char buf[32];
  for (size_t j = 0; j < kDims; ++j) {
    std::snprintf(buf, sizeof buf, "%s%.9g", j ? "," : "", static_cast<double>(v[j]));
    s += buf;
  }
  return s + "]";
}

double recall(const std::vector<std::vector<int64_t>>& got, const std::vector<std::set<int64_t>>& truth) {
  double sum = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    size_t found = 0;
    for (int64_t id : got[q]) found += truth[q].count(id);
    sum += double(found) / kK;
  }
  return got.empty() ? 0 : sum / got.size();
}

// The thread count dalq's builds use: the processors this process may run
// on, at most 8.
unsigned build_threads() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::clamp(static_cast<unsigned>(CPU_COUNT(&set)), 1u, 8u);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 1u : n, 1u, 8u);
}

// ---- dalq ----

void run(DalqDatabase* db, const std::string& cypher, DalqQueryParams* params = nullptr) {
  char* err = nullptr;
  DalqExecOptions o{};
  o.params = params;
  if (dalq_run_with_options(db, cypher.c_str(), &o, &err) != DALQ_OK) die(cypher.substr(0, 200) + ": " + (err ? err : ""));
}

DalqQueryParams* json_param(const std::string& name, const std::string& json) {
  DalqQueryParams* p = dalq_query_params_new();
  char* err = nullptr;
  if (dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                 reinterpret_cast<const uint8_t*>(json.data()), json.size(), &err) != DALQ_OK)
    die(err ? err : "param");
  return p;
}

void load_graph(DalqDatabase* db, const std::vector<float>& vecs, size_t n) {
  const size_t chunk = 10000;
  for (size_t at = 0; at < n; at += chunk) {
    std::string rows = "[";
    for (size_t i = at; i < std::min(n, at + chunk); ++i)
      rows += (i > at ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + ",\"e\":" + json_vector(&vecs[i * kDims]) + "}";
    rows += "]";
    DalqQueryParams* p = json_param("rows", rows);
    run(db, "UNWIND $rows AS r CREATE (:Doc {i: r.i, e: r.e})", p);
    dalq_query_params_free(p);
  }
}

// The search of USearch alone, timed beside each dalq query: the two meet
// the same load on a busy machine, so their ratio holds where medians taken
// minutes apart would not.
struct Floor {
  const us::index_dense_t* index = nullptr;
  std::vector<double> times;
};

// Median milliseconds of the query run once per query vector ($q), each
// timed from the call to the last row read; the ids of the hits (from the
// node values' property i, read after the clock stops) for the recall. With
// a floor, USearch alone searches the same vector just before each query.
double dalq_query_median(DalqDatabase* db, const std::vector<float>& qs, size_t queries, const std::string& cypher,
                         bool with_node, std::vector<std::vector<int64_t>>* ids, Floor* floor = nullptr) {
  std::vector<double> times;
  ids->assign(queries, {});
  std::vector<std::string> texts;
  for (size_t q = 0; q < queries; ++q) {
    if (floor != nullptr) {
      const auto f = Clock::now();
      auto found = floor->index->search(&qs[q * kDims], kK);
      if (found.error) die(found.error.release());
      floor->times.push_back(ms_since(f));
    }
    DalqQueryParams* p = json_param("q", json_vector(&qs[q * kDims]));
    DalqExecOptions o{};
    o.params = p;
    char* err = nullptr;
    texts.clear();
    const auto t = Clock::now();
    DalqResultTable* table = nullptr;
    if (dalq_exec_one_with_options(db, cypher.c_str(), &o, &table, &err) != DALQ_OK) die(err ? err : "query");
    DalqRowCursor* cur = nullptr;
    dalq_table_rows_open(table, &cur, &err);
    DalqCell cells[2];
    size_t got = 0;
    while (dalq_rows_next(cur, cells, 2, &got, &err) == 1)
      if (with_node) texts.emplace_back(reinterpret_cast<const char*>(cells[0].data), cells[0].len);
    dalq_rows_close(cur);
    dalq_table_close(table);
    times.push_back(ms_since(t));
    dalq_query_params_free(p);
    for (const std::string& s : texts) {
      const size_t at = s.rfind("\"i\":");  // the property i: the vector's number
      if (at != std::string::npos) (*ids)[q].push_back(std::strtoll(s.c_str() + at + 4, nullptr, 10));
    }
  }
  return median(times);
}

// Median milliseconds of one small committed CREATE of a node with a vector.
double dalq_write_median(DalqDatabase* db, const std::vector<float>& vecs, size_t first, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const std::string cypher = "CREATE (:Doc {i: " + std::to_string(first + static_cast<size_t>(i)) +
                               ", e: " + json_vector(&vecs[static_cast<size_t>(i) * kDims]) + "})";
    const auto t = Clock::now();
    run(db, cypher);
    times.push_back(ms_since(t));
  }
  return median(times);
}

// ---- USearch alone ----

struct UsearchRun {
  double build_ms = 0, save_ms = 0;
  us::index_dense_t index;
};

// The library's default connectivity (unless given) and expansion at add,
// as dalq's indexes without those options; the search breadth is set per
// run.
UsearchRun usearch_build(const std::vector<float>& vecs, size_t n, const std::string& path, size_t connectivity = 0) {
  UsearchRun r;
  const auto t = Clock::now();
  us::metric_punned_t metric(kDims, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
  us::index_dense_config_t config(connectivity, 0, 64);
  config.multi = false;
  auto made = us::index_dense_t::make(metric, config, us::default_free_value<us::index_dense_t::vector_key_t>(),
                                      us::index_limits_t(us::unreserved_t{}));
  if (made.error) die(made.error.release());
  r.index = std::move(made.index);
  const size_t threads = n >= 4096 ? build_threads() : 1;
  if (!r.index.try_reserve(us::index_limits_t(n, threads))) die("reserve");
  const size_t chunk = (n + threads - 1) / threads;
  std::vector<std::thread> pool;
  for (size_t w = 0; w < threads; ++w)
    pool.emplace_back([&, w] {
      for (size_t i = w * chunk; i < std::min(n, (w + 1) * chunk); ++i) {
        auto added = r.index.add(i, &vecs[i * kDims], w);
        if (added.error) die(added.error.release());
      }
    });
  for (auto& th : pool) th.join();
  r.build_ms = ms_since(t);
  const auto s = Clock::now();
  auto saved = r.index.save(path.c_str());
  if (saved.error) die(saved.error.release());
  r.save_ms = ms_since(s);
  return r;
}

double usearch_query_median(us::index_dense_t& index, size_t breadth, const std::vector<float>& qs, size_t queries,
                            std::vector<std::vector<int64_t>>* ids) {
  index.change_expansion_search(breadth);
  std::vector<double> times;
  ids->assign(queries, {});
  for (size_t q = 0; q < queries; ++q) {
    const auto t = Clock::now();
    auto found = index.search(&qs[q * kDims], kK);
    if (found.error) die(found.error.release());
    std::vector<int64_t> got;
    for (size_t i = 0; i < found.size(); ++i) got.push_back(static_cast<int64_t>(found[i].member.key));
    times.push_back(ms_since(t));
    (*ids)[q] = std::move(got);
  }
  return median(times);
}


// ---- filtered queries ----

constexpr size_t kTags = 100;
constexpr size_t kTagsPerDoc = 2;

// Each vector's tags: kTagsPerDoc distinct numbers below kTags (seed 7).
std::vector<std::vector<uint32_t>> doc_tags(size_t n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> pick(0, kTags - 1);
  std::vector<std::vector<uint32_t>> out(n);
  for (auto& tags : out)
    while (tags.size() < kTagsPerDoc) {
      const uint32_t t = pick(rng);
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    }
  return out;
}

// Tag nodes t0 ... t99 and each Doc's TAGGED relationships to its tags.
void load_tags(DalqDatabase* db, const std::vector<std::vector<uint32_t>>& tags) {
  std::string names = "[";
  for (size_t t = 0; t < kTags; ++t) names += (t ? ",\"t" : "\"t") + std::to_string(t) + "\"";
  DalqQueryParams* p = json_param("names", names + "]");
  run(db, "UNWIND $names AS name CREATE (:Tag {name: name})", p);
  dalq_query_params_free(p);
  const size_t chunk = 20000;
  for (size_t at = 0; at < tags.size(); at += chunk) {
    std::string rows = "[";
    for (size_t i = at; i < std::min(tags.size(), at + chunk); ++i)
      for (uint32_t t : tags[i])
        rows += (rows.size() > 1 ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + ",\"t\":\"t" + std::to_string(t) + "\"}";
    DalqQueryParams* r = json_param("rows", rows + "]");
    run(db, "UNWIND $rows AS r MATCH (d:Doc {i: r.i}), (t:Tag {name: r.t}) CREATE (d)-[:TAGGED]->(t)", r);
    dalq_query_params_free(r);
  }
}

struct FilterCase {
  const char* what;
  size_t tags;   // the values t0 ... t{tags - 1}
  size_t count;  // 0: WITH DISTINCT; else count(DISTINCT t.name) = count
  size_t k;      // numberOfNearestNeighbours
};

// The rows of one read: the ids in column 0, timed from the call to the last
// row read.
double timed_ids(DalqDatabase* db, const std::string& cypher, const float* q, std::vector<int64_t>& ids) {
  DalqQueryParams* p = json_param("q", json_vector(q));
  DalqExecOptions o{};
  o.params = p;
  char* err = nullptr;
  ids.clear();
  const auto t = Clock::now();
  DalqResultTable* table = nullptr;
  if (dalq_exec_one_with_options(db, cypher.c_str(), &o, &table, &err) != DALQ_OK) die(err ? err : "query");
  DalqRowCursor* cur = nullptr;
  dalq_table_rows_open(table, &cur, &err);
  DalqCell cells[2];
  size_t got = 0;
  while (dalq_rows_next(cur, cells, 2, &got, &err) == 1) ids.push_back(cells[0].int_value);
  dalq_rows_close(cur);
  dalq_table_close(table);
  const double ms = ms_since(t);
  dalq_query_params_free(p);
  return ms;
}

double overlap(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  if (want.empty()) return got.empty() ? 1 : 0;
  size_t found = 0;
  for (int64_t id : got) found += std::count(want.begin(), want.end(), id) > 0;
  return double(found) / double(want.size());
}

// The filtered query on both dalq roads beside USearch alone with the same
// filter (the floor: the same answer from the same kind of graph) and exact
// search (the reference), query by query, the cache of opened indexes on.
void filtered_queries(DalqDatabase* db, us::index_dense_t& usearch, const std::vector<float>& vecs, size_t n,
                      const std::vector<float>& qs, size_t queries,
                      const std::vector<std::vector<uint32_t>>& tags) {
  setenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "4", 1);
  usearch.change_expansion_search(64);
  const FilterCase cases[] = {
      {"WITH DISTINCT, 2 of 100 tags (4% of the nodes), k 1000", 2, 0, 1000},
      {"WITH DISTINCT, 10 of 100 tags (20%), k 100", 10, 0, 100},
      {"count = 2 of 10 tags (0.9%), k 1000", 10, 2, 1000},
  };
  std::printf("\nfiltered query, top 10 of the call's k neighbours that are TAGGED to the named tags\n"
              "(medians; recall@10 against the exact answer of the same statement, and against the exact\n"
              "10 nearest allowed nodes):\n");
  for (const FilterCase& c : cases) {
    std::string in = "[";
    for (size_t t = 0; t < c.tags; ++t) in += (t ? ",'t" : "'t") + std::to_string(t) + "'";
    in += "]";
    std::string cypher = "CALL db.index.vector.queryNodes('v64', " + std::to_string(c.k) +
                         ", $q) YIELD node, score MATCH (node)-[:TAGGED]->(t:Tag) WHERE t.name IN " + in + " ";
    cypher += c.count == 0 ? std::string("WITH DISTINCT node, score ")
                           : "WITH node, score, count(DISTINCT t.name) AS c WHERE c = " + std::to_string(c.count) + " ";
    cypher += "RETURN node.i AS i, score ORDER BY score DESC LIMIT 10";
    // The allowed vectors, as the graph holds them.
    std::vector<char> allowed(n, 0);
    size_t allowed_count = 0;
    for (size_t i = 0; i < n; ++i) {
      size_t hits = 0;
      for (uint32_t t : tags[i]) hits += t < c.tags;
      allowed[i] = c.count == 0 ? hits > 0 : hits == c.count;
      allowed_count += allowed[i];
    }
    const auto is_allowed = [&](us::index_dense_t::vector_key_t key) { return allowed[static_cast<size_t>(key)] != 0; };
    std::vector<int64_t> warm;
    timed_ids(db, cypher, &qs[0], warm);  // the cache of opened indexes, and the file's pages
    std::vector<double> fast_t, general_t, floor_t, usearch_filtered_t, exact_t;
    double fast_recall = 0, general_recall = 0, floor_recall = 0, fast_vs_nearest = 0, usearch_filtered_recall = 0;
    size_t disagreements = 0, rows = 0;
    std::vector<int64_t> fast_ids, general_ids;
    for (size_t q = 0; q < queries; ++q) {
      const float* qv = &qs[q * kDims];
      // Exact: every distance, the statement's answer (the k nearest, those
      // allowed, the first 10) and the 10 nearest allowed.
      auto t = Clock::now();
      std::vector<std::pair<float, int64_t>> scored(n);
      for (size_t i = 0; i < n; ++i) {
        float dot = 0;
        for (size_t j = 0; j < kDims; ++j) dot += qv[j] * vecs[i * kDims + j];
        scored[i] = {-dot, static_cast<int64_t>(i)};
      }
      const size_t k = std::min(c.k, n);
      std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
      std::vector<int64_t> exact_statement;
      for (size_t j = 0; j < k && exact_statement.size() < kK; ++j)
        if (allowed[static_cast<size_t>(scored[j].second)]) exact_statement.push_back(scored[j].second);
      exact_t.push_back(ms_since(t));
      std::vector<std::pair<float, int64_t>> allowed_scored;
      for (const auto& s : scored)
        if (allowed[static_cast<size_t>(s.second)]) allowed_scored.push_back(s);
      const size_t top = std::min(kK, allowed_scored.size());
      std::partial_sort(allowed_scored.begin(), allowed_scored.begin() + static_cast<std::ptrdiff_t>(top),
                        allowed_scored.end());
      std::vector<int64_t> exact_nearest;
      for (size_t j = 0; j < top; ++j) exact_nearest.push_back(allowed_scored[j].second);

      // USearch alone: the same statement (k nearest, the allowed kept), and
      // its own filtered search for the 10 nearest allowed.
      t = Clock::now();
      auto found = usearch.search(qv, c.k);
      if (found.error) die(found.error.release());
      std::vector<int64_t> floor_ids;
      for (size_t i = 0; i < found.size() && floor_ids.size() < kK; ++i)
        if (is_allowed(found[i].member.key)) floor_ids.push_back(static_cast<int64_t>(found[i].member.key));
      floor_t.push_back(ms_since(t));
      t = Clock::now();
      auto filtered = usearch.filtered_search(qv, kK, is_allowed);
      if (filtered.error) die(filtered.error.release());
      std::vector<int64_t> usearch_filtered_ids;
      for (size_t i = 0; i < filtered.size(); ++i)
        usearch_filtered_ids.push_back(static_cast<int64_t>(filtered[i].member.key));
      usearch_filtered_t.push_back(ms_since(t));

      unsetenv("DALQ_READ_FAST_PATH");
      fast_t.push_back(timed_ids(db, cypher, qv, fast_ids));
      setenv("DALQ_READ_FAST_PATH", "0", 1);
      general_t.push_back(timed_ids(db, cypher, qv, general_ids));
      unsetenv("DALQ_READ_FAST_PATH");
      disagreements += fast_ids != general_ids;
      rows += fast_ids.size();
      fast_recall += overlap(fast_ids, exact_statement);
      general_recall += overlap(general_ids, exact_statement);
      floor_recall += overlap(floor_ids, exact_statement);
      fast_vs_nearest += overlap(fast_ids, exact_nearest);
      usearch_filtered_recall += overlap(usearch_filtered_ids, exact_nearest);
    }
    const double nq = double(queries);
    const double fast = median(fast_t), general = median(general_t), floor = median(floor_t);
    std::printf("  %s: %zu nodes allowed, %.1f rows a query, fast and general roads disagree on %zu queries\n", c.what,
                allowed_count, double(rows) / nq, disagreements);
    std::printf("    dalq fast road                 %8.3f ms  recall %.3f (%.3f of the 10 nearest allowed)  (%.2fx USearch, %.2fx general)\n",
                fast, fast_recall / nq, fast_vs_nearest / nq, fast / floor, fast / general);
    std::printf("    dalq general road              %8.3f ms  recall %.3f  (%.2fx USearch)\n", general,
                general_recall / nq, general / floor);
    std::printf("    USearch alone, k then filter   %8.3f ms  recall %.3f\n", floor, floor_recall / nq);
    std::printf("    USearch alone, filtered_search %8.3f ms  recall %.3f of the 10 nearest allowed\n",
                median(usearch_filtered_t), usearch_filtered_recall / nq);
    std::printf("    exact search                   %8.3f ms\n", median(exact_t));
  }
  unsetenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES");
}

}  // namespace

// ---- search breadth against graph degree ----

// Recall@10 and the top-10 query on indexes of the default connectivity
// (16) at search breadths 256 and 1024 and of connectivity 32
// (`vector.hnsw.m`) at 192, with the cache of opened indexes on; each
// query timed beside USearch alone built with the same options searching
// the same vector just before it, whose count of distances computed a
// query is the steady measure of the search's work. dalq runs both roads:
// its default (a scan of every vector up to 8 x breadth x degree entries,
// the graph's walk above) and the walk alone (DALQ_VECTOR_EXACT_SCAN=0).
void breadth_queries(DalqDatabase* db, const std::vector<float>& vecs, size_t n, const std::vector<float>& qs,
                     size_t queries, const std::vector<std::set<int64_t>>& truth, const std::string& dir) {
  struct Graph {
    const char* name;
    size_t connectivity;  // 0: the default
    size_t breadth;
  };
  const Graph graphs[] = {{"m16b256", 0, 256}, {"m16b1024", 0, 1024}, {"m32b192", 32, 192}};
  std::printf("\ntop 10 by graph degree and search breadth (cache on; USearch alone with the same options beside "
              "each query):\n");
  setenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "4", 1);
  for (const Graph& g : graphs) {
    std::string options = "{indexConfig: {dimensions: 64, `vector.hnsw.ef_search`: " + std::to_string(g.breadth);
    if (g.connectivity) options += ", `vector.hnsw.m`: " + std::to_string(g.connectivity);
    auto t = Clock::now();
    run(db, std::string("CREATE VECTOR INDEX ") + g.name + " FOR (n:Doc) ON (n.e) OPTIONS " + options + "}}");
    const double dalq_build = ms_since(t);
    UsearchRun u = usearch_build(vecs, n, dir + "/" + g.name + ".usearch", g.connectivity);
    u.index.change_expansion_search(g.breadth);
    std::vector<std::vector<int64_t>> ids;
    const std::string call = std::string("CALL db.index.vector.queryNodes('") + g.name + "', 10, $q) YIELD node, score ";
    dalq_query_median(db, qs, 1, call + "RETURN score", false, &ids);
    Floor floor{&u.index, {}};
    const double with_node = dalq_query_median(db, qs, queries, call + "RETURN node, score", true, &ids, &floor);
    const double r = recall(ids, truth);
    const bool scans = n <= 8 * g.breadth * (g.connectivity ? g.connectivity : 16);
    setenv("DALQ_VECTOR_EXACT_SCAN", "0", 1);
    Floor walk_floor{&u.index, {}};
    const double walk = dalq_query_median(db, qs, queries, call + "RETURN node, score", true, &ids, &walk_floor);
    const double walk_recall = recall(ids, truth);
    unsetenv("DALQ_VECTOR_EXACT_SCAN");
    double distances = 0;
    for (size_t q = 0; q < queries; ++q) distances += double(u.index.search(&qs[q * kDims], kK).computed_distances);
    std::vector<std::vector<int64_t>> alone_ids;
    const double alone = usearch_query_median(u.index, g.breadth, qs, queries, &alone_ids);
    std::printf("  connectivity %2zu, breadth %zu: build dalq %.0f ms, USearch alone %.0f ms\n",
                g.connectivity ? g.connectivity : 16, g.breadth, dalq_build, u.build_ms);
    std::printf("    dalq node and score  %8.3f ms  recall %.4f  (%.2fx USearch alone beside it, %.3f ms; %s)\n",
                with_node, r, with_node / median(floor.times), median(floor.times),
                scans ? "the scan" : "the walk");
    std::printf("    dalq, walk alone     %8.3f ms  recall %.4f  (%.2fx USearch alone beside it, %.3f ms)\n", walk,
                walk_recall, walk / median(walk_floor.times), median(walk_floor.times));
    std::printf("    USearch alone        %8.3f ms  recall %.4f  %.0f distances a query\n", alone,
                recall(alone_ids, truth), distances / double(queries));
    run(db, std::string("DROP INDEX ") + g.name);
  }
  unsetenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES");
}

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const std::string dir = argc > 3 ? argv[3] : "/tmp/dalq_bench_vector";
  const bool filtered_only = argc > 4 && std::string(argv[4]) == "filtered";
  const bool breadth_only = argc > 4 && std::string(argv[4]) == "breadth";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("%zu random unit vectors of dimension %zu, %zu queries, k = %zu, cosine; build threads %u\n", n, kDims,
              queries, kK, build_threads());
  const std::vector<float> vecs = unit_vectors(n, 42);
  const std::vector<float> qs = unit_vectors(queries, 4242);
  const std::vector<std::vector<uint32_t>> tags = doc_tags(n);

  if (filtered_only) {
    const std::string path = dir + "/graph.db";
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    if (dalq_open(path.c_str(), &db, &err) != DALQ_OK) die(err);
    auto t = Clock::now();
    load_graph(db, vecs, n);
    load_tags(db, tags);
    std::printf("dalq graph load with tags: %.0f ms\n", ms_since(t));
    t = Clock::now();
    run(db, "CREATE VECTOR INDEX v64 FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 64}}");
    std::printf("dalq CREATE VECTOR INDEX v64: %.0f ms\n", ms_since(t));
    UsearchRun u = usearch_build(vecs, n, dir + "/usearch.usearch");
    std::printf("USearch alone, build: %.0f ms\n", u.build_ms);
    filtered_queries(db, u.index, vecs, n, qs, queries, tags);
    dalq_close(db);
    std::filesystem::remove_all(dir);
    return 0;
  }

  // Exact search: the recall reference, and its time per query.
  std::vector<std::set<int64_t>> truth(queries);
  std::vector<double> exact_times;
  for (size_t q = 0; q < queries; ++q) {
    const auto t = Clock::now();
    std::vector<std::pair<float, int64_t>> scored(n);
    for (size_t i = 0; i < n; ++i) {
      float dot = 0;
      for (size_t j = 0; j < kDims; ++j) dot += qs[q * kDims + j] * vecs[i * kDims + j];
      scored[i] = {-dot, static_cast<int64_t>(i)};
    }
    std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
    exact_times.push_back(ms_since(t));
    for (size_t j = 0; j < kK; ++j) truth[q].insert(scored[j].second);
  }

  if (breadth_only) {
    const std::string path = dir + "/graph.db";
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    if (dalq_open(path.c_str(), &db, &err) != DALQ_OK) die(err);
    load_graph(db, vecs, n);
    std::printf("exact search %.3f ms a query\n", median(exact_times));
    breadth_queries(db, vecs, n, qs, queries, truth, dir);
    dalq_close(db);
    std::filesystem::remove_all(dir);
    return 0;
  }

  // dalq: the graph, the small write without an index, then the indexes.
  const std::string path = dir + "/graph.db";
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  if (dalq_open(path.c_str(), &db, &err) != DALQ_OK) die(err);
  auto t = Clock::now();
  load_graph(db, vecs, n);
  load_tags(db, tags);
  std::printf("dalq graph load with tags: %.0f ms\n", ms_since(t));
  const int writes = 30;
  const double write_plain = dalq_write_median(db, vecs, n, writes);
  // The written nodes repeat vectors of the graph: gone before the indexes
  // are built, so that the dalq indexes hold the same vectors as USearch's
  // and a repeated vector never takes a place of the top 10.
  run(db, "MATCH (d:Doc) WHERE d.i >= " + std::to_string(n) + " DELETE d");
  // One index per search breadth: the breadth is an option of the index.
  std::vector<double> build_ms;
  for (const size_t breadth : kBreadths) {
    std::string options = "{indexConfig: {dimensions: 64";
    if (breadth != 64) options += ", `vector.hnsw.ef_search`: " + std::to_string(breadth);
    t = Clock::now();
    run(db, "CREATE VECTOR INDEX v" + std::to_string(breadth) + " FOR (n:Doc) ON (n.e) OPTIONS " + options + "}}");
    build_ms.push_back(ms_since(t));
  }

  // USearch alone, same options, same vectors (ids of the graph's order).
  UsearchRun u = usearch_build(vecs, n, dir + "/usearch.usearch");

  std::printf("\nbuild over the existing vectors:\n");
  for (size_t b = 0; b < std::size(kBreadths); ++b)
    std::printf("  dalq CREATE VECTOR INDEX v%-5zu (read from the graph, build, save)  %8.0f ms\n", kBreadths[b],
                build_ms[b]);
  std::printf("  USearch alone, build                                         %8.0f ms  (dalq v64 %.2fx)\n",
              u.build_ms, build_ms[0] / u.build_ms);
  std::printf("  USearch alone, build and save                                %8.0f ms  (dalq v64 %.2fx)\n",
              u.build_ms + u.save_ms, build_ms[0] / (u.build_ms + u.save_ms));

  std::vector<std::vector<int64_t>> ids;
  std::printf("\ntop-10 query median (recall@10 against exact search):\n");
  std::printf("  exact search                          %8.3f ms\n", median(exact_times));
  std::vector<double> us_median;
  for (const size_t breadth : kUsearchBreadths) {
    us_median.push_back(usearch_query_median(u.index, breadth, qs, queries, &ids));
    std::printf("  USearch alone, ef_search %-5zu        %8.3f ms  recall %.3f\n", breadth, us_median.back(),
                recall(ids, truth));
  }
  const auto usearch_floor = [&](size_t breadth) {
    for (size_t b = 0; b < std::size(kUsearchBreadths); ++b)
      if (kUsearchBreadths[b] == breadth) return us_median[b];
    return 0.0;
  };

  // What any statement with the same parameter costs: the floor of the
  // statement path the procedure runs on.
  const double statement = dalq_query_median(db, qs, queries, "WITH $q AS q RETURN 1", false, &ids);
  std::printf("  dalq WITH $q AS q RETURN 1            %8.3f ms  (no index work)\n", statement);

  for (const bool cached : {false, true}) {
    if (cached) setenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "4", 1);
    else unsetenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES");
    const char* mode = cached ? "cache on " : "cache off";
    for (const size_t breadth : kBreadths) {
      const std::string index = "v" + std::to_string(breadth);
      const std::string call = "CALL db.index.vector.queryNodes('" + index + "', 10, $q) YIELD node, score ";
      // Warm the cache (and the file pages) once.
      dalq_query_median(db, qs, 1, call + "RETURN score", false, &ids);
      // Without the cache every query opens a view of the file, whose setup
      // grows with the index: a fifth of the queries give a steady median.
      const size_t nq = cached ? queries : std::max<size_t>(1, queries / 5);
      // With the cache on, USearch alone at the same breadth searches each
      // vector just before dalq does (the ratios in brackets); with it off
      // the separate median is floor enough.
      u.index.change_expansion_search(breadth);
      Floor node_floor{&u.index, {}}, score_floor{&u.index, {}};
      const double with_node =
          dalq_query_median(db, qs, nq, call + "RETURN node, score", true, &ids, cached ? &node_floor : nullptr);
      std::vector<std::set<int64_t>> part(truth.begin(), truth.begin() + static_cast<std::ptrdiff_t>(nq));
      const double r = recall(ids, part);
      const double score_only =
          dalq_query_median(db, qs, nq, call + "RETURN score", false, &ids, cached ? &score_floor : nullptr);
      const double node_base = cached ? median(node_floor.times) : usearch_floor(breadth);
      const double score_base = cached ? median(score_floor.times) : usearch_floor(breadth);
      const auto beside = [cached](double base) {
        if (!cached) return std::string();
        char buf[48];
        std::snprintf(buf, sizeof buf, ", %.3f ms beside it", base);
        return std::string(buf);
      };
      std::printf("  dalq %s %-6s node and score  %8.3f ms  recall %.3f  (%.2fx USearch%s)\n", mode, index.c_str(),
                  with_node, r, with_node / node_base, beside(node_base).c_str());
      std::printf("  dalq %s %-6s score only      %8.3f ms               (%.2fx USearch%s)\n", mode, index.c_str(),
                  score_only, score_only / score_base, beside(score_base).c_str());
    }
  }
  unsetenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES");

  // Before the small writes, which add vectors to v64 that USearch alone
  // and the exact reference do not hold.
  filtered_queries(db, u.index, vecs, n, qs, queries, tags);

  for (const size_t breadth : kBreadths)
    if (breadth != 64) run(db, "DROP INDEX v" + std::to_string(breadth));
  const double write_indexed = dalq_write_median(db, vecs, 2 * n, writes);
  // With the cache on, a write changes the thread's loaded copy instead of
  // reading the whole file again (a query first puts it in the cache).
  setenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES", "4", 1);
  dalq_query_median(db, qs, 1, "CALL db.index.vector.queryNodes('v64', 10, $q) YIELD score RETURN score", false, &ids);
  const double write_cached = dalq_write_median(db, vecs, 3 * n, writes);
  unsetenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES");
  std::printf("\nsmall committed write, one CREATE of a node with a vector (median of %d):\n", writes);
  std::printf("  without a vector index                %8.3f ms\n", write_plain);
  std::printf("  with an index of %zu vectors, cache off  %8.3f ms  (+%.0f%%)\n", n, write_indexed,
              (write_indexed / write_plain - 1) * 100);
  std::printf("  with an index of %zu vectors, cache on   %8.3f ms  (+%.0f%%)\n", n, write_cached,
              (write_cached / write_plain - 1) * 100);
  dalq_close(db);
  std::filesystem::remove_all(dir);
  return 0;
}
