/*
 * Reads and writes the SQLite catalog tables that describe the vector and fulltext indexes, along
 * with the queues of entities whose index entries are out of date. Small helpers prepare a
 * statement, bind its text arguments and step it; queries that run often borrow a prepared
 * statement from the connection's pool instead. Catalog rows become definition structs through two
 * row readers that go by column position, so each SELECT list and its reader must change together.
 * Two columns, sidecar_checksum and sidecar_stamp, may be absent from a database, so the code that
 * touches them tests for them or falls back to SQL without them.
 */
#include "core/backends/default/index/catalogs.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/sqlite_handle.h"
#include "core/statement_pool.h"

namespace dalq {

namespace {

// A prepared statement with its text arguments bound (?1, ?2, ...).
Result<SqliteStatement, std::string> prepare_with(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<std::string_view> args) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  int i = 1;
  // SQLite numbers parameters from 1, so the first argument becomes ?1. A parameter beyond the end
  // of the list stays unbound, which SQLite treats as NULL; set_vector_index_state and
  // commit_vector_index_sidecar depend on this for their optional ?3.
  for (std::string_view a : args) DALQ_TRY(bind_text(db, stmt.get(), i++, a));
  return stmt;
}

// For statements run for their effect. The statement is prepared for this one call and not kept,
// unlike those taken from the pool. An UPDATE or DELETE that matches no row is not an error to
// SQLite, so callers do not learn here that a name was unknown.
Status<std::string> run_with(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> args) {
  auto stmt = DALQ_TRY(prepare_with(db, sql, args));
  return step_to_end(db, stmt.get());
}

// The single integer of a one-row query.
Result<int64_t, std::string> query_int(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> args) {
  auto stmt = DALQ_TRY(prepare_with(db, sql, args));
  const int rc = sqlite3_step(stmt.get());
  // An empty result also ends up here as an error, so the query must give a row in every case, as
  // a count(*) does.
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

// Collects the first column of every row, in the order the SQL asks for. No rows gives an empty
// vector; an error part way through discards the ids read so far.
Result<std::vector<int64_t>, std::string> query_ids(sqlite3* db, std::string_view sql,
                                                    std::initializer_list<std::string_view> args) {
  auto stmt = DALQ_TRY(prepare_with(db, sql, args));
  std::vector<int64_t> ids;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return ids;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    ids.push_back(sqlite3_column_int64(stmt.get(), 0));
  }
}

// Reads all names into memory before returning, so this statement is finished before the load_all
// functions start a further query for each name.
Result<std::vector<std::string>, std::string> query_names(sqlite3* db, std::string_view sql) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  std::vector<std::string> names;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return names;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    names.push_back(column_text(stmt.get(), 0));
  }
}

// Keeps SQL NULL apart from an empty string: NULL becomes nullopt, while '' stays a present, empty
// value.
std::optional<std::string> column_optional_text(sqlite3_stmt* row, int col) {
  if (sqlite3_column_type(row, col) == SQLITE_NULL) return std::nullopt;
  return column_text(row, col);
}

// Puts the column name before the parser's message, since a row has two such lists. A labels_json
// that holds an object gives "labels_json: expected a JSON array of strings".
Result<std::vector<std::string>, std::string> names_column(sqlite3_stmt* row, int col, const char* column) {
  auto names = parse_json_string_array(column_text(row, col));
  if (!names.ok()) return make_err(fmt::format("{}: {}", column, names.error()));
  return std::move(names.value());
}

