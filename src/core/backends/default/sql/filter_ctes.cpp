#include "core/backends/default/sql/filter_ctes.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/schema.h"
#include "core/backends/default/sql/expr_walkers.h"
#include "core/backends/default/sql/index_candidates.h"
#include "core/backends/default/sql/local_filters.h"
#include "core/backends/default/sql/shape_estimates.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/database.h"
#include "core/engine/ir/filter_dnf.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

using ir::Slot;

// An id the cache cannot give (absent, or the refresh failed) is written as
// a subselect, so the statement still compiles and reads NULL for it.
std::string id_or_subselect(Result<std::optional<int64_t>, std::string> id, const char* subselect,
                            std::string_view name) {
  if (id.ok() && id.value()) return std::to_string(*id.value());
  return fmt::format(fmt::runtime(subselect), quote_sql_string(name));
}

void separate(std::string& out) {
  if (!out.empty()) out += ",\n";
}

std::string join_ids(const std::vector<int64_t>& ids) {
  return join_ids_comma_space(ids, ids.size());
}

// Whether a conjunction holds a predicate on the node that a filter CTE can
// start from (an id, label or property test of the node itself).
bool drives_node_cte(Slot slot, const ir::ResPredicate& p) {
  using O = ir::ResOperand;
  using G = ir::Graph<Slot>;
  if (const auto* l = std::get_if<O::Label>(&p.lhs.v)) {
    return l->var == slot &&
           (p.op == ir::PropOp::Eq || p.op == ir::PropOp::IsNotNull || p.op == ir::PropOp::Exists);
  }
  if (const auto* pr = std::get_if<O::Prop>(&p.lhs.v)) {
    if (pr->kind != ir::GraphVarKind::Node || pr->var != slot) return false;
    switch (p.op) {
      case ir::PropOp::Eq:
      case ir::PropOp::Lt:
      case ir::PropOp::Lte:
      case ir::PropOp::Gt:
      case ir::PropOp::Gte:
      case ir::PropOp::In:
      case ir::PropOp::StartsWith: return true;
      default: return false;
    }
  }
  if (const auto* e = std::get_if<O::Expr>(&p.lhs.v)) {
    const auto* g = e->expr->template as<ir::ResExpr::Graph>();
    if (!g) return false;
    const auto* id = std::get_if<G::NodeId>(&g->g.v);
    return id && id->var == slot && (p.op == ir::PropOp::Eq || p.op == ir::PropOp::In);
  }
  return false;
}

bool has_existential(const ir::ResFilter& f) {
  if (f.is<ir::ResFilter::ExistsPattern>() || f.is<ir::ResFilter::ExistsSubquery>()) return true;
  if (const auto* a = f.as<ir::ResFilter::And>())
    return std::any_of(a->items.begin(), a->items.end(), has_existential);
  if (const auto* o = f.as<ir::ResFilter::Or>()) return std::any_of(o->items.begin(), o->items.end(), has_existential);
  if (const auto* n = f.as<ir::ResFilter::Not>()) return has_existential(*n->item);
  return false;
}

}  // namespace

ReadEmitContext read_emit_context(Database& db) {
  return ReadEmitContext{db.conn(), &db.catalog, db.function_catalogue.get(),
                         db.schema_version == kCurrentSchemaVersion && read_fast_path_enabled()};
}

std::string sql_key_id(const ReadEmitContext& ctx, std::string_view key) {
  return id_or_subselect(lookup_key_id(*ctx.catalog, ctx.conn, key), "(SELECT id FROM key_dict WHERE name = {})", key);
}

std::string sql_label_id(const ReadEmitContext& ctx, std::string_view label) {
  return id_or_subselect(lookup_label_type_id(*ctx.catalog, ctx.conn, label),
                         "(SELECT id FROM label_type WHERE type = {})", label);
}

std::string sql_edge_type_id(const ReadEmitContext& ctx, std::string_view type) {
  return id_or_subselect(lookup_edge_type_id(*ctx.catalog, ctx.conn, type),
                         "(SELECT id FROM edge_type WHERE type = {})", type);
}

