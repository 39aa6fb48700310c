// SHOW CURRENT GRAPH SHAPE through the C interface: the default and yielded
// columns, WHERE and RETURN over the rows, its refusals, and figures that
// equal a recount of the graph after writes.
#include "capi/admin_fixture.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

// Pins the shape report in two ways. The first tests build a small graph, compare the report row
// by row with literal JSON, then narrow and aggregate the same rows, and check the exact refusal
// texts. The recount suite has no literal rows: shown() flattens the report into text lines,
// recounted() builds lines of the same layout with SQL over the stored tables, and the two sorted
// lists must match after each write. A change to the reported columns or the storage tables
// therefore has to be made in both helpers.
class GraphShape : public AdminDb {};

TEST_F(GraphShape, ColumnsYieldWhereAndReturn) {
  auto t = tables("SHOW CURRENT GRAPH SHAPE");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].columns, (std::vector<std::string>{"element_kind", "element_name", "property_name", "observed_type",
                                                    "owner_count", "present_count", "missing_count"}));
  // An empty graph still yields one table with its column headers, just no rows.
  EXPECT_EQ(t[0].rows, json::array());

  // Seven nodes: five :P, one :Q and one without a label. The age property is stored once as an
  // integer and once as a string, so that one property has two observed types.
  ASSERT_EQ(run("CREATE (:P {name: 'a', age: 3}), (:P {name: 'b'}), (:P {name: 'c', age: 'x'}), (:P), (:P), "
                "({x: [1, 2]})-[:R {w: 1.5}]->(:Q {on: true})"),
            "");
  // Each observed type of a property has its own row, but missing_count belongs to the property as
  // a whole. For age, 5 owners less 1 integer and 1 string leave 3 missing, and both rows say 3,
  // not 4. The unlabelled node is reported under a null name.
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE"), json::parse(R"([
    ["node", null, null, null, 1, null, null],
    ["node", "P", null, null, 5, null, null],
    ["node", "Q", null, null, 1, null, null],
    ["relationship", "R", null, null, 1, null, null],
    ["node_property", null, "x", "LIST<INTEGER>", 1, 1, 0],
    ["node_property", "P", "age", "INTEGER", 5, 1, 3],
    ["node_property", "P", "age", "STRING", 5, 1, 3],
    ["node_property", "P", "name", "STRING", 5, 3, 2],
    ["node_property", "Q", "on", "BOOLEAN", 1, 1, 0],
    ["relationship_property", "R", "w", "FLOAT", 1, 1, 0]])"));

  t = tables("SHOW CURRENT GRAPH SHAPE YIELD *");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].columns.size(), 18u);
  // The source label is null because the relationship starts at the unlabelled node; its
  // owner_count of 1 is the twelfth column.
  EXPECT_EQ(t[0].rows[3], json::parse(R"(["shape", "relationship", "R", null, "Q", null, null, null, null, null,
                                          null, 1, null, null, null, null, null, null])"));
  // required is true because the single owner has the property. The last two columns are the
  // storage class and, for a blob, its first byte in hex, which recounted() derives the same way.
  EXPECT_EQ(t[0].rows[4], json::parse(R"(["shape", "node_property", null, null, null, "x", null, "LIST<INTEGER>",
                                          true, null, null, 1, 1, 0, null, null, "blob", "37"])"));

  // A property on three of five nodes: not required, three present, two missing.
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE YIELD element_name AS label, property_name AS p, required, present_count, "
                 "missing_count WHERE label = 'P' AND p = 'name'"),
            json::parse(R"([["P", "name", false, 3, 2]])"));
  // 1 unlabelled + 5 :P + 1 :Q = 7. The sum equals the number of nodes here only because no node
  // has two labels.
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE YIELD element_kind AS kind, owner_count WHERE kind = 'node' "
                 "RETURN kind, sum(owner_count) AS owners"),
            json::parse(R"([["node", 7]])"));
  // Descending order puts null first. The rows hold six distinct values, so LIMIT 3 cuts off
  // INTEGER, FLOAT and BOOLEAN.
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE YIELD property_name, observed_type RETURN DISTINCT observed_type "
                 "ORDER BY observed_type DESC LIMIT 3"),
            json::parse(R"([[null], ["STRING"], ["LIST<INTEGER>"]])"));
  // 3 node, 1 relationship, 5 node property and 1 relationship property rows.
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE YIELD element_kind RETURN count(*) AS n"), json::parse("[[10]]"));
  // The materialised rows do not outlive the statement.
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM sqlite_temp_master WHERE name = '__dalq_graph_shape_rows'"), 0);

  begin();
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE YIELD element_kind AS k WHERE k = 'relationship'"),
            json::parse(R"([["relationship"]])"));
  commit();
}

