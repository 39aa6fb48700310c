/*
 * Turns what the earlier stages and the block plan know into one Stage5Scope, then lowers the
 * block's projection against it. A block without a projection stops before any scope is built; a
 * WITH and a RETURN go to separate emitters that read the same scope. The scope borrows from the
 * context and the plan, so both must outlive it.
 */
#include "core/backends/default/staged/stage5/entry.h"

#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage5/return.h"
#include "core/backends/default/staged/stage5/with.h"

namespace dalq::staged {

Stage5Scope stage5_scope(const StageContext& context, const Stage3Result& s3, const BlockPlan& plan) {
  Stage5Scope s;
  s.key_ids = &context.key_ids;
  s.label_ids = &context.label_ids;
  s.deleted_types_table = context.deleted_rel_types_table;
  s.binds_table = s3.binds_table;
  for (const auto& c : s3.columns.columns)
    s.columns.push_back({c.name, c.may_be_null != 0, static_cast<uint8_t>(c.sql_type)});
  s.node_vars = plan.node_names;
  s.rel_vars = plan.rel_names;
  // A name listed here wins over the same name among the node or relationship variables:
  // expressions then read its __value column instead of rendering an entity from its id.
  s.value_vars.insert(plan.value_columns.begin(), plan.value_columns.end());
  // The block's UNWIND and BIND aliases, each once, in plan order.
  auto add_alias = [&](const std::string& a) {
    // A repeat would break binds_value_column_ref, which answers only when there is exactly one
    // alias.
    for (const auto& x : s.row_aliases)
      if (x == a) return;
    s.row_aliases.push_back(a);
  };
  for (const auto& u : plan.unwind_items) add_alias(u.alias);
  for (const auto& a : plan.bound_row_sources) add_alias(a);
  for (const auto& a : plan.row_aliases) add_alias(a);
  s.bound_row_sources = plain_bound_row_sources(plan);
  for (const auto& v : s3.varlen_paths)
    s.varlen_paths.push_back({v.start_column, v.epath_column, static_cast<uint32_t>(v.path_var), v.direction});
  s.deferred_filters = s3.deferred_filters;
  s.has_global_filter = plan.where_.has_value();
  if (plan.where_) s.global_filter = &*plan.where_;
  // Filters are keyed by position in node_names: with names a and b, index 1 filters b, while
  // index 2 is skipped. The stored pointer refers to the plan's own filter.
  for (const auto& [index, filter] : plan.node_filters)
    if (index < plan.node_names.size()) {
      s.filtered_node_vars.insert(plan.node_names[index]);
      s.node_filters.emplace_back(plan.node_names[index], &filter);
    }
  for (const auto& [index, filter] : plan.rel_filters)
    if (index < plan.rel_names.size()) {
      s.filtered_rel_vars.insert(plan.rel_names[index]);
      s.rel_filters.emplace_back(plan.rel_names[index], &filter);
    }
  // A path variable reads as its full value, never as a reference.
  for (const auto& [name, id] : plan.path_names) {
    s.path_vars.emplace(name, static_cast<uint32_t>(id));
    s.reference_free.insert(name);
  }
  s.value_names = plan.value_names;
  for (const auto& [name, kind] : s3.columns.alias_kinds) s.alias_kinds.emplace(name, kind);
  return s;
}

Result<Stage5Output, EngineError> stage5_emit_return(const StageContext& context, const Stage3Result& s3,
                                                     const BlockPlan& plan,
                                                     const std::optional<lower::LoweredProjection>& projection) {
  Stage5Output out;
  // The default kind, None, tells the caller there is nothing to run.
  if (!projection) return out;
  const Stage5Scope scope = stage5_scope(context, s3, plan);
  if (projection->is_with) return stage5_emit_with(scope, *projection);
  auto steps = stage5_emit_return_steps(scope, projection);
  if (!steps) return make_err(std::move(steps).error());
  out.kind = Stage5Output::Kind::Steps;
  out.steps = std::move(steps).value();
  return out;
}

}  // namespace dalq::staged
