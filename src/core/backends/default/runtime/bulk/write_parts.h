// The pieces the bulk write shapes share across their source files: shape
// parsing of endpoint MATCHes, relationship links and SET items, dictionary
// resolution, and the SQL of relationship batches with their graph-shape
// upkeep. Only the bulk write sources include this.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/writes.h"
#include "core/backends/default/runtime/op.h"
#include "core/database.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq::bulk_write_parts {

// The temporary table of the relationships a batch creates, one row each.
inline constexpr const char* kEdgeCreateSrc = "__dalq_bulk_edge_create_src";

using bulk_rows::EndpointSpec;
using bulk_rows::RowAliases;
using bulk_rows::RowSource;
using bulk_rows::ValueSpec;
using SetItems = std::vector<std::pair<std::string, ValueSpec>>;

// ---- dictionaries ----

// The ids of property keys (or, with `labels`, labels), adding missing ones.
Result<std::map<std::string, int64_t>, EngineError> ensure_ids(Database& db, const std::vector<std::string>& names,
                                                               bool labels);
// New labels get their ids in name order, as the staged pipeline gives
// them: the order of a node's labels follows their ids.
Status<EngineError> ensure_labels_in_name_order(Database& db, std::vector<std::string> names);
Result<int64_t, EngineError> ensure_edge_type(Database& db, const std::string& name);
std::vector<int64_t> key_ids_of(const std::map<std::string, int64_t>& ids, const SetItems& items);
std::vector<std::string> key_names_of(const SetItems& a, const SetItems& b = {});

// The label and key ids of a node MERGE by one key (missing ones added), the
// label group its new nodes get and the groups that hold all its labels.
struct MergeNodeIds {
  int64_t group = 0;
  std::vector<int64_t> label_ids, containing;
  int64_t key_id = 0;
};
Result<MergeNodeIds, EngineError> resolve_merge_key_node(Database& db, const RowSource& src,
                                                         const std::vector<std::string>& labels,
                                                         const std::string& key, const ValueSpec& key_value);

// A derived table of one row per label id (column label_id).
std::string label_rows_sql(const std::vector<int64_t>& label_ids);

// 'number' for integers and floats (1 and 1.0 are one key), else the type.
std::string value_class_sql(const std::string& value);

// ---- shapes ----

// The node of a path of one node without a path variable, else none.
const NodePattern* single_node_of(const PathPattern& path);

// The endpoints `nodes` (a null entry declines) of the MATCH clauses
// `matches`, whose WHEREs may only bind ids (id(v) = row.f): each node by
// its id field or by at most one label and key properties, every id
// binding used by one of them, no variable twice.
std::optional<std::vector<EndpointSpec>> parse_endpoints(const std::vector<const Clause::Match*>& matches,
                                                         const std::vector<const NodePattern*>& nodes,
                                                         const RowSource& src);

// The two endpoint MATCHes from `start`; `next` is the clause after them.
std::optional<std::pair<EndpointSpec, EndpointSpec>> parse_endpoint_matches(const std::vector<Clause>& clauses,
                                                                            size_t start, const RowSource& src,
                                                                            size_t& next);

// SET v.k = value items of the clauses from `start` on; none when any clause
// or item is of another form.
std::optional<SetItems> parse_set_items(const std::vector<Clause>& clauses, size_t start, const std::string& var,
                                        const RowSource& src, bool keep_allowed);

// (a)-[:T]->(b) or (a)<-[:T]-(b) between two node variables without labels or
// properties: one type, no range, a direction. The relationship's own
// variable and properties are left to the caller.
struct RelLink {
  std::string tail, head;  // in the relationship's direction
  const RelationPattern* rel = nullptr;
};
std::optional<RelLink> rel_link_of(const PathPattern& path);

// The relationship's properties, each a value of the row (no keep-existing).
std::optional<SetItems> rel_properties_of(const RelationPattern& rel, const RowSource& src);

bool distinct_keys(const SetItems& a, const SetItems& b = {});

// The endpoint MATCHes and the relationship's link between their variables.
struct EdgeEnds {
  RowSource src;
  EndpointSpec from, to;
  bool swapped = false;
};
// `next` is the index of the clause after the MATCHes.
std::optional<EdgeEnds> edge_ends(const std::vector<Clause>& clauses, const RowSource& src, size_t& next);
// Puts `from` and `to` in the relationship's direction; false when the link
// does not join the two matched variables.
bool orient(EdgeEnds& ends, const RelLink& link);

