/*
 * Turns the patterns of one MATCH and its optional WHERE into slot-numbered records for nodes,
 * single-hop relationships, variable-length segments and named paths, plus an optional filter over
 * whole rows. The patterns are walked first, because names need slots before the WHERE can be
 * resolved; inline v.key values stand as placeholders until then. The WHERE goes through the
 * symbolic builder, whose per-variable filters are placed on their records, or through a direct
 * lowering when the builder refuses it. Placeholders are replaced last, once the name maps are
 * complete. The result gathers in one MatchLowering, which is returned only when no step has
 * failed.
 */
#include "core/engine/lower/match_lowering.h"

#include <algorithm>
#include <limits>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/debug_text.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/filter_dnf.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/dynamic_expr.h"
#include "core/engine/lower/function_table.h"
#include "core/engine/lower/inline_property_values.h"
#include "core/engine/lower/pattern_predicates.h"
#include "core/engine/lower/resolution.h"
#include "core/engine/lower/where_lowering.h"

namespace dalq::lower {

using ir::Box;
using ir::Connective;
using ir::GraphVarKind;
using ir::PropOp;
using RO = ir::ResOperand;
using RE = ir::ResExpr;
using RF = ir::ResFilter;

namespace {

// Whether an expression or filter reads a named path of the MATCH: such a
// condition is tested over whole rows, never placed on one variable.
bool reads_named_path(const ir::SymExpr& e, const NameSlotMap& paths) {
  using SE = ir::SymExpr;
  using SG = ir::Graph<ir::SymVar>;
  if (const auto* v = e.as<SE::Var>()) return paths.count(v->var) > 0;
  if (const auto* g = e.as<SE::Graph>())
    return std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // These three forms hold the path's name in their own var field, so the child walk below
          // would not be the place to find it; the other graph forms answer false at once.
          if constexpr (std::is_same_v<T, SG::PathNodes> || std::is_same_v<T, SG::PathRels> ||
                        std::is_same_v<T, SG::PathLength>)
            return paths.count(x.var) > 0;
          else
            return false;
        },
        g->g.v);
  bool found = false;
  // The walk has no early exit, but the short circuit on found stops further descents after the
  // first hit.
  ir::for_each_expr_child(e, [&](const SE& c) { found = found || reads_named_path(c, paths); });
  return found;
}

bool reads_named_path(const ir::SymFilter& f, const NameSlotMap& paths) {
  using SF = ir::SymFilter;
  using SO = ir::SymOperand;
  // A bound column counts as well, because a path name compared directly can arrive as a plain
  // column name rather than as an expression.
  auto operand = [&](const SO& o) {
    if (const auto* x = std::get_if<SO::Expr>(&o.v)) return reads_named_path(*x->expr, paths);
    if (const auto* b = std::get_if<SO::BindCol>(&o.v)) return paths.count(b->name) > 0;
    return false;
  };
  if (const auto* p = f.as<SF::Pred>()) return operand(p->pred.lhs) || (p->pred.rhs && operand(*p->pred.rhs));
  if (const auto* n = f.as<SF::Not>()) return reads_named_path(*n->item, paths);
  // And and Or share one loop: items points at whichever list the filter holds and stays null for
  // any other form, which then reads no path.
  const std::vector<SF>* items = nullptr;
  if (const auto* a = f.as<SF::And>()) items = &a->items;
  if (const auto* o = f.as<SF::Or>()) items = &o->items;
  if (items)
    for (const auto& i : *items)
      if (reads_named_path(i, paths)) return true;
  return false;
}

// The sort has to come first, as std::unique drops only neighbouring equals: B, A, B becomes A, B,
// B and then A, B.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

RF pred(RO lhs, PropOp op, std::optional<RO> rhs) {
  return RF{RF::Pred{ir::ResPredicate{std::move(lhs), op, std::move(rhs)}}};
}

RO true_res_operand() { return RO{RO::Const{ir::prim_bool(true)}}; }

// The variable v of a value v.key (any key expression), else null.
const VarE* inline_ref_base(const AnalyzedExpr& v) {
  // Gives null for a.b.c too, since the base of the outer access is a.b and not a plain variable.
  const auto* g = std::get_if<GeneralOpE>(&v.v);
  const auto* pa = g ? std::get_if<GeneralOp::PropertyAccess>(&g->op.op) : nullptr;
  return pa ? std::get_if<VarE>(&pa->base->v) : nullptr;
}

// Call this only after inline_ref_base(v) has returned a variable: both std::get calls throw when
// v is not a property access.
const AnalyzedExpr* property_key_of(const AnalyzedExpr& v) {
  return std::get<GeneralOp::PropertyAccess>(std::get<GeneralOpE>(v.v).op.op).key.get();
}

