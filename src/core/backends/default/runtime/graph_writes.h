// Writes of a few entities at a time, for native steps: each routine runs
// statements lent by the database's statement pool (prepared once, reused by
// every later statement) and keeps the graph-shape statistics in step with
// its change, as the set-based batches do.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/statement_pool.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

// A node with labels and constant properties, resolved to ids.
struct NodeInsert {
  int64_t group = 0;
  // The node's label ids, sorted and distinct; the statistics count a node
  // without labels under label 0.
  std::vector<int64_t> labels;
  // (key id, stored value): distinct keys, no null value.
  std::vector<std::pair<int64_t, SqliteValue>> props;
};

// Creates the node with its properties; its id.
Result<int64_t, std::string> insert_node_with_properties(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                         const NodeInsert& node);

// Graph-shape counts of nodes made inside a host transaction, held in
// memory and written in one go before anything else reads or changes the
// statistics tables (the next statement other than such a node write, a
// savepoint, the commit); dropped with the work when it is rolled back.
struct PendingShape {
  struct Scope {
    int64_t label = 0;
    int64_t count = 0;
  };
  struct Property {
    int64_t label = 0, key = 0;
    const char* storage_class = "";
    std::string tag;
    int64_t count = 0;
  };
  std::vector<Scope> scopes;
  std::vector<Property> properties;

  bool empty() const { return scopes.empty() && properties.empty(); }
  void clear() {
    scopes.clear();
    properties.clear();
  }
};

// Creates the node and its property rows without touching the statistics,
// which count it in `pending` once it is written. A failure leaves nothing
// of the node behind (no statement savepoint is needed around it).
Result<int64_t, std::string> insert_node_counted_later(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                       const NodeInsert& node, PendingShape& pending);

// Writes the pending counts (all of them or none) and empties them; outside
// a transaction they belonged to one SQLite rolled back, and are dropped.
Status<std::string> write_pending_shape(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                        PendingShape& pending);

// Creates the nodes in order, their property rows written up to 300 to an
// INSERT; their ids.
Result<std::vector<int64_t>, std::string> insert_nodes_with_properties(sqlite3* db,
                                                                       const std::shared_ptr<StatementPool>& pool,
                                                                       std::span<const NodeInsert> nodes);

// A stored node and its label group.
struct NodeRef {
  int64_t id = 0;
  int64_t group = 0;
};

// The statistics labels of label groups (each label of the group, 0 for a
// group without labels), read once per group for the life of the object.
class GroupLabels {
 public:
  GroupLabels(sqlite3* db, std::shared_ptr<StatementPool> pool) : db_(db), pool_(std::move(pool)) {}
  Result<const std::vector<int64_t>*, std::string> of(int64_t group);

 private:
  sqlite3* db_;
  std::shared_ptr<StatementPool> pool_;
  std::map<int64_t, std::vector<int64_t>> known_;  // node-based: lists stay put
};

// The nodes with label `label` whose property `key_id` equals `value` as the
// language compares them (numbers by value whatever their storage class,
// anything else within its own class), in ascending id order; each probe
// goes through the property index that holds the value's kind (a text
// through the key's full-equality index `text_index` when it has one).
Result<std::vector<NodeRef>, std::string> find_nodes_by_key(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                            int64_t label, int64_t key_id, const SqliteValue& value,
                                                            const std::optional<std::string>& text_index = std::nullopt);

// Sets one property of a node (a null value removes it), the statistics
// moved from the old value to the new one.
Status<std::string> set_node_property(sqlite3* db, const std::shared_ptr<StatementPool>& pool, GroupLabels& labels,
                                      const NodeRef& node, int64_t key_id, const SqliteValue& value);

// Whether a relationship of the type leads from `from` to `to`.
Result<bool, std::string> relationship_exists(sqlite3* db, const std::shared_ptr<StatementPool>& pool, int64_t from,
                                              int64_t to, int64_t type_id);

// Creates a relationship with its properties (distinct keys; null values are
// not stored) and counts it; its id.
Result<int64_t, std::string> create_relationship(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                 GroupLabels& labels, const NodeRef& from, const NodeRef& to,
                                                 int64_t type_id,
                                                 const std::vector<std::pair<int64_t, SqliteValue>>& props);

}  // namespace dalq
