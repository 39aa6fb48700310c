// Block lowering for the staged pipeline: one Block into one HybridSegment,
// then the scope update for the next block.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/engine/lower/block_collectors.h"
#include "core/engine/lower/block_scope.h"
#include "core/engine/lower/boolean_property_tests.h"
#include "core/engine/lower/create_lowering.h"
#include "core/engine/lower/far_end_walks.h"
#include "core/engine/lower/hybrid_segment.h"
#include "core/engine/lower/index_calls.h"
#include "core/engine/lower/inline_property_values.h"
#include "core/engine/lower/literal_tests.h"
#include "core/engine/lower/merge_lowering.h"
#include "core/engine/lower/resolution.h"
#include "core/engine/lower/set_lowering.h"
#include "core/engine/lower/unwind_sources.h"
#include "core/engine/lower/where_lowering.h"

namespace dalq::lower {

std::optional<std::string> CreateNodeRef::name() const {
  if (auto* e = std::get_if<Existing>(&v)) return e->name;
  if (auto* n = std::get_if<Named>(&v)) return n->name;
  return std::nullopt;
}

namespace {

std::set<std::string> keys_of(const ir::NameSlotMap& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Names the items and ORDER BY keys of the block's RETURN mention, or, without
// a RETURN, those of its WITH.
SortedNames projection_names(const Block& b) {
  SortedNames out;
  if (b.return_) {
    for (const auto& i : b.return_->exprs) collect_expr_var_names(i, out);
    for (const auto& o : b.return_->order_by) collect_expr_var_names(o.expr, out);
  } else if (b.with_) {
    for (const auto& i : b.with_->exprs) collect_expr_var_names(i, out);
    for (const auto& o : b.with_->order_by) collect_expr_var_names(o.expr, out);
  }
  return out;
}

// RETURN over a fused WITH: items that are bare WITH aliases take the
// aliased expression (keeping their column name); nothing else is touched.
void fold_with_into_return(const Clause::With& with, Clause::Return& ret) {
  std::map<std::string, AnalyzedExpr> aliases;
  for (const auto& item : with.exprs)
    if (const auto* a = std::get_if<AliasE>(&item.v)) aliases[a->name] = *a->expr;
  if (aliases.empty()) return;
  for (const auto& [name, expr] : aliases) {
    SortedNames used;
    collect_expr_var_names(expr, used);
    if (used.count(name)) return;
  }
  // An aggregating RETURN is folded too: its items use the aliases only as
  // whole items (checked below), so `WITH n.x AS v RETURN v, count(*)` groups
  // by n.x under the name v. Left unfolded, v would name nothing in the block.
  if (any_clause_item_matches(with.exprs)) return;
  auto bare = [](const AnalyzedExpr& e) -> const std::string* {
    if (const auto* v = std::get_if<VarE>(&e.v)) return &v->name;
    return nullptr;
  };
  for (const auto& item : ret.exprs) {
    const AnalyzedExpr* body = &item;
    if (const auto* a = std::get_if<AliasE>(&item.v)) body = a->expr.get();
    if (const auto* n = bare(*body); n && aliases.count(*n)) continue;
    SortedNames used;
    collect_expr_var_names(*body, used);
    for (const auto& u : used)
      if (aliases.count(u)) return;
  }
  for (auto& item : ret.exprs) {
    if (const auto* n = bare(item); n && aliases.count(*n)) {
      item = AnalyzedExpr{AliasE{ExprBox(aliases.at(*n)), *n}};
    } else if (auto* a = std::get_if<AliasE>(&item.v)) {
      if (const auto* n2 = bare(*a->expr); n2 && aliases.count(*n2)) a->expr = ExprBox(aliases.at(*n2));
    }
  }
  for (auto& o : ret.order_by)
    if (const auto* n = bare(o.expr); n && aliases.count(*n)) o.expr = aliases.at(*n);
}

struct BlockLowering {
  const FunctionCatalogue& cat;
  const Block& block;
  BlockScope& scope;
  HybridSegment seg;

  ir::NameSlotMap node_map, rel_map, path_map, value_map;
  std::vector<std::string> unwind_aliases;
  std::map<ir::Slot, PathBinding> write_paths;  // paths of MERGE and CREATE patterns, by slot
  std::set<std::string> value_nodes;            // carried values a MERGE pattern takes as nodes

  // A graph element the block carries in (a WITH item the earlier block
  // computed as one, such as collect(r)[0]) named as the other kind by a
  // pattern of the block: the same refusal as for a name the statement
  // shows the kind of (statement_prep.cpp).
  Status<EngineError> check_carried_element_kinds() const {
    const auto held = [&](const std::string& name) -> const char* {
      if (scope.node_slots.count(name)) return "a node";
      if (scope.relationship_slots.count(name)) return "a relationship";
      if (scope.path_slots.count(name)) return "a path";
      return nullptr;
    };
    const auto check = [&](const PathPattern& p, bool rels) -> Status<EngineError> {
      for (const auto& el : p.elements) {
        const bool node = std::holds_alternative<NodePattern>(el);
        if (!node && !rels) continue;
        const auto& var = node ? std::get<NodePattern>(el).var : std::get<RelationPattern>(el).var;
        const char* is = var ? held(*var) : nullptr;
        if (!is || std::string_view(is) == (node ? "a node" : "a relationship")) continue;
        if (!node && std::get<RelationPattern>(el).range) continue;
        return make_err(invalid(fmt::format("VariableTypeConflict: '{}' is bound to {}, which cannot be a {} of a pattern",
                                            *var, is, node ? "node" : "relationship")));
      }
      return Unit{};
    };
    for (const auto& p : block.patterns) DALQ_TRY(check(p, true));
    for (const auto& om : block.optional_matches)
      for (const auto& p : om.patterns) DALQ_TRY(check(p, true));
    for (const auto& w : block.writes) {
      if (const auto* c = std::get_if<BlockWrite::Create>(&w.v))
        for (const auto& p : c->patterns) DALQ_TRY(check(p, false));
      if (const auto* m = std::get_if<BlockWrite::Merge>(&w.v)) DALQ_TRY(check(m->clause.pattern, false));
    }
    return Unit{};
  }

  bool has_driver() const {
    return !block.patterns.empty() || !block.optional_matches.empty() || !block.unwinds.empty() || !block.calls.empty();
  }

  ProjectionInputs projection_inputs(const std::vector<SegmentPatternRecord>& segments) const {
    ProjectionInputs in;
    in.catalogue = &cat;
    in.node_vars = node_map;
    in.rel_vars = rel_map;
    in.path_vars = path_map;
    for (const auto& s : segments)
      if (s.name) in.var_length_rels.insert(*s.name);
    for (const auto& om : seg.optional_matches)
      for (const auto& s : om.match.segments)
        if (s.name) in.var_length_rels.insert(*s.name);
    in.path_bindings = seg.path_bindings;
    in.carried = seg.value_names;
    return in;
  }

  // Phase 12 (and the projection road): the RETURN, else the WITH; a WITH
  // next to a RETURN lends the RETURN its WHERE only.
  Status<EngineError> lower_projection(const std::vector<SegmentPatternRecord>& segments) {
    ProjectionInputs in = projection_inputs(segments);
    if (block.return_) {
      Clause::Return r = *block.return_;
      if (block.with_) fold_with_into_return(*block.with_, r);
      auto rp = lower_projection_clause(in, false, r.exprs, r.distinct, std::nullopt, r.order_by, r.skip, r.limit);
      if (!rp.ok()) return make_err(std::move(rp).error());
      seg.projection = std::move(rp).value();
      if (block.with_ && block.with_->where_ && std::holds_alternative<std::monostate>(seg.projection->filter)) {
        const auto& w = *block.with_;
        auto wp = lower_projection_clause(in, true, w.exprs, w.distinct, w.where_, w.order_by, w.skip, w.limit);
        if (!wp.ok()) return make_err(std::move(wp).error());
        seg.projection->filter = std::move(wp).value().filter;
      }
    } else if (block.with_) {
      const auto& w = *block.with_;
      auto wp = lower_projection_clause(in, true, w.exprs, w.distinct, w.where_, w.order_by, w.skip, w.limit);
      if (!wp.ok()) return make_err(std::move(wp).error());
      seg.projection = std::move(wp).value();
    }
    return Unit{};
  }

  std::vector<std::vector<PathPattern>> optional_patterns() const {
    std::vector<std::vector<PathPattern>> out;
    for (const auto& om : block.optional_matches) out.push_back(om.patterns);
    return out;
  }

  // The first named node of the OPTIONAL MATCH patterns that the node table
  // already holds.
  std::optional<std::pair<std::string, ir::Slot>> optional_driver() const {
    for (const auto& om : block.optional_matches)
      for (const auto& p : om.patterns)
        for (const auto& el : p.elements)
          if (const auto* n = std::get_if<NodePattern>(&el); n && n->var)
            if (auto it = node_map.find(*n->var); it != node_map.end()) return std::make_pair(*n->var, it->second);
    return std::nullopt;
  }

  // main_nodes / main_rels: the tables after the MATCH and the carried
  // variables, before the write and OPTIONAL MATCH variables joined them.
  Status<EngineError> lower_optional_clauses(const ir::NameSlotMap& main_nodes, const ir::NameSlotMap& main_rels) {
    if (block.optional_matches.empty()) return Unit{};
    seg.optional_matches = DALQ_TRY(lower_optional_matches(cat, block.optional_matches, main_nodes, main_rels, path_map,
                                                           seg.value_names, node_map, rel_map));
    // The named paths of the clauses, in block slots, after those of the MATCH.
    ir::Slot counter = next_path_slot(path_map);
    for (std::size_t i = 0; i < block.optional_matches.size(); ++i) {
      const auto& om = block.optional_matches[i];
      // Only the paths are read here: the WHERE was lowered with the item
      // (with the property map values moved into it, named alike).
      auto moved = DALQ_TRY(move_inline_values_to_where(om.patterns, nullptr, seg.value_names, optional_inline_prefix(i)));
      MatchLowering m =
          DALQ_TRY(lower_match_clause(cat, moved ? moved->patterns : om.patterns, nullptr, seg.value_names));
      const std::uint64_t base = optional_segment_base(seg, i);
      for (auto& b : register_named_paths(m, node_map, rel_map, path_map, counter, true)) {
        for (auto& h : b.hops)
          if (h >= 0) h += static_cast<std::int64_t>(base);
        bool present = std::any_of(seg.path_bindings.begin(), seg.path_bindings.end(),
                                   [&](const PathBinding& x) { return x.path == b.path; });
        if (!present) seg.path_bindings.push_back(std::move(b));
      }
    }
    seg.path_slots = path_map;
    return Unit{};
  }

  // The named path of a MERGE or CREATE: its elements in pattern order
  // (every one is named by now), filled once Stage 4 has bound them.
  void register_write_path(const PathPattern& pattern) {
    if (!pattern.var || path_map.count(*pattern.var)) return;
    PathBinding b;
    b.path = next_path_slot(path_map);
    for (const auto& el : pattern.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->var && node_map.count(*n->var))
        b.nodes.push_back(node_map.at(*n->var));
      else if (const auto* r = std::get_if<RelationPattern>(&el); r && r->var && rel_map.count(*r->var))
        b.rels.push_back(rel_map.at(*r->var));
      else
        return;
    }
    path_map.emplace(*pattern.var, b.path);
    seg.path_slots = path_map;
    write_paths.emplace(b.path, b);
    seg.path_bindings.push_back(std::move(b));
  }

  // A path that a MERGE or CREATE of this block binds has its table filled
  // only after all the block's writes: a DELETE of it in the same block
  // deletes its elements instead, which the binds table holds by then.
  std::vector<DeleteTarget> expand_write_paths(std::vector<DeleteTarget> targets) const {
    std::vector<DeleteTarget> out;
    for (auto& t : targets) {
      const auto* p = t.as<DeleteTarget::Path>();
      auto it = p ? write_paths.find(p->var) : write_paths.end();
      if (it == write_paths.end()) {
        out.push_back(std::move(t));
        continue;
      }
      for (auto r : it->second.rels) out.push_back(DeleteTarget{DeleteTarget::Relationship{r}});
      for (auto n : it->second.nodes) out.push_back(DeleteTarget{DeleteTarget::Node{n}});
    }
    return out;
  }

  Result<HybridSegment, EngineError> run() {
    // 0. Gate.
    if (!has_driver() && block.writes.empty() && !block.with_ && !block.return_)
      return make_err(invalid("hybrid block has no driver (MATCH/UNWIND) and no writes"));
    if (block.calls.size() >= 2)
      return make_err(invalid("multiple procedure calls in the same staged segment are not supported yet"));

    // 1. The procedure call; its WHERE joins the global filter in phase 6.
    const AnalyzedExpr* call_where = nullptr;
    if (!block.calls.empty()) {
      seg.index_calls.push_back(DALQ_TRY(lower_index_query_procedure(block.calls.front())));
      if (const auto* f = std::get_if<Clause::FulltextQueryNodes>(&block.calls.front().v); f && f->where_)
        call_where = &*f->where_;
      if (const auto* v = std::get_if<Clause::VectorQueryNodes>(&block.calls.front().v); v && v->where_)
        call_where = &*v->where_;
    }

    // 2. UNWIND row sources: only BIND('name') names a bound table; a text
    // (written or a parameter's) is a value like any other.
    for (const auto& u : block.unwinds) {
      unwind_aliases.push_back(u.as_var);
      if (auto bind = parse_bind_reference(u.expr); bind.ok()) {
        scope.row_sources[u.as_var] = bind.value();
      }
    }

    DALQ_TRY(check_carried_element_kinds());

    // 3. Value names.
    seg.value_names = scope.carried_values;
    seg.value_names.insert(seg.value_names.end(), unwind_aliases.begin(), unwind_aliases.end());
    for (const auto& call : seg.index_calls)
      if (!call.score.empty()) seg.value_names.push_back(call.score);
    // A variable-length relationship's name stands for its list of
    // relationships: a value of the block (Stage 3 fills it with the walk).
    auto add_var_length_names = [&](const std::vector<PathPattern>& patterns) {
      for (const auto& pp : patterns)
        for (const auto& el : pp.elements)
          if (const auto* rp = std::get_if<RelationPattern>(&el); rp && rp->range && rp->var &&
              std::find(seg.value_names.begin(), seg.value_names.end(), *rp->var) == seg.value_names.end())
            seg.value_names.push_back(*rp->var);
    };
    add_var_length_names(block.patterns);
    for (const auto& om : block.optional_matches) add_var_length_names(om.patterns);
    for (std::size_t i = 0; i < seg.value_names.size(); ++i)
      value_map.emplace(seg.value_names[i], static_cast<ir::Slot>(i));
    seg.row_sources = block_scope_names(scope, seg.value_names);

    // 4. MATCH and WHERE; a WHERE over carried graph variables waits for phase 6.
    // A bare property of a value name used as a condition is made a test
    // against true first (the WHERE lowering cannot tell it from any value).
    // Property map values that read other variables are conditions of the
    // WHERE from here on.
    auto moved = DALQ_TRY(move_inline_values_to_where(block.patterns, block.where_ ? &*block.where_ : nullptr,
                                                      seg.value_names));
    const std::vector<PathPattern>& match_patterns = moved ? moved->patterns : block.patterns;
    const std::optional<AnalyzedExpr>& match_where = moved ? moved->where : block.where_;
    std::optional<AnalyzedExpr> prepared;
    if (match_where) {
      ValueNameMap value_ids;  // carried and UNWIND aliases; only the names count
      for (const auto& n : seg.value_names)
        if (!n.empty()) value_ids.emplace(n, static_cast<ir::Slot>(value_ids.size() + 1));
      prepared = normalize_boolean_property_tests(*match_where, value_ids);
    }
    const AnalyzedExpr* where = prepared ? &*prepared : nullptr;
    bool deferred = false;
    // The paths the WITH before carries keep their slots; the MATCH's own
    // paths are numbered after them (a slot names a path table).
    const ir::Slot first_path = next_path_slot(scope.path_slots);
    auto first = lower_match_or_empty(cat, match_patterns, where, seg.value_names, first_path);
    MatchLowering match;
    if (first.ok()) {
      match = std::move(first).value();
    } else if (scope.node_slots.empty() && scope.relationship_slots.empty()) {
      return make_err(std::move(first).error());
    } else {
      match = DALQ_TRY(lower_match_or_empty(cat, match_patterns, nullptr, seg.value_names, first_path));
      deferred = where != nullptr;
    }

    // A block that writes nothing and whose projection reads its rows as a
    // set needs only the ends of its walks.
    {
      bool as_set = false;
      if (block.writes.empty() && block.with_)
        as_set = projection_reads_rows_as_set(cat, block.with_->exprs, block.with_->distinct, block.with_->order_by);
      else if (block.writes.empty() && block.return_)
        as_set = projection_reads_rows_as_set(cat, block.return_->exprs, block.return_->distinct,
                                              block.return_->order_by);
      mark_ends_only_segments(match, as_set);
    }

    // 5. Generated names and carried graph variables.
    name_anonymous_pattern_vars(match);
    seg.node_names = match.node_names;
    seg.relationship_names = match.rel_names;
    node_map = match.node_map;
    rel_map = match.rel_map;
    path_map = match.path_map;
    const std::set<std::string> match_nodes = keys_of(match.node_map), match_rels = keys_of(match.rel_map);
    // Carried names in the scope's slot order; a slot may carry several names.
    std::vector<std::pair<ir::Slot, std::string>> carried_nodes, carried_rels;
    for (const auto& [n, s] : scope.node_slots) carried_nodes.emplace_back(s, n);
    for (const auto& [n, s] : scope.relationship_slots) carried_rels.emplace_back(s, n);
    std::sort(carried_nodes.begin(), carried_nodes.end());
    std::sort(carried_rels.begin(), carried_rels.end());
    for (const auto& [s, n] : carried_nodes)
      if (!n.empty() && !node_map.count(n)) {
        seg.node_names.push_back(n);
        node_map[n] = static_cast<ir::Slot>(seg.node_names.size() - 1);
      }
    for (const auto& [s, n] : carried_rels)
      if (!n.empty() && !rel_map.count(n)) {
        seg.relationship_names.push_back(n);
        rel_map[n] = static_cast<ir::Slot>(seg.relationship_names.size() - 1);
      }
    for (const auto& [n, s] : scope.path_slots) path_map.emplace(n, s);
    // The entity a procedure call yields is a variable of the block, bound
    // by the call as a pattern element binds its own.
    for (const auto& call : seg.index_calls) {
      if (call.target.empty()) continue;
      if (node_map.count(call.target) || rel_map.count(call.target) || path_map.count(call.target) ||
          value_map.count(call.target))
        return make_err(invalid(fmt::format("{} cannot yield '{}': the variable is already bound", call.procedure(),
                                            call.target)));
      auto& names = call.relationships ? seg.relationship_names : seg.node_names;
      names.push_back(call.target);
      (call.relationships ? rel_map : node_map)[call.target] = static_cast<ir::Slot>(names.size() - 1);
    }

    // 6. Global WHERE over carried variables.
    std::optional<ir::ResFilter> global = match.global_filter;
    bool mentions_carried = false;
    if (where && !deferred) {
      SortedNames names;
      collect_expr_var_names(*where, names);
      for (const auto& n : names)
        if ((node_map.count(n) && !match_nodes.count(n)) || (rel_map.count(n) && !match_rels.count(n)))
          mentions_carried = true;
    }
    auto lower_global_where = [&](const AnalyzedExpr& w) -> Result<ir::ResFilter, EngineError> {
      WhereRewriteContext ctx{&cat, {}};
      Classifier cl = [&](const std::string& n) {
        if (node_map.count(n)) return NameKind::Node;
        if (rel_map.count(n)) return NameKind::Relationship;
        return NameKind::Other;
      };
      auto lowered = lower_where_filter(w, ctx, cl);
      if (!lowered.ok()) return make_err(invalid("unsupported WHERE expression: " + lowered.error().message));
      return resolve_filter_guarded(*lowered, SlotMaps{node_map, rel_map, path_map, value_map});
    };
    if (deferred || mentions_carried) global = DALQ_TRY(lower_global_where(*where));
    if (call_where) {
      ir::ResFilter f = DALQ_TRY(lower_global_where(*call_where));
      if (global) global = ir::ResFilter(ir::ResFilter::And{{std::move(*global), std::move(f)}});
      else global = std::move(f);
    }
    seg.global_filter = std::move(global);

    // 7. A RETURN fused with its WITH is folded in phase 12.
    seg.path_slots = path_map;
    seg.match_names = match.global_names;
    std::sort(seg.match_names.begin(), seg.match_names.end());
    for (const auto& [name, idx] : match.path_map) {
      const PathRecord& p = match.paths[idx - match.first_path_slot];
      PathBinding b;
      b.path = idx;
      for (auto n : p.nodes) b.nodes.push_back(static_cast<ir::Slot>(n));
      for (auto r : p.rels) b.rels.push_back(static_cast<ir::Slot>(r));
      b.hops = p.hops;
      seg.path_bindings.push_back(std::move(b));
    }
    std::sort(seg.path_bindings.begin(), seg.path_bindings.end(),
              [](const PathBinding& a, const PathBinding& b) { return a.path < b.path; });

    if (!has_driver() && block.writes.empty()) return projection_road();

    seg.node_patterns = match.nodes;
    seg.relationship_patterns = match.rels;
    seg.segment_patterns = match.segments;

    // The node and relationship tables as they stand before the writes.
    const ir::NameSlotMap bound_node_map = node_map, bound_rel_map = rel_map;

    // 8. Driver.
    std::string driver;
    ir::Slot driver_slot = 0;
    if (auto first_named = first_named_create_node(block.patterns)) {
      auto it = node_map.find(*first_named);
      if (it == node_map.end())
        return make_err(invalid("CREATE/MATCH driver '" + *first_named + "' is not bound by the preceding MATCH"));
      driver = *first_named;
      driver_slot = it->second;
    } else if (node_map.empty() && rel_map.empty() && !block.unwinds.empty()) {
      driver = "__unwind";
      ensure_len_at_least(seg.node_names, 0);
      if (seg.node_names[0].empty() || seg.node_names[0] == "__unwind") {
        seg.node_names[0] = "__unwind";
        node_map["__unwind"] = 0;
      }
    } else if (auto opt = optional_driver()) {
      driver = opt->first;
      driver_slot = opt->second;
    } else {
      driver = "__seed";
    }

    // 9. Variables of the writes. MERGE clauses get their anonymous
    // elements named once, here, for this phase and phase 13.
    // A CREATE pattern with a path variable gets its anonymous elements
    // named, so that the ids it creates land in the binds table and fill
    // the path; its elements are bound by the block like any CREATE target.
    std::vector<std::vector<PathPattern>> creates;
    std::set<std::string> create_path_vars;
    std::uint64_t merge_counter = 0, create_path_counter = 0;
    std::vector<Clause::Merge> merges;
    for (const auto& w : block.writes)
      if (const auto* c = std::get_if<BlockWrite::Create>(&w.v)) {
        creates.push_back(c->patterns);
        for (auto& p : creates.back()) {
          if (p.var) name_anonymous_create_path_elements(p, create_path_counter);
          for (const auto& el : p.elements) {
            if (const auto* n = std::get_if<NodePattern>(&el)) {
              // A carried value there is the node it holds, as in a MERGE
              // (below): never a new node that hides the value's name.
              if (n->var && value_map.count(*n->var) && !node_map.count(*n->var) && !rel_map.count(*n->var) &&
                  !path_map.count(*n->var))
                value_nodes.insert(*n->var);
              if (n->var) register_visible_var(*n->var, seg.node_names, node_map);
            } else if (const auto& r = std::get<RelationPattern>(el); r.var) {
              register_visible_var(*r.var, seg.relationship_names, rel_map);
            }
          }
          if (p.var) {
            if (path_map.count(*p.var) || node_map.count(*p.var) || rel_map.count(*p.var) || value_map.count(*p.var))
              return make_err(invalid("CREATE cannot bind path '" + *p.var + "': the variable is already bound"));
            for (const auto& el : p.elements)
              std::visit([&](const auto& x) { create_path_vars.insert(*x.var); }, el);
            register_write_path(p);
          }
        }
      } else if (const auto* m = std::get_if<BlockWrite::Merge>(&w.v)) {
        merges.push_back(m->clause);
        name_anonymous_merge_elements(merges.back(), merge_counter);
        auto [nodes, rels] = pattern_var_name_lists(merges.back().pattern);
        // A carried value (an UNWIND or WITH alias) at a node of the pattern
        // is the node it holds: a node variable of the block, bound before
        // the MERGE, whose id Stage 3 reads out of the value.
        for (const auto& n : nodes)
          if (value_map.count(n) && !node_map.count(n) && !rel_map.count(n) && !path_map.count(n))
            value_nodes.insert(n);
        for (const auto& n : nodes) register_visible_var(n, seg.node_names, node_map);
        for (const auto& r : rels) register_visible_var(r, seg.relationship_names, rel_map);
        register_write_path(merges.back().pattern);
      }

    declare_optional_match_vars(optional_patterns(), seg.node_names, node_map, seg.relationship_names, rel_map);
    // The writes read the OPTIONAL MATCH variables too (NULL where unmatched).
    ir::NameSlotMap write_node_map = bound_node_map, write_rel_map = bound_rel_map;
    for (const auto& n : value_nodes) write_node_map.emplace(n, node_map.at(n));
    for (const auto& om : block.optional_matches)
      for (const auto& p : om.patterns)
        for (const auto& el : p.elements) {
          if (const auto* n = std::get_if<NodePattern>(&el)) {
            if (n->var && node_map.count(*n->var)) write_node_map.emplace(*n->var, node_map.at(*n->var));
          } else if (const auto& r = std::get<RelationPattern>(el); r.var && rel_map.count(*r.var)) {
            write_rel_map.emplace(*r.var, rel_map.at(*r.var));
          }
        }

    // 10. UNWIND sources.
    UnwindMaps um{LoweringScope{keys_of(node_map), keys_of(rel_map), false, {}},
                  SlotMaps{node_map, rel_map, path_map, value_map}};
    for (std::size_t i = 0; i < block.unwinds.size(); ++i)
      seg.unwind_sources.push_back(
          DALQ_TRY(lower_unwind_source(block.unwinds[i], scope.carried_values.size() + i, um)));

    // 11. OPTIONAL MATCH and its named paths.
    DALQ_TRY(lower_optional_clauses(bound_node_map, bound_rel_map));

    // 12. Projection.
    DALQ_TRY(lower_projection(match.segments));

    // 13. Writes, in clause order.
    std::set<std::string> bound_nodes = keys_of(write_node_map);
    CreateTables tables{value_map, write_node_map, write_rel_map, path_map};
    std::set<std::string> existing_refs;
    std::set<std::string> deleted_vars;  // bare variables of DELETE clauses
    std::set<std::string> merge_vars;    // variables of MERGE patterns
    std::vector<SetItem> set_items;      // every resolved SET item, for phase 15
    std::size_t merge_index = 0, create_index = 0;
    for (const auto& w : block.writes) {
      if (std::holds_alternative<BlockWrite::Merge>(w.v)) {
        const Clause::Merge& m = merges[merge_index++];
        const MergeLoweringScope ms{node_map, rel_map, value_map, bound_nodes, path_map};
        for (auto& op : DALQ_TRY(lower_merge_clause(m, ms))) seg.writes.push_back(std::move(op));
        // The clause's variables are bound for the writes after it.
        auto [nodes, rels] = pattern_var_name_lists(m.pattern);
        for (const auto& n : nodes) {
          bound_nodes.insert(n);
          if (auto it = node_map.find(n); it != node_map.end()) tables.nodes[n] = it->second;
        }
        for (const auto& r : rels)
          if (auto it = rel_map.find(r); it != rel_map.end()) tables.rels[r] = it->second;
        for (const auto& n : nodes) merge_vars.insert(n);
        for (const auto& r : rels) merge_vars.insert(r);
        continue;
      }
      if (std::holds_alternative<BlockWrite::Create>(w.v)) {
        LoweredCreate lc = DALQ_TRY(
            lower_create_clause(creates[create_index++], bound_nodes, tables, node_map, existing_refs));
        for (const auto& n : lc.created_nodes) {
          bound_nodes.insert(n);
          if (auto it = node_map.find(n); it != node_map.end()) tables.nodes[n] = it->second;
        }
        for (const auto& r : lc.created_rels)
          if (auto it = rel_map.find(r); it != rel_map.end()) tables.rels[r] = it->second;
        if (lc.op) seg.writes.push_back(WriteOp{std::move(*lc.op)});
      } else if (const auto* st = std::get_if<BlockWrite::Set>(&w.v)) {
        const SetLoweringScope ss{keys_of(node_map), keys_of(rel_map),
                                  std::set<std::string>(seg.value_names.begin(), seg.value_names.end()), std::nullopt};
        std::vector<SymSetItem> lowered;
        for (const auto& item : st->items) lowered.push_back(DALQ_TRY(lower_set_item(item, ss)));
        for (auto& item : DALQ_TRY(resolve_set_items(lowered, node_map, rel_map, value_map, path_map))) {
          set_items.push_back(item);
          seg.writes.push_back(WriteOp{WriteOp::Set{std::move(item)}});
        }
      } else if (const auto* d = std::get_if<BlockWrite::Delete>(&w.v)) {
        if (d->exprs.empty()) continue;
        auto targets =
            expand_write_paths(DALQ_TRY(lower_delete_targets(d->exprs, node_map, rel_map, path_map, value_map)));
        seg.writes.push_back(WriteOp{WriteOp::Delete{std::move(targets), d->detach}});
        // A deleted variable is no longer bound for a later CREATE.
        for (const auto& e : d->exprs)
          if (const auto* v = std::get_if<VarE>(&e.v)) {
            deleted_vars.insert(v->name);
            if (node_map.count(v->name)) {
              bound_nodes.erase(v->name);
              tables.nodes.erase(v->name);
            }
            if (rel_map.count(v->name)) tables.rels.erase(v->name);
          }
      }
    }

    // 14. Binds variables.
    SortedNames wanted = projection_names(block);
    wanted.insert(existing_refs.begin(), existing_refs.end());
    wanted.insert(deleted_vars.begin(), deleted_vars.end());
    wanted.insert(merge_vars.begin(), merge_vars.end());
    wanted.insert(create_path_vars.begin(), create_path_vars.end());
    SortedNames pattern_rels;
    for (const auto& m : merges)
      for (const auto& r : pattern_var_name_lists(m.pattern).second) pattern_rels.insert(r);
    for (const auto& p : block.patterns)
      for (const auto& el : p.elements)
        if (const auto* r = std::get_if<RelationPattern>(&el); r && r->var) pattern_rels.insert(*r->var);
    for (const auto& c : creates)
      for (const auto& p : c)
        if (p.var)
          for (const auto& el : p.elements)
            if (const auto* r = std::get_if<RelationPattern>(&el); r && r->var) pattern_rels.insert(*r->var);
    const std::set<std::string> unwind_set(unwind_aliases.begin(), unwind_aliases.end());
    const bool named_driver = !driver.starts_with("__");
    if (named_driver) seg.bind_vars.emplace_back(driver_slot, driver);
    for (const auto& n : wanted) {
      if (named_driver && n == driver) continue;
      const bool node_part = node_map.count(n) || unwind_set.count(n) || scope.node_slots.count(n);
      if (!node_part || !is_visible_alias(n)) continue;
      if (auto it = node_map.find(n); it != node_map.end()) seg.bind_vars.emplace_back(it->second, n);
      else if (n.starts_with("__merge_")) seg.bind_vars.emplace_back(driver_slot, n);
    }
    for (const auto& n : wanted)
      if (pattern_rels.count(n) && is_visible_alias(n)) seg.bind_vars.emplace_back(kNoSlot, n);

    // 15. Endpoints of relationships whose properties the SET items write or
    // the projection returns.
    std::set<SegSlot> bound_slots;
    for (const auto& [s, n] : seg.bind_vars)
      if (s != kNoSlot) bound_slots.insert(s);
    std::set<ir::Slot> prop_rels;
    for (const auto& item : set_items)
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SetItem::SetRelProperty> || std::is_same_v<T, SetItem::MergeRelMapLiteral> ||
                          std::is_same_v<T, SetItem::MergeRelExpr> || std::is_same_v<T, SetItem::ReplaceRelMapLiteral> ||
                          std::is_same_v<T, SetItem::ReplaceRelExpr>)
              prop_rels.insert(x.var);
          },
          item.v);
    if (seg.projection)
      for (const auto& item : seg.projection->items)
        if (const auto* ep = std::get_if<ir::ReturnItem::EdgeProperty>(&item.v)) prop_rels.insert(ep->var);
    for (ir::Slot r : prop_rels) {
      const RelPatternRecord* rec = nullptr;
      for (const auto& x : seg.relationship_patterns)
        if (x.index == r) rec = &x;
      if (!rec) continue;
      const SegSlot node_count = seg.node_names.size();
      if (rec->left < node_count && !bound_slots.count(rec->left)) {
        seg.bind_vars.emplace_back(rec->left, "__b" + std::to_string(rec->left) + "_from");
        bound_slots.insert(rec->left);
      }
      if (rec->right < node_count && !bound_slots.count(rec->right) && rec->right < seg.node_patterns.size()) {
        const auto& np = seg.node_patterns[rec->right];
        if (!np.labels.empty() || np.filter) {
          seg.bind_vars.emplace_back(rec->right, "__b" + std::to_string(rec->right) + "_to");
          bound_slots.insert(rec->right);
        }
      }
    }
    return std::move(seg);
  }

  Result<HybridSegment, EngineError> projection_road() {
    seg.node_names = scope.node_names;
    seg.relationship_names = scope.relationship_names;
    node_map = scope.node_slots;
    rel_map = scope.relationship_slots;
    path_map = scope.path_slots;
    seg.path_slots = path_map;
    DALQ_TRY(lower_projection({}));
    SortedNames wanted = projection_names(block);
    for (const auto& [n, s] : scope.node_slots)
      if (wanted.count(n)) seg.bind_vars.emplace_back(s, n);
    if (seg.bind_vars.empty())
      for (const auto& [n, s] : scope.node_slots) seg.bind_vars.emplace_back(s, n);
    std::sort(seg.bind_vars.begin(), seg.bind_vars.end());
    return std::move(seg);
  }
};

