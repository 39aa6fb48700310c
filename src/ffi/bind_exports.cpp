// Bound input exports in cell form: a row-major table of DalqCell records
// bound under a name that Cypher reads with BIND('name').
#include <fmt/format.h>

#include "core/bind_sources.h"
#include "core/bound_input.h"
#include "core/c_boundary.h"
#include "ffi/handles.h"
#include "types/json_reader.h"
#include "types/text_bytes.h"

namespace dalq::ffi {
namespace {

// The bind takes over the source, which holds its own column names and cells rather than pointers
// into the host's records.
struct DecodedCells {
  std::string name;
  std::shared_ptr<BindSource> source;
};

// Checks and copies the host's table for both exports below. The shape is checked before anything
// is allocated, then names and cells are copied in order, and the first failure ends the call.
int decode_bind_cells(const char* name, const DalqStrView* columns, size_t column_count, const DalqCell* cells,
                      size_t row_count, DecodedCells& out, char** out_err) {
  if (!name) return fail(out_err, DALQ_EARG, "null logical name");
  if (column_count == 0) return fail(out_err, DALQ_EARG, "bind cells requires at least one column");
  if (!columns) return fail(out_err, DALQ_EARG, "null column names");
  size_t n = 0;
  // A wrapped product would defeat the checks below. With a 64-bit size_t, 2^63 rows of 2 columns
  // would wrap to 0, so null cells would pass and the loops would index an empty vector.
  if (__builtin_mul_overflow(row_count, column_count, &n)) return fail(out_err, DALQ_EARG, "bind cell count overflow");
  // Zero rows give n == 0, so null cells are then accepted and the result is a table with columns
  // but no rows.
  if (!cells && n != 0) return fail(out_err, DALQ_EARG, "null cells");
  auto logical = read_c_text(name);
  if (!logical) return fail(out_err, DALQ_EUTF, "logical name not utf-8");
  auto src = std::make_shared<BindSource>();
  src->kind = BindSource::Kind::Cells;
  src->columns.resize(column_count);
  ArgError err{};
  for (size_t c = 0; c < column_count; ++c) {
    // The label carries the column index, so the error text can tell the host which name was
    // refused.
    if (!read_text_view(columns[c].data, columns[c].len, fmt::format("column name {}", c), src->columns[c], err))
      return fail(out_err, err.status, err.message);
    // An empty name cannot label a column of the table.
    if (src->columns[c].empty()) return fail(out_err, DALQ_EARG, fmt::format("column name {} is empty", c));
  }
  src->cells.resize(n);
  for (size_t r = 0; r < row_count; ++r) {
    for (size_t c = 0; c < column_count; ++c) {
      // Row-major position: with 3 columns, row 2 and column 1 are at 2 * 3 + 1 = 7. Source and
      // copy use the same index, so the layout is kept.
      const DalqCell& cell = cells[r * column_count + c];
      BoundCell& bc = src->cells[r * column_count + c];
      switch (cell.type) {
        case DALQ_CELL_BOOL:
          bc.kind = BoundCell::Kind::Bool;
          // Normalised to 0 or 1: an int_value of 7 is stored as 1.
          bc.i = cell.int_value != 0;
          break;
        case DALQ_CELL_INT:
          bc.kind = BoundCell::Kind::Int;
          bc.i = cell.int_value;
          break;
        case DALQ_CELL_FLOAT:
          bc.kind = BoundCell::Kind::Float;
          bc.f = cell.float_value;
          break;
        case DALQ_CELL_TEXT:
          bc.kind = BoundCell::Kind::Text;
          if (!read_cell_text(cell, "bind cell text", bc.bytes, err)) return fail(out_err, err.status, err.message);
          break;
        // The braces keep the locals of this case out of the default label, since C++ forbids a
        // jump past their initialisation.
        case DALQ_CELL_JSON: {
          bc.kind = BoundCell::Kind::Json;
          if (!read_byte_view(cell.data, cell.len, "bind cell JSON", bc.bytes, err))
            return fail(out_err, err.status, err.message);
          // The parsed value serves only the checks; the cell keeps the host's bytes as they were
          // sent, spacing and key order included.
          auto parsed = parse_json_text(bc.bytes);
          if (!parsed.ok()) return fail(out_err, DALQ_EARG, "bind cell JSON is invalid: " + parsed.error());
          // A map key names columns and JSON path members in SQL, where
          // a NUL ends it: it would be read as another key. Refused here.
          if (auto key = json_key_with_nul(*parsed))
            return fail(out_err, DALQ_EARG,
                        fmt::format("bind cell JSON map key '{}' holds a NUL character, which map keys cannot hold",
                                    nul_escaped(*key)));
          break;
        }
        // A type without a case above is stored as Null, and its value fields are not read.
        default: bc.kind = BoundCell::Kind::Null; break;
      }
    }
  }
  // Filled only after every cell has passed, so a failed decode leaves the caller's record empty.
  out.name = std::move(*logical);
  out.source = std::move(src);
  return DALQ_OK;
}

}  // namespace
}  // namespace dalq::ffi

using namespace dalq;
using namespace dalq::ffi;

extern "C" {

DALQ_API int dalq_bind_cells(DalqDatabase* db, const char* name, const DalqStrView* columns, size_t column_count,
                             const DalqCell* cells, size_t row_count, char** out_err) {
  return guarded(out_err, [&] {
    if (!db || !db->db) return fail(out_err, DALQ_EARG, "null db");
    DecodedCells d;
    if (int rc = decode_bind_cells(name, columns, column_count, cells, row_count, d, out_err); rc != DALQ_OK)
      return rc;
    auto r = bind_cells_vtab_owned(*db->db, d.name, std::move(d.source));
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    return DALQ_OK;
  });
}

DALQ_API int dalq_tx_bind_cells(DalqTransaction* tx, const char* name, const DalqStrView* columns,
                                size_t column_count, const DalqCell* cells, size_t row_count, char** out_err) {
  return guarded(out_err, [&] {
    if (!tx) return fail(out_err, DALQ_EARG, "null tx");
    DecodedCells d;
    if (int rc = decode_bind_cells(name, columns, column_count, cells, row_count, d, out_err); rc != DALQ_OK)
      return rc;
    // Checked after decoding, so malformed cells on an ended transaction report their own error
    // first. It must stay ahead of the double dereference below.
    if (!tx->tx || !*tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
    auto r = bind_cells_tx_vtab_owned(**tx->tx, d.name, std::move(d.source));
    if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
    return DALQ_OK;
  });
}

}  // extern "C"
