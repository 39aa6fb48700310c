#include "core/backends/default/staged/stage4/writes.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage3/paths.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage4/create.h"
#include "core/backends/default/staged/stage4/delete.h"
#include "core/backends/default/staged/stage4/merge.h"
#include "core/backends/default/staged/stage4/set.h"
#include "core/backends/default/staged/stage4/value_refresh.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/engine/ir/prim.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

bool is_unicode_space_only(std::string_view s) {
  // ASCII white space plus the UTF-8 forms of the Unicode spaces SQL texts can carry.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<uint8_t>(s[i + 1]) == 0x85 || static_cast<uint8_t>(s[i + 1]) == 0xA0)) {
      i += 2;
      continue;
    }
    if (i + 2 < s.size()) {
      const auto c1 = static_cast<uint8_t>(s[i + 1]);
      const auto c2 = static_cast<uint8_t>(s[i + 2]);
      const bool space = (c == 0xE1 && c1 == 0x9A && c2 == 0x80) ||
                         (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) ||
                         (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) || (c == 0xE3 && c1 == 0x80 && c2 == 0x80);
      if (space) {
        i += 3;
        continue;
      }
    }
    return false;
  }
  return true;
}

// A write whose effect on the statistics explicit deltas can count: CREATE,
// DELETE, and a property SET whose value reads no graph data (a field of a
// carried entity is read as stored, row by row).
bool is_simple_write(const lower::WriteOp& w, const Stage4ExprEnv& env) {
  if (std::holds_alternative<lower::WriteOp::Create>(w.v) || std::holds_alternative<lower::WriteOp::Delete>(w.v))
    return true;
  const auto plain = [&](const ir::ResExpr& v) {
    return !expr_has_graph_accessor(v) && !expr_reads_entity_value_fields(v, env);
  };
  if (const auto* s = std::get_if<lower::WriteOp::Set>(&w.v)) {
    if (const auto* p = s->item.as<lower::SetItem::SetProperty>()) return plain(p->value);
    if (const auto* p = s->item.as<lower::SetItem::SetRelProperty>()) return plain(p->value);
  }
  if (const auto* m = std::get_if<lower::WriteOp::Merge>(&w.v)) return merge_hop_is_simple(m->hop, env);
  if (const auto* m = std::get_if<lower::WriteOp::MergeBetween>(&w.v)) return merge_hop_is_simple(m->hop, env);
  return false;
}

// The family mask of a block whose writes are all simple.
uint32_t families_of(const std::vector<lower::WriteOp>& writes) {
  uint32_t mask = 0;
  for (const auto& w : writes) {
    if (const auto* c = std::get_if<lower::WriteOp::Create>(&w.v)) {
      if (!c->nodes.empty()) mask |= kGraphShapeNodeScope;
      for (const auto& n : c->nodes)
        if (!n.literal_props.empty() || !n.expr_props.empty()) mask |= kGraphShapeNodeProperty;
      if (!c->relationships.empty()) mask |= kGraphShapeEdgeScope;
      for (const auto& r : c->relationships)
        if (!r.literal_props.empty() || !r.expr_props.empty()) mask |= kGraphShapeEdgeProperty;
    } else if (const auto* s = std::get_if<lower::WriteOp::Set>(&w.v)) {
      if (s->item.is<lower::SetItem::SetProperty>()) mask |= kGraphShapeNodeProperty;
      else if (s->item.is<lower::SetItem::SetRelProperty>()) mask |= kGraphShapeEdgeProperty;
      else mask |= kGraphShapeAllFamilies;
    } else if (const auto* d = std::get_if<lower::WriteOp::Delete>(&w.v)) {
      constexpr uint32_t nodes = kGraphShapeNodeScope | kGraphShapeNodeProperty;
      constexpr uint32_t edges = kGraphShapeEdgeScope | kGraphShapeEdgeProperty;
      for (const auto& t : d->targets) {
        if (t.as<lower::DeleteTarget::Node>()) mask |= d->detach ? kGraphShapeAllFamilies : nodes;
        else if (t.as<lower::DeleteTarget::Relationship>()) mask |= edges;
        else mask |= kGraphShapeAllFamilies;
      }
    } else {
      mask |= kGraphShapeAllFamilies;
    }
  }
  return mask;
}

