/*
 * Works out from a query's text which keys of a row it reads, when the query begins by unwinding
 * one given parameter. The entry function parses the text, checks that shape, and walks the
 * clauses after the UNWIND with a collector that knows the row only by its alias. The walk
 * recurses through clauses, patterns and expressions and shares two results: the keys found so far
 * and a failure flag that stops further collecting. The caller gets a parse error, no answer, or a
 * list of keys that may be empty.
 */
#include "core/row_map_columns.h"

#include <algorithm>

#include "core/engine/statement_prep.h"
#include "ql/analyzer/analyzed_tree.h"

namespace dalq {

namespace {

// Inherits the call operator of each lambda it is built from, so std::visit picks one by the type
// held. The visits below have no catch-all lambda, so a new alternative in one of those variants
// does not compile until it is given a case.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Collects alias.key and alias['key'] uses; any other use of the alias, or a
// rebinding of its name, makes the answer unknown.
class KeyCollector {
 public:
  explicit KeyCollector(std::string alias) : alias_(std::move(alias)) {}

  // Once set it stays set, and keys is then a partial list that must not be used as an answer.
  bool failed = false;
  std::vector<std::string> keys;

  // Direct uses of the alias are matched before the general descent, because descending into
  // r.name would reach the bare variable r and fail. For r.a.b the outer base is r.a, not the
  // alias, so the walk goes one level down and records a; b is a key of that value, not of the
  // row.
  void expr(const AnalyzedExpr& e) {
    if (failed) return;
    if (const auto* v = std::get_if<VarE>(&e.v)) {
      // The bare alias passes on the whole row, as in RETURN r, so no list of keys would be
      // enough.
      if (v->name == alias_) failed = true;
      return;
    }
    if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
      if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op); pa && is_alias(*pa->base)) {
        if (const auto* k = std::get_if<VarE>(&pa->key->v)) return add(k->name);
        if (const auto* k = string_literal(*pa->key)) return add(*k);
        failed = true;
        return;
      }
      if (const auto* la = std::get_if<GeneralOp::ListAccess>(&g->op.op); la && is_alias(*la->list)) {
        // r['id'] records id just as r.id does, while r[$k] or r[0] has no string literal as its
        // index and fails.
        if (const auto* k = string_literal(*la->index)) return add(*k);
        failed = true;
        return;
      }
    }
    std::visit(Overloaded{
                   [&](const StringOpE& x) { both(x.op.left, x.op.right); },
                   [&](const ListOpE& x) { both(x.op.left, x.op.right); },
                   [&](const ValueE&) {},
                   [&](const ListE& x) { exprs(x.items); },
                   [&](const ListComprehensionE& x) {
                     // A variable named like the alias would hide the row inside the
                     // comprehension, and its keys would be taken for the row's. Scopes are not
                     // tracked, so the shared name alone gives up the answer.
                     binds(x.comp.iterator.var);
                     expr(*x.comp.iterator.expression);
                     opt_box(x.comp.condition);
                     opt_box(x.comp.transform);
                   },
                   [&](const PatternComprehensionE& x) {
                     if (x.comp.var_assign) binds(*x.comp.var_assign);
                     path(x.comp.pattern);
                     opt_box(x.comp.where_);
                     expr(*x.comp.expr);
                   },
                   [&](const CaseE& x) {
                     std::visit(Overloaded{[&](const CaseExpr::SCase& c) {
                                             expr(*c.test);
                                             whens(c.when);
                                             expr(*c.else_);
                                           },
                                           [&](const CaseExpr::GCase& c) {
                                             whens(c.when);
                                             expr(*c.else_);
                                           }},
                                x.expr.c);
                   },
                   [&](const AliasE& x) { expr(*x.expr); },
                   [&](const ComparisonOpE& x) { left_right(x.op.left, x.op.right); },
                   [&](const BooleanOpE& x) { left_right(x.op.left, x.op.right); },
                   [&](const ArithmeticE& x) { left_right(x.op.left, x.op.right); },
                   [&](const VarE&) {},
                   [&](const FunctionE& x) { exprs(x.args); },
                   [&](const GeneralOpE& x) { general(x.op); },
                   [&](const ParameterE&) {},
                   [&](const ErrorE&) {},
                   [&](const MapE& x) { entries(x.entries); },
                   [&](const PatternPredicateE& x) { path(x.pred.pattern); },
                   [&](const ExistentialSubqueryE& x) {
                     std::visit(Overloaded{[&](const ExistentialSubquery::PatternWhere& q) {
                                             for (const auto& p : q.patterns) path(p);
                                             opt_box(q.where_);
                                           },
                                           [&](const ExistentialSubquery::RegularQuery& q) {
                                             // The row is visible inside the subquery, so its
                                             // clauses feed the same collector, and a failure
                                             // there fails the whole walk.
                                             for (const auto& c : q.clauses) clause(c);
                                           }},
                                x.sub.q);
                   },
               },
               e.v);
  }

  // Passes a clause's expressions to expr, its patterns to path and the names it checks to binds.
  // The order of these calls sets the order of the keys, so moving one can change the result.
  void clause(const Clause& c) {
    if (failed) return;
    std::visit(Overloaded{
                   [&](const Clause::Match& m) { match(m); },
                   [&](const Clause::OptionalMatch& m) { match(m.match_); },
                   [&](const Clause::MandatoryMatch& m) { match(m.match_); },
                   [&](const Clause::Create& x) {
                     for (const auto& p : x.patterns) path(p);
                   },
                   [&](const Clause::Merge& x) {
                     path(x.pattern);
                     exprs(x.on_create_set);
                     exprs(x.on_match_set);
                   },
                   [&](const Clause::Set& x) { exprs(x.items); },
                   [&](const Clause::With& x) {
                     // WITH r.id AS id records id. WITH r AS x fails because the row is used
                     // whole, and WITH 1 AS r fails because the name now means something else.
                     projection(x.exprs);
                     opt(x.where_);
                     for (const auto& o : x.order_by) expr(o.expr);
                     opt(x.skip);
                     opt(x.limit);
                   },
                   [&](const Clause::Return& x) {
                     projection(x.exprs);
                     for (const auto& o : x.order_by) expr(o.expr);
                     opt(x.skip);
                     opt(x.limit);
                   },
                   [&](const Clause::Unwind& x) {
                     expr(x.expr);
                     binds(x.as_var);
                   },
                   [&](const Clause::FulltextQueryNodes& x) {
                     expr(x.index_name);
                     expr(x.query);
                     opt(x.limit);
                     binds(x.node_var);
                     binds(x.score_var);
                     opt(x.where_);
                   },
                   [&](const Clause::VectorQueryNodes& x) {
                     expr(x.index_name);
                     expr(x.k);
                     expr(x.query);
                     binds(x.node_var);
                     binds(x.score_var);
                     opt(x.where_);
                   },
                   [&](const Clause::Delete& x) { exprs(x.exprs); },
                   [&](const Clause::DetachDelete& x) { exprs(x.exprs); },
                   [&](const Clause::Foreach& x) {
                     expr(x.list);
                     for (const Clause& b : x.body.clauses) clause(b);
                   },
                   [&](const Clause::CallSubquery& x) {
                     for (const auto& br : x.branches)
                       for (const Clause& b : br.clauses) clause(b);
                   },
               },
               c.v);
  }

 private:
  // Compares by name alone, which is correct only while the name still means the row; that is why
  // binds gives up on a reuse.
  bool is_alias(const AnalyzedExpr& e) const {
    const auto* v = std::get_if<VarE>(&e.v);
    return v && v->name == alias_;
  }
  // The pointer leads into the tree, so it is valid only as long as the expression is. Null means
  // the expression is not a literal, or is a literal of another type.
  static const std::string* string_literal(const AnalyzedExpr& e) {
    const auto* v = std::get_if<ValueE>(&e.v);
    if (!v) return nullptr;
    const auto* s = std::get_if<StringV>(&v->value);
    return s ? &s->value : nullptr;
  }
  // Keeps the first use and drops repeats: r.b + r.a + r.b gives b, a. The search is linear in the
  // number of distinct keys.
  void add(const std::string& k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  void binds(const std::string& name) {
    if (name == alias_) failed = true;
  }
  void both(const ExprBox& a, const ExprBox& b) {
    expr(*a);
    expr(*b);
  }
  void left_right(const ExprBox& a, const OptExprBox& b) {
    expr(*a);
    opt_box(b);
  }
  void opt_box(const OptExprBox& b) {
    if (b) expr(**b);
  }
  void opt(const std::optional<AnalyzedExpr>& e) {
    if (e) expr(*e);
  }
  void exprs(const std::vector<AnalyzedExpr>& v) {
    for (const auto& e : v) expr(e);
  }
  void whens(const std::vector<When>& v) {
    for (const auto& w : v) both(w.predicate_or_value, w.result);
  }
  void entries(const PropertyMap& m) {
    // Only the values are walked: {id: r.key} records key, and id belongs to the map being built.
    for (const auto& en : m) expr(*en.value);
  }
  // A projected item named like the alias rebinds it for later clauses.
  void projection(const std::vector<AnalyzedExpr>& v) {
    for (const auto& e : v) {
      if (const auto* a = std::get_if<AliasE>(&e.v)) binds(a->name);
      expr(e);
    }
  }
  void range(const Range& r) {
    opt_box(r.start);
    opt_box(r.end);
  }
  void general(const GeneralOp& g) {
    std::visit(Overloaded{
                   [&](const GeneralOp::PlusPrime& x) { both(x.left, x.right); },
                   [&](const GeneralOp::PropertyAccess& x) {
                     // The base is not the alias itself here, since expr has already handled that
                     // case, but the alias may sit deeper inside it, as in r.a.b.
                     expr(*x.base);
                     // The key of a property access is a name, not a variable.
                     if (!std::holds_alternative<VarE>(x.key->v)) expr(*x.key);
                   },
                   [&](const GeneralOp::ListAccess& x) { both(x.list, x.index); },
                   [&](const GeneralOp::ListSlice& x) {
                     // A slice of the alias has no case of its own in expr, so r[0..2] reaches the
                     // bare variable here and fails.
                     expr(*x.list);
                     range(x.range);
                   },
                   [&](const GeneralOp::Assign& x) { both(x.target, x.value); },
                   [&](const GeneralOp::PlusAssign& x) { both(x.target, x.value); },
                   [&](const GeneralOp::AddLabels& x) { expr(*x.expr); },
                   [&](const GeneralOp::RemoveLabels& x) { expr(*x.expr); },
               },
               g.op);
  }
  void match(const Clause::Match& m) {
    for (const auto& p : m.pattern) path(p);
    opt(m.where_);
  }
  void path(const PathPattern& p) {
    // A pattern variable with the alias's name fails even where it would refer to the existing
    // value instead of binding a new one; the walk does not tell the two apart.
    if (p.var) binds(*p.var);
    for (const auto& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        if (n->var) binds(*n->var);
        if (n->properties) entries(*n->properties);
      } else {
        // An element that is not a node must be a relation; std::get throws on another
        // alternative.
        const auto& r = std::get<RelationPattern>(el);
        if (r.var) binds(*r.var);
        if (r.properties) entries(*r.properties);
        if (r.range) range(*r.range);
      }
    }
  }

  std::string alias_;
};

}  // namespace

