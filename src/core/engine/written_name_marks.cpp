/*
 * Marks names in place, first through the clauses of the statement, then, for a command that shows
 * the current graph shape, through its YIELD aliases and its expressions.
 */
#include "core/engine/written_name_marks.h"

#include <string>
#include <variant>

#include "ql/analyzer/expr_children.h"
#include "ql/analyzer/written_names.h"
#include "types/name_mark.h"

namespace dalq {

namespace {

void mark(std::string& n) { mark_written_name(n); }

}  // namespace

void mark_written_names(AnalyzedStatement& st) {
  for_each_statement_clauses(st, [&](ClauseList& clauses) {
    for (auto& c : clauses) for_each_written_name_in_clause(c, mark);
  });
  // A statement that is no command is finished once its clauses are walked.
  auto* cmd = std::get_if<AnalyzedStatement::Command>(&st.v);
  if (cmd == nullptr) return;
  auto* shape = std::get_if<AnalyzedCommand::ShowCurrentGraphShape>(&cmd->command.v);
  if (shape == nullptr) return;
  // Without an item list there are no aliases to mark, and an alias of * is left alone.
  if (auto* items = std::get_if<std::vector<AnalyzedCommand::YieldItem>>(&shape->yield))
    for (auto& item : *items)
      if (item.alias && *item.alias != "*") mark(*item.alias);
  // The WHERE and the projection of the command, as for_each_statement_expr
  // gives them.
  for_each_statement_expr(st, [&](AnalyzedExpr& e) { for_each_written_name_in_expr(e, mark); });
}

}  // namespace dalq
