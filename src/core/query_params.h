// Named query parameters a host passes with a statement ($name in Cypher):
// the value model, its checks, and the pass that writes the values into an
// analysed statement as literals before it is compiled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

struct AnalyzedStatement;  // ql/analyzer/analyzed_tree.h
struct AnalyzedExpr;

struct RowBatch;
struct FlatRows;
struct QueryParamValue;

struct QueryParamNull {
  bool operator==(const QueryParamNull&) const = default;
};
using QueryParamList = std::vector<QueryParamValue>;
// Ordered by key bytes (std::string compares bytes).
using QueryParamMap = std::map<std::string, QueryParamValue>;
using RowBatchRef = std::shared_ptr<const RowBatch>;
using FlatRowsRef = std::shared_ptr<const FlatRows>;

// Tag order is fixed: Null, Bool, Int, Float, String, List, Map, RowBatch,
// FlatRows.
enum class QueryParamKind : uint8_t { Null = 0, Bool, Int, Float, String, List, Map, RowBatch, FlatRows };

struct QueryParamValue {
  std::variant<QueryParamNull, bool, int64_t, double, std::string, QueryParamList, QueryParamMap,
               RowBatchRef, FlatRowsRef>
      v;

  QueryParamValue() = default;
  template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, QueryParamValue>, int> = 0>
  QueryParamValue(T&& x) : v(std::forward<T>(x)) {}

  QueryParamKind kind() const { return static_cast<QueryParamKind>(v.index()); }
};

// A row map missing a column: no entry at all, unlike a null entry.
struct QueryParamAbsent {
  bool operator==(const QueryParamAbsent&) const = default;
};
using RowBatchCell = std::variant<QueryParamAbsent, QueryParamValue>;

// The columnar form of a list of row maps. Never changed after it is built;
// shared by reference (atomic count) between parameter maps and bind sources.
struct RowBatch {
  std::vector<std::string> columns;
  std::vector<std::vector<RowBatchCell>> rows;  // one cell per column, column order
};

// A host's JSON list of maps whose values are all null, booleans, numbers
// and texts, read straight into columns: it is that list of maps wherever the
// value is read. Never changed after it is built; shared by reference.
struct FlatRows {
  std::vector<std::string> columns;  // every key some row holds, ascending bytes
  // Row after row, one cell per column: the value in its stored form (a
  // boolean as its one-byte blob), null where the row lacks the key.
  std::vector<SqliteValue> cells;
  size_t row_count = 0;
  // Per column, bit 1 << SqliteKind of each kind its cells hold (a lacking
  // row's cell counted as Null).
  std::vector<uint8_t> kinds;
  std::vector<size_t> lacking;  // the cells of rows that lack their key, ascending
};

// A copy-on-write, reference-counted map from parameter name (without "$")
// to value. Copying a QueryParams takes one more reference to the same map
// (atomic count); a set on a shared map first copies the map, so a statement
// that holds a reference never sees values set after it started.
class QueryParams {
 public:
  // A statement takes a few parameters: they are kept side by side, ordered
  // by name bytes, in one block (no allocation per name), and found by a
  // view of the name (a lookup copies no text).
  using Map = std::vector<std::pair<std::string, QueryParamValue>>;

  QueryParams() : map_(std::make_shared<Map>()) {}

  // Validates first; on failure the map keeps its previous contents.
  Status<std::string> set(std::string name, QueryParamValue value);
  // Sets a text value, name and text checked by the caller (a text needs no
  // other check): found or placed with one search, and written over a text
  // the name holds in its buffer (a host setting one parameter per call).
  void set_text(std::string_view name, std::string_view text);
  const QueryParamValue* find(std::string_view name) const;
  const Map& values() const { return *map_; }
  bool empty() const { return map_->empty(); }
  size_t size() const { return map_->size(); }
  // Number of holders of the underlying map (for tests of sharing).
  long use_count() const { return map_.use_count(); }

 private:
  std::shared_ptr<Map> map_;
};

// First failure in traversal order, or success.
Status<std::string> validate_query_param_value(const QueryParamValue& value);

// The literal expression of one value (validated again here).
Result<AnalyzedExpr, std::string> query_param_to_literal_expr(const QueryParamValue& value);

// Replaces in place every parameter reference of one analysed statement by the
// literal of its value, except the expression `keep` (left as it is). The
// first failure stops the pass.
Status<std::string> bind_params_into_statement(AnalyzedStatement& stmt, const QueryParams& params,
                                               const AnalyzedExpr* keep = nullptr);
// The same for one expression (and what it holds).
Status<std::string> bind_param_expr(AnalyzedExpr& e, const QueryParams& params);

}  // namespace dalq

// What a C DalqQueryParams handle holds: one reference to a parameter map.
struct DalqQueryParams {
  dalq::QueryParams params;
};

namespace dalq {

// A parsed host JSON value as a parameter value: unsigned integers beyond
// int64 and non-finite numbers are refused with their messages.
Result<QueryParamValue, std::string> json_to_param_value(const nlohmann::json& j);
// The same from JSON text; a malformed text is refused with the JSON reader's
// message. With `flat_rows`, a non-empty list of maps of scalars is read into
// columns (FlatRows), anything else as before.
Result<QueryParamValue, std::string> json_text_to_param_value(std::string_view text, bool flat_rows = false);

// The description of the first invalid UTF-8 sequence of `bytes`, or nothing
// when all of it is valid.
std::optional<std::string> utf8_error_description(std::string_view bytes);

}  // namespace dalq
