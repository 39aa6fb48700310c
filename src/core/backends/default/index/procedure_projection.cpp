#include "core/backends/default/index/procedure_projection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/op.h"
#include "core/backends/default/runtime/reads/fast_paths.h"
#include "core/backends/default/runtime/reads/read_parts.h"
#include "core/database.h"
#include "types/sql_quote.h"

namespace dalq {

using read_parts::item_parts;
using read_parts::property_access_parts;
using read_parts::var_name;

namespace {

// The name a RETURN item projects and the variable it names, when it is a
// bare or aliased variable.
std::optional<std::pair<std::string, std::string>> item_variable(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<VarE>(&e.v)) return std::make_pair(v->name, v->name);
  if (const auto* a = std::get_if<AliasE>(&e.v))
    if (const auto* v = std::get_if<VarE>(&a->expr->v)) return std::make_pair(a->name, v->name);
  return std::nullopt;
}

}  // namespace

Status<std::string> procedure_step_error(Status<std::string> s) {
  if (!s.ok()) return make_err(native_step_failure(s.error()));
  return s;
}

// A non-negative integer literal, or "{proc} {what} must be a non-negative integer literal".
Result<uint64_t, EngineError> non_negative_integer_literal(const AnalyzedExpr& e, std::string_view what,
                                                           std::string_view procedure) {
  if (const auto* v = std::get_if<ValueE>(&e.v))
    if (const auto* i = std::get_if<IntV>(&v->value); i && i->value >= 0) return static_cast<uint64_t>(i->value);
  return make_err(
      EngineError::invalid_query(fmt::format("{} {} must be a non-negative integer literal", procedure, what)));
}

bool passes_names_on(const Clause::With& w) {
  // With the read fast paths switched off the general compiler answers it.
  if (!read_fast_path_enabled()) return false;
  if (w.distinct || w.where_ || !w.order_by.empty() || w.skip || w.limit || w.exprs.empty()) return false;
  for (const AnalyzedExpr& e : w.exprs) {
    const auto item = item_variable(e);
    if (!item || item->first != item->second) return false;
  }
  return true;
}

