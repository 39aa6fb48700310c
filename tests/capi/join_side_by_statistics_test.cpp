// Reads whose join starts from the smaller side the graph-shape statistics
// show: a node whose filter no index answers (ENDS WITH, CONTAINS, <>, an OR
// with such a branch) is read first where its label holds fewer nodes than
// the relationships at it have of their types, and a relationship's property
// filter reads the property rows first where they are fewer than the
// relationships of its types. Each graph is read with the statistics on one
// side, then grown by nodes or relationships that change no answer but turn
// the statistics the other way, and read again: the rows are the same, worked
// out by hand, and the SQL shows which side was read first.
#include <gtest/gtest.h>

#include <string>

#include "capi/capi_fixtures.h"

namespace capi_test {
namespace join_side_by_statistics_test {
namespace {

// Seven :F nodes (one also :B); their `path`: 'x.h', 'y.c', none, 5, ['a.h'],
// 'z.h' (the :F:B node), true. Eleven T from the :A nodes (a3 without a
// name), one of them parallel to another, and two U, one from an :F node.
// With f1 'x.h' and f6 'z.h' passing ENDS WITH '.h', the T reaching them
// are a1->f1, a1->f6, a2->f1 twice, a2->f6 and a3->f1.
class FilteredFarEnd : public SmallGraphDb {
 protected:
  FilteredFarEnd()
      : SmallGraphDb(
            "CREATE (a1:A {name: 'a1'}), (a2:A {name: 'a2'}), (a3:A), "
            "(f1:F {path: 'x.h'}), (f2:F {path: 'y.c'}), (f3:F), (f4:F {path: 5}), (f5:F {path: ['a.h']}), "
            "(f6:F:B {path: 'z.h'}), (f7:F {path: true}), "
            "(a1)-[:T]->(f1), (a1)-[:T]->(f2), (a1)-[:T]->(f3), (a1)-[:T]->(f4), (a1)-[:T]->(f5), "
            "(a1)-[:T]->(f6), (a1)-[:T]->(f7), (a2)-[:T]->(f1), (a2)-[:T]->(f1), (a2)-[:T]->(f6), "
            "(a3)-[:T]->(f1), (a3)-[:U]->(f6), (f1)-[:U]->(a2)") {}

  void expect_answers() {
    const CaseTable cases = {
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' RETURN count(a)", "[[6]]"},
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' RETURN count(a.name), count(DISTINCT a)", "[[5,3]]"},
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' RETURN a.name, f.path ORDER BY a.name, f.path",
         R"([["a1","x.h"],["a1","z.h"],["a2","x.h"],["a2","x.h"],["a2","z.h"],[null,"x.h"]])"},
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' RETURN a.name, count(*) ORDER BY a.name",
         R"([["a1",2],["a2",3],[null,1]])"},
        {"MATCH (f:F)<-[:T]-(a:A) WHERE f.path ENDS WITH '.h' RETURN count(*)", "[[6]]"},
        {"MATCH (f:F)-[:T]-(a:A) WHERE f.path ENDS WITH '.h' RETURN count(*)", "[[6]]"},
        // Both types, either direction: the six T and both U.
        {"MATCH (a:A)-[:T|U]-(f:F) WHERE f.path ENDS WITH '.h' RETURN count(*)", "[[8]]"},
        {"MATCH (a:A)-[:U]->(f:F) WHERE f.path ENDS WITH '.h' RETURN a.name, f.path", R"([[null,"z.h"]])"},
        {"MATCH (a:A)<-[:U]-(f:F) WHERE f.path ENDS WITH '.h' RETURN a.name, f.path", R"([["a2","x.h"]])"},
        // 'x.h', 'y.c' and 'z.h' hold a dot; no value of another kind does.
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path CONTAINS '.' RETURN count(*)", "[[7]]"},
        // Every value but 'x.h' and the missing one differs from 'x.h'.
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path <> 'x.h' RETURN count(*)", "[[6]]"},
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' OR f.path = 5 RETURN count(*)", "[[7]]"},
        {"MATCH (a:A)-[:T]->(f:F:B) WHERE f.path ENDS WITH '.h' RETURN a.name ORDER BY a.name", R"([["a1"],["a2"]])"},
        {"MATCH (a:A)-[:T]->(f:F)<-[:U]-(b:A) WHERE f.path ENDS WITH '.h' RETURN a.name, b.name ORDER BY a.name",
         R"([["a1",null],["a2",null]])"},
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH null RETURN count(*)", "[[0]]"},
        {"MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' AND a.name = 'a2' RETURN count(*)", "[[3]]"},
    };
    expect_table(cases, [&](const std::string& t) { return rows(t); });
  }