Result<EdgeTypeIds, EngineError> edge_type_ids(const ReadEmitContext& ctx, const lower::RelPatternRecord& rel) {
  EdgeTypeIds out;
  std::vector<std::string> names = rel.types;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& n : names) {
    auto id = lookup_edge_type_id(*ctx.catalog, ctx.conn, n);
    if (!id.ok()) return make_err(EngineError::internal("edge_type id lookup failed"));
    if (id.value()) out.ids.push_back(*id.value());
    else out.missing.push_back(n);
  }
  std::sort(out.ids.begin(), out.ids.end());
  out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
  return out;
}

Result<std::optional<std::vector<int64_t>>, EngineError> edge_type_ids_strict(const ReadEmitContext& ctx,
                                                                                const lower::RelPatternRecord& rel) {
  std::vector<int64_t> ids;
  for (const auto& n : rel.types) {
    auto id = lookup_edge_type_id(*ctx.catalog, ctx.conn, n);
    if (!id.ok()) return make_err(EngineError::internal("edge_type id lookup failed"));
    if (!id.value()) return std::optional<std::vector<int64_t>>();
    if (std::find(ids.begin(), ids.end(), *id.value()) == ids.end()) ids.push_back(*id.value());
  }
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

std::string sql_type_in(std::string_view alias, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return fmt::format(" AND {}.type_id IN ({})", alias, join_ids(ids));
}

Status<EngineError> sql_edge_type_join(std::string& out, const lower::RelPatternRecord& rel,
                                       const ReadEmitContext& ctx, const ReadEntitySets& sets,
                                       bool tested_elsewhere) {
  const auto i = rel.index;
  if (tested_elsewhere || rel.types.empty()) {
    const auto slot = static_cast<Slot>(i);
    if (sets.type_read.count(slot) || sets.rels.count(slot))
      out += fmt::format("JOIN edge_type e{0}t ON e{0}t.id = e{0}.type_id\n", i);
    return Unit{};
  }
  const EdgeTypeIds t = DALQ_TRY(edge_type_ids(ctx, rel));
  std::string names;
  for (size_t k = 0; k < t.missing.size(); ++k) names += (k ? ", " : "") + quote_sql_string(t.missing[k]);
  if (!t.ids.empty() && !t.missing.empty())
    out += fmt::format("JOIN edge_type e{0}t ON e{0}t.id = e{0}.type_id AND (e{0}.type_id IN ({1}) OR e{0}t.type IN ({2}))\n",
                       i, join_ids(t.ids), names);
  else if (!t.ids.empty())
    out += fmt::format("JOIN edge_type e{0}t ON e{0}t.id = e{0}.type_id AND e{0}.type_id IN ({1})\n", i, join_ids(t.ids));
  else
    out += fmt::format("JOIN edge_type e{0}t ON e{0}t.id = e{0}.type_id AND e{0}t.type IN ({1})\n", i, names);
  return Unit{};
}

namespace {

// Whether the node's filter can be written as its filter CTE, and whether
// every conjunction of it holds a predicate an index answers.
struct NodeFilterForm {
  bool writable = false;
  bool driven = false;
};

NodeFilterForm node_filter_form(const lower::NodePatternRecord& node) {
  if (!node.filter) return {};
  const ir::ResFilter& f = *node.filter;
  // Only Pred/And/Or formulas have a normal form; NOT and existential parts
  // stay in the main WHERE.
  if (has_existential(f) || !ir::is_dnf_safe(f)) return {};
  auto dnf = ir::to_dnf(f);
  if (!dnf.ok() || dnf.value().empty()) return {};
  const auto slot = static_cast<Slot>(node.slot);
  bool driven = true;
  for (const auto& conj : dnf.value()) {
    bool any = false;
    for (const auto& p : conj) {
      if (!local_filter_supported(p)) return {};
      any = any || drives_node_cte(slot, p);
    }
    driven = driven && any;
  }
  return {!filter_contains_not(f), driven};
}

}  // namespace

bool node_filter_cte_eligible(const lower::NodePatternRecord& node) { return node_filter_form(node).driven; }

bool node_filter_cte_writable(const lower::NodePatternRecord& node) { return node_filter_form(node).writable; }

bool edge_filter_cte_eligible(const lower::RelPatternRecord& rel) {
  if (!rel.filter) return false;
  // The filter CTE is written from the normal form, so a filter without one
  // (or with a predicate the local writer does not take) is evaluated in the
  // main WHERE instead.
  if (has_existential(*rel.filter) || filter_contains_not(*rel.filter) || !ir::is_dnf_safe(*rel.filter)) return false;
  auto dnf = ir::to_dnf(*rel.filter);
  if (!dnf.ok()) return false;
  for (const auto& conj : dnf.value())
    for (const auto& p : conj)
      if (!local_filter_supported(p)) return false;
  return true;
}

Result<std::optional<std::vector<int64_t>>, EngineError> node_label_groups(const ReadEmitContext& ctx,
                                                                          const lower::NodePatternRecord& node) {
  using Out = std::optional<std::vector<int64_t>>;
  std::vector<std::string> labels = node.labels;
  bool all_required = true;
  if (labels.empty() && node.filter) {
    if (auto branches = ir::dnf_branches(static_cast<Slot>(node.slot), *node.filter)) {
      labels = *branches;
      all_required = false;
    }
  }
  if (labels.empty()) return Out();
  std::vector<int64_t> ids;
  for (const auto& l : labels) {
    auto id = lookup_label_type_id(*ctx.catalog, ctx.conn, l);
    if (!id.ok()) return make_err(EngineError::internal("label ids lookup failed"));
    if (id.value()) ids.push_back(*id.value());
    else if (all_required) return Out(std::vector<int64_t>{});  // a required label no node has
  }
  if (ids.empty()) return Out(std::vector<int64_t>{});
  if (all_required) {
    auto groups = label_groups_with_all_types(*ctx.catalog, ctx.conn, ids);
    if (!groups.ok()) return make_err(EngineError::internal("label ids lookup failed"));
    return Out(std::move(groups).value());
  }
  std::vector<int64_t> groups;
  for (int64_t id : ids) {
    auto g = label_groups_with_type(*ctx.catalog, ctx.conn, id);
    if (!g.ok()) return make_err(EngineError::internal("label ids lookup failed"));
    groups.insert(groups.end(), g.value().begin(), g.value().end());
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return Out(std::move(groups));
}

void emit_props_json_cte(std::string& out, std::string_view name, std::string_view id_column,
                         std::string_view value_expr, std::string_view table, std::string_view source) {
  out += fmt::format(
      "{0}_props AS (\n  SELECT x.{1},\n         json_group_object(x.k, json(x.v_json)) AS {2}\n  FROM (\n    SELECT\n "
      "     p.{1} AS {1},\n      kd.name    AS k,\n      {3} AS v_json\n    FROM {4} AS p\n    JOIN key_dict AS kd ON "
      "kd.id = p.key_id\n    WHERE p.{1} IN ({5})\n    ORDER BY kd.name\n  ) AS x\n  GROUP BY x.{1}\n)",
      name, id_column, name, value_expr, table, source);
}

std::string numeric_key_facts_sql(const ReadEmitContext& ctx, int64_t key_id, bool every_node) {
  const std::string all_values =
      fmt::format("(SELECT count(*) FROM node_property AS a INDEXED BY idx_np_keyid_node WHERE a.key_id = {0})", key_id);
  std::string facts;
  if (has_node_property_other_index(ctx.conn))
    facts = fmt::format(
        "NOT EXISTS (SELECT 1 FROM node_property AS b INDEXED BY idx_np_key_txt12 WHERE b.key_id = {0} AND "
        "typeof(b.value) = 'text') AND NOT EXISTS (SELECT 1 FROM node_property AS o INDEXED BY {1} WHERE o.key_id = {0} "
        "AND {2})",
        key_id, kNodePropertyOtherIndex, kNodePropertyOtherTestOfO);
  else
    facts = fmt::format(
        "{0} = (SELECT count(*) FROM node_property AS b INDEXED BY idx_np_key_num WHERE b.key_id = {1} AND "
        "typeof(b.value) IN ('integer', 'real'))",
        all_values, key_id);
  if (every_node) facts += fmt::format(" AND {0} = (SELECT count(*) FROM node)", all_values);
  return facts;
}

namespace {

// The nodes of one label that can be among the first `limit` rows ordered by
// one property, read from the numeric property index in order: ascending,
// those whose value is at most the limit-th smallest; descending, those whose
// value is at least the limit-th largest. That holds the whole answer only
// when every stored value of the key is a number (strings, booleans and
// lists sort before numbers, NaN after them) and at least `limit` nodes of
// the label hold one (nulls sort after numbers ascending); descending, nodes
// without the key sort first, so every node must hold it. These facts are
// found once per run into "{name}_bound": that the key holds no text and no
// other value by one probe each of the text index and of the index of other
// values (files without that index count the key's values instead), that
// every node holds it by counting; where they fail the CTE holds every node of the label, as
// without this read, and the ordered branch reads nothing. The bound is kept
// within 2^53 so that integers and floats compare alike in SQLite and in the
// language. Ties on the bound are all kept: later sort keys decide among them.
bool emit_ordered_node_cte(const ReadEmitContext& ctx, std::string& out, const std::string& name,
                           const std::vector<int64_t>& groups, const NodeLimitPushdown& limit) {
  const auto key_id = lookup_key_id(*ctx.catalog, ctx.conn, *limit.order_key);
  if (!key_id.ok() || !key_id.value() || limit.limit < 1) return false;
  const int64_t k = *key_id.value();
  const std::string g = join_ids(groups);
  const char* numeric = "typeof({0}.value) IN ('integer', 'real')";
  const char* dir = limit.descending ? "DESC" : "ASC";
  const std::string top = fmt::format(
      "SELECT p.value AS v FROM node_property AS p INDEXED BY idx_np_key_num CROSS JOIN node AS x ON x.id = "
      "p.node_id\n    WHERE p.key_id = {0} AND {1} AND x.label_group_id IN ({2})\n    ORDER BY p.value {3} LIMIT {4}",
      k, fmt::format(fmt::runtime(numeric), "p"), g, dir, limit.limit);
  const std::string facts = numeric_key_facts_sql(ctx, k, limit.descending);
  out += fmt::format(
      "{0}_bound(ok, v) AS MATERIALIZED (\n  SELECT coalesce({1} AND t.c = {2} AND abs(t.v) < 9007199254740992.0, 0), "
      "t.v\n  FROM (SELECT {3}(s.v) AS v, count(*) AS c FROM (\n    {4}\n  ) AS s) AS t\n),\n",
      name, facts, limit.limit, limit.descending ? "min" : "max", top);
  // The bound row is the outer loop of each branch, so the branch its flag
  // rules out reads nothing.
  out += fmt::format(
      "{0} AS (\nSELECT x.id AS node_id\nFROM {0}_bound AS b CROSS JOIN node AS x\nWHERE NOT b.ok AND x.label_group_id IN "
      "({1})\nUNION ALL\nSELECT x.id AS node_id\nFROM {0}_bound AS b CROSS JOIN node_property AS c INDEXED BY "
      "idx_np_key_num CROSS JOIN node AS x ON x.id = c.node_id\nWHERE b.ok AND c.key_id = {2} AND {3} AND c.value {4} b.v "
      "AND x.label_group_id IN ({1})\n)\n",
      name, g, k, fmt::format(fmt::runtime(numeric), "c"), limit.descending ? ">=" : "<=");
  return true;
}

}  // namespace

Status<EngineError> emit_node_filter_cte(const ReadEmitContext& ctx, std::string& out,
                                         const std::vector<lower::NodePatternRecord>& nodes,
                                         const ReadEntitySets& sets, std::optional<NodeLimitPushdown> limit,
                                         const std::set<Slot>* filter_nodes) {
  for (const auto& node : nodes) {
    const auto slot = static_cast<Slot>(node.slot);
    const std::string name = fmt::format("n{}", slot);
    const bool filtered = filter_nodes ? filter_nodes->count(slot) > 0 : node_filter_cte_eligible(node);
    const std::optional<int64_t> own_limit = limit && limit->slot == slot && !limit->filter_in_where
                                                 ? std::optional<int64_t>(limit->limit)
                                                 : std::nullopt;
    const bool ordered = own_limit && limit->order_key;
    // An ordered read of a filtered node keeps every node the filter
    // passes: the general read sorts them all.
    const std::optional<int64_t> filter_limit = ordered ? std::nullopt : own_limit;
    // The plain row limit of an unfiltered, unordered scan.
    const std::string set_limit = filtered || ordered || !own_limit ? std::string() : std::to_string(*own_limit);
    auto groups = DALQ_TRY(node_label_groups(ctx, node));
    separate(out);
    // A filtered node's set is read where its filter probes the property
    // index: written in place there, never built whole first (a CTE read
    // twice, as a walk's anchor is, would otherwise be materialised).
    const char* as = filtered ? "AS NOT MATERIALIZED" : "AS";
    if (!groups) {
      out += fmt::format("{} {} (\n  SELECT id AS node_id FROM node\n{})\n", name, as,
                         set_limit.empty() ? std::string() : fmt::format("  LIMIT {}\n", set_limit));
    } else if (ordered && !filtered && !groups->empty() && ctx.fast_read_shapes &&
               emit_ordered_node_cte(ctx, out, name, *groups, *limit)) {
    } else if (!groups->empty()) {
      out += fmt::format("{} {} (\nSELECT id AS node_id\nFROM node\nWHERE label_group_id IN ({})\n{}\n)\n", name, as,
                         join_ids(*groups), set_limit.empty() ? std::string() : fmt::format("LIMIT {}", set_limit));
    } else {
      out += fmt::format("{} AS (\n  SELECT id AS node_id FROM node WHERE 0\n)\n", name);
    }
    if (filtered) {
      if (!node.filter) return make_err(EngineError::internal("CTE-eligible node filter"));
      std::string cte;
      const bool written = DALQ_TRY(emit_node_candidates_cte(ctx, cte, node.slot, *node.filter, filter_limit));
      // The caller joins "n{i}f", so a filter this builder cannot write here
      // must not have been chosen for a filter CTE.
      if (!written) return make_err(EngineError::internal("CTE-eligible node filter"));
      out += ",\n";
      out += cte;
    }
    if (sets.nodes.count(slot)) {
      out += ",\n";
      emit_props_json_cte(out, name, "node_id", sql_value_to_json_text("p.value"), "node_property",
                          filtered ? fmt::format("SELECT node_id FROM {}f", name)
                                   : fmt::format("SELECT node_id FROM {}", name));
    }
  }
  return Unit{};
}

Status<EngineError> emit_edge_filter_cte(const ReadEmitContext& ctx, std::string& out,
                                         const std::vector<lower::RelPatternRecord>& rels,
                                         const ReadEntitySets& sets, const std::set<Slot>* filter_rels) {
  for (const auto& rel : rels) {
    const auto slot = static_cast<Slot>(rel.index);
    const bool filtered = (filter_rels ? filter_rels->count(slot) > 0 : edge_filter_cte_eligible(rel)) &&
                          rel.filter && !filter_contains_not(*rel.filter);
    if (filtered) {
      std::optional<std::string> type_cond;
      std::vector<int64_t> type_ids;
      if (!rel.types.empty()) {
        const EdgeTypeIds t = DALQ_TRY(edge_type_ids(ctx, rel));
        // A name without an id matches no relationship stored now.
        type_cond = t.ids.empty() ? std::string("0") : fmt::format("e.type_id IN ({})", join_ids(t.ids));
        type_ids = t.ids;
      }
      const bool known_types = type_cond && *type_cond != "0";
      auto dnf = ir::to_dnf(*rel.filter);
      if (!dnf.ok()) return make_err(std::move(dnf).error());
      // The property rows are read first, each relationship found by its id,
      // where the statistics show fewer of them in the whole table (it has no
      // index by key) than relationships of the types, which the type's
      // index would hand out one by one for a probe of the property.
      bool rows_first = false;
      if (!dnf.value().empty() && (known_types || !type_cond)) {
        const auto rows = shape_relationship_property_rows(ctx);
        const auto of_types = rows ? shape_relationships(ctx, type_ids) : std::nullopt;
        rows_first = rows && of_types && *rows < *of_types;
      }
      LocalFilterContext lctx{"e", "id", "edge_property", "edge_id", ""};
      separate(out);
      out += fmt::format("e{}f AS (\n", slot);
      if (dnf.value().empty()) {
        // A filter that can never hold.
        out += "  SELECT e.id AS edge_id\n  FROM edge e\n  WHERE 0\n";
      }
      for (size_t j = 0; j < dnf.value().size(); ++j) {
        if (j) out += "  UNION\n";
        const auto& conj = dnf.value()[j];
        // The predicates in order; a property's test that joins its row comes
        // first when the rows are read first.
        std::vector<size_t> order(conj.size());
        for (size_t k = 0; k < conj.size(); ++k) order[k] = k;
        const auto joins_row = [&](size_t k) {
          return std::holds_alternative<ir::ResOperand::Prop>(conj[k].lhs.v) && conj[k].op != ir::PropOp::IsNull &&
                 conj[k].op != ir::PropOp::NotExists;
        };
        const auto first = std::find_if(order.begin(), order.end(), joins_row);
        const bool branch_rows_first = rows_first && first != order.end();
        if (branch_rows_first) std::rotate(order.begin(), first, first + 1);
        std::string from;
        std::vector<std::string> conds;
        const auto write = [&](bool by_rows) -> Status<EngineError> {
          lctx.entity_table = by_rows ? "edge" : "";
          from = by_rows ? std::string()
                 : known_types ? "  FROM edge e INDEXED BY idx_edge_type_from_to_id\n"
                               : "  FROM edge e\n";
          conds.clear();
          if (type_cond) conds.push_back(*type_cond);
          for (size_t k : order) {
            auto c = DALQ_TRY(local_filter_sql(ctx, from, lctx, fmt::format("ep{}_{}_{}", slot, j, k), conj[k]));
            // A branch that can never hold keeps no joins or hints (SQLite
            // finds no plan for a hint under a constant false WHERE).
            if (c && *c == "0") {
              from = "  FROM edge e\n";
              conds.assign(1, "0");
              break;
            }
            if (c) conds.push_back(std::move(*c));
          }
          return Unit{};
        };
        DALQ_TRY(write(branch_rows_first));
        // The first test did not join its row (an empty IN list): the plain
        // order.
        if (branch_rows_first && from.rfind("  FROM ", 0) != 0) DALQ_TRY(write(false));
        out += "  SELECT e.id AS edge_id\n";
        out += from;
        if (!conds.empty()) {
          out += "  WHERE ";
          for (size_t k = 0; k < conds.size(); ++k) out += (k ? " AND " : "") + conds[k];
          out += "\n";
        }
      }
      out += ")\n";
    }
    if (sets.rels.count(slot)) {
      separate(out);
      emit_props_json_cte(out, fmt::format("e{}", slot), "edge_id", sql_value_to_json_text("p.value"),
                          "edge_property",
                          filtered ? fmt::format("SELECT edge_id FROM e{}f", slot)
                                   : std::string("SELECT id AS edge_id FROM edge"));
    }
  }
  return Unit{};
}

}  // namespace dalq
