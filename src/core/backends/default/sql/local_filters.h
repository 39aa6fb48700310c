// Local filters: one predicate of a MATCH pattern on a single node or
// relationship (a property comparison, a label test, type(r), id(x)) written
// as JOIN lines on node_property / edge_property appended to a FROM text the
// caller owns, plus at most one extra condition for the caller's WHERE. Every
// value test checks the storage class first, so comparisons never cross value
// kinds and the partial indexes stay usable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/backends/default/sql/filter_ctes.h"
#include "core/engine/ir/ir.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// The entity under test. A node context has entity id column node_id; a
// relationship context reads edge_property by edge_id with entity id column id.
struct LocalFilterContext {
  std::string entity_alias;
  std::string entity_id_column;
  std::string property_table;
  std::string owner_column;
  // The entity's table, for a filter whose property rows are read first:
  // given this and an empty `from`, the first property join written is the
  // FROM ("  FROM {property_table} {alias}"), and the entity's table follows
  // it as "  CROSS JOIN {entity_table} {entity_alias} ON ...", so SQLite
  // reads the property rows and finds each entity by its id.
  std::string entity_table;
};

// Appends JOIN lines (two leading blanks, trailing newline) to from and
// returns the condition the caller ANDs into the same SELECT's WHERE, or none
// when the joins say everything. join_alias must be unique within the SELECT.
// With an empty `from` and the context's entity_table, a predicate that
// joins its property row (every one but IS NULL and the empty IN list)
// writes the FROM itself, as above; the caller checks that it did.
Result<std::optional<std::string>, EngineError> local_filter_sql(const ReadEmitContext& ctx, std::string& from,
                                                                 const LocalFilterContext& lctx,
                                                                 std::string_view join_alias,
                                                                 const ir::ResPredicate& pred);

// Whether local_filter_sql writes this predicate. A filter holding one it
// does not (a right side that reads another property of the entity, a
// non-constant string match) is evaluated in the main WHERE instead.
bool local_filter_supported(const ir::ResPredicate& pred);

// id(n) (expected column node_id) or id(r) (expected column id).
Result<std::optional<std::string>, EngineError> id_local_filter_sql(const LocalFilterContext& lctx,
                                                                    std::string_view expected_column,
                                                                    const ir::ResPredicate& pred);

struct TextIndexHint {
  // Empty, " INDEXED BY <full-equality index>" (the key's own, else the
  // index of every key's whole texts) or, in a file made before that index,
  // " INDEXED BY idx_np_key_txt12" (without the blank when none was asked
  // for).
  std::string hint;
  bool full_eq = false;
  bool prefix12 = false;
};
// The index a text equality on the key reads in one probe: the key's own
// full-equality index (made by CREATE INDEX), else for node properties the
// index of every key's whole texts, whose entry holds the node id (where the
// 12-character prefix index must be followed by the property row); none in
// a file made before that index, until it is migrated.
std::optional<std::string> text_eq_index_name(sqlite3* conn, std::optional<int64_t> key_id, bool node);
TextIndexHint text_eq_index_hint(const ReadEmitContext& ctx, std::string_view property_table, std::string_view key,
                                 bool leading_blank);

// Eq "=", Ne "<>", Lt "<", Lte "<=", Gt ">", Gte ">="; other operators are
// never passed (they give "=").
const char* sql_cmp_op(ir::PropOp op);

std::string text_prefix_sql(std::string_view join_alias);
std::string value_is_null_sql(std::string_view join_alias);
std::string literal_prefix_sql(std::string_view quoted_literal);
void edge_type_join_sql(std::string& from, std::string_view type_alias, std::string_view entity_alias);

// Upper bound of the texts that start with p: p with its last character
// replaced by the next Unicode scalar value (U+D7FF -> U+E000); U+10FFFF alone
// for an empty p, p followed by U+10FFFF when p ends in U+10FFFF.
std::string starts_with_upper_bound(std::string_view p);

}  // namespace dalq
