#include "core/backends/default/staged/stage3/entry.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/stage3/base_binds.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/inspect.h"
#include "core/backends/default/staged/stage3/mutating_where.h"
#include "core/backends/default/staged/stage3/paths.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/optional.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage3/schema.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/kept_batches.h"
#include "core/sqlite_handle.h"
#include "core/backends/default/staged/user_names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

std::vector<std::string> bind_aliases(const BlockPlan& plan) {
  if (!plan.bound_row_sources.empty()) return plan.bound_row_sources;
  std::vector<std::string> out;
  for (const auto& a : plan.row_aliases)
    if (plan.row_sources.count(a)) out.push_back(a);
  return out;
}

// A node or relationship that the previous block carried as a value (a
// column named after the variable, without its "__id" column) gets its id
// column in the seed table before the fill reads it, so that the MATCH
// starts from the carried entity instead of every node. A value that holds
// no element of the kind the pattern names there (a number, a map, a
// relationship where a node stands) fails the statement; null matches
// nothing.
Program seed_entity_id_columns(const BlockPlan& plan, BlockSeed& seed) {
  Program ops;
  if (!seed.seed_table) return ops;
  struct Named {
    std::string name;
    bool node;
    bool mandatory;  // of the MATCH: a row without the element has no match
  };
  std::vector<Named> names;
  if (plan.read_shape) {
    for (const auto& n : plan.read_shape->nodes)
      if (n.slot < plan.node_names.size()) names.push_back({plan.node_names[n.slot], true, true});
    for (const auto& r : plan.read_shape->rels)
      if (r.index < plan.rel_names.size()) names.push_back({plan.rel_names[r.index], false, true});
  }
  // An OPTIONAL MATCH starts from a carried entity just as well.
  for (const auto& p : plan.optionals) {
    for (const auto& n : p.node_names) names.push_back({n, true, false});
    for (const auto& r : p.rel_names) names.push_back({r, false, false});
  }
  std::string sql;
  for (const auto& [name, node, mandatory] : names) {
    const std::string id = name + "__id";
    if (name.empty() || name.starts_with("__") || !names_contain(seed.seed_columns, name) ||
        names_contain(seed.seed_columns, id))
      continue;
    const std::string t = quote_ident_normalized(*seed.seed_table);
    sql += fmt::format("ALTER TABLE {0} ADD COLUMN {1} INTEGER;\nUPDATE {0} SET {1} = {2}({3});\n", t,
                       quote_ident_normalized(id),
                       node ? "dalq_cypher_pattern_node_id" : "dalq_cypher_pattern_relationship_id",
                       quote_ident_normalized(name));
    // Null (or an element deleted before) is no element: the MATCH has no
    // row for it.
    if (mandatory)
      sql += fmt::format("DELETE FROM {0} WHERE NOT EXISTS (SELECT 1 FROM {1} WHERE id = {0}.{2});\n", t,
                         node ? "node" : "edge", quote_ident_normalized(id));
    seed.seed_columns.push_back(id);
    seed.seed_column_types[id] = SqlType::Integer;
    seed.seed_column_nulls[id] = 1;
  }
  if (!sql.empty()) ops.push_back(op::Exec{"\n-- Ids of entities the previous block carried as values.\n" + sql});
  return ops;
}

}  // namespace

