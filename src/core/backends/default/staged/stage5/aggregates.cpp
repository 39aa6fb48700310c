/*
 * Turns a WITH that aggregates into SQL steps that create and fill the next binds table from the
 * current one. Each projected item becomes a grouped column, usually with a group key, or an
 * expression computed after grouping. These feed a chain of CTEs: grp groups the binding rows,
 * proj adds the post-aggregate values, optional stages filter and sort, paged takes the window,
 * and numbered assigns the new row numbers. The returned handoff carries the steps with the column
 * names, types and flags of the new table. One join registry is shared by the expressions, so its
 * SQL is read last.
 */
#include <algorithm>
#include "core/backends/default/staged/stage5/aggregates.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage5/expr.h"
#include "core/backends/default/staged/stage5/paths.h"
#include "core/backends/default/staged/stage5/return.h"
#include "core/backends/default/staged/stage5/with.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using R = ir::ReturnItem;

// One column of the grouped row.
struct GroupedColumn {
  std::string alias;
  // SQL text evaluated in grp, where the current binds table is called b; later CTEs refer to the
  // column by its alias only.
  std::string value;
};

}  // namespace

// Builds text and runs nothing: the steps are returned in the order they must execute. The first
// helper that fails ends the call with its error, and no partial handoff is returned.
Result<WithHandoff, EngineError> emit_with_aggregates(const Stage5Scope& s, const lower::LoweredProjection& proj) {
  WithHandoff out;
  out.next_binds_table = next_binds_table_name(s.binds_table);
  // Collects the joins that the expressions below ask for. joins.sql() goes into grp's FROM, so it
  // may be read only after the last expression that uses this registry has been built.
  JoinRegistry joins(s.deleted_types_table);

  // 1. The aggregate calls first, as the grouped RETURN builds them.
  std::map<std::string, std::string> agg_sql;
  for (const auto& item : proj.items) {
    if (const auto* a = std::get_if<R::Agg>(&item.v)) {
      auto call = return_aggregate_call_sql(s, joins, a->item);
      if (!call) return make_err(std::move(call).error());
      agg_sql.insert_or_assign(a->item.alias, std::move(call).value());
    }
  }

  // 2. Grouped columns, group keys, post-aggregate items and targets.
  std::vector<GroupedColumn> grouped{{"__rn0", "MIN(b.__rn)"}};
  // When this stays empty no GROUP BY is written, and the MIN over __rn still makes grp an
  // aggregate query: it yields exactly one row, even when the binds table has none.
  std::vector<std::string> group_keys;
  // A null expression is allowed and is written as the constant 1.
  std::vector<std::pair<std::string, const ir::SymExpr*>> post;  // alias, expression
  struct Target {
    std::string column;  // in the next binds table
    std::string alias;   // the proj column feeding it
    std::uint8_t flag;
    bool entity = false;  // a computed node or relationship, stored by id
  };
  std::vector<Target> targets;
  // The first item to claim a column name wins; a repeated name adds no second target, which would
  // put the same column twice in the new table.
  std::set<std::string> target_names;
  bool any_agg = false;
  for (const auto& item : proj.items) {
    const std::string& alias = ir::return_item_alias(item);
    // Sort-only items are still computed in grp or proj so that ORDER BY can name them, but they
    // get no column in the next binds table.
    const bool visible = !is_internal_sort_alias(alias);
    if (const auto* a = std::get_if<R::Agg>(&item.v)) {
      auto it = agg_sql.find(a->item.alias);
      if (it == agg_sql.end()) return make_err(EngineError::internal("WITH aggregates: missing aggregate SQL for alias"));
      any_agg = true;
      grouped.push_back({alias, it->second});
      if (visible && target_names.insert(alias).second) targets.push_back({alias, alias, 1});
      continue;
    }
    if (const auto* sc = std::get_if<R::Scalar>(&item.v); sc && sc->phase == ir::ProjectionPhase::PostAgg) {
      // Evaluated in proj, over the finished groups, so it adds neither a grouped column nor a
      // group key.
      post.emplace_back(alias, &sc->expr);
      const bool entity = lower::computed_entity_kind(proj, item, stage5_var_kind(s)).has_value();
      const std::string column = entity ? alias + "__id" : alias;
      if (visible && target_names.insert(column).second) targets.push_back({column, alias, 1, entity});
      continue;
    }
    if (const auto* p = std::get_if<R::Path>(&item.v)) {
      // A path groups by its value and follows its group: its rows are those
      // of the group's first binding row, keyed again to the new rows.
      const std::string value = path_part_sql(s, p->var, PathPart::Value);
      grouped.push_back({alias, value});
      group_keys.push_back(value);
      if (visible && std::find(out.carried_paths.begin(), out.carried_paths.end(), p->var) == out.carried_paths.end())
        out.carried_paths.push_back(p->var);
      continue;
    }
    std::vector<std::uint32_t> paths;
    auto c = with_item_column(s, joins, proj, item, out.row_aliases, paths);
    if (!c) return make_err(std::move(c).error());
    // An empty result means the item needs no column of its own, so it adds no group key either.
    if (!*c) continue;
    grouped.push_back({alias, (*c)->value});
    // A literal key would name a result column by its position.
    const std::string key = sql_unpositional_term((*c)->value);
    // Entities group by the column value itself; other values go through a distinct key, so the
    // key can differ from the value that is selected.
    group_keys.push_back((*c)->entity ? key : sql_distinct_key(item, key));
    // A WHERE over a grouped entity reads it by its binds column name.
    if ((*c)->target != alias && std::none_of(grouped.begin(), grouped.end(), [&](const auto& g) {
          return g.alias == (*c)->target;
        }))
      grouped.push_back({(*c)->target, (*c)->entity ? entity_column_id_sql((*c)->value) : (*c)->value});
    if (visible && target_names.insert((*c)->target).second)
      targets.push_back({(*c)->target, alias, (*c)->flag, (*c)->entity});
  }
  if (!any_agg) return make_err(stage5_unsupported_shape("WITH aggregates: expected at least one aggregate"));
  // With nothing visible to store, a placeholder column "_" holding 1 keeps one row per group in
  // the next table.
  if (targets.empty()) {
    post.emplace_back("_", nullptr);
    targets.push_back({"_", "_", 0});
  }

  // 4. grp.
  std::vector<std::string> grp_list;
  for (const auto& g : grouped) grp_list.push_back(fmt::format("{} AS {}", g.value, quote_sql_ident(g.alias)));
  const std::string group_by = group_keys.empty() ? "" : fmt::format("GROUP BY {}\n", fmt::to_string(fmt::join(group_keys, ", ")));

  // 5. proj.
  std::vector<std::string> proj_list;
  for (const auto& g : grouped) proj_list.push_back(quote_sql_ident(g.alias));
  for (const auto& [alias, expr] : post) {
    std::string v = "1";
    if (expr != nullptr) {
      auto r = emit_post_aggregate_projection(s, joins, *expr);
      if (!r) return make_err(std::move(r).error());
      v = std::move(r).value();
    }
    proj_list.push_back(fmt::format("{} AS {}", v, quote_sql_ident(alias)));
  }

  // The conditions Stage 3 left to the projection hold per binding row.
  auto where = with_binds_where_sql(s, joins, WhereValueMap{}, NumericNameSet{}, nullptr);
  if (!where) return make_err(std::move(where).error());

  // 6. The WITH's own WHERE applies to the aggregated rows, and with SKIP or
  // LIMIT to those of the window: there it is computed per row into a flag
  // that is tested once the window is taken.
  const bool filter_after_window = proj.skip || proj.limit;
  const std::string keep = quote_sql_ident("__keep");
  bool keep_flag = false;
  std::string source = "proj";
  std::string filtered_cte;
  if (!std::holds_alternative<std::monostate>(proj.filter)) {
    WhereValueMap values;
    for (const auto& g : grouped) values.insert_or_assign(g.alias, "b." + quote_sql_ident(g.alias));
    for (const auto& [alias, expr] : post) values.insert_or_assign(alias, "b." + quote_sql_ident(alias));
    // A registry of its own, because these joins attach to the rows of proj inside the filter CTE
    // and not to the binding rows in grp.
    JoinRegistry filter_joins(s.deleted_types_table);
    auto cond = projection_filter_sql(s, filter_joins, values, proj.filter, nullptr);
    if (!cond) return make_err(std::move(cond).error());
    if (*cond) {
      // A carried path is read by the row it comes from.
      std::string from = "proj b";
      std::string columns = "b.*";
      if (!out.carried_paths.empty()) {
        std::vector<std::string> names;
        for (const auto& g : grouped) names.push_back("b." + quote_sql_ident(g.alias));
        for (const auto& [alias, expr] : post) names.push_back("b." + quote_sql_ident(alias));
        // The path's rows are still keyed by the old binding row, so __rn0 is offered as __rn. The
        // columns are then listed by name to keep that extra __rn out of the result; otherwise it
        // would clash with the __rn that numbered adds.
        from = fmt::format("(SELECT proj.*, {} AS {} FROM proj) b", quote_sql_ident("__rn0"), quote_sql_ident("__rn"));
        columns = fmt::to_string(fmt::join(names, ", "));
      }
      if (filter_after_window) {
        // The CASE turns a NULL condition into 0, so such a row is dropped later just as a WHERE
        // would drop it.
        filtered_cte = fmt::format(",\nflagged AS (\n  SELECT {2}, CASE WHEN ({1}) THEN 1 ELSE 0 END AS {4}\n  FROM {3}\n  {0}\n)",
                                   filter_joins.sql(), **cond, columns, from, keep);
        source = "flagged";
        keep_flag = true;
      } else {
        filtered_cte = fmt::format(",\nfiltered AS (\n  SELECT {2}\n  FROM {3}\n  {0}\n  WHERE {1}\n)",
                                   filter_joins.sql(), **cond, columns, from);
        source = "filtered";
      }
    }
  }

  // 7. ORDER BY: the groups in the order of their first binding row unless
  // the WITH orders them.
  std::vector<std::string> sort_columns, terms;
  // Sort keys become columns so that both the window and the final numbering can order by name.
  // Ordering by x DESC, y gives "__ord_key_0" DESC, "__ord_key_1" ASC, then "__rn0" to break ties.
  for (size_t i = 0; i < proj.order_by.size(); ++i) {
    const std::string key = quote_sql_ident(fmt::format("__ord_key_{}", i));
    sort_columns.push_back(fmt::format("{} AS {}", sql_sort_key(quote_sql_ident(proj.order_by[i].name)), key));
    terms.push_back(fmt::format("{} {}", key, proj.order_by[i].direction == lower::SortDirection::Desc ? "DESC" : "ASC"));
  }
  terms.push_back(quote_sql_ident("__rn0"));
  std::string ordered_cte;
  if (!sort_columns.empty()) {
    ordered_cte = fmt::format(",\nordered AS (\n  SELECT\n    {0}.*,\n    {1}\n  FROM {0}\n)", source,
                              fmt::to_string(fmt::join(sort_columns, ",\n    ")));
    source = "ordered";
  }
  // Used twice, to choose the window and to number its rows; the two must agree or __rn would not
  // follow the requested order.
  const std::string order_text = "ORDER BY " + fmt::to_string(fmt::join(terms, ", "));
  auto lim = paged_rows_sql(s, proj, source, order_text);
  if (!lim) return make_err(std::move(lim).error());

  // 8-9. The DDL and the INSERT.
  std::vector<BindsColumn> ddl_columns;
  std::vector<std::string> column_list{quote_sql_ident("__rn")};
  std::vector<std::string> final_list{quote_sql_ident("__rn")};
  // column_list and final_list must grow together, since the INSERT pairs them by position. Both
  // start with __rn, which the DDL list leaves out.
  for (const auto& t : targets) {
    // The type follows the column name: n__id is stored as Integer, n as Blob.
    const SqlType type = t.column.ends_with("__id") ? SqlType::Integer : SqlType::Blob;
    ddl_columns.push_back(BindsColumn{t.column, t.flag, type});
    out.columns.push_back(t.column);
    out.column_types[t.column] = type;
    out.column_flags[t.column] = t.flag;
    column_list.push_back(quote_sql_ident(t.column));
    final_list.push_back(t.entity ? entity_column_id_sql(quote_sql_ident(t.alias)) : quote_sql_ident(t.alias));
  }
  if (!out.carried_paths.empty()) {
    // The row each carried path comes from, and the row it is keyed by.
    for (const auto& [column, value] : {std::pair<std::string, std::string>{"__src_rn", "__rn0"},
                                        std::pair<std::string, std::string>{"__path_rn", "__rn"}}) {
      ddl_columns.push_back(BindsColumn{column, 0, SqlType::Integer});
      out.columns.push_back(column);
      out.column_types[column] = SqlType::Integer;
      out.column_flags[column] = 0;
      column_list.push_back(quote_sql_ident(column));
      final_list.push_back(quote_sql_ident(value));
    }
  }
  out.steps.push_back(op::Exec{binds_table_ddl(out.next_binds_table, ddl_columns)});
  // Numbering comes after the kept stage, so __rn has no gaps: a window of three rows flagged 1,
  // 0, 1 leaves two rows, numbered 1 and 2. The placeholders are numbered, so an argument inserted
  // in the middle shifts the ones after it.
  out.steps.push_back(op::Exec{fmt::format(
      "\nINSERT INTO {0}({1})\nWITH\ngrp AS (\n  SELECT\n    {2}\n  FROM {3} b\n  {4}{5}\n  {6}\n),\nproj AS (\n  "
      "SELECT\n    {7}\n  FROM grp\n){8}{9},\npaged AS (\n  SELECT {12}\n){14},\nnumbered AS (\n  "
      "SELECT\n    ROW_NUMBER() OVER ({11}) AS \"__rn\",\n    *\n  FROM {15}\n)\nSELECT\n  {13}\nFROM numbered\n;\n",
      quote_sql_ident(out.next_binds_table), fmt::to_string(fmt::join(column_list, ", ")), fmt::to_string(fmt::join(grp_list, ",\n    ")),
      quote_sql_ident(s.binds_table), joins.sql(), *where, group_by, fmt::to_string(fmt::join(proj_list, ",\n    ")), filtered_cte,
      ordered_cte, source, order_text, *lim, fmt::to_string(fmt::join(final_list, ", ")),
      keep_flag ? fmt::format(",\nkept AS (\n  SELECT *\n  FROM paged\n  WHERE {} = 1\n)", keep) : std::string(),
      keep_flag ? "kept" : "paged")});
  // Must follow the INSERT, because the pairs of old and new row numbers exist only once the next
  // table is filled.
  for (auto p : out.carried_paths) out.steps.push_back(op::Exec{with_path_rekey_sql(p, out.next_binds_table)});
  return out;
}

}  // namespace dalq::staged
