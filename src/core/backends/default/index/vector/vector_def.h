// Vector index definitions: the checks every definition passes before any
// use, its classification (vectors stored in a property, or computed by an
// embedder), the HNSW options of its sidecar and how its metric maps onto
// the index library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/vector/hnsw_index.h"
#include "types/result.h"

namespace dalq {

// The first failing check, in the documented order.
Status<std::string> validate_vector_index_def(const VectorIndexDef& def);

// The most dimensions a new index may have: the index reserves room for its
// vectors when it is made, so an unbounded count would ask for terabytes.
// Checked when an index is created only, so that a file holding a larger
// definition from before still opens.
inline constexpr int64_t kMaxVectorDimensions = 65536;
Status<std::string> check_new_vector_dimensions(const VectorIndexDef& def);

// The text parses as JSON and is an object.
Status<std::string> require_json_object(std::string_view field, std::string_view text);

// No embedder and cache policy 'none': the vectors are the values of the
// single source property.
bool is_stored_vector_index(const VectorIndexDef& def);

// The single source property of a stored index.
Result<std::string, std::string> stored_vector_key_id(const VectorIndexDef& def);

struct VectorSidecarOptions {
  std::optional<uint64_t> m;
  std::optional<uint64_t> ef_construction;
  std::optional<uint64_t> ef_search;
};
inline constexpr uint64_t kDefaultVectorEfSearch = 64;

Result<VectorSidecarOptions, std::string> parse_vector_sidecar_options(const VectorIndexDef& def);
Result<VectorSidecarOptions, std::string> parse_vector_sidecar_options_text(std::string_view json);

Result<HnswMetric, std::string> vector_metric_kind(const VectorIndexDef& def);

// The options of a new index for the definition.
Result<HnswConfig, std::string> vector_index_config(const VectorIndexDef& def);

// Sets the search expansion of an opened index from the definition.
Status<std::string> apply_vector_runtime_options(HnswIndex& index, const VectorIndexDef& def);

// An opened sidecar agrees with the definition: dimensions, metric, scalar
// kind and one vector per key.
Status<std::string> verify_vector_sidecar(const HnswIndex& index, const VectorIndexDef& def);

// A vector coordinate as messages write it: "NaN", "inf", "-inf" or the
// shortest text that reads back as the same float.
std::string vector_float_text(float f);

}  // namespace dalq
