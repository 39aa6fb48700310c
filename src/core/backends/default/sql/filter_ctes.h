// The node and relationship CTEs at the head of a read SELECT: the node set of
// each node pattern ("n{i}"), filter CTEs for filtered nodes and relationships
// ("n{i}f", "e{i}f"), property-JSON CTEs for entities returned whole
// ("n{i}_props", "e{i}_props"), and the id builders that write dictionary
// names as ids. A name the dictionary does not hold never fails a read: it
// becomes a subselect that yields NULL or a condition that is false.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ir/ir.h"
#include "core/engine/lower/match_lowering.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

class CatalogCache;
struct Database;
namespace lower {
class FunctionCatalogue;
}

// What the read emitters need of the database: the connection (dictionary
// refreshes, the index catalogue) and the dictionary caches.
struct ReadEmitContext {
  sqlite3* conn = nullptr;
  CatalogCache* catalog = nullptr;
  const lower::FunctionCatalogue* functions = nullptr;
  // The current schema's property indexes exist and the read fast paths are
  // on: a node scan ordered by one property may read its index in order, and
  // one relationship from an anchored node is expanded from that node.
  bool fast_read_shapes = false;
};
ReadEmitContext read_emit_context(Database& db);

// Dictionary ids: the number when the dictionary holds the name, else a
// subselect on the dictionary table (NULL for a name never seen).
std::string sql_key_id(const ReadEmitContext& ctx, std::string_view key);
std::string sql_label_id(const ReadEmitContext& ctx, std::string_view label);
std::string sql_edge_type_id(const ReadEmitContext& ctx, std::string_view type);

struct EdgeTypeIds {
  std::vector<int64_t> ids;            // sorted, unique
  std::vector<std::string> missing;    // names without an id
};
Result<EdgeTypeIds, EngineError> edge_type_ids(const ReadEmitContext& ctx, const lower::RelPatternRecord& rel);
// The ids in the order of the names, or none when some name has no id.
Result<std::optional<std::vector<int64_t>>, EngineError> edge_type_ids_strict(const ReadEmitContext& ctx,
                                                                                const lower::RelPatternRecord& rel);
// " AND {alias}.type_id IN (ids)", or "" for no ids.
std::string sql_type_in(std::string_view alias, const std::vector<int64_t>& ids);

// Entities whose whole value is built over property-JSON CTEs, and the
// relationships whose type name is read.
struct ReadEntitySets {
  std::set<ir::Slot> nodes;
  std::set<ir::Slot> rels;
  std::set<ir::Slot> type_read;
};

// The edge_type join of relationship rel.index, written after its edge join.
Status<EngineError> sql_edge_type_join(std::string& out, const lower::RelPatternRecord& rel,
                                       const ReadEmitContext& ctx, const ReadEntitySets& sets,
                                       bool tested_elsewhere);

bool node_filter_cte_eligible(const lower::NodePatternRecord& node);
// The node's filter can be written as its filter CTE, whether or not an index
// answers it (a set read whole and tested node by node).
bool node_filter_cte_writable(const lower::NodePatternRecord& node);
bool edge_filter_cte_eligible(const lower::RelPatternRecord& rel);

// A plain node scan with LIMIT: the node whose CTE takes the row limit.
struct NodeLimitPushdown {
  ir::Slot slot = 0;
  int64_t limit = 0;
  // Set when the rows are ordered by this property of the node first: the
  // CTE then holds the nodes that can be among the first `limit` rows.
  std::optional<std::string> order_key;
  bool descending = false;
  // The node's filter could not be written as a candidate set (a null test,
  // say) and stays in the main WHERE: no node set may then be cut to the
  // limit before the filter; only the ordered walk, which tests the filter
  // on each row it reads, stops early.
  bool filter_in_where = false;
};

// An SQL condition, true when every stored value of the key is a number (no
// text, no boolean, list, temporal value or NaN): one probe each of the text
// index and of the index of other values, or a count of the key's values in
// files without the latter. With `every_node`, also that every node holds
// the key (counted).
std::string numeric_key_facts_sql(const ReadEmitContext& ctx, int64_t key_id, bool every_node);

// Every node's CTEs, in plan order. With filter_nodes given, exactly those
// nodes get a filter CTE; without, every CTE-eligible node does.
Status<EngineError> emit_node_filter_cte(const ReadEmitContext& ctx, std::string& out,
                                         const std::vector<lower::NodePatternRecord>& nodes,
                                         const ReadEntitySets& sets, std::optional<NodeLimitPushdown> limit,
                                         const std::set<ir::Slot>* filter_nodes);
// Every relationship's filter and property-JSON CTEs, in plan order; the same
// rule for filter_rels.
Status<EngineError> emit_edge_filter_cte(const ReadEmitContext& ctx, std::string& out,
                                         const std::vector<lower::RelPatternRecord>& rels,
                                         const ReadEntitySets& sets, const std::set<ir::Slot>* filter_rels);
void emit_props_json_cte(std::string& out, std::string_view name, std::string_view id_column,
                         std::string_view value_expr, std::string_view table, std::string_view source);

// Label groups that may hold the node: those with every pattern label, or
// (no pattern label) those with one of the labels every DNF branch of the
// filter tests. None: no label condition; an empty list: no node can match.
Result<std::optional<std::vector<int64_t>>, EngineError> node_label_groups(const ReadEmitContext& ctx,
                                                                          const lower::NodePatternRecord& node);

}  // namespace dalq
