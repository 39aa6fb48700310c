#include "core/backends/default/sql/read_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/engine/ir/expr_children.h"
#include "core/backends/default/sql/global_pred.h"
#include "core/backends/default/sql/limited_projection.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/read_segments.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/ordered_limit_read.h"
#include "core/backends/default/sql/read_special_shapes.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/shape_estimates.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/filter_dnf.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using ir::Slot;
using RI = ir::ReturnItem;
using SqlResult = Result<std::string, EngineError>;

enum class EntityMode : uint8_t { Limited, Inline, Cte };

std::vector<lower::PathBinding> path_bindings_of(const lower::MatchLowering& m) {
  std::vector<lower::PathBinding> out;
  out.reserve(m.paths.size());
  for (const auto& p : m.paths) {
    lower::PathBinding b;
    b.path = static_cast<Slot>(p.index);
    for (auto n : p.nodes) b.nodes.push_back(static_cast<Slot>(n));
    for (auto r : p.rels) b.rels.push_back(static_cast<Slot>(r));
    out.push_back(std::move(b));
  }
  return out;
}

const lower::PathBinding* binding_of(const std::vector<lower::PathBinding>& paths, Slot var) {
  for (const auto& b : paths)
    if (b.path == var) return &b;
  return nullptr;
}

bool is_node_item(const RI& item) {
  return std::holds_alternative<RI::Node>(item.v) || std::holds_alternative<RI::NodeProperty>(item.v) ||
         std::holds_alternative<RI::NodeId>(item.v);
}

std::optional<Slot> node_item_slot(const RI& item) {
  if (const auto* n = std::get_if<RI::Node>(&item.v)) return n->var;
  if (const auto* n = std::get_if<RI::NodeProperty>(&item.v)) return n->var;
  if (const auto* n = std::get_if<RI::NodeId>(&item.v)) return n->var;
  return std::nullopt;
}

// Whether a RETURN expression reads only constants, the chain's nodes (by
// name) and the named path: row fields, runtime references, NaN, list
// comprehensions and pattern counts are not rows of a path enumeration.
bool expr_reads_only_chain(const ir::SymExpr& e, const lower::MatchLowering& m, const std::string& path_name) {
  using E = ir::SymExpr;
  using G = ir::Graph<std::string>;
  const auto is_node = [&](const std::string& v) { return !v.empty() && m.node_map.count(v) > 0; };
  const auto is_path = [&](const std::string& v) { return !path_name.empty() && v == path_name; };
  if (const auto* g = e.as<E::Graph>()) {
    return std::visit(
        [&](const auto& a) -> bool {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, G::NodeId> || std::is_same_v<T, G::Labels> ||
                        std::is_same_v<T, G::HasLabel>)
            return is_node(a.var);
          else if constexpr (std::is_same_v<T, G::Prop> || std::is_same_v<T, G::Keys> ||
                             std::is_same_v<T, G::Properties> || std::is_same_v<T, G::KeyValueStrings>)
            return a.kind == ir::GraphVarKind::Node && is_node(a.var);
          else if constexpr (std::is_same_v<T, G::PathNodes> || std::is_same_v<T, G::PathRels> ||
                             std::is_same_v<T, G::PathLength>)
            return is_path(a.var);
          else
            return false;
        },
        g->g.v);
  }
  if (e.is<E::Var>() || e.is<E::RowField>() || e.is<E::RuntimeNodeRef>() || e.is<E::RuntimeEdgeRef>() ||
      e.is<E::RuntimePathRef>() || e.is<E::RuntimeNan>() || e.is<E::ListComprehension>() ||
      e.is<E::PatternCount>() || e.is<E::PatternComprehension>())
    return false;
  bool ok = true;
  ir::for_each_expr_child(e, [&](const E& c) { ok = ok && expr_reads_only_chain(c, m, path_name); });
  return ok;
}

// Whether an expression reads the named path.
bool expr_uses_named_path(const ir::SymExpr& e, const std::string& path_name) {
  using E = ir::SymExpr;
  using G = ir::Graph<std::string>;
  if (const auto* g = e.as<E::Graph>()) {
    if (const auto* p = std::get_if<G::PathNodes>(&g->g.v)) return p->var == path_name;
    if (const auto* p = std::get_if<G::PathRels>(&g->g.v)) return p->var == path_name;
    if (const auto* p = std::get_if<G::PathLength>(&g->g.v)) return p->var == path_name;
    return false;
  }
  bool found = false;
  ir::for_each_expr_child(e, [&](const E& c) { found = found || expr_uses_named_path(c, path_name); });
  return found;
}

// A node whose filter no index answers (ENDS WITH, CONTAINS, ...) is tested
// in the main WHERE, and SQLite, which cannot weigh such a test, drives the
// join from a relationship type's index and tests the node's property once
// per relationship. Where the graph-shape statistics show one of the node's
// labels holding fewer nodes than every relationship at the node has of its
// types, the node's set is read first instead: its filter is written as its
// filter CTE (each of the label's nodes tested once) and the relationships
// are found from the nodes that pass, through the index by that end. One
// node per component of the pattern, the smallest, and only where nothing
// else anchors the component; nodes at the ends of variable-length walks
// keep the walks' own order.
void anchor_filtered_nodes_by_shape(const ReadEmitContext& ctx, const lower::MatchLowering& m, ReadAnchors& a) {
  if (!ctx.fast_read_shapes || a.deferred_nodes.empty()) return;
  const std::vector<Slot> comp = read_components(m);
  std::set<Slot> anchored;
  for (Slot s : a.anchor_nodes) anchored.insert(comp[s]);
  for (const auto& rel : m.rels)
    if (a.filter_rels.count(static_cast<Slot>(rel.index)) && rel.left < comp.size()) anchored.insert(comp[rel.left]);
  std::map<Slot, std::pair<int64_t, Slot>> best;  // component -> (nodes, slot)
  for (Slot s : a.deferred_nodes) {
    const auto& node = m.nodes[s];
    if (anchored.count(comp[s]) || node.labels.empty() || !node_filter_cte_writable(node)) continue;
    const bool walk_end = std::any_of(m.segments.begin(), m.segments.end(),
                                      [&](const auto& seg) { return seg.left == s || seg.right == s; });
    if (walk_end) continue;
    std::optional<int64_t> nodes;
    for (const std::string& label : node.labels) {
      auto id = lookup_label_type_id(*ctx.catalog, ctx.conn, label);
      if (!id.ok() || !id.value()) return;
      const auto n = shape_label_nodes(ctx, *id.value());
      if (!n) return;
      nodes = nodes ? std::min(*nodes, *n) : *n;
    }
    std::optional<int64_t> rels;
    bool known = true;
    for (const auto& rel : m.rels) {
      if (rel.left != s && rel.right != s) continue;
      auto t = edge_type_ids(ctx, rel);
      if (!t.ok() || !t.value().missing.empty()) {
        known = false;
        break;
      }
      const auto n = shape_relationships(ctx, t.value().ids);
      if (!n) return;
      rels = rels ? std::min(*rels, *n) : *n;
    }
    if (!known || !rels || !nodes || *nodes >= *rels) continue;
    auto [at, added] = best.try_emplace(comp[s], *nodes, s);
    if (!added && *nodes < at->second.first) at->second = {*nodes, s};
  }
  for (const auto& [c, pick] : best) {
    a.filter_nodes.insert(pick.second);
    a.anchor_nodes.insert(pick.second);
    a.deferred_nodes.erase(pick.second);
  }
}

struct Emitter {
  const ReadEmitContext& ctx;
  const ReadPlan& plan;
  const lower::MatchLowering& m;
  // The projection with names of its own for items that share one, where a
  // wrapper reads the projected columns by name.
  std::optional<lower::LoweredProjection> own_names;
  const lower::LoweredProjection& proj;
  TableAliasAllocator aliases;
  std::vector<lower::PathBinding> paths;
  std::vector<ReadVarlenSegment> segments;
  ReadAnchors anchors;
  EntityMode mode = EntityMode::Cte;
  ReadEntitySets sets;
  bool wrap = false;

  Emitter(const ReadEmitContext& c, const ReadPlan& p)
      : ctx(c),
        plan(p),
        m(p.match),
        own_names(needs_proj_wrap(p.projection) || late_materialisation_applies(p.projection)
                      ? own_inner_names(p.projection)
                      : std::nullopt),
        proj(own_names ? *own_names : p.projection),
        paths(path_bindings_of(p.match)),
        segments(read_varlen_segments(p.match)) {}

  const std::string& alias(Slot slot) { return aliases.alias_for_index(slot); }

  // A node's id where no row of the node table is joined for it: the column
  // of the row that proves the node exists.
  std::map<size_t, std::string> node_id_cols;
  std::string node_id(Slot slot) {
    if (auto it = node_id_cols.find(slot); it != node_id_cols.end()) return it->second;
    return alias(slot) + ".node_id";
  }

  ReadExprScope scope(bool self_contained) {
    ReadExprScope s;
    s.site = ExprSite::Read;
    s.node_vars = m.node_names;
    s.rel_vars = m.rel_names;
    s.path_bindings = paths;
    s.segments = segments;
    for (const auto& [name, slot] : m.path_map) s.path_vars.emplace(name, slot);
    s.node_aliases = &aliases;
    s.node_id_cols = &node_id_cols;
    s.self_contained_entities = self_contained;
    s.joined_node_props = &joined_node_props;
    return s;
  }

  // The node properties every road joins beside the projection (the items
  // that are a node's property), read by the items' expressions too.
  std::map<std::pair<size_t, std::string>, std::string> joined_node_props;
  void note_joined_node_props() {
    for (const auto& item : proj.items)
      if (const auto* p = std::get_if<RI::NodeProperty>(&item.v))
        joined_node_props.emplace(std::pair<size_t, std::string>(p->var, p->key),
                                  node_prop_alias(p->var, p->key) + ".value");
  }

