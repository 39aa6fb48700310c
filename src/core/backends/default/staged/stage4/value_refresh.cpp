/*
 * Builds, without running it, the step that reloads entity values held in the binds table. One
 * walk over the schema's columns drops those the plan or the alias kinds rule out; the rest go to
 * a single native step, each as a whole value or as a field with its owner column.
 */
#include "core/backends/default/staged/stage4/value_refresh.h"

#include <set>
#include <string>
#include <vector>

#include "core/backends/default/runtime/native/entity_refresh.h"
#include "core/backends/default/staged/user_names.h"

namespace dalq::staged {

std::set<std::string> entity_free_value_names(const BlockPlan& plan) {
  std::set<std::string> out;
  for (const auto& [alias, source] : plan.row_sources) out.insert(alias);
  for (const auto& u : plan.literal_unwinds) out.insert(u.alias);
  for (const auto& u : plan.range_unwinds) out.insert(u.alias);
  return out;
}

std::optional<Op> stage4_value_refresh_step(const Stage4Context& ctx) {
  const BindsSchema& schema = ctx.binds.columns;
  const std::set<std::string> plain = entity_free_value_names(ctx.plan);
  // A name with no recorded kind is not a graph variable here, so its columns stay candidates.
  const auto graph_variable = [&](const std::string& name) {
    const auto kind = schema.alias_kind(name);
    return kind && (*kind == kAliasNode || *kind == kAliasRelationship);
  };
  std::vector<RefreshColumn> columns;
  for (const auto& c : schema.columns) {
    const std::string& name = c.name;
    // Skipping a leading "__" also keeps the cut below from falling at 0, which would give an
    // empty alias.
    if (name.empty() || name.starts_with("__")) continue;
    const size_t cut = name.find("__");
    if (cut == std::string::npos) {
      if (!plain.count(name)) columns.push_back(RefreshColumn{name, {}, {}});
      continue;
    }
    const std::string alias = name.substr(0, cut);
    // Property columns of graph variables are read by id.
    if (plain.count(alias) || graph_variable(alias)) continue;
    if (const auto key = key_of_row_field_column(name, alias)) {
      std::string owner;
      // "__value" wins over the bare column; with neither, owner and key both stay empty, the same
      // form as a whole value.
      if (schema.has(alias + "__value")) owner = alias + "__value";
      else if (schema.has(alias)) owner = alias;
      columns.push_back(RefreshColumn{name, owner, owner.empty() ? std::string() : *key});
      continue;
    }
    // The alias's whole value; its id column and the pipeline's other
    // columns hold no value.
    if (name.substr(cut + 2) == "value") columns.push_back(RefreshColumn{name, {}, {}});
  }
  if (columns.empty()) return std::nullopt;
  return Op{op::NativeStep{refresh_entity_values_step(ctx.binds.binds_table, std::move(columns))}};
}

}  // namespace dalq::staged
