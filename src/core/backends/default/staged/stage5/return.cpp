/*
 * Turns a lowered RETURN projection into one SELECT over the binds table and packs it into a
 * YieldSelect step with the column kinds and items. stage5_emit_return_steps sends a projection
 * with aggregates to emit_return_aggregates and the rest to emit_return_select. Both build value
 * SQL item by item, and that SQL may lean on joins recorded in a JoinRegistry, so the registry's
 * sql() has to be read after the expressions of its SELECT are built. The binds rows go by the
 * alias b, and b.__rn breaks ties so that row order is repeatable.
 */
#include "core/backends/default/staged/stage5/return.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/engine/ir/expr_children.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/entity_values.h"
#include "core/backends/default/staged/stage5/expr.h"
#include "core/backends/default/staged/stage5/filters.h"
#include "core/backends/default/staged/stage5/paths.h"
#include "core/backends/default/staged/stage5/where.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using R = ir::ReturnItem;
using E = ir::SymExpr;
using SqlResult = Result<std::string, EngineError>;

const char* direction_word(lower::SortDirection d) { return d == lower::SortDirection::Desc ? "DESC" : "ASC"; }

// Non-zero kinds go to whole entities and paths. An id, a property, or a scalar variable that
// turns out to hold a node at run time stays 0.
uint8_t column_kind(const R& item) {
  if (std::holds_alternative<R::Node>(item.v)) return 1;
  if (std::holds_alternative<R::Edge>(item.v)) return 2;
  if (std::holds_alternative<R::Path>(item.v)) return 3;
  return 0;
}

// Slots index the scope's name list; one past its end is an internal error, not a fault of the
// query.
Result<std::string, EngineError> node_name(const Stage5Scope& s, ir::Slot v) {
  if (v >= s.node_vars.size()) return make_err(EngineError::internal("node var out of bounds"));
  return s.node_vars[v];
}

Result<std::string, EngineError> edge_name(const Stage5Scope& s, ir::Slot v) {
  if (v >= s.rel_vars.size()) return make_err(EngineError::internal("edge var out of bounds"));
  return s.rel_vars[v];
}

// The caller supplies the message, so RETURN items and aggregate arguments report a missing row
// column in their own words.
SqlResult unwind_field(const Stage5Scope& s, std::string_view key, std::string_view message) {
  auto c = binds_value_column_ref(s, key);
  if (!c) return make_err(stage5_unsupported_shape(message));
  return std::move(*c);
}

// "WHERE ...\n" of a projection: the deferred filters of the block and the
// projection's own filter, each in parentheses, or "".
Result<std::string, EngineError> projection_where_text(const Stage5Scope& s, JoinRegistry& joins,
                                                       const WhereValueMap& values,
                                                       const lower::ProjectionFilter& filter) {
  // The parentheses keep an OR inside one part from mixing with the AND between them: "WHERE a OR
  // b" and "c" become "WHERE (a OR b) AND (c)". The closing newline matters, because callers paste
  // the next clause directly behind this text.
  std::vector<std::string> parts;
  auto deferred = DALQ_TRY(stage5_deferred_filters(s, joins));
  if (auto t = normalize_where_text(deferred)) parts.push_back(fmt::format("({})", *t));
  auto own = DALQ_TRY(projection_filter_sql(s, joins, values, filter));
  if (own) parts.push_back(fmt::format("({})", *own));
  if (parts.empty()) return std::string();
  return fmt::format("WHERE {}\n", fmt::to_string(fmt::join(parts, " AND ")));
}

