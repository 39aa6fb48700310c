#include "core/backends/default/index/procedure_projection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backends/default/runtime/op.h"
#include "types/sql_quote.h"

namespace dalq {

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

Result<ProcedureProjection, EngineError> procedure_return_projection(const Clause::Return* ret, EntityKind kind,
                                                                     const std::string& entity,
                                                                     const std::string& score,
                                                                     const std::string& procedure) {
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
    return out;
  }
  if (ret->distinct || !ret->order_by.empty())
    return make_err(
        EngineError::invalid_query(fmt::format("{} RETURN currently does not support DISTINCT or ORDER BY", procedure)));
  if (ret->exprs.empty())
    return make_err(EngineError::invalid_query(fmt::format("{} RETURN must project entity and/or score", procedure)));
  std::vector<std::string> items;
  for (const AnalyzedExpr& e : ret->exprs) {
    auto item = item_variable(e);
    if (item && item->second == entity) {
      items.push_back(fmt::format("{} AS {}", json, quote_sql_ident(item->first)));
      out.kinds.push_back(entity_kind);
      out.values = entity_values;
    } else if (item && item->second == score) {
      items.push_back(fmt::format("r.score AS {}", quote_sql_ident(item->first)));
      out.kinds.push_back(0);
    } else {
      return make_err(EngineError::invalid_query(
          fmt::format("{} RETURN currently supports only the yielded entity and score variables", procedure)));
    }
  }
  out.select = fmt::format("{}", fmt::join(items, ", "));
  if (ret->skip) out.skip = DALQ_TRY(non_negative_integer_literal(*ret->skip, "SKIP", procedure));
  if (ret->limit) out.limit = DALQ_TRY(non_negative_integer_literal(*ret->limit, "LIMIT", procedure));
  return out;
}

std::string procedure_select_sql(const ProcedureProjection& proj, std::string_view results_table,
                                 std::string_view order_by) {
  std::string sql = fmt::format("SELECT {0}\n           FROM {1} AS r\n          ORDER BY {2}", proj.select,
                                quote_sql_ident(results_table), order_by);
  if (proj.limit) sql += fmt::format(" LIMIT {}", *proj.limit);
  else if (proj.skip) sql += " LIMIT -1";
  if (proj.skip && *proj.skip != 0) sql += fmt::format(" OFFSET {}", *proj.skip);
  sql += ";";
  return sql;
}

}  // namespace dalq
