// Seeded random sequences of writing statements run through the C interface
// against a model of the graph that this test keeps and interprets the
// generated forms on. After every statement the returned rows, the whole
// stored graph (read back through the C interface) and the graph-shape
// statistics must equal the model's.
//
// The forms: CREATE of nodes and relationships; MERGE of keyed nodes over a
// literal list and of relationships from carried nodes (to a bound node, to
// a node found or created with the relationship, bare or by a label and key,
// to itself); SET of properties (constants, increments, strings, null), of
// labels and of maps (+= and =, with an entry computed from the entity);
// REMOVE of properties and labels; DELETE of relationships and nodes
// (refused while a node keeps a relationship) and DETACH DELETE. They reach their targets
// through MATCH variables, OPTIONAL MATCH, WITH, lists collected and unwound
// (twice over, too), a list element by index, a map member and UNWIND of
// literal lists, and RETURN the written entities, their properties and
// labels, the count of their relationships read by a pattern over the
// carried value, the collected lists or a count.
//
// Values written are constants or increments, so that the rows' order does
// not decide the outcome; lists are compared as sorted, nodes and
// relationships by their labels, type and properties (the model does not
// know the engine's ids).
//
// DALQ_RANDOM_WRITE_SEEDS (a count, default 3) and DALQ_RANDOM_WRITE_STATEMENTS
// (statements per seed, default 60) make a longer run; DALQ_RANDOM_WRITE_SEED
// runs that one seed alone. Each seed runs with the write fast paths switched
// off and with the switch unset.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace random_write_test {
namespace {

using nlohmann::json;

// ---- values ---------------------------------------------------------------------------

struct Val {
  enum class K { Null, Int, Str, Node, Rel, List } k = K::Null;
  int64_t i = 0;
  std::string s;
  size_t ref = 0;  // index of a node or relationship of the model
  std::vector<Val> items;

  static Val null() { return {}; }
  static Val num(int64_t v) { return {K::Int, v, {}, 0, {}}; }
  static Val str(std::string v) { return {K::Str, 0, std::move(v), 0, {}}; }
  static Val node(size_t n) { return {K::Node, 0, {}, n, {}}; }
  static Val rel(size_t r) { return {K::Rel, 0, {}, r, {}}; }
  static Val list(std::vector<Val> v) { return {K::List, 0, {}, 0, std::move(v)}; }
  bool is_null() const { return k == K::Null; }
};

using Props = std::map<std::string, Val>;

// a + c as the query language adds: null stays null, a text takes the
// number's digits.
Val plus(const Val& a, int64_t c) {
  if (a.k == Val::K::Int) return Val::num(a.i + c);
  if (a.k == Val::K::Str) return Val::str(a.s + std::to_string(c));
  return Val::null();
}
// coalesce(a, 0) + c
Val plus0(const Val& a, int64_t c) { return plus(a.is_null() ? Val::num(0) : a, c); }

// ---- the model ----------------------------------------------------------------------

struct MNode {
  std::set<std::string> labels;
  Props props;
  bool alive = true;
};
struct MRel {
  std::string type;
  size_t from = 0, to = 0;
  Props props;
  bool alive = true;
};
struct Model {
  std::vector<MNode> nodes;
  std::vector<MRel> rels;