// Value of one item; nothing for an aggregate.
Result<std::optional<std::string>, EngineError> item_value_sql(const Stage5Scope& s, JoinRegistry& joins,
                                                               const R& item) {
  using Out = std::optional<std::string>;
  // The returned text may refer to tables that this call adds to the registry, so it is valid only
  // in a SELECT that writes out the joins of that same registry. The sort-first form below calls
  // this again with other registries for that reason.
  return std::visit(
      [&](const auto& x) -> Result<Out, EngineError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, R::Node> || std::is_same_v<T, R::NodeId>) {
          auto n = DALQ_TRY(node_name(s, x.var));
          const std::string id = binds_id_column_ref(n);
          if constexpr (std::is_same_v<T, R::Node>) return Out{node_value_sql(id)};
          return Out{id};
        } else if constexpr (std::is_same_v<T, R::Edge> || std::is_same_v<T, R::EdgeId>) {
          auto n = DALQ_TRY(edge_name(s, x.var));
          const std::string id = binds_id_column_ref(n);
          if constexpr (std::is_same_v<T, R::Edge>) return Out{relationship_value_sql(id)};
          return Out{id};
        } else if constexpr (std::is_same_v<T, R::NodeProperty>) {
          auto n = DALQ_TRY(node_name(s, x.var));
          // This name stands for the row value of an UNWIND or BIND, not a stored node, so the key
          // picks a column of the binds table and no property join is made.
          if (n == "__unwind") {
            auto v = DALQ_TRY(unwind_field(s, x.key, "RETURN __unwind.<field>: requires exactly one UNWIND/BIND alias"));
            // A whole row value may be a stored reference: return what it points at.
            if (x.key.empty() || x.key == "__self" || x.key == "__value" || x.key == "value")
              return Out{runtime_ref_value_sql(s, v, kCurrentRow)};
            return Out{std::move(v)};
          }
          auto v = DALQ_TRY(joins.node_property(s.keys(), n, x.key));
          return Out{std::move(v)};
        } else if constexpr (std::is_same_v<T, R::EdgeProperty>) {
          auto n = DALQ_TRY(edge_name(s, x.var));
          auto v = DALQ_TRY(joins.edge_property(s.keys(), n, x.key));
          return Out{std::move(v)};
        } else if constexpr (std::is_same_v<T, R::EdgeType>) {
          auto n = DALQ_TRY(edge_name(s, x.var));
          return Out{joins.edge_type(n)};
        } else if constexpr (std::is_same_v<T, R::Path>) {
          return Out{path_part_sql(s, x.var, PathPart::Value)};
        } else if constexpr (std::is_same_v<T, R::PathNodes>) {
          return Out{path_part_sql(s, x.var, PathPart::Nodes)};
        } else if constexpr (std::is_same_v<T, R::PathRels>) {
          return Out{path_part_sql(s, x.var, PathPart::Relationships)};
        } else if constexpr (std::is_same_v<T, R::PathLength>) {
          return Out{path_part_sql(s, x.var, PathPart::Length)};
        } else if constexpr (std::is_same_v<T, R::Scalar>) {
          auto v = DALQ_TRY(emit_stage5_scalar_expr(s, joins, x.expr));
          return Out{std::move(v)};
        } else {
          // Callers must have dealt with aggregates before they dereference the result: both
          // emitters and the search for sort items test for them first.
          return Out{};
        }
      },
      item.v);
}

// The select value of a visible item: a bare variable that may hold a
// reference to a node, relationship or path yields the value it points at.
std::string visible_value(const Stage5Scope& s, const R& item, const std::string& value) {
  // Sorting and filtering work with the raw value; the lookup of what a reference points at is
  // added to the selected column alone.
  if (const auto* sc = std::get_if<R::Scalar>(&item.v); sc && is_runtime_ref_variable(s, sc->expr))
    return runtime_ref_value_sql(s, value, kCurrentRow);
  return value;
}

// Stands in when every item is hidden: SQL needs at least one column, and the item list must stay
// as long as the column list.
R one_column_item() { return R::Scalar{E::Const{PrimV{IntV{1}}}, "_", ir::ProjectionPhase::PreAgg}; }

// Whether two visible columns would show names that differ only in ASCII
// case.
bool shown_names_fold_alike(const lower::LoweredProjection& proj) {
  // SQLite matches column names without regard to ASCII case, so x and X would be one name to it.
  // "x" is stored under "x"; "X" folds to the same key with a different spelling, which gives
  // true. Two columns both shown as "x" do not count. Hidden columns are skipped.
  std::map<std::string, std::string> seen;  // folded -> shown
  for (size_t i = 0; i < proj.items.size(); ++i) {
    if (is_internal_sort_alias(ir::return_item_alias(proj.items[i]))) continue;
    const std::string& shown = shown_name(proj, i);
    std::string folded = shown;
    for (char& ch : folded)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    auto [it, fresh] = seen.emplace(std::move(folded), shown);
    if (!fresh && it->second != shown) return true;
  }
  return false;
}

// Searches the whole expression tree for a variable with the aggregate prefix. SQLite refuses
// aggregate calls in GROUP BY, so the caller uses this to keep such expressions out of the keys.
bool expr_reads_agg_alias(const E& e) {
  if (const auto* v = e.as<E::Var>()) return v->var.rfind("__agg_", 0) == 0;
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& c) {
    if (!found && expr_reads_agg_alias(c)) found = true;
  });
  return found;
}

}  // namespace