// The filter of an inline property map; v.key values become placeholders that
// are replaced once every pattern variable is known.
Result<std::optional<RF>, EngineError> pattern_props_to_filter(std::uint64_t slot, GraphVarKind kind,
                                                               const std::optional<PropertyMap>& props,
                                                               InlineRefMap& refs) {
  // A missing map and an empty one both give no filter, so callers never see an And without items.
  if (!props || props->empty()) return std::optional<RF>{};
  std::vector<RF> preds;
  for (const auto& pe : *props) {
    const AnalyzedExpr& v = *pe.value;
    RO lhs = RO::Prop{kind, static_cast<Slot>(slot), pe.key};
    std::optional<RO> rhs;
    // The order of these cases matters: constants are settled first, then names, and only what is
    // left reaches the general lowering, which is given no variables.
    if (const auto* c = std::get_if<ValueE>(&v.v)) {
      rhs = RO{RO::Const{c->value}};
    } else if (auto folded = std::holds_alternative<ArithmeticE>(v.v) ? ir::fold_constant_expr(v) : std::nullopt) {
      // A fold that ends in NaN is carried as an expression; any other result, such as 3 for 1 +
      // 2, becomes a plain constant.
      if (ir::is_nan_constant(*folded)) rhs = RO{RO::Expr{ir::Box<RE>(ir::nan_quotient<Slot>())}};
      else rhs = RO{RO::Const{std::move(*folded)}};
    } else if (const auto* var = std::get_if<VarE>(&v.v)) {
      rhs = RO{RO::BindCol{var->name}};
    } else if (const auto* base = inline_ref_base(v); base && expr_static_name(*property_key_of(v))) {
      // For (b {x: a.y}) with b in slot 1, refs[{1, "x"}] holds {"a", "y"} and the right side is
      // written as key y of node slot 0. That slot is a dummy, because a may appear later in the
      // pattern; rewrite_prop_predicates must run before the filter is used.
      const std::string key2 = *expr_static_name(*property_key_of(v));
      refs[{slot, pe.key}] = {base->name, key2};
      rhs = RO{RO::Prop{GraphVarKind::Node, 0, key2}};
    } else {
      // Any other value reads no variable (the clause's lowering moved the
      // others into its WHERE): a list or map written element by element, a
      // parameter, or on a variable-length relationship any value of them.
      // It is computed once per statement and compared as a value.
      auto value = lower_dynamic_expr(v, {}, {}, {}, {});
      if (!value.ok())
        return make_err(invalid("Unsupported value for key '" + pe.key + "' in a pattern's property map: " +
                                value.error().message));
      rhs = RO{RO::Expr{ir::Box<RE>(std::move(value).value())}};
    }
    preds.push_back(pred(std::move(lhs), PropOp::Eq, std::move(rhs)));
  }
  // A lone predicate stays bare, so an And made here has at least two items.
  if (preds.size() == 1) return std::optional<RF>(std::move(preds[0]));
  return std::optional<RF>(RF{RF::And{std::move(preds)}});
}

void join_filter(std::optional<RF>& into, RF f) {
  into = ir::merge_filter_lists<Slot>(Connective::And, std::move(into), std::move(f));
}

// Replaces the placeholders of inline v.key values. An unknown v is an
// undefined variable: comparing with an arbitrary slot would be wrong.
Status<EngineError> rewrite_prop_predicates(RF& f, const InlineRefMap& refs, const NameSlotMap& values,
                                            const NameSlotMap& nodes, const NameSlotMap& rels) {
  if (auto* p = f.as<RF::Pred>()) {
    auto* l = std::get_if<RO::Prop>(&p->pred.lhs.v);
    auto* r = p->pred.rhs ? std::get_if<RO::Prop>(&p->pred.rhs->v) : nullptr;
    // A placeholder is an equality between two properties, so any other predicate is left as it is
    // and is not an error.
    if (p->pred.op != PropOp::Eq || !l || !r) return Unit{};
    auto it = refs.find({l->var, l->key});
    // Checking the right-hand key as well keeps ordinary comparisons out: with {1, "x"} recorded
    // as {"a", "y"}, the predicate b.x = c.z on slot 1 stays untouched.
    if (it == refs.end() || it->second.second != r->key) return Unit{};
    const auto& [var, key] = it->second;
    // Row values are looked up before nodes and relationships, so a value wins when a name is in
    // several maps. A marker key needs the expression form, which carries the value's slot; other
    // keys read a field of the row by name.
    if (auto vs = values.find(var); vs != values.end() && ir::is_row_value_marker_key(key))
      *p->pred.rhs = RO{RO::Expr{ir::Box<ir::ResExpr>(ir::row_key_access(vs->second, var, key))}};
    else if (values.count(var)) *p->pred.rhs = RO{RO::RowField{var, key}};
    else if (auto n = nodes.find(var); n != nodes.end()) *p->pred.rhs = RO{RO::Prop{GraphVarKind::Node, n->second, key}};
    else if (auto e = rels.find(var); e != rels.end()) *p->pred.rhs = RO{RO::Prop{GraphVarKind::Edge, e->second, key}};
    else return make_err(invalid("undefined variable '" + var + "'"));
    return Unit{};
  }
  // Rewrites the tree in place and stops at the first undefined variable, so after an error the
  // filter may be partly rewritten and should be dropped.
  if (auto* a = f.as<RF::And>()) {
    for (auto& c : a->items) DALQ_TRY(rewrite_prop_predicates(c, refs, values, nodes, rels));
  } else if (auto* o = f.as<RF::Or>()) {
    for (auto& c : o->items) DALQ_TRY(rewrite_prop_predicates(c, refs, values, nodes, rels));
  } else if (auto* n = f.as<RF::Not>()) {
    DALQ_TRY(rewrite_prop_predicates(*n->item, refs, values, nodes, rels));
  }
  return Unit{};
}

