// Batches over bound cells are written for the kinds of value the bound
// columns hold when the statement is planned: numbers, texts and
// nulls are stored as they are, any other kind goes through the stored-value
// conversion. One text run over bindings of other kinds, and a binding
// changed between the statements of one text, must store what the staged
// pipeline stores, with the same statistics (bulk_fixture.h).
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capi/arrow_host.h"
#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class BoundKindRoads : public BothRoads {
 protected:
  // Binds the same Arrow columns under `name` in both stores; the exported
  // records live until the test ends.
  void bind_arrow_both(const char* name, const std::vector<std::pair<const char*, HostArray>>& columns) {
    for (const Store* s : {&staged_, &fast_}) {
      std::vector<ArrowSchema*> schemas;
      std::vector<ArrowArray*> arrays;
      std::vector<DalqStrView> names;
      for (const auto& [column, array] : columns) {
        exported_.push_back(std::make_unique<Exported>(array));
        schemas.push_back(&exported_.back()->schema);
        arrays.push_back(&exported_.back()->array);
        names.push_back(DalqStrView{reinterpret_cast<const uint8_t*>(column), std::strlen(column)});
      }
      char* err = nullptr;
      ASSERT_EQ(dalq_bind_arrow(s->db(), name, schemas.data(), arrays.data(), names.data(), columns.size(), &err),
                DALQ_OK)
          << take_err(err);
    }
  }

  std::vector<std::unique_ptr<Exported>> exported_;
};

