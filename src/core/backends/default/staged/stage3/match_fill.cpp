#include "core/backends/default/staged/stage3/match_fill.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/staged/stage3/base_binds.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage3/inspect.h"
#include "core/backends/default/staged/stage3/lookup.h"
#include "core/backends/default/staged/stage3/mutating_where.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/row_lookup.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage3/schema.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

// ---- values that drive row lookups

// The row aliases whose rows the fill has joined before its lookups: bound
// sources and literal lists (list expressions are joined after the lookups,
// later UNWINDs after the fill).
Stage3RowSources lookup_row_sources(const BaseBindsInput& in) {
  Stage3RowSources sources;
  std::set<std::string> early;
  for (const auto& u : in.unwinds.literal) early.insert(u.alias);
  // Only this block's own bound sources are joined as "u_{A}"; an alias an
  // earlier block bound is read from the seed row.
  std::vector<std::string> bound = in.plan.bound_row_sources;
  if (bound.empty())
    for (const auto& a : in.plan.row_aliases)
      if (in.plan.row_sources.count(a)) bound.push_back(a);
  for (const auto& a : bound) {
    auto it = in.plan.row_sources.find(a);
    if (it == in.plan.row_sources.end()) continue;
    sources.bind_sources[a] = it->second;
    early.insert(a);
  }
  for (const auto& a : early) sources.row_aliases.push_back(a);
  return sources;
}

struct RowValue {
  std::string sql;
  RowLookupForm form = RowLookupForm::SqlPerRow;
};

// A seed column: "__id" columns hold node or relationship ids, every other
// column a value whose type is known only per row.
RowValue seed_column_value(const std::string& column) {
  const bool id = column.size() > 4 && column.compare(column.size() - 4, 4, "__id") == 0;
  return RowValue{"s." + quote_ident_normalized(column), id ? RowLookupForm::SqlNumeric : RowLookupForm::SqlPerRow};
}

std::optional<RowValue> row_field_value(const BaseBindsInput& in, const FillState& st, const std::string& alias,
                                        const std::string& field) {
  const bool whole = field == "value" || field == "__value";
  for (const std::string& col : whole ? std::vector<std::string>{alias + "__value", alias}
                                      : std::vector<std::string>{row_field_column(alias, field)}) {
    if (st.seed_columns.count(col)) return seed_column_value(col);
  }
  // Bound rows an earlier block carries: their fields are joined back by row
  // number before the lookups.
  if (!whole && st.seed_columns.count(alias + "__value") && in.schema.has(row_field_column(alias, field)))
    if (auto it = in.plan.row_sources.find(alias); it != in.plan.row_sources.end())
      return RowValue{fmt::format("{}.{}", row_join_alias(alias), bind_pad_column(field)), RowLookupForm::SqlPerRow};
  // Rows an earlier block carries whole (the maps of a literal list or of a
  // list parameter): their fields are read from the carried map, so that
  // they drive the lookups as the rows of this block's own UNWIND do.
  if (!whole) {
    auto bound = in.plan.row_sources.find(alias);
    const bool bound_rows = bound != in.plan.row_sources.end();
    if (!bound_rows)
      for (const std::string& col : {alias + "__value", alias})
        if (st.seed_columns.count(col))
          return RowValue{stage3_row_value_field_sql("s." + quote_ident_normalized(col), field), RowLookupForm::SqlPerRow};
  }
  const Stage3RowSources sources = lookup_row_sources(in);
  if (auto sql = unwind_row_field_sql(sources, alias, whole ? std::string_view("value") : std::string_view(field)))
    return RowValue{*sql, RowLookupForm::SqlPerRow};
  if (auto it = st.row_values.find(alias); it != st.row_values.end())
    return RowValue{whole ? it->second : stage3_row_value_field_sql(it->second, field), RowLookupForm::SqlPerRow};
  return std::nullopt;
}

const PrimV* constant_operand(const ir::ResOperand& o) {
  if (const auto* c = std::get_if<ir::ResOperand::Const>(&o.v)) return &c->value;
  if (const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v))
    if (const auto* c = e->expr->as<ir::ResExpr::Const>()) return &c->value;
  return nullptr;
}

// The value a lookup compares with: a number or text constant, a seed
// column, a row field, or a scalar the fill has already bound. None for
// anything else (other constants included: no index lookup serves them).
std::optional<RowValue> lookup_value(const BaseBindsInput& in, const FillState& st, const ir::ResOperand& o) {
  if (const PrimV* c = constant_operand(o)) {
    if (const auto* i = std::get_if<IntV>(c)) return RowValue{std::to_string(i->value), RowLookupForm::IntConst};
    if (const auto* f = std::get_if<FloatV>(c)) return RowValue{sql_float_literal(f->value), RowLookupForm::FloatConst};
    if (const auto* t = std::get_if<StringV>(c)) return RowValue{quote_sql_string(t->value), RowLookupForm::StringConst};
    return std::nullopt;
  }
  if (const auto* f = std::get_if<ir::ResOperand::RowField>(&o.v)) return row_field_value(in, st, f->alias, f->field);
  if (const auto* b = std::get_if<ir::ResOperand::BindCol>(&o.v)) {
    if (st.seed_columns.count(b->name)) return seed_column_value(b->name);
    // The name of an UNWIND or BIND alias stands for the whole row value.
    if (auto it = st.bound.find(b->name); it != st.bound.end()) return RowValue{it->second, RowLookupForm::SqlPerRow};
    for (const auto& v : in.plan.value_names)
      if (v == b->name) return std::nullopt;
    if (b->name.find("__") == std::string::npos) return std::nullopt;
    if (auto sql = unwind_row_field_sql_of_name(lookup_row_sources(in), b->name))
      return RowValue{*sql, RowLookupForm::SqlPerRow};
    return std::nullopt;
  }
  if (const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v)) {
    if (const auto* f = e->expr->as<ir::ResExpr::RowField>()) return row_field_value(in, st, f->alias, f->field);
    if (const auto* v = e->expr->as<ir::ResExpr::Var>()) {
      if (v->var >= in.plan.value_names.size()) return std::nullopt;
      const std::string& name = in.plan.value_names[v->var];
      for (const std::string& col : {name, name + "__value"})
        if (st.seed_columns.count(col)) return seed_column_value(col);
      if (auto it = st.bound.find(name); it != st.bound.end()) return RowValue{it->second, RowLookupForm::SqlPerRow};
    }
    // Any other value computed from the seed row and the row drivers (a map
    // entry of a row, arithmetic over it): known before the lookup joins.
    if (!expr_reads_graph(*e->expr)) {
      Stage3ColumnMap cols;
      if (in.seed.seed_table)
        for (const auto& c : in.seed.seed_columns) cols[c] = "s." + quote_ident_normalized(c);
      for (const auto& [k, v] : st.bound)
        if (k.size() < 4 || k.compare(k.size() - 4, 4, "__id") != 0) cols[k] = v;
      auto sql = stage3_unwind_expr_sql(stage3_expr_context(in.ctx, in.plan), cols, *e->expr);
      if (sql) return RowValue{*sql, RowLookupForm::SqlPerRow};
    }
  }
  return std::nullopt;
}

