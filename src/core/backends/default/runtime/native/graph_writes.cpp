/*
 * Writes nodes, relationships and their properties to SQLite and keeps the graph_shape statistics
 * in step with them: owner counts, and property counts per label, key, storage class and tag. A
 * write takes its labels from the caller or from GroupLabels, changes the stored rows, then
 * adjusts the counts either in SQL at once or in a ShapeCounts that write_pending_shape stores
 * later in the same transaction. Statements come from the shared pool or from homes held for one
 * program, some of which keep constant bindings between calls. An owner without labels is counted
 * under label 0.
 */
#include "core/backends/default/runtime/native/graph_writes.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/sqlite_handle.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

constexpr const char* kInsertNode = "INSERT INTO node(label_group_id) VALUES (?1)";
// The first owner of a label makes the row with the given count and later ones add to it: 1 on a
// stored 4 leaves 5.
constexpr const char* kAddNodeScope =
    "INSERT INTO graph_shape_node_scope(label_id, owner_count) VALUES (?1, ?2)\n"
    "ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + excluded.owner_count";
// Parameters 1 and 2 are the ids, 3 and 4 the shape, 5 the amount. The subtracting, dropping and
// updating statements on this table keep the same numbers, so the same binding code serves them.
constexpr const char* kAddNodePropertyShape =
    "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
    "  SET present_count = present_count + excluded.present_count";

// The order matters: find_with runs a binary search over the list that GroupLabels builds from
// these rows.
constexpr const char* kGroupLabelIds = "SELECT type_id FROM label_group_member WHERE group_id = ?1 ORDER BY type_id";
constexpr const char* kReadNodeProperty = "SELECT value FROM node_property WHERE node_id = ?1 AND key_id = ?2";
constexpr const char* kUpsertNodeProperty =
    "INSERT INTO node_property(node_id, key_id, value) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(node_id, key_id) DO UPDATE SET value = excluded.value";
constexpr const char* kDeleteNodeProperty = "DELETE FROM node_property WHERE node_id = ?1 AND key_id = ?2";
constexpr const char* kSubNodePropertyShape =
    "UPDATE graph_shape_node_property SET present_count = present_count - ?5\n"
    "WHERE label_id = ?1 AND key_id = ?2 AND storage_class = ?3 AND tag = ?4";
// Run after the subtraction with the same four key parameters, so that a shape no node has any
// longer leaves no row behind.
constexpr const char* kDropEmptyNodePropertyShape =
    "DELETE FROM graph_shape_node_property\n"
    "WHERE label_id = ?1 AND key_id = ?2 AND storage_class = ?3 AND tag = ?4 AND present_count <= 0";
// The label test is a primary-key probe of label_group_member per node the
// value probe finds.
constexpr const char* kFindByNumber =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY idx_np_key_num\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "JOIN label_group_member AS m ON m.group_id = n.label_group_id AND m.type_id = ?3\n"
    "WHERE np.key_id = ?1 AND typeof(np.value) IN ('integer', 'real') AND np.value = ?2\n"
    "ORDER BY np.node_id";
// The comparison of the first 12 characters is what lets the prefix index narrow the rows; the
// full comparison after it decides. Two texts that differ only from character 13 on meet in the
// index and are told apart by the second test.
constexpr const char* kFindByText =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY idx_np_key_txt12\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "JOIN label_group_member AS m ON m.group_id = n.label_group_id AND m.type_id = ?3\n"
    "WHERE np.key_id = ?1 AND typeof(np.value) = 'text' AND substr(np.value, 1, 12) = substr(?2, 1, 12)\n"
    "  AND np.value = ?2\n"
    "ORDER BY np.node_id";
// Through the key's full-equality text index: partial on the key, so the key
// id is written into the text for the planner to see that the index applies.
constexpr const char* kFindByTextIndex =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY {0}\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "JOIN label_group_member AS m ON m.group_id = n.label_group_id AND m.type_id = ?3\n"
    "WHERE np.key_id = {1} AND typeof(np.value) = 'text' AND np.value = ?2\n"
    "ORDER BY np.node_id";
constexpr const char* kFindByBlob =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY idx_np_keyid_node\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "JOIN label_group_member AS m ON m.group_id = n.label_group_id AND m.type_id = ?3\n"
    "WHERE np.key_id = ?1 AND typeof(np.value) = 'blob' AND np.value = ?2\n"
    "ORDER BY np.node_id";
// The same without the label test, for a caller that keeps the labels of
// the label groups it meets: the test is made on the rows found, in memory,
// instead of a probe of label_group_member per row.
constexpr const char* kFindByNumberAnyLabel =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY idx_np_key_num\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "WHERE np.key_id = ?1 AND typeof(np.value) IN ('integer', 'real') AND np.value = ?2\n"
    "ORDER BY np.node_id";
constexpr const char* kFindByTextAnyLabel =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY idx_np_key_txt12\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "WHERE np.key_id = ?1 AND typeof(np.value) = 'text' AND substr(np.value, 1, 12) = substr(?2, 1, 12)\n"
    "  AND np.value = ?2\n"
    "ORDER BY np.node_id";
// With {1} holding the key id, no ?1 is left in the text, yet find_with still binds parameter 1.
// That works because SQLite counts parameters up to the highest number used, here 2, so index 1
// stays a valid one that nothing reads.
constexpr const char* kFindByTextIndexAnyLabel =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY {0}\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "WHERE np.key_id = {1} AND typeof(np.value) = 'text' AND np.value = ?2\n"
    "ORDER BY np.node_id";
constexpr const char* kFindByBlobAnyLabel =
    "SELECT np.node_id, n.label_group_id\n"
    "FROM node_property AS np INDEXED BY idx_np_keyid_node\n"
    "JOIN node AS n ON n.id = np.node_id\n"
    "WHERE np.key_id = ?1 AND typeof(np.value) = 'blob' AND np.value = ?2\n"
    "ORDER BY np.node_id";
// The direction counts: a relationship from ?2 to ?1 does not answer this. One row is enough,
// however many parallel relationships there are.
constexpr const char* kEdgeExists =
    "SELECT 1 FROM edge WHERE from_node = ?1 AND to_node = ?2 AND type_id = ?3 LIMIT 1";
constexpr const char* kInsertEdge = "INSERT INTO edge(from_node, to_node, type_id) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertEdgeProperty = "INSERT INTO edge_property(edge_id, key_id, value) VALUES (?1, ?2, ?3)";
constexpr const char* kAddEdgeScope =
    "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count)\n"
    "VALUES (?1, ?2, ?3, 1)\n"
    "ON CONFLICT(type_id, source_label_id, target_label_id) DO UPDATE SET owner_count = owner_count + 1";
// The same with a count of more than one.
constexpr const char* kAddEdgeScopes =
    "INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(type_id, source_label_id, target_label_id) DO UPDATE\n"
    "  SET owner_count = owner_count + excluded.owner_count";
constexpr const char* kAddEdgePropertyShapes =
    "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, storage_class, tag,\n"
    "  present_count)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) DO UPDATE\n"
    "  SET present_count = present_count + excluded.present_count";
