// UNWIND-driven writes end to end: literal lists and ranges, new ids in
// binding-row order, RETURN with ordering, paging and DISTINCT, rows read from
// literal maps, from a row-map parameter and from bound cells.
#include <cstring>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class WriteUnwind : public WriteDb {};
DALQ_WRITE_SUITE(WriteUnwind);

TEST_P(WriteUnwind, ListElementsBecomeNodesInListOrder) {
  const json r = rows("UNWIND [3, 'a', 2.5, [1, 2]] AS x CREATE (n:U {v: x}) RETURN n.v");
  EXPECT_EQ(r, json::parse(R"([[3], ["a"], [2.5], [[1, 2]]])"));
  // Node ids follow the list order.
  EXPECT_EQ(raw().texts("SELECT typeof(value) FROM node_property ORDER BY node_id"),
            (std::vector<std::string>{"integer", "text", "real", "blob"}));
  expect_shape_exact("UNWIND of a mixed list");
}

TEST_P(WriteUnwind, RangeCreatesConsecutiveIds) {
  const std::string e = run("UNWIND range(1, 1000) AS i CREATE (:R {i: i})");
  ASSERT_EQ(e, "");
  const RawDb db = raw();
  EXPECT_EQ(count("node"), 1000);
  // Row i has id first + i - 1.
  EXPECT_EQ(db.int_value("SELECT count(*) FROM node_property p WHERE p.node_id - p.value <> "
                         "(SELECT min(id) FROM node) - 1"),
            0);
  EXPECT_EQ(db.int_value("SELECT max(id) - min(id) FROM node"), 999);
  expect_shape_exact("UNWIND range");

  // A second statement continues right after the first's ids.
  ASSERT_EQ(run("UNWIND range(1, 3) AS i CREATE (:S {i: i})"), "");
  EXPECT_EQ(db.int_value("SELECT max(id) - min(id) + 1 FROM node"), count("node"));
}

// The writes happen once per binding row whatever the RETURN keeps.
TEST_P(WriteUnwind, ReturnOrderingPagingAndDistinct) {
  struct Case {
    const char* ret;
    json expected;
  };
  const Case cases[] = {
      {"RETURN n.v AS v ORDER BY v", json::parse("[[1],[2],[3],[3]]")},
      {"RETURN n.v AS v ORDER BY v DESC", json::parse("[[3],[3],[2],[1]]")},
      {"RETURN n.v AS v ORDER BY v SKIP 1 LIMIT 2", json::parse("[[2],[3]]")},
      {"RETURN n.v AS v ORDER BY v DESC LIMIT 1", json::parse("[[3]]")},
      {"RETURN n.v AS v SKIP 3", json::parse("[[2]]")},
      {"RETURN DISTINCT n.v AS v ORDER BY v", json::parse("[[1],[2],[3]]")},
      {"RETURN DISTINCT n.v AS v ORDER BY v DESC SKIP 1 LIMIT 1", json::parse("[[2]]")},
      {"RETURN x, n.v * 10 AS t ORDER BY t, x LIMIT 2", json::parse("[[1,10],[2,20]]")},
  };
  int64_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ret);
    const json r = rows(std::string("UNWIND [3, 1, 3, 2] AS x CREATE (n:D {v: x}) ") + c.ret);
    EXPECT_EQ(r, c.expected);
    made += 4;
    EXPECT_EQ(count("node"), made);
  }
  expect_shape_exact("UNWIND ... RETURN");
}

TEST_P(WriteUnwind, FieldsOfLiteralMapRows) {
  const json r =
      rows("UNWIND [{a: 1, b: 'x'}, {a: 2}, {b: [1, 2]}] AS r CREATE (n:T {a: r.a, b: r.b}) RETURN n.a, n.b");
  EXPECT_EQ(r, json::parse(R"([[1, "x"], [2, null], [null, [1, 2]]])"));
  EXPECT_EQ(count("node"), 3);
  EXPECT_EQ(count("node_property"), 4);
  expect_shape_exact("UNWIND of literal maps");
}

// Map rows whose values come from the matched row are expanded after the
// match; their fields are read from each element then.
TEST_P(WriteUnwind, FieldsOfMapRowsBuiltFromTheMatch) {
  ASSERT_EQ(run("CREATE (:S {i: 1})-[:R]->(:S {i: 2})"), "");
  EXPECT_EQ(rows("MATCH (a:S)-[:R]->(b) UNWIND [{q: a.i, n: b}, {q: b.i, n: a}] AS m "
                 "CREATE (t:T {q: m.q}) RETURN m.q, m.n.i, t.q"),
            json::parse("[[1, 2, 1], [2, 1, 2]]"));
  EXPECT_EQ(rows("MATCH (t:T) RETURN t.q ORDER BY t.q"), json::parse("[[1], [2]]"));
  expect_shape_exact("UNWIND of maps built from the match");
}