// One text, bound again before each run with columns of other kinds.
TEST_F(BoundKindRoads, OneTextOverBindingsOfOtherKinds) {
  const std::string text = "UNWIND BIND('t') AS r CREATE (:K {v: r.v, w: r.w})";
  struct Case {
    const char* what;
    json rows;
  };
  const Case cases[] = {
      {"integers and texts", json::parse(R"([{"v": 1, "w": "a"}, {"v": -7, "w": "b"}])")},
      {"texts where integers were", json::parse(R"([{"v": "1", "w": 2}, {"v": "x", "w": 3}])")},
      {"lists", json::parse(R"([{"v": [1, 2], "w": ["a", "b"]}, {"v": [], "w": [1.5, "c"]}])")},
      {"integers again", json::parse(R"([{"v": 5, "w": "e"}, {"v": 6, "w": "f"}])")},
      {"booleans and nulls", json::parse(R"([{"v": true, "w": null}, {"v": false, "w": "g"}])")},
      {"floats and integers", json::parse(R"([{"v": 1.5, "w": 2}, {"v": -0.0, "w": 3.25}])")},
      {"numbers, texts and nulls in one column", json::parse(R"([{"v": 1, "w": null}, {"v": "s", "w": null},
                                                                  {"v": null, "w": 2.5}])")},
      {"maps", json::parse(R"([{"v": {"a": 1}, "w": 1}])")},
      {"only nulls", json::parse(R"([{"v": null, "w": null}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bind_both("t", c.rows);
    // A map is no property value: both roads refuse the whole statement.
    both(text, c.rows[0]["v"].is_object() ? "a map cannot be stored as a property value: property values are "
                                            "primitive values or lists of them"
                                          : "");
  }
}

// A node SET by key over bound cells probes only the kinds of key the
// column holds and stores numbers and texts as they are. Each binding finds
// exactly the nodes the staged pipeline finds: an integer and a float of
// one value are one key, the text of the same digits is another, and texts
// are told apart past the index's 12-character prefix.
TEST_F(BoundKindRoads, NodeSetByKeyOverBindingsOfOtherKinds) {
  setup(
      "CREATE (:K {k: 12}), (:K {k: '12'}), (:K {k: 12.5}), (:K {k: ''}), (:K {k: true}), (:K {k: [1, 2]}), "
      "(:K {k: 'abcdefghijklmn'}), (:K {k: 'abcdefghijklmo'}), (:L {k: 12})");
  const std::string text = "UNWIND BIND('t') AS r MATCH (n:K {k: r.k}) SET n.v = r.v";
  struct Case {
    const char* what;
    json rows;
  };
  const Case cases[] = {
      {"integers", json::parse(R"([{"k": 12, "v": 1}, {"k": 13, "v": 2}])")},
      {"texts", json::parse(R"([{"k": "12", "v": 3}, {"k": "", "v": 4}, {"k": "abcdefghijklmo", "v": 5},
                                {"k": "abcdefghijkl", "v": 6}, {"k": "abcdefghijklmnX", "v": 7}])")},
      {"floats", json::parse(R"([{"k": 12.0, "v": 8}, {"k": 12.5, "v": "x"}])")},
      {"booleans", json::parse(R"([{"k": true, "v": 9}, {"k": false, "v": 10}])")},
      {"lists", json::parse(R"([{"k": [1, 2], "v": 11}])")},
      {"several kinds in one column", json::parse(R"([{"k": 12, "v": 12}, {"k": "12", "v": 2.5},
                                                       {"k": null, "v": 13}, {"k": [1, 2], "v": "y"}])")},
      {"values of other kinds", json::parse(R"([{"k": "12", "v": [1, 2]}, {"k": 12, "v": true},
                                                 {"k": "", "v": null}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bind_both("t", c.rows);
    both(text);
  }
}

// Relationship CREATE, SET and MERGE by the keys of their ends, node MERGE
// by key and the relationship import, one text each run again over
// bindings of other kinds: each finds the nodes the staged pipeline finds and
// stores what it stores.
TEST_F(BoundKindRoads, KeyedWritesOverBindingsOfOtherKinds) {
  setup(
      "CREATE (:K {k: 12}), (:K {k: '12'}), (:K {k: 12.5}), (:K {k: ''}), (:K {k: true}), (:K {k: [1, 2]}), "
      "(:K {k: 'abcdefghijklmn'}), (:K {k: 'abcdefghijklmo'}), (:L {k: 12})");
  // The texts and whether they MERGE a node by a key.
  const std::pair<const char*, bool> texts[] = {
      {"UNWIND BIND('t') AS r MATCH (a:K {k: r.s}), (b {k: r.d}) CREATE (a)-[:R {v: r.v}]->(b)", false},
      {"UNWIND BIND('t') AS r MATCH (a:K {k: r.s})-[e:R]->(b {k: r.d}) SET e.w = r.v", false},
      {"UNWIND BIND('t') AS r MATCH (a {k: r.s})<-[e:R]-(b) SET e.o = r.d", false},
      {"UNWIND BIND('t') AS r MERGE (n:K {k: r.d}) SET n.m = r.v", true},
      {"UNWIND BIND('t') AS r MATCH (a:K {k: r.s}), (b {k: r.d}) MERGE (a)-[e:M]->(b) SET e.v = r.v", false},
      {"UNWIND BIND('t') AS r MERGE (a:K {k: r.s}) MERGE (b:K {k: r.d}) MERGE (a)-[:I]->(b)", true},
      {"UNWIND BIND('t') AS r MATCH (a:K {k: r.s}) MERGE (b:K {k: r.d}) MERGE (a)-[:N]->(b)", true},
  };
  struct Case {
    const char* what;
    json rows;
  };
  const Case cases[] = {
      {"integers", json::parse(R"([{"s": 12, "d": 12, "v": 1}, {"s": 13, "d": 12, "v": 2}])")},
      {"texts", json::parse(R"([{"s": "12", "d": "", "v": 3}, {"s": "abcdefghijklmo", "d": "12", "v": "x"},
                                {"s": "abcdefghijkl", "d": "12", "v": 4},
                                {"s": "abcdefghijklmnX", "d": "", "v": 5}])")},
      {"floats", json::parse(R"([{"s": 12.0, "d": 12.5, "v": 6}, {"s": 12.5, "d": 12, "v": 7.5}])")},
      {"booleans and lists", json::parse(R"([{"s": true, "d": [1, 2], "v": 8}, {"s": [1, 2], "d": true, "v": [9]}])")},
      {"several kinds in one column", json::parse(R"([{"s": 12, "d": "12", "v": 10}, {"s": "12", "d": null, "v": 11},
                                                       {"s": null, "d": 12, "v": 12}, {"s": [1, 2], "d": 12.5}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bind_both("t", c.rows);
    // Both roads refuse a node MERGE of a row without its key.
    const bool null_key = std::any_of(c.rows.begin(), c.rows.end(), [](const json& r) {
      return !r.contains("d") || r.at("d").is_null() || r.at("s").is_null();
    });
    for (const auto& [text, merges] : texts)
      both(text, null_key && merges ? "MERGE cannot use a null value for property 'k'" : "");
  }
}

// Arrow columns are planned for the kinds their types hold (texts, integers,
// nulls where a bitmap is given); columns of other types for any kind. Keyed
// relationship and node writes and node CREATEs over them find and store what
// the staged pipeline does, with the same statistics.
TEST_F(BoundKindRoads, ArrowColumnsOfTheirKinds) {
  setup(
      "CREATE (:K {k: 12}), (:K {k: '12'}), (:K {k: 12.5}), (:K {k: ''}), (:K {k: true}), "
      "(:K {k: 'abcdefghijklmn'}), (:K {k: 'abcdefghijklmo'}), (:K {k: 7}), (:L {k: 12})");
  const char* texts[] = {
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.s}), (b {k: r.d}) CREATE (a)-[:R {v: r.v}]->(b)",
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.s})-[e:R]->(b {k: r.d}) SET e.w = r.v",
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.d}) SET a.m = r.s",
      "UNWIND BIND('t') AS r CREATE (:C {s: r.s, d: r.d, v: r.v})",
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.s}), (b:K {k: r.d}) MERGE (a)-[e:M]->(b) SET e.v = r.v",
  };
  using Texts = std::vector<std::optional<std::string>>;
  using Ints = std::vector<std::optional<int64_t>>;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, HostArray>> columns;
  };
  const Case cases[] = {
      {"texts and integers",
       {{"s", strs("u", Texts{"12", "abcdefghijklmo", "", "abcdefghijkl", "12"})},
        {"d", prim<int64_t>("l", Ints{12, 7, 12, 7, 13})},
        {"v", prim<int64_t>("l", Ints{1, 2, 3, 4, 5})}}},
      {"with nulls",
       {{"s", strs("u", Texts{"12", std::nullopt, "abcdefghijklmn", ""})},
        {"d", prim<int64_t>("l", Ints{std::nullopt, 12, 7, 12})},
        {"v", strs("u", Texts{"x", "y", std::nullopt, "z"})}}},
      {"large texts and narrow integers",
       {{"s", strs("U", Texts{"12", "", "abcdefghijklmo"})},
        {"d", prim<int32_t>("i", std::vector<std::optional<int32_t>>{12, 7, -1})},
        {"v", prim<uint32_t>("I", std::vector<std::optional<uint32_t>>{4000000000u, 0, 9})}}},
      {"floats and booleans",
       {{"s", prim<double>("g", std::vector<std::optional<double>>{12.0, 12.5, std::nullopt})},
        {"d", bools({true, false, std::nullopt})},
        {"v", prim<double>("g", std::vector<std::optional<double>>{0.5, -0.0, 2})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bind_arrow_both("t", c.columns);
    for (const char* text : texts) {
      {
        ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
        EXPECT_TRUE(plan_on_fast_path(compact_explain(fast_.db(), text))) << text;
      }
      both(text);
    }
  }
}

// Rows whose fields hold numbers, texts and nulls are counted in the
// statistics from the rows in memory, for bound cells and $rows alike.
TEST_F(BoundKindRoads, StatisticsOfFieldsOfSeveralPlainKinds) {
  const json rows = json::parse(R"([{"v": 1, "w": "a"}, {"v": 2.5}, {"v": "s", "w": null}, {"w": 3},
                                    {"v": -4, "w": 0.5}])");
  bind_both("t", rows);
  both("UNWIND BIND('t') AS r CREATE (:K:L {v: r.v, w: r.w})");
  both("UNWIND $rows AS r CREATE (:K {v: r.v, w: r.w})", "", &rows);
  both("UNWIND $rows AS r CREATE (n {v: r.v}) SET n.w = r.w", "", &rows);
}

// Rows read from a text file arrive as texts, and the statement converts
// its numbers with toInteger or toFloat of a row field: the batch converts
// them as it writes, with the answers of the staged pipeline, for random
// rows of texts that are numbers, texts that are not, numbers and nulls, over
// bound cells and $rows alike. The fast road must take every text below.
TEST_F(BoundKindRoads, ConversionsOfRowFieldsOnRandomRows) {
  const char* pool[] = {"42",   "-7",  " 12 ", "3.9", "-3.9",  "1e3", "abc", "",     "0x1F", "9223372036854775807",
                        "9223372036854775808", "007", "+5",  "2.", ".5", "1,5", "NaN", "-0"};
  const std::string texts[] = {
      "UNWIND BIND('t') AS r CREATE (:C {i: toInteger(r.v), f: toFloat(r.v), s: r.s})",
      "UNWIND $rows AS r CREATE (:C {i: toInteger(r.v), f: toFloat(r.w)})",
      "UNWIND BIND('t') AS r WITH r.v AS v, r.s AS s CREATE (n:D {s: s}) SET n.i = toInteger(v)",
      "UNWIND BIND('t') AS r MATCH (n:C {s: r.s}) SET n.j = toInteger(r.w)",
  };
  std::mt19937 gen(20261215);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    json rows = json::array();
    const int n = 5 + static_cast<int>(gen() % 30);
    for (int i = 0; i < n; ++i) {
      json row;
      row["s"] = "s" + std::to_string(gen() % 8);
      for (const char* f : {"v", "w"}) {
        // Mostly texts, as a file gives; in later rounds also numbers and nulls.
        const unsigned pick = gen() % (round < 3 ? 4 : 6);
        if (pick < 4) row[f] = pool[gen() % std::size(pool)];
        else if (pick == 4) row[f] = gen() % 2 ? json(static_cast<int>(gen() % 200) - 100) : json(2.5);
        else row[f] = nullptr;
      }
      rows.push_back(row);
    }
    bind_both("t", rows);
    for (const std::string& text : texts) {
      {
        ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
        if (text.find("$rows") == std::string::npos) {
          EXPECT_TRUE(plan_on_fast_path(compact_explain(fast_.db(), text))) << text;
        }
      }
      both(text, "", text.find("$rows") == std::string::npos ? nullptr : &rows);
    }
  }
}

