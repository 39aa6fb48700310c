// Cutting a statement into blocks: clause-order rules, the LIMIT push-down in
// front of an OPTIONAL MATCH and the WITH/RETURN fusion.
#include <gtest/gtest.h>

#include "block_lowering_support.h"
#include "core/engine/ir/debug_text.h"

namespace dalq::block_test {
namespace {

// Roles of one block: "match opt unwind call create set merge delete where
// with[+limit] return".
std::string roles(const Block& b) {
  // The words follow the order of the checks below, not the order of clauses in the text: a WHERE
  // written before a CREATE still reads "create where". Several patterns or calls give one word,
  // while optional matches, unwinds and writes give one word apiece.
  std::vector<std::string> r;
  if (!b.patterns.empty()) r.push_back("match");
  for (std::size_t i = 0; i < b.optional_matches.size(); ++i) r.push_back("opt");
  for (std::size_t i = 0; i < b.unwinds.size(); ++i) r.push_back("unwind");
  if (!b.calls.empty()) r.push_back("call");
  for (const auto& w : b.writes) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The visitor is compiled for every alternative of the write, and the last branch reads
          // detach, so a new kind of write without that member needs a branch of its own here.
          if constexpr (std::is_same_v<T, lower::BlockWrite::Create>) r.push_back("create");
          else if constexpr (std::is_same_v<T, lower::BlockWrite::Set>) r.push_back("set");
          else if constexpr (std::is_same_v<T, lower::BlockWrite::Merge>) r.push_back("merge");
          else r.push_back(x.detach ? "detach" : "delete");
        },
        w.v);
  }
  if (b.where_) r.push_back("where");
  // Only a WITH shows its limit. A LIMIT on the RETURN leaves no trace in the text, so it takes a
  // separate check on the block itself.
  if (b.with_) r.push_back(b.with_->limit ? "with+limit" : "with");
  if (b.return_) r.push_back("return");
  return join(r, " ");
}

// A refused statement comes back as text too, so a case that unexpectedly fails to split shows the
// message in the comparison instead of reading a result that is not there.
std::string cut(const std::string& text) {
  auto blocks = lower::split_statement_blocks(prepared_clauses(text));
  if (!blocks.ok()) return "error: " + blocks.error().message;
  std::vector<std::string> parts;
  for (const auto& b : *blocks) parts.push_back(roles(b));
  return join(parts, " | ");
}

struct CutCase {
  const char* text;
  const char* blocks;
};

// The parameterized cases run under the suite name Cases/BlockCut, which lets the plain tests
// further down use BlockCut as well.
class BlockCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(BlockCut, CutsIntoBlocks) { EXPECT_EQ(cut(GetParam().text), GetParam().blocks) << GetParam().text; }

// LIMIT 10 can move because OPTIONAL MATCH drops no row of a and grouping by a gives each node its
// own row, so 10 nodes are enough. With SKIP 5 ten would be too few, and with a.name as the key
// several nodes may share one group; both cases stay uncut. Fusion is expected where the RETURN
// only passes on or renames what the WITH aliased; a function call, an aggregate, DISTINCT, ORDER
// BY or a plain WITH n keeps two blocks.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockCut,
    ::testing::Values(
        CutCase{"MATCH (n) RETURN n", "match return"},
        CutCase{"MATCH (n) WITH n MATCH (m) RETURN n, m", "match with | match return"},
        CutCase{"CREATE (n) WITH n MATCH (m) RETURN m", "create with | match return"},
        CutCase{"UNWIND [1, 2] AS x CREATE (n {v: x}) CREATE (m) RETURN n", "unwind create return"},
        CutCase{"MATCH (a) WHERE a.x = 1 UNWIND [1, 2] AS k MATCH (b) WHERE b.y = k CREATE (a)-[:R]->(b)",
                "match unwind create where"},
        // The RETURN's LIMIT moves in front of the OPTIONAL MATCH.
        CutCase{"MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, count(b) AS c RETURN a, c LIMIT 10",
                "match with+limit | opt with | return"},
        CutCase{"MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, count(b) AS c RETURN a, c SKIP 5 LIMIT 10",
                "match opt with | return"},
        CutCase{"MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a.name AS name, count(b) AS c RETURN name, c LIMIT 10",
                "match opt with | return"},
        // WITH/RETURN fusion and the cases that keep the two blocks apart.
        CutCase{"MATCH (n) WITH n AS m RETURN m", "match with return"},
        CutCase{"MATCH (n) WITH n.name AS x RETURN x AS y", "match with return"},
        CutCase{"MATCH (n) WITH n AS m RETURN toUpper(m.name)", "match with | return"},
        CutCase{"MATCH (n) WITH n RETURN n", "match with | return"},
        CutCase{"MATCH (n) WITH count(n) AS c RETURN c", "match with | return"},
        CutCase{"MATCH (n) WITH n AS m RETURN m ORDER BY m", "match with | return"},
        CutCase{"MATCH (n) WITH DISTINCT n AS m RETURN m", "match with | return"},
        CutCase{"MATCH (n) WITH n AS m RETURN m ORDER BY m.name", "match with | return"},
        // An index query call stands alone in its block.
        CutCase{"MATCH (a) CALL db.index.fulltext.queryNodes('i', 'q') YIELD node, score RETURN node, a",
                "match | call | return"},
        CutCase{"CALL db.index.fulltext.queryNodes('i', 'q') YIELD node, score MATCH (node)-->(b) RETURN b",
                "call | match return"}));