  void prepare() {
    // Aliases in slot order, so the text does not depend on which item
    // happens to name a node first.
    for (Slot s = 0; s < m.nodes.size(); ++s) alias(s);
    note_joined_node_props();
    anchors = choose_read_anchors(m);
    anchor_filtered_nodes_by_shape(ctx, m, anchors);
    const bool deferred = !anchors.deferred_nodes.empty() || !anchors.deferred_rels.empty();
    if (late_materialisation_applies(proj)) mode = EntityMode::Limited;
    else if (limit_pushdown_allowed(proj) || deferred) mode = EntityMode::Inline;
    else mode = EntityMode::Cte;

    auto add_path_members = [&](Slot var) {
      if (const auto* b = binding_of(paths, var)) {
        sets.nodes.insert(b->nodes.begin(), b->nodes.end());
        sets.rels.insert(b->rels.begin(), b->rels.end());
      }
    };
    for (const auto& item : proj.items) {
      if (mode == EntityMode::Cte) {
        if (const auto* n = std::get_if<RI::Node>(&item.v)) sets.nodes.insert(n->var);
        else if (const auto* e = std::get_if<RI::Edge>(&item.v)) sets.rels.insert(e->var);
        else if (const auto* p = std::get_if<RI::Path>(&item.v)) add_path_members(p->var);
        else if (const auto* p = std::get_if<RI::PathNodes>(&item.v)) add_path_members(p->var);
        else if (const auto* p = std::get_if<RI::PathRels>(&item.v)) add_path_members(p->var);
      }
      if (const auto* t = std::get_if<RI::EdgeType>(&item.v)) sets.type_read.insert(t->var);
      if (const auto* s = std::get_if<RI::Scalar>(&item.v)) collect_expr_type_vars(s->expr, m.rel_map, sets.type_read);
      if (const auto* a = std::get_if<RI::Agg>(&item.v)) {
        if (const auto* t = std::get_if<ir::AggArg::EdgeType>(&a->item.arg.v)) sets.type_read.insert(t->var);
        if (const auto* x = std::get_if<ir::AggArg::Expr>(&a->item.arg.v))
          collect_expr_type_vars(x->expr, m.rel_map, sets.type_read);
      }
    }
    if (m.global_filter) collect_filter_type_vars(*m.global_filter, sets.type_read);
    for (Slot s : anchors.deferred_rels)
      if (m.rels[s].filter) collect_filter_type_vars(*m.rels[s].filter, sets.type_read);
    for (Slot s : anchors.deferred_nodes)
      if (m.nodes[s].filter) collect_filter_type_vars(*m.nodes[s].filter, sets.type_read);
    wrap = needs_proj_wrap(proj);
  }

  // The SELECT list: one "value AS alias" line per item, with the scalars
  // computed after aggregation left out when `skip_post_agg` (the wrapper
  // computes them).
  SqlResult select_list(bool skip_post_agg) {
    std::string out;
    for (const auto& item : proj.items) {
      if (const auto* s = std::get_if<RI::Scalar>(&item.v);
          skip_post_agg && s && proj.aggregating && s->phase == ir::ProjectionPhase::PostAgg)
        continue;
      std::string v = DALQ_TRY(item_sql(item));
      if (!out.empty()) out += ",\n";
      out += fmt::format("    {} AS {}", v, quote_sql_ident(ir::return_item_alias(item)));
    }
    if (!out.empty()) out += "\n";
    return out;
  }

