// The pieces the read fast paths share across their sources: RETURN item
// shapes, label filters and dictionary lookups, property joins, relationship
// items and the one-relationship pattern. Only the read fast path sources
// include this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

namespace read_parts {

using Out = std::optional<CompiledStatement>;

bool ascii_iequals(std::string_view a, std::string_view b);

// MATCH with one path pattern and no WHERE or path variable, then a plain
// RETURN of at least one item.
struct MatchReturn {
  const PathPattern* path = nullptr;
  const Clause::Return* ret = nullptr;
};

std::optional<MatchReturn> match_return_shape(const ClauseList& clauses);

const std::string* var_name(const AnalyzedExpr& e);
// v.key as (v, key).
std::optional<std::pair<std::string, std::string>> property_access_parts(const AnalyzedExpr& e);
// The count form: exactly one item, an aliased count(*).
std::optional<std::string> count_form(const Clause::Return& ret);
// The column name of count(*) with or without an alias, else none.
std::optional<std::string> count_star_column(const AnalyzedExpr& item);
// An item's expression without its alias, and its column name: the alias,
// or the default name of a property access or of type(v).
std::optional<std::pair<const AnalyzedExpr*, std::string>> item_parts(const AnalyzedExpr& item);

// A RETURN item of one node's property (`n.k` or `n.k AS c`): the key, the
// column and, once resolved, the key's id.
struct NodeItem {
  std::string key, column;
  std::optional<int64_t> key_id;
};

// The items of a RETURN that reads only properties of `var`; false when an
// The items of a RETURN that reads only properties of `var`; false when an
// item is anything else.
bool node_property_items(const Clause::Return& ret, const std::string& var, std::vector<NodeItem>& items);

// Label groups a node may be in; unfiltered for a node without a label.
struct LabelFilter {
  bool unfiltered = true;
  std::vector<int64_t> groups;
  std::optional<int64_t> label_id;  // the label's dictionary id, when one is named
};

EngineError dictionary_error(std::string message);
// None when the label cannot match (not in the dictionary, or in no group).
Result<std::optional<LabelFilter>, EngineError> resolve_label_filter(Database& db, const std::vector<std::string>& labels);
Result<std::optional<int64_t>, EngineError> resolve_key_id(Database& db, const std::string& key);
std::string label_ids(const LabelFilter& f);
std::string label_filter_and_sql(const char* alias, const LabelFilter& f);
// Whether every node of the database is in the label's groups ("1" without a
// label): an expression SQLite computes once per run.
std::string every_node_in_label_sql(const LabelFilter& f);
// The label test of the node `id` (read as `alias`), skipped while every
// node is in the label.
std::string label_check_sql(std::string_view alias, std::string_view id, const LabelFilter& f);
// Whether the statistics show that every node holding the key carries the label.
std::string key_only_in_label_sql(int64_t key_id, int64_t label_id);
// " AND (...)": the label test of the node of the node_property row `row`
// holding `key_id`, skipped (once per run) while every node is in the label or
// the statistics show that only the label's nodes hold the key; empty
// without a label.
std::string key_row_label_check_sql(const Database& db, std::string_view row, const LabelFilter& f, int64_t key_id);
// One row with column `n`: the number of the label's nodes.
std::string label_node_count_sql(const LabelFilter& f);

// (key id, join alias) for the distinct known keys of one kind, in order of
// first appearance.
using AliasList = std::vector<std::pair<int64_t, std::string>>;

const std::string* alias_of(const AliasList& list, int64_t key);
void add_alias(AliasList& list, int64_t key, std::string_view prefix);
std::string node_property_joins_sql(std::string_view owner, const AliasList& list);
std::string edge_property_joins_sql(const AliasList& list);
std::string columns_sql(const std::vector<std::pair<std::string, std::string>>& value_and_name);
// The fixed answer of a pattern that cannot match.
CompiledStatement empty_read_program(const std::vector<std::string>& columns, const std::optional<std::string>& count);

// ---- relationship items ---------------------------------------------------

enum class RelItemKind : uint8_t { SourceProperty = 0, TargetProperty = 1, EdgeProperty = 2, Type = 3 };

struct RelItem {
  std::string key;  // empty for the type item
  std::string column;
  RelItemKind kind = RelItemKind::EdgeProperty;
  std::optional<int64_t> key_id;
};

// What relationship_item_value_sql reads an item from.
struct RelItemSources {
  const AliasList* source = nullptr;
  const AliasList* target = nullptr;
  const AliasList* edge = nullptr;
  std::string source_id, target_id, edge_id;
  std::optional<std::string> type_alias;
  // A node property already at hand (key id, value expression).
  std::optional<std::pair<int64_t, std::string>> source_override, target_override;
};

std::string relationship_item_value_sql(const RelItem& item, const RelItemSources& s);

// MATCH (n[:L]) [WHERE n.k > c [AND n.k <= d]] RETURN count(*), count(n.k),
// sum(n.k), avg(n.k), min(n.k), max(n.k), or with the range RETURN n.k,
// count(*): read from the key's value indexes.
Result<std::optional<CompiledStatement>, EngineError> emit_key_aggregate_read(Database& db, const ClauseList& clauses);

// The ORDER BY, SKIP and LIMIT of a count grouped by one key (the RETURN
// of `var`.`key` as `key_column` and count(*) as `count_column`), to follow
// the groups read as "grouped": each ORDER BY item is the key or the count.
// Empty without any; none when an item is anything else or SKIP or LIMIT is
// not a constant. `numbers_only`: the key's values are numbers.
std::optional<std::string> grouped_count_order_tail(const Clause::Return& ret, const std::string& var,
                                                    const std::string& key, const std::string& key_column,
                                                    const std::string& count_column, bool numbers_only);
// The groups' SELECT with that tail: only the groups are sorted.
std::string ordered_groups_sql(std::string groups, const std::string& tail);

// MATCH (n[:L]) WHERE n.k ENDS WITH 'x' (or CONTAINS) RETURN count(*) or
// properties of n, read from the key's rows.
Result<std::optional<CompiledStatement>, EngineError> emit_text_filtered_node_read(Database& db,
                                                                                   const ClauseList& clauses);

// One directed relationship between two distinct node variables: at most one
// label per node and one type, no property maps or length range. The MATCH
// has no WHERE, or (for the literal-endpoint read) must have one. The reads
// anchored at a node (`node_maps`) also take maps on the nodes and a
// relationship without a variable.
struct RelationshipShape {
  const NodePattern* source = nullptr;
  const NodePattern* target = nullptr;
  const RelationPattern* rel = nullptr;
  const Clause::Return* ret = nullptr;
};

// The pattern and RETURN tests; the caller reads the MATCH's WHERE itself.
std::optional<RelationshipShape> relationship_pattern_shape(const Clause::Match& m, const Clause::Return& r,
                                                           bool node_maps = false);
std::optional<RelationshipShape> relationship_read_shape(const ClauseList& clauses, bool with_where);
// Every RETURN item as a relationship item, or false.
bool classify_relationship_items(const RelationshipShape& shape, std::vector<RelItem>& items);
std::vector<std::string> item_columns(const std::vector<RelItem>& items);
// Key ids of the items; the known keys of each kind get a join alias in the
// lists given.
Status<EngineError> resolve_relationship_item_keys(Database& db, std::vector<RelItem>& items, AliasList* source,
                                                   AliasList* target, AliasList* edge);
// The relationship type id when the pattern names one; false when the
// named type does not exist.
Result<bool, EngineError> resolve_type(Database& db, const RelationPattern& rel, std::optional<int64_t>& type_id);

// UNWIND rows AS row MATCH (a[:L1])-[r[:T]]->(b[:L2]) WHERE a.k = row.f AND
// b.k = row.g [AND r.k = row.h ...] RETURN relationship items: each row's
// endpoints go into an endpoint table through the property index (as the
// bulk writes find theirs), and the relationships are probed from the pair.
Result<std::optional<CompiledStatement>, EngineError> emit_bound_row_edge_read(Database& db,
                                                                               const ClauseList& clauses);

}  // namespace read_parts

}  // namespace dalq
