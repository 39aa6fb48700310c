/*
 * Turns a RETURN clause that has no MATCH before it into one SELECT without a FROM clause. The
 * clause is lowered to a projection, each item is checked, and then scalars and aggregates are
 * rendered as columns, with the scalars also serving as group keys when an aggregate is present.
 * Checking has to come first, since the rendering relies on arguments the checks have established.
 * Ordering and paging are either appended to the SELECT or left to a wrapper around it.
 */
#include "core/backends/default/sql/return_only.h"

#include <fmt/format.h>

#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/lower/projection.h"
#include "core/engine/lower/where_lowering.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

uint8_t column_kind(const ir::ReturnItem& item) {
  // The cases are positions in the variant of ir::ReturnItem, so reordering its alternatives
  // changes the kinds without a compile error.
  switch (item.v.index()) {
    case 0: return 1;  // Node
    case 3: return 2;  // Edge
    case 7: return 3;  // Path
    default: return 0;
  }
}

Status<EngineError> check_item(const ir::ReturnItem& item) {
  using R = ir::ReturnItem;
  if (const auto* s = std::get_if<R::Scalar>(&item.v)) {
    // Items computed after aggregation read the hidden aggregate columns.
    if (s->phase == ir::ProjectionPhase::PostAgg) return Unit{};
    return lower::check_expr_needs_driver(s->expr, "RETURN expression");
  }
  const auto* a = std::get_if<R::Agg>(&item.v);
  // What is neither a scalar nor an aggregate is a graph value, and without MATCH there is nothing
  // it could refer to.
  if (!a) return make_err(EngineError::invalid_query("RETURN graph value requires MATCH or OPTIONAL MATCH"));
  const ir::AggItem& agg = a->item;
  if (const auto* e = std::get_if<ir::AggArg::Expr>(&agg.arg.v)) {
    if (auto st = lower::check_expr_needs_driver(e->expr, "RETURN aggregate expression"); !st) return st;
  } else if (!std::holds_alternative<ir::AggArg::Star>(agg.arg.v)) {
    return make_err(EngineError::invalid_query("RETURN aggregate cannot reference a graph variable without MATCH"));
  }
  // aggregate_sql dereferences the percentile without a test of its own, so a missing one has to
  // be refused here.
  if (agg.kind == ir::AggKind::PercentileDisc || agg.kind == ir::AggKind::PercentileCont) {
    if (agg.distinct) return make_err(EngineError::invalid_query("DISTINCT is not supported for percentile aggregates"));
    if (!agg.percentile)
      return make_err(EngineError::invalid_query("percentile aggregate requires a percentile argument"));
    return lower::check_expr_needs_driver(*agg.percentile, "percentile argument");
  }
  return Unit{};
}

Result<std::string, EngineError> aggregate_sql(const ir::AggItem& agg) {
  // Stays "*" only for the star argument; check_item has already refused arguments that are
  // neither star nor expression.
  std::string arg = "*";
  if (const auto* e = std::get_if<ir::AggArg::Expr>(&agg.arg.v)) {
    auto r = return_only_scalar_expr_sql(e->expr, {});
    if (!r) return make_err(std::move(r).error());
    arg = std::move(r).value();
  }
  // min and max use the registered aggregates so mixed kinds order as the
  // query language orders them.
  static constexpr const char* kFns[] = {"COUNT",           "SUM",
                                         "AVG",             "dalq_cypher_min",
                                         "dalq_cypher_max", "dalq_cypher_collect",
                                         "dalq_cypher_percentile_disc", "dalq_cypher_percentile_cont"};
  // The table is indexed by the enum value, so its entries must keep the order of ir::AggKind, and
  // a new kind needs an entry at the same position.
  const char* fn = kFns[static_cast<size_t>(agg.kind)];
  if (agg.kind == ir::AggKind::PercentileDisc || agg.kind == ir::AggKind::PercentileCont) {
    std::string p;
    if (const auto* c = agg.percentile->as<ir::SymExpr::Const>()) {
      p = return_only_literal_sql(c->value);
    } else {
      auto r = return_only_scalar_expr_sql(*agg.percentile, {});
      if (!r) return make_err(std::move(r).error());
      p = std::move(r).value();
    }
    return fmt::format("{}({}, {})", fn, arg, p);
  }
  // The sum of no values is 0, not null.
  if (agg.kind == ir::AggKind::Sum) return fmt::format("COALESCE(SUM({}{}), 0)", agg.distinct ? "DISTINCT " : "", arg);
  // COUNT and collect with DISTINCT compare by a key that depends on whether the argument may hold
  // a list or map. The other aggregates use SQL's own DISTINCT.
  if (agg.distinct && (agg.kind == ir::AggKind::Count || agg.kind == ir::AggKind::Collect))
    return sql_distinct_aggregate(fn, arg, key_may_hold_list_or_map(agg.arg));
  return fmt::format("{}({}{})", fn, agg.distinct ? "DISTINCT " : "", arg);
}

}  // namespace

