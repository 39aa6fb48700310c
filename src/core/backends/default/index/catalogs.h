// The index catalogs, their states and change queues, as this system reads
// and writes them: one catalog and one queue per index family (full-text and
// vector) and the vector embedding row cache, all tables of the database
// file (backends/default/schema.cpp). Everything here runs on the given
// connection inside whatever transaction is open on it.
//
// Errors are texts. An SQLite failure is SQLite's text unchanged; a failure
// of the index layer's own is its message, which a native step shows as it
// stands (native_step_failure).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// EntityKind (Node, Relationship) is the analysed tree's.
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

// 'NODE' / 'RELATIONSHIP' as stored in every entity_kind column.
const char* entity_kind_sql_text(EntityKind kind);
// "node" / "relationship" as messages print it.
const char* entity_kind_word(EntityKind kind);
// The stored text back; none for any other text.
std::optional<EntityKind> parse_entity_kind(std::string_view text);

// One vector catalog row as the system uses it. state, generation and
// failure_message are read by their own statements.
struct VectorIndexDef {
  std::string index_name;
  EntityKind entity_kind = EntityKind::Node;
  std::vector<std::string> labels;      // labels or relationship types; empty: no filter
  std::vector<std::string> properties;  // may hold "*"
  std::optional<std::string> embedder;
  std::optional<std::string> embedder_fingerprint;
  int64_t dimensions = 0;
  std::string metric;
  std::string scalar_kind;
  std::string sidecar_engine;
  std::string sidecar_options_json;
  std::string cache_policy;
  std::string cache_engine;
  std::string cache_options_json;
  int64_t cache_schema_version = 1;
  std::optional<std::string> sidecar_token;
  // The committed file's checksum (vector/sidecar_checksum.h); none for a
  // file saved before checksums were kept, which is not checked.
  std::optional<std::string> sidecar_checksum;
  bool operator==(const VectorIndexDef&) const = default;
};

// One full-text catalog row as the system uses it.
struct FulltextIndexDef {
  std::string index_name;
  EntityKind entity_kind = EntityKind::Node;
  std::vector<std::string> labels;
  std::vector<std::string> properties;  // may hold "*"
  std::string analyzer;
  std::string options_json = "{}";
  bool operator==(const FulltextIndexDef&) const = default;
};

// ---- JSON arrays of names -------------------------------------------------

// A JSON array of strings, or the parser's message.
Result<std::vector<std::string>, std::string> parse_json_string_array(std::string_view json);
// The JSON array text of the names.
std::string json_string_array(const std::vector<std::string>& names);

// ---- decoding a row -------------------------------------------------------

// Decodes a row of the SELECT lists of load_vector_index_def and
// load_fulltext_index_def (columns in that order; a vector row may end with
// the sidecar checksum).
Result<VectorIndexDef, std::string> read_vector_index_catalog_row(sqlite3_stmt* row);
Result<FulltextIndexDef, std::string> read_fulltext_index_catalog_row(sqlite3_stmt* row);

// ---- catalog presence -----------------------------------------------------

enum class CatalogKindFilter : uint8_t { Any, Node, Relationship };
// False when the catalog table does not exist; else whether it holds an
// index (of the kind).
Result<bool, std::string> vector_catalog_has_kind(sqlite3* db, CatalogKindFilter kind);
Result<bool, std::string> vector_catalog_present(sqlite3* db);
Result<bool, std::string> vector_catalog_has_node_indexes(sqlite3* db);
Result<bool, std::string> fulltext_catalog_present(sqlite3* db);

// ---- definitions ----------------------------------------------------------

Result<std::optional<VectorIndexDef>, std::string> load_vector_index_def(sqlite3* db, std::string_view name);
// In name order; a row that vanished between the two reads is skipped.
Result<std::vector<VectorIndexDef>, std::string> load_all_vector_index_defs(sqlite3* db);
Result<std::optional<FulltextIndexDef>, std::string> load_fulltext_index_def(sqlite3* db, std::string_view name);
// In name order; a row that vanished between the two reads is an error.
Result<std::vector<FulltextIndexDef>, std::string> load_all_fulltext_index_defs(sqlite3* db);

