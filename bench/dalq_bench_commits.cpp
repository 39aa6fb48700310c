// The commit-history benchmark: a generated graph shaped like a source
// repository's history (a deep DAG of about 80,000 commits with long
// first-parent chains and a merge every few commits, a few thousand authors,
// touched files with a power-law popularity; dalq_bench_commits_graph.h) and
// statement shapes over it, each beside hand-written SQL on the same SQLite
// (plain tables, each statement prepared once) and/or a twin text, answers
// compared.
//
//   dalq_bench_commits [--n 80000] [--seed S] [--reps R] [--warmup W]
//                      [--json FILE] [--dir DIR] [--keep] [--timeout S]
//                      [--mem-mb M] [--only TEXT]...
//
// Every engine side runs in a child process with a time and memory limit
// (n/a and the reason when it fails); --only runs the workloads whose name
// holds one of the texts (the graph is always loaded). To add a shape, add a
// ReadShape to the list in run(): its text, its parameters, its SQL and its
// goal.
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "dalq.h"
#include "dalq_bench_commits_graph.h"
#include "dalq_bench_commits_sql.h"
#include "dalq_bench_driver.h"
#include "dalq_bench_runner.h"

namespace dalq_bench {
namespace {

namespace fs = std::filesystem;

// Settings of one run, holding the defaults a plain call uses. parse_args keeps the numbers in
// range (n from 1000 to 10,000,000, at least one repetition, no negative warm-up), so run() and
// the functions below it use them unchecked.
struct Options {
  uint32_t n = 80000;
  uint64_t seed = 42;
  int reps = 5;
  int warmup = 1;
  ChildLimits limits{120, 8192};
  std::string json_path = "dalq_bench_commits.json";
  std::string dir;
  bool keep = false;
  std::vector<std::string> only;
};

// Each option that takes a value reads it with ++i, so the loop steps over it. When such an option
// comes last, has_value is false, its branch is passed over and the final else rejects the command
// line. Number text without leading digits reads as 0: "--n abc" fails the range test, while
// "--reps abc" is raised to 1. On false, opt may already hold the options read before the bad one.
bool parse_args(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--n" && has_value) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      // Tested while still a long, so a negative or huge value is refused here instead of wrapping
      // round in the cast to 32 bits.
      if (v < 1000 || v > 10000000) return false;
      opt.n = static_cast<uint32_t>(v);
    } else if (a == "--seed" && has_value) {
      opt.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--reps" && has_value) {
      opt.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--warmup" && has_value) {
      opt.warmup = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--json" && has_value) {
      opt.json_path = argv[++i];
    } else if (a == "--dir" && has_value) {
      opt.dir = argv[++i];
    } else if (a == "--timeout" && has_value) {
      opt.limits.timeout_s = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mem-mb" && has_value) {
      // The 256L matches the long that atol returns; std::max needs both arguments of one type.
      opt.limits.mem_mb = std::max(256L, std::atol(argv[++i]));
    } else if (a == "--only" && has_value) {
      // Repeated --only options add up; a workload runs when its name holds at least one of the
      // texts.
      opt.only.push_back(argv[++i]);
    } else if (a == "--keep") {
      opt.keep = true;
    } else {
      return false;
    }
  }
  return true;
}

// ---- loading the engine's graph ----

// The node loads: one UNWIND of row maps per label.
const char* const kCommitNodes =
    "UNWIND $rows AS r CREATE (:Commit {sha: r.sha, time: r.time, subject: r.subject, is_merge: r.is_merge})";
const char* const kPersonNodes = "UNWIND $rows AS r CREATE (:Person {name: r.name, email: r.email})";
const char* const kFileNodes = "UNWIND $rows AS r CREATE (:File {path: r.path})";
// Run after the nodes and before the relationships: the three MATCH keys of the relationship loads
// (sha, email, path) are exactly the keys indexed here.
const char* const kIndexes =
    "CREATE INDEX commit_sha FOR (c:Commit) ON (c.sha); CREATE INDEX person_email FOR (p:Person) ON (p.email); "
    "CREATE INDEX file_path FOR (f:File) ON (f.path)";
// The relationship loads by key.
const char* const kParentRels =
    "UNWIND $rows AS r MATCH (a:Commit {sha: r.s}), (b:Commit {sha: r.d}) CREATE (a)-[:PARENT {n: r.n}]->(b)";
// Row key s is the commit's sha, and d the key of the far end: another sha, an email or a path,
// depending on the load.
const char* const kAuthoredRels =
    "UNWIND $rows AS r MATCH (a:Commit {sha: r.s}), (b:Person {email: r.d}) CREATE (a)-[:AUTHORED_BY]->(b)";
const char* const kTouchesRels =
    "UNWIND $rows AS r MATCH (a:Commit {sha: r.s}), (b:File {path: r.d}) CREATE (a)-[:TOUCHES]->(b)";