  // The SQL of one projected item.
  SqlResult item_sql(const RI& item) {
    return std::visit(
        [&](const auto& it) -> SqlResult {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, RI::Node>) {
            const std::string& a = alias(it.var);
            if (mode == EntityMode::Limited) return a + ".node_id";
            if (mode == EntityMode::Inline) return sql_tagged_blob(0x33, sql_node_var_entity_json(a));
            return sql_tagged_blob(0x33, node_entity_json_sql(it.var, a));
          } else if constexpr (std::is_same_v<T, RI::Edge>) {
            if (mode == EntityMode::Limited) return fmt::format("e{}.id", it.var);
            if (mode == EntityMode::Inline) return sql_tagged_blob(0x34, sql_edge_var_entity_json(it.var));
            return sql_tagged_blob(0x34, edge_entity_json_sql(it.var));
          } else if constexpr (std::is_same_v<T, RI::NodeId>) {
            return node_id(it.var);
          } else if constexpr (std::is_same_v<T, RI::EdgeId>) {
            return fmt::format("e{}.id", it.var);
          } else if constexpr (std::is_same_v<T, RI::EdgeType>) {
            return fmt::format("e{}t.type", it.var);
          } else if constexpr (std::is_same_v<T, RI::NodeProperty>) {
            return node_prop_alias(it.var, it.key) + ".value";
          } else if constexpr (std::is_same_v<T, RI::EdgeProperty>) {
            return edge_prop_alias(it.var, it.key) + ".value";
          } else if constexpr (std::is_same_v<T, RI::Path>) {
            return path_value_sql(it.var, scope(mode != EntityMode::Cte));
          } else if constexpr (std::is_same_v<T, RI::PathNodes>) {
            return path_nodes_sql(it.var, scope(mode != EntityMode::Cte));
          } else if constexpr (std::is_same_v<T, RI::PathRels>) {
            return path_rels_sql(it.var, scope(mode != EntityMode::Cte));
          } else if constexpr (std::is_same_v<T, RI::PathLength>) {
            auto r = path_length_sql(it.var, paths, segments);
            if (!r) return make_err(EngineError::internal(std::move(r).error()));
            return std::move(r).value();
          } else if constexpr (std::is_same_v<T, RI::Scalar>) {
            return scalar_expr_sql_inner(it.expr, scope(true));
          } else {
            return agg_call_sql(it.item, scope(true));
          }
        },
        item.v);
  }

  // Nodes grouped by a column equal to their id (a relationship's end), which
  // an index of the relationships may hand out in order.
  std::map<Slot, std::string> group_cols;

  // A node grouped by its id at the end of a directed relationship is
  // grouped by that end's column, which the join makes equal to it: the
  // relationship index by type then that end hands the rows out in its
  // order, where the node's id would be sorted.
  void group_by_relationship_ends() {
    if (!proj.aggregating) return;
    for (const auto& item : proj.items) {
      const auto* n = std::get_if<RI::NodeId>(&item.v);
      if (n == nullptr || group_cols.count(n->var)) continue;
      for (const auto& rel : m.rels) {
        if (rel.direction == ir::IRDirection::Any || (rel.left != n->var && rel.right != n->var)) continue;
        const bool from = (rel.left == n->var) == (rel.direction == ir::IRDirection::Right);
        group_cols[n->var] = fmt::format("e{}.{}", rel.index, from ? "from_node" : "to_node");
        break;
      }
    }
  }

  // The grouping key of an item, when it is one.
  Result<std::optional<std::string>, EngineError> group_key(const RI& item) {
    using Out = std::optional<std::string>;
    if (const auto* n = std::get_if<RI::Node>(&item.v)) return Out(alias(n->var) + ".node_id");
    if (const auto* n = std::get_if<RI::NodeId>(&item.v)) {
      if (auto it = group_cols.find(n->var); it != group_cols.end()) return Out(it->second);
      return Out(node_id(n->var));
    }
    if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) return Out(node_prop_alias(p->var, p->key) + ".value");
    if (const auto* p = std::get_if<RI::EdgeProperty>(&item.v)) return Out(edge_prop_alias(p->var, p->key) + ".value");
    if (const auto* e = std::get_if<RI::Edge>(&item.v)) return Out(fmt::format("e{}.id", e->var));
    if (const auto* e = std::get_if<RI::EdgeId>(&item.v)) return Out(fmt::format("e{}.id", e->var));
    if (const auto* t = std::get_if<RI::EdgeType>(&item.v)) return Out(fmt::format("e{}t.type", t->var));
    if (std::holds_alternative<RI::PathLength>(item.v)) {
      auto r = item_sql(item);
      if (!r) return make_err(std::move(r).error());
      return Out(std::move(r).value());
    }
    if (const auto* s = std::get_if<RI::Scalar>(&item.v); s && s->phase == ir::ProjectionPhase::PreAgg) {
      auto r = item_sql(item);
      if (!r) return make_err(std::move(r).error());
      return Out(std::move(r).value());
    }
    return Out();
  }

  // A node property's grouping key: its stored value as it is while the key
  // holds no value stored as a blob (lists, maps, booleans, temporal values),
  // whose equal values may differ in their bytes; one probe of the index of
  // such values per run tells, so the rows are grouped on the plain column.
  std::string node_value_group_key(const std::string& key, const std::string& value, std::string by_kind) {
    if (by_kind == value || !ctx.fast_read_shapes || !has_node_property_other_index(ctx.conn)) return by_kind;
    const auto id = lookup_key_id(*ctx.catalog, ctx.conn, key);
    if (!id.ok() || !id.value()) return by_kind;
    return fmt::format(
        "CASE WHEN EXISTS (SELECT 1 FROM node_property AS o INDEXED BY {0} WHERE o.key_id = {1} AND {2}) THEN {3} ELSE "
        "{4} END",
        kNodePropertyOtherIndex, *id.value(), kNodePropertyOtherTestOfO, by_kind, value);
  }

  // The GROUP BY of an aggregating projection: every item that is a key.
  Status<EngineError> group_by_clause(std::string& sql) {
    if (!proj.aggregating) return Unit{};
    std::vector<std::string> keys;
    for (const auto& item : proj.items) {
      auto k = DALQ_TRY(group_key(item));
      if (!k) continue;
      std::string key = sql_distinct_key(item, sql_unpositional_term(*k));
      if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) key = node_value_group_key(p->key, *k, key);
      keys.push_back(std::move(key));
    }
    if (!keys.empty()) {
      sql += "\nGROUP BY ";
      for (size_t k = 0; k < keys.size(); ++k) sql += (k ? ", " : "") + keys[k];
      sql += "\n";
    }
    return Unit{};
  }

  Status<EngineError> anchor_expansion_ctes(std::string& out) {
    for (const auto& rel : m.rels) {
      if (rel.direction != ir::IRDirection::Any) continue;
      std::optional<Slot> anchor;
      if (anchors.anchor_nodes.count(static_cast<Slot>(rel.left))) anchor = static_cast<Slot>(rel.left);
      else if (anchors.anchor_nodes.count(static_cast<Slot>(rel.right))) anchor = static_cast<Slot>(rel.right);
      if (!anchor) continue;
      const EdgeTypeIds t = DALQ_TRY(edge_type_ids(ctx, rel));
      if (!t.missing.empty()) continue;
      const std::string types = t.ids.empty() ? std::string()
                                              : fmt::format("\n     AND e.type_id IN ({})",
                                                            join_ids_comma_space(t.ids, t.ids.size()));
      if (!out.empty()) out += ",\n";
      out += fmt::format(
          "e{0}_any AS (\n  SELECT anchor.node_id AS anchor_node_id, e.id, e.from_node, e.to_node, e.type_id\n    FROM "
          "{1} anchor\n    JOIN edge e INDEXED BY idx_edge_from_type_to_id\n      ON e.from_node = anchor.node_id{2}\n "
          " UNION ALL\n  SELECT anchor.node_id AS anchor_node_id, e.id, e.from_node, e.to_node, e.type_id\n    FROM "
          "{1} anchor\n    JOIN edge e INDEXED BY idx_edge_to_type_from_id\n      ON e.to_node = anchor.node_id{2}\n  "
          "   AND e.from_node <> e.to_node\n)\n",
          rel.index, node_filter_alias(anchors.filter_nodes, *anchor), types);
      expansions[static_cast<Slot>(rel.index)] = *anchor;
    }
    return Unit{};
  }
  std::map<Slot, Slot> expansions;  // relationship -> anchor node of its expansion CTE

  // Nodes the plain read joins no row for: a relationship's end proves the
  // node exists, so one that has no labels or filter, and of which only the
  // id or properties are read, is the end of the first relationship reaching
  // it (which must be directed and reach it before any other does).
  std::map<Slot, Slot> rowless_nodes;  // node -> the relationship whose end it is
  void choose_rowless_nodes(bool limit_pushed) {
    if (!ctx.fast_read_shapes || limit_pushed || mode == EntityMode::Limited || !m.segments.empty() ||
        !m.paths.empty() || m.global_filter || !anchors.deferred_nodes.empty() || !anchors.deferred_rels.empty() ||
        !std::holds_alternative<std::monostate>(proj.filter))
      return;
    std::set<Slot> whole;
    for (const auto& item : proj.items) {
      if (const auto* n = std::get_if<RI::Node>(&item.v)) {
        whole.insert(n->var);
      } else if (const auto* a = std::get_if<RI::Agg>(&item.v)) {
        using A = ir::AggArg;
        const auto& v = a->item.arg.v;
        if (!std::holds_alternative<A::Star>(v) && !std::holds_alternative<A::NodeId>(v) &&
            !std::holds_alternative<A::NodeProp>(v) && !std::holds_alternative<A::EdgeId>(v) &&
            !std::holds_alternative<A::EdgeProp>(v) && !std::holds_alternative<A::EdgeType>(v))
          return;
        if (a->item.percentile) return;
      } else if (!std::holds_alternative<RI::NodeId>(item.v) && !std::holds_alternative<RI::NodeProperty>(item.v) &&
                 !std::holds_alternative<RI::Edge>(item.v) && !std::holds_alternative<RI::EdgeId>(item.v) &&
                 !std::holds_alternative<RI::EdgeProperty>(item.v) && !std::holds_alternative<RI::EdgeType>(item.v)) {
        return;
      }
    }
    std::set<Slot> open;  // may still be rowless: no relationship has reached them
    for (Slot s = 1; s < m.nodes.size(); ++s)
      if (m.nodes[s].labels.empty() && !m.nodes[s].filter && !anchors.filter_nodes.count(s) &&
          !anchors.anchor_nodes.count(s) && !sets.nodes.count(s) && !whole.count(s))
        open.insert(s);
    for (const auto& rel : m.rels)
      for (const auto s : {static_cast<Slot>(rel.left), static_cast<Slot>(rel.right)}) {
        if (!open.erase(s)) continue;
        if (rel.direction == ir::IRDirection::Any) continue;
        const auto i = static_cast<Slot>(rel.index);
        rowless_nodes.emplace(s, i);
        const bool from = (s == static_cast<Slot>(rel.left)) == (rel.direction == ir::IRDirection::Right);
        node_id_cols[s] = fmt::format("e{}.{}", i, from ? "from_node" : "to_node");
      }
  }

  Status<EngineError> relationship_joins(std::string& out) {
    std::set<Slot> bound = anchors.anchor_nodes;
    std::map<std::string, size_t> named;  // relationship name -> first position in m.rels
    for (size_t k = 0; k < m.rels.size(); ++k) {
      const auto& rel = m.rels[k];
      const auto i = static_cast<Slot>(rel.index);
      const auto left = static_cast<Slot>(rel.left), right = static_cast<Slot>(rel.right);
      // An end without a row of its own that this relationship reaches first
      // is its column: no term ties it (a self-loop's other end still does).
      const auto first_reached = [&](Slot s) {
        const auto it = rowless_nodes.find(s);
        return it != rowless_nodes.end() && it->second == i;
      };
      const bool left_defined = first_reached(left), right_defined = first_reached(right) && right != left;
      const std::string F = node_id(left), T = node_id(right);
      const bool filtered = anchors.filter_rels.count(i) > 0;
      std::string hint, type_test;
      if (!rel.types.empty()) {
        const EdgeTypeIds t = DALQ_TRY(edge_type_ids(ctx, rel));
        if (t.missing.empty()) {
          if (rel.direction == ir::IRDirection::Right || rel.direction == ir::IRDirection::Left) {
            const bool out_dir = rel.direction == ir::IRDirection::Right;
            if (bound.count(left))
              hint = out_dir ? " INDEXED BY idx_edge_from_type_to_id" : " INDEXED BY idx_edge_to_type_from_id";
            else if (bound.count(right))
              hint = out_dir ? " INDEXED BY idx_edge_to_type_from_id" : " INDEXED BY idx_edge_from_type_to_id";
            if (!hint.empty()) type_test = sql_type_in(fmt::format("e{}", i), t.ids);
          } else if (!filtered) {
            type_test = sql_type_in(fmt::format("e{}", i), t.ids);
          }
        }
      }
      std::string terms;
      const std::string& name = m.rel_names[i];
      std::optional<size_t> same;
      if (!name.empty()) {
        if (auto it = named.find(name); it != named.end()) same = it->second;
        else named.emplace(name, k);
      }
      if (same) {
        const auto& prev = m.rels[*same];
        const std::string PF = node_id(static_cast<Slot>(prev.left)), PT = node_id(static_cast<Slot>(prev.right));
        terms += fmt::format(" AND e{}.id = e{}.id", i, prev.index);
        terms += fmt::format(" AND (({0} = {1} AND {2} = {3}) OR ({0} = {3} AND {2} = {1}))", F, PF, T, PT);
      }
      // Relationship uniqueness holds across every pattern of one MATCH, also
      // between disconnected parts; only relationships of different MATCH
      // clauses (different groups) may coincide.
      for (size_t j = 0; j < k; ++j) {
        const auto& prev = m.rels[j];
        if (prev.group != rel.group) continue;
        if (!name.empty() && m.rel_names[prev.index] == name) continue;
        terms += fmt::format(" AND e{}.id <> e{}.id", i, prev.index);
      }
      if (rel.direction == ir::IRDirection::Right || rel.direction == ir::IRDirection::Left) {
        const bool right_dir = rel.direction == ir::IRDirection::Right;
        std::vector<std::string> on;
        if (!left_defined) on.push_back(fmt::format("e{}.{} = {}", i, right_dir ? "from_node" : "to_node", F));
        if (!right_defined) on.push_back(fmt::format("e{}.{} = {}", i, right_dir ? "to_node" : "from_node", T));
        if (on.empty()) on.push_back("1=1");
        out += fmt::format("JOIN edge e{0}{1} ON {2}{3}{4}\n", i, hint, fmt::join(on, " AND "), type_test, terms);
      } else {
        std::string source = fmt::format("edge e{}", i), anchor_term;
        if (auto it = expansions.find(i); it != expansions.end()) {
          source = fmt::format("e{0}_any e{0}", i);
          anchor_term = fmt::format("e{}.anchor_node_id = {} AND ", i, node_id(it->second));
        }
        out += fmt::format(
            "JOIN {0} ON {1}((e{2}.from_node = {3} AND e{2}.to_node = {4}{5}) OR (e{2}.to_node   = "
            "{3} AND e{2}.from_node = {4}{5})){6}\n",
            source, anchor_term, i, F, T, type_test, terms);
      }
      bound.insert(left);
      bound.insert(right);
      edge_filter_join_sql(out, anchors.filter_rels, i);
      DALQ_TRY(sql_edge_type_join(out, rel, ctx, sets, !type_test.empty() || filtered));
      if (sets.rels.count(i)) out += fmt::format("LEFT JOIN e{0}_props ON e{0}_props.edge_id = e{0}.id\n", i);
    }
    return Unit{};
  }

  Status<EngineError> projection_joins(std::string& out) {
    // Items of the same output name, and every item reading the same
    // property of the same variable, read one join.
    std::set<std::string> joined;
    for (const auto& item : proj.items) {
      if (!joined.insert(ir::return_item_alias(item)).second) continue;
      if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) {
        const std::string a = node_prop_alias(p->var, p->key);
        if (!joined.insert(a).second) continue;
        out += fmt::format("LEFT JOIN node_property {0} ON {0}.node_id = {1} AND {0}.key_id = {2}\n", a,
                           node_id(p->var), sql_key_id(ctx, p->key));
      } else if (const auto* p = std::get_if<RI::EdgeProperty>(&item.v)) {
        const std::string a = edge_prop_alias(p->var, p->key);
        if (!joined.insert(a).second) continue;
        out += fmt::format("LEFT JOIN edge_property {0} ON {0}.edge_id = e{1}.id AND {0}.key_id = {2}\n", a, p->var,
                           sql_key_id(ctx, p->key));
      } else if (const auto* g = std::get_if<RI::Agg>(&item.v)) {
        const ir::AggItem& agg = g->item;
        const std::string a = agg_alias(agg.alias);
        auto key_cond = [&](const std::string& key) -> std::string {
          auto id = lookup_key_id(*ctx.catalog, ctx.conn, key);
          if (id.ok() && id.value()) return fmt::format(" AND {}.key_id = {}", a, *id.value());
          return " AND 0";
        };
        if (const auto* np = std::get_if<ir::AggArg::NodeProp>(&agg.arg.v))
          out += fmt::format("LEFT JOIN node_property {0} ON {0}.node_id = {1}{2}\n", a, node_id(np->var),
                             key_cond(np->key));
        else if (const auto* ep = std::get_if<ir::AggArg::EdgeProp>(&agg.arg.v))
          out += fmt::format("LEFT JOIN edge_property {0} ON {0}.edge_id = e{1}.id{2}\n", a, ep->var,
                             key_cond(ep->key));
      }
    }
    return Unit{};
  }

  Status<EngineError> where_clause(std::string& joins, std::string& where) {
    std::vector<const ir::ResFilter*> filters;
    if (m.global_filter) filters.push_back(&*m.global_filter);
    for (Slot s : anchors.deferred_nodes) {
      if (!m.nodes[s].filter) return make_err(EngineError::internal("deferred node filter has tree"));
      filters.push_back(&*m.nodes[s].filter);
    }
    for (Slot s : anchors.deferred_rels) {
      if (!m.rels[s].filter) return make_err(EngineError::internal("deferred edge filter has tree"));
      filters.push_back(&*m.rels[s].filter);
    }
    if (filters.empty()) return Unit{};
    std::set<FilterPropRef> refs;
    for (const auto* f : filters) collect_filter_prop_refs(*f, refs);
    GlobalExprScope gs;
    for (Slot s = 0; s < m.nodes.size(); ++s) gs.node_ids.push_back(s);
    for (Slot s = 0; s < m.rels.size(); ++s) gs.rel_ids.push_back(s);
    gs.path_bindings = paths;
    gs.segments = segments;
    gs.node_aliases = &aliases;
    for (const auto& [letter, slot, key] : refs) {
      const bool node = letter == 'n';
      if (node ? slot >= m.nodes.size() : slot >= m.rels.size()) continue;  // the emitter reports it
      const std::string map_key = node ? node_prop_key(slot, key) : edge_prop_key(slot, key);
      if (gs.gf_joins.count(map_key)) continue;
      const std::string a = hashed_alias("gf_", fmt::format("{}_v{}_{}", letter, slot, key));
      gs.gf_joins.emplace(map_key, a);
      if (node)
        joins += fmt::format("LEFT JOIN node_property {0} ON {0}.node_id = {1}.node_id AND {0}.key_id = {2}\n", a,
                             alias(slot), sql_key_id(ctx, key));
      else
        joins += fmt::format("LEFT JOIN edge_property {0} ON {0}.edge_id = e{1}.id AND {0}.key_id = {2}\n", a, slot,
                             sql_key_id(ctx, key));
    }
    std::vector<std::string> conds;
    for (const auto* f : filters) {
      std::string c = DALQ_TRY(global_pred_sql(*f, gs));
      if (!c.empty()) conds.push_back(std::move(c));
    }
    if (conds.empty()) return Unit{};
    where = "WHERE ";
    for (size_t k = 0; k < conds.size(); ++k) where += (k ? " AND " : "") + conds[k];
    where += "\n";
    return Unit{};
  }

  // One relationship between two nodes, one of them anchored by its filter
  // CTE and the other without a filter: the relationships are listed per
  // anchor node by one probe of the relationship index (both ways when
  // undirected, a self-loop once) with the neighbour at their far end, and
  // the neighbour's labels are tested on that list. None when the plan has
  // another shape.
  Result<std::optional<std::string>, EngineError> neighbour_expansion() {
    using Out = std::optional<std::string>;
    if (!ctx.fast_read_shapes || m.rels.size() != 1 || m.nodes.size() != 2 || !m.segments.empty() ||
        m.global_filter || proj.aggregating || !std::holds_alternative<std::monostate>(proj.filter) ||
        proj.items.empty() || !anchors.deferred_nodes.empty() || !anchors.deferred_rels.empty())
      return Out();
    for (const auto& item : proj.items)
      if (std::holds_alternative<RI::Scalar>(item.v) || std::holds_alternative<RI::Agg>(item.v)) return Out();
    const auto& rel = m.rels.front();
    const auto i = static_cast<Slot>(rel.index);
    const auto left = static_cast<Slot>(rel.left), right = static_cast<Slot>(rel.right);
    if (rel.filter || left == right || left >= 2 || right >= 2) return Out();
    for (const auto& p : m.paths)
      if (m.paths.size() != 1 || p.rels.size() != 1 || p.rels.front() != rel.index || p.nodes.size() != 2 ||
          p.nodes[0] != rel.left || p.nodes[1] != rel.right)
        return Out();
    const bool left_anchored = anchors.filter_nodes.count(left) > 0;
    if (left_anchored == (anchors.filter_nodes.count(right) > 0)) return Out();
    const Slot anchor = left_anchored ? left : right, near_slot = left_anchored ? right : left;
    if (m.nodes[near_slot].filter) return Out();
    std::string types;
    if (!rel.types.empty()) {
      const EdgeTypeIds t = DALQ_TRY(edge_type_ids(ctx, rel));
      if (!t.missing.empty()) return Out();
      types = fmt::format("\n     AND e.type_id IN ({})", fmt::join(t.ids, ", "));
    }
    std::string ctes;
    DALQ_TRY(emit_node_filter_cte(ctx, ctes, m.nodes, sets, std::nullopt, &anchors.filter_nodes));
    const std::string anchor_set = node_filter_alias(anchors.filter_nodes, anchor);
    const auto expand = [&](const char* far, const char* index, const char* near, const std::string& extra) {
      return fmt::format(
          "  SELECT anchor.node_id AS anchor_node_id,\n         e.{0} AS neighbor_node_id,\n         e.id, e.from_node, "
          "e.to_node, e.type_id\n    FROM {1} anchor\n    JOIN edge e INDEXED BY {2}\n      ON e.{3} = "
          "anchor.node_id{4}{5}\n",
          far, anchor_set, index, near, types, extra);
    };
    // Read twice when the relationship's properties are returned (by the
    // properties' CTE and by the SELECT): built once, not walked twice.
    ctes += fmt::format(",\ne{}_expand AS{} (\n", i, sets.rels.count(i) ? " MATERIALIZED" : "");
    // The direction as seen from the anchor.
    const bool leaves = (rel.direction == ir::IRDirection::Right) == left_anchored;
    if (rel.direction == ir::IRDirection::Any) {
      ctes += expand("to_node", "idx_edge_from_type_to_id", "from_node", "");
      ctes += "  UNION ALL\n";
      ctes += expand("from_node", "idx_edge_to_type_from_id", "to_node", "\n     AND e.from_node <> e.to_node");
    } else if (leaves) {
      ctes += expand("to_node", "idx_edge_from_type_to_id", "from_node", "");
    } else {
      ctes += expand("from_node", "idx_edge_to_type_from_id", "to_node", "");
    }
    ctes += ")\n";
    if (sets.rels.count(i)) {
      ctes += ",\n";
      emit_props_json_cte(ctes, fmt::format("e{}", i), "edge_id", sql_value_to_json_text("p.value"), "edge_property",
                          fmt::format("SELECT id AS edge_id FROM e{}_expand", i));
    }
    // The relationship's endpoints exist (the foreign keys hold them), and
    // the anchor's labels and filter were tested in its set: a node of which
    // only the id or properties are read, and that has no labels to test,
    // needs no row of the node table; its id is the relationship's column.
    bool read_anchor = false, read_near = !m.nodes[near_slot].labels.empty();
    for (const auto& item : proj.items) {
      if (const auto* n = std::get_if<RI::Node>(&item.v)) (n->var == anchor ? read_anchor : read_near) = true;
      else if (!std::holds_alternative<RI::NodeId>(item.v) && !std::holds_alternative<RI::NodeProperty>(item.v) &&
               !std::holds_alternative<RI::Edge>(item.v) && !std::holds_alternative<RI::EdgeId>(item.v) &&
               !std::holds_alternative<RI::EdgeProperty>(item.v) && !std::holds_alternative<RI::EdgeType>(item.v))
        read_anchor = read_near = true;
    }
    if (!read_anchor) node_id_cols[anchor] = fmt::format("e{}.anchor_node_id", i);
    if (!read_near) node_id_cols[near_slot] = fmt::format("e{}.neighbor_node_id", i);
    std::string sql = "WITH " + ctes;
    sql += proj.distinct && !wrap && mode != EntityMode::Limited ? "\nSELECT DISTINCT\n" : "\nSELECT\n";
    sql += DALQ_TRY(select_list(false));
    // The expansion holds anchored rows only: the anchor is read back by its
    // id, not joined to its set a second time (which SQLite would index anew).
    sql += fmt::format("FROM e{0}_expand e{0}\n", i);
    if (read_anchor)
      sql += fmt::format("JOIN (SELECT id AS node_id FROM node) AS {1} ON {1}.node_id = e{0}.anchor_node_id\n", i,
                         alias(anchor));
    if (read_near)
      sql += fmt::format("JOIN n{0} AS {1} ON {1}.node_id = e{2}.neighbor_node_id\n", near_slot, alias(near_slot), i);
    for (Slot n : sets.nodes)
      sql += fmt::format("LEFT JOIN n{0}_props ON n{0}_props.node_id = {1}.node_id\n", n, alias(n));
    if (sets.type_read.count(i) || sets.rels.count(i))
      sql += fmt::format("JOIN edge_type e{0}t ON e{0}t.id = e{0}.type_id\n", i);
    if (sets.rels.count(i)) sql += fmt::format("LEFT JOIN e{0}_props ON e{0}_props.edge_id = e{0}.id\n", i);
    DALQ_TRY(projection_joins(sql));
    if (mode == EntityMode::Limited) return Out(DALQ_TRY(wrap_proj_limited(sql, proj)));
    if (wrap) return Out(DALQ_TRY(wrap_proj(sql, proj)));
    DALQ_TRY(sql_skip_limit(sql, proj));
    return Out(std::move(sql));
  }

  // The plan's one named path: its slot and name.
  std::pair<std::optional<Slot>, std::string> named_path() const {
    if (m.paths.empty()) return {std::nullopt, std::string()};
    const auto slot = static_cast<Slot>(m.paths.front().index);
    std::string name;
    for (const auto& [n, s] : m.path_map)
      if (s == slot) name = n;
    return {slot, name};
  }

  // Whether every item reads only the pattern's nodes, the named path and
  // constants, so that the rows of a path enumeration can answer it (no
  // relationship variable, no DISTINCT aggregate, nothing computed after
  // aggregation); `reads_path` is set when some item reads the path.
  bool items_read_only_chain(std::optional<Slot> path_slot, const std::string& path_name, bool& reads_path) {
    const size_t n = m.nodes.size();
    const auto path_item = [&](Slot var) {
      reads_path = true;
      return path_slot && var == *path_slot;
    };
    const auto chain_expr = [&](const ir::SymExpr& e) {
      reads_path = reads_path || (!path_name.empty() && expr_uses_named_path(e, path_name));
      return expr_reads_only_chain(e, m, path_name);
    };
    for (const auto& item : proj.items) {
      bool ok = false;
      if (const auto* x = std::get_if<RI::Node>(&item.v)) ok = x->var < n;
      else if (const auto* x = std::get_if<RI::NodeProperty>(&item.v)) ok = x->var < n;
      else if (const auto* x = std::get_if<RI::NodeId>(&item.v)) ok = x->var < n;
      else if (const auto* x = std::get_if<RI::Path>(&item.v)) ok = path_item(x->var);
      else if (const auto* x = std::get_if<RI::PathNodes>(&item.v)) ok = path_item(x->var);
      else if (const auto* x = std::get_if<RI::PathRels>(&item.v)) ok = path_item(x->var);
      else if (const auto* x = std::get_if<RI::PathLength>(&item.v)) ok = path_item(x->var);
      else if (const auto* x = std::get_if<RI::Scalar>(&item.v))
        ok = x->phase == ir::ProjectionPhase::PreAgg && chain_expr(x->expr);
      else if (const auto* g = std::get_if<RI::Agg>(&item.v)) {
        const ir::AggItem& a = g->item;
        using A = ir::AggArg;
        ok = !a.distinct && (!a.percentile || chain_expr(*a.percentile));
        if (std::holds_alternative<A::EdgeId>(a.arg.v) || std::holds_alternative<A::EdgeType>(a.arg.v) ||
            std::holds_alternative<A::EdgeProp>(a.arg.v))
          ok = false;
        else if (const auto* x = std::get_if<A::NodeId>(&a.arg.v)) ok = ok && x->var < n;
        else if (const auto* x = std::get_if<A::NodeProp>(&a.arg.v)) ok = ok && x->var < n;
        else if (const auto* x = std::get_if<A::Path>(&a.arg.v)) ok = ok && path_item(x->var);
        else if (const auto* x = std::get_if<A::PathNodes>(&a.arg.v)) ok = ok && path_item(x->var);
        else if (const auto* x = std::get_if<A::PathRels>(&a.arg.v)) ok = ok && path_item(x->var);
        else if (const auto* x = std::get_if<A::PathLength>(&a.arg.v)) ok = ok && path_item(x->var);
        else if (const auto* x = std::get_if<A::Expr>(&a.arg.v)) ok = ok && chain_expr(x->expr);
      }
      if (!ok) return false;
    }
    return true;
  }

  // One segment of at most five hops walked from a labelled or filtered
  // end: "seg{k}_reach" holds the walks from that end's set that end in the
  // other end's set, one branch of fixed index probes per length and hop
  // orientation, and the SELECT reads the two ends and the walk's row "r{k}".
  // None when the plan has another shape.
  Result<std::optional<std::string>, EngineError> bounded_paths() {
    using Out = std::optional<std::string>;
    if (!std::holds_alternative<std::monostate>(proj.filter) || !proj.order_by.empty() ||
        mode == EntityMode::Limited || proj.items.empty())
      return Out();
    const auto shape = DALQ_TRY(bounded_paths_shape(ctx, plan, anchors));
    if (!shape) return Out();
    const auto [path_slot, path_name] = named_path();
    bool reads_path = false;
    if (!items_read_only_chain(path_slot, path_name, reads_path)) return Out();
    const auto& seg = m.segments.front();
    std::string ctes;
    DALQ_TRY(emit_node_filter_cte(ctx, ctes, m.nodes, sets, std::nullopt, &anchors.filter_nodes));
    ctes += ",\n";
    const SegmentAnchor start{quote_sql_ident(node_filter_alias(anchors.filter_nodes, shape->anchor)),
                              shape->anchor_at_right};
    emit_bounded_reach_cte(ctes, seg, start, shape->type_ids,
                           quote_sql_ident(node_filter_alias(anchors.filter_nodes, shape->far)));
    std::string sql = "WITH " + ctes;
    sql += proj.distinct && !wrap ? "\nSELECT DISTINCT\n" : "\nSELECT\n";
    sql += DALQ_TRY(select_list(true));
    const auto near_col = shape->anchor_at_right ? "dst" : "src", far_col = shape->anchor_at_right ? "src" : "dst";
    sql += fmt::format("FROM {} AS {}\n", node_filter_alias(anchors.filter_nodes, shape->anchor), alias(shape->anchor));
    sql += fmt::format("JOIN seg{0}_reach r{0} ON r{0}.{1} = {2}.node_id\n", seg.index, near_col, alias(shape->anchor));
    sql += fmt::format("JOIN {0} AS {1} ON {1}.node_id = r{2}.{3}\n", node_filter_alias(anchors.filter_nodes, shape->far),
                       alias(shape->far), seg.index, far_col);
    for (Slot s : sets.nodes)
      sql += fmt::format("LEFT JOIN n{0}_props ON n{0}_props.node_id = {1}.node_id\n", s, alias(s));
    DALQ_TRY(projection_joins(sql));
    DALQ_TRY(group_by_clause(sql));
    if (wrap) return Out(DALQ_TRY(wrap_proj(sql, proj)));
    DALQ_TRY(sql_skip_limit(sql, proj));
    return Out(std::move(sql));
  }

  // One chain of nodes joined by fixed relationships and segments of at most
  // two hops, enumerated as concrete paths: one branch of fixed joins per
  // combination of segment lengths and hop orientations, each walking the
  // relationship indexes from the chain's first node. The rows ("path_rows")
  // are joined back to the node sets, the fixed relationships and, when the
  // named path is read, to per-segment rows under "r{k}". None when the plan
  // has another shape.
  Result<std::optional<std::string>, EngineError> path_rows() {
    using Out = std::optional<std::string>;
    if (!ctx.fast_read_shapes || m.segments.empty() || m.global_filter ||
        !std::holds_alternative<std::monostate>(proj.filter) || !proj.order_by.empty() ||
        mode == EntityMode::Limited || proj.items.empty() || !anchors.deferred_nodes.empty() ||
        !anchors.deferred_rels.empty() || !anchors.filter_rels.empty() || !sets.type_read.empty() ||
        m.paths.size() > 1)
      return Out();
    const uint32_t group = m.segments.front().group;
    for (const auto& seg : m.segments) {
      const int64_t lo = seg.range.min.value_or(1);
      if (segment_searches_ends(seg) || seg.name || seg.filter || seg.left == seg.right || seg.group != group ||
          !seg.range.max ||
          *seg.range.max > 2 || lo < 1 || lo > *seg.range.max)
        return Out();
      // Relationships of fixed and variable length together walk one way.
      if (!m.rels.empty() && seg.direction == ir::IRDirection::Any) return Out();
    }
    std::set<std::string> rel_names;
    for (const auto& rel : m.rels) {
      if (rel.filter || rel.group != group) return Out();
      const std::string& name = rel.index < m.rel_names.size() ? m.rel_names[rel.index] : std::string();
      if (!name.empty() && !rel_names.insert(name).second) return Out();
    }
    // One segment between an anchored or labelled node and another is the
    // anchored walk of the segment CTEs.
    if (m.rels.empty() && m.segments.size() == 1) {
      const auto& seg = m.segments.front();
      for (const auto s : {seg.left, seg.right})
        if (s < m.nodes.size() && (m.nodes[s].filter || !m.nodes[s].labels.empty())) return Out();
    }

    // The elements of the chain: fixed relationships, then segments.
    struct Elem {
      bool segment;
      const lower::RelPatternRecord* rel = nullptr;
      const lower::SegmentPatternRecord* seg = nullptr;
      Slot left, right;
      ir::IRDirection direction;
      int64_t lo, hi;
      std::vector<int64_t> type_ids;
    };
    std::vector<Elem> elems;
    for (const auto& rel : m.rels)
      elems.push_back({false, &rel, nullptr, static_cast<Slot>(rel.left), static_cast<Slot>(rel.right),
                       rel.direction, 1, 1, {}});
    for (const auto& seg : m.segments)
      elems.push_back({true, nullptr, &seg, static_cast<Slot>(seg.left), static_cast<Slot>(seg.right),
                       seg.direction, seg.range.min.value_or(1), *seg.range.max, {}});
    for (auto& el : elems) {
      lower::RelPatternRecord probe;
      probe.types = el.segment ? el.seg->types : el.rel->types;
      if (probe.types.empty()) continue;
      const EdgeTypeIds t = DALQ_TRY(edge_type_ids(ctx, probe));
      if (!t.missing.empty()) return Out();
      el.type_ids = t.ids;
    }

    // The chain: the named path's nodes, or the walk from one end.
    const size_t n = m.nodes.size();
    std::vector<Slot> chain;
    std::vector<size_t> order;  // element of each step of the chain
    if (m.paths.size() == 1) {
      const auto& p = m.paths.front();
      size_t next_rel = 0;
      if (p.hops.size() + 1 != p.nodes.size()) return Out();
      for (auto s : p.nodes) chain.push_back(static_cast<Slot>(s));
      for (size_t h = 0; h < p.hops.size(); ++h) {
        std::optional<size_t> found;
        for (size_t e = 0; e < elems.size(); ++e) {
          const bool match = p.hops[h] >= 0 ? elems[e].segment && elems[e].seg->index == static_cast<uint64_t>(p.hops[h])
                                            : !elems[e].segment && next_rel < p.rels.size() &&
                                                  elems[e].rel->index == p.rels[next_rel];
          if (match) found = e;
        }
        if (p.hops[h] < 0) ++next_rel;
        if (!found) return Out();
        const Elem& el = elems[*found];
        if (!((el.left == chain[h] && el.right == chain[h + 1]) || (el.right == chain[h] && el.left == chain[h + 1])))
          return Out();
        order.push_back(*found);
      }
    } else {
      std::vector<size_t> degree(n, 0);
      for (const auto& el : elems) {
        if (el.left >= n || el.right >= n || el.left == el.right) return Out();
        ++degree[el.left];
        ++degree[el.right];
      }
      std::vector<Slot> ends;
      for (Slot s = 0; s < n; ++s) {
        if (degree[s] == 0 || degree[s] > 2) return Out();
        if (degree[s] == 1) ends.push_back(s);
      }
      if (ends.size() != 2) return Out();
      std::vector<bool> used(elems.size(), false);
      chain.push_back(ends[0]);
      for (;;) {
        std::optional<size_t> step;
        for (size_t e = 0; e < elems.size() && !step; ++e)
          if (!used[e] && (elems[e].left == chain.back() || elems[e].right == chain.back())) step = e;
        if (!step) break;
        used[*step] = true;
        order.push_back(*step);
        chain.push_back(elems[*step].left == chain.back() ? elems[*step].right : elems[*step].left);
      }
    }
    if (chain.size() != n || order.size() != elems.size()) return Out();
    {
      std::set<Slot> distinct(chain.begin(), chain.end());
      std::set<size_t> walked(order.begin(), order.end());
      if (distinct.size() != n || walked.size() != elems.size()) return Out();
    }
    // The enumeration starts at an end; an anchored end is the better start,
    // and an anchored middle node is better served by the general read.
    for (size_t i = 1; i + 1 < chain.size(); ++i)
      if (anchors.filter_nodes.count(chain[i])) return Out();
    if (anchors.filter_nodes.count(chain.back()) && !anchors.filter_nodes.count(chain.front())) {
      std::reverse(chain.begin(), chain.end());
      std::reverse(order.begin(), order.end());
    }

    // Items: the chain's nodes and the named path, or values computed from
    // them.
    const auto [path_slot, path_name] = named_path();
    bool reads_path = false;
    if (!items_read_only_chain(path_slot, path_name, reads_path)) return Out();

    // Branches: every combination of each element's alternatives.
    struct Branch {
      std::vector<std::string> joins, rel_ids;
      std::vector<std::string> node_ids;                    // by node slot
      std::map<uint64_t, std::string> fixed_ids;             // by relationship index
      std::map<uint64_t, std::vector<std::string>> seg_cols;  // src, dst, hops, ids, nodes
    };
    Branch start;
    start.node_ids.assign(n, std::string());
    start.node_ids[chain.front()] = fmt::format("bp_n{}.node_id", chain.front());
    std::vector<Branch> branches{start};
    for (size_t step = 0; step < order.size(); ++step) {
      const Elem& el = elems[order[step]];
      const Slot near_slot = chain[step], far_slot = chain[step + 1];
      // The direction as walked along the chain.
      ir::IRDirection dir = el.direction;
      if (el.right == near_slot && dir != ir::IRDirection::Any)
        dir = dir == ir::IRDirection::Right ? ir::IRDirection::Left : ir::IRDirection::Right;
      std::vector<Branch> next;
      for (const auto& b : branches)
        for (int64_t len = el.lo; len <= el.hi; ++len) {
          const auto seqs = direction_sequences(dir, static_cast<size_t>(len));
          for (size_t q = 0; q < seqs.size(); ++q) {
            Branch nb = b;
            std::string prev = nb.node_ids[near_slot];
            std::vector<std::string> hop_ids, hop_nodes{prev};
            for (int64_t h = 0; h < len; ++h) {
              const bool fwd = seqs[q][static_cast<size_t>(h)] == 0;
              const std::string a = el.segment ? fmt::format("bp_v{}_{}_{}_{}", el.seg->index, len, q, h)
                                               : fmt::format("bp_e{}_{}", el.rel->index, q);
              nb.joins.push_back(fmt::format(
                  "JOIN edge {0} INDEXED BY {1} ON {0}.{2} = {3}{4}{5}", a,
                  fwd ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id", fwd ? "from_node" : "to_node", prev,
                  sql_type_in(a, el.type_ids),
                  !fwd && dir == ir::IRDirection::Any ? fmt::format(" AND {0}.from_node <> {0}.to_node", a) : ""));
              prev = fmt::format("{}.{}", a, fwd ? "to_node" : "from_node");
              hop_ids.push_back(a + ".id");
              hop_nodes.push_back(prev);
              nb.rel_ids.push_back(a + ".id");
            }
            nb.node_ids[far_slot] = prev;
            if (el.segment)
              nb.seg_cols[el.seg->index] = {hop_nodes.front(), prev, std::to_string(len),
                                            fmt::format("json_array({})", fmt::join(hop_ids, ", ")),
                                            fmt::format("json_array({})", fmt::join(hop_nodes, ", "))};
            else
              nb.fixed_ids[el.rel->index] = hop_ids.front();
            next.push_back(std::move(nb));
          }
        }
      branches = std::move(next);
    }

    // Entities are built per returned row, not over whole node sets.
    if (mode == EntityMode::Cte) mode = EntityMode::Inline;
    std::vector<std::string> columns;
    for (Slot s = 0; s < n; ++s) columns.push_back(fmt::format("n{}_id", s));
    for (const auto& rel : m.rels) columns.push_back(fmt::format("e{}_id", rel.index));
    // With one segment the path row itself is the segment's row "r{k}" (its
    // columns under the segment's names): nothing to number or join back.
    const bool row_is_segment = reads_path && m.segments.size() == 1;
    const std::string row =
        row_is_segment ? fmt::format("r{}", m.segments.front().index) : std::string("b");
    for (const auto& seg : m.segments)
      for (const char* c : {"src", "dst", "hops", "ids", "nodes"})
        columns.push_back(row_is_segment ? std::string(c) : fmt::format("r{}_{}", seg.index, c));
    std::string rows;
    for (size_t k = 0; k < branches.size(); ++k) {
      const Branch& b = branches[k];
      std::vector<std::string> cols = b.node_ids;
      for (const auto& rel : m.rels) cols.push_back(b.fixed_ids.at(rel.index));
      for (const auto& seg : m.segments)
        for (const auto& c : b.seg_cols.at(seg.index)) cols.push_back(c);
      if (k) rows += "UNION ALL\n";
      rows += fmt::format("SELECT {}\n", fmt::join(cols, ", "));
      rows += fmt::format("FROM {} AS bp_n{}\n", quote_sql_ident(node_filter_alias(anchors.filter_nodes, chain.front())),
                          chain.front());
      for (const auto& j : b.joins) rows += j + "\n";
      std::vector<std::string> pairs;
      for (size_t x = 0; x < b.rel_ids.size(); ++x)
        for (size_t y = x + 1; y < b.rel_ids.size(); ++y) pairs.push_back(b.rel_ids[x] + " <> " + b.rel_ids[y]);
      if (!pairs.empty()) rows += fmt::format("WHERE {}\n", fmt::join(pairs, " AND "));
    }

    std::string ctes;
    const ReadEntitySets no_props;
    DALQ_TRY(emit_node_filter_cte(ctx, ctes, m.nodes, no_props, std::nullopt, &anchors.filter_nodes));
    if (reads_path && !row_is_segment) {
      // Numbered once (materialised), so every segment's rows meet their
      // path row again by number.
      ctes += fmt::format(",\npath_rows_raw({}) AS (\n{}),\n", fmt::join(columns, ", "), rows);
      ctes += "path_rows AS MATERIALIZED (\n  SELECT row_number() OVER () AS __rid, * FROM path_rows_raw\n)\n";
      for (const auto& seg : m.segments)
        ctes += fmt::format(
            ",\nseg{0}_path AS (\n  SELECT __rid, r{0}_src AS src, r{0}_dst AS dst, r{0}_hops AS hops, r{0}_ids AS ids, "
            "r{0}_nodes AS nodes \n  FROM path_rows\n)\n",
            seg.index);
    } else {
      ctes += fmt::format(",\npath_rows({}) AS (\n{})\n", fmt::join(columns, ", "), rows);
    }
    std::string sql = "WITH " + ctes;
    sql += proj.distinct && !wrap ? "\nSELECT DISTINCT\n" : "\nSELECT\n";
    sql += DALQ_TRY(select_list(false));
    sql += fmt::format("FROM path_rows {}\n", row);
    for (Slot s = 0; s < n; ++s)
      sql += fmt::format("JOIN {0} AS {1} ON {1}.node_id = {3}.n{2}_id\n", node_filter_alias(anchors.filter_nodes, s),
                         alias(s), s, row);
    for (const auto& rel : m.rels) sql += fmt::format("JOIN edge e{0} ON e{0}.id = {1}.e{0}_id\n", rel.index, row);
    if (reads_path && !row_is_segment)
      for (const auto& seg : m.segments) sql += fmt::format("JOIN seg{0}_path r{0} ON r{0}.__rid = b.__rid\n", seg.index);
    DALQ_TRY(projection_joins(sql));
    DALQ_TRY(group_by_clause(sql));
    if (wrap) return Out(DALQ_TRY(wrap_proj(sql, proj)));
    DALQ_TRY(sql_skip_limit(sql, proj));
    return Out(std::move(sql));
  }

  // Counts grouped by one node's values (its properties, the node itself,
  // with or without its id) over a pattern that may give the node many rows:
  // the rows are counted per node first (a grouping SQLite streams in the
  // order of the node's index), each node's values are read once for its
  // count instead of once per row, and the counts are added up per group as
  // the projection groups the values. None when the plan has another shape.
  Result<std::optional<std::string>, EngineError> counted_per_node() {
    using Out = std::optional<std::string>;
    if (!ctx.fast_read_shapes || !proj.aggregating || proj.distinct || mode == EntityMode::Limited ||
        m.rels.empty() || !m.segments.empty() || !m.paths.empty() ||
        !std::holds_alternative<std::monostate>(proj.filter))
      return Out();
    // The per-node rows carry the node's id as "node_id" beside the counts
    // ("count_0", ...).
    constexpr const char* kNode = "node_id";
    std::optional<Slot> owner;
    bool reads_values = false;
    ReadPlan counted = plan;
    counted.projection = lower::LoweredProjection{};
    counted.projection.aggregating = true;
    for (const auto& item : proj.items) {
      Slot var = 0;
      if (const auto* n = std::get_if<RI::Node>(&item.v)) {
        var = n->var;
        reads_values = true;
      } else if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) {
        var = p->var;
        reads_values = true;
      } else if (const auto* i = std::get_if<RI::NodeId>(&item.v)) {
        var = i->var;
      } else if (const auto* a = std::get_if<RI::Agg>(&item.v)) {
        if (a->item.kind != ir::AggKind::Count || a->item.distinct || a->item.percentile) return Out();
        // Named anew: an item only sorted by is hidden by the read it is in.
        RI::Agg count = *a;
        count.item.alias = fmt::format("count_{}", counted.projection.items.size());
        counted.projection.items.push_back(RI{std::move(count)});
        continue;
      } else {
        return Out();
      }
      if (owner && *owner != var) return Out();
      owner = var;
    }
    if (!owner || !reads_values) return Out();
    // Rows driven from another node's filter (an anchor) meet the node about
    // once each: counting them per node first would only sort them.
    for (Slot s : anchors.filter_nodes)
      if (s != *owner) return Out();
    counted.projection.items.insert(counted.projection.items.begin(), RI::NodeId{*owner, kNode});
    // Grouped by the end of a directed relationship at the node: the
    // relationship index by type then that end gives the rows in its order,
    // where the node's own id would be sorted.
    Emitter per_node(ctx, counted);
    for (const auto& rel : m.rels) {
      if (rel.direction == ir::IRDirection::Any || (rel.left != *owner && rel.right != *owner)) continue;
      const bool from = (rel.left == *owner) == (rel.direction == ir::IRDirection::Right);
      per_node.group_cols[*owner] = fmt::format("e{}.{}", rel.index, from ? "from_node" : "to_node");
      break;
    }
    const std::string rows = DALQ_TRY(per_node.emit());

    const std::string& a = alias(*owner);
    std::string list, joins;
    std::set<std::string> joined;
    size_t counts = 0;
    for (const auto& item : proj.items) {
      std::string v;
      if (std::holds_alternative<RI::Agg>(item.v)) {
        v = fmt::format("SUM({}.{})", a, quote_sql_ident(fmt::format("count_{}", counts++)));
      } else if (std::holds_alternative<RI::Node>(item.v)) {
        v = sql_tagged_blob(0x33, sql_node_var_entity_json(a));
      } else {
        v = DALQ_TRY(item_sql(item));
        if (const auto* p = std::get_if<RI::NodeProperty>(&item.v)) {
          const std::string j = node_prop_alias(p->var, p->key);
          if (joined.insert(j).second)
            joins += fmt::format("LEFT JOIN node_property {0} ON {0}.node_id = {1}.{2} AND {0}.key_id = {3}\n", j, a,
                                 kNode, sql_key_id(ctx, p->key));
        }
      }
      if (!list.empty()) list += ",\n";
      list += fmt::format("    {} AS {}", v, quote_sql_ident(ir::return_item_alias(item)));
    }
    std::string sql = fmt::format("\nSELECT\n{}\nFROM ( /* rows counted per node */\n{}\n) AS {}\n{}", list, rows, a, joins);
    DALQ_TRY(group_by_clause(sql));
    if (wrap) return Out(DALQ_TRY(wrap_proj(sql, proj)));
    DALQ_TRY(sql_skip_limit(sql, proj));
    return Out(std::move(sql));
  }

  SqlResult emit() {
    prepare();
    // The special shapes, in order; a local filter written into the WHERE
    // (deferred) leaves only the general SELECT.
    if (ctx.fast_read_shapes && anchors.deferred_nodes.empty() && anchors.deferred_rels.empty()) {
      if (auto walks = DALQ_TRY(bounded_paths())) return std::move(*walks);
      if (auto count = emit_degree_count_read(plan)) return std::move(*count);
    }
    if (auto counted = DALQ_TRY(counted_per_node())) return std::move(*counted);
    if (auto rows = DALQ_TRY(path_rows())) return std::move(*rows);
    if (auto expanded = DALQ_TRY(neighbour_expansion())) return std::move(*expanded);
    const std::optional<NodeLimitPushdown> limit = node_limit_pushdown(plan, anchors);

    std::string ctes;
    DALQ_TRY(emit_node_filter_cte(ctx, ctes, m.nodes, sets, limit, &anchors.filter_nodes));
    DALQ_TRY(anchor_expansion_ctes(ctes));
    choose_rowless_nodes(limit.has_value());
    DALQ_TRY(emit_edge_filter_cte(ctx, ctes, m.rels, sets, &anchors.filter_rels));
    bool recursive = false;
    for (const auto& seg : m.segments) {
      if (segment_searches_ends(seg)) continue;
      // Walks start from a filtered endpoint, the left one first.
      std::optional<SegmentAnchor> anchor;
      for (const bool right : {false, true}) {
        const auto s = static_cast<Slot>(right ? seg.right : seg.left);
        if (anchor || !anchors.filter_nodes.count(s)) continue;
        anchor = SegmentAnchor{quote_sql_ident(node_filter_alias(anchors.filter_nodes, s)), right};
      }
      DALQ_TRY(emit_segment_ctes(ctx, ctes, seg, anchor));
      recursive = recursive || seg.direction == ir::IRDirection::Any || !seg.range.max ||
                  *seg.range.max > kSegmentHopCap;
    }

    std::string sql;
    if (!ctes.empty()) sql = (recursive ? "WITH RECURSIVE " : "WITH ") + ctes;

    const bool limited = mode == EntityMode::Limited;
    const char* select_line = proj.distinct && !wrap && !limited ? "\nSELECT DISTINCT\n" : "\nSELECT\n";
    if (proj.items.empty()) {
      std::string first = "a";
      for (const auto& n : m.node_names)
        if (!n.empty()) {
          first = n;
          break;
        }
      const std::string a = m.nodes.empty() ? std::string("_one") : alias(0);
      sql += fmt::format("{} {}.node_id AS {}\n", proj.distinct ? "\nSELECT DISTINCT" : "\nSELECT", a,
                         quote_sql_ident(first));
    } else {
      sql += select_line;
      sql += DALQ_TRY(select_list(true));
    }

    // Node rows.
    if (m.nodes.empty()) {
      sql += "FROM (SELECT 1) AS _one\n";
    } else {
      for (Slot s = 0; s < m.nodes.size(); ++s) {
        const std::string src = node_filter_alias(anchors.filter_nodes, s);
        if (s == 0) sql += fmt::format("FROM {} AS {}\n", src, alias(s));
        else if (rowless_nodes.count(s)) sql += fmt::format("/* {}: a relationship's end */\n", alias(s));
        else sql += fmt::format("JOIN {} AS {} ON 1=1\n", src, alias(s));
      }
      for (Slot s : sets.nodes)
        sql += fmt::format("LEFT JOIN n{0}_props ON n{0}_props.node_id = {1}.node_id\n", s, alias(s));
    }
    DALQ_TRY(relationship_joins(sql));
    for (const auto& seg : m.segments) {
      const auto left = static_cast<Slot>(seg.left), right = static_cast<Slot>(seg.right);
      if (segment_searches_ends(seg)) {
        // The search starts at a filtered end, the left one first, else at a
        // labelled one.
        const bool left_filtered = anchors.filter_nodes.count(left) != 0;
        const bool right_filtered = anchors.filter_nodes.count(right) != 0;
        const bool from_right = left_filtered || right_filtered
                                    ? !left_filtered
                                    : m.nodes[left].labels.empty() && !m.nodes[right].labels.empty();
        DALQ_TRY(reach_join_sql(ctx, sql, seg, alias(left), alias(right), from_right));
        continue;
      }
      segment_join_sql(sql, seg, alias(left), alias(right), m.rels, m.segments);
    }
    DALQ_TRY(projection_joins(sql));
    std::string where;
    DALQ_TRY(where_clause(sql, where));
    sql += where;

    group_by_relationship_ends();
    DALQ_TRY(group_by_clause(sql));

    if (limited) {
      std::string general = DALQ_TRY(wrap_proj_limited(sql, proj));
      if (limit && limit->order_key)
        if (auto ordered = DALQ_TRY(emit_ordered_limit_read(ctx, plan, *limit, general))) return std::move(*ordered);
      if (!limit)
        if (auto ordered = DALQ_TRY(emit_ordered_hop_read(ctx, plan))) return std::move(*ordered);
      return general;
    }
    if (wrap) {
      std::string general = DALQ_TRY(wrap_proj(sql, proj));
      if (limit && limit->order_key)
        if (auto ordered = DALQ_TRY(emit_ordered_limit_read(ctx, plan, *limit, general))) return std::move(*ordered);
      if (!limit)
        if (auto ordered = DALQ_TRY(emit_ordered_hop_read(ctx, plan))) return std::move(*ordered);
      return general;
    }
    DALQ_TRY(sql_skip_limit(sql, proj));
    return sql;
  }
};

}  // namespace