// Converting a value that has no number form fails the statement on both
// roads alike, and nothing is written.
TEST_F(BoundKindRoads, ConversionsOfRowFieldsThatFail) {
  const json rows = json::parse(R"([{"v": "1"}, {"v": [1, 2]}])");
  bind_both("t", rows);
  for (const char* text : {"UNWIND BIND('t') AS r CREATE (:C {i: toInteger(r.v)})",
                           "UNWIND BIND('t') AS r CREATE (:C {f: toFloat(r.v)})"}) {
    {
      ScopedEnv off("DALQ_SMALL_WRITE_FAST_PATH", "0");
      const std::string staged = staged_.run(text);
      EXPECT_NE(staged, "") << text;
      ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
      EXPECT_EQ(fast_.run(text), staged) << text;
    }
    EXPECT_EQ(fast_.dump(), staged_.dump());
  }
}

// A float that is no finite number takes the stored-value conversion: an
// infinity is refused, a NaN (which SQLite holds as null) writes nothing.
TEST_F(BoundKindRoads, FloatsThatAreNoFiniteNumbers) {
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::infinity(), "a stored property, a list or a map cannot hold Infinity or NaN"},
      {-std::numeric_limits<double>::infinity(), "a stored property, a list or a map cannot hold Infinity or NaN"},
      {std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const auto& [d, error] : cases) {
    SCOPED_TRACE(d);
    for (const Store* s : {&staged_, &fast_}) {
      const DalqStrView column{reinterpret_cast<const uint8_t*>("v"), 1};
      DalqCell cells[2]{};
      cells[0].type = DALQ_CELL_INT;
      cells[0].int_value = 1;
      cells[1].type = DALQ_CELL_FLOAT;
      cells[1].float_value = d;
      char* err = nullptr;
      ASSERT_EQ(dalq_bind_cells(s->db(), "t", &column, 1, cells, 2, &err), DALQ_OK) << take_err(err);
    }
    both("UNWIND BIND('t') AS r CREATE (:F {v: r.v})", error);
  }
}

