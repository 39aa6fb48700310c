/*
 * Turns filter trees, predicates, operands and expressions into SQL text over the binds row, for
 * conditions that are applied late. stage5_deferred_filters picks the filters that are still due;
 * each goes through pred_sql, which splits top-level conjunctions, then tree_sql for the boolean
 * structure, then leaf and operand down to expr. expr writes some kinds itself and passes the rest
 * to the projection's scalar emitter, with its own finished parts standing in as named tokens. Two
 * forms of truth run side by side: the tree and leaf functions return bare SQL conditions, while
 * comparisons inside expr come back as boolean blobs. Scope and join registry are shared by
 * reference throughout, and the stack of open list comprehensions decides which variable a name
 * means.
 */
#include "core/backends/default/staged/stage5/where.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/backends/default/functions/sql_bool_adapter.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/global_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage5/expr.h"
#include "core/backends/default/staged/stage5/paths.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/plus_chain.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using RE = ir::ResExpr;
using SE = ir::SymExpr;
using RG = ir::Graph<ir::Slot>;
using SG = ir::Graph<ir::SymVar>;
using RF = ir::ResFilter;
using RO = ir::ResOperand;
using SqlResult = Result<std::string, EngineError>;

// Precondition: op is one of the four ordered comparisons. The default branch stands for Gte, so
// another operator passed in would come back as ">=" with no error; the switch in binary() lets
// just those four through.
const char* ordered_op_text(ir::IRBinOp op) {
  switch (op) {
    case ir::IRBinOp::Lt: return "<";
    case ir::IRBinOp::Lte: return "<=";
    case ir::IRBinOp::Gt: return ">";
    default: return ">=";
  }
}

// Names of tokens that stand for SQL already lowered here while the rest of
// an expression goes to the projection's scalar emitter: never a valid
// identifier, so no user name can collide.
std::string token_name(size_t i) { return fmt::format("\x1d{}", i); }

// The lowering of one deferred filter: the projection's scope and joins, and
// the variables of the list comprehensions being lowered (innermost last).
class WhereLowering {
 public:
  // Both references are kept, not copied, so the scope and the registry must outlive this object.
  WhereLowering(const Stage5Scope& s, JoinRegistry& j) : s_(s), j_(j) {}
  const Stage5Scope& scope() const { return s_; }

  SqlResult expr(const RE& e);
  SqlResult operand(const RO& o);
  SqlResult leaf(const ir::ResPredicate& p);
  SqlResult graph(const RG& g);

 private:
  // `whole` is the expression that holds `b`; it is passed along because plus_chain_operands needs
  // the enclosing node, not the Binary inside it.
  SqlResult binary(const RE::Binary& b, const RE& whole);
  SqlResult comprehension(const RE::ListComprehension& c);
  SqlResult node_name(ir::Slot v, std::string_view accessor);
  SqlResult edge_name(ir::Slot v, std::string_view accessor);
  // A node or relationship of the row as (relationship?, id column): what a
  // null test or an equality of entities reads instead of the entity's value.
  std::optional<std::pair<bool, std::string>> entity_id(const RE& e);
  // An entity can reach a predicate only wrapped in an Expr operand here; properties, row fields,
  // labels, constants and bind columns give nothing and take the ordinary path.
  std::optional<std::pair<bool, std::string>> entity_id(const RO& o) {
    const auto* x = std::get_if<RO::Expr>(&o.v);
    return x ? entity_id(*x->expr) : std::nullopt;
  }
  // An operand as a full value: a stored node, relationship or path
  // reference is replaced by what it points at, so that equality compares
  // values; operands that cannot hold a reference stay as they are.
  std::string full(const RE& e, std::string sql) const {
    return may_hold_runtime_ref(e) ? runtime_ref_value_sql(s_, sql, kCurrentRow) : sql;
  }
  // The returned function captures `this` and looks at lc_ when it is called, not when it is made.
  // It must therefore be used while the comprehensions around the pattern are still open, as it is
  // when passed straight into the pattern calls in expr.
  Stage5ComprehensionValue comprehension_value() const {
    return [this](const std::string& name) { return comprehension_var(name, "__value"); };
  }
  // What a pattern comprehension's projection reads of the row, written by
  // the projection's emitter; the variables of the comprehensions around it
  // are handed over as named values.
  Stage5OuterExpr projection_outer() {
    // With no comprehension open there is nothing to replace and the expression goes to the
    // emitter as it is. Otherwise reads of open variables become tokens first, since the emitter
    // is told of them only through the token map.
    return [this](const SE& y) -> SqlResult {
      if (lc_.empty()) return emit_stage5_scalar_expr(s_, j_, y);
      std::map<std::string, std::string, std::less<>> tokens;
      std::vector<std::string> hidden;
      const SE z = comprehension_tokens(y, tokens, hidden);
      // If the projection was nothing but such a variable, the rewritten expression is a lone
      // token and its SQL can be returned without the emitter.
      if (const auto* v = z.as<SE::Var>()) {
        if (auto it = tokens.find(v->var); it != tokens.end()) return it->second;
      }
      return emit_stage5_scalar_expr(s_, j_, z, &tokens);
    };
  }
  // e with every read of an enclosing comprehension's variable replaced by a
  // name that `tokens` maps to its SQL; `hidden` holds the variables of the
  // comprehensions inside e, which hide outer ones.
  SE comprehension_tokens(const SE& e, std::map<std::string, std::string, std::less<>>& tokens,
                          std::vector<std::string>& hidden) const {
    // The map's size serves as the counter, so names run \x1c0, \x1c1 and so on. The prefix
    // differs from that of token_name, which keeps the two sets of names apart even where the
    // numbers agree.
    auto token = [&](std::string sql) {
      std::string name = fmt::format("\x1c{}", tokens.size());
      tokens.emplace(name, std::move(sql));
      return SE{SE::Var{std::move(name)}};
    };
    // A name bound by a comprehension inside the expression must be left for the emitter: with an
    // outer x open, the x in the condition of `[x IN xs WHERE x > 1]` is the inner one and gets no
    // token.
    auto visible = [&](const std::string& n) { return std::find(hidden.begin(), hidden.end(), n) == hidden.end(); };
    if (const auto* v = e.as<SE::Var>(); v && visible(v->var))
      if (auto c = comprehension_var(v->var, "__value")) return token(std::move(*c));
    if (const auto* f = e.as<SE::RowField>(); f && visible(f->alias))
      if (auto c = comprehension_var(f->alias, f->field)) return token(std::move(*c));
    if (const auto* lc = e.as<SE::ListComprehension>()) {
      // The source is rewritten before the iterator is hidden, because it is evaluated outside the
      // new variable's reach: in `[x IN x | x]` the source x is the outer variable and the last x
      // the inner one.
      SE::ListComprehension out{lc->iterator_alias, ir::Box<SE>(comprehension_tokens(*lc->source, tokens, hidden)),
                                std::nullopt, std::nullopt};
      // Push and pop must stay paired around condition and transform; a name left behind would
      // hide the outer variable from the siblings visited next.
      hidden.push_back(lc->iterator_alias);
      if (lc->condition) out.condition = ir::Box<SE>(comprehension_tokens(**lc->condition, tokens, hidden));
      if (lc->transform) out.transform = ir::Box<SE>(comprehension_tokens(**lc->transform, tokens, hidden));
      hidden.pop_back();
      return SE{std::move(out)};
    }
    // Other kinds bind no names here, so they are rebuilt with their children rewritten under the
    // same hidden names.
    return ir::map_expr_children<ir::SymVar>(e, [&](const SE& c) { return comprehension_tokens(c, tokens, hidden); });
  }

