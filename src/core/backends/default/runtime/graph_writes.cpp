/*
 * Creates one node through pooled statements: the node row first, for its id, then a count for
 * each label, then each property row with its counts. Every step passes its error straight back.
 * No transaction is opened here, so after a failure the caller has to roll back the rows already
 * written.
 */
#include "core/backends/default/runtime/graph_writes.h"

#include <string_view>

#include "core/sqlite_handle.h"

namespace dalq {

namespace {

constexpr const char* kInsertNode = "INSERT INTO node(label_group_id) VALUES (?1)";
constexpr const char* kInsertNodeProperty = "INSERT INTO node_property(node_id, key_id, value) VALUES (?1, ?2, ?3)";
// The first node of a label inserts the row, later ones add to it: a stored 5 with 1 bound becomes
// 6.
constexpr const char* kAddNodeScope =
    "INSERT INTO graph_shape_node_scope(label_id, owner_count) VALUES (?1, ?2)\n"
    "ON CONFLICT(label_id) DO UPDATE SET owner_count = owner_count + excluded.owner_count";
constexpr const char* kAddNodePropertyShape =
    "INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(label_id, key_id, storage_class, tag) DO UPDATE\n"
    "  SET present_count = present_count + excluded.present_count";

// The message belongs to the connection, so it is read before another call on db can replace it.
Status<std::string> checked(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return Unit{};
  return make_err(sqlite_errmsg(db));
}

// typeof() of a stored cell.
const char* storage_class_of(const SqliteValue& v) {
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
  // As an unsigned byte, both indexes stay within 0 to 15: 0xA7 gives 10 and 7, so "A7".
  const auto b = static_cast<uint8_t>(v.bytes[0]);
  return {kHex[b >> 4], kHex[b & 0x0F]};
}

}  // namespace

Result<int64_t, std::string> insert_node_with_properties(sqlite3* db, const std::shared_ptr<StatementPool>& pool,
                                                         const NodeInsert& node) {
  int64_t id = 0;
  {
    auto ins = DALQ_TRY(PooledStatement::lend(pool, db, kInsertNode));
    DALQ_TRY(checked(db, sqlite3_bind_int64(ins.get(), 1, node.group)));
    DALQ_TRY(step_to_end(db, ins.get()));
    // Read before the inserts below, which would replace the connection's last rowid.
    id = sqlite3_last_insert_rowid(db);
  }
  // With this one-element list both label loops run once for an unlabelled node. It is static
  // because labels may refer to it until the function returns.
  static const std::vector<int64_t> kNoLabel{0};
  const std::vector<int64_t>& labels = node.labels.empty() ? kNoLabel : node.labels;
  {
    auto scope = DALQ_TRY(PooledStatement::lend(pool, db, kAddNodeScope));
    for (int64_t label : labels) {
      sqlite3_reset(scope.get());
      DALQ_TRY(checked(db, sqlite3_bind_int64(scope.get(), 1, label)));
      DALQ_TRY(checked(db, sqlite3_bind_int64(scope.get(), 2, 1)));
      DALQ_TRY(step_to_end(db, scope.get()));
    }
  }
  if (node.props.empty()) return id;
  auto prop = DALQ_TRY(PooledStatement::lend(pool, db, kInsertNodeProperty));
  auto shape = DALQ_TRY(PooledStatement::lend(pool, db, kAddNodePropertyShape));
  for (const auto& [key, value] : node.props) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(prop.get());
    DALQ_TRY(checked(db, sqlite3_bind_int64(prop.get(), 1, id)));
    DALQ_TRY(checked(db, sqlite3_bind_int64(prop.get(), 2, key)));
    DALQ_TRY(checked(db, bind_sqlite_value(prop.get(), 3, value.as_ref())));
    DALQ_TRY(step_to_end(db, prop.get()));
    const std::string tag = shape_tag_of(value);
    // Each value is counted once per label: two labels and three properties make three property
    // rows and six count upserts.
    for (int64_t label : labels) {
      sqlite3_reset(shape.get());
      DALQ_TRY(checked(db, sqlite3_bind_int64(shape.get(), 1, label)));
      DALQ_TRY(checked(db, sqlite3_bind_int64(shape.get(), 2, key)));
      DALQ_TRY(checked(db, sqlite3_bind_text(shape.get(), 3, storage_class_of(value), -1, SQLITE_STATIC)));
      // SQLite copies the tag, while the storage class above is a literal that outlives the
      // statement. data() is not null even for an empty tag, so '' is bound; a NULL would never
      // match in ON CONFLICT.
      DALQ_TRY(checked(db, sqlite3_bind_text(shape.get(), 4, tag.data(), static_cast<int>(tag.size()),
                                             SQLITE_TRANSIENT)));
      DALQ_TRY(checked(db, sqlite3_bind_int64(shape.get(), 5, 1)));
      DALQ_TRY(step_to_end(db, shape.get()));
    }
  }
  return id;
}

}  // namespace dalq