// A kept write inside a host transaction that runs several statements.
constexpr const char* kWriteSavepoint = "SAVEPOINT __dalq_write";
// ROLLBACK TO undoes the work but leaves the savepoint open, so a RELEASE has to follow it.
constexpr const char* kRollbackWriteSavepoint = "ROLLBACK TO __dalq_write";
constexpr const char* kReleaseWriteSavepoint = "RELEASE __dalq_write";
constexpr const char* kAddEdgePropertyShape =
    "INSERT INTO graph_shape_edge_property(type_id, source_label_id, target_label_id, key_id, storage_class, tag,\n"
    "  present_count)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)\n"
    "ON CONFLICT(type_id, source_label_id, target_label_id, key_id, storage_class, tag) DO UPDATE\n"
    "  SET present_count = present_count + 1";

// typeof() of a stored cell.
const char* storage_class_of(const SqliteValue& v) {
  // The results are string literals, which live as long as the program. Callers rely on that: they
  // bind them with SQLITE_STATIC and ShapeCounts keeps the bare pointers.
  switch (v.kind) {
    case SqliteKind::Null: return "null";
    case SqliteKind::Integer: return "integer";
    case SqliteKind::Real: return "real";
    case SqliteKind::Text: return "text";
    case SqliteKind::Blob: return "blob";
  }
  return "null";
}

// The statistics tag of a stored cell: its first byte in upper-case hex for
// a blob, '' otherwise (what hex(substr(value, 1, 1)) gives in SQL).
std::string shape_tag_of(const SqliteValue& v) {
  if (v.kind != SqliteKind::Blob || v.bytes.empty()) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A first byte of 0xA3 gives index 10 for the high half and 3 for the low one, so the tag is
  // "A3". The cast to an unsigned byte keeps a byte of 0x80 or more from becoming a negative index
  // where char is signed.
  const auto b = static_cast<uint8_t>(v.bytes[0]);
  return {kHex[b >> 4], kHex[b & 0x0F]};
}

// Binds the ids to parameters 1, 2 and so on. The reset comes first because SQLite refuses to bind
// on a statement that has been stepped and not reset. Parameters past the list keep their earlier
// values, since a reset does not clear bindings, so a caller with more parameters binds those
// afterwards.
Status<std::string> bind_ids(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<int64_t> ids) {
  sqlite3_reset(stmt);
  int at = 1;
  for (int64_t id : ids) DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(stmt, at++, id)));
  return Unit{};
}

// Binds the storage class and tag of `value` at `at` and `at + 1`.
Status<std::string> bind_shape(sqlite3* db, sqlite3_stmt* stmt, int at, const SqliteValue& value,
                               const std::string& tag) {
  // The class name is a literal and can be bound without a copy. The tag is copied by SQLite
  // (SQLITE_TRANSIENT), because a kept statement may be stepped again after the caller's string is
  // gone.
  DALQ_TRY(sqlite_checked(db, sqlite3_bind_text(stmt, at, storage_class_of(value), -1, SQLITE_STATIC)));
  return sqlite_checked(db, sqlite3_bind_text(stmt, at + 1, tag.data(), static_cast<int>(tag.size()), SQLITE_TRANSIENT));
}

// Binds a value the statement reads only while the caller steps it, without
// a copy of its text or bytes: every use of these statements binds again
// before it steps.
int bind_borrowed(sqlite3_stmt* stmt, int at, const SqliteValue& v) {
  if (v.kind == SqliteKind::Text)
    return sqlite3_bind_text64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (v.kind == SqliteKind::Blob) return sqlite3_bind_blob64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
  return bind_sqlite_value(stmt, at, v.as_ref());
}

// The nodes one of the lookups above finds; with `groups`, a lookup without
// the label test, whose rows are kept when their group has the label.
Result<std::vector<NodeRef>, std::string> find_with(sqlite3* db, sqlite3_stmt* find, int64_t label, int64_t key_id,
                                                    const SqliteValue& value, GroupLabels* groups) {
  sqlite3_reset(find);
  DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(find, 1, key_id)));
  DALQ_TRY(sqlite_checked(db, bind_borrowed(find, 2, value)));
  // The lookups without the label test have no third parameter, and binding one would be a range
  // error.
  if (groups == nullptr) DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(find, 3, label)));
  std::vector<NodeRef> out;
  for (;;) {
    const int rc = sqlite3_step(find);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // The message is copied before the reset, as the text SQLite returns may be overwritten by
      // the next call on the connection.
      std::string error = sqlite_errmsg(db);
      sqlite3_reset(find);
      return make_err(std::move(error));
    }
    out.push_back(NodeRef{sqlite3_column_int64(find, 0), sqlite3_column_int64(find, 1)});
  }
  // The statement is done with before a group's labels are read.
  sqlite3_reset(find);
  if (groups == nullptr) return out;
  // The nodes with the label, kept in place.
  size_t kept = 0;
  // Moves the matching nodes to the front without a second vector; kept can't pass the element
  // being read, so nothing unread is overwritten. For nodes 5, 8 and 9 where 8 lacks the label, 9
  // is written over 8, kept ends at 2 and the result is 5, 9, still in id order.
  for (const NodeRef& n : out) {
    const std::vector<int64_t>& labels = *DALQ_TRY(groups->of(n.group));
    // Needs the labels in ascending order, which the query of GroupLabels::of gives.
    if (std::binary_search(labels.begin(), labels.end(), label)) out[kept++] = n;
  }
  out.resize(kept);
  return out;
}

}  // namespace

// Reads a group's labels once and answers from memory afterwards, so a later change to the group's
// rows is not seen by this object. The result points into known_. create_relationship holds one
// result while it asks for a second, so an insertion into known_ must not move the entries already
// there.
Result<const std::vector<int64_t>*, std::string> GroupLabels::of(int64_t group) {
  if (auto it = known_.find(group); it != known_.end()) return &it->second;
  std::vector<int64_t> labels;
  {
    auto read = DALQ_TRY(PooledStatement::lend_fixed(pool_, db_, kGroupLabelIds));
    DALQ_TRY(bind_ids(db_, read.get(), {group}));
    for (;;) {
      const int rc = sqlite3_step(read.get());
      if (rc == SQLITE_DONE) break;
      // An error returns before anything is remembered, so a partly read list is not kept and the
      // next call reads the group again.
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
      labels.push_back(sqlite3_column_int64(read.get(), 0));
    }
  }
  // A group without members stands for unlabelled nodes. They are counted under label id 0, the
  // same id the insert functions use through kNoLabel, so the list returned has at least one entry
  // and loops over it reach the statistics.
  if (labels.empty()) labels.push_back(0);
  return &known_.emplace(group, std::move(labels)).first->second;
}

// Neither the index name nor a key id that the planner must see can be a parameter, so both are
// written into the SQL, the name quoted as an identifier. The labelled form is kept as text for
// the pool, the other as a home with its own statement.
TextIndexLookup::TextIndexLookup(const std::string& index, int64_t key_id)
    : labelled_(fmt::format(fmt::runtime(kFindByTextIndex), quote_sql_ident(index), key_id)),
      any_label_(fmt::format(fmt::runtime(kFindByTextIndexAnyLabel), quote_sql_ident(index), key_id)) {}

