// The one child visitor over the analysed tree: which expressions an
// expression, a pattern, a clause or a statement holds, in source order.
// Passes recurse (or keep a work stack) through these functions instead of
// switching over every form themselves, and override only the forms they
// care about.
//
// The callback takes AnalyzedExpr& (const AnalyzedExpr& for a const tree).
// A callback that can also be called with a PropertyMap& receives each
// property map of a pattern whole (the parameter binding replaces a map given
// as a parameter); otherwise it receives the map's values one by one.
// Clauses nested in an EXISTS { ... } subquery count as children of it; the
// clauses of a FOREACH or CALL { } body count as the clause's own.
//
// The walks for callbacks that take expressions only are compiled once
// (expr_children.cpp); a callback that takes property maps too gets its own.
#pragma once

#include <type_traits>
#include <variant>

#include "ql/analyzer/analyzed_tree.h"
#include "types/fn_ref.h"

namespace dalq {

namespace expr_children_detail {

template <class Tree, class To>
using Like = std::conditional_t<std::is_const_v<Tree>, const To, To>;

template <class M, class F>
void visit_map(M& map, F& f) {
  if constexpr (std::is_invocable_v<F&, M&>) {
    f(map);
  } else {
    for (auto& entry : map) f(*entry.value);
  }
}

template <class B, class F>
void visit_box(B& b, F& f) {
  if (b.get()) f(*b);
}

template <class O, class F>
void visit_opt_box(O& b, F& f) {
  if (b && b->get()) f(**b);
}

template <class O, class F>
void visit_opt(O& e, F& f) {
  if (e) f(*e);
}

template <class R, class F>
void visit_range(R& r, F& f) {
  visit_opt_box(r.start, f);
  visit_opt_box(r.end, f);
}

}  // namespace expr_children_detail

// The expressions of a path pattern: node and relationship property maps,
// then variable-length bounds, element by element.
template <class P, class F>
void for_each_pattern_expr(P& pattern, F&& f) {
  using namespace expr_children_detail;
  for (auto& element : pattern.elements) {
    if (auto* n = std::get_if<NodePattern>(&element)) {
      if (n->properties) visit_map(*n->properties, f);
    } else if (auto* r = std::get_if<RelationPattern>(&element)) {
      if (r->properties) visit_map(*r->properties, f);
      if (r->range) visit_range(*r->range, f);
    }
  }
}

// The expressions a clause holds directly (patterns included).
template <class C, class F>
void for_each_clause_expr(C& clause, F&& f);

// The direct child expressions of an expression.
template <class E, class F>
void for_each_child_expr(E& e, F&& f);

void walk_child_exprs(AnalyzedExpr& e, FnRef<void(AnalyzedExpr&)> f);
void walk_child_exprs(const AnalyzedExpr& e, FnRef<void(const AnalyzedExpr&)> f);
void walk_clause_exprs(Clause& clause, FnRef<void(AnalyzedExpr&)> f);
void walk_clause_exprs(const Clause& clause, FnRef<void(const AnalyzedExpr&)> f);

namespace expr_children_detail {

template <class Tree, class F>
inline constexpr bool kTakesMaps = std::is_invocable_v<F&, Like<Tree, PropertyMap>&>;

template <class E, class F>
void child_exprs(E& e, F& f) {
  std::visit(
      [&](auto& x) {
        using T = std::remove_const_t<std::remove_reference_t<decltype(x)>>;
        if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          visit_box(x.op.left, f);
          visit_box(x.op.right, f);
        } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, BooleanOpE> ||
                             std::is_same_v<T, ArithmeticE>) {
          visit_box(x.op.left, f);
          visit_opt_box(x.op.right, f);
        } else if constexpr (std::is_same_v<T, ListE>) {
          for (auto& item : x.items) f(item);
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          visit_box(x.comp.iterator.expression, f);
          visit_opt_box(x.comp.condition, f);
          visit_opt_box(x.comp.transform, f);
        } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
          for_each_pattern_expr(x.comp.pattern, f);
          visit_opt_box(x.comp.where_, f);
          visit_box(x.comp.expr, f);
        } else if constexpr (std::is_same_v<T, CaseE>) {
          std::visit(
              [&](auto& c) {
                using C = std::remove_const_t<std::remove_reference_t<decltype(c)>>;
                if constexpr (std::is_same_v<C, CaseExpr::SCase>) visit_box(c.test, f);
                for (auto& w : c.when) {
                  visit_box(w.predicate_or_value, f);
                  visit_box(w.result, f);
                }
                visit_box(c.else_, f);
              },
              x.expr.c);
        } else if constexpr (std::is_same_v<T, AliasE>) {
          visit_box(x.expr, f);
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          for (auto& a : x.args) f(a);
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          std::visit(
              [&](auto& op) {
                using U = std::remove_const_t<std::remove_reference_t<decltype(op)>>;
                if constexpr (std::is_same_v<U, GeneralOp::PlusPrime>) {
                  visit_box(op.left, f);
                  visit_box(op.right, f);
                } else if constexpr (std::is_same_v<U, GeneralOp::PropertyAccess>) {
                  visit_box(op.base, f);
                  visit_box(op.key, f);
                } else if constexpr (std::is_same_v<U, GeneralOp::ListAccess>) {
                  visit_box(op.list, f);
                  visit_box(op.index, f);
                } else if constexpr (std::is_same_v<U, GeneralOp::ListSlice>) {
                  visit_box(op.list, f);
                  visit_range(op.range, f);
                } else if constexpr (std::is_same_v<U, GeneralOp::Assign> ||
                                     std::is_same_v<U, GeneralOp::PlusAssign>) {
                  visit_box(op.target, f);
                  visit_box(op.value, f);
                } else {
                  visit_box(op.expr, f);
                }
              },
              x.op.op);
        } else if constexpr (std::is_same_v<T, MapE>) {
          for (auto& entry : x.entries) visit_box(entry.value, f);
        } else if constexpr (std::is_same_v<T, PatternPredicateE>) {
          for_each_pattern_expr(x.pred.pattern, f);
        } else if constexpr (std::is_same_v<T, ExistentialSubqueryE>) {
          std::visit(
              [&](auto& q) {
                using Q = std::remove_const_t<std::remove_reference_t<decltype(q)>>;
                if constexpr (std::is_same_v<Q, ExistentialSubquery::PatternWhere>) {
                  for (auto& p : q.patterns) for_each_pattern_expr(p, f);
                  visit_opt_box(q.where_, f);
                } else {
                  for (auto& c : q.clauses) for_each_clause_expr(c, f);
                }
              },
              x.sub.q);
        }
        // ValueE, VarE, ParameterE, ErrorE: leaves.
      },
      e.v);
}

