// Row-driven writes as a host loads data: every row finds its endpoints
// through an index probe (by key or by id), never a scan of the graph, in
// whatever form the rows come (a JSON list parameter, bound cells, a literal
// list), with the fast paths switched off and on.
#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

constexpr int kPersons = 50;

// Graph tables a row-driven lookup must never scan (defined below).
void expect_no_graph_scan(const std::string& plan);

class BulkWrite : public WriteDb {
 protected:
  // :Person {name: 'p<i>'} for i < kPersons, and their ids by index.
  void seed_persons() {
    ASSERT_EQ(run("UNWIND range(0, " + std::to_string(kPersons - 1) + ") AS i CREATE (:Person {name: 'p' + i})"), "");
    const json r = rows("MATCH (n:Person) RETURN n.name, id(n)");
    ASSERT_TRUE(r.is_array()) << r;
    ids_.assign(kPersons, 0);
    for (const auto& row : r) ids_[std::stoi(row[0].get<std::string>().substr(1))] = row[1].get<int64_t>();
  }

  static int target_of(int i) { return (i * 7 + 1) % kPersons; }

  std::string rows_json(bool by_id) const {
    json out = json::array();
    for (int i = 0; i < kPersons; ++i) {
      if (by_id) out.push_back({{"s", ids_[i]}, {"d", ids_[target_of(i)]}});
      else out.push_back({{"s", "p" + std::to_string(i)}, {"d", "p" + std::to_string(target_of(i))}});
    }
    return out.dump();
  }

  void bind_pairs() {
    json pairs = json::array();
    for (int i = 0; i < kPersons; ++i)
      pairs.push_back({{"s", "p" + std::to_string(i)}, {"d", "p" + std::to_string(target_of(i))}});
    bind_json_rows(db_, "pairs", {"s", "d"}, pairs);
  }

  // Whether the statement takes a fast path, as its explain trace shows it.
  bool runs_on_fast_path(const std::string& text) { return plan_on_fast_path(explain_text(text)); }

  // One write on the road it must take: the fast path when the switch is
  // unset and `fast_road` holds (with `probes_only`, reading the graph only
  // through index probes), else the staged pipeline.
  void write_on_road(const std::string& text, bool fast_road, bool probes_only = false) {
    SCOPED_TRACE(text);
    const bool fast = GetParam() == nullptr && fast_road;
    EXPECT_EQ(runs_on_fast_path(text), fast);
    if (fast && probes_only) expect_no_graph_scan(explain_text(text));
    EXPECT_EQ(run(text), "");
  }

  std::vector<int64_t> ids_;
};
DALQ_WRITE_SUITE(BulkWrite);

// Graph tables a row-driven lookup must never scan (binds and row tables may
// be scanned: they hold the rows).
void expect_no_graph_scan(const std::string& plan) {
  static const std::set<std::string> kGraph = {"n", "node", "np", "node_property", "e", "edge", "edge_property",
                                               "root"};
  size_t at = 0;
  while ((at = plan.find("SCAN ", at)) != std::string::npos) {
    at += 5;
    const size_t end = plan.find_first_of(" \n", at);
    const std::string alias = plan.substr(at, end - at);
    EXPECT_EQ(kGraph.count(alias), 0u) << "scan of " << alias << "\n" << plan;
  }
  // A value index searched by its key alone walks every value of the key.
  for (const char* walk : {"idx_np_key_num (key_id=?)\n", "idx_np_key_txt12 (key_id=?)\n", "idx_np_key_text (key_id=?)\n"})
    EXPECT_EQ(plan.find(walk), std::string::npos) << walk << plan;
}

TEST_P(BulkWrite, EdgeLoadsFindTheirEndpointsThroughIndexProbes) {
  seed_persons();
  const std::string by_name = "MATCH (a:Person {name: r.s}), (b:Person {name: r.d}) CREATE (a)-[:KNOWS]->(b)";
  const std::string by_id = "MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.d CREATE (a)-[:T]->(b)";
  bind_pairs();
  std::string literal = "[";
  for (int i = 0; i < kPersons; ++i)
    literal += (i ? ", " : "") + std::string("{s: 'p") + std::to_string(i) + "', d: 'p" +
               std::to_string(target_of(i)) + "'}";
  literal += "]";
  struct Form {
    std::string name, text, json;  // json: the $rows parameter, if any
    bool id = false;
  };
  const Form forms[] = {
      {"JSON $rows", "UNWIND $rows AS r " + by_name, rows_json(false)},
      {"bound cells", "UNWIND BIND('pairs') AS r " + by_name, ""},
      {"literal list", "UNWIND " + literal + " AS r " + by_name, ""},
      {"ids from JSON $rows", "UNWIND $rows AS r " + by_id, rows_json(true), true},
  };
  int64_t made = 0;
  int knows_runs = 0;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    DalqQueryParams* params = nullptr;
    std::string text = f.text;
    if (!f.json.empty()) {
      params = dalq_query_params_new();
      ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("rows"), 4,
                                           reinterpret_cast<const uint8_t*>(f.json.data()), f.json.size(), nullptr),
                DALQ_OK);
    }
    // The trace runs the text without parameters: the same rows, written in.
    const std::string explained = f.json.empty() ? text : "UNWIND " + cypher_list(json::parse(f.json)) + " AS r " + (f.id ? by_id : by_name);
    const std::string plan = explain_text(explained);
    ASSERT_EQ(plan.rfind("error: ", 0), std::string::npos) << plan;
    expect_no_graph_scan(plan);
    // On the bulk road a name is found in the index of whole texts, which
    // holds the node id: no property row is read.
    const char* by_name_probe = GetParam() == nullptr ? "USING COVERING INDEX idx_np_key_text (key_id=? AND value=?)"
                                                      : "USING INDEX idx_np_key_txt12 (key_id=? AND <expr>=?)";
    EXPECT_NE(plan.find(f.id ? "USING INTEGER PRIMARY KEY" : by_name_probe), std::string::npos) << plan;

    EXPECT_EQ(run(text, params), "");
    if (params) dalq_query_params_free(params);
    made += kPersons;
    EXPECT_EQ(rows("MATCH ()-[e]->() RETURN count(e)"), json::array({json::array({made})}));
    const std::string type = f.id ? "T" : "KNOWS";
    const json got = sorted_rows("MATCH (a)-[e:" + type + "]->(b) RETURN a.name, b.name");
    if (!f.id) ++knows_runs;
    json want = json::array();
    for (int i = 0; i < kPersons; ++i)
      for (int k = 0; k < (f.id ? 1 : knows_runs); ++k)
        want.push_back({"p" + std::to_string(i), "p" + std::to_string(target_of(i))});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  expect_shape_exact("row-driven edge loads");
}

// An id is compared as the language compares numbers: 1.0 finds node 1, the
// text '1' and null find nothing, an id no node has finds nothing.
TEST_P(BulkWrite, IdLookupsCompareByValue) {
  seed_persons();
  const json rows_param = json::array({
      {{"s", ids_[0]}, {"d", ids_[1]}},
      {{"s", std::to_string(ids_[0])}, {"d", ids_[1]}},
      {{"s", static_cast<double>(ids_[0])}, {"d", ids_[2]}},
      {{"s", nullptr}, {"d", ids_[1]}},
      {{"s", 999999}, {"d", ids_[1]}},
  });
  const std::string text = rows_param.dump();
  DalqQueryParams* params = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("rows"), 4,
                                       reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr),
            DALQ_OK);
  EXPECT_EQ(run("UNWIND $rows AS r MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.d CREATE (a)-[:T]->(b)", params), "");
  dalq_query_params_free(params);
  EXPECT_EQ(sorted_rows("MATCH (a)-[:T]->(b) RETURN a.name, b.name"), json::parse(R"([["p0","p1"],["p0","p2"]])"));
  // With a label and a key beside the id, every condition still holds.
  EXPECT_EQ(run("UNWIND [{s: " + std::to_string(ids_[3]) + ", k: 'p3'}, {s: " + std::to_string(ids_[4]) +
                ", k: 'p3'}] AS r MATCH (a:Person {name: r.k}) WHERE id(a) = r.s CREATE (a)-[:U]->(a)"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (a)-[:U]->() RETURN a.name"), json::parse(R"([["p3"]])"));
  expect_shape_exact("id lookups");
}

// The read fast paths follow the test's switch too, so that reads take the
// general road when it is off.
class ReadSwitch {
 public:
  explicit ReadSwitch(const char* value) {
    if (value) setenv("DALQ_READ_FAST_PATH", value, 1);
  }
  ~ReadSwitch() { unsetenv("DALQ_READ_FAST_PATH"); }
  ReadSwitch(const ReadSwitch&) = delete;
  ReadSwitch& operator=(const ReadSwitch&) = delete;
};

// A MATCH of a relationship whose end the rows name (by key or by id) finds
// that end by an index probe per row and reads its relationships from it:
// no scan of the graph and no walk of a label's nodes, whatever the row
// source, the road and SQLite's statistics.
TEST_P(BulkWrite, RelationshipMatchesFromRowsProbeFromTheirAnchor) {
  const ReadSwitch reads(GetParam());
  seed_persons();
  DalqQueryParams* params = rows_param(json::parse(rows_json(false)));
  ASSERT_EQ(run("UNWIND $rows AS r MATCH (a:Person {name: r.s}), (b:Person {name: r.d}) CREATE (a)-[:KNOWS {w: 0}]->(b)",
                params),
            "");
  dalq_query_params_free(params);
  ASSERT_EQ(rows("ANALYZE").is_array(), true);
  bind_pairs();
  json id_rows = json::array();
  for (int i = 0; i < kPersons; ++i) id_rows.push_back({{"s", ids_[i]}});
  bind_json_rows(db_, "ids", {"s"}, id_rows);
  const std::string literal = cypher_list(json::parse(rows_json(false)));
  const std::string by_name[] = {
      "MATCH (a:Person {name: r.s})-[e:KNOWS]->(b:Person {name: r.d}) SET e.w = 1",
      "MATCH (a {name: r.s})-[:KNOWS]->(b) CREATE (b)-[:Y]->(a)",
      "MATCH (a {name: r.s})-[:KNOWS]->(b) RETURN b.name",
      "MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE a.name = r.s AND b.name = r.d RETURN e.w",
      "MATCH (a)-[:KNOWS]->(b:Person {name: r.d}) RETURN a.name",
      "MATCH (b)<-[:KNOWS]-(a {name: r.s}) RETURN b.name",
  };
  // Rows carried by a WITH (bound rows by their row number, maps whole).
  const std::string carried[] = {
      "WITH r MATCH (a {name: r.s})-[:KNOWS]->(b) RETURN b.name",
      "WITH r MATCH (a:Person {name: r.s}) RETURN r.d",
      "WITH r MATCH (a:Person {name: r.s})-[k:KNOWS]->(b) SET k.w = 3",
      "WITH r WHERE r.s <> 'none' MATCH (a:Person {name: r.s})-[k:KNOWS]->(b) RETURN b.name",
      "WITH r, 1 AS x MATCH (a:Person {name: r.s})-[k:KNOWS]->(b) RETURN b.name, x",
      "WITH r MATCH (a:Person {name: r.s}) SET a.x = r.d",
  };
  const std::string by_id[] = {
      "MATCH (a)-[:KNOWS]->(b) WHERE id(a) = r.s RETURN b.name",
      "MATCH (a:Person)-[e:KNOWS]->(b) WHERE id(a) = r.s SET e.w = 2",
      "WITH r MATCH (a)-[e:KNOWS]->(b) WHERE id(a) = r.s SET e.w = 2",
      "WITH r MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.s CREATE (a)-[:SELF]->(b)",
  };
  std::vector<std::string> texts;
  for (const std::string& m : by_name) {
    texts.push_back("UNWIND BIND('pairs') AS r " + m);
    texts.push_back("UNWIND " + literal + " AS r " + m);
  }
  for (const std::string& m : carried) {
    texts.push_back("UNWIND BIND('pairs') AS r " + m);
    texts.push_back("UNWIND " + literal + " AS r " + m);
  }
  for (const std::string& m : by_id) {
    texts.push_back("UNWIND BIND('ids') AS r " + m);
    texts.push_back("UNWIND " + cypher_list(id_rows) + " AS r " + m);
  }
  // One relationship or node set by constants: its statistics read that one.
  texts.push_back("MATCH (a:Person {name: 'p1'})-[k:KNOWS]->(b) SET k.w = 7");
  texts.push_back("MATCH (a:Person {name: 'p1'})-[k:KNOWS]->(b) SET b.x = 7, k.w = null");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Every step, the upkeep of the statistics included: it reads the
    // entities the statement wrote, not the graph.
    const std::string plan = explain_text(text);
    ASSERT_EQ(plan.rfind("error: ", 0), std::string::npos) << plan;
    expect_no_graph_scan(plan);
    // The label-group index is read at most at its two ends (whether every
    // node shares one group), never walked for a label's nodes.
    for (size_t g = plan.find("idx_node_label_group"); g != std::string::npos;
         g = plan.find("idx_node_label_group", g + 1)) {
      const size_t line = plan.rfind('\n', g) + 1;
      EXPECT_EQ(plan.substr(line, plan.find('\n', g) - line),
                "  - SEARCH node USING COVERING INDEX idx_node_label_group")
          << plan;
    }
    // The lookups of a row value of unknown kind name their indexes.
    size_t at = 0;
    while ((at = plan.find("SCAN np_", at)) != std::string::npos) ADD_FAILURE() << plan.substr(at, 40) << "\n" << plan;
  }

  // Answers, through each row source: the rows' ends and the far ends found.
  params = rows_param(json::parse(rows_json(false)));
  json want = json::array();
  for (int i = 0; i < kPersons; ++i) want.push_back({"p" + std::to_string(target_of(i))});
  std::sort(want.begin(), want.end());
  const std::string read = " AS r MATCH (a {name: r.s})-[:KNOWS]->(b) RETURN b.name";
  EXPECT_EQ(sorted_rows("UNWIND BIND('pairs')" + read), want);
  EXPECT_EQ(sorted_rows("UNWIND " + literal + read), want);
  EXPECT_EQ(sorted_rows("UNWIND $rows" + read, params), want);
  EXPECT_EQ(sorted_rows("UNWIND BIND('pairs') AS r WITH r MATCH (a {name: r.s})-[:KNOWS]->(b) RETURN b.name"), want);
  EXPECT_EQ(sorted_rows("UNWIND BIND('pairs') AS r WITH r MATCH (a:Person {name: r.s}) RETURN r.d"), want);
  for (const std::string& source : {literal, std::string("$rows")}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(sorted_rows("UNWIND " + source + " AS r WITH r MATCH (a {name: r.s})-[:KNOWS]->(b) RETURN b.name", params),
              want);
    EXPECT_EQ(sorted_rows("UNWIND " + source + " AS r WITH r, 1 AS x WHERE r.s <> 'none' MATCH (a:Person {name: r.s}) "
                          "RETURN r.d", params),
              want);
  }
  EXPECT_EQ(run("UNWIND $rows AS r MATCH (a:Person {name: r.s})-[e:KNOWS]->(b:Person {name: r.d}) SET e.w = 1", params),
            "");
  EXPECT_EQ(rows("MATCH ()-[e:KNOWS]->() RETURN collect(DISTINCT e.w)"), json::parse("[[[1]]]"));
  // Writes of carried rows: each row's own values.
  EXPECT_EQ(run("UNWIND $rows AS r WITH r MATCH (a:Person {name: r.s})-[e:KNOWS]->(b) SET e.w = r.d", params), "");
  EXPECT_EQ(run("UNWIND $rows AS r WITH r WHERE r.s <> 'none' MATCH (a:Person {name: r.s}) SET a.x = r.d", params), "");
  dalq_query_params_free(params);
  EXPECT_EQ(rows("MATCH (a)-[e:KNOWS]->(b) WHERE e.w = b.name AND a.x = b.name RETURN count(*)"),
            json::array({json::array({kPersons})}));
  EXPECT_EQ(sorted_rows("UNWIND BIND('ids') AS r MATCH (a)-[:KNOWS]->(b) WHERE id(a) = r.s RETURN b.name"), want);
  expect_shape_exact("relationship matches from rows");
}

