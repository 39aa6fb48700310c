// Seeded random OPTIONAL MATCHes and named paths over a small random graph
// with self-loops and parallel relationships, run through the C interface and
// checked against answers this test computes from the graph itself.
//
// OPTIONAL MATCH: patterns of one to three relationships (each direction,
// typed or not, labels on their nodes) from a matched node, from UNWIND rows
// or alone; WHEREs over the optional variables, the driving node and the
// row, constants that are always false, and false beside any test; values
// projected over the optional variables (coalesce, IS NULL, OR, +, unary
// minus, bare properties), through a WITH, aggregated, and written by CREATE.
// Named paths: a path carried through WITH beside a path of the next block,
// read, written by SET and deleted with DETACH DELETE.
//
// DALQ_RANDOM_OPTIONAL_SEEDS (a count, default 3) and
// DALQ_RANDOM_OPTIONAL_QUERIES (queries per seed, default 120) make a longer
// run; DALQ_RANDOM_OPTIONAL_SEED runs that one seed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace random_optional_test {
namespace {

using nlohmann::json;

// ---- values -----------------------------------------------------------------------

struct Null {
  // std::variant can be compared with == only when each alternative can, and the text comparison
  // in Gen::boolean compares two V. It deals with nulls first, so Null == Null never stands in for
  // the query language's null = null.
  bool operator==(const Null&) const = default;
};
using V = std::variant<Null, bool, int64_t, std::string>;

bool is_null(const V& v) { return std::holds_alternative<Null>(v); }
// Three-valued truth: true, false, or nothing. Null gives nothing, and so does a value that is not
// a boolean.
std::optional<bool> truth(const V& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}
json to_json(const V& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}
// Texts are put between quotes without escaping, so a text handed in must hold no quote or
// backslash; the names, '~' and '-' used here meet that. A value that is none of the first three
// kinds must be a string, or std::get throws.
std::string lit_text(const V& v) {
  if (is_null(v)) return "null";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "'" + std::get<std::string>(v) + "'";
}

// ---- the graph --------------------------------------------------------------------

const char* const kNames[] = {"Ann", "Bob", "Cy", "Dee", "Eve"};

// The model works with a node's index in Graph::nodes, while queries return its id, which
// random_graph sets to index + 1. Expected rows must therefore be translated from index to id.
struct Node {
  int64_t id;
  bool q;  // also :Q
  std::map<std::string, V> props;
};
// from and to are indices into Graph::nodes, not ids. The position in Graph::rels is the
// relationship's identity, which is how two parallel ones stay apart.
struct Rel {
  size_t from, to;
  std::string type;  // "K" or "L"
  std::map<std::string, V> props;
};
struct Graph {
  std::vector<Node> nodes;
  std::vector<Rel> rels;
};

// Writes the keys in map order, so the same graph gives the same text. An empty map gives {}.
std::string props_text(const std::map<std::string, V>& props) {
  std::string t;
  for (const auto& [k, v] : props) t += (t.empty() ? "" : ", ") + k + ": " + lit_text(v);
  return "{" + t + "}";
}

// Draws 4 to 8 nodes and, before the parallel copies, n to 3n - 1 relationships. A property that a
// node or relationship lacks is left out of its map, not stored as Null, and prop_of reads it as
// null.
Graph random_graph(std::mt19937_64& rng) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  Graph g;
  const int n = 4 + pick(5);
  for (int i = 0; i < n; ++i) {
    Node node{i + 1, pick(100) < 35, {}};
    node.props["id"] = int64_t(i + 1);
    if (pick(100) < 75) node.props["age"] = int64_t(20 + pick(40));
    if (pick(100) < 80) node.props["name"] = std::string(kNames[pick(5)]);
    g.nodes.push_back(std::move(node));
  }
  const int m = n + pick(2 * n);
  for (int i = 0; i < m; ++i) {
    Rel r{size_t(pick(n)), size_t(pick(n)), pick(100) < 80 ? "K" : "L", {}};
    // Two equal draws can also make a self-loop; this makes sure that small graphs have them often
    // enough to matter.
    if (pick(100) < 15) r.to = r.from;  // self-loops
    r.props["rid"] = int64_t(i + 1);
    if (pick(100) < 70) r.props["since"] = int64_t(2000 + pick(20));
    g.rels.push_back(r);
    // The copy keeps ends and type but needs its own rid, since carried_paths tells relationships
    // apart by it. With at most 8 nodes, m is at most 23, so first rids run from 1 to 23 and
    // copies from 100 to 122 without meeting.
    if (pick(100) < 20) {  // a parallel relationship
      Rel p = g.rels.back();
      p.props["rid"] = int64_t(100 + i);
      if (pick(2)) p.props.erase("since");
      g.rels.push_back(std::move(p));
    }
  }
  return g;
}

