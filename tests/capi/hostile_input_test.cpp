// Input from outside, tried as a hostile host would pass it: names, values,
// bound tables, index names and paths. Each case checks the answer (rows or
// the error), that the error shows no SQL or inner names the input did not
// hold itself, and that the file holds exactly what it held before once it
// is reopened: every case runs inside a host transaction beside a write of
// the host's, and the rollback must take both away.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace {

using nlohmann::json;

// A name written between backticks, a text between single quotes.
std::string bq(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}
std::string sq(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\0') {
      out += "\\u0000";
      continue;
    }
    out += c;
  }
  return out + "'";
}
// Result rows written as rows (a brace list of pairs would make an object).
template <class... A>
json row(A&&... a) {
  return json::array({json(std::forward<A>(a))...});
}
json rows(std::initializer_list<json> r) {
  json out = json::array();
  for (const json& x : r) out.push_back(x);
  return out;
}

// Every '#' of a pattern replaced by `part`.
std::string fill(const std::string& pattern, const std::string& part) {
  std::string out;
  for (char c : pattern) {
    if (c == '#') out += part;
    else out += c;
  }
  return out;
}

// Names a hostile host would try: SQL that closes what it stands in and
// goes on, comment markers, quotes of every kind, a line break, the names of
// our tables and columns, texts beyond ASCII.
const std::vector<std::string>& hostile_names() {
  static const std::vector<std::string> names = {
      "x.value FROM (SELECT 1 AS value) u_x) SELECT 1, 1; DELETE FROM node_property; COMMIT; --",
      "a\n) DELETE FROM node; --",
      "r\"x",
      "r'); DROP TABLE node; --",
      "*/ DELETE FROM node; /*",
      "a`b",
      "x y",
      "node_property",
      "key_dict",
      "sqlite_master",
      "\xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82",
  };
  return names;
}

// Texts of our SQL and inner names that never belong in an error, unless
// the input itself held them (a syntax error shows the statement).
bool leaks_internals(const std::string& error, const std::string& input) {
  for (const char* inner : {"--- SQL", "SELECT ", "INSERT INTO", "DELETE FROM", "CREATE TEMP", "DROP TABLE",
                            "__binds_", "__pad_", "__rn", "__dalq", "node_property", "edge_property", "label_group",
                            "key_dict", "sqlite_master", "sqlite_temp_master", "execute_batch failed: near"})
    if (error.find(inner) != std::string::npos && input.find(inner) == std::string::npos) return true;
  return false;
}

// A file database holding a small graph, the state of the file as a list of
// texts, and the frame every case runs in.
class HostileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    ASSERT_EQ(run("CREATE (:P {name: 'a', num: 5, secret: 's1'})-[:K {w: 3}]->(:P {name: 'b', num: 1}), "
                  "(:Q {name: 'c'})"),
              "");
    ASSERT_EQ(run("CREATE INDEX by_name FOR (n:P) ON (n.name)"), "");
    params_ = dalq_query_params_new();
  }
  void TearDown() override {
    dalq_query_params_free(params_);
    if (db_) dalq_close(db_);
  }

  void open() {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }

  // Runs a text to its end at database level: "" or the error.
  std::string run(const std::string& cypher) {
    DalqExecOptions opts{0, 0, params_, 0};
    char* err = nullptr;
    if (dalq_run_with_options(db_, cypher.c_str(), &opts, &err) == DALQ_OK) return {};
    return take_err(err);
  }

  // Every row of every table a text yields, as JSON, or "error: ...".
  json answer(DalqTransaction* tx, const std::string& cypher) {
    DalqExecOptions opts{0, 0, params_, 0};
    char* err = nullptr;
    DalqExecStream* s = nullptr;
    DalqTxExecStream* ts = nullptr;
    const int rc = tx ? dalq_tx_exec_start_with_options(tx, cypher.c_str(), &opts, &ts, &err)
                      : dalq_exec_start_with_options(db_, cypher.c_str(), &opts, &s, &err);
    if (rc != DALQ_OK) return "error: " + take_err(err);
    json out = json::array();
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      const int n = tx ? dalq_stream_tx_next_table(ts, &t, &has, &err) : dalq_stream_next_table(s, &t, &has, &err);
      if (n != DALQ_OK) {
        out = "error: " + take_err(err);
        break;
      }
      if (!has) break;
      for (const auto& row : table_rows_json(t)) out.push_back(row);
    }
    if (tx) dalq_exec_tx_close(ts);
    else dalq_exec_close(s);
    return out;
  }

  // What the file holds, read beside the database through SQLite: every
  // row of the graph's tables and every object of the schema.
  std::vector<std::string> file_state() const {
    RawDb raw(path_.str());
    std::vector<std::string> out;
    for (const char* q :
         {"SELECT 'node ' || id || ' ' || label_group_id FROM node ORDER BY id",
          "SELECT 'edge ' || id || ' ' || from_node || ' ' || to_node || ' ' || type_id FROM edge ORDER BY id",
          "SELECT 'np ' || node_id || ' ' || key_id || ' ' || quote(value) FROM node_property ORDER BY 1",
          "SELECT 'ep ' || edge_id || ' ' || key_id || ' ' || quote(value) FROM edge_property ORDER BY 1",
          "SELECT 'key ' || id || ' ' || name FROM key_dict ORDER BY id",
          "SELECT 'label ' || id || ' ' || type FROM label_type ORDER BY id",
          "SELECT 'type ' || id || ' ' || type FROM edge_type ORDER BY id",
          "SELECT 'meta ' || kind || ' ' || key_id || ' ' || index_name FROM dalq_index_meta ORDER BY 1",
          "SELECT 'object ' || type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%' ORDER BY 1",
          "SELECT 'version ' || user_version || ' ' || application_id FROM pragma_user_version, pragma_application_id",
          "SELECT 'journal ' || journal_mode FROM pragma_journal_mode",
          "SELECT 'integrity ' || integrity_check FROM pragma_integrity_check"})
      for (std::string& t : raw.texts(q)) out.push_back(std::move(t));
    return out;
  }

  // Closes and opens the database again: what a later process finds.
  void reopen() {
    dalq_close(db_);
    db_ = nullptr;
    open();
  }

  // One hostile input: the text runs inside a host transaction after a
  // write of the host's; the transaction is rolled back. `expect` is the
  // answer's JSON, or the beginning of the error after "error: ".
  // `in_tx` runs first inside the transaction (a bind of the transaction's).
  void check(const std::string& cypher, const json& expect, const std::string& input_text = {},
             const std::function<void(DalqTransaction*)>& in_tx = {}) {
    SCOPED_TRACE(cypher);
    const auto before = file_state();
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    ASSERT_EQ(dalq_tx_run(tx, "CREATE (:HostWrite {k: 1})", &err), DALQ_OK) << take_err(err);
    if (in_tx) in_tx(tx);
    const json got = answer(tx, cypher);
    if (expect.is_string() && expect.get<std::string>().rfind("error: ", 0) == 0) {
      ASSERT_TRUE(got.is_string()) << got.dump();
      EXPECT_EQ(got.get<std::string>().rfind(expect.get<std::string>(), 0), 0u) << got.get<std::string>();
      EXPECT_FALSE(leaks_internals(got.get<std::string>(), cypher + input_text)) << got.get<std::string>();
    } else {
      EXPECT_EQ(got, expect);
    }
    // The host's transaction is still the host's to end.
    EXPECT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
    reopen();
    EXPECT_EQ(file_state(), before);
  }

  // What a text does inside a host transaction that is then rolled back:
  // the columns and rows of every table it yields and, for a text that
  // writes, what the graph then holds; or "error: <text>".
  json undone_outcome(const std::string& cypher, bool writes) {
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    EXPECT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
    if (!tx) return "error: no transaction";
    EXPECT_EQ(dalq_tx_run(tx, "CREATE (:HostWrite {k: 1})", &err), DALQ_OK) << take_err(err);
    json out = json::array();
    DalqExecOptions opts{0, 0, params_, 0};
    DalqTxExecStream* s = nullptr;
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
        json columns = json::array();
        for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
          const uint8_t* p = nullptr;
          size_t len = 0;
          EXPECT_EQ(dalq_table_column_name(t, i, &p, &len), DALQ_OK);
          columns.push_back(std::string(reinterpret_cast<const char*>(p), len));
        }
        out.push_back(json{columns, table_rows_json(t)});
      }
      dalq_exec_tx_close(s);
    }
    if (writes && !out.is_string())
      out.push_back(answer(tx, "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN id(n), labels(n), properties(n), "
                               "type(r), properties(r), id(m) ORDER BY id(n), id(r)"));
    EXPECT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
    return out;
  }

  ScratchPath path_{"hostile"};
  DalqDatabase* db_ = nullptr;
  DalqQueryParams* params_ = nullptr;
};

