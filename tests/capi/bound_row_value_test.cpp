// A bound input row read whole (RETURN row, collect(row), row inside a list
// or map, carried by WITH) is the map of its columns, the same value that
// UNWIND $rows gives for the same rows passed as a parameter.
#include "capi/arrow_host.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;
using std::nullopt;

DalqCell text_cell(const char* s) {
  DalqCell c{};
  c.type = DALQ_CELL_TEXT;
  c.data = u8(s);
  c.len = std::strlen(s);
  return c;
}
DalqCell int_cell(int64_t v) {
  DalqCell c{};
  c.type = DALQ_CELL_INT;
  c.int_value = v;
  return c;
}
DalqCell null_cell() {
  DalqCell c{};
  c.type = DALQ_CELL_NULL;
  return c;
}

// Two columns, two rows; the second row has a null cell.
const DalqStrView kCols[] = {sv("name"), sv("age")};
const DalqCell kCells[] = {text_cell("Ann"), int_cell(31), text_cell("Bob"), null_cell()};
// Other columns, bound under the same name later.
const DalqStrView kOtherCols[] = {sv("k"), sv("flag"), sv("n")};
const DalqCell kOtherCells[] = {text_cell("x"), int_cell(1), int_cell(7)};

class BoundRowValue : public WriteDb {
 protected:
  void bind(const DalqStrView* cols, size_t ncols, const DalqCell* cells, size_t nrows) {
    char* err = nullptr;
    ASSERT_EQ(dalq_bind_cells(db_, "t", cols, ncols, cells, nrows, &err), DALQ_OK) << take_err(err);
  }

  // kCells' rows bound under "t" from Arrow arrays instead of cells.
  void bind_arrow_rows() {
    std::vector<std::unique_ptr<Exported>> exported;
    exported.push_back(std::make_unique<Exported>(strs("u", {"Ann", "Bob"})));
    exported.push_back(std::make_unique<Exported>(prim<int64_t>("l", {31, nullopt})));
    ArrowSchema* schemas[] = {&exported[0]->schema, &exported[1]->schema};
    ArrowArray* arrays[] = {&exported[0]->array, &exported[1]->array};
    char* err = nullptr;
    ASSERT_EQ(dalq_bind_arrow(db_, "t", schemas, arrays, kCols, 2, &err), DALQ_OK) << take_err(err);
  }

  // The same text over the rows as a parameter: BIND('t') becomes $rows.
  json as_param(std::string cypher, const DalqStrView* cols, size_t ncols, const DalqCell* cells, size_t nrows) {
    cypher.replace(cypher.find("BIND('t')"), 9, "$rows");
    DalqQueryParams* params = dalq_query_params_new();
    char* err = nullptr;
    EXPECT_EQ(dalq_query_params_set_row_map_columns(params, u8("rows"), 4, nrows, cols, ncols, cells, nullptr, &err),
              DALQ_OK)
        << take_err(err);
    json r = rows(cypher, params);
    dalq_query_params_free(params);
    return r;
  }
};
DALQ_WRITE_SUITE(BoundRowValue);

const char* const kStatements[] = {
    "UNWIND BIND('t') AS row RETURN row",
    "UNWIND BIND('t') AS row RETURN row, row.name AS name",
    "UNWIND BIND('t') AS row WITH row RETURN row",
    "UNWIND BIND('t') AS row WITH row WHERE row.age > 30 RETURN row",
    "UNWIND BIND('t') AS row RETURN collect(row) AS rs",
    "UNWIND BIND('t') AS row RETURN [row] AS l, {r: row} AS m",
    "UNWIND BIND('t') AS row MATCH (p:P {name: row.name}) RETURN p.name AS p, row",
    "UNWIND BIND('t') AS row WITH row MATCH (p:P {name: row.name}) RETURN row",
};

TEST_P(BoundRowValue, WholeRowEqualsTheParameterRow) {
  ASSERT_EQ(run("CREATE (:P {name: 'Ann'}), (:P {name: 'Bob'})"), "");
  bind(kCols, 2, kCells, 2);
  for (const char* fast : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    for (const char* s : kStatements) {
      const json want = as_param(s, kCols, 2, kCells, 2);
      ASSERT_FALSE(want.is_string()) << s << ": " << want;
      EXPECT_EQ(rows(s), want) << s << " (read fast path " << (fast ? fast : "on") << ")";
    }
  }
  // The rows as maps: the null cell is a null member.
  EXPECT_EQ(rows(kStatements[0]), json::parse(R"([[{"age":31,"name":"Ann"}],[{"age":null,"name":"Bob"}]])"));
}