  Props& props_of(const Val& e) { return e.k == Val::K::Node ? nodes[e.ref].props : rels[e.ref].props; }
  Val prop(const Val& e, const std::string& key) const {
    if (e.k != Val::K::Node && e.k != Val::K::Rel) return Val::null();
    const Props& p = e.k == Val::K::Node ? nodes[e.ref].props : rels[e.ref].props;
    auto it = p.find(key);
    return it == p.end() ? Val::null() : it->second;
  }
  void set_prop(const Val& e, const std::string& key, const Val& v) {
    if (v.is_null()) props_of(e).erase(key);
    else props_of(e)[key] = v;
  }
  size_t add_node(std::set<std::string> labels, Props props) {
    nodes.push_back(MNode{std::move(labels), std::move(props), true});
    return nodes.size() - 1;
  }
  size_t add_rel(std::string type, size_t from, size_t to, Props props) {
    rels.push_back(MRel{std::move(type), from, to, std::move(props), true});
    return rels.size() - 1;
  }
};

json prop_json(const Val& v) {
  if (v.k == Val::K::Int) return v.i;
  if (v.k == Val::K::Str) return v.s;
  return nullptr;
}
json props_json(const Props& p) {
  json o = json::object();
  for (const auto& [k, v] : p) o[k] = prop_json(v);
  return o;
}

// Canonical forms: a node by its labels and properties, a relationship by
// its type, properties and end nodes, a list sorted.
json canon_node(const MNode& n) {
  if (!n.alive) return json{{"labels", json::array()}, {"properties", json::object()}};
  json labels = json::array();
  for (const auto& l : n.labels) labels.push_back(l);
  return json{{"labels", labels}, {"properties", props_json(n.props)}};
}
json canon_rel(const Model& m, const MRel& r) {
  return json{{"type", r.type},
              {"properties", props_json(r.props)},
              {"start", canon_node(m.nodes[r.from])},
              {"end", canon_node(m.nodes[r.to])}};
}
json canon(const Model& m, const Val& v) {
  switch (v.k) {
    case Val::K::Null: return nullptr;
    case Val::K::Int: return v.i;
    case Val::K::Str: return v.s;
    case Val::K::Node: return canon_node(m.nodes[v.ref]);
    case Val::K::Rel: return canon_rel(m, m.rels[v.ref]);
    case Val::K::List: {
      json a = json::array();
      for (const auto& e : v.items) a.push_back(canon(m, e));
      std::sort(a.begin(), a.end());
      return a;
    }
  }
  return nullptr;
}

// The model's graph: sorted canonical nodes and relationships.
json model_graph(const Model& m) {
  json nodes = json::array(), rels = json::array();
  for (const auto& n : m.nodes)
    if (n.alive) nodes.push_back(canon_node(n));
  for (const auto& r : m.rels)
    if (r.alive) rels.push_back(canon_rel(m, r));
  std::sort(nodes.begin(), nodes.end());
  std::sort(rels.begin(), rels.end());
  return json{{"nodes", nodes}, {"relationships", rels}};
}

// ---- the engine's answers in canonical form ----------------------------------------------

// Engine node ids to the canonical nodes of the stored graph.
using IdMap = std::map<int64_t, json>;

json canon_engine(const IdMap& ids, const json& v) {
  if (v.is_array()) {
    json a = json::array();
    for (const auto& e : v) a.push_back(canon_engine(ids, e));
    std::sort(a.begin(), a.end());
    return a;
  }
  if (!v.is_object()) return v;
  if (v.contains("labels") && v.contains("identity")) {
    json labels = v["labels"];
    std::sort(labels.begin(), labels.end());
    return json{{"labels", labels}, {"properties", v["properties"]}};
  }
  if (v.contains("type") && v.contains("identity")) {
    const auto end = [&](const char* k) -> json {
      if (!v[k].is_number_integer()) return nullptr;
      auto it = ids.find(v[k].get<int64_t>());
      return it == ids.end() ? json{{"labels", json::array()}, {"properties", json::object()}} : it->second;
    };
    return json{{"type", v["type"]}, {"properties", v["properties"]}, {"start", end("start")}, {"end", end("end")}};
  }
  json o = json::object();
  for (const auto& [k, m] : v.items()) o[k] = canon_engine(ids, m);
  return o;
}

// ---- rows of a statement ---------------------------------------------------------------

using Row = std::map<std::string, Val>;
using Table = std::vector<Row>;

// A generated statement: its text, and what it does to the model (the rows
// it returns, or that it fails, leaving the graph as it was).
struct Outcome {
  bool fails = false;
  std::vector<json> rows;  // canonical
};
struct Statement {
  std::string text;
  std::function<Outcome(Model&)> run;
};

// ---- the generator and interpreter ----------------------------------------------------------

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  int64_t next_uid() { return ++uid_; }

  // The graph every seed starts from.
  Statement initial() {
    std::string text;
    std::vector<std::string> names;
    const int n = 4 + pick(4);
    struct N {
      std::set<std::string> labels;
      Props props;
    };
    std::vector<N> ns;
    for (int i = 0; i < n; ++i) {
      N node;
      node.labels.insert(i % 2 ? "B" : "A");
      if (chance(25)) node.labels.insert("M1");
      node.props["uid"] = Val::num(next_uid());
      node.props["k"] = Val::num(pick(3));
      if (chance(70)) node.props["v"] = Val::num(pick(10));
      names.push_back("n" + std::to_string(i));
      text += (text.empty() ? "CREATE " : ", ") + std::string("(") + names.back() + labels_text(node.labels) + " " +
              props_text(node.props) + ")";
      ns.push_back(std::move(node));
    }
    struct R {
      size_t from, to;
      std::string type;
      Props props;
    };
    std::vector<R> rs;
    const int m = n + pick(n);
    for (int i = 0; i < m; ++i) {
      R r{size_t(pick(n)), size_t(pick(n)), chance(70) ? "T" : "Q", {}};
      if (chance(70)) r.props["v"] = Val::num(pick(10));
      if (chance(50)) r.props["w"] = Val::num(pick(5));
      text += ", (" + names[r.from] + ")-[:" + r.type + " " + props_text(r.props) + "]->(" + names[r.to] + ")";
      rs.push_back(std::move(r));
    }
    return Statement{text, [ns, rs](Model& model) {
                       for (const auto& node : ns) model.add_node(node.labels, node.props);
                       for (const auto& r : rs) model.add_rel(r.type, r.from, r.to, r.props);
                       return Outcome{};
                     }};
  }

  Statement next(const Model& model) {
    model_ = &model;
    switch (pick(10)) {
      case 0: return create_node();
      case 1: return create_relationship(model);
      case 2: return merge_nodes();
      case 3: return optional_increment();
      default: return through_values();
    }
  }

 private:
  std::mt19937_64 rng_;
  int64_t uid_ = 0;
  const Model* model_ = nullptr;  // the graph the statement being made runs on

