#include "core/engine/written_name_marks.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "ql/analyzer/expr_children.h"
#include "types/name_mark.h"

namespace dalq {

namespace {

struct Marker {
  void name(std::string& n) const {
    // "*" stands for every name in scope, never for one.
    if (n != "*") mark_written_name(n);
  }
  void name(std::optional<std::string>& n) const {
    if (n) name(*n);
  }

  // The names of a pattern; its expressions are reached by the clause or
  // expression walk that holds it.
  void pattern_names(PathPattern& p) const {
    name(p.var);
    for (auto& element : p.elements) std::visit([&](auto& x) { name(x.var); }, element);
  }

  void clause(Clause& c) const {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Clause::Match>) {
            for (auto& p : x.pattern) pattern_names(p);
          } else if constexpr (std::is_same_v<T, Clause::OptionalMatch> || std::is_same_v<T, Clause::MandatoryMatch>) {
            for (auto& p : x.match_.pattern) pattern_names(p);
          } else if constexpr (std::is_same_v<T, Clause::Create>) {
            for (auto& p : x.patterns) pattern_names(p);
          } else if constexpr (std::is_same_v<T, Clause::Merge>) {
            pattern_names(x.pattern);
          } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
            name(x.as_var);
          } else if constexpr (std::is_same_v<T, Clause::FulltextQueryNodes> ||
                               std::is_same_v<T, Clause::VectorQueryNodes>) {
            name(x.node_var);
            name(x.score_var);
          }
        },
        c.v);
    for_each_clause_expr(c, [&](AnalyzedExpr& e) { expr(e); });
  }

  void expr(AnalyzedExpr& e) const {
    if (auto* v = std::get_if<VarE>(&e.v)) {
      name(v->name);
      return;
    }
    if (auto* g = std::get_if<GeneralOpE>(&e.v)) {
      // The key of x.key is written as a variable, but it is a key.
      if (auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) {
        expr(*pa->base);
        return;
      }
    }
    if (auto* s = std::get_if<ExistentialSubqueryE>(&e.v)) {
      if (auto* q = std::get_if<ExistentialSubquery::RegularQuery>(&s->sub.q)) {
        for (auto& c : q->clauses) clause(c);
        return;
      }
      for (auto& p : std::get<ExistentialSubquery::PatternWhere>(s->sub.q).patterns) pattern_names(p);
    }
    if (auto* a = std::get_if<AliasE>(&e.v)) name(a->name);
    if (auto* l = std::get_if<ListComprehensionE>(&e.v)) name(l->comp.iterator.var);
    if (auto* p = std::get_if<PatternComprehensionE>(&e.v)) {
      name(p->comp.var_assign);
      pattern_names(p->comp.pattern);
    }
    if (auto* p = std::get_if<PatternPredicateE>(&e.v)) pattern_names(p->pred.pattern);
    for_each_child_expr(e, [&](AnalyzedExpr& c) { expr(c); });
  }
};

}  // namespace

void mark_written_names(AnalyzedStatement& st) {
  const Marker m;
  for_each_statement_clauses(st, [&](ClauseList& clauses) {
    for (auto& c : clauses) m.clause(c);
  });
  auto* cmd = std::get_if<AnalyzedStatement::Command>(&st.v);
  if (cmd == nullptr) return;
  auto* shape = std::get_if<AnalyzedCommand::ShowCurrentGraphShape>(&cmd->command.v);
  if (shape == nullptr) return;
  if (auto* items = std::get_if<std::vector<AnalyzedCommand::YieldItem>>(&shape->yield))
    for (auto& item : *items) m.name(item.alias);
  // The WHERE and the projection of the command, as for_each_statement_expr
  // gives them.
  for_each_statement_expr(st, [&](AnalyzedExpr& e) { m.expr(e); });
}

}  // namespace dalq
