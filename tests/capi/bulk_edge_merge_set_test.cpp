// Relationship MERGE ... SET from rows, run on two stores side by side: one
// with the small-write fast path switched off (the staged pipeline) and one
// with the switch unset. After every statement both stores must hold the same
// graph (ids, endpoints, types, properties with their storage classes) and the
// same graph-shape statistics, each equal to its recount; a failing
// statement must fail alike on both and leave both unchanged. The statements
// are chosen so that each batch the fast path picks from the data when it
// runs is met: no relationship of the type yet or some, merge properties or
// none, SET keys distinct or repeated, endpoints by id, repeated pairs and
// values, null endpoints and merge values, a text index on the merge key.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class Store {
 public:
  explicit Store(const char* stem) : path_(stem) {
    char* err = nullptr;
    if (dalq_open(path_.c_str(), &db_, &err) != DALQ_OK) ADD_FAILURE() << take_err(err);
  }
  ~Store() {
    if (db_) dalq_close(db_);
  }
  DalqDatabase* db() const { return db_; }

  // "" on success, else the failure's first line without the batch frame.
  std::string run(const std::string& text) const {
    char* err = nullptr;
    if (dalq_run(db_, text.c_str(), &err) == DALQ_OK) return {};
    std::string e = take_err(err);
    static const std::string kBatch = "SQLite execute_batch failed: ";
    if (e.rfind(kBatch, 0) == 0) e = e.substr(kBatch.size());
    e = e.substr(0, e.find('\n'));
    return e.empty() ? "failed without a message" : e;
  }

  // Everything a statement may change, by name rather than dictionary id.
  std::vector<std::string> dump() const {
    RawDb raw(path_.str());
    std::vector<std::string> out;
    const char* queries[] = {
        "SELECT 'node|' || n.id || '|' || COALESCE((SELECT group_concat(t.type, ':') FROM label_group_member m "
        "JOIN label_type t ON t.id = m.type_id WHERE m.group_id = n.label_group_id), '') FROM node n ORDER BY n.id",
        "SELECT 'edge|' || e.id || '|' || e.from_node || '|' || e.to_node || '|' || t.type FROM edge e "
        "JOIN edge_type t ON t.id = e.type_id ORDER BY e.id",
        "SELECT 'np|' || p.node_id || '|' || k.name || '|' || typeof(p.value) || '|' || quote(p.value) "
        "FROM node_property p JOIN key_dict k ON k.id = p.key_id ORDER BY p.node_id, k.name",
        "SELECT 'ep|' || p.edge_id || '|' || k.name || '|' || typeof(p.value) || '|' || quote(p.value) "
        "FROM edge_property p JOIN key_dict k ON k.id = p.key_id ORDER BY p.edge_id, k.name",
        "SELECT 'scope|' || t.type || '|' || COALESCE(sl.type, '') || '|' || COALESCE(tl.type, '') || '|' || "
        "s.owner_count FROM graph_shape_edge_scope s JOIN edge_type t ON t.id = s.type_id "
        "LEFT JOIN label_type sl ON sl.id = s.source_label_id LEFT JOIN label_type tl ON tl.id = s.target_label_id "
        "ORDER BY 1",
        "SELECT 'eprop|' || t.type || '|' || COALESCE(sl.type, '') || '|' || COALESCE(tl.type, '') || '|' || k.name "
        "|| '|' || s.storage_class || '|' || s.tag || '|' || s.present_count FROM graph_shape_edge_property s "
        "JOIN edge_type t ON t.id = s.type_id JOIN key_dict k ON k.id = s.key_id "
        "LEFT JOIN label_type sl ON sl.id = s.source_label_id LEFT JOIN label_type tl ON tl.id = s.target_label_id "
        "ORDER BY 1",
    };
    for (const char* q : queries)
      for (std::string& row : raw.texts(q)) out.push_back(std::move(row));
    return out;
  }

  // The edge statistics as stored and as recounted from the graph.
  std::pair<std::vector<std::string>, std::vector<std::string>> edge_shape() const {
    RawDb raw(path_.str());
    const char* kEnds =
        " JOIN node s ON s.id = e.from_node JOIN node t ON t.id = e.to_node "
        "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "
        "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id";
    const char* kTag = "(CASE WHEN typeof(p.value) = 'blob' THEN hex(substr(p.value, 1, 1)) ELSE '' END)";
    auto stored = raw.texts(
        "SELECT type_id || '|' || source_label_id || '|' || target_label_id || '|' || owner_count "
        "FROM graph_shape_edge_scope UNION ALL "
        "SELECT type_id || '|' || source_label_id || '|' || target_label_id || '|' || key_id || '|' || storage_class "
        "|| '|' || tag || '|' || present_count FROM graph_shape_edge_property");
    auto recount = raw.texts(
        std::string("SELECT e.type_id || '|' || COALESCE(sm.type_id, 0) || '|' || COALESCE(tm.type_id, 0) || '|' || "
                    "count(*) FROM edge e") +
        kEnds + " GROUP BY e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0) UNION ALL " +
        "SELECT e.type_id || '|' || COALESCE(sm.type_id, 0) || '|' || COALESCE(tm.type_id, 0) || '|' || p.key_id || "
        "'|' || typeof(p.value) || '|' || " + kTag + " || '|' || count(*) FROM edge_property p JOIN edge e ON e.id = "
        "p.edge_id" + kEnds + " GROUP BY e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0), p.key_id, "
        "typeof(p.value), " + kTag);
    std::sort(stored.begin(), stored.end());
    std::sort(recount.begin(), recount.end());
    return {stored, recount};
  }

 private:
  ScratchPath path_;
  DalqDatabase* db_ = nullptr;
};