  static std::string labels_text(const std::set<std::string>& labels) {
    std::string t;
    for (const auto& l : labels) t += ":" + l;
    return t;
  }
  static std::string lit(const Val& v) {
    if (v.k == Val::K::Int) return std::to_string(v.i);
    if (v.k == Val::K::Str) return "'" + v.s + "'";
    return "null";
  }
  static std::string props_text(const Props& p) {
    std::string t;
    for (const auto& [k, v] : p) t += (t.empty() ? "" : ", ") + k + ": " + lit(v);
    return "{" + t + "}";
  }
  std::string label() { return pick(2) ? "A" : "B"; }

  // The alive nodes with a label (any when empty), in creation order.
  static std::vector<size_t> nodes_with(const Model& m, const std::string& l) {
    std::vector<size_t> out;
    for (size_t i = 0; i < m.nodes.size(); ++i)
      if (m.nodes[i].alive && (l.empty() || m.nodes[i].labels.count(l))) out.push_back(i);
    return out;
  }
  static std::optional<size_t> node_with_uid(const Model& m, int64_t uid) {
    for (size_t i = 0; i < m.nodes.size(); ++i) {
      const auto& n = m.nodes[i];
      auto it = n.props.find("uid");
      if (n.alive && it != n.props.end() && it->second.k == Val::K::Int && it->second.i == uid) return i;
    }
    return std::nullopt;
  }
  int64_t some_uid() { return 1 + pick(static_cast<int>(uid_)); }
  // A uid that one node alone holds (a copy of a node's properties copies
  // its uid), so that a MATCH by it finds that node; else one no node holds.
  int64_t unique_uid() {
    std::map<int64_t, int> held;
    for (const auto& n : model_->nodes) {
      auto it = n.props.find("uid");
      if (n.alive && it != n.props.end() && it->second.k == Val::K::Int) ++held[it->second.i];
    }
    std::vector<int64_t> once;
    for (const auto& [u, count] : held)
      if (count == 1) once.push_back(u);
    if (once.empty() || chance(10)) return uid_ + 1000;
    return once[pick(static_cast<int>(once.size()))];
  }

  static Outcome rows_of(const Model& m, const Table& t, const std::vector<std::function<Val(const Model&, const Row&)>>& items) {
    Outcome out;
    for (const auto& r : t) {
      json row = json::array();
      for (const auto& f : items) row.push_back(canon(m, f(m, r)));
      out.rows.push_back(row);
    }
    return out;
  }

  // ---- standalone forms

  Statement create_node() {
    Props p{{"uid", Val::num(next_uid())}, {"k", Val::num(pick(3))}};
    if (chance(60)) p["v"] = Val::num(pick(10));
    std::set<std::string> labels{label()};
    const std::string text = "CREATE (n" + labels_text(labels) + " " + props_text(p) + ") RETURN n";
    return Statement{text, [labels, p](Model& m) {
                       const size_t n = m.add_node(labels, p);
                       Outcome o;
                       o.rows.push_back(json::array({canon(m, Val::node(n))}));
                       return o;
                     }};
  }

  Statement create_relationship(const Model&) {
    const int64_t a = unique_uid(), b = unique_uid();
    Props p;
    if (chance(70)) p["v"] = Val::num(pick(10));
    const std::string type = chance(50) ? "T" : "Q";
    const std::string text = "MATCH (a {uid: " + std::to_string(a) + "}), (b {uid: " + std::to_string(b) +
                             "}) CREATE (a)-[r:" + type + " " + props_text(p) + "]->(b) RETURN r";
    return Statement{text, [a, b, p, type](Model& m) {
                       Outcome o;
                       auto x = node_with_uid(m, a), y = node_with_uid(m, b);
                       if (!x || !y) return o;
                       const size_t r = m.add_rel(type, *x, *y, p);
                       o.rows.push_back(json::array({canon(m, Val::rel(r))}));
                       return o;
                     }};
  }

