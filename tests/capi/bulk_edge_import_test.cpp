// Relationship writes from rows whose endpoints are merged or bound by id:
// a node MERGE by key joined to a matched node, the import's relationship
// MERGEs, and MERGE or CREATE between nodes each row names by id. Every test
// runs with the fast paths switched off and on and expects the same graph
// and statistics from both.
#include <sqlite3.h>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class BulkEdgeImport : public WriteDb {
 protected:
  // Runs `text` with `rows` in the form the case names ("$rows": a JSON
  // parameter, "BIND": bound cells, else the rows are written into the text
  // at "ROWS"), after checking the road it takes: the fast path when the
  // switch is unset and `fast` holds, else the staged pipeline.
  void run_rows(std::string text, const json& rows, const std::string& form, bool fast) {
    const std::string literal = cypher_list(rows);
    const size_t at = text.find("ROWS");
    std::string written = text;
    written.replace(at, 4, literal);
    if (form == "BIND") {
      text.replace(at, 4, "BIND('rows')");
      bind_json_rows(db_, "rows", rows);
    } else if (form == "$rows") {
      text.replace(at, 4, "$rows");
    } else {
      text = written;
    }
    SCOPED_TRACE(text);
    // EXPLAIN takes no parameters: the road is read with the rows written in.
    const std::string plan = explain_text(form == "BIND" ? text : written);
    EXPECT_EQ(plan_on_fast_path(plan), GetParam() == nullptr && fast) << plan;
    DalqQueryParams* params = form == "$rows" ? rows_param(rows) : nullptr;
    EXPECT_EQ(run(text, params), "");
    if (params) dalq_query_params_free(params);
    expect_shape_exact(text);
  }

  std::string id_of(const std::string& name) {
    const json r = rows("MATCH (n {name: '" + name + "'}) RETURN id(n)");
    return r.is_array() && r.size() == 1 ? std::to_string(r[0][0].get<int64_t>()) : "none";
  }

  // Every table a write may change, dictionaries and the id counters included.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> out;
    const RawDb db = raw();
    for (const char* table : {"node", "edge", "node_property", "edge_property", "graph_shape_node_scope",
                              "graph_shape_node_property", "graph_shape_edge_scope", "graph_shape_edge_property",
                              "key_dict", "label_type", "edge_type", "label_group", "label_group_member",
                              "sqlite_sequence"}) {
      std::string dump = std::string(table) + ":";
      const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2";
      sqlite3_exec(
          db.get(), sql.c_str(),
          [](void* acc, int n, char** values, char**) {
            for (int i = 0; i < n; ++i) *static_cast<std::string*>(acc) += std::string(values[i] ? values[i] : "NULL") + "|";
            *static_cast<std::string*>(acc) += "\n";
            return 0;
          },
          &dump, nullptr);
      out.push_back(dump);
    }
    return out;
  }

  const char* const kNodes = "MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)";
  const char* const kEdges = "MATCH (a)-[e]->(b) RETURN a.name, type(e), coalesce(b.name, b.code) ORDER BY id(e)";
};
DALQ_WRITE_SUITE(BulkEdgeImport);

