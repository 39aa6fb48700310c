// In-memory row sources that SQL reads through the dalq_bind_rows virtual
// table: host-bound cell tables, and the rows of list or row-batch query
// parameters. Every value a source yields is already in stored form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/query_params.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

struct BoundCell {
  enum class Kind : uint8_t { Null = 0, Bool, Int, Float, Text, Bytes, Json };
  Kind kind = Kind::Null;
  int64_t i = 0;  // Bool (0/1) and Int
  double f = 0.0;
  std::string bytes;  // Text, Bytes and Json payloads
};

struct BindSource {
  enum class Kind : uint8_t { Cells = 0, RowMapRefs, RowBatch, Stored };
  Kind kind = Kind::Cells;
  std::vector<std::string> columns;
  // Cells: row after row, columns.size() cells each (one block for all
  // rows, not one per row).
  std::vector<BoundCell> cells;
  // RowMapRefs: nullptr is an absent entry. The values belong to a parameter
  // map that must outlive the table.
  std::vector<std::vector<const QueryParamValue*>> refs;
  // RowBatch: per table column, the batch column it reads (absent: NULL).
  RowBatchRef batch;
  // RowBatch and Stored: per table column, the source column it reads
  // (absent: NULL).
  std::vector<std::optional<size_t>> column_map;
  // Stored: `stored_rows` rows of `stored_width` values each, already in
  // stored form, held by `stored_owner`.
  std::shared_ptr<const void> stored_owner;
  const SqliteValue* stored = nullptr;
  size_t stored_width = 0;
  size_t stored_rows = 0;
};

size_t bind_source_row_count(const BindSource& src);

Result<SqliteValue, std::string> bound_cell_to_sql_value(const BoundCell& cell);
Result<SqliteValue, std::string> query_param_to_sql_value(const QueryParamValue& value);
// One cell of a source as an SQL value ("row index out of range", "column
// index out of range" outside the source).
Result<SqliteValue, std::string> bind_source_cell_value(const BindSource& src, size_t row, size_t col);

}  // namespace dalq