bool contains_aggregate(const AnalyzedExpr& e, const FunctionCatalogue& cat);

template <class T>
bool any_box(const T& b, const FunctionCatalogue& cat) {
  // An empty box counts as holding no aggregate, which spares the callers a null test before the
  // dereference.
  return b.get() && contains_aggregate(*b, cat);
}

// The function name is tested before its arguments, so count(x) is found at once and an aggregate
// nested in another call is found through the arguments. Expression kinds without a branch here
// answer false and are not searched.
bool contains_aggregate(const AnalyzedExpr& e, const FunctionCatalogue& cat) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FunctionE>) {
          if (lookup_aggregate_function(cat, x.name)) return true;
          for (const auto& a : x.args)
            if (contains_aggregate(a, cat)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, ComparisonOpE> || std::is_same_v<T, BooleanOpE> ||
                             std::is_same_v<T, ArithmeticE>) {
          // The right operand is optional in these three kinds, as in NOT or IS NULL, so its
          // presence is tested before it is read.
          return any_box(x.op.left, cat) || (x.op.right && any_box(*x.op.right, cat));
        } else if constexpr (std::is_same_v<T, StringOpE> || std::is_same_v<T, ListOpE>) {
          return any_box(x.op.left, cat) || any_box(x.op.right, cat);
        } else if constexpr (std::is_same_v<T, AliasE>) {
          return any_box(x.expr, cat);
        } else if constexpr (std::is_same_v<T, ListE>) {
          for (const auto& i : x.items)
            if (contains_aggregate(i, cat)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, GeneralOpE>) {
          if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&x.op.op)) return any_box(pa->base, cat);
          if (const auto* la = std::get_if<GeneralOp::ListAccess>(&x.op.op))
            return any_box(la->list, cat) || any_box(la->index, cat);
          return false;
        } else {
          return false;
        }
      },
      e.v);
}

// ---- direct WHERE lowering (used when the WHERE builder refuses) ------------

struct Direct {
  // The maps are borrowed, so they must outlive this object. The classifier it hands out captures
  // this and must not outlive it either.
  const NameSlotMap& slots;  // node and relationship names
  const NameSlotMap& nodes;
  const NameSlotMap& rels;

  // Gives nullopt both for an expression that is not variable.key and for a variable that is
  // neither node nor relationship; callers turn that into their own error message.
  std::optional<RO> prop_operand(const AnalyzedExpr& e) const {
    auto pa = as_var_property_access(e);
    if (!pa) return std::nullopt;
    if (auto n = nodes.find(pa->var); n != nodes.end()) return RO{RO::Prop{GraphVarKind::Node, n->second, pa->key}};
    if (auto r = rels.find(pa->var); r != rels.end()) return RO{RO::Prop{GraphVarKind::Edge, r->second, pa->key}};
    return std::nullopt;
  }

  static const PrimV* literal(const AnalyzedExpr& e) {
    const auto* v = std::get_if<ValueE>(&e.v);
    return v ? &v->value : nullptr;
  }

  // A pattern variable gives null here, so n.x = m with m a node is not mistaken for a comparison
  // with a bound column named m.
  const std::string* bind_var(const AnalyzedExpr& e) const {
    const auto* v = std::get_if<VarE>(&e.v);
    if (!v || nodes.count(v->name) || rels.count(v->name)) return nullptr;
    return &v->name;
  }

  // Used when the operands change sides: 5 < n.age becomes n.age > 5. Equality and inequality read
  // the same both ways and are returned unchanged.
  static PropOp mirror(PropOp op) {
    switch (op) {
      case PropOp::Lt: return PropOp::Gt;
      case PropOp::Gt: return PropOp::Lt;
      case PropOp::Lte: return PropOp::Gte;
      case PropOp::Gte: return PropOp::Lte;
      default: return op;
    }
  }

  // Puts the property on the left whatever the written order, mirroring the operator when the
  // sides swap. Literals are tried before bound columns, and two properties keep their order and
  // operator. The operands are moved only in the branch that returns, so the later tests still see
  // them whole.
  Result<RF, EngineError> comparison(PropOp op, const AnalyzedExpr& l, const AnalyzedExpr& r) const {
    auto lp = prop_operand(l);
    auto rp = prop_operand(r);
    // A comparison with null is itself null (the row is dropped): keep the
    // comparison, never turn it into IS NULL or leave out its operand.
    if (lp && literal(r)) return pred(std::move(*lp), op, RO{RO::Const{*literal(r)}});
    if (rp && literal(l)) return pred(std::move(*rp), mirror(op), RO{RO::Const{*literal(l)}});
    if (lp && bind_var(r)) return pred(std::move(*lp), op, RO{RO::BindCol{*bind_var(r)}});
    if (rp && bind_var(l)) return pred(std::move(*rp), mirror(op), RO{RO::BindCol{*bind_var(l)}});
    if (lp && rp) return pred(std::move(*lp), op, std::move(*rp));
    return make_err(invalid("a comparison here must be between a property and a value, or two properties"));
  }