// Strips surrounding blanks and one leading WHERE, in capitals, so that the text can be combined
// with other conditions. " WHERE a = 1\n" gives "a = 1", "WHERE(a)" gives "(a)", and a bare
// "WHERE" or blank text gives nothing.
std::optional<std::string> normalize_where_text(std::string_view text) {
  auto trim = [](std::string_view t) {
    const auto b = t.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::string_view{};
    const auto e = t.find_last_not_of(" \t\r\n");
    return t.substr(b, e - b + 1);
  };
  std::string_view t = trim(text);
  if (t.substr(0, 5) == "WHERE") t = trim(t.substr(5));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Returns "" when the projection has neither count. The registry is local and its joins are
// dropped, so a count expression cannot depend on a joined table.
Result<std::string, EngineError> limit_offset_sql(const Stage5Scope& scope, const lower::LoweredProjection& proj) {
  JoinRegistry none;
  std::optional<std::string> skip, limit;
  if (proj.skip) {
    auto v = DALQ_TRY(emit_post_aggregate_projection(scope, none, *proj.skip));
    skip = std::move(v);
  }
  if (proj.limit) {
    auto v = DALQ_TRY(emit_post_aggregate_projection(scope, none, *proj.limit));
    limit = std::move(v);
  }
  if (skip) skip = sql_skip_limit_count(*skip);
  if (limit) limit = sql_skip_limit_count(*limit);
  if (limit && skip) return fmt::format("LIMIT {} OFFSET {}", *limit, *skip);
  if (limit) return fmt::format("LIMIT {}", *limit);
  // SQLite has no OFFSET without LIMIT; a negative limit means no limit.
  if (skip) return fmt::format("LIMIT -1 OFFSET {}", *skip);
  return std::string();
}

// Gives the text that follows the word SELECT, for paging either the whole result or each
// partition by itself. The source is used both in FROM and as a qualifier, so it must be a table
// name and not a subquery. In the partitioned form the order text goes inside the window, so it
// numbers the rows but does not order the output, and the output gains the __page_rn column.
Result<std::string, EngineError> paged_rows_sql(const Stage5Scope& scope, const lower::LoweredProjection& proj,
                                                const std::string& source, const std::string& order_text) {
  // Without a partition column, or with nothing to cut, a plain LIMIT and OFFSET are enough.
  if (!proj.page_per || (!proj.skip && !proj.limit)) {
    const std::string lim = DALQ_TRY(limit_offset_sql(scope, proj));
    return fmt::format("*\n  FROM {}\n  {}\n  {}", source, order_text, lim);
  }
  JoinRegistry none;
  std::string skip = "0";
  if (proj.skip) skip = sql_skip_limit_count(DALQ_TRY(emit_post_aggregate_projection(scope, none, *proj.skip)));
  const std::string page_rn = quote_sql_ident("__page_rn");
  // Row numbers start at 1. With skip 2 and limit 3 the test is > 2 and <= 2 + 3, which keeps rows
  // 3, 4 and 5 of each partition.
  std::string window = fmt::format("{} > ({})", page_rn, skip);
  if (proj.limit) {
    const std::string limit = sql_skip_limit_count(DALQ_TRY(emit_post_aggregate_projection(scope, none, *proj.limit)));
    window += fmt::format(" AND {} <= ({}) + ({})", page_rn, skip, limit);
  }
  return fmt::format("*\n  FROM (SELECT {0}.*, ROW_NUMBER() OVER (PARTITION BY {1} {2}) AS {3} FROM {0})\n  WHERE {4}",
                     source, quote_sql_ident(*proj.page_per), order_text, page_rn, window);
}

// Emits one of three shapes: sort and cut first, DISTINCT through a numbered subquery, or a single
// SELECT. The item loop collects what they share. Column names, shown names, values, items and
// kinds are parallel lists, one entry per visible column, so a change that adds to one has to add
// to the others.
Result<ReturnSelect, EngineError> emit_return_select(const Stage5Scope& s, const lower::LoweredProjection& proj) {
  JoinRegistry joins(s.deleted_types_table);
  WhereValueMap order_values;
  std::vector<std::string> select_list;
  std::vector<std::string> column_names;
  // The names the result's columns show: the aliases as written.
  std::vector<std::string> shown_names;
  // The forms that read the projected rows back by name give each column a
  // name of its own (two unnamed IN tests are both "expr").
  std::vector<std::string> visible_values;
  ReturnSelect out;
  for (size_t i = 0; i < proj.items.size(); ++i) {
    const R& item = proj.items[i];
    const std::string& alias = ir::return_item_alias(item);
    const bool visible = !is_internal_sort_alias(alias);
    if (std::holds_alternative<R::Agg>(item.v))
      return make_err(stage5_unsupported_shape("RETURN aggregates not implemented in emit_return_select"));
    auto value = DALQ_TRY(item_value_sql(s, joins, item));
    // Hidden items are recorded before they are skipped, because ORDER BY and the filter may name
    // them. With a repeated alias the later item wins.
    order_values.insert_or_assign(alias, *value);
    if (!visible) continue;
    select_list.push_back(fmt::format("{} AS {}", visible_value(s, item, *value), quote_sql_ident(shown_name(proj, i))));
    visible_values.push_back(visible_value(s, item, *value));
    column_names.push_back(alias);
    shown_names.push_back(shown_name(proj, i));
    out.items.push_back(item);
    out.column_kinds.push_back(column_kind(item));
  }
  if (select_list.empty()) {
    select_list.push_back("1 AS \"_\"");
    visible_values.push_back("1");
    column_names.push_back("_");
    shown_names.push_back("_");
    out.items.push_back(one_column_item());
    out.column_kinds.push_back(0);
  }
  // Needed by the DISTINCT form, which reads columns back by name; the shown names are restored in
  // its outermost SELECT.
  const std::vector<std::string> inner_names = inner_column_names(column_names);
  std::vector<std::string> inner_list;
  for (size_t i = 0; i < inner_names.size(); ++i)
    inner_list.push_back(fmt::format("{} AS {}", visible_values[i], quote_sql_ident(inner_names[i])));
  auto limit = DALQ_TRY(limit_offset_sql(s, proj));
  // A filter may name any item, hidden ones included.
  auto where = DALQ_TRY(projection_where_text(s, joins, order_values, proj.filter));
  const std::string& binds = s.binds_table;

  // Ordered-first: sort and cut the binds rows, then build values for the
  // kept rows only.
  bool ordered_first =
      !proj.distinct && !proj.order_by.empty() && proj.limit.has_value() && where.empty();
  // Cutting early is right only if no later step removes rows. DISTINCT with LIMIT 2 over the
  // values 1, 1, 2 must return 1 and 2, while cutting first would keep 1, 1 and return one row; a
  // filter would shrink the result in the same way.
  std::vector<const R*> order_items;
  if (ordered_first) {
    for (const auto& ob : proj.order_by) {
      const R* found = nullptr;
      for (const auto& item : proj.items)
        if (ir::return_item_alias(item) == ob.name) {
          found = &item;
          break;
        }
      if (!found || std::holds_alternative<R::Agg>(found->v)) {
        // A sort name that matches no item sends the projection to the general forms, which pass
        // the name on as a column name. The items found so far are then not used.
        ordered_first = false;
        break;
      }
      order_items.push_back(found);
    }
  }
  if (ordered_first) {
    // The sort keys live in the inner query and the visible values in the outer one, so each needs
    // joins of its own. The registry filled by the item loop above serves the other two forms.
    JoinRegistry sort_joins(s.deleted_types_table);
    JoinRegistry value_joins(s.deleted_types_table);
    // Carrying all binds columns along lets the outer query call __ordered b, so value SQL written
    // against the binds table works there unchanged.
    std::vector<std::string> inner{"b.*"};
    std::vector<std::string> terms;
    for (size_t i = 0; i < order_items.size(); ++i) {
      const R& item = *order_items[i];
      auto value = DALQ_TRY(item_value_sql(s, sort_joins, item));
      std::string sort_value = sql_sort_key(*value);
      if (const auto* sc = std::get_if<R::Scalar>(&item.v)) {
        if (const auto* c = sc->expr.as<E::Const>(); c && (c->value.index() == 2 || c->value.index() == 3)) {
          sort_value = *value;
        } else if (const auto* v = sc->expr.as<E::Var>()) {
          // A plain numeric column sorts as it is, without the sort key.
          const Stage5Column* col = s.column(v->var);
          // A column that may be NULL keeps the sort key even when its type is numeric.
          if (col && !col->may_be_null && (col->sql_type == 0 || col->sql_type == 1 || col->sql_type == 4))
            sort_value = *value;
        }
      }
      const std::string key = quote_sql_ident(fmt::format("__ord_key_{}", i));
      inner.push_back(fmt::format("{} AS {}", sort_value, key));
      terms.push_back(fmt::format("{} {}", key, direction_word(proj.order_by[i].direction)));
    }
    // Equal sort keys fall back to binds order, so a LIMIT cuts at the same place on each run. The
    // term resolves in both queries, because b names the binds table in one and __ordered in the
    // other.
    terms.push_back("b.__rn ASC");
    const std::string order_text = "ORDER BY " + fmt::to_string(fmt::join(terms, ", "));
    std::vector<std::string> outer;
    for (size_t i = 0; i < out.items.size(); ++i) {
      const R& item = out.items[i];
      // The placeholder is the sole column when it is present, so the loop can stop here.
      if (i == 0 && select_list.front() == "1 AS \"_\"") {
        outer.push_back("1 AS \"_\"");
        break;
      }
      // Built again because the text from the first loop refers to joins of the other registry.
      auto value = DALQ_TRY(item_value_sql(s, value_joins, item));
      outer.push_back(fmt::format("{} AS {}", visible_value(s, item, *value), quote_sql_ident(shown_names[i])));
    }
    // The limit sits in the inner query, so with LIMIT 10 and no skip the value joins run for at
    // most ten rows. The ORDER BY is repeated outside because SQL does not promise that the order
    // of a CTE survives the outer SELECT.
    out.sql = fmt::format(
        "\nWITH __ordered AS (\n  SELECT\n    {0}\n  FROM {1} b\n  {2}\n  {3}\n  {4}\n)\nSELECT\n  {5}\nFROM "
        "__ordered b\n{6}\n{7}\n;\n",
        fmt::to_string(fmt::join(inner, ",\n    ")), binds, sort_joins.sql(), order_text, limit, fmt::to_string(fmt::join(outer, ",\n  ")), value_joins.sql(),
        order_text);
    return out;
  }

  // A name that is no item alias is left to SQLite as a column name.
  auto order_value = [&](const lower::OrderByName& ob) {
    auto it = order_values.find(ob.name);
    return it != order_values.end() ? it->second : quote_sql_ident(ob.name);
  };
  std::vector<std::string> quoted_names;
  std::vector<std::string> outer_names;
  std::vector<std::string> distinct_keys;
  for (size_t i = 0; i < column_names.size(); ++i) {
    quoted_names.push_back(quote_sql_ident(inner_names[i]));
    outer_names.push_back(inner_names[i] == shown_names[i]
                              ? quoted_names.back()
                              : fmt::format("{} AS {}", quoted_names.back(), quote_sql_ident(shown_names[i])));
    distinct_keys.push_back(sql_distinct_key(out.items[i], quoted_names.back()));
  }

  // Rows with equal distinct keys are numbered by __rn0 and number 1 is kept. For a, b, a in rows
  // 1, 2, 3 the result is rows 1 and 2. Sort keys are not part of the partition, so the first
  // row's keys decide where a group sorts.
  if (proj.distinct) {
    std::vector<std::string> inner = inner_list;
    const std::string rn0 = quote_sql_ident("__rn0");
    inner.push_back(fmt::format("b.__rn AS {}", rn0));
    std::vector<std::string> dedup = quoted_names;
    dedup.push_back(rn0);
    std::vector<std::string> terms;
    for (size_t i = 0; i < proj.order_by.size(); ++i) {
      const std::string key = quote_sql_ident(fmt::format("__ord_key_{}", i));
      // The value refers to b and its joins, which are out of reach after __proj, so it is
      // computed here and carried along as a column; the sort key wrapping is applied to that
      // column outside.
      inner.push_back(fmt::format("({}) AS {}", order_value(proj.order_by[i]), key));
      dedup.push_back(key);
      terms.push_back(fmt::format("{} {}", sql_sort_key(key), direction_word(proj.order_by[i].direction)));
    }
    // Keeps first-seen order among ties and also ensures that the ORDER BY list is not empty.
    terms.push_back(fmt::format("{} ASC", rn0));
    out.sql = fmt::format(
        "\nWITH __proj AS (\n  SELECT\n    {0}\n  FROM {1} b\n  {2}{3}\n),\n__dedup AS (\n  SELECT\n    {4}\n  FROM "
        "(\n    SELECT\n      __proj.*,\n      ROW_NUMBER() OVER (\n        PARTITION BY {5}\n        ORDER BY {6} "
        "ASC\n      ) AS \"__distinct_rn\"\n    FROM __proj\n  ) AS p\n  WHERE p.\"__distinct_rn\" = "
        "1\n)\nSELECT\n  {7}\nFROM __dedup\n{8}\n{9}\n;\n",
        fmt::to_string(fmt::join(inner, ",\n    ")), binds, joins.sql(), where, fmt::to_string(fmt::join(dedup, ",\n    ")), fmt::to_string(fmt::join(distinct_keys, ", ")), rn0,
        fmt::to_string(fmt::join(outer_names, ",\n  ")), "ORDER BY " + fmt::to_string(fmt::join(terms, ", ")), limit);
    return out;
  }

  // Sorts by the value SQL itself rather than by a result column, which lets hidden items order
  // the rows without being selected.
  std::vector<std::string> terms;
  for (const auto& ob : proj.order_by)
    terms.push_back(fmt::format("{} {}", sql_sort_key(order_value(ob)), direction_word(ob.direction)));
  terms.push_back("b.__rn ASC");
  out.sql = fmt::format("\nSELECT\n  {0}\nFROM {1} b\n{2}{3}{4}\n{5}\n;\n", fmt::to_string(fmt::join(select_list, ",\n  ")), binds,
                        joins.sql(), where, "ORDER BY " + fmt::to_string(fmt::join(terms, ", ")), limit);
  return out;
}

// Builds the SQL call for one aggregate. The argument is rendered first; kinds with a plain SQL
// form are then answered by sql_plain_aggregate, and what remains is treated as a percentile.
// Joins needed by the argument go into the caller's registry, so the call belongs in the SELECT
// that writes those joins.
Result<std::string, EngineError> return_aggregate_call_sql(const Stage5Scope& s, JoinRegistry& joins,
                                                           const ir::AggItem& agg) {
  using A = ir::AggArg;
  using K = ir::AggKind;
  const bool collect = agg.kind == K::Collect;
  const bool count = agg.kind == K::Count;
  // Unlike the lookup for plain items, this also rejects a slot whose name is empty, and blames
  // the query for it.
  auto slot_name = [&](const std::vector<std::string>& names, ir::Slot v, std::string_view what,
                       std::string_view kind) -> Result<std::string, EngineError> {
    if (v >= names.size()) return make_err(EngineError::internal(fmt::format("AggArg::{} var out of bounds", what)));
    if (names[v].empty())
      return make_err(EngineError::invalid_query(fmt::format("AggArg::{}: {} var id {} is empty", what, kind, v)));
    return names[v];
  };
  auto arg = std::visit(
      [&](const auto& a) -> SqlResult {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::Star>) {
          if (!count)
            return make_err(stage5_unsupported_shape("RETURN aggregates: SUM/AVG/MIN/MAX do not accept *"));
          // A constant is not NULL in any row, so counting it counts rows.
          return std::string("1");
        } else if constexpr (std::is_same_v<T, A::NodeId>) {
          auto n = DALQ_TRY(slot_name(s.node_vars, a.var, "NodeId", "node"));
          const std::string id = binds_id_column_ref(n);
          // collect() has to gather the full entity, while a bare id is enough to count: it is
          // NULL where there is no node, and count() skips NULL.
          return collect ? entity_value_sql(EntityKind5::Node, id) : id;
        } else if constexpr (std::is_same_v<T, A::EdgeId>) {
          auto n = DALQ_TRY(slot_name(s.rel_vars, a.var, "EdgeId", "edge"));
          const std::string id = binds_id_column_ref(n);
          return collect ? entity_value_sql(EntityKind5::Relationship, id) : id;
        } else if constexpr (std::is_same_v<T, A::Path>) {
          if (!count && !collect)
            return make_err(stage5_unsupported_shape(
                "RETURN aggregates over path values are only supported for count()/collect() in Stage5"));
          return path_part_sql(s, a.var, PathPart::Value);
        } else if constexpr (std::is_same_v<T, A::PathNodes>) {
          return path_part_sql(s, a.var, PathPart::Nodes);
        } else if constexpr (std::is_same_v<T, A::PathRels>) {
          return path_part_sql(s, a.var, PathPart::Relationships);
        } else if constexpr (std::is_same_v<T, A::PathLength>) {
          return path_part_sql(s, a.var, PathPart::Length);
        } else if constexpr (std::is_same_v<T, A::EdgeType>) {
          auto n = DALQ_TRY(slot_name(s.rel_vars, a.var, "EdgeType", "edge"));
          // The test admits count() alone, so collect(type(r)) is turned down here as well.
          if (!count)
            return make_err(stage5_unsupported_shape("RETURN aggregates: SUM/AVG/MIN/MAX over type(r) not supported"));
          return joins.edge_type(n);
        } else if constexpr (std::is_same_v<T, A::NodeProp>) {
          auto n = DALQ_TRY(slot_name(s.node_vars, a.var, "NodeProp", "node"));
          if (n == "__unwind")
            return unwind_field(s, a.key, "AggArg::NodeProp(__unwind.<field>): requires exactly one UNWIND/BIND alias");
          return joins.node_property(s.keys(), n, a.key);
        } else if constexpr (std::is_same_v<T, A::EdgeProp>) {
          auto n = DALQ_TRY(slot_name(s.rel_vars, a.var, "EdgeProp", "edge"));
          return joins.edge_property(s.keys(), n, a.key);
        } else {
          // An expression that merely names a node or relationship is treated like the id
          // arguments above, before general scalar handling.
          if (auto ent = entity_id_expr_sql(s, a.expr))
            return collect ? entity_value_sql(ent->first, ent->second) : ent->second;
          // A plain count() needs to know only whether the value is NULL, so it keeps the raw
          // reference. count(DISTINCT) and the other kinds compare or gather values and need what
          // it points at.
          auto v = DALQ_TRY(emit_stage5_scalar_expr(s, joins, a.expr));
          // A row holding references aggregates what they point at: a path
          // reference names its variable, not one path.
          if ((!count || agg.distinct) && is_runtime_ref_variable(s, a.expr)) return runtime_ref_value_sql(s, v, joins);
          return v;
        }
      },
      agg.arg.v);
  if (!arg) return make_err(std::move(arg).error());
  if (auto plain = sql_plain_aggregate(agg.kind, agg.distinct, *arg, key_may_hold_list_or_map(agg.arg)))
    return std::move(*plain);
  // DISTINCT is refused at this point, and a missing percentile argument is an internal error
  // because the call cannot be written without it.
  const bool disc = agg.kind == K::PercentileDisc;
  if (agg.distinct)
    return make_err(stage5_unsupported_shape("DISTINCT percentile aggregates are not supported in Stage5"));
  if (!agg.percentile)
    return make_err(EngineError::internal(disc ? "percentileDisc missing percentile argument"
                                               : "percentileCont missing percentile argument"));
  auto p = DALQ_TRY(emit_stage5_scalar_expr(s, joins, *agg.percentile));
  return fmt::format("{}({}, {})", disc ? "dalq_cypher_percentile_disc" : "dalq_cypher_percentile_cont", *arg, p);
}

