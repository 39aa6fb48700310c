#include "core/backends/default/runtime/bulk/edge_import.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "types/sql_quote.h"

namespace dalq::bulk_write_parts {

using namespace bulk_rows;

namespace {

// Whether relationships of the type exist when the batch runs. Uncorrelated,
// so SQLite answers it once per statement, not once per row.
std::string type_has_edges_sql(int64_t type_id) {
  return fmt::format("EXISTS (SELECT 1 FROM edge INDEXED BY idx_edge_type_from_to_id WHERE type_id = {})", type_id);
}

// No relationship of the type runs from `from` to `to`: probed per pair only
// while relationships of the type exist at all.
std::string no_edge_between_sql(const std::string& from, const std::string& to, int64_t type_id) {
  return fmt::format(
      "NOT ({0} AND EXISTS (\n"
      "    SELECT 1 FROM edge AS existing INDEXED BY idx_edge_from_type_to_id\n"
      "    WHERE existing.from_node = {1} AND existing.type_id = {2} AND existing.to_node = {3}))",
      type_has_edges_sql(type_id), from, type_id, to);
}

// The new relationships of one batch: `select` yields (bind row, from, to,
// source group, target group) in insertion order; the table numbers them
// densely from 1 in that order (its rowid), they are inserted in that order
// and counted.
std::string insert_edges_sql(const std::string& table, const std::string& bind_col, const std::string& select,
                             int64_t type_id) {
  return drop_tables_sql({table}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, {1} INTEGER NOT NULL, from_node INTEGER NOT NULL,\n"
             "  to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
             "  target_label_group_id INTEGER NOT NULL);\n"
             "INSERT INTO {0}({1}, from_node, to_node, source_label_group_id, target_label_group_id)\n"
             "{2};\n"
             "INSERT INTO edge(from_node, to_node, type_id)\nSELECT from_node, to_node, {3} FROM {0} ORDER BY __rn;\n",
             table, bind_col, select, type_id) +
         edge_scope_add_sql(table, type_id) + drop_tables_sql({table});
}

// Pairs of two endpoint tables (bind row -> node) joined on the bind row, the
// `left` one's nodes first in the order of a row's pairs. Grouped: one pair
// per distinct pair, at its first bind row; else one per row and pair.
// Checked: pairs that already have a relationship of the type are left out.
// `right` may be a derived table with the columns of an endpoint table;
// `left_groups` and `right_groups` hold (in label_group_id) the label group
// of every node of their side, when other than `left` and `right`.
struct EndpointPairs {
  std::string left, right;
  bool left_is_source = true;
  bool grouped = false;
  bool checked = false;
  std::string left_groups, right_groups;
};

// The relationships of the pairs, inserted in order: by (first) bind row,
// then the left and the right node. Ungrouped, the left table's index on
// (bind row, node) gives most of that order, and only a row's own pairs are
// sorted. No table of the pairs is kept: the statistics count the new
// relationships per pair of label groups from the id range the INSERT took
// (the statement right after it reads its changes()); when each side's nodes
// are of one label group, that is one pair counted without reading the
// relationships, else each new one's ends are read.
std::string insert_endpoint_pairs_sql(const EndpointPairs& p, int64_t type_id) {
  const std::string from = p.left_is_source ? "l.node_id" : "r.node_id";
  const std::string to = p.left_is_source ? "r.node_id" : "l.node_id";
  const std::string from_group = p.left_is_source ? "l.label_group_id" : "r.label_group_id";
  const std::string to_group = p.left_is_source ? "r.label_group_id" : "l.label_group_id";
  const std::string left_groups = p.left_groups.empty() ? p.left : p.left_groups;
  const std::string right_groups = p.right_groups.empty() ? p.right : p.right_groups;
  const std::string& source_groups = p.left_is_source ? left_groups : right_groups;
  const std::string& target_groups = p.left_is_source ? right_groups : left_groups;
  std::string sql = fmt::format(
      "INSERT INTO edge(from_node, to_node, type_id)\n"
      "SELECT {0}, {1}, {2}\n"
      "FROM {3} AS l\nCROSS JOIN {4} AS r ON r.__bind_rowid = l.__bind_rowid\n"
      "WHERE {5}{6}\nORDER BY {7}, l.node_id, r.node_id;\n",
      from, to, type_id, p.left, p.right, p.checked ? no_edge_between_sql(from, to, type_id) : "true",
      p.grouped ? fmt::format("\nGROUP BY {}, {}, {}, {}", from, to, from_group, to_group) : "",
      p.grouped ? "MIN(l.__bind_rowid)" : "l.__bind_rowid");
  sql += fmt::format(
      "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count)\n"
      "SELECT {0}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), SUM(g.n)\n"
      "FROM (\n"
      "  WITH __new AS MATERIALIZED (SELECT last_insert_rowid() - changes() AS before_id, changes() AS n),\n"
      "  __s AS MATERIALIZED (SELECT MIN(label_group_id) AS lo, MAX(label_group_id) AS hi FROM {1}),\n"
      "  __t AS MATERIALIZED (SELECT MIN(label_group_id) AS lo, MAX(label_group_id) AS hi FROM {2})\n"
      "  SELECT __s.lo AS sg, __t.lo AS tg, __new.n AS n FROM __new CROSS JOIN __s CROSS JOIN __t\n"
      "  WHERE __new.n > 0 AND __s.lo = __s.hi AND __t.lo = __t.hi\n"
      "  UNION ALL\n"
      "  SELECT f.label_group_id, t.label_group_id, COUNT(*)\n"
      "  FROM __new CROSS JOIN __s CROSS JOIN __t\n"
      "  CROSS JOIN edge AS e CROSS JOIN node AS f ON f.id = e.from_node CROSS JOIN node AS t ON t.id = e.to_node\n"
      "  WHERE __new.n > 0 AND NOT (__s.lo = __s.hi AND __t.lo = __t.hi) AND e.id > __new.before_id\n"
      "  GROUP BY 1, 2\n"
      ") AS g\n"
      "LEFT JOIN label_group_member AS sl ON sl.group_id = g.sg\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = g.tg\n"
      "WHERE true\nGROUP BY 2, 3\n"
      "ON CONFLICT(type_id, source_label_id, target_label_id) DO UPDATE\n"
      "  SET owner_count = owner_count + excluded.owner_count;\n",
      type_id, source_groups, target_groups);
  return sql;
}

// ---- node MERGE plus relationship ----

// UNWIND rows AS r MATCH (a ...) MERGE (b:L... {k: r.f}) MERGE|CREATE (a)-[:T]->(b).
struct NodeMergeRelShape {
  RowSource src;
  EndpointSpec a;
  std::string b_var;
  std::vector<std::string> b_labels;
  std::string b_key;
  ValueSpec b_value;
  std::string type;
  bool a_is_source = true;
  bool create = false;
};

bool has_properties(const std::optional<PropertyMap>& map) { return map && !map->empty(); }

// A MERGE (without ON CREATE or ON MATCH) or a CREATE of one relationship
// without properties between the variables `x` and `y`, in either direction.
struct PlainLink {
  std::string type;
  bool x_is_source = true;
  bool create = false;
};

std::optional<PlainLink> plain_link_of(const Clause& clause, const std::string& x, const std::string& y) {
  const PathPattern* path = nullptr;
  bool create = false;
  if (const auto* m = std::get_if<Clause::Merge>(&clause.v)) {
    if (!m->on_create_set.empty() || !m->on_match_set.empty()) return std::nullopt;
    path = &m->pattern;
  } else if (const auto* c = std::get_if<Clause::Create>(&clause.v)) {
    if (c->patterns.size() != 1) return std::nullopt;
    path = &c->patterns.front();
    create = true;
  } else {
    return std::nullopt;
  }
  auto link = rel_link_of(*path);
  if (!link || has_properties(link->rel->properties)) return std::nullopt;
  const bool x_is_source = link->tail == x && link->head == y;
  if (!x_is_source && !(link->tail == y && link->head == x)) return std::nullopt;
  return PlainLink{link->rel->type_.front(), x_is_source, create};
}

std::optional<NodeMergeRelShape> match_node_merge_rel(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() != 4) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  const auto* match = std::get_if<Clause::Match>(&clauses[1].v);
  const auto* node_merge = std::get_if<Clause::Merge>(&clauses[2].v);
  if (!src || match == nullptr || match->pattern.size() != 1 || node_merge == nullptr ||
      !node_merge->on_create_set.empty() || !node_merge->on_match_set.empty())
    return std::nullopt;
  auto ends = parse_endpoints({match}, {single_node_of(match->pattern.front())}, *src);
  if (!ends) return std::nullopt;
  EndpointSpec* a = &ends->front();