// The kind of a name of the segment: its node and relationship variables,
// but not the row values it holds (the staged pipeline reads the same sets).
BlockVarKind segment_var_kind(const HybridSegment& seg) {
  return [&seg](const std::string& n) -> std::optional<ir::GraphVarKind> {
    if (n.empty() || seg.row_sources.count(n)) return std::nullopt;
    for (const auto& x : seg.node_names)
      if (x == n) return ir::GraphVarKind::Node;
    for (const auto& x : seg.relationship_names)
      if (x == n) return ir::GraphVarKind::Edge;
    return std::nullopt;
  };
}

// The scope a WITH hands to the next block. Two aliases of one node (WITH a,
// a AS b) both stay bound: the second takes a slot of its own, as the next
// block's binds table holds one column per projected alias.
void scope_from_with(const HybridSegment& seg, BlockScope& next, const std::map<std::string, std::string>& old_sources) {
  const LoweredProjection& p = *seg.projection;
  auto place = [](std::vector<std::string>& names, ir::Slot slot, const std::string& alias) {
    ensure_len_at_least(names, slot);
    if (names[slot].empty() || names[slot] == alias) {
      names[slot] = alias;
    } else {
      names.push_back(alias);
    }
  };
  // Aliases first at their own slots, so a renamed copy never takes the slot
  // of the name it copies.
  std::vector<std::pair<ir::Slot, std::string>> nodes, rels;
  for (const auto& item : p.items) {
    if (const auto* n = std::get_if<ir::ReturnItem::Node>(&item.v)) nodes.emplace_back(n->var, n->alias);
    else if (const auto* e = std::get_if<ir::ReturnItem::Edge>(&item.v)) rels.emplace_back(e->var, e->alias);
    else if (const auto* pa = std::get_if<ir::ReturnItem::Path>(&item.v)) next.path_slots[pa->alias] = pa->var;
  }
  for (const auto& [s, a] : nodes) place(next.node_names, s, a);
  for (const auto& [s, a] : rels) place(next.relationship_names, s, a);

  std::set<std::string> graph_aliases;
  for (const auto& [s, a] : nodes) graph_aliases.insert(a);
  for (const auto& [s, a] : rels) graph_aliases.insert(a);
  // A computed node or relationship (coalesce(a, b) AS s) takes a slot of
  // its own after every projected variable.
  const BlockVarKind block_var = segment_var_kind(seg);
  for (const auto& item : p.items) {
    const std::string& alias = ir::return_item_alias(item);
    if (alias.starts_with("__") || graph_aliases.count(alias)) continue;
    auto kind = computed_entity_kind(p, item, block_var);
    if (!kind) continue;
    (*kind == ir::GraphVarKind::Node ? next.node_names : next.relationship_names).push_back(alias);
    graph_aliases.insert(alias);
  }
  for (const auto& [a, s] : next.path_slots) graph_aliases.insert(a);
  for (const auto& item : p.items) {
    const std::string& alias = ir::return_item_alias(item);
    if (alias.starts_with("__ob_") || graph_aliases.count(alias)) continue;
    next.carried_values.push_back(alias);
    std::optional<std::string> source;
    if (auto it = old_sources.find(alias); it != old_sources.end()) source = it->second;
    if (const auto* sc = std::get_if<ir::ReturnItem::Scalar>(&item.v))
      if (const auto* v = sc->expr.as<ir::SymExpr::Var>())
        if (auto it = old_sources.find(v->var); it != old_sources.end()) source = it->second;
    if (source) next.row_sources[alias] = *source;
  }
  next.node_slots = enumerate_names(next.node_names);
  next.relationship_slots = enumerate_names(next.relationship_names);
}

