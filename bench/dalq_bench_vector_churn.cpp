// A churn of small write transactions on a vector index, beside two
// baselines in the same process: USearch called directly on the same
// vectors with the same options and the same writes (each a remove and an
// add, nothing saved: the floor), and exact search (the recall reference).
//
// Data: random directions scaled by lengths from 0.5 to 1.5 (default 3,000
// vectors of 256 dimensions), which under `l2` hold vectors that no build
// places (no search for them finds them: a sixth of them); each
// transaction sets the vectors of a few random nodes to new ones.
//
// Reports: per transaction the median and mean time, the rebuilds the
// writes made (counted from DALQ_VECTOR_TRACE's "rebuild index=" lines) and
// the entries the writes' self-checks left unfound (its "drain-check"
// lines); recall@10 against exact search over 200 random queries, and
// self-recall@1 (the share of a sample of 500 stored vectors that a query
// for the vector finds first), after the build, after the churn and after
// a fresh build of the churned contents, each beside USearch alone.
//
// usage: dalq_bench_vector_churn [vectors] [dimensions] [transactions]
//        [writes per transaction] [metric: l2, cosine or dot]
//        [scratch directory]
#include <unistd.h>
#include <usearch/index_dense.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "dalq.h"

namespace {

using dalq_bench::Clock;
using dalq_bench::die;
using dalq_bench::median;
using dalq_bench::ms_since;
namespace us = unum::usearch;

constexpr size_t kK = 10;
constexpr size_t kQueries = 200;
constexpr size_t kSelfSample = 500;

struct Vectors {
  size_t dims = 0;
  std::mt19937 rng;
  std::normal_distribution<double> normal{0.0, 1.0};
  std::uniform_real_distribution<double> length{0.5, 1.5};

  Vectors(size_t d, unsigned seed) : dims(d), rng(seed) {}

  std::vector<float> next() {
    std::vector<double> v(dims);
    double norm = 0;
    for (double& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    const double scale = length(rng) / std::sqrt(norm);
    std::vector<float> out(dims);
    for (size_t j = 0; j < dims; ++j) out[j] = static_cast<float>(v[j] * scale);
    return out;
  }
};

// The distance the metric ranks by, in double precision (smaller first).
double distance(const std::string& metric, const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0, l2 = 0;
  for (size_t j = 0; j < a.size(); ++j) {
    const double x = a[j], y = b[j];
    dot += x * y;
    aa += x * x;
    bb += y * y;
    l2 += (x - y) * (x - y);
  }
  if (metric == "l2") return l2;
  if (metric == "dot") return -dot;
  return 1 - dot / std::sqrt(aa * bb);
}

std::vector<int64_t> exact_nearest(const std::string& metric, const std::vector<std::vector<float>>& vecs,
                                   const std::vector<float>& q) {
  std::vector<std::pair<double, int64_t>> all(vecs.size());
  for (size_t i = 0; i < vecs.size(); ++i) all[i] = {distance(metric, q, vecs[i]), static_cast<int64_t>(i)};
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kK), all.end());
  std::vector<int64_t> out;
  for (size_t i = 0; i < kK; ++i) out.push_back(all[i].second);
  return out;
}

double overlap(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  size_t hits = 0;
  for (int64_t id : got)
    if (std::find(want.begin(), want.end(), id) != want.end()) ++hits;
  return static_cast<double>(hits) / static_cast<double>(want.size());
}

std::string json_vector(const std::vector<float>& v) {
  std::string s = "[";
  char buf[32];
  for (size_t j = 0; j < v.size(); ++j) {
    std::snprintf(buf, sizeof buf, "%s%.9g", j ? "," : "", static_cast<double>(v[j]));
    s += buf;
  }
  return s + "]";
}

DalqQueryParams* params(const std::vector<std::pair<std::string, std::string>>& json) {
  DalqQueryParams* p = dalq_query_params_new();
  char* err = nullptr;
  for (const auto& [name, value] : json)
    if (dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                   reinterpret_cast<const uint8_t*>(value.data()), value.size(), &err) != DALQ_OK)
      die(err ? err : "param");
  return p;
}

void run(DalqDatabase* db, const std::string& cypher, DalqQueryParams* p = nullptr) {
  char* err = nullptr;
  DalqExecOptions o{};
  o.params = p;
  if (dalq_run_with_options(db, cypher.c_str(), &o, &err) != DALQ_OK) die(cypher + ": " + (err ? err : ""));
}

