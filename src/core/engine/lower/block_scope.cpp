#include "core/engine/lower/block_scope.h"

#include <set>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/block_collectors.h"
#include "core/engine/lower/boolean_property_tests.h"

namespace dalq::lower {

std::pair<GraphVarLookup, std::optional<ir::Slot>> lookup_graph_var_slot(const std::string& name,
                                                                         const ir::NameSlotMap& nodes,
                                                                         const ir::NameSlotMap& rels) {
  if (auto it = nodes.find(name); it != nodes.end()) return {GraphVarLookup::Node, it->second};
  if (auto it = rels.find(name); it != rels.end()) return {GraphVarLookup::Relationship, it->second};
  return {GraphVarLookup::None, std::nullopt};
}

std::optional<double> numeric_constant_value(const AnalyzedExpr& e) {
  auto v = ir::fold_constant_expr(e);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<IntV>(&*v)) return static_cast<double>(i->value);
  if (const auto* f = std::get_if<FloatV>(&*v)) return f->value;
  return std::nullopt;
}

std::map<std::string, std::string> block_scope_names(const BlockScope& scope,
                                                     const std::vector<std::string>& value_names) {
  std::set<std::string> names(value_names.begin(), value_names.end());
  std::map<std::string, std::string> out;
  for (const auto& [alias, source] : scope.row_sources)
    if (names.count(alias)) out.emplace(alias, source);
  return out;
}

std::vector<SegSlot> column_positions_to_slots(const std::vector<std::size_t>& positions,
                                               const std::vector<std::string>& names,
                                               const ir::NameSlotMap& aliases) {
  std::vector<SegSlot> out;
  out.reserve(positions.size());
  static const std::string kEmpty;
  for (std::size_t p : positions) {
    const std::string& n = p < names.size() ? names[p] : kEmpty;
    auto it = aliases.find(n);
    out.push_back(it == aliases.end() ? kNoSlot : it->second);
  }
  return out;
}

Result<MatchLowering, EngineError> lower_match_or_empty(const FunctionCatalogue& catalogue,
                                                        const std::vector<PathPattern>& patterns,
                                                        const AnalyzedExpr* where,
                                                        const std::vector<std::string>& value_names) {
  if (patterns.empty()) return MatchLowering{};
  return lower_match_clause(catalogue, patterns, where, value_names);
}

Result<std::vector<LoweredOptionalMatch>, EngineError> lower_optional_matches(
    const FunctionCatalogue& catalogue, const std::vector<BlockOptionalMatch>& items, const ir::NameSlotMap& main_nodes,
    const ir::NameSlotMap& main_rels, const ir::NameSlotMap& main_paths, const std::vector<std::string>& value_names,
    const ir::NameSlotMap& node_slots, const ir::NameSlotMap& rel_slots) {
  ir::NameSlotMap paths = main_paths;
  ir::Slot counter = next_path_slot(paths);
  std::set<std::string> known_nodes, known_rels;
  for (const auto& [n, s] : main_nodes) known_nodes.insert(n);
  for (const auto& [n, s] : main_rels) known_rels.insert(n);

  ValueNameMap value_map;
  for (std::size_t i = 0; i < value_names.size(); ++i) value_map.emplace(value_names[i], static_cast<ir::Slot>(i));

  std::vector<LoweredOptionalMatch> out;
  for (const auto& item : items) {
    // Prepared as the block's own WHERE is.
    std::optional<AnalyzedExpr> where;
    if (item.where_) where = normalize_boolean_property_tests(*item.where_, value_map);
    MatchLowering m = DALQ_TRY(lower_match_clause(catalogue, item.patterns, where ? &*where : nullptr, value_names));
    name_anonymous_pattern_vars(m);

    std::set<SegSlot> shared;
    for (const auto& [n, s] : m.node_map)
      if (known_nodes.count(n))
        if (auto it = node_slots.find(n); it != node_slots.end()) shared.insert(it->second);
    for (const auto& [n, s] : m.rel_map)
      if (known_rels.count(n))
        if (auto it = rel_slots.find(n); it != rel_slots.end()) shared.insert(it->second);

    LoweredOptionalMatch rec;
    rec.path_bindings = register_named_paths(m, node_slots, rel_slots, paths, counter, false);
    rec.shared_slots.assign(shared.begin(), shared.end());
    rec.node_names = m.node_names;
    rec.relationship_names = m.rel_names;
    rec.where_ = m.global_filter;
    for (const auto& [n, s] : m.node_map) known_nodes.insert(n);
    for (const auto& [n, s] : m.rel_map) known_rels.insert(n);
    rec.match = std::move(m);
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace dalq::lower