// Bound rows that a WITH carries keep their fields for the clauses after it.
TEST_P(BulkWrite, BoundRowsCarriedByWithKeepTheirFields) {
  const ReadSwitch reads(GetParam());
  ASSERT_EQ(run("CREATE (:Person {name: 'p1'})-[:KNOWS]->(:Person {name: 'p2'}), (:Person {name: 'p3'})"), "");
  bind_json_rows(db_, "two", {"s", "d"}, json::parse(R"([{"s": "p1", "d": "p2"}, {"s": "p3"}])"));
  const std::pair<std::string, std::string> cases[] = {
      {"WITH r WHERE r.s = 'p1' RETURN r.d", R"([["p2"]])"},
      {"WITH r RETURN r.s, r.d", R"([["p1", "p2"], ["p3", null]])"},
      {"WITH r WITH r RETURN r.d", R"([[null], ["p2"]])"},
      {"WITH r MATCH (a {name: r.s}) RETURN a.name, r.d", R"([["p1", "p2"], ["p3", null]])"},
      {"WITH r MATCH (a {name: r.s})-[:KNOWS]->(b) RETURN b.name, r.d", R"([["p2", "p2"]])"},
      {"WITH r MATCH (a {name: r.s}) CREATE (a)-[:SEEN {d: r.d}]->(a) RETURN count(*)", R"([[2]])"},
  };
  for (const auto& [tail, want] : cases) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(sorted_rows("UNWIND BIND('two') AS r " + tail), json::parse(want));
  }
  EXPECT_EQ(sorted_rows("MATCH (a)-[e:SEEN]->() RETURN a.name, e.d"), json::parse(R"([["p1", "p2"], ["p3", null]])"));
  expect_shape_exact("rows carried by WITH");
}

// The rows' values find ends as the language compares values: 1 and 1.0 find
// the same nodes, the text '1' only a text, null nothing; a value that
// several nodes hold finds each; ids are numbers only.
TEST_P(BulkWrite, RelationshipMatchesFromRowsCompareByValue) {
  const ReadSwitch reads(GetParam());
  ASSERT_EQ(run("CREATE (:K {k: 1})-[:T]->(:K {k: 'x'}), (:K {k: 1})-[:T]->(:K {k: 2}), "
                "(:K {k: '1'})-[:T]->(:K {k: 3}), (:K {k: true})-[:T]->(:K {k: 4})"),
            "");
  ASSERT_EQ(rows("ANALYZE").is_array(), true);
  const json values = json::parse(R"([{"v": 1}, {"v": 1.0}, {"v": "1"}, {"v": null}, {"v": 7}, {"v": true}])");
  bind_json_rows(db_, "vals", {"v"}, values);
  DalqQueryParams* params = rows_param(values);
  json want = json::parse(R"([[1, "x"], [1, 2], [1.0, "x"], [1.0, 2], ["1", 3], [true, 4]])");
  std::sort(want.begin(), want.end());
  const std::string read = " AS r MATCH (a {k: r.v})-[:T]->(b) RETURN r.v, b.k";
  const std::string write = " AS r MATCH (a:K {k: r.v})-[:T]->(b) CREATE (b)-[:Y]->(a)";
  int64_t made = 0;
  for (const std::string& source : {std::string("BIND('vals')"), cypher_list(values), std::string("$rows")}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(sorted_rows("UNWIND " + source + read, params), want);
    EXPECT_EQ(run("UNWIND " + source + write, params), "");
    made += 6;
    EXPECT_EQ(rows("MATCH ()-[y:Y]->() RETURN count(y)"), json::array({json::array({made})}));
  }
  dalq_query_params_free(params);
  const json end = rows("MATCH (a)-[:T]->(b {k: 2}) RETURN id(a)");
  ASSERT_TRUE(end.is_array() && end.size() == 1) << end;
  const std::string first = std::to_string(end[0][0].get<int64_t>());
  const std::string ids = "[{s: " + first + "}, {s: " + first + ".0}, {s: '" + first + "'}, {s: null}, {s: -1}]";
  EXPECT_EQ(sorted_rows("UNWIND " + ids + " AS r MATCH (a)-[:T]->(b) WHERE id(a) = r.s RETURN b.k"),
            json::parse("[[2], [2]]"));
  expect_shape_exact("relationship matches by value");
}

// Bound rows for the node CREATE batch: name (text), age (integer), score
// (float), ok (boolean), tags (a JSON list), with null cells in the last row.
void bind_people(DalqDatabase* db, const char* name, size_t rows) {
  const json people = json::parse(R"([
      {"name": "ann", "age": 31, "score": 1.5, "ok": true, "tags": ["a", "b"]},
      {"name": "bob", "age": 42, "score": 2.0, "ok": false, "tags": [1, 2, 3]},
      {"name": "cyd"}
    ])");
  bind_json_rows(db, name, {"name", "age", "score", "ok", "tags"},
                 json(people.begin(), people.begin() + static_cast<std::ptrdiff_t>(rows)));
}

// Node CREATE from bound rows: the same nodes, properties and statistics with
// the fast path as without it; unlabelled nodes are counted under label 0.
TEST_P(BulkWrite, NodeCreateFromBoundRows) {
  bind_people(db_, "people", 3);
  bind_people(db_, "nobody", 0);
  struct Case {
    std::string text;
    bool batch;  // taken by the batch when the switch is on
  };
  const Case cases[] = {
      {"UNWIND BIND('people') AS r CREATE (:Person {name: r.name, age: r.age})", true},
      {"UNWIND BIND('people') AS r CREATE (n:Person:Admin {name: r.name}) SET n.score = r.score, n.ok = r.ok", true},
      {"UNWIND BIND('people') AS r CREATE ({tags: r.tags, missing: r.nope, c: 'x', n: 1 + 2})", true},
      {"UNWIND BIND('nobody') AS r CREATE (:Nobody {name: r.name})", true},
      // Shapes the batch leaves to the staged pipeline.
      {"UNWIND BIND('people') AS r CREATE (n:Person {name: r.name}) SET n.name = r.other", false},
      {"UNWIND BIND('people') AS r CREATE (:P {name: r.name}), (:Q)", false},
      // A sum of a field and a constant is written by the batch.
      {"UNWIND BIND('people') AS r CREATE (:P {age: r.age + 1})", true},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.batch);
  }
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), n.name, n.age, n.score, n.ok, n.tags, n.missing, n.c, n.n ORDER BY id(n)"),
            json::parse(R"([
      [["Person"], "ann", 31, null, null, null, null, null, null],
      [["Person"], "bob", 42, null, null, null, null, null, null],
      [["Person"], "cyd", null, null, null, null, null, null, null],
      [["Person", "Admin"], "ann", null, 1.5, true, null, null, null, null],
      [["Person", "Admin"], "bob", null, 2.0, false, null, null, null, null],
      [["Person", "Admin"], "cyd", null, null, null, null, null, null, null],
      [[], null, null, null, null, ["a", "b"], null, "x", 3],
      [[], null, null, null, null, [1, 2, 3], null, "x", 3],
      [[], null, null, null, null, null, null, "x", 3],
      [["Person"], null, null, null, null, null, null, null, null],
      [["Person"], null, null, null, null, null, null, null, null],
      [["Person"], null, null, null, null, null, null, null, null],
      [["P"], "ann", null, null, null, null, null, null, null],
      [["P"], "bob", null, null, null, null, null, null, null],
      [["P"], "cyd", null, null, null, null, null, null, null],
      [["Q"], null, null, null, null, null, null, null, null],
      [["Q"], null, null, null, null, null, null, null, null],
      [["Q"], null, null, null, null, null, null, null, null],
      [["P"], null, 32, null, null, null, null, null, null],
      [["P"], null, 43, null, null, null, null, null, null],
      [["P"], null, null, null, null, null, null, null, null]
    ])"));
  expect_shape_exact("node CREATE batches");
  EXPECT_EQ(raw().int_value("SELECT owner_count FROM graph_shape_node_scope WHERE label_id = 0"), 3);
}

// Single CREATEs of constants, one native insertion each on the fast path:
// every kind of stored value, labels repeated and in any order or none, SET
// items after the CREATE, a parameter, a label set met for the first time.
TEST_P(BulkWrite, SingleNodeCreates) {
  struct Case {
    const char* text;
    bool native;
  };
  const Case cases[] = {
      {"CREATE (:A {i: 1, f: 2.5, s: 'x', b: true, n: null, neg: -3, e: 1.0})", true},
      {"CREATE (:B:A:B {l: [1, 2], ls: ['a', 'b'], lf: [1.5, 2.0], lb: [true, false]})", true},
      {"CREATE ({z: 2 * 3, big: 1e300, half: 1 / 2.0})", true},
      {"CREATE (n) SET n.k = 'v'", true},
      {"CREATE (n:A {k: 1}) SET n.m = false, n.gone = null", true},
      {"CREATE ()", true},
      {"CREATE (:C)", true},
      // An empty list has no element type to fold to: the staged road.
      {"CREATE (:C {empty: []})", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.native);
    expect_shape_exact(c.text);
  }
  // The host's usual form: one text, its value a parameter.
  DalqQueryParams* params = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_text(params, reinterpret_cast<const uint8_t*>("name"), 4,
                                       reinterpret_cast<const uint8_t*>("from a parameter"), 16, nullptr),
            DALQ_OK);
  EXPECT_EQ(run("CREATE (:A {s: $name})", params), "");
  expect_shape_exact("CREATE with a parameter");
  dalq_query_params_free(params);
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
      [["A"], {"i": 1, "f": 2.5, "s": "x", "b": true, "neg": -3, "e": 1.0}],
      [["A", "B"], {"l": [1, 2], "ls": ["a", "b"], "lf": [1.5, 2.0], "lb": [true, false]}],
      [[], {"z": 6, "big": 1e300, "half": 0.5}],
      [[], {"k": "v"}],
      [["A"], {"k": 1, "m": false}],
      [[], {}],
      [["C"], {}],
      [["C"], {"empty": []}],
      [["A"], {"s": "from a parameter"}]
    ])"));
  EXPECT_EQ(raw().int_value("SELECT owner_count FROM graph_shape_node_scope WHERE label_id = 0"), 3);
}

// Single CREATEs in a host transaction that is rolled back leave nothing, and
// a label set first met there is made again afterwards (no cached group or
// label outlives the rollback).
TEST_P(BulkWrite, SingleCreatesRolledBack) {
  ASSERT_EQ(run("CREATE (:Kept {k: 0})"), "");
  const int64_t nodes = count("node"), props = count("node_property"), groups = count("label_group");
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  for (const char* text : {"CREATE (:Fresh:Kept {k: 1})", "CREATE (:Fresh:Kept {k: 2, s: 'x'})", "CREATE ()"})
    ASSERT_EQ(dalq_tx_run(tx, text, nullptr), DALQ_OK) << text;
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
  EXPECT_EQ(count("node"), nodes);
  EXPECT_EQ(count("node_property"), props);
  EXPECT_EQ(count("label_group"), groups);
  expect_shape_exact("rolled-back single CREATEs");
  ASSERT_EQ(run("CREATE (:Fresh:Kept {k: 3})"), "");
  EXPECT_EQ(rows("MATCH (n:Fresh) RETURN labels(n), n.k"), json::parse(R"([[["Kept", "Fresh"], 3]])"));
  expect_shape_exact("a single CREATE after the rollback");
}

// A failing batch leaves nothing: no node, no property, no statistics row.
TEST_P(BulkWrite, FailedNodeCreateChangesNothing) {
  ASSERT_EQ(run("CREATE (:Person {name: 'kept'})"), "");
  const int64_t nodes = count("node"), props = count("node_property"), scope = count("graph_shape_node_scope");
  EXPECT_NE(run("UNWIND BIND('absent') AS r CREATE (:Person {name: r.name})"), "");
  EXPECT_EQ(count("node"), nodes);
  EXPECT_EQ(count("node_property"), props);
  EXPECT_EQ(count("graph_shape_node_scope"), scope);
  expect_shape_exact("a failed node CREATE batch");
}

// A value as Cypher writes it (map keys plain names).
std::string cypher_value(const json& v) {
  std::string out;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) out += (out.empty() ? "{" : ", ") + k + ": " + cypher_value(e);
    return out.empty() ? "{}" : out + "}";
  }
  if (v.is_array()) {
    for (const auto& e : v) out += (out.empty() ? "[" : ", ") + cypher_value(e);
    return out.empty() ? "[]" : out + "]";
  }
  return v.is_string() ? "'" + v.get<std::string>() + "'" : v.dump();
}

