// Routines that Stage 3 and Stage 4 emitters share: relationship type ids,
// relationship uniqueness conditions, name numbering, indentation, the word
// test of the dictionary check, and the Stage 4 error and type-id lookups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/staged/block_plan.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// The type id in decimal, or a subselect on edge_type that finds no row for
// an unknown name.
std::string stage3_edge_type_id_sql(const StageContext& ctx, const std::string& type);
// "{alias}.type_id = {id}" per name.
std::vector<std::string> stage3_edge_type_equals_list(const StageContext& ctx, std::string_view alias,
                                                      const std::vector<std::string>& types);
// " AND {alias}.id <> ({earlier})" per earlier relationship id expression.
std::string stage3_edge_uniqueness_sql(std::string_view alias, const std::vector<std::string>& earlier);
// The alias is a row alias bound to a source whose name is a plain identifier.
bool has_row_source_column(const BlockPlan& plan, const std::string& name);
// numbered_name with the cell's value; the cell advances.
std::string take_numbered_name(std::uint64_t& counter, std::string_view prefix);
// Every line prefixed with n spaces.
std::string indent_sql_lines(std::string_view text, std::size_t n);
// a-z, 0-9 and "_" (upper case does not join a word).
bool is_sql_word_char(char c);
// Rewrites the alias "np." of a lookup condition to "{alias}.", leaving text
// literals untouched.
std::string replace_np_alias(std::string_view condition, std::string_view alias);

// Whether the names hold the name.
bool names_contain(const std::vector<std::string>& names, const std::string& name);

// The edge indexes a relationship step reads through: by its start node, or
// by its end node (each with the type and the other end).
inline constexpr std::string_view kEdgeFromIndex = "idx_edge_from_type_to_id";
inline constexpr std::string_view kEdgeToIndex = "idx_edge_to_type_from_id";

// Appends a step that runs the SQL, unless it is only white space.
void push_exec_sql(Program& steps, std::string sql);

EngineError stage4_unsupported_shape(std::string_view message);
Result<std::int64_t, EngineError> stage4_edge_type_id(const StageContext& ctx, const std::string& type);

}  // namespace dalq::staged
