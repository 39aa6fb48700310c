// Arrow values as SQL values in the stored forms the SQL functions expect:
// scalars directly, lists as encoded typed lists, structs and maps as map
// runtime values (0x32 + compact JSON). Conversion happens per cell, when
// SQLite asks for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/arrow_data.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

// One converted cell. Text and blob bytes either point into the Arrow
// buffers (`borrowed`, valid as long as the array) or live in `owned`.
struct ArrowSqlValue {
  SqliteKind kind = SqliteKind::Null;
  int64_t i = 0;
  double f = 0.0;
  std::string_view borrowed;
  std::string owned;
  bool is_owned = false;

  std::string_view bytes() const { return is_owned ? std::string_view(owned) : borrowed; }
};

// Element `index` of the array (relative to its offset). A null element is
// NULL whatever the type; a type dalq does not convert fails with
// "unsupported Arrow type for Dalq bind: {}".
Status<std::string> arrow_value_to_sql_value(const ArrowData& array, int64_t index, ArrowSqlValue& out);

}  // namespace dalq
