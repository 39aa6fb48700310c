// Aggregates (min, max, collect, percentiles) and the graph entity functions,
// on a library connection.
#include "functions_fixture.h"

using namespace fn_test;

namespace {

// Runs aggregates over small tables of SQL literals, and the entity functions over single
// expressions, comparing the rendering of each result with a string that names its kind, so int:1
// and real:1 are different answers. over() turns a list of literals into ordered rows, wraps the
// aggregate around them and hands the statement to eval(). The entity tests need no rows and pass
// their expression straight to eval().
class AggregateFunctions : public FunctionsTest {
 protected:
  // `agg` over the values, one row each, in the order given.
  std::string over(const std::string& agg, const std::vector<std::string>& values, const std::string& extra = "") {
    std::string rows;
    // Each value carries its index as n, so the ORDER BY in the subquery fixes the order in which
    // rows reach the aggregate. The tie cases of min and max depend on it.
    for (size_t i = 0; i < values.size(); ++i) {
      rows += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i) + " AS n, " + values[i] + " AS v";
    }
    // No values would leave an empty FROM (), which is a syntax error. WHERE 0 keeps the columns n
    // and v but yields no row, and an aggregate without GROUP BY still returns one result.
    if (values.empty()) rows = "SELECT 0 AS n, 1 AS v WHERE 0";
    // extra lands right after v, so ", 0.3" gives agg(v, 0.3) and must bring its own comma.
    return eval("SELECT " + agg + "(v" + extra + ") FROM (SELECT v FROM (" + rows + ") ORDER BY n)");
  }
};

TEST_F(AggregateFunctions, MinAndMaxBySortKey) {
  EXPECT_EQ(over("dalq_cypher_min", {"3", "'a'", "2.5"}), "text:a");  // strings sort before numbers
  EXPECT_EQ(over("dalq_cypher_max", {"3", "'a'", "2.5"}), "int:3");
  EXPECT_EQ(over("dalq_cypher_min", {"3", "2.5", "NULL"}), "real:2.5");
  // With nothing but nulls, or with no rows at all, there is no value to keep and the result is
  // NULL.
  EXPECT_EQ(over("dalq_cypher_min", {"NULL", "NULL"}), "NULL");
  EXPECT_EQ(over("dalq_cypher_max", {}), "NULL");
  // Equal keys: the first value seen stays (1 and 1.0 share a key).
  EXPECT_EQ(over("dalq_cypher_min", {"1.0", "1"}), "real:1");
  // The kinds differ while the keys are equal, so the prefix tells which row was kept: here the
  // first, the integer.
  EXPECT_EQ(over("dalq_cypher_max", {"1", "1.0"}), "int:1");
  // The kept value comes back unchanged, not its key.
  EXPECT_EQ(over("dalq_cypher_max", {LIST("[1, 2]"), "5"}), "int:5");
  // Lists sort before numbers. The space after the comma survives, which shows that the stored
  // text is returned and not a list written anew.
  EXPECT_EQ(over("dalq_cypher_min", {LIST("[1, 2]"), "5"}), "json:[1, 2]");
  // The one-byte blobs are booleans, and false sorts before true.
  EXPECT_EQ(over("dalq_cypher_min", {"X'01'", "X'00'"}), "false");
  EXPECT_EQ(over("dalq_cypher_max", {"dalq_cypher_temporal_from_string('date', '2024-01-01')",
                                     "dalq_cypher_temporal_from_string('date', '2023-01-01')"}),
            eval("dalq_cypher_temporal_from_string('date', '2024-01-01')"));
  // C3 opens a two-byte UTF-8 sequence that never ends. One such text fails the whole aggregate,
  // even beside a valid 1.
  EXPECT_EQ(over("dalq_cypher_min", {"1", "CAST(X'C3' AS TEXT)"}), "error:invalid UTF-8");
  // Per group, and with DISTINCT.
  EXPECT_EQ(core_test::rows_of(conn(),
                               "SELECT g, dalq_cypher_max(v) FROM (SELECT 1 g, 5 v UNION ALL SELECT 1, 7 "
                               "UNION ALL SELECT 2, 'x') GROUP BY g ORDER BY g"),
            (std::vector<std::string>{"1|7", "2|x"}));
  // SQLite drops the second 1 before the aggregate sees it.
  EXPECT_EQ(eval("SELECT dalq_cypher_collect(DISTINCT v) FROM (SELECT 1 v UNION ALL SELECT 1 UNION ALL SELECT 2)"),
            "json:[1,2]");
}

