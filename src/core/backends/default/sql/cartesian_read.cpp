/*
 * Writes the outer SELECT of a read whose pattern falls into separate components. Each component
 * is read as a table named cart_ and its number, with a value and an id column per variable; the
 * SELECT cross-joins them, left-joins property rows, and adds filter, grouping and limits.
 * emit_cartesian_read drives the work and hands a CartesianScope to the expression emitters. The
 * SELECT list names joins that are written further on, so both sides must derive the alias alike.
 * The filter finds its properties through a map of joins, which has to be filled first.
 */
#include "core/backends/default/sql/cartesian_read.h"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <type_traits>

#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/expr_emitter.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/global_pred.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/ir_text.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using RI = ir::ReturnItem;
using SqlResult = Result<std::string, EngineError>;

// "a" and the text with every character other than an ASCII letter, digit or
// underscore replaced by "_": the alias a.name gives aa_name.
// The piece of a join alias that stands for an output name or a key: a
// piece of its own for every name ("x y" and "x_y", "x" and "X" apart).
std::string alias_suffix(std::string_view text) { return "a" + sql_name_part(text); }

// Nodes and relationships are numbered apart, so the letter keeps n3:name and e3:name from meeting
// in the one join map.
std::string node_join_key(ir::Slot v, std::string_view key) { return fmt::format("n{}:{}", v, key); }
std::string edge_join_key(ir::Slot v, std::string_view key) { return fmt::format("e{}:{}", v, key); }

// A node in slot 2 of the component numbered 1 gives cart_1.n2 with an empty suffix and
// cart_1.n2_id with "_id". The component's own number goes into the name, not its place in the
// list.
SqlResult column_of(const CartesianScope& s, ir::Slot v, bool node, std::string_view suffix) {
  const std::size_t c = DALQ_TRY(component_of_var(*s.components, v, node));
  return fmt::format("cart_{}.{}{}{}", (*s.components)[c].number, node ? 'n' : 'e', v, suffix);
}
SqlResult node_id_column(const CartesianScope& s, ir::Slot v) { return column_of(s, v, true, "_id"); }
SqlResult node_value_column(const CartesianScope& s, ir::Slot v) { return column_of(s, v, true, ""); }
SqlResult edge_id_column(const CartesianScope& s, ir::Slot v) { return column_of(s, v, false, "_id"); }
SqlResult edge_value_column(const CartesianScope& s, ir::Slot v) { return column_of(s, v, false, ""); }

bool in_some_component(const CartesianScope& s, ir::Slot v, bool node) {
  return component_of_var(*s.components, v, node).ok();
}

// A variable of a symbolic tree by name; of a resolved tree by its slot.
std::optional<ir::Slot> find_var(const CartesianScope& s, const ir::SymVar& name, bool node) {
  const auto& names = node ? s.plan->match.node_names : s.plan->match.rel_names;
  // Unnamed slots are passed over, and a name counts only if some component holds its slot;
  // otherwise the variable is treated as not found.
  for (ir::Slot i = 0; i < names.size(); ++i)
    if (!names[i].empty() && names[i] == name && in_some_component(s, i, node)) return i;
  return std::nullopt;
}
std::optional<ir::Slot> find_var(const CartesianScope& s, ir::Slot v, bool node) {
  if (in_some_component(s, v, node)) return v;
  return std::nullopt;
}

std::string var_text(const ir::SymVar& v) { return v; }
std::string var_text(ir::Slot v) { return std::to_string(v); }

// The binds-table column of a row field.
std::string row_field_column(std::string_view alias, std::string_view field) {
  // These four spellings of the row as a whole share one column: alias row with field value gives
  // row__value, while field name gives row__name.
  if (field.empty() || field == "__self" || field == "__value" || field == "value")
    return quote_sql_ident(fmt::format("{}__value", alias));
  if (field == "id") return quote_sql_ident(fmt::format("{}__id", alias));
  return quote_sql_ident(fmt::format("{}__{}", alias, field));
}