  const PathPattern& b_path = node_merge->pattern;
  if (b_path.var || b_path.elements.size() != 1) return std::nullopt;
  const auto* b = std::get_if<NodePattern>(&b_path.elements.front());
  if (b == nullptr || !b->var || *b->var == a->var || *b->var == src->row_var || b->labels.empty() ||
      !b->properties || b->properties->size() != 1)
    return std::nullopt;
  const PropertyEntry& key = b->properties->front();
  if (!key.value.get() || key.key == parameter_properties_key()) return std::nullopt;
  auto b_value = value_spec_of(*key.value, *src);
  if (!b_value || !std::holds_alternative<ValueSpec::RowField>(b_value->v)) return std::nullopt;
  auto link = plain_link_of(clauses[3], a->var, *b->var);
  if (!link) return std::nullopt;
  return NodeMergeRelShape{*src,   std::move(*a),     *b->var,           b->labels, key.key, std::move(*b_value),
                           link->type, link->x_is_source, link->create};
}

constexpr const char* kRelMatched = "__dalq_bulk_node_merge_rel_matched_endpoint";
constexpr const char* kRelKeys = "__dalq_bulk_node_merge_rel_keys";
constexpr const char* kRelCreate = "__dalq_bulk_node_merge_rel_create";
constexpr const char* kRelKeyNodes = "__dalq_bulk_node_merge_rel_key_nodes";

// After a's endpoint table is filled and the keys of its rows checked: each
// distinct key of the rows with a matched a once, with the first row naming
// it; b's existing nodes per key, one new node per key no node holds (in the
// order of that first row); then the relationships, every row joined to its
// key's nodes. Only rows with a matched a take part, as when the clauses run
// row by row.
std::string node_merge_rel_sql(const NodeMergeRelShape& shape, const MergeNodeIds& b, int64_t type_id) {
  const std::string src = row_table_sql(shape.src);
  const std::string key = value_spec_sql(shape.b_value);
  const std::string cls = value_class_sql(key);
  const std::string labels = label_rows_sql(b.label_ids);
  std::string sql = drop_tables_sql({kRelKeyNodes, kRelCreate, kRelKeys});
  // One row per key, the first row naming it kept: the rows come in row
  // order (a's table read in the order of its key, (bind row, node), each
  // row looked up by its rowid, so nothing is sorted) and a later row's key
  // is already there.
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(value_class TEXT NOT NULL, value NOT NULL, first_bind_rowid INTEGER NOT NULL,\n"
      "  PRIMARY KEY(value_class, value)) WITHOUT ROWID;\n"
      "INSERT INTO {0}(value_class, value, first_bind_rowid)\n"
      "SELECT {1}, {2}, b.__rowid\nFROM {4} AS m\nCROSS JOIN {3} AS b ON b.__rowid = m.__bind_rowid\n"
      "ORDER BY m.__bind_rowid\nON CONFLICT(value_class, value) DO NOTHING;\n"
      "CREATE TEMP TABLE {5}(value_class TEXT NOT NULL, value NOT NULL, node_id INTEGER NOT NULL,\n"
      "  label_group_id INTEGER NOT NULL, created INTEGER NOT NULL,\n"
      "  PRIMARY KEY(value_class, value, node_id)) WITHOUT ROWID;\n",
      kRelKeys, cls, key, src, kRelMatched, kRelKeyNodes);
  if (!b.containing.empty()) {
    // Looked up only while a node has the labels at all (one probe of the
    // label index for the statement), once per key.
    const std::string keys = fmt::format(
        "(SELECT k.* FROM {0} AS k\n WHERE EXISTS (SELECT 1 FROM node INDEXED BY idx_node_label_group WHERE "
        "label_group_id IN ({1})))",
        kRelKeys, fmt::join(b.containing, ", "));
    sql += key_probe_sql(KeyProbe{fmt::format("INSERT INTO {0}(value_class, value, node_id, label_group_id, created)\n"
                                              "SELECT b.value_class, b.value, np.node_id, n.label_group_id, 0",
                                              kRelKeyNodes),
                                  keys, "b.value", b.key_id, &b.containing, {}, std::nullopt,
                                  value_kinds(shape.b_value)});
  }
  sql += fmt::format(
      "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, value_class TEXT NOT NULL, value NOT NULL);\n"
      "INSERT INTO {0}(value_class, value)\n"
      "SELECT k.value_class, k.value FROM {1} AS k\n"
      "WHERE NOT EXISTS (SELECT 1 FROM {2} AS e WHERE e.value_class = k.value_class AND e.value = k.value)\n"
      "ORDER BY k.first_bind_rowid;\n"
      "INSERT INTO node(label_group_id) SELECT {3} FROM {0} ORDER BY __rn;\n"
      "INSERT INTO {2}(value_class, value, node_id, label_group_id, created)\n"
      "WITH __base AS (SELECT last_insert_rowid() AS __last_id, (SELECT COUNT(*) FROM {0}) AS __count)\n"
      "SELECT c.value_class, c.value, (__base.__last_id - __base.__count) + c.__rn, {3}, 1\n"
      "FROM {0} AS c CROSS JOIN __base\nWHERE __base.__count > 0;\n"
      "INSERT INTO graph_shape_node_scope(label_id, owner_count)\n"
      "SELECT l.label_id, c.n FROM (SELECT COUNT(*) AS n FROM {0}) AS c CROSS JOIN {4} AS l\n"
      "WHERE c.n > 0\n"
      "ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + excluded.owner_count;\n"
      "INSERT INTO node_property(node_id, key_id, value)\n"
      "SELECT node_id, {5}, value FROM {2} WHERE created ORDER BY node_id;\n"
      "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
      "SELECT l.label_id, {5}, g.storage_class, g.tag, g.n\n"
      "FROM (SELECT typeof(c.value) AS storage_class, {6} AS tag, COUNT(*) AS n FROM {2} AS c WHERE c.created\n"
      "      GROUP BY 1, 2) AS g\n"
      "CROSS JOIN {4} AS l\nWHERE true\n"
      "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
      "  SET present_count = present_count + excluded.present_count;\n",
      kRelCreate, kRelKeys, kRelKeyNodes, b.group, labels, b.key_id, graph_shape_tag_sql("c.value"));
  // b's side of every row: its key's nodes, found through the row's key.
  const std::string b_ends = fmt::format(
      "(SELECT b.__rowid AS __bind_rowid, k.node_id AS node_id, k.label_group_id AS label_group_id\n"
      "  FROM {0} AS b\n  JOIN {1} AS k ON k.value_class = {2} AND k.value = {3})",
      src, kRelKeyNodes, cls, key);
  // A CREATE makes one relationship per row and pair; a MERGE one per pair
  // that has none yet.
  const EndpointPairs pairs{kRelMatched, b_ends, shape.a_is_source, !shape.create, !shape.create, "", kRelKeyNodes};
  sql += insert_endpoint_pairs_sql(pairs, type_id);
  sql += drop_tables_sql({kRelKeyNodes, kRelCreate, kRelKeys, kRelMatched});
  sql += row_source_cleanup_sql(shape.src);
  return sql;
}

// ---- relationship MERGE or CREATE between endpoints bound by id ----

struct IdEdgeShape {
  RowSource src;
  EndpointSpec first, second;  // in the MATCH's order
  std::string type;
  bool first_is_source = true;
  bool create = false;
};

std::optional<IdEdgeShape> match_edge_write_by_ids(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  size_t next = 0;
  auto ends = parse_endpoint_matches(clauses, 1, *src, next);
  if (!ends || !ends->first.id_field || !ends->second.id_field || next + 1 != clauses.size()) return std::nullopt;
  auto link = plain_link_of(clauses[next], ends->first.var, ends->second.var);
  if (!link) return std::nullopt;
  return IdEdgeShape{*src, std::move(ends->first), std::move(ends->second), link->type, link->x_is_source,
                     link->create};
}

constexpr const char* kEdgeMergeSrc = "__dalq_bulk_edge_merge_src";

// The node a row's id field names: ids compare as numbers (1.0 finds node
// 1), anything else finds none.
std::string node_by_id_sql(const std::string& alias, const std::string& field) {
  const std::string f = "b." + quote_sql_ident(field);
  return fmt::format("CROSS JOIN node AS {0} ON {0}.id = (CASE WHEN typeof({1}) IN ('integer', 'real') THEN {1} END)\n",
                     alias, f);
}

std::string edge_write_by_ids_sql(const IdEdgeShape& shape, int64_t type_id) {
  const std::string src = row_table_sql(shape.src);
  const std::string from = shape.first_is_source ? "n1" : "n2", to = shape.first_is_source ? "n2" : "n1";
  const std::string nodes = fmt::format("FROM {} AS b\n{}{}", src, node_by_id_sql("n1", *shape.first.id_field),
                                        node_by_id_sql("n2", *shape.second.id_field));
  std::string sql;
  if (shape.create) {
    // At most one pair per row: the rows are the relationships, in row order.
    sql = drop_tables_sql({kEdgeCreateSrc}) +
          fmt::format(
              "CREATE TEMP TABLE {0}(__bind_rowid INTEGER PRIMARY KEY, from_node INTEGER NOT NULL,\n"
              "  to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
              "  target_label_group_id INTEGER NOT NULL) WITHOUT ROWID;\n"
              "INSERT INTO {0}(__bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id)\n"
              "SELECT b.__rowid, {1}.id, {2}.id, {1}.label_group_id, {2}.label_group_id\n{3};\n"
              "INSERT INTO edge(from_node, to_node, type_id)\n"
              "SELECT from_node, to_node, {4} FROM {0} ORDER BY __bind_rowid;\n",
              kEdgeCreateSrc, from, to, nodes, type_id) +
          edge_scope_add_sql(kEdgeCreateSrc, type_id) + drop_tables_sql({kEdgeCreateSrc});
  } else {
    const std::string select = fmt::format(
        "SELECT MIN(b.__rowid), {0}.id, {1}.id, {0}.label_group_id, {1}.label_group_id\n{2}"
        "WHERE {3}\nGROUP BY {0}.id, {1}.id, {0}.label_group_id, {1}.label_group_id\n"
        "ORDER BY MIN(b.__rowid), n1.id, n2.id",
        from, to, nodes, no_edge_between_sql(from + ".id", to + ".id", type_id));
    sql = insert_edges_sql(kEdgeMergeSrc, "first_bind_rowid", select, type_id);
  }
  return sql + row_source_cleanup_sql(shape.src);
}

}  // namespace

