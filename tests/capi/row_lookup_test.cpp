// Node lookups driven by the values of each input row: the bulk edge load
// "UNWIND <rows> AS r MATCH (a {k: r.x}), (b {k: r.y}) CREATE (a)-[:T]->(b)"
// from bound cells, a row-map parameter and a literal list, through the C
// interface. Each row finds its nodes through the property index; the result
// must be exactly one relationship per matching pair of nodes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using json = nlohmann::json;

// One input value: null, an integer, a float or a text.
struct In {
  enum Kind { Null, Int, Float, Text } kind = Null;
  int64_t i = 0;
  double f = 0;
  const char* t = nullptr;
};
In null_v() { return {}; }
In int_v(int64_t v) { return {In::Int, v, 0, nullptr}; }
In float_v(double v) { return {In::Float, 0, v, nullptr}; }
In text_v(const char* v) { return {In::Text, 0, 0, v}; }

struct Row {
  In src, dst;
};

DalqCell cell_of(const In& v) {
  DalqCell c{};
  switch (v.kind) {
    case In::Null: c.type = DALQ_CELL_NULL; break;
    case In::Int: c.type = DALQ_CELL_INT; c.int_value = v.i; break;
    case In::Float: c.type = DALQ_CELL_FLOAT; c.float_value = v.f; break;
    case In::Text: c.type = DALQ_CELL_TEXT; c.data = u8(v.t); c.len = std::strlen(v.t); break;
  }
  return c;
}

std::string cypher_of(const In& v) {
  switch (v.kind) {
    case In::Null: return "null";
    case In::Int: return std::to_string(v.i);
    case In::Float: return json(v.f).dump();
    case In::Text: return json(v.t).dump();  // no quotes or escapes in the fixtures
  }
  return "null";
}

// How the rows reach the statement.
enum class Form { BoundCells, RowMapParam, LiteralList };
const char* form_name(Form f) {
  switch (f) {
    case Form::BoundCells: return "bound cells";
    case Form::RowMapParam: return "row-map parameter";
    case Form::LiteralList: return "literal list";
  }
  return "";
}

class RowLookup : public WriteDb {
 protected:
  // Runs `tmpl` with "ROWS" replaced by the row source of `form`; "" or the
  // error text.
  std::string load(Form form, const std::vector<Row>& rows, const std::string& tmpl) {
    std::string source;
    DalqQueryParams* params = nullptr;
    std::vector<DalqCell> cells;
    for (const auto& r : rows) {
      cells.push_back(cell_of(r.src));
      cells.push_back(cell_of(r.dst));
    }
    const DalqStrView cols[2] = {sv("src"), sv("dst")};
    char* err = nullptr;
    switch (form) {
      case Form::BoundCells:
        if (dalq_bind_cells(db_, "rows", cols, 2, cells.data(), rows.size(), &err) != DALQ_OK)
          return "bind: " + take_err(err);
        source = "BIND('rows')";
        break;
      case Form::RowMapParam:
        params = dalq_query_params_new();
        if (dalq_query_params_set_row_map_columns(params, u8("rows"), 4, rows.size(), cols, 2, cells.data(), nullptr,
                                                  &err) != DALQ_OK) {
          dalq_query_params_free(params);
          return "params: " + take_err(err);
        }
        source = "$rows";
        break;
      case Form::LiteralList: {
        source = "[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (i) source += ", ";
          source += "{src: " + cypher_of(rows[i].src) + ", dst: " + cypher_of(rows[i].dst) + "}";
        }
        source += "]";
        break;
      }
    }
    std::string text = tmpl;
    text.replace(text.find("ROWS"), 4, source);
    std::string out = run(text, params);
    if (params) dalq_query_params_free(params);
    return out;
  }

  // "from->to" of every relationship of a type, by the given property.
  json edges(const char* type, const char* key) {
    const std::string k = key;
    return sorted_rows("MATCH (a)-[:" + std::string(type) + "]->(b) RETURN a." + k + " AS f, b." + k + " AS t");
  }
};

const std::vector<Row> kKnows = {
    {text_v("alice"), text_v("bob")},
    {text_v("bob"), text_v("dup")},            // two nodes carry "dup": two relationships
    {text_v("dup"), text_v("carol")},          // and two again from them
    {text_v("ghost"), text_v("alice")},        // no such source: nothing
    {text_v("alice"), null_v()},               // a null target matches nothing
    {text_v("prefix_equal_one"), text_v("prefix_equal_two")},  // equal in their first 12 characters
    {text_v("carol"), text_v("alice")},
    {int_v(7), text_v("alice")},               // the number 7 is not the text "7"
};

