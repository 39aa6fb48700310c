/*
 * Turns the items of a RETURN or WITH, with its DISTINCT, WHERE, ORDER BY, SKIP and LIMIT, into IR
 * columns and expressions. The projection step first rewrites the syntax tree: it expands stars,
 * adds hidden sort columns and pulls nested aggregates out. It then lowers each group of items and
 * merges the columns by the item they came from. Names starting with two underscores tie these
 * steps together, so every step must agree on them. Checks of names run on the rewritten tree
 * before lowering, and the first error ends the work. Separate helpers find graph-valued columns
 * and join a MATCH to its projection.
 */
#include "core/engine/lower/projection.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/debug_text.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/block_collectors.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/far_end_walks.h"
#include "core/engine/lower/function_table.h"
#include "core/engine/lower/item_names.h"
#include "core/engine/lower/row_expr.h"
#include "core/engine/lower/where_lowering.h"
#include "ql/analyzer/expr_children.h"

namespace dalq::lower {

using ir::AggArg;
using ir::AggItem;
using ir::AggKind;
using ir::ProjectionPhase;
using ir::ReturnItem;
using E = ir::SymExpr;

// True unless the name starts with two underscores: "_x" is a user column, "__ob_0", "__agg_0" and
// "__unwind" are not. Star expansion relies on this to keep internal names out of the result.
bool is_user_column_name(const std::string& name) { return name.rfind("__", 0) != 0; }

namespace {

NameSet names_of(const ir::NameSlotMap& m) {
  NameSet s;
  for (const auto& [k, v] : m) s.insert(k);
  return s;
}

// Joins the arguments as written, for error messages only; an empty list gives an empty string.
std::string args_text(const std::vector<AnalyzedExpr>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + expr_shown(args[i]);
  return s;
}
// The column name comes from the alias, else from the expression's own rendered text, else from
// the fallback, so a column is not left without a name.
std::string name_or(const std::optional<std::string>& alias, const AnalyzedExpr& e, const std::string& fallback) {
  if (alias) return *alias;
  if (auto d = try_render_return_item_name(e)) return *d;
  return fallback;
}

// The phase defaults to PreAgg, the value being read from the rows before grouping. Expressions
// that read finished aggregates must pass PostAgg, because the later renaming of grouping columns
// looks at the phase.
ReturnItem scalar(E e, std::string alias, ProjectionPhase phase = ProjectionPhase::PreAgg) {
  return ReturnItem{ReturnItem::Scalar{std::move(e), std::move(alias), phase}};
}

}  // namespace

Result<ReturnProjection, EngineError> build_return_projection(
    const FunctionCatalogue& catalogue, const std::vector<AnalyzedExpr>& items, const std::vector<SortItem>& order_by,
    const ir::NameSlotMap& node_vars, const ir::NameSlotMap& rel_vars, const ir::NameSlotMap& path_vars,
    const NameSet& var_length_rels, const std::vector<PathBinding>& path_bindings) {
  // Each item yields exactly one column or ends the call with an error, so out.items and
  // out.sources stay parallel. Stars are not expanded here: the caller must have done that, or "*"
  // would be taken for a plain variable.
  ReturnProjection out;
  const NameSet nodes = names_of(node_vars), rels = names_of(rel_vars), paths = names_of(path_vars);
  // The catalogue's functions get the slot maps through this scope, while the general expression
  // lowering behind scalar_of needs only the three name sets.
  ProjectionScope scope{&catalogue, node_vars, rel_vars, path_vars, path_bindings};
  auto scalar_of = [&](const AnalyzedExpr& e) { return build_return_scalar_expr(e, nodes, rels, paths); };

  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    // The alias is peeled off first, so the tests below see the expression itself. Each branch
    // either fills item or returns, which is why item can be dereferenced after the chain.
    const AnalyzedExpr* e = &items[pos];
    std::optional<std::string> alias;
    if (const auto* a = std::get_if<AliasE>(&e->v)) {
      alias = a->name;
      e = a->expr.get();
    }
    std::optional<ReturnItem> item;
    if (const auto* v = std::get_if<ValueE>(&e->v)) {
      item = scalar(E{E::Const{v->value}}, name_or(alias, *e, "expr"));
    } else if (std::holds_alternative<ListE>(e->v) || std::holds_alternative<MapE>(e->v)) {
      item = scalar(DALQ_TRY(scalar_of(*e)), name_or(alias, *e, "expr"));
    } else if (std::holds_alternative<ArithmeticE>(e->v)) {
      // Arithmetic over constants is computed now: 1 + 2 becomes the constant 3. The column name
      // still comes from the expression as written, not from the result.
      if (auto c = ir::fold_constant_expr(*e)) {
        item = scalar(E{E::Const{std::move(*c)}}, name_or(alias, *e, "expr"));
      } else {
        // A column that cannot be computed is an error, never a missing column.
        item = scalar(DALQ_TRY(scalar_of(*e)), name_or(alias, *e, "expr"));
      }
    } else if (const auto* var = std::get_if<VarE>(&e->v)) {
      // The order of the lookups decides what a name means: node, variable-length relationship,
      // relationship, path. A name found in none of them becomes a plain row variable without an
      // error, so undefined names must be caught beforehand by find_undefined_variable.
      std::string name = alias ? *alias : var->name;
      if (auto s = ir::slot_of(node_vars, var->name)) item = ReturnItem{ReturnItem::Node{*s, name}};
      // A variable-length relationship's name is its own list value (never
      // another path's relationships).
      else if (var_length_rels.count(var->name)) item = scalar(E{E::Var{var->name}}, name);
      else if (auto r = ir::slot_of(rel_vars, var->name)) item = ReturnItem{ReturnItem::Edge{*r, name}};
      else if (auto p = ir::slot_of(path_vars, var->name)) item = ReturnItem{ReturnItem::Path{*p, name}};
      else item = scalar(E{E::Var{var->name}}, name);
    } else if (auto pa = as_var_property_access(*e)) {
      // Without an alias the column is called after the access, e.g. "a.age". A base that is
      // neither node nor relationship is read as a key of a row value.
      std::string name = alias ? *alias : pa->var + "." + pa->key;
      if (auto s = ir::slot_of(node_vars, pa->var)) item = ReturnItem{ReturnItem::NodeProperty{*s, pa->key, name}};
      else if (auto r = ir::slot_of(rel_vars, pa->var)) item = ReturnItem{ReturnItem::EdgeProperty{*r, pa->key, name}};
      else item = scalar(ir::row_key_access(pa->var, pa->key), name);
    } else if (const auto* g = std::get_if<GeneralOpE>(&e->v);
               g && std::holds_alternative<GeneralOp::PropertyAccess>(g->op.op)) {
      item = scalar(DALQ_TRY(scalar_of(*e)), name_or(alias, *e, "expr"));
    } else if (const auto* f = std::get_if<FunctionE>(&e->v)) {
      const std::string l = ascii_lower(f->name);
      // coalesce is handled ahead of the catalogue: its arguments become a chain of if-null
      // expressions, and a call without arguments gives null. With DISTINCT it skips this branch
      // and goes on to the lookups below.
      if (!f->distinct && l == "coalesce") {
        std::vector<E> args;
        for (const auto& a : f->args) args.push_back(DALQ_TRY(scalar_of(a)));
        E acc = E::Const{ir::prim_null()};
        if (!args.empty()) acc = DALQ_TRY(build_if_null_chain(std::move(args)));
        item = scalar(std::move(acc), name_or(alias, *e, "coalesce"));
      } else if (const AggregateFunction* agg = lookup_aggregate_function(catalogue, f->name)) {
        // The aggregate is tried with the real scope first. Only if that fails, and the rows come
        // from an unwind, is a second attempt made with a changed scope.
        auto lowered = agg->lower_aggregate(f->args, f->distinct, alias, scope);
        if (!lowered.ok() && node_vars.count("__unwind")) {
          // Names the aggregate cannot place may stand for the unwound row.
          std::vector<std::string> unbound;
          // Only arguments that are bare variables are considered; a name deeper inside an
          // argument is not collected.
          for (const auto& a : f->args)
            if (const auto* av = std::get_if<VarE>(&a.v);
                av && !node_vars.count(av->name) && !rel_vars.count(av->name) && !path_vars.count(av->name) &&
                !var_length_rels.count(av->name))
              unbound.push_back(av->name);
          if (!unbound.empty()) {
            // The retry works on a copy of the scope in which each unplaced name points to the
            // slot of "__unwind". The shared scope stays as it was for the items that follow.
            ProjectionScope retry = scope;
            for (const auto& n : unbound) retry.node_vars[n] = node_vars.at("__unwind");
            lowered = agg->lower_aggregate(f->args, f->distinct, alias, retry);
          }
        }
        // A failing aggregate ends the statement; it is never dropped.
        if (!lowered.ok()) return make_err(invalid(lowered.error()));
        AggItem a = std::move(lowered).value();
        // Without an alias the text of the call as written replaces the name the catalogue gave,
        // if that text can be rendered.
        if (!alias)
          if (auto d = try_render_return_item_name(*e)) a.alias = *d;
        item = ReturnItem{ReturnItem::Agg{std::move(a)}};
      } else if (f->distinct) {
        // Reached only when the aggregate lookup found nothing, so DISTINCT inside an aggregate
        // call is not affected.
        return make_err(invalid("DISTINCT is only supported for aggregate functions: " + f->name));
      } else if (const ScalarFunction* sf = lookup_scalar_function(catalogue, f->name)) {
        // The catalogue answers in one of three ways: an error, a finished item, or neither. In
        // the last case the general expression lowering below takes over.
        ScalarReturnOutcome o = sf->lower_return(f->args, scope, alias);
        if (const auto* err = std::get_if<CatalogueError>(&o)) return make_err(invalid(err->text));
        if (auto* ri = std::get_if<ReturnItem>(&o)) {
          if (!alias)
            if (auto d = try_render_return_item_name(*e)) ir::return_item_alias(*ri) = *d;
          item = std::move(*ri);
        } else {
          auto s = scalar_of(*e);
          // The expression lowering's own message says what the argument
          // should have been.
          if (!s.ok()) return make_err(std::move(s).error());
          item = scalar(std::move(s).value(), name_or(alias, *e, f->name));
        }
      } else {
        // A function in neither catalogue table may still be known to the expression lowering, so
        // it is tried before the name is reported as unknown.
        auto s = scalar_of(*e);
        if (!s.ok()) {
          // A known function keeps its own message (arity, argument kinds,
          // an invalid temporal literal), never an unknown function.
          if (is_table_function(f->name) || is_temporal_function_name(f->name)) return make_err(std::move(s).error());
          return make_err(invalid("Unknown function in RETURN: " + f->name + "(" + args_text(f->args) + ")"));
        }
        item = scalar(std::move(s).value(), name_or(alias, *e, f->name));
      }
    } else {
      auto s = scalar_of(*e);
      // A list or pattern comprehension says what of it is refused (id() of
      // its element, a pattern it cannot read).
      if (!s.ok() && (std::holds_alternative<PatternComprehensionE>(e->v) ||
                      std::holds_alternative<ListComprehensionE>(e->v)))
        return make_err(std::move(s).error());
      if (!s.ok()) return make_err(invalid("Unsupported expression in RETURN/WITH projection: " + expr_shown(*e)));
      item = scalar(std::move(s).value(), name_or(alias, *e, "expr"));
    }
    if (std::holds_alternative<ReturnItem::Agg>(item->v)) out.has_aggregate = true;
    out.items.push_back(std::move(*item));
    // Records which input each column came from; lower_projection_clause uses it to put the
    // columns back in written order.
    out.sources.push_back(pos);
  }
  // Only sort keys that are a variable or an alias give a name here, anything else is skipped.
  // lower_projection_clause therefore turns every key into a variable before calling.
  for (const auto& s : order_by) {
    SortDirection d = s.order == Clause::SortOrder::Descending ? SortDirection::Desc : SortDirection::Asc;
    if (const auto* a = std::get_if<AliasE>(&s.expr.v)) out.order_by_names.push_back({a->name, d});
    else if (const auto* v = std::get_if<VarE>(&s.expr.v)) out.order_by_names.push_back({v->name, d});
  }
  return out;
}

