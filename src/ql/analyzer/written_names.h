// The one walk over the names a statement wrote: every variable, alias,
// iterator, path, pattern element, UNWIND and procedure output name of a
// clause and of the expressions and subqueries it holds, handed to `f` as a
// std::string (const or not, as the clause is). Property keys, labels,
// types, parameter and function names are no such names; "*" stands for
// every name in scope and is never handed over.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "ql/analyzer/expr_children.h"

namespace dalq {

namespace written_names_detail {

template <class F>
struct NameWalk {
  F& f;

  template <class S>
  void name(S& n) const {
    if constexpr (std::is_same_v<std::remove_const_t<S>, std::optional<std::string>>) {
      if (n) name(*n);
    } else if (n != "*") {
      f(n);
    }
  }

  // The names of a pattern; its expressions are reached by the clause or
  // expression walk that holds it.
  template <class P>
  void pattern(P& p) const {
    name(p.var);
    for (auto& element : p.elements) std::visit([&](auto& x) { name(x.var); }, element);
  }

  template <class C>
  void clause(C& c) const {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Clause::Match>) {
            for (auto& p : x.pattern) pattern(p);
          } else if constexpr (std::is_same_v<T, Clause::OptionalMatch> || std::is_same_v<T, Clause::MandatoryMatch>) {
            for (auto& p : x.match_.pattern) pattern(p);
          } else if constexpr (std::is_same_v<T, Clause::Create>) {
            for (auto& p : x.patterns) pattern(p);
          } else if constexpr (std::is_same_v<T, Clause::Merge>) {
            pattern(x.pattern);
          } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
            name(x.as_var);
          } else if constexpr (std::is_same_v<T, Clause::FulltextQueryNodes> ||
                               std::is_same_v<T, Clause::VectorQueryNodes>) {
            name(x.node_var);
            name(x.score_var);
          } else if constexpr (std::is_same_v<T, Clause::Foreach>) {
            name(x.var);
            for (auto& b : x.body.clauses) clause(b);
          } else if constexpr (std::is_same_v<T, Clause::CallSubquery>) {
            for (auto& i : x.imports) name(i);
            for (auto& r : x.returns) name(r);
            for (auto& br : x.branches)
              for (auto& b : br.clauses) clause(b);
          }
        },
        c.v);
    using Expr = std::conditional_t<std::is_const_v<C>, const AnalyzedExpr, AnalyzedExpr>;
    for_each_clause_expr(c, [&](Expr& e) { expr(e); });
  }

  template <class E>
  void expr(E& e) const {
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
      for (auto& p : std::get<ExistentialSubquery::PatternWhere>(s->sub.q).patterns) pattern(p);
    }
    if (auto* a = std::get_if<AliasE>(&e.v)) name(a->name);
    if (auto* l = std::get_if<ListComprehensionE>(&e.v)) name(l->comp.iterator.var);
    if (auto* p = std::get_if<PatternComprehensionE>(&e.v)) {
      name(p->comp.var_assign);
      pattern(p->comp.pattern);
    }
    if (auto* p = std::get_if<PatternPredicateE>(&e.v)) pattern(p->pred.pattern);
    for_each_child_expr(e, [&](E& c) { expr(c); });
  }
};

}  // namespace written_names_detail

template <class C, class F>
void for_each_written_name_in_clause(C& clause, F&& f) {
  written_names_detail::NameWalk<F>{f}.clause(clause);
}

template <class E, class F>
void for_each_written_name_in_expr(E& e, F&& f) {
  written_names_detail::NameWalk<F>{f}.expr(e);
}

}  // namespace dalq
