#include "core/backends/default/staged/stage3/base_binds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/inspect.h"
#include "core/backends/default/staged/stage3/mutating_where.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/procedure_source.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage3/varlen.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

// BIND aliases of the block.
std::vector<std::string> bound_sources_of(const BlockPlan& plan) {
  if (!plan.bound_row_sources.empty()) return plan.bound_row_sources;
  std::vector<std::string> out;
  for (const auto& a : plan.row_aliases)
    if (plan.row_sources.count(a)) out.push_back(a);
  return out;
}

// A node pattern element that only stands for the row driver.
bool is_driver_placeholder(const BlockPlan& plan, const NodeElement& n) {
  return n.slot < plan.node_names.size() && plan.node_names[n.slot] == "__unwind" && n.labels.empty() && !n.filter;
}

bool has_graph_elements(const BlockPlan& plan, const ReadShape& shape) {
  if (!shape.rels.empty() || !shape.segments.empty()) return true;
  for (const auto& n : shape.nodes)
    if (!is_driver_placeholder(plan, n)) return true;
  return false;
}

// The ordinal keys of the drivers with the UNWIND ordinals in the order of
// their clauses: the fill registers them by driver kind (literal lists, then
// ranges, then list expressions), but rows must nest as the clauses do, the
// first UNWIND outermost. Keys of other drivers (bound sources) keep their
// place ahead of the UNWINDs.
std::vector<std::string> ordinals_in_clause_order(const BlockPlan& plan, const std::vector<std::string>& names) {
  constexpr std::string_view kPrefix = "__ord_";
  auto position_of = [&](const std::string& name) -> std::optional<std::uint64_t> {
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::string_view alias = std::string_view(name).substr(kPrefix.size());
    for (const auto& u : plan.unwind_items)
      if (u.alias == alias) return u.position;
    return std::nullopt;
  };
  std::vector<std::pair<std::optional<std::uint64_t>, std::string>> keyed;
  keyed.reserve(names.size());
  for (const auto& n : names) keyed.emplace_back(position_of(n), n);
  // nullopt orders before any position, so bound sources stay first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

}  // namespace

UnwindLists unwind_lists_of(const BlockPlan& plan) {
  UnwindLists out;
  if (!plan.literal_unwinds.empty() || !plan.range_unwinds.empty() || !plan.list_unwinds.empty() ||
      !plan.late_unwinds.empty()) {
    out.literal = plan.literal_unwinds;
    out.range = plan.range_unwinds;
    out.list = plan.list_unwinds;
    out.late = plan.late_unwinds;
    return out;
  }
  bool graph = plan.read_shape && has_graph_elements(plan, *plan.read_shape);
  std::set<std::string> row_aliases(plan.row_aliases.begin(), plan.row_aliases.end());
  for (const auto& u : plan.unwind_items) {
    if (u.alias.empty() || row_aliases.count(u.alias)) continue;
    // A literal list whose element has no value is taken as one, to fail
    // with that element's error.
    if (auto values = literal_list_values_sql(u.expr); !values.ok() || *values) out.literal.push_back(u);
    else if (u.expr.is<ir::ResExpr::Range>()) out.range.push_back(u);
    else if (graph && expr_reads_graph(u.expr)) out.late.push_back(u);
    else out.list.push_back(u);
  }
  return out;
}

Stage3ExprContext stage3_expr_context(const StageContext& ctx, const BlockPlan& plan) {
  Stage3ExprContext out;
  out.scalar_names = plan.value_names;
  out.key_ids = &ctx.key_ids;
  out.label_ids = &ctx.label_ids;
  out.rel_type_ids = &ctx.rel_type_ids;
  if (plan.read_shape) {
    Stage3ShapeVars vars;
    vars.node_names = node_names_with_anon(plan.node_names);
    vars.rel_names = rel_names_with_anon(plan.rel_names);
    for (const auto& n : plan.read_shape->nodes) vars.pattern_nodes.insert(n.slot);
    for (const auto& r : plan.read_shape->rels) {
      vars.pattern_rels.insert(r.index);
      vars.pattern_nodes.insert(r.left);
      vars.pattern_nodes.insert(r.right);
    }
    out.read_shape = std::move(vars);
  }
  return out;
}

