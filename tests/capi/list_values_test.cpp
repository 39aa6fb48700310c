// Every value kind survives being put in a list made by the query and taken
// out again, on every road: UNWIND of a literal list, of a carried list and of
// a collected list, subscripts, comprehensions, maps inside lists, equality
// and IN, and as a value written by CREATE. Each kind is read back through
// an accessor whose answer the table states (a date's year, a node's name, a
// path's length), so a value that came back as its text fails the case.
#include "capi/write_fixture.h"

namespace capi_test {
namespace list_values_test {
namespace {

using nlohmann::json;

class ListValues : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    ASSERT_EQ(run("CREATE (a:N {name: 'a', born: date('1999-12-31')})-[:HAS {w: 5}]->(:P {v: 1}), "
                  "(a)-[:HAS {w: 6}]->(:P {v: 2}), (b:N {name: 'b'})-[:HAS {w: 7}]->(:P {v: 3}), (:N {name: 'c'})"),
              "");
  }
};

// One value kind: the MATCH that binds it (empty for literals), the value,
// an accessor of it with `#` where the value goes, and the accessor's answer.
struct Kind {
  const char* bind;
  const char* value;
  const char* access;
  const char* answer;
};

const Kind kKinds[] = {
    {"", "date('2020-01-02')", "#.year", "2020"},
    {"", "localtime('12:30:15')", "#.second", "15"},
    {"", "time('12:30+01:00')", "#.offset", R"("+01:00")"},
    {"", "localdatetime('2020-01-02T03:04')", "#.minute", "4"},
    {"", "datetime('2020-06-02T03:04[Europe/Paris]')", "#.timezone", R"("Europe/Paris")"},
    {"", "duration('P1DT2H')", "#.hours", "2"},
    {"", "date('2020-01-02') + duration('P1D')", "toString(#)", R"("2020-01-03")"},
    {"", "{k: 7, d: date('2021-03-04')}", "#.d.month", "3"},
    {"MATCH (n:N {name: 'a'}) ", "n", "#.born.year", "1999"},
    {"MATCH (n:N {name: 'a'}) ", "n", "labels(#)", R"(["N"])"},
    {"MATCH (:N {name: 'b'})-[r:HAS]->() ", "r", "#.w", "7"},
    {"MATCH (:N {name: 'b'})-[r:HAS]->() ", "r", "type(#)", R"("HAS")"},
    {"MATCH p = (:N {name: 'b'})-[:HAS]->() ", "p", "length(#)", "1"},
    {"MATCH p = (:N {name: 'b'})-[:HAS]->() ", "p", "nodes(#)[1].v", "3"},
};

TEST_P(ListValues, EveryKindComesOutOfAListAsItWentIn) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.value);
    const std::string b = k.bind;
    const std::string v = k.value;
    const json want = json::array({json::array({json::parse(k.answer)})});
    const std::string reads[] = {
        b + "UNWIND [" + v + "] AS x RETURN " + fill_holes(k.access, "x"),
        b + "WITH [" + v + "] AS l RETURN " + fill_holes(k.access, "l[0]"),
        b + "WITH [0, " + v + "] AS l RETURN " + fill_holes(k.access, "l[-1]"),
        b + "RETURN [x IN [" + v + "] | " + fill_holes(k.access, "x") + "][0]",
        b + "RETURN [x IN [" + v + ", null] WHERE x IS NOT NULL | " + fill_holes(k.access, "x") + "][0]",
        b + "WITH [{k: " + v + "}] AS l RETURN " + fill_holes(k.access, "l[0].k"),
        b + "WITH {inner: [" + v + "]} AS m RETURN " + fill_holes(k.access, "m.inner[0]"),
        b + "WITH [" + v + "] AS l UNWIND l AS x RETURN " + fill_holes(k.access, "x"),
        b + "WITH [[" + v + "]] AS l UNWIND l AS y UNWIND y AS x RETURN " + fill_holes(k.access, "x"),
        b + "WITH " + v + " AS v UNWIND [v] AS x WITH collect(x) AS c UNWIND c AS y RETURN " + fill_holes(k.access, "y"),
        b + "WITH collect(" + v + ") AS c RETURN " + fill_holes(k.access, "c[0]"),
        b + "WITH head([" + v + "]) AS x RETURN " + fill_holes(k.access, "x"),
        b + "WITH [" + v + "] AS l RETURN " + fill_holes(k.access, "last(l)"),
        b + "UNWIND [" + v + "] AS x WITH x RETURN " + fill_holes(k.access, "x"),
        "MATCH (m:N {name: 'c'}) " + b + "RETURN " + fill_holes(k.access, "[" + v + "][0]"),
        "MATCH (m:N {name: 'c'}) " + b + "UNWIND [" + v + "] AS x RETURN " + fill_holes(k.access, "x"),
    };
    for (const auto& q : reads) EXPECT_EQ(rows(q), want) << q;
    // Taken out of a list, the value is equal to itself and found in it.
    EXPECT_EQ(rows(b + "WITH [" + v + "] AS l, " + v + " AS v RETURN l[0] = v, v IN l, l = [v]"),
              json::parse("[[true, true, true]]"))
        << v;
    // As a written value: the accessor's answer is stored.
    const std::string writes[] = {
        b + "UNWIND [" + v + "] AS x CREATE (o:Out {v: " + fill_holes(k.access, "x") + "}) RETURN o.v",
        b + "WITH [" + v + "] AS l CREATE (o:Out {v: " + fill_holes(k.access, "l[0]") + "}) RETURN o.v",
        b + "WITH [{k: " + v + "}] AS l UNWIND l AS x CREATE (o:Out {v: " + fill_holes(k.access, "x.k") + "}) RETURN o.v",
        b + "WITH [" + v + "] AS l MATCH (c:N {name: 'c'}) SET c.v = " + fill_holes(k.access, "l[0]") + " RETURN c.v",
    };
    for (const auto& w : writes) EXPECT_EQ(rows(w), want) << w;
  }
}

