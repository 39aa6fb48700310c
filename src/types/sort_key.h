// The Cypher sort key: a byte string whose plain bytewise order (memcmp, a
// proper prefix first) is the query language's ascending order across all
// kinds: map, node, relationship, list, path, temporal/spatial/vector/bytes,
// string, boolean, number, NaN, null.
#pragma once

#include <string>

#include "types/result.h"
#include "types/sqlite_value.h"
#include "types/value_errors.h"

namespace dalq {

struct SortKeyError {
  enum class Kind : uint8_t { Codec, Value, Json, Utf8 };
  Kind kind = Kind::Codec;
  PropertyCodecError codec;
  ValueError value;
  std::string message;  // Json and Utf8

  std::string to_string() const;
};

Result<std::string, SortKeyError> cypher_sort_key(const SqliteValueRef& v);
// Appends the key to `out`; on error `out` may hold a partial key.
Status<SortKeyError> append_cypher_sort_key(std::string& out, const SqliteValueRef& v);

// The number component alone (no class byte), for integers and doubles.
void append_sort_number(std::string& out, int64_t v);
void append_sort_number(std::string& out, double v);

}  // namespace dalq