std::vector<Stage3UnwindItem> stage3_unwind_items(const std::vector<UnwindItem>& items) {
  std::vector<Stage3UnwindItem> out;
  for (const auto& u : items) out.push_back(Stage3UnwindItem{u.expr, u.alias, static_cast<size_t>(u.position)});
  return out;
}

std::string seed_sourced_item(const BaseBindsInput& in, const BindsColumn& c) {
  const std::set<std::string> seed_cols(in.seed.seed_columns.begin(), in.seed.seed_columns.end());
  if (seed_cols.count(c.name)) return fmt::format("s.{0} AS {0}", quote_ident_normalized(c.name));
  if (c.name.ends_with("__id")) {
    const std::string n = c.name.substr(0, c.name.size() - 4);
    auto kind = in.schema.alias_kind(n);
    if (kind && *kind <= kAliasRelationship && seed_cols.count(n))
      return fmt::format("{} AS {}", sql_entity_id_of_value("s." + quote_ident_normalized(n)), quote_ident_normalized(c.name));
  }
  return fmt::format("{} AS {}", typed_null_sql(c.sql_type), quote_ident_normalized(c.name));
}

std::string base_insert_sql(const BaseBindsInput& in, const FillState& st, std::string_view comment, bool recursive,
                            const std::vector<std::string>& order, std::optional<std::string> root_key,
                            bool reads_seed) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  auto key = [&](std::string k) {
    if (seen.insert(k).second) keys.push_back(std::move(k));
  };
  if (reads_seed) key(quote_sql_ident("__seed_rn"));
  for (const auto& o : ordinals_in_clause_order(in.plan, st.ordinal_names)) key(quote_ident_normalized(o));
  // A column copied from the seed row is the same in every row of that row:
  // after the seed row's number it orders nothing, and a large value (a
  // collected list) would only make every sort key as large.
  for (const auto& o : order)
    if (!(reads_seed && st.seed_columns.count(o) && !st.bound.count(o)))
      key(o == "1" ? std::string("1") : quote_ident_normalized(o));
  if (root_key && in.schema.has(*root_key)) key(quote_ident_normalized(*root_key));
  if (keys.empty()) key("1");
  std::string with;
  if (!st.ctes.empty()) {
    std::string items;
    for (std::size_t i = 0; i < st.ctes.size(); ++i) {
      if (i) items += ",\n";
      items += fmt::format("{} AS (\n{}\n)", quote_ident_normalized(st.ctes[i].first), st.ctes[i].second);
    }
    with = fmt::format("{}\n{}\n", recursive ? "WITH RECURSIVE" : "WITH", items);
  }
  std::vector<std::string> outer;
  for (const auto& c : in.schema.columns) outer.push_back(fmt::format("b0.{0} AS {0}", quote_ident_normalized(c.name)));
  const std::string outer_sql = outer.empty() ? std::string() : ",\n  " + fmt::format("{}", fmt::join(outer, ",\n  "));
  const std::string limit = in.seed.seed_row_limit ? fmt::format("LIMIT {}\n", *in.seed.seed_row_limit) : std::string();
  // The block's WHERE here keeps rejected rows out of the table (they would
  // be deleted right after the fill); the numbering over the kept rows keeps
  // their order. A row limit counts rows before that WHERE, so it leaves
  // the WHERE to the DELETE.
  std::string where;
  if (st.where && !in.seed.seed_row_limit) {
    std::vector<std::string> tests;
    for (const auto& [node, cond] : st.where->conditions)
      if (node.empty() || !st.served_node_filters.count(node)) tests.push_back(fmt::format("COALESCE(({}), 0) <> 0", cond));
    if (!tests.empty()) where = fmt::format("WHERE {}\n", fmt::join(tests, "\n  AND "));
    st.where->applied = true;
  }
  return fmt::format(
      "\n-- {}\nINSERT INTO {}({})\n{}\nSELECT\n  ROW_NUMBER() OVER (ORDER BY {}) AS \"__rn\"{}\nFROM \"__base\" b0\n{}{}\n;\n",
      comment, quote_ident_normalized(st.target), binds_insert_columns(in.schema), with, fmt::join(keys, ", "), outer_sql, where, limit);
}