const char* kPeople =
    "CREATE (:Person {name: 'alice'}), (:Person {name: 'bob'}), (:Person {name: 'carol'}), "
    "(:Person {name: 'dup'}), (:Person {name: 'dup'}), (:Person {name: 'prefix_equal_one'}), "
    "(:Person {name: 'prefix_equal_two'}), (:Person {name: '7'}), (:Robot {name: 'alice'})";

const json kKnowsEdges = json::parse(R"([
  ["alice", "bob"], ["bob", "dup"], ["bob", "dup"], ["carol", "alice"], ["dup", "carol"], ["dup", "carol"],
  ["prefix_equal_one", "prefix_equal_two"]])");

TEST_P(RowLookup, EdgeLoadFromEveryRowForm) {
  ASSERT_EQ(run(kPeople), "");
  for (Form form : {Form::BoundCells, Form::RowMapParam, Form::LiteralList}) {
    SCOPED_TRACE(form_name(form));
    // One relationship type per form keeps the loads apart.
    const std::string type = std::string("KNOWS_") + std::to_string(static_cast<int>(form));
    const std::string e = load(form, kKnows,
                               "UNWIND ROWS AS r MATCH (a:Person {name: r.src}), (b:Person {name: r.dst}) "
                               "CREATE (a)-[:" + type + "]->(b)");
    ASSERT_EQ(e, "");
    EXPECT_EQ(edges(type.c_str(), "name"), kKnowsEdges);
    expect_shape_exact(form_name(form));
  }
}

// Integer keys, with rows whose values are integers, floats and texts: an
// equality holds only between numbers (3.0 equals 3) or between texts.
TEST_P(RowLookup, NumericKeysWithMixedRowTypes) {
  ASSERT_EQ(run("CREATE (:N {id: 1, tag: 'i1'}), (:N {id: 2, tag: 'i2'}), (:N {id: 3, tag: 'i3'}), "
                "(:N {id: '2', tag: 's2'}), (:N {id: 2.5, tag: 'f2.5'})"),
            "");
  const std::vector<Row> rows = {
      {int_v(1), int_v(2)},         // i1 -> i2 (not s2)
      {text_v("2"), int_v(3)},      // s2 -> i3
      {float_v(3.0), int_v(1)},     // i3 -> i1
      {float_v(2.5), text_v("2")},  // f2.5 -> s2
      {text_v("1"), int_v(1)},      // no text "1": nothing
      {int_v(9), int_v(1)},         // no 9: nothing
  };
  const json expected = json::parse(R"([["f2.5", "s2"], ["i1", "i2"], ["i3", "i1"], ["s2", "i3"]])");
  for (Form form : {Form::BoundCells, Form::RowMapParam, Form::LiteralList}) {
    SCOPED_TRACE(form_name(form));
    const std::string type = std::string("REL_") + std::to_string(static_cast<int>(form));
    const std::string e = load(
        form, rows, "UNWIND ROWS AS r MATCH (a:N {id: r.src}), (b:N {id: r.dst}) CREATE (a)-[:" + type + "]->(b)");
    ASSERT_EQ(e, "");
    EXPECT_EQ(edges(type.c_str(), "tag"), expected);
    expect_shape_exact(form_name(form));
  }
}

// A boolean row value finds the nodes that store that boolean, and only them.
TEST_P(RowLookup, BooleanRowValuesMatchStoredBooleans) {
  ASSERT_EQ(run("CREATE (:B {k: true, n: 1}), (:B {k: 1, n: 2}), (:B {k: false, n: 3}), (:B {k: 'true', n: 4})"), "");
  EXPECT_EQ(sorted_rows("UNWIND [{b: true}, {b: false}, {b: 1}, {b: null}] AS r MATCH (n:B {k: r.b}) RETURN n.n"),
            json::parse("[[1], [2], [3]]"));
  // After a constant candidate has found the node.
  EXPECT_EQ(sorted_rows("UNWIND [{b: true}] AS r MATCH (n:B {n: 1, k: r.b}) RETURN n.n"), json::parse("[[1]]"));
  EXPECT_EQ(sorted_rows("UNWIND [{b: true}] AS r MATCH (n:B {n: 2, k: r.b}) RETURN n.n"), json::parse("[]"));
}

