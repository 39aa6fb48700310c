// The single-MATCH frames around the general read emitter: OPTIONAL MATCH
// alone, MATCH then OPTIONAL MATCH, UNWIND of constant lists and MATCH ...
// WITH ... RETURN, each one SELECT over the general read's body.
#include "core/backends/default/runtime/reads/fast_paths.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/reads/read_parts.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/read_entry.h"
#include "core/backends/default/sql/read_plan.h"
#include "core/backends/default/sql/read_projection.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/item_names.h"
#include "core/engine/lower/projection.h"
#include "core/engine/statement_prep.h"
#include "ql/analyzer/expr_children.h"
#include "core/chosen_tables.h"
#include "core/database.h"
#include "types/sql_quote.h"

namespace dalq {

using namespace read_parts;

namespace {

bool is_graph_item(const ir::ReturnItem& item) {
  using RI = ir::ReturnItem;
  return std::holds_alternative<RI::Node>(item.v) || std::holds_alternative<RI::NodeProperty>(item.v) ||
         std::holds_alternative<RI::NodeId>(item.v) || std::holds_alternative<RI::Edge>(item.v) ||
         std::holds_alternative<RI::EdgeProperty>(item.v) || std::holds_alternative<RI::EdgeId>(item.v) ||
         std::holds_alternative<RI::EdgeType>(item.v);
}

// A non-negative integer constant.
std::optional<int64_t> const_nonneg_int(const AnalyzedExpr& e) {
  const auto* v = std::get_if<ValueE>(&e.v);
  const auto* i = v ? std::get_if<IntV>(&v->value) : nullptr;
  if (i == nullptr || i->value < 0) return std::nullopt;
  return i->value;
}

// ORDER BY over output columns only, then SKIP and LIMIT; false to decline.
bool order_limit_tail(std::string& sql, const std::vector<Clause::OrderBy>& order_by,
                      const std::optional<AnalyzedExpr>& skip, const std::optional<AnalyzedExpr>& limit,
                      const std::map<std::string, std::string>& column_map) {
  std::string keys;
  for (const Clause::OrderBy& o : order_by) {
    const AnalyzedExpr* e = &o.expr;
    while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
    // A variable, or an item written as the RETURN wrote it (n.k).
    const std::string* v = var_name(*e);
    std::optional<std::string> written;
    if (v == nullptr && property_access_parts(*e)) written = lower::try_render_return_item_name(*e);
    if (v == nullptr && !written) return false;
    auto it = column_map.find(v ? *v : *written);
    if (it == column_map.end()) return false;
    if (!keys.empty()) keys += ", ";
    keys += fmt::format("{0} {1}", "dalq_cypher_sort_key(" + it->second + ")",
                        o.order == Clause::SortOrder::Descending ? "DESC" : "ASC");
  }
  const auto paging = sql_limit_offset(skip, limit);
  if (!paging) return false;
  if (!keys.empty()) sql += "\nORDER BY " + keys;
  if (!paging->empty()) sql += "\n" + *paging;
  return true;
}

// OPTIONAL MATCH m [WHERE w] RETURN [DISTINCT] items [ORDER BY] [SKIP] [LIMIT]:
// the rows of the MATCH, or one row of NULLs when there are none.
Result<std::optional<CompiledStatement>, EngineError> emit_optional_match_alone(Database& db,
                                                                               const ClauseList& clauses) {
  if (clauses.size() != 2) return Out();
  const auto* om = std::get_if<Clause::OptionalMatch>(&clauses[0].v);
  const auto* ret = std::get_if<Clause::Return>(&clauses[1].v);
  if (om == nullptr || ret == nullptr || ret->exprs.empty()) return Out();
  const Clause plain = Clause::Return{ret->exprs, false, {}, std::nullopt, std::nullopt};
  const AnalyzedExpr* where = om->match_.where_ ? &*om->match_.where_ : nullptr;
  ReadPlan plan = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, om->match_.pattern, where, &plain));
  const auto& proj = plan.projection;
  if (!std::holds_alternative<std::monostate>(proj.filter) || proj.aggregating || !proj.order_by.empty() ||
      proj.skip || proj.limit || proj.items.empty())
    return Out();
  if (!std::all_of(proj.items.begin(), proj.items.end(), is_graph_item)) return Out();
  if (one_select_decline_reason(plan)) return Out();
  const std::string body = DALQ_TRY(emit_read(read_emit_context(db), plan));

  const std::string rows = quote_sql_ident("__dalq_optional_rows_0");
  std::string inner, nulls, outer;
  std::map<std::string, std::string> column_map;
  // DISTINCT over a property that may be a list compares by value.
  std::vector<std::string> keys;
  bool by_keys = false;
  for (const auto& item : proj.items) {
    const std::string name = quote_sql_ident(ir::return_item_alias(item));
    const std::string sep = inner.empty() ? "" : ", ";
    inner += sep + fmt::format("{0}.{1} AS {2}", "__dalq_optional_0", name, name);
    nulls += sep + fmt::format("NULL AS {0}", name);
    outer += sep + fmt::format("{0}.{1} AS {2}", rows, name, name);
    column_map[ir::return_item_alias(item)] = fmt::format("{0}.{1}", rows, name);
    keys.push_back(sql_distinct_key(item, fmt::format("{0}.{1}", rows, name)));
    by_keys = by_keys || (ret->distinct && key_may_hold_list_or_map(item));
  }
  std::string sql = fmt::format(
      "WITH {0} AS (\n{1}\n),\n{2} AS (\nSELECT {3}\nFROM {0}\nUNION ALL\nSELECT {4}\nWHERE NOT EXISTS (SELECT 1 FROM "
      "{0})\n)\n{5} {6}\nFROM {2}",
      "__dalq_optional_0", body, rows, inner, nulls, ret->distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", outer);
  if (by_keys) sql += fmt::format("\nGROUP BY {}", fmt::join(keys, ", "));
  if (!order_limit_tail(sql, ret->order_by, ret->skip, ret->limit, column_map)) return Out();
  return Out(read_select_program(std::move(sql), read_column_kinds(proj.items)));
}

// ---- MATCH, then OPTIONAL MATCH ----------------------------------------------

// Named node and relationship variables of some patterns (a variable-length
// relationship's name, a list of relationships, is in neither).
void pattern_variable_sets(const std::vector<PathPattern>& patterns, lower::NameSet& nodes, lower::NameSet& rels) {
  for (const PathPattern& p : patterns)
    for (const PatternElement& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        if (n->var) nodes.insert(*n->var);
      } else if (const auto& r = std::get<RelationPattern>(el); r.var && !r.range) {
        rels.insert(*r.var);
      }
    }
}

// Every expression of the patterns (property maps, hop bounds) and the WHERE
// reads only the names given.
bool match_reads_only(const Clause::Match& m, const lower::NameSet& names) {
  lower::NameSet locals;
  auto ok = [&](const AnalyzedExpr* e) {
    return e == nullptr || lower::find_undefined_variable(*e, names, {}, locals).ok();
  };
  auto map_ok = [&](const std::optional<PropertyMap>& props) {
    if (props)
      for (const PropertyEntry& p : *props)
        if (!ok(p.value.get())) return false;
    return true;
  };
  for (const PathPattern& p : m.pattern)
    for (const PatternElement& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el)) {
        if (!map_ok(n->properties)) return false;
        continue;
      }
      const auto& r = std::get<RelationPattern>(el);
      if (!map_ok(r.properties)) return false;
      if (r.range && ((r.range->start && !ok(r.range->start->get())) || (r.range->end && !ok(r.range->end->get()))))
        return false;
    }
  return !m.where_ || ok(&*m.where_);
}