// `var.key = value` (either way round) as a row-lookup candidate; none when
// the predicate is not such an equality or the key has no id.
std::optional<RowLookupCandidate> row_lookup_candidate_of(const BaseBindsInput& in, const FillState& st, ir::Slot var,
                                                          const ir::ResPredicate& p) {
  if (p.op != ir::PropOp::Eq || !p.rhs) return std::nullopt;
  auto prop_of = [&](const ir::ResOperand& o) -> std::optional<std::string> {
    auto np = node_property_operand(o);
    if (!np || np->first != var) return std::nullopt;
    return np->second;
  };
  const ir::ResOperand* value = &*p.rhs;
  auto key = prop_of(p.lhs);
  if (!key) {
    key = prop_of(*p.rhs);
    value = &p.lhs;
  }
  if (!key) return std::nullopt;
  auto key_id = in.ctx.key_id(*key);
  if (!key_id) return std::nullopt;
  auto v = lookup_value(in, st, *value);
  if (!v) return std::nullopt;
  return RowLookupCandidate{*key_id, std::move(v->sql), v->form};
}

// The candidates of a node filter that is a conjunction of such equalities;
// none when any conjunct is something else.
std::optional<std::vector<RowLookupCandidate>> row_lookup_candidates(const BaseBindsInput& in, const FillState& st,
                                                                     ir::Slot var, const ir::ResFilter& f) {
  if (!is_simple_conjunction(f)) return std::nullopt;
  std::vector<RowLookupCandidate> out;
  for (const auto& c : filter_conjuncts(f)) {
    const auto* p = c.as<ir::ResFilter::Pred>();
    if (!p) return std::nullopt;
    auto cand = row_lookup_candidate_of(in, st, var, p->pred);
    if (!cand) return std::nullopt;
    out.push_back(std::move(*cand));
  }
  return out;
}

// A node filter that holds `id(var) = value` (either way round) as one of
// its conjuncts: the node is then a primary-key probe per row instead of a
// scan of every node. The value and the filter's other conjuncts (none when
// there are no others); none when no such conjunct has a value known before
// the lookups.
struct IdBinding {
  RowValue value;
  std::optional<ir::ResFilter> rest;
};

std::optional<IdBinding> id_binding_of(const BaseBindsInput& in, const FillState& st, ir::Slot var,
                                       const ir::ResFilter& f) {
  if (!is_simple_conjunction(f)) return std::nullopt;
  auto is_id_of_var = [&](const ir::ResOperand& o) {
    const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v);
    if (!e) return false;
    const auto* g = e->expr->as<ir::ResExpr::Graph>();
    if (!g) return false;
    const auto* id = std::get_if<ir::Graph<ir::Slot>::NodeId>(&g->g.v);
    return id != nullptr && id->var == var;
  };
  std::optional<RowValue> value;
  std::vector<ir::ResFilter> rest;
  for (auto& c : filter_conjuncts(f)) {
    const auto* p = c.as<ir::ResFilter::Pred>();
    if (!value && p && p->pred.op == ir::PropOp::Eq && p->pred.rhs) {
      const ir::ResOperand* other = nullptr;
      if (is_id_of_var(p->pred.lhs)) other = &*p->pred.rhs;
      else if (is_id_of_var(*p->pred.rhs)) other = &p->pred.lhs;
      if (other) value = lookup_value(in, st, *other);
      if (value) continue;
    }
    rest.push_back(std::move(c));
  }
  if (!value) return std::nullopt;
  IdBinding out{std::move(*value), std::nullopt};
  if (rest.size() == 1) out.rest = std::move(rest.front());
  else if (!rest.empty()) out.rest = ir::ResFilter{ir::ResFilter::And{std::move(rest)}};
  return out;
}

// The filter of a node pattern element: its own, else the plan's for the slot.
std::optional<ir::ResFilter> node_filter_of(const BaseBindsInput& in, const NodeElement& n) {
  if (n.filter) return n.filter;
  for (const auto& [slot, f] : in.plan.node_filters)
    if (slot == n.slot) return f;
  return std::nullopt;
}

// "s.__rn AS __seed_rn", the binds columns and the row drivers' ordinals.
std::string fill_inner_items(const BaseBindsInput& in, const FillState& st, bool has_seed) {
  std::vector<std::string> items;
  if (has_seed) items.push_back(fmt::format("s.{} AS {}", quote_sql_ident("__rn"), quote_sql_ident("__seed_rn")));
  for (const auto& c : in.schema.columns) items.push_back(inner_item(in, st, c));
  for (const auto& o : st.ordinals) items.push_back(o);
  if (items.empty()) items.push_back(fmt::format("1 AS {}", quote_sql_ident("__dummy")));
  return fmt::format("{}", fmt::join(items, ",\n  "));
}