// A SET that removes one property of a variable: (relationship?, slot, key).
struct NullSet {
  bool relationship = false;
  ir::Slot var = 0;
  std::string key;
};

std::optional<NullSet> null_property_set(const lower::WriteOp& w) {
  const auto* s = std::get_if<lower::WriteOp::Set>(&w.v);
  if (!s) return std::nullopt;
  const auto is_null = [](const ir::ResExpr& e) {
    const auto* c = e.as<ir::ResExpr::Const>();
    return c && ir::prim_is_null(c->value);
  };
  if (const auto* p = s->item.as<lower::SetItem::SetProperty>(); p && is_null(p->value))
    return NullSet{false, p->var, p->key};
  if (const auto* p = s->item.as<lower::SetItem::SetRelProperty>(); p && is_null(p->value))
    return NullSet{true, p->var, p->key};
  return std::nullopt;
}

// Path variables that a DELETE of the block names.
std::set<uint64_t> deleted_paths(const std::vector<lower::WriteOp>& writes) {
  std::set<uint64_t> out;
  for (const auto& w : writes)
    if (const auto* d = std::get_if<lower::WriteOp::Delete>(&w.v))
      for (const auto& t : d->targets)
        if (const auto* p = t.as<lower::DeleteTarget::Path>()) out.insert(p->var);
  return out;
}

// Names a CREATE of the block binds (targets and relationship variables).
std::set<std::string> created_names(const std::vector<lower::WriteOp>& writes) {
  std::set<std::string> out;
  for (const auto& w : writes) {
    const auto* c = std::get_if<lower::WriteOp::Create>(&w.v);
    if (!c) continue;
    for (const auto& n : c->nodes) {
      if (auto name = n.target.name()) out.insert(*name);
      if (n.var) out.insert(*n.var);
    }
    for (const auto& r : c->relationships)
      if (r.var) out.insert(*r.var);
  }
  // MERGE binds its variables and renumbers the rows.
  for (const auto& w : writes) {
    const lower::MergeHop* h = nullptr;
    if (const auto* m = std::get_if<lower::WriteOp::Merge>(&w.v)) h = &m->hop;
    if (const auto* m = std::get_if<lower::WriteOp::MergeBetween>(&w.v)) h = &m->hop;
    if (!h) continue;
    out.insert(h->left.var);
    if (h->rel) {
      out.insert(h->rel->var);
      out.insert(h->right.var);
    }
  }
  return out;
}

// Direction code of a relationship variable in the block's read shape; a
// relationship created by this block is stored as written (1).
uint8_t rel_direction_code(const BlockPlan& plan, uint64_t rel) {
  if (plan.read_shape)
    for (const auto& e : plan.read_shape->rels)
      if (e.index == rel) return ir::direction_code(e.direction);
  return 1;
}

bool has_merge(const std::vector<lower::WriteOp>& writes) {
  return std::any_of(writes.begin(), writes.end(), [](const lower::WriteOp& w) {
    return std::holds_alternative<lower::WriteOp::Merge>(w.v) || std::holds_alternative<lower::WriteOp::MergeBetween>(w.v);
  });
}