// Lookups on two properties of one node, a constant among them, and a label
// that no node carries.
TEST_P(RowLookup, SeveralConditionsAndUnknownLabel) {
  ASSERT_EQ(run("CREATE (:P {name: 'x', age: 1}), (:P {name: 'x', age: 2}), (:P {name: 'y', age: 1}), "
                "(:Q {name: 'x', age: 1})"),
            "");
  const std::vector<Row> rows = {{text_v("x"), int_v(1)}, {text_v("y"), int_v(2)}, {text_v("y"), int_v(1)}};
  ASSERT_EQ(load(Form::BoundCells, rows,
                 "UNWIND ROWS AS r MATCH (a:P {name: r.src, age: r.dst}), (b:P {name: 'y', age: 1}) "
                 "CREATE (a)-[:T]->(b)"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (a)-[:T]->(b) RETURN a.name, a.age, labels(a), b.name"),
            json::parse(R"([["x", 1, ["P"], "y"], ["y", 1, ["P"], "y"]])"));
  ASSERT_EQ(load(Form::BoundCells, rows,
                 "UNWIND ROWS AS r MATCH (a:Missing {name: r.src}), (b:P {name: 'y'}) CREATE (a)-[:U]->(b)"),
            "");
  EXPECT_EQ(count("edge"), 2);
  // A node beside a relationship pattern whose conditions are not all
  // equalities: the row's value still selects it.
  ASSERT_EQ(load(Form::BoundCells, rows,
                 "UNWIND ROWS AS r MATCH (a:P {name: 'y'})-[:T]->(c), (b:P {name: r.src}) WHERE b.age > 1 "
                 "CREATE (c)-[:V]->(b)"),
            "");
  EXPECT_EQ(sorted_rows("MATCH (c)-[:V]->(b) RETURN c.name, b.name, b.age"), json::parse(R"([["y", "x", 2]])"));
  expect_shape_exact("lookups");
}

// Values carried from an earlier block (WITH) drive the lookups, and a node
// variable beside a relationship pattern is found the same way.
TEST_P(RowLookup, CarriedValuesAndMixedPatterns) {
  ASSERT_EQ(run(kPeople), "");
  const std::string e = load(Form::BoundCells, kKnows,
                             "UNWIND ROWS AS r WITH r.src AS s, r.dst AS d "
                             "MATCH (a:Person {name: s}), (b:Person {name: d}) CREATE (a)-[:KNOWS]->(b)");
  ASSERT_EQ(e, "");
  EXPECT_EQ(edges("KNOWS", "name"), kKnowsEdges);

  // The whole value of an UNWIND alias, inline and in the WHERE.
  ASSERT_EQ(run("UNWIND ['alice', 'dup', 'ghost'] AS nm MATCH (n:Person {name: nm}) CREATE (n)-[:SEEN]->(n)"), "");
  ASSERT_EQ(run("UNWIND ['bob', 7] AS nm MATCH (n:Person) WHERE n.name = nm CREATE (n)-[:SEEN]->(n)"), "");
  EXPECT_EQ(edges("SEEN", "name"), json::parse(R"([["alice", "alice"], ["bob", "bob"], ["dup", "dup"], ["dup", "dup"]])"));

  // Each pair goes from the source's KNOWS neighbour to the target: alice
  // knows bob, carol knows alice, and ghost is nobody.
  const std::vector<Row> pairs = {{text_v("alice"), text_v("carol")}, {text_v("carol"), text_v("bob")},
                                  {text_v("bob"), text_v("ghost")}};
  ASSERT_EQ(load(Form::BoundCells, pairs,
                 "UNWIND ROWS AS r MATCH (a:Person {name: r.src})-[:KNOWS]->(x:Person), (b:Person {name: r.dst}) "
                 "CREATE (x)-[:LIKES]->(b)"),
            "");
  EXPECT_EQ(edges("LIKES", "name"), json::parse(R"([["alice", "bob"], ["bob", "carol"]])"));
  expect_shape_exact("carried values");
}

DALQ_WRITE_SUITE(RowLookup);

}  // namespace
}  // namespace capi_test