namespace {

// The column map the expression lowering reads: seed columns and what the
// fill has bound so far.
Stage3ColumnMap column_map(const BaseBindsInput& in, const FillState& st) {
  Stage3ColumnMap cols;
  if (in.seed.seed_table)
    for (const auto& c : in.seed.seed_columns) cols[c] = "s." + quote_ident_normalized(c);
  for (const auto& [k, v] : st.bound) cols[k] = v;
  return cols;
}

constexpr std::string_view kRangeCte =
    "SELECT\n  {0} AS \"__seed_rn\",\n  0 AS \"__ord\",\n  CAST(({1}) AS INTEGER) AS value,\n  CAST(({2}) AS INTEGER) "
    "AS \"__end\",\n  CAST(({3}) AS INTEGER) AS \"__step\"\n{4}\nWHERE ({1}) IS NOT NULL\n  AND ({2}) IS NOT NULL\n  AND "
    "({3}) IS NOT NULL\n  AND ({3}) != 0\n  AND CASE\n        WHEN ({3}) > 0 THEN ({1}) <= ({2})\n        ELSE ({1}) >= "
    "({2})\n      END\n\nUNION ALL\n\nSELECT\n  \"__seed_rn\",\n  \"__ord\" + 1,\n  value + \"__step\",\n  \"__end\",\n  "
    "\"__step\"\nFROM {5}\nWHERE {6}";

}  // namespace

