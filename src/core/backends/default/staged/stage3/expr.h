// Scalar expressions of Stage 3: one resolved IR expression to one SQL
// expression evaluated per row inside the statements that fill a binds table
// (above all the list of an UNWIND that is not a literal). The lowering only
// builds text; names are read through a column map the caller fills.
//
// Value forms of the produced SQL: NULL is NULL; booleans are the blobs X'01'
// and X'00' (comparisons included, so that a comparison used as a value is a
// boolean and not the integer 1); lists and maps are JSON value blobs (tag
// 0x03); node and relationship references are the 0x80/0x81 blobs. Where a
// truth value is consumed, stage3_truth_sql accepts both the blob and the
// integer 1/0 form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// Binds column name ("x", "{a}__value", "{a}__{f}", "{v}__id") to the SQL that
// reads it in the current Stage 3 statement. Scopes that rebind names
// (comprehensions, late expansion) work on a copy.
using Stage3ColumnMap = std::map<std::string, std::string, std::less<>>;

// The read shape as the lowering sees it: variable names by variable number,
// and which of them a pattern element of the shape binds.
struct Stage3ShapeVars {
  std::vector<std::string> node_names;
  std::vector<std::string> rel_names;
  // Node variables bound by a node pattern element or as an endpoint of a
  // relationship element; relationship variables bound by an element.
  std::set<size_t> pattern_nodes;
  std::set<size_t> pattern_rels;
};

// What the lowering reads of its block.
struct Stage3ExprContext {
  // Scalar variable names by slot (IRExprT::Var carries the slot).
  std::vector<std::string> scalar_names;
  // Absent when the block has no read shape.
  std::optional<Stage3ShapeVars> read_shape;
  // Resolved property key ids. When set, a property read uses the id as a
  // number (a key missing from it exists nowhere, so the read is NULL); when
  // not set, the key is looked up in the "__dalq_stage3_key_names" table.
  const std::map<std::string, int64_t, std::less<>>* key_ids = nullptr;
  // Resolved label ids: a label test reads them (Stage 3 SQL names no
  // dictionary table); a label missing from them is on no node.
  const std::map<std::string, int64_t, std::less<>>* label_ids = nullptr;
  // Resolved relationship type ids, for the patterns of pattern counts and
  // comprehensions; a type missing from them is on no relationship.
  const std::map<std::string, int64_t, std::less<>>* rel_type_ids = nullptr;
  // When set (a WHERE comparing values), a node or relationship reads as its
  // value and a named path as its value (not as references resolved after
  // the block), the path from the column stage3_path_elements_column() names:
  // the caller reads it once per binds row (stage3_with_path_elements), which
  // keeps the SQL shallow. Each path read is added here.
  // Each such value read, as column name -> its SQL over the binds row.
  std::map<std::string, std::string>* path_values = nullptr;
};

// The column of the path's elements (a JSON array; NULL for a row without the
// path) under stage3_with_path_elements.
std::string stage3_path_elements_column(ir::Slot path);
// sql evaluated over one row holding the values read (binds rows aliased b).
std::string stage3_with_path_elements(const std::map<std::string, std::string>& values, std::string_view sql);

// The kind member ("__dalq$type") of a value that is a JSON document (a
// node, relationship or path as a value); NULL for any other value.
std::string stage3_value_kind_sql(std::string_view value_sql);

using Stage3Sql = Result<std::string, EngineError>;

// InvalidQuery "unsupported Stage3 shape: {0}".
EngineError stage3_expr_shape_error(std::string_view what);

// An infinity or NaN where it needs a form it has not (a property value, an
// element of a list or map): the text the same value computed as the
// statement runs fails with (kNoFormForNonFinite).
EngineError non_finite_value_error();

// The lowering (value form, see above).
Stage3Sql stage3_unwind_expr_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e);
// The same inside list comprehensions whose variables (innermost last) the
// column map holds under their names: a pattern in e may read them.
Stage3Sql stage3_unwind_expr_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e,
                                 std::vector<std::string> iterators);
// The same expression read as a condition: SQL truth value 1, 0 or NULL.
Stage3Sql stage3_predicate_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, const ir::ResExpr& e);

// Graph accessors over the binds row's id columns.
Stage3Sql stage3_graph_access_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols,
                                  const ir::Graph<ir::Slot>& g);
// Id expression of a node or relationship variable of the read shape.
Stage3Sql stage3_runtime_graph_ref_id_sql(const Stage3ExprContext& ctx, const Stage3ColumnMap& cols, ir::Slot var,
                                          bool is_node);

// A Const, PropertyConst, List or Map constant as an SQL value (lists and maps
// as JSON value blobs); anything else is a shape error.
Stage3Sql stage3_literal_value_sql(const ir::ResExpr& e);

// -- snippets over already lowered SQL
// Boolean blob or integer 1/0 to the truth value 1/0/NULL (anything else NULL).
std::string stage3_truth_sql(std::string_view x);
// range(a, b, c) as a JSON value blob list; NULL for a NULL bound or a zero step.
std::string stage3_range_list_sql(std::string_view start, std::string_view end, std::string_view step);
std::string stage3_single_sql(std::string_view json);
// The JSON array text a comprehension or json_each walks: the value's array,
// an empty array for NULL and for anything that is not a list.
std::string stage3_comprehension_source_sql(std::string_view x);

// type() of a relationship id, read from the statement's copy of the type
// names: Stage 3 SQL never reads the dictionary tables themselves.
std::string stage3_edge_type_name_sql(std::string_view edge_id);
// Stage 3's copy of the key names (id, name), as SQL.
std::string stage3_key_names_table();
// x[k] for lists, maps, temporals, nodes and relationships (dictionary-free).
// key_id: the SQL of the key's dictionary id when the key is known (else the
// id is read from the key-name table).
std::string stage3_subscript_sql(std::string_view x, std::string_view key,
                                 const std::optional<std::string>& key_id = std::nullopt);
std::string stage3_keys_sql(std::string_view x);
// keys(n) / keys(r) of an id, as a JSON value blob.
std::string stage3_keys_json_sql(bool is_node, std::string_view id);
// The runtime value of a node or relationship (tagged entity blob) for path
// lists; it reads the statement's copies of the key and type names.
std::string stage3_entity_json_sql(bool is_node, std::string_view id);
// The JSON text of a node or relationship as an element of a list value (the
// id must not be NULL).
std::string stage3_entity_element_json(bool is_node, std::string_view id);
std::string stage3_json_array_sql(const std::vector<std::string>& items);
std::string stage3_json_object_sql(const std::vector<std::pair<std::string, std::string>>& pairs);
// True when the lowering of the expression reads property key names through
// the "__dalq_stage3_key_names" table: keys() and subscripts of values,
// keys() of a variable, and property reads when no key ids are given. The
// statement must fill that table before such SQL runs.
bool stage3_expr_needs_key_names(const ir::ResExpr& e, bool have_key_ids);

// Key id of a key name in Stage 3 SQL (the key-name table).
std::string stage3_key_id_sql(std::string_view key_sql);

}  // namespace dalq