// One CREATE of the whole graph.
std::string create_text(const Graph& g) {
  // Nodes come before relationships, because each relationship names its ends by the variables n1,
  // n2 and so on that the node patterns bind. The CREATE keyword is written with the first node,
  // so the graph must have one.
  std::string t;
  for (const auto& n : g.nodes)
    t += (t.empty() ? "CREATE " : ", ") + ("(n" + std::to_string(n.id) + (n.q ? ":P:Q " : ":P ") + props_text(n.props) + ")");
  for (const auto& r : g.rels)
    t += ", (n" + std::to_string(g.nodes[r.from].id) + ")-[:" + r.type + " " + props_text(r.props) + "]->(n" +
         std::to_string(g.nodes[r.to].id) + ")";
  return t;
}

// ---- patterns and their matches ------------------------------------------------------

// One relationship of a chain: direction (0 ->, 1 <-, 2 either way) and type
// ("" any).
struct Hop {
  int dir = 0;
  std::string type;
};

// With var empty the relationship has no name, as carried_paths wants: direction 1 and type K give
// <-[:K]-, and with no type <-[]-. With var r1 the first becomes <-[r1:K]-.
std::string hop_text(const Hop& h, const std::string& var) {
  const std::string inner = "[" + var + (h.type.empty() ? "" : ":" + h.type) + "]";
  return h.dir == 0 ? "-" + inner + "->" : h.dir == 1 ? "<-" + inner + "-" : "-" + inner + "-";
}

// The node at the far end when rel r is walked from node x along h, if it can
// be: an undirected self-loop is walked once.
std::optional<size_t> walk(const Graph& g, size_t r, size_t x, const Hop& h) {
  const Rel& e = g.rels[r];
  if (!h.type.empty() && e.type != h.type) return std::nullopt;
  if (h.dir == 0) return e.from == x ? std::optional<size_t>(e.to) : std::nullopt;
  if (h.dir == 1) return e.to == x ? std::optional<size_t>(e.from) : std::nullopt;
  // For a self-loop both ends are x, and the first test answers for it, which gives one match and
  // not two.
  if (e.from == x) return e.to;
  if (e.to == x) return e.from;
  return std::nullopt;
}

// Every match of a chain from node `start`: node indices (start first) and
// relationship indices, no relationship twice; `labels[i]` asks node i for
// :Q.
struct Match {
  // nodes is one longer than rels: rels[i] leads from nodes[i] to nodes[i + 1]. optional_match
  // relies on this when it binds n1 to nodes[1] and r1 to rels[0].
  std::vector<size_t> nodes, rels;
};
// Depth-first search: each call adds one relationship to its own copy of cur and recurses until
// there are as many as hops. The caller must put the start node in cur.nodes, and q_labels needs
// hops.size() + 1 entries. Entry 0 is not read, so the start's label is not checked here.
void chain_matches(const Graph& g, const std::vector<Hop>& hops, const std::vector<bool>& q_labels, Match cur,
                   std::vector<Match>& out) {
  const size_t k = cur.rels.size();
  if (k == hops.size()) {
    out.push_back(cur);
    return;
  }
  // Walks relationships, not neighbours, so two parallel ones between the same nodes give two
  // matches, as two rows are due in the answer.
  for (size_t r = 0; r < g.rels.size(); ++r) {
    // Only relationships must differ within one match; a node may come back, as on a
    // there-and-back walk over two parallel relationships.
    if (std::find(cur.rels.begin(), cur.rels.end(), r) != cur.rels.end()) continue;
    auto next = walk(g, r, cur.nodes.back(), hops[k]);
    if (!next || (q_labels[k + 1] && !g.nodes[*next].q)) continue;
    Match m = cur;
    m.nodes.push_back(*next);
    m.rels.push_back(r);
    chain_matches(g, hops, q_labels, std::move(m), out);
  }
}

// ---- expressions over one row ----------------------------------------------------------

// A row: node and relationship variables (index into the graph, or unbound)
// and the UNWIND value x.
struct Env {
  // Borrowed, so the graph must outlive the row. A variable that is present but holds nothing
  // reads as null, while one in neither map makes prop_of and var_null throw.
  const Graph* g = nullptr;
  std::map<std::string, std::optional<size_t>> nodes, rels;
  V x;
};
// The two halves must mean the same: text goes into the query and eval gives the answer expected
// of it. The closures hold copies of their operands, so an Ex stays valid after the parts it was
// built from are gone.
struct Ex {
  std::string text;
  std::function<V(const Env&)> eval;
};