// The rows of a list parameter (JSON, or a row batch of integers, texts and
// nulls, a key a row lacks left out of it) reach the batches as they are:
// whatever the rows, a statement run with $rows leaves what it leaves with
// the same rows written as a literal list (graph, statistics, error), on
// either road, and one that fails changes nothing.
TEST_P(BulkWrite, ParameterRowsWriteWhatTheirLiteralWrites) {
  struct Case {
    std::string tail;  // after UNWIND <rows> AS r
    json rows;
    bool fails = false;
    bool row_batch = false;
  };
  const std::string seed = "CREATE (:S {k: 1}), (:S {k: 2}), (:S {k: 'x'})";
  const Case cases[] = {
      // Missing keys, nulls, mixed kinds, lists of mixed kinds and nested.
      {"CREATE (n:L {name: r.name, age: r.age}) SET n.tags = r.tags",
       json::parse(R"([{"name": "a", "age": 1, "tags": ["x", 1, null]}, {"name": "b"}, {"age": 2.5, "name": null},
                       {"name": "c", "age": true, "tags": [[1], [], [2.5, "y"]]}])")},
      // Later rows holding keys the first row lacks, at other places.
      {"CREATE (n:L {name: r.name, age: r.age}) SET n.tags = r.tags",
       json::parse(R"([{"name": "b"}, {"age": 1, "name": "a", "tags": [1]}, {"tags": ["t"]}, {"age": 3, "zed": 1}])")},
      {"CREATE (:B {k: r.k, v: r.v})", json::parse(R"([{"k": 1, "v": "a"}, {"k": 2}, {"k": null, "v": "c"}])"),
       false, true},
      {"CREATE (:L {name: r.name})", json::array()},
      // Repeated keys (1 and 1.0 one key), a boolean key.
      {"MERGE (p:P {k: r.k}) SET p.v = r.v",
       json::parse(R"([{"k": 1, "v": "a"}, {"k": 1.0, "v": "b"}, {"k": "1", "v": "c"}, {"k": 2}, {"k": true}])")},
      {"MERGE (p:P {k: r.k}) SET p.v = r.v", json::parse(R"([{"k": 3, "v": "a"}, {"v": "b"}])"), true},
      {"MATCH (a:S {k: r.s}), (b:S {k: r.d}) CREATE (a)-[:T {w: r.w}]->(b)",
       json::parse(R"([{"s": 1, "d": 2, "w": 1}, {"s": 1.0, "d": "x", "w": null}, {"s": 9, "d": 1}, {"d": 1}])")},
      {"MERGE (a:S {k: r.s}) MERGE (b:S {k: r.d}) MERGE (a)-[:R]->(b)",
       json::parse(R"([{"s": 1, "d": 2}, {"s": 1, "d": 2}, {"s": 5, "d": 1.0}])")},
      {"MERGE (a:S {k: r.s}) MERGE (b:S {k: r.d}) MERGE (a)-[:R]->(b)", json::parse(R"([{"s": 1, "d": 2}, {"s": 1}])"),
       true},
      {"MATCH (a:S {k: r.s}), (b:S {k: r.d}) MERGE (a)-[e:M {y: r.y}]->(b) SET e.w = r.w",
       json::parse(R"([{"s": 1, "d": 2, "y": true, "w": 1}, {"s": 1, "d": 2, "y": true, "w": 2},
                       {"s": 2, "d": 1, "y": [1], "w": 3}, {"s": 2, "d": 1, "y": 1, "w": 4}, {"s": 2, "d": 1, "y": 1.0}])")},
      {"MATCH (a:S {k: r.s}), (b:S {k: r.d}) MERGE (a)-[e:M {y: r.y}]->(b) SET e.w = r.w",
       json::parse(R"([{"s": 1, "d": 2, "y": "q"}, {"s": 2, "d": 1, "w": 2}])"), true},
      {"WITH r.k AS k, r.v AS v MATCH (s:S {k: k}) SET s.v = v", json::parse(R"([{"k": 1, "v": "a"}, {"k": "x"}])")},
      // Rows the batches leave to the staged pipeline: a map value, rows
      // that are no maps.
      {"CREATE (:L {k: r.k, m: r.m})", json::parse(R"([{"k": 1, "m": {"a": 1}}])"), true},
      {"CREATE (:L {k: r.k})", json::parse(R"([{"k": 1}, 2])")},
  };
  const auto outcome = [&](const std::string& text, DalqQueryParams* params) {
    EXPECT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    EXPECT_EQ(run(seed), "");
    json out = json::array({message(run(text, params)), rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"),
                            rows("MATCH (a)-[e]->(b) RETURN a.k, type(e), properties(e), b.k ORDER BY id(e)")});
    for (const char* family : {"node_scope", "node_property", "edge_scope", "edge_property"})
      out.push_back(shape(family).stored);
    expect_shape_exact(text);
    return out;
  };
  for (const Case& c : cases) {
    const std::string text = "UNWIND $rows AS r " + c.tail;
    SCOPED_TRACE(text + " with " + c.rows.dump());
    DalqQueryParams* params = c.row_batch ? dalq_query_params_new() : rows_param(c.rows);
    if (c.row_batch) {
      const DalqStrView cols[2] = {{reinterpret_cast<const uint8_t*>("k"), 1}, {reinterpret_cast<const uint8_t*>("v"), 1}};
      std::vector<DalqCell> cells;
      std::vector<uint8_t> present;
      std::vector<std::string> texts;
      texts.reserve(c.rows.size() * 2);
      for (const json& row : c.rows)
        for (const char* k : {"k", "v"}) {
          DalqCell cell{};
          present.push_back(row.contains(k) ? 1 : 0);
          const json v = row.value(k, json());
          if (v.is_number_integer()) {
            cell.type = DALQ_CELL_INT;
            cell.int_value = v.get<int64_t>();
          } else if (v.is_string()) {
            texts.push_back(v.get<std::string>());
            cell.type = DALQ_CELL_TEXT;
            cell.data = reinterpret_cast<const uint8_t*>(texts.back().data());
            cell.len = texts.back().size();
          }
          cells.push_back(cell);
        }
      char* err = nullptr;
      ASSERT_EQ(dalq_query_params_set_row_map_columns(params, reinterpret_cast<const uint8_t*>("rows"), 4,
                                                      c.rows.size(), cols, 2, cells.data(), present.data(), &err),
                DALQ_OK)
          << take_err(err);
    }
    const json want = outcome("UNWIND " + cypher_value(c.rows) + " AS r " + c.tail, nullptr);
    const json got = outcome(text, params);
    dalq_query_params_free(params);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[0] != "", c.fails) << got[0];
    if (c.fails) {
      // Nothing of the failed statement stays: the graph is the seed's.
      const json seeded = outcome("RETURN 1", nullptr);
      for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], seeded[i]) << i;
    }
  }
}

// A JSON list of rows given as $rows is the list the same text gives inside a
// map ($m.x): the same values (numbers at their edges, escapes, nulls, keys a
// row lacks or repeats, nested values, rows that are no maps), and the same
// graph and statistics from a write of them; a text refused is refused for
// its fault.
TEST_P(BulkWrite, JsonRowsAreTheListTheSameTextGivesInAMap) {
  struct Case {
    std::string text;
    std::string refusal = "";  // part of the setter's refusal, if any
    // Rows holding lists or maps: the write's outcome (the rows inside a map
    // are not written through the same statement).
    std::optional<std::string> nested_write = std::nullopt;
  };
  const std::string parse_error = "not valid JSON at byte ";
  const Case cases[] = {
      {R"([{"a": -0, "b": -0.0}, {"a": 1e308, "b": 9223372036854775807}, {"a": -9223372036854775808, "b": 1.0},
           {"a": 1, "b": 1E2}, {"a": 0.1e-3, "b": -12.5e+1}, {"a": -9223372036854775809}])"},
      {R"([{"a": "q\"\\\/\b\f\n\r\t\u00e9\u0000", "b": "\ud83d\ude00 \u00E9 é"}, {"a": "", "b": "\u20ac"}])"},
      {R"([{"a": null}, {"b": 2}, {}, {"b": "y", "a": true}, {"a": false}])"},
      {R"([{"a": 1, "a": "two", "b": 3}, {"b": 4, "a": 5, "b": null}])"},
      {R"([{"b": 1}, {"b": 2}, {"a": 3, "b": 4}, {"c": 5}, {"c": 6, "b": 7, "a": 8}])"},
      {" [ { \"a\" : 1 , \"b\" : \"x\" } ,\n\t{ } ] "},
      // Keys written with escapes, keys one the prefix of another.
      {R"([{"q\"k": 1, "a": 2, "b\\": 3}, {"q\"k": 4, "a": 5, "b\\": 6}, {"\u0061": 7, "b": 8}])"},
      {R"([{"a": 1, "ab": 2, "b": 3}, {"ab": 4, "a": 5, "b": 6}, {"a\u0062": 7, "a": 8}, {"ab": 9}])"},
      {"[]"},
      {R"([{"a": 1}, 2])"},
      {R"([{"a": 1}, [2]])"},
      {R"([{"a": [1, [2, "x"]], "b": null}, {"a": 1}])", "", ""},
      {R"([{"a": 1, "b": {"c": 1}}])", "", "a map cannot be stored as a property value"},
      {R"([{"a": 9223372036854775808}])", "does not fit Cypher INTEGER"},
      {R"([{"a": 1e999}])", "a JSON number too large for a 64-bit float"},
      {R"([{"a": "\ud800"}])", "surrogate"},
      {R"([{"a": "x\udc00"}])", "surrogate"},
      {R"([{"a": "\ud800\u0041"}])", "surrogate"},
      {"[{\"a\": \"\xED\xA0\x80\"}]", "invalid utf-8"},
      {R"([{"a": 1},])", parse_error},
      {R"([{"a": 1} {"a": 2}])", parse_error},
      {R"([{"a": 1}]])", parse_error},
      {R"([{"a" 1}])", parse_error},
      {R"([{"a": 01}])", parse_error},
      {R"([{"a": tru}])", parse_error},
      {R"([{"a": "x
"}])", parse_error},
  };
  // What a JSON text set as `name` gives: "" when taken, else the refusal.
  const auto set = [](DalqQueryParams* p, const char* name, const std::string& text) {
    char* err = nullptr;
    if (dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(name), std::strlen(name),
                                   reinterpret_cast<const uint8_t*>(text.data()), text.size(), &err) == DALQ_OK)
      return std::string();
    const std::string m = take_err(err);
    return m.empty() ? std::string("refused without a message") : m;
  };
  const auto outcome = [&](const std::string& rows_expr, DalqQueryParams* params) {
    json out = json::array({rows("RETURN " + rows_expr, params).dump(),
                            message(run("UNWIND " + rows_expr + " AS r CREATE (:L {a: r.a, b: r.b})", params)),
                            rows("MATCH (n:L) RETURN n.a, n.b ORDER BY id(n)").dump()});
    expect_shape_exact(rows_expr);
    EXPECT_EQ(run("MATCH (n:L) DELETE n"), "");
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DalqQueryParams* rows_p = dalq_query_params_new();
    DalqQueryParams* map_p = dalq_query_params_new();
    const std::string refusal = set(rows_p, "rows", c.text);
    EXPECT_EQ(refusal.empty(), set(map_p, "m", "{\"x\": " + c.text + "}").empty());
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
      const json got = outcome("$rows", rows_p);
      const json want = outcome("$m.x", map_p);
      EXPECT_EQ(got[0], want[0]);
      if (c.nested_write) {
        const std::string m = got[1].get<std::string>();
        EXPECT_TRUE(c.nested_write->empty() ? m.empty() : m.find(*c.nested_write) != std::string::npos) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
    dalq_query_params_free(rows_p);
    dalq_query_params_free(map_p);
  }
}

// Literal rows take the same batch.
TEST_P(BulkWrite, NodeCreateFromLiteralRows) {
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"UNWIND [{name: 'x', age: 1}, {name: 'y'}, {age: 2.5, ok: true, name: null}] AS r "
       "CREATE (n:L {name: r.name, age: r.age}) SET n.ok = r.ok",
       true},
      {"UNWIND [] AS r CREATE (:L {name: r.name})", true},
      // Lists in the rows go through the batch; a map is left to the staged
      // pipeline.
      {"UNWIND [{name: 'z', tags: ['a', 'b']}] AS r CREATE (:L {name: r.name, tags: r.tags})", true},
      {"UNWIND [{name: 'w', m: {a: 1}}] AS r CREATE (:L {name: r.name})", false},
      // One node with literal values is one native insertion.
      {"CREATE (n:L {name: 'solo'}) SET n.age = 9", true},
      {"CREATE (n:L {name: 'pair'}), (:L)", true},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.batch);
  }
  DalqQueryParams* params = dalq_query_params_new();
  const std::string json_rows = R"([{"name": "p", "age": 7}, {"name": "q", "ok": false}])";
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("rows"), 4,
                                       reinterpret_cast<const uint8_t*>(json_rows.data()), json_rows.size(), nullptr),
            DALQ_OK);
  EXPECT_EQ(run("UNWIND $rows AS r CREATE (n:L {name: r.name, age: r.age}) SET n.ok = r.ok", params), "");
  dalq_query_params_free(params);
  EXPECT_EQ(rows("MATCH (n:L) RETURN n.name, n.age, n.ok, n.tags ORDER BY id(n)"), json::parse(R"([
      ["x", 1, null, null], ["y", null, null, null], [null, 2.5, true, null],
      ["z", null, null, ["a", "b"]], ["w", null, null, null], ["solo", 9, null, null], ["pair", null, null, null],
      [null, null, null, null], ["p", 7, null, null], ["q", null, false, null]
    ])"));
  expect_shape_exact("node CREATE from literal rows");
}

