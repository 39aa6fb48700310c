// Errors a user can act on: each wrong statement fails with a message that
// names what is wrong in the query's own terms, never with SQL, SQLite's
// constraint names or the engine's inner trees. Also the column names of
// quantifiers and the columns of SHOW CURRENT GRAPH SHAPE ... RETURN *.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class UserErrors : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (:N {name: 'a'})-[:R {w: 1}]->(:N {name: 'b'})"), "");
  }

  // The column names of the one table a text gives, or the error text.
  std::vector<std::string> columns(const std::string& cypher) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher.c_str(), &t, &err) != DALQ_OK) return {"error: " + take_err(err)};
    std::vector<std::string> out;
    for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      if (dalq_table_column_name(t, i, &p, &n) == DALQ_OK) out.emplace_back(reinterpret_cast<const char*>(p), n);
    }
    dalq_table_close(t);
    return out;
  }
};

// Texts that never belong in a user's error.
bool looks_internal(const std::string& e) {
  for (const char* inner : {"--- SQL ---", "CHECK constraint", "execute_batch", "ListComprehensionE", "FunctionE",
                            "VarE(", "Stage3", "Stage4", "Stage5", "DalqExt", "tag 0x", "planning error",
                            "produced no", "ReturnItem", "canonical", "Safety level", "unknown database"})
    if (e.find(inner) != std::string::npos) return true;
  return false;
}

TEST_P(UserErrors, WrongStatementsSayWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      // DELETE of a value that holds no node, relationship or path.
      {"UNWIND [1] AS x DELETE x",
       "TypeError: InvalidArgumentType: DELETE expects a node, a relationship or a path, not an integer"},
      {"WITH {k: 1} AS m DELETE m",
       "TypeError: InvalidArgumentType: DELETE expects a node, a relationship or a path, not a map"},
      {"MATCH (n:N) WITH [n.name] AS l DETACH DELETE l",
       "TypeError: InvalidArgumentType: DELETE expects a node, a relationship or a path, not a list"},
      // Impossible dates are invalid calendar dates, wherever the text is read.
      {"RETURN date('2023-02-29')",
       "Invalid query: invalid date() temporal literal '2023-02-29': invalid temporal value: invalid calendar date"},
      {"RETURN localdatetime('2023-04-31T10:00')",
       "Invalid query: invalid localdatetime() temporal literal '2023-04-31T10:00': invalid temporal value: invalid "
       "calendar date"},
      {"WITH '2023-02-29' AS s RETURN date(s)", "invalid calendar date"},
      // A time takes an offset as its timezone, not a zone's name.
      {"RETURN time({timezone: 'UTC', hour: 1})",
       "Invalid query: a time's timezone must be a UTC offset such as '+01:00', '-08:00' or 'Z', not the zone name "
       "'UTC': a time of day has no date to take the zone's offset from"},
      // EXISTS { MATCH ... WITH ... } needs its RETURN; reading clauses alone
      // and the pattern form need none.
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WITH b MATCH (b)-->(c) } RETURN a.name",
       "Error: Missing RETURN after ')' in EXISTS subquery"},
      {"MATCH (a) WHERE NOT EXISTS { OPTIONAL MATCH (a)-->(b) } AND a.name = 'x' RETURN a",
       "Error: EXISTS { } without RETURN over anything but one MATCH (with its WHERE) is not supported yet"},
      // A reduce() written without its step says how it is written.
      {"RETURN reduce(s = 0, x IN [1, 2, 3])",
       "Error: reduce() is written reduce(accumulator = initial value, variable IN list | expression)"},
      // Shortest paths not searched (a value, no end found by a key) and
      // LOAD CSV are named, where the grammar would point at a token inside
      // them.
      {"MATCH p = allShortestPaths((a:N)-[*..3]->(b:N)) RETURN p", "allShortestPaths(...) is not supported yet"},
      {"MATCH (a:N), (b:N) RETURN SHORTESTPATH((a:N)-[*]-(b)) AS p",
       "shortestPath(...) as a value is not supported yet in this form"},
      {"MATCH (a:N), (b:N) WITH a, b\nRETURN size(allshortestpaths((a)-[r*]-(b)))",
       "allShortestPaths(...) as a value is not supported yet in this form"},
      {"LOAD CSV FROM 'file:///people.csv' AS row CREATE (:N {name: row[0]})",
       "Error: LOAD CSV is not supported yet\n  \u256d\u2500[:1:1]"},
      {"MATCH (n:N) WITH n load csv with headers from 'x.csv' AS row RETURN row",
       "Error: LOAD CSV is not supported yet"},
      // An aggregate in the WHERE of MATCH, alone or inside a comparison.
      {"MATCH (n:N) WHERE count(n) > 1 RETURN n",
       "Invalid query: InvalidAggregation: an aggregating function cannot stand in the WHERE of MATCH; aggregate in "
       "a WITH and filter with its WHERE"},
      {"MATCH (n:N)-[r:R]->(m) WHERE r.w = max(r.w) + 0 RETURN n", "InvalidAggregation"},
  };
  for (const auto& [cypher, error] : cases) {
    SCOPED_TRACE(cypher);
    const std::string e = run(cypher);
    EXPECT_NE(e.find(error), std::string::npos) << e;
    EXPECT_FALSE(looks_internal(e)) << e;
  }
  // Nothing of a failed DELETE is deleted.
  EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), json::parse("[[2]]"));
  // The words stay names: a key, a map key.
  EXPECT_EQ(rows("MATCH (n:N {name: 'a'}) SET n.shortestPath = 2 WITH n, {load: 'csv'} AS m "
                 "RETURN n.shortestPath, m.load"),
            json::parse(R"([[2, "csv"]])"));
}

