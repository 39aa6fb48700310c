// Reads and ensures of the append-only dictionaries through the CatalogCache:
// lookups answer from memory and refresh incrementally on a miss; ensures
// insert what is missing in chunks inside a savepoint.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog_cache.h"
#include "types/result.h"

namespace dalq {

// The three name dictionaries: (table, name column).
enum class Dictionary : uint8_t { PropertyKeys, Labels, EdgeTypes };
const char* dictionary_table(Dictionary d);
const char* dictionary_column(Dictionary d);
DictionaryCache& dictionary_cache(CatalogCache& cache, Dictionary d);

using IdMap = std::map<std::string, int64_t>;

// Loads the rows above the largest loaded id; returns how many.
Result<size_t, std::string> refresh_dictionary_cache(sqlite3* db, Dictionary d, DictionaryCache& c);

// Cached id, or one refresh and a second look; none when still absent.
Result<std::optional<int64_t>, std::string> lookup_dictionary_id(sqlite3* db, Dictionary d,
                                                                 DictionaryCache& c, std::string_view name);
Result<std::optional<int64_t>, std::string> lookup_key_id(CatalogCache& cache, sqlite3* db, std::string_view name);
Result<std::optional<int64_t>, std::string> lookup_label_type_id(CatalogCache& cache, sqlite3* db,
                                                                 std::string_view name);
Result<std::optional<int64_t>, std::string> lookup_edge_type_id(CatalogCache& cache, sqlite3* db,
                                                                std::string_view name);

// Ids of the names found (one refresh when any is missing); absent names are left out.
Result<IdMap, std::string> batch_resolve_dictionary_ids(sqlite3* db, Dictionary d, DictionaryCache& c,
                                                        std::span<const std::string> names);
// The same for label names.
Result<IdMap, std::string> resolve_names_cached(CatalogCache& cache, sqlite3* db,
                                                std::span<const std::string> names);

// Cached id of each name, -1 when not cached. No SQL.
IdMap lookup_ids_or_missing(const DictionaryCache& c, std::span<const std::string> names);

// Id of every name, inserting the names the table lacks.
Result<IdMap, std::string> resolve_dictionary_ids(sqlite3* db, Dictionary d, DictionaryCache& c,
                                                  std::span<const std::string> names);
Result<IdMap, std::string> resolve_property_key_ids(CatalogCache& cache, sqlite3* db,
                                                    std::span<const std::string> names);
Result<IdMap, std::string> resolve_label_type_ids(CatalogCache& cache, sqlite3* db,
                                                  std::span<const std::string> names);
Result<IdMap, std::string> resolve_edge_type_ids(CatalogCache& cache, sqlite3* db,
                                                 std::span<const std::string> names);

// Label groups: loads the groups above the largest loaded id; returns how many.
Result<size_t, std::string> refresh_label_group_cache(CatalogCache& cache, sqlite3* db);
// The group of a label set from the cached copy; the first time a set is
// met, label_group_ensure and a refresh of the copy.
Result<int64_t, std::string> label_group_ensure_cached(CatalogCache& cache, sqlite3* db,
                                                       std::span<const int64_t> label_ids);
// Ascending ids of the groups holding the label / every given label.
Result<std::vector<int64_t>, std::string> label_groups_with_type(CatalogCache& cache, sqlite3* db,
                                                                 int64_t label_id);
Result<std::vector<int64_t>, std::string> label_groups_with_all_types(CatalogCache& cache, sqlite3* db,
                                                                      std::span<const int64_t> label_ids);

}  // namespace dalq