// ---- projection clauses -------------------------------------------------------

Status<EngineError> find_undefined_variable(const AnalyzedExpr& e, const NameSet& scope, const NameSet& more,
                                            NameSet& locals) {
  // The walk carries the names bound by enclosing comprehensions in locals and removes what it
  // added before returning, on errors too. A name is accepted if it is in scope, in more or in
  // locals. The two fixed sets let a caller combine the graph names with another group of names
  // without building a union.
  auto check = [&](const AnalyzedExpr& c) { return find_undefined_variable(c, scope, more, locals); };
  // A missing optional part, such as a comprehension without WHERE, counts as correct.
  auto opt = [&](const OptExprBox& b) { return b && b->get() ? check(**b) : Status<EngineError>(Unit{}); };
  if (const auto* v = std::get_if<VarE>(&e.v)) {
    if (v->name == "*" || scope.count(v->name) || more.count(v->name) || locals.count(v->name)) return Unit{};
    return make_err(invalid("undefined variable '" + v->name + "'"));
  }
  if (const auto* c = std::get_if<ListComprehensionE>(&e.v)) {
    // The list is checked before the variable is bound: in [x IN x | x + 1] the second x must
    // exist outside the comprehension.
    if (c->comp.iterator.expression.get()) DALQ_TRY(check(*c->comp.iterator.expression));
    const std::string& var = c->comp.iterator.var;
    // A nested comprehension may reuse the name. In [x IN xs | [x IN x.ys | x]] the inner one
    // finds x already there and must not erase it, or the rest of the outer one would see x as
    // undefined.
    const bool had = locals.count(var);
    locals.insert(var);
    auto st = opt(c->comp.condition);
    if (st.ok()) st = opt(c->comp.transform);
    if (!had) locals.erase(var);
    return st;
  }
  if (const auto* pc = std::get_if<PatternComprehensionE>(&e.v)) {
    // The pattern binds names of its own, which its WHERE and result read.
    std::vector<std::string> added;
    // insert tells whether the name is new, and only new names go into added. A name that an outer
    // comprehension bound survives the cleanup below.
    for (const auto* path : {&pc->comp.var_assign, &pc->comp.pattern.var})
      if (*path && locals.insert(**path).second) added.push_back(**path);
    for (const auto& el : pc->comp.pattern.elements) {
      const auto& var = std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var
                                                                : std::get<RelationPattern>(el).var;
      if (var && locals.insert(*var).second) added.push_back(*var);
    }
    auto st = opt(pc->comp.where_);
    if (st.ok() && pc->comp.expr.get()) st = check(*pc->comp.expr);
    for (const auto& v : added) locals.erase(v);
    return st;
  }
  // Patterns and subqueries can introduce variables of their own, so they are accepted whole: this
  // walk does not report names inside them.
  if (std::holds_alternative<PatternPredicateE>(e.v) || std::holds_alternative<ExistentialSubqueryE>(e.v))
    return Unit{};
  if (const auto* g = std::get_if<GeneralOpE>(&e.v)) {
    // In a.age the key is a literal name and only the base is checked. A key without a static name
    // is an expression of its own, and its variables are checked too.
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) {
      if (pa->base.get()) DALQ_TRY(check(*pa->base));
      if (!pa->key.get() || expr_static_name(*pa->key)) return Unit{};
      return check(*pa->key);
    }
    // These update operators are accepted without looking at their operands.
    if (std::holds_alternative<GeneralOp::PlusPrime>(g->op.op) || std::holds_alternative<GeneralOp::Assign>(g->op.op) ||
        std::holds_alternative<GeneralOp::PlusAssign>(g->op.op))
      return Unit{};
  }
  // The child visitor cannot be stopped, so the test of st skips the remaining children after the
  // first error and keeps that error.
  Status<EngineError> st = Unit{};
  for_each_child_expr(e, [&](const AnalyzedExpr& c) {
    if (st.ok()) st = check(c);
  });
  return st;
}

