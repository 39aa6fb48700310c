// Relationship writes from rows between endpoint MATCHes: the CREATE
// batch with the endpoint and link parsing the other relationship shapes
// share, the SET batches of relationship MERGE, and MATCH ... SET on a
// relationship.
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
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/literal_tests.h"
#include "types/sqlite_value.h"

namespace dalq::bulk_write_parts {

using namespace bulk_rows;

// ---- relationship CREATE between endpoint MATCHes ----


// The conjuncts of a WHERE that are all id(v) = row.f (either side order):
// variable -> field; none for anything else.
std::optional<std::map<std::string, std::string>> id_bindings_of(const AnalyzedExpr& where, const RowSource& src) {
  std::map<std::string, std::string> out;
  std::vector<const AnalyzedExpr*> todo{&where};
  while (!todo.empty()) {
    const AnalyzedExpr* e = todo.back();
    todo.pop_back();
    if (const auto* b = std::get_if<BooleanOpE>(&e->v)) {
      if (b->op.kind != BooleanOpKind::And || !b->op.right) return std::nullopt;
      todo.push_back(&*b->op.left);
      todo.push_back(&**b->op.right);
      continue;
    }
    const auto* c = std::get_if<ComparisonOpE>(&e->v);
    if (c == nullptr || c->op.kind != ComparisonOpKind::Equals || !c->op.right) return std::nullopt;
    const auto id_var = [](const AnalyzedExpr& x) -> std::optional<std::string> {
      const auto* f = std::get_if<FunctionE>(&x.v);
      if (f == nullptr || f->distinct || f->args.size() != 1 || !lower::ascii_iequals(f->name, "id")) return std::nullopt;
      const auto* v = std::get_if<VarE>(&f->args.front().v);
      if (v == nullptr) return std::nullopt;
      return v->name;
    };
    const AnalyzedExpr& l = *c->op.left;
    const AnalyzedExpr& r = **c->op.right;
    auto var = id_var(l);
    const AnalyzedExpr* other = &r;
    if (!var) {
      var = id_var(r);
      other = &l;
    }
    if (!var) return std::nullopt;
    auto spec = value_spec_of(*other, src);
    if (!spec || !std::holds_alternative<ValueSpec::RowField>(spec->v)) return std::nullopt;
    if (!out.emplace(*var, std::get<ValueSpec::RowField>(spec->v).field).second) return std::nullopt;
  }
  return out;
}

std::optional<EndpointSpec> parse_node_endpoint(const NodePattern* node, const RowSource& src,
                                                std::map<std::string, std::string>& id_bindings) {
  if (node == nullptr || !node->var || *node->var == src.row_var) return std::nullopt;
  EndpointSpec spec{*node->var, std::nullopt, std::nullopt, {}};
  if (auto it = id_bindings.find(*node->var); it != id_bindings.end()) {
    if (!node->labels.empty() || node->properties) return std::nullopt;
    spec.id_field = it->second;
    id_bindings.erase(it);
    return spec;
  }
  if (node->labels.size() > 1 || !node->properties || node->properties->empty()) return std::nullopt;
  if (!node->labels.empty()) spec.label = node->labels.front();
  std::set<std::string> keys;
  for (const PropertyEntry& pe : *node->properties) {
    if (!pe.value.get() || pe.key == parameter_properties_key() || !keys.insert(pe.key).second) return std::nullopt;
    auto v = value_spec_of(*pe.value, src);
    if (!v) return std::nullopt;
    spec.keys.emplace_back(pe.key, std::move(*v));
  }
  return spec;
}

const NodePattern* single_node_of(const PathPattern& path) {
  if (path.var || path.elements.size() != 1) return nullptr;
  return std::get_if<NodePattern>(&path.elements.front());
}

std::optional<std::vector<EndpointSpec>> parse_endpoints(const std::vector<const Clause::Match*>& matches,
                                                         const std::vector<const NodePattern*>& nodes,
                                                         const RowSource& src) {
  std::map<std::string, std::string> ids;
  for (const Clause::Match* m : matches) {
    if (!m->where_) continue;
    auto bound = id_bindings_of(*m->where_, src);
    if (!bound) return std::nullopt;
    for (auto& [var, field] : *bound)
      if (!ids.emplace(var, field).second) return std::nullopt;
  }
  std::vector<EndpointSpec> out;
  out.reserve(nodes.size());
  for (const NodePattern* node : nodes) {
    auto spec = parse_node_endpoint(node, src, ids);
    if (!spec) return std::nullopt;
    for (const EndpointSpec& earlier : out)
      if (earlier.var == spec->var) return std::nullopt;
    out.push_back(std::move(*spec));
  }
  if (!ids.empty()) return std::nullopt;
  return out;
}

// One MATCH of two node patterns, or two MATCH clauses of one each, from
// `start`.
std::optional<std::pair<EndpointSpec, EndpointSpec>> parse_endpoint_matches(const std::vector<Clause>& clauses,
                                                                            size_t start, const RowSource& src,
                                                                            size_t& next) {
  std::vector<const Clause::Match*> matches;
  std::vector<const NodePattern*> nodes;
  size_t i = start;
  while (i < clauses.size() && nodes.size() < 2) {
    const auto* m = std::get_if<Clause::Match>(&clauses[i].v);
    if (m == nullptr) break;
    matches.push_back(m);
    for (const PathPattern& p : m->pattern) nodes.push_back(single_node_of(p));
    ++i;
  }
  if (nodes.size() != 2) return std::nullopt;
  auto ends = parse_endpoints(matches, nodes, src);
  if (!ends) return std::nullopt;
  next = i;
  return std::make_pair(std::move((*ends)[0]), std::move((*ends)[1]));
}

// (a)-[:T]->(b) or (a)<-[:T]-(b) between two node variables without labels or
// properties: one type, no range, a direction. The relationship's own
// variable and properties are left to the caller.

std::optional<RelLink> rel_link_of(const PathPattern& path) {
  if (path.var || path.elements.size() != 3) return std::nullopt;
  const auto* left = std::get_if<NodePattern>(&path.elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  const auto* right = std::get_if<NodePattern>(&path.elements[2]);
  if (!left || !rel || !right) return std::nullopt;
  for (const NodePattern* n : {left, right})
    if (!n->var || !n->labels.empty() || n->properties) return std::nullopt;
  if (rel->type_.size() != 1 || rel->range || rel->direction == Direction::AnyD) return std::nullopt;
  if (*left->var == *right->var) return std::nullopt;
  const bool right_pointing = rel->direction == Direction::RightD;
  return RelLink{right_pointing ? *left->var : *right->var, right_pointing ? *right->var : *left->var, rel};
}

// The relationship's properties, each a value of the row (no keep-existing).
std::optional<std::vector<std::pair<std::string, ValueSpec>>> rel_properties_of(const RelationPattern& rel,
                                                                                const RowSource& src) {
  std::vector<std::pair<std::string, ValueSpec>> out;
  if (!rel.properties) return out;
  for (const PropertyEntry& pe : *rel.properties) {
    if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
    auto v = value_spec_of(*pe.value, src);
    if (!v) return std::nullopt;
    out.emplace_back(pe.key, std::move(*v));
  }
  return out;
}

bool distinct_keys(const std::vector<std::pair<std::string, ValueSpec>>& a,
                   const std::vector<std::pair<std::string, ValueSpec>>& b) {
  std::set<std::string> keys;
  for (const auto* list : {&a, &b})
    for (const auto& [k, v] : *list)
      if (!keys.insert(k).second) return false;
  return true;
}

struct EdgeCreateShape {
  RowSource src;
  EndpointSpec from, to;  // in the relationship's direction
  std::string type;
  bool swapped = false;  // from is the MATCH's second node (the rows keep the MATCH's order)
  std::vector<std::pair<std::string, ValueSpec>> props;  // the CREATE map, then the SET items
};

// The endpoint MATCHes and the relationship's link between their variables;
// `next` is the index of the clause after the MATCHes.

std::optional<EdgeEnds> edge_ends(const std::vector<Clause>& clauses, const RowSource& src, size_t& next) {
  auto ends = parse_endpoint_matches(clauses, 1, src, next);
  if (!ends) return std::nullopt;
  return EdgeEnds{src, std::move(ends->first), std::move(ends->second), false};
}

bool orient(EdgeEnds& ends, const RelLink& link) {
  if (link.tail == ends.from.var && link.head == ends.to.var) return true;
  if (link.tail == ends.to.var && link.head == ends.from.var) {
    std::swap(ends.from, ends.to);
    ends.swapped = true;
    return true;
  }
  return false;
}

std::optional<EdgeWrite> match_edge_write(const std::vector<Clause>& clauses, const RowAliases& aliases, bool create) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  size_t next = 0;
  auto ends = edge_ends(clauses, *src, next);
  if (!ends || next >= clauses.size()) return std::nullopt;
  const PathPattern* path = nullptr;
  if (create) {
    const auto* c = std::get_if<Clause::Create>(&clauses[next].v);
    if (c == nullptr || c->patterns.size() != 1) return std::nullopt;
    path = &c->patterns.front();
  } else {
    const auto* m = std::get_if<Clause::Merge>(&clauses[next].v);
    if (m == nullptr || !m->on_create_set.empty() || !m->on_match_set.empty()) return std::nullopt;
    path = &m->pattern;
  }
  auto link = rel_link_of(*path);
  if (!link || !orient(*ends, *link)) return std::nullopt;
  auto props = rel_properties_of(*link->rel, *src);
  if (!props) return std::nullopt;
  EdgeWrite out{std::move(*ends), link->rel->type_.front(), std::move(*props), {}};
  if (next + 1 < clauses.size()) {
    if (!link->rel->var || *link->rel->var == src->row_var) return std::nullopt;
    auto sets = parse_set_items(clauses, next + 1, *link->rel->var, *src, !create);
    if (!sets) return std::nullopt;
    out.sets = std::move(*sets);
  }
  return out;
}

std::optional<EdgeCreateShape> match_edge_create(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto w = match_edge_write(clauses, aliases, true);
  if (!w) return std::nullopt;
  w->props.insert(w->props.end(), w->sets.begin(), w->sets.end());
  if (!distinct_keys(w->props)) return std::nullopt;
  return EdgeCreateShape{std::move(w->ends.src), std::move(w->ends.from), std::move(w->ends.to), std::move(w->type),
                         w->ends.swapped, std::move(w->props)};
}

constexpr const char* kEdgeSource = "__dalq_bulk_edge_source_endpoint";
constexpr const char* kEdgeTarget = "__dalq_bulk_edge_target_endpoint";
constexpr const char* kEdgeCreateBase = "__dalq_bulk_edge_create_base";
constexpr const char* kEdgeCreateProps = "__dalq_bulk_edge_create_props";

// The relationships of `rows` (a table or derived table with
// source_label_group_id and target_label_group_id, one row per
// relationship) counted per pair of label groups, as (sg, tg, n). Most
// batches link nodes of one label group to nodes of one other: one pass of
// minimum, maximum and count finds that pair, and only rows of several pairs
// are grouped.
std::string label_group_pair_counts_sql(const std::string& rows) {
  return fmt::format(
      "WITH __span AS MATERIALIZED (\n"
      "  SELECT MIN(source_label_group_id) AS sg, MAX(source_label_group_id) AS sg_hi,\n"
      "    MIN(target_label_group_id) AS tg, MAX(target_label_group_id) AS tg_hi, COUNT(*) AS n\n"
      "  FROM {0})\n"
      "SELECT sg, tg, n FROM __span WHERE sg = sg_hi AND tg = tg_hi\n"
      "UNION ALL\n"
      "SELECT r.source_label_group_id, r.target_label_group_id, COUNT(*)\n"
      "FROM __span CROSS JOIN {0} AS r\n"
      "WHERE NOT (__span.sg = __span.sg_hi AND __span.tg = __span.tg_hi)\nGROUP BY 1, 2",
      rows);
}

// graph_shape_edge_scope gains the relationships of `rows` (as for
// label_group_pair_counts_sql), counted per (source label, target label), 0
// for no label.
std::string edge_scope_add_sql(const std::string& rows, int64_t type_id) {
  return fmt::format(
      "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count)\n"
      "SELECT {1}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), SUM(g.n)\n"
      "FROM (\n{0}\n) AS g\n"
      "LEFT JOIN label_group_member AS sl ON sl.group_id = g.sg\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = g.tg\n"
      "WHERE true\nGROUP BY 2, 3\n"
      "ON CONFLICT(type_id, source_label_id, target_label_id) DO UPDATE\n"
      "  SET owner_count = owner_count + excluded.owner_count;\n",
      label_group_pair_counts_sql(rows), type_id);
}

// graph_shape_edge_property gains the non-null values of `rows` (columns
// source_label_group_id, target_label_group_id, key_id, value).
std::string edge_property_add_sql(const std::string& rows, int64_t type_id) {
  return fmt::format(
      "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, storage_class, tag, "
      "present_count)\n"
      "SELECT {1}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), g.key_id, g.storage_class, g.tag, SUM(g.n)\n"
      "FROM (\n  SELECT source_label_group_id AS sg, target_label_group_id AS tg, key_id, typeof(value) AS storage_class,\n"
      "    {2} AS tag, COUNT(*) AS n\n  FROM {0}\n  WHERE value IS NOT NULL\n  GROUP BY 1, 2, 3, 4, 5\n) AS g\n"
      "LEFT JOIN label_group_member AS sl ON sl.group_id = g.sg\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = g.tg\n"
      "WHERE true\nGROUP BY 2, 3, 4, 5, 6\n"
      "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) DO UPDATE\n"
      "  SET present_count = present_count + excluded.present_count;\n",
      rows, type_id, graph_shape_tag_sql("value"));
}

// Stores the relationship property rows `select` gives (edge_id, both label
// groups, key_id, non-null value) through the scratch table `props`, then
// their statistics.
std::string new_edge_props_write_sql(const std::string& props, const std::string& select, int64_t type_id) {
  return drop_tables_sql({props}) +
         fmt::format(
             "CREATE TEMP TABLE {0}(edge_id INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL,\n"
             "  target_label_group_id INTEGER NOT NULL, key_id INTEGER NOT NULL, value);\n"
             "INSERT INTO {0}(edge_id, source_label_group_id, target_label_group_id, key_id, value)\n{1};\n"
             "INSERT INTO edge_property(edge_id, key_id, value)\nSELECT edge_id, key_id, value FROM {0} ORDER BY edge_id, "
             "key_id;\n",
             props, select) +
         edge_property_add_sql(props, type_id) + drop_tables_sql({props});
}

// Properties of relationships the batch has just created: `created` maps each
// new relationship (edge_id) to its label groups and the bind row its values
// come from (__bind_rowid). One INSERT of every non-null value, then their
// statistics.
std::string new_edge_props_sql(const std::vector<std::pair<std::string, ValueSpec>>& items,
                               const std::vector<int64_t>& key_ids, const std::string& created,
                               const std::string& src, const std::string& props, int64_t type_id) {
  if (items.empty()) return "";
  std::vector<std::string> parts;
  for (size_t i = 0; i < items.size(); ++i)
    parts.push_back(fmt::format(
        "SELECT c.edge_id, c.source_label_group_id, c.target_label_group_id, {0} AS key_id, {1} AS value\n"
        "FROM {2} AS c\n{3}",
        key_ids[i], value_spec_sql(items[i].second), created,
        row_dependent(items[i].second) ? fmt::format("JOIN {} AS b ON b.__rowid = c.__bind_rowid\n", src) : ""));
  return new_edge_props_write_sql(
      props, fmt::format("SELECT * FROM (\n{}\n) WHERE value IS NOT NULL", fmt::join(parts, "UNION ALL\n")), type_id);
}

// The table of the pairs a batch links, one row per relationship to make:
// __rn numbers them from 1 in the order they are inserted in (a rowid of an
// emptied table), which is the order the relationships are made in.
std::string numbered_pairs_table_sql() {
  return drop_tables_sql({kEdgeCreateSrc}) +
         fmt::format("CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, __bind_rowid INTEGER NOT NULL, from_node INTEGER "
                     "NOT NULL,\n  to_node INTEGER NOT NULL, source_label_group_id INTEGER NOT NULL, "
                     "target_label_group_id INTEGER NOT NULL);\n",
                     kEdgeCreateSrc);
}

// One relationship per row of the numbered pairs table, in its order, then
// their statistics and properties (values from the bind row of each pair).
// The relationships' ids follow from the range the INSERT allocated: the
// number before the first is kept in a one-row table right after it (later
// INSERTs move last_insert_rowid()), and a pair's id is that number plus its
// __rn.
std::string edges_from_numbered_pairs_sql(const std::string& src, int64_t type_id,
                                          const std::vector<std::pair<std::string, ValueSpec>>& props,
                                          const std::vector<int64_t>& key_ids) {
  std::string sql = fmt::format(
      "INSERT INTO edge(from_node, to_node, type_id)\nSELECT from_node, to_node, {1} FROM {0} ORDER BY __rn;\n",
      kEdgeCreateSrc, type_id);
  if (!props.empty())
    sql += drop_tables_sql({kEdgeCreateBase}) +
           fmt::format("CREATE TEMP TABLE {0}(before_first INTEGER NOT NULL);\n"
                       "INSERT INTO {0}(before_first) SELECT last_insert_rowid() - COUNT(*) FROM {1};\n",
                       kEdgeCreateBase, kEdgeCreateSrc);
  sql += edge_scope_add_sql(kEdgeCreateSrc, type_id);
  if (!props.empty()) {
    const std::string created = fmt::format(
        "(SELECT f.before_first + p.__rn AS edge_id, p.__bind_rowid, p.source_label_group_id, "
        "p.target_label_group_id\n  FROM {0} AS p CROSS JOIN {1} AS f)",
        kEdgeCreateSrc, kEdgeCreateBase);
    sql += new_edge_props_sql(props, key_ids, created, src, kEdgeCreateProps, type_id);
    sql += drop_tables_sql({kEdgeCreateBase});
  }
  return sql + drop_tables_sql({kEdgeCreateSrc});
}

// One relationship per pair of endpoints of each row of `src`, from the
// endpoint table `source` to `target` (bind row -> node, the target indexed
// by bind row), in row order; with `swapped` the pairs of a row follow the
// target's nodes first.
std::string edge_create_between_sql(const std::string& src, const std::string& source, const std::string& target,
                                    bool swapped, int64_t type_id,
                                    const std::vector<std::pair<std::string, ValueSpec>>& props,
                                    const std::vector<int64_t>& key_ids) {
  const char* pair_order = swapped ? "t.node_id, s.node_id" : "s.node_id, t.node_id";
  if (props.empty()) {
    return fmt::format(
               "-- Every row is one relationship per pair of its endpoints, in row order.\n"
               "INSERT INTO edge(from_node, to_node, type_id)\n"
               "SELECT s.node_id, t.node_id, {2}\nFROM {0} AS s\nJOIN {1} AS t ON t.__bind_rowid = s.__bind_rowid\n"
               "ORDER BY s.__bind_rowid, {3};\n",
               source, target, type_id, pair_order) +
           edge_scope_add_sql(fmt::format("(\n  SELECT s.label_group_id AS source_label_group_id, t.label_group_id AS "
                                          "target_label_group_id\n  FROM {} AS s\n  JOIN {} AS t ON t.__bind_rowid = "
                                          "s.__bind_rowid\n)",
                                          source, target),
                              type_id);
  }
  return numbered_pairs_table_sql() +
         fmt::format("INSERT INTO {0}(__bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id)\n"
                     "SELECT s.__bind_rowid, s.node_id, t.node_id, s.label_group_id, t.label_group_id\n"
                     "FROM {1} AS s\nJOIN {2} AS t ON t.__bind_rowid = s.__bind_rowid\n"
                     "ORDER BY s.__bind_rowid, {3};\n",
                     kEdgeCreateSrc, source, target, pair_order) +
         edges_from_numbered_pairs_sql(src, type_id, props, key_ids);
}

std::string edge_create_batch_sql(const EdgeCreateShape& shape, const ResolvedEndpoint& from,
                                  const ResolvedEndpoint& to, int64_t type_id, const std::vector<int64_t>& key_ids,
                                  bool target_key_order = false) {
  const std::string src = row_table_sql(shape.src);
  // Both ends found by one key each, in one statement each: one SELECT
  // over the rows finds both and numbers the pairs, without a table per
  // end and their join. The ends are probed in the order the pattern names
  // them, so that the pairs come out of the probes about in the order they
  // are numbered in. In row order, even where the far ends would be looked
  // up in the order of their key: the one SELECT costs less than the sorted
  // copy, its probe and the join of the two tables (287,000 rows over
  // 100,000 and 2,880,000 over 1,000,000 nodes, in memory).
  const auto from_probe = inline_endpoint_probe(from, "nps", "ns");
  const auto to_probe = inline_endpoint_probe(to, "npt", "nt");
  if (from_probe && to_probe) {
    const InlineProbe& first = shape.swapped ? *to_probe : *from_probe;
    const InlineProbe& second = shape.swapped ? *from_probe : *to_probe;
    std::string sql = numbered_pairs_table_sql();
    sql += fmt::format(
        "INSERT INTO {0}(__bind_rowid, from_node, to_node, source_label_group_id, target_label_group_id)\n"
        "SELECT b.__rowid, ns.id, nt.id, ns.label_group_id, nt.label_group_id\nFROM {1} AS b\n{2}{3}"
        "WHERE {4} AND {5}\nORDER BY b.__rowid, {6};\n",
        kEdgeCreateSrc, src, first.joins, second.joins, first.row_test, second.row_test,
        shape.swapped ? "nt.id, ns.id" : "ns.id, nt.id");
    sql += edges_from_numbered_pairs_sql(src, type_id, shape.props, key_ids);
    return sql + row_source_cleanup_sql(shape.src);
  }
  // Both tables keyed by (bind row, node): the pairs then come out of the
  // join in the order the relationships are inserted in, without a sort of
  // every pair, however the target ends were looked up (in the order of
  // their key with `target_key_order`, see KeyOrder).
  std::string sql = endpoint_table_sql(kEdgeSource, from, src, false, false, true) +
                    endpoint_table_sql(kEdgeTarget, to, src, true, false, true, target_key_order);
  sql += edge_create_between_sql(src, kEdgeSource, kEdgeTarget, shape.swapped, type_id, shape.props, key_ids);
  sql += drop_tables_sql({kEdgeSource, kEdgeTarget});
  sql += row_source_cleanup_sql(shape.src);
  return sql;
}

FastPathOutcome plan_edge_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_create(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(shape->props), false));
  ResolvedEndpoint from, to;
  const bool can_match = DALQ_TRY(resolve_endpoint(db, shape->from, from)) && DALQ_TRY(resolve_endpoint(db, shape->to, to));
  if (!can_match) return std::optional<Program>{empty_write_program(shape->src)};
  std::set<std::string> fields;
  collect_endpoint_fields(shape->from, fields);
  collect_endpoint_fields(shape->to, fields);
  for (const auto& [k, v] : shape->props) collect_fields(v, fields);
  Program p;
  p.emplace_back(op::BeginImmediate{});
  push_row_source_steps(p, shape->src, fields);
  p.emplace_back(op::Exec{edge_create_batch_sql(*shape, from, to, type, key_ids_of(keys, shape->props),
                                                far_ends_in_key_order(db, shape->src))});
  p.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(p)};
}