// The variable name of a graph item, by the plan's slots.
std::optional<std::string> graph_item_var(const ReadPlan& plan, const ir::ReturnItem& item) {
  using RI = ir::ReturnItem;
  const auto& m = plan.match;
  auto node = [&](ir::Slot s) -> std::optional<std::string> {
    if (s >= m.node_names.size() || m.node_names[s].empty()) return std::nullopt;
    return m.node_names[s];
  };
  auto rel = [&](ir::Slot s) -> std::optional<std::string> {
    if (s >= m.rel_names.size() || m.rel_names[s].empty()) return std::nullopt;
    return m.rel_names[s];
  };
  return std::visit(
      [&](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RI::Node> || std::is_same_v<T, RI::NodeProperty> ||
                      std::is_same_v<T, RI::NodeId>)
          return node(x.var);
        else if constexpr (std::is_same_v<T, RI::Edge> || std::is_same_v<T, RI::EdgeProperty> ||
                           std::is_same_v<T, RI::EdgeId> || std::is_same_v<T, RI::EdgeType>)
          return rel(x.var);
        else
          return std::nullopt;
      },
      item.v);
}

// A plain part of the frame: no WITH filter, aggregation, ordering, paging or
// named path, the items named as expected, and one SELECT can read it.
bool plain_frame_part(const ReadPlan& plan, const std::vector<std::string>& names) {
  const auto& proj = plan.projection;
  if (!std::holds_alternative<std::monostate>(proj.filter) || proj.aggregating || !proj.order_by.empty() ||
      proj.skip || proj.limit || !plan.match.paths.empty() || proj.items.size() != names.size())
    return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (ir::return_item_alias(proj.items[i]) != names[i]) return false;
  return !one_select_decline_reason(plan) && read_plan_components(plan.match).size() == 1;
}

// The optional part as one relationship from a shared node, to a node of its
// own or to another shared node, without property maps or a WHERE: each base
// row LEFT JOINs its relationships through the relationship index, so the
// base is read once and a row without a match keeps NULLs. None declines.
Result<std::optional<std::string>, EngineError> optional_one_hop_sql(
    Database& db, const Clause::Match& opt, const std::vector<std::string>& shared,
    const std::vector<std::string>& corr_names, const ReadPlan& whole, const std::vector<bool>& optional_side,
    const std::vector<std::string>& names, const Clause::Return& ret, const std::string& base_sql) {
  using R = std::optional<std::string>;
  if (opt.where_ || opt.pattern.size() != 1 || opt.pattern.front().elements.size() != 3) return R();
  const auto& els = opt.pattern.front().elements;
  const auto* left = std::get_if<NodePattern>(&els[0]);
  const auto* rel = std::get_if<RelationPattern>(&els[1]);
  const auto* right = std::get_if<NodePattern>(&els[2]);
  if (left == nullptr || rel == nullptr || right == nullptr || rel->range || rel->properties ||
      rel->direction == Direction::AnyD)
    return R();
  auto corr_of = [&](const NodePattern& n) -> std::optional<size_t> {
    if (!n.var) return std::nullopt;
    for (size_t i = 0; i < shared.size(); ++i)
      if (shared[i] == *n.var) return i;
    return std::nullopt;
  };
  const NodePattern* near = left;
  const NodePattern* far = right;
  bool outgoing = rel->direction == Direction::RightD;
  if (!corr_of(*left)) {
    near = right;
    far = left;
    outgoing = !outgoing;
  }
  const auto near_corr = corr_of(*near);
  const auto far_corr = corr_of(*far);
  if (!near_corr || !near->labels.empty() || near->properties || far->properties || far->labels.size() > 1) return R();
  const char* near_col = outgoing ? "from_node" : "to_node";
  const char* far_col = outgoing ? "to_node" : "from_node";
  const std::string far_id = fmt::format("matched_edge.{0}", far_col);
  const std::string B = "__dalq_base_0";

  std::string on = fmt::format("matched_edge.{0} = {1}.{2}", near_col, B, quote_sql_ident(corr_names[*near_corr]));
  if (far_corr)
    on += fmt::format("\n AND {0} = {1}.{2}", far_id, B, quote_sql_ident(corr_names[*far_corr]));
  // Types the database does not hold never match; with none held the
  // relationship never matches, and every base row keeps its NULLs.
  std::vector<int64_t> type_ids;
  for (const std::string& t : rel->type_) {
    auto id = lookup_edge_type_id(db.catalog, db.conn(), t);
    if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
    if (id.value() && std::find(type_ids.begin(), type_ids.end(), *id.value()) == type_ids.end())
      type_ids.push_back(*id.value());
  }
  bool can_match = rel->type_.empty() || !type_ids.empty();
  if (!type_ids.empty()) on += fmt::format("\n AND matched_edge.type_id IN ({0})", fmt::join(type_ids, ", "));
  const auto far_labels = DALQ_TRY(resolve_label_filter(db, far->labels));
  if (!far_labels) can_match = false;
  else if (!far_labels->unfiltered)
    on += fmt::format(
        "\n AND EXISTS (SELECT 1 FROM node AS optional_end WHERE optional_end.id = {0} AND "
        "optional_end.label_group_id IN ({1}))",
        far_id, label_ids(*far_labels));
  if (!can_match) on += "\n AND 0";

  const auto& items = whole.projection.items;
  AliasList node_aliases, edge_aliases;
  std::vector<std::string> values;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!optional_side[i]) {
      values.push_back(fmt::format("{0}.{1}", B, quote_sql_ident(names[i])));
      continue;
    }
    using RI = ir::ReturnItem;
    const auto var = graph_item_var(whole, items[i]);
    const bool on_far = var && far->var && *var == *far->var;
    const bool on_rel = var && rel->var && *var == *rel->var;
    std::string v;
    if (const auto* np = std::get_if<RI::NodeProperty>(&items[i].v); np && on_far) {
      const auto key = DALQ_TRY(resolve_key_id(db, np->key));
      if (key) add_alias(node_aliases, *key, "optional_np");
      v = key ? fmt::format("{0}.value", *alias_of(node_aliases, *key)) : "NULL";
    } else if (std::holds_alternative<RI::NodeId>(items[i].v) && on_far) {
      v = far_id;
    } else if (std::holds_alternative<RI::Node>(items[i].v) && on_far) {
      v = fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE {1} END", far_id,
                      sql_tagged_blob(0x33, sql_node_entity_json(far_id)));
    } else if (const auto* ep = std::get_if<RI::EdgeProperty>(&items[i].v); ep && on_rel) {
      const auto key = DALQ_TRY(resolve_key_id(db, ep->key));
      if (key) add_alias(edge_aliases, *key, "ep_proj");
      v = key ? fmt::format("{0}.value", *alias_of(edge_aliases, *key)) : "NULL";
    } else if (std::holds_alternative<RI::EdgeId>(items[i].v) && on_rel) {
      v = "matched_edge.id";
    } else if (std::holds_alternative<RI::EdgeType>(items[i].v) && on_rel) {
      v = "(SELECT et.type FROM edge_type AS et WHERE et.id = matched_edge.type_id)";
    } else if (std::holds_alternative<RI::Edge>(items[i].v) && on_rel) {
      v = sql_tagged_blob(0x34, sql_edge_entity_json("matched_edge.id"));
    } else {
      return R();
    }
    values.push_back(std::move(v));
  }

  std::string cols, sql;
  std::map<std::string, std::string> column_map;
  std::vector<std::string> distinct_keys;
  bool by_keys = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) cols += ",\n  ";
    cols += fmt::format("{0} AS {1}", values[i], quote_sql_ident(names[i]));
    column_map[names[i]] = values[i];
    distinct_keys.push_back(sql_distinct_key(items[i], values[i]));
    by_keys = by_keys || (ret.distinct && key_may_hold_list_or_map(items[i]));
  }
  sql = fmt::format(
      "WITH {0} AS (\n{1}\n)\n{2}\n  {3}\nFROM {0}\nLEFT JOIN edge AS matched_edge INDEXED BY {4}\n  ON {5}\n{6}{7}", B,
      base_sql, ret.distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", cols,
      outgoing ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id", on, node_property_joins_sql(far_id, node_aliases),
      edge_property_joins_sql(edge_aliases));
  if (by_keys) sql += fmt::format("\nGROUP BY {}", fmt::join(distinct_keys, ", "));
  if (!order_limit_tail(sql, ret.order_by, ret.skip, ret.limit, column_map)) return R();
  return R(std::move(sql));
}

