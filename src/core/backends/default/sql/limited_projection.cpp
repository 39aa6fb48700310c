/*
 * Decides when paging can happen early and wraps a finished read SELECT so that entity JSON is
 * built for the paged rows alone. The wrapper names the main SELECT __proj, applies DISTINCT,
 * ORDER BY, SKIP and LIMIT in __limited, and converts ids to JSON in the outermost SELECT. The
 * remaining functions supply join text, aliases and hop directions, or walk expressions and
 * filters to collect the slots they read. Those walkers only add to the sets passed in, so one set
 * can gather the results of several calls.
 */
#include "core/backends/default/sql/limited_projection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backends/default/sql/entity_json.h"
#include "core/engine/ir/expr_children.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using RI = ir::ReturnItem;

bool is_entity_item(const RI& item) {
  return std::holds_alternative<RI::Node>(item.v) || std::holds_alternative<RI::Edge>(item.v);
}

// Strips newlines but not spaces, so indentation survives. The result is a view into the caller's
// text and must not outlive it.
std::string_view trim_leading_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

std::string_view trim_trailing_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

// A parameter, a computed expression, a non-integer or a negative number gives none. LIMIT 0 gives
// a present 0, so callers have to test the optional and not the number.
std::optional<int64_t> constant_row_count(const std::optional<ir::SymExpr>& e) {
  if (!e) return std::nullopt;
  const auto* c = e->as<ir::SymExpr::Const>();
  if (!c) return std::nullopt;
  const auto* i = std::get_if<IntV>(&c->value);
  if (!i || i->value < 0) return std::nullopt;
  return i->value;
}

// Sorting, aggregation and DISTINCT need rows that a limit inside the node CTEs would already have
// cut off.
bool limit_pushdown_allowed(const lower::LoweredProjection& plan) {
  return constant_row_count(plan.limit).has_value() && plan.order_by.empty() && !plan.aggregating && !plan.distinct;
}

bool late_materialisation_applies(const lower::LoweredProjection& plan) {
  if (plan.aggregating || !constant_row_count(plan.limit)) return false;
  std::set<std::string> entity_aliases;
  for (const auto& item : plan.items)
    if (is_entity_item(item)) entity_aliases.insert(ir::return_item_alias(item));
  if (entity_aliases.empty()) return false;
  // Without ORDER BY the wrapper is chosen for DISTINCT alone; a plain LIMIT returns false here.
  // DISTINCT together with ORDER BY is turned down on the next line.
  if (plan.order_by.empty()) return plan.distinct;
  if (plan.distinct) return false;
  // Inside __proj an entity column holds an id, so sorting by its alias would order by id and not
  // by the entity.
  for (const auto& k : plan.order_by)
    if (entity_aliases.count(k.name)) return false;
  return true;
}

Result<std::optional<std::string>, EngineError> limited_outer_column(const RI& item, const std::string& shown) {
  using Out = std::optional<std::string>;
  const std::string& alias = ir::return_item_alias(item);
  // A hidden sort column is needed in __limited for the ORDER BY but is not part of the result, so
  // it gets no outer column.
  if (is_internal_sort_alias(alias)) return Out();
  // The column is read under its alias and returned under the shown name, and the two may differ.
  const std::string q = quote_sql_ident(shown);
  const std::string col = "__limited." + quote_sql_ident(alias);
  if (std::holds_alternative<RI::Node>(item.v))
    return Out(fmt::format("{} AS {}", sql_tagged_blob(0x33, sql_node_entity_json(col)), q));
  if (std::holds_alternative<RI::Edge>(item.v))
    return Out(fmt::format("{} AS {}", sql_tagged_blob(0x34, sql_edge_entity_json(col)), q));
  // A post-aggregation scalar is computed here from its expression, over the paged rows, instead
  // of being copied from __limited.
  if (const auto* s = std::get_if<RI::Scalar>(&item.v); s && s->phase == ir::ProjectionPhase::PostAgg) {
    auto r = outer_scalar_expr_sql(s->expr);
    if (!r) return make_err(std::move(r).error());
    return Out(fmt::format("{} AS {}", *r, q));
  }
  return Out(fmt::format("{} AS {}", col, q));
}