// The lookups held here are the ones without the label test, so they fit only a caller that also
// passes a GroupLabels to filter the rows. find_nodes_by_key checks for that before it uses them.
HeldStatements::HeldStatements()
    : number_(kFindByNumberAnyLabel), text_(kFindByTextAnyLabel), blob_(kFindByBlobAnyLabel), insert_edge_(kInsertEdge) {}

// Null has no lookup and gives a null pointer. find_nodes_by_key returns for a Null value before
// it gets here, so it can dereference the result.
StatementHome* HeldStatements::lookup(SqliteKind kind) {
  switch (kind) {
    case SqliteKind::Integer:
    case SqliteKind::Real: return &number_;
    case SqliteKind::Text: return &text_;
    case SqliteKind::Blob: return &blob_;
    case SqliteKind::Null: break;
  }
  return nullptr;
}

namespace {

// A lookup through a held statement.
Result<std::vector<NodeRef>, std::string> find_with_home(sqlite3* db, StatementHome& home, int64_t label,
                                                         int64_t key_id, const SqliteValue& value, GroupLabels* groups) {
  // The result is held until the statement has gone back, so a failed search returns its statement
  // too. find_with resets the statement before it returns an error from stepping, so it does not
  // go back in the middle of a run.
  auto find = DALQ_TRY(home.lend(db));
  auto found = find_with(db, find.get(), label, key_id, value, groups);
  home.give_back(std::move(find));
  return found;
}

}  // namespace

// Picks the statement by the kind of the value, and its source in this order: the key's own text
// index if one is given, then the held statements, then the pool. With groups the label is tested
// in memory by find_with, without it in SQL. Either way the nodes come back in ascending id order.
Result<std::vector<NodeRef>, std::string> find_nodes_by_key(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                            int64_t label, int64_t key_id, const SqliteValue& value,
                                                            const TextIndexLookup* text_index, GroupLabels* groups,
                                                            HeldStatements* held) {
  const bool any = groups != nullptr;
  const char* sql = nullptr;
  switch (value.kind) {
    case SqliteKind::Integer:
    // Integers and reals share one statement because SQLite compares them by numeric value: a
    // search for 1 also finds a stored 1.0.
    case SqliteKind::Real: sql = any ? kFindByNumberAnyLabel : kFindByNumber; break;
    case SqliteKind::Text:
      if (text_index != nullptr) {
        // A program kept for later calls may outlive the index: the prefix
        // index then finds the same nodes.
        if (any) {
          StatementHome& home = text_index->any_label();
          auto find = home.lend(db);
          // Errors here are not passed on. If the statement can't be prepared or the search fails,
          // control falls through to the prefix index below, which reports an error of its own if
          // it fails too.
          if (find.ok()) {
            auto found = find_with(db, find.value().get(), label, key_id, value, groups);
            home.give_back(std::move(find).value());
            if (found.ok()) return found;
          }
        } else if (auto find = PooledStatement::lend(pool, db, text_index->labelled_sql()); find.ok()) {
          auto found = find_with(db, find.value().get(), label, key_id, value, groups);
          if (found.ok()) return found;
        }
      }
      sql = any ? kFindByTextAnyLabel : kFindByText;
      break;
    case SqliteKind::Blob: sql = any ? kFindByBlobAnyLabel : kFindByBlob; break;
    // In SQL nothing equals null, so there is nothing to find and no statement is run.
    case SqliteKind::Null: return std::vector<NodeRef>{};
  }
  // The dereference holds because Null has returned above and the other kinds each have a home.
  // Without groups the held statements are passed over, since they would return nodes of any
  // label.
  if (any && held != nullptr) return find_with_home(db, *held->lookup(value.kind), label, key_id, value, groups);
  auto find = DALQ_TRY(PooledStatement::lend_fixed(pool, db, sql));
  return find_with(db, find.get(), label, key_id, value, groups);
}

// Sets one property, or removes it when the value is Null, and moves the statistics of each of the
// node's labels from the old shape to the new one. With counts the adjustments go there and must
// be written later; without it they are made in SQL here. Several statements may run, so after a
// failure the caller has to take back what was already written.
Status<std::string> set_node_property(sqlite3* db, const std::shared_ptr<StatementPool>& pool, GroupLabels& groups,
                                      const NodeRef& node, int64_t key_id, const SqliteValue& value,
                                      ShapeCounts* counts) {
  // An empty optional means that the node has no such property. The cell is turned into a value of
  // its own because a column reference is valid only while the statement stays on its row.
  std::optional<SqliteValue> old;
  {
    auto read = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kReadNodeProperty));
    DALQ_TRY(bind_ids(db, read.get(), {node.id, key_id}));
    const int rc = sqlite3_step(read.get());
    if (rc == SQLITE_ROW) old = sql_value_from_ref(SqliteValueRef::from_column(read.get(), 0));
    else if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  const bool removing = value.kind == SqliteKind::Null;
  // Nothing to do when the stored value equals the new one, or when there is none and a removal is
  // asked for. Storing 5 over 5 ends here, as does removing an absent property, and the statistics
  // stay untouched.
  if (old ? *old == value : removing) return Unit{};
  // Read before anything is written: counted in memory, the property row is
  // the write's only statement.
  const std::vector<int64_t>& labels = *DALQ_TRY(groups.of(node.group));
  if (removing) {
    auto del = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kDeleteNodeProperty));
    DALQ_TRY(bind_ids(db, del.get(), {node.id, key_id}));
    DALQ_TRY(step_to_end(db, del.get()));
  } else {
    auto put = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kUpsertNodeProperty));
    DALQ_TRY(bind_ids(db, put.get(), {node.id, key_id}));
    DALQ_TRY(sqlite_checked(db, bind_sqlite_value(put.get(), 3, value.as_ref())));
    DALQ_TRY(step_to_end(db, put.get()));
  }
  if (counts != nullptr) {
    for (int64_t label : labels) {
      // Replacing the integer 5 with 7 adds -1 and +1 to the same entry, which adds nothing to it.
      // Replacing 5 with the text "7" takes one from the integer entry and adds one to the text
      // entry.
      if (old) counts->add_node_property(label, key_id, *old, -1);
      if (!removing) counts->add_node_property(label, key_id, value, 1);
    }
    return Unit{};
  }
  if (old) {
    const std::string tag = shape_tag_of(*old);
    auto sub = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kSubNodePropertyShape));
    // The subtraction has to run before the drop, which looks at the count it leaves. If the node
    // was the last one with this shape, the count goes from 1 to 0 and the row is deleted; when
    // the new value has the same shape, the upsert further down makes the row again with 1.
    auto drop = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kDropEmptyNodePropertyShape));
    for (int64_t label : labels) {
      DALQ_TRY(bind_ids(db, sub.get(), {label, key_id}));
      DALQ_TRY(bind_shape(db, sub.get(), 3, *old, tag));
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(sub.get(), 5, 1)));
      DALQ_TRY(step_to_end(db, sub.get()));
      DALQ_TRY(bind_ids(db, drop.get(), {label, key_id}));
      DALQ_TRY(bind_shape(db, drop.get(), 3, *old, tag));
      DALQ_TRY(step_to_end(db, drop.get()));
    }
  }
  // A removal has no new shape to count; taking out the old one was all it needed.
  if (removing) return Unit{};
  const std::string tag = shape_tag_of(value);
  auto add = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddNodePropertyShape));
  for (int64_t label : labels) {
    DALQ_TRY(bind_ids(db, add.get(), {label, key_id}));
    DALQ_TRY(bind_shape(db, add.get(), 3, value, tag));
    DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(add.get(), 5, 1)));
    DALQ_TRY(step_to_end(db, add.get()));
  }
  return Unit{};
}