// The single integer of a fixed one-row query, kept prepared on the
// connection (the presence tests run for every write that is compiled).
Result<int64_t, std::string> kept_query_int(sqlite3* db, const char* sql, std::optional<std::string_view> arg) {
  // The borrowed statement is held for the length of this call, and the integer is read out before
  // it goes back. The callers pass constant SQL text and supply what varies as the bound argument.
  auto stmt = DALQ_TRY(PooledStatement::lend_fixed(connection_pool(db), db, sql));
  if (arg) DALQ_TRY(bind_text(db, stmt.get(), 1, *arg));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

// Asked before a catalog is queried, because SQLite cannot even prepare a SELECT on a missing
// table. A view of that name does not count, and sqlite_master covers the main database but not
// temporary tables.
Result<bool, std::string> table_exists(sqlite3* db, std::string_view table) {
  static constexpr const char* kTableExists = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
  return DALQ_TRY(kept_query_int(db, kTableExists, table)) != 0;
}

// The column order is fixed by read_vector_index_catalog_row, which reads positions 0 to 16. The
// checksum stands last so that the shorter list below can leave it out without moving the others.
constexpr const char* kVectorSelectWithChecksum =
    "SELECT index_name, entity_kind, labels_json, properties_json, embedder, embedder_fingerprint, dimensions, "
    "metric, scalar_kind, sidecar_engine, sidecar_options_json, cache_policy, cache_engine, cache_options_json, "
    "cache_schema_version, sidecar_token, sidecar_checksum FROM dalq_vector_index_catalog WHERE index_name = ?1";
// A catalog without the checksum column (a file opened read-only before an
// open brought it up to date).
constexpr const char* kVectorSelect =
    "SELECT index_name, entity_kind, labels_json, properties_json, embedder, embedder_fingerprint, dimensions, "
    "metric, scalar_kind, sidecar_engine, sidecar_options_json, cache_policy, cache_engine, cache_options_json, "
    "cache_schema_version, sidecar_token FROM dalq_vector_index_catalog WHERE index_name = ?1";

// Six columns, read by read_fulltext_index_catalog_row at positions 0 to 5. State and sidecar
// stamp are left out; the stamp has a reader of its own.
constexpr std::string_view kFulltextSelect =
    "SELECT index_name, entity_kind, labels_json, properties_json, analyzer, options_json FROM "
    "dalq_fulltext_index_catalog WHERE index_name = ?1";

}  // namespace

// Gives the spelling stored in the entity_kind columns. It has to stay in step with
// parse_entity_kind, which turns the same two words back, and with the literals written directly
// into the queue inserts.
const char* entity_kind_sql_text(EntityKind kind) { return kind == EntityKind::Node ? "NODE" : "RELATIONSHIP"; }
// The lower-case form is not accepted by parse_entity_kind, so it must not be written to a
// catalog.
const char* entity_kind_word(EntityKind kind) { return kind == EntityKind::Node ? "node" : "relationship"; }

// The comparison is exact, so "node" or an empty string gives nullopt. The row readers turn that
// into an error instead of assuming a kind.
std::optional<EntityKind> parse_entity_kind(std::string_view text) {
  if (text == "NODE") return EntityKind::Node;
  if (text == "RELATIONSHIP") return EntityKind::Relationship;
  return std::nullopt;
}

