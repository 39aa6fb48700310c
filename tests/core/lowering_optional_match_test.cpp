// OPTIONAL MATCH in block lowering: each clause lowered on its own, the block
// slots it shares with what was bound before it, and its named paths.
#include <gtest/gtest.h>

#include <limits>

#include "block_lowering_support.h"
#include "core/engine/lower/block_collectors.h"
#include "core/engine/lower/block_scope.h"

namespace dalq::block_test {
namespace {

constexpr ir::Slot kMissing = std::numeric_limits<ir::Slot>::max();

// Lowers every block in order (the last one with lower_block_body, which keeps
// OPTIONAL MATCH) and returns the last segment or the first error.
Result<HybridSegment, EngineError> last_body(const std::string& text) {
  static const auto catalogue = lower::build_function_catalogue();
  auto blocks = DALQ_TRY(lower::split_statement_blocks(prepared_clauses(text)));
  BlockScope scope;
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) DALQ_TRY(lower::lower_hybrid_block(*catalogue, blocks[i], scope));
  return lower::lower_block_body(*catalogue, blocks.back(), scope);
}

std::string slots_text(const std::vector<ir::Slot>& v) {
  std::vector<std::string> parts;
  for (auto s : v) parts.push_back(s == kMissing ? "*" : std::to_string(s));
  return join(parts);
}

std::string shared_text(const lower::LoweredOptionalMatch& o) {
  std::vector<std::string> parts;
  for (auto s : o.shared_slots) parts.push_back(std::to_string(s));
  return join(parts);
}

std::string bindings_text(const std::vector<lower::PathBinding>& bs) {
  std::string s;
  for (const auto& b : bs) s += "p" + std::to_string(b.path) + " n[" + slots_text(b.nodes) + "] r[" + slots_text(b.rels) + "];";
  return s;
}

TEST(OptionalMatchLowering, SharedSlotsFollowWhatWasBoundBefore) {
  struct Case {
    const char* query;
    const char* node_names;  // of the block
    std::vector<const char*> items;  // per item: its node names | shared block slots
  };
  const Case cases[] = {
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) OPTIONAL MATCH (b)-->(c) RETURN a, b, c", "a,b,c",
       {"a,b|0", "b,c|1"}},
      {"MATCH (a) OPTIONAL MATCH (x)-->(y) RETURN a", "a,x,y", {"x,y|"}},
      // Generated names are in no name map, so only b is shared.
      {"MATCH ()-->(b) OPTIONAL MATCH ()-->(b) RETURN b", "__anon_n0,b", {"__anon_n0,b|1"}},
      // A relationship bound by the MATCH is shared by its slot.
      {"MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[r]->(c) RETURN c", "a,b,c", {"b,c|0,1"}},
  };
  for (const auto& c : cases) {
    auto seg = last_body(c.query);
    ASSERT_TRUE(seg.ok()) << c.query << ": " << seg.error().message;
    EXPECT_EQ(join(seg->node_names), c.node_names) << c.query;
    ASSERT_EQ(seg->optional_matches.size(), c.items.size()) << c.query;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const auto& o = seg->optional_matches[i];
      EXPECT_EQ(join(o.node_names) + "|" + shared_text(o), c.items[i]) << c.query << " item " << i;
      EXPECT_EQ(o.match.nodes.size(), o.node_names.size());
    }
  }
}

TEST(OptionalMatchLowering, WhereIsPlacedOnTheItemsRecords) {
  auto seg = last_body("MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b:Person AND r.w > 1 AND a.x = b.x RETURN b");
  ASSERT_TRUE(seg.ok()) << seg.error().message;
  ASSERT_EQ(seg->optional_matches.size(), 1u);
  const auto& o = seg->optional_matches[0];
  EXPECT_EQ(join(o.match.nodes[1].labels), "Person");
  ASSERT_TRUE(o.match.rels[0].filter.has_value());
  EXPECT_EQ(ir::to_text(*o.match.rels[0].filter),
            "Pred(IRPredicateT { lhs: Prop { kind: Edge, var: 0, key: \"w\" }, op: Gt, rhs: Some(Const(IntV(1))) })");
  ASSERT_TRUE(o.where_.has_value());
  EXPECT_EQ(ir::to_text(*o.where_),
            "Pred(IRPredicateT { lhs: Prop { kind: Node, var: 0, key: \"x\" }, op: Eq, rhs: Some(Prop { kind: Node, "
            "var: 1, key: \"x\" }) })");
}