// The front end already refuses most clauses out of order; the block rules
// are checked on clause lists put together from fragments: every clause of
// each fragment but its closing RETURN.
ClauseList spliced(const std::vector<std::string>& fragments) {
  ClauseList out;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    ClauseList cs = prepared_clauses(fragments[i]);
    // A fragment that fails to parse gives an empty list, on which pop_back must not be called.
    // The last fragment keeps its RETURN as the end of the whole statement.
    if (i + 1 < fragments.size() && !cs.empty()) cs.pop_back();
    for (auto& c : cs) out.push_back(std::move(c));
  }
  return out;
}

TEST(BlockCut, ClauseOrderInsideABlock) {
  struct Case {
    std::vector<std::string> fragments;
    const char* message;
  };
  // The first case becomes CREATE, MATCH, RETURN: the RETURN 1 only closes the fragment for the
  // parser. In the last case the WITH ends the first block, so the OPTIONAL MATCH is left alone in
  // the second, and it does not count as a driver.
  const std::vector<Case> cases = {
      {{"CREATE (n) RETURN 1", "MATCH (m) RETURN m"},
       "MATCH cannot appear after CREATE/MERGE/SET/DELETE in a single block"},
      {{"MATCH (n) SET n.x = 1 RETURN 1", "UNWIND [1] AS x RETURN x"},
       "UNWIND cannot appear after CREATE/MERGE/SET in a single block"},
      {{"MATCH (n) DELETE n RETURN 1", "UNWIND [1] AS x RETURN x"},
       "UNWIND cannot appear after CREATE/MERGE/SET in a single block"},
      {{"MATCH (n) CREATE (m) RETURN 1", "OPTIONAL MATCH (k) RETURN k"},
       "OPTIONAL MATCH cannot appear after CREATE/MERGE/SET in a single block"},
      {{"MATCH (a) WITH a RETURN 1", "OPTIONAL MATCH (a)-->(b) RETURN 1", "RETURN 1"},
       "statement has no driver (MATCH/UNWIND/CALL) and no writes/return"},
  };
  for (const auto& c : cases) {
    ClauseList cs = spliced(c.fragments);
    // Three fragments mark the one case that must not end in RETURN. Splicing gives MATCH, WITH,
    // OPTIONAL MATCH, RETURN 1, and this drops the last of them.
    if (c.fragments.size() == 3) cs.pop_back();  // the statement ends after the OPTIONAL MATCH
    auto r = lower::split_statement_blocks(cs);
    ASSERT_FALSE(r.ok()) << c.fragments[0];
    EXPECT_EQ(r.error().message, c.message) << c.fragments[0];
    EXPECT_EQ(r.error().kind, EngineError::Kind::InvalidQuery);
  }
  // The same clauses in the other order cut into two blocks.
  auto ok = lower::split_statement_blocks(spliced({"CREATE (n) WITH n RETURN 1", "MATCH (m) RETURN m"}));
  ASSERT_TRUE(ok.ok());
  // The WITH closes the block that writes, so the MATCH opens a fresh one and the order rule no
  // longer applies.
  EXPECT_EQ(ok->size(), 2u);
}

