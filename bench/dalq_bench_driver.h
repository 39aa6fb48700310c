// What the statement-shape drivers (dalq_bench_hubs, dalq_bench_commits)
// share: the C interface's handles and parameters as the drivers use them,
// database files and their copies, and the table of workloads, each timed on
// the engine and beside its twin text and/or hand-written SQL, with the
// answers compared and the goal's ratio.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dalq.h"
#include "dalq_bench_outcome.h"
#include "dalq_bench_runner.h"

namespace dalq_bench {

// ---- the C interface ----

inline const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Takes the error text out of an out_err slot (freeing it), or `fallback`.
std::string take(char*& err, const char* fallback);

DalqCell text_cell(const std::string& s);
DalqCell int_cell(int64_t v);
DalqCell bool_cell(bool v);

// Sets `$name` to row maps of the columns (`cells` row by row); a null cell
// leaves its key out of the row.
Outcome set_row_maps(DalqQueryParams* p, const char* name, const std::vector<std::string>& columns,
                     const std::vector<DalqCell>& cells, size_t rows);
Outcome set_text_param(DalqQueryParams* p, const char* name, const std::string& value);

struct Params {
  DalqQueryParams* p = dalq_query_params_new();
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  ~Params() { dalq_query_params_free(p); }
};

struct Db {
  DalqDatabase* db = nullptr;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { close(); }
  void close() {
    if (db) dalq_close(db);
    db = nullptr;
  }
  Outcome open(const std::string& path);
};

// Runs one text with a parameter object (may be null), collecting its rows.
Outcome run_text(DalqDatabase* db, const std::string& text, DalqQueryParams* p = nullptr);

// ---- files ----

// Removes a database file and its companions.
void remove_db(const std::string& path);
// Copies a closed database file (and its log, if one was left) to `to`.
Outcome copy_db(const std::string& from, const std::string& to);

// ---- the table of workloads ----

// The side a goal is measured against.
enum class Ref { Twin, Sql, SqlLayout };

struct Goal {
  Ref ref;
  double factor;
};

struct Workload {
  std::string shape;
  std::string name;
  std::string cypher;
  std::string twin;  // the twin's text, when it has one
  std::optional<Goal> goal;
  Side dalq, twin_side, sql, sql_layout;
  bool skipped = false;
};

inline Workload shape_workload(const char* shape, std::string name, std::string cypher, std::string twin,
                               std::optional<Goal> goal) {
  return Workload{shape, std::move(name), std::move(cypher), std::move(twin), goal, {}, {}, {}, {}, false};
}

// "ok" when every side that ran gave the same rows (in any order, floats to
// nine digits), "-" when fewer than two ran, else which sides differ.
std::string check_text(const Workload& w);
// The engine's median over the goal's reference.
std::optional<double> ratio(const Workload& w);

// Prints the table of the workloads that ran (notes for the failed sides
// after it).
void print_workloads(const std::vector<Workload>& ws);
// The workloads as the JSON summary lists them.
nlohmann::json workloads_json(const std::vector<Workload>& ws);

// Whether a workload named `name` runs under --only `only` (all when empty).
bool wanted(const std::vector<std::string>& only, const std::string& name);

}  // namespace dalq_bench