// The ids (node.i) of the k nearest nodes the index yields for the query.
std::vector<int64_t> dalq_nearest(DalqDatabase* db, const std::vector<float>& q, size_t k) {
  DalqQueryParams* p = params({{"q", json_vector(q)}});
  DalqExecOptions o{};
  o.params = p;
  char* err = nullptr;
  DalqResultTable* table = nullptr;
  const std::string cypher =
      "CALL db.index.vector.queryNodes('v', " + std::to_string(k) + ", $q) YIELD node WITH node RETURN node.i";
  if (dalq_exec_one_with_options(db, cypher.c_str(), &o, &table, &err) != DALQ_OK) die(err ? err : "query");
  DalqRowCursor* cur = nullptr;
  if (dalq_table_rows_open(table, &cur, &err) != DALQ_OK) die(err ? err : "rows");
  std::vector<int64_t> out;
  DalqCell cell{};
  size_t got = 0;
  while (dalq_rows_next(cur, &cell, 1, &got, &err) == 1 && got == 1)
    if (cell.type == DALQ_CELL_INT) out.push_back(cell.int_value);
  dalq_rows_close(cur);
  dalq_table_close(table);
  dalq_query_params_free(p);
  return out;
}

std::vector<int64_t> usearch_nearest(const us::index_dense_t& index, const std::vector<float>& q, size_t k) {
  auto r = index.search(q.data(), k);
  if (r.error) die(r.error.release());
  std::vector<int64_t> out;
  for (size_t i = 0; i < r.count; ++i) out.push_back(static_cast<int64_t>(r[i].member.key));
  return out;
}

// Recall@10 over the queries, and self-recall@1 over the sample, of a
// nearest-neighbour function.
template <typename Nearest>
std::pair<double, double> recalls(const std::string& metric, const std::vector<std::vector<float>>& vecs,
                                  const std::vector<std::vector<float>>& queries, const std::vector<size_t>& sample,
                                  Nearest nearest) {
  double recall = 0;
  for (const auto& q : queries) recall += overlap(nearest(q, kK), exact_nearest(metric, vecs, q));
  size_t self = 0;
  for (size_t i : sample) {
    const auto got = nearest(vecs[i], 1);
    if (!got.empty() && got[0] == static_cast<int64_t>(i)) ++self;
  }
  return {recall / static_cast<double>(queries.size()), static_cast<double>(self) / static_cast<double>(sample.size())};
}

us::index_dense_t usearch_build(const std::string& metric, const std::vector<std::vector<float>>& vecs) {
  const auto kind = metric == "l2" ? us::metric_kind_t::l2sq_k
                    : metric == "dot" ? us::metric_kind_t::ip_k
                                      : us::metric_kind_t::cos_k;
  us::metric_punned_t m(vecs[0].size(), kind, us::scalar_kind_t::f32_k);
  us::index_dense_config_t config(0, 0, 64);
  config.multi = false;
  auto made = us::index_dense_t::make(m, config, us::default_free_value<us::index_dense_t::vector_key_t>(),
                                      us::index_limits_t(us::unreserved_t{}));
  if (made.error) die(made.error.release());
  us::index_dense_t index = std::move(made.index);
  if (!index.try_reserve(us::index_limits_t(vecs.size()))) die("reserve");
  for (size_t i = 0; i < vecs.size(); ++i) {
    auto added = index.add(i, vecs[i].data());
    if (added.error) die(added.error.release());
  }
  return index;
}

// Runs the body with DALQ_VECTOR_TRACE set and stderr sent to a file; the
// lines written.
template <typename Body>
std::string traced(const std::string& file, Body body) {
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) die("cannot open " + file);
  dup2(fileno(f), 2);
  setenv("DALQ_VECTOR_TRACE", "", 1);
  body();
  unsetenv("DALQ_VECTOR_TRACE");
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The sum of a field's values ("unfound=") over the lines that begin with
// the prefix.
size_t field_sum(const std::string& text, const std::string& prefix, const std::string& field) {
  size_t sum = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + prefix.size())) {
    const size_t end = text.find('\n', at);
    const size_t f = text.find(field, at);
    if (f != std::string::npos && f < end) sum += std::strtoull(text.c_str() + f + field.size(), nullptr, 10);
  }
  return sum;
}

