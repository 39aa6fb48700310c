#include "core/backends/default/staged/plan_names.h"

#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>

#include "core/engine/ir/expr_children.h"

namespace dalq::staged {

namespace {

// What a walk does with each name it meets: the renaming below, or the
// collection of the names a block reads (`scalar` receives the slot of a
// value variable the resolved form reads).
struct Rename {
  const UserNames& written;
  void name(std::string& n) const {
    if (written.count(n)) n = internal_name(n);
  }
  void scalar(ir::Slot) const {}
  void opaque() const {}
  void pattern(bool) const {}
};

struct Collect {
  const std::vector<std::string>& value_names;
  NamesRead& out;
  void name(std::string& n) const { out.names.insert(n); }
  // A pattern numbers the variables of its WHERE in its own way: a value
  // slot read there is not looked up.
  mutable int patterns = 0;
  void scalar(ir::Slot s) const {
    if (patterns == 0 && s < value_names.size()) out.names.insert(value_names[s]);
    else out.opaque = true;
  }
  void opaque() const { out.opaque = true; }
  void pattern(bool enter) const { patterns += enter ? 1 : -1; }
};

// The one walk over the places of a plan that name a variable.
template <class Visit>
struct PlanWalk {
  const Visit& visit;

  void name(std::string& n) const { visit.name(n); }
  void name(std::optional<std::string>& n) const {
    if (n) name(*n);
  }
  void names(std::vector<std::string>& list) const {
    for (auto& n : list) name(n);
  }
  void names(std::set<std::string>& set) const {
    std::set<std::string> out;
    for (std::string n : set) {
      name(n);
      out.insert(std::move(n));
    }
    set = std::move(out);
  }
  template <class T>
  void keys(std::map<std::string, T>& map) const {
    std::map<std::string, T> out;
    for (auto& [k, v] : map) {
      std::string n = k;
      name(n);
      out.emplace(std::move(n), std::move(v));
    }
    map = std::move(out);
  }

  // A variable reference: a name in the symbolic form, a slot in the
  // resolved one.
  template <class V>
  void var(V& v) const {
    if constexpr (std::is_same_v<V, std::string>) name(v);
  }
  // A value variable (a slot of value_names in the resolved form).
  template <class V>
  void scalar(V& v) const {
    if constexpr (std::is_same_v<V, std::string>) name(v);
    else visit.scalar(v);
  }

  template <class V>
  void expr(ir::IRExprT<V>& e) const {
    using E = ir::IRExprT<V>;
    if (auto* x = e.template as<typename E::Var>()) scalar(x->var);
    else if (auto* x = e.template as<typename E::RowField>()) name(x->alias);
    else if (auto* x = e.template as<typename E::Graph>()) std::visit([&](auto& g) { var(g.var); }, x->g.v);
    else if (auto* x = e.template as<typename E::RuntimeNodeRef>()) var(x->var);
    else if (auto* x = e.template as<typename E::RuntimeEdgeRef>()) var(x->var);
    else if (auto* x = e.template as<typename E::RuntimePathRef>()) var(x->var);
    else if (auto* x = e.template as<typename E::ListComprehension>()) name(x->iterator_alias);
    else if (auto* x = e.template as<typename E::PatternCount>()) pattern(*x->pattern);
    else if (auto* x = e.template as<typename E::PatternComprehension>()) {
      pattern(*x->pattern);
      expr(*x->projection);
    }
    ir::for_each_expr_child(e, [&](E& c) { expr(c); });
  }

  template <class V>
  void correlation(ir::IRPatternCorrelationT<V>& c) const {
    name(c.alias);
    var(c.var);
  }

  template <class V>
  void pattern(ir::IRExistsPatternT<V>& p) const {
    visit.pattern(true);
    pattern_parts(p);
    visit.pattern(false);
  }
  template <class V>
  void pattern_parts(ir::IRExistsPatternT<V>& p) const {
    for (auto& element : p.elements)
      std::visit(
          [&](auto& x) {
            name(x.alias);
            if (x.correlation) correlation(*x.correlation);
          },
          element.v);
    if (p.where_) filter(**p.where_);
    for (auto& c : p.outer_refs) correlation(c);
    names(p.value_aliases);
    name(p.path_alias);
  }

  template <class V>
  void operand(ir::IROperandT<V>& o) const {
    using O = ir::IROperandT<V>;
    if (auto* x = std::get_if<typename O::Prop>(&o.v)) var(x->var);
    else if (auto* x = std::get_if<typename O::RowField>(&o.v)) name(x->alias);
    else if (auto* x = std::get_if<typename O::Label>(&o.v)) var(x->var);
    else if (auto* x = std::get_if<typename O::BindCol>(&o.v)) name(x->name);
    else if (auto* x = std::get_if<typename O::Expr>(&o.v)) expr(*x->expr);
  }