Result<DriverJoins, EngineError> row_driver_joins(const BaseBindsInput& in, FillState& st) {
  DriverJoins out;
  const bool has_seed = in.seed.seed_table.has_value();
  // Bound sources.
  Stage3RowSources sources;
  sources.row_aliases = bound_sources_of(in.plan);
  for (const auto& [a, s] : in.plan.row_sources) sources.bind_sources[a] = s;
  std::set<std::string, std::less<>> seed_cols(in.seed.seed_columns.begin(), in.seed.seed_columns.end());
  out.bound_sources = row_source_joins(sources, has_seed, seed_cols);
  for (const auto& a : sources.row_aliases) {
    auto it = in.plan.row_sources.find(a);
    const bool plain = it != in.plan.row_sources.end();
    const std::string value = plain ? fmt::format("{}.{}", row_join_alias(a), quote_sql_ident("__rowid")) : row_join_alias(a) + ".value";
    st.bound[a + "__value"] = value;
    st.bound.emplace(a, value);
    if (plain && !seed_cols.count(a + "__value")) {
      st.ordinals.push_back(fmt::format("{} AS {}", value, quote_ident_normalized("__ord_" + a)));
      st.ordinal_names.push_back("__ord_" + a);
    }
  }
  // Row aliases an earlier block carried whose fields this block reads.
  if (has_seed) {
    for (const auto& [a, fields] : in.seed.seed_row_aliases) {
      if (a.empty() || !seed_cols.count(a + "__value")) continue;
      bool reads = false;
      for (const auto& c : in.schema.columns) {
        auto split = split_row_field_column(c.name, in.schema);
        if (split && split->first == a && split->second != "value" && !seed_cols.count(c.name)) reads = true;
      }
      if (!reads) continue;
      auto it = in.plan.row_sources.find(a);
      const std::string col = "s." + quote_ident_normalized(a + "__value");
      if (it != in.plan.row_sources.end()) {
        out.carried_aliases += fmt::format("LEFT JOIN {0} {1} ON {1}.{2} = {3}\n",
                                           quote_sql_ident(bind_pad_view_name(it->second)), row_join_alias(a), quote_sql_ident("__rowid"), col);
      } else {
        // A subquery in FROM cannot see the seed row; its fields are read
        // from the carried value itself.
        st.row_values[a] = col;
      }
    }
  }
  // Literal lists, numbered in list order so that the rows keep it.
  for (const auto& u : in.unwinds.literal) {
    auto values = DALQ_TRY(literal_list_values_sql(u.expr));
    if (!values) return make_err(stage3_unsupported_shape("UNWIND literal list has unsupported element type"));
    out.literal_lists += fmt::format("CROSS JOIN (SELECT value, ROW_NUMBER() OVER () AS \"__ord\" FROM {}) {}\n",
                                     *values, row_join_alias(u.alias));
    st.bound[u.alias] = row_join_alias(u.alias) + ".value";
    st.ordinals.push_back(fmt::format("{}.\"__ord\" AS {}", row_join_alias(u.alias), quote_ident_normalized("__ord_" + u.alias)));
    st.ordinal_names.push_back("__ord_" + u.alias);
  }
  // Ranges whose bounds the seed row gives: a recursive CTE each, which
  // stops as soon as the statement has the rows it needs.
  const Stage3ExprContext ectx = stage3_expr_context(in.ctx, in.plan);
  Stage3ColumnMap seed_map;
  if (has_seed)
    for (const auto& c : in.seed.seed_columns) seed_map[c] = "s." + quote_ident_normalized(c);
  std::vector<UnwindItem> lists;
  for (const auto& u : in.unwinds.range) {
    const auto* r = u.expr.as<ir::ResExpr::Range>();
    auto start = range_bound_sql(ectx, seed_map, *r->start);
    auto end = range_bound_sql(ectx, seed_map, *r->end);
    auto step = range_bound_sql(ectx, seed_map, *r->step);
    bool reads_row = false;
    for (const auto* b : {&start, &end, &step}) {
      if (b->ok()) continue;
      const std::string& m = b->error().message;
      // The bounds read a value of this block's rows (an earlier UNWIND,
      // a property of a node the block matched, a pattern count), or are
      // more than arithmetic over the seed row: expanded per row as a list
      // expression.
      if (m.find("dynamic UNWIND range") == std::string::npos) return make_err(b->error());
      reads_row = true;
    }
    if (reads_row) {
      lists.push_back(u);
      continue;
    }
    const std::string name = "__uw_range_" + u.alias;
    const std::string body = fmt::format(
        kRangeCte, has_seed ? "s." + quote_sql_ident("__rn") : std::string("1"), *start, *end, *step,
        has_seed ? fmt::format("FROM {} s", quote_ident_normalized(*in.seed.seed_table)) : std::string("FROM (SELECT 1) s"), quote_ident_normalized(name),
        sql_range_continues("value", "\"__step\"", "\"__end\""));
    st.ctes.emplace_back(name, body);
    out.recursive = true;
    if (has_seed)
      out.ranges += fmt::format("JOIN {0} {1} ON {1}.{2} = s.{3}\n", quote_ident_normalized(name), row_join_alias(u.alias), quote_sql_ident("__seed_rn"),
                                quote_sql_ident("__rn"));
    else
      out.ranges += fmt::format("CROSS JOIN {} {}\n", quote_ident_normalized(name), row_join_alias(u.alias));
    st.bound[u.alias] = row_join_alias(u.alias) + ".value";
    st.ordinals.push_back(fmt::format("{}.\"__ord\" AS {}", row_join_alias(u.alias), quote_ident_normalized("__ord_" + u.alias)));
    st.ordinal_names.push_back("__ord_" + u.alias);
  }
  // List expressions, in clause order: each may read the values above and
  // the ones before it.
  lists.insert(lists.end(), in.unwinds.list.begin(), in.unwinds.list.end());
  std::stable_sort(lists.begin(), lists.end(), [](const UnwindItem& a, const UnwindItem& b) { return a.position < b.position; });
  if (!lists.empty()) {
    Stage3AliasKinds kinds;
    for (const auto& [k, v] : in.schema.alias_kinds) kinds[k] = v;
    auto exp = DALQ_TRY(stage3_dynamic_unwind_joins(ectx, column_map(in, st), stage3_unwind_items(lists), kinds));
    for (auto& [k, v] : exp.rebound) st.bound[k] = v;
    for (const auto& u : lists) {
      st.ordinals.push_back(fmt::format("{}.key AS {}", row_join_alias(u.alias), quote_ident_normalized("__ord_" + u.alias)));
      st.ordinal_names.push_back("__ord_" + u.alias);
    }
    out.list_exprs = std::move(exp.joins);
  }
  return out;
}

