// The reach search against the definition it stands for: the far ends of
// every walk that repeats no relationship, listed one by one. Random small
// graphs (DAGs, graphs with cycles, self-loops and parallel relationships),
// every way, lower bounds 0 to 4, upper bounds below, at and past them and
// none, every start, and each far end (and a node that is none) asked as a
// target.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/backends/default/runtime/native/reach_search.h"

namespace dalq::reach {
namespace {

struct Rel {
  int64_t id, from, to;
};

struct Graph {
  std::vector<int64_t> nodes;
  std::vector<Rel> rels;
};

// The relationships of `node` the way a walk follows them: both ways, each
// relationship once (a self-loop once).
std::vector<Step> steps_of(const Graph& g, int64_t node, Way way) {
  std::vector<Step> out;
  for (const Rel& r : g.rels) {
    if (way != Way::In && r.from == node) out.push_back({r.id, r.to});
    if (way != Way::Out && r.to == node && !(way == Way::Both && r.from == r.to)) out.push_back({r.id, r.from});
  }
  return out;
}

// Every walk from the start that repeats no relationship, depth first.
void list_walks(const Graph& g, const Search& s, int64_t at, int64_t depth, std::set<int64_t>& used,
                std::set<int64_t>& ends) {
  if (depth >= s.min_hops) ends.insert(at);
  if (s.max_hops && depth >= *s.max_hops) return;
  for (const Step& st : steps_of(g, at, s.way)) {
    if (used.count(st.rel)) continue;
    used.insert(st.rel);
    list_walks(g, s, st.node, depth + 1, used, ends);
    used.erase(st.rel);
  }
}

std::set<int64_t> expected_ends(const Graph& g, const Search& s) {
  std::set<int64_t> used, ends;
  if (!s.max_hops || *s.max_hops >= s.min_hops) list_walks(g, s, s.start, 0, used, ends);
  return ends;
}

Graph random_graph(std::mt19937& rng, int nodes, int rels, bool dag) {
  Graph g;
  for (int i = 0; i < nodes; ++i) g.nodes.push_back(100 + 7 * i);
  std::uniform_int_distribution<int> pick(0, nodes - 1);
  for (int i = 0; i < rels; ++i) {
    int a = pick(rng), b = pick(rng);
    if (dag) {
      if (a == b) continue;
      if (a < b) std::swap(a, b);  // from the newer node to the older, as a history's parents
    }
    g.rels.push_back({1000 + i, g.nodes[static_cast<size_t>(a)], g.nodes[static_cast<size_t>(b)]});
  }
  return g;
}

std::string describe(const Graph& g, const Search& s) {
  std::string out = "start " + std::to_string(s.start) + " way " + std::to_string(static_cast<int>(s.way)) +
                    " bounds " + std::to_string(s.min_hops) + ".." +
                    (s.max_hops ? std::to_string(*s.max_hops) : std::string()) + " rels";
  for (const Rel& r : g.rels) out += " " + std::to_string(r.from) + "->" + std::to_string(r.to);
  return out;
}

void check_graph(const Graph& g, const std::vector<Way>& ways) {
  for (const Way way : ways) {
    const NeighbourFn read = [&](int64_t node, std::vector<Step>& out) -> Status<std::string> {
      const auto steps = steps_of(g, node, way);
      out.insert(out.end(), steps.begin(), steps.end());
      return Unit{};
    };
    for (int64_t min = 0; min <= 4; ++min) {
      std::vector<std::optional<int64_t>> maxes = {std::nullopt, min, min + 1, min + 3};
      if (min > 0) maxes.push_back(min - 1);
      for (const auto& max : maxes)
        for (const int64_t start : g.nodes) {
          Search s;
          s.start = start;
          s.way = way;
          s.min_hops = min;
          s.max_hops = max;
          const std::set<int64_t> want = expected_ends(g, s);
          auto got = far_ends(s, read);
          ASSERT_TRUE(got.ok()) << got.error();
          const std::set<int64_t> got_set(got->begin(), got->end());
          ASSERT_EQ(got_set.size(), got->size()) << "a far end listed twice: " << describe(g, s);
          ASSERT_EQ(got_set, want) << describe(g, s);
          // Each node as a target: itself when a far end, else nothing.
          for (const int64_t target : g.nodes) {
            s.target = target;
            auto one = far_ends(s, read);
            ASSERT_TRUE(one.ok()) << one.error();
            const std::vector<int64_t> expect =
                want.count(target) ? std::vector<int64_t>{target} : std::vector<int64_t>{};
            ASSERT_EQ(*one, expect) << "target " << target << ": " << describe(g, s);
          }
        }
    }
  }
}

TEST(ReachSearch, DagsInOneDirection) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    check_graph(random_graph(rng, 10, 18, true), {Way::Out, Way::In});
  }
}

