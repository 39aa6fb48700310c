// The per-thread cache of opened vector indexes. Opening a sidecar per query
// costs a memory map and a walk of its nodes; when the host sets
// DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES (and optionally
// DALQ_VECTOR_INDEX_CACHE_MAX_BYTES), each thread keeps the sidecars it
// used last loaded in memory, least recently used evicted first. Off unless
// configured; the limits are read at every access.
//
// Strictly per thread: no lock, no entry shared between threads. An index a
// query holds stays valid after its entry is evicted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dalq {

class HnswIndex;

// What an entry answers for: the committed file (path, modification time,
// length) and the definition's fields that shape an opened index. A new
// token, a rewritten file or changed options never hit an old entry.
struct VectorCacheKey {
  std::string path;
  std::optional<int64_t> mtime_ns;
  uint64_t file_length = 0;
  int64_t dimensions = 0;
  std::string metric;
  std::string scalar_kind;
  std::string sidecar_options_json;
  bool operator==(const VectorCacheKey&) const = default;
};

struct VectorCacheLimits {
  uint64_t max_entries = 0;           // 0: the cache is off
  std::optional<uint64_t> max_bytes;  // none: no byte limit
};

// The limits from the environment; an unset or unparsable value is 0
// entries, or no byte limit.
VectorCacheLimits vector_cache_limits_from_env();
// An unsigned decimal integer making up the whole text.
std::optional<uint64_t> parse_cache_limit(const char* text);
bool vector_cache_enabled();

// The cached index for the key (now the most recently used), or none.
std::shared_ptr<HnswIndex> vector_index_cache_get(const VectorCacheKey& key);
// Takes the entry for the key out of the cache, for a writer that changes
// the index and saves it under a new token: only when nothing else holds
// the index (a query may still read it) and it is not a read-only view.
std::shared_ptr<HnswIndex> vector_index_cache_take(const VectorCacheKey& key);
// True when the index was kept; false when the cache is off or the index is
// larger than the byte limit.
bool vector_index_cache_put(const VectorCacheKey& key, std::shared_ptr<HnswIndex> index);
void vector_cache_evict(const VectorCacheLimits& limits);
void vector_cache_clear();
// Entries of this thread's cache, for tests.
size_t vector_cache_entry_count();

}  // namespace dalq