template <class C, class F>
void clause_exprs(C& clause, F& f) {
  std::visit(
      [&](auto& x) {
        using T = std::remove_const_t<std::remove_reference_t<decltype(x)>>;
        auto match = [&](auto& m) {
          for (auto& p : m.pattern) for_each_pattern_expr(p, f);
          visit_opt(m.where_, f);
        };
        if constexpr (std::is_same_v<T, Clause::Match>) {
          match(x);
        } else if constexpr (std::is_same_v<T, Clause::OptionalMatch> ||
                             std::is_same_v<T, Clause::MandatoryMatch>) {
          match(x.match_);
        } else if constexpr (std::is_same_v<T, Clause::Create>) {
          for (auto& p : x.patterns) for_each_pattern_expr(p, f);
        } else if constexpr (std::is_same_v<T, Clause::Merge>) {
          for_each_pattern_expr(x.pattern, f);
          for (auto& e : x.on_create_set) f(e);
          for (auto& e : x.on_match_set) f(e);
        } else if constexpr (std::is_same_v<T, Clause::Set>) {
          for (auto& e : x.items) f(e);
        } else if constexpr (std::is_same_v<T, Clause::With> || std::is_same_v<T, Clause::Return>) {
          for (auto& e : x.exprs) f(e);
          if constexpr (std::is_same_v<T, Clause::With>) visit_opt(x.where_, f);
          for (auto& o : x.order_by) f(o.expr);
          visit_opt(x.skip, f);
          visit_opt(x.limit, f);
        } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
          f(x.expr);
        } else if constexpr (std::is_same_v<T, Clause::FulltextQueryNodes>) {
          f(x.index_name);
          f(x.query);
          visit_opt(x.limit, f);
          visit_opt(x.where_, f);
        } else if constexpr (std::is_same_v<T, Clause::VectorQueryNodes>) {
          f(x.index_name);
          f(x.k);
          f(x.query);
          visit_opt(x.where_, f);
        } else if constexpr (std::is_same_v<T, Clause::Delete> || std::is_same_v<T, Clause::DetachDelete>) {
          for (auto& e : x.exprs) f(e);
        } else if constexpr (std::is_same_v<T, Clause::Foreach>) {
          f(x.list);
          for (auto& c : x.body.clauses) clause_exprs(c, f);
        } else if constexpr (std::is_same_v<T, Clause::CallSubquery>) {
          for (auto& b : x.branches)
            for (auto& c : b.clauses) clause_exprs(c, f);
        }
      },
      clause.v);
}

}  // namespace expr_children_detail

