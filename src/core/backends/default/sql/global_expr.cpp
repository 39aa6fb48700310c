/*
 * Writes the SQL text of expressions, operands and graph accessors that a filter over several
 * pattern variables reads. An expression is converted from slots to named variables by ToSym;
 * during that walk a hook emits the parts this site writes its own way and leaves a token variable
 * in each place. The read emitter then writes the remaining tree and looks the tokens up as
 * projected names. Properties are read through scope.gf_joins, so the joins have to be registered
 * before these functions run. A failure in the hook is kept in the converter and has to be tested
 * before the converted tree is used.
 */
#include "core/backends/default/sql/global_expr.h"

#include <fmt/format.h>

#include <functional>

#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/ir_text.h"

namespace dalq {

namespace {

using RE = ir::ResExpr;
using SE = ir::SymExpr;
using RG = ir::Graph<ir::Slot>;
using SG = ir::Graph<ir::SymVar>;
using SqlResult = Result<std::string, EngineError>;

// Position of alternative T in a variant; the resolved and symbolic trees list
// their alternatives in the same order.
template <class T, class Variant, size_t... I>
constexpr size_t alt_index(std::index_sequence<I...>) {
  // The fold stops at the first match, so r holds the position of the first alternative equal to
  // T: for the third alternative it is 2. A type that is not in the variant leaves r at 0, which
  // is also the answer for the first one, so T must be an alternative.
  size_t r = 0;
  static_cast<void>(((std::is_same_v<T, std::variant_alternative_t<I, Variant>> ? (r = I, true) : false) || ...));
  return r;
}
template <class T, class Variant>
inline constexpr size_t alt_index_v = alt_index<T, Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

// Resolved tree -> symbolic tree. A hook sees every node first and may
// replace it (or fail); the first failure wins and ends the useful work.
class ToSym {
 public:
  using Hook = std::function<std::optional<SE>(const RE&, std::optional<EngineError>&)>;

  // The hook is held by pointer, not copied, so it must outlive the converter. A null hook gives
  // the plain conversion, which only renames variables.
  ToSym(std::string (*name_of)(ir::Slot), const Hook* hook) : name_of_(name_of), hook_(hook) {}

  SE expr(const RE& e) {
    // After the first failure the hook is no longer called, but the walk still converts the rest
    // and returns a tree. That tree is only a by-product then, and callers have to look at error
    // first. A replacement from the hook is taken as it is: its children are not visited.
    if (hook_ && !error) {
      if (auto r = (*hook_)(e, error)) return std::move(*r);
    }
    // Children come back through expr, so the hook also sees nested nodes. The second callback
    // takes the kinds that hold a variable or a pattern, which need name_of_.
    return ir::map_expr_children<ir::SymVar>(
        e, [&](const RE& c) { return expr(c); }, [&](const RE& x) { return leaf(x); });
  }

  // Converts an accessor by taking the symbolic alternative at the same position as the resolved
  // one. The two variants therefore have to keep the same order, or one accessor would turn into
  // another.
  SG graph(const RG& g) {
    return std::visit(
        [&](const auto& a) -> SG {
          using T = std::decay_t<decltype(a)>;
          using S = std::variant_alternative_t<alt_index_v<T, RG::Variant>, SG::Variant>;
          // The branches go from the most members to the fewest. An accessor with both kind and
          // key also passes the kind test alone, so testing that first would lose its key.
          if constexpr (requires { a.kind; a.key; }) return SG{S{a.kind, name_of_(a.var), a.key}};
          else if constexpr (requires { a.kind; }) return SG{S{a.kind, name_of_(a.var)}};
          else if constexpr (requires { a.key; }) return SG{S{name_of_(a.var), a.key}};
          else if constexpr (requires { a.label; }) return SG{S{name_of_(a.var), a.label}};
          else return SG{S{name_of_(a.var)}};
        },
        g.v);
  }