std::vector<Slot> read_components(const lower::MatchLowering& m) {
  std::vector<Slot> parent(m.nodes.size());
  for (Slot s = 0; s < parent.size(); ++s) parent[s] = s;
  auto find = [&](Slot s) {
    while (parent[s] != s) s = parent[s];
    return s;
  };
  for (const auto& rel : m.rels) {
    if (rel.left >= parent.size() || rel.right >= parent.size()) continue;
    const Slot a = find(static_cast<Slot>(rel.left)), b = find(static_cast<Slot>(rel.right));
    if (a == b) continue;
    // The larger root goes under the smaller: a component is named by its
    // smallest slot.
    if (a < b) parent[b] = a;
    else parent[a] = b;
  }
  for (Slot s = 0; s < parent.size(); ++s) parent[s] = find(s);
  return parent;
}

uint8_t local_filter_rank(const ir::ResFilter& f) {
  if (!ir::is_dnf_safe(f)) return 255;
  auto dnf = ir::to_dnf(f);
  if (!dnf.ok() || dnf.value().empty()) return 255;
  uint8_t rank = 0;
  for (const auto& conj : dnf.value()) {
    uint8_t c = 255;
    for (const auto& p : conj) c = std::min(c, predicate_rank(p.op));
    rank = std::max(rank, c);
  }
  return rank;
}

