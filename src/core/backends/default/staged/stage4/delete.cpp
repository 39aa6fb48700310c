/*
 * Turns one DELETE into SQL steps appended to a Program; the graph is touched when those steps run
 * later. The targets are sorted into node columns, relationship columns, path tables and free
 * expressions, and their ids are gathered into two temp tables, one of edges and one of nodes,
 * which the later steps read. A plain DELETE then puts a guard over both tables, while a detaching
 * one also gathers and removes the edges still attached to the nodes. Edges go before nodes, and
 * statistics are taken before the rows they measure are gone.
 */
#include "core/backends/default/staged/stage4/delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage4/set.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using lower::DeleteTarget;

// One emitter serves one DELETE. It holds references to the context, the counter, the name of the
// deleted-types table and the Program, so these must outlive it. The counter belongs to the caller
// and numbers the temp tables.
class DeleteEmitter {
 public:
  DeleteEmitter(Stage4Context& ctx, uint64_t& counter, const std::string& deleted_types, Program& steps)
      : ctx_(ctx), counter_(counter), types_(deleted_types), steps_(steps), binds_(quote_sql_ident(ctx.binds.binds_table)) {}

  Status<EngineError> run(const lower::WriteOp::Delete& del) {
    // The id columns and path tables of the targets, each once.
    std::set<std::string> node_cols, rel_cols, paths;
    // Pointers into del.targets, not copies. Repeated expressions stay in this list, unlike in the
    // sets above; the primary keys of the id tables drop the duplicate ids they yield.
    std::vector<const ir::ResExpr*> exprs;
    for (const auto& t : del.targets) {
      if (const auto* n = t.as<DeleteTarget::Node>()) node_cols.insert(DALQ_TRY(stage4_entity_id_column(ctx_, n->var, false)));
      else if (const auto* r = t.as<DeleteTarget::Relationship>())
        rel_cols.insert(DALQ_TRY(stage4_entity_id_column(ctx_, r->var, true)));
      else if (const auto* p = t.as<DeleteTarget::Path>()) paths.insert(DALQ_TRY(path_table(p->var)));
      else exprs.push_back(&t.as<DeleteTarget::Expr>()->expr);
    }
    // A path or an expression may yield nodes as well as relationships, which shows only at run
    // time, so either one sets both flags. DELETE r with a relationship variable r leaves
    // any_nodes false, and then neither a guard nor a node step is emitted.
    const bool any_nodes = !node_cols.empty() || !paths.empty() || !exprs.empty();
    const bool any_rels = !rel_cols.empty() || !paths.empty() || !exprs.empty();

    // 1-2. Relationship ids, then node ids.
    const std::string edges = id_table("__del_edge_ids", "edge_id", rel_cols, paths, "rel_id");
    // Both id tables are created even when nothing fills them, because the guard joins the edge
    // table and expression targets insert into both. For a plain DELETE n the edge table is empty,
    // so an edge at n counts as one left behind.
    const std::string nodes = id_table("__del_node_ids", "node_id", node_cols, paths, "node_id");

    // 3. Expression targets: nodes, relationships and paths held as values.
    for (const ir::ResExpr* e : exprs) DALQ_TRY(expression_target(*e, nodes, edges));

    // 4. A plain DELETE may not leave a relationship without its node.
    if (!del.detach && any_nodes) push_guard(nodes, edges);
    // 5. Relationship targets.
    if (any_rels) delete_edges(edges);
    // 6. Node targets.
    if (any_nodes) {
      // These inserts run after the relationship targets are deleted, so they find just the edges
      // still stored. Each direction has its own index, hence two inserts; a self-loop is found by
      // both and kept once by OR IGNORE. The nodes stand first in the CROSS JOIN, an order SQLite
      // keeps, so edges are probed per node.
      if (del.detach) {
        const std::string incident = quote_sql_ident(numbered_name(counter_, "__del_node_edge_ids"));
        push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\n"
                                      "CREATE TEMP TABLE {0}(\n"
                                      "  edge_id INTEGER PRIMARY KEY\n"
                                      ") WITHOUT ROWID;\n"
                                      "\n"
                                      "INSERT OR IGNORE INTO {0}(edge_id)\n"
                                      "SELECT e.id\n"
                                      "FROM {1} AS n\n"
                                      "CROSS JOIN edge AS e INDEXED BY idx_edge_from_type_to_id\n"
                                      "WHERE e.from_node = n.node_id;\n"
                                      "\n"
                                      "INSERT OR IGNORE INTO {0}(edge_id)\n"
                                      "SELECT e.id\n"
                                      "FROM {1} AS n\n"
                                      "CROSS JOIN edge AS e INDEXED BY idx_edge_to_type_from_id\n"
                                      "WHERE e.to_node = n.node_id;\n",
                                      incident, nodes));
        // Incident edges take the same route as named ones, so their types are recorded and their
        // properties and statistics handled alike.
        delete_edges(incident);
      }
      const std::string ids = fmt::format("SELECT node_id FROM {}", nodes);
      // The property delta reads node_property, so this step must stand before the DELETE below;
      // afterwards there would be no rows left to subtract.
      if (explicit_deltas())
        push_exec(steps_, graph_shape_node_scope_removal_sql(ids) +
                              graph_shape_node_property_delta_sql("FROM node_property AS np", "np.node_id", "np.key_id",
                                                                  "np.value",
                                                                  fmt::format("WHERE np.node_id IN ({})", ids), true));
      push_exec(steps_, fmt::format("\nDELETE FROM node_property\nWHERE node_id IN ({0});\n\nDELETE FROM node\nWHERE id "
                                    "IN ({0});\n",
                                    ids));
    }
    return Unit{};
  }

 private:
  Stage4Context& ctx_;
  uint64_t& counter_;
  const std::string& types_;
  Program& steps_;
  std::string binds_;

  // Delta steps are emitted when the graph shape is kept and trigger mode is off; otherwise run
  // and delete_edges leave them out.
  bool explicit_deltas() const { return ctx_.graph_shape && !ctx_.trigger_mode; }

  // A new table of the ids in `column` of the bound rows' id columns `cols`
  // and of the path tables' `path_column`, each id once; its quoted name.
  std::string id_table(std::string_view prefix, std::string_view column, const std::set<std::string>& cols,
                       const std::set<std::string>& paths, std::string_view path_column) {
    const std::string table = quote_sql_ident(numbered_name(counter_, prefix));
    // One insert per source. A null id adds nothing, so deleting null does no work. With sources
    // holding 7, 7 and 9, the primary key and OR IGNORE leave 7 and 9.
    std::string fill;
    for (const auto& c : cols)
      fill += fmt::format("\nINSERT OR IGNORE INTO {0}({3})\nSELECT DISTINCT b.{1}\nFROM {2} b\nWHERE b.{1} IS NOT NULL;\n",
                          table, quote_sql_ident(c), binds_, column);
    // The path tables call their edge column rel_id, so it is aliased to edge_id; for nodes the
    // two names agree and no alias is written.
    for (const auto& p : paths)
      fill += fmt::format("\nINSERT OR IGNORE INTO {0}({2})\nSELECT DISTINCT p.\"{3}\"{4}\nFROM {1} p\nWHERE "
                          "p.\"{3}\" IS NOT NULL;\n",
                          table, p, column, path_column, column == path_column ? "" : fmt::format(" AS {}", column));
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0}(\n  {2} INTEGER PRIMARY KEY\n) "
                                  "WITHOUT ROWID;\n{1}\n",
                                  table, fill, column));
    return table;
  }

  // A path whose table cannot be found stops the emission with an error; passing over it would
  // silently leave its entities in the graph.
  Result<std::string, EngineError> path_table(uint64_t path_var) {
    if (auto t = stage4_path_table(ctx_, path_var)) return *t;
    return make_err(stage4_unsupported_shape("DELETE of a path needs the path's table"));
  }

  // Stores the value of the expression per bound row as JSON text, checks its shape, then fills
  // both id tables from it. The check stands before the fill and the deletes, so a wrong value
  // fails while the graph is whole. If the lowering fails, the Program already holds the id table
  // steps and is incomplete.
  Status<EngineError> expression_target(const ir::ResExpr& e, const std::string& nodes, const std::string& edges) {
    // The alias b has to be the one given to the binds table in the insert below, as the lowered
    // SQL and its joins refer to it.
    auto lowered = DALQ_TRY(stage4_write_expr_sql_rows(e, ctx_.env, ctx_.join_alias_counter, "b"));
    const std::string vals = quote_sql_ident(numbered_name(counter_, "__del_expr_vals"));
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0}(\n  __rn INTEGER PRIMARY KEY,\n  js   "
                                  "TEXT\n) WITHOUT ROWID;\n\nINSERT OR REPLACE INTO {0}(__rn, js)\nSELECT b.__rn, {1}\nFROM {2} "
                                  "b\n{3};\n",
                                  vals, stage4_json_text_sql(lowered.sql), binds_, fmt::join(lowered.joins, "\n")));
    const std::string identity = "json_extract(v.js, '$.identity')";
    // A path: nodes at the even places, relationships between them.
    // Each test reads only JSON of its own shape (CASE decides the order):
    // a member test of a text that is no JSON fails the statement.
    const std::string path_test =
        "CASE WHEN json_type(v.js) = 'array' THEN json_array_length(v.js) % 2 = 1 AND NOT EXISTS (SELECT 1 FROM "
        "json_each(v.js) pe WHERE CASE WHEN pe.type <> 'object' THEN 1 WHEN pe.key % 2 = 0 THEN json_type(pe.value, "
        "'$.labels') IS NOT 'array' ELSE json_type(pe.value, '$.type') IS NULL END) ELSE 0 END";
    // Any other value (a list of nodes, a number, a map) fails the statement
    // with a type error instead of deleting nothing. Every test is total
    // (COALESCE): a member test of a map without that member is NULL.
    push_exec(steps_, fmt::format("\nSELECT dalq_cypher_delete_not_entity(v.js)\nFROM {0} v\nWHERE v.js IS NOT NULL\n  "
                                  "AND NOT COALESCE((\n    CASE WHEN json_valid(v.js) = 0 THEN 0\n      WHEN json_type(v.js) = 'object' "
                                  "THEN json_type(v.js, '$.labels') = 'array' OR json_type(v.js, '$.type') IS NOT NULL\n"
                                  "      ELSE {1} END\n  ), 0)\nLIMIT 1;\n",
                                  vals, path_test));
    // Builds two inserts for one id table: values that are themselves an entity, and members of
    // values that are paths. The test is a format pattern, filled once for the whole value and
    // once for an array member. A value [node 1, relationship 8, node 2] has length 3 and passes
    // path_test; the node call takes 1 and 2, the edge call takes 8.
    const auto fill = [&](const std::string& table, const char* column, const char* test) {
      return fmt::format("\nINSERT OR IGNORE INTO {0}({6})\nSELECT DISTINCT CAST({1} AS INTEGER)\nFROM {2} v\nWHERE v.js IS "
                         "NOT NULL\n  AND json_valid(v.js) = 1\n  AND json_type(v.js) = 'object'\n  AND {3}\n  AND {1} IS "
                         "NOT NULL;\n"
                         "\nINSERT OR IGNORE INTO {0}({6})\nSELECT DISTINCT CAST(json_extract(je.value, '$.identity') AS "
                         "INTEGER)\nFROM {2} v\nJOIN json_each(v.js) je\nWHERE v.js IS NOT NULL\n  AND json_valid(v.js) = "
                         "1\n  AND json_type(v.js) = 'array'\n  AND ({4})\n  AND {5}\n  AND json_extract(je.value, "
                         "'$.identity') IS NOT NULL;\n",
                         table, identity, vals, fmt::format(fmt::runtime(test), "v.js"), path_test, fmt::format(fmt::runtime(test), "je.value"),
                         column);
    };
    push_exec(steps_, fill(nodes, "node_id", "json_type({}, '$.labels') = 'array'") +
                          fill(edges, "edge_id", "json_type({}, '$.type') IS NOT NULL"));
    return Unit{};
  }

  // A node is blocked when an edge at it is missing from the edge id table. With edges 8 and 9 at
  // node 5 and 8 alone collected, the left join finds no partner for 9 and node 5 is blocked; with
  // both collected nothing is blocked and the guard passes.
  void push_guard(const std::string& nodes, const std::string& edges) {
    const std::string blocked = quote_sql_ident(numbered_name(counter_, "__del_node_blocked"));
    const std::string guard = quote_sql_ident(numbered_name(counter_, "__del_node_guard"));
    const auto incident = [&](const char* index, const char* end) {
      return fmt::format("INSERT OR IGNORE INTO {0}(node_id)\nSELECT DISTINCT n.node_id\nFROM {1} n\nCROSS JOIN edge e "
                         "INDEXED BY {3}\n  ON e.{4} = n.node_id\nLEFT JOIN {2} d\n  ON d.edge_id = e.id\nWHERE d.edge_id "
                         "IS NULL;\n",
                         blocked, nodes, edges, index, end);
    };
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0}(\n  node_id INTEGER PRIMARY KEY\n) "
                                  "WITHOUT ROWID;\n\n-- Blocked = nodes that still have incident edges AFTER removing "
                                  "edge_ids\n{2}{3}\nDROP TABLE IF EXISTS {1};\nCREATE TEMP TABLE {1}(\n  x INTEGER PRIMARY "
                                  "KEY\n) WITHOUT ROWID;\n\n-- Always insert one row\nINSERT INTO {1}(x) VALUES (0);\n\n-- A "
                                  "blocked node fails the statement, naming the node\nINSERT INTO {1}(x)\nSELECT "
                                  "dalq_cypher_delete_connected_node(node_id)\nFROM {0}\nLIMIT 1;\n",
                                  blocked, guard, incident("idx_edge_from_type_to_id", "from_node"),
                                  incident("idx_edge_to_type_from_id", "to_node")));
  }

  // A detaching DELETE can call this twice, first for the relationship targets and then for the
  // incident edges. The second id table is filled after the first delete has run, so an edge
  // enters the statistics once.
  void delete_edges(const std::string& ids_table) {
    const std::string ids = fmt::format("SELECT edge_id FROM {}", ids_table);
    // The type is read from the edge row, so it has to be recorded before that row goes.
    push_exec(steps_, fmt::format("\nINSERT OR IGNORE INTO {0}(edge_id, type_id)\nSELECT e.id, e.type_id\nFROM edge e\nWHERE "
                                  "e.id IN ({1});\n",
                                  types_, ids));
    if (explicit_deltas())
      push_exec(steps_, graph_shape_edge_scope_removal_sql(ids) +
                            graph_shape_edge_property_delta_sql("FROM edge_property AS ep", "ep.edge_id", "ep.key_id",
                                                                "ep.value", fmt::format("WHERE ep.edge_id IN ({})", ids),
                                                                true));
    push_exec(steps_, fmt::format("\nDELETE FROM edge_property\nWHERE edge_id IN ({0});\n\nDELETE FROM edge\nWHERE id IN "
                                  "({0});\n",
                                  ids));
  }
};

}  // namespace