  // Searches from the innermost comprehension outwards, so an inner variable shadows an outer one
  // of the same name. A marker key asks for the element itself, another field becomes a property
  // read on that element, and no match means the name belongs to the row or is unknown.
  std::optional<std::string> comprehension_var(std::string_view name, std::string_view field) const {
    for (auto it = lc_.rbegin(); it != lc_.rend(); ++it) {
      if (it->first != name) continue;
      std::string v = json_each_value_sql(it->second);
      if (ir::is_row_value_marker_key(field)) return v;
      return sql_dynamic_property_access(v, quote_sql_string(field));
    }
    return std::nullopt;
  }

  const Stage5Scope& s_;
  JoinRegistry& j_;
  // Pairs of iterator name and json_each alias. comprehension() pushes and pops them, and the
  // number of entries is the current nesting depth.
  std::vector<std::pair<std::string, std::string>> lc_;
};

// Maps a slot to the node's name in the row. An index past the table is an internal error, while
// an empty name is reported as an invalid query; `accessor` serves only to word the message.
// edge_name does the same for relationships.
SqlResult WhereLowering::node_name(ir::Slot v, std::string_view accessor) {
  if (v >= s_.node_vars.size()) return make_err(EngineError::internal(fmt::format("{}: node var out of bounds", accessor)));
  if (s_.node_vars[v].empty())
    return make_err(EngineError::invalid_query(fmt::format("{}: node var id {} is empty", accessor, v)));
  return s_.node_vars[v];
}

SqlResult WhereLowering::edge_name(ir::Slot v, std::string_view accessor) {
  if (v >= s_.rel_vars.size()) return make_err(EngineError::internal(fmt::format("{}: edge var out of bounds", accessor)));
  if (s_.rel_vars[v].empty())
    return make_err(EngineError::invalid_query(fmt::format("{}: edge var id {} is empty", accessor, v)));
  return s_.rel_vars[v];
}

// The flag in the pair keeps the two id ranges apart: it is true for a relationship, so that
// entity_equality does not match a node with a relationship that has the same number.
std::optional<std::pair<bool, std::string>> WhereLowering::entity_id(const RE& e) {
  const auto* n = e.as<RE::RuntimeNodeRef>();
  const auto* r = e.as<RE::RuntimeEdgeRef>();
  if (!n && !r) return std::nullopt;
  auto name = n ? node_name(n->var, "node value") : edge_name(r->var, "relationship value");
  if (!name) return std::nullopt;  // the value's own lowering reports it
  return std::make_pair(r != nullptr, binds_id_column_ref(*name));
}

// Two entities of one kind are equal when they are the same one.
std::optional<std::string> entity_equality(const std::optional<std::pair<bool, std::string>>& l,
                                           const std::optional<std::pair<bool, std::string>>& r, bool equal) {
  // Node 7 and relationship 7 share a number but are different things, so mixed kinds give nothing
  // and the caller compares values instead. For two of a kind, a NULL id on either side makes the
  // comparison NULL, as SQL defines it.
  if (!l || !r || l->first != r->first) return std::nullopt;
  return fmt::format("(({}) {} ({}))", l->second, equal ? "=" : "<>", r->second);
}

// Position of alternative T in a variant; the resolved and symbolic accessor
// lists have their alternatives in the same order.
template <class T, class Variant, size_t... I>
constexpr size_t alt_index(std::index_sequence<I...>) {
  // The fold stops at the first match, leaving its index in r. A type that is not in the variant
  // would also yield 0, so T must be one of the alternatives; graph() meets this by taking T from
  // the variant it visits.
  size_t r = 0;
  static_cast<void>(((std::is_same_v<T, std::variant_alternative_t<I, Variant>> ? (r = I, true) : false) || ...));
  return r;
}
template <class T, class Variant>
inline constexpr size_t alt_index_v = alt_index<T, Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

// Graph accessors take their variables by slot; once named, the shapes are
// those of the projection's own accessors.
SqlResult WhereLowering::graph(const RG& g) {
  // The three path accessors must be handled before the visitor below: it resolves variables
  // through the node and relationship names, whereas these slots are passed on as path variables.
  if (const auto* p = std::get_if<RG::PathNodes>(&g.v)) return path_part_joined_sql(s_, j_, p->var, PathPart::Nodes);
  if (const auto* p = std::get_if<RG::PathRels>(&g.v)) return path_part_joined_sql(s_, j_, p->var, PathPart::Relationships);
  if (const auto* p = std::get_if<RG::PathLength>(&g.v)) return path_part_joined_sql(s_, j_, p->var, PathPart::Length);
  auto named = std::visit(
      [&](const auto& x) -> Result<SG, EngineError> {
        using T = std::decay_t<decltype(x)>;
        using S = std::variant_alternative_t<alt_index_v<T, RG::Variant>, SG::Variant>;
        constexpr bool labels = std::is_same_v<T, RG::Labels>;
        constexpr bool has_label = std::is_same_v<T, RG::HasLabel>;
        std::string_view accessor = "graph expr";
        if constexpr (labels) accessor = "labels()";
        if constexpr (has_label) accessor = "label predicate";
        if constexpr (std::is_same_v<T, RG::Keys>) accessor = "keys()";
        if constexpr (std::is_same_v<T, RG::Properties>) accessor = "properties()";
        if constexpr (std::is_same_v<T, RG::KeyValueStrings>) accessor = "key/value strings";
        // These accessors have no kind field but are about a relationship. The start and end node
        // ones belong here too, since their variable names the relationship whose end is wanted,
        // not a node.
        bool edge = std::is_same_v<T, RG::EdgeId> || std::is_same_v<T, RG::StartNodeId> ||
                    std::is_same_v<T, RG::EndNodeId> || std::is_same_v<T, RG::StartNodeProp> ||
                    std::is_same_v<T, RG::EndNodeProp> || std::is_same_v<T, RG::EdgeType>;
        // Where the accessor carries its own kind, that decides, replacing the guess made from its
        // type.
        if constexpr (requires { x.kind; }) edge = x.kind == ir::GraphVarKind::Edge;
        auto n = DALQ_TRY(edge ? edge_name(x.var, accessor) : node_name(x.var, accessor));
        // The order of these tests matters: an accessor with both kind and key also satisfies the
        // kind-only test, which would lose the key if it came first.
        if constexpr (requires { x.kind; x.key; }) return SG{S{x.kind, n, x.key}};
        else if constexpr (requires { x.kind; }) return SG{S{x.kind, n}};
        else if constexpr (requires { x.key; }) return SG{S{n, x.key}};
        else if constexpr (requires { x.label; }) return SG{S{n, x.label}};
        else return SG{S{n}};
      },
      g.v);
  if (!named) return make_err(std::move(named).error());
  return stage5_graph_accessor_sql(s_, j_, *named);
}