// Null comes from two places: the variable is unbound, or it is bound to something without the
// key. Nodes are looked up first, so a relationship variable must not share a node variable's
// name.
V prop_of(const Env& e, const std::string& var, const std::string& key) {
  const std::map<std::string, V>* props = nullptr;
  if (auto it = e.nodes.find(var); it != e.nodes.end()) {
    if (!it->second) return Null{};
    props = &e.g->nodes[*it->second].props;
  } else {
    const auto& r = e.rels.at(var);
    if (!r) return Null{};
    props = &e.g->rels[*r].props;
  }
  auto p = props->find(key);
  return p == props->end() ? V{Null{}} : p->second;
}
bool var_null(const Env& e, const std::string& var) {
  if (auto it = e.nodes.find(var); it != e.nodes.end()) return !it->second;
  return !e.rels.at(var);
}

Ex lit(V v) { return {lit_text(v), [v](const Env&) { return v; }}; }
Ex prop(const std::string& var, const std::string& key) {
  return {var + "." + key, [var, key](const Env& e) { return prop_of(e, var, key); }};
}
Ex coalesce(const Ex& a, const Ex& b) {
  return {"coalesce(" + a.text + ", " + b.text + ")", [a, b](const Env& e) {
            V v = a.eval(e);
            return is_null(v) ? b.eval(e) : v;
          }};
}
// Three-valued AND: one false decides even beside null, so false AND null is false, while true AND
// null is null. This is what lets where() put a false next to any test and still know the result.
Ex and_of(const Ex& a, const Ex& b) {
  return {"(" + a.text + " AND " + b.text + ")", [a, b](const Env& e) -> V {
            const auto x = truth(a.eval(e)), y = truth(b.eval(e));
            if (x == std::optional<bool>(false) || y == std::optional<bool>(false)) return false;
            // x && y asks whether both sides have a value, not whether they are true; with false
            // ruled out above, both having one means both are true.
            return x && y ? V{true} : V{Null{}};
          }};
}
// The mirror of and_of: one true decides even beside null, so true OR null is true and false OR
// null is null.
Ex or_of(const Ex& a, const Ex& b) {
  return {"(" + a.text + " OR " + b.text + ")", [a, b](const Env& e) -> V {
            const auto x = truth(a.eval(e)), y = truth(b.eval(e));
            if (x == std::optional<bool>(true) || y == std::optional<bool>(true)) return true;
            return x && y ? V{false} : V{Null{}};
          }};
}

// WHEREs that hold for no row.
const char* const kFalse[] = {"false", "1 = 2", "'O' IS NULL", "NULL IS NOT NULL", "'x' = 'y'", "NOT true"};

// Draws random expressions as text with a matching evaluator. integer, text and boolean give a
// value of their own kind or Null, and callers unpack with std::get on that promise. Depth bounds
// the nesting: at 0 or below only the first cases can be drawn, and these do not recurse without
// end.
class Gen {
 public:
  // The generator is held by reference, so Gens built on the same one draw from a single stream
  // and the order of calls shapes the query. nodes must not be empty, because node() would then
  // ask pick for a number below 0; rels may be.
  Gen(std::mt19937_64& rng, std::vector<std::string> nodes, std::vector<std::string> rels, bool row,
      bool labels = true)
      : rng_(rng), nodes_(std::move(nodes)), rels_(std::move(rels)), row_(row), labels_(labels) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  const std::string& node() { return nodes_[size_t(pick(int(nodes_.size())))]; }
  const std::string& rel() { return rels_[size_t(pick(int(rels_.size())))]; }
  // An optional variable (node or relationship).
  std::string var() { return rels_.empty() || chance(60) ? node() : rel(); }

  Ex integer(int depth) {
    // Cases 0 to 2 are leaves. From depth 1 on, the wrapping cases join in, and the sum takes two
    // of the seven draws.
    switch (depth <= 0 ? pick(3) : pick(7)) {
      case 0: return rels_.empty() || chance(60) ? prop(node(), chance(80) ? "age" : "id") : prop(rel(), "since");
      case 1: return lit(int64_t(pick(70)));
      case 2:
        // x is named only when the statement has an UNWIND that binds it; otherwise this case
        // falls through to a node's age.
        if (row_) return {"x", [](const Env& e) { return e.x; }};
        return prop(node(), "age");
      case 3: return coalesce(integer(depth - 1), lit(int64_t(pick(50))));
      case 4: {
        Ex a = integer(depth - 1);
        return {"-(" + a.text + ")", [a](const Env& e) -> V {
                  V v = a.eval(e);
                  // Negating null leaves null, and the test has to come first, because std::get
                  // would throw on a Null.
                  return is_null(v) ? v : V{-std::get<int64_t>(v)};
                }};
      }
      default: {
        Ex a = integer(depth - 1), b = integer(depth - 1);
        return {"(" + a.text + " + " + b.text + ")", [a, b](const Env& e) -> V {
                  V x = a.eval(e), y = b.eval(e);
                  if (is_null(x) || is_null(y)) return Null{};
                  return std::get<int64_t>(x) + std::get<int64_t>(y);
                }};
      }
    }
  }