// The row maps of every load, made before the load is timed: the commits,
// persons and files, then PARENT, AUTHORED_BY and TOUCHES.
struct EngineLoadRows {
  // One parameter set per UNWIND text, each bound under the name "rows" because every load text
  // reads $rows.
  Params commits, persons, files, parents, authored, touches;
};

// Turns the graph's arrays into one flat cell list per load, row after row, with the cells of a
// row in the order of the key names handed to set_row_maps. Two commits with four keys make eight
// cells, and the second commit's sha is cell 4. A push order that differs from the key list would
// put values under the wrong keys. The first failure ends the work and is returned.
Outcome make_engine_load_rows(const CommitGraph& g, EngineLoadRows& rows) {
  std::vector<DalqCell> cells;
  for (uint32_t c = 0; c < g.commits(); ++c) {
    cells.push_back(text_cell(g.shas[c]));
    cells.push_back(int_cell(g.times[c]));
    cells.push_back(text_cell(g.subjects[c]));
    cells.push_back(bool_cell(g.is_merge(c)));
  }
  if (Outcome o = set_row_maps(rows.commits.p, "rows", {"sha", "time", "subject", "is_merge"}, cells, g.commits());
      !o.ok)
    return o;
  cells.clear();
  for (size_t i = 0; i < g.person_emails.size(); ++i) {
    cells.push_back(text_cell(g.person_names[i]));
    cells.push_back(text_cell(g.person_emails[i]));
  }
  if (Outcome o = set_row_maps(rows.persons.p, "rows", {"name", "email"}, cells, g.person_emails.size()); !o.ok)
    return o;
  cells.clear();
  for (const std::string& path : g.file_paths) cells.push_back(text_cell(path));
  if (Outcome o = set_row_maps(rows.files.p, "rows", {"path"}, cells, g.file_paths.size()); !o.ok) return o;
  cells.clear();
  // Counted while the cells are pushed, since the number of PARENT rows is not the number of
  // commits: a commit gives no, one or two rows.
  size_t parents = 0;
  for (uint32_t c = 0; c < g.commits(); ++c) {
    // A negative index means there is no such parent. First parent 7 and second parent -1 give one
    // row with n = 1; parents 7 and 4 give two rows, n = 1 to commit 7 and n = 2 to commit 4.
    const int32_t ps[] = {g.first_parent[c], g.second_parent[c]};
    for (int i = 0; i < 2; ++i) {
      if (ps[i] < 0) continue;
      cells.push_back(text_cell(g.shas[c]));
      cells.push_back(text_cell(g.shas[static_cast<size_t>(ps[i])]));
      // The position of the parent, counted from 1. P1 picks first parents by n = 1, so the
      // numbering must stay as it is.
      cells.push_back(int_cell(i + 1));
      ++parents;
    }
  }
  if (Outcome o = set_row_maps(rows.parents.p, "rows", {"s", "d", "n"}, cells, parents); !o.ok) return o;
  cells.clear();
  for (uint32_t c = 0; c < g.commits(); ++c) {
    cells.push_back(text_cell(g.shas[c]));
    cells.push_back(text_cell(g.person_emails[g.author_of[c]]));
  }
  if (Outcome o = set_row_maps(rows.authored.p, "rows", {"s", "d"}, cells, g.commits()); !o.ok) return o;
  cells.clear();
  for (const auto& [c, f] : g.touches) {
    cells.push_back(text_cell(g.shas[c]));
    cells.push_back(text_cell(g.file_paths[f]));
  }
  return set_row_maps(rows.touches.p, "rows", {"s", "d"}, cells, g.touches.size());
}

// Runs the loads in a fixed order: nodes, indexes, relationships. A relationship row whose MATCH
// finds no end node creates nothing and raises no error, so the nodes must exist first. The null
// parameter pointer marks the index text, which has no $rows. The first failing step ends the
// load.
Outcome load_engine(DalqDatabase* db, const EngineLoadRows& rows) {
  const std::pair<const char*, const Params*> steps[] = {
      {kCommitNodes, &rows.commits}, {kPersonNodes, &rows.persons},   {kFileNodes, &rows.files},
      {kIndexes, nullptr},           {kParentRels, &rows.parents},    {kAuthoredRels, &rows.authored},
      {kTouchesRels, &rows.touches}};
  for (const auto& [text, params] : steps)
    if (Outcome o = params ? run_text(db, text, params->p) : run_text(db, text); !o.ok) return o;
  return {};
}

// What a load wrote: the nodes and relationships of each label and type,
// and the values of each key.
const char* const kLoadCheck =
    "MATCH (c:Commit) WITH count(c) AS c, count(c.sha) + count(c.time) + count(c.subject) + count(c.is_merge) AS cv "
    "MATCH (p:Person) WITH c, cv, count(p) AS p, count(p.name) + count(p.email) AS pv "
    "MATCH (f:File) WITH c, cv, p, pv, count(f) AS f, count(f.path) AS fv "
    "MATCH ()-[r]->() WITH c, cv, p, pv, f, fv, count(r) AS r, count(r.n) AS rn "
    "RETURN c, cv, p, pv, f, fv, r, rn";

