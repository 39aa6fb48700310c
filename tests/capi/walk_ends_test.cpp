// Reads that need only the far ends of variable-length walks (DISTINCT ends,
// count(DISTINCT ...), pattern predicates, a later block's DISTINCT) search
// the ends instead of listing the walks. Over seeded random graphs (DAGs in
// which a node is reached at several depths, and graphs with cycles,
// self-loops and parallel relationships), every bound from 0 up, every
// direction, each answer is compared with the walks listed one by one in
// the test, with the search on and with DALQ_REACH_SEARCH=0 (the walks
// listed by the engine).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace walk_ends_test {
namespace {

using nlohmann::json;

struct Rel {
  int from, to;
  std::string type;
};

// Nodes 0 .. n-1 hold k = their number; a node whose number is a multiple
// of 5 is :M, the others :N.
struct Graph {
  int nodes = 0;
  std::vector<Rel> rels;
  std::string label(int k) const { return k % 5 == 0 ? "M" : "N"; }
};

enum class Dir { Right, Left, Both };

struct Walk {
  int start = 0;
  Dir dir = Dir::Right;
  std::vector<std::string> types;  // empty: any
  int64_t min = 1;
  std::optional<int64_t> max;
};

// The far ends of every walk that repeats no relationship, listed one by one.
void list_walks(const Graph& g, const Walk& w, int at, int64_t depth, std::vector<char>& used, std::set<int>& ends) {
  if (depth >= w.min) ends.insert(at);
  if (w.max && depth >= *w.max) return;
  for (size_t i = 0; i < g.rels.size(); ++i) {
    const Rel& r = g.rels[i];
    if (used[i] || (!w.types.empty() && std::find(w.types.begin(), w.types.end(), r.type) == w.types.end())) continue;
    // Both ways, a self-loop is one step, not two.
    std::optional<int> next;
    if (w.dir != Dir::Left && r.from == at) next = r.to;
    else if (w.dir != Dir::Right && r.to == at) next = r.from;
    if (!next) continue;
    used[i] = 1;
    list_walks(g, w, *next, depth + 1, used, ends);
    used[i] = 0;
  }
}

std::set<int> far_ends(const Graph& g, const Walk& w) {
  std::vector<char> used(g.rels.size(), 0);
  std::set<int> ends;
  if (!w.max || *w.max >= w.min) list_walks(g, w, w.start, 0, used, ends);
  return ends;
}

Graph random_graph(std::mt19937& rng, int nodes, int rels, bool dag) {
  Graph g;
  g.nodes = nodes;
  std::uniform_int_distribution<int> pick(0, nodes - 1);
  std::uniform_int_distribution<int> type(0, 3);
  for (int i = 0; i < rels; ++i) {
    int a = pick(rng), b = pick(rng);
    if (dag) {
      if (a == b) continue;
      if (a < b) std::swap(a, b);  // newer to older, as commits to their parents
    }
    g.rels.push_back({a, b, type(rng) == 0 ? "U" : "T"});
  }
  return g;
}

std::string range_text(const Walk& w) {
  return "*" + std::to_string(w.min) + ".." + (w.max ? std::to_string(*w.max) : std::string());
}

std::string rel_text(const Walk& w) {
  std::string types;
  for (const auto& t : w.types) types += (types.empty() ? ":" : "|") + t;
  const std::string inner = "[" + types + range_text(w) + "]";
  switch (w.dir) {
    case Dir::Right: return "-" + inner + "->";
    case Dir::Left: return "<-" + inner + "-";
    case Dir::Both: break;
  }
  return "-" + inner + "-";
}

class WalkEnds : public MemoryDb {
 protected:
  void load(const Graph& g) {
    write("MATCH (n) DETACH DELETE n");
    for (int k = 0; k < g.nodes; ++k) write("CREATE (:" + g.label(k) + " {k: " + std::to_string(k) + "})");
    for (const Rel& r : g.rels)
      write("MATCH (a {k: " + std::to_string(r.from) + "}), (b {k: " + std::to_string(r.to) + "}) CREATE (a)-[:" +
            r.type + "]->(b)");
  }