// The anonymous elements of a named OPTIONAL MATCH path get names, so that
// the binds table holds their ids and the path table can be filled from it.
std::optional<Block> with_named_optional_path_elements(const Block& block) {
  auto unnamed = [](const PatternElement& el) {
    return std::visit([](const auto& x) { return !x.var || x.var->empty(); }, el);
  };
  bool needed = false;
  for (const auto& om : block.optional_matches)
    for (const auto& p : om.patterns)
      if (p.var && std::any_of(p.elements.begin(), p.elements.end(), unnamed)) needed = true;
  if (!needed) return std::nullopt;
  Block copy = block;
  std::size_t k = 0;
  for (auto& om : copy.optional_matches)
    for (auto& p : om.patterns) {
      if (!p.var) continue;
      for (std::size_t i = 0; i < p.elements.size(); ++i)
        std::visit(
            [&](auto& x) {
              if (x.var && !x.var->empty()) return;
              const char* kind = std::is_same_v<std::decay_t<decltype(x)>, NodePattern> ? "n" : "r";
              x.var = fmt::format("__optp{}_{}{}", k, kind, i / 2);
            },
            p.elements[i]);
      ++k;
    }
  return copy;
}

// Property map values of the OPTIONAL MATCH items that read other variables
// join the items' WHERE before the block is read, so that the binds table
// holds the ids of the elements those conditions name.
Result<std::optional<Block>, EngineError> with_optional_inline_values_moved(const Block& block,
                                                                            const BlockScope& scope) {
  std::vector<std::string> values = scope.carried_values;
  for (const auto& u : block.unwinds) values.push_back(u.as_var);
  std::optional<Block> copy;
  for (std::size_t i = 0; i < block.optional_matches.size(); ++i) {
    const auto& om = block.optional_matches[i];
    auto moved = DALQ_TRY(
        move_inline_values_to_where(om.patterns, om.where_ ? &*om.where_ : nullptr, values, optional_inline_prefix(i)));
    if (!moved) continue;
    if (!copy) copy = block;
    copy->optional_matches[i].patterns = std::move(moved->patterns);
    copy->optional_matches[i].where_ = std::move(moved->where);
  }
  return copy;
}

}  // namespace