// Recomputes the path tables of named paths whose elements a write of the
// block binds, from the final binds table. A MERGE renumbers the binding
// rows, so after one every path table is rebuilt.
Status<EngineError> refresh_named_paths(const Stage4Context& ctx, Program& steps) {
  const std::set<std::string> created = created_names(ctx.plan.writes);
  const std::set<uint64_t> deleted = deleted_paths(ctx.plan.writes);
  const bool merged = has_merge(ctx.plan.writes);
  if (created.empty() && deleted.empty()) return Unit{};
  const std::string binds = quote_sql_ident(ctx.binds.binds_table);
  for (const auto& path : ctx.plan.named_paths) {
    const std::string table_name = fmt::format("__path_{}", path.number);
    const bool has_table = std::any_of(ctx.binds.path_tables.begin(), ctx.binds.path_tables.end(),
                                       [&](const PathTableEntry& p) { return p.name == table_name; });
    if (!has_table || path.nodes.empty()) continue;
    std::vector<std::string> node_cols, rel_cols;
    bool touched = deleted.count(path.path_var) != 0;
    for (auto n : path.nodes) {
      if (n >= ctx.plan.node_names.size())
        return make_err(EngineError::internal(fmt::format("named path node {} out of range", n)));
      const std::string& name = ctx.plan.node_names[n];
      touched = touched || created.count(name);
      node_cols.push_back(stage4_id_column_sql(name));
    }
    for (auto r : path.rels) {
      if (r >= ctx.plan.rel_names.size())
        return make_err(EngineError::internal(fmt::format("named path relationship {} out of range", r)));
      const std::string& name = ctx.plan.rel_names[r];
      touched = touched || created.count(name);
      rel_cols.push_back(stage4_id_column_sql(name));
    }
    if (!touched && !merged) continue;
    // A path with walked segments holds only what the MATCH bound: it is
    // rebuilt the way Stage 3 wrote it when a MERGE renumbered the rows.
    const Stage3BlockSchema schema{ctx.binds.binds_table, ctx.binds.columns, {}, {}};
    if (auto step = named_path_rows_step(ctx.plan, schema, path)) {
      if (merged) steps.push_back(std::move(*step));
      continue;
    }
    if (path.rels.size() + 1 != path.nodes.size()) continue;  // other shapes stay as Stage 3 built them
    for (const auto& c : node_cols) DALQ_TRY(ensure_bind_col(ctx.binds.columns, c));
    for (const auto& c : rel_cols) DALQ_TRY(ensure_bind_col(ctx.binds.columns, c));
    const std::string table = quote_sql_ident(table_name);
    const std::string rn = quote_sql_ident("__rn"), idx = quote_sql_ident("idx"),
                      node_id = quote_sql_ident("node_id"), rel_id = quote_sql_ident("rel_id"),
                      dir = quote_sql_ident("dir");
    if (path.rels.empty()) {
      push_exec(steps, fmt::format("-- Refresh named path __path_{0} from final binds after writes (single node).\n"
                                   "DELETE FROM {1};\n"
                                   "INSERT INTO {1}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\")\n"
                                   "SELECT\n"
                                   "  b.{2} AS {2},\n"
                                   "  0 AS {3},\n"
                                   "  b.{4} AS {8},\n"
                                   "  NULL AS {5},\n"
                                   "  NULL AS {6}\n"
                                   "FROM {7} b\n"
                                   "WHERE b.{4} IS NOT NULL\n"
                                   ";\n",
                                   path.number, table, rn, idx, quote_sql_ident(node_cols[0]), rel_id, dir, binds,
                                   node_id));
      continue;
    }
    std::vector<std::string> not_null;
    for (const auto& c : node_cols) not_null.push_back(fmt::format("b.{} IS NOT NULL", quote_sql_ident(c)));
    for (const auto& c : rel_cols) not_null.push_back(fmt::format("b.{} IS NOT NULL", quote_sql_ident(c)));
    std::string where;
    for (size_t i = 0; i < not_null.size(); ++i) where += (i ? " AND " : "") + not_null[i];
    std::vector<std::string> branches;
    for (size_t i = 0; i < node_cols.size(); ++i) {
      branches.push_back(fmt::format("SELECT b.{0} AS {0}, {1} AS {2}, b.{3} AS {4}, NULL AS {5}, NULL AS {6}\n  FROM {7} b "
                                     "WHERE {8}",
                                     rn, 2 * i, idx, quote_sql_ident(node_cols[i]), node_id, rel_id, dir, binds, where));
      if (i < rel_cols.size())
        branches.push_back(fmt::format("SELECT b.{0} AS {0}, {1} AS {2}, NULL AS {3}, b.{4} AS {5}, {6} AS {7}\n  FROM {8} "
                                       "b WHERE {9}",
                                       rn, 2 * i + 1, idx, node_id, quote_sql_ident(rel_cols[i]), rel_id,
                                       rel_direction_code(ctx.plan, path.rels[i]), dir, binds, where));
    }
    std::string body;
    for (size_t i = 0; i < branches.size(); ++i) body += (i ? "\nUNION ALL\n" : "") + branches[i];
    push_exec(steps, fmt::format("-- Refresh named path __path_{0} from final binds after writes (fixed-length chain).\n"
                                 "DELETE FROM {1};\n"
                                 "INSERT INTO {1}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\")\n"
                                 "{2}\n"
                                 ";\n",
                                 path.number, table, body));
  }
  return Unit{};
}

