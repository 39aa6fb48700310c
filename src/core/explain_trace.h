// EXPLAIN traces: the small tables an explained statement yields in a stream
// (header, Cypher, one row per step, one row per SQL statement with SQLite's
// query plan), collected and parsed into plans, steps, statements and plan
// lines, and the compact text rendering of a trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace dalq {

struct Database;
struct Transaction;
struct OpDescription;

// ---- the tables of an explained statement ----

std::string explain_header_sql();
std::string explain_cypher_sql(uint64_t plan_id, std::string_view cypher);
std::string explain_step_row_sql(const OpDescription& d);
std::string explain_sql_row_sql(uint64_t plan_id, uint32_t group_id, uint32_t stmt_id, std::string_view kind,
                                std::string_view sql);
// The one-row table standing for a query plan SQLite cannot give.
std::string explain_plan_note_sql(std::string_view detail);
// SQLite's query plan rows given again as a table, their details as the host
// reads them (a plan may name columns that carry written names).
struct ExplainPlanRow {
  int64_t id = 0, parent = 0, notused = 0;
  std::string detail;
};
std::string explain_plan_rows_sql(const std::vector<ExplainPlanRow>& rows);

// "SELECT", "EXEC-INSERT", "EXEC-DDL", "EXEC-PRAGMA", "EXEC-SQL", ... by the
// statement's first keyword.
std::string explain_statement_kind(std::string_view sql);

// Why no EXPLAIN QUERY PLAN is asked of a statement (the note's detail), or
// nothing when it is asked.
std::optional<std::string> explain_plan_skip_reason(std::string_view sql);

// ---- traces ----

struct ExplainStatement {
  std::string stmt_id;
  std::string kind;
  std::string sql;
  std::vector<std::string> plan_lines;
  std::optional<std::string> note;
};

struct ExplainStep {
  uint64_t number = 0;  // 1-based among the recorded steps of its plan
  std::string group_id;
  std::string op_index;
  std::string phase;
  std::string title;
  std::string source;
  std::optional<std::string> note;
  std::vector<ExplainStatement> statements;
};

struct ExplainPlan {
  std::string plan_id;
  std::string cypher;
  std::vector<ExplainStep> steps;
};

struct ExplainTrace {
  std::vector<ExplainPlan> plans;
};

// One result table of an EXPLAIN stream read as text (NULL is "NULL").
struct ExplainTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// The text to run: unchanged when it already begins with EXPLAIN (after
// white space, any case), else "EXPLAIN {text}" or "EXPLAIN ANALYZE {text}".
std::string explain_statement_text(std::string_view cypher, bool analyze);

// Runs the text as an EXPLAIN statement and parses the tables it yields.
Result<ExplainTrace, std::string> collect_explain_trace(Database& db, std::string_view cypher, bool analyze);
Result<ExplainTrace, std::string> collect_tx_explain_trace(Transaction& tx, std::string_view cypher, bool analyze);

// Never fails: unknown tables are ignored, missing values take defaults.
ExplainTrace parse_explain_tables(const std::vector<ExplainTable>& tables);

std::string render_explain_compact(const ExplainTrace& trace);

}  // namespace dalq
