#include "core/engine/lower/block_scope.h"

#include <set>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/prim.h"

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

}  // namespace dalq::lower
