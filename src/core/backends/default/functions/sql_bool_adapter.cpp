/*
 * Builds SQL text by pasting a comparison into a fixed CASE, whose parentheses keep it a single
 * operand.
 */
#include "core/backends/default/functions/sql_bool_adapter.h"

namespace dalq {

std::string comparison_as_bool_blob_sql(std::string_view comparison_sql) {
  std::string out;
  // The fixed text around the operand takes 47 bytes, so the appends never reallocate.
  out.reserve(comparison_sql.size() + 48);
  out.append("CASE (").append(comparison_sql).append(") WHEN 1 THEN X'01' WHEN 0 THEN X'00' END");
  return out;
}

std::string comparison_as_json_bool_sql(std::string_view comparison_sql) {
  std::string out;
  out.reserve(comparison_sql.size() + 64);
  // There is no ELSE, so a NULL comparison matches neither WHEN and yields NULL.
  out.append("CASE (").append(comparison_sql).append(") WHEN 1 THEN json('true') WHEN 0 THEN json('false') END");
  return out;
}

}  // namespace dalq