  Ex text(int depth) {
    switch (depth <= 0 ? pick(2) : pick(4)) {
      case 0: return prop(node(), "name");
      case 1: return lit(std::string(kNames[pick(5)]));
      case 2: return coalesce(text(depth - 1), lit(std::string("~")));
      default: {
        Ex a = text(depth - 1);
        return {"('Z' + " + a.text + ")", [a](const Env& e) -> V {
                  V v = a.eval(e);
                  return is_null(v) ? v : V{"Z" + std::get<std::string>(v)};
                }};
      }
    }
  }

  Ex boolean(int depth) {
    // The comparisons below pass depth - 1 to integer and text, which may be -1; that counts as 0
    // there and gives a leaf. Only cases from 5 up call boolean again, each with a smaller depth.
    switch (depth <= 0 ? pick(5) : pick(9)) {
      case 0: {
        const std::string v = var();
        const bool neg = chance(50);
        // != neg flips the answer for IS NOT NULL: an unbound variable gives true for IS NULL, and
        // true != true, so false, for IS NOT NULL. The result itself is not null in either form.
        return {"(" + v + (neg ? " IS NOT NULL)" : " IS NULL)"), [v, neg](const Env& e) -> V { return var_null(e, v) != neg; }};
      }
      case 1: {
        Ex a = chance(50) ? prop(node(), chance(50) ? "age" : "name") : integer(depth - 1);
        const bool neg = chance(50);
        return {"(" + a.text + (neg ? " IS NOT NULL)" : " IS NULL)"), [a, neg](const Env& e) -> V { return is_null(a.eval(e)) != neg; }};
      }
      case 2: {
        static const char* const ops[] = {"=", "<>", "<", ">"};
        const int op = pick(4);
        Ex a = integer(depth - 1), b = integer(depth - 1);
        return {"(" + a.text + " " + ops[op] + " " + b.text + ")", [a, b, op](const Env& e) -> V {
                  V x = a.eval(e), y = b.eval(e);
                  // A comparison with null is null, not false. The difference shows under NOT: NOT
                  // null stays null and drops the row, where NOT false would keep it.
                  if (is_null(x) || is_null(y)) return Null{};
                  const int64_t i = std::get<int64_t>(x), j = std::get<int64_t>(y);
                  return op == 0 ? i == j : op == 1 ? i != j : op == 2 ? i < j : i > j;
                }};
      }
      case 3: {
        Ex a = text(depth - 1), b = text(depth - 1);
        const bool ne = chance(30);
        return {"(" + a.text + (ne ? " <> " : " = ") + b.text + ")", [a, b, ne](const Env& e) -> V {
                  V x = a.eval(e), y = b.eval(e);
                  if (is_null(x) || is_null(y)) return Null{};
                  // ne turns equality round: for 'Ann' and 'Bob', x == y is false, so = gives
                  // false and <> gives true.
                  return (x == y) != ne;
                }};
      }
      case 4: {
        if (labels_ && chance(50)) {
          const std::string n = node();
          return {n + ":Q", [n](const Env& e) -> V {
                    const auto& id = e.nodes.at(n);
                    // A label test on an unbound node is null, not false, so NOT n1:Q does not
                    // hold for it either.
                    if (!id) return Null{};
                    return e.g->nodes[*id].q;
                  }};
        }
        static const V ls[] = {V{true}, V{false}, V{Null{}}};
        return lit(ls[pick(3)]);
      }
      case 5: {
        Ex a = boolean(depth - 1);
        return {"(NOT " + a.text + ")", [a](const Env& e) -> V {
                  auto t = truth(a.eval(e));
                  return t ? V{!*t} : V{Null{}};
                }};
      }
      case 6: return and_of(boolean(depth - 1), boolean(depth - 1));
      default: return or_of(boolean(depth - 1), boolean(depth - 1));
    }
  }

  // An OPTIONAL WHERE: always false, false beside a test, or any test.
  Ex where() {
    // Whichever text is drawn, the evaluator answers false, so an entry added to kFalse must be
    // false on every row. The 6 is the length of that list and has to change with it.
    const Ex never{kFalse[pick(6)], [](const Env&) -> V { return false; }};
    switch (pick(5)) {
      case 0: return never;
      // The false stands first or second, so that both orders of the AND are run.
      case 1: return chance(50) ? and_of(never, boolean(2)) : and_of(boolean(2), never);
      default: return boolean(1 + pick(2));
    }
  }

