/*
 * Builds the SQL text that creates a database and answers questions about its names and indexes.
 * The text is joined from fixed pieces on the first call of schema_text() and then kept. The
 * section functions return views into that one string, and the object names are scanned out of it,
 * while the table list and the section markers are written by hand and must follow changes to the
 * SQL. The two index checks ask the connected file instead and keep the answer with the
 * connection's layout facts.
 */
#include "core/backends/default/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cstdlib>

#include "core/backends/default/graph_shape_schema.h"
#include "core/layout_facts.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"

namespace dalq {
namespace {

// Row 1 of label_group is the empty label set, and node.label_group_id defaults to it, so the seed
// row must be there before a node is inserted without labels. The value columns declare no type,
// so SQLite keeps the storage class each value was bound with; the typeof() tests of the partial
// indexes rely on that. The triggers abort UPDATE and DELETE on the dictionary tables, so an id
// keeps its meaning once handed out.
const char* const kSchemaHead =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA wal_autocheckpoint = 1000;\n"
    "PRAGMA page_size = 4096;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA case_sensitive_like = ON;\n"
    "CREATE TABLE IF NOT EXISTS key_dict (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  name TEXT NOT NULL UNIQUE\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS label_type (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  type TEXT NOT NULL UNIQUE\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS label_group (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  signature TEXT NOT NULL UNIQUE,\n"
    "  labels_json TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS label_group_member (\n"
    "  group_id INTEGER NOT NULL REFERENCES label_group(id) ON DELETE RESTRICT ON UPDATE RESTRICT,\n"
    "  type_id INTEGER NOT NULL REFERENCES label_type(id) ON DELETE RESTRICT ON UPDATE RESTRICT,\n"
    "  ordinal INTEGER NOT NULL,\n"
    "  PRIMARY KEY (group_id, type_id),\n"
    "  UNIQUE (group_id, ordinal)\n"
    ") WITHOUT ROWID;\n"
    "INSERT OR IGNORE INTO label_group(id, signature, labels_json) VALUES (1, '', '[]');\n"
    "CREATE TABLE IF NOT EXISTS node (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  label_group_id INTEGER NOT NULL DEFAULT 1 REFERENCES label_group(id) ON DELETE RESTRICT ON UPDATE RESTRICT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS node_property (\n"
    "  node_id INTEGER NOT NULL REFERENCES node(id) ON DELETE CASCADE,\n"
    "  key_id INTEGER NOT NULL REFERENCES key_dict(id) ON DELETE RESTRICT ON UPDATE RESTRICT,\n"
    "  value,\n"
    "  PRIMARY KEY (node_id, key_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS edge_type (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  type TEXT NOT NULL UNIQUE\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS edge (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  from_node INTEGER NOT NULL REFERENCES node(id) ON DELETE CASCADE,\n"
    "  to_node INTEGER NOT NULL REFERENCES node(id) ON DELETE CASCADE,\n"
    "  type_id INTEGER NOT NULL REFERENCES edge_type(id) ON DELETE RESTRICT ON UPDATE RESTRICT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS edge_property (\n"
    "  edge_id INTEGER NOT NULL REFERENCES edge(id) ON DELETE CASCADE,\n"
    "  key_id INTEGER NOT NULL REFERENCES key_dict(id) ON DELETE RESTRICT ON UPDATE RESTRICT,\n"
    "  value,\n"
    "  PRIMARY KEY (edge_id, key_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_np_keyid_node ON node_property(key_id, node_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_node_label_group ON node(label_group_id, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_lgm_type_group ON label_group_member(type_id, group_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_edge_from_type_to_id ON edge(from_node, type_id, to_node, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_edge_to_type_from_id ON edge(to_node, type_id, from_node, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_edge_type_from_to_id ON edge(type_id, from_node, to_node, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_edge_type_to_from_id ON edge(type_id, to_node, from_node, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_np_key_num ON node_property(key_id, value, node_id)\n"
    "  WHERE typeof(value) IN ('integer', 'real');\n"
    "CREATE INDEX IF NOT EXISTS idx_np_key_txt12 ON node_property(key_id, substr(value, 1, 12), node_id)\n"
    "  WHERE typeof(value) = 'text';\n"
    "CREATE TABLE IF NOT EXISTS dalq_index_meta (\n"
    "  kind TEXT NOT NULL,\n"
    "  key_id INTEGER NOT NULL,\n"
    "  index_name TEXT NOT NULL,\n"
    "  PRIMARY KEY (kind, key_id)\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS key_dict_no_delete BEFORE DELETE ON key_dict\n"
    "BEGIN SELECT RAISE(ABORT, 'key_dict is append-only'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS key_dict_no_update BEFORE UPDATE ON key_dict\n"
    "BEGIN SELECT RAISE(ABORT, 'key_dict is immutable'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS label_type_no_delete BEFORE DELETE ON label_type\n"
    "BEGIN SELECT RAISE(ABORT, 'label_type is append-only'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS label_type_no_update BEFORE UPDATE ON label_type\n"
    "BEGIN SELECT RAISE(ABORT, 'label_type is immutable'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS label_group_no_delete BEFORE DELETE ON label_group\n"
    "BEGIN SELECT RAISE(ABORT, 'label_group is append-only'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS label_group_no_update BEFORE UPDATE ON label_group\n"
    "BEGIN SELECT RAISE(ABORT, 'label_group is immutable'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS label_group_member_no_delete BEFORE DELETE ON label_group_member\n"
    "BEGIN SELECT RAISE(ABORT, 'label_group_member is append-only'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS label_group_member_no_update BEFORE UPDATE ON label_group_member\n"
    "BEGIN SELECT RAISE(ABORT, 'label_group_member is immutable'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS edge_type_no_delete BEFORE DELETE ON edge_type\n"
    "BEGIN SELECT RAISE(ABORT, 'edge_type is append-only'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS edge_type_no_update BEFORE UPDATE ON edge_type\n"
    "BEGIN SELECT RAISE(ABORT, 'edge_type is immutable'); END;\n";

// The dirty table is keyed by kind and id alone, so one row stands for an entity however many
// full-text indexes there are. It has no reference to the catalog, so deleting a catalog row
// leaves it as it is.
const char* const kFulltextSection =
    "CREATE TABLE IF NOT EXISTS dalq_fulltext_index_catalog (\n"
    "  index_name TEXT NOT NULL PRIMARY KEY,\n"
    "  entity_kind TEXT NOT NULL CHECK(entity_kind IN ('NODE', 'RELATIONSHIP')),\n"
    "  labels_json TEXT NOT NULL,\n"
    "  properties_json TEXT NOT NULL,\n"
    "  analyzer TEXT NOT NULL,\n"
    "  options_json TEXT NOT NULL DEFAULT '{}',\n"
    "  state TEXT NOT NULL CHECK(state IN ('ONLINE', 'POPULATING', 'FAILED')),\n"
    "  generation INTEGER NOT NULL DEFAULT 0 CHECK(generation >= 0),\n"
    "  failure_message TEXT,\n"
    "  sidecar_stamp TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS dalq_fulltext_dirty (\n"
    "  entity_kind TEXT NOT NULL CHECK(entity_kind IN ('NODE', 'RELATIONSHIP')),\n"
    "  entity_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (entity_kind, entity_id)\n"
    ") WITHOUT ROWID;\n";

// An SQL comment, so it does nothing when the batch runs; it gives the cut of the full-text
// section a place to stop and must contain kFulltextEndMarker.
const char* const kFulltextEnd = "-- End fulltext schema.\n";

// The dirty and cache tables are keyed by index name too, so one entity can wait for several
// indexes and have a cached vector for each. With foreign keys on, a dirty or cached row needs its
// catalog row first and is deleted along with it.
const char* const kVectorSection =
    "CREATE TABLE IF NOT EXISTS dalq_vector_index_catalog (\n"
    "  index_name TEXT NOT NULL PRIMARY KEY,\n"
    "  entity_kind TEXT NOT NULL CHECK(entity_kind IN ('NODE', 'RELATIONSHIP')),\n"
    "  labels_json TEXT NOT NULL,\n"
    "  properties_json TEXT NOT NULL,\n"
    "  embedder TEXT,\n"
    "  embedder_fingerprint TEXT,\n"
    "  dimensions INTEGER NOT NULL CHECK(dimensions > 0),\n"
    "  metric TEXT NOT NULL CHECK(metric IN ('cosine', 'l2', 'dot')),\n"
    "  scalar_kind TEXT NOT NULL DEFAULT 'f32',\n"
    "  sidecar_engine TEXT NOT NULL DEFAULT 'usearch',\n"
    "  sidecar_options_json TEXT NOT NULL DEFAULT '{}',\n"
    "  cache_policy TEXT NOT NULL DEFAULT 'required' CHECK(cache_policy IN ('none', 'best_effort', 'required')),\n"
    "  cache_engine TEXT NOT NULL DEFAULT 'row_blob_v1',\n"
    "  cache_options_json TEXT NOT NULL DEFAULT '{}',\n"
    "  cache_schema_version INTEGER NOT NULL DEFAULT 1 CHECK(cache_schema_version > 0),\n"
    "  state TEXT NOT NULL CHECK(state IN ('ONLINE', 'POPULATING', 'FAILED', 'NEEDS_EMBEDDER')),\n"
    "  generation INTEGER NOT NULL DEFAULT 0 CHECK(generation >= 0),\n"
    "  sidecar_token TEXT,\n"
    "  failure_message TEXT,\n"
    "  sidecar_checksum TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS dalq_vector_dirty (\n"
    "  index_name TEXT NOT NULL REFERENCES dalq_vector_index_catalog(index_name) ON DELETE CASCADE,\n"
    "  entity_kind TEXT NOT NULL CHECK(entity_kind IN ('NODE', 'RELATIONSHIP')),\n"
    "  entity_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (index_name, entity_kind, entity_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS dalq_vector_embedding_row_cache (\n"
    "  index_name TEXT NOT NULL REFERENCES dalq_vector_index_catalog(index_name) ON DELETE CASCADE,\n"
    "  entity_kind TEXT NOT NULL CHECK(entity_kind IN ('NODE', 'RELATIONSHIP')),\n"
    "  entity_id INTEGER NOT NULL,\n"
    "  source_hash TEXT NOT NULL,\n"
    "  vector_blob BLOB NOT NULL,\n"
    "  encoding TEXT NOT NULL,\n"
    "  compression TEXT NOT NULL DEFAULT 'none',\n"
    "  PRIMARY KEY (index_name, entity_kind, entity_id)\n"
    ") WITHOUT ROWID;\n";

const char* const kVectorEnd = "-- End vector schema.\n";

// Each marker must occur exactly once in the schema text, letter for letter. A change of spacing
// or name in one of these CREATE TABLE lines has to be made here too, or find_marker aborts the
// process.
constexpr std::string_view kGraphShapeMarker = "CREATE TABLE IF NOT EXISTS graph_shape_node_scope";
constexpr std::string_view kFulltextMarker = "CREATE TABLE IF NOT EXISTS dalq_fulltext_index_catalog";
constexpr std::string_view kFulltextEndMarker = "-- End fulltext schema.";
constexpr std::string_view kVectorMarker = "CREATE TABLE IF NOT EXISTS dalq_vector_index_catalog";
constexpr std::string_view kVectorEndMarker = "-- End vector schema.";

// The order of the pieces matters. The head comes first because the two index statements need
// node_property. Those stand before the graph-shape section, and the full-text section follows it
// directly, because the first full-text table is where the graph-shape cut ends.
std::string build_schema_text() {
  std::string s;
  s += kSchemaHead;
  s += kNodePropertyOtherIndexSql;
  s += kNodePropertyTextIndexSql;
  s += kGraphShapeSchemaSection;
  s += kFulltextSection;
  s += kFulltextEnd;
  s += kVectorSection;
  s += kVectorEnd;
  // Written last, so a run that stops at a failing statement does not set the version. The number
  // is typed out and has to match kCurrentSchemaVersion.
  s += "PRAGMA user_version = 9;\n";
  return s;
}

// A marker is fixed text: a missing one is a build fault, so stop loudly.
size_t find_marker(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  // A second match aborts as well, since a cut at the first of two places could yield the wrong
  // section.
  if (at == std::string_view::npos || text.find(marker, at + 1) != std::string_view::npos) std::abort();
  return at;
}

// Returns the text from one marker up to, but not including, the other. The first marker must
// stand earlier: positions 500 and 800 give 300 characters, while the reverse would wrap the
// unsigned length and run to the end of the text. The view points into the static string, so it
// outlives the call.
std::string_view cut(std::string_view from, std::string_view to) {
  const std::string& s = schema_text();
  const size_t a = find_marker(s, from);
  const size_t b = find_marker(s, to);
  return std::string_view(s).substr(a, b - a);
}

}  // namespace

// For the alias o this gives the same text as kNodePropertyOtherTestOfO. SQLite uses a partial
// index only where the query's terms imply the index's own condition, so the wording matters. The
// alias goes in unquoted and must be a plain identifier.
std::string node_property_other_test(std::string_view alias) {
  return fmt::format("typeof({0}.value) IN ('blob', 'null') AND typeof({0}.value) NOT IN ('integer', 'real', 'text')",
                     alias);
}

const std::string& schema_text() {
  static const std::string text = build_schema_text();
  return text;
}

// This section has no end comment of its own, so whatever is placed between it and the first
// full-text table becomes part of it.
std::string_view schema_graph_shape_section() { return cut(kGraphShapeMarker, kFulltextMarker); }
std::string_view schema_fulltext_section() { return cut(kFulltextMarker, kFulltextEndMarker); }
std::string_view schema_vector_section() { return cut(kVectorMarker, kVectorEndMarker); }

bool is_schema_table_name(std::string_view name) {
  // The array size must equal the number of names: a larger one would leave empty entries, and an
  // empty name would then match. Letter case counts here, unlike in is_schema_object_name.
  static constexpr std::array<std::string_view, 20> kTables = {
      "key_dict", "label_type", "label_group", "label_group_member", "node", "node_property",
      "edge_type", "edge", "edge_property", "dalq_index_meta", "graph_shape_node_scope",
      "graph_shape_node_property", "graph_shape_edge_scope", "graph_shape_edge_property",
      "graph_shape_maintenance_control", "dalq_fulltext_index_catalog", "dalq_fulltext_dirty",
      "dalq_vector_index_catalog", "dalq_vector_dirty", "dalq_vector_embedding_row_cache"};
  for (std::string_view t : kTables)
    if (t == name) return true;
  return false;
}

namespace {

std::string ascii_folded(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Every name the schema text gives an object, folded.
std::vector<std::string> schema_object_names() {
  std::vector<std::string> out;
  const std::string& text = schema_text();
  for (std::string_view kind : {"CREATE TABLE IF NOT EXISTS ", "CREATE INDEX IF NOT EXISTS ",
                                "CREATE UNIQUE INDEX IF NOT EXISTS ", "CREATE TRIGGER IF NOT EXISTS ",
                                "CREATE VIEW IF NOT EXISTS "}) {
    // The name starts right after the phrase and ends at the first space, bracket or line break,
    // so "CREATE TABLE IF NOT EXISTS key_dict (" gives key_dict. A statement written without IF
    // NOT EXISTS would not be listed.
    for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) {
      const size_t name = at + kind.size();
      const size_t end = text.find_first_of(" (\n", name);
      out.push_back(ascii_folded(std::string_view(text).substr(name, end - name)));
    }
  }
  // Sorted because is_schema_object_name looks names up by binary search.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool is_schema_object_name(std::string_view name) {
  static const std::vector<std::string> names = schema_object_names();
  const std::string folded = ascii_folded(name);
  // The prefix is tested after folding, so SQLite_Stat1 counts as reserved too.
  if (folded.rfind("sqlite_", 0) == 0) return true;
  return std::binary_search(names.begin(), names.end(), folded);
}

namespace {

constexpr const char* kIndexExists = "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1";

// Asked whenever a statement is compiled: the statement is the
// connection's, prepared once.
bool has_index(sqlite3* conn, const char* name) {
  auto st = PooledStatement::lend_fixed(connection_pool(conn), conn, kIndexExists);
  // A statement that cannot be had reads as a missing index, as does a failed step below; callers
  // get no error.
  if (!st.ok()) return false;
  // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so the name must outlive
  // the step; both callers pass constants.
  sqlite3_bind_text(st.value().get(), 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(st.value().get()) == SQLITE_ROW;
}

}  // namespace

// Both are asked by most reads that are compiled; the answers are kept with
// the layout's other facts.
bool has_node_property_other_index(sqlite3* conn) {
  LayoutFacts* facts = layout_facts(conn);
  // Tests whether the answer is known, not whether it is yes: a stored no is returned here too,
  // without another query. With no facts for the connection, each call asks the file.
  if (facts && facts->other_value_index) return *facts->other_value_index;
  const bool has = has_index(conn, kNodePropertyOtherIndex);
  if (facts) facts->other_value_index = has;
  return has;
}

bool has_node_property_text_index(sqlite3* conn) {
  LayoutFacts* facts = layout_facts(conn);
  if (facts && facts->text_value_index) return *facts->text_value_index;
  const bool has = has_index(conn, kNodePropertyTextIndex);
  if (facts) facts->text_value_index = has;
  return has;
}

}  // namespace dalq
