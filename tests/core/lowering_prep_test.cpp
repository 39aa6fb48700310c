// Statement preparation: clause merging, the boolean operand check and the
// access class.
#include <gtest/gtest.h>

#include "core/engine/ir/debug_text.h"
#include "core/engine/statement_prep.h"
#include "lowering_test_support.h"

namespace dalq {
namespace {

using lowering_test::parse_clauses;

// Four clauses become two, the merged Match and the Return, and the merged Match holds all three
// patterns.
TEST(LoweringPrep, MergesAdjacentMatchClauses) {
  ClauseList m = merge_adjacent_clauses(parse_clauses("MATCH (a) MATCH (b) WHERE b.x = 1 MATCH (c) WHERE c.y = 2 RETURN a"));
  ASSERT_EQ(m.size(), 2u);
  const auto& match = std::get<Clause::Match>(m[0].v);
  EXPECT_EQ(match.pattern.size(), 3u);
  ASSERT_TRUE(match.where_.has_value());
  // The WHERE conditions are joined through And with the earlier clause on the left, so b.x = 1
  // comes before c.y = 2. MATCH (a) has no WHERE and adds no operand.
  EXPECT_EQ(ir::analyzed_expr_text(*match.where_),
            "BooleanOpE(And(ComparisonOpE(Equals(GeneralOpE(PropertyAccess(VarE(\"b\"), VarE(\"x\"))), "
            "ValueE(IntV(1)))), ComparisonOpE(Equals(GeneralOpE(PropertyAccess(VarE(\"c\"), VarE(\"y\"))), "
            "ValueE(IntV(2))))))");

  ClauseList rels = merge_adjacent_clauses(parse_clauses("MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) RETURN a"));
  const auto& rm = std::get<Clause::Match>(rels[0].v);
  // Two patterns with relationships give three entries, because an entry with no elements and no
  // variable is put between them. The single-node patterns above got no such entry, so code that
  // walks a merged pattern list must accept an empty one.
  ASSERT_EQ(rm.pattern.size(), 3u);
  EXPECT_TRUE(rm.pattern[1].elements.empty() && !rm.pattern[1].var);

  // The OPTIONAL MATCH in between stops the merge, so the four clauses stay four.
  EXPECT_EQ(merge_adjacent_clauses(parse_clauses("MATCH (a) OPTIONAL MATCH (a)-->(b) MATCH (c) RETURN a")).size(), 4u);
}

TEST(LoweringPrep, MergesAdjacentCreateClauses) {
  ClauseList c = merge_adjacent_clauses(parse_clauses("CREATE (a) CREATE (b)-[:T]->(c)"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(std::get<Clause::Create>(c[0].v).patterns.size(), 2u);
  // The SET between the two CREATE clauses keeps all three apart.
  EXPECT_EQ(merge_adjacent_clauses(parse_clauses("CREATE (a) SET a.x = 1 CREATE (b)")).size(), 3u);
}

TEST(LoweringPrep, BooleanOperandCheck) {
  struct Case {
    const char* text;
    const char* error;  // empty: passes
  };
  // The refused operands are literals of another type. n.x passes because its value is not known
  // from the text, and null passes too. The UNION row shows that the check also reaches the second
  // branch.
  const Case cases[] = {
      {"MATCH (n) WHERE 1 AND n.x RETURN n", "Invalid query: InvalidArgumentType: AND expects boolean operands, got 1"},
      {"MATCH (n) WHERE n.x AND true RETURN n", ""},
      {"MATCH (n) WHERE null RETURN n", ""},
      {"MATCH (n) WHERE 'yes' RETURN n", "Invalid query: InvalidArgumentType: WHERE expects boolean operands, got 'yes'"},
      {"RETURN NOT [1]", "Invalid query: InvalidArgumentType: NOT expects boolean operands, got [1]"},
      {"RETURN 1 UNION RETURN 1 AND 2", "Invalid query: InvalidArgumentType: AND expects boolean operands, got 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_statements(c.text);
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    }
  }
}

TEST(LoweringPrep, ParseErrorsKeepTheFrontEndText) {
  auto r = parse_statements("MATCH (n RETURN n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, EngineError::Kind::ParseError);
  // For a parse error display() adds nothing to the message, unlike the operand errors above,
  // whose display text starts with "Invalid query: ".
  EXPECT_EQ(r.error().display(), r.error().message);
}

TEST(LoweringPrep, AccessClass) {
  // 1 means the clauses only create, 0 that they write nothing, and 2 that reading and writing
  // mix. MERGE alone gives 2, since it looks for a match before it creates.
  EXPECT_EQ(is_write_only_statement(parse_clauses("CREATE (n)")), 1);
  EXPECT_EQ(is_write_only_statement(parse_clauses("MATCH (n) RETURN n")), 0);
  EXPECT_EQ(is_write_only_statement(parse_clauses("MATCH (n) CREATE (m)")), 2);
  EXPECT_EQ(is_write_only_statement(parse_clauses("CREATE (n) WITH n MATCH (m) RETURN m")), 2);
  EXPECT_EQ(is_write_only_statement(parse_clauses("MERGE (n)")), 2);
  EXPECT_EQ(is_write_only_statement({}), 0);
}

}  // namespace
}  // namespace dalq
