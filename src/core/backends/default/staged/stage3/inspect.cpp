/*
 * Inspects resolved expressions, filters and block plans without changing them, and builds small
 * SQL fragments from names and ids. The yes/no questions about expressions share one recursive
 * walk whose callback settles a node or lets the walk go deeper; the filter questions recurse
 * through And, Or and Not and hand expression operands to that walk. Other functions recognise
 * narrow predicate shapes and return nullopt or false when the shape does not match exactly. The
 * collectors at the end pass one accumulator through the parts of a plan. The functions keep no
 * state between calls, so they need no call order.
 */
#include "core/backends/default/staged/stage3/inspect.h"

#include <fmt/format.h>

#include <set>

#include "core/engine/ir/expr_children.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {
using G = ir::Graph<ir::Slot>;

// Pre-order search: leaf returns true or false to settle a node, or nullopt to have its children
// searched. The result is true as soon as some reached node settles to true, and false when none
// does.
template <class Pred>
bool expr_any(const ir::ResExpr& e, Pred&& leaf) {
  // A verdict of false also ends the descent here, so a callback must return false only when
  // nothing below the node could matter to it.
  if (auto r = leaf(e)) return *r;
  bool found = false;
  ir::for_each_expr_child(e, [&](const ir::ResExpr& c) {
    // The visitor returns nothing and so cannot stop the iteration; testing found first at least
    // skips the recursion into the remaining siblings.
    if (!found && expr_any(c, leaf)) found = true;
  });
  return found;
}
}  // namespace

// True when evaluating e may read stored properties. A graph accessor is settled by its own kind,
// without descending: a property, keys or properties accessor gives true and the other accessors
// give false.
bool expr_reads_properties(const ir::ResExpr& e) {
  return expr_any(e, [](const ir::ResExpr& x) -> std::optional<bool> {
    if (const auto* g = x.as<ir::ResExpr::Graph>()) {
      return std::holds_alternative<G::StartNodeProp>(g->g.v) || std::holds_alternative<G::EndNodeProp>(g->g.v) ||
             std::holds_alternative<G::Prop>(g->g.v) || std::holds_alternative<G::Keys>(g->g.v) ||
             std::holds_alternative<G::Properties>(g->g.v) || std::holds_alternative<G::KeyValueStrings>(g->g.v);
    }
    // Dynamic accesses and patterns count as property reads without a look at their operands,
    // which keeps the answer on the cautious side.
    if (x.is<ir::ResExpr::DynamicPropertyAccess>() || x.is<ir::ResExpr::DynamicPropertyAccessExpr>() ||
        x.is<ir::ResExpr::PatternCount>() || x.is<ir::ResExpr::PatternComprehension>())
      return true;
    if (x.is<ir::ResExpr::Const>() || x.is<ir::ResExpr::PropertyConst>() || x.is<ir::ResExpr::Var>() ||
        x.is<ir::ResExpr::RowField>() || x.is<ir::ResExpr::RuntimeNodeRef>() || x.is<ir::ResExpr::RuntimeEdgeRef>() ||
        x.is<ir::ResExpr::RuntimePathRef>() || x.is<ir::ResExpr::RuntimeNan>() || x.is<ir::ResExpr::Rand>())
      return false;
    // Operators, calls, lists and the like read properties only if a child does, so the walk
    // continues into them.
    return std::nullopt;
  });
}

bool operand_needs_graph_data(const ir::ResOperand& o) {
  if (std::holds_alternative<ir::ResOperand::Prop>(o.v)) return true;
  if (const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v)) return expr_reads_properties(*e->expr);
  return false;
}

// For a comparison either operand is enough, and a missing right-hand side (a unary test) is
// skipped before it is dereferenced. Filter kinds not handled here answer false, so a new kind
// that reads the graph must be added.
bool filter_needs_graph_data(const ir::ResFilter& f) {
  if (const auto* p = f.as<ir::ResFilter::Pred>())
    return operand_needs_graph_data(p->pred.lhs) || (p->pred.rhs && operand_needs_graph_data(*p->pred.rhs));
  if (f.is<ir::ResFilter::ExistsPattern>() || f.is<ir::ResFilter::ExistsSubquery>()) return true;
  if (const auto* a = f.as<ir::ResFilter::And>()) {
    for (const auto& i : a->items)
      if (filter_needs_graph_data(i)) return true;
    // Reached with no item needing data, which includes an empty conjunction.
    return false;
  }
  if (const auto* o = f.as<ir::ResFilter::Or>()) {
    for (const auto& i : o->items)
      if (filter_needs_graph_data(i)) return true;
    return false;
  }
  if (const auto* n = f.as<ir::ResFilter::Not>()) return filter_needs_graph_data(*n->item);
  return false;
}