SqlResult WhereLowering::binary(const RE::Binary& b, const RE& whole) {
  using Op = ir::IRBinOp;
  // Grouping can change a sum: with floating point numbers (0.1 + 0.2) + 0.3 and 0.1 + (0.2 + 0.3)
  // differ in the last digit. The operands are therefore taken back out of the balanced tree and
  // added as one chain.
  if (b.regrouped) {
    // A long chain balanced for depth still adds in written order.
    std::vector<std::string> ops;
    for (const RE* x : ir::plus_chain_operands(whole)) ops.push_back(DALQ_TRY(expr(*x)));
    return sql_plus_chain(ops);
  }
  // Tried before either side is lowered, so that comparing two nodes or two relationships costs an
  // id comparison and their full values are not written out.
  if (b.op == Op::Eq || b.op == Op::Ne)
    if (auto same = entity_equality(entity_id(*b.lhs), entity_id(*b.rhs), b.op == Op::Eq))
      return comparison_as_bool_blob_sql(*same);
  auto l = DALQ_TRY(expr(*b.lhs));
  auto r = DALQ_TRY(expr(*b.rhs));
  // The result is a value that may be nested in a further expression, so comparisons are wrapped
  // as boolean blobs; leaf() uses the same comparison helpers but returns them bare.
  switch (b.op) {
    case Op::Add: return sql_plus(l, r);
    case Op::Sub: return sql_subtract(l, r);
    case Op::Mul: return sql_multiply(l, r);
    case Op::Div: return sql_divide(l, r);
    case Op::Pow: return sql_power(l, r);
    case Op::Mod: return sql_modulo(l, r);
    case Op::Concat: return fmt::format("({}) || ({})", l, r);
    // References are resolved for equality only. The raw operand texts are used by the other
    // operators.
    case Op::Eq: return comparison_as_bool_blob_sql(sql_equals(full(*b.lhs, l), full(*b.rhs, r)));
    case Op::Ne: return comparison_as_bool_blob_sql(sql_not_equals(full(*b.lhs, l), full(*b.rhs, r)));
    case Op::Lt:
    case Op::Lte:
    case Op::Gt:
    case Op::Gte: {
      auto c = sql_ordered_comparison(l, ordered_op_text(b.op), r);
      if (!c) return make_err(EngineError::internal(c.error()));
      return comparison_as_bool_blob_sql(*c);
    }
    case Op::In: return comparison_as_bool_blob_sql(sql_in_list(l, r));
    case Op::StartsWith: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::StartsWith, r));
    case Op::EndsWith: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::EndsWith, r));
    case Op::Contains: return comparison_as_bool_blob_sql(sql_string_predicate(l, SqlStringPredicate::Contains, r));
    // The operands are values whose booleans are blobs, and SQLite's own AND would convert X'01'
    // to a number and get 0. Hence the functions instead of the SQL keywords.
    case Op::And: return fmt::format("dalq_cypher_bool_and({}, {})", l, r);
    case Op::Or: return fmt::format("dalq_cypher_bool_or({}, {})", l, r);
    case Op::Xor: return fmt::format("dalq_cypher_bool_xor({}, {})", l, r);
  }
  return make_err(EngineError::internal("WHERE binary operator without a lowering"));
}

// [x IN source WHERE condition | element] over json_each of the source; each
// nesting level has its own alias so that an inner level still sees the
// outer variable.
SqlResult WhereLowering::comprehension(const RE::ListComprehension& c) {
  // Lowered before the iterator is pushed, so a source that uses the same name reads the outer
  // variable.
  auto src = DALQ_TRY(expr(*c.source));
  const std::string j = sql_expr_to_json_text(src);
  // The depth gives the alias: `__lcw` for the outermost comprehension, `__lcw1` for one inside
  // it, `__lcw2` inside that. Two comprehensions side by side may share an alias, as each has a
  // subselect of its own.
  const std::string a = lc_.empty() ? std::string("__lcw") : fmt::format("__lcw{}", lc_.size());
  lc_.emplace_back(c.iterator_alias, a);
  // A guard instead of a plain pop at the end, because lowering the transform or the condition can
  // return early with an error and the variable must leave the stack then too.
  struct Pop {
    std::vector<std::pair<std::string, std::string>>& v;
    ~Pop() { v.pop_back(); }
  } pop{lc_};
  // Without a transform the element itself is collected, as in `[x IN xs WHERE x > 1]`.
  std::string elem = json_each_value_sql(a);
  if (c.transform) {
    auto t = DALQ_TRY(expr(**c.transform));
    elem = std::move(t);
  }
  std::string where;
  if (c.condition) {
    // The generated clause asks for truth equal to 1, so elements whose condition is false or NULL
    // are both dropped.
    auto w = DALQ_TRY(expr(**c.condition));
    where = fmt::format("WHERE ({}) = 1", sql_bool_blob_to_truth(w));
  }
  // The inner select sorts by array index to keep the source's order, and COALESCE turns the
  // result into an empty list when no element is left. json() around the element stops a nested
  // list or map from being stored as a quoted string.
  const std::string list = json_value_blob_sql(fmt::format(
      "(SELECT COALESCE(json_group_array(json(elem_json)), json_array()) FROM (SELECT {0} AS elem_json, "
      "CAST({1}.key AS INTEGER) AS ord FROM json_each({2}) AS {1} {3} ORDER BY ord))",
      sql_element_json(elem), a, sql_list_walk_json(j), where));
  // A source that is NULL or not a list gives NULL, not an empty list. The order of the branches
  // counts: json_type raises an error on malformed text, so json_valid has to be asked first.
  return fmt::format(
      "(CASE WHEN {0} IS NULL THEN NULL WHEN json_valid({0}) = 0 THEN NULL WHEN json_type({0}) <> 'array' THEN NULL "
      "ELSE {1} END)",
      j, list);
}

