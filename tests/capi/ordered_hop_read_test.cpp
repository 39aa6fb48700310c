// Ordered reads with a LIMIT across one relationship, MATCH (m:Commit)-[r]->(p)
// ... ORDER BY m.time ... LIMIT n: the sort key of one end read in order and
// each node's relationships joined as it is read. The times mix integers,
// floats equal to them, texts and nodes without a time, ties broken by later
// keys of either end; WHERE on either end and on the relationship, the
// walked end on either side of the arrow, SKIP past the nodes without the
// key. Every answer is checked against rows worked out by a plain model of
// the graph in this file, and against the general read (the fast paths off).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace {

using nlohmann::json;
using Value = std::optional<std::variant<std::string, int64_t, double>>;  // none: absent

struct Node {
  std::string label;
  std::string sha;
  Value time;
  std::string kind;
};

struct Rel {
  size_t from = 0, to = 0;
  std::string type;
  Value n;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Rel> rels;
};

constexpr int kCommits = 400;

// What the statements of the fixture below write.
Graph model() {
  Graph g;
  for (int i = 0; i < kCommits; ++i) {
    Node c{"Commit", "c" + std::to_string(10000 + i), std::nullopt, i % 3 == 0 ? "x" : "y"};
    if (i % 13 == 0) c.time.reset();
    else if (i % 17 == 0) c.time = "t" + std::to_string(i);
    else if (i % 9 == 0) c.time = static_cast<double>((i / 2) * 10);
    else c.time = int64_t{(i / 2) * 10};
    g.nodes.push_back(c);
  }
  for (int i = 1; i < kCommits; ++i) {
    Value n = int64_t{1};
    if (i % 11 == 0) n.reset();
    else if (i % 23 == 0) n = 1.0;
    g.rels.push_back({static_cast<size_t>(i), static_cast<size_t>(i - 1), "PARENT", n});
    if (i % 5 == 0 && i >= 7) g.rels.push_back({static_cast<size_t>(i), static_cast<size_t>(i - 7), "PARENT", int64_t{2}});
    if (i % 4 == 0 && i >= 2) g.rels.push_back({static_cast<size_t>(i), static_cast<size_t>(i - 2), "OTHER", int64_t{1}});
  }
  // A node of another label at either end of PARENT.
  g.nodes.push_back({"Tag", "tag1", int64_t{99999}, "x"});
  g.rels.push_back({g.nodes.size() - 1, 300, "PARENT", int64_t{1}});
  g.nodes.push_back({"Tag", "tag2", int64_t{5}, "x"});
  g.rels.push_back({300, g.nodes.size() - 1, "PARENT", int64_t{3}});
  return g;
}

const char* const kWrites[] = {
    "UNWIND range(0, 399) AS i CREATE (:Commit {sha: 'c' + toString(10000 + i), kind: CASE WHEN i % 3 = 0 THEN 'x' "
    "ELSE 'y' END, time: CASE WHEN i % 13 = 0 THEN null WHEN i % 17 = 0 THEN 't' + toString(i) WHEN i % 9 = 0 THEN "
    "toFloat((i / 2) * 10) ELSE (i / 2) * 10 END})",
    "CREATE INDEX commit_sha FOR (c:Commit) ON (c.sha)",
    "UNWIND range(1, 399) AS i MATCH (a:Commit {sha: 'c' + toString(10000 + i)}), (b:Commit {sha: 'c' + "
    "toString(10000 + i - 1)}) CREATE (a)-[:PARENT {n: CASE WHEN i % 11 = 0 THEN null WHEN i % 23 = 0 THEN 1.0 ELSE 1 "
    "END}]->(b)",
    "UNWIND range(1, 399) AS i WITH i WHERE i % 5 = 0 AND i >= 7 MATCH (a:Commit {sha: 'c' + toString(10000 + i)}), "
    "(b:Commit {sha: 'c' + toString(10000 + i - 7)}) CREATE (a)-[:PARENT {n: 2}]->(b)",
    "UNWIND range(1, 399) AS i WITH i WHERE i % 4 = 0 MATCH (a:Commit {sha: 'c' + toString(10000 + i)}), (b:Commit "
    "{sha: 'c' + toString(10000 + i - 2)}) CREATE (a)-[:OTHER {n: 1}]->(b)",
    "MATCH (c:Commit {sha: 'c10300'}) CREATE (:Tag {sha: 'tag1', time: 99999, kind: 'x'})-[:PARENT {n: 1}]->(c), "
    "(c)-[:PARENT {n: 3}]->(:Tag {sha: 'tag2', time: 5, kind: 'x'})",
};