// Expressions of the outer SELECT: the shared emitter with the component
// columns as its names. V is the symbolic form (projection) or the resolved
// one (the WHERE); with a join map, property reads take its rows.
template <class V>
class CartesianOuterEmitter : public SqlExprEmitter<V> {
 public:
  using Base = SqlExprEmitter<V>;
  using E = typename Base::E;
  using G = typename Base::G;
  using Sql = typename Base::Sql;

  explicit CartesianOuterEmitter(const CartesianScope& s) : s_(s) {}

 private:
  // Held by reference, so the scope must outlive the emitter.
  const CartesianScope& s_;

  Sql on_const(const typename E::Const& c, const E&) override { return return_only_literal_sql(c.value); }

  Sql on_var(const typename E::Var& v, const E&) override {
    if constexpr (std::is_same_v<V, ir::SymVar>) {
      // An aggregate's alias gives the aggregate again, so expressions after
      // grouping can read it.
      for (const auto& item : s_.plan->projection.items)
        if (const auto* a = std::get_if<RI::Agg>(&item.v); a && a->item.alias == v.var)
          return outer_agg_call_sql(a->item, s_);
      // Aggregate aliases were tried first, so they win over a node or relationship of the same
      // name. A bare variable stands for its id here, not its value column, and a name that is
      // none of these is taken as a column.
      if (auto n = find_var(s_, v.var, true)) return node_id_column(s_, *n);
      if (auto r = find_var(s_, v.var, false)) return edge_id_column(s_, *r);
      return quote_sql_ident(v.var);
    } else {
      return make_err(EngineError::internal(fmt::format("outer_global_pred_sql: scalar Var({}) has no column here", v.var)));
    }
  }

  Sql on_row_field(const typename E::RowField& f, const E&) override { return row_field_column(f.alias, f.field); }

  // This and the next two kinds have no SQL form here, so they end the emission with an error.
  Sql on_runtime_ref(const E&) override {
    return make_err(EngineError::internal("runtime refs are only supported in the staged hybrid pipeline"));
  }
  Sql on_comprehension(const typename E::ListComprehension&, const E&) override {
    return make_err(EngineError::internal("outer_scalar_expr_sql_sym: list comprehensions should be routed to the staged pipeline"));
  }
  Sql on_pattern_count(const typename E::PatternCount&, const E&) override {
    return make_err(EngineError::internal("outer_scalar_expr_sql_sym: pattern counts are not supported in cartesian path"));
  }

  Result<ir::Slot, EngineError> node(const V& v, const char* what) {
    if (auto n = find_var(s_, v, true)) return *n;
    return make_err(EngineError::internal(fmt::format("outer_scalar_expr_sql_sym: unknown node var '{}'{}", var_text(v), what)));
  }
  Result<ir::Slot, EngineError> edge(const V& v, const char* what) {
    if (auto r = find_var(s_, v, false)) return *r;
    return make_err(EngineError::internal(fmt::format("outer_scalar_expr_sql_sym: unknown edge var '{}'{}", var_text(v), what)));
  }

  Sql property(ir::GraphVarKind kind, const V& var, const std::string& key) {
    const bool is_node = kind == ir::GraphVarKind::Node;
    const ir::Slot v = is_node ? DALQ_TRY(node(var, "")) : DALQ_TRY(edge(var, ""));
    // In the filter the property has already been joined, so its value is read from that join: for
    // node slot 0 and key name the map is asked for n0:name. A miss is an error, not a reason to
    // use the subselect below, because it means the collecting pass and this emitter disagree
    // about what the filter reads.
    if (s_.joins) {
      const std::string jk = is_node ? node_join_key(v, key) : edge_join_key(v, key);
      auto it = s_.joins->find(jk);
      if (it == s_.joins->end()) return make_err(EngineError::internal(fmt::format("outer_global_pred_sql: missing gf join for {}", jk)));
      return it->second + ".value";
    }
    const std::string kid = sql_key_id_subselect(quote_sql_string(key));
    if (is_node) return sql_node_property_value(DALQ_TRY(node_id_column(s_, v)), kid);
    return sql_edge_property_value(DALQ_TRY(edge_id_column(s_, v)), kid);
  }