// ---- the read shapes ----

// A text run once per list of parameter values (each a list of (name,
// text)), each answer row prefixed with the run's number when there are
// several.
using ParamRuns = std::vector<std::vector<std::pair<std::string, std::string>>>;

// One parameter set serves all runs, and each run sets its names again before the text is
// executed, so every run of a shape has to list the same names. With several runs the prefix tells
// equal answers apart: the row 1 of run 3 becomes "3:1". A single run gets no prefix. A failing
// run returns its own outcome and the rows gathered so far are dropped.
Outcome run_with(DalqDatabase* db, const std::string& text, const ParamRuns& runs) {
  if (runs.empty()) return run_text(db, text);
  Params p;
  Outcome all;
  for (size_t i = 0; i < runs.size(); ++i) {
    for (const auto& [name, value] : runs[i])
      if (Outcome o = set_text_param(p.p, name.c_str(), value); !o.ok) return o;
    Outcome o = run_text(db, text, p.p);
    if (!o.ok) return o;
    for (std::string& r : o.rows) all.rows.push_back(runs.size() > 1 ? std::to_string(i) + ":" + r : r);
  }
  return all;
}

// The SQL counterpart of run_with. It must add the same run prefix under the same condition, or
// equal answers would compare as different.
Outcome sql_with(PlainGraph& plain, const std::string& sql, const ParamRuns& runs) {
  if (runs.empty()) return plain.run(sql);
  Outcome all;
  for (size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::string> args;
    // Only the values are passed on, by position: for R5, which lists x and then y, ?1 is x and ?2
    // is y.
    for (const auto& v : runs[i]) args.push_back(v.second);
    Outcome o = plain.run(sql, args);
    if (!o.ok) return o;
    for (std::string& r : o.rows) all.rows.push_back(runs.size() > 1 ? std::to_string(i) + ":" + r : r);
  }
  return all;
}

// One statement shape: the engine's text (and its twin's, if any) and the
// SQL, run with the same parameters: the SQL's ?1, ?2, ... take the values
// of each run in the order listed.
struct ReadShape {
  const char* shape;
  std::string name;
  std::string cypher;
  // Another text for the same answer, timed as a side of its own; empty when the shape has none.
  std::string twin;
  std::string sql;
  // Empty for a text without parameters, which then runs once.
  ParamRuns runs;
  std::optional<Goal> goal;
};

// Ancestors of the main line's head (or descendants of an old commit) by
// walks of 1 .. k PARENT relationships (k none: any length).
std::string reach_text(Along along, std::optional<int> k, bool far_label, const char* ret) {
  // k = 5 gives "*1..5"; no k gives "*", a walk of one or more steps without an upper bound.
  const std::string range = k ? "*1.." + std::to_string(*k) : "*";
  const std::string far = far_label ? "(a:Commit)" : "(a)";
  // PARENT points from a commit to its parent, so following the arrow finds ancestors and going
  // against it finds descendants. With k = 5, a label and "count(DISTINCT a)", the ancestors' text
  // is "MATCH (c:Commit {sha: $h})-[:PARENT*1..5]->(a:Commit) RETURN count(DISTINCT a)"; for
  // descendants the middle reads "<-[:PARENT*1..5]-".
  return std::string("MATCH (c:Commit {sha: $h})") + (along == Along::Ancestors ? "-" : "<-") + "[:PARENT" + range +
         "]" + (along == Along::Ancestors ? "->" : "-") + far + " RETURN " + ret;
}

// Declared ahead because read_shapes, which calls it, comes first.
void add_plan_shapes(const CommitGraph& g, std::vector<ReadShape>& s);