  Classifier classifier() const {
    return [this](const std::string& n) {
      if (nodes.count(n)) return NameKind::Node;
      if (rels.count(n)) return NameKind::Relationship;
      return NameKind::Other;
    };
  }

  // Pattern predicates and EXISTS { pattern }: built as the WHERE builder
  // builds them, correlations resolved against the pattern's slots.
  Result<std::optional<RF>, EngineError> existential(const AnalyzedExpr& e) const {
    std::optional<ir::SymFilter> sym;
    if (const auto* pp = std::get_if<PatternPredicateE>(&e.v)) {
      sym = DALQ_TRY(lower_pattern_predicate_sym(pp->pred.pattern.elements, classifier())).first;
    } else if (const auto* ex = std::get_if<ExistentialSubqueryE>(&e.v)) {
      if (const auto* pw = std::get_if<ExistentialSubquery::PatternWhere>(&ex->sub.q))
        sym = DALQ_TRY(lower_exists_pattern_form(*pw, classifier()));
      else
        sym = lower_exists_clause_form(std::get<ExistentialSubquery::RegularQuery>(ex->sub.q).clauses, classifier());
    } else {
      return std::optional<RF>{};
    }
    return std::optional<RF>(DALQ_TRY(resolve_filter_sym(*sym, slots)));
  }

  Result<RF, EngineError> leaf(const AnalyzedExpr& e) const {
    if (auto ex = DALQ_TRY(existential(e))) return std::move(*ex);
    // The test asks whether prim_as_bool has a value, not whether it is true, so false is accepted
    // too. Each such literal becomes literal = true: false fails the test, and null = true is
    // null, which drops the row as well.
    if (const PrimV* v = literal(e); v && (ir::prim_is_null(*v) || ir::prim_as_bool(*v)))
      return pred(RO{RO::Const{*v}}, PropOp::Eq, true_res_operand());
    if (const auto* c = std::get_if<ComparisonOpE>(&e.v)) {
      // The null tests are handled before the check for a right operand, because they have none
      // and would be refused there.
      if (c->op.kind == ComparisonOpKind::IsNull || c->op.kind == ComparisonOpKind::IsNotNull) {
        bool is_null = c->op.kind == ComparisonOpKind::IsNull;
        auto p = prop_operand(*c->op.left);
        if (!p) return make_err(invalid(is_null ? "IS NULL needs property access" : "IS NOT NULL needs property access"));
        return pred(std::move(*p), is_null ? PropOp::IsNull : PropOp::IsNotNull, std::nullopt);
      }
      if (!c->op.right) return make_err(invalid("WHERE leaf must be comparison/predicate"));
      PropOp op = PropOp::Eq;
      switch (c->op.kind) {
        case ComparisonOpKind::Equals: op = PropOp::Eq; break;
        case ComparisonOpKind::NotEquals: op = PropOp::Ne; break;
        case ComparisonOpKind::LessThan: op = PropOp::Lt; break;
        case ComparisonOpKind::LessThanOrEqual: op = PropOp::Lte; break;
        case ComparisonOpKind::GreaterThan: op = PropOp::Gt; break;
        default: op = PropOp::Gte; break;
      }
      return comparison(op, *c->op.left, **c->op.right);
    }
    if (const auto* b = std::get_if<BooleanOpE>(&e.v); b && b->op.right) {
      // name doubles as the flag that one of the four operators matched. For any other kind it
      // stays null and the code falls through to the later forms, so the starting value of op is
      // never used.
      const char* name = nullptr;
      const char* lit_msg = nullptr;
      PropOp op = PropOp::In;
      switch (b->op.kind) {
        case BooleanOpKind::In: name = "IN needs prop"; lit_msg = "IN needs literal list"; op = PropOp::In; break;
        case BooleanOpKind::StartsWith:
          name = "STARTS WITH needs prop"; lit_msg = "STARTS WITH needs literal"; op = PropOp::StartsWith; break;
        case BooleanOpKind::EndsWith:
          name = "ENDS WITH needs prop"; lit_msg = "ENDS WITH needs literal"; op = PropOp::EndsWith; break;
        case BooleanOpKind::Contains:
          name = "CONTAINS needs prop"; lit_msg = "CONTAINS needs literal"; op = PropOp::Contains; break;
        default: break;
      }
      if (name) {
        auto p = prop_operand(*b->op.left);
        if (!p) return make_err(invalid(name));
        // Only a single constant value passes. A list still written element by element is a ListE,
        // not a ValueE, and is refused with lit_msg.
        const PrimV* lit = literal(**b->op.right);
        if (!lit) return make_err(invalid(lit_msg));
        return pred(std::move(*p), op, RO{RO::Const{*lit}});
      }
    }
    // A bare n.active is read as n.active = true, so a row where the property is null or missing
    // is dropped.
    if (auto pa = as_var_property_access(e)) {
      auto p = prop_operand(e);
      if (!p) return make_err(invalid("bare property predicate must be a property access"));
      return pred(std::move(*p), PropOp::Eq, true_res_operand());
    }
    if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
      // n:A:B becomes two label predicates under an And, each compared with true.
      // split_label_tests recognises just this shape, so both places must change together.
      if (const auto* al = std::get_if<GeneralOp::AddLabels>(&g->op.op)) {
        const auto* v = std::get_if<VarE>(&al->expr->v);
        auto n = v ? nodes.find(v->name) : nodes.end();
        if (!v || n == nodes.end() || al->labels.empty())
          return make_err(invalid("label predicate must be on a node variable"));
        std::vector<RF> preds;
        for (const auto& l : al->labels) preds.push_back(pred(RO{RO::Label{n->second, l}}, PropOp::Eq, true_res_operand()));
        if (preds.size() == 1) return std::move(preds[0]);
        return RF{RF::And{std::move(preds)}};
      }
      if (std::holds_alternative<GeneralOp::PropertyAccess>(g->op.op))
        return make_err(invalid("bare property predicate must be a property access"));
    }
    return make_err(invalid("WHERE leaf must be comparison/predicate"));
  }

  // Handles the connectives and leaves the rest to leaf. An And or Or without a right operand, and
  // kinds such as IN or STARTS WITH, break out of the switch and are lowered as leaves, while XOR
  // is refused here.
  Result<RF, EngineError> boolean(const AnalyzedExpr& e) const {
    if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
      switch (b->op.kind) {
        case BooleanOpKind::And:
        case BooleanOpKind::Or: {
          if (!b->op.right) break;
          RF l = DALQ_TRY(boolean(*b->op.left));
          RF r = DALQ_TRY(boolean(**b->op.right));
          std::vector<RF> items;
          items.push_back(std::move(l));
          items.push_back(std::move(r));
          if (b->op.kind == BooleanOpKind::And) return RF{RF::And{std::move(items)}};
          return RF{RF::Or{std::move(items)}};
        }
        case BooleanOpKind::Not:
          return RF{RF::Not{Box<RF>(DALQ_TRY(boolean(*b->op.left)))}};
        case BooleanOpKind::Xor:
          return make_err(invalid("XOR in WHERE not supported"));
        default:
          break;
      }
    }
    return leaf(e);
  }
};

}  // namespace