// ---- relationship MERGE (with SET) from rows ----

// The per-item SET batches over relationships: `edge_map` holds each
// relationship once with its label groups, `latest` its highest bind row
// (row-dependent values come from that row). Old values leave the statistics,
// new ones are written and counted; keep-existing values only fill gaps.
std::string edge_set_batch_sql(const std::vector<std::pair<std::string, ValueSpec>>& items,
                               const std::vector<int64_t>& key_ids, int64_t type_id, const std::string& edge_map,
                               const std::string& latest, const std::string& edge_rows, const std::string& src,
                               const std::string& prefix) {
  std::string sql;
  const std::string label_joins =
      "LEFT JOIN label_group_member AS sl ON sl.group_id = f.source_label_group_id\n"
      "LEFT JOIN label_group_member AS tl ON tl.group_id = f.target_label_group_id\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t k = key_ids[i];
    const ValueSpec& spec = items[i].second;
    const bool keep = std::holds_alternative<ValueSpec::KeepExisting>(spec.v);
    const auto* constant = std::get_if<ValueSpec::Constant>(&spec.v);
    // A constant is one value for every relationship of the map: it is read
    // alongside the map rather than copied into a table of its own.
    const std::string final_table =
        row_dependent(spec) ? fmt::format("{}_{}", prefix, i)
                            : fmt::format("(SELECT edge_id, source_label_group_id, target_label_group_id, {} AS value "
                                          "FROM {})",
                                          value_spec_sql(spec), edge_map);
    if (row_dependent(spec)) {
      sql += drop_tables_sql({final_table});
      sql += fmt::format(
          "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, source_label_group_id INTEGER NOT NULL,\n"
          "  target_label_group_id INTEGER NOT NULL, value) WITHOUT ROWID;\n",
          final_table);
    }
    if (keep) {
      // The first row with a value fills a gap; later rows keep it.
      sql += fmt::format(
          "INSERT INTO {0}(edge_id, source_label_group_id, target_label_group_id, value)\n"
          "SELECT edge_id, sg, tg, value FROM (\n"
          "  SELECT r.edge_id AS edge_id, r.source_label_group_id AS sg, r.target_label_group_id AS tg, {1} AS value,\n"
          "    ROW_NUMBER() OVER (PARTITION BY r.edge_id ORDER BY r.__bind_rowid) AS __rank\n"
          "  FROM {2} AS r\n  JOIN {3} AS b ON b.__rowid = r.__bind_rowid\n"
          "  LEFT JOIN edge_property AS existing INDEXED BY sqlite_autoindex_edge_property_1\n"
          "    ON existing.edge_id = r.edge_id AND existing.key_id = {4}\n"
          "  WHERE existing.edge_id IS NULL AND {1} IS NOT NULL\n)\nWHERE __rank = 1;\n",
          final_table, value_spec_sql(spec), edge_rows, src, k);
    } else if (row_dependent(spec)) {
      sql += fmt::format(
          "INSERT INTO {0}(edge_id, source_label_group_id, target_label_group_id, value)\n"
          "SELECT l.edge_id, m.source_label_group_id, m.target_label_group_id, {1}\n"
          "FROM {2} AS l\nJOIN {3} AS m ON m.edge_id = l.edge_id\nJOIN {4} AS b ON b.__rowid = l.__bind_rowid;\n",
          final_table, value_spec_sql(spec), latest, edge_map, src);
    }
    if (!keep) {
      const std::string match =
          "d.source_label_id = graph_shape_edge_property.source_label_id AND d.target_label_id = "
          "graph_shape_edge_property.target_label_id\n    AND d.storage_class = graph_shape_edge_property.storage_class "
          "AND d.tag = graph_shape_edge_property.tag";
      sql += fmt::format(
          "WITH __delta AS (\n"
          "  SELECT COALESCE(sl.type_id, 0) AS source_label_id, COALESCE(tl.type_id, 0) AS target_label_id,\n"
          "    typeof(ep.value) AS storage_class, {2} AS tag, COUNT(*) AS delta_count\n"
          "  FROM {0} AS f\n"
          "  CROSS JOIN edge_property AS ep INDEXED BY sqlite_autoindex_edge_property_1\n"
          "    ON ep.edge_id = f.edge_id AND ep.key_id = {1}\n"
          "{3}"
          "  GROUP BY 1, 2, 3, 4\n)\n"
          "UPDATE graph_shape_edge_property\n"
          "SET present_count = present_count - (\n  SELECT d.delta_count FROM __delta AS d\n  WHERE {4})\n"
          "WHERE type_id = {5} AND key_id = {1} AND EXISTS (\n  SELECT 1 FROM __delta AS d\n  WHERE {4});\n"
          "DELETE FROM graph_shape_edge_property WHERE present_count <= 0;\n",
          final_table, k, graph_shape_tag_sql("ep.value"), label_joins, match, type_id);
      // A constant other than null removes nothing; null removes the key everywhere.
      if (constant == nullptr || constant->is_null)
        sql += fmt::format(
            "DELETE FROM edge_property\nWHERE key_id = {1} AND edge_id IN (SELECT edge_id FROM {0} WHERE value IS "
            "NULL);\n",
            final_table, k);
    }
    if (constant != nullptr && constant->is_null) continue;  // nothing to write or count
    sql += fmt::format(
        "INSERT INTO edge_property(edge_id, key_id, value)\nSELECT edge_id, {1}, value FROM {0} WHERE value IS NOT NULL\n"
        "ON CONFLICT(edge_id, key_id) DO UPDATE SET value = excluded.value;\n",
        final_table, k);
    if (constant != nullptr) {
      // One value for all: its class and tag are the same in every group, so
      // the relationships are counted per pair of label groups alone.
      sql += fmt::format(
          "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, storage_class, tag, "
          "present_count)\n"
          "SELECT {1}, COALESCE(sl.type_id, 0), COALESCE(tl.type_id, 0), {2}, typeof(g.value), {4}, SUM(g.n)\n"
          "FROM (\n  SELECT source_label_group_id AS sg, target_label_group_id AS tg, {3} AS value, COUNT(*) AS n\n"
          "  FROM {0}\n  GROUP BY 1, 2\n) AS g\n"
          "LEFT JOIN label_group_member AS sl ON sl.group_id = g.sg\n"
          "LEFT JOIN label_group_member AS tl ON tl.group_id = g.tg\n"
          "WHERE g.value IS NOT NULL\nGROUP BY 2, 3\n"
          "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) DO UPDATE\n"
          "  SET present_count = present_count + excluded.present_count;\n",
          edge_map, type_id, k, constant->sql, graph_shape_tag_sql("g.value"));
      continue;
    }
    sql += edge_property_add_sql(fmt::format("(SELECT source_label_group_id, target_label_group_id, {} AS key_id, value "
                                             "FROM {})",
                                             k, final_table),
                                 type_id);
    if (row_dependent(spec)) sql += drop_tables_sql({final_table});
  }
  return sql;
}

