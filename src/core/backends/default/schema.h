// The database file format: the schema text run once when a database is
// created, its versions, and the sections that migration cuts out of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dalq {

inline constexpr int32_t kCurrentSchemaVersion = 9;
inline constexpr int32_t kMinSupportedSchemaVersion = 3;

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

}  // namespace dalq