Result<std::optional<ProcedureProjection>, EngineError> procedure_return_projection(
    Database& db, const Clause::Return* ret, EntityKind kind, const std::string& entity, const std::string& score,
    const std::string& procedure, bool decline) {
  using Out = std::optional<ProcedureProjection>;
  // The entity as the value blob of a node (0x33) or relationship (0x34),
  // as every read road returns one, which the search writes beside each hit.
  const std::string json = "r.value";
  const uint8_t entity_kind = kind == EntityKind::Node ? 1 : 2;
  const ResultValues entity_values = kind == EntityKind::Node ? ResultValues::Nodes : ResultValues::Relationships;
  ProcedureProjection out;
  if (ret == nullptr) {
    out.select = fmt::format("{} AS {}, r.score AS {}", json, quote_sql_ident(entity), quote_sql_ident(score));
    out.kinds = {entity_kind, 0};
    out.values = entity_values;
    out.reads_score = true;
    return Out(std::move(out));
  }
  const auto refuse = [&](std::string message) -> Result<Out, EngineError> {
    if (decline) return Out();
    return make_err(EngineError::invalid_query(fmt::format("{} RETURN {}", procedure, message)));
  };
  if (ret->distinct) return refuse("currently does not support DISTINCT or ORDER BY");
  if (ret->exprs.empty()) return refuse("must project entity and/or score");
  // A property of the yielded entity, read by the hit's id from its row,
  // joined once per key however many items and sort keys read it (the
  // table's key, so at most one row): the key's id when the dictionary
  // holds it, else its row looked up when the SELECT runs (no row: NULL).
  std::vector<std::pair<std::string, std::string>> joined;  // key, column
  const auto property = [&](const std::string& key) -> Result<std::string, EngineError> {
    for (const auto& [k, column] : joined)
      if (k == key) return column;
    const auto id = lookup_key_id(db.catalog, db.conn(), key);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    const std::string key_sql =
        id.value() ? std::to_string(*id.value()) : fmt::format("(SELECT id FROM key_dict WHERE name = {})", quote_sql_string(key));
    const std::string alias = fmt::format("p{}", joined.size());
    out.joins += kind == EntityKind::Node
                     ? fmt::format(" LEFT JOIN node_property AS {0} ON {0}.node_id = r.node_id AND {0}.key_id = {1}",
                                   alias, key_sql)
                     : fmt::format(" LEFT JOIN edge_property AS {0} ON {0}.edge_id = r.node_id AND {0}.key_id = {1}",
                                   alias, key_sql);
    joined.emplace_back(key, alias + ".value");
    return joined.back().second;
  };
  std::vector<std::string> items;
  // Each item's column name and SQL, for an ORDER BY that names a column.
  std::vector<std::pair<std::string, std::string>> columns;
  for (const AnalyzedExpr& e : ret->exprs) {
    auto item = item_variable(e);
    if (item && item->second == entity) {
      items.push_back(fmt::format("{} AS {}", json, quote_sql_ident(item->first)));
      out.kinds.push_back(entity_kind);
      out.values = entity_values;
      columns.emplace_back(item->first, std::string());  // not a sort key
      continue;
    }
    if (item && item->second == score) {
      items.push_back(fmt::format("r.score AS {}", quote_sql_ident(item->first)));
      out.kinds.push_back(0);
      columns.emplace_back(item->first, "r.score");
      out.reads_score = true;
      continue;
    }
    const auto parts = item_parts(e);
    const auto prop = parts ? property_access_parts(*parts->first) : std::nullopt;
    if (!prop || prop->first != entity)
      return refuse("currently supports only the yielded entity and score variables and properties of the entity");
    std::string sql = DALQ_TRY(property(prop->second));
    items.push_back(fmt::format("{} AS {}", sql, quote_sql_ident(parts->second)));
    out.kinds.push_back(0);
    columns.emplace_back(parts->second, std::move(sql));
  }
  // ORDER BY a column's name, the score, or a property of the entity, each
  // by the language's order of values; only the score descending alone is
  // the hits' own order.
  std::vector<std::string> keys;
  bool hit_order = ret->order_by.size() == 1 && ret->order_by.front().order == Clause::SortOrder::Descending;
  for (const Clause::OrderBy& o : ret->order_by) {
    std::string sql;
    if (const std::string* v = var_name(o.expr)) {
      for (const auto& [name, column] : columns)
        if (name == *v && sql.empty()) sql = column.empty() ? "-" : column;
      if (sql.empty() && *v == score) sql = "r.score";
      if (sql == "-") sql.clear();
    } else if (const auto prop = property_access_parts(o.expr); prop && prop->first == entity) {
      sql = DALQ_TRY(property(prop->second));
    }
    if (sql.empty()) return refuse("currently does not support DISTINCT or ORDER BY");
    hit_order = hit_order && sql == "r.score";
    out.reads_score = out.reads_score || sql == "r.score";
    const bool desc = o.order == Clause::SortOrder::Descending;
    keys.push_back(sql == "r.score" ? fmt::format("r.score {}", desc ? "DESC" : "ASC")
                                    : fmt::format("dalq_cypher_sort_key({}) {}", sql, desc ? "DESC" : "ASC"));
  }
  if (!keys.empty() && !hit_order) out.order_by = fmt::format("{}", fmt::join(keys, ", "));
  out.select = fmt::format("{}", fmt::join(items, ", "));
  if (ret->skip) out.skip = DALQ_TRY(non_negative_integer_literal(*ret->skip, "SKIP", procedure));
  if (ret->limit) out.limit = DALQ_TRY(non_negative_integer_literal(*ret->limit, "LIMIT", procedure));
  return Out(std::move(out));
}

std::string procedure_select_sql(const ProcedureProjection& proj, std::string_view results_table,
                                 std::string_view order_by) {
  const std::string order =
      proj.order_by.empty() ? std::string(order_by) : fmt::format("{}, {}", proj.order_by, order_by);
  std::string sql = fmt::format("SELECT {0}\n           FROM {1} AS r{2}\n          ORDER BY {3}", proj.select,
                                quote_sql_ident(results_table), proj.joins, order);
  if (proj.limit) sql += fmt::format(" LIMIT {}", *proj.limit);
  else if (proj.skip) sql += " LIMIT -1";
  if (proj.skip && *proj.skip != 0) sql += fmt::format(" OFFSET {}", *proj.skip);
  sql += ";";
  return sql;
}

}  // namespace dalq