// The same text run again after the name is bound with other columns reads
// the new columns.
TEST_P(BoundRowValue, RebindingWithOtherColumns) {
  const char* s = "UNWIND BIND('t') AS row RETURN row";
  bind(kCols, 2, kCells, 2);
  EXPECT_EQ(rows(s), as_param(s, kCols, 2, kCells, 2));
  bind(kOtherCols, 3, kOtherCells, 1);
  EXPECT_EQ(rows(s), as_param(s, kOtherCols, 3, kOtherCells, 1));
  EXPECT_EQ(rows(s), json::parse(R"([[{"flag":1,"k":"x","n":7}]])"));
}

// A whole row is a map: storing it as a property is refused as for the
// parameter row, and nothing is written (it once stored the row number).
TEST_P(BoundRowValue, StoringTheWholeRowIsRefused) {
  bind(kCols, 2, kCells, 2);
  for (const char* s : {"UNWIND BIND('t') AS row CREATE (n:X {m: row})",
                        "UNWIND BIND('t') AS row CREATE (n:X) SET n.m = row",
                        "UNWIND BIND('t') AS row MERGE (n:X {m: row})"}) {
    const json want = as_param(s, kCols, 2, kCells, 2);
    ASSERT_TRUE(want.is_string()) << s << ": " << want;
    EXPECT_EQ(message(rows(s)), message(want)) << s;
  }
  EXPECT_EQ(rows("MATCH (n:X) RETURN count(n)"), json::parse("[[0]]"));
}

// SET v += row and SET v = row with a bound row: the row is the map of its
// columns, as the same rows given as $rows; a null cell removes the property
// under += as a null map member does.
TEST_P(BoundRowValue, SetFromTheWholeRow) {
  const char* const statements[] = {
      "UNWIND BIND('t') AS row MATCH (p:P {name: row.name}) SET p += row",
      "UNWIND BIND('t') AS row MATCH (p:P {name: row.name}) SET p = row",
      "UNWIND BIND('t') AS row MATCH (p:P) WHERE p.name = row.name SET p += row, p.seen = true",
      "UNWIND BIND('t') AS row WITH row MATCH (p:P {name: row.name}) SET p += row",
      "UNWIND BIND('t') AS row MATCH (p:P {name: row.name})-[e:E]->() SET e += row",
      "UNWIND BIND('t') AS row MATCH (p:P {name: row.name})-[e:E]->() SET e = row",
      "UNWIND BIND('t') AS row CREATE (x:X) SET x += row",
      "UNWIND BIND('t') AS row MERGE (p:P {name: row.name}) SET p += row",
  };
  const char* graph = "MATCH (n) DETACH DELETE n; CREATE (:P {name: 'Ann', age: 1, tag: 'a'})-[:E {w: 5}]->"
                      "(:P {name: 'Bob', age: 2, tag: 'b'})";
  const char* nodes = "MATCH (n) RETURN labels(n), properties(n) ORDER BY n.name, n.age";
  const char* rels = "MATCH ()-[e]->() RETURN properties(e)";
  bind(kCols, 2, kCells, 2);
  for (const char* s : statements) {
    SCOPED_TRACE(s);
    ASSERT_EQ(run(graph), "");
    ASSERT_EQ(run(s), "");
    const json got_nodes = rows(nodes), got_rels = rows(rels);
    expect_shape_exact(s);
    ASSERT_EQ(run(graph), "");
    const json ran = as_param(std::string(s) + " RETURN 1", kCols, 2, kCells, 2);
    ASSERT_FALSE(ran.is_string()) << ran;
    EXPECT_EQ(got_nodes, rows(nodes));
    EXPECT_EQ(got_rels, rows(rels));
  }
  // The merge keeps what the row does not name and drops what it names null.
  ASSERT_EQ(run(graph), "");
  ASSERT_EQ(run(statements[0]), "");
  EXPECT_EQ(rows(nodes), json::parse(R"([[["P"],{"age":31,"name":"Ann","tag":"a"}],[["P"],{"name":"Bob","tag":"b"}]])"));
  ASSERT_EQ(run(statements[1]), "");
  EXPECT_EQ(rows(nodes), json::parse(R"([[["P"],{"age":31,"name":"Ann"}],[["P"],{"name":"Bob"}]])"));
  expect_shape_exact("SET from bound rows");

  // Rows bound from Arrow arrays write the same.
  ASSERT_NO_FATAL_FAILURE(bind_arrow_rows());
  ASSERT_EQ(run(graph), "");
  ASSERT_EQ(run(statements[0]), "");
  EXPECT_EQ(rows(nodes), json::parse(R"([[["P"],{"age":31,"name":"Ann","tag":"a"}],[["P"],{"name":"Bob","tag":"b"}]])"));
  expect_shape_exact("SET from Arrow rows");
}

TEST_P(BoundRowValue, ArrowRowsAreMapsToo) {
  ASSERT_NO_FATAL_FAILURE(bind_arrow_rows());
  for (const char* s : {kStatements[0], kStatements[2], kStatements[4]})
    EXPECT_EQ(rows(s), as_param(s, kCols, 2, kCells, 2)) << s;
}

}  // namespace
}  // namespace capi_test
