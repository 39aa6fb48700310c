// Whole-workload benchmark driver: loads a deterministic social graph into
// dalq through bound cells, a row-map parameter, bound Arrow columns, an
// Arrow IPC file and cells of text (as read from CSV), times reads and small
// writes with warm-up and repetitions, runs the same work as hand-written SQL
// on a plain relational layout in the same process (each statement prepared
// once and run with bound arguments), and prints one table
// (dalq's median as a ratio to the SQL baseline's) plus a JSON summary.
//
//   dalq_bench [--n 1000|10000|100000|1000000] [--reps R] [--warmup W]
//              [--json FILE] [--dir DIR] [--keep] [--timeout S] [--mem-mb M]
//              [--only TEXT]... [--name-index]
//
// --name-index gives dalq's graph an index on :Person(name) once the loads
// are done (CREATE INDEX, not timed), the index a host would make for lookups
// by name, as the baseline's value index serves its lookups.
//
// --only (may be given several times) times only the workloads whose name
// holds one of the texts; the loads always run.
//
// A workload the engine cannot run shows "n/a" and its error text.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dalq.h"
#include "dalq_bench_engine.h"
#include "dalq_bench_graph.h"
#include "dalq_bench_runner.h"
#include "dalq_bench_sql.h"

namespace dalq_bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint32_t n = 100000;
  int reps = 5;
  int warmup = 1;
  int timeout_s = 300;  // per engine workload
  long mem_mb = 8192;   // address-space limit of an engine workload
  std::string json_path = "dalq_bench_summary.json";
  std::string dir;
  bool keep = false;
  bool name_index = false;
  std::vector<std::string> only;
};

struct Row {
  std::string name;
  std::string cypher;
  Side dalq;
  Side sql;
  uint64_t rows_per_run = 0;  // rows loaded per run, for the loads' throughput
  bool compare = false;       // whether both sides' answers must agree
};

constexpr const char* kSkipped = "skipped (--only)";

// Set by announce(): the workload announced is not one --only asks for.
bool skipping = false;

void announce(const std::string& name, const std::vector<std::string>& only = {}) {
  skipping = !only.empty() &&
             std::none_of(only.begin(), only.end(), [&](const std::string& o) { return name.find(o) != std::string::npos; });
  if (!skipping) std::printf("  %s\n", name.c_str());
}

Side measure(const RunFn& fn, int warmup, int reps) {
  if (skipping) return Side{std::nullopt, kSkipped, {}};
  return dalq_bench::measure(fn, warmup, reps);
}

// Runs one engine workload in a child process on its own connection to the
// file, so that a crash, a run-away allocation or a hang of the engine marks
// the workload "n/a" instead of ending the driver.
using DalqFn = std::function<Outcome(DalqDatabase*)>;

Side measure_dalq(const std::string& path, const Options& opt, int warmup, int reps, const DalqFn& fn) {
  if (skipping) return Side{std::nullopt, kSkipped, {}};
  return run_in_child(ChildLimits{opt.timeout_s, opt.mem_mb}, [&]() -> Side {
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    if (dalq_open(path.c_str(), &db, &err) != DALQ_OK) {
      Side failed{std::nullopt, err ? err : "dalq_open failed", {}};
      dalq_string_free(err);
      return failed;
    }
    Side s = dalq_bench::measure([&] { return fn(db); }, warmup, reps);
    dalq_close(db);
    return s;
  });
}

std::string check_text(const Row& r) {
  if (!r.compare || !r.dalq.timing || !r.sql.timing) return "-";
  std::vector<std::string> a = r.dalq.last.rows, b = r.sql.last.rows;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b ? "ok" : "DIFF";
}

std::optional<double> ratio(const Row& r) {
  if (!r.dalq.timing || !r.sql.timing || r.sql.timing->median_ms <= 0) return std::nullopt;
  return r.dalq.timing->median_ms / r.sql.timing->median_ms;
}

std::string fmt_ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.3f" : v < 1000 ? "%.1f" : "%.0f", v);
  return buf;
}

std::string fmt_rate(uint64_t rows, const std::optional<Timing>& t) {
  if (rows == 0 || !t || t->median_ms <= 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(rows) / (t->median_ms / 1000.0));
  return buf;
}

// The first line of an error text, shortened for the table's notes.
std::string short_error(const std::string& e) {
  std::string line = e.substr(0, e.find('\n'));
  if (line.size() > 160) line = line.substr(0, 157) + "...";
  return line;
}