std::string inner_item(const BaseBindsInput& in, const FillState& st, const BindsColumn& c) {
  if (auto it = st.bound.find(c.name); it != st.bound.end()) return fmt::format("{} AS {}", it->second, quote_ident_normalized(c.name));
  if (st.seed_columns.count(c.name)) return fmt::format("s.{0} AS {0}", quote_ident_normalized(c.name));
  if (auto pos = c.name.find("__"); pos != std::string::npos && pos > 0) {
    // A field of an UNWIND element, read from the element's value.
    const std::string alias = c.name.substr(0, pos);
    auto kind = in.schema.alias_kind(alias);
    auto value = st.bound.find(alias);
    auto key = key_of_row_field_column(c.name, alias);
    if (kind && *kind == kAliasOther && value != st.bound.end() && key)
      return fmt::format("{} AS {}", stage3_row_value_field_sql(value->second, *key), quote_ident_normalized(c.name));
  }
  if (auto split = split_row_field_column(c.name, in.schema)) {
    const auto& [alias, field] = *split;
    // An UNWIND expanded after the fill writes its element's fields then.
    for (const auto& u : in.unwinds.late)
      if (u.alias == alias) return fmt::format("{} AS {}", typed_null_sql(c.sql_type), quote_ident_normalized(c.name));
    auto src = in.plan.row_sources.find(alias);
    const bool plain = src != in.plan.row_sources.end();
    if (plain)
      return fmt::format("{}.{} AS {}", row_join_alias(alias), field == "value" ? quote_sql_ident("__rowid") : bind_pad_column(field), quote_ident_normalized(c.name));
    auto carried = st.row_values.find(alias);
    std::string value = carried != st.row_values.end() ? carried->second : row_join_alias(alias) + ".value";
    // An element of a list expression is read as the value it stands for
    // (a marked temporal or path back in its kind), not as its JSON.
    if (carried == st.row_values.end())
      for (const auto& u : in.unwinds.list)
        if (auto b = st.bound.find(alias); u.alias == alias && b != st.bound.end()) value = b->second;
    if (field == "value") return fmt::format("{} AS {}", value, quote_ident_normalized(c.name));
    // The row value may be a JSON value blob, stored bytes or JSON text; read
    // the field through its JSON rendering rather than as raw text.
    return fmt::format("{} AS {}", stage3_row_value_field_sql(value, field), quote_ident_normalized(c.name));
  }
  // A property of a node or relationship of the pattern: read from the graph.
  const Stage3ColumnMap ids(st.bound.begin(), st.bound.end());
  if (auto v = late_property_column_sql(in.ctx, c.name, in.plan.node_names, in.plan.rel_names, ids))
    return fmt::format("{} AS {}", *v, quote_ident_normalized(c.name));
  return fmt::format("{} AS {}", typed_null_sql(c.sql_type), quote_ident_normalized(c.name));
}

