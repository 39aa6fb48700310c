// Relationship MERGE ... SET from rows, run on two stores side by side (the
// staged pipeline and the fast path, bulk_fixture.h): after every statement
// both hold the same graph and statistics; a failing statement fails alike
// on both and leaves both unchanged. The statements are chosen so that each
// batch the fast path picks from the data when it runs is met: no relationship of the type yet or some, merge properties or
// none, SET keys distinct or repeated, endpoints by id, repeated pairs and
// values, null endpoints and merge values, a text index on the merge key.
#include <string>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class EdgeMergeSetRoads : public BothRoads {
 protected:
  // :P nodes k 1..3 (3 also :Q), two :P nodes sharing k 4, a :C with k 'x'.
  void seed() {
    setup("CREATE (:P {k: 1}), (:P {k: 2}), (:P:Q {k: 3}), (:P {k: 4}), (:P {k: 4}), (:C {k: 'x'})");
  }
};

// The UNWIND and endpoint MATCHes the statements share: a and b by key.
const std::string kByKey = " AS r MATCH (a:P {k: r.s}), (b {k: r.d}) ";

TEST_F(EdgeMergeSetRoads, PairsWithoutMergeProperties) {
  seed();
  // Repeated pairs, a row whose source matches two nodes, a row whose
  // endpoints find nothing or are null, the MERGE written leftwards.
  const std::string rows =
      "UNWIND [{s: 1, d: 2, w: 5}, {s: 2, d: 3, w: 6}, {s: 1, d: 2, w: 7}, {s: 4, d: 1, w: 1}, {s: 9, d: 1, w: 2}, "
      "{s: null, d: 1, w: 3}, {s: 3, d: 'x', w: null}]";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"SET keys distinct", rows + kByKey + "MERGE (b)<-[e:R1]-(a) SET e.w = r.w, e.c = 'x'"},
      {"a SET key repeated", rows + kByKey + "MERGE (a)-[e:R2]->(b) SET e.w = r.w, e.c = true, e.w = r.s"},
      {"keep-existing", rows + kByKey + "MERGE (a)-[e:R3]->(b) SET e.w = coalesce(e.w, r.w)"},
      {"no SET", rows + kByKey + "MERGE (a)-[:R4]->(b)"},
      {"constants of every class", rows + kByKey + "MERGE (a)-[e:R5]->(b) SET e.n = null, e.l = [1, 'a'], e.f = 1.5, "
                                                   "e.b = false, e.w = r.w"},
  };
  // First with no relationship of the type stored, then again over what the
  // first run made, then once more after new rows.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      both(c.text);
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    text.replace(text.find("{s: 1, d: 2, w: 5}"), 18, "{s: 3, d: 1, w: null}, {s: 2, d: 1, w: 8}");
    both(text);
  }
}

TEST_F(EdgeMergeSetRoads, EndpointsById) {
  seed();
  // Node ids are the same in both stores: 1..6 in creation order.
  const std::string rows =
      "UNWIND [{s: 1, d: 2, w: 1}, {s: 1, d: 2, w: 2}, {s: 2.0, d: 3, w: 3}, {s: '1', d: 2, w: 4}, "
      "{s: null, d: 2, w: 5}, {s: 99, d: 1, w: 6}, {s: 3, d: 3, w: 7}]";
  for (const char* type : {"I1", "I1", "I2"}) {
    both(rows + " AS r MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.d MERGE (a)-[e:" + type +
         "]->(b) SET e.w = r.w");
  }
  both(rows + " AS r MATCH (a) MATCH (b) WHERE id(b) = r.d AND id(a) = r.s MERGE (b)<-[e:I2]-(a) SET e.w = r.w, "
              "e.w = 0");
}

