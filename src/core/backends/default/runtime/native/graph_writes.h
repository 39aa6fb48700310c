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

// Graph-shape counts of writes made inside a host transaction, held in
// memory and written in one go before anything else reads or changes the
// statistics tables (the next statement other than such a write, a
// savepoint, the commit); dropped with the work when it is rolled back.
// Counts are signed: a property that changed kind moves one count.
struct ShapeCounts {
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
  struct EdgeScope {
    int64_t type = 0, source = 0, target = 0;
    int64_t count = 0;
  };
  struct EdgeProperty {
    int64_t type = 0, source = 0, target = 0, key = 0;
    const char* storage_class = "";
    std::string tag;
    int64_t count = 0;
  };
  std::vector<Scope> scopes;
  std::vector<Property> properties;
  std::vector<EdgeScope> edge_scopes;
  std::vector<EdgeProperty> edge_properties;

  bool empty() const { return scopes.empty() && properties.empty() && edge_scopes.empty() && edge_properties.empty(); }
  void clear() {
    scopes.clear();
    properties.clear();
    edge_scopes.clear();
    edge_properties.clear();
  }
  void add_node_scope(int64_t label, int64_t n);
  // The kind of `value` (its storage class and tag) under the label and key.
  void add_node_property(int64_t label, int64_t key, const SqliteValue& value, int64_t n);
  void add_edge_scope(int64_t type, int64_t source, int64_t target, int64_t n);
  void add_edge_property(int64_t type, int64_t source, int64_t target, int64_t key, const SqliteValue& value,
                         int64_t n);
  void add(const ShapeCounts& other);
};

struct PendingShape : ShapeCounts {
  // The counts of the statement running, added to the pending ones once it
  // succeeded (a failed statement counts nothing).
  ShapeCounts statement;
};

// Creates the node and its property rows without touching the statistics,
// which count it in `counts` once it is written. A failure leaves nothing
// of the node behind (no statement savepoint is needed around it).
Result<int64_t, std::string> insert_node_counted_later(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                       const NodeInsert& node, ShapeCounts& counts);

// The node and property-row INSERTs of a kept single-node CREATE, held for
// the program's life, so that a call takes them without a pool lookup (a
// call made while another still holds one prepares its own). Their
// statements keep the program's constants bound (its label group, a lone
// property's key): one program's calls use them.
class NodeInsertStatements {
 public:
  NodeInsertStatements();
  // insert_node_counted_later for a node of `group` with `labels` (sorted,
  // distinct) and `props` (distinct keys, no null value).
  Result<int64_t, std::string> insert_counted_later(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                    int64_t group, const std::vector<int64_t>& labels,
                                                    std::span<const std::pair<int64_t, SqliteValue>> props,
                                                    ShapeCounts& counts);
  // The same with the statistics written with the rows, for a CREATE in a
  // transaction of its own (a failure leaves that transaction to be rolled
  // back).
  Result<int64_t, std::string> insert_counted_now(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                  int64_t group, const std::vector<int64_t>& labels,
                                                  std::span<const std::pair<int64_t, SqliteValue>> props);

 private:
  // The statistics of a node of one label (or none) with at most one
  // property, whose statements keep the program's label, key and count
  // bound, and the storage class and tag of the last call's value.
  Status<std::string> count_single_owner_now(sqlite3* db, int64_t label,
                                             std::span<const std::pair<int64_t, SqliteValue>> props);

  StatementHome node_;
  StatementHome property_;
  StatementHome scope_add_, scope_new_;
  StatementHome property_shape_add_, property_shape_new_;
  // What the idle property-shape UPDATE holds bound besides its constants.
  bool shape_bound_ = false;
  const char* shape_class_ = nullptr;
  std::string shape_tag_;
};

// Runs `write` for a statement that has no statement savepoint (a kept
// write inside a host transaction), its statistics counted in memory:
// `several` tells whether it may run more than one writing statement, and
// then it runs under a savepoint of its own; a single statement SQLite
// takes back by itself when it fails. Every read the write needs comes
// before its first writing statement. The counts join the pending ones only
// when the write succeeded.
Status<std::string> open_write_savepoint(sqlite3* db);
void close_write_savepoint(sqlite3* db, bool undo);
Status<std::string> release_write_savepoint(sqlite3* db);
template <class Write>
Status<std::string> run_counted_write(sqlite3* db, PendingShape& pending, bool several, const Write& write) {
  pending.statement.clear();
  if (several) DALQ_TRY(open_write_savepoint(db));
  auto done = write(static_cast<ShapeCounts&>(pending.statement));
  if (!done.ok()) {
    if (several) close_write_savepoint(db, true);
    return done;
  }
  if (several) DALQ_TRY(release_write_savepoint(db));
  pending.add(pending.statement);
  return Unit{};
}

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
// The lookups of a text key through its full-equality text index, their
// SQL written once and their statements held: a kept program's calls
// format no text and look up no statement by its text.
class TextIndexLookup {
 public:
  TextIndexLookup(const std::string& index, int64_t key_id);
  // With the label test in SQL, lent by the pool (one-off programs share it).
  const std::string& labelled_sql() const { return labelled_; }
  // Without it (see find_nodes_by_key), held for the kept program's life.
  StatementHome& any_label() const { return any_label_; }

 private:
  std::string labelled_;
  mutable StatementHome any_label_;
};

// The statements a kept program's lookups without the label test and its
// relationship INSERTs run, held for the program's life: its calls take
// them without a pool lookup (a call made while another still holds one
// prepares its own).
class HeldStatements {
 public:
  HeldStatements();
  // The lookup without the label test for a value of this kind.
  StatementHome* lookup(SqliteKind kind);
  StatementHome& insert_edge() { return insert_edge_; }

 private:
  StatementHome number_, text_, blob_, insert_edge_;
};

// With `groups` (labels kept for the life of a kept program), the label is
// tested on the rows found through the labels it holds, the lookup's
// statement taken from `held` when given.
Result<std::vector<NodeRef>, std::string> find_nodes_by_key(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                            int64_t label, int64_t key_id, const SqliteValue& value,
                                                            const TextIndexLookup* text_index = nullptr,
                                                            GroupLabels* groups = nullptr,
                                                            HeldStatements* held = nullptr);

// Sets one property of a node (a null value removes it), the statistics
// moved from the old value to the new one: written, or counted in `counts`
// (then the property row is the only thing written).
Status<std::string> set_node_property(sqlite3* db, const std::shared_ptr<StatementPool>& pool, GroupLabels& labels,
                                      const NodeRef& node, int64_t key_id, const SqliteValue& value,
                                      ShapeCounts* counts = nullptr);

// Whether a relationship of the type leads from `from` to `to`.
Result<bool, std::string> relationship_exists(sqlite3* db, const std::shared_ptr<StatementPool>& pool, int64_t from,
                                              int64_t to, int64_t type_id);

// Creates a relationship with its properties (distinct keys; null values are
// not stored) and counts it (in `counts` when given); its id.
Result<int64_t, std::string> create_relationship(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                 GroupLabels& labels, const NodeRef& from, const NodeRef& to,
                                                 int64_t type_id,
                                                 const std::vector<std::pair<int64_t, SqliteValue>>& props,
                                                 ShapeCounts* counts = nullptr, HeldStatements* held = nullptr);

}  // namespace dalq