// UNWIND rows MATCH (a ...) MERGE (b:L {k: r.f}) then MERGE or CREATE of a
// relationship between a and b, from every kind of row source: b is created
// once per key (in the order of the first row naming it) and only for rows
// whose a exists; existing b nodes (also with further labels) are reused, a
// key two of them hold linking both; a MERGE creates no relationship that
// exists; a row with two a nodes links both. Each text runs twice.
TEST_P(BulkEdgeImport, NodeMergePlusRelationship) {
  ASSERT_EQ(run("CREATE (:Person {name: 'ann'}), (:Person {name: 'bob'}), (:Person {name: 'twin'}), "
                "(:Person {name: 'twin'}), (:City {name: 'oslo'}), (:City:Capital {name: 'rome'}), (:City {name: 'lima'}), "
                "(:City {name: 'lima'})"),
            "");
  ASSERT_EQ(run("MATCH (a:Person {name: 'bob'}), (c:City {name: 'oslo'}) CREATE (a)-[:LIVES_IN]->(c)"), "");
  const std::string ann = id_of("ann"), bob = id_of("bob");
  struct Case {
    std::string text;
    json rows;
    std::string form;
    bool fast;
  };
  const Case cases[] = {
      {"UNWIND ROWS AS r MATCH (a:Person {name: r.s}) MERGE (b:City {name: r.c}) MERGE (a)-[:LIVES_IN]->(b)",
       json::parse(R"([{"s": "ann", "c": "oslo"}, {"s": "ann", "c": "paris"}, {"s": "bob", "c": "oslo"},
                       {"s": "nobody", "c": "nowhere"}, {"s": "twin", "c": "paris"}, {"s": "ann", "c": "paris"},
                       {"s": "nobody", "c": null}, {"s": "bob", "c": "rome"}, {"s": "ann", "c": "lima"}])"),
       "$rows", true},
      {"UNWIND ROWS AS r MATCH (a:Person {name: r.s}) MERGE (c:City {name: r.c}) CREATE (c)<-[:VISITED]-(a)",
       json::parse(R"([{"s": "twin", "c": "oslo"}, {"s": "ann", "c": "berlin"}, {"s": "ann", "c": "berlin"},
                       {"s": "zed", "c": "lima"}])"),
       "BIND", true},
      // a by id (a string id finds nothing), b with two labels, the
      // relationship from b to a; 1 and 1.0 are one key.
      {"UNWIND ROWS AS r MATCH (a) WHERE id(a) = r.s MERGE (b:Zone:Area {code: r.z}) MERGE (b)-[:HAS]->(a)",
       json::array({{{"s", std::stoll(ann)}, {"z", 1}}, {{"s", std::stoll(bob)}, {"z", 1.0}},
                    {{"s", bob}, {"z", 2}}, {{"s", std::stoll(ann)}, {"z", "x"}}}),
       "literal", true},
      {"UNWIND ROWS AS r WITH r.s AS who, r.c AS town MATCH (a:Person {name: who}) MERGE (b:City {name: town}) "
       "CREATE (a)-[:MOVED_TO]->(b)",
       json::parse(R"([{"s": "bob", "c": "rome"}, {"s": "bob", "c": "kyiv"}])"), "literal", true},
      // Left to the staged pipeline.
      {"UNWIND ROWS AS r MATCH (a:Person {name: r.s}) MERGE (b:City {name: r.c}) MERGE (a)-[:NEAR]-(b)",
       json::parse(R"([{"s": "ann", "c": "oslo"}])"), "literal", false},
      {"UNWIND ROWS AS r MATCH (a:Person {name: r.s}) MERGE (b:City {name: r.c}) MERGE (a)-[:NEAR {w: 1}]->(b)",
       json::parse(R"([{"s": "ann", "c": "oslo"}])"), "literal", false},
      {"UNWIND ROWS AS r MATCH (a:Person {name: r.s}) MERGE (b:City {name: r.c}) ON CREATE SET b.new = true "
       "MERGE (a)-[:NEAR]->(b)",
       json::parse(R"([{"s": "ann", "c": "bergen"}])"), "literal", false},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const Case& c : cases) run_rows(c.text, c.rows, c.form, c.fast);
  }
  EXPECT_EQ(rows(kNodes), json::parse(R"([
      [["Person"], {"name": "ann"}], [["Person"], {"name": "bob"}], [["Person"], {"name": "twin"}],
      [["Person"], {"name": "twin"}], [["City"], {"name": "oslo"}], [["Capital", "City"], {"name": "rome"}],
      [["City"], {"name": "lima"}], [["City"], {"name": "lima"}],
      [["City"], {"name": "paris"}], [["City"], {"name": "berlin"}], [["Area", "Zone"], {"code": 1}],
      [["Area", "Zone"], {"code": "x"}], [["City"], {"name": "kyiv"}], [["City"], {"name": "bergen", "new": true}]
    ])"));
  EXPECT_EQ(rows(kEdges), json::parse(R"([
      ["bob", "LIVES_IN", "oslo"], ["ann", "LIVES_IN", "oslo"], ["ann", "LIVES_IN", "paris"],
      ["twin", "LIVES_IN", "paris"], ["twin", "LIVES_IN", "paris"], ["bob", "LIVES_IN", "rome"],
      ["ann", "LIVES_IN", "lima"], ["ann", "LIVES_IN", "lima"], ["twin", "VISITED", "oslo"], ["twin", "VISITED", "oslo"], ["ann", "VISITED", "berlin"],
      ["ann", "VISITED", "berlin"], [null, "HAS", "ann"], [null, "HAS", "bob"], [null, "HAS", "ann"],
      ["bob", "MOVED_TO", "rome"], ["bob", "MOVED_TO", "kyiv"], ["ann", "NEAR", "oslo"], ["ann", "NEAR", "oslo"],
      ["ann", "NEAR", "bergen"],
      ["twin", "VISITED", "oslo"], ["twin", "VISITED", "oslo"], ["ann", "VISITED", "berlin"],
      ["ann", "VISITED", "berlin"], ["bob", "MOVED_TO", "rome"], ["bob", "MOVED_TO", "kyiv"]
    ])"));
}