TEST_F(EdgeMergeSetRoads, MergePropertiesOnNewAndStoredRelationships) {
  seed();
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      // Values distinct and never null: one relationship per row and pair.
      {"distinct, non-null",
       "UNWIND [{s: 1, d: 2, y: 'a', w: 1}, {s: 1, d: 2, y: 'b', w: 2}, {s: 4, d: 1, y: 'c', w: 3}]" + kByKey +
           "MERGE (a)-[e:M1 {y: r.y}]->(b) SET e.w = r.w"},
      // Distinct, but a row without a value (its endpoints find nothing).
      {"distinct, one null",
       "UNWIND [{s: 1, d: 2, y: 1, w: 1}, {s: 2, d: 1, y: 2.5}, {s: 9, d: 1, w: 3}]" + kByKey +
           "MERGE (b)<-[e:M2 {y: r.y}]-(a) SET e.w = r.w, e.z = 'z'"},
      // Repeated values, 1 and 1.0 one value: the first row's is stored, the
      // last row's SET value wins.
      {"repeated values",
       "UNWIND [{s: 1, d: 2, y: 1, w: 1}, {s: 1, d: 2, y: 1.0, w: 2}, {s: 1, d: 2, y: 2, w: 3}, "
       "{s: 1, d: 2, y: 1, w: null}, {s: 4, d: 1, y: 1, w: 5}]" +
           kByKey + "MERGE (a)-[e:M3 {y: r.y}]->(b) SET e.w = r.w"},
      // Repeated values with keep-existing: the first row with a value fills
      // the gap.
      {"repeated values, keep-existing",
       "UNWIND [{s: 1, d: 2, y: 'q', w: null}, {s: 1, d: 2, y: 'q', w: 2}, {s: 1, d: 2, y: 'q', w: 3}]" + kByKey +
           "MERGE (a)-[e:M4 {y: r.y}]->(b) SET e.w = coalesce(e.w, r.w)"},
      {"distinct, keep-existing",
       "UNWIND [{s: 1, d: 2, y: 'q', w: 1}, {s: 1, d: 2, y: 'r', w: 2}]" + kByKey +
           "MERGE (a)-[e:M5 {y: r.y}]->(b) SET e.w = coalesce(e.w, r.w)"},
      // A constant merge value, two merge properties, a SET of a merge key
      // and a repeated SET key.
      {"constant", "UNWIND [{s: 1, d: 2}, {s: 1, d: 2}, {s: 2, d: 3}]" + kByKey +
                       "MERGE (a)-[e:M6 {tag: 'k'}]->(b) SET e.n = r.s"},
      {"two merge properties",
       "UNWIND [{s: 1, d: 2, y: 1, z: 'a'}, {s: 1, d: 2, y: 1, z: 'b'}, {s: 1, d: 2, y: 1.0, z: 'a', w: 4}]" +
           kByKey + "MERGE (a)-[e:M7 {y: r.y, z: r.z}]->(b) SET e.w = r.w"},
      {"SET of the merge key",
       "UNWIND [{s: 1, d: 2, y: 1, v: 5}, {s: 2, d: 3, y: 2, v: 6}]" + kByKey +
           "MERGE (a)-[e:M8 {y: r.y}]->(b) SET e.y = r.v"},
      {"repeated SET key", "UNWIND [{s: 1, d: 2, y: 1, v: 5}, {s: 1, d: 2, y: 1, v: 6}]" + kByKey +
                               "MERGE (a)-[e:M9 {y: r.y}]->(b) SET e.w = r.v, e.w = r.y"},
  };
  // First with no relationship of the type stored, then over them.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      both(c.text);
    }
  // New values beside stored ones.
  both("UNWIND [{s: 1, d: 2, y: 'b', w: 9}, {s: 1, d: 2, y: 'n', w: 10}, {s: 1, d: 2, y: 'n', w: 11}]" + kByKey +
       "MERGE (a)-[e:M1 {y: r.y}]->(b) SET e.w = r.w");
}

// A full-equality text index on the merge key lets the fast path see that
// no row's value is stored yet; the graph must come out as without it.
TEST_F(EdgeMergeSetRoads, TextIndexOnTheMergeKey) {
  seed();
  setup("CREATE INDEX by_y FOR ()-[r:T]-() ON (r.y)");
  const std::string merge = kByKey + "MERGE (a)-[e:T {y: r.y}]->(b) SET e.w = r.w";
  both("UNWIND [{s: 1, d: 2, y: 'a', w: 1}, {s: 1, d: 2, y: 'a', w: 2}]" + merge);
  // Only new texts; then a stored text among them; then a number, which the
  // text index does not hold.
  both("UNWIND [{s: 1, d: 2, y: 'b', w: 3}, {s: 2, d: 1, y: 'c', w: 4}, {s: 2, d: 1, y: 'c', w: 5}]" + merge);
  both("UNWIND [{s: 1, d: 2, y: 'd', w: 6}, {s: 1, d: 2, y: 'a', w: 7}]" + merge);
  both("UNWIND [{s: 1, d: 2, y: 'e', w: 8}, {s: 1, d: 2, y: 1, w: 9}, {s: 1, d: 2, y: 1.0, w: 10}]" + merge);
  both("UNWIND [{s: 1, d: 2, y: 'a', w: 11}, {s: 9, d: 2, y: 'f', w: 12}]" + merge);
}