// The kinds whose meaning differs over the binds row are lowered here; the
// rest is handed to the projection's scalar emitter with those parts as
// tokens, so that every shared shape is written once.
SqlResult WhereLowering::expr(const RE& e) {
  // Tokens belong to one call. Nested calls of expr number theirs from 0 again, which cannot clash
  // because they hand back finished SQL, not tokens.
  std::map<std::string, std::string, std::less<>> tokens;
  // Returning an expression replaces the node; returning nothing leaves the node to the general
  // conversion. Take a function call on `a + 1`: a call kind with no branch below is declined, the
  // sum inside becomes the token \x1d0, and the emitter later writes the call around that token's
  // SQL.
  ResToSymHook hook = [&](const RE& x, std::optional<EngineError>& err) -> std::optional<SE> {
    auto token = [&](SqlResult r) -> std::optional<SE> {
      // The hook cannot return an error directly, so it is stored in err and a NULL constant fills
      // the place. That constant must not reach the SQL, which is why err is checked right after
      // the conversion.
      if (!r) {
        err = std::move(r).error();
        return SE{SE::Const{PrimV{NullV{}}}};
      }
      std::string name = token_name(tokens.size());
      tokens.emplace(name, std::move(r).value());
      return SE{SE::Var{std::move(name)}};
    };
    if (const auto* c = x.as<RE::Const>()) return token(const_runtime_literal_sql(c->value));
    if (const auto* v = x.as<RE::Var>()) {
      if (v->var >= s_.value_names.size())
        return token(make_err(EngineError::internal(fmt::format("WHERE scalar var index {} out of bounds", v->var))));
      // An open comprehension variable comes first, since it hides a row value of the same name.
      // After it a column of that very name wins over a path, and bind_reference_sql settles what
      // remains.
      if (auto cv = comprehension_var(s_.value_names[v->var], "__value")) return token(std::move(*cv));
      // A named path is read from a row table joined once, not written out
      // at each use: the inline form nests too deeply inside lists.
      if (!s_.has_column(s_.value_names[v->var]))
        if (auto id = path_var_id(s_, s_.value_names[v->var]))
          return token(path_part_joined_sql(s_, j_, *id, PathPart::Value));
      return token(bind_reference_sql(s_, s_.value_names[v->var]));
    }
    if (const auto* f = x.as<RE::RowField>()) {
      if (auto cv = comprehension_var(f->alias, f->field)) return token(std::move(*cv));
      return std::nullopt;  // the projection's row-field column lowering
    }
    if (const auto* g = x.as<RE::Graph>()) return token(graph(g->g));
    // A node or relationship as a value: the projection's emitter renders
    // the entity (once per row), as it does in a RETURN.
    if (const auto* n = x.as<RE::RuntimeNodeRef>()) {
      // A failed lookup is sent through token() so that its error lands in err; on success the
      // node stays symbolic, now under its row name, for the emitter to render.
      auto name = node_name(n->var, "node value");
      if (!name) return token(std::move(name));
      return SE{SE::RuntimeNodeRef{std::move(name).value()}};
    }
    if (const auto* r = x.as<RE::RuntimeEdgeRef>()) {
      auto name = edge_name(r->var, "relationship value");
      if (!name) return token(std::move(name));
      return SE{SE::RuntimeEdgeRef{std::move(name).value()}};
    }
    if (const auto* p = x.as<RE::RuntimePathRef>()) return token(path_part_joined_sql(s_, j_, p->var, PathPart::Value));
    if (x.is<RE::RuntimeNan>())
      return token(make_err(stage5_unsupported_shape("WHERE Expr(..) shape not implemented yet")));
    if (const auto* b = x.as<RE::Binary>()) return token(binary(*b, x));
    // A list or map that holds a node or relationship is the projection's
    // emitter's, like the entity itself.
    auto entity = [](const RE& i) { return i.is<RE::RuntimeNodeRef>() || i.is<RE::RuntimeEdgeRef>(); };
    // The test covers direct items only, which is enough: for `[[n]]` the outer list is built
    // below, and the inner one reaches this test through its own call of expr and is left to the
    // emitter.
    if (const auto* l = x.as<RE::List>(); l && std::any_of(l->items.begin(), l->items.end(), entity))
      return std::nullopt;
    if (const auto* m = x.as<RE::Map>();
        m && std::any_of(m->entries.begin(), m->entries.end(), [&](const auto& kv) { return entity(kv.second); }))
      return std::nullopt;
    if (const auto* l = x.as<RE::List>()) {
      // Items are lowered separately and turned into JSON elements before being joined, so the
      // list becomes one JSON value. The first item that fails ends the list and its error is
      // reported.
      std::vector<std::string> items;
      for (const auto& i : l->items) {
        auto r = expr(i);
        if (!r) return token(std::move(r));
        items.push_back(sql_element_json(*r));
      }
      return token(json_value_blob_sql(sql_json_array_call(items)));
    }
    if (const auto* m = x.as<RE::Map>()) {
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& [k, v] : m->entries) {
        auto r = expr(v);
        if (!r) return token(std::move(r));
        // The key is user text and enters the statement as a quoted SQL string; the value is
        // encoded like a list item.
        items.emplace_back(quote_sql_string(k), sql_element_json(*r));
      }
      return token(json_value_blob_sql(sql_json_object_call(items)));
    }
    if (const auto* c = x.as<RE::ListComprehension>()) return token(comprehension(*c));
    if (const auto* z = x.as<RE::Size>()) {
      auto a = expr(*z->arg);
      if (!a) return token(std::move(a));
      return token(sql_size(*a));
    }
    // Patterns are given the open comprehension variables, because a pattern inside `[x IN xs |
    // ...]` may refer to x, which has no column in the row.
    if (const auto* pc = x.as<RE::PatternCount>())
      return token(stage5_pattern_predicate_sql(s_, *pc->pattern, PatternSqlForm::Count, comprehension_value()));
    // Two ways back into this lowering are passed: one for the projection's reads of the row, one
    // for comprehension variables used by the pattern itself.
    if (const auto* pc = x.as<RE::PatternComprehension>())
      return token(stage5_pattern_comprehension_sql(s_, *pc->pattern, *pc->projection, projection_outer(),
                                                    comprehension_value()));
    return std::nullopt;
  };
  std::optional<EngineError> err;
  SE sym = res_expr_to_sym_hooked(e, slot_name, hook, err);
  // Must come before sym is used, since a failed part has left a NULL constant in it.
  if (err) return make_err(std::move(*err));
  // A whole expression lowered here comes back as its token.
  if (const auto* v = sym.as<SE::Var>()) {
    if (auto it = tokens.find(v->var); it != tokens.end()) return it->second;
  }
  // Reached when the outermost kind was declined by the hook. The token map goes along so that the
  // emitter can put the finished parts in place.
  return emit_stage5_scalar_expr(s_, j_, sym, &tokens);
}

