/*
 * Resolves names to slots for block lowering and lowers a block's OPTIONAL MATCH items. The
 * lookups keep no state. The optional lowering walks its items in order and hands three things
 * from one item to the next: the names bound so far, the path map and the path counter, so the
 * order of the items decides what counts as shared. Each item has its inline values moved into its
 * WHERE, its pattern lowered, and its result recorded against the block's slot tables.
 */
#include "core/engine/lower/block_scope.h"

#include <set>

#include "core/engine/ir/arith_folding.h"
#include "core/engine/ir/prim.h"
#include "core/engine/lower/block_collectors.h"
#include "core/engine/lower/boolean_property_tests.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/inline_property_values.h"
#include "core/engine/lower/resolution.h"
#include "core/engine/lower/where_lowering.h"

namespace dalq::lower {

std::pair<GraphVarLookup, std::optional<ir::Slot>> lookup_graph_var_slot(const std::string& name,
                                                                         const ir::NameSlotMap& nodes,
                                                                         const ir::NameSlotMap& rels) {
  if (auto it = nodes.find(name); it != nodes.end()) return {GraphVarLookup::Node, it->second};
  if (auto it = rels.find(name); it != rels.end()) return {GraphVarLookup::Relationship, it->second};
  // The slot is empty exactly when the kind is None, so callers test one of them before reading
  // the slot.
  return {GraphVarLookup::None, std::nullopt};
}

std::optional<double> numeric_constant_value(const AnalyzedExpr& e) {
  auto v = ir::fold_constant_expr(e);
  if (!v) return std::nullopt;
  // Integers past 2^53 may round here: 9007199254740993 becomes 9007199254740992. A constant that
  // folds to neither an integer nor a float, such as a string, gives no value.
  if (const auto* i = std::get_if<IntV>(&*v)) return static_cast<double>(i->value);
  if (const auto* f = std::get_if<FloatV>(&*v)) return f->value;
  return std::nullopt;
}

std::map<std::string, std::string> block_scope_names(const BlockScope& scope,
                                                     const std::vector<std::string>& value_names) {
  std::set<std::string> names(value_names.begin(), value_names.end());
  std::map<std::string, std::string> out;
  // Walks the sources and not the names, so a value name without a source is simply absent from
  // the result.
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
    // Both branches are lvalues, so n refers to an existing string without a copy. The output
    // keeps one entry per position, in order and with repeats: positions {1, 1} over {a, b} give
    // the slot of b twice.
    const std::string& n = p < names.size() ? names[p] : kEmpty;
    auto it = aliases.find(n);
    out.push_back(it == aliases.end() ? kNoSlot : it->second);
  }
  return out;
}

Result<MatchLowering, EngineError> lower_match_or_empty(const FunctionCatalogue& catalogue,
                                                        const std::vector<PathPattern>& patterns,
                                                        const AnalyzedExpr* where,
                                                        const std::vector<std::string>& value_names,
                                                        ir::Slot first_path_slot) {
  // Without patterns the WHERE is not looked at here, so a caller that has one must handle it
  // elsewhere.
  if (patterns.empty()) return MatchLowering{};
  return lower_match_clause(catalogue, patterns, where, value_names, first_path_slot);
}