// Node MERGE by key from rows: the same nodes, values and statistics as the
// staged MERGE, run twice (all new, then all existing), with repeated keys,
// 1 and 1.0 as one key, and the highest row's SET value winning.
TEST_P(BulkWrite, NodeMergeByKey) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE (:Person:Admin {email: 'old', name: 'Old'}), (:Person {email: 1, name: 'One'}), "
                "(:Other {email: 'e1'})"),
            "");
  const std::string merge =
      "UNWIND [{e: 'e1', n: 'A'}, {e: 'e2', n: 'B'}, {e: 'e1', n: 'C'}, {e: 'old', n: 'D'}, {e: 1.0, n: 'E'}, "
      "{e: true, n: 'F'}, {e: '1', n: 'G'}] AS r MERGE (p:Person {email: r.e}) SET p.name = r.n, p.seen = 1";
  EXPECT_EQ(runs_on_fast_path(merge), fast);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(merge), "");
    EXPECT_EQ(rows("MATCH (p:Person) RETURN labels(p), p.email, p.name, p.seen ORDER BY id(p)"), json::parse(R"([
        [["Admin", "Person"], "old", "D", 1],
        [["Person"], 1, "E", 1],
        [["Person"], "e1", "C", 1],
        [["Person"], "e2", "B", 1],
        [["Person"], true, "F", 1],
        [["Person"], "1", "G", 1]
      ])"));
    expect_shape_exact("node MERGE by key");
  }
  EXPECT_EQ(rows("MATCH (o:Other) RETURN o.email, o.name"), json::parse(R"([["e1", null]])"));
  // A SET of the merge key itself, and a MERGE without SET.
  const std::string rekey = "UNWIND [{e: 'e2', x: 'e3'}] AS r MERGE (p:Person {email: r.e}) SET p.email = r.x";
  write_on_road(rekey, true);
  EXPECT_EQ(run("UNWIND [{e: 'e3'}, {e: 'e4'}, {e: 'e4'}] AS r MERGE (:Person {email: r.e})"), "");
  EXPECT_EQ(rows("MATCH (p:Person) WHERE p.email IN ['e2', 'e3', 'e4'] RETURN p.email, p.name ORDER BY id(p)"),
            json::parse(R"([["e3", "B"], ["e4", null]])"));
  expect_shape_exact("node MERGE by key, rekeyed");
}

// Node MERGE by key when the statement runs: all keys new and distinct (an
// empty label, or a label whose nodes hold none of the keys), new but
// repeated (1 and 1.0 are one key), or some existing. Every case gives the
// staged MERGE's nodes, values and statistics.
TEST_P(BulkWrite, NodeMergeChoosesItsBatchFromTheData) {
  ASSERT_EQ(run("CREATE (:Seen {k: 'old', v: 0}), (:Other {k: 1})"), "");
  const char* set = " SET n.v = r.v, n.c = 'c', n.gone = null, n.f = coalesce(n.f, r.v)";
  const char* plain = " SET n.v = r.v, n.c = 'c', n.gone = null";
  const struct {
    const char* label;
    const char* rows;
    const char* set;
  } cases[] = {
      {"Fresh", "[{k: 1, v: 'a'}, {k: '1', v: null}, {k: 2.5, v: 4.5}, {k: true, v: 3}]", set},
      {"Seen", "[{k: 'new', v: 1}, {k: 'newer', v: 2}]", set},
      {"Seen", "[{k: 'x', v: 1}, {k: 'old', v: 2}, {k: 'x', v: 3}]", set},
      {"Twice", "[{k: 1, v: 1}, {k: 2, v: 2}, {k: 1.0, v: 3}]", set},
      {"Empty", "[]", set},
      // Repeated new keys: the first row's key value, the last row's values.
      {"Rep", "[{k: 1, v: 1}, {k: 'a', v: 2}, {k: 1.0, v: null}, {k: 'a', v: 4}, {k: 2, v: 5}]", plain},
      {"Bare", "[{k: 'x'}, {k: 'x'}, {k: 'y'}]", ""},
      // Values a node holds already: one of another type (2.0 for 2) is
      // written, an equal one kept.
      {"Seen", "[{k: 'old', v: 2.0}, {k: 'x', v: 3}]", plain},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string("UNWIND ") + c.rows + " AS r MERGE (n:" + c.label + " {k: r.k})" + c.set;
    write_on_road(text, true);
    expect_shape_exact(text);
  }
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
      [["Seen"], {"k": "old", "v": 2, "c": "c", "f": 2}], [["Other"], {"k": 1}],
      [["Fresh"], {"k": 1, "v": "a", "c": "c", "f": "a"}], [["Fresh"], {"k": "1", "c": "c"}],
      [["Fresh"], {"k": 2.5, "v": 4.5, "c": "c", "f": 4.5}], [["Fresh"], {"k": true, "v": 3, "c": "c", "f": 3}],
      [["Seen"], {"k": "new", "v": 1, "c": "c", "f": 1}], [["Seen"], {"k": "newer", "v": 2, "c": "c", "f": 2}],
      [["Seen"], {"k": "x", "v": 3, "c": "c", "f": 1}],
      [["Twice"], {"k": 1, "v": 3, "c": "c", "f": 1}], [["Twice"], {"k": 2, "v": 2, "c": "c", "f": 2}],
      [["Rep"], {"k": 1, "c": "c"}], [["Rep"], {"k": "a", "v": 4, "c": "c"}], [["Rep"], {"k": 2, "v": 5, "c": "c"}],
      [["Bare"], {"k": "x"}], [["Bare"], {"k": "y"}]
    ])"));
}

// A null key fails the whole statement: nothing of it stays.
TEST_P(BulkWrite, NodeMergeWithANullKeyChangesNothing) {
  ASSERT_EQ(run("CREATE (:Person {email: 'a', name: 'A'})"), "");
  const int64_t nodes = count("node"), props = count("node_property");
  EXPECT_EQ(run("UNWIND [{e: 'a', n: 'X'}, {e: 'b', n: 'Y'}, {n: 'Z'}] AS r MERGE (p:Person {email: r.e}) "
                "SET p.name = r.n"),
            "MERGE cannot use a null value for property 'email'");
  EXPECT_EQ(count("node"), nodes);
  EXPECT_EQ(count("node_property"), props);
  EXPECT_EQ(rows("MATCH (p:Person) RETURN p.email, p.name"), json::parse(R"([["a", "A"]])"));
  expect_shape_exact("a failed node MERGE");
}

// Relationship CREATE between endpoints each row names: by key (with or
// without a label), by id, pointing either way; a row whose endpoints match
// several nodes makes one relationship per pair, one that finds none makes
// nothing.
TEST_P(BulkWrite, EdgeCreateFromRows) {
  ASSERT_EQ(run("CREATE (:P {k: 1, n: 'a'}), (:P {k: 2, n: 'b'}), (:P:Q {k: 2, n: 'c'}), (:C {k: 'x', n: 'd'}), "
                "({k: true, n: 'e'})"),
            "");
  const json ids = rows("MATCH (n) RETURN n.n, id(n) ORDER BY n.n");
  ASSERT_TRUE(ids.is_array() && ids.size() == 5) << ids;
  const std::string id_a = std::to_string(ids[0][1].get<int64_t>()), id_d = std::to_string(ids[3][1].get<int64_t>());
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"UNWIND [{s: 1, d: 2}, {s: 2, d: 'x'}, {s: 9, d: 1}, {s: 1.0, d: true}] AS r "
       "MATCH (a:P {k: r.s}), (b {k: r.d}) CREATE (a)-[:R]->(b)",
       true},
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s}) MATCH (b:P {k: r.d, n: 'c'}) CREATE (a)<-[:L]-(b)", true},
      {"UNWIND [{s: " + id_a + ", d: " + id_d + "}, {s: '" + id_a + "', d: " + id_d + "}] AS r "
       "MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.d CREATE (b)-[:I]->(a)",
       true},
      // A label no node has: the fast road writes nothing and runs no SQL.
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:Nope {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:N]->(b)", true},
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (a)-[:U {w: 1}]->(b)", true},
      // A shape left to the staged pipeline.
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) WHERE a.n = 'a' CREATE (a)-[:W]->(b)", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.batch);
  }
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.n, type(e), b.n ORDER BY id(e)"), json::parse(R"([
      ["a", "R", "b"], ["a", "R", "c"], ["b", "R", "d"], ["c", "R", "d"], ["a", "R", "e"],
      ["c", "L", "a"], ["d", "I", "a"], ["a", "U", "b"], ["a", "U", "c"], ["a", "W", "b"], ["a", "W", "c"]
    ])"));
  expect_shape_exact("relationship CREATE from rows");
}

// MERGE from bound rows: each node's SET value is read from its row by rowid.
TEST_P(BulkWrite, NodeMergeFromBoundRows) {
  bind_people(db_, "people", 3);
  const std::string text = "UNWIND BIND('people') AS r MERGE (p:Person {name: r.name}) SET p.age = r.age, p.ok = r.ok";
  EXPECT_EQ(runs_on_fast_path(text), GetParam() == nullptr);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(text), "");
    EXPECT_EQ(rows("MATCH (p:Person) RETURN p.name, p.age, p.ok ORDER BY id(p)"),
              json::parse(R"([["ann", 31, true], ["bob", 42, false], ["cyd", null, null]])"));
    expect_shape_exact("node MERGE from bound rows");
  }
}

// Bound rows are only known when the statement runs: whether two of them
// share a key is found then. Numbers are one key by value (1 and 1.0), a
// text is never a number, and the last row of a key sets its values.
TEST_P(BulkWrite, NodeMergeOfBoundRowsFindsRepeatedKeys) {
  const struct {
    const char* label;
    const char* rows;
    const char* nodes;  // [k, v] per node in id order
  } cases[] = {
      {"Distinct", R"([{"k": 1, "v": 1}, {"k": "1", "v": 2}, {"k": 1.5, "v": 3}, {"k": "p", "v": 4}])",
       R"([[1, 1], ["1", 2], [1.5, 3], ["p", 4]])"},
      {"IntAndFloat", R"([{"k": 1, "v": 1}, {"k": 2, "v": 2}, {"k": 1.0, "v": 3}])", R"([[1, 3], [2, 2]])"},
      {"Texts", R"([{"k": "a", "v": 1}, {"k": "b", "v": 2}, {"k": "a", "v": 3}, {"k": "ab", "v": 4}])",
       R"([["a", 3], ["b", 2], ["ab", 4]])"},
      {"Floats", R"([{"k": 2.5, "v": 1}, {"k": -0.5, "v": 2}, {"k": 2.5, "v": null}])", R"([[2.5, null], [-0.5, 2]])"},
      {"Bools", R"([{"k": true, "v": 1}, {"k": false, "v": 2}, {"k": true, "v": 3}])", R"([[true, 3], [false, 2]])"},
      {"Lists", R"([{"k": [1, 2], "v": 1}, {"k": [2, 1], "v": 2}, {"k": [1, 2], "v": 3}, {"k": "[1, 2]", "v": 4}])",
       R"([[[1, 2], 3], [[2, 1], 2], ["[1, 2]", 4]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bind_json_rows(db_, "keys", {"k", "v"}, json::parse(c.rows));
    const std::string text = std::string("UNWIND BIND('keys') AS r MERGE (n:") + c.label + " {k: r.k}) SET n.v = r.v";
    write_on_road(text, true);
    EXPECT_EQ(rows(std::string("MATCH (n:") + c.label + ") RETURN n.k, n.v ORDER BY id(n)"), json::parse(c.nodes));
    expect_shape_exact(text);
  }
  // Many keys, texts beside the numbers they spell: distinct, then with one
  // key named again by the last row (a float of an integer key).
  for (const bool repeat : {false, true}) {
    SCOPED_TRACE(repeat);
    json many = json::array();
    for (int i = 0; i < 300; ++i) many.push_back({{"k", i % 2 ? json(i) : json(std::to_string(i))}, {"v", i}});
    if (repeat) many.push_back({{"k", 151.0}, {"v", -1}});
    bind_json_rows(db_, "keys", {"k", "v"}, many);
    const std::string label = repeat ? "ManyOnceMore" : "Many";
    const std::string text = "UNWIND BIND('keys') AS r MERGE (n:" + label + " {k: r.k}) SET n.v = r.v";
    write_on_road(text, true);
    EXPECT_EQ(rows("MATCH (n:" + label + ") RETURN count(n), sum(n.v)"),
              json::parse(repeat ? "[[300, 44698]]" : "[[300, 44850]]"));
    EXPECT_EQ(rows("MATCH (n:" + label + " {k: 151}) RETURN n.v"), json::parse(repeat ? "[[-1]]" : "[[151]]"));
    expect_shape_exact(text);
  }
}

// Relationship MERGE between endpoint MATCHes, with merge properties and SET
// items (plain, constant, keep-existing), run twice: the first run creates one
// relationship per distinct pair (and merge value) in the order of the first
// row naming it, the second creates nothing; the highest row's value wins.
TEST_P(BulkWrite, EdgeMergeSetFromRows) {
  ASSERT_EQ(run("CREATE (:P {k: 1, n: 'a'}), (:P {k: 2, n: 'b'}), (:P:Q {k: 3, n: 'c'}), (:C {k: 'x', n: 'd'})"), "");
  ASSERT_EQ(run("MATCH (a:P {k: 1}), (b:P {k: 2}) CREATE (a)-[:LINK {w: 0, since: 2000}]->(b)"), "");
  const json ids = rows("MATCH (n) RETURN id(n) ORDER BY n.n");
  ASSERT_TRUE(ids.is_array() && ids.size() == 4) << ids;
  const std::string id_a = std::to_string(ids[0][0].get<int64_t>()), id_c = std::to_string(ids[2][0].get<int64_t>());
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"UNWIND [{s: 1, d: 2, w: 5}, {s: 2, d: 3, w: 6}, {s: 1, d: 2, w: 7}, {s: 3, d: 'x', w: null}, {s: 9, d: 1, w: 1}] "
       "AS r MATCH (a:P {k: r.s}), (b {k: r.d}) MERGE (a)-[e:LINK]->(b) SET e.w = r.w, e.seen = true",
       true},
      {"UNWIND [{s: 1, d: 2, y: 2000}, {s: 1, d: 2, y: 2001}, {s: 2, d: 1, y: 2001.0}, {s: 2, d: 1, y: 2001}] AS r "
       "MATCH (a:P {k: r.s}) MATCH (b:P {k: r.d}) MERGE (b)<-[e:LINK {since: r.y}]-(a) SET e.w = coalesce(e.w, r.y)",
       true},
      {"UNWIND [{s: " + id_a + ", d: " + id_c + "}, {s: '" + id_a + "', d: " + id_c + "}] AS r "
       "MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.d MERGE (b)-[:BACK {tag: 'k'}]->(a)",
       true},
      {"UNWIND [{s: 1, d: 3}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:LINK]->(b)", true},
      // Shapes the batches leave to the staged pipeline.
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:LINK]-(b) SET e.u = 1", false},
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:LINK]->(b) "
       "ON CREATE SET e.u = 1",
       false},
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:LINK]->(b) SET e.u = e.w + 1",
       false},
  };
  // The second run creates nothing: the first row's SET reaches the second
  // a-b relationship too, and the coalesce keeps what is there.
  const json want[2] = {json::parse(R"([
      ["a", "LINK", "b", {"seen": true, "since": 2000, "u": 8, "w": 7}],
      ["b", "LINK", "c", {"seen": true, "w": 6}],
      ["c", "LINK", "d", {"seen": true}],
      ["a", "LINK", "b", {"since": 2001, "u": 2002, "w": 2001}],
      ["b", "LINK", "a", {"since": 2001.0, "u": 1, "w": 2001.0}],
      ["c", "BACK", "a", {"tag": "k"}],
      ["a", "LINK", "c", {}]
    ])"),
                        json::parse(R"([
      ["a", "LINK", "b", {"seen": true, "since": 2000, "u": 8, "w": 7}],
      ["b", "LINK", "c", {"seen": true, "w": 6}],
      ["c", "LINK", "d", {"seen": true}],
      ["a", "LINK", "b", {"seen": true, "since": 2001, "u": 8, "w": 7}],
      ["b", "LINK", "a", {"since": 2001.0, "u": 1, "w": 2001.0}],
      ["c", "BACK", "a", {"tag": "k"}],
      ["a", "LINK", "c", {}]
    ])")};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const Case& c : cases) {
      write_on_road(c.text, c.batch, true);
    }
    EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.n, type(e), b.n, properties(e) ORDER BY id(e)"), want[round]);
    expect_shape_exact("relationship MERGE ... SET from rows");
  }
}