// The statements of one text are compiled before the first one runs: what a
// batch learns of the data (whether b's label or the relationship type has
// any entries yet) is read when it runs, so it sees the earlier statements'
// writes.
TEST_P(BulkEdgeImport, LaterStatementsOfOneTextSeeEarlierWrites) {
  ASSERT_EQ(run("CREATE (:Person {name: 'ann'})"), "");
  EXPECT_EQ(run("MATCH (a:Person {name: 'ann'}) CREATE (a)-[:LIVES_IN]->(:City {name: 'oslo'}), (:Company {cid: 1}); "
                "UNWIND [{s: 'ann', c: 'oslo'}] AS r MATCH (a:Person {name: r.s}) MERGE (b:City {name: r.c}) "
                "MERGE (a)-[:LIVES_IN]->(b); "
                "UNWIND [{p: 'ann', c: 1}] AS r MERGE (a:Person {name: r.p}) MERGE (c:Company {cid: r.c}) "
                "MERGE (a)-[:WORKS_AT]->(c) MERGE (a)-[:WORKS_AT]->(c)"),
            "");
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)"), json::parse(R"([
      [["Person"], {"name": "ann"}], [["City"], {"name": "oslo"}], [["Company"], {"cid": 1}]
    ])"));
  EXPECT_EQ(rows("MATCH (a)-[e]->(b) RETURN a.name, type(e), coalesce(b.name, b.cid) ORDER BY id(e)"),
            json::parse(R"([["ann", "LIVES_IN", "oslo"], ["ann", "WORKS_AT", 1]])"));
  expect_shape_exact("statements of one text");
  // New labels of a merged node are listed in name order, as the staged
  // pipeline gives them their ids.
  ASSERT_EQ(run("UNWIND [{k: 1}] AS r MERGE (n:Zeta:Alpha {k: r.k})"), "");
  EXPECT_EQ(rows("MATCH (n {k: 1}) RETURN labels(n)"), json::parse(R"([[["Alpha", "Zeta"]]])"));
}

// A null key in a row that reaches the MERGE fails the statement: nothing of
// it stays, not even the names it brought into the dictionaries.
// The same with the rows in a list parameter, and for the import.
TEST_P(BulkEdgeImport, FailedNodeMergePlusRelationshipChangesNothing) {
  ASSERT_EQ(run("CREATE (:Person {name: 'ann'}), (:Person {name: 'bob'})"), "");
  const std::vector<std::string> before = snapshot();
  DalqQueryParams* params = rows_param(json::parse(R"([{"s": "ann", "c": "oslo"}, {"s": "bob"}])"));
  for (const char* source : {"[{s: 'ann', c: 'oslo'}, {s: 'bob'}]", "$rows"})
    for (const char* tail : {"MATCH (a:Person {name: r.s}) MERGE (b:Town {townName: r.c}) CREATE (a)-[:FRESH_TYPE]->(b)",
                             "MERGE (a:Person {name: r.s}) MERGE (b:Town {townName: r.c}) MERGE (a)-[:FRESH_TYPE]->(b)"}) {
      const std::string text = std::string("UNWIND ") + source + " AS r " + tail;
      SCOPED_TRACE(text);
      EXPECT_EQ(message(run(text, params)), "MERGE cannot use a null value for property 'townName'");
      EXPECT_EQ(snapshot(), before);
    }
  dalq_query_params_free(params);
  EXPECT_EQ(run("CREATE (:P {v: 1})"), "");
}

