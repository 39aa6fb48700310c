// Counts of a whole label or of whole relationship types, answered from the
// graph-shape statistics where they are exact:
//
//   MATCH (n[:L[:M ...]]) RETURN count(n)          (or count(*), with or without AS)
//   MATCH (a)-[r[:T|U ...]]->(b) RETURN count(r)   (either arrow, or none; any
//                                                   variables may be left out)
//
// Every statement keeps the four statistics tables within itself (a node
// CREATE kept in memory inside a host transaction is written before any
// other statement), so they hold for the transaction that reads them, a
// rolled-back statement, savepoint or transaction taking its counts back with
// its rows. A label's row counts its nodes exactly. The relationship rows
// count each relationship once per pair of its ends' labels, so their sum is
// the number of relationships only while no node carries two labels or more,
// which one probe of the label index per group of several labels tells at
// run time; otherwise the type index (or the table) is counted. Without a
// label every node is counted from the table, which SQLite counts by its
// pages. An undirected pattern matches each relationship from both ends, a
// self-loop once.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/runtime/reads/read_parts.h"
#include "core/database.h"
#include "core/engine/lower/item_names.h"
#include "types/sql_quote.h"

namespace dalq {

using namespace read_parts;

namespace {

// The first statistics layout; older files are counted from the graph.
constexpr int32_t kGraphShapeSchemaVersion = 5;

// The column names of a RETURN of counts of the pattern's variables (or of
// `*`), each without DISTINCT; none for any other RETURN.
std::optional<std::vector<std::string>> count_columns(const Clause::Return& ret,
                                                      const std::vector<const std::string*>& vars) {
  if (ret.distinct || !ret.order_by.empty() || ret.skip || ret.limit || ret.exprs.empty()) return std::nullopt;
  std::vector<std::string> columns;
  for (const AnalyzedExpr& item : ret.exprs) {
    const auto* alias = std::get_if<AliasE>(&item.v);
    const AnalyzedExpr& e = alias ? *alias->expr : item;
    const auto* f = std::get_if<FunctionE>(&e.v);
    if (f == nullptr || f->distinct || f->args.size() != 1 || !ascii_iequals(f->name, "count")) return std::nullopt;
    const std::string* v = var_name(f->args.front());
    if (v == nullptr) return std::nullopt;
    bool counted = *v == "*";
    for (const std::string* p : vars) counted = counted || (p != nullptr && *p == *v);
    if (!counted) return std::nullopt;
    columns.push_back(alias ? alias->name : *v == "*" ? std::string("count(*)") : lower::render_return_item_name(e));
  }
  return columns;
}

CompiledStatement count_program(const std::string& value, const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + fmt::format("n AS {}", quote_sql_ident(c));
  // The count is computed once and read by every column.
  return read_select_program_for_columns(fmt::format("\nSELECT {0}\nFROM ({1}) AS counted", list, value),
                                         columns.size());
}

CompiledStatement zero_program(const std::vector<std::string>& columns) { return count_program("SELECT 0 AS n", columns); }

Result<std::optional<CompiledStatement>, EngineError> node_count(Database& db, const NodePattern& node,
                                                                  const std::vector<std::string>& columns) {
  if (node.labels.empty()) return Out(count_program("SELECT count(*) AS n FROM node", columns));
  std::vector<int64_t> ids;
  for (const std::string& l : node.labels) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), l);
    if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
    if (!id.value()) return Out(zero_program(columns));
    ids.push_back(*id.value());
  }
  if (ids.size() == 1 && db.schema_version >= kGraphShapeSchemaVersion)
    return Out(count_program(
        fmt::format("SELECT coalesce((SELECT owner_count FROM graph_shape_node_scope WHERE label_id = {0}), 0) AS n",
                    ids.front()),
        columns));
  // Nodes carrying every label: the entries of their groups in the label index.
  auto groups = label_groups_with_all_types(db.catalog, db.conn(), ids);
  if (!groups.ok()) return make_err(dictionary_error(std::move(groups).error()));
  if (groups.value().empty()) return Out(zero_program(columns));
  return Out(count_program(fmt::format("SELECT count(*) AS n FROM node INDEXED BY idx_node_label_group WHERE "
                                       "label_group_id IN ({0})",
                                       fmt::join(groups.value(), ", ")),
                           columns));
}

