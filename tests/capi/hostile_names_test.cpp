// Names and texts a caller chooses never become SQL: variable names, aliases
// and map keys holding quotes, line breaks, SQL or internal column names, and
// texts given as UNWIND sources, are values and names like any other. Every
// statement runs over a file with both write roads; a statement that reached
// SQL text could delete or commit what the file holds, so the file is
// reopened and counted after each, and a host transaction around it must
// still roll back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "capi/write_fixture.h"
#include "dalq.h"

namespace capi_test {
namespace {

using nlohmann::json;

// What the file holds, counted by a connection of its own.
struct Counts {
  int64_t nodes = 0, edges = 0, node_props = 0, edge_props = 0;
};

Counts count_file(const std::string& path) {
  RawDb raw(path);
  return Counts{raw.int_value("SELECT count(*) FROM node"), raw.int_value("SELECT count(*) FROM edge"),
                raw.int_value("SELECT count(*) FROM node_property"), raw.int_value("SELECT count(*) FROM edge_property")};
}

// Parameters of a case, as JSON texts by name.
using Params = std::vector<std::pair<std::string, std::string>>;

class HostileNames : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("CREATE (:P {name: 'a', secret: 's1', k: 1})-[:R {w: 1}]->(:P {name: 'b', secret: 's2', k: 2})"), "");
  }

  DalqQueryParams* params_of(const Params& ps) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& [name, value] : ps) {
      char* err = nullptr;
      EXPECT_EQ(dalq_query_params_set_json(p, u8(name.c_str()), name.size(), u8(value.c_str()), value.size(), &err),
                DALQ_OK)
          << take_err(err);
    }
    return p;
  }

  // The rows of a statement run inside a host transaction that first wrote a
  // node of its own and is then rolled back: the rollback must succeed and
  // leave the file as it was.
  json rows_in_rolled_back_tx(const std::string& cypher, const Params& ps) {
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    if (!tx) return "error: no transaction";
    EXPECT_EQ(dalq_tx_run(tx, "CREATE (:HostWrite {k: 1})", &err), DALQ_OK) << take_err(err);
    DalqQueryParams* p = params_of(ps);
    DalqExecOptions opts{0, 0, p};
    DalqTxExecStream* s = nullptr;
    json out = json::array();
    if (dalq_tx_exec_start_with_options(tx, cypher.c_str(), &opts, &s, &err) != DALQ_OK) {
      out = "error: " + take_err(err);
    } else {
      for (;;) {
        DalqResultTable* t = nullptr;
        int has = 0;
        if (dalq_stream_tx_next_table(s, &t, &has, &err) != DALQ_OK) {
          out = "error: " + take_err(err);
          break;
        }
        if (!has) break;
        out = table_rows_json(t);
      }
      dalq_exec_tx_close(s);
    }
    dalq_query_params_free(p);
    EXPECT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << "the host's transaction no longer rolls back: " << take_err(err);
    return out;
  }

  json rows_with(const std::string& cypher, const Params& ps) {
    DalqQueryParams* p = params_of(ps);
    json out = rows(cypher, p);
    dalq_query_params_free(p);
    return out;
  }

  std::string path() const { return path_.str(); }
};

struct HostileCase {
  std::string text;
  Params params;
  json expected;  // rows
};

