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
    DalqExecOptions opts{0, 0, p, 0};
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

// A value computed at run time (a property, an expression, a map member, a
// value carried through WITH) that is no list unwinds to one row holding it,
// null to none, in reads and writes alike. Its kind decides: a stored text
// that spells SQL, a table name or a list is one row of that text.
TEST_P(HostileNames, ComputedValuesUnwindByTheirKind) {
  const std::string breakout = "(SELECT 1 AS value) u_x) SELECT 1, 1; DELETE FROM node_property; COMMIT; SELECT 1 FROM (SELECT 1";
  DalqQueryParams* seed = params_of({{"sql", json(breakout).dump()}});
  ASSERT_EQ(run("CREATE (:V {t: 'abc', sql: $sql, tbl: 'node_property', lt: '[1,2]', i: 5, f: 1.5, b: false, "
                "l: [1, 2], e: [], sl: ['x'], d: date('2020-01-02')})",
                seed),
            "");
  dalq_query_params_free(seed);
  const std::vector<HostileCase> cases = {
      // Stored values of every kind.
      {"MATCH (v:V) UNWIND v.t AS x RETURN x", {}, json{{"abc"}}},
      {"MATCH (v:V) UNWIND v.sql AS x RETURN x", {}, json{{breakout}}},
      {"MATCH (v:V) UNWIND v.tbl AS x RETURN x", {}, json{{"node_property"}}},
      {"MATCH (v:V) UNWIND v.lt AS x RETURN x", {}, json{{"[1,2]"}}},
      {"MATCH (v:V) UNWIND v.i AS x RETURN x", {}, json{{5}}},
      {"MATCH (v:V) UNWIND v.f AS x RETURN x", {}, json{{1.5}}},
      {"MATCH (v:V) UNWIND v.b AS x RETURN x", {}, json{{false}}},
      {"MATCH (v:V) UNWIND v.d AS x RETURN toString(x)", {}, json{{"2020-01-02"}}},
      {"MATCH (v:V) UNWIND v.l AS x RETURN x", {}, json{{1}, {2}}},
      {"MATCH (v:V) UNWIND v.sl AS x RETURN x", {}, json{{"x"}}},
      {"MATCH (v:V) UNWIND v.e AS x RETURN x", {}, json::array()},
      {"MATCH (v:V) UNWIND v.missing AS x RETURN x", {}, json::array()},
      // Expressions and map members.
      {"MATCH (v:V) UNWIND v.t + '!' AS x RETURN x", {}, json{{"abc!"}}},
      {"MATCH (v:V) UNWIND coalesce(v.missing, v.lt) AS x RETURN x", {}, json{{"[1,2]"}}},
      {"MATCH (v:V) UNWIND CASE WHEN v.i > 1 THEN v.sql ELSE v.l END AS x RETURN x", {}, json{{breakout}}},
      {"MATCH (v:V) UNWIND {m: v.lt}.m AS x RETURN x", {}, json{{"[1,2]"}}},
      {"MATCH (v:V) UNWIND {m: v.l}.m AS x RETURN x", {}, json{{1}, {2}}},
      {"MATCH (v:V) UNWIND {m: v.t} AS x RETURN x.m", {}, json{{"abc"}}},
      // Values carried through WITH, parameters among them.
      {"MATCH (v:V) WITH v.sql AS s UNWIND s AS x RETURN x", {}, json{{breakout}}},
      {"MATCH (v:V) WITH {m: v.tbl} AS w UNWIND w.m AS x RETURN x", {}, json{{"node_property"}}},
      {"MATCH (v:V) WITH v.l AS s UNWIND s AS x RETURN x", {}, json{{1}, {2}}},
      {"MATCH (v:V) WITH v.i AS s UNWIND s AS x RETURN x", {}, json{{5}}},
      {"WITH $s AS s UNWIND s AS x RETURN x", {{"s", "\"[1,2]\""}}, json{{"[1,2]"}}},
      {"WITH $s AS s UNWIND s AS x RETURN x", {{"s", "[1, 2]"}}, json{{1}, {2}}},
      {"WITH $s AS s UNWIND s AS x RETURN x", {{"s", "null"}}, json::array()},
      {"WITH $s AS s UNWIND s AS x RETURN size(x), x = s", {{"s", R"("a\u0000b")"}}, json{{3, true}}},
      {"UNWIND ['abc', 'node_property', [1, 2], null, 3] AS s UNWIND s AS x RETURN x", {},
       json{{"abc"}, {"node_property"}, {1}, {2}, {3}}},
      // Nodes, relationships and paths; an OPTIONAL MATCH that found nothing.
      {"MATCH (v:V) UNWIND v AS x RETURN x.t", {}, json{{"abc"}}},
      {"MATCH (:P)-[r:R]->() UNWIND r AS x RETURN x.w", {}, json{{1}}},
      {"MATCH (:P)-[r:R]->() UNWIND startNode(r) AS x RETURN x.name", {}, json{{"a"}}},
      {"MATCH (:P)-[r:R]->(b) UNWIND coalesce(r.missing, b) AS x RETURN x.name", {}, json{{"b"}}},
      {"MATCH p = (:P)-[:R]->() UNWIND p AS x RETURN length(x)", {}, json{{1}}},
      {"MATCH (v:V) OPTIONAL MATCH (v)-->(m) UNWIND m AS x RETURN x", {}, json::array()},
      // Rows that drive a later MATCH, and writes.
      {"MATCH (v:V) WITH v.t AS s UNWIND s AS x MATCH (p:P {k: 1}) RETURN x, p.name", {}, json::parse(R"([["abc", "a"]])")},
      {"MATCH (v:V) UNWIND v.sql AS x CREATE (q:Q {v: x}) RETURN q.v", {}, json{{breakout}}},
      {"MATCH (v:V) UNWIND v.lt AS x MERGE (q:Q {v: x}) RETURN q.v", {}, json{{"[1,2]"}}},
      {"MATCH (v:V) UNWIND v.tbl AS x MATCH (p:P {k: 1}) SET p.z = x RETURN p.z", {}, json{{"node_property"}}},
      {"UNWIND $rows AS r UNWIND r.tags AS t CREATE (q:T {k: r.k, v: t}) RETURN q.k, q.v",
       {{"rows", R"([{"k": 1, "tags": ["a", "b"]}, {"k": 2, "tags": "node_property"}, {"k": 3, "tags": null},
                     {"k": 4, "tags": "[1,2]"}])"}},
       json::parse(R"([[1, "a"], [1, "b"], [2, "node_property"], [4, "[1,2]"]])")},
      {"MATCH (v:V) UNWIND v.l AS x MATCH (p:P {k: x}) SET p.seen = v.t RETURN p.name, p.seen ORDER BY p.name", {},
       json::parse(R"([["a", "abc"], ["b", "abc"]])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> stored = snapshot();
    EXPECT_EQ(rows_in_rolled_back_tx(c.text, c.params), c.expected);
    EXPECT_EQ(snapshot(), stored);
    EXPECT_EQ(rows_with(c.text, c.params), c.expected);
  }
  dalq_close(db_);
  db_ = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(path().c_str(), &db_, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.name, n.secret, n.k, n.z, n.seen ORDER BY n.k"),
            (json{{"a", "s1", 1, "node_property", "abc"}, {"b", "s2", 2, nullptr, "abc"}}));
  EXPECT_EQ(rows("MATCH (v:V) RETURN v.sql, v.tbl, v.lt, v.l"), (json{{breakout, "node_property", "[1,2]", {1, 2}}}));
  EXPECT_EQ(rows("MATCH (q:Q) RETURN q.v ORDER BY q.v"), (json{{breakout}, {"[1,2]"}}));
}

// A statement's columns and rows, or the JSON string "error: <text>".
json result_of(DalqDatabase* db, const std::string& cypher, DalqQueryParams* params) {
  DalqExecOptions opts{0, 0, params, 0};
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  if (dalq_exec_one_with_options(db, cypher.c_str(), &opts, &t, &err) != DALQ_OK) return "error: " + take_err(err);
  json columns = json::array();
  for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
    const uint8_t* p = nullptr;
    size_t len = 0;
    EXPECT_EQ(dalq_table_column_name(t, i, &p, &len), DALQ_OK);
    columns.push_back(len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(p), len));
  }
  return json{{"columns", columns}, {"rows", table_rows_json(t)}};  // closes the table
}