// The rows of one SELECT, with its projection's items (their names and
// kinds are the SELECT's columns).
struct ItemRows {
  std::string sql;
  std::vector<ir::ReturnItem> items;
};

// MATCH m1 [WHERE w1] OPTIONAL MATCH m2 [WHERE w2] RETURN [DISTINCT] items
// [ORDER BY columns] [SKIP n] [LIMIT n], the two patterns sharing node
// variables: the rows where the optional part matches come from the two
// patterns read together (so that the base's anchors drive the optional
// part, which is never read over the whole graph), the base rows without
// such a match from the base alone, found by the ids of the shared nodes, with
// NULL for every optional item. `projection` is the RETURN (or the items of a
// WITH written as one).
Result<std::optional<ItemRows>, EngineError> match_optional_rows(Database& db, const Clause::Match& base,
                                                                 const Clause::OptionalMatch& om,
                                                                 const Clause& projection) {
  using Out = std::optional<ItemRows>;
  const auto* ret = std::get_if<Clause::Return>(&projection.v);
  if (ret == nullptr || ret->exprs.empty() || base.pattern.empty() || om.match_.pattern.empty()) return Out();
  const Clause::Match& opt = om.match_;
  for (const auto* patterns : {&base.pattern, &opt.pattern})
    for (const PathPattern& p : *patterns)
      if (p.var || p.elements.empty()) return Out();

  lower::NameSet base_nodes, base_rels, opt_nodes, opt_rels;
  pattern_variable_sets(base.pattern, base_nodes, base_rels);
  pattern_variable_sets(opt.pattern, opt_nodes, opt_rels);
  std::vector<std::string> shared;
  for (const std::string& v : opt_nodes) {
    if (base_rels.count(v)) return Out();
    if (base_nodes.count(v)) shared.push_back(v);
  }
  for (const std::string& v : opt_rels)
    if (base_rels.count(v) || base_nodes.count(v)) return Out();
  if (shared.empty()) return Out();
  // The optional part reads its own variables only: whether it matches then
  // depends on the shared nodes alone.
  lower::NameSet opt_vars = opt_nodes;
  opt_vars.insert(opt_rels.begin(), opt_rels.end());
  if (!match_reads_only(opt, opt_vars)) return Out();

  // The RETURN over both patterns, to place each item on its side.
  std::vector<PathPattern> both = base.pattern;
  both.insert(both.end(), opt.pattern.begin(), opt.pattern.end());
  ReadPlan whole = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, both, nullptr, &projection));
  const auto& proj = whole.projection;
  if (proj.aggregating || proj.items.size() != ret->exprs.size() || !whole.match.paths.empty()) return Out();
  std::vector<bool> optional_side;
  std::vector<std::string> names;
  std::vector<AnalyzedExpr> base_items;
  for (size_t i = 0; i < proj.items.size(); ++i) {
    const auto& item = proj.items[i];
    const std::string& name = ir::return_item_alias(item);
    if (!is_graph_item(item) || is_internal_sort_alias(name) || name.rfind("__corr_", 0) == 0 ||
        name.rfind("__dalq_", 0) == 0)
      return Out();
    const auto var = graph_item_var(whole, item);
    if (!var) return Out();
    const bool on_base = base_nodes.count(*var) || base_rels.count(*var);
    if (!on_base && !opt_vars.count(*var)) return Out();
    optional_side.push_back(!on_base);
    names.push_back(name);
    if (on_base) base_items.push_back(ret->exprs[i]);
  }

  // id(v) AS __corr_i of each shared node leads both parts' columns.
  std::vector<AnalyzedExpr> corr;
  std::vector<std::string> corr_names;
  for (size_t i = 0; i < shared.size(); ++i) {
    corr_names.push_back(fmt::format("__corr_{0}", i));
    FunctionE id{"id", {}, false};
    id.args.emplace_back(VarE{shared[i]});
    corr.emplace_back(AliasE{ExprBox(AnalyzedExpr(std::move(id))), corr_names.back()});
  }
  auto part_return = [&](const std::vector<AnalyzedExpr>& items) {
    Clause::Return r{corr, false, {}, std::nullopt, std::nullopt};
    r.exprs.insert(r.exprs.end(), items.begin(), items.end());
    return Clause{std::move(r)};
  };
  std::vector<std::string> base_names = corr_names, joined_names = corr_names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!optional_side[i]) base_names.push_back(names[i]);
    joined_names.push_back(names[i]);
  }

  const Clause base_return = part_return(base_items);
  const AnalyzedExpr* base_where = base.where_ ? &*base.where_ : nullptr;
  ReadPlan base_plan = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, base.pattern, base_where, &base_return));
  if (!plain_frame_part(base_plan, base_names)) return Out();
  const ReadEmitContext ctx = read_emit_context(db);
  const std::string base_sql = DALQ_TRY(emit_read(ctx, base_plan));
  if (auto one_hop = DALQ_TRY(optional_one_hop_sql(db, opt, shared, corr_names, whole, optional_side, names, *ret,
                                                   base_sql)))
    return Out(ItemRows{std::move(*one_hop), proj.items});

  // Both patterns as one MATCH (relationships of the two may coincide, as
  // those of two MATCH clauses do), under both WHEREs. The general road
  // answers what this lowering refuses.
  const ClauseList merged = merge_adjacent_clauses(ClauseList{Clause{base}, Clause{opt}});
  if (merged.size() != 1) return Out();
  const auto& joined_match = std::get<Clause::Match>(merged.front().v);
  const Clause joined_return = part_return(ret->exprs);
  auto joined = lower::lower_read_part(*db.function_catalogue, joined_match.pattern,
                                       joined_match.where_ ? &*joined_match.where_ : nullptr, &joined_return);
  if (!joined.ok()) return Out();
  ReadPlan joined_plan = std::move(joined).value();
  if (!plain_frame_part(joined_plan, joined_names)) return Out();

  const std::string joined_sql = DALQ_TRY(emit_read(ctx, joined_plan));

  const std::string B = "__dalq_base_0", J = "__dalq_optional_0", rows = quote_sql_ident("__dalq_optional_rows_0");
  std::string from_joined, from_base, outer, base_keys, joined_keys;
  std::map<std::string, std::string> column_map;
  std::vector<std::string> distinct_keys;
  bool by_keys = false;
  for (const std::string& c : corr_names) {
    const std::string q = quote_sql_ident(c);
    const std::string sep = base_keys.empty() ? "" : ", ";
    base_keys += sep + fmt::format("{0}.{1}", B, q);
    joined_keys += sep + q;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string q = quote_sql_ident(names[i]);
    const std::string sep = i ? ", " : "";
    from_joined += sep + fmt::format("{0}.{1} AS {1}", J, q);
    from_base += sep + (optional_side[i] ? fmt::format("NULL AS {0}", q) : fmt::format("{0}.{1} AS {1}", B, q));
    outer += sep + fmt::format("{0}.{1} AS {1}", rows, q);
    column_map[names[i]] = fmt::format("{0}.{1}", rows, q);
    distinct_keys.push_back(sql_distinct_key(proj.items[i], fmt::format("{0}.{1}", rows, q)));
    by_keys = by_keys || (ret->distinct && key_may_hold_list_or_map(proj.items[i]));
  }
  // Node ids are never NULL, so NOT IN keeps exactly the unmatched rows; SQLite
  // answers it from one index over the matched keys.
  const std::string multi = corr_names.size() > 1 ? "(" : "";
  const std::string multi_end = corr_names.size() > 1 ? ")" : "";
  std::string sql = fmt::format(
      "WITH {0} AS (\n{1}\n),\n{2} AS (\n{3}\n),\n{4} AS (\nSELECT {5}\nFROM {2}\nUNION ALL\nSELECT {6}\nFROM {0}\nWHERE "
      "{7}{8}{9} NOT IN (SELECT {10} FROM {2})\n)\n{11} {12}\nFROM {4}",
      B, base_sql, J, joined_sql, rows, from_joined, from_base, multi, base_keys, multi_end, joined_keys,
      ret->distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", outer);
  if (by_keys) sql += fmt::format("\nGROUP BY {}", fmt::join(distinct_keys, ", "));
  if (!order_limit_tail(sql, ret->order_by, ret->skip, ret->limit, column_map)) return Out();
  return Out(ItemRows{std::move(sql), proj.items});
}

