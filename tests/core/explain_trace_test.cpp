// EXPLAIN traces from their tables: which tables make steps and statements,
// what is left out, numbering, notes, and the compact text.
#include <gtest/gtest.h>

#include "core/explain_trace.h"

namespace dalq {
namespace {

// Feeds hand-made EXPLAIN tables to the parser and compares the resulting trace, and its compact
// text, with what is expected. The builders each make one table, told apart by its column names.
// Order carries meaning: a step table opens a step, the statement tables after it belong to that
// step, and a plan table describes the statement just before it. The last test covers the helpers
// that classify SQL and add the EXPLAIN prefix.
ExplainTable header() { return {{"section", "note"}, {{"dalq EXPLAIN", "..."}}}; }
ExplainTable cypher(const std::string& id, const std::string& text) {
  return {{"plan_id", "section", "cypher"}, {{id, "cypher", text}}};
}
// The default note is the text "NULL", which the parser must read as no note at all.
ExplainTable step(const std::string& id, const std::string& group, const std::string& title,
                  const std::string& note = "NULL") {
  return {{"plan_id", "group_id", "op_index", "phase", "title", "source", "note"},
          {{id, group, "0", "runtime", title, "Op::Exec", note}}};
}
// Plan and group are fixed at "1" whatever step comes before, so the tests pass only if statements
// are attached by position and not by these ids.
ExplainTable statement(const std::string& n, const std::string& kind, const std::string& sql) {
  return {{"plan_id", "group_id", "stmt_id", "kind", "sql", "note"}, {{"1", "1", n, kind, sql, "NULL"}}};
}
ExplainTable plan(std::vector<std::string> details) {
  ExplainTable t{{"id", "parent", "notused", "detail"}, {}};
  for (std::string& d : details) t.rows.push_back({"1", "0", "0", std::move(d)});
  return t;
}

TEST(ExplainTrace, TablesBecomePlansStepsAndStatements) {
  const std::vector<ExplainTable> tables = {
      header(),
      cypher("7", "EXPLAIN\nMATCH (n)\r\nRETURN n\n"),
      step("7", "1", "Native callback"),
      step("7", "2", "Drop temp table"),
      statement("1", "EXEC-DDL", "DROP TABLE IF EXISTS t"),
      plan({"no EXPLAIN QUERY PLAN output for statement kind 'DROP'"}),
      step("7", "3", "Execute SQL batch", "  2 statement(s) in batch"),
      statement("1", "EXEC-PRAGMA", "PRAGMA x"),
      plan({"no EXPLAIN QUERY PLAN output for statement kind 'PRAGMA'"}),
      statement("2", "SELECT", "SELECT 1"),
      plan({"SCAN CONSTANT ROW"}),
      ExplainTable{{"unrelated"}, {{"x"}}},
      statement("3", "EXEC-INSERT", "INSERT INTO t SELECT 1"),
      step("7", "4", "Return result", "NULL"),
      statement("1", "SELECT", "SELECT 2"),
      plan({"SCAN a", "SEARCH b"}),
  };
  const ExplainTrace t = parse_explain_tables(tables);
  ASSERT_EQ(t.plans.size(), 1u);
  const ExplainPlan& p = t.plans[0];
  EXPECT_EQ(p.plan_id, "7");
  // The EXPLAIN line is dropped, CRLF becomes LF and the final newline goes.
  EXPECT_EQ(p.cypher, "MATCH (n)\nRETURN n");
  // The callback and the step left with DDL only are not recorded; the next
  // steps take their numbers.
  ASSERT_EQ(p.steps.size(), 2u);
  // This was group 3 in the tables; numbers count the steps that are kept.
  EXPECT_EQ(p.steps[0].number, 1u);
  EXPECT_EQ(p.steps[0].title, "Execute SQL batch");
  EXPECT_EQ(p.steps[0].note, "  2 statement(s) in batch");
  ASSERT_EQ(p.steps[0].statements.size(), 2u);
  EXPECT_EQ(p.steps[0].statements[0].sql, "SELECT 1");
  EXPECT_EQ(p.steps[0].statements[0].plan_lines, std::vector<std::string>{"SCAN CONSTANT ROW"});
  EXPECT_FALSE(p.steps[0].statements[0].note);
  // No plan table follows the INSERT, and the unrelated table before it is ignored, so it has no
  // plan lines.
  EXPECT_TRUE(p.steps[0].statements[1].plan_lines.empty());
  EXPECT_EQ(p.steps[1].number, 2u);
  EXPECT_FALSE(p.steps[1].note);

  const std::string text = render_explain_compact(t);
  // Statements are numbered 1.1 and 1.2 where a step has several, while a lone one is just "SQL",
  // padded to keep the brackets aligned. The INSERT has no SQLITE block because it has no plan
  // lines. The step's note is not printed.
  EXPECT_EQ(text,
            "\n== dalq EXPLAIN ==\nCypher -> Dalq steps -> transpiled SQL -> SQLite optimizer\n\n"
            "CYPHER  [plan 7]\n  MATCH (n)\n  RETURN n\n\n"
            "== STEP 1: Execute SQL batch ==\n"
            "SQL 1.1  [SELECT]\n  SELECT 1\nSQLITE\n  - SCAN CONSTANT ROW\n\n"
            "SQL 1.2  [EXEC-INSERT]\n  INSERT INTO t SELECT 1\n\n"
            "== STEP 2: Return result ==\n"
            "SQL      [SELECT]\n  SELECT 2\nSQLITE\n  - SCAN a\n  - SEARCH b\n\n");
  // Without plans even the banner is left out.
  EXPECT_EQ(render_explain_compact(ExplainTrace{}), "");
}

TEST(ExplainTrace, NotesAndEmptyStatements) {
  ExplainTrace t;
  t.plans.push_back(ExplainPlan{"1", "", {}});
  // Here the plan line is a reason for having no plan, so it must not be printed as optimizer
  // output.
  t.plans[0].steps.push_back(ExplainStep{1, "1", "0", "runtime", "Execute SQL batch", "Op::Exec", std::nullopt,
                                         {ExplainStatement{"1", "EXEC-SQL", "", {"empty statement"}, std::nullopt}}});
  // No Cypher line for an empty Cypher, no SQLITE block for the note.
  EXPECT_EQ(render_explain_compact(t),
            "\n== dalq EXPLAIN ==\nCypher -> Dalq steps -> transpiled SQL -> SQLite optimizer\n\n"
            "== STEP 1: Execute SQL batch ==\nSQL      [EXEC-SQL]\n\n");
  // A one-line text beginning with EXPLAIN is kept whole; a missing plan id is "?".
  const ExplainTrace u =
      parse_explain_tables({ExplainTable{{"plan_id", "cypher"}, {{"4", " EXPLAIN MATCH (n) RETURN n "}}}});
  ASSERT_EQ(u.plans.size(), 1u);
  EXPECT_EQ(u.plans[0].cypher, "EXPLAIN MATCH (n) RETURN n");
  // The columns are swapped and the row is one cell short: "x" is still found as the Cypher by
  // column name, and plan_id has no cell to read.
  const ExplainTrace v = parse_explain_tables({ExplainTable{{"cypher", "plan_id"}, {{"x"}}}});
  ASSERT_EQ(v.plans.size(), 1u);
  EXPECT_EQ(v.plans[0].plan_id, "?");
  EXPECT_EQ(v.plans[0].cypher, "x");
}

TEST(ExplainTrace, StatementKindsAndPlanNotes) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"select 1", "SELECT"},           {" /* c */ INSERT INTO t VALUES (1)", "EXEC-INSERT"},
      {"WITH a AS (SELECT 1) SELECT * FROM a", "EXEC-WITH"},
      {"DROP TABLE t", "EXEC-DDL"},     {"alter table t add c", "EXEC-DDL"},
      {"PRAGMA optimize", "EXEC-PRAGMA"}, {"-- only a comment", "EXEC-SQL"},
      {"ANALYZE", "EXEC-ANALYZE"}};
  // The kind follows the first keyword in any letter case, after leading comments. A WITH is
  // therefore EXEC-WITH even when it only reads, a keyword without a group of its own is appended
  // to "EXEC-", and text with no keyword gives EXEC-SQL.
  for (const auto& [sql, kind] : kinds) EXPECT_EQ(explain_statement_kind(sql), kind) << sql;

  EXPECT_EQ(explain_plan_skip_reason("  \n"), "empty statement");
  EXPECT_EQ(explain_plan_skip_reason("PRAGMA optimize"), "no EXPLAIN QUERY PLAN output for statement kind 'PRAGMA'");
  // The space before the parenthesis must not hide the call.
  EXPECT_EQ(explain_plan_skip_reason("SELECT changes ()"),
            "EXPLAIN QUERY PLAN skipped because this statement reads changes(); the planner probe could reset the "
            "value before execution");
  EXPECT_FALSE(explain_plan_skip_reason("SELECT changes_total FROM t"));
  // total_changes() contains the text "changes()", so the match has to respect word boundaries. An
  // empty result means the plan may be asked for.
  EXPECT_FALSE(explain_plan_skip_reason("SELECT total_changes() FROM t"));
  EXPECT_FALSE(explain_plan_skip_reason("UPDATE t SET a = 1"));

  EXPECT_EQ(explain_statement_text("MATCH (n) RETURN n", false), "EXPLAIN MATCH (n) RETURN n");
  EXPECT_EQ(explain_statement_text("MATCH (n) RETURN n", true), "EXPLAIN ANALYZE MATCH (n) RETURN n");
  // Text that already starts with EXPLAIN, in any case and after white space, comes back
  // unchanged, so ANALYZE is not added even though it was requested.
  EXPECT_EQ(explain_statement_text("\n explain MATCH (n) RETURN n", true), "\n explain MATCH (n) RETURN n");
}

}  // namespace
}  // namespace dalq