  // The variable is first turned into an id column and the SQL is built around it. A
  // relationship's end nodes and type are looked up from its id, since only id and value columns
  // are read from a component.
  Sql on_graph(const G& g, const E&) override {
    return std::visit(
        [&](const auto& a) -> Sql {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, typename G::NodeId>) {
            return node_id_column(s_, DALQ_TRY(node(a.var, "")));
          } else if constexpr (std::is_same_v<T, typename G::EdgeId>) {
            return edge_id_column(s_, DALQ_TRY(edge(a.var, "")));
          } else if constexpr (std::is_same_v<T, typename G::StartNodeId> || std::is_same_v<T, typename G::EndNodeId>) {
            auto id = DALQ_TRY(edge_id_column(s_, DALQ_TRY(edge(a.var, ""))));
            return fmt::format("(SELECT e.{} FROM edge e WHERE e.id = {} LIMIT 1)",
                               std::is_same_v<T, typename G::StartNodeId> ? "from_node" : "to_node", id);
          } else if constexpr (std::is_same_v<T, typename G::StartNodeProp> ||
                               std::is_same_v<T, typename G::EndNodeProp>) {
            auto id = DALQ_TRY(edge_id_column(s_, DALQ_TRY(edge(a.var, ""))));
            // The result is NULL when the relationship id is NULL, when the end node lacks the
            // key, and when key_dict does not know the key.
            return fmt::format(
                "(SELECT np.value FROM edge e LEFT JOIN node_property np ON np.node_id = e.{} AND np.key_id = (SELECT id "
                "FROM key_dict WHERE name = {}) WHERE e.id = {} LIMIT 1)",
                std::is_same_v<T, typename G::StartNodeProp> ? "from_node" : "to_node", quote_sql_string(a.key), id);
          } else if constexpr (std::is_same_v<T, typename G::EdgeType>) {
            return sql_edge_type_of_id(DALQ_TRY(edge_id_column(s_, DALQ_TRY(edge(a.var, "")))));
          } else if constexpr (std::is_same_v<T, typename G::Prop>) {
            return property(a.kind, a.var, a.key);
          } else if constexpr (std::is_same_v<T, typename G::Labels>) {
            return sql_node_labels_json(DALQ_TRY(node_id_column(s_, DALQ_TRY(node(a.var, "")))));
          } else if constexpr (std::is_same_v<T, typename G::HasLabel>) {
            // A label test is a boolean value like any other.
            auto id = DALQ_TRY(node_id_column(s_, DALQ_TRY(node(a.var, ""))));
            // The id is tested first so that an absent node gives NULL, not false. Otherwise the
            // answer is a one-byte blob, X'01' for true and X'00' for false, and not a number.
            return fmt::format("CASE WHEN {0} IS NULL THEN NULL WHEN {1} THEN X'01' ELSE X'00' END", id,
                               sql_node_has_label(id, a.label));
          } else if constexpr (std::is_same_v<T, typename G::Keys>) {
            if (a.kind == ir::GraphVarKind::Node) return sql_node_keys(DALQ_TRY(node_id_column(s_, DALQ_TRY(node(a.var, "")))));
            return sql_edge_keys(DALQ_TRY(edge_id_column(s_, DALQ_TRY(edge(a.var, "")))));
          } else if constexpr (std::is_same_v<T, typename G::Properties>) {
            if (a.kind == ir::GraphVarKind::Node)
              return sql_json_value_blob(sql_node_props_json(DALQ_TRY(node_id_column(s_, DALQ_TRY(node(a.var, ""))))));
            return sql_json_value_blob(sql_edge_props_json(DALQ_TRY(edge_id_column(s_, DALQ_TRY(edge(a.var, ""))))));
          } else if constexpr (std::is_same_v<T, typename G::KeyValueStrings>) {
            const bool is_node = a.kind == ir::GraphVarKind::Node;
            auto id = is_node ? DALQ_TRY(node_id_column(s_, DALQ_TRY(node(a.var, ""))))
                              : DALQ_TRY(edge_id_column(s_, DALQ_TRY(edge(a.var, ""))));
            const char* table = is_node ? "node_property" : "edge_property";
            const char* owner = is_node ? "node_id" : "edge_id";
            // The inner SELECT sorts by key name before the array is gathered, so the entry for
            // age stands before the one for name. Table and owner column are chosen together, as
            // the two property tables name their owner differently.
            return sql_json_value_blob(fmt::format(
                "(SELECT COALESCE(json_group_array(kv), json_array()) FROM (SELECT kd.name || '->' || {0} AS kv FROM {1} "
                "p JOIN key_dict kd ON kd.id = p.key_id WHERE p.{2} = {3} ORDER BY kd.name))",
                sql_value_to_display_text("p.value"), table, owner, id));
          } else {
            return make_err(EngineError::internal(fmt::format(
                "outer_scalar_expr_sql_sym: path graph expr not supported in cartesian outer SELECT yet: {}",
                var_text(a.var))));
          }
        },
        g.v);
  }
};

