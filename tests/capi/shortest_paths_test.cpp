// MATCH p = shortestPath(...) and allShortestPaths(...): a table of reads on
// a small graph whose paths are worked out by hand, the forms that must be
// refused with their messages, and seeded random graphs (with cycles,
// self-loops and parallel relationships) against a breadth-first search and
// a count of the shortest paths written in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace shortest_paths_test {
namespace {

using nlohmann::json;

class ShortestPaths : public MemoryDb {
 protected:
  // The rows of a read as JSON, or "error: " and the message.
  json rows(const std::string& q) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, q.c_str(), &opts_, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }

  // Each row with its lists of nodes and relationships written as their
  // `name` and `i` properties, the rows sorted.
  json named_rows(const std::string& q) {
    json r = rows(q);
    if (!r.is_array()) return r;
    for (auto& row : r)
      for (auto& cell : row) {
        if (!cell.is_array()) continue;
        json names = json::array();
        for (const auto& e : cell) {
          const auto& props = e.at("properties");
          names.push_back(props.contains("name") ? props.at("name") : props.at("i"));
        }
        cell = names;
      }
    std::sort(r.begin(), r.end());
    return r;
  }
};

// a -T-> b -T-> c -T-> e -T-> f, a -T-> d -T-> c, a -U-> e, f -T-> a
// (relationships numbered by i in that order: 1 .. 8), and g alone.
constexpr const char* kGraph =
    "CREATE (a:N {name: 'a'}), (b:N {name: 'b'}), (c:N {name: 'c'}), (d:N {name: 'd'}), (e:N {name: 'e'}), "
    "(f:M {name: 'f'}), (g:N {name: 'g'}), "
    "(a)-[:T {i: 1}]->(b), (b)-[:T {i: 2}]->(c), (c)-[:T {i: 3}]->(e), (e)-[:T {i: 4}]->(f), "
    "(a)-[:T {i: 5}]->(d), (d)-[:T {i: 6}]->(c), (a)-[:U {i: 7}]->(e), (f)-[:T {i: 8}]->(a)";

