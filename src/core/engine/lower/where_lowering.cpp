/*
 * Turns a WHERE expression into filters, kept per graph variable where a condition concerns one
 * variable and in a global filter otherwise. lower_where_filters checks the boolean operands,
 * rewrites the tree with lower_where_expression and hands the result to lower_where_predicate,
 * which splits it at the connectives. Conditions below the connectives become leaves in
 * lower_where_leaf; one without a leaf form of its own is lowered as a value by build_where_expr
 * and compared with true. The Classifier passed along tells node, relationship and other names
 * apart. build_where_expr reports failure as an empty optional, so its callers can try another
 * form or make the error. The checks for closed expressions at the end work on lowered expressions
 * and ask whether one can be evaluated without a row.
 */
#include "core/engine/lower/where_lowering.h"
#include "core/engine/lower/function_table.h"
#include "core/engine/lower/item_names.h"

#include <fmt/format.h>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/expr_children.h"
#include "ql/analyzer/expr_children.h"
#include "core/engine/ir/filter_dnf.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/function_catalogue.h"
#include "core/engine/lower/pattern_predicates.h"

namespace dalq::lower {

using ir::Box;
using ir::Connective;
using ir::GraphVarKind;
using ir::IRBinOp;
using ir::PropOp;
using E = ir::SymExpr;
using F = ir::SymFilter;
using O = ir::SymOperand;
using G = ir::Graph<ir::SymVar>;

// Whether a filter may be attached to a single variable: its left operand has to be a property, a
// label, an id or a relationship type. For plain comparisons the right operand is not looked at,
// so the callers also check that the condition reads exactly one graph variable. And, Or and Not
// are local when their parts are, an And or Or without items included; other filter kinds are not.
template <class V>
bool is_local_filter(const ir::IRFilterT<V>& f) {
  using FF = ir::IRFilterT<V>;
  using OO = ir::IROperandT<V>;
  using EE = ir::IRExprT<V>;
  using GG = ir::Graph<V>;
  if (const auto* p = f.template as<typename FF::Pred>()) {
    const auto& lhs = p->pred.lhs.v;
    bool ok = std::holds_alternative<typename OO::Prop>(lhs) || std::holds_alternative<typename OO::Label>(lhs);
    if (const auto* x = std::get_if<typename OO::Expr>(&lhs)) {
      if (const auto* g = x->expr->template as<typename EE::Graph>()) {
        ok = std::holds_alternative<typename GG::NodeId>(g->g.v) || std::holds_alternative<typename GG::EdgeId>(g->g.v) ||
             std::holds_alternative<typename GG::EdgeType>(g->g.v);
      }
    }
    if (!ok) return false;
    PropOp op = p->pred.op;
    // The string operators stay local with a constant string on the right and not otherwise:
    // a.name STARTS WITH 'Al' is local, a.name STARTS WITH b.name is not.
    if (op == PropOp::StartsWith || op == PropOp::EndsWith || op == PropOp::Contains) {
      if (!p->pred.rhs) return false;
      const auto* c = std::get_if<typename OO::Const>(&p->pred.rhs->v);
      return c && ir::prim_as_string(c->value);
    }
    return true;
  }
  if (const auto* a = f.template as<typename FF::And>()) {
    for (const auto& c : a->items)
      if (!is_local_filter(c)) return false;
    return true;
  }
  if (const auto* o = f.template as<typename FF::Or>()) {
    for (const auto& c : o->items)
      if (!is_local_filter(c)) return false;
    return true;
  }
  if (const auto* n = f.template as<typename FF::Not>()) return is_local_filter(*n->item);
  return false;
}
// The template body is in this source file, so the variable types it serves are instantiated here.
// Use with another type would compile against the declaration but fail to link.
template bool is_local_filter<ir::SymVar>(const ir::SymFilter&);
template bool is_local_filter<ir::Slot>(const ir::ResFilter&);

// ---- rewriting ---------------------------------------------------------------

namespace {

// These three helpers carry the recursion down to child expressions. An absent child stays absent,
// so an optional operand keeps its meaning after the rewrite.
ExprBox rw_box(const ExprBox& b, const WhereRewriteContext& c) { return ExprBox(lower_where_expression(*b, c)); }
OptExprBox rw_opt(const OptExprBox& b, const WhereRewriteContext& c) {
  if (!b) return std::nullopt;
  return rw_box(*b, c);
}
std::optional<AnalyzedExpr> rw_opt_expr(const std::optional<AnalyzedExpr>& e, const WhereRewriteContext& c) {
  if (!e) return std::nullopt;
  return lower_where_expression(*e, c);
}

// Rewrites the expressions inside one clause of an EXISTS subquery. It works on a copy, so the
// caller's tree is unchanged, and clause kinds without a branch come back as copied. Of MERGE, the
// items of ON CREATE and ON MATCH are rewritten.
Clause rewrite_subquery_clause(const Clause& cl, const WhereRewriteContext& c) {
  Clause out = cl;
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto rw_match = [&](Clause::Match& m) { m.where_ = rw_opt_expr(m.where_, c); };
        if constexpr (std::is_same_v<T, Clause::Match>) rw_match(x);
        else if constexpr (std::is_same_v<T, Clause::OptionalMatch> || std::is_same_v<T, Clause::MandatoryMatch>)
          rw_match(x.match_);
        else if constexpr (std::is_same_v<T, Clause::Merge>) {
          for (auto& i : x.on_create_set) i = lower_where_expression(i, c);
          for (auto& i : x.on_match_set) i = lower_where_expression(i, c);
        } else if constexpr (std::is_same_v<T, Clause::With> || std::is_same_v<T, Clause::Return>) {
          for (auto& i : x.exprs) i = lower_where_expression(i, c);
          // WITH and RETURN share this branch, but a WHERE of its own belongs to WITH, so the
          // field is touched under a compile-time test.
          if constexpr (std::is_same_v<T, Clause::With>) x.where_ = rw_opt_expr(x.where_, c);
          for (auto& o : x.order_by) o.expr = lower_where_expression(o.expr, c);
          x.skip = rw_opt_expr(x.skip, c);
          x.limit = rw_opt_expr(x.limit, c);
        }
      },
      out.v);
  return out;
}

}  // namespace

// Rebuilds the tree with three kinds of replacement: arithmetic that folds to a constant,
// length(p) of a path with a known relationship count, and calls that the function catalogue
// replaces. Other handled kinds are copied with their children rewritten. Kinds without a branch
// come back as they are, children included. The input is not modified.
AnalyzedExpr lower_where_expression(const AnalyzedExpr& e, const WhereRewriteContext& c) {
  return std::visit(
      [&](const auto& x) -> AnalyzedExpr {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          T out = x;
          out.op.left = rw_box(x.op.left, c);
          out.op.right = rw_box(x.op.right, c);
          return out;
        } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
          ComparisonOpE out{ComparisonOp{x.op.kind, rw_box(x.op.left, c), rw_opt(x.op.right, c)}};
          return out;
        } else if constexpr (std::is_same_v<T, AliasE>) {
          return AliasE{rw_box(x.expr, c), x.name};
        } else if constexpr (std::is_same_v<T, BooleanOpE>) {
          // The connectives are descended into, since whole conditions stand below them. IN and
          // the string operators pass through with their operands as written.
          switch (x.op.kind) {
            case BooleanOpKind::And:
            case BooleanOpKind::Or:
            case BooleanOpKind::Xor:
            case BooleanOpKind::Not:
              return BooleanOpE{BooleanOp{x.op.kind, rw_box(x.op.left, c), rw_opt(x.op.right, c)}};
            default:
              return x;
          }
        } else if constexpr (std::is_same_v<T, ArithmeticE>) {
          AnalyzedExpr out = ArithmeticE{ArithmeticOp{x.op.kind, rw_box(x.op.left, c), rw_opt(x.op.right, c), x.op.regrouped}};
          // Folding comes after the operands were rewritten, so that constants which appear
          // through the rewrite count too: with two relationships in p, length(p) + 1 becomes 2 +
          // 1 and then 3.
          if (auto v = ir::fold_constant_expr(out)) return ValueE{std::move(*v)};
          return out;
        } else if constexpr (std::is_same_v<T, CaseE>) {
          CaseE out = x;
          auto rw_whens = [&](std::vector<When>& ws) {
            for (auto& w : ws) {
              w.predicate_or_value = rw_box(w.predicate_or_value, c);
              w.result = rw_box(w.result, c);
            }
          };
          // One CASE form has a test value that the arms are matched against, the other has
          // conditions in its arms. The test exists in the first form alone, hence the separate
          // branches.
          if (auto* sc = std::get_if<CaseExpr::SCase>(&out.expr.c)) {
            sc->test = rw_box(sc->test, c);
            rw_whens(sc->when);
            sc->else_ = rw_box(sc->else_, c);
          } else {
            auto& gc = std::get<CaseExpr::GCase>(out.expr.c);
            rw_whens(gc.when);
            gc.else_ = rw_box(gc.else_, c);
          }
          return out;
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          GeneralOpE out = x;
          std::visit(
              [&](auto& op) {
                using U = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<U, GeneralOp::PropertyAccess>) {
                  op.base = rw_box(op.base, c);
                  op.key = rw_box(op.key, c);
                } else if constexpr (std::is_same_v<U, GeneralOp::ListAccess>) {
                  op.list = rw_box(op.list, c);
                  op.index = rw_box(op.index, c);
                } else if constexpr (std::is_same_v<U, GeneralOp::ListSlice>) {
                  op.list = rw_box(op.list, c);
                  op.range.start = rw_opt(op.range.start, c);
                  op.range.end = rw_opt(op.range.end, c);
                } else if constexpr (std::is_same_v<U, GeneralOp::AddLabels> ||
                                     std::is_same_v<U, GeneralOp::RemoveLabels>) {
                  op.expr = rw_box(op.expr, c);
                }
              },
              out.op.op);
          return out;
        } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
          PatternComprehensionE out = x;
          out.comp.where_ = rw_opt(x.comp.where_, c);
          out.comp.expr = rw_box(x.comp.expr, c);
          return out;
        } else if constexpr (std::is_same_v<T, ExistentialSubqueryE>) {
          ExistentialSubqueryE out = x;
          // The pattern form of EXISTS carries one optional condition; the query form carries
          // clauses, each with expressions of its own.
          if (auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&out.sub.q)) {
            pw->where_ = rw_opt(pw->where_, c);
          } else {
            auto& rq = std::get<ExistentialSubquery::RegularQuery>(out.sub.q);
            for (auto& cl : rq.clauses) cl = rewrite_subquery_clause(cl, c);
          }
          return out;
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          if (x.distinct) return x;
          if (x.args.size() == 1 && ascii_iequals(x.name, "length")) {
            if (const auto* v = std::get_if<VarE>(&x.args[0].v)) {
              const NamedPathInfo* p = c.find_path(v->name);
              // A known relationship count answers length(p) at lowering time. Without one the
              // call goes on to the catalogue below like any other call.
              if (p && p->rel_count) return make_value(ir::prim_int(static_cast<std::int64_t>(*p->rel_count)));
            }
          }
          if (c.catalogue) {
            if (const ScalarFunction* sf = lookup_scalar_function(*c.catalogue, x.name)) {
              ScalarWhereOutcome o = sf->lower_where(x.args, c);
              // The replacement is rewritten again because it may contain calls that need
              // replacing themselves. This ends as long as no catalogue entry replaces a call by
              // something that contains the same call. Without a replacement the call is kept and
              // its arguments are rewritten.
              if (auto* rep = std::get_if<AnalyzedExpr>(&o)) return lower_where_expression(*rep, c);
            }
          }
          FunctionE out{x.name, {}, x.distinct};
          for (const auto& a : x.args) out.args.push_back(lower_where_expression(a, c));
          return out;
        } else {
          return x;
        }
      },
      e.v);
}

