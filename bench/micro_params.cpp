// Bulk input paths: 100,000 rows of three properties bound as host cells or
// carried by a row-map parameter, read through the bind-rows table, and
// materialised into a temporary table. Throughput is reported in rows per
// second (items_per_second).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "core/bind_sources.h"
#include "core/bound_input.h"
#include "core/database.h"
#include "core/query_params.h"
#include "ql/analyzer/analyzed_tree.h"

namespace {

// Measures how fast the same three-column rows get into SQLite from two host representations, a
// flat array of cells and a batch of rows. The builders run before the timed loops, so creating
// the input is not counted. Two benchmarks bind the input and scan it back, one writes it to a
// table, and the last converts a batch to a literal without a database. Failures abort the
// process.
constexpr int64_t kRows = 100000;

std::unique_ptr<dalq::Database> open_db() {
  auto opened = dalq::open_database(std::nullopt);
  if (!opened.ok()) std::abort();
  return std::move(opened).value();
}

// Cells lie row by row in one flat array, in the order of the columns, so row i fills cells 3i to
// 3i + 2. Row 2 is cells 6, 7 and 8: 2, "name2" and 1.0. The kind tells which member of a cell
// counts; the others stay zero or empty.
std::shared_ptr<dalq::BindSource> cell_rows() {
  auto s = std::make_shared<dalq::BindSource>();
  s->columns = {"id", "name", "score"};
  s->cells.reserve(3 * kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    s->cells.push_back({dalq::BoundCell::Kind::Int, i, 0.0, {}});
    s->cells.push_back({dalq::BoundCell::Kind::Text, 0, 0.0, "name" + std::to_string(i)});
    s->cells.push_back({dalq::BoundCell::Kind::Float, 0, i * 0.5, {}});
  }
  return s;
}

dalq::RowBatchRef batch_rows() {
  auto b = std::make_shared<dalq::RowBatch>();
  b->columns = {"id", "name", "score"};
  b->rows.reserve(kRows);
  for (int64_t i = 0; i < kRows; ++i)
    b->rows.push_back({dalq::QueryParamValue(i), dalq::QueryParamValue("name" + std::to_string(i)),
                       dalq::QueryParamValue(i * 0.5)});
  return b;
}

// Every row of the table stepped once, every column read.
void scan(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  // The sum takes the id and the byte length of the name, so row 2 adds 2 + 5 = 7. Passing it to
  // DoNotOptimize keeps these reads from being discarded.
  int64_t sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0) + sqlite3_column_bytes(st, 1);
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(sum);
}

void BM_BindCellsAndScan(benchmark::State& state) {
  auto db = open_db();
  auto rows = cell_rows();
  for (auto _ : state) {
    // The name is bound again in each iteration. By then scan has finalized its statement, so no
    // reader from the previous iteration is still open.
    if (!dalq::bind_cells_vtab_owned(*db, "bench_cells", rows).ok()) std::abort();
    scan(db->conn(), "SELECT id, name, score FROM temp.bench_cells");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BindCellsAndScan)->Unit(benchmark::kMillisecond);

void BM_RowMapParamSourceScan(benchmark::State& state) {
  auto db = open_db();
  auto src = std::make_shared<dalq::BindSource>();
  src->kind = dalq::BindSource::Kind::RowBatch;
  src->columns = {"id", "name", "score"};
  src->batch = batch_rows();
  src->column_map = {0, 1, 2};
  // Declared outside the loop so that its state carries over between iterations on this one
  // connection, while temps and keep start empty each time and live until the scan is done.
  bool registered = false;
  for (auto _ : state) {
    std::vector<std::string> temps;
    std::vector<std::shared_ptr<const dalq::BindSource>> keep;
    if (!dalq::bind_rows_source_step(db->conn(), registered, temps, keep, "bench_batch", src).ok()) std::abort();
    scan(db->conn(), "SELECT id, name, score FROM bench_batch");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowMapParamSourceScan)->Unit(benchmark::kMillisecond);

void BM_MaterializeRowMapParam(benchmark::State& state) {
  auto db = open_db();
  dalq::BindSource src;
  src.kind = dalq::BindSource::Kind::RowBatch;
  src.columns = {"id", "name", "score"};
  src.batch = batch_rows();
  src.column_map = {0, 1, 2};
  for (auto _ : state) {
    std::vector<std::string> temps;
    // Without an explicit transaction SQLite would commit after each separate write statement.
    // BEGIN and COMMIT are inside the timed loop, so their cost is part of the result.
    if (sqlite3_exec(db->conn(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    if (!dalq::bind_rows_materialized_source_step(db->conn(), temps, "bench_mat", src).ok()) std::abort();
    if (sqlite3_exec(db->conn(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_MaterializeRowMapParam)->Unit(benchmark::kMillisecond);

// Building the parameter value itself: the literal form a statement binds.
void BM_RowBatchLiteral(benchmark::State& state) {
  dalq::QueryParamValue v(batch_rows());
  for (auto _ : state) {
    auto lit = dalq::query_param_to_literal_expr(v);
    if (!lit.ok()) std::abort();
    benchmark::DoNotOptimize(lit);
  }
  // One conversion covers the whole batch but counts as 100,000 items, so 50 ms per iteration
  // would read as 2,000,000 rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowBatchLiteral)->Unit(benchmark::kMillisecond);

}  // namespace
