// UNWIND before a MATCH: every element drives the pattern and its WHERE,
// however long the list and whatever computed it (literal list, range,
// comprehension, parameter, a value of an earlier row), in reads and writes.
#include <cstring>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class UnwindMatch : public WriteDb {
 protected:
  // :C {i} for i = 0..n-1.
  void seed(int n) { ASSERT_EQ(run("UNWIND range(0, " + std::to_string(n - 1) + ") AS i CREATE (:C {i: i})"), ""); }
};
DALQ_WRITE_SUITE(UnwindMatch);

// A literal range is spelled out up to some length and generated at run
// time above it; both must find every node, across the boundary.
TEST_P(UnwindMatch, ListsOfEveryLengthDriveTheMatch) {
  seed(3000);
  for (const int n : {999, 1000, 1001, 1002, 2999, 3000}) {
    const std::string last = std::to_string(n - 1);
    const json expected = json::array({json::array({std::min(n, 3000)})});
    for (const std::string& list : {"range(0, " + last + ")", "[x IN range(0, " + last + ") | x]",
                                    "range(" + last + ", 0, -1)", "[x IN range(0, " + last + ") | x + 0]"}) {
      for (const std::string& text :
           {"UNWIND " + list + " AS i MATCH (a:C {i: i}) RETURN count(*)",
            "UNWIND " + list + " AS i MATCH (a:C) WHERE a.i = i RETURN count(*)",
            "UNWIND " + list + " AS i MATCH (a:C) WHERE i = a.i RETURN count(a)"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(rows(text), expected);
      }
    }
  }
  // A list parameter of more than a thousand values.
  std::string values = "[";
  for (int i = 0; i < 1500; ++i) values += (i ? "," : "") + std::to_string(i * 2);
  values += "]";
  DalqQueryParams* params = dalq_query_params_new();
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("l"), 1,
                                       reinterpret_cast<const uint8_t*>(values.data()), values.size(), nullptr),
            DALQ_OK);
  EXPECT_EQ(rows("UNWIND $l AS i MATCH (a:C {i: i}) RETURN count(*), sum(a.i)", params),
            json::parse("[[1500, 2248500]]"));
  dalq_query_params_free(params);
}

// The same statements that write: one new node per matched row, never none.
TEST_P(UnwindMatch, WritesAfterALongListMatchEveryRow) {
  seed(2500);
  int64_t made = 0;
  for (const int n : {1000, 1001, 2500}) {
    const std::string last = std::to_string(n - 1);
    for (const std::string& text :
         {"UNWIND range(0, " + last + ") AS i MATCH (a:C {i: i}) CREATE (a)-[:T]->(:D {i: i})",
          "UNWIND [x IN range(0, " + last + ") | x] AS i MATCH (a:C) WHERE a.i = i CREATE (:D {i: a.i})"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(run(text), "");
      made += n;
      EXPECT_EQ(rows("MATCH (d:D) RETURN count(*)"), json::array({json::array({made})}));
    }
  }
  EXPECT_EQ(rows("MATCH (:C)-[:T]->(d:D) RETURN count(*), max(d.i)"), json::parse("[[4501, 2499]]"));
  expect_shape_exact("writes after long UNWIND lists");
}

// A value unwound from a computed list compares by the language's rules in
// the pattern and in WHERE, wherever it came from.
TEST_P(UnwindMatch, ComputedValuesCompareByValue) {
  ASSERT_EQ(run("UNWIND range(0, 99) AS i UNWIND [toString(i)] AS s CREATE (:LU {i: i, s: s})"), "");
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"UNWIND [x IN range(0, 2) | x] AS i MATCH (a:LU) WHERE i = 1 RETURN count(*)", "[[100]]"},
      {"UNWIND [x IN range(0, 5) | x] AS i MATCH (a:LU {i: i}) RETURN count(a)", "[[6]]"},
      {"UNWIND range(0, 5) AS i MATCH (a:LU {i: i}) RETURN count(a)", "[[6]]"},
      {"UNWIND [1, 2, 3] AS i MATCH (a:LU {i: i}) RETURN count(a)", "[[3]]"},
      {"UNWIND [1 + 1, 3 * 1] AS i MATCH (a:LU {i: i}) RETURN count(a)", "[[2]]"},
      // Integral floats equal their integers; texts never equal numbers.
      {"UNWIND [x IN [1.0, 2.5, 3.0] | x] AS f MATCH (a:LU {i: f}) RETURN a.i ORDER BY a.i", "[[1],[3]]"},
      {"UNWIND [x IN range(0, 2) | toString(x)] AS t MATCH (a:LU {i: t}) RETURN count(a)", "[[0]]"},
      {"UNWIND [x IN range(0, 2) | toString(x)] AS t MATCH (a:LU {s: t}) RETURN count(a)", "[[3]]"},
      {"UNWIND [x IN range(0, 2) | x] AS i MATCH (a:LU) WHERE a.s = i RETURN count(a)", "[[0]]"},
      {"UNWIND split('4,5', ',') AS t MATCH (a:LU {s: t}) RETURN a.i ORDER BY a.i", "[[4],[5]]"},
      // A value of an earlier row and one read from a property.
      {"WITH [7, 8] AS l UNWIND [x IN l | x] AS i MATCH (a:LU {i: i}) RETURN a.i ORDER BY a.i", "[[7],[8]]"},
      {"MATCH (b:LU {i: 3}) WITH b.i AS k UNWIND [k, k + 1] AS i MATCH (a:LU {i: i}) RETURN a.i ORDER BY a.i",
       "[[3],[4]]"},
      {"UNWIND [1, 2] AS k UNWIND range(k, k + 1) AS i MATCH (a:LU {i: i}) RETURN k, a.i ORDER BY k, a.i",
       "[[1,1],[1,2],[2,2],[2,3]]"},
      {"UNWIND [null, 4] AS i MATCH (a:LU {i: i}) RETURN count(a)", "[[1]]"},
      // A value computed from the row in the pattern's WHERE and property map.
      {"UNWIND [1, 2] AS i MATCH (a:LU) WHERE a.i = i + 10 RETURN a.i ORDER BY a.i", "[[11],[12]]"},
      {"UNWIND [{k: 5}] AS r MATCH (a:LU {i: r.k}) RETURN a.i", "[[5]]"},
      // Lists collected, stored or carried through WITH; an OPTIONAL MATCH.
      {"MATCH (a:LU) WHERE a.i < 3 WITH collect(a.i) AS l UNWIND l AS i MATCH (b:LU) WHERE i = 1 RETURN count(*)",
       "[[100]]"},
      {"MATCH (a:LU) WHERE a.i < 3 WITH collect(a.s) AS l UNWIND l AS t MATCH (b:LU {s: t}) RETURN count(b)", "[[3]]"},
      {"UNWIND [x IN range(0, 2) | x] AS i WITH i MATCH (a:LU) WHERE i = 1 RETURN count(*)", "[[100]]"},
      {"UNWIND [x IN range(0, 2) | x * 2] AS i OPTIONAL MATCH (a:LU {i: i}) RETURN count(a)", "[[3]]"},
      {"UNWIND [x IN range(0, 2) | x] AS i MATCH (a:LU) WHERE i < 1 AND a.i IN [i, 50] RETURN count(*)", "[[2]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), json::parse(c.expected));
  }
}

