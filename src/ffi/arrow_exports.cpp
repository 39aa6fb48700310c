// Bound input exports in Arrow form (arrays through the C data interface,
// chunked columns, IPC file images) and the IPC file output of result tables.
#include <fmt/format.h>

#include "core/arrow_data.h"
#include "core/arrow_ipc.h"
#include "core/bound_input.h"
#include "core/c_boundary.h"
#include "ffi/exec_handles.h"
#include "ffi/handles.h"
#include "types/text_bytes.h"

namespace dalq::ffi {
namespace {

// The column names of the two array forms.
int decode_arrow_columns(const DalqStrView* columns, size_t column_count, std::vector<std::string>& out,
                         char** out_err) {
  // Sizing first gives each column its own slot, so a view with null data and length 0 is skipped
  // by the copy, leaves its slot empty and is refused below as an empty name. A view with null
  // data and length 5 is refused earlier, with the pointer message.
  out.resize(column_count);
  for (size_t c = 0; c < column_count; ++c) {
    const DalqStrView& v = columns[c];
    if (!v.data && v.len != 0)
      return fail(out_err, DALQ_EARG, fmt::format("column name {} pointer is null with non-zero length", c));
    if (v.len != 0) out[c].assign(reinterpret_cast<const char*>(v.data), v.len);
    // Bad UTF-8 gets its own status, DALQ_EUTF, while the pointer and emptiness failures around it
    // are DALQ_EARG.
    if (!is_valid_utf8(out[c])) return fail(out_err, DALQ_EUTF, "column name not utf-8");
    // An empty name cannot label a column of the table.
    if (out[c].empty()) return fail(out_err, DALQ_EARG, fmt::format("column name {} is empty", c));
  }
  return DALQ_OK;
}

// One column's field and array. On failure the array is the host's again
// only when its schema could not be read; otherwise it has been released.
int import_column(ArrowSchema* schema, ArrowArray* array, ArrowDataRef& out, char** out_err) {
  // The schema has to be read first because the array import needs the type it yields. Returning
  // here before the array is touched is what leaves the array with the host.
  auto field = import_arrow_schema(schema);
  if (!field.ok()) return fail(out_err, DALQ_EERR, field.error());
  auto data = import_arrow_array(array, field->type);
  if (!data.ok()) return fail(out_err, DALQ_EERR, data.error());
  // Written only on success, so a failed import leaves the caller's reference as it was.
  out = std::move(*data);
  return DALQ_OK;
}

// Owned copies of the table name and the column names, in the order of the host's column views.
struct DecodedArrow {
  std::string name;
  std::vector<std::string> columns;
};

// Name and column checks shared by both array forms.
int decode_names(const char* name, const DalqStrView* columns, size_t column_count, DecodedArrow& out,
                 char** out_err) {
  // The name must not be null here; the callers check it before they get this far.
  auto logical = read_c_text(name);
  if (!logical) return fail(out_err, DALQ_EUTF, "logical name not utf-8");
  out.name = std::move(*logical);
  return decode_arrow_columns(columns, column_count, out.columns, out_err);
}

// Common path of the database and transaction exports that take one array per column. The caller's
// bind picks the target and runs last, once every name and array has been accepted. Schemas,
// arrays and column names are matched by index, so all three must hold column_count entries.
template <class Bind>
int bind_arrays(const char* name, ArrowSchema** schemas, ArrowArray** arrays, const DalqStrView* columns,
                size_t column_count, char** out_err, Bind&& bind) {
  if (!name || !schemas || !arrays || !columns) return fail(out_err, DALQ_EARG, "null argument");
  if (column_count == 0) return fail(out_err, DALQ_EARG, "col_count == 0");
  DecodedArrow d;
  // Names are checked before the first import, so a bad name leaves all arrays with the host.
  // Moving this below the loop would release arrays for a mere naming mistake.
  if (int rc = decode_names(name, columns, column_count, d, out_err); rc != DALQ_OK) return rc;
  // Arrays imported so far are released when this list goes on any failure.
  ArrowColumns imported;
  imported.reserve(column_count);
  for (size_t i = 0; i < column_count; ++i) {
    // Pairs are checked as the loop reaches them. With a null at index 2, columns 0 and 1 have
    // already been imported and are released on return, while the arrays from index 2 on have not
    // been touched.
    if (!schemas[i] || !arrays[i]) return fail(out_err, DALQ_EARG, "schemas[i] or arrays[i] is null");
    ArrowDataRef a;
    if (int rc = import_column(schemas[i], arrays[i], a, out_err); rc != DALQ_OK) return rc;
    imported.push_back(std::move(a));
  }
  // The columns and arrays are moved into the bind, so neither may be used after this call; only
  // the result's status and error text are read.
  auto r = bind(d.name, std::move(d.columns), std::move(imported));
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  return DALQ_OK;
}

// Builds one list per column with one entry per chunk, both in host order. Chunk counts are not
// compared between columns: a column of 2 chunks beside one of 3 gives lists of lengths 2 and 3,
// passed on as they are.
int decode_chunks(const DalqArrowColumnChunks* chunks, size_t column_count, ArrowChunkLists& out, char** out_err) {
  out.resize(column_count);
  for (size_t i = 0; i < column_count; ++i) {
    const DalqArrowColumnChunks& col = chunks[i];
    // Types come only from the schemas that accompany the chunks, so a column without chunks would
    // have no type at all. An empty column therefore needs at least one chunk of length zero.
    if (col.chunk_count == 0) return fail(out_err, DALQ_EARG, "cols[i].chunk_count == 0");
    if (!col.schemas || !col.arrays) return fail(out_err, DALQ_EARG, "cols[i].schemas or cols[i].arrays is null");
    out[i].reserve(col.chunk_count);
    for (size_t j = 0; j < col.chunk_count; ++j) {
      if (!col.schemas[j] || !col.arrays[j]) return fail(out_err, DALQ_EARG, "cols[i].{schemas,arrays}[j] is null");
      ArrowDataRef a;
      // Chunks are imported column by column. If column 1 fails at its first chunk, all chunks of
      // column 0 are already in the output list and are released when the caller drops that list.
      if (int rc = import_column(col.schemas[j], col.arrays[j], a, out_err); rc != DALQ_OK) return rc;
      out[i].push_back(std::move(a));
    }
  }
  return DALQ_OK;
}

// Chunked counterpart of bind_arrays, called once the names have been decoded. The lists are
// local, so a failure in decode_chunks releases whatever had been imported by then. The names are
// const, so the bind receives a copy of the column names but takes over the chunk lists.
template <class Bind>
int bind_chunks_from(const DecodedArrow& names, const DalqArrowColumnChunks* chunks, size_t column_count,
                     char** out_err, Bind&& bind) {
  ArrowChunkLists lists;
  if (int rc = decode_chunks(chunks, column_count, lists, out_err); rc != DALQ_OK) return rc;
  auto r = bind(names.name, names.columns, std::move(lists));
  if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
  return DALQ_OK;
}

// Shared by both IPC exports. Unlike the array forms it takes no column views, because the file
// contents supply the column names as well as the chunks.
int decode_ipc_bind_args(const char* name, const uint8_t* ipc, size_t ipc_len, std::string& logical,
                         ArrowIpcContents& contents, char** out_err) {
  if (!name) return fail(out_err, DALQ_EARG, "logical name is null");
  if (!ipc) return fail(out_err, DALQ_EARG, "ipc_ptr is null");
  if (ipc_len == 0) return fail(out_err, DALQ_EARG, "ipc_len == 0");
  auto n = read_c_text(name);
  if (!n) return fail(out_err, DALQ_EUTF, "logical name not utf-8");
  logical = std::move(*n);
  // The view copies nothing, so the host's bytes must stay readable and unchanged while the file
  // is read.
  auto read = read_arrow_ipc_file(std::string_view(reinterpret_cast<const char*>(ipc), ipc_len));
  if (!read.ok()) return fail(out_err, DALQ_EERR, read.error());
  contents = std::move(*read);
  return DALQ_OK;
}

// The handle reaches its transaction through two pointers, and a null at either level means that
// it has ended. It reads the handle itself, so callers must refuse a null handle first, and must
// call this before they dereference both levels.
bool consumed(const DalqTransaction* tx) { return !tx->tx || !*tx->tx; }

}  // namespace
}  // namespace dalq::ffi

