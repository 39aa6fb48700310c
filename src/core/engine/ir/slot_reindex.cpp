/*
 * Walks a resolved filter, operand or expression and overwrites its node slots in place. The
 * public functions build one Renumber, hand it to the mutually recursive walkers and, in the forms
 * with a membership, turn its missing flag into an error after the walk. The walkers decide which
 * slots speak of nodes; Renumber decides whether such a slot changes. A reference must be visited
 * once, since a second visit would look up the new number: with 0 -> 1 and 1 -> 2, slot 0 would
 * end at 2.
 */
#include "core/engine/ir/slot_reindex.h"

#include "core/engine/ir/expr_children.h"

namespace dalq::ir {
namespace {

// Looks a slot up: renumbered when the membership holds it. A member that the
// map lacks means the caller's component lost a node variable.
struct Renumber {
  const std::set<Slot>* membership;  // null: the map itself
  const ReindexMap& map;
  bool missing = false;

  // With membership {3, 5} and map {3 -> 0}, slot 3 becomes 0, slot 5 stays and sets missing, and
  // slot 7 is passed over. Without a membership an absent slot is simply left as it is.
  void operator()(Slot& s) {
    if (membership && !membership->count(s)) return;
    auto it = map.find(s);
    if (it == map.end()) {
      if (membership) missing = true;
      return;
    }
    s = it->second;
  }
};

void walk_expr(ResExpr& e, Renumber& r);
void walk_filter(ResFilter& f, Renumber& r);

void walk_correlation(std::optional<IRPatternCorrelationT<Slot>>& c, Renumber& r) {
  if (c && c->kind == GraphVarKind::Node) r(c->var);
}

void walk_pattern(IRExistsPatternT<Slot>& p, Renumber& r) {
  // The pattern's own WHERE speaks of the pattern's aliases only.
  for (auto& el : p.elements) {
    if (auto* n = std::get_if<IRPatternElemT<Slot>::Node>(&el.v)) walk_correlation(n->correlation, r);
    else walk_correlation(std::get<IRPatternElemT<Slot>::Edge>(el.v).correlation, r);
  }
  for (auto& c : p.outer_refs)
    if (c.kind == GraphVarKind::Node) r(c.var);
}

void walk_graph(Graph<Slot>& g, Renumber& r) {
  using G = Graph<Slot>;
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, G::NodeId> || std::is_same_v<T, G::Labels> ||
                      std::is_same_v<T, G::HasLabel>) {
          r(x.var);
        } else if constexpr (std::is_same_v<T, G::Prop> || std::is_same_v<T, G::Keys> ||
                             std::is_same_v<T, G::Properties> || std::is_same_v<T, G::KeyValueStrings>) {
          // These accessors carry a kind, and var is a node slot only when it says Node; a
          // relationship slot with the same number must not change.
          if (x.kind == GraphVarKind::Node) r(x.var);
        }
        // Relationship and path accessors carry relationship or path slots.
      },
      g.v);
}

void walk_expr(ResExpr& e, Renumber& r) {
  using E = ResExpr;
  if (auto* g = e.as<E::Graph>()) return walk_graph(g->g, r);
  if (auto* n = e.as<E::RuntimeNodeRef>()) return r(n->var);
  if (auto* pc = e.as<E::PatternCount>()) return walk_pattern(*pc->pattern, r);
  // The projection names what it reads: no slot in it.
  if (auto* pc = e.as<E::PatternComprehension>()) return walk_pattern(*pc->pattern, r);
  // Var (a scalar slot), edge and path references hold no node slot.
  for_each_expr_child(e, [&](E& c) { walk_expr(c, r); });
}

void walk_operand(ResOperand& o, Renumber& r) {
  using O = ResOperand;
  if (auto* p = std::get_if<O::Prop>(&o.v)) {
    if (p->kind == GraphVarKind::Node) r(p->var);
  } else if (auto* l = std::get_if<O::Label>(&o.v)) {
    r(l->var);
  } else if (auto* x = std::get_if<O::Expr>(&o.v)) {
    walk_expr(*x->expr, r);
  }
}

void walk_filter(ResFilter& f, Renumber& r) {
  using F = ResFilter;
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, F::Pred>) {
          walk_operand(x.pred.lhs, r);
          if (x.pred.rhs) walk_operand(*x.pred.rhs, r);
        } else if constexpr (std::is_same_v<T, F::ExistsPattern>) {
          walk_pattern(*x.pattern, r);
        } else if constexpr (std::is_same_v<T, F::ExistsSubquery>) {
          // The subquery's body is not entered here; the slots renumbered are those listed in its
          // correlations.
          for (auto& c : x.subquery.correlations)
            if (c.kind == GraphVarKind::Node) r(c.var);
        } else if constexpr (std::is_same_v<T, F::Not>) {
          walk_filter(*x.item, r);
        } else {
          // The remaining alternatives hold a list of filters in items; an empty list changes
          // nothing.
          for (auto& c : x.items) walk_filter(c, r);
        }
      },
      f.v);
}

Status<EngineError> missing_error() {
  return make_err(EngineError::internal("node var missing in reindex map (component must contain all node vars)"));
}

}  // namespace

// On an error the filter may already be partly renumbered, since the walk goes on past a missing
// slot; the caller must not go on with f then.
Status<EngineError> reindex_filter_vars(ResFilter& f, const std::set<Slot>& membership,
                                        const ReindexMap& reindex) {
  Renumber r{&membership, reindex};
  walk_filter(f, r);
  if (r.missing) return missing_error();
  return Unit{};
}

// A null membership keeps missing false, so there is no failure to report.
void reindex_filter_vars(ResFilter& f, const ReindexMap& reindex) {
  Renumber r{nullptr, reindex};
  walk_filter(f, r);
}

Status<EngineError> reindex_operand_var(ResOperand& o, const std::set<Slot>& membership,
                                        const ReindexMap& reindex) {
  Renumber r{&membership, reindex};
  walk_operand(o, r);
  if (r.missing) return missing_error();
  return Unit{};
}

void reindex_operand_var(ResOperand& o, const ReindexMap& reindex) {
  Renumber r{nullptr, reindex};
  walk_operand(o, r);
}

void reindex_expr_node_vars(ResExpr& e, const ReindexMap& reindex) {
  Renumber r{nullptr, reindex};
  walk_expr(e, r);
}

NameSlotMap clone_map_extend(const NameSlotMap& outer, const NameSlotMap& further) {
  NameSlotMap out = outer;
  // Assignment, unlike insert, replaces a slot: {x: 0} extended by {x: 2, y: 3} gives {x: 2, y:
  // 3}.
  for (const auto& [k, v] : further) out[k] = v;
  return out;
}

}  // namespace dalq::ir