TEST_F(AggregateFunctions, CollectBuildsAJsonList) {
  // Nulls are left out of the list, so a list of nulls alone comes out empty; unlike min and max,
  // collect then answers [] and not NULL.
  EXPECT_EQ(over("dalq_cypher_collect", {"1", "NULL", "'a'"}), "json:[1,\"a\"]");
  EXPECT_EQ(over("dalq_cypher_collect", {}), "json:[]");
  EXPECT_EQ(over("dalq_cypher_collect", {"NULL"}), "json:[]");
  // Each kind keeps its identity in JSON: 1.0 its decimal point, a boolean blob becomes true, a
  // list nests as a list and not as a string, and a date becomes a tagged object.
  EXPECT_EQ(over("dalq_cypher_collect", {"1.0", "X'01'", LIST("[2,3]"),
                                         "dalq_cypher_temporal_from_string('date', '2024-01-01')"}),
            "json:[1.0,true,[2,3],{\"__dalq$type\":\"date\",\"value\":\"2024-01-01\"}]");
  // X'83' is NaN, which JSON cannot hold. Only the error prefix is pinned, not its wording.
  EXPECT_EQ(over("dalq_cypher_collect", {"1", "X'83'"}).rfind("error:", 0), 0u);
}

TEST_F(AggregateFunctions, Percentiles) {
  // Deliberately out of order, since the aggregate has to sort the values itself.
  const std::vector<std::string> v = {"10", "40", "20", "30"};
  const struct {
    const char* agg;
    const char* p;
    const char* expected;
  } cases[] = {
      {"dalq_cypher_percentile_disc", "0.5", "real:20"},
      {"dalq_cypher_percentile_disc", "0.0", "real:10"},
      {"dalq_cypher_percentile_disc", "1.0", "real:40"},
      {"dalq_cypher_percentile_disc", "0.75", "real:30"},
      {"dalq_cypher_percentile_cont", "0.5", "real:25"},
      {"dalq_cypher_percentile_cont", "1.0", "real:40"},
      {"dalq_cypher_percentile_cont", "0.0", "real:10"},
      {"dalq_cypher_percentile_cont", "0.4", "real:22"},
  };
  // Sorted, the values are 10, 20, 30, 40. The discrete form picks an existing value: 0.75 of 4 is
  // rank 3, so 30. The continuous form interpolates over the 3 gaps: 0.4 * 3 = 1.2, so 20 + 0.2 *
  // 10 = 22. Integers come back as reals in both.
  for (const auto& c : cases) {
    EXPECT_EQ(over(c.agg, v, std::string(", ") + c.p), c.expected) << c.agg << " " << c.p;
  }
  EXPECT_EQ(over("dalq_cypher_percentile_cont", {"7"}, ", 0.3"), "real:7");
  EXPECT_EQ(over("dalq_cypher_percentile_cont", {}, ", 0.3"), "NULL");
  EXPECT_EQ(over("dalq_cypher_percentile_disc", {"NULL"}, ", 0.3"), "NULL");
  EXPECT_EQ(over("dalq_cypher_percentile_disc", {"1"}, ", 1.5"),
            "error:ArgumentError: NumberOutOfRange: percentile must be between 0.0 and 1.0");
  EXPECT_EQ(over("dalq_cypher_percentile_disc", {"'x'"}, ", 0.5"),
            "error:ArgumentError: TypeError: percentile value must be numeric");
  EXPECT_EQ(over("dalq_cypher_percentile_disc", {"'x'"}, ", NULL"), "NULL");  // row ignored
  // A percentile that is no number gets the same message as a value that is none.
  EXPECT_EQ(over("dalq_cypher_percentile_disc", {"1"}, ", 'a'"),
            "error:ArgumentError: TypeError: percentile value must be numeric");
  // 9e999 exceeds the range of a double and reads as infinity.
  EXPECT_EQ(over("dalq_cypher_percentile_disc", {"9e999"}, ", 0.5"),
            "error:ArgumentError: TypeError: percentile value must be a finite number");

  const std::string varying =
      "SELECT dalq_cypher_percentile_disc(v, p) FROM (SELECT 1 v, %s p UNION ALL SELECT 2, %s)";
  // snprintf cuts the text at 255 characters, so the two arguments must stay short.
  const auto with = [&](const char* p1, const char* p2) {
    char buf[256];
    std::snprintf(buf, sizeof buf, varying.c_str(), p1, p2);
    return eval(buf);
  };
  // Rank 0.5 * 2 = 1 picks the first of the values 1 and 2.
  EXPECT_EQ(with("0.5", "0.5"), "real:1");
  EXPECT_EQ(with("0.5", "0.25"),
            "error:ArgumentError: percentile argument must be constant within an aggregation group");
  // The two zeros are equal as floats and still refused, so constancy is not judged by numeric
  // equality.
  EXPECT_EQ(with("0.0", "-0.0"),
            "error:ArgumentError: percentile argument must be constant within an aggregation group");
  EXPECT_EQ(with("NULL", "0.5"), "real:2");  // the NULL-percentile row is skipped whole
}