// ---- the WHERE

using F = ir::ResFilter;
using O = ir::ResOperand;

// Turns one side of a comparison into SQL. It reads s.joins without a null test, so the scope must
// be the filter's, with the map filled; the projection's scope will not do.
SqlResult operand_sql(const O& o, const CartesianScope& s) {
  if (const auto* p = std::get_if<O::Prop>(&o.v)) {
    const bool node = p->kind == ir::GraphVarKind::Node;
    const std::string jk = node ? node_join_key(p->var, p->key) : edge_join_key(p->var, p->key);
    auto it = s.joins->find(jk);
    if (it == s.joins->end()) return make_err(EngineError::internal(fmt::format("outer_global_pred_sql: missing gf join for {}", jk)));
    return it->second + ".value";
  }
  if (const auto* rf = std::get_if<O::RowField>(&o.v)) return row_field_column(rf->alias, rf->field);
  // Unlike the emitter's HasLabel, the test stands bare here, without the CASE and the blob.
  if (const auto* l = std::get_if<O::Label>(&o.v)) return sql_node_has_label(DALQ_TRY(node_id_column(s, l->var)), l->label);
  if (const auto* c = std::get_if<O::Const>(&o.v)) {
    auto r = sql_canonical_property_literal(c->value);
    if (!r) return make_err(EngineError::internal(std::move(r).error()));
    return std::move(r->sql);
  }
  if (const auto* b = std::get_if<O::BindCol>(&o.v)) return quote_sql_ident(b->name);
  // What is left is an expression. It goes through the emitter with the same scope, so properties
  // nested in it also come from the joined rows.
  CartesianOuterEmitter<ir::Slot> em(s);
  return em.emit(*std::get<O::Expr>(o.v).expr);
}

SqlResult predicate_sql(const ir::ResPredicate& p, const CartesianScope& s) {
  return resolved_predicate_sql(
      p, [&](const O& o) { return operand_sql(o, s); },
      [&](const O::Label& l) -> SqlResult { return sql_node_has_label(DALQ_TRY(node_id_column(s, l.var)), l.label); });
}

// The join of one property row of a node or relationship to the row that owns it.
std::string left_join(bool node, std::string_view alias, std::string_view owner, std::string_view key_id) {
  // The key test stands in ON, not in WHERE, so an owner without the property keeps its row and
  // reads NULL. Owner and key form the primary key of both property tables, so the join finds at
  // most one row and does not multiply the result.
  return node ? fmt::format("LEFT JOIN node_property {0} ON {0}.node_id = {1} AND {0}.key_id = {2}\n", alias, owner, key_id)
              : fmt::format("LEFT JOIN edge_property {0} ON {0}.edge_id = {1} AND {0}.key_id = {2}\n", alias, owner, key_id);
}

}  // namespace

