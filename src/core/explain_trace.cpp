/*
 * Builds the SELECT statements whose result tables make up an EXPLAIN stream, and reads such a
 * stream back into a trace that can be printed. A collect call starts the statement, copies its
 * tables out as text, closes the stream and hands the tables to the parser. The parser knows a
 * table by its column names and ties statements and plans to a step by their position alone. The
 * column aliases in the SQL builders and the checks in TableView must therefore change together,
 * and so must the order in which the tables are sent.
 */
#include "core/explain_trace.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/backends/default/runtime/op.h"
#include "core/result_table.h"
#include "core/step_support.h"
#include "core/stream.h"
#include "core/transaction.h"
#include "types/ascii_text.h"
#include "types/name_mark.h"

namespace dalq {

namespace {

// Only a to z change; bytes of multi-byte characters pass through, so the result has the length of
// the input.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The identifier changes followed by "(" (white space allowed between).
bool calls_changes(std::string_view sql) {
  constexpr std::string_view kName = "changes";
  for (size_t at = sql.find(kName); at != std::string_view::npos; at = sql.find(kName, at + 1)) {
    // A word character before the hit means the tail of a longer name: exchanges( does not count.
    if (at > 0 && is_ascii_word_char(sql[at - 1])) continue;
    size_t i = at + kName.size();
    // The same at the other end: changeset( goes on after the name and does not count.
    if (i < sql.size() && is_ascii_word_char(sql[i])) continue;
    while (i < sql.size() && is_ascii_space(sql[i])) ++i;
    if (i < sql.size() && sql[i] == '(') return true;
  }
  return false;
}

// Lines at "\n"; a "\r" before it goes, and a final "\n" starts no line.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b"; an
  // empty text gives no lines.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Written by explain_plan_skip_reason and looked for by dropped_statement and
// render_explain_compact, so the wording is part of how a trace is read.
constexpr std::string_view kNoPlanPrefix = "no EXPLAIN QUERY PLAN output for statement kind";

// ---- reading the tables ----

struct TableView {
  // Held by reference: the table must outlive the view.
  const ExplainTable& t;

  std::optional<size_t> column(std::string_view name) const {
    for (size_t i = 0; i < t.columns.size(); ++i)
      if (t.columns[i] == name) return i;
    return std::nullopt;
  }
  bool has(std::initializer_list<std::string_view> names) const {
    for (std::string_view n : names)
      if (!column(n)) return false;
    return true;
  }
  // Nothing when the column is missing or the row is too short. An SQL NULL is not nothing here:
  // it comes as the text "NULL".
  std::optional<std::string> value(const std::vector<std::string>& row, std::string_view name) const {
    const auto c = column(name);
    if (!c || *c >= row.size()) return std::nullopt;
    return row[*c];
  }