Result<ReadSelect, EngineError> lower_return_only_ir(const lower::FunctionCatalogue& catalogue,
                                                     const Clause::Return& ret) {
  lower::ProjectionInputs in;
  in.catalogue = &catalogue;
  auto proj = lower::lower_projection_clause(in, false, ret.exprs, ret.distinct, std::nullopt, ret.order_by,
                                             ret.skip, ret.limit);
  if (!proj) return make_err(std::move(proj).error());
  // Decided before any column is rendered, because it affects the inner names, the DISTINCT and
  // the place of ordering and paging.
  const bool wrap = needs_proj_wrap(*proj);
  // The wrapper reads the projected columns by name: one name per item.
  if (wrap)
    if (auto own = own_inner_names(*proj)) *proj = std::move(*own);
  const lower::LoweredProjection& plan = *proj;
  ReadSelect out;
  for (const auto& item : plan.items) {
    if (auto st = check_item(item); !st) return make_err(std::move(st).error());
  }
  // Items computed after aggregation are evaluated by the wrapper.
  std::vector<std::pair<std::string, std::string>> cols;
  std::vector<std::string> group_keys;
  bool has_agg = false;
  for (const auto& item : plan.items) {
    const std::string& alias = ir::return_item_alias(item);
    // Recorded before the post-aggregation items are skipped, since those are still result
    // columns. Internal sort columns are left out, so the kinds line up with the columns that the
    // caller sees.
    if (!is_internal_sort_alias(alias)) out.column_kinds.push_back(column_kind(item));
    if (const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v)) {
      if (s->phase == ir::ProjectionPhase::PostAgg) continue;
      auto r = return_only_scalar_expr_sql(s->expr, {});
      if (!r) return make_err(std::move(r).error());
      // SQLite reads a bare integer in GROUP BY as a column number, so the term is passed through
      // sql_unpositional_term. The key must be built before the next line moves the text out of r.
      group_keys.push_back(sql_distinct_key(item, sql_unpositional_term(*r)));
      cols.emplace_back(std::move(r).value(), alias);
    } else {
      has_agg = true;
      auto r = aggregate_sql(std::get<ir::ReturnItem::Agg>(item.v).item);
      if (!r) return make_err(std::move(r).error());
      cols.emplace_back(std::move(r).value(), alias);
    }
  }
  // Under a wrapper the inner SELECT carries no DISTINCT; wrap_proj receives the whole plan
  // instead.
  std::string sql = wrap ? "\nSELECT\n" : (plan.distinct ? "SELECT DISTINCT\n" : "SELECT\n");
  for (size_t i = 0; i < cols.size(); ++i)
    sql += fmt::format("  {} AS {}{}\n", cols[i].first, quote_sql_ident(cols[i].second),
                       i + 1 < cols.size() ? "," : "");
  // When every item is computed after aggregation and no hidden column exists, the list is empty,
  // and a SELECT needs at least one column.
  if (cols.empty()) sql += "  1 AS _\n";
  // With aggregates alone there is no GROUP BY and the result is one row: count(*) without FROM
  // gives 1. Scalars without aggregates need no grouping either.
  if (has_agg && !group_keys.empty()) {
    sql += "\nGROUP BY ";
    for (size_t i = 0; i < group_keys.size(); ++i) sql += (i ? ", " : "") + group_keys[i];
  }
  if (wrap) {
    auto w = wrap_proj(sql, plan);
    if (!w) return make_err(std::move(w).error());
    out.sql = std::move(w).value();
    return out;
  }
  // ORDER BY has to be written before the LIMIT part, which is built separately so that a failure
  // is returned before the statement is changed further.
  sql_order_by(sql, plan);
  std::string tail;
  if (auto st = sql_skip_limit(tail, plan); !st) return make_err(std::move(st).error());
  if (!tail.empty()) {
    if (sql.back() != '\n') sql += '\n';
    sql += tail;
  }
  out.sql = std::move(sql);
  return out;
}

}  // namespace dalq