  // The rows of a read as JSON, or "error: " and the message.
  json rows(const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, q.c_str(), &opts_, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }

  // The first column of every row, sorted.
  json column(const std::string& q) {
    json r = rows(q);
    if (!r.is_array()) return r;
    json out = json::array();
    for (const auto& row : r) out.push_back(row.at(0));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every form of the read of one walk, on both roads, against the ends
  // listed in the test.
  void check(const Graph& g, const Walk& w) {
    const std::set<int> ends = far_ends(g, w);
    json all = json::array(), on_n = json::array();
    for (int k : ends) {
      all.push_back(k);
      if (g.label(k) == "N") on_n.push_back(k);
    }
    const std::string start = "(a:" + g.label(w.start) + " {k: " + std::to_string(w.start) + "})";
    const std::string rel = rel_text(w);
    const struct {
      std::string text;
      json want;
      bool count;
    } forms[] = {
        {"MATCH " + start + rel + "(b:N) RETURN DISTINCT b.k AS k", on_n, false},
        {"MATCH " + start + rel + "(b) RETURN count(DISTINCT b) AS c", json(all.size()), true},
        {"MATCH " + start + ", (b) WHERE (a)" + rel + "(b) RETURN b.k AS k", all, false},
        // A later block, read through the staged pipeline.
        {"MATCH " + start + " WITH a MATCH (a)" + rel + "(b) RETURN DISTINCT b.k AS k", all, false},
        // The walk from the other end towards a filtered one.
        {"MATCH (b:N)" + rel + "(a {k: " + std::to_string(w.start) + "}) WITH DISTINCT b RETURN b.k AS k",
         json::array(), false},
    };
    for (const char* search : {static_cast<const char*>(nullptr), "0"}) {
      ScopedEnv env("DALQ_REACH_SEARCH", search);
      for (size_t f = 0; f < std::size(forms); ++f) {
        SCOPED_TRACE(forms[f].text + (search ? " (walks listed)" : ""));
        if (f == 4) {
          // (b)-[...]->(a) reads the walks from a against the pattern's direction.
          Walk back = w;
          back.dir = w.dir == Dir::Right ? Dir::Left : w.dir == Dir::Left ? Dir::Right : Dir::Both;
          json want = json::array();
          for (int k : far_ends(g, back))
            if (g.label(k) == "N") want.push_back(k);
          EXPECT_EQ(column(forms[f].text), want);
        } else if (forms[f].count) {
          EXPECT_EQ(rows(forms[f].text), json::array({json::array({forms[f].want})}));
        } else {
          EXPECT_EQ(column(forms[f].text), forms[f].want);
        }
      }
    }
  }

  void check_graph(const Graph& g, int starts, const std::vector<Dir>& dirs) {
    load(g);
    std::vector<std::pair<int64_t, std::optional<int64_t>>> bounds = {
        {0, 0}, {0, 2}, {1, 1}, {1, 3}, {1, std::nullopt}, {2, 2}, {2, 4}, {3, 5}, {3, std::nullopt}, {0, std::nullopt}};
    for (int s = 0; s < starts; ++s)
      for (const Dir dir : dirs)
        for (const auto& [min, max] : bounds) {
          Walk w;
          w.start = (s * 7 + 3) % g.nodes;
          w.dir = dir;
          w.min = min;
          w.max = max;
          w.types = (s + min) % 3 == 0 ? std::vector<std::string>{"T"} : std::vector<std::string>{};
          check(g, w);
          if (HasFailure()) return;
        }
  }
};

TEST_F(WalkEnds, RandomDagsMatchTheListedWalks) {
  std::mt19937 rng(8128);
  const int rounds = kSanitizedBuild ? 1 : 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("DAG " + std::to_string(round));
    // Both ways a DAG has cycles: the graphs with cycles below cover them.
    check_graph(random_graph(rng, 12, 22, true), 2, {Dir::Right, Dir::Left});
    if (HasFailure()) return;
  }
}

TEST_F(WalkEnds, RandomGraphsWithCyclesMatchTheListedWalks) {
  std::mt19937 rng(496);
  const int rounds = kSanitizedBuild ? 1 : 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("cyclic " + std::to_string(round));
    check_graph(random_graph(rng, 7, 11, false), 2, {Dir::Right, Dir::Left, Dir::Both});
    if (HasFailure()) return;
  }
}