// ---- states ---------------------------------------------------------------

// The state of a vector index; empty when there is no such index.
Result<std::string, std::string> read_vector_index_state(sqlite3* db, std::string_view name);


// message: the failure message to store, none for NULL.
Status<std::string> set_vector_index_state(sqlite3* db, std::string_view name, std::string_view state,
                                           const std::optional<std::string>& message);
Status<std::string> mark_vector_index_populating(sqlite3* db, std::string_view name);
Status<std::string> mark_vector_index_needs_embedder(sqlite3* db, std::string_view name);
// ONLINE; the token and the generation stay.
Status<std::string> mark_vector_index_online(sqlite3* db, std::string_view name);
Status<std::string> vector_index_failed_update(sqlite3* db, std::string_view name, std::string_view error);
// The one statement that publishes a new sidecar file: ONLINE, generation + 1,
// the new token and its file's checksum (not kept by a catalog that has no
// column for it: a file opened read-only that no open has brought up to date).
Status<std::string> commit_vector_index_sidecar(sqlite3* db, std::string_view name, std::string_view token,
                                                const std::optional<std::string>& checksum = std::nullopt);
// Gives a vector catalog made before sidecar checksums were kept its
// nullable sidecar_checksum column; nothing when it has one or there is no
// catalog.
Status<std::string> add_vector_sidecar_checksum_column(sqlite3* db);
// ONLINE, generation + 1, no failure message, and the stamp of the
// sidecar commit this makes current (fulltext/inverted_index.h CommitMark;
// not kept by a catalog that has no column for it).
Status<std::string> mark_fulltext_index_online(sqlite3* db, std::string_view name, std::string_view stamp);
// The stamp recorded with the index's current commit: none when the row
// holds none (an index committed before stamps were kept) or the catalog has
// no column for it (fulltext_catalog_keeps_stamps).
Result<std::optional<std::string>, std::string> read_fulltext_sidecar_stamp(sqlite3* db, std::string_view name);
// Whether the full-text catalog has the column stamps are kept in.
Result<bool, std::string> fulltext_catalog_keeps_stamps(sqlite3* db);
// Gives a full-text catalog made before stamps were kept its nullable
// sidecar_stamp column; nothing when it has one or there is no catalog.
Status<std::string> add_fulltext_sidecar_stamp_column(sqlite3* db);
Status<std::string> fulltext_index_failed_update(sqlite3* db, std::string_view name, std::string_view error);
// The reason an index lags the graph for now (its queue kept), the state
// unchanged: cleared when the index next comes ONLINE.
Status<std::string> note_fulltext_index_failure(sqlite3* db, std::string_view name, std::string_view error);

// ---- queues ---------------------------------------------------------------

Result<std::vector<int64_t>, std::string> list_vector_dirty_ids(sqlite3* db, std::string_view name);
Result<bool, std::string> vector_index_has_pending_updates(sqlite3* db, std::string_view name);
Status<std::string> clear_vector_dirty(sqlite3* db, std::string_view name);
// Queues every node (or relationship) for the index.
Status<std::string> mark_all_entities_vector_dirty(sqlite3* db, const VectorIndexDef& def);
// Every node id (or relationship id), ascending.
Result<std::vector<int64_t>, std::string> list_entity_ids(sqlite3* db, EntityKind kind);
// The queued full-text ids of one kind, ascending.
Result<std::vector<int64_t>, std::string> list_fulltext_dirty_ids(sqlite3* db, EntityKind kind);
// Empties the whole full-text queue (every kind).
Status<std::string> clear_fulltext_dirty(sqlite3* db);

}  // namespace dalq