namespace {

// count is recognised by its name in any letter case, even if the catalogue has no entry for it.
// Code that later looks the call up must therefore handle a null result.
bool is_aggregate_call(const AnalyzedExpr& e, const FunctionCatalogue& cat) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  return f && (ascii_iequals(f->name, "count") || lookup_aggregate_function(cat, f->name));
}

// Replaces aggregate calls nested inside a larger expression by "__agg_{}"
// variables, recording each call.
struct Extractor {
  explicit Extractor(const FunctionCatalogue& c) : cat(c) {}
  const FunctionCatalogue& cat;
  // Numbers run on for as long as one Extractor is used. All items of a projection must share one,
  // or two columns would both be called "__agg_0"; the throwaway probes use their own.
  std::size_t counter = 0;
  // In the order of the numbers: entry 0 holds the call that "__agg_0" stands for.
  std::vector<AnalyzedExpr> extracted;  // AliasE("__agg_{}", call)

  // Aggregates are looked for in operators, lists, maps, call arguments
  // (quantifiers are calls over a comprehension), CASE, list comprehensions,
  // property bases, list accesses and slices; not in aliases or pattern
  // comprehensions.
  static bool enters(const AnalyzedExpr& e) {
    // Of the general operators only these three are entered; the others are left untouched and
    // count as having no aggregate.
    if (const auto* g = std::get_if<GeneralOpE>(&e.v))
      return std::holds_alternative<GeneralOp::PropertyAccess>(g->op.op) ||
             std::holds_alternative<GeneralOp::ListAccess>(g->op.op) ||
             std::holds_alternative<GeneralOp::ListSlice>(g->op.op);
    return std::holds_alternative<StringOpE>(e.v) || std::holds_alternative<ListOpE>(e.v) ||
           std::holds_alternative<ComparisonOpE>(e.v) || std::holds_alternative<BooleanOpE>(e.v) ||
           std::holds_alternative<ArithmeticE>(e.v) || std::holds_alternative<ListE>(e.v) ||
           std::holds_alternative<FunctionE>(e.v) || std::holds_alternative<MapE>(e.v) ||
           std::holds_alternative<CaseE>(e.v) || std::holds_alternative<ListComprehensionE>(e.v);
  }

  std::vector<std::string> locals;  // comprehension variables around the walk
  // The first error met. The walk returns only whether it extracted something and goes on after an
  // error, so whoever keeps the rewritten expression must look here afterwards.
  std::optional<EngineError> error;

  // Searches the whole expression, so a local buried deep in the argument, as in count(x.k + 1),
  // is found as well.
  bool reads_local(const AnalyzedExpr& e) const {
    if (const auto* v = std::get_if<VarE>(&e.v))
      return std::find(locals.begin(), locals.end(), v->name) != locals.end();
    bool any = false;
    for_each_child_expr(e, [&](const AnalyzedExpr& c) { any = any || reads_local(c); });
    return any;
  }

  // Rewrites e in place and returns whether it extracted anything. For a.age + count(*) * 2 it
  // leaves a.age + __agg_0 * 2 and records count(*) under "__agg_0". The arguments of an extracted
  // call are not walked, so they stay in the recorded call as written.
  bool walk(AnalyzedExpr& e) {
    if (is_aggregate_call(e, cat)) {
      // An aggregate runs over the group's rows, not over a list's elements.
      if (!error && reads_local(e))
        error = invalid("an aggregate function cannot read the variable of a list comprehension or quantifier: " +
                        expr_shown(e));
      std::string name = "__agg_" + std::to_string(counter++);
      // The call must be recorded before the next line overwrites it with the variable.
      extracted.push_back(AliasE{ExprBox(e), name});
      e = make_var(name);
      return true;
    }
    if (!enters(e)) return false;
    if (auto* lc = std::get_if<ListComprehensionE>(&e.v)) {
      // The list is walked before the variable becomes local: in [x IN collect(n.v) | x * 2] the
      // aggregate makes the list and is allowed.
      bool any = walk(*lc->comp.iterator.expression);
      locals.push_back(lc->comp.iterator.var);
      // walk stands on the left of || here and below so that it runs even when any is already
      // true; the other way round, later aggregates would stay unextracted.
      if (lc->comp.condition) any = walk(**lc->comp.condition) || any;
      if (lc->comp.transform) any = walk(**lc->comp.transform) || any;
      locals.pop_back();
      return any;
    }
    bool any = false;
    // The key of a property access is a name, never an aggregate.
    for_each_child_expr(e, [&](AnalyzedExpr& c) { any = walk(c) || any; });
    return any;
  }

  // The item itself (behind an alias too) stays when it is an aggregate call.
  bool apply(AnalyzedExpr& item) {
    // A column that is nothing but an aggregate needs no hidden column, so it is left alone and
    // false is returned. A caller that wants to know whether an item aggregates must test
    // is_aggregate_call as well.
    AnalyzedExpr* e = &item;
    if (auto* a = std::get_if<AliasE>(&e->v)) e = a->expr.get();
    if (is_aggregate_call(*e, cat)) return false;
    return walk(*e);
  }
};

// x.k where x is a value carried from earlier rows (no graph variable in
// scope) and k a literal name.
std::optional<std::pair<std::string, std::string>> carried_map_access(const AnalyzedExpr& e, const NameSet& scope) {
  const auto* g = std::get_if<GeneralOpE>(&e.v);
  const auto* pa = g ? std::get_if<GeneralOp::PropertyAccess>(&g->op.op) : nullptr;
  if (!pa) return std::nullopt;
  const auto* base = std::get_if<VarE>(&pa->base->v);
  // A name in scope is left to the catalogue, which can read properties of nodes and
  // relationships.
  if (!base || scope.count(base->name)) return std::nullopt;
  auto key = expr_static_name(*pa->key);
  if (!key) return std::nullopt;
  return std::make_pair(base->name, *key);
}

// count(x.k), and the other aggregates of one argument, over a carried map
// access: the aggregate of the lowered property access. The catalogue's
// aggregates know only properties of nodes and relationships.
struct CarriedAggregate {
  AnalyzedExpr arg;
  AggKind kind;
  bool distinct;
  std::string name;  // the default column name, e.g. "count(x.k)"
};
std::optional<CarriedAggregate> aggregate_of_carried_map_access(const AnalyzedExpr& e, const NameSet& scope) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  // Calls with another number of arguments are left to the catalogue.
  if (!f || f->args.size() != 1) return std::nullopt;
  static const std::pair<const char*, AggKind> kKinds[] = {{"count", AggKind::Count}, {"sum", AggKind::Sum},
                                                          {"avg", AggKind::Avg},     {"min", AggKind::Min},
                                                          {"max", AggKind::Max},     {"collect", AggKind::Collect}};
  const std::pair<const char*, AggKind>* kind = nullptr;
  for (const auto& k : kKinds)
    if (ascii_iequals(f->name, k.first)) kind = &k;
  if (!kind) return std::nullopt;
  auto access = carried_map_access(f->args[0], scope);
  if (!access) return std::nullopt;
  // The name is built from the table's lower-case spelling: COUNT(DISTINCT x.k) gives
  // "count(DISTINCT x.k)". It is used only where the item has no alias.
  return CarriedAggregate{f->args[0], kind->second, f->distinct,
                          fmt::format("{}({}{}.{})", kind->first, f->distinct ? "DISTINCT " : "", access->first,
                                      access->second)};
}

// A sort key of a grouping projection reads projected names only, outside its
// aggregate calls (whose arguments range over the group's rows).
// A part of it equal to a projected item reads that item.
void replace_projected_parts(AnalyzedExpr& e, const std::vector<AnalyzedExpr>& items) {
  // Each node is compared as a whole before its children, so the largest matching part wins. With
  // the item n.age + 1 AS k, the key (n.age + 1) * 2 becomes __projected * 2, and n is no longer
  // seen as an unprojected name.
  for (const auto& it : items) {
    const auto* a = std::get_if<AliasE>(&it.v);
    if (a ? *a->expr == e : it == e) {
      e = make_var("__projected");
      return;
    }
  }
  for_each_child_expr(e, [&](AnalyzedExpr& c) { replace_projected_parts(c, items); });
}