Result<std::size_t, EngineError> component_of_var(const std::vector<CartesianComponent>& comps, ir::Slot var,
                                                  bool node) {
  // Node and relationship slots are separate numberings, so `node` picks the list to search. The
  // result is the place in comps, which need not equal the component's number.
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const auto& vars = node ? comps[i].nodes : comps[i].rels;
    for (ir::Slot v : vars)
      if (v == var) return i;
  }
  return make_err(EngineError::internal("var not found in any component"));
}

SqlResult outer_scalar_expr_sql_sym(const ir::SymExpr& e, const CartesianScope& scope) {
  // Works on a copy with the join map cleared, so property reads become subselects: the map holds
  // only what the filter reads. The copy must live until emit returns, since the emitter refers to
  // it.
  CartesianScope plain = scope;
  plain.joins = nullptr;
  CartesianOuterEmitter<ir::SymVar> em(plain);
  return em.emit(e);
}

SqlResult outer_agg_call_sql(const ir::AggItem& item, const CartesianScope& s) {
  using A = ir::AggArg;
  using K = ir::AggKind;
  if (item.kind == K::Count && std::holds_alternative<A::Star>(item.arg.v) && !item.distinct)
    return std::string("COUNT(*)");
  // collect needs the entities themselves; a count works on the ids and so skips the NULL id of an
  // absent entity.
  const bool collect = item.kind == K::Collect;
  // A property argument is not looked up here: agg_ plus the alias suffix names a join that
  // emit_cartesian_read writes for this aggregate, so both places must see the same alias. Path
  // arguments end in an error.
  auto arg = std::visit(
      [&](const auto& a) -> SqlResult {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::Star>) return std::string("*");
        else if constexpr (std::is_same_v<T, A::NodeId>)
          return collect ? node_value_column(s, a.var) : node_id_column(s, a.var);
        else if constexpr (std::is_same_v<T, A::EdgeId>)
          return collect ? edge_value_column(s, a.var) : edge_id_column(s, a.var);
        else if constexpr (std::is_same_v<T, A::EdgeType>)
          return sql_edge_type_of_id(DALQ_TRY(edge_id_column(s, a.var)));
        else if constexpr (std::is_same_v<T, A::NodeProp> || std::is_same_v<T, A::EdgeProp>)
          return fmt::format("agg_{}.value", alias_suffix(item.alias));
        else if constexpr (std::is_same_v<T, A::Expr>)
          return outer_scalar_expr_sql_sym(a.expr, s);
        else if constexpr (std::is_same_v<T, A::Path>)
          return make_err(EngineError::internal("cartesian COUNT(DISTINCT path) is not supported in outer_agg_call_sql"));
        else if constexpr (std::is_same_v<T, A::PathLength>)
          return make_err(EngineError::internal("cartesian aggregates over length(path) are not supported in outer_agg_call_sql"));
        else
          return make_err(EngineError::internal(
              "cartesian aggregates over nodes(path)/relationships(path) are not supported in outer_agg_call_sql"));
      },
      item.arg.v);
  if (!arg) return make_err(std::move(arg).error());
  // The query language's aggregates: min, max and collect through the
  // registered functions, sum and avg over numbers only.
  if (auto plain = sql_plain_aggregate(item.kind, item.distinct, *arg, key_may_hold_list_or_map(item.arg)))
    return std::move(*plain);
  // sql_plain_aggregate has returned for the kinds it covers, so the percentiles remain, and they
  // need a second argument.
  if (item.distinct) return make_err(EngineError::internal("DISTINCT percentile aggregates should be rejected during lowering"));
  if (!item.percentile) return make_err(EngineError::internal("percentile aggregate missing percentile argument"));
  const std::string p = DALQ_TRY(outer_scalar_expr_sql_sym(*item.percentile, s));
  return fmt::format("{}({}, {})",
                     item.kind == K::PercentileDisc ? "dalq_cypher_percentile_disc" : "dalq_cypher_percentile_cont",
                     *arg, p);
}