Result<Stage3BlockSchema, EngineError> stage3_binds_schema(const StageContext& ctx, const BlockSeed& seed,
                                                            const BlockPlan& plan) {
  Stage3BlockSchema out;
  out.binds_table = seed.binds_table;
  out.unwinds = unwind_lists_of(plan);
  BindsSchema& s = out.schema;

  // 1-2. Row aliases, fields read of variables, OPTIONAL variables.
  const RowFieldRefs refs = collect_referenced_key_names(plan);
  FieldLists row_fields, other_fields;
  for (const auto& a : plan.row_aliases) {
    auto it = refs.find(a);
    if (it != refs.end()) row_fields.emplace_back(a, std::vector<std::string>(it->second.begin(), it->second.end()));
  }
  for (const auto& [alias, fields] : refs) {
    if (alias.starts_with("__") || names_contain(plan.row_aliases, alias)) continue;
    if (!names_contain(plan.node_names, alias) && !names_contain(plan.rel_names, alias)) continue;
    other_fields.emplace_back(alias, std::vector<std::string>(fields.begin(), fields.end()));
  }
  std::vector<OptionalVarNames> opt_names;
  for (const auto& p : plan.optionals) opt_names.push_back(OptionalVarNames{p.node_names, p.rel_names});
  stage3_alias_columns(s, plan.row_aliases, opt_names, row_fields, other_fields);

  // 3. Row aliases the seed carries.
  if (seed.seed_table) {
    for (const auto& [alias, fields] : seed.seed_row_aliases) {
      if (alias.empty()) continue;
      s.alias_kinds[alias] = kAliasRow;
      s.add(alias + "__value", SqlType::Blob, 1);
      for (const auto& f : fields)
        if (f != "value") s.add(row_field_column(alias, f), SqlType::Blob, 1);
      // Fields this block reads of the carried rows: a bound source carries
      // only its row number, so they are read again from its rows.
      if (auto it = refs.find(alias); it != refs.end())
        for (const auto& f : it->second)
          if (!f.empty() && f != "value" && f != "__value") s.add(row_field_column(alias, f), SqlType::Blob, 1);
    }
  }

  // 4. UNWIND aliases: literal lists, ranges, then the others.
  auto is_var = [&](const std::vector<std::string>& names, bool node, const std::string& a) {
    if (names_contain(names, a)) return true;
    for (const auto& p : plan.optionals)
      if (names_contain(node ? p.node_names : p.rel_names, a)) return true;
    return false;
  };
  auto unwind_columns = [&](const std::vector<UnwindItem>& items, bool other) {
    for (const auto& u : items) {
      const std::string& a = u.alias;
      if (a.empty()) continue;
      if (other) {
        if (is_var(plan.node_names, true, a)) {
          s.alias_kinds[a] = kAliasNode;
          s.add(a + "__id", SqlType::Integer, 1);
        } else if (is_var(plan.rel_names, false, a)) {
          s.alias_kinds[a] = kAliasRelationship;
          s.add(a + "__id", SqlType::Integer, 1);
        }
      }
      s.alias_kinds.emplace(a, kAliasOther);
      s.add(a, SqlType::Blob, 1);
      // Fields read of a list element (a map row such as UNWIND [{a: 1}] AS r
      // ... r.a) get their own columns, like the fields of a row alias.
      if (auto it = refs.find(a); it != refs.end())
        for (const auto& f : it->second)
          if (!f.empty() && f != "value" && f != "__value" && f != "id") s.add(row_field_column(a, f), SqlType::Blob, 1);
    }
  };
  unwind_columns(out.unwinds.literal, false);
  unwind_columns(out.unwinds.range, false);
  unwind_columns(out.unwinds.list, true);
  unwind_columns(out.unwinds.late, true);

  // 5. Entity aliases bound outside the patterns.
  for (const auto& e : plan.entity_aliases) {
    if (e.name.empty()) continue;
    s.alias_kinds[e.name] = e.relationship ? kAliasRelationship : kAliasNode;
    s.add(e.name + "__id", SqlType::Integer, 1);
  }

  // 6. Id columns of every variable the block binds.
  for (const auto& n : plan.node_names) {
    if (!alias_has_id_column(n)) continue;
    s.alias_kinds.emplace(n, kAliasNode);
    s.add(n + "__id", SqlType::Integer, 0);
  }
  for (const auto& r : plan.rel_names) {
    if (!alias_has_id_column(r)) continue;
    s.alias_kinds.emplace(r, kAliasRelationship);
    s.add(r + "__id", SqlType::Integer, 0);
  }

  // 7. Scores of index procedure calls.
  for (const auto& call : plan.index_calls)
    if (!call.score.empty()) s.add(call.score, SqlType::Real, 0);

  // 8. Walked paths of variable-length segments.
  // A named segment's relationship list is a value of its own.
  auto segment_columns = [&](const VarLenSegment& seg) {
    s.add(fmt::format("__vl_{}__epath", seg.number), SqlType::Text, 1);
    if (!seg.name.empty() && !seg.name.starts_with("__") && !s.has(seg.name)) {
      s.alias_kinds.emplace(seg.name, kAliasOther);
      s.add(seg.name, SqlType::Blob, 1);
    }
  };
  if (plan.read_shape)
    for (const auto& seg : plan.read_shape->segments) segment_columns(seg);
  for (const auto& p : plan.optionals)
    for (const auto& seg : p.segments) segment_columns(seg);
  // 9. Columns carried from the previous block, but the values nothing reads
  // after the fill.
  std::set<std::string> filled_unwinds;
  for (const auto* list : {&out.unwinds.literal, &out.unwinds.range, &out.unwinds.list})
    for (const auto& u : *list) filled_unwinds.insert(u.alias);
  stage3_seed_columns(s, &seed, unread_seed_values(plan, seed, filled_unwinds));

  // 10. Null flags of id columns that no mandatory pattern element binds.
  std::set<std::string> mandatory_nodes, mandatory_rels;
  if (!plan.node_names.empty() && !plan.node_names.front().empty()) mandatory_nodes.insert(plan.node_names.front());
  if (plan.read_shape) {
    for (const auto& n : plan.read_shape->nodes)
      if (n.slot < plan.node_names.size()) mandatory_nodes.insert(plan.node_names[n.slot]);
    for (const auto& r : plan.read_shape->rels)
      if (r.index < plan.rel_names.size()) mandatory_rels.insert(plan.rel_names[r.index]);
  }
  for (auto& c : s.columns) {
    if (!c.name.ends_with("__id")) continue;
    const std::string alias = c.name.substr(0, c.name.size() - 4);
    auto kind = s.alias_kind(alias);
    if (!kind) continue;
    if ((*kind == kAliasNode && !mandatory_nodes.count(alias)) ||
        (*kind == kAliasRelationship && !mandatory_rels.count(alias)))
      c.may_be_null = 1;
  }

  // Deferred filters.
  if (plan.where_) out.deferred.push_back(ir::FilterPlacement::GlobalWhere{});
  if (plan.read_shape) {
    for (const auto& n : plan.read_shape->nodes) {
      if (!n.filter) continue;
      const std::string name = n.slot < plan.node_names.size() ? plan.node_names[n.slot] : std::string();
      if (name.empty()) continue;
      const bool simple = filter_is_simple_property_conjunction(ctx, ir::GraphVarKind::Node,
                                                                static_cast<ir::Slot>(n.slot), *n.filter);
      if (name.starts_with("__")) {
        if (!simple)
          return make_err(stage3_unsupported_shape(
              "non-pushdown node filter on internal/anonymous alias (would require carrying __*__id into binds)"));
      } else if (!simple) {
        out.deferred.push_back(ir::FilterPlacement::PerNodeFilter{name});
      }
    }
    for (const auto& r : plan.read_shape->rels) {
      if (!r.filter) continue;
      const std::string name = r.index < plan.rel_names.size() ? plan.rel_names[r.index] : std::string();
      if (!name.empty() && !name.starts_with("__")) out.deferred.push_back(ir::FilterPlacement::PerEdgeFilter{name});
    }
  }
  for (const auto& p : plan.optionals) {
    for (const auto& n : p.nodes)
      if (n.filter) {
        std::string name = n.slot < p.node_names.size() ? p.node_names[n.slot] : std::string();
        out.deferred.emplace_back(ir::FilterPlacement::PerNodeFilter{std::move(name)});
      }
    for (const auto& r : p.rels)
      if (r.filter) {
        std::string name = r.index < p.rel_names.size() ? p.rel_names[r.index] : std::string();
        out.deferred.emplace_back(ir::FilterPlacement::PerEdgeFilter{std::move(name)});
      }
    for (const auto& seg : p.segments)
      if (seg.hop_predicate)
        out.deferred.push_back(ir::FilterPlacement::VarLenHopPredicate{static_cast<ir::Slot>(seg.number)});
  }
  return out;
}