// UNWIND rows, the endpoint MATCHes, then a MERGE (without ON CREATE or ON
// MATCH) or, with `create`, a CREATE of one relationship between the two
// matched variables, its properties values of the rows, then SET items on
// the relationship (keep-existing allowed after a MERGE).
struct EdgeWrite {
  EdgeEnds ends;
  std::string type;
  SetItems props, sets;
};
std::optional<EdgeWrite> match_edge_write(const std::vector<Clause>& clauses, const RowAliases& aliases, bool create);

// ---- programs and steps ----

// The program of a shape whose endpoints name a label or key the database
// has never held.
Program empty_write_program(const RowSource& src);

// A row whose merge value is null fails the statement before anything is
// written, with the message the staged MERGE gives; `keys` are (key name,
// column of the rows table read as b).
op::NativeStep null_merge_value_step(const std::string& rows, const std::vector<std::pair<std::string, std::string>>& keys);

// Whether one statement of `sql` gives a row.
Result<bool, std::string> any_row(sqlite3* db, const std::string& sql);

// ---- relationship batches ----

// The rows of `rows` (one per relationship, with source_label_group_id and
// target_label_group_id) counted per pair of label groups: (sg, tg, n).
std::string label_group_pair_counts_sql(const std::string& rows);
std::string edge_scope_add_sql(const std::string& rows, int64_t type_id);
std::string edge_property_add_sql(const std::string& rows, int64_t type_id);

// Whether the rows of `src` are worth a sort by their key (see
// bulk_rows::KeyOrder) for lookups in a graph of the size of `db`'s.
bool far_ends_in_key_order(Database& db, const bulk_rows::RowSource& src);

std::string new_edge_props_write_sql(const std::string& props, const std::string& select, int64_t type_id);
std::string new_edge_props_sql(const SetItems& items, const std::vector<int64_t>& key_ids, const std::string& created,
                               const std::string& src, const std::string& props, int64_t type_id);
std::string edge_set_batch_sql(const SetItems& items, const std::vector<int64_t>& key_ids, int64_t type_id,
                               const std::string& edge_map, const std::string& latest, const std::string& edge_rows,
                               const std::string& src, const std::string& prefix);
std::string edge_rows_sql(const std::string& edge_rows, const std::string& edge_map, const std::string& latest,
                          const std::string& select, const SetItems& sets);

// The relationship MERGE batch over two endpoint tables (bind row -> node,
// the source one in the relationship's direction). `rows` pairs them per
// bind row with the merge values; the pairs no stored relationship matches
// are created once each, in the order of the first row naming them; then
// every row is joined to the relationships that match it, new and old, for
// the SET items. The batch comes in two parts, the null check of the merge
// values between them: `rows` pairs the endpoints per bind row, `rest`
// merges and sets.
struct EdgeMergeBatch {
  std::string rows, rest;
  std::vector<std::pair<std::string, std::string>> merge_columns;  // (key, column of the rows table)
  std::string rows_table;
};
EdgeMergeBatch edge_merge_batch_sql(const std::string& src, const std::string& source_endpoint,
                                    const std::string& target_endpoint, int64_t type_id, bool swapped,
                                    const SetItems& merge_props, const std::vector<int64_t>& merge_key_ids,
                                    const SetItems& sets, const std::vector<int64_t>& set_key_ids);

// ---- node MERGE by key (node_writes.cpp) ----

// UNWIND rows AS r MERGE (n:L... {k: r.f}) [SET n.k2 = value ...]: every row
// finds the nodes with the labels whose key equals its value, or the first
// row naming a value no node has creates one; then the SET items, the highest
// row of each node winning.
struct NodeMergeShape {
  RowSource src;
  std::vector<std::string> labels;
  std::string key;
  ValueSpec key_value;
  std::vector<std::pair<std::string, ValueSpec>> sets;
};

// The planning half of a node MERGE by key: labels and keys resolved (and
// added), the label group of new nodes, the groups that hold the labels and
// the key's full-equality text index, when one was made.
struct NodeMergePlan {
  int64_t group = 0;
  std::vector<int64_t> label_ids, containing, set_key_ids;
  int64_t key_id = 0;
  std::optional<std::string> text_index;
};