// ---- scalars -------------------------------------------------------------------

namespace {

using W = std::optional<WhereExpr>;

NameKind kind(const Classifier& cl, const std::string& n) { return cl(n); }

// A constant reads no graph variable, hence the empty name set.
W wconst(PrimV v) { return WhereExpr{E{E::Const{std::move(v)}}, {}}; }

void join(NameSet& into, const NameSet& from) { into.insert(from.begin(), from.end()); }

// Lowers both sides and joins the variables they read; if either side has no value form, neither
// has the whole. regrouped is a mark on arithmetic that is handed through unchanged.
W wbin(IRBinOp op, const AnalyzedExpr& l, const AnalyzedExpr& r, const Classifier& cl, bool regrouped = false) {
  auto a = build_where_expr(l, cl);
  if (!a) return std::nullopt;
  auto b = build_where_expr(r, cl);
  if (!b) return std::nullopt;
  join(a->vars, b->vars);
  return WhereExpr{E{E::Binary{op, Box<E>(std::move(a->expr)), Box<E>(std::move(b->expr)), regrouped}},
                   std::move(a->vars)};
}

W entity_arg(const AnalyzedExpr& side, const Classifier& cl);

// A function of a node or relationship value: startNode(r) and endNode(r)
// are the node there, not its id.
template <class Node>
W of_entity(const AnalyzedExpr& a, const Classifier& cl) {
  // entity_arg must be tried first: build_where_expr would turn a graph variable into its id. It
  // gives nothing for other expressions, which are then lowered as values.
  auto x = entity_arg(a, cl);
  if (!x) x = build_where_expr(a, cl);
  if (!x) return std::nullopt;
  return WhereExpr{E{Node{Box<E>(std::move(x->expr))}}, std::move(x->vars)};
}

template <class Node>
W wunary(const AnalyzedExpr& a, const Classifier& cl) {
  auto x = build_where_expr(a, cl);
  if (!x) return std::nullopt;
  return WhereExpr{E{Node{Box<E>(std::move(x->expr))}}, std::move(x->vars)};
}

// Callers rule out NameKind::Other beforehand, since here everything that is not a node is taken
// for a relationship.
W graph_var(const std::string& v, NameKind k) {
  if (k == NameKind::Node) return WhereExpr{E{E::Graph{G::NodeId{v}}}, {v}};
  return WhereExpr{E{E::Graph{G::EdgeId{v}}}, {v}};
}

// An element of a list or map literal: a graph variable there is the node or
// relationship itself (its properties readable through the list), not the
// id that a comparison of two variables uses.
W where_element(const AnalyzedExpr& e, const Classifier& cl) {
  // Elements that are not bare graph variables go through build_where_expr: in [a, a = b] the
  // first element is the node, while the comparison inside the second still works on ids.
  if (const std::string* v = bare_var(e)) {
    const NameKind k = kind(cl, *v);
    if (k == NameKind::Node) return WhereExpr{E{E::RuntimeNodeRef{*v}}, {*v}};
    if (k == NameKind::Relationship) return WhereExpr{E{E::RuntimeEdgeRef{*v}}, {*v}};
  }
  return build_where_expr(e, cl);
}

// The node or relationship itself, for a graph variable that a comparison
// would read by id. Nothing for any other expression.
W entity_of(const AnalyzedExpr& side, const Classifier& cl) {
  const AnalyzedExpr* x = &side;
  while (const auto* a = std::get_if<AliasE>(&x->v)) x = a->expr.get();
  if (const std::string* v = bare_var(*x)) {
    const NameKind k = kind(cl, *v);
    if (k == NameKind::Node) return WhereExpr{E{E::RuntimeNodeRef{*v}}, {*v}};
    if (k == NameKind::Relationship) return WhereExpr{E{E::RuntimeEdgeRef{*v}}, {*v}};
  }
  return std::nullopt;
}

// The argument of labels(), keys() or type(): a graph variable is the
// entity, startNode(r) / endNode(r) a reference to the node (which these
// functions read as the node).
W entity_arg(const AnalyzedExpr& side, const Classifier& cl) {
  if (auto e = entity_of(side, cl)) return e;
  const AnalyzedExpr* x = &side;
  while (const auto* a = std::get_if<AliasE>(&x->v)) x = a->expr.get();
  const auto* f = std::get_if<FunctionE>(&x->v);
  if (!f || f->distinct || f->args.size() != 1 ||
      !(ascii_iequals(f->name, "startNode") || ascii_iequals(f->name, "endNode")))
    return std::nullopt;
  const std::string* r = bare_var(f->args[0]);
  if (!r || kind(cl, *r) != NameKind::Relationship) return std::nullopt;
  // The table lowers the call through these two callbacks: one lowers an argument as a WHERE
  // value, the other classifies a name.
  TableCallContext tc{[&](const AnalyzedExpr& a) -> Result<E, EngineError> {
                        auto w = build_where_expr(a, cl);
                        if (!w) return make_err(invalid("unsupported function argument"));
                        return std::move(w->expr);
                      },
                      [&](const std::string& name) { return kind(cl, name); }};
  auto call = lower_table_call(*f, tc);
  // There are two ways to fail: an empty optional means that the table did not take the call, an
  // error inside it that lowering the call failed. Both count here as no entity.
  if (!call || !call->ok()) return std::nullopt;
  return WhereExpr{std::move(*call).value(), {*r}};
}

// A node or relationship that a comparison reads by id (a graph variable,
// startNode(r), endNode(r)).
bool compared_by_id(const AnalyzedExpr& e, const Classifier& cl) {
  // Accepts the same shapes as entity_arg, aliases included: a graph variable, or startNode or
  // endNode of a relationship variable. The two have to stay in step, because the code for
  // comparisons and IN chooses between the id form and the entity form of one and the same
  // operand.
  const AnalyzedExpr* x = &e;
  while (const auto* a = std::get_if<AliasE>(&x->v)) x = a->expr.get();
  if (const std::string* v = bare_var(*x)) return kind(cl, *v) != NameKind::Other;
  const auto* f = std::get_if<FunctionE>(&x->v);
  if (!f || f->distinct || f->args.size() != 1 ||
      !(ascii_iequals(f->name, "startNode") || ascii_iequals(f->name, "endNode")))
    return false;
  const std::string* r = bare_var(f->args[0]);
  return r && kind(cl, *r) == NameKind::Relationship;
}

// A literal list of graph variables and relationship ends only, which
// x IN [...] compares by id (in_list_rhs). Any other list holds values:
// a computed node in it is the entity.
bool list_of_ids(const AnalyzedExpr& rhs, const Classifier& cl) {
  // [a, startNode(r)] is a list of ids; [a, 1] is not, because one element that is no id makes
  // every element a value. An empty list counts as one of ids.
  const auto* list = std::get_if<ListE>(&rhs.v);
  if (!list) return false;
  for (const auto& i : list->items)
    if (!compared_by_id(i, cl)) return false;
  return true;
}

// The left side of x IN list: by id when the list is one of ids too
// (list_of_ids), else the entity, as the list's elements are (nodes(p),
// [head([a])], a comprehension, a pattern comprehension).
W in_list_lhs(const AnalyzedExpr& lhs, const AnalyzedExpr& rhs, const Classifier& cl) {
  const AnalyzedExpr* r = &rhs;
  while (const auto* a = std::get_if<AliasE>(&r->v)) r = a->expr.get();
  const auto* f = std::get_if<FunctionE>(&r->v);
  // For a IN [b, c] this is false and a stays an id; for a IN nodes(p) or a IN [b, 1] it is true
  // and a is read as the node. The left side has to take the form of the elements, or equal
  // entities would not match.
  const bool entities = std::holds_alternative<ListComprehensionE>(r->v) ||
                        std::holds_alternative<PatternComprehensionE>(r->v) ||
                        (std::holds_alternative<ListE>(r->v) && !list_of_ids(*r, cl)) ||
                        (f && !f->distinct &&
                         (ascii_iequals(f->name, "nodes") || ascii_iequals(f->name, "relationships") ||
                          ascii_iequals(f->name, "tail") || ascii_iequals(f->name, "reverse")));
  // A left side such as a.x has no entity form; it falls through to the ordinary value.
  if (entities)
    if (auto e = entity_arg(lhs, cl)) return e;
  return build_where_expr(lhs, cl);
}

// A comparison inside a larger expression. A graph variable stands for its
// id when the other side is an id too (another variable, startNode(r)); a
// computed value (a list's element, a comprehension's variable) holds the
// node or relationship itself, so the variable is compared as the entity.
W where_comparison(IRBinOp op, const AnalyzedExpr& l, const AnalyzedExpr& r, const Classifier& cl) {
  // Both sides are first lowered in their default form, where a graph variable is an id. What each
  // side turned into then decides whether the other one has to be replaced by its entity.
  auto a = build_where_expr(l, cl);
  if (!a) return std::nullopt;
  auto b = build_where_expr(r, cl);
  if (!b) return std::nullopt;
  auto by_id = [](const E& e) {
    const auto* g = e.as<E::Graph>();
    return g && (std::holds_alternative<G::NodeId>(g->g.v) || std::holds_alternative<G::EdgeId>(g->g.v) ||
                 std::holds_alternative<G::StartNodeId>(g->g.v) || std::holds_alternative<G::EndNodeId>(g->g.v));
  };
  auto as_entity = [&](const AnalyzedExpr& side, E& lowered, const E& other) {
    // In a = b both sides are ids and stay so. In a = head(xs) the right side is a computed value,
    // so the id of a is replaced by a reference to the node. The variable set needs no change,
    // since both forms read the same variable.
    if (by_id(other)) return;
    if (auto e = entity_arg(side, cl)) lowered = std::move(e->expr);
  };
  as_entity(l, a->expr, b->expr);
  as_entity(r, b->expr, a->expr);
  join(a->vars, b->vars);
  return WhereExpr{E{E::Binary{op, Box<E>(std::move(a->expr)), Box<E>(std::move(b->expr))}}, std::move(a->vars)};
}

// The list of x IN [...]: when x is compared by id and the list holds
// only ids, its elements are ids too; otherwise they are entities as in
// any list.
W in_list_rhs(const AnalyzedExpr& lhs, const AnalyzedExpr& rhs, const Classifier& cl) {
  const auto* list = std::get_if<ListE>(&rhs.v);
  // The id form of the list needs an id on the left and ids in every element. If either is
  // missing, the ordinary list lowering applies, whose elements are entities where they are graph
  // variables.
  if (!list || !compared_by_id(lhs, cl) || !list_of_ids(rhs, cl)) return build_where_expr(rhs, cl);
  E::List out;
  NameSet vars;
  for (const auto& i : list->items) {
    // build_where_expr is used here instead of where_element, which would turn each variable into
    // its entity while the left side is an id. So a IN [b, c] compares the id of a with the ids of
    // b and c.
    auto w = build_where_expr(i, cl);
    if (!w) return std::nullopt;
    join(vars, w->vars);
    out.items.push_back(std::move(w->expr));
  }
  return WhereExpr{E{std::move(out)}, std::move(vars)};
}

// A pattern comprehension (or, counted, its size) in WHERE. Its projection
// reads values as a RETURN item does: a node is the node, not its id. The
// outer variables it names are its variables.
W where_pattern_comprehension(const PatternComprehension& pc, const Classifier& cl, bool counted) {
  // s collects the nodes and relationships of the enclosing query that the comprehension mentions.
  // Names that cl does not know as graph variables, such as those introduced by the pattern
  // itself, are left out.
  LoweringScope s;
  auto add = [&](const std::string& name) {
    const NameKind k = kind(cl, name);
    if (k == NameKind::Node) s.nodes.insert(name);
    else if (k == NameKind::Relationship) s.rels.insert(name);
  };
  // The walk calls itself through for_each_child_expr, and a lambda cannot refer to itself by
  // name, hence the std::function.
  std::function<void(const AnalyzedExpr&)> names = [&](const AnalyzedExpr& x) {
    if (const auto* v = std::get_if<VarE>(&x.v)) add(v->name);
    for_each_child_expr(x, names);
  };
  // A pattern element names its variable directly, outside any expression, so the walk above would
  // not find it.
  for (const auto& el : pc.pattern.elements) {
    const auto& var = std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var
                                                              : std::get<RelationPattern>(el).var;
    if (var) add(*var);
  }
  if (pc.where_ && pc.where_->get()) names(**pc.where_);
  if (pc.expr.get()) names(*pc.expr);
  NameSet vars = s.nodes;
  vars.insert(s.rels.begin(), s.rels.end());
  // Counting needs the pattern and not the projection: size([(a)-->(b) | b.x]) is the number of
  // matches. Variables named in the projection are still part of vars.
  if (counted) {
    auto pat = lower_pattern_comprehension(pc, cl);
    if (!pat.ok()) return std::nullopt;
    return WhereExpr{E{E::PatternCount{Box<ir::IRExistsPatternT<ir::SymVar>>(std::move(pat).value())}}, std::move(vars)};
  }
  auto e = lower_pattern_comprehension_expr(pc, s);
  if (!e.ok()) return std::nullopt;
  return WhereExpr{std::move(e).value(), std::move(vars)};
}

// Names are compared in lower case. The order of the branches matters: special forms come first,
// then the function table, then the graph functions by name. A call that no branch takes gives
// nothing, which leaves the reaction to the caller.
W where_function(const FunctionE& f, const Classifier& cl) {
  if (f.distinct) return std::nullopt;
  const std::string n = ascii_lower(f.name);
  const auto& a = f.args;
  const std::size_t c = a.size();
  // size() of a pattern comprehension is taken before the table lookup, so that it becomes a count
  // of the pattern and the list is not built first. size() of anything else goes on.
  if (n == "size" && c == 1)
    if (const auto* pc = std::get_if<PatternComprehensionE>(&a[0].v)) return where_pattern_comprehension(pc->comp, cl, true);
  if (n == "coalesce" && c == 0) return wconst(ir::prim_null());
  // coalesce() of nodes or relationships is one of them, as in RETURN: the
  // entities themselves, compared as entities (coalesce(a, c) = c).
  if ((n == "coalesce" || n == "ifnull") && c > 0) {
    std::vector<E> args;
    NameSet vars;
    for (const auto& x : a) {
      // where_element keeps a graph variable as the entity. With build_where_expr the chain would
      // return an id for coalesce(a, c).
      auto w = where_element(x, cl);
      if (!w) return std::nullopt;
      join(vars, w->vars);
      args.push_back(std::move(w->expr));
    }
    auto chain = build_if_null_chain(std::move(args));
    if (!chain.ok()) return std::nullopt;
    return WhereExpr{std::move(chain).value(), std::move(vars)};
  }
  // A node in a WHERE value is its id: so is the end of a relationship.
  if ((n == "startnode" || n == "endnode") && c == 1) {
    // This has to stand before the table lookup, which lowers the same call to the node;
    // entity_arg relies on that form. With any other argument the call goes on to the table.
    const std::string* r = bare_var(a[0]);
    if (r && kind(cl, *r) == NameKind::Relationship)
      return WhereExpr{n == "startnode" ? E{E::Graph{G::StartNodeId{*r}}} : E{E::Graph{G::EndNodeId{*r}}}, {*r}};
  }
  {
    NameSet vars;
    // Variables are gathered in both callbacks. The table may ask for the kind of a name and build
    // an accessor from it without lowering the argument, and such a variable would otherwise be
    // missing from vars. A condition with a missing variable could be filed under the wrong one.
    TableCallContext tc{[&](const AnalyzedExpr& x) -> Result<E, EngineError> {
                          auto w = build_where_expr(x, cl);
                          if (!w) return make_err(invalid("unsupported function argument"));
                          join(vars, w->vars);
                          return std::move(w->expr);
                        },
                        [&](const std::string& name) {
                          NameKind k = kind(cl, name);
                          if (k != NameKind::Other) vars.insert(name);
                          return k;
                        }};
    // A call that the table takes but cannot lower ends here and is not tried against the names
    // below.
    if (auto r = lower_table_call(f, tc)) {
      if (!r->ok()) return std::nullopt;
      return WhereExpr{std::move(*r).value(), std::move(vars)};
    }
  }
  // v is set for a single bare variable and is null otherwise; k then stays Other. The branches
  // below may therefore dereference v once k is known to be a node or relationship.
  const std::string* v = c == 1 ? bare_var(a[0]) : nullptr;
  NameKind k = v ? kind(cl, *v) : NameKind::Other;
  if (n == "id") {
    if (!v || k == NameKind::Other) return std::nullopt;
    return graph_var(*v, k);
  }
  // type() and labels() of any other value (a list's element, a carried
  // relationship) read the value, as they do in RETURN.
  if (n == "type") {
    // type() of a node has no meaning and gives nothing at once, instead of falling through to the
    // reading of a computed value. labels() below does the same with a relationship.
    if (c != 1 || k == NameKind::Node) return std::nullopt;
    if (k == NameKind::Relationship) return WhereExpr{E{E::Graph{G::EdgeType{*v}}}, {*v}};
    return of_entity<E::Type>(a[0], cl);
  }
  if (n == "labels") {
    if (c != 1 || k == NameKind::Relationship) return std::nullopt;
    if (k == NameKind::Node) return WhereExpr{E{E::Graph{G::Labels{*v}}}, {*v}};
    return of_entity<E::Labels>(a[0], cl);
  }
  if (n == "keys") {
    if (c != 1) return std::nullopt;
    // A graph variable is read through its accessor, which needs to know whether it is a node or
    // an edge. keys() of a map or other computed value takes the path after it.
    if (v && k != NameKind::Other)
      return WhereExpr{E{E::Graph{G::Keys{k == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge, *v}}}, {*v}};
    return of_entity<E::Keys>(a[0], cl);
  }
  if (n == "properties") {
    if (!v || k == NameKind::Other) return std::nullopt;
    return WhereExpr{E{E::Graph{G::Properties{k == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge, *v}}},
                     {*v}};
  }
  if (n == "nodes" || n == "relationships") {
    if (c != 1) return std::nullopt;
    bool nodes = n == "nodes";
    // A bare name that is neither node nor relationship is taken as a path. The variable set stays
    // empty, because it holds nodes and relationships and not paths, so such a condition is not
    // tied to a variable by the path.
    if (v && k == NameKind::Other) {
      if (nodes) return WhereExpr{E{E::Graph{G::PathNodes{*v}}}, {}};
      return WhereExpr{E{E::Graph{G::PathRels{*v}}}, {}};
    }
    return nodes ? wunary<E::PathNodes>(a[0], cl) : wunary<E::PathRels>(a[0], cl);
  }
  if (n == "length") {
    if (c != 1) return std::nullopt;
    // A computed path is lowered first and its length taken from the value. A bare name is read by
    // PathLength; one whose relationship count is known was already replaced by a constant if
    // lower_where_expression ran before.
    if (!v) {
      auto w = build_where_expr(a[0], cl);
      if (!w) return std::nullopt;
      return WhereExpr{length_of_path_value(std::move(w->expr)), std::move(w->vars)};
    }
    return WhereExpr{E{E::Graph{G::PathLength{*v}}}, {}};
  }
  return std::nullopt;
}

}  // namespace