Result<std::optional<CompiledStatement>, EngineError> relationship_count(Database& db, const RelationPattern& rel,
                                                                          const std::vector<std::string>& columns) {
  std::vector<int64_t> types;
  for (const std::string& t : rel.type_) {
    auto id = lookup_edge_type_id(db.catalog, db.conn(), t);
    if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
    if (id.value()) types.push_back(*id.value());
  }
  if (!rel.type_.empty() && types.empty()) return Out(zero_program(columns));
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  const std::string type_list = fmt::format("{}", fmt::join(types, ", "));
  const std::string of_types = types.empty() ? std::string() : fmt::format(" WHERE type_id IN ({0})", type_list);
  const std::string counted =
      types.empty() ? std::string("(SELECT count(*) FROM edge)")
                    : fmt::format("(SELECT count(*) FROM edge INDEXED BY idx_edge_type_from_to_id{0})", of_types);
  std::string relationships = counted;
  if (db.schema_version >= kGraphShapeSchemaVersion)
    relationships = fmt::format(
        "CASE WHEN NOT EXISTS (SELECT 1 FROM label_group_member AS one JOIN label_group_member AS other ON "
        "other.group_id = one.group_id AND other.type_id > one.type_id WHERE EXISTS (SELECT 1 FROM node INDEXED BY "
        "idx_node_label_group WHERE node.label_group_id = one.group_id)) THEN (SELECT coalesce(sum(owner_count), 0) "
        "FROM graph_shape_edge_scope{0}) ELSE {1} END",
        of_types, counted);
  if (rel.direction != Direction::AnyD) return Out(count_program("SELECT " + relationships + " AS n", columns));
  // From both ends: twice each relationship, less the self-loops, matched once.
  const std::string loops =
      types.empty()
          ? std::string("(SELECT count(*) FROM edge WHERE from_node = to_node)")
          : fmt::format("(SELECT count(*) FROM edge INDEXED BY idx_edge_type_from_to_id{0} AND from_node = to_node)",
                        of_types);
  return Out(count_program(fmt::format("SELECT 2 * {0} - {1} AS n", relationships, loops), columns));
}

// A RETURN of type(r) and counts of the pattern's variables (or of `*`),
// grouped by the type: the columns in order, whether each is the type, and
// the ORDER BY of columns by name (constants, which order nothing, left
// out). None for any other RETURN.
struct TypeCounts {
  std::vector<std::string> columns;
  std::vector<bool> is_type;
  std::string order_by;
};

std::optional<TypeCounts> type_count_columns(const Clause::Return& ret, const std::string* rel_var,
                                             const std::vector<const std::string*>& vars) {
  if (rel_var == nullptr || ret.distinct || ret.skip || ret.limit || ret.exprs.size() < 2) return std::nullopt;
  TypeCounts out;
  size_t types = 0;
  for (const AnalyzedExpr& item : ret.exprs) {
    const auto* alias = std::get_if<AliasE>(&item.v);
    const AnalyzedExpr& e = alias ? *alias->expr : item;
    if (const auto* f = std::get_if<FunctionE>(&e.v);
        f && !f->distinct && f->args.size() == 1 && ascii_iequals(f->name, "type")) {
      const std::string* v = var_name(f->args.front());
      if (v == nullptr || *v != *rel_var) return std::nullopt;
      ++types;
      out.columns.push_back(alias ? alias->name : "type(" + *v + ")");
      out.is_type.push_back(true);
      continue;
    }
    Clause::Return one;
    one.exprs.push_back(item);
    auto counted = count_columns(one, vars);
    if (!counted) return std::nullopt;
    out.columns.push_back(counted->front());
    out.is_type.push_back(false);
  }
  if (types != 1) return std::nullopt;
  for (const Clause::OrderBy& o : ret.order_by) {
    if (std::holds_alternative<ValueE>(o.expr.v)) continue;
    const std::string* v = var_name(o.expr);
    if (v == nullptr || std::find(out.columns.begin(), out.columns.end(), *v) == out.columns.end())
      return std::nullopt;
    out.order_by += fmt::format("{}{} {}", out.order_by.empty() ? "\nORDER BY " : ", ", quote_sql_ident(*v),
                                o.order == clause::SortOrder::Descending ? "DESC" : "ASC");
  }
  return out;
}

