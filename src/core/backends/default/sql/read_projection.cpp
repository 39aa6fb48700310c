#include "core/backends/default/sql/read_projection.h"

#include <fmt/format.h>

#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "types/sql_quote.h"

namespace dalq {

bool is_internal_sort_alias(std::string_view alias) {
  return alias.rfind("__ob_", 0) == 0 || alias.rfind("__agg_", 0) == 0;
}

void sql_order_by(std::string& out, const lower::LoweredProjection& plan) {
  if (plan.order_by.empty()) return;
  out += "\nORDER BY ";
  for (size_t i = 0; i < plan.order_by.size(); ++i) {
    const auto& k = plan.order_by[i];
    if (i) out += ", ";
    out += sql_sort_key(quote_sql_ident(k.name));
    out += k.direction == lower::SortDirection::Desc ? " DESC" : " ASC";
  }
  out += '\n';
}

Status<EngineError> sql_skip_limit(std::string& out, const lower::LoweredProjection& plan) {
  std::optional<std::string> skip, limit;
  if (plan.skip) {
    auto r = outer_scalar_expr_sql(*plan.skip);
    if (!r) return make_err(std::move(r).error());
    skip = std::move(r).value();
  }
  if (plan.limit) {
    auto r = outer_scalar_expr_sql(*plan.limit);
    if (!r) return make_err(std::move(r).error());
    limit = std::move(r).value();
  }
  if (skip) skip = sql_skip_limit_count(*skip);
  if (limit) limit = sql_skip_limit_count(*limit);
  if (skip && limit) out += fmt::format("LIMIT {} OFFSET {}\n", *limit, *skip);
  else if (skip) out += fmt::format("LIMIT -1 OFFSET {}\n", *skip);
  else if (limit) out += fmt::format("LIMIT {}\n", *limit);
  return Unit{};
}

bool needs_proj_wrap(const lower::LoweredProjection& plan) {
  if (!plan.order_by.empty()) return true;
  for (const auto& item : plan.items) {
    if (is_internal_sort_alias(ir::return_item_alias(item))) return true;
    if (const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v); s && s->phase == ir::ProjectionPhase::PostAgg)
      return true;
  }
  return false;
}

namespace {
std::string_view trim_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}
}  // namespace

Result<std::string, EngineError> outer_proj_select(const lower::LoweredProjection& plan, std::string_view source) {
  std::string cols;
  // A hidden sort key computed after aggregation (ORDER BY v + count(*)) is
  // a column of one more layer over __proj, so ORDER BY can read it.
  std::string hidden_post;
  for (const auto& item : plan.items) {
    const std::string& alias = ir::return_item_alias(item);
    const auto* s = std::get_if<ir::ReturnItem::Scalar>(&item.v);
    const bool post = s && s->phase == ir::ProjectionPhase::PostAgg;
    if (is_internal_sort_alias(alias) && !post) continue;
    std::string value = quote_sql_ident(alias);
    if (post) {
      auto r = outer_scalar_expr_sql(s->expr);
      if (!r) return make_err(std::move(r).error());
      value = fmt::format("{} AS {}", *r, quote_sql_ident(alias));
    }
    if (is_internal_sort_alias(alias)) {
      hidden_post += ", " + value;
    } else {
      if (!cols.empty()) cols += ", ";
      cols += value;
    }
  }
  if (cols.empty()) cols = "1 AS _";
  const std::string from = hidden_post.empty() ? std::string(source)
                                               : fmt::format("(SELECT *{} FROM {}) AS __proj", hidden_post, source);
  return fmt::format("SELECT {}{}\nFROM {}", plan.distinct ? "DISTINCT " : "", cols, from);
}

Result<std::string, EngineError> wrap_proj(std::string_view select_sql, const lower::LoweredProjection& plan) {
  std::string tail;
  sql_order_by(tail, plan);
  if (auto st = sql_skip_limit(tail, plan); !st) return make_err(std::move(st).error());
  const size_t at = select_sql.find(kMainSelectMarker);
  if (at == std::string_view::npos)
    return make_err(EngineError::internal("emit_read: missing main SELECT marker (\\nSELECT\\n)"));
  const std::string_view ctes = trim_newlines(select_sql.substr(0, at));
  // The marker's own SELECT keyword starts the main query.
  const std::string_view main = trim_newlines(select_sql.substr(at + 1));
  auto outer = outer_proj_select(plan, "__proj");
  if (!outer) return make_err(std::move(outer).error());
  std::string out = ctes.empty() ? fmt::format("WITH __proj AS (\n{}\n)\n{}", main, *outer)
                                 : fmt::format("{},\n__proj AS (\n{}\n)\n{}", ctes, main, *outer);
  if (!tail.empty() && tail.front() != '\n') out += '\n';
  out += tail;
  return out;
}

std::string sql_unpositional_term(std::string_view term) {
  std::string_view t = term;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.remove_suffix(1);
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  bool digits = !t.empty();
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  if (digits) return fmt::format("({} + 0)", term);
  return std::string(term);
}

}  // namespace dalq
