/*
 * Builds small pieces of SQL text and does the lookups that stage emitters splice into larger
 * statements: edge type and uniqueness conditions, indentation, alias rewriting and numbered
 * names. The functions hold no state of their own; what they need comes from the context, the plan
 * or a counter passed in. The two type-id lookups differ on an unknown name: one gives SQL that
 * finds no row, the other an error.
 */
#include "core/backends/default/staged/stage3/shared.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

std::string stage3_edge_type_id_sql(const StageContext& ctx, const std::string& type) {
  if (auto id = ctx.rel_type_id(type)) return std::to_string(*id);
  // The subselect yields NULL when no row has this type, so a comparison with it is not true and
  // the row is dropped, while the statement itself still runs.
  return fmt::format("(SELECT id FROM edge_type WHERE type = {})", quote_sql_string(type));
}

std::vector<std::string> stage3_edge_type_equals_list(const StageContext& ctx, std::string_view alias,
                                                      const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(fmt::format("{}.type_id = {}", alias, stage3_edge_type_id_sql(ctx, t)));
  return out;
}

std::string stage3_edge_uniqueness_sql(std::string_view alias, const std::vector<std::string>& earlier) {
  std::string out;
  for (const auto& e : earlier) out += fmt::format(" AND {}.id <> ({})", alias, e);
  return out;
}

bool has_row_source_column(const BlockPlan& plan, const std::string& name) {
  auto it = plan.row_sources.find(name);
  return it != plan.row_sources.end();
}

std::string take_numbered_name(std::uint64_t& counter, std::string_view prefix) { return numbered_name(counter, prefix); }

std::string indent_sql_lines(std::string_view text, std::size_t n) {
  const std::string pad(n, ' ');
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    // start is 0 on the first pass alone, so the line break goes between lines and not before the
    // first. Text ending in a break gives a last line of padding only, and empty text gives the
    // padding itself.
    if (start) out += '\n';
    out += pad;
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool is_sql_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

std::string replace_np_alias(std::string_view condition, std::string_view alias) {
  std::string out;
  out.reserve(condition.size() + 16);
  bool in_text = false;
  for (std::size_t i = 0; i < condition.size(); ++i) {
    const char c = condition[i];
    if (in_text) {
      out += c;
      if (c == '\'') {
        // A doubled quote inside a literal is an escaped quote: in 'it''s np.x' both are copied at
        // once and the literal goes on, so its np. stays as it is.
        if (i + 1 < condition.size() && condition[i + 1] == '\'') out += condition[++i];
        else in_text = false;
      }
      continue;
    }
    if (c == '\'') {
      in_text = true;
      out += c;
      continue;
    }
    // An np. that ends a longer name, as in xnp.id or Snp.id, or that follows a double quote, is
    // not the alias.
    const bool word_before = i > 0 && (is_sql_word_char(condition[i - 1]) ||
                                       (condition[i - 1] >= 'A' && condition[i - 1] <= 'Z') || condition[i - 1] == '"');
    if (!word_before && condition.substr(i, 3) == "np.") {
      out += alias;
      out += '.';
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

EngineError stage4_unsupported_shape(std::string_view message) {
  return EngineError::invalid_query(fmt::format("unsupported Stage4 shape: {}", message));
}

Result<std::int64_t, EngineError> stage4_edge_type_id(const StageContext& ctx, const std::string& type) {
  if (auto id = ctx.rel_type_id(type)) return *id;
  return make_err(EngineError::internal(fmt::format("missing edge_type_id for '{}'", type)));
}

bool names_contain(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void push_exec_sql(Program& steps, std::string sql) {
  if (sql.find_first_not_of(" \t\r\n") != std::string::npos) steps.push_back(op::Exec{std::move(sql)});
}

}  // namespace dalq::staged