// A MATCH after an OPTIONAL MATCH starts a block of its own: it reads the
// optional part's rows, whose variables may be null.
TEST(BlockCut, MatchAfterOptionalMatchStartsANewBlock) {
  auto r = lower::split_statement_blocks(
      prepared_clauses("MATCH (a) OPTIONAL MATCH (a)-->(b) MATCH (b)-->(c) RETURN a, b, c"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  const lower::Block& first = (*r)[0];
  EXPECT_EQ(first.patterns.size(), 1u);
  EXPECT_EQ(first.optional_matches.size(), 1u);
  // The statement has no WITH. The split adds one with the single item "*", which hands the
  // variables on, so that the second block can match from b.
  ASSERT_TRUE(first.with_.has_value());
  ASSERT_EQ(first.with_->exprs.size(), 1u);
  EXPECT_EQ(std::get<VarE>(first.with_->exprs[0].v).name, "*");
  EXPECT_EQ((*r)[1].patterns.size(), 1u);
  EXPECT_TRUE((*r)[1].optional_matches.empty());
}

TEST(BlockCut, WheresOfOneBlockAreJoinedWithAnd) {
  auto blocks = lower::split_statement_blocks(
      prepared_clauses("MATCH (a) WHERE a.x = 1 UNWIND [1, 2] AS k MATCH (b) WHERE b.y = k CREATE (a)-[:R]->(b)"));
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 1u);
  const auto& w = blocks->front().where_;
  ASSERT_TRUE(w.has_value());
  // A block holds one filter expression, so the two WHEREs must end up under a single AND, in the
  // order written: a.x on the left, b.y on the right.
  const auto* conj = std::get_if<BooleanOpE>(&w->v);
  ASSERT_NE(conj, nullptr);
  EXPECT_EQ(conj->op.kind, BooleanOpKind::And);
  // Looking only for the quoted property name keeps the check independent of how the rest of the
  // debug text is laid out.
  EXPECT_NE(ir::analyzed_expr_text(*conj->op.left).find("\"x\""), std::string::npos);
  EXPECT_NE(ir::analyzed_expr_text(**conj->op.right).find("\"y\""), std::string::npos);
}

TEST(BlockCut, PushedDownLimitKeepsOnlyTheGroupingKeys) {
  auto blocks = lower::split_statement_blocks(
      prepared_clauses("MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, count(b) AS c RETURN a, c LIMIT 10"));
  ASSERT_TRUE(blocks.ok());
  // Block 0 is the MATCH with an added WITH a LIMIT 10, block 1 the OPTIONAL MATCH with the
  // original WITH, block 2 the RETURN.
  ASSERT_EQ(blocks->size(), 3u);
  const auto& keys = *blocks->at(0).with_;
  ASSERT_EQ(keys.exprs.size(), 1u);
  EXPECT_EQ(ir::analyzed_expr_text(keys.exprs[0]), ir::analyzed_expr_text(make_var("a")));
  // The limit is copied, not moved: the RETURN must still have its own for this comparison to
  // work.
  EXPECT_EQ(ir::analyzed_expr_text(*keys.limit), ir::analyzed_expr_text(*blocks->at(2).return_->limit));
  // The second block keeps the original WITH with its aggregate.
  EXPECT_EQ(blocks->at(1).with_->exprs.size(), 2u);
}

TEST(BlockCut, AggregateTestLooksThroughOperatorsButNotCase) {
  struct Case {
    const char* item;
    bool aggregate;
  };
  // Operators, list items and function arguments are searched, and SUM counts in capitals too. A
  // false answer does not prove that no aggregate is there: count(n) inside CASE and
  // percentileDisc both give false.
  for (const Case& c : {Case{"count(n)", true}, Case{"1 + SUM(n.x)", true}, Case{"[collect(n)]", true},
                        Case{"toString(max(n.x))", true}, Case{"n.x", false},
                        Case{"CASE WHEN true THEN count(n) ELSE 0 END", false},
                        Case{"percentileDisc(n.x, 0.5)", false}}) {
    auto cs = prepared_clauses(std::string("MATCH (n) RETURN ") + c.item);
    ASSERT_FALSE(cs.empty());
    // std::get throws if the last clause is not a RETURN, so the item must be text that can stand
    // directly after RETURN.
    const auto& r = std::get<Clause::Return>(cs.back().v);
    EXPECT_EQ(lower::ast_expr_contains_aggregate(r.exprs[0]), c.aggregate) << c.item;
  }
}

}  // namespace
}  // namespace dalq::block_test