Result<std::optional<CompiledStatement>, EngineError> emit_match_optional_match(Database& db,
                                                                               const ClauseList& clauses) {
  if (clauses.size() != 3) return Out();
  const auto* base = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* om = std::get_if<Clause::OptionalMatch>(&clauses[1].v);
  if (base == nullptr || om == nullptr || !std::holds_alternative<Clause::Return>(clauses[2].v)) return Out();
  auto rows = DALQ_TRY(match_optional_rows(db, *base, *om, clauses[2]));
  if (!rows) return Out();
  return Out(read_select_program(std::move(rows->sql), read_column_kinds(rows->items)));
}

// ---- UNWIND of constant lists, then RETURN ------------------------------------

// Above this many values a range() is counted out by SQLite as the rows are
// read instead of written into the statement.
constexpr int64_t kMaxInlineRangeValues = 1000;

// One UNWIND's rows: literal values in list order, or a range walked at run
// time.
struct UnwindRows {
  std::vector<std::string> literals;
  struct Range {
    int64_t start = 0, step = 1, count = 0;
  };
  std::optional<Range> range;
};

std::optional<std::string> constant_value_sql(const PrimV& v) {
  auto lit = sql_canonical_property_literal(v);
  if (!lit.ok()) return std::nullopt;
  return lit.value().is_null ? std::string("NULL") : lit.value().sql;
}

std::optional<int64_t> const_int(const AnalyzedExpr& e) {
  auto c = ir::fold_constant_expr(e);
  const auto* i = c ? std::get_if<IntV>(&*c) : nullptr;
  if (i == nullptr) return std::nullopt;
  return i->value;
}

std::optional<UnwindRows> unwind_rows_of(const AnalyzedExpr& e) {
  UnwindRows out;
  if (const auto* f = std::get_if<FunctionE>(&e.v)) {
    if (f->distinct || !ascii_iequals(f->name, "range") || f->args.size() < 2 || f->args.size() > 3) return std::nullopt;
    const auto a = const_int(f->args[0]);
    const auto b = const_int(f->args[1]);
    const auto s = f->args.size() == 3 ? const_int(f->args[2]) : std::optional<int64_t>(1);
    if (!a || !b || !s || *s == 0) return std::nullopt;
    // Counted in 128 bits: the values between two 64-bit bounds never leave them.
    const __int128 span = *s > 0 ? static_cast<__int128>(*b) - *a : static_cast<__int128>(*a) - *b;
    const __int128 step = *s > 0 ? static_cast<__int128>(*s) : -static_cast<__int128>(*s);
    const __int128 count = span < 0 ? 0 : span / step + 1;
    if (count > kMaxInlineRangeValues) {
      out.range = UnwindRows::Range{*a, *s, static_cast<int64_t>(count)};
      return out;
    }
    for (__int128 i = 0; i < count; ++i) out.literals.push_back(fmt::format("{}", static_cast<int64_t>(*a + i * *s)));
    return out;
  }
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    for (const AnalyzedExpr& item : l->items) {
      auto c = ir::fold_constant_expr(item);
      if (!c || !(std::holds_alternative<NullV>(*c) || std::holds_alternative<BoolV>(*c) ||
                  std::holds_alternative<IntV>(*c) || std::holds_alternative<FloatV>(*c) ||
                  std::holds_alternative<StringV>(*c)))
        return std::nullopt;
      auto sql = constant_value_sql(*c);
      if (!sql) return std::nullopt;
      out.literals.push_back(std::move(*sql));
    }
    return out;
  }
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    const auto add = [&](PrimV x) {
      auto sql = constant_value_sql(x);
      if (!sql) return false;
      out.literals.push_back(std::move(*sql));
      return true;
    };
    if (const auto* b = std::get_if<BoolListV>(&v->value)) {
      for (bool x : b->values)
        if (!add(BoolV{x})) return std::nullopt;
    } else if (const auto* i = std::get_if<IntListV>(&v->value)) {
      for (int64_t x : i->values)
        if (!add(IntV{x})) return std::nullopt;
    } else if (const auto* fl = std::get_if<FloatListV>(&v->value)) {
      for (double x : fl->values)
        if (!add(FloatV{x})) return std::nullopt;
    } else if (const auto* s = std::get_if<StringListV>(&v->value)) {
      for (const std::string& x : s->values)
        if (!add(StringV{x})) return std::nullopt;
    } else {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

// A RETURN expression over the row columns: a column variable, a constant,
// a sum of those or the size of one; none for anything else.
std::optional<std::string> row_scalar_sql(const AnalyzedExpr& e, const std::map<std::string, std::string>& columns) {
  if (const auto* a = std::get_if<AliasE>(&e.v)) return row_scalar_sql(*a->expr, columns);
  if (const auto* f = std::get_if<FunctionE>(&e.v);
      f && !f->distinct && f->args.size() == 1 && ascii_iequals(f->name, "size")) {
    auto x = row_scalar_sql(f->args[0], columns);
    if (!x) return std::nullopt;
    return sql_size(*x);
  }
  if (const auto* v = std::get_if<VarE>(&e.v)) {
    auto it = columns.find(v->name);
    if (it == columns.end()) return std::nullopt;
    return it->second;
  }
  if (const auto* ar = std::get_if<ArithmeticE>(&e.v)) {
    // A regrouped node stands for a whole chain, not for its two sides.
    if (ar->op.kind != ArithmeticOpKind::Plus || ar->op.regrouped || !ar->op.right) return std::nullopt;
    auto l = row_scalar_sql(*ar->op.left, columns);
    auto r = l ? row_scalar_sql(**ar->op.right, columns) : std::nullopt;
    if (!r) return std::nullopt;
    return sql_plus_chain({*l, *r});
  }
  if (auto c = ir::fold_constant_expr(e)) return constant_value_sql(*c);
  return std::nullopt;
}

// count(*), or count(e) of a RETURN expression over the row columns (not
// DISTINCT): SQL's COUNT, which like the query language's skips nulls.
std::optional<std::string> count_of_rows_sql(const AnalyzedExpr& e, const std::map<std::string, std::string>& columns) {
  if (const auto* a = std::get_if<AliasE>(&e.v)) return count_of_rows_sql(*a->expr, columns);
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, "count")) return std::nullopt;
  if (const auto* v = std::get_if<VarE>(&f->args.front().v); v && v->name == "*") return std::string("COUNT(*)");
  auto arg = row_scalar_sql(f->args.front(), columns);
  if (!arg) return std::nullopt;
  return fmt::format("COUNT({0})", *arg);
}