Result<NodeMergePlan, EngineError> resolve_merge_node_ids(Database& db, const NodeMergeShape& shape);
void collect_merge_fields(const NodeMergeShape& shape, std::set<std::string>& fields);
// The general batch; with `keep_endpoint` the table (bind row -> node)
// `endpoint` is left behind for the clauses after it, and so are the rows.
std::string node_merge_batch_sql(const NodeMergeShape& shape, const NodeMergePlan& plan, const std::string& endpoint,
                                 bool keep_endpoint);
// The step that merges the nodes of every row (after the null check of the
// keys): the batch chosen when it runs, or the general batch where only it
// keeps the statement's order. With `endpoint` the table (bind row -> node)
// is left behind for the clauses after it, and so are the rows. `unique` is
// the rows' verdict on repeated keys when the caller has it already.
Op node_merge_step(const NodeMergeShape& shape, const NodeMergePlan& plan, const std::string& endpoint,
                   std::optional<bulk_rows::KeyUniqueness> unique, bool key_order);

// ---- relationship import (edge_import.cpp) ----

// UNWIND rows AS r MERGE (a:L {k: r.f}) [SET a.x = ...] MERGE (b:M {k: r.g})
// ... MERGE (a)-[:T]->(b) ...: node entries merge their nodes by key and
// leave an endpoint table each; relationship entries merge between two of
// them.
struct ImportShape {
  RowSource src;
  struct NodeEntry {
    std::string var;
    NodeMergeShape merge;
  };
  struct RelEntry {
    std::string from, to, type;
    bool create = false;  // CREATE: one relationship per pair, with properties
    std::vector<std::pair<std::string, ValueSpec>> props;
  };
  std::vector<std::variant<NodeEntry, RelEntry>> entries;
};

// The MERGE clauses from `first` on: node MERGEs by one key, each with the
// SET clauses right after it, and relationship MERGEs (or CREATEs) between
// merged variables. The import takes keys from the rows and one SET per node;
// the literal form takes non-null constants and any number of literal SETs.
std::optional<ImportShape> match_merge_sequence(const std::vector<Clause>& clauses, size_t first, RowSource src,
                                                bool from_rows);

// A literal key of a lookup: a scalar constant that is neither null nor NaN
// (literal_writes.cpp).
std::optional<SqliteValue> literal_key_value(const AnalyzedExpr& e);

// One relationship per pair of endpoints of each row of `src`, from the
// endpoint table `source` to `target` (bind row -> node, the target indexed
// by bind row), in row order; with `swapped` the pairs of a row follow the
// target's nodes first (edge_writes.cpp).
std::string edge_create_between_sql(const std::string& src, const std::string& source, const std::string& target,
                                    bool swapped, int64_t type_id, const SetItems& props,
                                    const std::vector<int64_t>& key_ids);

// ---- the kinds of bound cells ----

// The kinds of the cells bound under `name` now; none when nothing is bound.
Result<std::shared_ptr<const bulk_rows::FieldKinds>, EngineError> bound_kinds_now(Database& db,
                                                                                  const std::string& name);

// ---- the shapes, each in the source of its kind ----

// node_writes.cpp
FastPathOutcome plan_node_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases);
FastPathOutcome plan_bulk_node_merge(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases);
FastPathOutcome plan_node_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases);
// edge_writes.cpp
FastPathOutcome plan_edge_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases);
FastPathOutcome plan_edge_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases);
// edge_import.cpp
FastPathOutcome plan_bulk_edge_create(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases);
// edge_merge_set.cpp: UNWIND rows AS r <endpoint MATCHes> MERGE
// (a)-[e:T {k: value, ...}]->(b) [SET e.k = value ...].
FastPathOutcome plan_bulk_edge_merge_set(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases);
// literal_writes.cpp
FastPathOutcome plan_literal_merge(Database& db, const std::vector<Clause>& clauses);
FastPathOutcome plan_literal_match_write(Database& db, const std::vector<Clause>& clauses);
FastPathOutcome plan_literal_create(Database& db, const std::vector<Clause>& clauses);
// removals.cpp
FastPathOutcome plan_detach_delete(Database& db, const std::vector<Clause>& clauses);
FastPathOutcome plan_detach_delete_by_key_values(Database& db, const std::vector<Clause>& clauses);
FastPathOutcome plan_key_removal(Database& db, const std::vector<Clause>& clauses);

}  // namespace dalq::bulk_write_parts