// Gives the SQL for one side of a predicate, choosing by the operand's alternative. Slots are
// checked against the name tables before use, and an expression operand goes on to expr().
SqlResult WhereLowering::operand(const RO& o) {
  return std::visit(
      [&](const auto& x) -> SqlResult {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RO::Prop>) {
          const bool edge = x.kind == ir::GraphVarKind::Edge;
          const auto& names = edge ? s_.rel_vars : s_.node_vars;
          if (x.var >= names.size())
            return make_err(EngineError::internal(edge ? "WHERE edge var out of bounds" : "WHERE node var out of bounds"));
          const std::string& n = names[x.var];
          // A node slot with this name is not a graph node but stands for the row of an UNWIND or
          // BIND, so its key is read from the binds table and not from the node's stored
          // properties. The test must precede the property lookup at the end of this branch.
          if (!edge && n == "__unwind") {
            auto c = binds_value_column_ref(s_, x.key);
            if (!c)
              return make_err(stage5_unsupported_shape("WHERE: __unwind.<field> requires exactly one UNWIND/BIND alias"));
            return std::move(*c);
          }
          if (n.empty())
            return make_err(EngineError::invalid_query(
                fmt::format("WHERE: {} var id {} is empty", edge ? "edge" : "node", x.var)));
          // Stored properties are reached through the registry, so the returned text has to be
          // used in a statement built with the same registry.
          return edge ? j_.edge_property(s_.keys(), n, x.key) : j_.node_property(s_.keys(), n, x.key);
        } else if constexpr (std::is_same_v<T, RO::RowField>) {
          // As in expr, a comprehension variable hides a row alias of the same name.
          if (auto cv = comprehension_var(x.alias, x.field)) return std::move(*cv);
          return emit_stage5_scalar_expr(s_, j_, SE{SE::RowField{x.alias, x.field}});
        } else if constexpr (std::is_same_v<T, RO::Label>) {
          if (x.var >= s_.node_vars.size()) return make_err(EngineError::internal("WHERE label var out of bounds"));
          const std::string& n = s_.node_vars[x.var];
          if (n.empty())
            return make_err(EngineError::invalid_query(
                fmt::format("WHERE: label predicate on empty node alias (var id {})", x.var)));
          return node_label_test_sql(s_.labels(), binds_id_column_ref(n), x.label);
        } else if constexpr (std::is_same_v<T, RO::Const>) {
          return const_runtime_literal_sql(x.value);
        } else if constexpr (std::is_same_v<T, RO::BindCol>) {
          return bind_reference_sql(s_, x.name);
        } else {
          return expr(*x.expr);
        }
      },
      o.v);
}

// A list constant's elements as SQL literals and the kind test its IN needs.
std::optional<std::pair<std::string, std::string>> in_list_literals(const PrimV& v, std::string_view x) {
  // The first part returned is the kind test, the second the literals joined by commas. For the
  // integer list [1, 2] they are `typeof((x)) IN ('integer','real')` and `1, 2`. Constants that
  // are not one of the four typed lists give nothing, and an empty list gives an empty second
  // part.
  std::vector<std::string> items;
  std::string test;
  if (const auto* l = std::get_if<BoolListV>(&v)) {
    // Booleans are written as one-byte blobs, which is why their kind test asks for 'blob'.
    for (bool b : l->values) items.emplace_back(b ? "X'01'" : "X'00'");
    test = fmt::format("typeof(({})) = 'blob'", x);
  } else if (const auto* l = std::get_if<IntListV>(&v)) {
    for (int64_t i : l->values) items.push_back(std::to_string(i));
    // Integers and floats accept each other's storage class, so 1.0 is found in [1]; a text '1'
    // fails the test and is not.
    test = fmt::format("typeof(({})) IN ('integer','real')", x);
  } else if (const auto* l = std::get_if<FloatListV>(&v)) {
    for (double d : l->values) items.push_back(sql_float_literal(d));
    test = fmt::format("typeof(({})) IN ('integer','real')", x);
  } else if (const auto* l = std::get_if<StringListV>(&v)) {
    for (const auto& s : l->values) items.push_back(quote_sql_string(s));
    test = fmt::format("typeof(({})) = 'text'", x);
  } else {
    return std::nullopt;
  }
  return std::make_pair(std::move(test), fmt::to_string(fmt::join(items, ", ")));
}

bool operand_may_hold_ref(const RO& o) {
  // Row fields and bind columns read stored values whose content is not known at this point, so
  // they count as possible references. Properties, labels and constants fall through to false.
  if (std::holds_alternative<RO::RowField>(o.v) || std::holds_alternative<RO::BindCol>(o.v)) return true;
  if (const auto* e = std::get_if<RO::Expr>(&o.v)) return may_hold_runtime_ref(*e->expr);
  return false;
}