// The relationships a SET reaches: `edge_rows` every (bind row, relationship)
// that `select` yields, `edge_map` each relationship once with its label
// groups, `latest` its highest bind row (only for values read from rows).
std::string edge_rows_sql(const std::string& edge_rows, const std::string& edge_map, const std::string& latest,
                          const std::string& select, const std::vector<std::pair<std::string, ValueSpec>>& sets) {
  bool any_row = false;
  for (const auto& [k, v] : sets) any_row = any_row || row_dependent(v);
  // Values of constants only: each relationship once is all the SET needs.
  if (!any_row)
    return fmt::format(
        "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, source_label_group_id INTEGER NOT NULL,\n"
        "  target_label_group_id INTEGER NOT NULL) WITHOUT ROWID;\n"
        "WITH __reached(__bind_rowid, edge_id, source_label_group_id, target_label_group_id) AS (\n{1}\n)\n"
        "INSERT OR IGNORE INTO {0}(edge_id, source_label_group_id, target_label_group_id)\n"
        "SELECT edge_id, source_label_group_id, target_label_group_id FROM __reached;\n",
        edge_map, select);
  std::string sql = fmt::format(
      "CREATE TEMP TABLE {0}(__bind_rowid INTEGER NOT NULL, edge_id INTEGER NOT NULL,\n"
      "  source_label_group_id INTEGER NOT NULL, target_label_group_id INTEGER NOT NULL);\n"
      "INSERT INTO {0}(__bind_rowid, edge_id, source_label_group_id, target_label_group_id)\n{1};\n"
      "CREATE INDEX temp.{0}_edge_bind ON {0}(edge_id, __bind_rowid);\n"
      "CREATE TEMP TABLE {2}(edge_id INTEGER PRIMARY KEY, source_label_group_id INTEGER NOT NULL,\n"
      "  target_label_group_id INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO {2}(edge_id, source_label_group_id, target_label_group_id)\n"
      "SELECT edge_id, source_label_group_id, target_label_group_id FROM {0}\n"
      "GROUP BY edge_id, source_label_group_id, target_label_group_id;\n",
      edge_rows, select, edge_map);
  if (any_row)
    sql += fmt::format(
        "CREATE TEMP TABLE {0}(edge_id INTEGER PRIMARY KEY, __bind_rowid INTEGER NOT NULL) WITHOUT ROWID;\n"
        "INSERT INTO {0}(edge_id, __bind_rowid)\nSELECT edge_id, MAX(__bind_rowid) FROM {1} GROUP BY edge_id;\n",
        latest, edge_rows);
  return sql;
}

