// Mass removals: DETACH DELETE of every node of some labels or of some key
// values, and one property key removed everywhere.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/index/change_tracking.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/engine/ir/arith_folding.h"
#include "core/label_groups.h"
#include "core/sqlite_handle.h"
#include "types/sqlite_value.h"

namespace dalq::bulk_write_parts {

using namespace bulk_rows;

// ---- mass DETACH DELETE by label ----

// MATCH (n:L...) DETACH DELETE n: the doomed nodes come from the label-group
// index, their relationships from the two direction indexes; the statistics
// lose what goes through counted deltas, and every row is deleted in one
// statement per table.
std::optional<std::vector<std::string>> match_detach_delete_by_label(const std::vector<Clause>& clauses) {
  // A failed test here or below returns nullopt, which plan_detach_delete passes on as an empty
  // optional Program. That says the query has another shape; it is not an error, and nothing has
  // been read from the database yet.
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* d = std::get_if<Clause::DetachDelete>(&clauses[1].v);
  // A WHERE or a second pattern could narrow the matched nodes, and the generated SQL tests
  // nothing but label groups, so either one refuses the shape.
  if (m == nullptr || d == nullptr || m->where_ || m->pattern.size() != 1) return std::nullopt;
  const PathPattern& path = m->pattern.front();
  // One element means a lone node. A longer path would match only nodes that have such a
  // relationship, which the label-group lookup can't tell.
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  // At least one label is required because the doomed nodes are found through their label groups;
  // a bare (n) is refused. Several labels are fine and mean a node holding all of them.
  if (node == nullptr || !node->var || node->labels.empty() || node->properties) return std::nullopt;
  if (d->exprs.size() != 1) return std::nullopt;
  const auto* v = std::get_if<VarE>(&d->exprs.front().v);
  // The deleted expression must be the matched variable itself, so DETACH DELETE of any other name
  // or of a computed expression isn't taken.
  if (v == nullptr || v->name != *node->var) return std::nullopt;
  return node->labels;
}

// Temp tables shared between the planners and detach_delete_sql: a planner's fill inserts into the
// first, and the second is derived from it. Both have the id as primary key, so INSERT OR IGNORE
// keeps each id once however often it is found.
constexpr const char* kDoomedNodes = "__dalq_detach_delete_nodes";
constexpr const char* kDoomedEdges = "__dalq_detach_delete_edges";

// These hold the survivors while the graph tables are empty. They are used by
// rewrite_survivors_sql alone, which drops them both before it starts and when it is done.
constexpr const char* kKeepNode = "__dalq_keep_node";
constexpr const char* kKeepNodeProperty = "__dalq_keep_node_property";
constexpr const char* kKeepEdge = "__dalq_keep_edge";
constexpr const char* kKeepEdgeProperty = "__dalq_keep_edge_property";

// The four graph tables emptied and refilled with the rows that survive,
// with the ids they had: when most of the store goes, cheaper than deleting
// row by row (each table is emptied in one step with foreign keys off).
std::string rewrite_survivors_sql() {
  // All four copies must be complete before the first DELETE, since they read the tables being
  // emptied and the doomed lists. Rows are removed children first (properties, then edges, then
  // nodes) and put back parents first, so that no row refers to one that isn't there yet.
  // Inserting in key order lets each table fill by appending. The leading drop clears tables an
  // interrupted run may have left.
  return drop_tables_sql({kKeepNode, kKeepNodeProperty, kKeepEdge, kKeepEdgeProperty}) +
         fmt::format(
             "CREATE TEMP TABLE {2} AS SELECT id, label_group_id FROM node\n"
             "WHERE id NOT IN (SELECT node_id FROM {0});\n"
             "CREATE TEMP TABLE {3} AS SELECT node_id, key_id, value FROM node_property\n"
             "WHERE node_id NOT IN (SELECT node_id FROM {0});\n"
             "CREATE TEMP TABLE {4} AS SELECT id, from_node, to_node, type_id FROM edge\n"
             "WHERE id NOT IN (SELECT edge_id FROM {1});\n"
             "CREATE TEMP TABLE {5} AS SELECT edge_id, key_id, value FROM edge_property\n"
             "WHERE edge_id NOT IN (SELECT edge_id FROM {1});\n"
             "DELETE FROM edge_property;\nDELETE FROM edge;\nDELETE FROM node_property;\nDELETE FROM node;\n"
             "INSERT INTO node(id, label_group_id) SELECT id, label_group_id FROM {2} ORDER BY id;\n"
             "INSERT INTO node_property(node_id, key_id, value)\n"
             "SELECT node_id, key_id, value FROM {3} ORDER BY node_id, key_id;\n"
             "INSERT INTO edge(id, from_node, to_node, type_id)\n"
             "SELECT id, from_node, to_node, type_id FROM {4} ORDER BY id;\n"
             "INSERT INTO edge_property(edge_id, key_id, value)\n"
             "SELECT edge_id, key_id, value FROM {5} ORDER BY edge_id, key_id;\n",
             kDoomedNodes, kDoomedEdges, kKeepNode, kKeepNodeProperty, kKeepEdge, kKeepEdgeProperty) +
         drop_tables_sql({kKeepNode, kKeepNodeProperty, kKeepEdge, kKeepEdgeProperty});
}

// `fill` puts the doomed nodes into the table kDoomedNodes (created here);
// the rest follows their relationships and deletes them, or with `rewrite`
// rebuilds the graph tables from what survives. `queue` hands the doomed ids
// to the change tracking of the indexes before the deletes.
std::string detach_delete_sql(const std::string& fill, bool rewrite = false, const std::string& queue = {}) {
  // The tag expressions are built on the aliases np and ep, so the property statements below must
  // keep those names for node_property and edge_property.
  const std::string node_tag = graph_shape_tag_sql("np.value"), edge_tag = graph_shape_tag_sql("ep.value");
  // Expects a preceding table aliased x with an edge_id column. The joins give one row per pair of
  // source and target label: an edge from a node with 2 labels to one with 3 counts in 6 scopes.
  // LEFT JOIN keeps ends without labels, which COALESCE then counts under label 0; an inner join
  // would lose them from the statistics.
  const std::string edge_join =
      "CROSS JOIN edge AS e ON e.id = x.edge_id\nJOIN node AS s ON s.id = e.from_node\nJOIN node AS t ON t.id = e.to_node\n"
      "LEFT JOIN label_group_member AS sl ON sl.group_id = s.label_group_id\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = t.label_group_id\n";
  // The order of the script matters. The doomed nodes are filled first, and the edges are found
  // from them once by from_node and once by to_node; an edge between two doomed nodes turns up
  // twice and is stored once. The negative deltas, then `queue`, must read the graph while the
  // doomed rows still exist, so both come before the deletes. The deltas are folded into the
  // statistics last. CROSS JOIN makes SQLite start from the short doomed list instead of scanning
  // the graph table.
  return drop_tables_sql({kDoomedNodes, kDoomedEdges}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(node_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n{2}"
             "CREATE TEMP TABLE {1}(edge_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
             "INSERT OR IGNORE INTO {1}(edge_id)\nSELECT e.id FROM {0} AS d\n"
             "CROSS JOIN edge AS e INDEXED BY idx_edge_from_type_to_id ON e.from_node = d.node_id;\n"
             "INSERT OR IGNORE INTO {1}(edge_id)\nSELECT e.id FROM {0} AS d\n"
             "CROSS JOIN edge AS e INDEXED BY idx_edge_to_type_from_id ON e.to_node = d.node_id;\n",
             kDoomedNodes, kDoomedEdges, fill) +
         graph_shape_delta_setup_sql() +
         fmt::format(
             "INSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, delta)\n"
             "SELECT e.type_id, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), -COUNT(*)\n"
             "FROM {1} AS x\n{2}GROUP BY 1, 2, 3;\n"
             "INSERT INTO __dalq_gs_edge_property_delta(type_id, source_label_id, target_label_id, key_id, "
             "storage_class, tag, delta)\n"
             "SELECT e.type_id, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), ep.key_id, typeof(ep.value), {4}, "
             "-COUNT(*)\n"
             "FROM {1} AS x\nCROSS JOIN edge_property AS ep ON ep.edge_id = x.edge_id\n{2}GROUP BY 1, 2, 3, 4, 5, 6;\n"
             "INSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
             "SELECT COALESCE(lgm.type_id, 0), -COUNT(*)\nFROM {0} AS d\nCROSS JOIN node AS n ON n.id = d.node_id\n"
             "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\nGROUP BY 1;\n"
             "INSERT INTO __dalq_gs_node_property_delta(label_id, key_id, storage_class, tag, delta)\n"
             "SELECT COALESCE(lgm.type_id, 0), np.key_id, typeof(np.value), {3}, -COUNT(*)\n"
             "FROM {0} AS d\nCROSS JOIN node AS n ON n.id = d.node_id\n"
             "CROSS JOIN node_property AS np ON np.node_id = d.node_id\n"
             "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\nGROUP BY 1, 2, 3, 4;\n",
             kDoomedNodes, kDoomedEdges, edge_join, node_tag, edge_tag) +
         queue +
         (rewrite ? rewrite_survivors_sql()
                  : fmt::format("DELETE FROM edge_property WHERE edge_id IN (SELECT edge_id FROM {1});\n"
                                "DELETE FROM edge WHERE id IN (SELECT edge_id FROM {1});\n"
                                "DELETE FROM node_property WHERE node_id IN (SELECT node_id FROM {0});\n"
                                "DELETE FROM node WHERE id IN (SELECT node_id FROM {0});\n",
                                kDoomedNodes, kDoomedEdges)) +
         graph_shape_fold_sql_all() + drop_tables_sql({kDoomedNodes, kDoomedEdges});
}

// Three outcomes are kept apart: an empty optional when the query isn't of this shape, an empty
// write program when it is but nothing can match, and an error when a lookup fails.
FastPathOutcome plan_detach_delete(Database& db, const std::vector<Clause>& clauses) {
  auto labels = match_detach_delete_by_label(clauses);
  if (!labels) return std::optional<Program>{};
  std::vector<int64_t> ids;
  for (const std::string& l : *labels) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), l);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    // A node must hold all the labels, so a single label the dictionary doesn't know means no node
    // matches, whatever the other labels are.
    if (!id.value()) return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})};
    ids.push_back(*id.value());
  }
  // A node stores one label group id, and these are the groups that contain all the wanted labels.
  // For (n:A:B) a group {A, B, C} qualifies and {A} doesn't. Sorting and removing duplicates makes
  // (n:A:A) the same as (n:A).
  auto groups = label_groups_with_all_types(db.catalog, db.conn(), sort_dedup_ids(ids));
  if (!groups.ok()) return make_err(EngineError::internal(groups.error()));
  if (groups.value().empty()) return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})};
  // The fill and the count below use the same id list, so the count that decides on a rewrite is
  // taken over the nodes the fill will select. The list isn't empty here, thanks to the return
  // above.
  const std::string in_groups = join_ids_comma_space(groups.value(), groups.value().size());
  const std::string fill =
      fmt::format("INSERT OR IGNORE INTO {0}(node_id)\nSELECT id FROM node INDEXED BY idx_node_label_group\n"
                  "WHERE label_group_id IN ({1});\n",
                  kDoomedNodes, in_groups);
  // Three quarters of the nodes or more (at least 1,024) are rewritten, not
  // deleted; with a full-text or vector index the delete stays, so that the
  // change tracking of those indexes sees every deleted row.
  const auto count = [&](const std::string& sql, const char* what) -> Result<int64_t, EngineError> {
    auto stmt = prepare_statement_sql(db.conn(), sql);
    // A count(*) without GROUP BY gives exactly one row, so any step result other than a row is a
    // failure and not a count of zero.
    if (!stmt.ok() || sqlite3_step(stmt.value().get()) != SQLITE_ROW)
      return make_err(EngineError::internal(fmt::format("failed to inspect {}: {}", what, sqlite_errmsg(db.conn()))));
    return sqlite3_column_int64(stmt.value().get(), 0);
  };
  const int64_t matched = DALQ_TRY(count(
      fmt::format("SELECT count(*) FROM node INDEXED BY idx_node_label_group WHERE label_group_id IN ({})", in_groups),
      "nodes"));
  const IndexCatalogs indexes = DALQ_TRY(index_catalogs_present(db.conn()));
  bool rewrite = false;
  // The total is counted only once the matched nodes reach 1,024, which spares small deletes a
  // count over the whole node table.
  if (matched >= 1024) {
    const int64_t total = DALQ_TRY(count("SELECT count(*) FROM node", "nodes"));
    // The three-quarters test in whole numbers: with 2,000 nodes, 1,500 matched gives 6,000 >=
    // 6,000 and rewrites, while 1,499 gives 5,996 and deletes. The 128-bit type keeps the products
    // from overflowing.
    rewrite = 4 * static_cast<__int128>(matched) >= 3 * static_cast<__int128>(total) && !indexes.any();
  }
  Program p;
  if (rewrite) {
    // No queue is passed because this branch is reached only when no tracked index is present.
    // Unlike the path below, no BeginImmediate or Commit is pushed around the script: the op is
    // the whole program.
    p.emplace_back(op::StandaloneGraphRewrite{detach_delete_sql(fill, true)});
    return std::optional<Program>{std::move(p)};
  }
  // The deletes, the statistics and the queued index changes share one transaction, so they take
  // effect together or not at all. Beginning it as immediate takes the write lock before the
  // script reads which nodes are doomed.
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::Exec{detach_delete_sql(fill, false, detach_delete_queue_sql(indexes, kDoomedNodes, kDoomedEdges))});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- mass DETACH DELETE by key values ----