// Narrower than filter_needs_graph_data: only an ExistsPattern under And, Or and Not counts. An
// ExistsSubquery gives false, and so does a pattern inside a predicate's operand expression,
// because operands are not opened.
bool filter_has_pattern_predicate(const ir::ResFilter& f) {
  if (f.is<ir::ResFilter::ExistsPattern>()) return true;
  if (const auto* a = f.as<ir::ResFilter::And>()) {
    for (const auto& i : a->items)
      if (filter_has_pattern_predicate(i)) return true;
  }
  if (const auto* o = f.as<ir::ResFilter::Or>()) {
    for (const auto& i : o->items)
      if (filter_has_pattern_predicate(i)) return true;
  }
  if (const auto* n = f.as<ir::ResFilter::Not>()) return filter_has_pattern_predicate(*n->item);
  return false;
}

// Path node and path relationship accessors count here although expr_reads_properties does not
// count them, so the two answers cannot stand in for each other. A plain property accessor gives
// false.
bool expr_needs_key_names(const ir::ResExpr& e) {
  return expr_any(e, [](const ir::ResExpr& x) -> std::optional<bool> {
    if (const auto* g = x.as<ir::ResExpr::Graph>()) {
      return std::holds_alternative<G::Keys>(g->g.v) || std::holds_alternative<G::Properties>(g->g.v) ||
             std::holds_alternative<G::KeyValueStrings>(g->g.v) || std::holds_alternative<G::PathNodes>(g->g.v) ||
             std::holds_alternative<G::PathRels>(g->g.v);
    }
    return std::nullopt;
  });
}

bool expr_needs_rel_type_names(const ir::ResExpr& e) {
  return expr_any(e, [](const ir::ResExpr& x) -> std::optional<bool> {
    if (const auto* g = x.as<ir::ResExpr::Graph>()) return std::holds_alternative<G::PathRels>(g->g.v);
    return std::nullopt;
  });
}