// The relationship import, one scenario per row over labels and types of its
// own: its texts run twice over its setup, then its nodes and relationships
// are read back.
TEST_P(BulkEdgeImport, ImportForms) {
  struct Case {
    std::string text;
    json rows;
    std::string form;
  };
  struct Scenario {
    const char* what;
    std::string setup;
    std::vector<Case> cases;
    std::string nodes_query, edges_query;
    const char* nodes;
    const char* edges;
  };
  const std::string two_merges =
      "UNWIND ROWS AS r MERGE (a:Person {email: r.p}) MERGE (c:Company {cid: r.c}) "
      "MERGE (a)-[:WORKS_AT]->(c) MERGE (a)-[:WORKS_AT]->(c) MERGE (c)<-[:PAYS]-(a)";
  const std::string merges =
      "UNWIND ROWS AS r MERGE (d:Dev {handle: r.h}) SET d.level = r.l MERGE (t:Team {tid: r.t}) SET t.note = r.n "
      "MERGE (d)-[:IN]->(t) MERGE (t)<-[:LEADS]-(d)";
  const Scenario scenarios[] = {
      // The import's relationship MERGEs: where one side's keys differ on
      // every row no grouping of pairs is needed, otherwise pairs are
      // grouped; either way a pair that already has the relationship (from
      // an earlier statement or an earlier clause of this one) gets no
      // second one.
      {"relationship forms",
       "CREATE (:Person {email: 'p1'})-[:WORKS_AT]->(:Company {cid: 7})",
       {
           // Distinct persons, repeated companies.
           {two_merges, json::parse(R"([{"p": "p1", "c": 7}, {"p": "p2", "c": 7}, {"p": "p3", "c": 8.0}])"), "$rows"},
           // Repeated on both sides, rows from bound cells (nothing known of them).
           {two_merges,
            json::parse(R"([{"p": "p1", "c": 8}, {"p": "p4", "c": 7}, {"p": "p1", "c": 8}, {"p": "p4", "c": 9}])"),
            "BIND"},
           {two_merges, json::parse(R"([{"p": "p5", "c": 9}, {"p": "p5", "c": 9.0}, {"p": "p2", "c": 7}])"), "literal"},
       },
       "MATCH (n) WHERE n:Person OR n:Company RETURN labels(n), properties(n) ORDER BY id(n)",
       "MATCH (a:Person)-[e]->(b) RETURN a.email, type(e), b.cid ORDER BY id(e)",
       R"([
           [["Person"], {"email": "p1"}], [["Company"], {"cid": 7}], [["Person"], {"email": "p2"}],
           [["Person"], {"email": "p3"}], [["Company"], {"cid": 8.0}], [["Person"], {"email": "p4"}],
           [["Company"], {"cid": 9}], [["Person"], {"email": "p5"}]
         ])",
       R"([
           ["p1", "WORKS_AT", 7], ["p2", "WORKS_AT", 7], ["p3", "WORKS_AT", 8.0], ["p1", "PAYS", 7], ["p2", "PAYS", 7],
           ["p3", "PAYS", 8.0], ["p1", "WORKS_AT", 8.0], ["p4", "WORKS_AT", 7], ["p4", "WORKS_AT", 9],
           ["p1", "PAYS", 8.0], ["p4", "PAYS", 7], ["p4", "PAYS", 9], ["p5", "WORKS_AT", 9], ["p5", "PAYS", 9]
         ])"},
      // Node entries whose keys no node holds yet make their nodes straight
      // from the rows (one per row, or one per key when rows repeat it), a
      // SET value from the key's last row; the relationships then join those
      // nodes. Run again, the same rows find the nodes made the first time.
      {"new nodes",
       "CREATE (:Dev {handle: 'old'})",
       {
           // Distinct new handles beside a stored Dev, repeated new teams (1
           // and 1.0 are one key).
           {merges,
            json::parse(R"([{"h": "ann", "l": 1, "t": 1, "n": "a"}, {"h": "bob", "l": 2, "t": 2, "n": "b"},
                            {"h": "cy", "l": null, "t": 1.0, "n": "c"}])"),
            "$rows"},
           {merges,
            json::parse(R"([{"h": "dee", "l": 4, "t": 3, "n": "d"}, {"h": "eve", "l": 5, "t": 3, "n": null},
                            {"h": "dee", "l": 6, "t": 4, "n": "e"}])"),
            "BIND"},
           {"UNWIND ROWS AS r MERGE (d:Dev {handle: r.h}) MERGE (g:Guild {gid: r.g}) "
            "CREATE (d)-[:JOINED {on: r.on}]->(g)",
            json::parse(
                R"([{"h": "fay", "g": "x", "on": 7}, {"h": "gus", "g": "y", "on": 8}, {"h": "fay", "g": "x", "on": 9}])"),
            "literal"},
       },
       "MATCH (n) WHERE n:Dev OR n:Team OR n:Guild RETURN labels(n), properties(n) ORDER BY id(n)",
       "MATCH (a:Dev)-[e]->(b) RETURN a.handle, type(e), coalesce(b.tid, b.gid), e.on ORDER BY id(e)",
       R"([
           [["Dev"], {"handle": "old"}], [["Dev"], {"handle": "ann", "level": 1}],
           [["Dev"], {"handle": "bob", "level": 2}], [["Dev"], {"handle": "cy"}], [["Team"], {"note": "c", "tid": 1}],
           [["Team"], {"note": "b", "tid": 2}], [["Dev"], {"handle": "dee", "level": 6}],
           [["Dev"], {"handle": "eve", "level": 5}], [["Team"], {"tid": 3}], [["Team"], {"note": "e", "tid": 4}],
           [["Dev"], {"handle": "fay"}], [["Dev"], {"handle": "gus"}], [["Guild"], {"gid": "x"}],
           [["Guild"], {"gid": "y"}]
         ])",
       R"([
           ["ann", "IN", 1, null], ["bob", "IN", 2, null], ["cy", "IN", 1, null],
           ["ann", "LEADS", 1, null], ["bob", "LEADS", 2, null], ["cy", "LEADS", 1, null],
           ["dee", "IN", 3, null], ["eve", "IN", 3, null], ["dee", "IN", 4, null],
           ["dee", "LEADS", 3, null], ["eve", "LEADS", 3, null], ["dee", "LEADS", 4, null],
           ["fay", "JOINED", "x", 7], ["gus", "JOINED", "y", 8], ["fay", "JOINED", "x", 9],
           ["fay", "JOINED", "x", 7], ["gus", "JOINED", "y", 8], ["fay", "JOINED", "x", 9]
         ])"},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    ASSERT_EQ(run(sc.setup), "");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      for (const Case& c : sc.cases) run_rows(c.text, c.rows, c.form, true);
    }
    EXPECT_EQ(rows(sc.nodes_query), json::parse(sc.nodes));
    EXPECT_EQ(rows(sc.edges_query), json::parse(sc.edges));
  }
}

