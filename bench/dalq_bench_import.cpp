// The shell's CSV import beside the same rows sent straight through the
// library's fastest bulk path (bound cells read by UNWIND BIND(...)): nodes
// by CREATE, then relationships found by key,
//   UNWIND BIND('t') AS r MATCH (a:N {id: r.s}), (b:N {id: r.d}) CREATE (a)-[:T]->(b)
// Each run starts from an empty database file; the bulk path's rows are in
// memory already (its time is the bind, the statement and the commit), the
// import's time includes reading and parsing the file. Both run on this
// thread, so beside the wall time the process's processor time is shown,
// which a busy machine disturbs less.
//
// usage: dalq_bench_import [--nodes N] [--rels N] [--runs N] [--dir DIR]
#include "importer.h"

#include <dalq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dalq_bench_import: %s\n", what.c_str());
  std::exit(1);
}

void check(int rc, char* err, const char* what) {
  if (rc == DALQ_OK) return;
  die(std::string(what) + ": " + (err ? err : "?"));
}

double cpu_seconds() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and processor seconds of one timed piece of work.
struct Took {
  double wall = 0;
  double cpu = 0;
};

class Timer {
 public:
  Timer() : wall_(Clock::now()), cpu_(cpu_seconds()) {}
  Took took() const { return {std::chrono::duration<double>(Clock::now() - wall_).count(), cpu_seconds() - cpu_}; }

 private:
  Clock::time_point wall_;
  double cpu_;
};

double median(std::vector<Took> v, double Took::*field) {
  std::sort(v.begin(), v.end(), [&](const Took& a, const Took& b) { return a.*field < b.*field; });
  return v[v.size() / 2].*field;
}

DalqDatabase* fresh_db(const fs::path& path) {
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  check(dalq_open(path.c_str(), &db, &err), err, "open");
  return db;
}

// Binds cells and runs the statement over them in one transaction: all
// rows at once, or (batch > 0) that many rows per statement.
Took bulk(DalqDatabase* db, const std::vector<std::string>& columns, const std::vector<DalqCell>& cells,
          size_t rows, const char* statement, size_t batch = 0) {
  std::vector<DalqStrView> names;
  for (const std::string& c : columns) names.push_back({reinterpret_cast<const uint8_t*>(c.data()), c.size()});
  char* err = nullptr;
  const Timer timer;
  DalqTransaction* tx = nullptr;
  check(dalq_tx_begin(db, &tx, &err), err, "begin");
  const size_t step = batch ? batch : rows;
  for (size_t first = 0; first < rows; first += step) {
    const size_t n = std::min(step, rows - first);
    check(dalq_tx_bind_cells(tx, "t", names.data(), names.size(), cells.data() + first * columns.size(), n, &err),
          err, "bind");
    check(dalq_tx_run(tx, statement, &err), err, "bulk statement");
  }
  check(dalq_tx_commit(tx, &err), err, "commit");
  return timer.took();
}

Took import(DalqDatabase* db, const dalq_shell::ImportFile& file) {
  dalq_shell::ImportSettings settings;
  settings.summary = nullptr;
  std::string err;
  const Timer timer;
  if (!dalq_shell::import_files(db, {file}, settings, &err)) die("import: " + err);
  return timer.took();
}

}  // namespace