// Tells whether at least one relationship of the type runs from the first node to the second. A
// row means yes and a plain end means no; any other result is an error and is not taken for "no".
Result<bool, std::string> relationship_exists(sqlite3* db, const std::shared_ptr<StatementPool>& pool, int64_t from,
                                              int64_t to, int64_t type_id) {
  auto probe = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kEdgeExists));
  DALQ_TRY(bind_ids(db, probe.get(), {from, to, type_id}));
  const int rc = sqlite3_step(probe.get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  return false;
}

// Inserts a relationship with its properties and counts it for each pair of a source label and a
// target label. It writes several statements and does not undo them, so after a failure the
// caller's transaction or savepoint has to. Without counts the statistics are written in SQL here.
// With counts they are only added there, and some may already be added when a later property
// fails.
Result<int64_t, std::string> create_relationship(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                 GroupLabels& groups, const NodeRef& from, const NodeRef& to,
                                                 int64_t type_id,
                                                 const std::vector<std::pair<int64_t, SqliteValue>>& props,
                                                 ShapeCounts* counts, HeldStatements* held) {
  // The labels are read before anything is written.
  const std::vector<int64_t>& sources = *DALQ_TRY(groups.of(from.group));
  const std::vector<int64_t>& targets = *DALQ_TRY(groups.of(to.group));
  int64_t id = 0;
  if (held != nullptr) {
    StatementHome& home = held->insert_edge();
    auto ins = DALQ_TRY(home.lend(db));
    // The lambda collects the outcome, so the statement goes back to its home before a failure
    // returns from the function.
    auto done = [&]() -> Status<std::string> {
      DALQ_TRY(bind_ids(db, ins.get(), {from.id, to.id, type_id}));
      return step_to_end(db, ins.get());
    }();
    home.give_back(std::move(ins));
    DALQ_TRY(std::move(done));
    // Read before the statistics and property inserts below, which may change the connection's
    // last row id.
    id = sqlite3_last_insert_rowid(db);
  } else {
    auto ins = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kInsertEdge));
    DALQ_TRY(bind_ids(db, ins.get(), {from.id, to.id, type_id}));
    DALQ_TRY(step_to_end(db, ins.get()));
    id = sqlite3_last_insert_rowid(db);
  }
  if (counts != nullptr) {
    // One relationship touches as many rows as there are label pairs: source labels 1 and 2 with
    // target label 3 give (1, 3) and (2, 3), each counted once. An unlabelled end takes part as
    // label 0.
    for (int64_t s : sources)
      for (int64_t t : targets) counts->add_edge_scope(type_id, s, t, 1);
  } else {
    auto scope = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddEdgeScope));
    for (int64_t s : sources)
      for (int64_t t : targets) {
        DALQ_TRY(bind_ids(db, scope.get(), {type_id, s, t}));
        DALQ_TRY(step_to_end(db, scope.get()));
      }
  }
  if (props.empty()) return id;
  auto prop = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kInsertEdgeProperty));
  auto shape = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddEdgePropertyShape));
  for (const auto& [key, value] : props) {
    // A property set to Null is an absent property: it gets neither a row nor a count.
    if (value.kind == SqliteKind::Null) continue;
    DALQ_TRY(bind_ids(db, prop.get(), {id, key}));
    DALQ_TRY(sqlite_checked(db, bind_sqlite_value(prop.get(), 3, value.as_ref())));
    DALQ_TRY(step_to_end(db, prop.get()));
    if (counts != nullptr) {
      for (int64_t s : sources)
        for (int64_t t : targets) counts->add_edge_property(type_id, s, t, key, value, 1);
      continue;
    }
    const std::string tag = shape_tag_of(value);
    for (int64_t s : sources)
      for (int64_t t : targets) {
        // Parameters 1 to 4 are the ids and 5 and 6 the shape; the amount of 1 is part of the SQL.
        DALQ_TRY(bind_ids(db, shape.get(), {type_id, s, t, key}));
        DALQ_TRY(bind_shape(db, shape.get(), 5, value, tag));
        DALQ_TRY(step_to_end(db, shape.get()));
      }
  }
  return id;
}

namespace {

// Property rows go out this many at a time: three parameters each, below
// SQLite's limit of 999.
constexpr size_t kPropertyRowsPerInsert = 300;
// The usual single row: one fixed statement, no text built.
constexpr const char* kInsertOneNodeProperty = "INSERT INTO node_property(node_id,key_id,value) VALUES (?,?,?)";

// The value is borrowed, not owned, so the properties it points into must stay in place until
// flush_property_rows has run.
struct PropertyRow {
  int64_t node = 0;
  int64_t key = 0;
  const SqliteValue* value = nullptr;
};

// "INSERT INTO node_property(node_id,key_id,value) VALUES (?,?,?),..." with
// `rows` groups (the pool keeps one statement per row count).
std::string node_property_rows_sql(size_t rows) {
  std::string sql = "INSERT INTO node_property(node_id,key_id,value) VALUES ";
  // Two rows give "(?,?,?),(?,?,?)". At least one row is needed, or the text would end after
  // VALUES.
  for (size_t r = 0; r < rows; ++r) sql += r ? ",(?,?,?)" : "(?,?,?)";
  return sql;
}

// Writes the pending rows in order, at most kPropertyRowsPerInsert per
// statement, and empties the list.
Status<std::string> flush_property_rows(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                        std::vector<PropertyRow>& pending) {
  for (size_t at = 0; at < pending.size();) {
    // 650 pending rows go out as 300, 300 and 50. A last part of a single row uses the fixed
    // statement instead of built text.
    const size_t n = std::min(kPropertyRowsPerInsert, pending.size() - at);
    auto ins = DALQ_TRY(n == 1 ? PooledStatement::lend_fixed(pool, db, kInsertOneNodeProperty)
                               : PooledStatement::lend(pool, db, node_property_rows_sql(n)));
    sqlite3_reset(ins.get());
    for (size_t r = 0; r < n; ++r) {
      const PropertyRow& row = pending[at + r];
      // SQLite numbers parameters from 1, so the third row (r = 2) has p = 6 and binds 7, 8 and 9.
      const int p = static_cast<int>(3 * r);
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), p + 1, row.node)));
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), p + 2, row.key)));
      DALQ_TRY(sqlite_checked(db, bind_sqlite_value(ins.get(), p + 3, row.value->as_ref())));
    }
    DALQ_TRY(step_to_end(db, ins.get()));
    at += n;
  }
  // Reached only when every part went in. After a failure the list keeps its rows, including those
  // already written, so it must not simply be flushed again.
  pending.clear();
  return Unit{};
}

}  // namespace