// MATCH (n[:L]) WHERE n.k IN [constants] DETACH DELETE n: the doomed nodes
// are found by a probe of the key's index per value; the rest is the delete
// by label's.
struct DeleteByKeyValues {
  // Unset means nodes of any label, with or without labels of their own.
  std::optional<std::string> label;
  std::string key;
  std::vector<SqliteValue> values;  // stored forms, no null
};

// The scalar constants of a list, or none. Lists and NaN are left to the
// staged pipeline: equality of their stored forms is not the language's.
std::optional<std::vector<SqliteValue>> constant_scalars(const AnalyzedExpr& list) {
  std::vector<PrimV> items;
  // A list written item by item is folded one item at a time, and a single item that isn't
  // constant refuses the whole list, since a partial list would delete too few nodes.
  if (const auto* l = std::get_if<ListE>(&list.v)) {
    for (const AnalyzedExpr& item : l->items) {
      auto c = ir::fold_constant_expr(item);
      if (!c) return std::nullopt;
      items.push_back(std::move(*c));
    }
  } else if (auto c = ir::fold_constant_expr(list)) {
    // The whole list folded to one constant, so it is a typed list. Its elements are unpacked into
    // the same scalar kinds as above, which lets the loop below check both forms. A constant that
    // is no list, as in n.k IN 5, is refused.
    bool is_list = true;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BoolListV>) {
            for (bool b : v.values) items.emplace_back(BoolV{b});
          } else if constexpr (std::is_same_v<T, IntListV>) {
            for (int64_t i : v.values) items.emplace_back(IntV{i});
          } else if constexpr (std::is_same_v<T, FloatListV>) {
            for (double f : v.values) items.emplace_back(FloatV{f});
          } else if constexpr (std::is_same_v<T, StringListV>) {
            for (const std::string& t : v.values) items.emplace_back(StringV{t});
          } else {
            is_list = false;
          }
        },
        *c);
    if (!is_list) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::vector<SqliteValue> out;
  for (const PrimV& v : items) {
    if (std::holds_alternative<NullV>(v)) continue;  // a stored key is never null
    // The first five alternatives of PrimV are null, Boolean, integer, float and string; the typed
    // lists follow from index 5. This is what turns away a list nested in the list, and it depends
    // on the order of the alternatives.
    if (v.index() > 4) return std::nullopt;
    if (const auto* f = std::get_if<FloatV>(&v); f && std::isnan(f->value)) return std::nullopt;
    auto stored = stored_constant_value(v);
    if (!stored.ok()) return std::nullopt;
    out.push_back(std::move(stored).value());
  }
  // May be empty, for [] or [null]. That is still a match, and the planner answers it with a
  // program that deletes nothing, whereas nullopt would mean the shape isn't handled.
  return out;
}

