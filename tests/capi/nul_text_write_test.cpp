// Texts holding a NUL character are texts like any other: every write road
// stores them whole (parameters, literals of the query text, list elements,
// map parameters, rows of an UNWIND), MERGE and MATCH find them by the whole
// text, and a read compares them whole.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class NulTextWrite : public WriteDb {
 protected:
  std::string run_with(const std::string& cypher, const json& values) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& item : values.items()) {
      const std::string text = item.value().dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(item.key().c_str()), item.key().size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    // The parameters must outlive the run, and the result is kept in a local so that they can be
    // freed before returning.
    std::string out = run(cypher, p);
    dalq_query_params_free(p);
    return out;
  }
  json rows_with(const std::string& cypher, const json& values) {
    DalqQueryParams* p = dalq_query_params_new();
    for (const auto& item : values.items()) {
      const std::string text = item.value().dump();
      dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(item.key().c_str()), item.key().size(),
                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), nullptr);
    }
    // The rows are taken before the parameters are freed; the json returned is a value of its own.
    json out = rows(cypher, p);
    dalq_query_params_free(p);
    return out;
  }
};

// The text with every '~' made a NUL.
std::string z(std::string text) {
  for (char& c : text)
    if (c == '~') c = '\0';
  return text;
}

// The two names agree up to and including the NUL and differ only in the last character. Cut at
// the NUL, both would equal each other and the plain 'Bo' that the tests also store.
const std::string kBob = z("Bo~b");
const std::string kBoc = z("Bo~c");

// Does all the writes first, then checks the nodes, the relationships and last the reads against
// that one graph.
TEST_P(NulTextWrite, TextsWithANulAreStoredAndFoundWhole) {
  struct Case {
    const char* text;
    json params;
  };
  // The order counts: later statements match nodes that earlier ones made. The MERGE on kBob must
  // find the first node, while the one on kBoc must create a fourth :P. In the query texts the
  // doubled backslash leaves the escape for the query parser to read. In the parameters, nlohmann
  // takes a braced list as an object only when each element is a pair starting with a string, so
  // {z("a~"), 1} is an array.
  const std::vector<Case> writes = {
      {"CREATE (:P {name: $s})", {{"s", kBob}}},
      {"CREATE (:P {name: 'Li\\u0000t', n: 1})", json::object()},
      {"CREATE (:P {name: 'Bo'})", json::object()},
      {"MATCH (a:P {name: $a}), (b:P {name: 'Li\\u0000t'}) CREATE (a)-[:R {note: $s}]->(b)",
       {{"a", kBob}, {"s", z("x~y")}}},
      {"MERGE (p:P {name: $s}) SET p.merged = $s", {{"s", kBob}}},
      {"MERGE (p:P {name: $s}) SET p.merged = 'new'", {{"s", kBoc}}},
      {"MATCH (p:P {name: 'Bo'}) SET p.tag = 'a\\u0000'", json::object()},
      {"MATCH (p:P) WHERE p.name = $s SET p.list = [$s, 'z\\u0000', 'w']", {{"s", kBoc}}},
      {"CREATE (:Q $props)", {{"props", {{"k", z("m~ap")}, {"l", {z("a~"), 1}}}}}},
      {"UNWIND $rows AS r CREATE (:U {name: r.name, tags: r.tags})",
       {{"rows", {{{"name", z("u~one")}, {"tags", {z("t~"), "s"}}}, {{"name", z("u~two")}}}}}},
      {"UNWIND [{name: 'v\\u0000one'}] AS r MERGE (v:V {name: r.name}) SET v.seen = r.name", json::object()},
      {"WITH {k: $s, n: 1} AS m CREATE (:W {v: m.k, n: m.n})", {{"s", z("w~")}}},
      {"MATCH (a:P {name: 'Bo'}), (b:P {name: 'Bo\\u0000c'}) MERGE (a)-[:S {note: 'e\\u0000'}]->(b)", json::object()},
  };
  for (const Case& c : writes) EXPECT_EQ(run_with(c.text, c.params), "") << c.text;

  // The query gives no order, so both sides are sorted. Four :P nodes show that MERGE told the
  // three "Bo" names apart. The second :U has no tags because its row lacks the key, and a null
  // property is not stored.
  EXPECT_EQ(sorted_rows("MATCH (n) RETURN labels(n), properties(n)"),
            sorted_json(R"([
              [["P"], {"name": "Bo", "tag": "a\u0000"}],
              [["P"], {"name": "Bo\u0000b", "merged": "Bo\u0000b"}],
              [["P"], {"name": "Bo\u0000c", "merged": "new", "list": ["Bo\u0000c", "z\u0000", "w"]}],
              [["P"], {"name": "Li\u0000t", "n": 1}],
              [["Q"], {"k": "m\u0000ap", "l": ["a\u0000", 1]}],
              [["U"], {"name": "u\u0000one", "tags": ["t\u0000", "s"]}],
              [["U"], {"name": "u\u0000two"}],
              [["V"], {"name": "v\u0000one", "seen": "v\u0000one"}],
              [["W"], {"v": "w\u0000", "n": 1}]
            ])"));
  EXPECT_EQ(sorted_rows("MATCH (a)-[e]->(b) RETURN a.name, type(e), properties(e), b.name"),
            sorted_json(R"([
              ["Bo", "S", {"note": "e\u0000"}, "Bo\u0000c"],
              ["Bo\u0000b", "R", {"note": "x\u0000y"}, "Li\u0000t"]
            ])"));

  // Reads compare the whole text, given as a parameter or written in the query.
  struct Read {
    const char* text;
    json params;
    json want;
  };
  const std::vector<Read> reads = {
      {"MATCH (p:P) WHERE p.name = $s RETURN p.merged", {{"s", kBob}}, json::parse(R"([["Bo\u0000b"]])")},
      {"MATCH (p:P {name: 'Bo\\u0000c'}) RETURN p.merged", json::object(), json::parse(R"([["new"]])")},
      {"MATCH (p:P) WHERE p.name IN [$s, 'Li\\u0000t'] RETURN p.name ORDER BY p.name",
       {{"s", kBoc}},
       json::parse(R"([["Bo\u0000c"], ["Li\u0000t"]])")},
      {"MATCH (p:P) WHERE p.name STARTS WITH 'Bo\\u0000' RETURN p.name ORDER BY p.name", json::object(),
       json::parse(R"([["Bo\u0000b"], ["Bo\u0000c"]])")},
      {"MATCH (p:P) WHERE p.name = 'Bo' RETURN p.tag = 'a\\u0000', size(p.tag)", json::object(),
       json::parse(R"([[true, 2]])")},
      {"MATCH (:P)-[e:R]->() WHERE e.note = $s RETURN count(*)", {{"s", z("x~y")}}, json::parse("[[1]]")},
      {"RETURN {k: 'a\\u0000b'}.k AS k, [$s, 'c'][0] AS e", {{"s", kBob}},
       json::parse(R"([["a\u0000b", "Bo\u0000b"]])")},
      {"RETURN $s + 'x' AS t, 'a\\u0000' + $s AS u", {{"s", kBob}},
       json::parse(R"([["Bo\u0000bx", "a\u0000Bo\u0000b"]])")},
  };
  for (const Read& r : reads) EXPECT_EQ(rows_with(r.text, r.params), r.want) << r.text;
  expect_shape_exact("texts with a NUL");
}