// Replaces each property of a projected name (a.age with a projected) by a
// variable that make_hidden names; a comprehension's own variable is left.
template <class F>
void hoist_key_properties(AnalyzedExpr& e, const NameSet& keys, F&& make_hidden,
                          std::vector<std::string>* locals = nullptr) {
  // The outermost call passes no locals and uses its own list; nested calls share it through the
  // pointer. It holds the comprehension variables around the current node.
  std::vector<std::string> own;
  if (!locals) locals = &own;
  if (auto* g = std::get_if<GeneralOpE>(&e.v)) {
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) {
      const auto* base = std::get_if<VarE>(&pa->base->v);
      // All four conditions are needed: the base is a variable, it is a projected name, the key is
      // a literal name, and no surrounding comprehension has rebound the base.
      if (base && keys.count(base->name) && expr_static_name(*pa->key) &&
          std::find(locals->begin(), locals->end(), base->name) == locals->end()) {
        // make_hidden receives the property before e is replaced, and must return the name of a
        // column that will hold it.
        e = make_var(make_hidden(e));
        return;
      }
    }
  }
  if (auto* lc = std::get_if<ListComprehensionE>(&e.v)) {
    // The list is outside the reach of the comprehension's variable, so it is treated before that
    // variable is pushed.
    hoist_key_properties(*lc->comp.iterator.expression, keys, make_hidden, locals);
    locals->push_back(lc->comp.iterator.var);
    if (lc->comp.condition) hoist_key_properties(**lc->comp.condition, keys, make_hidden, locals);
    if (lc->comp.transform) hoist_key_properties(**lc->comp.transform, keys, make_hidden, locals);
    locals->pop_back();
    return;
  }
  // Pattern comprehensions are left whole, with their own properties unchanged.
  if (std::holds_alternative<PatternComprehensionE>(e.v)) return;
  for_each_child_expr(e, [&](AnalyzedExpr& c) { hoist_key_properties(c, keys, make_hidden, locals); });
}

Status<EngineError> check_projected_names(const AnalyzedExpr& key, const NameSet& projected,
                                          const std::vector<AnalyzedExpr>& items, const FunctionCatalogue& cat) {
  // Works on a copy, as both rewrites destroy the expression. Aggregates turn into "__agg_" names
  // and projected parts into "__projected"; any variable left over must be a projected name. With
  // the items a.name and count(*), the key a.name + count(*) passes, while a.age fails with
  // undefined variable 'a'.
  AnalyzedExpr probe = key;
  Extractor x{cat};
  x.walk(probe);
  replace_projected_parts(probe, items);
  NameSet allowed = projected;
  // The placeholders stand for parts already found to be readable, so they must be allowed too, or
  // the check would refuse its own substitutes.
  allowed.insert("__projected");
  for (const auto& a : x.extracted) allowed.insert(std::get<AliasE>(a.v).name);
  NameSet locals;
  return find_undefined_variable(probe, NameSet{}, allowed, locals);
}

// Replaces variables that name projected aliases by the aliased expression,
// so an ORDER BY key can be compared with the items.
AnalyzedExpr rewrite_ast_expr(const AnalyzedExpr& e, const std::map<std::string, AnalyzedExpr>& aliases) {
  // The replacement is not rewritten again, so WITH a AS b, b AS a swaps the two names instead of
  // looping. With n.age AS k the key k + 1 becomes n.age + 1, which can be compared with the
  // items.
  if (const auto* v = std::get_if<VarE>(&e.v)) {
    auto it = aliases.find(v->name);
    return it == aliases.end() ? e : it->second;
  }
  AnalyzedExpr out = e;
  auto rw = [&](AnalyzedExpr& c) { c = rewrite_ast_expr(c, aliases); };
  if (auto* g = std::get_if<GeneralOpE>(&out.v)) {
    // A property key is a name, not a variable: only the base is rewritten.
    if (auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op)) {
      if (pa->base.get()) rw(*pa->base);
    } else if (std::holds_alternative<GeneralOp::ListAccess>(g->op.op) ||
               std::holds_alternative<GeneralOp::AddLabels>(g->op.op)) {
      for_each_child_expr(out, rw);
    }
    return out;
  }
  // A comprehension's variable hides an alias of the same name inside it.
  if (auto* lc = std::get_if<ListComprehensionE>(&out.v)) {
    rw(*lc->comp.iterator.expression);
    // The map without the comprehension's variable is a copy, because the caller's map is still
    // needed for the parts outside.
    auto inner = aliases;
    inner.erase(lc->comp.iterator.var);
    if (lc->comp.condition) **lc->comp.condition = rewrite_ast_expr(**lc->comp.condition, inner);
    if (lc->comp.transform) **lc->comp.transform = rewrite_ast_expr(**lc->comp.transform, inner);
    return out;
  }
  // A pattern comprehension's WHERE and projection read aliases too; the
  // pattern's own elements hide aliases of their names.
  if (auto* pc = std::get_if<PatternComprehensionE>(&out.v)) {
    // Every name the pattern binds, including the one the path is assigned to, is taken out of the
    // copy, so inside the comprehension these names keep meaning the pattern's own elements.
    auto inner = aliases;
    for (const auto& el : pc->comp.pattern.elements) {
      const auto& v = std::holds_alternative<NodePattern>(el) ? std::get<NodePattern>(el).var
                                                              : std::get<RelationPattern>(el).var;
      if (v) inner.erase(*v);
    }
    if (pc->comp.var_assign) inner.erase(*pc->comp.var_assign);
    if (pc->comp.where_ && pc->comp.where_->get()) **pc->comp.where_ = rewrite_ast_expr(**pc->comp.where_, inner);
    if (pc->comp.expr.get()) *pc->comp.expr = rewrite_ast_expr(*pc->comp.expr, inner);
    return out;
  }
  // Operators, lists, maps, calls, CASE and aliases are rewritten inside;
  // subqueries are left as written.
  if (std::holds_alternative<StringOpE>(out.v) || std::holds_alternative<ListOpE>(out.v) ||
      std::holds_alternative<ComparisonOpE>(out.v) || std::holds_alternative<BooleanOpE>(out.v) ||
      std::holds_alternative<ArithmeticE>(out.v) || std::holds_alternative<ListE>(out.v) ||
      std::holds_alternative<FunctionE>(out.v) || std::holds_alternative<MapE>(out.v) ||
      std::holds_alternative<CaseE>(out.v) || std::holds_alternative<AliasE>(out.v))
    for_each_child_expr(out, rw);
  return out;
}

}  // namespace

// Gives a graph read its text form, such as "a.age" or "id(a)". The text serves as the key of the
// display map: the map is filled with it and substitute_projected_exprs looks it up, so both sides
// must use this function. Expressions without such a form, like sums, give none.
std::optional<std::string> graph_expr_display_name(const ir::SymExpr& e) {
  using G = ir::Graph<ir::SymVar>;
  if (const auto* v = e.as<E::Var>()) return v->var;
  if (const auto* v = e.as<E::RuntimeNodeRef>()) return v->var;
  if (const auto* v = e.as<E::RuntimeEdgeRef>()) return v->var;
  if (const auto* v = e.as<E::RuntimePathRef>()) return v->var;
  if (const auto* r = e.as<E::RowField>()) return r->alias + "." + r->field;
  const auto* g = e.as<E::Graph>();
  if (!g) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The final else takes every kind not named in the chain and calls it length; a new kind
        // of graph read needs its own branch before it.
        if constexpr (std::is_same_v<T, G::NodeId> || std::is_same_v<T, G::EdgeId>) return "id(" + x.var + ")";
        else if constexpr (std::is_same_v<T, G::StartNodeId>) return "id(startNode(" + x.var + "))";
        else if constexpr (std::is_same_v<T, G::EndNodeId>) return "id(endNode(" + x.var + "))";
        else if constexpr (std::is_same_v<T, G::StartNodeProp>) return "startNode(" + x.var + ")." + x.key;
        else if constexpr (std::is_same_v<T, G::EndNodeProp>) return "endNode(" + x.var + ")." + x.key;
        else if constexpr (std::is_same_v<T, G::EdgeType>) return "type(" + x.var + ")";
        else if constexpr (std::is_same_v<T, G::Prop>) return x.var + "." + x.key;
        else if constexpr (std::is_same_v<T, G::Labels>) return "labels(" + x.var + ")";
        else if constexpr (std::is_same_v<T, G::HasLabel>) return x.var + ":" + x.label;
        else if constexpr (std::is_same_v<T, G::Keys>) return "keys(" + x.var + ")";
        else if constexpr (std::is_same_v<T, G::Properties>) return "properties(" + x.var + ")";
        else if constexpr (std::is_same_v<T, G::KeyValueStrings>) return "keyValueStrings(" + x.var + ")";
        else if constexpr (std::is_same_v<T, G::PathNodes>) return "nodes(" + x.var + ")";
        else if constexpr (std::is_same_v<T, G::PathRels>) return "relationships(" + x.var + ")";
        else return "length(" + x.var + ")";
      },
      g->g.v);
}