// A null merge value fails the whole statement, and nothing of it stays.
TEST_P(BulkWrite, EdgeMergeWithANullValueChangesNothing) {
  ASSERT_EQ(run("CREATE (:P {k: 1}), (:P {k: 2})"), "");
  const int64_t edges = count("edge") + 1, props = count("edge_property") + 1;
  EXPECT_EQ(run("UNWIND [{s: 1, d: 2, y: 1}, {s: 2, d: 1}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) "
                "MERGE (a)-[e:L {y: r.y}]->(b) SET e.w = 1"),
            "MERGE cannot use a null value for property 'y'");
  // A row whose endpoints find nothing merges nothing, null or not.
  EXPECT_EQ(run("UNWIND [{s: 1, d: 2, y: 1}, {s: 9, d: 1}] AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) "
                "MERGE (a)-[e:L {y: r.y}]->(b)"),
            "");
  EXPECT_EQ(rows("MATCH ()-[e:L]->() RETURN e.y"), json::parse(R"([[1]])"));
  EXPECT_EQ(count("edge"), edges);
  EXPECT_EQ(count("edge_property"), props);
  expect_shape_exact("a failed relationship MERGE");
}

// Relationship CREATE with properties from the rows and SET items: each new
// relationship takes its own row's values; a null value writes nothing.
TEST_P(BulkWrite, EdgeCreateWithProperties) {
  ASSERT_EQ(run("CREATE (:P {k: 1, n: 'a'}), (:P {k: 2, n: 'b'}), (:P:Q {k: 2, n: 'c'})"), "");
  const std::string text =
      "UNWIND [{s: 1, d: 2, w: 1.5}, {s: 2, d: 1, w: null}, {s: 1, d: 1, w: 'x'}] AS r "
      "MATCH (a:P {k: r.s}), (b:P {k: r.d}) CREATE (b)<-[e:R {w: r.w}]-(a) SET e.c = 'k', e.s = r.s";
  write_on_road(text, true);
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.n, b.n, properties(e) ORDER BY id(e)"), json::parse(R"([
      ["a", "b", {"c": "k", "s": 1, "w": 1.5}], ["a", "c", {"c": "k", "s": 1, "w": 1.5}],
      ["b", "a", {"c": "k", "s": 2}], ["c", "a", {"c": "k", "s": 2}], ["a", "a", {"c": "k", "s": 1, "w": "x"}]
    ])"));
  expect_shape_exact("relationship CREATE with properties");
}

// The relationship import: node MERGEs by key (one with a SET) and
// relationship MERGEs between them, run twice; a left-pointing MERGE stores
// the relationship from the arrow's tail.
TEST_P(BulkWrite, RelationshipImport) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE (:Person {email: 'p1', name: 'old'}), (:Company {cid: 7})-[:WORKS_AT]->(:Company {cid: 8})"),
            "");
  const std::string text =
      "UNWIND [{p: 'p1', c: 7, n: 'A'}, {p: 'p2', c: 7, n: 'B'}, {p: 'p1', c: 8, n: 'C'}, {p: 'p1', c: 7, n: 'D'}] "
      "AS r MERGE (a:Person {email: r.p}) SET a.name = r.n MERGE (c:Company {cid: r.c}) "
      "MERGE (a)-[:WORKS_AT]->(c) MERGE (c)<-[:EMPLOYS]-(a)";
  EXPECT_EQ(runs_on_fast_path(text), fast);
  if (fast) expect_no_graph_scan(explain_text(text));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(text), "");
    EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
        [["Person"], {"email": "p1", "name": "D"}], [["Company"], {"cid": 7}], [["Company"], {"cid": 8}],
        [["Person"], {"email": "p2", "name": "B"}]
      ])"));
    EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.email, type(e), b.cid ORDER BY id(e)"), json::parse(R"([
        [null, "WORKS_AT", 8], ["p1", "WORKS_AT", 7], ["p2", "WORKS_AT", 7], ["p1", "WORKS_AT", 8],
        ["p1", "EMPLOYS", 7], ["p2", "EMPLOYS", 7], ["p1", "EMPLOYS", 8]
      ])"));
    expect_shape_exact("relationship import");
  }
  // A null key fails the whole import.
  const int64_t nodes = count("node"), edges = count("edge");
  EXPECT_EQ(run("UNWIND [{p: 'p9', c: 9}, {p: 'p8'}] AS r MERGE (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) "
                "MERGE (a)-[:WORKS_AT]->(c)"),
            "MERGE cannot use a null value for property 'cid'");
  EXPECT_EQ(count("node"), nodes);
  EXPECT_EQ(count("edge"), edges);
  expect_shape_exact("a failed import");
}

// Relationships between merged or matched ends counted per pair of labels
// when a side's nodes are of several label groups: a Person that is also an
// Admin, a Company that is also Public. Keys repeated and keys distinct;
// the second round finds the relationships stored.
TEST_P(BulkWrite, RelationshipImportBetweenEndsOfSeveralLabelGroups) {
  ASSERT_EQ(run("CREATE (:Person {email: 'p1'}), (:Person:Admin {email: 'p2'}), (:Company {cid: 7}), "
                "(:Company:Public {cid: 8})"),
            "");
  const std::string repeated = "UNWIND [{p: 'p1', c: 7}, {p: 'p2', c: 8}, {p: 'p2', c: 7}, {p: 'p3', c: 8}] AS r ";
  const std::string distinct = "UNWIND [{p: 'p1', c: 8}, {p: 'p2', c: 7}] AS r ";
  const std::string texts[] = {
      repeated + "MERGE (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) MERGE (a)-[:WORKS_AT]->(c)",
      distinct + "MERGE (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) MERGE (c)<-[:OWNS]-(a)",
      repeated + "MATCH (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) MERGE (a)-[:SUPPLIES]->(c)",
      repeated + "MATCH (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) CREATE (c)-[:PAYS]->(a)",
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& text : texts) {
      write_on_road(text, true);
      expect_shape_exact(text);
    }
  }
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN type(e), coalesce(a.email, toString(a.cid)), "
                 "coalesce(b.email, toString(b.cid)), count(*) ORDER BY 1, 2, 3"),
            json::parse(R"([
      ["OWNS", "p1", "8", 1], ["OWNS", "p2", "7", 1],
      ["PAYS", "7", "p1", 2], ["PAYS", "7", "p2", 2], ["PAYS", "8", "p2", 2], ["PAYS", "8", "p3", 2],
      ["SUPPLIES", "p1", "7", 1], ["SUPPLIES", "p2", "7", 1], ["SUPPLIES", "p2", "8", 1], ["SUPPLIES", "p3", "8", 1],
      ["WORKS_AT", "p1", "7", 1], ["WORKS_AT", "p2", "7", 1], ["WORKS_AT", "p2", "8", 1], ["WORKS_AT", "p3", "8", 1]
    ])"));
}

// Node MERGEs then a CREATE of a relationship between the two merged
// variables, from rows and from constants: one relationship per pair of the
// ends' nodes each time (a key two nodes share gives two). A third merged
// variable or a MATCH before multiplies the rows: the staged road.
TEST_P(BulkWrite, NodeMergesThenRelationshipCreate) {
  ASSERT_EQ(run("CREATE (:Person {email: 'twin', n: 1}), (:Person {email: 'twin', n: 2}), (:Company {cid: 7})"), "");
  struct Case {
    const char* text;
    bool fast;
  };
  const Case cases[] = {
      {"UNWIND [{p: 'p1', c: 7, w: 1}, {p: 'p2', c: 7, w: null}, {p: 'p1', c: 8, w: 2.5}, {p: 'p1', c: 7, w: 3}] AS r "
       "MERGE (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) CREATE (a)-[:VISITED {w: r.w, k: 'x'}]->(c)",
       true},
      {"UNWIND [{p: 'twin', c: 7}, {p: 'p2', c: 9}] AS r MERGE (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) "
       "CREATE (c)<-[:SEEN]-(a)",
       true},
      {"MERGE (a:Person {email: 'twin'}) SET a.m = true MERGE (c:Company {cid: 8}) CREATE (c)-[:LISTS {n: 1}]->(a)",
       true},
      // Left to the staged pipeline.
      {"MERGE (a:Person {email: 'p1'}) MERGE (b:Person {email: 'twin'}) MERGE (c:Company {cid: 7}) "
       "CREATE (a)-[:X]->(c)",
       false},
      {"MATCH (z:Person {email: 'twin'}) MERGE (a:Person {email: 'p2'}) MERGE (c:Company {cid: 7}) "
       "CREATE (a)-[:Y]->(c)",
       false},
      {"MERGE (a:Person {email: 'p1'}) MERGE (c:Company {cid: 7}) MERGE (a)-[:Z]->(c) CREATE (a)-[:Z2]->(c)", false},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const Case& c : cases) {
      write_on_road(c.text, c.fast);
      expect_shape_exact(c.text);
    }
  }
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
      [["Person"], {"email": "twin", "m": true, "n": 1}], [["Person"], {"email": "twin", "m": true, "n": 2}],
      [["Company"], {"cid": 7}], [["Person"], {"email": "p1"}], [["Person"], {"email": "p2"}],
      [["Company"], {"cid": 8}], [["Company"], {"cid": 9}]
    ])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[e]->(b) RETURN coalesce(a.email, a.cid), type(e), properties(e), "
                        "coalesce(b.email, b.cid), coalesce(a.n, b.n)"),
            json::parse(R"([
      [8, "LISTS", {"n": 1}, "twin", 1], [8, "LISTS", {"n": 1}, "twin", 1],
      [8, "LISTS", {"n": 1}, "twin", 2], [8, "LISTS", {"n": 1}, "twin", 2],
      ["p1", "VISITED", {"k": "x", "w": 1}, 7, null], ["p1", "VISITED", {"k": "x", "w": 1}, 7, null],
      ["p1", "VISITED", {"k": "x", "w": 2.5}, 8, null], ["p1", "VISITED", {"k": "x", "w": 2.5}, 8, null],
      ["p1", "VISITED", {"k": "x", "w": 3}, 7, null], ["p1", "VISITED", {"k": "x", "w": 3}, 7, null],
      ["p1", "X", {}, 7, null], ["p1", "X", {}, 7, null], ["p1", "X", {}, 7, null], ["p1", "X", {}, 7, null],
      ["p1", "Z", {}, 7, null], ["p1", "Z2", {}, 7, null], ["p1", "Z2", {}, 7, null],
      ["p2", "SEEN", {}, 9, null], ["p2", "SEEN", {}, 9, null],
      ["p2", "VISITED", {"k": "x"}, 7, null], ["p2", "VISITED", {"k": "x"}, 7, null],
      ["p2", "Y", {}, 7, null], ["p2", "Y", {}, 7, null], ["p2", "Y", {}, 7, null], ["p2", "Y", {}, 7, null],
      ["twin", "SEEN", {}, 7, 1], ["twin", "SEEN", {}, 7, 1], ["twin", "SEEN", {}, 7, 2], ["twin", "SEEN", {}, 7, 2]
    ])"));
}

// SET n.k = coalesce(n.k, r.v) after a MERGE only fills properties a node
// does not have.
TEST_P(BulkWrite, NodeMergeKeepsExistingValues) {
  ASSERT_EQ(run("CREATE (:Person {email: 'a', name: 'kept'}), (:Person {email: 'b'})"), "");
  const std::string text =
      "UNWIND [{e: 'a', n: 'A'}, {e: 'b', n: 'B1'}, {e: 'b', n: 'B2'}, {e: 'c', n: null}, {e: 'd', n: 'D'}] AS r "
      "MERGE (p:Person {email: r.e}) SET p.name = coalesce(p.name, r.n)";
  write_on_road(text, true);
  EXPECT_EQ(rows("MATCH (p:Person) RETURN p.email, p.name ORDER BY id(p)"),
            json::parse(R"([["a", "kept"], ["b", "B1"], ["c", null], ["d", "D"]])"));
  expect_shape_exact("keep-existing SET after a node MERGE");
}