// Produces a bare SQL condition, fit for WHERE, AND and NOT. The entity shortcuts come first
// because they need just an id column; everything else lowers the left side and then, where the
// operator has one, the right side.
SqlResult WhereLowering::leaf(const ir::ResPredicate& p) {
  using P = ir::PropOp;
  if (auto id = entity_id(p.lhs)) {
    if (p.op == P::IsNull || p.op == P::NotExists) return fmt::format("({}) IS NULL", id->second);
    if (p.op == P::IsNotNull || p.op == P::Exists) return fmt::format("({}) IS NOT NULL", id->second);
  }
  // If either side is no entity, or the kinds differ, this yields nothing and the comparison by
  // value further down applies.
  if ((p.op == P::Eq || p.op == P::Ne) && p.rhs)
    if (auto same = entity_equality(entity_id(p.lhs), entity_id(*p.rhs), p.op == P::Eq)) return *same;
  auto l = DALQ_TRY(operand(p.lhs));
  switch (p.op) {
    case P::IsNull:
    case P::NotExists: return fmt::format("({}) IS NULL", l);
    case P::IsNotNull:
    case P::Exists: return fmt::format("({}) IS NOT NULL", l);
    case P::In: {
      // The right side must be a constant list, because its elements are written into the
      // statement as literals.
      const auto* c = p.rhs ? std::get_if<RO::Const>(&p.rhs->v) : nullptr;
      auto lits = c ? in_list_literals(c->value, l) : std::nullopt;
      if (!lits) return make_err(stage5_unsupported_shape("WHERE IN requires literal list RHS"));
      // Nothing is a member of an empty list, so the condition is the constant false and the left
      // side is dropped from the text.
      if (lits->second.empty()) return std::string("0");
      // With L as the left side's SQL, `IN [30, 40]` becomes `((typeof((L)) IN ('integer','real'))
      // AND ((L) IN (30, 40)))`. The left text appears twice.
      return fmt::format("(({}) AND (({}) IN ({})))", lits->first, l, lits->second);
    }
    default: break;
  }
  const bool string_pred = p.op == P::StartsWith || p.op == P::EndsWith || p.op == P::Contains;
  // The null tests and IN have returned by now, so the remaining operators need a right side; it
  // has to be checked before it is dereferenced below.
  if (!p.rhs)
    return make_err(
        stage5_unsupported_shape(string_pred ? "WHERE string predicate missing RHS" : "WHERE predicate missing RHS"));
  auto r = DALQ_TRY(operand(*p.rhs));
  switch (p.op) {
    case P::Eq:
    case P::Ne: {
      // A row may carry a reference where the other side has a plain value. Resolving both sides
      // where needed makes equality compare like with like.
      const std::string a = operand_may_hold_ref(p.lhs) ? runtime_ref_value_sql(s_, l, kCurrentRow) : l;
      const std::string b = operand_may_hold_ref(*p.rhs) ? runtime_ref_value_sql(s_, r, kCurrentRow) : r;
      return p.op == P::Eq ? sql_equals(a, b) : sql_not_equals(a, b);
    }
    case P::Lt:
    case P::Lte:
    case P::Gt:
    case P::Gte: {
      // The query language's comparison: values of different kinds compare
      // as NULL (SQLite's own operators would order them by storage class).
      const char* op = p.op == P::Lt ? "<" : p.op == P::Lte ? "<=" : p.op == P::Gt ? ">" : ">=";
      auto c = sql_ordered_comparison(l, op, r);
      if (!c) return make_err(EngineError::internal(c.error()));
      return std::move(c).value();
    }
    case P::StartsWith: return sql_string_predicate(l, SqlStringPredicate::StartsWith, r);
    case P::EndsWith: return sql_string_predicate(l, SqlStringPredicate::EndsWith, r);
    case P::Contains: return sql_string_predicate(l, SqlStringPredicate::Contains, r);
    default: break;
  }
  return make_err(EngineError::internal("WHERE predicate operator without a lowering"));
}

SqlResult tree_sql(WhereLowering& w, const RF& f);

// Precondition: f is one of the two EXISTS kinds, as the cast below is not checked. No
// comprehension variables are passed, since tree_sql is not entered from inside a list
// comprehension.
SqlResult exists_sql(const Stage5Scope& s, const RF& f) {
  if (f.is<RF::ExistsSubquery>())
    return make_err(
        stage5_unsupported_shape("full existential subqueries in RETURN/WITH WHERE are not supported yet"));
  return stage5_pattern_predicate_sql(s, *f.as<RF::ExistsPattern>()->pattern, PatternSqlForm::Exists);
}

// The binds column of a value the row carries under `name` (a value
// variable or an UNWIND row), when it has one; a bound input row, which
// keeps its row number there, has none.
std::optional<std::string> carried_value_column(const Stage5Scope& s, const std::string& name) {
  // For these names the bare column does not hold a value to read, so they are ruled out before a
  // column is looked up.
  if (s.bound_row_sources.count(name) || s.is_node_var(name) || s.is_rel_var(name)) return std::nullopt;
  // A column that happens to have the right name is not enough; the name must also be known as a
  // row alias, a value name or a value variable.
  const bool row = std::find(s.row_aliases.begin(), s.row_aliases.end(), name) != s.row_aliases.end();
  const bool named = std::find(s.value_names.begin(), s.value_names.end(), name) != s.value_names.end();
  if (!row && !named && !s.value_vars.count(name)) return std::nullopt;
  // The `__value` column is preferred, and the column with the bare name is the fallback.
  for (const std::string& col : {name + "__value", name})
    if (s.has_column(col)) return binds_column_ref(col);
  return std::nullopt;
}

// Bundles the lookups through which the pattern code reads the row and the id dictionaries. V is a
// slot or a name, and name_of hides that difference. The lambdas hold the scope by reference and
// the comprehension lookup by copy, so the result must not outlive the scope.
template <class V>
PatternSqlScope<V> pattern_scope(const Stage5Scope& s, std::string (*name_of)(const Stage5Scope&, ir::GraphVarKind, const V&),
                                 const Stage5ComprehensionValue& comprehension) {
  PatternSqlScope<V> scope;
  // A comprehension's variable, else a value the row carries.
  scope.comprehension_value = [&s, comprehension](const std::string& name) -> std::optional<std::string> {
    if (comprehension)
      if (auto v = comprehension(name)) return v;
    return carried_value_column(s, name);
  };
  scope.outer_id = [&s, name_of](ir::GraphVarKind kind, const V& var) -> std::optional<std::string> {
    const std::string name = name_of(s, kind, var);
    // No name or no id column means the row has no entity for this variable, and the pattern code
    // is told so by an empty result.
    if (name.empty() || !s.has_column(name + "__id")) return std::nullopt;
    return binds_id_column_ref(name);
  };
  // A value of the row the pattern's WHERE reads: its own binds column (a
  // bound input row carries its row number there, never its fields).
  scope.outer_value = [&s](const std::string& name, const std::string& field) -> std::optional<std::string> {
    // With a field the column is the one made for that field of the row. Without one it is the
    // name itself, or `name__value` when a value variable has no column of its own.
    std::string col = field.empty() ? name : staged::row_field_column(name, field);
    if (field.empty() && !s.has_column(col) && s.value_vars.count(name) && !s.bound_row_sources.count(name))
      col = name + "__value";
    if (!s.has_column(col)) return std::nullopt;
    return binds_column_ref(col);
  };
  // A name missing from the map becomes the text NULL instead of an error, and an SQL equality
  // against NULL does not hold.
  auto by_map = [](const StageIdMap& ids, std::string_view name) {
    auto it = ids.find(name);
    return it == ids.end() ? std::string("NULL") : std::to_string(it->second);
  };
  scope.key_id = [&s, by_map](std::string_view k) { return by_map(s.keys(), k); };
  scope.label_id = [&s, by_map](std::string_view l) { return by_map(s.labels(), l); };
  // Relationship types are looked up by a subselect when the statement runs, unlike keys and
  // labels, whose ids are written in as numbers.
  scope.type_id = [](std::string_view t) { return dictionary_type_id_subselect(t); };
  return scope;
}

