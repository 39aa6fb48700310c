#include "core/backends/default/staged/block_plan_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "core/backends/default/sql/expr_walkers.h"
#include "core/engine/ir/expr_children.h"
#include "core/engine/ir/slot_reindex.h"

namespace dalq::staged {

namespace {

using RE = ir::ResExpr;

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Every element a constant (or a list or map of constants): Stage 3 spells
// such a list out as rows of a subquery.
bool is_constant_tree(const RE& e) {
  if (e.is<RE::Const>() || e.is<RE::PropertyConst>()) return true;
  if (const auto* l = e.as<RE::List>()) {
    for (const auto& i : l->items)
      if (!is_constant_tree(i)) return false;
    return true;
  }
  if (const auto* m = e.as<RE::Map>()) {
    for (const auto& kv : m->entries)
      if (!is_constant_tree(kv.second)) return false;
    return true;
  }
  return false;
}

bool is_literal_list(const RE& e) {
  if (const auto* c = e.as<RE::Const>()) {
    const auto& v = c->value;
    return std::holds_alternative<BoolListV>(v) || std::holds_alternative<IntListV>(v) ||
           std::holds_alternative<FloatListV>(v) || std::holds_alternative<StringListV>(v);
  }
  return e.is<RE::List>() && is_constant_tree(e);
}

VarLenSegment segment_of(const lower::SegmentPatternRecord& s, const std::vector<std::string>& rel_names) {
  VarLenSegment out;
  out.number = s.index;
  out.min_hops = s.range.min;
  out.max_hops = s.range.max;
  out.types = s.types;
  out.hop_predicate = s.filter;
  if (s.name) out.name = *s.name;
  if (s.name)
    for (std::size_t i = 0; i < rel_names.size(); ++i)
      if (rel_names[i] == *s.name) out.rel_var = i;
  out.from = s.left;
  out.to = s.right;
  out.direction = s.direction;
  out.pattern = s.group;
  out.ends_only = s.ends_only;
  return out;
}

// Relationship property operands renumbered into a component's own list.
void reindex_edge_operands(ir::ResFilter& f, const std::map<ir::Slot, ir::Slot>& m) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ir::ResFilter::Pred>) {
          auto fix = [&](ir::ResOperand& o) {
            if (auto* p = std::get_if<ir::ResOperand::Prop>(&o.v); p && p->kind == ir::GraphVarKind::Edge)
              if (auto it = m.find(p->var); it != m.end()) p->var = it->second;
          };
          fix(x.pred.lhs);
          if (x.pred.rhs) fix(*x.pred.rhs);
        } else if constexpr (std::is_same_v<T, ir::ResFilter::And> || std::is_same_v<T, ir::ResFilter::Or>) {
          for (auto& i : x.items) reindex_edge_operands(i, m);
        } else if constexpr (std::is_same_v<T, ir::ResFilter::Not>) {
          reindex_edge_operands(*x.item, m);
        }
      },
      f.v);
}

// Aliases whose fields an expression reads (alias.field of a row value). The
// iterator of a list comprehension reads an element, not a row value.
template <class V>
void row_field_aliases(const ir::IRExprT<V>& e, std::set<std::string>& out, std::vector<std::string>& iterators) {
  using X = ir::IRExprT<V>;
  if (const auto* r = e.template as<typename X::RowField>()) {
    if (std::find(iterators.begin(), iterators.end(), r->alias) == iterators.end()) out.insert(r->alias);
    return;
  }
  if (const auto* lc = e.template as<typename X::ListComprehension>()) {
    row_field_aliases(*lc->source, out, iterators);
    iterators.push_back(lc->iterator_alias);
    if (lc->condition) row_field_aliases(**lc->condition, out, iterators);
    if (lc->transform) row_field_aliases(**lc->transform, out, iterators);
    iterators.pop_back();
    return;
  }
  ir::for_each_expr_child(e, [&](const X& c) { row_field_aliases(c, out, iterators); });
}

template <class V>
void row_field_aliases(const ir::IRExprT<V>& e, std::set<std::string>& out) {
  std::vector<std::string> iterators;
  row_field_aliases(e, out, iterators);
}

