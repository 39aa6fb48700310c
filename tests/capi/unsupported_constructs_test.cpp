// Constructs of openCypher and of Cypher as commonly written that the
// engine does not build are refused by name, at the construct: never a
// syntax report pointing at some token inside them. Words that only look
// like such a construct (a variable named `use`, a key named `filter`) keep
// their meaning, and a real syntax error beside them keeps its report.
#include <string>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

using UnsupportedConstructs = WriteDb;

// "line:col" of the first occurrence of `marker` in `text`, counted by hand
// from the text's own characters (1-based, ASCII texts).
std::string place_of(const std::string& text, const std::string& marker) {
  // Only the first occurrence counts, and case matters, so a marker has to be text that does not
  // turn up earlier in the statement: the lowercase statement `show all constraints yield name`
  // needs `show`, and the second assignment in a SET list needs `n['b']`.
  const size_t at = text.find(marker);
  // No report holds this text as a position, so a mistyped marker fails the comparison and shows
  // up in the wanted string.
  if (at == std::string::npos) return "marker not found";
  // For the NULLS FIRST case the two newlines bring the line to 3, and the 15 characters before
  // NULLS on that line bring the column to 16, giving "3:16". A marker at offset 0 skips the loop
  // and gives "1:1".
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at; ++i) {
    // The newline belongs to the line it ends, so the character after it is column 1.
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return std::to_string(line) + ":" + std::to_string(col);
}