// A message names a parameter and the kind of value it got, never the value
// (it may be a secret of the host's or text from outside) nor an inner
// dump of it; where the statement itself wrote the value, it is shown as
// written.
TEST_P(UserErrors, ParameterValuesNeverShowInMessages) {
  DalqQueryParams* params = dalq_query_params_new();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"s", R"("hunter2")"}, {"n", "5"}, {"neg", "-3"}, {"f", "1.5"}, {"l", R"(["hunter2"])"},
           {"m", R"({"k": "hunter2"})"}, {"t", R"("hunter2:10")"}})
    ASSERT_EQ(dalq_query_params_set_json(params, u8(name.c_str()), name.size(), u8(value.c_str()), value.size(),
                                         nullptr),
              DALQ_OK);
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n:N) SET n += $s", "got the parameter $s (a string)"},
      {"MATCH (n:N) SET n = $l", "got the parameter $l (a list)"},
      {"MATCH (n:N) SET n += $n", "got the parameter $n (an integer)"},
      {"RETURN id($s)", "id() expects a node or a relationship variable, got the parameter $s (a string)"},
      {"RETURN id($m)", "id() expects a node or a relationship variable, got the parameter $m (a map)"},
      {"RETURN exists($s)", "Unknown function in RETURN: exists($s)"},
      {"RETURN point($m)", "Unknown function in RETURN: point($m)"},
      {"MATCH (n:N) RETURN n LIMIT $s", "SKIP/LIMIT expression must be a non-negative integer, got the parameter $s "
                                        "(a string)"},
      {"MATCH (n:N) RETURN n SKIP $neg", "SKIP/LIMIT expression must be a non-negative integer, got the parameter "
                                         "$neg (a negative integer)"},
      {"UNWIND [1, 2] AS x RETURN x LIMIT $f", "got the parameter $f (a float)"},
      {"RETURN $s AND true", "AND expects boolean operands, got the parameter $s (a string)"},
      {"MATCH (n:N) WHERE $l RETURN n", "WHERE expects boolean operands, got the parameter $l (a list)"},
      {"MATCH (n:N) SET n.x = properties($s)", "got the parameter $s (a string)"},
      {"RETURN $s:Foo", "$s:Foo"},
      {"UNWIND BIND($n) AS r RETURN r", "bind($n)"},
      {"RETURN date($s)", "date() cannot read the parameter $s (a string): invalid date"},
      {"MATCH (n:N) WHERE n.d = localtime($t) RETURN n", "localtime() cannot read the parameter $t (a string)"},
  };
  for (const auto& [cypher, part] : cases) {
    SCOPED_TRACE(cypher);
    const std::string e = run(cypher, params);
    EXPECT_NE(e.find(part), std::string::npos) << e;
    for (const char* leak : {"hunter2", "ValueE", "StringV", "IntV", "MapE"})
      EXPECT_EQ(e.find(leak), std::string::npos) << e;
  }
  // A value the statement wrote is shown as written, never as an inner dump.
  EXPECT_EQ(run("RETURN 'yes' AND true"),
            "Invalid query: InvalidArgumentType: AND expects boolean operands, got 'yes'");
  EXPECT_EQ(run("MATCH (n:N) SET n += 1"),
            "Invalid query: SET <var> map assignment currently requires a map literal, properties(<var>), or a graph "
            "variable; got 1");
  dalq_query_params_free(params);
}

