// Names, identifiers and small SQL fragments that every Stage 3 emitter shares,
// and the recognizers that tell whether a fast shape applies to a filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/staged/stage_types.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"

namespace dalq::staged {

// InvalidQuery "unsupported Stage3 shape: {message}".
EngineError stage3_unsupported_shape(std::string_view message);

// Removes up to four layers of surrounding double quotes (each with its
// doubled inner quotes undone) from the name.
std::string unquote_ident(std::string_view name);
// quote_sql_ident of unquote_ident: a name given quoted is not quoted twice.
std::string quote_ident_normalized(std::string_view name);
// The name trimmed of white space and of surrounding quote characters
// (", ' or `) when the rest is [A-Za-z_][A-Za-z0-9_]*; none otherwise.
std::optional<std::string> bare_identifier(std::string_view text);
// [A-Za-z_][A-Za-z0-9_]* after trimming white space.
bool is_plain_identifier(std::string_view text);
// The text as a JSON string literal.
std::string json_string_literal(std::string_view text);

// Empty names at position i become "__anon_n{i}" / "__anon_r{i}".
std::vector<std::string> node_names_with_anon(const std::vector<std::string>& names);
std::vector<std::string> rel_names_with_anon(const std::vector<std::string>& names);

// The quoted "__rn" then every quoted binds column, joined with ", ".
std::string binds_insert_columns(const BindsSchema& schema);
// "WITH\n{name} AS (\n{body}\n),\n...\n"; empty for no entry.
std::string with_clause_sql(const std::vector<std::pair<std::string, std::string>>& ctes);
// "edge {alias} INDEXED BY {index}".
std::string edge_with_index_sql(std::string_view alias, std::string_view index);

// SQL literal of an integer or float constant; none for other kinds.
std::optional<std::string> numeric_constant_literal(const PrimV& v);
// SQL literal of a text constant; none for other kinds.
std::optional<std::string> text_constant_literal(const PrimV& v);

// A predicate, or an AND of simple conjunctions.
bool is_simple_conjunction(const ir::ResFilter& f);

// The operand is a property of a node variable: (variable, key).
std::optional<std::pair<ir::Slot, std::string>> node_property_operand(const ir::ResOperand& o);
// The operand is a property of relationship variable `var` (directly or as a
// graph property expression): its key.
std::optional<std::string> rel_property_of(const ir::ResOperand& o, ir::Slot var);

struct NumericComparison {
  std::string key;
  ir::Slot var = 0;
  bool is_float = false;
  double value = 0.0;
  std::int64_t int_value = 0;
};
// A node property on one side and an integer or float constant on the other.
std::optional<NumericComparison> numeric_comparison(const ir::ResPredicate& p);

}  // namespace dalq::staged