// ---- relationship MATCH ... SET ----

// UNWIND rows AS r MATCH (a {k: r.f})-[e:T]->(b {k: r.g}) SET e.k = value ...:
// the relationships of the type between each row's endpoints, each set to
// the values of its highest row. One end may be left open ((b) with no label,
// key or id): then every relationship of the type at the named end is set,
// whatever node it leads to.
struct EdgeSetShape {
  EdgeEnds ends;
  std::string type;
  std::vector<std::pair<std::string, ValueSpec>> sets;
  enum class Open { None, From, To } open = Open::None;  // the end no row names, in the relationship's direction
};

// A node pattern that constrains nothing: no label, no properties, and a
// variable (if any) that names no other element of the pattern.
bool open_node(const NodePattern* node, const RowSource& src) {
  return node != nullptr && node->labels.empty() && (!node->properties || node->properties->empty()) &&
         (!node->var || *node->var != src.row_var);
}

std::optional<EdgeSetShape> match_edge_set(const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&clauses[1].v);
  if (m == nullptr || m->pattern.size() != 1) return std::nullopt;
  const PathPattern& path = m->pattern.front();
  if (path.var || path.elements.size() != 3) return std::nullopt;
  const auto* rel = std::get_if<RelationPattern>(&path.elements[1]);
  if (rel == nullptr || !rel->var || *rel->var == src->row_var || rel->type_.size() != 1 || rel->range ||
      rel->direction == Direction::AnyD || (rel->properties && !rel->properties->empty()))
    return std::nullopt;
  const NodePattern* first = std::get_if<NodePattern>(&path.elements[0]);
  const NodePattern* second = std::get_if<NodePattern>(&path.elements[2]);
  auto nodes = parse_endpoints({m}, {first, second}, *src);
  EdgeSetShape::Open open = EdgeSetShape::Open::None;
  if (!nodes) {
    // One end named by the rows, the other open.
    std::optional<std::vector<EndpointSpec>> one;
    bool second_open = true;
    for (const bool try_second : {true, false}) {
      const NodePattern* other = try_second ? second : first;
      if (!open_node(other, *src)) continue;
      one = parse_endpoints({m}, {try_second ? first : second}, *src);
      if (!one) continue;
      if (other->var && (*other->var == one->front().var || *other->var == *rel->var)) return std::nullopt;
      second_open = try_second;
      break;
    }
    if (!one) return std::nullopt;
    const NodePattern* other = second_open ? second : first;
    EndpointSpec far{other->var.value_or(std::string()), std::nullopt, std::nullopt, {}};
    nodes.emplace();
    if (second_open) {
      nodes->push_back(std::move(one->front()));
      nodes->push_back(std::move(far));
    } else {
      nodes->push_back(std::move(far));
      nodes->push_back(std::move(one->front()));
    }
    const bool first_open = !second_open;
    const bool from_open = rel->direction == Direction::LeftD ? second_open : first_open;
    open = from_open ? EdgeSetShape::Open::From : EdgeSetShape::Open::To;
  }
  EndpointSpec& left = (*nodes)[0];
  EndpointSpec& right = (*nodes)[1];
  if (*rel->var == left.var || *rel->var == right.var) return std::nullopt;
  auto sets = parse_set_items(clauses, 2, *rel->var, *src, true);
  if (!sets) return std::nullopt;
  EdgeEnds ends{*src, std::move(left), std::move(right), false};
  if (rel->direction == Direction::LeftD) {
    std::swap(ends.from, ends.to);
    ends.swapped = true;
  }
  return EdgeSetShape{std::move(ends), rel->type_.front(), std::move(*sets), open};
}