// Builds the list that run() works through in this order. The R shapes walk PARENT and take their
// commits as parameters; the P shapes added at the end have none. Each entry's Cypher and SQL must
// ask the same question, since their answers are compared.
std::vector<ReadShape> read_shapes(const CommitGraph& g) {
  std::vector<ReadShape> s;
  const ParamRuns head = {{{"h", g.shas[g.main_head]}}};
  // An old commit on the main line: most of the history descends from it.
  uint32_t old = g.main_head;
  // Follows first parents for nine tenths of the commit count, at most 72,000 steps for 80,000
  // commits, and stops early at a commit without a parent when the chain is shorter. At the
  // largest n, 9 * 10,000,000 still fits in 32 bits.
  for (uint32_t steps = 0; steps < 9 * g.commits() / 10 && g.first_parent[old] >= 0; ++steps)
    old = static_cast<uint32_t>(g.first_parent[old]);
  const ParamRuns old_commit = {{{"h", g.shas[old]}}};
  const Goal reach_goal{Ref::Sql, 3};
  for (const std::optional<int> k : {std::optional<int>(5), std::optional<int>(20), std::optional<int>(30),
                                     std::optional<int>(64), std::optional<int>()}) {
    const std::string ks = k ? std::to_string(*k) : std::string("any");
    // The last two arguments of sql_reach have to follow the Cypher text: the first of them says
    // whether the far node has a label, the second is true beside DISTINCT a.sha and false beside
    // count(DISTINCT a).
    s.push_back({"R1", "ancestors *1.." + ks + " count(DISTINCT a)",
                 reach_text(Along::Ancestors, k, true, "count(DISTINCT a)"), "",
                 sql_reach(Along::Ancestors, k, true, false), head, reach_goal});
  }
  for (const std::optional<int> k : {std::optional<int>(20), std::optional<int>(64), std::optional<int>()}) {
    const std::string ks = k ? std::to_string(*k) : std::string("any");
    s.push_back({"R2", "descendants *1.." + ks + " count(DISTINCT a)",
                 reach_text(Along::Descendants, k, true, "count(DISTINCT a)"), "",
                 sql_reach(Along::Descendants, k, true, false), old_commit, reach_goal});
  }
  s.push_back({"R3", "ancestors *1..64 DISTINCT a.sha", reach_text(Along::Ancestors, 64, true, "DISTINCT a.sha"), "",
               sql_reach(Along::Ancestors, 64, true, true), head, reach_goal});
  s.push_back({"R3", "ancestors * DISTINCT a.sha", reach_text(Along::Ancestors, std::nullopt, true, "DISTINCT a.sha"),
               "", sql_reach(Along::Ancestors, std::nullopt, true, true), head, reach_goal});
  // The same question as R1 at 64 hops, without the label on the far node. The load puts PARENT
  // only between commits, so the answer is the same and only the work of testing the label
  // differs.
  s.push_back({"R4", "ancestors *1..64 count(DISTINCT a), no label",
               reach_text(Along::Ancestors, 64, false, "count(DISTINCT a)"), "",
               sql_reach(Along::Ancestors, 64, false, false), head, reach_goal});
  {
    // Ten pairs: five whose second commit is an ancestor of the first (the
    // main line's head, commits at several depths), five the other way round.
    ParamRuns pairs;
    // For 80,000 commits the depths are 6,666 steps for i = 1 up to 33,333 for i = 5, cut short
    // where the chain ends. Each depth adds the pair both ways round, so runs 0, 2, 4, ... ask
    // whether an ancestor is one (count 1) and runs 1, 3, 5, ... ask the reverse, which a graph
    // without cycles answers with 0.
    for (uint32_t i = 1; i <= 5; ++i) {
      uint32_t c = g.main_head;
      for (uint32_t steps = 0; steps < i * g.commits() / 12 && g.first_parent[c] >= 0; ++steps)
        c = static_cast<uint32_t>(g.first_parent[c]);
      pairs.push_back({{"x", g.shas[g.main_head]}, {"y", g.shas[c]}});
      pairs.push_back({{"x", g.shas[c]}, {"y", g.shas[g.main_head]}});
    }
    s.push_back({"R5", "is ancestor, 10 pairs (pattern predicate)",
                 "MATCH (a:Commit {sha: $x}), (b:Commit {sha: $y}) WHERE (a)-[:PARENT*]->(b) RETURN count(*)", "",
                 kCommitSqlIsAncestor, pairs, reach_goal});
  }
  add_plan_shapes(g, s);
  return s;
}

