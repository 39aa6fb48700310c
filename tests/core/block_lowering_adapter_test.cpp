// The block plan derived from a lowered block: row-driver lists, value
// columns, flags, named paths and disconnected components.
#include <gtest/gtest.h>

#include "block_lowering_support.h"
#include "core/backends/default/staged/block_plan_adapter.h"

namespace dalq::block_test {
namespace {

using staged::BlockPlan;

// Lowers all blocks of the statement and adapts the one at index `block`; WITH ends a block, so 1
// is the part after the first WITH. A lowering error is recorded as a test failure but does not
// leave the function.
BlockPlan plan_of(const std::string& text, std::size_t block = 0) {
  Lowered l = lower_all(text);
  if (l.error) ADD_FAILURE() << text << ": " << l.error->message;
  // ADD_FAILURE does not return, so after a lowering error control still gets here, possibly with
  // too few segments. This check keeps the index below in range. The empty plan lets the caller
  // run on, so its own expectations may fail as well.
  if (block >= l.segments.size()) {
    ADD_FAILURE() << text << ": no block " << block;
    return {};
  }
  return staged::block_plan_from_segment(l.segments[block]);
}

// Puts the aliases of one fill list into a single string in list order, so a test can compare
// content and order at once: r then s gives "r,s", and a list with no items compares equal to "".
std::string aliases(const std::vector<staged::UnwindItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.alias);
  return join(out);
}

// Each statement has one UNWIND, and all five destinations are checked for it. An empty string
// therefore matters as much as a name: an item that landed in two lists would fail on the second
// one.
TEST(BlockPlanAdapter, UnwindsGoToTheirFillLists) {
  struct Case {
    const char* text;
    const char* literal;
    const char* range;
    const char* list;
    const char* late;
    const char* bound;
  };
  // Constant elements written out go to the literal list and a plain range() call to the range
  // list. A carried list or a comprehension goes to the general list even when, as in [x IN
  // range(1, 3) | x], it reads nothing from the block.
  for (const Case& c : {
           Case{"UNWIND [1, 2] AS x CREATE (n {v: x})", "x", "", "", "", ""},
           Case{"UNWIND range(1, 5000) AS i CREATE (n {v: i})", "", "i", "", "", ""},
           Case{"WITH [1, 2] AS l UNWIND l AS x CREATE (n {v: x})", "", "", "x", "", ""},
           Case{"UNWIND BIND('t') AS r CREATE (n {k: r.k})", "", "", "", "", "r"},
           // A list that reads a matched variable expands per binding row;
           // one that does not drives the fill, before or after the MATCH.
           Case{"MATCH (a) UNWIND [a.x, 1] AS x CREATE (n {v: x})", "", "", "", "x", ""},
           Case{"MATCH (a) UNWIND range(1, 5000) AS i CREATE (n {v: i})", "", "i", "", "", ""},
           Case{"UNWIND range(1, 5000) AS i MATCH (a {v: i}) CREATE (n {v: i})", "", "i", "", "", ""},
           Case{"UNWIND [x IN range(1, 3) | x] AS i MATCH (a {v: i}) CREATE (n {v: i})", "", "", "i", "", ""},
           Case{"MATCH (a) UNWIND [1, 2] AS x CREATE (n {v: x})", "x", "", "", "", ""},
       }) {
    // rfind with position 0 can match only at the start, so this is a starts-with test. In the
    // statement that opens with WITH, the UNWIND falls in block 1; in the others it is in block 0.
    BlockPlan p = plan_of(c.text, std::string(c.text).rfind("WITH", 0) == 0 ? 1 : 0);
    EXPECT_EQ(aliases(p.literal_unwinds), c.literal) << c.text;
    EXPECT_EQ(aliases(p.range_unwinds), c.range) << c.text;
    EXPECT_EQ(aliases(p.list_unwinds), c.list) << c.text;
    EXPECT_EQ(aliases(p.late_unwinds), c.late) << c.text;
    EXPECT_EQ(join(p.bound_row_sources), c.bound) << c.text;
    // unwind_items counts the UNWIND whichever list it was sorted into, including the BIND case,
    // where the four unwind lists stay empty and only bound_row_sources names it.
    EXPECT_EQ(p.unwind_items.size(), 1u) << c.text;
  }
}

TEST(BlockPlanAdapter, RowAliasesLiveInValueColumns) {
  BlockPlan p = plan_of("UNWIND BIND('t') AS r UNWIND [1] AS x CREATE (n {k: r.k, v: x})");
  // Both aliases get a value name, in clause order, but only r, which comes from BIND, is also a
  // value column and a row alias. x comes from a literal list and stays out of both.
  EXPECT_EQ(join(p.value_names), "r,x");
  EXPECT_EQ(p.value_columns, std::set<std::string>{"r"});
  EXPECT_EQ(join(p.row_aliases), "r");
  EXPECT_EQ(p.row_sources.at("r"), "t");
  ASSERT_TRUE(p.read_shape.has_value());  // an empty shape, never none
  EXPECT_TRUE(p.read_shape->nodes.empty());

  // A list of maps whose fields the block reads is a row alias as well as a
  // literal list; one whose fields are not read stays a plain list.
  BlockPlan rows = plan_of("UNWIND [{a: 1}, {a: 2}] AS r UNWIND [{b: 1}] AS s CREATE (n {a: r.a, s: s})");
  // r is read through r.a, so it becomes a row alias; s is stored whole and does not. Unlike the
  // BIND row above, r adds nothing to value_columns, because its rows come from the literal list.
  EXPECT_EQ(join(rows.row_aliases), "r");
  EXPECT_EQ(aliases(rows.literal_unwinds), "r,s");
  EXPECT_TRUE(rows.value_columns.empty());
}

// The same comparison, a.x = b.y, is lowered once in a block that writes and once in a block that
// only returns. Both flags are set in the first and clear in the second, so a WHERE alone does not
// raise them.
TEST(BlockPlanAdapter, WhereFlags) {
  BlockPlan write = plan_of("MATCH (a)-[:R]->(b) WHERE a.x = b.y CREATE (a)-[:S]->(b)");
  ASSERT_TRUE(write.where_.has_value());
  EXPECT_TRUE(write.mutating_where);
  EXPECT_TRUE(write.property_correlated_joins);

  BlockPlan read = plan_of("MATCH (a), (b) WHERE a.x = b.y RETURN a");
  EXPECT_FALSE(read.mutating_where);
  EXPECT_FALSE(read.property_correlated_joins);

  // An inline property map is not a WHERE, so the flag stays clear although the block writes. The
  // map on the matched a becomes a filter on node 0. The map on the created b adds none, which is
  // why exactly one filter is expected.
  BlockPlan inline_only = plan_of("MATCH (a:Person {name: 'x'}) CREATE (a)-[:KNOWS]->(b:Person {name: 'y'}) RETURN b");
  EXPECT_FALSE(inline_only.mutating_where);
  ASSERT_EQ(inline_only.node_filters.size(), 1u);
  EXPECT_EQ(inline_only.node_filters[0].first, 0u);
  EXPECT_EQ(join(inline_only.node_names), "a,b");
}

TEST(BlockPlanAdapter, NamedPathsAreMaterialised) {
  BlockPlan fixed = plan_of("MATCH p = (a)-[:R]->(b) CREATE (a)-[:S]->(b) RETURN p");
  ASSERT_EQ(fixed.named_paths.size(), 1u);
  // Paths refer to their elements by slot: a is node 0, b is node 1 and the single relationship is
  // 0. The path's own number is the key looked up in materialized_paths.
  EXPECT_EQ(fixed.named_paths[0].nodes, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(fixed.named_paths[0].rels, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(fixed.materialized_paths.count(fixed.named_paths[0].number), 1u);

  // A variable-length path must be materialised just like the fixed one, and its bounds *1..3 must
  // reach the read shape as min_hops 1 and max_hops 3.
  BlockPlan varlen = plan_of("MATCH p = (a)-[:R*1..3]->(b) CREATE (a)-[:S]->(b) RETURN p");
  ASSERT_EQ(varlen.named_paths.size(), 1u);
  EXPECT_EQ(varlen.materialized_paths.count(varlen.named_paths[0].number), 1u);
  ASSERT_EQ(varlen.read_shape->segments.size(), 1u);
  EXPECT_EQ(varlen.read_shape->segments[0].min_hops, 1);
  EXPECT_EQ(varlen.read_shape->segments[0].max_hops, 3);
}

// Counted over the whole MATCH, a, b and c would be 0, 1 and 2. Inside the second component the
// count starts again, so b is 0 and c is 1, and the relationship runs from left 0 to right 1.
TEST(BlockPlanAdapter, DisconnectedComponentsNumberTheirOwnVariables) {
  BlockPlan p = plan_of("MATCH (a:A), (b:B)-[r:R {w: 1}]->(c {k: 2}) CREATE (a)-[:S]->(c)");
  ASSERT_EQ(p.components.size(), 2u);
  EXPECT_EQ(join(p.components[0].node_names), "a");
  EXPECT_TRUE(p.components[0].rels.empty());
  const auto& second = p.components[1];
  EXPECT_EQ(join(second.node_names), "b,c");
  EXPECT_EQ(join(second.rel_names), "r");
  ASSERT_EQ(second.rels.size(), 1u);
  EXPECT_EQ(second.rels[0].index, 0u);
  EXPECT_EQ(second.rels[0].left, 0u);
  EXPECT_EQ(second.rels[0].right, 1u);
  // Filters follow the renumbering: c's filter names c's component slot.
  ASSERT_TRUE(second.nodes[1].filter.has_value());
  // A filter still using the count over the whole MATCH would print "var: 2" for c, so finding
  // "var: 1" shows that the filter text was rewritten along with the slots.
  EXPECT_NE(ir::to_text(*second.nodes[1].filter).find("var: 1"), std::string::npos);
  ASSERT_TRUE(second.rels[0].filter.has_value());
  EXPECT_NE(ir::to_text(*second.rels[0].filter).find("var: 0"), std::string::npos);

  // The shared b ties both patterns together. A connected MATCH leaves the list empty instead of
  // holding one component, so code that reads components has to treat empty as "not split".
  EXPECT_TRUE(plan_of("MATCH (a)-[:R]->(b), (b)-[:R]->(c) CREATE (a)-[:S]->(c)").components.empty());
}

TEST(BlockPlanAdapter, CarriedNodesAndWrites) {
  BlockPlan p = plan_of("MATCH (a) WITH a MATCH (b) CREATE (a)-[:R]->(b)-[:S]->(c)", 1);
  // Slots are given to the block's own MATCH nodes first, then to carried nodes, then to created
  // ones. That puts the carried a in slot 1, the value carried_slots must hold.
  EXPECT_EQ(join(p.node_names), "b,a,c");
  EXPECT_EQ(p.carried_slots, (std::vector<ir::Slot>{1}));
  ASSERT_EQ(p.writes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<lower::WriteOp::Create>(p.writes[0].v));
}

}  // namespace
}  // namespace dalq::block_test
