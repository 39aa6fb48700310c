// UNWIND in Stage 3: literal lists as value subqueries, bounds of ranges that
// a recursive CTE expands at run time, and the late expansion of any other
// list per binding row through json_each. Also the split of binds column names
// into variable and field.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/staged/stage3/expr.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// One UNWIND clause: its list, its alias and its position in the block.
struct Stage3UnwindItem {
  ir::ResExpr expr;
  std::string alias;
  size_t position = 0;
};

// Alias kinds of a binds schema: 0 node, 1 relationship, 2 row alias, 3 other.
using Stage3AliasKinds = std::map<std::string, uint8_t, std::less<>>;

// The value subquery (one column "value", one row per element) of a literal
// list; nothing when the expression is not a literal list, and the error of
// an element that has no value (a list or map holding an infinity or NaN).
// An arithmetic progression of integers becomes a recursive CTE, so its size
// costs nothing in the SQL text.
Result<std::optional<std::string>, EngineError> literal_list_values_sql(const ir::ResExpr& e);
// Compact JSON text of a literal list or map (or of a constant inside one).
Result<std::string, EngineError> literal_json_text(const ir::ResExpr& e);
// "CROSS JOIN {values} u_{alias}\n" per item; an item that is not a literal
// list is the shape error "UNWIND literal list has unsupported element type".
Result<std::string, EngineError> unwind_literal_list_joins(const std::vector<Stage3UnwindItem>& items);

// SQL of one bound of a range that a recursive CTE expands (start, end or step).
Stage3Sql range_bound_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e);

struct LateUnwindExpansion {
  std::string joins;        // one join line per item, in item order
  Stage3ColumnMap rebound;  // binds column -> its SQL in the expanded row
  // Recursive CTEs (quoted name, body) the joins read; the statement that
  // places the joins puts them in a "WITH RECURSIVE" clause. Empty unless a
  // binds table was given.
  std::vector<std::pair<std::string, std::string>> ctes;
};

// Expands each item per binding row: json_each over the list, alias "u_{A}";
// u_{A}.key is the element's position. `cols` maps every binds column to its
// SQL over the current row; names the items bind (A, A__value, fields of A
// and, for entity aliases, A__id) are rebound in the result.
// Given the binds table the rows come from (read as "b"), a range() whose
// bounds depend only on that row is expanded by a recursive CTE over the
// table instead, so a long range is never built as one list in memory.
Result<LateUnwindExpansion, EngineError> late_unwind_expansion_sql(const Stage3ExprContext& ctx,
                                                                   const Stage3ColumnMap& cols,
                                                                   const std::vector<Stage3UnwindItem>& items,
                                                                   const Stage3AliasKinds& alias_kinds,
                                                                   std::string_view binds_table = {});
// "WITH RECURSIVE\n...\n" of the CTEs, or empty.
std::string late_unwind_with_clause(const LateUnwindExpansion& expansion);
// The UNWINDs over list expressions that a base fill joins: the same
// expansion, given the block's items.
Result<LateUnwindExpansion, EngineError> stage3_dynamic_unwind_joins(const Stage3ExprContext& ctx,
                                                                     const Stage3ColumnMap& cols,
                                                                     const std::vector<Stage3UnwindItem>& items,
                                                                     const Stage3AliasKinds& alias_kinds);

// Id of the node (kind 0) or relationship (kind 1) a runtime value denotes;
// NULL for any other value, and "NULL" for any other kind.
std::string entity_id_of_value_sql(uint8_t kind, std::string_view value);

struct PropertyColumn {
  std::string var;
  std::string key;
  bool relationship = false;
};
// "{var}__{key}" where var is a node variable, else a relationship variable;
// nothing for "id", "value", "__value" and unknown prefixes.
std::optional<PropertyColumn> split_property_column(std::string_view column,
                                                    const std::vector<std::string>& node_names,
                                                    const std::vector<std::string>& rel_names);

}  // namespace dalq