// The statements of one text are planned before the first runs: a host
// that binds cells of another kind under the name before a later statement
// runs gets them stored, and its keys looked up, as that statement would if
// planned then.
TEST_F(BoundKindRoads, BindingChangedBetweenStatementsOfOneText) {
  const char* seed = "CREATE (:K {k: 1}), (:K {k: 2}), (:K {k: [1, 2]}), (:K {k: true}), (:K {k: 'x'}), (:K {k: '1'})";
  const char* texts[] = {
      "UNWIND BIND('t') AS r CREATE (:A {v: r.v}); MATCH (n:A) RETURN count(n); "
      "UNWIND BIND('t') AS r CREATE (:B {v: r.v})",
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.v}), (b:K {k: r.v}) CREATE (a)-[:R]->(b); MATCH (n) RETURN count(n); "
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.v}), (b {k: r.v}) CREATE (a)-[:S {v: r.v}]->(b)",
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.v}), (b:K) CREATE (a)-[:R]->(b); MATCH (n) RETURN count(n); "
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.v})-[e:R]->(b {k: r.v}) SET e.w = r.v",
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.v}) SET a.n = 1; MATCH (n) RETURN count(n); "
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.v}) SET a.m = r.v",
      "UNWIND BIND('t') AS r MERGE (a:K {k: r.v}) SET a.n = 1; MATCH (n) RETURN count(n); "
      "UNWIND BIND('t') AS r MERGE (a:K {k: r.v}) SET a.m = r.v",
      "UNWIND BIND('t') AS r MERGE (a:K {k: r.v}) SET a.n = 1; MATCH (n) RETURN count(n); "
      "UNWIND BIND('t') AS r MERGE (a:K {k: r.v}) MERGE (b:K {k: r.v}) MERGE (a)-[:I]->(b)",
      "UNWIND BIND('t') AS r MERGE (a:K {k: r.v}) SET a.n = 1; MATCH (n) RETURN count(n); "
      "UNWIND BIND('t') AS r MATCH (a:K {k: r.v}), (b {k: r.v}) MERGE (a)-[e:M]->(b) SET e.v = r.v",
  };
  const json first = json::parse(R"([{"v": 1}, {"v": 2}])");
  const json second = json::parse(R"([{"v": [1, 2]}, {"v": true}, {"v": "x"}, {"v": "1"}, {"v": 1.0}])");
  const auto run_with_rebind = [&](const Store& s, const std::string& text) {
    bind_json_rows(s.db(), "t", first);
    DalqExecStream* stream = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_exec_start(s.db(), text.c_str(), &stream, &err), DALQ_OK) << take_err(err);
    DalqResultTable* table = nullptr;
    int has = 0;
    ASSERT_EQ(dalq_stream_next_table(stream, &table, &has, &err), DALQ_OK) << take_err(err);
    ASSERT_TRUE(has);
    dalq_table_close(table);
    bind_json_rows(s.db(), "t", second);
    while (has) {
      ASSERT_EQ(dalq_stream_next_table(stream, &table, &has, &err), DALQ_OK) << take_err(err);
      if (has) dalq_table_close(table);
    }
    dalq_exec_close(stream);
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    setup("MATCH (n) DETACH DELETE n");
    setup(seed);
    {
      ScopedEnv off("DALQ_SMALL_WRITE_FAST_PATH", "0");
      run_with_rebind(staged_, text);
    }
    {
      ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
      run_with_rebind(fast_, text);
    }
    EXPECT_EQ(fast_.dump(), staged_.dump());
    const auto [stored, recount] = fast_.shape();
    EXPECT_EQ(stored, recount);
  }
}

}  // namespace
}  // namespace capi_test