void print_table(const std::vector<Row>& rows, const Options& opt) {
  std::printf("\ndalq_bench: N = %u Person nodes, %u KNOWS edges; %d warm-up, %d repetitions; times in ms%s\n\n",
              opt.n, opt.n * kKnowsPerPerson, opt.warmup, opt.reps,
              opt.name_index ? "; dalq's graph has an index on :Person(name)" : "");
  std::printf("%-37s %10s %10s %10s  %10s %10s %10s  %8s  %12s %12s  %s\n", "workload", "dalq min", "median", "max",
              "sql min", "median", "max", "ratio", "dalq rows/s", "sql rows/s", "check");
  std::vector<std::string> notes;
  for (const Row& r : rows) {
    if (r.dalq.error == kSkipped) continue;
    std::string d[3], s[3];
    if (r.dalq.timing) {
      d[0] = fmt_ms(r.dalq.timing->min_ms);
      d[1] = fmt_ms(r.dalq.timing->median_ms);
      d[2] = fmt_ms(r.dalq.timing->max_ms);
    } else {
      notes.push_back(r.name + ": " + short_error(r.dalq.error));
      d[0] = "n/a [" + std::to_string(notes.size()) + "]";
    }
    if (r.sql.timing) {
      s[0] = fmt_ms(r.sql.timing->min_ms);
      s[1] = fmt_ms(r.sql.timing->median_ms);
      s[2] = fmt_ms(r.sql.timing->max_ms);
    } else {
      notes.push_back(r.name + " (sql): " + short_error(r.sql.error));
      s[0] = "n/a [" + std::to_string(notes.size()) + "]";
    }
    const auto q = ratio(r);
    char rb[32] = "";
    if (q) std::snprintf(rb, sizeof rb, "%.2fx", *q);
    std::printf("%-37s %10s %10s %10s  %10s %10s %10s  %8s  %12s %12s  %s\n", r.name.c_str(), d[0].c_str(),
                d[1].c_str(), d[2].c_str(), s[0].c_str(), s[1].c_str(), s[2].c_str(), rb,
                fmt_rate(r.rows_per_run, r.dalq.timing).c_str(), fmt_rate(r.rows_per_run, r.sql.timing).c_str(),
                check_text(r).c_str());
  }
  if (!notes.empty()) std::printf("\n");
  for (size_t i = 0; i < notes.size(); ++i) std::printf("[%zu] %s\n", i + 1, notes[i].c_str());
}

nlohmann::json side_json(const Side& s, uint64_t rows) {
  nlohmann::json j;
  if (s.timing) {
    j["min_ms"] = s.timing->min_ms;
    j["median_ms"] = s.timing->median_ms;
    j["max_ms"] = s.timing->max_ms;
    if (rows != 0 && s.timing->median_ms > 0)
      j["rows_per_second"] = static_cast<double>(rows) / (s.timing->median_ms / 1000.0);
  } else {
    j["error"] = s.error.size() > 2000 ? s.error.substr(0, 2000) + "..." : s.error;
  }
  return j;
}

void write_json(const std::vector<Row>& rows, const Options& opt) {
  nlohmann::json root;
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  root["generated_at"] = when;
  root["n"] = opt.n;
  root["knows_edges"] = static_cast<uint64_t>(opt.n) * kKnowsPerPerson;
  root["warmup"] = opt.warmup;
  root["repetitions"] = opt.reps;
  root["name_index"] = opt.name_index;
  nlohmann::json list = nlohmann::json::array();
  for (const Row& r : rows) {
    if (r.dalq.error == kSkipped) continue;
    nlohmann::json w;
    w["name"] = r.name;
    w["cypher"] = r.cypher;
    w["dalq"] = side_json(r.dalq, r.rows_per_run);
    w["sql"] = side_json(r.sql, r.rows_per_run);
    if (const auto q = ratio(r)) w["ratio"] = *q;
    else w["ratio"] = nullptr;
    w["check"] = check_text(r);
    list.push_back(std::move(w));
  }
  root["workloads"] = std::move(list);
  std::ofstream out(opt.json_path);
  out << root.dump(2) << "\n";
  if (!out) std::fprintf(stderr, "dalq_bench: cannot write %s\n", opt.json_path.c_str());
  else std::printf("\nsummary written to %s\n", opt.json_path.c_str());
}

bool parse_args(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--n" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 10 || v > 10000000) return false;
      opt.n = static_cast<uint32_t>(v);
    } else if (a == "--reps" && has_value) {
      opt.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--warmup" && has_value) {
      opt.warmup = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--json" && has_value) {
      opt.json_path = argv[++i];
    } else if (a == "--dir" && has_value) {
      opt.dir = argv[++i];
    } else if (a == "--timeout" && has_value) {
      opt.timeout_s = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mem-mb" && has_value) {
      opt.mem_mb = std::max(256L, std::atol(argv[++i]));
    } else if (a == "--only" && has_value) {
      opt.only.push_back(argv[++i]);
    } else if (a == "--keep") {
      opt.keep = true;
    } else if (a == "--name-index") {
      opt.name_index = true;
    } else {
      return false;
    }
  }
  return true;
}