Result<std::vector<LoweredOptionalMatch>, EngineError> lower_optional_matches(
    const FunctionCatalogue& catalogue, const std::vector<BlockOptionalMatch>& items, const ir::NameSlotMap& main_nodes,
    const ir::NameSlotMap& main_rels, const ir::NameSlotMap& main_paths, const std::vector<std::string>& value_names,
    const ir::NameSlotMap& node_slots, const ir::NameSlotMap& rel_slots) {
  // Works on a copy, so the caller's path map stays as it was. With paths {p: 0, q: 2} the counter
  // starts at 3.
  ir::NameSlotMap paths = main_paths;
  ir::Slot counter = next_path_slot(paths);
  std::set<std::string> known_nodes, known_rels;
  for (const auto& [n, s] : main_nodes) known_nodes.insert(n);
  for (const auto& [n, s] : main_rels) known_rels.insert(n);
  // A carried value named as a node or relationship of a pattern (a node
  // taken out of a list) is bound before the item, as a carried node is.
  {
    SortedNames in_patterns;
    for (const auto& item : items)
      for (const auto& p : item.patterns) collect_pattern_var_names(p.elements, in_patterns);
    for (const auto& v : value_names) {
      if (v.empty() || v.rfind("__", 0) == 0 || !in_patterns.count(v)) continue;
      // A value name does not tell which kind of element it holds, so it goes into both sets. The
      // shared tests below look only at names from the item's own node or relationship lists,
      // which settles the kind.
      known_nodes.insert(v);
      known_rels.insert(v);
    }
  }

  ValueNameMap value_map;
  // emplace keeps the first slot of a repeated name: {a, b, a} maps a to 0, not 2.
  for (std::size_t i = 0; i < value_names.size(); ++i) value_map.emplace(value_names[i], static_cast<ir::Slot>(i));

  std::vector<LoweredOptionalMatch> out;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const BlockOptionalMatch& written = items[index];
    // Property map values that read other variables join the item's WHERE
    // first, so the outer variables they read are found below.
    auto moved = DALQ_TRY(move_inline_values_to_where(written.patterns, written.where_ ? &*written.where_ : nullptr,
                                                      value_names, optional_inline_prefix(index)));
    // These references may point into moved, which therefore has to live until the end of the
    // iteration.
    const std::vector<PathPattern>& item_patterns = moved ? moved->patterns : written.patterns;
    const std::optional<AnalyzedExpr>& item_where = moved ? moved->where : written.where_;
    // Prepared as the block's own WHERE is.
    std::optional<AnalyzedExpr> where;
    if (item_where) where = normalize_boolean_property_tests(*item_where, value_map);
    // Graph variables bound before the item that its WHERE reads but its
    // pattern does not name: the WHERE is lowered on its own over the item's
    // variables and these, which join the item's name lists (without pattern
    // elements) and are read from the binding row.
    SortedNames outer_nodes, outer_rels;
    if (where) {
      SortedNames in_pattern, mentioned;
      for (const auto& p : item_patterns) collect_pattern_var_names(p.elements, in_pattern);
      collect_expr_var_names(*where, mentioned);
      for (const auto& n : mentioned) {
        // In OPTIONAL MATCH (b) WHERE b.x = a.x, b is skipped here and a, if bound earlier,
        // becomes an outer name. A name that is neither, such as a plain carried value, joins no
        // list and is left to the value map.
        if (in_pattern.count(n)) continue;
        if (known_nodes.count(n)) outer_nodes.insert(n);
        else if (known_rels.count(n)) outer_rels.insert(n);
      }
    }
    const bool separate_where = !outer_nodes.empty() || !outer_rels.empty();
    // With outer names the WHERE is held back, because the item's maps do not contain those names
    // until they are appended below.
    MatchLowering m = DALQ_TRY(lower_match_clause(catalogue, item_patterns,
                                                  where && !separate_where ? &*where : nullptr, value_names));
    name_anonymous_pattern_vars(m);
    if (separate_where) {
      for (const auto& n : outer_nodes) {
        m.node_names.push_back(n);
        // The slot is the index just filled: after two existing nodes the first outer node gets
        // slot 2. Appending leaves the slots of the pattern's own elements unchanged.
        m.node_map[n] = static_cast<ir::Slot>(m.node_names.size() - 1);
      }
      for (const auto& r : outer_rels) {
        m.rel_names.push_back(r);
        m.rel_map[r] = static_cast<ir::Slot>(m.rel_names.size() - 1);
      }
      WhereRewriteContext ctx{&catalogue, {}};
      // Reads m's maps by reference, so it sees the outer names appended above. Whatever is in
      // neither map is classed as Other.
      Classifier cl = [&](const std::string& n) {
        if (m.node_map.count(n)) return NameKind::Node;
        if (m.rel_map.count(n)) return NameKind::Relationship;
        return NameKind::Other;
      };
      auto lowered = lower_where_filter(*where, ctx, cl);
      if (!lowered.ok()) return make_err(invalid("unsupported WHERE expression: " + lowered.error().message));
      const NameSlotMap& values = value_map;
      // Names become the item's own slots here, not the block's, which is why the outer names had
      // to enter m's maps first.
      m.global_filter = DALQ_TRY(resolve_filter_guarded(*lowered, SlotMaps{m.node_map, m.rel_map, m.path_map, values}));
    }

    // Collects block slots, unlike the filter above. The set leaves shared_slots ascending and
    // without repeats, and a shared name that has no block slot is passed over.
    std::set<SegSlot> shared;
    for (const auto& [n, s] : m.node_map)
      if (known_nodes.count(n))
        if (auto it = node_slots.find(n); it != node_slots.end()) shared.insert(it->second);
    for (const auto& [n, s] : m.rel_map)
      if (known_rels.count(n))
        if (auto it = rel_slots.find(n); it != rel_slots.end()) shared.insert(it->second);

    LoweredOptionalMatch rec;
    rec.unwinds_before = written.unwinds_before;
    for (const auto& n : m.node_names)
      if (known_nodes.count(n)) rec.shared_nodes.push_back(n);
    for (const auto& r : m.rel_names)
      if (known_rels.count(r)) rec.shared_rels.push_back(r);
    // Advances paths and counter, so the next item continues the numbering. The path elements keep
    // the item's own slots, since translate is false.
    rec.path_bindings = register_named_paths(m, node_slots, rel_slots, paths, counter, false);
    rec.shared_slots.assign(shared.begin(), shared.end());
    rec.node_names = m.node_names;
    rec.relationship_names = m.rel_names;
    rec.where_ = m.global_filter;
    // Runs after the shared tests, or the item's new variables would count as shared with itself.
    // It reads the maps, which leave out generated names, so __anon_n0 in one item does not make
    // __anon_n0 of the next look shared. The move of m has to come last.
    for (const auto& [n, s] : m.node_map) known_nodes.insert(n);
    for (const auto& [n, s] : m.rel_map) known_rels.insert(n);
    rec.match = std::move(m);
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace dalq::lower
