// Query parameter exports: building a DalqQueryParams map from the host.
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>

#include "core/c_boundary.h"
#include "core/query_params.h"
#include "core/row_map_columns.h"
#include "ffi/handles.h"
#include "types/json_reader.h"
#include "types/text_bytes.h"

namespace dalq::ffi {
namespace {

// Turns host values into entries of a DalqQueryParams map: scalars, text, JSON, and tables of rows
// given as sparse entries, as cells by column or as packed arrays. Each setter converts its value
// first; set_query_param, or a direct path for valid text, then checks the name and stores. The
// row setters gather a whole RowBatch before storing, so a refused cell leaves the map as it was.
// guarded turns exceptions into a status, and sized inside it claims allocation failures for the
// row setters. The last export works on query text instead and reports required columns as JSON.
struct SetError {
  int status;
  std::string message;
};

int report(char** out_err, const ArgError& e) { return fail(out_err, e.status, e.message); }

// A row count the process cannot hold is refused as an argument, not
// reported as an internal failure.
template <class F>
int sized(size_t row_count, char** out_err, F&& body) {
  // Only the two exceptions that an oversized container raises are caught, and their empty
  // handlers fall through to the refusal below. Anything else passes on to guarded, so sized has
  // to be nested inside it.
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(out_err, DALQ_EARG, fmt::format("query parameter row-map row count {} is too large", row_count));
}

// The common setter, after the export's own checks.
int set_query_param(DalqQueryParams* params, const uint8_t* name, size_t name_len, QueryParamValue value,
                    char** out_err) {
  // The name must not be empty or start with `$`: `id` is accepted, `$id` refused.
  // dalq_query_params_set_text tests the same rules for its direct path, so the two have to change
  // together. The value arrives converted, which is why a bad value is reported ahead of a bad
  // name.
  if (!params) return fail(out_err, DALQ_EARG, "null query params");
  std::string key;
  ArgError err{};
  if (!read_text_view(name, name_len, "query parameter name", key, err)) return report(out_err, err);
  if (key.empty()) return fail(out_err, DALQ_EARG, "query parameter name cannot be empty");
  if (key.front() == '$') return fail(out_err, DALQ_EARG, "query parameter name should not include the leading `$`");
  auto r = params->params.set(std::move(key), std::move(value));
  if (!r.ok()) return fail(out_err, DALQ_EARG, r.error());
  return DALQ_OK;
}

// Parses and converts host JSON bytes (already known to be UTF-8).
bool json_value(std::string_view text, QueryParamValue& out, ArgError& err) {
  auto v = json_text_to_param_value(text);
  if (!v.ok()) {
    err = {DALQ_EARG, v.error()};
    return false;
  }
  out = std::move(v).value();
  return true;
}

// Returns false with err set for a cell it refuses. Text and JSON are read into an owned string
// first, so a text value does not point into the host's cell.
bool cell_to_param_value(const DalqCell& cell, QueryParamValue& out, ArgError& err) {
  switch (cell.type) {
    case DALQ_CELL_NULL: out = QueryParamNull{}; return true;
    case DALQ_CELL_BOOL: out = cell.int_value != 0; return true;
    case DALQ_CELL_INT: out = static_cast<int64_t>(cell.int_value); return true;
    case DALQ_CELL_FLOAT: out = cell.float_value; return true;
    case DALQ_CELL_TEXT: {
      std::string s;
      if (!read_cell_text(cell, "query parameter row-map text value", s, err)) {
        // Only the UTF-8 failure gets this message, the same one the packed form uses; other
        // failures keep what read_cell_text said.
        if (err.status == DALQ_EUTF) err.message = "query parameter row-map text value is not utf-8";
        return false;
      }
      out = std::move(s);
      return true;
    }
    case DALQ_CELL_JSON: {
      std::string s;
      if (!read_byte_view(cell.data, cell.len, "query parameter row-map JSON value", s, err)) return false;
      return json_value(s, out, err);
    }
    default:
      // Other type codes carry no defined value; read them as null.
      out = QueryParamNull{};
      return true;
  }
}

bool packed_cell_to_param_value(uint32_t type, int64_t i, double f, uint64_t off, uint64_t len,
                                const uint8_t* bytes, size_t bytes_len, QueryParamValue& out, ArgError& err) {
  auto slice = [&](const char* what, std::string_view& view) {
    uint64_t end = 0;
    // The sum is tested for overflow before the bound: with off = 2^64 - 1 and len = 2 it would
    // wrap to 1 and could pass the check against bytes_len.
    if (__builtin_add_overflow(off, len, &end)) {
      err = {DALQ_EARG, fmt::format("query parameter row-map {} byte range overflow", what)};
      return false;
    }
    // end may equal bytes_len: with 12 bytes, off 10 and len 2 is accepted while len 3 is refused.
    // A zero length still needs an offset within the buffer, so off 13 with len 0 is refused as
    // well.
    if (end > bytes_len) {
      err = {DALQ_EARG, fmt::format("query parameter row-map {} byte range is out of bounds", what)};
      return false;
    }
    // bytes may be null when bytes_len is 0, so an empty slice is made without doing arithmetic on
    // the pointer.
    view = len ? std::string_view(reinterpret_cast<const char*>(bytes) + off, len) : std::string_view();
    return true;
  };
  switch (type) {
    case 0: out = QueryParamNull{}; return true;
    case 1: out = i != 0; return true;
    case 2: out = i; return true;
    case 3: out = f; return true;
    case 4: {
      std::string_view v;
      if (!slice("text", v)) return false;
      if (utf8_error_description(v)) {
        err = {DALQ_EUTF, "query parameter row-map text value is not utf-8"};
        return false;
      }
      out = std::string(v);
      return true;
    }
    case 5: {
      std::string_view v;
      if (!slice("JSON", v)) return false;
      if (auto bad = utf8_error_description(v)) {
        err = {DALQ_EUTF, *bad};
        return false;
      }
      return json_value(v, out, err);
    }
    // The uint32_t type arrays come here with any code, and unknown ones read as null; the uint8_t
    // form has refused them before this call.
    default: out = QueryParamNull{}; return true;
  }
}

bool read_columns(const DalqStrView* columns, size_t column_count, std::vector<std::string>& out, ArgError& err) {
  // Sized up front so that each name is read straight into its slot, keeping the host's column
  // order. Column numbers in messages start at 0.
  out.resize(column_count);
  for (size_t c = 0; c < column_count; ++c)
    if (!read_text_view(columns[c].data, columns[c].len, fmt::format("query parameter row-map column {}", c), out[c],
                        err))
      return false;
  return true;
}

// Steps 1-2 shared by the column forms; fills `cell_count`.
bool check_shape(const DalqStrView* columns, size_t column_count, size_t row_count, size_t& cell_count,
                 ArgError& err) {
  if (!columns && column_count != 0) {
    err = {DALQ_EARG, "query parameter row-map column names pointer is null"};
    return false;
  }
  // Every later cell index is below this product, so once it fits in size_t none of them can wrap.
  // On a 64-bit platform 2^33 rows by 2^31 columns is 2^64 and is refused. With no rows or no
  // columns the count is 0 and callers accept null cell arrays.
  if (__builtin_mul_overflow(row_count, column_count, &cell_count)) {
    err = {DALQ_EARG, "query parameter row-map cell count overflow"};
    return false;
  }
  return true;
}

// The rows of a row map given by columns, cell k of row r at k = r *
// column_count + c: `cell(k, value, err)` converts one present cell and
// returns false, with `err` set, for one it refuses.
template <class CellFn>
int set_column_rows(DalqQueryParams* params, const uint8_t* name, size_t name_len, size_t row_count,
                    const DalqStrView* columns, size_t column_count, const uint8_t* present, char** out_err,
                    CellFn&& cell) {
  ArgError err{};
  auto batch = std::make_shared<RowBatch>();
  if (!read_columns(columns, column_count, batch->columns, err)) return report(out_err, err);
  // row_count comes from the host and may be huge; the exception this then throws is what sized
  // turns into an argument error.
  batch->rows.resize(row_count);
  for (size_t r = 0; r < row_count; ++r) {
    auto& row = batch->rows[r];
    row.reserve(column_count);
    for (size_t c = 0; c < column_count; ++c) {
      // Cells lie row by row: with 3 columns, row 2, column 1 is cell 2 * 3 + 1 = 7, in the
      // present array and in the value arrays alike.
      const size_t k = r * column_count + c;
      // A null present array means every cell is there. An absent cell is skipped before cell()
      // runs, so its type and bytes are not checked, and it stays distinct from an explicit null.
      if (present && present[k] == 0) {
        row.emplace_back(QueryParamAbsent{});
        continue;
      }
      QueryParamValue v;
      if (!cell(k, v, err)) return report(out_err, err);
      row.emplace_back(std::move(v));
    }
  }
  return set_query_param(params, name, name_len, RowBatchRef(std::move(batch)), out_err);
}

template <class TypeT, class RangeT>
int set_packed(DalqQueryParams* params, const uint8_t* name, size_t name_len, size_t row_count,
               const DalqStrView* columns, size_t column_count, const TypeT* types, const int64_t* int_values,
               const double* float_values, const RangeT* byte_offsets, const RangeT* byte_lengths,
               const uint8_t* bytes, size_t bytes_len, const uint8_t* present, bool check_type, char** out_err) {
  ArgError err{};
  size_t n = 0;
  if (!check_shape(columns, column_count, row_count, n, err)) return report(out_err, err);
  // All five arrays are required as soon as there is one cell, even if no cell is a float, say,
  // because the lambda below reads each of them at k before the type selects a value.
  if (n != 0) {
    if (!types) return fail(out_err, DALQ_EARG, "query parameter row-map cell types pointer is null");
    if (!int_values) return fail(out_err, DALQ_EARG, "query parameter row-map i64 values pointer is null");
    if (!float_values) return fail(out_err, DALQ_EARG, "query parameter row-map f64 values pointer is null");
    if (!byte_offsets) return fail(out_err, DALQ_EARG, "query parameter row-map byte offsets pointer is null");
    if (!byte_lengths) return fail(out_err, DALQ_EARG, "query parameter row-map byte lengths pointer is null");
  }
  if (!bytes && bytes_len != 0) return fail(out_err, DALQ_EARG, "query parameter row-map bytes pointer is null");
  return set_column_rows(params, name, name_len, row_count, columns, column_count, present, out_err,
                         [&](size_t k, QueryParamValue& v, ArgError& e) {
                           const uint32_t type = static_cast<uint32_t>(types[k]);
                           // Only the uint8_t export asks for this test; 0 to 5 are the codes with
                           // a conversion, so 6 is the first one refused.
                           if (check_type && type >= 6) {
                             e = {DALQ_EARG, "query parameter row-map cell type is invalid"};
                             return false;
                           }
                           return packed_cell_to_param_value(type, int_values[k], float_values[k],
                                                             static_cast<uint64_t>(byte_offsets[k]),
                                                             static_cast<uint64_t>(byte_lengths[k]), bytes, bytes_len,
                                                             v, e);
                         });
}

}  // namespace
}  // namespace dalq::ffi

