// The hub benchmark: a generated graph shaped like a package archive (Pkg
// and Maint nodes, five relationship types, a power-law in-degree with a few
// hubs of more than 20,000 incoming DEPENDS at 100,000 nodes, text keys with
// property indexes, properties missing or of mixed kinds), and the statement
// shapes that were slow on such a graph, each beside its fast twin (the same
// answer through another text) and/or hand-written SQL on the same SQLite
// (plain tables, each statement prepared once), answers compared.
//
//   dalq_bench_hubs [--n 100000] [--seed S] [--reps R] [--warmup W]
//                   [--load-reps R] [--batch ROWS] [--json FILE] [--dir DIR]
//                   [--keep] [--timeout S] [--mem-mb M] [--only TEXT]...
//
// Every engine side runs in a child process with a time and memory limit
// (n/a and the reason when it fails); --only runs the workloads whose name
// holds one of the texts (the graph is always loaded).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "dalq.h"
#include "dalq_bench_driver.h"
#include "dalq_bench_engine.h"
#include "dalq_bench_hubs_graph.h"
#include "dalq_bench_hubs_sql.h"
#include "dalq_bench_runner.h"

namespace dalq_bench {
namespace {

namespace fs = std::filesystem;

// The settings of one run. The defaults hold for an option that is not given; parse_args narrows
// the rest to usable values, and run only reads them.
struct Options {
  uint32_t n = 100000;
  uint64_t seed = 69;
  int reps = 5;
  int warmup = 1;
  // Counts the repetitions of the loads by key near the end of run. The first loads, which build
  // the graph itself, run once whatever this says.
  int load_reps = 3;
  size_t batch = 10000;
  ChildLimits limits{120, 8192};
  std::string json_path = "dalq_bench_hubs.json";
  // Empty means a directory of the run's own under the system's temporary path, which is also
  // removed at the end. A directory named by the user is kept, though the benchmark's files in it
  // are deleted unless keep is set.
  std::string dir;
  bool keep = false;
  std::vector<std::string> only;
};

// Turns a generated property into a parameter cell of the same kind, so a column with mixed kinds
// reaches the engine mixed. A value that is none of integer, float or text becomes a null cell,
// which is how a missing property travels in a row.
DalqCell value_cell(const HubValue& v) {
  DalqCell c{};
  if (const auto* i = std::get_if<int64_t>(&v)) {
    c.type = DALQ_CELL_INT;
    c.int_value = *i;
  } else if (const auto* d = std::get_if<double>(&v)) {
    c.type = DALQ_CELL_FLOAT;
    c.float_value = *d;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    c = text_cell(*s);
  } else {
    c.type = DALQ_CELL_NULL;
  }
  return c;
}

// The rows of one relationship type's load, rows [from, to): s, d and alt.
Outcome set_edge_rows(DalqQueryParams* p, const HubGraph& g, const HubEdges& e, size_t from, size_t to) {
  // The cells lie row after row in one flat list, three to a row, in the order of the keys named
  // at the end. Rows 10000 to 20000 give 30000 cells, with row i starting at cell (i - 10000) * 3.
  // A change to the keys has to change the pushes and the factor 3 with them.
  std::vector<DalqCell> cells;
  cells.reserve((to - from) * 3);
  for (size_t i = from; i < to; ++i) {
    cells.push_back(text_cell(g.names[e.pairs[i].first]));
    cells.push_back(text_cell(g.names[e.pairs[i].second]));
    // The alt list is empty for a type that has no such property at all, so that is tested before
    // indexing. The third cell is pushed even then, because every row must have the same width;
    // load_text does not read it for such a type.
    cells.push_back(!e.alt.empty() && e.alt[i] ? text_cell(*e.alt[i]) : DalqCell{});
  }
  return set_row_maps(p, "rows", {"s", "d", "alt"}, cells, to - from);
}

// Builds the statement that loads one type: both ends are looked up by name, then joined. The
// source label varies by type while the target is a Pkg in each. The alt property is written only
// for a type that carries it, matching the rows set_edge_rows makes.
std::string load_text(const HubEdges& e) {
  return "UNWIND $rows AS r MATCH (a:" + e.from_label + " {name: r.s}), (b:Pkg {name: r.d}) CREATE (a)-[:" + e.type +
         (e.alt.empty() ? "" : " {alt: r.alt}") + "]->(b)";
}

// Also called when a load has failed and the run stops early, so the reasons gathered so far are
// still shown.
void print_table(const std::vector<Workload>& ws, const Options& opt, const HubGraph& g) {
  std::printf("\ndalq_bench_hubs: %u nodes (%u Pkg), %llu relationships; %d warm-up, %d repetitions (loads %d); "
              "medians in ms\n\n",
              opt.n, g.pkgs, static_cast<unsigned long long>(g.edge_count()), opt.warmup, opt.reps, opt.load_reps);
  print_workloads(ws);
}

// Writes the settings next to the results, since the seed and n are what is needed to generate the
// same graph again. The time is in UTC, as the Z at its end says.
void write_json(const std::vector<Workload>& ws, const Options& opt, const HubGraph& g) {
  nlohmann::json root;
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  root["generated_at"] = when;
  root["n"] = opt.n;
  root["seed"] = opt.seed;
  root["pkg_nodes"] = g.pkgs;
  root["relationships"] = g.edge_count();
  root["warmup"] = opt.warmup;
  root["repetitions"] = opt.reps;
  root["load_repetitions"] = opt.load_reps;
  root["workloads"] = workloads_json(ws);
  std::ofstream out(opt.json_path);
  out << root.dump(2) << "\n";
  // A stream that could not be opened stays in its failed state through the write, so this one
  // test covers the open as well.
  if (!out) std::fprintf(stderr, "dalq_bench_hubs: cannot write %s\n", opt.json_path.c_str());
  else std::printf("\nsummary written to %s\n", opt.json_path.c_str());
}

// Reads the options from left to right, a later one replacing an earlier one except for --only,
// which adds up. Counts too small are raised to their minimum, so "--reps 0" runs once, whereas an
// n out of range is refused.
bool parse_args(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option at the very end without its value matches none of the branches that ask for one
    // and falls through to the last else, so it is refused just like an unknown option.
    const bool has_value = i + 1 < argc;
    if (a == "--n" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      // Text that is no number reads as 0 and is refused here too.
      if (v < 1000 || v > 10000000) return false;
      opt.n = static_cast<uint32_t>(v);
    } else if (a == "--seed" && has_value) {
      opt.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--reps" && has_value) {
      opt.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--warmup" && has_value) {
      opt.warmup = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--load-reps" && has_value) {
      opt.load_reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--batch" && has_value) {
      // At least 1, because the batch loop of the relationship load advances by this amount and
      // would never end with 0. The literal is 1L so that both arguments of std::max have the same
      // type.
      opt.batch = static_cast<size_t>(std::max(1L, std::atol(argv[++i])));
    } else if (a == "--json" && has_value) {
      opt.json_path = argv[++i];
    } else if (a == "--dir" && has_value) {
      opt.dir = argv[++i];
    } else if (a == "--timeout" && has_value) {
      opt.limits.timeout_s = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mem-mb" && has_value) {
      opt.limits.mem_mb = std::max(256L, std::atol(argv[++i]));
    } else if (a == "--only" && has_value) {
      opt.only.push_back(argv[++i]);
    } else if (a == "--keep") {
      opt.keep = true;
    } else {
      return false;
    }
  }
  return true;
}

// ---- the engine's side ----

using DalqFn = std::function<Outcome(DalqDatabase*)>;

// Times `fn` on its own connection to `path`, in a child process.
Side time_dalq(const std::string& path, const Options& opt, const DalqFn& fn) {
  // The connection is opened inside the child but outside the measured function, so opening the
  // file is not part of the time. An open that fails gives a side with no timing and the error as
  // its reason.
  return run_in_child(opt.limits, [&]() -> Side {
    Db h;
    if (Outcome o = h.open(path); !o.ok) return Side{std::nullopt, o.error, {}};
    return measure([&] { return fn(h.db); }, opt.warmup, opt.reps);
  });
}

// A text run once per pair of names ($x, $y), each answer row prefixed with
// the pair's number.
Outcome run_pairs(DalqDatabase* db, const std::string& text,
                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  // One parameter set serves all pairs, with x and y set again before each run. The first failure
  // ends the loop and gives up the rows gathered so far, so a partial answer is never compared.
  Params p;
  Outcome all;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (Outcome o = set_text_param(p.p, "x", pairs[i].first); !o.ok) return o;
    if (Outcome o = set_text_param(p.p, "y", pairs[i].second); !o.ok) return o;
    Outcome o = run_text(db, text, p.p);
    if (!o.ok) return o;
    // The number ties a row to its pair: a length of 2 for the fourth pair reads "3:2". A pair
    // without a path adds no row, and the number keeps the later rows from being taken for its
    // answer. The SQL side must build the same prefix.
    for (std::string& r : o.rows) all.rows.push_back(std::to_string(i) + ":" + r);
  }
  return all;
}