  // A projected value over the optional variables, of the shapes that read
  // a null variable as null inside a larger value.
  Ex value() {
    // These values are also computed on rows where the OPTIONAL MATCH found nothing, so the shapes
    // favour what a null variable can still turn into a value: coalesce, IS NULL, and OR with
    // true.
    switch (pick(8)) {
      case 0: return coalesce(prop(node(), chance(50) ? "name" : "age"), lit(chance(50) ? V{int64_t(1)} : V{std::string("-")}));
      case 1: {
        const std::string v = var();
        return {v + " IS NULL", [v](const Env& e) -> V { return var_null(e, v); }};
      }
      case 2: return or_of(boolean(1), lit(true));
      case 3: {
        Ex a = coalesce(prop(node(), "name"), lit(std::string("~")));
        // No null check is needed: the coalesce above ends in '~', so its value is a string. The
        // next case relies on 2024 in the same way.
        return {"'Z' + " + a.text, [a](const Env& e) -> V { return "Z" + std::get<std::string>(a.eval(e)); }};
      }
      case 4: {
        if (rels_.empty()) return integer(2);
        Ex a = coalesce(prop(rel(), "since"), lit(int64_t(2024)));
        return {"-(" + a.text + ")", [a](const Env& e) -> V { return -std::get<int64_t>(a.eval(e)); }};
      }
      case 5: return integer(2);
      case 6: return text(2);
      default: return boolean(2);
    }
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> nodes_, rels_;
  bool row_;
  bool labels_;  // label tests (a CREATE's values take none yet)
};

// ---- the generated statements ------------------------------------------------------------

struct Query {
  // When a statement here writes, fresh must be set as well, or the change would stay in the
  // shared database and spoil the answers of later queries.
  std::vector<std::string> before;  // run first, on a fresh copy of the graph when not empty
  std::string text;
  json expected;  // rows, compared in any order
  bool fresh = false;
};

// Builds each query together with its expected rows, worked out from the model graph and not from
// the database. The graph is held by reference and must stay alive and unchanged while queries are
// drawn.
class RandomOptional {
 public:
  RandomOptional(uint64_t seed, const Graph& g) : rng_(seed), g_(g) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  Hop hop() { return Hop{pick(3), chance(70) ? "K" : chance(50) ? "L" : ""}; }