std::vector<std::string> stage3_order_list(const BindsSchema& schema) {
  std::vector<std::string> rels, nodes, other;
  for (const auto& c : schema.columns) {
    if (c.name.ends_with("__id")) {
      auto kind = schema.alias_kind(c.name.substr(0, c.name.size() - 4));
      if (kind && *kind == kAliasRelationship) {
        rels.push_back(c.name);
        continue;
      }
      if (kind && *kind == kAliasNode) {
        nodes.push_back(c.name);
        continue;
      }
    }
    other.push_back(c.name);
  }
  std::vector<std::string> out = rels;
  out.insert(out.end(), nodes.begin(), nodes.end());
  out.insert(out.end(), other.begin(), other.end());
  if (out.empty()) out.push_back("1");
  return out;
}

namespace {

// Builds the view "__pad_{source}" over a bound source: its rowid and every
// field the block reads, NULL for fields the source lacks.

void push_named_paths(const BlockPlan& plan, const Stage3BlockSchema& schema, Program& ops);

Status<EngineError> late_expansion(const StageContext& ctx, const BlockPlan& plan, const Stage3BlockSchema& schema,
                                   const std::vector<UnwindItem>& late, Program& ops) {
  // The lists may read named paths: their tables hold the rows as they are
  // now (they are written again from the final rows).
  std::set<ir::Slot> paths_read;
  for (const auto& u : late) expr_path_variables(u.expr, paths_read);
  if (!paths_read.empty()) push_named_paths(plan, schema, ops);
  const std::string tname = unquote_ident(schema.binds_table);
  const std::string t = quote_ident_normalized(tname);
  const std::string l = quote_ident_normalized(tname + "__late_expr");
  const std::string m = quote_ident_normalized(tname + "__late_expr_map");
  Stage3ColumnMap cols;
  for (const auto& c : schema.schema.columns) cols[c.name] = "b." + quote_ident_normalized(c.name);
  Stage3AliasKinds kinds;
  for (const auto& [k, v] : schema.schema.alias_kinds) kinds[k] = v;
  const Stage3ExprContext ectx = stage3_expr_context(ctx, plan);
  auto exp = DALQ_TRY(late_unwind_expansion_sql(ectx, cols, stage3_unwind_items(late), kinds));
  std::vector<std::string> defs{fmt::format("{} INTEGER NOT NULL", quote_sql_ident("__new_rn")),
                                fmt::format("{} INTEGER NOT NULL", quote_sql_ident("__old_rn"))};
  // The map is keyed by what the elements join it by (the row and each
  // element's place): SQLite 3.40 makes no automatic index for that join
  // and scanned the whole map once per element.
  std::vector<std::string> key{quote_sql_ident("__old_rn")};
  std::vector<std::string> order_terms{"b.\"__rn\""};
  std::vector<std::string> select_items, conds;
  for (const auto& u : late) {
    const std::string o = quote_ident_normalized("__ord_" + unquote_ident(u.alias));
    defs.push_back(fmt::format("{} INTEGER NOT NULL", o));
    key.push_back(o);
    select_items.push_back(fmt::format("{}.key AS {}", row_join_alias(u.alias), o));
    conds.push_back(fmt::format("m.{} = {}.key", o, row_join_alias(u.alias)));
    order_terms.push_back(fmt::format("{}.key", row_join_alias(u.alias)));
  }
  defs.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(key, ", ")));
  std::vector<std::string> map_items{
      fmt::format("ROW_NUMBER() OVER (ORDER BY {}) AS {}", fmt::join(order_terms, ", "), quote_sql_ident("__new_rn")),
      fmt::format("b.\"__rn\" AS {}", quote_sql_ident("__old_rn"))};
  map_items.insert(map_items.end(), select_items.begin(), select_items.end());
  push_exec_sql(ops, fmt::format("\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0}(\n  {1}\n) WITHOUT ROWID;\nINSERT INTO "
                                 "{0}\nSELECT\n  {2}\nFROM {3} b\n{4}\n;\n",
                                 m, fmt::join(defs, ",\n  "), fmt::join(map_items, ",\n  "), t, exp.joins));
  push_exec_sql(ops, binds_table_ddl(tname + "__late_expr", schema.schema.columns));
  // The fields of an element are read afterwards from its stored value:
  // read from the element's expression itself they would nest it once more
  // per field, past what SQLite's parser takes for large elements.
  std::vector<std::string> items, fields;
  for (const auto& c : schema.schema.columns) {
    auto it = exp.rebound.find(c.name);
    const UnwindItem* owner = nullptr;
    std::string field;
    for (const auto& u : late)
      if (auto key = u.alias.empty() ? std::nullopt : key_of_row_field_column(c.name, u.alias);
          key && schema.schema.has(u.alias)) {
        owner = &u;
        field = std::move(*key);
      }
    if (owner && it != exp.rebound.end()) {
      items.push_back(fmt::format("NULL AS {}", quote_ident_normalized(c.name)));
      fields.push_back(fmt::format("{} = {}", quote_ident_normalized(c.name), stage3_row_value_field_sql(quote_ident_normalized(owner->alias), field)));
      continue;
    }
    items.push_back(fmt::format("{} AS {}", it != exp.rebound.end() ? it->second : "b." + quote_ident_normalized(c.name), quote_ident_normalized(c.name)));
  }
  const std::string rest = items.empty() ? std::string() : fmt::format(",\n  {}", fmt::join(items, ",\n  "));
  const std::string match = conds.empty() ? std::string() : fmt::format(" AND {}", fmt::join(conds, " AND "));
  // The map joins last (CROSS JOIN keeps SQLite from making it an outer
  // loop): ahead of the elements it walked every row's list once per
  // element, quadratic in the list's length.
  push_exec_sql(ops, fmt::format("\nINSERT INTO {0}({1})\nSELECT\n  m.{2} AS \"__rn\"{3}\nFROM {4} b\n{5}\nCROSS JOIN {6} m ON "
                                 "m.{7} = b.\"__rn\"{8}\n;\n",
                                 l, binds_insert_columns(schema.schema), quote_sql_ident("__new_rn"), rest, t, exp.joins, m,
                                 quote_sql_ident("__old_rn"), match));
  if (!fields.empty()) push_exec_sql(ops, fmt::format("\nUPDATE {} SET {};\n", l, fmt::join(fields, ",\n  ")));
  push_exec_sql(ops, fmt::format("\nDROP TABLE {0};\nALTER TABLE {1} RENAME TO {2};\nDROP TABLE {3};\n", t, l, t, m));
  return Unit{};
}