// Lowers an expression to a value together with the nodes and relationships it reads. Attempts go
// from special to general: constant, pattern existence, temporal call, variable.key, then the kind
// of the expression. Row values and paths are not listed in vars; lower_where_predicate uses that
// set to decide whether a condition belongs to one variable. An empty result means that there is
// no value form, and any part without one makes the whole empty.
std::optional<WhereExpr> build_where_expr(const AnalyzedExpr& e, const Classifier& cl) {
  if (auto v = ir::fold_constant_expr(e)) return wconst(std::move(*v));
  if (auto exists = lower_pattern_exists_value(e, cl)) {
    if (!exists->ok()) return std::nullopt;
    return WhereExpr{std::move(exists->value().expr), std::move(exists->value().vars)};
  }
  {
    auto t = fold_temporal_call(e);
    // A failed fold is ignored like an absent one, and the attempts below go on.
    if (t.ok() && t->has_value()) return WhereExpr{std::move(**t), {}};
  }
  {
    // Temporal constructors over computed arguments; a failure here is not
    // WHERE's to report.
    NameSet vars;
    // The name set is local to this block, so names collected by an attempt that yields nothing
    // are dropped with it.
    auto ctor = lower_temporal_call(e, [&](const AnalyzedExpr& a) -> Result<E, EngineError> {
      auto w = build_where_expr(a, cl);
      if (!w) return make_err(invalid("unsupported temporal constructor argument in WHERE: " + expr_given(a)));
      vars.insert(w->vars.begin(), w->vars.end());
      return std::move(w->expr);
    });
    if (ctor.ok() && ctor->has_value()) return WhereExpr{E{E::TemporalConstructor{std::move(**ctor)}}, std::move(vars)};
  }
  // Taken before the visit, so that the property branch further down deals with bases other than a
  // bare variable.
  if (auto pa = as_var_property_access(e)) {
    NameKind k = kind(cl, pa->var);
    if (k == NameKind::Node) return WhereExpr{E{E::Graph{G::Prop{GraphVarKind::Node, pa->var, pa->key}}}, {pa->var}};
    if (k == NameKind::Relationship)
      return WhereExpr{E{E::Graph{G::Prop{GraphVarKind::Edge, pa->var, pa->key}}}, {pa->var}};
    // A name that is no graph variable is a value of the row. The key is read from that value, and
    // no variable is recorded.
    return WhereExpr{ir::row_key_access(pa->var, pa->key), {}};
  }
  return std::visit(
      [&](const auto& x) -> W {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          return wbin(IRBinOp::Concat, *x.op.left, *x.op.right, cl);
        } else if constexpr (std::is_same_v<T, ValueE>) {
          return wconst(x.value);
        } else if constexpr (std::is_same_v<T, ListE>) {
          E::List out;
          NameSet vars;
          for (const auto& i : x.items) {
            // where_element makes a graph variable in the list the entity. Lists that have to hold
            // ids are built by in_list_rhs instead. The map branch below treats its values the
            // same way.
            auto w = where_element(i, cl);
            if (!w) return std::nullopt;
            join(vars, w->vars);
            out.items.push_back(std::move(w->expr));
          }
          return WhereExpr{E{std::move(out)}, std::move(vars)};
        } else if constexpr (std::is_same_v<T, MapE>) {
          E::Map out;
          NameSet vars;
          for (const auto& pe : x.entries) {
            auto w = where_element(*pe.value, cl);
            if (!w) return std::nullopt;
            join(vars, w->vars);
            out.entries.emplace_back(pe.key, std::move(w->expr));
          }
          return WhereExpr{E{std::move(out)}, std::move(vars)};
        } else if constexpr (std::is_same_v<T, AliasE>) {
          return build_where_expr(*x.expr, cl);
        } else if constexpr (std::is_same_v<T, VarE>) {
          NameKind k = kind(cl, x.name);
          if (k == NameKind::Other) return WhereExpr{E{E::Var{x.name}}, {}};
          return graph_var(x.name, k);
        } else if constexpr (std::is_same_v<T, ListComprehensionE>) {
          const auto& c = x.comp;
          // The source lies outside the reach of the iterator and is lowered with the outer
          // classifier. In [a IN [a] | a.x] the a of the inner list can still be the node, while
          // the a of a.x is the iterator.
          auto src = build_where_expr(*c.iterator.expression, cl);
          if (!src) return std::nullopt;
          E::ListComprehension out{c.iterator.var, Box<E>(std::move(src->expr)), std::nullopt, std::nullopt};
          NameSet vars = std::move(src->vars);
          // The iterator hides a graph variable of the same name.
          const Classifier inner = [&](const std::string& n) { return n == c.iterator.var ? NameKind::Other : cl(n); };
          // Through inner the iterator is classified as Other, so it does not get into vars. The
          // joined set thus names outer variables and not the iterator.
          if (c.condition) {
            auto w = build_where_expr(**c.condition, inner);
            if (!w) return std::nullopt;
            join(vars, w->vars);
            out.condition = Box<E>(bind_iterator_var(std::move(w->expr), c.iterator.var));
          }
          if (c.transform) {
            auto w = build_where_expr(**c.transform, inner);
            if (!w) return std::nullopt;
            join(vars, w->vars);
            out.transform = Box<E>(bind_iterator_var(std::move(w->expr), c.iterator.var));
          }
          return WhereExpr{E{std::move(out)}, std::move(vars)};
        } else if constexpr (std::is_same_v<T, ComparisonOpE>) {
          IRBinOp op;
          switch (x.op.kind) {
            case ComparisonOpKind::Equals: op = IRBinOp::Eq; break;
            case ComparisonOpKind::NotEquals: op = IRBinOp::Ne; break;
            case ComparisonOpKind::LessThan: op = IRBinOp::Lt; break;
            case ComparisonOpKind::LessThanOrEqual: op = IRBinOp::Lte; break;
            case ComparisonOpKind::GreaterThan: op = IRBinOp::Gt; break;
            case ComparisonOpKind::GreaterThanOrEqual: op = IRBinOp::Gte; break;
            // The null tests have one operand and return here, ahead of the check for a right side
            // below.
            case ComparisonOpKind::IsNull: return wunary<E::IsNull>(*x.op.left, cl);
            default: return wunary<E::IsNotNull>(*x.op.left, cl);
          }
          if (!x.op.right) return std::nullopt;
          // Comparisons do not go through wbin, because the form of one side, id or entity,
          // depends on the other.
          return where_comparison(op, *x.op.left, **x.op.right, cl);
        } else if constexpr (std::is_same_v<T, BooleanOpE>) {
          if (x.op.kind == BooleanOpKind::Not) {
            auto a = build_where_expr(*x.op.left, cl);
            if (!a) return std::nullopt;
            // NOT x is written as x XOR true: true gives false, false gives true, and null stays
            // null, as NOT requires.
            return WhereExpr{E{E::Binary{IRBinOp::Xor, Box<E>(std::move(a->expr)), Box<E>(E{E::Const{ir::prim_bool(true)}})}},
                             std::move(a->vars)};
          }
          if (!x.op.right) return std::nullopt;
          IRBinOp op = IRBinOp::And;
          switch (x.op.kind) {
            case BooleanOpKind::And: op = IRBinOp::And; break;
            case BooleanOpKind::Or: op = IRBinOp::Or; break;
            case BooleanOpKind::Xor: op = IRBinOp::Xor; break;
            case BooleanOpKind::In: op = IRBinOp::In; break;
            case BooleanOpKind::StartsWith: op = IRBinOp::StartsWith; break;
            case BooleanOpKind::EndsWith: op = IRBinOp::EndsWith; break;
            default: op = IRBinOp::Contains; break;
          }
          // IN is kept apart from wbin because both sides have to agree on ids or entities;
          // in_list_lhs and in_list_rhs each look at both operands for that.
          if (op == IRBinOp::In) {
            auto a = in_list_lhs(*x.op.left, **x.op.right, cl);
            if (!a) return std::nullopt;
            auto b = in_list_rhs(*x.op.left, **x.op.right, cl);
            if (!b) return std::nullopt;
            join(a->vars, b->vars);
            return WhereExpr{E{E::Binary{op, Box<E>(std::move(a->expr)), Box<E>(std::move(b->expr))}}, std::move(a->vars)};
          }
          return wbin(op, *x.op.left, **x.op.right, cl);
        } else if constexpr (std::is_same_v<T, ArithmeticE>) {
          if (x.op.kind == ArithmeticOpKind::Neg) {
            auto a = build_where_expr(*x.op.left, cl);
            if (!a) return std::nullopt;
            // Negation is written as a subtraction: -a.x becomes 0 - a.x.
            return WhereExpr{E{E::Binary{IRBinOp::Sub, Box<E>(E{E::Const{ir::prim_int(0)}}), Box<E>(std::move(a->expr))}},
                             std::move(a->vars)};
          }
          if (!x.op.right) return std::nullopt;
          IRBinOp op = IRBinOp::Add;
          switch (x.op.kind) {
            case ArithmeticOpKind::Plus: op = IRBinOp::Add; break;
            case ArithmeticOpKind::Minus: op = IRBinOp::Sub; break;
            case ArithmeticOpKind::Mul: op = IRBinOp::Mul; break;
            case ArithmeticOpKind::Div: op = IRBinOp::Div; break;
            case ArithmeticOpKind::Mod: op = IRBinOp::Mod; break;
            default: op = IRBinOp::Pow; break;
          }
          // regrouped has to survive the lowering, so it is passed on here; the other callers of
          // wbin leave it false.
          return wbin(op, *x.op.left, **x.op.right, cl, x.op.regrouped);
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          // A key of a computed value (properties(a).x, startNode(r).name,
          // a map's entry); var.key was taken above.
          if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&x.op.op)) {
            // The key has to be known while lowering. A key that is computed at run time gives
            // nothing here.
            auto key = expr_static_name(*pa->key);
            if (!key) return std::nullopt;
            if (const auto* f = std::get_if<FunctionE>(&pa->base->v); f && !f->distinct && f->args.size() == 1) {
              const bool start = ascii_iequals(f->name, "startNode"), end = ascii_iequals(f->name, "endNode");
              const std::string* r = bare_var(f->args[0]);
              // startNode(r).name is read through r, which is then the variable the value depends
              // on. Without this case the base would be lowered by where_function to the id of the
              // node, and an id has no properties.
              if ((start || end) && r && kind(cl, *r) == NameKind::Relationship) {
                if (start) return WhereExpr{E{E::Graph{G::StartNodeProp{*r, *key}}}, {*r}};
                return WhereExpr{E{E::Graph{G::EndNodeProp{*r, *key}}}, {*r}};
              }
            }
            auto base = build_where_expr(*pa->base, cl);
            if (!base) return std::nullopt;
            return WhereExpr{ir_chain_append(std::move(base->expr), *key), std::move(base->vars)};
          }
          if (const auto* la = std::get_if<GeneralOp::ListAccess>(&x.op.op)) {
            // An index on a node or relationship, such as a[k], names a property whose key is
            // computed at run time, not a position in a list. Hence the dynamic property access in
            // place of ListAccess.
            if (const std::string* v = bare_var(*la->list); v && kind(cl, *v) != NameKind::Other) {
              auto idx = build_where_expr(*la->index, cl);
              if (!idx) return std::nullopt;
              auto base = graph_var(*v, kind(cl, *v));
              join(idx->vars, base->vars);
              return WhereExpr{E{E::DynamicPropertyAccessExpr{Box<E>(std::move(base->expr)), Box<E>(std::move(idx->expr))}},
                               std::move(idx->vars)};
            }
            {
              auto l = build_where_expr(*la->list, cl);
              auto i = l ? build_where_expr(*la->index, cl) : std::nullopt;
              if (!l || !i) return std::nullopt;
              join(l->vars, i->vars);
              return WhereExpr{E{E::ListAccess{Box<E>(std::move(l->expr)), Box<E>(std::move(i->expr))}}, std::move(l->vars)};
            }
          }
          if (const auto* sl = std::get_if<GeneralOp::ListSlice>(&x.op.op)) {
            auto list = build_where_expr(*sl->list, cl);
            if (!list) return std::nullopt;
            // An omitted bound stays empty, so xs[1..] has a start and no end, while a bound that
            // is present but has no value form makes the whole slice fail.
            std::optional<Box<E>> start, end;
            if (sl->range.start) {
              auto w = build_where_expr(**sl->range.start, cl);
              if (!w) return std::nullopt;
              join(list->vars, w->vars);
              start = Box<E>(std::move(w->expr));
            }
            if (sl->range.end) {
              auto w = build_where_expr(**sl->range.end, cl);
              if (!w) return std::nullopt;
              join(list->vars, w->vars);
              end = Box<E>(std::move(w->expr));
            }
            return WhereExpr{E{E::ListSlice{Box<E>(std::move(list->expr)), std::move(start), std::move(end)}},
                             std::move(list->vars)};
          }
          // v:A:B of a node variable as a value (beside a comparison, in CASE).
          if (const auto* al = std::get_if<GeneralOp::AddLabels>(&x.op.op); al && !al->labels.empty()) {
            const std::string* v = bare_var(*al->expr);
            if (!v || kind(cl, *v) != NameKind::Node) return std::nullopt;
            // The first label starts the chain, which the check for an empty label list makes
            // possible. v:A:B:C becomes (A AND B) AND C, each part a label test on v.
            E acc = E::Graph{G::HasLabel{*v, al->labels[0]}};
            for (std::size_t i = 1; i < al->labels.size(); ++i)
              acc = E::Binary{IRBinOp::And, Box<E>(std::move(acc)), Box<E>(E{E::Graph{G::HasLabel{*v, al->labels[i]}}})};
            return WhereExpr{std::move(acc), {*v}};
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, FunctionE>) {
          return where_function(x, cl);
        } else if constexpr (std::is_same_v<T, PatternComprehensionE>) {
          return where_pattern_comprehension(x.comp, cl, false);
        } else if constexpr (std::is_same_v<T, CaseE>) {
          NameSet vars;
          // lower_case_arms calls back for the operands and gathers their variables this way. The
          // error made in the callback serves as a signal: its text is dropped, since the result
          // of this function is just empty then.
          auto c = lower_case_arms(x, [&](const AnalyzedExpr& a) -> Result<E, EngineError> {
            auto w = build_where_expr(a, cl);
            if (!w) return make_err(invalid("CASE operand outside WHERE expressions"));
            join(vars, w->vars);
            return std::move(w->expr);
          });
          if (!c.ok()) return std::nullopt;
          return WhereExpr{std::move(c).value(), std::move(vars)};
        } else {
          return std::nullopt;
        }
      },
      e.v);
}