// UNWIND l1 AS x1 ... UNWIND lk AS xk RETURN [DISTINCT] items [ORDER BY]
// [SKIP] [LIMIT] over constant lists and integer ranges: one CTE per list,
// crossed in UNWIND order.
Result<std::optional<CompiledStatement>, EngineError> emit_unwind_return(const ClauseList& clauses) {
  if (clauses.size() < 2) return Out();
  const auto* ret = std::get_if<Clause::Return>(&clauses.back().v);
  if (ret == nullptr || ret->exprs.empty()) return Out();
  std::map<std::string, std::string> vars;
  std::vector<std::string> ctes, names;
  bool recursive = false;
  for (size_t i = 0; i + 1 < clauses.size(); ++i) {
    const auto* u = std::get_if<Clause::Unwind>(&clauses[i].v);
    if (u == nullptr) return Out();
    auto rows = unwind_rows_of(u->expr);
    if (!rows) return Out();
    const std::string name = quote_sql_ident(fmt::format("u_{0}", i));
    std::string body;
    if (rows->range) {
      // Counted out as the rows are read, so that a LIMIT stops it early:
      // only the outermost list may be, since SQLite fills an inner one in
      // whole before the join.
      if (i != 0) return Out();
      recursive = true;
      body = fmt::format("SELECT 0 AS ord, {1} AS value\nUNION ALL\nSELECT ord + 1, value + ({2}) FROM {0} WHERE ord + 1 < {3}",
                         name, rows->range->start, rows->range->step, rows->range->count);
    } else if (rows->literals.empty()) {
      body = "SELECT CAST(NULL AS INTEGER) AS ord, NULL AS value WHERE 0";
    } else {
      body = "VALUES ";
      for (size_t k = 0; k < rows->literals.size(); ++k)
        body += fmt::format("{0}({1}, {2})", k ? ", " : "", k, rows->literals[k]);
    }
    ctes.push_back(fmt::format("{0}(ord, value) AS ({1})", name, body));
    vars[u->as_var] = name + ".value";
    names.push_back(name);
  }
  std::string items;
  std::map<std::string, std::string> column_map;
  // Counts alone (count(*), count(x) of the unwound values or their sums)
  // are counted as SQLite reads the rows: a count over a range holds none.
  size_t counts = 0;
  for (const AnalyzedExpr& item : ret->exprs) {
    std::optional<std::string> counted = count_of_rows_sql(item, vars);
    std::string column;
    if (const auto* a = std::get_if<AliasE>(&item.v)) column = a->name;
    else if (const auto* v = std::get_if<VarE>(&item.v)) column = v->name;
    else if (auto named = counted ? lower::try_render_return_item_name(item) : std::nullopt) column = std::move(*named);
    else return Out();
    std::optional<std::string> sql;
    if (counted) {
      sql = std::move(counted);
      ++counts;
    } else {
      sql = row_scalar_sql(item, vars);
    }
    if (!sql || column_map.count(column)) return Out();
    items += fmt::format("{0}{1} AS {2}", items.empty() ? "" : ", ", *sql, quote_sql_ident(column));
    column_map[column] = quote_sql_ident(column);
  }
  if (counts != 0 && counts != ret->exprs.size()) return Out();
  std::string sql = fmt::format("{0}{1}\n{2} {3}\nFROM {4}", recursive ? "WITH RECURSIVE " : "WITH ",
                                fmt::join(ctes, ", "), ret->distinct ? "SELECT DISTINCT" : "SELECT", items, names.front());
  for (size_t i = 1; i < names.size(); ++i) sql += "\nCROSS JOIN " + names[i];
  std::string tail;
  if (!order_limit_tail(tail, ret->order_by, ret->skip, ret->limit, column_map)) return Out();
  // Without ORDER BY the rows follow the lists' order: a counted range hands
  // them out in order and the CROSS JOIN keeps the outer list outside,
  // where sorting them would read the whole range first.
  if (ret->order_by.empty() && !ret->distinct && !recursive && counts == 0) {
    std::vector<std::string> ords;
    for (const std::string& n : names) ords.push_back(n + ".ord");
    sql += fmt::format("\nORDER BY {0}", fmt::join(ords, ", "));
  }
  sql += tail;
  return Out(read_select_program_for_columns(std::move(sql), ret->exprs.size()));
}

// The columns a WITH's WHERE reads: values by name, and the nodes and
// relationships carried by their ids (kind 1 or 2, then the id column).
struct RowColumns {
  std::map<std::string, std::string> values;
  std::map<std::string, std::pair<uint8_t, std::string>> entities;
};

// The WITH's WHERE over its columns: the operators below, each operand a
// column, a constant or another such expression; none for anything else.
// A carried node or relationship is tested for null and compared with
// another of its kind by its id. Comparisons give SQL truth values, the
// boolean operators boolean blobs: `blob` says which one the caller needs.
std::optional<std::string> row_predicate_sql(const AnalyzedExpr& e, const RowColumns& columns, bool blob);

std::string truth_to_blob(const std::string& t) {
  return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN ({0}) THEN X'01' ELSE X'00' END", t);
}

std::optional<std::string> row_value_sql(const AnalyzedExpr& e, const RowColumns& columns) {
  if (const auto* a = std::get_if<AliasE>(&e.v)) return row_value_sql(*a->expr, columns);
  if (std::holds_alternative<ComparisonOpE>(e.v) || std::holds_alternative<BooleanOpE>(e.v))
    return row_predicate_sql(e, columns, true);
  if (const auto* ar = std::get_if<ArithmeticE>(&e.v)) {
    if (ar->op.right && !ar->op.regrouped && (ar->op.kind == ArithmeticOpKind::Mod || ar->op.kind == ArithmeticOpKind::Pow)) {
      auto l = row_value_sql(*ar->op.left, columns);
      auto r = l ? row_value_sql(**ar->op.right, columns) : std::nullopt;
      if (!r) return std::nullopt;
      if (ar->op.kind == ArithmeticOpKind::Pow) return sql_power(*l, *r);
      return sql_modulo(*l, *r);
    }
  }
  if (const auto* so = std::get_if<StringOpE>(&e.v)) {
    auto l = row_value_sql(*so->op.left, columns);
    auto r = l ? row_value_sql(*so->op.right, columns) : std::nullopt;
    if (!r) return std::nullopt;
    return fmt::format("(({0}) || ({1}))", *l, *r);
  }
  return row_scalar_sql(e, columns.values);
}

// A carried node or relationship named by e: its kind and id column.
const std::pair<uint8_t, std::string>* row_entity(const AnalyzedExpr& e, const RowColumns& columns) {
  const AnalyzedExpr* x = &e;
  while (const auto* a = std::get_if<AliasE>(&x->v)) x = &*a->expr;
  const auto* v = std::get_if<VarE>(&x->v);
  if (v == nullptr) return nullptr;
  auto it = columns.entities.find(v->name);
  return it == columns.entities.end() ? nullptr : &it->second;
}

std::optional<std::string> row_predicate_sql(const AnalyzedExpr& e, const RowColumns& columns, bool blob) {
  if (const auto* c = std::get_if<ComparisonOpE>(&e.v)) {
    std::string t;
    const bool null_test = c->op.kind == ComparisonOpKind::IsNull || c->op.kind == ComparisonOpKind::IsNotNull;
    const auto* le = row_entity(*c->op.left, columns);
    const auto* re = c->op.right ? row_entity(**c->op.right, columns) : nullptr;
    if (null_test && le) {
      t = fmt::format("({0}) {1}", le->second, c->op.kind == ComparisonOpKind::IsNull ? "IS NULL" : "IS NOT NULL");
    } else if (le || re) {
      // Two entities of one kind are equal when they are the same one; any
      // other comparison of an entity is left to the general road.
      const bool eq = c->op.kind == ComparisonOpKind::Equals;
      if (!le || !re || le->first != re->first || (!eq && c->op.kind != ComparisonOpKind::NotEquals))
        return std::nullopt;
      t = fmt::format("(({0}) {1} ({2}))", le->second, eq ? "=" : "<>", re->second);
    } else {
      auto l = row_value_sql(*c->op.left, columns);
      if (!l) return std::nullopt;
      if (null_test) {
        t = fmt::format("({0}) {1}", *l, c->op.kind == ComparisonOpKind::IsNull ? "IS NULL" : "IS NOT NULL");
      } else {
        if (!c->op.right) return std::nullopt;
        auto r = row_value_sql(**c->op.right, columns);
        if (!r) return std::nullopt;
        switch (c->op.kind) {
          case ComparisonOpKind::Equals: t = sql_equals(*l, *r); break;
          case ComparisonOpKind::NotEquals: t = sql_not_equals(*l, *r); break;
          default: {
            const char* op = c->op.kind == ComparisonOpKind::LessThan          ? "<"
                             : c->op.kind == ComparisonOpKind::LessThanOrEqual ? "<="
                             : c->op.kind == ComparisonOpKind::GreaterThan     ? ">"
                                                                               : ">=";
            auto cmp = sql_ordered_comparison(*l, op, *r);
            if (!cmp.ok()) return std::nullopt;
            t = std::move(cmp).value();
          }
        }
      }
    }
    return blob ? truth_to_blob(t) : t;
  }
  if (const auto* b = std::get_if<BooleanOpE>(&e.v)) {
    if (!b->op.right) return std::nullopt;  // NOT is not among the forms
    auto l = row_value_sql(*b->op.left, columns);
    auto r = l ? row_value_sql(**b->op.right, columns) : std::nullopt;
    if (!r) return std::nullopt;
    std::string t;
    switch (b->op.kind) {
      case BooleanOpKind::And: t = fmt::format("dalq_cypher_bool_and({0}, {1})", *l, *r); break;
      case BooleanOpKind::Or: t = fmt::format("dalq_cypher_bool_or({0}, {1})", *l, *r); break;
      case BooleanOpKind::Xor: t = fmt::format("dalq_cypher_bool_xor({0}, {1})", *l, *r); break;
      case BooleanOpKind::In: return blob ? truth_to_blob(sql_in_list(*l, *r)) : sql_in_list(*l, *r);
      case BooleanOpKind::StartsWith:
      case BooleanOpKind::EndsWith:
      case BooleanOpKind::Contains: {
        const auto kind = b->op.kind == BooleanOpKind::StartsWith ? SqlStringPredicate::StartsWith
                          : b->op.kind == BooleanOpKind::EndsWith ? SqlStringPredicate::EndsWith
                                                                  : SqlStringPredicate::Contains;
        const std::string s = sql_string_predicate(*l, kind, *r);
        return blob ? truth_to_blob(s) : s;
      }
      default: return std::nullopt;
    }
    // A boolean blob, read as an SQL truth value where one is needed.
    if (blob) return t;
    return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN ({0}) = X'01' THEN 1 WHEN ({0}) = X'00' THEN 0 ELSE NULL END",
                       t);
  }
  return std::nullopt;
}