// A field of a field (m.n.i), of a list element or of a list literal is a
// written value in CREATE, SET and MERGE keys, from literal rows and from
// rows the match built.
TEST_P(WriteUnwind, NestedFieldsAsWrittenValues) {
  ASSERT_EQ(run("CREATE (:S {k: 3})"), "");
  struct Case {
    const char* write;
    const char* stored;  // the x of every :T (or :S for SET), sorted
  };
  const Case cases[] = {
      {"WITH {n: {i: 5}} AS m CREATE (:T {x: m.n.i})", "[[5]]"},
      {"UNWIND [{n: {i: 6}}, {n: {i: 7}}] AS m CREATE (:T {x: m.n.i})", "[[6],[7]]"},
      {"UNWIND [{n: [1, 2]}] AS m CREATE (:T {x: m.n[1]})", "[[2]]"},
      {"UNWIND [{n: {i: 9}}] AS m CREATE (:T {x: [m][0].n.i})", "[[9]]"},
      {"UNWIND [[{x: 3}]] AS l CREATE (:T {x: head(l).x})", "[[3]]"},
      {"MATCH (s:S) WITH {n: {i: s.k * 2}} AS m CREATE (:T {x: m.n.i})", "[[6]]"},
      {"MATCH (s:S) UNWIND [{n: {i: s.k}}] AS m CREATE (:T {x: m.n.i + 1})", "[[4]]"},
      // The second row finds the node the first created.
      {"UNWIND [{n: {i: 8}}, {n: {i: 8}}] AS m MERGE (:T {x: m.n.i})", "[[8]]"},
      {"UNWIND [{n: {i: 4}}] AS m MATCH (s:S) SET s.x = m.n.i", "[[4]]"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run("MATCH (t:T) DELETE t"), "");
    ASSERT_EQ(run(c.write), "") << c.write;
    const char* read = std::string(c.write).find(" SET ") != std::string::npos ? "MATCH (s:S) RETURN s.x"
                                                                                  : "MATCH (t:T) RETURN t.x";
    EXPECT_EQ(sorted_rows(read), json::parse(c.stored)) << c.write;
    expect_shape_exact(c.write);
  }
}

TEST_P(WriteUnwind, ListValuesAreStoredAsLists) {
  const std::string e = run("CREATE (:L {p: range(1, 3), q: [x IN [1, 2] | x * 2]})");
  ASSERT_EQ(e, "");
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property WHERE typeof(value) = 'blob'"), 2);
  const json back = rows("MATCH (n:L) RETURN n.p, n.q");
  EXPECT_EQ(back, json::parse("[[[1, 2, 3], [2, 4]]]"));
}

TEST_P(WriteUnwind, RowMapParameterRows) {
  DalqQueryParams* params = dalq_query_params_new();
  const DalqStrView cols[2] = {sv("a"), sv("b")};
  DalqCell cells[6] = {};
  const char* texts[3] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    cells[i * 2].type = DALQ_CELL_INT;
    cells[i * 2].int_value = i + 1;
    cells[i * 2 + 1].type = DALQ_CELL_TEXT;
    cells[i * 2 + 1].data = u8(texts[i]);
    cells[i * 2 + 1].len = std::strlen(texts[i]);
  }
  // The second row leaves b out.
  const uint8_t present[6] = {1, 1, 1, 0, 1, 1};
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_row_map_columns(params, u8("rows"), 4, 3, cols, 2, cells, present, &err), DALQ_OK)
      << take_err(err);
  const json r = rows("UNWIND $rows AS r CREATE (n:T {a: r.a, b: r.b}) RETURN n.a, n.b", params);
  dalq_query_params_free(params);
  EXPECT_EQ(r, json::parse(R"([[1, "one"], [2, null], [3, "three"]])"));
  EXPECT_EQ(count("node_property"), 5);
  expect_shape_exact("UNWIND $rows");
}

TEST_P(WriteUnwind, BoundCellRows) {
  const DalqStrView cols[3] = {sv("a"), sv("b"), sv("flag")};
  DalqCell cells[6] = {};
  cells[0].type = DALQ_CELL_INT;
  cells[0].int_value = 10;
  cells[1].type = DALQ_CELL_FLOAT;
  cells[1].float_value = 0.5;
  cells[2].type = DALQ_CELL_BOOL;
  cells[2].int_value = 1;
  cells[3].type = DALQ_CELL_INT;
  cells[3].int_value = 20;
  cells[4].type = DALQ_CELL_NULL;
  cells[5].type = DALQ_CELL_BOOL;
  cells[5].int_value = 0;
  char* err = nullptr;
  ASSERT_EQ(dalq_bind_cells(db_, "t", cols, 3, cells, 2, &err), DALQ_OK) << take_err(err);
  const json r = rows("UNWIND BIND('t') AS r CREATE (n:T {a: r.a, b: r.b, f: r.flag}) RETURN n.a, n.b, n.f");
  EXPECT_EQ(r, json::parse("[[10, 0.5, true], [20, null, false]]"));
  // Booleans are stored as booleans, not as numbers.
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property WHERE typeof(value) = 'integer'"), 2);
  expect_shape_exact("UNWIND BIND");
}

// A parameter in a MATCH property map reads like the literal it stands for.
TEST_P(WriteUnwind, MatchByParameterValue) {
  rows("CREATE (:Person {name: 'Ann', age: 31}), (:Person {name: 'Bob', age: 20})");
  DalqQueryParams* params = dalq_query_params_new();
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_text(params, u8("name"), 4, u8("Ann"), 3, &err), DALQ_OK) << take_err(err);
  const json r = rows("MATCH (n:Person {name: $name}) RETURN n.age", params);
  dalq_query_params_free(params);
  EXPECT_EQ(r, json::parse("[[31]]"));
}

}  // namespace
}  // namespace capi_test