// ---- leaves ----------------------------------------------------------------------

namespace {

// One side of a comparison in a leaf. Property and constant operands are kept distinct from
// general expressions, since is_local_filter and the choice of the left side depend on the operand
// form.
struct ComparisonSide {
  O operand;
  NameSet vars;
};

// Tries the most specific operand first. A property access has to be recognised before the general
// lowering, which would wrap it in an expression and so prevent the filter from being attached to
// its variable. Unlike build_where_expr this reports an error, which lower_where_leaf may discard
// for another form.
Result<ComparisonSide, EngineError> lower_comparison_side(const AnalyzedExpr& e, const Classifier& cl) {
  if (auto pa = as_var_property_access(e)) {
    NameKind k = kind(cl, pa->var);
    if (k == NameKind::Other) return ComparisonSide{O{O::Expr{Box<E>(ir::row_key_access(pa->var, pa->key))}}, {}};
    return ComparisonSide{O{O::Prop{k == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge, pa->var, pa->key}}, {pa->var}};
  }
  if (auto v = ir::fold_constant_expr(e)) {
    // A NaN constant is not kept as a constant operand; it is written as the quotient expression
    // that nan_quotient builds.
    if (ir::is_nan_constant(*v)) return ComparisonSide{O{O::Expr{Box<E>(ir::nan_quotient<ir::SymVar>())}}, {}};
    return ComparisonSide{O{O::Const{std::move(*v)}}, {}};
  }
  // startNode(r) and endNode(r) compare by id, as a bare node variable does.
  if (const auto* f = std::get_if<FunctionE>(&e.v); f && !f->distinct && f->args.size() == 1) {
    const bool start = ascii_iequals(f->name, "startNode"), end = ascii_iequals(f->name, "endNode");
    const std::string* r = bare_var(f->args[0]);
    if ((start || end) && r && kind(cl, *r) == NameKind::Relationship) {
      E id = start ? E{E::Graph{G::StartNodeId{*r}}} : E{E::Graph{G::EndNodeId{*r}}};
      return ComparisonSide{O{O::Expr{Box<E>(std::move(id))}}, {*r}};
    }
  }
  if (const std::string* v = bare_var(e)) {
    NameKind k = kind(cl, *v);
    // A row value becomes a column operand and adds no graph variable. lower_where_leaf treats
    // this form as a value that may hold an entity, not as an id.
    if (k == NameKind::Other) return ComparisonSide{O{O::BindCol{*v}}, {}};
    auto g = graph_var(*v, k);
    return ComparisonSide{O{O::Expr{Box<E>(std::move(g->expr))}}, std::move(g->vars)};
  }
  auto w = build_where_expr(e, cl);
  if (!w) return make_err(invalid("comparing the value of " + expr_shown(e) + " is not supported"));
  return ComparisonSide{O{O::Expr{Box<E>(std::move(w->expr))}}, std::move(w->vars)};
}

// The operator to use after the two sides were swapped: 5 < a.x becomes a.x > 5. Equality and
// inequality are symmetric and stay. The string operators and IN are not symmetric and must not be
// passed in; the comparison branch of lower_where_leaf is the one caller.
PropOp mirror(PropOp op) {
  switch (op) {
    case PropOp::Lt: return PropOp::Gt;
    case PropOp::Gt: return PropOp::Lt;
    case PropOp::Lte: return PropOp::Gte;
    case PropOp::Gte: return PropOp::Lte;
    default: return op;
  }
}

// One condition and the graph variables it reads. With exactly one variable and a local predicate,
// lower_where_predicate files it under that variable.
struct Leaf {
  NameSet vars;
  SymPredicate pred;
};

bool is_list_const(const PrimV& v) {
  return std::holds_alternative<BoolListV>(v) || std::holds_alternative<IntListV>(v) ||
         std::holds_alternative<FloatListV>(v) || std::holds_alternative<StringListV>(v);
}

O true_operand() { return O{O::Const{ir::prim_bool(true)}}; }

bool is_entity_var(const AnalyzedExpr& e, const Classifier& cl) {
  const AnalyzedExpr* x = &e;
  while (const auto* a = std::get_if<AliasE>(&x->v)) x = a->expr.get();
  const std::string* v = bare_var(*x);
  return v && kind(cl, *v) != NameKind::Other;
}

// A node or relationship compared with a value that is not null: never
// equal, always unequal, and unordered (null, which drops the row as false
// does but stays null under NOT).
Leaf entity_against_value(PropOp op) {
  // The outcome is known, so the leaf compares a constant with true: a = 5 becomes false = true
  // and drops the row, a <> 5 becomes true = true and keeps it, a < 5 becomes null = true, which
  // is null. No variable is recorded, so the filter is a global one.
  PrimV v = op == PropOp::Eq ? ir::prim_bool(false) : op == PropOp::Ne ? ir::prim_bool(true) : ir::prim_null();
  return Leaf{{}, SymPredicate{O{O::Const{std::move(v)}}, PropOp::Eq, true_operand()}};
}

// The general form of a leaf: the whole expression as a value, compared
// with true (so that null and false both drop the row).
std::optional<Leaf> boolean_expr_leaf(const AnalyzedExpr& e, const Classifier& cl) {
  auto w = build_where_expr(e, cl);
  if (!w) return std::nullopt;
  return Leaf{std::move(w->vars), SymPredicate{O{O::Expr{Box<E>(std::move(w->expr))}}, PropOp::Eq, true_operand()}};
}

// Lowers a condition that has no connective of its own to one predicate. Operand forms that can
// filter a single entity are tried first: property against value, label test, membership in a
// constant list. If an operand cannot be lowered in a comparison or a string test, the whole
// expression is tried as a boolean value before an error is returned.
Result<Leaf, EngineError> lower_where_leaf(const AnalyzedExpr& e, const Classifier& cl) {
  if (const auto* c = std::get_if<ComparisonOpE>(&e.v)) {
    if (c->op.kind == ComparisonOpKind::IsNull || c->op.kind == ComparisonOpKind::IsNotNull) {
      PropOp op = c->op.kind == ComparisonOpKind::IsNull ? PropOp::IsNull : PropOp::IsNotNull;
      // A null test has no right operand, so a.x IS NULL keeps the property on the left and can be
      // attached to a.
      ComparisonSide side = DALQ_TRY(lower_comparison_side(*c->op.left, cl));
      return Leaf{std::move(side.vars), SymPredicate{std::move(side.operand), op, std::nullopt}};
    }
    if (!c->op.right) return make_err(invalid("WHERE leaf must be a comparison or simple predicate"));
    PropOp op = PropOp::Eq;
    switch (c->op.kind) {
      case ComparisonOpKind::Equals: op = PropOp::Eq; break;
      case ComparisonOpKind::NotEquals: op = PropOp::Ne; break;
      case ComparisonOpKind::LessThan: op = PropOp::Lt; break;
      case ComparisonOpKind::LessThanOrEqual: op = PropOp::Lte; break;
      case ComparisonOpKind::GreaterThan: op = PropOp::Gt; break;
      default: op = PropOp::Gte; break;
    }
    // A node or relationship variable stands for its id below; compared
    // with a constant value it is still the entity, which equals no value.
    const AnalyzedExpr* value = compared_by_id(*c->op.left, cl)    ? &**c->op.right
                                : compared_by_id(**c->op.right, cl) ? c->op.left.get()
                                                                    : nullptr;
    // value is the side opposite the entity, if there is one. A null constant is let through to
    // the ordinary comparison, because a = null is null and not false, a difference that shows
    // under NOT.
    if (value)
      if (auto k = ir::fold_constant_expr(*value); k && !ir::prim_is_null(*k))
        return entity_against_value(op);
    auto ls = lower_comparison_side(*c->op.left, cl);
    // If the left side failed, its error is moved into rs, so that the one check below covers both
    // sides. The right side is then not lowered at all.
    auto rs = ls.ok() ? lower_comparison_side(**c->op.right, cl) : std::move(ls);
    if (!rs.ok()) {
      // The last attempt is the whole comparison as a single value. If that fails as well, the
      // error of the failing side is the one reported.
      if (auto w = boolean_expr_leaf(e, cl)) return std::move(*w);
      return make_err(std::move(rs).error());
    }
    ComparisonSide l = std::move(ls).value();
    ComparisonSide r = std::move(rs).value();
    // A node or relationship compared with a computed value (a list's
    // element, a path's node) is compared as the entity; with another
    // variable, startNode(r) or an id, by its id.
    auto by_id = [](const O& o) {
      // A value of the row (a node collected and unwound, say) holds the
      // entity, never its id.
      if (std::holds_alternative<O::BindCol>(o.v)) return false;
      const auto* x = std::get_if<O::Expr>(&o.v);
      // An operand that is no expression, such as a property or a constant, counts as an id here.
      // So a = b.x leaves a as its id, while a = head(xs) turns it into the entity.
      if (!x) return true;
      const auto* g = x->expr->as<E::Graph>();
      return g && (std::holds_alternative<G::NodeId>(g->g.v) || std::holds_alternative<G::EdgeId>(g->g.v) ||
                   std::holds_alternative<G::StartNodeId>(g->g.v) || std::holds_alternative<G::EndNodeId>(g->g.v));
    };
    auto as_entity = [&](const AnalyzedExpr& x, ComparisonSide& side, const ComparisonSide& other) {
      // With an id on the other side nothing changes. Otherwise the operand is replaced by its
      // entity form if it has one; the variables of the side stay the same.
      if (by_id(other.operand)) return;
      if (auto e = entity_arg(x, cl)) side.operand = O{O::Expr{Box<E>(std::move(e->expr))}};
    };
    as_entity(*c->op.left, l, r);
    as_entity(**c->op.right, r, l);
    join(l.vars, r.vars);
    // is_local_filter looks at the left operand, so a lone property is brought there. 5 < a.x
    // becomes a.x > 5 and can be attached to a. With a property on both sides, or on neither, the
    // order is kept.
    bool lp = std::holds_alternative<O::Prop>(l.operand.v), rp = std::holds_alternative<O::Prop>(r.operand.v);
    if (rp && !lp) return Leaf{std::move(l.vars), SymPredicate{std::move(r.operand), mirror(op), std::move(l.operand)}};
    return Leaf{std::move(l.vars), SymPredicate{std::move(l.operand), op, std::move(r.operand)}};
  }
  if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
    if (!b->op.right) return make_err(invalid("WHERE leaf must be a comparison or simple predicate"));
    const AnalyzedExpr& lhs = *b->op.left;
    const AnalyzedExpr& rhs = **b->op.right;
    switch (b->op.kind) {
      case BooleanOpKind::StartsWith:
      case BooleanOpKind::EndsWith:
      case BooleanOpKind::Contains: {
        PropOp op = b->op.kind == BooleanOpKind::StartsWith ? PropOp::StartsWith
                    : b->op.kind == BooleanOpKind::EndsWith ? PropOp::EndsWith
                                                            : PropOp::Contains;
        // The sides are not swapped here, as these operators are not symmetric. 'Al' STARTS WITH
        // a.name keeps the constant on the left and therefore ends up in the global filter.
        auto ls = lower_comparison_side(lhs, cl);
        auto rs = ls.ok() ? lower_comparison_side(rhs, cl) : std::move(ls);
        if (!rs.ok()) {
          if (auto w = boolean_expr_leaf(e, cl)) return std::move(*w);
          return make_err(std::move(rs).error());
        }
        ComparisonSide l = std::move(ls).value();
        ComparisonSide r = std::move(rs).value();
        join(l.vars, r.vars);
        return Leaf{std::move(l.vars), SymPredicate{std::move(l.operand), op, std::move(r.operand)}};
      }
      case BooleanOpKind::In: {
        // 'L' IN labels(v): a label test.
        auto lit = ir::fold_constant_expr(lhs);
        // 'Person' IN labels(a) gets the same predicate as a:Person does in lower_where_predicate,
        // so both can be attached to a. The name has to be a constant string, and the argument of
        // labels() a node variable.
        if (lit && ir::prim_as_string(*lit)) {
          if (const auto* f = std::get_if<FunctionE>(&rhs.v);
              f && !f->distinct && ascii_iequals(f->name, "labels") && f->args.size() == 1) {
            if (const std::string* v = bare_var(f->args[0]); v && kind(cl, *v) == NameKind::Node)
              return Leaf{{*v}, SymPredicate{O{O::Label{*v, *ir::prim_as_string(*lit)}}, PropOp::Eq, true_operand()}};
          }
        }
        // Membership of a property or id in a literal list.
        auto list = ir::fold_constant_expr(rhs);
        // A node or relationship is no member of a list of values.
        if (list && is_list_const(*list) && compared_by_id(lhs, cl)) return entity_against_value(PropOp::Eq);
        if (list && is_list_const(*list)) {
          auto l = lower_comparison_side(lhs, cl);
          if (l.ok()) {
            // The compact form is for a property or an id on the left: a.x IN [1, 2] or id(a) IN
            // [1, 2]. Any other left side goes to the general form below, where membership is
            // computed as a value.
            bool ok = std::holds_alternative<O::Prop>(l->operand.v);
            if (const auto* x = std::get_if<O::Expr>(&l->operand.v)) {
              if (const auto* g = x->expr->as<E::Graph>())
                ok = std::holds_alternative<G::NodeId>(g->g.v) || std::holds_alternative<G::EdgeId>(g->g.v);
            }
            if (ok) return Leaf{std::move(l->vars), SymPredicate{std::move(l->operand), PropOp::In, O{O::Const{*list}}}};
          }
        }
        // Both helpers see both operands, so that the left side and the elements are either ids on
        // both sides or entities on both sides.
        auto l = in_list_lhs(lhs, rhs, cl);
        if (!l) return make_err(invalid("IN lhs is not a scalar expression"));
        auto r = in_list_rhs(lhs, rhs, cl);
        if (!r) return make_err(invalid("IN rhs is not a scalar expression"));
        join(l->vars, r->vars);
        // The membership test becomes one boolean value compared with true. Its left operand is
        // then an expression and no property, so this leaf is not local.
        E in = E::Binary{IRBinOp::In, Box<E>(std::move(l->expr)), Box<E>(std::move(r->expr))};
        return Leaf{std::move(l->vars), SymPredicate{O{O::Expr{Box<E>(std::move(in))}}, PropOp::Eq, true_operand()}};
      }
      default:
        // An XOR of two plain expressions arrives here from lower_where_predicate, which leaves it
        // whole, and becomes one boolean value.
        if (auto w = boolean_expr_leaf(e, cl)) return std::move(*w);
        return make_err(invalid("WHERE leaf must be a comparison or simple predicate"));
    }
  }
  // Any other boolean expression (quantifiers, literals, bare properties,
  // CASE, XOR) is a leaf that holds when it is true; a property of an entity
  // and a constant keep their operand forms, so that the property can filter
  // its entity.
  if (auto pa = as_var_property_access(e); pa && kind(cl, pa->var) != NameKind::Other) {
    const GraphVarKind k = kind(cl, pa->var) == NameKind::Node ? GraphVarKind::Node : GraphVarKind::Edge;
    // WHERE a.active is lowered as a.active = true. Through boolean_expr_leaf the property would
    // sit inside an expression, and the condition could not be attached to a.
    return Leaf{{pa->var}, SymPredicate{O{O::Prop{k, pa->var, pa->key}}, PropOp::Eq, true_operand()}};
  }
  if (auto v = ir::fold_constant_expr(e)) return Leaf{{}, SymPredicate{O{O::Const{std::move(*v)}}, PropOp::Eq, true_operand()}};
  // A node or relationship is never a truth value.
  if (!is_entity_var(e, cl))
    if (auto w = boolean_expr_leaf(e, cl)) return std::move(*w);
  return make_err(invalid("WHERE leaf must be a comparison"));
}

