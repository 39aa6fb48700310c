// Reads that find a node by its key where the general road would visit many:
// a walk whose two ends are key look-ups starts at the end with fewer
// relationships in the walk's direction; an OPTIONAL MATCH node keyed by a
// value of the row is looked up per row; a pattern predicate anchored at its
// far end is read once from that end. Every case runs with
// DALQ_READ_FAST_PATH unset and "0" (the general road) over a graph with a
// hub, a cycle, a self-loop, a key holding texts and numbers, values held by
// several nodes and by a node of another label, and nodes without the key,
// with and without an index on the key, and inside a transaction over its
// own writes: the rows must agree, and the SQL shows which road ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace anchored_ends_test {
namespace {

using nlohmann::json;

struct Answer {
  std::vector<std::string> columns;
  json rows = json::array();     // sorted
  json ordered = json::array();  // as answered
  std::string error;
};

class AnchoredEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
    // A hub many packages depend on, a cycle a -> b -> c -> a, a self-loop,
    // the key `name` as texts, an integer, a float and the text '2', the
    // value 'dup' on two nodes, 'a' also on a node of another label, and a
    // node without the key.
    run("CREATE (h:Pkg {name: 'hub'}), (a:Pkg {name: 'a', kind: 'lib'}), (b:Pkg {name: 'b'}), (c:Pkg {name: 'c'}), "
        "(d1:Pkg {name: 'dup', kind: 'lib'}), (d2:Pkg {name: 'dup'}), (n1:Pkg {name: 1}), (n2:Pkg {name: 2.0}), "
        "(t:Pkg {name: '2'}), (z:Pkg), (o:Other {name: 'a'}), (s:Pkg {name: 'self'}), "
        "(a)-[:DEPENDS]->(b), (b)-[:DEPENDS]->(c), (c)-[:DEPENDS]->(a), (a)-[:DEPENDS]->(h), (b)-[:DEPENDS]->(h), "
        "(d1)-[:DEPENDS]->(h), (d2)-[:DEPENDS]->(b), (n1)-[:DEPENDS]->(n2), (n2)-[:DEPENDS]->(t), "
        "(t)-[:DEPENDS {w: 1}]->(h), (o)-[:DEPENDS]->(h), (s)-[:DEPENDS]->(s), (h)-[:DEPENDS]->(c), "
        "(a)-[:DEV]->(c), (z)-[:DEPENDS]->(a), "
        "(:Pkg {name: 'golang-github-one'})-[:DEPENDS]->(:Pkg {name: 'golang-github-two'})-[:DEPENDS]->(h)");
    // More dependants of the hub than a first count of its relationships
    // reads, some of them also depending on `a`.
    run("MATCH (h:Pkg {name: 'hub'}), (a:Pkg {name: 'a'}) UNWIND range(1, 90) AS i "
        "CREATE (l:Pkg {name: 'leaf' + i})-[:DEPENDS]->(h) WITH l, a, i WHERE i % 10 = 0 CREATE (l)-[:DEPENDS]->(a)");
  }
  void TearDown() override {
    if (tx_) dalq_tx_close(tx_);
    if (db_) dalq_close(db_);
  }

  // Runs a text to its end, in the open transaction when there is one.
  void run(const std::string& cypher) {
    char* err = nullptr;
    const int rc = tx_ ? dalq_tx_run(tx_, cypher.c_str(), &err) : dalq_run(db_, cypher.c_str(), &err);
    ASSERT_EQ(rc, DALQ_OK) << cypher << ": " << take_err(err);
  }

  static DalqQueryParams* params_of(const json& values) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& [k, v] : values.items()) {
      const std::string text = v.dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(k.c_str()), k.size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    return p;
  }

  // Every table of a text run with parameters, as JSON (columns, rows).
  std::vector<std::pair<std::vector<std::string>, json>> tables(const std::string& cypher, const json& params,
                                                                std::string& error) {
    std::vector<std::pair<std::vector<std::string>, json>> out;
    DalqQueryParams* qp = params_of(params);
    DalqExecOptions opts{0, 0, qp, 0};
    char* err = nullptr;
    DalqExecStream* s = nullptr;
    DalqTxExecStream* ts = nullptr;
    const int rc = tx_ ? dalq_tx_exec_start_with_options(tx_, cypher.c_str(), &opts, &ts, &err)
                       : dalq_exec_start_with_options(db_, cypher.c_str(), &opts, &s, &err);
    if (rc != DALQ_OK) {
      error = take_err(err);
      dalq_query_params_free(qp);
      return out;
    }
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      const int next = tx_ ? dalq_stream_tx_next_table(ts, &t, &has, &err) : dalq_stream_next_table(s, &t, &has, &err);
      if (next != DALQ_OK) {
        error = take_err(err);
        break;
      }
      if (!has) break;
      std::vector<std::string> columns;
      for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        dalq_table_column_name(t, i, &p, &n);
        columns.emplace_back(reinterpret_cast<const char*>(p), n);
      }
      uint8_t* buf = nullptr;
      size_t len = 0;
      if (dalq_table_json_rows_malloc(t, 1, &buf, &len, &err) != DALQ_OK) {
        error = take_err(err);
        dalq_table_close(t);
        break;
      }
      out.emplace_back(std::move(columns), json::parse(std::string(reinterpret_cast<const char*>(buf), len)));
      dalq_free(buf, len);
      dalq_table_close(t);
    }
    if (tx_) dalq_exec_tx_close(ts);
    else dalq_exec_close(s);
    dalq_query_params_free(qp);
    return out;
  }

  Answer answer(const std::string& cypher, const json& params) {
    Answer a;
    auto t = tables(cypher, params, a.error);
    if (!a.error.empty()) return a;
    if (t.size() != 1) {
      a.error = "tables: " + std::to_string(t.size());
      return a;
    }
    a.columns = t.front().first;
    a.ordered = t.front().second;
    std::vector<json> v(a.ordered.begin(), a.ordered.end());
    std::sort(v.begin(), v.end(), [](const json& x, const json& y) { return x.dump() < y.dump(); });
    a.rows = json(v);
    return a;
  }

  // The SQL and the step notes of the explained text, one after the other.
  std::string explained(const std::string& cypher, const json& params) {
    std::string error, out;
    for (const auto& [columns, rows] : tables("EXPLAIN " + cypher, params, error))
      for (size_t c = 0; c < columns.size(); ++c)
        if (columns[c] == "sql" || columns[c] == "note")
          for (const json& row : rows)
            if (row[c].is_string()) out += row[c].get<std::string>() + "\n";
    return error.empty() ? out : "explain: " + error;
  }

  // Both roads: the same columns and rows (in order when `ordered`); the
  // explained program of the default road, which must contain `marker`
  // while the general road's does not (none: either road may run).
  std::string expect_roads_agree(const std::string& cypher, const json& params, bool ordered, const char* marker) {
    const std::string label = cypher + " " + params.dump();
    Answer fast, general;
    std::string fast_plan, general_plan;
    {
      ScopedEnv on("DALQ_READ_FAST_PATH", nullptr);
      fast = answer(cypher, params);
      fast_plan = explained(cypher, params);
    }
    {
      ScopedEnv off("DALQ_READ_FAST_PATH", "0");
      general = answer(cypher, params);
      general_plan = explained(cypher, params);
    }
    EXPECT_EQ(fast.error, "") << label;
    EXPECT_EQ(general.error, "") << label;
    EXPECT_EQ(fast.columns, general.columns) << label;
    EXPECT_EQ(fast.rows, general.rows) << label;
    if (ordered) {
      EXPECT_EQ(fast.ordered, general.ordered) << label;
    }
    if (marker) {
      EXPECT_NE(fast_plan.find(marker), std::string::npos) << label << "\n" << fast_plan;
      EXPECT_EQ(general_plan.find(marker), std::string::npos) << label << "\n" << general_plan;
    }
    return fast_plan;
  }

  // Every case of the three shapes, both roads.
  void every_case_agrees() {
    const json pairs[] = {
        {{"x", "a"}, {"y", "hub"}},    {{"x", "hub"}, {"y", "a"}},  {{"x", "a"}, {"y", "a"}},
        {{"x", "dup"}, {"y", "hub"}},  {{"x", "dup"}, {"y", "c"}},  {{"x", 1}, {"y", "2"}},
        {{"x", 1}, {"y", 2}},          {{"x", "a"}, {"y", "nobody"}}, {{"x", "nobody"}, {"y", "hub"}},
        {{"x", "self"}, {"y", "self"}}, {{"x", nullptr}, {"y", "a"}}, {{"x", "leaf10"}, {"y", "c"}},
        {{"x", "golang-github-one"}, {"y", "hub"}}, {{"x", "golang-github-one"}, {"y", "golang-github-two"}},
    };
    const char* const walks[] = {
        "MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l ORDER BY l LIMIT 1",
        "MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l ORDER BY l LIMIT 3",
        "MATCH p = (a:Pkg {name: $x})-[r:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN size(r) AS l ORDER BY l DESC LIMIT 2",
        "MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..3]-(b:Pkg {name: $y}) RETURN p",
        "MATCH p = (a {name: $x})<-[:DEPENDS*0..3]-(b {name: $y}) RETURN nodes(p) AS ns, length(p) AS l",
        ("MATCH p = (a:Pkg {name: $x})-[*1..3]->(b:Pkg {name: $y}) RETURN a.name AS an, b.name AS bn, length(p) AS l "
         "ORDER BY l, an, bn"),
        "MATCH p = (a:Pkg {name: $x})-[:DEPENDS*2..3 {w: 1}]-(b:Pkg {name: $y}) RETURN relationships(p) AS rs",
    };
    for (const char* q : walks)
      for (const json& p : pairs) expect_roads_agree(q, p, std::string(q).find("ORDER BY") != std::string::npos,
                                                     "__dalq_walk_paths");
    // Two keys: the kept program takes each call's values at both ends,
    // whichever end it walks from.
    for (const json& p : {json{{"k", "lib"}, {"y", "hub"}}, json{{"k", "lib"}, {"y", "c"}}, json{{"k", "x"}, {"y", "c"}},
                          json{{"k", "lib"}, {"y", "leaf20"}}, json{{"k", "lib"}, {"y", 2}}})
      expect_roads_agree(
          "MATCH p = (a:Pkg {kind: $k})-[:DEPENDS*1..3]->(b:Pkg {name: $y}) RETURN length(p) AS l ORDER BY l", p, true,
          "__dalq_walk_paths");
    const json values = json::array({"a", "dup", "nobody", 1, 2, "2", nullptr, true, json::array({1, 2}), "hub", "a"});
    const json rows = json::array({json{{"k", "a"}}, json{{"k", 1}}, json{{"k", nullptr}}, json::object(),
                                   json{{"k", "dup"}}});
    const char* const optionals[] = {
        "UNWIND $list AS x OPTIONAL MATCH (p:Pkg {name: x}) RETURN x, p.name AS n, id(p) AS i",
        "UNWIND $list AS x WITH x, 1 AS one OPTIONAL MATCH (p:Pkg {name: x}) RETURN x, p.name AS n",
        "UNWIND $rows AS r OPTIONAL MATCH (p:Pkg {name: r.k}) RETURN r.k AS k, p.name AS n",
        "UNWIND $list AS x OPTIONAL MATCH (p {name: x}) RETURN x, labels(p) AS ls",
        "UNWIND $list AS x OPTIONAL MATCH (p:Pkg {name: x, kind: 'lib'}) RETURN x, p.name AS n",
        "UNWIND $list AS x OPTIONAL MATCH (p:Pkg {name: x})-[:DEPENDS]->(q) RETURN x, p.name AS n, q.name AS m",
        "MATCH (o:Other) OPTIONAL MATCH (p:Pkg {name: o.name}) RETURN o.name AS o, p.name AS n",
        "UNWIND $list AS x OPTIONAL MATCH (p:Pkg) WHERE p.name = x RETURN x, p.name AS n",
    };
    for (const char* q : optionals)
      expect_roads_agree(q, json{{"list", values}, {"rows", rows}}, false, "\"np_lu_");
    const json anchors[] = {"hub", "nobody", "dup", "2", 2, "self", "a", "c"};
    const char* const predicates[] = {
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v}) RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v}) RETURN count(p) AS c",
        "MATCH (p) WHERE NOT (p)-[:DEPENDS]->(:Pkg {name: $v}) RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->()-[:DEPENDS]->(:Pkg {name: $v}) RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]-()-[:DEPENDS]-(:Pkg {name: $v}) RETURN p.name AS n",
        "MATCH (p) WHERE (p)<-[:DEPENDS|DEV]-(:Pkg {name: $v}) RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v}) AND p.name <> 'leaf10' RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v}) AND p.name STARTS WITH 'leaf1' RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v}) OR p.name = 'c' RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p:Other)-[:DEPENDS]->(:Pkg {name: $v}) RETURN p.name AS n",
        "MATCH (p) WHERE (p)-[:DEPENDS {w: 1}]->(:Pkg {name: $v}) RETURN p.name AS n",
        "MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v, kind: 'lib'}) RETURN p.name AS n",
        ("MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v}) AND NOT (p)-[:DEPENDS]->(:Pkg {name: 'a'}) "
         "RETURN p.name AS n ORDER BY n"),
    };
    for (const char* q : predicates)
      for (const json& v : anchors)
        expect_roads_agree(q, json{{"v", v}}, std::string(q).find("ORDER BY") != std::string::npos, "\"__ps_a\"");
    // A node its own key finds is one row: the pattern is tested from it,
    // the far end's relationships are not read.
    for (const json& v : anchors) {
      const std::string q = "MATCH (p:Pkg {name: 'a'}) WHERE (p)-[:DEPENDS]->(:Pkg {name: $v}) RETURN p.name AS n";
      expect_roads_agree(q, json{{"v", v}}, false, nullptr);
      EXPECT_EQ(explained(q, json{{"v", v}}).find("\"__ps_a\""), std::string::npos) << v;
    }
  }

  ScratchPath path_{"anchored_ends"};
  DalqDatabase* db_ = nullptr;
  DalqTransaction* tx_ = nullptr;
};