// Mistakes that once answered in the engine's own words (a tag byte, a rule
// of the grammar, a lowering step, SQLite's settings) say what is wrong in
// the statement's terms, at the database and inside a host transaction.
TEST_P(UserErrors, MistakesAreToldInTheStatementsTerms) {
  DalqQueryParams* params = dalq_query_params_new();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"s", R"("abc")"}, {"l", "[1]"}})
    ASSERT_EQ(dalq_query_params_set_json(params, u8(name.c_str()), name.size(), u8(value.c_str()), value.size(),
                                         nullptr),
              DALQ_OK);
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN replace($s, $l, 'x')", "TypeError: replace() search argument must be a string"},
      {"RETURN left($l, 1)", "TypeError: left() first argument must be a string"},
      {"RETURN substring('abc', $l)", "TypeError: substring() start argument must be an integer"},
      {"RETURN properties($s)",
       "Invalid query: properties() expects a graph variable, map, or null, got the parameter $s (a string)"},
      {"RETURN id($s)", "Invalid query: id() expects a node or a relationship variable, got the parameter $s (a string)"},
      {"PRAGMA", "Error: malformed PRAGMA"},
      {"PRAGMA table_info(node)", "Error: malformed PRAGMA"},
      {"EXPLAIN", "Error: malformed EXPLAIN"},
      {"MATCH (n) SET RETURN n", "Error: malformed SET clause"},
      {"RETURN {a: 1,}", "Error: trailing , in map"},
      {"RETURN [i IN [1, 2] | i / 0]", "a stored property, a list or a map cannot hold Infinity or NaN"},
      {"PRAGMA nosuch.user_version",
       "PRAGMA nosuch.user_version: the database has no schema named 'nosuch' (its schemas are main and temp)"},
  };
  const auto first_line = [](std::string e) { return message(e.substr(0, e.find('\n'))); };
  for (const auto& [cypher, error] : cases) {
    SCOPED_TRACE(cypher);
    const std::string e = run(cypher, params);
    EXPECT_EQ(first_line(e), error);
    EXPECT_FALSE(looks_internal(e)) << e;
  }
  // SQLite's own refusal of a setting inside a transaction, in its words.
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  for (const char* cypher : {"PRAGMA synchronous = 1", "PRAGMA main.synchronous = FULL"}) {
    SCOPED_TRACE(cypher);
    EXPECT_NE(dalq_tx_run(tx, cypher, &err), DALQ_OK);
    const std::string e = take_err(err);
    EXPECT_EQ(first_line(e), std::string(cypher).substr(0, std::string(cypher).find(" =")) +
                                 " cannot be changed inside a transaction");
    EXPECT_FALSE(looks_internal(e)) << e;
  }
  EXPECT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
  dalq_query_params_free(params);
}