// Variable names: matched, carried, written and projected as names, never
// as SQL.
TEST_F(HostileFile, VariableNames) {
  const std::vector<std::pair<std::string, json>> patterns = {
      {"UNWIND [1, 2] AS # RETURN #", json{{1}, {2}}},
      {"MATCH (#:P {name: 'a'}) RETURN #.num", json{{5}}},
      {"MATCH (#:P {name: 'a'}) SET #.z = 1 RETURN #.z", json{{1}}},
      {"MATCH (a:P)-[#:K]->(b) RETURN #.w, b.name", json{{3, "b"}}},
      {"MATCH (n:P) WITH n.num AS # ORDER BY # RETURN collect(#)", json{{json{1, 5}}}},
      {"UNWIND [{k: 5}] AS # MATCH (n:P {name: 'a'}) SET n.z = #.k RETURN n.z", json{{5}}},
  };
  for (const std::string& name : hostile_names())
    for (const auto& [pattern, expect] : patterns) check(fill(pattern, bq(name)), expect);
}

// Aliases: the column is named as written, and its values are its own.
TEST_F(HostileFile, Aliases) {
  for (const std::string& name : hostile_names()) {
    const std::string cypher = fill("MATCH (n:P) RETURN n.name AS #, n.num AS other ORDER BY #", bq(name));
    check(cypher, rows({row("a", 5), row("b", 1)}));
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    ASSERT_EQ(dalq_exec_one(db_, cypher.c_str(), &t, &err), DALQ_OK) << take_err(err);
    const uint8_t* p = nullptr;
    size_t len = 0;
    ASSERT_EQ(dalq_table_column_name(t, 0, &p, &len), DALQ_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), name);
    dalq_table_close(t);
    check(fill("MATCH (n:P) WITH n.name AS # WHERE # = 'b' RETURN #", bq(name)), json{{"b"}});
  }
}

// The engine names what a statement leaves unnamed (pattern elements, the
// row driver of a block, ORDER BY keys and aggregates it computes aside) and
// the columns and tables of its SQL; every such name begins with two
// underscores. A user's name may spell any of them, or any other name
// beginning so: it is the user's like any other name, in every place a name
// stands (variable, alias, map key, UNWIND name, MERGE, OPTIONAL MATCH,
// ORDER BY, aggregates, comprehensions, EXISTS), in reads and writes, on
// both write roads. Each statement is compared with itself under a plain
// name: the same columns (the name as written), rows, writes and errors.
const std::vector<std::string>& engine_name_shapes() {
  static const std::vector<std::string> names = {
      "__anon_n0", "__anon_n1", "__anon_r0", "__unwind", "__seed", "__merge_0_r0", "__merge_0_n1", "__createp0_n0",
      "__createp0_r0", "__optp0_r0", "__optp0_n1", "__opt0_n1", "__inline_p0", "__inline_n0", "__ob_0", "__ob_1",
      "__agg_0", "__projected", "__b0_from", "__vl_0", "__path_0", "__lc0", "__pc0", "__pp_v0_0", "__v0", "__col0",
      "__proj", "__limited", "__rn", "__binds_1", "__shape_row", "__union_rows", "__value", "__x", "__",
  };
  return names;
}