// The named paths a WITH carried into the block: every path variable in
// scope that the block's own patterns do not bind. Their tables are keyed by
// the binding rows, and each binding row keeps the row of the previous block
// it came from in "__path_rn".
std::vector<std::uint64_t> carried_path_numbers(const Stage4Context& ctx) {
  std::vector<std::uint64_t> out;
  if (!ctx.binds.columns.has("__path_rn")) return out;
  for (const auto& entry : ctx.plan.path_names) {
    const std::uint64_t number = entry.second;  // a plain name: lambdas cannot capture a structured binding in Clang 14
    const bool own = std::any_of(ctx.plan.named_paths.begin(), ctx.plan.named_paths.end(),
                                 [&](const NamedPath& p) { return p.number == number; });
    if (!own && std::find(out.begin(), out.end(), number) == out.end()) out.push_back(number);
  }
  return out;
}

std::string carried_path_keep_table(std::uint64_t path) { return quote_sql_ident(fmt::format("__path_{}__kept", path)); }

// A MERGE renumbers the binding rows (one row per match). Before the writes
// the rows of each carried path are kept by the row they came from; after
// them they are keyed again by every binding row that came from that row.
void keep_carried_paths(const Stage4Context& ctx, const std::vector<std::uint64_t>& paths, Program& steps) {
  const std::string binds = quote_sql_ident(ctx.binds.binds_table);
  for (auto p : paths)
    push_exec(steps, fmt::format("\n-- Keep carried path __path_{0} by the rows it came from.\nDROP TABLE IF EXISTS "
                                 "{1};\nCREATE TEMP TABLE {1} AS\nSELECT DISTINCT b.\"__path_rn\" AS \"__rn\", "
                                 "p.\"idx\", p.\"node_id\", p.\"rel_id\", p.\"dir\"\nFROM {2} p\nJOIN {3} b ON "
                                 "b.\"__rn\" = p.\"__rn\"\n;\n",
                                 p, carried_path_keep_table(p), quote_sql_ident(fmt::format("__path_{}", p)), binds));
}

void rekey_carried_paths(const Stage4Context& ctx, const std::vector<std::uint64_t>& paths, Program& steps) {
  const std::string binds = quote_sql_ident(ctx.binds.binds_table);
  for (auto p : paths)
    push_exec(steps, fmt::format("\n-- Carried path __path_{0} keyed by the renumbered rows.\nDELETE FROM {1};\n"
                                 "INSERT INTO {1}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\")\nSELECT "
                                 "b.\"__rn\", k.\"idx\", k.\"node_id\", k.\"rel_id\", k.\"dir\"\nFROM {2} b\nJOIN {3} k ON "
                                 "k.\"__rn\" = b.\"__path_rn\"\n;\nDROP TABLE {3};\n",
                                 p, quote_sql_ident(fmt::format("__path_{}", p)), binds, carried_path_keep_table(p)));
}

