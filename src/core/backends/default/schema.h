// The database file format: the schema text run once when a database is
// created, its versions, and the sections that migration cuts out of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace dalq {

inline constexpr int32_t kCurrentSchemaVersion = 9;
inline constexpr int32_t kMinSupportedSchemaVersion = 3;

// The index of node property values that are neither numbers nor text
// (booleans, lists, temporal values, NaN): one probe tells that a key holds
// none, so that the numeric index alone orders all of the key's values. Files
// made before it existed lack it; readers check for it and count instead.
inline constexpr const char* kNodePropertyOtherIndex = "idx_np_key_other";
// Its predicate has two members in its IN list: SQLite tests such a list by
// comparisons, where a longer one makes every INSERT into node_property build
// a temporary table of the list (about a third of a single CREATE's work).
inline constexpr const char* kNodePropertyOtherIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_np_key_other ON node_property(key_id, node_id)\n"
    "  WHERE typeof(value) IN ('blob', 'null');\n";
// The test that selects a key's rows of that index, on a node_property row
// named `o`. Files made before the shorter predicate hold the index with the
// equivalent `NOT IN ('integer', 'real', 'text')`; the test carries both
// forms so that either index serves it.
inline constexpr const char* kNodePropertyOtherTestOfO =
    "typeof(o.value) IN ('blob', 'null') AND typeof(o.value) NOT IN ('integer', 'real', 'text')";
// The same test on a node_property row named `alias`.
std::string node_property_other_test(std::string_view alias);
// Whether the file on the connection has that index.
bool has_node_property_other_index(sqlite3* conn);

// The text values of node properties in full, beside the node: a count, a
// group or a minimum over a key's texts reads this index alone, where the
// 12-character prefix index must visit each row. Files made before it
// existed lack it until MIGRATE DATABASE adds it; readers check for it.
inline constexpr const char* kNodePropertyTextIndex = "idx_np_key_text";
inline constexpr const char* kNodePropertyTextIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_np_key_text ON node_property(key_id, value, node_id)\n"
    "  WHERE typeof(value) = 'text';\n";
bool has_node_property_text_index(sqlite3* conn);

// The whole schema text, one batch; every object IF NOT EXISTS, every seed row
// INSERT OR IGNORE, ending with "PRAGMA user_version = 9;".
const std::string& schema_text();

// The sections that migration runs on older files, cut at the fixed markers.
std::string_view schema_graph_shape_section();
std::string_view schema_fulltext_section();
std::string_view schema_vector_section();

// Tables the schema text creates (for telling our own half-initialised file
// from a foreign SQLite database).
bool is_schema_table_name(std::string_view name);

// Whether a table, index, trigger or view of that name (ASCII letter case
// aside, as SQLite compares names) is the schema's: the schema text creates
// it, or SQLite reserves the name ("sqlite_" ...). Such objects are never a user's to name, drop or replace.
bool is_schema_object_name(std::string_view name);

}  // namespace dalq