// Rows bound as cells: nothing about their values is known in advance.
TEST_F(EdgeMergeSetRoads, BoundRows) {
  seed();
  // (s, d, y): a pair named twice with one value, a second value for it,
  // another pair.
  bind_both("rows", json::parse(R"([{"s": 1, "d": 2, "y": "1"}, {"s": 1, "d": 2, "y": "1"},
                                    {"s": 2, "d": 3, "y": "1"}, {"s": 1, "d": 2, "y": "2"}])"));
  for (int round = 0; round < 2; ++round) {
    both("UNWIND BIND('rows') AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:B1 {y: r.y}]->(b) "
         "SET e.s = r.s");
    both("UNWIND BIND('rows') AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:B2]->(b) SET e.y = r.y");
  }
}

// The rows in a list parameter: the facts the fast road reads from them
// (values all non-null, all distinct, all texts) decide its batch as they do
// for a literal list, and the graph comes out as on the staged road.
TEST_F(EdgeMergeSetRoads, RowsFromAListParameter) {
  seed();
  const std::string merge = "UNWIND $rows AS r MATCH (a:P {k: r.s}), (b {k: r.d}) MERGE (a)-[e:J {y: r.y}]->(b) "
                            "SET e.w = r.w";
  const json cases[] = {
      json::parse(R"([{"s": 1, "d": 2, "y": "a", "w": 1}, {"s": 2, "d": 1, "y": "b", "w": 2}])"),
      json::parse(R"([{"s": 1, "d": 2, "y": 1, "w": 3}, {"s": 1, "d": 2, "y": 1.0, "w": 4}, {"s": 1, "d": 2, "y": true}])"),
      json::parse(R"([{"s": 1, "d": 2, "y": false, "w": 5}, {"s": 1, "d": 2, "y": true, "w": 6},
                      {"s": 4, "d": 1, "y": [1, "a"]}])"),
      json::parse(R"([{"s": 2, "d": 3, "y": "c", "w": 7}, {"s": 2, "d": 3, "y": "c", "w": 8}, {"s": 9, "d": 3, "w": 9}])"),
  };
  for (int round = 0; round < 2; ++round)
    for (const json& rows : cases) {
      SCOPED_TRACE(rows.dump());
      both(merge, "", &rows);
    }
  // A null merge value where the endpoints match fails alike, changing nothing.
  const json fails = json::parse(R"([{"s": 1, "d": 2, "y": "z", "w": 1}, {"s": 2, "d": 1, "w": 2}])");
  const auto before = fast_.dump();
  both(merge, "MERGE cannot use a null value for property 'y'", &fails);
  EXPECT_EQ(fast_.dump(), before);
}

// A null merge value on a row whose endpoints match fails the statement on
// either road, before anything of it is written, with or without stored
// relationships of the type.
TEST_F(EdgeMergeSetRoads, NullMergeValueChangesNothing) {
  seed();
  const std::string merge = kByKey + "MERGE (a)-[e:N {y: r.y}]->(b) SET e.w = r.w";
  const std::string fails = "UNWIND [{s: 1, d: 2, y: 'a', w: 1}, {s: 2, d: 1, w: 2}]" + merge;
  const std::string error = "MERGE cannot use a null value for property 'y'";
  both(fails, error);
  both("UNWIND [{s: 1, d: 2, y: 'a', w: 1}]" + merge);
  both(fails, error);
  both("UNWIND [{s: 1, d: 2, y: 'b', w: 1}, {s: 2, d: 1, y: null, w: 2}]" + merge, error);
}