// Filter nodes, for the bound on XOR's expansion.
constexpr std::size_t kMaxXorExpansion = 4096;
// Counts the And, Or and Not nodes and the leaves below them: a AND (b OR c) has size 5, two
// connectives and three leaves. Filters of other kinds count as one, whatever they contain.
std::size_t filter_size(const F& f) {
  std::size_t n = 1;
  if (const auto* a = f.as<F::And>())
    for (const auto& c : a->items) n += filter_size(c);
  if (const auto* o = f.as<F::Or>())
    for (const auto& c : o->items) n += filter_size(c);
  if (const auto* x = f.as<F::Not>()) n += filter_size(*x->item);
  return n;
}

// Joins the filters of all variables and the global one into a single conjunction. It consumes its
// argument, and the result is empty when there was no filter.
std::optional<F> collapse(WhereResult r) {
  std::optional<F> acc;
  for (auto& [name, f] : r.vars) acc = ir::merge_filter_lists<ir::SymVar>(Connective::And, std::move(acc), std::move(f));
  if (r.global) acc = ir::merge_filter_lists<ir::SymVar>(Connective::And, std::move(acc), std::move(*r.global));
  return acc;
}

void join_into(std::optional<F>& acc, std::optional<F> next) {
  if (next) acc = ir::merge_filter_lists<ir::SymVar>(Connective::And, std::move(acc), std::move(*next));
}

}  // namespace