// Only a parse failure is an error. A statement that parses but has another shape, or whose row
// use can't be listed, returns an empty optional.
Result<std::optional<std::vector<std::string>>, std::string> row_map_required_columns(std::string_view cypher,
                                                                                      std::string_view param_name) {
  auto parsed = parse_statements(cypher);
  if (!parsed.ok()) return make_err(parsed.error().display());
  using Answer = std::optional<std::vector<std::string>>;
  // The pointers taken below lead into the parsed statements, so parsed must live until the walk
  // is over.
  const auto& stmts = *parsed;
  if (stmts.size() != 1) return Answer{};
  const auto* q = std::get_if<AnalyzedStatement::Query>(&stmts[0].v);
  if (!q || q->clauses.empty()) return Answer{};
  const auto* unwind = std::get_if<Clause::Unwind>(&q->clauses[0].v);
  if (!unwind) return Answer{};
  // The unwound expression must be the parameter itself. A slice of it, a function call on it or
  // another parameter gives no answer.
  const auto* p = std::get_if<ParameterE>(&unwind->expr.v);
  if (!p || p->name != param_name) return Answer{};
  KeyCollector k(unwind->as_var);
  // Starts after the leading UNWIND: visiting clause 0 would pass the alias to binds and fail
  // every time.
  for (size_t i = 1; i < q->clauses.size() && !k.failed; ++i) k.clause(q->clauses[i]);
  if (k.failed) return Answer{};
  // An empty list is a real answer: UNWIND $rows AS r CREATE (:N) reads no key of the row, which
  // differs from not knowing.
  return Answer(std::move(k.keys));
}

}  // namespace dalq
