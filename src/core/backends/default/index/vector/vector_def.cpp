/*
 * Checks a vector index definition and turns its text fields into the settings the HNSW index
 * takes. A definition is validated first, since the later conversions cast its dimension count and
 * rely on that count being positive. The JSON sidecar options are parsed afresh whenever a
 * configuration is built or an opened index is tuned; nothing is cached between calls. Failures
 * travel back as message strings through DALQ_TRY, so the first failing check decides what the
 * caller sees.
 */
#include "core/backends/default/index/vector/vector_def.h"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>

#include "core/backends/default/functions/function_support.h"
#include "types/json_reader.h"

namespace dalq {

namespace {

bool blank(std::string_view s) { return sqlfn::trim_unicode_space(s).empty(); }

// The first member, in key order, whose key is one of `keys` decides; its
// value must be an integer in 1..maximum. The name in messages is always
// the option's canonical name.
Result<std::optional<uint64_t>, std::string> integer_option_by_alias(const nlohmann::json& object,
                                                                     std::initializer_list<std::string_view> keys,
                                                                     std::string_view name, uint64_t maximum) {
  // nlohmann's default object iterates in sorted key order, not in the order of the text or of the
  // alias list. Given {"hnsw_m": 32, "connectivity": 16}, "connectivity" sorts first, so 16 is
  // taken and 32 is never examined.
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool accepted = false;
    for (std::string_view k : keys) accepted = accepted || it.key() == k;
    if (!accepted) continue;
    const nlohmann::json& v = it.value();
    // A negative number gets the "must be an integer" message, not the range one. It has to be
    // caught before the unsigned conversion below, which would wrap -1 to a huge value.
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0))
      return make_err(fmt::format("vector index option {} must be an integer", name));
    const uint64_t n = v.get<uint64_t>();
    if (n < 1 || n > maximum)
      return make_err(fmt::format("vector index option {} must be between {} and {}", name, 1, maximum));
    return std::optional<uint64_t>(n);
  }
  // No alias present is not an error: the empty result leaves the default to the caller.
  return std::optional<uint64_t>();
}

}  // namespace

Status<std::string> require_json_object(std::string_view field, std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed.ok()) return make_err(fmt::format("{}: {}", field, parsed.error()));
  if (!parsed.value().is_object()) return make_err(fmt::format("{} must be a JSON object", field));
  return Unit{};
}

// Checks run from the name down to the JSON fields. The option texts are only required to be
// objects here; ranges are tested when they are parsed, so {"hnsw.m": 0} passes this function and
// fails in vector_index_config.
Status<std::string> validate_vector_index_def(const VectorIndexDef& def) {
  if (blank(def.index_name)) return make_err(std::string("vector index name cannot be empty"));
  if (def.properties.empty()) return make_err(std::string("vector index requires at least one source property"));
  for (const std::string& p : def.properties)
    if (blank(p)) return make_err(std::string("vector index property name cannot be empty"));
  // The key itself is discarded; the call is made for its error. Without an embedder there must be
  // exactly one named property, whatever the cache policy.
  if (!def.embedder) DALQ_TRY(stored_vector_key_id(def));
  if (def.dimensions < 1) return make_err(std::string("vector index OPTIONS indexConfig.dimensions must be positive"));
  if (def.metric != "cosine" && def.metric != "l2" && def.metric != "dot")
    return make_err(
        fmt::format("unsupported vector metric '{}'; supported metrics are cosine, l2, and dot", def.metric));
  if (def.scalar_kind != "f32")
    return make_err(
        fmt::format("unsupported vector scalar_kind '{}'; supported scalar_kind is f32", def.scalar_kind));
  if (def.sidecar_engine != "usearch")
    return make_err(fmt::format("unsupported vector sidecar_engine '{}'; supported sidecar_engine is usearch",
                                def.sidecar_engine));
  if (def.cache_policy != "none" && def.cache_policy != "best_effort" && def.cache_policy != "required")
    return make_err(fmt::format(
        "unsupported vector cache_policy '{}'; supported policies are none, best_effort, and required",
        def.cache_policy));
  if (def.cache_engine != "row_blob_v1")
    return make_err(fmt::format("unsupported vector cache_engine '{}'; supported cache_engine is row_blob_v1",
                                def.cache_engine));
  if (def.cache_schema_version < 1) return make_err(std::string("vector cache_schema_version must be positive"));
  DALQ_TRY(require_json_object("sidecar_options_json", def.sidecar_options_json));
  DALQ_TRY(require_json_object("cache_options_json", def.cache_options_json));
  return Unit{};
}

// Tests the upper bound alone: 65536 passes and 65537 fails. Zero and negative counts are left to
// validate_vector_index_def.
Status<std::string> check_new_vector_dimensions(const VectorIndexDef& def) {
  if (def.dimensions > kMaxVectorDimensions)
    return make_err(fmt::format("vector index OPTIONS indexConfig.dimensions must be at most {}, not {}",
                                kMaxVectorDimensions, def.dimensions));
  return Unit{};
}

bool is_stored_vector_index(const VectorIndexDef& def) { return !def.embedder && def.cache_policy == "none"; }