TEST_F(AnchoredEnds, EveryShapeAgreesWithTheGeneralRoad) {
  {
    SCOPED_TRACE("no index");
    every_case_agrees();
  }
  run("CREATE INDEX pkg_name FOR (n:Pkg) ON (n.name)");
  {
    SCOPED_TRACE("an index on the key");
    every_case_agrees();
  }
}

TEST_F(AnchoredEnds, InsideATransactionTheRoadsReadItsOwnWrites) {
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_OK) << take_err(err);
  // A new end, a new dependant of the hub and the cycle cut, none committed.
  run("MATCH (h:Pkg {name: 'hub'}), (c:Pkg {name: 'c'}) CREATE (:Pkg {name: 'late'})-[:DEPENDS]->(h), "
      "(c)-[:DEPENDS]->(:Pkg {name: 'late'})");
  run("MATCH (:Pkg {name: 'b'})-[r:DEPENDS]->(:Pkg {name: 'c'}) DELETE r");
  every_case_agrees();
  const json late{{"x", "late"}, {"y", "hub"}};
  const std::string q =
      "MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l ORDER BY l LIMIT 1";
  EXPECT_EQ(answer(q, late).rows, json::parse("[[1]]"));
  EXPECT_EQ(answer("UNWIND ['late'] AS x OPTIONAL MATCH (p:Pkg {name: x}) RETURN count(p) AS c", json::object()).rows,
            json::parse("[[2]]"));
  EXPECT_EQ(answer("MATCH (p:Pkg) WHERE (p)-[:DEPENDS]->(:Pkg {name: 'late'}) RETURN p.name AS n", json::object()).rows,
            json::parse(R"([["c"]])"));
  // (The rollback frees the handle.)
  const int rolled_back = dalq_tx_rollback(tx_, &err);
  tx_ = nullptr;
  ASSERT_EQ(rolled_back, DALQ_OK) << take_err(err);
  EXPECT_EQ(answer(q, late).rows, json::array());
}