  // Renames the slot in property and label operands and copies row fields, constants and bind
  // columns, which hold none. Only the expression operand goes through expr, so the hook does not
  // see the other alternatives.
  ir::SymOperand operand(const ir::ResOperand& o) {
    using RO = ir::ResOperand;
    using SO = ir::SymOperand;
    return std::visit(
        [&](const auto& x) -> SO {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, RO::Prop>) return SO::Prop{x.kind, name_of_(x.var), x.key};
          else if constexpr (std::is_same_v<T, RO::RowField>) return SO::RowField{x.alias, x.field};
          else if constexpr (std::is_same_v<T, RO::Label>) return SO::Label{name_of_(x.var), x.label};
          else if constexpr (std::is_same_v<T, RO::Const>) return SO::Const{x.value};
          else if constexpr (std::is_same_v<T, RO::BindCol>) return SO::BindCol{x.name};
          else return SO::Expr{box(*x.expr)};
        },
        o.v);
  }

  ir::SymFilter filter(const ir::ResFilter& f) {
    using RF = ir::ResFilter;
    using SF = ir::SymFilter;
    return std::visit(
        [&](const auto& x) -> SF {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, RF::Pred>) {
            std::optional<ir::SymOperand> rhs;
            // An operator without a right side, such as a null test, keeps it absent in the
            // symbolic predicate.
            if (x.pred.rhs) rhs = operand(*x.pred.rhs);
            return SF::Pred{ir::SymPredicate{operand(x.pred.lhs), x.pred.op, std::move(rhs)}};
          } else if constexpr (std::is_same_v<T, RF::ExistsPattern>) {
            return SF::ExistsPattern{ir::Box<ir::IRExistsPatternT<ir::SymVar>>(pattern(*x.pattern))};
          } else if constexpr (std::is_same_v<T, RF::ExistsSubquery>) {
            ir::IRExistsSubqueryT<ir::SymVar> s;
            s.body.reserve(x.subquery.body.size());
            // The clauses of the body are cloned without name_of_; only the correlations, which
            // link the body to outer variables, get their new names here.
            for (const auto& c : x.subquery.body) s.body.push_back(ir::copy_clause(c));
            for (const auto& c : x.subquery.correlations) s.correlations.push_back(correlation(c));
            return SF::ExistsSubquery{std::move(s)};
          } else if constexpr (std::is_same_v<T, RF::And> || std::is_same_v<T, RF::Or>) {
            using S = std::conditional_t<std::is_same_v<T, RF::And>, SF::And, SF::Or>;
            // The items keep their order, and an empty list stays an empty connective.
            S out;
            for (const auto& i : x.items) out.items.push_back(filter(i));
            return out;
          } else {
            return SF::Not{ir::Box<SF>(filter(*x.item))};
          }
        },
        f.v);
  }

  // Set by the hook through the reference it receives, and read by the owner of the converter once
  // the walk is over.
  std::optional<EngineError> error;

 private:

  ir::Box<SE> box(const RE& e) { return ir::Box<SE>(expr(e)); }


  ir::IRPatternCorrelationT<ir::SymVar> correlation(const ir::IRPatternCorrelationT<ir::Slot>& c) {
    return {c.alias, c.kind, name_of_(c.var)};
  }

  // Rebuilds a pattern for the symbolic tree. Aliases inside the pattern are already text and
  // stay; what changes are the slots in the correlations, the outer references and the WHERE. That
  // WHERE runs through filter, so expressions in it reach the hook as well.
  ir::IRExistsPatternT<ir::SymVar> pattern(const ir::IRExistsPatternT<ir::Slot>& p) {
    using RP = ir::IRPatternElemT<ir::Slot>;
    using SP = ir::IRPatternElemT<ir::SymVar>;
    ir::IRExistsPatternT<ir::SymVar> out;
    for (const auto& el : p.elements) {
      std::optional<ir::IRPatternCorrelationT<ir::SymVar>> corr;
      if (const auto* n = std::get_if<RP::Node>(&el.v)) {
        if (n->correlation) corr = correlation(*n->correlation);
        out.elements.push_back(SP::Node{n->alias, std::move(corr), n->labels, n->props});
      } else {
        // An element is a node or a relationship; std::get throws if another alternative is ever
        // added and not handled here.
        const auto& r = std::get<RP::Edge>(el.v);
        if (r.correlation) corr = correlation(*r.correlation);
        out.elements.push_back(SP::Edge{r.alias, std::move(corr), r.direction, r.types, r.range, r.props});
      }
    }
    if (p.where_) out.where_ = ir::Box<ir::SymFilter>(filter(**p.where_));
    for (const auto& c : p.outer_refs) out.outer_refs.push_back(correlation(c));
    out.value_aliases = p.value_aliases;
    out.exists_only = p.exists_only;
    out.path_alias = p.path_alias;
    return out;
  }

