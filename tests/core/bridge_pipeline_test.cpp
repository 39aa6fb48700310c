// Pieces of the staged bridge: binds numbering, result parts, existential
// subqueries in a block's filter, and the top-k hand-off between blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backends/default/runtime/compile/staged_bridge.h"
#include "core/engine/lower/blocks.h"
#include "core_fixtures.h"
#include "lowering_test_support.h"

namespace bridge_pipeline_test {
namespace {

using dalq::lowering_test::parse_clauses;
using F = dalq::ir::ResFilter;

TEST(BridgePipeline, FirstBindsNumberFollowsTheLargestNumberedTable) {
  auto db = core_test::open_memory();
  EXPECT_EQ(dalq::first_binds_number(db->conn()), 1u);
  // Of these, only __binds_3 counts, so the next number is 4. __binds_x and __binds_ have no
  // number, __binds_12x has letters after it, and __binds_40 is not a temp table.
  core_test::exec_ok(db->conn(),
                     "CREATE TEMP TABLE __binds_3(a); CREATE TEMP TABLE __binds_x(a); CREATE TEMP TABLE __binds_(a);"
                     "CREATE TEMP TABLE __binds_12x(a); CREATE TABLE __binds_40(a);");
  // Only temp tables named with the prefix and a plain number count.
  EXPECT_EQ(dalq::first_binds_number(db->conn()), 4u);
}

TEST(BridgePipeline, ResultPartsEndWithEachReturn) {
  struct Case {
    const char* text;
    std::vector<size_t> part_sizes;
  };
  // The sizes count clauses. UNWIND, CREATE and RETURN make one part of 3; without any RETURN,
  // both CREATEs still form a part of 2.
  const Case cases[] = {
      {"CREATE (:A) CREATE (:B)", {2}},
      {"UNWIND [1] AS x CREATE (n:A) RETURN n", {3}},
  };
  for (const Case& c : cases) {
    const auto parts = dalq::split_result_parts(parse_clauses(c.text));
    std::vector<size_t> sizes;
    for (const auto& p : parts) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.part_sizes) << c.text;
  }
  // Only CREATE clauses: one block.
  auto blocks = dalq::lower::split_statement_blocks(parse_clauses("CREATE (:A) CREATE (:B)-[:R]->(:C)"));
  ASSERT_TRUE(blocks.ok());
  EXPECT_EQ(blocks->size(), 1u);
}

// A constant condition that needs no slot, used wherever a filter without a subquery is wanted.
F pred() {
  using Operand = dalq::ir::IROperandT<dalq::ir::Slot>;
  dalq::ir::IRPredicateT<dalq::ir::Slot> p{Operand(Operand::Const{dalq::PrimV{dalq::BoolV{true}}}),
                                          dalq::ir::PropOp::IsNotNull, std::nullopt};
  return F(F::Pred{std::move(p)});
}
// The subquery is left empty, as these tests depend only on where it stands in the filter.
F exists() { return F(F::ExistsSubquery{}); }
F negate(F f) { return F(F::Not{dalq::ir::Box<F>(std::move(f))}); }

TEST(BridgePipeline, ExistentialSubqueriesOnlyAsConjuncts) {
  // Conjuncts and direct NOT come out with their negation flag.
  auto split = dalq::extract_exists_subqueries(F(F::And{{pred(), exists(), negate(exists())}}));
  ASSERT_TRUE(split.ok()) << split.error().display();
  // Subqueries keep the order of the conjuncts, and the NOT around the second turns into its flag
  // instead of staying in the filter.
  ASSERT_EQ(split->subqueries.size(), 2u);
  EXPECT_FALSE(split->subqueries[0].negated);
  EXPECT_TRUE(split->subqueries[1].negated);
  ASSERT_TRUE(split->remaining.has_value());
  // One conjunct left over comes back bare, not wrapped in an AND of one.
  EXPECT_TRUE(split->remaining->is<F::Pred>());

  auto alone = dalq::extract_exists_subqueries(exists());
  ASSERT_TRUE(alone.ok());
  // With nothing left over, remaining is empty, which a caller must take as no further condition.
  EXPECT_FALSE(alone->remaining.has_value());
  auto none = dalq::extract_exists_subqueries(pred());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->subqueries.empty());
  EXPECT_TRUE(none->remaining.has_value());

  struct Bad {
    F filter;
    const char* message;
  };
  // An OR is refused even when it sits inside an AND. NOT over an AND is refused as well: NOT (p
  // AND EXISTS) means NOT p OR NOT EXISTS, which cannot be split into conjuncts.
  const Bad bad[] = {
      {F(F::Or{{pred(), exists()}}), "Invalid query: full existential subqueries under OR are not supported yet"},
      {F(F::And{{pred(), F(F::Or{{pred(), negate(exists())}})}}),
       "Invalid query: full existential subqueries under OR are not supported yet"},
      {negate(F(F::And{{pred(), exists()}})),
       "Invalid query: full existential subqueries are only supported as top-level WHERE conjuncts or direct NOT "
       "EXISTS conjuncts"},
  };
  for (const Bad& b : bad) {
    auto r = dalq::extract_exists_subqueries(b.filter);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), b.message);
  }
}

TEST(BridgePipeline, TopKHandOffOrdersAndLimitsTheWith) {
  auto blocks = dalq::lower::split_statement_blocks(
      parse_clauses("MATCH (n:P) WITH n RETURN n.v AS x ORDER BY x DESC LIMIT 3"));
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 2u);
  // The first block is the one with the WITH, the second the one with the RETURN. The result is a
  // changed form of the first.
  auto changed = dalq::top_k_handoff((*blocks)[0], (*blocks)[1]);
  ASSERT_TRUE(changed.has_value());
  const auto& w = *changed->with_;
  // Next to n the WITH now carries the sort key n.v under a generated name, so it can sort
  // descending and pass on just 3 rows.
  ASSERT_EQ(w.exprs.size(), 2u);
  const auto* added = std::get_if<dalq::AliasE>(&w.exprs[1].v);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->name, "__ob_dalq_topk_order_0");
  ASSERT_EQ(w.order_by.size(), 1u);
  EXPECT_EQ(w.order_by[0].order, (*blocks)[1].return_->order_by[0].order);
  EXPECT_EQ(w.limit, (*blocks)[1].return_->limit);

  // Shapes that keep the WITH as it is.
  for (const char* text : {
           "MATCH (n:P) WITH n RETURN DISTINCT n.v AS x ORDER BY x LIMIT 3",
           "MATCH (n:P) WITH n RETURN n.v AS x ORDER BY x SKIP 1 LIMIT 3",
           "MATCH (n:P) WITH n RETURN n.v AS x ORDER BY x",
           "MATCH (n:P) WITH n RETURN count(n) AS x ORDER BY x LIMIT 3",
           "MATCH (n:P) WITH n LIMIT 5 RETURN n.v AS x ORDER BY x LIMIT 3",
       }) {
    // Three early rows would not do in these cases: DISTINCT may merge rows, SKIP 1 needs a
    // fourth, count(n) needs all of them, and a WITH with its own LIMIT 5 would pick other rows if
    // sorted first. Without a LIMIT there is nothing to hand over.
    auto bs = dalq::lower::split_statement_blocks(parse_clauses(text));
    ASSERT_TRUE(bs.ok()) << text;
    // A text that is not cut into exactly two blocks has no WITH and RETURN pair to test.
    if (bs->size() != 2) continue;
    EXPECT_FALSE(dalq::top_k_handoff((*bs)[0], (*bs)[1]).has_value()) << text;
  }
}

}  // namespace
}  // namespace bridge_pipeline_test
