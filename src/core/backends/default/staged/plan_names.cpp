#include "core/backends/default/staged/plan_names.h"

#include <concepts>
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
// value variable the resolved form reads). The renaming walks a mutable plan,
// the collection a const one.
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
  void name(const std::string& n) const { out.names.insert(n); }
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

// T is U, const or not: each step of the walk takes a part as it is given.
template <class T, class U>
concept Of = std::same_as<std::remove_const_t<T>, U>;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The one walk over the places of a plan that name a variable.
template <class Visit>
struct PlanWalk {
  const Visit& visit;

  template <Of<std::string> S>
  void name(S& n) const {
    visit.name(n);
  }
  template <Of<std::optional<std::string>> S>
  void name(S& n) const {
    if (n) name(*n);
  }
  template <Of<std::vector<std::string>> L>
  void names(L& list) const {
    for (auto& n : list) name(n);
  }
  template <Of<std::set<std::string>> S>
  void names(S& set) const {
    if constexpr (std::is_const_v<S>) {
      for (const auto& n : set) name(n);
    } else {
      std::set<std::string> out;
      for (std::string n : set) {
        name(n);
        out.insert(std::move(n));
      }
      set = std::move(out);
    }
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
    if constexpr (Of<V, std::string>) name(v);
  }
  // A value variable (a slot of value_names in the resolved form).
  template <class V>
  void scalar(V& v) const {
    if constexpr (Of<V, std::string>) name(v);
    else visit.scalar(v);
  }

  template <class Expr>
  void expr(Expr& e) const {
    using E = std::remove_const_t<Expr>;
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
    ir::for_each_expr_child(e, [&](Expr& c) { expr(c); });
  }

  template <class C>
  void correlation(C& c) const {
    name(c.alias);
    var(c.var);
  }

  template <class P>
  void pattern(P& p) const {
    visit.pattern(true);
    pattern_parts(p);
    visit.pattern(false);
  }
  template <class P>
  void pattern_parts(P& p) const {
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

  template <class Operand>
  void operand(Operand& o) const {
    using O = std::remove_const_t<Operand>;
    if (auto* x = std::get_if<typename O::Prop>(&o.v)) var(x->var);
    else if (auto* x = std::get_if<typename O::RowField>(&o.v)) name(x->alias);
    else if (auto* x = std::get_if<typename O::Label>(&o.v)) var(x->var);
    else if (auto* x = std::get_if<typename O::BindCol>(&o.v)) name(x->name);
    else if (auto* x = std::get_if<typename O::Expr>(&o.v)) expr(*x->expr);
  }

  // A filter tree, or an optional one.
  template <class Filter>
  void filter(Filter& f) const {
    using F = std::remove_const_t<Filter>;
    if constexpr (is_optional<F>) {
      if (f) filter(*f);
    } else if (auto* p = f.template as<typename F::Pred>()) {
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
  // A list of (slot, filter) pairs.
  template <class L>
  void filters(L& list) const {
    for (auto& [slot, f] : list) filter(f);
  }

  template <Of<lower::SetItem> I>
  void set_item(I& item) const {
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
  template <Of<std::vector<lower::SetItem>> L>
  void set_items(L& items) const {
    for (auto& i : items) set_item(i);
  }

  template <Of<lower::CreateNodeRef> R>
  void create_ref(R& r) const {
    std::visit(
        [&](auto& x) {
          if constexpr (requires { x.name; }) name(x.name);
        },
        r.v);
  }
  template <Of<lower::ExprProps> P>
  void expr_props(P& props) const {
    for (auto& [k, e] : props) expr(e);
  }
  template <Of<lower::MergeNodeSpec> N>
  void merge_node(N& n) const {
    name(n.var);
    expr_props(n.props);
    set_items(n.on_create);
  }
  template <Of<lower::MergeHop> H>
  void merge_hop(H& hop) const {
    merge_node(hop.left);
    merge_node(hop.right);
    if (hop.rel) {
      name(hop.rel->var);
      expr_props(hop.rel->props);
    }
    set_items(hop.on_create);
    set_items(hop.on_match);
  }

  template <Of<lower::WriteOp> Op>
  void write(Op& w) const {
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

  template <Of<lower::LoweredProjection> P>
  void projection(P& p) const {
    constexpr bool renaming = !std::is_const_v<P>;
    std::vector<std::string> shown;
    bool renamed = false;
    for (auto& item : p.items) {
      auto& alias = ir::return_item_alias(item);
      if constexpr (renaming) shown.push_back(alias);
      name(alias);
      if constexpr (renaming) renamed = renamed || alias != shown.back();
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
    if constexpr (renaming)
      if (!p.is_with && renamed && p.shown_names.empty()) p.shown_names = std::move(shown);
  }

  // The filters on the node and relationship elements of a read shape, an
  // OPTIONAL MATCH part or a component.
  template <class Part>
  void element_filters(Part& part) const {
    for (auto& n : part.nodes)
      if (n.filter) filter(*n.filter);
    for (auto& r : part.rels)
      if (r.filter) filter(*r.filter);
  }
  template <Of<ReadShape> S>
  void shape(S& s) const {
    element_filters(s);
    for (auto& seg : s.segments) segment(seg);
  }
  template <Of<VarLenSegment> S>
  void segment(S& s) const {
    filter(s.hop_predicate);
    name(s.name);
  }
  template <Of<std::vector<UnwindItem>> L>
  void unwinds(L& list) const {
    for (auto& u : list) {
      expr(u.expr);
      name(u.alias);
    }
  }

  // Every part of a plan that carries filters: the read shape, the
  // element filters and WHERE of the block, of each OPTIONAL MATCH part
  // (with the variables it shares with the block) and of each component.
  // The renaming and the collection walk them alike.
  template <Of<BlockPlan> P>
  void filtered_parts(P& plan) const {
    if (plan.read_shape) shape(*plan.read_shape);
    filters(plan.node_filters);
    filters(plan.rel_filters);
    filter(plan.where_);
    for (auto& part : plan.optionals) {
      names(part.shared_nodes);
      names(part.shared_rels);
      element_filters(part);
      for (auto& s : part.segments) segment(s);
      filters(part.node_filters);
      filters(part.rel_filters);
      filter(part.where_);
    }
    for (auto& c : plan.components) element_filters(c);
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

  r.filtered_parts(plan);
  for (auto& part : plan.optionals) {
    r.names(part.node_names);
    r.names(part.rel_names);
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
  }

  for (auto& w : plan.writes) r.write(w);
  if (plan.projection) r.projection(*plan.projection);
}

NamesRead names_read_after_fill(const BlockPlan& plan, const std::set<std::string>& filled_unwinds) {
  NamesRead out;
  const Collect collect{plan.value_names, out};
  const PlanWalk<Collect> r{collect};

  r.filtered_parts(plan);
  // The lists the base fill expands read the seed rows themselves.
  for (const auto& u : plan.unwind_items)
    if (!filled_unwinds.count(u.alias)) r.expr(u.expr);
  r.unwinds(plan.late_unwinds);
  for (const auto& w : plan.writes) r.write(w);
  if (plan.projection) r.projection(*plan.projection);
  return out;
}

}  // namespace dalq::staged