DalqCell int_cell(int64_t v) {
  DalqCell c{};
  c.type = DALQ_CELL_INT;
  c.int_value = v;
  return c;
}

struct NamesCase {
  std::string text;  // "{w}" marks where the staged form writes
  json columns;
  json rows;
  int written = -1;  // W nodes the staged form writes: one per row unless given
};

// Names a user writes never meet the engine's own: a variable that continues
// another's name with two underscores, names that differ in case or quotes
// only, the engine's row number, aliases that fold alike, keys that differ in
// case only. Each statement answers as it would with plain names, on the
// road a read takes and on the staged one (forced by a CREATE (:W) per row
// where "{w}" stands), and the staged form writes its W nodes and nothing
// else.
TEST_P(HostileNames, WrittenNamesNeverMeetTheEnginesOwn) {
  const std::vector<NamesCase> cases = {
      {"UNWIND [10, 20] AS n__id MATCH (n:P) {w}RETURN n.name, n__id ORDER BY n__id, n.name", {"n.name", "n__id"},
       json::parse(R"([["a", 10], ["b", 10], ["a", 20], ["b", 20]])")},
      {"MATCH (n:P) WITH n, 5 AS n__id {w}RETURN n.k, n__id ORDER BY n.k", {"n.k", "n__id"}, json{{1, 5}, {2, 5}}},
      {"UNWIND [{k: 1}] AS r UNWIND [7] AS r__k {w}RETURN r.k, r__k", {"r.k", "r__k"}, json{{1, 7}}},
      {"MATCH (n:P) WITH n, n.k AS n__value, {id: 9} AS m, 4 AS m__id {w}RETURN n.name, n__value, m.id, m__id "
       "ORDER BY n.name",
       {"n.name", "n__value", "m.id", "m__id"}, json::parse(R"([["a", 1, 9, 4], ["b", 2, 9, 4]])")},
      {"UNWIND [2, 1] AS __rn {w}RETURN __rn ORDER BY __rn", {"__rn"}, json{{1}, {2}}},
      // Aliases spelled like the engine's hidden columns are the user's.
      {"MATCH (n:P) {w}RETURN n.k AS __ob_0, n.name AS __rn0 ORDER BY n.name DESC", {"__ob_0", "__rn0"},
       json::parse(R"([[2, "b"], [1, "a"]])")},
      {"MATCH (n:P) {w}RETURN n.k AS __agg_0, count(*) AS __col0 ORDER BY __agg_0", {"__agg_0", "__col0"},
       json{{1, 1}, {2, 1}}},
      {"UNWIND [1] AS x UNWIND [2] AS `\"x\"` {w}RETURN x, `\"x\"`", {"x", "\"x\""}, json{{1, 2}}},
      {"UNWIND [1, 2] AS x UNWIND [3] AS X {w}RETURN x, X ORDER BY x", {"x", "X"}, json{{1, 3}, {2, 3}}},
      {"MATCH (n:P) WITH n.k AS x, n.name AS X {w}RETURN x, X ORDER BY X DESC", {"x", "X"},
       json::parse(R"([[2, "b"], [1, "a"]])")},
      {"MATCH (a:P), (b:P) {w}RETURN a.name AS `x y`, b.secret AS x_y ORDER BY `x y`, x_y", {"x y", "x_y"},
       json::parse(R"([["a", "s1"], ["a", "s2"], ["b", "s1"], ["b", "s2"]])")},
      {"MATCH (a:P), (b:P) {w}RETURN a.name AS x, b.secret AS X ORDER BY x, X", {"x", "X"},
       json::parse(R"([["a", "s1"], ["a", "s2"], ["b", "s1"], ["b", "s2"]])")},
      {"MATCH (n:P) {w}RETURN DISTINCT n.k AS x, n.name AS X ORDER BY X DESC", {"x", "X"},
       json::parse(R"([[2, "b"], [1, "a"]])")},
      {"MATCH (n:P) {w}RETURN n.name AS x, count(*) AS X ORDER BY x DESC", {"x", "X"},
       json::parse(R"([["b", 1], ["a", 1]])")},
      {"MATCH (n:P) {w}RETURN n.k AS `n.k`, n.name ORDER BY `n.k` DESC LIMIT 1", {"n.k", "n.name"},
       json::parse(R"([[2, "b"]])"), 2},
      {"UNWIND [{k: 1, K: 2, id: 3, value: 4}] AS r {w}RETURN r.k, r.K, r.id, r.value", {"r.k", "r.K", "r.id", "r.value"},
       json{{1, 2, 3, 4}}},
      {"MATCH (n:P) WITH n, {k: n.k, K: -n.k} AS r WHERE r.K < -1 {w}RETURN r.k, r.K", {"r.k", "r.K"},
       json{{2, -2}}},
  };
  const json people = rows("MATCH (n:P) RETURN n.name, n.secret, n.k, size(keys(n)) ORDER BY n.k");
  for (const auto& c : cases) {
    for (const bool staged : {false, true}) {
      std::string text = c.text;
      text.replace(text.find("{w}"), 3, staged ? "CREATE (:W) " : "");
      SCOPED_TRACE(text);
      const int64_t edges = count("edge");
      EXPECT_EQ(result_of(db_, text, nullptr), (json{{"columns", c.columns}, {"rows", c.rows}}));
      // The staged form wrote one W per row, and nothing else.
      const int written = c.written < 0 ? static_cast<int>(c.rows.size()) : c.written;
      EXPECT_EQ(rows("MATCH (w:W) RETURN count(w)"), (json{{staged ? written : 0}}));
      EXPECT_EQ(rows("MATCH (n:P) RETURN n.name, n.secret, n.k, size(keys(n)) ORDER BY n.k"), people);
      EXPECT_EQ(rows("MATCH (n) WHERE NOT n:P AND NOT n:W RETURN count(n)"), (json{{0}}));
      EXPECT_EQ(count("edge"), edges);
      ASSERT_EQ(run("MATCH (w:W) DELETE w"), "");
    }
  }
  // A UNION gathers its branches' rows in a table of its own: the result's
  // names are no columns there.
  EXPECT_EQ(result_of(db_, "MATCH (n:P) RETURN n.k AS x, n.name AS X UNION MATCH (n:P) RETURN n.k AS x, n.name AS X",
                      nullptr),
            (json{{"columns", {"x", "X"}}, {"rows", json::parse(R"([[1, "a"], [2, "b"]])")}}));
  EXPECT_EQ(result_of(db_, "RETURN 1 AS __row_ord, 2 AS __branch_ord UNION ALL RETURN 3 AS __row_ord, 4 AS __branch_ord",
                      nullptr),
            (json{{"columns", {"__row_ord", "__branch_ord"}}, {"rows", json{{1, 2}, {3, 4}}}}));
}