// Runs everything in an order the files depend on. Nodes and the name index go into the graph
// file, which is then copied as the starting point for the later relationship loads; only after
// that does it receive its relationships. The reads use the full graph, and the loads by key work
// on copies. A failure while building the graph ends the run with 1, since nothing after it would
// have data to work on. A read that fails is only recorded in its workload.
int run(const Options& opt) {
  // The process id keeps two runs at the same time out of each other's files.
  const fs::path dir = opt.dir.empty() ? fs::temp_directory_path() / ("dalq_bench_hubs_" + std::to_string(::getpid()))
                                       : fs::path(opt.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string graph_path = (dir / "graph.dalq").string();
  const std::string nodes_path = (dir / "nodes.dalq").string();
  const std::string scratch_path = (dir / "scratch.dalq").string();
  const std::string plain_path = (dir / "plain.sqlite").string();
  const std::string plain_nodes_path = (dir / "plain_nodes.sqlite").string();
  const std::string plain_scratch_path = (dir / "plain_scratch.sqlite").string();
  const std::string layout_path = (dir / "layout.sqlite").string();
  const std::vector<std::string> files = {graph_path,       nodes_path,         scratch_path, plain_path,
                                          plain_nodes_path, plain_scratch_path, layout_path};
  // A directory given by the user may still hold files from an earlier run with --keep, and the
  // loads need to start from nothing.
  for (const std::string& p : files) remove_db(p);

  std::printf("generating the graph (n = %u, seed %llu) ...\n", opt.n, static_cast<unsigned long long>(opt.seed));
  const HubGraph g = make_hub_graph(opt.n, opt.seed);
  {
    // One counter per node, raised for each DEPENDS that points at it, to show how large the hubs
    // of this seed came out.
    std::vector<uint32_t> in(g.names.size());
    for (const auto& [a, b] : g.depends().pairs) ++in[b];
    std::vector<uint32_t> top(in);
    // Only the first six places need to be in order, so the rest is left unsorted. This needs at
    // least six nodes, which the lower bound on n is there to give.
    std::partial_sort(top.begin(), top.begin() + 6, top.end(), std::greater<>());
    std::printf("  %u Pkg, %zu Maint;", g.pkgs, g.names.size() - g.pkgs);
    for (const HubEdges& e : g.edges) std::printf(" %zu %s", e.pairs.size(), e.type.c_str());
    std::printf("\n  most DEPENDS into one node: %u %u %u %u %u %u\n", top[0], top[1], top[2], top[3], top[4], top[5]);
  }

  std::vector<Workload> ws;

  // ---- loading the graph (each step once, timed, beside the plain SQL) ----
  std::printf("loading ...\n");
  // This connection stays in use for the SQL side of all the reads below. The second argument is
  // true for this new file only; the opens of files already filled pass false.
  PlainGraph plain;
  if (std::string e = plain.open(plain_path, true); !e.empty()) {
    std::fprintf(stderr, "dalq_bench_hubs: baseline: %s\n", e.c_str());
    return 1;
  }
  const std::string pkg_text = "UNWIND $rows AS r CREATE (:Pkg {name: r.name, section: r.section, size: r.size})";
  const std::string maint_text = "UNWIND $rows AS r CREATE (:Maint {name: r.name})";
  {
    Workload w{"load", "load nodes (row maps)", pkg_text + "; " + maint_text, "", Goal{Ref::SqlLayout, 1.5},
               {}, {}, {}, {}, false};
    std::printf("  %s\n", w.name.c_str());
    // The engine writes the graph file from within a child, so what the later steps get from this
    // load is the file on disk, not anything in memory.
    w.dalq = run_in_child(opt.limits, [&]() -> Side {
      Db h;
      if (Outcome o = h.open(graph_path); !o.ok) return Side{std::nullopt, o.error, {}};
      // Declared outside the measured function because the setup below fills them and the timed
      // part reads them. Building the rows is thereby kept out of the time.
      Params pkgs, maints;
      return measure(
          [&]() -> Outcome {
            if (Outcome o = run_text(h.db, pkg_text, pkgs.p); !o.ok) return o;
            return run_text(h.db, maint_text, maints.p);
          },
          0, 1, [&]() -> Outcome {
            // The names list holds the packages first and the maintainers from index g.pkgs on,
            // while sections and sizes are read for packages only. Each row's cells must follow
            // the order of the keys passed with them.
            std::vector<DalqCell> cells;
            for (uint32_t i = 0; i < g.pkgs; ++i) {
              cells.push_back(text_cell(g.names[i]));
              cells.push_back(value_cell(g.sections[i]));
              cells.push_back(value_cell(g.sizes[i]));
            }
            if (Outcome o = set_row_maps(pkgs.p, "rows", {"name", "section", "size"}, cells, g.pkgs); !o.ok) return o;
            cells.clear();
            for (size_t i = g.pkgs; i < g.names.size(); ++i) cells.push_back(text_cell(g.names[i]));
            return set_row_maps(maints.p, "rows", {"name"}, cells, g.names.size() - g.pkgs);
          },
          [&] {
            // count(n.section) and count(n.size) skip nodes without the property, so this one row
            // shows whether missing properties were loaded as missing, besides the number of
            // nodes. It is compared with the matching check on the SQL side.
            return run_text(h.db,
                            "MATCH (n) RETURN count(n), count(n.name), count(n.section), count(n.size)");
          });
    });
    w.sql = measure([&] { return load_hub_nodes(plain, g); }, 0, 1, nullptr,
                    [&] { return plain.run(kHubSqlNodeLoadCheck); });
    // The same rows by hand into a copy of the engine's file emptied of
    // nodes (not timed), so that its dictionaries hold what the load made.
    if (w.dalq.timing) {
      // The setup opens this handle, and the timed load and the check after it use the same one.
      // The lambdas capture it by reference, so it has to live out here.
      sqlite3* layout = nullptr;
      w.sql_layout = measure([&] { return load_nodes_on_engine_layout(layout, g); }, 0, 1,
                             [&]() -> Outcome {
                               if (Outcome o = copy_db(graph_path, layout_path); !o.ok) return o;
                               if (sqlite3_open(layout_path.c_str(), &layout) != SQLITE_OK)
                                 return Outcome::failure(sqlite3_errmsg(layout));
                               // Properties go before the nodes they belong to. Dropping the
                               // sequence entry lets node ids start over as in a new file, and
                               // VACUUM rebuilds the file so that the inserts do not go into pages
                               // freed by the deletes.
                               return exec_on(layout,
                                              "DELETE FROM node_property; DELETE FROM node; "
                                              "DELETE FROM sqlite_sequence WHERE name = 'node'; VACUUM");
                             },
                             [&]() -> Outcome {
                               Stmt q(layout, kHubNodeLoadCheckOnEngineLayout);
                               Outcome out;
                               if (sqlite3_step(q.st) != SQLITE_ROW) return sqlite_failure(layout);
                               append_sqlite_row(q.st, out);
                               return out;
                             });
      // The pointer is still null if the copy failed before the open. SQLite usually hands back a
      // handle even when an open fails, so that case is closed here as well.
      if (layout) sqlite3_close_v2(layout);
      remove_db(layout_path);
    }
    // Read before the push, as the workload is moved from there and its timing can no longer be
    // relied on.
    const bool failed = !w.dalq.timing;
    ws.push_back(std::move(w));
    if (failed) {
      print_table(ws, opt, g);
      return 1;
    }
  }
  {
    // One property index serves the key on every label, Maint's names too.
    const std::string text = "CREATE INDEX pkg_name FOR (n:Pkg) ON (n.name)";
    // Measured without warm-up and only once, because the index exists after the first run. A
    // failure is recorded but does not end the run, since the statements below can be answered
    // without an index.
    Workload w{"load", "CREATE INDEX on name (Pkg, Maint)", text, "", std::nullopt, {}, {}, {}, {}, false};
    std::printf("  %s\n", w.name.c_str());
    w.dalq = run_in_child(opt.limits, [&]() -> Side {
      Db h;
      if (Outcome o = h.open(graph_path); !o.ok) return Side{std::nullopt, o.error, {}};
      return measure([&] { return run_text(h.db, text); }, 0, 1);
    });
    ws.push_back(std::move(w));
  }
  // The graph without relationships, the start of every relationship load below.
  if (Outcome o = copy_db(graph_path, nodes_path); !o.ok) {
    std::fprintf(stderr, "dalq_bench_hubs: %s\n", o.error.c_str());
    return 1;
  }
  // Closed so that the copy is taken from a file no connection is holding, then opened again for
  // the relationship load and the reads. The copy has the nodes only and is where the SQL side of
  // the later loads begins.
  plain.close();
  if (Outcome o = copy_db(plain_path, plain_nodes_path); !o.ok) {
    std::fprintf(stderr, "dalq_bench_hubs: %s\n", o.error.c_str());
    return 1;
  }
  plain.open(plain_path, false);
  {
    std::string text;
    // Joined for the report only; the statements are run one by one below.
    for (const HubEdges& e : g.edges) text += (text.empty() ? "" : "; ") + load_text(e);
    Workload w{"load", "load relationships by key (5 types)", text, "", std::nullopt, {}, {}, {}, {}, false};
    std::printf("  %s\n", w.name.c_str());
    w.dalq = run_in_child(opt.limits, [&]() -> Side {
      Db h;
      if (Outcome o = h.open(graph_path); !o.ok) return Side{std::nullopt, o.error, {}};
      // Filled by the setup in the order of g.edges, so params[i] belongs to g.edges[i]. They are
      // held by pointer so that growing the list does not move the parameter sets.
      std::vector<std::unique_ptr<Params>> params;
      return measure(
          [&]() -> Outcome {
            for (size_t i = 0; i < g.edges.size(); ++i)
              if (Outcome o = run_text(h.db, load_text(g.edges[i]), params[i]->p); !o.ok) return o;
            // The closing count is part of the timed function here and in the SQL version below,
            // so the two sides do the same work and return one row to compare.
            return run_text(h.db, "MATCH ()-[r]->() RETURN count(r)");
          },
          0, 1, [&]() -> Outcome {
            for (const HubEdges& e : g.edges) {
              params.push_back(std::make_unique<Params>());
              if (Outcome o = set_edge_rows(params.back()->p, g, e, 0, e.pairs.size()); !o.ok) return o;
            }
            return {};
          });
    });
    // Passing the number of pairs as the batch size puts each type into a single batch, as the
    // engine gets each type in a single statement.
    w.sql = measure(
        [&]() -> Outcome {
          for (const HubEdges& e : g.edges)
            if (Outcome o = load_hub_edges(plain, g, e, e.pairs.size()); !o.ok) return o;
          return plain.run(kHubSqlCountEdges);
        },
        0, 1);
    // The statistics the reads are planned on (not timed).
    if (Outcome o = plain.exec("ANALYZE"); !o.ok) w.sql = Side{std::nullopt, o.error, {}};
    const bool failed = !w.dalq.timing;
    ws.push_back(std::move(w));
    if (failed) {
      print_table(ws, opt, g);
      return 1;
    }
  }

  // ---- the read shapes ----
  const auto add = [&](Workload w, const DalqFn& main, const DalqFn& twin, const RunFn& sql) {
    // A workload that is not wanted is still added, marked as skipped, so the report has an entry
    // for each one.
    if (!wanted(opt.only, w.name)) {
      w.skipped = true;
      ws.push_back(std::move(w));
      return;
    }
    std::printf("  %s\n", w.name.c_str());
    // An empty function means the workload has no such side. The engine's sides each get a child
    // of their own, so one that runs out of time or memory does not take the other with it; the
    // SQL side runs in this process on the open connection.
    if (main) w.dalq = time_dalq(graph_path, opt, main);
    if (twin) w.twin_side = time_dalq(graph_path, opt, twin);
    if (sql) w.sql = measure(sql, opt.warmup, opt.reps);
    ws.push_back(std::move(w));
  };
  const auto text_fn = [](const std::string& text) -> DalqFn {
    // The text is copied into the returned function, which outlives the argument it was made from.
    return [text](DalqDatabase* db) { return run_text(db, text); };
  };
  const auto sql_fn = [&](const char* sql, std::vector<std::string> args = {}) -> RunFn {
    // The connection is held by reference and must stay open while the reads run. The arguments
    // are copied, but of the SQL only the pointer is kept, which suits the constants passed here.
    return [&plain, sql, args] { return plain.run(sql, args); };
  };
  std::printf("reads ...\n");
  const auto shape = shape_workload;

  // 1: the shortest walk between two named packages, the far end a hub.
  {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Hubs come first in the names, then the metas, so the start is picked behind both and the end
    // from the hubs in turn. For i = 1 the offset is 7919 + 101 = 8020 before the remainder is
    // taken. The fixed stride spreads the starts and picks the same ones on each run.
    for (uint32_t i = 0; i < 10; ++i)
      pairs.emplace_back(g.names[HubGraph::kHubs + HubGraph::kMetas + (i * 7919 + 101) % (g.pkgs - 20)],
                         g.names[i % HubGraph::kHubs]);
    // Finds all walks of one to four steps and keeps the shortest length. The twin asks the same
    // but binds both ends in a MATCH of their own first, so a difference in time comes from how
    // the ends are found.
    const std::string main =
        "MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l ORDER BY l LIMIT 1";
    const std::string twin =
        "MATCH (a:Pkg {name: $x}), (b:Pkg {name: $y}) MATCH p = (a)-[:DEPENDS*1..4]->(b) "
        "RETURN length(p) AS l ORDER BY l LIMIT 1";
    add(shape("1", "10 shortest DEPENDS*1..4 to a hub", main, twin, Goal{Ref::Twin, 2}),
        [&, main](DalqDatabase* db) { return run_pairs(db, main, pairs); },
        [&, twin](DalqDatabase* db) { return run_pairs(db, twin, pairs); },
        [&] {
          // Has to number the rows exactly as run_pairs does, or equal answers would compare as
          // different.
          Outcome all;
          for (size_t i = 0; i < pairs.size(); ++i) {
            Outcome o = plain.run(kHubSqlShortestWalk, {pairs[i].first, pairs[i].second});
            if (!o.ok) return o;
            for (std::string& r : o.rows) all.rows.push_back(std::to_string(i) + ":" + r);
          }
          return all;
        });
  }
  // 2: a list of names, each looked up (OPTIONAL MATCH), all present.
  {
    std::vector<std::string> names;
    std::string json = "[";
    for (uint32_t i = 0; i < 1000; ++i) {
      // The remainder keeps each pick among the packages, so all names are found. That is what
      // makes OPTIONAL MATCH and the plain MATCH of the twin give the same answer.
      names.push_back(g.names[(uint64_t{i} * 7919 + 13) % g.pkgs]);
      // The names are placed between the quotes as they are, so this relies on them holding no
      // quote or backslash.
      json += (i ? ",\"" : "\"") + names.back() + "\"";
    }
    json += "]";
    const std::string main = "UNWIND $list AS x OPTIONAL MATCH (p:Pkg {name: x}) RETURN x, p.size AS size";
    const std::string twin = "UNWIND $list AS x MATCH (p:Pkg {name: x}) RETURN x, p.size AS size";
    const auto with_list = [json](const std::string& text) -> DalqFn {
      return [json, text](DalqDatabase* db) -> Outcome {
        // The list is parsed anew on each repetition and so counts towards the time, for the main
        // text and its twin alike.
        Params p;
        char* err = nullptr;
        if (dalq_query_params_set_json(p.p, u8("list"), 4, u8(json.c_str()), json.size(), &err) != DALQ_OK)
          return Outcome::failure(take(err, "set_json failed"));
        return run_text(db, text, p.p);
      };
    };
    add(shape("2", "UNWIND 1000 names OPTIONAL MATCH by name", main, twin, Goal{Ref::Twin, 2}), with_list(main),
        with_list(twin), [&, names]() -> Outcome {
          Outcome all;
          for (const std::string& x : names) {
            Outcome o = plain.run(kHubSqlSizeByName, {x});
            if (!o.ok) return o;
            // Writes the row OPTIONAL MATCH would give for a name that is not found, so the
            // answers would still agree if the list held one.
            if (o.rows.empty()) all.rows.push_back(x + "|null");
            for (const std::string& r : o.rows) all.rows.push_back(x + "|" + r);
          }
          return all;
        });
  }
  // 3: the packages that depend on a hub, by a pattern predicate.
  {
    const std::string hub = g.names[0];
    // The predicate lets each package through at most once, however many relationships lead to the
    // hub. The twin gets a row per relationship, hence its DISTINCT.
    const std::string main = "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: '" + hub + "'}) RETURN count(p)";
    const std::string twin = "MATCH (p:Pkg)-[:DEPENDS]->(:Pkg {name: '" + hub + "'}) RETURN count(DISTINCT p)";
    add(shape("3", "count dependents of a hub (pattern predicate)", main, twin, Goal{Ref::Twin, 2}), text_fn(main),
        text_fn(twin), sql_fn(kHubSqlDependentsOfName, {hub}));
  }
  // 4: the packages without a maintainer.
  {
    // A package without a maintainer gets one row with m null, and one with maintainers gets only
    // rows where m is set. After the filter each unmaintained package is therefore counted once.
    const std::string main =
        "MATCH (p:Pkg) OPTIONAL MATCH (m:Maint)-[:MAINTAINS]->(p) WITH p, m WHERE m IS NULL RETURN count(p)";
    const std::string twin = "MATCH (p:Pkg) WHERE NOT (p)<-[:MAINTAINS]-(:Maint) RETURN count(p)";
    add(shape("4", "count unmaintained (OPTIONAL MATCH, IS NULL)", main, twin, Goal{Ref::Twin, 2}), text_fn(main),
        text_fn(twin), sql_fn(kHubSqlUnmaintained));
  }
  // 5: a page of names in descending order (the name has a property index).
  {
    // Only the first 110 packages of the descending order are needed, so walking the index from
    // its end can stop early where sorting has to read all names.
    const std::string main = "MATCH (p:Pkg) RETURN p.name ORDER BY p.name DESC SKIP 100 LIMIT 10";
    add(shape("5", "names DESC SKIP 100 LIMIT 10", main, "", Goal{Ref::Sql, 2}), text_fn(main), nullptr,
        sql_fn(kHubSqlNamesDescPage));
  }
  // 6: counts.
  add(shape("6", "count Pkg", "MATCH (n:Pkg) RETURN count(n)", "", Goal{Ref::Sql, 2}),
      text_fn("MATCH (n:Pkg) RETURN count(n)"), nullptr, sql_fn(kHubSqlCountPkg));
  // The pattern has a direction, so each relationship is matched once; without one it would be
  // matched from both ends.
  add(shape("6", "count relationships", "MATCH ()-[r]->() RETURN count(r)", "", Goal{Ref::Sql, 2}),
      text_fn("MATCH ()-[r]->() RETURN count(r)"), nullptr, sql_fn(kHubSqlCountEdges));
  add(shape("6", "count DEPENDS", "MATCH ()-[r:DEPENDS]->() RETURN count(r)", "", Goal{Ref::Sql, 2}),
      text_fn("MATCH ()-[r:DEPENDS]->() RETURN count(r)"), nullptr, sql_fn(kHubSqlCountDepends));
  // 7: grouped aggregates.
  {
    const std::string top = "MATCH (p:Pkg)-[:DEPENDS]->(q) RETURN p.name, count(*) AS c ORDER BY c DESC LIMIT 10";
    add(shape("7", "top 10 by DEPENDS out", top, "", Goal{Ref::Sql, 3}), text_fn(top), nullptr,
        sql_fn(kHubSqlTopDependers));
    // Packages without a section form a group of their own under null, and avg leaves out those
    // without a size while count(*) keeps them.
    const std::string sections = "MATCH (p:Pkg) RETURN p.section AS section, count(*) AS c, avg(p.size) AS a";
    add(shape("7", "per section count, avg(size)", sections, "", Goal{Ref::Sql, 3}), text_fn(sections), nullptr,
        sql_fn(kHubSqlSections));
  }

  // 9: ordered pages under filters: null tests, two sort keys, a range few
  // nodes pass (the sort key's index walked, or the candidates sorted).
  {
    // Each entry holds the workload's name, the engine's text and the SQL for the same page. Where
    // sizes can be equal, the name as second sort key settles the order, so that LIMIT cuts both
    // answers at the same row.
    const std::pair<const char*, std::pair<std::string, const char*>> pages[] = {
        {"section IS NOT NULL, names DESC SKIP 100",
         {"MATCH (p:Pkg) WHERE p.section IS NOT NULL RETURN p.name ORDER BY p.name DESC SKIP 100 LIMIT 10",
          kHubSqlSectionNamesDescPage}},
        {"two null tests, names DESC SKIP 100",
         {"MATCH (p:Pkg) WHERE p.section IS NOT NULL AND p.size IS NOT NULL RETURN p.name ORDER BY p.name DESC "
          "SKIP 100 LIMIT 10",
          kHubSqlSectionSizeNamesDescPage}},
        {"size IS NOT NULL ORDER BY size, name LIMIT 5",
         {"MATCH (p:Pkg) WHERE p.size IS NOT NULL RETURN p.name, p.size ORDER BY p.size, p.name LIMIT 5",
          kHubSqlSmallestSizes}},
        {"size > 500000 ORDER BY size DESC, name LIMIT 10",
         {"MATCH (p:Pkg) WHERE p.size > 500000 RETURN p.name, p.size ORDER BY p.size DESC, p.name LIMIT 10",
          kHubSqlLargeSizesDesc}},
        {"size > 524000 (few) ORDER BY name LIMIT 10",
         {"MATCH (p:Pkg) WHERE p.size > 524000 RETURN p.name ORDER BY p.name LIMIT 10", kHubSqlRareSizesByName}},
    };
    for (const auto& [name, texts] : pages)
      add(shape("9", name, texts.first, "", Goal{Ref::Sql, 3}), text_fn(texts.first), nullptr, sql_fn(texts.second));
  }
  // 10: counts per relationship type (the statistics hold them).
  {
    const std::string text = "MATCH ()-[r]->() RETURN type(r), count(*) ORDER BY 1";
    add(shape("10", "count per relationship type", text, "", Goal{Ref::Sql, 3}), text_fn(text), nullptr,
        sql_fn(kHubSqlCountPerType));
  }
  // 11: a function per row, grouped.
  {
    // Groups by the part of the name before the first hyphen, so "a-1" and "a-2" count together
    // under "a". Sorting by the stem as well fixes the order of groups of equal size.
    const std::string text =
        "MATCH (p:Pkg) RETURN split(p.name, '-')[0] AS stem, count(*) AS c ORDER BY c DESC, stem LIMIT 5";
    add(shape("11", "split(name)[0] count, top 5", text, "", Goal{Ref::Sql, 3}), text_fn(text), nullptr,
        sql_fn(kHubSqlNameStems));
  }
  // 14: a relationship's property as the filter of a count, an aggregate of
  // an aggregate over one hop, a computed sort key with LIMIT.
  {
    // A relationship without alt compares as null and is not counted.
    const std::string alt = "MATCH ()-[r:DEPENDS]->() WHERE r.alt > 'm' RETURN count(r)";
    add(shape("14", "DEPENDS with alt > 'm' count(r)", alt, "", Goal{Ref::Sql, 3}), text_fn(alt), nullptr,
        sql_fn(kHubSqlAltAboveM));
    // The first step counts the DEPENDS of each package, the second averages those counts by
    // section. Packages with no DEPENDS never reach the first step: out-degrees of 3, 1 and 0 in
    // one section give a count of 2 and an average of 2.
    const std::string degrees =
        "MATCH (p:Pkg)-[:DEPENDS]->() WITH p, count(*) AS d RETURN p.section, count(p), avg(d)";
    add(shape("14", "per section count, avg(out-degree)", degrees, "", Goal{Ref::Sql, 3}), text_fn(degrees), nullptr,
        sql_fn(kHubSqlSectionDegrees));
    // The sort key is computed per row, so the order of the name index does not help and each name
    // has to be looked at.
    const std::string longest = "MATCH (p:Pkg) RETURN p.name ORDER BY size(p.name) DESC, p.name LIMIT 5";
    add(shape("14", "ORDER BY size(name) DESC, name LIMIT 5", longest, "", Goal{Ref::Sql, 3}), text_fn(longest),
        nullptr, sql_fn(kHubSqlLongestNames));
  }
  // 12: reachability over DEPENDS, a graph with cycles: what a meta package
  // needs, and what needs a hub, at bounds and without, beside recursive
  // CTEs over (node, depth).
  {
    // One question of reachability: along is true to follow DEPENDS away from the start and false
    // to follow them back to it, and an empty k means no upper bound.
    struct Reach {
      const char* name;
      bool along;
      std::optional<int> k;
      std::string start;
    };
    const std::string meta = g.names[HubGraph::kHubs], hub = g.names[0];
    const Reach reaches[] = {{"needs of a task package *1..5", true, 5, meta},
                             {"needs of a task package *1..64", true, 64, meta},
                             {"needs of a task package *", true, std::nullopt, meta},
                             {"needers of a hub *1..2", false, 2, hub},
                             {"needers of a hub *", false, std::nullopt, hub}};
    for (const Reach& r : reaches) {
      const std::string range = r.k ? "*1.." + std::to_string(*r.k) : "*";
      // With along false and k = 2 this gives "MATCH (p:Pkg {name: $x})<-[:DEPENDS*1..2]-(q:Pkg)
      // RETURN count(DISTINCT q)". DISTINCT matters because many walks can end in the same
      // package, and it is the packages that are counted.
      const std::string text = std::string("MATCH (p:Pkg {name: $x})") + (r.along ? "-" : "<-") + "[:DEPENDS" + range +
                               "]" + (r.along ? "->" : "-") + "(q:Pkg) RETURN count(DISTINCT q)";
      // Built from the same direction and bound as the text above, so a new entry in the list
      // needs no SQL of its own.
      const std::string sql = plain_reach_sql({"DEPENDS", "Pkg", "name", r.along, r.k, true, nullptr});
      const std::string start = r.start;
      add(shape("12", r.name, text, "", Goal{Ref::Sql, 3}),
          [text, start](DalqDatabase* db) -> Outcome {
            Params p;
            if (Outcome o = set_text_param(p.p, "x", start); !o.ok) return o;
            return run_text(db, text, p.p);
          },
          nullptr, [&plain, sql, start] { return plain.run(sql, {start}); });
    }
  }
  // 13: expressions beside the hand-written form of the same answer.
  {
    // The workloads of this group have no SQL side; the twin alone gives both the answer and the
    // time to compare with.
    const std::string proj = "MATCH (p:Pkg) RETURN p {.name, .size, .section} AS m";
    const std::string lit = "MATCH (p:Pkg) RETURN {name: p.name, size: p.size, section: p.section} AS m";
    add(shape("13", "map projection (twin: map literal)", proj, lit, Goal{Ref::Twin, 2}), text_fn(proj), text_fn(lit),
        nullptr);
    // A package without DEPENDS must come out as 0. The twin gets there by counting d, which is
    // null in the row OPTIONAL MATCH keeps; count(*) would give 1.
    const std::string count = "MATCH (p:Pkg) RETURN p.name, COUNT { (p)-[:DEPENDS]->() } AS c";
    const std::string optional = "MATCH (p:Pkg) OPTIONAL MATCH (p)-[d:DEPENDS]->() RETURN p.name, count(d) AS c";
    add(shape("13", "COUNT { } per Pkg (twin: OPTIONAL MATCH count)", count, optional, Goal{Ref::Twin, 2}),
        text_fn(count), text_fn(optional), nullptr);
    const std::string exists = "MATCH (p:Pkg) WHERE EXISTS { MATCH (p)-[:DEPENDS]->(q) WHERE q.size > 1000 } "
                               "RETURN count(p)";
    const std::string pattern = "MATCH (p:Pkg) WHERE EXISTS { (p)-[:DEPENDS]->(q) WHERE q.size > 1000 } "
                                "RETURN count(p)";
    add(shape("13", "EXISTS { MATCH } (twin: pattern EXISTS)", exists, pattern, Goal{Ref::Twin, 2}), text_fn(exists),
        text_fn(pattern), nullptr);
    // Both forms append '!' to each name, so ['a', 'b'] becomes ['a!', 'b!']. The fold has to
    // carry the growing list from step to step, which the comprehension does not.
    const std::string fold = "MATCH (p:Pkg) WITH p, [(p)-[:DEPENDS]->(q) | q.name] AS l "
                             "RETURN p.name, reduce(acc = [], x IN l | acc + [x + '!']) AS r";
    const std::string comp = "MATCH (p:Pkg) WITH p, [(p)-[:DEPENDS]->(q) | q.name] AS l "
                             "RETURN p.name, [x IN l | x + '!'] AS r";
    add(shape("13", "reduce() per Pkg (twin: list comprehension)", fold, comp, Goal{Ref::Twin, 2}), text_fn(fold),
        text_fn(comp), nullptr);
    // A regular expression has to match the whole name, so it needs the .* at both ends to mean
    // the same as CONTAINS.
    const std::string regex = "MATCH (p:Pkg) WHERE p.name =~ '.*-12.*' RETURN count(p)";
    const std::string contains = "MATCH (p:Pkg) WHERE p.name CONTAINS '-12' RETURN count(p)";
    add(shape("13", "=~ over names (twin: CONTAINS)", regex, contains, Goal{Ref::Twin, 2}), text_fn(regex),
        text_fn(contains), nullptr);
    // Each path has one step and so length 1: a package with three DEPENDS gives [1, 1, 1] either
    // way, but the first form has to have the path to measure it.
    const std::string paths = "MATCH (p:Pkg) RETURN p.name, [x = (p)-[:DEPENDS]->() | length(x)] AS l";
    const std::string lens = "MATCH (p:Pkg) RETURN p.name, [(p)-[:DEPENDS]->() | 1] AS l";
    add(shape("13", "comprehension naming its path (twin: without)", paths, lens, Goal{Ref::Twin, 2}),
        text_fn(paths), text_fn(lens), nullptr);
    // Here the path itself is returned and cannot be reduced to its length. The twin lists the
    // same three elements in the same order. The filter on one section keeps the answer small.
    const std::string whole = "MATCH (p:Pkg {section: 'games'}) RETURN p.name, [x = (p)-[:DEPENDS]->(q) | x] AS l";
    const std::string parts =
        "MATCH (p:Pkg {section: 'games'}) RETURN p.name, [(p)-[d:DEPENDS]->(q) | [p, d, q]] AS l";
    add(shape("13", "comprehension of its paths, games (twin: [p, d, q])", whole, parts, Goal{Ref::Twin, 2}),
        text_fn(whole), text_fn(parts), nullptr);
    // The nodes of a path are counted from 0, so index 1 is the far end q of a single step.
    const std::string ends = "MATCH (p:Pkg) RETURN p.name, [x = (p)-[:DEPENDS]->(q) | nodes(x)[1].name] AS l";
    const std::string far = "MATCH (p:Pkg) RETURN p.name, [(p)-[:DEPENDS]->(q) | q.name] AS l";
    add(shape("13", "comprehension of nodes(path) (twin: q.name)", ends, far, Goal{Ref::Twin, 2}), text_fn(ends),
        text_fn(far), nullptr);
  }

  // 13: shortest paths over DEPENDS between two packages, along the
  // relationships and either way, beside a recursive CTE over (node, depth)
  // up to a bound and the least depth at which it meets the other end.
  {
    struct Pair {
      const char* name;
      bool directed;
      std::string from, to;
    };
    const Pair pairs[] = {{"task package to a hub, along", true, g.names[HubGraph::kHubs], g.names[0]},
                          {"two leaves, either way", false, g.names[g.names.size() / 3], g.names[g.names.size() - 7]}};
    for (const Pair& pr : pairs) {
      // The arrowhead is the only difference between the two kinds: with it the path must follow
      // the relationships, without it each may be taken from either end.
      const std::string text = std::string("MATCH p = shortestPath((a:Pkg {name: $x})-[:DEPENDS*]-") +
                               (pr.directed ? ">" : "") + "(b:Pkg {name: $y})) RETURN length(p)";
      // Either way, a second recursive step follows the relationships
      // from their other end (each through its own index).
      const std::string along = "SELECT e.dst, r.depth + 1 FROM r CROSS JOIN edge AS e ON e.src = r.node "
                                "AND e.type = 'DEPENDS' WHERE r.depth < 8";
      // The depth grows with each step, so around a cycle the rows would never repeat and the
      // recursion would not end; the limit stops it at depth 8. UNION drops a node reached twice
      // at the same depth. CROSS JOIN makes SQLite keep r as the outer table, so each step looks
      // up the edges of the nodes already reached.
      const std::string step = pr.directed ? along
                                           : along + " UNION SELECT e.src, r.depth + 1 FROM r CROSS JOIN edge AS e ON "
                                                     "e.dst = r.node AND e.type = 'DEPENDS' WHERE r.depth < 8";
      // Starts at the node named by ?1 with depth 0 and takes the least depth at which the one
      // named by ?2 appears. Without HAVING, min over no rows would still return one row holding
      // null; with it, two ends that do not meet give no row.
      const std::string sql =
          "WITH RECURSIVE r(node, depth) AS (SELECT p.node_id, 0 FROM property AS p JOIN node AS n ON n.id = p.node_id "
          "AND n.label = 'Pkg' WHERE p.key = 'name' AND p.value = ?1 UNION " +
          step +
          ") SELECT min(r.depth) FROM r JOIN property AS t ON t.node_id = r.node AND t.key = 'name' AND t.value = ?2 "
          "HAVING min(r.depth) IS NOT NULL";
      const std::string from = pr.from, to = pr.to;
      add(shape("13", pr.name, text, "", Goal{Ref::Sql, 3}),
          [text, from, to](DalqDatabase* db) -> Outcome {
            Params p;
            if (Outcome o = set_text_param(p.p, "x", from); !o.ok) return o;
            if (Outcome o = set_text_param(p.p, "y", to); !o.ok) return o;
            return run_text(db, text, p.p);
          },
          nullptr, [&plain, sql, from, to] { return plain.run(sql, {from, to}); });
      // The same as a value over the two nodes a MATCH found.
      const std::string value = std::string("MATCH (a:Pkg {name: $x}), (b:Pkg {name: $y}) RETURN "
                                            "length(shortestPath((a)-[:DEPENDS*]-") +
                                (pr.directed ? ">" : "") + "(b))) AS d";
      // Uses the same pair and the same SQL as the pattern form before it, so the two forms can be
      // set side by side.
      add(shape("13", std::string(pr.name) + ", as a value", value, "", Goal{Ref::Sql, 3}),
          [value, from, to](DalqDatabase* db) -> Outcome {
            Params p;
            if (Outcome o = set_text_param(p.p, "x", from); !o.ok) return o;
            if (Outcome o = set_text_param(p.p, "y", to); !o.ok) return o;
            return run_text(db, value, p.p);
          },
          nullptr, [&plain, sql, from, to] { return plain.run(sql, {from, to}); });
    }
  }

  // ---- 8: the relationship load by key, on fresh copies of the nodes ----
  std::printf("loads by key ...\n");
  const HubEdges& dep = g.depends();
  const std::string dep_text = load_text(dep);
  // count(r.alt) counts only the relationships that have the property, so a load that lost or
  // invented alternatives shows up even when the number of relationships is right.
  const std::string dep_check = "MATCH ()-[r:DEPENDS]->() RETURN count(r), count(r.alt)";
  // Measures one batch size on all three sides: the engine, SQL on the engine's own tables, and
  // SQL on the plain tables. Each repetition starts from a new copy of a file with nodes only,
  // because a second load into the same file would add to the first. Copying, opening and building
  // rows belong to the setup.
  const auto load_workload = [&](const char* name, size_t batch) {
    Workload w = shape("8", name, dep_text, "", Goal{Ref::SqlLayout, 2});
    if (!wanted(opt.only, w.name)) {
      w.skipped = true;
      ws.push_back(std::move(w));
      return;
    }
    std::printf("  %s\n", w.name.c_str());
    w.dalq = run_in_child(opt.limits, [&]() -> Side {
      Db h;
      // Kept across the repetitions, so the rows are built once and used by each load.
      std::vector<std::unique_ptr<Params>> params;
      return measure(
          [&]() -> Outcome {
            for (const auto& p : params)
              if (Outcome o = run_text(h.db, dep_text, p->p); !o.ok) return o;
            return {};
          },
          0, opt.load_reps,
          [&]() -> Outcome {
            // The connection of the previous repetition must be gone before its file is replaced
            // by the new copy.
            h.close();
            if (Outcome o = copy_db(nodes_path, scratch_path); !o.ok) return o;
            if (Outcome o = h.open(scratch_path); !o.ok) return o;
            // Continues where the existing batches end. With 25000 pairs and batches of 10000, the
            // first setup makes three, the last from 20000 to 25000; the next setup would start at
            // 3 * 10000 = 30000, past the end, and adds none.
            for (size_t from = params.size() * batch; from < dep.pairs.size(); from += batch) {
              params.push_back(std::make_unique<Params>());
              if (Outcome o = set_edge_rows(params.back()->p, g, dep, from, std::min(dep.pairs.size(), from + batch));
                  !o.ok)
                return o;
            }
            return {};
          },
          [&] { return run_text(h.db, dep_check); });
    });
    sqlite3* layout = nullptr;
    w.sql_layout = measure([&] { return load_edges_on_engine_layout(layout, g, dep, batch); }, 0, opt.load_reps,
                           [&]() -> Outcome {
                             // Closes the handle of the previous repetition. It is set to null at
                             // once because the copy below can fail and return, and the close
                             // after the measurement would otherwise meet a handle already closed.
                             if (layout) sqlite3_close_v2(layout);
                             layout = nullptr;
                             // The same starting file as on the engine's side, so both load into
                             // tables and indexes holding the same nodes.
                             if (Outcome o = copy_db(nodes_path, layout_path); !o.ok) return o;
                             if (sqlite3_open(layout_path.c_str(), &layout) != SQLITE_OK)
                               return Outcome::failure(sqlite3_errmsg(layout));
                             return {};
                           },
                           [&] { return count_edges_on_engine_layout(layout, dep.type); });
    if (layout) sqlite3_close_v2(layout);
    PlainGraph scratch;
    // Takes the same batch size as the other two sides but starts from the plain file with nodes
    // only. Its connection is also closed before the copy replaces the file under it.
    w.sql = measure([&] { return load_hub_edges(scratch, g, dep, batch); }, 0, opt.load_reps,
                    [&]() -> Outcome {
                      scratch.close();
                      if (Outcome o = copy_db(plain_nodes_path, plain_scratch_path); !o.ok) return o;
                      if (std::string e = scratch.open(plain_scratch_path, false); !e.empty())
                        return Outcome::failure(e);
                      return {};
                    },
                    [&] { return scratch.run(kHubSqlCountDependsAlt); });
    ws.push_back(std::move(w));
  };
  // A batch as large as the whole list makes a single statement.
  load_workload("DEPENDS by key, one statement", dep.pairs.size());
  const std::string batched = "DEPENDS by key, " + std::to_string(opt.batch) + "-row batches";
  load_workload(batched.c_str(), opt.batch);

  print_table(ws, opt, g);
  write_json(ws, opt, g);
  // Closed before the files are removed, as this connection still has one of them open.
  plain.close();
  if (!opt.keep) {
    for (const std::string& p : files) remove_db(p);
    // Only the directory the run made for itself is removed, and fs::remove takes a directory only
    // when it is empty, so anything else put there is kept. Errors go into ec and do not change
    // the result.
    if (opt.dir.empty()) fs::remove(dir, ec);
  }
  return 0;
}

}  // namespace
}  // namespace dalq_bench

int main(int argc, char** argv) {
  // With line buffering each progress line appears when it is finished, also when the output goes
  // to a pipe or a file. It has to be set before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  dalq_bench::Options opt;
  if (!dalq_bench::parse_args(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: dalq_bench_hubs [--n 100000] [--seed S] [--reps R] [--warmup W] [--load-reps R] "
                 "[--batch ROWS] [--json FILE] [--dir DIR] [--keep] [--timeout S] [--mem-mb M] [--only TEXT]...\n");
    // Wrong usage ends with 2, which keeps it apart from the 1 that run returns when the graph
    // could not be built.
    return 2;
  }
  return dalq_bench::run(opt);
}