// Differs from the label matcher in that WHERE is required and the label is optional, with one at
// most. As there, nullopt means some part of the query isn't covered by the generated SQL.
std::optional<DeleteByKeyValues> match_detach_delete_by_key_values(const std::vector<Clause>& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* d = std::get_if<Clause::DetachDelete>(&clauses[1].v);
  if (m == nullptr || d == nullptr || !m->where_ || m->pattern.size() != 1 || d->exprs.size() != 1)
    return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1 || node->properties) return std::nullopt;
  const auto* v = std::get_if<VarE>(&d->exprs.front().v);
  if (v == nullptr || v->name != *node->var) return std::nullopt;
  // The IN must be the top of the WHERE. With anything around it, such as an AND or a NOT, the top
  // operator is another one and the shape is refused, because the probe would ignore the rest of
  // the condition.
  const auto* in = std::get_if<BooleanOpE>(&m->where_->v);
  if (in == nullptr || in->op.kind != BooleanOpKind::In || !in->op.right) return std::nullopt;
  auto target = property_access_parts(*in->op.left);
  // The left side has to be a plain property of the matched node; property_access_parts gives the
  // variable and the key only for exactly that form.
  if (!target || target->first != *node->var) return std::nullopt;
  auto values = constant_scalars(**in->op.right);
  if (!values) return std::nullopt;
  DeleteByKeyValues out;
  if (!node->labels.empty()) out.label = node->labels.front();
  out.key = target->second;
  out.values = std::move(*values);
  return out;
}