// A path of this block's plan is named by its plan number and counts only when its table was made;
// a carried path is named by its variable id. A planned path without a table gives nullopt,
// because the second loop leaves out variables listed in named_paths.
std::optional<std::string> stage4_path_table(const Stage4Context& ctx, uint64_t path_var) {
  for (const auto& p : ctx.plan.named_paths) {
    if (p.path_var != path_var) continue;
    const std::string name = fmt::format("__path_{}", p.number);
    const bool made = std::any_of(ctx.binds.path_tables.begin(), ctx.binds.path_tables.end(),
                                  [&](const PathTableEntry& e) { return e.name == name; });
    if (made) return quote_sql_ident(name);
  }
  // A path an earlier block matched and the WITH carried: its table follows
  // the rows of this block.
  for (const auto& [name, id] : ctx.plan.path_names)
    if (id == path_var && std::none_of(ctx.plan.named_paths.begin(), ctx.plan.named_paths.end(),
                                       [&](const NamedPath& p) { return p.path_var == path_var; }))
      return quote_sql_ident(fmt::format("__path_{}", id));
  return std::nullopt;
}

Status<EngineError> stage4_emit_delete(Stage4Context& ctx, uint64_t& counter, const lower::WriteOp::Delete& del,
                                       const std::string& deleted_types, Program& steps) {
  DeleteEmitter e(ctx, counter, deleted_types, steps);
  return e.run(del);
}

}  // namespace dalq::staged
