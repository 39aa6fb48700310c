// Value expressions of writes (CREATE and MERGE properties, SET values) as SQL
// over one binding row of the binds table, and constants as SQL literals in
// the stored encoding, so that equal values compare byte-equal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/property_value.h"
#include "types/result.h"

namespace dalq::staged {

// What the write-expression lowering reads of the block: the binds schema
// (by column name), the names behind variable slots, and the resolved
// property key ids.
struct Stage4ExprEnv {
  std::function<bool(std::string_view)> has_column;
  const std::vector<std::string>* value_names = nullptr;         // Var slots
  const std::vector<std::string>* node_names = nullptr;          // node slots
  const std::vector<std::string>* relationship_names = nullptr;  // relationship slots
  // The id of a property key when the statement resolved it.
  std::function<std::optional<int64_t>(std::string_view)> key_id;
  // The numbers of the paths in scope, whose tables path references read.
  std::vector<uint32_t> path_ids;
  // BIND aliases whose value column holds the bound row's rowid: alias ->
  // bound source; the whole row is read from the source's pad view.
  std::map<std::string, std::string, std::less<>> bound_row_sources;
  // Carried values that may hold a node or relationship (every value name
  // but rows of bound sources and elements of literal lists and ranges).
  std::set<std::string, std::less<>> entity_values;
  // A field of such a value (x.k) reads the entity's stored property as it
  // is when the SQL runs, not the column the binds table holds: a statement
  // run once per binding row then sees what the rows before wrote.
  bool live_entity_fields = false;
};

// Whether the expression reads a field of a carried value that may hold a
// node or relationship (see Stage4ExprEnv::entity_values).
bool expr_reads_entity_value_fields(const ir::ResExpr& e, const Stage4ExprEnv& env);

// SQL of one value and the LEFT JOINs the row-aware form needs after the
// binds table (each a complete "LEFT JOIN ..." clause).
struct WriteExprSql {
  std::string sql;
  std::vector<std::string> joins;
};

// Reads only binds columns; a graph accessor is refused.
Result<std::string, EngineError> stage4_write_expr_sql(const ir::ResExpr& e, const Stage4ExprEnv& env,
                                                       std::string_view row_alias = "b");
// Also reads graph accessors through joins. `alias_counter` numbers the join
// aliases "__p{n}" across one statement so that joins never collide.
// `only_row`: the SQL of the one row number a statement run per binding row
// reads (its joins then read that row's paths alone).
Result<WriteExprSql, EngineError> stage4_write_expr_sql_rows(const ir::ResExpr& e, const Stage4ExprEnv& env,
                                                             uint64_t& alias_counter,
                                                             std::string_view row_alias = "b",
                                                             std::string_view only_row = {});

// True when a graph accessor occurs anywhere inside the expression.
bool expr_has_graph_accessor(const ir::ResExpr& e);

// A constant as the SQL literal of its stored encoding ("NULL" for null).
Result<std::string, EngineError> stage4_const_sql(const PrimV& v);
Result<std::string, EngineError> stage4_property_const_sql(const PropertyValue& v);

// The value as it is stored: runtime JSON lists (tag 0x03) and JSON-array
// lists (tag 0x30) become the canonical stored list encodings (typed numeric
// lists, string lists, generic lists); every other value passes unchanged.
std::string stage4_stored_value_sql(std::string_view value);

// The JSON text of a value (row-map SET, DELETE of expression targets): NULL
// stays NULL, a blob through dalq_value_to_json_text, a text that is valid
// JSON unchanged, another text quoted, anything else as its text.
std::string stage4_json_text_sql(std::string_view value);

// The lowered SQL of an expression prepared for storing: list expressions and
// range() lower to JSON text, which is turned into a list value here so that
// the store keeps a list rather than a text.
std::string stage4_list_text_as_value(const ir::ResExpr& e, std::string sql);

}  // namespace dalq::staged