void print_recalls(const char* when, std::pair<double, double> dalq, std::pair<double, double> floor) {
  std::printf("%-22s recall@10 %.3f (USearch alone %.3f), self-recall@1 %.3f (USearch alone %.3f)\n", when, dalq.first,
              floor.first, dalq.second, floor.second);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
  const size_t dims = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const size_t transactions = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 60;
  const size_t writes = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 5;
  const std::string metric = argc > 5 ? argv[5] : "l2";
  const std::string dir = argc > 6 ? argv[6] : "/tmp/dalq_bench_vector_churn";
  if (n < kK || dims == 0) die("at least 10 vectors of 1 dimension");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("%zu random vectors of %zu dimensions, lengths 0.5 to 1.5, %s; %zu transactions of %zu writes\n", n,
              dims, metric.c_str(), transactions, writes);

  Vectors gen(dims, 7);
  std::vector<std::vector<float>> vecs(n);
  for (auto& v : vecs) v = gen.next();
  Vectors query_gen(dims, 13);
  std::vector<std::vector<float>> queries(kQueries);
  for (auto& q : queries) q = query_gen.next();
  std::vector<size_t> sample;
  for (size_t i = 0; i < n; i += std::max<size_t>(1, n / kSelfSample)) sample.push_back(i);
  // The writes, the same for both: (node, new vector) per write.
  std::mt19937 pick(11);
  std::vector<std::pair<size_t, std::vector<float>>> changes;
  for (size_t w = 0; w < transactions * writes; ++w) {
    const size_t i = pick() % n;
    changes.emplace_back(i, gen.next());
  }

  DalqDatabase* db = nullptr;
  char* err = nullptr;
  if (dalq_open((dir + "/churn.db").c_str(), &db, &err) != DALQ_OK) die(err ? err : "open");
  for (size_t at = 0; at < n; at += 1000) {
    std::string rows = "[";
    for (size_t i = at; i < std::min(n, at + 1000); ++i)
      rows += (i > at ? "," : "") + std::string("{\"i\":") + std::to_string(i) + ",\"e\":" + json_vector(vecs[i]) + "}";
    DalqQueryParams* p = params({{"rows", rows + "]"}});
    run(db, "UNWIND $rows AS r CREATE (:P {i: r.i, e: r.e})", p);
    dalq_query_params_free(p);
  }
  const std::string create = "CREATE VECTOR INDEX v FOR (n:P) ON (n.e) OPTIONS {indexConfig: {dimensions: " +
                             std::to_string(dims) + ", similarity_function: '" + metric + "'}}";
  auto t = Clock::now();
  run(db, create);
  const double dalq_build_ms = ms_since(t);
  t = Clock::now();
  us::index_dense_t floor = usearch_build(metric, vecs);
  std::printf("build: %.0f ms (USearch alone %.0f ms)\n", dalq_build_ms, ms_since(t));

  const auto by_dalq = [&](const std::vector<float>& q, size_t k) { return dalq_nearest(db, q, k); };
  const auto by_floor = [&](const std::vector<float>& q, size_t k) { return usearch_nearest(floor, q, k); };
  print_recalls("after the build:", recalls(metric, vecs, queries, sample, by_dalq),
                recalls(metric, vecs, queries, sample, by_floor));

  std::vector<double> times, floor_times;
  const std::string trace = traced(dir + "/trace", [&] {
    for (size_t tx_no = 0; tx_no < transactions; ++tx_no) {
      const auto start = Clock::now();
      DalqTransaction* tx = nullptr;
      if (dalq_tx_begin(db, &tx, &err) != DALQ_OK) die(err ? err : "begin");
      for (size_t w = 0; w < writes; ++w) {
        const auto& [i, v] = changes[tx_no * writes + w];
        DalqQueryParams* p = params({{"i", std::to_string(i)}, {"e", json_vector(v)}});
        DalqExecOptions o{};
        o.params = p;
        if (dalq_tx_run_with_options(tx, "MATCH (n:P {i: $i}) SET n.e = $e", &o, &err) != DALQ_OK)
          die(err ? err : "write");
        dalq_query_params_free(p);
      }
      if (dalq_tx_commit(tx, &err) != DALQ_OK) die(err ? err : "commit");
      times.push_back(ms_since(start));
    }
  });
  for (size_t tx_no = 0; tx_no < transactions; ++tx_no) {
    const auto start = Clock::now();
    for (size_t w = 0; w < writes; ++w) {
      const auto& [i, v] = changes[tx_no * writes + w];
      auto removed = floor.remove(i);
      if (removed.error) die(removed.error.release());
      auto added = floor.add(i, v.data());
      if (added.error) die(added.error.release());
    }
    floor_times.push_back(ms_since(start));
  }
  for (const auto& [i, v] : changes) vecs[i] = v;

  double total = 0, floor_total = 0;
  for (double ms : times) total += ms;
  for (double ms : floor_times) floor_total += ms;
  const double count = static_cast<double>(transactions);
  std::printf("churn: %zu rebuilds in %zu transactions; %zu entries left unfound by the writes' checks\n",
              occurrences(trace, "[vector-trace] rebuild index="), transactions,
              field_sum(trace, "[vector-trace] drain-check ", " unfound="));
  std::printf("per transaction: median %.1f ms, mean %.1f ms (USearch alone, nothing saved: median %.3f ms, "
              "mean %.3f ms)\n",
              median(times), total / count, median(floor_times), floor_total / count);
  print_recalls("after the churn:", recalls(metric, vecs, queries, sample, by_dalq),
                recalls(metric, vecs, queries, sample, by_floor));
  run(db, "DROP INDEX v");
  run(db, create);
  floor = usearch_build(metric, vecs);
  print_recalls("after a fresh build:", recalls(metric, vecs, queries, sample, by_dalq),
                recalls(metric, vecs, queries, sample, by_floor));
  dalq_close(db);
  std::filesystem::remove_all(dir);
  return 0;
}