struct DalqHandle {
  DalqDatabase* db = nullptr;
  ~DalqHandle() {
    if (db) dalq_close(db);
  }
};

std::string open_dalq(const std::string& path, DalqHandle& h) {
  char* err = nullptr;
  if (dalq_open(path.c_str(), &h.db, &err) == DALQ_OK) return {};
  std::string m = err ? err : "dalq_open failed";
  dalq_string_free(err);
  return m;
}

void remove_db(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
  std::filesystem::remove_all(path + ".dalq-fts", ec);
  std::filesystem::remove_all(path + ".dalq-vector", ec);
}

// The text of a point lookup of one person, shared by several workloads.
std::string point_lookup_cypher(const std::string& name) {
  return "MATCH (n:Person {name: '" + name + "'}) RETURN n.age";
}

int run(const Options& opt) {
  namespace fs = std::filesystem;
  const fs::path dir = opt.dir.empty() ? fs::temp_directory_path() / ("dalq_bench_" + std::to_string(::getpid()))
                                       : fs::path(opt.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string dalq_path = (dir / "graph.dalq").string();
  const std::string rowmap_path = (dir / "rowmap.dalq").string();
  const std::string arrow_path = (dir / "arrow.dalq").string();
  const std::string ipc_path = (dir / "ipc.dalq").string();
  const std::string csv_path = (dir / "csv.dalq").string();
  const std::string ipc_file = (dir / "people.arrow").string();
  const std::string sql_path = (dir / "baseline.sqlite").string();
  const std::string same_layout_path = (dir / "same_layout.sqlite").string();
  for (const auto& p : {dalq_path, rowmap_path, arrow_path, ipc_path, csv_path, sql_path, same_layout_path})
    remove_db(p);

  std::printf("generating the social graph (N = %u) ...\n", opt.n);
  const SocialGraph g = make_social_graph(opt.n);

  {
    // Creates the file (and its schema) once, so that every workload opens it.
    DalqHandle created;
    if (std::string e = open_dalq(dalq_path, created); !e.empty()) {
      std::fprintf(stderr, "dalq_bench: %s\n", e.c_str());
      return 1;
    }
  }
  SqlBaseline sql;
  if (std::string e = sql.open(sql_path); !e.empty()) {
    std::fprintf(stderr, "dalq_bench: baseline: %s\n", e.c_str());
    return 1;
  }

  std::vector<Row> rows;
  std::printf("loading ...\n");

  // Loads run once each: the graph they build is what the reads measure.
  // Each Person load builds the same graph from another input form, into a
  // file of its own; `input` binds the rows (or sets $rows) inside the timed
  // run, `prepare` readies what a host finds before it (not timed).
  struct PersonLoad {
    const char* name;
    const char* cypher;
    std::string path;
    std::function<Outcome(DalqDatabase*, DalqQueryParams*)> input;
    bool params = false;                   // the rows go in $rows
    std::function<std::string()> prepare;  // an error text, or empty
  };
  const char* const kLoadPerson = "UNWIND BIND('people') AS r CREATE (:Person {name: r.name, age: r.age, city: r.city})";
  const std::vector<PersonLoad> person_loads = {
      {"load Person (bound cells)", kLoadPerson, dalq_path,
       [&](DalqDatabase* db, DalqQueryParams*) { return bind_people_cells(db, g); }, false, nullptr},
      {"load Person (row maps)", "UNWIND $rows AS r CREATE (:Person {name: r.name, age: r.age, city: r.city})",
       rowmap_path, [&](DalqDatabase*, DalqQueryParams* params) { return set_people_row_maps(params, g); }, true,
       nullptr},
      {"load Person (Arrow)", kLoadPerson, arrow_path,
       [&](DalqDatabase* db, DalqQueryParams*) { return bind_people_arrow(db, g); }, false, nullptr},
      // An Arrow IPC file as a host finds it on disk (written before, not
      // timed): the timed work reads the file, binds its record batch and loads.
      {"load Person (Arrow IPC file)", kLoadPerson, ipc_path,
       [&](DalqDatabase* db, DalqQueryParams*) { return bind_people_ipc_file(db, ipc_file); }, false,
       [&]() -> std::string {
         DalqHandle h;
         if (std::string e = open_dalq(ipc_path, h); !e.empty()) return e;
         const Outcome w = write_people_ipc_file(h.db, g, ipc_file);
         return w.ok ? std::string() : w.error;
       }},
      // Every cell a text, as a host that read a CSV file binds it; the age is
      // converted by the statement.
      {"load Person (CSV text cells)",
       "UNWIND BIND('people') AS r CREATE (:Person {name: r.name, age: toInteger(r.age), city: r.city})", csv_path,
       [&](DalqDatabase* db, DalqQueryParams*) { return bind_people_text_cells(db, g); }, false, nullptr},
  };
  for (const PersonLoad& load : person_loads) {
    Row r{load.name, load.cypher, {}, {}, opt.n, false};
    announce(r.name);
    if (load.prepare) r.dalq.error = load.prepare();
    if (r.dalq.error.empty())
      r.dalq = measure_dalq(load.path, opt, 0, 1, [&](DalqDatabase* db) -> Outcome {
        DalqQueryParams* params = load.params ? dalq_query_params_new() : nullptr;
        Outcome o = load.input(db, params);
        if (o.ok) o = dalq_collect(db, nullptr, r.cypher, params);
        if (params) dalq_query_params_free(params);
        return o;
      });
    // The baseline's load is the same INSERT work whatever the host's input
    // form: measured once.
    r.sql = rows.empty() ? measure([&] { return sql.load_people(g); }, 0, 1) : rows.front().sql;
    rows.push_back(std::move(r));
  }
  {
    Row r{"load KNOWS (bound cells)",
          "UNWIND BIND('knows') AS r MATCH (a:Person {name: r.src}), (b:Person {name: r.dst}) "
          "CREATE (a)-[:KNOWS]->(b)",
          {}, {}, g.knows.size(), false};
    announce(r.name);
    r.dalq = measure_dalq(dalq_path, opt, 0, 1, [&](DalqDatabase* db) -> Outcome {
          Outcome b = bind_knows_cells(db, g);
          if (!b.ok) return b;
          return dalq_collect(db, nullptr, r.cypher, nullptr);
        });
    r.sql = measure([&] { return sql.load_knows(g); }, 0, 1);
    rows.push_back(std::move(r));
  }
  {
    // Both stores must hold the same graph before reads are compared.
    Row r{"count Person after load", "MATCH (n:Person) RETURN count(*)", {}, {}, 0, true};
    announce(r.name);
    r.dalq = measure_dalq(dalq_path, opt, 0, 1, [&](DalqDatabase* db) { return dalq_collect(db, nullptr, r.cypher, nullptr); });
    r.sql = measure([&] { return sql.query("SELECT count(*) FROM node WHERE label = 'Person'"); }, 0, 1);
    rows.push_back(std::move(r));
  }

  if (opt.name_index) {
    std::printf("  CREATE INDEX FOR (n:Person) ON (n.name) (not timed)\n");
    DalqHandle h;
    std::string e = open_dalq(dalq_path, h);
    char* err = nullptr;
    if (e.empty() && dalq_run(h.db, "CREATE INDEX person_name FOR (n:Person) ON (n.name)", &err) != DALQ_OK) {
      e = err ? err : "CREATE INDEX failed";
      dalq_string_free(err);
    }
    if (!e.empty()) {
      std::fprintf(stderr, "dalq_bench: %s\n", e.c_str());
      return 1;
    }
  }
  std::printf("timing reads and writes ...\n");
  const std::string probe = g.names[opt.n / 2];
  struct ReadCase {
    const char* name;
    std::string cypher;
    const char* sql;
    bool by_name;  // the SQL takes the probe's name as ?1
    bool compare = true;  // both sides answer in the same form
  };
  const ReadCase reads[] = {
      {"point lookup by name", point_lookup_cypher(probe), kSqlPointLookup, true},
      {"age > 30 count(*)", "MATCH (n:Person) WHERE n.age > 30 RETURN count(*)", kSqlAgeFilterCount, false},
      {"ORDER BY age LIMIT 10", "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age, n.name LIMIT 10",
       kSqlOrderLimit, false},
      {"1-hop neighbours", "MATCH (a:Person {name: '" + probe + "'})-[:KNOWS]->(b) RETURN b.name", kSqlOneHop, true},
      {"OPTIONAL 1-hop neighbours",
       "MATCH (a:Person {name: '" + probe + "'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN b.name", kSqlOptionalOneHop,
       true},
      {"2-hop count(DISTINCT c)",
       "MATCH (a:Person {name: '" + probe + "'})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c)",
       kSqlTwoHopDistinct, true},
      {"KNOWS*1..3 count(*)",
       "MATCH (a:Person {name: '" + probe + "'})-[:KNOWS*1..3]->(b) RETURN count(*) AS c", kSqlKnows1to3Count, true},
      {"KNOWS*1..2 names", "MATCH (a:Person {name: '" + probe + "'})-[:KNOWS*1..2]->(b) RETURN b.name",
       kSqlKnows1to2Names, true},
      {"KNOWS*1..3 DISTINCT names",
       "MATCH (a:Person {name: '" + probe + "'})-[:KNOWS*1..3]->(b) RETURN DISTINCT b.name AS n ORDER BY n",
       kSqlKnows1to3DistinctNames, true},
      {"KNOWS*1..2 length, name",
       "MATCH p = (a:Person {name: '" + probe + "'})-[:KNOWS*1..2]->(b) RETURN length(p) AS l, b.name AS n",
       kSqlKnows1to2LengthNames, true},
      // The two sides' JSON objects differ in members, so only the time is compared.
      {"KNOWS*1..2 paths", "MATCH p = (a:Person {name: '" + probe + "'})-[:KNOWS*1..2]->(b) RETURN p",
       kSqlKnows1to2Paths, true, false},
      {"any KNOWS*2 ages", "MATCH (a:Person)-[:KNOWS*2..2]->(b) RETURN a.age AS age", kSqlUnanchoredTwoHopAges,
       false},
      {"any KNOWS*2 ages, first 10", "MATCH (a:Person)-[:KNOWS*2..2]->(b) RETURN a.age AS age ORDER BY age LIMIT 10",
       kSqlUnanchoredTwoHopAgesFirst10, false},
      {"(a)-[*1..2]-(b) count(*)", "MATCH (a)-[*1..2]-(b) RETURN count(*) AS c", kSqlDegreeCount, false},
      {"city, count(*)", "MATCH (n:Person) RETURN n.city, count(*)", kSqlGroupByCity, false},
      {"city, count(*) ORDER BY city", "MATCH (n:Person) RETURN n.city, count(*) ORDER BY n.city",
       kSqlGroupByCityOrdered, false},
      {"age count, sum, avg, min, max",
       "MATCH (n:Person) RETURN count(n.age), sum(n.age), avg(n.age), min(n.age), max(n.age)", kSqlAgeAggregates,
       false},
      {"age 30..49 aggregates",
       "MATCH (n:Person) WHERE n.age >= 30 AND n.age < 50 RETURN count(*), sum(n.age), avg(n.age), min(n.age), "
       "max(n.age)",
       kSqlAgeRangeAggregates, false},
      {"age > 30 age, count(*)", "MATCH (n:Person) WHERE n.age > 30 RETURN n.age, count(*)", kSqlGroupByAgeOver30,
       false},
      {"all names and ages", "MATCH (n:Person) RETURN n.name, n.age", kSqlAllNamesAges, false},
      {"name ENDS WITH count(*)", "MATCH (n:Person) WHERE n.name ENDS WITH '7' RETURN count(*)", kSqlNameEndsWithCount,
       false},
      // The two sides write the lists in different JSON forms, so only the time is compared.
      {"list walk per person", "MATCH (n:Person) RETURN [x IN [n.age, n.age + 1] WHERE x > 30 | x * 2] AS l",
       kSqlAgeListWalk, false, false},
      // The same pattern test in the WHERE and in a quantifier over a list
      // of the row's nodes (tested per element, its variable in the pattern).
      {"(n)-[:KNOWS]->() count(*)", "MATCH (n:Person) WHERE (n)-[:KNOWS]->(:Person) RETURN count(*)",
       kSqlKnowsAnyoneCount, false},
      {"any(x IN [n] WHERE (x)-[:KNOWS]->()) count(*)",
       "MATCH (n:Person) WHERE any(x IN [n] WHERE (x)-[:KNOWS]->(:Person)) RETURN count(*)", kSqlKnowsAnyoneCount,
       false},
      // A correlated CALL { } beside the same work spliced into the outer
      // query: a count per person (0 without relationships), and one
      // person's neighbours.
      {"KNOWS per person, CALL { }",
       "MATCH (a:Person) CALL { WITH a MATCH (a)-[:KNOWS]->(b) RETURN count(b) AS c } RETURN a.name, c",
       kSqlKnowsPerPerson, false},
      {"KNOWS per person, spliced",
       "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, count(b) AS c RETURN a.name, c",
       kSqlKnowsPerPerson, false},
      {"1-hop neighbours, CALL { }",
       "MATCH (a:Person {name: '" + probe + "'}) CALL { WITH a MATCH (a)-[:KNOWS]->(b) RETURN b.name AS n } RETURN n",
       kSqlOneHop, true},
      {"count KNOWS AS c", "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN count(*) AS c", kSqlCountKnows, false},
      {"KNOWS pairs' names", "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.name, b.name", kSqlKnowsPairs, false},
      // UNWIND of values computed per row: a property that is no list (one
      // row each) and a list built per person (ten rows each).
      {"UNWIND n.age sum", "MATCH (n:Person) UNWIND n.age AS a RETURN sum(a)", kSqlAgeSum, false},
      {"UNWIND per-person list sum", "MATCH (n:Person) UNWIND [x IN range(0, 9) | n.age + x] AS a RETURN sum(a)",
       kSqlAgeTenSum, false},
  };
  for (const ReadCase& c : reads) {
    Row r{c.name, c.cypher, {}, {}, 0, c.compare};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) { return dalq_collect(db, nullptr, c.cypher, nullptr); });
    const std::vector<std::string> args = c.by_name ? std::vector<std::string>{probe} : std::vector<std::string>{};
    r.sql = measure([&] { return sql.run_prepared(c.sql, args); }, opt.warmup, opt.reps);
    rows.push_back(std::move(r));
  }

  constexpr int kOps = 1000;
  // Per-call cost: the same statement run 1,000 times over 1,000 different
  // persons, dalq with the name as the parameter $name, the baseline with its
  // prepared statement and the name bound as ?1. Both sides visit the same
  // persons in the same order, so their answers are compared.
  std::vector<std::string> call_names;
  call_names.reserve(kOps);
  for (int i = 0; i < kOps; ++i) call_names.push_back(g.names[(static_cast<uint64_t>(i) * 7919 + 13) % opt.n]);
  const ReadCase per_call[] = {
      {"1000 point lookups ($name)", "MATCH (n:Person {name: $name}) RETURN n.age", kSqlPointLookup, true},
      {"1000 1-hop reads ($name)", "MATCH (a:Person {name: $name})-[:KNOWS]->(b) RETURN b.name", kSqlOneHop, true},
      {"1000 OPTIONAL 1-hop ($name)",
       "MATCH (a:Person {name: $name}) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN b.name", kSqlOptionalOneHop, true},
      {"1000 2-hop counts ($name)",
       "MATCH (a:Person {name: $name})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c)", kSqlTwoHopDistinct,
       true},
  };
  for (const ReadCase& c : per_call) {
    Row r{c.name, c.cypher, {}, {}, 0, true};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) -> Outcome {
      DalqQueryParams* params = dalq_query_params_new();
      Outcome all;
      for (const std::string& name : call_names) {
        char* err = nullptr;
        if (dalq_query_params_set_text(params, reinterpret_cast<const uint8_t*>("name"), 4,
                                       reinterpret_cast<const uint8_t*>(name.data()), name.size(), &err) != DALQ_OK) {
          all = Outcome::failure(err ? err : "set_text failed");
          dalq_string_free(err);
          break;
        }
        Outcome o = dalq_collect(db, nullptr, c.cypher, params);
        if (!o.ok) {
          all = std::move(o);
          break;
        }
        for (std::string& row : o.rows) all.rows.push_back(std::move(row));
      }
      dalq_query_params_free(params);
      return all;
    });
    r.sql = measure(
        [&]() -> Outcome {
          Outcome all;
          for (const std::string& name : call_names)
            if (Outcome o = sql.run_prepared(c.sql, {name}, all); !o.ok) return o;
          return all;
        },
        opt.warmup, opt.reps);
    rows.push_back(std::move(r));
  }

  {
    // 1,000 bound rows naming two persons each: every other pair is a KNOWS
    // relationship, the rest are reversed (and so mostly not). dalq binds
    // the rows and reads them in one statement; the baseline runs its
    // prepared lookup once per pair.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (int i = 0; i < kOps; ++i) {
      const auto& k = g.knows[(static_cast<uint64_t>(i) * 7919 + 13) % g.knows.size()];
      pairs.push_back(i % 2 == 0 ? k : std::make_pair(k.second, k.first));
    }
    Row r{"1000 KNOWS lookups (BIND)",
          "UNWIND BIND('probe_pairs') AS row MATCH (a:Person)-[r:KNOWS]->(b:Person) "
          "WHERE a.name = row.src AND b.name = row.dst RETURN a.name, b.name",
          {}, {}, 0, true};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) -> Outcome {
      Outcome b = bind_name_pairs_cells(db, g, "probe_pairs", pairs);
      if (!b.ok) return b;
      return dalq_collect(db, nullptr, r.cypher, nullptr);
    });
    r.sql = measure(
        [&]() -> Outcome {
          Outcome all;
          for (const auto& [a, b] : pairs)
            if (Outcome o = sql.run_prepared(kSqlKnowsBetween, {g.names[a], g.names[b]}, all); !o.ok) return o;
          return all;
        },
        opt.warmup, opt.reps);
    rows.push_back(std::move(r));
  }

  // One node with three properties a call, the name new each time, the city
  // one of the graph's.
  const std::string create_text = "CREATE (:Item {i: $i, name: $name, city: $city})";
  const auto item_name = [](int64_t i) { return "item" + std::to_string(i); };
  const auto item_city = [&](int64_t i) -> const std::string& { return g.cities[static_cast<size_t>(i) % opt.n]; };
  DalqQueryParams* item_params = dalq_query_params_new();
  int64_t next_item = 0;
  const auto dalq_create = [&](DalqDatabase* db, DalqTransaction* tx) -> Outcome {
    char* err = nullptr;
    const int64_t i = next_item++;
    const std::string name = item_name(i);
    const std::string& city = item_city(i);
    const auto u = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    if (dalq_query_params_set_i64(item_params, u("i"), 1, i, &err) != DALQ_OK ||
        dalq_query_params_set_text(item_params, u("name"), 4, u(name.c_str()), name.size(), &err) != DALQ_OK ||
        dalq_query_params_set_text(item_params, u("city"), 4, u(city.c_str()), city.size(), &err) != DALQ_OK) {
      Outcome o = Outcome::failure(err ? err : "setting the parameters failed");
      dalq_string_free(err);
      return o;
    }
    return dalq_collect(db, tx, create_text, item_params);
  };
  Side create_autocommit, create_one_tx;
  // The baselines' 1000 items in one transaction, numbered from k on.
  const auto items_in_one_tx = [&](auto& writer, int64_t& k) -> Outcome {
    if (Outcome b = writer.exec("BEGIN IMMEDIATE"); !b.ok) return b;
    for (int i = 0; i < kOps; ++i, ++k)
      if (Outcome o = writer.insert_item(k, item_name(k), item_city(k)); !o.ok) {
        writer.exec("ROLLBACK");
        return o;
      }
    return writer.exec("COMMIT");
  };
  {
    Row r{"1000 CREATE (autocommit)", create_text, {}, {}, 0, false};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) -> Outcome {
          for (int i = 0; i < kOps; ++i)
            if (Outcome o = dalq_create(db, nullptr); !o.ok) return o;
          return {};
        });
    int64_t k = 0;
    r.sql = measure(
        [&]() -> Outcome {
          for (int i = 0; i < kOps; ++i, ++k)
            if (Outcome o = sql.insert_item(k, item_name(k), item_city(k)); !o.ok) return o;
          return {};
        },
        opt.warmup, opt.reps);
    create_autocommit = r.dalq;
    rows.push_back(std::move(r));
  }
  {
    Row r{"1000 CREATE (one tx)", create_text, {}, {}, 0, false};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) -> Outcome {
          DalqTransaction* tx = nullptr;
          char* err = nullptr;
          if (dalq_tx_begin(db, &tx, &err) != DALQ_OK) {
            Outcome o = Outcome::failure(err ? err : "tx_begin failed");
            dalq_string_free(err);
            return o;
          }
          for (int i = 0; i < kOps; ++i) {
            if (Outcome o = dalq_create(db, tx); !o.ok) {
              dalq_tx_rollback(tx, nullptr);
              return o;
            }
          }
          if (dalq_tx_commit(tx, &err) != DALQ_OK) {
            Outcome o = Outcome::failure(err ? err : "tx_commit failed");
            dalq_string_free(err);
            return o;
          }
          return {};
        });
    int64_t k = 1000000000;
    r.sql = measure(
        [&]() -> Outcome { return items_in_one_tx(sql, k); },
        opt.warmup, opt.reps);
    create_one_tx = r.dalq;
    rows.push_back(std::move(r));
  }
  // The same nodes, each CREATE a new text with its values written in it
  // (compiled anew every time), beside the baseline's literal INSERTs, also
  // a new text each time.
  const auto literal_create = [&](int64_t i) {
    return "CREATE (:Item {i: " + std::to_string(i) + ", name: '" + item_name(i) + "', city: '" + item_city(i) + "'})";
  };
  const auto literal_creates = [&](DalqDatabase* db, DalqTransaction* tx) -> Outcome {
    for (int i = 0; i < kOps; ++i)
      if (Outcome o = dalq_collect(db, tx, literal_create(next_item++), nullptr); !o.ok) return o;
    return {};
  };
  {
    Row r{"1000 literal CREATE (autocommit)", literal_create(0), {}, {}, 0, false};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps,
                          [&](DalqDatabase* db) -> Outcome { return literal_creates(db, nullptr); });
    int64_t k = 3000000000;
    r.sql = measure(
        [&]() -> Outcome {
          for (int i = 0; i < kOps; ++i, ++k)
            if (Outcome o = sql.insert_item_literal(k, item_name(k), item_city(k)); !o.ok) return o;
          return {};
        },
        opt.warmup, opt.reps);
    rows.push_back(std::move(r));
  }
  {
    Row r{"1000 literal CREATE (one tx)", literal_create(0), {}, {}, 0, false};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) -> Outcome {
      DalqTransaction* tx = nullptr;
      char* err = nullptr;
      if (dalq_tx_begin(db, &tx, &err) != DALQ_OK) {
        Outcome o = Outcome::failure(err ? err : "tx_begin failed");
        dalq_string_free(err);
        return o;
      }
      if (Outcome o = literal_creates(db, tx); !o.ok) {
        dalq_tx_rollback(tx, nullptr);
        return o;
      }
      if (dalq_tx_commit(tx, &err) != DALQ_OK) {
        Outcome o = Outcome::failure(err ? err : "tx_commit failed");
        dalq_string_free(err);
        return o;
      }
      return {};
    });
    int64_t k = 4000000000;
    r.sql = measure(
        [&]() -> Outcome {
          if (Outcome b = sql.exec("BEGIN IMMEDIATE"); !b.ok) return b;
          for (int i = 0; i < kOps; ++i, ++k)
            if (Outcome o = sql.insert_item_literal(k, item_name(k), item_city(k)); !o.ok) {
              sql.exec("ROLLBACK");
              return o;
            }
          return sql.exec("COMMIT");
        },
        opt.warmup, opt.reps);
    rows.push_back(std::move(r));
  }
  // The two CREATE rows above compare with the plain layout of the other
  // baselines, whose property rows carry fewer indexes than the engine's.
  // Here the same engine runs beside the same rows written by hand on the
  // engine's own layout, in a copy of its file.
  {
    SameLayoutItems same;
    bool opened = false;
    const auto open_same = [&]() -> Outcome {
      if (opened) return {};
      opened = true;
      if (std::string e = same.open(dalq_path, same_layout_path); !e.empty()) return Outcome::failure(e);
      return {};
    };
    int64_t k = 2000000000;
    {
      Row r{"1000 CREATE (autocommit), same layout", create_text, create_autocommit, {}, 0, false};
      announce(r.name, opt.only);
      r.sql = measure(
          [&]() -> Outcome {
            if (Outcome o = open_same(); !o.ok) return o;
            for (int i = 0; i < kOps; ++i, ++k)
              if (Outcome o = same.insert_item(k, item_name(k), item_city(k)); !o.ok) return o;
            return {};
          },
          opt.warmup, opt.reps);
      rows.push_back(std::move(r));
    }
    {
      Row r{"1000 CREATE (one tx), same layout", create_text, create_one_tx, {}, 0, false};
      announce(r.name, opt.only);
      r.sql = measure(
          [&]() -> Outcome {
            if (Outcome o = open_same(); !o.ok) return o;
            return items_in_one_tx(same, k);
          },
          opt.warmup, opt.reps);
      rows.push_back(std::move(r));
    }
  }
  dalq_query_params_free(item_params);
  {
    const std::string same = point_lookup_cypher(probe);
    Row r{"1000 reads, same text", same, {}, {}, 0, false};
    announce(r.name, opt.only);
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) -> Outcome {
          for (int i = 0; i < kOps; ++i)
            if (Outcome o = dalq_collect(db, nullptr, same, nullptr); !o.ok) return o;
          return {};
        });
    r.sql = measure(
        [&]() -> Outcome {
          for (int i = 0; i < kOps; ++i)
            if (Outcome o = sql.run_prepared(kSqlPointLookup, {probe}); !o.ok) return o;
          return {};
        },
        opt.warmup, opt.reps);
    rows.push_back(std::move(r));
  }
  {
    // Distinct texts each time, so every run parses anew (a cache miss).
    Row r{"1000 reads, distinct texts", point_lookup_cypher("p<k>"), {}, {}, 0, false};
    announce(r.name, opt.only);
    uint64_t salt = 0;
    r.dalq = measure_dalq(dalq_path, opt, opt.warmup, opt.reps, [&](DalqDatabase* db) -> Outcome {
          for (int i = 0; i < kOps; ++i) {
            ++salt;
            const std::string text = point_lookup_cypher(g.names[(salt * 7919) % opt.n]) + " // " + std::to_string(salt);
            if (Outcome o = dalq_collect(db, nullptr, text, nullptr); !o.ok) return o;
          }
          return {};
        });
    uint64_t sql_salt = 0;
    r.sql = measure(
        [&]() -> Outcome {
          for (int i = 0; i < kOps; ++i) {
            ++sql_salt;
            const std::string text =
                sql_point_lookup_text(g.names[(sql_salt * 7919) % opt.n]) + " -- " + std::to_string(sql_salt);
            if (Outcome o = sql.query(text); !o.ok) return o;
          }
          return {};
        },
        opt.warmup, opt.reps);
    rows.push_back(std::move(r));
  }

  print_table(rows, opt);
  write_json(rows, opt);
  if (!opt.keep) {
    for (const auto& p : {dalq_path, rowmap_path, arrow_path, ipc_path, csv_path, sql_path, same_layout_path})
      remove_db(p);
    fs::remove(ipc_file, ec);
    if (opt.dir.empty()) fs::remove(dir, ec);
  }
  return 0;
}

}  // namespace
}  // namespace dalq_bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  dalq_bench::Options opt;
  if (!dalq_bench::parse_args(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: dalq_bench [--n 1000|10000|100000|1000000] [--reps R] [--warmup W] [--json FILE] "
                 "[--dir DIR] [--keep] [--timeout S] [--mem-mb M] [--only TEXT]... [--name-index]\n");
    return 2;
  }
  return dalq_bench::run(opt);
}