// The aggregates a RETURN computes over a WITH's rows: count, sum, avg,
// min, max and collect (the percentiles take a second argument and stay
// with the general road).
std::optional<ir::AggKind> row_aggregate_kind(const FunctionE& f) {
  static constexpr std::pair<const char*, ir::AggKind> kKinds[] = {
      {"count", ir::AggKind::Count}, {"sum", ir::AggKind::Sum}, {"avg", ir::AggKind::Avg},
      {"min", ir::AggKind::Min},     {"max", ir::AggKind::Max}, {"collect", ir::AggKind::Collect}};
  for (const auto& [name, kind] : kKinds)
    if (ascii_iequals(f.name, name)) return kind;
  return std::nullopt;
}

// One column of a WITH's rows: its kind as a result column (0 a value, 1 a
// node, 2 a relationship, 3 a path) and whether a node or relationship is
// carried by its id rather than whole.
struct WithColumn {
  std::string name;
  uint8_t kind = 0;
  bool id = false;
};

// The items of a WITH with each node and relationship variable carried by
// its id (`id(v) AS v`, or `id(v) AS name` for `v AS name`), their kinds put
// in `carried` by column; none for `WITH *`. What reads such a column after
// the WITH tests it for null, compares it with another, counts it or
// renders the entity from the id.
std::optional<std::vector<AnalyzedExpr>> entities_by_id(const std::vector<AnalyzedExpr>& items,
                                                        const lower::NameSet& nodes, const lower::NameSet& rels,
                                                        std::map<std::string, uint8_t>& carried) {
  std::vector<AnalyzedExpr> out;
  for (const AnalyzedExpr& item : items) {
    const auto* a = std::get_if<AliasE>(&item.v);
    const auto* v = std::get_if<VarE>(a ? &a->expr->v : &item.v);
    if (v && v->name == "*") return std::nullopt;
    const uint8_t kind = v == nullptr ? 0 : nodes.count(v->name) ? 1 : rels.count(v->name) ? 2 : 0;
    if (kind == 0) {
      out.push_back(item);
      continue;
    }
    const std::string name = a ? a->name : v->name;
    FunctionE id{"id", {}, false};
    id.args.emplace_back(VarE{v->name});
    out.emplace_back(AliasE{ExprBox(AnalyzedExpr(std::move(id))), name});
    carried[name] = kind;
  }
  return out;
}

// The column of a WITH item (of result kind `kind`); an entity carried by
// its id must have come out as an id. None otherwise.
std::optional<WithColumn> with_column(const ir::ReturnItem& item, uint8_t kind,
                                      const std::map<std::string, uint8_t>& carried) {
  using RI = ir::ReturnItem;
  const std::string& name = ir::return_item_alias(item);
  const auto it = carried.find(name);
  if (it == carried.end()) return WithColumn{name, kind, false};
  const bool id = it->second == 1 ? std::holds_alternative<RI::NodeId>(item.v) : std::holds_alternative<RI::EdgeId>(item.v);
  if (!id) return std::nullopt;
  return WithColumn{name, it->second, true};
}

// The column of a RETURN item: its alias, its variable, or the name a count
// of `*` or of a variable takes; none for anything else.
std::optional<std::string> return_column_name(const AnalyzedExpr& item) {
  if (const auto* a = std::get_if<AliasE>(&item.v)) return a->name;
  if (const auto* v = std::get_if<VarE>(&item.v)) return v->name;
  if (const auto* f = std::get_if<FunctionE>(&item.v);
      f && row_aggregate_kind(*f) && f->args.size() == 1 && std::holds_alternative<VarE>(f->args[0].v))
    return lower::try_render_return_item_name(item);
  return std::nullopt;
}