// MERGE and CREATE of a relationship between nodes each row names by id: a
// row whose id is a string, null or no node's creates nothing, 1.0 finds
// node 1; a MERGE creates each missing pair once.
TEST_P(BulkEdgeImport, RelationshipsBetweenIds) {
  ASSERT_EQ(run("CREATE (:P {name: 'a'}), (:P:Q {name: 'b'}), ({name: 'c'})"), "");
  const std::string a = id_of("a"), b = id_of("b"), c = id_of("c");
  const json rows_ab = json::array({{{"s", std::stoll(a)}, {"d", std::stoll(b)}},
                                    {{"s", static_cast<double>(std::stoll(a))}, {"d", std::stoll(b)}},
                                    {{"s", a}, {"d", std::stoll(c)}},
                                    {{"s", nullptr}, {"d", std::stoll(c)}},
                                    {{"s", 999999}, {"d", std::stoll(c)}},
                                    {{"s", std::stoll(c)}, {"d", std::stoll(c)}},
                                    {{"s", std::stoll(b)}, {"d", std::stoll(a)}}});
  struct Case {
    std::string text;
    std::string form;
  };
  const Case cases[] = {
      {"UNWIND ROWS AS r MATCH (x), (y) WHERE id(x) = r.s AND id(y) = r.d MERGE (x)-[:M]->(y)", "$rows"},
      {"UNWIND ROWS AS r MATCH (x) MATCH (y) WHERE id(y) = r.d AND id(x) = r.s MERGE (y)<-[:M]-(x)", "literal"},
      {"UNWIND ROWS AS r MATCH (x), (y) WHERE r.d = id(y) AND id(x) = r.s MERGE (y)-[:BACK]->(x)", "BIND"},
      {"UNWIND ROWS AS r MATCH (x), (y) WHERE id(x) = r.s AND id(y) = r.d CREATE (x)<-[:C]-(y)", "BIND"},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const Case& k : cases) run_rows(k.text, rows_ab, k.form, true);
  }
  EXPECT_EQ(rows(kEdges), json::parse(R"([
      ["a", "M", "b"], ["c", "M", "c"], ["b", "M", "a"], ["b", "BACK", "a"], ["c", "BACK", "c"], ["a", "BACK", "b"],
      ["b", "C", "a"], ["b", "C", "a"], ["c", "C", "c"], ["a", "C", "b"],
      ["b", "C", "a"], ["b", "C", "a"], ["c", "C", "c"], ["a", "C", "b"]
    ])"));
}

}  // namespace
}  // namespace capi_test
