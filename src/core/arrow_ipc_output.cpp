// A result table as an Arrow IPC file. Result columns carry no declared
// types, so each column's Arrow type follows the values it meets: integers
// widen to Float64 when a fractional double arrives, any other mix falls
// back to LargeUtf8, and a column of nulls only is LargeUtf8.
#include <bit>
#include <cmath>
#include <cstring>

#include "core/arrow_ipc.h"
#include "core/result_table.h"
#include "types/json_writer.h"

namespace dalq {

namespace {

// Drains a result table row by row into one growable builder per column, then turns each builder
// into a flat column and hands the set to the file writer. A builder keeps a validity flag and a
// value slot for each row, so nulls take a placeholder and row positions stay aligned. When a
// value does not fit the current storage, the builder rewrites what it has gathered before
// appending. Nothing is written until the last row has been read, because a late value can still
// change a column's type. Value vectors are copied out as raw memory, hence the byte order
// requirement here.
static_assert(std::endian::native == std::endian::little, "IPC bodies are written in native byte order");

// Kept apart from the storage kind because a builder starts with text storage: Text with Undecided
// means no non-null value has come yet, while Text with LargeUtf8 means the column has settled on
// text.
enum class ColumnType : uint8_t { Undecided, LargeUtf8, Boolean, Int64, Float64 };

// One column's values so far, in one of four kinds.
struct ColumnBuilder {
  enum class Kind : uint8_t { Text, Boolean, Int64, Float64 };
  Kind kind = Kind::Text;
  ColumnType type = ColumnType::Undecided;
  std::vector<uint8_t> valid;  // one flag per value
  std::string text;
  // Starts with a single 0, so the offsets hold one entry more than there are values and value i
  // spans offsets[i] to offsets[i + 1].
  std::vector<int64_t> offsets{0};
  std::vector<uint8_t> bools;
  std::vector<int64_t> ints;
  std::vector<double> floats;

  size_t size() const { return valid.size(); }

  // A null still occupies a slot in the active storage. For text it repeats the last offset, which
  // gives the null an empty span.
  void push_null() {
    valid.push_back(0);
    switch (kind) {
      case Kind::Text: offsets.push_back(static_cast<int64_t>(text.size())); break;
      case Kind::Boolean: bools.push_back(0); break;
      case Kind::Int64: ints.push_back(0); break;
      case Kind::Float64: floats.push_back(0.0); break;
    }
  }
  void push_text(std::string_view s) {
    valid.push_back(1);
    text.append(s);
    offsets.push_back(static_cast<int64_t>(text.size()));
  }
  void push_bool(bool b) {
    valid.push_back(1);
    bools.push_back(b ? 1 : 0);
  }
  void push_int(int64_t v) {
    valid.push_back(1);
    ints.push_back(v);
  }
  void push_float(double v) {
    valid.push_back(1);
    floats.push_back(v);
  }

  // The first decided kind of a column that only held nulls so far.
  void start_as(Kind k, ColumnType t) {
    const size_t n = size();
    kind = k;
    type = t;
    // The offsets recorded for the leading nulls are dropped and replaced by n zero slots in the
    // new storage. The validity flags stay as they are, so those slots remain null.
    text.clear();
    offsets.assign(1, 0);
    if (k == Kind::Boolean) bools.assign(n, 0);
    if (k == Kind::Int64) ints.assign(n, 0);
    if (k == Kind::Float64) floats.assign(n, 0.0);
  }

  // Valid only while the storage is Int64, since the row count is taken from ints. Null slots
  // carry over as 0.0, and integers beyond 2^53 are rounded to the nearest double.
  void to_float() {
    floats.resize(ints.size());
    for (size_t i = 0; i < ints.size(); ++i) floats[i] = static_cast<double>(ints[i]);
    ints.clear();
    kind = Kind::Float64;
    type = ColumnType::Float64;
  }

  void to_text() {
    const size_t n = size();
    std::string out;
    std::vector<int64_t> offs{0};
    offs.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
      if (valid[i]) {
        switch (kind) {
          case Kind::Boolean: out += bools[i] ? "true" : "false"; break;
          case Kind::Int64: append_decimal(out, ints[i]); break;
          case Kind::Float64: append_float_text(out, floats[i]); break;
          case Kind::Text: break;
        }
      }
      // Written for nulls too, outside the validity test. Int64 values 7, null, 12 become the text
      // "712" with offsets 0, 1, 1, 3.
      offs.push_back(static_cast<int64_t>(out.size()));
    }
    text = std::move(out);
    offsets = std::move(offs);
    bools.clear();
    ints.clear();
    floats.clear();
    kind = Kind::Text;
    type = ColumnType::LargeUtf8;
  }

  static void append_float_text(std::string& out, double v) {
    if (std::isnan(v)) out += "NaN";
    else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
    else append_display_float(out, v);
  }