// With a full-equality index on the key, MERGE and MATCH by a text holding a
// NUL still tell it from the text that ends at the NUL.
TEST_P(NulTextWrite, IndexedKeysTellTextsApartAfterTheNul) {
  // The index is made while the graph is still empty, so it exists before the first MERGE looks up
  // a name.
  ASSERT_EQ(run("CREATE INDEX p_name FOR (n:P) ON (n.name)"), "");
  EXPECT_EQ(run_with("UNWIND $rows AS r MERGE (p:P {name: r.name}) SET p.v = r.v",
                     {{"rows", {{{"name", "Bo"}, {"v", 1}}, {{"name", kBob}, {"v", 2}}, {{"name", kBoc}, {"v", 3}}}}}),
            "");
  // These rows come in another order than those that made the nodes. Each w is ten times the v of
  // its node, so a lookup landing on the wrong name breaks that ratio, and one that finds nothing
  // adds a fourth row.
  EXPECT_EQ(run_with("UNWIND $rows AS r MERGE (p:P {name: r.name}) SET p.w = r.v",
                     {{"rows", {{{"name", kBob}, {"v", 20}}, {{"name", "Bo"}, {"v", 10}}}}}),
            "");
  EXPECT_EQ(run("MATCH (p:P {name: 'Bo\\u0000c'}) SET p.w = 30"), "");
  EXPECT_EQ(rows("MATCH (p:P) RETURN p.name, p.v, p.w ORDER BY p.v"),
            json::parse(R"([["Bo", 1, 10], ["Bo\u0000b", 2, 20], ["Bo\u0000c", 3, 30]])"));
  expect_shape_exact("indexed texts with a NUL");
}