// Replaces every part that is already a column by a variable with that column's name. With display
// holding "a.age" -> "age", the expression a.age * __agg_0 becomes age * __agg_0.
ir::SymExpr substitute_projected_exprs(const ir::SymExpr& e, const std::map<std::string, std::string>& display) {
  // The whole expression is tried before its operands, and a match ends the descent.
  if (auto d = graph_expr_display_name(e)) {
    auto it = display.find(*d);
    if (it != display.end()) return E{E::Var{it->second}};
  }
  // The input is left unchanged; operands are replaced in this copy.
  E out = e;
  auto sub = [&](ir::Box<E>& b) { b = ir::Box<E>(substitute_projected_exprs(*b, display)); };
  auto sub_opt = [&](std::optional<ir::Box<E>>& b) {
    if (b) sub(*b);
  };
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Each kind must have its operands listed here. A kind that matches no branch is copied as
        // it is, so a new kind with operands under other names would keep reading rows that are
        // gone after grouping.
        if constexpr (std::is_same_v<T, E::Binary> || std::is_same_v<T, E::IfNull> ||
                      std::is_same_v<T, E::VectorSimilarityCosine>) {
          sub(x.lhs);
          sub(x.rhs);
        } else if constexpr (std::is_same_v<T, E::List>) {
          for (auto& i : x.items) i = substitute_projected_exprs(i, display);
        } else if constexpr (std::is_same_v<T, E::Call>) {
          for (auto& i : x.args) i = substitute_projected_exprs(i, display);
        } else if constexpr (std::is_same_v<T, E::Map>) {
          for (auto& kv : x.entries) kv.second = substitute_projected_exprs(kv.second, display);
        } else if constexpr (std::is_same_v<T, E::ListAccess>) {
          sub(x.list);
          sub(x.index);
        } else if constexpr (std::is_same_v<T, E::ListSlice>) {
          sub(x.list);
          sub_opt(x.start);
          sub_opt(x.end);
        } else if constexpr (std::is_same_v<T, E::DynamicPropertyAccess>) {
          sub(x.value);
        } else if constexpr (std::is_same_v<T, E::DynamicPropertyAccessExpr>) {
          sub(x.value);
          sub(x.key);
        } else if constexpr (std::is_same_v<T, E::Case>) {
          sub_opt(x.test);
          for (auto& [w, t] : x.arms) {
            w = substitute_projected_exprs(w, display);
            t = substitute_projected_exprs(t, display);
          }
          sub(x.else_);
        } else if constexpr (std::is_same_v<T, E::Round>) {
          sub(x.value);
          sub_opt(x.precision);
        } else if constexpr (std::is_same_v<T, E::Substring>) {
          sub(x.value);
          sub(x.start);
          sub_opt(x.length);
        } else if constexpr (std::is_same_v<T, E::Split>) {
          sub(x.value);
          sub(x.delimiter);
        } else if constexpr (std::is_same_v<T, E::Range>) {
          sub(x.start);
          sub(x.end);
          sub(x.step);
        } else if constexpr (requires { x.arg; }) {
          // Catches the remaining kinds that keep a single operand in a member called arg, such as
          // Head and Last.
          sub(x.arg);
        }
      },
      out.v);
  return out;
}

Result<ir::SymExpr, EngineError> lower_skip_limit(const AnalyzedExpr& e) {
  // The value must be the same for the whole statement, so it is lowered without graph variables
  // and then refused if any variable is left in it.
  E x = DALQ_TRY(lower_row_expr(e, RowExprClassifier::scalar_only()));
  if (!expr_is_closed(x)) return make_err(invalid("SKIP/LIMIT expression must not depend on variables"));
  // SQLite reads a negative LIMIT as "no limit" and a negative OFFSET as 0, so
  // a negative constant would silently return every row.
  // A parameter is named with its kind, never shown by its value.
  if (const std::string* p = bound_parameter(e)) {
    const auto* v = std::get_if<ValueE>(&e.v);
    const IntV* i = v ? std::get_if<IntV>(&v->value) : nullptr;
    // i is null when the bound value is not an integer. Both cases are refused, but the message
    // tells a negative integer from a value of another kind.
    if (i == nullptr || i->value < 0)
      return make_err(invalid("SKIP/LIMIT expression must be a non-negative integer, got the parameter $" + *p + " (" +
                              (i ? std::string("a negative integer") : value_kind_text(e)) + ")"));
  }
  // Folding catches computed constants as well: LIMIT 1 - 3 folds to -2 and is refused.
  if (auto c = ir::fold_constant_expr(e))
    if (auto i = ir::prim_as_int(*c); i && *i < 0)
      return make_err(invalid("SKIP/LIMIT expression must be a non-negative integer, got " + std::to_string(*i)));
  return x;
}

namespace {

// size() counts the elements of a list or the characters of a string; a path
// is neither (its length is length()). Names a comprehension rebinds are not
// the path.
Status<EngineError> refuse_size_of_path(const AnalyzedExpr& e, const ir::NameSlotMap& paths) {
  // Only a path variable given directly as the single argument is refused; size(nodes(p)) goes on
  // to the children and passes.
  if (const auto* f = std::get_if<FunctionE>(&e.v); f && ascii_iequals(f->name, "size") && f->args.size() == 1)
    if (const auto* v = std::get_if<VarE>(&f->args[0].v); v && paths.count(v->name))
      return make_err(invalid("size() cannot take a path ('" + v->name + "'); use length()"));
  // When the comprehension's variable has the name of a path, only its list is searched, since the
  // name means something else in the rest.
  if (const auto* lc = std::get_if<ListComprehensionE>(&e.v); lc && paths.count(lc->comp.iterator.var))
    return refuse_size_of_path(*lc->comp.iterator.expression, paths);
  // The visitor's callback returns nothing, so the first error is kept here and the later children
  // are skipped.
  std::optional<EngineError> err;
  for_each_child_expr(e, [&](const AnalyzedExpr& c) {
    if (err) return;
    if (auto r = refuse_size_of_path(c, paths); !r) err = std::move(r).error();
  });
  if (err) return make_err(std::move(*err));
  return Unit{};
}

}  // namespace