// True only if every conjunct compares a property of this one variable, under a key the context
// can resolve, with a constant of a type the operator accepts. A single conjunct outside that form
// rejects the whole filter, so a caller never gets a partial match.
bool filter_is_simple_property_conjunction(const StageContext& ctx, ir::GraphVarKind kind, ir::Slot var,
                                           const ir::ResFilter& f) {
  if (!is_simple_conjunction(f)) return false;
  std::vector<const ir::ResPredicate*> preds;
  if (!collect_conjunct_predicates(f, preds)) return false;
  for (const auto* p : preds) {
    const auto* prop = std::get_if<ir::ResOperand::Prop>(&p->lhs.v);
    // The property must be on the left; a predicate written with the constant on the left is
    // rejected, not flipped.
    if (!prop || prop->kind != kind || prop->var != var || !ctx.key_id(prop->key)) return false;
    if (!p->rhs) return false;
    const auto* c = std::get_if<ir::ResOperand::Const>(&p->rhs->v);
    if (!c) return false;
    const PrimV& v = c->value;
    // Booleans, nulls and other constants are neither num nor text, so equality with them is
    // rejected below.
    const bool num = std::holds_alternative<IntV>(v) || std::holds_alternative<FloatV>(v);
    const bool text = std::holds_alternative<StringV>(v);
    bool ok = false;
    switch (p->op) {
      case ir::PropOp::Eq: ok = num || text; break;
      case ir::PropOp::Lt:
      case ir::PropOp::Lte:
      case ir::PropOp::Gt:
      // Ordering is accepted for numbers only: a property < 5 passes, a property < 'abc' does not.
      case ir::PropOp::Gte: ok = num; break;
      case ir::PropOp::In: ok = std::holds_alternative<StringListV>(v); break;
      case ir::PropOp::StartsWith:
      case ir::PropOp::EndsWith:
      case ir::PropOp::Contains: ok = text; break;
      default: ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// Rewrites a membership test compared with true into a direct In predicate: (x IN [1, 2]) = true
// becomes x IN [1, 2]. The right side of IN must be a list expression; a constant or a variable
// holding a list gives nullopt.
std::optional<ir::ResPredicate> list_membership_predicate(const ir::ResPredicate& p) {
  if (p.op != ir::PropOp::Eq || !p.rhs) return std::nullopt;
  const auto* t = std::get_if<ir::ResOperand::Const>(&p.rhs->v);
  const auto* truth = t ? std::get_if<BoolV>(&t->value) : nullptr;
  const auto* x = std::get_if<ir::ResOperand::Expr>(&p.lhs.v);
  // A comparison with false is turned down as well, since it asks for the opposite of the
  // membership test.
  if (!truth || !truth->value || !x) return std::nullopt;
  const auto* b = x->expr->as<ir::ResExpr::Binary>();
  if (!b || b->op != ir::IRBinOp::In || !b->rhs->is<ir::ResExpr::List>()) return std::nullopt;
  return ir::ResPredicate{ir::ResOperand{ir::ResOperand::Expr{b->lhs}}, ir::PropOp::In,
                          ir::ResOperand{ir::ResOperand::Expr{b->rhs}}};
}

// Matches a property with an optional constant numeric offset. With n.a as the property: n.a has
// no offset, n.a + 5 and 5 + n.a give 5, and n.a - 5 gives -5. Deeper arithmetic and other
// operators give nullopt.
std::optional<LinearProperty> linear_property_operand(const ir::ResOperand& o) {
  auto of_expr = [](const ir::ResExpr& e) -> std::optional<LinearProperty> {
    if (const auto* g = e.as<ir::ResExpr::Graph>()) {
      if (const auto* p = std::get_if<G::Prop>(&g->g.v)) return LinearProperty{p->kind, p->var, p->key, {}};
    }
    return std::nullopt;
  };
  if (const auto* p = std::get_if<ir::ResOperand::Prop>(&o.v)) return LinearProperty{p->kind, p->var, p->key, {}};
  const auto* ex = std::get_if<ir::ResOperand::Expr>(&o.v);
  if (!ex) return std::nullopt;
  const ir::ResExpr& e = *ex->expr;
  if (auto bare = of_expr(e)) return bare;
  const auto* b = e.as<ir::ResExpr::Binary>();
  if (!b || b->regrouped || (b->op != ir::IRBinOp::Add && b->op != ir::IRBinOp::Sub)) return std::nullopt;
  // Integer and floating constants stay in separate alternatives, so the offset keeps its numeric
  // type; monostate stands for a bare property with no offset.
  auto constant = [](const ir::ResExpr& x) -> std::optional<std::variant<std::monostate, std::int64_t, double>> {
    if (const auto* c = x.as<ir::ResExpr::Const>()) {
      if (const auto* i = std::get_if<IntV>(&c->value)) return std::variant<std::monostate, std::int64_t, double>{i->value};
      if (const auto* f = std::get_if<FloatV>(&c->value)) return std::variant<std::monostate, std::int64_t, double>{f->value};
    }
    return std::nullopt;
  };
  auto negate = [](std::variant<std::monostate, std::int64_t, double> v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) *i = -*i;
    if (auto* d = std::get_if<double>(&v)) *d = -*d;
    return v;
  };
  if (auto prop = of_expr(*b->lhs)) {
    if (auto c = constant(*b->rhs)) {
      // Subtraction is folded into the sign of the offset, so a consumer only ever has to add it.
      prop->offset = b->op == ir::IRBinOp::Add ? *c : negate(*c);
      return prop;
    }
  }
  // Only addition may be swapped: 5 - n.a would need the property itself negated, which an offset
  // cannot express.
  if (b->op == ir::IRBinOp::Add) {
    if (auto prop = of_expr(*b->rhs)) {
      if (auto c = constant(*b->lhs)) {
        prop->offset = *c;
        return prop;
      }
    }
  }
  return std::nullopt;
}

// Returns the distinct node variables whose properties e depends on, or nullopt if e uses anything
// else. With target 2, a sum of properties of nodes 0 and 1 gives {0, 1}; adding a property of
// node 2 gives nullopt.
std::optional<std::vector<ir::Slot>> node_property_expression_vars(const ir::ResExpr& e, ir::Slot target) {
  using E = ir::ResExpr;
  std::set<ir::Slot> vars;
  const bool other = expr_any(e, [&](const E& x) -> std::optional<bool> {
    if (const auto* g = x.as<E::Graph>()) {
      const auto* p = std::get_if<G::Prop>(&g->g.v);
      // Reading the target itself disqualifies the expression, as do relationship properties and
      // the other graph accessors. True here means "disqualified", not "found".
      if (!p || p->kind != ir::GraphVarKind::Node || p->var == target) return true;
      vars.insert(p->var);
      return false;
    }
    if (x.is<E::Const>() || x.is<E::PropertyConst>()) return false;
    // Values that are not a function of the bound nodes' properties alone.
    if (x.is<E::Var>() || x.is<E::RowField>() || x.is<E::RuntimeNodeRef>() || x.is<E::RuntimeEdgeRef>() ||
        x.is<E::RuntimePathRef>() || x.is<E::Rand>() || x.is<E::Call>() || x.is<E::TemporalConstructor>() ||
        x.is<E::ListComprehension>() || x.is<E::DynamicPropertyAccess>() || x.is<E::DynamicPropertyAccessExpr>() ||
        x.is<E::PatternCount>() || x.is<E::PatternComprehension>() || x.is<E::Labels>() || x.is<E::Keys>() ||
        x.is<E::Type>() || x.is<E::PathNodes>() || x.is<E::PathRels>())
      return true;
    return std::nullopt;
  });
  // An expression made of constants alone is also refused, so a returned list is never empty.
  if (other || vars.empty()) return std::nullopt;
  return std::vector<ir::Slot>(vars.begin(), vars.end());
}

// A name that merely splits like a row field is not enough: its prefix must be an alias the schema
// records as a row.
std::optional<std::pair<std::string, std::string>> split_row_field_column(const std::string& column,
                                                                          const BindsSchema& schema) {
  auto split = split_row_field_column_name(column);
  if (!split) return std::nullopt;
  auto kind = schema.alias_kind(split->first);
  if (!kind || *kind != kAliasRow) return std::nullopt;
  return split;
}

std::string join_column_names(const std::vector<std::string>& columns) { return fmt::format("{}", fmt::join(columns, ",\n  ")); }

// Builds an ORDER BY list, dropping repeats but keeping first-seen order, as the earlier term
// decides the sort. Terms a, 1, a with the seed row give the seed column, a, 1.
std::string order_terms_sql(const std::vector<std::string>& terms, bool with_seed_row) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto push = [&](const std::string& t) {
    if (seen.insert(t).second) out.push_back(t);
  };
  if (with_seed_row) push(quote_sql_ident("__seed_rn"));
  // The term 1 stays a bare literal; quoted, it would be read as a column name.
  for (const auto& t : terms) push(t == "1" ? std::string("1") : quote_ident_normalized(t));
  return fmt::format("{}", fmt::join(out, ", "));
}

// Starts with " AND " so it can be appended to an existing condition; without id values it yields
// an empty string and the condition stays as it was.
std::string and_prefixed_conditions(const IdConstraint& c, std::string_view column) {
  auto ids = id_constraint_values(c);
  if (!ids) return {};
  std::vector<std::string> values;
  for (auto id : *ids) values.push_back(std::to_string(id));
  return fmt::format(" AND {}", in_list_or_equals_sql(values, column));
}

std::string with_recursive_clause(const std::vector<std::pair<std::string, std::string>>& ctes) {
  // A WITH keyword needs at least one table after it, so an empty list must produce no text at
  // all.
  if (ctes.empty()) return {};
  std::string items;
  for (std::size_t i = 0; i < ctes.size(); ++i) {
    if (i) items += ",\n";
    items += fmt::format("{} AS (\n{}\n)", quote_ident_normalized(ctes[i].first), ctes[i].second);
  }
  return fmt::format("WITH RECURSIVE\n{}\n", items);
}

std::string edge_table_sql(std::string_view alias, std::optional<std::string_view> index) {
  // In SQLite, INDEXED BY is a demand and not a hint: preparing the statement fails if the named
  // index does not exist or cannot be used.
  if (index) return fmt::format("edge {} INDEXED BY {}", alias, *index);
  return fmt::format("edge {}", alias);
}

IdConstraint element_id_constraint(ir::Slot var, const ir::ResFilter& f, int element_kind) {
  return graph_id_constraints(var, f, element_kind != 0);
}

namespace {

// Adds the row fields that return items read. An aggregate can contribute twice, through its
// argument and through its percentile expression. Item kinds not tested here add nothing.
void items_row_fields(const BlockPlan& plan, const std::vector<ir::ReturnItem>& items, RowFieldRefs& refs) {
  for (const auto& item : items) {
    if (const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v)) {
      expr_row_fields(s->expr, refs);
    } else if (const auto* np = std::get_if<ir::ReturnItem::NodeProperty>(&item.v)) {
      unwind_property_field_ref(plan, np->var, np->key, refs);
    } else if (const auto* a = std::get_if<ir::ReturnItem::Agg>(&item.v)) {
      if (const auto* e = std::get_if<ir::AggArg::Expr>(&a->item.arg.v)) expr_row_fields(e->expr, refs);
      if (const auto* p = std::get_if<ir::AggArg::NodeProp>(&a->item.arg.v))
        unwind_property_field_ref(plan, p->var, p->key, refs);
      if (a->item.percentile) expr_row_fields(*a->item.percentile, refs);
    }
  }
}

void element_filters(const std::vector<NodeElement>& nodes, const std::vector<RelElement>& rels,
                     const std::vector<VarLenSegment>& segs, RowFieldRefs& refs) {
  for (const auto& n : nodes)
    if (n.filter) row_field_refs_of_filter(*n.filter, refs);
  for (const auto& r : rels)
    if (r.filter) row_field_refs_of_filter(*r.filter, refs);
  for (const auto& s : segs)
    if (s.hop_predicate) row_field_refs_of_filter(*s.hop_predicate, refs);
}

}  // namespace