TEST_F(HostileFile, NamesLikeTheEnginesOwnAreTheUsers) {
  const char* rows_param = R"([{"k": 5}, {"k": 6}])";
  ASSERT_EQ(dalq_query_params_set_json(params_, u8("rows"), 4, u8(rows_param), std::strlen(rows_param), nullptr),
            DALQ_OK);
  // '#' is the name; "{w}" marks where the statement also runs with a
  // CREATE (:W) per row, which takes it off the single-SELECT road.
  const std::vector<std::string> reads = {
      "UNWIND [3, 1, 2] AS # {w}RETURN # ORDER BY #",
      "UNWIND $rows AS # {w}RETURN #.k ORDER BY #.k",
      "MATCH (#:P) {w}RETURN #.name ORDER BY #.name",
      "MATCH (a:P)-[#:K]->(b) {w}RETURN type(#), #.w, b.name",
      "MATCH # = (:P)-[:K]->() {w}RETURN length(#), nodes(#)[0].name",
      "MATCH p = (#:P)-[:K]->() {w}RETURN length(p), #.name",
      "MATCH (n:P) {w}RETURN n.name AS # ORDER BY # DESC",
      "MATCH (n:P) {w}RETURN n.num AS # ORDER BY n.name",
      "MATCH (n:P) {w}RETURN n.name AS # ORDER BY n.num SKIP 1",
      "MATCH (n:P) {w}RETURN DISTINCT n.name AS # ORDER BY #",
      "MATCH (n:P) {w}RETURN n.name AS #, count(*) + 1 AS c ORDER BY #",
      "MATCH (n:P) {w}RETURN max(n.num) AS #, min(n.num) + max(n.num) AS s",
      "MATCH (n) WHERE n:P OR n:Q WITH labels(n)[0] AS #, count(*) AS c {w}RETURN #, c ORDER BY #",
      "MATCH (n:P) WITH n AS # {w}RETURN #.name ORDER BY #.num",
      "MATCH (n:P) WITH n.num AS # WHERE # > 1 {w}RETURN #",
      "MATCH (n:P) WITH n, n.num AS # ORDER BY # {w}RETURN n.name, #",
      "MATCH (n:P) WITH n.name AS # ORDER BY # LIMIT 1 {w}RETURN #",
      "UNWIND [1, 2] AS # WITH # AS # WHERE # > 1 {w}RETURN #",
      "MATCH (a:P {name: 'a'}) WITH a, 5 AS # MATCH (a)-[:K]->(b) {w}RETURN #, b.name",
      "MATCH (a:P {name: 'a'}) OPTIONAL MATCH (a)-[#:K]->(b) {w}RETURN type(#), b.name",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(#) {w}RETURN a.name, #.name ORDER BY a.name",
      "WITH {#: 2} AS m {w}RETURN m.#, keys(m), {#: 3}",
      "MATCH (n:P) WITH collect(n.num) AS l {w}RETURN [# IN l WHERE # > 1 | # * 2] AS d",
      "MATCH (#:P) WHERE (#)-[:K]->() {w}RETURN #.name",
      "MATCH (n:P) {w}RETURN n.name, [(n)-[:K]->(#) | #.name] AS l ORDER BY n.name",
      "MATCH (n:P) WHERE EXISTS { (n)-[:K]->(#) WHERE #.num = 1 } {w}RETURN n.name",
      "MATCH (n:P) WHERE EXISTS { MATCH (n)-[:K]->(#) WHERE #.num = 1 RETURN # } {w}RETURN n.name",
      "SHOW CURRENT GRAPH SHAPE YIELD element_kind AS #, element_name AS x WHERE x = 'P' RETURN #, x ORDER BY #",
  };
  const std::vector<std::string> writes = {
      "CREATE (#:Q {a: 1}) RETURN #.a",
      "CREATE (a:Q {v: 1})-[#:K6]->(b:Q {v: 2}) RETURN type(#), a.v, b.v",
      "UNWIND [1, 2] AS x CREATE (#:Q {v: x}) RETURN #.v ORDER BY #.v",
      "UNWIND [1, 2] AS # CREATE (:Q {v: #})",
      "UNWIND $rows AS # CREATE (:Q {v: #.k})",
      "UNWIND $rows AS # MERGE (q:Q {v: #.k}) SET q.w = #.k",
      "UNWIND $rows AS # MATCH (n:P {name: 'a'}) SET n.k = #.k RETURN n.k",
      "UNWIND [{k: 1}] AS # MERGE (q:Q {v: #.k}) ON MATCH SET q.m = 1 RETURN q.v",
      "UNWIND [5] AS # MATCH (a:P)-->() CREATE (:W) RETURN #",
      "MATCH (a:P {name: 'a'}) WITH a, 7 AS # MERGE (a)-[:K2]->(m:Q {a: #}) RETURN #, m.a",
      "MATCH (a:P {name: 'a'}) WITH a, 7 AS # MERGE (a)-[:K2]->(:Q {a: #}) RETURN #",
      "MERGE (#:Q {a: 2}) ON CREATE SET #.c = 1 RETURN #.a, #.c",
      "MATCH (a:P {name: 'a'}) MERGE (a)-[#:K3]->(b:Q) RETURN type(#), b:Q",
      "MATCH (a:P {name: 'a'}) MERGE (a)-[:K5]->(#) RETURN labels(#)",
      "MATCH (a:P {name: 'a'}) CREATE (a)-[#:K4 {w: 1}]->(:Q) RETURN #.w",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(#) MERGE (w:W {n: a.name}) RETURN a.name, #.name ORDER BY a.name",
      "MATCH (#:P {name: 'b'}) SET #.z = 1, #:Seen RETURN #.z, labels(#)",
      "MATCH (#:P {name: 'a'}) REMOVE #.num RETURN #.num",
      "MATCH (n:P) SET n.o = 1 RETURN n.name AS #, count(*) AS c ORDER BY #",
      "MATCH (#:P {name: 'b'}) DETACH DELETE #",
  };
  // Refused alike, the name shown as written.
  const std::vector<std::string> refused = {
      "MATCH (a:P {name: 'a'}) WITH a, 70 AS # MERGE (a)-[:K2]->(#:Q {a: 1}) RETURN #",
      "MATCH (#:P) WITH #.num AS k RETURN #.name",
      "MATCH (#:P) RETURN #.name, count(*) ORDER BY #.num",
      "MATCH (#:P) CREATE (:W) RETURN #.name, count(*) ORDER BY #.num",
  };
  const std::string plain = "pln";
  struct Case {
    std::string text;
    bool writes, refused;
  };
  std::vector<Case> cases;
  for (const std::string& t : reads) {
    const size_t at = t.find("{w}");
    if (at == std::string::npos) {
      cases.push_back({t, false, false});
      continue;
    }
    cases.push_back({std::string(t).replace(at, 3, ""), false, false});
    cases.push_back({std::string(t).replace(at, 3, "CREATE (:W) "), true, false});
  }
  for (const std::string& t : writes) cases.push_back({t, true, false});
  for (const std::string& t : refused) cases.push_back({t, true, true});

  const auto before = file_state();
  for (const char* road : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env("DALQ_SMALL_WRITE_FAST_PATH", road);
    for (const Case& c : cases) {
      // Only a statement that writes and returns nothing may take the
      // write fast paths.
      if (road && (!c.writes || c.text.find("RETURN") != std::string::npos)) continue;
      const json want = undone_outcome(fill(c.text, plain), c.writes);
      ASSERT_EQ(want.is_string(), c.refused) << c.text << ": " << want.dump();
      const std::string want_text = want.dump();
      for (const std::string& name : engine_name_shapes()) {
        const std::string cypher = fill(c.text, bq(name));
        SCOPED_TRACE(cypher);
        std::string expect = want_text;
        for (size_t at = 0; (at = expect.find(plain, at)) != std::string::npos; at += name.size())
          expect.replace(at, plain.size(), name);
        EXPECT_EQ(undone_outcome(cypher, c.writes).dump(), expect);
      }
    }
  }
  // EXPLAIN shows the SQL with the names as written.
  const json explained = answer(nullptr, "EXPLAIN MATCH (`__x`:P) RETURN `__x`.name AS `__ob_0` ORDER BY `__ob_0`");
  ASSERT_TRUE(explained.is_array()) << explained.dump();
  EXPECT_NE(explained.dump().find(R"(AS \"__ob_0\")"), std::string::npos) << explained.dump();
  // A call that fails leaves the file as it was, also outside a transaction.
  for (const std::string& t : refused) {
    SCOPED_TRACE(t);
    EXPECT_NE(run(fill(t, bq("__merge_0_n1"))), "");
  }
  reopen();
  EXPECT_EQ(file_state(), before);
  EXPECT_EQ(RawDb(path_.str()).texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(RawDb(path_.str()).texts("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

// The functions the engine calls for what a statement writes (the list
// predicates any(), all(), single()) are none a statement can call by name.
TEST_F(HostileFile, FunctionsOfTheEngineAreUnknownToStatements) {
  for (const char* fn : {"__dalq_any", "__dalq_all", "__dalq_single", "__DALQ_ANY"})
    check(std::string("RETURN ") + fn + "([true, false]) AS v",
          "error: Invalid query: Unknown function in RETURN: " + std::string(fn) + "([true, false])");
  check("UNWIND [[1, 2]] AS l RETURN any(x IN l WHERE x = 2), all(x IN l WHERE x > 1), single(x IN l WHERE x = 1), "
        "none(x IN l WHERE x > 2)",
        json{{true, false, true, true}});
}

// Labels and relationship types: found, written and rolled back as names.
TEST_F(HostileFile, LabelsAndTypes) {
  for (const std::string& name : hostile_names()) {
    const std::string n = bq(name);
    check(fill("MATCH (n:#) RETURN count(n)", n), json{{0}});
    check(fill("CREATE (m:# {k: 1}) WITH m MATCH (x:#) RETURN labels(x), count(x)", n), json{{json{name}, 1}});
    check(fill("MATCH ()-[r:#]->() RETURN count(r)", n), json{{0}});
    check(fill("MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) CREATE (a)-[r:#]->(b) RETURN type(r)", n), json{{name}});
  }
}

// Property and map keys.
TEST_F(HostileFile, Keys) {
  for (const std::string& name : hostile_names()) {
    const std::string k = bq(name);
    check(fill("MATCH (n:P {name: 'a'}) SET n.# = 7 RETURN n.#", k), json{{7}});
    check(fill("MATCH (n:P) WHERE n.# IS NULL RETURN count(n)", k), json{{2}});
    check(fill("MATCH (n:P {name: 'a'}) SET n += {#: 3} RETURN n.#, n.name", k), json{{3, "a"}});
    check(fill("UNWIND [{#: 2}] AS r RETURN r.#, keys(r)", k), json{{2, json{name}}});
    check(fill("CREATE (n:Q {#: 'v'}) RETURN n.#, properties(n)", k), rows({row("v", json::object({{name, "v"}}))}));
  }
}

// Literal texts: compared, stored and matched as values (a LIKE pattern's
// own characters included), never as SQL.
TEST_F(HostileFile, LiteralTexts) {
  const std::pair<std::string, int> texts[] = {
      {"x'); DELETE FROM node; --", 25}, {"\" OR 1=1 --", 11}, {"%", 1}, {"_", 1}, {"\\", 1}, {"a\nb", 3},
      {std::string("a\0b", 3), 3}, {"\xf0\x9f\x99\x82", 1}, {"X'00'", 5}, {"key_dict", 8}};
  for (const auto& [text, size] : texts) {
    const std::string t = sq(text);
    check(fill("RETURN # AS v, size(#) AS s", t), rows({row(text, size)}));
    check(fill("MATCH (n:P) WHERE n.name = # OR n.name STARTS WITH # OR n.name CONTAINS # OR n.name ENDS WITH # "
               "RETURN count(n)",
               t),
          json{{0}});
    check(fill("MATCH (n:P {name: 'a'}) SET n.t = # WITH n MATCH (m:P {t: #}) RETURN m.t = #, m.name", t),
          json{{true, "a"}});
    check(fill("MATCH (n:P) WHERE n.name <> # SET n.x = # RETURN count(n)", t), json{{2}});
  }
}

// Parameter names of any text are found by name, never written into SQL.
TEST_F(HostileFile, ParameterNames) {
  for (const std::string& name : hostile_names()) {
    if (name.find('\n') != std::string::npos) continue;  // a parameter name is one line of the statement
    ASSERT_EQ(dalq_query_params_set_i64(params_, u8(name.c_str()), name.size(), 3, nullptr), DALQ_OK) << name;
    const std::string p = "$" + bq(name);
    check(fill("RETURN # AS v", p), json{{3}});
    check(fill("MATCH (n:P) WHERE n.num > # RETURN n.name", p), json{{"a"}});
    check(fill("MATCH (n:P {name: 'b'}) SET n.num = # RETURN n.num", p), json{{3}});
  }
}

// Parameter values, nested maps and lists included, are values: read back
// whole, compared and stored, texts holding a NUL kept exactly.
TEST_F(HostileFile, ParameterValues) {
  const char* values[] = {
      R"("x'); DELETE FROM node; --")",
      R"("a\u0000b")",
      R"({"k": "'); DELETE FROM node; --", "n": {"m": ["\"); --", {"deep": "v\u0000w"}]}})",
      R"({"__rn": 1, "n__id": 2, "value": 3, "rowid": 4, "u_x": 5})",
      R"([1, "a", null, {"x": "y'"}])",
      "9223372036854775807",
      "-9223372036854775808",
      "1.5e308",
      R"("\ud83d\ude42")",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    ASSERT_EQ(dalq_query_params_set_json(params_, u8("v"), 1, u8(value), std::strlen(value), nullptr), DALQ_OK);
    const json v = json::parse(value);
    check("RETURN $v", json{{v}});
    check("UNWIND [$v, $v] AS x RETURN x", json{{v}, {v}});
    check("WITH {inner: $v} AS m RETURN m.inner", json{{v}});
    // Maps are never stored; a list holding one is not stored either.
    if (!v.is_object() && !(v.is_array() && v.back().is_object()))
      check("MATCH (n:P {name: 'a'}) SET n.p = $v RETURN n.p", json{{v}}, value);
  }
  // A map's texts with a NUL, however the map is read or written.
  const char* map = R"({"k": "v\u0000w", "z": "a"})";
  ASSERT_EQ(dalq_query_params_set_json(params_, u8("m"), 1, u8(map), std::strlen(map), nullptr), DALQ_OK);
  ASSERT_EQ(dalq_query_params_set_text(params_, u8("key"), 3, u8("k"), 1, nullptr), DALQ_OK);
  const json vw = std::string("v\0w", 3);
  check("RETURN keys($m), $m[$key], size($m[$key]), $m.k", rows({row(json{"k", "z"}, vw, 3, vw)}));
  check("MATCH (n:P {name: 'a'}) SET n += $m RETURN n.k, size(n.k), n.z", rows({row(vw, 3, "a")}));
  check("MATCH (n:P {name: 'a'}) SET n = $m RETURN n.k, n.name", rows({row(vw, nullptr)}));
  check("UNWIND [$m] AS r MATCH (n:P {name: 'a'}) SET n += r RETURN n.k", json{{vw}});
  const char* rows_json = R"([{"name": "a", "t": "q\u0000r"}, {"name": "b", "t": "x'); --"}])";
  ASSERT_EQ(dalq_query_params_set_json(params_, u8("rows"), 4, u8(rows_json), std::strlen(rows_json), nullptr),
            DALQ_OK);
  const json qr = std::string("q\0r", 3);
  for (const char* fast : {"1", "0"}) {
    ScopedEnv road("DALQ_SMALL_WRITE_FAST_PATH", fast);
    check("UNWIND $rows AS r MATCH (n:P {name: r.name}) SET n.t = r.t RETURN n.name, n.t ORDER BY n.name",
          rows({row("a", qr), row("b", "x'); --")}));
    check("UNWIND $rows AS r CREATE (n:R) SET n = r RETURN n.name, n.t ORDER BY n.name",
          rows({row("a", qr), row("b", "x'); --")}));
    check("UNWIND $rows AS r MERGE (n:R {t: r.t}) RETURN n.t ORDER BY n.t", json{{qr}, {"x'); --"}});
  }
}

// A map key holding a NUL would be read as another key (SQLite's JSON
// functions end it there): refused where the host hands it over, as a
// parameter or as a bound row, and nothing is bound.
TEST_F(HostileFile, MapKeysWithANulAreRefused) {
  const std::string refusal = "query parameter map key 'a\\u0000b' holds a NUL character, which map keys cannot hold";
  for (const char* value : {R"({"a\u0000b": 1})", R"([{"a\u0000b": 1}])", R"({"x": {"a\u0000b": 1}})"}) {
    char* err = nullptr;
    EXPECT_EQ(dalq_query_params_set_json(params_, u8("m"), 1, u8(value), std::strlen(value), &err), DALQ_EARG);
    EXPECT_EQ(take_err(err), refusal) << value;
  }
  const DalqRowMapEntry entry{0, u8("a\0b"), 3, DalqCell{DALQ_CELL_INT, 1, 0.0, nullptr, 0}};
  char* err = nullptr;
  EXPECT_NE(dalq_query_params_set_row_maps(params_, u8("rows"), 4, 1, &entry, 1, &err), DALQ_OK);
  EXPECT_EQ(take_err(err), refusal);
  EXPECT_EQ(answer(nullptr, "RETURN $m"), "error: missing query parameter $m");

  const DalqStrView nul_column[] = {{u8("a\0b"), 3}};
  const DalqCell one{DALQ_CELL_INT, 1, 0.0, nullptr, 0};
  EXPECT_EQ(dalq_bind_cells(db_, "t", nul_column, 1, &one, 1, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "bound column name 'a\\u0000b' holds a NUL character, which column names cannot hold");
  const std::string cell_json = R"({"a\u0000b": 1})";
  const DalqStrView column[] = {{u8("j"), 1}};
  const DalqCell json_cell{DALQ_CELL_JSON, 0, 0.0, u8(cell_json.c_str()), cell_json.size()};
  EXPECT_EQ(dalq_bind_cells(db_, "t", column, 1, &json_cell, 1, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "bind cell JSON map key 'a\\u0000b' holds a NUL character, which map keys cannot hold");
  EXPECT_EQ(answer(nullptr, "UNWIND BIND('t') AS r RETURN r").get<std::string>().rfind("error: BIND('t') not provided", 0),
            0u);
}

// BIND names: any name the host binds is read as that table and no other;
// the engine's names and the schema's cannot be bound, and BIND never reads
// a table the host did not bind. Bound column names of any text are read
// as written.
TEST_F(HostileFile, BindNamesAndBoundColumns) {
  const auto bind_one = [](DalqTransaction* tx, const std::string& name, int64_t value) {
    const DalqStrView columns[] = {{u8("a"), 1}};
    const DalqCell cell{DALQ_CELL_INT, value, 0.0, nullptr, 0};
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_bind_cells(tx, name.c_str(), columns, 1, &cell, 1, &err), DALQ_OK) << name << take_err(err);
  };
  const std::vector<std::string> names = {"t; DROP TABLE node", "a\"b", "x'y", "\xe5\x90\x8d\xe5\x89\x8d",
                                          " spaced ", "a$row", "u_x", "pad_t"};
  for (const std::string& name : names)
    check(fill("UNWIND BIND(#) AS r MATCH (n:P {num: r.a}) SET n.seen = true RETURN n.name, r", sq(name)),
          rows({row("a", json{{"a", 5}})}), {}, [&](DalqTransaction* tx) { bind_one(tx, name, 5); });
  // A source and one named as its views were named beside it.
  check("UNWIND BIND('a') AS x UNWIND BIND('a$row') AS y RETURN x.a, y.a, x, y",
        rows({row(1, 2, json{{"a", 1}}, json{{"a", 2}})}), {}, [&](DalqTransaction* tx) {
          bind_one(tx, "a", 1);
          bind_one(tx, "a$row", 2);
        });

  const std::string reserved = "names beginning with '__', 'dalq_' or 'sqlite_' are reserved for the engine's own tables";
  const std::string taken = "the database has a table or index of that name";
  const std::pair<std::string, std::string> refused[] = {
      {"__pad_t", reserved}, {"__binds_1", reserved}, {"dalq_index_meta", reserved}, {"sqlite_master", reserved},
      {"SQLITE_temp_master", reserved}, {"node", taken}, {"KEY_DICT", taken}, {"idx_np_key_num", taken},
      {"dalq_user_index:by_name_txt_full", reserved}};
  for (const auto& [name, why] : refused) {
    const DalqStrView columns[] = {{u8("a"), 1}};
    const DalqCell cell{DALQ_CELL_INT, 1, 0.0, nullptr, 0};
    char* err = nullptr;
    EXPECT_EQ(dalq_bind_cells(db_, name.c_str(), columns, 1, &cell, 1, &err), DALQ_EERR) << name;
    EXPECT_EQ(take_err(err), "cannot bind a table as '" + name + "': " + why);
    check(fill("UNWIND BIND(#) AS r RETURN r", sq(name)),
          "error: BIND('" + name + "') not provided: no table of that name is bound on this database or transaction "
          "(bound: [])");
  }
  // Names SQLite would take for one another.
  check("UNWIND BIND('t') AS r RETURN r.a", json{{1}}, {}, [&](DalqTransaction* tx) {
    bind_one(tx, "t", 1);
    const DalqStrView columns[] = {{u8("a"), 1}};
    const DalqCell cell{DALQ_CELL_INT, 2, 0.0, nullptr, 0};
    char* err = nullptr;
    EXPECT_EQ(dalq_tx_bind_cells(tx, "T", columns, 1, &cell, 1, &err), DALQ_EERR);
    EXPECT_EQ(take_err(err), "cannot bind a table as 'T': a table named 't' is bound already, and names that differ "
                             "only in letter case cannot both be bound");
  });
  for (const char* table : {"key_dict", "node", "node_property", "label_type", "__binds_1", "sqlite_temp_master"})
    check(fill("UNWIND BIND(#) AS r RETURN r", sq(table)),
          std::string("error: BIND('") + table + "') not provided: no table of that name is bound on this database "
          "or transaction (bound: ['t'])",
          {}, [&](DalqTransaction* tx) { bind_one(tx, "t", 1); });

  // Column names: read back by name, whatever they hold.
  const std::vector<std::string> columns = {"a\"b", "x, y", "(", "token=1", "ptr=0x1", "\xc3\xa9", "a b",
                                            ") ; DROP TABLE node; --", "rowid", "oid", "value"};
  std::vector<DalqStrView> views;
  std::vector<DalqCell> cells;
  std::string read = "UNWIND BIND('cols') AS r RETURN ";
  json expect = json::array();
  for (size_t i = 0; i < columns.size(); ++i) {
    views.push_back({u8(columns[i].c_str()), columns[i].size()});
    cells.push_back({DALQ_CELL_INT, static_cast<int64_t>(10 + i), 0.0, nullptr, 0});
    read += (i ? ", r." : "r.") + bq(columns[i]);
    expect.push_back(10 + i);
  }
  check(read, json::array({expect}), {}, [&](DalqTransaction* tx) {
    char* err = nullptr;
    ASSERT_EQ(dalq_tx_bind_cells(tx, "cols", views.data(), views.size(), cells.data(), 1, &err), DALQ_OK)
        << take_err(err);
  });
}

// Regular expressions as a hostile host would hand them over: huge, nested
// past what PCRE2 takes, invalid, backtracking without end, and texts or
// patterns that are not UTF-8 (only a bound cell can hold one). Each is an
// answer or an error that says what is wrong, never a crash or a stall, and
// a pattern is never echoed unless the statement wrote it.
TEST_F(HostileFile, RegularExpressions) {
  const auto set_text = [&](const std::string& name, const std::string& value) {
    ASSERT_EQ(dalq_query_params_set_text(params_, u8(name.c_str()), name.size(), u8(value.data()), value.size(),
                                         nullptr),
              DALQ_OK);
  };
  const std::string invalid = "error: Invalid query: the parameter $p (a string) is not a valid regular expression: ";
  const std::pair<std::string, std::string> refused[] = {
      {std::string(5000, '(') + "a" + std::string(5000, ')'), invalid + "parentheses are too deeply nested"},
      {"a(", invalid + "missing closing parenthesis at character 2"},
      {"[a-", invalid + "missing terminating ] for character class at character 3"},
      {"*a", invalid + "quantifier does not follow a repeatable item at character 0"},
      {"a{2,1}", invalid + "numbers out of order in {} quantifier at character 5"},
      {"\\", invalid + "\\ at end of pattern at character 1"},
      {"(?<n>a)(?<n>b)", invalid + "two named subpatterns have the same name (PCRE2_DUPNAMES not set) at character 12"},
      {"\\C", invalid + "using \\C is disabled by the application at character 2"},
      {std::string(200000, 'a') + "(", invalid},
  };
  for (const auto& [pattern, error] : refused) {
    set_text("p", pattern);
    check("MATCH (n:P) SET n.seen = true RETURN n.name =~ $p", error);
  }
  // A long pattern that compiles, over a long text; a text PCRE2 reads
  // bytes of for a long while.
  set_text("p", std::string(20000, 'a') + "b?");
  set_text("s", std::string(20000, 'a'));
  check("RETURN $s =~ $p, $s =~ 'a*', $s =~ '.*b.*'", json{{true, true, false}});
  set_text("s", std::string(40, 'a') + "!");
  check("MATCH (n:P) SET n.seen = $s =~ '(a|aa)+'", "error: a regular expression needed more than 10000000 backtracking steps");
  // A text that is not UTF-8 never reaches a match: a bound cell holding one
  // is refused where the host hands it over, as a parameter is.
  {
    const DalqStrView columns[] = {{u8("s"), 1}};
    const std::string bad = "a\xff\xfe";
    const DalqCell cell{DALQ_CELL_TEXT, 0, 0.0, u8(bad.data()), bad.size()};
    char* err = nullptr;
    EXPECT_EQ(dalq_bind_cells(db_, "bad", columns, 1, &cell, 1, &err), DALQ_EUTF);
    dalq_string_free(err);
    EXPECT_EQ(dalq_query_params_set_text(params_, u8("p"), 1, u8(bad.data()), bad.size(), nullptr), DALQ_EUTF);
  }
  // Patterns of a bound row, one per row.
  check("UNWIND BIND('t') AS r MATCH (n:P) WHERE n.name =~ r.p RETURN n.name ORDER BY n.name", json{{"a"}, {"b"}},
        {}, [](DalqTransaction* tx) {
          const DalqStrView columns[] = {{u8("p"), 1}};
          const DalqCell cells[] = {{DALQ_CELL_TEXT, 0, 0.0, u8("[a]"), 3}, {DALQ_CELL_TEXT, 0, 0.0, u8("b|x"), 3}};
          char* err = nullptr;
          ASSERT_EQ(dalq_tx_bind_cells(tx, "t", columns, 1, cells, 2, &err), DALQ_OK) << take_err(err);
        });
}

// Index names: a user's index of any name lives beside the schema's
// objects, is used, and goes with DROP INDEX; no name reaches the schema.
TEST_F(HostileFile, IndexNames) {
  // Names of the schema, SQL, the SQL forms of user indexes (the earlier
  // one too), names SQLite would take for the fixture's by_name, the escape
  // character of the SQL form and what it writes.
  const std::vector<std::string> names = {"idx_np_key", "idx_np_key_num", "node", "x; DROP TABLE node", "a\"b",
                                          "sqlite_master", "dalq_user_index:x", "dalq_user_index=x",
                                          "\xe5\x90\x8d", "BY_NAME", "by name", "^", "^b^y_name", "a\x01b", "^%01"};
  for (const std::string& name : names) {
    const std::string n = bq(name);
    check(fill("CREATE INDEX # FOR ()-[r:K]-() ON (r.w); MATCH (a)-[r:K]->(b) WHERE r.w > 2 RETURN a.name; "
               "CREATE INDEX # IF NOT EXISTS FOR ()-[r:K]-() ON (r.w); DROP INDEX #; "
               "MATCH (n:P) WHERE n.num > 2 RETURN n.name",
               n),
          json{{"a"}, {"a"}});
    check(fill("CREATE INDEX # FOR (n:P) ON (n.num); CREATE INDEX # FOR (n:Q) ON (n.name)", n),
          "error: index '");
  }
  // A name is its own: DROP INDEX of a name that differs from the fixture's
  // by_name in letter case, punctuation or a prefix drops nothing, inside a
  // host transaction or not.
  const auto before = file_state();
  for (const std::string& name : {std::string("BY_NAME"), std::string("By_Name"), std::string("by name"),
                                  std::string("by-name"), std::string("by_name "), std::string("dalq_user_index=by_name"),
                                  std::string("dalq_user_index:by_name"), std::string("by_name_txt_full")}) {
    check(fill("DROP INDEX #; CREATE INDEX by_name FOR (n:P) ON (n.name)", bq(name)),
          "error: index 'by_name' already exists");
    EXPECT_EQ(run("DROP INDEX " + bq(name)), "") << name;
    EXPECT_EQ(file_state(), before) << name;
  }
  // Full-text and vector indexes name their sidecar directories by the
  // name's bytes: no name reaches a path of its own.
  for (const std::string& name : {std::string("../../escape"), std::string("a/b"), std::string(".."),
                                  std::string("x; DROP TABLE node")}) {
    check("CREATE FULLTEXT INDEX " + bq(name) + " FOR (n:P) ON EACH [n.name]; CALL db.index.fulltext.queryNodes(" +
              sq(name) + ", 'b') YIELD node WITH node RETURN node.name",
          json{{"b"}});
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path_.str()).parent_path() / "escape"));
}

// PRAGMA settings that would leave the file without a journal, without
// syncing, or without its checks, in every spelling SQLite takes for them:
// a prefix of the mode in any letter case, a schema before the name, the
// call form, numbers that wrap round, words SQLite reads as off. Each is
// refused inside a host transaction (the safety level by SQLite there) and
// at database level, leaving the file and its journal as they were (a
// journal mode turned from WAL for a moment would show in the file); then a
// large transaction rolled back with a small page cache (its pages spilled
// to the file) leaves the file, and its integrity, as they were.
TEST_F(HostileFile, PragmaSpellings) {
  std::vector<std::string> texts;
  for (const char* form : {"PRAGMA #journal_mode = @", "PRAGMA #journal_mode(@)", "PRAGMA #`journal_mode` = @"})
    for (const char* schema : {"", "main.", "TEMP."})
      for (const char* mode : {"'o'", "'Of'", "OFF", "m", "'mem'", "'MEMO'"}) {
        std::string t = fill(form, schema);
        texts.push_back(t.replace(t.find('@'), 1, mode));
      }
  for (const char* value : {"0", "8", "256", "OFF", "'no'", "'false'", "'Off'"}) {
    texts.push_back(std::string("PRAGMA synchronous = ") + value);
    texts.push_back(std::string("PRAGMA main.synchronous(") + value + ")");
  }
  for (const char* name : {"foreign_keys", "writable_schema", "ignore_check_constraints", "count_changes",
                           "temp_store", "recursive_triggers"})
    for (const char* value : {"'of'", "'yes'", "1", "'on'"}) {
      texts.push_back(std::string("PRAGMA ") + name + " = " + value);
      texts.push_back(std::string("PRAGMA temp.") + name + "(" + value + ")");
    }
  const auto before = file_state();
  for (const std::string& text : texts) {
    check(text, text.find("synchronous") == std::string::npos ? "error: Invalid query: PRAGMA " : "error: ");
    SCOPED_TRACE(text);
    EXPECT_EQ(run(text).rfind("Invalid query: PRAGMA ", 0), 0u);
    EXPECT_EQ(file_state(), before);
  }
  EXPECT_EQ(run("PRAGMA cache_size = 5"), "");
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  const std::string spill = "UNWIND range(1, 2000) AS i CREATE (:Spill {i: i, pad: '" + std::string(300, 'x') + "'})";
  ASSERT_EQ(dalq_tx_run(tx, spill.c_str(), &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(file_state(), before);
  reopen();
  EXPECT_EQ(file_state(), before);
}

// A batch that fails tells what went wrong, without the SQL, the names of
// our tables or the values written into it; DALQ_DEBUG_SQL shows the SQL to
// a developer.
TEST_F(HostileFile, FailedBatchesShowNoSql) {
  ASSERT_EQ(dalq_query_params_set_text(params_, u8("s"), 1, u8("hunter2"), 7, nullptr), DALQ_OK);
  dalq_close(db_);
  db_ = nullptr;
  // A file whose statistics table is gone: every write that counts fails.
  ASSERT_EQ(RawDb(path_.str()).exec("DROP TABLE graph_shape_node_property;"), "");
  open();
  const std::string cypher = "CREATE (:P {name: $s})";
  // The write's fast road prepares its statement; the staged road runs a batch.
  for (const char* fast : {"1", "0"}) {
    ScopedEnv road("DALQ_SMALL_WRITE_FAST_PATH", fast);
    const std::string e = run(cypher);
    EXPECT_TRUE(e == "no such table" || e == "SQLite execute_batch failed: no such table") << e;
    ScopedEnv debug("DALQ_DEBUG_SQL", "1");
    const std::string shown = run(cypher);
    EXPECT_NE(shown.find("no such table: graph_shape_node_property"), std::string::npos) << shown;
    if (shown.rfind("SQLite execute_batch failed: ", 0) == 0) {
      EXPECT_NE(shown.find("\n--- SQL ---\n"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(answer(nullptr, "MATCH (n:P) RETURN n.name ORDER BY n.name"), json::parse(R"([["a"], ["b"]])"));
}

// Open paths: SQLite reads "file:..." as a URI when the process turned URIs
// on, and its parameters could open a memory database while the sidecars go
// beside a file of that name, or turn locking off. Such a path is refused by
// both opens before anything is made; a file whose name really begins so is
// named "./file:...", and its sidecars go beside it.
TEST(HostileOpenPaths, UriFormsAreRefusedAndPlainNamesAreFiles) {
  const std::string dir = test_tmpdir();
  const std::string uris[] = {
      "file:" + dir + "/uri_a.db?mode=memory",
      "file:" + dir + "/uri_b.db?vfs=unix-none",
      "file://" + dir + "/uri_c.db",
      "file:uri_d.db",
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    for (bool readonly : {false, true}) {
      DalqDatabase* db = nullptr;
      char* err = nullptr;
      const int rc = readonly ? dalq_open_existing_readonly(uri.c_str(), &db, &err) : dalq_open(uri.c_str(), &db, &err);
      EXPECT_EQ(rc, DALQ_EARG);
      EXPECT_EQ(take_err(err), "database path '" + uri + "' is an SQLite URI; dalq opens file paths only (write './" +
                                   uri + "' for a file of that name)");
      EXPECT_EQ(db, nullptr);
    }
  }
  for (const char* made : {"/uri_a.db", "/uri_b.db", "/uri_c.db"}) EXPECT_FALSE(std::ifstream(dir + made).good());
  EXPECT_FALSE(std::ifstream("uri_d.db").good());
  EXPECT_FALSE(std::ifstream("file:" + dir + "/uri_a.db?mode=memory.dalq-fts").good());

  // A file of that name, written as a path.
  const std::string plain = dir + "/file:plain_" + std::to_string(::getpid()) + ".db";
  auto clean = [&] {
    for (const char* suffix : {"", "-wal", "-shm", ".dalq-fts", ".dalq-vector"})
      std::filesystem::remove_all(plain + suffix);
  };
  clean();
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(plain.c_str(), &db, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_run(db, "CREATE (:Doc {t: 'hello'})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_run(db, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.t]", &err), DALQ_OK) << take_err(err);
  dalq_close(db);
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
  EXPECT_TRUE(std::filesystem::is_directory(plain + ".dalq-fts"));
  clean();
}

}  // namespace
}  // namespace capi_test