// Walks the filter tree and returns its condition. An empty text means there is nothing to test,
// and callers then leave the keyword or the operand out.
SqlResult outer_global_pred_sql(const F& f, const CartesianScope& s) {
  if (const auto* p = f.as<F::Pred>()) return predicate_sql(p->pred, s);
  if (f.is<F::ExistsPattern>())
    return make_err(EngineError::internal("pattern predicate lowering should be validated before cartesian SQL emission"));
  if (f.is<F::ExistsSubquery>())
    return make_err(EngineError::internal(
        "full EXISTS subqueries must be routed to staged semi-apply before cartesian SQL emission"));
  const bool is_and = f.is<F::And>();
  if (is_and || f.is<F::Or>()) {
    const auto& items = is_and ? f.as<F::And>()->items : f.as<F::Or>()->items;
    std::vector<std::string> parts;
    for (const auto& i : items) {
      std::string t = DALQ_TRY(outer_global_pred_sql(i, s));
      if (!t.empty()) parts.push_back(std::move(t));
    }
    if (parts.empty()) return std::string();
    // One remaining part needs no parentheses. Several get them so that a nested OR stays
    // together: A AND (B OR C) would otherwise read as (A AND B) OR C.
    if (parts.size() == 1) return std::move(parts[0]);
    return fmt::format("({})", fmt::join(parts, is_and ? " AND " : " OR "));
  }
  // Not is the only kind expected here and the pointer is used untested, so a new filter kind has
  // to be handled above this line.
  const std::string inner = DALQ_TRY(outer_global_pred_sql(*f.as<F::Not>()->item, s));
  if (inner.empty()) return std::string();
  return fmt::format("NOT ({})", inner);
}