// Rejects a node or relationship used as a truth value, as a in WHERE a AND b.x = 1. It descends
// through AND, OR, XOR and NOT, whose operands have to be booleans, and stops at other operators:
// in a = b the variables are operands of a comparison and are allowed. A row value passes, since
// its type is not known here.
Status<EngineError> check_where_boolean_operands(const AnalyzedExpr& e, const Classifier& cl) {
  const AnalyzedExpr* x = &e;
  while (const auto* a = std::get_if<AliasE>(&x->v)) x = a->expr.get();
  if (const std::string* v = bare_var(*x)) {
    const NameKind k = kind(cl, *v);
    if (k == NameKind::Other) return Unit{};
    return make_err(invalid(fmt::format("WHERE needs a boolean, but '{}' is a {}", *v,
                                        k == NameKind::Node ? "node" : "relationship")));
  }
  if (const auto* b = std::get_if<BooleanOpE>(&x->v)) {
    const bool connective = b->op.kind == BooleanOpKind::And || b->op.kind == BooleanOpKind::Or ||
                            b->op.kind == BooleanOpKind::Xor || b->op.kind == BooleanOpKind::Not;
    if (!connective) return Unit{};
    DALQ_TRY(check_where_boolean_operands(*b->op.left, cl));
    if (b->op.right) DALQ_TRY(check_where_boolean_operands(**b->op.right, cl));
  }
  return Unit{};
}