constexpr const char* kEdgeMatchSet = "__dalq_bulk_edge_match_set";

// The label group of the open end's node `id`. When every node carries one
// label group (the lowest and the highest in the group index agree: two
// probes, read once per statement) that group is the answer and the node row
// is not read; otherwise the node row is. Far ends come in no useful order,
// so on a graph larger than the page cache each read would be a miss.
std::string far_label_group_sql(const std::string& id) {
  return fmt::format(
      "CASE WHEN (SELECT MIN(label_group_id) FROM node) = (SELECT MAX(label_group_id) FROM node)\n"
      "  THEN (SELECT MIN(label_group_id) FROM node)\n"
      "  ELSE (SELECT far.label_group_id FROM node AS far WHERE far.id = {}) END",
      id);
}

// Every (bind row, relationship) a relationship SET reaches, with the label
// groups of both ends: between the two endpoint tables, or from the one
// named end through the relationship index of its side, the open end read
// off the relationship.
std::string edge_set_rows_select(EdgeSetShape::Open open, const std::string& source, const std::string& target,
                                 int64_t type) {
  switch (open) {
    case EdgeSetShape::Open::None:
      return fmt::format(
          "SELECT s.__bind_rowid, edge.id, s.label_group_id, t.label_group_id\n"
          "FROM {0} AS s\nCROSS JOIN {1} AS t ON t.__bind_rowid = s.__bind_rowid\n"
          "CROSS JOIN edge AS edge INDEXED BY idx_edge_from_type_to_id\n"
          "  ON edge.from_node = s.node_id AND edge.type_id = {2} AND edge.to_node = t.node_id",
          source, target, type);
    case EdgeSetShape::Open::To:
      return fmt::format(
          "SELECT s.__bind_rowid, edge.id, s.label_group_id, {2}\n"
          "FROM {0} AS s\nCROSS JOIN edge AS edge INDEXED BY idx_edge_from_type_to_id\n"
          "  ON edge.from_node = s.node_id AND edge.type_id = {1}",
          source, type, far_label_group_sql("edge.to_node"));
    case EdgeSetShape::Open::From:
      break;
  }
  return fmt::format(
      "SELECT t.__bind_rowid, edge.id, {2}, t.label_group_id\n"
      "FROM {0} AS t\nCROSS JOIN edge AS edge INDEXED BY idx_edge_to_type_from_id\n"
      "  ON edge.to_node = t.node_id AND edge.type_id = {1}",
      target, type, far_label_group_sql("edge.from_node"));
}

