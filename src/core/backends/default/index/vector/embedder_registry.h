// The host's vector embedders: the per-database registry that maps a name to
// the host function registered under it, and the C side of one call (the
// request and field records of dalq.h, the float output buffer and the error
// text buffer).
//
// An entry is shared by the registry and every call in progress; its user
// data is released exactly once, when the last of them lets go. The
// registry's lock is held for inserts and lookups only, an entry's own lock
// for the whole of one call, so calls of one embedder never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dalq.h"
#include "types/property_value.h"
#include "types/result.h"

namespace dalq {

struct EmbedderEntry {
  DalqEmbedderCallback callback = nullptr;
  void* user_data = nullptr;
  DalqEmbedderFreeUserData free_user_data = nullptr;
  std::mutex call_mutex;

  EmbedderEntry(DalqEmbedderCallback cb, void* data, DalqEmbedderFreeUserData release)
      : callback(cb), user_data(data), free_user_data(release) {}
  EmbedderEntry(const EmbedderEntry&) = delete;
  EmbedderEntry& operator=(const EmbedderEntry&) = delete;
  ~EmbedderEntry();
};

struct EmbedderRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EmbedderEntry>, std::less<>> entries;
};

// Stores the entry under the name; an entry already there is dropped from
// the registry (its user data goes when its last call ends).
void insert_embedder_entry(EmbedderRegistry& registry, std::string name, std::shared_ptr<EmbedderEntry> entry);

// The entry registered under exactly that name, or none.
std::shared_ptr<EmbedderEntry> lookup_vector_embedder(EmbedderRegistry& registry, std::string_view name);

// One input of a batch: an indexed entity's source (purpose 0, with its
// kind and id) or a query (purpose 1, neither). The kind is the request
// record's code: 0 none, 1 node, 2 relationship.
struct VectorEmbeddingField {
  std::optional<std::string> name;
  PropertyValue value;
};
struct VectorEmbeddingInput {
  std::string index_name;
  uint32_t entity_kind = 0;
  std::optional<int64_t> entity_id;
  std::vector<VectorEmbeddingField> fields;
  size_t dimensions = 0;
  uint32_t purpose = 0;
};

// The vectors of a batch, one run of `dimensions` floats per input in input
// order.
struct EmbeddingBatch {
  size_t dimensions = 0;
  std::vector<float> values;
  size_t count() const { return dimensions == 0 ? 0 : values.size() / dimensions; }
  const float* at(size_t i) const { return values.data() + i * dimensions; }
};

// Calls the host once with the whole batch, holding the entry's lock. The
// error is the host's text (or what stands in for it).
Result<EmbeddingBatch, std::string> call_vector_embedder(EmbedderEntry& entry,
                                                         const std::vector<VectorEmbeddingInput>& inputs);

// The C call itself, without the lock.
Result<EmbeddingBatch, std::string> invoke_embedder_callback(EmbedderEntry& entry,
                                                             const std::vector<VectorEmbeddingInput>& inputs);

}  // namespace dalq