  // UNWIND of a literal list of keys MERGEd as A nodes: the first row of a
  // new key creates its node, every later row matches it.
  Statement merge_nodes() {
    std::vector<int64_t> keys;
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) keys.push_back(pick(5));
    std::string list;
    for (auto k : keys) list += (list.empty() ? "" : ", ") + std::to_string(k);
    const std::string text = "UNWIND [" + list +
                             "] AS i MERGE (n:A {k: i}) ON CREATE SET n.v = i ON MATCH SET n.v = coalesce(n.v, 0) + 1 "
                             "RETURN n.k, n.v, n";
    return Statement{text, [keys](Model& m) {
                       Table t;
                       for (auto k : keys) {
                         std::vector<size_t> found;
                         for (size_t i = 0; i < m.nodes.size(); ++i) {
                           const auto& nd = m.nodes[i];
                           auto it = nd.props.find("k");
                           if (nd.alive && nd.labels.count("A") && it != nd.props.end() &&
                               it->second.k == Val::K::Int && it->second.i == k)
                             found.push_back(i);
                         }
                         if (found.empty()) {
                           const size_t c = m.add_node({"A"}, {{"k", Val::num(k)}, {"v", Val::num(k)}});
                           t.push_back(Row{{"n", Val::node(c)}});
                           continue;
                         }
                         for (size_t f : found) {
                           const Val node = Val::node(f);
                           m.set_prop(node, "v", plus0(m.prop(node, "v"), 1));
                           t.push_back(Row{{"n", node}});
                         }
                       }
                       return rows_of(m, t,
                                      {[](const Model& mm, const Row& r) { return mm.prop(r.at("n"), "k"); },
                                       [](const Model& mm, const Row& r) { return mm.prop(r.at("n"), "v"); },
                                       [](const Model&, const Row& r) { return r.at("n"); }});
                     }};
  }

  // OPTIONAL MATCH: every node the pattern reaches gets one more, once per
  // row that reaches it; rows without a match keep a null.
  Statement optional_increment() {
    const std::string l = label(), type = chance(50) ? "T" : "Q";
    const std::string text = "MATCH (n:" + l + ") OPTIONAL MATCH (n)-[:" + type +
                             "]->(m) SET m.c = coalesce(m.c, 0) + 1 RETURN n.uid, m.c, m";
    return Statement{text, [l, type](Model& m) {
                       Table t;
                       for (size_t n : nodes_with(m, l)) {
                         bool any = false;
                         for (const auto& r : m.rels)
                           if (r.alive && r.type == type && r.from == n) {
                             t.push_back(Row{{"n", Val::node(n)}, {"m", Val::node(r.to)}});
                             any = true;
                           }
                         if (!any) t.push_back(Row{{"n", Val::node(n)}, {"m", Val::null()}});
                       }
                       for (const auto& r : t)
                         if (!r.at("m").is_null()) m.set_prop(r.at("m"), "c", plus0(m.prop(r.at("m"), "c"), 1));
                       return rows_of(m, t,
                                      {[](const Model& mm, const Row& r) { return mm.prop(r.at("n"), "uid"); },
                                       [](const Model& mm, const Row& r) { return mm.prop(r.at("m"), "c"); },
                                       [](const Model&, const Row& r) { return r.at("m"); }});
                     }};
  }

  // ---- writes through carried values

  // Where the rows of x come from. Each fills the table of rows (x, and ns
  // when the form keeps the collected list) from the model.
  struct Source {
    std::string text;
    bool relationships = false;  // x holds relationships
    bool may_be_null = false;    // x may be null
    bool has_list = false;       // ns is in scope
    std::function<Table(const Model&)> rows;
  };

  Source source() {
    const std::string l = chance(80) ? label() : std::string();
    const std::string pat = "(n" + (l.empty() ? "" : ":" + l) + ")";
    switch (pick(8)) {
      case 0:
      case 1: {
        const bool twice = chance(30);
        return Source{"MATCH " + pat + " WITH collect(n) AS ns UNWIND " + (twice ? "ns + ns" : "ns") + " AS x ", false,
                      false, true, [l, twice](const Model& m) {
                        const auto ns = nodes_with(m, l);
                        std::vector<Val> list;
                        for (auto n : ns) list.push_back(Val::node(n));
                        Table t;
                        for (int pass = 0; pass < (twice ? 2 : 1); ++pass)
                          for (auto n : ns) t.push_back(Row{{"x", Val::node(n)}, {"ns", Val::list(list)}});
                        return t;
                      }};
      }
      case 2: {
        // A list in a known order: the nodes that keep their uid, by uid.
        const int i = pick(3) - (chance(20) ? 4 : 0);
        return Source{"MATCH " + pat + " WHERE n.uid IS NOT NULL WITH n ORDER BY n.uid WITH collect(n) AS ns WITH ns[" +
                          std::to_string(i) + "] AS x, ns ",
                      false, true, true, [l, i](const Model& m) {
                        std::vector<std::pair<int64_t, size_t>> by_uid;
                        for (auto n : nodes_with(m, l)) {
                          const Val u = m.prop(Val::node(n), "uid");
                          if (u.k == Val::K::Int) by_uid.emplace_back(u.i, n);
                        }
                        std::sort(by_uid.begin(), by_uid.end());
                        std::vector<size_t> ns;
                        for (const auto& [u, n] : by_uid) ns.push_back(n);
                        std::vector<Val> list;
                        for (auto n : ns) list.push_back(Val::node(n));
                        const int64_t at = i < 0 ? static_cast<int64_t>(ns.size()) + i : i;
                        const Val x = at >= 0 && at < static_cast<int64_t>(ns.size()) ? Val::node(ns[at]) : Val::null();
                        return Table{Row{{"x", x}, {"ns", Val::list(list)}}};
                      }};
      }
      case 3:
        return Source{"MATCH " + pat + " WITH n, {e: n} AS m WITH m.e AS x ", false, false, false, [l](const Model& m) {
                        Table t;
                        for (auto n : nodes_with(m, l)) t.push_back(Row{{"x", Val::node(n)}});
                        return t;
                      }};
      case 4:
        return Source{"MATCH " + pat + " WITH n AS x ", false, false, false, [l](const Model& m) {
                        Table t;
                        for (auto n : nodes_with(m, l)) t.push_back(Row{{"x", Val::node(n)}});
                        return t;
                      }};
      case 5: {
        const std::string type = chance(50) ? "T" : "Q";
        return Source{"MATCH ()-[r:" + type + "]->() WITH collect(r) AS ns UNWIND ns AS x ", true, false, true,
                      [type](const Model& m) {
                        std::vector<Val> list;
                        for (size_t i = 0; i < m.rels.size(); ++i)
                          if (m.rels[i].alive && m.rels[i].type == type) list.push_back(Val::rel(i));
                        Table t;
                        for (const auto& r : list) t.push_back(Row{{"x", r}, {"ns", Val::list(list)}});
                        return t;
                      }};
      }
      case 6: {
        const std::string type = chance(50) ? "T" : "Q";
        return Source{"MATCH " + pat + " OPTIONAL MATCH (n)-[:" + type + "]->(o) WITH collect(o) AS ns UNWIND ns AS x ",
                      false, false, true, [l, type](const Model& m) {
                        std::vector<Val> list;
                        for (auto n : nodes_with(m, l))
                          for (const auto& r : m.rels)
                            if (r.alive && r.type == type && r.from == n) list.push_back(Val::node(r.to));
                        Table t;
                        for (const auto& x : list) t.push_back(Row{{"x", x}, {"ns", Val::list(list)}});
                        return t;
                      }};
      }
      default: {
        std::vector<int64_t> uids;
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) uids.push_back(some_uid());
        std::string list;
        for (auto u : uids) list += (list.empty() ? "" : ", ") + std::to_string(u);
        return Source{"UNWIND [" + list + "] AS u MATCH (x {uid: u}) ", false, false, false, [uids](const Model& m) {
                        Table t;
                        for (auto u : uids)
                          for (size_t i = 0; i < m.nodes.size(); ++i) {
                            auto it = m.nodes[i].props.find("uid");
                            if (m.nodes[i].alive && it != m.nodes[i].props.end() && it->second.k == Val::K::Int &&
                                it->second.i == u)
                              t.push_back(Row{{"x", Val::node(i)}});
                          }
                        return t;
                      }};
      }
    }
  }

  // A write over the rows: its text, and whether it makes the statement
  // fail (the model is then left unchanged by the caller).
  struct Action {
    std::string text;
    bool deletes = false;  // x may be gone afterwards
    bool binds_r = false;  // the rows carry r afterwards
    std::function<bool(Model&, Table&)> apply;  // false: the statement fails
  };

  // A SET value of x's own property (an increment, a constant, a string or
  // null): whatever the rows' order, the outcome is the same.
  std::pair<std::string, std::function<Val(Model&, const Val&)>> value_of(const std::string& key) {
    switch (pick(4)) {
      case 0: {
        const int64_t c = 1 + pick(3);
        return {"coalesce(x." + key + ", 0) + " + std::to_string(c),
                [key, c](Model& m, const Val& x) { return plus0(m.prop(x, key), c); }};
      }
      case 1: {
        const int64_t c = pick(20);
        return {std::to_string(c), [c](Model&, const Val&) { return Val::num(c); }};
      }
      case 2: {
        const std::string s = "s" + std::to_string(pick(5));
        return {"'" + s + "'", [s](Model&, const Val&) { return Val::str(s); }};
      }
      default: return {"null", [](Model&, const Val&) { return Val::null(); }};
    }
  }

  Action action(const Source& src) {
    // Relationships and nulls are not merged from or created at.
    const bool nodes = !src.relationships && !src.may_be_null;
    int kind = pick(nodes ? 10 : 7);
    if (!nodes && kind == 5) kind = 8;
    if (!nodes && kind == 6) kind = 9;
    switch (kind) {
      case 0:
      case 1: {
        const std::string key = pick(2) ? "v" : "w";
        auto [text, f] = value_of(key);
        std::string items = "SET x." + key + " = " + text;
        // A second item reads what the first wrote.
        const bool second = chance(30);
        if (second) items += ", x.c = x." + key;
        return Action{items + " ", false, false, [key, f = f, second](Model& m, Table& t) {
                        for (const auto& r : t)
                          if (!r.at("x").is_null()) m.set_prop(r.at("x"), key, f(m, r.at("x")));
                        if (second)
                          for (const auto& r : t)
                            if (!r.at("x").is_null()) m.set_prop(r.at("x"), "c", m.prop(r.at("x"), key));
                        return true;
                      }};
      }
      case 2: {
        const std::string key = pick(2) ? "v" : "k";
        return Action{"REMOVE x." + key + " ", false, false, [key](Model& m, Table& t) {
                        for (const auto& r : t)
                          if (!r.at("x").is_null()) m.set_prop(r.at("x"), key, Val::null());
                        return true;
                      }};
      }
      case 3: {
        // Labels: a relationship refuses them, and the statement fails.
        const std::string l = pick(2) ? "M1" : "M2";
        const bool add = chance(60);
        return Action{std::string(add ? "SET x:" : "REMOVE x:") + l + " ", false, false, [l, add](Model& m, Table& t) {
                        for (const auto& r : t)
                          if (r.at("x").k == Val::K::Rel) return false;
                        for (const auto& r : t) {
                          if (r.at("x").is_null()) continue;
                          auto& labels = m.nodes[r.at("x").ref].labels;
                          if (add) labels.insert(l);
                          else labels.erase(l);
                        }
                        return true;
                      }};
      }
      case 4: {
        const bool replace = chance(40);
        Props p{{"v", Val::num(pick(10))}};
        if (chance(50)) p["s"] = Val::str("m" + std::to_string(pick(3)));
        if (!replace && chance(30)) p["w"] = Val::null();
        // An entry computed from the entity as it was before the item, row
        // by row.
        const bool computed = chance(40);
        std::string map = props_text(p);
        if (computed) map.insert(map.size() - 1, ", c: coalesce(x.v, 0) + 1");
        return Action{std::string("SET x ") + (replace ? "= " : "+= ") + map + " ", false, false,
                      [p, replace, computed](Model& m, Table& t) {
                        for (const auto& r : t) {
                          if (r.at("x").is_null()) continue;
                          const Val c = plus0(m.prop(r.at("x"), "v"), 1);
                          if (replace) m.props_of(r.at("x")).clear();
                          for (const auto& [k, v] : p) m.set_prop(r.at("x"), k, v);
                          if (computed) m.set_prop(r.at("x"), "c", c);
                        }
                        return true;
                      }};
      }
      case 5:
        return merge_relationship();
      case 6:
        return merge_self_loop();
      case 7: {
        const int64_t c = pick(10);
        return Action{"CREATE (x)-[:Q {c: " + std::to_string(c) + "}]->(:C {v: " + std::to_string(c) + "}) ", false,
                      false, [c](Model& m, Table& t) {
                        for (const auto& r : t) {
                          const size_t n = m.add_node({"C"}, {{"v", Val::num(c)}});
                          m.add_rel("Q", r.at("x").ref, n, {{"c", Val::num(c)}});
                        }
                        return true;
                      }};
      }
      case 9: {
        // The properties of a node found by its uid, merged or replacing.
        const bool replace = chance(40);
        const int64_t uid = unique_uid();
        return Action{"MATCH (y {uid: " + std::to_string(uid) + "}) SET x " + (replace ? "= " : "+= ") + "y ", false,
                      false, [uid, replace](Model& m, Table& t) {
                        const auto y = node_with_uid(m, uid);
                        if (!y) {
                          t.clear();
                          return true;
                        }
                        for (auto& r : t) {
                          r["y"] = Val::node(*y);
                          if (r.at("x").is_null()) continue;
                          const Props copy = m.nodes[*y].props;
                          if (replace) m.props_of(r.at("x")) = copy;
                          else
                            for (const auto& [k, v] : copy) m.props_of(r.at("x"))[k] = v;
                        }
                        return true;
                      }};
      }
      default: {
        // DELETE refuses a node that keeps a relationship; DETACH DELETE
        // takes its relationships with it.
        const bool detach = chance(60);
        return Action{std::string(detach ? "DETACH DELETE x " : "DELETE x "), true, false, [detach](Model& m, Table& t) {
                        std::set<size_t> gone;
                        for (const auto& r : t) {
                          const Val& x = r.at("x");
                          if (x.k == Val::K::Rel) m.rels[x.ref].alive = false;
                          else if (x.k == Val::K::Node) gone.insert(x.ref);
                        }
                        for (auto& rel : m.rels) {
                          if (!rel.alive || (!gone.count(rel.from) && !gone.count(rel.to))) continue;
                          if (!detach) return false;
                          rel.alive = false;
                        }
                        for (auto n : gone) {
                          m.nodes[n].alive = false;
                          m.nodes[n].props.clear();
                          m.nodes[n].labels.clear();
                        }
                        return true;
                      }};
      }
    }
  }

  // MERGE (x)-[r:P]->(b) to a bound node, or to a node found or created
  // with the relationship: bare, or by a label and key (a node that holds
  // them but is no P's end is not the pattern's).
  Action merge_relationship() {
    const int mode = pick(3);  // 0 bound, 1 bare, 2 by label and key
    const int64_t uid = unique_uid();
    const int64_t key = pick(2);
    std::string head;
    if (mode == 0) head = "MATCH (b {uid: " + std::to_string(uid) + "}) MERGE (x)-[r:P]->(b) ";
    else if (mode == 1) head = "MERGE (x)-[r:P]->(y) ";
    else head = "MERGE (x)-[r:P]->(y:C {v: " + std::to_string(key) + "}) ";
    return Action{head + "ON CREATE SET r.c = 1 ON MATCH SET r.c = r.c + 1 ", false, true,
                  [mode, uid, key](Model& m, Table& t) {
                    std::optional<size_t> b;
                    if (mode == 0) {
                      b = node_with_uid(m, uid);
                      if (!b) {
                        t.clear();
                        return true;
                      }
                    }
                    const auto keyed_end = [&](size_t n) {
                      const MNode& node = m.nodes[n];
                      const auto v = node.props.find("v");
                      return node.labels.count("C") && v != node.props.end() && v->second.k == Val::K::Int &&
                             v->second.i == key;
                    };
                    Table out;
                    for (const auto& row : t) {
                      const size_t x = row.at("x").ref;
                      std::vector<size_t> found;
                      for (size_t i = 0; i < m.rels.size(); ++i) {
                        const auto& r = m.rels[i];
                        if (r.alive && r.type == "P" && r.from == x && (!b || r.to == *b) &&
                            (mode != 2 || keyed_end(r.to)))
                          found.push_back(i);
                      }
                      if (found.empty()) {
                        const size_t to = b ? *b
                                            : mode == 2 ? m.add_node({"C"}, {{"v", Val::num(key)}})
                                                        : m.add_node({}, {});
                        found.push_back(m.add_rel("P", x, to, {{"c", Val::num(1)}}));
                      } else {
                        for (size_t f : found) m.set_prop(Val::rel(f), "c", plus(m.prop(Val::rel(f), "c"), 1));
                      }
                      for (size_t f : found) {
                        Row r2 = row;
                        r2["r"] = Val::rel(f);
                        out.push_back(std::move(r2));
                      }
                    }
                    t = std::move(out);
                    return true;
                  }};
  }

  Action merge_self_loop() {
    return Action{"MERGE (x)-[r:L]->(x) ON MATCH SET r.c = coalesce(r.c, 0) + 1 ", false, true,
                  [](Model& m, Table& t) {
                    Table out;
                    for (const auto& row : t) {
                      const size_t x = row.at("x").ref;
                      std::vector<size_t> found;
                      for (size_t i = 0; i < m.rels.size(); ++i) {
                        const auto& r = m.rels[i];
                        if (r.alive && r.type == "L" && r.from == x && r.to == x) found.push_back(i);
                      }
                      if (found.empty()) {
                        found.push_back(m.add_rel("L", x, x, {}));
                      } else {
                        for (size_t f : found) m.set_prop(Val::rel(f), "c", plus0(m.prop(Val::rel(f), "c"), 1));
                      }
                      for (size_t f : found) {
                        Row r2 = row;
                        r2["r"] = Val::rel(f);
                        out.push_back(std::move(r2));
                      }
                    }
                    t = std::move(out);
                    return true;
                  }};
  }

  using Item = std::function<Val(const Model&, const Row&)>;

  static Val prop_item(const Model& m, const Row& r, const std::string& var, const std::string& key) {
    auto it = r.find(var);
    if (it == r.end() || it->second.is_null()) return Val::null();
    return m.prop(it->second, key);
  }

  Statement through_values() {
    Source src = source();
    std::vector<Action> actions{action(src)};
    // A copy of a node's properties copies its uid: no write by uid after it.
    const bool copies = actions[0].text.find(" SET x = y") != std::string::npos ||
                        actions[0].text.find(" SET x += y") != std::string::npos;
    if (!actions[0].deletes && !actions[0].binds_r && !copies && chance(40)) {
      Action second = action(src);
      if (!second.deletes && !second.binds_r) actions.push_back(std::move(second));
    }
    const bool deletes = actions.back().deletes, binds_r = actions.back().binds_r;
    std::string ret;
    std::vector<Item> items;
    if (deletes) {
      if (chance(50)) {
        ret = "RETURN count(*)";
        items.clear();
      }
    } else {
      switch (pick(5)) {
        case 0:
          ret = "RETURN x";
          items.push_back([](const Model&, const Row& r) { return r.at("x"); });
          break;
        case 1:
          ret = "RETURN x.v, x.w, x.k";
          for (const char* k : {"v", "w", "k"})
            items.push_back([k](const Model& m, const Row& r) { return prop_item(m, r, "x", k); });
          break;
        case 2:
          if (src.has_list) {
            ret = "RETURN ns";
            items.push_back([](const Model&, const Row& r) { return r.at("ns"); });
            break;
          }
          [[fallthrough]];
        case 3:
          if (!src.relationships) {
            ret = "RETURN x.uid, labels(x)";
            items.push_back([](const Model& m, const Row& r) { return prop_item(m, r, "x", "uid"); });
            items.push_back([](const Model& m, const Row& r) {
              const Val& x = r.at("x");
              if (x.is_null()) return Val::null();
              std::vector<Val> ls;
              for (const auto& l : m.nodes[x.ref].labels) ls.push_back(Val::str(l));
              return Val::list(ls);
            });
            // A pattern over the carried value counts that node's own
            // relationships as the write left them (none for a null).
            if (chance(50)) {
              ret += ", size([(x)-->() | 1])";
              items.push_back([](const Model& m, const Row& r) {
                const Val& x = r.at("x");
                int64_t n = 0;
                if (!x.is_null())
                  for (const auto& rel : m.rels) n += rel.alive && rel.from == x.ref;
                return Val::num(n);
              });
            }
            break;
          }
          [[fallthrough]];
        default:
          ret = "RETURN count(*)";
      }
      if (binds_r && !ret.empty() && ret != "RETURN count(*)") {
        ret += ", r.c, r";
        items.push_back([](const Model& m, const Row& r) { return prop_item(m, r, "r", "c"); });
        items.push_back([](const Model&, const Row& r) { return r.at("r"); });
      }
    }
    // The second write in a block of its own, after a WITH that carries
    // the rows on.
    std::string text = src.text;
    // A MATCH follows a write only after a WITH.
    const bool with_between =
        actions.size() == 2 && (actions[1].text.rfind("MATCH", 0) == 0 || chance(50));
    for (size_t i = 0; i < actions.size(); ++i) {
      if (i == 1 && with_between) text += src.has_list ? "WITH x, ns " : "WITH x ";
      text += actions[i].text;
    }
    text += ret;
    const bool count = ret == "RETURN count(*)";
    return Statement{text, [src, actions, items, count, ret](Model& m) {
                       Table t = src.rows(m);
                       Model before = m;
                       for (const auto& a : actions)
                         if (!a.apply(m, t)) {
                           m = std::move(before);
                           Outcome o;
                           o.fails = true;
                           return o;
                         }
                       if (ret.empty()) return Outcome{};
                       if (count) {
                         Outcome o;
                         o.rows.push_back(json::array({t.size()}));
                         return o;
                       }
                       return rows_of(m, t, items);
                     }};
  }
};