TEST_F(ShortestPaths, PathsWorkedOutByHand) {
  write(kGraph);
  const struct {
    std::string q;
    const char* want;
  } cases[] = {
      // Both ends bound, one type: two paths of three.
      {"MATCH p = allShortestPaths((x:N {name: 'a'})-[:T*]->(y:N {name: 'e'})) RETURN nodes(p), relationships(p)",
       R"([[["a","b","c","e"],[1,2,3]], [["a","d","c","e"],[5,6,3]]])"},
      {"MATCH p = shortestPath((x:N {name: 'a'})-[:T*]->(y:N {name: 'e'})) RETURN length(p)", "[[3]]"},
      // Any type: the one relationship :U.
      {"MATCH p = shortestPath((x {name: 'a'})-[*]->(y {name: 'e'})) RETURN relationships(p), x.name, y.name",
       R"([[[7], "a", "e"]])"},
      {"MATCH p = allShortestPaths((x {name: 'a'})-[:T|U*1..]->(y {name: 'f'})) RETURN nodes(p)",
       R"([[["a","e","f"]]])"},
      // A maximum length below the distance: no path, no row.
      {"MATCH p = shortestPath((x:N {name: 'a'})-[:T*..2]->(y:N {name: 'e'})) RETURN p", "[]"},
      {"MATCH p = allShortestPaths((x:N {name: 'a'})-[:T*..3]->(y:N {name: 'e'})) RETURN length(p)", "[[3], [3]]"},
      // Against the direction, written from either end.
      {"MATCH p = allShortestPaths((y:N {name: 'e'})<-[:T*]-(x:N {name: 'a'})) RETURN nodes(p)",
       R"([[["e","c","b","a"]], [["e","c","d","a"]]])"},
      // Undirected: two hops by b or by d (by e and f it takes three).
      {"MATCH p = allShortestPaths((x:N {name: 'c'})-[:T*]-(y:N {name: 'a'})) RETURN nodes(p)",
       R"([[["c","b","a"]], [["c","d","a"]]])"},
      // f -T-> a closes a cycle: back along it is shorter.
      {"MATCH p = allShortestPaths((x {name: 'e'})-[:T*]-(y {name: 'a'})) RETURN nodes(p)",
       R"([[["e","f","a"]]])"},
      // One end bound: a shortest path to every node the other end matches.
      {"MATCH p = shortestPath((x:N {name: 'a'})-[:T*]->(y)) RETURN y.name, length(p)",
       R"([["b",1],["c",2],["d",1],["e",3],["f",4]])"},
      {"MATCH p = shortestPath((x:N {name: 'a'})-[:T*]->(y:N)) RETURN y.name, length(p)",
       R"([["b",1],["c",2],["d",1],["e",3]])"},
      {"MATCH p = allShortestPaths((x)-[:T*]->(y:N {name: 'c'})) RETURN x.name, length(p)",
       R"([["a",2],["a",2],["b",1],["d",1],["e",4],["e",4],["f",3],["f",3]])"},
      // The start as the end: only a walk of length 0, and only with *0..
      {"MATCH p = shortestPath((x {name: 'a'})-[*]->(y {name: 'a'})) RETURN p", "[]"},
      {"MATCH p = shortestPath((x {name: 'a'})-[*0..]->(y {name: 'a'})) RETURN nodes(p), length(p)",
       R"([[["a"], 0]])"},
      // An empty range of lengths finds nothing, as in a plain MATCH.
      {"MATCH p = shortestPath((x {name: 'a'})-[*..0]->(y {name: 'b'})) RETURN p", "[]"},
      {"MATCH p = allShortestPaths((x {name: 'a'})-[:T*..0]->(y)) RETURN p", "[]"},
      {"MATCH p = shortestPath((x {name: 'a'})-[*0..0]->(y)) RETURN y.name, length(p)", R"([["a", 0]])"},
      {"MATCH p = shortestPath((x {name: 'a'})-[*..1]->(y {name: 'c'})) RETURN p", "[]"},
      // The ends named by node patterns beside it, or by a WHERE.
      {"MATCH (x:N {name: 'a'}), (y:M {name: 'f'}), p = allShortestPaths((x)-[:T*]->(y)) RETURN relationships(p)",
       R"([[[1,2,3,4]], [[5,6,3,4]]])"},
      {"MATCH p = shortestPath((x)-[:T*]->(y)) WHERE x.name = 'e' RETURN y.name, length(p)",
       R"([["a",2],["b",3],["c",4],["d",3],["f",1]])"},
      // A WHERE that finds one end and tests the other, in either order, or
      // finds one end beside a value written in the other.
      {"MATCH p = allShortestPaths((x)-[:T*]->(y)) WHERE x.name = 'a' AND y.name = 'e' RETURN relationships(p)",
       R"([[[1,2,3]], [[5,6,3]]])"},
      {"MATCH p = shortestPath((y)<-[:T*]-(x)) WHERE y.name = 'c' AND x.name IN ['a', 'f'] RETURN x.name, length(p)",
       R"([["a",2],["f",3]])"},
      {"MATCH p = shortestPath((x)-[*]->(y {name: 'f'})) WHERE x.name = 'a' RETURN relationships(p)",
       R"([[[7,4]]])"},
      {"MATCH p = shortestPath((x)-[:T*]->(y:M {name: 'f'})) WHERE x.name = 'b' RETURN nodes(p)",
       R"([[["b","c","e","f"]]])"},
      {"MATCH (x:N), (y:M), p = shortestPath((x)-[:T*]->(y)) WHERE x.name = 'd' AND y.name = 'f' RETURN length(p)",
       "[[3]]"},
      {"MATCH p = shortestPath((x)-[*]-(y)) WHERE x.name = 'a' AND y.name = 'zz' RETURN p", "[]"},
      // Nothing reaches g, and g reaches nothing.
      {"MATCH p = shortestPath((x {name: 'a'})-[*]-(y {name: 'g'})) RETURN p", "[]"},
      {"MATCH p = shortestPath((x)-[*]-(y {name: 'g'})) WHERE x.name = 'a' RETURN p", "[]"},
      // Through a WITH, ordered and cut.
      {"MATCH p = shortestPath((x:N {name: 'a'})-[:T*]->(y)) WITH p, y RETURN y.name AS n, length(p) AS l "
       "ORDER BY l DESC, n LIMIT 2",
       R"([["e",3],["f",4]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    json want = json::parse(c.want);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(named_rows(c.q), want);
  }
}

// shortestPath(...) as a value over two nodes bound before: the path, or
// null where none joins them (worked out on the graph above).
TEST_F(ShortestPaths, AsAValue) {
  write(kGraph);
  const struct {
    std::string q;
    const char* want;
  } cases[] = {
      {"MATCH (x {name: 'a'}), (y {name: 'e'}) RETURN length(shortestPath((x)-[:T*]->(y)))", "[[3]]"},
      {"MATCH (x {name: 'a'}), (y {name: 'e'}) RETURN [n IN nodes(shortestPath((x)-[*]->(y))) | n.name], "
       "[r IN relationships(shortestPath((x)-[*]->(y))) | r.i]",
       R"([[["a","e"], [7]]])"},
      {"MATCH (x {name: 'e'}), (y {name: 'a'}) RETURN [n IN nodes(shortestPath((x)<-[:T|U*]-(y))) | n.name]",
       R"([[["e","a"]]])"},
      // Undirected, back along f -T-> a.
      {"MATCH (x {name: 'e'}), (y {name: 'a'}) RETURN [n IN nodes(shortestPath((x)-[:T*]-(y))) | n.name]",
       R"([[["e","f","a"]]])"},
      // A bound below the distance, no path at all: null.
      {"MATCH (x {name: 'a'}), (y {name: 'e'}) RETURN shortestPath((x)-[:T*..2]->(y)) IS NULL", "[[true]]"},
      {"MATCH (x {name: 'a'}), (y {name: 'g'}) RETURN shortestPath((x)-[*]-(y))", "[[null]]"},
      // The start as the end: the path of length 0 with *0.. only.
      {"MATCH (x {name: 'a'}) RETURN length(shortestPath((x)-[*0..]->(x))), shortestPath((x)-[*]->(x))",
       "[[0, null]]"},
      // Per row, from one start to every :N node.
      {"MATCH (x {name: 'a'}), (y:N) RETURN y.name, length(shortestPath((x)-[:T*]->(y)))",
       R"([["a",null],["b",1],["c",2],["d",1],["e",3],["g",null]])"},
      // allShortestPaths(...): the list of them all, null where none.
      {"MATCH (x {name: 'a'}), (y {name: 'e'}) UNWIND allShortestPaths((x)-[:T*]->(y)) AS p "
       "RETURN [r IN relationships(p) | r.i]",
       R"([[[1,2,3]], [[5,6,3]]])"},
      {"MATCH (x {name: 'c'}), (y {name: 'a'}) RETURN size(allShortestPaths((x)-[:T*]-(y))), "
       "allShortestPaths((x)-[:T*..1]-(y))",
       "[[2, null]]"},
      // Carried through WITH and read as a whole path.
      {"MATCH (x {name: 'b'}), (y {name: 'f'}) WITH shortestPath((x)-[:T*]->(y)) AS p "
       "RETURN length(p), [n IN nodes(p) | n.name]",
       R"([[3, ["b","c","e","f"]]])"},
  };
  // An item without a name is named as written.
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one_with_options(db_,
                                       "MATCH (x {name: 'a'}), (y {name: 'e'}) RETURN shortestPath((x)-[:T*]->(y)), "
                                       "[n IN nodes(ShortestPath((x)-[*]->(y))) | n.name]",
                                       &opts_, &t, &err),
            DALQ_OK)
      << take_err(err);
  std::vector<std::string> names;
  for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    dalq_table_column_name(t, i, &p, &n);
    names.emplace_back(reinterpret_cast<const char*>(p), n);
  }
  dalq_table_close(t);
  EXPECT_EQ(names, (std::vector<std::string>{"shortestPath((x)-[:T*]->(y))",
                                             "[n IN nodes(ShortestPath((x)-[*]->(y))) | n.name]"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    json want = json::parse(c.want);
    std::sort(want.begin(), want.end());
    json got = rows(c.q);
    if (got.is_array()) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(ShortestPaths, FormsNotSearchedAreRefusedByName) {
  write(kGraph);
  const std::string here = "is not supported yet in this statement";
  const struct {
    const char* q;
    std::string error;
  } cases[] = {
      // As a value: between two bare bound nodes, one path.
      {"MATCH (x:N), (y:N) RETURN shortestPath((x:N)-[*]-(y)) AS p",
       "shortestPath(...) as a value is not supported yet in this form"},
      {"MATCH (x:N), (y:N) RETURN shortestPath((x)-[r*]-(y)) AS p",
       "shortestPath(...) as a value is not supported yet in this form"},
      {"MATCH (x:N), (y:N) RETURN shortestPath((x)-[*2..]-(y)) AS p",
       "shortestPath(...) as a value is not supported yet in this form"},
      {"MATCH (x:N), (y:N) RETURN shortestPath((x)-[*]-(y)-->(x)) AS p",
       "shortestPath(...) as a value is not supported yet in this form"},
      {"MATCH (x:N), (y:N) WITH x, y\nRETURN size(allshortestpaths((x)-[*]-(y {name: 'a'})))",
       "allShortestPaths(...) as a value is not supported yet in this form"},
      {"CREATE p = shortestPath((x:N)-[:T]->(y:N))", "shortestPath(...) is only read by a MATCH"},
      {"MATCH (x {name: 'a'}) WHERE EXISTS { shortestPath((x)-[*]->(y)) } RETURN x",
       "shortestPath(...) is only read by a MATCH"},
      // A minimum length past 1.
      {"MATCH p = shortestPath((x {name: 'a'})-[*2..]->(y)) RETURN p", "shortestPath(...) " + here},
      // No end found by a key.
      {"MATCH p = allShortestPaths((x:N)-[*]->(y:N)) RETURN p", "allShortestPaths(...) " + here},
      {"MATCH p = shortestPath((x)-[*]->(y)) WHERE x.name = 'a' OR y.name = 'e' RETURN p", "shortestPath(...) " + here},
      // Reads the search does not answer.
      {"MATCH p = shortestPath((x {name: 'a'})-[*]->(y)) RETURN count(*)", "shortestPath(...) " + here},
      {"MATCH p = shortestPath((x {name: 'a'})-[*]->(y)) RETURN DISTINCT y.name", "shortestPath(...) " + here},
      {"OPTIONAL MATCH p = shortestPath((x {name: 'a'})-[*]->(y)) RETURN p", "shortestPath(...) " + here},
      {"MATCH p = shortestPath((x {name: 'a'})-[*]->(y)) SET y.seen = true", "shortestPath(...) " + here},
      {"MATCH (z) WITH z MATCH p = shortestPath((x {name: 'a'})-[*]->(z)) RETURN p", "shortestPath(...) " + here},
      {"MATCH p = shortestPath((x {name: 'a'})-[*]->(y)-[:T]->(z)) RETURN p", "shortestPath(...) " + here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const json got = rows(c.q);
    ASSERT_TRUE(got.is_string()) << got;
    EXPECT_NE(got.get<std::string>().find(c.error), std::string::npos) << got;
  }
  // Nothing was written.
  EXPECT_EQ(rows("MATCH (n) WHERE n.seen IS NOT NULL RETURN count(n)"), json::parse("[[0]]"));
}

struct Rel {
  int from, to;
  bool t;  // :T, else :U
};

enum class Dir { Right, Left, Both };

// Distances from `start` by a plain breadth-first search, and the number of
// shortest paths to each node (paths of distinct relationships: parallel
// ones count apart), over the relationships `rels` allows.
struct Oracle {
  std::map<int, int> dist;
  std::map<int, long> paths;
};

Oracle search(int nodes, const std::vector<Rel>& rels, int start, Dir dir, bool only_t, std::optional<int> max) {
  std::vector<std::vector<int>> out(static_cast<size_t>(nodes));
  for (const Rel& r : rels) {
    if (only_t && !r.t) continue;
    if (dir != Dir::Left) out[static_cast<size_t>(r.from)].push_back(r.to);
    if (dir != Dir::Right && r.from != r.to) out[static_cast<size_t>(r.to)].push_back(r.from);
  }
  Oracle o;
  o.dist[start] = 0;
  o.paths[start] = 1;
  std::vector<int> layer = {start};
  for (int d = 0; !layer.empty() && (!max || d < *max); ++d) {
    std::vector<int> next;
    for (int u : layer)
      for (int w : out[static_cast<size_t>(u)]) {
        if (!o.dist.count(w)) {
          o.dist[w] = d + 1;
          next.push_back(w);
        }
        if (o.dist[w] == d + 1) o.paths[w] += o.paths[u];
      }
    layer = std::move(next);
  }
  return o;
}

TEST_F(ShortestPaths, RandomGraphsAgainstABreadthFirstSearch) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 6; ++round) {
    const int nodes = 12 + round * 3;
    std::uniform_int_distribution<int> pick(0, nodes - 1);
    std::vector<Rel> rels;
    for (int i = 0; i < nodes * 2; ++i) rels.push_back({pick(rng), pick(rng), pick(rng) % 4 != 0});
    write("MATCH (n) DETACH DELETE n");
    write("UNWIND range(0, " + std::to_string(nodes - 1) + ") AS k CREATE (:V {k: k})");
    for (const Rel& r : rels)
      write("MATCH (a:V {k: " + std::to_string(r.from) + "}), (b:V {k: " + std::to_string(r.to) + "}) CREATE (a)-[:" +
            (r.t ? "T" : "U") + "]->(b)");
    for (int s = 0; s < 3; ++s) {
      const int start = pick(rng);
      const int target = pick(rng);
      for (const Dir dir : {Dir::Right, Dir::Left, Dir::Both})
        for (const bool only_t : {false, true})
          for (const std::optional<int> max : {std::optional<int>(), std::optional<int>(2)}) {
            const std::string arrow_l = dir == Dir::Left ? "<-" : "-";
            const std::string arrow_r = dir == Dir::Right ? "->" : "-";
            const std::string rel = arrow_l + "[" + (only_t ? ":T" : "") + "*" +
                                    (max ? ".." + std::to_string(*max) : std::string()) + "]" + arrow_r;
            const std::string from = "(a:V {k: " + std::to_string(start) + "})";
            const Oracle o = search(nodes, rels, start, dir, only_t, max);
            json one = json::array(), all = json::array();
            for (const auto& [k, d] : o.dist) {
              if (k == start) continue;
              one.push_back(json::array({k, d}));
              for (long c = 0; c < o.paths.at(k); ++c) all.push_back(json::array({k, d}));
            }
            std::sort(one.begin(), one.end());
            std::sort(all.begin(), all.end());
            const std::string ret = " RETURN b.k, length(p)";
            SCOPED_TRACE(from + rel);
            EXPECT_EQ(named_rows("MATCH p = shortestPath(" + from + rel + "(b))" + ret), one);
            EXPECT_EQ(named_rows("MATCH p = allShortestPaths(" + from + rel + "(b))" + ret), all);
            // Both ends bound: the target's paths alone (none for the start).
            json to_target = json::array();
            if (target != start && o.dist.count(target))
              for (long c = 0; c < o.paths.at(target); ++c) to_target.push_back(json::array({target, o.dist.at(target)}));
            EXPECT_EQ(named_rows("MATCH p = allShortestPaths(" + from + rel + "(b:V {k: " + std::to_string(target) +
                                 "}))" + ret),
                      to_target);
            // As a value, from the start to every node: its distance, or null.
            {
              json want = json::array();
              for (int k = 0; k < nodes; ++k)
                want.push_back(json::array({k, k != start && o.dist.count(k) ? json(o.dist.at(k)) : json()}));
              json got = rows("MATCH " + from + ", (b:V) RETURN b.k, length(shortestPath((a)" + rel + "(b)))");
              if (got.is_array()) std::sort(got.begin(), got.end());
              EXPECT_EQ(got, want);
              // And the number of shortest paths to each.
              for (json& row : want)
                if (!row[1].is_null()) row[1] = o.paths.at(row[0].get<int>());
              got = rows("MATCH " + from + ", (b:V) RETURN b.k, size(allShortestPaths((a)" + rel + "(b)))");
              if (got.is_array()) std::sort(got.begin(), got.end());
              EXPECT_EQ(got, want);
            }
            // Both ends bound, searched from both ends: each path a walk from
            // the start to the target over relationships the pattern allows,
            // each hop along the arrow, no two paths alike; one of them for
            // shortestPath.
            const std::string to = "(b:V {k: " + std::to_string(target) + "})";
            const json between = rows("MATCH p = allShortestPaths(" + from + rel + to +
                                      ") RETURN nodes(p), relationships(p)");
            ASSERT_TRUE(between.is_array()) << between;
            EXPECT_EQ(between.size(), to_target.size());
            std::set<std::vector<int64_t>> seen;
            for (const auto& row : between) {
              const json &ns = row.at(0), &rs = row.at(1);
              ASSERT_EQ(ns.size(), rs.size() + 1);
              EXPECT_EQ(ns.front().at("properties").at("k"), start);
              EXPECT_EQ(ns.back().at("properties").at("k"), target);
              std::vector<int64_t> ids;
              for (size_t h = 0; h < rs.size(); ++h) {
                const int64_t u = ns[h].at("identity"), w = ns[h + 1].at("identity");
                const int64_t a = rs[h].at("start"), z = rs[h].at("end");
                const bool along = a == u && z == w, against = a == w && z == u;
                EXPECT_TRUE(dir == Dir::Right ? along : dir == Dir::Left ? against : along || against) << row;
                if (only_t) {
                  EXPECT_EQ(rs[h].at("type"), "T");
                }
                ids.push_back(rs[h].at("identity"));
              }
              EXPECT_TRUE(seen.insert(ids).second) << row;
            }
            EXPECT_EQ(named_rows("MATCH p = shortestPath(" + from + rel + to + ")" + ret),
                      to_target.empty() ? json::array() : json::array({to_target.front()}));
            // Each path is a walk of distinct relationships from the start.
            const json paths = rows("MATCH p = allShortestPaths(" + from + rel + "(b)) RETURN nodes(p), relationships(p)");
            ASSERT_TRUE(paths.is_array()) << paths;
            for (const auto& row : paths) {
              const json& ns = row.at(0);
              ASSERT_EQ(ns.size(), row.at(1).size() + 1);
              EXPECT_EQ(ns.front().at("properties").at("k"), start);
            }
            if (HasFailure()) return;
          }
    }
  }
}

}  // namespace
}  // namespace shortest_paths_test
}  // namespace capi_test
