#include "core/backends/default/index/vector/vector_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/backends/default/index/sidecar_roots.h"
#include "core/backends/default/index/vector/embedder_registry.h"
#include "core/backends/default/index/vector/sidecar_store.h"
#include "core/backends/default/index/vector/vector_def.h"
#include "core/backends/default/index/vector/vector_source.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

// The distance of the library's metric, in double precision.
Result<double, std::string> exact_distance(const VectorIndexDef& def, const std::vector<float>& q, const float* v) {
  const size_t n = q.size();
  if (def.metric == "l2") {
    double s = 0;
    for (size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(q[i]) - static_cast<double>(v[i]);
      s += d * d;
    }
    return s;
  }
  double dot = 0;
  for (size_t i = 0; i < n; ++i) dot += static_cast<double>(q[i]) * static_cast<double>(v[i]);
  if (def.metric == "dot") return 1.0 - dot;
  if (def.metric == "cosine") {
    double qq = 0, vv = 0;
    for (size_t i = 0; i < n; ++i) {
      qq += static_cast<double>(q[i]) * static_cast<double>(q[i]);
      vv += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    }
    if (qq == 0 || vv == 0) return 1.0;
    return 1.0 - dot / (std::sqrt(vv) * std::sqrt(qq));
  }
  return make_err(fmt::format("unsupported vector metric '{}' for exact scoring", def.metric));
}

// The distance a hit is scored by, rounded to the float the library works
// in (under cosine and dot the score 1 - distance is the float, so that a
// vector's own direction scores 1 exactly, as it does in float arithmetic,
// although the index holds it scaled to unit length), or the double itself
// where a float cannot hold it (vectors of very large values), so that a
// score is never infinite.
double scored_distance(const VectorIndexDef& def, double d) {
  if (def.metric != "l2") {
    const float score = static_cast<float>(1.0 - d);
    if (std::isfinite(score)) return 1.0 - static_cast<double>(score);
  }
  const float f = static_cast<float>(d);
  return std::isfinite(f) ? static_cast<double>(f) : d;
}

// Ascending distance (-0 before +0), equal distances by ascending id.
bool nearer(const HnswHit& a, const HnswHit& b) {
  if (a.distance != b.distance) return a.distance < b.distance;
  if (std::signbit(a.distance) != std::signbit(b.distance)) return std::signbit(a.distance);
  return a.key < b.key;
}

// The k nearest of the items, each distance computed in double precision.
Result<std::vector<HnswHit>, std::string> exact_hits(const VectorIndexDef& def, const std::vector<float>& query,
                                                     const std::vector<int64_t>& keys, const std::vector<float>& values,
                                                     uint64_t k) {
  const size_t dims = static_cast<size_t>(def.dimensions);
  std::vector<HnswHit> hits;
  hits.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (dims != query.size())
      return make_err(fmt::format("vector index '{}' query has {} dimensions but indexed vector has {}",
                                  def.index_name, query.size(), dims));
    const double d = DALQ_TRY(exact_distance(def, query, values.data() + i * dims));
    hits.push_back(HnswHit{keys[i], scored_distance(def, d)});
  }
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), nearer);
    hits.resize(static_cast<size_t>(k));
  } else {
    std::sort(hits.begin(), hits.end(), nearer);
  }
  return hits;
}

bool is_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The exact top `wanted` of the candidates a walk or a scan found (ascending
// float distance): the candidates up to the wanted-th and those within the
// float sums' rounding of it scored again in double precision (under `dot`,
// whose rounding grows with the vectors' lengths, every candidate), ordered
// by `nearer`. Both roads thus give the same distances and break ties alike.
Result<std::vector<HnswHit>, std::string> rescored(const VectorIndexDef& def, const HnswIndex& index,
                                                   const std::vector<float>& query, std::vector<HnswHit> candidates,
                                                   size_t wanted) {
  if (candidates.size() > wanted && def.metric != "dot") {
    const double kth = candidates[wanted - 1].distance;
    const double scale = def.metric == "l2" ? std::max(kth, 0.0) : 1.0;
    const double bound = kth + hnsw_rescore_margin(index.dimensions(), std::max(scale, 1e-30));
    size_t keep = wanted;
    while (keep < candidates.size() && candidates[keep].distance <= bound) ++keep;
    candidates.resize(keep);
  }
  std::vector<int64_t> keys;
  keys.reserve(candidates.size());
  for (const HnswHit& h : candidates) keys.push_back(h.key);
  std::vector<float> values;
  auto read = index.vectors_of(keys, values);
  if (!read.ok()) return make_err("search vector index: " + read.error());
  return exact_hits(def, query, keys, values, wanted);
}

}  // namespace