// The WITH's WHERE and the RETURN (of columns, values computed from them and
// counts, with their ORDER BY, SKIP and LIMIT) over the WITH's rows, the
// SELECT `body` with the columns given.
Result<std::optional<CompiledStatement>, EngineError> return_over_with_rows(const std::string& body,
                                                                            const std::vector<WithColumn>& columns,
                                                                            const Clause::With& w,
                                                                            const Clause::Return& ret) {
  const std::string cte = "__dalq_with_0", raw = "__dalq_with_raw_0";
  std::map<std::string, std::string> with_columns;
  std::map<std::string, uint8_t> with_kinds;
  RowColumns row, filtered;  // over the WITH's rows, and over them before its WHERE
  for (const WithColumn& c : columns) {
    const std::string sql = fmt::format("{0}.{1}", cte, quote_sql_ident(c.name));
    const std::string before = fmt::format("{0}.{1}", raw, quote_sql_ident(c.name));
    with_columns[c.name] = sql;
    with_kinds[c.name] = c.kind;
    // Entities carried whole pass through as they are; only values and ids
    // enter expressions.
    if (c.id) {
      row.entities[c.name] = {c.kind, sql};
      filtered.entities[c.name] = {c.kind, before};
    } else if (c.kind == 0) {
      row.values[c.name] = sql;
      filtered.values[c.name] = before;
    }
  }
  std::string items;
  std::vector<std::string> keys;  // per item not aggregated: values compare by equivalence
  std::vector<uint8_t> out_kinds;
  std::map<std::string, std::string> column_map;
  bool aggregating = false;
  // A property of a carried node or relationship, read by its id: one LEFT
  // JOIN of its property row per entity and key (at most one row, the key
  // of the table), which an item, its grouping key and an aggregate's
  // argument all read.
  std::map<std::pair<std::string, std::string>, std::string> property_joins;
  std::string joins;
  const auto entity_property = [&](const AnalyzedExpr& e) -> std::optional<std::string> {
    const auto parts = property_access_parts(e);
    if (!parts) return std::nullopt;
    const auto it = row.entities.find(parts->first);
    if (it == row.entities.end()) return std::nullopt;
    auto& alias = property_joins[*parts];
    if (alias.empty()) {
      alias = fmt::format("__dalq_prop_{}", property_joins.size() - 1);
      const bool node = it->second.first == 1;
      joins += fmt::format("\nLEFT JOIN {0} {1} ON {1}.{2} = {3} AND {1}.key_id = {4}",
                           node ? "node_property" : "edge_property", alias, node ? "node_id" : "edge_id",
                           it->second.second, sql_key_id_subselect(quote_sql_string(parts->second)));
    }
    return alias + ".value";
  };
  for (const AnalyzedExpr& item : ret.exprs) {
    auto column = return_column_name(item);
    if (!column && entity_property(item)) column = lower::try_render_return_item_name(item);
    if (!column || is_internal_sort_alias(*column) || column->rfind("__dalq_", 0) == 0 || column_map.count(*column))
      return Out();
    // An ORDER BY of n.k finds the column written n.k: an alias of that
    // spelling would stand for another value.
    if (std::holds_alternative<AliasE>(item.v) && column->find('.') != std::string::npos) return Out();
    const AnalyzedExpr* inner = &item;
    if (const auto* a = std::get_if<AliasE>(&item.v)) inner = &*a->expr;
    std::string sql, key;
    uint8_t kind = 0;
    const auto* v = std::get_if<VarE>(&inner->v);
    if (auto property = entity_property(*inner)) {
      sql = std::move(*property);
      key = sql_equivalence_key(sql);
    } else if (const auto* f = std::get_if<FunctionE>(&inner->v); f && row_aggregate_kind(*f)) {
      // count(*), and the aggregates of a column, a value computed from
      // columns or a carried entity's property; a carried entity is counted
      // by its id and collected rendered from it (NULL skipped).
      const ir::AggKind agg = *row_aggregate_kind(*f);
      if (f->args.size() != 1) return Out();
      const auto* arg = std::get_if<VarE>(&f->args[0].v);
      const auto* ent = row_entity(f->args[0], row);
      if (arg && arg->name == "*") {
        if (f->distinct || agg != ir::AggKind::Count) return Out();
        sql = "COUNT(*)";
      } else if (ent && agg == ir::AggKind::Count) {
        sql = fmt::format("COUNT({0}{1})", f->distinct ? "DISTINCT " : "", ent->second);
      } else if (ent) {
        if (agg != ir::AggKind::Collect || f->distinct) return Out();
        const std::string json = ent->first == 1 ? sql_tagged_blob(0x33, sql_node_entity_json(ent->second))
                                                 : sql_tagged_blob(0x34, sql_edge_entity_json(ent->second));
        sql = fmt::format("dalq_cypher_collect(CASE WHEN {0} IS NULL THEN NULL ELSE {1} END)", ent->second, json);
      } else {
        auto x = entity_property(f->args[0]);
        if (!x) x = row_scalar_sql(f->args[0], row.values);
        if (!x) return Out();
        // As every road writes them: sums and averages of numbers only, the
        // sum of none 0; DISTINCT tells lists and maps apart by equivalence.
        auto a = sql_plain_aggregate(agg, f->distinct, *x, true);
        if (!a) return Out();
        sql = std::move(*a);
      }
      aggregating = true;
    } else if (const auto* ent = row_entity(*inner, row)) {
      // The entity itself, rendered from its id (NULL stays NULL).
      kind = ent->first;
      const std::string json = kind == 1 ? sql_tagged_blob(0x33, sql_node_entity_json(ent->second))
                                         : sql_tagged_blob(0x34, sql_edge_entity_json(ent->second));
      sql = fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE {1} END", ent->second, json);
      key = ent->second;
    } else if (v && with_columns.count(v->name)) {
      sql = with_columns[v->name];
      kind = with_kinds[v->name];
      key = kind == 0 ? sql_equivalence_key(sql) : sql;
    } else {
      auto x = row_scalar_sql(*inner, row.values);
      if (!x) return Out();
      sql = std::move(*x);
      key = sql_equivalence_key(sql);
    }
    items += fmt::format("{0}{1} AS {2}", items.empty() ? "" : ", ", sql, quote_sql_ident(*column));
    if (!key.empty()) keys.push_back(std::move(key));
    out_kinds.push_back(kind);
    column_map[*column] = quote_sql_ident(*column);
  }
  // Grouped rows differ in their keys: DISTINCT over them keeps them all.
  // DISTINCT over a value (which may be a list or a map) groups by keys, as
  // counts group by the other items.
  const bool by_keys = aggregating || (ret.distinct && std::find(out_kinds.begin(), out_kinds.end(), uint8_t{0}) !=
                                                           out_kinds.end());
  std::string sql;
  if (w.where_) {
    // An SQL truth value: the rows where the WHERE holds.
    auto pred = row_predicate_sql(*w.where_, filtered, false);
    if (!pred) return Out();
    sql = fmt::format("WITH {0} AS (\n{1}\n),\n{2} AS (\nSELECT * FROM {0}\nWHERE {3}\n)\n", raw, body, cte, *pred);
  } else {
    sql = fmt::format("WITH {0} AS (\n{1}\n)\n", cte, body);
  }
  sql += fmt::format("{0} {1}\nFROM {2}{3}", ret.distinct && !by_keys ? "SELECT DISTINCT" : "SELECT", items, cte, joins);
  if (by_keys && !keys.empty()) sql += fmt::format("\nGROUP BY {}", fmt::join(keys, ", "));
  // Without an ORDER BY of its own the RETURN keeps the WITH's order (counts
  // have none to keep).
  std::vector<Clause::OrderBy> order = ret.order_by;
  std::map<std::string, std::string> order_columns = column_map;
  if (order.empty() && !w.order_by.empty() && !aggregating) {
    order = w.order_by;
    order_columns = with_columns;
    for (const Clause::OrderBy& o : order) {
      const AnalyzedExpr* e = &o.expr;
      while (const auto* a = std::get_if<AliasE>(&e->v)) e = &*a->expr;
      const std::string* name = var_name(*e);
      if (name == nullptr || !with_kinds.count(*name) || with_kinds[*name] != 0 || row.entities.count(*name))
        return Out();
    }
  }
  if (!order_limit_tail(sql, order, ret.skip, ret.limit, order_columns)) return Out();
  return Out(read_select_program(std::move(sql), std::move(out_kinds)));
}

bool is_call_of(const AnalyzedExpr& e, const char* name, const std::string& var) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, name)) return false;
  const auto* v = std::get_if<VarE>(&f->args[0].v);
  return v != nullptr && v->name == var;
}

// Counts the uses of `var` in e: as the argument of size(), and any other.
// A comprehension or subquery may name a variable of its own alike: it
// counts as another use.
void count_uses(const AnalyzedExpr& e, const std::string& var, int& sized, int& other) {
  if (is_call_of(e, "size", var)) {
    ++sized;
  } else if (const auto* v = std::get_if<VarE>(&e.v)) {
    if (v->name == var) ++other;
  } else if (std::holds_alternative<ListComprehensionE>(e.v) || std::holds_alternative<PatternComprehensionE>(e.v) ||
             std::holds_alternative<ExistentialSubqueryE>(e.v)) {
    ++other;
  } else {
    for_each_child_expr(e, [&](const AnalyzedExpr& c) { count_uses(c, var, sized, other); });
  }
}

void replace_sizes(AnalyzedExpr& e, const std::string& var) {
  if (is_call_of(e, "size", var)) {
    e = AnalyzedExpr(VarE{var});
    return;
  }
  for_each_child_expr(e, [&](AnalyzedExpr& c) { replace_sizes(c, var); });
}

// A list collected only to be measured, `WITH ..., collect(x) AS v` with
// every use of v after it written size(v), is counted instead: count(x)
// skips nulls as collect(x) does (DISTINCT alike), and no list is built per
// group. size(v) reads the count; an item written size(v) keeps its name,
// and an ORDER BY written as such an item orders by its column.
void count_measured_lists(Clause::With& w, Clause::Return& ret) {
  if (!w.order_by.empty() || w.skip || w.limit || w.where_) return;
  for (AnalyzedExpr& item : w.exprs) {
    auto* a = std::get_if<AliasE>(&item.v);
    auto* f = a ? std::get_if<FunctionE>(&a->expr->v) : nullptr;
    if (f == nullptr || f->args.size() != 1 || !ascii_iequals(f->name, "collect")) continue;
    const std::string& var = a->name;
    int sized = 0, other = 0;
    for (const AnalyzedExpr& e : ret.exprs) count_uses(e, var, sized, other);
    for (const Clause::OrderBy& o : ret.order_by) count_uses(o.expr, var, sized, other);
    if (other > 0 || sized == 0) continue;
    f->name = "count";
    std::set<std::string> sized_items;
    for (AnalyzedExpr& e : ret.exprs) {
      if (is_call_of(e, "size", var)) {
        const auto name = lower::try_render_return_item_name(e);
        if (!name) return;  // cannot happen for size(v); keep the list whole
        sized_items.insert(*name);
        e = AnalyzedExpr(AliasE{ExprBox(AnalyzedExpr(VarE{var})), *name});
      } else {
        replace_sizes(e, var);
      }
    }
    for (Clause::OrderBy& o : ret.order_by) {
      const auto name = is_call_of(o.expr, "size", var) ? lower::try_render_return_item_name(o.expr) : std::nullopt;
      if (name && sized_items.count(*name)) o.expr = AnalyzedExpr(VarE{*name});
      else replace_sizes(o.expr, var);
    }
  }
}