template <class E, class F>
void for_each_child_expr(E& e, F&& f) {
  static_assert(std::is_same_v<std::remove_const_t<E>, AnalyzedExpr>);
  if constexpr (expr_children_detail::kTakesMaps<E, F>) {
    expr_children_detail::child_exprs(e, f);
  } else {
    walk_child_exprs(e, FnRef<void(E&)>(f));
  }
}

template <class C, class F>
void for_each_clause_expr(C& clause, F&& f) {
  static_assert(std::is_same_v<std::remove_const_t<C>, Clause>);
  if constexpr (expr_children_detail::kTakesMaps<C, F>) {
    expr_children_detail::clause_exprs(clause, f);
  } else {
    using E = expr_children_detail::Like<C, AnalyzedExpr>;
    walk_clause_exprs(clause, FnRef<void(E&)>(f));
  }
}

// The clause lists of a statement (a query, the branches of a UNION, an
// EXPLAIN's query); commands, ANALYZE and PRAGMA have none.
template <class S, class F>
void for_each_statement_clauses(S& stmt, F&& f) {
  static_assert(std::is_same_v<std::remove_const_t<S>, AnalyzedStatement>);
  std::visit(
      [&](auto& x) {
        using T = std::remove_const_t<std::remove_reference_t<decltype(x)>>;
        if constexpr (std::is_same_v<T, AnalyzedStatement::Query> ||
                      std::is_same_v<T, AnalyzedStatement::Explain>) {
          f(x.clauses);
        } else if constexpr (std::is_same_v<T, AnalyzedStatement::Union>) {
          f(x.first);
          for (auto& part : x.parts) f(part.clauses);
        }
      },
      stmt.v);
}

// Every expression a statement holds at the top (clause expressions, and the
// WHERE and projection of SHOW CURRENT GRAPH SHAPE).
template <class S, class F>
void for_each_statement_expr(S& stmt, F&& f) {
  using namespace expr_children_detail;
  for_each_statement_clauses(stmt, [&](auto& clauses) {
    for (auto& c : clauses) for_each_clause_expr(c, f);
  });
  if (auto* cmd = std::get_if<AnalyzedStatement::Command>(&stmt.v)) {
    if (auto* s = std::get_if<AnalyzedCommand::ShowCurrentGraphShape>(&cmd->command.v)) {
      visit_opt(s->where_, f);
      if (s->projection) {
        for (auto& e : s->projection->exprs) f(e);
        for (auto& o : s->projection->order_by) f(o.expr);
        visit_opt(s->projection->skip, f);
        visit_opt(s->projection->limit, f);
      }
    }
  }
}

}  // namespace dalq
