// Keys whose equality is not byte equality (lists, booleans) found from rows
// by the bulk write batches as the language compares them: a stored [1, 2]
// equals a row's [1.0, 2.0], while a list holding a null equals nothing, not
// even the same list stored. Each statement runs with the small-write fast
// path on and off, over a literal list, a list parameter and bound cells, and
// inside a host transaction; the graph is read back and compared with the
// nodes worked out by hand.
#include <string>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

std::string with_target(std::string text, int target) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
    text.replace(at, 1, std::to_string(target));
  return text;
}

class BulkListKeys : public WriteDb {
 protected:
  // Nodes n = 1..5 keyed 'x', [1, 2], [null, 1], [1.5, 'a'] and true; node 1
  // has an R to each other node holding that node's key as w.
  void seed() {
    ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
    ASSERT_EQ(run("CREATE (:A {k: 'x', n: 1}), (:A {k: [1, 2], n: 2}), (:A {k: [null, 1], n: 3}), "
                  "(:A {k: [1.5, 'a'], n: 4}), (:A {k: true, n: 5})"),
              "");
    ASSERT_EQ(run("MATCH (a:A {n: 1}), (b:A) WHERE b.n > 1 CREATE (a)-[:R {w: b.k}]->(b)"), "");
  }

  std::string run_in_tx(const std::string& text, DalqQueryParams* params) {
    DalqTransaction* tx = nullptr;
    char* err = nullptr;
    if (dalq_tx_begin(db_, &tx, &err) != DALQ_OK) return take_err(err);
    DalqExecOptions opts{0, 0, params, 0};
    if (dalq_tx_run_with_options(tx, text.c_str(), &opts, &err) != DALQ_OK) {
      const std::string e = take_err(err);
      dalq_tx_rollback(tx, nullptr);
      return e;
    }
    return dalq_tx_commit(tx, &err) == DALQ_OK ? "" : take_err(err);
  }
};
DALQ_WRITE_SUITE(BulkListKeys);

TEST_P(BulkListKeys, FindsKeysByTheLanguagesEquality) {
  // A row's key d against node `target`'s stored key: equal or not.
  struct KeyCase {
    const char* d;
    int target;
    bool equal;
  };
  const KeyCase keys[] = {
      {"[1.0, 2.0]", 2, true}, {"[1, 2.0]", 2, true},       {"[1, 2]", 2, true},
      {"[2, 1]", 2, false},    {"[1, 2, 3]", 2, false},     {"[null, 1]", 3, false},
      {"[1.5, \"a\"]", 4, true}, {"true", 5, true},         {"false", 5, false},
  };
  // Each shape with the read that shows what it wrote and its rows when the
  // keys are equal and when not; '@' stands for the target.
  struct Shape {
    const char* tail;
    const char* check;
    const char* when_equal;
    const char* when_not;
  };
  const Shape shapes[] = {
      {"MATCH (a:A {k: r.s}), (b:A {k: r.d}) CREATE (a)-[:T]->(b)", "MATCH (:A {n: 1})-[:T]->(b) RETURN b.n",
       "[[@]]", "[]"},
      {"MATCH (b:A {k: r.d}) SET b.hit = r.s", "MATCH (b) WHERE b.hit IS NOT NULL RETURN b.n, b.hit",
       "[[@, \"x\"]]", "[]"},
      {"MATCH (a:A {k: r.s}), (b:A {k: r.d}) MERGE (a)-[:T]->(b)", "MATCH (:A {n: 1})-[:T]->(b) RETURN b.n",
       "[[@]]", "[]"},
      // The list key checked beside a first key that finds the node.
      {"MATCH (a:A {k: r.s}), (b:A {n: r.n, k: r.d}) CREATE (a)-[:T]->(b)",
       "MATCH (:A {n: 1})-[:T]->(b) RETURN b.n", "[[@]]", "[]"},
      // Not found, the MERGE makes a node of its own, without n.
      {"MERGE (a:A {k: r.s}) MERGE (b:A {k: r.d}) MERGE (a)-[:T]->(b)",
       "MATCH (:A {n: 1})-[:T]->(b) MATCH (c) RETURN b.n, count(c)", "[[@, 5]]", "[[null, 6]]"},
      // The merge property compared with the stored relationship's.
      {"MATCH (a:A {k: r.s}), (b:A {n: r.n}) MERGE (a)-[:R {w: r.d}]->(b)",
       "MATCH (:A {n: 1})-[e:R]->(:A {n: @}) RETURN count(e)", "[[1]]", "[[2]]"},
  };
  const bool fast = GetParam() == nullptr;
  for (const Shape& shape : shapes) {
    for (const KeyCase& key : keys) {
      const json row_set = json::array({{{"s", "x"}, {"n", key.target}, {"d", json::parse(key.d)}}});
      const json want = json::parse(with_target(key.equal ? shape.when_equal : shape.when_not, key.target));
      const std::string check = with_target(shape.check, key.target);
      const std::string literal = "UNWIND " + cypher_list(row_set) + " AS r " + shape.tail;
      SCOPED_TRACE(literal);
      if (fast) {
        EXPECT_TRUE(plan_on_fast_path(explain_text(literal)));
      }
      for (const char* source : {"literal", "parameter", "cells", "transaction"}) {
        SCOPED_TRACE(source);
        seed();
        const std::string s = source;
        DalqQueryParams* params = rows_param(row_set);
        if (s == "literal") {
          EXPECT_EQ(run(literal), "");
        } else if (s == "cells") {
          bind_json_rows(db_, "rows", {"s", "n", "d"}, row_set);
          EXPECT_EQ(run(std::string("UNWIND BIND('rows') AS r ") + shape.tail), "");
        } else {
          const std::string text = std::string("UNWIND $rows AS r ") + shape.tail;
          EXPECT_EQ(s == "parameter" ? run(text, params) : run_in_tx(text, params), "");
        }
        dalq_query_params_free(params);
        EXPECT_EQ(rows(check), want);
      }
    }
  }
}