// Inserts the nodes one by one and returns their ids in the order given, writing the statistics in
// SQL as it goes. Property rows are gathered across nodes to save statements, so a node's
// properties may be written after later nodes exist. A failure returns at once and leaves the rows
// written so far to the caller's transaction.
Result<std::vector<int64_t>, std::string> insert_nodes_with_properties(sqlite3* db,
                                                                       const std::shared_ptr<StatementPool>& pool,
                                                                       std::span<const NodeInsert> nodes) {
  std::vector<int64_t> ids;
  ids.reserve(nodes.size());
  std::vector<PropertyRow> pending;
  static const std::vector<int64_t> kNoLabel{0};
  for (const NodeInsert& node : nodes) {
    int64_t id = 0;
    {
      auto ins = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kInsertNode));
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins.get(), 1, node.group)));
      DALQ_TRY(step_to_end(db, ins.get()));
      // Taken before the statistics inserts, which could change the last row id.
      id = sqlite3_last_insert_rowid(db);
    }
    ids.push_back(id);
    const std::vector<int64_t>& labels = node.labels.empty() ? kNoLabel : node.labels;
    {
      auto scope = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddNodeScope));
      for (int64_t label : labels) {
        sqlite3_reset(scope.get());
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(scope.get(), 1, label)));
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(scope.get(), 2, 1)));
        DALQ_TRY(step_to_end(db, scope.get()));
      }
    }
    if (node.props.empty()) continue;
    auto shape = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddNodePropertyShape));
    for (const auto& [key, value] : node.props) {
      // Points into the caller's nodes, which outlive the last flush below. Null values are not
      // skipped here, unlike in create_relationship: one in the list would be bound and counted
      // like the others.
      pending.push_back(PropertyRow{id, key, &value});
      const std::string tag = shape_tag_of(value);
      for (int64_t label : labels) {
        sqlite3_reset(shape.get());
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(shape.get(), 1, label)));
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(shape.get(), 2, key)));
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_text(shape.get(), 3, storage_class_of(value), -1, SQLITE_STATIC)));
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_text(shape.get(), 4, tag.data(), static_cast<int>(tag.size()),
                                               SQLITE_TRANSIENT)));
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(shape.get(), 5, 1)));
        DALQ_TRY(step_to_end(db, shape.get()));
      }
      // Checked after each property, so the list holds at most 300 rows even for a node with more.
      // The nodes of the pending rows are already inserted at this point.
      if (pending.size() >= kPropertyRowsPerInsert) DALQ_TRY(flush_property_rows(db, pool, pending));
    }
  }
  // Writes what is left below the limit; with an empty list no statement runs.
  DALQ_TRY(flush_property_rows(db, pool, pending));
  return ids;
}

namespace {

// Names the node table only, so undo_node depends on the schema to remove the node's property rows
// along with it.
constexpr const char* kDeleteNode = "DELETE FROM node WHERE id = ?1";
// SQLite keeps the last id given out by an AUTOINCREMENT table in sqlite_sequence.
constexpr const char* kRestoreNodeSequence = "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'node'";

// Counts one new node in memory: one owner per label and one present property per label and key.
// Two labels and three properties make two scope additions and six property additions. An empty
// label list counts as label 0.
void count_node(const std::vector<int64_t>& node_labels, std::span<const std::pair<int64_t, SqliteValue>> props,
                ShapeCounts& counts) {
  static const std::vector<int64_t> kNoLabel{0};
  const std::vector<int64_t>& labels = node_labels.empty() ? kNoLabel : node_labels;
  for (int64_t label : labels) counts.add_node_scope(label, 1);
  for (const auto& [key, value] : props)
    for (int64_t label : labels) counts.add_node_property(label, key, value, 1);
}

// Takes a node made by a statement that then failed back out: the node and
// whatever property rows it got, and the id it drew (the next node gets it
// again, as after a rolled-back statement).
Status<std::string> undo_node(sqlite3* db, const std::shared_ptr<StatementPool>& pool, int64_t id) {
  {
    auto del = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kDeleteNode));
    DALQ_TRY(bind_ids(db, del.get(), {id}));
    DALQ_TRY(step_to_end(db, del.get()));
  }
  auto seq = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kRestoreNodeSequence));
  // If the failed node had id 42, the sequence goes back to 41 and the next node draws 42. This
  // fits only the newest node: with a later one in the table, the sequence would point below an id
  // in use.
  DALQ_TRY(bind_ids(db, seq.get(), {id - 1}));
  return step_to_end(db, seq.get());
}

// A home's statement with the constants of its one program bound by `bind`,
// which runs only on a statement prepared for this call: one given back
// keeps its bindings. A statement that could not take them is finalized.
template <class Bind>
Result<SqliteStatement, std::string> lend_bound(sqlite3* db, StatementHome& home, const Bind& bind) {
  bool fresh = false;
  auto stmt = DALQ_TRY(home.lend(db, fresh));
  if (fresh) DALQ_TRY(bind(stmt.get()));
  return stmt;
}

// A node's properties up to this many go in one INSERT of one row each. A
// statement that writes several rows inside a transaction keeps a statement
// journal, a copy of every page it changes (so that a failure half-way is
// taken back), which costs more than the rows themselves: a single CREATE of
// three properties spent four fifths of its time in the three-row INSERT.
// A failure of a later row takes the node back instead (see
// insert_node_counted).
constexpr size_t kPropertyRowsOneByOne = 16;

Status<std::string> insert_node_property_rows(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                              std::span<const std::pair<int64_t, SqliteValue>> props, int64_t id,
                                              StatementHome* one_row) {
  if (props.size() <= kPropertyRowsOneByOne) {
    // A lone property's key is the program's own: bound once per statement.
    const bool lone = props.size() == 1;
    bool fresh = false;
    // Only one of the two owners is filled, and ins is a plain view of its statement. Both are
    // declared out here so that the owner lives until the rows are written.
    SqliteStatement held;
    PooledStatement pooled;
    if (one_row != nullptr) held = DALQ_TRY(one_row->lend(db, fresh));
    else pooled = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kInsertOneNodeProperty));
    sqlite3_stmt* ins = one_row != nullptr ? held.get() : pooled.get();
    auto done = [&]() -> Status<std::string> {
      for (const auto& prop : props) {
        sqlite3_reset(ins);  // one run to its end binds only after a reset
        // The key can be left as bound only for a lone property on a home's statement that was
        // bound by an earlier call. Several properties change the key from row to row, and a
        // pooled statement may come back with another caller's key. A home must therefore serve a
        // program whose lone property has the same key on each call.
        if (!lone || fresh || one_row == nullptr) DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins, 2, prop.first)));
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(ins, 1, id)));
        DALQ_TRY(sqlite_checked(db, bind_borrowed(ins, 3, prop.second)));
        DALQ_TRY(step_to_end(db, ins));
      }
      return Unit{};
    }();
    // A statement that failed keeps no bound key: the next lender binds it.
    if (one_row != nullptr && done.ok()) one_row->give_back(std::move(held));
    return done;
  }
  // Above 16 properties the rows go out in multi-row INSERTs. The list borrows from props, which
  // outlives the flush.
  std::vector<PropertyRow> rows;
  rows.reserve(props.size());
  for (const auto& [key, value] : props) rows.push_back(PropertyRow{id, key, &value});
  return flush_property_rows(db, pool, rows);
}