// Reads whose answer depends on the walks themselves keep listing them:
// counts of rows, named paths, relationship lists, and a walk that must
// not use a relationship another element of its MATCH binds (a separate
// MATCH may). A diamond s -> a -> d, s -> b -> d, and a pair p <-> q.
TEST_F(WalkEnds, ReadsOfTheWalksThemselves) {
  write("CREATE (s {k: 's'}), (a {k: 'a'}), (b {k: 'b'}), (d {k: 'd'}), (s)-[:T]->(a), (s)-[:T]->(b), "
        "(a)-[:T]->(d), (b)-[:T]->(d), (p {k: 'p'}), (q {k: 'q'}), (p)-[:T]->(q), (q)-[:T]->(p)");
  const CaseTable cases = {
      {"MATCH ({k: 's'})-[:T*]->(y) RETURN count(*) AS c", "[[4]]"},
      {"MATCH ({k: 's'})-[:T*]->(y) RETURN count(DISTINCT y) AS c", "[[3]]"},
      {"MATCH ({k: 's'})-[:T*]->(y) RETURN DISTINCT count(*) AS c", "[[4]]"},
      {"MATCH ({k: 's'})-[:T*]->(y) RETURN y.k AS k, count(*) AS c ORDER BY k", R"([["a",1],["b",1],["d",2]])"},
      {"MATCH ({k: 's'})-[:T*]->(y) RETURN size(collect(DISTINCT y.k)) AS n, min(y.k) AS lo, max(y.k) AS hi",
       R"([[3,"a","d"]])"},
      {"MATCH ({k: 's'})-[:T*]->(y) WITH y.k AS k, count(*) AS c WHERE c > 1 RETURN k", R"([["d"]])"},
      {"MATCH p = ({k: 's'})-[:T*]->(y) RETURN DISTINCT length(p) AS l ORDER BY l", "[[1],[2]]"},
      {"MATCH ({k: 's'})-[r:T*]->(y) RETURN DISTINCT size(r) AS l ORDER BY l", "[[1],[2]]"},
      {"MATCH ({k: 'p'})-[:T]->(w)-[:T*1..]->(v) RETURN DISTINCT v.k AS k", R"([["p"]])"},
      {"MATCH ({k: 'p'})-[:T]->(w) MATCH (w)-[:T*1..]->(v) RETURN DISTINCT v.k AS k ORDER BY k", R"([["p"],["q"]])"},
      {"MATCH ({k: 'p'})-[:T*1..]-(v) RETURN DISTINCT v.k AS k ORDER BY k", R"([["p"],["q"]])"},
      {"MATCH (x {k: 'p'}) RETURN exists((x)-[:T*3..]->()) AS e", "[[false]]"},
  };
  for (const char* search : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env("DALQ_REACH_SEARCH", search);
    SCOPED_TRACE(search ? "walks listed" : "searched");
    expect_table(cases, [&](const std::string& q) { return rows(q); });
  }
}