// A node of a MERGE pattern that a carried value holds (an UNWIND or WITH
// alias): the block binds it as a node variable whose id is the node the
// value holds. Whatever road filled the binds table, the ids are taken from
// the values here, before the block's first write reads them; a value that
// is no node (nor NULL) stops the statement.
void push_value_node_ids(const Stage4Context& ctx, Program& steps) {
  std::set<std::string> names;
  for (const auto& w : ctx.plan.writes) {
    const lower::MergeHop* h = nullptr;
    if (const auto* m = std::get_if<lower::WriteOp::Merge>(&w.v)) h = &m->hop;
    if (const auto* m = std::get_if<lower::WriteOp::MergeBetween>(&w.v)) h = &m->hop;
    if (!h) continue;
    for (const lower::MergeNodeSpec* end : {&h->left, &h->right})
      if (end->bound_slot && !end->var.empty() &&
          std::find(ctx.plan.value_names.begin(), ctx.plan.value_names.end(), end->var) != ctx.plan.value_names.end())
        names.insert(end->var);
  }
  for (const auto& name : names) {
    std::string value;
    for (const std::string& c : {name + "__value", name})
      if (ctx.binds.columns.has(c)) {
        value = c;
        break;
      }
    const std::string id = stage4_id_column_sql(name);
    if (value.empty() || !ctx.binds.columns.has(id)) continue;
    push_exec(steps, fmt::format("\n-- Nodes of the MERGE pattern carried as values.\nUPDATE {0} SET {1} = "
                                 "dalq_cypher_write_target_id({2}, 1, 2)\nWHERE {1} IS NULL AND {2} IS NOT NULL;\n",
                                 quote_sql_ident(ctx.binds.binds_table), quote_sql_ident(id), quote_sql_ident(value)));
  }
}

}  // namespace

void push_exec(Program& steps, std::string sql) {
  if (is_unicode_space_only(sql)) return;
  steps.push_back(op::Exec{std::move(sql)});
}

Status<EngineError> ensure_bind_col(const BindsSchema& schema, const std::string& column) {
  if (schema.has(column)) return Unit{};
  return make_err(EngineError::internal(
      fmt::format("bind column '{}' missing from Stage3 schema (did Stage2 include it in bind_vars?)", column)));
}

std::string stage4_id_column_sql(std::string_view alias) { return fmt::format("{}__id", alias); }

Result<int64_t, EngineError> lookup_label_id(const StageContext& ctx, const std::string& label) {
  if (auto id = ctx.label_id(label)) return *id;
  return make_err(EngineError::internal(fmt::format("missing label_id for '{}'", label)));
}

Result<int64_t, EngineError> lookup_key_id(const StageContext& ctx, const std::string& key) {
  if (auto id = ctx.key_id(key)) return *id;
  return make_err(EngineError::internal(fmt::format("missing key_id for '{}'", key)));
}

Stage4ExprEnv stage4_expr_env(const StageContext& ctx, const Stage3Result& binds, const BlockPlan& plan) {
  Stage4ExprEnv env;
  const BindsSchema* schema = &binds.columns;
  env.has_column = [schema](std::string_view name) { return schema->has(std::string(name)); };
  env.value_names = &plan.value_names;
  env.node_names = &plan.node_names;
  env.relationship_names = &plan.rel_names;
  const StageContext* c = &ctx;
  env.key_id = [c](std::string_view key) { return c->key_id(std::string(key)); };
  for (const auto& [name, id] : plan.path_names) env.path_ids.push_back(static_cast<uint32_t>(id));
  env.bound_row_sources = plain_bound_row_sources(plan);
  const std::set<std::string> plain = entity_free_value_names(plan);
  for (const auto& n : plan.value_names)
    if (!n.empty() && !n.starts_with("__") && !plain.count(n)) env.entity_values.insert(n);
  return env;
}