  // Whether the read's SQL finds the relationships from the far end's
  // filtered set.
  bool reads_far_end_first(const std::string& cypher) {
    const std::string plan = compact_explain(db_, cypher);
    EXPECT_EQ(plan.rfind("error: ", 0), std::string::npos) << plan;
    return plan.find("n1f AS (") != std::string::npos;
  }
};

TEST_F(FilteredFarEnd, SameRowsFromEitherSide) {
  // 7 :F nodes against 11 T (13 as counted per pair of labels): read from
  // the :F nodes; the 2 U are fewer.
  EXPECT_TRUE(reads_far_end_first("MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' RETURN count(a)"));
  EXPECT_TRUE(reads_far_end_first("MATCH (a:A)-[:T|U]-(f:F) WHERE f.path ENDS WITH '.h' RETURN count(*)"));
  EXPECT_FALSE(reads_far_end_first("MATCH (a:A)-[:U]->(f:F) WHERE f.path ENDS WITH '.h' RETURN a.name, f.path"));
  expect_answers();
  // Twenty :F nodes without relationships, their paths ending in '.h': more
  // :F nodes than T, and no answer changes.
  write("UNWIND range(1, 20) AS i CREATE (:F {path: 'n' + i + '.h'})");
  EXPECT_FALSE(reads_far_end_first("MATCH (a:A)-[:T]->(f:F) WHERE f.path ENDS WITH '.h' RETURN count(a)"));
  // The one :F:B node is still fewer than the T.
  EXPECT_TRUE(
      reads_far_end_first("MATCH (a:A)-[:T]->(f:F:B) WHERE f.path ENDS WITH '.h' RETURN a.name ORDER BY a.name"));
  expect_answers();
}

// Twelve D between three :P nodes (n: 1, 2, 3), seven with `alt`: 'n', 'a',
// 5, true, ['z'], 'zz' (which also has w: 1) and 'mm' (a self-loop); one E
// with alt 'q'. Nine property rows in all against twelve D.
class FilteredRelationship : public SmallGraphDb {
 protected:
  FilteredRelationship()
      : SmallGraphDb(
            "CREATE (p1:P {n: 1}), (p2:P {n: 2}), (p3:P {n: 3}), "
            "(p1)-[:D {alt: 'n'}]->(p2), (p1)-[:D {alt: 'a'}]->(p3), (p2)-[:D {alt: 5}]->(p3), "
            "(p2)-[:D {alt: true}]->(p1), (p3)-[:D {alt: ['z']}]->(p1), (p3)-[:D {alt: 'zz', w: 1}]->(p2), "
            "(p1)-[:D {alt: 'mm'}]->(p1), (p2)-[:D]->(p3), (p3)-[:D]->(p3), (p1)-[:D]->(p2), (p2)-[:D]->(p1), "
            "(p3)-[:D]->(p2), (p1)-[:E {alt: 'q'}]->(p2)") {}