// The minimum is 1 and the maximum stays unset unless a literal bound says otherwise: *2..5 gives
// 2 and 5, *..3 gives 1 and 3, and a bare * gives 1 with no maximum.
ir::RangeSpec lower_hop_range(const HopRange& r) {
  ir::RangeSpec out;
  const AnalyzedExpr* lo = r.start && r.start->get() ? r.start->get() : nullptr;
  const AnalyzedExpr* hi = r.end && r.end->get() ? r.end->get() : nullptr;
  // The literal check guards std::get and the dereferences; it is also called with a null pointer
  // when the bound was left out, and must answer false then.
  out.min = ir::check_range_bound_literal(lo) ? *ir::prim_as_int(std::get<ValueE>(lo->v).value) : 1;
  if (ir::check_range_bound_literal(hi)) out.max = *ir::prim_as_int(std::get<ValueE>(hi->v).value);
  return out;
}

// Separates the labels that a filter requires of one slot from everything else it tests. Only And
// is entered, since a label under Or or Not is not required by itself: for slot 0, And[0:A,
// Or[0:B, p]] gives the label A and leaves the Or.
std::pair<std::vector<std::string>, std::optional<ResFilter>> split_label_tests(Slot slot, ResFilter f) {
  auto label_of = [slot](const RF& x) -> std::optional<std::string> {
    const auto* p = x.as<RF::Pred>();
    if (!p || p->pred.op != PropOp::Eq || !p->pred.rhs) return std::nullopt;
    const auto* l = std::get_if<RO::Label>(&p->pred.lhs.v);
    const auto* c = std::get_if<RO::Const>(&p->pred.rhs->v);
    // Tests on another slot, and comparisons with anything but true, are not required labels and
    // stay in the remaining filter.
    if (!l || l->var != slot || !c || ir::prim_as_bool(c->value) != std::optional<bool>(true)) return std::nullopt;
    return l->label;
  };
  if (f.is<RF::Pred>()) {
    if (auto l = label_of(f)) return {{*l}, std::nullopt};
    return {{}, std::move(f)};
  }
  if (auto* a = f.as<RF::And>()) {
    std::vector<std::string> labels;
    std::vector<RF> rest;
    for (auto& c : a->items) {
      auto [ls, r] = split_label_tests(slot, std::move(c));
      labels.insert(labels.end(), ls.begin(), ls.end());
      if (r) rest.push_back(std::move(*r));
    }
    // Rebuilds the smallest form: nothing when every item was a label, the bare item when one is
    // left, and an And only for two or more.
    if (rest.empty()) return {std::move(labels), std::nullopt};
    if (rest.size() == 1) return {std::move(labels), std::move(rest[0])};
    return {std::move(labels), RF{RF::And{std::move(rest)}}};
  }
  return {{}, std::move(f)};
}