class EntityFunctions : public FunctionsTest {};

TEST_F(EntityFunctions, KindsAndIdsFromEveryForm) {
  // The typed and the untyped node differ in the "__dalq$type" tag alone. A JSON map counts as an
  // entity by that tag, not by having identity and labels.
  const char* typed_node = LIST("{\"__dalq$type\":\"node\",\"identity\":3,\"labels\":[],\"properties\":{}}");
  const char* untyped_node = LIST("{\"identity\":3,\"labels\":[],\"properties\":{}}");
  const char* typed_rel = LIST("{\"__dalq$type\":\"relationship\",\"identity\":9,\"type\":\"T\"}");
  const std::string labels_err = "error:TypeError: InvalidArgumentValue: labels() expects a node or null";
  const std::string type_err = "error:TypeError: InvalidArgumentValue: type() expects a relationship or null";
  const std::string access_err =
      "error:TypeError: InvalidArgumentValue: property access expects a node, relationship, map, or null";
  // X'80' before a decimal id refers to a node and X'81' to a relationship. The id may be
  // negative, but a leading space fails the parse. The casts are needed because || yields TEXT in
  // SQLite. Kind 1 is a node and 2 a relationship; a wrong kind is an error, while NULL passes
  // through labels_node_id and graph_entity_id.
  const struct {
    std::string expr, expected;
  } cases[] = {
      {"dalq_cypher_labels_node_id(" NODE("{\"identity\":7}") ")", "int:7"},
      {"dalq_cypher_labels_node_id(" NODE("{\"identity\":\"5\",\"id\":5}") ")", "int:5"},
      {"dalq_cypher_labels_node_id(CAST(X'80' || '7' AS BLOB))", "int:7"},
      {"dalq_cypher_labels_node_id(CAST(X'80' || ' 7' AS BLOB))", "error:invalid digit found in string"},
      {"dalq_cypher_labels_node_id(" NODE("{}") ")", "error:entity JSON payload is missing identity"},
      {"dalq_cypher_labels_node_id(" REL("{\"identity\":7}") ")", labels_err},
      {"dalq_cypher_labels_node_id(CAST(X'81' || '7' AS BLOB))", labels_err},
      {std::string("dalq_cypher_labels_node_id(") + typed_node + ")", "int:3"},
      {std::string("dalq_cypher_labels_node_id(") + untyped_node + ")", labels_err},
      {"dalq_cypher_labels_node_id(5)", labels_err},
      {"dalq_cypher_labels_node_id(NULL)", "NULL"},
      {"dalq_cypher_type_edge_id(" REL("{\"identity\":7}") ")", "int:7"},
      {"dalq_cypher_type_edge_id(CAST(X'81' || '8' AS BLOB))", "int:8"},
      {std::string("dalq_cypher_type_edge_id(") + typed_rel + ")", "int:9"},
      {"dalq_cypher_type_edge_id(" NODE("{\"identity\":7}") ")", type_err},
      {"dalq_cypher_type_edge_id('x')", type_err},
      {std::string("dalq_cypher_graph_entity_kind(") + typed_node + ")", "int:1"},
      {std::string("dalq_cypher_graph_entity_kind(") + typed_rel + ")", "int:2"},
      {"dalq_cypher_graph_entity_kind(CAST(X'81' || '8' AS BLOB))", "int:2"},
      {"dalq_cypher_graph_entity_id(" NODE("{\"identity\":7}") ")", "int:7"},
      {"dalq_cypher_graph_entity_id(CAST(X'81' || '-8' AS BLOB))", "int:-8"},
      {"dalq_cypher_graph_entity_id(NULL)", "NULL"},
      {"dalq_cypher_graph_entity_kind(5)", access_err},
      {std::string("dalq_cypher_graph_entity_kind(") + untyped_node + ")", access_err},
      {"dalq_cypher_graph_entity_id(CAST(X'32' || '{\"a\":1}' AS BLOB))", access_err},
      {"dalq_cypher_graph_entity_id(CAST(X'03' || '{' AS BLOB))", "error:"},
  };
  for (const auto& c : cases) {
    const std::string got = eval(c.expr);
    // A bare "error:" asks for the prefix only; it serves the payload with broken JSON, whose
    // message is not pinned.
    if (c.expected == "error:") EXPECT_EQ(got.rfind("error:", 0), 0u) << got;
    else EXPECT_EQ(got, c.expected) << c.expr;
  }
}

}  // namespace