// The paths the previous block carried, kept by the seed rows they are keyed
// by ("__path_{n}__carried") and keyed again by the binds rows that came from
// those rows ("__path_rn"; each may have become several, or none).
std::string carried_path_copy(std::uint32_t path) { return quote_ident_normalized(fmt::format("__path_{}__carried", path)); }

void push_carried_paths(const BlockSeed& seed, const Stage3BlockSchema& schema, Program& ops) {
  if (!schema.schema.has("__path_rn")) return;
  for (auto p : seed.carried_paths)
    push_exec_sql(ops, fmt::format("\n-- Carried path {0} keyed by the binds rows.\nDELETE FROM {1};\nINSERT INTO "
                                   "{1}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\")\nSELECT b.\"__rn\", c.\"idx\", "
                                   "c.\"node_id\", c.\"rel_id\", c.\"dir\"\nFROM {2} b\nJOIN {3} c ON c.\"__rn\" = "
                                   "b.\"__path_rn\"\n;\n",
                                   p, quote_ident_normalized(fmt::format("__path_{}", p)), quote_ident_normalized(schema.binds_table), carried_path_copy(p)));
}

// The rows of every named path, from the binds table as it is now.
void push_named_paths(const BlockPlan& plan, const Stage3BlockSchema& schema, Program& ops) {
  for (const auto& path : plan.named_paths) {
    if (!plan.materialized_paths.count(path.number)) continue;
    if (auto step = named_path_rows_step(plan, schema, path)) ops.push_back(std::move(*step));
    else if (auto sql = named_path_materialize_sql(plan, schema, path)) push_exec_sql(ops, std::move(*sql));
  }
}

}  // namespace