Result<LoweredProjection, EngineError> lower_projection_clause(const ProjectionInputs& in, bool is_with,
                                                              const std::vector<AnalyzedExpr>& items_in, bool distinct,
                                                              const std::optional<AnalyzedExpr>& where,
                                                              const std::vector<SortItem>& order_by_in,
                                                              const std::optional<AnalyzedExpr>& skip,
                                                              const std::optional<AnalyzedExpr>& limit) {
  const FunctionCatalogue& cat = *in.catalogue;
  // Runs before any rewriting, so the message names the path as the user wrote it.
  if (!in.path_vars.empty()) {
    for (const auto& item : items_in) DALQ_TRY(refuse_size_of_path(item, in.path_vars));
    if (where) DALQ_TRY(refuse_size_of_path(*where, in.path_vars));
  }
  // scope holds the names the block itself binds, carried_set the values handed on from earlier
  // rows. A name found only in the second is read as a row value, which steps 5 and 6 depend on.
  NameSet scope = names_of(in.node_vars);
  for (const auto& [k, v] : in.rel_vars) scope.insert(k);
  for (const auto& [k, v] : in.path_vars) scope.insert(k);
  scope.insert(in.var_length_rels.begin(), in.var_length_rels.end());
  scope.insert(in.other_names.begin(), in.other_names.end());
  NameSet carried_set(in.carried.begin(), in.carried.end());

  // 1-2. Star expansion: bound names sorted, then carried names in order.
  std::set<std::string> visible;
  // A std::set, so the expansion does not depend on the order of binding: nodes b and a with the
  // carried name x expand to a, b, x.
  for (const auto* m : {&in.node_vars, &in.rel_vars, &in.path_vars})
    for (const auto& [k, v] : *m)
      if (is_user_column_name(k)) visible.insert(k);
  std::vector<AnalyzedExpr> items;
  // Keeps a name that is both bound and carried from being expanded twice.
  NameSet starred;
  for (const auto& it : items_in) {
    const auto* v = std::get_if<VarE>(&it.v);
    if (!v || v->name != "*") {
      items.push_back(it);
      continue;
    }
    for (const auto& n : visible)
      if (starred.insert(n).second) items.push_back(make_var(n));
    for (const auto& n : in.carried)
      if (is_user_column_name(n) && starred.insert(n).second) items.push_back(make_var(n));
  }

  // 3. Aliases and projected names.
  std::map<std::string, AnalyzedExpr> alias_map;
  NameSet projected;
  for (const auto& it : items) {
    if (const auto* a = std::get_if<AliasE>(&it.v)) {
      // Only aliases and bare variables give projected names. An item like n.name without an alias
      // adds nothing here; sort keys reach it by comparison with the item instead.
      alias_map[a->name] = *a->expr;
      projected.insert(a->name);
    } else if (const auto* v = std::get_if<VarE>(&it.v)) {
      projected.insert(v->name);
    }
  }
  // Items below this index were written by the user or came from a star; those appended from here
  // on are hidden columns.
  const std::size_t written = items.size();
  // DISTINCT and aggregation keep only the projected names: a sort key or a
  // WHERE that read anything else would pick one of many pre-projection rows.
  const NameSet written_names = projected;
  const std::vector<AnalyzedExpr> written_items = items;
  bool grouping = distinct;
  for (const auto& it : items) {
    // The extractor rewrites what it walks, so it is given a copy; only its answer is used here.
    AnalyzedExpr probe = it;
    Extractor x{cat};
    const AnalyzedExpr* e = &probe;
    if (const auto* a = std::get_if<AliasE>(&e->v)) e = a->expr.get();
    grouping = grouping || is_aggregate_call(*e, cat) || x.apply(probe);
  }
  // An aggregate in a sort key groups the rows too.
  for (const auto& s : order_by_in) {
    AnalyzedExpr probe = s.expr;
    Extractor x{cat};
    grouping = grouping || x.walk(probe);
  }

  // 4. ORDER BY keys become column names; unprojected keys get hidden columns.
  std::vector<SortItem> order_by = order_by_in;
  // Shared by the sort keys and the hoisted properties of step 6, so the two do not produce the
  // same hidden name.
  std::size_t ob_counter = 0;
  for (auto& s : order_by) {
    // The key is already the name of a column and needs no change.
    if (const auto* v = std::get_if<VarE>(&s.expr.v); v && alias_map.count(v->name)) continue;
    AnalyzedExpr key = rewrite_ast_expr(s.expr, alias_map);
    if (const auto* v = std::get_if<VarE>(&key.v)) {
      if (grouping) DALQ_TRY(check_projected_names(key, written_names, written_items, cat));
      if (projected.count(v->name)) {
        s.expr = key;
        continue;
      }
      // A variable of the rows before the projection that no item keeps is
      // read into a hidden column, as any other key.
    }
    bool matched = false;
    // With n.age AS k, ORDER BY n.age sorts by k. Only aliased items can match: RETURN n.name
    // ORDER BY n.name gets a hidden column.
    for (std::size_t i = 0; i < written && !matched; ++i) {
      if (const auto* a = std::get_if<AliasE>(&items[i].v); a && *a->expr == key) {
        s.expr = make_var(a->name);
        matched = true;
      }
    }
    if (matched) continue;
    std::string name;
    do {
      // Counts on until the name is free, in case a projected name already looks like this.
      name = "__ob_" + std::to_string(ob_counter++);
    } while (projected.count(name));
    // Under grouping a hidden column would add a value per row, so the key may read only what is
    // projected or aggregated.
    if (grouping) DALQ_TRY(check_projected_names(key, written_names, written_items, cat));
    projected.insert(name);
    // RETURN n.name ORDER BY n.age thus becomes the items n.name and n.age AS __ob_0, sorted by
    // the variable __ob_0. The hidden item then passes through the same steps as the written ones.
    items.push_back(AliasE{ExprBox(key), name});
    s.expr = make_var(name);
  }

  // 5. Undefined variables.
  NameSet outputs = carried_set;
  for (const auto& it : items) {
    if (const auto* a = std::get_if<AliasE>(&it.v)) outputs.insert(a->name);
    else if (const auto* v = std::get_if<VarE>(&it.v); v && v->name != "*") outputs.insert(v->name);
  }
  for (const auto& s : order_by) {
    NameSet locals;
    DALQ_TRY(find_undefined_variable(s.expr, scope, outputs, locals));
  }
  for (const auto& it : items) {
    NameSet locals;
    DALQ_TRY(find_undefined_variable(it, scope, carried_set, locals));
  }

  // 6. Aggregates nested in larger expressions become "__agg_{}" columns; the
  // rest is lowered by build_return_projection.
  LoweringScope ls{names_of(in.node_vars), names_of(in.rel_vars), false, {}};
  // One extractor for all items, so the "__agg_" numbers do not repeat within the projection.
  Extractor ex{cat};
  std::vector<AnalyzedExpr> plain;
  // The index in items of each entry of plain, needed because items handled elsewhere leave gaps.
  std::vector<std::size_t> plain_pos;
  struct Column {
    ReturnItem item;
    // Index of the item the column came from; the final sort uses it as its key.
    std::size_t source;
  };
  std::vector<Column> post;  // post-aggregate scalar columns
  std::vector<Column> carried_aggs;  // aggregates over carried map accesses
  bool post_agg = false;
  // The size is read anew each round, because hoisting below appends to items while the loop runs
  // and the new columns must be lowered in the same pass.
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A copy, since appending to items may move its elements and leave a reference dangling; it is
    // also rewritten, while items[i] keeps the written form.
    AnalyzedExpr it = items[i];
    bool extracted = ex.apply(it);
    // Must be tested before the rewritten item is used, as apply reports only whether it extracted
    // something.
    if (ex.error) return make_err(std::move(*ex.error));
    // Beside its aggregates, an item computed after grouping reads only the
    // grouping keys: any other value would be one of many rows of the group.
    if (extracted && i < written) {
      const auto* a = std::get_if<AliasE>(&items[i].v);
      DALQ_TRY(check_projected_names(a ? *a->expr : items[i], written_names, written_items, cat));
    }
    if (extracted) {
      // Properties of grouping keys (RETURN a, a.age * count(*)) are read
      // before grouping, as hidden columns that hold one value per group.
      hoist_key_properties(it, written_names, [&](AnalyzedExpr prop) {
        std::string hidden;
        do {
          hidden = "__ob_" + std::to_string(ob_counter++);
        } while (projected.count(hidden));
        projected.insert(hidden);
        items.push_back(AliasE{ExprBox(std::move(prop)), hidden});
        return hidden;
      });
      std::string name;
      const AnalyzedExpr* inner = &it;
      if (const auto* a = std::get_if<AliasE>(&it.v)) {
        name = a->name;
        inner = a->expr.get();
      } else if (auto d = try_render_return_item_name_b(items[i])) {
        name = *d;
      } else {
        name = "expr_" + std::to_string(i);
      }
      E lowered = DALQ_TRY(lower_expr(*inner, ls));
      // PostAgg marks the expression as computed from the grouped columns; step 10 renames its
      // parts for that reason.
      post.push_back({scalar(std::move(lowered), name, ProjectionPhase::PostAgg), i});
      post_agg = true;
      continue;
    }
    const auto* v = std::get_if<VarE>(&it.v);
    // A bare carried value has no slot, so it is made into a row variable directly. It keeps the
    // PreAgg phase and does not count as aggregation, although it waits in post.
    if (v && !scope.count(v->name) && carried_set.count(v->name)) {
      post.push_back({scalar(E{E::Var{v->name}}, v->name), i});
      continue;
    }
    {
      const auto* al = std::get_if<AliasE>(&it.v);
      // Tested before the item goes to plain, where the catalogue would look for a node or
      // relationship behind the property.
      if (auto ca = aggregate_of_carried_map_access(al ? *al->expr : it, scope)) {
        AggItem agg{ca->kind, AggArg{AggArg::Expr{DALQ_TRY(lower_expr(ca->arg, ls))}}, std::nullopt, ca->distinct,
                    al ? al->name : ca->name};
        carried_aggs.push_back({ReturnItem{ReturnItem::Agg{std::move(agg)}}, i});
        continue;
      }
    }
    plain.push_back(std::move(it));
    plain_pos.push_back(i);
  }

  // 7. The plain items.
  ReturnProjection rp = DALQ_TRY(build_return_projection(cat, plain, order_by, in.node_vars, in.rel_vars, in.path_vars,
                                                         in.var_length_rels, in.path_bindings));
  std::vector<Column> columns;
  // Two mappings in a row: column to entry of plain, then to index in items. With the items x
  // (carried) and n.name, plain holds only n.name, sources is 0, plain_pos[0] is 1, and the column
  // gets source 1.
  for (std::size_t k = 0; k < rp.items.size(); ++k) columns.push_back({std::move(rp.items[k]), plain_pos[rp.sources[k]]});
  for (auto& c : carried_aggs) columns.push_back(std::move(c));

  // 8. Extracted aggregates: hidden columns after every written one.
  bool extracted_any = false;
  for (const auto& x : ex.extracted) {
    const auto& a = std::get<AliasE>(x.v);
    // Cannot fail: the extractor records only calls that is_aggregate_call accepted, and these are
    // functions.
    const auto& call = std::get<FunctionE>(a.expr->v);
    if (auto ca = aggregate_of_carried_map_access(*a.expr, scope)) {
      AggItem agg{ca->kind, AggArg{AggArg::Expr{DALQ_TRY(lower_expr(ca->arg, ls))}}, std::nullopt, ca->distinct,
                  a.name};
      // Larger than any index in items and growing with each column: with 3 items and 2 columns so
      // far the source is 5, then 6. The sort therefore puts these behind the written columns and
      // keeps their order.
      columns.push_back({ReturnItem{ReturnItem::Agg{std::move(agg)}}, items.size() + columns.size()});
      extracted_any = true;
      continue;
    }
    ProjectionScope ps{&cat, in.node_vars, in.rel_vars, in.path_vars, in.path_bindings};
    const AggregateFunction* agg = lookup_aggregate_function(cat, call.name);
    // Possible for count, which the extractor accepts by name alone.
    if (!agg) return make_err(invalid("unknown aggregate function: " + call.name));
    auto lowered = agg->lower_aggregate(call.args, call.distinct, a.name, ps);
    if (!lowered.ok()) return make_err(invalid(lowered.error()));
    columns.push_back({ReturnItem{ReturnItem::Agg{std::move(lowered).value()}}, items.size() + columns.size()});
    extracted_any = true;
  }

  // 9. Scalar columns not made yet.
  for (auto& c : post) {
    // A column whose name is already taken is dropped, so the columns made in steps 7 and 8 win
    // over those waiting here.
    bool taken = false;
    for (const auto& col : columns) taken = taken || ir::return_item_alias(col.item) == ir::return_item_alias(c.item);
    if (!taken) columns.push_back(std::move(c));
  }

  // 10. Post-aggregate columns read grouping columns by their names.
  std::map<std::string, std::string> display;
  // From the text of a graph read to the column that holds it: a.age AS age gives "a.age" ->
  // "age".
  for (const auto& c : columns) {
    const std::string& alias = ir::return_item_alias(c.item);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Columns hold slots, but the expressions to be rewritten hold names, so the slot is
          // turned back into a name; if several names share it, the first one found is used.
          auto name_of = [](const ir::NameSlotMap& m, ir::Slot s) -> std::optional<std::string> {
            for (const auto& [n, v] : m)
              if (v == s) return n;
            return std::nullopt;
          };
          if constexpr (std::is_same_v<T, ReturnItem::Node>) {
            if (auto n = name_of(in.node_vars, x.var)) display[*n] = alias;
          } else if constexpr (std::is_same_v<T, ReturnItem::Edge>) {
            if (auto n = name_of(in.rel_vars, x.var)) display[*n] = alias;
          } else if constexpr (std::is_same_v<T, ReturnItem::NodeProperty>) {
            if (auto n = name_of(in.node_vars, x.var)) display[*n + "." + x.key] = alias;
          } else if constexpr (std::is_same_v<T, ReturnItem::EdgeProperty>) {
            if (auto n = name_of(in.rel_vars, x.var)) display[*n + "." + x.key] = alias;
          } else if constexpr (std::is_same_v<T, ReturnItem::Scalar>) {
            // PostAgg columns are left out, since they are the ones that read this map and not
            // grouping columns.
            if (x.phase == ProjectionPhase::PreAgg)
              if (auto d = graph_expr_display_name(x.expr)) display[*d] = alias;
          }
        },
        c.item.v);
  }
  if (!display.empty()) {
    // Only PostAgg columns are rewritten. A PreAgg one still reads the rows before the projection,
    // where the new names do not exist.
    for (auto& c : columns)
      if (auto* sc = std::get_if<ReturnItem::Scalar>(&c.item.v); sc && sc->phase == ProjectionPhase::PostAgg)
        sc->expr = substitute_projected_exprs(sc->expr, display);
  }

  // Columns in the order written: by the item each came from (stable).
  std::stable_sort(columns.begin(), columns.end(),
                   [](const Column& a, const Column& b) { return a.source < b.source; });

  LoweredProjection out;
  for (auto& c : columns) out.items.push_back(std::move(c.item));
  out.order_by = std::move(rp.order_by_names);
  out.is_with = is_with;
  out.distinct = distinct;
  out.aggregating = post_agg || rp.has_aggregate || extracted_any;
  // An aggregate over a carried map access sets none of the three flags above, so the finished
  // columns are searched as well.
  for (const auto& c : out.items)
    if (std::holds_alternative<ReturnItem::Agg>(c.v)) out.aggregating = true;

  // 12. The WHERE of a WITH reads the projected columns by their names.
  if (where) {
    if (!is_with) return make_err(invalid("WHERE is only allowed after WITH"));
    // Past DISTINCT or aggregation the rows before the WITH are gone: its
    // WHERE sees the projected names only.
    if (grouping) DALQ_TRY(check_projected_names(*where, written_names, written_items, cat));
    // Filled with the column names, not the original variables: after WITH a AS b the WHERE knows
    // b as a node and a not at all. Columns of other kinds are left out and are treated as plain
    // values.
    LoweringScope wscope;
    for (const auto& c : out.items) {
      if (std::holds_alternative<ReturnItem::Node>(c.v)) wscope.nodes.insert(ir::return_item_alias(c));
      else if (std::holds_alternative<ReturnItem::Edge>(c.v)) wscope.rels.insert(ir::return_item_alias(c));
    }
    if (ast_expr_has_subquery(*where)) {
      // A pattern predicate or an EXISTS asks about the graph around the
      // projected nodes and relationships: a filter correlated on their names.
      WhereRewriteContext ctx{in.catalogue, {}};
      Classifier classify = [&wscope](const std::string& n) {
        if (wscope.nodes.count(n)) return NameKind::Node;
        if (wscope.rels.count(n)) return NameKind::Relationship;
        return NameKind::Other;
      };
      out.filter = DALQ_TRY(lower_where_filter(*where, ctx, classify));
    } else {
      Classifier classify = [&wscope](const std::string& n) { return classify_name_in_two_scopes(wscope.nodes, wscope.rels, n); };
      // Operands are checked on the syntax tree, before lowering, so that the error is reported
      // ahead of any from lower_expr.
      DALQ_TRY(check_where_boolean_operands(*where, classify));
      out.filter = DALQ_TRY(lower_expr(*where, wscope));
    }
  }
  if (skip) out.skip = DALQ_TRY(lower_skip_limit(*skip));
  if (limit) out.limit = DALQ_TRY(lower_skip_limit(*limit));
  return out;
}