// Booleans and lists from rows equal stored booleans and lists, on nodes
// and relationships, in the pattern's property map and in its WHERE.
TEST_P(UnwindMatch, BooleansAndListsFromRowsMatchStoredValues) {
  ASSERT_EQ(run("CREATE (:BL {i: 1, f: true, l: [1, 2]})-[:R {f: true, l: [1, 2]}]->(:BL {i: 2, f: false, l: ['a']}), "
                "(:BL {i: 3, f: 1, l: 1})-[:R {f: 1, l: [2, 1]}]->(:BL {i: 4, f: 'true'})"),
            "");
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"UNWIND [{v: true}, {v: false}] AS row MATCH (a:BL) WHERE a.f = row.v RETURN a.i ORDER BY a.i", "[[1],[2]]"},
      {"UNWIND [{v: [1, 2]}, {v: ['a']}] AS row MATCH (a:BL) WHERE a.l = row.v RETURN a.i ORDER BY a.i",
       "[[1],[2]]"},
      {"UNWIND [true, [1, 2], 1] AS v MATCH (a:BL) WHERE a.f = v OR a.l = v RETURN a.i ORDER BY a.i",
       "[[1],[1],[3]]"},
      {"UNWIND [{v: true}, {v: 1}] AS row MATCH ()-[r:R]->() WHERE r.f = row.v RETURN r.f ORDER BY r.f",
       "[[true],[1]]"},
      {"UNWIND [{v: [1, 2]}, {v: [1]}] AS row MATCH ()-[r:R {l: row.v}]->() RETURN r.l", "[[[1,2]]]"},
      {"WITH [2, 1] AS v MATCH ()-[r:R]->() WHERE r.l = v RETURN r.f", "[[1]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), json::parse(c.expected));
  }
}

// An UNWIND over what a MATCH found feeds the clauses after it: a later
// MATCH and its WHERE, a further UNWIND, a write.
TEST_P(UnwindMatch, UnwindOverTheMatchFeedsLaterClauses) {
  ASSERT_EQ(run("CREATE (:A {v: 2, l: [1, 2]}), (:B {i: 1}), (:B {i: 2})"), "");
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (a:A) UNWIND [a.v] AS x MATCH (b:B {i: x}) RETURN b.i", "[[2]]"},
      {"MATCH (a:A) UNWIND a.l AS x MATCH (b:B) WHERE b.i = x RETURN x, b.i ORDER BY x", "[[1,1],[2,2]]"},
      {"MATCH (a:A) UNWIND a.l AS x UNWIND [x, 10] AS y RETURN x, y", "[[1,1],[1,10],[2,2],[2,10]]"},
      {"MATCH (a:A) UNWIND [a.v, 1] AS x MATCH (b:B) WHERE b.i = x CREATE (:Z {x: x}) RETURN x", "[[2],[1]]"},
      {"MATCH (a:A) UNWIND a.l AS x UNWIND [x * 10] AS y CREATE (:Y {y: y}) RETURN y", "[[10],[20]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), json::parse(c.expected));
  }
  EXPECT_EQ(sorted_rows("MATCH (z:Z) RETURN z.x"), json::parse("[[1],[2]]"));
  expect_shape_exact("writes after an UNWIND over the match");
}

}  // namespace
}  // namespace capi_test