Result<Stage4Result, EngineError> stage4_emit_writes(const StageContext& context, uint64_t counter,
                                                     const Stage3Result& binds, const BlockPlan& block) {
  Stage4Result out;
  out.next_counter = counter;
  if (block.writes.empty()) return out;

  Stage4Context ctx{context, binds, block, 0, false, false, 0, stage4_expr_env(context, binds, block)};
  ctx.graph_shape = context.maintain_graph_shape || context.schema_version > 4;
  if (ctx.graph_shape) {
    // Triggers count what explicit deltas cannot; one such write puts the
    // whole block in trigger mode.
    ctx.trigger_mode = !std::all_of(block.writes.begin(), block.writes.end(),
                                    [&](const lower::WriteOp& w) { return is_simple_write(w, ctx.env); });
    ctx.families = ctx.trigger_mode ? kGraphShapeAllFamilies : families_of(block.writes);
  }
  Program& steps = out.ops;
  if (ctx.graph_shape)
    push_exec(steps, ctx.trigger_mode ? graph_shape_delta_setup_trigger_sql() : graph_shape_delta_setup_sql());
  const bool deletes = std::any_of(block.writes.begin(), block.writes.end(), [](const lower::WriteOp& w) {
    return std::holds_alternative<lower::WriteOp::Delete>(w.v);
  });
  std::string deleted_types;
  if (deletes) {
    out.deleted_rel_types_table = numbered_name(counter, "__deleted_edge_types");
    deleted_types = quote_sql_ident(*out.deleted_rel_types_table);
    push_exec(steps, fmt::format("\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0}(\n  edge_id INTEGER PRIMARY KEY,\n  "
                                 "type_id INTEGER NOT NULL\n) WITHOUT ROWID;\n",
                                 deleted_types));
  }
  const std::vector<std::uint64_t> carried_paths =
      has_merge(block.writes) ? carried_path_numbers(ctx) : std::vector<std::uint64_t>{};
  keep_carried_paths(ctx, carried_paths, steps);
  push_value_node_ids(ctx, steps);
  // Entity values the block carries are read again after every write that
  // may change an existing entity, so that later writes and the projection
  // read the stored state (a CREATE changes no entity that existed before).
  const std::optional<Op> refresh = stage4_value_refresh_step(ctx);
  const auto refresh_after = [&](const lower::WriteOp& w) {
    if (refresh && !std::holds_alternative<lower::WriteOp::Create>(w.v)) steps.push_back(*refresh);
  };
  for (size_t i = 0; i < block.writes.size(); ++i) {
    const lower::WriteOp& w = block.writes[i];
    // Consecutive removals of properties of one variable become one DELETE.
    if (auto first = null_property_set(w)) {
      size_t end = i + 1;
      std::vector<std::string> keys{first->key};
      for (; end < block.writes.size(); ++end) {
        auto next = null_property_set(block.writes[end]);
        if (!next || next->relationship != first->relationship || next->var != first->var) break;
        keys.push_back(next->key);
      }
      if (keys.size() >= 2) {
        const std::string col = DALQ_TRY(stage4_entity_id_column(ctx, first->var, first->relationship));
        DALQ_TRY(stage4_emit_batched_removal(ctx, first->relationship, col, keys, steps));
        i = end - 1;
        refresh_after(w);
        continue;
      }
    }
    if (const auto* c = std::get_if<lower::WriteOp::Create>(&w.v)) DALQ_TRY(stage4_emit_create(ctx, counter, *c, steps));
    else if (const auto* s = std::get_if<lower::WriteOp::Set>(&w.v)) DALQ_TRY(stage4_emit_set(ctx, counter, s->item, steps));
    else if (const auto* d = std::get_if<lower::WriteOp::Delete>(&w.v))
      DALQ_TRY(stage4_emit_delete(ctx, counter, *d, deleted_types, steps));
    else if (const auto* m = std::get_if<lower::WriteOp::Merge>(&w.v))
      DALQ_TRY(stage4_emit_merge(ctx, counter, m->hop, steps));
    else if (const auto* mb = std::get_if<lower::WriteOp::MergeBetween>(&w.v))
      DALQ_TRY(stage4_emit_merge(ctx, counter, mb->hop, steps));
    refresh_after(w);
  }
  DALQ_TRY(refresh_named_paths(ctx, steps));
  rekey_carried_paths(ctx, carried_paths, steps);
  if (ctx.graph_shape) push_exec(steps, graph_shape_fold_sql(ctx.families, true, true));
  out.next_counter = counter;
  return out;
}

}  // namespace dalq::staged