// Every case runs on the same database, and the count at the end must still be 0. One statement
// that got through and created a node would therefore fail the test even if its own report went
// unnoticed.
TEST_P(UnsupportedConstructs, RefusedByNameAtTheirPlace) {
  struct Case {
    std::string text;
    std::string at;  // the text the report points at
    // The bare sentence, without the "Error: " prefix and the position, which the loop adds.
    std::string message;
  };
  // Also expected for IN CONCURRENT TRANSACTIONS, with the place at IN, not at CALL.
  const std::string in_tx = "CALL { } IN TRANSACTIONS is not supported yet";
  // The place depends on the form: a quantifier after a relationship and a `{2}` after a group are
  // reported at the quantifier itself, while a `+` after a group is reported at the group's
  // opening parenthesis.
  const std::string quantified = "quantified path patterns are not supported yet";
  // Reported at the colon before the expression, so `MATCH (n:A|B) RETURN n` gives 1:9, both in a
  // pattern and in a WHERE predicate.
  const std::string labels = "label expressions (A|B, A&B, !A, %) are not supported yet";
  const std::string pattern_where = "WHERE inside a node or relationship pattern is not supported yet";
  const std::string dynamic = "dynamic labels and types ($(...)) are not supported yet";
  // The place is the start of the assigned target, not its bracket: in `MATCH (n) SET n.a = 1,
  // n['b'] += 2` that is 1:24. The target may be a node, a property or a map, while REMOVE of a
  // subscript has its own message.
  const std::string set_subscript = "assignment to a subscript (SET x[key] = ...) is not supported yet";
  const std::string types = "type predicates (IS :: TYPE) are not supported yet";
  // One of these cases also has a quantified relationship further on, and only the selector, which
  // comes first, is to be reported.
  const std::string selectors = "path selectors (SHORTEST, ALL SHORTEST, ANY SHORTEST) are not supported yet";
  // Keywords in a message are uppercase however the statement spells them, and CREATE OR REPLACE
  // DATABASE is reported as plain CREATE DATABASE.
  const Case cases[] = {
      // Statements of other products and of administration.
      {"USE neo4j MATCH (n) RETURN n", "USE", "USE is not supported yet"},
      {"SHOW INDEXES", "SHOW", "SHOW INDEXES is not supported yet"},
      {"show all constraints yield name", "show", "SHOW ALL CONSTRAINTS is not supported yet"},
      {"SHOW FUNCTIONS", "SHOW", "SHOW FUNCTIONS is not supported yet"},
      {"SHOW TRANSACTIONS", "SHOW", "SHOW TRANSACTIONS is not supported yet"},
      {"PROFILE MATCH (n) RETURN n", "PROFILE", "PROFILE is not supported yet"},
      {"GRANT ROLE admin TO alice", "GRANT", "GRANT is not supported yet"},
      {"CREATE DATABASE foo", "CREATE", "CREATE DATABASE is not supported yet"},
      {"CREATE OR REPLACE DATABASE foo", "CREATE", "CREATE DATABASE is not supported yet"},
      {"CREATE USER alice SET PASSWORD 'x'", "CREATE", "CREATE USER is not supported yet"},
      {"START n = node(1) RETURN n", "START", "START is not supported yet"},
      {"RETURN 1 AS x; SHOW INDEXES", "SHOW", "SHOW INDEXES is not supported yet"},
      {"EXPLAIN SHOW PROCEDURES", "SHOW", "SHOW PROCEDURES is not supported yet"},
      // Index and constraint forms other than the ones built.
      {"CREATE TEXT INDEX FOR (n:P) ON (n.name)", "CREATE", "CREATE TEXT INDEX is not supported yet"},
      {"CREATE RANGE INDEX r FOR (n:P) ON (n.name)", "CREATE", "CREATE RANGE INDEX is not supported yet"},
      {"CREATE POINT INDEX FOR (n:P) ON (n.loc)", "CREATE", "CREATE POINT INDEX is not supported yet"},
      {"CREATE LOOKUP INDEX FOR (n) ON EACH labels(n)", "CREATE", "CREATE LOOKUP INDEX is not supported yet"},
      {"CREATE INDEX ON :P(name)", "CREATE", "CREATE INDEX ON :Label(key) is not supported yet"},
      {"CREATE INDEX i FOR (n:P) ON (n.a, n.b)", "n.a", "CREATE INDEX on several properties is not supported yet"},
      {"DROP INDEX ON :P(name)", "DROP", "DROP INDEX ON :Label(key) is not supported yet"},
      {"CREATE CONSTRAINT ON (n:P) ASSERT n.id IS UNIQUE", "CREATE",
       "CREATE CONSTRAINT ON ... ASSERT is not supported yet"},
      {"DROP CONSTRAINT ON (n:P) ASSERT n.id IS UNIQUE", "DROP", "DROP CONSTRAINT ON ... ASSERT is not supported yet"},
      // Procedures other than the index queries.
      {"CALL db.labels()", "db.labels", "CALL db.labels() is not supported yet"},
      {"CALL db.labels", "db.labels", "CALL db.labels() is not supported yet"},
      {"CALL db.labels() YIELD label RETURN label", "db.labels", "CALL db.labels() is not supported yet"},
      {"MATCH (n) CALL apoc.create.addLabels(n, ['A']) YIELD node RETURN node", "apoc",
       "CALL apoc.create.addLabels() is not supported yet"},
      {"CALL db.index.fulltext.listAvailableAnalyzers()", "db.index",
       "CALL db.index.fulltext.listAvailableAnalyzers() is not supported yet"},
      // Subquery forms.
      {"UNWIND [1] AS x CALL { WITH x CREATE (:N {v: x}) } IN TRANSACTIONS", "IN TRANSACTIONS", in_tx},
      {"UNWIND [1] AS x CALL { WITH x CREATE (:N {v: x}) } IN TRANSACTIONS OF 10 ROWS", "IN TRANSACTIONS", in_tx},
      {"UNWIND [1] AS x CALL { WITH x CREATE (:N {v: x}) } IN CONCURRENT TRANSACTIONS", "IN CONCURRENT", in_tx},
      {"UNWIND [1] AS x CALL (x) { CREATE (:N {v: x}) }", "CALL (", "CALL (...) { } is not supported yet"},
      {"UNWIND [1] AS x OPTIONAL CALL { WITH x MATCH (n {v: x}) RETURN n } RETURN x, n", "OPTIONAL",
       "OPTIONAL CALL is not supported yet"},
      {"MATCH (n) RETURN COLLECT { MATCH (n)-->(m) RETURN m.x } AS xs", "COLLECT", "COLLECT { } is not supported yet"},
      // Patterns of later dialects.
      {"MATCH (a)-->{1,3}(b) RETURN b", "{1,3}", quantified},
      {"MATCH (a)-[:R]->+(b) RETURN b", "+", quantified},
      {"MATCH (a)-[:R]-*(b) RETURN b", "*", quantified},
      {"MATCH ((a)-[:R]->(b)){2} RETURN b", "{2}", quantified},
      {"MATCH ((a)-[:R]->(b))+ RETURN b", "((a)", quantified},
      {"MATCH ((a)-[:R]->(b) WHERE a.x < b.x)+ RETURN b", "((a)", quantified},
      {"CALL { MATCH (a)-->+(b) RETURN b } RETURN b", "+", quantified},
      {"MATCH p = SHORTEST 1 (a)-[:R]->+(b) RETURN p", "SHORTEST", selectors},
      {"MATCH p = ALL SHORTEST (a)-[:R]->(b) RETURN p", "ALL SHORTEST", selectors},
      {"MATCH REPEATABLE ELEMENTS (a)-[:R]->(b) RETURN b", "REPEATABLE",
       "match modes (REPEATABLE ELEMENTS, DIFFERENT RELATIONSHIPS) are not supported yet"},
      {"MATCH (n:A|B) RETURN n", ":A|B", labels},
      {"MATCH (n:A&B) RETURN n", ":A&B", labels},
      {"MATCH (n:!A) RETURN n", ":!", labels},
      {"MATCH (n:%) RETURN n", ":%", labels},
      {"MATCH (n) WHERE n:A|B RETURN n", ":A|B", labels},
      {"MATCH (n:P WHERE n.x > 1) RETURN n", "WHERE", pattern_where},
      {"MATCH (a)-[r:R WHERE r.w > 1]->(b) RETURN b", "WHERE", pattern_where},
      {"MATCH (n:$($l)) RETURN n", ":$", dynamic},
      {"MATCH (n) SET n:$($l)", ":$", dynamic},
      // Assignments to a part of a value.
      {"MATCH (n) SET n[$k] = 1", "n[", set_subscript},
      {"MATCH (n) SET n.list[0] = 1", "n.list", set_subscript},
      {"MATCH (n) SET n.a = 1, n['b'] += 2", "n['b']", set_subscript},
      {"WITH {a: 1} AS m SET m['a'] = 2 RETURN m", "m['a']", set_subscript},
      {"MATCH (n) REMOVE n[$k]", "n[", "REMOVE of a subscript (x[key]) is not supported yet"},
      // Clauses, operators and expressions of later dialects, and of earlier.
      {"MATCH (n) FINISH", "FINISH", "FINISH is not supported yet"},
      {"MATCH (n) NODETACH DELETE n", "NODETACH", "NODETACH DELETE is not supported yet"},
      {"LET x = 1 RETURN x", "LET", "LET is not supported yet"},
      {"MATCH (n) FILTER n.x > 1 RETURN n", "FILTER", "FILTER is not supported yet"},
      {"MATCH (n) RETURN n OFFSET 1", "OFFSET", "OFFSET is not supported yet"},
      {"MATCH (n)\nRETURN n\n  ORDER BY n.x NULLS FIRST", "NULLS", "NULLS FIRST and NULLS LAST are not supported yet"},
      {"RETURN 'a' || 'b' AS s", "||", "the || operator is not supported yet"},
      {"RETURN 1 IS :: INTEGER AS t", "IS ::", types},
      {"RETURN 1 IS NOT TYPED INTEGER AS t", "IS NOT", types},
      {"RETURN filter(x IN [1, 2] WHERE x > 1) AS l", "filter", "filter(...) is not supported yet"},
      {"RETURN extract(x IN [1, 2] | x + 1) AS l", "extract", "extract(...) is not supported yet"},
      // Already refused by name: they stay so.
      {"LOAD CSV FROM 'file:///people.csv' AS row CREATE (:N {name: row[0]})", "LOAD",
       "LOAD CSV is not supported yet"},
  };
  for (const Case& c : cases) {
    // The checks below do not stop the loop, so the trace tells which statement a failure belongs
    // to.
    SCOPED_TRACE(c.text);
    const std::string e = run(c.text);
    // For `SHOW INDEXES` this is the message line, then two spaces, the two box-drawing characters
    // and "[:1:1]". The closing bracket matters: without it, a wanted column 1 would also accept
    // column 10.
    const std::string want = "Error: " + c.message + "\n  \u256d\u2500[:" + place_of(c.text, c.at) + "]";
    // Only the start is compared, since the rest of the report is left open. A report shorter than
    // the wanted text simply compares unequal.
    EXPECT_EQ(e.substr(0, want.size()), want) << e;
    // Searched in the whole report, because the prefix check would miss a syntax report that
    // follows the named refusal.
    EXPECT_EQ(e.find("Invalid Syntax"), std::string::npos) << e;
    EXPECT_EQ(e.find("malformed"), std::string::npos) << e;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), json::parse("[[0]]"));
}