// Many rows whose far ends are keyed by texts alone or by numbers alone, in
// a graph whose node ids run high (the batches then look the far ends up in
// the order of their key): repeated pairs named out of key order, a key two
// nodes share, a null and a key no node has. The relationships still come in
// the order of the first row naming them, each with its last row's value,
// new or stored, with merge properties or without; a CREATE makes one per row
// in row order.
TEST_F(EdgeMergeSetRoads, ManyRowsWithFarEndsOfOneKindOfKey) {
  for (const Store* s : {&staged_, &fast_})
    ASSERT_EQ(s->raw_exec("INSERT INTO sqlite_sequence(name, seq) VALUES ('node', 60000)"), "");
  setup("CREATE (:P {k: 'c'}), (:P {k: 'a'}), (:P {k: 'b'}), (:P {k: 'a'}), (:P {k: 3}), (:P {k: 1}), (:P {k: 2})");
  const json text_keys = json::array({"c", "a", "b", nullptr, "zz", "b", "a"});
  const json number_keys = json::array({3, 1.0, 2, nullptr, 9, 2, 1});
  const std::string match = " AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) ";
  const std::string tails[] = {
      "MERGE (a)-[e:F1]->(b) SET e.w = r.w",
      "MERGE (b)<-[e:F2]-(a) SET e.w = r.w, e.c = 'c'",
      "MERGE (a)-[e:F3 {y: r.y}]->(b) SET e.w = r.w",
      "MERGE (a)-[e:F4 {y: 'k'}]->(b) SET e.w = r.w",
  };
  for (const json* keys : {&text_keys, &number_keys}) {
    const json& other = keys == &text_keys ? number_keys : text_keys;
    json rows = json::array();
    for (int i = 0; i < 5000; ++i)
      rows.push_back({{"s", other[(i * 5) % 7].is_null() ? other[0] : other[(i * 5) % 7]},
                      {"d", (*keys)[(i * 3) % 7]},
                      {"w", i},
                      {"y", i % 3}});
    for (int round = 0; round < 2; ++round)
      for (const std::string& tail : tails) both("UNWIND $rows" + match + tail, "", &rows);
    both("UNWIND $rows" + match + "CREATE (a)-[:F6 {w: r.w}]->(b)", "", &rows);
    // The relationship import merges the far ends the same way (a null key
    // fails it: those rows are left out).
    json keyed = json::array();
    for (const json& row : rows)
      if (!row["s"].is_null() && !row["d"].is_null()) keyed.push_back(row);
    for (int round = 0; round < 2; ++round)
      both("UNWIND $rows AS r MERGE (a:P {k: r.s}) MERGE (b:P {k: r.d}) MERGE (a)-[:F5]->(b)", "", &keyed);
  }
}

// Many rows, from a list parameter and from bound cells, whose far ends are
// keyed by values of every kind (texts, 1 and 1.0, a list, a key two nodes
// share, a null, a key no node has) in a graph whose node ids run high:
// the far ends are looked up with the rows sorted by their key, and the
// relationships still come in the order of the first row naming them, each
// with its last row's value, merged anew or met again; a CREATE makes one per
// row in row order, and the relationship import merges the far ends alike.
TEST_F(EdgeMergeSetRoads, ManyRowsWithFarEndsOfMixedKinds) {
  for (const Store* s : {&staged_, &fast_})
    ASSERT_EQ(s->raw_exec("INSERT INTO sqlite_sequence(name, seq) VALUES ('node', 60000)"), "");
  setup("CREATE (:P {k: 'c'}), (:P {k: 'a'}), (:P {k: 1}), (:P {k: 'a'}), (:P {k: [1, 2]}), (:P {k: 2.0}), "
        "(:P {k: 'b'})");
  const json keys = json::parse(R"(["c", 1.0, "a", null, [1, 2], "zz", 2, "b", 1, "a"])");
  json rows = json::array();
  for (int i = 0; i < 5000; ++i)
    rows.push_back({{"s", keys[(i * 3) % 10].is_null() ? keys[0] : keys[(i * 3) % 10]},
                    {"d", keys[(i * 7) % 10]},
                    {"w", i},
                    {"y", i % 3}});
  bind_both("rows", rows);
  const std::string match = " AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) ";
  const std::string tails[] = {
      "MERGE (a)-[e:G1]->(b) SET e.w = r.w",
      "MERGE (b)<-[e:G2]-(a) SET e.w = r.w, e.c = 'c'",
      "MERGE (a)-[e:G3 {y: r.y}]->(b) SET e.w = r.w",
  };
  for (int round = 0; round < 2; ++round)
    for (const std::string& tail : tails) {
      both("UNWIND $rows" + match + tail, "", &rows);
      both("UNWIND BIND('rows')" + match + tail);
    }
  both("UNWIND $rows" + match + "CREATE (a)-[:G4 {w: r.w}]->(b)", "", &rows);
  both("UNWIND BIND('rows')" + match + "CREATE (b)<-[:G5]-(a)");
  json keyed = json::array();
  for (const json& row : rows)
    if (!row["s"].is_null() && !row["d"].is_null()) keyed.push_back(row);
  bind_both("keyed", keyed);
  const std::string import = " AS r MERGE (a:P {k: r.s}) MERGE (b:P {k: r.d}) MERGE (a)-[:G6]->(b)";
  for (int round = 0; round < 2; ++round) {
    both("UNWIND $rows" + import, "", &keyed);
    both("UNWIND BIND('keyed')" + import);
  }
}

}  // namespace
}  // namespace capi_test
