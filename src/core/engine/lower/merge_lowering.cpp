/*
 * Turns one MERGE clause into a list of writes, one per hop, or reports why the clause cannot be
 * lowered. The pattern is first cut into hops that point back into the clause; each hop then gets
 * its ends, its relationship and their properties. A running set of bound names links the hops, so
 * a node that one hop introduces counts as bound in the next. The ON CREATE and ON MATCH items
 * come last, because an item is given to a hop, or to one end of it, by comparing slots with the
 * finished hops.
 */
#include "core/engine/lower/merge_lowering.h"

#include <algorithm>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/dynamic_expr.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/resolution.h"
#include "core/engine/lower/set_lowering.h"

namespace dalq::lower {

namespace {

using RE = ir::ResExpr;

// The pointer refers into `e` and is good for as long as that expression lives; null means that
// something other than a plain variable is left under the aliases.
const std::string* bare_var_unaliased(const AnalyzedExpr& e) {
  const auto* v = std::get_if<VarE>(&strip_alias(e).v);
  return v ? &v->name : nullptr;
}

// The match properties of one element: constants (folded where they fold)
// as Const, anything else lowered over the binding row.
Result<ExprProps, EngineError> lower_merge_props(const std::optional<PropertyMap>& props, const MergeLoweringScope& s) {
  ExprProps out;
  if (!props) return out;
  for (const auto& entry : *props) {
    const AnalyzedExpr& value = *entry.value;
    // Runs before any folding, so constants and row expressions pass through the same check on the
    // expression as written.
    DALQ_TRY(check_storable_property(entry.key, value, s.values, s.nodes, s.rels));
    if (const auto* v = std::get_if<ValueE>(&value.v)) {
      out.emplace_back(entry.key, RE{RE::Const{v->value}});
      continue;
    }
    // Catches values that are no literal but need no row: `1 + 2` becomes the constant 3.
    if (auto c = ir::fold_constant_expr(value)) {
      out.emplace_back(entry.key, RE{RE::Const{std::move(*c)}});
      continue;
    }
    // The folded call is resolved with empty slot maps, so it can refer to no variable of the row.
    // A value that does not fold falls through to the row lowering.
    if (auto folded = DALQ_TRY(fold_temporal_call(value))) {
      out.emplace_back(entry.key, DALQ_TRY(resolve_any_expr(*folded, SlotMaps{})));
      continue;
    }
    out.emplace_back(entry.key, DALQ_TRY(lower_dynamic_expr(value, s.values, s.nodes, s.rels, s.paths)));
  }
  return out;
}

// A null constant can neither be matched nor stored.
Status<EngineError> check_null_constants(const ExprProps& props) {
  // Judges constants alone: with `{a: 1, b: null}` the error names b, while a row expression
  // passes, since its value is not known yet.
  for (const auto& [k, v] : props)
    if (const auto* c = v.as<RE::Const>(); c && ir::prim_is_null(c->value))
      return make_err(EngineError::invalid_query("MERGE cannot use a null value for property '" + k + "'"));
  return Unit{};
}

// Builds one end of a hop. `bound` holds the names bound before the clause plus those of earlier
// hops, and a name found there gets its slot in `bound_slot`. Without a variable the name is "",
// which a second unnamed node would then find in `bound`; this is why the elements must be named
// beforehand.
Result<MergeNodeSpec, EngineError> node_spec(const NodePattern& n, const std::set<std::string>& bound,
                                             const MergeLoweringScope& s) {
  MergeNodeSpec out;
  out.var = n.var.value_or(std::string());
  out.labels = n.labels;
  out.props = DALQ_TRY(lower_merge_props(n.properties, s));
  DALQ_TRY(check_null_constants(out.props));
  // The refusal below asks `s.bound_nodes`, not `bound`: in `(a)-[:R]->(b:L)-[:S]->(c)` the second
  // hop reads the same element b again, labels included, and that has to stay legal. An empty map
  // `{}` on a bound node is accepted too.
  if (bound.count(out.var)) {
    // Labels or properties on a node bound before the clause would be
    // neither matched nor written: refuse them rather than drop them.
    if (s.bound_nodes.count(out.var) && (!n.labels.empty() || (n.properties && !n.properties->empty())))
      return make_err(EngineError::invalid_query("MERGE cannot add labels or properties to '" + out.var +
                          "', which is already bound; use WHERE to test them or SET to change them"));
    auto it = s.nodes.find(out.var);
    if (it == s.nodes.end()) return make_err(EngineError::invalid_query("MERGE lhs not in alias map"));
    out.bound_slot = it->second;
  }
  return out;
}

// The hops of the pattern, checked element by element.
struct RawHop {
  // The three pointers borrow from the clause's pattern. `rel` and `right` are null for a single
  // node; otherwise left and right follow the arrow, not the written order.
  const NodePattern* left = nullptr;
  const RelationPattern* rel = nullptr;
  const NodePattern* right = nullptr;
};

// Accepts one node, one relationship between two nodes, or a longer chain of right-directed single
// hops. Zero or two elements end in the general error.
Result<std::vector<RawHop>, EngineError> cut_hops(const PathPattern& p) {
  const auto& el = p.elements;
  const auto node = [&](std::size_t i) { return std::get_if<NodePattern>(&el[i]); };
  const auto rel = [&](std::size_t i) { return std::get_if<RelationPattern>(&el[i]); };
  if (el.size() == 1) {
    if (!node(0)) return make_err(EngineError::invalid_query("MERGE with a single pattern element must be a node, e.g. `MERGE ()` or `MERGE (n)`"));
    return std::vector<RawHop>{RawHop{node(0), nullptr, nullptr}};
  }
  if (el.size() == 3) {
    if (!node(0)) return make_err(EngineError::invalid_query("MERGE: left must be a node"));
    if (!rel(1)) return make_err(EngineError::invalid_query("MERGE: middle must be a relationship"));
  } else if (el.size() > 3) {
    if (el.size() % 2 == 0) return make_err(EngineError::invalid_query("MERGE multi-hop supports only linear chains of nodes and relationships"));
    for (std::size_t i = 0; i < el.size(); ++i) {
      if (i % 2 == 0 && !node(i))
        return make_err(EngineError::invalid_query("MERGE multi-hop supports only node-rel-node-rel-...-node chains"));
      if (i % 2 == 1 && (!rel(i) || rel(i)->range || rel(i)->direction != Direction::RightD))
        return make_err(EngineError::invalid_query("MERGE multi-hop supports only single-hop right-directed relationships"));
    }
  } else {
    return make_err(
        EngineError::invalid_query("MERGE supports only simple patterns: (a)-[:T]->(b:Lbl {k:v}) or single-node (n:Lbl {k:v})"));
  }
  std::vector<RawHop> hops;
  // Neighbouring hops share a node: five elements give the hops (0,1,2) and (2,3,4). The bound is
  // written `i + 2 < size` so that the unsigned size is not subtracted from.
  for (std::size_t i = 0; i + 2 < el.size(); i += 2) {
    const RelationPattern* r = rel(i + 1);
    if (r->range) return make_err(EngineError::invalid_query("CreatingVarLength: MERGE cannot create a relationship of variable length"));
    if (r->type_.empty()) return make_err(EngineError::invalid_query("Relationship type is required in MERGE (e.g. [:CAMEO])"));
    if (r->type_.size() > 1)
      return make_err(EngineError::invalid_query("MERGE needs exactly one relationship type, not a choice of several (e.g. [:CAMEO])"));
    if (!node(i + 2)) return make_err(EngineError::invalid_query("MERGE: right must be a node"));
    // `(a)<-[:T]-(b)` is stored as b to a, so later steps need no left direction. An undirected
    // relationship keeps its written order and is marked in its spec instead.
    if (r->direction == Direction::LeftD) hops.push_back(RawHop{node(i + 2), r, node(i)});
    else hops.push_back(RawHop{node(i), r, node(i + 2)});
  }
  return hops;
}

// The target of a resolved item as (relationship?, slot); none for an item
// on a carried value.
std::optional<std::pair<bool, ir::Slot>> item_target(const SetItem& item) {
  // The flag is true for the relationship forms listed here; the remaining forms that carry a
  // `var` count as node targets. A new relationship form must be added to the list, or its slot
  // would be looked up among the nodes.
  return std::visit(
      [](const auto& x) -> std::optional<std::pair<bool, ir::Slot>> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SetItem::SetPropertyRowSource> || std::is_same_v<T, SetItem::ValueTarget>)
          return std::nullopt;
        else
          return std::make_pair(std::is_same_v<T, SetItem::SetRelProperty> || std::is_same_v<T, SetItem::MergeRelMapLiteral> ||
                                    std::is_same_v<T, SetItem::MergeRelExpr> ||
                                    std::is_same_v<T, SetItem::ReplaceRelMapLiteral> ||
                                    std::is_same_v<T, SetItem::ReplaceRelExpr>,
                                x.var);
      },
      item.v);
}

}  // namespace