TEST(OptionalMatchLowering, NamedPathsTakeBlockPathSlots) {
  auto seg = last_body("MATCH q = (a)-[s]->(x) OPTIONAL MATCH p = (a)-->(b)-[t]->(c) RETURN p, q");
  ASSERT_TRUE(seg.ok()) << seg.error().message;
  EXPECT_EQ(join(seg->node_names), "a,x,b,c");
  // The unnamed relationship of the named path gets a name of its own.
  EXPECT_EQ(join(seg->relationship_names), "s,__optp0_r0,t");
  EXPECT_EQ(seg->path_slots.at("q"), 0u);
  EXPECT_EQ(seg->path_slots.at("p"), 1u);
  // The segment's binding is in block slots.
  EXPECT_EQ(bindings_text(seg->path_bindings), "p0 n[0,1] r[0];p1 n[0,2,3] r[1,2];");
  // The item's binding keeps the item's own slots.
  ASSERT_EQ(seg->optional_matches.size(), 1u);
  EXPECT_EQ(bindings_text(seg->optional_matches[0].path_bindings), "p1 n[0,1,2] r[0,1];");
}

TEST(OptionalMatchLowering, RegisterNamedPathsSharesTheCounter) {
  auto catalogue = lower::build_function_catalogue();
  auto lower_one = [&](const std::string& text) {
    ClauseList cs = prepared_clauses(text);
    const auto& m = std::get<Clause::Match>(cs[0].v);
    return lower::lower_match_clause(*catalogue, m.pattern, nullptr, {}).value();
  };
  lower::MatchLowering first = lower_one("MATCH p = (a)-->(b) RETURN p");
  lower::MatchLowering second = lower_one("MATCH p = (b)-->(a), r = (a) RETURN p, r");
  ir::NameSlotMap paths{{"old", 4}};
  ir::Slot counter = lower::next_path_slot(paths);
  EXPECT_EQ(counter, 5u);
  EXPECT_EQ(bindings_text(lower::register_named_paths(first, {}, {}, paths, counter, false)), "p5 n[0,1] r[0];");
  // p is known by now and keeps its slot; r is new.
  EXPECT_EQ(bindings_text(lower::register_named_paths(second, {{"a", 7}}, {}, paths, counter, true)),
            "p5 n[*,7] r[*];p6 n[7] r[];");
  EXPECT_EQ(counter, 7u);
  EXPECT_TRUE(lower::register_named_paths(lower_one("MATCH (a) RETURN a"), {}, {}, paths, counter, false).empty());
  EXPECT_EQ(lower::next_path_slot({}), 0u);
}

TEST(OptionalMatchLowering, DriverFromAnOptionalPatternNode) {
  auto seg = last_body("MATCH (a) WITH a OPTIONAL MATCH (a)-->(b) RETURN b");
  ASSERT_TRUE(seg.ok()) << seg.error().message;
  EXPECT_EQ(bind_vars_text(*seg), "0:a,1:b");
  ASSERT_EQ(seg->optional_matches.size(), 1u);
  EXPECT_EQ(shared_text(seg->optional_matches[0]), "0");
}

TEST(OptionalMatchLowering, ErrorsOfAnItemEndTheBlock) {
  auto seg = last_body("MATCH (a) OPTIONAL MATCH (a)-->(b) OPTIONAL MATCH (c) WHERE c.x = m.y RETURN a");
  ASSERT_FALSE(seg.ok());
  EXPECT_EQ(seg.error().message, "undefined variable 'm'");
  Lowered l = lower_all("MATCH (a) OPTIONAL MATCH (a)-->(b) CREATE (c) RETURN b");
  EXPECT_FALSE(l.error.has_value()) << l.error->message;
}

// A WHERE that reads a variable bound before the item but not named by its
// pattern: that variable joins the item's lists and counts as shared.
TEST(OptionalMatchLowering, WhereReadsAVariableTheItemDoesNotName) {
  auto seg = last_body("MATCH (a), (c) OPTIONAL MATCH (a)-->(b) WHERE b.x = c.x RETURN b");
  ASSERT_TRUE(seg.ok()) << seg.error().message;
  ASSERT_EQ(seg->optional_matches.size(), 1u);
  const auto& om = seg->optional_matches[0];
  EXPECT_EQ(om.node_names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(om.shared_nodes, (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(om.where_.has_value());
}

}  // namespace
}  // namespace dalq::block_test