// Relationships counted per type: the sums of the statistics' rows while no
// node carries two labels (as for the whole count), else the type index
// counted by its groups. A type whose relationships are all gone has no row.
Result<std::optional<CompiledStatement>, EngineError> type_counts(Database& db, const RelationPattern& rel,
                                                                   const TypeCounts& tc) {
  std::vector<int64_t> types;
  for (const std::string& t : rel.type_) {
    auto id = lookup_edge_type_id(db.catalog, db.conn(), t);
    if (!id.ok()) return make_err(dictionary_error(std::move(id).error()));
    if (id.value()) types.push_back(*id.value());
  }
  std::string list;
  for (size_t i = 0; i < tc.columns.size(); ++i)
    list += fmt::format("{}{} AS {}", i ? ", " : "", tc.is_type[i] ? "t.type" : "c.n", quote_sql_ident(tc.columns[i]));
  if (!rel.type_.empty() && types.empty())
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT {0}\nFROM (SELECT 0 AS type_id, 0 AS n) AS c JOIN edge_type AS t ON 0", list),
        tc.columns.size()));
  const std::string of_types =
      types.empty() ? std::string() : fmt::format(" WHERE type_id IN ({})", fmt::join(types, ", "));
  const std::string indexed =
      fmt::format("SELECT type_id, count(*) AS n FROM edge INDEXED BY idx_edge_type_from_to_id{} GROUP BY type_id",
                  of_types);
  std::string counted = indexed;
  if (db.schema_version >= kGraphShapeSchemaVersion) {
    // One answer runs, the other is cut to no rows by its LIMIT, which
    // SQLite tests before it reads anything.
    counted = fmt::format(
        "WITH __one_label(ok) AS MATERIALIZED (SELECT NOT EXISTS (SELECT 1 FROM label_group_member AS one JOIN "
        "label_group_member AS other ON other.group_id = one.group_id AND other.type_id > one.type_id WHERE EXISTS "
        "(SELECT 1 FROM node INDEXED BY idx_node_label_group WHERE node.label_group_id = one.group_id)))\n"
        "SELECT * FROM (SELECT type_id, sum(owner_count) AS n FROM graph_shape_edge_scope{0} GROUP BY type_id LIMIT "
        "(SELECT CASE WHEN ok THEN -1 ELSE 0 END FROM __one_label))\nUNION ALL\n"
        "SELECT * FROM ({1} LIMIT (SELECT CASE WHEN ok THEN 0 ELSE -1 END FROM __one_label))",
        of_types, indexed);
  }
  return Out(read_select_program_for_columns(
      fmt::format("\nSELECT {0}\nFROM ({1}) AS c JOIN edge_type AS t ON t.id = c.type_id\nWHERE c.n > 0{2}", list,
                  counted, tc.order_by),
      tc.columns.size()));
}

}  // namespace

Result<std::optional<CompiledStatement>, EngineError> emit_whole_count_read(Database& db, const ClauseList& clauses) {
  // MATCH of one pattern without WHERE, then a RETURN that may be ordered
  // (the counts per type; type_count_columns reads the ORDER BY).
  if (clauses.size() != 2) return Out();
  const auto* match = std::get_if<Clause::Match>(&clauses[0].v);
  if (match == nullptr || !std::holds_alternative<Clause::Return>(clauses[1].v) || match->where_ ||
      match->pattern.size() != 1 || match->pattern.front().var)
    return Out();
  const Clause::Return& ret = std::get<Clause::Return>(clauses[1].v);
  const auto& elements = match->pattern.front().elements;
  if (elements.size() == 1) {
    const auto* node = std::get_if<NodePattern>(&elements.front());
    if (node == nullptr || node->properties) return Out();
    const auto columns = count_columns(ret, {node->var ? &*node->var : nullptr});
    if (!columns) return Out();
    return node_count(db, *node, *columns);
  }
  if (elements.size() != 3) return Out();
  const auto* left = std::get_if<NodePattern>(&elements[0]);
  const auto* rel = std::get_if<RelationPattern>(&elements[1]);
  const auto* right = std::get_if<NodePattern>(&elements[2]);
  if (left == nullptr || rel == nullptr || right == nullptr || rel->range || rel->properties) return Out();
  for (const NodePattern* n : {left, right})
    if (!n->labels.empty() || n->properties) return Out();
  // (a)-[r]->(a) holds only self-loops.
  if (left->var && right->var && *left->var == *right->var) return Out();
  const std::vector<const std::string*> vars = {left->var ? &*left->var : nullptr, rel->var ? &*rel->var : nullptr,
                                                 right->var ? &*right->var : nullptr};
  const auto columns = count_columns(ret, vars);
  if (!columns) {
    // Counts per type, one arrow.
    if (rel->direction == Direction::AnyD) return Out();
    const auto tc = type_count_columns(ret, rel->var ? &*rel->var : nullptr, vars);
    if (!tc) return Out();
    return type_counts(db, *rel, *tc);
  }
  return relationship_count(db, *rel, *columns);
}

}  // namespace dalq