TEST(ReachSearch, GraphsWithCyclesEveryWay) {
  std::mt19937 rng(777);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Self-loops and parallel relationships come by chance.
    check_graph(random_graph(rng, 6 + round % 3, 9 + round % 3, false), {Way::Out, Way::In, Way::Both});
  }
}

TEST(ReachSearch, DagsBothWays) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    check_graph(random_graph(rng, 8, 10, true), {Way::Both});
  }
}

// Cycles the search must find through the start: a triangle (a walk of 3
// back to it, of 2 only with a second relationship alongside), a lone
// relationship walked there and back (never a walk back both ways), a
// self-loop.
TEST(ReachSearch, WalksBackToTheStart) {
  const auto ends = [](const Graph& g, Way way, int64_t min, std::optional<int64_t> max) {
    Search s;
    s.start = g.nodes.front();
    s.way = way;
    s.min_hops = min;
    s.max_hops = max;
    auto r = far_ends(s, [&](int64_t node, std::vector<Step>& out) -> Status<std::string> {
      const auto steps = steps_of(g, node, way);
      out.insert(out.end(), steps.begin(), steps.end());
      return Unit{};
    });
    EXPECT_TRUE(r.ok());
    std::vector<int64_t> v = r.ok() ? *r : std::vector<int64_t>{};
    std::sort(v.begin(), v.end());
    return v;
  };
  const Graph triangle{{1, 2, 3}, {{10, 1, 2}, {11, 2, 3}, {12, 3, 1}}};
  EXPECT_EQ(ends(triangle, Way::Out, 1, 2), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(ends(triangle, Way::Out, 1, 3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ends(triangle, Way::Both, 1, 2), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(ends(triangle, Way::Both, 1, 3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ends(triangle, Way::Both, 3, 3), (std::vector<int64_t>{1}));
  const Graph lone{{1, 2}, {{10, 1, 2}}};
  EXPECT_EQ(ends(lone, Way::Both, 1, std::nullopt), (std::vector<int64_t>{2}));
  EXPECT_EQ(ends(lone, Way::Both, 2, std::nullopt), (std::vector<int64_t>{}));
  EXPECT_EQ(ends(lone, Way::Both, 0, 0), (std::vector<int64_t>{1}));
  const Graph twice{{1, 2}, {{10, 1, 2}, {11, 2, 1}}};
  EXPECT_EQ(ends(twice, Way::Both, 1, 2), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ends(twice, Way::Out, 2, 2), (std::vector<int64_t>{1}));
  EXPECT_EQ(ends(twice, Way::Out, 3, std::nullopt), (std::vector<int64_t>{}));
  const Graph loop{{1, 2}, {{10, 1, 1}, {11, 1, 2}}};
  EXPECT_EQ(ends(loop, Way::Both, 1, 1), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ends(loop, Way::In, 1, std::nullopt), (std::vector<int64_t>{1}));
  EXPECT_EQ(ends(loop, Way::Out, 2, 2), (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace dalq::reach