// A node the seed carries and the pattern finds again keeps only the matches
// that end on the carried node (a NULL carried id restricts nothing).
std::string seed_consistency_where(const BaseBindsInput& in, const FillState& st) {
  std::vector<std::string> conditions;
  if (in.seed.seed_table)
    for (const auto& c : in.seed.seed_columns) {
      if (c == "__rn") continue;
      auto it = st.bound.find(c);
      if (it == st.bound.end() || it->second == "s." + quote_ident_normalized(c)) continue;
      conditions.push_back(fmt::format("(s.{0} IS NULL OR ({1}) = s.{0})", quote_ident_normalized(c), it->second));
    }
  return conditions.empty() ? std::string() : fmt::format("WHERE\n  {}\n", fmt::join(conditions, "\n  AND "));
}

struct Walk {
  const BaseBindsInput& in;
  FillState& st;
  std::vector<std::string> node_names;  // with anonymous names
  std::vector<std::string> rel_names;
  NodeInfoMap info;
  NodeSeeds seeds;
  std::set<std::string> filtered;
  std::vector<std::pair<std::string, std::uint32_t>> rel_ids;  // earlier relationship ids with pattern numbers
  std::vector<CorrelationCandidate> correlations;            // of the block's WHERE, best first

  std::optional<std::string> bound_of(const std::string& var) const {
    auto it = st.bound.find(var + "__id");
    if (it == st.bound.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> seed_name(const std::string& var) const {
    auto it = seeds.names.find(var);
    if (it == seeds.names.end()) return std::nullopt;
    return it->second;
  }

  // Joins an endpoint to its node seed when the seed narrows it.
  Status<EngineError> join_endpoint_seed(const std::string& var) {
    if (st.joined.count(var)) return Unit{};
    st.joined.insert(var);
    if (!filtered.count(var)) return Unit{};
    auto seed = seed_name(var);
    auto expr = bound_of(var);
    if (!expr) return make_err(EngineError::internal("missing bound expr for seeded node"));
    st.joins.push_back(fmt::format("JOIN {0} {1} ON {1}.{2} = {3}\n", quote_ident_normalized(*seed), quote_ident_normalized(var), quote_ident_normalized(var + "__id"), *expr));
    return Unit{};
  }

  // The relationship property an inline predicate compares, and the other
  // operand; none when neither side is a property of this relationship.
  static std::optional<std::pair<const ir::ResOperand::Prop*, const ir::ResOperand*>> inline_predicate_sides(
      ir::Slot var, const ir::ResPredicate& p) {
    if (!p.rhs) return std::nullopt;
    auto edge_prop = [&](const ir::ResOperand& o) -> const ir::ResOperand::Prop* {
      const auto* pr = std::get_if<ir::ResOperand::Prop>(&o.v);
      return pr && pr->kind == ir::GraphVarKind::Edge && pr->var == var ? pr : nullptr;
    };
    if (const auto* prop = edge_prop(p.lhs)) return std::make_pair(prop, &*p.rhs);
    if (const auto* prop = edge_prop(*p.rhs)) return std::make_pair(prop, &p.lhs);
    return std::nullopt;
  }

  // The value an inline relationship property is compared with: a number or
  // text constant, or a value of the row (a binds column or a row field).
  std::optional<RowValue> inline_filter_value_sql(const ir::ResOperand& o) const {
    auto value = lookup_value(in, st, o);
    if (!value || value->form == RowLookupForm::OtherConst) return std::nullopt;
    return value;
  }

  // A conjunction of equalities between properties of this relationship and
  // values inline_filter_value_sql lowers: pushed into edge_property joins.
  bool relationship_filter_pushable(ir::Slot var, const ir::ResFilter& f) const {
    if (!is_simple_conjunction(f)) return false;
    for (const auto& c : filter_conjuncts(f)) {
      const auto* p = c.as<ir::ResFilter::Pred>();
      if (!p || p->pred.op != ir::PropOp::Eq) return false;
      auto sides = inline_predicate_sides(var, p->pred);
      if (!sides || !inline_filter_value_sql(*sides->second)) return false;
    }
    return true;
  }

  // The inline property equalities of a relationship, one edge_property join
  // each. A property the database has never seen is on no relationship.
  Result<std::string, EngineError> relationship_inline_filter_sql(const std::string& rel, ir::Slot var,
                                                                  const std::string& id_expr,
                                                                  const ir::ResFilter& f) const {
    if (!is_simple_conjunction(f))
      return make_err(stage3_unsupported_shape("anonymous/internal relationship filter must be a conjunction of simple "
                                               "predicates"));
    std::string out;
    std::size_t j = 0;
    for (const auto& c : filter_conjuncts(f)) {
      const auto* p = c.as<ir::ResFilter::Pred>();
      if (!p || p->pred.op != ir::PropOp::Eq)
        return make_err(
            stage3_unsupported_shape("anonymous/internal relationship filter only supports equality predicates inline"));
      if (!p->pred.rhs)
        return make_err(stage3_unsupported_shape("anonymous/internal relationship filter predicate missing RHS"));
      auto sides = inline_predicate_sides(var, p->pred);
      if (!sides)
        return make_err(stage3_unsupported_shape(
            "anonymous/internal relationship filter predicate must compare current edge property"));
      auto value = inline_filter_value_sql(*sides->second);
      if (!value)
        return make_err(
            stage3_unsupported_shape("anonymous/internal relationship filter RHS must be const, bind col, or row field"));
      const std::string a = quote_ident_normalized(fmt::format("ep_{}_{}", rel, j++));
      const auto key = in.ctx.key_id(sides->first->key);
      if (!key) {
        // No stored key is NULL. A constant false condition instead would
        // leave SQLite no plan for the partial indexes the lookups name.
        out += fmt::format("JOIN edge_property {0} ON {0}.edge_id = ({1}) AND {0}.key_id IS NULL\n", a, id_expr);
        continue;
      }
      std::string cond;
      switch (value->form) {
        case RowLookupForm::IntConst:
        case RowLookupForm::FloatConst:
        case RowLookupForm::SqlNumeric:
          cond = fmt::format("typeof({0}.value) IN ('integer','real') AND {0}.value = CAST({1} AS NUMERIC)", a,
                             value->sql);
          break;
        case RowLookupForm::StringConst:
        case RowLookupForm::SqlText:
          cond = fmt::format("typeof({0}.value) = 'text' AND {0}.value = {1}", a, value->sql);
          break;
        default:
          cond = fmt::format(
              "(\n  (typeof(({0})) IN ('integer','real')\n     AND {1}\n     AND {2}.value = CAST(({0}) AS NUMERIC))\n  "
              "OR\n  ({3}\n     AND CAST(({0}) AS TEXT) = {2}.value)\n  OR\n  ({4})\n)",
              value->sql, fmt::format("typeof({}.value) IN ('integer','real')", a), a,
              fmt::format("typeof({}.value) = 'text'", a), blob_equality_sql(a, value->sql));
      }
      out += fmt::format("JOIN edge_property {0} ON {0}.edge_id = ({1}) AND {0}.key_id = {2} AND ({3})\n", a, id_expr,
                         *key, cond);
    }
    return out;
  }

  // The value of an expression candidate on the fill's row, once every node
  // it reads is bound (by this fill or the seed row); none before that, or
  // when the expression does not lower here (the WHERE then tests it later).
  std::optional<std::string> bound_expression_sql(const CorrelationCandidate& c) const {
    Stage3ColumnMap cols;
    if (in.seed.seed_table)
      for (const auto& col : in.seed.seed_columns) cols[col] = "s." + quote_ident_normalized(col);
    for (const auto& [k, e] : st.bound) cols[k] = e;
    for (auto var : c.bound_vars)
      if (var >= node_names.size() || !cols.count(node_names[var] + "__id")) return std::nullopt;
    auto sql = stage3_unwind_expr_sql(stage3_expr_context(in.ctx, in.plan), cols, *c.bound_expr);
    if (!sql) return std::nullopt;
    return std::move(*sql);
  }

  // A node no relationship reaches, tied by the WHERE to a property of a
  // node already bound: its ids come from a probe of the property index with
  // that node's value, once per row, instead of crossing every candidate with
  // every row and filtering afterwards. The WHERE is still tested in full.
  Result<bool, EngineError> correlated_node(const std::string& v, ir::Slot slot) {
    if (!DALQ_TRY(correlated_probe(v, slot))) return false;
    DALQ_TRY(join_endpoint_seed(v));
    return true;
  }

  // The probe itself: joins the bound node's property row and the nodes whose
  // property the WHERE ties to it, and binds v to them. False (nothing
  // joined) when no tie starts at a node already bound.
  Result<bool, EngineError> correlated_probe(const std::string& v, ir::Slot slot) {
    for (const auto& c : correlations) {
      if (c.target_var != slot) continue;
      if (c.bound_expr) {
        auto value = bound_expression_sql(c);
        if (!value) continue;
        const std::string node = quote_ident_normalized(fmt::format("n_corr_{}", v));
        st.joins.push_back(fmt::format("JOIN node {0} ON {0}.id IN (\n  {1}\n)\n", node,
                                       computed_value_probe_sql(c.target_key_id, "(" + *value + ")")));
        st.bound[v + "__id"] = node + ".id";
        return true;
      }
      if (c.bound_var >= node_names.size()) return make_err(EngineError::internal("corr bound_var out of range"));
      const std::string& b = node_names[c.bound_var];
      auto bound = bound_of(b);
      if (!bound && in.seed.seed_table && st.seed_columns.count(b + "__id")) bound = "s." + quote_ident_normalized(b + "__id");
      if (!bound) continue;
      const std::string from = quote_ident_normalized(fmt::format("np_from_{}_0", v));
      const std::string node = quote_ident_normalized(fmt::format("n_corr_{}", v));
      st.joins.push_back(fmt::format(
          "JOIN node_property {0} ON {0}.node_id = {1} AND {0}.key_id = {2}\nJOIN node {3} ON {3}.id IN (\n  {4}\n)\n",
          from, *bound, c.bound_key_id, node, correlation_probe_sql(c, from + ".value")));
      st.bound[v + "__id"] = node + ".id";
      return true;
    }
    return false;
  }

  // An undirected relationship at an endpoint that ranges over its own node
  // seed: the seed's relationships on either side, found through the two
  // endpoint indexes, as one CTE per relationship (a self-loop comes out
  // once). Declines (none) when the endpoint is bound otherwise, where the
  // CTE would read the relationships of every seed node, and when the
  // pattern names types of which none exists (the plain join matches
  // nothing then).
  struct UndirectedCte {
    std::string name, body, join, other;
  };
  std::optional<UndirectedCte> stage3_undirected_edge_cte(const RelElement& e, const std::string& rel,
                                                          const std::string& alias, const std::string& node,
                                                          const std::string& bound, const std::string& unique) const {
    if (!filtered.count(node)) return std::nullopt;
    auto seed = seed_name(node);
    if (!seed) return std::nullopt;
    const std::string col = quote_ident_normalized(node + "__id");
    if (bound != fmt::format("root.{}", col) && bound != fmt::format("{}.{}", quote_ident_normalized(node), col)) return std::nullopt;
    std::string types;
    if (!e.types.empty()) {
      const auto ids = rel_type_ids(in.ctx, e.types);
      if (ids.empty()) return std::nullopt;
      types = fmt::format("\n   AND e.type_id IN {}", id_list_sql(ids));
    }
    auto table = [&](std::string_view index) { return e.filter ? std::string("edge e") : edge_with_index_sql("e", index); };
    UndirectedCte out;
    out.name = "__edge_any_" + rel;
    out.body = fmt::format(
        "SELECT anchor.{0} AS anchor_node_id, e.id, e.from_node, e.to_node, e.type_id\n  FROM {1} anchor\n  CROSS JOIN "
        "{2}\n    ON e.from_node = anchor.{0}{3}\nUNION ALL\nSELECT anchor.{0} AS anchor_node_id, e.id, e.from_node, "
        "e.to_node, e.type_id\n  FROM {1} anchor\n  CROSS JOIN {4}\n    ON e.to_node = anchor.{0}{3}\n   AND "
        "e.from_node <> e.to_node",
        col, quote_ident_normalized(*seed), table(kEdgeFromIndex), types, table(kEdgeToIndex));
    out.join = fmt::format("JOIN {0} {1} ON {1}.anchor_node_id = {2}{3}\n", quote_ident_normalized(out.name), alias, bound, unique);
    out.other = fmt::format("CASE WHEN {0}.from_node = {1} THEN {0}.to_node ELSE {0}.from_node END", alias, bound);
    return out;
  }

  // Binds `v` through index probes with values of the rows: its key
  // equalities (all of them, when they are its whole filter) or its id.
  // False (nothing joined) when no condition of its filter reads a row value
  // an index probe can take.
  Result<bool, EngineError> row_anchor(const std::string& v) {
    const NodeInfo& ni = info.at(v);
    if (!ni.filter) return false;
    auto of_row = [](RowLookupForm f) {
      return f == RowLookupForm::SqlPerRow || f == RowLookupForm::SqlNumeric || f == RowLookupForm::SqlText;
    };
    auto per_row = [&](const std::vector<RowLookupCandidate>& cands) {
      return std::any_of(cands.begin(), cands.end(), [&](const RowLookupCandidate& c) { return of_row(c.form); });
    };
    std::optional<std::string> seeded;
    std::vector<RowLookupCandidate> cands;
    bool served = false;
    if (auto c = row_lookup_candidates(in, st, ni.var, *ni.filter); c && per_row(*c)) {
      cands = std::move(*c);
      served = true;
    } else if (auto id = id_binding_of(in, st, ni.var, *ni.filter); id && of_row(id->value.form)) {
      // Only a number can equal a node id; the WHERE still tests the id.
      const std::string alias = quote_ident_normalized("nid_lu_" + v);
      st.joins.push_back(fmt::format(
          "JOIN node {0} ON {0}.id = (CASE WHEN typeof(({1})) IN ('integer','real') THEN ({1}) END)\n", alias,
          id->value.sql));
      seeded = alias + ".id";
      if (id->rest)
        if (auto c = row_lookup_candidates(in, st, ni.var, *id->rest)) cands = std::move(*c);
    } else {
      return false;
    }
    auto lookup = DALQ_TRY(row_driven_node_lookup_sql(in.ctx, v, ni.labels, cands, seeded));
    st.joins.push_back(std::move(lookup.joins));
    st.bound[v + "__id"] = std::move(lookup.id_expr);
    st.joined.insert(v);
    if (served) st.served_node_filters.insert(v);
    return true;
  }

  Status<EngineError> relationship(const RelElement& e) {
    if (e.index >= rel_names.size()) return make_err(stage3_unsupported_shape("edge var out of bounds"));
    if (e.left >= node_names.size()) return make_err(stage3_unsupported_shape("edge.from node var out of bounds"));
    if (e.right >= node_names.size()) return make_err(stage3_unsupported_shape("edge.to node var out of bounds"));
    const std::string& r = rel_names[e.index];
    const std::string& f = node_names[e.left];
    const std::string& t = node_names[e.right];
    const std::string alias = quote_ident_normalized("e_" + r);
    // A type that the dictionary does not hold matches no relationship.
    // Without an arrow the endpoints are found through the two endpoint
    // indexes (one OR branch each): the unary plus keeps SQLite from choosing
    // the type index instead, which would read every relationship of the type.
    const std::string types =
        e.types.empty() ? std::string()
                        : fmt::format(" AND {}{}.type_id IN {}", e.direction == ir::IRDirection::Any ? "+" : "", alias,
                                      id_list_sql(rel_type_ids(in.ctx, e.types)));
    std::vector<std::string> earlier;
    for (const auto& [expr, group] : rel_ids)
      if (group == e.group) earlier.push_back(expr);
    const std::string unique = stage3_edge_uniqueness_sql(alias, earlier);
    // Inline relationship properties: one property-row join per condition.
    std::string lookups;
    if (e.filter) {
      if (filter_is_simple_property_conjunction(in.ctx, ir::GraphVarKind::Edge, static_cast<ir::Slot>(e.index),
                                                *e.filter)) {
        auto cands = stage3_property_lookup_candidates(in.ctx, 1, static_cast<ir::Slot>(e.index), *e.filter);
        for (std::size_t i = 0; i < cands.size(); ++i) {
          const std::string a = quote_ident_normalized(fmt::format("ep_seed_{}_{}", r, i));
          lookups += fmt::format("JOIN edge_property {0} ON {0}.edge_id = {1}.id AND {0}.key_id = {2} AND ({3})\n", a,
                                 alias, cands[i].key_id, replace_np_alias(cands[i].condition, a));
        }
      } else if (relationship_filter_pushable(static_cast<ir::Slot>(e.index), *e.filter)) {
        lookups += DALQ_TRY(relationship_inline_filter_sql(r, static_cast<ir::Slot>(e.index), alias + ".id", *e.filter));
      } else if (r.rfind("__", 0) == 0) {
        return make_err(
            stage3_unsupported_shape("anonymous/internal relationship filter only supports equality predicates inline"));
      }
    }
    auto table = [&](std::string_view index) {
      return e.filter ? fmt::format("edge {}", alias) : edge_with_index_sql(alias, index);
    };
    const auto dir = e.direction;
    auto fb = bound_of(f);
    auto tb = bound_of(t);
    if (!fb && !tb) {
      std::string root = filtered.count(f) ? f : (filtered.count(t) ? t : f);
      auto seed = seed_name(root);
      if (!seed) return make_err(EngineError::internal("missing seed cte for unbound edge component root"));
      st.joins.push_back(fmt::format("CROSS JOIN {} {}\n", quote_ident_normalized(*seed), quote_ident_normalized(root)));
      st.bound[root + "__id"] = fmt::format("{}.{}", quote_ident_normalized(root), quote_ident_normalized(root + "__id"));
      st.joined.insert(root);
      if (root == f) fb = bound_of(f);
      else tb = bound_of(t);
    }
    // Without an arrow, a seeded endpoint reads its relationships through the
    // per-relationship CTE.
    std::optional<UndirectedCte> cte;
    if (dir == ir::IRDirection::Any && fb.has_value() != tb.has_value())
      cte = stage3_undirected_edge_cte(e, r, alias, fb ? f : t, fb ? *fb : *tb, unique);
    // A far end that the WHERE ties by a property to a node already bound is
    // found through the property index, and the relationship is then looked
    // up with both ends known.
    if (fb && !tb && !cte && t != f && DALQ_TRY(correlated_probe(t, static_cast<ir::Slot>(e.right)))) tb = bound_of(t);
    std::string other_expr;
    if (fb && tb) {
      std::string join;
      if (dir == ir::IRDirection::Left)
        join = fmt::format("CROSS JOIN {0} ON {1}.to_node = {2} AND {1}.from_node = {3}{4}{5}\n", table(kEdgeToIndex), alias,
                           *fb, *tb, types, unique);
      else if (dir == ir::IRDirection::Right)
        join = fmt::format("CROSS JOIN {0} ON {1}.from_node = {2} AND {1}.to_node = {3}{4}{5}\n", table(kEdgeFromIndex),
                           alias, *fb, *tb, types, unique);
      else
        join = fmt::format(
            "CROSS JOIN edge {0} ON (({0}.from_node = {1} AND {0}.to_node = {2}) OR ({0}.from_node = {2} AND "
            "{0}.to_node = {1})){3}{4}\n",
            alias, *fb, *tb, types, unique);
      st.joins.push_back(join + lookups);
    } else {
      const bool from_side = fb.has_value();
      const std::string b = from_side ? *fb : *tb;
      std::string join;
      if (cte) {
        if (std::none_of(st.ctes.begin(), st.ctes.end(), [&](const auto& c) { return c.first == cte->name; }))
          st.ctes.emplace_back(cte->name, cte->body);
        join = cte->join;
        other_expr = cte->other;
      } else if (dir == ir::IRDirection::Any) {
        join = fmt::format("CROSS JOIN edge {0} ON ({0}.from_node = {1} OR {0}.to_node = {1}){2}{3}\n", alias, b, types,
                           unique);
        other_expr = fmt::format("CASE WHEN {0}.from_node = {1} THEN {0}.to_node ELSE {0}.from_node END", alias, b);
      } else {
        // Looking up by the stored from_node when the bound end is where the
        // stored relationship starts.
        const bool by_from = (dir == ir::IRDirection::Right) == from_side;
        join = fmt::format("CROSS JOIN {0} ON {1}.{2} = {3}{4}{5}\n", table(by_from ? kEdgeFromIndex : kEdgeToIndex), alias,
                           by_from ? "from_node" : "to_node", b, types, unique);
        other_expr = fmt::format("{}.{}", alias, by_from ? "to_node" : "from_node");
      }
      st.joins.push_back(join + lookups);
      st.bound[(from_side ? t : f) + "__id"] = other_expr;
    }
    const std::string id = fmt::format("{}.id", alias);
    st.bound[r + "__id"] = id;
    rel_ids.emplace_back(id, e.group);
    DALQ_TRY(join_endpoint_seed(f));
    DALQ_TRY(join_endpoint_seed(t));
    return Unit{};
  }
};

}  // namespace

Status<EngineError> stage3_match_fill(const BaseBindsInput& in, FillState& st, const std::vector<std::string>& order,
                                      const ReadShape& shape, Program& steps) {
  Walk w{in, st, node_names_with_anon(in.plan.node_names), rel_names_with_anon(in.plan.rel_names), {}, {}, {}, {}, {}};
  std::vector<std::string> vars;
  for (const auto& n : shape.nodes) {
    if (n.slot >= w.node_names.size()) return make_err(stage3_unsupported_shape("node var out of bounds"));
    const std::string& name = w.node_names[n.slot];
    NodeInfo ni{static_cast<ir::Slot>(n.slot), n.labels, n.filter};
    for (const auto& [slot, f] : in.plan.node_filters)
      if (slot == n.slot && !ni.filter) ni.filter = f;
    if (!w.info.count(name)) vars.push_back(name);
    w.info[name] = std::move(ni);
  }
  if (vars.empty()) return make_err(stage3_unsupported_shape("no node vars in read shape"));
  w.seeds = DALQ_TRY(node_seed_ctes(in.ctx, vars, w.info));
  // A node read by its labels alone that the WHERE requires to start a
  // pattern anchored at its far end: its seed is the nodes that pattern
  // starts at, read once from that end, instead of every node of its labels.
  if (auto scanned = stage3_scanned_node(in.ctx, in.plan, in.seed.seed_table.has_value(), base_has_row_drivers(in));
      scanned && in.ctx.anchored_lookups && in.plan.where_) {
    // The pattern predicates the WHERE ANDs together.
    std::vector<const ir::IRExistsPatternT<ir::Slot>*> required;
    const auto conjuncts = [&](const auto& self, const ir::ResFilter& f) -> void {
      if (const auto* a = f.as<ir::ResFilter::And>())
        for (const auto& item : a->items) self(self, item);
      else if (const auto* ep = f.as<ir::ResFilter::ExistsPattern>())
        required.push_back(&*ep->pattern);
    };
    conjuncts(conjuncts, *in.plan.where_);
    for (const auto* pattern : required) {
      auto set = stage3_pattern_start_set_sql(in.ctx, *pattern);
      if (!set || set->first != w.info.at(*scanned).var) continue;
      if (auto within = node_seed_within_sql(in.ctx, *scanned, w.info, set->second))
        for (auto& e : w.seeds.entries)
          if (e.var == *scanned) e.sql = std::move(*within);
      break;
    }
  }
  for (const auto& e : w.seeds.entries) st.ctes.emplace_back(e.name, e.sql);

  for (const auto& v : vars) {
    const auto& ni = w.info.at(v);
    if (!ni.labels.empty() ||
        (ni.filter && !stage3_property_lookup_candidates(in.ctx, 0, ni.var, *ni.filter).empty()))
      w.filtered.insert(v);
  }
  if (in.plan.where_) w.correlations = merged_correlation_candidates(in.ctx, *in.plan.where_);

  const bool has_seed = in.seed.seed_table.has_value();
  std::string root = vars.front();
  if (has_seed)
    for (const auto& v : vars)
      if (st.seed_columns.count(v + "__id")) {
        root = v;
        break;
      }
  // Nodes alone (no relationship): a first node whose property the WHERE
  // ties to a value of the others is found by a probe from their rows, not
  // crossed with them; the first node no tie finds leads instead. The rows
  // are numbered by their columns, so their order stays.
  if (!has_seed && shape.rels.empty()) {
    auto tied = [&](const std::string& v) {
      const ir::Slot slot = w.info.at(v).var;
      for (const auto& c : w.correlations) {
        if (c.target_var != slot) continue;
        const auto& reads = c.bound_expr ? c.bound_vars : std::vector<ir::Slot>{c.bound_var};
        if (std::find(reads.begin(), reads.end(), slot) == reads.end()) return true;
      }
      return false;
    };
    if (tied(root))
      for (const auto& v : vars)
        if (!tied(v)) {
          root = v;
          break;
        }
  }
  // Rows driving a pattern with relationships: a node that the rows name
  // (by key or by id) is found by an index probe per row and leads, so the
  // relationships are read from it instead of from every node of its seed.
  // The same holds for rows an earlier clause carries, unless they carry a
  // node of the pattern, which then leads.
  std::optional<DriverJoins> early_drivers;
  std::optional<std::string> anchor_from;
  const bool carries_node = has_seed && std::any_of(vars.begin(), vars.end(), [&](const std::string& v) {
                              return st.seed_columns.count(v + "__id") > 0;
                            });
  if (!shape.rels.empty() && !carries_node) {
    early_drivers = DALQ_TRY(row_driver_joins(in, st));
    for (const auto& v : vars)
      if (DALQ_TRY(w.row_anchor(v))) {
        root = v;
        anchor_from = has_seed ? fmt::format("FROM {} s\n", quote_ident_normalized(*in.seed.seed_table)) : "FROM (SELECT 1) __one\n";
        break;
      }
  }
  auto root_seed = w.seed_name(root);
  if (!root_seed) return make_err(EngineError::internal("missing root seed cte"));
  const std::string root_col = root + "__id";
  std::string from;
  if (anchor_from) {
    from = *anchor_from;
  } else if (!has_seed) {
    from = fmt::format("FROM {} root\n", quote_ident_normalized(*root_seed));
    st.bound[root_col] = fmt::format("root.{}", quote_ident_normalized(root_col));
  } else if (st.seed_columns.count(root_col)) {
    from = fmt::format("FROM {} s\n", quote_ident_normalized(*in.seed.seed_table));
    st.bound[root_col] = fmt::format("s.{}", quote_ident_normalized(root_col));
    if (!node_is_unconstrained(in.ctx, root, w.info))
      st.joins.push_back(fmt::format("JOIN {0} root ON root.{1} = s.{1}\n", quote_ident_normalized(*root_seed), quote_ident_normalized(root_col)));
  } else {
    from = fmt::format("FROM {} s\n", quote_ident_normalized(*in.seed.seed_table));
    // A root tied to a carried node by the WHERE is probed per seed row.
    if (!DALQ_TRY(w.correlated_node(root, w.info.at(root).var))) {
      st.joins.push_back(fmt::format("JOIN {} root ON 1=1\n", quote_ident_normalized(*root_seed)));
      st.bound[root_col] = fmt::format("root.{}", quote_ident_normalized(root_col));
    }
  }
  st.joined.insert(root);

  // Row drivers beside the pattern (UNWIND or BIND before the MATCH); their
  // values are known to the relationship joins (inline properties per row).
  DriverJoins drivers = early_drivers ? std::move(*early_drivers) : DALQ_TRY(row_driver_joins(in, st));

  for (const auto& e : shape.rels) DALQ_TRY(w.relationship(e));

  // Node variables no relationship reached: found through their property
  // lookups when every condition of their filter is an equality that one
  // serves, else a cross product with their seeds.
  std::string rs_joins;
  std::set<std::string> rs_aliases;
  for (const auto& v : vars) {
    if (st.joined.count(v)) continue;
    const auto& ni = w.info.at(v);
    const std::string col = v + "__id";
    if (DALQ_TRY(w.correlated_node(v, ni.var))) continue;
    if (!ni.labels.empty() || ni.filter) {
      std::optional<std::vector<RowLookupCandidate>> cands;
      if (ni.filter) cands = row_lookup_candidates(in, st, ni.var, *ni.filter);
      else cands.emplace();
      auto seeded = w.bound_of(v);
      if (cands && (!cands->empty() || seeded)) {
        auto lookup = DALQ_TRY(row_driven_node_lookup_sql(in.ctx, v, ni.labels, *cands, seeded));
        st.joins.push_back(std::move(lookup.joins));
        st.bound[col] = std::move(lookup.id_expr);
        st.joined.insert(v);
        continue;
      }
    }
    auto seed = w.seed_name(v);
    if (!seed) return make_err(EngineError::internal("missing seed cte for disconnected node"));
    st.joins.push_back(fmt::format("CROSS JOIN {} {}\n", quote_ident_normalized(*seed), quote_ident_normalized(v)));
    const std::string id = fmt::format("{}.{}", quote_ident_normalized(v), quote_ident_normalized(col));
    st.bound[col] = id;
    st.joined.insert(v);
    // Equalities with row-source fields narrow the cross product at once
    // instead of after it.
    if (!ni.filter) continue;
    const Stage3RowSources sources = lookup_row_sources(in);
    for (const auto& c : filter_conjuncts(*ni.filter)) {
      const auto* p = c.as<ir::ResFilter::Pred>();
      if (!p || p->pred.op != ir::PropOp::Eq || !p->pred.rhs) continue;
      auto np = node_property_operand(p->pred.lhs);
      const ir::ResOperand* other = &*p->pred.rhs;
      if (!np || np->first != ni.var) {
        np = node_property_operand(*p->pred.rhs);
        other = &p->pred.lhs;
      }
      if (!np || np->first != ni.var) continue;
      std::optional<std::pair<std::string, std::string>> field;
      if (const auto* f = std::get_if<ir::ResOperand::RowField>(&other->v)) field.emplace(f->alias, f->field);
      if (const auto* e = std::get_if<ir::ResOperand::Expr>(&other->v))
        if (const auto* f = e->expr->as<ir::ResExpr::RowField>()) field.emplace(f->alias, f->field);
      if (!field) continue;
      const bool whole = field->second == "value" || field->second == "__value";
      auto fsql = unwind_row_field_sql(sources, field->first, whole ? std::string_view("value") : field->second);
      if (!fsql) continue;
      const std::string a = quote_ident_normalized(fmt::format("np_{}_rs_{}_{}", v, field->first, field->second));
      if (!rs_aliases.insert(a).second) continue;  // the same equality written twice
      // A text property equals only a text value: the number 5 is not '5'.
      // A boolean equals the stored blob of the same byte.
      rs_joins += fmt::format(
          "JOIN node_property {0}\n  ON {0}.node_id = {1}\n AND {0}.key_id  = {2}\n AND (\n      ({3} AND "
          "typeof({4}) IN ('integer','real')\n         AND {0}.value = +CAST({4} AS NUMERIC))\n   OR ({5}\n         AND "
          "typeof({4}) = 'text' AND CAST({4} AS TEXT) = {0}.value)\n   OR ({6})\n )\n",
          a, id, key_id_sql(in.ctx, np->second), sql_is_number_value(a), *fsql, sql_is_text_value(a),
          blob_equality_sql(a, *fsql));
    }
  }

  std::string joins;
  for (const auto& j : st.joins) joins += j;
  const std::string inner = fmt::format("SELECT\n  {}\n{}{}{}{}{}", fill_inner_items(in, st, has_seed), from,
                                        drivers.all(), joins, rs_joins, seed_consistency_where(in, st));
  st.ctes.emplace_back("__base", inner);
  steps.push_back(op::Exec{base_insert_sql(in, st, "Base binds (seed-aware) — INSERT into explicit wide binds table.",
                                           drivers.recursive, order, root_col, has_seed)});
  return Unit{};
}

}  // namespace dalq::staged