// An element named like a value the row carries (a node collected and
// unwound, taken from a list or a map) is the node or relationship that
// value holds; read as an element of its own it would match every node.
// Returns the pattern with such elements marked, or nothing to mark.
template <class V>
std::optional<ir::IRExistsPatternT<V>> with_carried_elements(const Stage5Scope& s, const ir::IRExistsPatternT<V>& p) {
  std::vector<std::string> add;
  for (const auto& el : p.elements)
    std::visit(
        [&](const auto& x) {
          // Elements without a name, those already correlated with the row, and those whose name
          // has no value column stay as they are.
          if (!x.alias || x.correlation || !carried_value_column(s, *x.alias)) return;
          if (std::find(p.value_aliases.begin(), p.value_aliases.end(), *x.alias) == p.value_aliases.end())
            add.push_back(*x.alias);
        },
        el.v);
  // The pattern is copied only when there is something to mark; otherwise the caller goes on with
  // the original, which is never changed.
  if (add.empty()) return std::nullopt;
  ir::IRExistsPatternT<V> out = p;
  for (auto& a : add) out.value_aliases.push_back(std::move(a));
  return out;
}

// Shared body of the slot and the symbolic overload. Carried elements must be marked before the
// pattern is rendered, since the marking is what ties them to the row's value.
template <class V>
SqlResult pattern_sql(const Stage5Scope& s, const ir::IRExistsPatternT<V>& p, PatternSqlForm form,
                      std::string (*name_of)(const Stage5Scope&, ir::GraphVarKind, const V&),
                      const Stage5ComprehensionValue& comprehension) {
  if (auto marked = with_carried_elements(s, p))
    return pattern_predicate_sql(*marked, pattern_scope(s, name_of, comprehension), form);
  return pattern_predicate_sql(p, pattern_scope(s, name_of, comprehension), form);
}

template <class V>
SqlResult comprehension_sql(const Stage5Scope& s, const ir::IRExistsPatternT<V>& p, const ir::SymExpr& projection,
                            const Stage5OuterExpr& outer,
                            std::string (*name_of)(const Stage5Scope&, ir::GraphVarKind, const V&),
                            const Stage5ComprehensionValue& comprehension) {
  // The projection gets the same key, label and type lookups as the pattern, so both resolve a
  // name to the same id.
  PatternSqlScope<V> scope = pattern_scope(s, name_of, comprehension);
  PatternProjectionScope proj;
  proj.outer = outer;
  // When the projection returns a whole node or relationship of the pattern, it is rendered from
  // its id, the kind choosing the entity form.
  proj.entity_value = [](ir::GraphVarKind kind, std::string_view id) {
    return entity_value_sql(kind == ir::GraphVarKind::Node ? EntityKind5::Node : EntityKind5::Relationship, id);
  };
  proj.key_id = scope.key_id;
  proj.label_id = scope.label_id;
  proj.type_id = scope.type_id;
  if (auto marked = with_carried_elements(s, p)) return pattern_comprehension_sql(*marked, projection, scope, proj);
  return pattern_comprehension_sql(p, projection, scope, proj);
}

// A slot out of range yields an empty name instead of an error; outer_id in pattern_scope then
// treats the variable as absent from the row.
std::string slot_variable(const Stage5Scope& s, ir::GraphVarKind kind, const ir::Slot& var) {
  const auto& names = kind == ir::GraphVarKind::Node ? s.node_vars : s.rel_vars;
  return var < names.size() ? names[var] : std::string();
}

std::string named_variable(const Stage5Scope&, ir::GraphVarKind, const ir::SymVar& var) { return var; }

// Renders the whole tree as a bare condition. Pattern and predicate nodes end the recursion, while
// Not, And and Or recurse and put parentheses around their parts so that precedence cannot change
// the meaning.
SqlResult tree_sql(WhereLowering& w, const RF& f) {
  if (const auto* p = f.as<RF::Pred>()) return w.leaf(p->pred);
  if (f.is<RF::ExistsPattern>() || f.is<RF::ExistsSubquery>()) return exists_sql(w.scope(), f);
  if (const auto* n = f.as<RF::Not>()) {
    auto x = DALQ_TRY(tree_sql(w, *n->item));
    // SQL's three-valued logic applies: NOT of NULL is NULL, so a row whose inner condition is
    // unknown is not let through by the negation.
    return fmt::format("(NOT ({}))", x);
  }
  // The kinds handled above have returned, so a node that is not And is read as Or without a
  // check. A new filter kind needs its own branch before this point.
  const bool is_and = f.is<RF::And>();
  const auto& items = is_and ? f.as<RF::And>()->items : f.as<RF::Or>()->items;
  std::vector<std::string> parts;
  for (const auto& i : items) {
    auto x = DALQ_TRY(tree_sql(w, i));
    parts.push_back(std::move(x));
  }
  // Long chains are joined as a balanced tree, which keeps the nesting shallow; SQLite limits the
  // depth of an expression.
  return parts.size() == 1 ? fmt::format("({})", parts.front()) : sql_join_balanced(parts, is_and ? " AND " : " OR ");
}

// Like tree_sql, but able to answer that there is no condition. And nodes are opened recursively
// and their empty parts left out: an And holding an empty And and a predicate p gives just p, and
// one with nothing in it gives an empty result. Below Or or Not the work is tree_sql's alone.
Result<std::optional<std::string>, EngineError> pred_sql(WhereLowering& w, const RF& f) {
  using Out = std::optional<std::string>;
  if (const auto* a = f.as<RF::And>()) {
    std::vector<std::string> parts;
    for (const auto& i : a->items) {
      auto x = pred_sql(w, i);
      if (!x) return make_err(std::move(x).error());
      if (*x) parts.push_back(std::move(**x));
    }
    if (parts.empty()) return Out{};
    if (parts.size() == 1) return Out{std::move(parts.front())};
    return Out{sql_join_balanced(parts, " AND ")};
  }
  // Every comparison is applied here, including those Stage 3 may also have
  // applied through its seeds: applying a condition twice is harmless, while
  // a condition skipped here on the assumption that a seed applied it would
  // let rows through whenever that seed did not.
  auto x = tree_sql(w, f);
  if (!x) return make_err(std::move(x).error());
  return Out{std::move(x).value()};
}

}  // namespace

// The empty result means the filter restricts nothing, and the caller must then leave out the
// condition. The entry points below make a fresh WhereLowering too, so they start with no
// comprehension open.
Result<std::optional<std::string>, EngineError> stage5_filter_pred_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                                       const ir::ResFilter& filter) {
  WhereLowering w(scope, joins);
  return pred_sql(w, filter);
}