int main(int argc, char** argv) {
  size_t n_nodes = 100000;
  size_t n_rels = 1000000;
  int runs = 3;
  fs::path dir = fs::temp_directory_path() / "dalq_bench_import";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--nodes") {
      n_nodes = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--rels") {
      n_rels = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else {
      die("unknown option " + a);
    }
  }
  fs::create_directories(dir);

  // The rows, as cells for the bulk path and as CSV files for the import.
  std::mt19937_64 rng(42);
  std::vector<DalqCell> node_cells(n_nodes);
  std::vector<DalqCell> rel_cells(2 * n_rels);
  {
    std::FILE* f = std::fopen((dir / "nodes.csv").c_str(), "w");
    std::fputs("id\n", f);
    for (size_t i = 0; i < n_nodes; ++i) {
      node_cells[i] = DalqCell{DALQ_CELL_INT, static_cast<int64_t>(i), 0, nullptr, 0};
      std::fprintf(f, "%zu\n", i);
    }
    std::fclose(f);
    f = std::fopen((dir / "rels.csv").c_str(), "w");
    std::fputs(":START(N),:END(N)\n", f);
    for (size_t i = 0; i < n_rels; ++i) {
      const auto s = static_cast<int64_t>(rng() % n_nodes);
      const auto d = static_cast<int64_t>(rng() % n_nodes);
      rel_cells[2 * i] = DalqCell{DALQ_CELL_INT, s, 0, nullptr, 0};
      rel_cells[2 * i + 1] = DalqCell{DALQ_CELL_INT, d, 0, nullptr, 0};
      std::fprintf(f, "%lld,%lld\n", static_cast<long long>(s), static_cast<long long>(d));
    }
    std::fclose(f);
  }
  const dalq_shell::ImportFile nodes_file{"N", (dir / "nodes.csv").string(), false};
  const dalq_shell::ImportFile rels_file{"T", (dir / "rels.csv").string(), true};
  const char* node_stmt = "UNWIND BIND('t') AS r CREATE (:N {id: r.id})";
  const char* rel_stmt = "UNWIND BIND('t') AS r MATCH (a:N {id: r.s}), (b:N {id: r.d}) CREATE (a)-[:T]->(b)";

  // The import binds 100,000 rows per statement; the bulk path is timed
  // with all rows in one statement and with the import's batches.
  constexpr size_t kImportBatch = 100000;
  std::vector<Took> bulk_nodes, bulk_rels, batched_nodes, batched_rels, import_nodes, import_rels;
  for (int run = 0; run < runs; ++run) {
    // Each way goes first in turn, so that none always meets a cold cache.
    for (int k = 0; k < 3; ++k) {
      const int way = (k + run) % 3;
      DalqDatabase* db = fresh_db(dir / "bench.dalq");
      if (way == 0) {
        bulk_nodes.push_back(bulk(db, {"id"}, node_cells, n_nodes, node_stmt));
        bulk_rels.push_back(bulk(db, {"s", "d"}, rel_cells, n_rels, rel_stmt));
      } else if (way == 1) {
        batched_nodes.push_back(bulk(db, {"id"}, node_cells, n_nodes, node_stmt, kImportBatch));
        batched_rels.push_back(bulk(db, {"s", "d"}, rel_cells, n_rels, rel_stmt, kImportBatch));
      } else {
        import_nodes.push_back(import(db, nodes_file));
        import_rels.push_back(import(db, rels_file));
      }
      dalq_close(db);
    }
    std::printf("run %d: nodes %.3f / %.3f / %.3f s, relationships %.3f / %.3f / %.3f s "
                "(bulk in one statement / bulk in batches / import; wall time)\n",
                run + 1, bulk_nodes.back().wall, batched_nodes.back().wall, import_nodes.back().wall,
                bulk_rels.back().wall, batched_rels.back().wall, import_rels.back().wall);
    std::fflush(stdout);
  }
  std::printf("\nmedians of %d runs, seconds (bulk 1: all rows in one statement; bulk b: in the import's batches)\n",
              runs);
  std::printf("%-30s %-5s %9s %9s %9s %8s %8s\n", "workload", "time", "bulk 1", "bulk b", "import", "/bulk 1",
              "/bulk b");
  const auto row = [](const char* name, const std::vector<Took>& one, const std::vector<Took>& batched,
                      const std::vector<Took>& imp) {
    for (const auto& [what, field] : {std::pair{"wall", &Took::wall}, std::pair{"cpu", &Took::cpu}}) {
      std::printf("%-30s %-5s %9.3f %9.3f %9.3f %7.2fx %7.2fx\n", name, what, median(one, field),
                  median(batched, field), median(imp, field), median(imp, field) / median(one, field),
                  median(imp, field) / median(batched, field));
    }
  };
  char label[80];
  std::snprintf(label, sizeof label, "%zu nodes, CREATE", n_nodes);
  row(label, bulk_nodes, batched_nodes, import_nodes);
  std::snprintf(label, sizeof label, "%zu relationships by key", n_rels);
  row(label, bulk_rels, batched_rels, import_rels);
  fs::remove_all(dir);
  return 0;
}