// ---- the run ---------------------------------------------------------------------------------

// What one graph holds that the other does not, element by element.
std::string graph_difference(const json& got, const json& want) {
  std::string out;
  for (const char* part : {"nodes", "relationships"}) {
    if (!got.contains(part)) return "  got " + got.dump() + "\n";
    std::vector<json> g(got[part].begin(), got[part].end()), w(want[part].begin(), want[part].end());
    std::vector<json> extra, missing;
    std::set_difference(g.begin(), g.end(), w.begin(), w.end(), std::back_inserter(extra));
    std::set_difference(w.begin(), w.end(), g.begin(), g.end(), std::back_inserter(missing));
    for (const auto& e : extra) out += std::string("  stored, not in the model: ") + e.dump() + "\n";
    for (const auto& e : missing) out += std::string("  in the model, not stored: ") + e.dump() + "\n";
  }
  return out;
}

class RandomWrites : public WriteDb {
 protected:
  // The stored graph, canonical, and its node ids.
  json stored_graph(IdMap& ids) {
    ids.clear();
    const json nodes = rows("MATCH (n) RETURN n");
    const json rels = rows("MATCH ()-[r]->() RETURN r");
    if (!nodes.is_array() || !rels.is_array()) return json{{"error", nodes}, {"rels", rels}};
    json ns = json::array(), rs = json::array();
    for (const auto& row : nodes) {
      const json c = canon_engine(ids, row[0]);
      ids[row[0]["identity"].get<int64_t>()] = c;
      ns.push_back(c);
    }
    for (const auto& row : rels) rs.push_back(canon_engine(ids, row[0]));
    std::sort(ns.begin(), ns.end());
    std::sort(rs.begin(), rs.end());
    return json{{"nodes", ns}, {"relationships", rs}};
  }