bool vector_exact_scan_enabled() {
  const char* value = std::getenv("DALQ_VECTOR_EXACT_SCAN");
  if (value == nullptr) return true;
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto first = lower.find_first_not_of(" \t\n\r\f\v");
  const auto last = lower.find_last_not_of(" \t\n\r\f\v");
  lower = first == std::string::npos ? std::string() : lower.substr(first, last - first + 1);
  return !(lower == "0" || lower == "false" || lower == "off" || lower == "no");
}

bool vector_search_scans(size_t entries, size_t breadth, size_t connectivity) {
  return entries <= kVectorExactScanFactor * breadth * connectivity;
}

double vector_distance_to_score(const VectorIndexDef& def, double distance) {
  if (def.metric == "l2") return -distance;
  return 1.0 - distance;
}

Result<std::vector<float>, std::string> query_vector_for_index(const VectorIndexDef& def, EmbedderRegistry& registry,
                                                               const std::vector<PropertyValue>& query) {
  std::vector<float> out;
  if (query.size() == 1 &&
      (query.front().kind() == ValueKind::List || query.front().kind() == ValueKind::Vector)) {
    DALQ_TRY(numeric_value_to_vector(def, SourceLabel::query(), query.front(), out));
    return out;
  }
  if (!def.embedder)
    return make_err(fmt::format(
        "vector index '{}' requires a numeric list/vector query or OPTIONS indexConfig.embedder for query text",
        def.index_name));
  std::shared_ptr<EmbedderEntry> embedder = lookup_vector_embedder(registry, *def.embedder);
  if (!embedder)
    return make_err(
        fmt::format("vector index '{}' requires registered vector embedder '{}'", def.index_name, *def.embedder));
  VectorEmbeddingInput input;
  input.index_name = def.index_name;
  input.dimensions = static_cast<size_t>(def.dimensions);
  input.purpose = 1;
  for (const PropertyValue& v : query) input.fields.push_back(VectorEmbeddingField{std::nullopt, v});
  auto batch = call_vector_embedder(*embedder, {input});
  if (!batch.ok())
    return make_err(fmt::format("vector embedder '{}' failed for query on index '{}': {}", *def.embedder,
                                def.index_name, batch.error()));
  const EmbeddingBatch& b = batch.value();
  if (b.count() != 1)
    return make_err(
        fmt::format("vector embedder '{}' returned {} embeddings for 1 query input", *def.embedder, b.count()));
  if (b.dimensions != static_cast<size_t>(def.dimensions))
    return make_err(fmt::format(
        "vector embedder for index '{}' returned {} dimensions for query but the index expects {}", def.index_name,
        b.dimensions, def.dimensions));
  out.assign(b.values.begin(), b.values.end());
  for (size_t i = 0; i < out.size(); ++i)
    if (!std::isfinite(out[i]))
      return make_err(fmt::format("vector embedder for index '{}' returned a non-finite query value at dimension {}: {}",
                                  def.index_name, i, vector_float_text(out[i])));
  return out;
}