// Rows of one statement whose keys are equal but written differently (a list
// of integers and the same list of floats, nested or not) name one node or
// relationship: the first such row creates it with its value, the others
// find it, on every road a MERGE takes.
TEST_P(BulkListKeys, RowsNamingOneKeyInTwoFormsMergeOneEntity) {
  const json row_set = json::array({
      {{"s", 1}, {"d", json::parse("[1, 2]")}, {"v", 1}},
      {{"s", 1}, {"d", json::parse("[1.0, 2.0]")}, {"v", 2}},
      {{"s", 1}, {"d", json::parse("[[1.0], 2]")}, {"v", 3}},
      {{"s", 1}, {"d", json::parse("[[1], 2.0]")}, {"v", 4}},
      {{"s", 1}, {"d", json::parse("[1, 2.5]")}, {"v", 5}},
      {{"s", 1}, {"d", json::parse("[1.0, 2.5]")}, {"v", 6}},
  });
  struct Shape {
    const char* tail;
    const char* check;
    const char* expected;
  };
  const Shape shapes[] = {
      {"MERGE (n:K {k: r.d})", "MATCH (n:K) RETURN n.k", "[[[1, 2]], [[1.0, 2.5]], [[[1.0], 2]]]"},
      {"MERGE (n:K {k: r.d}) SET n.v = r.v", "MATCH (n:K) RETURN n.k, n.v",
       "[[[1, 2], 2], [[1.0, 2.5], 6], [[[1.0], 2], 4]]"},
      {"MERGE (n:K {k: r.d}) SET n.v = coalesce(n.v, r.v)", "MATCH (n:K) RETURN n.k, n.v",
       "[[[1, 2], 1], [[1.0, 2.5], 5], [[[1.0], 2], 3]]"},
      {"MERGE (n:K {k: r.d}) ON CREATE SET n.v = r.v ON MATCH SET n.m = r.v", "MATCH (n:K) RETURN n.k, n.v, n.m",
       "[[[1, 2], 1, 2], [[1.0, 2.5], 5, 6], [[[1.0], 2], 3, 4]]"},
      {"MATCH (a:A {k: r.s}) MERGE (a)-[e:R {w: r.d}]->(a)", "MATCH ()-[e:R]->() RETURN e.w",
       "[[[1, 2]], [[1.0, 2.5]], [[[1.0], 2]]]"},
      {"MATCH (a:A {k: r.s}) MERGE (a)-[e:R {w: r.d}]->(a) SET e.v = r.v", "MATCH ()-[e:R]->() RETURN e.w, e.v",
       "[[[1, 2], 2], [[1.0, 2.5], 6], [[[1.0], 2], 4]]"},
      {"MERGE (a:A {k: r.s}) MERGE (b:B {k: r.s}) MERGE (a)-[e:R {w: r.d}]->(b)", "MATCH ()-[e:R]->() RETURN e.w",
       "[[[1, 2]], [[1.0, 2.5]], [[[1.0], 2]]]"},
  };
  for (const Shape& shape : shapes) {
    const std::string literal = "UNWIND " + cypher_list(row_set) + " AS r " + shape.tail;
    SCOPED_TRACE(literal);
    json want = json::parse(shape.expected);
    std::sort(want.begin(), want.end());
    for (const char* source : {"literal", "parameter", "cells"}) {
      SCOPED_TRACE(source);
      ASSERT_EQ(run("MATCH (n) DETACH DELETE n"), "");
      ASSERT_EQ(run("CREATE (:A {k: 1})"), "");
      const std::string s = source;
      DalqQueryParams* params = rows_param(row_set);
      if (s == "literal") {
        EXPECT_EQ(run(literal), "");
      } else if (s == "cells") {
        bind_json_rows(db_, "rows", {"s", "d", "v"}, row_set);
        EXPECT_EQ(run(std::string("UNWIND BIND('rows') AS r ") + shape.tail), "");
      } else {
        EXPECT_EQ(run(std::string("UNWIND $rows AS r ") + shape.tail, params), "");
      }
      dalq_query_params_free(params);
      EXPECT_EQ(sorted_rows(shape.check), want);
      expect_shape_exact(literal);
    }
  }
}

}  // namespace
}  // namespace capi_test
