// Where the vectors of an index come from. A stored index reads each
// entity's vector from its one source property; an embedder-backed index
// hands the entity's source document (its source properties) to the host's
// embedder and keeps the result in the embedding row cache, keyed by a hash
// of the document, so that an unchanged source is never embedded twice.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/index/catalogs.h"
#include "core/sqlite_handle.h"
#include "types/property_value.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

// (property name, value) pairs: every property in name order for a "*"
// index, else the definition's properties (in its order) that the entity
// has.
using SourceDocument = std::vector<std::pair<std::string, PropertyValue>>;

// "null", "bool", "integer", ... as messages and the source hash name kinds.
std::string_view vector_value_kind_name(ValueKind kind);

// Names the entity a vector is read for in messages: "node 42",
// "relationship 7", or "query" for a query vector. Made into text only when
// a message needs it.
struct SourceLabel {
  std::optional<EntityKind> kind;  // none: the query
  int64_t id = 0;
  SourceLabel(EntityKind k, int64_t i) : kind(k), id(i) {}
  static SourceLabel query() { return SourceLabel(); }
  std::string str() const;

 private:
  SourceLabel() = default;
};

// The 16 lower-case hexadecimal digits of the document's FNV-1a hash, fed
// with the embedder, its fingerprint and every (name, kind, JSON) of the
// document.
Result<std::string, std::string> vector_source_hash(const VectorIndexDef& def, const SourceDocument& doc);

// A stored cell as a PropertyValue.
Result<PropertyValue, std::string> decode_vector_source_value(const SqliteValueRef& cell);

// A list or vector value as `dimensions` finite floats, appended to `out`.
Status<std::string> numeric_value_to_vector(const VectorIndexDef& def, const SourceLabel& label,
                                            const PropertyValue& value, std::vector<float>& out);
// A stored cell straight to floats appended to `out`, without a
// PropertyValue for the vector and typed-list encodings.
Status<std::string> decode_vector_source(const VectorIndexDef& def, const SourceLabel& label, const SqliteValueRef& cell,
                                         std::vector<float>& out);
Status<std::string> check_vector_dims_finite(const VectorIndexDef& def, const SourceLabel& label, const float* v,
                                             size_t n);

// A stored index's vector out of the entity's document.
Status<std::string> stored_vector_of_entity(const VectorIndexDef& def, const SourceDocument& doc, int64_t id,
                                            std::vector<float>& out);

// 4-byte little-endian floats.
Result<std::vector<float>, std::string> decode_f32_le_blob(std::span<const uint8_t> bytes);

// The cached vector when the row's hash, encoding and size fit; none when
// they do not (a miss); an error for a blob not made of whole floats.
Result<std::optional<std::vector<float>>, std::string> cached_embedding_from_row(const VectorIndexDef& def,
                                                                                 std::string_view hash,
                                                                                 const SqliteValueRef& row_hash,
                                                                                 const SqliteValueRef& blob,
                                                                                 const SqliteValueRef& encoding,
                                                                                 const SqliteValueRef& compression);

// The reads and cache writes of one index on one connection, with their
// statements prepared once for all the entities a pass visits.
class VectorSourceReader {
 public:
  VectorSourceReader(sqlite3* db, const VectorIndexDef& def) : db_(db), def_(def) {}

  // None when the entity is gone, fails the label or type filter, or has
  // none of the source properties.
  Result<std::optional<SourceDocument>, std::string> document(int64_t id);
  // None under cache policy 'none' and on a miss.
  Result<std::optional<std::vector<float>>, std::string> lookup_cached(int64_t id, std::string_view hash);
  // Nothing under 'none'; a failure is swallowed under 'best_effort'.
  Status<std::string> store_cached(int64_t id, std::string_view hash, const float* v);
  Status<std::string> delete_cached(int64_t id);

 private:
  sqlite3* db_;
  const VectorIndexDef& def_;
  SqliteStatement labels_, type_, properties_, cache_get_, cache_put_, cache_delete_;
};

}  // namespace dalq