  // The kinds that name a variable; map_expr_children rebuilds the rest.
  SE leaf(const RE& e) {
    // The chain must cover each kind that map_expr_children hands to its leaf callback. The last
    // one is fetched with std::get, so an unlisted kind throws std::bad_variant_access instead of
    // being converted wrongly.
    if (const auto* v = e.as<RE::Var>()) return SE::Var{name_of_(v->var)};
    if (const auto* g = e.as<RE::Graph>()) return SE::Graph{graph(g->g)};
    if (const auto* n = e.as<RE::RuntimeNodeRef>()) return SE::RuntimeNodeRef{name_of_(n->var)};
    if (const auto* r = e.as<RE::RuntimeEdgeRef>()) return SE::RuntimeEdgeRef{name_of_(r->var)};
    if (const auto* p = e.as<RE::RuntimePathRef>()) return SE::RuntimePathRef{name_of_(p->var)};
    // The pattern is converted, while the projection is copied unchanged and is not shown to the
    // hook.
    if (const auto* pc = e.as<RE::PatternComprehension>())
      return SE::PatternComprehension{ir::Box<ir::IRExistsPatternT<ir::SymVar>>(pattern(*pc->pattern)), pc->projection};
    const auto& pc = std::get<RE::PatternCount>(e.v);
    return SE::PatternCount{ir::Box<ir::IRExistsPatternT<ir::SymVar>>(pattern(*pc.pattern))};
  }

  // A plain function pointer, so the naming depends on the slot alone and gives the same name in
  // each part of the tree.
  std::string (*name_of_)(ir::Slot);
  const ToSym::Hook* hook_;
};

// Names of the slots while a global expression is handed to the read-path
// emitter: never a valid identifier, so no user name can collide.
std::string global_var_name(ir::Slot s) { return fmt::format("\x1f{}", s); }
// The prefix differs from the one in global_var_name, so token 3 and slot 3 remain two names when
// both occur in one expression.
std::string token_name(size_t i) { return fmt::format("\x1e{}", i); }