// Lowers each part of the condition and decides how far it can be split. A conjunction can be
// divided among its variables; OR, XOR and NOT can not in general, so their parts are collapsed
// and put into the global filter unless they concern a single variable. An operator that leaves
// the switch by break is lowered as one leaf at the end.
Result<WhereResult, EngineError> lower_where_predicate(const AnalyzedExpr& e, const Classifier& cl) {
  if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
    switch (b->op.kind) {
      case BooleanOpKind::And: {
        if (!b->op.right) break;
        WhereResult l = DALQ_TRY(lower_where_predicate(*b->op.left, cl));
        WhereResult r = DALQ_TRY(lower_where_predicate(**b->op.right, cl));
        // A row has to pass every filter, so each side of AND may filter its own variable. a.x = 1
        // AND b.y = 2 AND a.z = 3 leaves two filters, one for a with both of its conditions and
        // one for b.
        for (auto& [name, f] : r.vars) {
          auto it = l.vars.find(name);
          if (it == l.vars.end()) l.vars.emplace(name, std::move(f));
          else it->second = ir::merge_filter_lists<ir::SymVar>(Connective::And, std::move(it->second), std::move(f));
        }
        join_into(l.global, std::move(r.global));
        return l;
      }
      case BooleanOpKind::Or: {
        if (!b->op.right) break;
        WhereResult l = DALQ_TRY(lower_where_predicate(*b->op.left, cl));
        WhereResult r = DALQ_TRY(lower_where_predicate(**b->op.right, cl));
        // An OR can stay with a variable if both sides are filters of that same variable and
        // nothing is global. a.x = 1 OR b.y = 2 needs both at once: filtering each separately
        // would drop a row for which just one side holds.
        if (!l.global && !r.global && l.vars.size() == 1 && r.vars.size() == 1 &&
            l.vars.begin()->first == r.vars.begin()->first) {
          WhereResult out;
          out.vars.emplace(l.vars.begin()->first,
                           ir::merge_filter_lists<ir::SymVar>(Connective::Or, std::move(l.vars.begin()->second),
                                                              std::move(r.vars.begin()->second)));
          return out;
        }
        // collapse consumes l and r, which is why the single-variable case has to be decided
        // before it.
        auto lf = collapse(std::move(l));
        auto rf = collapse(std::move(r));
        WhereResult out;
        if (lf && rf) out.global = ir::merge_filter_lists<ir::SymVar>(Connective::Or, std::move(*lf), std::move(*rf));
        else out.global = lf ? std::move(lf) : std::move(rf);
        return out;
      }
      case BooleanOpKind::Xor: {
        if (!b->op.right) break;
        // One boolean value when both sides are expressions (a leaf, below).
        if (!is_entity_var(*b->op.left, cl) && !is_entity_var(**b->op.right, cl) && build_where_expr(e, cl)) break;
        // Otherwise (a pattern predicate on a side): (l AND NOT r) OR (NOT l
        // AND r), which is null exactly when a side is. Each side is lowered
        // once; nested forms double in size, so the size is bounded.
        auto l = collapse(DALQ_TRY(lower_where_predicate(*b->op.left, cl)));
        auto r = collapse(DALQ_TRY(lower_where_predicate(**b->op.right, cl)));
        // Both operands appear twice in the result. With sizes l and r it has 5 + 2 * (l + r)
        // nodes: two leaves give 9, and a further XOR with one leaf gives 25. The bound applies to
        // the sum of the operand sizes, before the expansion.
        if (!l || !r || filter_size(*l) + filter_size(*r) > kMaxXorExpansion)
          return make_err(invalid("XOR in WHERE not supported yet"));
        auto both = [](F x, F y) {
          std::vector<F> items;
          items.push_back(std::move(x));
          items.push_back(std::move(y));
          return F{F::And{std::move(items)}};
        };
        std::vector<F> either;
        // The first half copies l and r and the second half moves them, so the order of these two
        // lines matters.
        either.push_back(both(*l, F{F::Not{Box<F>(*r)}}));
        either.push_back(both(F{F::Not{Box<F>(std::move(*l))}}, std::move(*r)));
        WhereResult out;
        out.global = F{F::Or{std::move(either)}};
        return out;
      }
      case BooleanOpKind::Not: {
        // The inner condition is lowered in full and then negated as one. Negating the filter of
        // each variable on its own would be wrong: with a.x = 1 and b.y = 3, NOT (a.x = 1 AND b.y
        // = 2) is true, yet NOT a.x = 1 alone would drop the row.
        WhereResult inner = DALQ_TRY(lower_where_predicate(*b->op.left, cl));
        // The name is taken now, because collapse empties the map further down.
        std::optional<std::string> only = inner.vars.size() == 1 ? std::optional(inner.vars.begin()->first) : std::nullopt;
        std::optional<F> g = std::move(inner.global);
        // Moving from an optional leaves it engaged. Without the reset, collapse would join the
        // emptied filter into the conjunction, and the case without a global part could not be
        // told apart.
        inner.global.reset();
        std::optional<F> fv = collapse(std::move(inner));
        WhereResult out;
        if (fv && !g) {
          F neg = F::Not{Box<F>(std::move(*fv))};
          // A negated filter of one variable stays with that variable if it is local: NOT a.x = 1
          // filters a. Everything else is decided on the whole row.
          if (only && is_local_filter(neg)) out.vars.emplace(*only, std::move(neg));
          else out.global = std::move(neg);
        } else if (g) {
          std::optional<F> both = std::move(fv);
          join_into(both, std::move(g));
          // both is set at this point, because g was joined into it.
          out.global = F{F::Not{Box<F>(std::move(*both))}};
        }
        return out;
      }
      default:
        break;
    }
  }
  const PatternPredicateE* pp = std::get_if<PatternPredicateE>(&e.v);
  // exists(pattern) is the pattern predicate itself.
  if (const auto* f = std::get_if<FunctionE>(&e.v);
      f && !f->distinct && ascii_iequals(f->name, "exists") && f->args.size() == 1)
    pp = std::get_if<PatternPredicateE>(&strip_alias(f->args[0]).v);
  if (pp) {
    auto lowered = DALQ_TRY(lower_pattern_predicate_sym(pp->pred.pattern.elements, cl));
    WhereResult out;
    // A pattern is tested against the graph and not against one entity's own data, so it goes to
    // the global filter even when it names a single variable. The EXISTS forms below do the same.
    out.global = std::move(lowered.first);
    return out;
  }
  if (const auto* ex = std::get_if<ExistentialSubqueryE>(&e.v)) {
    WhereResult out;
    if (const auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&ex->sub.q))
      out.global = DALQ_TRY(lower_exists_pattern_form(*pw, cl));
    else
      out.global = lower_exists_clause_form(std::get<ExistentialSubquery::RegularQuery>(ex->sub.q).clauses, cl);
    return out;
  }
  // v:A:B on a node variable: one label predicate per label, a filter of v, so
  // that MATCH lowering can turn the labels into label-group conditions.
  if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
    if (const auto* al = std::get_if<GeneralOp::AddLabels>(&g->op.op); al && !al->labels.empty()) {
      if (const std::string* v = bare_var(*al->expr); v && kind(cl, *v) == NameKind::Node) {
        std::vector<F> preds;
        for (const auto& l : al->labels) preds.push_back(F::Pred{SymPredicate{O{O::Label{*v, l}}, PropOp::Eq, true_operand()}});
        WhereResult out;
        out.vars.emplace(*v, preds.size() == 1 ? std::move(preds[0]) : F{F::And{std::move(preds)}});
        return out;
      }
    }
  }
  Leaf leaf = DALQ_TRY(lower_where_leaf(e, cl));
  F pred = F::Pred{std::move(leaf.pred)};
  WhereResult out;
  // Two conditions have to hold. a.x = b.y reads two variables and is global; a.x + 1 = 2 reads a
  // alone, but its left operand is a computed expression, so it is global as well. a.x = 1 passes
  // both tests and is filed under a.
  if (leaf.vars.size() == 1 && is_local_filter(pred)) out.vars.emplace(*leaf.vars.begin(), std::move(pred));
  else out.global = std::move(pred);
  return out;
}

