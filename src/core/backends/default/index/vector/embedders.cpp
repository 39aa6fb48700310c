/*
 * Turns the source documents of an index's entities into vectors. The full pass sorts each entity
 * into one of three paths: no document drops its cached row, a matching source hash reuses the
 * cached vector, and the rest wait in a pending list. That list then goes to the embedder in a
 * single call, and its vectors are written back to the cache for the next pass. Cached and fresh
 * vectors go through the same check before they join the result.
 */
#include "core/backends/default/index/vector/embedders.h"

#include <fmt/format.h>

#include <cmath>

#include "core/backends/default/index/vector/embedder_registry.h"
#include "core/stop_control.h"
#include "core/backends/default/index/vector/vector_def.h"

namespace dalq {

namespace {

// The number handed to the embedder in place of the enum: 1 for nodes, 2 for anything else.
uint32_t kind_code(EntityKind k) { return k == EntityKind::Node ? 1 : 2; }

}  // namespace

// The texts say node for relationship indexes too.
Status<std::string> check_embedding_output(const VectorIndexDef& def, int64_t id, const float* v, size_t n) {
  // The length is compared first, so the loop below reads exactly n floats and a wrong length is
  // reported before a bad value.
  if (n != static_cast<size_t>(def.dimensions))
    return make_err(fmt::format("vector embedder for index '{}' returned {} dimensions for node {} but the index "
                                "expects {}",
                                def.index_name, n, id, def.dimensions));
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      return make_err(fmt::format("vector embedder for index '{}' returned a non-finite value at dimension {} for node "
                                  "{}: {}",
                                  def.index_name, i, id, vector_float_text(v[i])));
  return Unit{};
}

Status<std::string> embed_vector_batch(const VectorIndexDef& def, EmbedderEntry& embedder,
                                       std::vector<PendingEmbedding>& pending, VectorSourceReader& reader,
                                       VectorItems& out) {
  if (pending.empty()) return Unit{};
  std::vector<VectorEmbeddingInput> inputs;
  inputs.reserve(pending.size());
  for (PendingEmbedding& p : pending) {
    VectorEmbeddingInput in;
    in.index_name = def.index_name;
    in.entity_kind = kind_code(def.entity_kind);
    in.entity_id = p.id;
    in.dimensions = static_cast<size_t>(def.dimensions);
    in.purpose = 0;
    in.fields.reserve(p.doc.size());
    // The name is copied but the value is moved out, so the pending documents are spent after this
    // loop; only their ids and hashes are used again.
    for (auto& [name, value] : p.doc) in.fields.push_back(VectorEmbeddingField{name, std::move(value)});
    inputs.push_back(std::move(in));
  }
  auto batch = call_vector_embedder(embedder, inputs);
  if (!batch.ok())
    return make_err(fmt::format("vector embedder '{}' failed for index '{}': {}", def.embedder.value_or("<unnamed>"),
                                def.index_name, batch.error()));
  const EmbeddingBatch& vectors = batch.value();
  // The results are matched to the entities by position alone, so a differing count has to stop
  // here, before at(i) is called for each pending entity.
  if (vectors.count() != inputs.size())
    return make_err(fmt::format("vector embedder '{}' returned {} embeddings for {} inputs",
                                def.embedder.value_or("<unnamed>"), vectors.count(), inputs.size()));
  const size_t dims = vectors.dimensions;
  out.keys.reserve(out.keys.size() + pending.size());
  out.values.reserve(out.values.size() + pending.size() * dims);
  for (size_t i = 0; i < pending.size(); ++i) {
    const float* v = vectors.at(i);
    // The check runs before the store because store_cached gets a bare pointer without a length.
    // An error at entity i leaves the entities before it already stored and appended to out.
    DALQ_TRY(check_embedding_output(def, pending[i].id, v, dims));
    DALQ_TRY(reader.store_cached(pending[i].id, pending[i].hash, v));
    out.keys.push_back(pending[i].id);
    out.values.insert(out.values.end(), v, v + dims);
  }
  return Unit{};
}

Result<VectorItems, std::string> embed_all_entities(sqlite3* db, const VectorIndexDef& def, EmbedderEntry& embedder) {
  DALQ_TRY(validate_vector_index_def(def));
  const std::vector<int64_t> ids = DALQ_TRY(list_entity_ids(db, def.entity_kind));
  VectorSourceReader reader(db, def);
  VectorItems items;
  std::vector<PendingEmbedding> pending;
  for (int64_t id : ids) {
    DALQ_TRY(check_stop());
    auto doc = DALQ_TRY(reader.document(id));
    if (!doc) {
      DALQ_TRY(reader.delete_cached(id));
      continue;
    }
    // The hash is taken while the document is whole; it is both the key of the cache lookup and
    // what is stored beside a new vector.
    std::string hash = DALQ_TRY(vector_source_hash(def, *doc));
    auto cached = DALQ_TRY(reader.lookup_cached(id, hash));
    if (cached) {
      DALQ_TRY(check_embedding_output(def, id, cached->data(), cached->size()));
      items.keys.push_back(id);
      items.values.insert(items.values.end(), cached->begin(), cached->end());
      continue;
    }
    pending.push_back(PendingEmbedding{id, std::move(*doc), std::move(hash)});
  }
  // Fresh vectors land after all the cached ones, so the items do not follow the order of ids.
  DALQ_TRY(embed_vector_batch(def, embedder, pending, reader, items));
  return items;
}

}  // namespace dalq