// Membership of the variables a graph accessor names, with the global texts.
std::optional<EngineError> graph_vars_error(const RG& g, const GlobalExprScope& s) {
  constexpr const char* P = "global_ir_expr_sql: ";
  // Messages are formatted only for a missing variable.
  auto check = [&](bool node, ir::Slot v, auto&& text) -> std::optional<EngineError> {
    // Node accessors are looked up among the nodes and relationship accessors among the
    // relationships. The same slot number can occur in both lists, so the flag decides which one
    // counts.
    if (node ? s.node_position(v).has_value() : s.rel_position(v).has_value()) return std::nullopt;
    return EngineError::internal(text());
  };
  return std::visit(
      [&](const auto& a) -> std::optional<EngineError> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, RG::NodeId>)
          return check(true, a.var, [&] { return fmt::format("{}NodeId({}) not in node_ids", P, a.var); });
        else if constexpr (std::is_same_v<T, RG::EdgeId>)
          return check(false, a.var, [&] { return fmt::format("{}EdgeId({}) not in edge_ids", P, a.var); });
        else if constexpr (std::is_same_v<T, RG::StartNodeId>)
          return check(false, a.var, [&] { return fmt::format("{}StartNodeId({}) not in edge_ids", P, a.var); });
        else if constexpr (std::is_same_v<T, RG::EndNodeId>)
          return check(false, a.var, [&] { return fmt::format("{}EndNodeId({}) not in edge_ids", P, a.var); });
        else if constexpr (std::is_same_v<T, RG::StartNodeProp>)
          return check(false, a.var,
                       [&] { return fmt::format("{}StartNodeProp({},{}) not in edge_ids", P, a.var, a.key); });
        else if constexpr (std::is_same_v<T, RG::EndNodeProp>)
          return check(false, a.var, [&] { return fmt::format("{}EndNodeProp({},{}) not in edge_ids", P, a.var, a.key); });
        else if constexpr (std::is_same_v<T, RG::EdgeType>)
          return check(false, a.var, [&] { return fmt::format("{}EdgeType({}) not in edge_ids", P, a.var); });
        else if constexpr (std::is_same_v<T, RG::Prop>) {
          // The accessor's kind, not its type, chooses the list to search; Keys, Properties and
          // KeyValueStrings below do the same.
          const bool node = a.kind == ir::GraphVarKind::Node;
          return check(node, a.var, [&] {
            return fmt::format("{}{}-kind var {} not in {}_ids for key {}", P, node ? "node" : "edge", a.var,
                               node ? "node" : "edge", a.key);
          });
        } else if constexpr (std::is_same_v<T, RG::Labels>)
          return check(true, a.var, [&] { return fmt::format("{}Labels({}) not in node_ids", P, a.var); });
        else if constexpr (std::is_same_v<T, RG::HasLabel>)
          return check(true, a.var, [&] { return fmt::format("{}HasLabel({},{}) not in node_ids", P, a.var, a.label); });
        else if constexpr (std::is_same_v<T, RG::Keys> || std::is_same_v<T, RG::Properties> ||
                           std::is_same_v<T, RG::KeyValueStrings>) {
          const char* fn = std::is_same_v<T, RG::Keys>         ? "Keys"
                           : std::is_same_v<T, RG::Properties> ? "Properties"
                                                               : "KeyValueStrings";
          const bool node = a.kind == ir::GraphVarKind::Node;
          return check(node, a.var, [&] {
            return fmt::format("{}{}({},{}) not in {}_ids", P, fn, node ? "node" : "edge", a.var, node ? "node" : "edge");
          });
        } else {
          return std::nullopt;  // path accessors: the path bindings answer
        }
      },
      g.v);
}

// Reads a property from its joined row. For node slot 2 and key age the map key is "n:2:age", and
// if that maps to alias g0 the result is "g0.value". A missing join is an internal error and not
// NULL, since it means the joins were not collected for this filter. The argument fn only names
// the caller in the message.
SqlResult gf_value(const GlobalExprScope& s, ir::GraphVarKind kind, ir::Slot var, const std::string& key,
                   const char* fn) {
  const std::string jk = kind == ir::GraphVarKind::Node ? node_prop_key(var, key) : edge_prop_key(var, key);
  auto it = s.gf_joins.find(jk);
  if (it == s.gf_joins.end()) return make_err(EngineError::internal(fmt::format("{}: missing gf join for {}", fn, jk)));
  return it->second + ".value";
}

// The read-path scope that sees the same rows under the global names.
ReadExprScope read_scope_of(const GlobalExprScope& s) {
  // Both lists are copied in order, so a variable's position, and with it its table alias, is the
  // same in the two scopes. The names must come from global_var_name, because the converted trees
  // use it too. The alias allocator is shared by pointer, not copied.
  ReadExprScope r;
  r.site = ExprSite::Read;
  r.node_vars.reserve(s.node_ids.size());
  for (ir::Slot v : s.node_ids) r.node_vars.push_back(global_var_name(v));
  r.rel_vars.reserve(s.rel_ids.size());
  for (ir::Slot v : s.rel_ids) r.rel_vars.push_back(global_var_name(v));
  r.path_bindings = s.path_bindings;
  for (const auto& b : s.path_bindings) r.path_vars.emplace(global_var_name(b.path), b.path);
  r.segments = s.segments;
  r.node_aliases = s.node_aliases;
  return r;
}

}  // namespace