// The walk starts at the end with fewer relationships in its direction and
// EXPLAIN says which and why; on a tie the right end starts, as without the
// count.
TEST_F(AnchoredEnds, WalksStartAtTheEndWithFewerRelationships) {
  struct Case {
    const char* text;
    json params;
    const char* start;
  };
  const Case cases[] = {
      // a has two relationships out, the hub more than ninety in.
      {"MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l ORDER BY l LIMIT 1",
       {{"x", "a"}, {"y", "hub"}}, "Walk from (a) towards (b)"},
      // Written the other way round: the hub is the left end.
      {"MATCH p = (a:Pkg {name: $x})<-[:DEPENDS*1..4]-(b:Pkg {name: $y}) RETURN length(p) AS l ORDER BY l LIMIT 1",
       {{"x", "hub"}, {"y", "a"}}, "Walk from (b) towards (a)"},
      // Two relationships each way: the right end.
      {"MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l",
       {{"x", "b"}, {"y", "c"}}, "Walk from (b) towards (a): both ends are found by a key and have as many"},
      // One out of c, two into b.
      {"MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l",
       {{"x", "c"}, {"y", "b"}}, "(1 against 2)"},
      // Nothing has the left end's value: no relationship to walk from it.
      {"MATCH p = (a:Pkg {name: $x})-[:DEPENDS*1..4]->(b:Pkg {name: $y}) RETURN length(p) AS l",
       {{"x", "nobody"}, {"y", "hub"}}, "Walk from (a) towards (b)"},
  };
  for (const Case& c : cases) {
    const std::string plan = explained(c.text, c.params);
    EXPECT_NE(plan.find(c.start), std::string::npos) << c.text << "\n" << plan;
  }
  // A hub's count stops at a bound the other end stays under.
  EXPECT_NE(explained(cases[0].text, cases[0].params).find("(2 against at least 64)"), std::string::npos);
  // One anchored end names it.
  EXPECT_NE(explained("MATCH p = (a:Pkg)-[:DEPENDS*1..2]->(b:Pkg {name: 'hub'}) RETURN p", json::object())
                .find("Walk from (b), the end found by its property 'name', towards (a)"),
            std::string::npos);
}

}  // namespace
}  // namespace anchored_ends_test
}  // namespace capi_test