// The language's ascending order of two values: texts, then numbers
// (integers and floats by value), then null. -1, 0 or 1.
int compare(const Value& a, const Value& b) {
  const auto rank = [](const Value& v) { return !v ? 2 : std::holds_alternative<std::string>(*v) ? 0 : 1; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (!a) return 0;
  if (rank(a) == 0) {
    const auto& x = std::get<std::string>(*a);
    const auto& y = std::get<std::string>(*b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const auto num = [](const Value& v) {
    if (const auto* i = std::get_if<int64_t>(&*v)) return static_cast<double>(*i);
    return std::get<double>(*v);
  };
  return num(a) < num(b) ? -1 : num(a) > num(b) ? 1 : 0;
}

json to_json(const Value& v) {
  if (!v) return nullptr;
  return std::visit([](const auto& x) { return json(x); }, *v);
}

bool is_number(const Value& v) { return v && !std::holds_alternative<std::string>(*v); }
double number(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&*v)) return static_cast<double>(*i);
  return std::get<double>(*v);
}

// One row of a pattern: the walked node `m`, the relationship, the other end `p`.
struct Row {
  const Node* m;
  const Rel* r;
  const Node* p;
};

struct Key {
  std::function<int(const Row&, const Row&)> compare;
  bool descending = false;
};

Key by_time(bool desc) { return {[](const Row& a, const Row& b) { return compare(a.m->time, b.m->time); }, desc}; }
Key by_sha(bool desc) { return {[](const Row& a, const Row& b) { return compare(a.m->sha, b.m->sha); }, desc}; }
Key by_far_sha(bool desc) { return {[](const Row& a, const Row& b) { return compare(a.p->sha, b.p->sha); }, desc}; }
Key by_n(bool desc) { return {[](const Row& a, const Row& b) { return compare(a.r->n, b.r->n); }, desc}; }

// The rows the statement must give: the pattern's rows (m at the arrow's
// tail, or at its head with `m_at_head`) that pass, sorted, paged,
// projected. Rows tied on every key must project alike.
json expected(const Graph& g, const std::string& type, bool m_at_head, const std::function<bool(const Row&)>& pass,
              const std::vector<Key>& keys, size_t skip, size_t limit, const std::function<json(const Row&)>& project) {
  std::vector<Row> rows;
  for (const Rel& r : g.rels) {
    if (!type.empty() && r.type != type) continue;
    const Node& m = g.nodes[m_at_head ? r.to : r.from];
    const Node& p = g.nodes[m_at_head ? r.from : r.to];
    if (m.label != "Commit") continue;
    Row row{&m, &r, &p};
    if (pass(row)) rows.push_back(row);
  }
  const auto order = [&](const Row& a, const Row& b) {
    for (const Key& k : keys)
      if (const int c = k.compare(a, b); c != 0) return k.descending ? c > 0 : c < 0;
    return false;
  };
  std::stable_sort(rows.begin(), rows.end(), order);
  json out = json::array();
  for (size_t i = skip; i < rows.size() && i < skip + limit; ++i) {
    if (i > 0 && !order(rows[i - 1], rows[i])) {
      EXPECT_EQ(project(rows[i - 1]), project(rows[i])) << "the case's order is open at row " << i;
    }
    if (i + 1 < rows.size() && !order(rows[i], rows[i + 1])) {
      EXPECT_EQ(project(rows[i + 1]), project(rows[i])) << "the case's order is open at row " << i;
    }
    out.push_back(project(rows[i]));
  }
  return out;
}

class OrderedHopRead : public capi_test::MemoryDb {
 protected:
  json rows(const std::string& cypher) {
    const std::string text = capi_test::json_rows(db_, cypher, capi_test::CellJson::Embedded, params_);
    const json j = json::parse(text, nullptr, false);
    EXPECT_TRUE(j.is_array()) << cypher << ": " << text;
    return j;
  }

  void check(const std::string& cypher, const json& want) {
    EXPECT_EQ(rows(cypher), want) << cypher;
    capi_test::ScopedEnv off("DALQ_READ_FAST_PATH", "0");
    EXPECT_EQ(rows(cypher), want) << cypher << " (general read)";
  }
};

TEST_F(OrderedHopRead, AnswersMatchTheModel) {
  for (const char* w : kWrites) write(w);
  const Graph g = model();
  const auto shas = [](const Row& r) { return json::array({r.m->sha, r.p->sha}); };
  const auto time_sha_n = [](const Row& r) { return json::array({to_json(r.m->time), r.m->sha, to_json(r.r->n), r.p->sha}); };
  const auto any = [](const Row&) { return true; };
  const auto n_is_1 = [](const Row& r) { return is_number(r.r->n) && number(r.r->n) == 1; };
  struct Case {
    std::string cypher;
    std::string type;
    bool m_at_head;
    std::function<bool(const Row&)> pass;
    std::vector<Key> keys;
    size_t skip, limit;
    std::function<json(const Row&)> project;
  };
  const std::vector<Case> cases = {
      // First parents from a time on, newest first: a bound on the sort key
      // and a test of the relationship (1 and 1.0 alike, no n fails).
      {"MATCH (m:Commit)-[r:PARENT]->(p) WHERE r.n = 1 AND m.time >= 1000 RETURN m.sha, p.sha ORDER BY m.time DESC, "
       "m.sha LIMIT 20",
       "PARENT", false,
       [&](const Row& r) { return n_is_1(r) && is_number(r.m->time) && number(r.m->time) >= 1000; },
       {by_time(true), by_sha(false)}, 0, 20, shas},
      // Every kind in turn: texts first ascending, then numbers (integers
      // and floats tied), then the commits without a time; descending the
      // commits without a time come first.
      {"MATCH (m:Commit)-[r:PARENT]->(p) RETURN m.time, m.sha, r.n, p.sha ORDER BY m.time, m.sha, p.sha SKIP 15 "
       "LIMIT 30",
       "PARENT", false, any, {by_time(false), by_sha(false), by_far_sha(false)}, 15, 30, time_sha_n},
      {"MATCH (m:Commit)-[r:PARENT]->(p) RETURN m.time, m.sha, r.n, p.sha ORDER BY m.time, m.sha, p.sha SKIP 440 "
       "LIMIT 30",
       "PARENT", false, any, {by_time(false), by_sha(false), by_far_sha(false)}, 440, 30, time_sha_n},
      {"MATCH (m:Commit)-[r:PARENT]->(p) RETURN m.time, m.sha, r.n, p.sha ORDER BY m.time DESC, m.sha DESC, p.sha "
       "SKIP 25 LIMIT 20",
       "PARENT", false, any, {by_time(true), by_sha(true), by_far_sha(false)}, 25, 20, time_sha_n},
      // The walked end at the arrow's head: its children.
      {"MATCH (p)-[r:PARENT]->(m:Commit) WHERE m.time < 300 RETURN m.sha, p.sha ORDER BY m.time DESC, m.sha, p.sha "
       "LIMIT 12",
       "PARENT", true, [](const Row& r) { return is_number(r.m->time) && number(r.m->time) < 300; },
       {by_time(true), by_sha(false), by_far_sha(false)}, 0, 12, shas},
      {"MATCH (m:Commit)<-[r:PARENT]-(p) RETURN m.sha, r.n, p.sha ORDER BY m.time, p.sha LIMIT 12", "PARENT", true,
       any, {by_time(false), by_far_sha(false)}, 0, 12,
       [](const Row& r) { return json::array({r.m->sha, to_json(r.r->n), r.p->sha}); }},
      // A label and a WHERE on the far end, a null test on the relationship,
      // a later key on the relationship.
      {"MATCH (m:Commit)-[r:PARENT]->(p:Commit) WHERE p.kind = 'x' AND r.n IS NOT NULL RETURN m.sha, r.n, p.sha "
       "ORDER BY m.time DESC, r.n DESC, m.sha LIMIT 25",
       "PARENT", false,
       [](const Row& r) { return r.p->label == "Commit" && r.p->kind == "x" && r.r->n.has_value(); },
       {by_time(true), by_n(true), by_sha(false)}, 0, 25,
       [](const Row& r) { return json::array({r.m->sha, to_json(r.r->n), r.p->sha}); }},
      {"MATCH (m:Commit)-[r:PARENT]->(p:Tag) RETURN m.sha, p.sha ORDER BY m.time LIMIT 5", "PARENT", false,
       [](const Row& r) { return r.p->label == "Tag"; }, {by_time(false)}, 0, 5, shas},
      // A WHERE on the walked node whose candidates the indexes give (few
      // and many), a null test, one that no row passes.
      {"MATCH (m:Commit)-[r:PARENT]->(p) WHERE m.sha STARTS WITH 'c1039' RETURN m.sha, p.sha ORDER BY m.time DESC, "
       "m.sha, p.sha LIMIT 10",
       "PARENT", false, [](const Row& r) { return r.m->sha.rfind("c1039", 0) == 0; },
       {by_time(true), by_sha(false), by_far_sha(false)}, 0, 10, shas},
      {"MATCH (m:Commit)-[r:PARENT]->(p) WHERE m.kind = 'y' RETURN m.sha, p.sha ORDER BY m.time, m.sha, p.sha SKIP 3 "
       "LIMIT 10",
       "PARENT", false, [](const Row& r) { return r.m->kind == "y"; }, {by_time(false), by_sha(false), by_far_sha(false)},
       3, 10, shas},
      {"MATCH (m:Commit)-[r:PARENT]->(p) WHERE m.time IS NULL OR p.time IS NULL RETURN m.sha, p.sha ORDER BY m.time "
       "DESC, m.sha, p.sha LIMIT 40",
       "PARENT", false, [](const Row& r) { return !r.m->time || !r.p->time; },
       {by_time(true), by_sha(false), by_far_sha(false)}, 0, 40, shas},
      {"MATCH (m:Commit)-[r:PARENT]->(p) WHERE m.time > 100000 RETURN m.sha, p.sha ORDER BY m.time LIMIT 10", "PARENT",
       false, [](const Row&) { return false; }, {by_time(false)}, 0, 10, shas},
      // Any type, and a type no relationship has.
      {"MATCH (m:Commit)-[r]->(p) WHERE r.n = 1 RETURN m.sha, p.sha ORDER BY m.time DESC, m.sha, p.sha LIMIT 30", "",
       false, n_is_1, {by_time(true), by_sha(false), by_far_sha(false)}, 0, 30, shas},
      {"MATCH (m:Commit)-[r:NONE]->(p) RETURN m.sha, p.sha ORDER BY m.time LIMIT 10", "NONE", false, any,
       {by_time(false)}, 0, 10, shas},
  };
  for (const Case& c : cases)
    check(c.cypher, expected(g, c.type, c.m_at_head, c.pass, c.keys, c.skip, c.limit, c.project));
  // An index on the time changes nothing.
  write("CREATE INDEX commit_time FOR (c:Commit) ON (c.time)");
  for (const Case& c : cases)
    check(c.cypher, expected(g, c.type, c.m_at_head, c.pass, c.keys, c.skip, c.limit, c.project));
}

}  // namespace