// MATCH m [WHERE w] WITH [DISTINCT] items [WHERE f] RETURN [DISTINCT] items2
// [ORDER BY] [SKIP] [LIMIT]: the MATCH and its WITH as the general read's
// SELECT, the RETURN (and the WITH's WHERE) over its columns. Without an
// ORDER BY of the WITH its nodes and relationships are carried by their ids.
Result<std::optional<CompiledStatement>, EngineError> emit_match_with_return(Database& db, const ClauseList& clauses) {
  using RI = ir::ReturnItem;
  if (clauses.size() != 3) return Out();
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* w = std::get_if<Clause::With>(&clauses[1].v);
  const auto* ret = std::get_if<Clause::Return>(&clauses[2].v);
  if (m == nullptr || w == nullptr || ret == nullptr || ret->exprs.empty() || m->pattern.empty()) return Out();
  if (w->where_ && (!w->order_by.empty() || w->skip || w->limit)) return Out();
  // The WITH's WHERE is read over the WITH's columns below, not lowered.
  Clause::With projected = *w;
  Clause::Return returned = *ret;
  count_measured_lists(projected, returned);
  projected.where_.reset();
  std::map<std::string, uint8_t> carried;
  if (w->order_by.empty()) {
    lower::NameSet nodes, rels;
    pattern_variable_sets(m->pattern, nodes, rels);
    auto items = entities_by_id(projected.exprs, nodes, rels, carried);
    if (!items) return Out();
    projected.exprs = std::move(*items);
  }
  const Clause with_clause{std::move(projected)};
  const AnalyzedExpr* where = m->where_ ? &*m->where_ : nullptr;
  ReadPlan plan = DALQ_TRY(lower::lower_read_part(*db.function_catalogue, m->pattern, where, &with_clause));
  if (one_select_decline_reason(plan)) return Out();
  const auto& proj = plan.projection;
  const auto& match = plan.match;
  const lower::BlockVarKind block_var = [&](const std::string& name) -> std::optional<ir::GraphVarKind> {
    if (match.node_map.count(name)) return ir::GraphVarKind::Node;
    if (match.rel_map.count(name)) return ir::GraphVarKind::Edge;
    return std::nullopt;
  };
  for (const auto& item : proj.items) {
    if (const auto* sc = std::get_if<RI::Scalar>(&item.v)) {
      // A computed entity (coalesce(a, b)) is a node or relationship to the
      // next clause, not a value.
      if (lower::computed_entity_kind(proj, item, block_var)) return Out();
      if (proj.aggregating && !is_internal_sort_alias(sc->alias)) return Out();
      if (w->where_ && sc->phase != ir::ProjectionPhase::PreAgg) return Out();
      continue;
    }
    if (proj.aggregating) continue;
    if (w->where_ && !(std::holds_alternative<RI::NodeProperty>(item.v) || std::holds_alternative<RI::NodeId>(item.v) ||
                       std::holds_alternative<RI::EdgeProperty>(item.v) || std::holds_alternative<RI::EdgeId>(item.v) ||
                       std::holds_alternative<RI::EdgeType>(item.v) || std::holds_alternative<RI::PathLength>(item.v)))
      return Out();
  }
  const std::string body = DALQ_TRY(emit_read(read_emit_context(db), plan));
  const std::vector<uint8_t> kinds = read_column_kinds(proj.items);
  std::vector<WithColumn> columns;
  for (size_t i = 0; i < proj.items.size(); ++i) {
    const auto column = with_column(proj.items[i], i < kinds.size() ? kinds[i] : uint8_t{0}, carried);
    if (!column) return Out();
    columns.push_back(*column);
  }
  return return_over_with_rows(body, columns, *w, returned);
}

// MATCH m1 [WHERE w1] OPTIONAL MATCH m2 [WHERE w2] WITH [DISTINCT] items
// [WHERE f] RETURN ...: the two MATCH clauses read as with a RETURN of the
// WITH's items (graph items, its nodes and relationships by their ids), the
// WITH's WHERE and the RETURN over those rows.
Result<std::optional<CompiledStatement>, EngineError> emit_match_optional_with_return(Database& db,
                                                                                     const ClauseList& clauses) {
  if (clauses.size() != 4) return Out();
  const auto* base = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* om = std::get_if<Clause::OptionalMatch>(&clauses[1].v);
  const auto* w = std::get_if<Clause::With>(&clauses[2].v);
  const auto* ret = std::get_if<Clause::Return>(&clauses[3].v);
  if (base == nullptr || om == nullptr || w == nullptr || ret == nullptr || ret->exprs.empty() ||
      !w->order_by.empty() || w->skip || w->limit)
    return Out();
  lower::NameSet nodes, rels;
  pattern_variable_sets(base->pattern, nodes, rels);
  pattern_variable_sets(om->match_.pattern, nodes, rels);
  std::map<std::string, uint8_t> carried;
  auto items = entities_by_id(w->exprs, nodes, rels, carried);
  if (!items) return Out();
  const Clause projection{Clause::Return{std::move(*items), w->distinct, {}, std::nullopt, std::nullopt}};
  auto rows = DALQ_TRY(match_optional_rows(db, *base, *om, projection));
  if (!rows) return Out();
  const std::vector<uint8_t> kinds = read_column_kinds(rows->items);
  std::vector<WithColumn> columns;
  for (size_t i = 0; i < rows->items.size(); ++i) {
    const auto column = with_column(rows->items[i], i < kinds.size() ? kinds[i] : uint8_t{0}, carried);
    if (!column) return Out();
    columns.push_back(*column);
  }
  return return_over_with_rows(rows->sql, columns, *w, *ret);
}

}  // namespace

std::optional<std::string> sql_limit_offset(const std::optional<AnalyzedExpr>& skip,
                                            const std::optional<AnalyzedExpr>& limit) {
  std::optional<int64_t> s, l;
  if (skip && !(s = const_nonneg_int(*skip))) return std::nullopt;
  if (limit && !(l = const_nonneg_int(*limit))) return std::nullopt;
  if (l && s) return fmt::format("LIMIT {0} OFFSET {1}", *l, *s);
  if (l) return fmt::format("LIMIT {0}", *l);
  if (s) return fmt::format("LIMIT -1 OFFSET {0}", *s);
  return std::string();
}

Result<std::optional<CompiledStatement>, EngineError> emit_single_match_read(Database& db, const ClauseList& clauses) {
  // The bound-row relationship read, MATCH with OPTIONAL MATCH, UNWIND of
  // constant lists, MATCH with WITH and RETURN, both MATCH clauses with WITH
  // and RETURN, and the OPTIONAL MATCH alone;
  // the other shapes decline to the staged pipeline.
  if (auto p = DALQ_TRY(emit_bound_row_edge_read(db, clauses))) return Out(std::move(p));
  if (auto p = DALQ_TRY(emit_match_optional_match(db, clauses))) return Out(std::move(p));
  if (auto p = DALQ_TRY(emit_unwind_return(clauses))) return Out(std::move(p));
  if (auto p = DALQ_TRY(emit_match_with_return(db, clauses))) return Out(std::move(p));
  if (auto p = DALQ_TRY(emit_match_optional_with_return(db, clauses))) return Out(std::move(p));
  return emit_optional_match_alone(db, clauses);
}

}  // namespace dalq