// Keys and bound columns named like the engine's own columns of a row
// ("value", "rowid", "__rowid", "id") and keys that differ in case only are
// the row's fields like any other: read, written by SET and compared.
TEST_P(HostileNames, RowFieldsNamedLikeTheEnginesColumns) {
  const DalqStrView columns[] = {sv("value"), sv("rowid"), sv("__rowid"), sv("k")};
  const DalqCell cells[] = {int_cell(10), int_cell(11), int_cell(12), int_cell(1),
                            int_cell(20), int_cell(21), int_cell(22), int_cell(2)};
  char* err = nullptr;
  ASSERT_EQ(dalq_bind_cells(db_, "t", columns, 4, cells, 2, &err), DALQ_OK) << take_err(err);
  const json bound = json::parse(R"([[10, 11, 12, 1], [20, 21, 22, 2]])");
  EXPECT_EQ(rows("UNWIND BIND('t') AS r RETURN r.value, r.rowid, r.__rowid, r.k ORDER BY r.k"), bound);
  EXPECT_EQ(rows("UNWIND BIND('t') AS r CREATE (:W) RETURN r.value, r.rowid, r.__rowid, r.k ORDER BY r.k"), bound);
  EXPECT_EQ(rows("UNWIND BIND('t') AS r WITH r WHERE r.value > 15 AND r.__rowid > 15 RETURN r.k, r.rowid"),
            (json{{2, 21}}));
  EXPECT_EQ(rows("UNWIND BIND('t') AS r MATCH (n:P {k: r.k}) SET n.v = r.value, n.rid = r.rowid, n.r2 = r.__rowid "
                 "RETURN n.k, n.v, n.rid, n.r2 ORDER BY n.k"),
            json::parse(R"([[1, 10, 11, 12], [2, 20, 21, 22]])"));
  EXPECT_EQ(rows("UNWIND BIND('t') AS r MATCH (n:P) WHERE n.k = r.k SET n.w = r.value RETURN n.k, n.w ORDER BY n.k"),
            (json{{1, 10}, {2, 20}}));

  // A list of rows as a parameter: SET n += r writes every key as given,
  // and r.value is the key's value, never the row.
  DalqQueryParams* p = params_of({{"rows", R"([{"k": 1, "value": 5, "K": 7, "id": 3}, {"k": 2, "value": 6, "K": 8, "id": 4}])"}});
  EXPECT_EQ(rows("UNWIND $rows AS r MATCH (n:P {k: r.k}) SET n += r RETURN n.k, n.value, n.K, n.id ORDER BY n.k", p),
            json::parse(R"([[1, 5, 7, 3], [2, 6, 8, 4]])"));
  EXPECT_EQ(rows("UNWIND $rows AS r MATCH (n:P) WHERE n.k = r.k SET n.x = r.value, n.y = r.K RETURN n.k, n.x, n.y, "
                 "r.value ORDER BY n.k",
                 p),
            json::parse(R"([[1, 5, 7, 5], [2, 6, 8, 6]])"));
  EXPECT_EQ(rows("UNWIND $rows AS r MERGE (z:Z {k: r.k, K: r.K}) ON CREATE SET z.value = r.value RETURN z.k, z.K, "
                 "z.value ORDER BY z.k",
                 p),
            json::parse(R"([[1, 7, 5], [2, 8, 6]])"));
  // The shapes the write fast paths take: rows written without a RETURN.
  EXPECT_EQ(run("UNWIND $rows AS r CREATE (:Y {a: r.K, b: r.k, c: r.value, d: r.id})", p), "");
  EXPECT_EQ(run("UNWIND $rows AS r MERGE (m:M {k: r.k}) SET m.v = r.value, m.K = r.K", p), "");
  dalq_query_params_free(p);
  EXPECT_EQ(run("UNWIND BIND('t') AS r CREATE (:B {v: r.value, rid: r.rowid, r2: r.__rowid})"), "");
  EXPECT_EQ(rows("MATCH (y:Y) RETURN y.a, y.b, y.c, y.d ORDER BY y.b"), json::parse(R"([[7, 1, 5, 3], [8, 2, 6, 4]])"));
  EXPECT_EQ(rows("MATCH (m:M) RETURN m.k, m.K, m.v ORDER BY m.k"), json::parse(R"([[1, 7, 5], [2, 8, 6]])"));
  EXPECT_EQ(rows("MATCH (b:B) RETURN b.v, b.rid, b.r2 ORDER BY b.v"), json::parse(R"([[10, 11, 12], [20, 21, 22]])"));
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.name, n.k, n.v, n.rid, n.r2, n.w, n.value, n.K, n.id, n.x, n.y ORDER BY n.k"),
            json::parse(R"([["a", 1, 10, 11, 12, 10, 5, 7, 3, 5, 7], ["b", 2, 20, 21, 22, 20, 6, 8, 4, 6, 8]])"));
  EXPECT_EQ(rows("MATCH (n) RETURN labels(n)[0] AS l, count(*) ORDER BY l"),
            json::parse(R"([["B", 2], ["M", 2], ["P", 2], ["W", 2], ["Y", 2], ["Z", 2]])"));
}

INSTANTIATE_TEST_SUITE_P(BothWriteRoads, HostileNames, ::testing::Values(nullptr, "0"));

}  // namespace
}  // namespace capi_test