// The ctes text comes without the word WITH, and comps must hold at least one component, because
// the FROM clause starts with the first.
SqlResult emit_cartesian_read(const ReadEmitContext& ctx, const std::vector<CartesianComponent>& comps,
                              const ReadPlan& plan, const std::string& ctes) {
  const bool wrap = needs_proj_wrap(plan.projection);
  // The wrapper reads the projected columns by name: one name per item.
  const std::optional<lower::LoweredProjection> own_names = wrap ? own_inner_names(plan.projection) : std::nullopt;
  const auto& proj = own_names ? *own_names : plan.projection;
  const auto& m = plan.match;
  std::map<std::string, std::string> joins;
  // This scope has no join map, so the SELECT list, the owners of the joins and the grouping keys
  // are written without it; only the filter's copy further on gets it.
  CartesianScope s{&comps, &plan, nullptr};

  // The SELECT list.
  std::vector<std::string> lines;
  for (const auto& item : proj.items) {
    const std::string& alias = ir::return_item_alias(item);
    const std::string sfx = alias_suffix(alias);
    // An item computed after grouping is left out of the inner SELECT, because the wrapper works
    // it out from the grouped columns.
    if (const auto* sc = std::get_if<RI::Scalar>(&item.v);
        sc && wrap && proj.aggregating && sc->phase == ir::ProjectionPhase::PostAgg)
      continue;
    // The np_, ep_ and t_typ_ names refer to joins appended to the FROM clause further down, under
    // the same suffix or slot.
    const std::string v = DALQ_TRY(std::visit(
        [&](const auto& it) -> SqlResult {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, RI::Node>) return node_value_column(s, it.var);
          else if constexpr (std::is_same_v<T, RI::NodeId>) return node_id_column(s, it.var);
          else if constexpr (std::is_same_v<T, RI::NodeProperty>) return fmt::format("np_{}.value", sfx);
          else if constexpr (std::is_same_v<T, RI::Edge>) return edge_value_column(s, it.var);
          else if constexpr (std::is_same_v<T, RI::EdgeId>) return edge_id_column(s, it.var);
          else if constexpr (std::is_same_v<T, RI::EdgeProperty>) return fmt::format("ep_{}.value", sfx);
          else if constexpr (std::is_same_v<T, RI::EdgeType>) return fmt::format("t_typ_{}.type", it.var);
          else if constexpr (std::is_same_v<T, RI::PathLength>) return std::string("0");
          else if constexpr (std::is_same_v<T, RI::Path> || std::is_same_v<T, RI::PathNodes> ||
                             std::is_same_v<T, RI::PathRels>)
            return std::string("NULL");
          else if constexpr (std::is_same_v<T, RI::Scalar>) return outer_scalar_expr_sql_sym(it.expr, s);
          else return outer_agg_call_sql(it.item, s);
        },
        item.v));
    lines.push_back(fmt::format("  {} AS {}", v, quote_sql_ident(alias)));
  }
  std::string sql = ctes.empty() ? std::string() : "WITH " + ctes + "\n";
  // All items may have been left to the wrapper, and a SELECT needs at least one column.
  if (lines.empty()) lines.push_back("  1 AS _");
  // With a wrapper the inner rows may carry hidden columns, so DISTINCT here would compare too
  // much. The wrapped form therefore opens with the plain SELECT line that is searched for near
  // the end.
  sql += proj.distinct && !wrap ? "\nSELECT DISTINCT\n" : "\nSELECT\n";
  sql += fmt::format("{}\n", fmt::join(lines, ",\n"));

  sql += fmt::format("FROM cart_{}", comps.front().number);
  // Each row of one component meets each row of the others: 3 and 4 rows make 12, and one empty
  // component empties the result. SQLite does not reorder the tables of a CROSS JOIN, so the order
  // of comps is the order of the loops.
  for (std::size_t i = 1; i < comps.size(); ++i) sql += fmt::format(" CROSS JOIN cart_{}", comps[i].number);
  sql += "\n";

  // The properties the WHERE reads, one row each.
  if (m.global_filter) {
    // The set holds each slot and key once, so a property tested twice in the filter is joined
    // once.
    std::set<FilterPropRef> refs;
    collect_filter_prop_refs(*m.global_filter, refs);
    for (const auto& [letter, v, key] : refs) {
      const bool node = letter == 'n';
      const std::string a = fmt::format("gf_{}p_{}", node ? 'n' : 'e', alias_suffix(fmt::format("{}_{}", v, key)));
      const std::string owner = DALQ_TRY(node ? node_id_column(s, v) : edge_id_column(s, v));
      sql += left_join(node, a, owner, sql_key_id(ctx, key));
      joins.emplace(node ? node_join_key(v, key) : edge_join_key(v, key), a);
    }
  }
  // The properties and types the projection reads.
  std::set<std::string> joined;
  for (const auto& item : proj.items) {
    const std::string sfx = alias_suffix(ir::return_item_alias(item));
    if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) {
      // insert reports whether the alias is new; a second column with the same suffix must not
      // repeat the join, as a doubled alias would be ambiguous.
      if (joined.insert("np_" + sfx).second)
        sql += left_join(true, "np_" + sfx, DALQ_TRY(node_id_column(s, p->var)), sql_key_id(ctx, p->key));
    } else if (const auto* p = std::get_if<RI::EdgeProperty>(&item.v)) {
      if (joined.insert("ep_" + sfx).second)
        sql += left_join(false, "ep_" + sfx, DALQ_TRY(edge_id_column(s, p->var)), sql_key_id(ctx, p->key));
    } else if (const auto* t = std::get_if<RI::EdgeType>(&item.v)) {
      // Named by slot and not by output name, so two columns with the type of one relationship
      // share these joins.
      if (joined.insert(fmt::format("t_typ_{}", t->var)).second)
        sql += fmt::format("LEFT JOIN edge e_typ_{0} ON e_typ_{0}.id = {1}\nLEFT JOIN edge_type t_typ_{0} ON t_typ_{0}.id = e_typ_{0}.type_id\n",
                           t->var, DALQ_TRY(edge_id_column(s, t->var)));
    } else if (const auto* g = std::get_if<RI::Agg>(&item.v)) {
      const std::string a = "agg_" + alias_suffix(g->item.alias);
      if (const auto* np = std::get_if<ir::AggArg::NodeProp>(&g->item.arg.v))
        sql += left_join(true, a, DALQ_TRY(node_id_column(s, np->var)), sql_key_id(ctx, np->key));
      else if (const auto* ep = std::get_if<ir::AggArg::EdgeProp>(&g->item.arg.v))
        sql += left_join(false, a, DALQ_TRY(edge_id_column(s, ep->var)), sql_key_id(ctx, ep->key));
    }
  }

  if (m.global_filter) {
    // The copy gets the map only now, when the filter's joins are all in it.
    CartesianScope fs = s;
    fs.joins = &joins;
    const std::string where = DALQ_TRY(outer_global_pred_sql(*m.global_filter, fs));
    if (!where.empty()) sql += fmt::format("WHERE {}\n", where);
  }

  if (proj.aggregating) {
    std::vector<std::string> keys;
    // Nodes and relationships group by id, properties by the form that sql_distinct_key gives.
    // Aggregates and items computed after grouping add no key. A bare integer in GROUP BY would
    // mean a column position, hence sql_unpositional_term for computed keys.
    for (const auto& item : proj.items) {
      const std::string sfx = alias_suffix(ir::return_item_alias(item));
      if (const auto* n = std::get_if<RI::Node>(&item.v)) keys.push_back(DALQ_TRY(node_id_column(s, n->var)));
      else if (std::holds_alternative<RI::NodeProperty>(item.v))
        keys.push_back(sql_distinct_key(item, fmt::format("np_{}.value", sfx)));
      else if (std::holds_alternative<RI::NodeId>(item.v) || std::holds_alternative<RI::EdgeId>(item.v))
        keys.push_back(quote_sql_ident(ir::return_item_alias(item)));
      else if (const auto* e = std::get_if<RI::Edge>(&item.v)) keys.push_back(DALQ_TRY(edge_id_column(s, e->var)));
      else if (std::holds_alternative<RI::EdgeProperty>(item.v))
        keys.push_back(sql_distinct_key(item, fmt::format("ep_{}.value", sfx)));
      else if (const auto* t = std::get_if<RI::EdgeType>(&item.v)) keys.push_back(fmt::format("t_typ_{}.type", t->var));
      // A value computed per row groups like any other key.
      else if (const auto* sc = std::get_if<RI::Scalar>(&item.v); sc && sc->phase == ir::ProjectionPhase::PreAgg)
        keys.push_back(sql_distinct_key(item, sql_unpositional_term(DALQ_TRY(outer_scalar_expr_sql_sym(sc->expr, s)))));
    }
    // With aggregates alone there is no GROUP BY, and SQL then gives one row even over no input.
    if (!keys.empty()) sql += fmt::format("\nGROUP BY {}\n", fmt::join(keys, ", "));
  }

  if (!wrap) {
    DALQ_TRY(sql_skip_limit(sql, proj));
    return sql;
  }
  // Hidden columns (ORDER BY keys, aggregates read later) and items computed
  // after grouping: the visible columns over the inner SELECT as a derived
  // table.
  std::string tail;
  // Order and limits go on the outer query, since a limit inside would pick rows before they are
  // sorted.
  sql_order_by(tail, proj);
  DALQ_TRY(sql_skip_limit(tail, proj));
  // A component's text may itself contain a SELECT line, so the search starts behind it, past the
  // 5 characters of "WITH ". With 200 characters of ctes it starts at 205, the line break after
  // them, and finds the main SELECT at 206. Without ctes it is found at 0.
  const std::size_t at = sql.find("\nSELECT\n", ctes.empty() ? 0 : 5 + ctes.size());
  if (at == std::string::npos) return make_err(EngineError::internal("emit_cartesian_read: missing main SELECT"));
  std::string out = sql.substr(0, at);
  out += '\n';
  // The WITH clause stays in front of the new query, so the derived table can still name the
  // components.
  out += DALQ_TRY(outer_proj_select(proj, fmt::format("(\n{}\n) AS __proj", sql.substr(at + 1))));
  out += '\n';
  if (!tail.empty() && tail.front() == '\n') tail.erase(0, 1);
  return out + tail;
}

}  // namespace dalq