namespace {

std::string inner_items_sql(const BaseBindsInput& in, const FillState& st, bool reads_seed) {
  std::vector<std::string> items;
  if (reads_seed) items.push_back(fmt::format("s.{} AS {}", quote_sql_ident("__rn"), quote_sql_ident("__seed_rn")));
  for (const auto& c : in.schema.columns) items.push_back(inner_item(in, st, c));
  for (const auto& o : st.ordinals) items.push_back(o);
  if (items.empty()) items.push_back(fmt::format("1 AS {}", quote_sql_ident("__dummy")));
  return fmt::format("{}", fmt::join(items, ",\n  "));
}

Status<EngineError> unit_driver(const BaseBindsInput& in, const FillState& st, Program& steps) {
  std::string nulls;
  std::vector<std::string> items;
  for (const auto& c : in.schema.columns) items.push_back(fmt::format("{} AS {}", typed_null_sql(c.sql_type), quote_ident_normalized(c.name)));
  if (!items.empty()) nulls = ",\n  " + fmt::format("{}", fmt::join(items, ",\n  "));
  push_exec_sql(steps, fmt::format("\n-- Unit driver (no MATCH/UNWIND/seed): single row to drive write-only "
                                   "Stage4.\nINSERT INTO {}({})\nSELECT\n  1 AS {}{}\n;\n",
                                   quote_ident_normalized(st.target), binds_insert_columns(in.schema), quote_sql_ident("__rn"), nulls));
  return Unit{};
}

Status<EngineError> seed_only_carry(const BaseBindsInput& in, const FillState& st, Program& steps) {
  std::string rest;
  std::vector<std::string> items;
  for (const auto& c : in.schema.columns) items.push_back(seed_sourced_item(in, c));
  if (!items.empty()) rest = ",\n  " + fmt::format("{}", fmt::join(items, ",\n  "));
  push_exec_sql(steps, fmt::format("\n-- Seed-only carry (no MATCH/UNWIND driver): renumber deterministically by seed "
                                   "__rn.\nINSERT INTO {0}({1})\nSELECT\n  ROW_NUMBER() OVER (ORDER BY s.{2}) AS "
                                   "{2}{3}\nFROM {4} s\n;\n",
                                   quote_ident_normalized(st.target), binds_insert_columns(in.schema), quote_sql_ident("__rn"), rest,
                                   quote_ident_normalized(*in.seed.seed_table)));
  return Unit{};
}

Status<EngineError> row_source_fill(const BaseBindsInput& in, FillState& st, const std::vector<std::string>& order,
                                    Program& steps) {
  const bool has_seed = in.seed.seed_table.has_value();
  const std::string from = has_seed ? fmt::format("FROM {} s\n", quote_ident_normalized(*in.seed.seed_table)) : "FROM (SELECT 1) __one\n";
  auto drivers = DALQ_TRY(row_driver_joins(in, st));
  const std::string inner = fmt::format("SELECT\n  {}\n{}{}", inner_items_sql(in, st, has_seed), from, drivers.all());
  st.ctes.emplace_back("__base", inner);
  push_exec_sql(steps, base_insert_sql(in, st,
                                       "Base binds (rowsource/seed driven; NO graph driver) — INSERT into explicit "
                                       "wide binds table.",
                                       true, order, std::nullopt, has_seed));
  return Unit{};
}

}  // namespace

namespace {

}  // namespace

bool base_has_row_drivers(const BaseBindsInput& in) {
  return !bound_sources_of(in.plan).empty() || !in.plan.row_sources.empty() || !in.unwinds.literal.empty() ||
         !in.unwinds.range.empty() || !in.unwinds.list.empty() || !in.unwinds.late.empty();
}