// Lists of temporal values are stored as lists of their texts (a stored list
// holds no temporal values) and read back as such; the host sees every
// temporal in a list as its text.
TEST_P(ListValues, TemporalListsShowAndStoreTheirTexts) {
  const CaseTable cases = {
      {"RETURN [date('2020-01-02'), duration('PT1S')] AS l", R"([[["2020-01-02", "PT1S"]]])"},
      {"RETURN {d: date('2020-01-02'), l: [localtime('10:00')]} AS m", R"([[{"d": "2020-01-02", "l": ["10:00"]}]])"},
      {"UNWIND [date('2020-01-02')] AS d RETURN collect(d)", R"([[["2020-01-02"]]])"},
      {"CREATE (x:S {l: [date('2020-01-02'), date('2020-01-03')]}) RETURN x.l", R"([[["2020-01-02", "2020-01-03"]]])"},
      {"MATCH (x:S) RETURN x.l[1]", R"([["2020-01-03"]])"},
      {"MATCH (x:S) SET x.m = [datetime('2020-01-02T00:00Z'), null] RETURN x.m", R"([[["2020-01-02T00:00Z", null]]])"},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

// Nodes and relationships collected and unwound are the same entities again:
// a MATCH or OPTIONAL MATCH from them matches once per element.
TEST_P(ListValues, UnwoundEntitiesMatchOnce) {
  const CaseTable cases = {
      {"MATCH (n:N) WITH collect(n) AS ns UNWIND ns AS x MATCH (x)-[:HAS]->(p) RETURN x.name, p.v",
       R"([["a", 1], ["a", 2], ["b", 3]])", true},
      {"MATCH (n:N) WITH collect(n) AS ns UNWIND ns AS x MATCH (x:N)-[:HAS]->(p) RETURN x.name, count(p)",
       R"([["a", 2], ["b", 1]])", true},
      {"MATCH (n:N) WITH collect(n) AS ns UNWIND ns AS x MATCH (x) RETURN x.name", R"([["a"], ["b"], ["c"]])", true},
      {"MATCH (n:N) WITH collect(n) AS ns UNWIND ns AS x OPTIONAL MATCH (x)-[:HAS]->(p) RETURN x.name, p.v",
       R"([["a", 1], ["a", 2], ["b", 3], ["c", null]])", true},
      {"MATCH (n:N) WITH collect(n) AS ns UNWIND ns AS x WITH x OPTIONAL MATCH (x)-[:HAS]->(p) RETURN x.name, p.v",
       R"([["a", 1], ["a", 2], ["b", 3], ["c", null]])", true},
      {"MATCH ()-[r:HAS]->() WITH collect(r) AS rs UNWIND rs AS x MATCH ()-[x]->(p) RETURN p.v",
       "[[1], [2], [3]]", true},
      {"MATCH (n:N {name: 'a'}) UNWIND [n, n] AS x MATCH (x)-[:HAS]->(p) RETURN p.v", "[[1], [1], [2], [2]]", true},
      {"MATCH (n:N) WITH collect(n) AS ns UNWIND ns AS x MATCH (x)-[:HAS]->(p) CREATE (p)-[:BACK]->(x) "
       "RETURN count(*)",
       "[[3]]"},
      {"MATCH (p:P)-[:BACK]->(n) RETURN n.name, p.v", R"([["a", 1], ["a", 2], ["b", 3]])", true},
  };
  expect_table(cases, [&](const std::string& t) { return rows(t); });
}

DALQ_WRITE_SUITE(ListValues);

}  // namespace
}  // namespace list_values_test
}  // namespace capi_test