void row_field_aliases(const ir::ResFilter& f, std::set<std::string>& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ir::ResFilter::Pred>) {
          auto operand = [&](const ir::ResOperand& o) {
            if (const auto* r = std::get_if<ir::ResOperand::RowField>(&o.v)) out.insert(r->alias);
            if (const auto* e = std::get_if<ir::ResOperand::Expr>(&o.v)) row_field_aliases(*e->expr, out);
          };
          operand(x.pred.lhs);
          if (x.pred.rhs) operand(*x.pred.rhs);
        } else if constexpr (std::is_same_v<T, ir::ResFilter::And> || std::is_same_v<T, ir::ResFilter::Or>) {
          for (const auto& i : x.items) row_field_aliases(i, out);
        } else if constexpr (std::is_same_v<T, ir::ResFilter::Not>) {
          row_field_aliases(*x.item, out);
        }
      },
      f.v);
}

// Every alias the block reads a field of: in written values, UNWIND lists,
// filters and projected expressions.
std::set<std::string> aliases_read_by_field(const lower::HybridSegment& seg) {
  std::set<std::string> out;
  for (const auto& w : seg.writes)
    if (const auto* c = std::get_if<lower::WriteOp::Create>(&w.v)) {
      for (const auto& n : c->nodes)
        for (const auto& [k, e] : n.expr_props) row_field_aliases(e, out);
      for (const auto& r : c->relationships)
        for (const auto& [k, e] : r.expr_props) row_field_aliases(e, out);
    } else if (const auto* s = std::get_if<lower::WriteOp::Set>(&w.v)) {
      lower::for_each_set_item_value(s->item, [&](const ir::ResExpr& v) { row_field_aliases(v, out); });
    } else if (const auto* d = std::get_if<lower::WriteOp::Delete>(&w.v)) {
      for (const auto& t : d->targets)
        if (const auto* x = t.as<lower::DeleteTarget::Expr>()) row_field_aliases(x->expr, out);
    } else {
      const lower::MergeHop& hop = std::holds_alternative<lower::WriteOp::Merge>(w.v)
                                       ? std::get<lower::WriteOp::Merge>(w.v).hop
                                       : std::get<lower::WriteOp::MergeBetween>(w.v).hop;
      for (const auto* n : {&hop.left, &hop.right})
        for (const auto& [k, e] : n->props) row_field_aliases(e, out);
      if (hop.rel)
        for (const auto& [k, e] : hop.rel->props) row_field_aliases(e, out);
      // The items' values: the same as for SET.
      const auto items = [&](const std::vector<lower::SetItem>& list) {
        for (const auto& item : list)
          lower::for_each_set_item_value(item, [&](const ir::ResExpr& v) { row_field_aliases(v, out); });
      };
      items(hop.left.on_create);
      items(hop.right.on_create);
      items(hop.on_create);
      items(hop.on_match);
    }
  for (const auto& u : seg.unwind_sources) row_field_aliases(u.expr, out);
  if (seg.global_filter) row_field_aliases(*seg.global_filter, out);
  for (const auto& n : seg.node_patterns)
    if (n.filter) row_field_aliases(*n.filter, out);
  for (const auto& r : seg.relationship_patterns)
    if (r.filter) row_field_aliases(*r.filter, out);
  if (seg.projection)
    for (const auto& item : seg.projection->items)
      if (const auto* sc = std::get_if<ir::ReturnItem::Scalar>(&item.v)) row_field_aliases(sc->expr, out);
  return out;
}

}  // namespace