Result<Program, EngineError> stage3_script(const StageContext& ctx, const BlockSeed& seed, const BlockPlan& plan,
                                           const Stage3BlockSchema& schema, const std::vector<std::string>& order,
                                           const std::vector<OptionalStep>& optional_steps) {
  Program ops;
  // 1. Pad views of bound sources.
  std::map<std::string, std::set<std::string>> pads;
  std::vector<std::string> aliases = bind_aliases(plan);
  // Bound rows an earlier block carries are read by their row number, through
  // a view holding the fields this block reads.
  if (seed.seed_table)
    for (const auto& [a, fields] : seed.seed_row_aliases)
      if (!a.empty() && std::find(aliases.begin(), aliases.end(), a) == aliases.end()) aliases.push_back(a);
  for (const auto& a : aliases) {
    auto it = plan.row_sources.find(a);
    if (it == plan.row_sources.end()) continue;
    // The name is the host's as given: the pad views quote it.
    auto& fields = pads[it->second];
    for (const auto& c : schema.schema.columns)
      if (auto key = key_of_row_field_column(c.name, a)) fields.insert(std::move(*key));
  }
  for (const auto& [source, fields] : pads) {
    ops.push_back(op::EnsureBindSource{source});
    ops.push_back(
        op::NativeStep{pad_view_step(source, std::vector<std::string>(fields.begin(), fields.end()), true,
                                     PadColumns::Own)});
  }
  // Carried paths: their rows as the previous block left them.
  const bool carries_paths = schema.schema.has("__path_rn") && !seed.carried_paths.empty();
  if (carries_paths)
    for (auto p : seed.carried_paths)
      push_exec_sql(ops, fmt::format("\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0} AS\nSELECT \"__rn\", \"idx\", "
                                     "\"node_id\", \"rel_id\", \"dir\" FROM {1};\n",
                                     carried_path_copy(p), quote_ident_normalized(fmt::format("__path_{}", p))));
  // 5. The base fill.
  if (!plan.read_shape) return make_err(EngineError::internal("missing Stage3 base shape"));
  const BaseBindsInput in{ctx, seed, plan, schema.schema, schema.unwinds};
  std::set<std::string> served;
  // The fill may test the WHERE itself when the DELETE would directly follow
  // it: no path table is written in between for the WHERE to read.
  FillWhere fill_where;
  const bool where_reads_paths = plan.where_ && (!plan.named_paths.empty() || carries_paths);
  // Every node of a label is tested: a pattern anchored at its far end is
  // read from there once.
  const bool start_sets = ctx.anchored_lookups &&
                          stage3_scanned_node(ctx, plan, seed.seed_table.has_value(), base_has_row_drivers(in)).has_value();
  if (!where_reads_paths) {
    auto conditions = stage3_deferred_conditions(ctx, plan, schema.schema, schema.deferred, "b0", start_sets);
    if (conditions)
      for (auto& c : *conditions) fill_where.conditions.emplace_back(std::move(c.node), std::move(c.sql));
  }
  DALQ_TRY(stage3_base_binds(in, schema.binds_table, order, *plan.read_shape, ops, &served,
                             fill_where.conditions.empty() ? nullptr : &fill_where));
  // A WHERE that reads a named path reads its table: written here from the
  // filled binds table, and again once the table is final.
  if (plan.where_ && !plan.named_paths.empty()) push_named_paths(plan, schema, ops);
  if (plan.where_) push_carried_paths(seed, schema, ops);
  // 6. WHERE filtering over the filled binds table.
  // The block's WHERE and the node and relationship filters its seeds could
  // not apply hold before any write of the block, and they read nothing that
  // the block's own steps change: they are applied here, over the binds row,
  // for reading blocks as well.
  // A node filter the fill's lookup joins applied in full is not tested again.
  std::vector<DeferredFilter> unserved;
  unserved.reserve(schema.deferred.size());
  for (const auto& d : schema.deferred) {
    const auto* n = std::get_if<ir::FilterPlacement::PerNodeFilter>(&d.v);
    if (!n || !served.count(n->var)) unserved.push_back(d);
  }
  if (!fill_where.applied)
    DALQ_TRY(stage3_mutating_where_steps(ctx, plan, schema.binds_table, schema.schema, unserved, ops, start_sets));
  // OPTIONAL MATCH expansions and the late UNWIND expansions, in clause
  // order: an UNWIND written before an OPTIONAL MATCH is expanded before it.
  std::vector<UnwindItem> late = schema.unwinds.late;
  auto expand_late_before = [&](std::size_t unwinds_before) -> Status<EngineError> {
    std::vector<UnwindItem> now, rest;
    for (auto& u : late) (u.position < unwinds_before ? now : rest).push_back(std::move(u));
    late = std::move(rest);
    if (!now.empty()) DALQ_TRY(late_expansion(ctx, plan, schema, now, ops));
    return Unit{};
  };
  for (const auto& step : optional_steps) {
    DALQ_TRY(expand_late_before(plan.optionals[step.index].unwinds_before));
    DALQ_TRY(stage3_optional_steps(ctx, plan, schema.schema, step, ops));
  }
  // The id columns of a table an OPTIONAL MATCH filled are indexed for the
  // joins of the later stages.
  if (!optional_steps.empty() && seed.index_optional_ids) {
    std::size_t n = 0;
    for (const auto& c : schema.schema.columns)
      if (c.name.ends_with("__id"))
        push_exec_sql(ops, fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({});",
                                       quote_ident_normalized(fmt::format("{}_idx_{}", unquote_ident(schema.binds_table), n++)),
                                       quote_ident_normalized(schema.binds_table), quote_ident_normalized(c.name)));
  }
  // 8. Late expansion.
  if (!late.empty()) DALQ_TRY(late_expansion(ctx, plan, schema, late, ops));
  // 9. Named paths, from the final binds table.
  push_named_paths(plan, schema, ops);
  push_carried_paths(seed, schema, ops);
  if (carries_paths)
    for (auto p : seed.carried_paths) push_exec_sql(ops, fmt::format("DROP TABLE IF EXISTS {};\n", carried_path_copy(p)));
  stage3_add_name_tables(ops);
  return ops;
}