// Cuts the SELECT at the main SELECT marker: the CTEs in front stay in place, and the rest becomes
// the body of __proj. Fails with an internal error when the marker is absent.
Result<std::string, EngineError> wrap_proj_limited(std::string_view select_sql, const lower::LoweredProjection& plan) {
  std::string suffix;
  sql_order_by(suffix, plan);
  if (auto st = sql_skip_limit(suffix, plan); !st) return make_err(std::move(st).error());
  // The suffix is glued straight onto the inner SELECT in the format strings below, so it has to
  // bring its own separator.
  if (!suffix.empty() && suffix.front() != '\n') suffix.insert(suffix.begin(), '\n');
  std::string cols;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    auto c = limited_outer_column(plan.items[i], shown_name(plan, i));
    if (!c) return make_err(std::move(c).error());
    if (!c.value()) continue;
    if (!cols.empty()) cols += ", ";
    cols += *c.value();
  }
  // SQL needs at least one column. When all items are hidden, this placeholder keeps the statement
  // valid and the row count right.
  if (cols.empty()) cols = "1 AS _";
  std::string inner = plan.distinct ? "SELECT DISTINCT * FROM __proj" : "SELECT * FROM __proj";
  // Used when plain DISTINCT over the columns is not the right comparison: rows with equal keys
  // form one group, and SQLite lets SELECT * return a single row for it.
  if (distinct_by_keys(plan)) {
    std::vector<std::string> keys;
    for (const auto& item : plan.items) keys.push_back(sql_distinct_key(item, quote_sql_ident(ir::return_item_alias(item))));
    inner = fmt::format("SELECT * FROM __proj\n  GROUP BY {}", fmt::join(keys, ", "));
  }
  // The first match wins, so no CTE text may contain the marker. It begins with a newline, so even
  // a SELECT without CTEs must have one in front.
  const size_t at = select_sql.find(kMainSelectMarker);
  if (at == std::string_view::npos)
    return make_err(EngineError::internal("emit_read: missing main SELECT marker (\\nSELECT\\n)"));
  const std::string_view prefix = trim_trailing_newlines(select_sql.substr(0, at));
  const std::string_view main = trim_trailing_newlines(trim_leading_newlines(select_sql.substr(at)));
  // A non-empty prefix already carries the WITH, so __proj joins its list after a comma. Otherwise
  // the WITH is opened here.
  if (!prefix.empty())
    return fmt::format("{},\n__proj AS (\n{}\n),\n__limited AS (\n  {}{})\nSELECT {}\nFROM __limited", prefix,
                       main, inner, suffix, cols);
  return fmt::format("WITH __proj AS (\n{}\n),\n__limited AS (\n  {}{})\nSELECT {}\nFROM __limited", main,
                     inner, suffix, cols);
}

// One sequence per way to walk the hops. A fixed direction has exactly one; otherwise each hop
// doubles the number, so 2 hops give 00, 01, 10, 11 and 10 hops give 1024. Zero hops give one
// empty sequence, not an empty list.
std::vector<std::vector<uint8_t>> direction_sequences(ir::IRDirection direction, size_t hops) {
  if (direction == ir::IRDirection::Right) return {std::vector<uint8_t>(hops, 0)};
  if (direction == ir::IRDirection::Left) return {std::vector<uint8_t>(hops, 1)};
  std::vector<std::vector<uint8_t>> seqs{{}};
  for (size_t h = 0; h < hops; ++h) {
    std::vector<std::vector<uint8_t>> next;
    next.reserve(seqs.size() * 2);
    for (const auto& s : seqs) {
      auto a = s;
      a.push_back(0);
      next.push_back(std::move(a));
      auto b = s;
      b.push_back(1);
      next.push_back(std::move(b));
    }
    seqs = std::move(next);
  }
  return seqs;
}

void edge_filter_join_sql(std::string& out, const std::set<ir::Slot>& filter_rels, ir::Slot rel) {
  // An inner join, so it drops edges missing from the filter CTE. A relationship without such a
  // CTE must be skipped, as the join would name a table that does not exist.
  if (filter_rels.count(rel)) out += fmt::format("JOIN e{0}f ON e{0}.id = e{0}f.edge_id\n", rel);
}

std::string node_prop_alias(uint32_t var, std::string_view key) {
  // The underscore after the number keeps pairs apart: variable 1 with key 2x gives 1_2x, variable
  // 12 with key x gives 12_x. The np_ and ep_ prefixes separate a node from a relationship with
  // the same number.
  return hashed_alias("np_", fmt::format("{}_{}", var, key));
}
std::string edge_prop_alias(uint32_t var, std::string_view key) {
  return hashed_alias("ep_", fmt::format("{}_{}", var, key));
}

