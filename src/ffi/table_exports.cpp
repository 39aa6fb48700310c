// Result table, row cursor and JSON row exports.
#include <limits>
#include <string>
#include <vector>

#include "core/c_boundary.h"
#include "core/json_rows.h"
#include "ffi/exec_handles.h"
#include "ffi/handles.h"

using dalq::ffi::fail;
using dalq::ffi::guarded;
using dalq::ffi::stoppable;

namespace {

// Shared body of both JSON exports. It reads `table` without a check, so callers must reject null
// first, and they must already be inside guarded, since the vector copy below runs before
// stoppable is entered.
int json_rows(DalqResultTable* table, int embed_json, const size_t* cols, size_t col_count, uint8_t** out_ptr,
              size_t* out_len, char** out_err) {
  std::vector<size_t> listed;
  // A count of zero means `cols` may be null, as dalq_table_json_rows_malloc passes it; `listed`
  // then stays empty.
  if (col_count != 0) listed.assign(cols, cols + col_count);
  return stoppable(table->stop_target(), out_err, [&] {
    auto r = dalq::write_json_rows(table->table, embed_json != 0, listed);
    // The output pointers are handed on only after the rows were written without error, so a
    // failed write reaches the caller as DALQ_EERR with its message.
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    return dalq::output_bytes_malloc(r.value(), out_ptr, out_len, out_err);
  });
}

}  // namespace

extern "C" {

// A null table counts as zero columns, so the result alone does not tell it from a table without
// columns.
DALQ_API size_t dalq_table_column_count(const DalqResultTable* table) {
  return table == nullptr ? 0 : table->table.column_count();
}

// There is no error text here: a failure is told by the code alone, and both outputs are left as
// they were.
DALQ_API int dalq_table_column_name(const DalqResultTable* table, size_t index, const uint8_t** out_ptr,
                                    size_t* out_len) {
  if (table == nullptr || out_ptr == nullptr || out_len == nullptr) return DALQ_EARG;
  // Indexes start at zero: with 3 columns, 2 is the last one accepted and 3 gives DALQ_EARG.
  if (index >= table->table.column_count()) return DALQ_EARG;
  // Bound by reference because the caller receives a pointer into this very string, not a copy. It
  // holds only while the table exists and the name is unchanged, and must not be freed by the
  // caller. An empty name yields a placeholder pointer with length 0.
  const std::string& name = table->table.column_names[index];
  *out_ptr = name.empty() ? dalq::empty_output_placeholder() : reinterpret_cast<const uint8_t*>(name.data());
  *out_len = name.size();
  return DALQ_OK;
}

DALQ_API void dalq_table_close(DalqResultTable* table) {
  if (table == nullptr) return;
  dalq::ffi::guarded_void([&] { delete table; });
}

DALQ_API int dalq_table_rows_open(DalqResultTable* table, DalqRowCursor** out_rows, char** out_err) {
  return guarded(out_err, [&] {
    if (table == nullptr || out_rows == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    *out_rows = new DalqRowCursor(*table);
    return DALQ_OK;
  });
}

// Returns 1 when a row was written to `cells`. Judge by the return value rather than `out_cells`,
// because a row of a table without columns also reports 0 cells.
DALQ_API int dalq_rows_next(DalqRowCursor* rows, DalqCell* cells, size_t cap_cells, size_t* out_cells,
                            char** out_err) {
  return guarded(out_err, [&] {
    if (rows == nullptr || cells == nullptr || out_cells == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    // Tested before the cursor is asked for a row, so a buffer that is too small skips nothing and
    // the call can be repeated with a larger one.
    if (cap_cells < rows->cursor.column_count()) return fail(out_err, DALQ_ESTATE, "buffer too small for row");
    return stoppable(rows->table->stop_target(), out_err, [&] {
      std::string error;
      const int r = rows->cursor.next_row(cells, error);
      // Only negative results become DALQ_EERR; the others are returned unchanged below, after
      // `out_cells` is set.
      if (r < 0) return fail(out_err, DALQ_EERR, error);
      *out_cells = r == 1 ? rows->cursor.column_count() : 0;
      return r;
    });
  });
}

// Fetches up to `max_rows` rows in one call; the cells actually filled are the rows taken times
// the column count.
DALQ_API int dalq_rows_next_batch(DalqRowCursor* rows, DalqCell* cells, size_t cap_cells, size_t max_rows,
                                  size_t* out_rows, size_t* out_cells, char** out_err) {
  return guarded(out_err, [&] {
    if (rows == nullptr || cells == nullptr || out_rows == nullptr || out_cells == nullptr)
      return fail(out_err, DALQ_EARG, "null argument");
    if (max_rows == 0) return fail(out_err, DALQ_EARG, "max_rows must be greater than zero");
    const size_t columns = rows->cursor.column_count();
    // Dividing avoids the overflow that the multiplication below could hit, and the zero test
    // avoids dividing by zero. With 4 columns and max_rows of 2^62, the limit is 2^62 - 1, so the
    // call is refused; with a 64-bit size_t the product would wrap to 0 and pass the capacity
    // test.
    if (columns != 0 && max_rows > std::numeric_limits<uint64_t>::max() / columns)
      return fail(out_err, DALQ_EARG, "row batch size overflow");
    // Room is required for the full batch even when fewer rows remain: 100 rows of 3 columns need
    // 300 cells, though 10 remaining rows would fill just 30.
    if (cap_cells < max_rows * columns) return fail(out_err, DALQ_ESTATE, "buffer too small for row batch");
    return stoppable(rows->table->stop_target(), out_err, [&] {
      std::string error;
      size_t taken = 0;
      const int r = rows->cursor.next_batch(cells, max_rows, taken, error);
      // On failure neither count is written, so the caller must not read them.
      if (r < 0) return fail(out_err, DALQ_EERR, error);
      *out_rows = taken;
      *out_cells = taken * columns;
      return r;
    });
  });
}

DALQ_API void dalq_rows_close(DalqRowCursor* rows) {
  if (rows == nullptr) return;
  dalq::ffi::guarded_void([&] { delete rows; });
}

DALQ_API int dalq_table_json_rows_malloc(DalqResultTable* table, int embed_json, uint8_t** out_ptr,
                                         size_t* out_len, char** out_err) {
  return guarded(out_err, [&] {
    if (table == nullptr || out_ptr == nullptr || out_len == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    return json_rows(table, embed_json, nullptr, 0, out_ptr, out_len, out_err);
  });
}

DALQ_API int dalq_table_json_rows_with_options_malloc(DalqResultTable* table, int embed_json,
                                                      const size_t* json_text_columns,
                                                      size_t json_text_column_count, uint8_t** out_ptr,
                                                      size_t* out_len, char** out_err) {
  return guarded(out_err, [&] {
    if (table == nullptr || out_ptr == nullptr || out_len == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    // A null list is an error only with a non-zero count. Null with zero is accepted and makes the
    // same json_rows call as the export without options.
    if (json_text_column_count != 0 && json_text_columns == nullptr)
      return fail(out_err, DALQ_EARG, "json_text_columns is null with non-zero count");
    return json_rows(table, embed_json, json_text_columns, json_text_column_count, out_ptr, out_len, out_err);
  });
}

}  // extern "C"