// Gathers the row field references of the whole block into one accumulator: filters first, then
// unwinds, writes and the projection. A new place in the plan that can hold an expression has to
// be walked here too, or its references are missed.
RowFieldRefs collect_referenced_key_names(const BlockPlan& plan) {
  RowFieldRefs refs;
  if (plan.where_) row_field_refs_of_filter(*plan.where_, refs);
  if (plan.read_shape) element_filters(plan.read_shape->nodes, plan.read_shape->rels, plan.read_shape->segments, refs);
  for (const auto& [v, f] : plan.node_filters) row_field_refs_of_filter(f, refs);
  for (const auto& [v, f] : plan.rel_filters) row_field_refs_of_filter(f, refs);
  for (const auto& part : plan.optionals) {
    if (part.where_) row_field_refs_of_filter(*part.where_, refs);
    element_filters(part.nodes, part.rels, part.segments, refs);
    for (const auto& [v, f] : part.node_filters) row_field_refs_of_filter(f, refs);
    for (const auto& [v, f] : part.rel_filters) row_field_refs_of_filter(f, refs);
  }
  for (const auto& u : plan.unwind_items) expr_row_fields(u.expr, refs);
  for (const auto& w : plan.writes) {
    if (const auto* c = std::get_if<lower::WriteOp::Create>(&w.v)) {
      // Only properties given as expressions are walked for created nodes and relationships.
      for (const auto& n : c->nodes)
        for (const auto& [k, e] : n.expr_props) expr_row_fields(e, refs);
      for (const auto& r : c->relationships)
        for (const auto& [k, e] : r.expr_props) expr_row_fields(e, refs);
    } else if (const auto* s = std::get_if<lower::WriteOp::Set>(&w.v)) {
      row_field_refs_of_set_item(s->item, refs);
    } else if (const auto* m = std::get_if<lower::WriteOp::Merge>(&w.v)) {
      row_field_refs_of_merge_hop(m->hop, refs);
    } else if (const auto* mb = std::get_if<lower::WriteOp::MergeBetween>(&w.v)) {
      row_field_refs_of_merge_hop(mb->hop, refs);
    } else if (const auto* d = std::get_if<lower::WriteOp::Delete>(&w.v)) {
      for (const auto& t : d->targets)
        if (const auto* x = t.as<lower::DeleteTarget::Expr>()) expr_row_fields(x->expr, refs);
    }
  }
  if (plan.projection) {
    items_row_fields(plan, plan.projection->items, refs);
    // The projection filter holds either a symbolic filter or an expression, so at most one of
    // these two tests matches.
    if (const auto* f = std::get_if<ir::SymFilter>(&plan.projection->filter)) row_field_refs_of_symbolic_filter(*f, refs);
    if (const auto* e = std::get_if<ir::SymExpr>(&plan.projection->filter)) expr_row_fields(*e, refs);
  }
  return refs;
}

// Only scalar items are examined; a path variable used inside an aggregate's argument is not
// reported.
std::set<ir::SymVar> items_path_variables(const std::vector<ir::ReturnItem>& items) {
  std::set<ir::SymVar> out;
  for (const auto& item : items)
    if (const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v)) expr_path_variables(s->expr, out);
  return out;
}

}  // namespace dalq::staged