using namespace dalq;
using namespace dalq::ffi;

extern "C" {

DALQ_API int dalq_bind_arrow(DalqDatabase* db, const char* name, ArrowSchema** schemas, ArrowArray** arrays,
                             const DalqStrView* columns, size_t column_count, char** out_err) {
  return guarded(out_err, [&] {
    // Only the handle is checked here; bind_arrays checks the other pointers and reports them with
    // the same text.
    if (!db || !db->db) return fail(out_err, DALQ_EARG, "null argument");
    return bind_arrays(name, schemas, arrays, columns, column_count, out_err,
                       [&](const std::string& n, std::vector<std::string> cols, ArrowColumns a) {
                         return bind_arrow_columns(*db->db, n, std::move(cols), std::move(a));
                       });
  });
}

DALQ_API int dalq_tx_bind_arrow(DalqTransaction* tx, const char* name, ArrowSchema** schemas, ArrowArray** arrays,
                                const DalqStrView* columns, size_t column_count, char** out_err) {
  return guarded(out_err, [&] {
    if (!tx) return fail(out_err, DALQ_EARG, "null tx");
    // Has to come before bind_arrays: a finished transaction is then refused while the host still
    // owns all its arrays, and the dereference in the lambda finds a transaction.
    if (consumed(tx)) return fail(out_err, DALQ_ESTATE, "tx already consumed");
    return bind_arrays(name, schemas, arrays, columns, column_count, out_err,
                       [&](const std::string& n, std::vector<std::string> cols, ArrowColumns a) {
                         return tx_bind_arrow_columns(**tx->tx, n, std::move(cols), std::move(a));
                       });
  });
}

DALQ_API int dalq_bind_arrow_chunks(DalqDatabase* db, const char* name, const DalqArrowColumnChunks* chunks,
                                    const DalqStrView* columns, size_t column_count, char** out_err) {
  return guarded(out_err, [&] {
    if (!db || !db->db || !name || !chunks || !columns) return fail(out_err, DALQ_EARG, "null argument");
    if (column_count == 0) return fail(out_err, DALQ_EARG, "col_count == 0");
    DecodedArrow d;
    // Done before any chunk is imported, so a bad name leaves every chunk with the host.
    if (int rc = decode_names(name, columns, column_count, d, out_err); rc != DALQ_OK) return rc;
    return bind_chunks_from(d, chunks, column_count, out_err,
                            [&](const std::string& n, std::vector<std::string> cols, ArrowChunkLists c) {
                              return bind_arrow_batches(*db->db, n, std::move(cols), std::move(c));
                            });
  });
}

DALQ_API int dalq_tx_bind_arrow_chunks(DalqTransaction* tx, const char* name, const DalqArrowColumnChunks* chunks,
                                       const DalqStrView* columns, size_t column_count, char** out_err) {
  return guarded(out_err, [&] {
    if (!tx || !name || !chunks || !columns) return fail(out_err, DALQ_EARG, "null argument");
    if (column_count == 0) return fail(out_err, DALQ_EARG, "col_count == 0");
    // Argument errors win over state: an ended transaction passed with zero columns reports
    // DALQ_EARG, not DALQ_ESTATE. The check still precedes all decoding and importing.
    if (consumed(tx)) return fail(out_err, DALQ_ESTATE, "tx already consumed");
    DecodedArrow d;
    if (int rc = decode_names(name, columns, column_count, d, out_err); rc != DALQ_OK) return rc;
    return bind_chunks_from(d, chunks, column_count, out_err,
                            [&](const std::string& n, std::vector<std::string> cols, ArrowChunkLists c) {
                              return tx_bind_arrow_batches(**tx->tx, n, std::move(cols), std::move(c));
                            });
  });
}

DALQ_API int dalq_bind_arrow_ipc(DalqDatabase* db, const char* name, const uint8_t* ipc, size_t ipc_len,
                                 char** out_err) {
  return guarded(out_err, [&] {
    if (!db || !db->db) return fail(out_err, DALQ_EARG, "null db");
    std::string logical;
    ArrowIpcContents contents;
    if (int rc = decode_ipc_bind_args(name, ipc, ipc_len, logical, contents, out_err); rc != DALQ_OK) return rc;
    // Goes through the same bind as the chunked export, so a file's batches and a host's chunks
    // are treated alike from here on.
    auto r = bind_arrow_batches(*db->db, logical, std::move(contents.columns), std::move(contents.chunks));
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    return DALQ_OK;
  });
}

DALQ_API int dalq_tx_bind_arrow_ipc(DalqTransaction* tx, const char* name, const uint8_t* ipc, size_t ipc_len,
                                    char** out_err) {
  return guarded(out_err, [&] {
    if (!tx) return fail(out_err, DALQ_EARG, "null tx");
    // Checked before the file is read, so an ended transaction gives DALQ_ESTATE even when the
    // file is also malformed.
    if (consumed(tx)) return fail(out_err, DALQ_ESTATE, "tx already consumed");
    std::string logical;
    ArrowIpcContents contents;
    if (int rc = decode_ipc_bind_args(name, ipc, ipc_len, logical, contents, out_err); rc != DALQ_OK) return rc;
    auto r = tx_bind_arrow_batches(**tx->tx, logical, std::move(contents.columns), std::move(contents.chunks));
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    return DALQ_OK;
  });
}

// The length is known only after the whole image has been built, and that image is then dropped. A
// host that asks for the length and then calls the write export encodes the table twice; the
// malloc export encodes it once.
DALQ_API int dalq_table_ipc_file_len(DalqResultTable* table, size_t* out_len, char** out_err) {
  return guarded(out_err, [&] {
    if (!table || !out_len) return fail(out_err, DALQ_EARG, "null argument");
    return dalq::ffi::stoppable(table->stop_target(), out_err, [&] {
      auto r = table_to_ipc_file(table->table);
      if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
      *out_len = r->size();
      return DALQ_OK;
    });
  });
}

DALQ_API int dalq_table_ipc_file_malloc(DalqResultTable* table, uint8_t** out_ptr, size_t* out_len, char** out_err) {
  return guarded(out_err, [&] {
    if (!table || !out_ptr || !out_len) return fail(out_err, DALQ_EARG, "null argument");
    // Encoding and handing over both run under the table's stop target, and the status of the
    // inner lambda becomes that of the export.
    return dalq::ffi::stoppable(table->stop_target(), out_err, [&] {
      auto r = table_to_ipc_file(table->table);
      if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
      // The image lives only inside this lambda, so its bytes must be handed over before it
      // returns.
      return output_bytes_malloc(*r, out_ptr, out_len, out_err);
    });
  });
}

DALQ_API int dalq_table_ipc_file_write(DalqResultTable* table, uint8_t* dst, size_t dst_cap, size_t* out_len,
                                       char** out_err) {
  return guarded(out_err, [&] {
    // A null destination is refused even with capacity 0, so this call cannot serve as a size
    // query; the length export does that.
    if (!table || !dst || !out_len) return fail(out_err, DALQ_EARG, "null argument");
    return dalq::ffi::stoppable(table->stop_target(), out_err, [&] {
      auto r = table_to_ipc_file(table->table);
      if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
      return output_bytes_write(*r, dst, dst_cap, out_len, out_err);
    });
  });
}

}  // extern "C"