namespace {

Status<EngineError> fill_without_procedure(const BaseBindsInput& in, FillState& st, const std::vector<std::string>& order,
                                           const ReadShape& shape, Program& steps) {
  const bool has_driver = !bound_sources_of(in.plan).empty() || !in.unwinds.literal.empty() ||
                          !in.unwinds.range.empty() || !in.unwinds.list.empty();
  const bool graph = has_graph_elements(in.plan, shape);
  const bool shape_empty = shape.nodes.empty() && shape.rels.empty() && shape.segments.empty();
  push_exec_sql(steps, binds_table_ddl(st.target, in.schema.columns));
  // Fields of carried rows that the seed does not hold are read again from
  // the rows (bound rows carry only their row number).
  bool reads_carried_fields = false;
  if (in.seed.seed_table)
    for (const auto& c : in.schema.columns) {
      auto split = split_row_field_column(c.name, in.schema);
      if (split && split->second != "value" && !st.seed_columns.count(c.name) &&
          st.seed_columns.count(split->first + "__value"))
        reads_carried_fields = true;
    }
  if ((!has_driver && !graph && !in.plan.where_) || (!has_driver && shape_empty)) {
    if (in.seed.seed_table && reads_carried_fields) DALQ_TRY(row_source_fill(in, st, order, steps));
    else if (in.seed.seed_table) DALQ_TRY(seed_only_carry(in, st, steps));
    else DALQ_TRY(unit_driver(in, st, steps));
  } else if (has_driver && !graph) {
    DALQ_TRY(row_source_fill(in, st, order, steps));
  } else {
    bool done = false;
    if (shape.rels.empty() && shape.segments.empty())
      done = DALQ_TRY(stage3_disconnected_lookup_fill(in, st, order, shape, steps));
    if (!done) done = DALQ_TRY(stage3_components_fill(in, st, shape, steps));
    if (!done) DALQ_TRY(stage3_match_fill(in, st, order, shape, steps));
  }
  return Unit{};
}

}  // namespace

Status<EngineError> stage3_base_binds(const BaseBindsInput& in, const std::string& target,
                                      const std::vector<std::string>& order, const ReadShape& shape, Program& steps,
                                      std::set<std::string>* served_node_filters, FillWhere* where) {
  FillState st;
  const std::string t = unquote_ident(target);
  st.target = t;
  if (in.seed.seed_table && unquote_ident(*in.seed.seed_table) == t) {
    st.target = t + "__next";
    st.swap_target = true;
  }
  st.seed_columns.insert(in.seed.seed_columns.begin(), in.seed.seed_columns.end());
  st.seed_columns.erase("__rn");

  if (!shape.segments.empty()) {
    // The pattern without its segments first, then one walk per segment. A
    // row limit holds for the walked rows, not for the rows they start from.
    SegmentWalkPlan walks = DALQ_TRY(plan_segment_walks(in, shape));
    BlockSeed seed = in.seed;
    seed.seed_row_limit.reset();
    const BaseBindsInput base{in.ctx, seed, in.plan, in.schema, in.unwinds};
    DALQ_TRY(stage3_base_binds(base, target, order, walks.base, steps, served_node_filters));
    return segment_walk_steps(in, walks, t, in.seed.seed_row_limit, steps);
  }
  if (in.plan.index_calls.size() > 1)
    return make_err(stage3_unsupported_shape("multiple db.index.*.queryNodes calls in one stage are not supported"));
  st.where = where;
  if (in.plan.index_calls.size() == 1) {
    DALQ_TRY(stage3_procedure_source(in, st, steps));
  } else {
    DALQ_TRY(fill_without_procedure(in, st, order, shape, steps));
  }
  if (st.swap_target)
    push_exec_sql(steps, fmt::format("\nDROP TABLE {0};\nALTER TABLE {1} RENAME TO {0};\n", quote_ident_normalized(t), quote_ident_normalized(st.target)));
  if (served_node_filters) *served_node_filters = std::move(st.served_node_filters);
  return Unit{};
}

}  // namespace dalq::staged
