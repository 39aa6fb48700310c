// How constants become SQL literals. Two forms exist: the stored-value form is
// byte for byte the canonical stored encoding (so SQL `=` on stored values is
// value equality), the JSON-extract form matches what json_extract returns
// (Booleans as 1 and 0). Identifier and string quoting live in
// types/sql_quote.h and are re-exported here so emitters need one include.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ql/analyzer/analyzed_tree.h"
#include "types/property_value.h"
#include "types/result.h"
#include "types/sqlite_value.h"
#include "types/sql_quote.h"
#include "types/value_errors.h"

namespace dalq {

// (SQL text, is-null flag): callers write a null test when the flag is set.
struct SqlLiteral {
  std::string sql;
  bool is_null = false;
  friend bool operator==(const SqlLiteral&, const SqlLiteral&) = default;
};

// Integral finite values keep one fractional digit (2.0, -0.0); others use the
// shortest round-trip text without an exponent. Infinities are written as
// 9e999 / -9e999 (which SQLite reads as +-Inf) and NaN as the runtime NaN
// blob X'83': the bare words inf and NaN would be read as column names.
std::string sql_float_literal(double d);

// Canonical stored encoding of the value rendered as an SQL literal.
Result<std::string, ValueError> sql_property_value_literal(const PropertyValue& v);

// Stored-value form of a constant. Only an internal invariant can fail (the
// text names the kind); a non-finite float list element is refused with the
// encoder's text.
Result<SqlLiteral, std::string> sql_canonical_property_literal(const PrimV& v);
// The same value as a cell to bind (a NaN float is the NaN blob, as in SQL).
Result<SqliteValue, std::string> stored_constant_value(const PrimV& v);
// A stored cell written as an SQL literal.
std::string sql_stored_value_literal(const SqliteValue& v);

// JSON-extract form of a scalar constant; a list is an internal error.
Result<SqlLiteral, std::string> sql_scalar_literal(const PrimV& v);

// X'..' text of raw bytes (upper-case hex); X'' for none.
std::string sql_blob_literal(std::string_view bytes);

}  // namespace dalq
