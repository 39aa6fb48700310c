/*
 * Keeps opened vector indexes in a thread-local deque that runs from least to most recently used.
 * Get, take and put first read the limits from the environment, and an entry limit of zero empties
 * the cache. A get moves its hit to the back, a take hands the entry over to the caller, and a put
 * replaces the entry with the same key and then evicts from the front. total_bytes is kept beside
 * the deque, so code that adds or removes an entry must adjust it too.
 */
#include "core/backends/default/index/vector/index_cache.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "core/backends/default/index/vector/hnsw_index.h"

namespace dalq {

namespace {

struct CacheEntry {
  VectorCacheKey key;
  std::shared_ptr<HnswIndex> index;
  uint64_t bytes = 0;
};

struct VectorIndexCache {
  std::deque<CacheEntry> entries;  // oldest first
  uint64_t total_bytes = 0;
};

VectorIndexCache& thread_cache() {
  thread_local VectorIndexCache cache;
  return cache;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The deque must not be empty. The entry's bytes are read before it is destroyed.
void pop_front(VectorIndexCache& c) {
  c.total_bytes = floor_sub(c.total_bytes, c.entries.front().bytes);
  c.entries.pop_front();
  // A sum that once saturated is too low after later subtractions; an empty cache brings it back
  // to the exact value.
  if (c.entries.empty()) c.total_bytes = 0;
}

}  // namespace

std::optional<uint64_t> parse_cache_limit(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  uint64_t v = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // Rejects the digit before v * 10 + d can wrap. With v = 1844674407370955161, a last digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
    // fails.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

VectorCacheLimits vector_cache_limits_from_env() {
  VectorCacheLimits l;
  l.max_entries = parse_cache_limit(std::getenv("DALQ_VECTOR_INDEX_CACHE_MAX_ENTRIES")).value_or(0);
  l.max_bytes = parse_cache_limit(std::getenv("DALQ_VECTOR_INDEX_CACHE_MAX_BYTES"));
  return l;
}

bool vector_cache_enabled() { return vector_cache_limits_from_env().max_entries != 0; }

void vector_cache_clear() {
  VectorIndexCache& c = thread_cache();
  c.entries.clear();
  c.total_bytes = 0;
}

void vector_cache_evict(const VectorCacheLimits& limits) {
  if (limits.max_entries == 0) return vector_cache_clear();
  VectorIndexCache& c = thread_cache();
  while (!c.entries.empty() &&
         (c.entries.size() > limits.max_entries || (limits.max_bytes && c.total_bytes > *limits.max_bytes)))
    pop_front(c);
}

std::shared_ptr<HnswIndex> vector_index_cache_get(const VectorCacheKey& key) {
  const VectorCacheLimits limits = vector_cache_limits_from_env();
  if (limits.max_entries == 0) {
    vector_cache_clear();
    return nullptr;
  }
  vector_cache_evict(limits);
  VectorIndexCache& c = thread_cache();
  auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const CacheEntry& e) { return e.key == key; });
  if (it == c.entries.end()) return nullptr;
  // Moved out first, because erase destroys the element and invalidates the iterator.
  CacheEntry hit = std::move(*it);
  c.entries.erase(it);
  c.entries.push_back(std::move(hit));
  return c.entries.back().index;
}

std::shared_ptr<HnswIndex> vector_index_cache_take(const VectorCacheKey& key) {
  const VectorCacheLimits limits = vector_cache_limits_from_env();
  if (limits.max_entries == 0) {
    vector_cache_clear();
    return nullptr;
  }
  VectorIndexCache& c = thread_cache();
  auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const CacheEntry& e) { return e.key == key; });
  if (it == c.entries.end() || !it->index || it->index.use_count() != 1 || it->index->is_view()) return nullptr;
  std::shared_ptr<HnswIndex> taken = std::move(it->index);
  c.total_bytes = floor_sub(c.total_bytes, it->bytes);
  c.entries.erase(it);
  return taken;
}

bool vector_index_cache_put(const VectorCacheKey& key, std::shared_ptr<HnswIndex> index) {
  const VectorCacheLimits limits = vector_cache_limits_from_env();
  if (limits.max_entries == 0) {
    vector_cache_clear();
    return false;
  }
  // Charged at the larger of memory use and file length; a null index counts with its file length.
  const uint64_t bytes = std::max<uint64_t>(index ? index->memory_usage() : 0, key.file_length);
  // Refused before the lookup, so an entry already held under this key stays.
  if (limits.max_bytes && bytes > *limits.max_bytes) return false;
  VectorIndexCache& c = thread_cache();
  auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const CacheEntry& e) { return e.key == key; });
  if (it != c.entries.end()) {
    c.total_bytes = floor_sub(c.total_bytes, it->bytes);
    c.entries.erase(it);
  }
  c.total_bytes = saturating_add(c.total_bytes, bytes);
  c.entries.push_back(CacheEntry{key, std::move(index), bytes});
  // The new entry is at the back and fits the byte limit alone, so eviction stops before reaching
  // it.
  vector_cache_evict(limits);
  return true;
}

size_t vector_cache_entry_count() { return thread_cache().entries.size(); }

}  // namespace dalq
