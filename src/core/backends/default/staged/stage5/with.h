// The WITH of a staged block: its projection fills the binds table of the
// next block in one INSERT ... SELECT (DISTINCT, ORDER BY, SKIP and LIMIT
// applied, rows renumbered), and the next block's Stage 3 receives that table
// as its seed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/stage5/entry.h"
#include "core/backends/default/staged/stage5/filters.h"
#include "core/backends/default/staged/stage5/scope.h"
#include "core/backends/default/staged/stage_types.h"
#include "core/engine/lower/projection.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq::staged {

// What a WITH hands to the next block.
struct WithHandoff {
  Program steps;                     // DDL, INSERT, path re-keying
  std::string next_binds_table;      // unquoted
  std::vector<std::string> columns;  // target columns in table order (without "__rn")
  std::map<std::string, SqlType> column_types;
  std::map<std::string, std::uint8_t> column_flags;  // 1: may hold NULL or a reference
  // Row aliases carried whole (new alias -> source row alias).
  std::map<std::string, std::string> row_aliases;
  std::vector<std::uint32_t> carried_paths;  // first-seen order

  // The seed of the next block (its own binds table name left empty).
  BlockSeed seed() const;
};

// One column of the next binds table, as a projection item produces it.
struct WithOutputColumn {
  std::string alias;   // column name inside the projection CTEs
  std::string value;   // SQL over the current binds row b
  std::string target;  // column of the next binds table
  std::uint8_t flag = 1;
  SqlType type = SqlType::Blob;
  // A computed node or relationship: `value` is its reference and the
  // target its id column.
  bool entity = false;
};

// The id a computed entity column stores, from its value.
std::string entity_column_id_sql(std::string_view value);
// The block's node and relationship variables, as the lowering told them
// apart when it placed computed entities (values are none).
lower::BlockVarKind stage5_var_kind(const Stage5Scope& s);

// The column a non-aggregate item becomes, or nothing for items that carry
// no column (paths, which follow the rows through their path table). Row
// aliases carried whole are recorded in `row_aliases`, carried paths in
// `paths`.
Result<std::optional<WithOutputColumn>, EngineError> with_item_column(const Stage5Scope& scope, JoinRegistry& joins,
                                                                      const lower::LoweredProjection& proj,
                                                                      const ir::ReturnItem& item,
                                                                      std::map<std::string, std::string>& row_aliases,
                                                                      std::vector<std::uint32_t>& paths);

// The WHERE over the current binds row of a WITH's projection: the
// conditions Stage 3 left to the projection and, when given, the WITH's own
// filter (its names are the projection's aliases, `values` gives their SQL).
// "WHERE ...\n" or "".
Result<std::string, EngineError> with_binds_where_sql(const Stage5Scope& scope, JoinRegistry& joins,
                                                      const WhereValueMap& values, const NumericNameSet& numeric,
                                                      const lower::ProjectionFilter* filter);

// WITH without aggregates.
Result<WithHandoff, EngineError> emit_with_projection(const Stage5Scope& scope, const lower::LoweredProjection& proj);

// The Stage 5 result of a WITH (with or without aggregates).
Result<Stage5Output, EngineError> stage5_emit_with(const Stage5Scope& scope, const lower::LoweredProjection& proj);

// The re-keying step of a carried named path table: its rows follow the new
// rows through "__src_rn".
std::string with_path_rekey_sql(std::uint32_t path_var, std::string_view next_table);

}  // namespace dalq::staged