// Node SET from rows, the node found by key (with or without a label) or by
// id: the highest row's value wins, a null value removes the property, a
// coalesce fills only gaps (the first row with a value), and a label no node
// has writes nothing.
TEST_P(BulkWrite, NodeSetByKeyOrId) {
  ASSERT_EQ(run("CREATE (:P {k: 1, n: 'a', age: 5}), (:P {k: 2, n: 'b'}), (:P:Q {k: 2, n: 'c', age: 7}), "
                "({k: 3, n: 'd'})"),
            "");
  const json ids = rows("MATCH (n) RETURN id(n) ORDER BY n.n");
  ASSERT_TRUE(ids.is_array() && ids.size() == 4) << ids;
  const std::string id_a = std::to_string(ids[0][0].get<int64_t>()), id_d = std::to_string(ids[3][0].get<int64_t>());
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"UNWIND [{k: 1, v: 'x'}, {k: 2, v: 'y'}, {k: 1.0, v: 'z'}, {k: 9, v: 'w'}] AS r "
       "MATCH (n:P {k: r.k}) SET n.v = r.v, n.age = null, n.c = 1",
       true},
      {"UNWIND [{k: 2, a: null}, {k: 2, a: 40}, {k: 2, a: 41}, {k: 3, a: 50}] AS r "
       "MATCH (n {k: r.k}) SET n.age = coalesce(n.age, r.a)",
       true},
      {"UNWIND [{i: " + id_a + ", t: 'x'}, {i: '" + id_d + "', t: 'no'}, {i: " + id_d + ".0, t: true}] AS r "
       "MATCH (n) WHERE id(n) = r.i SET n.t = r.t",
       true},
      // A label no node has: nothing to write, no SQL run.
      {"UNWIND [{k: 1}] AS r MATCH (n:Nope {k: r.k}) SET n.x = 1", true},
      // Shapes left to the staged pipeline.
      {"UNWIND [{k: 1}] AS r MATCH (n:P {k: r.k}) SET n.x = null", false},
      {"UNWIND [{k: 1}] AS r MATCH (n:P {k: r.k}) SET n.x = n.age + 1", false},
      {"UNWIND [{k: 1}] AS r MATCH (n:P {k: r.k}) WHERE n.n = 'a' SET n.y = 1", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.batch, true);
  }
  EXPECT_EQ(rows("MATCH (n) RETURN n.n, n.v, n.age, n.c, n.t, n.x, n.y ORDER BY id(n)"), json::parse(R"([
      ["a", "z", null, 1, "x", null, 1], ["b", "y", 40, 1, null, null, null], ["c", "y", 40, 1, null, null, null],
      ["d", null, 50, null, true, null, null]
    ])"));
  expect_shape_exact("node SET from rows");
}

// Relationship MATCH ... SET from rows: each relationship of the type between
// a row's endpoints takes the highest row's value.
TEST_P(BulkWrite, EdgeSetFromRows) {
  ASSERT_EQ(run("CREATE (a:P {k: 1}), (b:P {k: 2}), (c:P:Q {k: 3}), (a)-[:L {w: 1}]->(b), (a)-[:L]->(b), "
                "(b)-[:L {w: 'x'}]->(c), (c)-[:M]->(a)"),
            "");
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"UNWIND [{s: 1, d: 2, w: 5}, {s: 2, d: 3, w: null}, {s: 1, d: 2, w: 6}, {s: 3, d: 1, w: 7}] AS r "
       "MATCH (a:P {k: r.s})-[e:L]->(b:P {k: r.d}) SET e.w = r.w, e.seen = true",
       true},
      {"UNWIND [{s: 1, d: 3, w: 8}, {s: 1, d: 3, w: 9}] AS r MATCH (b {k: r.s})<-[e:M]-(a {k: r.d}) "
       "SET e.w = coalesce(e.w, r.w)",
       true},
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s})-[e:Nope]->(b:P {k: r.d}) SET e.w = 1", true},
      {"UNWIND [{s: 1, d: 2}] AS r MATCH (a:P {k: r.s})-[e:L]-(b:P {k: r.d}) SET e.u = 1", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.batch, true);
  }
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.k, type(e), b.k, properties(e) ORDER BY id(e)"), json::parse(R"([
      [1, "L", 2, {"seen": true, "u": 1, "w": 6}], [1, "L", 2, {"seen": true, "u": 1, "w": 6}],
      [2, "L", 3, {"seen": true}], [3, "M", 1, {"w": 8}]
    ])"));
  expect_shape_exact("relationship SET from rows");
}

// MERGE of nodes by one literal key (a parameter counts as one) and of
// relationships between them: run twice it creates the nodes and the
// relationship once; a key two stored nodes share binds both.
TEST_P(BulkWrite, LiteralMerge) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE (:P {k: 'twin', n: 1}), (:P {k: 'twin', n: 2})"), "");
  const std::string text = "MERGE (a:P {k: 1}) SET a.n = 'one' MERGE (b:P {k: 2.5}) MERGE (a)-[:R]->(b) "
                           "MERGE (t:P {k: 'twin'}) SET t.seen = true, t.n = null MERGE (b)<-[:S]-(t)";
  EXPECT_EQ(runs_on_fast_path(text), fast);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(text), "");
    DalqQueryParams* params = dalq_query_params_new();
    ASSERT_EQ(dalq_query_params_set_i64(params, reinterpret_cast<const uint8_t*>("k"), 1, 7, nullptr), DALQ_OK);
    EXPECT_EQ(run("MERGE (n:New {k: $k})", params), "");
    dalq_query_params_free(params);
    EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
        [["P"], {"k": "twin", "seen": true}], [["P"], {"k": "twin", "seen": true}], [["P"], {"k": 1, "n": "one"}],
        [["P"], {"k": 2.5}], [["New"], {"k": 7}]
      ])"));
    EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.k, type(e), b.k ORDER BY id(e)"),
              json::parse(R"([[1, "R", 2.5], ["twin", "S", 2.5], ["twin", "S", 2.5]])"));
    expect_shape_exact("literal MERGE");
  }
  for (const char* declined : {"MERGE (a:P {k: null})", "MERGE (a:P {k: 1}) MERGE (b:P {k: 2}) MERGE (a)-[:R]-(b)",
                               "MERGE (a:P {k: 1}) MERGE (b:P {k: 2}) MERGE (a)-[:R {w: 1}]->(b)",
                               "MERGE (a:P:Q {k: 1})", "MERGE (a:P {k: 1}) RETURN a"}) {
    SCOPED_TRACE(declined);
    EXPECT_FALSE(runs_on_fast_path(declined));
  }
}

// Writes to a few nodes named by one label and one literal key, each a native
// step on the fast path: SET, CREATE per matched node, MERGE after a MATCH,
// relationships between two matched nodes. Numbers match by value, texts
// past the 12-character index prefix, booleans; a label or key never held
// matches nothing. Both roads leave the same graph and statistics.
TEST_P(BulkWrite, LiteralMatchWrites) {
  ASSERT_EQ(run("CREATE (:P {k: 1, name: 'one'}), (:P {k: 1.0, name: 'one float'}), (:P:Q {k: 2.5}), "
                "(:P {k: 'a text past the prefix'}), (:P {k: true}), (:Q {k: 1}), ({k: 1})"),
            "");
  struct Case {
    const char* text;
    bool native;
  };
  const Case cases[] = {
      {"MATCH (a:P {k: 1}) SET a.seen = true, a.name = null", true},
      {"MATCH (a:P {k: 2.5}) SET a.x = 3, a.x = 'three', a.l = [1, 2]", true},
      {"MATCH (a:P {k: 'a text past the prefix'}) SET a.t = 1.5", true},
      {"MATCH (a:P {k: 'a text past the prefix!'}) SET a.t = 2", true},
      {"MATCH (a:P {k: true}) SET a.k = false", true},
      {"MATCH (a:P {k: true}) SET a.x = 1", true},
      {"MATCH (a:Nobody {k: 1}) SET a.x = 1", true},
      {"MATCH (a:P {nokey: 1}) SET a.x = 1", true},
      {"MATCH (a:P {k: 1}) CREATE (:Note:Tag {text: 'n', none: null})", true},
      {"MATCH (a:P {k: 99}) CREATE (:Note)", true},
      {"MATCH (a:P {k: 1}), (b:P {k: 2.5}) CREATE (a)-[:R {w: 1, z: null}]->(b)", true},
      {"MATCH (a:P {k: 2.5}) MATCH (b:P {k: 1}) CREATE (a)<-[r:R]-(b)", true},
      {"MATCH (a:P {k: 1}), (b:P {k: 2.5}) MERGE (b)<-[:S]-(a)", true},
      {"MATCH (a:P {k: 1}), (b:P {k: 2.5}) MERGE (a)-[:S]->(b)", true},
      {"MATCH (a:P {k: 1}), (b:Nobody {k: 2.5}) MERGE (a)-[:S]->(b)", true},
      {"MATCH (a:P {k: 1}) MERGE (t:Tag {name: 't'}) SET t.n = 1", true},
      {"MATCH (a:P {k: 1}) MERGE (t:Tag {name: 't'}) MERGE (u:Tag {name: 'u'}) MERGE (t)-[:T]->(u)", true},
      {"MATCH (a:P {k: 99}) MERGE (t:Tag {name: 'never'})", true},
      // Left to the staged pipeline.
      {"MATCH (a:P {k: 1}) SET a.x = a.k + 1", false},
      {"MATCH (a:P {k: [1]}) SET a.x = 1", false},
      {"MATCH (a:P:Q {k: 2.5}) SET a.y = 1", false},
      {"MATCH (a:P {k: 1}) WHERE a.seen SET a.y = 2", false},
      {"MATCH (a:P {k: 1}) MERGE (t:Tag {name: 'v'}) SET t.name = 'w'", false},
      {"MATCH (a:P {k: 1}), (b:P {k: 2.5}) MERGE (a)-[:S {w: 1}]->(b)", false},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const Case& c : cases) {
      write_on_road(c.text, c.native);
      expect_shape_exact(c.text);
    }
  }
  // One Tag 'w' per round: the MERGE takes both matched rows (the second
  // finds the node the first made) before the SET clause renames it.
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
      [["P"], {"k": 1, "seen": true, "x": 2, "y": 2}], [["P"], {"k": 1.0, "seen": true, "x": 2.0, "y": 2}],
      [["P", "Q"], {"k": 2.5, "l": [1, 2], "x": "three", "y": 1}], [["P"], {"k": "a text past the prefix", "t": 1.5}],
      [["P"], {"k": false}], [["Q"], {"k": 1}], [[], {"k": 1}],
      [["Note", "Tag"], {"text": "n"}], [["Note", "Tag"], {"text": "n"}],
      [["Tag"], {"n": 1, "name": "t"}], [["Tag"], {"name": "u"}], [["Tag"], {"name": "w"}],
      [["Note", "Tag"], {"text": "n"}], [["Note", "Tag"], {"text": "n"}], [["Tag"], {"name": "w"}]
    ])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[e]->(b) RETURN a.k, type(e), properties(e), b.k"), json::parse(R"([
      [null, "T", {}, null], [1, "R", {}, 2.5], [1.0, "R", {}, 2.5], [1, "R", {}, 2.5], [1.0, "R", {}, 2.5],
      [1, "R", {"w": 1}, 2.5], [1.0, "R", {"w": 1}, 2.5], [1, "R", {"w": 1}, 2.5], [1.0, "R", {"w": 1}, 2.5],
      [1, "S", {}, 2.5], [1.0, "S", {}, 2.5], [1, "S", {"w": 1}, 2.5], [1.0, "S", {"w": 1}, 2.5]
    ])"));
}

// CREATEs of constants only, with relationships: every node and
// relationship a native insertion on the fast path, in pattern order; a
// variable named again is the node made before.
TEST_P(BulkWrite, LiteralCreatesWithRelationships) {
  struct Case {
    const char* text;
    bool native;
  };
  const Case cases[] = {
      {"CREATE (a:P {k: 1})-[:R {w: 2, z: null}]->(b:P:Q {k: 'x'})", true},
      {"CREATE (a:P)<-[:R]-(b), (b)-[s:S {l: [1.5]}]->(a)", true},
      {"CREATE (a {l: [1, 2]})-[:R]->(a)", true},
      {"CREATE (:A), (:B {n: null}), ()", true},
      {"CREATE (a:A)-[:R]->(b:B)-[:S {t: true}]->(c:C) CREATE (c)-[:T]->(a)", true},
      // Labels met first here take their ids, and so their order, by name.
      {"CREATE (:Zed:Yak)-[:R]->(:Xu), (:Zed:Xu)", true},
      // Left to the staged pipeline.
      {"CREATE (a:A)-[:R]->(b:B) RETURN id(a) >= 0 AS made", false},
      {"CREATE (a:A {k: 1})-[:R]->(b:B) SET b.k = a.k + 1", false},
      {"CREATE p = (a:A)-[:R]->(b:B)", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.native);
    expect_shape_exact(c.text);
  }
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
      [["P"], {"k": 1}], [["P", "Q"], {"k": "x"}], [["P"], {}], [[], {}], [[], {"l": [1, 2]}],
      [["A"], {}], [["B"], {}], [[], {}], [["A"], {}], [["B"], {}], [["C"], {}],
      [["Yak", "Zed"], {}], [["Xu"], {}], [["Xu", "Zed"], {}],
      [["A"], {}], [["B"], {}], [["A"], {"k": 1}], [["B"], {"k": 2}], [["A"], {}], [["B"], {}]
    ])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[e]->(b) RETURN labels(a), properties(a), type(e), properties(e), labels(b), "
                        "properties(b)"),
            json::parse(R"([
      [[], {}, "R", {}, ["P"], {}], [[], {}, "S", {"l": [1.5]}, ["P"], {}],
      [[], {"l": [1, 2]}, "R", {}, [], {"l": [1, 2]}], [["A"], {}, "R", {}, ["B"], {}],
      [["A"], {}, "R", {}, ["B"], {}], [["A"], {}, "R", {}, ["B"], {}], [["A"], {"k": 1}, "R", {}, ["B"], {"k": 2}],
      [["B"], {}, "S", {"t": true}, ["C"], {}], [["C"], {}, "T", {}, ["A"], {}],
      [["P"], {"k": 1}, "R", {"w": 2}, ["P", "Q"], {"k": "x"}], [["Yak", "Zed"], {}, "R", {}, ["Xu"], {}]
    ])"));
}