  // MATCH (a:P) OPTIONAL MATCH (a)-[r1]-(n1)...-(nk) WHERE w RETURN ..., on
  // the roads a RETURN, a WITH, an aggregate, UNWIND rows, the OPTIONAL MATCH
  // alone or a CREATE take.
  Query optional_match() {
    // Roads: 0 a plain RETURN, 1 through WITH, 2 aggregates, 3 UNWIND rows, 4 the OPTIONAL MATCH
    // alone, 5 bare properties, 6 CREATE and read back. One set of rows is computed for whichever
    // road is drawn; the road then decides how rows become columns and text.
    const int k = 1 + pick(3);
    std::vector<Hop> hops;
    std::vector<bool> q_labels{false};
    std::vector<std::string> nodes, rels;
    std::string pattern = "(a)";
    for (int i = 0; i < k; ++i) {
      hops.push_back(hop());
      q_labels.push_back(chance(20));
      const std::string n = "n" + std::to_string(i + 1), r = "r" + std::to_string(i + 1);
      nodes.push_back(n);
      rels.push_back(r);
      pattern += hop_text(hops.back(), r) + "(" + n + (q_labels.back() ? ":Q" : "") + ")";
    }
    const int road = pick(7);
    const bool row = road == 3;
    const bool alone = road == 4;
    std::vector<std::string> where_nodes = nodes;
    // The WHERE may also test the driving node, which stays bound when nothing matches. The
    // projected values leave it out, so they read optional variables and, on road 3, x.
    if (!alone) where_nodes.push_back("a");
    Gen gen(rng_, where_nodes, rels, row);
    Gen values(rng_, nodes, rels, row, road != 6);
    const Ex w = gen.where();
    std::vector<Ex> items;
    if (road == 5) {
      // Bare properties only: a road of its own.
      items.push_back(prop(nodes.back(), chance(50) ? "name" : "age"));
      items.push_back(prop(rels.front(), "since"));
    } else {
      for (int i = 0, n = 1 + pick(3); i < n; ++i) items.push_back(values.value());
    }
    std::vector<int64_t> xs;
    if (row)
      for (int i = 0, n = 1 + pick(2); i < n; ++i) xs.push_back(int64_t(pick(60)));

    // The rows: per driving row, its matches that pass the WHERE, else one
    // row with the optional variables null.
    std::vector<Env> rows;
    // Adds the rows of one driving row. Without a start it tries each node as a, but any spans
    // them all, so a lone OPTIONAL MATCH that finds nothing gives a single row of nulls and not
    // one per node.
    auto expand = [&](Env base, std::optional<size_t> start) {
      std::vector<Match> ms;
      if (start) {
        chain_matches(g_, hops, q_labels, Match{{*start}, {}}, ms);
      } else {
        for (size_t s = 0; s < g_.nodes.size(); ++s) chain_matches(g_, hops, q_labels, Match{{s}, {}}, ms);
      }
      bool any = false;
      for (const auto& m : ms) {
        Env e = base;
        if (!start) e.nodes["a"] = m.nodes[0];
        for (int i = 0; i < k; ++i) {
          e.nodes[nodes[size_t(i)]] = m.nodes[size_t(i) + 1];
          e.rels[rels[size_t(i)]] = m.rels[size_t(i)];
        }
        // A WHERE that is null rejects the match just as false does.
        if (truth(w.eval(e)) == std::optional<bool>(true)) {
          rows.push_back(std::move(e));
          any = true;
        }
      }
      // The null row appears only if no match passed the WHERE, not merely if the pattern had
      // none. base was left untouched by the loop, so it still carries x and a.
      if (!any) {
        for (const auto& n : nodes) base.nodes[n] = std::nullopt;
        for (const auto& r : rels) base.rels[r] = std::nullopt;
        if (!start) base.nodes["a"] = std::nullopt;
        rows.push_back(std::move(base));
      }
    };
    Env base;
    base.g = &g_;
    if (alone) {
      expand(base, std::nullopt);
    } else {
      // Without UNWIND a single Null stands in for x, so that the loop over nodes runs once. Equal
      // numbers in xs each bring their own rows.
      for (const V& x : row ? std::vector<V>(xs.begin(), xs.end()) : std::vector<V>{Null{}})
        for (size_t i = 0; i < g_.nodes.size(); ++i) {
          Env e = base;
          e.x = x;
          e.nodes["a"] = i;
          expand(e, i);
        }
    }

    std::string items_text;
    for (size_t i = 0; i < items.size(); ++i) items_text += ", " + items[i].text + " AS v" + std::to_string(i);
    const std::string optional = "OPTIONAL MATCH " + pattern + " WHERE " + w.text;
    json expected = json::array();
    Query q;
    if (road == 2) {
      // count(*), count of the far node and a sum per driving node.
      std::map<int64_t, std::tuple<int64_t, int64_t, int64_t>> groups;
      Ex s = values.integer(1);
      // count(*) counts the null row, while count of the far node and sum skip nulls, and a sum
      // over nothing but nulls is 0. A node with id 4 and no match, summing n1.age, thus gives [4,
      // 1, 0, 0].
      for (const auto& e : rows) {
        auto& [c, n, sum] = groups[g_.nodes[*e.nodes.at("a")].id];
        ++c;
        if (e.nodes.at(nodes.back())) ++n;
        if (V v = s.eval(e); !is_null(v)) sum += std::get<int64_t>(v);
      }
      for (const auto& [id, t] : groups)
        expected.push_back(json::array({id, std::get<0>(t), std::get<1>(t), std::get<2>(t)}));
      q.text = "MATCH (a:P) " + optional + " RETURN a.id, count(*), count(" + nodes.back() + "), sum(" + s.text + ")";
      q.expected = expected;
      return q;
    }
    // The columns must come in the order the texts below return them: x on road 3, then a.id
    // unless the OPTIONAL MATCH is alone, then the items.
    for (const auto& e : rows) {
      json r = json::array();
      if (row) r.push_back(to_json(e.x));
      if (!alone) r.push_back(g_.nodes[*e.nodes.at("a")].id);
      for (const auto& it : items) r.push_back(to_json(it.eval(e)));
      expected.push_back(std::move(r));
    }
    q.expected = expected;
    switch (road) {
      case 1: {
        // The items are computed after the WITH and may name any optional variable, so each of
        // them has to be carried, even those that are null.
        std::string carried = "a";
        for (const auto& n : nodes) carried += ", " + n;
        for (const auto& r : rels) carried += ", " + r;
        q.text = "MATCH (a:P) " + optional + " WITH " + carried + " RETURN a.id" + items_text;
        break;
      }
      case 3: {
        std::string list;
        for (auto x : xs) list += (list.empty() ? "" : ", ") + std::to_string(x);
        q.text = "UNWIND [" + list + "] AS x MATCH (a:P) " + optional + " RETURN x, a.id" + items_text;
        break;
      }
      // items_text starts with a comma and a space, meant to follow a.id; with no such column
      // before it, those two characters are cut.
      case 4: q.text = optional + " RETURN " + items_text.substr(2); break;
      case 6: {
        // Each row written as a node, then read back.
        std::string props = "a: a.id";
        for (size_t i = 0; i < items.size(); ++i) props += ", v" + std::to_string(i) + ": " + items[i].text;
        // One :Out node per row, so a lost or doubled row shows in the count. A null value leaves
        // its property unset, and reading that property back gives null again, which matches the
        // expected row.
        q.before.push_back("MATCH (a:P) " + optional + " CREATE (:Out {" + props + "})");
        std::string read = "o.a";
        for (size_t i = 0; i < items.size(); ++i) read += ", o.v" + std::to_string(i);
        q.text = "MATCH (o:Out) RETURN " + read;
        q.fresh = true;
        break;
      }
      default: q.text = "MATCH (a:P) " + optional + " RETURN a.id" + items_text;
    }
    return q;
  }