Result<HybridSegment, EngineError> lower_block_body(const FunctionCatalogue& catalogue, const Block& block_in,
                                                    const BlockScope& scope) {
  const std::optional<Block> named = with_named_optional_path_elements(block_in);
  const std::optional<Block> moved = DALQ_TRY(with_optional_inline_values_moved(named ? *named : block_in, scope));
  const Block& block = moved ? *moved : named ? *named : block_in;
  BlockScope copy = scope;
  BlockLowering l{catalogue, block, copy, {}, {}, {}, {}, {}, {}, {}, {}};
  return l.run();
}

Result<HybridSegment, EngineError> lower_hybrid_block(const FunctionCatalogue& catalogue, const Block& block_in,
                                                      BlockScope& scope) {
  const std::optional<Block> named = with_named_optional_path_elements(block_in);
  const std::optional<Block> moved = DALQ_TRY(with_optional_inline_values_moved(named ? *named : block_in, scope));
  const Block& block = moved ? *moved : named ? *named : block_in;
  BlockLowering l{catalogue, block, scope, {}, {}, {}, {}, {}, {}, {}, {}};
  HybridSegment seg = DALQ_TRY(l.run());
  BlockScope next;
  if (seg.projection && seg.projection->is_with) {
    scope_from_with(seg, next, scope.row_sources);
  } else {
    next.node_names = seg.node_names;
    next.relationship_names = seg.relationship_names;
    next.carried_values = seg.value_names;
    next.path_slots = scope.path_slots;
    next.row_sources = seg.row_sources;
    next.node_slots = enumerate_names(next.node_names);
    next.relationship_slots = enumerate_names(next.relationship_names);
  }
  scope = std::move(next);
  return seg;
}

}  // namespace dalq::lower
