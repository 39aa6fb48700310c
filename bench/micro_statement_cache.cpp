// Preparing a repeated Cypher text: a cache hit skips lexing, parsing and
// analysis, so it costs compilation only. The miss case clears the cache
// before every preparation.
#include <benchmark/benchmark.h>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/compile/statement_cache.h"
#include "core/database.h"

namespace {

constexpr const char* kText =
    "RETURN 1 + 2 * 3 AS a, 'some text' AS b, [1, 2, 3, 4] AS c, {k: 'v', n: 42} AS d, "
    "toUpper('abc') AS e, 5 > 3 AND 2 < 4 AS f";

void BM_PrepareCacheHit(benchmark::State& state) {
  auto db = dalq::open_database(std::nullopt);
  dalq::QueryParams params;
  (void)dalq::prepare_statement(*db.value(), kText, params);
  for (auto _ : state) {
    auto r = dalq::prepare_statement(*db.value(), kText, params);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrepareCacheHit);

void BM_PrepareCacheMiss(benchmark::State& state) {
  auto db = dalq::open_database(std::nullopt);
  dalq::QueryParams params;
  for (auto _ : state) {
    *db.value()->statement_cache = dalq::StatementCache{};
    auto r = dalq::prepare_statement(*db.value(), kText, params);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrepareCacheMiss);

}  // namespace