std::vector<Component> read_shape_components(const ReadShape& shape, const std::vector<std::string>& node_names,
                                             const std::vector<std::string>& rel_names) {
  if (shape.nodes.size() < 2 || !shape.segments.empty()) return {};
  std::map<std::uint64_t, std::uint64_t> parent;
  for (const auto& n : shape.nodes) parent[n.slot] = n.slot;
  auto find = [&](std::uint64_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (const auto& r : shape.rels) {
    if (!parent.count(r.left) || !parent.count(r.right)) return {};
    parent[find(r.left)] = find(r.right);
  }
  // Components in the order of their first node.
  std::vector<std::uint64_t> roots;
  for (const auto& n : shape.nodes) {
    auto root = find(n.slot);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  if (roots.size() < 2) return {};
  std::vector<Component> out;
  for (std::size_t c = 0; c < roots.size(); ++c) {
    Component comp;
    comp.number = c;
    std::map<ir::Slot, ir::Slot> node_map, rel_map;
    for (const auto& n : shape.nodes) {
      if (find(n.slot) != roots[c]) continue;
      comp.node_slots.insert(n.slot);
      auto local = static_cast<ir::Slot>(comp.node_names.size());
      node_map[static_cast<ir::Slot>(n.slot)] = local;
      comp.node_names.push_back(n.slot < node_names.size() ? node_names[n.slot] : std::string());
    }
    for (const auto& n : shape.nodes) {
      if (find(n.slot) != roots[c]) continue;
      NodeElement e = n;
      e.slot = node_map.at(static_cast<ir::Slot>(n.slot));
      if (e.filter) ir::reindex_filter_vars(*e.filter, node_map);
      comp.nodes.push_back(std::move(e));
    }
    for (const auto& r : shape.rels) {
      if (find(r.left) != roots[c]) continue;
      comp.rel_slots.insert(r.index);
      auto local = static_cast<ir::Slot>(comp.rel_names.size());
      rel_map[static_cast<ir::Slot>(r.index)] = local;
      comp.rel_names.push_back(r.index < rel_names.size() ? rel_names[r.index] : std::string());
    }
    for (const auto& r : shape.rels) {
      if (find(r.left) != roots[c]) continue;
      RelElement e = r;
      e.index = rel_map.at(static_cast<ir::Slot>(r.index));
      e.left = node_map.at(static_cast<ir::Slot>(r.left));
      e.right = node_map.at(static_cast<ir::Slot>(r.right));
      if (e.filter) {
        ir::reindex_filter_vars(*e.filter, node_map);
        reindex_edge_operands(*e.filter, rel_map);
      }
      comp.rels.push_back(std::move(e));
    }
    out.push_back(std::move(comp));
  }
  return out;
}

BlockPlan block_plan_from_segment(const lower::HybridSegment& seg) {
  BlockPlan plan;

  // Variables. The scalar environment is the segment's value names; the
  // names whose value lives in "{0}__value" are the row aliases (BIND and
  // named row sources).
  plan.node_names = seg.node_names;
  plan.rel_names = seg.relationship_names;
  plan.value_names = seg.value_names;
  for (const auto& [alias, source] : seg.row_sources) plan.value_columns.insert(alias);

  // The read shape (empty when the block has no MATCH: Stage 3 always
  // starts from one).
  ReadShape shape;
  shape.nodes = seg.node_patterns;
  shape.rels = seg.relationship_patterns;
  for (const auto& s : seg.segment_patterns) shape.segments.push_back(segment_of(s, seg.relationship_names));
  for (const auto& n : shape.nodes)
    if (n.filter) plan.node_filters.emplace_back(n.slot, *n.filter);
  for (const auto& r : shape.rels)
    if (r.filter) plan.rel_filters.emplace_back(r.index, *r.filter);

  // Carried node variables: bound by the previous block, neither matched
  // nor created here.
  std::set<std::string> created;
  for (const auto& w : seg.writes)
    if (const auto* c = std::get_if<lower::WriteOp::Create>(&w.v))
      for (const auto& n : c->nodes)
        if (n.var) created.insert(*n.var);
  for (std::size_t i = shape.nodes.size(); i < seg.node_names.size(); ++i) {
    const std::string& n = seg.node_names[i];
    if (!n.empty() && !starts_with(n, "__") && !created.count(n)) plan.carried_slots.push_back(static_cast<ir::Slot>(i));
  }

  plan.where_ = seg.global_filter;
  // A WHERE of a block that writes must hold before the writes: Stage 3
  // deletes the failing rows instead of leaving the WHERE to the projection.
  plan.mutating_where = !seg.writes.empty() && seg.global_filter.has_value();
  // Correlated joins only pay where a WHERE can tie an unbound endpoint of a
  // relationship to a bound node.
  plan.property_correlated_joins = seg.global_filter.has_value() && !shape.rels.empty();

  // Row drivers.
  const bool graph = !shape.nodes.empty() || !shape.rels.empty() || !shape.segments.empty();
  // An UNWIND whose elements are rows (the block reads fields of them) is a
  // row alias too: its value and fields get binds columns of their own.
  const std::set<std::string> field_read = aliases_read_by_field(seg);
  // Slots of late aliases: a list that reads one is late too.
  std::set<ir::Slot> late_slots;
  auto reads_late = [&](const RE& e) {
    bool found = false;
    std::function<void(const RE&)> walk = [&](const RE& x) {
      if (const auto* v = x.as<RE::Var>(); v && late_slots.count(v->var)) found = true;
      ir::for_each_expr_child(x, walk);
    };
    walk(e);
    return found;
  };
  // A variable-length relationship's list is filled by its walk, after the
  // base fill: an UNWIND of it (or of a list built from it) is late too.
  auto mark_walked_list = [&](const lower::SegmentPatternRecord& s) {
    if (!s.name) return;
    auto it = std::find(seg.value_names.begin(), seg.value_names.end(), *s.name);
    if (it != seg.value_names.end()) late_slots.insert(static_cast<ir::Slot>(it - seg.value_names.begin()));
  };
  for (const auto& s : seg.segment_patterns) mark_walked_list(s);
  for (const auto& om : seg.optional_matches)
    for (const auto& s : om.match.segments) mark_walked_list(s);
  // An UNWIND written after an OPTIONAL MATCH that reads graph values reads
  // the OPTIONAL MATCH's: it is expanded after it, never in the base fill.
  const std::size_t after_optional = seg.optional_matches.empty() ? seg.unwind_sources.size()
                                                                   : seg.optional_matches.front().unwinds_before;
  for (std::size_t i = 0; i < seg.unwind_sources.size(); ++i) {
    const auto& u = seg.unwind_sources[i];
    UnwindItem item;
    item.expr = u.expr;
    item.alias = u.column < seg.value_names.size() ? seg.value_names[u.column] : std::string();
    item.position = i;
    plan.unwind_items.push_back(item);
    if (item.alias.empty()) continue;
    if (seg.row_sources.count(item.alias)) {
      plan.row_aliases.push_back(item.alias);
      plan.bound_row_sources.push_back(item.alias);
      continue;
    }
    if (field_read.count(item.alias)) plan.row_aliases.push_back(item.alias);
    if (is_literal_list(item.expr)) {
      plan.literal_unwinds.push_back(item);
    } else if ((graph || i >= after_optional) && (expr_reads_graph(item.expr) || reads_late(item.expr))) {
      late_slots.insert(static_cast<ir::Slot>(u.column));
      // A list that reads matched variables is expanded per binding row once
      // the base fill is done (a range too: its bounds may). Any other list
      // drives the fill, so the pattern and the WHERE see its values.
      plan.late_unwinds.push_back(item);
    } else if (item.expr.is<RE::Range>()) {
      plan.range_unwinds.push_back(item);
    } else {
      plan.list_unwinds.push_back(item);
    }
  }
  plan.row_sources = seg.row_sources;
  plan.index_calls = seg.index_calls;

  // Named paths: every path is stored in its path table, one row per element
  // of the path of each binding row.
  for (const auto& b : seg.path_bindings) {
    NamedPath p;
    p.number = b.path;
    p.path_var = b.path;
    p.nodes.assign(b.nodes.begin(), b.nodes.end());
    p.rels.assign(b.rels.begin(), b.rels.end());
    p.hops = b.hops;
    // A path with walked segments is written from their walked relationships.
    const std::size_t hops = b.hops.empty() ? b.rels.size() : b.hops.size();
    if (!b.nodes.empty() && b.nodes.size() == hops + 1) plan.materialized_paths.insert(p.number);
    plan.named_paths.push_back(std::move(p));
  }

  for (const auto& [name, slot] : seg.path_slots) plan.path_names.emplace(name, slot);

  // OPTIONAL MATCH parts, in clause order.
  for (std::size_t i = 0; i < seg.optional_matches.size(); ++i) {
    const lower::LoweredOptionalMatch& om = seg.optional_matches[i];
    OptionalPart part;
    part.node_names = om.node_names;
    part.rel_names = om.relationship_names;
    // Anonymous elements are local to the part: names of their own keep them
    // apart from the anonymous elements of the MATCH and of other parts.
    for (std::size_t j = 0; j < part.node_names.size(); ++j)
      if (starts_with(part.node_names[j], "__anon_n")) part.node_names[j] = fmt::format("__opt{}_n{}", i, j);
    for (std::size_t j = 0; j < part.rel_names.size(); ++j)
      if (starts_with(part.rel_names[j], "__anon_r")) part.rel_names[j] = fmt::format("__opt{}_r{}", i, j);
    part.shared_nodes = om.shared_nodes;
    part.shared_rels = om.shared_rels;
    part.unwinds_before = om.unwinds_before;
    part.nodes = om.match.nodes;
    part.rels = om.match.rels;
    part.segment_base = lower::optional_segment_base(seg, i);
    for (const auto& s : om.match.segments) {
      part.segments.push_back(segment_of(s, part.rel_names));
      part.segments.back().number += part.segment_base;
    }
    for (const auto& n : part.nodes)
      if (n.filter) part.node_filters.emplace_back(n.slot, *n.filter);
    for (const auto& r : part.rels)
      if (r.filter) part.rel_filters.emplace_back(r.index, *r.filter);
    part.where_ = om.where_;
    plan.optionals.push_back(std::move(part));
  }

  plan.components = read_shape_components(shape, seg.node_names, seg.relationship_names);
  plan.read_shape = std::move(shape);
  plan.writes = seg.writes;
  plan.projection = seg.projection;
  return plan;
}

}  // namespace dalq::staged