  template <class V>
  void filter(ir::IRFilterT<V>& f) const {
    using F = ir::IRFilterT<V>;
    if (auto* p = f.template as<typename F::Pred>()) {
      operand(p->pred.lhs);
      if (p->pred.rhs) operand(*p->pred.rhs);
    } else if (auto* ep = f.template as<typename F::ExistsPattern>()) {
      pattern(*ep->pattern);
    } else if (auto* a = f.template as<typename F::And>()) {
      for (auto& i : a->items) filter(i);
    } else if (auto* o = f.template as<typename F::Or>()) {
      for (auto& i : o->items) filter(i);
    } else if (auto* n = f.template as<typename F::Not>()) {
      filter(*n->item);
    } else if (f.template is<typename F::ExistsSubquery>()) {
      // A full EXISTS subquery keeps its body as written: the staged
      // compiler takes it out of the WHERE before the plan is renamed and
      // lowers it with the written names. What it reads is not walked here.
      visit.opaque();
    }
  }

  template <class F>
  void filter(std::optional<F>& f) const {
    if (f) filter(*f);
  }
  template <class F>
  void filters(std::vector<std::pair<std::uint64_t, F>>& list) const {
    for (auto& [slot, f] : list) filter(f);
  }

  void set_item(lower::SetItem& item) const {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, lower::SetItem::SetPropertyRowSource> ||
                        std::is_same_v<T, lower::SetItem::ValueTarget>)
            name(x.var);
          if constexpr (requires { x.value.has_value(); }) {
            if (x.value) expr(*x.value);
          } else if constexpr (requires { x.value; }) {
            expr(x.value);
          }
          if constexpr (requires { x.entries; })
            for (auto& [k, v] : x.entries) expr(v);
        },
        item.v);
  }
  void set_items(std::vector<lower::SetItem>& items) const {
    for (auto& i : items) set_item(i);
  }

  void create_ref(lower::CreateNodeRef& r) const {
    std::visit(
        [&](auto& x) {
          if constexpr (requires { x.name; }) name(x.name);
        },
        r.v);
  }
  void expr_props(lower::ExprProps& props) const {
    for (auto& [k, e] : props) expr(e);
  }
  void merge_node(lower::MergeNodeSpec& n) const {
    name(n.var);
    expr_props(n.props);
    set_items(n.on_create);
  }
  void merge_hop(lower::MergeHop& hop) const {
    merge_node(hop.left);
    merge_node(hop.right);
    if (hop.rel) {
      name(hop.rel->var);
      expr_props(hop.rel->props);
    }
    set_items(hop.on_create);
    set_items(hop.on_match);
  }

  void write(lower::WriteOp& w) const {
    using W = lower::WriteOp;
    if (auto* c = std::get_if<W::Create>(&w.v)) {
      for (auto& n : c->nodes) {
        create_ref(n.target);
        expr_props(n.expr_props);
        name(n.var);
      }
      for (auto& r : c->relationships) {
        expr_props(r.expr_props);
        name(r.var);
        create_ref(r.start);
        create_ref(r.end);
      }
    } else if (auto* s = std::get_if<W::Set>(&w.v)) {
      set_item(s->item);
    } else if (auto* m = std::get_if<W::Merge>(&w.v)) {
      merge_hop(m->hop);
    } else if (auto* mb = std::get_if<W::MergeBetween>(&w.v)) {
      merge_hop(mb->hop);
    } else if (auto* d = std::get_if<W::Delete>(&w.v)) {
      for (auto& t : d->targets)
        if (auto* x = std::get_if<lower::DeleteTarget::Expr>(&t.v)) expr(x->expr);
    }
  }

  void projection(lower::LoweredProjection& p) const {
    std::vector<std::string> shown;
    bool renamed = false;
    for (auto& item : p.items) {
      std::string& alias = ir::return_item_alias(item);
      shown.push_back(alias);
      name(alias);
      renamed = renamed || alias != shown.back();
      if (auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v)) expr(s->expr);
      if (auto* a = std::get_if<ir::ReturnItem::Agg>(&item.v)) {
        if (auto* x = std::get_if<ir::AggArg::Expr>(&a->item.arg.v)) expr(x->expr);
        if (a->item.percentile) expr(*a->item.percentile);
      }
    }
    for (auto& o : p.order_by) name(o.name);
    std::visit(
        [&](auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, ir::SymExpr>) expr(f);
          if constexpr (std::is_same_v<T, ir::SymFilter>) filter(f);
        },
        p.filter);
    if (p.skip) expr(*p.skip);
    if (p.limit) expr(*p.limit);
    // A WITH hands its columns on under these names; a RETURN's columns
    // are read by the user under the written ones.
    if (!p.is_with && renamed && p.shown_names.empty()) p.shown_names = std::move(shown);
  }

  void shape(ReadShape& s) const {
    for (auto& n : s.nodes)
      if (n.filter) filter(*n.filter);
    for (auto& r : s.rels)
      if (r.filter) filter(*r.filter);
    for (auto& seg : s.segments) segment(seg);
  }
  void segment(VarLenSegment& s) const {
    filter(s.hop_predicate);
    name(s.name);
  }
  void unwinds(std::vector<UnwindItem>& list) const {
    for (auto& u : list) {
      expr(u.expr);
      name(u.alias);
    }
  }
};

}  // namespace