// A walk beside another relationship of its pattern uses none that the other
// binds, tested (EXISTS, a pattern predicate) as counted (COUNT, MATCH) and
// as the far ends of a MATCH read. Each case is a pattern from (a), `%` where
// its far node (x) goes, the number of matches from each node (in the order
// of k) and the x's of all of them, worked out by hand. A walk whose types
// the other relationship never has is still answered by the ends searched.
TEST_F(WalkEnds, WalkBesideAnotherRelationshipUsesNoneOfItsOwn) {
  struct Case {
    std::string pattern;
    std::vector<int> counts;
    std::vector<int> ends;
  };
  struct Fixture {
    std::string graph;
    std::vector<Case> cases;
  };
  const std::vector<Fixture> fixtures = {
      // One node with one loop r: a walk of one hop or more takes r, which
      // the :A hop then cannot; a walk of no hops leaves r to it.
      {"CREATE (n {k: 1})-[:A]->(n)",
       {{"(a)-[*1..1]->()-[:A]->(%)", {0}, {}},
        {"(a)-[*1..2]->()-[:A]->(%)", {0}, {}},
        {"(a)-[*0..1]->()-[:A]->(%)", {1}, {1}},
        {"(a)-[:B*1..1]->()-[:A]->(%)", {0}, {}},
        {"(a)-[:A*1..1]-()-[:A]-(%)", {0}, {}},
        {"(%)-[:A]->()-[*1..1]->(a)", {0}, {}}}},
      // r1: 1 -> 2, r2: 2 -> 1. Each node has one walk of one hop and the
      // other relationship after it; after two hops none is left.
      {"CREATE (a {k: 1})-[:A]->(b {k: 2})-[:A]->(a)",
       {{"(a)-[*1..1]->()-[:A]->(%)", {1, 1}, {1, 2}},
        {"(a)-[*1..2]->()-[:A]->(%)", {1, 1}, {1, 2}},
        {"(a)-[*2..2]->()-[:A]->(%)", {0, 0}, {}},
        {"(a)-[*1..1]-()-[:A]-(%)", {2, 2}, {1, 2}},
        {"(%)-[:A]->()-[*1..1]->(a)", {1, 1}, {1, 2}}}},
      // r1 and r2 both 1 -> 2: either one walked, the other follows.
      {"CREATE (a {k: 1})-[:A]->(b {k: 2}), (a)-[:A]->(b)",
       {{"(a)-[*1..1]-()-[:A]-(%)", {2, 2}, {1, 2}},
        {"(a)-[*2..2]-()-[:A]-(%)", {0, 0}, {}},
        {"(a)-[*1..1]->()<-[:A]-(%)", {2, 0}, {1}},
        {"(a)-[*]->()<-[:A]-(%)", {2, 0}, {1}}}},
      // 1 -T-> 2 -T-> 3 with a :U loop on 3: a :T walk never takes the
      // loop; an untyped one may, and from 3 takes it before the :U hop.
      {"CREATE (a {k: 1})-[:T]->(b {k: 2})-[:T]->(c {k: 3})-[:U]->(c)",
       {{"(a)-[:T*1..2]->()-[:U]->(%)", {1, 1, 0}, {3}},
        {"(a)-[:T*]->()-[:U]->(%)", {1, 1, 0}, {3}},
        {"(a)-[*1..2]->()-[:U]->(%)", {1, 1, 0}, {3}},
        {"(a)-[*]->()-[:U]->(%)", {1, 1, 0}, {3}}}},
  };
  const auto fill = [](const std::string& pattern, const std::string& x) {
    const auto at = pattern.find('%');
    return pattern.substr(0, at) + x + pattern.substr(at + 1);
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.graph);
    write("MATCH (n) DETACH DELETE n");
    write(f.graph);
    for (const Case& c : f.cases) {
      const std::string p = fill(c.pattern, ""), px = fill(c.pattern, "x");
      json each = json::array(), tested = json::array(), matched = json::array(), counted = json::array(),
           ends = json::array();
      for (size_t k = 0; k < c.counts.size(); ++k) {
        const int key = static_cast<int>(k) + 1;
        each.push_back({key, c.counts[k] > 0, c.counts[k]});
        if (c.counts[k] > 0) {
          tested.push_back({key});
          matched.push_back({key, c.counts[k]});
        }
        counted.push_back({key, c.counts[k] > 0});
      }
      for (int e : c.ends) ends.push_back({e});
      const CaseTable cases = {
          {"MATCH (a) RETURN a.k AS k, EXISTS { " + p + " } AS e, COUNT { " + p + " } AS c ORDER BY k", each},
          {"MATCH (a) WHERE " + p + " RETURN a.k AS k ORDER BY k", tested},
          {"MATCH (a) RETURN a.k AS k, exists(" + p + ") AS e ORDER BY k", counted},
          {"MATCH " + p + " RETURN a.k AS k, count(*) AS c ORDER BY k", matched},
          {"MATCH " + px + " RETURN DISTINCT x.k AS k ORDER BY k", ends},
      };
      for (const char* search : {static_cast<const char*>(nullptr), "0"}) {
        ScopedEnv env("DALQ_REACH_SEARCH", search);
        SCOPED_TRACE(c.pattern + (search ? " (walks listed)" : ""));
        expect_table(cases, [&](const std::string& q) { return rows(q); });
      }
    }
  }
  // The ends are searched where the walk's types and the other hop's meet
  // in none, and walks listed where they may meet.
  for (const char* q : {"MATCH (a) RETURN EXISTS { (a)-[:T*1..2]->()-[:U]->() } AS e",
                        "MATCH (a) WHERE (a)-[:T|V*]->()<-[:U|W]-() RETURN a.k"}) {
    SCOPED_TRACE(q);
    EXPECT_NE(compact_explain(db_, q).find("dalq_reach"), std::string::npos);
  }
  for (const char* q : {"MATCH (a) RETURN EXISTS { (a)-[*1..2]->()-[:U]->() } AS e",
                        "MATCH (a) WHERE (a)-[:T|U*]->()<-[:U|W]-() RETURN a.k",
                        "MATCH (a) RETURN EXISTS { (a)-[:T*]->()-[]->() } AS e"}) {
    SCOPED_TRACE(q);
    const std::string plan = compact_explain(db_, q);
    EXPECT_EQ(plan.rfind("error: ", 0), std::string::npos) << plan;
    EXPECT_EQ(plan.find("dalq_reach"), std::string::npos);
  }
}