Result<WhereResult, EngineError> lower_where_filters(const AnalyzedExpr& e, const WhereRewriteContext& ctx,
                                                    const Classifier& cl) {
  // The operand check looks at the expression as it was written, ahead of any replacement, and its
  // error takes precedence over those of the lowering.
  DALQ_TRY(check_where_boolean_operands(e, cl));
  AnalyzedExpr rewritten = lower_where_expression(e, ctx);
  auto r = lower_where_predicate(rewritten, cl);
  // Value lowering drops the error of a function call and leaves a general message.
  // table_call_error is asked again with the expression before the rewrite, and its own error, if
  // there is one, is returned in place of the general one.
  if (!r.ok())
    if (auto own = table_call_error(e)) return make_err(std::move(*own));
  return r;
}

// For callers that need one filter instead of the split by variable. The parts are joined by AND,
// and a condition that produced no filter is an error here.
Result<SymFilter, EngineError> lower_where_filter(const AnalyzedExpr& e, const WhereRewriteContext& ctx,
                                                 const Classifier& cl) {
  WhereResult r = DALQ_TRY(lower_where_filters(e, ctx, cl));
  auto f = collapse(std::move(r));
  if (!f) return make_err(invalid("WHERE expression produced no filter"));
  return std::move(*f);
}

// ---- closed expressions ----------------------------------------------------------

namespace {

// Searches from the innermost name outwards. The order affects just the speed, since the answer is
// the same for a name that is bound more than once.
bool bound_has(const std::vector<std::string>& bound, const std::string& n) {
  for (auto it = bound.rbegin(); it != bound.rend(); ++it)
    if (*it == n) return true;
  return false;
}

}  // namespace

namespace {

// A pattern can be evaluated without a row if it has no outer references, each value alias it uses
// is bound by an enclosing expression, and no element is correlated with something outside.
bool pattern_is_closed(const ir::IRExistsPatternT<ir::SymVar>& p, const std::vector<std::string>& bound) {
  if (!p.outer_refs.empty()) return false;
  for (const auto& a : p.value_aliases)
    if (!bound_has(bound, a)) return false;
  bool closed = true;
  for (const auto& el : p.elements) std::visit([&](const auto& x) { closed = closed && !x.correlation; }, el.v);
  return closed;
}

}  // namespace

// Whether every name in the expression is bound inside it. [x IN [1, 2] | x + 1] is closed,
// because x is bound while the transform is visited; [x IN xs | x] is not, because xs is free.
// bound holds the names introduced so far and has the same content on return, since nested scopes
// extend a copy.
bool expr_is_closed_walk(const E& e, std::vector<std::string>& bound) {
  if (const auto* v = e.as<E::Var>()) return bound_has(bound, v->var);
  if (const auto* f = e.as<E::RowField>()) return bound_has(bound, f->alias);
  // A graph accessor or an entity is closed over the elements of a pattern
  // comprehension around it, and over nothing else.
  if (const auto* g = e.as<E::Graph>())
    return std::visit([&](const auto& x) { return bound_has(bound, x.var); }, g->g.v);
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return bound_has(bound, r->var);
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) return bound_has(bound, r->var);
  // A path reference is refused whatever is bound, since the scopes here introduce pattern
  // elements and iterators but no paths.
  if (e.is<E::RuntimePathRef>()) return false;
  // A pattern that names nothing of the row reads the graph alone.
  if (const auto* pc = e.as<E::PatternCount>()) return pattern_is_closed(*pc->pattern, bound);
  if (const auto* pc = e.as<E::PatternComprehension>()) {
    if (!pattern_is_closed(*pc->pattern, bound)) return false;
    // The aliases of the pattern are visible in the projection and not in the check of the pattern
    // itself, so they are added after that check.
    std::vector<std::string> inner = bound;
    for (const auto& el : pc->pattern->elements)
      std::visit([&](const auto& x) { if (x.alias) inner.push_back(*x.alias); }, el.v);
    return expr_is_closed_walk(*pc->projection, inner);
  }
  if (const auto* lc = e.as<E::ListComprehension>()) {
    // The source is checked with the outer names, as build_where_expr lowers it outside the reach
    // of the iterator. Condition and transform see the iterator as well.
    if (!expr_is_closed_walk(*lc->source, bound)) return false;
    std::vector<std::string> inner = bound;
    inner.push_back(lc->iterator_alias);
    return (!lc->condition || expr_is_closed_walk(**lc->condition, inner)) &&
           (!lc->transform || expr_is_closed_walk(**lc->transform, inner));
  }
  // A kind without a branch above is closed when its children are, and without children it is
  // closed, as a constant is. A new expression kind that holds a name directly therefore needs its
  // own branch, or it would count as closed.
  bool closed = true;
  ir::for_each_expr_child(e, [&](const E& c) { closed = closed && expr_is_closed_walk(c, bound); });
  return closed;
}

bool expr_is_closed(const E& e) {
  std::vector<std::string> none;
  return expr_is_closed_walk(e, none);
}

// Accepts expressions that can be evaluated without any row and refuses the others. context is the
// start of the error message and should name the construct that holds the expression.
Status<EngineError> check_expr_needs_driver(const E& e, const std::string& context) {
  if (expr_is_closed(e)) return Unit{};
  return make_err(invalid(context + " cannot reference a variable without MATCH, OPTIONAL MATCH, or UNWIND"));
}

}  // namespace dalq::lower