  void run_seed(uint64_t seed, size_t statements) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    Generator gen(seed);
    Model model;
    const Statement init = gen.initial();
    ASSERT_EQ(run(init.text), "") << init.text;
    init.run(model);
    std::string history = init.text;
    for (size_t i = 0; i < statements; ++i) {
      const Statement st = gen.next(model);
      history += "\n" + st.text;
      const Outcome want = st.run(model);
      // A statement without RETURN gives no table: its outcome is its error.
      const bool returns = st.text.find(" RETURN ") != std::string::npos;
      json got = json::array();
      if (returns) got = rows(st.text);
      else if (std::string e = run(st.text); !e.empty()) got = "error: " + e;
      IdMap ids;
      const json graph = stored_graph(ids);
      bool ok = true;
      if (want.fails) {
        ok = got.is_string();
        EXPECT_TRUE(ok) << "expected a failure of\n  " << st.text << "\ngot " << got.dump() << "\nafter\n" << history;
      } else if (!got.is_array()) {
        ok = false;
        ADD_FAILURE() << "refused or failed:\n  " << st.text << "\n  " << got.dump() << "\nafter\n" << history;
      } else {
        json g = json::array(), w = json::array();
        for (const auto& row : got) {
          json cells = json::array();
          for (const auto& cell : row) cells.push_back(canon_engine(ids, cell));
          g.push_back(std::move(cells));
        }
        for (const auto& row : want.rows) w.push_back(row);
        std::sort(g.begin(), g.end());
        std::sort(w.begin(), w.end());
        ok = g == w;
        EXPECT_EQ(g, w) << "rows of\n  " << st.text << "\nafter\n" << history;
      }
      const json expected_graph = model_graph(model);
      if (graph != expected_graph) {
        ok = false;
        ADD_FAILURE() << "stored graph after\n  " << st.text << "\n" << graph_difference(graph, expected_graph)
                      << "after\n" << history;
      }
      expect_shape_exact(st.text);
      // The model cannot follow a graph that went another way.
      if (!ok) return;
    }
  }
};
DALQ_WRITE_SUITE(RandomWrites);

TEST_P(RandomWrites, GraphAndRowsMatchTheModel) {
  const size_t statements = env_count("DALQ_RANDOM_WRITE_STATEMENTS", kSanitizedBuild ? 20 : 60);
  if (const char* one = std::getenv("DALQ_RANDOM_WRITE_SEED"); one && *one) {
    run_seed(std::strtoull(one, nullptr, 10), statements);
    return;
  }
  const size_t seeds = env_count("DALQ_RANDOM_WRITE_SEEDS", 3);
  for (uint64_t seed = 1; seed <= seeds; ++seed) run_seed(seed, statements);
}

}  // namespace
}  // namespace random_write_test
}  // namespace capi_test