constexpr const char* kDoomedValues = "__dalq_detach_delete_values";

FastPathOutcome plan_detach_delete_by_key_values(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_detach_delete_by_key_values(clauses);
  if (!shape) return std::optional<Program>{};
  const auto nothing = [] { return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})}; };
  // Unset and empty differ here: unset puts no label test into the probe, while a label without
  // any group returns early below.
  std::optional<std::vector<int64_t>> groups;
  if (shape->label) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), *shape->label);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    if (!id.value()) return nothing();
    auto g = label_groups_with_all_types(db.catalog, db.conn(), std::vector<int64_t>{*id.value()});
    if (!g.ok()) return make_err(EngineError::internal(g.error()));
    if (g.value().empty()) return nothing();
    groups = std::move(g).value();
  }
  auto key = lookup_key_id(db.catalog, db.conn(), shape->key);
  if (!key.ok()) return make_err(EngineError::internal(key.error()));
  // A key the dictionary doesn't hold is on no node, and an empty value list selects none, so both
  // end here. The second check also keeps the INSERT below from having an empty VALUES list, which
  // SQL doesn't allow.
  if (!key.value() || shape->values.empty()) return nothing();
  std::vector<std::string> rows;
  for (const SqliteValue& v : shape->values) rows.push_back("(" + sql_stored_value_literal(v) + ")");
  // The value column has no declared type, so SQLite converts nothing on insert and 1 and '1' stay
  // different. The probe reads this table as b and joins each value to the property rows of the
  // key. Values may repeat or be equal across kinds, such as 1 and 1.0; both then find the same
  // node, and INSERT OR IGNORE keeps it once.
  const std::string fill =
      fmt::format("CREATE TEMP TABLE {0}(value);\nINSERT INTO {0}(value) VALUES {1};\n", kDoomedValues,
                  fmt::join(rows, ", ")) +
      key_probe_sql(KeyProbe{fmt::format("INSERT OR IGNORE INTO {}(node_id)\nSELECT np.node_id", kDoomedNodes),
                             kDoomedValues, "b.value", *key.value(), groups ? &*groups : nullptr, {}});
  Program p;
  p.emplace_back(op::BeginImmediate{});
  const IndexCatalogs indexes = DALQ_TRY(index_catalogs_present(db.conn()));
  // The values table is created inside `fill`, which detach_delete_sql runs right after creating
  // the doomed nodes table that the probe inserts into. The drop in front clears a leftover that
  // would make the CREATE fail. This path always deletes row by row and never rewrites.
  p.emplace_back(op::Exec{drop_tables_sql({kDoomedValues}) +
                          detach_delete_sql(fill, false, detach_delete_queue_sql(indexes, kDoomedNodes, kDoomedEdges)) +
                          drop_tables_sql({kDoomedValues})});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- removal of one property key everywhere ----