// Returns the index that callers turn into the table alias, so it counts positions in the list,
// not slots. A slot listed twice gives its first position.
std::optional<size_t> GlobalExprScope::node_position(ir::Slot var) const {
  for (size_t i = 0; i < node_ids.size(); ++i)
    if (node_ids[i] == var) return i;
  return std::nullopt;
}

std::optional<size_t> GlobalExprScope::rel_position(ir::Slot var) const {
  for (size_t i = 0; i < rel_ids.size(); ++i)
    if (rel_ids[i] == var) return i;
  return std::nullopt;
}

std::string slot_name(ir::Slot s) { return std::to_string(s); }

SE res_expr_to_sym(const RE& e, std::string (*name_of)(ir::Slot)) { return ToSym(name_of, nullptr).expr(e); }

SE res_expr_to_sym_hooked(const RE& e, std::string (*name_of)(ir::Slot), const ResToSymHook& hook,
                          std::optional<EngineError>& error) {
  // The tree is returned even after a failure, when it may hold placeholders. The caller's error
  // is written only on failure; a value it held before stays otherwise, so it should be empty on
  // entry.
  ToSym conv(name_of, &hook);
  SE out = conv.expr(e);
  if (conv.error) error = std::move(conv.error);
  return out;
}

ir::SymOperand res_operand_to_sym(const ir::ResOperand& o, std::string (*name_of)(ir::Slot)) {
  return ToSym(name_of, nullptr).operand(o);
}

SqlResult global_graph_access_sql(const RG& g, const GlobalExprScope& s) {
  // The variables are checked under their slot numbers before the conversion, because afterwards
  // the accessor carries a control-character name that would be unreadable in a message.
  if (auto err = graph_vars_error(g, s)) return make_err(std::move(*err));
  // A property comes from its joined row; the other accessors go to the emitter shared with the
  // read path.
  if (const auto* p = std::get_if<RG::Prop>(&g.v)) return gf_value(s, p->kind, p->var, p->key, "global_ir_expr_sql");
  const ReadExprScope rs = read_scope_of(s);
  return graph_function_sql(ToSym(global_var_name, nullptr).graph(g), rs);
}