void collect_expr_var_ids(const ir::SymExpr& e, const ir::NameSlotMap& node_vars, const ir::NameSlotMap& rel_vars,
                          const ir::NameSlotMap& path_vars, const std::vector<lower::PathBinding>& paths,
                          std::set<ir::Slot>& nodes, std::set<ir::Slot>& rels) {
  using E = ir::SymExpr;
  using G = ir::Graph<ir::SymVar>;
  // Reading a path counts as reading all its nodes and relationships, even where just one of the
  // two kinds is asked for.
  auto path_members = [&](const std::string& name) {
    auto it = path_vars.find(name);
    if (it == path_vars.end()) return;
    for (const auto& b : paths)
      if (b.path == it->second) {
        nodes.insert(b.nodes.begin(), b.nodes.end());
        rels.insert(b.rels.begin(), b.rels.end());
      }
  };
  // Node names are tried first, then relationships, then paths. A name found in none of them adds
  // nothing and raises no error.
  auto name = [&](const std::string& n) {
    if (auto it = node_vars.find(n); it != node_vars.end()) nodes.insert(it->second);
    else if (auto r = rel_vars.find(n); r != rel_vars.end()) rels.insert(r->second);
    else path_members(n);
  };
  auto by_kind = [&](ir::GraphVarKind k, const std::string& n) {
    const auto& m = k == ir::GraphVarKind::Node ? node_vars : rel_vars;
    if (auto it = m.find(n); it != m.end()) (k == ir::GraphVarKind::Node ? nodes : rels).insert(it->second);
  };
  if (const auto* v = e.as<E::Var>()) return name(v->var);
  if (const auto* r = e.as<E::RuntimeNodeRef>()) return name(r->var);
  if (const auto* r = e.as<E::RuntimeEdgeRef>()) return name(r->var);
  if (const auto* r = e.as<E::RuntimePathRef>()) return path_members(r->var);
  if (const auto* g = e.as<E::Graph>()) {
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, G::EdgeType>) by_kind(ir::GraphVarKind::Edge, a.var);
          else if constexpr (std::is_same_v<T, G::Labels>) by_kind(ir::GraphVarKind::Node, a.var);
          else if constexpr (std::is_same_v<T, G::Keys> || std::is_same_v<T, G::Properties> ||
                             std::is_same_v<T, G::KeyValueStrings>)
            by_kind(a.kind, a.var);
          else if constexpr (std::is_same_v<T, G::PathNodes> || std::is_same_v<T, G::PathRels>)
            path_members(a.var);
        },
        g->g.v);
    // Graph functions name their variable directly, so it was collected above and there are no
    // children to visit.
    return;
  }
  ir::for_each_expr_child(e, [&](const E& c) { collect_expr_var_ids(c, node_vars, rel_vars, path_vars, paths, nodes, rels); });
}

void collect_expr_type_vars(const ir::SymExpr& e, const ir::NameSlotMap& rel_vars, std::set<ir::Slot>& out) {
  using E = ir::SymExpr;
  if (const auto* g = e.as<E::Graph>()) {
    // A name missing from rel_vars is skipped silently.
    if (const auto* t = std::get_if<ir::Graph<ir::SymVar>::EdgeType>(&g->g.v))
      if (auto it = rel_vars.find(t->var); it != rel_vars.end()) out.insert(it->second);
    return;
  }
  ir::for_each_expr_child(e, [&](const E& c) { collect_expr_type_vars(c, rel_vars, out); });
}

void collect_expr_type_vars(const ir::ResExpr& e, std::set<ir::Slot>& out) {
  using E = ir::ResExpr;
  if (const auto* g = e.as<E::Graph>()) {
    // Here the variable is already a slot, so no name lookup is needed.
    if (const auto* t = std::get_if<ir::Graph<ir::Slot>::EdgeType>(&g->g.v)) out.insert(t->var);
    return;
  }
  ir::for_each_expr_child(e, [&](const E& c) { collect_expr_type_vars(c, out); });
}

void collect_filter_type_vars(const ir::ResFilter& f, std::set<ir::Slot>& out) {
  using F = ir::ResFilter;
  // Only an expression operand can contain a type read; property, constant and label operands add
  // nothing.
  auto operand = [&](const ir::ResOperand& o) {
    if (const auto* x = std::get_if<ir::ResOperand::Expr>(&o.v)) collect_expr_type_vars(*x->expr, out);
  };
  if (const auto* p = f.as<F::Pred>()) {
    operand(p->pred.lhs);
    if (p->pred.rhs) operand(*p->pred.rhs);
  } else if (const auto* a = f.as<F::And>()) {
    for (const auto& i : a->items) collect_filter_type_vars(i, out);
  } else if (const auto* o = f.as<F::Or>()) {
    for (const auto& i : o->items) collect_filter_type_vars(i, out);
  } else if (const auto* n = f.as<F::Not>()) {
    // A negated filter still reads the type, so Not is walked like the other connectives.
    collect_filter_type_vars(*n->item, out);
  }
}

}  // namespace dalq
