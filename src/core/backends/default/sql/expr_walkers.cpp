/*
 * Read-only recursive walks over IR expressions and filters. Some collect what a tree mentions
 * (labels, relationship types, property keys, variable ids, property references), others answer
 * whether some kind of node occurs in it. The collectors only insert into the caller's set and
 * never clear it, so results from several trees can be gathered in one set. The expression walks
 * first treat the kinds that need special care, such as graph accessors and patterns, and pass
 * other kinds to for_each_expr_child, which brings them back for the children. The templates serve
 * both the SymVar and the Slot form through thin public overloads.
 */
#include "core/backends/default/sql/expr_walkers.h"

#include "core/engine/ir/expr_children.h"

namespace dalq {

namespace {

// Takes names from the pattern's elements alone. The pattern's own WHERE is left to the caller,
// because expr_names walks it with where_names while collect_filter_dict_names walks it with its
// subquery callback.
template <class V>
void pattern_names(const ir::IRExistsPatternT<V>& p, DictNameSets& out) {
  for (const auto& el : p.elements) {
    if (const auto* n = std::get_if<typename ir::IRPatternElemT<V>::Node>(&el.v)) {
      out.labels.insert(n->labels.begin(), n->labels.end());
      for (const auto& [k, v] : n->props) out.keys.insert(k);
    } else if (const auto* r = std::get_if<typename ir::IRPatternElemT<V>::Edge>(&el.v)) {
      out.rel_types.insert(r->types.begin(), r->types.end());
      for (const auto& [k, v] : r->props) out.keys.insert(k);
    }
  }
}

// Declared ahead because the two walks call each other: a filter operand may hold an expression,
// and a pattern inside an expression may hold a filter.
template <class V>
void expr_names(const ir::IRExprT<V>& e, DictNameSets& out);

// The names a pattern's own WHERE reads (its properties and labels).
template <class V>
void where_names(const ir::IRFilterT<V>& f, DictNameSets& out) {
  using O = ir::IROperandT<V>;
  auto operand = [&](const O& o) {
    if (const auto* p = std::get_if<typename O::Prop>(&o.v)) out.keys.insert(p->key);
    else if (const auto* r = std::get_if<typename O::RowField>(&o.v)) out.keys.insert(r->field);
    else if (const auto* l = std::get_if<typename O::Label>(&o.v)) out.labels.insert(l->label);
    else if (const auto* e = std::get_if<typename O::Expr>(&o.v)) expr_names(*e->expr, out);
  };
  ir::for_each_filter_leaf(f, operand, [&](const ir::IRExistsPatternT<V>& p) {
    pattern_names(p, out);
    // An EXISTS pattern inside this WHERE may carry a WHERE of its own, so the walk recurses to
    // any depth.
    if (p.where_) where_names(**p.where_, out);
  });
}

template <class V>
void expr_names(const ir::IRExprT<V>& e, DictNameSets& out) {
  using E = ir::IRExprT<V>;
  using G = ir::Graph<V>;
  if (const auto* g = e.template as<typename E::Graph>()) {
    if (const auto* p = std::get_if<typename G::Prop>(&g->g.v)) out.keys.insert(p->key);
    else if (const auto* s = std::get_if<typename G::StartNodeProp>(&g->g.v)) out.keys.insert(s->key);
    else if (const auto* t = std::get_if<typename G::EndNodeProp>(&g->g.v)) out.keys.insert(t->key);
    // A graph accessor ends the walk; those other than the three property reads add no name.
    return;
  }
  // No return after this kind or the next: the key is recorded and the walk still goes on to the
  // children, so nested accesses add their keys too.
  if (const auto* rf = e.template as<typename E::RowField>()) out.keys.insert(rf->field);
  if (const auto* d = e.template as<typename E::DynamicPropertyAccess>()) out.keys.insert(d->key);
  if (const auto* pc = e.template as<typename E::PatternCount>()) {
    pattern_names(*pc->pattern, out);
    if (pc->pattern->where_) where_names(**pc->pattern->where_, out);
    return;
  }
  if (const auto* pc = e.template as<typename E::PatternComprehension>()) {
    pattern_names(*pc->pattern, out);
    if (pc->pattern->where_) where_names(**pc->pattern->where_, out);
    // The projection is an expression outside the pattern, so it needs its own walk before the
    // return.
    expr_names(*pc->projection, out);
    return;
  }
  ir::for_each_expr_child(e, [&](const E& c) { expr_names(c, out); });
}

// True if a RuntimePathRef sits at e or below it. Pattern counts answer false without a look
// inside, and a pattern comprehension is judged by its projection alone.
template <class V>
bool has_runtime_path(const ir::IRExprT<V>& e) {
  using E = ir::IRExprT<V>;
  if (e.template is<typename E::RuntimePathRef>()) return true;
  if (e.template is<typename E::Graph>() || e.template is<typename E::PatternCount>()) return false;
  if (const auto* pc = e.template as<typename E::PatternComprehension>()) return has_runtime_path(*pc->projection);
  bool found = false;
  // Once found is true the short circuit stops further descent, though the callback still runs for
  // the remaining siblings.
  ir::for_each_expr_child(e, [&](const E& c) { found = found || has_runtime_path(c); });
  return found;
}

// Looks through And and Not, so a AND NOT (b OR c) gives true. Any other kind is a leaf and gives
// false, even if it is a pattern whose own WHERE holds an Or.
template <class V>
bool contains_or(const ir::IRFilterT<V>& f) {
  using F = ir::IRFilterT<V>;
  if (f.template is<typename F::Or>()) return true;
  if (const auto* a = f.template as<typename F::And>()) {
    for (const auto& i : a->items)
      if (contains_or(i)) return true;
    return false;
  }
  if (const auto* n = f.template as<typename F::Not>()) return contains_or(*n->item);
  return false;
}

template <class V>
bool contains_not(const ir::IRFilterT<V>& f) {
  using F = ir::IRFilterT<V>;
  if (f.template is<typename F::Not>()) return true;
  // Stays null for a leaf. A filter has one kind, so at most one of the two tests below sets it.
  const std::vector<F>* items = nullptr;
  if (const auto* a = f.template as<typename F::And>()) items = &a->items;
  if (const auto* o = f.template as<typename F::Or>()) items = &o->items;
  if (items)
    for (const auto& i : *items)
      if (contains_not(i)) return true;
  return false;
}

void operand_names(const ir::SymOperand& o, DictNameSets& out) {
  if (const auto* p = std::get_if<ir::SymOperand::Prop>(&o.v)) out.keys.insert(p->key);
  else if (const auto* r = std::get_if<ir::SymOperand::RowField>(&o.v)) out.keys.insert(r->field);
  else if (const auto* l = std::get_if<ir::SymOperand::Label>(&o.v)) out.labels.insert(l->label);
  else if (const auto* e = std::get_if<ir::SymOperand::Expr>(&o.v)) expr_names(*e->expr, out);
}

}  // namespace

void collect_expr_dict_names(const ir::SymExpr& e, DictNameSets& out) { expr_names(e, out); }
void collect_expr_dict_names(const ir::ResExpr& e, DictNameSets& out) { expr_names(e, out); }

void collect_filter_dict_names(const ir::SymFilter& f, DictNameSets& out, const SubqueryNameCollector& subquery) {
  using F = ir::SymFilter;
  if (const auto* p = f.as<F::Pred>()) {
    operand_names(p->pred.lhs, out);
    if (p->pred.rhs) operand_names(*p->pred.rhs, out);
  } else if (const auto* ep = f.as<F::ExistsPattern>()) {
    pattern_names(*ep->pattern, out);
    // Passes the callback on, so a subquery nested in the pattern's WHERE reaches it as well.
    if (ep->pattern->where_) collect_filter_dict_names(**ep->pattern->where_, out, subquery);
  } else if (const auto* sq = f.as<F::ExistsSubquery>()) {
    // The subquery's body is not walked here; with an empty callback it contributes no names.
    if (subquery) subquery(sq->subquery, out);
  } else if (const auto* a = f.as<F::And>()) {
    for (const auto& i : a->items) collect_filter_dict_names(i, out, subquery);
  } else if (const auto* o = f.as<F::Or>()) {
    for (const auto& i : o->items) collect_filter_dict_names(i, out, subquery);
  } else if (const auto* n = f.as<F::Not>()) {
    collect_filter_dict_names(*n->item, out, subquery);
  }
}

// Adds the ids of the known variables that e refers to. With known = {a: 0, b: 1}, an expression
// reading variables a and x adds just 0, since x is not in the map.
void collect_expr_var_refs(const ir::SymExpr& e, const std::map<std::string, uint32_t>& known,
                           std::set<uint32_t>& out) {
  using E = ir::SymExpr;
  using G = ir::Graph<ir::SymVar>;
  auto add = [&](const std::string& name) {
    if (auto it = known.find(name); it != known.end()) out.insert(it->second);
  };
  if (const auto* v = e.as<E::Var>()) {
    add(v->var);
    return;
  }
  // Only the three path accessors add their variable here; a caller that needs the variable of a
  // property read must get it another way.
  if (const auto* g = e.as<E::Graph>()) {
    if (const auto* a = std::get_if<G::PathNodes>(&g->g.v)) add(a->var);
    else if (const auto* b = std::get_if<G::PathRels>(&g->g.v)) add(b->var);
    else if (const auto* c = std::get_if<G::PathLength>(&g->g.v)) add(c->var);
    return;
  }
  if (const auto* pc = e.as<E::PatternCount>()) {
    for (const auto& el : pc->pattern->elements) {
      std::visit(
          [&](const auto& x) {
            // The correlation takes precedence; the alias is tried only when there is none, and
            // add drops it if it is not a known name.
            if (x.correlation) add(x.correlation->var);
            else if (x.alias) add(*x.alias);
          },
          el.v);
    }
    for (const auto& c : pc->pattern->outer_refs) add(c.var);
    return;
  }
  if (const auto* pc = e.as<E::PatternComprehension>()) {
    // Unlike the count above, elements without a correlation are passed over here, and their alias
    // is not looked up.
    for (const auto& el : pc->pattern->elements)
      std::visit([&](const auto& x) { if (x.correlation) add(x.correlation->var); }, el.v);
    for (const auto& c : pc->pattern->outer_refs) add(c.var);
    collect_expr_var_refs(*pc->projection, known, out);
    return;
  }
  ir::for_each_expr_child(e, [&](const E& c) { collect_expr_var_refs(c, known, out); });
}

bool expr_contains_runtime_path_ref(const ir::SymExpr& e) { return has_runtime_path(e); }
bool expr_contains_runtime_path_ref(const ir::ResExpr& e) { return has_runtime_path(e); }
// Patterns count as graph reads outright, so a PatternCount gives true here although
// expr_contains_runtime_path_ref gives false for it.
bool expr_reads_graph(const ir::ResExpr& e) {
  using E = ir::ResExpr;
  if (e.is<E::Graph>() || e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>() || e.is<E::RuntimePathRef>() ||
      e.is<E::PatternCount>() || e.is<E::PatternComprehension>())
    return true;
  bool found = false;
  for_each_expr_child(e, [&](const E& c) { found = found || expr_reads_graph(c); });
  return found;
}
bool filter_contains_or(const ir::ResFilter& f) { return contains_or(f); }
bool filter_contains_not(const ir::ResFilter& f) { return contains_not(f); }
bool filter_contains_or(const ir::SymFilter& f) { return contains_or(f); }
bool filter_contains_not(const ir::SymFilter& f) { return contains_not(f); }

namespace {

// Records each property read as a kind letter, variable and key: key age on a node variable
// becomes ('n', variable, age), and any other variable kind gets 'e'. The set merges repeated
// reads.
void expr_prop_refs(const ir::ResExpr& e, std::set<FilterPropRef>& out) {
  if (const auto* g = e.as<ir::ResExpr::Graph>()) {
    if (const auto* p = std::get_if<ir::Graph<ir::Slot>::Prop>(&g->g.v))
      out.emplace(p->kind == ir::GraphVarKind::Node ? 'n' : 'e', p->var, p->key);
    return;
  }
  ir::for_each_expr_child(e, [&](const ir::ResExpr& c) { expr_prop_refs(c, out); });
}

// Row fields and labels add nothing, since they are not property reads of a graph variable.
void operand_prop_refs(const ir::ResOperand& o, std::set<FilterPropRef>& out) {
  if (const auto* p = std::get_if<ir::ResOperand::Prop>(&o.v))
    out.emplace(p->kind == ir::GraphVarKind::Node ? 'n' : 'e', p->var, p->key);
  else if (const auto* x = std::get_if<ir::ResOperand::Expr>(&o.v))
    expr_prop_refs(*x->expr, out);
}

}  // namespace

// Walks predicates under And, Or and Not alike, so a reference in the result may come from a
// branch that need not hold for the filter to pass. EXISTS patterns and subqueries add nothing.
void collect_filter_prop_refs(const ir::ResFilter& f, std::set<FilterPropRef>& out) {
  using F = ir::ResFilter;
  if (const auto* p = f.as<F::Pred>()) {
    operand_prop_refs(p->pred.lhs, out);
    if (p->pred.rhs) operand_prop_refs(*p->pred.rhs, out);
  } else if (const auto* a = f.as<F::And>()) {
    for (const auto& i : a->items) collect_filter_prop_refs(i, out);
  } else if (const auto* o = f.as<F::Or>()) {
    for (const auto& i : o->items) collect_filter_prop_refs(i, out);
  } else if (const auto* n = f.as<F::Not>()) {
    collect_filter_prop_refs(*n->item, out);
  }
}

}  // namespace dalq