// The node row, then its property rows, the statistics counted in `counts`;
// with `homes`, the usual statements come from there instead of the pool.
Result<int64_t, std::string> insert_node_counted(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                 int64_t group, const std::vector<int64_t>& labels,
                                                 std::span<const std::pair<int64_t, SqliteValue>> props,
                                                 ShapeCounts* counts, StatementHome* node_home,
                                                 StatementHome* property_home) {
  int64_t id = 0;
  if (node_home != nullptr) {
    // Its one parameter, the program's label group, is bound once per
    // statement; the step resets a statement run to its end.
    auto ins = DALQ_TRY(lend_bound(
        db, *node_home, [&](sqlite3_stmt* stmt) { return sqlite_checked(db, sqlite3_bind_int64(stmt, 1, group)); }));
    // The outcome is held while the statement goes back, so an error does not lose the statement.
    auto done = step_to_end(db, ins.get());
    node_home->give_back(std::move(ins));
    DALQ_TRY(std::move(done));
  } else {
    auto ins = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kInsertNode));
    DALQ_TRY(bind_ids(db, ins.get(), {group}));
    DALQ_TRY(step_to_end(db, ins.get()));
  }
  // Holds for both branches, and must be read before the property rows go in, since their inserts
  // may change the last row id.
  id = sqlite3_last_insert_rowid(db);
  if (!props.empty()) {
    // Each INSERT is atomic by itself: only a failure after the node row
    // went in has something to take back.
    auto written = insert_node_property_rows(db, pool, props, id, property_home);
    if (!written.ok()) {
      // On some errors, such as a full disk, SQLite may roll back the whole transaction itself and
      // return to autocommit. The node row has then gone with it, and deleting it again would be a
      // write outside the transaction.
      if (!in_autocommit(db)) {
        auto undone = undo_node(db, pool, id);
        // Both messages are reported, because the node may still be there when the undo fails as
        // well.
        if (!undone.ok()) return make_err(written.error() + "; undoing the node failed: " + undone.error());
      }
      return make_err(std::move(written).error());
    }
  }
  // Counted only once the node and its properties are in, so a node that failed leaves counts as
  // it was.
  if (counts != nullptr) count_node(labels, props, *counts);
  return id;
}

// Takes the label as 1 and the amount as 2, like kAddNodeScope, so one bind callback serves both.
constexpr const char* kAddToNodeScope =
    "UPDATE graph_shape_node_scope SET owner_count = owner_count + ?2 WHERE label_id = ?1";
constexpr const char* kAddToNodePropertyShape =
    "UPDATE graph_shape_node_property SET present_count = present_count + ?5\n"
    "WHERE label_id = ?1 AND key_id = ?2 AND storage_class = ?3 AND tag = ?4";

// Adds to a statistics row, or makes it: the UPDATE finds the row, which is
// there but for the first of its kind, and the INSERT runs only when it did
// not (both statements bound alike by `bind`).
template <class Bind>
Status<std::string> add_to_shape_row(sqlite3* db, StatementHome& update, StatementHome& insert, const Bind& bind) {
  // The UPDATE comes first. Its parameter numbers match those of the INSERT, so bind works on
  // either, and everything is bound anew for both.
  for (StatementHome* home : {&update, &insert}) {
    auto stmt = DALQ_TRY(home->lend(db));
    auto done = [&]() -> Status<std::string> {
      sqlite3_reset(stmt.get());
      DALQ_TRY(bind(stmt.get()));
      return step_to_end(db, stmt.get());
    }();
    home->give_back(std::move(stmt));
    DALQ_TRY(std::move(done));
    // sqlite3_changes gives the number of rows the UPDATE has just matched. Zero means that the
    // row does not exist yet, and the loop goes on to the INSERT.
    if (home == &update && sqlite3_changes(db) > 0) break;
  }
  return Unit{};
}

}  // namespace

// Works with pooled statements and writes no statistics: they are in counts when this returns, and
// the caller has to get them stored before the transaction ends.
Result<int64_t, std::string> insert_node_counted_later(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                       const NodeInsert& node, ShapeCounts& counts) {
  return insert_node_counted(db, pool, node.group, node.labels, node.props, &counts, nullptr, nullptr);
}

// Each kind of statistics row has a pair of statements: an UPDATE for the row that exists and an
// upsert for the first of its kind.
NodeInsertStatements::NodeInsertStatements()
    : node_(kInsertNode),
      property_(kInsertOneNodeProperty),
      scope_add_(kAddToNodeScope),
      scope_new_(kAddNodeScope),
      property_shape_add_(kAddToNodePropertyShape),
      property_shape_new_(kAddNodePropertyShape) {}

// The label group is bound only when the node statement is newly prepared, so one object must get
// the same group on each call. A different group on a later call would be ignored by the kept
// statement.
Result<int64_t, std::string> NodeInsertStatements::insert_counted_later(
    sqlite3* db, const std::shared_ptr<StatementPool>& pool, int64_t group, const std::vector<int64_t>& labels,
    std::span<const std::pair<int64_t, SqliteValue>> props, ShapeCounts& counts) {
  return insert_node_counted(db, pool, group, labels, props, &counts, &node_, &property_);
}

namespace {

// Adds to a statistics row of a program whose UPDATE binds the same
// constants on every call (`constants`, bound only on a statement prepared
// for the call) and the call's own values (`call`, bound again only when
// `call_changed` or on such a statement); the INSERT that makes the row, run
// only for the first of its kind, binds both. A failure drops the statement
// and tells the caller to bind the call's values again next time.
template <class Constants, class Call>
Status<std::string> add_to_kept_shape_row(sqlite3* db, StatementHome& update, StatementHome& insert,
                                          const Constants& constants, const Call& call, bool& call_bound) {
  bool fresh = false;
  auto stmt = DALQ_TRY(update.lend(db, fresh));
  auto done = [&]() -> Status<std::string> {
    // A newly prepared statement has not been stepped, so its constants can be bound without a
    // reset.
    if (fresh) DALQ_TRY(constants(stmt.get()));
    if (fresh || !call_bound) {
      sqlite3_reset(stmt.get());  // one run to its end binds only after a reset
      DALQ_TRY(call(stmt.get()));
    }
    return step_to_end(db, stmt.get());
  }();
  // Tells the caller whether the kept UPDATE now carries this call's values. After a failure it is
  // false, and the statement is dropped by returning without give_back, so the next call prepares
  // and binds a new one.
  call_bound = done.ok();
  if (!done.ok()) return done;
  update.give_back(std::move(stmt));
  // No row matched, so this is the first of its kind and the INSERT makes it.
  if (sqlite3_changes(db) > 0) return Unit{};
  auto ins = DALQ_TRY(insert.lend(db));
  auto made = [&]() -> Status<std::string> {
    sqlite3_reset(ins.get());
    // This statement runs seldom, so it keeps no record of its bindings and takes both sets each
    // time.
    DALQ_TRY(constants(ins.get()));
    DALQ_TRY(call(ins.get()));
    return step_to_end(db, ins.get());
  }();
  insert.give_back(std::move(ins));
  return made;
}

}  // namespace

