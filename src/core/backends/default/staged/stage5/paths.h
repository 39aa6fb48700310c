// Path values of a staged projection: a variable-length path rebuilt from its
// start-node column and walked relationship ids, and a named path read from
// its "__path_{id}" table (one row per element of every binding row). Path
// values are tagged path blobs; nodes(p) and relationships(p) JSON-value
// blobs; length(p) an integer. All NULL for a binding row without a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/backends/default/staged/stage5/scope.h"

namespace dalq {

inline constexpr std::string_view kCurrentRow = "b.\"__rn\"";

std::string varlen_path_json_sql(const Stage5VarlenPath& p);
std::string varlen_path_nodes_sql(const Stage5VarlenPath& p);
std::string varlen_path_relationships_sql(const Stage5VarlenPath& p);
std::string varlen_path_length_sql(const Stage5VarlenPath& p);

// The quoted "__path_{id}".
std::string path_table_name(uint32_t path_var);
// The path number and the binds row a path reference blob x points at
// (payload "{id}" or "{id}:{row}"; without a row, `row`).
std::string path_reference_id_sql(std::string_view x);
std::string path_reference_row_sql(std::string_view x, std::string_view row);
std::string named_path_exists_sql(std::string_view table, std::string_view row);
std::string named_path_json_sql(std::string_view table, std::string_view row);
// nodes(p), relationships(p) and length(p) of a named path for a row (the
// current binds row unless given).
std::string named_path_nodes_sql(std::string_view table, std::string_view row = kCurrentRow);
std::string named_path_relationships_sql(std::string_view table, std::string_view row = kCurrentRow);
std::string named_path_length_sql(std::string_view table, std::string_view row = kCurrentRow);

enum class PathPart : uint8_t { Value, Nodes, Relationships, Length };

// A part of a named path for every binding row at once: a derived table of
// "__rn" and the part's text "v", one row per binding row that has the path.
// Joined to the binds row, it keeps the element rendering out of the
// expressions that read the part (which SQLite would otherwise have to parse
// nested inside them). With `only_row` (the SQL of one row number) the table
// holds that row's path alone: a statement run once per binding row reads
// its own path, not every path again.
std::string named_path_part_rows_sql(std::string_view table, PathPart part, std::string_view only_row = {});
// The part's value from the "v" column of that table (NULL without a path).
std::string named_path_part_value_sql(std::string_view column, PathPart part);
// The part of the path with that id for the current row, through a join of
// the registry when the path is a named one.
std::string path_part_joined_sql(const Stage5Scope& scope, JoinRegistry& joins, uint32_t path_var, PathPart part);
// The part of the path with that id for the current row: the variable-length
// form when the block has one for it, else the named form.
std::string path_part_sql(const Stage5Scope& scope, uint32_t path_var, PathPart part);
// The path value of a path variable given by name for a row; nothing when the
// name is no path variable of the block.
std::optional<std::string> path_value_of_var_sql(const Stage5Scope& scope, std::string_view name,
                                                 std::string_view row);
// The id of a path variable given by name for the current row; nothing when
// the name is no path variable of the block.
std::optional<uint32_t> path_var_id(const Stage5Scope& scope, std::string_view name);


}  // namespace dalq
