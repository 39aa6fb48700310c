// Column names of RETURN items written with parentheses.
#include <gtest/gtest.h>

#include "analyzer_test_util.h"

namespace dalq::test {
namespace {

// The alias the analyzer gave the only RETURN item, or "" when it left the
// item unnamed.
std::string column_of(const std::string& text) {
  AnalyzedExpr e = analyzed_return_item(text);
  if (const auto* a = std::get_if<AliasE>(&e.v)) return a->name;
  return "";
}

TEST(ColumnNames, ParenthesisedItemsAreNamedFromTheSource) {
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN (1 + 2) * 3", "(1+2)*3"},
      {"MATCH (a), (b) RETURN (a.x > 1) AND NOT b", "(a.x > 1) AND NOT b"},
      {"RETURN (0xff)", "(0xFF)"},
      {"RETURN (0o17)", "(0o17)"},
      {"RETURN (1.0)", "(1)"},
      {"RETURN (0.5)", "(0.5)"},
      // A quote inside the string is doubled in the name.
      {"RETURN ('it\\'s')", "('it''s')"},
      {"RETURN [1, (2)]", "[1, (2)]"},
      {"RETURN {k: (1)}", "{k: (1)}"},
      {"MATCH (x) RETURN count(DISTINCT (x))", "count(DISTINCT (x))"},
      {"MATCH (n) RETURN (n:Person)", "(n:Person)"},
      {"MATCH (n) RETURN (n).name", "(n).name"},
      {"RETURN ($p)[0]", "($p)[0]"},
      {"RETURN [1, 2][(0)..]", "[1, 2][(0)..]"},
      {"MATCH (n) RETURN (n.x) IS NOT NULL", "(n.x) IS NOT NULL"},
      {"RETURN -(1)", "-(1)"},
      {"RETURN (null), (true)", "(null)"},
      {"RETURN (count(*))", "(count(*))"},
      {"RETURN ('a') STARTS WITH 'b'", "('a') STARTS WITH 'b'"},
      {"RETURN toUpper(('a'))", "toUpper(('a'))"},
      // Forms without a rendering are left to lowering.
      {"RETURN (CASE WHEN true THEN 1 END)", ""},
      {"RETURN 1 + 2", ""},
      {"RETURN [x IN [(1)] | x]", ""},
      {"MATCH (n) RETURN n.name", ""},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(column_of(text), name);
  }
}

TEST(ColumnNames, AliasesWinAndWithItemsStayUnnamed) {
  EXPECT_EQ(column_of("RETURN (1) AS one"), "one");
  ClauseList cl = clauses_of("WITH (1) AS a, (2) + 1 AS b RETURN a");
  const auto& w = std::get<clause::With>(cl.at(0).v);
  EXPECT_EQ(std::get<AliasE>(w.exprs[1].v).name, "b");
  // A derived name is not declared: using it later is only a note.
  analyze_ok("RETURN (1) + 1 ORDER BY `(1)+1`");
}

}  // namespace
}  // namespace dalq::test
