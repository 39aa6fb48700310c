// Clause, pattern, query and statement analysis over texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "analyzer_test_util.h"

namespace dalq::test {
namespace {

// The first relationship of the first MATCH (a copy: the list is a temporary).
RelationPattern rel_of(const ClauseList& cl) {
  // Uses at() and std::get, which throw, so a text that failed to analyze and left an empty list
  // ends the test here instead of reading past the end.
  const auto& m = std::get<clause::Match>(cl.at(0).v);
  // In a path (a)-[..]->(b) the elements run node, relationship, node, so the relationship sits at
  // index 1.
  return std::get<RelationPattern>(m.pattern.at(0).elements.at(1));
}

// A call with neither YIELD nor RETURN comes back as two clauses, the index query itself and a
// Return over the names it binds.
TEST(AnalyzerClause, StandaloneIndexCallGetsItsReturn) {
  ClauseList cl = clauses_of("CALL db.index.fulltext.queryNodes('idx', 'text')");
  ASSERT_EQ(cl.size(), 2u);
  const auto& f = std::get<clause::FulltextQueryNodes>(cl[0].v);
  EXPECT_EQ(f.target, clause::IndexTarget::Node);
  // No YIELD renames anything in this text, so the bound variables are called node and score.
  EXPECT_EQ(f.node_var, "node");
  EXPECT_EQ(f.score_var, "score");
  // The call has no third argument, and a missing limit is kept as absent rather than as a default
  // number.
  EXPECT_FALSE(f.limit.has_value());
  EXPECT_EQ(f.index_name, make_value(StringV{"idx"}));
  const auto& r = std::get<clause::Return>(cl[1].v);
  // Comparing the whole vector also fixes the order, node before score, and shows that both are
  // plain variables without an alias.
  EXPECT_EQ(r.exprs, (std::vector<AnalyzedExpr>{var("node"), var("score")}));
}

TEST(AnalyzerClause, InQueryIndexCallsAndTheirYields) {
  ClauseList cl = clauses_of(
      "CALL db.index.vector.queryRelationships('idx', 10, $v) YIELD relationship AS r, score AS s "
      "RETURN r, s");
  // The same clause type serves node and relationship queries. The target tells them apart, and
  // node_var then holds the relationship's alias, here r.
  const auto& v = std::get<clause::VectorQueryNodes>(cl.at(0).v);
  EXPECT_EQ(v.target, clause::IndexTarget::Relationship);
  EXPECT_EQ(v.node_var, "r");
  EXPECT_EQ(v.score_var, "s");
  // The count and the query vector are kept as expressions, not plain values, so a literal 10 and
  // the parameter $v fit the same kind of field.
  EXPECT_EQ(v.k, ival(10));
  EXPECT_EQ(v.query, AnalyzedExpr(ParameterE{"v"}));

  // YIELD may leave out score. The WHERE that follows it is stored in the call clause, not as a
  // clause of its own.
  ClauseList lim = clauses_of(
      "CALL db.index.fulltext.queryRelationships('i', 'q', {limit: 5}) YIELD relationship "
      "WHERE relationship.x = 1 RETURN relationship");
  const auto& f = std::get<clause::FulltextQueryNodes>(lim.at(0).v);
  EXPECT_EQ(f.limit, std::optional<AnalyzedExpr>(ival(5)));
  EXPECT_TRUE(f.where_.has_value());

  // In order: an unknown option key, limit given twice, options that are a list instead of a map,
  // a vector call with its count left out, and a yield item beyond node and score.
  for (const char* bad : {
           "CALL db.index.fulltext.queryNodes('i', 'q', {top: 5})",
           "CALL db.index.fulltext.queryNodes('i', 'q', {limit: 5, limit: 6})",
           "CALL db.index.fulltext.queryNodes('i', 'q', [5])",
           "CALL db.index.vector.queryNodes('idx', $v)",
           "CALL db.index.fulltext.queryNodes('i', 'q') YIELD node, score, extra RETURN node",
       }) {
    SCOPED_TRACE(bad);
    // Reported without location: the header line alone.
    EXPECT_EQ(analyze_err(bad), "Error: Not supported yet\n");
  }
  // A procedure that is none of the index queries is named, at its name.
  for (const auto& [bad, want] : std::vector<std::pair<std::string, std::string>>{
           {"CALL db.other.proc()", "Error: CALL db.other.proc() is not supported yet\n  \u256d\u2500[:1:6]"},
           {"CALL db.index.fulltext.other('i', 'q')",
            "Error: CALL db.index.fulltext.other() is not supported yet\n  \u256d\u2500[:1:6]"},
           {"CALL db.index.fulltext.queryNodes",
            "Error: CALL db.index.fulltext.queryNodes() is not supported yet\n  \u256d\u2500[:1:6]"},
       }) {
    SCOPED_TRACE(bad);
    // Only the header and the start of the location line are compared. Column 6 is where the name
    // starts, after the five characters of "CALL ". The last text lands here because it has no
    // argument list, although its name is that of an index query.
    EXPECT_EQ(analyze_err(bad).substr(0, want.size()), want);
  }
}

TEST(AnalyzerClause, RelationshipRangesAndDirections) {
  struct Case {
    const char* rel;
    std::optional<int64_t> start, end;  // start absent: no range
  };
  // A bare star means at least 1 with no upper bound, a single number sets both bounds, and a
  // missing minimum becomes 1. So *..4 gives 1 to 4, while *2.. leaves the end absent.
  const Case cases[] = {
      {"-[*]->", 1, std::nullopt}, {"-[*3]->", 3, 3},         {"-[*..4]->", 1, 4},
      {"-[*2..]->", 2, std::nullopt}, {"-[*1..3]->", 1, 3}, {"-[r]->", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    RelationPattern r = rel_of(clauses_of(std::string("MATCH (a)") + c.rel + "(b) RETURN a"));
    // Without a star there must be no range at all, which differs from a range of exactly 1, so
    // the bounds are not looked at.
    if (!c.start) {
      EXPECT_FALSE(r.range.has_value());
      continue;
    }
    // Has to be an ASSERT, because the lines below dereference the range.
    ASSERT_TRUE(r.range.has_value());
    // Bounds are boxed expressions, hence the two dereferences and the comparison with ival rather
    // than with a number.
    EXPECT_EQ(**r.range->start, ival(*c.start));
    if (c.end)
      EXPECT_EQ(**r.range->end, ival(*c.end));
    else
      EXPECT_FALSE(r.range->end.has_value());
  }
  // A written maximum below the written minimum is refused, without a
  // position; with no minimum written there is nothing to compare.
  for (const char* bad : {"MATCH (a)-[*3..1]->(b) RETURN a", "MATCH (a)-[*1..0]->(b) RETURN a",
                          "MATCH (a) WHERE (a)-[:T*9..8]->() RETURN a", "CREATE (a) WITH a MATCH (a)-[*2..1]-() RETURN a"})
    EXPECT_EQ(analyze_err(bad), "Error: Invalid range: the end of the range is less than the start of the range\n") << bad;
  // The minimum of 1 is filled in, not written, so a range running from 1 to 0 is accepted and
  // kept as it is.
  const RelationPattern none = rel_of(clauses_of("MATCH (a)-[*..0]->(b) RETURN a"));
  ASSERT_TRUE(none.range.has_value());
  EXPECT_EQ(**none.range->start, ival(1));
  EXPECT_EQ(**none.range->end, ival(0));
  // Two arrow heads around a bracketed relationship are refused, whereas the bare form <--> on the
  // next line is accepted and means either direction.
  EXPECT_EQ(analyze_err("MATCH (a)<-[r]->(b) RETURN a"), "Error: Invalid relationship direction\n");
  EXPECT_EQ(rel_of(clauses_of("MATCH (a)<-->(b) RETURN a")).direction, Direction::AnyD);
  EXPECT_EQ(rel_of(clauses_of("MATCH (a)<-[:T|U]-(b) RETURN a")).direction, Direction::LeftD);
  // Alternative types become one list in the order they are written.
  EXPECT_EQ(rel_of(clauses_of("MATCH (a)<-[:T|U]-(b) RETURN a")).type_,
            (std::vector<std::string>{"T", "U"}));
}

TEST(AnalyzerClause, PatternProperties) {
  ClauseList cl = clauses_of("MATCH (n:A:B $p) RETURN n");
  const auto& node = std::get<NodePattern>(std::get<clause::Match>(cl[0].v).pattern[0].elements[0]);
  EXPECT_EQ(node.labels, (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(node.properties.has_value());
  ASSERT_EQ(node.properties->size(), 1u);
  // A parameter in place of a property map becomes a single entry under a reserved key that starts
  // with a NUL byte. The length has to be given: built from the literal alone, the string would
  // stop at that NUL and be empty.
  EXPECT_EQ((*node.properties)[0].key, std::string("\0dalq_parameter_properties", 26));
  // 26 is the NUL plus the 25 characters after it, so a key cut short at the NUL would fail here.
  EXPECT_EQ((*node.properties)[0].key.size(), 26u);
  // The entry's value is the parameter itself, since the keys inside it are not known during
  // analysis.
  EXPECT_EQ(*(*node.properties)[0].value, AnalyzedExpr(ParameterE{"p"}));

  EXPECT_EQ(first_message("CREATE (n {a: 1, a: 2})"), "Error: Duplicate map key");
}

// Each text merely has to analyze. The check sits in analyze_ok, which records a failure when an
// error comes back, so the returned statements can be dropped.
TEST(AnalyzerClause, ShadowingAndUnknownVariablesAreOnlyNotes) {
  analyze_ok("MATCH (n) MATCH (n)-->(m) RETURN m");
  analyze_ok("MATCH (a)-[r]->(b) RETURN r");
  analyze_ok("MATCH p = (a)-->(b) RETURN p");
}

// REMOVE has no clause of its own here: it becomes a Set whose items undo something, and MERGE
// collects its SET items in two lists.
TEST(AnalyzerClause, RemoveSetAndMerge) {
  ClauseList cl = clauses_of("MATCH (n) REMOVE n.age, n:Tmp");
  const auto& set = std::get<clause::Set>(cl.at(1).v);
  ASSERT_EQ(set.items.size(), 2u);
  // As the target of a change, the property name is a string constant. When a property is read in
  // RETURN, the name is a variable node instead.
  AnalyzedExpr target = GeneralOpE{GeneralOp{GeneralOp::PropertyAccess{
      ExprBox(var("n")), ExprBox(make_value(StringV{"age"}))}}};
  // Removing a property is expressed as assigning null to it.
  EXPECT_EQ(set.items[0], AnalyzedExpr(GeneralOpE{GeneralOp{GeneralOp::Assign{
                              ExprBox(target), ExprBox(make_value(NullV{}))}}}));
  EXPECT_EQ(set.items[1],
            AnalyzedExpr(GeneralOpE{GeneralOp{GeneralOp::RemoveLabels{ExprBox(var("n")), {"Tmp"}}}}));

  ClauseList s = clauses_of("MATCH (n) SET n.a.b = 1, n = {x: 1}, n += $m, n:L");
  const auto& items = std::get<clause::Set>(s.at(1).v).items;
  ASSERT_EQ(items.size(), 4u);
  // n.a.b nests to the left: the outer access takes b from the result of the inner access, which
  // takes a from n.
  AnalyzedExpr nested = GeneralOpE{GeneralOp{GeneralOp::PropertyAccess{
      ExprBox(GeneralOpE{GeneralOp{GeneralOp::PropertyAccess{
          ExprBox(var("n")), ExprBox(make_value(StringV{"a"}))}}}),
      ExprBox(make_value(StringV{"b"}))}}};
  EXPECT_EQ(items[0],
            AnalyzedExpr(GeneralOpE{GeneralOp{GeneralOp::Assign{ExprBox(nested), ExprBox(ival(1))}}}));
  // Replacing every property with n = {..} is the same Assign as setting one property. What
  // differs is the target, a bare variable instead of a property access.
  EXPECT_TRUE(std::holds_alternative<GeneralOp::Assign>(std::get<GeneralOpE>(items[1].v).op.op));
  EXPECT_TRUE(std::holds_alternative<GeneralOp::PlusAssign>(std::get<GeneralOpE>(items[2].v).op.op));
  EXPECT_TRUE(std::holds_alternative<GeneralOp::AddLabels>(std::get<GeneralOpE>(items[3].v).op.op));

  // Repeated ON MATCH parts are gathered into one list even with an ON CREATE between them, giving
  // two items against one.
  ClauseList m = clauses_of(
      "MERGE (n:A) ON MATCH SET n.x = 1 ON CREATE SET n.y = 2 ON MATCH SET n.z = 3");
  const auto& merge = std::get<clause::Merge>(m.at(0).v);
  EXPECT_EQ(merge.on_match_set.size(), 2u);
  EXPECT_EQ(merge.on_create_set.size(), 1u);
}

TEST(AnalyzerClause, QueryPartsInOrder) {
  ClauseList cl = clauses_of(
      "MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, b AS c WHERE c.x > 1 "
      "UNWIND [1] AS u CREATE (d) DELETE d RETURN DISTINCT a ORDER BY a.x DESC SKIP 1 LIMIT 2");
  // Each clause is reduced to its form number, so one comparison checks the kind, order and count
  // of the clauses together.
  std::vector<size_t> forms;
  for (const auto& c : cl) forms.push_back(c.form());
  // Match, OptionalMatch, With, Unwind, Create, Delete, Return
  EXPECT_EQ(forms, (std::vector<size_t>{0, 1, 6, 8, 3, 11, 7}));
  // The WHERE after WITH is stored inside the With clause, which is why the list above has no
  // entry for it.
  const auto& with = std::get<clause::With>(cl[2].v);
  EXPECT_TRUE(with.where_.has_value());
  EXPECT_EQ(with.exprs[0], var("a"));  // WITH items are never named
  // ORDER BY, SKIP and LIMIT likewise belong to the Return clause, and DISTINCT is a flag on it.
  const auto& ret = std::get<clause::Return>(cl.back().v);
  EXPECT_TRUE(ret.distinct);
  ASSERT_EQ(ret.order_by.size(), 1u);
  EXPECT_EQ(ret.order_by[0].order, clause::SortOrder::Descending);
  EXPECT_EQ(ret.skip, std::optional<AnalyzedExpr>(ival(1)));
  EXPECT_EQ(ret.limit, std::optional<AnalyzedExpr>(ival(2)));

  ClauseList star = clauses_of("MATCH (n) RETURN *, n.x AS y");
  // The star is not expanded into the variables in scope; it stays an item of its own, a variable
  // named "*".
  EXPECT_EQ(std::get<clause::Return>(star.back().v).exprs.at(0), var("*"));
  ClauseList det = clauses_of("MATCH (n) DETACH DELETE n");
  EXPECT_TRUE(std::holds_alternative<clause::DetachDelete>(det.back().v));
}

TEST(AnalyzerStatement, UnionExplainPragmaAnalyze) {
  auto s = analyze_ok("RETURN 1 AS x UNION RETURN 2 AS x UNION ALL RETURN 3 AS x");
  ASSERT_EQ(s.size(), 1u);
  const auto& u = std::get<statement::Union>(s[0].v);
  // The first query is held apart, and each later one is a part that carries its own ALL flag.
  // Three queries therefore give two parts, flagged false and true.
  ASSERT_EQ(u.parts.size(), 2u);
  EXPECT_FALSE(u.parts[0].all);
  EXPECT_TRUE(u.parts[1].all);
  EXPECT_EQ(u.first.size(), 1u);

  // A failing later query fails the whole union with its own reports only.
  EXPECT_EQ(analyze_err("RETURN 1 AS x UNION RETURN 1/0 AS x").substr(0, 31),
            "Error: Integer division by zero");

  // EXPLAIN takes a single query and refuses a union. The 24 characters compared are exactly the
  // message, leaving out whatever follows it.
  EXPECT_EQ(analyze_err("EXPLAIN RETURN 1 UNION RETURN 2").substr(0, 24), "Error: Not supported yet");
  auto ex = analyze_ok("EXPLAIN MATCH (n) RETURN n");
  EXPECT_EQ(std::get<statement::Explain>(ex.at(0).v).clauses.size(), 2u);

  // The value is the largest signed 64-bit integer, which must come through unchanged.
  auto p = analyze_ok("PRAGMA foo = 9223372036854775807");
  const auto& pr = std::get<statement::Pragma>(p.at(0).v);
  EXPECT_EQ(pr.name, "foo");
  EXPECT_EQ(pr.value, std::optional<statement::PragmaArg>(
                          statement::PragmaInteger{9223372036854775807LL}));
  EXPECT_EQ(analyze_ok("ANALYZE").at(0).form(), 3u);
}

}  // namespace
}  // namespace dalq::test
