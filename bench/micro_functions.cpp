// Micro-benchmarks of the hottest SQL functions (comparison, connectives,
// arithmetic, the sort key and cosine similarity) called through SQLite on a
// library connection: one prepared statement stepped over a fixed table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "core/database.h"

namespace {

// Times SQL functions by running each over the same 1,024 rows. Each benchmark hands one SQL
// expression to run_select, which wraps it in a SELECT on the shared fixture's connection and
// steps that in the timed loop. The fixture serves all the benchmarks, so an expression must leave
// its table unchanged. A setup failure aborts the process, while a failed query only marks its own
// benchmark as skipped.
constexpr int kRows = 1024;

struct Fixture {
  std::unique_ptr<dalq::Database> db;

  Fixture() {
    auto opened = dalq::open_database(std::nullopt);
    if (!opened.ok()) std::abort();
    db = std::move(opened).value();
    run("CREATE TEMP TABLE bench_rows(i INTEGER, f REAL, s TEXT, l BLOB, b BLOB)");
    // The recursion stops at x = 1023, giving the 1,024 rows that run_select counts as items. Row
    // 10 holds i = 10, f = 5.0, s = 'name10', l = byte 03 followed by [10, 3, 1.5, 1], and b =
    // X'00'. The fixed 1.5 keeps row 0's list from being all zeros.
    run("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(kRows - 1) +
        ") INSERT INTO temp.bench_rows SELECT x, x * 0.5, 'name' || x, "
        "CAST(X'03' || '[' || x || ', ' || (x % 7) || ', 1.5, ' || (x % 3) || ']' AS BLOB), "
        "CASE x % 2 WHEN 0 THEN X'00' ELSE X'01' END FROM n");
  }

  void run(const std::string& sql) {
    if (sqlite3_exec(db->conn(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
};

// Built on the first call, which run_select makes before its timed loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Steps `SELECT <expr> FROM bench_rows` to the end once per iteration.
void run_select(benchmark::State& state, const std::string& expr) {
  sqlite3* db = fixture().db->conn();
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT " + expr + " FROM temp.bench_rows";
  // Prepared once outside the loop, so SQL compilation is not timed.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  for (auto _ : state) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_type(st, 0));
    // Stepping also ends on an error. SkipWithError does not leave the loop by itself, hence the
    // break, and the statement is still finalized below.
    if (rc != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_EqIntegers(benchmark::State& s) { run_select(s, "dalq_cypher_eq(i, 500)"); }
// Since f is i * 0.5, the operands are equal in row 0 only.
void BM_EqIntegerFloat(benchmark::State& s) { run_select(s, "dalq_cypher_eq(i, f)"); }
void BM_EqText(benchmark::State& s) { run_select(s, "dalq_cypher_eq(s, 'name500')"); }
void BM_EqList(benchmark::State& s) { run_select(s, "dalq_cypher_eq(l, l)"); }
void BM_LtIntegers(benchmark::State& s) { run_select(s, "dalq_cypher_lt(i, 500)"); }
void BM_LtFloat(benchmark::State& s) { run_select(s, "dalq_cypher_lt(f, 250)"); }
void BM_LtText(benchmark::State& s) { run_select(s, "dalq_cypher_lt(s, 'name500')"); }
void BM_LtList(benchmark::State& s) { run_select(s, "dalq_cypher_lt(l, l)"); }
void BM_BoolAnd(benchmark::State& s) { run_select(s, "dalq_cypher_bool_and(b, X'01')"); }
void BM_PlusIntegers(benchmark::State& s) { run_select(s, "dalq_cypher_plus(i, 1)"); }
void BM_PlusFloat(benchmark::State& s) { run_select(s, "dalq_cypher_plus(f, 1)"); }
void BM_PlusText(benchmark::State& s) { run_select(s, "dalq_cypher_plus(s, 'x')"); }
void BM_PlusList(benchmark::State& s) { run_select(s, "dalq_cypher_plus(l, 1)"); }
void BM_DivIntegers(benchmark::State& s) { run_select(s, "dalq_cypher_div(i, 3)"); }
void BM_Round(benchmark::State& s) { run_select(s, "dalq_cypher_round(f, 1)"); }
// Rows 0, 1 and 2 supply an integer, a text and a list, and the pattern repeats.
void BM_SortKeyMixed(benchmark::State& s) { run_select(s, "dalq_cypher_sort_key(CASE i % 3 WHEN 0 THEN i WHEN 1 THEN s ELSE l END)"); }
void BM_CosineConstant(benchmark::State& s) { run_select(s, "dalq_cypher_vector_similarity_cosine(l, '[1, 2, 3, 4]')"); }

BENCHMARK(BM_EqIntegers);
BENCHMARK(BM_EqIntegerFloat);
BENCHMARK(BM_EqText);
BENCHMARK(BM_EqList);
BENCHMARK(BM_LtIntegers);
BENCHMARK(BM_LtFloat);
BENCHMARK(BM_LtText);
BENCHMARK(BM_LtList);
BENCHMARK(BM_BoolAnd);
BENCHMARK(BM_PlusIntegers);
BENCHMARK(BM_PlusFloat);
BENCHMARK(BM_PlusText);
BENCHMARK(BM_PlusList);
BENCHMARK(BM_DivIntegers);
BENCHMARK(BM_Round);
BENCHMARK(BM_SortKeyMixed);
BENCHMARK(BM_CosineConstant);

}  // namespace