  // A named path carried through WITH, then a path of the next block:
  // read, written by SET, deleted.
  Query carried_paths() {
    const Hop ph = hop();
    std::vector<Hop> qh{hop()};
    if (chance(40)) qh.push_back(hop());
    std::vector<bool> labels(qh.size() + 1, false);
    // -1 means no WHERE. Otherwise the bound lies between 20 and 59, the range ages are drawn
    // from, so it tends to split the nodes.
    const int min_age = chance(40) ? 20 + pick(40) : -1;
    std::string q_pattern = "(b)";
    for (size_t i = 0; i < qh.size(); ++i)
      q_pattern += hop_text(qh[i], "") + (i + 1 == qh.size() ? "(c)" : "()");
    const std::string head = "MATCH p = (a:P)" + hop_text(ph, "") + "(b) WITH p, b MATCH q = " + q_pattern +
                             (min_age >= 0 ? " WHERE c.age > " + std::to_string(min_age) : "");
    // The rows: each match of p, then each match of q from its far node;
    // two MATCH clauses may use one relationship each.
    struct Row {
      Match p, q;
    };
    std::vector<Row> rows;
    for (size_t a = 0; a < g_.nodes.size(); ++a) {
      std::vector<Match> ps;
      chain_matches(g_, {ph}, {false, false}, Match{{a}, {}}, ps);
      for (const auto& p : ps) {
        std::vector<Match> qs;
        // q starts with no used relationships, so it may walk back over the one p took; the rule
        // against repeats holds within one MATCH clause.
        chain_matches(g_, qh, labels, Match{{p.nodes.back()}, {}}, qs);
        for (const auto& q : qs) {
          if (min_age >= 0) {
            auto it = g_.nodes[q.nodes.back()].props.find("age");
            // A missing age makes the comparison null, which drops the row. With a bound of 30,
            // age 30 is dropped and 31 kept.
            if (it == g_.nodes[q.nodes.back()].props.end() || std::get<int64_t>(it->second) <= min_age) continue;
          }
          rows.push_back({p, q});
        }
      }
    }
    auto ids = [&](const std::vector<size_t>& ns) {
      json j = json::array();
      for (auto n : ns) j.push_back(g_.nodes[n].id);
      return j;
    };
    auto rids = [&](const std::vector<size_t>& rs) {
      json j = json::array();
      for (auto r : rs) j.push_back(to_json(g_.rels[r].props.at("rid")));
      return j;
    };
    Query out;
    switch (pick(3)) {
      case 0: {
        json expected = json::array();
        for (const auto& r : rows)
          expected.push_back(json::array({ids(r.p.nodes), ids(r.q.nodes), rids(r.q.rels), r.q.rels.size()}));
        out.text = head + " RETURN [n IN nodes(p) | n.id], [n IN nodes(q) | n.id], [r IN relationships(q) | r.rid], "
                          "length(q)";
        out.expected = expected;
        return out;
      }
      case 1: {
        // The last node of q gets the length of q and the id of q's last node.
        std::map<int64_t, json> marks;
        // Many rows may end at the same node, but they write the same three values: q has one
        // fixed length per statement, the last node is the key itself, and p has two nodes. The
        // order of the writes therefore cannot change the answer. With a q of two relationships
        // ending at id 5, the mark is [2, 5, 2].
        for (const auto& r : rows)
          marks[g_.nodes[r.q.nodes.back()].id] = json::array({r.q.rels.size(), g_.nodes[r.q.nodes.back()].id, 2});
        json expected = json::array();
        for (const auto& n : g_.nodes) {
          auto it = marks.find(n.id);
          expected.push_back(it == marks.end() ? json::array({n.id, nullptr, nullptr, nullptr})
                                               : json::array({n.id, it->second[0], it->second[1], it->second[2]}));
        }
        out.before.push_back(head + " SET c.mark = length(q), c.last = [n IN nodes(q) | n.id][-1], "
                                    "c.plen = size(nodes(p))");
        out.text = "MATCH (n:P) RETURN n.id, n.mark, n.last, n.plen";
        out.expected = expected;
        out.fresh = true;
        return out;
      }
      default: {
        const bool delete_q = chance(60);
        // A set, because paths overlap and a node named by several rows is gone only once. Which
        // path is deleted matters: p takes a and b, q takes b, c and whatever lies between.
        std::set<size_t> gone;
        for (const auto& r : rows)
          for (auto n : delete_q ? r.q.nodes : r.p.nodes) gone.insert(n);
        json expected = json::array();
        for (size_t i = 0; i < g_.nodes.size(); ++i)
          if (!gone.count(i)) expected.push_back(json::array({g_.nodes[i].id}));
        out.before.push_back(head + (delete_q ? " DETACH DELETE q" : " DETACH DELETE p"));
        out.text = "MATCH (n:P) RETURN n.id";
        out.expected = expected;
        out.fresh = true;
        return out;
      }
    }
  }