FastPathOutcome plan_edge_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  auto shape = match_edge_set(clauses, aliases);
  if (!shape) return std::optional<Program>{};
  const int64_t type = DALQ_TRY(ensure_edge_type(db, shape->type));
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(shape->sets), false));
  const EdgeEnds& ends = shape->ends;
  const bool from_named = shape->open != EdgeSetShape::Open::From;
  const bool to_named = shape->open != EdgeSetShape::Open::To;
  ResolvedEndpoint from, to;
  const bool can_match = (!from_named || DALQ_TRY(resolve_endpoint(db, ends.from, from))) &&
                         (!to_named || DALQ_TRY(resolve_endpoint(db, ends.to, to)));
  if (!can_match) return std::optional<Program>{empty_write_program(ends.src)};
  std::set<std::string> fields;
  if (from_named) collect_endpoint_fields(ends.from, fields);
  if (to_named) collect_endpoint_fields(ends.to, fields);
  for (const auto& [k, v] : shape->sets) collect_fields(v, fields);
  const std::string p = kEdgeMatchSet;
  const std::string source = p + "_source_endpoint", target = p + "_target_endpoint", edge_rows = p + "_edge_rows",
                    edge_map = p + "_edge_map", latest = p + "_latest";
  const std::string src = row_table_sql(ends.src);
  std::string sql = drop_tables_sql({edge_rows, edge_map, latest});
  const bool key_order = far_ends_in_key_order(db, ends.src);
  if (from_named) sql += endpoint_table_sql(source, from, src, false, false, false, key_order);
  if (to_named) sql += endpoint_table_sql(target, to, src, from_named, false, from_named, key_order);
  sql += edge_rows_sql(edge_rows, edge_map, latest, edge_set_rows_select(shape->open, source, target, type),
                       shape->sets);
  sql += edge_set_batch_sql(shape->sets, key_ids_of(keys, shape->sets), type, edge_map, latest, edge_rows, src,
                            p + "_final");
  sql += drop_tables_sql({latest, edge_map, edge_rows, source, target}) + row_source_cleanup_sql(ends.src);
  Program prog;
  prog.emplace_back(op::BeginImmediate{});
  push_row_source_steps(prog, ends.src, fields);
  prog.emplace_back(op::Exec{std::move(sql)});
  prog.emplace_back(op::Commit{});
  return std::optional<Program>{std::move(prog)};
}

}  // namespace dalq::bulk_write_parts