// Ordered reads, counts and per-row functions (the plans' shapes): an
// ORDER BY across one relationship, counts the statistics hold, a Boolean
// key, functions computed per commit and grouped, a left join tested for
// null, a text test across a relationship.
void add_plan_shapes(const CommitGraph& g, std::vector<ReadShape>& s) {
  const Goal goal{Ref::Sql, 3};
  // The time of the commit in the middle of the list, written into both P1 texts as a number, so
  // that both sides filter on the same bound.
  const std::string t = std::to_string(g.times[g.commits() / 2]);
  // Keeps only property rows of Commit nodes. It relies on the statement calling its property
  // table p, takes the alias n for itself, and ends in a space so that the next clause can follow
  // directly.
  const char* commit = "JOIN node AS n ON n.id = p.node_id AND n.label = 'Commit' ";
  // The sha after the time makes the order complete: without it, commits with equal times at the
  // edge of the 20 rows could differ between the two sides.
  s.push_back({"P1", "first parents ORDER BY m.time DESC, m.sha LIMIT 20",
               "MATCH (m:Commit)-[r:PARENT]->(p) WHERE r.n = 1 AND m.time >= " + t +
                   " RETURN m.sha, p.sha ORDER BY m.time DESC, m.sha LIMIT 20",
               "",
               "SELECT ms.value, ps.value FROM property AS p " + std::string(commit) +
                   "JOIN edge AS e ON e.src = p.node_id AND e.type = 'PARENT' JOIN edge_property AS en ON en.edge_id = "
                   "e.id AND en.key = 'n' AND en.value = 1 JOIN property AS ms ON ms.node_id = p.node_id AND ms.key = "
                   "'sha' JOIN property AS ps ON ps.node_id = e.dst AND ps.key = 'sha' WHERE p.key = 'time' AND "
                   "p.value >= " +
                   t + " ORDER BY p.value DESC, ms.value LIMIT 20",
               {}, goal});
  // The arrow makes each relationship count once; an undirected pattern would match it from both
  // ends.
  s.push_back({"P2", "count per relationship type", "MATCH ()-[r]->() RETURN type(r), count(*) ORDER BY 1", "",
               "SELECT type, count(*) FROM edge GROUP BY type", {}, goal});
  // The plain tables hold the Boolean as a number, hence 1 in the SQL where the Cypher says true.
  s.push_back({"P3", "count merges (Boolean key)", "MATCH (c:Commit) WHERE c.is_merge = true RETURN count(c)", "",
               "SELECT count(*) FROM property AS p " + std::string(commit) + "WHERE p.key = 'is_merge' AND p.value = 1",
               {}, goal});
  // For the subject "net: fix leak" instr gives 4, and substr takes the first 3 characters, "net",
  // which is also element 0 of the split. A subject without ": " stays whole on both sides; the
  // CASE is there for that. Sorting by area after the count settles ties at the tenth row.
  s.push_back({"P4", "split(subject)[0] count, top 10",
               "MATCH (c:Commit) RETURN split(c.subject, ': ')[0] AS area, count(*) AS n ORDER BY n DESC, area LIMIT 10",
               "",
               "SELECT CASE WHEN instr(p.value, ': ') > 0 THEN substr(p.value, 1, instr(p.value, ': ') - 1) ELSE "
               "p.value END AS area, count(*) AS c FROM property AS p " +
                   std::string(commit) + "WHERE p.key = 'subject' GROUP BY area ORDER BY c DESC, area LIMIT 10",
               {}, goal});
  // strftime returns the year as text, so the CAST is needed to get an integer like the one .year
  // gives. Both sides count in UTC.
  s.push_back({"P5", "datetime.fromepoch(time).year count",
               "MATCH (c:Commit) RETURN datetime.fromepoch(c.time, 0).year AS y, count(*) AS n ORDER BY y", "",
               "SELECT CAST(strftime('%Y', p.value, 'unixepoch') AS INTEGER) AS y, count(*) FROM property AS p " +
                   std::string(commit) + "WHERE p.key = 'time' GROUP BY y ORDER BY y",
               {}, goal});
  // Integer division first gives whole days since the epoch, then the remainder gives a weekday
  // number. A time of 1,000,000 is day 11, and 11 % 7 = 4.
  s.push_back({"P6", "time / 86400 % 7 count",
               "MATCH (c:Commit) RETURN c.time / 86400 % 7 AS d, count(*) AS n ORDER BY d", "",
               "SELECT p.value / 86400 % 7 AS d, count(*) FROM property AS p " + std::string(commit) +
                   "WHERE p.key = 'time' GROUP BY d ORDER BY d",
               {}, goal});
  // A person without commits comes out of the OPTIONAL MATCH as one row with c null. The WITH in
  // between matters: a WHERE directly after OPTIONAL MATCH would belong to the optional pattern
  // and would not remove any person. The twin and the SQL say the same with a negated pattern and
  // NOT EXISTS.
  s.push_back({"P7", "persons without commits (OPTIONAL MATCH, IS NULL)",
               "MATCH (p:Person) OPTIONAL MATCH (p)<-[:AUTHORED_BY]-(c) WITH p, c WHERE c IS NULL RETURN p.email "
               "ORDER BY p.email",
               "MATCH (p:Person) WHERE NOT (p)<-[:AUTHORED_BY]-() RETURN p.email ORDER BY p.email",
               "SELECT e.value FROM node AS n JOIN property AS e ON e.node_id = n.id AND e.key = 'email' WHERE n.label = "
               "'Person' AND NOT EXISTS (SELECT 1 FROM edge WHERE dst = n.id AND type = 'AUTHORED_BY') ORDER BY "
               "e.value",
               {}, goal});
  // DISTINCT because one commit can touch several headers; P9 counts the touches themselves. The
  // SQL compares the last two characters with substr, which respects case as ENDS WITH does, while
  // SQLite's LIKE would by default take ".H" as well. It does not test the label of e.src, because
  // TOUCHES is loaded only from commits.
  s.push_back({"P8", "commits touching *.h count(DISTINCT c)",
               "MATCH (c:Commit)-[:TOUCHES]->(f:File) WHERE f.path ENDS WITH '.h' RETURN count(DISTINCT c)", "",
               "SELECT count(DISTINCT e.src) FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = "
               "'File' JOIN edge AS e ON e.dst = p.node_id AND e.type = 'TOUCHES' WHERE p.key = 'path' AND "
               "substr(p.value, -2) = '.h'",
               {}, goal});
  // Counts and aggregates over one or two hops.
  const char* touches_h =
      "FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'File' JOIN edge AS e ON e.dst = "
      "p.node_id AND e.type = 'TOUCHES' WHERE p.key = 'path' AND substr(p.value, -2) = '.h'";
  // c is bound in every row of a plain MATCH and so never null, which makes count(c) equal to the
  // twin's count(*).
  s.push_back({"P9", "touches of *.h count(c) (twin: count(*))",
               "MATCH (c:Commit)-[:TOUCHES]->(f:File) WHERE f.path ENDS WITH '.h' RETURN count(c)",
               "MATCH (c:Commit)-[:TOUCHES]->(f:File) WHERE f.path ENDS WITH '.h' RETURN count(*)",
               "SELECT count(*) " + std::string(touches_h), {}, goal});
  // The SQL has no list to build: every touch brings one path, so the size of the collected list
  // is the number of rows in the commit's group.
  s.push_back({"P10", "collect(f.path) then size, top 10",
               "MATCH (c:Commit)-[:TOUCHES]->(f:File) WITH c, collect(f.path) AS ps RETURN c.sha, size(ps) AS k "
               "ORDER BY k DESC, c.sha LIMIT 10",
               "",
               "SELECT s.value, count(*) AS k FROM edge AS e JOIN node AS n ON n.id = e.src AND n.label = 'Commit' "
               "JOIN node AS f ON f.id = e.dst AND f.label = 'File' JOIN property AS fp ON fp.node_id = e.dst AND "
               "fp.key = 'path' JOIN property AS s ON s.node_id = e.src AND s.key = 'sha' WHERE e.type = 'TOUCHES' "
               "GROUP BY e.src ORDER BY k DESC, s.value LIMIT 10",
               {}, goal});
  // The path comparison keeps one order of each pair and drops a file paired with itself: a commit
  // touching a.c, b.c and c.c adds one to three pairs. In the SQL, eb.id <> ea.id stands for the
  // Cypher rule that one pattern does not use the same relationship twice.
  s.push_back({"P11", "files changed together, top 10 pairs",
               "MATCH (a:File)<-[:TOUCHES]-(c:Commit)-[:TOUCHES]->(b:File) WHERE a.path < b.path "
               "RETURN a.path, b.path, count(*) AS n ORDER BY n DESC, a.path, b.path LIMIT 10",
               "",
               "SELECT pa.value AS a, pb.value AS b, count(*) AS k FROM edge AS ea JOIN edge AS eb ON eb.src = ea.src "
               "AND eb.type = 'TOUCHES' AND eb.id <> ea.id JOIN node AS c ON c.id = ea.src AND c.label = 'Commit' "
               "JOIN node AS fa ON fa.id = ea.dst AND fa.label = 'File' JOIN node AS fb ON fb.id = eb.dst AND "
               "fb.label = 'File' JOIN property AS pa ON pa.node_id = ea.dst AND pa.key = 'path' JOIN property AS pb "
               "ON pb.node_id = eb.dst AND pb.key = 'path' WHERE ea.type = 'TOUCHES' AND pa.value < pb.value "
               "GROUP BY a, b ORDER BY k DESC, a, b LIMIT 10",
               {}, goal});
}