// A literal CREATE of nodes with many properties: the property rows go out
// several hundred to a statement, and every one arrives with its statistics
// (nulls stored nowhere), as on the staged road.
TEST_P(BulkWrite, LiteralCreateOfManyProperties) {
  const auto props = [](int n, bool nulls) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += (i ? ", p" : "p") + std::to_string(i) + ": " +
             (nulls && i % 3 == 0 ? std::string("null") : i % 2 ? "'v" + std::to_string(i) + "'" : std::to_string(i));
    return out;
  };
  const std::string text = "CREATE (a:Wide {" + props(301, false) + "})-[:R]->(b:Wide:Tall {" + props(450, true) +
                           "}), (c:Wide {" + props(1, false) + "})";
  write_on_road(text, true);
  expect_shape_exact("a literal CREATE of many properties");
  EXPECT_EQ(rows("MATCH (n:Wide) RETURN labels(n), size(keys(n)), n.p0, n.p1, n.p299, n.p300, n.p449 ORDER BY id(n)"),
            json::parse(R"([[["Wide"], 301, 0, "v1", "v299", 300, null],
                            [["Tall", "Wide"], 300, null, "v1", "v299", null, "v449"],
                            [["Wide"], 1, 0, null, null, null, null]])"));
  EXPECT_EQ(rows("MATCH (a:Wide)-[:R]->(b:Tall) RETURN size(keys(a)), size(keys(b))"), json::parse("[[301, 300]]"));
}

// A WITH right after the UNWIND that only renames row fields is read
// through: the shapes take the aliases for the fields.
TEST_P(BulkWrite, RowFieldsRenamedByWith) {
  struct Case {
    const char* text;
    bool fast;
  };
  const Case cases[] = {
      {"UNWIND [{n: 'a', x: 1}, {n: 'b'}, {n: 'c', x: 2.5}] AS r WITH r.n AS name, r.x AS x "
       "CREATE (:W {name: name, x: x})",
       true},
      {"UNWIND [{n: 'a', v: 5}, {n: 'zz', v: 6}, {n: 'b', v: 7}] AS r WITH r.n AS who, r.v AS v "
       "MATCH (p:W {name: who}) SET p.v = v, p.x = coalesce(p.x, v)",
       true},
      {"UNWIND [{n: 'a', m: 'b'}, {n: 'c', m: 'a'}] AS r WITH r.n AS s, r.m AS d "
       "MATCH (a:W {name: s}), (b:W {name: d}) CREATE (a)-[:L]->(b)",
       true},
      {"UNWIND [{n: 'd'}, {n: 'a'}] AS r WITH r.n AS n MERGE (p:W {name: n}) SET p.seen = true", true},
      // Left to the staged pipeline.
      {"UNWIND [{n: 'a'}, {n: 'b'}] AS r WITH r.n AS n WHERE n = 'a' MATCH (p:W {name: n}) SET p.f = 1", false},
      {"UNWIND [{n: 'a'}, {n: 'a'}] AS r WITH DISTINCT r.n AS n MATCH (p:W {name: n}) SET p.g = 1", false},
      {"UNWIND [{n: 'b'}] AS r WITH r.n AS n, 1 AS one MATCH (p:W {name: n}) SET p.one = one", false},
      {"UNWIND [{n: 'c'}] AS r WITH r.n AS r MATCH (p:W {name: r}) SET p.h = 1", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.fast);
    expect_shape_exact(c.text);
  }
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
      [["W"], {"f": 1, "g": 1, "name": "a", "seen": true, "v": 5, "x": 1}],
      [["W"], {"name": "b", "one": 1, "v": 7, "x": 7}], [["W"], {"h": 1, "name": "c", "x": 2.5}],
      [["W"], {"name": "d", "seen": true}]
    ])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[e]->(b) RETURN a.name, type(e), b.name"),
            json::parse(R"([["a", "L", "b"], ["c", "L", "a"]])"));
}

// The host's usual single-entity writes, one text with parameters, each
// parameter a constant of the native step (EXPLAIN takes no parameters: the
// road is read from the text with the values written in).
TEST_P(BulkWrite, LiteralWritesWithParameters) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE (:Person {name: 'ann'}), (:Person {name: 'bob'})"), "");
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, json>> values;
  };
  const Case cases[] = {
      {"MATCH (p:Person {name: $name}) SET p.score = $score", {{"name", "ann"}, {"score", 3}}},
      {"MERGE (p:Person {name: $name}) SET p.age = $age", {{"name", "cy"}, {"age", 40.5}}},
      {"MERGE (p:Person {name: $name}) SET p.age = $age", {{"name", "ann"}, {"age", 41}}},
      {"MATCH (a:Person {name: $s}), (b:Person {name: $d}) CREATE (a)-[:KNOWS {since: $y}]->(b)",
       {{"s", "ann"}, {"d", "bob"}, {"y", 2020}}},
      {"MATCH (a:Person {name: $s}), (b:Person {name: $d}) MERGE (b)-[:KNOWS]->(a)", {{"s", "ann"}, {"d", "cy"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string literal = c.text;
    DalqQueryParams* params = dalq_query_params_new();
    for (const auto& [name, value] : c.values) {
      const std::string v = value.dump();
      ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                           reinterpret_cast<const uint8_t*>(v.data()), v.size(), nullptr),
                DALQ_OK);
      const std::string placeholder = "$" + name;
      const std::string written = value.is_string() ? "'" + value.get<std::string>() + "'" : v;
      literal.replace(literal.find(placeholder), placeholder.size(), written);
    }
    EXPECT_EQ(runs_on_fast_path(literal), fast) << literal;
    EXPECT_EQ(run(c.text, params), "");
    dalq_query_params_free(params);
    expect_shape_exact(c.text);
  }
  EXPECT_EQ(rows("MATCH (n) RETURN properties(n) ORDER BY id(n)"), json::parse(R"([
      [{"name": "ann", "score": 3, "age": 41}], [{"name": "bob"}], [{"name": "cy", "age": 40.5}]
    ])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[e]->(b) RETURN a.name, type(e), properties(e), b.name"), json::parse(R"([
      ["ann", "KNOWS", {"since": 2020}, "bob"], ["cy", "KNOWS", {}, "ann"]
    ])"));
}

// Literal writes in a host transaction that is rolled back leave the graph
// and the statistics as they were.
TEST_P(BulkWrite, LiteralWritesRolledBack) {
  ASSERT_EQ(run("CREATE (:P {k: 1, n: 'x'}), (:P {k: 2})"), "");
  const char* const kGraph = "MATCH (n) OPTIONAL MATCH (n)-[e]->(m) RETURN id(n), labels(n), properties(n), "
                             "type(e), properties(e), id(m) ORDER BY id(n), id(e)";
  const json before = rows(kGraph);
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  for (const char* text :
       {"MATCH (a:P {k: 1}) SET a.n = null, a.m = 1", "MATCH (a:P {k: 1}) CREATE (:Fresh {f: 1})",
        "MATCH (a:P {k: 1}), (b:P {k: 2}) CREATE (a)-[:R {w: 1}]->(b)",
        "MATCH (a:P {k: 1}), (b:P {k: 2}) MERGE (b)-[:S]->(a)",
        "MATCH (a:P {k: 2}) MERGE (t:Tag {name: 't'}) SET t.x = true", "MERGE (m:P {k: 3}) SET m.n = 'y'",
        "CREATE (a:P {k: 4})-[:R {w: 1}]->(b:New)",
        "MERGE (a:P {k: 1}) MERGE (b:P {k: 5}) CREATE (a)-[:C {w: 2}]->(b)"})
    ASSERT_EQ(dalq_tx_run(tx, text, nullptr), DALQ_OK) << text;
  ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
  EXPECT_EQ(rows(kGraph), before);
  expect_shape_exact("rolled-back literal writes");
}

// With a full-equality text index on the key, the row-driven MERGE and SET
// by key and the literal writes find texts through it: texts sharing their
// first 12 characters stay apart, numbers and booleans keep their own
// indexes. Both roads leave the same graph; the SET batch names the index.
TEST_P(BulkWrite, KeyLookupsThroughAFullEqualityTextIndex) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.email)"), "");
  ASSERT_EQ(run("CREATE (:Person {email: 'someone.long@example.org', n: 1}), (:Person {email: 7, n: 2}), "
                "(:Other {email: 'someone.long@example.com'})"),
            "");
  const std::string set = "UNWIND [{e: 'someone.long@example.org', v: 1}, {e: 'someone.long@example.com', v: 2}, "
                          "{e: 7.0, v: 3}] AS r MATCH (p:Person {email: r.e}) SET p.v = r.v";
  const std::string plan = explain_text(set);
  EXPECT_TRUE(!fast || plan.find("idx_np_^person__email_txt_full") != std::string::npos) << plan;
  EXPECT_TRUE(!fast || plan.find("idx_np_key_txt12") == std::string::npos) << plan;
  write_on_road(set, true, true);
  write_on_road("UNWIND [{e: 'someone.long@example.org', n: 10}, {e: 'someone.long@example.net', n: 11}, "
                "{e: 7, n: 12}, {e: true, n: 13}, {e: 'someone.long@example.net', n: 14}] AS r "
                "MERGE (p:Person {email: r.e}) SET p.n = r.n",
                true);
  write_on_road("MERGE (p:Person {email: 'someone.long@example.com'}) SET p.n = 20", true);
  write_on_road("MERGE (p:Person {email: 'someone.long@example.net'}) SET p.n = 21", true);
  write_on_road("MATCH (p:Person {email: 'someone.long@example.org'}) SET p.w = 'x'", true);
  EXPECT_EQ(rows("MATCH (p:Person) RETURN p.email, p.n, p.v, p.w ORDER BY id(p)"), json::parse(R"([
      ["someone.long@example.org", 10, 1, "x"], [7, 12, 3, null], ["someone.long@example.net", 21, null, null],
      [true, 13, null, null], ["someone.long@example.com", 20, null, null]
    ])"));
  expect_shape_exact("writes through a full-equality text index");
  // A MERGE kept for its parameter goes on finding its node once the index
  // is dropped, and again after it is made anew.
  const auto merge_email = [&](const std::string& email) {
    DalqQueryParams* params = dalq_query_params_new();
    EXPECT_EQ(dalq_query_params_set_text(params, reinterpret_cast<const uint8_t*>("e"), 1,
                                         reinterpret_cast<const uint8_t*>(email.data()), email.size(), nullptr),
              DALQ_OK);
    EXPECT_EQ(run("MERGE (p:Person {email: $e}) SET p.seen = true", params), "");
    dalq_query_params_free(params);
  };
  for (const char* admin : {"", "DROP INDEX idx_np_Person__email", "CREATE INDEX FOR (n:Person) ON (n.email)"}) {
    SCOPED_TRACE(admin);
    if (*admin) {
      ASSERT_EQ(run(admin), "");
    }
    merge_email("someone.long@example.org");
    merge_email("someone.long@example.net");
  }
  EXPECT_EQ(rows("MATCH (p:Person) WHERE p.seen RETURN count(p)"), json::parse("[[2]]"));
  EXPECT_EQ(count("node"), 6);
}

// A fast-path write that fails when it runs leaves no label, relationship
// type, key or label group that its planning added, and the graph shape as
// it was.
TEST_P(BulkWrite, FailedFastPathWriteAddsNoDictionaryRow) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE (:P {v: 1}), (:P {v: 2})"), "");
  const auto dictionaries = [&] {
    const RawDb db = raw();
    std::vector<std::string> out;
    for (const char* sql : {"SELECT group_concat(id || ':' || type, ',') FROM (SELECT * FROM label_type ORDER BY id)",
                            "SELECT group_concat(id || ':' || name, ',') FROM (SELECT * FROM key_dict ORDER BY id)",
                            "SELECT group_concat(id || ':' || type, ',') FROM (SELECT * FROM edge_type ORDER BY id)",
                            "SELECT group_concat(id || ':' || signature, ',') FROM (SELECT * FROM label_group ORDER BY id)"})
      out.push_back(db.text_value(sql));
    return out;
  };
  // The statement with a null in its second row; its first row alone shows
  // the road (EXPLAIN runs the statement's checks).
  const struct {
    const char* rows;
    const char* rest;
    const char* error;
  } cases[] = {
      {"[{e: 'a', n: 1}, {n: 2}]", "MERGE (x:NewLabel {newKey: r.e}) SET x.otherKey = r.n",
       "MERGE cannot use a null value for property 'newKey'"},
      {"[{e: 'a'}, {e: null}]", "MERGE (x:NewLabel {newKey: r.e})", "MERGE cannot use a null value for property 'newKey'"},
      {"[{a: 1, b: 2, w: 1}, {a: 2, b: 1}]",
       "MATCH (x:P {v: r.a}), (y:P {v: r.b}) MERGE (x)-[e:NEW_TYPE {newKey: r.w}]->(y) SET e.otherKey = 1",
       "MERGE cannot use a null value for property 'newKey'"},
      {"[{a: 'x', b: 'y'}, {a: 'z'}]",
       "MERGE (x:NewLabel {newKey: r.a}) MERGE (y:Other {otherKey: r.b}) MERGE (x)-[:NEW_TYPE]->(y)",
       "MERGE cannot use a null value for property 'otherKey'"},
      {"[{v: 1}, {v: true}]", "CREATE (:NewLabel {newKey: r.v + 1})",
       "TypeError: InvalidArgumentType: cannot add a boolean outside a list"},
  };
  for (const auto& c : cases) {
    const std::string first = std::string(c.rows).substr(0, std::string(c.rows).find("}, {") + 1) + "]";
    EXPECT_EQ(runs_on_fast_path("UNWIND " + first + " AS r " + c.rest), fast) << c.rest;
  }
  const std::vector<std::string> before = dictionaries();
  const json shape_before = rows("SHOW CURRENT GRAPH SHAPE");
  for (const auto& c : cases) {
    const std::string text = std::string("UNWIND ") + c.rows + " AS r " + c.rest;
    SCOPED_TRACE(text);
    EXPECT_EQ(message(run(text)), c.error);
    EXPECT_EQ(dictionaries(), before);
    EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE"), shape_before);
  }
  EXPECT_EQ(count("node"), 2);
  EXPECT_EQ(count("edge"), 0);
}