FastPathOutcome plan_node_merge_rel(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_node_merge_rel(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  ResolvedEndpoint a;
  const bool a_can_match = DALQ_TRY(resolve_endpoint(db, shape->a, a));
  const MergeNodeIds b =
      DALQ_TRY(resolve_merge_key_node(db, shape->src, shape->b_labels, shape->b_key, shape->b_value));
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  if (!a_can_match) return std::optional<Program>{empty_write_program(shape->src)};
  std::set<std::string> fields;
  collect_endpoint_fields(shape->a, fields);
  collect_fields(shape->b_value, fields);
  const std::string src = row_table_sql(shape->src);
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  p.emplace_back(op::Exec{endpoint_table_sql(kRelMatched, a, src, true, false, true)});
  // A null key fails the statement when its row reaches the MERGE, that is
  // when the row has an a.
  if (value_kinds(shape->b_value) & kNullKind)
    p.push_back(null_merge_value_step(
        fmt::format("(SELECT b.* FROM {} AS b WHERE b.__rowid IN (SELECT __bind_rowid FROM {}))", src, kRelMatched),
        {{shape->b_key, value_spec_sql(shape->b_value)}}));
  p.emplace_back(op::Exec{node_merge_rel_sql(*shape, b, type)});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

FastPathOutcome plan_edge_write_by_ids(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_write_by_ids(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  std::set<std::string> fields{*shape->first.id_field, *shape->second.id_field};
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  p.emplace_back(op::Exec{edge_write_by_ids_sql(*shape, type)});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

std::string import_edge_merge_sql(const std::string& source_endpoint, const std::string& target_endpoint,
                                  int64_t type_id, bool rows_own_a_node) {
  const EndpointPairs pairs{source_endpoint, target_endpoint, true, !rows_own_a_node, true, "", ""};
  return insert_endpoint_pairs_sql(pairs, type_id);
}

// ---- relationship import ----

// The MERGE clauses from `first` on: node MERGEs by one key, each with the
// SET clauses right after it, and relationship MERGEs (or CREATEs) between
// merged variables. The import takes keys from the rows and one SET per node; the
// literal form takes non-null constants and any number of literal SETs.
std::optional<ImportShape> match_merge_sequence(const std::vector<Clause>& clauses, size_t first, RowSource src,
                                                bool from_rows) {
  ImportShape shape{std::move(src), {}};
  std::set<std::string> vars;
  for (size_t i = first; i < clauses.size(); ++i) {
    if (const auto* create = std::get_if<Clause::Create>(&clauses[i].v)) {
      if (create->patterns.size() != 1) return std::nullopt;
      auto link = rel_link_of(create->patterns.front());
      if (!link || link->rel->var || !vars.count(link->tail) || !vars.count(link->head)) return std::nullopt;
      // Only the two ends are bound and no relationship MERGE came before:
      // the rows are then the pairs of their nodes, one relationship each.
      if (vars.size() != 2 || std::any_of(shape.entries.begin(), shape.entries.end(), [](const auto& e) {
            return std::holds_alternative<ImportShape::RelEntry>(e);
          }))
        return std::nullopt;
      auto props = rel_properties_of(*link->rel, shape.src);
      if (!props || !distinct_keys(*props)) return std::nullopt;
      if (!from_rows)
        for (const auto& [k, v] : *props)
          if (!std::holds_alternative<ValueSpec::Constant>(v.v)) return std::nullopt;
      shape.entries.emplace_back(
          ImportShape::RelEntry{link->tail, link->head, link->rel->type_.front(), true, std::move(*props)});
      continue;
    }
    const auto* merge = std::get_if<Clause::Merge>(&clauses[i].v);
    if (merge == nullptr || !merge->on_create_set.empty() || !merge->on_match_set.empty()) return std::nullopt;
    const PathPattern& path = merge->pattern;
    if (path.elements.size() == 3) {
      auto link = rel_link_of(path);
      if (!link || link->rel->var || (link->rel->properties && !link->rel->properties->empty())) return std::nullopt;
      if (!vars.count(link->tail) || !vars.count(link->head)) return std::nullopt;
      shape.entries.emplace_back(ImportShape::RelEntry{link->tail, link->head, link->rel->type_.front(), false, {}});
      continue;
    }
    if (path.var || path.elements.size() != 1) return std::nullopt;
    const auto* node = std::get_if<NodePattern>(&path.elements.front());
    if (node == nullptr || !node->var || (from_rows && *node->var == shape.src.row_var) ||
        !vars.insert(*node->var).second)
      return std::nullopt;
    if (node->labels.size() != 1 || !node->properties || node->properties->size() != 1) return std::nullopt;
    const PropertyEntry& pe = node->properties->front();
    if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
    auto key_value = value_spec_of(*pe.value, shape.src);
    if (!key_value) return std::nullopt;
    if (from_rows) {
      if (!std::holds_alternative<ValueSpec::RowField>(key_value->v)) return std::nullopt;
    } else if (!literal_key_value(*pe.value)) {
      return std::nullopt;
    }
    ImportShape::NodeEntry entry{*node->var, NodeMergeShape{shape.src, node->labels, pe.key, std::move(*key_value), {}}};
    for (size_t taken = 0; i + 1 < clauses.size() && std::holds_alternative<Clause::Set>(clauses[i + 1].v) &&
                           (!from_rows || taken == 0);
         ++taken) {
      std::vector<Clause> one{clauses[i + 1]};
      auto sets = parse_set_items(one, 0, *node->var, shape.src, from_rows);
      if (!sets) return std::nullopt;
      entry.merge.sets.insert(entry.merge.sets.end(), sets->begin(), sets->end());
      ++i;
    }
    shape.entries.emplace_back(std::move(entry));
  }
  return shape;
}

std::optional<ImportShape> match_edge_import(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  auto shape = match_merge_sequence(clauses, 1, *src, true);
  if (!shape || std::none_of(shape->entries.begin(), shape->entries.end(), [](const auto& e) {
        return std::holds_alternative<ImportShape::RelEntry>(e);
      }))
    return std::nullopt;
  return shape;
}

FastPathOutcome plan_import(Database& db, const ImportShape* shape) {
  std::map<std::string, std::string> endpoint_of;  // variable -> its endpoint table
  std::set<std::string> own_node;                  // variables whose rows all name different keys
  std::vector<Op> steps;
  std::vector<std::string> tables;
  std::set<std::string> fields;
  // The nodes relationships lead to are named by the rows in no useful order:
  // their stored nodes are looked up in the order of the key.
  std::set<std::string> targets;
  if (far_ends_in_key_order(db, shape->src))
    for (const auto& entry : shape->entries)
      if (const auto* rel = std::get_if<ImportShape::RelEntry>(&entry)) targets.insert(rel->to);
  for (const auto& entry : shape->entries) {
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry)) {
      const NodeMergePlan plan = DALQ_TRY(resolve_merge_node_ids(db, node->merge));
      const std::string table = fmt::format("__dalq_bulk_import_endpoint_{}", tables.size());
      tables.push_back(table);
      endpoint_of[node->var] = table;
      // The verdict on repeated keys is read once: the step takes it too.
      std::optional<KeyUniqueness> unique;
      if (const auto* key = std::get_if<ValueSpec::RowField>(&node->merge.key_value.v)) {
        unique = key_values_unique_in_rows(shape->src, key->field);
        if (*unique == KeyUniqueness::Distinct) own_node.insert(node->var);
      }
      collect_merge_fields(node->merge, fields);
      if (!shape->src.single_row && (value_kinds(node->merge.key_value) & bulk_rows::kNullKind))
        steps.push_back(null_merge_value_step(row_table_sql(shape->src),
                                              {{node->merge.key, value_spec_sql(node->merge.key_value)}}));
      steps.push_back(shape->src.single_row ? Op{op::Exec{node_merge_batch_sql(node->merge, plan, table, true)}}
                                            : node_merge_step(node->merge, plan, table, unique,
                                                              targets.count(node->var) != 0));
      continue;
    }
    const auto& rel = std::get<ImportShape::RelEntry>(entry);
    const int64_t type = DALQ_TRY(ensure_edge_type(db, rel.type));
    const auto from = endpoint_of.find(rel.from);
    if (from == endpoint_of.end())
      return make_err(EngineError::internal(fmt::format("missing bulk import source alias '{}'", rel.from)));
    const auto to = endpoint_of.find(rel.to);
    if (to == endpoint_of.end())
      return make_err(EngineError::internal(fmt::format("missing bulk import target alias '{}'", rel.to)));
    if (rel.create) {
      const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(rel.props), false));
      for (const auto& [k, v] : rel.props) collect_fields(v, fields);
      steps.emplace_back(op::Exec{edge_create_between_sql(row_table_sql(shape->src), from->second, to->second, false,
                                                          type, rel.props, key_ids_of(keys, rel.props))});
      continue;
    }
    steps.emplace_back(op::Exec{import_edge_merge_sql(from->second, to->second, type,
                                                      own_node.count(rel.from) != 0 || own_node.count(rel.to) != 0)});
  }
  std::string cleanup;
  for (const std::string& t : tables) cleanup += drop_tables_sql({t});
  cleanup += row_source_cleanup_sql(shape->src);
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  for (Op& s : steps) p.push_back(std::move(s));
  if (!cleanup.empty()) p.emplace_back(op::Exec{std::move(cleanup)});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

FastPathOutcome plan_bulk_edge_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_import(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  return plan_import(db, &*shape);
}

}  // namespace dalq::bulk_write_parts