Result<std::string, std::string> stored_vector_key_id(const VectorIndexDef& def) {
  // "*" counts as one entry in the list but names no single property, so it is refused too.
  if (def.properties.size() != 1 || def.properties.front() == "*")
    return make_err(
        fmt::format("stored vector index '{}' requires exactly one vector source property", def.index_name));
  return def.properties.front();
}

// Keys outside the alias lists are ignored. A recognised key with a bad value fails the whole
// parse, even if the caller needs a different option.
Result<VectorSidecarOptions, std::string> parse_vector_sidecar_options_text(std::string_view json) {
  auto parsed = parse_json_text(json);
  if (!parsed.ok()) return make_err(fmt::format("parse vector sidecar_options_json: {}", parsed.error()));
  const nlohmann::json& o = parsed.value();
  if (!o.is_object()) return make_err(std::string("vector sidecar_options_json must be a JSON object"));
  VectorSidecarOptions out;
  out.m = DALQ_TRY(integer_option_by_alias(o, {"vector.hnsw.m", "hnsw.m", "hnsw_m", "hnswM", "connectivity"},
                                           "vector.hnsw.m", 512));
  out.ef_construction = DALQ_TRY(integer_option_by_alias(
      o,
      {"vector.hnsw.ef_construction", "hnsw.ef_construction", "hnsw_ef_construction", "hnswEfConstruction",
       "expansion_add", "expansionAdd"},
      "vector.hnsw.ef_construction", 3200));
  out.ef_search = DALQ_TRY(integer_option_by_alias(
      o,
      {"vector.hnsw.ef_search", "hnsw.ef_search", "hnsw_ef_search", "hnswEfSearch", "expansion_search",
       "expansionSearch"},
      "vector.hnsw.ef_search", 3200));
  return out;
}

Result<VectorSidecarOptions, std::string> parse_vector_sidecar_options(const VectorIndexDef& def) {
  return parse_vector_sidecar_options_text(def.sidecar_options_json);
}

// The match is case-sensitive. A new metric must be added here, in validate_vector_index_def and
// in the exact scoring of vector_query.cpp, which compares the same strings.
Result<HnswMetric, std::string> vector_metric_kind(const VectorIndexDef& def) {
  if (def.metric == "cosine") return HnswMetric::Cosine;
  if (def.metric == "l2") return HnswMetric::L2Squared;
  if (def.metric == "dot") return HnswMetric::InnerProduct;
  return make_err(fmt::format("unsupported vector metric '{}'", def.metric));
}

Result<HnswConfig, std::string> vector_index_config(const VectorIndexDef& def) {
  const VectorSidecarOptions o = DALQ_TRY(parse_vector_sidecar_options(def));
  HnswConfig c;
  c.dimensions = static_cast<size_t>(def.dimensions);
  c.metric = DALQ_TRY(vector_metric_kind(def));
  // Zero marks an option that was not given; it cannot be confused with a user's value because the
  // parser rejects anything below 1. An unset ef_search becomes 64 instead.
  c.connectivity = static_cast<size_t>(o.m.value_or(0));
  c.expansion_add = static_cast<size_t>(o.ef_construction.value_or(0));
  c.expansion_search = static_cast<size_t>(o.ef_search.value_or(kDefaultVectorEfSearch));
  return c;
}

Status<std::string> apply_vector_runtime_options(HnswIndex& index, const VectorIndexDef& def) {
  const VectorSidecarOptions o = DALQ_TRY(parse_vector_sidecar_options(def));
  // This value also steers how a query is answered, since the search breadth is the larger of it
  // and the wanted count. With 64, a connectivity of 16 and few results wanted, indexes of up to 8
  // x 64 x 16 = 8192 entries are scanned rather than walked.
  index.set_expansion_search(static_cast<size_t>(o.ef_search.value_or(kDefaultVectorEfSearch)));
  return Unit{};
}

Status<std::string> verify_vector_sidecar(const HnswIndex& index, const VectorIndexDef& def) {
  // Exact scoring steps through the exported values in strides of the definition's dimensions, so
  // a sidecar of another width would be read at the wrong offsets.
  if (index.dimensions() != static_cast<size_t>(def.dimensions))
    return make_err(fmt::format("vector sidecar dimensions are {} but index '{}' expects {}", index.dimensions(),
                                def.index_name, def.dimensions));
  const HnswMetric metric = DALQ_TRY(vector_metric_kind(def));
  if (index.metric() != metric)
    return make_err(fmt::format("vector sidecar metric does not match index '{}'", def.index_name));
  if (!index.scalar_is_f32())
    return make_err(fmt::format("vector sidecar scalar kind does not match index '{}'", def.index_name));
  // Rescoring pairs the i-th key with the i-th vector, which holds only with one vector per key.
  if (index.multi())
    return make_err(
        fmt::format("vector sidecar for index '{}' unexpectedly allows multiple vectors per key", def.index_name));
  return Unit{};
}

std::string vector_float_text(float f) {
  // Non-finite values are spelled out here because fmt would write NaN in lower case and could put
  // a sign before it.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return fmt::format("{}", f);
}

}  // namespace dalq