// Builds a grouped SELECT and, when needed, an outer SELECT over it as grp. Aggregate calls are
// rendered first, then the items sort themselves into columns, group keys and sort terms. The
// projection's filter becomes HAVING in the simple form and the outer WHERE in the wrapped one,
// since it must see grouped values.
Result<ReturnSelect, EngineError> emit_return_aggregates(const Stage5Scope& s, const lower::LoweredProjection& given) {
  bool has_internal = false;
  bool has_post = false;
  for (const auto& item : given.items) {
    has_internal = has_internal || is_internal_sort_alias(ir::return_item_alias(item));
    const auto* sc = std::get_if<R::Scalar>(&item.v);
    has_post = has_post || (sc && sc->phase == ir::ProjectionPhase::PostAgg);
  }
  // Items computed after grouping, and hidden columns, need an outer query
  // over the grouped rows, which reads them by name: one name per item. So
  // do result names that SQLite would take for one (x and X): ORDER BY
  // reads the grouped SELECT's columns by name.
  const bool wrapped = has_post || has_internal || shown_names_fold_alike(given);
  const std::optional<lower::LoweredProjection> own_names = wrapped ? own_inner_names(given) : std::nullopt;
  // The optional owns the renamed copy and this reference points into it, so own_names has to live
  // as long as proj is used. The caller's projection still supplies the items that are returned.
  const lower::LoweredProjection& proj = own_names ? *own_names : given;
  JoinRegistry joins(s.deleted_types_table);
  Stage5AliasContext agg_sql;
  // A separate first pass, because a scalar item may read an aggregate that stands later in the
  // list.
  for (const auto& item : proj.items) {
    if (const auto* a = std::get_if<R::Agg>(&item.v)) {
      auto call = DALQ_TRY(return_aggregate_call_sql(s, joins, a->item));
      agg_sql.insert_or_assign(a->item.alias, std::move(call));
    }
  }

  std::vector<std::string> select_list;
  std::vector<std::string> group_keys;
  std::map<std::string, std::string> order_map;
  // What a filter of the grouped rows reads under each item's alias: the
  // grouped value (HAVING), or the grouped row's column when the projection
  // is computed over the grouped rows.
  WhereValueMap filter_values;
  bool any_agg = false;
  for (size_t i = 0; i < proj.items.size(); ++i) {
    const auto& item = proj.items[i];
    const std::string& alias = ir::return_item_alias(item);
    // Without an outer query the grouped SELECT names the result's columns.
    const std::string qalias = quote_sql_ident(wrapped ? alias : shown_name(proj, i));
    // Records one column of the grouped SELECT in all the places that need it. A key is given for
    // values that rows are grouped by and left out for aggregates; the order text is what ORDER BY
    // will read for this alias.
    auto add = [&](const std::string& value, const std::optional<std::string>& key, const std::string& order) {
      select_list.push_back(fmt::format("{} AS {}", value, qalias));
      filter_values.insert_or_assign(alias, wrapped ? "grp." + qalias : value);
      // A literal key would name a result column by its position.
      if (key) group_keys.push_back(sql_distinct_key(item, sql_unpositional_term(*key)));
      order_map.insert_or_assign(alias, order);
    };
    // length(p) is not stopped here: it is an integer and takes the general branch at the end.
    if (std::holds_alternative<R::Path>(item.v) || std::holds_alternative<R::PathNodes>(item.v) ||
        std::holds_alternative<R::PathRels>(item.v))
      return make_err(stage5_unsupported_shape("RETURN path items not implemented yet"));
    if (const auto* n = std::get_if<R::Node>(&item.v)) {
      auto name = DALQ_TRY(node_name(s, n->var));
      const std::string id = binds_id_column_ref(name);
      // Groups by the id instead of the rendered value, which is enough to tell nodes apart. In
      // the wrapped form b is out of reach for the outer ORDER BY, so it sorts by the column name
      // instead.
      add(node_value_sql(id), id, wrapped ? qalias : id);
    } else if (const auto* r = std::get_if<R::Edge>(&item.v)) {
      auto name = DALQ_TRY(edge_name(s, r->var));
      const std::string id = binds_id_column_ref(name);
      add(relationship_value_sql(id), id, wrapped ? qalias : id);
    } else if (const auto* sc = std::get_if<R::Scalar>(&item.v)) {
      // Such an item is computed from the grouped rows, so it gets no column and no key in the
      // grouped SELECT; the outer loop below adds it if it is visible.
      if (sc->phase == ir::ProjectionPhase::PostAgg) {
        // A hidden sort key is no column of the outer query: sort by its value.
        if (is_internal_sort_alias(alias))
          order_map.insert_or_assign(alias, DALQ_TRY(emit_post_aggregate_projection(s, joins, sc->expr)));
        else
          order_map.insert_or_assign(alias, qalias);
        continue;
      }
      // With the map of calls, an alias such as __agg_0 inside the expression can be replaced by
      // its aggregate call.
      auto value = DALQ_TRY(emit_stage5_scalar_expr(s, joins, sc->expr, agg_sql.empty() ? nullptr : &agg_sql));
      std::optional<std::string> key;
      // count(*) + 1 depends on the group, so it cannot also define it; an expression without
      // aggregates becomes a group key.
      if (!expr_reads_agg_alias(sc->expr)) key = value;
      add(value, key, qalias);
    } else if (const auto* a = std::get_if<R::Agg>(&item.v)) {
      any_agg = true;
      add(agg_sql.at(a->item.alias), std::nullopt, qalias);
    } else {
      auto value = DALQ_TRY(item_value_sql(s, joins, item));
      add(*value, *value, qalias);
    }
  }
  if (!any_agg) return make_err(stage5_unsupported_shape("RETURN aggregates: expected at least one aggregate item"));
  // Only the deferred filters of the block belong here. The projection's own filter may test a
  // count, which SQL does not allow in WHERE, so an empty filter is passed instead.
  auto where = DALQ_TRY(projection_where_text(s, joins, WhereValueMap{}, std::monostate{}));
  // The projection's own filter holds for the grouped rows.
  const bool filtered = !std::holds_alternative<std::monostate>(proj.filter);
  std::string having;
  if (filtered && !wrapped) {
    if (auto f = DALQ_TRY(projection_filter_sql(s, joins, filter_values, proj.filter)))
      having = fmt::format("HAVING ({})\n", *f);
  }
  // Without keys the clause is left out and the aggregates run over all rows as one group. That
  // gives one row even for no input, so count(*) returns 0, whereas GROUP BY would return no rows.
  const std::string group_by = group_keys.empty() ? "" : fmt::format("GROUP BY {}\n", fmt::to_string(fmt::join(group_keys, ", ")));
  const std::string rn0 = quote_sql_ident("__rn0");
  // The lowest row number of a group marks its first appearance and serves as tie-breaker. It has
  // to be selected as a column because the outer query cannot see b. A single group needs none.
  if (wrapped && !group_keys.empty()) select_list.push_back(fmt::format("MIN(b.__rn) AS {}", rn0));
  std::vector<std::string> terms;
  for (const auto& ob : proj.order_by) {
    auto it = order_map.find(ob.name);
    const std::string v = it != order_map.end() ? it->second : quote_sql_ident(ob.name);
    terms.push_back(fmt::format("{} {}", sql_sort_key(v), direction_word(ob.direction)));
  }
  if (!group_keys.empty()) terms.push_back(wrapped ? fmt::format("{} ASC", rn0) : "MIN(b.__rn) ASC");
  const std::string order_by = terms.empty() ? "" : fmt::format("ORDER BY {}\n", fmt::to_string(fmt::join(terms, ", ")));
  auto limit = DALQ_TRY(limit_offset_sql(s, proj));

  ReturnSelect out;
  // Read from the projection as given, so the step carries the original aliases rather than the
  // inner names.
  for (const auto& item : given.items) {
    if (is_internal_sort_alias(ir::return_item_alias(item))) continue;
    out.items.push_back(item);
    out.column_kinds.push_back(column_kind(item));
  }
  if (!wrapped) {
    out.sql = fmt::format("\nSELECT\n  {0}\nFROM {1} b\n{2}{3}{4}{5}{6}{7}\n;\n", fmt::to_string(fmt::join(select_list, ",\n  ")),
                          s.binds_table, joins.sql(), where, group_by, having, order_by, limit);
    return out;
  }
  std::vector<std::string> outer;
  for (size_t i = 0; i < proj.items.size(); ++i) {
    const auto& item = proj.items[i];
    const std::string& alias = ir::return_item_alias(item);
    const std::string& shown = shown_name(proj, i);
    if (is_internal_sort_alias(alias)) continue;
    const auto* sc = std::get_if<R::Scalar>(&item.v);
    if (sc && sc->phase == ir::ProjectionPhase::PostAgg) {
      // Its SQL is also stored for the filter, which may name this item. The outer filter must
      // therefore be built after this loop.
      auto v = DALQ_TRY(emit_post_aggregate_projection(s, joins, sc->expr));
      filter_values.insert_or_assign(alias, v);
      outer.push_back(fmt::format("{} AS {}", v, quote_sql_ident(shown)));
    } else {
      outer.push_back(shown == alias ? quote_sql_ident(alias)
                                     : fmt::format("{} AS {}", quote_sql_ident(alias), quote_sql_ident(shown)));
    }
  }
  if (outer.empty()) {
    outer.push_back("1 AS \"_\"");
    out.items.push_back(one_column_item());
    out.column_kinds.push_back(0);
  }
  std::string outer_where;
  if (filtered) {
    if (auto f = DALQ_TRY(projection_filter_sql(s, joins, filter_values, proj.filter)))
      outer_where = fmt::format("WHERE ({})\n", *f);
  }
  // HAVING is empty in this form, as the filter follows FROM grp. Order and limit come after it,
  // so the limit counts rows that passed the filter.
  out.sql = fmt::format(
      "\nWITH grp AS (\n  SELECT\n    {0}\n  FROM {1} b\n  {2}{3}{4}{5}\n)\nSELECT\n  {6}\nFROM grp\n{9}{7}{8}\n;\n",
      fmt::to_string(fmt::join(select_list, ",\n  ")), s.binds_table, joins.sql(), where, group_by, having, fmt::to_string(fmt::join(outer, ",\n  ")), order_by,
      limit, outer_where);
  return out;
}

// Entry point of the file: no projection gives no steps, and a WITH projection is refused.
Result<std::vector<Op>, EngineError> stage5_emit_return_steps(const Stage5Scope& scope,
                                                             const std::optional<lower::LoweredProjection>& proj) {
  std::vector<Op> steps;
  if (!proj) return steps;
  if (proj->is_with) return make_err(stage5_unsupported_shape("WITH projection into the next block is not supported yet"));
  bool aggregates = proj->aggregating;
  // Either the flag or a single aggregate item is enough to choose the grouped form.
  for (const auto& item : proj->items) aggregates = aggregates || std::holds_alternative<R::Agg>(item.v);
  auto sel = aggregates ? emit_return_aggregates(scope, *proj) : emit_return_select(scope, *proj);
  if (!sel) return make_err(std::move(sel).error());
  // Held through a shared pointer to const, so copies of the step share one item list.
  auto items = std::make_shared<const std::vector<ir::ReturnItem>>(std::move(sel->items));
  steps.emplace_back(op::YieldSelect{std::move(sel->sql), std::move(sel->column_kinds), std::move(items)});
  return steps;
}

}  // namespace dalq
