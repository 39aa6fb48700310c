/*
 * Counts the rows of a bind source and turns its cells into owned SQLite values, whichever of the
 * four layouts holds them. bind_source_cell_value finds the cell and hands it to the converter for
 * its type; a list parameter is first built into a property list and then encoded as a blob.
 * Values that cannot be stored come back as error text rather than exceptions.
 * bind_source_row_count sets the row limit for the cell access here, so the two must agree on each
 * layout.
 */
#include "core/bind_sources.h"

#include <fmt/format.h>

#include "types/codec/property_codec.h"
#include "types/property_value.h"
#include "types/runtime_blobs.h"

namespace dalq {

namespace {

const char kNotStorable[] = "query parameter row source list value is not storable";

// Fills out only if each element holds exactly a T. The check runs over the whole list before
// anything is built, so a failed attempt leaves out untouched for the next type. An empty list
// passes for whichever type is tried first.
template <class T>
bool typed_slots(const QueryParamList& list, PropertyList& out) {
  for (const auto& e : list)
    if (!std::holds_alternative<T>(e.v)) return false;
  std::vector<std::optional<T>> slots;
  slots.reserve(list.size());
  for (const auto& e : list) slots.emplace_back(std::get<T>(e.v));
  out.slots = std::move(slots);
  return true;
}

// A parameter list as a stored property list; absent when not storable.
std::optional<PropertyValue> typed_list_from_param_values(const QueryParamList& list) {
  PropertyList out;
  // Types are matched exactly, without widening: [1, 2.0] is neither an integer list nor a double
  // list, and takes the general form below with both element types kept. A null element also leads
  // there.
  if (typed_slots<bool>(list, out) || typed_slots<int64_t>(list, out) || typed_slots<double>(list, out) ||
      typed_slots<std::string>(list, out))
    return PropertyValue(std::move(out));
  std::vector<PropertyValue> items;
  items.reserve(list.size());
  for (const auto& e : list) {
    switch (e.kind()) {
      case QueryParamKind::Null: items.emplace_back(); break;
      case QueryParamKind::Bool: items.emplace_back(std::get<bool>(e.v)); break;
      case QueryParamKind::Int: items.emplace_back(std::get<int64_t>(e.v)); break;
      case QueryParamKind::Float: items.emplace_back(std::get<double>(e.v)); break;
      case QueryParamKind::String: items.emplace_back(std::get<std::string>(e.v)); break;
      case QueryParamKind::List: {
        auto nested = typed_list_from_param_values(std::get<QueryParamList>(e.v));
        // One element that cannot be stored, at whatever depth, makes the whole list fail.
        if (!nested) return std::nullopt;
        items.push_back(std::move(*nested));
        break;
      }
      default: return std::nullopt;
    }
  }
  out.slots = std::move(items);
  return PropertyValue(std::move(out));
}

}  // namespace

size_t bind_source_row_count(const BindSource& src) {
  switch (src.kind) {
    // Six cells under two columns make three rows. The test for no columns avoids a division by
    // zero.
    case BindSource::Kind::Cells: return src.columns.empty() ? 0 : src.cells.size() / src.columns.size();
    case BindSource::Kind::RowMapRefs: return src.refs.size();
    // A missing batch counts as zero rows, so the row check in the cell readers returns before
    // batch is dereferenced.
    case BindSource::Kind::RowBatch: return src.batch ? src.batch->rows.size() : 0;
    case BindSource::Kind::Stored: return src.stored_rows;
  }
  return 0;
}

Result<SqliteValue, std::string> bound_cell_to_sql_value(const BoundCell& cell) {
  switch (cell.kind) {
    case BoundCell::Kind::Null: return SqliteValue::null();
    // Booleans travel as blobs, which keeps them distinct from the integers 0 and 1.
    case BoundCell::Kind::Bool: return SqliteValue::blob(bool_blob(cell.i != 0));
    case BoundCell::Kind::Int: return SqliteValue::integer(cell.i);
    case BoundCell::Kind::Float: return SqliteValue::real(cell.f);
    case BoundCell::Kind::Text: return SqliteValue::text(cell.bytes);
    case BoundCell::Kind::Bytes: return SqliteValue::blob(cell.bytes);
    case BoundCell::Kind::Json: {
      std::string b;
      b.reserve(cell.bytes.size() + 1);
      // The JSON text follows a single 0x03 byte, so {} becomes a blob of three bytes. reserve
      // counts that extra byte.
      b.push_back('\x03');
      b += cell.bytes;
      return SqliteValue::blob(std::move(b));
    }
  }
  return SqliteValue::null();
}

// Scalars map directly and lists go through the property encoding. Maps, flat rows and row batches
// are refused with a message.
Result<SqliteValue, std::string> query_param_to_sql_value(const QueryParamValue& value) {
  switch (value.kind()) {
    case QueryParamKind::Null: return SqliteValue::null();
    case QueryParamKind::Bool: return SqliteValue::blob(bool_blob(std::get<bool>(value.v)));
    case QueryParamKind::Int: return SqliteValue::integer(std::get<int64_t>(value.v));
    case QueryParamKind::Float: return SqliteValue::real(std::get<double>(value.v));
    case QueryParamKind::String: return SqliteValue::text(std::get<std::string>(value.v));
    case QueryParamKind::FlatRows: return make_err(std::string(kNotStorable));
    case QueryParamKind::List: {
      auto pv = typed_list_from_param_values(std::get<QueryParamList>(value.v));
      if (!pv) return make_err(std::string(kNotStorable));
      auto enc = encode_property_value(*pv);
      if (!enc.ok()) return make_err(fmt::format("encode query parameter list value: {}", enc.error().to_string()));
      // The encoder's result type allows other kinds, but a list is accepted only as a blob;
      // anything else would reach SQL as a plain scalar or text.
      if (enc->kind != SqliteKind::Blob)
        return make_err(std::string("query parameter list value did not encode as a blob"));
      return std::move(enc).value();
    }
    case QueryParamKind::Map: return make_err(std::string("query parameter row source map value is not storable"));
    case QueryParamKind::RowBatch:
      return make_err(std::string("query parameter row source row-batch value is not storable"));
  }
  return SqliteValue::null();
}

Result<SqliteValue, std::string> bind_source_cell_value(const BindSource& src, size_t row, size_t col) {
  // Checked once for all layouts, since each branch below indexes by row without a further test.
  if (row >= bind_source_row_count(src)) return make_err(std::string("row index out of range"));
  switch (src.kind) {
    case BindSource::Kind::Cells: {
      const size_t width = src.columns.size();
      if (col >= width) return make_err(std::string("column index out of range"));
      return bound_cell_to_sql_value(src.cells[row * width + col]);
    }
    case BindSource::Kind::RowMapRefs: {
      const auto& r = src.refs[row];
      if (col >= r.size()) return make_err(std::string("column index out of range"));
      // A null reference is a missing value and gives NULL, whereas a column beyond the row's
      // width is an error.
      return r[col] ? query_param_to_sql_value(*r[col]) : Result<SqliteValue, std::string>(SqliteValue::null());
    }
    case BindSource::Kind::RowBatch: {
      if (col >= src.column_map.size()) return make_err(std::string("column index out of range"));
      const auto& idx = src.column_map[col];
      const auto& r = src.batch->rows[row];
      // A column that is mapped nowhere, or beyond this row's end, is NULL; only a column outside
      // column_map is an error.
      if (!idx || *idx >= r.size()) return SqliteValue::null();
      const auto* v = std::get_if<QueryParamValue>(&r[*idx]);
      return v ? query_param_to_sql_value(*v) : Result<SqliteValue, std::string>(SqliteValue::null());
    }
    case BindSource::Kind::Stored: {
      if (col >= src.column_map.size()) return make_err(std::string("column index out of range"));
      const auto& idx = src.column_map[col];
      if (!idx || *idx >= src.stored_width) return SqliteValue::null();
      // Stored rows lie end to end: with a width of 4, row 2 and position 1 is element 9. The
      // value is copied into the result.
      return src.stored[row * src.stored_width + *idx];
    }
  }
  return SqliteValue::null();
}

}  // namespace dalq