using DalqFn = std::function<Outcome(DalqDatabase*)>;

// Opens the loaded file inside the child and outside the measured function, so opening is not part
// of the times, and each call starts with a fresh database handle. A failed open gives a side
// without a timing and with the error as its reason.
Side time_dalq(const std::string& path, const Options& opt, const DalqFn& fn) {
  return run_in_child(opt.limits, [&]() -> Side {
    Db h;
    if (Outcome o = h.open(path); !o.ok) return Side{std::nullopt, o.error, {}};
    return measure([&] { return fn(h.db); }, opt.warmup, opt.reps);
  });
}

// Ancestors of `from` within k PARENT hops (k 0: any), counted by a plain
// breadth-first search: the size of the graph's reach, printed beside it.
size_t ancestors_within(const CommitGraph& g, uint32_t from, uint32_t k) {
  std::vector<uint8_t> seen(g.commits());
  std::vector<uint32_t> frontier = {from}, next;
  // Marked but not added to found: the start is not its own ancestor.
  seen[from] = 1;
  size_t found = 0;
  // Each round handles one hop, so a commit is first met at its shortest distance; that is what
  // makes a single seen mark correct together with a limit on depth. On a chain 3 -> 2 -> 1 -> 0
  // from 3 with k = 2, the first round finds 2, the second finds 1, and the result is 2. With k =
  // 0 the loop ends when a round finds nothing new.
  for (uint32_t depth = 0; !frontier.empty() && (k == 0 || depth < k); ++depth) {
    next.clear();
    for (uint32_t c : frontier)
      for (const int32_t p : {g.first_parent[c], g.second_parent[c]})
        if (p >= 0 && !seen[static_cast<size_t>(p)]) {
          // Set when the commit is queued, not when it is expanded, so two children in the same
          // frontier that share a parent count it once.
          seen[static_cast<size_t>(p)] = 1;
          next.push_back(static_cast<uint32_t>(p));
          ++found;
        }
    frontier.swap(next);
  }
  return found;
}