namespace dalq::staged {

Result<bool, EngineError> stage3_disconnected_lookup_fill(const BaseBindsInput& in, FillState& out,
                                                          const std::vector<std::string>& order,
                                                          const ReadShape& shape, Program& steps) {
  // Worked on a copy: a block that turns out not to fit leaves no trace.
  FillState st = out;

  const bool has_seed = in.seed.seed_table.has_value();
  const std::vector<std::string> names = node_names_with_anon(in.plan.node_names);
  auto drivers = DALQ_TRY(row_driver_joins(in, st));

  std::set<std::string> seen;
  std::string lookups;
  bool any_lookup = false;
  for (const auto& n : shape.nodes) {
    if (n.slot >= names.size()) return make_err(stage3_unsupported_shape("node var out of bounds"));
    const std::string& v = names[n.slot];
    // The placeholder that only stands for the row driver binds nothing.
    if (v == "__unwind" && n.labels.empty() && !n.filter) continue;
    // A variable written twice is matched once: the general fill joins it.
    if (!seen.insert(v).second) return false;
    const std::string col = v + "__id";
    std::optional<std::string> seeded;
    if (st.seed_columns.count(col)) seeded = "s." + quote_ident_normalized(col);
    std::optional<ir::ResFilter> filter = node_filter_of(in, n);
    // The WHERE conjunct stays deferred: the probe only narrows the rows.
    bool id_probe = false;
    if (!seeded && filter) {
      if (auto id = id_binding_of(in, st, static_cast<ir::Slot>(n.slot), *filter)) {
        // Only a number can equal a node id.
        const std::string alias = quote_ident_normalized("nid_lu_" + v);
        lookups += fmt::format(
            "JOIN node {0} ON {0}.id = (CASE WHEN typeof(({1})) IN ('integer','real') THEN ({1}) END)\n", alias,
            id->value.sql);
        seeded = alias + ".id";
        filter = std::move(id->rest);
        id_probe = true;
        any_lookup = true;
      }
    }
    if (n.labels.empty() && !filter) {
      // An unbound variable without conditions ranges over every node: that
      // is a scan, not a lookup.
      if (!seeded) return false;
      st.bound[col] = *seeded;
      st.joined.insert(v);
      continue;
    }
    std::vector<RowLookupCandidate> cands;
    if (filter) {
      auto c = row_lookup_candidates(in, st, static_cast<ir::Slot>(n.slot), *filter);
      if (!c) return false;
      cands = std::move(*c);
    }
    if (!seeded) {
      if (cands.empty()) return false;
      any_lookup = true;
    }
    auto lookup = DALQ_TRY(row_driven_node_lookup_sql(in.ctx, v, n.labels, cands, seeded));
    // Every conjunct of the filter is one of the lookup's joins.
    if (filter && !cands.empty() && !id_probe) st.served_node_filters.insert(v);
    lookups += lookup.joins;
    st.bound[col] = std::move(lookup.id_expr);
    st.joined.insert(v);
  }
  if (!any_lookup) return false;

  const std::string from = has_seed ? fmt::format("FROM {} s\n", quote_ident_normalized(*in.seed.seed_table)) : "FROM (SELECT 1) __one\n";
  const std::string inner = fmt::format("SELECT\n  {}\n{}{}{}{}", fill_inner_items(in, st, has_seed), from,
                                        drivers.all(), lookups, seed_consistency_where(in, st));
  st.ctes.emplace_back("__base", inner);
  steps.push_back(op::Exec{base_insert_sql(
      in, st, "Base binds (row-driven disconnected node fast-path) — type-split lookup branches.", drivers.recursive,
      order, std::nullopt, has_seed)});
  out = std::move(st);
  return true;
}

}  // namespace dalq::staged