Status<EngineError> stage3_dictionary_check(const Program& ops) {
  static const char* const kWords[] = {"key_dict", "edge_type", "label_type"};
  // Only the SQL's own words count: comments and quoted texts and names
  // are left out.
  for (const auto& o : ops) {
    std::string_view sql;
    if (const auto* e = o.get<op::Exec>()) sql = e->sql;
    else if (const auto* i = o.get<op::InsertSelect>()) sql = i->select_sql;
    else if (const auto* y = o.get<op::YieldSelect>()) sql = y->select_sql;
    else continue;
    std::string text;
    text.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size(); ++i) {
      if (sql.compare(i, 2, "--") == 0) {
        auto nl = sql.find('\n', i);
        if (nl == std::string_view::npos) break;
        i = nl - 1;
        continue;
      }
      if (sql.compare(i, 2, "/*") == 0) {
        auto end = sql.find("*/", i + 2);
        if (end == std::string_view::npos) break;
        i = end + 1;
        text += ' ';
        continue;
      }
      // A quoted text or name is a value or a name of the statement's
      // (a BIND name, an alias, a literal), never one of the dictionaries,
      // which our SQL names bare: a doubled quote stays inside.
      if (sql[i] == '\'' || sql[i] == '"') {
        const char q = sql[i];
        std::size_t j = i + 1;
        while (j < sql.size() && !(sql[j] == q && (j + 1 >= sql.size() || sql[j + 1] != q))) j += sql[j] == q ? 2 : 1;
        i = j;
        text += ' ';
        continue;
      }
      text += sql[i];
    }
    for (const char* w : kWords) {
      const std::string_view word(w);
      for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
        const bool before = pos > 0 && is_sql_word_char(text[pos - 1]);
        const bool after = pos + word.size() < text.size() && is_sql_word_char(text[pos + word.size()]);
        if (!before && !after)
          return make_err(EngineError::internal("Stage3 SQL referenced a dict table (key_dict/edge_type/label_type)"));
      }
    }
  }
  return Unit{};
}