  Query next() { return pick(4) == 0 ? carried_paths() : optional_match(); }

 private:
  std::mt19937_64 rng_;
  const Graph& g_;
};

// ---- the run ------------------------------------------------------------------------------

using DbPtr = std::unique_ptr<DalqDatabase, void (*)(DalqDatabase*)>;

// On success error is left as it was, so callers pass it in empty. The handle goes into the owning
// pointer before the CREATE runs, so it is closed even if that statement fails.
DbPtr open_graph(const std::string& create, std::string& error) {
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  DbPtr out(nullptr, [](DalqDatabase* d) { dalq_close(d); });
  if (dalq_open(nullptr, &db, &err) != DALQ_OK) {
    error = take_err(err);
    return out;
  }
  out.reset(db);
  if (dalq_run(db, create.c_str(), &err) != DALQ_OK) error = take_err(err) + "\n" + create;
  return out;
}

// On failure the result is a JSON null and error holds the text; callers must look at error, as
// the null alone is no answer.
json run_rows(DalqDatabase* db, const std::string& cypher, std::string& error) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  if (dalq_exec_one(db, cypher.c_str(), &t, &err) != DALQ_OK) {
    error = take_err(err);
    return nullptr;
  }
  return table_rows_json(t);
}

// The graph and the queries both follow from seed, through two separate generators, so a failure
// can be repeated from its seed. A run gives up after 10 failures. An ASSERT here leaves only this
// function.
void run_seed(uint64_t seed, size_t queries) {
  std::mt19937_64 graph_rng(seed);
  const Graph g = random_graph(graph_rng);
  const std::string create = create_text(g);
  std::string error;
  DbPtr shared = open_graph(create, error);
  ASSERT_EQ(error, "");
  RandomOptional gen(seed * 7919 + 3, g);
  size_t failures = 0;
  for (size_t i = 0; i < queries && failures < 10; ++i) {
    const Query q = gen.next();
    // Declared inside the loop, so a private copy is closed before the next query starts.
    DbPtr fresh(nullptr, [](DalqDatabase* d) { dalq_close(d); });
    if (q.fresh) {
      fresh = open_graph(create, error);
      ASSERT_EQ(error, "");
    }
    DalqDatabase* db = q.fresh ? fresh.get() : shared.get();
    std::string context;
    for (const auto& b : q.before) {
      char* err = nullptr;
      if (dalq_run(db, b.c_str(), &err) != DALQ_OK) error = take_err(err);
      context += b + "\n  ";
      // Stops at the first failed write; the read below is then skipped, and context already holds
      // the statement that failed.
      if (!error.empty()) break;
    }
    json got = error.empty() ? run_rows(db, q.text, error) : json(nullptr);
    if (!error.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": refused or failed: " << context << q.text << "\n  " << error;
      // Without this reset the next query would be skipped and reported with this one's error.
      error.clear();
      continue;
    }
    json want = q.expected;
    // The queries have no ORDER BY, so both sides are sorted before comparing. Duplicate rows are
    // kept, so a row that comes too often or too seldom still fails.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": wrong answer: " << context << q.text << "\n  got      " << got.dump()
                    << "\n  expected " << want.dump() << "\n  graph    " << create;
    }
  }
}

class RandomOptionalReads : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomOptionalReads, AnswersMatchTheGraph) {
  const size_t queries = env_count("DALQ_RANDOM_OPTIONAL_QUERIES", kSanitizedBuild ? 40 : 120);
  if (const char* one = std::getenv("DALQ_RANDOM_OPTIONAL_SEED"); one && *one) {
    // Only the instance for seed 1 does the work, so the chosen seed runs once and not once per
    // instance; the others pass at once. An empty variable counts as unset.
    if (GetParam() == 1) run_seed(std::strtoull(one, nullptr, 10), queries);
    return;
  }
  run_seed(GetParam(), queries);
}

// Range leaves out its end, hence the 1 added to the count: a count of 3 gives seeds 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomOptionalReads,
                         ::testing::Range(uint64_t{1}, uint64_t{1} + env_count("DALQ_RANDOM_OPTIONAL_SEEDS", 3)));

}  // namespace
}  // namespace random_optional_test
}  // namespace capi_test