class EdgeMergeSetRoads : public ::testing::Test {
 protected:
  // Runs a statement on both stores, each on its road, and compares.
  void both(const std::string& text, const std::string& want_error = "") {
    SCOPED_TRACE(text);
    std::string staged_out, fast_out;
    {
      ScopedEnv off("DALQ_SMALL_WRITE_FAST_PATH", "0");
      staged_out = staged_.run(text);
    }
    {
      ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
      fast_out = fast_.run(text);
    }
    EXPECT_EQ(staged_out, want_error);
    EXPECT_EQ(fast_out, want_error);
    const auto staged_dump = staged_.dump(), fast_dump = fast_.dump();
    EXPECT_EQ(fast_dump, staged_dump);
    for (const Store* s : {&staged_, &fast_}) {
      const auto [stored, recount] = s->edge_shape();
      EXPECT_EQ(stored, recount) << (s == &fast_ ? "fast" : "staged") << " statistics";
    }
  }

  // Setup that both stores run the same way.
  void setup(const std::string& text) {
    ScopedEnv off("DALQ_SMALL_WRITE_FAST_PATH", "0");
    ASSERT_EQ(staged_.run(text), "");
    ASSERT_EQ(fast_.run(text), "");
  }

  // :P nodes k 1..3 (3 also :Q), two :P nodes sharing k 4, a :C with k 'x'.
  void seed() {
    setup("CREATE (:P {k: 1}), (:P {k: 2}), (:P:Q {k: 3}), (:P {k: 4}), (:P {k: 4}), (:C {k: 'x'})");
  }

  Store staged_{"emset_staged"}, fast_{"emset_fast"};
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
  const auto bind = [](Store& s) {
    // (s, d, y): a pair named twice with one value, a second value for it,
    // another pair.
    const std::vector<std::string> text = {"1", "1", "1", "2"};
    const int64_t keys[][2] = {{1, 2}, {1, 2}, {2, 3}, {1, 2}};
    std::vector<DalqCell> cells;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 2; ++c) {
        DalqCell cell{};
        cell.type = DALQ_CELL_INT;
        cell.int_value = keys[r][c];
        cells.push_back(cell);
      }
      DalqCell y{};
      y.type = DALQ_CELL_TEXT;
      y.data = reinterpret_cast<const uint8_t*>(text[static_cast<size_t>(r)].data());
      y.len = 1;
      cells.push_back(y);
    }
    const DalqStrView cols[3] = {{reinterpret_cast<const uint8_t*>("s"), 1},
                                 {reinterpret_cast<const uint8_t*>("d"), 1},
                                 {reinterpret_cast<const uint8_t*>("y"), 1}};
    char* err = nullptr;
    ASSERT_EQ(dalq_bind_cells(s.db(), "rows", cols, 3, cells.data(), 4, &err), DALQ_OK) << take_err(err);
  };
  bind(staged_);
  bind(fast_);
  for (int round = 0; round < 2; ++round) {
    both("UNWIND BIND('rows') AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:B1 {y: r.y}]->(b) "
         "SET e.s = r.s");
    both("UNWIND BIND('rows') AS r MATCH (a:P {k: r.s}), (b:P {k: r.d}) MERGE (a)-[e:B2]->(b) SET e.y = r.y");
  }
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

}  // namespace
}  // namespace capi_test