ReadAnchors choose_read_anchors(const lower::MatchLowering& m) {
  ReadAnchors a;
  const std::vector<Slot> comp = read_components(m);
  struct Cand {
    uint8_t rank;
    Slot slot;
    bool has_or;
  };
  std::map<Slot, std::vector<Cand>> node_cands, rel_cands;
  std::map<Slot, std::vector<Slot>> labelled;
  for (const auto& n : m.nodes) {
    const auto s = static_cast<Slot>(n.slot);
    if (node_filter_cte_eligible(n))
      node_cands[comp[s]].push_back({local_filter_rank(*n.filter), s, filter_contains_or(*n.filter)});
    if (!n.labels.empty()) labelled[comp[s]].push_back(s);
  }
  for (const auto& r : m.rels) {
    if (!edge_filter_cte_eligible(r) || r.left >= comp.size()) continue;
    rel_cands[comp[r.left]].push_back(
        {local_filter_rank(*r.filter), static_cast<Slot>(r.index), filter_contains_or(*r.filter)});
  }
  auto by_rank = [](const Cand& x, const Cand& y) { return std::tie(x.rank, x.slot) < std::tie(y.rank, y.slot); };
  std::set<Slot> comps;
  for (const auto& [c, v] : node_cands) comps.insert(c);
  for (const auto& [c, v] : rel_cands) comps.insert(c);
  for (Slot c : comps) {
    if (auto it = node_cands.find(c); it != node_cands.end() && !it->second.empty()) {
      const Cand best = *std::min_element(it->second.begin(), it->second.end(), by_rank);
      a.filter_nodes.insert(best.slot);
      a.anchor_nodes.insert(best.slot);
      continue;
    }
    auto rels = rel_cands[c];
    std::sort(rels.begin(), rels.end(), by_rank);
    auto lab = labelled.find(c);
    if (lab != labelled.end() && !lab->second.empty()) {
      auto no_or = std::find_if(rels.begin(), rels.end(), [](const Cand& x) { return !x.has_or; });
      if (no_or != rels.end()) a.filter_rels.insert(no_or->slot);
      else a.anchor_nodes.insert(*std::min_element(lab->second.begin(), lab->second.end()));
    } else if (!rels.empty()) {
      a.filter_rels.insert(rels.front().slot);
    }
  }
  for (const auto& n : m.nodes)
    if (n.filter && !a.filter_nodes.count(static_cast<Slot>(n.slot))) a.deferred_nodes.insert(static_cast<Slot>(n.slot));
  for (const auto& r : m.rels)
    if (r.filter && !a.filter_rels.count(static_cast<Slot>(r.index))) a.deferred_rels.insert(static_cast<Slot>(r.index));
  return a;
}