void place_var_filter(Slot slot, ResFilter f, std::vector<NodePatternRecord>& nodes,
                      std::vector<RelPatternRecord>& rels, bool is_node) {
  if (is_node) {
    // Records normally sit at the index equal to their slot, so that position is tried first and
    // the linear search runs only when it does not match.
    auto it = slot < nodes.size() && nodes[slot].slot == slot
                  ? nodes.begin() + static_cast<std::ptrdiff_t>(slot)
                  : std::find_if(nodes.begin(), nodes.end(), [&](const NodePatternRecord& r) { return r.slot == slot; });
    if (it == nodes.end()) {
      NodePatternRecord rec;
      rec.slot = slot;
      nodes.push_back(std::move(rec));
      // push_back can reallocate the vector and invalidate it, so the iterator is taken again from
      // the end.
      it = nodes.end() - 1;
    }
    // Required labels go into the record's label list, kept sorted and free of duplicates; only
    // what is left is joined to its filter.
    auto [labels, rest] = split_label_tests(slot, std::move(f));
    it->labels.insert(it->labels.end(), labels.begin(), labels.end());
    sort_unique(it->labels);
    if (rest) join_filter(it->filter, std::move(*rest));
    return;
  }
  auto it = slot < rels.size() && rels[slot].index == slot
                ? rels.begin() + static_cast<std::ptrdiff_t>(slot)
                : std::find_if(rels.begin(), rels.end(), [&](const RelPatternRecord& r) { return r.index == slot; });
  if (it == rels.end()) {
    RelPatternRecord rec;
    rec.index = slot;
    rels.push_back(std::move(rec));
    it = rels.end() - 1;
  }
  // Relationship filters are joined whole, as label tests are split off for nodes alone.
  join_filter(it->filter, std::move(f));
}