  // An exact match of both columns, since other tables also have a section or a note column.
  bool header() const { return t.columns.size() == 2 && t.columns[0] == "section" && t.columns[1] == "note"; }
  bool cypher() const { return has({"plan_id", "cypher"}); }
  bool step() const { return has({"plan_id", "group_id", "op_index", "phase", "title", "source"}); }
  // The second set takes statement tables without ids; their stmt_id then reads "?".
  bool statement() const {
    return has({"plan_id", "group_id", "stmt_id", "kind", "sql"}) || has({"kind", "sql", "note"});
  }
  // The columns of SQLite's own EXPLAIN QUERY PLAN, which the note and row builders below imitate.
  bool plan() const { return has({"id", "parent", "notused", "detail"}); }
};

// A NULL cell arrives as the text "NULL", so that word counts as no note, as does blank text. A
// note that stays is returned untrimmed.
std::optional<std::string> present_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  const std::string_view t = trim_ascii_space(*note);
  if (t.empty() || t == "NULL") return std::nullopt;
  return note;
}

// Removes the first line that holds nothing but EXPLAIN or EXPLAIN ANALYZE, in any case. A line
// such as "EXPLAIN MATCH (n)" stays whole.
std::string cypher_of(std::string_view text) {
  std::vector<std::string_view> lines = text_lines(text);
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    const std::string word = ascii_upper(trim_ascii_space(*it));
    if (word == "EXPLAIN" || word == "EXPLAIN ANALYZE") {
      lines.erase(it);
      break;
    }
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return std::string(trim_ascii_space(joined));
}

// Finds the plan or appends an empty one, so plans stand in order of first appearance. The
// reference points into the vector: a later call that adds a plan may invalidate it.
ExplainPlan& plan_for(ExplainTrace& trace, const std::string& id) {
  for (ExplainPlan& p : trace.plans)
    if (p.plan_id == id) return p;
  trace.plans.push_back(ExplainPlan{id, "", {}});
  return trace.plans.back();
}

// Schema statements and those whose only plan line is the "no EXPLAIN QUERY PLAN" note are left
// out of the trace. A statement skipped for reading changes() has another note and stays.
bool dropped_statement(const ExplainStatement& s) {
  if (s.kind == "EXEC-DDL") return true;
  return s.plan_lines.size() == 1 && starts_with(s.plan_lines.front(), kNoPlanPrefix);
}

// Takes over the stream and reads it to its end. Each way out closes it, and an error discards the
// tables read so far.
Result<ExplainTrace, std::string> collect(std::unique_ptr<StatementStream> stream) {
  std::vector<ExplainTable> tables;
  for (;;) {
    auto next = next_result_table(*stream);
    if (!next.ok()) {
      close_exec_stream(*stream);
      return make_err(std::move(next).error());
    }
    std::optional<ResultTable> table = std::move(next).value();
    if (!table) break;
    auto rows = collect_table_rows(*table);
    if (!rows.ok()) {
      // The table goes before the stream it was read from is closed.
      table.reset();
      close_exec_stream(*stream);
      return make_err(std::move(rows).error());
    }
    tables.push_back(ExplainTable{std::move(rows.value().column_names), std::move(rows.value().rows)});
  }
  close_exec_stream(*stream);
  return parse_explain_tables(tables);
}

}  // namespace

namespace {

// A text of the trace as the host reads it: the names a statement wrote as
// written (types/name_mark.h).
std::string shown_literal(std::string_view text) { return sql_text_literal(without_name_marks(text)); }

}  // namespace

std::string explain_header_sql() {
  return "SELECT 'dalq EXPLAIN' AS section, 'Shows original Cypher, Dalq step groups, generated SQL, and SQLite "
         "EXPLAIN QUERY PLAN; statements execute inside SAVEPOINT and are rolled back' AS note";
}

std::string explain_cypher_sql(uint64_t plan_id, std::string_view cypher) {
  // The Cypher is quoted as it stands, without the removal of name marks that shown_literal does.
  return fmt::format("SELECT {} AS plan_id, 'cypher' AS section, {} AS cypher", plan_id, sql_text_literal(cypher));
}

// A missing note is written as a bare NULL, not as a quoted text; present_note turns it back into
// nothing on reading.
std::string explain_step_row_sql(const OpDescription& d) {
  const std::optional<std::string> note = d.note();
  return fmt::format(
      "SELECT {} AS plan_id, {} AS group_id, {} AS op_index, {} AS phase, {} AS title, {} AS source, {} AS note",
      d.plan_id(), d.group_id(), d.step_index, sql_text_literal(d.phase()), shown_literal(d.title),
      shown_literal(d.source()), note ? shown_literal(*note) : std::string("NULL"));
}

std::string explain_sql_row_sql(uint64_t plan_id, uint32_t group_id, uint32_t stmt_id, std::string_view kind,
                                std::string_view sql) {
  return fmt::format("SELECT {} AS plan_id, {} AS group_id, {} AS stmt_id, {} AS kind, {} AS sql, {} AS note",
                     plan_id, group_id, stmt_id, sql_text_literal(kind), shown_literal(sql), "NULL");
}

std::string explain_plan_note_sql(std::string_view detail) {
  // With the four plan columns the note reads as a plan table, and its detail becomes the
  // statement's single plan line.
  return fmt::format("SELECT NULL AS id, NULL AS parent, NULL AS notused, {} AS detail", shown_literal(detail));
}