  // A Text builder that already holds decided values; otherwise converts.
  void ensure_text() {
    if (kind != Kind::Text) to_text();
    type = ColumnType::LargeUtf8;
  }

  void add(const TaggedCell& c) {
    switch (c.type) {
      case TaggedCell::Type::Null: push_null(); return;
      case TaggedCell::Type::Bool: {
        if (kind == Kind::Text && type == ColumnType::Undecided) start_as(Kind::Boolean, ColumnType::Boolean);
        if (kind == Kind::Boolean) return push_bool(c.i != 0);
        ensure_text();
        return push_text(c.i ? "true" : "false");
      }
      case TaggedCell::Type::Integer: {
        if (kind == Kind::Text && type == ColumnType::Undecided) start_as(Kind::Int64, ColumnType::Int64);
        if (kind == Kind::Int64) return push_int(c.i);
        if (kind == Kind::Float64) return push_float(static_cast<double>(c.i));
        ensure_text();
        std::string s;
        append_decimal(s, c.i);
        return push_text(s);
      }
      case TaggedCell::Type::Float: {
        const double f = c.f;
        // NaN and the infinities count as fractional (f - trunc(f) is NaN).
        const bool fractional = f - std::trunc(f) != 0.0;
        // Integral doubles take the Int64 route only when they fit: 1e20 is
        // not 9223372036854775807.
        const bool fits = !fractional && f >= -9223372036854775808.0 && f < 9223372036854775808.0;
        // After leading nulls, 2.0 opens an Int64 column and 2.5 opens a Float64 one.
        if (kind == Kind::Text && type == ColumnType::Undecided)
          start_as(fits ? Kind::Int64 : Kind::Float64, fits ? ColumnType::Int64 : ColumnType::Float64);
        if (kind == Kind::Int64) {
          // With 1 and 2 stored, 3.0 is appended as the integer 3, while 0.5 first turns the
          // column into 1.0, 2.0 and then lands in the Float64 branch below.
          if (fits) return push_int(static_cast<int64_t>(f));
          to_float();
        }
        if (kind == Kind::Float64) return push_float(f);
        ensure_text();
        std::string s;
        append_float_text(s, f);
        return push_text(s);
      }
      case TaggedCell::Type::Text:
      case TaggedCell::Type::Json: {
        ensure_text();
        return push_text(utf8_lossy(c.bytes()));
      }
    }
  }
};

// Packs least significant bit first, the order arrow_bit reads. Ten flags take (10 + 7) / 8 = 2
// bytes, and flag 9 becomes bit 1 of the second byte; unused bits stay zero.
std::vector<uint8_t> pack_bits(const std::vector<uint8_t>& flags) {
  std::vector<uint8_t> bits((flags.size() + 7) / 8, 0);
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  return bits;
}

template <class T>
std::string raw_bytes(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Consumes the builder: text and offsets are moved out, so it must not be added to afterwards. The
// validity bitmap is built only when a null was counted, as an empty one stands for no nulls.
IpcColumn finish(std::string name, ColumnBuilder& b) {
  IpcColumn c;
  c.name = std::move(name);
  c.length = static_cast<int64_t>(b.size());
  for (uint8_t v : b.valid) c.null_count += v ? 0 : 1;
  if (c.null_count > 0) c.validity = pack_bits(b.valid);
  switch (b.kind) {
    case ColumnBuilder::Kind::Text:
      c.type = ArrowTypeId::LargeUtf8;
      c.offsets = std::move(b.offsets);
      c.data = std::move(b.text);
      break;
    case ColumnBuilder::Kind::Boolean: {
      c.type = ArrowTypeId::Boolean;
      const auto bits = pack_bits(b.bools);
      c.data.assign(reinterpret_cast<const char*>(bits.data()), bits.size());
      break;
    }
    case ColumnBuilder::Kind::Int64:
      c.type = ArrowTypeId::Int64;
      c.data = raw_bytes(b.ints);
      break;
    case ColumnBuilder::Kind::Float64:
      c.type = ArrowTypeId::Float64;
      c.data = raw_bytes(b.floats);
      break;
  }
  return c;
}

}  // namespace

Result<std::string, std::string> table_to_ipc_file(ResultTable& table) {
  std::vector<ColumnBuilder> builders(table.column_count());
  TableRows rows(table);
  for (;;) {
    const TableRows::Step st = rows.next();
    // A failure part way through the rows drops everything gathered, so the caller gets either a
    // whole file or an error.
    if (st == TableRows::Step::Error) return make_err(rows.error());
    if (st == TableRows::Step::Done) break;
    for (size_t c = 0; c < builders.size(); ++c) builders[c].add(rows.cell(static_cast<int>(c)));
  }
  std::vector<IpcColumn> columns;
  columns.reserve(builders.size());
  for (size_t c = 0; c < builders.size(); ++c) columns.push_back(finish(table.column_names[c], builders[c]));
  return write_arrow_ipc_file(columns);
}

}  // namespace dalq