Result<Stage3Result, EngineError> stage3_build_binds(const StageContext& ctx, const BlockSeed& seed_in,
                                                     std::uint64_t counter, const BlockPlan& plan) {
  BlockSeed seed = seed_in;
  Program seed_ops = seed_entity_id_columns(plan, seed);
  auto schema = DALQ_TRY(stage3_binds_schema(ctx, seed, plan));

  // Reuse of the previous binds table.
  if (seed.seed_table && !plan.mutating_where && !plan.where_ && schema.deferred.empty() && plan.optionals.empty() &&
      plan.unwind_items.empty() && bind_aliases(plan).empty() && plan.index_calls.empty() &&
      schema.unwinds.late.empty() && plan.named_paths.empty() && plan.components.empty() &&
      (!plan.read_shape ||
       (plan.read_shape->nodes.empty() && plan.read_shape->rels.empty() && plan.read_shape->segments.empty()))) {
    std::set<std::string> seed_cols(seed.seed_columns.begin(), seed.seed_columns.end());
    bool all = true;
    for (const auto& c : schema.schema.columns) all = all && seed_cols.count(c.name);
    if (all) {
      Stage3Result r;
      r.binds_table = *seed.seed_table;
      r.columns = std::move(schema.schema);
      r.next_counter = counter;
      return r;
    }
  }

  // Disconnected parts of a read shape are filled together: each unreached
  // node variable joins the fill as a cross product with its seed.
  if (!plan.components.empty() && !plan.read_shape)
    return make_err(not_supported_yet("disconnected MATCH patterns in this statement"));
  if (!plan.read_shape) return make_err(EngineError::internal("missing Stage3 base shape"));
  const auto order = stage3_order_list(schema.schema);
  std::vector<PathTableEntry> paths = path_table_entries(plan);
  // A path this block cannot fill from its binds table would read as null.
  // Only a path of an OPTIONAL MATCH is left: its elements are numbered in
  // the part's own name lists, and its anonymous ones have no id column.
  for (const auto& path : plan.named_paths)
    if (plan.materialized_paths.count(path.number) && !named_path_rows_step(plan, schema, path) &&
        !named_path_materialize_sql(plan, schema, path))
      return make_err(not_supported_yet("named paths in OPTIONAL MATCH"));

  std::vector<OptionalStep> optional_steps;
  for (std::size_t i = 0; i < plan.optionals.size(); ++i)
    optional_steps.push_back(plan_optional_step(plan, schema.schema, i, seed.binds_table, counter));
  auto ops = DALQ_TRY(stage3_script(ctx, seed, plan, schema, order, optional_steps));
  // The path tables exist before any step (a late expansion copies their rows).
  for (const auto& p : paths) {
    seed_ops.push_back(op::Exec{p.create_sql});
    for (const auto& f : p.further) seed_ops.push_back(op::Exec{f});
  }
  ops.insert(ops.begin(), std::make_move_iterator(seed_ops.begin()), std::make_move_iterator(seed_ops.end()));
  DALQ_TRY(stage3_dictionary_check(ops));

  Stage3Result r;
  r.binds_table = unquote_ident(seed.binds_table);
  r.columns = std::move(schema.schema);
  r.path_tables = std::move(paths);
  r.ops = std::move(ops);
  // Only what Stage 3 did not apply is left to later steps. An OPTIONAL
  // WHERE is applied in the enum table and nowhere else: a binding row
  // without a match that passes it holds NULL in every column the OPTIONAL
  // MATCH provides, and expressions over those variables read NULL there
  // (coalesce(b.name, 1) is 1, b IS NULL is true). Testing the WHERE again
  // in the projection would null whole expressions instead of the variables.
  for (auto& d : schema.deferred)
    if (std::holds_alternative<ir::FilterPlacement::VarLenHopPredicate>(d.v)) r.deferred_filters.push_back(std::move(d));
  r.next_counter = counter;
  return r;
}