Result<std::vector<std::string>, std::string> parse_json_string_array(std::string_view json) {
  nlohmann::json parsed;
  // The JSON library reports malformed text by throwing. The exception is turned into an error
  // result here, so callers need to handle just one way of failing.
  try {
    parsed = nlohmann::json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return make_err(std::string(e.what()));
  }
  // Text can be valid JSON and still be refused, such as an object or a single string. An empty
  // array passes and gives an empty list.
  if (!parsed.is_array()) return make_err(std::string("expected a JSON array of strings"));
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    // One element of another type fails the whole list: ["a", 1] gives an error, not a list
    // holding just "a".
    if (!item.is_string()) return make_err(std::string("expected a JSON array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string json_string_array(const std::vector<std::string>& names) {
  // Names that are not UTF-8 are written with replacement characters rather
  // than failing: they came through the query text, which is UTF-8 already.
  return nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Expects a statement already standing on a row of one of the two vector SELECT lists, and does
// not step it. Text and numbers are taken as stored; just the entity kind and the two JSON lists
// are checked and can make the row fail.
Result<VectorIndexDef, std::string> read_vector_index_catalog_row(sqlite3_stmt* row) {
  VectorIndexDef d;
  d.index_name = column_text(row, 0);
  const std::string kind = column_text(row, 1);
  const auto k = parse_entity_kind(kind);
  if (!k) return make_err(fmt::format("unsupported vector entity_kind '{}'", kind));
  d.entity_kind = *k;
  d.labels = DALQ_TRY(names_column(row, 2, "labels_json"));
  d.properties = DALQ_TRY(names_column(row, 3, "properties_json"));
  d.embedder = column_optional_text(row, 4);
  d.embedder_fingerprint = column_optional_text(row, 5);
  d.dimensions = sqlite3_column_int64(row, 6);
  d.metric = column_text(row, 7);
  d.scalar_kind = column_text(row, 8);
  d.sidecar_engine = column_text(row, 9);
  d.sidecar_options_json = column_text(row, 10);
  d.cache_policy = column_text(row, 11);
  d.cache_engine = column_text(row, 12);
  d.cache_options_json = column_text(row, 13);
  d.cache_schema_version = sqlite3_column_int64(row, 14);
  d.sidecar_token = column_optional_text(row, 15);
  // The column count tells which SELECT was run: 17 columns include the checksum at position 16,
  // while 16 columns mean the catalog has none. In the second case the field is left as
  // constructed.
  if (sqlite3_column_count(row) > 16) d.sidecar_checksum = column_optional_text(row, 16);
  return d;
}

// Follows the same rules as the vector reader: the statement must stand on a row of
// kFulltextSelect, and an unknown kind or a malformed name list is an error.
Result<FulltextIndexDef, std::string> read_fulltext_index_catalog_row(sqlite3_stmt* row) {
  FulltextIndexDef d;
  d.index_name = column_text(row, 0);
  const std::string kind = column_text(row, 1);
  const auto k = parse_entity_kind(kind);
  if (!k) return make_err(fmt::format("unsupported fulltext entity_kind '{}'", kind));
  d.entity_kind = *k;
  d.labels = DALQ_TRY(names_column(row, 2, "labels_json"));
  d.properties = DALQ_TRY(names_column(row, 3, "properties_json"));
  d.analyzer = column_text(row, 4);
  d.options_json = column_text(row, 5);
  return d;
}

// ---- presence ----

Result<bool, std::string> vector_catalog_has_kind(sqlite3* db, CatalogKindFilter kind) {
  static constexpr const char* kAny = "SELECT EXISTS(SELECT 1 FROM dalq_vector_index_catalog LIMIT 1)";
  static constexpr const char* kOfKind =
      "SELECT EXISTS(SELECT 1 FROM dalq_vector_index_catalog WHERE entity_kind = ?1 LIMIT 1)";
  // Must come first: without the table, preparing the queries below would fail, whereas a database
  // that has no catalog is a normal case with the answer false.
  if (!DALQ_TRY(table_exists(db, "dalq_vector_index_catalog"))) return false;
  // kAny has no parameter, so nothing may be bound to it. Both queries wrap the search in EXISTS,
  // which gives a row holding 0 or 1 even when the catalog is empty.
  if (kind == CatalogKindFilter::Any) return DALQ_TRY(kept_query_int(db, kAny, std::nullopt)) != 0;
  return DALQ_TRY(kept_query_int(db, kOfKind, kind == CatalogKindFilter::Node ? "NODE" : "RELATIONSHIP")) != 0;
}

// Present means that at least one index is registered. A catalog table without rows gives false,
// just like a missing table.
Result<bool, std::string> vector_catalog_present(sqlite3* db) { return vector_catalog_has_kind(db, CatalogKindFilter::Any); }

Result<bool, std::string> vector_catalog_has_node_indexes(sqlite3* db) {
  return vector_catalog_has_kind(db, CatalogKindFilter::Node);
}

// Tests in the same two steps as the vector version, table first and then rows, but without a
// choice of entity kind.
Result<bool, std::string> fulltext_catalog_present(sqlite3* db) {
  static constexpr const char* kAny = "SELECT EXISTS(SELECT 1 FROM dalq_fulltext_index_catalog LIMIT 1)";
  if (!DALQ_TRY(table_exists(db, "dalq_fulltext_index_catalog"))) return false;
  return DALQ_TRY(kept_query_int(db, kAny, std::nullopt)) != 0;
}

// ---- states ----

Result<std::string, std::string> read_vector_index_state(sqlite3* db, std::string_view name) {
  // Read by every vector query: kept prepared on the connection.
  static constexpr const char* kState = "SELECT state FROM dalq_vector_index_catalog WHERE index_name = ?1";
  auto st = DALQ_TRY(PooledStatement::lend_fixed(connection_pool(db), db, kState));
  DALQ_TRY(bind_text(db, st.get(), 1, name));
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return column_text(st.get(), 0);
  // An unknown index name is not an error: it gives an empty string, which callers have to tell
  // apart from a real state.
  if (rc == SQLITE_DONE) return std::string();
  return make_err(sqlite_errmsg(db));
}

// ---- definitions ----

Result<std::optional<VectorIndexDef>, std::string> load_vector_index_def(sqlite3* db, std::string_view name) {
  // Every vector query reads its index's row: kept prepared on the
  // connection rather than parsed and planned per query.
  auto lent = PooledStatement::lend_fixed(connection_pool(db), db, kVectorSelectWithChecksum);
  // Preparing the longer list fails when the checksum column is absent, so the shorter one is
  // tried next. The first error is dropped. If the cause was something else, such as a missing
  // table, the second attempt fails as well and its error is the one returned below.
  if (!lent.ok()) lent = PooledStatement::lend_fixed(connection_pool(db), db, kVectorSelect);
  auto stmt = DALQ_TRY(std::move(lent));
  DALQ_TRY(bind_text(db, stmt.get(), 1, name));
  const int rc = sqlite3_step(stmt.get());
  // An empty optional means that no index has this name; failures travel as errors instead, so
  // callers can tell the two apart.
  if (rc == SQLITE_DONE) return std::optional<VectorIndexDef>{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return std::optional<VectorIndexDef>{DALQ_TRY(read_vector_index_catalog_row(stmt.get()))};
}

Result<std::vector<VectorIndexDef>, std::string> load_all_vector_index_defs(sqlite3* db) {
  // Sorting here fixes the order of the result, as the definitions are loaded name by name in this
  // order.
  const auto names = DALQ_TRY(query_names(db, "SELECT index_name FROM dalq_vector_index_catalog ORDER BY index_name"));
  std::vector<VectorIndexDef> defs;
  // A name whose row is no longer found is skipped without an error, unlike in the fulltext
  // version. A row that cannot be read, for example because of bad JSON, still fails the whole
  // list.
  for (const std::string& n : names)
    if (auto d = DALQ_TRY(load_vector_index_def(db, n))) defs.push_back(std::move(*d));
  return defs;
}

// Prepares its statement anew on each call, while the vector counterpart borrows one from the
// pool. The meaning of the result is the same: an empty optional for an unknown name, an error for
// a failed query or an unreadable row.
Result<std::optional<FulltextIndexDef>, std::string> load_fulltext_index_def(sqlite3* db, std::string_view name) {
  auto stmt = DALQ_TRY(prepare_with(db, kFulltextSelect, {name}));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<FulltextIndexDef>{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return std::optional<FulltextIndexDef>{DALQ_TRY(read_fulltext_index_catalog_row(stmt.get()))};
}

Result<std::vector<FulltextIndexDef>, std::string> load_all_fulltext_index_defs(sqlite3* db) {
  const auto names =
      DALQ_TRY(query_names(db, "SELECT index_name FROM dalq_fulltext_index_catalog ORDER BY index_name"));
  std::vector<FulltextIndexDef> defs;
  for (const std::string& n : names) {
    auto d = DALQ_TRY(load_fulltext_index_def(db, n));
    // The name was read from the same table just before, so a missing row means the catalog
    // changed between the two queries. That is reported, so the caller does not get a shorter list
    // unawares.
    if (!d) return make_err(fmt::format("fulltext catalog entry disappeared: {}", n));
    defs.push_back(std::move(*d));
  }
  return defs;
}

// ---- state writes ----

Status<std::string> set_vector_index_state(sqlite3* db, std::string_view name, std::string_view state,
                                           const std::optional<std::string>& message) {
  // Two arguments are given for three parameters. The failure message, ?3, stays NULL unless it is
  // bound below, so a state change without a message also clears the text of an earlier failure.
  auto stmt = DALQ_TRY(prepare_with(
      db, "UPDATE dalq_vector_index_catalog SET state = ?2, failure_message = ?3 WHERE index_name = ?1", {name, state}));
  if (message) DALQ_TRY(bind_text(db, stmt.get(), 3, *message));
  return step_to_end(db, stmt.get());
}

// This and the two functions after it pass no message, so moving an index to any of these states
// wipes an old failure message.
Status<std::string> mark_vector_index_populating(sqlite3* db, std::string_view name) {
  return set_vector_index_state(db, name, "POPULATING", std::nullopt);
}
Status<std::string> mark_vector_index_needs_embedder(sqlite3* db, std::string_view name) {
  return set_vector_index_state(db, name, "NEEDS_EMBEDDER", std::nullopt);
}
// Changes the state and the message but leaves the generation and the sidecar token as they are.
// commit_vector_index_sidecar is the one that also moves those forward.
Status<std::string> mark_vector_index_online(sqlite3* db, std::string_view name) {
  return set_vector_index_state(db, name, "ONLINE", std::nullopt);
}
// Stores the error text together with the state. Generation, token and checksum keep their values
// from the last commit.
Status<std::string> vector_index_failed_update(sqlite3* db, std::string_view name, std::string_view error) {
  return set_vector_index_state(db, name, "FAILED", std::string(error));
}

// Records a new sidecar in a single UPDATE, so state, generation, token and checksum change
// together or not at all. The generation goes up by one with each commit, for example from 4 to 5.
Status<std::string> commit_vector_index_sidecar(sqlite3* db, std::string_view name, std::string_view token,
                                                const std::optional<std::string>& checksum) {
  // Preparing doubles as the test for the checksum column: if the column is missing, this fails,
  // and the statement at the end is used instead.
  auto with_checksum = prepare_with(db,
                                    "UPDATE dalq_vector_index_catalog SET state = 'ONLINE', failure_message = NULL, "
                                    "generation = generation + 1, sidecar_token = ?2, sidecar_checksum = ?3 WHERE "
                                    "index_name = ?1",
                                    {name, token});
  if (with_checksum.ok()) {
    // Without a checksum, ?3 stays NULL and overwrites the stored value. Otherwise the checksum of
    // the previous sidecar would remain next to the new token.
    if (checksum) DALQ_TRY(bind_text(db, with_checksum.value().get(), 3, *checksum));
    return step_to_end(db, with_checksum.value().get());
  }
  // Reached when the first statement could not be prepared. A checksum passed by the caller is not
  // stored on this path, and any other cause of the failure shows up again as this statement's
  // error.
  return run_with(db,
                  "UPDATE dalq_vector_index_catalog SET state = 'ONLINE', failure_message = NULL, generation = "
                  "generation + 1, sidecar_token = ?2 WHERE index_name = ?1",
                  {name, token});
}

Status<std::string> add_vector_sidecar_checksum_column(sqlite3* db) {
  // Without a catalog there is nothing to extend, and that counts as success.
  if (!DALQ_TRY(table_exists(db, "dalq_vector_index_catalog"))) return Unit{};
  // The result is 1 if the column exists and 0 if not. Repeating the ALTER TABLE would fail with a
  // duplicate column error, so this check is what makes the function repeatable. Rows that exist
  // when the column is added read as NULL, which the row reader turns into an absent checksum.
  const int64_t has = DALQ_TRY(query_int(
      db, "SELECT count(*) FROM pragma_table_info('dalq_vector_index_catalog') WHERE name = 'sidecar_checksum'", {}));
  if (has != 0) return Unit{};
  return exec_sql(db, "ALTER TABLE dalq_vector_index_catalog ADD COLUMN sidecar_checksum TEXT");
}

Status<std::string> mark_fulltext_index_online(sqlite3* db, std::string_view name, std::string_view stamp) {
  // Chooses the SQL by whether the stamp column exists. Both forms set the state, raise the
  // generation by one and clear the failure message; without the column, the given stamp is
  // dropped and the call still succeeds.
  if (DALQ_TRY(fulltext_catalog_keeps_stamps(db)))
    return run_with(db,
                    "UPDATE dalq_fulltext_index_catalog SET state = 'ONLINE', generation = generation + 1, "
                    "failure_message = NULL, sidecar_stamp = ?2 WHERE index_name = ?1",
                    {name, stamp});
  return run_with(db,
                  "UPDATE dalq_fulltext_index_catalog SET state = 'ONLINE', generation = generation + 1, "
                  "failure_message = NULL WHERE index_name = ?1",
                  {name});
}

Result<bool, std::string> fulltext_catalog_keeps_stamps(sqlite3* db) {
  static constexpr const char* kHasColumn =
      "SELECT count(*) FROM pragma_table_info('dalq_fulltext_index_catalog') WHERE name = 'sidecar_stamp'";
  return DALQ_TRY(kept_query_int(db, kHasColumn, std::nullopt)) != 0;
}

Result<std::optional<std::string>, std::string> read_fulltext_sidecar_stamp(sqlite3* db, std::string_view name) {
  // An absent stamp can mean three things: the column does not exist, no index has this name, or
  // the stored stamp is NULL. All three come back as an empty optional, so callers cannot tell
  // them apart.
  if (!DALQ_TRY(fulltext_catalog_keeps_stamps(db))) return std::optional<std::string>{};
  auto stmt = DALQ_TRY(
      prepare_with(db, "SELECT sidecar_stamp FROM dalq_fulltext_index_catalog WHERE index_name = ?1", {name}));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return column_optional_text(stmt.get(), 0);
}

Status<std::string> add_fulltext_sidecar_stamp_column(sqlite3* db) {
  // Needed although the next check also covers a missing table: that one would answer false for
  // it, and the ALTER TABLE would then fail on a table that does not exist.
  if (!DALQ_TRY(table_exists(db, "dalq_fulltext_index_catalog"))) return Unit{};
  if (DALQ_TRY(fulltext_catalog_keeps_stamps(db))) return Unit{};
  return exec_sql(db, "ALTER TABLE dalq_fulltext_index_catalog ADD COLUMN sidecar_stamp TEXT");
}

// Records the message and leaves the state alone, so an index that is ONLINE stays so.
// mark_fulltext_index_online clears the message again.
Status<std::string> note_fulltext_index_failure(sqlite3* db, std::string_view name, std::string_view error) {
  return run_with(db, "UPDATE dalq_fulltext_index_catalog SET failure_message = ?2 WHERE index_name = ?1",
                  {name, error});
}

// Differs from note_fulltext_index_failure in that it also moves the index to FAILED. The
// generation is not raised, and a stored stamp stays in place.
Status<std::string> fulltext_index_failed_update(sqlite3* db, std::string_view name, std::string_view error) {
  return run_with(db, "UPDATE dalq_fulltext_index_catalog SET state = 'FAILED', failure_message = ?2 WHERE index_name = ?1",
                  {name, error});
}

// ---- queues ----

Result<std::vector<int64_t>, std::string> list_vector_dirty_ids(sqlite3* db, std::string_view name) {
  // The queue is kept per index, and the ids come back in ascending order. Reading does not take
  // them out; clear_vector_dirty does that.
  return query_ids(db, "SELECT entity_id FROM dalq_vector_dirty WHERE index_name = ?1 ORDER BY entity_id", {name});
}

Result<bool, std::string> vector_index_has_pending_updates(sqlite3* db, std::string_view name) {
  // Asked by every vector query: kept prepared on the connection.
  static constexpr const char* kPending =
      "SELECT EXISTS(SELECT 1 FROM dalq_vector_dirty WHERE index_name = ?1 LIMIT 1)";
  auto stmt = DALQ_TRY(PooledStatement::lend_fixed(connection_pool(db), db, kPending));
  DALQ_TRY(bind_text(db, stmt.get(), 1, name));
  // EXISTS gives one row whether or not anything is queued, so any other step result is a failure
  // and not an answer of "no".
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return sqlite3_column_int64(stmt.get(), 0) != 0;
}

// Deletes by index name and not by id. Entries queued after an earlier list_vector_dirty_ids call
// are removed too, even though that list did not contain them.
Status<std::string> clear_vector_dirty(sqlite3* db, std::string_view name) {
  return run_with(db, "DELETE FROM dalq_vector_dirty WHERE index_name = ?1", {name});
}

// Queues every node or every relationship for one index inside a single statement. OR IGNORE
// passes over rows that would break a unique key of the queue instead of failing the whole insert.
// Labels and properties of the definition are not looked at, so entities outside the index's scope
// are queued as well.
Status<std::string> mark_all_entities_vector_dirty(sqlite3* db, const VectorIndexDef& def) {
  return run_with(db,
                  def.entity_kind == EntityKind::Node
                      ? "INSERT OR IGNORE INTO dalq_vector_dirty(index_name, entity_kind, entity_id) SELECT ?1, "
                        "'NODE', id FROM node"
                      : "INSERT OR IGNORE INTO dalq_vector_dirty(index_name, entity_kind, entity_id) SELECT ?1, "
                        "'RELATIONSHIP', id FROM edge",
                  {def.index_name});
}

// Lists all ids of the table that belongs to the kind, without a filter by label, in ascending
// order.
Result<std::vector<int64_t>, std::string> list_entity_ids(sqlite3* db, EntityKind kind) {
  return query_ids(db, kind == EntityKind::Node ? "SELECT id FROM node ORDER BY id" : "SELECT id FROM edge ORDER BY id",
                   {});
}

// This queue is read by entity kind and not by index name, so one entry serves the fulltext
// indexes of that kind together.
Result<std::vector<int64_t>, std::string> list_fulltext_dirty_ids(sqlite3* db, EntityKind kind) {
  return query_ids(db, "SELECT entity_id FROM dalq_fulltext_dirty WHERE entity_kind = ?1 ORDER BY entity_id",
                   {entity_kind_sql_text(kind)});
}

// Empties the queue for both kinds at once, although listing is done per kind. Node and
// relationship entries must both have been dealt with before this is called, or the remaining ones
// are lost.
Status<std::string> clear_fulltext_dirty(sqlite3* db) { return exec_sql(db, "DELETE FROM dalq_fulltext_dirty"); }

}  // namespace dalq