  void expect_answers() {
    const CaseTable cases = {
        // Texts above 'm': 'n', 'zz', 'mm'; 5, true and ['z'] compare with no text.
        {"MATCH ()-[r:D]->() WHERE r.alt > 'm' RETURN count(r)", "[[3]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt > 'm' RETURN r.alt ORDER BY r.alt", R"([["mm"],["n"],["zz"]])"},
        {"MATCH (a:P)-[r:D]->(b:P) WHERE r.alt > 'm' RETURN a.n, b.n, r.alt ORDER BY r.alt",
         R"([[1,1,"mm"],[1,2,"n"],[3,2,"zz"]])"},
        {"MATCH (a)-[r:D]-(b) WHERE r.alt > 'm' RETURN count(*)", "[[5]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt = 5 RETURN count(r)", "[[1]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt >= 5 RETURN count(r)", "[[1]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt IS NOT NULL RETURN count(r)", "[[7]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt IS NULL RETURN count(r)", "[[5]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt IN ['n', 'zz'] RETURN count(r)", "[[2]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt IN [] RETURN count(r)", "[[0]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt = null RETURN count(r)", "[[0]]"},
        {"MATCH ()-[r:D]->() WHERE r.alt STARTS WITH 'm' RETURN r.alt", R"([["mm"]])"},
        {"MATCH ()-[r:D]->() WHERE r.alt ENDS WITH 'z' RETURN r.alt", R"([["zz"]])"},
        {"MATCH ()-[r:D]->() WHERE r.alt = 'a' OR r.w = 1 RETURN r.alt ORDER BY r.alt", R"([["a"],["zz"]])"},
        {"MATCH ()-[r:D]->() WHERE r.alt > 'm' AND r.w = 1 RETURN r.alt", R"([["zz"]])"},
        {"MATCH ()-[r]->() WHERE r.alt > 'm' RETURN count(r)", "[[4]]"},
        {"MATCH ()-[r]->() WHERE r.alt > 'm' AND type(r) = 'D' RETURN count(r)", "[[3]]"},
        {"MATCH ()-[r:D|E]->() WHERE r.alt > 'm' RETURN count(r)", "[[4]]"},
        {"MATCH ()-[r:E]->() WHERE r.alt > 'm' RETURN r.alt", R"([["q"]])"},
        {"MATCH ()-[r:NONE]->() WHERE r.alt > 'm' RETURN count(r)", "[[0]]"},
    };
    expect_table(cases, [&](const std::string& t) { return rows(t); });
  }

  bool reads_property_rows_first(const std::string& cypher) {
    const std::string plan = compact_explain(db_, cypher);
    EXPECT_EQ(plan.rfind("error: ", 0), std::string::npos) << plan;
    return plan.find("CROSS JOIN edge e ON") != std::string::npos;
  }
};

TEST_F(FilteredRelationship, SameRowsFromEitherSide) {
  EXPECT_TRUE(reads_property_rows_first("MATCH ()-[r:D]->() WHERE r.alt > 'm' RETURN count(r)"));
  EXPECT_TRUE(reads_property_rows_first("MATCH ()-[r]->() WHERE r.alt > 'm' RETURN count(r)"));
  EXPECT_FALSE(reads_property_rows_first("MATCH ()-[r:E]->() WHERE r.alt > 'm' RETURN r.alt"));
  // No test of this filter joins a property row to start from.
  EXPECT_FALSE(reads_property_rows_first("MATCH ()-[r:D]->() WHERE r.alt IN [] RETURN count(r)"));
  expect_answers();
  // Ten E with a property of another key: nineteen property rows, more than
  // the D, fewer than every relationship.
  write("MATCH (a:P {n: 1}), (b:P {n: 2}) UNWIND range(1, 10) AS i CREATE (a)-[:E {k: i}]->(b)");
  EXPECT_FALSE(reads_property_rows_first("MATCH ()-[r:D]->() WHERE r.alt > 'm' RETURN count(r)"));
  EXPECT_TRUE(reads_property_rows_first("MATCH ()-[r]->() WHERE r.alt > 'm' RETURN count(r)"));
  expect_answers();
}

}  // namespace
}  // namespace join_side_by_statistics_test
}  // namespace capi_test