// The read-path emitter writes every variant the two sites share; what global
// filters write differently is emitted here first and handed over as a
// projected name (the read emitter pastes those in parentheses).
SqlResult global_ir_expr_sql(const RE& e, const GlobalExprScope& s) {
  if (const auto* g = e.as<RE::Graph>()) return global_graph_access_sql(g->g, s);
  // Maps each token name to its finished SQL. The scope given to the read emitter points at this
  // map, so it must live until that call returns.
  std::map<std::string, std::string> tokens;
  // Returning nullopt lets the walk go on into the children; returning an expression replaces the
  // node with all that is below it.
  ToSym::Hook hook = [&](const RE& x, std::optional<EngineError>& err) -> std::optional<SE> {
    auto fail = [&](EngineError e2) -> std::optional<SE> {
      err = std::move(e2);
      // The NULL constant only fills the place in the tree. It never becomes SQL, because
      // conv.error is tested before the tree is emitted.
      return SE{SE::Const{PrimV{NullV{}}}};
    };
    auto token = [&](std::string sql) -> std::optional<SE> {
      // The current size numbers the token, so names are unique within one call: the first is 0,
      // the next 1. The name has to be built before the emplace changes the size.
      std::string name = token_name(tokens.size());
      tokens.emplace(name, std::move(sql));
      return SE{SE::Var{std::move(name)}};
    };
    // Emits a child on its own, with its own token map. The result is complete SQL with no token
    // left in it, so it can be pasted into the text built here.
    auto sub = [&](const RE& y) -> std::optional<std::string> {
      auto r = global_ir_expr_sql(y, s);
      if (!r) {
        err = std::move(r).error();
        return std::nullopt;
      }
      return std::move(r).value();
    };
    if (const auto* v = x.as<RE::Var>())
      return fail(EngineError::internal(
          fmt::format("global_ir_expr_sql: scalar Var({}) is not supported in read/global filter SQL", v->var)));
    // A node or relationship reference inside a list or map is written by element and gets here
    // only when its slot is not in the scope.
    if (x.is<RE::RuntimeNodeRef>() || x.is<RE::RuntimeEdgeRef>() || x.is<RE::RuntimePathRef>() ||
        x.is<RE::RuntimeNan>())
      return fail(EngineError::internal("runtime refs are only supported in the staged hybrid pipeline"));
    if (x.is<RE::ListComprehension>())
      return fail(EngineError::internal("global_ir_expr_sql: list comprehensions are not supported in read/global filter SQL"));
    if (const auto* g = x.as<RE::Graph>()) {
      if (auto ge = graph_vars_error(g->g, s)) return fail(std::move(*ge));
      if (const auto* p = std::get_if<RG::Prop>(&g->g.v)) {
        auto v = gf_value(s, p->kind, p->var, p->key, "global_ir_expr_sql");
        if (!v) return fail(std::move(v).error());
        return token(std::move(v).value());
      }
      // The variable is known and the accessor is no property, so the read emitter can write it
      // under its global name.
      return std::nullopt;
    }
    // A node or relationship element is the entity's JSON, as in a RETURN.
    auto element = [&](const RE& y) -> std::optional<std::string> {
      // When the slot has no position, control falls through to sub, whose hook refuses runtime
      // references and so sets the error.
      if (const auto* n = y.as<RE::RuntimeNodeRef>()) {
        if (auto i = s.node_position(n->var))
          return fmt::format("json({})", sql_node_entity_json_tagged(s.node_aliases->alias_for_index(*i) + ".node_id"));
      } else if (const auto* r = y.as<RE::RuntimeEdgeRef>()) {
        if (auto i = s.rel_position(r->var))
          return fmt::format("json({})", sql_edge_entity_json_tagged(fmt::format("e{}.id", *i)));
      }
      auto it = sub(y);
      if (!it) return std::nullopt;
      // A scalar has to be turned into JSON before it can be an element of the array or object
      // call.
      return sql_json_of_value(*it);
    };
    // Lists and maps are built whole here, since the hook must see their elements before the
    // general walk does; a reference would be refused there.
    if (x.is<RE::List>() || x.is<RE::Map>()) {
      if (const auto* l = x.as<RE::List>()) {
        std::vector<std::string> items;
        for (size_t i = 0; i < l->items.size(); ++i) {
          auto it = element(l->items[i]);
          // The error was already set by sub, so only a placeholder is returned.
          if (!it) return SE{SE::Const{PrimV{NullV{}}}};
          items.push_back(std::move(*it));
        }
        return token(sql_json_value_blob(sql_json_array_call(items)));
      }
      const auto& m = *x.as<RE::Map>();
      std::vector<std::pair<std::string, std::string>> items;
      for (size_t i = 0; i < m.entries.size(); ++i) {
        auto it = element(m.entries[i].second);
        if (!it) return SE{SE::Const{PrimV{NullV{}}}};
        // The map key is user text and goes in as a quoted SQL string; the value is already JSON
        // text.
        items.emplace_back(quote_sql_string(m.entries[i].first), std::move(*it));
      }
      return token(sql_json_value_blob(sql_json_object_call(items)));
    }
    if (const auto* f = x.as<RE::IfNull>()) {
      auto a = sub(*f->lhs);
      if (!a) return SE{SE::Const{PrimV{NullV{}}}};
      auto b = sub(*f->rhs);
      if (!b) return SE{SE::Const{PrimV{NullV{}}}};
      // The right side counts only where the left is NULL.
      return token(fmt::format("COALESCE({}, {})", *a, *b));
    }
    if (x.is<RE::IsNull>() || x.is<RE::IsNotNull>()) {
      const bool is_null = x.is<RE::IsNull>();
      auto a = sub(is_null ? *x.as<RE::IsNull>()->arg : *x.as<RE::IsNotNull>()->arg);
      if (!a) return SE{SE::Const{PrimV{NullV{}}}};
      // The CASE gives a one-byte blob in both branches, so the test itself is never NULL. The
      // argument stands in parentheses because it may be a compound expression.
      return token(fmt::format("(CASE WHEN ({}) {} THEN X'01' ELSE X'00' END)", *a,
                               is_null ? "IS NULL" : "IS NOT NULL"));
    }
    return std::nullopt;
  };
  ToSym conv(global_var_name, &hook);
  SE sym = conv.expr(e);
  // This must come before the emission below, as the tree holds NULL placeholders after a failure.
  if (conv.error) return make_err(std::move(*conv.error));
  ReadExprScope rs = read_scope_of(s);
  // From here on the token variables resolve to their SQL.
  rs.projection_aliases = &tokens;
  auto out = scalar_expr_sql_inner(sym, rs);
  if (!out) return make_err(std::move(out).error());
  // A whole expression that was emitted here comes back as "(sql)".
  if (const auto* v = sym.as<SE::Var>()) {
    // If the root itself was replaced, the tree is a single token. For an IfNull at the root this
    // returns the stored "COALESCE(a, b)" without the outer parentheses.
    if (auto it = tokens.find(v->var); it != tokens.end()) return it->second;
  }
  return out;
}