// A literal CREATE runs as the same text with its values as parameters; a
// report of the front end still quotes the statement as the host wrote it,
// the caret under the character it names.
TEST_P(UserErrors, LiteralWritesQuoteTheStatementAsWritten) {
  for (const char* cypher : {"CREATE (:A {k: 1, k: 'two'})", "MERGE (a:A {name: 'x', k: 2.5, k: true})"}) {
    SCOPED_TRACE(cypher);
    const std::string e = run(cypher);
    const std::string text = std::string("1 \u2502 ") + cypher + "\n";
    EXPECT_NE(e.find(text), std::string::npos) << e;
    EXPECT_EQ(e.find('$'), std::string::npos) << e;
    // The caret line: its '\u252c' under the second key.
    const size_t key = std::string(cypher).rfind("k:");
    EXPECT_NE(e.find("[:1:" + std::to_string(key + 1) + "]"), std::string::npos) << e;
  }
  EXPECT_EQ(rows("MATCH (n:A) RETURN count(n)"), json::parse("[[0]]"));
}

// A subscript by a key reads a property or a member wherever it stands.
TEST_P(UserErrors, KeySubscriptsAnswerInWrittenValues) {
  const CaseTable cases = {
      {"MATCH (n:N {name: 'a'}) RETURN n['name']", R"([["a"]])"},
      {"MATCH (n:N {name: 'a'}) CREATE (m:M {v: n['name']}) RETURN m.v", R"([["a"]])"},
      {"MATCH ()-[r:R]->() CREATE (m:M {v: r['w']}) RETURN m.v", "[[1]]"},
      {"MATCH (n:N {name: 'a'}) WITH n, 'name' AS k CREATE (m:M {v: n[k]}) RETURN m.v", R"([["a"]])"},
      {"WITH {a: 1} AS m, 'a' AS k CREATE (x:X {v: m[k], w: m['a'], z: [1, 2][1]}) RETURN x.v, x.w, x.z", "[[1, 1, 2]]"},
      {"MATCH (n:N {name: 'a'}) SET n.c = n['name'] RETURN n.c", R"([["a"]])"},
      {"WITH [1, 2] AS l CREATE (x:X {v: l['a']}) RETURN x.v", "error: TypeError: a list index must be an integer"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

TEST_P(UserErrors, ColumnsAreNamedAsWritten) {
  EXPECT_EQ(columns("RETURN any(x IN [1, 2] WHERE x = 2), all(x IN [1] WHERE x > 0), none(y IN [] WHERE y), "
                    "single(x IN [1] WHERE x = 1), NOT any(x IN [1] WHERE x = 1)"),
            (std::vector<std::string>{"any(x IN [1, 2] WHERE x = 2)", "all(x IN [1] WHERE x > 0)",
                                      "none(y IN [] WHERE y)", "single(x IN [1] WHERE x = 1)",
                                      "NOT any(x IN [1] WHERE x = 1)"}));
  EXPECT_EQ(columns("MATCH (n:N) RETURN any(k IN keys(n) WHERE k = 'name')"),
            (std::vector<std::string>{"any(k IN keys(n) WHERE k = 'name')"}));
  EXPECT_EQ(rows("RETURN any(x IN [1, 2] WHERE x = 2), none(x IN [1] WHERE x = 1)"), json::parse("[[true, false]]"));
}

TEST_P(UserErrors, GraphShapeReturnsTheYieldedColumns) {
  EXPECT_EQ(columns("SHOW CURRENT GRAPH SHAPE YIELD element_kind AS k, owner_count RETURN *"),
            (std::vector<std::string>{"k", "owner_count"}));
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE YIELD element_kind AS k, owner_count RETURN *"),
            json::parse(R"([["node", 2], ["relationship", 1], ["node_property", 2], ["relationship_property", 1]])"));
  const auto all = columns("SHOW CURRENT GRAPH SHAPE YIELD * RETURN *");
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all.front(), "surface");
  EXPECT_EQ(all.back(), "tag");
  EXPECT_EQ(rows("SHOW CURRENT GRAPH SHAPE YIELD * WHERE element_kind = 'relationship' RETURN *").size(), 1u);
  EXPECT_EQ(columns("SHOW CURRENT GRAPH SHAPE YIELD element_name AS e, property_name RETURN *, e AS again"),
            (std::vector<std::string>{"e", "property_name", "again"}));
}

DALQ_WRITE_SUITE(UserErrors);

}  // namespace
}  // namespace capi_test