void print_header(const Options& opt, const CommitGraph& g) {
  std::printf("\ndalq_bench_commits: %u commits, %zu persons, %zu files, %llu PARENT, %zu TOUCHES; %d warm-up, %d "
              "repetitions; medians in ms\n\n",
              g.commits(), g.person_emails.size(), g.file_paths.size(),
              static_cast<unsigned long long>(g.parent_count()), g.touches.size(), opt.warmup, opt.reps);
}

// Goes through the phases in order: generate, load every side, time the reads, print, write the
// JSON and clean up. The reads need the files the load wrote, so a failed load ends the run with
// 1. A read that fails shows up in its workload, and the result is still 0.
int run(const Options& opt) {
  // The process id in the default name keeps runs at the same time out of each other's files.
  const fs::path dir = opt.dir.empty()
                           ? fs::temp_directory_path() / ("dalq_bench_commits_" + std::to_string(::getpid()))
                           : fs::path(opt.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string graph_path = (dir / "commits.dalq").string();
  const std::string plain_path = (dir / "commits_plain.sqlite").string();
  const std::string layout_path = (dir / "commits_layout.sqlite").string();
  // A run with --dir and --keep may have left databases here, and loading into them would add a
  // second graph to the first.
  remove_db(graph_path);
  remove_db(plain_path);

  std::printf("generating the graph (n = %u, seed %llu) ...\n", opt.n, static_cast<unsigned long long>(opt.seed));
  const CommitGraph g = make_commit_graph(opt.n, opt.seed);
  {
    size_t merges = 0;
    for (uint32_t c = 0; c < g.commits(); ++c) merges += g.is_merge(c);
    uint32_t chain = 0;
    // Counts the head itself too: a head with three first-parent ancestors gives 4.
    for (int32_t c = static_cast<int32_t>(g.main_head); c >= 0; c = g.first_parent[static_cast<size_t>(c)]) ++chain;
    // The five reach sizes use the depths of R1 from the same head, so they are also the counts R1
    // should return.
    std::printf("  %u commits (%zu merges, the main line's first-parent chain %u long), %zu persons, %zu files, %zu "
                "TOUCHES\n  ancestors of the main line's head within 5, 20, 30, 64 hops and in all: %zu %zu %zu %zu "
                "%zu\n",
                g.commits(), merges, chain, g.person_emails.size(), g.file_paths.size(), g.touches.size(),
                ancestors_within(g, g.main_head, 5), ancestors_within(g, g.main_head, 20),
                ancestors_within(g, g.main_head, 30), ancestors_within(g, g.main_head, 64),
                ancestors_within(g, g.main_head, 0));
  }

  std::vector<Workload> ws;
  std::printf("loading ...\n");
  // Stays open from the load to the end of the reads, because every SQL side runs in this process
  // on this connection.
  PlainGraph plain;
  if (std::string e = plain.open(plain_path, true); !e.empty()) {
    std::fprintf(stderr, "dalq_bench_commits: baseline: %s\n", e.c_str());
    return 1;
  }
  {
    // The shortened text is only for display; load_engine runs all seven steps.
    Workload w = shape_workload("load", "load the graph (row maps, indexes, by key)",
                                std::string(kCommitNodes) + "; ...; " + kParentRels + "; ...", "",
                                Goal{Ref::SqlLayout, 1.5});
    // The child writes the graph file, which stays on disk after it ends and is what the children
    // of the reads open.
    w.dalq = run_in_child(opt.limits, [&]() -> Side {
      Db h;
      if (Outcome o = h.open(graph_path); !o.ok) return Side{std::nullopt, o.error, {}};
      EngineLoadRows rows;
      // No warm-up and a single repetition, because the loads use CREATE: running them again on
      // the same file would store the graph twice. Building the rows and running the load check
      // are passed as separate functions, apart from the load being timed.
      return measure([&] { return load_engine(h.db, rows); }, 0, 1,
                     [&] { return make_engine_load_rows(g, rows); }, [&] { return run_text(h.db, kLoadCheck); });
    });
    w.sql = measure([&] { return load_commit_graph(plain, g); }, 0, 1, nullptr,
                    [&] { return plain.run(kCommitSqlLoadCheck); });
    // The same rows by hand into a copy of the engine's file emptied of its
    // graph and of the indexes CREATE INDEX made (not timed), so that its
    // dictionaries hold what the load made.
    if (w.dalq.timing) {
      // Still null when the lambdas below are made, so they capture it by reference: the
      // preparation opens it, and the load and the check then use it. The index list is shared in
      // the same way, from empty_engine_file to the load.
      sqlite3* layout = nullptr;
      std::vector<std::string> indexes;
      w.sql_layout = measure([&] { return load_commit_graph_on_engine_layout(layout, g, indexes); }, 0, 1,
                             [&]() -> Outcome {
                               // Works on a copy, so the graph file the reads need keeps its
                               // contents.
                               if (Outcome o = copy_db(graph_path, layout_path); !o.ok) return o;
                               if (sqlite3_open(layout_path.c_str(), &layout) != SQLITE_OK)
                                 return Outcome::failure(sqlite3_errmsg(layout));
                               return empty_engine_file(layout, indexes);
                             },
                             [&] { return commit_load_check_on_engine_layout(layout); });
      // Tests the handle and not the outcome: sqlite3_open can leave a handle to be closed even
      // when it fails, while a failed copy leaves it null.
      if (layout) sqlite3_close_v2(layout);
      remove_db(layout_path);
    }
    // The statistics the reads are planned on (not timed).
    if (Outcome o = plain.exec("ANALYZE"); !o.ok) w.sql = Side{std::nullopt, o.error, {}};
    // Taken after ANALYZE, whose failure replaces the SQL side and so counts too, and before w is
    // moved away. A failure of the layout side does not stop the run, as no read depends on it.
    const bool failed = !w.dalq.timing || !w.sql.timing;
    ws.push_back(std::move(w));
    if (failed) {
      print_header(opt, g);
      print_workloads(ws);
      return 1;
    }
  }

  std::printf("reads ...\n");
  for (ReadShape& r : read_shapes(g)) {
    Workload w = shape_workload(r.shape, r.name, r.cypher, r.twin, r.goal);
    if (!wanted(opt.only, w.name)) {
      // A workload left out is still added to the list, marked as skipped, so the report keeps its
      // place.
      w.skipped = true;
      ws.push_back(std::move(w));
      continue;
    }
    std::printf("  %s\n", w.name.c_str());
    // The text and its twin each get a child of their own, so one running into a limit does not
    // take the other with it.
    w.dalq = time_dalq(graph_path, opt, [&](DalqDatabase* db) { return run_with(db, r.cypher, r.runs); });
    if (!r.twin.empty())
      w.twin_side = time_dalq(graph_path, opt, [&](DalqDatabase* db) { return run_with(db, r.twin, r.runs); });
    if (!r.sql.empty()) w.sql = measure([&] { return sql_with(plain, r.sql, r.runs); }, opt.warmup, opt.reps);
    ws.push_back(std::move(w));
  }

  print_header(opt, g);
  print_workloads(ws);
  {
    nlohmann::json root;
    // The format makes 20 characters and a terminator. gmtime is what makes the closing Z true.
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    root["generated_at"] = when;
    root["n"] = opt.n;
    root["seed"] = opt.seed;
    root["parents"] = g.parent_count();
    root["warmup"] = opt.warmup;
    root["repetitions"] = opt.reps;
    root["workloads"] = workloads_json(ws);
    std::ofstream out(opt.json_path);
    out << root.dump(2) << "\n";
    // A file that could not be opened leaves the stream in a failed state and the write above does
    // nothing, so this one test covers that case as well.
    if (!out) std::fprintf(stderr, "dalq_bench_commits: cannot write %s\n", opt.json_path.c_str());
    else std::printf("\nsummary written to %s\n", opt.json_path.c_str());
  }
  // Closed before its file is removed below.
  plain.close();
  if (!opt.keep) {
    remove_db(graph_path);
    remove_db(plain_path);
    // Only the directory made under the temporary path is removed; one given with --dir belongs to
    // the caller. fs::remove deletes a directory only when it is empty, and with ec it reports a
    // failure without throwing.
    if (opt.dir.empty()) fs::remove(dir, ec);
  }
  return 0;
}

}  // namespace
}  // namespace dalq_bench

int main(int argc, char** argv) {
  // Has to come before any output to stdout. With line buffering each progress line is out before
  // the next child starts, even when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  dalq_bench::Options opt;
  if (!dalq_bench::parse_args(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: dalq_bench_commits [--n 80000] [--seed S] [--reps R] [--warmup W] [--json FILE] [--dir DIR] "
                 "[--keep] [--timeout S] [--mem-mb M] [--only TEXT]...\n");
    // 2 stands for a bad command line, apart from the 1 that run() returns when the load fails.
    return 2;
  }
  return dalq_bench::run(opt);
}