// For callers that need a text in every successful case: the tree is rendered as it stands,
// without the empty result of stage5_filter_pred_sql.
SqlResult stage5_filter_pred_tree_sql(const Stage5Scope& scope, JoinRegistry& joins, const ir::ResFilter& filter) {
  WhereLowering w(scope, joins);
  return tree_sql(w, filter);
}

// Gives a bare condition, with comparisons not wrapped as boolean blobs.
SqlResult where_pred_leaf_sql(const Stage5Scope& scope, JoinRegistry& joins, const ir::ResPredicate& pred) {
  WhereLowering w(scope, joins);
  return w.leaf(pred);
}

SqlResult where_operand_sql(const Stage5Scope& scope, JoinRegistry& joins, const ir::ResOperand& operand) {
  WhereLowering w(scope, joins);
  return w.operand(operand);
}

// Gives a value, not a condition: a comparison comes back as a boolean blob and has to be
// converted to a truth value before it can stand in a WHERE, as comprehension() does for its own
// condition.
SqlResult emit_stage5_where_expr(const Stage5Scope& scope, JoinRegistry& joins, const ir::ResExpr& e) {
  WhereLowering w(scope, joins);
  return w.expr(e);
}

// For patterns whose variables are slots, named through the scope's tables; the overload below
// takes patterns that already carry names. Both end in pattern_sql.
SqlResult stage5_pattern_predicate_sql(const Stage5Scope& s, const ir::IRExistsPatternT<ir::Slot>& p,
                                       PatternSqlForm form, const Stage5ComprehensionValue& comprehension) {
  return pattern_sql(s, p, form, slot_variable, comprehension);
}

SqlResult stage5_pattern_predicate_sql(const Stage5Scope& s, const ir::IRExistsPatternT<ir::SymVar>& p,
                                       PatternSqlForm form, const Stage5ComprehensionValue& comprehension) {
  return pattern_sql(s, p, form, named_variable, comprehension);
}

// The slot form of the comprehension; `outer` writes the projection's reads of the enclosing row,
// and `comprehension` supplies variables of list comprehensions around the pattern.
SqlResult stage5_pattern_comprehension_sql(const Stage5Scope& s, const ir::IRExistsPatternT<ir::Slot>& p,
                                           const ir::SymExpr& projection, const Stage5OuterExpr& outer,
                                           const Stage5ComprehensionValue& comprehension) {
  return comprehension_sql(s, p, projection, outer, slot_variable, comprehension);
}

SqlResult stage5_pattern_comprehension_sql(const Stage5Scope& s, const ir::IRExistsPatternT<ir::SymVar>& p,
                                           const ir::SymExpr& projection, const Stage5OuterExpr& outer,
                                           const Stage5ComprehensionValue& comprehension) {
  return comprehension_sql(s, p, projection, outer, named_variable, comprehension);
}

// Finds the column that stands for a name, in a fixed order: the exact name, then `name__id` for
// an entity or known alias, then `name__value`, then a named path. For a node n whose row has just
// `n__id`, the first test fails and the second returns that column.
SqlResult bind_reference_sql(const Stage5Scope& s, std::string_view name) {
  if (s.has_column(name)) return binds_column_ref(name);
  const auto kind = s.alias_kinds.find(name);
  const bool known_alias = kind != s.alias_kinds.end();
  const std::string id = fmt::format("{}__id", name);
  // The name must be known as well as the column present, so that an unrelated name is not
  // resolved by the suffix alone.
  if ((known_alias || s.is_node_var(name) || s.is_rel_var(name)) && s.has_column(id)) return binds_column_ref(id);
  const std::string value = fmt::format("{}__value", name);
  if (((known_alias && kind->second == 2) || s.value_vars.count(name)) && s.has_column(value))
    return binds_column_ref(value);
  // A named path is read from its path table (null where the row has none).
  if (auto p = path_value_of_var_sql(s, name, kCurrentRow)) return std::move(*p);
  // Reported as an internal error and not turned into NULL, which would quietly change what the
  // filter lets through.
  return make_err(EngineError::internal(fmt::format("unknown bind reference '{}'", name)));
}

// Collects the conditions of the deferred filters into one WHERE clause. The result is either
// empty or a full clause with a line end, so the caller can append it without a test of its own.
SqlResult stage5_deferred_filters(const Stage5Scope& s, JoinRegistry& joins) {
  std::vector<std::string> conds;
  auto add = [&](const ir::ResFilter& f) -> Status<EngineError> {
    auto c = stage5_filter_pred_sql(s, joins, f);
    if (!c) return make_err(std::move(c).error());
    // A filter that restricts nothing adds no condition, so it cannot leave an empty operand in
    // the joined text.
    if (*c) conds.push_back(std::move(**c));
    return Unit{};
  };
  for (const auto& f : s.deferred_filters) {
    if (std::holds_alternative<ir::FilterPlacement::GlobalWhere>(f.v)) {
      if (s.global_filter) DALQ_TRY(add(*s.global_filter));
    } else if (const auto* n = std::get_if<ir::FilterPlacement::PerNodeFilter>(&f.v)) {
      if (n->var.empty()) continue;
      // The filter is tied to its entity through the id column. Without that column the query is
      // refused, since going on would return rows the filter was meant to remove.
      if (!s.has_column(n->var + "__id"))
        return make_err(EngineError::internal(fmt::format(
            "Stage5 cannot apply deferred node filter for '{0}' because binds table is missing '{0}__id'. (Stage3 "
            "must push this filter down into seeds, or include the id column.)",
            n->var)));
      // The first filter listed under the name is the one applied; the loop ends there.
      for (const auto& [name, filter] : s.node_filters)
        if (name == n->var) {
          DALQ_TRY(add(*filter));
          break;
        }
    } else if (const auto* r = std::get_if<ir::FilterPlacement::PerEdgeFilter>(&f.v)) {
      if (r->var.empty()) continue;
      // The same rule as for nodes: a missing id column stops the query instead of dropping the
      // condition.
      if (!s.has_column(r->var + "__id"))
        return make_err(EngineError::internal(fmt::format(
            "Stage5 cannot apply deferred edge filter for '{0}' because binds table is missing '{0}__id'. (Stage3 "
            "must push this filter down, or include the id column.)",
            r->var)));
      for (const auto& [name, filter] : s.rel_filters)
        if (name == r->var) {
          DALQ_TRY(add(*filter));
          break;
        }
    }
  }
  // With no condition the whole clause is left out, as the word WHERE alone would not be valid
  // SQL.
  if (conds.empty()) return std::string();
  return fmt::format("WHERE {}\n", sql_join_balanced(conds, " AND "));
}

}  // namespace dalq