// Counts a node with one label, or label 0 for none, and at most one property; only the first
// property is looked at. The label and the key are treated as constants of the program and bound
// once per prepared UPDATE, so they must be the same on each call with this object.
Status<std::string> NodeInsertStatements::count_single_owner_now(sqlite3* db, int64_t label,
                                                                 std::span<const std::pair<int64_t, SqliteValue>> props) {
  bool scope_bound = true;  // the scope row binds nothing of the call
  DALQ_TRY(add_to_kept_shape_row(
      db, scope_add_, scope_new_,
      [&](sqlite3_stmt* stmt) -> Status<std::string> {
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(stmt, 1, label)));
        return sqlite_checked(db, sqlite3_bind_int64(stmt, 2, 1));
      },
      [](sqlite3_stmt*) -> Status<std::string> { return Unit{}; }, scope_bound));
  if (props.empty()) return Unit{};
  const int64_t key = props.front().first;
  const auto& value = props.front().second;
  const char* storage_class = storage_class_of(value);
  std::string tag = shape_tag_of(value);
  // The kept UPDATE still has the class and tag of the last call. A run of integer values binds
  // 'integer' and the empty tag once and then only steps; the first text value after them differs,
  // and the shape is bound again.
  bool same = shape_bound_ && shape_class_ == storage_class && shape_tag_ == tag;
  auto added = add_to_kept_shape_row(
      db, property_shape_add_, property_shape_new_,
      [&](sqlite3_stmt* stmt) -> Status<std::string> {
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(stmt, 1, label)));
        DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(stmt, 2, key)));
        return sqlite_checked(db, sqlite3_bind_int64(stmt, 5, 1));
      },
      [&](sqlite3_stmt* stmt) { return bind_shape(db, stmt, 3, value, tag); }, same);
  // The call has changed same to tell whether the bindings are good. Storing false after a failure
  // makes the next call bind again even if class and tag are equal.
  shape_bound_ = same;
  shape_class_ = storage_class;
  shape_tag_ = std::move(tag);
  return added;
}

// Inserts the node through the held statements and writes its statistics in SQL before it returns.
// A failed property insert is undone inside insert_node_counted, but a failure while counting
// returns with the node in place, for the caller's transaction to take back.
Result<int64_t, std::string> NodeInsertStatements::insert_counted_now(
    sqlite3* db, const std::shared_ptr<StatementPool>& pool, int64_t group, const std::vector<int64_t>& labels,
    std::span<const std::pair<int64_t, SqliteValue>> props) {
  const int64_t id = DALQ_TRY(insert_node_counted(db, pool, group, labels, props, nullptr, &node_, &property_));
  // One label (or none) and at most one property: the usual node.
  if (labels.size() <= 1 && props.size() <= 1) {
    DALQ_TRY(count_single_owner_now(db, labels.empty() ? 0 : labels.front(), props));
    return id;
  }
  static const std::vector<int64_t> kNoLabel{0};
  // The general case binds everything on each run: two labels and three properties make two scope
  // updates and six property updates. It uses the same statements as count_single_owner_now but
  // leaves shape_bound_ as it was, so one object should stay with nodes of one form.
  for (int64_t label : labels.empty() ? kNoLabel : labels) {
    DALQ_TRY(add_to_shape_row(db, scope_add_, scope_new_, [&](sqlite3_stmt* stmt) -> Status<std::string> {
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(stmt, 1, label)));
      return sqlite_checked(db, sqlite3_bind_int64(stmt, 2, 1));
    }));
    for (const auto& prop : props) {
      const std::string tag = shape_tag_of(prop.second);
      DALQ_TRY(add_to_shape_row(db, property_shape_add_, property_shape_new_,
                                [&](sqlite3_stmt* stmt) -> Status<std::string> {
                                  DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(stmt, 1, label)));
                                  DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(stmt, 2, prop.first)));
                                  DALQ_TRY(bind_shape(db, stmt, 3, prop.second, tag));
                                  return sqlite_checked(db, sqlite3_bind_int64(stmt, 5, 1));
                                }));
    }
  }
  return id;
}

namespace {

// Binds the storage class and tag held by a pending count at `at`, `at + 1`.
Status<std::string> bind_counted_shape(sqlite3* db, sqlite3_stmt* stmt, int at, const char* storage_class,
                                       const std::string& tag) {
  DALQ_TRY(sqlite_checked(db, sqlite3_bind_text(stmt, at, storage_class, -1, SQLITE_STATIC)));
  // No copy is needed here: the tag belongs to a count entry that outlives the step, and
  // write_counts binds it anew before each run.
  return sqlite_checked(db, sqlite3_bind_text(stmt, at + 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC));
}

// Writes the gathered differences, one entry per statistics row. An entry whose additions and
// removals cancelled out is skipped, so it neither makes a row nor touches one. The function can
// stop half-way; write_pending_shape puts a savepoint around it for that reason.
Status<std::string> write_counts(sqlite3* db, const std::shared_ptr<StatementPool>& pool, const ShapeCounts& c) {
  if (!c.scopes.empty()) {
    auto scope = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddNodeScope));
    for (const ShapeCounts::Scope& s : c.scopes) {
      if (s.count == 0) continue;
      DALQ_TRY(bind_ids(db, scope.get(), {s.label, s.count}));
      DALQ_TRY(step_to_end(db, scope.get()));
    }
  }
  for (const ShapeCounts::Property& p : c.properties) {
    if (p.count == 0) continue;
    // A gain goes through the upsert, which makes the row if needed. A loss takes the UPDATE below
    // instead, because an INSERT for a missing row would store a negative count.
    if (p.count > 0) {
      auto add = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddNodePropertyShape));
      DALQ_TRY(bind_ids(db, add.get(), {p.label, p.key}));
      DALQ_TRY(bind_counted_shape(db, add.get(), 3, p.storage_class, p.tag));
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(add.get(), 5, p.count)));
      DALQ_TRY(step_to_end(db, add.get()));
      continue;
    }
    auto sub = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kSubNodePropertyShape));
    DALQ_TRY(bind_ids(db, sub.get(), {p.label, p.key}));
    DALQ_TRY(bind_counted_shape(db, sub.get(), 3, p.storage_class, p.tag));
    // The statement subtracts, so the sign is turned: an entry of -2 is bound as 2.
    DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(sub.get(), 5, -p.count)));
    DALQ_TRY(step_to_end(db, sub.get()));
    // Follows the subtraction for the same key and removes the row if nothing is left of it.
    auto drop = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kDropEmptyNodePropertyShape));
    DALQ_TRY(bind_ids(db, drop.get(), {p.label, p.key}));
    DALQ_TRY(bind_counted_shape(db, drop.get(), 3, p.storage_class, p.tag));
    DALQ_TRY(step_to_end(db, drop.get()));
  }
  if (!c.edge_scopes.empty()) {
    auto scope = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddEdgeScopes));
    for (const ShapeCounts::EdgeScope& s : c.edge_scopes) {
      if (s.count == 0) continue;
      DALQ_TRY(bind_ids(db, scope.get(), {s.type, s.source, s.target, s.count}));
      DALQ_TRY(step_to_end(db, scope.get()));
    }
  }
  if (!c.edge_properties.empty()) {
    auto shape = DALQ_TRY(PooledStatement::lend_fixed(pool, db, kAddEdgePropertyShapes));
    for (const ShapeCounts::EdgeProperty& p : c.edge_properties) {
      if (p.count == 0) continue;
      DALQ_TRY(bind_ids(db, shape.get(), {p.type, p.source, p.target, p.key}));
      DALQ_TRY(bind_counted_shape(db, shape.get(), 5, p.storage_class, p.tag));
      DALQ_TRY(sqlite_checked(db, sqlite3_bind_int64(shape.get(), 7, p.count)));
      DALQ_TRY(step_to_end(db, shape.get()));
    }
  }
  return Unit{};
}