Result<std::vector<HnswHit>, std::string> search_vector_index(sqlite3* db, const VectorIndexDef& def,
                                                              const HnswIndex& index, const std::vector<float>& query,
                                                              uint64_t k, size_t index_size) {
  // A small stored index is scored exactly: there the graph may miss
  // entities that an exact answer holds.
  if (is_stored_vector_index(def) && index_size >= 1 && index_size <= k) {
    const VectorItems items = DALQ_TRY(collect_stored_vectors(db, def));
    return exact_hits(def, query, items.keys, items.values, k);
  }
  std::vector<HnswHit> hits;
  if (index_size == 0) return hits;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(index_size, std::max<uint64_t>(k, 1)));
  // A zero query has no angle to any vector: every entity is at cosine
  // distance 1, as exact scoring has it, and the lowest ids come first.
  if (def.metric == "cosine" && is_zero(query)) {
    std::vector<int64_t> keys;
    std::vector<float> values;
    auto exported = index.export_all(keys, values);
    if (!exported.ok()) return make_err("search vector index: " + exported.error());
    std::sort(keys.begin(), keys.end());
    keys.resize(std::min(keys.size(), wanted));
    for (int64_t key : keys) hits.push_back(HnswHit{key, 1.0});
    return hits;
  }
  // A walk of the graph keeps its breadth of candidates whatever k is, so
  // it hands them all over at no cost: ties at the k-th are then broken by
  // id as a scan breaks them. Below kVectorExactScanFactor x breadth x
  // degree entries a scan of every vector is exact and, on data spread over
  // many dimensions, faster than the walk (which there computes about as
  // many distances as breadth x degree, each a read from anywhere in memory).
  const size_t breadth = std::max(index.expansion_search(), wanted);
  const bool scan = vector_exact_scan_enabled() && vector_search_scans(index_size, breadth, index.connectivity());
  auto searched = scan ? index.scan(query.data(), wanted, hits)
                       : index.search(query.data(), std::min(index_size, breadth), hits);
  if (!searched.ok()) return make_err("search vector index: " + searched.error());
  // Values too large for the library's float arithmetic give infinite or
  // undefined distances: those queries are answered exactly instead, in
  // double precision over the vectors the index holds. So are searches that
  // reach fewer entries than asked for (a graph may hold entries no search
  // reaches, most of all under `dot`, where a k near the index's size
  // found a tenth too few): a query yields min(k, entries) rows. A search
  // for a few neighbours reaches them, and pays nothing more.
  if (hits.size() < wanted ||
      std::any_of(hits.begin(), hits.end(), [](const HnswHit& h) { return !std::isfinite(h.distance); })) {
    std::vector<int64_t> keys;
    std::vector<float> values;
    auto exported = index.export_all(keys, values);
    if (!exported.ok()) return make_err("search vector index: " + exported.error());
    return exact_hits(def, query, keys, values, wanted);
  }
  return rescored(def, index, query, std::move(hits), wanted);
}

Status<std::string> query_vector_index(sqlite3* db, const std::string& root, std::string_view index_name,
                                       EmbedderRegistry& registry, const std::vector<PropertyValue>& query,
                                       uint64_t k, std::string_view results_table, EntityKind expected,
                                       ResultsTableUse use, ResultValues values, uint64_t max_rows) {
  auto loaded = DALQ_TRY(load_vector_index_def(db, index_name));
  if (!loaded) return make_err(fmt::format("vector index '{}' does not exist", index_name));
  const VectorIndexDef& def = *loaded;
  const bool external = DALQ_TRY(check_sidecar_identity(root, "vector", index_name));
  DALQ_TRY(validate_vector_index_def(def));
  if (def.entity_kind != expected)
    return make_err(fmt::format("vector index '{}' indexes {}s, but this query expects a {} index", index_name,
                                entity_kind_word(def.entity_kind), entity_kind_word(expected)));
  const std::string state = DALQ_TRY(read_vector_index_state(db, index_name));
  if (state != "ONLINE")
    return make_err(fmt::format("vector index '{}' is not queryable; state is {}", index_name, state));
  const std::vector<float> q = DALQ_TRY(query_vector_for_index(def, registry, query));
  if (DALQ_TRY(vector_index_has_pending_updates(db, index_name)))
    return make_err(fmt::format("vector index '{}' has pending updates and is not queryable", index_name));
  std::shared_ptr<HnswIndex> index = DALQ_TRY(open_vector_index_for_query(db, root, def, external));
  const std::vector<HnswHit> hits = DALQ_TRY(search_vector_index(db, def, *index, q, k, index->size()));

  const uint64_t wanted = std::min(k, max_rows);
  std::vector<ResultRow> rows;
  rows.reserve(std::min<uint64_t>(hits.size(), wanted));
  for (const HnswHit& h : hits) {
    if (rows.size() == wanted) break;
    rows.emplace_back(h.key, vector_distance_to_score(def, h.distance));
  }
  return write_results_table(db, results_table, use, rows, values);
}

}  // namespace dalq