// Writes one side of a predicate. Each alternative has its own source: a joined property row, a
// column of a bound row, a label test, a literal or a bind column; a nested expression goes to
// global_ir_expr_sql.
SqlResult global_access_expr(const ir::ResOperand& o, const GlobalExprScope& s) {
  using O = ir::ResOperand;
  if (const auto* p = std::get_if<O::Prop>(&o.v)) {
    // Testing the position first separates a variable outside the pattern from a property whose
    // join is missing, which gf_value reports.
    if (p->kind == ir::GraphVarKind::Node && !s.node_position(p->var))
      return make_err(EngineError::internal(
          fmt::format("global_access_expr: node-kind var {} not in node_ids for key {}", p->var, p->key)));
    if (p->kind == ir::GraphVarKind::Edge && !s.rel_position(p->var))
      return make_err(EngineError::internal(
          fmt::format("global_access_expr: edge-kind var {} not in edge_ids for key {}", p->var, p->key)));
    return gf_value(s, p->kind, p->var, p->key, "global_access_expr");
  }
  if (const auto* rf = std::get_if<O::RowField>(&o.v)) {
    // These three spellings mean the row itself and read the column "value"; another field, such
    // as name, reads the column of that name.
    const bool self = rf->field.empty() || rf->field == "__self" || rf->field == "__value";
    return binds_column_ref(rf->alias, self ? std::string_view("value") : std::string_view(rf->field));
  }
  if (const auto* l = std::get_if<O::Label>(&o.v)) {
    auto i = s.node_position(l->var);
    if (!i)
      return make_err(EngineError::internal(fmt::format("global_access_expr: Label(var={}, label={}) but var not in node_ids",
                                           l->var, l->label)));
    return sql_node_has_label(s.node_aliases->alias_for_index(*i) + ".node_id", l->label);
  }
  if (const auto* c = std::get_if<O::Const>(&o.v)) {
    // The literal takes the canonical form used for stored property values, so that the two sides
    // of a comparison can match.
    auto r = sql_canonical_property_literal(c->value);
    if (!r) return make_err(EngineError::internal(std::move(r).error()));
    return std::move(r->sql);
  }
  if (const auto* b = std::get_if<O::BindCol>(&o.v)) return "b." + quote_sql_ident(b->name);
  return global_ir_expr_sql(*std::get<O::Expr>(o.v).expr, s);
}

}  // namespace dalq