TEST_F(GraphShape, Refusals) {
  EXPECT_EQ(run("SHOW CURRENT GRAPH SHAPE YIELD nope"),
            "Invalid query: unknown SHOW CURRENT GRAPH SHAPE yield column 'nope'; available columns are: surface, "
            "element_kind, element_name, source_label, target_label, property_name, declared_type, observed_type, "
            "required, unique, key, owner_count, present_count, missing_count, status, detail, storage_class, tag");
  dalq_close(db_);
  db_ = nullptr;
  ScratchPath old("shape_v4");
  // Opening the version 4 file succeeds and does not upgrade it; the refusal comes only when the
  // statement runs.
  make_versioned_file(old, 4);
  char* err = nullptr;
  ASSERT_EQ(dalq_open(old.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(run("SHOW CURRENT GRAPH SHAPE"),
            "Invalid query: SHOW CURRENT GRAPH SHAPE requires Dalq database schema version 5; current database "
            "schema version is 4. Run MIGRATE DATABASE to upgrade before introspecting graph shape.");
}

// The figures SHOW CURRENT GRAPH SHAPE reports equal a recount of the graph
// after each write, with the small-write fast path on and off.
class GraphShapeRecount : public WriteDb {
 protected:
  // "kind|name|source|target|property|storage|tag|owners|present" per row.
  std::vector<std::string> shown() {
    const json r = rows(
        "SHOW CURRENT GRAPH SHAPE YIELD element_kind, element_name, source_label, target_label, property_name, "
        "storage_class, tag, owner_count, present_count");
    std::vector<std::string> out;
    // Anything other than rows becomes a single line, so the comparison fails and prints what came
    // back.
    if (!r.is_array()) return {r.dump()};
    for (const json& row : r) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) line += '|';
        // Null turns into empty text to match the '' and COALESCE in recounted(); strings lose
        // their JSON quotes, numbers are printed as they are.
        line += row[i].is_null() ? "" : row[i].is_string() ? row[i].get<std::string>() : row[i].dump();
      }
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The same rows counted from the graph itself.
  std::vector<std::string> recounted() const {
    // Joins SQL expressions into one text column with '|' between them. In SQL, || with a NULL
    // operand gives NULL, so an expression that can be NULL must be wrapped in COALESCE or the
    // whole line is lost.
    const auto fields = [](std::initializer_list<std::string> exprs) {
      std::string out;
      for (const std::string& e : exprs) out += (out.empty() ? "" : " || '|' || ") + e;
      return out;
    };
    const std::string tag = "(CASE WHEN typeof(p.value) = 'blob' THEN hex(substr(p.value, 1, 1)) ELSE '' END)";
    // The left joins keep unlabelled nodes and give one row per label, so an (:A:B) node counts
    // under A and again under B.
    const std::string node_labels =
        " FROM node n LEFT JOIN label_group_member m ON m.group_id = n.label_group_id"
        " LEFT JOIN label_type lt ON lt.id = m.type_id";
    // Counts every node with the label, including those lacking the property, which the outer
    // query's join drops. COALESCE to 0 lets unlabelled nodes match each other, since NULL = NULL
    // is not true in SQL.
    const std::string label_owners =
        "(SELECT count(*) FROM node n2 LEFT JOIN label_group_member m2 ON m2.group_id = n2.label_group_id"
        " WHERE COALESCE(m2.type_id, 0) = COALESCE(m.type_id, 0))";
    // A relationship counts once for each pair of source and target label: one from (:A) to (:A:B)
    // appears under A to A and under A to B.
    const std::string ends =
        " FROM edge e JOIN edge_type et ON et.id = e.type_id"
        " JOIN node s ON s.id = e.from_node LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id"
        " LEFT JOIN label_type sl ON sl.id = sm.type_id"
        " JOIN node t ON t.id = e.to_node LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id"
        " LEFT JOIN label_type tl ON tl.id = tm.type_id";
    // The same idea as label_owners for relationships: all those of one type between one pair of
    // labels, with or without the property.
    const std::string scope_owners =
        "(SELECT count(*) FROM edge e2 JOIN node s2 ON s2.id = e2.from_node LEFT JOIN label_group_member sm2 ON "
        "sm2.group_id = s2.label_group_id JOIN node t2 ON t2.id = e2.to_node LEFT JOIN label_group_member tm2 ON "
        "tm2.group_id = t2.label_group_id WHERE e2.type_id = e.type_id AND COALESCE(sm2.type_id, 0) = "
        "COALESCE(sm.type_id, 0) AND COALESCE(tm2.type_id, 0) = COALESCE(tm.type_id, 0))";
    // Each query must produce the nine fields in the order shown() yields them. Element rows put
    // their count under owners and leave present empty; property rows take owners from the
    // subquery and use count(*) as present.
    const std::vector<std::string> queries = {
        "SELECT " + fields({"'node'", "COALESCE(lt.type, '')", "''", "''", "''", "''", "''", "count(*)", "''"}) +
            node_labels + " GROUP BY m.type_id",
        "SELECT " +
            fields({"'relationship'", "et.type", "COALESCE(sl.type, '')", "COALESCE(tl.type, '')", "''", "''", "''",
                    "count(*)", "''"}) +
            ends + " GROUP BY e.type_id, sm.type_id, tm.type_id",
        "SELECT " +
            fields({"'node_property'", "COALESCE(lt.type, '')", "''", "''", "k.name", "typeof(p.value)", tag,
                    label_owners, "count(*)"}) +
            node_labels + " JOIN node_property p ON p.node_id = n.id JOIN key_dict k ON k.id = p.key_id" +
            " GROUP BY m.type_id, k.id, typeof(p.value), " + tag,
        "SELECT " +
            fields({"'relationship_property'", "et.type", "COALESCE(sl.type, '')", "COALESCE(tl.type, '')", "k.name",
                    "typeof(p.value)", tag, scope_owners, "count(*)"}) +
            ends + " JOIN edge_property p ON p.edge_id = e.id JOIN key_dict k ON k.id = p.key_id" +
            " GROUP BY e.type_id, sm.type_id, tm.type_id, k.id, typeof(p.value), " + tag,
    };
    const RawDb db = raw();
    std::vector<std::string> out;
    for (const std::string& q : queries)
      for (std::string& row : db.texts(q)) out.push_back(std::move(row));
    std::sort(out.begin(), out.end());
    return out;
  }
};
DALQ_WRITE_SUITE(GraphShapeRecount);

TEST_P(GraphShapeRecount, FiguresEqualARecountAfterWrites) {
  // The writes build on one another, so their order matters. Once everything is deleted the
  // recount is empty, so the report may not keep rows whose count has fallen to zero.
  const std::vector<std::string> writes = {
      "CREATE (:A {k: 1, s: 'x'}), (:A:B {k: 2.5}), (:B {flag: false, d: date('2020-01-01')}), ({n: [1, 2]})",
      "MATCH (a:A), (b:B) WHERE a.k = 1 CREATE (a)-[:R {w: 1}]->(b)",
      "UNWIND range(1, 5) AS i CREATE (:C {i: i})-[:S {name: 'x', n: i * 2}]->(:A)",
      "MATCH (c:C) WHERE c.i > 3 CREATE (c)-[:R]->(:D {list: ['a', 'b']})",
      "CREATE ()-[:T {v: null}]->()",
      "MATCH (n) DETACH DELETE n",
      "CREATE (:A {k: 3})-[:R {w: 'heavy'}]->(:A)",
  };
  for (const std::string& w : writes) {
    ASSERT_EQ(run(w), "") << w;
    EXPECT_EQ(shown(), recounted()) << "after " << w;
  }
  // Scopes of both kinds and properties of both kinds were compared.
  EXPECT_EQ(shown().size(), 4u);
}

}  // namespace
}  // namespace capi_test