std::map<std::string, std::string, std::less<>> plain_bound_row_sources(const BlockPlan& plan) {
  std::map<std::string, std::string, std::less<>> out;
  // Every row source is a BIND: the host's name, kept as given.
  for (const auto& [alias, source] : plan.row_sources)
    if (!alias.empty()) out.emplace(alias, source);
  return out;
}

NativeStepFn pad_view_step(std::string source, std::vector<std::string> fields, bool whole_rows, PadColumns columns) {
  return [source = std::move(source), fields = std::move(fields), whole_rows,
          columns](sqlite3* db) -> Status<std::string> {
    std::set<std::string> have;
    std::vector<std::string> all;  // the source's columns in their order
    sqlite3_stmt* st = nullptr;
    // Only a temporary table: the host's tables are bound there, and the
    // schema's tables of the same name are never read in their place.
    const std::string pragma = fmt::format("PRAGMA temp.table_info({});", quote_sql_string(source));
    if (sqlite3_prepare_v2(db, pragma.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db);
      sqlite3_finalize(st);
      return make_err(msg);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(st, 1);
      if (name && have.insert(reinterpret_cast<const char*>(name)).second) all.emplace_back(reinterpret_cast<const char*>(name));
    }
    sqlite3_finalize(st);
    // The row's own rowid under a name no column of the host's shadows (a
    // column named "rowid" would be read in its place), and no field the
    // statement reads under its own name may take the view's "__rowid".
    const auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    };
    std::set<std::string> have_folded;
    for (const auto& c : have) have_folded.insert(lower(c));
    const char* rowid = nullptr;
    for (const char* r : {"rowid", "_rowid_", "oid"})
      if (!have_folded.count(r)) {
        rowid = r;
        break;
      }
    if (!rowid) return make_err(std::string("a bound table with columns named rowid, _rowid_ and oid cannot be read"));
    if (columns == PadColumns::Plain)
      for (const auto& f : fields)
        if (lower(f) == "__rowid") return make_err(std::string("the bound column name '__rowid' is reserved"));
    const auto column = [&](const std::string& f) {
      return columns == PadColumns::Plain ? quote_sql_ident(f) : bind_pad_column(f);
    };
    std::vector<std::string> items{fmt::format("{} AS {}", rowid, quote_sql_ident("__rowid"))};
    for (const auto& f : fields) {
      if (have.count(f)) items.push_back(fmt::format("{} AS {}", quote_sql_ident(f), column(f)));
      else items.push_back(fmt::format("CAST(NULL AS BLOB) AS {}", column(f)));
    }
    // Over a table the host bound, kept on the connection: a statement run
    // again over it (a host loading in batches) makes no view and so changes
    // no schema. Every way such a table goes drops the pad views first. The
    // engine's own tables ("__...") go by plain DROPs, and a view left over
    // one of them would fail every later ALTER TABLE ... RENAME: their views
    // go with the statement.
    const bool keep = source.rfind("__", 0) != 0;
    std::vector<std::pair<std::string, std::string>> views;
    views.emplace_back(bind_pad_view_name(source), fmt::format("CREATE TEMP VIEW {} AS\nSELECT {}\nFROM temp.{}",
                                                               quote_sql_ident(bind_pad_view_name(source)),
                                                               fmt::join(items, ", "), quote_sql_ident(source)));
    // The whole row lives in a view of its own: the pad view may be read
    // through a LEFT JOIN that SQLite fills in full, and field reads must not
    // pay for building every row's map.
    if (whole_rows) {
      // The whole row as a map of every column (a null cell is a null member).
      std::vector<std::pair<std::string, std::string>> members;
      members.reserve(all.size());
      for (const auto& c : all) members.emplace_back(quote_sql_string(c), sql_json_of_value(quote_sql_ident(c)));
      views.emplace_back(bound_row_view_name(source),
                         fmt::format("CREATE TEMP VIEW {} AS\nSELECT {} AS {}, {} AS {}\nFROM temp.{}",
                                     quote_sql_ident(bound_row_view_name(source)), rowid, quote_sql_ident("__rowid"),
                                     sql_json_value_blob(sql_json_object_call(members)),
                                     quote_sql_ident(kBoundRowColumn), quote_sql_ident(source)));
    }
    for (const auto& [name, create] : views) {
      auto made = keep ? ready_kept_view(db, name, create)
                       : exec_sql(db, "DROP VIEW IF EXISTS " + quote_sql_ident(name) + ";\n" + create + ";");
      if (!made.ok()) return make_err(made.error().empty() ? std::string("failed to create bind source view") : made.error());
    }
    return Unit{};
  };
}

}  // namespace dalq::staged