// ---- entity-valued items ---------------------------------------------------------------

namespace {

// What a value is known to be: a node, edge or other graph kind, or with list set a list of that
// kind. Lists of lists cannot be expressed.
struct EntityType {
  ir::GraphVarKind kind;
  bool list = false;
  bool operator==(const EntityType& o) const { return kind == o.kind && list == o.list; }
};
using NameType = std::function<std::optional<EntityType>(const std::string&)>;

bool is_null_literal(const E& e) {
  const auto* c = e.as<E::Const>();
  return c && ir::prim_is_null(c->value);
}

// Declared ahead because common_type and entity_type call each other.
std::optional<EntityType> entity_type(const E& e, const NameType& names);

// One type for every part that is not the null literal, and at least one.
std::optional<EntityType> common_type(const std::vector<const E*>& parts, const NameType& names) {
  // Null literals are passed over, since null fits any kind: coalesce(null, a) has the type of a.
  // A node mixed with an edge gives none, and so do parts that are all null.
  std::optional<EntityType> out;
  for (const E* p : parts) {
    if (is_null_literal(*p)) continue;
    auto t = entity_type(*p, names);
    if (!t || (out && !(*out == *t))) return std::nullopt;
    out = t;
  }
  return out;
}

// The type of one element; none for a value that is not a known list.
std::optional<EntityType> element_of(const std::optional<EntityType>& t) {
  if (!t || !t->list) return std::nullopt;
  return EntityType{t->kind, false};
}

std::optional<EntityType> entity_type(const E& e, const NameType& names) {
  // Names have no fixed meaning here: the caller's function decides, as it differs before and
  // after aggregation.
  if (const auto* v = e.as<E::Var>()) return names(v->var);
  if (e.is<E::RuntimeNodeRef>()) return EntityType{ir::GraphVarKind::Node};
  if (e.is<E::RuntimeEdgeRef>()) return EntityType{ir::GraphVarKind::Edge};
  if (const auto* c = e.as<E::Call>()) {
    if (c->fn == ir::ScalarFn::StartNode || c->fn == ir::ScalarFn::EndNode) return EntityType{ir::GraphVarKind::Node};
    return std::nullopt;
  }
  if (const auto* f = e.as<E::IfNull>()) return common_type({&*f->lhs, &*f->rhs}, names);
  if (const auto* c = e.as<E::Case>()) {
    std::vector<const E*> parts;
    // Only the results of the arms and the else count; the conditions do not affect the type of
    // the value.
    for (const auto& [when, then] : c->arms) parts.push_back(&then);
    parts.push_back(&*c->else_);
    return common_type(parts, names);
  }
  if (const auto* h = e.as<E::Head>()) return element_of(entity_type(*h->arg, names));
  if (const auto* l = e.as<E::Last>()) return element_of(entity_type(*l->arg, names));
  if (const auto* a = e.as<E::ListAccess>()) return element_of(entity_type(*a->list, names));
  if (const auto* l = e.as<E::List>()) {
    std::vector<const E*> parts;
    for (const auto& x : l->items) parts.push_back(&x);
    auto t = common_type(parts, names);
    // A list of lists has no EntityType, so it gives none.
    if (!t || t->list) return std::nullopt;
    return EntityType{t->kind, true};
  }
  return std::nullopt;
}

}  // namespace