using namespace dalq;
using namespace dalq::ffi;

extern "C" {

// Returns null when the allocation fails, since there is no out_err to report through.
DALQ_API DalqQueryParams* dalq_query_params_new(void) { return new (std::nothrow) DalqQueryParams(); }

DALQ_API void dalq_query_params_free(DalqQueryParams* params) {
  guarded_void([&] { delete params; });
}

DALQ_API int dalq_query_params_set_null(DalqQueryParams* params, const uint8_t* name, size_t name_len,
                                        char** out_err) {
  return guarded(out_err, [&] { return set_query_param(params, name, name_len, QueryParamNull{}, out_err); });
}

DALQ_API int dalq_query_params_set_bool(DalqQueryParams* params, const uint8_t* name, size_t name_len, int value,
                                        char** out_err) {
  return guarded(out_err, [&] { return set_query_param(params, name, name_len, value != 0, out_err); });
}

DALQ_API int dalq_query_params_set_i64(DalqQueryParams* params, const uint8_t* name, size_t name_len, int64_t value,
                                       char** out_err) {
  return guarded(out_err, [&] { return set_query_param(params, name, name_len, value, out_err); });
}

DALQ_API int dalq_query_params_set_f64(DalqQueryParams* params, const uint8_t* name, size_t name_len, double value,
                                       char** out_err) {
  return guarded(out_err, [&] { return set_query_param(params, name, name_len, value, out_err); });
}

DALQ_API int dalq_query_params_set_text(DalqQueryParams* params, const uint8_t* name, size_t name_len,
                                        const uint8_t* text, size_t text_len, char** out_err) {
  return guarded(out_err, [&] {
    // Valid text under a valid name is set as it is, without a copy between
    // (a name refused is refused by the common setter, with its message).
    if (params != nullptr && name != nullptr && text != nullptr) {
      const std::string_view key(reinterpret_cast<const char*>(name), name_len);
      const std::string_view value(reinterpret_cast<const char*>(text), text_len);
      // Text is tested first so that bad text is reported ahead of a bad name, as on the slower
      // way below.
      if (is_valid_utf8(value)) {
        if (!key.empty() && key.front() != '$' && is_valid_utf8(key)) {
          params->params.set_text(key, value);
          return DALQ_OK;
        }
        return set_query_param(params, name, name_len, std::string(value), out_err);
      }
    }
    // Left for null pointers and invalid text: read_text_view judges the text, and set_query_param
    // then deals with null params or a null name.
    std::string s;
    ArgError err{};
    if (!read_text_view(text, text_len, "query parameter text value", s, err)) return report(out_err, err);
    return set_query_param(params, name, name_len, std::move(s), out_err);
  });
}

DALQ_API int dalq_query_params_set_json(DalqQueryParams* params, const uint8_t* name, size_t name_len,
                                        const uint8_t* json, size_t json_len, char** out_err) {
  return guarded(out_err, [&] {
    if (!json && json_len != 0)
      return fail(out_err, DALQ_EARG, "query parameter JSON value pointer is null with non-zero length");
    std::string_view text = json_len ? std::string_view(reinterpret_cast<const char*>(json), json_len) : "";
    // The parser is given UTF-8 only, so the bytes are checked before parsing and this failure
    // gets DALQ_EUTF, not DALQ_EARG.
    if (auto bad = utf8_error_description(text)) return fail(out_err, DALQ_EUTF, *bad);
    // A list of rows is read straight into columns where it can be.
    auto v = json_text_to_param_value(text, true);
    if (!v.ok()) return fail(out_err, DALQ_EARG, v.error());
    return set_query_param(params, name, name_len, std::move(v).value(), out_err);
  });
}

DALQ_API int dalq_query_params_set_row_maps(DalqQueryParams* params, const uint8_t* name, size_t name_len,
                                            size_t row_count, const DalqRowMapEntry* entries, size_t entry_count,
                                            char** out_err) {
  return guarded(out_err, [&] { return sized(row_count, out_err, [&] {
    if (!entries && entry_count != 0)
      return fail(out_err, DALQ_EARG, "query parameter row-map entries pointer is null");
    struct Entry {
      size_t row;
      std::string key;
      QueryParamValue value;
    };
    // Two passes are needed: the columns are known only after all entries are read, so values wait
    // here together with their row and key.
    std::vector<Entry> read;
    read.reserve(entry_count);
    // An ordered map, so columns come out sorted by key whatever the entry order. Entries (row 0,
    // `b`) and (row 1, `a`) give columns a, b; row 0 becomes [absent, value] and row 1 [value,
    // absent].
    std::map<std::string, size_t> keys;
    for (size_t i = 0; i < entry_count; ++i) {
      const DalqRowMapEntry& e = entries[i];
      if (e.row >= row_count)
        return fail(out_err, DALQ_EARG,
                    fmt::format("query parameter row-map entry row index {} is outside row count {}", e.row,
                                row_count));
      Entry out{e.row, {}, {}};
      ArgError err{};
      if (!read_text_view(e.key, e.key_len, "query parameter row-map key", out.key, err)) return report(out_err, err);
      if (!cell_to_param_value(e.value, out.value, err)) return report(out_err, err);
      // The 0 is a placeholder until the columns are numbered below; a key seen before is left
      // alone.
      keys.emplace(out.key, 0);
      read.push_back(std::move(out));
    }
    auto batch = std::make_shared<RowBatch>();
    batch->columns.reserve(keys.size());
    for (auto& [k, idx] : keys) {
      idx = batch->columns.size();
      batch->columns.push_back(k);
    }
    // Every slot starts as absent, so rows without entries still exist: 3 rows and no entries give
    // three rows of zero columns.
    batch->rows.assign(row_count, std::vector<RowBatchCell>(keys.size(), QueryParamAbsent{}));
    // Entries are applied in host order, so for a repeated row and key the last one wins. The
    // lookup cannot add a key, as every e.key was entered above.
    for (auto& e : read) batch->rows[e.row][keys[e.key]] = std::move(e.value);
    return set_query_param(params, name, name_len, RowBatchRef(std::move(batch)), out_err);
  }); });
}

DALQ_API int dalq_query_params_set_row_map_columns(DalqQueryParams* params, const uint8_t* name, size_t name_len,
                                                   size_t row_count, const DalqStrView* columns, size_t column_count,
                                                   const DalqCell* cells, const uint8_t* present, char** out_err) {
  return guarded(out_err, [&] { return sized(row_count, out_err, [&] {
    ArgError err{};
    size_t n = 0;
    if (!check_shape(columns, column_count, row_count, n, err)) return report(out_err, err);
    if (!cells && n != 0) return fail(out_err, DALQ_EARG, "query parameter row-map cells pointer is null");
    return set_column_rows(params, name, name_len, row_count, columns, column_count, present, out_err,
                           [&](size_t k, QueryParamValue& v, ArgError& e) { return cell_to_param_value(cells[k], v, e); });
  }); });
}

DALQ_API int dalq_query_params_set_row_map_packed_columns(
    DalqQueryParams* params, const uint8_t* name, size_t name_len, size_t row_count, const DalqStrView* columns,
    size_t column_count, const uint32_t* types, const int64_t* int_values, const double* float_values,
    const uint64_t* byte_offsets, const uint64_t* byte_lengths, const uint8_t* bytes, size_t bytes_len,
    const uint8_t* present, char** out_err) {
  return guarded(out_err, [&] {
    return sized(row_count, out_err, [&] {
      return set_packed(params, name, name_len, row_count, columns, column_count, types, int_values, float_values,
                        byte_offsets, byte_lengths, bytes, bytes_len, present, false, out_err);
    });
  });
}

DALQ_API int dalq_query_params_set_row_map_packed_columns_u32(
    DalqQueryParams* params, const uint8_t* name, size_t name_len, size_t row_count, const DalqStrView* columns,
    size_t column_count, const uint32_t* types, const int64_t* int_values, const double* float_values,
    const uint32_t* byte_offsets, const uint32_t* byte_lengths, const uint8_t* bytes, size_t bytes_len,
    const uint8_t* present, char** out_err) {
  return guarded(out_err, [&] {
    return sized(row_count, out_err, [&] {
      // Offsets and lengths are widened to 64 bits in set_packed, so the sum of two 32-bit values
      // cannot overflow there.
      return set_packed(params, name, name_len, row_count, columns, column_count, types, int_values, float_values,
                        byte_offsets, byte_lengths, bytes, bytes_len, present, false, out_err);
    });
  });
}

DALQ_API int dalq_query_params_set_row_map_packed_columns_u8_u32(
    DalqQueryParams* params, const uint8_t* name, size_t name_len, size_t row_count, const DalqStrView* columns,
    size_t column_count, const uint8_t* types, const int64_t* int_values, const double* float_values,
    const uint32_t* byte_offsets, const uint32_t* byte_lengths, const uint8_t* bytes, size_t bytes_len,
    const uint8_t* present, char** out_err) {
  return guarded(out_err, [&] {
    return sized(row_count, out_err, [&] {
      return set_packed(params, name, name_len, row_count, columns, column_count, types, int_values, float_values,
                        byte_offsets, byte_lengths, bytes, bytes_len, present, true, out_err);
    });
  });
}

DALQ_API int dalq_query_param_row_map_required_columns(const uint8_t* cypher, size_t cypher_len,
                                                       const uint8_t* name, size_t name_len, char** out_json,
                                                       char** out_err) {
  return guarded(out_err, [&] {
    if (!out_json) return fail(out_err, DALQ_EARG, "out_json is null");
    *out_json = nullptr;
    std::string text, param;
    ArgError err{};
    if (!read_text_view(cypher, cypher_len, "openCypher", text, err)) return report(out_err, err);
    if (!read_text_view(name, name_len, "query parameter name", param, err)) return report(out_err, err);
    auto r = row_map_required_columns(text, param);
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    // Having no list is a success with out_json left null, which a host can tell from an empty
    // list, returned as [].
    if (!r->has_value()) return DALQ_OK;
    std::string json = "[";
    for (size_t i = 0; i < (*r)->size(); ++i) {
      if (i) json += ",";
      // Each name is dumped on its own, giving compact text such as ["a","b"]. Non-ASCII letters
      // are kept as they are, and the strict handler throws on invalid UTF-8, which guarded
      // reports as DALQ_EERR.
      json += nlohmann::json((**r)[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
    json += "]";
    *out_json = c_string_without_nul(json);
    return DALQ_OK;
  });
}

}  // extern "C"