std::string explain_plan_rows_sql(const std::vector<ExplainPlanRow>& rows) {
  // WHERE 0 keeps the columns but gives no row, so the parser still meets a plan table and pairs
  // it with its statement.
  if (rows.empty()) return "SELECT NULL AS id, NULL AS parent, NULL AS notused, NULL AS detail WHERE 0";
  std::string out;
  for (const ExplainPlanRow& r : rows)
    out += fmt::format("{}SELECT {} AS id, {} AS parent, {} AS notused, {} AS detail", out.empty() ? "" : " UNION ALL ",
                       r.id, r.parent, r.notused, shown_literal(r.detail));
  return out;
}

std::string explain_statement_kind(std::string_view sql) {
  const std::string kw = first_sql_keyword(sql);
  if (kw == "SELECT") return "SELECT";
  // WITH is named by its keyword alone: a WITH that ends in a SELECT is also "EXEC-WITH".
  if (kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "WITH") return "EXEC-" + kw;
  if (kw == "CREATE" || kw == "DROP" || kw == "ALTER") return "EXEC-DDL";
  if (kw == "PRAGMA") return "EXEC-PRAGMA";
  if (kw.empty()) return "EXEC-SQL";
  return "EXEC-" + kw;
}

std::optional<std::string> explain_plan_skip_reason(std::string_view sql) {
  // Tested before the keyword, since an empty text has none and would otherwise get the prefixed
  // note, which makes dropped_statement remove it.
  if (trim_ascii_space(sql).empty()) return std::string("empty statement");
  const std::string kw = first_sql_keyword(sql);
  if (kw != "SELECT" && kw != "INSERT" && kw != "UPDATE" && kw != "DELETE" && kw != "WITH")
    return fmt::format("{} '{}'", kNoPlanPrefix, kw);
  if (calls_changes(sql))
    return std::string(
        "EXPLAIN QUERY PLAN skipped because this statement reads changes(); the planner probe could reset the value "
        "before execution");
  return std::nullopt;
}

std::string explain_statement_text(std::string_view cypher, bool analyze) {
  std::string_view rest = cypher;
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  // A text that already asks for EXPLAIN decides for itself whether it analyzes; the analyze
  // argument then has no effect.
  if (ascii_upper(rest.substr(0, 7)) == "EXPLAIN") return std::string(cypher);
  return fmt::format("{} {}", analyze ? "EXPLAIN ANALYZE" : "EXPLAIN", cypher);
}

Result<ExplainTrace, std::string> collect_explain_trace(Database& db, std::string_view cypher, bool analyze) {
  auto stream = DALQ_TRY(start_exec(db, explain_statement_text(cypher, analyze), default_exec_options()));
  return collect(std::move(stream));
}

Result<ExplainTrace, std::string> collect_tx_explain_trace(Transaction& tx, std::string_view cypher, bool analyze) {
  auto stream = DALQ_TRY(tx_start_exec(tx, explain_statement_text(cypher, analyze), default_exec_options()));
  return collect(std::move(stream));
}