bool same_kind(const char* storage_class, const std::string& tag, const char* other_class, const std::string& other_tag) {
  // Equal pointers settle most comparisons at once. The text comparison stays necessary because
  // equal string literals need not share one address.
  return (storage_class == other_class || std::strcmp(storage_class, other_class) == 0) && tag == other_tag;
}

}  // namespace

// Keeps one entry per label by searching the list from the start, so the cost grows with the
// number of distinct entries and not with the number of nodes. The other add functions work the
// same way with longer keys. n may be negative.
void ShapeCounts::add_node_scope(int64_t label, int64_t n) {
  for (Scope& s : scopes)
    if (s.label == label) {
      s.count += n;
      return;
    }
  scopes.push_back(Scope{label, n});
}

void ShapeCounts::add_node_property(int64_t label, int64_t key, const SqliteValue& value, int64_t n) {
  const char* storage_class = storage_class_of(value);
  std::string tag = shape_tag_of(value);
  for (Property& p : properties)
    if (p.label == label && p.key == key && same_kind(p.storage_class, p.tag, storage_class, tag)) {
      p.count += n;
      return;
    }
  // Keeps the class as a pointer to a literal and the tag as its own string, so the entry does not
  // depend on value afterwards.
  properties.push_back(Property{label, key, storage_class, std::move(tag), n});
}

void ShapeCounts::add_edge_scope(int64_t type, int64_t source, int64_t target, int64_t n) {
  for (EdgeScope& s : edge_scopes)
    if (s.type == type && s.source == source && s.target == target) {
      s.count += n;
      return;
    }
  edge_scopes.push_back(EdgeScope{type, source, target, n});
}

// The entry is found by type, both end labels, key, class and tag together, so the same key with
// an integer and with a text value gives two entries.
void ShapeCounts::add_edge_property(int64_t type, int64_t source, int64_t target, int64_t key,
                                    const SqliteValue& value, int64_t n) {
  const char* storage_class = storage_class_of(value);
  std::string tag = shape_tag_of(value);
  for (EdgeProperty& p : edge_properties)
    if (p.type == type && p.source == source && p.target == target && p.key == key &&
        same_kind(p.storage_class, p.tag, storage_class, tag)) {
      p.count += n;
      return;
    }
  edge_properties.push_back(EdgeProperty{type, source, target, key, storage_class, std::move(tag), n});
}

// Adds the counts of another set to this one. Scopes go through the add functions; property
// entries are matched here, because those functions work out class and tag from a value and an
// entry no longer has one.
void ShapeCounts::add(const ShapeCounts& o) {
  for (const Scope& s : o.scopes) add_node_scope(s.label, s.count);
  for (const Property& p : o.properties) {
    bool found = false;
    for (Property& q : properties)
      if (q.label == p.label && q.key == p.key && same_kind(q.storage_class, q.tag, p.storage_class, p.tag)) {
        q.count += p.count;
        found = true;
        break;
      }
    if (!found) properties.push_back(p);
  }
  for (const EdgeScope& s : o.edge_scopes) add_edge_scope(s.type, s.source, s.target, s.count);
  for (const EdgeProperty& p : o.edge_properties) {
    bool found = false;
    for (EdgeProperty& q : edge_properties)
      if (q.type == p.type && q.source == p.source && q.target == p.target && q.key == p.key &&
          same_kind(q.storage_class, q.tag, p.storage_class, p.tag)) {
        q.count += p.count;
        found = true;
        break;
      }
    // No entry with this key yet: the whole entry is copied, count included.
    if (!found) edge_properties.push_back(p);
  }
}

// Must be followed by release_write_savepoint or close_write_savepoint, or the savepoint stays
// open in the host's transaction.
Status<std::string> open_write_savepoint(sqlite3* db) { return exec_pooled(db, kWriteSavepoint); }

void close_write_savepoint(sqlite3* db, bool undo) {
  // The rollback keeps the savepoint on SQLite's stack, so the release below runs in both cases.
  // Errors are dropped, as there is no way to report them from here.
  if (undo) (void)exec_pooled(db, kRollbackWriteSavepoint);
  (void)exec_pooled(db, kReleaseWriteSavepoint);
}

Status<std::string> release_write_savepoint(sqlite3* db) {
  auto released = exec_pooled(db, kReleaseWriteSavepoint);
  // If the release fails, the savepoint is still open: its work is undone and it is closed, and
  // the caller gets the error of the first release.
  if (!released.ok()) close_write_savepoint(db, true);
  return released;
}

// Stores the gathered counts as one unit and empties the set. On failure the set is kept and the
// savepoint undone, so the same counts can be written again without being added twice.
Status<std::string> write_pending_shape(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                        PendingShape& pending) {
  if (pending.empty()) return Unit{};
  // No transaction is open, so the one the counts belonged to is over and they are dropped
  // unwritten. A caller that wants them stored has to call this before the transaction ends.
  if (in_autocommit(db)) {
    pending.clear();
    return Unit{};
  }
  DALQ_TRY(exec_pooled(db, "SAVEPOINT __dalq_shape_counts"));
  auto written = write_counts(db, pool, pending);
  if (!written.ok()) {
    (void)exec_pooled(db, "ROLLBACK TO __dalq_shape_counts");
    (void)exec_pooled(db, "RELEASE __dalq_shape_counts");
    return written;
  }
  DALQ_TRY(exec_pooled(db, "RELEASE __dalq_shape_counts"));
  // Only after the release, when the counts are in the transaction; clearing sooner would lose
  // them if the release failed.
  pending.clear();
  return Unit{};
}

Result<int64_t, std::string> insert_node_with_properties(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                         const NodeInsert& node) {
  // One node in gives one id out, so front() has an element whenever the call succeeded.
  return DALQ_TRY(insert_nodes_with_properties(db, pool, std::span<const NodeInsert>(&node, 1))).front();
}

}  // namespace dalq