std::optional<NodeLimitPushdown> node_limit_pushdown(const ReadPlan& plan, const ReadAnchors& anchors) {
  const auto& proj = plan.projection;
  const auto& m = plan.match;
  // DISTINCT and aggregation need every row before they can count any; the
  // main SELECT still skips, so the node rows must cover SKIP as well.
  if (proj.distinct || proj.aggregating) return std::nullopt;
  const auto limit = constant_row_count(proj.limit);
  if (!limit) return std::nullopt;
  int64_t skip = 0;
  if (proj.skip) {
    const auto s = constant_row_count(proj.skip);
    if (!s) return std::nullopt;
    skip = *s;
  }
  if (m.nodes.size() != 1 || !m.rels.empty() || !m.segments.empty() || m.global_filter || proj.items.empty())
    return std::nullopt;
  // A filter left in the WHERE keeps every node until it is tested: only an
  // ordered read, which tests it on the way, may stop early.
  const bool filter_in_where = !anchors.deferred_nodes.empty();
  if (filter_in_where && proj.order_by.empty()) return std::nullopt;
  std::optional<Slot> slot;
  for (const auto& item : proj.items) {
    if (!is_node_item(item)) return std::nullopt;
    const Slot s = *node_item_slot(item);
    if (slot && *slot != s) return std::nullopt;
    slot = s;
  }
  if (*limit > INT64_MAX - skip) return std::nullopt;
  NodeLimitPushdown out{*slot, *limit + skip, std::nullopt, false, filter_in_where};
  if (proj.order_by.empty()) return out;
  // Ordered first by one property of the node (an item of the projection):
  // the node CTE may read that property's index in order.
  // A filter on the node (written in its own CTE, never deferred) is tested
  // on the way by the ordered read.
  for (const auto& item : proj.items)
    if (const auto* p = std::get_if<RI::NodeProperty>(&item.v); p && p->alias == proj.order_by.front().name) {
      out.order_key = p->key;
      out.descending = proj.order_by.front().direction == lower::SortDirection::Desc;
      return out;
    }
  return std::nullopt;
}

Result<std::string, EngineError> emit_read(const ReadEmitContext& ctx, const ReadPlan& plan) {
  Emitter e(ctx, plan);
  return e.emit();
}

std::vector<uint8_t> read_column_kinds(const std::vector<ir::ReturnItem>& items) {
  std::vector<uint8_t> kinds;
  for (const auto& item : items) {
    if (is_internal_sort_alias(ir::return_item_alias(item))) continue;
    uint8_t k = 0;
    if (std::holds_alternative<RI::Node>(item.v)) k = 1;
    else if (std::holds_alternative<RI::Edge>(item.v)) k = 2;
    else if (std::holds_alternative<RI::Path>(item.v)) k = 3;
    kinds.push_back(k);
  }
  return kinds;
}

}  // namespace dalq