// Statements whose names or texts were written into SQL: each now answers as
// the same statement with harmless names would, and the file keeps every row.
TEST_P(HostileNames, NamesAndTextsStayOutOfSql) {
  const std::string injected = "x.value FROM (SELECT 1 AS value) u_x) SELECT 1, 1; DELETE FROM node_property; COMMIT; --";
  const std::string breakout = "(SELECT 1 AS value) u_r) SELECT 1, 1; DELETE FROM node_property; COMMIT; SELECT 1 FROM (SELECT 1";
  const std::vector<HostileCase> cases = {
      // A variable name holding SQL, also with a line break that would end a comment.
      {"UNWIND [1] AS `" + injected + "` RETURN `" + injected + "`", {}, json{{1}}},
      {"UNWIND [1] AS `" + injected + "` CREATE (:Q {k: `" + injected + "`}) RETURN 1", {}, json{{1}}},
      {"UNWIND [1, 2] AS `a\n) DELETE FROM node; --` WITH `a\n) DELETE FROM node; --` AS v RETURN v", {}, json{{1}, {2}}},
      {"UNWIND [{k: 5}] AS `r\"x` MATCH (n:P {k: 1}) SET n.z = `r\"x`.k RETURN n.z", {}, json{{5}}},
      {"UNWIND range(1, 2) AS `r'); --` RETURN `r'); --`", {}, json{{1}, {2}}},
      // A text as UNWIND source is one row holding that text: never a table.
      {"UNWIND 'node_property' AS r RETURN r", {}, json{{"node_property"}}},
      {"UNWIND $s AS r RETURN r", {{"s", "\"node_property\""}}, json{{"node_property"}}},
      {"UNWIND $s AS r RETURN r", {{"s", "\"(SELECT group_concat(value) AS value FROM node_property)\""}},
       json{{"(SELECT group_concat(value) AS value FROM node_property)"}}},
      {"UNWIND $s AS r RETURN r", {{"s", json(breakout).dump()}}, json{{breakout}}},
      {"UNWIND $s AS r CREATE (:Q {v: r}) RETURN r", {{"s", json(breakout).dump()}}, json{{breakout}}},
      {"UNWIND 'node_property' AS r MATCH (n:P {k: 1}) SET n.z = r RETURN n.z", {}, json{{"node_property"}}},
      // Other values that are no list: one row each, null none.
      {"UNWIND 5 AS r RETURN r", {}, json{{5}}},
      {"UNWIND null AS r RETURN r", {}, json::array()},
      {"UNWIND $s AS r RETURN r.a", {{"s", R"({"a": 1})"}}, json{{1}}},
      {"UNWIND $s AS r RETURN r", {{"s", "true"}}, json{{true}}},
      // Keys are kept byte for byte, also those JSON writes with an escape.
      {"UNWIND [{`a\"b`: 1, `c\\d`: [2], `e'f`: true}] AS r RETURN r.`a\"b`, r.`c\\d`, r.`e'f`, r.`a\"`", {},
       json{{1, {2}, true, nullptr}}},
      {"UNWIND $rows AS r CREATE (z:Q {v: r.`a\"b`}) RETURN z.v, r.`a\"b`, r.`k\n`",
       {{"rows", R"([{"a\"b": 5, "k\n": "x"}])"}}, json{{5, 5, "x"}}},
      {"UNWIND $rows AS r MERGE (z:Q {v: r.`a\"b`}) RETURN z.v", {{"rows", R"([{"a\"b": 6}])"}}, json{{6}}},
      {"UNWIND [{`'); DELETE FROM node; --`: 3}] AS r RETURN r.`'); DELETE FROM node; --`", {}, json{{3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Counts before = count_file(path());
    const std::vector<std::string> stored = snapshot();
    EXPECT_EQ(rows_in_rolled_back_tx(c.text, c.params), c.expected);
    EXPECT_EQ(snapshot(), stored);
    const json got = rows_with(c.text, c.params);
    EXPECT_EQ(got, c.expected);
    // Reopened, the file holds its rows and what the statement wrote, if
    // anything, and nothing less.
    dalq_close(db_);
    db_ = nullptr;
    const Counts after = count_file(path());
    EXPECT_EQ(after.edges, before.edges);
    EXPECT_EQ(after.edge_props, before.edge_props);
    EXPECT_GE(after.nodes, before.nodes);
    EXPECT_GE(after.node_props, before.node_props);
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path().c_str(), &db_, &err), DALQ_OK) << take_err(err);
    EXPECT_EQ(rows("MATCH (n:P) RETURN n.name, n.secret, n.k ORDER BY n.k"), (json{{"a", "s1", 1}, {"b", "s2", 2}}));
  }
}

// Names that fold alike or continue another name with two underscores: the
// read answers as with other names; where the binds table would keep them in
// one column the statement is refused with a clear message, never answered
// with another name's values.
TEST_P(HostileNames, NamesThatFoldAlikeStayApart) {
  const auto refusal = [](const char* a, const char* b) {
    return json(std::string("error: Invalid query: the names '") + a + "' and '" + b +
                "' cannot be told apart in this statement: rename one of them");
  };
  const std::vector<HostileCase> cases = {
      {"MATCH (n:P) RETURN n.k AS x, n.name AS X ORDER BY x", {}, json{{1, "a"}, {2, "b"}}},
      {"MATCH (n:P) RETURN DISTINCT n.k AS x, n.name AS X ORDER BY X DESC", {}, json{{2, "b"}, {1, "a"}}},
      {"MATCH (a:P), (b:P) RETURN a.name AS `x y`, b.secret AS x_y ORDER BY `x y`, x_y", {},
       json::parse(R"([["a", "s1"], ["a", "s2"], ["b", "s1"], ["b", "s2"]])")},
      {"MATCH (a:P), (b:P) RETURN a.name AS x, b.secret AS X ORDER BY x, X", {},
       json::parse(R"([["a", "s1"], ["a", "s2"], ["b", "s1"], ["b", "s2"]])")},
      {"UNWIND [1] AS x UNWIND [2] AS `\"x\"` RETURN x, `\"x\"`", {}, json{{1, 2}}},
      {"UNWIND [10, 20] AS n__id MATCH (n:P) RETURN n.name, n__id", {}, refusal("n", "n__id")},
      {"UNWIND [{k: 1}] AS r UNWIND [7] AS r__k RETURN r.k, r__k", {}, refusal("r", "r__k")},
      {"UNWIND [1, 2] AS x UNWIND [3] AS X CREATE (:Z {a: x, b: X}) RETURN x, X", {}, refusal("x", "X")},
      {"UNWIND [1] AS x UNWIND [2] AS `\"x\"` CREATE (:Z) RETURN x", {}, refusal("x", "\"x\"")},
      {"MATCH (n:P) WITH n.k AS x, n.name AS X CREATE (:Q {a: x, b: X}) RETURN x", {}, refusal("x", "X")},
      {"UNWIND [1] AS __rn CREATE (:Z) RETURN __rn", {},
       "error: Invalid query: the name '__rn' is reserved in this statement: rename it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> stored = snapshot();
    EXPECT_EQ(rows_with(c.text, c.params), c.expected);
    if (c.expected.is_string()) {
      EXPECT_EQ(snapshot(), stored);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothWriteRoads, HostileNames, ::testing::Values(nullptr, "0"));

}  // namespace
}  // namespace capi_test