// Lists read element by element, ENDS WITH, CONTAINS and STARTS WITH keep the
// whole text of a text holding a NUL, on both read roads.
TEST_P(NulTextWrite, ListElementsAndTextTestsKeepTheWholeText) {
  // Node 2 holds in s, u and long what those texts of node 1 would be if cut at the NUL, so a test
  // on a cut text picks both nodes or the wrong one.
  ASSERT_EQ(run("CREATE (:L {k: 1, list: ['a\\u0000b', 'c'], s: 'a\\u0000b', t: 'xa\\u0000b', u: 'a\\u0000bc', "
                "long: 'abcde\\u0000ghijklmnop'}), (:L {k: 2, list: ['a'], s: 'a', t: 'b', u: 'a', long: 'abcde'})"),
            "");
  ASSERT_EQ(run("CREATE (:E)-[:R {s: 'a\\u0000b', long: 'abcde\\u0000ghijklmnop'}]->(:E)"), "");
  struct Read {
    const char* text;
    json params;
    const char* want;
  };
  // One set of parameters serves several reads, each using only some of them. The text e begins
  // with the NUL: cut there it would be empty, and ENDS WITH or CONTAINS would then hold for both
  // nodes.
  const json l = {{"l", {z("a~b"), "c"}}, {"p", z("abcde~ghijklm")}, {"e", z("~b")}, {"a", "a"}};
  // For example, n.s STARTS WITH n.u is false for node 1, whose s has 3 characters and u 4, though
  // both would be 'a' if cut.
  const std::vector<Read> reads = {
      {"RETURN [x IN ['a\\u0000b'] | x] AS l, [x IN $l WHERE x <> 'c'] AS m", l, R"([[["a\u0000b"], ["a\u0000b"]]])"},
      {"UNWIND ['a\\u0000b', 'c'] AS x RETURN x, size(x)", json::object(), R"([["a\u0000b", 3], ["c", 1]])"},
      {"UNWIND $l AS x RETURN x, size(x)", l, R"([["a\u0000b", 3], ["c", 1]])"},
      {"RETURN ['a\\u0000b'][0] AS e, size(['a\\u0000b'][0]) AS n, $l[0] AS f, size($l[0]) AS m", l,
       R"([["a\u0000b", 3, "a\u0000b", 3]])"},
      {"UNWIND $l AS x RETURN collect(x) AS c", l, R"([[["a\u0000b", "c"]]])"},
      {"MATCH (n:L {k: 1}) UNWIND n.list AS x RETURN x, size(x)", json::object(), R"([["a\u0000b", 3], ["c", 1]])"},
      {"MATCH (n:L {k: 1}) RETURN [x IN n.list | x + '!'] AS l, n.list[0] AS f, size(n.list[0]) AS m", json::object(),
       R"([[["a\u0000b!", "c!"], "a\u0000b", 3]])"},
      {"MATCH (n:L) WHERE 'a\\u0000b' IN n.list RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE 'a' IN n.list RETURN n.k", json::object(), "[[2]]"},
      {"MATCH (n:L) WHERE n.s IN $l RETURN n.k", l, "[[1]]"},
      {"RETURN 'a' IN ['a\\u0000b'] AS i, 'a\\u0000b' IN $l AS j, 'a' IN $l AS k", l, "[[false, true, false]]"},
      {"MATCH (n:L) WHERE any(x IN n.list WHERE x = 'a\\u0000b') RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) RETURN n.k, size([x IN n.list WHERE x = 'a\\u0000b']) AS c ORDER BY n.k", json::object(),
       "[[1, 1], [2, 0]]"},
      {"MATCH (n:L) WITH n WHERE [x IN n.list WHERE x ENDS WITH '\\u0000b'] <> [] RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE n.s ENDS WITH 'b' RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE n.s ENDS WITH '\\u0000b' RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE n.s ENDS WITH $e RETURN n.k", l, "[[1]]"},
      {"MATCH (n:L) WHERE n.t ENDS WITH n.s RETURN n.k ORDER BY n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE n.s ENDS WITH 'a' RETURN n.k", json::object(), "[[2]]"},
      {"MATCH (n:L) RETURN n.k, n.s ENDS WITH 'b' AS a, n.s ENDS WITH 'a' AS b, n.s CONTAINS '\\u0000' AS c, "
       "n.s CONTAINS 'b' AS d, n.s STARTS WITH n.u AS e, n.s STARTS WITH 'a\\u0000' AS f ORDER BY n.k", json::object(),
       "[[1, true, false, true, true, false, true], [2, false, true, false, false, true, false]]"},
      {"MATCH (n:L) WHERE n.s CONTAINS '\\u0000b' RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE n.t CONTAINS $e RETURN n.k", l, "[[1]]"},
      {"MATCH (n:L) WHERE n.s CONTAINS 'b' RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE n.long STARTS WITH 'abcde\\u0000ghijklm' RETURN n.k", json::object(), "[[1]]"},
      {"MATCH (n:L) WHERE n.long STARTS WITH $p RETURN n.k", l, "[[1]]"},
      {"MATCH (n:L) WHERE n.long STARTS WITH 'abcde' RETURN n.k ORDER BY n.k", json::object(), "[[1], [2]]"},
      {"MATCH ()-[r:R]->() WHERE r.long STARTS WITH 'abcde\\u0000ghijklm' RETURN r.s", json::object(),
       R"([["a\u0000b"]])"},
      {"MATCH ()-[r:R]->() WHERE r.s ENDS WITH 'b' AND r.s CONTAINS '\\u0000' RETURN r.long", json::object(),
       R"([["abcde\u0000ghijklmnop"]])"},
      {"MATCH (n:L) WITH n.s AS s, n.t AS t WHERE t ENDS WITH s RETURN s", json::object(), R"([["a\u0000b"]])"},
      {"MATCH (n:L {k: 1}) RETURN split(n.s, 'b') AS a, split('x,' + n.s + ',', ',') AS b, split(n.u, n.s) AS c",
       json::object(), R"([[["a\u0000", ""], ["x", "a\u0000b", ""], ["", "c"]]])"},
  };
  // The cast gives both list elements the type const char*; a bare nullptr beside "0" would not
  // let the list type be deduced. The null also selects the failure text without the note.
  for (const char* fast : {"0", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("DALQ_READ_FAST_PATH", fast);
    for (const Read& r : reads)
      EXPECT_EQ(rows_with(r.text, r.params), json::parse(r.want)) << r.text << (fast ? " (read fast path off)" : "");
  }
}

// Writes choose their rows and compute their values by the whole text too; a
// text test never reads '%' or '_' of the literal as a wildcard.
TEST_P(NulTextWrite, WritesTestAndWalkTheWholeText) {
  // Row 3 has a real '_' and '%' in s, and a long text that 'abcdefghijklmno_' would match if '_'
  // were a wildcard. It has no list, so any() over its list is null and does not pick it.
  ASSERT_EQ(run("CREATE (:T {k: 1, s: 'a\\u0000b', long: 'abcde\\u0000ghijklmnop', list: ['a\\u0000b', 'c']}), "
                "(:T {k: 2, s: 'a', long: 'abcde', list: ['a']}), (:T {k: 3, s: 'a_%', long: 'abcdefghijklmnop'})"),
            "");
  struct Pick {
    const char* where;
    const char* want;
  };
  const std::vector<Pick> picks = {
      {"n.long STARTS WITH 'abcde\\u0000ghijklm'", "[[1]]"},
      {"n.long STARTS WITH 'abcde\\u0000'", "[[1]]"},
      {"n.long STARTS WITH 'abcdefghijklmno_'", "[]"},
      {"n.s STARTS WITH 'a_'", "[[3]]"},
      {"n.s ENDS WITH 'b'", "[[1]]"},
      {"n.s ENDS WITH '_'", "[]"},
      {"n.s CONTAINS '_%'", "[[3]]"},
      {"n.s CONTAINS '\\u0000b'", "[[1]]"},
      {"n.s STARTS WITH 'a\\u0000bc'", "[]"},
      {"any(x IN n.list WHERE x = 'a\\u0000b')", "[[1]]"},
  };
  for (const Pick& p : picks) {
    // Marks left by the previous pick would be counted for this one, so they are removed first,
    // and the test stops if that fails.
    ASSERT_EQ(run("MATCH (n:T) REMOVE n.h"), "");
    EXPECT_EQ(run(std::string("MATCH (n:T) WHERE ") + p.where + " SET n.h = true"), "") << p.where;
    EXPECT_EQ(rows("MATCH (n:T) WHERE n.h RETURN n.k ORDER BY n.k"), json::parse(p.want)) << p.where;
  }
  // Copies the list, stores a text test and an element, then makes one :C node per element in the
  // same statement, so two nodes are expected.
  EXPECT_EQ(run("MATCH (n:T {k: 1}) SET n.copy = [x IN n.list | x], n.ends = n.s ENDS WITH 'b', "
                "n.first = n.list[0] WITH n UNWIND n.list AS x CREATE (:C {v: x})"),
            "");
  EXPECT_EQ(rows("MATCH (n:T {k: 1}) RETURN n.copy, n.ends, n.first"),
            json::parse(R"([[["a\u0000b", "c"], true, "a\u0000b"]])"));
  EXPECT_EQ(sorted_rows("MATCH (c:C) RETURN c.v"), sorted_json(R"([["a\u0000b"], ["c"]])"));
  expect_shape_exact("writes by texts with a NUL");
}

DALQ_WRITE_SUITE(NulTextWrite);

}  // namespace
}  // namespace capi_test