// Values built from the rows: sums of fields and constants (numbers, texts,
// lists; a null part gives null) and lists in the row maps (typed, mixed,
// empty, nested), in CREATE, SET by key and MERGE of nodes and
// relationships, stored as the staged writes store them. A map in a row, a
// sum over an entity's own property or a list built around a row field is
// left to the staged pipeline.
TEST_P(BulkWrite, SumsAndListsFromRows) {
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"UNWIND [{n: 'a', x: 1, y: 2.5, t: ['a', 'b'], m: [1, 'two', null], i: [1, 2]}, "
       "{n: 'b', x: null, y: 1, t: [], m: [1, 2.5], i: [[1], [2, 3]]}, {n: 'c', x: 2, y: 3, t: [true], m: [], i: 7}] "
       "AS r CREATE (p:P {n: r.n, s: r.x + r.y + 1, c: r.n + '-' + r.y, tags: r.t, m: r.m, i: r.i}) "
       "SET p.more = r.t + 'z', p.lst = [0] + r.i",
       true},
      {"UNWIND [{n: 'a', d: 10}, {n: 'c', d: -2.5}] AS r MATCH (p:P {n: r.n}) SET p.s = r.d + 1 + r.d, "
       "p.tags = r.n + ['x', 'y']",
       true},
      {"UNWIND [{n: 'b', l: ['x', 1]}, {n: 'd', l: [false]}] AS r MERGE (p:P {n: r.n}) SET p.l = r.l, p.w = 1 + r.n",
       true},
      {"UNWIND [{n: 'a', m: {k: 1}}] AS r MATCH (p:P {n: r.n}) SET p.z = 1", false},
      {"UNWIND [{n: 'a'}] AS r MATCH (p:P {n: r.n}) SET p.z = p.s + 1", false},
      {"UNWIND [{n: 'c', d: 1}] AS r MATCH (p:P {n: r.n}) SET p.z = r.n + [r.d]", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.batch);
    expect_shape_exact(c.text);
  }
  EXPECT_EQ(rows("MATCH (p:P) RETURN properties(p) ORDER BY id(p)"), json::parse(R"([
      [{"c": "a-2.5", "i": [1, 2], "lst": [0, 1, 2], "m": [1, "two", null], "more": ["a", "b", "z"], "n": "a",
        "s": 21, "tags": ["a", "x", "y"], "z": 22}],
      [{"c": "b-1", "i": [[1], [2, 3]], "l": ["x", 1], "lst": [0, [1], [2, 3]], "m": [1.0, 2.5], "more": ["z"],
        "n": "b", "tags": [], "w": "1b"}],
      [{"c": "c-3", "i": 7, "lst": [0, 7], "m": [], "more": [true, "z"], "n": "c", "s": -4.0,
        "tags": ["c", "x", "y"], "z": ["c", 1]}],
      [{"l": [false], "n": "d", "w": "1d"}]
    ])"));
  // Lists are stored by their elements whatever wrote them: numbers as
  // typed lists, texts as string lists (a SET as a CREATE), the rest as
  // generic lists.
  EXPECT_EQ(raw().texts("SELECT k.name || ':' || hex(substr(p.value, 1, 1)) || ':' || CASE WHEN substr(p.value, 1, 1) "
                        "IN (X'30', X'31') THEN CAST(substr(p.value, 2) AS TEXT) ELSE '' END FROM node_property p "
                        "JOIN key_dict k ON k.id = p.key_id WHERE typeof(p.value) = 'blob' ORDER BY p.node_id, k.name"),
            (std::vector<std::string>{
                R"(i:37:)", R"(lst:37:)", R"(m:30:[1,"two",null])", R"(more:31:["a","b","z"])",
                R"(tags:31:["a","x","y"])",  //
                R"(i:30:[[1],[2,3]])", R"(l:30:["x",1])", R"(lst:30:[0,[1],[2,3]])", R"(m:38:)",
                R"(more:31:["z"])", R"(tags:30:[])",  //
                R"(lst:37:)", R"(m:30:[])", R"(more:30:[true,"z"])", R"(tags:31:["c","x","y"])",
                R"(z:30:["c",1])",  //
                R"(l:30:[false])"}));
  // A sum that fails in one row fails the statement and leaves nothing.
  EXPECT_EQ(message(run("UNWIND [{x: 1}, {x: true}] AS r CREATE (:Q {v: r.x + 1})")),
            "TypeError: InvalidArgumentType: cannot add a boolean outside a list");
  EXPECT_EQ(count("node"), 4);
  // Relationships take sums too: created, set and merged from the rows.
  const Case edges[] = {
      {"UNWIND [{s: 'a', d: 'b', w: 1}, {s: 'b', d: 'c', w: null}] AS r MATCH (x:P {n: r.s}), (y:P {n: r.d}) "
       "CREATE (x)-[:R {w: r.w + 1, t: r.s + r.d}]->(y)",
       true},
      {"UNWIND [{s: 'a', d: 'b', w: 2.5}, {s: 'a', d: 'b', w: 3}] AS r MATCH (x:P {n: r.s})-[e:R]->(y:P {n: r.d}) "
       "SET e.v = r.w + r.w, e.l = [r.s] + r.w",
       false},
      {"UNWIND [{s: 'a', d: 'b', w: 2.5}, {s: 'a', d: 'b', w: 3}] AS r MATCH (x:P {n: r.s})-[e:R]->(y:P {n: r.d}) "
       "SET e.v = r.w + r.w, e.l = ['z'] + r.w",
       true},
      {"UNWIND [{s: 'c', d: 'a', k: 1}, {s: 'c', d: 'a', k: 1.0}] AS r MATCH (x:P {n: r.s}), (y:P {n: r.d}) "
       "MERGE (x)-[e:M {k: r.k}]->(y) SET e.v = r.k + 10",
       true},
  };
  for (const Case& c : edges) {
    write_on_road(c.text, c.batch);
    expect_shape_exact(c.text);
  }
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.n, type(e), b.n, properties(e) ORDER BY id(e)"), json::parse(R"([
      ["a", "R", "b", {"l": ["z", 3], "t": "ab", "v": 6, "w": 2}], ["b", "R", "c", {"t": "bc"}],
      ["c", "M", "a", {"k": 1, "v": 11.0}]
    ])"));
}

// DETACH DELETE of every node with the labels: their relationships (between
// two doomed nodes counted once) and properties go, the statistics follow,
// survivors keep their ids; a label nobody has deletes nothing.
TEST_P(BulkWrite, DetachDeleteByLabel) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE (a:P {n: 'a'}), (b:P:Q {n: 'b', w: 1.5}), (c:Q {n: 'c'}), (d {n: 'd'}), "
                "(a)-[:R {x: 1}]->(b), (b)-[:R]->(c), (c)-[:S {y: 'z'}]->(a), (a)-[:L]->(a), (c)-[:R]->(d), "
                "(d)-[:T {t: true}]->(c)"),
            "");
  const std::string text = "MATCH (n:P) DETACH DELETE n";
  EXPECT_EQ(explain_text(text).find("__dalq_detach_delete_nodes") != std::string::npos, fast);
  if (fast) expect_no_graph_scan(explain_text(text));
  EXPECT_EQ(run("MATCH (n:Nope) DETACH DELETE n"), "");
  EXPECT_EQ(run(text), "");
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), n.n ORDER BY id(n)"), json::parse(R"([[["Q"], "c"], [[], "d"]])"));
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.n, type(e), b.n, properties(e) ORDER BY id(e)"),
            json::parse(R"([["c", "R", "d", {}], ["d", "T", "c", {"t": true}]])"));
  expect_shape_exact("DETACH DELETE by label");
  EXPECT_EQ(run("MATCH (n:Q) DETACH DELETE n"), "");
  EXPECT_EQ(rows("MATCH (n) RETURN n.n"), json::parse(R"([["d"]])"));
  expect_shape_exact("DETACH DELETE of the last labelled node");
}

// When three quarters of the nodes or more go (and at least 1,024), the
// graph tables are rebuilt from the survivors instead: the same graph,
// statistics and surviving ids, later ids still new, and inside a host
// transaction a rollback restores everything.
TEST_P(BulkWrite, DetachDeleteOfMostNodesRewritesTheStore) {
  const bool fast = GetParam() == nullptr;
  const struct {
    int doomed, kept;
    bool rewrite;
  } cases[] = {{1023, 0, false}, {1024, 341, true}, {1024, 342, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doomed);
    SCOPED_TRACE(c.kept);
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    const std::string k = std::to_string(c.kept);
    ASSERT_EQ(run("UNWIND range(1, " + k + ") AS i CREATE (:P {i: i})-[:R {w: i}]->(k:K {i: i}), (k)-[:S]->(k)"), "");
    ASSERT_EQ(run("UNWIND range(" + std::to_string(c.kept + 1) + ", " + std::to_string(c.doomed) +
                  ") AS i CREATE (:P:Z {i: i, f: 0.5})"),
              "");
    ASSERT_EQ(run("MATCH (a:Z {i: 1023}), (b:Z {i: 1022}) CREATE (a)-[:T {t: 'x'}]->(b), (b)-[:T]->(b)"), "");
    const std::string text = "MATCH (n:P) DETACH DELETE n";
    EXPECT_EQ(explain_text(text).find("Standalone graph rewrite") != std::string::npos, fast && c.rewrite);
    const json before = rows("MATCH (n) RETURN id(n), labels(n), properties(n) ORDER BY id(n)");
    const json max_id = rows("MATCH (n) RETURN max(id(n))");
    const json kept = rows("MATCH (n:K) RETURN id(n), labels(n), properties(n) ORDER BY id(n)");
    DalqTransaction* tx = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
    ASSERT_EQ(dalq_tx_run(tx, text.c_str(), nullptr), DALQ_OK);
    ASSERT_EQ(dalq_tx_rollback(tx, nullptr), DALQ_OK);
    EXPECT_EQ(rows("MATCH (n) RETURN id(n), labels(n), properties(n) ORDER BY id(n)"), before);
    expect_shape_exact("a rolled-back DETACH DELETE");
    EXPECT_EQ(run(text), "");
    EXPECT_EQ(rows("MATCH (n) RETURN id(n), labels(n), properties(n) ORDER BY id(n)"), kept);
    EXPECT_EQ(kept.size(), static_cast<size_t>(c.kept));
    EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN type(e), count(*), sum(CASE WHEN a = b THEN 1 ELSE 0 END)"),
              json::parse(c.kept ? "[[\"S\", " + k + ", " + k + "]]" : "[]"));
    expect_shape_exact(text);
    const json made = rows("CREATE (x:New) RETURN id(x)");
    ASSERT_TRUE(made.is_array() && max_id.is_array()) << made << max_id;
    EXPECT_GT(made[0][0].get<int64_t>(), max_id[0][0].get<int64_t>());
  }
}

// DETACH DELETE of the nodes whose key is one of a list of constants, with
// and without a label: numbers match by value (1 and 1.0), texts (short and
// longer than the index prefix) only texts, booleans only booleans; a
// relationship between two doomed nodes goes once.
TEST_P(BulkWrite, DetachDeleteByKeyValues) {
  ASSERT_EQ(run("CREATE (a:P {k: 1, n: 'a'}), (b:P {k: 2.0, n: 'b'}), (c:P {k: '1', n: 'c'}), "
                "(d:P:Q {k: 'a text longer than twelve', n: 'd'}), (e:Q {k: true, n: 'e'}), (f {k: 1, n: 'f'}), "
                "(g:P {k: 'a text longer than twelve!', n: 'g'}), (h:P {n: 'h'}), "
                "(a)-[:R {x: 1}]->(b), (b)-[:R]->(c), (c)-[:S {y: 'z'}]->(a), (a)-[:L]->(a), (f)-[:R]->(e), "
                "(e)-[:T {t: true}]->(h), (d)-[:R]->(g)"),
            "");
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"MATCH (n:P) WHERE n.k IN [1.0, 'a text longer than twelve', false] DETACH DELETE n", true},
      {"MATCH (n) WHERE n.k IN [2, true, null] DETACH DELETE n", true},
      // A key or a label never held: nothing to delete, no SQL run.
      {"MATCH (n:P) WHERE n.nokey IN [1] DETACH DELETE n", true},
      {"MATCH (n:Nope) WHERE n.k IN [1] DETACH DELETE n", true},
      // Left to the staged pipeline: a list element, a value read from the node.
      {"MATCH (n) WHERE n.k IN [[1]] DETACH DELETE n", false},
      {"MATCH (n) WHERE n.k IN [n.n] DETACH DELETE n", false},
  };
  for (const Case& c : cases) {
    write_on_road(c.text, c.batch, true);
    expect_shape_exact(c.text);
  }
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), n.n ORDER BY id(n)"),
            json::parse(R"([[["P"], "c"], [[], "f"], [["P"], "g"], [["P"], "h"]])"));
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.n, type(e), b.n ORDER BY id(e)"), json::parse("[]"));
}

// Removing one key from every node or every relationship: the rows and the
// statistics of the key go, nothing else changes.
TEST_P(BulkWrite, KeyRemovalEverywhere) {
  const bool fast = GetParam() == nullptr;
  ASSERT_EQ(run("CREATE (a:P {k: 1, w: 'x'}), (b:Q {w: [1, 2]}), (c {w: 2.5, z: 1}), (a)-[:R {w: 1, v: 2}]->(b), "
                "(b)-[:S {w: 'y'}]->(c), (c)-[:R {v: 3}]->(a)"),
            "");
  struct Case {
    std::string text;
    bool batch;
  };
  const Case cases[] = {
      {"MATCH (n) SET n.w = null", true},
      {"MATCH (a)-[r]->(b) SET r.v = null", true},
      {"MATCH (n) SET n.never = null", false},
      {"MATCH (n:P) SET n.k = null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string plan = explain_text(c.text);
    const bool removal = plan.find("DELETE FROM graph_shape_node_property WHERE key_id") != std::string::npos ||
                         plan.find("DELETE FROM graph_shape_edge_property WHERE key_id") != std::string::npos;
    EXPECT_EQ(removal, fast && c.batch) << plan;
    EXPECT_EQ(run(c.text), "");
  }
  EXPECT_EQ(rows("MATCH (n) RETURN properties(n) ORDER BY id(n)"), json::parse(R"([[{}], [{}], [{"z": 1}]])"));
  EXPECT_EQ(rows("MATCH ()-[e]->() RETURN properties(e) ORDER BY id(e)"),
            json::parse(R"([[{"w": 1}], [{"w": "y"}], [{}]])"));
  expect_shape_exact("key removal");
}

}  // namespace
}  // namespace capi_test