// Tries `v.k` first for an assignment, then a bare variable. Other targets and other operators
// give no name, and the caller's check for unknown variables then skips the item.
std::optional<std::string> set_item_target_var(const AnalyzedExpr& item) {
  const auto* g = std::get_if<GeneralOpE>(&strip_alias(item).v);
  if (!g) return std::nullopt;
  const AnalyzedExpr* target = nullptr;
  if (const auto* a = std::get_if<GeneralOp::Assign>(&g->op.op)) {
    if (auto p = as_var_property_access(strip_alias(*a->target))) return p->var;
    target = a->target.get();
  } else if (const auto* pa = std::get_if<GeneralOp::PlusAssign>(&g->op.op)) {
    target = pa->target.get();
  } else if (const auto* al = std::get_if<GeneralOp::AddLabels>(&g->op.op)) {
    target = al->expr.get();
  } else if (const auto* rl = std::get_if<GeneralOp::RemoveLabels>(&g->op.op)) {
    target = rl->expr.get();
  }
  if (!target) return std::nullopt;
  if (const std::string* v = bare_var_unaliased(*target)) return *v;
  return std::nullopt;
}

Result<std::vector<WriteOp>, EngineError> lower_merge_clause(const Clause::Merge& clause, const MergeLoweringScope& s) {
  const std::vector<RawHop> raw = DALQ_TRY(cut_hops(clause.pattern));

  // Every assigned variable must be known.
  for (const auto* list : {&clause.on_create_set, &clause.on_match_set})
    for (const auto& item : *list)
      if (auto v = set_item_target_var(item); v && !s.nodes.count(*v) && !s.rels.count(*v) && !s.values.count(*v))
        return make_err(EngineError::invalid_query("unknown variable '" + *v + "' in ON CREATE / ON MATCH"));

  // The hops, each end bound when it was bound before the clause or by an
  // earlier hop of it.
  std::set<std::string> bound = s.bound_nodes;
  // Example with a bound before the clause, `(a)-[:R]->(b)-[:S]->(c)`: hop 1 has a bound and b
  // new, after which b joins the set, so hop 2 has b bound and c new.
  std::vector<MergeHop> hops;
  for (const RawHop& r : raw) {
    MergeHop hop;
    hop.left = DALQ_TRY(node_spec(*r.left, bound, s));
    if (r.rel) {
      // Looked up before the left name is added below, so in `(x)-[:R]->(x)` with a new x neither
      // end carries a bound slot.
      hop.right = DALQ_TRY(node_spec(*r.right, bound, s));
      MergeRelSpec rel;
      rel.var = r.rel->var.value_or(std::string());
      rel.type = r.rel->type_.front();
      rel.props = DALQ_TRY(lower_merge_props(r.rel->properties, s));
      DALQ_TRY(check_null_constants(rel.props));
      rel.undirected = r.rel->direction == Direction::AnyD;
      hop.rel = std::move(rel);
      bound.insert(hop.right.var);
    }
    bound.insert(hop.left.var);
    hops.push_back(std::move(hop));
  }

  // The items, resolved; each goes to the end merged on its own that it
  // targets, else to the first hop that holds its target, else to the last.
  NameSet node_names, rel_names, scalars;
  for (const auto& [n, slot] : s.nodes) node_names.insert(n);
  for (const auto& [n, slot] : s.rels) rel_names.insert(n);
  for (const auto& [n, slot] : s.values) scalars.insert(n);
  const SetLoweringScope set_scope{node_names, rel_names, scalars, std::nullopt};
  // A missing name gives an empty optional, which compares unequal to any slot, so the comparisons
  // below need no separate test for it.
  const auto slot_of = [&](const ir::NameSlotMap& m, const std::string& name) -> std::optional<ir::Slot> {
    auto it = m.find(name);
    return it == m.end() ? std::nullopt : std::optional<ir::Slot>(it->second);
  };
  const auto holds = [&](const MergeHop& h, const std::pair<bool, ir::Slot>& t) {
    if (t.first) return h.rel && slot_of(s.rels, h.rel->var) == t.second;
    return slot_of(s.nodes, h.left.var) == t.second || (h.rel && slot_of(s.nodes, h.right.var) == t.second);
  };
  for (const bool on_create : {true, false}) {
    for (const auto& item : on_create ? clause.on_create_set : clause.on_match_set) {
      SymSetItem sym = DALQ_TRY(lower_set_item(item, set_scope));
      // Resolved one at a time, because the owner is chosen from the slot of this very item.
      std::vector<SetItem> resolved = DALQ_TRY(resolve_set_items({sym}, s.nodes, s.rels, s.values, s.paths));
      SetItem& r = resolved.front();
      const auto target = item_target(r);
      MergeHop* owner = &hops.back();
      // The first match wins: in a chain through b, an item on b goes to the hop where b is the
      // right end, not to the next one where it is the left.
      if (target)
        for (auto& h : hops)
          if (holds(h, *target)) {
            owner = &h;
            break;
          }
      // An end that is merged on its own may be created while the relationship's outcome is
      // decided separately, so its ON CREATE items belong to the end. ON MATCH items and
      // relationship items stay with the hop.
      if (on_create && target && !target->first && owner->rel) {
        MergeNodeSpec* end = nullptr;
        if (slot_of(s.nodes, owner->left.var) == target->second) end = &owner->left;
        else if (slot_of(s.nodes, owner->right.var) == target->second) end = &owner->right;
        if (end && end->merged_first()) {
          end->on_create.push_back(std::move(r));
          // The item has been moved from by now and must not reach the push below.
          continue;
        }
      }
      (on_create ? owner->on_create : owner->on_match).push_back(std::move(r));
    }
  }

  std::vector<WriteOp> out;
  for (auto& h : hops) {
    // Read before the hop is moved away. A single node has no relationship and so becomes a plain
    // Merge even when it is bound. The writes keep the hop order, since a later hop can refer to a
    // node slot of an earlier one.
    const bool between = h.rel && h.left.bound_slot && h.right.bound_slot;
    if (between) out.emplace_back(WriteOp::MergeBetween{std::move(h)});
    else out.emplace_back(WriteOp::Merge{std::move(h)});
  }
  return out;
}

}  // namespace dalq::lower