// Tells which scalar columns hold a node or an edge even though they were computed, as in
// coalesce(a, b). Columns of other forms state their kind themselves and give none here.
std::optional<ir::GraphVarKind> computed_entity_kind(const LoweredProjection& p, const ReturnItem& item,
                                                     const BlockVarKind& block_var) {
  const auto* sc = std::get_if<ReturnItem::Scalar>(&item.v);
  if (!sc) return std::nullopt;
  // Names are the block's variables, or (after aggregation) the collected
  // lists of the projection's own aggregates.
  NameType names = [&](const std::string& n) -> std::optional<EntityType> {
    if (sc->phase == ProjectionPhase::PreAgg) {
      if (auto k = block_var(n)) return EntityType{*k};
      return std::nullopt;
    }
    // For head(collect(n)) the column reads Head of __agg_0. The search finds the Collect
    // aggregate with that alias, and if its argument is a node id the name is a list of nodes, so
    // Head makes it a node. Other aggregates give no type.
    for (const auto& other : p.items) {
      const auto* a = std::get_if<ReturnItem::Agg>(&other.v);
      if (!a || a->item.alias != n || a->item.kind != AggKind::Collect) continue;
      if (std::holds_alternative<AggArg::NodeId>(a->item.arg.v)) return EntityType{ir::GraphVarKind::Node, true};
      if (std::holds_alternative<AggArg::EdgeId>(a->item.arg.v)) return EntityType{ir::GraphVarKind::Edge, true};
      if (const auto* x = std::get_if<AggArg::Expr>(&a->item.arg.v)) {
        // A collected expression counts only if it is a bare variable that the block knows as a
        // graph entity.
        const auto* v = x->expr.as<E::Var>();
        if (auto k = v ? block_var(v->var) : std::nullopt) return EntityType{*k, true};
      }
    }
    return std::nullopt;
  };
  auto t = entity_type(sc->expr, names);
  // A list of entities is not an entity itself, so it gives none.
  if (!t || t->list) return std::nullopt;
  return t->kind;
}

// ---- read part -----------------------------------------------------------------------

Result<ReadPart, EngineError> lower_read_part(const FunctionCatalogue& catalogue,
                                              const std::vector<PathPattern>& patterns, const AnalyzedExpr* where,
                                              const Clause* projection) {
  // The MATCH is lowered first, because its node, relationship and path maps are the input of the
  // projection.
  if (patterns.empty()) return make_err(invalid("MATCH requires one or more patterns"));
  ReadPart part;
  part.match = DALQ_TRY(lower_match_clause(catalogue, patterns, where, {}));
  // Without a projection the part holds the MATCH alone and part.projection is left unset.
  if (!projection) return part;
  const std::set<std::string> read = names_read_by(where, *projection);
  mark_ends_only_segments(part.match, projection_reads_rows_as_set(catalogue, *projection), &read);
  ProjectionInputs in;
  in.catalogue = &catalogue;
  in.node_vars = part.match.node_map;
  in.rel_vars = part.match.rel_map;
  in.path_vars = part.match.path_map;
  // Named variable-length segments are passed separately, so that their names are read as list
  // values and not as single relationships.
  for (const auto& s : part.match.segments)
    if (s.name) in.var_length_rels.insert(*s.name);
  for (const auto& p : part.match.paths) {
    // Restates the path's nodes and relationships as slots, the form in which the projection's
    // functions read them.
    PathBinding b;
    b.path = static_cast<ir::Slot>(p.index);
    for (auto n : p.nodes) b.nodes.push_back(static_cast<ir::Slot>(n));
    for (auto r : p.rels) b.rels.push_back(static_cast<ir::Slot>(r));
    in.path_bindings.push_back(std::move(b));
  }
  // Only WITH and RETURN make a projection; any other clause leaves it unset. RETURN has no WHERE,
  // hence the empty optional passed for it.
  if (const auto* w = std::get_if<Clause::With>(&projection->v)) {
    part.projection = DALQ_TRY(lower_projection_clause(in, true, w->exprs, w->distinct, w->where_, w->order_by,
                                                       w->skip, w->limit));
  } else if (const auto* r = std::get_if<Clause::Return>(&projection->v)) {
    part.projection = DALQ_TRY(lower_projection_clause(in, false, r->exprs, r->distinct, std::nullopt, r->order_by,
                                                       r->skip, r->limit));
  }
  return part;
}

ReadPart try_lower_read_part(const FunctionCatalogue& catalogue, const std::vector<PathPattern>& patterns,
                             const AnalyzedExpr* where, const Clause* projection) {
  // On failure the result is an empty ReadPart and the error is discarded. A caller that needs the
  // reason must call lower_read_part.
  auto r = lower_read_part(catalogue, patterns, where, projection);
  if (r.ok()) return std::move(r).value();
  return ReadPart{};
}

}  // namespace dalq::lower