// Bounds past 64 hops are walked as written, on both roads: a chain of 80
// relationships reaches its end from its start, and a lower bound of 70
// finds the last 11 nodes.
TEST_F(WalkEnds, BoundsPastSixtyFourAreHonoured) {
  write("UNWIND range(0, 80) AS i CREATE (:C {k: i})");
  write("MATCH (a:C), (b:C) WHERE b.k = a.k + 1 CREATE (a)-[:P]->(b)");
  for (const char* search : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env("DALQ_REACH_SEARCH", search);
    SCOPED_TRACE(search ? "walks listed" : "searched");
    EXPECT_EQ(rows("MATCH (a:C {k: 0})-[:P*1..100]->(b) RETURN count(DISTINCT b) AS c"), json::parse("[[80]]"));
    EXPECT_EQ(rows("MATCH (a:C {k: 0})-[:P*70..]->(b) RETURN count(DISTINCT b) AS c"), json::parse("[[11]]"));
    EXPECT_EQ(rows("MATCH (a:C {k: 0})-[:P*]->(b) RETURN max(b.k) AS m"), json::parse("[[80]]"));
    EXPECT_EQ(rows("MATCH p = (a:C {k: 0})-[:P*70..]->(b) RETURN count(*) AS c"), json::parse("[[11]]"));
    EXPECT_EQ(rows("MATCH (a:C {k: 80}), (b:C {k: 0}) RETURN exists((b)-[:P*]->(a)) AS e"),
              json::parse("[[true]]"));
  }
}

}  // namespace
}  // namespace walk_ends_test
}  // namespace capi_test