// One index walks the tables. A step table opens a group that runs to the next header, Cypher or
// step table; group_id is stored but not used for matching.
ExplainTrace parse_explain_tables(const std::vector<ExplainTable>& tables) {
  ExplainTrace trace;
  size_t i = 0;
  while (i < tables.size()) {
    const TableView t{tables[i]};
    if (t.header()) {
      ++i;
      continue;
    }
    if (t.cypher()) {
      for (const auto& row : t.t.rows) {
        // A later Cypher row with the same plan_id replaces the earlier text.
        const std::string id = t.value(row, "plan_id").value_or("?");
        plan_for(trace, id).cypher = cypher_of(t.value(row, "cypher").value_or(""));
      }
      ++i;
      continue;
    }
    // Statement and plan tables outside a step's group belong to nothing and are passed over.
    if (!t.step()) {
      ++i;
      continue;
    }
    // A step table and the statement and plan tables that follow it.
    std::optional<ExplainStep> step;
    std::string plan_id;
    if (!t.t.rows.empty()) {
      const auto& row = t.t.rows.front();
      auto id = t.value(row, "plan_id");
      auto group = t.value(row, "group_id");
      auto index = t.value(row, "op_index");
      auto phase = t.value(row, "phase");
      auto title = t.value(row, "title");
      auto source = t.value(row, "source");
      // One missing value leaves the step unset, yet its tables are still walked below so that the
      // index ends up behind them.
      if (id && group && index && phase && title && source) {
        plan_id = *id;
        step = ExplainStep{0, *group, *index, *phase, *title, *source, present_note(t.value(row, "note")), {}};
      }
    }
    ++i;
    while (i < tables.size()) {
      const TableView u{tables[i]};
      // Left without advancing, so that the outer loop handles this table.
      if (u.header() || u.cypher() || u.step()) break;
      if (!u.statement()) {
        ++i;
        continue;
      }
      // Plan tables are matched to rows in order: with two statement rows at i, the first takes
      // table i + 1 and the second i + 2. A row that finds no plan table there takes none, and the
      // position stays.
      size_t next = i + 1;
      for (const auto& row : u.t.rows) {
        ExplainStatement st;
        st.stmt_id = u.value(row, "stmt_id").value_or("?");
        st.kind = u.value(row, "kind").value_or("");
        st.sql = u.value(row, "sql").value_or("");
        st.note = present_note(u.value(row, "note").value_or(""));
        if (next < tables.size() && TableView{tables[next]}.plan()) {
          const TableView p{tables[next]};
          for (const auto& prow : p.t.rows)
            if (auto d = p.value(prow, "detail")) st.plan_lines.push_back(*d);
          ++next;
        }
        if (step) step->statements.push_back(std::move(st));
      }
      // Continues behind the plan tables just used, or at the next table when there were none.
      i = next;
    }
    // Steps with these two titles are not recorded, whatever statements they hold.
    if (!step || step->title == "Native callback" || step->title == "Ensure bind source") continue;
    auto& statements = step->statements;
    statements.erase(std::remove_if(statements.begin(), statements.end(), dropped_statement), statements.end());
    // A native step that says what it does shows without statements.
    if (statements.empty() && !(step->source == "Op::NativeStep" && step->note)) continue;
    // Creates the plan when no Cypher table named it; its Cypher is then empty and the rendering
    // omits that heading.
    ExplainPlan& plan = plan_for(trace, plan_id);
    // Numbered after the filtering, so there are no gaps: if the second of three steps is left
    // out, the third gets number 2.
    step->number = plan.steps.size() + 1;
    plan.steps.push_back(std::move(*step));
  }
  return trace;
}

// A trace without plans gives an empty text, without even the title.
std::string render_explain_compact(const ExplainTrace& trace) {
  std::string out;
  if (trace.plans.empty()) return out;
  out += "\n== dalq EXPLAIN ==\n";
  out += "Cypher -> Dalq steps -> transpiled SQL -> SQLite optimizer\n\n";
  // Two or more plan lines are shown whatever they say. A single line is hidden when it only says
  // that there is no plan for the kind or that the statement is empty; the changes() note is
  // shown.
  const auto shows_plan = [](const ExplainStatement& s) {
    if (s.plan_lines.size() >= 2) return true;
    if (s.plan_lines.size() == 1)
      return !starts_with(s.plan_lines.front(), kNoPlanPrefix) && !starts_with(s.plan_lines.front(), "empty statement");
    return false;
  };
  for (const ExplainPlan& plan : trace.plans) {
    if (!trim_ascii_space(plan.cypher).empty()) {
      out += fmt::format("CYPHER  [plan {}]\n", plan.plan_id);
      for (std::string_view line : text_lines(plan.cypher)) out += fmt::format("  {}\n", line);
      out += "\n";
    }
    for (const ExplainStep& step : plan.steps) {
      out += fmt::format("== STEP {}: {} ==\n", step.number, step.title);
      // A note is printed only for a step without statements.
      if (step.statements.empty() && step.note) out += fmt::format("NOTE\n  {}\n", *step.note);
      for (size_t i = 0; i < step.statements.size(); ++i) {
        const ExplainStatement& s = step.statements[i];
        if (i) out += "\n";
        // A single statement reads "SQL      [SELECT]"; the first of several in step 2 reads "SQL
        // 2.1  [SELECT]".
        if (step.statements.size() == 1) out += fmt::format("SQL      [{}]\n", s.kind);
        else out += fmt::format("SQL {}.{}  [{}]\n", step.number, i + 1, s.kind);
        for (std::string_view line : text_lines(s.sql)) out += fmt::format("  {}\n", line);
        if (shows_plan(s)) {
          out += "SQLITE\n";
          for (const std::string& line : s.plan_lines) out += fmt::format("  - {}\n", line);
        }
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace dalq