// MATCH (n) SET n.k = null, or MATCH (a)-[r]->(b) SET r.k = null with bare
// ends and relationship: every node (or relationship) loses the key, which
// is one DELETE of its rows and of its statistics rows.
struct KeyRemoval {
  std::string key;
  // Selects the table pair that loses the key: edge_property when true, node_property when false.
  bool edges = false;
};

std::optional<KeyRemoval> match_key_removal(const std::vector<Clause>& clauses) {
  if (clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* set = std::get_if<Clause::Set>(&clauses[1].v);
  if (m == nullptr || set == nullptr || m->where_ || m->pattern.size() != 1 || set->items.size() != 1)
    return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.var) return std::nullopt;
  // Labels or properties on any node of the path would limit which rows lose the key, and the
  // DELETE has only the key to go by. Unlike on the relationship below, even an empty property map
  // on a node is refused.
  for (const PatternElement& el : path.elements)
    if (const auto* n = std::get_if<NodePattern>(&el); n && (!n->labels.empty() || n->properties)) return std::nullopt;
  std::string var;
  bool edges = false;
  if (path.elements.size() == 1) {
    const auto* n = std::get_if<NodePattern>(&path.elements.front());
    if (n == nullptr || !n->var) return std::nullopt;
    var = *n->var;
  } else if (path.elements.size() == 3) {
    const auto* r = std::get_if<RelationPattern>(&path.elements[1]);
    // A type, a range or property entries would pick out only some relationships, so each refuses
    // the shape. An empty property map filters nothing and is let through.
    if (r == nullptr || !r->var || !r->type_.empty() || r->range || r->direction == Direction::AnyD ||
        (r->properties && !r->properties->empty()))
      return std::nullopt;
    var = *r->var;
    edges = true;
  } else {
    return std::nullopt;
  }
  const auto* g = std::get_if<GeneralOpE>(&set->items.front().v);
  const auto* assign = g ? std::get_if<GeneralOp::Assign>(&g->op.op) : nullptr;
  if (assign == nullptr || !assign->target.get() || !assign->value.get()) return std::nullopt;
  auto target = property_access_parts(*assign->target);
  // The assignment must go to the variable chosen above: in the relationship form, SET a.k = null
  // on an end node isn't a removal from the relationships and is refused.
  if (!target || target->first != var) return std::nullopt;
  auto value = ir::fold_constant_expr(*assign->value);
  // Only a value that folds to null removes the key. An expression that can't be folded might be
  // null for some rows only, so it is refused too.
  if (!value || !std::holds_alternative<NullV>(*value)) return std::nullopt;
  return KeyRemoval{target->second, edges};
}

FastPathOutcome plan_key_removal(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_key_removal(clauses);
  if (!shape) return std::optional<Program>{};
  auto id = lookup_key_id(db.catalog, db.conn(), shape->key);
  if (!id.ok()) return make_err(EngineError::internal(id.error()));
  // A key the dictionary has never held is on no node.
  if (!id.value()) return std::optional<Program>{empty_write_program(RowSource{{}, {}, nullptr, true})};
  // The name is spliced into both table names. For relationships and key id 7 the script is DELETE
  // FROM edge_property WHERE key_id = 7, then the same on graph_shape_edge_property. No deltas are
  // needed, since no row with this key is left to count.
  const char* owner = shape->edges ? "edge" : "node";
  Program p;
  // One transaction for both deletes, so the statistics can't keep counting a key whose rows are
  // gone, or the reverse, if the second statement fails.
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::Exec{fmt::format("DELETE FROM {0}_property WHERE key_id = {1};\n"
                                      "DELETE FROM graph_shape_{0}_property WHERE key_id = {1};\n",
                                      owner, *id.value())});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

}  // namespace dalq::bulk_write_parts