Result<MatchLowering, EngineError> lower_match_clause(const FunctionCatalogue& catalogue,
                                                     const std::vector<PathPattern>& patterns,
                                                     const AnalyzedExpr* where,
                                                     const std::vector<std::string>& value_names,
                                                     Slot first_path_slot) {
  if (patterns.empty()) return make_err(invalid("MATCH requires one or more patterns"));
  // Shortest paths have a road of their own (runtime/native/varlen.cpp);
  // every other road would read the pattern's every walk.
  for (const PathPattern& p : patterns)
    if (p.shortest != 0)
      return make_err(invalid(std::string(p.shortest == 1 ? "shortestPath(...)" : "allShortestPaths(...)") +
                              " is not supported yet in this statement: the shortest paths are searched only for "
                              "a read of one MATCH"));
  // The recursion ends when there is nothing left to move, so the helper must return nothing when
  // given its own output. The slots are all assigned in that inner call, since no record exists
  // yet at this point.
  if (auto moved = DALQ_TRY(move_inline_values_to_where(patterns, where, value_names)))
    return lower_match_clause(catalogue, moved->patterns, moved->where ? &*moved->where : nullptr, value_names,
                              first_path_slot);
  MatchLowering m;
  m.first_path_slot = first_path_slot;
  std::uint32_t group = 0;

  // A named node is created once and reused, while an unnamed one gets a new slot each time:
  // (a)-->(b), (a)-->() gives a = 0, b = 1 and the last node 2. The slot is the index in both
  // m.nodes and m.node_names, which direct indexing relies on, so the two must grow together.
  auto intern_node = [&](const std::optional<std::string>& name) -> Slot {
    if (name) {
      auto it = m.node_map.find(*name);
      if (it != m.node_map.end()) return it->second;
    }
    Slot s = static_cast<Slot>(m.nodes.size());
    m.node_names.push_back(name ? *name : std::string());
    if (name) m.node_map.emplace(*name, s);
    NodePatternRecord rec;
    rec.slot = s;
    m.nodes.push_back(std::move(rec));
    return s;
  };
  // A node can occur several times in the patterns, so conditions add up: labels are united and
  // property filters joined by And. The reference rec stays valid because nothing here adds to
  // m.nodes.
  auto apply_node = [&](Slot s, const NodePattern& np) -> Status<EngineError> {
    auto& rec = m.nodes[s];
    rec.labels.insert(rec.labels.end(), np.labels.begin(), np.labels.end());
    sort_unique(rec.labels);
    auto f = DALQ_TRY(pattern_props_to_filter(s, GraphVarKind::Node, np.properties, m.node_inline_refs));
    if (f) {
      if (rec.filter) {
        std::vector<RF> two;
        two.push_back(std::move(*rec.filter));
        two.push_back(std::move(*f));
        rec.filter = RF{RF::And{std::move(two)}};
      } else {
        rec.filter = std::move(*f);
      }
    }
    return Unit{};
  };

  for (const auto& pp : patterns) {
    // An unnamed pattern without elements is a separator: it adds no records and only raises the
    // group number written on later relationships and segments.
    if (pp.elements.empty() && !pp.var) {
      // Stops at the largest value, since wrapping to 0 would put later relationships into the
      // first group.
      if (group != std::numeric_limits<std::uint32_t>::max()) ++group;
      continue;
    }
    if (pp.elements.empty() || !std::holds_alternative<NodePattern>(pp.elements[0]))
      return make_err(EngineError::internal("pattern must start with a node"));
    PathRecord path;
    const auto& first = std::get<NodePattern>(pp.elements[0]);
    Slot prev = intern_node(first.var);
    DALQ_TRY(apply_node(prev, first));
    path.nodes.push_back(prev);
    // Elements alternate node, relationship, node, so each step takes a relationship and the node
    // after it: (a)-[r]->(b)-[s]->(c) has five elements and i is 1, then 3. A trailing
    // relationship is caught by the i + 1 test.
    for (std::size_t i = 1; i < pp.elements.size(); i += 2) {
      const auto* rp = std::get_if<RelationPattern>(&pp.elements[i]);
      if (!rp) return make_err(EngineError::internal("expected relationship element"));
      if (i + 1 >= pp.elements.size() || !std::holds_alternative<NodePattern>(pp.elements[i + 1]))
        return make_err(EngineError::internal("relation must be followed by a node"));
      const auto& np = std::get<NodePattern>(pp.elements[i + 1]);
      Slot next = intern_node(np.var);
      DALQ_TRY(apply_node(next, np));
      // A ranged relationship becomes a segment, numbered apart from the single-hop ones. Its name
      // is not put in rel_map, because it later stands for a row value.
      if (rp->range) {
        SegmentPatternRecord seg;
        seg.index = m.segments.size();
        seg.range = lower_hop_range(*rp->range);
        seg.types = rp->type_;
        seg.name = rp->var;
        seg.filter = DALQ_TRY(pattern_props_to_filter(seg.index, GraphVarKind::Edge, rp->properties, m.segment_inline_refs));
        seg.left = prev;
        seg.right = next;
        seg.group = group;
        seg.direction = ir_direction_of(rp->direction);
        path.hops.push_back(static_cast<std::int64_t>(seg.index));
        m.segments.push_back(std::move(seg));
        path.has_var_length = true;
      } else {
        RelPatternRecord rel;
        rel.index = m.rels.size();
        rel.types = rp->type_;
        rel.filter = DALQ_TRY(pattern_props_to_filter(rel.index, GraphVarKind::Edge, rp->properties, m.rel_inline_refs));
        rel.left = prev;
        rel.right = next;
        rel.group = group;
        rel.direction = ir_direction_of(rp->direction);
        m.rel_names.push_back(rp->var ? *rp->var : std::string());
        if (rp->var) m.rel_map.emplace(*rp->var, static_cast<Slot>(rel.index));
        path.rels.push_back(rel.index);
        // -1 marks a single hop, whose index is the next one in path.rels, while a segment stores
        // its own index. For (a)-[r]->(b)-[*2..3]->(c) at the start of a MATCH, hops is [-1, 0],
        // rels is [0] and nodes is [0, 1, 2].
        path.hops.push_back(-1);
        m.rels.push_back(std::move(rel));
      }
      path.nodes.push_back(next);
      prev = next;
    }
    // Only named paths are kept; the record of an unnamed one is dropped after its nodes and
    // relationships have been added. Slots follow the caller's base: with first_path_slot 4, the
    // second named path gets index 1 and slot 5.
    if (pp.var && !m.path_map.count(*pp.var)) {
      path.index = m.paths.size();
      m.path_map.emplace(*pp.var, first_path_slot + static_cast<Slot>(path.index));
      m.paths.push_back(std::move(path));
    }
  }

  // A value's slot is its position in value_names, so the caller must pass the names in the order
  // its rows use.
  NameSlotMap values;
  for (std::size_t i = 0; i < value_names.size(); ++i) values.emplace(value_names[i], static_cast<Slot>(i));
  // A variable-length relationship's name is a value (its relationship
  // list), numbered after the caller's values when the caller lacks it.
  for (const auto& seg : m.segments)
    if (seg.name && !values.count(*seg.name)) values.emplace(*seg.name, static_cast<Slot>(values.size()));
  // Nodes and relationships are counted separately, so a node and a relationship may both have
  // slot 0 in this merged map. A slot alone does not tell which kind it belongs to.
  NameSlotMap id_map = ir::clone_map_extend(m.node_map, m.rel_map);

  auto place = [&](const std::string& name, const ir::SymFilter& f) -> Status<EngineError> {
    // A filter placed on one variable may still name a row value: it must be
    // one the caller binds.
    DALQ_TRY(check_global_filter_vars(f, SlotMaps{m.node_map, m.rel_map, m.path_map, values}));
    RF r = DALQ_TRY(resolve_filter_sym(f, id_map, values));
    // The name must be in node_map or rel_map, because at() throws for any other. The callers
    // below check this first or take their names from a split over node_map.
    if (auto n = m.node_map.find(name); n != m.node_map.end())
      place_var_filter(n->second, std::move(r), m.nodes, m.rels, true);
    else
      place_var_filter(m.rel_map.at(name), std::move(r), m.nodes, m.rels, false);
    return Unit{};
  };

  if (where) {
    // An aggregate has no rows to count before the MATCH has filtered them.
    if (contains_aggregate(*where, catalogue))
      return make_err(EngineError::invalid_query(
          "InvalidAggregation: an aggregating function cannot stand in the WHERE of MATCH; aggregate in a WITH and "
          "filter with its WHERE"));
    WhereRewriteContext ctx{&catalogue, {}};
    // A path's length is passed on only when it is fixed, as the number of its relationships; one
    // variable-length hop leaves it unknown. Subtracting first_path_slot turns the slot back into
    // an index in m.paths.
    for (const auto& [name, idx] : m.path_map) {
      const PathRecord& p = m.paths[idx - m.first_path_slot];
      ctx.named_paths.push_back({name, p.has_var_length ? std::nullopt : std::optional<std::size_t>(p.rels.size())});
    }
    AnalyzedExpr rewritten = lower_where_expression(*where, ctx);
    Classifier cl = [&](const std::string& n) {
      if (m.node_map.count(n)) return NameKind::Node;
      if (m.rel_map.count(n)) return NameKind::Relationship;
      return NameKind::Other;
    };
    // Runs on the WHERE as written rather than on the rewritten form, and an error here is final:
    // the direct lowering is not tried.
    DALQ_TRY(check_where_boolean_operands(*where, cl));
    // Kept as a result instead of being unwrapped, because a failure here leads to the direct
    // lowering and its message is still needed if that fails too.
    auto lowered = lower_where_predicate(rewritten, cl);
    if (lowered.ok()) {
      WhereResult& wr = *lowered;
      std::optional<ir::SymFilter> global;
      // The builder may file a condition under a name that is neither node nor relationship, or
      // one that also reads a path. Both kinds are joined to the global filter, which is tested
      // over whole rows.
      for (auto& [name, f] : wr.vars) {
        if ((m.node_map.count(name) || m.rel_map.count(name)) && !reads_named_path(f, m.path_map))
          DALQ_TRY(place(name, f));
        else global = ir::merge_filter_lists<ir::SymVar>(Connective::And, std::move(global), std::move(f));
      }
      if (wr.global) global = ir::merge_filter_lists<ir::SymVar>(Connective::And, std::move(global), std::move(*wr.global));
      if (global) {
        // Node/value equalities left global become filters of their node.
        std::map<std::string, ir::SymFilter> per_node;
        std::vector<ir::SymFilter> remaining;
        split_node_scalar_equalities(std::move(*global), m.node_map, values, per_node, remaining);
        // The filter has been moved from, so it is reset and then built again from the parts that
        // no single node could take.
        global.reset();
        for (auto& [name, f] : per_node) DALQ_TRY(place(name, f));
        for (auto& f : remaining)
          global = ir::merge_filter_lists<ir::SymVar>(Connective::And, std::move(global), std::move(f));
      }
      if (global) {
        // Records the names that the global filter takes from outside the pattern, sorted and
        // without duplicates; nodes, relationships and paths of this MATCH are left out.
        std::vector<std::string> names;
        collect_filter_var_names(*global, names);
        for (const auto& n : names)
          if (!m.node_map.count(n) && !m.rel_map.count(n) && !m.path_map.count(n)) m.global_names.push_back(n);
        sort_unique(m.global_names);
        SlotMaps maps{m.node_map, m.rel_map, m.path_map, values};
        m.global_filter = DALQ_TRY(resolve_filter_guarded(*global, maps));
      }
    } else {
      Direct d{id_map, m.node_map, m.rel_map};
      auto direct = d.boolean(rewritten);
      if (!direct.ok()) {
        // An error that belongs to a table call in the WHERE is reported alone, ahead of the
        // message that joins both failed attempts.
        if (auto own = table_call_error(*where)) return make_err(std::move(*own));
        return make_err(invalid("unsupported WHERE expression: " + lowered.error().message +
                                "; fallback failed: " + direct.error().message));
      }
      // Labels the whole WHERE requires of a node are label-group conditions
      // of its record; the rest stays global.
      std::optional<RF> g = std::move(direct).value();
      for (const auto& [name, slot] : m.node_map) {
        if (!g) break;
        // The filter is threaded through the nodes: each pass takes out one slot's labels and
        // hands on the rest. From a:A AND b:B AND a.x = 1, the passes for a and b leave only a.x =
        // 1; if nothing is left the loop stops, as there is no filter to move.
        auto [labels, rest] = split_label_tests(slot, std::move(*g));
        g = std::move(rest);
        auto& rec = m.nodes[slot];
        rec.labels.insert(rec.labels.end(), labels.begin(), labels.end());
        sort_unique(rec.labels);
      }
      m.global_filter = std::move(g);
    }
  }

  // Waits until here because a placeholder may name a node or relationship that appears later in
  // the patterns. Each record kind has its own reference map: entries are keyed by slot and
  // property, and node 0 and relationship 0 would collide in a shared one.
  for (auto& n : m.nodes)
    if (n.filter) DALQ_TRY(rewrite_prop_predicates(*n.filter, m.node_inline_refs, values, m.node_map, m.rel_map));
  for (auto& r : m.rels)
    if (r.filter) DALQ_TRY(rewrite_prop_predicates(*r.filter, m.rel_inline_refs, values, m.node_map, m.rel_map));
  for (auto& s : m.segments)
    if (s.filter) DALQ_TRY(rewrite_prop_predicates(*s.filter, m.segment_inline_refs, values, m.node_map, m.rel_map));
  return m;
}

// AnyD breaks out to the final return, which also covers a value outside the enumerators. With no
// default label, a compiler can warn when a new direction is added but not handled.
ir::IRDirection ir_direction_of(Direction d) {
  switch (d) {
    case Direction::LeftD: return ir::IRDirection::Left;
    case Direction::RightD: return ir::IRDirection::Right;
    case Direction::AnyD: break;
  }
  return ir::IRDirection::Any;
}

}  // namespace dalq::lower