void use_internal_names(BlockPlan& plan, const UserNames& written) {
  const Rename rename{written};
  const PlanWalk<Rename> r{rename};
  r.names(plan.node_names);
  r.names(plan.rel_names);
  r.names(plan.value_names);
  r.names(plan.value_columns);

  if (plan.read_shape) r.shape(*plan.read_shape);
  r.filters(plan.node_filters);
  r.filters(plan.rel_filters);
  r.filter(plan.where_);

  for (auto& part : plan.optionals) {
    r.names(part.node_names);
    r.names(part.rel_names);
    r.names(part.shared_nodes);
    r.names(part.shared_rels);
    for (auto& n : part.nodes)
      if (n.filter) r.filter(*n.filter);
    for (auto& x : part.rels)
      if (x.filter) r.filter(*x.filter);
    for (auto& s : part.segments) r.segment(s);
    r.filters(part.node_filters);
    r.filters(part.rel_filters);
    r.filter(part.where_);
  }

  r.unwinds(plan.unwind_items);
  r.keys(plan.row_sources);
  r.names(plan.row_aliases);
  r.names(plan.bound_row_sources);
  r.unwinds(plan.literal_unwinds);
  r.unwinds(plan.range_unwinds);
  r.unwinds(plan.list_unwinds);
  r.unwinds(plan.late_unwinds);
  for (auto& a : plan.entity_aliases) r.name(a.name);

  for (auto& call : plan.index_calls) {
    r.name(call.target);
    r.name(call.score);
  }

  r.keys(plan.path_names);
  for (auto& c : plan.components) {
    r.names(c.node_names);
    r.names(c.rel_names);
    for (auto& n : c.nodes)
      if (n.filter) r.filter(*n.filter);
    for (auto& x : c.rels)
      if (x.filter) r.filter(*x.filter);
  }

  for (auto& w : plan.writes) r.write(w);
  if (plan.projection) r.projection(*plan.projection);
}

NamesRead names_read_after_fill(BlockPlan plan, const std::set<std::string>& filled_unwinds) {
  NamesRead out;
  const std::vector<std::string> value_names = plan.value_names;
  const Collect collect{value_names, out};
  const PlanWalk<Collect> r{collect};

  if (plan.read_shape) r.shape(*plan.read_shape);
  r.filters(plan.node_filters);
  r.filters(plan.rel_filters);
  r.filter(plan.where_);
  for (auto& part : plan.optionals) {
    r.names(part.shared_nodes);
    r.names(part.shared_rels);
    for (auto& n : part.nodes)
      if (n.filter) r.filter(*n.filter);
    for (auto& x : part.rels)
      if (x.filter) r.filter(*x.filter);
    for (auto& s : part.segments) r.segment(s);
    r.filters(part.node_filters);
    r.filters(part.rel_filters);
    r.filter(part.where_);
  }
  // The lists the base fill expands read the seed rows themselves.
  for (auto& u : plan.unwind_items)
    if (!filled_unwinds.count(u.alias)) r.expr(u.expr);
  r.unwinds(plan.late_unwinds);
  for (auto& c : plan.components) {
    for (auto& n : c.nodes)
      if (n.filter) r.filter(*n.filter);
    for (auto& x : c.rels)
      if (x.filter) r.filter(*x.filter);
  }
  for (auto& w : plan.writes) r.write(w);
  if (plan.projection) r.projection(*plan.projection);
  return out;
}

}  // namespace dalq::staged