// The words keep their meaning as names, and a syntax error beside one
// keeps its syntax report.
TEST_P(UnsupportedConstructs, LookalikesAreNotRefused) {
  // Must succeed, as the next read takes its numbers from this node.
  ASSERT_EQ(run("CREATE (:Show {filter: 1, nulls: 2, offset: 3})"), "");
  // `use` is a variable here and `let` a map key: 1 + 2 + 3 from the node plus 4 from the map
  // gives 10.
  EXPECT_EQ(rows("MATCH (use:Show) WITH use, {let: 4} AS m "
                 "RETURN use.filter + use.nulls + use.offset + m.let AS s"),
            json::parse("[[10]]"));
  // Reading a subscript and a WHERE inside a list comprehension stay valid, although SET on a
  // subscript and WHERE inside a node pattern are refused: the list keeps 2 and 3, and `use[0]` is
  // 1.
  EXPECT_EQ(rows("WITH [1, 2, 3] AS use RETURN [x IN use WHERE x > 1 | x] AS l, use[0] AS h"),
            json::parse("[[[2, 3], 1]]"));
  // Each text has a genuine mistake, such as a misspelled RETURN or an operand left out, and
  // several place it near a word or form that is refused elsewhere. NULLS without FIRST or LAST
  // counts as a mistake, not as the unsupported ordering.
  for (const char* broken : {"MATCH (use) RETRUN use", "MATCH (n) WHERE n.filter > 1 RETRUN n",
                             "RETURN {a: (1 +)} AS m", "MATCH (n) SET n.x = [1, 2][0] +", "SHOW CURRENT GRAPH SHAP",
                             "MATCH (n:A) RETURN n ORDER BY n.x DESC NULLS"}) {
    SCOPED_TRACE(broken);
    const std::string e = run(broken);
    // An empty result means the statement was accepted, and it would pass the search below
    // unnoticed, so the test stops here.
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.find("not supported"), std::string::npos) << e;
  }
}

// TEST_P bodies run only for instantiated values; the single null parameter runs each test once.
INSTANTIATE_TEST_SUITE_P(Default, UnsupportedConstructs, ::testing::Values(nullptr));

}  // namespace
}  // namespace capi_test
